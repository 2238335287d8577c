// The Marvell descriptor-ring driver against the simulated adapter: the id
// table, identification of both chip families, the board reset, ports
// and their registration, frames both ways on either port across ring
// laps and a reopen, the RAM split, a full transmit ring, hostile receive
// write-backs, PHY access failures, the external PHY's fix-ups, PHY
// events and the link timer, and a close whose stop is never confirmed.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/errno.h"
#include "core/iobuf.h"
#include "drivers/net/mvge/mvge.h"
#include "harness/hw_fixture.h"
#include "harness/model_wrong.h"
#include "harness/low_dma.h"
#include "drivers/net/mvge/mvge_model.h"
#include "net/ethernet.h"
#include "net/netdevice.h"

namespace {

using hw_test::bytes;
using hw_test::error_count;
using hw_test::mvge_chip;
using hw_test::mvge_model;
using hw_test::reg_access;

// The expected codes carry the driver file's number and a unique value beside the POSIX code. A
// test can then tell two refusals with the same POSIX code apart, such as EOPNOTSUPP 1 for a PHY
// type and EOPNOTSUPP 2 for a chip id.
constexpr int err(uint32_t posix, uint32_t uniq = 0) { return nimb::make_error(posix, nimb::FILENO_mvge, uniq); }
// Descriptors per ring, and a receive descriptor's control with a
// 1536-byte buffer and without one.
constexpr unsigned int RING = 8;
// The low 16 bits hold the buffer length: 0x0600 is 1536, and 0x0000 means the descriptor is
// handed to the chip without a buffer.
constexpr uint32_t RX_FILLED = 0xC8560600u, RX_EMPTY = 0xC8560000u;
// PHY access errors are raised under another file number than the rest, so they need their own
// helper.
constexpr int mac_err(uint32_t posix, uint32_t uniq) {
	return nimb::make_error(posix, nimb::FILENO_mvge_mac, uniq);
}

// Boards of both families.
constexpr mvge_chip B0_COPPER{ 0x11ab, 0x4320, 0xb0, 0x00, 'T', 0x01, 0 };
// The fields are in the order of mvge_chip. Here mac_config 0x70 has bit 0 clear, which makes two
// ports, and 7 in bits 4-7 as the revision.
constexpr mvge_chip B1_FIBRE_DUAL{ 0x1148, 0x4320, 0xb1, 0x04, 'S', 0x70, 8 };
constexpr mvge_chip A_FIBRE_DUAL{ 0x1148, 0x4300, 0x0a, 0x00, 'S', 0x00, 3 };
constexpr mvge_chip A_COPPER{ 0x10b7, 0x1700, 0x0a, 0x01, 'T', 0x01, 0x40 };

// Queue bases by port. A queue's other registers lie at fixed distances from its base: the
// control/status register at +0x434, so 0x434 for port 0's receive queue and 0x6b4 for its
// transmit queue, and the RAM buffer registers from +0x800.
constexpr uint32_t RXQ[2] = { 0x000, 0x080 }, TXQ[2] = { 0x280, 0x380 };

// Puts a simulated adapter on the bus, probes the driver against it and takes both down again. The
// parameterised suites below derive from it, so a change in the order of probe or TearDown reaches
// nearly all the tests here.
class mvge_bench : public hw_test::nic_bench<mvge_model> {
protected:
	// The driver is removed while the model still exists, because removal may still touch
	// registers. Wrong descriptors are reported before the model that recorded them is released.
	void TearDown() override {
		remove_adapter(nimb::mvge_remove);
		hw_test::report_wrong(model.get());
		release_model("the adapter");
		hw_fixture::TearDown();
	}

	// Runs setup after the model is made and before the driver sees the device, the one moment
	// when a test can preset registers that the probe will read. The adapter and netdev pointers
	// are taken over only when the probe returns 0, so after a refused probe they keep their
	// former values.
	template <typename Setup> int probe(const mvge_chip& chip, Setup setup) {
		hw_test::low_dma_device_init(&dma, &dma_state);
		model = std::make_unique<mvge_model>(chip);
		setup();
		// Starting from a blank device lets one test probe twice. It also wipes the DMA settings,
		// which is why pci.dma is assigned again before the driver's probe.
		pci = nimb::pci_device{};
		pci.busdevfn = mvge_model::ADAPTER;
		EXPECT_EQ(nimb::pci_device_load(&pci), 0);
		EXPECT_EQ(nimb::pci_driver_match(&pci), 0);
		pci.dma = dma;
		int rc = nimb::mvge_probe(&pci);
		if (rc == 0) {
			adapter = static_cast<nimb::mvge_adapter*>(nimb::pci_get_drvdata(&pci));
			netdev = adapter->netdev[0];
		}
		return rc;
	}
	int probe(const mvge_chip& chip = B0_COPPER) {
		return probe(chip, [] {});
	}
	nimb::net_device* dev(uint32_t port) { return adapter->netdev[port]; }
	nimb::mvge_port* port(uint32_t n) { return static_cast<nimb::mvge_port*>(dev(n)->priv); }
	void poll(uint32_t n = 0) { nimb::net_device_poll(dev(n)); }
	bytes frame_for(uint32_t n, size_t length, uint8_t seed) {
		return hw_test::frame_to(model->mac[n], length, seed);
	}
	// Looks into the model directly instead of reading over the bus. As peek is const, a check
	// made this way does not trigger the clear-on-read registers or consume a pending event.
	uint64_t reg(uint32_t offset, unsigned int width = 4) { return model->peek(offset, width); }

	nimb::mvge_adapter* adapter = nullptr;
};

TEST(mvge_ids, table_is_the_documented_one) {
	hw_test::expect_pci_ids(nimb::mvge_probe, {
		{ 0x10b7, 0x1700, "3C940", 0 },
		{ 0x10b7, 0x80eb, "3C940B", 0 },
		{ 0x1148, 0x4300, "GE", 0 },
		{ 0x1148, 0x4320, "YU", 0 },
		{ 0x1186, 0x4c00, "DGE510T", 0 },
		{ 0x1186, 0x4b01, "DGE530T", 0 },
		{ 0x11ab, 0x4320, "id4320", 0 },
		{ 0x11ab, 0x5005, "id5005", 0 },
		{ 0x1371, 0x434e, "Gigacard", 0 },
		{ 0x1737, 0x1064, "EG1064", 0 },
		{ 0x1737, 0xffff, "id_any", 0 },
	});
}

// One board and what the probe must derive from it. The copper PHY of family A is the case with a
// non-zero phy_addr, 0x100, and the large fibre board is the one whose packet RAM starts at an
// offset, 0x80000.
struct identity_case {
	const char* name;
	mvge_chip chip;
	bool error_pending;	// interrupt source bit 31 and hardware error bit 12 set
	uint8_t ports, copper, revision;
	uint16_t phy_addr;
	uint32_t ram_size, ram_offset, advertising, irq_mask, moderation;
};

class mvge_identity : public mvge_bench, public ::testing::WithParamInterface<identity_case> {};

TEST_P(mvge_identity, board_is_identified_and_set_up_for_its_family) {
	const identity_case& c = GetParam();
	ASSERT_EQ(probe(c.chip, [&] {
		// These bits have to be pending before the probe runs, since it decides then whether bit
		// 31 stays in the interrupt mask: 0x80800000 becomes 0x00800000.
		if (c.error_pending) {
			model->poke(0x008, 4, 0x80000000u);
			model->poke(0x010, 4, 0x1000);
		}
	}), 0);
	EXPECT_EQ(adapter->ports, c.ports);
	EXPECT_EQ(adapter->copper, c.copper);
	EXPECT_EQ(adapter->chip_rev, c.revision);
	EXPECT_EQ(adapter->phy_addr, c.phy_addr);
	EXPECT_EQ(adapter->ram_size, c.ram_size);
	EXPECT_EQ(adapter->ram_offset, c.ram_offset);
	EXPECT_EQ(reg(0x00c), c.irq_mask);
	EXPECT_EQ(reg(0x140), c.moderation);
	for (uint32_t n = 0; n < 2; n++) {
		// A port the board does not have must be a null entry: with ports 1, dev(0) exists and
		// dev(1) is null.
		ASSERT_EQ(dev(n) != nullptr, n < c.ports) << n;
		if (!dev(n))
			continue;
		EXPECT_EQ(port(n)->advertising, c.advertising);
		EXPECT_EQ(port(n)->flow_mode, 4u /* symmetric or receive */);
		EXPECT_EQ(std::memcmp(dev(n)->hw_addr, model->mac[n], 6), 0);
	}
}

// Examples of the derivation: RAM code 0 gives 0x20000 bytes on B0 and code 2 gives 0x2000 on B2,
// while on family A code 3 gives 0x100000 with an offset of 0x80000. Copper follows from either
// the pmd letter or the PHY type: the board with pmd 'L' and type 0 is copper, the one with 'S'
// and type 0 is not.
INSTANTIATE_TEST_SUITE_P(table, mvge_identity,
	::testing::Values(
		identity_case{ "a_fibre_dual", A_FIBRE_DUAL, false, 2, 0, 0, 0, 0x100000, 0x80000, 0x470, 0x80000000u,
			5312 },
		identity_case{ "a_copper", A_COPPER, false, 1, 1, 0, 0x100, 0x8000, 0, 0xf0, 0x80800000u, 5312 },
		identity_case{ "b0_copper", B0_COPPER, false, 1, 1, 0, 0, 0x20000, 0, 0xef, 0x80800000u, 7812 },
		identity_case{ "b0_copper_by_phy_type", { 0x11ab, 0x4320, 0xb0, 0x00, 'L', 0x01, 0 }, false, 1, 1, 0, 0,
			0x20000, 0, 0xef, 0x80800000u, 7812 },
		identity_case{ "b1_fibre_dual", B1_FIBRE_DUAL, false, 2, 0, 7, 0, 0x8000, 0, 0x470, 0x80800000u, 7812 },
		identity_case{ "b2_fibre_by_pmd", { 0x11ab, 0x4320, 0xb2, 0x00, 'S', 0x01, 2 }, false, 1, 0, 0, 0,
			0x2000, 0, 0x470, 0x80800000u, 7812 },
		identity_case{ "b2_copper_pmd_1", { 0x11ab, 0x4320, 0xb2, 0x0c, '1', 0x01, 2 }, false, 1, 1, 0, 0,
			0x2000, 0, 0xff, 0x80800000u, 7812 },
		identity_case{ "b1_pending_error_clears_bit_31", B0_COPPER, true, 1, 1, 0, 0, 0x20000, 0, 0xef,
			0x00800000u, 7812 }),
	[](const ::testing::TestParamInfo<identity_case>& info) { return info.param.name; });

struct unsupported_case {
	const char* name;
	uint8_t chip_id, phy_type;
	int rc;
};

class mvge_unsupported : public mvge_bench, public ::testing::WithParamInterface<unsupported_case> {};

// Starts from a board that is accepted and changes just the chip id and PHY type, so the refusal
// can come from nothing else. The private pointer must be null again afterwards.
TEST_P(mvge_unsupported, probe_refuses_and_gives_everything_back) {
	const unsupported_case& c = GetParam();
	mvge_chip chip = B0_COPPER;
	chip.chip_id = c.chip_id;
	chip.phy_type = c.phy_type;
	EXPECT_EQ(probe(chip), c.rc);
	EXPECT_EQ(pci.priv, nullptr);
}

INSTANTIATE_TEST_SUITE_P(table, mvge_unsupported,
	::testing::Values(unsupported_case{ "family_a_phy_type_2", 0x0a, 0x02, err(nimb::POSIX_EOPNOTSUPP, 1) },
		unsupported_case{ "chip_b3", 0xb3, 0x00, err(nimb::POSIX_EOPNOTSUPP, 2) },
		unsupported_case{ "chip_0", 0x00, 0x00, err(nimb::POSIX_EOPNOTSUPP, 2) }),
	[](const ::testing::TestParamInfo<unsupported_case>& info) { return info.param.name; });

// The preset 0x3a05 shows which bits survive the reset: the driver reads the word first and later
// writes back 0x3a05 & 0x3800 = 0x3800, dropping 0x0200 and the low byte. In the lists, an entry
// is offset, width, whether it is a write, and the value.
TEST_F(mvge_bench, board_reset_keeps_the_clock_bits_and_opens_the_configuration_writes) {
	ASSERT_EQ(probe(B1_FIBRE_DUAL, [&] { model->poke(0x004, 2, 0x3a05); }), 0);
	EXPECT_TRUE(model->trace_has({
		{ 0x004, 2, false, 0x3a05 },
		{ 0x004, 1, true, 0x01 },
		{ 0x004, 1, true, 0x02 },
		{ 0x158, 1, true, 2 },
		{ 0x159, 1, true, 0 },
		{ 0x158, 1, true, 1 },
		{ 0x004, 1, true, 0x08 },
		{ 0x004, 2, true, 0x3800 },
		// Family B: power, configuration writes around dword 0x40, each
		// port's MAC link control.
		{ 0x007, 1, true, 0xa6 },
		{ 0x158, 1, true, 2 },
		{ 0x158, 1, true, 1 },
		{ 0xf10, 2, true, 1 },
		{ 0xf10, 2, true, 2 },
		{ 0xf90, 2, true, 1 },
		{ 0xf90, 2, true, 2 },
		{ 0x138, 1, true, 2 },
		{ 0x138, 1, true, 1 },
		{ 0x006, 2, true, 2 },
		{ 0x148, 4, true, 4 },
		{ 0x00c, 4, true, 0x80800000u },
	}));
	// Byte 0x07 is the high half of the PCI status register, and 0xf1 selects its bits 8 and 12 to
	// 15, error bits that hardware clears when ones are written. The test expects to find the
	// written ones in the fake configuration space.
	EXPECT_EQ(model->fn->config[0x07] & 0xf1, 0xf1);
	// Byte 0x43 is the top byte of dword 0x40, so its bit 3 is bit 27 of that dword, which the
	// probe must leave clear.
	EXPECT_EQ(model->fn->config[0x43] & 0x08, 0);
	EXPECT_EQ(model->board_resets, 1u);
}

TEST_F(mvge_bench, second_port_whose_registration_fails_is_dropped_and_the_first_kept) {
	// Another device already has port 1's address.
	nimb::device other{};
	// A device of the network core alone, with null operations, whose one purpose is to occupy an
	// address.
	nimb::net_device* taken = nimb::ethernet_device_alloc(0);
	ASSERT_NE(taken, nullptr);
	taken->dev = &other;
	nimb::netdev_init(taken, &nimb::null_net_device_operations);
	// Gone however the test ends, so that no later probe meets it.
	struct release {
		nimb::net_device* n;
		~release() {
			// A device that is still on the list must be unregistered before its reference is
			// dropped. If the registration in the setup failed, there is just the reference to
			// give up.
			if (!nimb::list_empty(&n->list))	// still registered
				nimb::net_device_unregister(n);
			nimb::netdev_put(n);
		}
	} guard{ taken };
	// The address is copied inside the setup because the model holding port 1's address does not
	// exist earlier, and the registration must be in place before the driver registers its own
	// ports. The probe still returns 0: losing the second port is not a failure of the board.
	ASSERT_EQ(probe(B1_FIBRE_DUAL, [&] {
		std::memcpy(taken->hw_addr, model->mac[1], 6);
		ASSERT_EQ(nimb::net_device_register(taken), 0);
	}), 0);
	EXPECT_EQ(dev(1), nullptr);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	bytes in = frame_for(0, 100, 3);
	ASSERT_TRUE(model->receive(0, in));
	// With an event pending, the same poll that delivers the frame also has to handle a PHY event
	// on a two-port board whose second port is null.
	model->raise_phy_event();
	poll();
	auto got = take_received();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], in);
	// Removal is exercised here while the other device is still registered. The guard lets go of
	// that device when the test body ends, which is before TearDown runs.
	remove_adapter(nimb::mvge_remove);
}

struct traffic_case {
	const char* name;
	mvge_chip chip;
	uint32_t port;
	// The port's RAM buffers in 8-byte units: receive start and end,
	// its upper and lower thresholds, transmit start and end.
	uint32_t rx_start, rx_end, rx_upper, rx_lower, tx_start, tx_end;
};

class mvge_traffic : public mvge_bench, public ::testing::WithParamInterface<traffic_case> {};

// Sends and receives 30 frames in two rounds. With 8 descriptors in a ring that is three full laps
// and six more, so the wrap is crossed several times, and the second round shows that a close
// leaves nothing behind that hinders an open.
TEST_P(mvge_traffic, frames_travel_both_ways_across_ring_laps_and_a_reopen) {
	const traffic_case& c = GetParam();
	ASSERT_EQ(probe(c.chip), 0);
	uint32_t n = c.port;
	nimb::net_device* d = dev(n);
	ASSERT_NE(d, nullptr);
	for (int round = 0; round < 2; round++) {
		ASSERT_EQ(nimb::net_device_open(d), 0);
		uint32_t rq = RXQ[n], tq = TXQ[n];
		// The receive start is expected in two registers, +0x800 and +0x80c, since the buffer
		// begins out empty at its start.
		EXPECT_EQ(reg(rq + 0x800), c.rx_start);
		EXPECT_EQ(reg(rq + 0x80c), c.rx_start);
		EXPECT_EQ(reg(rq + 0x804), c.rx_end);
		EXPECT_EQ(reg(rq + 0x810), c.rx_upper);
		EXPECT_EQ(reg(rq + 0x814), c.rx_lower);
		EXPECT_EQ(reg(tq + 0x800), c.tx_start);
		EXPECT_EQ(reg(tq + 0x804), c.tx_end);
		EXPECT_EQ(reg(rq + 0x828, 1), 8u);
		// Tests just the bits of this port, 0x28210080 for port 0 and 0x14082002 for port 1,
		// because the register also holds bits shared by the board.
		EXPECT_EQ(reg(0x00c) & (n ? 0x14082002u : 0x28210080u), n ? 0x14082002u : 0x28210080u);
		for (unsigned int i = 0; i < 30; i++) {
			// Lengths stay between 60 and 1514. They wrap once within the loop: i = 27 gives 60 +
			// 1431 = 1491, i = 28 gives 60 + 1484 - 1455 = 89.
			bytes out = frame_for(n, 60 + (i * 53) % 1455, static_cast<uint8_t>(i));
			ASSERT_EQ(hw_test::send_frame(d, out), 0);
			ASSERT_FALSE(model->sent[n].empty());
			ASSERT_EQ(model->sent[n].back(), out);
			// Each seventh frame, starting with the first, has the full 1514 bytes; the others
			// stay short, at most 60 + 29 * 11 = 379.
			bytes in = frame_for(n, i % 7 == 0 ? 1514 : 60 + (i * 11) % 1400, static_cast<uint8_t>(i + 1));
			ASSERT_TRUE(model->receive(n, in));
			nimb::net_device_poll(d);
			auto got = hw_test::take_received(d);
			ASSERT_EQ(got.size(), 1u);
			ASSERT_EQ(got[0], in);
		}
		// The counters run on across the close and the reopen, so 30 are expected after the first
		// round and 60 after the second.
		EXPECT_EQ(d->tx_stats.good, 30u * (round + 1));
		EXPECT_TRUE(list_empty(&d->tx_queue));
		nimb::net_device_close(d);
		EXPECT_FALSE(model->queue_running(rq));
		EXPECT_FALSE(model->queue_running(tq));
		EXPECT_EQ(reg(0x00c) & (n ? 0x14082002u : 0x28210080u), 0u);
		// The close gives back the descriptor memory and unmaps the buffers, unlike the close
		// whose stop is not confirmed, further down.
		EXPECT_EQ(port(n)->desc, nullptr);
		EXPECT_EQ(dma_state.mapped, 0u);
	}
	EXPECT_EQ(model->phy_wrong_address, 0u);
}

// RAM is split evenly over the queues, counted in units of 8 bytes, with thresholds at two thirds
// and one third of the receive part. For a_fibre_port_0, 0x20000 bytes are 0x4000 units starting
// at 0x80000 / 8 = 0x10000; the upper threshold is 0x10000 + 0x2aaa and the lower 0x10000 +
// 0x1555. Port 1 begins after both queues of port 0, at 0x18000.
INSTANTIATE_TEST_SUITE_P(table, mvge_traffic,
	::testing::Values(
		// (0x100000 - 0x80000) / 4 = 0x20000 bytes a queue.
		traffic_case{ "a_fibre_port_0", A_FIBRE_DUAL, 0, 0x10000, 0x13fff, 0x12aaa, 0x11555, 0x14000, 0x17fff },
		traffic_case{ "a_fibre_port_1", A_FIBRE_DUAL, 1, 0x18000, 0x1bfff, 0x1aaaa, 0x19555, 0x1c000, 0x1ffff },
		// 0x8000 / 2 = 0x4000 bytes a queue.
		traffic_case{ "a_copper", A_COPPER, 0, 0, 0x7ff, 0x555, 0x2aa, 0x800, 0xfff },
		// 0x20000 / 2.
		traffic_case{ "b0_copper", B0_COPPER, 0, 0, 0x1fff, 0x1555, 0xaaa, 0x2000, 0x3fff },
		// 0x8000 / 4 = 0x2000 bytes a queue.
		traffic_case{ "b1_fibre_port_1", B1_FIBRE_DUAL, 1, 0x800, 0xbff, 0xaaa, 0x955, 0xc00, 0xfff }),
	[](const ::testing::TestParamInfo<traffic_case>& info) { return info.param.name; });

// A ring of 8 takes 7 frames, so one descriptor stays free. The eighth send is refused with EBUSY
// and counted as bad, and must neither stay on the transmit queue nor disturb the seven before it.
TEST_F(mvge_bench, seven_frames_outstanding_fill_the_ring_and_each_completes_once) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	model->hold_tx = true;
	for (uint8_t i = 0; i < 7; i++)
		ASSERT_EQ(hw_test::send_filled(netdev, 64, i), 0);
	EXPECT_EQ(hw_test::send_filled(netdev, 64, 7), err(nimb::POSIX_EBUSY, 2));
	// While the chip holds the frames back their descriptors are still owned by it, so a poll has
	// nothing to complete.
	poll();
	EXPECT_EQ(netdev->tx_stats.good, 0u);
	model->hold_tx = false;
	model->transmit(0);
	ASSERT_EQ(model->sent[0].size(), 7u);
	for (uint8_t i = 0; i < 7; i++)
		EXPECT_EQ(model->sent[0][i], bytes(64, i));
	poll();
	EXPECT_EQ(netdev->tx_stats.good, 7u);
	EXPECT_EQ(netdev->tx_stats.bad, 1u);
	EXPECT_TRUE(list_empty(&netdev->tx_queue));
	// The ring goes on from where it was.
	ASSERT_EQ(hw_test::send_filled(netdev, 80, 9), 0);
	ASSERT_FALSE(model->sent[0].empty());
	EXPECT_EQ(model->sent[0].back(), bytes(80, 9));
}

TEST_F(mvge_bench, frames_not_sent_by_close_are_cancelled_once) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	model->hold_tx = true;
	for (uint8_t i = 0; i < 3; i++)
		ASSERT_EQ(hw_test::send_filled(netdev, 64, i), 0);
	nimb::net_device_close(netdev);
	EXPECT_EQ(netdev->tx_stats.bad, 3u);
	// The code carries the file number of the network core, so these frames are cancelled by the
	// core's close and not by the driver. Three bad frames with three such errors means that none
	// was counted twice.
	EXPECT_EQ(error_count(netdev->tx_stats, nimb::make_error(nimb::POSIX_ECANCELED, nimb::FILENO_netdevice, 0)), 3u);
	EXPECT_TRUE(list_empty(&netdev->tx_queue));
}

struct rx_case {
	const char* name;
	mvge_chip chip;
	uint32_t status, length;
	int rc;
};

class mvge_hostile : public mvge_bench, public ::testing::WithParamInterface<rx_case> {};

// A lap uses two descriptors, a bad write-back and then a good frame, so 10 laps go two and a half
// times round the ring of 8. The good frame proves that the bad one before it was dropped without
// losing the driver's place.
TEST_P(mvge_hostile, write_back_is_dropped_and_counted_and_the_ring_goes_on) {
	const rx_case& c = GetParam();
	ASSERT_EQ(probe(c.chip), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	for (unsigned int lap = 0; lap < 10; lap++) {
		ASSERT_TRUE(model->write_back(0, c.status, c.length));
		bytes good = frame_for(0, 300, static_cast<uint8_t>(lap));
		ASSERT_TRUE(model->receive(0, good));
		poll();
		auto got = take_received();
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(got[0], good);
	}
	EXPECT_EQ(netdev->rx_stats.bad, 10u);
	EXPECT_EQ(error_count(netdev->rx_stats, c.rc), 10u);
	// The port's own counter is for impossible lengths alone. Write-backs refused for their status
	// or for two lengths that differ must leave it at 0.
	EXPECT_EQ(port(0)->rx_bad_length, c.rc == err(nimb::POSIX_EINVAL, 2) ? 10u : 0u);
	// All descriptors must end up with a buffer and the chip's control word again. A dropped frame
	// that did not return its buffer to the ring would show here as an empty place.
	for (unsigned int i = 0; i < RING; i++) {
		EXPECT_NE(port(0)->rx_ring.start[i].iobuf, nullptr) << i;
		EXPECT_EQ(port(0)->rx_ring.start[i].desc->control, RX_FILLED) << i;
	}
}

// Family B status: b_status(100) is 0x00640100, where 0x0100 is the good bit.
constexpr uint32_t b_status(uint32_t length, uint32_t bits = 0x0100) { return length << 16 | bits; }
// Family A keeps the length from bit 18 up: a_status(100) is 0x01900000. The field has 14 bits, so
// 0x3fff is the largest length it can report.
constexpr uint32_t a_status(uint32_t length, uint32_t bits = 0) { return length << 18 | bits; }

// The status is judged before the length: b_all_ones has equal but impossible lengths and still
// gives EIO 3. EINVAL 2 needs a good status and equal lengths outside the valid range: 13 is one
// less than an Ethernet header and 1537 one more than the buffer. Bit 17 is the error bit right
// below family A's length field.
INSTANTIATE_TEST_SUITE_P(table, mvge_hostile,
	::testing::Values(rx_case{ "b_lengths_differ", B0_COPPER, b_status(100), 99, err(nimb::POSIX_EIO, 3) },
		rx_case{ "b_error_bits", B0_COPPER, b_status(100, 0x0102), 100, err(nimb::POSIX_EIO, 3) },
		rx_case{ "b_no_good_bit", B0_COPPER, b_status(100, 0), 100, err(nimb::POSIX_EIO, 3) },
		rx_case{ "b_all_ones", B0_COPPER, 0xffffffffu, 0xffff, err(nimb::POSIX_EIO, 3) },
		rx_case{ "b_zero_length", B0_COPPER, b_status(0), 0, err(nimb::POSIX_EINVAL, 2) },
		rx_case{ "b_shorter_than_a_header", B0_COPPER, b_status(13), 13, err(nimb::POSIX_EINVAL, 2) },
		rx_case{ "b_past_the_buffer", B0_COPPER, b_status(1537), 1537, err(nimb::POSIX_EINVAL, 2) },
		rx_case{ "b_largest_length", B0_COPPER, b_status(0xffff), 0xffff, err(nimb::POSIX_EINVAL, 2) },
		rx_case{ "a_error_bit_1", A_COPPER, a_status(100, 0x2), 100, err(nimb::POSIX_EIO, 3) },
		rx_case{ "a_error_bit_17", A_COPPER, a_status(100, 0x20000), 100, err(nimb::POSIX_EIO, 3) },
		rx_case{ "a_lengths_differ", A_COPPER, a_status(1000), 1001, err(nimb::POSIX_EIO, 3) },
		rx_case{ "a_past_the_buffer", A_COPPER, a_status(0x3fff), 0x3fff, err(nimb::POSIX_EINVAL, 2) },
		rx_case{ "a_zero_length", A_COPPER, a_status(0), 0, err(nimb::POSIX_EINVAL, 2) }),
	[](const ::testing::TestParamInfo<rx_case>& info) { return info.param.name; });

// The two sides of the limit. The write-back of 1536 bytes fills no buffer, so just the size is
// compared. The model cannot place 1537 bytes and returns the descriptor with status 0, which
// lacks the good bit and is counted as EIO 3.
TEST_F(mvge_bench, longest_frame_the_buffer_holds_is_delivered_and_a_longer_one_lost) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	ASSERT_TRUE(model->write_back(0, b_status(1536), 1536));
	ASSERT_TRUE(model->receive(0, bytes(1537, 1)));
	poll();
	auto got = take_received();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].size(), 1536u);
	EXPECT_EQ(error_count(netdev->rx_stats, err(nimb::POSIX_EIO, 3)), 1u);
}

int refuse_map(nimb::dma_device*, nimb::dma_mapping*, void*, size_t, int) { return -1; }

// The first frame lands in descriptor 0 while mapping fails, so it is delivered but its place
// cannot be refilled. The driver still hands the descriptor to the chip, with length 0, so that
// the chip does not stop there, and tries for a buffer again when it comes back.
TEST_F(mvge_bench, buffer_that_cannot_be_had_leaves_an_empty_descriptor_filled_once_handed_back) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// Outlives the test, since a failed assertion leaves it in place for
	// the tear-down's close.
	static nimb::dma_operations ops = hw_test::low_dma_operations;
	ops.map = refuse_map;
	pci.dma.op = &ops;
	bytes first = frame_for(0, 200, 1);
	ASSERT_TRUE(model->receive(0, first));
	poll();
	auto got = take_received();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], first);
	// Descriptor 0, because the first frame after an open goes to the start of the ring.
	nimb::mvge_element* empty = &port(0)->rx_ring.start[0];
	EXPECT_EQ(empty->iobuf, nullptr);
	EXPECT_EQ(empty->desc->control, RX_EMPTY);
	pci.dma.op = &hw_test::low_dma_operations;
	// Seven frames fill the other descriptors; the chip then reaches the
	// empty one, whose frame does not fit, and hands it back.
	for (uint8_t i = 0; i < 8; i++)
		ASSERT_TRUE(model->receive(0, frame_for(0, 100, static_cast<uint8_t>(10 + i))));
	poll();
	EXPECT_EQ(take_received().size(), 7u);
	for (unsigned int i = 0; i < RING; i++) {
		EXPECT_NE(port(0)->rx_ring.start[i].iobuf, nullptr) << i;
		EXPECT_EQ(port(0)->rx_ring.start[i].desc->control, RX_FILLED) << i;
	}
	// The model returned the empty descriptor with an error status, but no frame was handed to a
	// buffer there, so the driver must refill it without counting a receive error.
	EXPECT_EQ(netdev->rx_stats.bad, 0u);
	// One more frame shows that chip and driver agree on the next place: descriptor 1, after 0,
	// then 1 to 7, then the empty 0.
	bytes after = frame_for(0, 300, 30);
	ASSERT_TRUE(model->receive(0, after));
	poll();
	got = take_received();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], after);
}

// Memory may not be freed or unmapped while the chip may still write to it. If the queues do not
// read as stopped, the close keeps everything mapped and marks the port stuck, and a later open
// first looks whether the queues have stopped.
TEST_F(mvge_bench, close_never_confirmed_keeps_the_memory_until_the_queues_read_stopped) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	uint32_t mapped = dma_state.mapped;
	model->stop_sticks = true;
	nimb::net_device_close(netdev);
	EXPECT_EQ(dma_state.mapped, mapped);
	EXPECT_TRUE(port(0)->stuck);
	// It may still write what it was given: no fault.
	EXPECT_TRUE(model->receive(0, frame_for(0, 100, 1)));
	// The queues still run, so this open must fail instead of setting up new rings beside the old
	// ones.
	EXPECT_EQ(nimb::net_device_open(netdev), err(nimb::POSIX_EBUSY, 1));
	model->stop_sticks = false;
	// Lets the queues take the reset they were given at the close. With that, the next open can
	// find them stopped and clear stuck.
	model->finish_stop();
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	EXPECT_FALSE(port(0)->stuck);
	bytes in = frame_for(0, 100, 2);
	ASSERT_TRUE(model->receive(0, in));
	poll();
	auto got = take_received();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], in);
}

// Descriptor memory at 0xFFFFFF00 for the device: the block crosses 4 GiB.
void* alloc_at_4gib(nimb::dma_device* dma, nimb::dma_mapping* map, size_t length, size_t align) {
	// The offset is chosen so that the memory's device address becomes 0xffffff00 wherever the
	// host put it. That leaves 0x100 bytes below 4 GiB, so a longer block crosses the boundary.
	void* address = nimb::host_dma_operations.alloc(dma, map, length, align);
	if (address)
		map->offset = 0xffffff00u - reinterpret_cast<uintptr_t>(address);
	return address;
}

TEST_F(mvge_bench, descriptor_memory_across_4_gib_fails_the_open_and_is_given_back) {
	ASSERT_EQ(probe(), 0);
	// A local table is enough here: there are no ASSERTs between installing it and restoring the
	// usual one, so the test cannot end with pci.dma pointing at it. The free operation is
	// replaced together with alloc, since memory must go back to the allocator it came from.
	nimb::dma_operations ops = hw_test::low_dma_operations;
	ops.alloc = alloc_at_4gib;
	ops.free = nimb::host_dma_operations.free;
	pci.dma.op = &ops;
	EXPECT_EQ(nimb::net_device_open(netdev), err(nimb::POSIX_EINVAL, 1));
	EXPECT_EQ(port(0)->desc, nullptr);
	EXPECT_EQ(dma_state.mapped, 0u);
	pci.dma.op = &hw_test::low_dma_operations;
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
}

// Both ports share the mask register at 0x00c, and their bits do not overlap. With both open it
// reads 0xbca92082. Switching one port off must leave the other's bits and the board's 0x80800000
// alone, or the other port would lose its interrupts.
TEST_F(mvge_bench, irq_sets_and_clears_only_the_ports_mask) {
	ASSERT_EQ(probe(B1_FIBRE_DUAL), 0);
	ASSERT_EQ(nimb::net_device_open(dev(0)), 0);
	ASSERT_EQ(nimb::net_device_open(dev(1)), 0);
	EXPECT_EQ(reg(0x00c), 0x80800000u | 0x28210080u | 0x14082002u);
	nimb::net_device_irq_enable(dev(1), 0);
	EXPECT_EQ(reg(0x00c), 0x80800000u | 0x28210080u);
	nimb::net_device_irq_enable(dev(1), 1);
	nimb::net_device_irq_enable(dev(0), 0);
	EXPECT_EQ(reg(0x00c), 0x80800000u | 0x14082002u);
}

struct phy_access_case {
	const char* name;
	mvge_chip chip;
	int what;	// 0 busy from the start, 1 busy after the data word
	int rc;
};

class mvge_phy_access : public mvge_bench, public ::testing::WithParamInterface<phy_access_case> {};

TEST_P(mvge_phy_access, write_whose_busy_bit_stays_fails_after_a_bounded_wait) {
	const phy_access_case& c = GetParam();
	ASSERT_EQ(probe(c.chip), 0);
	// The fault is switched on after the probe, so that just the write under test meets it.
	if (c.what == 0)
		model->phy_busy = true;
	else
		model->phy_busy_on_data = true;
	uint64_t before = nimb::timer_ticks();
	EXPECT_EQ(nimb::mvge_phy_write(adapter, 0, 4, 0x01e1), c.rc);
	// 1000 looks 1 us apart, about a millisecond.
	EXPECT_LE(nimb::timer_ticks() - before, 3u);
}

INSTANTIATE_TEST_SUITE_P(table, mvge_phy_access,
	::testing::Values(phy_access_case{ "a_busy_before_the_data", A_COPPER, 0, mac_err(nimb::POSIX_EIO, 1) },
		phy_access_case{ "a_busy_after_the_data", A_COPPER, 1, mac_err(nimb::POSIX_ETIMEDOUT, 1) },
		phy_access_case{ "b_busy", B0_COPPER, 0, mac_err(nimb::POSIX_EIO, 2) }),
	[](const ::testing::TestParamInfo<phy_access_case>& info) { return info.param.name; });

// The two families give up differently. Family B returns 0, so a caller cannot tell the failure
// from a register holding 0; family A returns what the data register held at its first read. The
// normal read of 0x0141 comes first to show that the 0 comes from the missing valid bit.
TEST_F(mvge_bench, phy_reads_that_never_complete_give_the_documented_values) {
	ASSERT_EQ(probe(B0_COPPER), 0);
	model->phy[0][2] = 0x0141;
	EXPECT_EQ(nimb::mvge_phy_read(adapter, 0, 2), 0x0141);
	model->phy_read_stuck = true;
	EXPECT_EQ(nimb::mvge_phy_read(adapter, 0, 2), 0);
	// Both the driver and the model have to go before the second probe, which creates a new model
	// at the same bus address. The new one starts with phy_read_stuck false, so its probe is not
	// disturbed.
	remove_adapter(nimb::mvge_remove);
	release_model("the adapter");
	// Family A's external PHY: the first read of the data register.
	ASSERT_EQ(probe(A_COPPER), 0);
	model->phy[0][3] = 0x6041;
	model->phy_read_stuck = true;
	EXPECT_EQ(nimb::mvge_phy_read(adapter, 0, 3), 0x6041);
	EXPECT_EQ(model->phy_wrong_address, 0u);
}

struct fixup_case {
	const char* name;
	uint16_t id;
	// register << 16 | value, in order; the last one sets bit 5 of 0x18
	std::vector<uint32_t> writes;
};

class mvge_fixups : public mvge_bench, public ::testing::WithParamInterface<fixup_case> {};

// The identifier in register 3 is changed after the probe, so the fix-ups must be chosen from what
// the open reads. Writes are coded as register << 16 | value: 0x180c20 is 0x0c20 into register
// 0x18. The recorded list is cleared first to leave out the probe's writes.
TEST_P(mvge_fixups, external_phy_gets_the_fixups_of_its_identifier) {
	const fixup_case& c = GetParam();
	ASSERT_EQ(probe(A_COPPER), 0);
	model->phy[0][3] = c.id;
	model->phy_writes[0].clear();
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// What the PHY took before the gigabit advertisement (register 9).
	std::vector<uint32_t> fixups;
	for (uint32_t w : model->phy_writes[0]) {
		if (w >> 16 == 9)
			break;
		fixups.push_back(w);
	}
	EXPECT_EQ(fixups, c.writes);
	// Then autonegotiation: 1000 full and half advertised, copper pause
	// bits of "symmetric or receive", control 0x1240.
	EXPECT_EQ(model->phy[0][9], 0x0700);
	// 0x0c01 is the two pause bits 0x0400 and 0x0800 and the selector 1, with no 10 or 100 Mbit/s
	// modes. The 0x1240 below enables (0x1000) and restarts (0x0200) autonegotiation, with the
	// gigabit speed bit 0x0040.
	EXPECT_EQ(model->phy[0][4], 0x0c01);
	EXPECT_EQ(model->phy[0][0], 0x1240);
}

INSTANTIATE_TEST_SUITE_P(table, mvge_fixups,
	::testing::Values(fixup_case{ "id_6041", 0x6041,
				  { 0x180c20, 0x170012, 0x151104, 0x170013, 0x150404, 0x178006, 0x150132, 0x178006,
					  0x150232, 0x17800d, 0x15000f, 0x180420, 0x180420 } },
		fixup_case{ "id_6044", 0x6044, { 0x180c20, 0x170012, 0x151204, 0x170013, 0x150a04, 0x180420, 0x180420 } },
		fixup_case{ "other_id", 0x0c20, { 0x180020 } }),
	[](const ::testing::TestParamInfo<fixup_case>& info) { return info.param.name; });

struct phy_setup_case {
	const char* name;
	mvge_chip chip;
	uint16_t reg0, reg4, reg9, reg12;
};

class mvge_phy_setup : public mvge_bench, public ::testing::WithParamInterface<phy_setup_case> {};

TEST_P(mvge_phy_setup, open_advertises_the_ports_modes_and_pause) {
	const phy_setup_case& c = GetParam();
	ASSERT_EQ(probe(c.chip), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	EXPECT_EQ(model->phy[0][0], c.reg0);
	EXPECT_EQ(model->phy[0][4], c.reg4);
	EXPECT_EQ(model->phy[0][9], c.reg9);
	EXPECT_EQ(model->phy[0][0x12], c.reg12);
}

// For copper, register 4 is 0x0c00 for pause, 0x01e0 for 10 and 100 Mbit/s in both duplexes and 1
// as selector, together 0x0de1. Register 9 has bit 9 for gigabit full and bit 8 for half: B0 does
// not advertise half and gets 0x0200, B2 gets 0x0300.
INSTANTIATE_TEST_SUITE_P(table, mvge_phy_setup,
	::testing::Values(
		// 1000 half and full, fibre pause of "symmetric or receive".
		phy_setup_case{ "a_fibre", A_FIBRE_DUAL, 0x1200, 0x01e0, 0, 0 },
		// 0xEF: everything but 1000 half; copper pause 0xC00.
		phy_setup_case{ "b0_copper", B0_COPPER, 0x1200, 0x0de1, 0x0200, 0x8800 },
		phy_setup_case{ "b2_copper", { 0x11ab, 0x4320, 0xb2, 0x00, 'T', 0x01, 0 }, 0x1200, 0x0de1, 0x0300, 0x8800 },
		phy_setup_case{ "b1_fibre", B1_FIBRE_DUAL, 0x1200, 0x01e1, 0, 0x8800 }),
	[](const ::testing::TestParamInfo<phy_setup_case>& info) { return info.param.name; });

struct close_case {
	const char* name;
	mvge_chip chip;
	std::vector<reg_access> writes;
};

class mvge_close_order : public mvge_bench, public ::testing::WithParamInterface<close_case> {};

TEST_P(mvge_close_order, close_masks_stops_the_mac_and_resets_the_queues_before_the_fifos) {
	const close_case& c = GetParam();
	ASSERT_EQ(probe(c.chip), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// Clearing the trace keeps writes made by the probe and the open from being taken for those of
	// the close.
	model->trace.clear();
	nimb::net_device_close(netdev);
	EXPECT_TRUE(model->trace_has(c.writes));
}

// Builds the expected close of port 0 from what both families share, with the family's own steps
// put in two places: mac between masking the port and stopping the queues, after behind the queue
// resets.
std::vector<reg_access> close_tail(std::vector<reg_access> mac, std::vector<reg_access> after) {
	std::vector<reg_access> all = { { 0x00c, 4, true, 0x80800000u }, { 0xc3c, 1, true, 1 } };
	all.insert(all.end(), mac.begin(), mac.end());
	// The transmit queue comes first (0x6b4, 0xaa8), then the receive queue (0x434, 0x828). In
	// both, the stop byte 0x20 is written before the set-reset bits 0x155500.
	std::vector<reg_access> queues = {
		{ 0x6b4, 1, true, 0x20 },
		{ 0xaa8, 4, true, 5 },
		{ 0x210, 1, true, 0x54 },
		{ 0x200, 4, true, 0 },
		{ 0x208, 4, true, 0 },
		{ 0x6b4, 4, true, 0x155500 },
		{ 0xaa8, 4, true, 1 },
		{ 0xaa8, 1, true, 1 },
		{ 0x434, 1, true, 0x20 },
		{ 0x828, 4, true, 5 },
		{ 0x434, 4, true, 0x155500 },
	};
	all.insert(all.end(), queues.begin(), queues.end());
	all.insert(all.end(), after.begin(), after.end());
	return all;
}

// The last writes go to the PHY. Family B puts the data in 0x2884 before the command in 0x2880,
// whose register number is shifted by 6. Family A selects with 0x2068, where 0x110 is the PHY
// address 0x100 with register 0x10, and then writes the value 8 to 0x2070.
INSTANTIATE_TEST_SUITE_P(table, mvge_close_order,
	::testing::Values(close_case{ "family_a_external",
				  A_COPPER,
				  close_tail({ { 0x0f0c, 1, true, 0 }, { 0x1f0, 2, true, 0x1000 }, { 0xd18, 2, true, 2 },
						     { 0xd18, 2, true, 1 }, { 0x15c, 4, true, 0x10000 } },
					  // FIFO resets, then the LEDs off.
					  { { 0xd1c, 1, true, 1 }, { 0xc1c, 1, true, 1 }, { 0x2068, 2, true, 0x110 },
						  { 0x2070, 2, true, 8 }, { 0xc3c, 1, true, 1 }, { 0xc24, 4, true, 0 },
						  { 0xc28, 1, true, 2 } }) },
		close_case{ "family_b", B0_COPPER,
			close_tail({ { 0x0f0c, 1, true, 0 }, { 0xf04, 1, true, 1 }, { 0xf00, 1, true, 1 } },
				{ { 0xc48, 1, true, 1 }, { 0xd48, 1, true, 1 }, { 0x2884, 2, true, 0 },
					{ 0x2880, 2, true, 0x18 << 6 }, { 0x2884, 2, true, 0xaa8 },
					{ 0x2880, 2, true, 0x19 << 6 } }) }),
	[](const ::testing::TestParamInfo<close_case>& info) { return info.param.name; });

struct link_case {
	const char* name;
	mvge_chip chip;
	uint32_t port;
};

class mvge_link : public mvge_bench, public ::testing::WithParamInterface<link_case> {};

// Takes a port through up, down and up again by polling alone. The register at 0xc3c, 0x80 further
// for port 1, must follow the link: 1 when down, 0x16 when up. The case on port 1 of a fibre board
// shows that the event reaches the right port.
TEST_P(mvge_link, cable_out_and_back_is_seen_by_the_poll) {
	const link_case& c = GetParam();
	ASSERT_EQ(probe(c.chip), 0);
	nimb::net_device* d = dev(c.port);
	ASSERT_EQ(nimb::net_device_open(d), 0);
	model->raise_phy_event();
	nimb::net_device_poll(d);
	EXPECT_TRUE(nimb::netdev_link_ok(d));
	model->set_link(c.port, false);
	nimb::net_device_poll(d);
	EXPECT_EQ(d->link_rc, nimb::NETDEV_LINK_DOWN);
	EXPECT_EQ(reg(0xc3c + 0x80 * c.port, 1), 1u);
	model->set_link(c.port, true);
	nimb::net_device_poll(d);
	EXPECT_TRUE(nimb::netdev_link_ok(d));
	EXPECT_EQ(reg(0xc3c + 0x80 * c.port, 1), 0x16u);
	EXPECT_EQ(port(c.port)->speed, 1000);
	EXPECT_EQ(port(c.port)->duplex, 1);
	EXPECT_EQ(model->phy_wrong_address, 0u);
}

INSTANTIATE_TEST_SUITE_P(table, mvge_link,
	::testing::Values(link_case{ "a_fibre_link_timer_port_1", A_FIBRE_DUAL, 1 },
		link_case{ "a_external_phy", A_COPPER, 0 }, link_case{ "b0_copper", B0_COPPER, 0 },
		link_case{ "b1_fibre_port_1", B1_FIBRE_DUAL, 1 }),
	[](const ::testing::TestParamInfo<link_case>& info) { return info.param.name; });

struct event_case {
	const char* name;
	// What the PHY will show: i goes to register 0x13, s to 0x11, lp to 5 and reg0a to 0x0a.
	uint16_t i, s, lp, reg0a;
	bool up;
	uint8_t mac_control;	// 0: left as the open set it
	uint32_t flow;
};

class mvge_b_events : public mvge_bench, public ::testing::WithParamInterface<event_case> {};

TEST_P(mvge_b_events, autonegotiation_result_sets_the_mac_or_is_ignored) {
	const event_case& c = GetParam();
	ASSERT_EQ(probe(B0_COPPER), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	uint8_t before = static_cast<uint8_t>(reg(0xf00, 1));
	// The registers are set after the open, whose autonegotiation restart would change them.
	// Writing them directly raises no event, hence the explicit raise_phy_event below.
	model->phy[0][0x13] = c.i;
	model->phy[0][0x11] = c.s;
	model->phy[0][5] = c.lp;
	model->phy[0][0x0a] = c.reg0a;
	model->raise_phy_event();
	poll();
	EXPECT_EQ(nimb::netdev_link_ok(netdev), c.up);
	EXPECT_EQ(reg(0xf00, 1), c.mac_control ? c.mac_control : before);
	if (c.up)
		EXPECT_EQ(port(0)->flow_status, c.flow);
}

constexpr uint16_t DONE = 0x0800, RESOLVED = 0x0800, LINK = 0x0400, FULL = 0x2000, G = 0x8000, M100 = 0x4000;

// Pause bits 0xc in register 0x11 give flow status 4, 0x4 alone gives 2 and none gives 1. The MAC
// control becomes 8 with pause and 4 without; fast half duplex gets 4 although its flow status is
// 4. In link_change_up register 0x13 lacks the done bit, so the link comes up but the MAC stays as
// it was.
INSTANTIATE_TEST_SUITE_P(table, mvge_b_events,
	::testing::Values(
		event_case{ "gigabit_full_symmetric", DONE, G | FULL | RESOLVED | LINK | 0xc, 0, 0, true, 8, 4 },
		event_case{ "fast_half_symmetric", DONE, M100 | RESOLVED | LINK | 0xc, 0, 0, true, 4, 4 },
		event_case{ "gigabit_no_pause", DONE, G | FULL | RESOLVED | LINK, 0, 0, true, 4, 1 },
		event_case{ "gigabit_partner_sends", DONE, G | FULL | RESOLVED | LINK | 0x4, 0, 0, true, 8, 2 },
		event_case{ "remote_fault", DONE, G | FULL | RESOLVED | LINK | 0xc, 0x2000, 0, false, 0, 0 },
		event_case{ "register_0a_bit_15", DONE, G | FULL | RESOLVED | LINK | 0xc, 0, 0x8000, false, 0, 0 },
		event_case{ "not_resolved", DONE, G | FULL | LINK | 0xc, 0, 0, false, 0, 0 },
		event_case{ "link_change_up", LINK, LINK, 0, 0, true, 0, 0 }),
	[](const ::testing::TestParamInfo<event_case>& info) { return info.param.name; });

struct timer_case {
	const char* name;
	uint16_t xm40, status, lp, r10;
	bool up;
	uint32_t flow;
	uint8_t duplex;
};

class mvge_link_timer : public mvge_bench, public ::testing::WithParamInterface<timer_case> {};

// No event is raised here: with family A's internal PHY the running link timer makes the poll look
// at the link by itself. MAC registers are spaced two bytes per number, so register 0x40 is at
// 0x2000 + 0x80.
TEST_P(mvge_link_timer, fibre_link_timer_reads_the_partner) {
	const timer_case& c = GetParam();
	ASSERT_EQ(probe(A_FIBRE_DUAL), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	model->poke(0x2000 + 2 * 0x40, 2, c.xm40);
	model->phy[0][1] = c.status;
	model->phy[0][5] = c.lp;
	model->phy[0][0x10] = c.r10;
	poll();
	EXPECT_EQ(nimb::netdev_link_ok(netdev), c.up);
	if (c.up) {
		EXPECT_EQ(port(0)->flow_status, c.flow);
		EXPECT_EQ(port(0)->duplex, c.duplex);
		EXPECT_EQ(port(0)->speed, 1000);
	}
}

// Status 0x796d has the link bit 0x04 and the autonegotiation done bit 0x20; 0x7949 lacks both. In
// register 0x10, 0x20 means full duplex and 0x40 half, so 0x60 is no valid answer and the link
// stays down. The partner's 0x0080 gives flow status 4, 0x0100 gives 2.
INSTANTIATE_TEST_SUITE_P(table, mvge_link_timer,
	::testing::Values(timer_case{ "symmetric", 0, 0x796d, 0x0080, 0x20, true, 4, 1 },
		timer_case{ "partner_asymmetric", 0, 0x796d, 0x0100, 0x20, true, 2, 1 },
		timer_case{ "no_pause_half", 0, 0x796d, 0x0000, 0x40, true, 1, 0 },
		timer_case{ "mac_bit_0_set", 1, 0x796d, 0x0080, 0x20, false, 0, 0 },
		timer_case{ "remote_fault", 0, 0x796d, 0x2080, 0x20, false, 0, 0 },
		timer_case{ "duplex_unresolved", 0, 0x796d, 0x0080, 0x60, false, 0, 0 },
		timer_case{ "no_link", 0, 0x7949, 0x0080, 0x20, false, 0, 0 }),
	[](const ::testing::TestParamInfo<timer_case>& info) { return info.param.name; });

struct fifo_case {
	const char* name;
	mvge_chip chip;
	bool reg123_zero;
	uint16_t control;
};

class mvge_b_fifo : public mvge_bench, public ::testing::WithParamInterface<fifo_case> {};

TEST_P(mvge_b_fifo, receive_fifo_control_follows_the_register_123_test) {
	const fifo_case& c = GetParam();
	ASSERT_EQ(probe(c.chip), 0);
	model->reg123_zero = c.reg123_zero;
	// The known value lies over register 0x123, whose byte is the top one, 0x11. On B0 the open
	// tries that register out and must put the old contents back, which the check of 0x120 below
	// confirms.
	model->poke(0x120, 4, 0x11223344);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	EXPECT_EQ(reg(0xc48, 2), c.control);
	EXPECT_EQ(reg(0xc50, 2), 0x0bu);
	if (c.chip.chip_id == 0xb0)
		EXPECT_EQ(reg(0x120), 0x11223344u);
	// The station address in both slots, two bytes a word, low byte first.
	EXPECT_EQ(reg(0x2800 + 0x1c, 2), 0x0000u);
	// From the address 00:00:5a:11:22:30, bytes 5a and 11 form 0x115a and bytes 22 and 30 form
	// 0x3022.
	EXPECT_EQ(reg(0x2800 + 0x20, 2), 0x115au);
	EXPECT_EQ(reg(0x2800 + 0x24, 2), 0x3022u);
	EXPECT_EQ(reg(0x2800 + 0x30, 2), 0x3022u);
}

// Bit 7 (0x80) is the difference between the two control values: it stays off when B0 passes the
// test, and is set when B0 fails it and on B2, where no test is expected.
INSTANTIATE_TEST_SUITE_P(table, mvge_b_fifo,
	::testing::Values(fifo_case{ "b0_test_passes", B0_COPPER, false, 0x0008 },
		fifo_case{ "b0_test_fails", B0_COPPER, true, 0x0088 },
		fifo_case{ "b2_no_test", { 0x11ab, 0x4320, 0xb2, 0x00, 'T', 0x01, 0 }, false, 0x0088 }),
	[](const ::testing::TestParamInfo<fifo_case>& info) { return info.param.name; });

} // namespace
