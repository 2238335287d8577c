// The bnxt rings: memory, the firmware requests that allocate them, their
// doorbells, transmit with software VLAN tagging and the poll of the
// completion ring and notification queue.  What the adapter writes back is
// checked before use: completion entries are taken only with the expected
// valid bit (a receive completion only once both its entries carry it); a
// transmit completion must name a frame in flight (`tx_stray`) and
// completes every older one with it; a receive completion must name a
// posted buffer slot (`rx_stray`) and a length that holds an Ethernet
// header and fits what was posted (`rx_bad_length`).
#include "core/errno.h"
#include "core/heap.h"
#include "core/iobuf.h"
#include "core/string.h"
#include "drivers/bus/io.h"
#include "drivers/net/bnxt/bnxt.h"
#include "net/ethernet.h"
#include "net/netdevice.h"

namespace nimb {

// Frames leave through descriptors written to the transmit and receive rings and come back through
// completion entries; the slot number in each descriptor returns in its completion and finds the
// buffer in `tx_buf` or `rx_buf`. Memory comes first, then the notification queue where there is
// one, the completion ring and finally the transmit and receive rings, since later requests carry
// the ids stored by earlier ones. bnxt_poll drives everything that comes back and refills the
// receive ring as it goes. All indexes live in the adapter structure and are changed without a
// lock.
FILE_NUMBER(FILENO_bnxt_ring);

namespace {

constexpr uint32_t RX_DESCRIPTOR = 0x06000004;
constexpr uint16_t TPID = 0x8100;

bnxt_adapter* adapter_of(net_device* netdev) { return static_cast<bnxt_adapter*>(netdev->priv); }

uint64_t host_address(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer); }

void put8(uint8_t* b, size_t at, uint32_t v) { b[at] = static_cast<uint8_t>(v); }
// Stored low byte first, one byte at a time, so the offset needs no alignment and the host's byte
// order does not matter.
void put16(uint8_t* b, size_t at, uint32_t v) {
	b[at] = static_cast<uint8_t>(v);
	b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* b, size_t at, uint32_t v) {
	put16(b, at, v);
	put16(b, at + 2, v >> 16);
}
void put64(uint8_t* b, size_t at, uint64_t v) {
	put32(b, at, static_cast<uint32_t>(v));
	put32(b, at + 4, static_cast<uint32_t>(v >> 32));
}
uint16_t get16(const uint8_t* b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
uint32_t get32(const uint8_t* b, size_t at) {
	return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
// The adapter writes this memory behind the compiler's back; the volatile read keeps a polled
// value from being reused.
uint8_t volatile8(const uint8_t* b) { return *reinterpret_cast<const volatile uint8_t*>(b); }
uint16_t be16(const uint8_t* b) { return static_cast<uint16_t>(b[0] << 8 | b[1]); }

void* block(size_t size, size_t align) { return heap_alloc_block(size, align, 0); }

// --- Doorbells -------------------------------------------------------------

enum doorbell_kind { DB_TX, DB_RX, DB_CQ, DB_NQ };

// Without BAR 2 the call does nothing. The two tables below are indexed by the enum, so its order
// must stay in step with them.
void doorbell(bnxt_adapter* a, doorbell_kind kind, uint32_t index) {
	if (!a->bar2)
		return;
	if (a->newer) {
		static constexpr uint32_t types[] = { 0x00000000, 0x20000000, 0x60000000, 0xb0000000 };
		const uint16_t ids[] = { a->tx_id, a->rx_id, a->cq_id, a->nq_id };
		// Type and ring id fill the upper half, the index the lower, with bit 56 set. For RX ring
		// id 5 and index 3 the value is 0x2100000500000003.
		uint64_t value = uint64_t{ types[kind] | ids[kind] } << 32 | index | uint64_t{ 1 } << 56;
		writeq(value, a->bar2 + (a->vf ? 0x4000 : 0x10000));
		return;
	}
	// The older form carries no ring id, and a notification queue has no doorbell here.
	static constexpr uint32_t bits[] = { 0, 0x10000000, 0x24000000, 0 };
	if (kind != DB_NQ)
		writel(index | bits[kind], a->bar2);
}

// --- Ring allocation ---------------------------------------------------------

uint8_t* ring_request(bnxt_adapter* a, uint8_t type, const void* area, uint8_t page, uint32_t entries,
	uint8_t mode) {
	uint8_t* r = a->request;
	// Built in the adapter's one request buffer: a caller adds its own fields afterwards and must
	// call ring_send before another request is prepared.
	bnxt_request_prepare(a, r, BNXT_RING_ALLOC, 88);
	put8(r, 20, type);
	put64(r, 24, host_address(area));
	put8(r, 36, page);
	put32(r, 40, entries);
	put8(r, 76, mode);
	return r;
}

int ring_send(bnxt_adapter* a, uint16_t* id, uint32_t flag) {
	uint16_t code = bnxt_request_send(a, a->timeout_ms, 88);
	if (code)
		return code == BNXT_NO_RESPONSE ? ERR(ETIMEDOUT, 1) : ERR(EIO, 1);
	// The ring id sits in bytes 8 and 9, so a shorter answer is refused before it is read. The id
	// and the state flag are set only on success; a set flag therefore means the id is valid.
	if (a->response_length < 11)
		return ERR(EPROTO, 1);
	*id = get16(a->response, 8);
	a->state |= flag;
	return 0;
}

// --- Receive -----------------------------------------------------------------

// Moves the frame from byte 12 up by four bytes and puts the tag there.
bool insert_tag(io_buffer* iobuf, uint16_t tag) {
	size_t length = io_buffer_length(iobuf);
	// Keeps `length - 12` below from wrapping around.
	if (length < 12)
		return false;
	if (io_buffer_tailroom(iobuf) < 4)
		io_buffer_pad(iobuf, 0);
	// Tailroom is measured again because the padding call alone does not prove there is room; the
	// data pointer is taken only after it.
	if (io_buffer_tailroom(iobuf) < 4)
		return false;
	auto* f = static_cast<uint8_t*>(iobuf->data);
	io_buffer_put(iobuf, 4);
	// The ranges overlap, hence memmove. A 60-byte frame has 48 bytes moved from offset 12 to 16
	// and ends up 64 bytes long.
	memmove(f + 16, f + 12, length - 12);
	f[12] = static_cast<uint8_t>(TPID >> 8);
	f[13] = static_cast<uint8_t>(TPID);
	f[14] = static_cast<uint8_t>(tag >> 8);
	f[15] = static_cast<uint8_t>(tag);
	return true;
}

// Whether the frame passes: errors, loopback, VLAN filter.
bool receive_check(bnxt_adapter* a, io_buffer* iobuf, size_t length, const uint8_t* second) {
	uint16_t errors = get16(second, 8);
	// Bits 0 and 5 are tolerated, so 0, 1, 0x20 and 0x21 pass and any other bit drops the frame.
	if (!(errors == 0x20 || errors == 0x21 || (errors >> 1) == 0)) {
		a->rx_error_drops++;
		return false;
	}
	const auto* f = static_cast<const uint8_t*>(iobuf->data);
	// A source address equal to our own means the adapter handed back a frame we sent.
	if (memcmp(f + 6, a->mac, ETH_ALEN) == 0) {
		a->rx_loopback_drops++;
		return false;
	}
	// Only the 12-bit VLAN id is kept; id 0 counts as untagged.
	uint16_t tag = (get32(second, 0) & 0x10) ? (get32(second, 4) & 0x0fff) : 0;
	// The tag of the last transmitted frame takes precedence over the configured VLAN. With `vlan`
	// 5 and no transmitted tag, id 5 passes while id 7 and untagged frames are dropped; with
	// neither set, everything passes.
	bool drop = tag ? (a->last_tx_tag ? a->last_tx_tag != tag : (a->vlan && a->vlan != tag))
			: (a->vlan || a->last_tx_tag);
	if (drop) {
		a->rx_vlan_drops++;
		return false;
	}
	// The buffer was posted empty, so its length is set only now. At most 1536 of its 1602 bytes
	// are used, which leaves room for the four tag bytes.
	io_buffer_put(iobuf, length);
	if (tag && !insert_tag(iobuf, tag))
		return false;
	a->rx_good++;
	return true;
}

void receive(bnxt_adapter* a, const uint8_t* first, const uint8_t* second) {
	uint32_t slot = get32(first, 4);
	io_buffer* iobuf = slot < BNXT_RX_BUFFERS ? a->rx_buf[slot] : nullptr;
	if (!iobuf) {
		a->rx_stray++;
		return;
	}
	// The slot is emptied before the frame is passed on, so a repeated completion for it counts as
	// stray. Each path below gives the buffer to the network layer, and the slot can then be
	// refilled.
	a->rx_buf[slot] = nullptr;
	a->rx_posted--;
	size_t length = get16(first, 2);
	// Must precede receive_check, which reads the source address and trusts the length.
	if (length < ETH_HLEN || length > BNXT_RX_POSTED) {
		a->rx_bad_length++;
		net_device_receive_failed(a->netdev, iobuf, ERR(EINVAL, 2));
	} else if (receive_check(a, iobuf, length, second)) {
		net_device_receive(a->netdev, iobuf);
	} else {
		net_device_receive_failed(a->netdev, iobuf, ERR(EINVAL, 1));
	}
	(void)bnxt_rx_post(a);
}

// --- Transmit completion -------------------------------------------------------

void transmit_done(bnxt_adapter* a, uint32_t slot) {
	// Distances are taken modulo 16. With consumer 14 and producer 2, four frames are in flight;
	// slot 1 is at distance 3 and completes 14, 15, 0 and 1, while slot 2 is at distance 4 and is
	// stray.
	unsigned int in_flight = (a->tx_producer - a->tx_consumer) & (BNXT_TX_ENTRIES - 1);
	unsigned int distance = (slot - a->tx_consumer) & (BNXT_TX_ENTRIES - 1);
	// The range test is needed beside the distance, which is masked and would take slot 17 for
	// slot 1; it also guards the array access.
	if (slot >= BNXT_TX_ENTRIES || distance >= in_flight || !a->tx_buf[slot]) {
		a->tx_stray++;
		return;
	}
	// Everything handed over before the named frame is done with it.
	for (unsigned int n = 0; n <= distance; n++) {
		io_buffer* iobuf = a->tx_buf[a->tx_consumer];
		// Slot and consumer are updated before the completion call, so the ring is already
		// consistent while that call runs.
		a->tx_buf[a->tx_consumer] = nullptr;
		a->tx_consumer = (a->tx_consumer + 1) & (BNXT_TX_ENTRIES - 1);
		if (iobuf) {
			net_device_transmit_complete(a->netdev, iobuf, 0);
			a->tx_count++;
		}
	}
}

void event(bnxt_adapter* a, const uint8_t* e) {
	// Only event id 0 is handled, a link change whose new state is bit 0 of the word at offset 12.
	if (get16(e, 2) != 0)
		return;
	a->link_status = (get32(e, 12) & 1) ? BNXT_LINK_UP : BNXT_LINK_DOWN;
	bnxt_link_report(a);
}

// A view over a ring's indexes in the adapter; advancing it changes the adapter's own fields. The
// expected valid bit flips on each lap, which tells fresh entries from those of the lap before
// without clearing them.
struct ring_cursor {
	uint8_t* area;
	uint16_t* consumer;
	uint8_t* valid;
	uint16_t entries;

	uint8_t* entry(unsigned int ahead) const { return area + ((*consumer + ahead) % entries) * 16; }
	uint8_t valid_at(unsigned int ahead) const {
		// Looking past the end means looking into the next lap: with consumer 63 of 64, one ahead
		// is entry 0 with the opposite bit.
		return (*consumer + ahead) >= entries ? static_cast<uint8_t>(*valid ^ 1) : *valid;
	}
	bool ready(unsigned int ahead) const { return (volatile8(entry(ahead) + 8) & 1) == valid_at(ahead); }
	void advance(unsigned int n) {
		*consumer = static_cast<uint16_t>(*consumer + n);
		// One subtraction is enough because callers advance by one or two entries.
		if (*consumer >= entries) {
			*consumer = static_cast<uint16_t>(*consumer - entries);
			*valid ^= 1;
		}
	}
};

} // namespace

int bnxt_alloc_mem(bnxt_adapter* a) {
	a->request = static_cast<uint8_t*>(block(BNXT_BUFFER, BNXT_BUFFER_ALIGN));
	a->response = static_cast<uint8_t*>(block(BNXT_BUFFER, BNXT_BUFFER_ALIGN));
	a->data = static_cast<uint8_t*>(block(BNXT_BUFFER, BNXT_BUFFER_ALIGN));
	a->tx_ring = static_cast<uint8_t*>(block(BNXT_RING_BYTES, BNXT_RING_ALIGN));
	a->rx_ring = static_cast<uint8_t*>(block(BNXT_RING_BYTES, BNXT_RING_ALIGN));
	a->cq = static_cast<uint8_t*>(block(BNXT_CQ_BYTES, BNXT_BUFFER_ALIGN));
	a->nq = static_cast<uint8_t*>(block(BNXT_CQ_BYTES, BNXT_BUFFER_ALIGN));
	// Some blocks may have been allocated; bnxt_free_mem skips the null ones.
	if (!a->request || !a->response || !a->data || !a->tx_ring || !a->rx_ring || !a->cq || !a->nq) {
		bnxt_free_mem(a);
		return ERR(ENOMEM, 2);
	}
	memset(a->request, 0, BNXT_BUFFER);
	memset(a->response, 0, BNXT_BUFFER);
	memset(a->data, 0, BNXT_BUFFER);
	a->request_address = host_address(a->request);
	a->response_address = host_address(a->response);
	a->data_address = host_address(a->data);
	bnxt_ring_reset(a);
	return 0;
}

void bnxt_free_mem(bnxt_adapter* a) {
	struct {
		uint8_t** area;
		size_t size;
	} areas[] = { { &a->request, BNXT_BUFFER }, { &a->response, BNXT_BUFFER }, { &a->data, BNXT_BUFFER },
		{ &a->tx_ring, BNXT_RING_BYTES }, { &a->rx_ring, BNXT_RING_BYTES }, { &a->cq, BNXT_CQ_BYTES },
		{ &a->nq, BNXT_CQ_BYTES } };
	// Pointers are cleared, so a second call is harmless. The sizes must match those given at
	// allocation.
	for (auto& area : areas) {
		if (*area.area)
			heap_free_block(*area.area, area.size);
		*area.area = nullptr;
	}
}

// Touches no ring memory, so it needs none allocated. The link counts as down until something
// reports otherwise.
void bnxt_set_defaults(bnxt_adapter* a) {
	a->link_status = BNXT_LINK_DOWN;
	a->link_wait_ms = 1000;
	a->mtu = BNXT_MTU;
	a->nq_entries = BNXT_NQ_ENTRIES;
	a->cq_entries = BNXT_CQ_ENTRIES;
	a->tx_entries = BNXT_TX_ENTRIES;
	a->rx_buffers = BNXT_RX_BUFFERS;
	a->rx_entries = BNXT_RX_ENTRIES;
}

// The maximum request length stays what the firmware gave: the defaults
// here are those of the rings and the link.
void bnxt_ring_reset(bnxt_adapter* a) {
	// Zeroed entries together with an expected bit of 1 make both queues start empty; leftovers
	// from an earlier run could otherwise pass as new. Buffers in `tx_buf` and `rx_buf` are not
	// released here.
	memset(a->cq, 0, BNXT_CQ_BYTES);
	memset(a->nq, 0, BNXT_CQ_BYTES);
	memset(a->tx_ring, 0, BNXT_RING_BYTES);
	memset(a->rx_ring, 0, BNXT_RING_BYTES);
	a->cq_valid = a->nq_valid = 1;
	a->tx_producer = a->tx_consumer = 0;
	a->rx_producer = a->rx_posted = 0;
	a->cq_consumer = a->nq_consumer = 0;
	bnxt_set_defaults(a);
}

int bnxt_ring_alloc_nq(bnxt_adapter* a) {
	// Older chips report success without a request, so a step list can carry on.
	if (!a->newer)
		return 0;
	uint8_t* r = ring_request(a, BNXT_RING_NQ, a->nq, 12, BNXT_NQ_ENTRIES, a->vf ? 2 : 3);
	put16(r, 44, 0xffff);
	return ring_send(a, &a->nq_id, BNXT_NQ);
}

int bnxt_ring_alloc_cq(bnxt_adapter* a) {
	uint8_t* r = ring_request(a, BNXT_RING_CQ, a->cq, 8, BNXT_CQ_ENTRIES, a->vf ? 2 : 3);
	if (a->newer) {
		put32(r, 16, 0x80);
		// The completion ring is tied to the notification queue, which must therefore be allocated
		// first.
		put16(r, 54, a->nq_id);
		put64(r, 80, a->nq_id);
	}
	return ring_send(a, &a->cq_id, BNXT_CQ);
}

int bnxt_ring_alloc_tx(bnxt_adapter* a) {
	uint8_t* r = ring_request(a, BNXT_RING_TX, a->tx_ring, 8, BNXT_TX_ENTRIES, 3);
	// Needs the completion ring's id, and below it the statistics context, from earlier steps.
	put16(r, 46, a->cq_id);
	// On older chips the queue follows from the port: port 2 gives 20.
	put16(r, 48, a->newer ? a->queue_id : a->port * 10u);
	put32(r, 64, a->stat_ctx);
	return ring_send(a, &a->tx_id, BNXT_TX_RING);
}

int bnxt_ring_alloc_rx(bnxt_adapter* a) {
	uint8_t* r = ring_request(a, BNXT_RING_RX, a->rx_ring, 8, BNXT_RX_ENTRIES, 3);
	put16(r, 46, a->cq_id);
	if (a->newer) {
		put32(r, 16, 0x100);
		put16(r, 48, a->queue_id);
		put16(r, 50, BNXT_MTU);
	}
	put32(r, 64, a->newer || a->vf ? a->stat_ctx : 0);
	return ring_send(a, &a->rx_id, BNXT_RX_RING);
}

// A slot still holding a buffer (the adapter answered out of order) stops
// the posting: that buffer is never handed out twice.
int bnxt_rx_post(bnxt_adapter* a) {
	uint16_t entry = a->rx_producer % BNXT_RX_ENTRIES;
	uint16_t start = entry;
	while (a->rx_posted < a->rx_buffers) {
		// Sixteen descriptors share eight buffer slots, so entry 9 uses slot 1.
		unsigned int slot = entry % BNXT_RX_BUFFERS;
		if (a->rx_buf[slot])
			break;
		io_buffer* iobuf = io_buffer_alloc(BNXT_RX_BUFFER);
		// Running out of memory is no error: fewer buffers stay posted, and the next accepted
		// completion tries again.
		if (!iobuf)
			break;
		uint8_t* d = a->rx_ring + entry * 16u;
		put32(d, 0, RX_DESCRIPTOR);
		put32(d, 4, slot);
		put64(d, 8, host_address(iobuf->data));
		a->rx_buf[slot] = iobuf;
		entry = (entry + 1) & (BNXT_RX_ENTRIES - 1);
		a->rx_posted++;
	}
	// At most 8 of 16 entries are filled per call, so the index cannot come back round to its
	// start and hide new work.
	if (entry != start) {
		a->rx_producer = entry;
		// The descriptors must be in memory before the doorbell tells the adapter to read them.
		wmb();
		doorbell(a, DB_RX, entry);
	}
	// Set even when nothing was posted; bnxt_rx_free does nothing without it.
	a->state |= BNXT_RX_POSTED_FLAG;
	return 0;
}

int bnxt_rx_free(bnxt_adapter* a) {
	if (!(a->state & BNXT_RX_POSTED_FLAG))
		return 0;
	// The adapter must have stopped using the receive ring by now, since its descriptors still
	// hold these buffers' addresses.
	for (auto& iobuf : a->rx_buf) {
		if (iobuf)
			io_buffer_free(iobuf);
		iobuf = nullptr;
	}
	a->rx_posted = 0;
	a->state &= ~BNXT_RX_POSTED_FLAG;
	return 0;
}

int bnxt_transmit(net_device* netdev, io_buffer* iobuf) {
	bnxt_adapter* a = adapter_of(netdev);
	// Full at 15 frames in flight: a sixteenth would make producer equal consumer, which means
	// empty. On an error return the frame has not been stored in the ring.
	if (((~(a->tx_producer - a->tx_consumer)) & (BNXT_TX_ENTRIES - 1)) == 0)
		return ERR(ENOBUFS, 1);
	const auto* f = static_cast<const uint8_t*>(iobuf->data);
	size_t length = io_buffer_length(iobuf);
	// Remembered for receive_check, which then accepts only that tag. The length test covers bytes
	// 12 to 15.
	a->last_tx_tag = length >= ETH_HLEN + 2 && be16(f + 12) == TPID ? be16(f + 14) : 0;
	if (!a->last_tx_tag && a->vlan && length >= ETH_HLEN && !insert_tag(iobuf, a->vlan))
		return ERR(ENOBUFS, 2);
	// Padding follows tagging, so the minimum applies to the frame as sent; length and data
	// address are read afterwards.
	io_buffer_pad(iobuf, ETH_ZLEN);
	length = io_buffer_length(iobuf);
	// A size class for the descriptor: 600 bytes give 0x2000, and the first field becomes 0xa140.
	uint16_t hint = length < 512 ? 0 : length < 1024 ? 0x2000 : length < 2048 ? 0x4000 : 0x6000;
	unsigned int slot = a->tx_producer;
	uint8_t* d = a->tx_ring + slot * 16;
	put16(d, 0, hint | 0x8140u);
	put16(d, 2, static_cast<uint32_t>(length));
	put32(d, 4, slot);
	put64(d, 8, host_address(iobuf->data));
	// Stored before the doorbell, so that the completion finds its frame.
	a->tx_buf[slot] = iobuf;
	a->tx_producer = (a->tx_producer + 1) & (BNXT_TX_ENTRIES - 1);
	wmb();
	doorbell(a, DB_TX, a->tx_producer);
	wmb();
	return 0;
}

void bnxt_poll(net_device* netdev) {
	bnxt_adapter* a = adapter_of(netdev);
	wmb();
	ring_cursor cq{ a->cq, &a->cq_consumer, &a->cq_valid, a->cq_entries };
	bool moved = false;
	// At most one lap per poll.
	for (unsigned int n = 0; n < a->cq_entries && cq.ready(0); n++) {
		// The rest of the entry may be read only after its valid bit has been seen.
		rmb();
		const uint8_t* e = cq.entry(0);
		uint8_t type = e[0] & 0x3f;
		if (type == BNXT_CMPL_RX) {
			// If the second half has not arrived, nothing is consumed and the next poll starts
			// again at the first.
			if (!cq.ready(1))
				break;
			rmb();
			receive(a, e, cq.entry(1));
			cq.advance(2);
			// A receive completion uses two entries, so it counts twice towards the lap.
			n++;
		} else if (type == BNXT_CMPL_TX) {
			transmit_done(a, get32(e, 4));
			cq.advance(1);
		} else if (type == BNXT_CMPL_SKIP) {
			cq.advance(1);
		} else if (type == BNXT_CMPL_EVENT) {
			event(a, e);
			cq.advance(1);
		} else {
			// An unknown type is not consumed and stops this ring's loop.
			break;
		}
		moved = true;
	}
	// One doorbell covers all entries taken in this poll.
	if (moved)
		doorbell(a, DB_CQ, a->cq_consumer);
	if (!a->newer)
		return;
	ring_cursor nq{ a->nq, &a->nq_consumer, &a->nq_valid, a->nq_entries };
	moved = false;
	for (unsigned int n = 0; n < a->nq_entries && nq.ready(0); n++) {
		rmb();
		const uint8_t* e = nq.entry(0);
		uint8_t type = e[0] & 0x3f;
		// A notice is merely consumed, as the completion ring is polled on each call without
		// waiting for one.
		if (type == BNXT_CMPL_EVENT)
			event(a, e);
		else if (type != BNXT_CMPL_NOTICE)
			break;
		nq.advance(1);
		moved = true;
	}
	if (moved)
		doorbell(a, DB_NQ, a->nq_consumer);
}

} // namespace nimb
