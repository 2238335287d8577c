// The demo's boot image: a UEFI application that says it was started, with
// the command line it was given, and returns to whoever started it.  It
// uses nothing of the system, only the firmware.
#include "platform/uefi/efi_protocols.h"
#include "platform/uefi/efi_types.h"

using namespace nimb;

namespace {

void say(efi_system_table* st, const char16_t* text) { st->con_out->output_string(st->con_out, text); }

} // namespace

extern "C" efi_status EFIAPI efi_image_entry(efi_handle image, efi_system_table* st) {
	say(st, u"\r\n*** Hello from demo.efi: a UEFI program that Nimb downloaded and started ***\r\n");
	void* interface = nullptr;
	if (st->boot_services->handle_protocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &interface) == EFI_SUCCESS) {
		auto* loaded = static_cast<efi_loaded_image_protocol*>(interface);
		char16_t line[200];
		size_t n = 0;
		const auto* options = static_cast<const char16_t*>(loaded->load_options);
		for (size_t i = 0; options && i < loaded->load_options_size / 2 && options[i] && n + 1 < 200; i++)
			line[n++] = options[i];
		line[n] = 0;
		say(st, u"*** its command line: ");
		say(st, line);
		say(st, u"\r\n");
	}
	say(st, u"*** demo.efi returns to Nimb now.\r\n\r\n");
	return EFI_SUCCESS;
}
