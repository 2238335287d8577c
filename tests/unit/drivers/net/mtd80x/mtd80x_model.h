// A register-level MTD80x on the fake PCI bus: the registers in a memory
// BAR (station address loaded from `mac` at reset, self-clearing reset
// bits, write-one-to-clear interrupt status), the I/O delay port, and
// transmit and receive units that follow the descriptors' next pointers
// through device addresses (see low_dma.h).
//
// Assumed where the chip's behaviour is not described: a non-zero
// configuration starts both units and sets the running bits (0x80008000);
// writing 0 clears them at once, as does a software reset; the receive
// unit takes a frame only into a descriptor it owns and whose buffer size
// holds it with its CRC, else the frame is lost.
#pragma once

#include <cstdint>
#include <vector>

#include "harness/regfile.h"
#include "platform/host/host_io.h"
#include "platform/host/host_pci.h"

namespace hw_test {

struct mtd80x_model {
	static constexpr uint64_t BAR = 0xfe200000;

	explicit mtd80x_model(uint16_t device_id = 0x0803);
	~mtd80x_model();
	mtd80x_model(const mtd80x_model&) = delete;
	mtd80x_model& operator=(const mtd80x_model&) = delete;

	nimb::host_pci_function* fn = nullptr;
	register_file regs;
	nimb::host_io_handler delay_port{};
	uint8_t mac[6] = { 0x00, 0x08, 0x54, 0x61, 0x72, 0x03 };

	uint32_t tx_cur = 0, rx_cur = 0;	// device addresses of the units' descriptors

	// Behaviour a test asks for.
	bool hold_tx = false;	     // transmit descriptors stay owned
	uint32_t tx_status = 0;	     // what completed transmit descriptors get
	bool reset_sticks = false;   // the reset bit never reads clear
	bool stop_late = false;	     // the units stop only at a software reset
	bool stop_sticks = false;    // the units never stop

	std::vector<std::vector<uint8_t>> sent;
	uint32_t dma_faults = 0;
	uint32_t resets = 0;
	uint32_t delays = 0;

	bool running() const;
	// A frame into the receive unit's descriptor: false when it has none.
	bool receive(const std::vector<uint8_t>& frame);
	// A raw status into the receive unit's descriptor, as a hostile device
	// would write it: the descriptor is given back and the unit moves on.
	void write_back(uint32_t status);
	void transmit();
	void reset();

	bool dma_read(uint64_t address, void* out, size_t length);
	bool dma_write(uint64_t address, const void* in, size_t length);
};

} // namespace hw_test
