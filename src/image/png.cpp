// PNG decoding: the chunk walk (lengths and CRCs checked), IDAT through the
// inflater into one buffer of exactly the size the header implies, then
// the filters undone in place, pass by pass, and the samples turned into
// pixels.  Every row is read within its own pass's part of that buffer.
#include "image/png.h"
#include "core/crc32.h"
#include "core/errno.h"
#include "core/heap.h"
#include "core/image.h"
#include "core/inflate.h"
#include "core/pages.h"
#include "core/string.h"
#include "core/util.h"
#include "image/pixbuf.h"

namespace nimb {

FILE_NUMBER(FILENO_png);

namespace {

constexpr uint8_t png_signature[8] = { 0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a };

// The first three are bits of the header's colour type: 6 is RGB with alpha, 3 a palette. The last
// is the case bit of a chunk type's first letter.
enum : uint8_t {
	PNG_COLOUR_PALETTE = 0x01,
	PNG_COLOUR_RGB = 0x02,
	PNG_COLOUR_ALPHA = 0x04,
	PNG_CHUNK_ANCILLARY = 0x20,
};

enum : uint8_t {
	PNG_FILTER_NONE = 0,
	PNG_FILTER_SUB = 1,
	PNG_FILTER_UP = 2,
	PNG_FILTER_AVERAGE = 3,
	PNG_FILTER_PAETH = 4,
};

// Where a pass's first pixel lies, and the steps between its pixels across and down.
struct png_pass {
	uint8_t x0, y0, dx, dy;
};
constexpr png_pass adam7[7] = {
	{ 0, 0, 8, 8 }, { 4, 0, 8, 8 }, { 0, 4, 4, 8 }, { 2, 0, 4, 4 }, { 0, 2, 2, 4 }, { 1, 0, 2, 2 }, { 0, 1, 1, 2 },
};
constexpr png_pass whole = { 0, 0, 1, 1 };

// State of one decoding, zeroed at the start: a null pixbuf means no IHDR yet, and palette entries
// the file leaves out stay black. raw collects the filtered rows.
struct png_context {
	const uint8_t* data;
	size_t len;
	size_t offset;
	pixel_buffer* pixbuf;
	uint8_t depth;
	uint8_t colour_type;
	uint32_t samples;
	uint32_t passes;
	uint32_t palette[256];
	inflate_chunk raw;
	inflate_state inflate;
};

uint32_t be32(const uint8_t* p) {
	return uint32_t{ p[0] } << 24 | uint32_t{ p[1] } << 16 | uint32_t{ p[2] } << 8 | p[3];
}

const png_pass& pass_of(const png_context* ctx, uint32_t pass) { return ctx->passes == 1 ? whole : adam7[pass]; }

// A pass's size in pixels; an empty pass has no rows at all.
void pass_size(const png_context* ctx, uint32_t pass, uint32_t w, uint32_t h, uint64_t* width, uint64_t* height) {
	// Both divisions round up: in the pass with x0 = 4 and dx = 8, a width of 5 gives (5 - 4 + 7)
	// / 8 = 1 column, a width of 4 none.
	const png_pass& p = pass_of(ctx, pass);
	*width = w > p.x0 ? (uint64_t{ w } - p.x0 + p.dx - 1) / p.dx : 0;
	*height = h > p.y0 ? (uint64_t{ h } - p.y0 + p.dy - 1) / p.dy : 0;
	// Without columns there are no filter bytes either, so the rows must go too.
	if (!*width || !*height)
		*width = *height = 0;
}

// Rows are padded to whole bytes: ten 1-bit samples take (10 + 7) / 8 = 2. The filter byte is not
// counted.
uint64_t row_bytes(const png_context* ctx, uint64_t width) { return (ctx->samples * ctx->depth * width + 7) / 8; }

// Takes the picture's shape and allocates both buffers; a second IHDR is refused, as it would
// replace them. On failure, what was allocated stays in ctx for png_pixbuf to release.
int png_ihdr(png_context* ctx, const uint8_t* chunk, uint32_t len) {
	if (len != 13 || ctx->pixbuf)
		return ERR(EINVAL);
	uint32_t width = be32(chunk);
	uint32_t height = be32(chunk + 4);
	ctx->depth = chunk[8];
	ctx->colour_type = chunk[9];
	if (chunk[10] != 0 || chunk[11] != 0 || chunk[12] > 1)
		return ERR(ENOTSUP);
	// Only powers of two pass, so a sample narrower than a byte never straddles two, as sample_at
	// requires.
	if (ctx->depth == 0 || (ctx->depth & (ctx->depth - 1)))
		return ERR(EINVAL);
	if (ctx->colour_type & PNG_COLOUR_PALETTE)
		ctx->samples = 1;
	else
		ctx->samples = ((ctx->colour_type & PNG_COLOUR_RGB) ? 3 : 1) + ((ctx->colour_type & PNG_COLOUR_ALPHA) ? 1 : 0);
	ctx->passes = chunk[12] ? 7 : 1;

	// The sizes from the header alone, before any allocation.
	if (uint64_t{ ctx->samples } * ctx->depth * width > 0xffffffffu)
		return ERR(ENOTSUP);
	uint64_t raw_len = 0;
	for (uint32_t pass = 0; pass < ctx->passes; pass++) {
		uint64_t w, h;
		pass_size(ctx, pass, width, height, &w, &h);
		raw_len += h * (1 + row_bytes(ctx, w));
	}
	// What the rest of the image could inflate to bounds what it can fill.
	if (raw_len / PNG_INFLATE_MAX_RATIO > ctx->len - ctx->offset || raw_len > SIZE_MAX / 2)
		return ERR(EINVAL);

	ctx->pixbuf = pixel_buffer_alloc(width, height);
	if (!ctx->pixbuf)
		return ERR(ENOMEM);
	void* raw = page_realloc(nullptr, static_cast<size_t>(raw_len));
	if (!raw)
		return ERR(ENOMEM);
	// The length is the whole expected size, which png_iend compares with the offset reached.
	inflate_chunk_init(&ctx->raw, raw, 0, static_cast<size_t>(raw_len));
	return 0;
}

// A trailing partial entry and entries past the 256th are ignored.
void png_plte(png_context* ctx, const uint8_t* chunk, uint32_t len) {
	for (uint32_t i = 0; i < len / 3 && i < 256; i++) {
		const uint8_t* rgb = chunk + 3 * i;
		ctx->palette[i] = uint32_t{ rgb[0] } << 16 | uint32_t{ rgb[1] } << 8 | rgb[2];
	}
}

// The compressed stream may be split between IDAT chunks at any byte, so each call feeds one piece
// and ctx->inflate carries on from the last.
int png_idat(png_context* ctx, size_t chunk_offset, uint32_t len) {
	if (!ctx->pixbuf)
		return ERR(EINVAL);
	inflate_chunk in;
	inflate_chunk_init(&in, ctx->data, chunk_offset, chunk_offset + len);
	return inflate_step(&ctx->inflate, &in, &ctx->raw);
}

// Picks whichever of left, up and upper left is nearest to a + b - c; ties go to a, then b. For
// 10, 20 and 12, p is 18 and the distances are 8, 2 and 6, so b wins.
uint8_t paeth(uint8_t a, uint8_t b, uint8_t c) {
	int p = int{ a } + b - c;
	int pa = p > a ? p - a : a - p;
	int pb = p > b ? p - b : b - p;
	int pc = p > c ? p - c : c - p;
	if (pa <= pb && pa <= pc)
		return a;
	return pb <= pc ? b : c;
}

// Undoes one row's filter in place; prev is the pass's previous row or none.
int unfilter_row(uint8_t* row, const uint8_t* prev, size_t len, size_t bpp) {
	uint8_t filter = row[0];
	uint8_t* cur = row + 1;
	for (size_t i = 0; i < len; i++) {
		// The left neighbour is read after its own restoration, so the loop must run left to
		// right. Neighbours outside the pass count as 0.
		uint8_t a = i >= bpp ? cur[i - bpp] : 0;
		uint8_t b = prev ? prev[i] : 0;
		uint8_t c = (prev && i >= bpp) ? prev[i - bpp] : 0;
		switch (filter) {
		case PNG_FILTER_NONE:
			return 0;
		case PNG_FILTER_SUB:
			cur[i] = static_cast<uint8_t>(cur[i] + a);
			break;
		case PNG_FILTER_UP:
			cur[i] = static_cast<uint8_t>(cur[i] + b);
			break;
		case PNG_FILTER_AVERAGE:
			// The sum is formed in int and keeps its ninth bit until the shift.
			cur[i] = static_cast<uint8_t>(cur[i] + ((a + b) >> 1));
			break;
		case PNG_FILTER_PAETH:
			cur[i] = static_cast<uint8_t>(cur[i] + paeth(a, b, c));
			break;
		default:
			return ERR(ENOTSUP);
		}
	}
	// With len 0 the switch is never reached, so the filter is tested here.
	return filter <= PNG_FILTER_PAETH ? 0 : ERR(ENOTSUP);
}

// Sample index of a row, most significant bits first; of a sample wider
// than a byte only its first (most significant) byte.
uint32_t sample_at(const png_context* ctx, const uint8_t* row, uint64_t index) {
	if (ctx->depth >= 8)
		return row[index * (ctx->depth / 8)];
	// At depth 2, sample 1 starts at bit 2: the byte is shifted right by 8 - 2 - 2 = 4 and masked
	// with 3.
	uint64_t bit = index * ctx->depth;
	return (row[bit / 8] >> (8 - ctx->depth - bit % 8)) & ((1u << ctx->depth) - 1);
}

uint32_t convert_pixel(const png_context* ctx, const uint8_t* row, uint64_t x) {
	uint64_t first = x * ctx->samples;
	if (ctx->colour_type & PNG_COLOUR_PALETTE)
		return ctx->palette[sample_at(ctx, row, first) & 0xff];
	// Wider samples arrive as their top byte, so full scale is at most 255.
	uint64_t max = (1u << min<uint32_t>(ctx->depth, 8)) - 1;
	uint64_t alpha = (ctx->colour_type & PNG_COLOUR_ALPHA) ? sample_at(ctx, row, first + ctx->samples - 1) : max;
	uint32_t pixel = 0;
	for (uint32_t channel = 0; channel < 3; channel++) {
		uint64_t sample = sample_at(ctx, row, first + ((ctx->colour_type & PNG_COLOUR_RGB) ? channel : 0));
		// Scales to 0-255 in 1/256 units, blends over black and rounds: 255 with alpha 128 at
		// depth 8 gives 32768, then (32768 + 128) / 256 = 128.
		uint64_t value = (sample * alpha * 0xff00 / max / max + 0x80) / 256;
		pixel = pixel << 8 | static_cast<uint32_t>(value);
	}
	return pixel;
}

// The stream must have ended and filled the buffer exactly, because the loops below read it to the
// last byte.
int png_iend(png_context* ctx, uint32_t len) {
	if (len != 0 || !ctx->pixbuf || !inflate_finished(&ctx->inflate) || ctx->raw.offset != ctx->raw.length)
		return ERR(EINVAL);
	uint8_t* raw = ctx->raw.data;
	// The distance to the matching byte of the pixel on the left: 3 for 8-bit RGB, and 1 where a
	// pixel is smaller than a byte.
	size_t bpp = max<size_t>(1, ctx->samples * ctx->depth / 8);
	for (uint32_t pass = 0; pass < ctx->passes; pass++) {
		uint64_t width, height;
		pass_size(ctx, pass, ctx->pixbuf->width, ctx->pixbuf->height, &width, &height);
		size_t stride = static_cast<size_t>(row_bytes(ctx, width));
		// Each pass is filtered as a picture of its own, so its first row has none above it.
		const uint8_t* prev = nullptr;
		for (uint64_t y = 0; y < height; y++) {
			int rc = unfilter_row(raw, prev, stride, bpp);
			if (rc != 0)
				return rc;
			prev = raw + 1;
			raw += 1 + stride;
		}
	}
	// A second walk over the same rows, with the same strides, now that the filters are undone.
	raw = ctx->raw.data;
	for (uint32_t pass = 0; pass < ctx->passes; pass++) {
		const png_pass& p = pass_of(ctx, pass);
		uint64_t width, height;
		pass_size(ctx, pass, ctx->pixbuf->width, ctx->pixbuf->height, &width, &height);
		size_t stride = static_cast<size_t>(row_bytes(ctx, width));
		for (uint64_t y = 0; y < height; y++) {
			// Row 1 of the pass with y0 = 4 and dy = 8 lands on picture row 12.
			uint32_t* out = ctx->pixbuf->data + (p.y0 + y * p.dy) * ctx->pixbuf->width;
			for (uint64_t x = 0; x < width; x++)
				out[p.x0 + x * p.dx] = convert_pixel(ctx, raw + 1, x);
			raw += 1 + stride;
		}
	}
	return 0;
}

int png_chunks(png_context* ctx) {
	while (ctx->offset < ctx->len) {
		size_t remaining = ctx->len - ctx->offset;
		const uint8_t* chunk = ctx->data + ctx->offset;
		// Length, type and CRC take 12 bytes even around empty data.
		if (remaining < 12)
			return ERR(EINVAL);
		uint32_t len = be32(chunk);
		// Subtracting from remaining avoids len + 12, which could wrap in 32 bits.
		if (len > remaining - 12)
			return ERR(EINVAL);
		// The CRC covers the type and the data.
		if (~crc32_reflected_update(~0u, chunk + 4, 4 + size_t{ len }) != be32(chunk + 8 + len))
			return ERR(EINVAL);
		size_t body = ctx->offset + 8;
		// Moved before the chunk is handled: png_ihdr measures the remaining input from here, and
		// IEND must find it at the end.
		ctx->offset += 12 + size_t{ len };
		int rc = 0;
		if (memcmp(chunk + 4, "IHDR", 4) == 0) {
			rc = png_ihdr(ctx, chunk + 8, len);
		} else if (memcmp(chunk + 4, "PLTE", 4) == 0) {
			png_plte(ctx, chunk + 8, len);
		} else if (memcmp(chunk + 4, "IDAT", 4) == 0) {
			rc = png_idat(ctx, body, len);
		} else if (memcmp(chunk + 4, "IEND", 4) == 0) {
			// The last chunk of the image, with nothing after it.
			if (ctx->offset != ctx->len)
				return ERR(EINVAL);
			return png_iend(ctx, len);
		} else if (!(chunk[4] & PNG_CHUNK_ANCILLARY)) {
			// An unknown chunk with a capital first letter is needed to show the picture; other
			// unknown ones are skipped.
			rc = ERR(ENOTSUP);
		}
		if (rc != 0)
			return rc;
	}
	// The data ran out without an IEND.
	return ERR(EINVAL);
}

} // namespace

int png_probe(image* img) {
	if (img->len < sizeof(png_signature) || memcmp(img->data, png_signature, sizeof(png_signature)) != 0)
		return ERR(ENOEXEC);
	return 0;
}

int png_pixbuf(image* img, pixel_buffer** pixbuf) {
	auto* ctx = static_cast<png_context*>(malloc_zeroed(sizeof(png_context)));
	if (!ctx)
		return ERR(ENOMEM);
	inflate_init(&ctx->inflate, INFLATE_ZLIB);
	ctx->data = static_cast<const uint8_t*>(img->data);
	ctx->len = static_cast<size_t>(img->len);
	ctx->offset = sizeof(png_signature);
	int rc = ctx->len >= ctx->offset ? png_chunks(ctx) : ERR(EINVAL);
	// The caller gets a reference of its own, so the buffer outlives the context's drop below.
	if (rc == 0)
		*pixbuf = pixbuf_get(ctx->pixbuf);
	if (ctx->raw.data)
		(void)page_realloc(ctx->raw.data, 0);
	pixbuf_put(ctx->pixbuf);
	free(ctx);
	return rc;
}

TABLE_ENTRY(image_types, IMAGE_TYPE_KEY_PNG) image_type png_image_type = {
	"PNG", png_probe, nullptr, png_pixbuf, nullptr,
};

} // namespace nimb
