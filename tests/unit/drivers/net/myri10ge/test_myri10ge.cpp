// The myri10ge driver against the simulated adapter: the id table, the
// address from the identification strings (and every way they fail), the
// firmware commands' errors and time-out on the virtual clock, offsets
// and ring sizes the firmware gets wrong, frames both ways across a
// reopen with padding and the two-frame limit, hostile completions, the
// link from the status area, the stored options in the EEPROM, and (in
// the model) the documented data words of every command the open sends.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/errno.h"
#include "core/iobuf.h"
#include "core/nvs.h"
#include "drivers/net/myri10ge/myri10ge.h"
#include "harness/hw_fixture.h"
#include "harness/model_wrong.h"
#include "harness/low_dma.h"
#include "drivers/net/myri10ge/myri10ge_model.h"
#include "net/netdevice.h"

namespace {

using hw_test::bytes;
using hw_test::myri10ge_model;

// The same bytes as the model's `station` words, 0x0060dd47 and 0xabcd, which command 22 is
// checked against; a change to one needs the same change to the other.
const uint8_t MAC[6] = { 0x00, 0x60, 0xdd, 0x47, 0xab, 0xcd };

// `uniq` separates failures that share a POSIX code, such as ENOTSUP 1, 2 and 3 in the strings
// table, so a case pins down which check refused.
constexpr int err(uint32_t posix, uint32_t uniq = 0) { return nimb::make_error(posix, nimb::FILENO_myri10ge, uniq); }

class myri10ge_bench : public hw_test::nic_bench<myri10ge_model> {
protected:
	// The driver is removed while the model it talks to still exists, and the list of mismatched
	// command blocks is read before the model is released.
	void TearDown() override {
		remove_adapter(nimb::myri10ge_remove);
		hw_test::report_wrong(model.get());
		release_model("the adapter");
		hw_fixture::TearDown();
	}
	// `setup` runs once the model exists and before the driver's probe, so strings or an EEPROM
	// header set there are what the probe reads. Faults meant for the open are set after this
	// returns.
	template <typename Setup> int probe(Setup setup) {
		hw_test::low_dma_device_init(&dma, &dma_state);
		model = std::make_unique<myri10ge_model>();
		setup();
		return probe_pci(model->fn->busdevfn, nimb::myri10ge_probe, true);
	}
	int probe() {
		return probe([] {});
	}
	// Valid only after a successful probe, since it goes through `netdev`.
	nimb::myri10ge_adapter* priv() { return static_cast<nimb::myri10ge_adapter*>(netdev->priv); }
	void poll() { nimb::net_device_poll(netdev); }
	bytes frame(size_t length, uint8_t seed) { return hw_test::frame_to(MAC, length, seed); }
};

TEST(myri10ge_ids, table_is_the_documented_one) {
	hw_test::expect_pci_ids(nimb::myri10ge_probe, { { 0x14c1, 0x0008, "myri10ge", 0 } });
}

struct strings_case {
	const char* name;
	std::vector<std::string> strings;
	uint32_t length;	// 0: as the strings are
	int rc;
	// Compared only when `rc` is 0; failing cases leave it empty.
	uint8_t mac[6];
};

class myri10ge_strings : public myri10ge_bench, public ::testing::WithParamInterface<strings_case> {};

TEST_P(myri10ge_strings, address_from_the_identification_strings) {
	const strings_case& c = GetParam();
	int rc = probe([&] {
		model->set_strings(c.strings);
		model->strings_length = c.length;
	});
	EXPECT_EQ(rc, c.rc);
	// Holds for the failing cases too: an error path must also leave the model's `mode` at 0.
	EXPECT_EQ(model->mode, 0u);
	if (rc == 0)
		EXPECT_EQ(std::memcmp(netdev->hw_addr, c.mac, 6), 0);
}

// With its NUL this takes 241 bytes, and the 15 characters of "MAC=02:00:00:12" fill the rest up
// to 256. The given length therefore ends after the fourth octet, with no terminator, and the 3s
// lie beyond it.
const std::string LONG(240, 'x');

// Both bad lengths expect uniq 1 for different reasons: 260 is a multiple of 4 but more than 256,
// while 10 is small enough but no multiple of 4. The second MAC of "last_mac_wins" also shows that
// single-digit octets are accepted.
INSTANTIATE_TEST_SUITE_P(table, myri10ge_strings,
	::testing::Values(
		strings_case{ "serial_mac_empty", { "SN=123", "MAC=02:00:00:12:34:56", "" }, 0, 0,
			{ 0x02, 0x00, 0x00, 0x12, 0x34, 0x56 } },
		strings_case{ "last_mac_wins", { "MAC=02:00:00:00:00:01", "MAC=2:0:0:0:0:2" }, 0, 0,
			{ 0x02, 0, 0, 0, 0, 0x02 } },
		strings_case{ "no_mac", { "SN=123", "PC=X" }, 0, err(nimb::POSIX_ENOTSUP, 3), {} },
		strings_case{ "length_260", { "MAC=02:00:00:12:34:56" }, 260, err(nimb::POSIX_ENOTSUP, 1), {} },
		strings_case{ "length_10", { "MAC=02:00:00:12:34:56" }, 10, err(nimb::POSIX_ENOTSUP, 1), {} },
		// Unterminated at the end of the 256 bytes: the parse stays inside.
		strings_case{ "mac_cut_at_the_end", { LONG, "MAC=02:00:00:12" + std::string(20, '3') }, 256,
			err(nimb::POSIX_ENOTSUP, 2), {} }),
	[](const ::testing::TestParamInfo<strings_case>& info) { return info.param.name; });

// Forty frames each way are more than the model's 8 transmit and 16 receive entries, so both rings
// wrap in each round. The second round shows that a reopen starts again from consistent ring
// positions.
TEST_F(myri10ge_bench, frames_both_ways_across_a_reopen) {
	ASSERT_EQ(probe(), 0);
	EXPECT_EQ(std::memcmp(netdev->hw_addr, MAC, 6), 0);
	for (int round = 0; round < 2; round++) {
		ASSERT_EQ(nimb::net_device_open(netdev), 0);
		EXPECT_EQ(model->commands.front(), 1u);
		EXPECT_EQ(model->commands.back(), 14u);
		// Eight buffers are posted although the model's receive ring has 16 entries; the driver's
		// fill level is 8, not the ring size.
		EXPECT_EQ(model->rx_posted, 8u);
		for (unsigned int i = 0; i < 40; i++) {
			// Lengths after the first stay within 60 to 1514: i = 1 gives 131, and i = 21 gives 60
			// + 1491 % 1455 = 96.
			bytes out = frame(i == 0 ? 42 : 60 + (i * 71) % 1455, static_cast<uint8_t>(i));
			ASSERT_EQ(send(out), 0);
			poll();
			if (i == 0) {
				// Padded with zeros to 60.
				out.resize(60, 0);
			}
			ASSERT_FALSE(model->sent.empty());
			ASSERT_EQ(model->sent.back(), out);
			// Every ninth frame has the full 1514 bytes. The seed is one more than the outgoing
			// frame's, so a sent frame handed back by mistake would not compare equal.
			bytes in = frame(i % 9 == 0 ? 1514 : 60 + (i * 13) % 1400, static_cast<uint8_t>(i + 1));
			ASSERT_TRUE(model->receive(in));
			poll();
			auto got = take_received();
			ASSERT_EQ(got.size(), 1u);
			ASSERT_EQ(got[0], in);
		}
		// The statistics run on across the reopen: 40 after the first round, 80 after the second.
		EXPECT_EQ(netdev->tx_stats.good, 40u * (round + 1));
		nimb::net_device_close(netdev);
		EXPECT_FALSE(model->running);
		EXPECT_EQ(dma_state.mapped, 0u);
	}
}

TEST_F(myri10ge_bench, third_frame_in_flight_is_refused) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// Held frames never complete, so the first two keep both places occupied and the third must be
	// refused. The refused frame is not counted, hence 2 good frames later, and the poll that
	// completes them makes room for the fourth.
	model->hold_tx = true;
	ASSERT_EQ(hw_test::send_filled(netdev, 64, 1), 0);
	ASSERT_EQ(hw_test::send_filled(netdev, 64, 2), 0);
	EXPECT_EQ(hw_test::send_filled(netdev, 64, 3), err(nimb::POSIX_ENOBUFS));
	model->hold_tx = false;
	model->send_pending();
	poll();
	EXPECT_EQ(netdev->tx_stats.good, 2u);
	ASSERT_EQ(hw_test::send_filled(netdev, 64, 4), 0);
}

struct open_case {
	const char* name;
	void (*setup)(myri10ge_model*);
	int rc;
};

class myri10ge_open_errors : public myri10ge_bench, public ::testing::WithParamInterface<open_case> {};

TEST_P(myri10ge_open_errors, open_fails_and_gives_everything_back) {
	const open_case& c = GetParam();
	ASSERT_EQ(probe(), 0);
	// Applied after the probe, so the fault meets only the open.
	c.setup(model.get());
	EXPECT_EQ(nimb::net_device_open(netdev), c.rc);
	// Nothing may stay mapped here, even when command 22 goes unanswered, because the reset is
	// still answered. An unanswered reset is the case where memory is kept, tested further down.
	EXPECT_EQ(dma_state.mapped, 0u);
	EXPECT_FALSE(model->running);
	// A good firmware opens afterwards.
	model->fail_with.clear();
	model->result_of.clear();
	model->silent = 0;
	model->tx_entries = 8;
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
}

// The BAR is 0x1000000 bytes, so offset 0xfffff8 leaves 8 bytes and 0xfffffc leaves 4. Both
// offsets lie inside the BAR, and only a check of offset plus size can refuse them.
INSTANTIATE_TEST_SUITE_P(table, myri10ge_open_errors,
	::testing::Values(open_case{ "command_fails", [](myri10ge_model* m) { m->fail_with[11] = 1; }, err(nimb::POSIX_EIO) },
		open_case{ "no_answer", [](myri10ge_model* m) { m->silent = 22; }, err(nimb::POSIX_ETIMEDOUT, 2) },
		open_case{ "ring_not_a_power_of_two", [](myri10ge_model* m) { m->tx_entries = 6; },
			err(nimb::POSIX_EPROTO, 1) },
		open_case{ "ring_past_the_bar", [](myri10ge_model* m) { m->result_of[6] = 0xfffff8; },
			err(nimb::POSIX_EPROTO, 2) },
		open_case{ "claim_words_past_the_bar", [](myri10ge_model* m) { m->result_of[9] = 0xfffffc; },
			err(nimb::POSIX_EPROTO, 2) }),
	[](const ::testing::TestParamInfo<open_case>& info) { return info.param.name; });

class myri10ge_hostile : public myri10ge_bench, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(myri10ge_hostile, received_length_is_dropped_and_counted_and_the_ring_goes_on) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// Each lap uses two receive entries, one bad and one good, so 20 laps use 40 and pass the end
	// of the 16-entry ring. A buffer lost per bad frame would run the 8 posted ones out well
	// before the last lap.
	for (unsigned int lap = 0; lap < 20; lap++) {
		model->complete_rx(GetParam());
		poll();
		EXPECT_TRUE(take_received().empty());
		EXPECT_EQ(netdev->rx_stats.bad, lap + 1);
		EXPECT_EQ(netdev->rx_stats.errors[0].rc, err(nimb::POSIX_EINVAL));
		bytes good = frame(300, static_cast<uint8_t>(lap));
		ASSERT_TRUE(model->receive(good));
		poll();
		auto got = take_received();
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(got[0], good);
	}
	EXPECT_EQ(priv()->bad_length, 20u);
}

// 1 and 13 bytes cannot hold a 14-byte Ethernet header; 1517 is above the 1514-byte frames
// received elsewhere, and 0xffff is the largest value the field holds.
INSTANTIATE_TEST_SUITE_P(table, myri10ge_hostile, ::testing::Values(uint16_t{1}, uint16_t{13}, uint16_t{1517},
	uint16_t{0xffff}));

TEST_F(myri10ge_bench, send_done_count_beyond_the_sent_and_a_stuck_valid_byte) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	model->hold_tx = true;
	ASSERT_EQ(hw_test::send_filled(netdev, 64, 1), 0);
	// Five frames reported done with one in flight: the driver must count the report and complete
	// nothing, so `good` stays 0. The valid byte that never clears must end the driver's wait and
	// be counted as well.
	model->send_done = 5;
	model->valid_sticks = true;
	model->update_status(2);
	poll();
	EXPECT_EQ(priv()->bad_send_done, 1u);
	EXPECT_EQ(priv()->valid_stuck, 1u);
	EXPECT_EQ(netdev->tx_stats.good, 0u);
	// Back to 0 before the held frame is let go, so that the next count agrees with the one frame
	// in flight.
	model->send_done = 0;
	model->valid_sticks = false;
	model->hold_tx = false;
	model->send_pending();
	poll();
	EXPECT_EQ(netdev->tx_stats.good, 1u);
}

TEST_F(myri10ge_bench, unanswered_reset_keeps_the_memory_until_one_is_answered) {
	ASSERT_EQ(probe(), 0);
	// At open: the first command is the reset.
	model->silent = 1;
	EXPECT_EQ(nimb::net_device_open(netdev), err(nimb::POSIX_ETIMEDOUT, 2));
	EXPECT_TRUE(priv()->stuck);
	// The adapter has not confirmed that it stopped, so it may still write to these buffers;
	// unmapping them could let it write into reused memory.
	EXPECT_NE(dma_state.mapped, 0u);
	// The reset is still silent, and a stuck device reports EBUSY instead of the first time-out.
	EXPECT_EQ(nimb::net_device_open(netdev), err(nimb::POSIX_EBUSY));
	model->silent = 0;
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// At close.
	uint32_t mapped = dma_state.mapped;
	model->silent = 1;
	// Close returns no status, so the unchanged mapping count is what shows that the memory was
	// kept.
	nimb::net_device_close(netdev);
	EXPECT_EQ(dma_state.mapped, mapped);
	// It may still write what it was given: no fault.
	EXPECT_TRUE(model->receive(frame(100, 1)));
	model->silent = 0;
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	ASSERT_TRUE(model->receive(frame(100, 2)));
	poll();
	auto got = take_received();
	// Exactly one frame: the one that arrived after the silent close must not come up after the
	// reopen.
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], frame(100, 2));
}

TEST_F(myri10ge_bench, frame_waits_while_no_replacement_buffer_can_be_had) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	bytes in = frame(200, 7);
	ASSERT_TRUE(model->receive(in));
	// The replacement's mapping fails once.
	dma_state.fail_map = 1;
	poll();
	EXPECT_TRUE(take_received().empty());
	// The full buffer is given up only once a replacement is mapped, so the ring holds 8 after the
	// failed poll and 8 again after the one that delivers.
	EXPECT_EQ(priv()->rx_producer - priv()->rx_consumer, 8u);
	poll();
	auto got = take_received();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], in);
	EXPECT_EQ(priv()->rx_producer - priv()->rx_consumer, 8u);
}

TEST_F(myri10ge_bench, link_from_the_status_area) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// The link starts up in the model, so taking it down first makes both steps real changes.
	model->set_link(false);
	poll();
	EXPECT_FALSE(nimb::netdev_link_ok(netdev));
	model->set_link(true);
	poll();
	EXPECT_TRUE(nimb::netdev_link_ok(netdev));
}

struct header_case {
	const char* name;
	uint32_t length, segment, region, region_length, version;
	bool options;
};

class myri10ge_options : public myri10ge_bench, public ::testing::WithParamInterface<header_case> {};

TEST_P(myri10ge_options, option_block_where_the_header_leaves_room) {
	const header_case& c = GetParam();
	ASSERT_EQ(probe([&] { model->set_header(c.length, c.segment, c.region, c.region_length, c.version); }), 0);
	EXPECT_EQ(priv()->nvo_registered, c.options);
	if (!c.options)
		return;
	// For "room" this is 8192 - 1024 = 7168.
	EXPECT_EQ(priv()->nvo.address, c.length - c.segment);
	// Reopening leaves it alone; the fixture's remove after close
	// unregisters it.
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	nimb::net_device_close(netdev);
	EXPECT_TRUE(priv()->nvo_registered);
}

// The region of "room" ends at 64 + 4000 = 4064, below 7168, while 7169 bytes cannot fit in front
// of the segment. A segment of 9000 exceeds 8192, where the unsigned subtraction would wrap.
INSTANTIATE_TEST_SUITE_P(table, myri10ge_options,
	::testing::Values(header_case{ "room", 8192, 1024, 64, 4000, 1, true },
		header_case{ "no_option_area", 8192, 1024, 64, 4000, 0, false },
		header_case{ "region_runs_into_it", 8192, 1024, 64, 7169, 1, false },
		header_case{ "segment_past_the_eeprom", 8192, 9000, 64, 16, 1, false }),
	[](const ::testing::TestParamInfo<header_case>& info) { return info.param.name; });

TEST_F(myri10ge_bench, eeprom_bytes_read_and_written_through_the_capability) {
	ASSERT_EQ(probe([&] { model->set_header(8192, 1024, 64, 16, 1); }), 0);
	nimb::nvs_device* nvs = &priv()->nvs;
	// i * 7 alone repeats every 256 bytes as a byte; adding the page number makes a wrong high
	// address byte show up.
	for (uint32_t i = 0; i < 8192; i++)
		model->eeprom[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
	// Lengths that are not a multiple of 4, across a 256-byte boundary.
	for (size_t length : { 1, 3, 6, 9 }) {
		// From 0x1fc, lengths 1 and 3 stay below 0x200, while 6 and 9 cross it.
		uint8_t got[9] = {};
		ASSERT_EQ(nvs->read(nvs, 0x1fc, got, length), 0);
		EXPECT_EQ(std::memcmp(got, &model->eeprom[0x1fc], length), 0) << length;
	}
	// The write status is not ready for three reads, so the write must poll for it; 100000 below
	// outlasts the driver's patience and gives the time-out.
	model->eeprom_busy = 3;
	const uint8_t data[5] = { 1, 2, 3, 4, 5 };
	ASSERT_EQ(nimb::nvs_device_write(nvs, 7168, data, sizeof(data)), 0);
	EXPECT_EQ(std::memcmp(&model->eeprom[7168], data, sizeof(data)), 0);
	model->eeprom_busy = 100000;
	EXPECT_EQ(nvs->write(nvs, 7168, data, sizeof(data)), err(nimb::POSIX_ETIMEDOUT, 1));
}

} // namespace
