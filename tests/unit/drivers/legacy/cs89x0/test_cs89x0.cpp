// The CS89x0 driver on its port model: the configuration checksum and the
// CS8900 interrupt map as tables, detection at odd probe addresses, the
// media search (configured and automatic, in order), and the data path:
// full-size frames both ways, hostile lengths, a transmitter that never
// gets ready and a card that stops answering.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "core/errno.h"
#include "drivers/bus/isa.h"
#include "drivers/legacy/cs89x0/cs89x0.h"
#include "drivers/legacy/cs89x0/cs89x0_model.h"
#include "drivers/legacy/isa_bench.h"
#include "harness/hw_fixture.h"
#include "net/netdevice.h"

namespace {

using hw_test::bytes;
using hw_test::cs89x0_model;
using hw_test::printed;

const uint8_t MAC[6] = { 0x00, 0x20, 0x4b, 0x01, 0x02, 0x03 };

// The sum is taken modulo 0x10000: 0x1234 + 0x0001 + 0xedcb is exactly 0x10000, and two words of
// 0x8000 also wrap to zero.
TEST(cs89x0_tables, configuration_words_sum_to_zero) {
	struct row {
		uint16_t first, second, last;
		bool ok;
	} rows[] = {
		{ 0, 0, 0, true },
		{ 0x1234, 0x0001, 0xedcb, true },
		{ 0x8000, 0x8000, 0, true },
		{ 0x1234, 0, 0, false },
		{ 0xffff, 0, 0, false },
	};
	for (const row& r : rows) {
		uint16_t words[20] = {};
		words[0] = r.first;
		words[1] = r.second;
		words[19] = r.last;
		EXPECT_EQ(nimb::cs89x0_config_sum_ok(words), r.ok) << r.first;
	}
}

TEST(cs89x0_tables, cs8900_interrupt_selector_map) {
	const int expected[4] = { 10, 11, 12, 5 };
	for (uint16_t selector = 0; selector < 4; selector++)
		EXPECT_EQ(nimb::cs8900_irq(selector), expected[selector]) << selector;
}

// The model, the ISA device, the network device and `remove` come from the base fixture; this
// class only fixes the driver name for probing.
class cs89x0_bench : public hw_test::isa_bench<cs89x0_model> {
protected:
	int probe(uint16_t address) { return probe_at("cs89x0", address); }
};

// The model sits at 0x300 and is probed at 0x301. The first probe must fail without writing
// registers or reading the EEPROM. With the reset bits showing, the second must read exactly the
// 20 configuration words, starting at 0x1c.
TEST_F(cs89x0_bench, odd_address_needs_the_reset_bits_before_anything_else) {
	const int no_device = make_error(nimb::POSIX_ENODEV, nimb::FILENO_cs89x0, 0);
	model = std::make_unique<cs89x0_model>(0x300, MAC, 0x0001 | 0x20);
	EXPECT_EQ(probe(0x301), no_device);
	EXPECT_TRUE(model->pp.empty());
	EXPECT_TRUE(model->eeprom_reads.empty()) << "nothing touched";
	model->reset_pending = true;
	ASSERT_EQ(probe(0x301), 0);
	EXPECT_EQ(model->eeprom_reads.size(), 20u);
	EXPECT_EQ(model->eeprom_reads.front(), 0x1c);
}

TEST_F(cs89x0_bench, media_search_follows_the_configuration) {
	// In `adapter`, bits 0 to 2 mark 10BaseT, AUI and BNC as present, and 0x20, 0x40 or 0x60 names
	// the configured one; neither bit set means automatic. The cable flags say what really works,
	// and `shown` lists output that must appear in this order.
	struct row {
		const char* what;
		uint16_t adapter, autoneg;
		bool tp, aui, bnc;
		bool taken;
		std::vector<std::string> shown;
	} rows[] = {
		{ "configured for a medium it lacks", 0x0002 | 0x20, 0, true, true, true, false,
			{ "cs: EEPROM is configured for unavailable media\n" } },
		{ "automatic, 10BaseT first", 0x0007, 0, true, true, true, true,
			{ "attempting TP:", "using 10Base-T (RJ-45)\n" } },
		{ "automatic, down to BNC", 0x0007, 0, false, false, true, true,
			{ "attempting TP:", "attempting AUI:", " sending test packet failed", "attempting BNC:",
				" sending test packet succeeded", "using 10Base-2 (BNC)\n" } },
		{ "automatic, nothing works", 0x0007, 0, false, false, false, false,
			{ "attempting BNC:", "no media detected\n" } },
		{ "configured AUI without a cable, used anyway", 0x0002 | 0x40, 0x40, false, false, false, true,
			{ "attempting AUI:", "10Base-5 (AUI) has no cable\n", "using 10Base-5 (AUI)\n" } },
		{ "configured BNC without a cable", 0x0004 | 0x60, 0, true, true, false, false,
			{ "10Base-2 (BNC) has no cable\n", "no network cable attached to configured media\n" } },
	};
	for (const row& r : rows) {
		core_test::capture().output.clear();
		model = std::make_unique<cs89x0_model>(0x300, MAC, r.adapter);
		// The constructor already sealed the checksum, so changing word 7 needs a new seal or the
		// probe would stop at the checksum. The AUI row sets 0x40 here and is taken without a
		// cable, while the BNC row leaves it 0 and is refused.
		model->eeprom[0x1c + 7] = r.autoneg;
		model->seal_config();
		model->tp_link = r.tp;
		model->aui_cable = r.aui;
		model->bnc_cable = r.bnc;
		EXPECT_EQ(probe(0x300) == 0, r.taken) << r.what;
		std::string text = printed();
		size_t at = 0;
		for (const std::string& line : r.shown) {
			size_t found = text.find(line, at);
			EXPECT_NE(found, std::string::npos) << r.what << ": " << line;
			// The search moves past each match, which enforces the order. A missing line leaves
			// the position alone, so later lines are still checked.
			at = found == std::string::npos ? at : found + line.size();
		}
		if (r.taken)
			EXPECT_EQ(model->line_ctl() & 0xc0, 0xc0) << r.what << ": serial receive and transmit on";
		else
			EXPECT_EQ(model->line_ctl() & 0xc0, 0) << r.what;
		remove();
		// Checked after removal, so that faults raised while shutting down count too.
		EXPECT_EQ(model->faults, std::vector<std::string>{}) << r.what;
		// Destroy the model before the next row builds one at 0x300; assigning over it would
		// construct the new one first and have both mapped at once.
		model.reset();
	}
}

TEST_F(cs89x0_bench, bad_eeprom_stops_the_probe) {
	struct row {
		bool present, corrupt;
		const char* shown;
	} rows[] = { { false, false, "\ncs: no EEPROM...\n" }, { true, true, "\ncs: EEPROM checksum bad...\n" } };
	for (const row& r : rows) {
		core_test::capture().output.clear();
		model = std::make_unique<cs89x0_model>(0x300, MAC, 0x0001 | 0x20);
		model->eeprom_present = r.present;
		if (r.corrupt)
			model->eeprom[0x1c + 5] ^= 1;
		EXPECT_EQ(probe(0x300), make_error(nimb::POSIX_ENODEV, nimb::FILENO_legacy, 0));
		EXPECT_NE(printed().find(r.shown), std::string::npos) << r.shown;
		model.reset();
	}
}

TEST_F(cs89x0_bench, frames_both_ways_and_hostile_lengths) {
	// The last argument is the ISA configuration word; its value 3 is the interrupt selector,
	// which the map above turns into IRQ 5.
	model = std::make_unique<cs89x0_model>(0x300, MAC, 0x0001 | 0x20, 3);
	ASSERT_EQ(probe(0x300), 0);
	EXPECT_EQ(isa.dev.desc.irq, 5u) << "selector 3 on the CS8900";
	EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6), bytes(MAC, MAC + 6));
	EXPECT_EQ(model->ia[0], 0x2000);
	// This includes 0x0800 and 0x0400, the bits the model needs to accept broadcasts and frames to
	// its own address.
	EXPECT_EQ(model->pp[0x0104], 0x0d00);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// The odd length 61 exercises the half-used last word in both directions, and 1514 is the
	// longest frame the model takes without a fault.
	hw_test::exchange_frames(netdev, *model, MAC, { 60, 61, 1514 });

	const int oversize = make_error(nimb::POSIX_EMSGSIZE, nimb::FILENO_legacy, 0);
	struct rx_row {
		uint16_t length;
		uint32_t counted;
	} rx_rows[] = { { 3000, 1 }, { 0x7fff, 1 }, { 4, 0 }, { 13, 0 } };
	for (const rx_row& r : rx_rows) {
		uint32_t before = hw_test::error_count(netdev->rx_stats, oversize);
		uint32_t skipped = model->skipped;
		// Set before `receive`, which copies the override into the queued frame and clears it, so
		// each row has to set it again.
		model->rx_length_override = r.length;
		ASSERT_TRUE(model->receive(hw_test::frame_to(MAC, 100, 3)));
		nimb::net_device_poll(netdev);
		EXPECT_TRUE(hw_test::take_received(netdev).empty()) << r.length;
		// Only a write of the skip bit raises this count. Reading the frame to its end would also
		// empty the queue but leave the count unchanged.
		EXPECT_EQ(model->skipped, skipped + 1) << r.length;
		EXPECT_EQ(hw_test::error_count(netdev->rx_stats, oversize) - before, r.counted) << r.length;
	}

	const int timed_out = make_error(nimb::POSIX_ETIMEDOUT, nimb::FILENO_cs89x0, 0);
	const int failed = make_error(nimb::POSIX_EIO, nimb::FILENO_cs89x0, 0);
	struct tx_row {
		bool never_ready, dead;
		int rc;
	} tx_rows[] = { { true, false, timed_out }, { false, true, failed } };
	for (const tx_row& r : tx_rows) {
		model->tx_never_ready = r.never_ready;
		model->dead = r.dead;
		model->sent.clear();
		uint32_t before = hw_test::error_count(netdev->tx_stats, r.rc);
		// Sending returns 0 even though the transmit fails; the failure shows only in the transmit
		// statistics, compared as a difference because they accumulate.
		ASSERT_EQ(hw_test::send_frame(netdev, hw_test::frame_from(MAC, 200, 4)), 0);
		EXPECT_EQ(hw_test::error_count(netdev->tx_stats, r.rc) - before, 1u);
		EXPECT_TRUE(model->sent.empty());
		// The card must answer again before removal: a dead model ignores writes, so the reset
		// checked below would never reach it.
		model->tx_never_ready = model->dead = false;
	}
	remove();
	EXPECT_EQ(model->line_ctl() & 0xc0, 0) << "disable resets the chip";
}

} // namespace
