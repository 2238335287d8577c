// Shared by the fuzz targets that play a peer on the network: one Ethernet
// device, 02:00:00:00:00:01 as 192.0.2.2/24, whose driver keeps every frame
// it is given and hands over the frames the target injects; its peer
// 192.0.2.1 is known at 02:00:00:00:00:09.  The clock is moved by hand.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "core/device.h"
#include "core/heap.h"
#include "core/iobuf.h"
#include "core/process.h"
#include "core/retry.h"
#include "core/settings.h"
#include "core/timer.h"
#include "net/ethernet.h"
#include "net/ipv4.h"
#include "net/neighbour.h"
#include "net/netdevice.h"
#include "platform/host/host_clock.h"

namespace fuzz_net {

using bytes = std::vector<uint8_t>;

[[noreturn]] inline void fault(const char* what) {
	std::fprintf(stderr, "fuzz: %s\n", what);
	std::abort();
}

struct device {
	nimb::device parent{};
	nimb::net_device* netdev = nullptr;
	std::vector<bytes> sent;
	std::deque<bytes> rx;
};

inline device& the_device() {
	static device dev;
	return dev;
}

inline int drv_open(nimb::net_device*) { return 0; }
inline void drv_close(nimb::net_device*) {}
inline int drv_transmit(nimb::net_device* netdev, nimb::io_buffer* iobuf) {
	auto* data = static_cast<uint8_t*>(iobuf->data);
	the_device().sent.emplace_back(data, data + nimb::io_buffer_length(iobuf));
	nimb::net_device_transmit_complete(netdev, iobuf, 0);
	return 0;
}
inline void drv_poll(nimb::net_device* netdev) {
	device& dev = the_device();
	while (!dev.rx.empty()) {
		const bytes& frame = dev.rx.front();
		nimb::io_buffer* iobuf = nimb::io_buffer_alloc(frame.size());
		if (!iobuf)
			return;
		std::memcpy(nimb::io_buffer_put(iobuf, frame.size()), frame.data(), frame.size());
		nimb::net_device_receive(netdev, iobuf);
		dev.rx.pop_front();
	}
}
constexpr nimb::net_device_operations operations = { drv_open, drv_close, drv_transmit, drv_poll, nullptr };

inline void configure(const char* name, const char* value) {
	const nimb::setting* s = nimb::setting_find_by_name(name);
	if (!s || nimb::settings_store_formatted(nimb::netdev_settings_block(the_device().netdev), s, value) != 0)
		fault("setting not stored");
}

// The peer's cache entry, made again when memory pressure discarded it
// (an input may ask for more than the heap holds): called before the heap
// is measured at the start and at the end of each input.
inline void define_peer() {
	const uint8_t peer_ip[4] = { 192, 0, 2, 1 };
	const uint8_t peer_mac[6] = { 2, 0, 0, 0, 0, 9 };
	if (nimb::neighbour_define(the_device().netdev, &nimb::ipv4_protocol, peer_ip, peer_mac) != 0)
		fault("peer not defined");
}

// Once, from LLVMFuzzerInitialize.
inline void setup() {
	nimb::heap_init();
	nimb::timer_source_select();
	nimb::host_clock_manual(true);
	nimb::host_clock_set(100000);
	device& dev = the_device();
	nimb::net_device* netdev = nimb::ethernet_device_alloc(sizeof(device*));
	if (!netdev)
		fault("no device");
	*static_cast<device**>(netdev->priv) = &dev;
	nimb::netdev_init(netdev, &operations);
	netdev->dev = &dev.parent;
	const uint8_t address[6] = { 2, 0, 0, 0, 0, 1 };
	std::memcpy(netdev->hw_addr, address, sizeof(address));
	dev.netdev = netdev;
	if (nimb::net_device_register(netdev) != 0 || nimb::net_device_open(netdev) != 0)
		fault("device not opened");
	configure("ip", "192.0.2.2");
	configure("netmask", "255.255.255.0");
	define_peer();
}

inline uint16_t get16(const bytes& b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

// A UDP datagram from 192.0.2.1 to us, as a frame (no UDP checksum).
inline bytes udp_frame(uint16_t sport, uint16_t dport, const uint8_t* payload, size_t len) {
	bytes f = { 2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 9, 0x08, 0x00 };
	size_t total = 20 + 8 + len;
	uint8_t ip[20] = { 0x45, 0, static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total), 0x12, 0x34, 0, 0,
			   64, 17, 0, 0, 192, 0, 2, 1, 192, 0, 2, 2 };
	uint32_t sum = 0;
	for (size_t i = 0; i < 20; i += 2)
		sum += uint32_t{ ip[i] } << 8 | ip[i + 1];
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	ip[10] = static_cast<uint8_t>(~sum >> 8);
	ip[11] = static_cast<uint8_t>(~sum);
	f.insert(f.end(), ip, ip + 20);
	size_t ulen = 8 + len;
	uint8_t udp[8] = { static_cast<uint8_t>(sport >> 8), static_cast<uint8_t>(sport), static_cast<uint8_t>(dport >> 8),
			   static_cast<uint8_t>(dport), static_cast<uint8_t>(ulen >> 8), static_cast<uint8_t>(ulen), 0, 0 };
	f.insert(f.end(), udp, udp + 8);
	f.insert(f.end(), payload, payload + len);
	return f;
}

inline void inject(const bytes& frame) {
	the_device().rx.push_back(frame);
	nimb::net_poll();
}

// Moves the clock and fires the timers that are due.
inline void advance(uint64_t ticks) {
	nimb::host_clock_advance(ticks);
	for (int i = 0; i < 64; i++)
		nimb::retry_timers_poll();
}

// Lets every timer run out, so that nothing of one input outlives it.
inline void drain() {
	for (int i = 0; i < 32; i++)
		advance(4096);
}

// The UDP datagrams sent: {source port, destination port, payload}.
struct sent_udp {
	uint16_t sport;
	uint16_t dport;
	bytes payload;
};
inline std::vector<sent_udp> sent_udp_datagrams() {
	std::vector<sent_udp> out;
	for (const bytes& f : the_device().sent) {
		if (f.size() < 42 || get16(f, 12) != 0x0800 || f[23] != 17)
			continue;
		out.push_back({ get16(f, 34), get16(f, 36), bytes(f.begin() + 42, f.end()) });
	}
	return out;
}

// Splits an input into packets, each with a two-byte length in front (a
// length past the end takes what is left).
inline std::vector<bytes> split_packets(const uint8_t* data, size_t size) {
	std::vector<bytes> out;
	while (size >= 2 && out.size() < 64) {
		size_t len = static_cast<size_t>(data[0] << 8 | data[1]);
		data += 2;
		size -= 2;
		if (len > size)
			len = size;
		out.emplace_back(data, data + len);
		data += len;
		size -= len;
	}
	return out;
}

} // namespace fuzz_net
