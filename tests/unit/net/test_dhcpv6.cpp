// The DHCPv6 client: what it sends in each state, the checks a reply must
// pass (the classes of overflow and confusion of published attacks on
// firmware clients), and the "dhcpv6" block a reply becomes.
#include "ipv6_fixture.h"

#include <map>

#include "core/crc32.h"
#include "core/errno.h"
#include "core/strerror.h"
#include "net/ipv6/dhcpv6.h"

using namespace net_test;
using namespace nimb;

namespace {

const bytes SERVER = in6("fe80::9");
const bytes OUR_LL = in6("fe80::ff:fe00:1");
// Both identifiers start with a two-byte DUID type. Type 3 is followed by hardware type 1 and a
// six-byte link-layer address; type 4 is followed by the 16 bytes of a UUID, 18 bytes in all.
const bytes SERVER_DUID = { 0, 3, 0, 1, 2, 0, 0, 0, 0, 9 };
const bytes UUID_DUID = { 0, 4, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc,
	0xde, 0xf0 };

// Encodes one option as a two-byte code, a two-byte length and the data. The length leaves out the
// four header bytes, so option(13, {0, 2}) has length 2 and takes 6 bytes.
bytes option(uint16_t code, const bytes& data) {
	bytes o(4, 0);
	put16(o, 0, code);
	put16(o, 2, static_cast<uint16_t>(data.size()));
	o.insert(o.end(), data.begin(), data.end());
	return o;
}

bytes be32(uint32_t v) {
	return { static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
		static_cast<uint8_t>(v) };
}

// The text follows the two-byte code without a terminator, since the option length already marks
// its end.
bytes status(uint16_t code, const char* text = "") {
	bytes s = { static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code) };
	s.insert(s.end(), text, text + std::strlen(text));
	return option(13, s);
}

// The fixed part is 24 bytes: the address, then the preferred and valid lifetimes. Options placed
// in inner belong to this address alone.
bytes iaaddr(const char* address, const bytes& inner = {}) {
	return option(5, concat({ in6(address), be32(3600), be32(7200), inner }));
}

// The fixed part is 12 bytes: the IAID and two renewal times, left at zero. The address and status
// options nest behind it.
bytes ia_na(uint32_t iaid, const bytes& inner) { return option(3, concat({ be32(iaid), be32(0), be32(0), inner })); }

// The map holds one value for each code, so a repeated option keeps its last value. Tests for
// absence use count(), because indexing a missing code would insert an empty value.
struct message {
	uint8_t type = 0;
	uint32_t xid = 0;
	std::map<uint16_t, bytes> options;
};

// Meant for messages the client sent: it reads the four header bytes without checking the size.
// The transaction id is the 24 bits after the type, and an option with 18 data bytes moves the
// walk on by 22.
message parse(const bytes& m) {
	message out;
	out.type = m[0];
	out.xid = uint32_t{ m[1] } << 16 | uint32_t{ m[2] } << 8 | m[3];
	for (size_t i = 4; i + 4 <= m.size();) {
		uint16_t code = get16(m, i), len = get16(m, i + 2);
		out.options[code] = bytes(m.begin() + static_cast<long>(i + 4), m.begin() + static_cast<long>(i + 4 + len));
		i += 4 + len;
	}
	return out;
}

class dhcpv6_test : public ipv6_fixture {
protected:
	void SetUp() override {
		ipv6_fixture::SetUp();
		// The IAID is the CRC of the device's MAC address. Computing it here lets the tests both
		// predict what the client sends and build replies that match it.
		iaid = crc32_reflected_update(0, mac(1).data(), 6);
	}
	// The UUID has to be stored first, because the client makes its identifier from it and refuses
	// to start without one. Advancing by zero ticks lets the first message go out.
	void start(bool stateful) {
		store_uuid();
		ASSERT_EQ(dhcpv6_start(&job.job, dev->netdev, stateful), 0);
		advance(0);
	}
	// The DHCPv6 messages sent, in order.
	std::vector<bytes> sent_messages() const {
		std::vector<bytes> out;
		// Offsets count from the Ethernet header: 14 + 6 is the next-header byte, 14 + 40 + 2 the
		// UDP destination port, and 14 + 40 + 8 = 62 the start of the DHCPv6 message.
		for (const bytes& f : sent6())
			if (f[20] == 17 && get16(f, 56) == 547)
				out.emplace_back(f.begin() + 62, f.end());
		return out;
	}
	// With nothing sent, the expectation fails and an empty message is returned, so back() is not
	// called on an empty vector.
	message last() const {
		auto all = sent_messages();
		EXPECT_FALSE(all.empty());
		return all.empty() ? message{} : parse(all.back());
	}
	// Answers the latest message by reusing its transaction id. A nonzero xid_delta makes the
	// reply belong to another exchange; only the low 24 bits of the sum are sent.
	void reply(uint8_t type, const bytes& options, uint32_t xid_delta = 0) {
		uint32_t xid = last().xid + xid_delta;
		bytes m = { type, static_cast<uint8_t>(xid >> 16), static_cast<uint8_t>(xid >> 8), static_cast<uint8_t>(xid) };
		m.insert(m.end(), options.begin(), options.end());
		inject6(ipv6_packet(SERVER, OUR_LL, 17, udp6(SERVER, OUR_LL, 547, 546, m)));
		// A new state sends at the next timer step.
		advance(0);
	}
	// Serves as both advertisement and final reply, since the two carry the same identifiers and
	// address here.
	bytes good_advertise() const {
		return concat({ option(1, UUID_DUID), option(2, SERVER_DUID), ia_na(iaid, iaaddr("2001:db8:1::100")) });
	}

	uint32_t iaid = 0;
};

TEST_F(dhcpv6_test, a_stateful_exchange_leases_an_address_and_keeps_the_options) {
	start(true);
	ASSERT_EQ(sent_messages().size(), 1u);
	const bytes frame = sent6().back();
	// The multicast MAC is 33:33 followed by the last four bytes of the group address: ff02::1:2
	// ends in 00 01 00 02.
	EXPECT_EQ(bytes(frame.begin(), frame.begin() + 6), (bytes{ 0x33, 0x33, 0, 1, 0, 2 }));
	EXPECT_EQ(ntoa6(frame.data() + 22), "fe80::ff:fe00:1");
	EXPECT_EQ(ntoa6(frame.data() + 38), "ff02::1:2");
	EXPECT_EQ(get16(frame, 54), 546);
	// The sum covers the datagram with its checksum field filled in, so a correct checksum brings
	// the result to zero.
	EXPECT_EQ(ipv6_sum(OUR_LL, in6("ff02::1:2"), 17, bytes(frame.begin() + 54, frame.end())), 0);

	message solicit = last();
	EXPECT_EQ(solicit.type, DHCPV6_SOLICIT);
	EXPECT_EQ(solicit.options[1], UUID_DUID);
	EXPECT_EQ(solicit.options.count(2), 0u);
	// A solicitation asks for any address, so its IA_NA is just the 12 fixed bytes.
	EXPECT_EQ(solicit.options[3], concat({ be32(iaid), be32(0), be32(0) }));
	// The option request lists two-byte codes: DNS servers, search list, boot file URL and boot
	// file parameters.
	EXPECT_EQ(solicit.options[6], (bytes{ 0, 23, 0, 24, 0, 59, 0, 60 }));
	// After the enterprise number comes a two-byte length, 32, which must equal the length of the
	// string below. Options 61 and 62 repeat its architecture (7) and its interface version (3.10)
	// in binary.
	bytes vendor = concat({ be32(343), bytes{ 0, 32 } });
	const char* pxe = "PXEClient:Arch:00007:UNDI:003010";
	vendor.insert(vendor.end(), pxe, pxe + 32);
	EXPECT_EQ(solicit.options[16], vendor);
	EXPECT_EQ(solicit.options[61], (bytes{ 0, 7 }));
	EXPECT_EQ(solicit.options[62], (bytes{ 1, 3, 10 }));
	EXPECT_EQ(solicit.options[15], (bytes{ 0, 4, 'N', 'i', 'm', 'b' }));
	EXPECT_EQ(solicit.options[8], (bytes{ 0, 0 }));

	reply(DHCPV6_ADVERTISE, good_advertise());
	message request = last();
	EXPECT_EQ(request.type, DHCPV6_REQUEST);
	EXPECT_EQ(request.xid, solicit.xid);
	EXPECT_EQ(request.options[2], SERVER_DUID);
	// The request names the advertised address but sends zero lifetimes, not the 3600 and 7200 the
	// server offered.
	EXPECT_EQ(request.options[3], concat({ be32(iaid), be32(0), be32(0),
					   option(5, concat({ in6("2001:db8:1::100"), be32(0), be32(0) })) }));

	const char* url = "http://[2001:db8:1::1]/boot.efi";
	reply(DHCPV6_REPLY, concat({ good_advertise(), option(23, in6("2001:db8:1::53")),
				    option(59, bytes(url, url + std::strlen(url))) }));
	ASSERT_TRUE(job.closed);
	EXPECT_EQ(job.rc, 0);
	EXPECT_EQ(shown("net0.dhcpv6", "ip6"), "2001:db8:1::100");
	EXPECT_EQ(shown("net0.dhcpv6", "dns6"), "2001:db8:1::53");
	// The URL is looked up on the device's own block, while the address and DNS server above are
	// read from its dhcpv6 child.
	EXPECT_EQ(shown("net0", "filename"), url);
	EXPECT_EQ(routes(), "net0: 2001:db8:1::100/64\nnet0: fe80::ff:fe00:1/64\n");
}

TEST_F(dhcpv6_test, replies_that_fail_a_check_are_dropped) {
	start(true);
	bytes client = option(1, UUID_DUID);
	bytes server = option(2, SERVER_DUID);
	bytes good_ia = ia_na(iaid, iaaddr("2001:db8:1::100"));
	bytes long_duid(200, 0xaa);
	// An IA_NA whose address option claims more than the IA_NA holds,
	// running into the option after it.
	bytes nested_past = ia_na(iaid, iaaddr("2001:db8:1::100"));
	// Offset 18 is the inner option's length field: 4 bytes of outer header, 12 of fixed IA_NA
	// data and 2 of inner code. The new value, 44, is the true 24 plus the 20 bytes of the DNS
	// option that follows, so the claimed data still lies inside the message.
	put16(nested_past, 4 + 12 + 2, 24 + 20);
	nested_past = concat({ nested_past, option(23, in6("2001:db8:1::53")) });
	// An option whose length runs past the message.
	bytes overlong = option(23, bytes(4, 0));
	// The option claims 65535 bytes but has 4. Placed first, it ends the walk before the valid
	// options are reached.
	put16(overlong, 2, 0xffff);
	// The order matters at the end: the session later closes with the error of the last entry, so
	// a new case belongs before "no addresses".
	struct {
		const char* name;
		uint8_t type;
		bytes options;
		uint32_t xid_delta;
		int rc;
	} cases[] = {
		{ "another transaction", DHCPV6_ADVERTISE, concat({ client, server, good_ia }), 1, make_error(POSIX_EINVAL, FILENO_dhcpv6, 3) },
		{ "no client identifier", DHCPV6_ADVERTISE, concat({ server, good_ia }), 0, make_error(POSIX_ENOENT, FILENO_dhcpv6, 8) },
		{ "another client", DHCPV6_ADVERTISE, concat({ option(1, SERVER_DUID), server, good_ia }), 0, make_error(POSIX_EINVAL, FILENO_dhcpv6, 8) },
		{ "a reply in place of an advertisement", DHCPV6_REPLY, concat({ client, server, good_ia }), 0, make_error(POSIX_ENOTTY, FILENO_dhcpv6) },
		{ "another IAID", DHCPV6_ADVERTISE, concat({ client, server, ia_na(iaid + 1, iaaddr("2001:db8:1::100")) }), 0, make_error(POSIX_EINVAL, FILENO_dhcpv6, 5) },
		{ "no IA_NA", DHCPV6_ADVERTISE, concat({ client, server }), 0, make_error(POSIX_ENOENT, FILENO_dhcpv6, 4) },
		{ "short IA_NA", DHCPV6_ADVERTISE, concat({ client, server, option(3, be32(iaid)) }), 0, make_error(POSIX_EINVAL, FILENO_dhcpv6, 4) },
		{ "IA_NA without address", DHCPV6_ADVERTISE, concat({ client, server, ia_na(iaid, {}) }), 0, make_error(POSIX_ENOENT, FILENO_dhcpv6, 6) },
		{ "short address", DHCPV6_ADVERTISE, concat({ client, server, ia_na(iaid, option(5, in6("2001:db8::1"))) }), 0, make_error(POSIX_EINVAL, FILENO_dhcpv6, 6) },
		{ "address past its IA_NA", DHCPV6_ADVERTISE, concat({ client, server, nested_past }), 0, make_error(POSIX_ENOENT, FILENO_dhcpv6, 6) },
		{ "status in the address", DHCPV6_ADVERTISE, concat({ client, server, ia_na(iaid, iaaddr("2001:db8:1::100", status(3))) }), 0, make_error(POSIX_EPROTO, FILENO_dhcpv6, 3) },
		{ "server identifier too long", DHCPV6_ADVERTISE, concat({ client, option(2, long_duid), good_ia }), 0, make_error(POSIX_EINVAL, FILENO_dhcpv6, 7) },
		{ "empty server identifier", DHCPV6_ADVERTISE, concat({ client, option(2, {}), good_ia }), 0, make_error(POSIX_EINVAL, FILENO_dhcpv6, 7) },
		{ "overlong option hides the rest", DHCPV6_ADVERTISE, concat({ overlong, client, server, good_ia }), 0, make_error(POSIX_ENOENT, FILENO_dhcpv6, 8) },
		{ "short status code", DHCPV6_ADVERTISE, concat({ client, server, option(13, bytes{ 0 }), good_ia }), 0, make_error(POSIX_EINVAL, FILENO_dhcpv6, 2) },
		// Leases no host may have: the link-local one would displace ours.
		{ "a group lease", DHCPV6_ADVERTISE, concat({ client, server, ia_na(iaid, iaaddr("ff02::1")) }), 0, make_error(POSIX_EINVAL, FILENO_dhcpv6, 9) },
		{ "a loopback lease", DHCPV6_ADVERTISE, concat({ client, server, ia_na(iaid, iaaddr("::1")) }), 0, make_error(POSIX_EINVAL, FILENO_dhcpv6, 9) },
		{ "an IPv4-mapped lease", DHCPV6_ADVERTISE, concat({ client, server, ia_na(iaid, iaaddr("::ffff:c000:263")) }), 0, make_error(POSIX_EINVAL, FILENO_dhcpv6, 9) },
		{ "a link-local lease", DHCPV6_ADVERTISE, concat({ client, server, ia_na(iaid, iaaddr("fe80::bad")) }), 0, make_error(POSIX_EINVAL, FILENO_dhcpv6, 9) },
		{ "no addresses", DHCPV6_ADVERTISE, concat({ client, server, ia_na(iaid, status(2, "none left")) }), 0, make_error(POSIX_EPROTO, FILENO_dhcpv6, 2) },
	};
	// All cases share one session. Each must leave the client soliciting under the same
	// transaction id, or the next case would fail for the wrong reason.
	for (const auto& c : cases) {
		size_t before = sent_messages().size();
		// Errors are counted by exact code, which shows that the intended check dropped the reply
		// and not some other one.
		int errors = rx_errors(dev->netdev, c.rc);
		reply(c.type, c.options, c.xid_delta);
		EXPECT_EQ(sent_messages().size(), before) << c.name;
		EXPECT_EQ(last().type, DHCPV6_SOLICIT) << c.name;
		EXPECT_FALSE(job.closed) << c.name;
		EXPECT_EQ(rx_errors(dev->netdev, c.rc), errors + 1) << c.name;
	}
	EXPECT_EQ(last().options.count(2), 0u) << "no server recorded";

	// The last recorded failure ends the session at its time-out.
	for (int i = 0; i < 64 && !job.closed; i++)
		advance(1024);
	// The loop above is bounded, so a client that does not time out fails here instead of hanging
	// the run.
	ASSERT_TRUE(job.closed);
	EXPECT_EQ(job.rc, make_error(POSIX_EPROTO, FILENO_dhcpv6, 2));
	// Searching backwards from position 0 can only match at the start, so this compares the prefix
	// and ignores what follows the parenthesis.
	EXPECT_EQ(std::string(nimb::strerror(job.rc)).rfind("No addresses available (", 0), 0u) << nimb::strerror(job.rc);
}

TEST_F(dhcpv6_test, a_stateless_reply_gives_options_without_an_address) {
	start(false);
	message request = last();
	EXPECT_EQ(request.type, DHCPV6_INFORMATION_REQUEST);
	EXPECT_EQ(request.options.count(3), 0u);
	// No IA_NA is included: without a lease to take, the same reply type is accepted with options
	// alone.
	reply(DHCPV6_REPLY, concat({ option(1, UUID_DUID), option(2, SERVER_DUID), option(23, in6("2001:db8:1::53")) }));
	ASSERT_TRUE(job.closed);
	EXPECT_EQ(job.rc, 0);
	EXPECT_EQ(shown("net0.dhcpv6", "dns6"), "2001:db8:1::53");
	setting fetched;
	EXPECT_TRUE(error_is(settings_fetch(settings_find_by_name("net0.dhcpv6"), named("ip6"), nullptr, &fetched, nullptr, 0),
		POSIX_ENOENT));
	// Only the link-local route is left, so the reply added no address.
	EXPECT_EQ(routes(), "net0: fe80::ff:fe00:1/64\n");
}

TEST_F(dhcpv6_test, the_elapsed_time_counts_hundredths_of_a_second) {
	start(false);
	// Waits out the first 1024 ticks, one second, so that the next message must carry a clearly
	// nonzero time.
	while (ticks() < 1024)
		advance(8);
	size_t before = sent_messages().size();
	while (sent_messages().size() == before)
		advance(8);
	// Ticks run at 1024 a second, so tick 1032 gives 103200 / 1024 = 100 hundredths. Stepping by 8
	// ticks, less than one hundredth, keeps this value close to the moment of sending.
	uint64_t elapsed = ticks() * 100 / 1024;
	bytes expected = { static_cast<uint8_t>(elapsed >> 8), static_cast<uint8_t>(elapsed) };
	EXPECT_EQ(last().options[8], expected);
	EXPECT_GE(elapsed, 100u);
}

TEST_F(dhcpv6_test, without_a_uuid_the_client_does_not_start) {
	// Calls the client directly because start() would store a UUID first.
	int rc = dhcpv6_start(&job.job, dev->netdev, true);
	EXPECT_TRUE(error_is(rc, POSIX_ENOENT)) << nimb::strerror(rc);
	EXPECT_TRUE(sent_messages().empty());
}

} // namespace
