// The bit-bashing helpers against devices decoded from their lines: I2C,
// SPI and three-wire EEPROMs, MDIO frames and a clause-22 PHY, and the
// block-wise split of non-volatile storage access.
#include <gtest/gtest.h>

#include <vector>

#include "core/errno.h"
#include "core/nvs.h"
#include "drivers/net/i2c_bit.h"
#include "drivers/net/mii.h"
#include "drivers/net/spi_bit.h"
#include "harness/hw_fixture.h"
#include "harness/line_models.h"
#include "net/netdevice.h"
#include "net/test_netdev.h"

namespace {

using hw_test::line_model;

class bitbash_bench : public hw_test::hw_fixture {};

// ---- I2C ----

constexpr nimb::i2c_target eeprom_24c02 = { 0x50, 1, 1 };

TEST_F(bitbash_bench, i2c_bytes_written_read_back_each_in_its_own_transaction) {
	hw_test::i2c_eeprom_model model;
	nimb::i2c_bitbash_master master{};
	ASSERT_EQ(nimb::i2c_bitbash_setup(&master, &line_model::operations), 0);
	const uint8_t data[3] = { 0xde, 0x01, 0x7f };
	ASSERT_EQ(master.i2c.write(&master.i2c, &eeprom_24c02, 0x10, data, 3), 0);
	EXPECT_EQ(model.memory[0x10], 0xde);
	EXPECT_EQ(model.memory[0x12], 0x7f);
	uint8_t back[4] = {};
	// Reading starts one byte before the written data, so the blank 0xff in front shows that
	// nothing was shifted or written too early.
	ASSERT_EQ(master.i2c.read(&master.i2c, &eeprom_24c02, 0x0f, back, 4), 0);
	EXPECT_EQ(back[0], 0xff);
	EXPECT_EQ(back[1], 0xde);
	EXPECT_EQ(back[2], 0x01);
	EXPECT_EQ(back[3], 0x7f);
	// Every opening of the lines must be matched by a closing, whichever way a transfer ends.
	EXPECT_EQ(model.opens, model.closes);
}

TEST_F(bitbash_bench, i2c_empty_write_still_addresses_the_device) {
	hw_test::i2c_eeprom_model model;
	nimb::i2c_bitbash_master master{};
	ASSERT_EQ(nimb::i2c_bitbash_setup(&master, &line_model::operations), 0);
	// The set-up already puts conditions on the bus, so only the difference from here on belongs
	// to the write.
	unsigned int starts = model.starts, stops = model.stops;
	// With no data the null pointer is never read. What remains is start, device address and stop,
	// which makes an empty write usable as a test for presence.
	EXPECT_EQ(master.i2c.write(&master.i2c, &eeprom_24c02, 0, nullptr, 0), 0);
	EXPECT_EQ(model.starts - starts, 1u);
	EXPECT_EQ(model.stops - stops, 1u);
	EXPECT_EQ(model.address_bytes, 1u);
}

TEST_F(bitbash_bench, i2c_device_that_never_acknowledges_fails_after_its_address) {
	hw_test::i2c_eeprom_model model;
	// Set before the set-up, which still succeeds: it only frees the bus and needs no answer from
	// a device.
	model.never_ack = true;
	nimb::i2c_bitbash_master master{};
	ASSERT_EQ(nimb::i2c_bitbash_setup(&master, &line_model::operations), 0);
	uint8_t byte = 0;
	EXPECT_EQ(master.i2c.read(&master.i2c, &eeprom_24c02, 0, &byte, 1),
		nimb::make_error(nimb::POSIX_EIO, nimb::FILENO_i2c_bit, 0));
	// Without an acknowledge the transfer ends at the device address; the byte offset is not sent.
	EXPECT_EQ(model.address_bytes, 1u);
	EXPECT_EQ(model.stops, 2u);	// the set-up's and the failed read's
}

TEST_F(bitbash_bench, i2c_stuck_data_line_is_clocked_free_or_reported) {
	struct {
		unsigned int stuck;
		bool freed;
	} cases[] = { { 0, true }, { 31, true }, { 40, false } };
	// The last two cases bracket the helper's patience: a line that lets go after 31 clocks is
	// recovered, one that needs 40 is reported as a timeout.
	for (auto& c : cases) {
		hw_test::i2c_eeprom_model model;
		model.stuck_clocks = c.stuck;
		nimb::i2c_bitbash_master master{};
		int rc = nimb::i2c_bitbash_setup(&master, &line_model::operations);
		EXPECT_EQ(rc, c.freed ? 0 : nimb::make_error(nimb::POSIX_ETIMEDOUT, nimb::FILENO_i2c_bit, 0)) << c.stuck;
		// Installed either way.
		EXPECT_NE(master.i2c.read, nullptr);
		EXPECT_NE(master.i2c.write, nullptr);
	}
}

// ---- SPI and three-wire EEPROMs ----

struct spi_rig {
	nimb::spi_bitbash_master master{};
	nimb::spi_eeprom eeprom{};
	// The command and address lengths are those of the part under test. An address_len of 0 means
	// it is not known yet and is left to detection.
	explicit spi_rig(uint32_t mode, unsigned int command_len, unsigned int address_len) {
		master.bus.mode = mode;
		master.basher.op = &line_model::operations;
		master.endianness = nimb::SPI_BIT_BIG_ENDIAN;
		nimb::spi_bitbash_setup(&master);
		// This points into the rig itself, so a rig must stay where it was built and not be
		// copied.
		eeprom.bus = &master.bus;
		eeprom.command_len = command_len;
		eeprom.address_len = address_len;
	}
};

TEST_F(bitbash_bench, spi_eeprom_write_waits_out_the_busy_part_and_reads_back) {
	hw_test::spi_eeprom_model model;
	spi_rig rig(nimb::SPI_MODE_0, 8, 16);
	// The first three values are the word size as a power of two, the size and the block size:
	// single bytes, 512 of them, in blocks of 16. Five bytes from 0x20 stay in one block, so there
	// is one write and one wait.
	rig.eeprom.nvs = { 0, 512, 16, nimb::spi_eeprom_read, nimb::spi_eeprom_write };
	const uint8_t data[5] = { 1, 2, 3, 0x80, 0xfe };
	ASSERT_EQ(nimb::nvs_device_write(&rig.eeprom.nvs, 0x20, data, sizeof(data)), 0);
	EXPECT_EQ(model.status_reads, 4u);	// busy three times, then ready
	// Most significant bit first over the whole buffer: its last byte
	// goes out first.
	EXPECT_EQ(model.memory[0x20], 0xfe);
	EXPECT_EQ(model.memory[0x20 + 4], 0x01);
	uint8_t back[5] = {};
	ASSERT_EQ(nimb::nvs_device_read(&rig.eeprom.nvs, 0x20, back, sizeof(back)), 0);
	EXPECT_EQ(std::vector<uint8_t>(back, back + 5), std::vector<uint8_t>(data, data + 5));
}

TEST_F(bitbash_bench, spi_eeprom_busy_past_fifty_polls_times_out) {
	hw_test::spi_eeprom_model model;
	// More than the fifty polls the helper allows, so the limit is reached and not the model's
	// readiness.
	model.busy_polls = 60;
	spi_rig rig(nimb::SPI_MODE_0, 8, 16);
	rig.eeprom.nvs = { 0, 512, 16, nimb::spi_eeprom_read, nimb::spi_eeprom_write };
	uint8_t byte = 0x42;
	EXPECT_EQ(nimb::spi_eeprom_write(&rig.eeprom.nvs, 0, &byte, 1),
		nimb::make_error(nimb::POSIX_ETIMEDOUT, nimb::FILENO_spi_bit, 0));
	EXPECT_EQ(model.status_reads, 50u);
}

// A three-wire part puts out a zero once it has the last address bit, so the clocks needed to see
// that zero give the address length. Both lengths are tried with a memory of matching size, 64 or
// 256 words.
TEST_F(bitbash_bench, three_wire_address_length_is_counted_from_the_dummy_zero) {
	for (unsigned int bits : { 6u, 8u }) {
		hw_test::eeprom3w_model model;
		model.address_bits = bits;
		model.memory.assign(size_t{1} << bits, 0xffff);
		model.memory[3] = 0xbeef;
		spi_rig rig(nimb::SPI_MODE_0 | nimb::SPI_MODE_SSPOL, 3, 0);
		rig.eeprom.nvs = { 1, 1u << bits, 1, nimb::eeprom3w_read, nimb::eeprom3w_write };
		ASSERT_EQ(nimb::eeprom3w_detect_addrlen(&rig.eeprom), 0);
		EXPECT_EQ(rig.eeprom.address_len, bits);
		uint16_t word = 0;
		// The address counts words but the length counts bytes: 2 bytes are one word.
		ASSERT_EQ(nimb::nvs_device_read(&rig.eeprom.nvs, 3, &word, 2), 0);
		EXPECT_EQ(word, 0xbeef);
		uint16_t words[2] = { 0x1234, 0xa5a5 };
		// Four bytes are two words, and a block holds one, so this becomes two writes, to 8 and 9.
		ASSERT_EQ(nimb::nvs_device_write(&rig.eeprom.nvs, 8, words, 4), 0);
		EXPECT_EQ(model.memory[8], 0x1234);
		EXPECT_EQ(model.memory[9], 0xa5a5);
	}
}

TEST_F(bitbash_bench, three_wire_detection_without_a_part_is_bounded) {
	hw_test::eeprom3w_model model;
	// No part ever pulls the line to zero, so detection has to end by its own limit. The length
	// must then stay 0 instead of keeping the last guess.
	model.present = false;
	spi_rig rig(nimb::SPI_MODE_0 | nimb::SPI_MODE_SSPOL, 3, 0);
	rig.eeprom.nvs = { 1, 64, 1, nimb::eeprom3w_read, nimb::eeprom3w_write };
	EXPECT_EQ(nimb::eeprom3w_detect_addrlen(&rig.eeprom),
		nimb::make_error(nimb::POSIX_ENODEV, nimb::FILENO_spi_bit, 0));
	EXPECT_EQ(rig.eeprom.address_len, 0u);
}

// ---- MDIO and the PHY ----

struct mdio_rig {
	nimb::mdio_bitbash_master master{};
	nimb::mii_phy phy{};
	mdio_rig() {
		master.basher.op = &line_model::operations;
		nimb::mdio_bitbash_setup(&master);
		// As in spi_rig, the PHY points into its own rig, which must not be moved.
		phy.mdio = &master.mdio;
	}
};

TEST_F(bitbash_bench, mdio_frames_find_the_phy_and_read_its_registers) {
	struct {
		unsigned int address;
		int rc;
		unsigned int found;
		size_t reads;
	} cases[] = { { 0, 0, 0, 1 }, { 5, 0, 5, 1 }, { 40, nimb::make_error(nimb::POSIX_ENOENT, nimb::FILENO_mii, 0), 31, 0 } };
	for (auto& c : cases) {
		hw_test::phy_model model;
		model.address = c.address;
		mdio_rig rig;
		EXPECT_EQ(nimb::mii_phy_find(&rig.phy), c.rc) << c.address;
		EXPECT_EQ(rig.phy.address, c.found);
		EXPECT_EQ(model.reads.size(), c.reads);
		EXPECT_EQ(model.bad_frames, 0u);
	}
}

TEST_F(bitbash_bench, phy_reset_waits_for_the_bit_to_clear_then_restarts_autonegotiation) {
	hw_test::phy_model model;
	model.reset_ticks = 3;
	mdio_rig rig;
	rig.phy.address = model.address;
	ASSERT_EQ(nimb::mii_phy_reset(&rig.phy), 0);
	// The reset write, then the restart with auto-negotiation enabled.
	ASSERT_EQ(model.writes.size(), 2u);
	EXPECT_EQ(model.regs[nimb::MII_BMCR] & (nimb::BMCR_RESET | nimb::BMCR_ANENABLE), nimb::BMCR_ANENABLE);
	// Three polls at least, as the bit clears only after three ticks. The upper bound leaves room
	// for reads around the restart without allowing endless polling.
	EXPECT_GE(model.reads.size(), 3u);
	EXPECT_LE(model.reads.size(), 6u);
	EXPECT_EQ(model.bad_frames, 0u);
}

TEST_F(bitbash_bench, phy_reset_bit_that_never_clears_times_out) {
	hw_test::phy_model model;
	// Far more ticks than the helper polls, so the bit never clears within the test and exactly
	// 500 reads are made.
	model.reset_ticks = 1u << 30;
	mdio_rig rig;
	rig.phy.address = model.address;
	EXPECT_EQ(nimb::mii_phy_reset(&rig.phy), nimb::make_error(nimb::POSIX_ETIMEDOUT, nimb::FILENO_mii, 0));
	EXPECT_EQ(model.reads.size(), 500u);
}

// Clause-45 frames, driven on the lines by hand (the helpers speak clause
// 22 only): the model's MMD registers through address, write, read and
// read-with-increment frames.
struct clause45_master {
	nimb::bitbash_device basher{ &line_model::operations };
	// Sends the lowest count bits of value, highest first, and returns what was on the line
	// meanwhile. The same loop serves both directions; whether the value reaches the line depends
	// on the drive bit set by the caller.
	uint32_t bits(uint32_t value, unsigned int count) {
		uint32_t got = 0;
		for (int i = static_cast<int>(count) - 1; i >= 0; i--) {
			nimb::bitbash_write_bit(&basher, nimb::MII_BIT_MDIO, (value >> i) & 1);
			// Sampled before the rising edge, because the clock pulse moves the other side on to
			// its next bit.
			got = got << 1 | (nimb::bitbash_read_bit(&basher, nimb::MII_BIT_MDIO) ? 1 : 0);
			nimb::bitbash_write_bit(&basher, nimb::MII_BIT_MDC, 1);
			nimb::bitbash_write_bit(&basher, nimb::MII_BIT_MDC, 0);
		}
		return got;
	}
	// op is 0 for address, 1 for write, 2 for read with increment and 3 for read. The result means
	// something only for the two reads.
	uint16_t frame(unsigned int op, unsigned int port, unsigned int mmd, uint16_t data) {
		bool read = op == 3 || op == 2;
		nimb::bitbash_write_bit(&basher, nimb::MII_BIT_DRIVE, 1);
		bits(0xffffffff, 32);
		bits(op, 4);	// ST 00 and the opcode
		bits(port, 5);
		bits(mmd, 5);
		// The line is let go before the turnaround of a read, so that the PHY can drive it. For a
		// write the master keeps it and sends the turnaround as 1, 0.
		nimb::bitbash_write_bit(&basher, nimb::MII_BIT_DRIVE, !read);
		bits(2, 2);
		auto got = static_cast<uint16_t>(bits(read ? 0 : data, 16));
		nimb::bitbash_write_bit(&basher, nimb::MII_BIT_DRIVE, 0);
		return got;
	}
};

TEST_F(bitbash_bench, clause45_frames_reach_the_mmd_registers) {
	hw_test::phy_model model;
	clause45_master m;
	m.frame(0, model.address, 1, 0x0007);		// address 7 of MMD 1
	m.frame(1, model.address, 1, 0xbeef);		// write it
	// The key has the MMD above the 16-bit register number, so register 8 of MMD 1 is 0x10008.
	model.mmd[1 << 16 | 8] = 0x1234;
	m.frame(0, model.address, 1, 0x0007);
	EXPECT_EQ(m.frame(2, model.address, 1, 0), 0xbeef);	// read, then address 8
	EXPECT_EQ(m.frame(3, model.address, 1, 0), 0x1234);
	// An undriven line reads as ones, so silence gives 0xffff; it does not count among the reads
	// below.
	EXPECT_EQ(m.frame(3, model.address + 1, 1, 0), 0xffff);	// nobody there
	EXPECT_EQ(model.mmd_reads.size(), 2u);
	EXPECT_EQ(model.bad_frames, 0u);
}

class phy_link : public netdev_test::netdev_fixture {};

TEST_F(phy_link, link_bit_becomes_the_device_link_and_a_failed_read_changes_nothing) {
	auto& dev = add(1);
	hw_test::phy_model model;
	mdio_rig rig;
	rig.phy.address = model.address;
	model.regs[nimb::MII_BMSR] = nimb::BMSR_LSTATUS;
	EXPECT_EQ(nimb::mii_phy_check_link(&rig.phy, dev.netdev), 0);
	EXPECT_TRUE(nimb::netdev_link_ok(dev.netdev));
	model.regs[nimb::MII_BMSR] = 0;
	EXPECT_EQ(nimb::mii_phy_check_link(&rig.phy, dev.netdev), 0);
	EXPECT_FALSE(nimb::netdev_link_ok(dev.netdev));
	// A read that fails leaves the state alone.
	static const nimb::mii_phy_operations failing = {
		[](nimb::mdio_interface*, unsigned int, unsigned int) { return -5; },
		[](nimb::mdio_interface*, unsigned int, unsigned int, unsigned int) { return 0; },
	};
	nimb::mdio_interface broken = { &failing };
	nimb::mii_phy bad = { &broken, 1 };
	// The link is set up first so that a misread error would show. Taken as a register value, -5
	// has the link bit, 0x0004, clear and would bring the link down.
	nimb::net_device_link_up(dev.netdev);
	EXPECT_EQ(nimb::mii_phy_check_link(&bad, dev.netdev), -5);
	EXPECT_TRUE(nimb::netdev_link_ok(dev.netdev));
}

// ---- storage pieces ----

struct recorded_piece {
	unsigned int address;
	size_t length;
};
// The callback is a plain function pointer and cannot carry state, so the pieces are collected
// here and the test has to clear them first.
std::vector<recorded_piece> pieces;

int record_read(nimb::nvs_device*, unsigned int address, void* data, size_t len) {
	pieces.push_back({ address, len });
	std::memset(data, 0, len);
	return 0;
}

TEST(nvs_device, reads_split_at_block_boundaries) {
	pieces.clear();
	// Words of two bytes in blocks of 16 words. From word 10 there are 6 words, 12 bytes, up to
	// the boundary; the other 28 bytes are 14 words from 16 on and fit in one block.
	nimb::nvs_device nvs = { 1, 64, 16, record_read, nullptr };
	uint8_t buffer[40];
	ASSERT_EQ(nimb::nvs_device_read(&nvs, 10, buffer, sizeof(buffer)), 0);
	ASSERT_EQ(pieces.size(), 2u);
	EXPECT_EQ(pieces[0].address, 10u);
	EXPECT_EQ(pieces[0].length, 12u);
	EXPECT_EQ(pieces[1].address, 16u);
	EXPECT_EQ(pieces[1].length, 28u);
}

} // namespace
