// Fuzzes the compressed-image types and the cpio header through the image
// registry, on the whole system built for the host.  The first input byte
// picks gzip, zlib or cpio; the rest is the image (or, for cpio, a length
// and a command line).  Checks: the gzip header walk stays inside an
// exactly sized copy; what extracts agrees with zlib, and what zlib
// accepts extracts (unless this decoder refused an incomplete code set,
// where it is stricter; it is looser on length symbols 286 and 287); a failure registers nothing; the heap comes back
// to where it was; the cpio header is well formed and its length right.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <zlib.h>

#include "core/errno.h"
#include "core/heap.h"
#include "core/image.h"
#include "image/archive.h"
#include "image/cpio.h"
#include "image/gzip.h"
#include "image/zlib.h"

namespace {

constexpr size_t max_output = 8u << 20;
uint8_t theirs[max_output + 1];

[[noreturn]] void fault(const char* what) {
	std::fprintf(stderr, "image_fuzz: %s\n", what);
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

size_t registered() {
	size_t n = 0;
	for_each_image(img) {
		(void)img;
		n++;
	}
	return n;
}

bool incomplete_code(int rc) {
	return rc == nimb::make_error(nimb::POSIX_EINVAL, nimb::FILENO_inflate, nimb::INFLATE_EINVAL_INCOMPLETE);
}

// zlib's inflate of data in the given window form: the status, the bytes
// read and made.
struct zresult {
	int rc;
	size_t in;
	size_t out;
};

zresult zlib_inflate(const uint8_t* data, size_t len, int window_bits) {
	z_stream z;
	std::memset(&z, 0, sizeof(z));
	if (inflateInit2(&z, window_bits) != Z_OK)
		fault("inflateInit2");
	z.next_in = const_cast<Bytef*>(data);
	z.avail_in = static_cast<uInt>(len);
	z.next_out = theirs;
	z.avail_out = static_cast<uInt>(sizeof(theirs));
	int rc = inflate(&z, Z_FINISH);
	zresult r = { rc, z.total_in, z.total_out };
	inflateEnd(&z);
	return r;
}

// Extracts data as an image of the type; on success the bytes are in out.
int extract(const char* type, const uint8_t* data, size_t len, std::string* out) {
	nimb::image* img = nimb::image_create(nullptr);
	if (!img)
		fault("image_create");
	if (nimb::image_fill(img, data, len) != 0)
		fault("image_fill");
	img->type = type_named(type);
	size_t before = registered();
	nimb::image* extracted = nullptr;
	int rc = nimb::image_extract(img, "out", &extracted);
	if (rc == 0) {
		if (!extracted || registered() != before + 1)
			fault("success without a registered image");
		out->assign(static_cast<const char*>(extracted->data), static_cast<size_t>(extracted->len));
		nimb::image_delist(extracted);
	} else if (registered() != before || extracted) {
		fault("failure left an image");
	}
	nimb::image_put(img);
	return rc;
}

void fuzz_gzip(const uint8_t* data, size_t len) {
	// The walk alone, on a copy of exactly the input's size.
	std::unique_ptr<uint8_t[]> copy(new uint8_t[len ? len : 1]);
	std::memcpy(copy.get(), data, len);
	nimb::gzip_layout layout;
	int parsed = nimb::gzip_parse(copy.get(), len, &layout);
	if (parsed == 0 && (layout.data_offset < nimb::GZIP_HEADER_LEN ||
		layout.data_offset + layout.data_len + nimb::GZIP_TRAILER_LEN != len))
		fault("gzip layout outside the image");

	std::string ours;
	int rc = extract("gzip", data, len, &ours);
	if (rc == 0) {
		if (parsed != 0)
			fault("extracted an image whose header does not parse");
		// Where zlib takes the stream too (it refuses length symbols
		// 286 and 287, which this decoder reads as 258), the bytes agree.
		zresult z = zlib_inflate(data + layout.data_offset, layout.data_len, -15);
		if (z.rc == Z_STREAM_END && (z.out != ours.size() || std::memcmp(theirs, ours.data(), z.out) != 0))
			fault("gzip output differs from zlib");
		return;
	}
	// zlib checks the header's CRC and the stated size too: whatever it
	// takes whole, with nothing after the trailer, must extract here.
	zresult z = zlib_inflate(data, len, 31);
	if (z.rc == Z_STREAM_END && z.in == len && !incomplete_code(rc))
		fault("zlib accepts a gzip image that is refused here");
}

void fuzz_zlib(const uint8_t* data, size_t len) {
	std::string ours;
	int rc = extract("zlib", data, len, &ours);
	zresult z = zlib_inflate(data, len, 15);
	if (rc == 0) {
		if (z.rc == Z_STREAM_END && (z.out != ours.size() || std::memcmp(theirs, ours.data(), z.out) != 0))
			fault("zlib output differs from zlib");
	} else if (z.rc == Z_STREAM_END && !incomplete_code(rc)) {
		fault("zlib accepts a stream that is refused here");
	}
}

void fuzz_cpio(const uint8_t* data, size_t len) {
	if (len < 9)
		return;
	uint64_t size = 0;
	std::memcpy(&size, data, 8);
	bool has_cmdline = data[8] & 1;
	std::string cmdline(reinterpret_cast<const char*>(data + 9), len - 9);
	cmdline = cmdline.c_str();

	nimb::image* img = nimb::image_create(nullptr);
	if (!img || nimb::image_assign_cmdline(img, has_cmdline ? cmdline.c_str() : nullptr) != 0)
		fault("image set-up");
	// Only the length is looked at; no contents behind it.
	img->len = size;
	struct {
		char before[8];
		nimb::cpio_header header;
		char after[8];
	} area;
	std::memset(&area, 'Z', sizeof(area));
	size_t result = nimb::cpio_fill_header(img, &area.header);
	size_t name_len = nimb::cpio_entry_name_length(img);
	img->len = 0;
	nimb::image_put(img);

	if (std::memcmp(area.before, "ZZZZZZZZ", 8) || std::memcmp(area.after, "ZZZZZZZZ", 8))
		fault("cpio header written outside its record");
	if (!has_cmdline || size > 0xffffffffu) {
		if (result != 0)
			fault("a header for an image outside the archive");
		return;
	}
	size_t word = cmdline.find(' ');
	if (name_len != (word == std::string::npos ? cmdline.size() : word))
		fault("cpio name length");
	if (result != ((name_len + 114) & ~size_t{ 3 }) || result < 110 + name_len + 1 || result % 4)
		fault("cpio entry length");
	const char* h = reinterpret_cast<const char*>(&area.header);
	if (std::memcmp(h, "070701", 6) != 0)
		fault("cpio magic");
	for (size_t i = 6; i < sizeof(area.header); i++) {
		if (!std::strchr("0123456789abcdef", h[i]) || !h[i])
			fault("cpio field not lower-case hexadecimal");
	}
	char expect[9];
	std::snprintf(expect, sizeof(expect), "%08x", static_cast<unsigned>(size));
	if (std::memcmp(area.header.c_filesize, expect, 8) != 0)
		fault("cpio file size");
	std::snprintf(expect, sizeof(expect), "%08zx", name_len + 1);
	if (std::memcmp(area.header.c_namesize, expect, 8) != 0)
		fault("cpio name size");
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
	const uint8_t* data = input + 1;
	size_t len = size - 1;
	switch (input[0] % 3) {
	case 0:
		fuzz_gzip(data, len);
		break;
	case 1:
		fuzz_zlib(data, len);
		break;
	default:
		fuzz_cpio(data, len);
		break;
	}
	if (nimb::heap_free_bytes() != heap_before)
		fault("heap not back where it started");
	return 0;
}
