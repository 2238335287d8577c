// For models of adapters that are handed host addresses of heap memory
// (rings and io_buffers, nothing mapped): whether the device may reach a
// range, that is, whether it overlaps no free heap block.  A model that
// reaches a freed ring or buffer is caught.
#pragma once

#include <cstddef>

namespace hw_test {

bool heap_range_live(const void* address, size_t length);

} // namespace hw_test
