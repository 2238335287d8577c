// Page memory on the host, and what tests may read of it.
#pragma once

#include <stdint.h>

namespace nimb {

// Blocks that changed size (growth or shrink of a live block), counted
// for the tests that bound how often a growing buffer moves.
extern uint64_t host_page_resizes;

} // namespace nimb
