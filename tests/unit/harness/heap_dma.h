// For models of adapters that are handed host addresses of heap memory
// (rings and io_buffers, nothing mapped): whether the device may reach a
// range, that is, whether it overlaps no free heap block.  A model that
// reaches a freed ring or buffer is caught.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hw_test {

bool heap_range_live(const void* address, size_t length);

// A device's read of host memory at a bus address (a host address): zeros
// and one more fault when the range is not live.
bool heap_dma_read(uint64_t address, void* out, size_t length, uint32_t& faults);
// Its write: nothing written, and one more fault, when not live.
bool heap_dma_write(uint64_t address, const void* in, size_t length, uint32_t& faults);

} // namespace hw_test
