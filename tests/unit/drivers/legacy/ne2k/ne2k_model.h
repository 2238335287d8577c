// A register-level NE2000: an 8390 core with remote DMA through the data
// port, packet memory at 16 KiB to 48 KiB (or 8 KiB to 16 KiB for an 8-bit
// card), the address PROM at 0 with each byte doubled, and a receive ring
// the test fills with frames or with raw headers.  Checked at each
// transmit: the data, transmit and receive configuration the reset must
// leave (in `wrong`).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/host/host_io.h"

namespace hw_test {

class ne2k_model {
public:
	using bytes = std::vector<uint8_t>;

	ne2k_model(uint16_t base, bool eight_bit = false);
	~ne2k_model();

	// A frame into the ring at the current page, as the adapter stores it.
	bool receive(const bytes& frame);
	// A raw ring entry at page with the given header; current page after it.
	void raw_entry(uint8_t page, uint8_t status, uint8_t next, uint16_t length, uint8_t current);
	// The ring overflowed: the overwrite warning is raised.
	void overflow() { isr |= 0x10; }

	uint16_t base;
	bool eight_bit;
	uint8_t mac[6] = { 0x52, 0x54, 0x00, 0xab, 0xcd, 0xef };
	uint8_t mem[0xc000] = {};
	uint8_t cr = 0x21, isr = 0, imr = 0, dcr = 0, rcr = 0, tcr = 0, rsr = 0;
	uint8_t pstart = 0, pstop = 0, bnry = 0, tpsr = 0, curr = 0;
	uint8_t par[6] = {}, mar[8] = {};
	uint16_t tbcr = 0, rsar = 0, rbcr = 0;
	// Remote DMA never completes (the write wait must give up).
	bool rdc_stuck = false;
	uint32_t resets = 0;
	std::vector<bytes> sent;
	// Configuration other than the driver must have set when it transmits.
	std::vector<std::string> wrong;
	nimb::host_io_handler handler;

private:
	bool mem_ok(uint32_t address) const;
	uint64_t read(uint64_t offset, unsigned int width);
	void write(uint64_t offset, unsigned int width, uint64_t value);
	static uint64_t read_cb(void* context, uint64_t offset, unsigned int width);
	static void write_cb(void* context, uint64_t offset, unsigned int width, uint64_t value);
};

} // namespace hw_test
