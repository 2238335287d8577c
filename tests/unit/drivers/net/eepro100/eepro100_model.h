// A register-level Intel 8255x on the fake PCI bus: the system control
// block in an I/O BAR, the three-wire EEPROM behind the EEPROM control
// register, an MDI port with one PHY register file, a command unit that
// walks linked blocks and a receive unit that fills simplified-mode
// descriptors, all through device addresses.  Device accesses to memory
// not handed over are counted as DMA faults and skipped.  Checked on each
// block the command unit runs: the individual-address, configure and
// transmit commands and the transmit block's descriptor address and byte
// count word (in `wrong`).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "drivers/bus/pci.h"
#include "harness/line_models.h"
#include "platform/host/host_io.h"
#include "platform/host/host_pci.h"

namespace hw_test {

struct eepro100_model {
	static constexpr uint16_t IO_BASE = 0xd000;

	eepro100_model(uint64_t dma_offset, unsigned int eeprom_address_bits = 6, uint16_t device_id = 0x1229);
	~eepro100_model();
	eepro100_model(const eepro100_model&) = delete;
	eepro100_model& operator=(const eepro100_model&) = delete;

	uint64_t dma_offset;
	nimb::host_pci_function* fn = nullptr;
	nimb::host_io_handler port_handler{};
	eeprom3w_model eeprom;
	uint16_t eeprom_reg = 0;
	uint16_t phy_regs[32] = {};
	uint32_t mdi = 0;

	// SCB.
	uint16_t status = 0;	// bits 8-15 causes; units' states are kept apart
	unsigned int cu_state = 0;	// 0 idle, 1 suspended, 2 active
	unsigned int ru_state = 0;	// 0 idle, 1 suspended, 2 no resources, 4 ready
	uint32_t pointer = 0;
	uint32_t cu_next = 0;	// the block the command unit goes on with
	uint32_t ru_next = 0;	// the descriptor the next frame goes to

	// Behaviour a test asks for.
	bool hold_tx = false;	     // transmit blocks stay unprocessed
	bool underrun = false;	     // transmits complete with the underrun bit
	bool reset_sticks = false;   // the units stay busy through a reset
	bool ignore_config = false;  // the configure block is never completed

	// What happened.
	std::vector<std::vector<uint8_t>> sent;
	uint8_t individual_address[6] = {};
	uint8_t config[22] = {};
	uint32_t dma_faults = 0;
	// Words of command blocks other than the driver must write.
	std::vector<std::string> wrong;
	uint32_t resets = 0;
	uint32_t ru_starts = 0;

	uint8_t mac[6] = { 0x52, 0x54, 0x00, 0xab, 0xcd, 0xef };

	// A frame into the next descriptor: false when the unit is not ready.
	bool receive(const std::vector<uint8_t>& frame);
	// A raw status and count into the next descriptor, as a hostile device
	// would write them.
	void write_back(uint16_t rfd_status, uint16_t count);
	// After a descriptor was written back: `rfd` is what it held before.
	void rfd_done(const uint8_t* rfd);
	// Runs the command unit from cu_next while it is active.
	void run_cu();

	bool dma_read(uint64_t address, void* out, size_t length);
	bool dma_write(uint64_t address, const void* in, size_t length);
	uint64_t port_read(uint32_t offset, unsigned int width);
	void port_write(uint32_t offset, unsigned int width, uint64_t value);
	void reset();
	void command(uint8_t cmd);
	uint16_t scb_status() const;
};

} // namespace hw_test
