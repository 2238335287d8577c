// The EtherExpress Pro/10 on its port model: detection by the ID counter,
// the two variants (EEPROM register and transmit limits swapped), frames
// across the receive ring's and transmit area's ends, and hostile receive
// entries (error status, oversized and runt sizes, a broken next link).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "core/errno.h"
#include "drivers/bus/isa.h"
#include "drivers/legacy/eepro/eepro_model.h"
#include "drivers/legacy/isa_bench.h"
#include "harness/hw_fixture.h"
#include "net/netdevice.h"

namespace {

using hw_test::bytes;
using hw_test::eepro_model;
using hw_test::printed;

const uint8_t MAC[6] = { 0x00, 0xaa, 0x00, 0x12, 0x34, 0x56 };

class eepro_bench : public hw_test::isa_bench<eepro_model> {
protected:
	// The new model is built before the old pointer is released, so a test that probes again must
	// reset model first; otherwise two models would map the ports at 0x300 together.
	int probe(bool second_variant, uint8_t id_start = 0) {
		model = std::make_unique<eepro_model>(0x300, MAC, second_variant);
		model->id_counter = id_start;
		return probe_at("eepro", 0x300);
	}
};

TEST_F(eepro_bench, id_register_counter_detects_the_board) {
	// Every start of the two-bit counter, 3 then 0 included.
	for (uint8_t start = 0; start < 4; start++) {
		EXPECT_EQ(probe(false, start), 0) << int{ start };
		remove();
		model.reset();
	}
	// With the counter frozen, each read of the ID register gives the same 0x24, so the fixed bits
	// alone must not pass for a board.
	model = std::make_unique<eepro_model>(0x300, MAC, false);
	model->id_counts = false;
	EXPECT_EQ(probe_at("eepro", 0x300), make_error(nimb::POSIX_ENODEV, nimb::FILENO_eepro, 0));
}

TEST_F(eepro_bench, variants_place_the_eeprom_and_memory_areas) {
	struct row {
		bool second;
		uint8_t rx_lower, rx_upper;
		uint8_t reg_0a, reg_0b;
	} rows[] = {
		// Receive 0x0000-0x5fff, transmit 0x6000-0x7fff: lower limit at
		// 0x0a, upper at 0x0b.
		{ false, 0x00, 0x5f, 0x60, 0x7f },
		// Receive 0x2000-0x7fff, transmit 0x0000-0x1fff: upper at 0x0a,
		// lower at 0x0b.
		{ true, 0x20, 0x7f, 0x1f, 0x00 },
	};
	for (const row& r : rows) {
		core_test::capture().output.clear();
		ASSERT_EQ(probe(r.second), 0);
		EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6), bytes(MAC, MAC + 6)) << r.second;
		// The driver must also have programmed the address into bank 2, at offsets 4 to 9, not
		// just read it from the EEPROM.
		EXPECT_EQ(bytes(model->bank2 + 4, model->bank2 + 10), bytes(MAC, MAC + 6)) << r.second;
		EXPECT_EQ(model->bank1[8], r.rx_lower) << r.second;
		EXPECT_EQ(model->bank1[9], r.rx_upper) << r.second;
		EXPECT_EQ(model->bank1[0x0a], r.reg_0a) << r.second;
		EXPECT_EQ(model->bank1[0x0b], r.reg_0b) << r.second;
		// Both rows give 0x60 pages of 256 bytes to the receive ring, 24 KiB, so the text is the
		// same for both variants.
		EXPECT_NE(printed().find(", Rx mem 24K, if TP\n"), std::string::npos);
		// The list is exact, but bank switches without a command are not in it.
		EXPECT_EQ(model->commands, (std::vector<uint8_t>{ 0x1e, 0x08 }));
		remove();
		EXPECT_EQ(model->commands.back(), 0x0e);
		EXPECT_FALSE(model->rx_enabled);
		// Checked after removal, so it covers the accesses of probe and shutdown alike.
		EXPECT_EQ(model->faults, std::vector<std::string>{});
		model.reset();
	}
}

TEST_F(eepro_bench, full_size_frames_cross_the_ring_and_transmit_area_ends) {
	for (bool second : { false, true }) {
		ASSERT_EQ(probe(second), 0);
		ASSERT_EQ(nimb::net_device_open(netdev), 0);
		for (unsigned int i = 0; i < 40; i++) {
			// Of the 40 frames, 26 have 1514 bytes and take 1522 each in the ring, 39572 in total,
			// so the 24 KiB ring must wrap. The other lengths run from 61 to 100 in steps of 3,
			// odd and even by turns, which exercises the padding.
			size_t length = i % 3 ? 1514 : 61 + i;
			bytes out = hw_test::frame_from(MAC, length, static_cast<uint8_t>(i));
			model->sent.clear();
			ASSERT_EQ(hw_test::send_frame(netdev, out), 0);
			ASSERT_EQ(model->sent, std::vector<bytes>{ out }) << second << " " << i;
			bytes in = hw_test::frame_to(MAC, length, static_cast<uint8_t>(i + 1));
			// Each frame is polled before the next arrives. If the driver did not return its space
			// through the stop register, the ring would fill and receive would return false.
			ASSERT_TRUE(model->receive(in)) << second << " " << i;
			nimb::net_device_poll(netdev);
			ASSERT_EQ(hw_test::take_received(netdev), std::vector<bytes>{ in }) << second << " " << i;
		}
		remove();
		model.reset();
	}
}

TEST_F(eepro_bench, hostile_receive_entries_are_skipped_or_counted) {
	ASSERT_EQ(probe(false), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// The one error whose count is compared; the other rows must leave it unchanged.
	const int oversize = make_error(nimb::POSIX_EMSGSIZE, nimb::FILENO_legacy, 0);
	struct row {
		const char* what;
		// A size of 0 and a next of 0xffff keep the frame's true values, so each row spoils a
		// single field.
		uint16_t status, size, next;
		uint32_t counted;
		const char* shown;
	} rows[] = {
		{ "a receive error", 0x2001, 0, 0xffff, 0, "Receive error 2001\n" },
		{ "a size beyond the buffer", 0x2000, 0x3fff, 0xffff, 1, nullptr },
		{ "a runt size", 0x2000, 4, 0xffff, 0, nullptr },
		{ "a next link outside the ring", 0x2000, 0, 0x7001, 0, nullptr },
	};
	for (const row& r : rows) {
		core_test::capture().output.clear();
		// The device stays open across the rows and its counts add up, so only the increase is
		// compared.
		uint32_t before = hw_test::error_count(netdev->rx_stats, oversize);
		model->size_override = r.size;
		model->next_override = r.next;
		ASSERT_TRUE(model->receive(hw_test::frame_to(MAC, 200, 1), r.status)) << r.what;
		// Polling more than once shows whether a bad entry is stepped over: one that stayed at the
		// head would be reported again.
		for (int i = 0; i < 3; i++)
			nimb::net_device_poll(netdev);
		EXPECT_TRUE(hw_test::take_received(netdev).empty()) << r.what;
		EXPECT_EQ(hw_test::error_count(netdev->rx_stats, oversize) - before, r.counted) << r.what;
		if (r.shown) {
			std::string text = printed();
			EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << r.what << ": reported once, then skipped";
			EXPECT_EQ(text, r.shown);
		}
		// Reception goes on.
		bytes good = hw_test::frame_to(MAC, 300, 2);
		// The model stores this frame at the true next position even after the 0x7001 link, which
		// lies outside the ring's 0x0000-0x5fff, so the driver must find its way back without that
		// link.
		ASSERT_TRUE(model->receive(good)) << r.what;
		nimb::net_device_poll(netdev);
		EXPECT_EQ(hw_test::take_received(netdev), std::vector<bytes>{ good }) << r.what;
	}
}

} // namespace
