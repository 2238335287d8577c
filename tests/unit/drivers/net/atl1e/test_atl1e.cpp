// The L1E driver against the simulated chip: the id table, the chip type
// and the address, frames both ways across page switches and a reopen, a
// page filled to exactly its end, the transmit ring's limits, hostile
// records and indices, link events by speed, a DMA error, and a close
// whose reset never ends.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <memory>

#include "core/errno.h"
#include "core/iobuf.h"
#include "drivers/net/atl1e/atl1e.h"
#include "drivers/net/atl1e/atl1e_model.h"
#include "harness/hw_fixture.h"
#include "harness/low_dma.h"
#include "net/netdevice.h"

namespace {

using hw_test::atl1e_model;
using hw_test::bytes;

// The same six bytes as the model's default `mac`, so frames built with it carry the address that
// the driver loads from the chip.
const uint8_t FRAME_MAC[6] = { 0x00, 0x1f, 0xc6, 0x10, 0x26, 0x01 };

bytes frame_of(size_t length, uint8_t seed) { return hw_test::frame_to(FRAME_MAC, length, seed); }

// Builds the exact code a test expects from the driver. `uniq` tells errors with the same POSIX
// code apart: EINVAL with 2 is a send without link, EINVAL with 3 a malformed receive record.
constexpr int err(uint32_t posix, uint32_t uniq = 0) { return nimb::make_error(posix, nimb::FILENO_atl1e, uniq); }

class atl1e_bench : public hw_test::nic_bench<atl1e_model> {
protected:
	void TearDown() override {
		// A close whose reset never ends keeps its DMA memory mapped, so the flag is lifted before
		// the removal. A failed assertion can end a test while the flag is still set, or before
		// `model` exists.
		if (model)
			model->reset_sticks = false;
		remove_adapter(nimb::atl1e_remove);
		release_model("the chip");
		hw_fixture::TearDown();
	}

	// The model has to be on the bus before probe_pci() runs the driver's probe against it.
	// `type0` chooses the state of the register bit that the chip type is read from.
	int probe(uint8_t revision = 0xb0, bool type0 = true) {
		hw_test::low_dma_device_init(&dma, &dma_state);
		model = std::make_unique<atl1e_model>(revision, type0);
		return probe_pci(nimb::PCI_BUSDEVFN(0, 0, 11, 0), nimb::atl1e_probe, true);
	}
	// The link is set before the open because the start of the engines raises the link event only
	// while the PHY has its link; the poll then serves that event. The caller gets the result of
	// the open, and the poll runs even when it failed.
	int open_with_link() {
		model->set_link(true);
		int rc = nimb::net_device_open(netdev);
		poll();
		return rc;
	}
	nimb::atl1e_private* priv() { return static_cast<nimb::atl1e_private*>(netdev->priv); }
	void poll() { nimb::net_device_poll(netdev); }
};

TEST(atl1e_ids, table_is_the_documented_one) {
	hw_test::expect_pci_ids(nimb::atl1e_probe, { { 0x1969, 0x1026, "atl1e_26", 0 }, { 0x1969, 0x1066, "atl1e_66", 0 } });
}

struct type_case {
	const char* name;
	uint8_t revision;
	bool bit17;
	uint32_t type;
};

class atl1e_types : public atl1e_bench, public ::testing::WithParamInterface<type_case> {};

// The revision outranks the register bit: 0xf0 gives type 2 although its bit is set, while 0xb0
// gives type 0 or 1 by the bit alone. PHY register 9 shows that the type is acted on: 0x0200 for
// type 0, zero for type 1, and no write at all for type 2.
TEST_P(atl1e_types, chip_type_from_the_revision_and_register_0x1418) {
	const type_case& c = GetParam();
	ASSERT_EQ(probe(c.revision, c.bit17), 0);
	EXPECT_EQ(priv()->chip_type, c.type);
	EXPECT_EQ(std::memcmp(netdev->hw_addr, model->mac, 6), 0);
	bool reg9 = false;
	for (auto& [reg, value] : model->phy_writes) {
		if (reg == 9) {
			reg9 = true;
			EXPECT_EQ(value, c.type == 0 ? 0x0200 : 0);
		}
	}
	EXPECT_EQ(reg9, c.type != 2);
}

INSTANTIATE_TEST_SUITE_P(table, atl1e_types,
	::testing::Values(type_case{ "gigabit", 0xb0, true, 0 }, type_case{ "fast", 0xb0, false, 1 },
		type_case{ "late_revision", 0xf0, true, 2 }),
	[](const ::testing::TestParamInfo<type_case>& info) { return info.param.name; });

TEST_F(atl1e_bench, configuration_writes_the_documented_registers_in_order) {
	ASSERT_EQ(probe(), 0);
	// Drops what the probe wrote, so that only writes of the open and its first poll can satisfy
	// the list.
	model->writes.clear();
	ASSERT_EQ(open_with_link(), 0);
	// Offset and value; ANY where the value is an address of the driver's.
	constexpr uint64_t ANY = ~uint64_t{ 0 };
	const std::vector<std::pair<uint32_t, uint64_t>> documented = {
		{ 0x1600, 0xffffffff }, { 0x1488, ANY }, { 0x148c, ANY }, { 0x1490, 0 }, { 0x1494, 0 }, { 0x14a0, 0 },
		{ 0x1540, 0 }, { 0x154c, ANY }, { 0x155c, 32 }, { 0x1840, ANY }, { 0x1540, 0 }, { 0x1544, ANY },
		{ 0x1820, ANY }, { 0x15f4, 1 }, { 0x1548, ANY }, { 0x1824, ANY }, { 0x15f5, 1 }, { 0x1558, 8192 },
		{ 0x1534, 1 }, { 0x1408, 100 }, { 0x140a, 100 }, { 0x1400, 0x224 }, { 0x15ca, 1 }, { 0x15c8, 0x10 },
		{ 0x15ce, 4 }, { 0x15cc, 0x85 }, { 0x140e, 50000 }, { 0x149c, 0x5f2 }, { 0x1584, 0xbf },
		{ 0x1580, 0x65 }, { 0x15a4, 0x8bf }, { 0x1560, 0 }, { 0x157c, 0 }, { 0x15a0, 0xc0000000 },
		{ 0x15c0, ANY }, { 0x15c4, 200000 }, { 0x1600, 0x7fffffff }, { 0x1604, 0 },
	};
	// Matches the list as an ordered subsequence: `next` moves on only when a write fits the entry
	// it stands at, and other writes in between are passed over. 0x1540 is listed twice and so
	// needs two separate zero writes, each in its place.
	size_t next = 0;
	for (const auto& [offset, value] : model->writes) {
		if (next < documented.size() && offset == documented[next].first &&
			(documented[next].second == ANY || value == documented[next].second))
			next++;
	}
	// The message is evaluated only on failure, when `next` is still below the size, so the index
	// stays in range.
	ASSERT_EQ(next, documented.size()) << "missing or wrong: register " << std::hex << documented[next].first;
	// The address: bytes 2-5 in 0x1488, 0-1 in 0x148c, most significant first.
	const uint8_t* m = netdev->ll_addr;
	// The cast comes before the shift by 24 because a byte of 0x80 or more would otherwise reach
	// the sign bit of an int. For 00 1f c6 10 26 01, `low` is 0xc6102601 and `high` is 0x001f.
	uint32_t low = static_cast<uint32_t>(m[2]) << 24 | m[3] << 16 | m[4] << 8 | m[5];
	uint32_t high = static_cast<uint32_t>(m[0]) << 8 | m[1];
	// The ordered scan took any value for these two registers, so their contents are looked up
	// here, wherever in the sequence they were written.
	EXPECT_NE(std::find(model->writes.begin(), model->writes.end(), std::make_pair(uint32_t{ 0x1488 }, uint64_t{ low })),
		model->writes.end());
	EXPECT_NE(std::find(model->writes.begin(), model->writes.end(), std::make_pair(uint32_t{ 0x148c }, uint64_t{ high })),
		model->writes.end());
}

TEST_F(atl1e_bench, every_status_bit_the_poll_serves_is_acknowledged) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(open_with_link(), 0);
	// The poll serves the bits of 0x10035d1d; each one alone is written
	// back (with bit 31) and so cleared.  Bits 10-11 and 28 rebuild the
	// device and 2 and 12 are link events, served elsewhere.
	for (uint32_t bit : { 0x00000001u, 0x00000008u, 0x00000010u, 0x00000100u, 0x00010000u, 0x00020000u }) {
		// Assigned rather than or-ed in, so the bit stands alone. The model's status is
		// write-one-to-clear, so it reads zero afterwards only if the poll wrote back this very
		// bit.
		model->isr = bit;
		poll();
		EXPECT_EQ(model->isr, 0u) << std::hex << bit;
	}
}

TEST_F(atl1e_bench, frames_travel_both_ways_across_page_switches_and_a_reopen) {
	ASSERT_EQ(probe(), 0);
	// The second round runs on the same netdev after a close, which shows that the open sets up
	// ring indices, pages and sequence number again.
	for (int round = 0; round < 2; round++) {
		ASSERT_EQ(open_with_link(), 0);
		ASSERT_TRUE(nimb::netdev_link_ok(netdev));
		for (unsigned int i = 0; i < 40; i++) {
			bytes out = frame_of(60 + (i * 53) % 1455, static_cast<uint8_t>(i));
			ASSERT_EQ(send(out), 0);
			// The frame is expected on the wire before any poll, since the model sends up to the
			// producer index; the poll below is needed only to count the completion.
			ASSERT_EQ(model->sent.back(), out);
			// Fourteen of the 40 frames have 1514 bytes, 21196 bytes in all. A page closes once
			// its offset reaches 8192, so every round crosses pages at least twice.
			bytes in = frame_of(i % 3 == 0 ? 1514 : 60 + (i * 11) % 1400, static_cast<uint8_t>(i + 1));
			ASSERT_TRUE(model->receive(in)) << i;
			poll();
			auto got = take_received();
			ASSERT_EQ(got.size(), 1u);
			ASSERT_EQ(got[0], in);
		}
		// The counters run on across the close: 40 after the first round, 80 after the second.
		EXPECT_EQ(netdev->tx_stats.good, 40u * (round + 1));
		EXPECT_EQ(netdev->rx_stats.bad, 0u);
		nimb::net_device_close(netdev);
		EXPECT_FALSE(model->running);
		EXPECT_EQ(dma_state.mapped, 0u);
	}
}

TEST_F(atl1e_bench, record_ending_exactly_at_8192_switches_pages_and_hands_the_page_back) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(open_with_link(), 0);
	// Records of 1024 bytes: eight fill the page exactly.
	for (unsigned int i = 0; i < 8; i++)
		ASSERT_TRUE(model->receive(frame_of(1004, static_cast<uint8_t>(i))));
	// The eighth record brings the write offset to 8192, which is no longer below the limit, so
	// the model clears the valid flag of page 0.
	EXPECT_EQ(model->regs[0x15f4], 0);
	poll();
	EXPECT_EQ(take_received().size(), 8u);
	EXPECT_EQ(priv()->page, 1);
	// Both the offset word and the valid flag must be restored: the model writes into a page only
	// while it is valid and its offset is below 8192.
	EXPECT_EQ(*priv()->pages[0].write_offset, 0u);
	EXPECT_EQ(model->regs[0x15f4], 1);
	ASSERT_TRUE(model->receive(frame_of(200, 9)));
	poll();
	auto got = take_received();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], frame_of(200, 9));
}

TEST_F(atl1e_bench, transmit_needs_the_link_and_leaves_one_descriptor_free) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	nimb::net_device_link_down(netdev);
	EXPECT_EQ(hw_test::send_filled(netdev, 64, 0), err(nimb::POSIX_EINVAL, 2));
	model->set_link(true);
	poll();
	ASSERT_TRUE(nimb::netdev_link_ok(netdev));
	model->hold_tx = true;
	// The open gives the ring 32 descriptors. Were all of them in use, the producer index would
	// wrap round to the consumer index and the ring would look empty, so the 32nd send is refused.
	for (uint8_t i = 0; i < 31; i++)
		ASSERT_EQ(hw_test::send_filled(netdev, 64, i), 0);
	EXPECT_EQ(hw_test::send_filled(netdev, 64, 31), err(nimb::POSIX_EBUSY));
	model->hold_tx = false;
	// Clearing `hold_tx` sends nothing by itself; the engine has to be run once over the 31
	// waiting descriptors.
	model->transmit();
	poll();
	EXPECT_EQ(netdev->tx_stats.good, 31u);
}

TEST_F(atl1e_bench, transmit_index_the_ring_cannot_have_is_not_taken) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(open_with_link(), 0);
	model->hold_tx = true;
	for (uint8_t i = 0; i < 3; i++)
		ASSERT_EQ(hw_test::send_filled(netdev, 64, i), 0);
	// 40 and 0xffff lie outside the 32-entry ring. 5 lies inside it but beyond the three
	// descriptors queued, so a range check alone would complete frames that were never sent.
	for (uint16_t index : { uint16_t{40}, uint16_t{0xffff}, uint16_t{5} }) {
		model->tx_consumer = index;
		// With the engine held no completion is raised, so the test sets the status bit itself to
		// make the poll look at the index.
		model->isr |= 0x100;
		poll();
		EXPECT_EQ(netdev->tx_stats.good, 0u);
	}
	EXPECT_EQ(priv()->tx_bad_indices, 3u);
	// A valid index after the bad ones completes exactly two frames, which shows that the refused
	// values left the driver's own position alone.
	model->tx_consumer = 2;
	model->isr |= 0x100;
	poll();
	EXPECT_EQ(netdev->tx_stats.good, 2u);
}

struct record_case {
	const char* name;
	uint16_t length;
	uint32_t advance;	// how far the write offset moves (0: as the length says)
	uint8_t flags, errors;
	int rc;
};

class atl1e_hostile : public atl1e_bench, public ::testing::WithParamInterface<record_case> {};

TEST_P(atl1e_hostile, bad_record_is_dropped_and_counted_and_reception_goes_on) {
	const record_case& c = GetParam();
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(open_with_link(), 0);
	for (unsigned int lap = 0; lap < 3; lap++) {
		// The bad record uses up a sequence number as a real one would; otherwise the poll could
		// pass it over for its number instead of its contents.
		ASSERT_TRUE(model->write_record(model->sequence++, c.length, c.flags, c.errors, bytes(64, 0x5a), c.advance));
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
	// Only a malformed record makes the driver restart the chip, since its length cannot be used
	// to find the next one. A frame that the chip itself marks as bad has a usable length and is
	// just stepped over.
	bool bad = c.rc == err(nimb::POSIX_EINVAL, 3);
	EXPECT_EQ(priv()->rx_bad_records, bad ? 3u : 0u);
	EXPECT_EQ(priv()->reconfigurations, bad ? 3u : 0u);
}

// 68 is the 64-byte body with its CRC, so that length is sound and only the flags or the offset
// are wrong. 17 is one less than 14 bytes of Ethernet header plus 4 of CRC. 1000 and 0x3fff claim
// more than the 96 bytes the write offset moved.
INSTANTIATE_TEST_SUITE_P(table, atl1e_hostile,
	::testing::Values(record_case{ "error_frame", 68, 0, 0x02, 0x01, err(nimb::POSIX_EIO, 3) },
		record_case{ "zero", 0, 32, 0, 0, err(nimb::POSIX_EINVAL, 3) },
		record_case{ "shorter_than_header_and_crc", 17, 0, 0, 0, err(nimb::POSIX_EINVAL, 3) },
		record_case{ "past_the_write_offset", 1000, 96, 0, 0, err(nimb::POSIX_EINVAL, 3) },
		record_case{ "largest_length", 0x3fff, 96, 0, 0, err(nimb::POSIX_EINVAL, 3) },
		record_case{ "write_offset_past_the_buffer", 68, 20000, 0, 0, err(nimb::POSIX_EINVAL, 3) }),
	[](const ::testing::TestParamInfo<record_case>& info) { return info.param.name; });

TEST_F(atl1e_bench, skipped_sequence_number_is_caught_up_on_the_next_pass) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(open_with_link(), 0);
	// The record will carry 1 while the driver expects 0. The first pass delivers nothing but
	// takes up the new number, and the record stays in the page for the second.
	model->sequence++;
	ASSERT_TRUE(model->receive(frame_of(100, 1)));
	poll();
	EXPECT_TRUE(take_received().empty());
	// No new frame arrives to raise the receive status, so it is set by hand.
	model->isr |= 0x10;
	poll();
	EXPECT_EQ(take_received().size(), 1u);
}

struct speed_case {
	const char* name;
	uint16_t phy_status;
	uint16_t speed, duplex;
	uint32_t mac_control;
};

class atl1e_speeds : public atl1e_bench, public ::testing::WithParamInterface<speed_case> {};

TEST_P(atl1e_speeds, link_event_records_speed_and_duplex) {
	const speed_case& c = GetParam();
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(open_with_link(), 0);
	// Up at 10 Mb/s half duplex first, so that every case is a change.
	model->set_link(true, 0x0800);
	poll();
	// The default status 0xac00 had already set 1000 Mb/s full duplex, so without this step the
	// gigabit case could pass with its event ignored.
	ASSERT_EQ(priv()->speed, 10);
	model->set_link(true, c.phy_status);
	poll();
	EXPECT_EQ(priv()->speed, c.speed);
	EXPECT_EQ(priv()->duplex, c.duplex);
	EXPECT_EQ(model->reg32(0x1480), c.mac_control);
	EXPECT_TRUE(nimb::netdev_link_ok(netdev));
	model->set_link(false);
	poll();
	EXPECT_FALSE(nimb::netdev_link_ok(netdev));
	EXPECT_EQ(model->reg32(0x1480) & 2, 0u);
}

// Bits 15 and 14 of the PHY status give the speed, bit 13 full duplex and bit 11 that the result
// is resolved. 0xa800 has 15, 13 and 11: gigabit, full. 0xe800 has both speed bits and 0xa000
// lacks bit 11, so those two keep 10 Mb/s half duplex.
INSTANTIATE_TEST_SUITE_P(table, atl1e_speeds,
	::testing::Values(speed_case{ "gigabit_full", 0xa800, 1000, 2, 0x6001ccc | 0x23 | 0x200000 },
		speed_case{ "fast_half", 0x4800, 100, 1, 0x6001ccc | 0x03 | 0x100000 },
		// Both speed bits: nothing changes.
		speed_case{ "both_speed_bits", 0xe800, 10, 1, 0x6001ccc | 0x03 | 0x100000 },
		// Not resolved: nothing changes.
		speed_case{ "unresolved", 0xa000, 10, 1, 0x6001ccc | 0x03 | 0x100000 }),
	[](const ::testing::TestParamInfo<speed_case>& info) { return info.param.name; });

TEST_F(atl1e_bench, dma_error_restarts_the_chip_and_reception_from_page_0) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(open_with_link(), 0);
	// Six frames hold 8400 bytes, more than 8192, so the seventh lands in page 1 and the return to
	// page 0 after the error can be seen.
	for (unsigned int i = 0; i < 7; i++)
		ASSERT_TRUE(model->receive(frame_of(1400, static_cast<uint8_t>(i))));
	poll();
	EXPECT_EQ(take_received().size(), 7u);
	ASSERT_EQ(priv()->page, 1);
	model->isr |= 0x0400;
	poll();
	EXPECT_EQ(priv()->reconfigurations, 1u);
	// The reset chip starts again in page 0 with sequence number 0. The driver has to start from
	// the same place, or it would look for the next record in the wrong page or under the wrong
	// number.
	EXPECT_EQ(priv()->page, 0);
	EXPECT_EQ(priv()->sequence, 0);
	ASSERT_TRUE(model->receive(frame_of(100, 1)));
	// The restarted engines' link event ends the first pass; the frame
	// waits for the next poll.
	poll();
	EXPECT_TRUE(take_received().empty());
	EXPECT_TRUE(nimb::netdev_link_ok(netdev));
	poll();
	EXPECT_EQ(take_received().size(), 1u);
}

TEST_F(atl1e_bench, close_whose_reset_never_ends_keeps_the_memory_until_one_does) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(open_with_link(), 0);
	uint32_t mapped = dma_state.mapped;
	model->reset_sticks = true;
	nimb::net_device_close(netdev);
	// The engines run on while the reset has not ended, so the chip may still write into the
	// pages. The receive() below does just that, into memory that must still be mapped.
	EXPECT_EQ(dma_state.mapped, mapped);
	EXPECT_TRUE(model->receive(frame_of(100, 1)));
	// A new open is refused as well, until a reset has stopped the old engines.
	EXPECT_EQ(nimb::net_device_open(netdev), err(nimb::POSIX_EBUSY));
	model->reset_sticks = false;
	ASSERT_EQ(open_with_link(), 0);
	ASSERT_TRUE(model->receive(frame_of(100, 2)));
	poll();
	auto got = take_received();
	// Only the second frame arrives; the one written while the device was closed is gone with the
	// restart.
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], frame_of(100, 2));
}

} // namespace
