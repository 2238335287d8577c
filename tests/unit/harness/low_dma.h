// A DMA device for adapters that take 32-bit addresses: every mapping and
// allocation of the host DMA platform (whose records and checks it keeps)
// gets its own window of device addresses below 4 GiB, since host memory
// of the test program lies far above.  Models translate device addresses
// back through the live windows; an address in none of them is a fault.
#pragma once

#include "core/dma.h"
#include "platform/host/host_dma.h"

namespace hw_test {

extern const nimb::dma_operations low_dma_operations;

// Sets up the device over a host DMA record (zeroed here), windows from
// the given device address up.
void low_dma_device_init(nimb::dma_device* dma, nimb::host_dma_state* state, uint64_t first = 0x10000000);

// Where the next window goes (a test that moves memory past a device's
// limit mid-run).
void low_dma_set_next_window(uint64_t address);

// The host address behind device memory [address, address + length), or
// null when no live window holds it all.
void* low_dma_translate(uint64_t address, size_t length);

// A device's read of memory at a device address: zeros and one more fault
// unless a live window holds it all and the host platform still owns it.
bool low_dma_read(uint64_t address, void* out, size_t length, uint32_t& faults);
// Its write: nothing written, and one more fault, in the same cases.
bool low_dma_write(uint64_t address, const void* in, size_t length, uint32_t& faults);

} // namespace hw_test
