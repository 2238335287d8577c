// The board configuration of thunder platforms (see the header).
#include "platform/uefi/efi_thunder.h"

#include "core/errno.h"
#include "drivers/net/thunder/thunder.h"
#include "platform/uefi/efi.h"
#include "platform/uefi/efi_protocols.h"

namespace nimb {

// Gets a board port's address field from a firmware protocol, whose pointer is kept in
// efi_thunder_config through a table entry, and turns the firmware's status into an error code.
FILE_NUMBER(FILENO_efi_thunder);

constinit void* efi_thunder_config = nullptr;

namespace {

EFI_TABLE_ENTRY(efi_protocol_requests, EFI_REQUEST_KEY_THUNDER) efi_protocol_request thunder_config_request = {
	EFI_THUNDER_CONFIG_PROTOCOL_GUID, &efi_thunder_config, 0, 0,
};

} // namespace

int efi_thunder_port_address(unsigned int node, unsigned int bgx, unsigned int port, uint64_t* value) {
	auto* config = static_cast<efi_thunder_config_protocol*>(efi_thunder_config);
	// Without the protocol the pointer is null and the caller gets ENODEV.
	if (!config)
		return ERR(ENODEV);
	// The answer lands in a local first, so the caller's value changes only on success.
	uint64_t result = 0;
	efi_status status = config->port_address(config, node, bgx, port, &result);
	if (efi_failed(status))
		return EFIRC(status);
	*value = result;
	return 0;
}

// The host tests have their own board configuration.
#if !defined(NIMB_EFI_FAKE)
int thunder_platform_mac(unsigned int node, unsigned int bgx, unsigned int port, uint64_t* value) {
	return efi_thunder_port_address(node, bgx, port, value);
}
#endif

} // namespace nimb
