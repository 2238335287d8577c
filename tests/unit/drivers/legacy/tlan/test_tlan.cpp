// The ThunderLAN driver against the register-level adapter: the id and
// board tables, bring-up on managed, unmanaged and dual-PHY boards, the
// EEPROM's MAC and its errors, frames both ways with the receive lists
// re-armed in ring order, hostile frame sizes, a transmit never completed,
// memory the adapter cannot reach, and a probe without a cable.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/errno.h"
#include "core/timer.h"
#include "drivers/legacy/legacy_pci_bench.h"
#include "drivers/legacy/tlan/tlan.h"
#include "drivers/legacy/tlan/tlan_model.h"
#include "harness/hw_fixture.h"
#include "net/netdevice.h"
#include "platform/host/host_io.h"

namespace {

using hw_test::bytes;
using hw_test::tlan_model;

constexpr uint32_t BUSDEVFN = nimb::PCI_BUSDEVFN(0, 0, 11, 0);

// Puts a ThunderLAN model on the fake bus and runs the driver's probe and remove against it. The
// model is made and set up before the probe and released after the removal, since both of them
// drive its ports.
class tlan_bench : public hw_test::legacy_bench<tlan_model> {
protected:
	// Removal comes before the release because it still commands the adapter. Tests that call
	// remove() themselves get here with no adapter left.
	void TearDown() override {
		remove_adapter(nimb::tlan_pci_remove);
		release_model("the adapter");
		hw_fixture::TearDown();
	}
	template <typename Setup>
	int probe(Setup setup, uint16_t vendor = 0x0e11, uint16_t device = 0xae32, bool low = true, uint8_t rev = 0x30) {
		// The DMA range is fixed before the driver maps its lists; `low` false puts memory beyond
		// the adapter. `setup` runs on the finished model but before the probe, so PHYs, EEPROM
		// faults and the cable state are there from the first access.
		use_dma(low);
		model = std::make_unique<tlan_model>(vendor, device, rev);
		setup(*model);
		return probe_pci(BUSDEVFN, nimb::tlan_pci_probe, true);
	}
	// A Netelligent 10/100: the internal PHY at 31 and an external one at 1.
	int probe_plain() {
		return probe([](tlan_model& m) {
			m.add_phy(31);
			m.add_phy(1);
		});
	}
	void remove() { remove_adapter(nimb::tlan_pci_remove); }
	// One static object holds the driver's state, so a value such as the retry count can be read
	// or set between two probes, with no adapter present.
	nimb::tlan_state* tp() { return &nimb::tlan_static; }
	bytes mac() const { return bytes(model->mac, model->mac + 6); }
	bytes hw() const { return bytes(netdev->hw_addr, netdev->hw_addr + 6); }
};

TEST_F(tlan_bench, the_id_table_lists_the_thirteen_boards_in_order) {
	// The order matters here: these thirteen ids appear in the same order as the first thirteen
	// rows of the board table checked in the next test.
	hw_test::expect_pci_ids(nimb::tlan_pci_probe, {
		{ 0x0e11, 0xae34, "netel10", 0 },
		{ 0x0e11, 0xae32, "netel100", 0 },
		{ 0x0e11, 0xae35, "netflex3i", 0 },
		{ 0x0e11, 0xf130, "thunder", 0 },
		{ 0x0e11, 0xf150, "netflex3b", 0 },
		{ 0x0e11, 0xae43, "netel100pi", 0 },
		{ 0x0e11, 0xae40, "netel100d", 0 },
		{ 0x0e11, 0xb011, "netel100i", 0 },
		{ 0x108d, 0x0013, "oc2183", 0 },
		{ 0x108d, 0x0012, "oc2325", 0 },
		{ 0x108d, 0x0014, "oc2326", 0 },
		{ 0x0e11, 0xb030, "netelligent_10_100_ws_5100", 0 },
		{ 0x0e11, 0xb012, "netelligent_10_t2", 0 },
	});
}

TEST(tlan_boards, the_board_table_is_the_documented_one) {
	struct row {
		const char* name;
		uint32_t index, id, flags, offset;
	};
	// An id has the device in its high half and the vendor in its low half: device 0xae34 of
	// vendor 0x0e11 is 0xae340e11. The last two rows have id 0, so no PCI id in the list above
	// leads to them.
	const row documented[] = {
		{ "Compaq Netelligent 10 T PCI UTP", 0, 0xae340e11, 0x8, 0x83 },
		{ "Compaq Netelligent 10/100 TX PCI UTP", 1, 0xae320e11, 0x8, 0x83 },
		{ "Compaq Integrated NetFlex-3/P", 2, 0xae350e11, 0, 0x83 },
		{ "Compaq NetFlex-3/P", 3, 0xf1300e11, 0x3, 0x83 },
		{ "Compaq NetFlex-3/P", 4, 0xf1500e11, 0, 0x83 },
		{ "Compaq Netelligent Integrated 10/100 TX UTP", 5, 0xae430e11, 0x8, 0x83 },
		{ "Compaq Netelligent Dual 10/100 TX PCI UTP", 6, 0xae400e11, 0, 0x83 },
		{ "Compaq Netelligent 10/100 TX Embedded UTP", 7, 0xb0110e11, 0, 0x83 },
		{ "Olicom OC-2183/2185", 8, 0x0013108d, 0x4, 0x83 },
		{ "Olicom OC-2325", 9, 0x0012108d, 0x1, 0xf8 },
		{ "Olicom OC-2326", 10, 0x0014108d, 0x4, 0xf8 },
		{ "Compaq Netelligent 10/100 TX UTP", 11, 0xb0300e11, 0x8, 0x83 },
		{ "Compaq Netelligent 10 T/2 PCI UTP/Coax", 12, 0xb0120e11, 0, 0x83 },
		{ "Compaq NetFlex-3/E", 0, 0, 0xb, 0x83 },
		{ "Compaq NetFlex-3/E", 0, 0, 0x8, 0x83 },
	};
	size_t i = 0;
	for (const row& r : documented) {
		SCOPED_TRACE(i);
		const nimb::tlan_board& b = nimb::tlan_boards[i++];
		// Stops the test if the table is shorter than expected, before the comparison reads
		// through a null name.
		ASSERT_NE(b.name, nullptr);
		EXPECT_STREQ(b.name, r.name);
		EXPECT_EQ(b.index, r.index);
		EXPECT_EQ(b.id, r.id);
		EXPECT_EQ(b.id_mask, 0xffffffffu);
		EXPECT_EQ(b.flags, r.flags);
		EXPECT_EQ(b.addr_offset, r.offset);
	}
	// After the loop `i` is 15, the entry that ends the table with a null name.
	EXPECT_EQ(nimb::tlan_boards[i].name, nullptr);
}

// One board and what its probe must leave behind. `phy_num` is the index of the PHY chosen, 0xffff
// where the board has no managed one, and `mdio` says whether the management lines may have been
// used at all. The revision has a default so that only the last row needs to give it.
struct board_case {
	const char* name;
	uint16_t vendor, device;
	uint8_t mac_offset;
	bool internal, external;
	uint16_t config;	// network configuration after the probe
	uint16_t phy_num;
	bool mdio;
	uint8_t revision = 0x30;
};

TEST_F(tlan_bench, each_kind_of_board_comes_up_and_frames_travel_both_ways) {
	// The configuration starts from 0x600; the board with just an internal PHY adds 0x80 and the
	// bit-rate board adds 0x2000. The last two of the five rows cover the other MAC offset, 0xf8,
	// and the older revision.
	const board_case cases[] = {
		{ "Netelligent 10/100, external PHY", 0x0e11, 0xae32, 0x83, true, true, 0x600, 1, true },
		{ "Integrated NetFlex-3, internal PHY only", 0x0e11, 0xae35, 0x83, true, false, 0x680, 0, true },
		{ "NetFlex-3/P, unmanaged bit-rate PHY", 0x0e11, 0xf130, 0x83, false, true, 0x2600, 0xffff, false },
		{ "OC-2325 unmanaged", 0x108d, 0x0012, 0xf8, false, false, 0x600, 0xffff, false },
		{ "revision 0x20: no interrupt disable, end of channel at every transmit", 0x0e11, 0xae32, 0x83, true, true,
			0x600, 1, true, 0x20 },
	};
	for (const board_case& c : cases) {
		SCOPED_TRACE(c.name);
		output().clear();
		ASSERT_EQ(probe([&](tlan_model& m) {
			// The MAC must lie where the board table says the driver will look. At any other
			// offset it would read the 0xff filling and the address check below would fail.
			m.set_mac_offset(c.mac_offset);
			if (c.internal)
				m.add_phy(31);
			if (c.external)
				m.add_phy(1);
		}, c.vendor, c.device, true, c.revision), 0);
		EXPECT_EQ(hw(), mac());
		EXPECT_EQ(pci.dev.desc.irq, 0u);
		EXPECT_NE(output().find(c.revision == 0x30 ? "revision: 0x30" : "revision: 0x20"), std::string::npos)
			<< output();
		EXPECT_EQ(model->dio16(0x04), c.config);
		EXPECT_EQ(tp()->phy_num, c.phy_num);
		EXPECT_EQ(model->mdio_touched, c.mdio);
		if (c.vendor == 0x0e11 && c.device == 0xf130)
			EXPECT_EQ(model->dio[0x43], 8u);
		EXPECT_EQ(model->dio32(0x28), 0xffffffffu);
		EXPECT_EQ(model->dio32(0x2c), 0xffffffffu);
		// Written from revision 0x30 on; an older adapter must be left at 0. The model applies the
		// same limit when the receiver is started.
		EXPECT_EQ(model->dio[0x48], c.revision >= 0x30 ? 5u : 0u);
		EXPECT_EQ(model->dio16(0x46), 0x600u);
		EXPECT_TRUE(model->rx_on);

		ASSERT_EQ(nimb::net_device_open(netdev), 0);
		// Nine frames each way take four lists through more than two laps. A list the poll failed
		// to re-arm would make receive() return false. The first frame sent is 34 bytes and must
		// arrive padded to 60.
		for (unsigned int i = 0; i < 9; i++) {
			bytes out = from_us(i == 0 ? 34 : i == 3 ? 1514 : 60 + i * 97, static_cast<uint8_t>(i));
			ASSERT_EQ(send(out), 0);
			if (out.size() < 60)
				out.resize(60, 0);
			ASSERT_EQ(model->sent.size(), i + 1);
			EXPECT_EQ(model->sent.back(), out) << i;
			bytes in = to_us(i == 5 ? 1514 : 60 + i * 131, static_cast<uint8_t>(i + 100));
			ASSERT_TRUE(model->receive(in)) << "list " << i << " re-armed";
			nimb::net_device_poll(netdev);
			auto got = take_received();
			ASSERT_EQ(got.size(), 1u);
			EXPECT_EQ(got[0], in);
		}
		// This command word acknowledges the end of the transmit channel. Below revision 0x30 one
		// is expected for each of the nine frames sent, and from 0x30 on none.
		auto eoc_acks = std::count(model->host_cmds.begin(), model->host_cmds.end(), 0x20140001u);
		EXPECT_EQ(eoc_acks, c.revision < 0x30 ? 9 : 0);
		// Four frames fill the four lists; all are re-armed after the polls.
		expect_ring_whole(4);
		// One more frame after the ring was filled and emptied shows that the receiver is still
		// running or was started again.
		ASSERT_TRUE(model->receive(to_us(80, 1)));
		EXPECT_EQ(tp()->tx_timeouts, 0u);
		EXPECT_TRUE(model->violations.empty()) << model->violations.front();
		remove();
		// The model is read after the removal, so it may be released only below: the receiver must
		// have stopped before the lists were unmapped.
		EXPECT_FALSE(model->rx_on);
		EXPECT_EQ(dma_state.mapped, 0u);
		release_model("the adapter");
	}
}

TEST_F(tlan_bench, a_twenty_byte_payload_goes_out_as_sixty_bytes_zero_padded) {
	ASSERT_EQ(probe_plain(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	const uint8_t dest[6] = { 0x02, 0, 0, 0, 0, 9 };
	uint8_t payload[20];
	// A payload of 0xab can't be mistaken for padding, so stale payload bytes behind the frame
	// would show.
	std::memset(payload, 0xab, sizeof(payload));
	auto* nic = static_cast<nimb::legacy_nic*>(netdev->priv);
	// Calls the driver directly, so the header is built from these arguments: 14 bytes of header
	// and 20 of payload make 34, and 26 zeros follow.
	nimb::tlan_transmit(nic, dest, 0x0800, sizeof(payload), payload);
	ASSERT_EQ(model->sent.size(), 1u);
	bytes want(dest, dest + 6);
	want.insert(want.end(), model->mac, model->mac + 6);
	want.push_back(0x08);
	want.push_back(0x00);
	want.insert(want.end(), payload, payload + 20);
	want.resize(60, 0);
	EXPECT_EQ(model->sent[0], want);
	EXPECT_TRUE(model->violations.empty()) << model->violations.front();
}

struct eeprom_case {
	const char* name;
	bool never_ack;
	uint8_t address;
	const char* message;
};

TEST_F(tlan_bench, eeprom_errors_are_reported_and_leave_the_mac_bytes_as_they_were) {
	// In both rows the very first byte on the bus, the device select, goes unanswered: one EEPROM
	// acknowledges nothing, the other listens at 0x51 and not 0x50. Hence the same error number in
	// both messages.
	const eeprom_case cases[] = {
		{ "no acknowledge to the device select", true, 0x50, "TLAN: netel100: Error reading MAC from eeprom: 1" },
		{ "another device address", false, 0x51, "TLAN: netel100: Error reading MAC from eeprom: 1" },
	};
	for (const eeprom_case& c : cases) {
		SCOPED_TRACE(c.name);
		output().clear();
		ASSERT_EQ(probe([&](tlan_model& m) {
			m.add_phy(31);
			m.add_phy(1);
			m.eeprom.never_ack = c.never_ack;
			m.eeprom.address = c.address;
		}), 0);
		EXPECT_NE(output().find(c.message), std::string::npos) << output();
		// The address stays all zeros, and the probe still succeeds.
		EXPECT_EQ(hw(), bytes(6, 0));
		remove();
		release_model("the adapter");
	}
}

struct size_case {
	const char* name;
	uint16_t status, size;
};

TEST_F(tlan_bench, hostile_frame_sizes_are_dropped_counted_and_the_list_re_armed) {
	// 0x4000 marks a complete frame and 0x0800 the end of the channel. 1600 fits the buffer but is
	// no legal Ethernet frame, so a check against the buffer size alone would let it and 1515
	// through. In the last row the status bits and the size are both wrong.
	const size_case cases[] = {
		{ "size 0", 0x4000, 0 },
		{ "shorter than a header", 0x4000, 13 },
		{ "a frame of 1515 bytes", 0x4000, 1515 },
		{ "the whole buffer", 0x4000, 1600 },
		{ "beyond the buffer", 0x4000, 1601 },
		{ "largest size field", 0x4000, 0xffff },
		{ "end of channel with size 0", 0x4800, 0 },
		{ "every status bit", 0xffff, 2000 },
	};
	ASSERT_EQ(probe_plain(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// A running total across the rows, so each bad size must be counted exactly once.
	uint32_t bad = 0;
	expect_each_dropped(
		cases, [&](const size_case& c) { return model->write_back(c.status, c.size, 1600); },
		[&](const size_case&) { EXPECT_EQ(tp()->rx_bad_length, ++bad); });
	expect_ring_whole(4);
	EXPECT_TRUE(model->violations.empty()) << model->violations.front();
}

TEST_F(tlan_bench, a_transmit_never_completed_returns_after_600_ticks) {
	ASSERT_EQ(probe_plain(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// The adapter leaves the list ready and never marks it complete, so the driver's 600-tick
	// limit ends the wait. send() reports 0 and the loss shows in the counter and the messages.
	model->hold_tx = true;
	output().clear();
	uint64_t start = nimb::timer_ticks();
	ASSERT_EQ(send(from_us(100, 1)), 0);
	uint64_t waited = nimb::timer_ticks() - start;
	EXPECT_GE(waited, 600u);
	EXPECT_LE(waited, 600u + 16);
	EXPECT_EQ(tp()->tx_timeouts, 1u);
	EXPECT_NE(output().find("Incomplete TX Frame"), std::string::npos) << output();
	EXPECT_NE(output().find("TX Time Out"), std::string::npos) << output();
}

TEST_F(tlan_bench, a_dual_board_with_only_10_mbps_outside_moves_to_the_internal_phy) {
	output().clear();
	ASSERT_EQ(probe([](tlan_model& m) {
		m.add_phy(31);
		// 0x01e1 and 0x0061 have 0x0061 in common, nothing faster than 10 Mb/s full duplex. The
		// internal PHY was added first, so it is index 0 in both `phys` and `phy_num`.
		m.add_phy(1, 0x01e1, 0x0061);
	}, 0x108d, 0x0013), 0);
	EXPECT_EQ(tp()->phy_num, 0u);
	EXPECT_EQ(tp()->full_duplex, 1u);
	EXPECT_NE(output().find("Full Duplex"), std::string::npos);
	// 10 Mb/s full duplex in common: the internal PHY's control 0x1100;
	// register 0x11 bit 1 at link start.
	EXPECT_EQ(model->phys[0]->regs[0], 0x1100);
	EXPECT_EQ(model->phys[0]->regs[0x11] & 2, 2);
	EXPECT_EQ(model->dio[0x03], 0xb0u);
	EXPECT_TRUE(model->rx_on);
	EXPECT_TRUE(model->violations.empty()) << model->violations.front();
}

TEST_F(tlan_bench, memory_the_adapter_cannot_reach_fails_the_probe_cleanly) {
	// The `false` puts memory out of the adapter's reach; the probe must fail with nothing mapped
	// and the receiver never started.
	EXPECT_EQ(probe([](tlan_model& m) { m.add_phy(31); }, 0x0e11, 0xae32, false), hw_test::legacy_enodev());
	EXPECT_EQ(dma_state.mapped, 0u);
	EXPECT_FALSE(model->rx_on);
}

TEST_F(tlan_bench, without_a_cable_the_probe_ends_within_its_bound_and_the_device_is_reported_linked) {
	// The advice lines come at the first negotiation retry and again once
	// the 8-bit retry count has come round (the 257th); the count runs on
	// across probes, as one probe now makes one retry.
	struct retry_case {
		int set;	// the count before the probe, or -1 as left
		bool advice;
	};
	// Followed through: 0 gives the advice and leaves 1; 1 is silent; 255 is silent and wraps the
	// count to 0; the last probe finds that 0 and gives the advice again.
	const retry_case cases[] = { { 0, true }, { -1, false }, { 255, false }, { -1, true } };
	const char* const advice[] = { "TLAN:  Giving autonegotiation more time.",
		"TLAN:  Please check that your adapter has", "TLAN:  been properly connected to a HUB or Switch.",
		"TLAN:  Trying to establish link in the background..." };
	// The count lives in the static state and outlasts a probe, so it is put back at the end for
	// the tests that run later.
	uint8_t found = tp()->autoneg_retries;
	for (const retry_case& c : cases) {
		SCOPED_TRACE(c.set);
		if (c.set >= 0)
			tp()->autoneg_retries = static_cast<uint8_t>(c.set);
		output().clear();
		// Each probe gets the bench's whole time budget of its own.
		nimb::host_io_watchdog(100000, 60 * nimb::TICKS_PER_SEC);
		uint64_t start = nimb::timer_ticks();
		ASSERT_EQ(probe([](tlan_model& m) {
			m.add_phy(31);
			m.add_phy(1);
			m.set_link(false);
		}), 0);
		// 0.6 s of PHY reset, 4 s of negotiation, one 8 s retry, 0.1 s,
		// one 10 s link retry.
		uint64_t waited = nimb::timer_ticks() - start;
		// The waits add up to 0.6 + 4 + 8 + 0.1 + 10 = 22.7 seconds. A skipped retry falls below
		// 22 and a second one goes above 24.
		EXPECT_GE(waited, 22 * nimb::TICKS_PER_SEC);
		EXPECT_LE(waited, 24 * nimb::TICKS_PER_SEC);
		for (const char* line : advice)
			EXPECT_EQ(output().find(line) != std::string::npos, c.advice) << line;
		EXPECT_NE(output().find("TLAN: netel100: no link, going on"), std::string::npos);
		EXPECT_TRUE(nimb::netdev_link_ok(netdev));
		EXPECT_TRUE(model->rx_on) << "reception starts for a cable put in later";
		remove();
		release_model("the adapter");
	}
	tp()->autoneg_retries = found;
}

} // namespace
