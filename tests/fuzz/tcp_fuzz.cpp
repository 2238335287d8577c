// TCP segment arrival on one connection, brought first to the state the
// input's first byte names: SYN sent, SYN received (a bare SYN taken),
// established (with or without the peer's options), data of ours in
// flight, our FIN sent, the peer's FIN received, TIME_WAIT, or data held
// behind a closed window.  Then segments as the input describes them
// (flags, sequence and acknowledgement near or far from the stream's,
// window, options, payload, a bad checksum) arrive through the IPv4
// receive path, with the clock moved between them.
//
// The peer's byte at sequence number s is always the same (a 32-bit count
// of s / 4, in network order), so whatever reaches the application must be
// one stream of those bytes from just after one of the SYNs that were sent:
// a byte lost, doubled or misplaced aborts.  The out-of-order queue stays
// within its bounds, the connection is gone after the shut-down, and the
// heap comes back to where it was.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/device.h"
#include "core/heap.h"
#include "core/interface.h"
#include "core/iobuf.h"
#include "core/process.h"
#include "core/retry.h"
#include "core/settings.h"
#include "core/timer.h"
#include "core/xfer.h"
#include "net/ethernet.h"
#include "net/ipv4.h"
#include "net/neighbour.h"
#include "net/netdevice.h"
#include "net/tcp.h"
#include "net/tcpip.h"
#include "platform/host/host_clock.h"

namespace {

using namespace nimb;

const uint8_t our_ip[4] = { 192, 0, 2, 2 };
const uint8_t peer_ip[4] = { 192, 0, 2, 1 };
const uint8_t peer_mac[6] = { 0x02, 0, 0, 0, 0, 9 };
constexpr uint16_t peer_port = 80;

[[noreturn]] void fault(const char* what) {
	std::fprintf(stderr, "tcp_fuzz: %s\n", what);
	std::abort();
}

// The last segment we sent, as the peer would read it.
struct sent_segment {
	bool any;
	uint16_t port;
	uint32_t seq;
	uint8_t flags;
};
sent_segment last_sent;

int drv_open(net_device*) { return 0; }
void drv_close(net_device*) {}
int drv_transmit(net_device* netdev, io_buffer* iobuf) {
	const auto* p = static_cast<const uint8_t*>(iobuf->data);
	size_t len = io_buffer_length(iobuf);
	if (len >= 14 + 20 + 20 && p[12] == 0x08 && p[13] == 0 && p[14 + 9] == 6) {
		const uint8_t* t = p + 14 + (p[14] & 0x0f) * 4;
		last_sent.any = true;
		last_sent.port = static_cast<uint16_t>(t[0] << 8 | t[1]);
		last_sent.seq = uint32_t{t[4]} << 24 | uint32_t{t[5]} << 16 | uint32_t{t[6]} << 8 | t[7];
		last_sent.flags = t[13];
	}
	net_device_transmit_complete(netdev, iobuf, 0);
	return 0;
}
void drv_poll(net_device*) {}
constexpr net_device_operations drv_ops = { drv_open, drv_close, drv_transmit, drv_poll, nullptr };

device parent_device;
net_device* netdev;

// The application end: the stream it was given, its window, its end.
struct app_end {
	object_interface xfer;
	std::vector<uint8_t> received;
	size_t window;
	bool closed;
	int rc;
};
int app_deliver(app_end* a, io_buffer* iobuf, const transfer_metadata*) {
	const auto* p = static_cast<const uint8_t*>(iobuf->data);
	a->received.insert(a->received.end(), p, p + io_buffer_length(iobuf));
	io_buffer_free(iobuf);
	return 0;
}
size_t app_window(app_end* a) { return a->window; }
void app_close(app_end* a, int rc) {
	a->closed = true;
	a->rc = rc;
	interface_shutdown(&a->xfer, rc);
}
constexpr interface_operation app_ops[] = {
	INTF_OP(transfer_deliver, app_end, app_deliver),
	INTF_OP(transfer_window, app_end, app_window),
	INTF_OP(interface_close, app_end, app_close),
};
constexpr interface_descriptor app_desc = INTF_DESC(app_end, xfer, app_ops);

uint8_t stream_byte(uint32_t seq) { return static_cast<uint8_t>((seq >> 2) >> (8 * (3 - (seq & 3)))); }

uint16_t sum16(uint32_t sum, const uint8_t* data, size_t len) {
	for (size_t i = 0; i < len; i += 2)
		sum += uint32_t{data[i]} << 8 | (i + 1 < len ? data[i + 1] : 0);
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return static_cast<uint16_t>(sum);
}

struct fuzz_segment {
	uint32_t seq;
	uint32_t ack;
	uint8_t flags;
	uint16_t win;
	const uint8_t* options;
	size_t options_len;
	size_t payload_len;
	bool bad_checksum;
};

// Our port; the SYNs the peer sent (their sequence numbers).
uint16_t our_port;
std::vector<uint32_t> syns;

void arrive(const fuzz_segment& s) {
	size_t olen = s.options_len > 40 ? 40 : s.options_len & ~size_t{3};
	size_t hlen = 20 + olen;
	std::vector<uint8_t> seg(hlen + s.payload_len, 0);
	seg[0] = peer_port >> 8;
	seg[1] = peer_port & 0xff;
	seg[2] = static_cast<uint8_t>(our_port >> 8);
	seg[3] = static_cast<uint8_t>(our_port);
	for (int i = 0; i < 4; i++) {
		seg[4 + i] = static_cast<uint8_t>(s.seq >> (24 - 8 * i));
		seg[8 + i] = static_cast<uint8_t>(s.ack >> (24 - 8 * i));
	}
	seg[12] = static_cast<uint8_t>((hlen / 4) << 4);
	seg[13] = s.flags;
	seg[14] = static_cast<uint8_t>(s.win >> 8);
	seg[15] = static_cast<uint8_t>(s.win);
	if (olen)
		std::memcpy(&seg[20], s.options, olen);
	uint32_t data_seq = s.seq + ((s.flags & TCP_SYN) ? 1 : 0);
	for (size_t i = 0; i < s.payload_len; i++)
		seg[hlen + i] = stream_byte(data_seq + static_cast<uint32_t>(i));
	if (s.flags & TCP_SYN)
		syns.push_back(s.seq);

	uint8_t pseudo[12];
	std::memcpy(pseudo, peer_ip, 4);
	std::memcpy(pseudo + 4, our_ip, 4);
	pseudo[8] = 0;
	pseudo[9] = 6;
	pseudo[10] = static_cast<uint8_t>(seg.size() >> 8);
	pseudo[11] = static_cast<uint8_t>(seg.size());
	uint16_t csum = static_cast<uint16_t>(~sum16(sum16(0, pseudo, sizeof(pseudo)), seg.data(), seg.size()));
	if (s.bad_checksum)
		csum ^= 0x0101;
	seg[16] = static_cast<uint8_t>(csum >> 8);
	seg[17] = static_cast<uint8_t>(csum);

	io_buffer* iobuf = io_buffer_alloc(seg.size() + 64);
	if (!iobuf)
		fault("no buffer for a segment");
	io_buffer_reserve(iobuf, 64);
	std::memcpy(io_buffer_put(iobuf, seg.size()), seg.data(), seg.size());
	socket_address src = {}, dest = {};
	src.family = dest.family = SA_FAMILY_IPV4;
	std::memcpy(src.address.ipv4, peer_ip, 4);
	std::memcpy(dest.address.ipv4, our_ip, 4);
	uint16_t pshdr = tcpip_checksum(pseudo, sizeof(pseudo));
	tcpip_receive(iobuf, netdev, 6, &src, &dest, pshdr);
}

void steps(unsigned int n) {
	for (unsigned int i = 0; i < n; i++)
		scheduler_step();
}

void advance(uint64_t ticks) {
	host_clock_advance(ticks);
	for (int i = 0; i < 16; i++)
		retry_timers_poll();
	steps(4);
}

tcp_connection* connection() {
	return list_empty(&tcp_connections) ? nullptr : list_first_entry(&tcp_connections, tcp_connection, list);
}

void check_stream(const app_end& app) {
	if (app.received.empty())
		return;
	for (uint32_t syn : syns) {
		uint32_t start = syn + 1;
		size_t i = 0;
		while (i < app.received.size() && app.received[i] == stream_byte(start + static_cast<uint32_t>(i)))
			i++;
		if (i == app.received.size())
			return;
	}
	fault("the application was given bytes out of their place in the stream");
}

void check_bounds() {
	tcp_connection* tcp = connection();
	if (tcp && (tcp->rx_count > TCP_RX_QUEUE_MAX_SEGMENTS || tcp->rx_bytes > TCP_RX_QUEUE_MAX_BYTES))
		fault("the out-of-order queue passed its bounds");
}

// Reads the input front to back; past its end, zeros.
struct reader {
	const uint8_t* data;
	size_t size;
	bool empty() const { return size == 0; }
	uint8_t byte() {
		if (!size)
			return 0;
		size--;
		return *data++;
	}
	uint16_t u16() { return static_cast<uint16_t>(byte() << 8 | byte()); }
	const uint8_t* take(size_t* len) {
		if (*len > size)
			*len = size;
		const uint8_t* p = data;
		data += *len;
		size -= *len;
		return p;
	}
};

const uint8_t syn_options_all[] = { 2, 4, 0x05, 0xb4, 4, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0, 1, 3, 3, 7 };

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
	heap_init();
	timer_source_select();
	host_clock_manual(true);
	netdev = ethernet_device_alloc(0);
	if (!netdev)
		fault("no device");
	netdev_init(netdev, &drv_ops);
	std::strcpy(parent_device.name, "fuzz");
	list_init(&parent_device.siblings);
	list_init(&parent_device.children);
	netdev->dev = &parent_device;
	const uint8_t mac[6] = { 0x02, 0, 0, 0, 0, 1 };
	std::memcpy(netdev->hw_addr, mac, sizeof(mac));
	if (net_device_register(netdev) != 0 || net_device_open(netdev) != 0)
		fault("the device did not come up");
	const char* const settings[][2] = { { "ip", "192.0.2.2" }, { "netmask", "255.255.255.0" } };
	for (const auto& kv : settings) {
		const setting* s = setting_find_by_name(kv[0]);
		if (!s || settings_store_formatted(netdev_settings_block(netdev), s, kv[1]) != 0)
			fault("the address did not take");
	}
	if (neighbour_define(netdev, &ipv4_protocol, peer_ip, peer_mac) != 0)
		fault("the neighbour did not take");
	steps(16);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
	if (size < 1)
		return 0;
	reader in = { data, size };
	uint8_t mode = in.byte();
	uint32_t peer_isn = 0xfffff000u + (uint32_t{in.byte()} << 4);
	size_t heap_before = heap_free_bytes();
	syns.clear();
	last_sent = {};

	app_end app = {};
	app.window = 1 << 20;
	interface_init(&app.xfer, &app_desc, nullptr);
	socket_address peer = {};
	peer.family = SA_FAMILY_IPV4;
	peer.port = socket_port_from_host(peer_port);
	std::memcpy(peer.address.ipv4, peer_ip, 4);
	if (tcp_open(&app.xfer, &peer, nullptr) != 0)
		fault("the connection did not open");
	advance(0);
	if (!last_sent.any || !(last_sent.flags & TCP_SYN))
		fault("no SYN went out");
	our_port = last_sent.port;
	uint32_t iss = last_sent.seq;
	uint32_t base = peer_isn + 1;

	fuzz_segment s = {};
	s.win = 0xffff;
	unsigned int state = mode & 7;
	bool options = mode & 8;
	if (state == 1) {
		s.seq = peer_isn;
		s.flags = TCP_SYN;
		arrive(s);
	} else if (state >= 2) {
		s.seq = peer_isn;
		s.ack = iss + 1;
		s.flags = TCP_SYN | TCP_ACK;
		s.win = state == 7 ? 0 : 0xffff;
		if (options) {
			s.options = syn_options_all;
			s.options_len = sizeof(syn_options_all);
		}
		arrive(s);
		steps(4);
	}
	s = {};
	s.ack = iss + 1;
	s.win = state == 7 ? 0 : 0xffff;
	s.flags = TCP_ACK;
	uint32_t ours = 0;
	if (state == 3 || state == 7) {
		static const char request[] = "GET / HTTP/1.1\r\n\r\n";
		transfer_deliver_bytes(&app.xfer, request, sizeof(request) - 1);
		ours = sizeof(request) - 1;
		steps(4);
	}
	if (state == 4 || state == 6) {
		interface_shutdown(&app.xfer, 0);
		app.closed = true;
		steps(4);
		// Our FIN acknowledged, for TIME_WAIT.
		if (state == 6) {
			s.seq = base;
			s.ack = iss + 2;
			arrive(s);
		}
	}
	if (state == 5 || state == 6) {
		s.seq = base;
		s.flags = TCP_ACK | TCP_FIN;
		s.payload_len = 10;
		arrive(s);
		steps(4);
	}

	while (!in.empty()) {
		fuzz_segment seg = {};
		seg.flags = in.byte() & 0x3f;
		uint8_t control = in.byte();
		auto seq_off = static_cast<int16_t>(in.u16());
		auto ack_off = static_cast<int16_t>(in.u16());
		seg.seq = base + static_cast<uint32_t>(seq_off);
		seg.ack = iss + 1 + ours + static_cast<uint32_t>(ack_off);
		// Now and then far from the stream: in the other half of the
		// sequence space, or anywhere.
		if (control & 0x40)
			seg.seq += 0x80000000u;
		if (control & 0x80)
			seg.ack = static_cast<uint32_t>(in.u16()) << 16 | in.u16();
		seg.win = static_cast<uint16_t>(in.byte() * 257);
		seg.payload_len = in.byte();
		if (control & 0x20)
			seg.payload_len = seg.payload_len * 8 + 7;
		size_t olen = control & 0x0c ? (control & 0x0c) * 3 : 0;
		seg.options = in.take(&olen);
		seg.options_len = olen;
		seg.bad_checksum = (control & 0x13) == 0x13;
		arrive(seg);
		check_bounds();
		switch (control & 3) {
		case 0:
			break;
		case 1:
			steps(2);
			break;
		case 2:
			advance(1 + (control >> 4 & 1) * 300);
			break;
		case 3:
			advance((control & 0x10) ? TCP_TIME_WAIT_TICKS : 4096);
			break;
		}
		check_bounds();
		// The application changes its window now and then.
		if ((control & 0x30) == 0x30)
			app.window = app.window ? 0 : 1 << 20;
		check_stream(app);
	}

	check_stream(app);
	if (!app.closed)
		interface_shutdown(&app.xfer, 0);
	host_clock_read_step(1);
	tcp_shutdown(0);
	host_clock_read_step(0);
	steps(4);
	if (!list_empty(&tcp_connections))
		fault("a connection outlived the shut-down");
	if (heap_free_bytes() != heap_before)
		fault("the heap did not come back");
	return 0;
}
