// A UEFI application that reports what a network-booted image is given:
// its load options, its device path, the protocols on its device handle,
// and a second file fetched through the download protocol (size and
// CRC-32).  Freestanding: it uses nothing of the system, only the firmware.
//
// The file is the first word after the image's name on its command line,
// or "uefitest.dat" (resolved next to the image) without one.
#include "platform/uefi/efi_types.h"
#include "platform/uefi/efi_protocols.h"

using namespace nimb;

namespace {

constexpr efi_guid SIMPLE_FILE_SYSTEM_GUID = {
	0x964e5b22, 0x6459, 0x11d2, { 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b } };
constexpr efi_guid PXE_BASE_CODE_GUID = {
	0x03c4e603, 0xac28, 0x11d3, { 0x9a, 0x2d, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d } };
constexpr efi_guid DOWNLOAD_GUID = {
	0x3eaeaebd, 0xdecf, 0x493b, { 0x9b, 0xd1, 0xcd, 0xb2, 0xde, 0xca, 0xe7, 0x19 } };

using data_callback = efi_status(EFIAPI*)(void* context, void* data, uint64_t length, uint64_t position);
using finish_callback = void(EFIAPI*)(void* context, efi_status status);
struct download_protocol {
	efi_status(EFIAPI* start)(download_protocol* self, const char* uri, data_callback data,
				  finish_callback finish, void* context, void** file);
	efi_status(EFIAPI* abort)(download_protocol* self, void* file, efi_status status);
	efi_status(EFIAPI* poll)(download_protocol* self);
};

efi_system_table* st;

void out(const char* text) {
	char16_t buffer[128];
	size_t n = 0;
	for (; *text; text++) {
		if (*text == '\n')
			buffer[n++] = u'\r';
		buffer[n++] = static_cast<unsigned char>(*text);
		if (n >= 120) {
			buffer[n] = 0;
			st->con_out->output_string(st->con_out, buffer);
			n = 0;
		}
	}
	buffer[n] = 0;
	st->con_out->output_string(st->con_out, buffer);
}

void out_hex(uint64_t value, int digits) {
	char text[17];
	for (int i = digits - 1; i >= 0; i--) {
		text[i] = "0123456789abcdef"[value & 15];
		value >>= 4;
	}
	text[digits] = 0;
	out(text);
}

void out_dec(uint64_t value) {
	char text[21];
	int i = 20;
	text[i] = 0;
	do {
		text[--i] = static_cast<char>('0' + value % 10);
		value /= 10;
	} while (value);
	out(text + i);
}

// Device path nodes as "TT.SS", a MAC node with its address and a file node
// with its name, separated by "/".
void out_path(const efi_device_path_protocol* node) {
	for (;;) {
		uint16_t length = static_cast<uint16_t>(node->length[0] | node->length[1] << 8);
		if (node->type == DEVICE_PATH_TYPE_END || length < 4)
			return;
		const uint8_t* body = reinterpret_cast<const uint8_t*>(node) + 4;
		out("/");
		if (node->type == DEVICE_PATH_TYPE_MEDIA && node->subtype == MEDIA_FILEPATH_DP) {
			out("File(");
			char name[64];
			size_t n = 0;
			for (size_t i = 0; i + 1 < length - 4u && n + 1 < sizeof(name); i += 2) {
				uint16_t c = static_cast<uint16_t>(body[i] | body[i + 1] << 8);
				if (!c)
					break;
				name[n++] = c < 0x80 ? static_cast<char>(c) : '?';
			}
			name[n] = 0;
			out(name);
			out(")");
		} else if (node->type == DEVICE_PATH_TYPE_MESSAGING && node->subtype == MSG_MAC_ADDR_DP) {
			out("MAC(");
			for (int i = 0; i < 6; i++)
				out_hex(body[i], 2);
			out(")");
		} else {
			out_hex(node->type, 2);
			out(".");
			out_hex(node->subtype, 2);
		}
		node = reinterpret_cast<const efi_device_path_protocol*>(reinterpret_cast<const uint8_t*>(node) + length);
	}
}

bool has(efi_handle handle, const efi_guid* guid, void** interface) {
	void* found = nullptr;
	efi_status status = st->boot_services->handle_protocol(handle, guid, &found);
	if (interface)
		*interface = found;
	return status == EFI_SUCCESS && found;
}

struct fetch {
	uint64_t bytes;
	uint64_t next;
	// Empty deliveries: a protocol's hint of the size (a seek and back).
	uint64_t hints;
	uint32_t crc;
	bool in_order;
	bool finished;
	efi_status status;
};

uint32_t crc32_update(uint32_t crc, const uint8_t* data, uint64_t length) {
	for (uint64_t i = 0; i < length; i++) {
		crc ^= data[i];
		for (int k = 0; k < 8; k++)
			crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
	}
	return crc;
}

efi_status EFIAPI on_data(void* context, void* data, uint64_t length, uint64_t position) {
	auto* f = static_cast<fetch*>(context);
	if (length == 0) {
		f->hints++;
		return EFI_SUCCESS;
	}
	if (position != f->next)
		f->in_order = false;
	f->crc = crc32_update(f->crc, static_cast<const uint8_t*>(data), length);
	f->bytes += length;
	f->next = position + length;
	return EFI_SUCCESS;
}

void EFIAPI on_finish(void* context, efi_status status) {
	auto* f = static_cast<fetch*>(context);
	f->finished = true;
	f->status = status;
}

} // namespace

extern "C" efi_status EFIAPI efi_image_entry(efi_handle image, efi_system_table* systab) {
	st = systab;
	efi_boot_services* bs = systab->boot_services;
	out("uefitest: started\n");

	void* interface = nullptr;
	if (bs->handle_protocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &interface) != EFI_SUCCESS) {
		out("uefitest: no loaded image\n");
		return EFI_LOAD_ERROR;
	}
	auto* loaded = static_cast<efi_loaded_image_protocol*>(interface);

	// The command line, and its second word as the file to fetch.
	char cmdline[256];
	size_t n = 0;
	const auto* options = static_cast<const char16_t*>(loaded->load_options);
	for (size_t i = 0; options && i < loaded->load_options_size / 2 && options[i] && n + 1 < sizeof(cmdline); i++)
		cmdline[n++] = options[i] < 0x80 ? static_cast<char>(options[i]) : '?';
	cmdline[n] = 0;
	out("uefitest: load options \"");
	out(cmdline);
	out("\" size ");
	out_dec(loaded->load_options_size);
	out("\n");
	const char* uri = "uefitest.dat";
	char* space = cmdline;
	while (*space && *space != ' ')
		space++;
	if (*space) {
		char* word = space + 1;
		char* end = word;
		while (*end && *end != ' ')
			end++;
		*end = 0;
		if (*word)
			uri = word;
	}

	efi_handle device = loaded->device_handle;
	out("uefitest: device path ");
	void* path = nullptr;
	if (device && has(device, &EFI_DEVICE_PATH_PROTOCOL_GUID, &path))
		out_path(static_cast<efi_device_path_protocol*>(path));
	else
		out("(none)");
	if (loaded->file_path)
		out_path(loaded->file_path);
	out("\n");

	void* download = nullptr;
	bool sfs = device && has(device, &SIMPLE_FILE_SYSTEM_GUID, nullptr);
	bool pxe = device && has(device, &PXE_BASE_CODE_GUID, nullptr);
	bool dl = device && has(device, &DOWNLOAD_GUID, &download);
	out("uefitest: protocols file-system=");
	out(sfs ? "yes" : "no");
	out(" pxe-base-code=");
	out(pxe ? "yes" : "no");
	out(" download=");
	out(dl ? "yes" : "no");
	out("\n");
	if (!dl)
		return EFI_NOT_FOUND;

	auto* proto = static_cast<download_protocol*>(download);
	fetch f = { 0, 0, 0, 0xffffffffu, true, false, EFI_SUCCESS };
	void* file = nullptr;
	efi_status status = proto->start(proto, uri, on_data, on_finish, &f, &file);
	if (status != EFI_SUCCESS) {
		out("uefitest: download start failed 0x");
		out_hex(status, 16);
		out("\n");
		return status;
	}
	// Bounded: one poll is one step of the system's scheduler.
	for (uint64_t polls = 0; !f.finished && polls < 100000000; polls++)
		proto->poll(proto);
	if (!f.finished) {
		proto->abort(proto, file, EFI_TIMEOUT);
		out("uefitest: download did not finish\n");
		return EFI_TIMEOUT;
	}
	out("uefitest: fetched ");
	out(uri);
	out(" status 0x");
	out_hex(f.status, 16);
	out(" bytes ");
	out_dec(f.bytes);
	out(" crc32 ");
	out_hex(~f.crc, 8);
	out(f.in_order ? " positions in order" : " positions out of order");
	out(" empty ");
	out_dec(f.hints);
	out("\n");
	// The handle is stale now: a late abort must be refused, not crash.
	status = proto->abort(proto, file, EFI_ABORTED);
	out("uefitest: abort after finish 0x");
	out_hex(status, 16);
	out("\n");
	out("uefitest: done\n");
	return f.status;
}
