/*
 * Sends and receives IPv4 datagrams and keeps the list of routes that both directions consult. On
 * the way out, ipv4_tx builds the header, lets ipv4_route choose device, source address and next
 * hop, completes the transport checksum and passes the packet on as broadcast, multicast or
 * through ARP. On the way in, ipv4_rx checks the header, collects fragments and gives the payload
 * to the transport layer. ipv4_create_routes rebuilds the route list from the settings; since the
 * first match wins, the order of that list decides where packets go.
 */
#include "net/ipv4.h"

#include "core/errno.h"
#include "core/format.h"
#include "core/heap.h"
#include "core/settings.h"
#include "core/string.h"
#include "net/arp.h"
#include "net/route.h"

namespace nimb {

FILE_NUMBER(FILENO_ipv4);

namespace {

constexpr uint32_t INADDR_BROADCAST = 0xffffffff;
constexpr uint16_t ETH_P_IP = 0x0800;
constexpr size_t IPV4_MAX_DATAGRAM = 65535;

constinit list_head ipv4_miniroutes = LIST_HEAD_INIT(ipv4_miniroutes);

// The high byte of every identification.
constinit uint8_t next_ident_high = 0;

// ---------------------------------------------------------------------
// Fragments

iphdr* ipv4_header(io_buffer* iobuf) { return static_cast<iphdr*>(iobuf->data); }

bool ipv4_is_fragment(fragment_buffer* fragment, io_buffer* iobuf, size_t) {
	const iphdr* held = ipv4_header(fragment->iobuf);
	const iphdr* hdr = ipv4_header(iobuf);
	// The whole key, so that two datagrams never mix.
	return held->src.s_addr == hdr->src.s_addr && held->dest.s_addr == hdr->dest.s_addr &&
	       held->ident == hdr->ident && held->protocol == hdr->protocol;
}

size_t ipv4_fragment_offset(io_buffer* iobuf, size_t) {
	// The field counts units of 8 bytes, so a value of 185 means offset 1480.
	return static_cast<size_t>(ntohs(ipv4_header(iobuf)->frags) & IP_MASK_OFFSET) * 8;
}

bool ipv4_more_fragments(io_buffer* iobuf, size_t) {
	return (ntohs(ipv4_header(iobuf)->frags) & IP_MASK_MOREFRAGS) != 0;
}

constinit fragment_reassembler ipv4_reassembler = FRAGMENT_REASSEMBLER_INIT(ipv4_reassembler, ipv4_is_fragment,
	ipv4_fragment_offset, ipv4_more_fragments, IPV4_MAX_DATAGRAM);

// ---------------------------------------------------------------------
// Routes

void ipv4_del_miniroute(ipv4_miniroute* miniroute) {
	// Gives back the device reference taken by ipv4_add_miniroute.
	netdev_put(miniroute->netdev);
	list_del(&miniroute->list);
	free(miniroute);
}

// Routes without a gateway go to the front, so the one added last is tried first; those with a
// gateway keep the order in which they were added.
int ipv4_add_miniroute(net_device* netdev, in_addr address, in_addr netmask, in_addr gateway) {
	auto* miniroute = static_cast<ipv4_miniroute*>(malloc_zeroed(sizeof(ipv4_miniroute)));
	if (!miniroute)
		return ERR(ENOMEM);
	miniroute->netdev = netdev_get(netdev);
	miniroute->address = address;
	miniroute->netmask = netmask;
	miniroute->gateway = gateway;
	// Gateways are tried after every directly reachable network.
	if (gateway.s_addr)
		list_push_back(&miniroute->list, &ipv4_miniroutes);
	else
		list_push_front(&miniroute->list, &ipv4_miniroutes);
	return 0;
}

bool ipv4_has_any_route(net_device* netdev) {
	list_for_each_entry(miniroute, &ipv4_miniroutes, ipv4_miniroute, list) {
		if (miniroute->netdev == netdev)
			return true;
	}
	return false;
}

bool ipv4_has_address(net_device* netdev, in_addr address) {
	list_for_each_entry(miniroute, &ipv4_miniroutes, ipv4_miniroute, list) {
		if (miniroute->netdev == netdev && miniroute->address.s_addr == address.s_addr)
			return true;
	}
	return false;
}

in_addr ipv4_default_netmask(in_addr address) {
	uint32_t first = ntohl(address.s_addr) >> 24;
	uint32_t mask = first < 128 ? 0xff000000 : first < 192 ? 0xffff0000 : first < 224 ? 0xffffff00 : 0;
	return in_addr{ htonl(mask) };
}

const setting* ipv4_setting(const char* name) { return setting_find_by_name(name); }

// The address a device is configured with, and the rest of its route.
bool ipv4_device_settings(net_device* netdev, in_addr* address, in_addr* netmask, in_addr* gateway) {
	settings_block* settings = netdev_settings_block(netdev);
	const setting* ip = ipv4_setting("ip");
	const setting* mask = ipv4_setting("netmask");
	const setting* gw = ipv4_setting("gateway");
	if (!ip || !mask || !gw)
		return false;
	// Zeroed first, so that a failed fetch, whose result is not looked at, reads as no address.
	// The gateway below is handled the same way, with zero meaning none.
	address->s_addr = 0;
	settings_fetch_ipv4(settings, ip, address);
	if (!address->s_addr)
		return false;
	netmask->s_addr = 0;
	if (settings_fetch_ipv4(settings, mask, netmask) < 0 || !netmask->s_addr)
		*netmask = ipv4_default_netmask(*address);
	gateway->s_addr = 0;
	settings_fetch_ipv4(settings, gw, gateway);
	return true;
}

// ---------------------------------------------------------------------
// Transmit

int ipv4_tx(io_buffer* iobuf, const transport_protocol* tcpip_protocol, const socket_address* st_src,
	const socket_address* st_dest, net_device* netdev, uint16_t* trans_csum) {
	// This function owns the buffer: each early return frees it, and otherwise it is handed to the
	// sending call.
	if (io_buffer_headroom(iobuf) < sizeof(iphdr)) {
		io_buffer_free(iobuf);
		return ERR(ENOBUFS);
	}
	auto* hdr = static_cast<iphdr*>(io_buffer_push(iobuf, sizeof(iphdr)));
	memset(hdr, 0, sizeof(*hdr));
	hdr->verhdrlen = IP_VER | (sizeof(*hdr) / 4);
	hdr->len = htons(static_cast<uint16_t>(io_buffer_length(iobuf)));
	hdr->ttl = IP_TTL;
	hdr->protocol = tcpip_protocol->tcpip_proto;
	hdr->dest = sa_in_addr(st_dest);
	if (st_src)
		hdr->src = sa_in_addr(st_src);

	in_addr next_hop = hdr->dest;
	in_addr netmask = { 0 };
	if (next_hop.s_addr != INADDR_BROADCAST) {
		// The route may replace next_hop with its gateway while hdr->dest keeps the final
		// destination. Its address also overrides the caller's source. The caller's device is used
		// only for the limited broadcast or when no route matches.
		ipv4_miniroute* miniroute = ipv4_route(st_dest->scope, &next_hop);
		if (miniroute) {
			hdr->src = miniroute->address;
			netmask = miniroute->netmask;
			netdev = miniroute->netdev;
		}
	}
	if (!netdev) {
		io_buffer_free(iobuf);
		return ERR(ENETUNREACH);
	}

	// The high byte counts up with each datagram and the low byte mixes the receive counters: with
	// a high byte of 1, 3 bad and 0x25 good packets, the result is 0x0135.
	hdr->ident = htons(static_cast<uint16_t>((++next_ident_high << 8) | ((netdev->rx_stats.bad << 4) & 0xf0) |
						  (netdev->rx_stats.good & 0x0f)));

	// The transport's sum lacks the pseudo-header, which can be added only now that routing has
	// settled the source address.
	if (trans_csum) {
		ipv4_pseudo_header pshdr = {};
		pshdr.src = hdr->src;
		pshdr.dest = hdr->dest;
		pshdr.protocol = hdr->protocol;
		pshdr.len = htons(static_cast<uint16_t>(io_buffer_length(iobuf) - sizeof(*hdr)));
		// The field lies in the packet, perhaps not on a 16-bit boundary.
		uint16_t csum;
		memcpy(&csum, trans_csum, sizeof(csum));
		csum = tcpip_continue_checksum(csum, &pshdr, sizeof(pshdr));
		// A protocol may give zero a special meaning, as UDP does for "no checksum", so it names
		// the value to send instead.
		if (!csum)
			csum = tcpip_protocol->zero_csum;
		memcpy(trans_csum, &csum, sizeof(csum));
	}
	// This is computed after the last header change, with the checksum field still zero from the
	// memset.
	hdr->chksum = tcpip_checksum(hdr, sizeof(*hdr));

	if ((next_hop.s_addr | netmask.s_addr) == INADDR_BROADCAST)
		return net_send_packet(iobuf, netdev, &ipv4_protocol, netdev->ll_broadcast, netdev->ll_addr);
	if (ipv4_is_multicast(next_hop)) {
		uint8_t ll_dest[MAX_LL_ADDR_LEN];
		// The link-layer address is computed from the group address, so no ARP is needed.
		int rc = netdev->ll_protocol->mc_hash(SA_FAMILY_IPV4, &next_hop, ll_dest);
		if (rc != 0) {
			io_buffer_free(iobuf);
			return rc;
		}
		return net_send_packet(iobuf, netdev, &ipv4_protocol, ll_dest, netdev->ll_addr);
	}
	in_addr source = hdr->src;
	return arp_tx(iobuf, netdev, &ipv4_protocol, &next_hop, &source, netdev->ll_addr);
}

net_device* ipv4_netdev(const socket_address* st_dest) {
	// A local copy, because ipv4_route may overwrite it with a gateway.
	in_addr dest = sa_in_addr(st_dest);
	ipv4_miniroute* miniroute = ipv4_route(st_dest->scope, &dest);
	return miniroute ? miniroute->netdev : nullptr;
}

// ---------------------------------------------------------------------
// Receive

// The checks of the header against the bytes present; 0 or EINVAL.
int ipv4_check(io_buffer* iobuf, net_device* netdev, unsigned int flags, size_t* hdrlen) {
	size_t len = io_buffer_length(iobuf);
	if (len < sizeof(iphdr))
		return ERR(EINVAL);
	iphdr* hdr = ipv4_header(iobuf);
	if ((hdr->verhdrlen & IP_MASK_VER) != IP_VER)
		return ERR(EINVAL);
	*hdrlen = static_cast<size_t>(hdr->verhdrlen & IP_MASK_HLEN) * 4;
	// The header length field counts 4-byte words, so 5 means 20 bytes and the largest value, 15,
	// means 60. It must be known to lie within the buffer before the checksum runs over it.
	if (*hdrlen < sizeof(iphdr) || *hdrlen > len)
		return ERR(EINVAL);
	// Summed together with its stored checksum, an intact header gives zero.
	if (tcpip_checksum(hdr, *hdrlen) != 0)
		return ERR(EINVAL);
	// The total length may be smaller than the buffer but not larger: a 28-byte datagram in a
	// 46-byte payload loses 18 bytes of padding.
	size_t total = ntohs(hdr->len);
	if (total < *hdrlen || total > len)
		return ERR(EINVAL);
	// Link-layer padding goes.
	io_buffer_unput(iobuf, len - total);

	// Unicast for another address is refused only once the device has a route. Before that any
	// destination is accepted, so that a device can be configured over the network.
	if (!(flags & LL_MULTICAST) && hdr->dest.s_addr != INADDR_BROADCAST && ipv4_has_any_route(netdev) &&
	    !ipv4_has_address(netdev, hdr->dest))
		return ERR(EINVAL);
	return 0;
}

int ipv4_rx(io_buffer* iobuf, net_device* netdev, const void*, const void*, unsigned int flags) {
	size_t hdrlen;
	int rc = ipv4_check(iobuf, netdev, flags, &hdrlen);
	if (rc != 0) {
		io_buffer_free(iobuf);
		return rc;
	}

	// The first fragment has only the more-fragments flag and the last only an offset, so either
	// marks a fragment.
	if (ntohs(ipv4_header(iobuf)->frags) & (IP_MASK_OFFSET | IP_MASK_MOREFRAGS)) {
		// The reassembler takes the buffer over. Null means there is no complete datagram to
		// deliver, which is not an error for the caller, and the old buffer must not be touched
		// again.
		iobuf = fragment_reassemble(&ipv4_reassembler, iobuf, &hdrlen);
		if (!iobuf)
			return 0;
	}

	// After reassembly the header's length fields are stale: lengths come
	// from the buffer.
	iphdr* hdr = ipv4_header(iobuf);
	socket_address src = {}, dest = {};
	src.family = SA_FAMILY_IPV4;
	sa_set_in_addr(&src, hdr->src);
	dest.family = SA_FAMILY_IPV4;
	sa_set_in_addr(&dest, hdr->dest);

	ipv4_pseudo_header pshdr = {};
	pshdr.src = hdr->src;
	pshdr.dest = hdr->dest;
	pshdr.protocol = hdr->protocol;
	// The pseudo-header sum goes along with the payload, so the transport can verify its checksum
	// without knowing IPv4.
	pshdr.len = htons(static_cast<uint16_t>(io_buffer_length(iobuf) - hdrlen));
	uint16_t pshdr_csum = tcpip_checksum(&pshdr, sizeof(pshdr));
	uint8_t protocol = hdr->protocol;

	io_buffer_pull(iobuf, hdrlen);
	return tcpip_receive(iobuf, netdev, protocol, &src, &dest, pshdr_csum);
}

const char* ipv4_ntoa(const void* net_addr) {
	in_addr address;
	memcpy(&address, net_addr, sizeof(address));
	return inet_ntoa(address);
}

int ipv4_arp_check(net_device* netdev, const void* net_addr) {
	in_addr address;
	memcpy(&address, net_addr, sizeof(address));
	return ipv4_has_address(netdev, address) ? 0 : ERR(ENOENT);
}

TABLE_ENTRY(arp_net_protocols, ARP_NET_PROTOCOL_KEY_IPV4) arp_net_protocol ipv4_arp_protocol = {
	.net_protocol = &ipv4_protocol,
	.check = ipv4_arp_check,
};

const char* ipv4_sock_format(const socket_address* sa) { return inet_ntoa(sa_in_addr(sa)); }

int ipv4_sock_parse(const char* text, socket_address* sa) {
	in_addr address;
	if (!inet_aton(text, &address))
		return ERR(EINVAL);
	sa_set_in_addr(sa, address);
	return 0;
}

TABLE_ENTRY(socket_address_converters, SOCKADDR_KEY_IPV4) socket_address_converter ipv4_sock_converter = {
	.family = SA_FAMILY_IPV4,
	.reserved = {},
	.format = ipv4_sock_format,
	.parse = ipv4_sock_parse,
};

TABLE_ENTRY(settings_applicators, APPLICATOR_KEY_IPV4) settings_applicator ipv4_applicator = {
	.apply = ipv4_create_routes,
};

} // namespace

NIMB_TABLE_ATTRIBUTES(network_protocols, NET_PROTOCOL_KEY_IPV4) constinit const network_protocol ipv4_protocol = {
	.name = "IP",
	.rx = ipv4_rx,
	.ntoa = ipv4_ntoa,
	.net_proto = htons(ETH_P_IP),
	.net_addr_len = sizeof(in_addr),
};

NIMB_TABLE_ATTRIBUTES(tcpip_network_protocols, TCPIP_NET_PROTOCOL_KEY_IPV4) constinit const tcpip_network_protocol
	ipv4_tcpip_protocol = {
		.name = "IPv4",
		.sa_family = SA_FAMILY_IPV4,
		.header_len = sizeof(iphdr),
		.net_protocol = &ipv4_protocol,
		.tx = ipv4_tx,
		.netdev = ipv4_netdev,
};

list_head* ipv4_routes() { return &ipv4_miniroutes; }

bool ipv4_is_group_address(net_device* netdev, in_addr address) {
	uint32_t host = ntohl(address.s_addr);
	if (address.s_addr == INADDR_BROADCAST || (host >> 28) == 0xe)
		return true;
	list_for_each_entry(miniroute, &ipv4_miniroutes, ipv4_miniroute, list) {
		uint32_t mask = ntohl(miniroute->netmask.s_addr);
		// A /31 or /32 has no broadcast address of its own.
		if (miniroute->netdev != netdev || (~mask & 0xfffffffe) == 0)
			continue;
		if (((ntohl(miniroute->address.s_addr) & mask) | ~mask) == host)
			return true;
	}
	return false;
}

// Returns the first usable route, or null. dest is both input and output: it changes only when the
// packet must go through a gateway, and then holds the gateway's address.
ipv4_miniroute* ipv4_route(unsigned int scope_id, in_addr* dest) {
	list_for_each_entry(miniroute, &ipv4_miniroutes, ipv4_miniroute, list) {
		if (!netdev_is_open(miniroute->netdev))
			continue;
		// Multicast has no subnet to match, so the scope must name the device by its index.
		if (ipv4_is_multicast(*dest)) {
			if (miniroute->netdev->index == scope_id)
				return miniroute;
			continue;
		}
		if (((dest->s_addr ^ miniroute->address.s_addr) & miniroute->netmask.s_addr) == 0)
			return miniroute;
		if (miniroute->gateway.s_addr) {
			*dest = miniroute->gateway;
			return miniroute;
		}
	}
	return nullptr;
}

void ipv4_route_print(net_device* netdev) {
	list_for_each_entry(miniroute, &ipv4_miniroutes, ipv4_miniroute, list) {
		if (miniroute->netdev != netdev)
			continue;
		// inet_ntoa returns one shared buffer, so each address is printed by its own call.
		printf("%s: %s/", netdev->name, inet_ntoa(miniroute->address));
		printf("%s", inet_ntoa(miniroute->netmask));
		if (miniroute->gateway.s_addr)
			printf(" gw %s", inet_ntoa(miniroute->gateway));
		if (!netdev_is_open(netdev))
			printf(" (inaccessible)");
		printf("\n");
	}
}

TABLE_ENTRY(route_families, ROUTE_KEY_IPV4) route_family ipv4_route_family = { "IPv4", ipv4_route_print };

int ipv4_create_routes() {
	in_addr address, netmask, gateway;

	// A gratuitous ARP announces each new address.
	for_each_netdev(netdev) {
		// This pass must run before the old routes are deleted: ipv4_has_address still sees them,
		// so an unchanged address is not announced again.
		if (ipv4_device_settings(netdev, &address, &netmask, &gateway) && !ipv4_has_address(netdev, address))
			arp_send_request(netdev, &ipv4_protocol, &address, &address);
	}

	// Ends when list_first_entry returns null for the empty list.
	while (ipv4_miniroute* miniroute = list_first_entry(&ipv4_miniroutes, ipv4_miniroute, list))
		ipv4_del_miniroute(miniroute);

	for_each_netdev(netdev) {
		if (!ipv4_device_settings(netdev, &address, &netmask, &gateway))
			continue;
		int rc = ipv4_add_miniroute(netdev, address, netmask, gateway);
		// The old routes are already gone at this point, so a failure leaves only those added so
		// far.
		if (rc != 0)
			return rc;
	}
	return 0;
}

// ---------------------------------------------------------------------
// Address text

bool inet_aton(const char* text, in_addr* address) {
	uint8_t bytes[4];
	const char* p = text;
	for (int i = 0; i < 4; i++) {
		// strtoul would also take blanks and signs.
		if (*p < '0' || *p > '9')
			return false;
		char* end;
		// Base 0 also takes octal and hexadecimal parts: "010" is 8 and "0x10" is 16.
		uint64_t value = strtoul(p, &end, 0);
		if (value > 255)
			return false;
		bytes[i] = static_cast<uint8_t>(value);
		// Exactly four parts are required: a dot after each of the first three and the end of the
		// text after the fourth.
		if (*end != (i < 3 ? '.' : '\0'))
			return false;
		p = end + 1;
	}
	// The result is written only after the whole text has been accepted, so a failure leaves the
	// caller's address as it was.
	memcpy(&address->s_addr, bytes, 4);
	return true;
}

const char* inet_ntoa(in_addr address) {
	static constinit char text[16];
	uint8_t bytes[4];
	memcpy(bytes, &address.s_addr, 4);
	snprintf(text, sizeof(text), "%d.%d.%d.%d", bytes[0], bytes[1], bytes[2], bytes[3]);
	return text;
}

} // namespace nimb
