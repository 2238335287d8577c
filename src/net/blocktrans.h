// Block translator: turns a data stream into a block read, writing
// deliveries into the reader's buffer at their offsets, or (without a
// buffer) only measuring the stream to report a capacity.
#pragma once

#include "core/interface.h"

namespace nimb {

// Spliced between block and its peer; len is the buffer's length, or the
// block size when there is no buffer.
int block_translator_open(object_interface* block, void* buffer, size_t len);

} // namespace nimb
