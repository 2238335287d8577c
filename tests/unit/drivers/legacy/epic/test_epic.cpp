// The EPIC/100 driver against the register-level chip: bring-up and
// frames both ways across ring laps on alternating descriptors, the id
// table, the transmit control by the partner's abilities, hostile receive
// write-backs, a transmit never released and the reset that follows, an
// MII that never completes, memory the chip cannot reach, and a probe
// without a cable.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "core/errno.h"
#include "core/timer.h"
#include "drivers/legacy/epic/epic.h"
#include "drivers/legacy/epic/epic_model.h"
#include "drivers/legacy/legacy_pci_bench.h"
#include "harness/hw_fixture.h"
#include "harness/low_dma.h"
#include "net/netdevice.h"

namespace {

using hw_test::bytes;
using hw_test::epic_model;

constexpr uint32_t BUSDEVFN = nimb::PCI_BUSDEVFN(0, 0, 11, 0);

// Registers as the chip documents them.
constexpr uint16_t GENCTL = 0x0c, HASH = 0x50, RX_CTRL = 0x60, TX_CTRL = 0x70, REG_DC = 0xdc;

class epic_bench : public hw_test::legacy_bench<epic_model> {
protected:
	// The driver is removed while the model still exists, because its removal writes the soft
	// reset to the chip.
	void TearDown() override {
		remove_adapter(nimb::epic_pci_remove);
		release_model("the chip");
		hw_fixture::TearDown();
	}
	// The order matters: the DMA window is chosen first, then setup gives the new model its PHYs
	// and link state, and only then does the driver probe it.
	template <typename Setup> int probe(Setup setup, uint16_t device = 0x0005, bool low = true) {
		use_dma(low);
		model = std::make_unique<epic_model>(device);
		setup(*model);
		return probe_pci(BUSDEVFN, nimb::epic_pci_probe, true);
	}
	int probe_plain(uint16_t device = 0x0005) {
		return probe([](epic_model& m) { m.add_phy(1); }, device);
	}
	void remove() { remove_adapter(nimb::epic_pci_remove); }
	// The counters live in the driver's static record, not in the net device.
	nimb::epic_state* ep() { return &nimb::epic_static; }
};

TEST_F(epic_bench, the_id_table_lists_both_chips) {
	hw_test::expect_pci_ids(nimb::epic_pci_probe, {
		{ 0x10b8, 0x0005, "epic100", 0 },
		{ 0x10b8, 0x0006, "smc-83c175", 0 },
	});
}

TEST_F(epic_bench, probe_sets_up_the_chip_and_frames_travel_both_ways_on_alternating_descriptors) {
	for (uint16_t device : { uint16_t{0x0005}, uint16_t{0x0006} }) {
		SCOPED_TRACE(device);
		// Cleared so that the duplex message found below belongs to this device and not to the one
		// before.
		output().clear();
		ASSERT_EQ(probe_plain(device), 0);
		EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6), bytes(model->mac, model->mac + 6));
		EXPECT_EQ(model->reg(GENCTL), 0x510u);
		EXPECT_EQ(model->reg(REG_DC), 0x80u);
		EXPECT_EQ(model->reg(RX_CTRL), 0x0cu);
		// The default partner word 0x45e1 has bit 8 set, 100BaseTX full duplex, hence 0x7f here.
		EXPECT_EQ(model->reg(TX_CTRL), 0x7fu);
		EXPECT_NE(output().find(" full-duplex mode"), std::string::npos);
		for (uint16_t i = 0; i < 4; i++)
			EXPECT_EQ(model->reg(static_cast<uint16_t>(HASH + 4 * i)), 0xffffu) << i;
		EXPECT_TRUE(model->rx_on);

		ASSERT_EQ(nimb::net_device_open(netdev), 0);
		// Nine rounds over two descriptors pass the ring's end four times, so a descriptor not
		// given back or a wrong next pointer shows up.
		for (unsigned int i = 0; i < 9; i++) {
			// The lengths are 20, 117, 214, then 1514 at round 3, and so on up to 796. Only round
			// 0 is below 60 bytes and must arrive padded with zeros.
			bytes out = from_us(i == 3 ? 1514 : 20 + i * 97, static_cast<uint8_t>(i));
			ASSERT_EQ(send(out), 0);
			if (out.size() < 60)
				out.resize(60, 0);
			ASSERT_EQ(model->sent.size(), i + 1);
			EXPECT_EQ(model->sent.back(), out) << "only its own frame length, " << i;
			EXPECT_EQ(model->tx_entries.back(), i % 2);
			bytes in = to_us(i == 5 ? 1514 : 60 + i * 131, static_cast<uint8_t>(i + 100));
			// The model refuses a frame when the driver has not returned the descriptor, so this
			// also checks the previous laps.
			ASSERT_TRUE(model->receive(in)) << "descriptor " << i << " given back";
			nimb::net_device_poll(netdev);
			auto got = take_received();
			ASSERT_EQ(got.size(), 1u);
			EXPECT_EQ(got[0], in) << "the CRC is not handed on";
		}
		EXPECT_EQ(ep()->tx_timeouts, 0u);
		EXPECT_TRUE(model->violations.empty()) << model->violations.front();
		remove();
		EXPECT_EQ(model->reg(GENCTL), 1u) << "soft reset at disable";
		EXPECT_FALSE(model->rx_on);
		EXPECT_EQ(dma_state.mapped, 0u);
		release_model("the chip");
	}
}

struct duplex_case {
	const char* name;
	bool phy;
	uint16_t partner;
	uint32_t tx_control;
};

TEST_F(epic_bench, a_partner_offering_100_full_duplex_selects_transmit_control_0x7f) {
	// 0x45e1 has bit 8 set and 0x00a1 has only the half-duplex bits 7 and 5. 0xffff has bit 8 set
	// too but is what a missing PHY reads as, so it must not count as full duplex.
	const duplex_case cases[] = {
		{ "100BaseTX full duplex", true, 0x45e1, 0x7f },
		{ "100BaseTX half duplex only", true, 0x00a1, 0x79 },
		{ "partner unreadable", true, 0xffff, 0x79 },
		{ "no PHY: PHY 3 assumed", false, 0, 0x79 },
	};
	for (const duplex_case& c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_EQ(probe([&](epic_model& m) {
			if (c.phy)
				m.add_phy(1, 0x3100, c.partner);
		}), 0);
		EXPECT_EQ(model->reg(TX_CTRL), c.tx_control);
		// With no PHY in the model each address reads 0xffff, and the driver falls back to address
		// 3.
		EXPECT_EQ(ep()->phys[0], c.phy ? 1u : 3u);
		remove();
		release_model("the chip");
	}
}

// The error flag chooses the counter that must rise: rx_errors when set, otherwise rx_bad_length.
// A null message means the console text is not checked.
struct hostile_rx {
	const char* name;
	uint32_t status;
	const char* message;
	bool error;
};

TEST_F(epic_bench, hostile_receive_write_backs_are_dropped_counted_and_given_back) {
	// The length in bits 16-31 includes the 4-byte CRC. 1519 leaves 1515, one more than the
	// largest frame; 17 leaves 13, one less than an Ethernet header; 3 minus 4 would wrap to a
	// huge unsigned length.
	const hostile_rx cases[] = {
		{ "too long", 100u << 16 | 0x2000, "epic_poll: Giant packet", true },
		{ "receive error bit 1", 100u << 16 | 0x2, "epic_poll: Frame received with errors", true },
		{ "receive error bit 2", 100u << 16 | 0x4, "epic_poll: Frame received with errors", true },
		{ "length 0: would underflow", 0, nullptr, false },
		{ "length 3: would underflow", 3u << 16, nullptr, false },
		{ "shorter than a header and CRC", 17u << 16, nullptr, false },
		{ "largest length field", 0xffffu << 16, nullptr, false },
		{ "longer than the buffer", 1537u << 16, nullptr, false },
		{ "a frame of 1515 bytes", 1519u << 16, nullptr, false },
	};
	ASSERT_EQ(probe_plain(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// The 2 is the ring size: after the cases, two frames must fit and a third must be refused.
	expect_hostile_rx_counted(cases, [&] { return ep(); }, 2, [&](const hostile_rx& c) {
		if (c.message)
			EXPECT_NE(output().find(c.message), std::string::npos);
	});
}

TEST_F(epic_bench, a_transmit_never_released_times_out_and_its_descriptor_met_again_resets_the_chip) {
	ASSERT_EQ(probe_plain(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// The model now leaves the descriptor owned, so the driver's wait for its release can end only
	// by timeout.
	model->hold_tx = true;
	output().clear();
	uint64_t start = nimb::timer_ticks();
	// The send returns 0 even though it times out; the failure shows only in tx_timeouts and on
	// the console.
	ASSERT_EQ(send(from_us(100, 1)), 0);
	uint64_t waited = nimb::timer_ticks() - start;
	// The wait must be 10000 ticks, with 16 allowed on either side.
	EXPECT_GE(waited, 10000u - 16);
	EXPECT_LE(waited, 10000u + 16);
	EXPECT_EQ(ep()->tx_timeouts, 1u);
	EXPECT_NE(output().find("Oops, transmitter timeout, status="), std::string::npos);
	// The status is printed in hexadecimal: length 100 is 0x64, shifted left by 16, plus the owned
	// bit 0x8000, gives 648000.
	EXPECT_NE(output().find("Oops, transmitter timeout, status=648000"), std::string::npos) << output();
	// The second descriptor times out too; the first, met again, is
	// still held: the chip is reset and set up again, the frame dropped.
	ASSERT_EQ(send(from_us(110, 2)), 0);
	EXPECT_EQ(ep()->tx_timeouts, 2u);
	// The count is taken before the third send, so resets made during the probe do not matter.
	unsigned int resets = model->resets;
	ASSERT_EQ(send(from_us(120, 3)), 0);
	model->hold_tx = false;
	// The status is still that of the first frame, length 0x64 and not 0x78 for 120, which proves
	// that its descriptor was met again and not overwritten.
	EXPECT_NE(output().find("eth_transmit: Unable to transmit. status=648000. Resetting..."), std::string::npos);
	EXPECT_EQ(model->resets, resets + 1);
	EXPECT_EQ(ep()->tx_resets, 1u);
	bytes next = from_us(130, 4);
	ASSERT_EQ(send(next), 0);
	EXPECT_EQ(model->sent.back(), next);
	// The reset starts the ring over, so the next frame goes out from entry 0.
	EXPECT_EQ(model->tx_entries.back(), 0u);
}

// The busy bit never clears here, so a driver polling without a limit would hang the test. The
// probe must still succeed and report the link as up.
TEST_F(epic_bench, an_mii_that_never_completes_ends_the_probe_within_its_bound) {
	ASSERT_EQ(probe([](epic_model& m) {
		m.add_phy(1);
		m.mii_sticks = true;
	}), 0);
	EXPECT_TRUE(nimb::netdev_link_ok(netdev));
}

// With low false the mappings lie above what a 32-bit descriptor can hold. The probe must refuse,
// give back what it mapped and never start the receiver.
TEST_F(epic_bench, memory_the_chip_cannot_reach_fails_the_probe_cleanly) {
	EXPECT_EQ(probe([](epic_model& m) { m.add_phy(1); }, 0x0005, false), hw_test::legacy_enodev());
	EXPECT_EQ(dma_state.mapped, 0u);
	EXPECT_FALSE(model->rx_on);
}

TEST_F(epic_bench, without_a_cable_the_probe_ends_at_once_and_the_device_is_reported_linked) {
	uint64_t start = nimb::timer_ticks();
	ASSERT_EQ(probe([](epic_model& m) {
		m.add_phy(1, 0x3100, 0);
		m.set_link(false);
	}), 0);
	// At most 16 ticks may pass, so the probe must not wait for a link or for negotiation to
	// finish.
	EXPECT_LE(nimb::timer_ticks() - start, 16u);
	EXPECT_TRUE(nimb::netdev_link_ok(netdev));
}

} // namespace
