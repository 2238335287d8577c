// The read-only "pci" and "smbios" settings blocks under the root,
// registered by their initialisation steps.
#pragma once

#include "core/settings.h"

namespace nimb {

extern settings_block pci_settings_block;
extern settings_block smbios_settings_block;

void pci_settings_init();
void smbios_settings_init();

} // namespace nimb
