/*
 * Sends and receives IPv6 datagrams, keeps the routes that both directions consult, and converts
 * addresses to and from text. The routes live in one list that ipv6_create_routes rebuilds from
 * the settings tree, to which each device contributes a computed link-local address. ipv6_tx looks
 * up a route to settle the device, the source address and the next hop, then completes the
 * transport checksum. ipv6_rx has ipv6_check validate the datagram, walk its extension headers and
 * reassemble fragments before the payload goes to the transport.
 */
#include "net/ipv6/ipv6.h"

#include "core/base16.h"
#include "core/errno.h"
#include "core/format.h"
#include "core/heap.h"
#include "core/settings.h"
#include "core/string.h"
#include "net/fragment.h"
#include "net/ipv6/ndp.h"
#include "net/neighbour.h"
#include "net/route.h"

namespace nimb {

FILE_NUMBER(FILENO_ipv6);

namespace {

constexpr uint16_t ETH_P_IPV6 = 0x86dd;
// The header's 16-bit length does not count the header itself, so the largest datagram is longer
// than 65535 bytes.
constexpr size_t IPV6_MAX_DATAGRAM = 65535 + sizeof(ipv6_header);

// Order matters: ipv6_route takes the first route whose prefix matches, and the first among equal
// scores.
constinit list_head ipv6_miniroutes = LIST_HEAD_INIT(ipv6_miniroutes);

const ipv6_header* ipv6_hdr(const io_buffer* iobuf) { return static_cast<const ipv6_header*>(iobuf->data); }

// ---------------------------------------------------------------------
// Fragments: hdrlen runs to the end of the fragment header.

ipv6_fragment_header ipv6_frag_header(const io_buffer* iobuf, size_t hdrlen) {
	// The fragment header is the last thing inside hdrlen. It is copied out because it may lie
	// unaligned in the buffer.
	ipv6_fragment_header frag;
	memcpy(&frag, iob_byte(iobuf->data) + hdrlen - sizeof(frag), sizeof(frag));
	return frag;
}

// Fragments belong together when source, destination and identification agree. The two may have
// different header lengths, so each is read with its own.
bool ipv6_is_fragment(fragment_buffer* fragment, io_buffer* iobuf, size_t hdrlen) {
	const ipv6_header* held = ipv6_hdr(fragment->iobuf);
	const ipv6_header* hdr = ipv6_hdr(iobuf);
	return memcmp(&held->src, &hdr->src, sizeof(in6_addr)) == 0 &&
	       memcmp(&held->dest, &hdr->dest, sizeof(in6_addr)) == 0 &&
	       ipv6_frag_header(fragment->iobuf, fragment->hdrlen).ident == ipv6_frag_header(iobuf, hdrlen).ident;
}

size_t ipv6_fragment_offset(io_buffer* iobuf, size_t hdrlen) {
	// The offset sits in the upper 13 bits in units of 8 bytes, so masking without a shift already
	// gives bytes: 0x05a9 means offset 1448 with more to come.
	return ntohs(ipv6_frag_header(iobuf, hdrlen).offset_more) & IPV6_MASK_OFFSET;
}

bool ipv6_more_fragments(io_buffer* iobuf, size_t hdrlen) {
	return (ntohs(ipv6_frag_header(iobuf, hdrlen).offset_more) & IPV6_MASK_MOREFRAGS) != 0;
}

constinit fragment_reassembler ipv6_reassembler = FRAGMENT_REASSEMBLER_INIT(ipv6_reassembler, ipv6_is_fragment,
	ipv6_fragment_offset, ipv6_more_fragments, IPV6_MAX_DATAGRAM);

// ---------------------------------------------------------------------
// Routes

unsigned int ipv6_matching_bits(const in6_addr* a, const in6_addr* b) {
	// Counts equal leading bits, 128 for equal addresses. For 2001:db8:: and 2001:db8:1:: the
	// first five bytes agree (40 bits), and 0x00 against 0x01 in the sixth adds 7, which gives 47.
	unsigned int bits = 0;
	for (size_t i = 0; i < 16; i++) {
		uint8_t diff = a->s6_addr[i] ^ b->s6_addr[i];
		if (!diff) {
			bits += 8;
			continue;
		}
		while (!(diff & 0x80)) {
			diff = static_cast<uint8_t>(diff << 1);
			bits++;
		}
		break;
	}
	return bits;
}

// Host bits in the route's own address do no harm, as only the first prefix_len bits have to
// agree.
bool ipv6_prefix_contains(const ipv6_miniroute* miniroute, const in6_addr* address) {
	return ipv6_matching_bits(&miniroute->address, address) >= miniroute->prefix_len;
}

// Releases the device reference taken in ipv6_add_miniroute. Next hops handed out by ipv6_route
// may point into the entry and are dead after this.
void ipv6_del_miniroute(ipv6_miniroute* miniroute) {
	netdev_put(miniroute->netdev);
	list_del(&miniroute->list);
	free(miniroute);
}

// Adds an address, a bare prefix or a router to the device's routes. If a route of that device
// already covers the address, it is updated: it keeps its prefix length, takes the new address if
// that is a host address, and keeps its old router when none is given. New or updated, the route
// moves to the front of the list.
int ipv6_add_miniroute(net_device* netdev, const in6_addr* address, unsigned int prefix_len, const in6_addr* router) {
	ipv6_miniroute* miniroute = nullptr;
	list_for_each_entry(existing, &ipv6_miniroutes, ipv6_miniroute, list) {
		if (existing->netdev == netdev && ipv6_prefix_contains(existing, address)) {
			miniroute = existing;
			break;
		}
	}
	if (miniroute) {
		list_del(&miniroute->list);
	} else {
		miniroute = static_cast<ipv6_miniroute*>(malloc_zeroed(sizeof(*miniroute)));
		if (!miniroute)
			return ERR(ENOMEM);
		miniroute->netdev = netdev_get(netdev);
		miniroute->address = *address;
		// Zero means that no length was configured.
		miniroute->prefix_len = prefix_len ? prefix_len : 64;
		unsigned int len = miniroute->prefix_len;
		uint8_t* mask = miniroute->prefix_mask.s6_addr;
		// Whole bytes first, then the rest: a length of 60 gives seven bytes of 0xff and one of
		// 0xf0. A length above 128 would write past the mask, so callers have to limit it.
		for (; len >= 8; len -= 8)
			*mask++ = 0xff;
		if (len)
			*mask = static_cast<uint8_t>(0xff << (8 - len));
	}
	list_push_front(&miniroute->list, &ipv6_miniroutes);

	// Bits beyond the prefix mean a host address: 2001:db8::5/64 becomes the device's address,
	// while 2001:db8::/64 only says what is on the link. A /128 has no such bits and always counts
	// as an address.
	bool outside_mask = false;
	for (size_t i = 0; i < 16; i++) {
		if (address->s6_addr[i] & ~miniroute->prefix_mask.s6_addr[i])
			outside_mask = true;
	}
	if (outside_mask || miniroute->prefix_len == 128) {
		miniroute->address = *address;
		miniroute->flags |= IPV6_HAS_ADDRESS;
	}
	// Taken again on each call, since the address may just have been replaced.
	miniroute->scope = ipv6_address_scope(&miniroute->address);
	if (router) {
		miniroute->router = *router;
		miniroute->flags |= IPV6_HAS_ROUTER;
	}
	return 0;
}

const setting* ipv6_setting(const char* name) { return setting_find_by_name(name); }

// A value the block holds itself, not one of its descendants'.
int ipv6_fetch_own(settings_block* settings, const char* name, void* data, size_t len) {
	const setting* s = ipv6_setting(name);
	if (!s)
		return ERR(ENOENT);
	// The fetch reports which block the value came from. A descendant's value is refused because
	// ipv6_create_block_routes visits that block by itself and would otherwise add it a second
	// time for the parent.
	settings_block* origin = nullptr;
	int rc = settings_fetch(settings, s, &origin, nullptr, data, len);
	if (rc < 0)
		return rc;
	return origin == settings ? rc : ERR(ENOENT);
}

// The block's children from last to first, then the block itself.
int ipv6_create_block_routes(net_device* netdev, settings_block* settings) {
	// Each added route goes to the front of the list, so working backwards leaves the block's own
	// route first, followed by those of its first child, with the last child's at the end.
	list_for_each_entry_reverse(child, &settings->children, settings_block, siblings) {
		int rc = ipv6_create_block_routes(netdev, child);
		if (rc != 0)
			return rc;
	}

	in6_addr address;
	// A block without an address adds no route, and that is not an error; its children have been
	// handled already.
	if (ipv6_fetch_own(settings, "ip6", &address, sizeof(address)) != static_cast<int>(sizeof(address)))
		return 0;
	uint8_t len6 = 0;
	if (ipv6_fetch_own(settings, "len6", &len6, sizeof(len6)) < 1)
		len6 = 0;
	// The setting is a byte and can reach 255. The limit keeps the mask within its 16 bytes and
	// the length within what ipv6_matching_bits can return.
	unsigned int prefix_len = len6 > 128 ? 128 : len6;
	in6_addr router;
	bool has_router = ipv6_fetch_own(settings, "gateway6", &router, sizeof(router)) == static_cast<int>(sizeof(router));
	return ipv6_add_miniroute(netdev, &address, prefix_len, has_router ? &router : nullptr);
}

// ---------------------------------------------------------------------
// Transmit

int ipv6_tx(io_buffer* iobuf, const transport_protocol* tcpip_protocol, const socket_address* st_src,
	const socket_address* st_dest, net_device* netdev, uint16_t* trans_csum) {
	// The buffer is used up on every path from here, failures included.
	if (io_buffer_headroom(iobuf) < sizeof(ipv6_header)) {
		io_buffer_free(iobuf);
		return ERR(ENOBUFS);
	}
	// Taken before the header is pushed, because the length field and the pseudo header count the
	// payload only.
	size_t payload = io_buffer_length(iobuf);
	auto* hdr = static_cast<ipv6_header*>(io_buffer_push(iobuf, sizeof(ipv6_header)));
	memset(hdr, 0, sizeof(*hdr));
	hdr->ver_tc_label = htonl(0x60000000);
	hdr->len = htons(static_cast<uint16_t>(payload));
	hdr->next_header = tcpip_protocol->tcpip_proto;
	hdr->hop_limit = IPV6_HOP_LIMIT;
	hdr->dest = sa_in6_addr(st_dest);

	// next_hop starts at this copy, and ipv6_route may redirect it to a router's address inside
	// the route.
	in6_addr dest = hdr->dest;
	const in6_addr* next_hop = &dest;
	// A route's device takes precedence over the one passed in. Without a route the caller's
	// device is used and the destination itself is the next hop.
	ipv6_miniroute* miniroute = ipv6_route(st_dest->scope, &next_hop);
	if (miniroute)
		netdev = miniroute->netdev;
	if (!netdev) {
		io_buffer_free(iobuf);
		return ERR(ENETUNREACH);
	}

	in6_addr src = {};
	if (st_src)
		src = sa_in6_addr(st_src);
	// A source given by the caller is kept. With neither a source nor a route the datagram leaves
	// with the unspecified address.
	if (ipv6_is_unspecified(&src) && miniroute)
		src = miniroute->address;
	hdr->src = src;

	// The transport cannot finish its checksum alone, because the source address may have been
	// chosen only just above.
	if (trans_csum) {
		ipv6_pseudo_header pshdr = {};
		pshdr.src = hdr->src;
		pshdr.dest = hdr->dest;
		pshdr.len = htonl(static_cast<uint32_t>(payload));
		pshdr.next_header = hdr->next_header;
		uint16_t csum;
		memcpy(&csum, trans_csum, sizeof(csum));
		csum = tcpip_continue_checksum(csum, &pshdr, sizeof(pshdr));
		// Each protocol defines what is sent for a computed zero; ICMPv6 sends it unchanged.
		if (!csum)
			csum = tcpip_protocol->zero_csum;
		memcpy(trans_csum, &csum, sizeof(csum));
	}

	// A group maps straight to a link-layer address, so no neighbour has to be resolved. Other
	// next hops go through neighbour discovery.
	if (ipv6_is_multicast(next_hop)) {
		uint8_t ll_dest[MAX_LL_ADDR_LEN];
		int rc = netdev->ll_protocol->mc_hash(SA_FAMILY_IPV6, next_hop, ll_dest);
		if (rc != 0) {
			io_buffer_free(iobuf);
			return rc;
		}
		return net_send_packet(iobuf, netdev, &ipv6_protocol, ll_dest, netdev->ll_addr);
	}
	in6_addr hop = *next_hop;
	return neighbour_transmit(iobuf, netdev, &ipv6_protocol, &hop, &ndp_discovery, &src, netdev->ll_addr);
}

// Gives the device ipv6_tx would route to, or null where ipv6_tx would have to rely on its
// caller's device.
net_device* ipv6_netdev(const socket_address* st_dest) {
	in6_addr dest = sa_in6_addr(st_dest);
	const in6_addr* next_hop = &dest;
	ipv6_miniroute* miniroute = ipv6_route(st_dest->scope, &next_hop);
	return miniroute ? miniroute->netdev : nullptr;
}

// ---------------------------------------------------------------------
// Receive

// Options inside a hop-by-hop or destination options header: only those
// that may be skipped are.
int ipv6_check_options(const uint8_t* options, size_t len) {
	size_t i = 0;
	while (i < len) {
		uint8_t type = options[i];
		// Type 0 is a single padding byte without a length field.
		if (type == 0) {
			i++;
			continue;
		}
		// The type and length bytes have to fit before the length may be read, and then the data
		// too: with len 6, an option at 0 may carry 4 bytes but not 5.
		if (i + 2 > len || i + 2 + options[i + 1] > len)
			return ERR(EINVAL, 2);
		// The top two bits tell a receiver that does not know the option what to do; only 00
		// permits skipping it.
		if (type & 0xc0)
			return ERR(ENOTSUP, 3);
		i += 2 + size_t{options[i + 1]};
	}
	return 0;
}

// Drops what is malformed or not ours; the buffer then holds the
// datagram (reassembled when it came in fragments), *offset the start of
// its transport and *protocol the transport's number.  None when the
// datagram went to the reassembler.
int ipv6_check(io_buffer** iobuf_in, net_device* netdev, unsigned int flags, size_t* offset, uint8_t* protocol) {
	io_buffer* iobuf = *iobuf_in;
	size_t len = io_buffer_length(iobuf);
	if (len < sizeof(ipv6_header))
		return ERR(EINVAL, 1);
	const ipv6_header* hdr = ipv6_hdr(iobuf);
	if ((ntohl(hdr->ver_tc_label) >> 28) != 6)
		return ERR(ENOTSUP, 1);
	size_t total = sizeof(ipv6_header) + ntohs(hdr->len);
	if (total > len)
		return ERR(EINVAL, 3);
	// Cuts off what the link added behind the datagram, such as padding of short frames, which
	// would otherwise count as payload.
	io_buffer_unput(iobuf, len - total);
	len = total;

	// A frame sent to this device alone must carry one of its addresses. Frames sent to a
	// link-layer group pass whatever their destination, since group membership is not tracked
	// here.
	if (!(flags & LL_MULTICAST) && !ipv6_has_address(netdev, &hdr->dest))
		return ERR(EPIPE);
	// No datagram comes from a group, and none of ours comes back to us:
	// answering either would go to a group or to ourselves.
	if (ipv6_is_multicast(&hdr->src))
		return ERR(EINVAL, 9);
	if (ipv6_has_address(netdev, &hdr->src))
		return ERR(EINVAL, 10);

	// pos is where the header of type next begins, and it never exceeds len.
	size_t pos = sizeof(ipv6_header);
	uint8_t next = hdr->next_header;
	bool reassembled = false;
	for (unsigned int count = 0;; count++) {
		if (next != IPV6_HOPBYHOP && next != IPV6_ROUTING && next != IPV6_FRAGMENT && next != IPV6_DESTINATION)
			break;
		// Bounds the work one datagram can cause; fragment headers count too.
		if (count == IPV6_MAX_EXTENSION_HEADERS)
			return ERR(EINVAL, 4);
		// No extension header is shorter than 8 bytes, and the fragment header has exactly that
		// size.
		if (len - pos < 8)
			return ERR(EINVAL, 5);
		const uint8_t* ext = iob_byte(iobuf->data) + pos;
		if (next == IPV6_FRAGMENT) {
			// The reassembler's callbacks expect a header length that includes the fragment
			// header, so pos moves past it first.
			pos += sizeof(ipv6_fragment_header);
			// The reassembler takes over the buffer. The caller's pointer must follow at once,
			// because ipv6_rx frees through it if a later check fails.
			iobuf = fragment_reassemble(&ipv6_reassembler, iobuf, &pos);
			*iobuf_in = iobuf;
			if (!iobuf)
				return 0;
			// The buffer may be a different one now, so the length and the next header are read
			// from it afresh.
			len = io_buffer_length(iobuf);
			next = ipv6_frag_header(iobuf, pos).next_header;
			reassembled = true;
			continue;
		}
		// The length byte counts units of 8 bytes beyond the first: 0 means 8 bytes, 1 means 16.
		size_t ext_len = (size_t{ext[1]} + 1) * 8;
		if (ext_len > len - pos)
			return ERR(EINVAL, 6);
		// Routing headers are stepped over unread. In the other two kinds the options start after
		// the next-header and length bytes.
		if (next != IPV6_ROUTING) {
			int rc = ipv6_check_options(ext + 2, ext_len - 2);
			if (rc != 0)
				return rc;
		}
		next = ext[0];
		pos += ext_len;
	}

	// Neighbour discovery must come from the link itself (RFC 4861): a
	// router on the way would have lowered the hop limit.  It always fits
	// one frame, so fragments of it are only a way to make one message
	// carry thousands of options (RFC 6980).
	if (next == IPV6_ICMP && len > pos) {
		// The ICMPv6 types from router solicitation (133) to redirect (137).
		uint8_t type = iob_byte(iobuf->data)[pos];
		bool discovery = type >= 133 && type <= 137;
		if (discovery && ipv6_hdr(iobuf)->hop_limit != IPV6_HOP_LIMIT)
			return ERR(EINVAL, 7);
		if (discovery && reassembled)
			return ERR(EINVAL, 8);
	}
	*offset = pos;
	*protocol = next;
	return 0;
}

int ipv6_rx(io_buffer* iobuf, net_device* netdev, const void*, const void*, unsigned int flags) {
	size_t offset = 0;
	uint8_t protocol = 0;
	int rc = ipv6_check(&iobuf, netdev, flags, &offset, &protocol);
	// On an error the buffer is still held here, possibly in reassembled form. A null buffer
	// without an error means that more fragments are awaited.
	if (rc != 0) {
		io_buffer_free(iobuf);
		return rc;
	}
	if (!iobuf)
		return 0;

	const ipv6_header* hdr = ipv6_hdr(iobuf);
	socket_address src = {}, dest = {};
	src.family = dest.family = SA_FAMILY_IPV6;
	src.scope = dest.scope = static_cast<uint16_t>(netdev->index);
	sa_set_in6_addr(&src, &hdr->src);
	sa_set_in6_addr(&dest, &hdr->dest);

	ipv6_pseudo_header pshdr = {};
	pshdr.src = hdr->src;
	pshdr.dest = hdr->dest;
	// Counts the transport part only, without extension headers, and is paired with the protocol
	// found at the end of the header chain rather than the one in the IPv6 header.
	pshdr.len = htonl(static_cast<uint32_t>(io_buffer_length(iobuf) - offset));
	pshdr.next_header = protocol;
	uint16_t pshdr_csum = tcpip_checksum(&pshdr, sizeof(pshdr));

	// Must come last: hdr points into the part being removed.
	io_buffer_pull(iobuf, offset);
	return tcpip_receive(iobuf, netdev, protocol, &src, &dest, pshdr_csum);
}

const char* ipv6_ntoa(const void* net_addr) {
	in6_addr address;
	memcpy(&address, net_addr, sizeof(address));
	return inet6_ntoa(&address);
}

// ---------------------------------------------------------------------
// Socket addresses

const char* ipv6_sock_format(const socket_address* sa) {
	// An address takes at most 39 characters, which leaves room for "%", 12 characters of device
	// name and the terminator. The next call overwrites the text.
	static constinit char text[53];
	in6_addr address = sa_in6_addr(sa);
	const char* name = "";
	const char* sep = "";
	// Only these addresses depend on the link, so only they show a device.
	if (ipv6_is_link_local(&address) || ipv6_is_multicast(&address)) {
		net_device* netdev = net_device_find_by_index(sa->scope);
		sep = "%";
		name = netdev ? netdev->name : "UNKNOWN";
	}
	snprintf(text, sizeof(text), "%s%s%s", inet6_ntoa(&address), sep, name);
	return text;
}

// Takes an address with optional brackets and device, such as "[fe80::1%net0]". It works on a copy
// because the bracket and the percent sign are overwritten with terminators.
int ipv6_sock_parse(const char* text, socket_address* sa) {
	char* copy = strdup(text);
	if (!copy)
		return ERR(ENOMEM);
	char* start = copy;
	size_t len = strlen(copy);
	int rc = 0;
	if (start[0] == '[') {
		if (!len || copy[len - 1] != ']') {
			rc = ERR(EINVAL);
			goto out;
		}
		copy[len - 1] = '\0';
		start++;
	}
	{
		// The extra block keeps these initialised variables out of the way of the earlier goto,
		// which C++ would not let jump past them into their scope.
		unsigned int scope = 0;
		bool scoped = false;
		if (char* percent = strchr(start, '%')) {
			*percent = '\0';
			net_device* netdev = net_device_find_by_name(percent + 1);
			if (!netdev) {
				rc = ERR(ENODEV);
				goto out;
			}
			scope = netdev->index;
			scoped = true;
		}
		in6_addr address;
		rc = inet6_aton(start, &address);
		if (rc != 0)
			goto out;
		// A link-bound address given without a device is taken to mean the most recently opened
		// one.
		if (!scoped && (ipv6_is_link_local(&address) || ipv6_is_multicast(&address))) {
			if (net_device* netdev = net_device_last_opened())
				scope = netdev->index;
		}
		sa_set_in6_addr(sa, &address);
		// With no device named or assumed, the scope already in *sa stays as it is.
		if (scoped || scope)
			sa->scope = static_cast<uint16_t>(scope);
	}
out:
	free(copy);
	return rc;
}

TABLE_ENTRY(socket_address_converters, SOCKADDR_KEY_IPV6) socket_address_converter ipv6_sock_converter = {
	.family = SA_FAMILY_IPV6,
	.reserved = {},
	.format = ipv6_sock_format,
	.parse = ipv6_sock_parse,
};

TABLE_ENTRY(settings_applicators, APPLICATOR_KEY_IPV6) settings_applicator ipv6_applicator = {
	.apply = ipv6_create_routes,
};

TABLE_ENTRY(route_families, ROUTE_KEY_IPV6) route_family ipv6_route_family = { "IPv6", ipv6_route_print };

// ---------------------------------------------------------------------
// The link-local block of every device

struct ipv6_link_settings {
	refcount refcnt;
	settings_block settings;
	// Held without a reference of its own, as the block is dropped along with the device's
	// settings.
	net_device* netdev;
};

bool ipv6_link_applies(settings_block*, const setting* s) { return s->scope == &ipv6_scope; }

// The address is worked out on each fetch instead of being stored. It reaches the route list like
// any other, when ipv6_create_block_routes visits this block.
int ipv6_link_fetch(settings_block* settings, setting* s, void* data, size_t len) {
	auto* link = container_of(settings, ipv6_link_settings, settings);
	if (!s->name)
		return ERR(ENOENT);
	if (strcmp(s->name, "ip6") == 0) {
		in6_addr address;
		int rc = ipv6_link_local(link->netdev, &address);
		if (rc != 0)
			return rc;
		memcpy(data, &address, len < sizeof(address) ? len : sizeof(address));
		return sizeof(address);
	}
	if (strcmp(s->name, "len6") == 0) {
		if (len)
			*static_cast<uint8_t*>(data) = 64;
		return 1;
	}
	return ERR(ENOENT);
}

constinit const settings_operations ipv6_link_settings_operations = {
	nullptr, ipv6_link_applies, nullptr, ipv6_link_fetch, nullptr,
};

int ipv6_probe(net_device* netdev) {
	auto* link = static_cast<ipv6_link_settings*>(malloc_zeroed(sizeof(ipv6_link_settings)));
	if (!link)
		return ERR(ENOMEM);
	link->refcnt = refcount REFCOUNT_INIT(nullptr);
	settings_init(&link->settings, &ipv6_link_settings_operations, &link->refcnt, &ipv6_scope);
	link->settings.order = -3;
	link->netdev = netdev;
	int rc = settings_block_register(&link->settings, netdev_settings_block(netdev), "link");
	// The tree holds the block from here on.
	ref_put(link);
	return rc;
}

TABLE_ENTRY(netdev_observers, NETDEV_OBSERVER_KEY_IPV6) netdev_observer ipv6_observer = {
	.name = "IPv6",
	.probe = ipv6_probe,
	.notify = nullptr,
	// The block goes with the device's own, which takes its children.
	.remove = nullptr,
};

} // namespace

NIMB_TABLE_ATTRIBUTES(network_protocols, NET_PROTOCOL_KEY_IPV6) constinit const network_protocol ipv6_protocol = {
	.name = "IPv6",
	.rx = ipv6_rx,
	.ntoa = ipv6_ntoa,
	.net_proto = htons(ETH_P_IPV6),
	.net_addr_len = sizeof(in6_addr),
};

NIMB_TABLE_ATTRIBUTES(tcpip_network_protocols, TCPIP_NET_PROTOCOL_KEY_IPV6) constinit const tcpip_network_protocol
	ipv6_tcpip_protocol = {
		.name = "IPv6",
		.sa_family = SA_FAMILY_IPV6,
		.header_len = sizeof(ipv6_header),
		.net_protocol = &ipv6_protocol,
		.tx = ipv6_tx,
		.netdev = ipv6_netdev,
};

// A multicast address states its scope in the low four bits of its second byte, so ff02:: gives 2.
// Other addresses are sorted by prefix: fe80::/10 is link, fec0::/10 site, fc00::/7 organisation
// and the rest global. ipv6_route compares these values, a larger one reaching further.
unsigned int ipv6_address_scope(const in6_addr* address) {
	const uint8_t* a = address->s6_addr;
	if (a[0] == 0xff)
		return a[1] & 0x0f;
	if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80)
		return IPV6_SCOPE_LINK;
	if (a[0] == 0xfe && (a[1] & 0xc0) == 0xc0)
		return IPV6_SCOPE_SITE;
	if ((a[0] & 0xfe) == 0xfc)
		return IPV6_SCOPE_ORGANISATION;
	return IPV6_SCOPE_GLOBAL;
}

bool ipv6_is_assignable(const in6_addr* address) {
	if (ipv6_is_multicast(address) || ipv6_is_link_local(address))
		return false;
	// Requires a bit in the upper half, which rules out the unspecified address, loopback and
	// IPv4-mapped addresses in one test.
	for (size_t i = 0; i < 8; i++) {
		if (address->s6_addr[i])
			return true;
	}
	return false;
}

// Fills only the lower eight bytes; the caller supplies the prefix.
int ipv6_eui64(net_device* netdev, in6_addr* address) {
	const link_layer_protocol* ll = netdev->ll_protocol;
	if (!ll->eui64)
		return ERR(ENOTSUP);
	uint8_t eui64[8];
	int rc = ll->eui64(netdev->ll_addr, eui64);
	if (rc != 0)
		return rc;
	// IPv6 inverts the universal/local bit of the EUI-64, so a first byte of 0x52 becomes 0x50.
	eui64[0] ^= 0x02;
	memcpy(address->s6_addr + 8, eui64, sizeof(eui64));
	return 0;
}

int ipv6_link_local(net_device* netdev, in6_addr* address) {
	memset(address, 0, sizeof(*address));
	address->s6_addr[0] = 0xfe;
	address->s6_addr[1] = 0x80;
	return ipv6_eui64(netdev, address);
}

void ipv6_solicited_node(const in6_addr* address, in6_addr* group) {
	static constexpr uint8_t prefix[13] = { 0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xff };
	memcpy(group->s6_addr, prefix, sizeof(prefix));
	// Only the last three bytes carry over: 2001:db8::1234:5678 gives ff02::1:ff34:5678.
	memcpy(group->s6_addr + 13, address->s6_addr + 13, 3);
}

list_head* ipv6_routes() { return &ipv6_miniroutes; }

// Routes without IPV6_HAS_ADDRESS hold just a prefix in their address field and must not match.
bool ipv6_has_address(net_device* netdev, const in6_addr* address) {
	list_for_each_entry(miniroute, &ipv6_miniroutes, ipv6_miniroute, list) {
		if (miniroute->netdev == netdev && (miniroute->flags & IPV6_HAS_ADDRESS) &&
		    memcmp(&miniroute->address, address, sizeof(*address)) == 0)
			return true;
	}
	return false;
}

ipv6_miniroute* ipv6_route(unsigned int scope_id, const in6_addr** dest) {
	unsigned int dest_scope = ipv6_address_scope(*dest);
	bool multicast = ipv6_is_multicast(*dest);
	ipv6_miniroute* best = nullptr;
	unsigned int best_score = 0;
	list_for_each_entry(miniroute, &ipv6_miniroutes, ipv6_miniroute, list) {
		if (!netdev_is_open(miniroute->netdev) || !(miniroute->flags & IPV6_HAS_ADDRESS))
			continue;
		if (scope_id && miniroute->netdev->index != scope_id)
			continue;
		// An address of narrower scope cannot serve as source for a wider destination, such as a
		// link-local one for a global host.
		if (miniroute->scope < dest_scope)
			continue;
		// The destination is on the link: the first such route wins at once, and *dest stays the
		// next hop.
		if (ipv6_prefix_contains(miniroute, *dest))
			return miniroute;
		if (!multicast && !(miniroute->flags & IPV6_HAS_ROUTER))
			continue;
		// Scope outweighs matching bits, of which there are at most 128: a scope of 5 adds 2816,
		// one of 14 only 512. The narrowest scope that suffices thus wins, and the bits decide
		// between equals.
		unsigned int score = ipv6_matching_bits(&miniroute->address, *dest) + (16 - miniroute->scope) * 256;
		if (!best || score > best_score) {
			best = miniroute;
			best_score = score;
		}
	}
	// *dest then points into the route and is valid only until the routes are rebuilt. A group is
	// never sent by way of a router.
	if (best && !multicast)
		*dest = &best->router;
	return best;
}

void ipv6_route_print(net_device* netdev) {
	list_for_each_entry(miniroute, &ipv6_miniroutes, ipv6_miniroute, list) {
		if (miniroute->netdev != netdev)
			continue;
		printf("%s: %s/%d", netdev->name, inet6_ntoa(&miniroute->address), static_cast<int>(miniroute->prefix_len));
		// Kept apart from the printf above because inet6_ntoa returns one shared buffer; two calls
		// in one statement would print the same address twice.
		if (miniroute->flags & IPV6_HAS_ROUTER)
			printf(" gw %s", inet6_ntoa(&miniroute->router));
		if (!(miniroute->flags & IPV6_HAS_ADDRESS))
			printf(" (no address)");
		if (!netdev_is_open(netdev))
			printf(" (inaccessible)");
		printf("\n");
	}
}

// Every route is freed and built anew, so no route pointer may be kept across a settings change.
// An error stops the rebuild and leaves the routes added up to then.
int ipv6_create_routes() {
	while (ipv6_miniroute* miniroute = list_first_entry(&ipv6_miniroutes, ipv6_miniroute, list))
		ipv6_del_miniroute(miniroute);
	for_each_netdev(netdev) {
		int rc = ipv6_create_block_routes(netdev, netdev_settings_block(netdev));
		if (rc != 0)
			return rc;
	}
	return 0;
}

// ---------------------------------------------------------------------
// Address text

int inet6_aton(const char* text, in6_addr* address) {
	uint16_t groups[8];
	unsigned int count = 0;
	// The number of groups before "::", or -1 while none was seen.
	int gap = -1;
	const char* p = text;

	if (p[0] == ':') {
		if (p[1] != ':')
			return ERR(EINVAL);
		gap = 0;
		p += 2;
	}
	while (*p) {
		if (hex_digit_value(*p) < 0 || count == 8)
			return ERR(EINVAL);
		uint32_t value = 0;
		for (int digit; (digit = hex_digit_value(*p)) >= 0; p++) {
			value = value * 16 + static_cast<uint32_t>(digit);
			// Checked after every digit, so the value cannot overflow however many digits follow.
			// Leading zeros are not limited.
			if (value > 0xffff)
				return ERR(EINVAL);
		}
		groups[count++] = static_cast<uint16_t>(value);
		if (!*p)
			break;
		if (*p++ != ':')
			return ERR(EINVAL);
		if (*p == ':') {
			// A second "::" would leave it open how many zeros each one stands for.
			if (gap >= 0)
				return ERR(EINVAL);
			gap = static_cast<int>(count);
			p++;
		} else if (!*p) {
			// The text ended after a single colon.
			return ERR(EINVAL);
		}
	}
	// Without "::" all eight groups are needed. With it at most seven may be given, so it stands
	// for at least one. *address is untouched up to this point.
	if (gap < 0 ? count != 8 : count > 7)
		return ERR(EINVAL);

	uint8_t* out = address->s6_addr;
	memset(out, 0, 16);
	unsigned int head = gap < 0 ? count : static_cast<unsigned int>(gap);
	for (unsigned int i = 0; i < count; i++) {
		// Groups after the gap are aligned to the end: "fe80::1:2" has one group before the gap
		// and three in all, which go to slots 0, 6 and 7.
		unsigned int slot = i < head ? i : 8 - (count - i);
		out[slot * 2] = static_cast<uint8_t>(groups[i] >> 8);
		out[slot * 2 + 1] = static_cast<uint8_t>(groups[i]);
	}
	return 0;
}

const char* inet6_ntoa(const in6_addr* address) {
	// Holds the longest form, eight groups of four digits with seven colons, and its terminator.
	// Each call overwrites the last result.
	static constinit char text[40];
	uint16_t groups[8];
	for (int i = 0; i < 8; i++)
		groups[i] = static_cast<uint16_t>((address->s6_addr[i * 2] << 8) | address->s6_addr[i * 2 + 1]);

	// The first longest run of two or more zero groups.
	int best = -1, best_len = 1;
	for (int i = 0; i < 8;) {
		int j = i;
		while (j < 8 && !groups[j])
			j++;
		// Strictly longer, so the first of equal runs is kept: 2001:db8:0:0:1:0:0:1 becomes
		// 2001:db8::1:0:0:1. Starting from a length of 1 leaves a lone zero group written out.
		if (j - i > best_len) {
			best = i;
			best_len = j - i;
		}
		i = j > i ? j : i + 1;
	}

	size_t pos = 0;
	for (int i = 0; i < 8; i++) {
		if (i == best) {
			pos += static_cast<size_t>(snprintf(text + pos, sizeof(text) - pos, "::"));
			i += best_len - 1;
			continue;
		}
		// The group after "::" gets no colon of its own, as the "::" already ends in one.
		const char* sep = (i && i != best + best_len) ? ":" : "";
		pos += static_cast<size_t>(snprintf(text + pos, sizeof(text) - pos, "%s%x", sep, groups[i]));
	}
	return text;
}

} // namespace nimb
