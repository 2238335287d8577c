// The downloader: a test scheme's protocol delivers chunks out of order;
// the image ends as long as the furthest byte, keeps what arrived when the
// protocol fails, follows redirects, and reports progress.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/downloader.h"
#include "core/errno.h"
#include "core/heap.h"
#include "core/image.h"
#include "core/job.h"
#include "core/open.h"
#include "core/process.h"
#include "core/string.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "core_fixture.h"

using namespace nimb;

namespace {

// Carries its own detail number, 7, so that a test can tell that exactly this error came through
// the downloader unchanged.
const int chunks_failure = make_error(POSIX_EIO, FILENO_downloader, 7);

// What one scheduler step of the protocol does.
struct action {
	enum { deliver, redirect, close } what;
	// For `deliver`, where the bytes go. For `close` it is only a flag: nonzero ends the transfer
	// with `chunks_failure`.
	uint64_t offset;
	// The bytes to deliver or the URI to redirect to; unused by `close`.
	const char* text;
};

struct plan {
	const char* name;
	std::vector<action> actions;
};

const std::vector<plan> plans = {
	// Out of order, at absolute offsets, then one relative to the last
	// (at 13).
	{ "ooo", { { action::deliver, 6, "world" }, { action::deliver, 0, "hello " }, { action::deliver, 13, "!" },
		   { action::close, 0, nullptr } } },
	{ "fail", { { action::deliver, 10, "tail" }, { action::deliver, 0, "part" }, { action::close, 1, nullptr } } },
	{ "redirect", { { action::redirect, 0, "chunks://192.0.2.1/ooo/renamed.bin" } } },
	{ "loop", { { action::redirect, 0, "chunks://192.0.2.1/loop/again" } } },
	{ "sized", { { action::deliver, 0, "abc" }, { action::deliver, 3, "def" }, { action::close, 0, nullptr } } },
};

struct chunks_protocol {
	refcount refcnt;
	object_interface xfer;
	process proc;
	// Points into `plans`, which outlives the protocols.
	const plan* p;
	// Index of the next action, which is also the number of actions already taken.
	size_t next;
};

int protocols_alive;
// Plan names in the order they were asked for, including names that match no plan.
std::vector<std::string> opened;

void chunks_free(refcount* refcnt) {
	protocols_alive--;
	nimb::free(container_of(refcnt, chunks_protocol, refcnt));
}

// Reached from a step and also when the other end closes the transfer. The process is unscheduled
// first so that no further step runs on a closed transfer. Callers leave `proto` alone afterwards.
void chunks_finish(chunks_protocol* proto, int rc) {
	process_unschedule(&proto->proc);
	interface_shutdown(&proto->xfer, rc);
}

void chunks_step(chunks_protocol* proto) {
	// A plan without a closing action just idles once its actions are used up.
	if (proto->next >= proto->p->actions.size())
		return;
	const action& a = proto->p->actions[proto->next++];
	switch (a.what) {
	case action::deliver: {
		transfer_metadata meta = {};
		meta.flags = TRANSFER_FLAG_ABSOLUTE;
		meta.offset = a.offset;
		// Offset 13 occurs once in the plans and selects the relative form, so a new plan that
		// delivers there would get it too.
		if (a.offset == 13)
			// Relative: seven on from the end of the last delivery
			// ("hello " ends at 6).
			meta = { 0, 7, nullptr, nullptr, nullptr };
		EXPECT_EQ(transfer_deliver_bytes_meta(&proto->xfer, a.text, ::strlen(a.text), &meta), 0);
		break;
	}
	case action::redirect: {
		uri* u = uri_parse(a.text);
		// The result is not looked at: a refused redirect shows in the status with which the
		// downloader closes its job, as the loop test checks. The URI reference held here is
		// dropped either way.
		transfer_redirect(&proto->xfer, LOCATION_URI, u);
		uri_put(u);
		chunks_finish(proto, 0);
		break;
	}
	case action::close:
		chunks_finish(proto, a.offset ? chunks_failure : 0);
		break;
	}
}

int chunks_progress(chunks_protocol* proto, job_progress* progress) {
	// Only this plan reports a total. For the others the structure is left as it came, which lets
	// the downloader fall back to its buffer.
	if (std::string(proto->p->name) == "sized") {
		progress->completed = 3 * proto->next;
		progress->total = 1000;
	}
	return 0;
}

constexpr process_descriptor chunks_process_desc = PROC_DESC(chunks_protocol, proc, chunks_step);
constexpr interface_operation chunks_ops[] = {
	INTF_OP(interface_close, chunks_protocol, chunks_finish),
	INTF_OP(job_query_progress, chunks_protocol, chunks_progress),
};
constexpr interface_descriptor chunks_desc = INTF_DESC(chunks_protocol, xfer, chunks_ops);

// chunks://host/<plan>/... or chunks:<plan>
int chunks_open(object_interface* intf, uri* u) {
	// "/ooo/hello.txt" loses its leading slash and is then cut at the next one, leaving "ooo". An
	// opaque URI such as "chunks:redirect" has no slash, so `find` gives npos and the whole text
	// remains.
	std::string which = u->path ? std::string(u->path + 1) : std::string(u->opaque ? u->opaque : "");
	which = which.substr(0, which.find('/'));
	opened.push_back(which);
	for (const plan& p : plans) {
		if (which == p.name) {
			// Zeroed memory, so `next` starts at the first action.
			chunks_protocol* proto = static_cast<chunks_protocol*>(nimb::malloc_zeroed(sizeof(chunks_protocol)));
			proto->refcnt = REFCOUNT_INIT(chunks_free);
			proto->p = &p;
			protocols_alive++;
			interface_init(&proto->xfer, &chunks_desc, &proto->refcnt);
			process_init(&proto->proc, &chunks_process_desc, &proto->refcnt);
			interface_plug_both(&proto->xfer, intf);
			// Drops the opener's own reference last. By now the process and the plugged interface
			// keep the protocol alive; dropped earlier, it would be freed while still being set
			// up.
			ref_put(proto);
			return 0;
		}
	}
	return make_error(POSIX_ENOENT, FILENO_downloader, 8);
}

TABLE_ENTRY(uri_openers, 92) uri_opener chunks_opener = { "chunks", chunks_open };

// A job's other end, for watching progress between steps.
struct job_watcher {
	refcount refcnt;
	object_interface job;
	int closes;
	int status;
};

// Counts the closes so that a second one is noticed. Shutting down unplugs the interface, which
// `TearDown` checks by its null peer.
void watcher_close(job_watcher* w, int rc) {
	w->closes++;
	w->status = rc;
	interface_shutdown(&w->job, rc);
}

constexpr interface_operation watcher_ops[] = { INTF_OP(interface_close, job_watcher, watcher_close) };
constexpr interface_descriptor watcher_desc = INTF_DESC(job_watcher, job, watcher_ops);

class downloads : public core_test::core_fixture {
protected:
	void SetUp() override {
		// Comes first because it records the free heap that the leak check compares against.
		core_fixture::SetUp();
		protocols_alive = 0;
		opened.clear();
		watcher = {};
		watcher.refcnt = REFCOUNT_INIT(refcount_no_free);
		interface_init(&watcher.job, &watcher_desc, &watcher.refcnt);
	}
	void TearDown() override {
		// The image must go before the base class compares the heap.
		image_put(img);
		EXPECT_EQ(protocols_alive, 0);
		EXPECT_EQ(watcher.job.peer, &null_interface);
		core_fixture::TearDown();
	}

	// Overwrites `img`, so a test that makes a second image has to put the first one beforehand.
	// The local URI reference can be dropped as the image keeps its own.
	void make_image(const char* text) {
		uri* u = uri_parse(text);
		img = image_create(u);
		uri_put(u);
		ASSERT_NE(img, nullptr);
	}

	std::string contents() const { return std::string(static_cast<const char*>(img->data), img->len); }

	job_progress progress() {
		job_progress p;
		EXPECT_EQ(job_query_progress(&watcher.job, &p), 0);
		return p;
	}

	void run_until_closed() {
		// The bound turns a download that never closes into a failure instead of a hang. The
		// longest run here, a redirect followed by "ooo", has five actions.
		for (int i = 0; i < 20 && !watcher.closes; i++)
			scheduler_step();
		ASSERT_EQ(watcher.closes, 1);
	}

	image* img = nullptr;
	job_watcher watcher;
};

} // namespace

TEST_F(downloads, chunks_out_of_order_through_the_foreground_job) {
	make_image("chunks://192.0.2.1/ooo/hello.txt");
	ASSERT_EQ(downloader_start(&foreground_job, img), 0);
	EXPECT_EQ(foreground_job_wait(nullptr, 0), 0);
	// The gap is never written: its bytes are whatever the pages held.
	ASSERT_EQ(contents().size(), 14u);
	EXPECT_EQ(contents().substr(0, 11), "hello world");
	EXPECT_EQ(contents().substr(13), "!");
	EXPECT_EQ(img->refcnt.count, 0) << "the downloader let the image go";
}

TEST_F(downloads, progress_falls_back_to_the_buffer) {
	make_image("chunks://192.0.2.1/ooo/hello.txt");
	ASSERT_EQ(downloader_start(&watcher.job, img), 0);
	job_progress p = progress();
	EXPECT_EQ(p.completed, 0u);
	EXPECT_EQ(p.total, 0u);
	// Delivers "world" at 6, so position and length both become 6 + 5 = 11. The next step delivers
	// "hello " at 0, which moves the position back to 6 and leaves the length at 11.
	scheduler_step();
	p = progress();
	EXPECT_EQ(p.completed, 11u);
	EXPECT_EQ(p.total, 11u);
	scheduler_step();
	p = progress();
	EXPECT_EQ(p.completed, 6u) << "the position follows the last delivery";
	EXPECT_EQ(p.total, 11u) << "the length the furthest byte";
	run_until_closed();
	EXPECT_EQ(watcher.status, 0);
	EXPECT_EQ(img->len, 14u);
}

TEST_F(downloads, progress_of_the_protocol_wins_when_it_knows_a_total) {
	make_image("chunks://192.0.2.1/sized/x");
	ASSERT_EQ(downloader_start(&watcher.job, img), 0);
	scheduler_step();
	job_progress p = progress();
	// One action taken gives 3 * 1 = 3 of 1000; the buffer alone would have reported 3 of 3.
	EXPECT_EQ(p.completed, 3u);
	EXPECT_EQ(p.total, 1000u);
	run_until_closed();
	EXPECT_EQ(contents(), "abcdef");
}

TEST_F(downloads, a_failure_keeps_what_arrived) {
	make_image("chunks://192.0.2.1/fail/x");
	ASSERT_EQ(downloader_start(&watcher.job, img), 0);
	run_until_closed();
	EXPECT_EQ(watcher.status, chunks_failure);
	// "tail" at 10 reaches to 14. Offsets 4 to 9 never arrived, so their contents are not checked.
	ASSERT_EQ(img->len, 14u);
	EXPECT_EQ(contents().substr(0, 4), "part");
	EXPECT_EQ(contents().substr(10), "tail");
}

TEST_F(downloads, redirect_renames_and_reopens) {
	uri* u = uri_parse("chunks:redirect");
	img = image_create(u);
	uri_put(u);
	// An opaque URI has no path to take a name from, so the name seen later can only come from the
	// redirect.
	ASSERT_EQ(img->name, nullptr);
	ASSERT_EQ(downloader_start(&watcher.job, img), 0);
	run_until_closed();
	EXPECT_EQ(watcher.status, 0);
	EXPECT_EQ(opened, (std::vector<std::string>{ "redirect", "ooo" }));
	EXPECT_STREQ(img->name, "renamed.bin");
	char* where = uri_format_alloc(img->uri);
	EXPECT_STREQ(where, "chunks://192.0.2.1/ooo/renamed.bin");
	// The formatted string comes from the heap that the fixture checks for leaks.
	nimb::free(where);
	// The gap is never written: its bytes are whatever the pages held.
	ASSERT_EQ(contents().size(), 14u);
	EXPECT_EQ(contents().substr(0, 11), "hello world");
	EXPECT_EQ(contents().substr(13), "!");
}

TEST_F(downloads, a_circle_of_redirects_is_stopped) {
	make_image("chunks:loop");
	ASSERT_EQ(downloader_start(&watcher.job, img), 0);
	// Has its own, larger bound, as `run_until_closed` allows just 20 steps and each round of the
	// circle takes at least one.
	for (int i = 0; i < 200 && !watcher.closes; i++)
		scheduler_step();
	ASSERT_EQ(watcher.closes, 1);
	EXPECT_EQ(watcher.status, make_error(POSIX_ELOOP, FILENO_downloader, 0));
	// The first open and ten redirects.
	EXPECT_EQ(opened.size(), 11u);
}

TEST_F(downloads, open_failures_are_synchronous) {
	make_image("nosuch://192.0.2.1/x");
	// Compares only the POSIX part of the error; the next case compares the opener's error in
	// full, detail 8 included.
	EXPECT_TRUE(error_is(downloader_start(&watcher.job, img), POSIX_ENOTSUP));
	EXPECT_EQ(watcher.closes, 0) << "nothing was plugged";
	image_put(img);

	make_image("chunks://192.0.2.1/unknown-plan");
	EXPECT_EQ(downloader_start(&watcher.job, img), make_error(POSIX_ENOENT, FILENO_downloader, 8));
	EXPECT_EQ(img->len, 0u);
	image_put(img);

	img = image_create(nullptr);
	EXPECT_TRUE(error_is(downloader_start(&watcher.job, img), POSIX_EINVAL)) << "no URI to fetch";
}
