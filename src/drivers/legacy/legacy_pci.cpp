// The legacy PCI drivers' shared glue and frame building.
#include "drivers/legacy/legacy_pci.h"

#include "core/string.h"
#include "drivers/bus/pci.h"
#include "drivers/legacy/legacy.h"
#include "net/ethernet.h"

namespace nimb {

// Gives the wrapper's untyped driver-data calls their PCI device type, and assembles transmit
// frames in a buffer the caller provides and sizes.
void legacy_pci_set_drvdata(void* hwdev, void* netdev) { pci_set_drvdata(static_cast<pci_device*>(hwdev), netdev); }

void* legacy_pci_get_drvdata(void* hwdev) { return pci_get_drvdata(static_cast<pci_device*>(hwdev)); }

uint32_t legacy_build_frame(uint8_t* buffer, const uint8_t* destination, const uint8_t* source, uint16_t type,
	uint32_t size, const uint8_t* data, bool pad) {
	legacy_eth_header(buffer, destination, source, type);
	memcpy(buffer + ETH_HLEN, data, size);
	uint32_t length = size + ETH_HLEN;
	// A 20-byte payload gives 34 bytes, so 26 zeros follow it and 60 is returned.
	if (pad && length < ETH_ZLEN) {
		memset(buffer + length, 0, ETH_ZLEN - length);
		length = ETH_ZLEN;
	}
	return length;
}

} // namespace nimb
