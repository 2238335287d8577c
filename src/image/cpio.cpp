// cpio "newc" headers for images.
#include "image/cpio.h"

#include "core/image.h"
#include "core/string.h"

namespace nimb {

namespace {

// Always exactly eight digits: a field never spills into the next.
void set_field(char* field, uint32_t value) {
	static constexpr char digits[] = "0123456789abcdef";
	for (int i = 7; i >= 0; i--) {
		field[i] = digits[value & 0xf];
		value >>= 4;
	}
}

constexpr uint32_t CPIO_MODE_REGULAR = 0100000;
constexpr uint32_t CPIO_MODE_DEFAULT = 0100644;

} // namespace

size_t cpio_entry_name_length(image* img) {
	if (!img->cmdline)
		return 0;
	const char* space = strchr(img->cmdline, ' ');
	return space ? static_cast<size_t>(space - img->cmdline) : strlen(img->cmdline);
}

size_t cpio_fill_header(image* img, cpio_header* header) {
	if (!img->cmdline)
		return 0;
	size_t name_len = cpio_entry_name_length(img);
	// The fields hold 32 bits: a larger image cannot be described.
	if (img->len > UINT32_MAX || name_len >= UINT32_MAX)
		return 0;

	memset(header, '0', sizeof(*header));
	memcpy(header->c_magic, CPIO_MAGIC, sizeof(header->c_magic));
	uint32_t mode = CPIO_MODE_DEFAULT;
	const char* option = strstr(img->cmdline + name_len, "mode=");
	if (option)
		mode = static_cast<uint32_t>(strtoul(option + 5, nullptr, 8)) | CPIO_MODE_REGULAR;
	set_field(header->c_mode, mode);
	set_field(header->c_nlink, 1);
	set_field(header->c_filesize, static_cast<uint32_t>(img->len));
	set_field(header->c_namesize, static_cast<uint32_t>(name_len + 1));
	return (name_len + sizeof(*header) + 4) & ~size_t{ 3 };
}

} // namespace nimb
