// The emulator's command-driven pseudo adapter: commands, lengths and data
// bytes through three I/O ports; no descriptor memory at all.
#pragma once

#include "core/compiler.h"

namespace nimb {

struct pci_device;

enum : uint16_t {
	PNIC_REG_CMD = 0,
	PNIC_REG_LEN = 2,
	PNIC_REG_DATA = 4,
	PNIC_STATUS_OK = 0x4f4b,
	PNIC_CMD_API_VER = 1,
	PNIC_CMD_READ_MAC = 2,
	PNIC_CMD_RESET = 3,
	PNIC_CMD_XMIT = 4,
	PNIC_CMD_RECV = 5,
	PNIC_CMD_RECV_QLEN = 6,
	PNIC_CMD_MASK_IRQ = 7,
	PNIC_API_VERSION = 0x0101,
};

// Frames taken in one poll at most: a device that always reports more
// cannot keep the poll here.
inline constexpr unsigned int PNIC_RX_PER_POLL = 16;

struct pnic {
	uint16_t ioaddr;
};

uint16_t pnic_command(pnic* nic, uint16_t command, const void* input, uint16_t input_len, void* output,
	uint16_t output_max_len, uint16_t* output_len);

int pnic_probe(pci_device* pci);
void pnic_remove(pci_device* pci);

} // namespace nimb
