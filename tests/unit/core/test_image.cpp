// The image registry: default names, names from URIs, selection, lookup,
// and runs that follow replacements with the current image and the working
// URI saved and restored.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/errno.h"
#include "core/heap.h"
#include "core/image.h"
#include "core/string.h"
#include "core/uri.h"
#include "core_fixture.h"

using namespace nimb;

namespace {

// Contents starting "TESTEXEC" run this; "TESTDATA" is of a type that
// cannot run.
std::function<int(image*)> exec_hook;

// The length is checked first so that memcmp never reads past contents shorter than the magic.
bool starts_with(const image* img, const char* magic) {
	size_t n = ::strlen(magic);
	return img->len >= n && ::memcmp(img->data, magic, n) == 0;
}
// 0 claims the image and POSIX_ENOEXEC turns it down. The two magics differ from the fifth letter
// on, so at most one of the test types claims an image.
int testexec_probe(image* img) { return starts_with(img, "TESTEXEC") ? 0 : make_error(POSIX_ENOEXEC, FILENO_image); }
int testexec_exec(image* img) { return exec_hook ? exec_hook(img) : 0; }
int testdata_probe(image* img) { return starts_with(img, "TESTDATA") ? 0 : make_error(POSIX_ENOEXEC, FILENO_image); }

TABLE_ENTRY(image_types, 90) image_type testexec_type = { "testexec", testexec_probe, testexec_exec, nullptr, nullptr };
// The null in the exec slot makes this type recognised but not runnable. The selection and run
// tests rely on that for their POSIX_ENOEXEC results.
TABLE_ENTRY(image_types, 91) image_type testdata_type = { "testdata", testdata_probe, nullptr, nullptr, nullptr };

// Leaves the registry as it found it: images still on the list are taken off after each test, so a
// test puts only the references it took or created itself.
class images_test : public core_test::core_fixture {
protected:
	void TearDown() override {
		// Hooks capture locals of the test body by reference, and those are gone by now.
		exec_hook = nullptr;
		// Delisting drops the list's reference, which may be the last one, so the loop must fetch
		// the next entry before the body runs.
		for_each_image_safe(img, tmp)
			image_delist(img);
		EXPECT_EQ(current_image, nullptr);
		cwuri_set(nullptr);
		core_fixture::TearDown();
	}

	// Registered; the list holds the only reference.
	static image* registered(const char* name, const char* contents) {
		// The pointer is good only while the image stays registered. A test that delists it, or
		// lets a run do so, takes its own reference with image_get first.
		image* img = image_from_memory(name, contents, ::strlen(contents));
		EXPECT_NE(img, nullptr);
		return img;
	}

	// An unregistered image that the caller drops.
	static image* unnamed(const char* contents) {
		// The creation reference belongs to the caller. A count of 0 means one holder, so a count
		// of 1 after registration stands for the caller and the list.
		image* img = image_create(nullptr);
		EXPECT_EQ(image_fill(img, contents, ::strlen(contents)), 0);
		return img;
	}

	// Gives N for a name "imgN" and -1 for another form. The name must not be null, so an image
	// without one has to be registered first.
	static int default_number(const image* img) {
		int n = -1;
		if (std::sscanf(img->name, "img%d", &n) != 1)
			return -1;
		// sscanf stops after the digits and would accept "img5x" or "img05" as 5; rebuilding the
		// name from the number catches both.
		EXPECT_EQ(std::string(img->name), "img" + std::to_string(n));
		return n;
	}

	static std::vector<std::string> list_names() {
		std::vector<std::string> names;
		for_each_image(img)
			names.push_back(img->name);
		return names;
	}
};

} // namespace

// The first number is read, not assumed to be 0, because earlier registrations may have used some.
// If a becomes img3, b must be img4 and c img5, with "kept" between them on the list taking none.
TEST_F(images_test, default_names_count_up) {
	image* a = unnamed("TESTDATA");
	image* named = unnamed("TESTDATA");
	image* b = unnamed("TESTDATA");
	image* c = unnamed("TESTDATA");
	ASSERT_EQ(image_rename(named, "kept"), 0);
	// The order of these calls sets both the numbers and the list order, as numbers are given at
	// registration and not at creation.
	ASSERT_EQ(image_enlist(a), 0);
	ASSERT_EQ(image_enlist(named), 0);
	ASSERT_EQ(image_enlist(b), 0);
	ASSERT_EQ(image_enlist(c), 0);
	int first = default_number(a);
	ASSERT_GE(first, 0);
	EXPECT_EQ(default_number(b), first + 1) << "a named image uses no number";
	EXPECT_EQ(default_number(c), first + 2);
	EXPECT_EQ(list_names(), (std::vector<std::string>{ a->name, "kept", b->name, c->name }));
	for (image* img : { a, named, b, c }) {
		EXPECT_EQ(img->flags & IMAGE_REGISTERED, IMAGE_REGISTERED);
		EXPECT_EQ(img->type, &testdata_type) << "registration probes the type";
		EXPECT_EQ(img->refcnt.count, 1) << "ours and the list's";
		image_put(img);
	}
}

TEST_F(images_test, names_from_uris) {
	uri* u = uri_parse("http://192.0.2.1/dir/boot.efi");
	image* img = image_create(u);
	ASSERT_NE(img, nullptr);
	// The name is the last segment of the URI's path.
	EXPECT_STREQ(img->name, "boot.efi");
	EXPECT_EQ(img->uri, u);

	// A name already given stays; the URI is still attached.
	uri* other = uri_parse("tftp://192.0.2.2/other.efi");
	ASSERT_EQ(image_assign_uri(img, other), 0);
	EXPECT_STREQ(img->name, "boot.efi");
	EXPECT_EQ(img->uri, other);
	// Only the test's own reference is left, which keeps u alive for the second image below.
	EXPECT_EQ(u->refcnt.count, 0) << "the old URI is let go";
	image_put(img);
	uri_put(other);

	// An empty name counts as none.
	img = image_create(nullptr);
	ASSERT_EQ(image_rename(img, ""), 0);
	ASSERT_EQ(image_assign_uri(img, u), 0);
	EXPECT_STREQ(img->name, "boot.efi");
	image_put(img);
	uri_put(u);

	// No path: unnamed until registered.
	u = uri_parse("urn:nimb:test");
	ASSERT_EQ(u->path, nullptr);
	img = image_create(u);
	// The image holds its own reference to the URI, so the test can let go at once.
	uri_put(u);
	EXPECT_EQ(img->name, nullptr);
	ASSERT_EQ(image_enlist(img), 0);
	EXPECT_GE(default_number(img), 0);
	image_put(img);
}

TEST_F(images_test, command_lines_and_contents) {
	image* img = unnamed("TESTDATA and more");
	// 8 for "TESTDATA" and 9 for " and more"; the string's terminator is not part of the contents.
	EXPECT_EQ(img->len, 17u);
	EXPECT_EQ(image_assign_cmdline(img, "console=ttyS0"), 0);
	EXPECT_STREQ(img->cmdline, "console=ttyS0");
	// A null command line removes the one set before.
	EXPECT_EQ(image_assign_cmdline(img, nullptr), 0);
	EXPECT_EQ(img->cmdline, nullptr);
	EXPECT_EQ(image_resize(img, 8), 0);
	EXPECT_EQ(img->len, 8u);
	EXPECT_EQ(::memcmp(img->data, "TESTDATA", 8), 0) << "a resize keeps what fits";
	EXPECT_EQ(image_resize(img, 0), 0);
	EXPECT_EQ(img->len, 0u);
	image_put(img);
}

TEST_F(images_test, selection) {
	image* a = registered("a", "TESTEXEC");
	image* data = registered("data", "TESTDATA");
	ASSERT_EQ(image_mark_selected(a), 0);
	EXPECT_EQ(image_selected(), a);

	// Registering while another is selected leaves the earlier one.
	image* b = unnamed("TESTEXEC");
	// The flag is set by hand before registration, so two images claim the selection when b joins
	// the list. Registration has to clear it on the newcomer to keep at most one selected.
	b->flags |= IMAGE_SELECTED;
	ASSERT_EQ(image_enlist(b), 0);
	EXPECT_EQ(b->flags & IMAGE_SELECTED, 0u);
	EXPECT_EQ(image_selected(), a);
	ASSERT_EQ(image_mark_selected(b), 0);
	EXPECT_EQ(image_selected(), b);
	EXPECT_EQ(a->flags & IMAGE_SELECTED, 0u);

	// What cannot run cannot be selected, and then nothing is.
	EXPECT_TRUE(error_is(image_mark_selected(data), POSIX_ENOEXEC));
	EXPECT_EQ(image_selected(), nullptr);
	image_put(b);
}

TEST_F(images_test, lookup_and_delist) {
	image* a = registered("boot.efi", "TESTDATA");
	registered("other", "TESTDATA");
	EXPECT_EQ(image_lookup("boot.efi"), a);
	// Lookup compares the whole name and minds case; neither another case nor a prefix matches.
	EXPECT_EQ(image_lookup("BOOT.EFI"), nullptr);
	EXPECT_EQ(image_lookup("boot"), nullptr);
	// Without this reference the delist would drop the last one, and the checks on a below would
	// read a freed image.
	image_get(a);
	image_delist(a);
	EXPECT_EQ(image_lookup("boot.efi"), nullptr);
	EXPECT_EQ(a->flags & IMAGE_REGISTERED, 0u);
	EXPECT_EQ(a->refcnt.count, 0) << "the list's reference went";
	// A repeat must not drop a reference again: the count is already 0, so that would free the
	// image while the test still holds it.
	image_delist(a);
	EXPECT_EQ(a->refcnt.count, 0) << "a second delist does nothing";
	EXPECT_EQ(list_names(), std::vector<std::string>{ "other" });
	image_put(a);
}

// The hook logs each run's name, whether it is current_image, and the working URI at that moment.
// The log then shows both the order of the runs and the state each one saw.
TEST_F(images_test, runs_follow_replacements) {
	uri* start = uri_parse("http://192.0.2.1/start/");
	cwuri_set(start);
	uri_put(start);

	image* first = registered("first", "TESTEXEC first");
	image* second = registered("second", "TESTEXEC second");
	uri* u = uri_parse("tftp://192.0.2.9/boot/first");
	ASSERT_EQ(image_assign_uri(first, u), 0);
	uri_put(u);

	std::vector<std::string> log;
	exec_hook = [&](image* img) {
		char* where = uri_format_alloc(cwuri);
		log.push_back(std::string(img->name) + (current_image == img ? " current" : " not current") + " at " +
			      where);
		// The formatted URI comes from the project's heap, so it goes back through nimb::free and
		// not the C library's.
		nimb::free(where);
		if (img == first) {
			// The replacement is attached to the image now running, which is why this can only
			// succeed from inside a run.
			EXPECT_EQ(image_queue_replacement(second), 0);
			// A failing status does not stop the replacement. Two different errors are used so
			// that the final status shows whose it was.
			return make_error(POSIX_EIO, FILENO_image);
		}
		return make_error(POSIX_EPERM, FILENO_image);
	};
	EXPECT_EQ(image_run(first), make_error(POSIX_EPERM, FILENO_image)) << "the replacement's status";
	// The second image was given no URI, so its entry shows the start URI: the first image's URI
	// was undone before the replacement ran, not only at the end.
	EXPECT_EQ(log, (std::vector<std::string>{ "first current at tftp://192.0.2.9/boot/first",
						  "second current at http://192.0.2.1/start/" }));
	EXPECT_EQ(current_image, nullptr);
	char* after = uri_format_alloc(cwuri);
	EXPECT_STREQ(after, "http://192.0.2.1/start/") << "the working URI is restored";
	nimb::free(after);
	EXPECT_EQ(first->replacement, nullptr);
	EXPECT_EQ(second->refcnt.count, 0) << "only the list holds it again";

	// A second run does not run the old replacement again.
	log.clear();
	// This hook queues nothing, so a second log entry could only come from a replacement left over
	// from the first run.
	exec_hook = [&](image*) {
		log.push_back("ran");
		return 0;
	};
	EXPECT_EQ(image_run(first), 0);
	EXPECT_EQ(log.size(), 1u);
}

TEST_F(images_test, replacement_and_run_failures) {
	image* data = registered("data", "TESTDATA");
	image* exec = registered("exec", "TESTEXEC");
	EXPECT_TRUE(error_is(image_queue_replacement(exec), POSIX_ENOTTY)) << "no image is running";
	EXPECT_TRUE(error_is(image_run(data), POSIX_ENOEXEC));

	// The hook returns the queue's status as its own, so a refusal there becomes the status of the
	// run.
	exec_hook = [&](image*) { return image_queue_replacement(data); };
	EXPECT_TRUE(error_is(image_run(exec), POSIX_ENOEXEC));
	EXPECT_EQ(exec->replacement, nullptr);

	// An image without any type.
	image* raw = registered("raw", "nothing known");
	// Registration succeeds even when no probe claims the contents; the type stays null and only
	// the run is refused.
	EXPECT_EQ(raw->type, nullptr);
	EXPECT_TRUE(error_is(image_run(raw), POSIX_ENOEXEC));
}

TEST_F(images_test, autofree_takes_the_image_off_after_its_run) {
	image* img = registered("once", "TESTEXEC");
	img->flags |= IMAGE_AUTOFREE;
	int runs = 0;
	exec_hook = [&](image* running) {
		runs++;
		EXPECT_NE(image_lookup("once"), nullptr) << "still registered while it runs";
		return running == img ? 0 : -1;
	};
	// The run's end drops the list's reference, so this one keeps the image readable for the
	// checks after it.
	image_get(img);
	EXPECT_EQ(image_run(img), 0);
	EXPECT_EQ(runs, 1);
	EXPECT_EQ(image_lookup("once"), nullptr);
	EXPECT_EQ(img->refcnt.count, 0);
	image_put(img);
}
