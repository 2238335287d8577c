// The board configuration of thunder platforms: the station address of a
// port, asked of the firmware's protocol where it offers one.
#include "core/errno.h"
#include "drivers/net/thunder/thunder.h"
#include "platform/uefi/efi.h"
#include "platform/uefi/efi_protocols.h"

namespace nimb {

FILE_NUMBER(FILENO_efi_thunder);

namespace {

struct efi_thunder_config_protocol {
	void* first;
	void* second;
	// The port's address field, in big-endian order.
	efi_status(EFIAPI* port_address)(efi_thunder_config_protocol* self, uint64_t node, uint64_t bgx,
		uint64_t port, uint64_t* value);
};

constinit void* efi_thunder_config = nullptr;

TABLE_ENTRY(efi_protocol_requests, EFI_REQUEST_KEY_THUNDER) efi_protocol_request thunder_config_request = {
	EFI_THUNDER_CONFIG_PROTOCOL_GUID, &efi_thunder_config, 0, 0,
};

} // namespace

int thunder_platform_mac(unsigned int node, unsigned int bgx, unsigned int port, uint64_t* value) {
	auto* config = static_cast<efi_thunder_config_protocol*>(efi_thunder_config);
	if (!config)
		return ERR(ENODEV);
	uint64_t result = 0;
	efi_status status = config->port_address(config, node, bgx, port, &result);
	if (efi_failed(status))
		return EFIRC(status);
	*value = result;
	return 0;
}

} // namespace nimb
