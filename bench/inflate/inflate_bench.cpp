// Decoding throughput of one gzip file, by this system's decoder and by the
// machine's zlib, into the same flat output area.
//   inflate_bench FILE.gz [ROUNDS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <zlib.h>

#include "core/inflate.h"

namespace {

// Collects the file in 64 KiB pieces, so its size need not be known first. A file that cannot be
// opened ends the program with status 2.
std::vector<uint8_t> read_file(const char* path) {
	std::vector<uint8_t> data;
	FILE* f = std::fopen(path, "rb");
	if (!f) {
		std::perror(path);
		std::exit(2);
	}
	uint8_t buf[65536];
	size_t n;
	while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0)
		data.insert(data.end(), buf, buf + n);
	std::fclose(f);
	return data;
}

// Offset of the DEFLATE data after a gzip header.
size_t gzip_header_length(const std::vector<uint8_t>& gz) {
	// 18 bytes is the least a gzip file can have: a 10-byte fixed header and an 8-byte trailer.
	if (gz.size() < 18 || gz[0] != 0x1f || gz[1] != 0x8b) {
		std::fprintf(stderr, "not a gzip file\n");
		std::exit(2);
	}
	uint8_t flags = gz[3];
	size_t pos = 10;
	// The extra field is a two-byte little-endian length and then that many bytes. A length of 6
	// moves pos from 10 to 18.
	if (flags & 0x04)
		pos += 2 + (gz[10] | gz[11] << 8);
	// File name, then comment: the format stores them in this order, each ended by a zero byte
	// that the last increment steps over.
	for (uint8_t f : { 0x08, 0x10 }) {
		if (flags & f) {
			while (pos < gz.size() && gz[pos])
				pos++;
			pos++;
		}
	}
	// Optional two-byte header checksum, skipped without being checked.
	if (flags & 0x02)
		pos += 2;
	return pos;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

int main(int argc, char** argv) {
	if (argc < 2) {
		std::fprintf(stderr, "usage: %s FILE.gz [ROUNDS]\n", argv[0]);
		return 2;
	}
	int rounds = argc > 2 ? std::atoi(argv[2]) : 10;
	std::vector<uint8_t> gz = read_file(argv[1]);
	size_t start = gzip_header_length(gz);
	const uint8_t* raw = gz.data() + start;
	// Leaves out the trailer, a CRC-32 and the uncompressed size, since both decoders are given
	// raw DEFLATE data.
	size_t raw_len = gz.size() - start - 8;
	// The last four bytes hold the uncompressed size, low byte first: 00 00 10 00 gives 0x100000,
	// 1 MiB. The top byte is widened before its shift, as a value from 0x80 up would otherwise
	// reach the sign bit of an int.
	size_t size = gz[gz.size() - 4] | gz[gz.size() - 3] << 8 | gz[gz.size() - 2] << 16 |
		static_cast<size_t>(gz[gz.size() - 1]) << 24;
	std::vector<uint8_t> ours(size), theirs(size);
	static nimb::inflate_state state;

	// Each figure is the fastest round, which filters out interruptions; 1e9 seconds is a start
	// value that real rounds beat.
	double best_ours = 1e9, best_zlib = 1e9, best_measure = 1e9;
	for (int r = 0; r < rounds; r++) {
		auto t0 = std::chrono::steady_clock::now();
		nimb::inflate_init(&state, nimb::INFLATE_RAW);
		nimb::inflate_chunk in, out;
		nimb::inflate_chunk_init(&in, raw, 0, raw_len);
		nimb::inflate_chunk_init(&out, ours.data(), 0, size);
		// The whole input and an output area of the exact size are offered at once, so one step
		// must finish the stream.
		int rc = nimb::inflate_step(&state, &in, &out);
		double t = seconds_since(t0);
		if (rc || !nimb::inflate_finished(&state) || out.offset != size) {
			std::fprintf(stderr, "decoder failed: rc %#x, %zu of %zu bytes\n", rc, out.offset, size);
			return 1;
		}
		best_ours = t < best_ours ? t : best_ours;

		t0 = std::chrono::steady_clock::now();
		nimb::inflate_init(&state, nimb::INFLATE_RAW);
		nimb::inflate_chunk_init(&in, raw, 0, raw_len);
		// With no output area the decoder stores nothing but still advances out.offset, which
		// gives the decoded size. The check below relies on this.
		nimb::inflate_chunk_init(&out, nullptr, 0, 0);
		rc = nimb::inflate_step(&state, &in, &out);
		t = seconds_since(t0);
		if (rc || out.offset != size) {
			std::fprintf(stderr, "measuring pass failed: rc %#x, %zu bytes\n", rc, out.offset);
			return 1;
		}
		best_measure = t < best_measure ? t : best_measure;

		t0 = std::chrono::steady_clock::now();
		z_stream z;
		std::memset(&z, 0, sizeof(z));
		// Negative window bits select raw DEFLATE, here with a 32 KiB window. Setup and teardown
		// fall inside the timed span.
		if (inflateInit2(&z, -15) != Z_OK)
			return 1;
		z.next_in = const_cast<Bytef*>(raw);
		z.avail_in = static_cast<uInt>(raw_len);
		z.next_out = theirs.data();
		z.avail_out = static_cast<uInt>(size);
		// With Z_FINISH and all the data supplied, Z_STREAM_END is the sole successful result.
		int zrc = inflate(&z, Z_FINISH);
		inflateEnd(&z);
		t = seconds_since(t0);
		if (zrc != Z_STREAM_END) {
			std::fprintf(stderr, "zlib failed: %d\n", zrc);
			return 1;
		}
		best_zlib = t < best_zlib ? t : best_zlib;
	}
	if (ours != theirs) {
		std::fprintf(stderr, "outputs differ\n");
		return 1;
	}
	double mib = static_cast<double>(size) / (1024 * 1024);
	std::printf("corpus: %zu bytes, %zu compressed, best of %d rounds\n", size, raw_len, rounds);
	std::printf("system decoder: %8.1f MiB/s\n", mib / best_ours);
	std::printf("measuring pass: %8.1f MiB/s\n", mib / best_measure);
	std::printf("zlib %-9s: %8.1f MiB/s\n", zlibVersion(), mib / best_zlib);
	// Times are inverse to speed: 0.02 s for zlib over 0.01 s here prints 2.00, so above 1 the
	// system's decoder is faster.
	std::printf("ratio (system / zlib): %.2f\n", best_zlib / best_ours);
	return 0;
}
