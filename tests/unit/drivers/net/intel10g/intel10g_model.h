// A register-level Intel 10 GbE physical function on the fake PCI bus:
// two receive address register pairs, the extended interrupt cause that
// clears on read, and queue 0 of each direction over legacy descriptors
// through device addresses (see low_dma.h).
//
// Assumed where the hardware's behaviour is not described (all here):
// - A device reset (control bit 26) completes at once: the control bits
//   read back clear, the queues' enable bits, receive control and DMA
//   transmit control clear (unless `reset_sticks`, when nothing stops);
//   the address pairs keep their contents.
// - The transmit queue sends while its enable bit and DMA transmit enable
//   are set, from head up to the tail, and writes "done" into the status
//   byte (byte 12), raising cause bit 1.
// - The receive queue owns descriptors from head up to the one before
//   the tail; it takes a frame while receive control and its enable bit
//   are set and the frame fits the split receive control's buffer size,
//   writes length and status "done, end of packet" and raises bit 0.
// - The link status register's bit 30 follows the cable; a change raises
//   cause bit 20.
#pragma once

#include <cstdint>
#include <vector>

#include "harness/regfile.h"
#include "platform/host/host_pci.h"

namespace hw_test {

struct intel10g_model {
	static constexpr uint64_t BAR = 0xfe600000;
	static constexpr uint32_t BAR_SIZE = 0x20000;

	explicit intel10g_model(uint16_t device = 0x10fb);
	intel10g_model(const intel10g_model&) = delete;
	intel10g_model& operator=(const intel10g_model&) = delete;

	nimb::host_pci_function* fn = nullptr;
	register_file regs;
	uint8_t mac[6] = { 0x00, 0x1b, 0x21, 0x10, 0xfb, 0x01 };

	bool reset_sticks = false;
	bool hold_tx = false;

	std::vector<std::vector<uint8_t>> sent;
	uint32_t dma_faults = 0;
	uint32_t resets = 0;

	// The address pairs as the EEPROM loads them.
	void load_address(uint32_t low_reg, const uint8_t* address, bool valid = true);
	bool rx_running() const;
	bool tx_running() const;
	void set_link(bool up);
	void raise(uint32_t bits);
	bool receive(const std::vector<uint8_t>& frame);
	// A raw status and length into the head descriptor, as a hostile
	// device would write them; the queue moves on.
	void write_back(uint32_t status, uint16_t length);
	void transmit();
	uint64_t ring(uint32_t block) const;

	bool dma_read(uint64_t address, void* out, size_t length);
	bool dma_write(uint64_t address, const void* in, size_t length);

private:
	void reset();
};

} // namespace hw_test
