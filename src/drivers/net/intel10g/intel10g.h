// The Intel 10 GbE controllers (82599, X540, X550, X552, X553) on the
// legacy descriptor interface, built on the gigabit driver's adapter
// record and ring routines (drivers/net/intel/intel.h).
#pragma once

#include "core/compiler.h"

namespace nimb {

struct pci_device;

inline constexpr size_t INTEL10G_BAR_SIZE = 0x20000;

// Registers (offsets in the memory BAR).
enum : uint32_t {
	INTEL10G_CTRL = 0x0000,
	INTEL10G_EICR = 0x0800,
	INTEL10G_EIMS = 0x0880,
	INTEL10G_EIMC = 0x0888,
	INTEL10G_IVAR0 = 0x0900,
	INTEL10G_RD = 0x1000,
	INTEL10G_SRRCTL0 = 0x2100,
	INTEL10G_DCA_RXCTRL0 = 0x2200,
	INTEL10G_RDRXCTL = 0x2f00,
	INTEL10G_RXCTRL = 0x3000,
	INTEL10G_HLREG0 = 0x4240,
	INTEL10G_MAXFRS = 0x4268,
	INTEL10G_LINKS = 0x42a4,
	INTEL10G_DMATXCTL = 0x4a80,
	INTEL10G_FCTRL = 0x5080,
	INTEL10G_RAL0 = 0x5400,
	INTEL10G_RAH0 = 0x5404,
	INTEL10G_RAL0_ALT = 0xa200,
	INTEL10G_RAH0_ALT = 0xa204,
	INTEL10G_TD = 0x6000,
};

enum : uint32_t {
	INTEL10G_CTRL_RESET = 0x04000008,
	INTEL10G_LINKS_UP = 0x40000000,
	INTEL10G_IRQ_RX = 0x00000001,
	INTEL10G_IRQ_TX = 0x00000002,
	INTEL10G_IRQ_RX_MISSED = 0x00020000,
	INTEL10G_IRQ_LINK = 0x00100000,
	INTEL10G_IRQ_ALL = 0x00120003,
	INTEL10G_IVAR_OPEN = 0x8180,
	INTEL10G_FCTRL_OPEN = 0x0700,
	INTEL10G_MAXFRS_OPEN = 0x05f20000,
};

int intel10g_probe(pci_device* pci);
void intel10g_remove(pci_device* pci);

} // namespace nimb
