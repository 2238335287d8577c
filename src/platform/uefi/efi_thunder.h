// The board configuration of thunder platforms: the firmware's protocol,
// located at start-up where the firmware has it.
#pragma once

#include "platform/uefi/efi_types.h"

namespace nimb {

struct efi_thunder_config_protocol {
	void* first;
	void* second;
	// The port's address field, in big-endian order.
	efi_status(EFIAPI* port_address)(efi_thunder_config_protocol* self, uint64_t node, uint64_t bgx,
		uint64_t port, uint64_t* value);
};

// The protocol, or none.
extern void* efi_thunder_config;

// A port's address field from the protocol: 0 when it answered success.
int efi_thunder_port_address(unsigned int node, unsigned int bgx, unsigned int port, uint64_t* value);

} // namespace nimb
