// A register-level AMD PCnet on the fake PCI bus: the address PROM, the
// register and bus-configuration files behind an address port and data
// ports of 16 or 32 bits, initialisation from the block in memory, and
// 32-bit-style rings walked through device addresses (see low_dma.h).
//
// Checked: every descriptor the chip takes against the documented form
// (transmit status 0x8300 and miscellaneous word 0; receive status
// 0x8000, byte count 0xFA00, message length 0); one unlike it lands in
// `wrong` and the ring stops there.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "drivers/bus/pci.h"
#include "platform/host/host_io.h"
#include "platform/host/host_pci.h"

namespace hw_test {

struct pcnet32_model {
	static constexpr uint16_t IO_BASE = 0xe000;

	explicit pcnet32_model(bool dword_io = false, uint16_t chip = 0x2621, uint16_t subsystem_vendor = 0,
		uint16_t subsystem = 0);
	~pcnet32_model();
	pcnet32_model(const pcnet32_model&) = delete;
	pcnet32_model& operator=(const pcnet32_model&) = delete;

	nimb::host_pci_function* fn = nullptr;
	nimb::host_io_handler port_handler{};
	bool dword_io;
	uint8_t prom[16] = { 0x52, 0x54, 0x00, 0x9a, 0xbc, 0xde };
	uint16_t csr[128] = {};
	uint16_t bcr[64] = {};
	uint32_t rap = 0;
	bool stopped = true;

	// From the initialisation block.
	uint16_t mode = 0;
	uint8_t phys[6] = {};
	uint32_t rx_ring = 0, tx_ring = 0;
	unsigned int rx_len = 0, tx_len = 0, rx_cur = 0, tx_cur = 0;

	bool hold_tx = false;	     // transmit descriptors stay owned
	bool stop_sticks = false;    // the stop bit never reads back

	std::vector<std::vector<uint8_t>> sent;
	uint32_t dma_faults = 0;
	std::vector<std::string> wrong;	// descriptors unlike the documented ones
	uint32_t inits = 0;

	void set_mac_everywhere(const uint8_t* mac);
	bool receive(const std::vector<uint8_t>& frame);
	// A raw status and message length at the next slot, as a hostile
	// device would write them.
	void write_back(uint16_t status, uint32_t length);
	void transmit();

	bool dma_read(uint64_t address, void* out, size_t length);
	bool dma_write(uint64_t address, const void* in, size_t length);
	uint64_t port_read(uint32_t offset, unsigned int width);
	void port_write(uint32_t offset, unsigned int width, uint64_t value);
	void write_csr(unsigned int reg, uint16_t value);
	void reset();
};

} // namespace hw_test
