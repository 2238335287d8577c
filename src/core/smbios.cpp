// SMBIOS structures.  The table is located on first use and kept; the walk
// trusts nothing it reads: a structure whose formatted area or strings run
// past the table's end, or whose length is below its own header, ends the
// search.
#include "core/smbios.h"
#include "core/errno.h"
#include "core/string.h"
#include "core/util.h"

namespace nimb {

FILE_NUMBER(FILENO_smbios);

namespace {

constinit smbios_table located = {};
constinit bool have_table = false;

int locate() {
	if (have_table)
		return 0;
	int rc = smbios_locate(&located);
	if (rc != 0)
		return rc;
	have_table = true;
	return 0;
}

const uint8_t* table_bytes() { return reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(located.address)); }

} // namespace

void smbios_forget() { have_table = false; }

int smbios_find_structure(uint8_t type, unsigned int instance, smbios_structure* structure) {
	int rc = locate();
	if (rc != 0)
		return rc;
	const uint8_t* table = table_bytes();
	uint64_t len = located.length;
	uint64_t offset = 0;
	for (uint32_t passed = 0;; passed++) {
		if (len < offset || len - offset < sizeof(smbios_header) + 1)
			return ERR(ENOENT);
		if (located.count && passed >= located.count)
			return ERR(ENOENT);
		smbios_header header;
		memcpy(&header, table + offset, sizeof(header));
		if (header.length < sizeof(smbios_header) || header.length > len - offset)
			return ERR(ENOENT);
		// The strings end at the first pair of zero bytes inside the table.
		uint64_t strings = offset + header.length;
		uint64_t end = strings;
		while (end + 1 < len && (table[end] || table[end + 1]))
			end++;
		if (end + 1 >= len)
			return ERR(ENOENT);
		if (!located.count && header.type == SMBIOS_TYPE_END)
			return ERR(ENOENT);
		if (header.type == type) {
			if (instance == 0) {
				structure->header = header;
				structure->offset = static_cast<size_t>(offset);
				structure->strings_len = static_cast<size_t>(end + 1 - strings);
				return 0;
			}
			instance--;
		}
		offset = end + 2;
	}
}

int smbios_read_structure(const smbios_structure* structure, void* data, size_t len) {
	memcpy(data, table_bytes() + structure->offset, min<size_t>(structure->header.length, len));
	return 0;
}

int smbios_read_string(const smbios_structure* structure, unsigned int index, void* data, size_t len) {
	if (index == 0)
		return ERR(ENOENT);
	const uint8_t* strings = table_bytes() + structure->offset + structure->header.length;
	size_t at = 0;
	while (at < structure->strings_len) {
		// The area ends with a zero byte, so every string ends inside it.
		size_t string_len = strlen(reinterpret_cast<const char*>(strings + at));
		// An empty string is the set's terminator, never a string.
		if (string_len == 0)
			break;
		if (--index == 0) {
			memcpy(data, strings + at, min(string_len, len));
			return static_cast<int>(string_len);
		}
		at += string_len + 1;
	}
	return ERR(ENOENT);
}

int smbios_get_version() {
	int rc = locate();
	if (rc != 0)
		return rc;
	return located.version;
}

} // namespace nimb
