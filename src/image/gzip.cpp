// The "gzip" image type.
#include "image/gzip.h"

#include "core/crc32.h"
#include "core/errno.h"
#include "core/image.h"
#include "core/string.h"
#include "image/archive.h"

namespace nimb {

FILE_NUMBER(FILENO_gzip);

namespace {

uint32_t read_le32(const uint8_t* p) {
	return uint32_t{ p[0] } | uint32_t{ p[1] } << 8 | uint32_t{ p[2] } << 16 | uint32_t{ p[3] } << 24;
}

// Skips a zero-terminated text in [*pos, end): false when it is not ended
// there.
bool skip_text(const uint8_t* p, size_t* pos, size_t end) {
	const void* zero = memchr(p + *pos, 0, end - *pos);
	if (!zero)
		return false;
	*pos = static_cast<size_t>(static_cast<const uint8_t*>(zero) - p) + 1;
	return true;
}

// DEFLATE gives at most 258 bytes for each 2 bits of a match (1032 per
// byte): a stated size beyond that is a lie and not worth allocating.
constexpr uint64_t DEFLATE_MAX_RATIO = 1032;

} // namespace

int gzip_parse(const void* data, size_t len, gzip_layout* layout) {
	const uint8_t* p = static_cast<const uint8_t*>(data);
	if (len < GZIP_HEADER_LEN + GZIP_TRAILER_LEN)
		return ERR(EINVAL);
	// Everything of the header lies before the trailer.
	size_t end = len - GZIP_TRAILER_LEN;
	uint8_t flags = p[3];
	size_t pos = GZIP_HEADER_LEN;
	if (flags & GZIP_FLAG_EXTRA) {
		if (end - pos < 2)
			return ERR(EINVAL);
		size_t extra = size_t{ p[pos] } | size_t{ p[pos + 1] } << 8;
		pos += 2;
		if (end - pos < extra)
			return ERR(EINVAL);
		pos += extra;
	}
	if ((flags & GZIP_FLAG_NAME) && !skip_text(p, &pos, end))
		return ERR(EINVAL);
	if ((flags & GZIP_FLAG_COMMENT) && !skip_text(p, &pos, end))
		return ERR(EINVAL);
	if (flags & GZIP_FLAG_HCRC) {
		if (end - pos < 2)
			return ERR(EINVAL);
		pos += 2;
	}
	layout->data_offset = pos;
	layout->data_len = end - pos;
	layout->crc = read_le32(p + end);
	layout->isize = read_le32(p + end + 4);
	return 0;
}

int gzip_probe(image* img) {
	if (img->len < GZIP_MIN_LEN)
		return ERR(ENOEXEC);
	const uint8_t* p = static_cast<const uint8_t*>(img->data);
	if (p[0] != 0x1f || p[1] != 0x8b)
		return ERR(ENOEXEC);
	return 0;
}

int gzip_extract(image* img, image* extracted) {
	gzip_layout layout;
	int rc = gzip_parse(img->data, static_cast<size_t>(img->len), &layout);
	if (rc != 0)
		return rc;
	const uint8_t* stream = static_cast<const uint8_t*>(img->data) + layout.data_offset;

	// The stated size is only a hint for the first pass.  A size no
	// stream of this length can reach is ignored, and one that cannot be
	// had leaves the new image empty: the first pass then measures.
	if (layout.isize <= uint64_t{ layout.data_len } * DEFLATE_MAX_RATIO)
		(void)image_resize(extracted, layout.isize);

	rc = image_inflate(extracted, INFLATE_RAW, stream, layout.data_len);
	if (rc != 0)
		return rc;
	// Damage that still decodes shows in the checksum.
	uint32_t crc = ~crc32_reflected_update(~0u, extracted->data, static_cast<size_t>(extracted->len));
	if (crc != layout.crc)
		return ERR(EINVAL, GZIP_EINVAL_CRC);
	return 0;
}

TABLE_ENTRY(image_types, IMAGE_TYPE_KEY_GZIP) image_type gzip_image_type = {
	"gzip", gzip_probe, image_extract_exec, nullptr, gzip_extract,
};

} // namespace nimb
