// Fuzzes the decoder.  The first input byte picks the format and how the
// stream is cut into input pieces; the rest is the stream.  Checks: feeding
// in pieces gives the same result as one piece; a measuring pass gives the
// exact size; a short output area gets the same prefix; and wherever zlib
// accepts the stream, the output and the input consumed agree with it (or
// this decoder refused an incomplete code set, where it is stricter).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <zlib.h>

#include "core/errno.h"
#include "core/inflate.h"

namespace {

constexpr size_t max_output = 1u << 20;
uint8_t theirs[max_output + 1];

struct result {
	int rc;
	bool finished;
	size_t consumed;
	size_t produced;
};

[[noreturn]] void fault(const char* what) {
	std::fprintf(stderr, "inflate_fuzz: %s\n", what);
	std::abort();
}

// Decodes with the input cut into pieces of the sizes the seed gives
// (0: one piece).
result decode(nimb::inflate_format format, const uint8_t* data, size_t len, uint8_t* area,
	size_t area_len, uint32_t seed) {
	auto state = std::make_unique<nimb::inflate_state>();
	nimb::inflate_init(state.get(), format);
	nimb::inflate_chunk out;
	nimb::inflate_chunk_init(&out, area, 0, area_len);
	size_t pos = 0;
	int rc = 0;
	do {
		size_t piece = len - pos;
		if (seed) {
			seed = seed * 1103515245 + 12345;
			size_t want = (seed >> 16) % 7 == 0 ? 1 : ((seed >> 16) % 97) + 1;
			piece = want < piece ? want : piece;
		}
		// Each piece lives in its own allocation, so reads outside it are
		// caught.
		std::unique_ptr<uint8_t[]> copy(new uint8_t[piece ? piece : 1]);
		std::memcpy(copy.get(), data + pos, piece);
		nimb::inflate_chunk in;
		nimb::inflate_chunk_init(&in, copy.get(), 0, piece);
		rc = nimb::inflate_step(state.get(), &in, &out);
		if (in.offset > piece)
			fault("input offset past the piece");
		pos += in.offset;
		if (rc || nimb::inflate_finished(state.get()))
			break;
		if (in.offset < piece)
			fault("stopped inside a piece without finishing");
	} while (pos < len);
	return { rc, nimb::inflate_finished(state.get()), pos, out.offset };
}

bool incomplete_code(int rc) {
	return rc == nimb::make_error(nimb::POSIX_EINVAL, nimb::FILENO_inflate, nimb::INFLATE_EINVAL_INCOMPLETE);
}

bool adler_mismatch(int rc) {
	return rc == nimb::make_error(nimb::POSIX_EINVAL, nimb::FILENO_inflate, nimb::INFLATE_EINVAL_ADLER);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
	if (size < 1)
		return 0;
	uint8_t mode = input[0];
	const uint8_t* data = input + 1;
	size_t len = size - 1;
	nimb::inflate_format format = (mode & 1) ? nimb::INFLATE_ZLIB : nimb::INFLATE_RAW;
	uint32_t seed = mode >> 1;

	result measure = decode(format, data, len, nullptr, 0, 0);
	if (measure.rc == 0 && measure.finished && measure.produced > max_output)
		return 0;
	result pieces = decode(format, data, len, nullptr, 0, seed | 1);
	// Where in the input a failure is noticed may differ by a few bytes.
	if (pieces.rc != measure.rc || pieces.finished != measure.finished ||
		(measure.rc == 0 && (pieces.produced != measure.produced || pieces.consumed != measure.consumed)))
		fault("pieces and whole disagree on a measuring pass");

	std::vector<uint8_t> ours;
	bool ours_ok = false;
	result full = measure;
	if (measure.rc == 0 && measure.finished) {
		// Exactly sized, so that a write or read beyond the area is caught.
		size_t n = measure.produced;
		std::unique_ptr<uint8_t[]> area(new uint8_t[n ? n : 1]);
		full = decode(format, data, len, area.get(), n, seed);
		if (full.rc == 0) {
			if (!full.finished || full.produced != n || full.consumed != measure.consumed)
				fault("full decode disagrees with the measuring pass");
			ours.assign(area.get(), area.get() + n);
			ours_ok = true;
			// A short area holds the same prefix and the count runs on.
			size_t half = n / 2;
			std::unique_ptr<uint8_t[]> short_area(new uint8_t[half ? half : 1]);
			result part = decode(format, data, len, short_area.get(), half, seed ^ 0x55);
			if (part.rc != 0 || part.produced != n ||
				(half && std::memcmp(short_area.get(), area.get(), half) != 0))
				fault("short area disagrees");
		} else if (!(format == nimb::INFLATE_ZLIB && adler_mismatch(full.rc))) {
			fault("full decode failed where the measuring pass succeeded");
		}
	}

	// zlib on the same stream.
	z_stream z;
	std::memset(&z, 0, sizeof(z));
	if (inflateInit2(&z, format == nimb::INFLATE_ZLIB ? 15 : -15) != Z_OK)
		return 0;
	z.next_in = const_cast<Bytef*>(data);
	z.avail_in = static_cast<uInt>(len);
	z.next_out = theirs;
	z.avail_out = static_cast<uInt>(sizeof(theirs));
	int zrc = inflate(&z, Z_FINISH);
	size_t zin = z.total_in, zout = z.total_out;
	inflateEnd(&z);
	if (zrc == Z_STREAM_END) {
		if (!ours_ok) {
			if (!incomplete_code(measure.rc))
				fault("zlib accepts a stream this decoder rejects");
		} else if (zout != ours.size() || (zout && std::memcmp(theirs, ours.data(), zout) != 0) ||
			zin != full.consumed) {
			fault("output differs from zlib");
		}
	}
	return 0;
}
