// The "EFI" image type: a downloaded UEFI executable handed to the
// firmware's loader and started.  While it runs, the handle of the network
// device we last opened carries a file system, the PXE base code and the
// download protocol for it.
#include "core/features.h"
#include "core/console.h"
#include "core/heap.h"
#include "core/image.h"
#include "core/string.h"
#include "platform/uefi/efi.h"
#include "platform/uefi/efi_download.h"
#include "platform/uefi/efi_driver.h"
#include "platform/uefi/efi_file.h"
#include "platform/uefi/efi_memory.h"
#include "platform/uefi/efi_path.h"
#include "platform/uefi/efi_pxe.h"
#include "platform/uefi/efi_snp.h"

namespace nimb {

FILE_NUMBER(FILENO_efi_image);

#if !defined(NIMB_EFI_FAKE)
FEATURE("EFI", FEATURE_KEY_EFI, DHCP_FEATURE_KEY_EFI, DHCP_OWN_FEATURE_EFI);
#endif

int efi_image_probe(image* img);
int efi_image_exec(image* img);

int efi_image_probe(image* img) {
	efi_boot_services* bs = efi_systab->boot_services;
	efi_device_path_protocol empty;
	efi_devpath_end(&empty);
	efi_handle handle = nullptr;
	efi_status status = bs->load_image(0, efi_image_handle, &empty, img->data, img->len, &handle);
	if (efi_failed(status)) {
		// Loaded, but its signature did not verify: it is there to unload.
		if (status == EFI_SECURITY_VIOLATION && handle)
			bs->unload_image(handle);
		return EFIRC(status);
	}
	bs->unload_image(handle);
	return 0;
}

namespace {

// "name" or "name cmdline", in UTF-16; none without memory.
char16_t* efi_image_cmdline(const image* img) {
	const char* name = img->name ? img->name : "";
	const char* space = img->cmdline ? " " : "";
	const char* args = img->cmdline ? img->cmdline : "";
	int length = efi_wide_snprintf(nullptr, 0, "%s%s%s", name, space, args);
	if (length < 0)
		return nullptr;
	auto* text = static_cast<char16_t*>(malloc((static_cast<size_t>(length) + 1) * sizeof(char16_t)));
	if (!text)
		return nullptr;
	efi_wide_snprintf(text, static_cast<size_t>(length) + 1, "%s%s%s", name, space, args);
	return text;
}

} // namespace

int efi_image_exec(image* img) {
	efi_boot_services* bs = efi_systab->boot_services;
	efi_snp_device* snpdev = efi_snp_last_opened();
	if (!snpdev)
		return ERR(ENODEV);
	efi_handle device = snpdev->handle;
	efi_device_path_protocol* path = nullptr;
	char16_t* cmdline = nullptr;
	efi_handle handle = nullptr;
	void* interface = nullptr;
	efi_loaded_image_protocol* loaded;
	efi_memory_type code_type;
	efi_status status;
	bool resident = false;

	int rc = efi_file_install(device);
	if (rc != 0)
		return rc;
	rc = efi_pxe_install(device, snpdev->netdev);
	if (rc != 0)
		goto err_pxe;
	rc = efi_download_install(device);
	if (rc != 0)
		goto err_download;

	rc = efi_devpath_build_file(snpdev->path, img->name ? img->name : "", &path);
	if (rc != 0)
		goto err_path;
	cmdline = efi_image_cmdline(img);
	if (!cmdline) {
		rc = ERR(ENOMEM);
		goto err_cmdline;
	}

	status = bs->load_image(0, efi_image_handle, path, img->data, img->len, &handle);
	if (efi_failed(status)) {
		rc = EFIRC(status);
		if (status == EFI_SECURITY_VIOLATION && handle)
			bs->unload_image(handle);
		goto err_load;
	}
	status = bs->open_protocol(handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &interface, efi_image_handle, nullptr,
				   EFI_OPEN_PROTOCOL_GET_PROTOCOL);
	if (efi_failed(status)) {
		rc = EFIRC(status);
		goto err_open;
	}
	loaded = static_cast<efi_loaded_image_protocol*>(interface);
	if (!loaded->device_handle)
		loaded->device_handle = device;
	loaded->load_options = cmdline;
	loaded->load_options_size = static_cast<uint32_t>((wcslen(cmdline) + 1) * sizeof(char16_t));
	code_type = loaded->image_code_type;

	// The image may use the network through the firmware while it runs.
	efi_snp_image_starting();
	efi_snp_claim(-1);
	console_apply_config(nullptr);
	status = bs->start_image(handle, nullptr, nullptr);
	if (efi_failed(status)) {
		rc = EFIRC(status);
		efi_snp_claim(+1);
		efi_snp_image_returned(false);
		goto err_start;
	}
	if (code_type == EFI_BOOT_SERVICES_CODE) {
		// A driver stays: let it bind to what it supports.
		resident = true;
		efi_drivers_reconnect();
	} else {
		// An application's code is gone once it has returned: downloads
		// it left running must not call back into it.
		efi_download_forget_all(ERR(ECANCELED));
	}
	efi_snp_claim(+1);
	efi_snp_image_returned(resident);
	rc = 0;
	// A started image is not unloaded by us.
	goto done;

err_start:
err_open:
	bs->unload_image(handle);
err_load:
done:
	// A resident driver keeps its load options: they stay referenced.
	if (!resident)
		free(cmdline);
err_cmdline:
	free(path);
err_path:
	efi_download_uninstall(device);
err_download:
	efi_pxe_uninstall(device);
err_pxe:
	efi_file_uninstall(device);
	return rc;
}

EFI_TABLE_ENTRY(image_types, IMAGE_TYPE_KEY_EFI) image_type efi_image_type = {
	"EFI", efi_image_probe, efi_image_exec, nullptr, nullptr,
};

} // namespace nimb
