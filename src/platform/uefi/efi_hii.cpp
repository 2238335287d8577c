// HII configuration forms (see the header).  Configuration strings are
// UTF-16 elements "key=value" joined by "&"; the routing keys GUID, NAME
// and PATH (any case) are recognised only at their exact length, and every
// other key names a setting whose value travels as four hexadecimal
// digits per character.  Every buffer is sized from the text it holds.
#include "platform/uefi/efi_hii.h"

#include "core/builtin_settings.h"
#include "core/errno.h"
#include "core/heap.h"
#include "core/init.h"
#include "core/prng.h"
#include "core/setting_secret.h"
#include "core/settings.h"
#include "core/string.h"
#include "net/netdevice.h"
#include "platform/uefi/efi.h"
#include "platform/uefi/efi_handles.h"
#include "platform/uefi/efi_ifr.h"
#include "platform/uefi/efi_path.h"
#include "platform/uefi/efi_protocols.h"
#include "platform/uefi/efi_snp.h"

namespace nimb {

// Publishes a network device's settings as a firmware setup form and turns configuration strings
// into setting reads and writes. Installing builds the form package, creates a child handle for it
// and registers the access functions through a structure embedded in the device's efi_snp_device.
// When called, those functions recover the device from the protocol pointer, find its "nvo"
// settings block and pass the string to efi_hii_extract or efi_hii_route. Both split it with
// parse_element and resolve names with setting_of_key. Uninstalling swaps in functions that refuse
// every call, since the firmware may still hold the structure.
FILE_NUMBER(FILENO_efi_hii);

// The request entry below hands out this pointer's address. While it is null, efi_snp_hii_install
// gives up with ENOTSUP.
constinit void* efi_hii_database_interface = nullptr;

namespace {

EFI_TABLE_ENTRY(efi_protocol_requests, EFI_REQUEST_KEY_HII) efi_protocol_request hii_request = {
	EFI_HII_DATABASE_PROTOCOL_GUID, &efi_hii_database_interface, 0, 0,
};

efi_hii_database_protocol* hii_database() {
	return static_cast<efi_hii_database_protocol*>(efi_hii_database_interface);
}

// Where the form's help texts point, followed by the setting's name.
constexpr char HELP_REFERENCE[] = "https://nimb.example/cfg/";

size_t wide_len(const char16_t* text) {
	size_t n = 0;
	while (text[n])
		n++;
	return n;
}

char16_t fold(char16_t c) { return (c >= 'a' && c <= 'z') ? static_cast<char16_t>(c - 'a' + 'A') : c; }

// A key of exactly the given name, in any case.
bool key_is(const char16_t* key, size_t len, const char* name) {
	// Only the key is folded, so the name passed in must be upper case.
	if (len != strlen(name))
		return false;
	for (size_t i = 0; i < len; i++) {
		if (fold(key[i]) != static_cast<char16_t>(name[i]))
			return false;
	}
	return true;
}

bool routing_key(const char16_t* key, size_t len) {
	return key_is(key, len, "GUID") || key_is(key, len, "NAME") || key_is(key, len, "PATH");
}

struct element {
	const char16_t* key;
	size_t key_len;
	// None when the element has no "=".
	const char16_t* value;
	size_t value_len;
	// The next element, or the end of the string.
	const char16_t* next;
};

// Splits off one element without copying; the pointers refer to the caller's string. For "a=1&b"
// the key is "a", the value is "1" and next points at "b". After a trailing "&" next points at the
// terminator, which ends the callers' loops.
element parse_element(const char16_t* at) {
	element e{};
	e.key = at;
	while (at[e.key_len] && at[e.key_len] != '=' && at[e.key_len] != '&')
		e.key_len++;
	const char16_t* end = at + e.key_len;
	if (*end == '=') {
		e.value = end + 1;
		while (e.value[e.value_len] && e.value[e.value_len] != '&')
			e.value_len++;
		end = e.value + e.value_len;
	}
	e.next = *end == '&' ? end + 1 : end;
	return e;
}

// The setting a key names, when the form offers it; ENODEV otherwise.
int setting_of_key(settings_block* nvo, const char16_t* key, size_t len, const setting** found) {
	auto* name = static_cast<char*>(malloc(len + 1));
	if (!name)
		return ERR(ENOMEM);
	bool plain = true;
	for (size_t i = 0; i < len; i++) {
		// Units outside 1 to 0x7f rule the key out, because the narrowing below could turn it into
		// another name: 0x0141 would become 0x41, "A".
		plain = plain && key[i] > 0 && key[i] < 0x80;
		name[i] = static_cast<char>(key[i]);
	}
	name[len] = '\0';
	const setting* s = plain ? setting_find_by_name(name) : nullptr;
	free(name);
	// A secret is no field of the form: it is never read back through it.
	if (!s || setting_is_secret(s) || !settings_check_applies(nvo, s))
		return ERR(ENODEV);
	*found = s;
	return 0;
}

bool offered(settings_block* nvo, const setting* s, const setting* previous) {
	if (!settings_check_applies(nvo, s) || setting_is_secret(s))
		return false;
	// Equal entries that follow each other in the settings table are offered once. The caller must
	// pass the last entry it accepted, not the last one it saw.
	return !previous || setting_compare(previous, s) != 0;
}

// A growing UTF-16 result.
struct wide_text {
	// Null until the first append, then terminated after each one. Whoever holds the structure
	// frees it, also after a failure.
	char16_t* text;
	size_t len;
	// Stays set once an allocation fails and turns later appends into no-ops, so callers can test
	// it once after a run of them.
	bool failed;
};

void append(wide_text* out, const char16_t* units, size_t count) {
	if (out->failed)
		return;
	// Two bytes per unit plus the terminator: 3 units held and 2 added need 12 bytes. The old
	// pointer is kept until the call succeeds, so a failure does not lose the text.
	auto* bigger = static_cast<char16_t*>(realloc(out->text, 2 * (out->len + count + 1)));
	if (!bigger) {
		out->failed = true;
		return;
	}
	memcpy(bigger + out->len, units, 2 * count);
	out->len += count;
	bigger[out->len] = 0;
	out->text = bigger;
}

void append_ascii(wide_text* out, const char* text, size_t count) {
	for (size_t i = 0; i < count; i++) {
		// Going through uint8_t avoids sign extension: byte 0xe9 becomes 0x00e9, not 0xffe9.
		char16_t c = static_cast<uint8_t>(text[i]);
		append(out, &c, 1);
	}
}

void start_element(wide_text* out) {
	if (out->len)
		append_ascii(out, "&", 1);
}

// name=<the formatted value, four hex digits per character>.
int append_setting(wide_text* out, settings_block* nvo, const setting* s) {
	start_element(out);
	append_ascii(out, s->name, strlen(s->name));
	append_ascii(out, "=", 1);
	char* value = nullptr;
	int rc = settings_fetch_formatted_copy(nvo, s, nullptr, nullptr, &value);
	// A value that cannot be fetched is no error; the element then stays as "name=" with nothing
	// after it.
	if (rc >= 0 && value) {
		static constexpr char HEX[] = "0123456789abcdef";
		for (const char* c = value; *c; c++) {
			auto byte = static_cast<uint8_t>(*c);
			// Each byte of the value fills the low half of a 16-bit unit, so "A1" is written as
			// "00410031".
			char digits[4] = { '0', '0', HEX[byte >> 4], HEX[byte & 15] };
			append_ascii(out, digits, 4);
		}
	}
	free(value);
	return out->failed ? ERR(ENOMEM) : 0;
}

int hex_digit(char16_t c) {
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

} // namespace

// Answers a request in its own order: routing elements are echoed and named settings get their
// current values. On success the caller owns the results and frees them with free(). On failure
// there are none, and progress stays at the start of the last element parsed.
int efi_hii_extract(settings_block* nvo, const char16_t* request, const char16_t** progress, char16_t** results) {
	*results = nullptr;
	*progress = request;
	if (!request || !*request)
		return ERR(EINVAL);
	wide_text out{};
	bool named = false;
	int rc = 0;
	const char16_t* at = request;
	while (*at && rc == 0) {
		*progress = at;
		element e = parse_element(at);
		if (routing_key(e.key, e.key_len)) {
			start_element(&out);
			// Copies the element as it was written, with its "=" and value if it has one:
			// "PATH=01" is 4 + 1 + 2 units.
			append(&out, e.key, e.key_len + (e.value ? 1 + e.value_len : 0));
			rc = out.failed ? ERR(ENOMEM) : 0;
		} else if (!nvo) {
			rc = ERR(ENOTSUP);
		} else {
			const setting* s = nullptr;
			rc = setting_of_key(nvo, e.key, e.key_len, &s);
			if (rc == 0)
				rc = append_setting(&out, nvo, s);
			named = true;
		}
		at = e.next;
	}
	// A request made of routing elements alone asks for the whole form, so every offered setting
	// is appended after them.
	if (rc == 0 && !named && nvo) {
		const setting* previous = nullptr;
		for_each_table_entry(s, settings) {
			if (!offered(nvo, s, previous))
				continue;
			previous = s;
			rc = append_setting(&out, nvo, s);
			if (rc != 0)
				break;
		}
	}
	if (rc != 0) {
		free(out.text);
		return rc;
	}
	*progress = at;
	if (!out.text) {
		out.text = static_cast<char16_t*>(malloc_zeroed(2));
		if (!out.text)
			return ERR(ENOMEM);
	}
	*results = out.text;
	return 0;
}

// Stores each setting as soon as its element is decoded. When a later element fails, the earlier
// ones stay stored and progress points at the one that failed. Routing elements are skipped
// without a check of their values.
int efi_hii_route(settings_block* nvo, const char16_t* configuration, const char16_t** progress) {
	*progress = configuration;
	if (!configuration)
		return ERR(EINVAL);
	const char16_t* at = configuration;
	while (*at) {
		*progress = at;
		element e = parse_element(at);
		if (!routing_key(e.key, e.key_len)) {
			if (!nvo)
				return ERR(ENOTSUP);
			const setting* s = nullptr;
			int rc = setting_of_key(nvo, e.key, e.key_len, &s);
			if (rc != 0)
				return rc;
			// A trailing group of fewer than four digits is ignored.
			size_t count = e.value_len / 4;
			auto* text = static_cast<char*>(malloc(count + 1));
			if (!text)
				return ERR(ENOMEM);
			for (size_t i = 0; i < count; i++) {
				unsigned int unit = 0;
				for (size_t j = 0; j < 4; j++) {
					int digit = hex_digit(e.value[4 * i + j]);
					if (digit < 0) {
						free(text);
						return ERR(EINVAL);
					}
					// Four digits build one unit, the most significant first: "0041" gives 0x41,
					// and its low byte is the character "A".
					unit = unit << 4 | static_cast<unsigned int>(digit);
				}
				text[i] = static_cast<char>(unit & 0xff);
			}
			text[count] = '\0';
			rc = settings_store_formatted(nvo, s, text);
			free(text);
			if (rc != 0)
				return rc;
		}
		at = e.next;
	}
	*progress = at;
	return 0;
}

// Strings are added to the builder first, and the opcodes refer to them by the numbers returned.
// The three GUIDs identify the form set, the variable store and the package list, in that order.
// The caller owns the finished package.
int efi_hii_build_package(net_device* netdev, settings_block* nvo, const efi_guid guids[3], uint8_t** package,
	size_t* len) {
	efi_ifr ifr;
	efi_ifr_init(&ifr);
	const char* name = product_name;
	unsigned int title = efi_ifr_string(&ifr, "%s (%s)", name, netdev->ll_protocol->ntoa(netdev->ll_addr));
	unsigned int help = efi_ifr_string(&ifr, "Configure %s", name);
	static constexpr const efi_guid* CLASSES[] = { &EFI_HII_PLATFORM_SETUP_FORMSET_GUID,
						       &EFI_HII_IBM_UCM_COMPLIANT_FORMSET_GUID };
	efi_ifr_form_set_op(&ifr, &guids[0], title, help, CLASSES, 2);
	efi_ifr_guid_class_op(&ifr, EFI_NETWORK_DEVICE_CLASS);
	efi_ifr_guid_subclass_op(&ifr, EFI_SETUP_APPLICATION_SUBCLASS);
	unsigned int varstore = efi_ifr_name_value_op(&ifr, &guids[1]);
	efi_ifr_form_op(&ifr, title);
	struct {
		const char* prompt;
		const char* help;
		const char* text;
	} items[] = {
		{ "Name", "Firmware product name", name },
		{ "Version", "Firmware version", product_version },
		{ "Driver", "Firmware driver", netdev->dev ? netdev->dev->driver_name : "" },
		{ "Device", "Hardware device", netdev->dev ? netdev->dev->name : "" },
	};
	// A device without a parent, or with a null name, still gets its line, with an empty text.
	for (auto& item : items) {
		unsigned int prompt = efi_ifr_string(&ifr, "%s", item.prompt);
		unsigned int item_help = efi_ifr_string(&ifr, "%s", item.help);
		unsigned int text = efi_ifr_string(&ifr, "%s", item.text ? item.text : "");
		efi_ifr_text_op(&ifr, prompt, item_help, text);
	}
	if (nvo) {
		const setting* previous = nullptr;
		for_each_table_entry(s, settings) {
			if (!offered(nvo, s, previous))
				continue;
			previous = s;
			unsigned int name_id = efi_ifr_string(&ifr, "%s", s->name);
			unsigned int prompt = efi_ifr_string(&ifr, "%s", s->description);
			unsigned int setting_help = efi_ifr_string(&ifr, "%s%s", HELP_REFERENCE, s->name);
			efi_ifr_string_op(&ifr, prompt, setting_help, static_cast<unsigned int>(s->tag & 0xffff), varstore,
					  name_id, 0, 0, 255, 0);
		}
	}
	// One end closes the form and the other the form set, so both must follow the last question.
	efi_ifr_end_op(&ifr);
	efi_ifr_end_op(&ifr);
	unsigned int language = efi_ifr_string(&ifr, "English");
	*package = efi_ifr_package(&ifr, &guids[2], language, len);
	efi_ifr_free(&ifr);
	return *package ? 0 : ERR(ENOMEM);
}

namespace {

efi_snp_device* snpdev_of(const efi_hii_config_access_protocol* hii) {
	// Works because the firmware is given the address of the hii member inside efi_snp_device.
	// With the member at offset 0x40, a pointer of 0x1040 leads back to 0x1000.
	return reinterpret_cast<efi_snp_device*>(reinterpret_cast<uintptr_t>(hii) - offsetof(efi_snp_device, hii));
}

settings_block* nvo_of(efi_snp_device* snpdev) {
	// The users of this result handle a null block: named settings are then refused and the form
	// shows only its fixed lines.
	return settings_find_child(netdev_settings_block(snpdev->netdev), "nvo");
}

efi_status EFIAPI hii_extract_config(const efi_hii_config_access_protocol* self, const char16_t* request,
				     char16_t** progress, char16_t** results) {
	if (!progress || !results)
		return EFI_INVALID_PARAMETER;
	efi_snp_device* snpdev = snpdev_of(self);
	// Brackets the settings work. No return may be placed between the two claims, or they would no
	// longer balance.
	efi_snp_claim(+1);
	const char16_t* at = request;
	char16_t* text = nullptr;
	int rc = efi_hii_extract(nvo_of(snpdev), request, &at, &text);
	efi_snp_claim(-1);
	*progress = const_cast<char16_t*>(at);
	*results = nullptr;
	if (rc != 0)
		return efi_status_of(rc);
	// The firmware's caller releases the results with FreePool, so the heap text is copied into
	// pool memory with its terminator: 3 units take 8 bytes.
	size_t bytes = 2 * (wide_len(text) + 1);
	void* pool = nullptr;
	efi_status status = efi_systab->boot_services->allocate_pool(EFI_BOOT_SERVICES_DATA, bytes, &pool);
	if (!efi_failed(status)) {
		memcpy(pool, text, bytes);
		*results = static_cast<char16_t*>(pool);
	}
	free(text);
	return status;
}

efi_status EFIAPI hii_route_config(const efi_hii_config_access_protocol* self, const char16_t* configuration,
				   char16_t** progress) {
	if (!progress)
		return EFI_INVALID_PARAMETER;
	efi_snp_device* snpdev = snpdev_of(self);
	efi_snp_claim(+1);
	const char16_t* at = configuration;
	int rc = efi_hii_route(nvo_of(snpdev), configuration, &at);
	efi_snp_claim(-1);
	*progress = const_cast<char16_t*>(at);
	return efi_status_of(rc);
}

efi_status EFIAPI hii_callback(const efi_hii_config_access_protocol*, uintptr_t, uint16_t, uint8_t, void*,
			       uintptr_t*) {
	return EFI_UNSUPPORTED;
}

// What the firmware may still call once the form is withdrawn.
efi_status EFIAPI null_extract_config(const efi_hii_config_access_protocol*, const char16_t*, char16_t**,
				      char16_t**) {
	return EFI_UNSUPPORTED;
}
efi_status EFIAPI null_route_config(const efi_hii_config_access_protocol*, const char16_t*, char16_t**) {
	return EFI_UNSUPPORTED;
}
efi_status EFIAPI null_callback(const efi_hii_config_access_protocol*, uintptr_t, uint16_t, uint8_t, void*,
				uintptr_t*) {
	return EFI_UNSUPPORTED;
}

} // namespace

// Registers in dependency order: path on a new handle, package list, access protocol, child
// record. The labels at the end undo these in reverse from the step that failed. The device's hii_
// fields for them are filled only after the last step succeeds.
int efi_snp_hii_install(efi_snp_device* snpdev) {
	efi_boot_services* bs = efi_systab->boot_services;
	efi_hii_database_protocol* efi_hii_database = hii_database();
	if (!efi_hii_database)
		return ERR(ENOTSUP);
	snpdev->hii.extract_config = hii_extract_config;
	snpdev->hii.route_config = hii_route_config;
	snpdev->hii.callback = hii_callback;
	// Fresh random GUIDs keep the forms of several devices apart.
	efi_guid guids[3];
	for (auto& guid : guids) {
		auto* bytes = reinterpret_cast<uint8_t*>(&guid);
		for (size_t i = 0; i < sizeof(guid); i++)
			bytes[i] = static_cast<uint8_t>(prng_next());
	}
	uint8_t* package = nullptr;
	size_t len = 0;
	int rc = efi_hii_build_package(snpdev->netdev, nvo_of(snpdev), guids, &package, &len);
	if (rc != 0)
		return rc;

	// Packing keeps the GUID at offset 4 and the end node at offset 20, which matches the node
	// length of 20 below. The concatenation gets only the header's address and relies on the end
	// node to stop.
	struct {
		efi_device_path_protocol header;
		efi_guid guid;
		efi_device_path_protocol end;
	} __attribute__((packed)) vendor = {};
	vendor.header = { DEVICE_PATH_TYPE_HARDWARE, 4, { 20, 0 } };
	auto* guid_bytes = reinterpret_cast<uint8_t*>(&vendor.guid);
	// The firmware refuses a device path that another handle already carries; the random GUID
	// makes this one distinct.
	for (size_t i = 0; i < sizeof(vendor.guid); i++)
		guid_bytes[i] = static_cast<uint8_t>(prng_next());
	efi_devpath_end(&vendor.end);
	efi_device_path_protocol* path = efi_devpath_concat(snpdev->path, &vendor.header, nullptr);
	if (!path) {
		free(package);
		return ERR(ENOMEM);
	}
	// A null handle makes the firmware create a new one for the first interface.
	efi_handle handle = nullptr;
	efi_hii_handle hii_handle = nullptr;
	efi_status status =
		bs->install_multiple_protocol_interfaces(&handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, path, nullptr);
	if (efi_failed(status)) {
		rc = EFIRC(status);
		goto err_path;
	}
	status = efi_hii_database->new_package_list(efi_hii_database, package, handle, &hii_handle);
	if (efi_failed(status)) {
		rc = EFIRC(status);
		goto err_package;
	}
	status = bs->install_multiple_protocol_interfaces(&handle, &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID, &snpdev->hii,
							  nullptr);
	if (efi_failed(status)) {
		rc = EFIRC(status);
		goto err_access;
	}
	rc = efi_child_attach(snpdev->handle, handle);
	if (rc != 0)
		goto err_attach;
	// From here the firmware uses both buffers, so they stay allocated until
	// efi_snp_hii_uninstall. A non-null hii_child marks the form as installed.
	snpdev->hii_package = package;
	snpdev->hii_path = path;
	snpdev->hii_child = handle;
	snpdev->hii_handle = hii_handle;
	return 0;

err_attach:
	if (efi_failed(bs->uninstall_multiple_protocol_interfaces(handle, &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID,
								     &snpdev->hii, nullptr))) {
		// The firmware keeps pointers into what it could not give back.
		snpdev->hii.extract_config = null_extract_config;
		snpdev->hii.route_config = null_route_config;
		snpdev->hii.callback = null_callback;
		snpdev->hii_kept = true;
		return rc;
	}
err_access:
	efi_hii_database->remove_package_list(efi_hii_database, hii_handle);
err_package:
	// If the path cannot be withdrawn, the firmware still refers to it, so it is not freed.
	if (efi_failed(bs->uninstall_multiple_protocol_interfaces(handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, path,
								     nullptr)))
		return rc;
err_path:
	free(path);
	free(package);
	return rc;
}

// Returns true when the firmware may still hold pointers into the device structure, which must
// then stay in memory.
bool efi_snp_hii_uninstall(efi_snp_device* snpdev) {
	// Covers a form that was never installed, an install that could not be undone and a repeated
	// call, which gets the earlier answer.
	if (!snpdev->hii_child)
		return snpdev->hii_kept;
	bool kept = false;
	// Once shutdown has begun, boot services are not called and nothing is freed.
	bool exited = efi_shutdown_in_progress;
	efi_hii_database_protocol* efi_hii_database = hii_database();
	efi_boot_services* bs = efi_systab->boot_services;
	efi_child_detach(snpdev->handle, snpdev->hii_child);
	if (!exited)
		kept = efi_failed(bs->uninstall_multiple_protocol_interfaces(
			snpdev->hii_child, &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID, &snpdev->hii, nullptr));
	// Done whether or not the withdrawal worked, since a firmware that kept the interface can
	// still call through it.
	snpdev->hii.extract_config = null_extract_config;
	snpdev->hii.route_config = null_route_config;
	snpdev->hii.callback = null_callback;
	if (!kept && !exited)
		efi_hii_database->remove_package_list(efi_hii_database, snpdev->hii_handle);
	if (!exited)
		kept = efi_failed(bs->uninstall_multiple_protocol_interfaces(
			       snpdev->hii_child, &EFI_DEVICE_PATH_PROTOCOL_GUID, snpdev->hii_path, nullptr)) ||
		       kept;
	// Both buffers are freed only when both interfaces are gone.
	if (!kept && !exited) {
		free(snpdev->hii_path);
		free(snpdev->hii_package);
	}
	snpdev->hii_child = nullptr;
	snpdev->hii_path = nullptr;
	snpdev->hii_package = nullptr;
	// Shutdown counts as kept, because nothing was withdrawn.
	snpdev->hii_kept = kept || exited;
	return snpdev->hii_kept;
}

} // namespace nimb
