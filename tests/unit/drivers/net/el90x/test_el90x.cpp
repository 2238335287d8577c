// The 3c90x driver against the simulated adapter: the id table, the
// EEPROM command by chip and the address's byte order, the connector
// choice, frames both ways across list laps and a reopen, transmit
// completion read from the list pointer, the full list, hostile receive
// write-backs, an EEPROM that never answers and a reset that never ends.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "core/errno.h"
#include "core/iobuf.h"
#include "drivers/net/el90x/el90x.h"
#include "drivers/net/el90x/el90x_model.h"
#include "harness/hw_fixture.h"
#include "harness/low_dma.h"
#include "net/netdevice.h"

namespace {

using hw_test::bytes;
using hw_test::el90x_model;

// The same six bytes as the model's default `mac`, so frames built here carry the adapter's own
// address.
const uint8_t FRAME_MAC[6] = { 0x00, 0x04, 0x76, 0x90, 0x5c, 0x01 };

bytes frame_of(size_t length, uint8_t seed) { return hw_test::frame_to(FRAME_MAC, length, seed); }

// The error a driver call is expected to return. `uniq` tells apart failures that share an errno,
// as the receive table does with EINVAL 1 and EINVAL 2.
constexpr int err(uint32_t posix, uint32_t uniq = 0) { return nimb::make_error(posix, nimb::FILENO_el90x, uniq); }

class el90x_bench : public hw_test::nic_bench<el90x_model> {
protected:
	// A test may stop while its reset still sticks, so the flag is cleared before the remove,
	// which resets the adapter again. The model is released last because the driver talks to it
	// until then. It is null if the test never got as far as a probe.
	void TearDown() override {
		if (model)
			model->reset_sticks = false;
		remove_adapter(nimb::el90x_remove);
		release_model("the adapter");
		hw_fixture::TearDown();
	}

	// `setup` runs once the model exists but before the driver sees it, so a test can change the
	// EEPROM or registers that the probe itself reads.
	template <typename Setup> int probe(uint16_t id, Setup setup) {
		hw_test::low_dma_device_init(&dma, &dma_state);
		model = std::make_unique<el90x_model>(id);
		setup();
		return probe_pci(nimb::PCI_BUSDEVFN(0, 0, 10, 0), nimb::el90x_probe, true);
	}
	int probe(uint16_t id = 0x9200) {
		return probe(id, [] {});
	}
	nimb::el90x_private* priv() { return static_cast<nimb::el90x_private*>(netdev->priv); }
	void poll() { nimb::net_device_poll(netdev); }
};

TEST(el90x_ids, table_is_the_documented_one) {
	const char* names[] = { "3c556", "3c905-tpo", "3c905-t4", "3c905-tpo100", "3c905-combo", "3c905b-tpo",
		"3c905b-combo", "3c905b-tpb2", "3c905b-fl", "3c905b-tpo100", "3c905b-t4", "3c905b-9058", "3c905b-fx",
		"3c905c-tpo", "3c920b-emb-ati", "3c920b-emb-wnm", "3c980", "3c9805", "3csoho100-tx", "3c450", "3c982a",
		"3c982b" };
	// Paired with `names` by position, and the loop is bounded by this array alone: an id added
	// here needs a name at the same index.
	const uint16_t ids[] = { 0x6055, 0x9000, 0x9001, 0x9050, 0x9051, 0x9004, 0x9005, 0x9006, 0x900a, 0x9055,
		0x9056, 0x9058, 0x905a, 0x9200, 0x9202, 0x9210, 0x9800, 0x9805, 0x7646, 0x4500, 0x1201, 0x1202 };
	std::vector<hw_test::documented_id> documented;
	for (size_t i = 0; i < std::size(ids); i++)
		documented.push_back({ 0x10b7, ids[i], names[i], 0 });
	hw_test::expect_pci_ids(nimb::el90x_probe, documented);
}

struct chip_case {
	const char* name;
	uint16_t id;
	uint16_t first_command;	    // of the EEPROM
	size_t words;		    // read at probe
	bool newer;
};

class el90x_chips : public el90x_bench, public ::testing::WithParamInterface<chip_case> {};

// Opening is a separate step here because the free threshold and the station address in window 2
// are checked only after it, while the EEPROM is read at probe.
TEST_P(el90x_chips, eeprom_command_and_words_by_chip_and_the_address_high_byte_first) {
	const chip_case& c = GetParam();
	ASSERT_EQ(probe(c.id), 0);
	EXPECT_EQ(std::memcmp(netdev->hw_addr, model->mac, 6), 0);
	// One command is expected per word, so the count shows how far the driver read. The first
	// command equals the bare base (0x80 or 0x230), which means that reading starts at word 0.
	ASSERT_EQ(model->eeprom_commands.size(), c.words);
	EXPECT_EQ(model->eeprom_commands[0], c.first_command);
	EXPECT_EQ(priv()->newer, c.newer);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	EXPECT_EQ(model->tx_free_thresh, c.newer ? 0 : 1);
	EXPECT_EQ(std::memcmp(model->w2, netdev->ll_addr, 6), 0);
	if (c.id == 0x6055)
		EXPECT_EQ(model->w2[0x0d] & 0x40, 0x40);
}

INSTANTIATE_TEST_SUITE_P(table, el90x_chips,
	::testing::Values(chip_case{ "c3c556", 0x6055, 0x230, 32, true }, chip_case{ "c3c905_tpo", 0x9000, 0x80, 23, false },
		chip_case{ "c3c905_combo", 0x9051, 0x80, 23, false }, chip_case{ "c3c905c", 0x9200, 0x80, 32, true }),
	[](const ::testing::TestParamInfo<chip_case>& info) { return info.param.name; });

struct media_case {
	const char* name;
	uint16_t id;
	uint16_t media;
	uint16_t word22;
	unsigned int connector;
};

class el90x_media : public el90x_bench, public ::testing::WithParamInterface<media_case> {};

// The configuration register starts with every bit set except 20 to 23, so a stray clear outside
// the connector field shows. For connector 3 the register must end as 0xff3fffff: the field reads
// 3, and masking it out gives 0xff0fffff back.
TEST_P(el90x_media, connector_from_the_media_options_and_the_eeprom) {
	const media_case& c = GetParam();
	ASSERT_EQ(probe(c.id, [&] {
		model->w3_media = c.media;
		model->eeprom[22] = c.word22;
		model->w3_config = 0xff0fffff;
	}), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	EXPECT_EQ((model->w3_config >> 20) & 0xf, c.connector);
	EXPECT_EQ(model->w3_config & ~0x00f00000u, 0xff0fffffu);
	EXPECT_EQ(model->coax_starts, c.connector == 3 ? 1u : 0u);
	EXPECT_EQ(model->w3_mac_control, 0x600u);
}

// In `tx_wins`, 0x32 sets bits 0x02, 0x10 and 0x20 together and must still give 8, not coax or
// fibre. With media 0x02, word 22 changes the answer to 3 only for 0x5a03 on the newer chip;
// 0x5b03, or the same word on 0x9000, leaves it at 8.
INSTANTIATE_TEST_SUITE_P(table, el90x_media,
	::testing::Values(media_case{ "base_t4", 0x9200, 0x01, 0, 6 }, media_case{ "none", 0x9200, 0x00, 0, 8 },
		media_case{ "aui", 0x9200, 0x04, 0, 5 }, media_case{ "coax", 0x9200, 0x10, 0, 3 },
		media_case{ "fx", 0x9200, 0x20, 0, 1 }, media_case{ "mii", 0x9200, 0x40, 0, 6 },
		media_case{ "tx_wins", 0x9200, 0x32, 0, 8 },
		media_case{ "first_generation_ignores_bit_7", 0x9000, 0x80, 0, 8 },
		media_case{ "eeprom_says_coax", 0x9200, 0x02, 0x5a03, 3 },
		media_case{ "eeprom_unmarked", 0x9200, 0x02, 0x5b03, 8 },
		media_case{ "first_generation_ignores_the_eeprom", 0x9000, 0x02, 0x5a03, 8 }),
	[](const ::testing::TestParamInfo<media_case>& info) { return info.param.name; });

// Thirty frames take the eight-entry transmit list round more than three times. Sent lengths stay
// within 60 to 1514, since the remainder is at most 1454; every seventh received frame has the
// full 1514 bytes. The second round shows that close left nothing behind that upsets a new open.
TEST_F(el90x_bench, frames_travel_both_ways_across_list_laps_and_a_reopen) {
	ASSERT_EQ(probe(), 0);
	for (int round = 0; round < 2; round++) {
		ASSERT_EQ(nimb::net_device_open(netdev), 0);
		EXPECT_EQ(model->filter, 7);
		for (unsigned int i = 0; i < 30; i++) {
			bytes out = frame_of(60 + (i * 53) % 1455, static_cast<uint8_t>(i));
			ASSERT_EQ(send(out), 0);
			ASSERT_EQ(model->sent.back(), out);
			bytes in = frame_of(i % 7 == 0 ? 1514 : 60 + (i * 11) % 1400, static_cast<uint8_t>(i + 1));
			ASSERT_TRUE(model->receive(in));
			poll();
			auto got = take_received();
			ASSERT_EQ(got.size(), 1u);
			ASSERT_EQ(got[0], in);
		}
		// The counters carry on across a close: 30 after the first round, 60 after the second.
		EXPECT_EQ(netdev->tx_stats.good, 30u * (round + 1));
		EXPECT_EQ(netdev->rx_stats.bad, 0u);
		nimb::net_device_close(netdev);
		EXPECT_FALSE(model->tx_on || model->rx_on);
		EXPECT_EQ(dma_state.mapped, 0u);
	}
}

// Only the probe has run, so these commands come from its reset. As an example of the encoding, 15
// << 11 | 0x404 is 0x7c04.
TEST_F(el90x_bench, reset_issues_its_commands_in_order) {
	ASSERT_EQ(probe(), 0);
	// Command << 11 | argument: global reset with 4, window 2, transmit
	// enable, receive enable, interrupt-status enable 0x404, acknowledge
	// 0x661.
	const std::vector<uint16_t> documented = { 0 << 11 | 4, 1 << 11 | 2, 9 << 11, 4 << 11, 15 << 11 | 0x404,
		13 << 11 | 0x661 };
	// Matches an ordered subsequence: other commands may come between the listed ones, but a
	// listed one that comes too early is not counted. `next` stops at the first one not found,
	// which the failure message prints.
	size_t next = 0;
	for (uint16_t word : model->commands) {
		if (next < documented.size() && word == documented[next])
			next++;
	}
	EXPECT_EQ(next, documented.size()) << "missing: command word " << std::hex
					   << (next < documented.size() ? documented[next] : 0);
}

// With the engine held, the list pointer stays on the first descriptor and the test moves it by
// hand. Eight frames fill the list and the ninth is refused.
TEST_F(el90x_bench, frames_complete_once_the_list_pointer_has_left_them) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	model->hold_tx = true;
	for (uint8_t i = 0; i < 8; i++)
		ASSERT_EQ(hw_test::send_filled(netdev, 64, i), 0);
	EXPECT_EQ(hw_test::send_filled(netdev, 64, 8), err(nimb::POSIX_ENOBUFS));
	// A poll with no status bit set does no work, so the bit is raised by hand. The poll then
	// looks at the list and must still complete nothing, because the pointer names the first
	// frame.
	model->int_status |= 0x0004;
	poll();
	EXPECT_EQ(netdev->tx_stats.good, 0u);
	// Three sent: the pointer names the fourth.
	uint32_t d[4];
	// Word 0 of a descriptor holds the device address of the next, so each turn moves the pointer
	// on as if one frame had been sent.
	for (int i = 0; i < 3; i++) {
		ASSERT_TRUE(model->dma_read(model->down_list, d, sizeof(d)));
		model->down_list = d[0];
	}
	model->int_status |= 0x0004;
	poll();
	EXPECT_EQ(netdev->tx_stats.good, 3u);
	// All sent: the pointer reads 0.
	model->hold_tx = false;
	model->download();
	EXPECT_EQ(model->down_list, 0u);
	poll();
	EXPECT_EQ(netdev->tx_stats.good, 8u);
	EXPECT_EQ(priv()->tx_count, 0u);
}

TEST_F(el90x_bench, poll_without_status_does_nothing) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	ASSERT_TRUE(model->receive(frame_of(100, 1)));
	// The frame is already in its descriptor, but a status of 0 must keep the driver from looking.
	// Setting 0x0400 below then delivers that same frame.
	model->int_status = 0x1000 & 0;
	poll();
	EXPECT_TRUE(take_received().empty());
	model->int_status = 0x0400;
	poll();
	EXPECT_EQ(take_received().size(), 1u);
}

struct rx_case {
	const char* name;
	uint32_t status;
	int rc;
};

class el90x_hostile : public el90x_bench, public ::testing::WithParamInterface<rx_case> {};

// Each lap uses two descriptors, one for the bad write-back and one for a good frame, so forty
// pass in all. The good frame shows that the bad descriptor was given back and the driver stayed
// in step with the device.
TEST_P(el90x_hostile, write_back_is_dropped_and_counted_and_the_list_goes_on) {
	const rx_case& c = GetParam();
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	for (unsigned int lap = 0; lap < 20; lap++) {
		model->write_back(c.status);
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
	// Only refusals for length, those with uniq 2, count here; the error-bit case must leave it at
	// 0.
	EXPECT_EQ(priv()->rx_bad_length, c.rc == err(nimb::POSIX_EINVAL, 2) ? 20u : 0u);
}

// The error case carries an acceptable length, 64, so only bit 0x4000 can refuse it. Thirteen is
// one byte short of an Ethernet header.
INSTANTIATE_TEST_SUITE_P(table, el90x_hostile,
	::testing::Values(rx_case{ "error_bit", 0x4000 | 64, err(nimb::POSIX_EINVAL, 1) },
		rx_case{ "zero", 0x8000, err(nimb::POSIX_EINVAL, 2) },
		rx_case{ "shorter_than_a_header", 0x8000 | 13, err(nimb::POSIX_EINVAL, 2) },
		rx_case{ "past_the_buffer", 0x8000 | 1537, err(nimb::POSIX_EINVAL, 2) },
		rx_case{ "largest_length", 0x8000 | 0x1fff, err(nimb::POSIX_EINVAL, 2) }),
	[](const ::testing::TestParamInfo<rx_case>& info) { return info.param.name; });

TEST_F(el90x_bench, resets_in_a_row_clear_the_station_mask_in_window_2) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// The baseline for the check after the remove. A station mask written while window 0 is
	// selected would land on the EEPROM registers and be recorded as another command.
	size_t commands = model->eeprom_commands.size();
	// Close resets and leaves window 2 selected; the remove resets again,
	// which selects window 0 on the chip.
	nimb::net_device_close(netdev);
	remove_adapter(nimb::el90x_remove);
	EXPECT_EQ(model->eeprom_commands.size(), commands) << "station mask written into window 0";
}

TEST_F(el90x_bench, eeprom_that_never_answers_fails_the_probe) {
	EXPECT_EQ(probe(0x9200, [&] {
		// Busy for longer than the driver's second of polls.
		model->eeprom_busy = 2000000;
		model->eeprom_commands.clear();
	}), err(nimb::POSIX_ETIMEDOUT, 1));
	EXPECT_EQ(netdev, nullptr);
}

TEST_F(el90x_bench, close_whose_reset_never_ends_keeps_the_memory_until_one_does) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// Each command then spins its full count.
	nimb::host_io_watchdog(10000000, 60 * 1024);
	// Taken before the close, which must leave this count unchanged: a device still running may
	// write to its buffers, so they cannot be unmapped.
	uint32_t mapped = dma_state.mapped;
	model->reset_sticks = true;
	nimb::net_device_close(netdev);
	EXPECT_EQ(dma_state.mapped, mapped);
	// It may still write what it was given: no fault.
	EXPECT_TRUE(model->receive(frame_of(100, 1)));
	// Opening tries again to end the reset, and refuses with EBUSY while the old memory is still
	// held.
	EXPECT_EQ(nimb::net_device_open(netdev), err(nimb::POSIX_EBUSY));
	model->reset_sticks = false;
	model->reset_busy = 0;
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	ASSERT_TRUE(model->receive(frame_of(100, 2)));
	poll();
	auto got = take_received();
	// Exactly one frame, the second: the one that arrived after the failed close must not surface
	// in the new session.
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], frame_of(100, 2));
}

} // namespace
