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

// The virtual function: everything that touches the shared MAC is asked of
// the physical function through a mailbox of five 32-bit words.
struct intel_adapter;

inline constexpr size_t INTEL10G_VF_BAR_SIZE = 0x4000;
inline constexpr unsigned int INTEL10G_VF_MSG_WORDS = 5;
inline constexpr unsigned int INTEL10G_VF_MBOX_ATTEMPTS = 500;

enum : uint32_t {
	INTEL10G_VF_CTRL = 0x0000,
	INTEL10G_VF_LINKS = 0x0010,
	INTEL10G_VF_EICR = 0x0100,
	INTEL10G_VF_EIMS = 0x0108,
	INTEL10G_VF_EIMC = 0x010c,
	INTEL10G_VF_IVAR0 = 0x0120,
	INTEL10G_VF_IVAR_MISC = 0x0140,
	INTEL10G_VF_MBMEM = 0x0200,
	INTEL10G_VF_MAILBOX = 0x02fc,
	INTEL10G_VF_PSRTYPE = 0x0300,
	INTEL10G_VF_RD = 0x1000,
	INTEL10G_VF_DCA_RXCTRL0 = 0x100c,
	INTEL10G_VF_SRRCTL0 = 0x1014,
	INTEL10G_VF_RXDCTL0 = 0x1028,
	INTEL10G_VF_TD = 0x2000,
	INTEL10G_VF_QUEUE_STRIDE = 0x40,
};

enum : uint32_t {
	INTEL10G_VF_RESET = 0x04000000,
	INTEL10G_VF_RXDCTL_VME = 0x40000000,
	INTEL10G_VF_IRQ_RX = 0x1,
	INTEL10G_VF_IRQ_TX = 0x2,
	INTEL10G_VF_IRQ_MAILBOX = 0x4,
	// Mailbox control bits.
	INTEL10G_VF_MBX_REQ = 0x01,
	INTEL10G_VF_MBX_ACK = 0x02,
	INTEL10G_VF_MBX_VFU = 0x04,
	INTEL10G_VF_MBX_PFSTS = 0x10,
	INTEL10G_VF_MBX_PFACK = 0x20,
	INTEL10G_VF_MBX_RSTI = 0x40,
	// Message word 0.
	INTEL10G_VF_MSG_ACK = 0x80000000,
	INTEL10G_VF_MSG_NACK = 0x40000000,
	INTEL10G_VF_MSG_RESET = 1,
	INTEL10G_VF_MSG_SET_MAC = 2,
	INTEL10G_VF_MSG_SET_LPE = 5,
	INTEL10G_VF_MSG_API = 8,
	INTEL10G_VF_MSG_QUEUES = 9,
};

int intel_vf_mailbox_exchange(intel_adapter* intel, uint32_t* msg);
int intel_vf_mailbox_poll(intel_adapter* intel);
int intel_vf_reset_request(intel_adapter* intel, uint8_t* address);
int intel_vf_set_mac(intel_adapter* intel, const uint8_t* address);
int intel_vf_set_frame_length(intel_adapter* intel, uint32_t length);
int intel10g_vf_probe(pci_device* pci);
void intel10g_vf_remove(pci_device* pci);

} // namespace nimb
