// The SMBIOS entry points from the configuration tables: the 64-bit one
// first.  Only the anchors are checked, as firmware checksums vary.
#include "platform/uefi/efi_smbios.h"
#include "core/string.h"
#include "platform/uefi/efi.h"

namespace nimb {

// Turns a firmware SMBIOS entry point into the address, length, count and version of the structure
// table. The two request entries name the pointers that receive the configuration tables;
// efi_smbios_locate reads them later and fills the caller's table from the first whose anchor
// matches. With neither it returns ENODEV and leaves the caller's table untouched.
FILE_NUMBER(FILENO_efi_smbios);

constinit void* efi_smbios3_entry;
constinit void* efi_smbios_entry;

namespace {

TABLE_ENTRY(efi_config_table_requests, EFI_CONFIG_KEY_SMBIOS3) efi_protocol_request smbios3_request = {
	EFI_SMBIOS3_TABLE_GUID, &efi_smbios3_entry, 0, 0,
};
TABLE_ENTRY(efi_config_table_requests, EFI_CONFIG_KEY_SMBIOS) efi_protocol_request smbios_request = {
	EFI_SMBIOS_TABLE_GUID, &efi_smbios_entry, 0, 0,
};

// Copies bytes instead of casting, so a field needs no alignment at its offset.
template <class T> T read_at(const void* entry, size_t offset) {
	T value;
	memcpy(&value, static_cast<const uint8_t*>(entry) + offset, sizeof(value));
	return value;
}

// Packs the first character lowest, matching a little-endian 32-bit read: "_SM3" gives 0x334d535f.
constexpr uint32_t anchor(const char (&text)[5]) {
	return static_cast<uint32_t>(static_cast<uint8_t>(text[0])) | static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 8 |
	       static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(text[3])) << 24;
}

} // namespace

int efi_smbios_locate(smbios_table* table) {
	const void* entry = efi_smbios3_entry;
	if (entry && read_at<uint32_t>(entry, 0) == anchor("_SM3")) {
		table->address = read_at<uint64_t>(entry, 16);
		table->length = read_at<uint32_t>(entry, 12);
		// This entry point carries no structure count, so zero stands for unknown.
		table->count = 0;
		// Major above minor: 3.2 becomes 0x0302.
		table->version = static_cast<uint16_t>(read_at<uint8_t>(entry, 7) << 8 | read_at<uint8_t>(entry, 8));
		return 0;
	}
	entry = efi_smbios_entry;
	if (entry && read_at<uint32_t>(entry, 0) == anchor("_SM_")) {
		table->length = read_at<uint16_t>(entry, 22);
		table->address = read_at<uint32_t>(entry, 24);
		table->count = read_at<uint16_t>(entry, 28);
		table->version = static_cast<uint16_t>(read_at<uint8_t>(entry, 6) << 8 | read_at<uint8_t>(entry, 7));
		return 0;
	}
	return ERR(ENODEV);
}

} // namespace nimb
