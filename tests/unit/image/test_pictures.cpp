// PNG and PNM pictures: files made by Pillow, ImageMagick and netpbm
// (pictures/make_pictures.py) decode pixel for pixel as Pillow decodes
// them; hand-made files show the edge cases, and broken ones fail with the
// error that names their fault and leave no pixel buffer behind.
#include "image_fixture.h"

#include <zlib.h>

#include <filesystem>
#include <fstream>

#include "core/errno.h"
#include "image/pixbuf.h"
#include "image/png.h"
#include "image/pnm.h"

using namespace nimb;
using image_test::bytes;

namespace {

// Found relative to this source file, so the tests do not depend on the working directory, but the
// source tree must be present when they run.
const std::filesystem::path pictures = std::filesystem::path(__FILE__).parent_path() / "pictures";

bytes read_file(const std::filesystem::path& path) {
	// A file that cannot be opened gives an empty result and no error, so callers notice it
	// through a size or a decoding check.
	std::ifstream in(path, std::ios::binary);
	return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The casts come before the shifts, because a byte of 0x80 or more shifted by 24 would overflow a
// plain int.
uint32_t be32(const uint8_t* p) { return uint32_t{ p[0] } << 24 | uint32_t{ p[1] } << 16 | uint32_t{ p[2] } << 8 | p[3]; }

void put32(bytes* out, uint32_t v) {
	// High byte first: 0x123456 becomes 00 12 34 56. The counter is signed so that it can go below
	// zero and end the loop.
	for (int shift = 24; shift >= 0; shift -= 8)
		out->push_back(static_cast<uint8_t>(v >> shift));
}

// A chunk with its length and CRC (zlib's, not the decoder's own).
bytes chunk(const char* type, const bytes& body) {
	bytes out;
	// The length counts the body alone, while the CRC below covers the type and the body but not
	// the length.
	put32(&out, static_cast<uint32_t>(body.size()));
	bytes typed(type, type + 4);
	typed.insert(typed.end(), body.begin(), body.end());
	out.insert(out.end(), typed.begin(), typed.end());
	put32(&out, static_cast<uint32_t>(crc32(0, typed.data(), static_cast<uInt>(typed.size()))));
	return out;
}

bytes ihdr(uint32_t width, uint32_t height, uint8_t depth, uint8_t colour, uint8_t interlace = 0, uint8_t method = 0) {
	bytes body;
	put32(&body, width);
	put32(&body, height);
	// The stored order is compression method, filter method (0 here), then interlace. The
	// parameters put interlace first because more callers set it.
	body.insert(body.end(), { depth, colour, method, 0, interlace });
	return chunk("IHDR", body);
}

const bytes signature = { 0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a };

// Joins the chunks in the order given and checks nothing, which lets tests build files with
// missing, repeated or misplaced chunks.
bytes png(std::initializer_list<bytes> chunks) {
	bytes out = signature;
	for (const bytes& c : chunks)
		out.insert(out.end(), c.begin(), c.end());
	return out;
}

// Rows as stored: each with its filter byte.
bytes idat(const bytes& raw) { return chunk("IDAT", image_test::zlib_of(raw)); }

// decode sends a file along the normal path: add puts it on the list and has its type recognised,
// the conversion runs, and both image and buffer are released again, so one test can decode many
// files.
class pictures_test : public image_test::fixture {
protected:
	// The conversion's status; the pixels on success.
	int decode(const bytes& data, std::vector<uint32_t>* pixels = nullptr, uint32_t* width = nullptr,
		std::string* type = nullptr) {
		nimb::image* img = add("picture", data);
		if (!img)
			return -1;
		// Filled in before the conversion, so a caller learns the recognised type even when
		// decoding fails. An unrecognised file gives an empty string.
		if (type)
			*type = img->type ? img->type->name : "";
		// A pointer that is neither null nor usable: the null check after a failure then proves
		// that the conversion cleared it.
		pixel_buffer* pixbuf = reinterpret_cast<pixel_buffer*>(1);
		int rc = image_pixel_buffer(img, &pixbuf);
		if (rc != 0) {
			EXPECT_EQ(pixbuf, nullptr) << "a failed conversion left a pixel buffer";
		} else {
			// Four bytes a pixel, one 32-bit word each.
			EXPECT_EQ(pixbuf->len, 4u * pixbuf->width * pixbuf->height);
			// Copied out before the buffer is released below.
			if (pixels)
				pixels->assign(pixbuf->data, pixbuf->data + pixbuf->width * pixbuf->height);
			if (width)
				*width = pixbuf->width;
			pixbuf_put(pixbuf);
		}
		image_delist(img);
		return rc;
	}
};

// Exact values, including the part that says which decoder refused, so an error from another layer
// does not pass for one of these.
const int png_einval = make_error(POSIX_EINVAL, FILENO_png);
const int png_enotsup = make_error(POSIX_ENOTSUP, FILENO_png);
const int pnm_einval = make_error(POSIX_EINVAL, FILENO_pnm);

TEST_F(pictures_test, files_of_real_tools_decode_as_pillow_decodes_them) {
	size_t checked = 0;
	for (const auto& entry : std::filesystem::directory_iterator(pictures)) {
		std::string ext = entry.path().extension().string();
		// Skips what else lies in the directory, such as the .pixels files with the expected
		// results.
		if (ext != ".png" && ext != ".pnm")
			continue;
		SCOPED_TRACE(entry.path().filename().string());
		// Works on a copy of the path, since replace_extension changes it in place.
		bytes expected = read_file(std::filesystem::path(entry.path()).replace_extension(".pixels"));
		// The file starts with the width as a big-endian word, and the pixels follow from byte 8,
		// one big-endian word each.
		ASSERT_GE(expected.size(), 8u);
		std::vector<uint32_t> pixels;
		uint32_t width = 0;
		std::string type;
		ASSERT_EQ(decode(read_file(entry.path()), &pixels, &width, &type), 0);
		EXPECT_EQ(type, ext == ".png" ? "PNG" : "PNM");
		EXPECT_EQ(width, be32(expected.data()));
		// Together with the width checked above, the number of pixels also fixes the height. It
		// must match before the loop indexes the expected data.
		ASSERT_EQ(pixels.size() * 4, expected.size() - 8);
		size_t wrong = 0;
		for (size_t i = 0; i < pixels.size(); i++) {
			uint32_t want = be32(expected.data() + 8 + 4 * i);
			// The counter goes up for each wrong pixel, but only the first three are printed, so a
			// picture that is wrong throughout does not flood the log.
			if (pixels[i] != want && wrong++ < 3)
				ADD_FAILURE() << "pixel " << i << ": " << std::hex << pixels[i] << " for " << want;
		}
		EXPECT_EQ(wrong, 0u);
		checked++;
	}
	// Without this, a directory without pictures would let the test pass with nothing checked.
	EXPECT_GE(checked, 40u) << "fixtures missing from " << pictures;
}

TEST_F(pictures_test, png_samples_scale_and_meet_alpha_over_black) {
	// The first byte of each row is its filter. Half-opaque white over black is 255 * 128 / 255 =
	// 128, so 0x80. The 2-bit row 0x1b holds 0, 1, 2, 3, which scale by 85. The palette's seven
	// bytes make two full entries, so index 2 is black. In the filter case, Sub turns 10, 5 into
	// 10, 15; Paeth then predicts 10 from above and gives 1 + 10 = 11, and for the second pixel
	// picks 15 over 11 and 10 and gives 17, 0x11.
	struct {
		const char* what;
		bytes file;
		std::vector<uint32_t> pixels;
	} cases[] = {
		{ "RGB red and blue", png({ ihdr(2, 1, 8, 2), idat({ 0, 255, 0, 0, 0, 0, 255 }), chunk("IEND", {}) }),
			{ 0xff0000, 0x0000ff } },
		{ "white at half opacity", png({ ihdr(1, 1, 8, 4), idat({ 0, 255, 128 }), chunk("IEND", {}) }), { 0x808080 } },
		{ "16 bits: the high byte", png({ ihdr(1, 1, 16, 2), idat({ 0, 0x12, 0xff, 0x34, 0x00, 0x56, 0x80 }), chunk("IEND", {}) }),
			{ 0x123456 } },
		{ "2-bit grey", png({ ihdr(4, 1, 2, 0), idat({ 0, 0x1b }), chunk("IEND", {}) }), { 0, 0x555555, 0xaaaaaa, 0xffffff } },
		{ "palette entries never defined are black",
			png({ ihdr(3, 1, 8, 3), chunk("PLTE", { 1, 2, 3, 4, 5, 6, 7 }), idat({ 0, 1, 0, 2 }), chunk("IEND", {}) }),
			{ 0x040506, 0x010203, 0 } },
		{ "an unknown ancillary chunk is skipped",
			png({ ihdr(1, 1, 8, 0), chunk("teST", { 1, 2 }), idat({ 0, 7 }), chunk("IEND", {}) }), { 0x070707 } },
		{ "Paeth and Sub filters", png({ ihdr(2, 2, 8, 0), idat({ 1, 10, 5, 4, 1, 2 }), chunk("IEND", {}) }),
			{ 0x0a0a0a, 0x0f0f0f, 0x0b0b0b, 0x111111 } },
	};
	for (const auto& c : cases) {
		std::vector<uint32_t> pixels;
		EXPECT_EQ(decode(c.file, &pixels), 0) << c.what;
		EXPECT_EQ(pixels, c.pixels) << c.what;
	}
}

TEST_F(pictures_test, adam7_decodes_as_its_plain_form) {
	// Both made by ImageMagick from one picture.
	for (const char* name : { "adam7_rgb8", "adam7_rgba16" }) {
		std::vector<uint32_t> adam7, plain;
		ASSERT_EQ(decode(read_file(pictures / (std::string(name) + ".png")), &adam7), 0);
		std::string plain_name = std::string(name) == "adam7_rgb8" ? "rgb8" : "im_rgba16";
		ASSERT_EQ(decode(read_file(pictures / (plain_name + ".png")), &plain), 0);
		// Interlacing changes only the order of the pixels in the file, so the decoded buffers
		// must be equal.
		EXPECT_EQ(adam7, plain) << name;
	}
}

TEST_F(pictures_test, broken_png_files_fail_with_their_fault) {
	bytes good = read_file(pictures / "rgba8.png");
	bytes bad_crc = good;
	// IEND takes the last 12 bytes and the CRC before it 4 more, so this is one of the last four
	// data bytes.
	bad_crc[good.size() - 20] ^= 1; // inside the last IDAT
	bytes bad_header_crc = good;
	// 8 bytes of signature, 8 of length and type and 13 of header data put the first CRC byte at
	// 29. The next chunk's length therefore starts at 33, which is changed below.
	bad_header_crc[29] ^= 0x80;
	// Cuts off the four CRC bytes and the last letter of the type.
	bytes truncated(good.begin(), good.end() - 5);
	bytes stray = good;
	stray.insert(stray.end(), { 0, 0 });
	bytes huge_length = good;
	huge_length[33] = 0x7f; // the chunk after IHDR claims 2 GiB

	const bytes end = chunk("IEND", {});
	// The filter byte 0 and one grey sample: a whole 1 x 1 picture. With the checksum cut off, the
	// pixel is there but the stream does not end properly.
	bytes unfinished = image_test::zlib_of({ 0, 9 });
	unfinished.resize(unfinished.size() - 4); // no Adler-32
	const bytes one_pixel = idat({ 0, 9 });
	// Damaged files give EINVAL; features the decoder does not support, such as an unknown chunk
	// with a capital first letter, give ENOTSUP. "Short data" needs two rows of a filter byte and
	// two samples, 6 bytes, and has 5. The widest row would be 0x7fffffff pixels of 8 bytes, about
	// 16 GiB, which a 32-bit length cannot express.
	struct {
		const char* what;
		bytes file;
		int rc;
	} cases[] = {
		{ "a CRC that does not match", bad_crc, png_einval },
		{ "a header CRC that does not match", bad_header_crc, png_einval },
		{ "truncated inside IEND", truncated, png_einval },
		{ "stray bytes after IEND", stray, png_einval },
		{ "a chunk longer than the file", huge_length, png_einval },
		{ "no IEND", png({ ihdr(1, 1, 8, 0), one_pixel }), png_einval },
		{ "IEND with data", png({ ihdr(1, 1, 8, 0), one_pixel, chunk("IEND", { 0 }) }), png_einval },
		{ "only the signature", signature, png_einval },
		{ "an unknown critical chunk", png({ ihdr(1, 1, 8, 0), chunk("TEST", {}), one_pixel, end }), png_enotsup },
		{ "IDAT before IHDR", png({ one_pixel, ihdr(1, 1, 8, 0), end }), png_einval },
		{ "a second IHDR", png({ ihdr(1, 1, 8, 0), ihdr(1, 1, 8, 0), one_pixel, end }), png_einval },
		{ "a short IHDR", png({ chunk("IHDR", { 0, 0, 0, 1 }), one_pixel, end }), png_einval },
		{ "no IHDR at all", png({ end }), png_einval },
		{ "a bit depth of 3", png({ ihdr(1, 1, 3, 0), one_pixel, end }), png_einval },
		{ "compression method 1", png({ ihdr(1, 1, 8, 0, 0, 1), one_pixel, end }), png_enotsup },
		{ "interlace method 2", png({ ihdr(1, 1, 8, 0, 2), one_pixel, end }), png_enotsup },
		{ "filter type 5", png({ ihdr(1, 1, 8, 0), idat({ 5, 9 }), end }), png_enotsup },
		{ "short data", png({ ihdr(2, 2, 8, 0), idat({ 0, 1, 2, 0, 3 }), end }), png_einval },
		{ "too much data", png({ ihdr(1, 1, 8, 0), idat({ 0, 9, 9 }), end }), png_einval },
		{ "an unfinished stream", png({ ihdr(1, 1, 8, 0), chunk("IDAT", unfinished), end }), png_einval },
		// Dimensions the rest of the file could never fill, refused
		// before anything is allocated for them.
		{ "65535 x 65535 pixels", png({ ihdr(65535, 65535, 8, 6), one_pixel, end }), png_einval },
		{ "4 G pixels", png({ ihdr(0x10000, 0x10000, 1, 0), one_pixel, end }), png_einval },
		{ "rows wider than 32 bits", png({ ihdr(0x7fffffff, 1, 16, 6), one_pixel, end }), png_enotsup },
	};
	for (const auto& c : cases)
		EXPECT_EQ(decode(c.file), c.rc) << c.what;
}

TEST_F(pictures_test, pnm_edge_cases) {
	auto text = [](const char* s) { return image_test::to_bytes(s); };
	// Takes the samples as a byte list because they may contain zeros, where the string passed to
	// text would end.
	auto raw = [](std::string head, bytes body) {
		bytes out(head.begin(), head.end());
		out.insert(out.end(), body.begin(), body.end());
		return out;
	};
	// In P1 and P4 a set bit is black. Samples scale by 255 over the maximum, rounded down: 5 of
	// 15 gives 85 (0x55), and 0x8000 of 65535 gives 127 (0x7f). A P4 row fills whole bytes, so
	// width 10 takes two: 0x80, 0x7f is black, eight white, black, and the six bits left over are
	// ignored. The number of 17 characters has the value 1 and is refused for its length alone.
	struct {
		const char* what;
		bytes file;
		int rc;
		std::vector<uint32_t> pixels;
	} cases[] = {
		{ "P1 digits without blanks", text("P1\n4 1\n0110"), 0, { 0xffffff, 0, 0, 0xffffff } },
		{ "P1 with comments", text("P1 # a bitmap\n# two pixels\n2 1 1 0\n"), 0, { 0, 0xffffff } },
		{ "P2 scaled by its maximum", text("P2 2 1 15 15 5"), 0, { 0xffffff, 0x555555 } },
		{ "P3 hexadecimal and octal numbers", text("P3 1 1 255 0x12 064 86"), 0, { 0x123456 } },
		{ "P5 maximum 15", raw("P5 2 1 15\n", { 15, 0 }), 0, { 0xffffff, 0 } },
		{ "P4 of width 10 ignores the last six bits of a row",
			raw("P4 10 2\n", { 0x80, 0x7f, 0x40, 0x40 }), 0,
			{ 0, 0xffffff, 0xffffff, 0xffffff, 0xffffff, 0xffffff, 0xffffff, 0xffffff, 0xffffff, 0,
				0xffffff, 0, 0xffffff, 0xffffff, 0xffffff, 0xffffff, 0xffffff, 0xffffff, 0xffffff, 0 } },
		{ "P6 with two bytes a sample", raw("P6 1 1 65535\n", { 0xff, 0xff, 0x80, 0x00, 0x00, 0xff }), 0, { 0xff7f00 } },
		{ "what follows a full picture is not read", text("P2 1 1 255 7 8 9 junk"), 0, { 0x070707 } },
		{ "a sample above the maximum", text("P2 1 1 15 16"), pnm_einval, {} },
		{ "a maximum of 0", text("P2 1 1 0 0"), pnm_einval, {} },
		{ "a maximum beyond two bytes", text("P2 1 1 65536 0"), pnm_einval, {} },
		{ "a number run into other text", text("P2 1x 1 255 0"), pnm_einval, {} },
		{ "a number of 17 characters", text("P2 00000000000000001 1 255 0"), pnm_einval, {} },
		{ "no maximum", text("P2 1 1"), pnm_einval, {} },
		{ "short text data", text("P3 2 1 255 1 2 3 4 5"), pnm_einval, {} },
		{ "short raw data", raw("P6 2 1 255\n", { 1, 2, 3, 4, 5 }), pnm_einval, {} },
		{ "short bitmap data", raw("P4 9 2\n", { 0, 0, 0 }), pnm_einval, {} },
		{ "huge dimensions", text("P5 100000 100000 255\n0000"), pnm_einval, {} },
		{ "dimensions beyond 32 bits", text("P5 4294967296 1 255\n0000"), make_error(POSIX_ENOMEM, FILENO_pnm), {} },
		{ "format 7", text("P7 1 1 255 0"), make_error(POSIX_ENOTSUP, FILENO_pnm), {} },
	};
	for (const auto& c : cases) {
		std::vector<uint32_t> pixels;
		EXPECT_EQ(decode(c.file, &pixels), c.rc) << c.what;
		// A refused file leaves the vector empty, so only the status counts there.
		if (c.rc == 0)
			EXPECT_EQ(pixels, c.pixels) << c.what;
	}
}

TEST_F(pictures_test, probes_and_types_without_a_conversion) {
	std::string type;
	// The status is not looked at: this call is only about the type being recognised.
	decode(image_test::to_bytes("P6\n1 1 255\nabc"), nullptr, nullptr, &type);
	EXPECT_EQ(type, "PNM");
	// The error carries the pixel buffer layer's file and not the PNM decoder's, because without a
	// recognised type no decoder is asked.
	EXPECT_EQ(decode(image_test::to_bytes("P6x1 1 255\nabc"), nullptr, nullptr, &type), make_error(POSIX_ENOTSUP, FILENO_pixbuf));
	EXPECT_EQ(type, "") << "not white space after the digit";
	// Seven of the eight signature bytes are not enough to be recognised as PNG.
	EXPECT_EQ(decode(bytes(signature.begin(), signature.end() - 1), nullptr, nullptr, &type),
		make_error(POSIX_ENOTSUP, FILENO_pixbuf));
	EXPECT_EQ(type, "");
	// A recognised type without a conversion is refused with the same error as an unknown one.
	EXPECT_EQ(decode(image_test::to_bytes("#!nimb\necho\n"), nullptr, nullptr, &type), make_error(POSIX_ENOTSUP, FILENO_pixbuf));
	EXPECT_EQ(type, "script");

	EXPECT_EQ(pixel_buffer_alloc(0x10000, 0x10000), nullptr) << "4 G pixels do not fit 32 bits";
	// A width of zero is no error: the caller gets a real buffer of length 0 and has to release it
	// like any other.
	pixel_buffer* empty = pixel_buffer_alloc(0, 5);
	ASSERT_NE(empty, nullptr);
	EXPECT_EQ(empty->len, 0u);
	pixbuf_put(empty);
}

} // namespace
