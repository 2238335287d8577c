// A register-level Davicom DM9100/DM9102/DM9009/DM9132 on the fake PCI bus,
// for both of its drivers: the CRs (CRn at n x 8 in I/O space) in a
// register file, the serial ROM and the PHY at address 1 on CR9's lines
// (line models), the DM9132's 16-bit PHY registers at 0x80 + 4 x register,
// and chained descriptors walked through device addresses (see
// low_dma.h).
//
// The registers, bits and descriptors are the chip's as documented: CR0
// bit 0 reset; CR1 transmit poll; CR2 receive poll; CR3 and CR4 the
// receive and transmit lists; CR6 bit 1 receive start, bit 13 transmit
// start; CR9: the serial ROM with 0x4800 (0x1 chip select, 0x2 clock, 0x4
// data in, 0x8 data out), the MII with bit 16 clock, 17 data out, 18 read
// enable, 19 data in.  Descriptors are {status (bit 31 owned; receive:
// bits 16-29 length with the CRC, bit 15 error summary, bits 8-9 last and
// first), control (bits 0-10 size; bit 24 chained; bit 25 end of ring;
// bits 29-30 first and last segment; bit 27 setup frame), buffer, next}.
//
// Assumed where the chip's behaviour is not described: CR5 shows the
// receive (bits 17-19) and transmit (bits 20-22) processes running while
// started, as the Tulip's does (never stopped with `stuck`); a reset
// stops both; the PHY answers each rising clock edge at once (its output
// changes after the rise, as MDIO PHYs do, so a driver sampling with the
// clock high sees the new bit); the receive filter is the setup frame's
// first entry and broadcast (no setup frame: the station address set by
// the test, as on the DM9132); the transmitter sends on a poll demand or
// its start, following owned descriptors.
// What it checks of the driver's words is in `violations`: a transmit
// descriptor without chaining, a data frame without first and last
// segment, longer than 1536 or shorter than 60; a setup frame other than
// 192 bytes; a receive descriptor without chaining or with a size below
// 1536; the receiver started before its list, or (unless `no_setup_frame`)
// before a setup frame was taken.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "harness/line_models.h"
#include "harness/regfile.h"
#include "platform/host/host_pci.h"

namespace hw_test {

struct davicom_model {
	static constexpr uint16_t IO_BASE = 0xb800;
	static constexpr uint16_t IO_SIZE = 0x100;

	explicit davicom_model(uint16_t device = 0x9102, uint32_t revision_dword = 0x02000030);
	~davicom_model();
	davicom_model(const davicom_model&) = delete;
	davicom_model& operator=(const davicom_model&) = delete;

	nimb::host_pci_function* fn = nullptr;
	register_file regs;
	eeprom3w_model srom;
	phy_model phy;
	uint8_t mac[6] = { 0x00, 0x60, 0x6e, 0x91, 0x02, 0x33 };

	// Writes a 128-byte image into the serial ROM (the station address at
	// bytes 20-25 by default).
	void load_srom(const std::vector<uint8_t>& image);
	std::vector<uint8_t> default_srom() const;
	void set_link(bool up);

	bool rx_on = false, tx_on = false;
	uint32_t rx_cur = 0, tx_cur = 0;
	bool hold_tx = false;
	bool stuck = false;
	bool link = true;
	bool no_setup_frame = false;
	unsigned int resets = 0;
	std::vector<uint8_t> filter;	// the station address the filter takes

	std::vector<std::vector<uint8_t>> sent;
	std::vector<std::vector<uint8_t>> setup_frames;
	std::vector<std::string> violations;
	uint32_t dma_faults = 0;

	bool receive(const std::vector<uint8_t>& frame);
	// The transmitter goes on by itself (after `hold_tx` is cleared).
	void resume() { transmit(); }
	bool write_back(uint32_t status, size_t fill = 64);
	uint32_t reg(uint16_t offset) const { return static_cast<uint32_t>(regs.peek(offset)); }

	bool dma_read(uint64_t address, void* out, size_t length);
	bool dma_write(uint64_t address, const void* in, size_t length);

private:
	bool mdc = false;
	bool rx_descriptor(uint32_t* d);
	void transmit();
	void on_write(uint32_t offset, uint64_t value);
	bool on_read(uint32_t offset, uint64_t* value);
	void violation(const std::string& what) { violations.push_back(what); }
};

} // namespace hw_test
