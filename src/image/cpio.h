// The cpio "newc" entry header that presents an image inside an archive
// of images, named by the first word of its command line.
#pragma once

#include "core/compiler.h"

namespace nimb {

struct image;

// Thirteen fields of eight lower-case hexadecimal digits after the magic.
struct cpio_header {
	char c_magic[6];
	char c_ino[8];
	char c_mode[8];
	char c_uid[8];
	char c_gid[8];
	char c_nlink[8];
	char c_mtime[8];
	char c_filesize[8];
	char c_maj[8];
	char c_min[8];
	char c_rmaj[8];
	char c_rmin[8];
	char c_namesize[8];
	char c_chksum[8];
};
static_assert(sizeof(cpio_header) == 110, "the newc header is 110 bytes");

inline constexpr const char* CPIO_MAGIC = "070701";

// The length of the first word of the command line; 0 without one.
size_t cpio_entry_name_length(image* img);

// Fills the header and returns the length of header, name, terminating
// zero and padding to 4 bytes; 0 when the image is not part of the
// archive (no command line, or too large for the header's fields).
size_t cpio_fill_header(image* img, cpio_header* header);

} // namespace nimb
