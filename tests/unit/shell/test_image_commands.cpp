// The image commands against a test scheme that serves contents from a
// table: usage texts, fetching and what imgstat shows of it, the display
// text without credentials, failed downloads, selecting, arguments,
// running (also as a replacement from inside a script), freeing and images
// made from memory.
#include <sys/mman.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "shell_fixture.h"

#include "core/errno.h"
#include "core/heap.h"
#include "core/image.h"
#include "core/job.h"
#include "core/open.h"
#include "core/process.h"
#include "core/strerror.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "shell/image_commands.h"

using namespace nimb;

namespace {

const int served_failure = make_error(POSIX_EIO, FILENO_image_commands, 9);

}  // namespace

// imgtest://host/<path>: the path's contents, or served_failure for a path
// the table does not have.
#include "served_scheme.h"

namespace {

TABLE_ENTRY(uri_openers, 93) uri_opener served_opener = { "imgtest", served_open };

class image_commands : public shell_test::fixture {
protected:
	void SetUp() override {
		fixture::SetUp();
		// The waits run once per tick: let every read move the clock.
		host_clock_read_step(1);
		kbd.guard = false;
		served = {
			{ "/dir/a.bin", "hello" },
			{ "/b.nimb", "#!nimb\necho in b\n" },
			{ "/empty", "" },
		};
		requested.clear();
		protocols_alive = 0;
	}
	void TearDown() override {
		for_each_image_safe(img, tmp)
			image_delist(img);
		host_clock_read_step(0);
		EXPECT_EQ(protocols_alive, 0);
		fixture::TearDown();
	}

	int exec(const std::string& line) {
		kbd.output.clear();
		return run(line);
	}
	static std::vector<std::string> names() {
		std::vector<std::string> list;
		for_each_image(img)
			list.push_back(img->name);
		return list;
	}
	// The download's line: the text, the dots of the wait and its result.
	static bool waited(const std::string& out, const std::string& text, int rc) {
		std::string tail = " " + (rc ? std::string(nimb::strerror(rc)) : std::string("ok")) + "\n";
		if (out.size() < text.size() + 3 + tail.size() || out.compare(0, text.size() + 3, text + "...") != 0 ||
			out.compare(out.size() - tail.size(), tail.size(), tail) != 0)
			return false;
		return out.find_first_not_of('.', text.size()) == out.size() - tail.size();
	}
	static image* script(const char* name, const std::string& text) {
		image* img = image_from_memory(name, text.data(), text.size());
		EXPECT_NE(img, nullptr);
		return img;
	}
};

TEST_F(image_commands, usage_texts_are_exact) {
	const std::string fetch = "[-n|--name <name>] [-t|--timeout <timeout>] [-a|--autofree] ";
	const std::string exec_opts = "[-n|--name <name>] [-t|--timeout <timeout>] [-a|--autofree] [-r|--replace] ";
	const std::vector<std::pair<std::string, std::string>> cases = {
		{ "imgfetch", fetch + "<uri> [<arguments>...]" },
		{ "module", fetch + "<uri> [<arguments>...]" },
		{ "initrd", fetch + "<uri> [<arguments>...]" },
		{ "kernel", fetch + "<uri|image> [<arguments>...]" },
		{ "imgselect", fetch + "<uri|image> [<arguments>...]" },
		{ "imgload", fetch + "<uri|image> [<arguments>...]" },
		{ "chain", exec_opts + "[<uri|image> [<arguments>...]]" },
		{ "imgexec", exec_opts + "[<uri|image> [<arguments>...]]" },
		{ "boot", exec_opts + "[<uri|image> [<arguments>...]]" },
		{ "imgargs", fetch + "<uri|image> [<arguments>...]" },
		{ "imgstat", "[<image>...]" },
		{ "imgfree", "[<image>...]" },
		{ "imgmem", "[-n|--name <name>] <address> <length>" },
	};
	for (const auto& [command, synopsis] : cases) {
		int rc = exec(command + " --help");
		EXPECT_TRUE(error_is(rc, POSIX_ECANCELED)) << command;
		EXPECT_EQ(kbd.output, "Usage:\n\n  " + command + " " + synopsis + "\n\nSee https://nimb.invalid/help/cmd/" +
			command + " for further information\n");
	}
	// The argument counts.
	for (const char* line : { "imgfetch", "kernel", "imgargs", "imgmem 0x1000" }) {
		EXPECT_TRUE(error_is(exec(line), POSIX_ERANGE)) << line;
		EXPECT_NE(kbd.output.find("Usage:"), std::string::npos) << line;
	}
}

TEST_F(image_commands, imgfetch_then_imgstat_shows_name_size_and_flags) {
	ASSERT_EQ(exec("imgfetch imgtest://192.0.2.1/dir/a.bin"), 0);
	EXPECT_TRUE(waited(kbd.output, "imgtest://192.0.2.1/dir/a.bin", 0)) << kbd.output;
	EXPECT_EQ(requested, std::vector<std::string>{ "/dir/a.bin" });
	image* img = image_lookup("a.bin");
	ASSERT_NE(img, nullptr);
	EXPECT_EQ(std::string(static_cast<const char*>(img->data), img->len), "hello");
	char* text = uri_format_alloc(img->uri);
	EXPECT_STREQ(text, "imgtest://192.0.2.1/dir/a.bin");
	nimb::free(text);

	// Options and arguments; "module" and "initrd" are the same command.
	ASSERT_EQ(exec("module -n second -a imgtest://192.0.2.1/dir/a.bin x  y"), 0);
	ASSERT_EQ(exec("initrd imgtest://192.0.2.1/b.nimb"), 0);
	image* b = image_lookup("b.nimb");
	ASSERT_NE(b, nullptr);
	ASSERT_NE(b->type, nullptr);
	ASSERT_EQ(exec("imgselect b.nimb"), 0);
	b->flags |= IMAGE_TRUSTED;

	ASSERT_EQ(exec("imgstat"), 0);
	EXPECT_EQ(kbd.output,
		"a.bin : 5 bytes\n"
		"second : 5 bytes [AUTOFREE] \"x y\"\n"
		"b.nimb : 17 bytes [" + std::string(b->type->name) + "] [TRUSTED] [SELECTED]\n");
	ASSERT_EQ(exec("imgstat second a.bin"), 0);
	EXPECT_EQ(kbd.output, "second : 5 bytes [AUTOFREE] \"x y\"\na.bin : 5 bytes\n");
}

TEST_F(image_commands, the_download_line_hides_credentials_query_and_fragment) {
	ASSERT_EQ(exec("imgfetch imgtest://user:secret@192.0.2.1/dir/a.bin?token=t0k3n#frag"), 0);
	EXPECT_TRUE(waited(kbd.output, "imgtest://192.0.2.1/dir/a.bin", 0)) << kbd.output;
	EXPECT_EQ(kbd.output.find("secret"), std::string::npos);
	EXPECT_EQ(kbd.output.find("t0k3n"), std::string::npos);
	// The image still has the whole URI to fetch from.
	image* img = image_lookup("a.bin");
	ASSERT_NE(img, nullptr);
	EXPECT_STREQ(img->uri->password, "secret");
}

TEST_F(image_commands, a_failed_download_leaves_no_image) {
	ASSERT_EQ(exec("imgfetch imgtest://192.0.2.1/empty"), 0);
	int rc = exec("imgfetch imgtest://192.0.2.1/missing.bin");
	EXPECT_EQ(rc, served_failure);
	EXPECT_TRUE(waited(kbd.output, "imgtest://192.0.2.1/missing.bin", served_failure)) << kbd.output;
	EXPECT_EQ(names(), std::vector<std::string>{ "empty" });

	// A scheme nobody serves cannot start.
	rc = exec("imgfetch nosuchscheme://192.0.2.1/a.bin");
	EXPECT_TRUE(error_is(rc, POSIX_ENOTSUP)) << nimb::strerror(rc);
	EXPECT_EQ(kbd.output, "Could not start download: " + std::string(nimb::strerror(rc)) + "\n");
	EXPECT_EQ(names(), std::vector<std::string>{ "empty" });
}

TEST_F(image_commands, a_registered_name_is_used_without_downloading) {
	image* local = script("local.nimb", "#!nimb\necho local\n");
	ASSERT_EQ(exec("chain local.nimb one two"), 0);
	EXPECT_EQ(kbd.output, "local\n");
	EXPECT_STREQ(local->cmdline, "one two");
	EXPECT_TRUE(requested.empty());

	// Otherwise the text is a URI, resolved against the working URI.
	uri* base = uri_parse("imgtest://192.0.2.1/dir/");
	cwuri_set(base);
	uri_put(base);
	ASSERT_EQ(exec("imgfetch a.bin"), 0);
	cwuri_set(nullptr);
	EXPECT_EQ(requested, std::vector<std::string>{ "/dir/a.bin" });
	EXPECT_TRUE(waited(kbd.output, "a.bin", 0)) << kbd.output;
}

TEST_F(image_commands, chain_runs_the_selected_image_and_without_one_succeeds_quietly) {
	EXPECT_EQ(exec("chain"), 0);
	EXPECT_EQ(kbd.output, "No image selected\n");

	ASSERT_EQ(exec("kernel imgtest://192.0.2.1/b.nimb first second"), 0);
	ASSERT_EQ(exec("boot"), 0);
	EXPECT_EQ(kbd.output, "in b\n");
	EXPECT_STREQ(image_lookup("b.nimb")->cmdline, "first second");
	EXPECT_EQ(requested.size(), 1u) << "the selected image is not fetched again";

	// An image that cannot run: selecting it fails, and so does running it.
	ASSERT_EQ(exec("imgfetch imgtest://192.0.2.1/dir/a.bin"), 0);
	int rc = exec("imgload a.bin");
	EXPECT_TRUE(error_is(rc, POSIX_ENOEXEC));
	EXPECT_EQ(kbd.output, "Could not select: " + std::string(nimb::strerror(rc)) + "\n");
	EXPECT_EQ(image_selected(), nullptr);
	rc = exec("imgexec a.bin");
	EXPECT_TRUE(error_is(rc, POSIX_ENOEXEC));
	EXPECT_EQ(kbd.output, "Could not boot: " + std::string(nimb::strerror(rc)) + "\n");
}

TEST_F(image_commands, chain_with_replace_ends_the_script_and_then_runs_the_image) {
	script("next.nimb", "#!nimb\necho next\n");
	image* outer = script("outer.nimb", "#!nimb\necho before\nchain --replace --autofree next.nimb arg\necho after\n");
	EXPECT_EQ(image_run(outer), 0);
	EXPECT_EQ(kbd.output, "before\nnext\n");
	EXPECT_EQ(current_image, nullptr);
	// The replaced script leaves the list, and the replacement was marked
	// to be freed after its run.
	EXPECT_TRUE(names().empty());

	// Outside any image there is nothing to replace.
	script("next.nimb", "#!nimb\necho next\n");
	int rc = exec("chain -r next.nimb");
	EXPECT_TRUE(error_is(rc, POSIX_ENOTTY)) << rc;
	EXPECT_EQ(kbd.output, "Could not boot: " + std::string(nimb::strerror(rc)) + "\n");
}

TEST_F(image_commands, imgargs_replaces_or_clears_the_command_line) {
	image* img = script("s.nimb", "#!nimb\n");
	ASSERT_EQ(exec("imgargs s.nimb a b"), 0);
	EXPECT_STREQ(img->cmdline, "a b");
	ASSERT_EQ(exec("imgargs s.nimb"), 0);
	EXPECT_EQ(img->cmdline, nullptr);
	// The name option renames the image.
	ASSERT_EQ(exec("imgargs -n renamed s.nimb c"), 0);
	EXPECT_STREQ(img->name, "renamed");
	EXPECT_STREQ(img->cmdline, "c");
	// An unknown name is a URI, here one without a scheme.
	EXPECT_TRUE(error_is(exec("imgargs nosuch"), POSIX_ENOTSUP));
	EXPECT_EQ(kbd.output.rfind("Could not start download: ", 0), 0u) << kbd.output;
}

TEST_F(image_commands, imgfree_frees_all_or_the_named_and_stops_at_an_unknown_name) {
	script("a", "#!nimb\n");
	script("b", "#!nimb\n");
	script("c", "#!nimb\n");
	int rc = exec("imgfree nosuch b");
	EXPECT_TRUE(error_is(rc, POSIX_ENOENT));
	EXPECT_EQ(kbd.output, "\"nosuch\": no such image\n");
	EXPECT_EQ(names(), (std::vector<std::string>{ "a", "b", "c" }));

	rc = exec("imgfree b nosuch c");
	EXPECT_TRUE(error_is(rc, POSIX_ENOENT));
	EXPECT_EQ(names(), (std::vector<std::string>{ "a", "c" })) << "names before the unknown one are freed";

	rc = exec("imgstat a nosuch");
	EXPECT_TRUE(error_is(rc, POSIX_ENOENT));
	EXPECT_EQ(kbd.output, "a : 7 bytes [script]\n\"nosuch\": no such image\n");

	EXPECT_EQ(exec("imgfree"), 0);
	EXPECT_TRUE(names().empty());
	EXPECT_EQ(exec("imgstat"), 0);
	EXPECT_EQ(kbd.output, "");
}

TEST_F(image_commands, imgmem_makes_an_image_of_memory) {
	// Memory below 4 GiB, where a 32-bit address can reach.
	void* where = ::mmap(reinterpret_cast<void*>(0x20000000), 4096, PROT_READ | PROT_WRITE,
		MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
	ASSERT_EQ(where, reinterpret_cast<void*>(0x20000000));
	for (int i = 0; i < 256; i++)
		static_cast<uint8_t*>(where)[i] = static_cast<uint8_t>(i);

	ASSERT_EQ(exec("imgmem 0x20000000 256"), 0);
	ASSERT_EQ(exec("imgmem -n named 0x20000010 0x10"), 0);
	::munmap(where, 4096);
	EXPECT_EQ(names(), (std::vector<std::string>{ "0x20000000", "named" }));
	image* img = image_lookup("0x20000000");
	ASSERT_EQ(img->len, 256u);
	EXPECT_EQ(static_cast<uint8_t*>(img->data)[255], 255);
	img = image_lookup("named");
	ASSERT_EQ(img->len, 16u);
	EXPECT_EQ(static_cast<uint8_t*>(img->data)[0], 0x10);

	EXPECT_TRUE(error_is(exec("imgmem nonsense 16"), POSIX_EINVAL));
	EXPECT_TRUE(error_is(exec("imgmem 0x1000 nonsense"), POSIX_EINVAL));
	EXPECT_EQ(names().size(), 2u);
}

} // namespace
