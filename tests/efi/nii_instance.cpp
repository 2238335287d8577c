// A second instance of the product, built without the virtio driver and
// started by a first instance that drives a virtio adapter and publishes it
// with its software UNDI.  The first holds its published NII protocols
// exclusively (no firmware driver may bind them), so before the devices are
// probed this image offers the same interface on a handle of its own below
// the adapter (the UNDI structure and interface number of the published
// one) and holds the published Simple Network, so that the only way left to
// the adapter is the "NII" driver over the first instance's UNDI.  A script
// built in configures the device and fetches through it.
#include "core/format.h"
#include "core/heap.h"
#include "core/image.h"
#include "core/init.h"
#include "core/string.h"
#include "platform/uefi/efi.h"
#include "platform/uefi/efi_path.h"
#include "platform/uefi/efi_snp.h"

namespace nimb {
namespace {

constexpr char script[] = "#!nimb\n"
			  "echo second instance running\n"
			  "ifstat\n"
			  "ifconf net0 || goto failed\n"
			  "chain tftp://192.0.2.1/uefitest.efi tftp://192.0.2.1/small.dat || goto failed\n"
			  "chain tftp://192.0.2.1/uefitest.efi http://192.0.2.1/big.dat || goto failed\n"
			  "ifstat net0\n"
			  "echo second instance finished\n"
			  "exit 0\n"
			  ":failed\n"
			  "echo second instance failed\n"
			  "exit 1\n";

constexpr uint32_t UNDI_SIGNATURE = 0x45585021;
constexpr uint32_t BUS_TYPE_NIMB = 'N' | 'i' << 8 | 'm' << 16 | static_cast<uint32_t>('b') << 24;

constinit efi_handle published;
constinit efi_handle offered;
constinit efi_nii_protocol* offered_nii;
constinit efi_device_path_protocol* offered_path;

void script_register() {
	if (!image_from_memory("second.nimb", script, strlen(script)))
		printf("Could not register the script\n");
}

// The first instance's published handle: NII 3.1 over a "!PXE" structure
// whose bus type is ours.
efi_handle find_published(efi_nii_protocol** nii) {
	efi_boot_services* bs = efi_systab->boot_services;
	efi_handle* handles = nullptr;
	uint64_t count = 0;
	if (efi_failed(bs->locate_handle_buffer(BY_PROTOCOL, &EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_31_GUID,
						 nullptr, &count, &handles)))
		return nullptr;
	efi_handle found = nullptr;
	for (uint64_t i = 0; i < count && !found; i++) {
		void* interface = nullptr;
		if (efi_failed(bs->open_protocol(handles[i], &EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_31_GUID,
						 &interface, efi_image_handle, handles[i],
						 EFI_OPEN_PROTOCOL_GET_PROTOCOL)))
			continue;
		auto* candidate = static_cast<efi_nii_protocol*>(interface);
		const auto* undi = reinterpret_cast<const efi_undi*>(static_cast<uintptr_t>(candidate->id));
		if (undi && undi->signature == UNDI_SIGNATURE && undi->bus_type == BUS_TYPE_NIMB) {
			found = handles[i];
			*nii = candidate;
		}
	}
	bs->free_pool(handles);
	return found;
}

void offer_startup() {
	efi_boot_services* bs = efi_systab->boot_services;
	efi_nii_protocol* nii = nullptr;
	published = find_published(&nii);
	if (!published) {
		printf("second instance: no published interface found\n");
		return;
	}
	// The firmware's network stack lets go of it first.
	void* interface = nullptr;
	bs->disconnect_controller(published, nullptr, nullptr);
	efi_status held = bs->open_protocol(published, &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, &interface, efi_image_handle,
					 published, EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE);
	if (efi_failed(held))
		printf("second instance: the published Simple Network could not be held (%llx)\n", held);
	if (efi_failed(bs->open_protocol(published, &EFI_DEVICE_PATH_PROTOCOL_GUID, &interface, efi_image_handle,
					 published, EFI_OPEN_PROTOCOL_GET_PROTOCOL)))
		return;
	// The published path with a controller node of its own in place of
	// the end node.
	const auto* path = static_cast<const efi_device_path_protocol*>(interface);
	size_t length = efi_devpath_size(path);
	offered_path = static_cast<efi_device_path_protocol*>(malloc(length + 8 + 4));
	offered_nii = static_cast<efi_nii_protocol*>(malloc(sizeof(efi_nii_protocol)));
	if (!offered_path || !offered_nii)
		return;
	memcpy(offered_path, path, length);
	const uint8_t controller[8] = { DEVICE_PATH_TYPE_HARDWARE, 5, 8, 0, 7, 0, 0, 0 };
	memcpy(reinterpret_cast<uint8_t*>(offered_path) + length, controller, sizeof(controller));
	efi_devpath_end(reinterpret_cast<efi_device_path_protocol*>(reinterpret_cast<uint8_t*>(offered_path) + length +
								    sizeof(controller)));
	memcpy(offered_nii, nii, sizeof(*offered_nii));
	if (efi_failed(bs->install_multiple_protocol_interfaces(&offered, &EFI_DEVICE_PATH_PROTOCOL_GUID, offered_path,
								 &EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_31_GUID,
								 offered_nii, nullptr))) {
		printf("second instance: the interface could not be offered\n");
		offered = nullptr;
		return;
	}
	printf("second instance: offering UNDI interface %d\n", nii->if_num);
}

void offer_shutdown(int flags) {
	if (flags & SHUTDOWN_BOOT)
		return;
	efi_boot_services* bs = efi_systab->boot_services;
	// What the firmware may still hand out stays.
	if (offered && efi_failed(bs->uninstall_multiple_protocol_interfaces(
			       offered, &EFI_DEVICE_PATH_PROTOCOL_GUID, offered_path,
			       &EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_31_GUID, offered_nii, nullptr)))
		return;
	// The published Simple Network stays held until the firmware closes
	// what this image opened as it leaves: held no longer, it would be
	// bound by the firmware's network stack when the product reconnects
	// the controllers on its way out, and the first instance would find
	// its adapter in use by the firmware once it runs again.
	free(offered_path);
	free(offered_nii);
	offered_path = nullptr;
	offered_nii = nullptr;
	offered = nullptr;
}

// Ahead of the product's boot menu, so that the script is the first image.
TABLE_ENTRY(init_steps, INIT_KEY_SMBIOS_SETTINGS) init_step script_step = { script_register };
// After the tick, before the devices are probed (and shut down after them).
TABLE_ENTRY(startup_steps, STARTUP_KEY_EFI_TICK) startup_step offer_step = {
	"nii-offer", offer_startup, offer_shutdown,
};

} // namespace
} // namespace nimb
