// The "zlib" image type.
#include "image/zlib.h"

#include "core/errno.h"
#include "core/image.h"
#include "image/archive.h"

namespace nimb {

FILE_NUMBER(FILENO_zlib);

bool zlib_header_valid(const void* data, size_t len) {
	if (len < 2)
		return false;
	const uint8_t* p = static_cast<const uint8_t*>(data);
	// The low four bits must name method 8 (DEFLATE), and a set top bit would mean a window above
	// 32 KiB: 0x78 & 0x8f is 0x08.
	if ((p[0] & 0x8f) != 0x08)
		return false;
	// 0x78 0x9c read big-endian is 30876 = 31 × 996, so it passes.
	return ((uint32_t{ p[0] } << 8) | p[1]) % 31 == 0;
}

int zlib_probe(image* img) {
	return zlib_header_valid(img->data, static_cast<size_t>(img->len)) ? 0 : ERR(ENOEXEC);
}

int zlib_extract(image* img, image* extracted) {
	return image_inflate(extracted, INFLATE_ZLIB, img->data, static_cast<size_t>(img->len));
}

TABLE_ENTRY(image_types, IMAGE_TYPE_KEY_ZLIB) image_type zlib_image_type = {
	"zlib", zlib_probe, image_extract_exec, nullptr, zlib_extract,
};

} // namespace nimb
