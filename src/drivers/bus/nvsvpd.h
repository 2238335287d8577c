// Adapter memory made of PCI Vital Product Data fields: the word address
// of each access is a field keyword.
#pragma once

#include "core/nvo.h"
#include "core/nvs.h"
#include "drivers/bus/pcivpd.h"

namespace nimb {

struct nvs_vpd_device {
	nvs_device nvs;
	pci_vpd vpd;
};

[[nodiscard]] int nvs_vpd_setup(nvs_vpd_device* nvsvpd, pci_device* pci);
void nvs_vpd_nvo_setup(nvs_vpd_device* nvsvpd, unsigned int field, nvo_block* nvo, refcount* refcnt);

} // namespace nimb
