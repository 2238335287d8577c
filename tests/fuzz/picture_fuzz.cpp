// Fuzzes the PNG and PNM decoders through their image types, on the whole
// system built for the host.  The first input byte picks the decoder (for
// PNG the signature is put in front of the rest) and, for PNG, whether the
// chunks' CRCs are made right first, so that mutations reach the chunks
// behind the CRC check as well as the check itself; the image's contents are
// an exactly sized copy, so that any read past them is seen.  Checks: a
// decoded picture has as many pixels as its size says, every one readable;
// a failure leaves no pixel buffer; the heap comes back to where it was.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <zlib.h>

#include "core/errno.h"
#include "core/heap.h"
#include "core/image.h"
#include "image/pixbuf.h"

namespace {

[[noreturn]] void fault(const char* what) {
	std::fprintf(stderr, "picture_fuzz: %s\n", what);
	std::abort();
}

const nimb::image_type* type_named(const char* name) {
	using namespace nimb;
	for_each_table_entry(t, image_types) {
		if (std::strcmp(t->name, name) == 0)
			return t;
	}
	fault("image type missing");
}

const uint8_t png_signature[8] = { 0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a };

uint32_t be32(const uint8_t* p) { return uint32_t{ p[0] } << 24 | uint32_t{ p[1] } << 16 | uint32_t{ p[2] } << 8 | p[3]; }

// Rewrites the CRC of every whole chunk from offset 8.
void fix_crcs(uint8_t* data, size_t len) {
	for (size_t at = 8; len - at >= 12;) {
		uint32_t chunk = be32(data + at);
		if (chunk > len - at - 12)
			return;
		uint32_t crc = static_cast<uint32_t>(crc32(0, data + at + 4, 4 + chunk));
		for (int i = 0; i < 4; i++)
			data[at + 8 + chunk + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
		at += 12 + size_t{ chunk };
	}
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
	nimb::heap_init();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
	if (size < 1)
		return 0;
	size_t heap_before = nimb::heap_free_bytes();
	bool png = !(input[0] & 1);
	size_t prefix = png ? sizeof(png_signature) : 0;
	size_t len = prefix + size - 1;
	std::unique_ptr<uint8_t[]> copy(new uint8_t[len ? len : 1]);
	if (png)
		std::memcpy(copy.get(), png_signature, prefix);
	std::memcpy(copy.get() + prefix, input + 1, size - 1);
	if (png && (input[0] & 2))
		fix_crcs(copy.get(), len);

	nimb::image* img = nimb::image_create(nullptr);
	if (!img)
		fault("image_create");
	img->data = copy.get();
	img->len = len;
	img->type = type_named(png ? "PNG" : "PNM");
	nimb::pixel_buffer* pixbuf = nullptr;
	int rc = nimb::image_pixel_buffer(img, &pixbuf);
	if (rc == 0) {
		if (!pixbuf || pixbuf->len != 4 * uint64_t{ pixbuf->width } * pixbuf->height)
			fault("pixel buffer of the wrong size");
		uint32_t any = 0;
		for (size_t i = 0; i < pixbuf->len / 4; i++)
			any |= pixbuf->data[i];
		if (any >> 24)
			fault("a pixel beyond 0x00RRGGBB");
		nimb::pixbuf_put(pixbuf);
	} else if (rc > 0 || pixbuf) {
		fault("a failure left a pixel buffer");
	}
	// The contents are ours, not page memory.
	img->data = nullptr;
	img->len = 0;
	nimb::image_put(img);
	if (nimb::heap_free_bytes() != heap_before)
		fault("heap not back where it started");
	return 0;
}
