// The shape of a PCI network driver: probe, operations and remove, on a
// device whose reset is not implemented, so that it always declines.
#pragma once

#include "core/compiler.h"

namespace nimb {

struct pci_device;

inline constexpr size_t SKELETON_BAR_SIZE = 256;

struct skeleton_nic {
	volatile uint8_t* regs;
};

int skeleton_probe(pci_device* pci);
void skeleton_remove(pci_device* pci);

} // namespace nimb
