// A register-level Falcon controller on the fake PCI bus: 128-bit
// registers as 32-bit words, the buffer table naming the ring pages, an
// SPI master with a serial flash and EEPROM behind it, an MDIO master with
// a PHY's registers behind it, the 10 Gb/s MAC's
// reset and link status, and event, receive and transmit rings in host
// memory.  Device accesses to free heap memory are faults (heap_dma.h).
//
// Assumed where the controller's behaviour is not described: registers
// keep what was written; an MDIO command completes at once (PHY registers
// never written read 0); the self-clearing bits (global reset bit 0, the
// SPI start bit, register 0x630 bit 3, the 10 Gb/s MAC's core reset and
// reset bits) read as clear at once; a global reset clears every register;
// a queue is enabled while its descriptor-pointer table entry is non-zero
// and not a flush (event queue: bit 23 of word 0); the SPI start bit runs
// the read command (3, with address bit 8 in command bit 3 for the
// 512-byte EEPROM) and ignores others; a transmit descriptor is sent when
// the doorbell passes it, with one transmit event naming the last one
// sent; a frame goes into the oldest posted receive descriptor with one
// receive event; an event is written only into an empty (all-ones) entry;
// the 10 Gb/s MAC's status (register 0x16) and fault register (0xF) follow
// the cable; the SPI start bit also runs write enable (6), write (2, with
// the same address bit 8) and read status (5, always ready); the board's
// I2C lines are GPIO bits 24 (SCL) and 27 (SDA), driven low while set and
// read back at bits 8 and 11; the power monitor at 0x4e reads back at
// register 5 what was written to register 0x0b; the I/O expander at 0x74
// reports power good (input port 1, bit 0) after `power_pulses` pulses of
// its output port (0xa1 then 0xa0), never when that is 0; a clause-45
// reset (register 0 bit 15) and MMD 3's register 0xC004 bit 14 clear as
// they are written (unless held), every MMD's register 1 bit 2 and MMD 4's
// register 0x18 bit 12 read set while the cable is in; the port address
// of an MDIO identity is not decoded (a device number past the 5-bit
// field lands on the device its low bits name).
#pragma once

#include <cstdint>
#include <set>
#include <unordered_map>
#include <vector>

#include "harness/line_models.h"
#include "platform/host/host_io.h"
#include "platform/host/host_pci.h"

namespace hw_test {

struct falcon_board_monitor : i2c_eeprom_model {
	bool echo = true;
	falcon_board_monitor() { address = 0x4e; }

protected:
	void written(uint8_t reg) override {
		if (reg == 0x0b && echo)
			memory[5] = memory[0x0b];
	}
};

struct falcon_board_expander : i2c_eeprom_model {
	unsigned int power_pulses = 2, pulses = 0;
	falcon_board_expander() {
		address = 0x74;
		memory[1] = 0;
	}

protected:
	void written(uint8_t reg) override {
		if (reg != 2)
			return;
		if (last == 0xa1 && memory[2] == 0xa0 && power_pulses && ++pulses >= power_pulses)
			memory[1] |= 1;
		last = memory[2];
	}

private:
	uint8_t last = 0xff;
};

struct falcon_model {
	static constexpr uint64_t BAR = 0xe0000000;
	static constexpr size_t BAR_SIZE = 0x4000000;

	// Revision 2 is B0.
	explicit falcon_model(uint16_t device = 0x0710, uint8_t revision = 2, uint32_t busdevfn = 0x60);
	~falcon_model();
	falcon_model(const falcon_model&) = delete;
	falcon_model& operator=(const falcon_model&) = delete;

	nimb::host_pci_function* fn = nullptr;
	bool asic = true, ten_g = true, has_flash = true, has_eeprom = true;
	std::vector<uint8_t> flash = std::vector<uint8_t>(128 * 1024, 0xff);
	std::vector<uint8_t> eeprom = std::vector<uint8_t>(8 * 1024, 0xff);
	bool link_up = true;
	// PHY registers behind the MDIO master: clause 22 by register,
	// clause 45 by device << 16 | register.
	std::unordered_map<uint32_t, uint16_t> mdio;
	std::set<uint32_t> mmd_reset_stuck;	// devices whose reset never ends
	bool c004_stuck = false;
	// Writes the MAC address and a boot record into the flash.
	void write_config(const uint8_t mac[6], uint16_t magic = 0xfa1c, uint16_t version = 2, uint8_t phy_type = 5,
		uint8_t board_type = 2, std::vector<uint8_t>* store = nullptr);

	uint32_t word(uint32_t offset) const;
	bool receive(const std::vector<uint8_t>& frame);
	// An event as a hostile controller would write it.
	bool event(uint64_t value);
	// A receive event for the oldest posted descriptor, nothing written
	// to the buffer.
	bool rx_event(uint32_t length, bool ok = true);
	void set_link(bool up) { link_up = up; }

	falcon_board_monitor monitor;
	falcon_board_expander expander;

	std::vector<std::vector<uint8_t>> sent;
	uint32_t dma_faults = 0;
	uint32_t resets = 0;
	uint32_t rx_head = 0, rx_posted = 0, tx_head = 0, ev_write = 0;

	uint64_t ring_page(unsigned int index) const;
	uint64_t ev_ring() const;
	uint64_t rx_ring() const;
	uint64_t tx_ring() const;

	bool dma_read(uint64_t address, void* out, size_t length);
	bool dma_write(uint64_t address, const void* in, size_t length);
	uint64_t read(uint32_t offset, unsigned int width);
	void write(uint32_t offset, unsigned int width, uint64_t value);

private:
	void spi(uint32_t command);
	void gpio(uint32_t value);
	bool scl = true, sda = true, write_enabled = false;
	void mdio_command(uint32_t command);
	void transmit(uint32_t write);
	std::unordered_map<uint32_t, uint32_t> words;
	nimb::host_io_handler handler{};
	void* window = nullptr;
};

} // namespace hw_test
