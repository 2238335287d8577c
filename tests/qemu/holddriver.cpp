// A boot-service driver that, started on a device, keeps that device's PXE
// base code open by driver and stays resident without a driver binding:
// nothing can make it let go, so whoever installed the protocol cannot take
// it back.  It reports on the serial console through the firmware's text
// output.
#include "platform/uefi/efi_types.h"
#include "platform/uefi/efi_protocols.h"

using namespace nimb;

extern "C" efi_status EFIAPI efi_image_entry(efi_handle image, efi_system_table* systab) {
	efi_boot_services* bs = systab->boot_services;
	void* interface = nullptr;
	if (bs->handle_protocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &interface) != EFI_SUCCESS)
		return EFI_LOAD_ERROR;
	efi_handle device = static_cast<efi_loaded_image_protocol*>(interface)->device_handle;
	void* pxe = nullptr;
	efi_status status = bs->open_protocol(device, &EFI_PXE_BASE_CODE_PROTOCOL_GUID, &pxe, image, device,
					      EFI_OPEN_PROTOCOL_BY_DRIVER);
	systab->con_out->output_string(systab->con_out,
				       status == EFI_SUCCESS ? u"holddriver: holding pxe\r\n" : u"holddriver: no pxe\r\n");
	return EFI_SUCCESS;
}
