// cpio "newc" headers for images: the exact bytes, the lengths, and an
// archive of them read back by the cpio tool.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "image/cpio.h"
#include "image_fixture.h"

namespace {

using namespace image_test;
using nimb::image;

// Images here stay off the list: make hands out the one reference and each test gives it back with
// image_put. The command line carries both the entry's name, up to the first space, and its
// options, such as the mode.
class cpio : public fixture {
protected:
	image* make(const char* cmdline, const bytes& data) {
		image* img = nimb::image_create(nullptr);
		EXPECT_NE(img, nullptr);
		EXPECT_EQ(nimb::image_fill(img, data.data(), data.size()), 0);
		EXPECT_EQ(nimb::image_assign_cmdline(img, cmdline), 0);
		return img;
	}
	// The entry as the file system will present it: header, name, zeros
	// to the returned length, contents, zeros to a multiple of 4.
	bytes entry(image* img) {
		// Needs an image with a command line, since without one the header length is 0 and there
		// is no name to copy.
		nimb::cpio_header h;
		size_t len = nimb::cpio_fill_header(img, &h);
		EXPECT_GE(len, sizeof(h));
		bytes out(reinterpret_cast<uint8_t*>(&h), reinterpret_cast<uint8_t*>(&h) + sizeof(h));
		size_t name_len = nimb::cpio_entry_name_length(img);
		out.insert(out.end(), img->cmdline, img->cmdline + name_len);
		// The added zeros are the name's terminator and the padding. For "second", 110 + 6 bytes
		// grow to 120, four zeros.
		out.resize(len);
		bytes data = contents(img);
		out.insert(out.end(), data.begin(), data.end());
		// Rounds up to a multiple of 4, so that the next entry's header starts aligned: 120 + 1001
		// = 1121 becomes 1124.
		out.resize((out.size() + 3) & ~size_t{ 3 });
		return out;
	}
};

TEST_F(cpio, header_bytes_with_a_mode) {
	image* img = make("archive/file mode=755", bytes(0x1234, 'x'));
	nimb::cpio_header h;
	// Filled with a byte that does not occur in a header, so a field left unwritten would show up
	// in the comparison.
	std::memset(&h, 'X', sizeof(h));
	size_t len = nimb::cpio_fill_header(img, &h);
	// Each field is eight hexadecimal digits. The mode 81ed is 0x8000 for a regular file plus
	// octal 755 (0x1ed), 1234 is the file size, and the name size 0d is 12 characters and the
	// zero.
	EXPECT_EQ(std::string(reinterpret_cast<char*>(&h), sizeof(h)),
		"070701"
		"00000000" "000081ed" "00000000" "00000000" "00000001" "00000000"
		"00001234" "00000000" "00000000" "00000000" "00000000" "0000000d"
		"00000000");
	// 110 + 12 name bytes + zero = 123, padded to 124.
	EXPECT_EQ(len, 124u);
	EXPECT_EQ(nimb::cpio_entry_name_length(img), 12u);
	nimb::image_put(img);
}

TEST_F(cpio, default_mode_and_lengths) {
	// Header lengths are 110 plus the name and its zero, rounded up to 4: "a" gives exactly 112,
	// "ab" 113 and so 116. Modes are read as octal, and the regular-file bit 0x8000 is added: 4755
	// is 0x9ed, which gives 89ed. Without the option the mode is 644, and with an empty number
	// only the file bit remains.
	const struct {
		const char* cmdline;
		size_t name_len;
		size_t header_len;
		const char* mode;
	} cases[] = {
		{ "", 0, 112, "000081a4" },
		{ "a", 1, 112, "000081a4" },
		{ "ab", 2, 116, "000081a4" },
		{ "abc", 3, 116, "000081a4" },
		{ "abcdef", 6, 120, "000081a4" },
		{ "abcde", 5, 116, "000081a4" },
		{ "f console=ttyS0", 1, 112, "000081a4" },
		// Only after the name counts; the name itself may say anything.
		{ "mode=7 x", 6, 120, "000081a4" },
		{ "f mode=4755", 1, 112, "000089ed" },
		{ "f mode=", 1, 112, "00008000" },
		{ "f x mode=600 y", 1, 112, "00008180" },
		// More than 32 bits of mode still fill exactly one field.
		{ "f mode=7777777777777777", 1, 112, "ffffffff" },
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.cmdline);
		image* img = make(c.cmdline, {});
		nimb::cpio_header h;
		EXPECT_EQ(nimb::cpio_entry_name_length(img), c.name_len);
		EXPECT_EQ(nimb::cpio_fill_header(img, &h), c.header_len);
		// The fields have no terminating zero, so the length must be given.
		EXPECT_EQ(std::string(h.c_mode, 8), c.mode);
		// Eight digits and the zero that snprintf writes.
		char namesize[9];
		std::snprintf(namesize, sizeof(namesize), "%08zx", c.name_len + 1);
		EXPECT_EQ(std::string(h.c_namesize, 8), namesize);
		EXPECT_EQ(std::string(h.c_chksum, 8), "00000000");
		nimb::image_put(img);
	}
}

TEST_F(cpio, images_outside_the_archive) {
	// A null command line keeps an image out of the archive, unlike an empty one, which still gets
	// a header of 112 bytes.
	image* img = make(nullptr, to_bytes("data"));
	nimb::cpio_header h;
	EXPECT_EQ(nimb::cpio_entry_name_length(img), 0u);
	EXPECT_EQ(nimb::cpio_fill_header(img, &h), 0u);
	// A size the 32-bit field cannot hold.
	ASSERT_EQ(nimb::image_assign_cmdline(img, "big"), 0);
	uint64_t real = img->len;
	// 2^32 takes nine hexadecimal digits; one less, tried next, is the largest size that fits.
	// Only the length is changed, and the contents stay four bytes.
	img->len = uint64_t{ 1 } << 32;
	EXPECT_EQ(nimb::cpio_fill_header(img, &h), 0u);
	img->len = 0xffffffff;
	EXPECT_EQ(nimb::cpio_fill_header(img, &h), 116u);
	EXPECT_EQ(std::string(h.c_filesize, 8), "ffffffff");
	// Put back before the release, so that the image is freed with its true length.
	img->len = real;
	nimb::image_put(img);
}

TEST_F(cpio, archive_reads_back_with_the_cpio_tool) {
	bytes first = to_bytes("first file\n");
	bytes second = sample(1001);
	image* a = make("dir/first mode=755 other=1", first);
	image* b = make("second", second);
	// The archive's end is an empty entry of that name.
	image* end = make("TRAILER!!!", {});
	bytes archive;
	// The order matters: a reader stops at the trailer entry, so it has to come last.
	for (image* img : { a, b, end }) {
		bytes e = entry(img);
		archive.insert(archive.end(), e.begin(), e.end());
	}
	// A writable array, because mkdtemp replaces the X characters in place.
	char dir[] = "/tmp/nimb-cpio-XXXXXX";
	ASSERT_NE(::mkdtemp(dir), nullptr);
	std::string path = std::string(dir) + "/a.cpio";
	// The stream is a temporary and is closed at the end of this statement, so the file is
	// complete before the tool opens it.
	std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(archive.data()),
		static_cast<std::streamsize>(archive.size()));

	// Reads to the end of the output before pclose, so a tool with much to say is not cut off, and
	// expects exit status 0.
	auto run_tool = [](const std::string& command) {
		std::string out;
		FILE* f = ::popen(command.c_str(), "r");
		EXPECT_NE(f, nullptr);
		char buf[4096];
		size_t n;
		while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0)
			out.append(buf, n);
		int status = ::pclose(f);
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
		return out;
	};
	std::string listing = run_tool("cd " + std::string(dir) + " && cpio -itv --quiet < a.cpio");
	// These are the permissions of mode 755; the -rw-r--r-- below is the default 644 of "second".
	EXPECT_NE(listing.find("-rwxr-xr-x"), std::string::npos) << listing;
	EXPECT_NE(listing.find("dir/first"), std::string::npos) << listing;
	EXPECT_NE(listing.find("-rw-r--r--"), std::string::npos) << listing;
	EXPECT_NE(listing.find("second"), std::string::npos) << listing;
	EXPECT_EQ(listing.find("warning"), std::string::npos) << listing;

	// Writes the contents of the files one after another. Comparing them with the 11 + 1001
	// original bytes shows that the padding is not taken for data.
	std::string extracted = run_tool("cd " + std::string(dir) + " && cpio -i --quiet --to-stdout < a.cpio");
	bytes expected = first;
	expected.insert(expected.end(), second.begin(), second.end());
	EXPECT_EQ(to_bytes(extracted), expected);

	// The file goes first, since rmdir removes only an empty directory.
	std::remove(path.c_str());
	::rmdir(dir);
	for (image* img : { a, b, end })
		nimb::image_put(img);
}

} // namespace
