// gzip images: a header with optional fields, a DEFLATE stream and a
// trailer of CRC-32 and size.
#pragma once

#include "core/compiler.h"

namespace nimb {

struct image;

enum : uint8_t {
	GZIP_FLAG_HCRC = 0x02,
	GZIP_FLAG_EXTRA = 0x04,
	GZIP_FLAG_NAME = 0x08,
	GZIP_FLAG_COMMENT = 0x10,
};

// The uniq field of EINVAL for contents that disagree with the trailer's
// CRC-32.
inline constexpr uint32_t GZIP_EINVAL_CRC = 1;

inline constexpr size_t GZIP_HEADER_LEN = 10;
inline constexpr size_t GZIP_TRAILER_LEN = 8;
// The shortest image the type recognises.
inline constexpr size_t GZIP_MIN_LEN = 18;

// Where the DEFLATE stream lies, and the trailer's values.
struct gzip_layout {
	size_t data_offset;
	size_t data_len;
	uint32_t crc;
	uint32_t isize;
};

// Walks the header's optional fields within the bytes before the trailer:
// 0, or EINVAL when they run into it (or there is no room for one).
int gzip_parse(const void* data, size_t len, gzip_layout* layout);

int gzip_probe(image* img);
int gzip_extract(image* img, image* extracted);

} // namespace nimb
