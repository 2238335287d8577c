// The SMC9000 driver on its SMC91C94 port model: chip names (a table),
// detection, frames both ways with odd lengths by the control byte, full
// size, and the hostile table: receive errors, byte counts that underflow
// or pass the buffer, allocations that fail or never finish, transmits
// that fail or never complete.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "core/errno.h"
#include "drivers/bus/isa.h"
#include "drivers/legacy/smc9000/smc9000.h"
#include "drivers/legacy/smc9000/smc9000_model.h"
#include "drivers/legacy/isa_bench.h"
#include "harness/hw_fixture.h"
#include "net/netdevice.h"
#include "platform/host/host_io.h"

namespace {

using hw_test::bytes;
using hw_test::smc9000_model;
using hw_test::printed;

const uint8_t MAC[6] = { 0x00, 0x00, 0xc0, 0x11, 0x22, 0x33 };

// Both halves of the revision byte matter: 0x45 and 0x46 share the high digit but name different
// chips. A null name marks values the lookup must refuse.
TEST(smc9000_tables, chip_names_by_id_and_revision) {
	struct row {
		uint16_t revision;
		const char* name;
	} rows[] = {
		{ 0x33, "SMC91C90/91C92" }, { 0x45, "SMC91C94" }, { 0x46, "SMC91C96" }, { 0x59, "SMC91C95" },
		{ 0x70, "SMC91C100" }, { 0x80, "SMC91C100FD" }, { 0x91, "SMC91C11xFD" }, { 0x60, nullptr },
		{ 0x20, nullptr },
	};
	for (const row& r : rows) {
		const char* name = nimb::smc9000_chip_name(r.revision);
		if (r.name)
			EXPECT_STREQ(name, r.name) << std::hex << r.revision;
		else
			EXPECT_EQ(name, nullptr) << std::hex << r.revision;
	}
}

class smc9000_bench : public hw_test::isa_bench<smc9000_model> {
protected:
	// The model has to exist before the probe, since its constructor maps the ports that the
	// driver reads.
	int probe(uint8_t revision = 0x46) {
		model = std::make_unique<smc9000_model>(0x3e0, MAC, revision);
		return probe_at("SMC9000", 0x3e0);
	}
};

TEST_F(smc9000_bench, detection_needs_a_named_chip) {
	// The driver class, file number 0x2b.
	EXPECT_EQ(probe(0x60), make_error(nimb::POSIX_ENODEV, nimb::file_number(nimb::ERRCLASS_DRIVER, 0x2b), 0));
	// Assigning a new model would construct it before destroying the old one, leaving two mapped
	// at the same ports for a moment, so the old one goes first.
	model.reset();
	ASSERT_EQ(probe(0x46), 0);
	EXPECT_NE(printed().find("SMC9000 Version 0.99 98-09-30\n"), std::string::npos);
	// Revision byte 0x46 shows up twice here, as the chip name and as "rev:6".
	EXPECT_NE(printed().find("SMC91C96 rev:6 I/O port:3E0 Interface:TP RAM:6144 bytes \n"), std::string::npos);
	EXPECT_NE(printed().find("No PHY found\n"), std::string::npos);
	EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6), bytes(MAC, MAC + 6));
	// Bit 0 of `tcr` and bit 0x100 of `rcr` are the enables the model looks at, so both directions
	// are on after the probe.
	EXPECT_EQ(model->tcr, 0x81);
	EXPECT_EQ(model->rcr, 0x300);
}

// Each row presets the PHY's status output and checks the last PHY control value: 0x80 there adds
// 0x2000 for 100 Mbit/s and 0x40 adds 0x1000 for full duplex, on top of 0x08ac.
TEST_F(smc9000_bench, phy_is_found_reset_advertised_and_its_speed_set) {
	struct row {
		uint16_t status_output;
		uint16_t control;
	} rows[] = {
		// 100 Mbit/s full duplex, 100 half, 10 full, 10 half.
		{ 0xc0, 0x38ac }, { 0x80, 0x28ac }, { 0x40, 0x18ac }, { 0x00, 0x08ac },
	};
	for (const row& r : rows) {
		// Output from the row before would otherwise satisfy the search for the PHY name.
		core_test::capture().output.clear();
		model = std::make_unique<smc9000_model>(0x3e0, MAC, uint8_t{ 0x91 });
		model->phy = true;
		// Bits 14-11 are the four abilities; moved down by 6 they give 0x1e0, and with the
		// selector 1 the advertised 0x01e1. Bit 5 is the standard flag for negotiation complete,
		// so it already reads as finished.
		model->phy_regs[1] = 0x7800 | 0x20;
		model->phy_regs[2] = 0x0016;
		model->phy_regs[3] = 0xf841;
		model->phy_regs[0x12] = r.status_output;
		ASSERT_EQ(probe_at("SMC9000", 0x3e0), 0);
		EXPECT_NE(printed().find("PHY=LAN83C183 (LAN91C111 Internal)\n"), std::string::npos);
		// Reset, the status output mask, the abilities of status bits
		// 14-11 advertised, negotiation restarted.
		EXPECT_EQ(model->phy_writes, (std::vector<std::pair<unsigned int, uint16_t>>{
						     { 0, 0x8000 }, { 0x13, 0x3fc0 }, { 4, 0x01e1 }, { 0, 0x1200 } }));
		EXPECT_EQ(model->phy_control, (std::vector<uint16_t>{ 0x38ac, r.control })) << std::hex << r.status_output;
		remove();
		// Checked after the removal, so that port accesses made while removing the driver count
		// too.
		EXPECT_EQ(model->faults, std::vector<std::string>{});
		model.reset();
	}
}

TEST_F(smc9000_bench, frames_both_ways_odd_lengths_by_the_control_byte) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// An even and an odd length at each end of the range: 60 and 61 both have byte count 66, while
	// 1513 and 1514 have 1518 and 1520.
	hw_test::exchange_frames(netdev, *model, MAC, { 60, 61, 1513, 1514 });
}

TEST_F(smc9000_bench, hostile_counts_and_a_stuck_mmu_give_errors_or_counted_drops) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	const int oversize = make_error(nimb::POSIX_EMSGSIZE, nimb::FILENO_legacy, 0);
	struct rx_row {
		const char* what;
		uint16_t status, count;
		uint32_t counted;
		const char* shown;
	} rx_rows[] = {
		{ "a receive error", 0x8000, 0xffff, 0, "SMC9000: RX error\n" },
		{ "a count below the packet's own words", 0, 4, 0, nullptr },
		{ "a count of nothing", 0, 0, 0, nullptr },
		{ "a count past the buffer", 0, 0x7fe, 1, nullptr },
	};
	for (const auto& r : rx_rows) {
		core_test::capture().output.clear();
		// The statistics add up over the rows, so the difference is compared and not the total.
		uint32_t before = hw_test::error_count(netdev->rx_stats, oversize);
		model->rx_status_override = r.status;
		model->rx_count_override = r.count;
		ASSERT_TRUE(model->receive(hw_test::frame_to(MAC, 100, 3))) << r.what;
		nimb::net_device_poll(netdev);
		nimb::net_device_poll(netdev);
		EXPECT_TRUE(hw_test::take_received(netdev).empty()) << r.what;
		EXPECT_EQ(hw_test::error_count(netdev->rx_stats, oversize) - before, r.counted) << r.what;
		if (r.shown)
			EXPECT_EQ(printed(), r.shown);
	}

	// Allocation and transmit hostility; the allocation that never
	// finishes runs its 30 tries of 5120 ticks.
	nimb::host_io_watchdog(100000, 200 * 1024);
	struct tx_row {
		const char* what;
		bool alloc_never, alloc_fails, tx_fails, tx_never;
		int rc;
		const char* shown;
	} tx_rows[] = {
		{ "an allocation that fails", false, true, false, false, make_error(nimb::POSIX_ENOBUFS, nimb::FILENO_smc9000, 0),
			"SMC9000: Memory allocation failed. \n" },
		{ "an allocation that never finishes", true, false, false, false,
			make_error(nimb::POSIX_ETIMEDOUT, nimb::FILENO_smc9000, 0),
			"SMC9000: Memory allocation timed out, resetting MMU.\n" },
		{ "a transmit that fails", false, false, true, false, make_error(nimb::POSIX_EIO, nimb::FILENO_smc9000, 0),
			nullptr },
		{ "a transmit that never completes", false, false, false, true,
			make_error(nimb::POSIX_ETIMEDOUT, nimb::FILENO_smc9000, 0), "SMC9000: TX timed out, resetting board\n" },
	};
	for (const auto& r : tx_rows) {
		core_test::capture().output.clear();
		model->alloc_never = r.alloc_never;
		model->alloc_fails = r.alloc_fails;
		model->tx_fails = r.tx_fails;
		model->tx_never = r.tx_never;
		model->sent.clear();
		uint32_t before = hw_test::error_count(netdev->tx_stats, r.rc);
		// Sending returns 0 even in these rows; the failure appears as one more error of the
		// expected code in the transmit statistics.
		ASSERT_EQ(hw_test::send_frame(netdev, hw_test::frame_from(MAC, 100, 4)), 0) << r.what;
		EXPECT_EQ(hw_test::error_count(netdev->tx_stats, r.rc) - before, 1u) << r.what;
		EXPECT_TRUE(model->sent.empty()) << r.what;
		if (r.shown)
			EXPECT_NE(printed().find(r.shown), std::string::npos) << r.what;
		// The flags stay set until changed, and the frame sent after the loop needs them all off.
		model->alloc_never = model->alloc_fails = model->tx_fails = model->tx_never = false;
		if (r.tx_never) {
			// The board was reset and runs again.
			EXPECT_EQ(model->tcr, 0x81);
			EXPECT_EQ(model->rcr, 0x300);
		}
	}
	// A failed transmit re-enabled the transmitter: frames go out again.
	bytes f = hw_test::frame_from(MAC, 1514, 5);
	model->sent.clear();
	ASSERT_EQ(hw_test::send_frame(netdev, f), 0);
	EXPECT_EQ(model->sent, std::vector<bytes>{ f });
}

} // namespace
