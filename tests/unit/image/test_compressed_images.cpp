// gzip and zlib images: recognition, extraction through the image list,
// the header's optional fields, and damaged or cut images refused.
#include <cstring>

#include "core/errno.h"
#include "core/uri.h"
#include "image/archive.h"
#include "image/gzip.h"
#include "image/zlib.h"
#include "image_fixture.h"

namespace {

using namespace image_test;
using nimb::image;

// expect_extracts takes an image already on the list and leaves the result there, while
// extract_fails builds one of its own that is not enlisted, so any change in the count comes from
// the extraction itself. type_named supplies the type that extract_fails and the damage test set
// by hand.
class compressed : public fixture {
protected:
	// Extracts img under its own name and checks the bytes.
	void expect_extracts(image* img, const bytes& original, const char* type) {
		// A fatal check ends only this helper, not the calling test. It has to come before the
		// next line, which reads the type's name.
		ASSERT_NE(img->type, nullptr);
		EXPECT_STREQ(img->type->name, type);
		image* out = nullptr;
		// A null name lets the extraction derive one from the source's name, as
		// extracted_names_lose_their_last_extension shows.
		ASSERT_EQ(nimb::image_extract(img, nullptr, &out), 0);
		ASSERT_NE(out, nullptr);
		EXPECT_TRUE(out->flags & nimb::IMAGE_REGISTERED);
		EXPECT_EQ(contents(out), original);
	}
	// Extraction of data as an image of type must fail, leaving the list
	// as it was.
	int extract_fails(const bytes& data, const nimb::image_type* type) {
		// The image is not enlisted, so this pointer is the reference that the image_put at the
		// end gives back.
		image* img = nimb::image_create(nullptr);
		EXPECT_EQ(nimb::image_fill(img, data.data(), data.size()), 0);
		// Set by hand instead of by probing: a cut of a few bytes would not be recognised as gzip
		// or zlib and would not reach the decoder.
		img->type = type;
		// Compared as a difference, so images that earlier steps of a test left on the list do not
		// matter.
		size_t before = image_count();
		image* out = nullptr;
		int rc = nimb::image_extract(img, "out", &out);
		EXPECT_EQ(image_count(), before);
		EXPECT_EQ(out, nullptr);
		nimb::image_put(img);
		return rc;
	}
	const nimb::image_type* type_named(const char* name) {
		using namespace nimb;
		// Walks the table of registered image types, and gives nullptr when no entry has the name.
		for_each_table_entry(t, image_types) {
			if (std::strcmp(t->name, name) == 0)
				return t;
		}
		return nullptr;
	}
};

TEST_F(compressed, probes_recognise_by_magic_and_length) {
	struct probe_case {
		bytes data;
		const char* type; // none: neither compressed type
	};
	bytes gz17 = { 0x1f, 0x8b };
	// resize adds zero bytes, so this is the magic and 15 zeros. A gzip file needs 10 header and 8
	// trailer bytes, which makes 18 the shortest length worth recognising and 17 one too few.
	gz17.resize(17);
	bytes gz18 = gz17;
	gz18.resize(18);
	// A zlib header is two bytes that, read high byte first, must be a multiple of 31: 0x789c is
	// 31 * 996 and passes, 0x789d leaves 1 and fails. The two cases with a bad window or method
	// pass that check on purpose, so that only the field in question can refuse them.
	const probe_case cases[] = {
		{ gz17, nullptr },
		{ gz18, "gzip" },
		{ { 0x1f, 0x8c, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 }, nullptr },
		{ { 0x78, 0x9c }, "zlib" },
		{ { 0x78, 0x01 }, "zlib" },
		{ { 0x08, 0x1d }, "zlib" },   // window of 256 bytes
		{ { 0x78, 0x9d }, nullptr },  // check bits wrong
		{ { 0x88, 0x98 }, nullptr },  // window above 32 KiB (0x8898 = 31 * 1128)
		{ { 0x79, 0x5a }, nullptr },  // method 9 (0x795a = 31 * 999)
		{ { 0x78 }, nullptr },
		{ {}, nullptr },
	};
	for (const auto& c : cases) {
		image* img = add("probe", c.data);
		ASSERT_NE(img, nullptr);
		if (c.type) {
			ASSERT_NE(img->type, nullptr);
			EXPECT_STREQ(img->type->name, c.type);
		} else {
			// Another image type may claim these bytes; the case only demands that neither gzip
			// nor zlib does.
			EXPECT_TRUE(!img->type || (std::strcmp(img->type->name, "gzip") && std::strcmp(img->type->name, "zlib")));
		}
		// Delisted each turn, so the next image named "probe" does not meet this one on the list.
		nimb::image_delist(img);
	}
}

TEST_F(compressed, round_trips_through_the_image_list) {
	// The largest payload exceeds both the 32 KiB window and the 65535 bytes a stored block can
	// hold, so at level 0 it needs at least five blocks.
	const bytes payloads[] = { {}, to_bytes("a"), sample(100), sample(300000, 7) };
	for (const bytes& p : payloads) {
		// Level 0 stores the data uncompressed, 1 is the fastest compression and 9 the strongest.
		for (int level : { 0, 1, 9 }) {
			SCOPED_TRACE(testing::Message() << p.size() << " bytes, level " << level);
			expect_extracts(add("g.gz", gzip_of(p, level)), p, "gzip");
			expect_extracts(add("z.zlib", zlib_of(p, level)), p, "zlib");
		}
	}
}

TEST_F(compressed, gzip_optional_fields_are_skipped) {
	bytes p = sample(5000, 3);
	unsigned char extra[] = "\x01\x02 some extra field bytes";
	unsigned char name[] = "original-name.bin";
	unsigned char comment[] = "a comment";
	for (int hcrc : { 0, 1 }) {
		// Each bit of the counter switches one field on: 5 is 1 + 4, extra and comment without a
		// name. With and without the header CRC that makes 16 different headers.
		for (int fields = 0; fields < 8; fields++) {
			SCOPED_TRACE(testing::Message() << "fields " << fields << " hcrc " << hcrc);
			// Zeroed first, because zlib leaves out a field whose pointer is null.
			gz_header h{};
			h.hcrc = hcrc;
			if (fields & 1) {
				h.extra = extra;
				// sizeof counts the literal's closing zero too, which is fine here: the extra
				// field is delimited by its length, while name and comment end at their first
				// zero.
				h.extra_len = sizeof(extra);
			}
			if (fields & 2)
				h.name = name;
			if (fields & 4)
				h.comment = comment;
			expect_extracts(add("f.gz", compress(p, 31, 6, &h)), p, "gzip");
		}
	}
}

TEST_F(compressed, gzip_size_in_trailer_is_only_a_hint) {
	bytes p = sample(20000, 5);
	// The true size is 20000. The values cover none, one byte off on both sides, far too much and
	// the largest the field can hold, so a buffer sized from the trailer has to be able to grow
	// and to shrink.
	for (uint32_t isize : { 0u, 1u, 19999u, 20001u, 1000000u, 0xffffffffu }) {
		SCOPED_TRACE(isize);
		bytes gz = gzip_of(p);
		// The size is the last four bytes, low byte first: 19999 is 0x4e1f and is written as 1f 4e
		// 00 00. The CRC in front of it stays right, so the contents can still be verified.
		for (int i = 0; i < 4; i++)
			gz[gz.size() - 4 + i] = static_cast<uint8_t>(isize >> (8 * i));
		image* img = add("hint.gz", gz);
		expect_extracts(img, p, "gzip");
	}
}

TEST_F(compressed, gzip_headers_running_into_the_trailer_are_refused) {
	// The ten fixed bytes with the given flags, what follows, and a
	// trailer of eight zero bytes.
	auto gz = [](uint8_t flags, const bytes& rest) {
		bytes b = { 0x1f, 0x8b, 8, flags, 0, 0, 0, 0, 0, 3 };
		b.insert(b.end(), rest.begin(), rest.end());
		// The zeros matter: a parser that did not set the trailer aside would find the missing end
		// of a name there, or the missing high byte of a length, and go on.
		b.resize(b.size() + 8);
		return b;
	};
	using nimb::GZIP_FLAG_COMMENT, nimb::GZIP_FLAG_EXTRA, nimb::GZIP_FLAG_HCRC, nimb::GZIP_FLAG_NAME;
	// In "extra longer than the data" the length 3, 0 asks for three bytes and only 'a' and 'b'
	// follow; the third would have to come out of the trailer. Each case with a flag set runs
	// short in a similar way, and the last one has no room for a deflate stream.
	const struct {
		const char* what;
		bytes data;
	} cases[] = {
		{ "no room for the extra length", gz(GZIP_FLAG_EXTRA, {}) },
		{ "half an extra length", gz(GZIP_FLAG_EXTRA, { 5 }) },
		{ "extra longer than the data", gz(GZIP_FLAG_EXTRA, { 3, 0, 'a', 'b' }) },
		{ "extra length 0xffff", gz(GZIP_FLAG_EXTRA, { 0xff, 0xff, 1, 2, 3, 4 }) },
		{ "name without its zero", gz(GZIP_FLAG_NAME, { 'a', 'b', 'c' }) },
		{ "comment without its zero", gz(GZIP_FLAG_NAME | GZIP_FLAG_COMMENT, { 'a', 0, 'b' }) },
		{ "no room for the header CRC", gz(GZIP_FLAG_NAME | GZIP_FLAG_HCRC, { 'a', 0, 1 }) },
		{ "the header alone", gz(0, {}) },
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_TRUE(nimb::error_is(extract_fails(c.data, type_named("gzip")), nimb::POSIX_EINVAL));
	}
	// The smallest real one: header, an empty fixed block, trailer.
	bytes empty = gzip_of({}, 6);
	// 10 header bytes, 2 for the block (3 bits of block header and a 7-bit end code, rounded up)
	// and 8 of trailer.
	EXPECT_EQ(empty.size(), 20u);
	expect_extracts(add("e.gz", empty), {}, "gzip");
}

TEST_F(compressed, every_cut_of_an_image_is_refused) {
	bytes p = sample(3000, 9);
	// At level 0 the payload lies in stored blocks, so cuts fall among plain bytes and block
	// lengths; the other images are cut inside compressed data.
	const struct {
		const char* type;
		bytes data;
	} cases[] = {
		{ "gzip", gzip_of(p) },
		{ "gzip", gzip_of(p, 0) },
		{ "zlib", zlib_of(p) },
		{ "zlib", zlib_of(p, 0) },
	};
	for (const auto& c : cases) {
		// Stops one short of the full size, since the whole image is valid. Length 0 is included,
		// so an empty image must be refused as well.
		for (size_t len = 0; len < c.data.size(); len++) {
			SCOPED_TRACE(testing::Message() << c.type << " cut at " << len);
			bytes cut(c.data.begin(), c.data.begin() + len);
			int rc = extract_fails(cut, type_named(c.type));
			EXPECT_TRUE(nimb::error_is(rc, nimb::POSIX_EINVAL)) << std::hex << rc;
		}
	}
}

// Damage anywhere either fails or, where it only touches fields that are
// not checked (time, flags of the compressor, the stated size), still
// gives the original: never wrong contents reported as success.
TEST_F(compressed, damaged_images_never_extract_to_wrong_contents) {
	bytes p = sample(2000, 11);
	const struct {
		const char* type;
		bytes data;
	} cases[] = {
		{ "gzip", gzip_of(p) },
		{ "zlib", zlib_of(p) },
		{ "zlib", zlib_of(p, 0) },
	};
	for (const auto& c : cases) {
		const nimb::image_type* type = type_named(c.type);
		size_t failures = 0;
		for (size_t pos = 0; pos < c.data.size(); pos++) {
			// The lowest and the highest bit of each byte, one at a time, so an image of n bytes
			// is tried 2n times.
			for (uint8_t flip : { 0x01, 0x80 }) {
				SCOPED_TRACE(testing::Message() << c.type << " byte " << pos << " ^ " << int(flip));
				bytes bad = c.data;
				bad[pos] ^= flip;
				image* img = nimb::image_create(nullptr);
				ASSERT_EQ(nimb::image_fill(img, bad.data(), bad.size()), 0);
				img->type = type;
				image* out = nullptr;
				int rc = nimb::image_extract(img, "out", &out);
				// Success is acceptable, but only with the original bytes.
				if (rc == 0) {
					EXPECT_EQ(contents(out), p);
					// The result has to go, or it would still be on the list in later turns and in
					// the final count.
					nimb::image_delist(out);
				} else {
					failures++;
				}
				nimb::image_put(img);
			}
		}
		// More than half of the tries must fail: of the 200 for a 100-byte image, at least 101.
		// This keeps the test from passing when damage goes mostly unnoticed.
		EXPECT_GT(failures, c.data.size());
	}
	// The sources were not enlisted and each result was delisted, so nothing may remain.
	EXPECT_EQ(image_count(), 0u);
}

TEST_F(compressed, gzip_checksum_mismatch_is_refused) {
	bytes p = sample(1000, 2);
	bytes gz = gzip_of(p);
	// The eighth byte from the end is the first of the stored CRC. The deflate stream stays
	// intact, so the fault shows only when the checksums are compared.
	gz[gz.size() - 8] ^= 0x40;
	// The whole error value is compared, not just its POSIX part, to prove that the checksum test
	// is what refused the image.
	EXPECT_EQ(extract_fails(gz, type_named("gzip")),
		nimb::make_error(nimb::POSIX_EINVAL, nimb::FILENO_gzip, nimb::GZIP_EINVAL_CRC));
}

TEST_F(compressed, corrupt_streams_give_the_decoder_errors) {
	// Block type 3 right after the header.
	bytes gz = { 0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3, 0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0 };
	EXPECT_TRUE(nimb::error_is(extract_fails(gz, type_named("gzip")), nimb::POSIX_ENOTSUP));
	// A preset dictionary.
	bytes z = { 0x78, 0xbb, 0, 0, 0, 0, 3, 0 };
	EXPECT_TRUE(nimb::error_is(extract_fails(z, type_named("zlib")), nimb::POSIX_ENOTSUP));
}

TEST_F(compressed, extracted_names_lose_their_last_extension) {
	// Only the part after the last dot goes. For ".gz" that would leave an empty name, so a
	// default is used, and a name given by the caller is taken as it is.
	const struct {
		const char* source;
		const char* given;
		const char* expected; // none: a default "img" name
	} cases[] = {
		{ "initrd.gz", nullptr, "initrd" },
		{ "kernel", nullptr, "kernel" },
		{ "a.b.c", nullptr, "a.b" },
		{ ".gz", nullptr, nullptr },
		{ "boot.gz", "chosen", "chosen" },
	};
	bytes p = to_bytes("contents");
	for (const auto& c : cases) {
		SCOPED_TRACE(c.source);
		image* img = add(c.source, gzip_of(p));
		image* out = nullptr;
		ASSERT_EQ(nimb::image_extract(img, c.given, &out), 0);
		if (c.expected) {
			EXPECT_STREQ(out->name, c.expected);
		} else {
			// Only the prefix is compared, so whatever follows "img" does not matter.
			EXPECT_EQ(std::strncmp(out->name, "img", 3), 0) << out->name;
		}
		// (A name without a dot stays the source's, which is found first.)
		EXPECT_EQ(nimb::image_lookup(out->name), std::strcmp(out->name, c.source) ? out : img);
		nimb::image_delist(out);
		nimb::image_delist(img);
	}
}

TEST_F(compressed, extraction_keeps_uri_and_trust) {
	nimb::uri* u = nimb::uri_parse("http://192.0.2.1/dir/initrd.gz");
	ASSERT_NE(u, nullptr);
	image* img = nimb::image_create(u);
	// The test gives up its own reference at once; img->uri is still compared further down, so the
	// image has to keep the URI alive.
	nimb::uri_put(u);
	ASSERT_NE(img, nullptr);
	bytes p = sample(64);
	bytes gz = gzip_of(p);
	ASSERT_EQ(nimb::image_fill(img, gz.data(), gz.size()), 0);
	img->flags |= nimb::IMAGE_TRUSTED;
	ASSERT_EQ(nimb::image_enlist(img), 0);
	// From here the list's reference keeps img valid for the rest of the test.
	nimb::image_put(img);

	image* out = nullptr;
	ASSERT_EQ(nimb::image_extract(img, nullptr, &out), 0);
	// No name was set on the source; this one comes from the last part of the URI's path, without
	// its extension.
	EXPECT_STREQ(out->name, "initrd");
	// The pointers are compared: the result shares the source's URI object.
	EXPECT_EQ(out->uri, img->uri);
	EXPECT_TRUE(out->flags & nimb::IMAGE_TRUSTED);
	EXPECT_EQ(contents(out), p);

	// Untrusted stays untrusted.
	img->flags &= ~nimb::IMAGE_TRUSTED;
	// A name of its own, since "initrd" from the first extraction is still on the list.
	ASSERT_EQ(nimb::image_extract(img, "second", &out), 0);
	EXPECT_FALSE(out->flags & nimb::IMAGE_TRUSTED);
}

TEST_F(compressed, types_without_extraction_are_refused) {
	image* script = add("s.nimb", to_bytes("#!nimb\necho hi\n"));
	// Makes sure the first case is a known type that lacks extraction; the untyped image below
	// covers having no type at all.
	ASSERT_NE(script->type, nullptr);
	image* out = nullptr;
	EXPECT_TRUE(nimb::error_is(nimb::image_extract(script, nullptr, &out), nimb::POSIX_ENOTSUP));
	image* untyped = add("data", to_bytes("nothing known"));
	EXPECT_TRUE(nimb::error_is(nimb::image_extract(untyped, nullptr, &out), nimb::POSIX_ENOTSUP));
	EXPECT_EQ(image_count(), 2u);
}

TEST_F(compressed, running_a_compressed_script_runs_it_once_and_frees_it) {
	for (bool use_gzip : { true, false }) {
		bytes script = to_bytes("#!nimb\necho unpacked and running\n");
		// The name ends in .gz for the zlib image too, because recognition goes by the contents.
		image* img = add("s.nimb.gz", use_gzip ? gzip_of(script) : zlib_of(script));
		ASSERT_EQ(nimb::image_assign_cmdline(img, "s.nimb arg"), 0);
		EXPECT_EQ(nimb::image_run(img), 0);
		// An exact match, so a second run of the script would show as a repeated line.
		EXPECT_EQ(take_output(), "unpacked and running\n");
		// Only the source is left.
		EXPECT_EQ(image_count(), 1u);
		// "s.nimb" is the name the extracted script would have had while it ran.
		EXPECT_EQ(nimb::image_lookup("s.nimb"), nullptr);
		nimb::image_delist(img);
	}
}

TEST_F(compressed, running_a_damaged_image_fails_without_leaving_one) {
	bytes gz = gzip_of(to_bytes("#!nimb\necho never\n"));
	// Only the stored CRC is changed and the script would still unpack to its right text. The
	// empty output below therefore shows that the checksum is verified before anything runs.
	gz[gz.size() - 8] ^= 1;
	image* img = add("bad.gz", gz);
	EXPECT_TRUE(nimb::error_is(nimb::image_run(img), nimb::POSIX_EINVAL));
	EXPECT_EQ(take_output(), "");
	EXPECT_EQ(image_count(), 1u);
}

} // namespace
