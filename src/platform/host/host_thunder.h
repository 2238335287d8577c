// The board configuration of thunder platforms on the host: none, unless
// a test puts one in.
#pragma once

#include "core/compiler.h"

namespace nimb {

// Answers thunder_platform_mac while set.
extern int (*host_thunder_config)(unsigned int node, unsigned int bgx, unsigned int port, uint64_t* value);

} // namespace nimb
