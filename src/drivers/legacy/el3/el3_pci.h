// The PCI EtherLink III connector table: index = connector number in bits
// 20-22 of the internal configuration register.
#pragma once

#include "core/compiler.h"

namespace nimb {

struct el3_connector_entry {
	const char* name;
	// Its bit among the available media (0: never available).
	uint8_t available;
};

extern const el3_connector_entry etherlink3_connector[8];

} // namespace nimb
