// The "smbios" settings block: fields and strings of SMBIOS structures by
// tag (instance << 24 | type << 16 | offset << 8 | length).  Length 0 reads
// the string whose index is the byte at the offset; offset 0 reads the
// string whose index is the length; otherwise the bytes of the field.
#include "core/hardware_settings.h"
#include "core/errno.h"
#include "core/init.h"
#include "core/settings.h"
#include "core/setting_types.h"
#include "core/smbios.h"
#include "core/string.h"
#include "core/util.h"

namespace nimb {

FILE_NUMBER(FILENO_smbios);

namespace {

// SMBIOS 2.6 and later store the first three UUID fields little-endian.
constexpr int SMBIOS_VERSION_UUID_LITTLE_ENDIAN = 0x0206;

void swap_bytes(uint8_t* bytes, size_t len) {
	for (size_t i = 0; i < len / 2; i++)
		swap(bytes[i], bytes[len - 1 - i]);
}

bool smbios_applies(settings_block*, const setting* s) { return s->scope == &smbios_scope; }

int smbios_settings_fetch(settings_block*, setting* s, void* data, size_t len) {
	unsigned int instance = static_cast<unsigned int>((s->tag >> 24) & 0xff);
	uint8_t type = static_cast<uint8_t>(s->tag >> 16);
	uint8_t offset = static_cast<uint8_t>(s->tag >> 8);
	uint8_t length = static_cast<uint8_t>(s->tag);

	smbios_structure structure;
	int rc = smbios_find_structure(type, instance, &structure);
	if (rc != 0)
		return rc;
	uint8_t area[256];
	memset(area, 0, sizeof(area));
	smbios_read_structure(&structure, area, sizeof(area));
	size_t area_len = structure.header.length;

	if (length == 0 || offset == 0) {
		// A string-index byte outside the formatted area reads as index 0.
		unsigned int index = offset == 0 ? length : (offset < area_len ? area[offset] : 0);
		rc = smbios_read_string(&structure, index, data, len);
		if (rc < 0)
			return rc;
		if (!s->type)
			s->type = &setting_type_string;
		return rc;
	}

	// A field that the structure is too short to hold is absent (an older
	// version of the structure).
	if (size_t{ offset } + length > area_len)
		return ERR(ENOENT);
	uint8_t* field = area + offset;
	if ((s->type == &setting_type_uuid || s->type == &setting_type_guid) && length == 16) {
		int version = smbios_get_version();
		if (version < 0)
			return version;
		if (version >= SMBIOS_VERSION_UUID_LITTLE_ENDIAN) {
			swap_bytes(field, 4);
			swap_bytes(field + 4, 2);
			swap_bytes(field + 6, 2);
		}
	}
	memcpy(data, field, min<size_t>(length, len));
	if (!s->type)
		s->type = &setting_type_hex;
	return length;
}

constinit const settings_operations smbios_settings_operations = {
	nullptr, smbios_applies, nullptr, smbios_settings_fetch, nullptr,
};

} // namespace

constinit settings_block smbios_settings_block = {
	nullptr, "smbios", nullptr, { nullptr, nullptr }, LIST_HEAD_INIT(smbios_settings_block.children),
	&smbios_settings_operations, &smbios_scope, 0,
};

void smbios_settings_init() { settings_block_register(&smbios_settings_block, nullptr, "smbios"); }

TABLE_ENTRY(init_steps, INIT_KEY_SMBIOS_SETTINGS) init_step smbios_settings_init_step = { smbios_settings_init };

} // namespace nimb
