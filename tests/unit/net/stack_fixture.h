// Shared by the tests of the link, ARP, IPv4 and ICMP layers: the test
// network device, wire-format builders, and a leak check that also waits
// out every timer.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/core_fixture.h"
#include "core/device.h"
#include "core/retry.h"
#include "core/settings.h"
#include "net/ethernet.h"
#include "net/ipv4.h"
#include "net/neighbour.h"
#include "net/netdevice.h"
#include "test_netdev.h"

namespace net_test {

using bytes = std::vector<uint8_t>;

using recording_device = netdev_test::test_netdev;

// An independent Internet checksum, for building test packets.
inline uint16_t inet_sum(const uint8_t* data, size_t len) {
	uint32_t sum = 0;
	for (size_t i = 0; i < len; i += 2)
		sum += uint32_t{data[i]} << 8 | (i + 1 < len ? data[i + 1] : 0);
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return static_cast<uint16_t>(~sum);
}

inline void put16(bytes& b, size_t at, uint16_t v) {
	b[at] = static_cast<uint8_t>(v >> 8);
	b[at + 1] = static_cast<uint8_t>(v);
}
inline uint16_t get16(const bytes& b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

inline bytes mac(uint8_t last) { return { 0x02, 0x00, 0x00, 0x00, 0x00, last }; }
inline bytes ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return { a, b, c, d }; }

inline bytes ether(const bytes& dest, const bytes& src, uint16_t type, const bytes& payload) {
	bytes frame(dest);
	frame.insert(frame.end(), src.begin(), src.end());
	frame.push_back(static_cast<uint8_t>(type >> 8));
	frame.push_back(static_cast<uint8_t>(type));
	frame.insert(frame.end(), payload.begin(), payload.end());
	return frame;
}

inline bytes arp_packet(uint16_t op, const bytes& sha, const bytes& spa, const bytes& tha, const bytes& tpa) {
	bytes p = { 0x00, 0x01, 0x08, 0x00, 6, 4, 0, 0 };
	put16(p, 6, op);
	for (const bytes* part : { &sha, &spa, &tha, &tpa })
		p.insert(p.end(), part->begin(), part->end());
	return p;
}

struct ipv4_fields {
	ipv4_fields(bytes src_, bytes dest_, uint8_t protocol_ = 1, uint16_t ident_ = 0x1234)
		: src(std::move(src_)), dest(std::move(dest_)), protocol(protocol_), ident(ident_) {}
	bytes src;
	bytes dest;
	uint8_t protocol;
	uint16_t ident;
	uint16_t frags = 0;
	bytes options;
};

// An IPv4 datagram with a correct header checksum.
inline bytes ipv4_packet(const ipv4_fields& f, const bytes& payload) {
	size_t hlen = 20 + f.options.size();
	bytes p(hlen, 0);
	p[0] = static_cast<uint8_t>(0x40 | (hlen / 4));
	put16(p, 2, static_cast<uint16_t>(hlen + payload.size()));
	put16(p, 4, f.ident);
	put16(p, 6, f.frags);
	p[8] = 64;
	p[9] = f.protocol;
	std::memcpy(&p[12], f.src.data(), 4);
	std::memcpy(&p[16], f.dest.data(), 4);
	std::copy(f.options.begin(), f.options.end(), p.begin() + 20);
	put16(p, 10, inet_sum(p.data(), hlen));
	p.insert(p.end(), payload.begin(), payload.end());
	return p;
}

// An ICMP echo message with a correct checksum.
inline bytes echo_message(uint8_t type, uint16_t ident, uint16_t sequence, const bytes& payload) {
	bytes m = { type, 0, 0, 0, 0, 0, 0, 0 };
	put16(m, 4, ident);
	put16(m, 6, sequence);
	m.insert(m.end(), payload.begin(), payload.end());
	put16(m, 2, inet_sum(m.data(), m.size()));
	return m;
}

class stack_fixture : public netdev_test::netdev_fixture {
protected:
	void TearDown() override {
		while (!devices_.empty())
			destroy(*devices_.back());
		// Partial datagrams and pending resolutions run out.
		drain_timers();
		netdev_fixture::TearDown();
	}

	// A registered Ethernet device with address 02:00:00:00:00:last.
	recording_device& add_device(uint8_t last, bool open = true) { return open ? add_open(last) : add(last); }

	// Device 1 as 192.0.2.2, the host most tests are, with its peer already
	// known at 02:00:00:00:00:09 and nothing sent yet.
	recording_device& add_host(const bytes& peer_ip) {
		recording_device& dev = add_device(1);
		configure(dev.netdev, "ip", "192.0.2.2");
		EXPECT_EQ(nimb::neighbour_define(dev.netdev, &nimb::ipv4_protocol, peer_ip.data(), mac(9).data()), 0);
		dev.sent.clear();
		return dev;
	}

	static void configure(nimb::net_device* netdev, const char* name, const char* value) {
		const nimb::setting* s = nimb::setting_find_by_name(name);
		ASSERT_NE(s, nullptr);
		ASSERT_EQ(nimb::settings_store_formatted(nimb::netdev_settings_block(netdev), s, value), 0);
	}

	// Hands a frame to the device and lets "net_step" take it up.
	static void inject(recording_device& dev, const bytes& frame) {
		dev.rx.push_back(frame);
		nimb::net_poll();
	}

	// Moves the clock and fires every timer that is due.
	static void advance(uint64_t ticks) {
		nimb::host_clock_advance(ticks);
		for (int i = 0; i < 64; i++)
			nimb::retry_timers_poll();
	}
	static void drain_timers() {
		for (int i = 0; i < 32; i++)
			advance(4096);
	}

	// What was printed, with the console's carriage returns taken out.
	static std::string lines() {
		std::string text;
		for (char c : output())
			if (c != '\r')
				text += c;
		return text;
	}

	static int rx_errors(nimb::net_device* netdev, int rc) {
		return static_cast<int>(netdev_test::error_count(netdev->rx_stats, rc));
	}
	static int tx_errors(nimb::net_device* netdev, int rc) {
		return static_cast<int>(netdev_test::error_count(netdev->tx_stats, rc));
	}
};

} // namespace net_test
