// Data transfer: the defaults of each operation without a handler,
// redirection by reopening, and transfer buffers collecting deliveries.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/errno.h"
#include "core/heap.h"
#include "core/open.h"
#include "core/uri.h"
#include "core/pages.h"
#include "core/xfer.h"
#include "platform/host/host_pages.h"
#include "core_fixture.h"

using namespace nimb;

namespace {

// An endpoint on the heap with one transfer interface and a sibling.
struct endpoint {
	// A count of 0 still stands for one reference, the one the fixture holds; the put after that
	// runs endpoint_free.
	refcount refcnt;
	object_interface xfer;
	// Stays on the null descriptor unless a test passes one to make(); pass-through descriptors
	// forward to whatever this interface is plugged into.
	object_interface other;
	size_t window;
	int closes;
	int last_close;
	int window_changes;
	int redirects;
	// Borrowed from the test, not owned. While null, deliveries are freed without being recorded.
	std::vector<uint8_t>* received;
	// Only the address matters here: tests compare it with what transfer_peer_buffer returns, and
	// no data goes through it.
	transfer_buffer buffer;
};

// Raised in make() and lowered in endpoint_free, so TearDown can tell that the last put really
// freed each object.
int endpoints_alive;
// Set while a test expects the test scheme's opener to be used.
bool fake_opener_active;

void endpoint_free(refcount* refcnt) {
	endpoints_alive--;
	nimb::free(container_of(refcnt, endpoint, refcnt));
}

// Answers a close by shutting down its own side with the same code, which also releases the peer.
// Tests that end in a close therefore need no unplug for this interface.
void ep_close(endpoint* ep, int rc) {
	ep->closes++;
	ep->last_close = rc;
	interface_shutdown(&ep->xfer, rc);
}
size_t ep_window(endpoint* ep) { return ep->window; }
void ep_window_changed(endpoint* ep) { ep->window_changes++; }
// The handler owns the buffer it is given, so it copies the bytes out first and then frees it,
// whether or not anyone is collecting.
int ep_deliver(endpoint* ep, io_buffer* iobuf, const transfer_metadata*) {
	const uint8_t* data = static_cast<const uint8_t*>(iobuf->data);
	if (ep->received)
		ep->received->insert(ep->received->end(), data, data + io_buffer_length(iobuf));
	io_buffer_free(iobuf);
	return 0;
}
// Leaves the location arguments unread, so a test can pass any string as the target.
int ep_redirect(endpoint* ep, int, va_list) {
	ep->redirects++;
	return 0;
}
transfer_buffer* ep_peer_buffer(endpoint* ep) { return &ep->buffer; }

// Has no transfer operation at all, which is what makes the library's defaults visible to a sender
// plugged into it.
constexpr interface_operation closes_only_ops[] = { INTF_OP(interface_close, endpoint, ep_close) };
constexpr interface_operation receiver_ops[] = {
	INTF_OP(interface_close, endpoint, ep_close),
	INTF_OP(transfer_window, endpoint, ep_window),
	INTF_OP(transfer_window_changed, endpoint, ep_window_changed),
	INTF_OP(transfer_deliver, endpoint, ep_deliver),
	INTF_OP(transfer_peer_buffer, endpoint, ep_peer_buffer),
};
// The receiver table above lacks a redirect handler on purpose: its endpoints get the default
// reopening, while these answer for themselves.
constexpr interface_operation redirectable_ops[] = {
	INTF_OP(interface_close, endpoint, ep_close),
	INTF_OP(transfer_redirect, endpoint, ep_redirect),
};
constexpr interface_operation buffer_only_ops[] = {
	INTF_OP(interface_close, endpoint, ep_close),
	INTF_OP(transfer_peer_buffer, endpoint, ep_peer_buffer),
};
constexpr interface_operation deliver_only_ops[] = {
	INTF_OP(interface_close, endpoint, ep_close),
	INTF_OP(transfer_deliver, endpoint, ep_deliver),
};

constexpr interface_descriptor closes_only = INTF_DESC(endpoint, xfer, closes_only_ops);
constexpr interface_descriptor receiver = INTF_DESC(endpoint, xfer, receiver_ops);
constexpr interface_descriptor redirectable = INTF_DESC(endpoint, xfer, redirectable_ops);
// An operation missing from xfer's table is passed through "other" to the object plugged in there,
// so a redirect handler can sit one hop behind the peer.
constexpr interface_descriptor redirect_via_sibling = INTF_DESC_PASSTHRU(endpoint, xfer, closes_only_ops, other);
constexpr interface_descriptor sibling_redirects = INTF_DESC(endpoint, other, redirectable_ops);
// Answers the buffer query itself but lets deliveries pass through, so the two operations end at
// different objects.
constexpr interface_descriptor buffer_then_pass = INTF_DESC_PASSTHRU(endpoint, xfer, buffer_only_ops, other);
constexpr interface_descriptor sibling_delivers = INTF_DESC(endpoint, other, deliver_only_ops);

// Keeps one reference to each endpoint until TearDown, so tests can read the counters of objects
// that have already been closed and unplugged.
class transfers : public core_test::core_fixture {
protected:
	void SetUp() override {
		core_fixture::SetUp();
		endpoints_alive = 0;
	}
	void TearDown() override {
		// Cleared here and not in the test body, so that a failed ASSERT cannot leave the opener
		// enabled for later tests.
		fake_opener_active = false;
		for (endpoint* ep : made) {
			// Plugged interfaces hold references to their peers, so a count above 0 means the test
			// left something plugged in.
			EXPECT_EQ(ep->refcnt.count, 0) << "endpoint still referenced";
			ref_put(ep);
		}
		EXPECT_EQ(endpoints_alive, 0);
		core_fixture::TearDown();
	}

public:
	// Public because the reopening lambda calls it through a plain transfers pointer, which
	// protected access would forbid even inside a derived test class.
	endpoint* make(const interface_descriptor* desc,
		       const interface_descriptor* other_desc = &null_interface_desc) {
		// Zeroed memory stands in for a constructor: the counters start at 0 and "received" starts
		// null.
		endpoint* ep = static_cast<endpoint*>(nimb::malloc_zeroed(sizeof(endpoint)));
		ep->refcnt = REFCOUNT_INIT(endpoint_free);
		// Both interfaces share one reference count, so a plug into either of them keeps the whole
		// endpoint alive.
		interface_init(&ep->xfer, desc, &ep->refcnt);
		interface_init(&ep->other, other_desc, &ep->refcnt);
		endpoints_alive++;
		made.push_back(ep);
		return ep;
	}
	std::vector<endpoint*> made;
};

// The bytes count up from "first" and wrap after 255, the same sequence run() builds for
// comparison. The caller owns the buffer until it is delivered.
io_buffer* filled_buffer(size_t length, uint8_t first) {
	io_buffer* iobuf = io_buffer_alloc(length);
	uint8_t* p = static_cast<uint8_t*>(io_buffer_put(iobuf, length));
	for (size_t i = 0; i < length; i++)
		p[i] = static_cast<uint8_t>(first + i);
	return iobuf;
}

} // namespace

TEST_F(transfers, defaults_without_a_handler) {
	endpoint* sender = make(&closes_only);
	endpoint* mute = make(&closes_only);
	// Unplugged, and plugged to an object that handles none of it.
	for (bool plugged : { false, true }) {
		// The expectations are the same in both rounds: a peer without a handler must look exactly
		// like no peer.
		SCOPED_TRACE(plugged ? "plugged to a mute object" : "unplugged");
		if (plugged)
			interface_plug_both(&sender->xfer, &mute->xfer);
		EXPECT_EQ(transfer_window(&sender->xfer), ~size_t{0}) << "a sender never stalls";
		// Delivered to nobody: freed (the heap check catches a leak) and
		// reported as a broken pipe.
		EXPECT_TRUE(error_is(transfer_deliver(&sender->xfer, filled_buffer(300, 0), &transfer_metadata_empty),
				     POSIX_EPIPE));
		EXPECT_TRUE(error_is(transfer_deliver_bytes(&sender->xfer, "abc", 3), POSIX_EPIPE));
		EXPECT_TRUE(error_is(transfer_seek(&sender->xfer, 1000), POSIX_EPIPE));
		// With nobody to supply a buffer, the default allocates one itself; the allocator rounds
		// the room up, here from 1514 to 1520.
		io_buffer* iobuf = transfer_alloc_buffer(&sender->xfer, 1514);
		ASSERT_NE(iobuf, nullptr);
		EXPECT_EQ(io_buffer_tailroom(iobuf), 1520u) << "an ordinary io_buffer_alloc";
		io_buffer_free(iobuf);
		// Nothing to check beyond its return: without a handler the notification is simply
		// dropped.
		transfer_window_changed(&sender->xfer);
		EXPECT_EQ(transfer_peer_buffer(&sender->xfer), nullptr);
	}
	EXPECT_EQ(mute->closes, 0);
	// Unplugging releases only the reference held by that side, so each end needs its own call.
	interface_unplug(&sender->xfer);
	interface_unplug(&mute->xfer);
}

TEST_F(transfers, handlers_answer_when_present) {
	endpoint* sender = make(&closes_only);
	endpoint* target = make(&receiver);
	std::vector<uint8_t> got;
	target->received = &got;
	target->window = 4096;
	interface_plug_both(&sender->xfer, &target->xfer);
	EXPECT_EQ(transfer_window(&sender->xfer), 4096u);
	transfer_window_changed(&sender->xfer);
	EXPECT_EQ(target->window_changes, 1);
	EXPECT_EQ(transfer_deliver_bytes(&sender->xfer, "hello", 5), 0);
	EXPECT_EQ(std::string(got.begin(), got.end()), "hello");
	EXPECT_EQ(transfer_peer_buffer(&sender->xfer), &target->buffer);
	// The shutdown reaches the target as a close, and ep_close then releases the target's side, so
	// no unplugging follows.
	interface_shutdown(&sender->xfer, 0);
	EXPECT_EQ(target->closes, 1);
}

TEST_F(transfers, peer_buffer_needs_the_interface_that_delivers) {
	// One object answers the buffer query and passes deliveries on to a
	// second one: the buffer is not the one data would reach.
	endpoint* sender = make(&closes_only);
	// A sender that wrote straight into front's buffer would bypass back, where its deliveries
	// really go. The query must therefore return null although front has a handler for it.
	endpoint* front = make(&buffer_then_pass, &null_interface_desc);
	endpoint* back = make(&closes_only, &sibling_delivers);
	interface_plug_both(&sender->xfer, &front->xfer);
	interface_plug_both(&front->other, &back->other);
	EXPECT_EQ(transfer_peer_buffer(&sender->xfer), nullptr);
	interface_unplug(&sender->xfer);
	interface_unplug(&front->xfer);
	interface_unplug(&front->other);
	interface_unplug(&back->other);
}

namespace {

// Lets fake_open, a free function, create endpoints that belong to the running test's fixture. The
// lambda assigned to it captures nothing, as conversion to a plain function pointer requires.
endpoint* (*reopen_make)(transfers*, const interface_descriptor*);
std::string reopened_at;
// A non-zero value makes fake_open fail with that code before it creates or plugs anything.
int reopen_result;
endpoint* reopened;
transfers* current;

// Records the address, then either fails or plugs the restarted interface into a new receiver. On
// failure the interface stays unplugged, and telling its owner is left to the redirect.
int fake_open(object_interface* intf, uri* u) {
	EXPECT_TRUE(fake_opener_active) << "only the test that expects it opens this scheme";
	char* text = uri_format_alloc(u);
	reopened_at = text ? text : "";
	nimb::free(text);
	EXPECT_EQ(intf->peer, &null_interface) << "the interface is restarted before it is opened anew";
	if (reopen_result)
		return reopen_result;
	reopened = reopen_make(current, &receiver);
	interface_plug_both(intf, &reopened->xfer);
	return 0;
}

// Found through the link-time table by its scheme name, so it exists for every test in the binary;
// fake_opener_active catches use by the wrong one.
TABLE_ENTRY(uri_openers, 90) uri_opener fake_uri_opener = { "xfertest", fake_open };

} // namespace

TEST_F(transfers, redirect_without_handler_reopens_the_peer) {
	current = this;
	reopened = nullptr;
	reopen_make = [](transfers* t, const interface_descriptor* desc) { return t->make(desc); };
	fake_opener_active = true;

	// The sender (a protocol) asks its receiver (the user) to go elsewhere.
	endpoint* user = make(&receiver);
	endpoint* sender = make(&receiver);
	// The user is the sender's peer, so a redirect issued on sender->xfer restarts and reopens
	// user->xfer. The sender's own interface is only closed.
	interface_plug_both(&user->xfer, &sender->xfer);
	reopen_result = 0;
	EXPECT_EQ(transfer_redirect(&sender->xfer, LOCATION_URI_STRING, "xfertest://example.invalid/next"), 0);
	EXPECT_EQ(reopened_at, "xfertest://example.invalid/next");
	ASSERT_NE(reopened, nullptr);
	EXPECT_EQ(sender->closes, 1) << "the old sender heard the user's restart";
	EXPECT_EQ(sender->last_close, 0);
	EXPECT_EQ(user->xfer.peer, &reopened->xfer);
	EXPECT_EQ(reopened->window_changes, 1) << "the new object looks at its window";
	EXPECT_EQ(user->window_changes, 1) << "and so does the user";
	EXPECT_EQ(user->closes, 0);

	// A failed reopening reaches the user as a close with the failure.
	interface_shutdown(&user->xfer, 0);
	endpoint* second = make(&receiver);
	interface_plug_both(&user->xfer, &second->xfer);
	// The shutdown above leaves the interface without its handlers. Restoring the descriptor lets
	// the close expected below reach ep_close and be counted.
	user->xfer.desc = &receiver;
	reopen_result = make_error(POSIX_ENOENT, FILENO_xfer);
	// The failure goes both ways: returned to the object that asked for the redirect, and sent to
	// the user as a close.
	EXPECT_EQ(transfer_redirect(&second->xfer, LOCATION_URI_STRING, "xfertest://example.invalid/gone"), reopen_result);
	EXPECT_EQ(user->closes, 1);
	EXPECT_EQ(user->last_close, reopen_result);
	interface_unplug(&second->xfer);
	interface_unplug(&reopened->xfer);
}

TEST_F(transfers, redirect_handler_is_asked_of_the_peer_only) {
	endpoint* sender = make(&closes_only);
	endpoint* direct = make(&redirectable);
	interface_plug_both(&sender->xfer, &direct->xfer);
	// The string needs no valid scheme, because the peer's handler takes the request before any
	// address is opened.
	EXPECT_EQ(transfer_redirect(&sender->xfer, LOCATION_URI_STRING, "x"), 0);
	EXPECT_EQ(direct->redirects, 1);
	// Frees the sender's interface for the second half, where it is plugged into another peer.
	interface_unplug(&sender->xfer);
	interface_unplug(&direct->xfer);

	// A handler behind a pass-through is not followed: the peer is
	// reopened instead, which with no opener fails back to it.
	endpoint* front = make(&redirect_via_sibling, &null_interface_desc);
	endpoint* behind = make(&closes_only, &sibling_redirects);
	interface_plug_both(&sender->xfer, &front->xfer);
	interface_plug_both(&front->other, &behind->other);
	EXPECT_TRUE(error_is(transfer_redirect(&sender->xfer, LOCATION_URI_STRING, "x"), POSIX_ENOTSUP));
	EXPECT_EQ(behind->redirects, 0);
	EXPECT_EQ(front->closes, 1);
	// front->xfer is missing from this list because the failed reopening closed it, and ep_close
	// already shut it down.
	interface_unplug(&sender->xfer);
	interface_unplug(&front->other);
	interface_unplug(&behind->other);
}

namespace {

// The buffer keeps a pointer to the "data" member beside it, so an object of this type must stay
// where it was built: a copy would still point into the original.
struct collected {
	void* data = nullptr;
	transfer_buffer buffer{ &data, 0, 0, &transfer_buffer_user_operations };
	// Resizing to zero releases the pages. They are not heap memory, so the fixture's heap check
	// does not cover them.
	~collected() { (void)page_realloc(data, 0); }
	// Half-open range [from, to). Both ends must lie inside the block, since nothing is checked
	// against the length.
	std::vector<uint8_t> bytes(uint64_t from, uint64_t to) const {
		const uint8_t* p = static_cast<const uint8_t*>(data);
		return std::vector<uint8_t>(p + from, p + to);
	}
};

std::vector<uint8_t> run(uint8_t first, size_t length) {
	std::vector<uint8_t> out(length);
	for (size_t i = 0; i < length; i++)
		out[i] = static_cast<uint8_t>(first + i);
	return out;
}

// Without the absolute flag the offset counts from the buffer's current position, not from the
// start of the data.
transfer_metadata at(uint64_t offset, bool absolute) {
	transfer_metadata meta = {};
	meta.offset = offset;
	meta.flags = absolute ? TRANSFER_FLAG_ABSOLUTE : 0;
	return meta;
}

} // namespace

// Both cases start at position 50 and deliver 100 bytes with offset 10. The relative one fills 60
// to 159; the absolute one ignores the position and fills 10 to 109. Each leaves the position at
// its end.
TEST_F(transfers, buffer_places_deliveries_by_offset) {
	struct {
		bool absolute;
		uint64_t first_byte;
		uint64_t position_after;
	} cases[] = {
		{ false, 60, 160 }, // relative: position 50 + offset 10
		{ true, 10, 110 },
	};
	for (auto& c : cases) {
		SCOPED_TRACE(c.absolute ? "absolute" : "relative");
		collected sink;
		sink.buffer.position = 50;
		transfer_metadata meta = at(10, c.absolute);
		ASSERT_EQ(transfer_buffer_deliver(&sink.buffer, filled_buffer(100, 1), &meta), 0);
		// The length is the end of the data counted from zero, so it includes the gap before the
		// first byte.
		EXPECT_EQ(sink.buffer.length, c.first_byte + 100);
		EXPECT_EQ(sink.bytes(c.first_byte, c.first_byte + 100), run(1, 100));
		EXPECT_EQ(sink.buffer.position, c.position_after);
	}
}

TEST_F(transfers, buffer_grows_to_the_highest_end_and_seek_moves_the_position) {
	collected sink;
	transfer_metadata late = at(5000, true);
	transfer_metadata early = at(0, true);
	// The later part goes first: bytes 5000 to 5099 make the length 5100, and the second delivery,
	// ending at 10, must not lower it.
	ASSERT_EQ(transfer_buffer_deliver(&sink.buffer, filled_buffer(100, 7), &late), 0);
	ASSERT_EQ(transfer_buffer_deliver(&sink.buffer, filled_buffer(10, 3), &early), 0);
	EXPECT_EQ(sink.buffer.length, 5100u) << "an earlier delivery does not shrink it";
	EXPECT_EQ(sink.bytes(5000, 5100), run(7, 100)) << "growing kept what was there";
	EXPECT_EQ(sink.bytes(0, 10), run(3, 10));

	// A seek is an empty absolute delivery; the next relative one lands
	// at the sought offset.
	transfer_metadata seek = at(2000, true);
	io_buffer* empty = io_buffer_alloc(0);
	ASSERT_EQ(transfer_buffer_deliver(&sink.buffer, empty, &seek), 0);
	EXPECT_EQ(sink.buffer.position, 2000u);
	// Empty metadata means relative with offset 0, so the bytes land at 2000 to 2019, inside the
	// existing data, and only the position moves.
	ASSERT_EQ(transfer_buffer_deliver(&sink.buffer, filled_buffer(20, 9), &transfer_metadata_empty), 0);
	EXPECT_EQ(sink.bytes(2000, 2020), run(9, 20));
	EXPECT_EQ(sink.buffer.position, 2020u);
	EXPECT_EQ(sink.buffer.length, 5100u);
}

// A download of unknown length arrives in many small pieces; each
// reallocation copies the block, so their number must grow with the log of
// the size, not with the number of pieces.
TEST_F(transfers, buffer_growth_in_many_pieces_reallocates_rarely) {
	collected sink;
	constexpr size_t PIECE = 1024, PIECES = 8192;
	// The counter runs on across tests, so only the difference from here counts.
	uint64_t resizes = host_page_resizes;
	for (size_t i = 0; i < PIECES; i++)
		ASSERT_EQ(transfer_buffer_deliver(&sink.buffer, filled_buffer(PIECE, static_cast<uint8_t>(i)),
						  &transfer_metadata_empty),
			  0);
	// Eight MiB in 1 KiB pieces is 13 doublings from the first piece, so 32 leaves room for
	// another growth policy but not for one resize per piece.
	EXPECT_LE(host_page_resizes - resizes, 32u);
	EXPECT_EQ(sink.buffer.length, PIECE * PIECES) << "the length is what was written, not the block";
	EXPECT_EQ(sink.buffer.position, PIECE * PIECES);
	// Samples every 511th piece. 511 is 255 modulo 256, so neighbouring samples start with
	// different bytes and a mix-up between them shows.
	for (size_t i = 0; i < PIECES; i += 511)
		EXPECT_EQ(sink.bytes(i * PIECE, (i + 1) * PIECE), run(static_cast<uint8_t>(i), PIECE)) << i;

	// A length known at once is allocated as it is.
	collected known;
	transfer_metadata end = at(100000, true);
	// An empty delivery at 100000 announces the size without writing data, and the capacity must
	// match it exactly, with no spare room for growth.
	ASSERT_EQ(transfer_buffer_deliver(&known.buffer, filled_buffer(0, 0), &end), 0);
	EXPECT_EQ(known.buffer.capacity, 100000u);
}

namespace {
int refuse_resize(transfer_buffer*, uint64_t) { return make_error(POSIX_ENOSPC, FILENO_xfer); }
// Reaching this fails the test: after a refused resize, no byte may be written.
void no_write(transfer_buffer*, uint64_t, const void*, size_t) { ADD_FAILURE() << "written without room"; }
void no_read(transfer_buffer*, uint64_t, void*, size_t) {}
constexpr transfer_buffer_operations full_ops = { refuse_resize, no_write, no_read };
} // namespace

TEST_F(transfers, buffer_failures_leave_position_and_length_alone) {
	void* data = nullptr;
	// Position 30 with length 0 makes a change visible: a reset or an advance of either value
	// would fail the checks below.
	transfer_buffer full = { &data, 0, 30, &full_ops };
	// The ten bytes would end at 40, so room is requested and refused. The buffer is consumed even
	// on failure, as the caller keeps no pointer to free.
	EXPECT_TRUE(error_is(transfer_buffer_deliver(&full, filled_buffer(10, 0), &transfer_metadata_empty),
			     POSIX_ENOSPC));
	EXPECT_EQ(full.position, 30u);
	EXPECT_EQ(full.length, 0u);

	// Ends past 64 bits, given absolutely or reached relative to the
	// position, must not wrap round to the start of the data.
	transfer_metadata absolute = at(~uint64_t{0} - 5, true);
	// With 64-bit wrap-around, the absolute delivery would end at 4, and the relative one would
	// already start at 19, since 30 is added to 2^64 - 11. EOVERFLOW instead of ENOSPC shows that
	// the range is checked before the resize is tried.
	transfer_metadata relative = at(~uint64_t{0} - 10, false);
	EXPECT_TRUE(error_is(transfer_buffer_deliver(&full, filled_buffer(10, 0), &absolute), POSIX_EOVERFLOW));
	EXPECT_TRUE(error_is(transfer_buffer_deliver(&full, filled_buffer(1, 0), &relative), POSIX_EOVERFLOW));
	EXPECT_EQ(full.position, 30u);
	// The smallest overflow: one byte at the last 64-bit offset ends at exactly 2^64, which would
	// wrap to 0. Direct writes need the same check as deliveries.
	EXPECT_TRUE(error_is(transfer_buffer_write(&full, ~uint64_t{0}, "x", 1), POSIX_EOVERFLOW));
}
