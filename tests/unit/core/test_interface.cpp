// Object interfaces: plugging and references, handler lookup through
// pass-through chains, and the close protocol between objects.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/heap.h"
#include "core/interface.h"
#include "core_fixture.h"

using namespace nimb;

namespace {

// A test operation, so that lookup is tested apart from any real protocol.
INTERFACE_OPERATION(test_ping, int, int);
INTERFACE_OPERATION_KEY(test_ping);
constexpr int PING_UNANSWERED = -1;

int test_ping(object_interface* intf, int value) {
	object_interface* dest;
	auto handler = interface_find_op(test_ping_key, intf, &dest);
	int result = handler ? handler(interface_owner(dest), value) : PING_UNANSWERED;
	interface_release(dest);
	return result;
}

std::vector<std::string> events;
int nodes_alive;

// An object with two interfaces, on the heap, released through its count.
struct node {
	refcount refcnt;
	object_interface a;
	object_interface b;
	char name;
};

void node_free(refcount* refcnt) {
	nodes_alive--;
	nimb::free(container_of(refcnt, node, refcnt));
}

void a_close(node* n, int rc) { events.push_back(std::string(1, n->name) + ".a closed " + std::to_string(rc)); }
void b_close(node* n, int rc) { events.push_back(std::string(1, n->name) + ".b closed " + std::to_string(rc)); }
void a_close_shutdown(node* n, int rc) {
	a_close(n, rc);
	interface_shutdown(&n->a, rc);
}
void b_close_shutdown(node* n, int rc) {
	b_close(n, rc);
	interface_shutdown(&n->b, rc);
}
int a_ping(node* n, int value) { return value * 10 + n->name - '0'; }

constexpr interface_operation a_recording_ops[] = { INTF_OP(interface_close, node, a_close) };
constexpr interface_operation b_recording_ops[] = { INTF_OP(interface_close, node, b_close) };
constexpr interface_operation a_closing_ops[] = { INTF_OP(interface_close, node, a_close_shutdown) };
constexpr interface_operation b_closing_ops[] = { INTF_OP(interface_close, node, b_close_shutdown) };
constexpr interface_operation a_ping_ops[] = { INTF_OP(test_ping, node, a_ping), INTF_OP(interface_close, node, a_close) };

constexpr interface_descriptor a_recording = INTF_DESC(node, a, a_recording_ops);
constexpr interface_descriptor b_recording = INTF_DESC(node, b, b_recording_ops);
constexpr interface_descriptor a_closing = INTF_DESC(node, a, a_closing_ops);
constexpr interface_descriptor b_closing = INTF_DESC(node, b, b_closing_ops);
constexpr interface_descriptor a_bare = INTF_DESC_PURE(node, a);
constexpr interface_descriptor a_answers_ping = INTF_DESC(node, a, a_ping_ops);
// Everything but a close goes on through the sibling.
constexpr interface_descriptor a_through_b = INTF_DESC_PASSTHRU(node, a, a_recording_ops, b);
constexpr interface_descriptor b_through_a = INTF_DESC_PASSTHRU(node, b, b_recording_ops, a);

class interfaces : public core_test::core_fixture {
protected:
	void SetUp() override {
		core_fixture::SetUp();
		events.clear();
		nodes_alive = 0;
	}
	void TearDown() override {
		// Every scenario ends with all plugs undone: each node holds only
		// its creation reference, and dropping that frees it.
		for (node* n : made) {
			EXPECT_EQ(n->refcnt.count, 0) << "node " << n->name << " still referenced";
			EXPECT_EQ(n->a.peer, &null_interface) << n->name << ".a still plugged";
			EXPECT_EQ(n->b.peer, &null_interface) << n->name << ".b still plugged";
			ref_put(n);
		}
		EXPECT_EQ(nodes_alive, 0);
		EXPECT_EQ(null_interface.peer, &null_interface);
		EXPECT_EQ(null_interface.desc, &null_interface_desc);
		core_fixture::TearDown();
	}

	node* make(char name, const interface_descriptor* a_desc, const interface_descriptor* b_desc) {
		node* n = static_cast<node*>(nimb::malloc(sizeof(node)));
		n->refcnt = REFCOUNT_INIT(node_free);
		interface_init(&n->a, a_desc, &n->refcnt);
		interface_init(&n->b, b_desc, &n->refcnt);
		n->name = name;
		nodes_alive++;
		made.push_back(n);
		return n;
	}

	std::vector<node*> made;
};

} // namespace

TEST_F(interfaces, plug_holds_one_reference_per_direction) {
	node* x = make('x', &a_recording, &b_recording);
	node* y = make('y', &a_recording, &b_recording);
	interface_plug_both(&x->a, &y->a);
	EXPECT_EQ(x->refcnt.count, 1);
	EXPECT_EQ(y->refcnt.count, 1);
	// Plugging again to the same peer takes the new reference before the
	// old one goes, so the count never dips to a free.
	interface_plug(&x->a, &y->a);
	EXPECT_EQ(y->refcnt.count, 1);
	// The null interface is never plugged anywhere.
	interface_plug(&null_interface, &x->a);
	EXPECT_EQ(null_interface.peer, &null_interface);
	EXPECT_EQ(x->refcnt.count, 1);
	interface_unplug(&x->a);
	interface_unplug(&y->a);
	EXPECT_TRUE(events.empty());
}

TEST_F(interfaces, close_without_handler_restarts_the_peer) {
	node* sender = make('s', &a_recording, &b_recording);
	node* peer = make('p', &a_bare, &b_recording);
	interface_plug_both(&sender->a, &peer->a);
	interface_close(&sender->a, -5);
	// The peer's interface was shut down, so the sender heard the close
	// back, and it has its initial descriptor again.
	EXPECT_EQ(events, std::vector<std::string>{ "s.a closed -5" });
	EXPECT_EQ(peer->a.peer, &null_interface);
	EXPECT_EQ(peer->a.desc, &a_bare);
	EXPECT_EQ(sender->refcnt.count, 0) << "the restart dropped the peer's hold on the sender";
	// Restarted means usable again: plugged anew it answers as before.
	interface_plug_both(&peer->a, &sender->a);
	interface_close(&peer->a, -6);
	EXPECT_EQ(events.back(), "s.a closed -6");
	interface_unplug(&peer->a);
	interface_unplug(&sender->a);
}

TEST_F(interfaces, close_reaches_handler_and_unplugged_close_is_swallowed) {
	node* x = make('x', &a_closing, &b_recording);
	node* y = make('y', &a_closing, &b_recording);
	interface_plug_both(&x->a, &y->a);
	interface_shutdown(&x->a, -7);
	// y heard it and shut its side down; the close it sent back met x's
	// nullified interface.
	EXPECT_EQ(events, std::vector<std::string>{ "y.a closed -7" });
	EXPECT_EQ(x->a.desc, &null_interface_desc);
	interface_restart(&x->a, 0);
	EXPECT_EQ(x->a.desc, &a_closing);
	// Shutting down an unplugged interface talks to the null interface.
	interface_shutdown(&x->a, -8);
	EXPECT_EQ(events.size(), 1u);
	x->a.desc = x->a.initial_desc;
}

TEST_F(interfaces, pass_through_chain_is_followed_to_its_end) {
	// s.a -> n1.a, n1 passes to n1.b -> n2.a, n2 passes to n2.b -> t.a
	node* s = make('s', &a_recording, &b_recording);
	node* n1 = make('1', &a_through_b, &b_recording);
	node* n2 = make('2', &a_through_b, &b_recording);
	node* t = make('7', &a_answers_ping, &b_recording);
	interface_plug_both(&s->a, &n1->a);
	interface_plug_both(&n1->b, &n2->a);
	interface_plug_both(&n2->b, &t->a);
	EXPECT_EQ(test_ping(&s->a, 4), 47) << "answered by the object at the end of the chain";
	// The answering interface came back held and was released.
	EXPECT_EQ(s->refcnt.count, 1);
	EXPECT_EQ(n1->refcnt.count, 2);
	EXPECT_EQ(n2->refcnt.count, 2);
	EXPECT_EQ(t->refcnt.count, 1);

	// The first object in the chain that handles the operation answers.
	n2->a.desc = &a_answers_ping;
	EXPECT_EQ(test_ping(&s->a, 4), 42);
	n2->a.desc = &a_through_b;

	// An end that does not handle it gives the default.
	interface_unplug(&n2->b);
	interface_unplug(&t->a);
	EXPECT_EQ(test_ping(&s->a, 4), PING_UNANSWERED);

	// The other way round, through a pass-through from b to a.
	n1->b.desc = &b_through_a;
	EXPECT_EQ(test_ping(&n2->a, 3), PING_UNANSWERED) << "s does not answer pings";
	s->a.desc = &a_answers_ping;
	EXPECT_EQ(test_ping(&n2->a, 3), 30 + 's' - '0');
	s->a.desc = &a_recording;
	n1->b.desc = &b_recording;

	interface_unplug(&s->a);
	interface_unplug(&n1->a);
	interface_unplug(&n1->b);
	interface_unplug(&n2->a);
	EXPECT_TRUE(events.empty());
}

TEST_F(interfaces, shutdown_many_closes_each_peer_once) {
	// m's two interfaces are plugged to the two ends of o.
	node* m = make('m', &a_recording, &b_recording);
	node* o = make('o', &a_closing, &b_closing);
	interface_plug_both(&m->a, &o->a);
	interface_plug_both(&m->b, &o->b);
	interface_shutdown_many(-9, &m->a, &m->b, nullptr);
	// Each end of o heard one close; what o sent back met m's nullified
	// interfaces, so nothing reached m.
	EXPECT_EQ(events, (std::vector<std::string>{ "o.a closed -9", "o.b closed -9" }));
	EXPECT_EQ(m->a.desc, &null_interface_desc);
	EXPECT_EQ(m->b.desc, &null_interface_desc);
	interface_restart_many(0, &m->a, &m->b, nullptr);
	EXPECT_EQ(m->a.desc, &a_recording);
	EXPECT_EQ(m->b.desc, &b_recording);
	EXPECT_EQ(events.size(), 2u);
}

TEST_F(interfaces, insert_splices_an_object_between_two) {
	node* upper = make('u', &a_recording, &b_recording);
	node* lower = make('l', &a_recording, &b_recording);
	node* mid = make('m', &a_recording, &b_recording);
	interface_plug_both(&upper->a, &lower->a);
	interface_insert(&upper->a, &mid->a, &mid->b);
	EXPECT_EQ(upper->a.peer, &mid->a);
	EXPECT_EQ(mid->a.peer, &upper->a);
	EXPECT_EQ(mid->b.peer, &lower->a);
	EXPECT_EQ(lower->a.peer, &mid->b);
	EXPECT_EQ(mid->refcnt.count, 2);
	EXPECT_EQ(lower->refcnt.count, 1);
	EXPECT_EQ(upper->refcnt.count, 1);
	interface_unplug(&upper->a);
	interface_unplug(&mid->a);
	interface_unplug(&mid->b);
	interface_unplug(&lower->a);
}
