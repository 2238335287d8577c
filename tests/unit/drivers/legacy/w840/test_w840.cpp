// The Winbond 840 driver against the register-level chip: bring-up and
// frames both ways across ring laps, transmits alternating between the two
// descriptors, the id table and the refusal of other ids, duplex from the
// PHY, hostile receive write-backs, a transmit never released, memory the
// chip cannot reach, and a probe without a cable.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "core/errno.h"
#include "core/timer.h"
#include "drivers/legacy/w840/w840.h"
#include "drivers/legacy/w840/w840_model.h"
#include "drivers/legacy/legacy_pci_bench.h"
#include "harness/hw_fixture.h"
#include "harness/low_dma.h"
#include "net/netdevice.h"

namespace {

using hw_test::bytes;
using hw_test::w840_model;

constexpr uint32_t BUSDEVFN = nimb::PCI_BUSDEVFN(0, 0, 9, 0);

// Registers as the chip documents them.
constexpr uint16_t BUS_MODE = 0x00, OP_MODE = 0x18, FILTER0 = 0x38, FILTER1 = 0x3c;
// The operation mode the set-up writes: 0x20022002, bit 9 for full
// duplex, bits 3-7 replaced by 0x32.
constexpr uint32_t OP_HALF = 0x20022032, OP_FULL = 0x20022232;

// Tests build their own chip through probe(), so one test can run several probes in turn if it
// removes the adapter and releases the model in between.
class w840_bench : public hw_test::legacy_bench<w840_model> {
protected:
	void TearDown() override {
		// The adapter goes first because the driver's removal still writes to the chip's
		// registers, which live in the model.
		remove_adapter(nimb::w840_pci_remove);
		release_model("the chip");
		hw_fixture::TearDown();
	}
	// The setup callback runs before the driver's probe, so PHYs and link state are in place when
	// the driver first looks. `low` false gives the driver memory the chip cannot address; `match`
	// false is for an id that the driver's table does not list.
	template <typename Setup>
	int probe(Setup setup, uint16_t vendor = 0x1050, uint16_t device = 0x0840, bool low = true, bool match = true) {
		use_dma(low);
		model = std::make_unique<w840_model>(vendor, device);
		setup(*model);
		return probe_pci(BUSDEVFN, nimb::w840_pci_probe, match);
	}
	int probe_plain() {
		return probe([](w840_model& m) { m.add_phy(1); });
	}
	void remove() { remove_adapter(nimb::w840_pci_remove); }
	// The driver keeps its state in one static object; the exact counter values expected below
	// count from zero after a probe.
	nimb::w840_state* wp() { return &nimb::w840_static; }
};

TEST_F(w840_bench, the_id_table_lists_both_boards) {
	hw_test::expect_pci_ids(nimb::w840_pci_probe, {
		{ 0x1050, 0x0840, "winbond840", 0 },
		{ 0x11f6, 0x2011, "compexrl100atx", 0 },
	});
}

TEST_F(w840_bench, probe_sets_up_the_chip_and_frames_travel_both_ways_on_alternating_descriptors) {
	const uint16_t ids[][2] = { { 0x1050, 0x0840 }, { 0x11f6, 0x2011 } };
	// Each pass ends by removing the adapter and releasing the model, since the second board takes
	// the same bus address.
	for (const auto& id : ids) {
		SCOPED_TRACE(id[1]);
		output().clear();
		ASSERT_EQ(probe([](w840_model& m) { m.add_phy(1); }, id[0], id[1]), 0);
		EXPECT_NE(output().find(" driver Version 0.94 - December 12, 2003"), std::string::npos);
		// The model stores its address in the EEPROM as three little-endian words, so this also
		// proves the driver's serial read and byte order.
		EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6), bytes(model->mac, model->mac + 6));
		EXPECT_EQ(pci.dev.desc.irq, 0u);
		EXPECT_EQ(model->reg(BUS_MODE), 0xe010u);
		EXPECT_EQ(model->reg(OP_MODE), OP_FULL);
		EXPECT_EQ(model->reg(FILTER0), 0xffffffffu);
		EXPECT_EQ(model->reg(FILTER1), 0xffffffffu);
		EXPECT_TRUE(model->rx_on);

		ASSERT_EQ(nimb::net_device_open(netdev), 0);
		// Nine frames each way take the two transmit descriptors through four full laps and into a
		// fifth.
		for (unsigned int i = 0; i < 9; i++) {
			// Lengths run 20, 117, 214, then the 1514 maximum, then 408 and up. Only the first is
			// under 60 bytes, and the chip must see it padded with zeros.
			bytes out = from_us(i == 3 ? 1514 : 20 + i * 97, static_cast<uint8_t>(i));
			ASSERT_EQ(send(out), 0);
			if (out.size() < 60)
				out.resize(60, 0);
			ASSERT_EQ(model->sent.size(), i + 1);
			EXPECT_EQ(model->sent.back(), out) << i;
			EXPECT_EQ(model->tx_entries.back(), i % 2) << "the descriptors alternate";
			bytes in = to_us(i == 5 ? 1514 : 60 + i * 131, static_cast<uint8_t>(i + 100));
			// The model also returns true for a frame its address filter drops, so delivery is
			// proved by the count and contents checked after the poll.
			ASSERT_TRUE(model->receive(in)) << "descriptor " << i << " given back";
			nimb::net_device_poll(netdev);
			auto got = take_received();
			ASSERT_EQ(got.size(), 1u);
			EXPECT_EQ(got[0], in) << "the CRC is not handed on";
		}
		EXPECT_EQ(wp()->tx_timeouts, 0u);
		// The message is evaluated only when the check fails, so front() is not reached on an
		// empty list.
		EXPECT_TRUE(model->violations.empty()) << model->violations.front();
		remove();
		// The mask clears both start bits, 0x2000 and 0x2, among others: 0x20022232 becomes
		// 0x20020200.
		EXPECT_EQ(model->reg(OP_MODE), OP_FULL & 0xffffdf05u);
		EXPECT_FALSE(model->rx_on);
		EXPECT_FALSE(model->tx_on);
		EXPECT_EQ(dma_state.mapped, 0u);
		release_model("the chip");
	}
}

TEST_F(w840_bench, a_device_other_than_the_two_accepted_is_refused_with_its_id) {
	output().clear();
	// No table entry matches 0x0841, so the probe function is called without one and has to refuse
	// the id by its own check.
	EXPECT_EQ(probe([](w840_model& m) { m.add_phy(1); }, 0x1050, 0x0841, true, false), hw_test::legacy_enodev());
	EXPECT_NE(output().find("device ID : 841 - is not a Compex RL100ATX NIC."), std::string::npos) << output();
	EXPECT_EQ(dma_state.mapped, 0u);
}

struct duplex_case {
	const char* name;
	bool phy;
	uint16_t advertise, partner;
	uint32_t op_mode;
};

TEST_F(w840_bench, the_duplex_comes_from_what_both_ends_offer) {
	// The outcome follows the bits common to both columns: 0x0100 is 100 full, 0x0080 100 half,
	// 0x0040 10 full, 0x0020 10 half. 0x01e1 with 0x00a1 leaves 0x00a1, so 100 half wins; with
	// 0x0061 it leaves 10 full. A partner word of 0xffff would seem to offer everything, but must
	// count as unreadable and give half duplex.
	const duplex_case cases[] = {
		{ "100 full both", true, 0x01e1, 0x45e1, OP_FULL },
		{ "100 half at the partner", true, 0x01e1, 0x00a1, OP_HALF },
		{ "10 full only", true, 0x01e1, 0x0061, OP_FULL },
		{ "10 half only", true, 0x01e1, 0x0021, OP_HALF },
		{ "partner unreadable", true, 0x01e1, 0xffff, OP_HALF },
		{ "no PHY", false, 0, 0, OP_HALF },
	};
	for (const duplex_case& c : cases) {
		SCOPED_TRACE(c.name);
		output().clear();
		ASSERT_EQ(probe([&](w840_model& m) {
			if (c.phy)
				m.add_phy(1, c.advertise, c.partner);
		}),
			0);
		EXPECT_EQ(model->reg(OP_MODE), c.op_mode);
		// A missing PHY does not fail the probe; it costs a warning and leaves the chip at half
		// duplex.
		if (!c.phy)
			EXPECT_NE(output().find("winbond-840 : MII PHY not found -- this device may not operate correctly."),
				std::string::npos);
		else
			EXPECT_EQ(wp()->advertising, c.advertise);
		remove();
		release_model("the chip");
	}
}

// The kind selects which counter must rise. `reinit` counts as a receive error like `error`, but
// must also reset the chip once; `message` says whether the multiple-buffer text is expected.
struct hostile_rx {
	const char* name;
	uint32_t status;
	enum { bad_length, error, multi, reinit } kind;
	bool message;
};

TEST_F(w840_bench, hostile_receive_write_backs_are_dropped_counted_and_given_back) {
	constexpr uint32_t FL = 0x300;
	// The length field includes the 4-byte CRC. 17 leaves 13 bytes, one short of an Ethernet
	// header; 1519 leaves 1515, one over the largest frame; 1537 is one over the 1536-byte buffer.
	// Below 4, subtracting the CRC would wrap around.
	const hostile_rx cases[] = {
		{ "length 0: would underflow", FL, hostile_rx::bad_length, false },
		{ "length 3: would underflow", 3u << 16 | FL, hostile_rx::bad_length, false },
		{ "shorter than a header and CRC", 17u << 16 | FL, hostile_rx::bad_length, false },
		{ "largest length field", 0x7ffu << 16 | FL, hostile_rx::bad_length, false },
		{ "longer than the buffer", 1537u << 16 | FL, hostile_rx::bad_length, false },
		{ "a frame of 1515 bytes", 1519u << 16 | FL, hostile_rx::bad_length, false },
		{ "first segment only", 100u << 16 | 0x200, hostile_rx::multi, true },
		{ "last segment only", 100u << 16 | 0x100, hostile_rx::multi, true },
		{ "high status bits without error summary", 0x08000000u | 100u << 16 | FL, hostile_rx::error, false },
		{ "error summary", 100u << 16 | FL | 0x8000, hostile_rx::reinit, false },
	};
	ASSERT_EQ(probe_plain(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// The driver's counters are not cleared between cases, so the expected values are running
	// totals, while the reset count is taken afresh before each write-back.
	uint32_t bad = 0, errors = 0, multi = 0;
	unsigned int resets = 0;
	expect_each_dropped(
		cases,
		[&](const hostile_rx& c) {
			resets = model->resets;
			return model->write_back(c.status, 1536);
		},
		[&](const hostile_rx& c) {
			if (c.kind == hostile_rx::bad_length)
				bad++;
			else if (c.kind == hostile_rx::multi)
				multi++;
			else
				errors++;
			EXPECT_EQ(wp()->rx_bad_length, bad);
			EXPECT_EQ(wp()->rx_errors, errors);
			EXPECT_EQ(wp()->rx_multi_buffer, multi);
			EXPECT_EQ(output().find("Oversized Ethernet frame spanned multiple buffers") != std::string::npos, c.message);
			EXPECT_EQ(model->resets, resets + (c.kind == hostile_rx::reinit ? 1 : 0));
		});
	expect_ring_whole(2);
}

TEST_F(w840_bench, a_reinitialisation_restarts_transmits_at_the_first_descriptor) {
	ASSERT_EQ(probe_plain(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	ASSERT_EQ(send(from_us(100, 1)), 0);
	// The first frame used descriptor 0, so the next would normally take descriptor 1. The error
	// summary bit 0x8000 makes the driver set the chip up again, which puts the chip's cursor back
	// at the base; a driver still at descriptor 1 would then wait for a release that never comes.
	ASSERT_TRUE(model->write_back(100u << 16 | 0x300 | 0x8000));
	nimb::net_device_poll(netdev);
	bytes next = from_us(120, 2);
	ASSERT_EQ(send(next), 0);
	EXPECT_EQ(wp()->tx_timeouts, 0u);
	ASSERT_EQ(model->sent.size(), 2u);
	EXPECT_EQ(model->sent[1], next);
	EXPECT_EQ(model->tx_entries[1], 0u);
}

TEST_F(w840_bench, a_transmit_never_released_returns_after_its_bound_and_the_chip_is_set_up_again) {
	ASSERT_EQ(probe_plain(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	model->hold_tx = true;
	output().clear();
	unsigned int resets = model->resets;
	uint64_t start = nimb::timer_ticks();
	// The send reports success although the frame never left; the timeout shows only in the
	// counter, the message and the waiting time.
	ASSERT_EQ(send(from_us(100, 1)), 0);
	uint64_t waited = nimb::timer_ticks() - start;
	// 10000 ticks.
	EXPECT_GE(waited, 10000u - 16);
	EXPECT_LE(waited, 10000u + 16);
	EXPECT_EQ(wp()->tx_timeouts, 1u);
	EXPECT_NE(output().find("winbond-840 : transmission TIMEOUT : status 80000000"), std::string::npos) << output();
	EXPECT_GT(model->resets, resets);
	model->hold_tx = false;
	bytes next = from_us(200, 2);
	ASSERT_EQ(send(next), 0);
	// The frame that was held is not sent late: after the new set-up the only frame on the wire is
	// the second one.
	ASSERT_EQ(model->sent.size(), 1u);
	EXPECT_EQ(model->sent[0], next);
}

TEST_F(w840_bench, memory_the_chip_cannot_reach_fails_the_probe_cleanly) {
	EXPECT_EQ(probe([](w840_model& m) { m.add_phy(1); }, 0x1050, 0x0840, false), hw_test::legacy_enodev());
	// A failed probe must leave no DMA mapping behind and the receiver off.
	EXPECT_EQ(dma_state.mapped, 0u);
	EXPECT_FALSE(model->rx_on);
}

TEST_F(w840_bench, without_a_cable_the_probe_ends_at_once_and_the_device_is_reported_linked) {
	uint64_t start = nimb::timer_ticks();
	ASSERT_EQ(probe([](w840_model& m) {
		m.add_phy(1, 0x01e1, 0);
		m.set_link(false);
	}), 0);
	// With no link and an empty partner word the driver must not wait for negotiation; 16 ticks is
	// the allowance for the whole probe.
	EXPECT_LE(nimb::timer_ticks() - start, 16u);
	EXPECT_TRUE(nimb::netdev_link_ok(netdev));
}

} // namespace
