// A register-level Tulip on the fake PCI bus: the CSRs in a register file
// (ports), the serial ROM and an MII PHY on CSR9's lines (line models), and
// the descriptor lists walked through device addresses (see low_dma.h) as
// the chip does: receive into the next owned descriptor, transmit and
// setup frames on a poll demand or a transmitter start.  Hostile tests
// write raw receive status words.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "harness/line_models.h"
#include "harness/regfile.h"
#include "platform/host/host_pci.h"

namespace hw_test {

struct tulip_model {
	static constexpr uint16_t IO_BASE = 0xd000;
	static constexpr uint16_t IO_SIZE = 0x140;

	explicit tulip_model(uint16_t vendor = 0x1011, uint16_t device = 0x0019, uint8_t revision = 0x30,
		unsigned int srom_address_bits = 6);
	~tulip_model();
	tulip_model(const tulip_model&) = delete;
	tulip_model& operator=(const tulip_model&) = delete;

	nimb::host_pci_function* fn = nullptr;
	register_file regs;
	eeprom3w_model srom;
	// An MII PHY at address 1, or none.
	std::unique_ptr<phy_model> phy;
	// Supplies reads of a register before the model does (address ROMs,
	// sense bits of other chips); true when it did.
	std::function<bool(uint32_t offset, uint64_t* value)> read_hook;

	// Writes a 128-byte image into the serial ROM.
	void load_srom(const std::vector<uint8_t>& image);
	void add_phy();

	bool rx_running = false, tx_running = false;
	uint32_t rx_base = 0, tx_base = 0, rx_cur = 0, tx_cur = 0;
	// Transmit descriptors stay owned.
	bool hold_tx = false;
	// The processes never report stopped.
	bool stuck = false;
	unsigned int resets = 0;

	std::vector<std::vector<uint8_t>> sent;
	std::vector<std::vector<uint8_t>> setup_frames;
	uint32_t dma_faults = 0;

	// A frame (its CRC added) in the next descriptor the chip owns; false
	// when the receiver is off or the descriptor is the driver's.
	bool receive(const std::vector<uint8_t>& frame);
	// A raw status word at the next descriptor, as a hostile chip would
	// write it, with `fill` bytes of data behind it.
	bool write_back(uint32_t status, size_t fill = 64);
	uint32_t csr(uint16_t offset) const { return static_cast<uint32_t>(regs.peek(offset)); }

	bool dma_read(uint64_t address, void* out, size_t length);
	bool dma_write(uint64_t address, const void* in, size_t length);

private:
	bool rx_descriptor(uint32_t* status, uint32_t* control, uint32_t* buffer1, uint32_t* buffer2);
	void rx_advance(uint32_t control, uint32_t buffer2);
	void transmit();
	void reset();
	void on_write(uint32_t offset, uint64_t value);
	bool on_read(uint32_t offset, uint64_t* value);
};

} // namespace hw_test
