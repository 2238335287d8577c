// Shared by the IPv6 fuzz targets, on the device of fuzz_net.h: frames
// from the peer 02:00:00:00:00:09 carrying IPv6 with correct transport
// checksums (in fragments when asked), checks on what the system sent and
// on the routes it built, and emptying what one input may leave behind.
#pragma once

#include "core/interface.h"
#include "fuzz_net.h"
#include "net/ipv6/ipv6.h"

namespace fuzz_ipv6 {

using fuzz_net::bytes;

inline bytes in6(const char* text) {
	nimb::in6_addr a;
	if (nimb::inet6_aton(text, &a) != 0)
		fuzz_net::fault("bad address text");
	return bytes(a.s6_addr, a.s6_addr + 16);
}

// The device's link-local address, fe80::ff:fe00:1.
inline bytes our_link_local() { return in6("fe80::ff:fe00:1"); }

inline void put16(bytes& b, size_t at, uint16_t v) {
	b[at] = static_cast<uint8_t>(v >> 8);
	b[at + 1] = static_cast<uint8_t>(v);
}

inline uint16_t sum6(const bytes& src, const bytes& dest, uint8_t next_header, const bytes& message) {
	bytes p(src);
	p.insert(p.end(), dest.begin(), dest.end());
	uint32_t len = static_cast<uint32_t>(message.size());
	p.insert(p.end(), { static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16), static_cast<uint8_t>(len >> 8),
				  static_cast<uint8_t>(len), 0, 0, 0, next_header });
	p.insert(p.end(), message.begin(), message.end());
	if (p.size() % 2)
		p.push_back(0);
	uint32_t sum = 0;
	for (size_t i = 0; i < p.size(); i += 2)
		sum += uint32_t{ p[i] } << 8 | p[i + 1];
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return static_cast<uint16_t>(~sum);
}

// The transport message with its checksum filled in at csum_at.
inline bytes checksummed(const bytes& src, const bytes& dest, uint8_t next_header, bytes message, size_t csum_at) {
	put16(message, csum_at, 0);
	put16(message, csum_at, sum6(src, dest, next_header, message));
	return message;
}

inline bytes frame6(const bytes& src, const bytes& dest, uint8_t next_header, const bytes& payload,
	uint8_t hop_limit = 255) {
	bytes f = { 2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 9, 0x86, 0xdd };
	if (dest[0] == 0xff)
		f = { 0x33, 0x33, dest[12], dest[13], dest[14], dest[15], 2, 0, 0, 0, 0, 9, 0x86, 0xdd };
	bytes h(40, 0);
	h[0] = 0x60;
	put16(h, 4, static_cast<uint16_t>(payload.size()));
	h[6] = next_header;
	h[7] = hop_limit;
	std::copy(src.begin(), src.end(), h.begin() + 8);
	std::copy(dest.begin(), dest.end(), h.begin() + 24);
	f.insert(f.end(), h.begin(), h.end());
	f.insert(f.end(), payload.begin(), payload.end());
	return f;
}

// The transport message as one frame, or in fragments of `piece` bytes
// (rounded down to 8, at least 8) when piece is not 0.
inline std::vector<bytes> frames6(const bytes& src, const bytes& dest, uint8_t next_header, const bytes& message,
	size_t piece, uint32_t ident) {
	if (!piece)
		return { frame6(src, dest, next_header, message) };
	piece = piece < 8 ? 8 : piece & ~size_t{ 7 };
	std::vector<bytes> out;
	for (size_t offset = 0; offset < message.size() || offset == 0; offset += piece) {
		size_t end = offset + piece < message.size() ? offset + piece : message.size();
		bool more = end < message.size();
		bytes f = { next_header, 0, 0, 0, static_cast<uint8_t>(ident >> 24), static_cast<uint8_t>(ident >> 16),
			static_cast<uint8_t>(ident >> 8), static_cast<uint8_t>(ident) };
		put16(f, 2, static_cast<uint16_t>(offset | (more ? 1 : 0)));
		f.insert(f.end(), message.begin() + static_cast<long>(offset), message.begin() + static_cast<long>(end));
		out.push_back(frame6(src, dest, 44, f));
		if (!more)
			break;
	}
	return out;
}

// Written out here rather than asked of the system: an address a host may
// be given is no group (ff00::/8), not link-local (fe80::/10) and not in
// ::/64 (unspecified, loopback, IPv4-compatible and IPv4-mapped).
inline bool assignable(const uint8_t* a) {
	if (a[0] == 0xff || (a[0] == 0xfe && (a[1] & 0xc0) == 0x80))
		return false;
	for (int i = 0; i < 8; i++) {
		if (a[i])
			return true;
	}
	return false;
}
inline bool link_local(const uint8_t* a) { return a[0] == 0xfe && (a[1] & 0xc0) == 0x80; }
inline bool unspecified(const uint8_t* a) {
	for (int i = 0; i < 16; i++) {
		if (a[i])
			return false;
	}
	return true;
}

// Every IPv6 frame sent comes from the unspecified address, a link-local
// one or one a host may have; never from a group, loopback or mapped space.
inline void check_sent_sources() {
	for (const bytes& f : fuzz_net::the_device().sent) {
		if (f.size() < 54 || f[12] != 0x86 || f[13] != 0xdd)
			continue;
		const uint8_t* src = f.data() + 22;
		if (!unspecified(src) && !link_local(src) && !assignable(src))
			fuzz_net::fault("sent from an address no host has");
	}
}

// The routes: the link-local one keeps our address, no other holds an
// address no host may have, and there are few of them.
inline void check_routes(size_t most) {
	size_t count = 0;
	bool have_link_local = false;
	list_for_each_entry(route, nimb::ipv6_routes(), nimb::ipv6_miniroute, list) {
		count++;
		if (!(route->flags & nimb::IPV6_HAS_ADDRESS))
			continue;
		if (link_local(route->address.s6_addr)) {
			if (bytes(route->address.s6_addr, route->address.s6_addr + 16) != our_link_local())
				fuzz_net::fault("the link-local address was displaced");
			have_link_local = true;
		} else if (!assignable(route->address.s6_addr)) {
			fuzz_net::fault("a route holds an address no host has");
		}
	}
	if (!have_link_local)
		fuzz_net::fault("no link-local route");
	if (count > most)
		fuzz_net::fault("too many routes");
}

// No IPv6 cache entry points at the broadcast, a group (the group bit of
// the first byte) or the all-zero Ethernet address.
inline void check_neighbours() {
	list_for_each_entry(n, nimb::neighbour_list(), nimb::neighbour_entry, list) {
		if (n->net_protocol != &nimb::ipv6_protocol || !nimb::neighbour_has_ll_dest(n))
			continue;
		bool zero = true;
		for (int i = 0; i < 6; i++)
			zero = zero && n->ll_dest[i] == 0;
		if (zero || (n->ll_dest[0] & 0x01))
			fuzz_net::fault("a neighbour at an address no host has");
	}
}

// The job end of what an input starts: how often and how it closed.
struct sink {
	nimb::object_interface intf;
	unsigned int closes;
	int rc;
};
inline void sink_close(sink* s, int rc) {
	s->closes++;
	s->rc = rc;
	nimb::interface_shutdown(&s->intf, rc);
}
inline constexpr nimb::interface_operation sink_ops[] = {
	INTF_OP(nimb::interface_close, sink, sink_close),
};
inline constexpr nimb::interface_descriptor sink_desc = INTF_DESC(sink, intf, sink_ops);

// Removes a settings block an input registered.
inline void unregister(const char* name) {
	if (nimb::settings_block* block = nimb::settings_find_by_name(name))
		nimb::settings_block_unregister(block);
}

// Empties the neighbour cache, then brings back the IPv4 peer of fuzz_net.h.
inline void reset_neighbours() {
	while (nimb::neighbour_discard())
		;
	fuzz_net::define_peer();
}

// The start of an input: an empty cache but for the IPv4 peer, nothing
// sent yet; the heap as it is then.
inline size_t begin_input() {
	reset_neighbours();
	fuzz_net::the_device().sent.clear();
	return nimb::heap_free_bytes();
}

// The end of an input, once its job is closed and its blocks are gone:
// every timer run out, and the heap back where begin_input found it.
inline void end_input(size_t heap_before) {
	fuzz_net::drain();
	check_sent_sources();
	fuzz_net::the_device().sent.clear();
	reset_neighbours();
	if (nimb::heap_free_bytes() != heap_before)
		fuzz_net::fault("heap not back where it started");
}

} // namespace fuzz_ipv6
