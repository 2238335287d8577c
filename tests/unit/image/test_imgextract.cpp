// The "imgextract" command: naming, keeping or dropping the source, and
// its failure message.
#include <cstring>

#include "core/errno.h"
#include "core/strerror.h"
#include "image_fixture.h"

namespace {

using namespace image_test;
using nimb::image;

using imgextract = fixture;

TEST_F(imgextract, extracts_and_drops_the_source) {
	bytes p = sample(4000);
	add("initrd.gz", gzip_of(p));
	EXPECT_EQ(run("imgextract initrd.gz"), 0);
	EXPECT_EQ(take_output(), "");
	// The source is looked up by name, since a pointer kept from add might no longer be valid
	// after the command.
	EXPECT_EQ(nimb::image_lookup("initrd.gz"), nullptr);
	image* out = nimb::image_lookup("initrd");
	ASSERT_NE(out, nullptr);
	EXPECT_EQ(contents(out), p);
	// One image in total: the result took the source's place.
	EXPECT_EQ(image_count(), 1u);
}

TEST_F(imgextract, keep_and_name_options) {
	bytes p = sample(100);
	add("kernel.z", zlib_of(p));
	EXPECT_EQ(run("imgextract --keep --name vmlinuz kernel.z"), 0);
	EXPECT_NE(nimb::image_lookup("kernel.z"), nullptr);
	ASSERT_NE(nimb::image_lookup("vmlinuz"), nullptr);
	EXPECT_EQ(contents(nimb::image_lookup("vmlinuz")), p);
	// The short options again, on the same source. This works only because --keep left it on the
	// list.
	EXPECT_EQ(run("imgextract -k -n second kernel.z"), 0);
	EXPECT_EQ(contents(nimb::image_lookup("second")), p);
	// The source and the two results.
	EXPECT_EQ(image_count(), 3u);
	EXPECT_EQ(take_output(), "");
}

TEST_F(imgextract, failure_is_reported_and_drops_the_source_unless_kept) {
	bytes gz = gzip_of(sample(500));
	// The front half keeps the gzip header, and the eight zeros appended next stand where the
	// trailer would be, so the compressed data ends too early.
	gz.resize(gz.size() / 2);
	gz.resize(gz.size() + 8);
	add("cut.gz", gz);
	int rc = run("imgextract -k cut.gz");
	EXPECT_TRUE(nimb::error_is(rc, nimb::POSIX_EINVAL));
	std::string out = take_output();
	// Searching backwards from position 0 can match only at the start, so this tests for a prefix.
	EXPECT_EQ(out.rfind("Could not extract image: ", 0), 0u) << out;
	EXPECT_EQ(out, std::string("Could not extract image: ") + nimb::strerror(rc) + "\n");
	EXPECT_EQ(image_count(), 1u);

	// The first run kept the source, so the same image can fail again, this time without the
	// option.
	rc = run("imgextract cut.gz");
	EXPECT_TRUE(nimb::error_is(rc, nimb::POSIX_EINVAL));
	EXPECT_EQ(image_count(), 0u);
	// Discards this run's message, so that the comparison below sees only the next one.
	take_output();

	// A type that cannot be extracted: the source goes all the same.
	add("s.nimb", to_bytes("#!nimb\n"));
	rc = run("imgextract s.nimb");
	EXPECT_TRUE(nimb::error_is(rc, nimb::POSIX_ENOTSUP));
	EXPECT_EQ(take_output(), std::string("Could not extract image: ") + nimb::strerror(rc) + "\n");
	EXPECT_EQ(image_count(), 0u);
}

TEST_F(imgextract, wants_exactly_one_argument) {
	add("a.gz", gzip_of(to_bytes("x")));
	EXPECT_TRUE(nimb::error_is(run("imgextract"), nimb::POSIX_ERANGE));
	EXPECT_TRUE(nimb::error_is(run("imgextract a.gz a.gz"), nimb::POSIX_ERANGE));
	// The text printed for the wrong calls is not checked, only cleared.
	take_output();
	// The arguments are refused before any extraction, so the source stays although -k was not
	// given.
	EXPECT_EQ(image_count(), 1u);
}

} // namespace
