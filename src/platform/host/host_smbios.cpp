/*
 * Keeps a test's table by pointer, with its length, count and version, and hands that description
 * to smbios_locate, or ENODEV while none is set; each change then calls smbios_forget.
 */
#include "platform/host/host_smbios.h"
#include "core/errno.h"

namespace nimb {

FILE_NUMBER(FILENO_host_platform);

namespace {
constinit const void* table_data = nullptr;
constinit smbios_table table_info = {};
} // namespace

void host_smbios_set(const void* data, size_t len, uint32_t count, uint16_t version) {
	table_data = data;
	table_info = { reinterpret_cast<uintptr_t>(data), len, count, version };
	smbios_forget();
}

void host_smbios_clear() {
	table_data = nullptr;
	smbios_forget();
}

int smbios_locate(smbios_table* table) {
	if (!table_data)
		return ERR(ENODEV);
	*table = table_info;
	return 0;
}

} // namespace nimb
