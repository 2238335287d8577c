// The Sundance driver against the register-level chip: bring-up and
// frames both ways across ring laps, the id table, speed and duplex from
// the PHY (and the forced-media override), the MII preamble, hostile
// receive write-backs, a transmit never done, lists kept while the chip
// does not leave its reset, memory the chip cannot reach, an EEPROM that
// never answers, and a probe without a cable.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "core/errno.h"
#include "core/timer.h"
#include "drivers/legacy/sundance/sundance.h"
#include "drivers/legacy/sundance/sundance_model.h"
#include "drivers/legacy/legacy_pci_bench.h"
#include "harness/hw_fixture.h"
#include "harness/low_dma.h"
#include "net/netdevice.h"

namespace {

using hw_test::bytes;
using hw_test::sundance_model;

constexpr uint32_t BUSDEVFN = nimb::PCI_BUSDEVFN(0, 0, 8, 0);

// Registers as the chip documents them.
constexpr uint16_t R16 = 0x16, R18 = 0x18, DEBUG = 0x1c, INT_ENABLE = 0x4c, INT_STATUS = 0x4e, MAC0 = 0x50,
		   MAC1 = 0x52, MAX_FRAME = 0x5a, RX_MODE = 0x5c, HASH = 0x60;

// Puts a Sundance model on the fake bus and runs the driver's probe and remove against it. The
// model must exist and be set up before the probe, and must outlive the removal, because both talk
// to its registers.
class sundance_bench : public hw_test::legacy_bench<sundance_model> {
protected:
	// The adapter goes first, as its removal still writes registers and waits for the reset. A
	// test that has already called remove() comes through here again, so this path also runs with
	// no adapter left.
	void TearDown() override {
		remove_adapter(nimb::sundance_pci_remove);
		release_model("the chip");
		hw_fixture::TearDown();
	}
	template <typename Setup>
	int probe(Setup setup, uint16_t vendor = 0x13f0, uint16_t device = 0x0201, uint8_t revision = 0x14,
		bool forced = false, bool low = true) {
		// The DMA range is chosen before the driver maps anything; `low` false gives memory the
		// chip cannot reach. `setup` then runs before the probe, so PHYs and sticking bits are in
		// place at the driver's first access.
		use_dma(low);
		model = std::make_unique<sundance_model>(vendor, device, revision, forced);
		setup(*model);
		return probe_pci(BUSDEVFN, nimb::sundance_pci_probe, true);
	}
	int probe_plain() {
		return probe([](sundance_model& m) { m.add_phy(1); });
	}
	void remove() { remove_adapter(nimb::sundance_pci_remove); }
	// The driver's state is one static object, so this pointer stays good after a removal and from
	// one probe to the next.
	nimb::sundance_state* sp() { return &nimb::sundance_static; }
	hw_test::phy_model* phy_model_ptr = nullptr;
};

TEST_F(sundance_bench, the_id_table_lists_the_three_boards) {
	hw_test::expect_pci_ids(nimb::sundance_pci_probe, {
		{ 0x13f0, 0x0201, "sundance", 0 },
		{ 0x1186, 0x1002, "dfe530txs", 0 },
		{ 0x13f0, 0x0200, "ip100a", 0 },
	});
}

struct board {
	uint16_t vendor, device;
	uint8_t revision;
	const char* name;
};

// Runs the whole life of an adapter for each board: probe, register values, eleven frames each
// way, removal. The boards differ in revision as well as id, so both sides of the revision test on
// the debug register are covered.
TEST_F(sundance_bench, probe_sets_up_the_chip_and_frames_travel_both_ways_across_ring_laps) {
	const board boards[] = {
		{ 0x13f0, 0x0201, 0x14, "sundance" },
		{ 0x1186, 0x1002, 0x13, "dfe530txs" },
		{ 0x13f0, 0x0200, 0x31, "ip100a" },
	};
	for (const board& b : boards) {
		SCOPED_TRACE(b.name);
		output().clear();
		ASSERT_EQ(probe([](sundance_model& m) { m.add_phy(1); }, b.vendor, b.device, b.revision), 0);
		char found[96];
		std::snprintf(found, sizeof(found), " sundance: Found %s Vendor=0x%X Device=0x%X", b.name, b.vendor,
			b.device);
		EXPECT_NE(output().find(found), std::string::npos) << output();
		EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6), bytes(model->mac, model->mac + 6));
		EXPECT_EQ(pci.dev.desc.irq, 11u) << "the PCI interrupt line";
		EXPECT_EQ(model->reg(MAX_FRAME), 1528u);
		EXPECT_EQ(model->reg(RX_MODE), 7u);
		EXPECT_EQ(model->reg(R16), 100u);
		EXPECT_EQ(model->reg(R18), 0u);
		// The expected value turns at revision 0x14: boards 0x14 and 0x31 give 1, board 0x13 gives
		// 0.
		EXPECT_EQ(model->reg(DEBUG), b.revision >= 0x14 ? 1u : 0u);
		for (uint16_t i = 0; i < 4; i++)
			EXPECT_EQ(model->reg(static_cast<uint16_t>(HASH + 2 * i)), 0xffffu) << i;
		// 0x100 transmit enable plus 0x800 receive enable.
		EXPECT_EQ(model->reg(MAC1), 0x900u);
		EXPECT_TRUE(model->rx_on);

		ASSERT_EQ(nimb::net_device_open(netdev), 0);
		// Each turn sends one frame, then receives and polls one. Were a descriptor not given back
		// by the poll, receive() would fail on a later lap when the chip came round to it. Lengths
		// sent run from 20 to 990 and received from 60 to 1370, with one 1514 in each direction
		// for the largest frame.
		for (unsigned int i = 0; i < 11; i++) {
			bytes out = to_us(i == 3 ? 1514 : 20 + i * 97, static_cast<uint8_t>(i));
			// The frame leaves with the adapter's own address as its source, so bytes 6 to 11 are
			// set to it for the byte-for-byte comparison below.
			std::memcpy(&out[6], netdev->hw_addr, 6);
			ASSERT_EQ(send(out), 0);
			if (out.size() < 60)
				out.resize(60, 0);
			ASSERT_EQ(model->sent.size(), i + 1);
			EXPECT_EQ(model->sent.back(), out) << i;
			// Enable and disable are separate bits, so 0x200 alone stops the transmitter and
			// leaves the receiver running; the receive() that follows depends on that.
			EXPECT_EQ(model->reg(MAC1), 0x200u) << "the transmitter disabled after each frame";
			bytes in = to_us(i == 5 ? 1514 : 60 + i * 131, static_cast<uint8_t>(i + 100));
			ASSERT_TRUE(model->receive(in)) << "descriptor " << i << " given back";
			nimb::net_device_poll(netdev);
			auto got = take_received();
			ASSERT_EQ(got.size(), 1u);
			EXPECT_EQ(got[0], in);
		}
		EXPECT_EQ(sp()->tx_timeouts, 0u);
		EXPECT_TRUE(model->violations.empty()) << model->violations.front();
		remove();
		EXPECT_EQ(model->reg(INT_ENABLE), 0u);
		// 0x1000 receive disable, 0x200 transmit disable and 0x40 statistics disable. The model is
		// still alive here, which is why it is released after these checks and not by remove().
		EXPECT_EQ(model->reg(MAC1), 0x1240u);
		EXPECT_FALSE(model->rx_on);
		EXPECT_EQ(dma_state.mapped, 0u) << "lists given back once the chip was reset";
		release_model("the chip");
	}
}

TEST_F(sundance_bench, the_irq_operation_sets_the_enable_from_the_status_and_forces_through_the_asic) {
	ASSERT_EQ(probe_plain(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// 0xfa39 and 0x5c6 have no bit in common and together make 0xffff, so with every status bit
	// set the enable must come out as all sixteen bits.
	model->regs.poke(INT_STATUS, 0xffff);
	nimb::net_device_irq_enable(netdev, 1);
	EXPECT_EQ(model->reg(INT_ENABLE), 0xfa39u | 0x5c6u);
	// Both bits of 0x0011 lie inside 0xfa39 and outside 0x5c6, and they must still be there after
	// the disable call.
	model->regs.poke(INT_STATUS, 0x0011);
	nimb::net_device_irq_enable(netdev, 0);
	EXPECT_EQ(model->reg(INT_ENABLE), 0x0011u);
	nimb::sundance_irq(static_cast<nimb::legacy_nic*>(netdev->priv), nimb::LEGACY_IRQ_FORCE);
	EXPECT_EQ(model->forced_interrupts, 1u);
}

struct duplex_case {
	const char* name;
	uint16_t advertise, partner;
	bool forced;
	int speed;
	bool full;
	uint16_t mac0;
	const char* message;
};

TEST_F(sundance_bench, speed_and_duplex_come_from_what_both_ends_offer) {
	// The result is the best ability in both words: 0x01e1 and 0x00a1 share 0x00a1, whose top
	// ability 0x80 is 100 half; 0x01e1 and 0x0061 share 0x0061, whose 0x40 is 10 full. A partner
	// of 0xffff would share 100 full by that rule, yet half duplex is expected, so all ones is not
	// taken as an offer. The forced row has a partner good for 10 half, which the override must
	// beat. Full duplex shows as 0x120, duplex plus flow control.
	const duplex_case cases[] = {
		{ "100 full both", 0x05e1, 0x45e1, false, 100, true, 0x120, "100Mbps, Full-Duplex" },
		{ "100 half at the partner", 0x01e1, 0x00a1, false, 100, false, 0x000, "100Mbps, Half-Duplex" },
		{ "10 full only", 0x01e1, 0x0061, false, 10, true, 0x120, "10Mbps, Full-Duplex" },
		{ "10 half only", 0x01e1, 0x0021, false, 10, false, 0x000, "10Mbps, Half-Duplex" },
		{ "partner unreadable", 0x01e1, 0xffff, false, 100, false, 0x000, "100Mbps, Half-Duplex" },
		{ "forced media", 0x01e1, 0x0021, true, 100, true, 0x120, "Override speed=100, Full duplex" },
	};
	for (const duplex_case& c : cases) {
		SCOPED_TRACE(c.name);
		output().clear();
		// Filled in by the setup below and owned by the model, so it must not be used after
		// release_model().
		phy_model_ptr = nullptr;
		ASSERT_EQ(probe([&](sundance_model& m) { phy_model_ptr = m.add_phy(1, 0x786d, c.advertise, c.partner); },
				  0x13f0, 0x0201, 0x14, c.forced),
			0);
		EXPECT_EQ(sp()->speed, c.speed);
		EXPECT_EQ(sp()->full_duplex, c.full);
		EXPECT_EQ(model->reg(MAC0), c.mac0);
		EXPECT_EQ(model->reg(HASH + 6), 0xffffu);
		EXPECT_NE(output().find(c.message), std::string::npos) << output();
		if (c.forced)
			EXPECT_EQ(phy_model_ptr->regs[0], 0x2100u) << "100 Mbit/s, full duplex, no autonegotiation";
		remove();
		release_model("the chip");
	}
}

TEST_F(sundance_bench, a_phy_that_suppresses_the_preamble_is_read_without_it) {
	struct preamble_case {
		const char* name;
		uint16_t status;
		bool required;
		size_t writes;	// per read: 32 preamble clocks, 16 command bits, 19 read bits
	};
	// Each clocked bit costs two register writes: 16 + 19 bits make 70 writes, and the 32 preamble
	// bits raise that to 134.
	const preamble_case cases[] = {
		{ "status bit 6 set", 0x786d | 0x40, false, 2 * 16 + 2 * 19 },
		{ "status bit 6 clear", 0x786d & ~0x40, true, 2 * 32 + 2 * 16 + 2 * 19 },
	};
	for (const preamble_case& c : cases) {
		SCOPED_TRACE(c.name);
		// The model PHY's own flag follows the status bit, so the PHY behaves as its status
		// register claims.
		ASSERT_EQ(probe([&](sundance_model& m) { m.add_phy(1, c.status)->no_preamble = !c.required; }), 0);
		EXPECT_EQ(sp()->preamble_required, c.required);
		size_t before = model->mii_writes();
		EXPECT_EQ(nimb::sundance_mdio_read(sp(), 1, 2), 0x0141u);
		EXPECT_EQ(model->mii_writes() - before, c.writes);
		remove();
		release_model("the chip");
	}
}

TEST_F(sundance_bench, without_a_phy_the_probe_says_so_and_goes_on) {
	output().clear();
	// An empty setup leaves the management lines without a PHY; the probe must still return 0,
	// with a message and a count of none.
	ASSERT_EQ(probe([](sundance_model&) {}), 0);
	EXPECT_NE(output().find("sundance: No MII transceiver found!"), std::string::npos) << output();
	EXPECT_EQ(sp()->phy_count, 0u);
}

struct hostile_rx {
	const char* name;
	uint32_t status;
	bool error;
};

TEST_F(sundance_bench, hostile_receive_write_backs_are_dropped_counted_and_given_back) {
	// 0x8000 is the done bit, the low 13 bits the length, and 0x4000 and 0x100000 lie in the error
	// mask. The lengths sit next to the limits: 13 is one short of an Ethernet header, 1515 one
	// over the largest frame, 1537 one over the buffer, and 0x1fff all the field can hold.
	const hostile_rx cases[] = {
		{ "an error bit", 0x8000u | 0x4000u | 100, true },
		{ "another error bit", 0x8000u | 0x100000u | 100, true },
		{ "length 0", 0x8000u, false },
		{ "shorter than a header", 0x8000u | 13, false },
		{ "largest length field", 0x8000u | 0x1fff, false },
		{ "longer than the buffer", 0x8000u | 1537, false },
		{ "a frame of 1515 bytes", 0x8000u | 1515, false },
	};
	ASSERT_EQ(probe_plain(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	expect_hostile_rx_counted(cases, [&] { return sp(); }, 4);
}

TEST_F(sundance_bench, a_transmit_never_done_returns_after_its_bound_with_the_transmitter_disabled) {
	ASSERT_EQ(probe_plain(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// The chip now leaves the done bit clear, so the driver's wait has to end by its own time
	// limit; send() still returns 0.
	model->hold_tx = true;
	output().clear();
	uint64_t start = nimb::timer_ticks();
	ASSERT_EQ(send(to_us(100, 1)), 0);
	uint64_t waited = nimb::timer_ticks() - start;
	EXPECT_GE(waited, 400u * nimb::TICKS_PER_SEC / 1000 - 2);
	EXPECT_LE(waited, 400u + 16);
	EXPECT_EQ(sp()->tx_timeouts, 1u);
	EXPECT_NE(output().find("TX Time Out"), std::string::npos);
	EXPECT_FALSE(model->tx_on);
	// The next frame must go out normally. Finding just one in `sent` shows that the abandoned
	// frame did not follow late.
	model->hold_tx = false;
	bytes next = to_us(200, 2);
	std::memcpy(&next[6], netdev->hw_addr, 6);
	ASSERT_EQ(send(next), 0);
	ASSERT_EQ(model->sent.size(), 1u);
	EXPECT_EQ(model->sent[0], next);
}

TEST_F(sundance_bench, lists_stay_while_the_chip_does_not_leave_its_reset_and_no_adapter_is_taken_on_until_it_does) {
	ASSERT_EQ(probe_plain(), 0);
	// A chip still in reset might yet write to its lists, so their memory may not be returned. The
	// helper is handed the function that lets the reset finish.
	model->reset_sticks = true;
	expect_rings_kept_until_stopped(BUSDEVFN, nimb::sundance_pci_probe, nimb::sundance_pci_remove, [this] { model->reset_sticks = false; });
}

TEST_F(sundance_bench, memory_the_chip_cannot_reach_fails_the_probe_cleanly) {
	// The last argument puts memory out of the chip's reach. The failed probe must leave nothing
	// mapped and the receiver off.
	EXPECT_EQ(probe([](sundance_model& m) { m.add_phy(1); }, 0x13f0, 0x0201, 0x14, false, false),
		hw_test::legacy_enodev());
	EXPECT_EQ(dma_state.mapped, 0u);
	EXPECT_FALSE(model->rx_on);
}

TEST_F(sundance_bench, an_eeprom_that_stays_busy_reads_as_zeros_within_its_bound) {
	// Taken before the probe, so the 64 ticks have to cover the whole bring-up and not just one
	// EEPROM word.
	uint64_t start = nimb::timer_ticks();
	ASSERT_EQ(probe([](sundance_model& m) {
		m.add_phy(1);
		m.eeprom_sticks = true;
	}), 0);
	EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6), bytes(6, 0));
	EXPECT_LE(nimb::timer_ticks() - start, 64u);
}

TEST_F(sundance_bench, without_a_cable_the_probe_ends_at_once_and_the_device_is_reported_linked) {
	uint64_t start = nimb::timer_ticks();
	ASSERT_EQ(probe([](sundance_model& m) {
		// The partner offers nothing and the link is down. The 16-tick limit leaves no room for a
		// wait on negotiation, and the link is reported up all the same.
		m.add_phy(1, 0x786d, 0x01e1, 0x0000);
		m.set_link(false);
	}), 0);
	EXPECT_LE(nimb::timer_ticks() - start, 16u);
	EXPECT_TRUE(nimb::netdev_link_ok(netdev));
}

} // namespace
