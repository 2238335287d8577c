// The boot device's records: automatic boot kept to the adapter we were
// started from, the firmware's DHCP packets handed to the cache, and
// "autoexec.nimb" read from the same volume or, failing that, fetched by
// the firmware's TFTP from beside the boot file.
#include "core/image.h"
#include "core/init.h"
#include "core/string.h"
#include "core/util.h"
#include "net/fakedhcp.h"
#include "platform/uefi/efi.h"
#include "platform/uefi/efi_autoexec.h"
#include "shell/boot_policy.h"

namespace nimb {

// Queries the firmware protocols on a device handle for start-up information and keeps or passes
// on what they give. The adapter's address goes to the boot policy and the received DHCP packets
// to the cache, while efi_autoexec_load tries the volume first and TFTP second. Both loaders leave
// the script as a pool buffer in efi_autoexec_data and efi_autoexec_len, which
// efi_autoexec_register later makes into an image, so loading has to come before that start-up
// step.
FILE_NUMBER(FILENO_efi_autoexec);

constinit void* efi_autoexec_data = nullptr;
constinit size_t efi_autoexec_len = 0;

namespace {

// Every protocol here is opened for a look only and closed again.
void* efi_autoexec_open(efi_handle device, const efi_guid* guid, efi_status* status) {
	void* interface = nullptr;
	*status = efi_systab->boot_services->open_protocol(device, guid, &interface, efi_image_handle, nullptr,
							    EFI_OPEN_PROTOCOL_GET_PROTOCOL);
	// The status travels separately so that a caller can turn it into an error number. Callers
	// close the protocol only after a non-null result.
	return efi_failed(*status) ? nullptr : interface;
}

void efi_autoexec_close(efi_handle device, const efi_guid* guid) {
	efi_systab->boot_services->close_protocol(device, guid, efi_image_handle, nullptr);
}

} // namespace

int efi_autoboot_restrict(efi_handle device) {
	efi_status status;
	auto* snp = static_cast<efi_simple_network_protocol*>(
		efi_autoexec_open(device, &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, &status));
	if (!snp)
		return EFIRC(status);
	// The length comes from the firmware, so it is cut to the size of the address array before the
	// bytes are used.
	size_t len = snp->mode->hw_address_size;
	if (len > sizeof(snp->mode->current_address.addr))
		len = sizeof(snp->mode->current_address.addr);
	boot_policy_restrict_to_address(snp->mode->current_address.addr, len);
	efi_autoexec_close(device, &EFI_SIMPLE_NETWORK_PROTOCOL_GUID);
	return 0;
}

int efi_cached_dhcp_record(efi_handle device) {
	efi_status status;
	auto* pxe = static_cast<efi_pxe_base_code_protocol*>(
		efi_autoexec_open(device, &EFI_PXE_BASE_CODE_PROTOCOL_GUID, &status));
	if (!pxe)
		return EFIRC(status);
	efi_pxe_mode* mode = pxe->mode;
	int rc = 0;
	// With IPv6 the packets are not looked at and the caller gets ENOTSUP. With IPv4 and no valid
	// packet the result is 0.
	if (mode->using_ipv6) {
		rc = ERR(ENOTSUP);
	} else {
		const struct {
			efi_boolean valid;
			const efi_pxe_packet* packet;
			unsigned int slot;
		} packets[] = {
			{ mode->dhcp_ack_received, &mode->dhcp_ack, DHCP_CACHE_DHCP },
			{ mode->proxy_offer_received, &mode->proxy_offer, DHCP_CACHE_PROXYDHCP },
			{ mode->pxe_reply_received, &mode->pxe_reply, DHCP_CACHE_PXEBS },
		};
		for (const auto& p : packets) {
			if (!p.valid)
				continue;
			// The full packet area is handed over, not a received length. The first failure ends
			// the loop without undoing earlier stores.
			rc = dhcp_cache_store(p.slot, p.packet->raw, sizeof(p.packet->raw));
			if (rc != 0)
				break;
		}
	}
	efi_autoexec_close(device, &EFI_PXE_BASE_CODE_PROTOCOL_GUID);
	return rc;
}

namespace {

// Reads the script from the root of the device's volume. Each branch of the chain runs only if the
// steps before it succeeded, so one tail can release whatever was obtained.
int efi_autoexec_volume(efi_handle device) {
	efi_boot_services* bs = efi_systab->boot_services;
	efi_status status;
	auto* fs = static_cast<efi_simple_file_system_protocol*>(
		efi_autoexec_open(device, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &status));
	if (!fs)
		return EFIRC(status);
	efi_file_protocol* root = nullptr;
	efi_file_protocol* file = nullptr;
	void* data = nullptr;
	int rc = 0;
	// Firmware file names are 16-bit strings: the 13 characters and the terminator take 14 of the
	// 16 places.
	char16_t name[16];
	size_t n = 0;
	for (const char* c = EFI_AUTOEXEC_NAME; *c; c++)
		name[n++] = static_cast<unsigned char>(*c);
	name[n] = 0;
	// The fixed part of the file information is 80 bytes and the name with its terminator 28, so
	// 108 bytes are needed here.
	alignas(8) uint8_t info[120];
	uint64_t size = sizeof(info);
	uint64_t length = 0;
	if (efi_failed(status = fs->open_volume(fs, &root))) {
		rc = EFIRC(status);
		root = nullptr;
	} else if (efi_failed(status = root->open(root, &file, name, EFI_FILE_MODE_READ, 0))) {
		rc = EFIRC(status);
		file = nullptr;
	} else if (efi_failed(status = file->get_info(file, &EFI_FILE_INFO_ID, &size, info))) {
		rc = EFIRC(status);
	} else if ((length = reinterpret_cast<efi_file_info*>(info)->file_size) == 0) {
		// An empty file counts as a failure, which sends efi_autoexec_load on to TFTP.
		rc = ERR(EINVAL);
	} else if (length != static_cast<size_t>(length) ||
		   efi_failed(status = bs->allocate_pool(EFI_BOOT_SERVICES_DATA, length, &data))) {
		// The length test is repeated because in that case no allocation was tried and status
		// still holds the success of get_info.
		rc = length != static_cast<size_t>(length) ? ERR(ENOMEM) : EFIRC(status);
		data = nullptr;
	} else {
		// The read call replaces the requested count with the bytes delivered; a short read
		// becomes EIO.
		uint64_t got = length;
		status = file->read(file, &got, data);
		if (efi_failed(status))
			rc = EFIRC(status);
		else if (got != length)
			rc = ERR(EIO);
	}
	// The globals take over the buffer only after a complete read; otherwise it is freed here.
	if (rc == 0) {
		efi_autoexec_data = data;
		efi_autoexec_len = static_cast<size_t>(length);
	} else if (data) {
		bs->free_pool(data);
	}
	if (file)
		file->close(file);
	if (root)
		root->close(root);
	efi_autoexec_close(device, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID);
	return rc;
}

// The script's name beside the boot file of a packet, in a buffer of
// exactly the file field plus the name.
constexpr size_t EFI_AUTOEXEC_PATH_MAX = 128 + 14;

// The boot file option (67) of a packet, when the file field is empty:
// servers answer a client that asks for the option in it.  Walked within
// the packet; none when an option runs past its end.
const uint8_t* efi_autoexec_option67(const efi_pxe_packet* packet, size_t* len) {
	// Options start after the 236-byte fixed header and the 4-byte magic cookie.
	size_t at = 240;
	while (at < sizeof(packet->raw)) {
		uint8_t tag = packet->raw[at];
		if (tag == 255)
			return nullptr;
		// A pad option is a single byte with no length byte after it.
		if (tag == 0) {
			at++;
			continue;
		}
		// The first test makes sure the length byte lies inside the packet before the second one
		// reads it.
		if (at + 2 > sizeof(packet->raw) || at + 2 + packet->raw[at + 1] > sizeof(packet->raw))
			return nullptr;
		if (tag == 67) {
			*len = packet->raw[at + 1];
			return packet->raw + at + 2;
		}
		// Steps over tag, length and value: an option at 240 with length 1 puts the next tag at
		// 243.
		at += 2 + packet->raw[at + 1];
	}
	return nullptr;
}

// True when the file field is in use or option 67 holds a name that is not empty.
bool efi_autoexec_has_file(const efi_pxe_packet* packet) {
	size_t len = 0;
	const uint8_t* name = efi_autoexec_option67(packet, &len);
	return packet->raw[108] || (name && len && name[0]);
}

// Replaces the last component of the boot file's path: "boot/a.efi" gives "boot/autoexec.nimb",
// and a name without a separator gives the bare script name. A backslash counts only when there is
// no slash.
bool efi_autoexec_path(const efi_pxe_packet* packet, char path[EFI_AUTOEXEC_PATH_MAX]) {
	// At most 128 of the 142 bytes are overwritten below, so the zeros left over terminate a name
	// that fills its field.
	memset(path, 0, EFI_AUTOEXEC_PATH_MAX);
	size_t len = 0;
	const uint8_t* name = packet->raw[108] ? nullptr : efi_autoexec_option67(packet, &len);
	if (name)
		memcpy(path, name, min<size_t>(len, 128));
	else
		memcpy(path, packet->raw + 108, 128);
	char* sep = strrchr(path, '/');
	if (!sep)
		sep = strrchr(path, '\\');
	char* at = sep ? sep + 1 : path;
	// In the tightest case the separator is byte 127, which leaves 14 bytes for the 14 that are
	// needed.
	size_t room = EFI_AUTOEXEC_PATH_MAX - static_cast<size_t>(at - path);
	size_t need = strlen(EFI_AUTOEXEC_NAME) + 1;
	if (need > room)
		return false;
	memcpy(at, EFI_AUTOEXEC_NAME, need);
	return true;
}

int efi_autoexec_tftp(efi_handle device) {
	efi_boot_services* bs = efi_systab->boot_services;
	efi_status status;
	auto* pxe = static_cast<efi_pxe_base_code_protocol*>(
		efi_autoexec_open(device, &EFI_PXE_BASE_CODE_PROTOCOL_GUID, &status));
	if (!pxe)
		return ERR(ENOENT);
	efi_pxe_mode* mode = pxe->mode;
	const efi_pxe_packet* packet = nullptr;
	if (!mode->using_ipv6) {
		const struct {
			efi_boolean valid;
			const efi_pxe_packet* packet;
		} choices[] = {
			{ mode->pxe_reply_received, &mode->pxe_reply },
			{ mode->dhcp_ack_received, &mode->dhcp_ack },
			{ mode->proxy_offer_received, &mode->proxy_offer },
		};
		// The order is one of preference: boot server reply, DHCP acknowledgement, proxy offer. A
		// packet that names no file is passed over.
		for (const auto& c : choices) {
			if (c.valid && efi_autoexec_has_file(c.packet)) {
				packet = c.packet;
				break;
			}
		}
	}
	int rc = ERR(ENOENT);
	char path[EFI_AUTOEXEC_PATH_MAX];
	if (packet && efi_autoexec_path(packet, path)) {
		efi_ip_address server = {};
		// Bytes 20 to 23 are the next-server address of the BOOTP header, taken from the same
		// packet as the file name.
		memcpy(server.v4, packet->raw + 20, 4);
		uint64_t size = 0;
		status = pxe->mtftp(pxe, EFI_PXE_BASE_CODE_TFTP_GET_FILE_SIZE, nullptr, 0, &size, nullptr, &server, path,
				    nullptr, 0);
		void* data = nullptr;
		if (!efi_failed(status) && size && size == static_cast<size_t>(size) &&
		    !efi_failed(bs->allocate_pool(EFI_BOOT_SERVICES_DATA, size, &data))) {
			// The size query only set the buffer's capacity; the length kept is what this transfer
			// reports, provided it fits.
			uint64_t got = size;
			status = pxe->mtftp(pxe, EFI_PXE_BASE_CODE_TFTP_READ_FILE, data, 0, &got, nullptr, &server, path,
					    nullptr, 0);
			if (!efi_failed(status) && got <= size) {
				efi_autoexec_data = data;
				efi_autoexec_len = static_cast<size_t>(got);
				rc = 0;
			} else {
				bs->free_pool(data);
			}
		}
	}
	efi_autoexec_close(device, &EFI_PXE_BASE_CODE_PROTOCOL_GUID);
	return rc;
}

} // namespace

int efi_autoexec_load(efi_handle device) {
	// Any failure on the volume leads to TFTP, and the separate causes are reduced to ENOENT.
	if (efi_autoexec_volume(device) == 0)
		return 0;
	return efi_autoexec_tftp(device) == 0 ? 0 : ERR(ENOENT);
}

void efi_autoexec_register() {
	if (!efi_autoexec_data)
		return;
	// Without an image the buffer and its length stay as they are.
	if (!image_from_memory(EFI_AUTOEXEC_NAME, efi_autoexec_data, efi_autoexec_len))
		return;
	efi_systab->boot_services->free_pool(efi_autoexec_data);
	// A further call now returns at the first test instead of freeing the buffer twice.
	efi_autoexec_data = nullptr;
	efi_autoexec_len = 0;
}

EFI_TABLE_ENTRY(startup_steps, STARTUP_KEY_EFI_AUTOEXEC) startup_step efi_autoexec_step = {
	"efi_autoexec", efi_autoexec_register, nullptr,
};

} // namespace nimb
