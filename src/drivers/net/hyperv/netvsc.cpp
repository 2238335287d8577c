// The Hyper-V synthetic network adapter (see the header).  Transmit ids
// are checked against their slots before a completion is believed, the
// receive buffer's ranges against the buffer, and memory the host was
// given is freed only once it confirmed giving it back.
#include "drivers/net/hyperv/netvsc.h"

#include "core/errno.h"
#include "core/pages.h"
#include "core/string.h"
#include "core/timer.h"

namespace nimb {

FILE_NUMBER(FILENO_netvsc);

namespace {

constexpr unsigned int REQUEST_ROUNDS = 1000;
constexpr size_t RING_LEN = 4096;
constexpr size_t PACKET_LEN = 512;
// Inbound packets one poll handles at most: a ring's worth of the smallest.
constexpr unsigned int POLL_BUDGET = RING_LEN / 24;
constexpr uint32_t NVSP_VERSION = 2;

uint32_t get32(const uint8_t* p) {
	uint32_t v;
	memcpy(&v, p, 4);
	return v;
}
void put32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
void put16(uint8_t* p, uint16_t v) { memcpy(p, &v, 2); }

hvnet_private* hvnet_of(rndis_link* rndis) { return static_cast<hvnet_private*>(rndis->priv); }
hvnet_private* hvnet_of(vmbus_child* vmdev) { return static_cast<hvnet_private*>(vmdev->priv); }

// The channel's diagnostics after a request went unanswered: nothing to
// report in this build.
void hvnet_diagnose(hvnet_private*) {}

// Sends one control message and polls the channel until hvnet_on_completion clears wait_xid. One
// request can be outstanding at a time, and `number` must not be 0, which stands for no wait. Data
// and transmit completions that arrive meanwhile are handled by the same polls.
int hvnet_request(hvnet_private* priv, uint32_t number, const uint8_t* message) {
	int rc = vmbus_send_inband(priv->vmdev, HVNET_XID_BASE + number, message, NVSP_MESSAGE_LEN);
	if (rc != 0)
		return rc;
	// Setting this after the send is early enough, since the answer is only looked at by the polls
	// below.
	priv->wait_xid = number;
	priv->wait_rc = 0;
	for (unsigned int i = 0; i < REQUEST_ROUNDS; i++) {
		if (priv->wait_xid == 0)
			return priv->wait_rc;
		(void)vmbus_channel_poll(priv->vmdev);
		timer_delay_ms(1);
	}
	// With the wait dropped, a late answer cannot be taken for that of a later request.
	priv->wait_xid = 0;
	hvnet_diagnose(priv);
	return ERR(ETIMEDOUT);
}

// Fills the ring with all 32 ids and forgets any buffers in the slots without freeing them, so it
// is meant for when nothing is in flight.
void tx_ids_reset(hvnet_private* priv) {
	for (unsigned int i = 0; i < HVNET_TX_IDS; i++) {
		priv->tx.free_ids[i] = static_cast<uint8_t>(i);
		priv->tx.iobufs[i] = nullptr;
	}
	priv->tx.prod = priv->tx.cons = 0;
}

void tx_id_put(hvnet_private* priv, unsigned int id) {
	// prod counts ids returned and cons ids taken, both running freely. 32 divides 2^32, so the
	// modulo stays in step when a counter wraps.
	priv->tx.free_ids[priv->tx.prod++ % HVNET_TX_IDS] = static_cast<uint8_t>(id);
}

// Lets the channel code copy a host-given range out of the receive buffer. The offset is tested
// first so that the subtraction cannot wrap: in 65536 bytes, offset 65000 leaves 536, and a length
// of 1000 is refused.
int rx_copy(vmbus_page_set* pages, void* dest, size_t offset, size_t length) {
	auto* priv = container_of(pages, hvnet_private, rx.pages);
	if (offset > priv->rx.len || length > priv->rx.len - offset)
		return ERR(ERANGE);
	memcpy(dest, priv->rx.data + offset, length);
	return 0;
}

constinit const vmbus_page_set_operations rx_operations = { rx_copy };

int hvnet_on_control(vmbus_child*, uint64_t, const void*, size_t) { return ERR(ENOTSUP); }

int hvnet_on_cancel(vmbus_child*, uint64_t) { return ERR(ENOTSUP, 1); }

void free_list(list_head* iobufs) {
	list_for_each_entry_safe(iobuf, tmp, iobufs, io_buffer, list) {
		list_del(&iobuf->list);
		io_buffer_free(iobuf);
	}
}

// Owns every buffer on the list from here on: each is either freed or passed to
// rndis_link_receive.
int hvnet_on_data(vmbus_child* vmdev, uint64_t xid, const void* data, size_t length, list_head* iobufs) {
	hvnet_private* priv = hvnet_of(vmdev);
	if (length < NVSP_MESSAGE_LEN || get32(static_cast<const uint8_t*>(data)) != NVSP_RNDIS_PACKET) {
		free_list(iobufs);
		return ERR(EINVAL);
	}
	// The host's transfer is completed before the frames are processed; they are in buffers of
	// their own by now.
	int rc = vmbus_send_done(vmdev, xid, nullptr, 0);
	if (rc != 0) {
		free_list(iobufs);
		return rc;
	}
	list_for_each_entry_safe(iobuf, tmp, iobufs, io_buffer, list) {
		list_del(&iobuf->list);
		rndis_link_receive(priv->rndis, iobuf);
	}
	return 0;
}

int hvnet_on_completion(vmbus_child* vmdev, uint64_t xid, const void* data, size_t length) {
	hvnet_private* priv = hvnet_of(vmdev);
	const auto* m = static_cast<const uint8_t*>(data);
	// An xid below the base wraps to a huge 64-bit number and so matches neither a slot nor a
	// request.
	uint64_t n = xid - HVNET_XID_BASE;
	if (n < HVNET_TX_IDS && priv->tx.iobufs[n]) {
		io_buffer* iobuf = priv->tx.iobufs[n];
		// The slot is emptied before the buffer is handed up, so a second completion with the same
		// id finds nothing and ends in EPIPE unless it is being waited for.
		priv->tx.iobufs[n] = nullptr;
		tx_id_put(priv, static_cast<unsigned int>(n));
		rndis_link_tx_done(priv->rndis, iobuf, 0);
		return 0;
	}
	int rc;
	// Only the init and establish answers carry a status to check; the other requests succeed as
	// soon as their number comes back.
	if (n == HVNET_XID_INIT) {
		if (length < NVSP_MESSAGE_LEN)
			rc = ERR(EINVAL, 1);
		else if (get32(m) != NVSP_INIT_COMPLETE || get32(m + 12) != 1)
			rc = ERR(EPROTO);
		else
			rc = 0;
	} else if (n == HVNET_XID_ESTABLISH) {
		if (length < 28)
			rc = ERR(EINVAL, 2);
		else if (get32(m) != NVSP_RX_BUFFER_ESTABLISHED || get32(m + 4) != 1)
			rc = ERR(EPROTO, 1);
		else
			rc = 0;
	} else if (priv->wait_xid == 0 || n != priv->wait_xid) {
		return ERR(EPIPE);
	} else {
		rc = 0;
	}
	if (priv->wait_xid && n == priv->wait_xid) {
		priv->wait_xid = 0;
		// The waiter gets the checked result, and the same value goes back to the channel poll.
		priv->wait_rc = rc;
	}
	return rc;
}

constinit const vmbus_channel_handlers hvnet_handlers = {
	hvnet_on_control, hvnet_on_data, hvnet_on_completion, hvnet_on_cancel,
};

// Expects the channel to be closed or never opened. The pointer is cleared even when the memory
// has to be kept, as rx.data also tells whether the adapter is open.
void rx_buffer_destroy(hvnet_private* priv) {
	vmbus_page_set_unregister(&priv->rx.pages);
	// Memory the host may still write is kept.
	if (vmbus_gpadl_destroy(priv->vmdev, priv->rx.gpadl) == 0)
		(void)page_realloc(priv->rx.data, 0);
	priv->rx.data = nullptr;
	priv->rx.gpadl = 0;
}

// Returns every buffer still in flight to the RNDIS layer with ECANCELED and its id to the ring.
void tx_cancel_all(hvnet_private* priv, bool tell_host) {
	for (unsigned int id = 0; id < HVNET_TX_IDS; id++) {
		io_buffer* iobuf = priv->tx.iobufs[id];
		if (!iobuf)
			continue;
		priv->tx.iobufs[id] = nullptr;
		tx_id_put(priv, id);
		if (tell_host)
			(void)vmbus_send_cancel(priv->vmdev, HVNET_XID_BASE + id);
		rndis_link_tx_done(priv->rndis, iobuf, ERR(ECANCELED));
	}
}

// Starts with memory, GPADL and page set, because the channel must be able to resolve receive
// ranges as soon as it is open. Each failure undoes just the steps already taken.
int hvnet_open(rndis_link* rndis) {
	hvnet_private* priv = hvnet_of(rndis);
	vmbus_child* vmdev = priv->vmdev;
	priv->rx.data = static_cast<uint8_t*>(page_realloc(nullptr, priv->rx.len));
	if (!priv->rx.data)
		return ERR(ENOMEM);
	int64_t gpadl = vmbus_gpadl_create(vmdev, priv->rx.data, priv->rx.len);
	if (gpadl < 0) {
		// Unanswered, the host may hold it: the memory stays.
		if (!error_is(static_cast<int>(gpadl), POSIX_ETIMEDOUT))
			(void)page_realloc(priv->rx.data, 0);
		priv->rx.data = nullptr;
		return static_cast<int>(gpadl);
	}
	priv->rx.gpadl = static_cast<uint32_t>(gpadl);
	vmbus_page_set_register(vmdev, &priv->rx.pages);
	int rc = vmbus_channel_open(vmdev, &hvnet_handlers, RING_LEN, RING_LEN, PACKET_LEN);
	if (rc != 0) {
		rx_buffer_destroy(priv);
		return rc;
	}
	uint8_t m[NVSP_MESSAGE_LEN] = {};
	put32(m, NVSP_INIT);
	// Both ends of the version range are the same, so the host can accept version 2 or refuse.
	put32(m + 4, NVSP_VERSION);
	put32(m + 8, NVSP_VERSION);
	rc = hvnet_request(priv, HVNET_XID_INIT, m);
	if (rc == 0) {
		memset(m, 0, sizeof(m));
		put32(m, NVSP_NDIS_VERSION);
		put32(m + 4, 6);
		put32(m + 8, 1);
		rc = hvnet_request(priv, HVNET_XID_NDIS_VERSION, m);
	}
	if (rc == 0) {
		// The slots are made ready before the receive buffer is announced, since RNDIS traffic can
		// start once that succeeds.
		tx_ids_reset(priv);
		memset(m, 0, sizeof(m));
		put32(m, priv->rx.establish_type);
		put32(m + 4, priv->rx.gpadl);
		// The host names this page set id in its receive packets, and hvnet_close uses the same id
		// to revoke the buffer.
		put16(m + 8, priv->rx.pages.id);
		rc = hvnet_request(priv, priv->rx.establish_xid, m);
	}
	if (rc == 0)
		return 0;
	tx_ids_reset(priv);
	// The channel closes before the buffer is withdrawn, so no packet can refer to a page set that
	// is gone.
	vmbus_channel_close(vmdev);
	rx_buffer_destroy(priv);
	return rc;
}

void hvnet_close(rndis_link* rndis) {
	hvnet_private* priv = hvnet_of(rndis);
	if (!priv->rx.data)
		return;
	// After a bus reset the host no longer knows the buffer, and a revoke would only wait for an
	// answer that never comes.
	if (!vmbus_gpadl_is_obsolete(priv->rx.gpadl)) {
		uint8_t m[NVSP_MESSAGE_LEN] = {};
		put32(m, priv->rx.revoke_type);
		put16(m + 4, priv->rx.pages.id);
		(void)hvnet_request(priv, priv->rx.revoke_xid, m);
	}
	tx_cancel_all(priv, true);
	vmbus_channel_close(priv->vmdev);
	rx_buffer_destroy(priv);
}

int hvnet_transmit(rndis_link* rndis, io_buffer* iobuf) {
	hvnet_private* priv = hvnet_of(rndis);
	if (!priv->rx.data || vmbus_gpadl_is_obsolete(priv->rx.gpadl))
		return ERR(EPIPE, 1);
	// cons - prod is the number of messages in flight, also across a wrap. With 32 taken and none
	// returned, the frame is deferred until an id is free.
	if (priv->tx.cons - priv->tx.prod >= priv->tx.count)
		return rndis_link_tx_defer(rndis, iobuf);
	unsigned int id = priv->tx.free_ids[priv->tx.cons % HVNET_TX_IDS];
	uint8_t m[NVSP_MESSAGE_LEN] = {};
	put32(m, NVSP_RNDIS_PACKET);
	// The host is told 0 for a frame and 1 for a control message; the type comes from the RNDIS
	// header already pushed in front.
	put32(m + 4, get32(static_cast<const uint8_t*>(iobuf->data)) == RNDIS_PACKET_MSG ? 0 : 1);
	put32(m + 8, 0xffffffff);
	put32(m + 12, 0);
	int rc = vmbus_send_gpa_direct(priv->vmdev, HVNET_XID_BASE + id, m, sizeof(m), iobuf);
	if (rc != 0)
		return rc;
	// The id is taken only after the send succeeded. On failure the ring is unchanged and the
	// buffer stays with the caller.
	priv->tx.cons++;
	priv->tx.iobufs[id] = iobuf;
	return 0;
}

void hvnet_poll(rndis_link* rndis) {
	hvnet_private* priv = hvnet_of(rndis);
	// The budget is 4096 / 24 = 170 packets, so a busy host cannot hold the caller here forever.
	for (unsigned int i = 0; i < POLL_BUDGET && vmbus_channel_has_input(priv->vmdev); i++) {
		int rc = vmbus_channel_poll(priv->vmdev);
		if (rc != 0)
			net_device_receive_failed(rndis->netdev, nullptr, rc);
	}
}

constinit const rndis_link_operations hvnet_operations = { hvnet_open, hvnet_close, hvnet_transmit, hvnet_poll };

} // namespace

// The record lives in the RNDIS link's allocation and is freed with it. Everything, vmdev->priv
// included, is set before rndis_link_register, which opens the channel to read the addresses and
// so already runs the callbacks.
int hvnet_probe(vmbus_child* vmdev) {
	rndis_link* rndis = rndis_link_alloc(sizeof(hvnet_private));
	if (!rndis)
		return ERR(ENOMEM, 1);
	rndis->op = &hvnet_operations;
	rndis->netdev->dev = &vmdev->dev;
	hvnet_private* priv = hvnet_of(rndis);
	priv->vmdev = vmdev;
	priv->rndis = rndis;
	priv->dev = &vmdev->dev;
	priv->tx.count = HVNET_TX_IDS;
	tx_ids_reset(priv);
	priv->rx.pages.id = HVNET_RX_PAGE_SET;
	priv->rx.pages.op = &rx_operations;
	list_init(&priv->rx.pages.list);
	priv->rx.establish_type = NVSP_ESTABLISH_RX_BUFFER;
	priv->rx.establish_xid = HVNET_XID_ESTABLISH;
	priv->rx.revoke_type = NVSP_REVOKE_RX_BUFFER;
	priv->rx.revoke_xid = HVNET_XID_REVOKE;
	priv->rx.len = HVNET_RX_LEN;
	vmdev->priv = priv;
	int rc = rndis_link_register(rndis);
	if (rc != 0) {
		vmdev->priv = nullptr;
		rndis_link_free(rndis);
	}
	return rc;
}

// Reopens an adapter that was in use. With an obsolete GPADL, hvnet_transmit refuses the closing
// RNDIS messages at once, so the close does not wait for a host that forgot the channel.
int hvnet_reset(vmbus_child* vmdev) {
	hvnet_private* priv = hvnet_of(vmdev);
	if (!priv)
		return 0;
	net_device* netdev = priv->rndis->netdev;
	if (!netdev_is_open(netdev))
		return 0;
	rndis_link_close(netdev);
	return rndis_link_open(netdev);
}

// Unregistering comes first, while vmdev->priv still leads the channel callbacks to the record.
void hvnet_remove(vmbus_child* vmdev) {
	hvnet_private* priv = hvnet_of(vmdev);
	if (!priv)
		return;
	rndis_link_unregister(priv->rndis);
	rndis_link_free(priv->rndis);
	vmdev->priv = nullptr;
}

TABLE_ENTRY(vmbus_drivers, VMBUS_DRIVER_KEY) vmbus_child_driver hvnet_driver = {
	"netvsc",
	{ 0x63, 0x51, 0x61, 0xf8, 0x3e, 0xdf, 0xc5, 0x46, 0x91, 0x3f, 0xf2, 0xd2, 0xf9, 0x65, 0xed, 0x0e },
	hvnet_probe,
	hvnet_reset,
	hvnet_remove,
};

} // namespace nimb
