// Shared by the IPv6, neighbour-discovery and DHCPv6 tests: IPv6 packet
// builders with independent checksums, and a job peer that records how a
// configuration ended.
#pragma once

#include "stack_fixture.h"

#include "core/interface.h"
#include "net/in.h"
#include "net/ipv6/ipv6.h"

namespace net_test {

inline bytes in6(const char* text) {
	nimb::in6_addr address;
	EXPECT_EQ(nimb::inet6_aton(text, &address), 0) << text;
	return bytes(address.s6_addr, address.s6_addr + 16);
}

inline std::string ntoa6(const uint8_t* address) {
	nimb::in6_addr a;
	std::memcpy(a.s6_addr, address, 16);
	return nimb::inet6_ntoa(&a);
}

// The checksum of a transport message over the IPv6 pseudo-header.
inline uint16_t ipv6_sum(const bytes& src, const bytes& dest, uint8_t next_header, const bytes& message) {
	bytes p(src);
	p.insert(p.end(), dest.begin(), dest.end());
	uint32_t len = static_cast<uint32_t>(message.size());
	bytes tail = { static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16), static_cast<uint8_t>(len >> 8),
		static_cast<uint8_t>(len), 0, 0, 0, next_header };
	p.insert(p.end(), tail.begin(), tail.end());
	p.insert(p.end(), message.begin(), message.end());
	return inet_sum(p.data(), p.size());
}

// A datagram: extension headers (already chained by the caller) before
// the transport message; next_header is the first header's type.
inline bytes ipv6_packet(const bytes& src, const bytes& dest, uint8_t next_header, const bytes& payload,
	uint8_t hop_limit = 255) {
	bytes p(40, 0);
	p[0] = 0x60;
	put16(p, 4, static_cast<uint16_t>(payload.size()));
	p[6] = next_header;
	p[7] = hop_limit;
	std::copy(src.begin(), src.end(), p.begin() + 8);
	std::copy(dest.begin(), dest.end(), p.begin() + 24);
	p.insert(p.end(), payload.begin(), payload.end());
	return p;
}

// An ICMPv6 message with its checksum.
inline bytes icmpv6(const bytes& src, const bytes& dest, uint8_t type, uint8_t code, const bytes& body) {
	bytes m = { type, code, 0, 0 };
	m.insert(m.end(), body.begin(), body.end());
	put16(m, 2, ipv6_sum(src, dest, 58, m));
	return m;
}

// A UDP datagram with its checksum.
inline bytes udp6(const bytes& src, const bytes& dest, uint16_t sport, uint16_t dport, const bytes& payload) {
	bytes u(8, 0);
	put16(u, 0, sport);
	put16(u, 2, dport);
	put16(u, 4, static_cast<uint16_t>(8 + payload.size()));
	u.insert(u.end(), payload.begin(), payload.end());
	put16(u, 6, ipv6_sum(src, dest, 17, u));
	return u;
}

inline bytes concat(std::initializer_list<bytes> parts) {
	bytes out;
	for (const bytes& part : parts)
		out.insert(out.end(), part.begin(), part.end());
	return out;
}

inline bytes mac6(const bytes& group) { return { 0x33, 0x33, group[12], group[13], group[14], group[15] }; }

struct job_recorder;
void job_recorder_close(job_recorder* r, int rc);

struct job_recorder {
	nimb::object_interface job;
	bool closed = false;
	int rc = 1;

	job_recorder();
	void stop() {
		if (!closed)
			nimb::interface_shutdown(&job, 0);
	}
};

inline void job_recorder_close(job_recorder* r, int rc) {
	r->closed = true;
	r->rc = rc;
	nimb::interface_shutdown(&r->job, rc);
}

inline constexpr nimb::interface_operation job_recorder_ops[] = {
	INTF_OP(nimb::interface_close, job_recorder, job_recorder_close),
};
inline constexpr nimb::interface_descriptor job_recorder_desc = INTF_DESC(job_recorder, job, job_recorder_ops);

inline job_recorder::job_recorder() { nimb::interface_init(&job, &job_recorder_desc, nullptr); }

class ipv6_fixture : public stack_fixture {
protected:
	// Device 1 open, the peer 02:00:00:00:00:09 at fe80::9.
	void SetUp() override {
		stack_fixture::SetUp();
		dev = &add_device(1);
		dev->sent.clear();
	}
	void TearDown() override {
		job.stop();
		nimb::settings_clear(nullptr);
		stack_fixture::TearDown();
	}

	// A frame from the peer; to our MAC unless a multicast group is given.
	void inject6(const bytes& packet, const bytes& dest_mac = mac(1)) { inject(*dev, ether(dest_mac, mac(9), 0x86dd, packet)); }
	void inject_icmpv6(const bytes& src, const bytes& dest, uint8_t type, uint8_t code, const bytes& body,
		uint8_t hop_limit = 255) {
		bytes dest_mac = dest[0] == 0xff ? mac6(dest) : mac(1);
		inject6(ipv6_packet(src, dest, 58, icmpv6(src, dest, type, code, body), hop_limit), dest_mac);
	}

	// The frames sent that carry IPv6, as {ethernet header, IPv6 header, payload}.
	std::vector<bytes> sent6() const {
		std::vector<bytes> out;
		for (const bytes& f : dev->sent)
			if (f.size() >= 54 && f[12] == 0x86 && f[13] == 0xdd)
				out.push_back(f);
		return out;
	}
	// The ICMPv6 messages sent of a type.
	std::vector<bytes> sent_icmpv6(uint8_t type) const {
		std::vector<bytes> out;
		for (const bytes& f : sent6())
			if (f[20] == 58 && f.size() > 54 && f[54] == type)
				out.push_back(f);
		return out;
	}

	static const nimb::setting* named(const char* name) {
		const nimb::setting* s = nimb::setting_find_by_name(name);
		EXPECT_NE(s, nullptr) << name;
		return s;
	}
	// A setting's value as text, or "error".
	static std::string shown(const char* block, const char* name) {
		nimb::settings_block* settings = nimb::settings_find_by_name(block);
		if (!settings)
			return "no block";
		char text[256];
		int rc = nimb::settings_fetch_formatted(settings, named(name), nullptr, nullptr, text, sizeof(text));
		return rc < 0 ? "error" : std::string(text);
	}
	static void store_uuid() {
		static constexpr uint8_t uuid[16] = { 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x12, 0x34, 0x56, 0x78,
			0x9a, 0xbc, 0xde, 0xf0 };
		ASSERT_EQ(nimb::settings_store(nullptr, named("uuid"), uuid, sizeof(uuid)), 0);
	}
	std::string routes() {
		output().clear();
		nimb::ipv6_route_print(dev->netdev);
		return lines();
	}

	recording_device* dev = nullptr;
	job_recorder job;
};

} // namespace net_test
