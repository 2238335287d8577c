// IP over InfiniBand (see the header).  Received ARP packets are translated
// only when they hold the addresses they claim; a packet too short for them
// is dropped.
#include "net/infiniband/ipoib.h"

#include "core/heap.h"
#include "core/retry.h"
#include "core/string.h"
#include "net/arp.h"
#include "net/byteorder.h"
#include "net/ethernet.h"
#include "net/ipv4.h"

namespace nimb {

FILE_NUMBER(FILENO_ipoib);

namespace {

constexpr uint16_t ETHERTYPE_IPV4 = 0x0800, ETHERTYPE_ARP = 0x0806;
constexpr uint16_t ARPHRD_ETHER = 1, ARPHRD_INFINIBAND = 32;
constexpr uint16_t ARPOP_REPLY = 2;
// The ARP header before the addresses, and the packet with 6- and 20-byte
// hardware addresses and IPv4.
constexpr size_t ARP_HEADER = 8, ARP_ETH_LEN = ARP_HEADER + 2 * (6 + 4), ARP_IB_LEN = ARP_HEADER + 2 * (20 + 4);
// An ARP packet takes 8 + 2 * 10 = 28 bytes with Ethernet addresses and 8 + 2 * 24 = 56 with IPoIB
// ones, so translation for sending needs 28 more bytes of tailroom.
constexpr size_t ARP_GROWTH = ARP_IB_LEN - ARP_ETH_LEN;
constexpr uint32_t BROADCAST_QPN = 0x00ffffff;
// The link error ipoib_update_link sets when the port itself reports none; the result of the
// broadcast join replaces it.
constexpr int IPOIB_LINK_JOINING = make_error(POSIX_EINPROGRESS, FILENO_ipoib, 1);

constinit list_head ipoib_devices = LIST_HEAD_INIT(ipoib_devices);

// Each device gets its own copy in ipoib_port_probe. Bytes 4 and 5 of the GID are then overwritten
// with the port's partition key in ipoib_update_link.
constexpr ipoib_hw_address broadcast_template = {
	htonl(BROADCAST_QPN),
	{ 0xff, 0x12, 0x40, 0x1b, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff },
};

ipoib_context* context_of(net_device* netdev) { return static_cast<ipoib_context*>(netdev->priv); }

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void put16(uint8_t* p, uint16_t v) {
	p[0] = static_cast<uint8_t>(v >> 8);
	p[1] = static_cast<uint8_t>(v);
}

// ---- peers

const ipoib_hw_address* ipoib_peer_lookup(ipoib_context* ipoib, const uint8_t* mac) {
	// The group bit of a MAC selects the one broadcast group, so a multicast MAC needs no peer
	// entry and is always found.
	if (mac[0] & 0x01)
		return &ipoib->broadcast.address;
	list_for_each_entry(peer, &ipoib->peers, ipoib_peer, list) {
		if (memcmp(peer->mac, mac, 6) == 0) {
			// Moving the entry to the front keeps the list in order of use, so that
			// ipoib_discard_peer can free from the tail. The loop is left at once, because its
			// cursor has been relinked.
			list_del(&peer->list);
			list_push_front(&peer->list, &ipoib->peers);
			return &peer->address;
		}
	}
	return nullptr;
}

// Learns (or refreshes) the IPoIB address behind a peer MAC.
int ipoib_peer_learn(ipoib_context* ipoib, const uint8_t* mac, const ipoib_hw_address* address) {
	// A known MAC is updated in place, so the list holds at most one entry per MAC and a peer
	// whose GID changed is corrected by its next ARP packet.
	list_for_each_entry(peer, &ipoib->peers, ipoib_peer, list) {
		if (memcmp(peer->mac, mac, 6) == 0) {
			list_del(&peer->list);
			list_push_front(&peer->list, &ipoib->peers);
			peer->address = *address;
			return 0;
		}
	}
	auto* peer = static_cast<ipoib_peer*>(malloc_zeroed(sizeof(ipoib_peer)));
	if (!peer)
		return ERR(ENOMEM);
	memcpy(peer->mac, mac, 6);
	peer->address = *address;
	list_push_front(&peer->list, &ipoib->peers);
	return 0;
}

void ipoib_flush_peers(ipoib_context* ipoib) {
	// The safe form of the loop is needed because each entry is freed while the list is walked.
	list_for_each_entry_safe(peer, tmp, &ipoib->peers, ipoib_peer, list) {
		list_del(&peer->list);
		free(peer);
	}
}

// ---- link

void ipoib_join_done(ib_mcast_membership* membership, int rc) {
	// The membership is embedded in the context, so its address alone leads back to the device.
	// Success and failure both go to the link state, replacing IPOIB_LINK_JOINING.
	ipoib_context* ipoib = container_of(membership, ipoib_context, broadcast.membership);
	net_device_link_error(ipoib->netdev, rc);
}

// Rebuilds whatever depends on the port's GID prefix and partition key, then joins the broadcast
// group again. It runs at the end of ipoib_net_open and on every port notification, so it must
// also work while the device is closed and qp is null.
void ipoib_update_link(ipoib_context* ipoib) {
	ib_port* port = ipoib->port;
	if (ipoib->qp)
		ib_mcast_group_leave(port, ipoib->qp, &ipoib->broadcast.membership);
	// Only the subnet prefix is taken here; the other 8 bytes of the GID were set by
	// ipoib_port_probe.
	memcpy(ipoib->local_address.gid, port->gid, 8);
	// The top bit is forced on, so a partition key of 0x0001 gives the GID bytes 80 01.
	put16(ipoib->broadcast.address.gid + 4, port->pkey | 0x8000);
	// Clearing the whole vector drops what belonged to the group just left. ipoib_net_transmit
	// uses this vector for group frames and takes the qkey for unicast frames from it too.
	ipoib->broadcast.av = {};
	ipoib->broadcast.av.qpn = BROADCAST_QPN;
	ipoib->broadcast.av.gid_present = 1;
	memcpy(ipoib->broadcast.av.gid, ipoib->broadcast.address.gid, IB_GID_LEN);
	int status = ib_port_link_status(port);
	net_device_link_error(ipoib->netdev, status ? status : IPOIB_LINK_JOINING);
	// A closed device or an inactive port stops here with its addresses refreshed; the next open
	// or notification tries the join again.
	if (ib_port_is_open(port) && port->port_state == IB_PORT_STATE_ACTIVE && ipoib->qp) {
		int rc = ib_mcast_group_join(port, ipoib->qp, &ipoib->broadcast.membership, &ipoib->broadcast.av, 0,
			ipoib_join_done);
		// This covers a join that could not be started; the result of one that was comes through
		// ipoib_join_done.
		if (rc != 0)
			net_device_link_error(ipoib->netdev, rc);
	}
}

// ---- ARP translation

int ipoib_translate_tx_arp(ipoib_context* ipoib, io_buffer* iobuf) {
	auto* arp = static_cast<uint8_t*>(iobuf->data);
	// Byte 4 is the hardware address length. Anything that does not claim 6-byte addresses is sent
	// on unchanged.
	if (io_buffer_length(iobuf) < ARP_HEADER || arp[4] != 6)
		return 0;
	if (io_buffer_length(iobuf) < ARP_ETH_LEN || arp[5] != 4)
		return ERR(EINVAL, 4);
	// Length, tailroom and the target are all checked before the first byte changes, so an error
	// leaves the packet as it was.
	if (io_buffer_tailroom(iobuf) < ARP_GROWTH)
		return ERR(ENOBUFS);
	const ipoib_hw_address* target = nullptr;
	// A reply must name its target's 20-byte address, found through the MAC at offset 8 + 6 + 4 =
	// 18. Other operations get a zero target address and need no peer.
	if (get16(arp + 6) == ARPOP_REPLY) {
		target = ipoib_peer_lookup(ipoib, arp + 18);
		if (!target)
			return ERR(ENXIO, 1);
	}
	io_buffer_put(iobuf, ARP_GROWTH);
	put16(arp, ARPHRD_INFINIBAND);
	arp[4] = IPOIB_ALEN;
	// The target's protocol address, then the sender's, to where the
	// longer hardware addresses put them.
	memmove(arp + ARP_HEADER + 2 * IPOIB_ALEN + 4, arp + ARP_HEADER + 2 * 6 + 4, 4);
	memmove(arp + ARP_HEADER + IPOIB_ALEN, arp + ARP_HEADER + 6, 4);
	// This fills bytes 8 to 27, which cover the old places of both protocol addresses, at 14 and
	// 24. Both moves above, to 28 and 52, must therefore come first.
	memcpy(arp + ARP_HEADER, &ipoib->local_address, IPOIB_ALEN);
	if (target)
		memcpy(arp + ARP_HEADER + IPOIB_ALEN + 4, target, IPOIB_ALEN);
	else
		memset(arp + ARP_HEADER + IPOIB_ALEN + 4, 0, IPOIB_ALEN);
	return 0;
}

int ipoib_translate_rx_arp(ipoib_context* ipoib, io_buffer* iobuf, const uint8_t* peer_mac) {
	auto* arp = static_cast<uint8_t*>(iobuf->data);
	// The caller has already checked that the hardware address length is 20. This check makes sure
	// that both pairs of addresses are really present.
	if (io_buffer_length(iobuf) < ARP_IB_LEN || arp[5] != 4)
		return ERR(EINVAL, 5);
	ipoib_hw_address sender;
	// The sender's address is copied out before the rewrite below covers its place in the packet.
	memcpy(&sender, arp + ARP_HEADER, IPOIB_ALEN);
	int rc = ipoib_peer_learn(ipoib, peer_mac, &sender);
	if (rc != 0)
		return rc;
	put16(arp, ARPHRD_ETHER);
	arp[4] = 6;
	memmove(arp + ARP_HEADER + 6, arp + ARP_HEADER + IPOIB_ALEN, 4);
	memmove(arp + ARP_HEADER + 2 * 6 + 4, arp + ARP_HEADER + 2 * IPOIB_ALEN + 4, 4);
	memcpy(arp + ARP_HEADER, peer_mac, 6);
	// In a reply the target is this device, so its own MAC goes in; otherwise the target hardware
	// address is zeroed.
	if (get16(arp + 6) == ARPOP_REPLY)
		memcpy(arp + ARP_HEADER + 6 + 4, ipoib->netdev->ll_addr, 6);
	else
		memset(arp + ARP_HEADER + 6 + 4, 0, 6);
	// Cuts the packet to 28 bytes, which also drops anything that followed the addresses: from 60
	// bytes, 32 go.
	io_buffer_unput(iobuf, io_buffer_length(iobuf) - ARP_ETH_LEN);
	return 0;
}

// ---- data path

void ipoib_send_done(ib_port*, ib_qpair* qp, io_buffer* iobuf, int rc) {
	auto* ipoib = static_cast<ipoib_context*>(qp->owner_priv);
	net_device_transmit_complete(ipoib->netdev, iobuf, rc);
}

// Turns a received datagram into an Ethernet frame. Every path hands the buffer over exactly once,
// to net_device_receive or to net_device_receive_failed.
void ipoib_recv_done(ib_port*, ib_qpair* qp, const ib_path_address* dest, const ib_path_address* source,
	io_buffer* iobuf, int rc) {
	auto* ipoib = static_cast<ipoib_context*>(qp->owner_priv);
	net_device* netdev = ipoib->netdev;
	if (rc != 0) {
		net_device_receive_failed(netdev, iobuf, rc);
		return;
	}
	if (io_buffer_length(iobuf) < IPOIB_HLEN) {
		net_device_receive_failed(netdev, iobuf, ERR(EIO));
		return;
	}
	// Without a source there is no QPN and LID to make the peer's MAC from.
	if (!source) {
		net_device_receive_failed(netdev, iobuf, ERR(ENOTTY));
		return;
	}
	uint16_t type = get16(static_cast<const uint8_t*>(iobuf->data));
	io_buffer_pull(iobuf, IPOIB_HLEN);
	uint8_t peer_mac[6];
	ipoib_peer_mac(source->qpn, source->lid, peer_mac);
	if (type == ETHERTYPE_ARP) {
		const auto* arp = static_cast<const uint8_t*>(iobuf->data);
		// The length test guards the read of byte 4. ARP with another hardware address length goes
		// up untranslated.
		if (io_buffer_length(iobuf) > 4 && arp[4] == IPOIB_ALEN) {
			if ((rc = ipoib_translate_rx_arp(ipoib, iobuf, peer_mac)) != 0) {
				net_device_receive_failed(netdev, iobuf, rc);
				return;
			}
		}
	} else if (type != ETHERTYPE_IPV4) {
		net_device_receive_failed(netdev, iobuf, ERR(ENOTSUP));
		return;
	}
	// A buffer the adapter took from another queue pair's pool may lack
	// the room in front: move the frame up into its tailroom.
	if (io_buffer_headroom(iobuf) < ETH_HLEN) {
		// If only the 4 bytes of the pulled IPoIB header lie in front, the frame moves up by 14 -
		// 4 = 10 bytes. The ranges overlap when the frame is longer than that, hence memmove.
		size_t shift = ETH_HLEN - io_buffer_headroom(iobuf), length = io_buffer_length(iobuf);
		if (io_buffer_tailroom(iobuf) < shift) {
			net_device_receive_failed(netdev, iobuf, ERR(ENOBUFS));
			return;
		}
		memmove(static_cast<uint8_t*>(iobuf->data) + shift, iobuf->data, length);
		io_buffer_reserve(iobuf, shift);
	}
	auto* eth = static_cast<ethhdr*>(io_buffer_push(iobuf, ETH_HLEN));
	// A GID starting with 0xff is a multicast one. The frame then gets the broadcast MAC whichever
	// group it came from; without a destination GID it counts as addressed to this device.
	bool multicast = dest && dest->gid_present && dest->gid[0] == 0xff;
	memcpy(eth->h_dest, multicast ? eth_broadcast : netdev->ll_addr, ETH_ALEN);
	memcpy(eth->h_source, peer_mac, ETH_ALEN);
	eth->h_protocol = htons(type);
	net_device_receive(netdev, iobuf);
}

constinit const ib_cqueue_handlers ipoib_cq_handlers = { ipoib_send_done, ipoib_recv_done };

// Room in front to swap the 4-byte IPoIB header for a 14-byte Ethernet
// header in place, with the data itself on a boundary of the length and
// exactly that much tailroom, as adapters that take receive buffers by
// their boundary need.  The room is a whole heap granule, since blocks
// start on granules.
io_buffer* ipoib_alloc_rx_buffer(size_t length) {
	constexpr size_t HEADROOM = HEAP_GRANULE;
	static_assert(HEADROOM >= ETH_HLEN - IPOIB_HLEN);
	size_t align = length < IOB_ZLEN ? IOB_ZLEN : length;
	// The block starts HEADROOM bytes before a multiple of align, so the data lies on the boundary
	// once that room is reserved.
	io_buffer* iobuf = io_buffer_alloc_aligned(length + HEADROOM, align, align - HEADROOM);
	if (iobuf)
		io_buffer_reserve(iobuf, HEADROOM);
	return iobuf;
}

constinit const ib_qpair_handlers ipoib_qp_handlers = { ipoib_alloc_rx_buffer };

int ipoib_net_open(net_device* netdev) {
	ipoib_context* ipoib = context_of(netdev);
	ib_port* port = ipoib->port;
	int rc = ib_port_open(port);
	if (rc != 0)
		return rc;
	if ((rc = ib_cq_create(port, 16, &ipoib_cq_handlers, &ipoib->cq)) != 0)
		goto err_cq;
	if ((rc = ib_qp_create(port, IB_QPT_UD, 8, ipoib->cq, 4, ipoib->cq, &ipoib_qp_handlers, netdev->name,
		     &ipoib->qp)) != 0)
		goto err_qp;
	// Both completion handlers find the device through owner_priv, so it is set before any receive
	// buffer is posted.
	ipoib->qp->owner_priv = ipoib;
	ipoib->local_address.qpn = htonl(static_cast<uint32_t>(ipoib->qp->qpn));
	ib_qp_replenish_recv(port, ipoib->qp);
	// This comes last because the join needs the queue pair. Its failure shows only in the link
	// state and does not fail the open.
	ipoib_update_link(ipoib);
	return 0;
err_qp:
	ib_cq_destroy(port, ipoib->cq);
	ipoib->cq = nullptr;
err_cq:
	ib_port_close(port);
	return rc;
}

void ipoib_net_close(net_device* netdev) {
	ipoib_context* ipoib = context_of(netdev);
	ib_port* port = ipoib->port;
	ipoib_flush_peers(ipoib);
	// The group is left while the queue pair still exists, and the queue pair goes before the
	// completion queue it uses. The null qp then tells ipoib_update_link that the device is
	// closed.
	ib_mcast_group_leave(port, ipoib->qp, &ipoib->broadcast.membership);
	ipoib->local_address.qpn = 0;
	ib_qp_destroy(port, ipoib->qp);
	ipoib->qp = nullptr;
	ib_cq_destroy(port, ipoib->cq);
	ipoib->cq = nullptr;
	ib_port_close(port);
}

int ipoib_net_transmit(net_device* netdev, io_buffer* iobuf) {
	ipoib_context* ipoib = context_of(netdev);
	ib_port* port = ipoib->port;
	if (io_buffer_length(iobuf) < ETH_HLEN)
		return ERR(EINVAL);
	if (port->port_state != IB_PORT_STATE_ACTIVE)
		return ERR(ENETUNREACH);
	ethhdr eth;
	// The header is copied out because the IPoIB header is later written over its last 4 bytes.
	memcpy(&eth, iobuf->data, ETH_HLEN);
	io_buffer_pull(iobuf, ETH_HLEN);
	uint16_t type = ntohs(eth.h_protocol);

	ib_path_address unicast{};
	const ib_path_address* dest = &ipoib->broadcast.av;
	if (!(eth.h_dest[0] & 0x01)) {
		const ipoib_hw_address* peer = ipoib_peer_lookup(ipoib, eth.h_dest);
		// The sender may know a MAC whose peer entry was discarded. The frame is not sent, but an
		// ARP request goes out for its IP destination, whose reply teaches the peer again for a
		// later frame. ENXIO is returned even if the request was sent.
		if (!peer) {
			if (type == ETHERTYPE_IPV4 && io_buffer_length(iobuf) >= sizeof(iphdr)) {
				const auto* ip = static_cast<const iphdr*>(iobuf->data);
				// The request leaves through this same device while the
				// network core holds it inside its transmit, which it
				// does not enter twice: let this one frame through.
				uint32_t in_transmit = netdev->state & NETDEV_TX_IN_PROGRESS;
				netdev->state &= ~NETDEV_TX_IN_PROGRESS;
				int rc = arp_send_request(netdev, &ipv4_protocol, &ip->dest, &ip->src);
				// Only the saved bit is put back, so other state changes made during the request
				// are kept.
				netdev->state |= in_transmit;
				return rc ? rc : ERR(ENXIO, 3);
			}
			return ERR(ENXIO, 2);
		}
		// The top byte of the peer's QPN field is not part of the number: 0x80012345 becomes
		// 0x012345.
		unicast.qpn = ntohl(peer->qpn) & 0xffffff;
		unicast.qkey = ipoib->broadcast.av.qkey;
		unicast.gid_present = 1;
		memcpy(unicast.gid, peer->gid, IB_GID_LEN);
		if (int rc = ib_path_cache_resolve(port, &unicast); rc != 0)
			return rc;
		dest = &unicast;
	}
	if (type == ETHERTYPE_ARP) {
		if (int rc = ipoib_translate_tx_arp(ipoib, iobuf); rc != 0)
			return rc;
	} else if (type != ETHERTYPE_IPV4) {
		return ERR(ENOTSUP);
	}
	// The Ethernet header's 14 bytes were pulled above, so the 4 bytes needed here are there.
	auto* header = static_cast<uint8_t*>(io_buffer_push(iobuf, IPOIB_HLEN));
	put16(header, type);
	put16(header + 2, 0);
	return ib_qp_post_send(port, ipoib->qp, dest, iobuf);
}

void ipoib_net_poll(net_device* netdev) {
	ib_eq_poll(context_of(netdev)->port);
	// The broadcast join moves on while the device is polled.
	retry_timers_poll();
}

} // namespace

constinit const net_device_operations ipoib_operations = {
	ipoib_net_open, ipoib_net_close, ipoib_net_transmit, ipoib_net_poll, nullptr,
};

// QPN 0x123456 and LID 0x00ab give 02:12:34:56:00:ab. The first byte marks a locally administered
// address with the group bit clear, so ipoib_peer_lookup treats it as unicast.
void ipoib_peer_mac(unsigned long qpn, uint32_t lid, uint8_t* mac) {
	mac[0] = 0x02;
	mac[1] = static_cast<uint8_t>(qpn >> 16);
	mac[2] = static_cast<uint8_t>(qpn >> 8);
	mac[3] = static_cast<uint8_t>(qpn);
	mac[4] = static_cast<uint8_t>(lid >> 8);
	mac[5] = static_cast<uint8_t>(lid);
}

net_device* ipoib_netdev_of_port(ib_port* port) {
	list_for_each_entry(ipoib, &ipoib_devices, ipoib_context, list) {
		if (ipoib->port == port)
			return ipoib->netdev;
	}
	return nullptr;
}

namespace {

// The port GUID's bytes 3 and 4 are left out of the 6-byte address.
void ipoib_make_mac(const void* hw_addr, void* ll_addr) {
	// The GUID 00:11:22:33:44:55:66:77 becomes 00:11:22:55:66:77.
	const auto* guid = static_cast<const uint8_t*>(hw_addr);
	auto* mac = static_cast<uint8_t*>(ll_addr);
	mac[0] = guid[0];
	mac[1] = guid[1];
	mac[2] = guid[2];
	mac[3] = guid[5];
	mac[4] = guid[6];
	mac[5] = guid[7];
}

} // namespace

TABLE_ENTRY(link_layer_protocols, LL_PROTOCOL_KEY_IPOIB) link_layer_protocol ipoib_protocol = {
	"IPoIB",
	eth_push,
	eth_pull,
	ipoib_make_mac,
	ethernet_format_address,
	eth_mc_hash,
	eth_eth_addr,
	eth_eui64,
	htons(ARPHRD_ETHER),
	8,
	6,
	ETH_HLEN,
	LL_NAME_ONLY,
};

int ipoib_port_probe(ib_port* port) {
	net_device* netdev = net_device_alloc(sizeof(ipoib_context));
	if (!netdev)
		return ERR(ENOMEM);
	netdev->ll_protocol = &ipoib_protocol;
	netdev->ll_broadcast = eth_broadcast;
	netdev->max_pkt_len = IB_MAX_PAYLOAD;
	// Sizes are counted with the 14-byte Ethernet header the network core sees, although only 4
	// bytes of header are sent.
	netdev->mtu = IB_MAX_PAYLOAD - ETH_HLEN;
	netdev_init(netdev, &ipoib_operations);
	netdev->dev = port->dev;
	ipoib_context* ipoib = context_of(netdev);
	// The null qp this leaves marks the device as not yet open for ipoib_update_link.
	memset(ipoib, 0, sizeof(*ipoib));
	ipoib->netdev = netdev;
	ipoib->port = port;
	list_init(&ipoib->peers);
	memcpy(netdev->hw_addr, port->gid + 8, 8);
	memcpy(netdev->ll_addr, port->eth_mac, 6);
	ipoib->broadcast.address = broadcast_template;
	memcpy(ipoib->local_address.gid + 8, port->gid + 8, 8);
	list_push_back(&ipoib->list, &ipoib_devices);
	int rc = net_device_register(netdev);
	if (rc != 0) {
		// The context was listed before registration, so it must be unlinked before the reference
		// to its device is dropped.
		list_del(&ipoib->list);
		// With the null operations in place, a device still referenced elsewhere no longer reaches
		// this driver, and ipoib_discard_peer passes it by.
		netdev_init(netdev, &null_net_device_operations);
		netdev_put(netdev);
		return rc;
	}
	return 0;
}

void ipoib_port_notify(ib_port* port) {
	list_for_each_entry(ipoib, &ipoib_devices, ipoib_context, list) {
		if (ipoib->port == port)
			ipoib_update_link(ipoib);
	}
}

void ipoib_port_remove(ib_port* port) {
	// Dropping the reference may free the context that holds the list node, so the next entry is
	// fetched beforehand.
	list_for_each_entry_safe(ipoib, tmp, &ipoib_devices, ipoib_context, list) {
		if (ipoib->port != port)
			continue;
		net_device* netdev = ipoib->netdev;
		net_device_unregister(netdev);
		list_del(&ipoib->list);
		netdev_init(netdev, &null_net_device_operations);
		netdev_put(netdev);
	}
}

namespace {

TABLE_ENTRY(ib_port_drivers, IB_PORT_DRIVER_KEY_IPOIB) ib_port_driver ipoib_driver = {
	"IPoIB", ipoib_port_probe, ipoib_port_notify, ipoib_port_remove,
};

// Frees at most one peer per device on each call, the least recently used, and returns how many
// went. The operations are compared first because priv holds an ipoib_context only for these
// devices.
unsigned int ipoib_discard_peer() {
	unsigned int freed = 0;
	for_each_netdev(netdev) {
		if (netdev->op != &ipoib_operations)
			continue;
		ipoib_context* ipoib = context_of(netdev);
		if (list_empty(&ipoib->peers))
			continue;
		ipoib_peer* peer = list_last_entry(&ipoib->peers, ipoib_peer, list);
		list_del(&peer->list);
		free(peer);
		freed++;
	}
	return freed;
}

TABLE_ENTRY(cache_discarders, DISCARD_KEY_IPOIB) cache_discarder ipoib_discarder = { ipoib_discard_peer, 0 };

} // namespace

} // namespace nimb
