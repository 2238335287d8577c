// A register-level ExaNIC on the fake PCI bus: the registers in BAR 0, the
// transmit region in BAR 2 (slots decoded when a port's doorbell names
// them), a 24Cxx EEPROM on one of the two I2C line sets of register 0x12c,
// and up to eight ports, each writing received frames into its host
// region in 128-byte chunks and confirming sent frames in the feedback
// area, through device addresses (see low_dma.h).
//
// Assumed where the adapter's behaviour is not described: the data-in bit
// of the line set the EEPROM is not on reads high (pulled up); a doorbell
// sends the slot at once and writes its sequence number to the feedback
// word of the slot's feedback index; a port takes frames only while it
// and its receive side are enabled and its region base is set, and fills
// chunks from its own counter with no regard for the driver's progress,
// the counter starting again at chunk 0 (generation 0) when the low word
// of the region base is written;
// status bit 3 reads as `link` and bit 31 as `absent` per port; the
// capabilities register reads as `caps`.
#pragma once

#include <cstdint>
#include <vector>

#include "harness/line_models.h"
#include "harness/regfile.h"
#include "platform/host/host_io.h"
#include "platform/host/host_pci.h"

namespace hw_test {

struct exanic_model {
	static constexpr uint64_t BAR0 = 0xfe600000;
	static constexpr uint64_t BAR2 = 0xfe800000;
	static constexpr size_t TX_REGION = 1024 * 1024;

	// `ports` present (the others absent), each with a 64 KiB transmit
	// area; the EEPROM on line set `line_set` (0 or 1).
	explicit exanic_model(unsigned int ports = 2, unsigned int line_set = 0, uint16_t device = 0x0003);
	exanic_model(const exanic_model&) = delete;
	exanic_model& operator=(const exanic_model&) = delete;
	~exanic_model();

	struct port {
		bool absent = true;
		bool link = true;
		uint32_t rx_counter = 0;
		std::vector<std::vector<uint8_t>> sent;
		std::vector<uint32_t> speeds;	// every speed written
	};

	nimb::host_pci_function* fn = nullptr;
	register_file regs;
	i2c_eeprom_model eeprom;
	unsigned int line_set;
	uint32_t caps = 0x06000000;	// 10 Gb/s and 1 Gb/s
	port ports[8];
	std::vector<uint8_t> tx_mem = std::vector<uint8_t>(TX_REGION);
	// Sent frames wait here for confirm() while set.
	bool hold_feedback = false;
	struct held {
		unsigned int port;
		uint16_t slot, sequence;
	};
	std::vector<held> unconfirmed;
	uint32_t dma_faults = 0;

	static constexpr uint32_t port_reg(unsigned int i, uint32_t offset) { return 0x200 + 0x40 * i + offset; }
	void set_tx_area(unsigned int i, uint32_t offset, uint32_t size);
	bool receiving(unsigned int i) const;
	// The frame and a 4-byte FCS in chunks, the last carrying `status`.
	bool receive(unsigned int i, const std::vector<uint8_t>& frame, uint8_t status = 0);
	// One raw chunk: data and the descriptor's high word as written, at the
	// port's counter, which then moves on.
	void write_chunk(unsigned int i, const std::vector<uint8_t>& data, uint32_t descriptor);
	// A chunk's descriptor written over, where the driver is reading it.
	void rewrite_generation(unsigned int i, uint32_t counter, uint8_t generation);
	void write_feedback(uint16_t slot, uint16_t value);
	void confirm();

	bool dma_read(uint64_t address, void* out, size_t length);
	bool dma_write(uint64_t address, const void* in, size_t length);

private:
	nimb::host_io_handler tx_handler{};
	uint64_t rx_base(unsigned int i) const;
	void doorbell(unsigned int i, uint32_t offset);
	static uint64_t tx_read(void* context, uint64_t offset, unsigned int width);
	static void tx_write(void* context, uint64_t offset, unsigned int width, uint64_t value);
};

} // namespace hw_test
