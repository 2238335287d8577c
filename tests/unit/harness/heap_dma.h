// For models of adapters that are handed host addresses (rings and
// io_buffers from the heap, not mapped): whether the device may reach a
// range.  It may when the range lies in a live block of the system heap,
// or when the driver mapped or allocated it through its DMA device and
// still holds it.  A freed ring or buffer and an address outside both (one
// the driver never handed out) are refused.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hw_test {

bool heap_range_live(const void* address, size_t length);
// A device's read of host memory at a bus address (a host address): zeros
// and one more fault when the range is not live.
bool heap_dma_read(uint64_t address, void* out, size_t length, uint32_t& faults);
// Its write: nothing written, and one more fault, in the same case.
bool heap_dma_write(uint64_t address, const void* in, size_t length, uint32_t& faults);

} // namespace hw_test
