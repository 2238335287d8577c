// DNS: name encoding and bounded decoding, the search-list format, and the
// resolver over the test network device (search suffixes, CNAME chains,
// reply checks, retransmission).
#include "stack_fixture.h"

#include <string>

#include "core/errno.h"
#include "core/interface.h"
#include "core/resolv.h"
#include "core/setting_types.h"
#include "core/socket.h"
#include "net/dns.h"
#include "net/ipv4.h"
#include "net/neighbour.h"

using namespace net_test;
using namespace nimb;

namespace {

// Error numbers are negative and keep the POSIX code in the top byte of their magnitude:
// -0x16000001 gives 0x16. Zero and positive results, such as lengths, give 0.
int posix(int rc) { return rc < 0 ? static_cast<int>(static_cast<uint32_t>(-rc) >> 24) : 0; }

bytes wire(const std::string& s) { return bytes(s.begin(), s.end()); }

// Failure comes back as text, "error" and the POSIX code, so one string comparison covers both
// outcomes. The buffer has room for the longest legal name.
std::string decode(const bytes& b, size_t offset) {
	dns_name n = { b.data(), offset, b.size() };
	char text[300];
	int rc = dns_decode_name(&n, text, sizeof(text));
	return rc < 0 ? "error " + std::to_string(posix(rc)) : std::string(text);
}

TEST(dns_name, encoding) {
	// The escapes are octal, so \77 is a label length of 63. The explicit string lengths keep the
	// closing zero byte: boot.test takes 5 + 5 + 1 = 11 bytes.
	struct {
		std::string text;
		int posix_rc;
		std::string encoded;
	} cases[] = {
		{ "boot.test", 0, std::string("\4boot\4test\0", 11) },
		{ "boot.test.", 0, std::string("\4boot\4test\0", 11) },
		{ ".", 0, std::string("\0", 1) },
		{ "a..b", POSIX_EINVAL, "" },
		{ ".a", POSIX_EINVAL, "" },
		{ "a.b..", POSIX_EINVAL, "" },
		{ "", POSIX_EINVAL, "" },
		{ std::string(63, 'x') + ".y", 0, "\77" + std::string(63, 'x') + std::string("\1y\0", 3) },
	};
	for (auto& c : cases) {
		uint8_t buf[300];
		dns_name n = { buf, 0, sizeof(buf) };
		int rc = dns_encode_name(c.text.c_str(), &n);
		EXPECT_EQ(posix(rc), c.posix_rc) << c.text;
		if (rc >= 0)
			EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(rc)), c.encoded) << c.text;
	}
	// 63 is the longest label, because the top two bits of a length byte mark other kinds of entry
	// and 64 would set one of them.
	std::string long_label = std::string(64, 'x') + ".test";
	uint8_t buf[300];
	dns_name n = { buf, 0, sizeof(buf) };
	EXPECT_EQ(posix(dns_encode_name(long_label.c_str(), &n)), POSIX_EINVAL);
	// Measuring writes nothing and still tells the full length.
	uint8_t small[3] = { 0xee, 0xee, 0xee };
	// The stated capacity is 2 while the array has 3 bytes, so the last one reveals a write past
	// the limit.
	dns_name s = { small, 0, 2 };
	EXPECT_EQ(dns_encode_name("boot.test", &s), 11);
	EXPECT_EQ(small[2], 0xee);
}

TEST(dns_name, decoding_follows_backward_pointers_and_rejects_the_rest) {
	// 0: "test", 6: "boot" -> 0, 13: pointer to 6
	bytes msg = wire(std::string("\4test\0\4boot\300\0\300\6", 15));
	EXPECT_EQ(decode(msg, 0), "test");
	EXPECT_EQ(decode(msg, 6), "boot.test");
	// This takes two hops: 13 leads to "boot" at 6, whose own pointer leads to "test" at 0.
	EXPECT_EQ(decode(msg, 13), "boot.test");

	struct {
		const char* what;
		bytes msg;
		size_t offset;
	} bad[] = {
		{ "pointer to itself", { 0xc0, 0x00 }, 0 },
		{ "pointer forward", { 0xc0, 0x02, 1, 'a', 0 }, 0 },
		// "a" then a pointer back to it: a loop through backward pointers.
		{ "loop", { 1, 'a', 0xc0, 0x00, 0xc0, 0x02 }, 4 },
		{ "pointer out of the message", { 1, 'a', 0, 0xc0, 0x3f, 0xc0, 0x03 }, 5 },
		{ "truncated pointer", { 1, 'a', 0xc0 }, 0 },
		{ "label past the end", { 5, 'a', 'b' }, 0 },
		{ "no end", { 1, 'a' }, 0 },
		{ "reserved label kind", { 0x40, 'a', 0 }, 0 },
	};
	// Every malformed form must give the same error, not the part of the name decoded before the
	// fault.
	for (auto& b : bad)
		EXPECT_EQ(decode(b.msg, b.offset), "error " + std::to_string(POSIX_EINVAL)) << b.what;

	// Pointers may not build a name beyond 255 bytes: 63-byte labels
	// chained backwards, five deep.
	bytes chain;
	// The names start at 0, 65, 131, 197 and 263: the first takes 64 bytes plus a zero, the later
	// ones 64 plus a two-byte pointer.
	std::vector<size_t> starts;
	for (int i = 0; i < 5; i++) {
		size_t at = chain.size();
		chain.push_back(63);
		chain.insert(chain.end(), 63, 'x');
		if (i == 0) {
			chain.push_back(0);
		} else {
			chain.push_back(0xc0);
			// One byte is enough for the target because the highest offset pointed to is 197. A
			// longer chain would also need offset bits in the byte before.
			chain.push_back(static_cast<uint8_t>(starts.back()));
		}
		starts.push_back(at);
	}
	ASSERT_LT(starts.back(), 0x3fffu);
	// Three labels decode to 3 * 63 characters and 2 dots, 191 in all. Five would need 5 * 64 + 1
	// = 321 encoded bytes, over the limit, although each pointer is valid by itself.
	EXPECT_EQ(decode(chain, starts[2]).size(), 3u * 63 + 2);
	EXPECT_EQ(decode(chain, starts[4]), "error " + std::to_string(POSIX_EINVAL));
}

TEST(dns_name, compare_and_copy) {
	bytes a = wire(std::string("\4Boot\4TEST\0", 11));
	bytes b = wire(std::string("\4test\0\4boot\300\0", 13));
	bytes c = wire(std::string("\4boat\4test\0", 11));
	dns_name na = { a.data(), 0, a.size() }, nb = { b.data(), 6, b.size() }, nc = { c.data(), 0, c.size() };
	// Names are equal regardless of letter case and of compression: one side is written out in
	// full, the other ends in a pointer.
	EXPECT_EQ(dns_compare(&na, &nb), 0);
	EXPECT_EQ(posix(dns_compare(&na, &nc)), POSIX_ENOENT);
	bytes bad = { 0xc0, 0 };
	dns_name nbad = { bad.data(), 0, bad.size() };
	// A name that cannot be decoded gives a different error from a plain mismatch, so callers can
	// tell them apart.
	EXPECT_EQ(posix(dns_compare(&na, &nbad)), POSIX_EINVAL);

	uint8_t out[32];
	dns_name target = { out, 0, sizeof(out) };
	// The copy is written out in full: 7 bytes at the source, label and pointer, become 11.
	ASSERT_EQ(dns_copy_name(&nb, &target), 11);
	EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 11), std::string("\4boot\4test\0", 11));
}

TEST(dns_name, search_list_format) {
	// As in a DHCP search-list option: the second name compressed onto the first.
	bytes raw = wire(std::string("\3lab\7example\0\0\4boot\300\4", 21));
	char text[64];
	int rc = setting_type_format(&setting_type_dnssl, raw.data(), raw.size(), text, sizeof(text));
	ASSERT_GT(rc, 0);
	EXPECT_EQ(std::string(text), "lab.example boot.example");
	EXPECT_EQ(rc, static_cast<int>(std::string(text).size()));
	bytes looping = { 0xc0, 0x00 };
	EXPECT_EQ(posix(setting_type_format(&setting_type_dnssl, looping.data(), looping.size(), text, sizeof(text))),
		  POSIX_EINVAL);
}

const bytes OUR_IP = ip(192, 0, 2, 2);
const bytes SERVER_IP = ip(192, 0, 2, 1);

// The checksum stays zero, which in UDP over IPv4 means that none was computed.
bytes udp(uint16_t sport, uint16_t dport, const bytes& payload) {
	bytes u(8, 0);
	put16(u, 0, sport);
	put16(u, 2, dport);
	put16(u, 4, static_cast<uint16_t>(8 + payload.size()));
	u.insert(u.end(), payload.begin(), payload.end());
	return u;
}

struct sent_query {
	uint16_t sport;
	bytes dest;
	uint16_t id;
	std::string name;
	uint16_t type;
};

// Receives the resolver's result through its interface. The initial rc of 1 differs from success,
// so a close that did not happen cannot pass for one with result 0.
struct resolution_sink {
	object_interface intf;
	socket_address answer = {};
	bool done = false;
	bool closed = false;
	int rc = 1;
};
void sink_done(resolution_sink* s, socket_address* sa) {
	s->answer = *sa;
	s->done = true;
}
// Records the result before shutting the interface down with the same code.
void sink_close(resolution_sink* s, int rc) {
	s->closed = true;
	s->rc = rc;
	interface_shutdown(&s->intf, rc);
}
// Connects the two interface operations to the functions above; the descriptor below ties this
// table to the intf member.
constexpr interface_operation sink_ops[] = {
	INTF_OP(resolution_done, resolution_sink, sink_done),
	INTF_OP(interface_close, resolution_sink, sink_close),
};
constexpr interface_descriptor sink_desc = INTF_DESC(resolution_sink, intf, sink_ops);

// A record: the name as a pointer to the question name (offset 12).
bytes record(const bytes& name, uint16_t type, const bytes& data, uint16_t rclass = 1) {
	bytes r = name;
	// Type, class, a four-byte lifetime left at zero, and the data length make up the 10 fixed
	// bytes between name and data.
	bytes fixed(10, 0);
	put16(fixed, 0, type);
	put16(fixed, 2, rclass);
	put16(fixed, 8, static_cast<uint16_t>(data.size()));
	r.insert(r.end(), fixed.begin(), fixed.end());
	r.insert(r.end(), data.begin(), data.end());
	return r;
}
// The text must be a valid name, because the result is used directly as the encoded length.
bytes encoded(const char* text) {
	uint8_t buf[300];
	dns_name n = { buf, 0, sizeof(buf) };
	int rc = dns_encode_name(text, &n);
	return bytes(buf, buf + rc);
}

class dns_test : public stack_fixture {
protected:
	// The base fixture must be set up before a host can be added. The "test" domain is what turns
	// "boot" into "boot.test" in the cases below.
	void SetUp() override {
		stack_fixture::SetUp();
		dev = &add_host(SERVER_IP);
		configure(dev->netdev, "netmask", "255.255.255.0");
		configure(dev->netdev, "dns", "192.0.2.1");
		configure(dev->netdev, "domain", "test");
		interface_init(&sink.intf, &sink_desc, nullptr);
	}
	void TearDown() override {
		// A request still open at the end of a test is closed before the fixture beneath it is
		// torn down.
		if (!sink.closed)
			interface_close(&sink.intf, 0);
		stack_fixture::TearDown();
	}
	// The port is an arbitrary marker that must come back in the answer. Advancing one tick lets
	// the query go out.
	void resolve(const char* name) {
		socket_address sa = {};
		sa.port = 0x1234;
		ASSERT_EQ(dns_resolve(&sink.intf, name, &sa), 0);
		advance(1);
	}
	std::vector<sent_query> queries() const {
		std::vector<sent_query> out;
		for (const bytes& f : dev->sent) {
			// Keeps IPv4 UDP frames to port 53 that are long enough for a DNS header: 14 + 20 + 8
			// = 42 bytes come before it. Other traffic on the device is skipped.
			if (f.size() < 42 + 12 || get16(f, 12) != 0x0800 || f[23] != 17 || get16(f, 36) != 53)
				continue;
			bytes dns(f.begin() + 42, f.end());
			// The question type has no fixed place, so the name is encoded again to measure it:
			// for boot.test, 11 bytes, the type is at 12 + 11 = 23.
			size_t name_len = encoded(decode(dns, 12).c_str()).size();
			out.push_back({ get16(f, 34), bytes(f.begin() + 30, f.begin() + 34), get16(dns, 0), decode(dns, 12),
					get16(dns, 12 + name_len) });
		}
		return out;
	}
	// A reply to the last query with the given answers.
	void reply(const std::vector<bytes>& answers, int id_delta = 0, uint16_t sport = 53, uint16_t flags = 0x8180) {
		auto q = queries();
		ASSERT_FALSE(q.empty());
		// The reply is built from a copy of the last frame sent, so that frame must be the query.
		// Question and id carry over; only the id, flags and answer count are rewritten.
		const bytes& f = dev->sent.back();
		bytes dns(f.begin() + 42, f.end());
		put16(dns, 0, static_cast<uint16_t>(q.back().id + id_delta));
		put16(dns, 2, flags);
		put16(dns, 6, static_cast<uint16_t>(answers.size()));
		for (auto& a : answers)
			dns.insert(dns.end(), a.begin(), a.end());
		inject(*dev, ether(mac(1), mac(9), 0x0800,
				   ipv4_packet({ SERVER_IP, OUR_IP, 17 }, udp(sport, q.back().sport, dns))));
	}

	recording_device* dev = nullptr;
	resolution_sink sink;
};

// The question name begins right after the 12-byte DNS header, so this pointer is valid in every
// reply built here.
const bytes QNAME = { 0xc0, 12 };

TEST_F(dns_test, single_label_takes_the_domain_and_follows_a_cname_in_the_same_reply) {
	resolve("boot");
	auto q = queries();
	ASSERT_EQ(q.size(), 1u);
	EXPECT_EQ(q[0].name, "boot.test");
	EXPECT_EQ(q[0].type, DNS_TYPE_A);
	EXPECT_EQ(q[0].dest, SERVER_IP);
	EXPECT_NE(q[0].id, 0);

	// Wrong id, wrong source port: dropped, the request goes on.
	reply({ record(QNAME, DNS_TYPE_A, { 6, 6, 6, 6 }) }, 1);
	reply({ record(QNAME, DNS_TYPE_A, { 6, 6, 6, 6 }) }, 0, 5353);
	EXPECT_FALSE(sink.closed);

	bytes alias = encoded("alias.test");
	// Points at the alias inside the first answer: 12 header bytes, 11 of question name, 4 of type
	// and class, then 12 for the record's own pointer and fixed fields give offset 39.
	bytes target_name = { 0xc0, static_cast<uint8_t>(12 + 11 + 4 + 12) };
	reply({ record(QNAME, DNS_TYPE_CNAME, alias), record(target_name, DNS_TYPE_A, { 192, 0, 2, 77 }) });
	ASSERT_TRUE(sink.done);
	EXPECT_EQ(sink.answer.family, SA_FAMILY_IPV4);
	EXPECT_EQ(sink.answer.address.ipv4[3], 77);
	// The reply carries no port, so this is the value passed in with the request.
	EXPECT_EQ(sink.answer.port, 0x1234);
	EXPECT_TRUE(sink.closed);
	EXPECT_EQ(sink.rc, 0);
}

// An empty reply moves the request from an address query to a CNAME query for the same name. With
// a single suffix, the second empty reply ends it.
TEST_F(dns_test, without_answers_types_fall_back_then_the_search_list_runs_out) {
	resolve("boot");
	reply({});
	reply({});
	auto q = queries();
	ASSERT_EQ(q.size(), 2u);
	EXPECT_EQ(q[1].name, "boot.test");
	EXPECT_EQ(q[1].type, DNS_TYPE_CNAME);
	EXPECT_TRUE(sink.closed);
	EXPECT_EQ(posix(sink.rc), POSIX_ENXIO);
	// The bare name was never asked.
	for (auto& e : q)
		EXPECT_NE(e.name, "boot");
}

TEST_F(dns_test, every_search_suffix_is_tried_in_turn) {
	// A compressed list, as DHCP carries it: "a.test", "b.test".
	bytes raw = wire(std::string("\1a\4test\0\1b\300\2", 12));
	const setting* s = setting_find_by_name("dnssl");
	ASSERT_NE(s, nullptr);
	ASSERT_EQ(settings_store(netdev_settings_block(dev->netdev), s, raw.data(), raw.size()), 0);
	resolve("boot");
	// Two suffixes with two query types each make four questions, and so four empty replies.
	for (int i = 0; i < 4; i++)
		reply({});
	std::vector<std::string> asked;
	for (auto& q : queries())
		asked.push_back(q.name + "/" + std::to_string(q.type));
	// The "test" domain set for the device does not appear: with a search list stored, its
	// suffixes are used instead.
	EXPECT_EQ(asked, (std::vector<std::string>{ "boot.a.test/1", "boot.a.test/5", "boot.b.test/1", "boot.b.test/5" }));
	EXPECT_TRUE(sink.closed);
	EXPECT_EQ(posix(sink.rc), POSIX_ENXIO);
}

TEST_F(dns_test, a_dotted_name_ignores_the_search_list_and_a_forward_pointer_is_dropped) {
	resolve("boot.example");
	auto q = queries();
	ASSERT_EQ(q.size(), 1u);
	EXPECT_EQ(q[0].name, "boot.example");
	bytes forward = { 0xc0, 0xff };
	reply({ record(forward, DNS_TYPE_A, { 1, 2, 3, 4 }) });
	// An address record with two data bytes is dropped like the bad pointer before it. Neither
	// uses up the request, which then accepts the correct reply.
	reply({ record(QNAME, DNS_TYPE_A, { 1, 2 }) });
	EXPECT_FALSE(sink.closed);
	reply({ record(QNAME, DNS_TYPE_A, { 1, 2, 3, 4 }) });
	EXPECT_TRUE(sink.done);
}

TEST_F(dns_test, only_an_error_free_response_of_class_in_answers) {
	struct {
		const char* name;
		uint16_t flags;
		uint16_t rclass;
		// Dropped (the same question waits), or taken as a reply
		// without an answer (the next question goes out).
		bool dropped;
	} cases[] = {
		{ "a query, not a response", 0x0100, 1, true },
		{ "a record of class CH", 0x8180, 3, false },
		{ "server failure", 0x8182, 1, false },
		{ "no such name", 0x8183, 1, false },
		{ "refused", 0x8185, 1, false },
	};
	// The number of queries tells the outcomes apart: one means the reply was ignored, two that
	// the resolver went on to the CNAME question. In neither case may the address in the reply be
	// reported.
	for (auto& c : cases) {
		SCOPED_TRACE(c.name);
		resolve("boot.example");
		reply({ record(QNAME, DNS_TYPE_A, { 6, 6, 6, 6 }, c.rclass) }, 0, 53, c.flags);
		EXPECT_FALSE(sink.done);
		EXPECT_FALSE(sink.closed);
		auto q = queries();
		ASSERT_EQ(q.size(), c.dropped ? 1u : 2u);
		EXPECT_EQ(q.back().type, c.dropped ? DNS_TYPE_A : DNS_TYPE_CNAME);
		if (c.dropped) {
			// The request still takes the real answer.
			reply({ record(QNAME, DNS_TYPE_A, { 192, 0, 2, 9 }) });
			EXPECT_TRUE(sink.done);
			EXPECT_EQ(sink.answer.address.ipv4[3], 9);
		}
		if (!sink.closed)
			interface_close(&sink.intf, 0);
		advance(1);
		// The sink is rebuilt in place so that each case starts with clear flags and a fresh
		// interface. It has to be closed by now, and the sent frames are cleared so that counts
		// start from zero.
		sink.~resolution_sink();
		new (&sink) resolution_sink();
		interface_init(&sink.intf, &sink_desc, nullptr);
		dev->sent.clear();
	}
}

TEST_F(dns_test, cname_loops_end_with_eloop) {
	resolve("a.test");
	for (int i = 0; i < 40 && !sink.closed; i++) {
		// The alias alternates, so a.test leads to b.test and back again. The limit of 40 rounds
		// keeps a resolver that follows the loop forever from hanging the test.
		bytes self = encoded(i % 2 ? "a.test" : "b.test");
		reply({ record(QNAME, DNS_TYPE_CNAME, self) });
	}
	EXPECT_TRUE(sink.closed);
	EXPECT_EQ(posix(sink.rc), POSIX_ELOOP);
}

TEST_F(dns_test, retransmits_with_the_same_id_then_times_out) {
	resolve("boot.example");
	advance(300);
	auto q = queries();
	ASSERT_GE(q.size(), 2u);
	// Repeating the id means that a late reply to the first copy still matches the request.
	EXPECT_EQ(q[1].id, q[0].id);
	EXPECT_EQ(q[1].name, q[0].name);
	for (int i = 0; i < 16; i++)
		advance(10240);
	EXPECT_TRUE(sink.closed);
	EXPECT_EQ(posix(sink.rc), POSIX_ETIMEDOUT);
}

TEST_F(dns_test, an_overlong_label_fails_before_anything_is_sent) {
	std::string name = std::string(64, 'x') + ".test";
	socket_address sa = {};
	// The error comes straight from the call, so resolve(), which expects success, cannot be used.
	// The tick that follows shows that no query was left waiting to be sent.
	EXPECT_EQ(posix(dns_resolve(&sink.intf, name.c_str(), &sa)), POSIX_EINVAL);
	advance(1);
	EXPECT_TRUE(queries().empty());
}

} // namespace
