// Page memory on the host, and what tests may read of it.
#pragma once

#include <stdint.h>

namespace nimb {

// Blocks that changed size (growth or shrink of a live block), counted
// for the tests that bound how often a growing buffer moves.
extern uint64_t host_page_resizes;
// Blocks allocated and not yet freed: the unit tests' leak check of page
// memory, which the sanitizers do not see.
extern uint64_t host_page_blocks;

} // namespace nimb
