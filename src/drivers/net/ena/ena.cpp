// The ENA driver (see the header).  What the device writes back is checked
// before use: a completion's command id against the command's, a created
// completion queue's entry count against the ring allocated for it, the
// maximum packet length against what receive buffers are sized for, and
// every received length against the buffer it landed in.  Memory the
// device may still write (a ring or receive buffers of a queue whose
// destroy command failed) is never freed.
#include "drivers/net/ena/ena.h"

#include "core/errno.h"
#include "core/heap.h"
#include "core/iobuf.h"
#include "core/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "drivers/bus/pci.h"
#include "drivers/bus/pci_io.h"
#include "net/ethernet.h"
#include "net/netdevice.h"

namespace nimb {

// Runs the adapter through a pair of admin rings and, while open, a submission and a completion
// ring for each direction. Probe resets the device, sets up the admin rings and reads the address
// and packet limit; open creates the queues by admin commands and posts receive buffers; poll
// takes completions and posts new buffers. Entries change hands by a phase bit that the writer
// flips on each trip round a ring, so a reader can tell a fresh entry from an old one. Admin
// commands run one at a time, and the admin rings must outlive the queues, which are destroyed
// through them.
FILE_NUMBER(FILENO_ena);

namespace {

// One millisecond is spent per wait, so an admin command gets at least five seconds and each half
// of a reset at least one.
constexpr unsigned int ADMIN_WAITS = 5000;
constexpr unsigned int RESET_WAITS = 1000;
constexpr size_t RING_ALIGN = 4096;

ena_private* priv_of(net_device* netdev) { return static_cast<ena_private*>(netdev->priv); }

uint32_t reg(const ena_private* p, uint32_t offset) { return readl(p->regs + offset); }
void set_reg(ena_private* p, uint32_t offset, uint32_t value) { writel(value, p->regs + offset); }

// The pointer value itself is given to the device as the address, so this relies on memory whose
// virtual and bus addresses are equal.
uint64_t host_address(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer); }

// Forces a real memory read each time; without it a loop waiting on a phase bit could keep testing
// a stale value.
uint8_t volatile_byte(const uint8_t* pointer) { return *reinterpret_cast<const volatile uint8_t*>(pointer); }

uint16_t le16_at(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// Assembled from bytes, so neither alignment nor the processor's byte order matters. The top byte
// is widened to unsigned first, since 0x80 or more shifted by 24 does not fit a signed int.
uint32_t le32_at(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
void put16(uint8_t* p, uint32_t value) {
	p[0] = static_cast<uint8_t>(value);
	p[1] = static_cast<uint8_t>(value >> 8);
}
void put64(uint8_t* p, uint64_t value) {
	for (unsigned int i = 0; i < 8; i++)
		p[i] = static_cast<uint8_t>(value >> (8 * i));
}

int wait_status(ena_private* p, bool set) {
	for (unsigned int i = 0; i < RESET_WAITS; i++) {
		if (((reg(p, ENA_DEV_STS) & ENA_STS_RESET) != 0) == set)
			return 0;
		timer_delay_ms(1);
	}
	return set ? ERR(ETIMEDOUT, 1) : ERR(ETIMEDOUT, 2);
}

// A two-step handshake: the request stays up until the device reports that it is in reset, then is
// withdrawn until the report clears. The two timeouts carry different error codes.
int reset(ena_private* p) {
	set_reg(p, ENA_DEV_CTL, 1);
	int rc = wait_status(p, true);
	if (rc != 0)
		return rc;
	set_reg(p, ENA_DEV_CTL, 0);
	return wait_status(p, false);
}

// Hands out the two entries in turn and puts the low byte of the producer count in as command id.
// Each call must be followed by one admin_exec, which rings the doorbell with that count.
uint8_t* admin_sq_next(ena_private* p) {
	uint8_t* entry = p->admin_sq + (p->admin_producer & 1) * ENA_ADMIN_ENTRY;
	// The first four bytes are left out because byte 3 still holds the phase bit of the entry's
	// last use, which admin_exec flips.
	memset(entry + 4, 0, ENA_ADMIN_ENTRY - 4);
	entry[0] = static_cast<uint8_t>(p->admin_producer);
	p->admin_producer++;
	return entry;
}

// Sends the prepared entry and waits for its answer. The pointer given back leads into the
// completion ring itself, so the caller must take what it needs before later commands reuse that
// entry. On a timeout it is not set.
int admin_exec(ena_private* p, uint8_t* entry, const uint8_t** out) {
	const uint8_t* cq = p->admin_cq + (p->admin_consumer & 1) * ENA_ADMIN_ENTRY;
	// Flipping the phase makes the entry valid, so it comes after the caller's fields, and the
	// barrier puts it in memory before the doorbell. The ring starts zeroed, so an entry's first
	// use has phase 1 and its second phase 0.
	entry[3] ^= 1;
	mb();
	set_reg(p, ENA_AQ_DB, p->admin_producer);
	for (unsigned int waits = 0; (volatile_byte(cq + 3) & 1) != p->admin_phase; waits++) {
		if (waits == ADMIN_WAITS)
			return ERR(ETIMEDOUT, 3);
		timer_delay_ms(1);
	}
	rmb();
	p->admin_consumer++;
	// The completion ring has two entries, so the expected phase changes after every second
	// answer: 1, 1, 0, 0 and so on.
	if (!(p->admin_consumer & 1))
		p->admin_phase ^= 1;
	*out = cq;
	// The system's error table has no EILSEQ: a completion for another
	// command is a protocol error.
	if (cq[0] != entry[0])
		return ERR(EPROTO, 1);
	if (cq[2] != 0)
		return ERR(EIO, 1);
	return 0;
}

void admin_teardown(ena_private* p) {
	// Zero capabilities take the rings away from the device; only after that may their memory go
	// back to the heap.
	set_reg(p, ENA_AQ_CAPS, 0);
	set_reg(p, ENA_ACQ_CAPS, 0);
	mb();
	heap_free_block(p->admin_sq, ENA_ADMIN_RING);
	heap_free_block(p->admin_cq, ENA_ADMIN_RING);
	p->admin_sq = p->admin_cq = nullptr;
}

int ring_alloc(ena_ring* ring) {
	ring->ring = static_cast<uint8_t*>(heap_alloc_block(ring->length, RING_ALIGN, 0));
	if (!ring->ring)
		return ERR(ENOMEM, 1);
	// Queues start with phase 1, so zeroed entries read as not yet written. Old contents could
	// pass for completions.
	memset(ring->ring, 0, ring->length);
	return 0;
}

void ring_free(ena_ring* ring) {
	heap_free_block(ring->ring, ring->length);
	ring->ring = nullptr;
}

// On failure the ring stays: the device may still use the queue.
int destroy_sq(ena_private* p, ena_ring* sq) {
	uint8_t* e = admin_sq_next(p);
	e[2] = ENA_DESTROY_SQ;
	put16(e + 4, sq->id);
	e[6] = sq->identity;
	const uint8_t* cqe;
	int rc = admin_exec(p, e, &cqe);
	if (rc == 0)
		ring_free(sq);
	else
		sq->ring = nullptr;
	return rc;
}

// Used after the submission queue that reports here is gone. As there, a failure drops the pointer
// without freeing the memory.
int destroy_cq(ena_private* p, ena_ring* cq) {
	uint8_t* e = admin_sq_next(p);
	e[2] = ENA_DESTROY_CQ;
	put16(e + 4, cq->id);
	const uint8_t* cqe;
	int rc = admin_exec(p, e, &cqe);
	if (rc == 0)
		ring_free(cq);
	else
		cq->ring = nullptr;
	return rc;
}

// The completion queue comes first because the submission queue is created with its id. If a later
// step fails, the completion queue is destroyed again, so the caller has nothing of this pair to
// undo.
int create_pair(ena_private* p, ena_ring* sq, ena_ring* cq) {
	int rc = ring_alloc(cq);
	if (rc != 0)
		return rc;
	uint8_t* e = admin_sq_next(p);
	e[2] = ENA_CREATE_CQ;
	e[5] = cq->identity;
	put16(e + 6, cq->requested);
	put64(e + 12, host_address(cq->ring));
	const uint8_t* cqe;
	rc = admin_exec(p, e, &cqe);
	if (rc != 0) {
		ring_free(cq);
		return rc;
	}
	cq->id = le16_at(cqe + 8);
	cq->actual = cqe[10];
	// The mask works only for powers of two: 8 entries give mask 7 and 8 & 7 is 0, while 6 entries
	// give mask 5 and 6 & 5 is 4, which is refused below.
	cq->mask = static_cast<uint8_t>(cq->actual - 1);
	cq->doorbell = le32_at(cqe + 16);
	cq->counter = 0;
	cq->phase = 1;
	// The ring holds the entries asked for: a count past them, or one the
	// mask cannot wrap, would take entries from outside it.
	if (cq->actual == 0 || cq->actual > cq->requested || (cq->actual & cq->mask)) {
		(void)destroy_cq(p, cq);
		return ERR(EPROTO, 2);
	}
	rc = ring_alloc(sq);
	if (rc == 0) {
		e = admin_sq_next(p);
		e[2] = ENA_CREATE_SQ;
		e[4] = sq->identity;
		e[6] = 1;
		e[7] = 1;
		put16(e + 8, cq->id);
		put16(e + 10, sq->requested);
		put64(e + 12, host_address(sq->ring));
		rc = admin_exec(p, e, &cqe);
		if (rc != 0)
			ring_free(sq);
	}
	// Reached both when the ring could not be allocated and when the device refused the queue.
	if (rc != 0) {
		(void)destroy_cq(p, cq);
		return rc;
	}
	sq->counter = 0;
	sq->phase = 1;
	sq->id = le16_at(cqe + 8);
	sq->doorbell = le32_at(cqe + 12);
	return 0;
}

void refill(net_device* netdev) {
	ena_private* p = priv_of(netdev);
	ena_ring* sq = &p->rx_sq;
	bool posted = false;
	// The counters are not reduced to the ring size, so their difference is the number of buffers
	// posted and not yet completed. The loop tops this up to ENA_ENTRIES, or stops early when no
	// buffer can be had.
	while (sq->counter - p->rx_cq.counter <= ENA_ENTRIES - 1) {
		io_buffer* iobuf = io_buffer_alloc(netdev->max_pkt_len);
		if (!iobuf)
			break;
		unsigned int slot = sq->counter % ENA_ENTRIES;
		uint8_t* d = sq->ring + slot * 16;
		put16(d, static_cast<uint32_t>(netdev->max_pkt_len));
		put16(d + 4, sq->counter);
		put64(d + 8, host_address(iobuf->data));
		mb();
		// The phase byte gives the descriptor to the device, so it is written last, behind the
		// barrier that orders the address and length before it.
		d[3] = static_cast<uint8_t>(sq->phase | ENA_DESC_FLAGS);
		sq->counter++;
		if (sq->counter % ENA_ENTRIES == 0)
			sq->phase ^= 1;
		p->rx_buf[slot] = iobuf;
		posted = true;
	}
	// One doorbell covers the whole batch, and none is rung when nothing was added.
	if (posted) {
		mb();
		set_reg(p, sq->doorbell, sq->counter);
	}
}

int ena_open(net_device* netdev) {
	ena_private* p = priv_of(netdev);
	int rc = create_pair(p, &p->tx_sq, &p->tx_cq);
	if (rc != 0)
		return rc;
	rc = create_pair(p, &p->rx_sq, &p->rx_cq);
	// The transmit pair already exists here and is taken down in order, submission queue before
	// completion queue.
	if (rc != 0) {
		(void)destroy_sq(p, &p->tx_sq);
		(void)destroy_cq(p, &p->tx_cq);
		return rc;
	}
	refill(netdev);
	return 0;
}

void ena_close(net_device* netdev) {
	ena_private* p = priv_of(netdev);
	// The receive submission queue goes first, since its result decides whether the posted buffers
	// can be freed below or must be left to the device and counted in rx_kept.
	bool stopped = destroy_sq(p, &p->rx_sq) == 0;
	(void)destroy_cq(p, &p->rx_cq);
	for (auto& iobuf : p->rx_buf) {
		if (iobuf && stopped)
			io_buffer_free(iobuf);
		else if (iobuf)
			p->rx_kept++;
		iobuf = nullptr;
	}
	(void)destroy_sq(p, &p->tx_sq);
	(void)destroy_cq(p, &p->tx_cq);
}

// The driver keeps no pointer to the frame: poll completes the oldest one by order. The frame must
// stay in place until then, because the device reads it from there.
int ena_transmit(net_device* netdev, io_buffer* iobuf) {
	ena_private* p = priv_of(netdev);
	ena_ring* sq = &p->tx_sq;
	// Refuses once ENA_ENTRIES frames are waiting, as the next descriptor would overwrite one the
	// device may not have read.
	if (sq->counter - p->tx_cq.counter > ENA_ENTRIES - 1)
		return ERR(ENOBUFS);
	uint8_t* d = sq->ring + (sq->counter % ENA_ENTRIES) * 16;
	put16(d, static_cast<uint32_t>(io_buffer_length(iobuf)));
	d[7] = static_cast<uint8_t>(sq->counter);
	put64(d + 8, host_address(iobuf->data));
	mb();
	d[3] = static_cast<uint8_t>(sq->phase | ENA_DESC_FLAGS);
	mb();
	sq->counter++;
	if (sq->counter % ENA_ENTRIES == 0)
		sq->phase ^= 1;
	set_reg(p, sq->doorbell, sq->counter);
	return 0;
}

void ena_poll(net_device* netdev) {
	ena_private* p = priv_of(netdev);
	ena_ring* cq = &p->tx_cq;
	// Bounded by what was submitted, so a stray phase bit cannot complete a frame that was never
	// sent.
	while (cq->counter != p->tx_sq.counter) {
		const uint8_t* c = cq->ring + (cq->counter & cq->mask) * 8;
		if ((volatile_byte(c + 3) & 1) != cq->phase)
			break;
		cq->counter++;
		if (!(cq->counter & cq->mask))
			cq->phase ^= 1;
		net_device_transmit_complete_next(netdev, 0);
	}
	cq = &p->rx_cq;
	while (cq->counter != p->rx_sq.counter) {
		// The entry by the same mask that flips the phase, so that a
		// queue of fewer entries is read where the device writes.
		const uint8_t* c = cq->ring + (cq->counter & cq->mask) * 16;
		if ((volatile_byte(c + 3) & 1) != cq->phase)
			break;
		// The length and the frame may be read only after the phase bit has shown the entry to be
		// complete.
		rmb();
		size_t length = le16_at(c + 4);
		// Buffers were stored by ENA_ENTRIES, not by the completion mask. If 16 buffers met a
		// completion queue of 8, counter 9 would read entry 1 but own buffer 9.
		unsigned int slot = cq->counter % ENA_ENTRIES;
		cq->counter++;
		if (!(cq->counter & cq->mask))
			cq->phase ^= 1;
		io_buffer* iobuf = p->rx_buf[slot];
		p->rx_buf[slot] = nullptr;
		if (!iobuf)
			continue;
		// Checked before the buffer is extended: a frame must hold at least its Ethernet header
		// and fit the size the buffer was allocated with.
		if (length < ETH_HLEN || length > netdev->max_pkt_len) {
			p->rx_bad_length++;
			net_device_receive_failed(netdev, iobuf, ERR(EINVAL));
			continue;
		}
		io_buffer_put(iobuf, length);
		net_device_receive(netdev, iobuf);
	}
	// Runs on each poll, even when nothing arrived, so buffers that could not be allocated earlier
	// are tried again.
	refill(netdev);
}

constinit const net_device_operations ena_operations = {
	ena_open, ena_close, ena_transmit, ena_poll, nullptr,
};

// Call after the last register access, since it removes the mapping. The check covers a probe that
// failed before the registers were mapped.
void ena_drop(pci_device* pci, net_device* netdev) {
	ena_private* p = priv_of(netdev);
	if (p->regs)
		pci_platform_iounmap(const_cast<uint8_t*>(p->regs));
	p->regs = nullptr;
	pci_set_drvdata(pci, nullptr);
	netdev_init(netdev, &null_net_device_operations);
	netdev_put(netdev);
}

// Sets what stays the same across opens and closes; the ring memory, ids and counters are set anew
// by create_pair.
void ring_setup(ena_ring* ring, size_t length, uint8_t identity) {
	ring->length = length;
	ring->identity = identity;
	ring->requested = ENA_ENTRIES;
}

int get_attributes(net_device* netdev) {
	ena_private* p = priv_of(netdev);
	uint8_t* e = admin_sq_next(p);
	e[2] = ENA_GET_FEATURE;
	e[17] = ENA_FEATURE_DEVICE_ATTRIBUTES;
	const uint8_t* cqe;
	int rc = admin_exec(p, e, &cqe);
	if (rc != 0)
		return rc;
	// The answer lies in the completion entry itself, the address at byte 32 and the largest
	// packet at byte 40.
	memcpy(netdev->hw_addr, cqe + 32, ETH_ALEN);
	uint32_t max = le32_at(cqe + 40);
	// Below a minimum frame nothing could be received; above what the
	// receive buffers are sized for, only that much is asked for.
	if (max < ETH_ZLEN)
		return ERR(EPROTO, 3);
	netdev->max_pkt_len = max < ENA_MAX_PKT ? max : ENA_MAX_PKT;
	// The limit includes the Ethernet header, so a packet limit of 1514 gives an MTU of 1500.
	netdev->mtu = netdev->max_pkt_len - ETH_HLEN;
	return 0;
}

} // namespace

int ena_probe(pci_device* pci) {
	net_device* netdev = ethernet_device_alloc(sizeof(ena_private));
	if (!netdev)
		return ERR(ENOMEM, 2);
	netdev_init(netdev, &ena_operations);
	pci_set_drvdata(pci, netdev);
	netdev->dev = &pci->dev;
	ena_private* p = priv_of(netdev);
	memset(p, 0, sizeof(*p));
	p->admin_phase = 1;
	// Descriptors and receive completions take 16 bytes, transmit completions 8; poll steps
	// through the rings by the same sizes.
	ring_setup(&p->tx_sq, 16 * ENA_ENTRIES, ENA_SQ_TX);
	ring_setup(&p->tx_cq, 8 * ENA_ENTRIES, 2);
	ring_setup(&p->rx_sq, 16 * ENA_ENTRIES, ENA_SQ_RX);
	ring_setup(&p->rx_cq, 16 * ENA_ENTRIES, 4);

	pci_enable_device(pci);
	int rc;
	p->regs = pci->membase ? static_cast<volatile uint8_t*>(pci_platform_ioremap(pci, pci->membase, ENA_REGS))
			       : nullptr;
	if (!p->regs) {
		rc = ERR(ENODEV);
		goto err;
	}
	rc = reset(p);
	if (rc != 0)
		goto err;
	p->admin_cq = static_cast<uint8_t*>(heap_alloc_block(ENA_ADMIN_RING, ENA_ADMIN_RING, 0));
	p->admin_sq = p->admin_cq ? static_cast<uint8_t*>(heap_alloc_block(ENA_ADMIN_RING, ENA_ADMIN_RING, 0))
				  : nullptr;
	if (!p->admin_sq) {
		if (p->admin_cq)
			heap_free_block(p->admin_cq, ENA_ADMIN_RING);
		p->admin_cq = nullptr;
		(void)reset(p);
		rc = ERR(ENOMEM, 3);
		goto err;
	}
	// Both rings are cleared before the device learns their addresses, because admin_exec relies
	// on phase bits that start at zero.
	memset(p->admin_cq, 0, ENA_ADMIN_RING);
	memset(p->admin_sq, 0, ENA_ADMIN_RING);
	set_reg(p, ENA_ACQ_BASE_LO, static_cast<uint32_t>(host_address(p->admin_cq)));
	set_reg(p, ENA_ACQ_BASE_HI, static_cast<uint32_t>(host_address(p->admin_cq) >> 32));
	set_reg(p, ENA_ACQ_CAPS, ENA_ADMIN_CAPS);
	set_reg(p, ENA_AQ_BASE_LO, static_cast<uint32_t>(host_address(p->admin_sq)));
	set_reg(p, ENA_AQ_BASE_HI, static_cast<uint32_t>(host_address(p->admin_sq) >> 32));
	set_reg(p, ENA_AQ_CAPS, ENA_ADMIN_CAPS);
	rc = get_attributes(netdev);
	if (rc == 0)
		rc = net_device_register(netdev);
	// The device already knows the admin rings here, so they are detached and freed and the device
	// is reset before the registers are unmapped.
	if (rc != 0) {
		admin_teardown(p);
		(void)reset(p);
		goto err;
	}
	net_device_link_up(netdev);
	return 0;
err:
	ena_drop(pci, netdev);
	return rc;
}

void ena_remove(pci_device* pci) {
	auto* netdev = static_cast<net_device*>(pci_get_drvdata(pci));
	ena_private* p = priv_of(netdev);
	// Comes first because closing the device destroys its queues by admin commands, which need the
	// admin rings and the registers.
	net_device_unregister(netdev);
	admin_teardown(p);
	(void)reset(p);
	ena_drop(pci, netdev);
}

namespace {

constinit const pci_device_id ena_ids[] = {
	PCI_ROM(0x1d0f, 0xec20, "ena-vf", "ENA VF", 0),
	PCI_ROM(0x1d0f, 0xec21, "ena-vf-llq", "ENA VF (LLQ)", 0),
};

} // namespace

TABLE_ENTRY(pci_drivers, PCI_DRIVER_KEY_NORMAL) pci_driver ena_driver = {
	ena_ids, sizeof(ena_ids) / sizeof(ena_ids[0]), 0, 0, ena_probe, ena_remove,
};

} // namespace nimb
