// Shared by the compressed-image tests: the shell fixture's console and
// leak check, every image registered by a test freed at its end, and
// reference streams made by zlib.
#pragma once

#include <zlib.h>

#include <string>
#include <vector>

#include "core/image.h"
#include "shell/shell_fixture.h"

namespace image_test {

using bytes = std::vector<uint8_t>;

inline bytes to_bytes(const std::string& s) { return bytes(s.begin(), s.end()); }

// window_bits: 15 zlib, 31 gzip, -15 bare DEFLATE.
inline bytes compress(const bytes& data, int window_bits, int level = 6, gz_header* header = nullptr) {
	z_stream zs{};
	EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
	if (header)
		EXPECT_EQ(deflateSetHeader(&zs, header), Z_OK);
	bytes out(deflateBound(&zs, data.size()) + 1024);
	zs.next_in = const_cast<Bytef*>(data.data());
	zs.avail_in = static_cast<uInt>(data.size());
	zs.next_out = out.data();
	zs.avail_out = static_cast<uInt>(out.size());
	EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
	out.resize(zs.total_out);
	deflateEnd(&zs);
	return out;
}

inline bytes gzip_of(const bytes& data, int level = 6) { return compress(data, 31, level); }
inline bytes zlib_of(const bytes& data, int level = 6) { return compress(data, 15, level); }

// Compressible but not trivially so.
inline bytes sample(size_t len, uint32_t seed = 1) {
	bytes out(len);
	for (size_t i = 0; i < len; i++) {
		seed = seed * 1103515245 + 12345;
		out[i] = static_cast<uint8_t>("nimb boot\n"[(seed >> 16) % 10] ^ ((seed >> 28) & 1));
	}
	return out;
}

inline bytes contents(const nimb::image* img) {
	const uint8_t* p = static_cast<const uint8_t*>(img->data);
	return img->len ? bytes(p, p + img->len) : bytes();
}

inline size_t image_count() {
	size_t n = 0;
	for_each_image(img) {
		(void)img;
		n++;
	}
	return n;
}

class fixture : public shell_test::fixture {
protected:
	void SetUp() override {
		shell_test::fixture::SetUp();
		ASSERT_EQ(image_count(), 0u) << "images left by an earlier test";
	}
	void TearDown() override {
		for_each_image_safe(img, tmp)
			nimb::image_delist(img);
		shell_test::fixture::TearDown();
	}
	// Registered (probed) from memory; the list holds it.
	nimb::image* add(const char* name, const bytes& data) {
		nimb::image* img = nimb::image_from_memory(name, data.data(), data.size());
		EXPECT_NE(img, nullptr);
		return img;
	}
};

} // namespace image_test
