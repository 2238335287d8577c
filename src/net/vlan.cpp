/*
 * Runs virtual Ethernet devices on top of a trunk device, each for one tag. A frame sent on one
 * loses its Ethernet header, gains a tag header and is sent again through the trunk. Tagged frames
 * arriving on the trunk go the other way through vlan_rx(), or through vlan_receive() when the tag
 * is already gone. Devices are found by walking the list of net devices, so no separate table has
 * to be kept in step. Observer callbacks make them follow the trunk's link and open state and
 * destroy them when it is removed.
 */
#include "core/features.h"
#include "net/vlan.h"

#include "core/errno.h"
#include "core/format.h"
#include "core/string.h"
#include "net/byteorder.h"
#include "net/ethernet.h"

namespace nimb {

FILE_NUMBER(FILENO_vlan);

FEATURE("VLAN", FEATURE_KEY_VLAN, DHCP_FEATURE_KEY_VLAN, DHCP_OWN_FEATURE_VLAN);

namespace {

constexpr uint16_t ETH_P_8021Q = 0x8100;

vlan_device* vlan_priv(const net_device* netdev) { return static_cast<vlan_device*>(netdev->priv); }

int vlan_open(net_device* netdev) { return net_device_open(vlan_priv(netdev)->trunk); }
void vlan_close(net_device* netdev) { net_device_close(vlan_priv(netdev)->trunk); }
void vlan_poll(net_device* netdev) { net_device_poll(vlan_priv(netdev)->trunk); }
void vlan_irq(net_device* netdev, int enable) { net_device_irq_enable(vlan_priv(netdev)->trunk, enable); }

int vlan_transmit(net_device* netdev, io_buffer* iobuf) {
	vlan_device* vlan = vlan_priv(netdev);
	const void* ll_dest;
	const void* ll_source;
	uint16_t net_proto;
	unsigned int flags;
	// After the pull the buffer starts at the payload, while ll_dest and ll_source still point
	// into the stripped header. The error returns below do not free the buffer, so it stays with
	// the caller.
	int rc = netdev->ll_protocol->pull(netdev, iobuf, &ll_dest, &ll_source, &net_proto, &flags);
	if (rc != 0)
		return rc;

	// A frame the trunk would refuse is refused here, where the sender
	// still hears of it: past this point the trunk owns the buffer.
	if (io_buffer_length(iobuf) + ETH_HLEN > vlan->trunk->max_pkt_len)
		return ERR(ERANGE);

	// The tag header is pushed over the end of the old Ethernet header.
	uint8_t dest[ETH_ALEN], source[ETH_ALEN];
	memcpy(dest, ll_dest, ETH_ALEN);
	memcpy(source, ll_source, ETH_ALEN);
	if (io_buffer_headroom(iobuf) < VLAN_HLEN + ETH_HLEN)
		return ERR(ENOBUFS);
	auto* hdr = static_cast<vlan_header*>(io_buffer_push(iobuf, VLAN_HLEN));
	// Priority 5 with tag 100 gives 0xa000 | 0x0064 = 0xa064 before the byte swap.
	hdr->tci = htons(static_cast<uint16_t>((vlan->priority << 13) | vlan->tag));
	hdr->net_proto = net_proto;

	// The trunk owns the buffer from here and accounts any failure.
	list_del(&iobuf->list);
	net_send_packet(iobuf, vlan->trunk, &vlan_protocol, dest, source);
	return 0;
}

constinit const net_device_operations vlan_operations = {
	.open = vlan_open,
	.close = vlan_close,
	.transmit = vlan_transmit,
	.poll = vlan_poll,
	.irq = vlan_irq,
};

// Brings the VLAN device in line with its trunk. Each step acts only on a difference, which
// matters because opening or closing the VLAN device calls the same operation on the trunk.
void vlan_sync(net_device* netdev) {
	net_device* trunk = vlan_priv(netdev)->trunk;
	if (netdev->link_rc != trunk->link_rc)
		net_device_link_error(netdev, trunk->link_rc);
	if (netdev_is_open(trunk) && !netdev_is_open(netdev))
		net_device_open(netdev);
	else if (!netdev_is_open(trunk) && netdev_is_open(netdev))
		net_device_close(netdev);
}

int vlan_rx(io_buffer* iobuf, net_device* trunk, const void* ll_dest, const void* ll_source, unsigned int) {
	if (io_buffer_length(iobuf) < VLAN_HLEN) {
		io_buffer_free(iobuf);
		return ERR(EINVAL);
	}
	auto* hdr = static_cast<vlan_header*>(iobuf->data);
	// The mask drops the priority and bit 12: 0xa064 yields 0x064, tag 100.
	unsigned int tag = ntohs(hdr->tci) & 0x0fff;
	uint16_t net_proto = hdr->net_proto;
	net_device* netdev = vlan_device_find(trunk, tag);
	// VLAN ID 0 carries a priority only: without a device of its own
	// the frame is the trunk's, as an untagged one would be (and as a
	// tag 0 stripped by the hardware is).
	if (!netdev && tag == 0)
		netdev = trunk;
	if (!netdev) {
		io_buffer_free(iobuf);
		return ERR(EPIPE);
	}

	// The addresses lie in the stripped header, which the new one covers.
	uint8_t dest[ETH_ALEN], source[ETH_ALEN];
	memcpy(dest, ll_dest, ETH_ALEN);
	memcpy(source, ll_source, ETH_ALEN);
	io_buffer_pull(iobuf, VLAN_HLEN);
	// The inner protocol number goes into a fresh link-layer header, so the receiving device sees
	// the frame as if it had arrived untagged.
	int rc = netdev->ll_protocol->push(netdev, iobuf, dest, source, net_proto);
	if (rc != 0) {
		io_buffer_free(iobuf);
		return rc;
	}
	net_device_receive(netdev, iobuf);
	return 0;
}

// Any VLAN device on the trunk, or none.
net_device* vlan_any_of(net_device* trunk) {
	for_each_netdev(netdev) {
		if (vlan_is_device(netdev) && vlan_priv(netdev)->trunk == trunk)
			return netdev;
	}
	return nullptr;
}

void vlan_notify(net_device* trunk) {
	for_each_netdev(netdev) {
		if (vlan_is_device(netdev) && vlan_priv(netdev)->trunk == trunk)
			vlan_sync(netdev);
	}
}

void vlan_remove(net_device* trunk) {
	// Destroying a device changes the list of net devices, so the search starts afresh each time
	// instead of continuing a walk over it.
	while (net_device* netdev = vlan_any_of(trunk))
		vlan_device_destroy(netdev);
}

TABLE_ENTRY(netdev_observers, NETDEV_OBSERVER_KEY_VLAN) netdev_observer vlan_observer = {
	.name = "VLAN",
	.probe = nullptr,
	.notify = vlan_notify,
	.remove = vlan_remove,
};

} // namespace

NIMB_TABLE_ATTRIBUTES(network_protocols, NET_PROTOCOL_KEY_VLAN) constinit const network_protocol vlan_protocol = {
	.name = "VLAN",
	.rx = vlan_rx,
	.ntoa = nullptr,
	.net_proto = htons(ETH_P_8021Q),
	.net_addr_len = 0,
};

bool vlan_is_device(const net_device* netdev) { return netdev->op == &vlan_operations; }

unsigned int vlan_device_tag(const net_device* netdev) {
	return vlan_is_device(netdev) ? vlan_priv(netdev)->tag : 0;
}

bool vlan_can_be_trunk(const net_device* trunk) {
	return trunk->ll_protocol->ll_addr_len == ETH_ALEN && !vlan_is_device(trunk);
}

net_device* vlan_device_find(net_device* trunk, unsigned int tag) {
	for_each_netdev(netdev) {
		if (vlan_is_device(netdev) && vlan_priv(netdev)->trunk == trunk && vlan_priv(netdev)->tag == tag)
			return netdev;
	}
	return nullptr;
}

// If the trunk already has a device for this tag, only its priority changes and the call succeeds,
// so the pair of trunk and tag stays unique.
int vlan_device_create(net_device* trunk, unsigned int tag, unsigned int priority) {
	if (net_device* existing = vlan_device_find(trunk, tag)) {
		vlan_priv(existing)->priority = priority;
		return 0;
	}
	if (!vlan_can_be_trunk(trunk))
		return ERR(ENOTTY);
	if (tag > VLAN_MAX_TAG || priority > VLAN_MAX_PRIORITY)
		return ERR(EINVAL);

	net_device* netdev = ethernet_device_alloc(sizeof(vlan_device));
	if (!netdev)
		return ERR(ENOMEM);
	netdev->op = &vlan_operations;
	netdev->dev = trunk->dev;
	memcpy(netdev->hw_addr, trunk->ll_addr, ETH_ALEN);
	vlan_device* vlan = vlan_priv(netdev);
	// This reference keeps the trunk alive while the VLAN device points to it. It is dropped when
	// registration fails below, and otherwise in vlan_device_destroy().
	vlan->trunk = netdev_get(trunk);
	vlan->tag = tag;
	vlan->priority = priority;
	snprintf(netdev->name, sizeof(netdev->name), "%s-%d", trunk->name, static_cast<int>(tag));
	if (!netdev_irq_supported(trunk))
		netdev_irq_unsupported(netdev);

	int rc = net_device_register(netdev);
	if (rc != 0) {
		// vlan_is_device() recognises a device by its operations table, so swapping the table
		// stops the record from counting as a VLAN device even if other references keep it alive.
		netdev->op = &null_net_device_operations;
		netdev_put(netdev);
		netdev_put(trunk);
		return rc;
	}
	vlan_sync(netdev);
	return 0;
}

int vlan_device_destroy(net_device* netdev) {
	if (!vlan_is_device(netdev))
		return ERR(ENOTTY);
	// The trunk is read now because dropping the last reference below may free the record that
	// holds the pointer.
	net_device* trunk = vlan_priv(netdev)->trunk;
	net_device_unregister(netdev);
	netdev->op = &null_net_device_operations;
	netdev_put(netdev);
	netdev_put(trunk);
	return 0;
}

void vlan_receive(net_device* trunk, unsigned int tag, io_buffer* iobuf) {
	if (!tag) {
		net_device_receive(trunk, iobuf);
		return;
	}
	net_device* netdev = vlan_device_find(trunk, tag);
	if (!netdev) {
		// With no device for the tag, the failure is booked on the trunk.
		net_device_receive_failed(trunk, iobuf, ERR(ENODEV));
		return;
	}
	net_device_receive(netdev, iobuf);
}

void vlan_receive_failed(net_device* trunk, unsigned int tag, io_buffer* iobuf, int rc) {
	net_device* netdev = tag ? vlan_device_find(trunk, tag) : nullptr;
	net_device_receive_failed(netdev ? netdev : trunk, iobuf, rc);
}

} // namespace nimb
