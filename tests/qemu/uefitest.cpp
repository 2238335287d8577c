// A UEFI application that reports what a network-booted image is given:
// its load options, its device path, the protocols on its device handle,
// and a second file fetched through the download protocol (size and
// CRC-32).  It uses what it finds: it lists the file system of the loaded
// images, reads its own file back and the cpio archive of the others; it
// reads the PXE base code's mode and DHCP packet, fetches a file by TFTP
// through it and does a UDP round trip with the echo server on 192.0.2.1
// port 7777.  Booted from a SAN disk, it reads SANDATA.BIN from the disk's
// volume, and it lists the ACPI tables the system installed (OEM ID
// "KORVAL") with their checksums.  Freestanding: it uses nothing of the
// system, only the firmware.
//
// The file is the first word after the image's name on its command line,
// or "uefitest.dat" (resolved next to the image) without one.  The word
// "hii" instead finds our configuration form in the firmware's HII
// database and reads and writes it through Config Access.
#include "platform/uefi/efi_types.h"
#include "platform/uefi/efi_protocols.h"
#include "platform/uefi/efi_hii.h"
#include "platform/uefi/efi_snp.h"

using namespace nimb;

// What the compiler calls for zeroed records; no runtime library here.
extern "C" __attribute__((no_builtin("memset"))) void* memset(void* to, int value, size_t length) {
	auto* p = static_cast<unsigned char*>(to);
	for (size_t i = 0; i < length; i++)
		p[i] = static_cast<unsigned char>(value);
	return to;
}

namespace {

constexpr const efi_guid& SIMPLE_FILE_SYSTEM_GUID = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
constexpr const efi_guid& PXE_BASE_CODE_GUID = EFI_PXE_BASE_CODE_PROTOCOL_GUID;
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
		} else if (node->type == DEVICE_PATH_TYPE_MESSAGING && node->subtype == MSG_URI_DP) {
			out("Uri(");
			char text[128];
			size_t n = 0;
			for (size_t i = 0; i < length - 4u && body[i] && n + 1 < sizeof(text); i++)
				text[n++] = body[i] < 0x80 ? static_cast<char>(body[i]) : '?';
			text[n] = 0;
			out(text);
			out(")");
		} else if (node->type == DEVICE_PATH_TYPE_MESSAGING && node->subtype == MSG_MAC_ADDR_DP) {
			out("MAC(");
			for (int i = 0; i < 6; i++)
				out_hex(body[i], 2);
			out(")");
		} else if (node->type == DEVICE_PATH_TYPE_MESSAGING && node->subtype == MSG_ISCSI_DP && length > 18) {
			// Protocol, login option, LUN (wire order), portal group tag,
			// then the target's name.
			out("iSCSI(");
			char name[128];
			size_t n = 0;
			for (size_t i = 14; i < length - 4u && body[i] && n + 1 < sizeof(name); i++)
				name[n++] = body[i] < 0x80 ? static_cast<char>(body[i]) : '?';
			name[n] = 0;
			out(name);
			out(",");
			for (int i = 4; i < 12; i++)
				out_hex(body[i], 2);
			out(",");
			out_hex(static_cast<uint16_t>(body[0] | body[1] << 8), 4);
			out(",");
			out_hex(static_cast<uint16_t>(body[2] | body[3] << 8), 4);
			out(")");
		} else if (node->type == DEVICE_PATH_TYPE_MESSAGING && node->subtype == MSG_SATA_DP && length == 10) {
			// HBA port, port multiplier port, LUN.
			out("Sata(");
			for (int i = 0; i < 6; i += 2) {
				if (i)
					out(",");
				out_dec(static_cast<uint16_t>(body[i] | body[i + 1] << 8));
			}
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


void out_wide(const char16_t* text) {
	char narrow[128];
	size_t n = 0;
	for (; *text && n + 1 < sizeof(narrow); text++)
		narrow[n++] = *text < 0x80 ? static_cast<char>(*text) : '?';
	narrow[n] = 0;
	out(narrow);
}

void out_status(const char* what, efi_status status) {
	out("uefitest: ");
	out(what);
	out(" failed 0x");
	out_hex(status, 16);
	out("\n");
}

// The file system: the root's entries, our own file opened in upper case
// and read whole, the volume label, and the archive of the other images.
void use_file_system(efi_simple_file_system_protocol* fs, const char* own_name) {
	efi_file_protocol* root = nullptr;
	efi_status status = fs->open_volume(fs, &root);
	if (status != EFI_SUCCESS) {
		out_status("open volume", status);
		return;
	}
	alignas(8) uint8_t info[512];
	out("uefitest: root lists");
	for (int i = 0; i < 16; i++) {
		uint64_t size = sizeof(info);
		status = root->read(root, &size, info);
		if (status != EFI_SUCCESS || size == 0)
			break;
		const auto* fi = reinterpret_cast<const efi_file_info*>(info);
		out(" ");
		out_wide(reinterpret_cast<const char16_t*>(info + sizeof(efi_file_info)));
		out(fi->attribute == EFI_FILE_READ_ONLY ? "(ro)" : "(?)");
	}
	out("\n");

	char16_t upper[64];
	size_t n = 0;
	for (const char* c = own_name; *c && n + 1 < 64; c++)
		upper[n++] = static_cast<char16_t>(*c >= 'a' && *c <= 'z' ? *c - 32 : *c);
	upper[n] = 0;
	efi_file_protocol* file = nullptr;
	status = root->open(root, &file, upper, EFI_FILE_MODE_READ, 0);
	if (status != EFI_SUCCESS) {
		out_status("open of our own file", status);
	} else {
		uint64_t size = sizeof(info);
		status = file->get_info(file, &EFI_FILE_INFO_ID, &size, info);
		const auto* fi = reinterpret_cast<const efi_file_info*>(info);
		uint64_t total = 0;
		uint8_t chunk[4096];
		for (;;) {
			uint64_t got = sizeof(chunk);
			if (file->read(file, &got, chunk) != EFI_SUCCESS || got == 0)
				break;
			total += got;
		}
		out("uefitest: ");
		out_wide(upper);
		out(" info ");
		out(status == EFI_SUCCESS ? "ok" : "failed");
		out(" size ");
		out_dec(status == EFI_SUCCESS ? fi->file_size : 0);
		out(" read ");
		out_dec(total);
		out(status == EFI_SUCCESS && total == fi->file_size ? " whole\n" : " short\n");
		file->close(file);
	}

	// A SAN disk's data file, read whole through the disk's blocks.
	char16_t data_name[] = u"SANDATA.BIN";
	if (root->open(root, &file, data_name, EFI_FILE_MODE_READ, 0) == EFI_SUCCESS) {
		uint8_t chunk[4096];
		uint64_t total = 0;
		uint32_t crc = 0xffffffffu;
		for (;;) {
			uint64_t got = sizeof(chunk);
			if (file->read(file, &got, chunk) != EFI_SUCCESS || got == 0)
				break;
			crc = crc32_update(crc, chunk, got);
			total += got;
		}
		out("uefitest: SANDATA.BIN bytes ");
		out_dec(total);
		out(" crc32 ");
		out_hex(~crc, 8);
		out("\n");
		file->close(file);
	}

	uint64_t size = sizeof(info);
	status = root->get_info(root, &EFI_FILE_SYSTEM_INFO_ID, &size, info);
	if (status == EFI_SUCCESS) {
		out("uefitest: volume label ");
		out_wide(reinterpret_cast<const char16_t*>(info + EFI_FILE_SYSTEM_INFO_LABEL));
		out(reinterpret_cast<const efi_file_system_info*>(info)->read_only ? " read-only\n" : " writable\n");
	} else {
		out_status("file system info", status);
	}
	char16_t magic_name[] = u"initrd.magic";
	status = root->open(root, &file, magic_name, EFI_FILE_MODE_READ, 0);
	if (status == EFI_SUCCESS) {
		// Every member starts on a 4 KiB boundary with a "070701" header.
		uint8_t block[4096];
		uint64_t offset = 0, headers = 0;
		for (;;) {
			uint64_t got = sizeof(block);
			if (file->read(file, &got, block) != EFI_SUCCESS || got == 0)
				break;
			if (got >= 6 && block[0] == '0' && block[1] == '7' && block[2] == '0' && block[3] == '7' &&
			    block[4] == '0' && block[5] == '1')
				headers++;
			offset += got;
		}
		out("uefitest: initrd.magic bytes ");
		out_dec(offset);
		out(" headers ");
		out_dec(headers);
		out(" at 4 KiB boundaries\n");
		file->close(file);
	}
	root->close(root);
}

void out_ip(const efi_ip_address& a) {
	for (int i = 0; i < 4; i++) {
		out_dec(a.v4[i]);
		out(i < 3 ? "." : "");
	}
}

// A UDP round trip with the echo server; the reply is read through the
// mode's IP filter when asked to.
bool pxe_echo(efi_pxe_base_code_protocol* pxe, bool use_filter) {
	efi_ip_address peer = {};
	peer.v4[0] = 192, peer.v4[2] = 2, peer.v4[3] = 1;
	uint16_t peer_port = 7777, our_port = 0;
	char message[] = "uefitest echo";
	uint64_t length = sizeof(message) - 1;
	efi_status status = pxe->udp_write(pxe, EFI_PXE_BASE_CODE_UDP_OPFLAGS_ANY_SRC_PORT, &peer, &peer_port, nullptr,
					   nullptr, &our_port, nullptr, nullptr, &length, message);
	if (status != EFI_SUCCESS)
		return false;
	char reply[64];
	status = EFI_TIMEOUT;
	// Bounded: each read is one step of the system's scheduler.
	for (int i = 0; i < 200000 && status == EFI_TIMEOUT; i++) {
		efi_ip_address from = peer, to = pxe->mode->station_ip;
		uint16_t from_port = peer_port, to_port = our_port;
		length = sizeof(reply);
		status = pxe->udp_read(pxe, use_filter ? 0x0010 : 0, &to, &to_port, &from, &from_port, nullptr, nullptr,
				       &length, reply);
	}
	bool same = status == EFI_SUCCESS && length == sizeof(message) - 1;
	for (uint64_t i = 0; same && i < length; i++)
		same = reply[i] == message[i];
	return same;
}

// The base code's setters, each read back from the mode, and Dhcp, which
// asks for the address again and refreshes the station address, mask and
// packets from the new lease.
void use_pxe_settings(efi_pxe_base_code_protocol* pxe) {
	efi_pxe_mode* mode = pxe->mode;
	efi_boolean no = 0, yes = 1;
	uint8_t ttl = 7, tos = 0x10;
	efi_status status = pxe->set_parameters(pxe, &no, &yes, &ttl, &tos, nullptr);
	out("uefitest: pxe set parameters 0x");
	out_hex(status, 16);
	out(" auto-arp=");
	out_dec(mode->auto_arp);
	out(" send-guid=");
	out_dec(mode->send_guid);
	out(" ttl=");
	out_dec(mode->ttl);
	out(" tos=");
	out_dec(mode->tos);
	out(" callbacks=");
	out_dec(mode->make_callbacks);
	out("\n");

	efi_ip_address station = mode->station_ip, mask = {};
	mask.v4[0] = mask.v4[1] = mask.v4[2] = 255, mask.v4[3] = 128;
	status = pxe->set_station_ip(pxe, &station, &mask);
	out("uefitest: pxe set station 0x");
	out_hex(status, 16);
	out(" mask=");
	out_ip(mode->subnet_mask);
	out(" ip=");
	out_ip(mode->station_ip);
	out("\n");

	// The station address only: the echo's reply still comes through.
	efi_pxe_ip_filter filter = {};
	filter.filters = EFI_PXE_IP_FILTER_STATION_IP;
	status = pxe->set_ip_filter(pxe, &filter);
	out("uefitest: pxe set filter 0x");
	out_hex(status, 16);
	out(" filters=");
	out_dec(mode->ip_filter.filters);
	out(pxe_echo(pxe, true) ? " echo through filter ok\n" : " echo through filter failed\n");

	static efi_pxe_packet proxy;
	for (size_t i = 0; i < sizeof(proxy); i++)
		reinterpret_cast<uint8_t*>(&proxy)[i] = static_cast<uint8_t>(i * 7);
	status = pxe->set_packets(pxe, nullptr, nullptr, &yes, nullptr, nullptr, nullptr, nullptr, nullptr, &proxy,
				  nullptr, nullptr, nullptr);
	bool copied = true;
	for (size_t i = 0; i < sizeof(proxy); i++)
		copied = copied && reinterpret_cast<const uint8_t*>(&mode->proxy_offer)[i] == static_cast<uint8_t>(i * 7);
	out("uefitest: pxe set packets 0x");
	out_hex(status, 16);
	out(" proxy-offer=");
	out_dec(mode->proxy_offer_received);
	out(copied ? " copied" : " not copied");
	out(" dhcp-ack=");
	out_dec(mode->dhcp_ack_received);
	out("\n");

	mode->dhcp_ack.raw[108] = 0;
	status = pxe->dhcp(pxe, 0);
	char file[129];
	for (int i = 0; i < 128; i++)
		file[i] = static_cast<char>(mode->dhcp_ack.raw[108 + i]);
	file[128] = 0;
	out("uefitest: pxe dhcp 0x");
	out_hex(status, 16);
	out(" mask=");
	out_ip(mode->subnet_mask);
	out(" file=");
	out(file);
	out(" ip=");
	out_ip(mode->station_ip);
	out("\n");
	// Back to what the caller after us expects.
	efi_pxe_ip_filter all = {};
	all.filters = 0x0f;
	efi_boolean arp = 1;
	uint8_t default_ttl = 16, default_tos = 0;
	pxe->set_ip_filter(pxe, &all);
	pxe->set_parameters(pxe, &arp, &no, &default_ttl, &default_tos, nullptr);
}

// The PXE base code: its mode and DHCP packet, a TFTP read into a buffer
// of ours, and a UDP round trip with the echo server.
void use_pxe(efi_pxe_base_code_protocol* pxe, efi_handle device) {
	efi_pxe_mode* mode = pxe->mode;
	const uint8_t* ack = mode->dhcp_ack.raw;
	out("uefitest: pxe started=");
	out_dec(mode->started);
	out(" dhcp-ack=");
	out_dec(mode->dhcp_ack_received);
	out(" ip=");
	for (int i = 0; i < 4; i++) {
		out_dec(mode->station_ip.v4[i]);
		out(i < 3 ? "." : "");
	}
	out(" file=");
	char file[129];
	for (int i = 0; i < 128; i++)
		file[i] = static_cast<char>(ack[108 + i]);
	file[128] = 0;
	out(file);
	out("\n");

	void* interface = nullptr;
	if (st->boot_services->handle_protocol(device, &EFI_NET_BOOT_INFO_PROTOCOL_GUID, &interface) == EFI_SUCCESS) {
		auto* info = static_cast<efi_net_boot_info_protocol*>(interface);
		uint8_t small[1000];
		uint64_t size = sizeof(small);
		efi_status status = info->get_dhcp_response(info, &size, small);
		out("uefitest: short info buffer 0x");
		out_hex(status, 16);
		out(" size ");
		out_dec(size);
		out("\n");
	}

	efi_ip_address server = {};
	for (int i = 0; i < 4; i++)
		server.v4[i] = ack[20 + i];
	void* buffer = nullptr;
	uint64_t capacity = 256 * 1024;
	if (st->boot_services->allocate_pool(EFI_LOADER_DATA, capacity, &buffer) == EFI_SUCCESS) {
		// The file by TFTP from the boot server, then by a full "http"
		// URI as the file name (a web server beside it, where the lab
		// has one).
		const char* const names[] = { "uefitest.dat", "http://192.0.2.1/uefitest.dat" };
		for (const char* name : names) {
			uint64_t size = capacity;
			efi_status status = pxe->mtftp(pxe, EFI_PXE_BASE_CODE_TFTP_READ_FILE, buffer, 0, &size, nullptr,
						       &server, name, nullptr, 0);
			out("uefitest: mtftp ");
			out(name);
			out(" status 0x");
			out_hex(status, 16);
			out(" bytes ");
			out_dec(status == EFI_SUCCESS ? size : 0);
			out(" crc32 ");
			out_hex(~crc32_update(0xffffffffu, static_cast<const uint8_t*>(buffer),
					      status == EFI_SUCCESS ? size : 0),
				8);
			out("\n");
		}
		// Too small a buffer for the same file.
		uint64_t size = 1000;
		efi_status status = pxe->mtftp(pxe, EFI_PXE_BASE_CODE_TFTP_READ_FILE, buffer, 0, &size, nullptr,
					       &server, "uefitest.dat", nullptr, 0);
		out("uefitest: mtftp into 1000 bytes 0x");
		out_hex(status, 16);
		out("\n");
		st->boot_services->free_pool(buffer);
	}

	out(pxe_echo(pxe, false) ? "uefitest: udp echo ok\n" : "uefitest: udp echo failed\n");
	// Over IPv4 only: the addresses below are IPv4 ones, and Dhcp waits out
	// a DHCPv4 server that an IPv6-only network lacks.
	if (!mode->using_ipv6)
		use_pxe_settings(pxe);
}

// An ARP request for 192.0.2.1 from our address, as a whole frame.
size_t arp_request(uint8_t* f, const uint8_t* mac, const uint8_t* ip) {
	for (int i = 0; i < 6; i++) {
		f[i] = 0xff;
		f[6 + i] = mac[i];
		f[22 + i] = mac[i];
		f[32 + i] = 0;
	}
	f[12] = 0x08, f[13] = 0x06;
	f[14] = 0, f[15] = 1, f[16] = 0x08, f[17] = 0, f[18] = 6, f[19] = 4, f[20] = 0, f[21] = 1;
	for (int i = 0; i < 4; i++)
		f[28 + i] = ip[i];
	f[38] = 192, f[39] = 0, f[40] = 2, f[41] = 1;
	for (int i = 42; i < 60; i++)
		f[i] = 0;
	return 60;
}

bool is_arp_reply(const uint8_t* f, uint64_t length) {
	return length >= 42 && f[12] == 0x08 && f[13] == 0x06 && f[20] == 0 && f[21] == 2 && f[28] == 192 &&
	       f[29] == 0 && f[30] == 2 && f[31] == 1;
}

using snp_statistics_fn = efi_status(EFIAPI*)(efi_simple_network_protocol*, efi_boolean, uint64_t*, uint64_t*);
using snp_mcast_fn = efi_status(EFIAPI*)(efi_simple_network_protocol*, efi_boolean, efi_ip_address*, efi_mac_address*);

// Statistics (the 208-byte table of 26 counters; totals are good plus
// dropped) before and after a reset, and the multicast addresses of one
// IPv4 and one IPv6 group.
void use_snp_counters(efi_simple_network_protocol* snp) {
	auto statistics = reinterpret_cast<snp_statistics_fn>(snp->statistics);
	uint64_t table[40] = {};
	uint64_t size = 300;
	efi_status status = statistics(snp, 0, &size, table);
	bool totals = table[0] == table[1] + table[4] && table[10] == table[11] + table[14];
	out("uefitest: snp statistics 0x");
	out_hex(status, 16);
	out(" size ");
	out_dec(size);
	out(totals ? " totals add up" : " totals wrong");
	out(table[11] ? " sent some" : " sent none");
	out(table[1] ? " received some" : " received none");
	status = statistics(snp, 1, nullptr, nullptr);
	size = 300;
	for (auto& v : table)
		v = ~0ull;
	efi_status after = statistics(snp, 0, &size, table);
	out(" reset 0x");
	out_hex(status, 16);
	out(" then 0x");
	out_hex(after, 16);
	out(" tx-good ");
	out_dec(table[11]);
	out(" untouched past the table ");
	out(table[26] == ~0ull ? "yes" : "no");
	out("\n");

	auto mcast = reinterpret_cast<snp_mcast_fn>(snp->mcast_ip_to_mac);
	efi_ip_address v4 = {}, v6 = {};
	v4.v4[0] = 224, v4.v4[1] = 129, v4.v4[2] = 2, v4.v4[3] = 3;
	const uint8_t group6[16] = { 0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0x12, 0x34, 0x56 };
	for (int i = 0; i < 16; i++)
		v6.v6[i] = group6[i];
	efi_mac_address m4 = {}, m6 = {};
	efi_status s4 = mcast(snp, 0, &v4, &m4);
	efi_status s6 = mcast(snp, 1, &v6, &m6);
	out("uefitest: snp mcast 224.129.2.3 0x");
	out_hex(s4, 16);
	out(" ");
	for (int i = 0; i < 6; i++)
		out_hex(m4.addr[i], 2);
	out(" ff02::1:ff12:3456 0x");
	out_hex(s6, 16);
	out(" ");
	for (int i = 0; i < 6; i++)
		out_hex(m6.addr[i], 2);
	out("\n");
}

// Our published Simple Network: its mode, and an ARP request answered by
// the kernel on the other side.
void use_snp(efi_simple_network_protocol* snp, const uint8_t* ip) {
	efi_simple_network_mode* mode = snp->mode;
	out("uefitest: snp mac=");
	for (int i = 0; i < 6; i++)
		out_hex(mode->current_address.addr[i], 2);
	out(" mtu=");
	out_dec(mode->max_packet_size);
	out(" header=");
	out_dec(mode->media_header_size);
	out(" state=");
	out_dec(mode->state);
	out("\n");
	uint8_t frame[1600];
	size_t length = arp_request(frame, mode->current_address.addr, ip);
	efi_status status = snp->transmit(snp, 0, length, frame, nullptr, nullptr, nullptr);
	if (status != EFI_SUCCESS) {
		out_status("snp transmit", status);
		return;
	}
	// Oversized: refused.
	status = snp->transmit(snp, 0, mode->max_packet_size + mode->media_header_size + 1, frame, nullptr, nullptr,
			       nullptr);
	out("uefitest: snp oversized transmit 0x");
	out_hex(status, 16);
	out("\n");
	bool answered = false;
	for (int i = 0; i < 200000 && !answered; i++) {
		uint64_t got = sizeof(frame);
		if (snp->receive(snp, nullptr, &got, frame, nullptr, nullptr, nullptr) == EFI_SUCCESS)
			answered = is_arp_reply(frame, got);
	}
	uint32_t interrupts = 0;
	void* done = nullptr;
	snp->get_status(snp, &interrupts, &done);
	out(answered ? "uefitest: snp arp reply received" : "uefitest: snp no arp reply");
	out(done ? " transmit completed\n" : " transmit not completed\n");
	use_snp_counters(snp);
}

efi_undi_cdb undi_call(efi_undi_entry entry, uint16_t if_num, uint16_t op, uint16_t flags, void* cpb, uint16_t cpb_size,
		       void* db, uint16_t db_size) {
	efi_undi_cdb cdb = {};
	cdb.op_code = op;
	cdb.op_flags = flags;
	cdb.cpb_addr = reinterpret_cast<uint64_t>(cpb);
	cdb.cpb_size = cpb_size;
	cdb.db_addr = reinterpret_cast<uint64_t>(db);
	cdb.db_size = db_size;
	cdb.if_num = if_num;
	entry(reinterpret_cast<uint64_t>(&cdb));
	return cdb;
}

// The software UNDI behind our NII: the "!PXE" checksum and the command
// blocks from GET_STATE to STOP, with an ARP round trip in between.
void use_undi(efi_nii_protocol* nii, const uint8_t* ip) {
	const auto* undi = reinterpret_cast<const efi_undi*>(nii->id);
	uint8_t sum = 0;
	for (size_t i = 0; i < sizeof(*undi); i++)
		sum = static_cast<uint8_t>(sum + reinterpret_cast<const uint8_t*>(undi)[i]);
	out("uefitest: undi !PXE ");
	out(undi->signature == 0x45585021 && sum == 0 ? "checksum ok" : "checksum bad");
	out("\n");
	auto entry = reinterpret_cast<efi_undi_entry>(undi->entry_point);
	uint16_t ifn = nii->if_num;
	int failures = 0;
	auto check = [&](const efi_undi_cdb& cdb, const char* what) {
		if (cdb.stat_code != 0 || (cdb.stat_flags & 0xc000) != 0xc000) {
			failures++;
			out("uefitest: undi ");
			out(what);
			out(" code 0x");
			out_hex(cdb.stat_code, 4);
			out("\n");
		}
	};
	efi_undi_cdb cdb = undi_call(entry, ifn, 0, 0, nullptr, 0, nullptr, 0);
	check(cdb, "get state");
	check(undi_call(entry, ifn, 1, 0, nullptr, 0, nullptr, 0), "start");
	check(undi_call(entry, ifn, 5, 0, nullptr, 0, nullptr, 0), "initialize");
	uint8_t station[96];
	check(undi_call(entry, ifn, 10, 0, nullptr, 0, station, sizeof(station)), "station address");
	// Too short a data block: refused, nothing written.
	cdb = undi_call(entry, ifn, 10, 0, nullptr, 0, station, 95);
	if (cdb.stat_code != 1)
		failures++;
	uint8_t frame[1600];
	size_t length = arp_request(frame, station, ip);
	struct {
		uint64_t frame;
		uint32_t length;
		uint16_t header;
		uint16_t reserved;
	} tx = { reinterpret_cast<uint64_t>(frame), static_cast<uint32_t>(length), 0, 0 };
	check(undi_call(entry, ifn, 16, 0, &tx, sizeof(tx), nullptr, 0), "transmit");
	uint8_t buffer[1600];
	struct {
		uint64_t buffer;
		uint32_t length;
		uint32_t reserved;
	} rx = { reinterpret_cast<uint64_t>(buffer), sizeof(buffer), 0 };
	uint8_t rx_db[80];
	bool answered = false;
	for (int i = 0; i < 200000 && !answered; i++) {
		cdb = undi_call(entry, ifn, 17, 0, &rx, sizeof(rx), rx_db, sizeof(rx_db));
		uint32_t got = 0;
		for (int k = 0; k < 4; k++)
			got |= static_cast<uint32_t>(rx_db[64 + k]) << (8 * k);
		if (cdb.stat_code == 0)
			answered = is_arp_reply(buffer, got);
	}
	uint8_t status[264];
	check(undi_call(entry, ifn, 14, 3, nullptr, 0, status, sizeof(status)), "get status");
	check(undi_call(entry, ifn, 7, 0, nullptr, 0, nullptr, 0), "shutdown");
	check(undi_call(entry, ifn, 2, 0, nullptr, 0, nullptr, 0), "stop");
	out(answered && failures == 0 ? "uefitest: undi commands ok, arp reply received\n" : "uefitest: undi failed\n");
}

uint8_t byte_sum(const void* data, uint64_t length) {
	uint8_t sum = 0;
	for (uint64_t i = 0; i < length; i++)
		sum = static_cast<uint8_t>(sum + static_cast<const uint8_t*>(data)[i]);
	return sum;
}

bool same(const void* a, const char* b, size_t n) {
	for (size_t i = 0; i < n; i++)
		if (static_cast<const char*>(a)[i] != b[i])
			return false;
	return true;
}

// The tables of the XSDT that carry the OEM ID "KORVAL": each with its
// signature, OEM table ID and checksum, then their number.
void report_acpi() {
	const uint8_t* rsdp = nullptr;
	for (uint64_t i = 0; i < st->number_of_table_entries; i++) {
		const efi_configuration_table* t = &st->configuration_table[i];
		if (same(&t->vendor_guid, reinterpret_cast<const char*>(&EFI_ACPI_20_TABLE_GUID), sizeof(efi_guid)))
			rsdp = static_cast<const uint8_t*>(t->vendor_table);
	}
	if (!rsdp || !same(rsdp, "RSD PTR ", 8) || rsdp[15] < 2) {
		out("uefitest: acpi no xsdt\n");
		return;
	}
	uint64_t xsdt_address = 0;
	for (int i = 7; i >= 0; i--)
		xsdt_address = xsdt_address << 8 | rsdp[24 + i];
	const auto* xsdt = reinterpret_cast<const uint8_t*>(xsdt_address);
	uint32_t xsdt_length = static_cast<uint32_t>(xsdt[4] | xsdt[5] << 8 | xsdt[6] << 16 | xsdt[7] << 24);
	out(byte_sum(xsdt, xsdt_length) == 0 ? "uefitest: acpi xsdt checksum ok\n" : "uefitest: acpi xsdt checksum bad\n");
	unsigned int ours = 0;
	for (uint32_t off = 36; off + 8 <= xsdt_length; off += 8) {
		uint64_t address = 0;
		for (int i = 7; i >= 0; i--)
			address = address << 8 | xsdt[off + i];
		const auto* table = reinterpret_cast<const uint8_t*>(address);
		if (!table || !same(table + 10, "KORVAL", 6))
			continue;
		ours++;
		uint32_t length = static_cast<uint32_t>(table[4] | table[5] << 8 | table[6] << 16 | table[7] << 24);
		char signature[5] = { static_cast<char>(table[0]), static_cast<char>(table[1]),
				      static_cast<char>(table[2]), static_cast<char>(table[3]), 0 };
		out("uefitest: acpi table ");
		out(signature);
		out(" oem KORVAL table id ");
		out(same(table + 16, "Nimb\0\0\0\0", 8) ? "Nimb" : "other");
		out(byte_sum(table, length) == 0 ? " checksum ok\n" : " checksum bad\n");
	}
	out("uefitest: acpi KORVAL tables ");
	out_dec(ours);
	out(".\n");
}

// ---- the configuration form, through the HII database ----

// The package list whose strings hold this UCS-2 text, from a pool block.
bool holds_text(const uint8_t* data, uint64_t size, const char* text) {
	size_t len = 0;
	while (text[len])
		len++;
	for (uint64_t i = 0; i + 2 * len <= size; i++) {
		size_t k = 0;
		while (k < len && data[i + 2 * k] == static_cast<uint8_t>(text[k]) && data[i + 2 * k + 1] == 0)
			k++;
		if (k == len)
			return true;
	}
	return false;
}

// The Config Access of the form that says "Configure Nimb", or none.
efi_hii_config_access_protocol* find_form(efi_hii_database_protocol* db) {
	efi_boot_services* bs = st->boot_services;
	uintptr_t len = 0;
	if (db->list_package_lists(db, static_cast<uint8_t>(2), nullptr, &len, nullptr) != EFI_BUFFER_TOO_SMALL)
		return nullptr;
	void* handles = nullptr;
	if (bs->allocate_pool(EFI_BOOT_SERVICES_DATA, len, &handles) != EFI_SUCCESS)
		return nullptr;
	efi_hii_config_access_protocol* found = nullptr;
	if (db->list_package_lists(db, static_cast<uint8_t>(2), nullptr, &len, static_cast<efi_hii_handle*>(handles)) ==
	    EFI_SUCCESS) {
		for (uintptr_t i = 0; !found && i < len / sizeof(efi_hii_handle); i++) {
			efi_hii_handle handle = static_cast<efi_hii_handle*>(handles)[i];
			uintptr_t size = 0;
			if (db->export_package_lists(db, handle, &size, nullptr) != EFI_BUFFER_TOO_SMALL)
				continue;
			void* list = nullptr;
			if (bs->allocate_pool(EFI_BOOT_SERVICES_DATA, size, &list) != EFI_SUCCESS)
				continue;
			bool ours = db->export_package_lists(db, handle, &size, list) == EFI_SUCCESS &&
				    holds_text(static_cast<uint8_t*>(list), size, "Configure Nimb");
			bs->free_pool(list);
			efi_handle driver = nullptr;
			void* access = nullptr;
			if (ours && db->get_package_list_handle(db, handle, &driver) == EFI_SUCCESS &&
			    has(driver, &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID, &access))
				found = static_cast<efi_hii_config_access_protocol*>(access);
		}
	}
	bs->free_pool(handles);
	return found;
}

// "name=<value>" of a configuration string, the value's four-digit groups
// printed as the characters they stand for.
void out_element(const char16_t* results, const char* name) {
	size_t len = 0;
	while (name[len])
		len++;
	const char16_t* at = results;
	while (*at) {
		size_t k = 0;
		while (k < len && at[k] == static_cast<char16_t>(name[k]))
			k++;
		if (k == len && at[k] == '=' && (at == results || at[-1] == '&')) {
			out(name);
			out("=");
			char one[2] = {};
			for (const char16_t* v = at + k + 1; v[0] && v[0] != '&' && v[1] && v[2] && v[3]; v += 4) {
				unsigned int unit = 0;
				for (int d = 0; d < 4; d++) {
					char16_t c = v[d];
					unit = unit << 4 | static_cast<unsigned int>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
				}
				one[0] = static_cast<char>(unit < 0x80 && unit >= 0x20 ? unit : '?');
				out(one);
			}
			return;
		}
		at++;
	}
	out(name);
	out(" missing");
}

efi_status use_hii() {
	void* interface = nullptr;
	if (st->boot_services->locate_protocol(&EFI_HII_DATABASE_PROTOCOL_GUID, nullptr, &interface) != EFI_SUCCESS) {
		out("uefitest: no hii database\n");
		return EFI_NOT_FOUND;
	}
	efi_hii_config_access_protocol* form = find_form(static_cast<efi_hii_database_protocol*>(interface));
	if (!form) {
		out("uefitest: hii form missing\n");
		return EFI_NOT_FOUND;
	}
	out("uefitest: hii form found\n");
	char16_t* progress = nullptr;
	char16_t* results = nullptr;
	efi_status status = form->extract_config(form, u"GUID=00&NAME=00&PATH=00", &progress, &results);
	if (status != EFI_SUCCESS) {
		out_status("hii extract", status);
		return status;
	}
	out("uefitest: hii extract ");
	out_element(results, "hostname");
	out(" ");
	out_element(results, "password");
	out("\n");
	st->boot_services->free_pool(results);
	// "nvo-form" as the domain.
	status = form->route_config(form, u"GUID=00&NAME=00&PATH=00&domain=006e0076006f002d0066006f0072006d", &progress);
	if (status == EFI_SUCCESS)
		out("uefitest: hii route stored\n");
	else
		out_status("hii route", status);
	status = form->extract_config(form, u"GUID=00&domain", &progress, &results);
	if (status == EFI_SUCCESS) {
		out("uefitest: hii extract after route ");
		out_element(results, "domain");
		out("\n");
		st->boot_services->free_pool(results);
	}
	return EFI_SUCCESS;
}

// After the other device's image kept that device's PXE base code open (a
// resident driver that never lets go), the system could not take it back:
// what is left there must answer every call with UNSUPPORTED and report
// itself stopped.
void use_left_pxe(efi_handle other) {
	void* interface = nullptr;
	if (!has(other, &PXE_BASE_CODE_GUID, &interface)) {
		out("uefitest: no pxe left\n");
		return;
	}
	auto* pxe = static_cast<efi_pxe_base_code_protocol*>(interface);
	out("uefitest: left pxe start 0x");
	out_hex(pxe->start(pxe, 0), 16);
	out(" dhcp 0x");
	out_hex(pxe->dhcp(pxe, 0), 16);
	out(" stop 0x");
	out_hex(pxe->stop(pxe), 16);
	out(" started=");
	out_dec(pxe->mode->started);
	out("\n");
}

// The firmware's LoadImage with the device path of another published
// device (one with Load File beside its Simple Network): the firmware asks
// that device's Load File for a boot image, and the boot runs in that call.
void load_through_other_device(efi_handle image, efi_handle own, bool check_left = false) {
	efi_boot_services* bs = st->boot_services;
	uint64_t count = 0;
	efi_handle* handles = nullptr;
	if (bs->locate_handle_buffer(BY_PROTOCOL, &EFI_LOAD_FILE_PROTOCOL_GUID, nullptr, &count, &handles) != EFI_SUCCESS)
		return;
	for (uint64_t i = 0; i < count; i++) {
		void* path = nullptr;
		if (handles[i] == own || !has(handles[i], &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, nullptr) ||
		    !has(handles[i], &EFI_DEVICE_PATH_PROTOCOL_GUID, &path))
			continue;
		out("uefitest: load file through");
		out_path(static_cast<efi_device_path_protocol*>(path));
		out("\n");
		efi_handle loaded = nullptr;
		efi_status status =
			bs->load_image(1, image, static_cast<efi_device_path_protocol*>(path), nullptr, 0, &loaded);
		out("uefitest: load file returned 0x");
		out_hex(status, 16);
		out("\n");
		if (status == EFI_SUCCESS)
			bs->unload_image(loaded);
		if (check_left)
			use_left_pxe(handles[i]);
		break;
	}
	bs->free_pool(handles);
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
	// A run given a file to fetch is one step of an adapter lab whose
	// other devices run their own steps: only a run without one boots
	// through another device's Load File.
	bool fetch_given = false;
	char* space = cmdline;
	while (*space && *space != ' ')
		space++;
	if (*space) {
		char* word = space + 1;
		char* end = word;
		while (*end && *end != ' ')
			end++;
		*end = 0;
		if (*word) {
			uri = word;
			fetch_given = true;
		}
	}

	if (uri[0] == 'h' && uri[1] == 'i' && uri[2] == 'i' && !uri[3])
		return use_hii();
	if (uri[0] == 'n' && uri[1] == 'u' && uri[2] == 'l' && uri[3] == 'l' && uri[4] == 's' && !uri[5]) {
		load_through_other_device(image, loaded->device_handle, true);
		out("uefitest: done\n");
		return EFI_SUCCESS;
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
	report_acpi();

	void* download = nullptr;
	void* fs = nullptr;
	void* pxe_interface = nullptr;
	bool sfs = device && has(device, &SIMPLE_FILE_SYSTEM_GUID, &fs);
	bool pxe = device && has(device, &PXE_BASE_CODE_GUID, &pxe_interface);
	bool dl = device && has(device, &DOWNLOAD_GUID, &download);
	out("uefitest: protocols file-system=");
	out(sfs ? "yes" : "no");
	out(" pxe-base-code=");
	out(pxe ? "yes" : "no");
	out(" download=");
	out(dl ? "yes" : "no");
	out("\n");
	if (sfs) {
		char own[64];
		size_t k = 0;
		for (; cmdline[k] && cmdline[k] != ' ' && k + 1 < sizeof(own); k++)
			own[k] = cmdline[k];
		own[k] = 0;
		use_file_system(static_cast<efi_simple_file_system_protocol*>(fs), own);
	}
	if (pxe)
		use_pxe(static_cast<efi_pxe_base_code_protocol*>(pxe_interface), device);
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
	// Last, since its SHUTDOWN and STOP close the device (opened again below).
	void* snp = nullptr;
	void* nii = nullptr;
	uint8_t ip[4] = {};
	if (pxe)
		for (int i = 0; i < 4; i++)
			ip[i] = static_cast<efi_pxe_base_code_protocol*>(pxe_interface)->mode->station_ip.v4[i];
	if (has(device, &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, &snp))
		use_snp(static_cast<efi_simple_network_protocol*>(snp), ip);
	if (has(device, &EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_31_GUID, &nii))
		use_undi(static_cast<efi_nii_protocol*>(nii), ip);
	// Leave the device as we found it, open, for whatever the caller
	// fetches next.
	if (snp) {
		auto* net = static_cast<efi_simple_network_protocol*>(snp);
		efi_status started = net->start(net);
		efi_status initialised = net->initialize(net, 0, 0);
		out("uefitest: snp restarted 0x");
		out_hex(started, 16);
		out(" 0x");
		out_hex(initialised, 16);
		out("\n");
	}
	if (!fetch_given)
		load_through_other_device(image, device);
	out("uefitest: done\n");
	return f.status;
}
