// The nForce driver against the simulated MAC: the id table, the register
// window and BAR search by driver data, the station-address byte order,
// the PHY search order, frames both ways across ring laps and a reopen,
// the full transmit ring, the link update by speed, duplex and driver data,
// pause resolution, hostile receive write-backs, the management unit and a
// close whose units never stop.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "core/errno.h"
#include "core/iobuf.h"
#include "drivers/net/nforce/nforce.h"
#include "drivers/net/nforce/nforce_model.h"
#include "harness/hw_fixture.h"
#include "harness/low_dma.h"
#include "net/netdevice.h"

namespace {

// Link speed words: 0x10000 | the speed's code.
constexpr uint32_t SPEED_10 = 0x103E8, SPEED_100 = 0x10064, SPEED_1000 = 0x10032;

using hw_test::bytes;
using hw_test::nforce_model;

// Destination address of the test frames built by frame_of. It isn't tied to the station address
// in the model, so a test that sends or receives such a frame says nothing about address
// filtering.
const uint8_t FRAME_MAC[6] = { 0x00, 0x04, 0x4b, 0x12, 0x34, 0x56 };

bytes frame_of(size_t length, uint8_t seed) { return hw_test::frame_to(FRAME_MAC, length, seed); }

// Builds the exact error number the driver returns. The uniq part separates refusals that share
// one POSIX code, so a case fails if the right error comes from the wrong check, as with 1 and 2
// in the receive table.
constexpr int err(uint32_t posix, uint32_t uniq = 0) {
	return nimb::make_error(posix, nimb::FILENO_nforce, uniq);
}

// Rows by what they select.
constexpr uint16_t NFORCE = 0x01c3, CK804 = 0x0056, MCP55 = 0x0372, MCP61 = 0x03e5, MCP73 = 0x07dc,
		   MCP77 = 0x0760, MCP79 = 0x0ab0;

// Shared steps for the tests, in a fixed order: make builds the simulated MAC, the test then
// changes registers or PHY words, probe_made runs the driver on it, and open_with_link brings the
// interface up. Anything the probe reads has to be set between the first two.
class nforce_bench : public hw_test::nic_bench<nforce_model> {
protected:
	// Lets the units stop again before the driver is removed, since a close with stop_sticks set
	// keeps its DMA memory mapped. The model is null when a test ended before make. The driver
	// goes before the model because it still uses the model's registers.
	void TearDown() override {
		if (model)
			model->stop_sticks = false;
		remove_adapter(nimb::nforce_remove);
		release_model("the MAC");
		hw_fixture::TearDown();
	}

	// Creates the device without probing it, which leaves the test room to alter what the probe
	// will find. The DMA state is set up first, so mappings made by the probe and the open are
	// counted in dma_state.
	void make(uint16_t id = MCP55, uint64_t bar = nforce_model::SIZE, bool correct_order = false) {
		hw_test::low_dma_device_init(&dma, &dma_state);
		model = std::make_unique<nforce_model>(id, bar, correct_order);
	}
	// Returns the probe's result unchecked, because several tables expect a refusal. netdev and
	// priv() may be used only after a return of 0.
	int probe_made() { return probe_pci(model->fn->busdevfn, nimb::nforce_probe, true); }
	int probe(uint16_t id = MCP55) {
		make(id);
		return probe_made();
	}
	// The default partner word offers 10 and 100 Mb/s in both duplexes (0x1e0) and both pause bits
	// (0xc00). The pause tests pass their own word to narrow this.
	void open_with_link(uint16_t partner = 0x0de1) {
		// The link as the open finds it (the open forces the update).
		model->set_link(true, partner);
		ASSERT_EQ(nimb::net_device_open(netdev), 0);
		poll();
		ASSERT_TRUE(nimb::netdev_link_ok(netdev));
	}
	// Reaches into the driver's private state for values no register shows, such as tx_fill and
	// rx_bad_length. Valid only between a successful probe and the remove.
	nimb::nforce_private* priv() { return static_cast<nimb::nforce_private*>(netdev->priv); }
	void poll() { nimb::net_device_poll(netdev); }
};

TEST(nforce_ids, table_is_the_documented_one) {
	std::vector<hw_test::documented_id> ids;
	// Expands one name and one driver-data word into a row per device id, so ids that behave alike
	// can't drift apart in the expected table.
	auto rows = [&](const char* name, std::initializer_list<uint16_t> devices, uint64_t data) {
		for (uint16_t d : devices)
			ids.push_back({ 0x10de, d, name, data });
	};
	rows("nForce", { 0x01c3 }, 0x3);
	rows("nForce2", { 0x0066 }, 0x3);
	rows("nForce3", { 0x00d6 }, 0x3);
	rows("nForce3", { 0x0086, 0x008c, 0x00e6, 0x00df }, 0x17);
	rows("CK804", { 0x0056, 0x0057 }, 0x8021E);
	rows("MCP04", { 0x0037, 0x0038 }, 0x8021E);
	rows("MCP51", { 0x0268, 0x0269 }, 0x80030A);
	rows("MCP55", { 0x0372, 0x0373 }, 0x10937FE);
	rows("MCP61", { 0x03e5, 0x03e6, 0x03ee, 0x03ef }, 0x101774A);
	rows("MCP65", { 0x0450, 0x0451, 0x0452, 0x0453 }, 0x129774E);
	rows("MCP67", { 0x054c, 0x054d, 0x054e, 0x054f }, 0x121774A);
	rows("MCP73", { 0x07dc, 0x07dd, 0x07de, 0x07df }, 0x121F74A);
	rows("MCP77", { 0x0760, 0x0761, 0x0762, 0x0763 }, 0x17AFF5A);
	rows("MCP79", { 0x0ab0, 0x0ab1, 0x0ab2, 0x0ab3 }, 0x17CDF5E);
	rows("MCP89", { 0x0d7d }, 0x64DF5E);
	// Guards the expected table itself: a row lost here would otherwise narrow the comparison
	// without notice.
	ASSERT_EQ(ids.size(), 40u);
	hw_test::expect_pci_ids(nimb::nforce_probe, ids);
}

// One BAR 1 length against one device id. The id picks the driver data, and with it the register
// length the driver asks for.
struct window_case {
	const char* name;
	uint16_t id;
	uint64_t bar;
	int rc;
};

class nforce_window : public nforce_bench, public ::testing::WithParamInterface<window_case> {};

// The 256-byte BAR 0 is always passed over; BAR 1 must hold the window.
TEST_P(nforce_window, window_length_follows_the_driver_data) {
	const window_case& c = GetParam();
	make(c.id, c.bar);
	EXPECT_EQ(probe_made(), c.rc);
	if (c.rc == 0)
		EXPECT_EQ(priv()->regs, model->regs.base());
}

// The same 0x400 bytes are enough for the first id and too short for CK804, which is refused with
// uniq 4 and accepted once the BAR has 0x1000. So the needed length comes from the id's driver
// data and not from a constant.
INSTANTIATE_TEST_SUITE_P(table, nforce_window,
	::testing::Values(window_case{ "small_window_fits", NFORCE, 0x400, 0 },
		window_case{ "large_window_too_long", CK804, 0x400, err(nimb::POSIX_EINVAL, 4) },
		window_case{ "large_window_fits", CK804, 0x1000, 0 }),
	[](const ::testing::TestParamInfo<window_case>& info) { return info.param.name; });

// One way of storing the station address, with what the probe should make of it.
struct mac_case {
	const char* name;
	uint16_t id;
	bool stored_correct;   // the order the registers hold
	bool defer_bit15;      // 0x10C bit 15 set at probe
	uint8_t first;	       // replaces the first byte
	int rc;
};

class nforce_mac : public nforce_bench, public ::testing::WithParamInterface<mac_case> {};

TEST_P(nforce_mac, station_address_order_and_validity) {
	const mac_case& c = GetParam();
	make(c.id, nforce_model::SIZE);
	// The byte is replaced before store_mac, which puts model->mac into the registers. After that
	// call the change would reach only the expected value, not the driver.
	model->mac[0] = c.first;
	model->store_mac(c.stored_correct);
	if (c.defer_bit15)
		model->regs.poke(0x10c, 0x8000);
	EXPECT_EQ(probe_made(), c.rc);
	if (c.rc == 0)
		EXPECT_EQ(std::memcmp(netdev->hw_addr, model->mac, 6), 0);
}

// Either sign of correct order is enough. MCP61's data 0x101774A has bit 14 set, while MCP55's
// 0x10937FE has it clear and needs bit 15 of 0x10C. The first byte 0x01 has the group bit set, so
// that address can't be a station's.
INSTANTIATE_TEST_SUITE_P(table, nforce_mac,
	::testing::Values(mac_case{ "reversed_without_the_bit", MCP55, false, false, 0x00, 0 },
		mac_case{ "correct_with_driver_data_bit_14", MCP61, true, false, 0x00, 0 },
		mac_case{ "correct_with_register_bit_15", MCP55, true, true, 0x00, 0 },
		mac_case{ "multicast", MCP61, true, false, 0x01, err(nimb::POSIX_EADDRNOTAVAIL) }),
	[](const ::testing::TestParamInfo<mac_case>& info) { return info.param.name; });

// Pokes the two words directly instead of using store_mac, so a byte-order mistake shared by model
// and driver would still show. The first byte is bits 15-8 of 0x0AC (0x66), then 0x55, then 0x0A8
// from its top byte down.
TEST_F(nforce_bench, documented_address_bytes) {
	make(MCP55);
	model->regs.poke(0x0a8, 0x44332211);
	model->regs.poke(0x0ac, 0x6655);
	ASSERT_EQ(probe_made(), 0);
	const uint8_t reversed[6] = { 0x66, 0x55, 0x44, 0x33, 0x22, 0x11 };
	EXPECT_EQ(std::memcmp(netdev->hw_addr, reversed, 6), 0);
}

// Zero reads the same in both byte orders and has no group bit, so this refusal can come only from
// the check for an empty address.
TEST_F(nforce_bench, all_zero_address_is_refused) {
	make(MCP61);
	model->regs.poke(0x0a8, 0);
	model->regs.poke(0x0ac, 0);
	EXPECT_EQ(probe_made(), err(nimb::POSIX_EADDRNOTAVAIL));
}

// A PHY address of 32 lies outside the five-bit MII range, so no search step finds it. A second of
// -1 means there is no other PHY.
struct phy_case {
	const char* name;
	unsigned int phy;
	int second;
	bool sticks;
	int rc;
	uint32_t found;
};

class nforce_phy : public nforce_bench, public ::testing::WithParamInterface<phy_case> {};

TEST_P(nforce_phy, search_runs_from_one_to_thirty_one_then_zero) {
	const phy_case& c = GetParam();
	make(MCP55);
	model->phy_address = c.phy;
	model->second_phy = c.second;
	model->mdio_sticks = c.sticks;
	// Bit 20 is set beforehand so that both outcomes can be told apart: a successful probe leaves
	// it clear, a failed one has to restore it.
	model->regs.poke(0x188, 0x100000);
	EXPECT_EQ(probe_made(), c.rc);
	if (c.rc == 0) {
		EXPECT_EQ(priv()->phy_address, c.found);
		// Advertised 10/100 and pause, reset and auto-negotiation.
		EXPECT_EQ(model->phy[4] & 0xde0, 0xde0);
		// In MII register 0, 0x1000 enables auto-negotiation and 0x200 restarts it. Both must be
		// set for the new advertisement to reach the partner.
		EXPECT_EQ(model->phy[0] & 0x1200, 0x1200);
		EXPECT_EQ(model->reg32(0x188) & 0x100000, 0u);
	} else {
		// Bit 20 given back.
		EXPECT_EQ(model->reg32(0x188), 0x100000u);
	}
}

// The first row has PHYs at 0 and 1 and expects 1, which proves that 0 isn't tried first. The
// second has only 0 and still finds it, so 0 is tried after the others. A stuck MDIO ends as
// ENODEV, just like an absent PHY.
INSTANTIATE_TEST_SUITE_P(table, nforce_phy,
	::testing::Values(phy_case{ "one_before_zero", 0, 1, false, 0, 1 },
		phy_case{ "zero_last", 0, -1, false, 0, 0 }, phy_case{ "thirty_one", 31, -1, false, 0, 31 },
		phy_case{ "none", 32, -1, false, err(nimb::POSIX_ENODEV), 0 },
		phy_case{ "mdio_never_completes", 1, -1, true, err(nimb::POSIX_ENODEV), 0 }),
	[](const ::testing::TestParamInfo<phy_case>& info) { return info.param.name; });

// The second round repeats everything on the same device after a close, so ring indexes or buffers
// left over from the first would spoil its frames.
TEST_F(nforce_bench, frames_travel_both_ways_across_ring_laps_and_a_reopen) {
	ASSERT_EQ(probe(), 0);
	for (int round = 0; round < 2; round++) {
		open_with_link();
		EXPECT_EQ(model->reg32(0x108), 0x000f001fu);
		// Forty frames are more than the 32 transmit slots, so the ring wraps within each round.
		for (unsigned int i = 0; i < 40; i++) {
			// Lengths vary from 60 up to at most 1514. For i = 28 the product 1484 wraps past 1455
			// to 29, giving 89 bytes.
			bytes out = frame_of(60 + (i * 53) % 1455, static_cast<uint8_t>(i));
			ASSERT_EQ(send(out), 0);
			ASSERT_FALSE(model->sent.empty());
			// The frame is in the model's list as soon as the send returns. The poll that follows
			// is for the driver to reap the finished descriptor.
			ASSERT_EQ(model->sent.back(), out);
			poll();
			// Every seventh frame has 1518 bytes, the longest used here. The seed is one more than
			// the transmit seed, so a sent frame handed back as received would not match.
			bytes in = frame_of(i % 7 == 0 ? 1518 : 60 + (i * 11) % 1400, static_cast<uint8_t>(i + 1));
			ASSERT_TRUE(model->receive(in));
			poll();
			auto got = take_received();
			ASSERT_EQ(got.size(), 1u);
			ASSERT_EQ(got[0], in);
		}
		// Statistics outlive the close, so the count is 40 after the first round and 80 after the
		// second.
		EXPECT_EQ(netdev->tx_stats.good, 40u * (round + 1));
		EXPECT_EQ(netdev->rx_stats.bad, 0u);
		nimb::net_device_close(netdev);
		EXPECT_FALSE(model->rx_on || model->tx_on);
		// Nothing may stay mapped after a normal close, including receive buffers that never got a
		// frame.
		EXPECT_EQ(dma_state.mapped, 0u);
	}
	// The power-controlled row reset its MAC at each open and gave the
	// station address back afterwards.
	EXPECT_EQ(model->mac_resets, 2u);
	uint8_t mac[6];
	nimb::net_device* n = netdev;
	std::memcpy(mac, n->hw_addr, 6);
	// This id keeps the address reversed, so the first byte belongs in bits 15-8 of the register
	// and the second in bits 7-0.
	EXPECT_EQ(model->reg32(0x0ac), uint32_t{ mac[1] } | uint32_t{ mac[0] } << 8);
}

// The set-up words open writes (those no link update changes, and the
// rings' step in order).
TEST_F(nforce_bench, open_writes_the_documented_set_up) {
	ASSERT_EQ(probe(), 0);
	open_with_link();
	// Final values after the open and the first poll. The last row depends on the PHY the probe
	// found: address 1 would give 0x1140000.
	const struct {
		uint32_t offset, value;
	} words[] = {
		{ 0x0b0, 0 }, { 0x0b4, 0 }, { 0x0b8, 0xffffffff }, { 0x0bc, 0xffff }, { 0x13c, 0x200010 }, { 0x300, 0 },
		{ 0x090, 0x62a }, { 0x0a4, 0x16 }, { 0x00c, 0xffff }, { 0x008, 3 }, { 0x18c, 0x105 }, { 0x184, 8 },
		{ 0x188, uint32_t{ model->phy_address } << 24 | 0x140000 },
	};
	for (const auto& w : words)
		EXPECT_EQ(model->reg32(w.offset), w.value) << std::hex << "register 0x" << w.offset;
	// Only these two bits are checked; the rest of the register is left open.
	EXPECT_EQ(model->reg32(0x26c) & 0x8100, 0x8100u);
	// The rings' step, in its order.
	EXPECT_TRUE(model->regs.trace_has({ { 0x108, 4, true, 0x000f001f }, { 0x13c, 4, true, 0x200010 }, { 0x144, 4, true, 0 },
		{ 0x300, 4, true, 0 }, { 0x144, 4, true, 2 } }));
}

TEST_F(nforce_bench, short_frame_is_padded_but_its_descriptor_keeps_its_length) {
	ASSERT_EQ(probe(), 0);
	open_with_link();
	// With headroom, as the stack's frames have it.
	bytes out = frame_of(42, 7);
	nimb::io_buffer* iobuf = nimb::io_buffer_alloc(128);
	// With 40 bytes of headroom and 42 of data, 46 of the 128 bytes remain behind the frame,
	// enough for the 18 bytes of padding.
	nimb::io_buffer_reserve(iobuf, 40);
	std::memcpy(nimb::io_buffer_put(iobuf, out.size()), out.data(), out.size());
	ASSERT_EQ(nimb::net_device_transmit(netdev, iobuf), 0);
	// The expected frame is extended only after its 42 bytes were copied to the buffer. The added
	// bytes are zero, so the driver must clear its padding and not send what the buffer held
	// before.
	out.resize(60, 0);
	// The low part 0x29 is 41, the unpadded length of 42 less one. Counting the padding would give
	// 0x3b.
	EXPECT_EQ(model->last_tx_word, 0x80010029u);
	ASSERT_EQ(model->sent.size(), 1u);
	EXPECT_EQ(model->sent[0], out);
	poll();
	EXPECT_EQ(netdev->tx_stats.good, 1u);
}

TEST_F(nforce_bench, thirty_third_frame_in_flight_is_refused) {
	ASSERT_EQ(probe(), 0);
	open_with_link();
	// With completions held back the descriptors stay in use, so the ring fills however often the
	// driver looks for finished frames.
	model->hold_tx = true;
	for (uint8_t i = 0; i < 32; i++)
		ASSERT_EQ(hw_test::send_filled(netdev, 64, i), 0);
	// The refused frame must leave the ring as it was: afterwards exactly 32 frames count as good
	// and the fill level returns to zero.
	EXPECT_EQ(hw_test::send_filled(netdev, 64, 32), err(nimb::POSIX_ENOBUFS));
	model->hold_tx = false;
	// Clearing the flag alone sends nothing; the model has to be run by hand before the poll can
	// find completions.
	model->transmit();
	poll();
	EXPECT_EQ(netdev->tx_stats.good, 32u);
	EXPECT_EQ(priv()->tx_fill, 0u);
}

// The poll after the loss makes the driver record the link as down. The link then returns while
// nobody is polling, so only an update forced by the open can report it.
TEST_F(nforce_bench, open_reports_a_link_that_came_while_closed) {
	ASSERT_EQ(probe(), 0);
	open_with_link();
	model->set_link(false);
	poll();
	ASSERT_FALSE(nimb::netdev_link_ok(netdev));
	nimb::net_device_close(netdev);
	model->set_link(true);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	poll();
	EXPECT_TRUE(nimb::netdev_link_ok(netdev));
}

// Speed, duplex and driver data on one side, the register values they must lead to on the other.
struct link_case {
	const char* name;
	uint16_t id;
	bool gigabit;	  // PHY gigabit-capable, partner at 1000 full
	uint16_t partner; // register 5
	bool if_mode;	  // 0x0C0 bit 28
	bool e;		  // MII register 6 bit 0
	uint32_t speed;
	uint32_t phy_if;  // 0x0C0 bits 8, 1-0
	uint32_t timing;  // 0x0A0
	uint32_t mac_control;
};

class nforce_link : public nforce_bench, public ::testing::WithParamInterface<link_case> {};

TEST_P(nforce_link, mac_follows_speed_duplex_and_driver_data) {
	const link_case& c = GetParam();
	make(c.id);
	// Register 1 bit 8 says the PHY has extended status, and register 10 bit 11 that the partner
	// can do 1000 full duplex. Both are set before the probe, which sets up the PHY.
	if (c.gigabit) {
		model->phy[1] |= 0x100;
		model->phy[10] = 0x800;
	}
	model->phy[6] = c.e ? 1 : 0;
	if (c.if_mode)
		model->regs.poke(0x0c0, 0x10000000);
	ASSERT_EQ(probe_made(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// The link comes after the open, so this is the update made by a poll and not the one the open
	// forces.
	model->set_link(true, c.partner);
	poll();
	EXPECT_TRUE(nimb::netdev_link_ok(netdev));
	EXPECT_EQ(priv()->link_speed, c.speed);
	EXPECT_EQ(model->reg32(0x110), c.speed);
	// Bit 8 stands for half duplex and the low two bits for the speed: 0 for 10, 1 for 100 and 2
	// for 1000. 100 half thus gives 0x101.
	EXPECT_EQ(model->reg32(0x0c0) & 0x103, c.phy_if);
	// Interface mode is an input found in the same register, so the update must change the speed
	// bits without losing bit 28.
	EXPECT_EQ(model->reg32(0x0c0) & 0x10000000, c.if_mode ? 0x10000000u : 0);
	EXPECT_EQ(model->reg32(0x0a0), c.timing);
	// Bit 0 is masked out because it follows the pause resolution, which has its own table.
	EXPECT_EQ(model->reg32(0x080) & ~1u, c.mac_control);
	EXPECT_EQ((model->reg32(0x09c) >> 8) & 0x3ff, c.speed == SPEED_1000 ? 0x3ffu : 0x7fu);
	EXPECT_TRUE(model->rx_on && model->tx_on);
	model->set_link(false);
	poll();
	EXPECT_FALSE(nimb::netdev_link_ok(netdev));
	// Losing the link also puts the speed register back to the 10 Mb/s word, whatever speed was in
	// use.
	EXPECT_EQ(model->reg32(0x110), SPEED_10);
}

// Partner words with a single ability each, plus the selector value 1 in the low bits. One ability
// leaves the resolution a single possible result.
constexpr uint16_t P100F = 0x0101, P100H = 0x0081, P10F = 0x0041, P10H = 0x0021;

// Register 0x0A0 is the value with most inputs. 100 half without interface mode gives 0x152000 on
// MCP73 but 0x15050f on MCP55, and MCP73 falls back to 0x15050f when bit 0 of MII register 6 is
// set.
INSTANTIATE_TEST_SUITE_P(table, nforce_link,
	// Without interface mode the PHY is set up not to advertise 1000.
	::testing::Values(link_case{ "gigabit_phy_without_if_mode", MCP55, true, P100F, false, false,
				  SPEED_100, 1, 0x15050f, 0x3b0f3c },
		link_case{ "gigabit_if_mode", MCP55, true, P100F, true, false, SPEED_1000, 2, 0x14050f,
			0x3b0f3c },
		link_case{ "100_full", MCP55, false, P100F, false, false, SPEED_100, 1, 0x15050f,
			0x3b0f3c },
		link_case{ "100_half", MCP55, false, P100H, false, false, SPEED_100, 0x101, 0x15050f,
			0x3b0f3e },
		link_case{ "100_half_variant", MCP73, false, P100H, false, false, SPEED_100, 0x101,
			0x152000, 0x3b0f3e },
		link_case{ "100_half_variant_e_set", MCP73, false, P100H, false, true, SPEED_100, 0x101,
			0x15050f, 0x3b0f3e },
		link_case{ "10_full_if_mode", MCP73, false, P10F, true, false, SPEED_10, 0, 0x16070f,
			0x3b0f3c },
		link_case{ "10_half_if_mode_variant", MCP73, false, P10H, true, false, SPEED_10, 0x100,
			0x16190f, 0x3b0f3e },
		link_case{ "100_half_if_mode_variant", MCP73, false, P100H, true, false, SPEED_100,
			0x101, 0x16300f, 0x3b0f3e },
		link_case{ "10_half_if_mode_plain", MCP55, false, P10H, true, false, SPEED_10, 0x100,
			0x16070f, 0x3b0f3e }),
	[](const ::testing::TestParamInfo<link_case>& info) { return info.param.name; });

// Own and partner pause bits, the directions they should enable, and the two pause registers that
// result.
struct pause_case {
	const char* name;
	uint16_t id;
	uint16_t advertised;	// pause bits of register 4
	uint16_t partner;	// register 5
	bool rx, tx;
	uint32_t frame;		// 0x170
	uint32_t limit;		// 0x174
};

class nforce_pause : public nforce_bench, public ::testing::WithParamInterface<pause_case> {};

TEST_P(nforce_pause, resolution_by_advertisement_partner_and_version) {
	const pause_case& c = GetParam();
	ASSERT_EQ(probe(c.id), 0);
	// Done after the probe, which writes its own advertisement to register 4, and before the open,
	// which resolves pause from it.
	model->phy[4] = static_cast<uint16_t>((model->phy[4] & ~0xc00) | c.advertised);
	open_with_link(c.partner);
	EXPECT_EQ((model->reg32(0x08c) & 8) != 0, c.rx);
	EXPECT_EQ((model->reg32(0x080) & 1) != 0, c.tx);
	// The driver's own record must agree with the registers. Bit 2 is receive and bit 3 transmit,
	// so both together read 3 after the shift.
	EXPECT_EQ((priv()->pause_flags & 0xc) >> 2, (c.rx ? 1u : 0) | (c.tx ? 2u : 0));
	EXPECT_EQ(model->reg32(0x170), c.frame);
	EXPECT_EQ(model->reg32(0x174), c.limit);
}

constexpr uint32_t OFF = 0xfff0080;

// Bit 0x400 is symmetric pause and 0x800 asymmetric. Both bits against a partner with only 0x800
// allow receive pause, 0x800 against both allows transmit pause, and 0x400 against 0x800 allows
// neither. Half duplex rules pause out. With both directions on, the value in 0x170 depends on the
// id's pause version.
INSTANTIATE_TEST_SUITE_P(table, nforce_pause,
	::testing::Values(pause_case{ "both_sym_partner_asym_rx_only", MCP55, 0xc00, P100F | 0x800, true, false, OFF, 0 },
		pause_case{ "both_sym_v1", MCP55, 0xc00, P100F | 0x400, true, true, 0x1800010, 0 },
		pause_case{ "both_sym_v2", MCP77, 0xc00, P100F | 0x400, true, true, 0x56003f0, 0 },
		pause_case{ "both_sym_v3", MCP79, 0xc00, P100F | 0x400, true, true, 0x9f00880, 0x10000 },
		pause_case{ "asym_only_partner_both_tx_only", MCP55, 0x800, P100F | 0xc00, false, true, 0x1800010, 0 },
		pause_case{ "sym_only_partner_asym_none", MCP55, 0x400, P100F | 0x800, false, false, OFF, 0 },
		pause_case{ "half_duplex_none", MCP55, 0xc00, P100H | 0x400, false, false, OFF, 0 },
		pause_case{ "no_tx_pause_version_rx_only", CK804, 0xc00, P100F | 0x400, true, false, 0, 0 }),
	[](const ::testing::TestParamInfo<pause_case>& info) { return info.param.name; });

struct rx_case {
	const char* name;
	uint32_t word;
	int rc;
	bool bad_length;
};

class nforce_hostile : public nforce_bench, public ::testing::WithParamInterface<rx_case> {};

// Each bad write-back is followed by a good frame, so a slot not given back would soon stall the
// ring. Twenty laps use forty slots.
TEST_P(nforce_hostile, write_back_is_dropped_and_counted_and_the_ring_goes_on) {
	const rx_case& c = GetParam();
	ASSERT_EQ(probe(), 0);
	open_with_link();
	for (unsigned int lap = 0; lap < 20; lap++) {
		model->write_back(c.word);
		poll();
		EXPECT_TRUE(take_received().empty());
		EXPECT_EQ(netdev->rx_stats.bad, lap + 1);
		EXPECT_EQ(netdev->rx_stats.errors[0].rc, c.rc);
		bytes good = frame_of(300, static_cast<uint8_t>(lap));
		ASSERT_TRUE(model->receive(good));
		poll();
		auto got = take_received();
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(got[0], good);
	}
	// Length faults have a counter of their own; a frame the MAC itself marks as failed must not
	// raise it.
	EXPECT_EQ(priv()->rx_bad_length, c.bad_length ? 20u : 0u);
}

// The two lengths 0 and 13 are below the 14-byte Ethernet header. The last row's mask clears bits
// 30 and 16, the ones the failed row sets, so that its huge length alone must cause the refusal.
INSTANTIATE_TEST_SUITE_P(table, nforce_hostile,
	::testing::Values(rx_case{ "failed_frame", 0x40010000 | 100, err(nimb::POSIX_EINVAL, 1), false },
		rx_case{ "zero_length", 0, err(nimb::POSIX_EINVAL, 2), true },
		rx_case{ "shorter_than_a_header", 13, err(nimb::POSIX_EINVAL, 2), true },
		rx_case{ "past_the_buffer", 1579, err(nimb::POSIX_EINVAL, 2), true },
		rx_case{ "largest_length", 0x7fffffff & 0x3ffeffff, err(nimb::POSIX_EINVAL, 2), true }),
	[](const ::testing::TestParamInfo<rx_case>& info) { return info.param.name; });

struct mgmt_case {
	const char* name;
	bool holds_sema;
	bool error;
	uint32_t version;     // 0x208
	uint32_t control;     // 0x278
	bool mac_in_use;
	bool phy_set_up;      // by the driver
};

class nforce_mgmt : public nforce_bench, public ::testing::WithParamInterface<mgmt_case> {};

// Sharing shows in three places: the driver leaves PHY register 4 alone at probe, the close leaves
// the link speed standing, and the stop goes through bit 24 of 0x094. Frames must pass in either
// case.
TEST_P(nforce_mgmt, unit_semaphore_and_shared_mac) {
	const mgmt_case& c = GetParam();
	make(MCP55);
	model->set_management(c.holds_sema);
	model->mgmt_error = c.error;
	model->regs.poke(0x208, c.version);
	model->regs.poke(0x278, c.control);
	ASSERT_EQ(probe_made(), 0);
	EXPECT_EQ(priv()->mgmt_sema, c.holds_sema ? 0u : 1u);
	EXPECT_EQ(priv()->mac_in_use != 0, c.mac_in_use);
	bool wrote4 = false;
	for (auto& [reg, value] : model->phy_writes)
		wrote4 = wrote4 || reg == 4;
	EXPECT_EQ(wrote4, c.phy_set_up);
	open_with_link();
	bytes out = frame_of(100, 3);
	ASSERT_EQ(send(out), 0);
	ASSERT_FALSE(model->sent.empty());
	ASSERT_EQ(model->sent.back(), out);
	nimb::net_device_close(netdev);
	EXPECT_FALSE(model->rx_on || model->tx_on);
	// A shared MAC keeps its link speed; the stop asked by bit 24.
	EXPECT_EQ(model->reg32(0x110) != 0, c.mac_in_use);
	EXPECT_EQ((model->reg32(0x094) & 0x1000000) != 0, c.mac_in_use);
	// Removed here and not in TearDown, because the 0xf000 field of 0x084 has to be zero once the
	// driver is gone. netdev is cleared as it no longer refers to a live device.
	nimb::nforce_remove(&pci);
	netdev = nullptr;
	EXPECT_EQ(model->reg32(0x084) & 0xf000, 0u);
}

// Each later row changes one field of the first: no 0x20000 in the control word, an error reply,
// or a semaphore that is held. Any one of them makes the driver treat the MAC as its own.
INSTANTIATE_TEST_SUITE_P(table, nforce_mgmt,
	::testing::Values(mgmt_case{ "shares_the_mac", false, false, 8, 0x20000, true, false },
		mgmt_case{ "version_without_the_mac", false, false, 8, 0, false, true },
		mgmt_case{ "error_reply", false, true, 8, 0x20000, false, true },
		mgmt_case{ "semaphore_never_free", true, false, 8, 0x20000, false, true }),
	[](const ::testing::TestParamInfo<mgmt_case>& info) { return info.param.name; });

// Units that still run could write to the rings, so the close must leave the mappings in place and
// the next open is refused with EBUSY. Once they stop, an open succeeds and receives normally.
TEST_F(nforce_bench, close_whose_units_never_stop_keeps_the_memory_until_they_do) {
	ASSERT_EQ(probe(), 0);
	open_with_link();
	uint32_t mapped = dma_state.mapped;
	model->stop_sticks = true;
	nimb::net_device_close(netdev);
	EXPECT_EQ(dma_state.mapped, mapped);
	EXPECT_EQ(nimb::net_device_open(netdev), err(nimb::POSIX_EBUSY));
	model->stop_sticks = false;
	open_with_link();
	ASSERT_TRUE(model->receive(frame_of(100, 2)));
	poll();
	auto got = take_received();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], frame_of(100, 2));
}

} // namespace
