// PNM decoding.  The header's numbers are text in every format; the pixels
// are text numbers (P1 to P3) or bytes (P4 to P6).  Each value is scaled to
// 0-255 and becomes one pixel, or eight for a raw bitmap byte, never
// running past the end of a row.  The picture must be complete; what
// follows it (another picture of a stream, blanks) is not read.
#include "image/pnm.h"
#include "core/errno.h"
#include "core/image.h"
#include "core/string.h"
#include "image/pixbuf.h"

namespace nimb {

FILE_NUMBER(FILENO_pnm);

namespace {

struct pnm_format {
	uint8_t samples;
	uint8_t pixels_per_value;
	bool text;
	bool bitmap;
};

constexpr pnm_format formats[6] = {
	{ 1, 1, true, true },   // P1
	{ 1, 1, true, false },  // P2
	{ 3, 1, true, false },  // P3
	{ 1, 8, false, true },  // P4
	{ 1, 1, false, false }, // P5
	{ 3, 1, false, false }, // P6
};

struct pnm_context {
	const char* data;
	size_t len;
	size_t offset;
};

void skip_blanks_and_comments(pnm_context* ctx) {
	while (ctx->offset < ctx->len) {
		char c = ctx->data[ctx->offset];
		if (c == '#') {
			while (ctx->offset < ctx->len && ctx->data[ctx->offset] != '\n')
				ctx->offset++;
		} else if (isspace(static_cast<unsigned char>(c))) {
			ctx->offset++;
		} else {
			break;
		}
	}
}

// A text number of at most limit characters, ended by white space (one
// character of which is taken) or by the end of the data; a number cut by
// a limit of one character needs no end (P1's "0110").
int read_text(pnm_context* ctx, size_t limit, uint64_t* value) {
	skip_blanks_and_comments(ctx);
	if (ctx->offset >= ctx->len)
		return ERR(EINVAL);
	char digits[17];
	size_t n = 0;
	while (n < limit && ctx->offset + n < ctx->len && !isspace(static_cast<unsigned char>(ctx->data[ctx->offset + n])) &&
	       ctx->data[ctx->offset + n] != '#') {
		digits[n] = ctx->data[ctx->offset + n];
		n++;
	}
	digits[n] = '\0';
	char* end;
	*value = strtoul(digits, &end, 0);
	if (n == 0 || end != digits + n)
		return ERR(EINVAL);
	ctx->offset += n;
	if (ctx->offset < ctx->len) {
		if (isspace(static_cast<unsigned char>(ctx->data[ctx->offset])))
			ctx->offset++;
		else if (limit > 1)
			return ERR(EINVAL);
	}
	return 0;
}

int read_raw(pnm_context* ctx, size_t bytes, uint64_t* value) {
	if (ctx->len - ctx->offset < bytes)
		return ERR(EINVAL);
	*value = 0;
	for (size_t i = 0; i < bytes; i++)
		*value = *value << 8 | static_cast<uint8_t>(ctx->data[ctx->offset++]);
	return 0;
}

} // namespace

int pnm_probe(image* img) {
	const char* p = static_cast<const char*>(img->data);
	if (img->len < 3 || p[0] != 'P' || p[1] < '0' || p[1] > '9' || !isspace(static_cast<unsigned char>(p[2])))
		return ERR(ENOEXEC);
	return 0;
}

int pnm_pixbuf(image* img, pixel_buffer** pixbuf) {
	pnm_context ctx = { static_cast<const char*>(img->data), static_cast<size_t>(img->len), 2 };
	if (ctx.len < 2 || ctx.data[1] < '1' || ctx.data[1] > '6')
		return ERR(ENOTSUP);
	const pnm_format& format = formats[ctx.data[1] - '1'];

	uint64_t width, height, max = 1;
	int rc = read_text(&ctx, 16, &width);
	if (rc == 0)
		rc = read_text(&ctx, 16, &height);
	if (rc == 0 && !format.bitmap)
		rc = read_text(&ctx, 16, &max);
	if (rc != 0)
		return rc;
	if (max == 0 || max > PNM_MAX_VALUE)
		return ERR(EINVAL);
	if (format.bitmap && !format.text)
		max = 255;
	if (width > 0xffffffffu || height > 0xffffffffu)
		return ERR(ENOMEM);
	// Raw samples above 255 take two bytes, most significant first.
	size_t sample_bytes = max > 255 ? 2 : 1;

	// Data too short for the picture is refused before any allocation:
	// every text value takes at least one character, every raw value its
	// bytes.
	uint64_t values_per_row = (width + format.pixels_per_value - 1) / format.pixels_per_value;
	uint64_t value_len = format.text ? 1 : format.samples * sample_bytes;
	uint64_t available = ctx.len - ctx.offset;
	if (height && (values_per_row > available / value_len / height))
		return ERR(EINVAL);

	pixel_buffer* pb = pixel_buffer_alloc(static_cast<uint32_t>(width), static_cast<uint32_t>(height));
	if (!pb)
		return ERR(ENOMEM);
	uint32_t* out = pb->data;
	// A picture without columns has no values to read, however many rows
	// it claims.
	uint64_t rows = width ? height : 0;
	for (uint64_t y = 0; y < rows && rc == 0; y++) {
		for (uint64_t x = 0; x < width && rc == 0;) {
			uint32_t value = 0;
			for (uint32_t s = 0; s < format.samples; s++) {
				uint64_t sample;
				rc = format.text ? read_text(&ctx, format.bitmap ? 1 : 16, &sample)
						 : read_raw(&ctx, format.bitmap ? 1 : sample_bytes, &sample);
				if (rc != 0)
					break;
				if (sample > max) {
					rc = ERR(EINVAL);
					break;
				}
				value = value << 8 | static_cast<uint32_t>(sample * 255 / max);
			}
			if (rc != 0)
				break;
			if (format.bitmap) {
				for (uint32_t bit = 0; bit < format.pixels_per_value && x < width; bit++, x++)
					*out++ = (value & (0x80u >> bit)) ? 0x000000 : 0xffffff;
			} else {
				*out++ = format.samples == 1 ? value * 0x010101 : value;
				x++;
			}
		}
	}
	if (rc != 0) {
		pixbuf_put(pb);
		return rc;
	}
	*pixbuf = pb;
	return 0;
}

TABLE_ENTRY(image_types, IMAGE_TYPE_KEY_PNM) image_type pnm_image_type = {
	"PNM", pnm_probe, nullptr, pnm_pixbuf, nullptr,
};

} // namespace nimb
