// Stand-in for the PXE base code provider (see the header).
#include "platform/uefi/efi.h"
#include "platform/uefi/efi_pxe_standin.h"

namespace nimb {

FILE_NUMBER(FILENO_efi_pxe_standin);

namespace {

// Every method, whatever its arguments: the caller cleans up its own
// arguments in this calling convention.
efi_status EFIAPI pxe_unsupported() { return EFI_UNSUPPORTED; }

using pxe_method = efi_status(EFIAPI*)();

// The protocol's layout: revision, Start .. SetPackets, then the mode.
struct pxe_standin_protocol {
	uint64_t revision;
	pxe_method methods[12];
	void* mode;
};
static_assert(sizeof(pxe_standin_protocol) == 112);

// Room for the whole mode record (flags, addresses, six packets, filters,
// caches and error records), all zero: nothing started.
alignas(8) constinit uint8_t pxe_mode[12288];

constinit pxe_standin_protocol pxe_protocol = {
	0x00010000,
	{ pxe_unsupported, pxe_unsupported, pxe_unsupported, pxe_unsupported, pxe_unsupported, pxe_unsupported,
	  pxe_unsupported, pxe_unsupported, pxe_unsupported, pxe_unsupported, pxe_unsupported, pxe_unsupported },
	pxe_mode,
};

} // namespace

int efi_pxe_install(efi_handle handle, net_device*) {
	efi_handle target = handle;
	efi_status status = efi_systab->boot_services->install_multiple_protocol_interfaces(
		&target, &EFI_PXE_BASE_CODE_PROTOCOL_GUID, &pxe_protocol, nullptr);
	return efi_failed(status) ? EFIRC(status) : 0;
}

void efi_pxe_uninstall(efi_handle handle) {
	efi_systab->boot_services->uninstall_multiple_protocol_interfaces(handle, &EFI_PXE_BASE_CODE_PROTOCOL_GUID,
									  &pxe_protocol, nullptr);
}

} // namespace nimb
