/*
 * Answers ARP requests for the device's own addresses, refreshes neighbour entries from received
 * packets and broadcasts requests. A received packet goes from arp_rx to arp_rx_checked, which
 * validates it, updates the neighbour entry and may turn the packet into a reply in its own
 * buffer. In the other direction neighbour discovery reaches arp_send_request through
 * arp_discovery. The table arp_net_protocols links ARP to the network layers it resolves.
 */
#include "net/arp.h"

#include "core/errno.h"
#include "core/string.h"
#include "net/byteorder.h"
#include "net/ethernet.h"

namespace nimb {

FILE_NUMBER(FILENO_arp);

TABLE_DEFINE(arp_net_protocols);

namespace {

constexpr size_t ARP_REQUEST_LEN = 144;
constexpr size_t ARP_HEADROOM = 64;

// Both values are in network order, so they compare without swapping.
const arp_net_protocol* arp_find_protocol(uint16_t net_proto) {
	for_each_table_entry(arp_net, arp_net_protocols) {
		if (arp_net->net_protocol->net_proto == net_proto)
			return arp_net;
	}
	return nullptr;
}

// The four addresses follow the header in this order.
uint8_t* arp_sender_ha(arphdr* arp) { return reinterpret_cast<uint8_t*>(arp + 1); }
// Offsets come from the packet's own length fields, which must be set and checked first. With
// 6-byte hardware and 4-byte protocol addresses the four start at 8, 14, 18 and 24, and the packet
// ends at 28.
uint8_t* arp_sender_pa(arphdr* arp) { return arp_sender_ha(arp) + arp->ar_hln; }
uint8_t* arp_target_ha(arphdr* arp) { return arp_sender_pa(arp) + arp->ar_pln; }
uint8_t* arp_target_pa(arphdr* arp) { return arp_target_ha(arp) + arp->ar_hln; }

// Returns a negative error, 0 when nothing is to be sent, or 1 when the buffer now holds a reply.
int arp_rx_checked(io_buffer* iobuf, net_device* netdev) {
	size_t len = io_buffer_length(iobuf);
	if (len < sizeof(arphdr))
		return ERR(EINVAL);
	auto* arp = static_cast<arphdr*>(iobuf->data);
	if (len < sizeof(arphdr) + 2 * (size_t{arp->ar_hln} + arp->ar_pln))
		return ERR(EINVAL);

	const arp_net_protocol* arp_net = arp_find_protocol(arp->ar_pro);
	if (!arp_net)
		return ERR(EPROTONOSUPPORT);
	const network_protocol* net_protocol = arp_net->net_protocol;
	const link_layer_protocol* ll_protocol = netdev->ll_protocol;
	if (arp->ar_hrd != ll_protocol->ll_proto || arp->ar_hln != ll_protocol->ll_addr_len ||
	    arp->ar_pln != net_protocol->net_addr_len)
		return ERR(EINVAL);

	// A sender claiming an address no host has is refused, so that no
	// cache entry points at it and no reply goes to it.
	if (!neighbour_ll_usable(netdev, arp_sender_ha(arp)))
		return ERR(EINVAL);

	// ARP only refreshes entries; it never creates one.
	neighbour_update(netdev, net_protocol, arp_sender_pa(arp), arp_sender_ha(arp));

	// The neighbour entry was updated above, so replies count as well as requests; only requests
	// go further.
	if (arp->ar_op != htons(ARPOP_REQUEST))
		return 0;
	if (arp_net->check(netdev, arp_target_pa(arp)) != 0)
		return 0;

	// The reply, in place: sender and target swap, and we are the sender.
	uint8_t ha[MAX_LL_ADDR_LEN];
	// The checks above tied both lengths to those of the device and the network layer, which
	// bounds the copies into these arrays.
	uint8_t pa[NEIGHBOUR_MAX_NET_ADDR_LEN];
	size_t hln = arp->ar_hln, pln = arp->ar_pln;
	memcpy(ha, arp_sender_ha(arp), hln);
	memcpy(pa, arp_sender_pa(arp), pln);
	memcpy(arp_sender_ha(arp), arp_target_ha(arp), hln);
	memcpy(arp_sender_pa(arp), arp_target_pa(arp), pln);
	memcpy(arp_target_ha(arp), ha, hln);
	memcpy(arp_target_pa(arp), pa, pln);
	arp->ar_op = htons(ARPOP_REPLY);
	// The swap put the request's target hardware address here, which a requester normally leaves
	// zero, so our own must be written after it.
	memcpy(arp_sender_ha(arp), netdev->ll_addr, hln);
	// Whatever follows the packet (link padding) is not sent back.
	io_buffer_unput(iobuf, len - (sizeof(arphdr) + 2 * (hln + pln)));
	return 1;
}

// Frees the buffer unless a reply goes out, when it is handed to net_send_packet. After the swap
// the target hardware address is the requester's, so the reply goes to it alone.
int arp_rx(io_buffer* iobuf, net_device* netdev, const void*, const void*, unsigned int) {
	int rc = arp_rx_checked(iobuf, netdev);
	if (rc <= 0) {
		io_buffer_free(iobuf);
		return rc;
	}
	auto* arp = static_cast<arphdr*>(iobuf->data);
	return net_send_packet(iobuf, netdev, &arp_protocol, arp_target_ha(arp), netdev->ll_addr);
}

const char* arp_ntoa(const void*) { return "<ARP>"; }

} // namespace

int arp_send_request(net_device* netdev, const network_protocol* net_protocol, const void* net_dest,
	const void* net_source) {
	const link_layer_protocol* ll_protocol = netdev->ll_protocol;
	io_buffer* iobuf = io_buffer_alloc(ARP_REQUEST_LEN);
	if (!iobuf)
		return ERR(ENOMEM);
	// 80 bytes remain behind the headroom; an IPv4 request on Ethernet takes 28.
	io_buffer_reserve(iobuf, ARP_HEADROOM);

	size_t hln = ll_protocol->ll_addr_len, pln = net_protocol->net_addr_len;
	auto* arp = static_cast<arphdr*>(io_buffer_put(iobuf, sizeof(arphdr)));
	arp->ar_hrd = ll_protocol->ll_proto;
	arp->ar_pro = net_protocol->net_proto;
	arp->ar_hln = static_cast<uint8_t>(hln);
	arp->ar_pln = static_cast<uint8_t>(pln);
	arp->ar_op = htons(ARPOP_REQUEST);
	memcpy(io_buffer_put(iobuf, hln), netdev->ll_addr, hln);
	memcpy(io_buffer_put(iobuf, pln), net_source, pln);
	// The hardware address being asked for is unknown, so it is sent as zeros. The puts must keep
	// the order the accessors above read.
	memset(io_buffer_put(iobuf, hln), 0, hln);
	memcpy(io_buffer_put(iobuf, pln), net_dest, pln);

	return net_send_packet(iobuf, netdev, &arp_protocol, netdev->ll_broadcast, netdev->ll_addr);
}

constinit const neighbour_discovery arp_discovery = {
	.name = "ARP",
	.tx_request = arp_send_request,
};

NIMB_TABLE_ATTRIBUTES(network_protocols, NET_PROTOCOL_KEY_ARP) constinit const network_protocol arp_protocol = {
	.name = "ARP",
	.rx = arp_rx,
	.ntoa = arp_ntoa,
	.net_proto = htons(0x0806),
	.net_addr_len = 0,
};

} // namespace nimb
