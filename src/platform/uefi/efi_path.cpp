// Device paths (see the header).
#include "platform/uefi/efi_path.h"

#include <stdarg.h>

#include "core/errno.h"
#include "core/heap.h"
#include "core/string.h"
#include "core/uri.h"

namespace nimb {

// Builds UEFI device paths as single heap blocks and measures or joins existing ones. Each builder
// first works out its node's length, refusing input too big for the 16-bit length field, then has
// start_path allocate the block, copy the prefix and place the end node. It then fills in the node
// through write_header and put. Sizes throughout leave out the end node, which is how a prefix
// loses its own end and gains new nodes in its place. Builders write the caller's path pointer
// only once allocation has succeeded.
FILE_NUMBER(FILENO_efi_path);

namespace {

constexpr size_t HEADER = sizeof(efi_device_path_protocol);

// The length is stored low byte first and counts the header too: bytes 0x25, 0x00 give 37. Reading
// single bytes also works for a node at an odd address.
size_t node_length(const efi_device_path_protocol* node) {
	return static_cast<size_t>(node->length[0]) | static_cast<size_t>(node->length[1]) << 8;
}

uint8_t* write_header(uint8_t* at, uint8_t type, uint8_t subtype, size_t length) {
	at[0] = type;
	at[1] = subtype;
	at[2] = static_cast<uint8_t>(length);
	at[3] = static_cast<uint8_t>(length >> 8);
	return at + HEADER;
}

// Copies bytewise because fields may be unaligned: a VLAN node follows a 37-byte MAC node. The
// value keeps the CPU's byte order.
template <class T> uint8_t* put(uint8_t* at, T value) {
	memcpy(at, &value, sizeof(value));
	return at + sizeof(value);
}

// A zeroed block for a prefix path, a node of node_bytes and the end node;
// returns where the node goes.
uint8_t* start_path(const efi_device_path_protocol* prefix, size_t node_bytes, efi_device_path_protocol** path) {
	size_t prefix_bytes = prefix ? efi_devpath_size(prefix) : 0;
	// The zero fill matters: builders skip terminating NULs, address padding and reserved fields,
	// and rely on those bytes already being zero.
	auto* block = static_cast<uint8_t*>(malloc_zeroed(prefix_bytes + node_bytes + HEADER));
	if (!block)
		return nullptr;
	if (prefix_bytes)
		memcpy(block, prefix, prefix_bytes);
	efi_devpath_end(reinterpret_cast<efi_device_path_protocol*>(block + prefix_bytes + node_bytes));
	*path = reinterpret_cast<efi_device_path_protocol*>(block);
	return block + prefix_bytes;
}

} // namespace

// Stops at an end node of any subtype, so later instances of a multi-instance path are not
// reached. For a malformed node it returns that node, and sizes then count only what precedes it.
const efi_device_path_protocol* efi_devpath_tail(const efi_device_path_protocol* path) {
	while (path->type != DEVICE_PATH_TYPE_END) {
		size_t length = node_length(path);
		// A node shorter than its header would never advance.
		if (length < HEADER)
			break;
		path = reinterpret_cast<const efi_device_path_protocol*>(reinterpret_cast<const uint8_t*>(path) + length);
	}
	return path;
}

size_t efi_devpath_size(const efi_device_path_protocol* path) {
	return static_cast<size_t>(reinterpret_cast<const uint8_t*>(efi_devpath_tail(path)) -
				   reinterpret_cast<const uint8_t*>(path));
}

void efi_devpath_end(efi_device_path_protocol* node) {
	write_header(reinterpret_cast<uint8_t*>(node), DEVICE_PATH_TYPE_END, DEVICE_PATH_SUBTYPE_END, HEADER);
}

efi_device_path_protocol* efi_devpath_concat(const efi_device_path_protocol* first, ...) {
	va_list args;
	size_t total = 0;
	// The list is walked twice, to size the block and then to copy, so it needs a fresh va_start
	// each time. If first is null, the result is a lone end node.
	va_start(args, first);
	for (const efi_device_path_protocol* p = first; p; p = va_arg(args, const efi_device_path_protocol*))
		total += efi_devpath_size(p);
	va_end(args);

	auto* block = static_cast<uint8_t*>(malloc(total + HEADER));
	if (!block)
		return nullptr;
	uint8_t* at = block;
	va_start(args, first);
	for (const efi_device_path_protocol* p = first; p; p = va_arg(args, const efi_device_path_protocol*)) {
		size_t size = efi_devpath_size(p);
		memcpy(at, p, size);
		at += size;
	}
	va_end(args);
	efi_devpath_end(reinterpret_cast<efi_device_path_protocol*>(at));
	return reinterpret_cast<efi_device_path_protocol*>(block);
}

int efi_devpath_build_netdev(const efi_device_path_protocol* ancestor, const uint8_t* ll_addr, size_t ll_addr_len,
			     uint8_t if_type, uint16_t vlan_tag, efi_device_path_protocol** path) {
	constexpr size_t mac_length = HEADER + EFI_MAC_NODE_ADDRESS + 1;
	constexpr size_t vlan_length = HEADER + 2;
	static_assert(mac_length == 37 && vlan_length == 6);
	if (ll_addr_len > EFI_MAC_NODE_ADDRESS)
		return ERR(ERANGE);
	uint8_t* at = start_path(ancestor, mac_length + (vlan_tag ? vlan_length : 0), path);
	if (!at)
		return ERR(ENOMEM);
	uint8_t* mac = write_header(at, DEVICE_PATH_TYPE_MESSAGING, MSG_MAC_ADDR_DP, mac_length);
	memcpy(mac, ll_addr, ll_addr_len);
	// The interface type sits after the full 32-byte address field, so a 6-byte address leaves 26
	// zero bytes before it.
	mac[EFI_MAC_NODE_ADDRESS] = if_type;
	if (vlan_tag)
		put<uint16_t>(write_header(at + mac_length, DEVICE_PATH_TYPE_MESSAGING, MSG_VLAN_DP, vlan_length), vlan_tag);
	return 0;
}

int efi_devpath_build_uri(const char* uri_text, efi_device_path_protocol** path) {
	size_t text = strlen(uri_text);
	// Leaves room for the header and NUL: 65535 - 4 - 1 allows 65530 characters.
	if (text > EFI_DEVPATH_NODE_MAX - HEADER - 1)
		return ERR(ERANGE);
	size_t length = HEADER + text + 1;
	uint8_t* at = start_path(nullptr, length, path);
	if (!at)
		return ERR(ENOMEM);
	memcpy(write_header(at, DEVICE_PATH_TYPE_MESSAGING, MSG_URI_DP, length), uri_text, text);
	return 0;
}

int efi_devpath_build_iscsi(const efi_device_path_protocol* netdev_path, const uint8_t lun[8], const char* target_name,
			    efi_device_path_protocol** path) {
	// The bytes before the name: 4 + 2 + 2 + 8 + 2 = 18, so a name may have up to 65516
	// characters.
	constexpr size_t fixed = HEADER + 2 + 2 + 8 + 2;
	constexpr uint16_t login_no_authentication = 0x1000;
	size_t name = strlen(target_name);
	if (name > EFI_DEVPATH_NODE_MAX - fixed - 1)
		return ERR(ERANGE);
	size_t length = fixed + name + 1;
	uint8_t* at = start_path(netdev_path, length, path);
	if (!at)
		return ERR(ENOMEM);
	at = write_header(at, DEVICE_PATH_TYPE_MESSAGING, MSG_ISCSI_DP, length);
	at = put<uint16_t>(at, 0); // TCP
	at = put<uint16_t>(at, login_no_authentication);
	memcpy(at, lun, 8);
	at = put<uint16_t>(at + 8, 0); // target portal group
	memcpy(at, target_name, name);
	return 0;
}

int efi_devpath_build_aoe(const efi_device_path_protocol* netdev_path, uint16_t major, uint16_t minor,
			  efi_device_path_protocol** path) {
	constexpr size_t length = HEADER + 6;
	uint8_t* at = start_path(netdev_path, length, path);
	if (!at)
		return ERR(ENOMEM);
	// Only four of the six payload bytes are written below; the last two stay zero as the LUN.
	at = write_header(at, DEVICE_PATH_TYPE_MESSAGING, MSG_SATA_DP, length);
	at = put<uint16_t>(at, major);
	put<uint16_t>(at, minor);
	return 0;
}

int efi_devpath_build_ib_srp(const efi_device_path_protocol* ancestor, const uint8_t port_gid[16],
			     uint64_t service_id, const uint8_t target_port_id[16], efi_device_path_protocol** path) {
	constexpr size_t length = HEADER + 4 + 16 + 8 + 8 + 8;
	static_assert(length == 48);
	constexpr uint32_t storage_protocol = 8;
	uint8_t* at = start_path(ancestor, length, path);
	if (!at)
		return ERR(ENOMEM);
	at = write_header(at, DEVICE_PATH_TYPE_MESSAGING, MSG_INFINIBAND_DP, length);
	at = put<uint32_t>(at, storage_protocol);
	memcpy(at, port_gid, 16);
	at = put<uint64_t>(at + 16, service_id);
	// The I/O controller GUID, then the identifier extension.
	memcpy(at, target_port_id + 8, 8);
	// The two halves trade places: bytes 8-15 of the port identifier went in first, and bytes 0-7
	// follow them.
	memcpy(at + 8, target_port_id, 8);
	return 0;
}

int efi_devpath_build_file(const efi_device_path_protocol* prefix, const char* name, efi_device_path_protocol** path) {
	size_t units = strlen(name) + 1;
	// Units include the NUL and take two bytes each, so the limit is 32765. Dividing the limit
	// avoids overflow in doubling units.
	if (units > (EFI_DEVPATH_NODE_MAX - HEADER) / 2)
		return ERR(ERANGE);
	size_t length = HEADER + 2 * units;
	uint8_t* at = start_path(prefix, length, path);
	if (!at)
		return ERR(ENOMEM);
	at = write_header(at, DEVICE_PATH_TYPE_MEDIA, MEDIA_FILEPATH_DP, length);
	// Each byte becomes one 16-bit unit. The unsigned cast keeps 0xe9 as 0x00e9 rather than
	// sign-extending it to 0xffe9.
	for (size_t i = 0; i + 1 < units; i++)
		at = put<uint16_t>(at, static_cast<uint8_t>(name[i]));
	return 0;
}

// The password stays out of the path: the firmware shows paths and hands
// them to the operating system.
efi_device_path_protocol* efi_devpath_for_uri(const uri* u) {
	uri* shown = uri_copy(u);
	if (!shown)
		return nullptr;
	// Cleared in the copy before formatting, so the text never contains it.
	shown->password = nullptr;
	char* text = uri_format_alloc(shown);
	uri_put(shown);
	efi_device_path_protocol* path = nullptr;
	if (text && efi_devpath_build_uri(text, &path) != 0)
		path = nullptr;
	free(text);
	return path;
}

} // namespace nimb
