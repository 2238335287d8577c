// What the legacy PCI drivers share: their bus glue's driver-data
// accessors and the Ethernet frame each builds for transmit.
#pragma once

#include "core/compiler.h"

namespace nimb {

void legacy_pci_set_drvdata(void* hwdev, void* netdev);
void* legacy_pci_get_drvdata(void* hwdev);

// Destination, source, type (big-endian) and payload at `buffer`,
// zero-filled to 60 bytes when `pad`; the frame's length.
uint32_t legacy_build_frame(uint8_t* buffer, const uint8_t* destination, const uint8_t* source, uint16_t type,
	uint32_t size, const uint8_t* data, bool pad = true);

} // namespace nimb
