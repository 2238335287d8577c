// The download protocol: a started image fetches further URIs through our
// own openers.  One static instance is installed on the network device's
// handle while the image runs.
#pragma once

#include "platform/uefi/efi_types.h"

namespace nimb {

inline constexpr efi_guid EFI_DOWNLOAD_PROTOCOL_GUID = {
	0x3eaeaebd, 0xdecf, 0x493b, { 0x9b, 0xd1, 0xcd, 0xb2, 0xde, 0xca, 0xe7, 0x19 } };

// Data at a position of the file; anything but success ends the download
// with that status.
using efi_download_data_callback = efi_status(EFIAPI*)(void* context, void* data, uint64_t length,
						       uint64_t position);
// Called once when the download ends, with its status.
using efi_download_finish_callback = void(EFIAPI*)(void* context, efi_status status);

struct efi_download_protocol {
	efi_status(EFIAPI* start)(efi_download_protocol* self, const char* uri, efi_download_data_callback data,
				  efi_download_finish_callback finish, void* context, void** file);
	efi_status(EFIAPI* abort)(efi_download_protocol* self, void* file, efi_status status);
	efi_status(EFIAPI* poll)(efi_download_protocol* self);
};
static_assert(sizeof(efi_download_protocol) == 24);

extern efi_download_protocol efi_download_instance;

int efi_download_install(efi_handle handle);
int efi_download_uninstall(efi_handle handle);

efi_status EFIAPI efi_download_start(efi_download_protocol* self, const char* uri, efi_download_data_callback data,
				     efi_download_finish_callback finish, void* context, void** file);
efi_status EFIAPI efi_download_abort(efi_download_protocol* self, void* file, efi_status status);
efi_status EFIAPI efi_download_poll(efi_download_protocol* self);

// Downloads not yet ended, for the image that started them.
size_t efi_download_count();
// Ends every download that is still running without calling back into
// the image (its code is gone once it has returned).
void efi_download_forget_all(int rc);

} // namespace nimb
