// The Xen network front end (see the header).  What the backend writes is
// checked before use: a response producer may not run ahead of the
// requests published, a response must name an id the backend holds, and
// a received fragment must lie inside its page and the packet within the
// device's largest frame.  A ring page stays allocated (and granted) when
// the backend never confirmed that it let go of it; the next open frees
// it once a reset succeeds, and refuses (EBUSY) until then.
#include "drivers/net/xen/netfront.h"

#include "core/base16.h"
#include "core/errno.h"
#include "core/heap.h"
#include "core/iobuf.h"
#include "core/string.h"
#include "core/util.h"
#include "drivers/bus/io.h"
#include "net/ethernet.h"
#include "net/netdevice.h"

namespace nimb {

// Moves Ethernet frames between the network core and a Xen backend through two shared ring pages.
// Probing reserves grant references and resets the peer; opening creates the rings, writes their
// keys and the event channel, and enters the connected state before receive pages are posted. A
// buffer lent to the backend is tied to an id, whose grant reference and busy mark last until a
// response brings the id back. Polling reads the responses, completes or joins frames, then
// refills the receive ring. Closing resets the peer first, since the outcome decides whether the
// ring pages may be freed.
FILE_NUMBER(FILENO_netfront);

namespace {

constexpr const char* FEATURE_KEYS[] = { "request-rx-copy", "feature-sg", "feature-no-csum-offload",
	"feature-rx-notify" };
constexpr unsigned int FEATURE_COUNT = sizeof(FEATURE_KEYS) / sizeof(FEATURE_KEYS[0]);

vif_private* priv_of(net_device* netdev) { return static_cast<vif_private*>(netdev->priv); }
xen_hv* hv_of(const vif_private* p) { return p->xendev->hv; }
uint16_t backend_of(const vif_private* p) { return static_cast<uint16_t>(p->xendev->backend_id); }
uint64_t address_of(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer); }

uint32_t load32(const uint8_t* page, size_t offset) {
	return *reinterpret_cast<const volatile uint32_t*>(page + offset);
}
void store32(uint8_t* page, size_t offset, uint32_t value) {
	*reinterpret_cast<volatile uint32_t*>(page + offset) = value;
}
uint16_t load16(const uint8_t* p) { return *reinterpret_cast<const volatile uint16_t*>(p); }
void store16(uint8_t* p, uint16_t value) { *reinterpret_cast<volatile uint16_t*>(p) = value; }

// Callers pass free-running counters, reduced here: transmit index 257 is slot 1, at byte 64 + 1 *
// 12 = 76 of the page. As 256 divides 2^32, slots stay in sequence when a counter wraps.
uint8_t* ring_entry(vif_ring* ring, uint32_t index) {
	return ring->sring + VIF_RING_HEADER + (index % ring->entries) * ring->entry_size;
}

void ring_setup(vif_ring* ring, const char* key, uint32_t ring_ref, unsigned int ids, const uint32_t* refs,
	size_t entry_size) {
	ring->key = key;
	ring->ring_ref = ring_ref;
	ring->id_count = ids;
	ring->refs = refs;
	ring->entry_size = entry_size;
}

// Grants the page holding the address under the reference of the next id in the free queue. The
// caller checks beforehand that an id is free. On failure the queue is untouched and the buffer is
// still the caller's.
int vif_take_id(vif_private* p, vif_ring* ring, uint64_t address, io_buffer* iobuf, uint16_t* id_out) {
	uint8_t id = ring->free_ids[ring->id_prod % ring->id_count];
	int rc = xen_grant_page(hv_of(p), ring->refs[id], backend_of(p), address);
	if (rc != 0)
		return rc;
	ring->buffers[id] = iobuf;
	ring->busy[id] = true;
	ring->id_prod++;
	*id_out = id;
	return 0;
}

// Undoes vif_take_id, ending the grant before the buffer goes back to the caller. The id joins the
// tail of the free queue, so ids may return in any order, but it must be busy: a second return
// would queue it twice. The result is null for a transmit fragment other than the last.
io_buffer* vif_return_id(vif_private* p, vif_ring* ring, unsigned int id) {
	xen_grant_end(hv_of(p), ring->refs[id]);
	io_buffer* iobuf = ring->buffers[id];
	ring->buffers[id] = nullptr;
	ring->busy[id] = false;
	ring->free_ids[ring->id_cons % ring->id_count] = static_cast<uint8_t>(id);
	ring->id_cons++;
	return iobuf;
}

// id_prod counts ids taken and id_cons ids given back; their unsigned difference stays right
// across a wrap.
unsigned int ids_in_use(const vif_ring* ring) { return ring->id_prod - ring->id_cons; }

void vif_push(vif_private* p, vif_ring* ring) {
	uint32_t old = load32(ring->sring, VIF_REQ_PROD);
	uint32_t now = ring->req_prod_pvt;
	// The requests must be visible before the producer index that announces them.
	mb();
	store32(ring->sring, VIF_REQ_PROD, now);
	// The new producer must be visible before the event index is read, or the backend could go
	// idle on the old producer while this side decides that no event is needed.
	mb();
	uint32_t event = load32(ring->sring, VIF_REQ_EVENT);
	// True when the event index lies above old and not above now. With old 0, now 18 and event 1,
	// 17 < 18 sends; with event 19 the difference wraps to a huge number and nothing is sent.
	if (now - event < now - old) {
		alignas(8) uint8_t send[4];
		memcpy(send, &p->port, 4);
		(void)xen_event_channel_op(hv_of(p), XEN_EVTCHN_SEND, send);
	}
}

// Brings the backend to InitWait, where a connection can be negotiated, passing through Closed
// unless it is there already. Callers take success as proof that the backend has let go of the
// rings, and an error or timeout as no proof.
int vif_reconnect(vif_private* p) {
	xen_frontend* xendev = p->xendev;
	int state = xen_frontend_peer_state(xendev);
	if (state < 0)
		return state;
	int rc = 0;
	if (state != XENBUS_INIT_WAIT) {
		rc = xen_frontend_set_state(xendev, XENBUS_CLOSED);
		if (rc == 0)
			rc = xen_frontend_wait_peer(xendev, XENBUS_CLOSED);
	}
	if (rc == 0)
		rc = xen_frontend_set_state(xendev, XENBUS_INITIALISING);
	if (rc == 0)
		rc = xen_frontend_wait_peer(xendev, XENBUS_INIT_WAIT);
	return rc;
}

// Starts a ring afresh, with its ids free in ascending order. On failure sring is null again,
// which ring_destroy takes as nothing to do, so open can tear down both rings when just one
// exists.
int ring_create(vif_private* p, vif_ring* ring) {
	for (unsigned int i = 0; i < ring->id_count; i++) {
		ring->free_ids[i] = static_cast<uint8_t>(i);
		ring->buffers[i] = nullptr;
		ring->busy[i] = false;
	}
	ring->id_prod = ring->id_cons = 0;
	ring->sring = static_cast<uint8_t*>(heap_alloc_block(XEN_PAGE_SIZE, XEN_PAGE_SIZE, 0));
	if (!ring->sring)
		return ERR(ENOMEM, 1);
	memset(ring->sring, 0, XEN_PAGE_SIZE);
	// The counters start at 0, so an event index of 1 asks for an event at the very first entry.
	store32(ring->sring, VIF_REQ_EVENT, 1);
	store32(ring->sring, VIF_RSP_EVENT, 1);
	ring->req_prod_pvt = ring->rsp_cons = 0;
	ring->entries = VIF_RING_ENTRIES;
	int rc = xen_grant_page(hv_of(p), ring->ring_ref, backend_of(p), address_of(ring->sring));
	if (rc == 0) {
		rc = xenstore_put_number(hv_of(p), ring->ring_ref, p->xendev->key, ring->key, nullptr);
		if (rc != 0)
			xen_grant_end(hv_of(p), ring->ring_ref);
	}
	if (rc != 0) {
		heap_free_block(ring->sring, XEN_PAGE_SIZE);
		ring->sring = nullptr;
	}
	return rc;
}

// Every id back (receive buffers freed; transmit buffers are the core's)
// and the key gone; the page too unless the backend may still hold it.
void ring_destroy(vif_private* p, vif_ring* ring, bool free_buffers, bool keep_page) {
	if (!ring->sring)
		return;
	for (unsigned int id = 0; id < ring->id_count; id++) {
		if (!ring->busy[id])
			continue;
		io_buffer* iobuf = vif_return_id(p, ring, id);
		if (free_buffers)
			io_buffer_free(iobuf);
	}
	(void)xenstore_delete(hv_of(p), p->xendev->key, ring->key, nullptr);
	// sring stays set, which is how release_kept finds the page later.
	if (keep_page)
		return;
	xen_grant_end(hv_of(p), ring->ring_ref);
	heap_free_block(ring->sring, XEN_PAGE_SIZE);
	ring->sring = nullptr;
}

// Frees ring pages kept from an earlier connection.
void release_kept(vif_private* p) {
	// ring_destroy has already returned the ids, so just the pages and their grants are left. This
	// must run before ring_create, which would overwrite the pointers.
	vif_ring* rings[] = { &p->tx, &p->rx };
	for (vif_ring* ring : rings) {
		if (!ring->sring)
			continue;
		xen_grant_end(hv_of(p), ring->ring_ref);
		heap_free_block(ring->sring, XEN_PAGE_SIZE);
		ring->sring = nullptr;
	}
	p->kept = false;
}

void discard_pending(vif_private* p) {
	list_for_each_entry_safe(iobuf, tmp, &p->pending, io_buffer, list) {
		list_del(&iobuf->list);
		io_buffer_free(iobuf);
	}
}

// features is the number of keys written, not an index: if the third write failed it is 2, and
// keys 1 and 0 are deleted.
void remove_keys(vif_private* p, unsigned int features, bool event_channel) {
	while (features--)
		(void)xenstore_delete(hv_of(p), p->xendev->key, FEATURE_KEYS[features], nullptr);
	if (event_channel)
		(void)xenstore_delete(hv_of(p), p->xendev->key, "event-channel", nullptr);
}

void close_event_channel(vif_private* p) {
	alignas(8) uint8_t arg[4];
	memcpy(arg, &p->port, 4);
	(void)xen_event_channel_op(hv_of(p), XEN_EVTCHN_CLOSE, arg);
}

// After a reset: the rings go, unless the reset failed and the backend
// may still have the ring pages mapped.
void rings_teardown(vif_private* p, bool backend_stopped) {
	// A half-received packet and a remembered fragment error belong to the old connection and must
	// not affect the first packet of the next.
	discard_pending(p);
	p->rx_discarding = false;
	p->tx_fragment_rc = 0;
	ring_destroy(p, &p->rx, true, !backend_stopped);
	ring_destroy(p, &p->tx, false, !backend_stopped);
	p->kept = !backend_stopped;
}

void vif_fill(net_device* netdev) {
	vif_private* p = priv_of(netdev);
	vif_ring* ring = &p->rx;
	bool posted = false;
	while (ids_in_use(ring) < VIF_RX_FILL) {
		io_buffer* iobuf = io_buffer_alloc(XEN_PAGE_SIZE);
		if (!iobuf)
			break;
		uint16_t id;
		// The request carries a reference but no offset, so the buffer has to start on a page
		// boundary.
		int rc = address_of(iobuf->data) % XEN_PAGE_SIZE ? ERR(EINVAL, 1)
								  : vif_take_id(p, ring, address_of(iobuf->data), iobuf, &id);
		if (rc != 0) {
			net_device_receive_failed(netdev, iobuf, rc);
			break;
		}
		uint8_t* req = ring_entry(ring, ring->req_prod_pvt++);
		store16(req, id);
		store16(req + 2, 0);
		store32(req, 4, ring->refs[id]);
		posted = true;
	}
	if (posted)
		vif_push(p, ring);
}

int vif_open(net_device* netdev) {
	vif_private* p = priv_of(netdev);
	xen_hv* hv = hv_of(p);
	int rc = vif_reconnect(p);
	if (p->kept) {
		if (rc != 0)
			return ERR(EBUSY, 1);
		release_kept(p);
	}
	if (rc != 0)
		return rc;
	unsigned int features = 0;
	bool evtchn_key = false;
	rc = ring_create(p, &p->tx);
	if (rc != 0)
		return rc;
	rc = ring_create(p, &p->rx);
	if (rc != 0)
		goto err_rings;
	{
		alignas(8) uint8_t arg[8] = {};
		// This domain owns the channel and the backend is named as its remote end; the hypervisor
		// writes the port into bytes 4 to 7.
		store16(arg, XEN_DOMID_SELF);
		store16(arg + 2, backend_of(p));
		int64_t xrc = xen_event_channel_op(hv, XEN_EVTCHN_ALLOC_UNBOUND, arg);
		if (xrc < 0) {
			rc = XENRC(xrc);
			goto err_rings;
		}
		p->port = load32(arg, 4);
	}
	rc = xenstore_put_number(hv, p->port, p->xendev->key, "event-channel", nullptr);
	if (rc != 0)
		goto err_evtchn;
	evtchn_key = true;
	for (; features < FEATURE_COUNT; features++) {
		rc = xenstore_put_number(hv, 1, p->xendev->key, FEATURE_KEYS[features], nullptr);
		if (rc != 0)
			goto err_evtchn;
	}
	// The backend reads the keys once it sees this state, so the ring references, port and
	// features must be in place by now.
	rc = xen_frontend_set_state(p->xendev, XENBUS_CONNECTED);
	if (rc == 0)
		rc = xen_frontend_wait_peer(p->xendev, XENBUS_CONNECTED);
	if (rc != 0) {
		// The backend may have mapped the rings before the connection failed; a second reset tells
		// whether their pages can be freed.
		bool stopped = vif_reconnect(p) == 0;
		remove_keys(p, features, evtchn_key);
		close_event_channel(p);
		rings_teardown(p, stopped);
		return rc;
	}
	vif_fill(netdev);
	net_device_link_up(netdev);
	return 0;
err_evtchn:
	remove_keys(p, features, evtchn_key);
	close_event_channel(p);
err_rings:
	// The backend saw no connected state, so it mapped nothing.
	rings_teardown(p, true);
	return rc;
}

// A failed reset does not stop the close: it is reported as a link error, and the ring pages are
// kept while the rest is torn down.
void vif_close(net_device* netdev) {
	vif_private* p = priv_of(netdev);
	int rc = vif_reconnect(p);
	if (rc != 0)
		net_device_link_error(netdev, rc);
	else
		net_device_link_down(netdev);
	remove_keys(p, FEATURE_COUNT, true);
	close_event_channel(p);
	rings_teardown(p, rc == 0);
}

// On success the buffer stays with the ring until poll_tx completes it; on an error nothing was
// published and the caller still owns it.
int vif_transmit(net_device* netdev, io_buffer* iobuf) {
	vif_private* p = priv_of(netdev);
	vif_ring* ring = &p->tx;
	size_t length = io_buffer_length(iobuf);
	uint64_t address = address_of(iobuf->data);
	// One request for each page the frame touches: at page offset 4000, a length of 200 gives
	// (4000 + 200 + 4095) / 4096 = 2, in pieces of 96 and 104 bytes.
	size_t fragments = (address % XEN_PAGE_SIZE + length + XEN_PAGE_SIZE - 1) / XEN_PAGE_SIZE;
	if (length == 0 || length > 0xffff || ring->id_count - ids_in_use(ring) < fragments)
		return length && length <= 0xffff ? ERR(ENOBUFS, 1) : ERR(EINVAL, 2);
	uint32_t first = ring->req_prod_pvt;
	size_t done = 0;
	for (size_t i = 0; i < fragments; i++) {
		uint64_t at = address + done;
		size_t offset = at % XEN_PAGE_SIZE;
		size_t size = min(length - done, XEN_PAGE_SIZE - offset);
		bool last = i + 1 == fragments;
		uint16_t id;
		// Just the last fragment's id carries the buffer, so the frame is completed once.
		int rc = vif_take_id(p, ring, at, last ? iobuf : nullptr, &id);
		if (rc != 0) {
			// The fragments already taken go back; nothing was published.
			for (uint32_t r = first; r != ring->req_prod_pvt; r++)
				(void)vif_return_id(p, ring, load16(ring_entry(ring, r) + 8));
			ring->req_prod_pvt = first;
			return rc;
		}
		uint8_t* req = ring_entry(ring, ring->req_prod_pvt++);
		store32(req, 0, ring->refs[id]);
		store16(req + 4, static_cast<uint16_t>(offset));
		store16(req + 6, VIF_TX_DATA_VALIDATED | (last ? 0 : VIF_MORE_DATA));
		store16(req + 8, id);
		// The first request states the length of the whole frame and later ones their own: 200,
		// then 104 in the example above.
		store16(req + 10, static_cast<uint16_t>(i == 0 ? length : size));
		done += size;
	}
	vif_push(p, ring);
	return 0;
}

// The responses published and not yet read, or none when the producer
// claims more than the requests outstanding.
uint32_t responses_ready(vif_private* p, vif_ring* ring) {
	uint32_t prod = load32(ring->sring, VIF_RSP_PROD);
	// Keeps the entries from being read before the producer index that vouches for them.
	rmb();
	// Both sides are distances from rsp_cons, so a wrap does no harm. With rsp_cons 10 and
	// req_prod_pvt 28, a producer of 28 passes, while 29 or 9 is refused.
	if (prod - ring->rsp_cons > ring->req_prod_pvt - ring->rsp_cons) {
		p->bad_producer++;
		return ring->rsp_cons;
	}
	return prod;
}

int status_error(int16_t status) { return ERR(EIO, static_cast<uint32_t>(-status)); }

void poll_tx(net_device* netdev, vif_private* p) {
	vif_ring* ring = &p->tx;
	uint32_t prod = responses_ready(p, ring);
	while (ring->rsp_cons != prod) {
		const uint8_t* rsp = ring_entry(ring, ring->rsp_cons++);
		unsigned int id = load16(rsp);
		auto status = static_cast<int16_t>(load16(rsp + 2));
		if (id >= ring->id_count || !ring->busy[id]) {
			p->bad_id++;
			continue;
		}
		io_buffer* iobuf = vif_return_id(p, ring, id);
		int rc = status < 0 ? status_error(status) : 0;
		if (!iobuf) {
			if (rc != 0 && p->tx_fragment_rc == 0)
				p->tx_fragment_rc = rc;
			continue;
		}
		// An earlier fragment's error fails the frame even when its last fragment succeeded. This
		// pairing counts on fragments being answered in the order they were requested.
		if (rc == 0)
			rc = p->tx_fragment_rc;
		p->tx_fragment_rc = 0;
		net_device_transmit_complete(netdev, iobuf, rc);
	}
}

void poll_rx(net_device* netdev, vif_private* p) {
	vif_ring* ring = &p->rx;
	uint32_t prod = responses_ready(p, ring);
	while (ring->rsp_cons != prod) {
		const uint8_t* rsp = ring_entry(ring, ring->rsp_cons++);
		unsigned int id = load16(rsp);
		size_t offset = load16(rsp + 2);
		bool more = (load16(rsp + 4) & VIF_MORE_DATA) != 0;
		// The status is the fragment's length in bytes, or a negative error.
		auto status = static_cast<int16_t>(load16(rsp + 6));
		if (id >= ring->id_count || !ring->busy[id]) {
			p->bad_id++;
			continue;
		}
		io_buffer* iobuf = vif_return_id(p, ring, id);
		if (status < 0) {
			discard_pending(p);
			// With more fragments to come the rest of this packet must be dropped too; otherwise
			// the next response starts a new packet.
			p->rx_discarding = more;
			net_device_receive_failed(netdev, iobuf, status_error(status));
			continue;
		}
		auto size = static_cast<size_t>(status);
		size_t held = 0;
		list_for_each_entry(frag, &p->pending, io_buffer, list)
			held += io_buffer_length(frag);
		if (!p->rx_discarding && (offset + size > XEN_PAGE_SIZE || held + size > netdev->max_pkt_len)) {
			p->rx_bad_length++;
			discard_pending(p);
			// Set for a final fragment as well: the test after the "more" check clears it and
			// skips delivery.
			p->rx_discarding = true;
			net_device_receive_failed(netdev, iobuf, ERR(EINVAL, 3));
		} else if (p->rx_discarding) {
			io_buffer_free(iobuf);
		} else {
			io_buffer_reserve(iobuf, offset);
			io_buffer_put(iobuf, size);
			list_push_back(&iobuf->list, &p->pending);
		}
		if (more)
			continue;
		if (p->rx_discarding) {
			p->rx_discarding = false;
			continue;
		}
		held += size;
		if (held < ETH_HLEN) {
			p->rx_bad_length++;
			discard_pending(p);
			net_device_receive_failed(netdev, nullptr, ERR(EINVAL, 4));
			continue;
		}
		io_buffer* joined = io_buffer_join(&p->pending);
		if (!joined) {
			// The fragments are still queued and would otherwise become the start of the next
			// packet.
			discard_pending(p);
			net_device_receive_failed(netdev, nullptr, ERR(ENOMEM, 2));
			continue;
		}
		net_device_receive(netdev, joined);
	}
}

// Refilling comes last because poll_rx frees the ids that new buffers need.
void vif_poll(net_device* netdev) {
	vif_private* p = priv_of(netdev);
	poll_tx(netdev, p);
	poll_rx(netdev, p);
	vif_fill(netdev);
}

constinit const net_device_operations vif_operations = {
	vif_open, vif_close, vif_transmit, vif_poll, nullptr,
};

void vif_drop(xen_frontend* xendev, net_device* netdev) {
	xendev->priv = nullptr;
	// Replacing the operations before the reference is dropped keeps other holders of the device
	// from calling into this driver.
	netdev_init(netdev, &null_net_device_operations);
	netdev_put(netdev);
}

} // namespace

int vif_probe(xen_frontend* xendev) {
	net_device* netdev = ethernet_device_alloc(sizeof(vif_private));
	if (!netdev)
		return ERR(ENOMEM, 3);
	netdev_init(netdev, &vif_operations);
	netdev->dev = &xendev->dev;
	vif_private* p = priv_of(netdev);
	memset(p, 0, sizeof(*p));
	p->xendev = xendev;
	p->netdev = netdev;
	list_init(&p->pending);
	int rc = xen_grant_take(xendev->hv, p->refs, VIF_REFS);
	if (rc != 0) {
		vif_drop(xendev, netdev);
		return rc;
	}
	// The references are laid out as transmit ring 0, transmit ids 1 to 16, receive ring 17 and
	// receive ids 18 to 49, which makes 50.
	ring_setup(&p->tx, "tx-ring-ref", p->refs[0], VIF_TX_IDS, p->refs + 1, VIF_TX_ENTRY);
	ring_setup(&p->rx, "rx-ring-ref", p->refs[1 + VIF_TX_IDS], VIF_RX_IDS, p->refs + 2 + VIF_TX_IDS,
		VIF_RX_ENTRY);
	char* mac = nullptr;
	rc = xenstore_get_string(xendev->hv, &mac, xendev->key, "mac", nullptr);
	if (rc == 0 && base16_parse(':', mac, netdev->hw_addr, ETH_ALEN) != static_cast<int>(ETH_ALEN))
		rc = ERR(EINVAL, 5);
	free(mac);
	// A backend that cannot be reset fails the probe before the core learns of the device.
	if (rc == 0)
		rc = vif_reconnect(p);
	if (rc == 0)
		rc = net_device_register(netdev);
	if (rc != 0) {
		xen_grant_release(xendev->hv, p->refs, VIF_REFS);
		vif_drop(xendev, netdev);
		return rc;
	}
	net_device_link_down(netdev);
	xendev->priv = netdev;
	return 0;
}

void vif_remove(xen_frontend* xendev) {
	auto* netdev = static_cast<net_device*>(xendev->priv);
	vif_private* p = priv_of(netdev);
	net_device_unregister(netdev);
	// Ring pages kept from a connection the backend never let go of stay
	// allocated for good: it may still have them mapped.
	xen_grant_release(xendev->hv, p->refs, VIF_REFS);
	vif_drop(xendev, netdev);
}

// "vif" is compared with the type names listed below "device" in XenStore, so it must match them
// exactly.
TABLE_ENTRY(xen_frontend_drivers, XEN_FRONTEND_KEY_NETFRONT) xen_frontend_driver netfront_driver = {
	"netfront", "vif", vif_probe, vif_remove,
};

} // namespace nimb
