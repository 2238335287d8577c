// The Xen paravirtual network front end ("vif"): frames travel through a
// transmit and a receive ring in pages granted to the backend domain,
// negotiated through XenStore keys below the device's key.
#pragma once

#include "core/list.h"
#include "drivers/net/xen/xen.h"

namespace nimb {

struct io_buffer;
struct net_device;

enum : unsigned int {
	VIF_TX_IDS = 16,
	VIF_RX_IDS = 32,
	// One reference per ring page and one per buffer id.
	VIF_REFS = 1 + VIF_TX_IDS + 1 + VIF_RX_IDS,
	VIF_RING_ENTRIES = 256,
	VIF_RING_HEADER = 64,
	VIF_TX_ENTRY = 12,
	VIF_RX_ENTRY = 8,
	// Receive buffers kept posted.
	VIF_RX_FILL = 18,
};

// Flags of ring entries.
enum : uint16_t {
	VIF_TX_DATA_VALIDATED = 1u << 1,
	VIF_MORE_DATA = 1u << 2,
};

// The shared ring page's header.
enum : size_t {
	VIF_REQ_PROD = 0,
	VIF_REQ_EVENT = 4,
	VIF_RSP_PROD = 8,
	VIF_RSP_EVENT = 12,
};

struct vif_ring {
	uint8_t* sring;
	const char* key;
	uint32_t ring_ref;
	unsigned int id_count;
	io_buffer* buffers[VIF_RX_IDS];
	// Ids the backend holds (a response naming any other is refused).
	bool busy[VIF_RX_IDS];
	const uint32_t* refs;
	uint8_t free_ids[VIF_RX_IDS];
	uint32_t id_prod, id_cons;
	// The front ring: private request producer, response consumer.
	uint32_t req_prod_pvt, rsp_cons, entries;
	size_t entry_size;
};

struct vif_private {
	xen_frontend* xendev;
	net_device* netdev;
	uint32_t refs[VIF_REFS];
	vif_ring tx, rx;
	// Fragments of the packet being received.
	list_head pending;
	uint32_t port;
	// The rest of a packet is being thrown away.
	bool rx_discarding;
	// An error of a transmit fragment, reported with its packet.
	int tx_fragment_rc;
	// Rings the backend had not let go of (it never confirmed closing):
	// kept, and opens refused, until a reset succeeds.
	bool kept;
	// Responses refused: an id out of range or not held by the backend, a
	// producer ahead of the requests, a fragment outside its page, a
	// packet too long.
	uint32_t bad_id, bad_producer, rx_bad_length;
};

int vif_probe(xen_frontend* xendev);
void vif_remove(xen_frontend* xendev);

} // namespace nimb
