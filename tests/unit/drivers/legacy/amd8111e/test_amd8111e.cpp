// The AMD-8111 driver against the register-level chip: bring-up and
// frames both ways across ring laps, the id table, the PHY search, the
// link wait bounded without a cable and the link reported as it changes,
// a good frame left in the ring by a peek and a bad one recycled even
// then, hostile receive write-backs, the too-large transmit, a transmit
// slot never released, the interrupt words, and memory the chip cannot
// reach.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "core/errno.h"
#include "core/timer.h"
#include "drivers/legacy/amd8111e/amd8111e.h"
#include "drivers/legacy/amd8111e/amd8111e_model.h"
#include "drivers/legacy/legacy_pci_bench.h"
#include "harness/hw_fixture.h"
#include "harness/low_dma.h"
#include "net/netdevice.h"

namespace {

using hw_test::amd8111e_model;
using hw_test::bytes;

// This must match the bus position that the model's constructor registers, or the probe finds no
// chip.
constexpr uint32_t BUSDEVFN = nimb::PCI_BUSDEVFN(0, 0, 12, 0);

// Registers as the chip documents them.
constexpr uint32_t INT_ENABLE = 0x40, CMD0 = 0x48, CMD2 = 0x50, CMD3 = 0x54, AUTOPOLL = 0x88, REG_6C = 0x6c;

// Each test probes the driver against a fresh model. Teardown removes the adapter while the model
// still exists, since removal writes to its registers, and only then releases the model.
class amd8111e_bench : public hw_test::legacy_bench<amd8111e_model> {
protected:
	void TearDown() override {
		remove_adapter(nimb::amd8111e_pci_remove);
		release_model("the chip");
		hw_fixture::TearDown();
	}
	// The setup callback runs after the chip is built and before the driver sees it, so it can add
	// PHYs or pull the cable. Passing false for `low` selects DMA memory that the chip cannot
	// reach.
	template <typename Setup> int probe(Setup setup, bool low = true) {
		use_dma(low);
		model = std::make_unique<amd8111e_model>();
		setup(*model);
		return probe_pci(BUSDEVFN, nimb::amd8111e_pci_probe, true);
	}
	int probe_plain() {
		return probe([](amd8111e_model& m) { m.add_phy(1); });
	}
	void remove() { remove_adapter(nimb::amd8111e_pci_remove); }
	// The driver keeps its state in one static object, so tests read its counters there directly.
	nimb::amd8111e_private* lp() { return &nimb::amd8111e_static; }
	nimb::legacy_nic* nic() { return static_cast<nimb::legacy_nic*>(netdev->priv); }
};

TEST_F(amd8111e_bench, the_id_table_lists_the_controller) {
	hw_test::expect_pci_ids(nimb::amd8111e_pci_probe, { { 0x1022, 0x7462, "amd8111e", 0 } });
}

TEST_F(amd8111e_bench, probe_sets_up_the_chip_and_frames_travel_both_ways_across_ring_laps) {
	output().clear();
	ASSERT_EQ(probe_plain(), 0);
	EXPECT_NE(output().find("Starting nic..."), std::string::npos);
	EXPECT_NE(output().find("Found MII PHY ID 0x00225610 at address 0x01"), std::string::npos) << output();
	EXPECT_NE(output().find("Waiting link up..."), std::string::npos);
	EXPECT_NE(output().find("Link is up: 100 Mbps full duplex"), std::string::npos);
	EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6), bytes(model->mac, model->mac + 6));
	EXPECT_EQ(pci.dev.desc.irq, 10u);
	EXPECT_EQ(model->reg(AUTOPOLL), 0x8101u);
	EXPECT_EQ(model->reg(CMD0), 0x810081u);
	EXPECT_EQ(model->reg(CMD2), 0xc6u);
	EXPECT_EQ(model->reg(CMD3), 0x200000u);
	// 0x10111 without bits 8 and 9 is 0x10011, and with 0x210 added it is 0x10211.
	EXPECT_EQ(model->reg(REG_6C), (0x10111u & ~0x300u) | 0x210u);
	EXPECT_TRUE(model->running);

	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// Eleven rounds go five times round the 2-entry transmit ring and more than twice round the
	// 4-entry receive ring. Rounds 3 and 5 carry the largest frame, 1514 bytes; the others vary
	// the length, up to 1030 bytes out and 1370 in.
	for (unsigned int i = 0; i < 11; i++) {
		bytes out = from_us(i == 3 ? 1514 : 60 + i * 97, static_cast<uint8_t>(i));
		ASSERT_EQ(send(out), 0);
		// The model sends inside the driver's register write, so the frame is there as soon as
		// send returns.
		ASSERT_EQ(model->sent.size(), i + 1);
		EXPECT_EQ(model->sent.back(), out) << i;
		bytes in = to_us(i == 5 ? 1514 : 60 + i * 131, static_cast<uint8_t>(i + 100));
		ASSERT_TRUE(model->receive(in)) << "descriptor " << i << " given back";
		nimb::net_device_poll(netdev);
		auto got = take_received();
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(got[0], in) << "the CRC is not handed on";
	}
	// The message is built only when the expectation fails, so front() is not called on an empty
	// list.
	EXPECT_TRUE(model->violations.empty()) << model->violations.front();
	remove();
	EXPECT_FALSE(model->running);
	EXPECT_EQ(model->reg(INT_ENABLE), 0x1f7f7f1fu);
	EXPECT_EQ(dma_state.mapped, 0u);
}

TEST_F(amd8111e_bench, the_phy_search_runs_from_address_30_down_and_takes_the_first_that_answers) {
	struct phy_case {
		const char* name;
		std::vector<unsigned int> addresses;
		uint8_t chosen;
		const char* message;
	};
	// With PHYs at 5 and 20 the downward search meets 20 (0x14) first. With none it falls back to
	// address 1, and the probe still succeeds.
	const phy_case cases[] = {
		{ "two PHYs", { 5, 20 }, 20, "Found MII PHY ID 0x00225610 at address 0x14" },
		{ "none", {}, 1, "Couldn't detect MII PHY, assuming address 0x01" },
	};
	for (const phy_case& c : cases) {
		SCOPED_TRACE(c.name);
		output().clear();
		ASSERT_EQ(probe([&](amd8111e_model& m) {
			for (unsigned int a : c.addresses)
				m.add_phy(a);
		}), 0);
		EXPECT_EQ(lp()->phy_address, c.chosen);
		EXPECT_NE(output().find(c.message), std::string::npos) << output();
		// Each case takes down its adapter and chip, so that the next probe starts with new ones.
		remove();
		release_model("the chip");
	}
}

TEST_F(amd8111e_bench, without_a_cable_the_link_wait_ends_at_its_bound_and_the_link_is_reported_when_it_comes) {
	output().clear();
	uint64_t start = nimb::timer_ticks();
	ASSERT_EQ(probe([](amd8111e_model& m) {
		m.add_phy(1);
		m.set_link(false);
	}), 0);
	uint64_t took = nimb::timer_ticks() - start;
	// The lower bound turns 2000 ms into ticks and allows 2 for rounding; the upper one is given
	// in ticks with 64 to spare.
	EXPECT_GE(took, 2000u * nimb::TICKS_PER_SEC / 1000 - 2);
	EXPECT_LE(took, 2048u + 64);
	EXPECT_TRUE(lp()->link_timed_out);
	EXPECT_FALSE(lp()->link_up);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// The status word becomes 0xb0: link, negotiation done, 10 Mbit/s and no duplex bit. The next
	// poll has to notice the change.
	model->set_link(true, false, false);
	nimb::net_device_poll(netdev);
	EXPECT_NE(output().find("Link is up: 10 Mbps half duplex"), std::string::npos) << output();
	model->set_link(false);
	nimb::net_device_poll(netdev);
	EXPECT_NE(output().find("Link is down"), std::string::npos);
}

TEST_F(amd8111e_bench, a_peek_leaves_a_good_frame_in_the_ring_and_recycles_a_bad_one) {
	ASSERT_EQ(probe_plain(), 0);
	bytes in = to_us(100, 1);
	ASSERT_TRUE(model->receive(in));
	// A second argument of 0 only asks whether a frame waits, so the same frame must answer twice
	// and still be delivered by the later device poll.
	EXPECT_EQ(nimb::amd8111e_poll(nic(), 0), 1);
	EXPECT_EQ(nimb::amd8111e_poll(nic(), 0), 1) << "still there";
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	nimb::net_device_poll(netdev);
	auto got = take_received();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], in);
	// The error bit makes this descriptor bad. The peek reports no frame, yet counts the drop and
	// gives the descriptor back.
	ASSERT_TRUE(model->write_back(100, 0x0300 | 0x4000));
	EXPECT_EQ(nimb::amd8111e_poll(nic(), 0), 0);
	EXPECT_EQ(lp()->rx_dropped, 1u);
	EXPECT_EQ(nimb::amd8111e_poll(nic(), 0), 0) << "recycled";
}

struct hostile_rx {
	const char* name;
	uint16_t length, flags;
};

TEST_F(amd8111e_bench, hostile_receive_write_backs_are_dropped_counted_and_given_back) {
	// Lengths include the 4 CRC bytes, so 63 means a 59-byte frame, one short of the minimum, and
	// 1519 means 1515 bytes, one over the maximum. The two packet-bit cases each set just one of
	// the bits in 0x0300.
	const hostile_rx cases[] = {
		{ "error", 100, 0x0300 | 0x4000 },
		{ "no end of packet", 100, 0x0200 },
		{ "no start of packet", 100, 0x0100 },
		{ "length 0", 0, 0x0300 },
		{ "length 63", 63, 0x0300 },
		{ "a frame of 1515 bytes", 1519, 0x0300 },
		{ "largest length field", 0xffff, 0x0300 },
	};
	ASSERT_EQ(probe_plain(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	uint32_t dropped = 0;
	// Seven cases on a ring of 4 reuse descriptors, so one that was not given back would make a
	// later write_back fail.
	expect_each_dropped(
		cases,
		[&](const hostile_rx& c) {
			return model->write_back(c.length, c.flags, 1536);
		},
		[&](const hostile_rx& c) {
			// The expected total rises by exactly one for each case.
			EXPECT_EQ(lp()->rx_dropped, ++dropped);
		});
	expect_ring_whole(4);
}

TEST_F(amd8111e_bench, a_payload_of_1501_bytes_is_refused_with_the_too_large_message) {
	ASSERT_EQ(probe_plain(), 0);
	output().clear();
	// 1501 bytes and the 14-byte Ethernet header make 1515, one more than the largest frame.
	bytes payload(1501, 0x5a);
	nimb::amd8111e_transmit(nic(), model->mac, 0x0800, static_cast<uint32_t>(payload.size()), payload.data());
	EXPECT_NE(output().find("amd8111e_transmit(): too large packet, drop"), std::string::npos);
	EXPECT_TRUE(model->sent.empty());
	EXPECT_EQ(lp()->tx_dropped, 1u);
}

TEST_F(amd8111e_bench, a_transmit_slot_never_released_reinitialises_the_chip_after_its_bound) {
	ASSERT_EQ(probe_plain(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// Held transmission leaves both descriptors owned by the chip, so the third send comes back to
	// slot 0 and has to wait.
	model->hold_tx = true;
	ASSERT_EQ(send(from_us(100, 1)), 0);
	ASSERT_EQ(send(from_us(100, 2)), 0);
	output().clear();
	unsigned int stops = model->stops;
	uint64_t start = nimb::timer_ticks();
	ASSERT_EQ(send(from_us(100, 3)), 0);
	uint64_t waited = nimb::timer_ticks() - start;
	EXPECT_GE(waited, 2990u * nimb::TICKS_PER_SEC / 1000 - 2);
	EXPECT_LE(waited, 3072u + 64);
	EXPECT_NE(output().find("Error: tx slot 0 timeout, stat = 0xb300"), std::string::npos) << output();
	// The model counts a stop only while running, so one reinitialisation adds one however many
	// stop commands it writes.
	EXPECT_EQ(model->stops, stops + 1);
	EXPECT_EQ(lp()->tx_timeouts, 1u);
	model->hold_tx = false;
	bytes next = from_us(120, 4);
	ASSERT_EQ(send(next), 0);
	// Only the new frame appears, so the ones stuck before the restart were discarded and not sent
	// late.
	ASSERT_EQ(model->sent.size(), 1u);
	EXPECT_EQ(model->sent[0], next);
}

TEST_F(amd8111e_bench, the_irq_operation_writes_the_documented_words) {
	ASSERT_EQ(probe_plain(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	nimb::net_device_irq_enable(netdev, 1);
	EXPECT_EQ(model->reg(INT_ENABLE), 0x88008181u);
	// Neither 0x82 nor 0xc0 matches a start, stop or transmit command in the model, so these
	// writes leave the rings alone.
	EXPECT_EQ(model->reg(CMD0), 0x82u);
	nimb::amd8111e_irq(nic(), nimb::LEGACY_IRQ_FORCE);
	EXPECT_EQ(model->reg(CMD0), 0xc0u);
	nimb::net_device_irq_enable(netdev, 0);
	EXPECT_EQ(model->reg(INT_ENABLE), 0x1f7f7f1fu);
}

TEST_F(amd8111e_bench, memory_the_chip_cannot_reach_fails_the_probe_cleanly) {
	// The failed probe must leave no mapping behind and must never have started the rings.
	EXPECT_EQ(probe([](amd8111e_model& m) { m.add_phy(1); }, false), hw_test::legacy_enodev());
	EXPECT_EQ(dma_state.mapped, 0u);
	EXPECT_FALSE(model->running);
}

} // namespace
