// Openers and name resolution: scheme lookup without case, relative URIs
// resolved against the working URI, socket openers by semantics, and named
// sockets that the resolver table turns into real sockets by a redirect.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errno.h"
#include "core/heap.h"
#include "core/open.h"
#include "core/process.h"
#include "core/resolv.h"
#include "core/socket.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "core_fixture.h"

using namespace nimb;

namespace {

// Semantics that no real socket opener serves.
constexpr uint32_t TEST_SEMANTICS = 0x5e;

// An object at the end of a transfer interface: a user, or what an opener
// made.
struct peer_object {
	refcount refcnt;
	object_interface xfer;
	// Counts closes received from the peer; the tests compare it with 1 to show that an end is
	// reported once, and with 0 to show that a redirect is not a close.
	int closes;
	int last_close;
	int resolved;
	socket_address answer;
};

// Holds each object from make_object in order of creation, so back() is the one an opener has just
// made. TearDown drops the creation references through this list.
std::vector<peer_object*> objects;

// Records the status and then hangs up its own end with the same one.
void po_close(peer_object* po, int rc) {
	po->closes++;
	po->last_close = rc;
	interface_shutdown(&po->xfer, rc);
}

// Copies the address, because the one passed in belongs to the resolver: fake_resolve_step hands
// over a field of an object that may go away after the step.
void po_resolved(peer_object* po, socket_address* sa) {
	po->resolved++;
	po->answer = *sa;
}

constexpr interface_operation po_ops[] = {
	INTF_OP(interface_close, peer_object, po_close),
	INTF_OP(resolution_done, peer_object, po_resolved),
};
constexpr interface_descriptor po_desc = INTF_DESC(peer_object, xfer, po_ops);

// The memory is zeroed, so the counters start at 0. The caller gets a borrowed pointer and must
// not drop the creation reference, which TearDown gives up.
peer_object* make_object() {
	peer_object* po = static_cast<peer_object*>(nimb::malloc_zeroed(sizeof(peer_object)));
	po->refcnt = REFCOUNT_INIT(nullptr);
	interface_init(&po->xfer, &po_desc, &po->refcnt);
	objects.push_back(po);
	return po;
}

// What the test openers were asked.
std::vector<std::string> uri_opens;
// Keeps copies of the addresses, since the caller's may be gone when a test looks. had_local tells
// a null local address from one that is all zero.
struct socket_open {
	socket_address peer;
	bool had_local;
	socket_address local;
};
std::vector<socket_open> socket_opens;
// When nonzero, both test openers return it instead of plugging anything. SetUp puts it back to 0.
int opener_result;

int test_uri_open(object_interface* intf, uri* u) {
	char* text = uri_format_alloc(u);
	uri_opens.push_back(text ? text : "");
	nimb::free(text);
	// The request has been recorded by now, so a refused open still shows up in uri_opens.
	if (opener_result)
		return opener_result;
	// Gives the caller a fresh object as its peer, which the tests then find as objects.back().
	interface_plug_both(intf, &make_object()->xfer);
	return 0;
}

// Leaves a visible mark and an error, so a lookup that wrongly picked this entry would show in the
// recorded opens.
int second_uri_open(object_interface*, uri*) {
	uri_opens.push_back("second");
	return make_error(POSIX_EIO, FILENO_open);
}

// Records first and fails afterwards, as test_uri_open does, so refused attempts are counted too.
int test_socket_open(object_interface* intf, socket_address* peer, socket_address* local) {
	socket_opens.push_back({ *peer, local != nullptr, local ? *local : socket_address{} });
	if (opener_result)
		return opener_result;
	interface_plug_both(intf, &make_object()->xfer);
	return 0;
}

// Order 90 sorts before 91, and the two scheme names differ only in case, so a lookup that ignores
// case meets this entry first.
TABLE_ENTRY(uri_openers, 90) uri_opener test_uri_opener = { "opentest", test_uri_open };
// Never reached: the first match wins.
TABLE_ENTRY(uri_openers, 91) uri_opener shadowed_uri_opener = { "OPENTEST", second_uri_open };
TABLE_ENTRY(socket_openers, 90) socket_opener test_socket_opener = { TEST_SEMANTICS, 0, test_socket_open };

// A resolver after the real ones: "known.test" resolves on a later step,
// "refused.test" fails at once, anything else closes with ENOENT.
struct fake_resolution {
	refcount refcnt;
	object_interface intf;
	process proc;
	socket_address sa;
	// Zero makes the step deliver sa before closing; any other value closes with that status and
	// no answer.
	int rc;
};

std::vector<std::string> fake_lookups;
const int fake_not_found = make_error(POSIX_ENOENT, FILENO_resolv, 5);
const int fake_refused = make_error(POSIX_ECONNREFUSED, FILENO_resolv, 6);

// The answer must go out before the shutdown, which unplugs the interface; afterwards it would
// reach nobody.
void fake_resolve_step(fake_resolution* fake) {
	if (fake->rc == 0)
		resolution_done(&fake->intf, &fake->sa);
	interface_shutdown(&fake->intf, fake->rc);
}

// A one-shot process, so the step does not have to unschedule itself.
constexpr process_descriptor fake_process_desc = PROC_DESC_ONCE(fake_resolution, proc, fake_resolve_step);
constexpr interface_descriptor fake_intf_desc = INTF_DESC_PURE(fake_resolution, intf);

int fake_resolve(object_interface* intf, const char* name, socket_address* sa) {
	fake_lookups.push_back(name);
	// Fails before anything is allocated or plugged, so there is nothing to undo.
	if (std::string(name) == "refused.test")
		return fake_refused;
	fake_resolution* fake = static_cast<fake_resolution*>(nimb::malloc_zeroed(sizeof(fake_resolution)));
	fake->refcnt = REFCOUNT_INIT(nullptr);
	interface_init(&fake->intf, &fake_intf_desc, &fake->refcnt);
	process_init(&fake->proc, &fake_process_desc, &fake->refcnt);
	// Starts from the caller's template so that fields the resolver does not set, such as the
	// port, survive into the answer.
	fake->sa = *sa;
	if (std::string(name) == "known.test") {
		fake->sa.family = SA_FAMILY_IPV4;
		const uint8_t address[4] = { 198, 51, 100, 7 };
		memcpy(fake->sa.address.ipv4, address, 4);
	} else {
		fake->rc = fake_not_found;
	}
	interface_plug_both(&fake->intf, intf);
	// Drops the creation reference only after the process and the plugged peer have taken theirs;
	// those keep the object alive until its step has run.
	ref_put(fake);
	return 0;
}

// Between the literal resolver and DNS, which fails at once without servers.
TABLE_ENTRY(name_resolvers, 015) name_resolver fake_resolver = { "FAKE", fake_resolve };

class openers : public core_test::core_fixture {
protected:
	// The records are globals that outlive a test, so each test starts by emptying them.
	void SetUp() override {
		core_fixture::SetUp();
		uri_opens.clear();
		socket_opens.clear();
		fake_lookups.clear();
		opener_result = 0;
	}
	void TearDown() override {
		cwuri_set(nullptr);
		// All objects are unplugged before any count is checked: a plugged pair holds each other,
		// so doing both in one loop would find the partner's reference still there.
		for (peer_object* po : objects)
			interface_unplug(&po->xfer);
		for (peer_object* po : objects) {
			// A count of 0 means that only the creation reference is left, which the next line
			// gives up.
			EXPECT_EQ(po->refcnt.count, 0) << "object still referenced";
			ref_put(po);
		}
		objects.clear();
		core_fixture::TearDown();
	}

	// Each scheduler step runs at most one process, so n bounds how many process steps happen;
	// steps beyond the last queued process do nothing.
	static void run_steps(int n) {
		for (int i = 0; i < n; i++)
			scheduler_step();
	}

	// Sets only the port. The family stays 0 and is filled in by whichever resolver answers.
	static socket_address ipv4_template(uint16_t port) {
		socket_address sa{};
		sa.port = socket_port_from_host(port);
		return sa;
	}
};

} // namespace

TEST_F(openers, uri_scheme_lookup_folds_ascii_case_only) {
	EXPECT_EQ(uri_opener_find("opentest"), &test_uri_opener);
	EXPECT_EQ(uri_opener_find("OpenTest"), &test_uri_opener);
	// Neither a prefix of the scheme nor a longer name that begins with it counts as a match.
	EXPECT_EQ(uri_opener_find("opentes"), nullptr);
	EXPECT_EQ(uri_opener_find("opentestx"), nullptr);
	EXPECT_EQ(uri_opener_find("opentest\xc3\xa9"), nullptr);
	EXPECT_EQ(uri_opener_find(nullptr), nullptr);

	peer_object* user = make_object();
	EXPECT_EQ(transfer_open_uri_string(&user->xfer, "OPENTEST://server/boot.efi"), 0);
	ASSERT_EQ(uri_opens.size(), 1u);
	// The lookup ignores case, but the URI reaches the opener with its scheme spelled as the
	// caller wrote it.
	EXPECT_EQ(uri_opens[0], "OPENTEST://server/boot.efi");
	EXPECT_EQ(user->xfer.peer, &objects.back()->xfer);
}

TEST_F(openers, relative_uri_takes_the_working_uri) {
	uri* base = uri_parse("opentest://server/dir/menu.nimb");
	cwuri_set(base);
	// The working URI keeps its own reference, so the test can drop its one here and still resolve
	// against it.
	uri_put(base);
	peer_object* user = make_object();
	// The last path segment, menu.nimb, is replaced by boot.efi; "../x" below also climbs out of
	// /dir/ and gives /x.
	EXPECT_EQ(transfer_open_uri_string(&user->xfer, "boot.efi"), 0);
	EXPECT_EQ(transfer_open(&user->xfer, LOCATION_URI_STRING, "../x"), 0);
	ASSERT_EQ(uri_opens.size(), 2u);
	EXPECT_EQ(uri_opens[0], "opentest://server/dir/boot.efi");
	EXPECT_EQ(uri_opens[1], "opentest://server/x");

	// The opener's failure is the caller's, and nothing is plugged.
	opener_result = make_error(POSIX_EACCES, FILENO_open);
	peer_object* other = make_object();
	EXPECT_EQ(transfer_open_uri_string(&other->xfer, "y"), opener_result);
	EXPECT_EQ(other->xfer.peer, &null_interface);
}

TEST_F(openers, unknown_schemes_semantics_and_kinds) {
	peer_object* user = make_object();
	EXPECT_TRUE(error_is(transfer_open_uri_string(&user->xfer, "nosuch://x/y"), POSIX_ENOTSUP));
	// No working URI: a relative reference has no scheme at all.
	EXPECT_TRUE(error_is(transfer_open_uri_string(&user->xfer, "boot.efi"), POSIX_ENOTSUP));
	socket_address peer = ipv4_template(7);
	// No opener is registered for 0x5f, one above TEST_SEMANTICS.
	EXPECT_TRUE(error_is(transfer_open_socket(&user->xfer, 0x5f, &peer, nullptr), POSIX_ENOTSUP));
	// Neither 4 nor 0 is a location kind that transfer_open accepts, so it fails with the same
	// error as an unknown scheme.
	EXPECT_TRUE(error_is(transfer_open(&user->xfer, 4, "x"), POSIX_ENOTSUP));
	EXPECT_TRUE(error_is(transfer_open(&user->xfer, 0), POSIX_ENOTSUP));
	EXPECT_TRUE(uri_opens.empty());
	EXPECT_EQ(user->xfer.peer, &null_interface);

	// A parsed URI goes the same way as its text.
	uri* u = uri_parse("opentest://h/p");
	EXPECT_EQ(transfer_open(&user->xfer, LOCATION_URI, u), 0);
	uri_put(u);
	EXPECT_EQ(uri_opens.size(), 1u);
}

TEST_F(openers, socket_open_by_semantics) {
	peer_object* user = make_object();
	socket_address peer = ipv4_template(80);
	socket_address local = ipv4_template(1024);
	// The general entry point takes the socket arguments after the kind; the next call goes to the
	// socket function directly, and both must end at the same opener.
	EXPECT_EQ(transfer_open(&user->xfer, LOCATION_SOCKET, TEST_SEMANTICS, &peer, &local), 0);
	EXPECT_EQ(transfer_open_socket(&user->xfer, TEST_SEMANTICS, &peer, nullptr), 0);
	ASSERT_EQ(socket_opens.size(), 2u);
	EXPECT_EQ(socket_opens[0].peer.port, socket_port_from_host(80));
	EXPECT_TRUE(socket_opens[0].had_local);
	EXPECT_EQ(socket_opens[0].local.port, socket_port_from_host(1024));
	EXPECT_FALSE(socket_opens[1].had_local);
}

TEST_F(openers, resolver_table_order) {
	// Guards the indexing below, which needs at least two entries.
	ASSERT_GE(table_count(name_resolvers), 2u);
	EXPECT_STREQ(table_start(name_resolvers)[0].name, "NUMERIC");
	// The other tests depend on this position: after the literal resolver, so that literals never
	// reach it, and before DNS, so that it sees names first.
	EXPECT_EQ(table_start(name_resolvers) + 1, &fake_resolver);
	EXPECT_STREQ((table_end(name_resolvers) - 1)->name, "DNS");
}

TEST_F(openers, literal_answers_on_the_next_step) {
	peer_object* user = make_object();
	socket_address sa = ipv4_template(69);
	EXPECT_EQ(name_resolve(&user->xfer, "192.0.2.9", &sa), 0);
	EXPECT_EQ(user->resolved, 0) << "never synchronously";
	// A single step both delivers the address and closes the resolution.
	run_steps(1);
	EXPECT_EQ(user->resolved, 1);
	EXPECT_EQ(user->answer.family, SA_FAMILY_IPV4);
	EXPECT_EQ(user->answer.port, socket_port_from_host(69));
	EXPECT_EQ(user->answer.address.ipv4[3], 9);
	EXPECT_EQ(user->closes, 1);
	EXPECT_EQ(user->last_close, 0);
	EXPECT_TRUE(fake_lookups.empty()) << "no later resolver is asked";
}

TEST_F(openers, failed_resolvers_hand_on_to_the_next) {
	// NUMERIC closes with EINVAL, then the next resolver answers.
	peer_object* user = make_object();
	// A null template is accepted; the test then looks only at the address and not at a port.
	EXPECT_EQ(name_resolve(&user->xfer, "known.test", nullptr), 0);
	run_steps(4);
	// The name was asked for exactly once, and the search ended with this answer.
	EXPECT_EQ(fake_lookups, std::vector<std::string>{ "known.test" });
	EXPECT_EQ(user->resolved, 1);
	EXPECT_EQ(user->answer.address.ipv4[0], 198);
	EXPECT_EQ(user->last_close, 0);

	// No resolver knows the name: the last one's status (DNS, without
	// servers here).
	peer_object* second = make_object();
	EXPECT_EQ(name_resolve(&second->xfer, "unknown.test", nullptr), 0);
	run_steps(4);
	EXPECT_EQ(second->resolved, 0);
	EXPECT_EQ(second->closes, 1);
	// A status is a negated number with its error code in the top byte: a status shown as 0b162095
	// has code 0x0b. Shifting by 24 compares the code alone and ignores where it was raised.
	EXPECT_EQ(static_cast<uint32_t>(-second->last_close) >> 24, POSIX_ENXIO);

	// The next resolver fails at once: that ends the resolution.
	peer_object* third = make_object();
	// Returns 0 although the name will be refused, because the first resolver has started by then;
	// the refusal arrives later as a close.
	EXPECT_EQ(name_resolve(&third->xfer, "refused.test", nullptr), 0);
	run_steps(4);
	EXPECT_EQ(third->closes, 1);
	EXPECT_EQ(third->last_close, fake_refused);
}

TEST_F(openers, named_socket_to_a_literal) {
	peer_object* user = make_object();
	socket_address peer = ipv4_template(69);
	socket_address local = ipv4_template(4000);
	EXPECT_EQ(transfer_open_named_socket(&user->xfer, TEST_SEMANTICS, &peer, "192.0.2.1", &local), 0);
	EXPECT_EQ(transfer_window(&user->xfer), 0u) << "nothing can be sent before the socket exists";
	EXPECT_TRUE(socket_opens.empty());

	// One step is enough: the literal's answer triggers the redirect, which opens the socket
	// within the same step.
	run_steps(1);
	ASSERT_EQ(socket_opens.size(), 1u);
	EXPECT_EQ(socket_opens[0].peer.family, SA_FAMILY_IPV4);
	EXPECT_STREQ(socket_address_format(&socket_opens[0].peer), "192.0.2.1");
	EXPECT_EQ(socket_opens[0].peer.port, socket_port_from_host(69)) << "the template's port survives";
	// The local address waits with the request while the name is resolved and is handed on to the
	// opener.
	EXPECT_TRUE(socket_opens[0].had_local);
	EXPECT_EQ(socket_opens[0].local.port, socket_port_from_host(4000));
	EXPECT_EQ(user->xfer.peer, &objects.back()->xfer) << "the user talks to the new socket";
	EXPECT_EQ(user->closes, 0);
	EXPECT_TRUE(fake_lookups.empty());
	// The extra steps show that the end of the resolution does not reach the user as a close once
	// the socket is in place.
	run_steps(4);
	EXPECT_EQ(user->closes, 0);
}

TEST_F(openers, named_socket_failures_reach_the_user_as_a_close) {
	peer_object* user = make_object();
	socket_address peer = ipv4_template(80);
	EXPECT_EQ(transfer_open_named_socket(&user->xfer, TEST_SEMANTICS, &peer, "unknown.test", nullptr), 0);
	run_steps(4);
	// Without an address there is nothing to connect to, so the socket opener is never called.
	EXPECT_TRUE(socket_opens.empty());
	EXPECT_EQ(user->closes, 1);
	EXPECT_EQ(static_cast<uint32_t>(-user->last_close) >> 24, POSIX_ENXIO);

	// The socket opener refuses: the user hears the redirect's failure.
	opener_result = make_error(POSIX_ENETUNREACH, FILENO_open);
	peer_object* second = make_object();
	EXPECT_EQ(transfer_open_named_socket(&second->xfer, TEST_SEMANTICS, &peer, "known.test", nullptr), 0);
	run_steps(4);
	// The one entry is the refused attempt, recorded before the opener returned its error.
	EXPECT_EQ(socket_opens.size(), 1u);
	EXPECT_EQ(second->closes, 1);
	EXPECT_EQ(second->last_close, opener_result);

	// The user gives up first: everything is let go.
	peer_object* third = make_object();
	EXPECT_EQ(transfer_open_named_socket(&third->xfer, TEST_SEMANTICS, &peer, "192.0.2.3", nullptr), 0);
	// Closes before any step has run, while the resolution is still waiting to answer.
	interface_shutdown(&third->xfer, make_error(POSIX_ECANCELED, FILENO_open));
	run_steps(4);
	// Still the one attempt from the second user: the abandoned resolution opened no socket.
	EXPECT_EQ(socket_opens.size(), 1u);
}
