// The thunder driver (see the header).  The rings of a port come from the
// NIC function's DMA device as one block each and receive buffers are
// mapped one by one; the core maps the frames sent.  What the queues write
// back is checked before use: a pending count above the completion ring,
// a receive with no buffer posted, a send completion with nothing in
// flight and a frame that does not fit its buffer are dropped and counted.
#include "drivers/net/thunder/thunder.h"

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

// Brings up Ethernet ports whose MAC side and queue side sit in two separate PCI functions. Either
// probe may run first: each puts its record on a file-wide list and searches the other list for a
// partner on the same node, and thunder_attach then registers one network device per port. The
// core drives a port through open, transmit, poll and close, which share the free-running ring
// counters in the queue set. A queue set that does not confirm its stop is marked stuck and keeps
// its rings until a later stop succeeds.
FILE_NUMBER(FILENO_thunder);

// Indexed by the three-bit type that thunder_bgx_probe reads; a count of 0 makes the probe refuse
// the type. Each byte of lanes belongs to one port, lowest first: 0x0e04 gives port 0 the map 0x04
// and port 1 the map 0x0e.
constinit const thunder_port_type thunder_port_types[5] = {
	{ "none", 0, 0 },
	{ "XAUI", 1, 0xe4 },
	{ "RXAUI", 2, 0x0e04 },
	{ "10GBASE-R", 4, 0 },
	{ "40GBASE-R", 1, 0xe4 },
};

namespace {

constinit list_head thunder_pfs = LIST_HEAD_INIT(thunder_pfs);
constinit list_head thunder_bgxs = LIST_HEAD_INIT(thunder_bgxs);

constexpr unsigned int STOP_POLLS = 100;
constexpr size_t MIN_FRAME = 60;

uint64_t reg(const volatile uint8_t* regs, uint32_t offset) { return readq(regs + offset); }
void set_reg(volatile uint8_t* regs, uint32_t offset, uint64_t value) { writeq(value, regs + offset); }

// Takes the node from bits 44 and 45 of a register base, so 0x100000000000 is node 1. Only
// functions with equal results are paired.
unsigned int node_of(uint64_t address) { return static_cast<unsigned int>(address >> 44) & 3; }

thunder_queue_set* queues_of(net_device* netdev) { return static_cast<thunder_queue_set*>(netdev->priv); }
thunder_pf* pf_of(const thunder_queue_set* qs) { return qs->port->bgx->pf; }

// The NIC function's view of a queue set.
volatile uint8_t* pf_queue_set(thunder_pf* pf, unsigned int v) {
	// Each queue set has a 2 MiB slice: set 3 starts 0x600000 above THUNDER_PF_QS_BASE.
	return pf->regs + THUNDER_PF_QS_BASE + (static_cast<uint64_t>(v) << 21);
}

// Works through the NIC function's window, so it does not depend on the port's own queue window.
void queue_set_reset(thunder_pf* pf, unsigned int v) {
	static constexpr uint32_t offsets[] = { 0x10000, 0x10400, 0x10420, 0x10500, 0x10c00 };
	volatile uint8_t* qs = pf_queue_set(pf, v);
	for (uint32_t offset : offsets)
		set_reg(qs, offset, 0);
}

void check_link(thunder_queue_set* qs) {
	volatile uint8_t* port = qs->port->regs;
	set_reg(port, THUNDER_PORT_LINK, 4);
	if (reg(port, THUNDER_PORT_LINK) & THUNDER_LINK_UP)
		net_device_link_error(qs->netdev, 0);
	else
		net_device_link_down(qs->netdev);
}

// Polls a queue register until (value & mask) == want, 1 ms apart.
bool wait_for(thunder_queue_set* qs, uint32_t offset, uint64_t mask, uint64_t want) {
	// 100 polls with 1 ms after each bound one wait at about 100 ms. stop_queues waits three
	// times, so a dead queue set costs about 300 ms.
	for (unsigned int i = 0; i < STOP_POLLS; i++) {
		if ((reg(qs->regs, offset) & mask) == want)
			return true;
		timer_delay_ms(1);
	}
	return false;
}

// The receive queue must have stopped first, because the device may write any posted buffer until
// then. Both counters return to zero, so the next refill starts at slot 0.
void free_rx_buffers(thunder_queue_set* qs) {
	for (io_buffer*& iobuf : qs->rx) {
		if (iobuf)
			io_buffer_free_rx(iobuf);
		iobuf = nullptr;
	}
	qs->rbdr_read = qs->rbdr_write = 0;
	qs->rx_held = false;
}

// The close sequence; true when every queue confirmed its stop.  A queue
// that did not stop keeps what it may still write.
bool stop_queues(thunder_queue_set* qs) {
	// The receive queue goes first because it fills the posted buffers: they are freed only after
	// its enable bit reads zero. A failed wait does not end the sequence; the other queues are
	// still told to stop.
	bool stopped = true;
	set_reg(qs->regs, THUNDER_QS_RQ_CONFIG, 0);
	if (wait_for(qs, THUNDER_QS_RQ_CONFIG, THUNDER_RQ_ENABLE, 0)) {
		set_reg(qs->regs, THUNDER_QS_RBDR_CONFIG, 0);
		set_reg(qs->regs, THUNDER_QS_RBDR_CONFIG, THUNDER_RBDR_RESET);
		free_rx_buffers(qs);
	} else {
		qs->rx_held = true;
		stopped = false;
	}
	set_reg(qs->regs, THUNDER_QS_SQ_CONFIG, 0);
	// The send queue confirms with a status bit that becomes set, while the other two confirm with
	// a configuration bit that drops to zero.
	if (wait_for(qs, THUNDER_QS_SQ_STATUS, THUNDER_SQ_STOPPED, THUNDER_SQ_STOPPED))
		set_reg(qs->regs, THUNDER_QS_SQ_CONFIG, THUNDER_SQ_RESET);
	else
		stopped = false;
	set_reg(qs->regs, THUNDER_QS_CQ_CONFIG, 0);
	if (wait_for(qs, THUNDER_QS_CQ_CONFIG, THUNDER_CQ_RUNNING, 0))
		set_reg(qs->regs, THUNDER_QS_CQ_CONFIG, THUNDER_CQ_RESET);
	else
		stopped = false;
	set_reg(pf_queue_set(pf_of(qs), qs->port->index), 0x10000, 0);
	// Set anew on each run, so a retry that succeeds clears the mark.
	qs->stuck = !stopped;
	return stopped;
}

// Tops the ring up to 32 posted buffers. The counters run freely: their unsigned difference is the
// number posted, even across a wrap, and the masks pick the place, so count 40 uses ring entry 40
// but buffer slot 8. When allocation fails, what was added is still announced and the next poll
// tries again.
void refill(thunder_queue_set* qs) {
	uint64_t added = 0;
	while (qs->rbdr_write - qs->rbdr_read < THUNDER_RX_SLOTS) {
		io_buffer* iobuf = io_buffer_alloc_rx(THUNDER_RX_BUFFER, qs->netdev->dma);
		if (!iobuf)
			break;
		qs->rbdr[qs->rbdr_write & (THUNDER_RBDR_ENTRIES - 1)] = dma_address(&iobuf->map, iobuf->data);
		qs->rx[qs->rbdr_write & (THUNDER_RX_SLOTS - 1)] = iobuf;
		qs->rbdr_write++;
		added++;
	}
	// The ring entries must be visible to the device before the doorbell announces them, or it
	// could fetch a stale address.
	mb();
	set_reg(qs->regs, THUNDER_QS_RBDR_DOORBELL, added);
}

int thunder_open(net_device* netdev) {
	thunder_queue_set* qs = queues_of(netdev);
	// After a failed close the device may still reach the rings and buffers. Going on would zero
	// the counters and lose track of what is posted, so the stop is retried first.
	if (qs->stuck && !stop_queues(qs))
		return ERR(EBUSY);
	thunder_pf* pf = pf_of(qs);
	volatile uint8_t* r = pf->regs;
	uint64_t v = qs->port->index;
	// Spreads the port number in steps of 16 within a BGX and 128 between them: port 5 gives 1 <<
	// 7 | 1 << 4, which is 0x90.
	uint64_t c = (v >> 2) << 7 | (v & 3) << 4;
	set_reg(r, 0x210000 + 8 * v, v << 24 | v);
	set_reg(r, 0x220000 + 8 * v, 8 * v);
	set_reg(r, 0x240000 + 8 * v, 0x63c);
	set_reg(r, 0x240100 + 8 * v, netdev->max_pkt_len + 4);
	set_reg(r, 0x244000 + 8 * v, 0xc07fe);
	set_reg(r, 0x400000 + 8 * c, 1);
	set_reg(r, 0x420000 + 8 * c, v << 48);
	set_reg(r, 0x480000 + 8 * c, v | 1ull << 63);
	set_reg(r, 0x500000 + 64 * v, 0x905);
	set_reg(r, 0x600000 + 256 * v, 0x905);
	set_reg(r, 0x620000 + 256 * v, c & 0x30);
	set_reg(r, 0x800000 + 1024 * v, v << 27 | 0x905);
	volatile uint8_t* view = pf_queue_set(pf, qs->port->index);
	set_reg(view, 0x10c00, 8 * v);
	set_reg(view, 0x10c08, v << 7);
	set_reg(view, 0x10400, v << 19 | v << 9 | 2 * v | 0x4000000);
	set_reg(view, 0x10500, v | 3ull << 62);
	// stop_queues clears this register, so each open has to write it again.
	set_reg(view, 0x10000, v | 0x80000000);

	// Each ring gets the same steps: zero the driver's counters, reset, set the base, enable.
	// Counters and reset belong together, since ring positions are computed from the counters. The
	// receive queue is enabled only after its buffer ring.
	qs->cq_read = 0;
	set_reg(qs->regs, THUNDER_QS_CQ_CONFIG, THUNDER_CQ_RESET);
	set_reg(qs->regs, THUNDER_QS_CQ_BASE, dma_address(&qs->cq_map, qs->cq));
	set_reg(qs->regs, THUNDER_QS_CQ_CONFIG, THUNDER_CQ_ENABLE);
	qs->sq_write = qs->sq_read = 0;
	set_reg(qs->regs, THUNDER_QS_SQ_CONFIG, THUNDER_SQ_RESET);
	set_reg(qs->regs, THUNDER_QS_SQ_BASE, dma_address(&qs->sq_map, qs->sq));
	set_reg(qs->regs, THUNDER_QS_SQ_CONFIG, THUNDER_SQ_ENABLE);
	qs->rbdr_write = qs->rbdr_read = 0;
	set_reg(qs->regs, THUNDER_QS_RBDR_CONFIG, THUNDER_RBDR_RESET);
	set_reg(qs->regs, THUNDER_QS_RBDR_BASE, dma_address(&qs->rbdr_map, qs->rbdr));
	set_reg(qs->regs, THUNDER_QS_RBDR_CONFIG, THUNDER_RBDR_ENABLE);
	set_reg(qs->regs, THUNDER_QS_RQ_CONFIG, THUNDER_RQ_ENABLE);
	refill(qs);
	check_link(qs);
	return 0;
}

void thunder_close(net_device* netdev) {
	// The frames in flight are the core's: it cancels them after this.
	(void)stop_queues(queues_of(netdev));
}

int thunder_transmit(net_device* netdev, io_buffer* iobuf) {
	thunder_queue_set* qs = queues_of(netdev);
	// Refuses a frame once 32 are in flight, far below the 512 entries of the send ring.
	if (qs->sq_write - qs->sq_read > THUNDER_TX_MAX)
		return ERR(ENOBUFS);
	size_t length = io_buffer_length(iobuf);
	// The entry carries two lengths. A 42-byte frame stores 60 in bytes 0 to 3 and its real 42 in
	// bytes 16 and 17, next to the buffer's address.
	uint32_t total = static_cast<uint32_t>(length < MIN_FRAME ? MIN_FRAME : length);
	uint64_t address = dma_address(&iobuf->map, iobuf->data);
	uint8_t entry[THUNDER_SQ_ENTRY] = {};
	for (unsigned int i = 0; i < 4; i++)
		entry[i] = static_cast<uint8_t>(total >> (8 * i));
	entry[6] = 0x01;
	entry[7] = 0x14;
	entry[16] = static_cast<uint8_t>(length);
	entry[17] = static_cast<uint8_t>(length >> 8);
	entry[23] = 0x40;
	for (unsigned int i = 0; i < 8; i++)
		entry[24 + i] = static_cast<uint8_t>(address >> (8 * i));
	memcpy(qs->sq + (qs->sq_write & (THUNDER_SQ_ENTRIES - 1)) * THUNDER_SQ_ENTRY, entry, sizeof(entry));
	qs->sq_write++;
	mb();
	// A frame's entry consists of two 16-byte halves; the doorbell gets 2 while sq_write moves by
	// one.
	set_reg(qs->regs, THUNDER_QS_SQ_DOORBELL, 2);
	return 0;
}

// Completions are matched to buffers by posting order alone. The oldest buffer leaves the ring
// before the entry's contents are checked, and each later path hands it to the core; clearing the
// slot keeps free_rx_buffers from freeing it again.
void receive(thunder_queue_set* qs, const uint8_t* cqe) {
	net_device* netdev = qs->netdev;
	if (qs->rbdr_read == qs->rbdr_write) {
		qs->bad_receive++;
		return;
	}
	unsigned int slot = qs->rbdr_read & (THUNDER_RX_SLOTS - 1);
	io_buffer* iobuf = qs->rx[slot];
	qs->rx[slot] = nullptr;
	qs->rbdr_read++;
	// Padding is the top three bits of byte 9, so 0 to 7; the length is little-endian.
	size_t padding = cqe[9] >> 5;
	size_t length = static_cast<size_t>(cqe[14] | cqe[15] << 8);
	if (cqe[0]) {
		net_device_receive_failed(netdev, iobuf, ERR(EIO, 1));
		return;
	}
	// Padding counts against the buffer: 2 + 1534 just fits 1536, while 2 + 1535 is dropped.
	if (length < ETH_HLEN || padding + length > THUNDER_RX_BUFFER) {
		qs->bad_length++;
		net_device_receive_failed(netdev, iobuf, ERR(EINVAL, 1));
		return;
	}
	// With padding 2 and length 60 the buffer grows to 62 bytes, then loses the first two, so the
	// data starts at the Ethernet header.
	io_buffer_put(iobuf, padding + length);
	io_buffer_pull(iobuf, padding);
	net_device_receive(netdev, iobuf);
}

void thunder_poll(net_device* netdev) {
	thunder_queue_set* qs = queues_of(netdev);
	uint64_t pending = reg(qs->regs, THUNDER_QS_CQ_STATUS) & 0xffff;
	// The ring holds no more than its entries; the rest were overwritten.
	if (pending > THUNDER_CQ_ENTRIES) {
		qs->bad_pending++;
		pending = THUNDER_CQ_ENTRIES;
	}
	// Keeps the entry reads behind the status read; otherwise an entry could be read as it was
	// before the device filled it.
	rmb();
	for (uint64_t n = 0; n < pending; n++) {
		// The copy gives the checks and the later uses the same values, whatever happens to the
		// ring. Only 16 of an entry's 512 bytes are needed.
		uint8_t cqe[16];
		memcpy(cqe, qs->cq + (qs->cq_read & (THUNDER_CQ_ENTRIES - 1)) * THUNDER_CQ_ENTRY, sizeof(cqe));
		qs->cq_read++;
		if (cqe[7] == THUNDER_CQE_RX) {
			receive(qs, cqe);
		} else if (cqe[7] == THUNDER_CQE_TX) {
			if (qs->sq_read == qs->sq_write) {
				qs->bad_send++;
				continue;
			}
			qs->sq_read++;
			// No buffer is passed, so this relies on sends completing in the order they were
			// queued.
			net_device_transmit_complete_next(netdev, cqe[0] ? ERR(EIO, 2) : 0);
		}
	}
	// Entries go back only after the loop has read them, since the device may then reuse them.
	// Dropped and unknown ones are included in the count.
	if (pending)
		set_reg(qs->regs, THUNDER_QS_CQ_DOORBELL, pending);
	refill(qs);
	uint64_t event = reg(qs->port->regs, THUNDER_PORT_EVENT);
	if (event) {
		set_reg(qs->port->regs, THUNDER_PORT_EVENT, event);
		check_link(qs);
	}
}

constinit const net_device_operations thunder_operations = {
	thunder_open, thunder_close, thunder_transmit, thunder_poll, nullptr,
};

void free_rings(thunder_queue_set* qs) {
	if (qs->sq)
		dma_buffer_free(&qs->sq_map, qs->sq, THUNDER_SQ_BYTES);
	if (qs->rbdr)
		dma_buffer_free(&qs->rbdr_map, qs->rbdr, THUNDER_RBDR_BYTES);
	if (qs->cq)
		dma_buffer_free(&qs->cq_map, qs->cq, THUNDER_CQ_BYTES);
	qs->sq = nullptr;
	qs->rbdr = nullptr;
	qs->cq = nullptr;
}

// Serves both a half-built port and a removed one. The unmapping follows the stop, which still
// needs qs->regs. The queue set lives in the device's private area, so it must not be touched
// after netdev_put.
void release_port_device(thunder_queue_set* qs) {
	net_device* netdev = qs->netdev;
	// Queues that never stopped keep their memory for good.
	if (!qs->stuck || stop_queues(qs))
		free_rings(qs);
	if (qs->regs)
		pci_platform_iounmap(const_cast<uint8_t*>(qs->regs));
	qs->regs = nullptr;
	netdev_init(netdev, &null_net_device_operations);
	netdev_put(netdev);
}

void remove_port(thunder_port* port) {
	thunder_queue_set* qs = port->queues;
	if (!qs)
		return;
	set_reg(port->regs, THUNDER_BGX_CONFIG, reg(port->regs, THUNDER_BGX_CONFIG) & ~THUNDER_CONFIG_DATA);
	net_device_unregister(qs->netdev);
	queue_set_reset(pf_of(qs), port->index);
	release_port_device(qs);
	port->queues = nullptr;
}

void remove_ports(thunder_bgx* bgx) {
	for (unsigned int i = bgx->count; i-- > 0;)
		remove_port(&bgx->port[i]);
}

void detach(thunder_bgx* bgx) {
	if (!bgx->pf)
		return;
	// The ports go first, because remove_port reaches the NIC function through bgx->pf.
	remove_ports(bgx);
	bgx->pf->bgx[bgx->index] = nullptr;
	bgx->pf = nullptr;
}

void* ring(thunder_pf* pf, dma_mapping* map, size_t length) {
	void* block = dma_buffer_alloc(&pf->pci->dma, map, length, 4096);
	if (block)
		memset(block, 0, length);
	return block;
}

int add_port(thunder_pf* pf, thunder_port* port) {
	net_device* netdev = ethernet_device_alloc(sizeof(thunder_queue_set));
	if (!netdev)
		return ERR(ENOMEM, 1);
	// The private area has to start zeroed: regs and stuck are read on the failure paths before
	// anything here sets them.
	thunder_queue_set* qs = queues_of(netdev);
	qs->netdev = netdev;
	qs->port = port;
	qs->pci = pf->pci;
	// The device is a child of the BGX function, but its DMA goes through the NIC function, which
	// owns the queues.
	netdev->dev = &port->bgx->pci->dev;
	netdev->dma = &pf->pci->dma;
	qs->sq = static_cast<uint8_t*>(ring(pf, &qs->sq_map, THUNDER_SQ_BYTES));
	qs->rbdr = static_cast<uint64_t*>(ring(pf, &qs->rbdr_map, THUNDER_RBDR_BYTES));
	qs->cq = static_cast<uint8_t*>(ring(pf, &qs->cq_map, THUNDER_CQ_BYTES));
	if (!qs->sq || !qs->rbdr || !qs->cq) {
		release_port_device(qs);
		return ERR(ENOMEM, 2);
	}
	// A window wider than one function's share would reach the next one.
	if (pf->vf_base && pf->vf_stride >= THUNDER_QS_WINDOW) {
		qs->regs = static_cast<volatile uint8_t*>(pci_platform_ioremap(pf->pci,
			pf->vf_base + port->index * pf->vf_stride, THUNDER_QS_WINDOW));
	}
	if (!qs->regs) {
		release_port_device(qs);
		return ERR(ENOMEM, 3);
	}
	netdev_init(netdev, &thunder_operations);
	port->queues = qs;
	queue_set_reset(pf, port->index);
	memcpy(netdev->hw_addr, reinterpret_cast<const uint8_t*>(&port->mac) + 2, ETH_ALEN);
	int rc = net_device_register(netdev);
	if (rc != 0) {
		// port->queues must be cleared here too, or the detach that follows a failed attach would
		// release this device a second time.
		queue_set_reset(pf, port->index);
		port->queues = nullptr;
		release_port_device(qs);
		return rc;
	}
	check_link(qs);
	return 0;
}

void pf_release(thunder_pf* pf) {
	if (pf->regs)
		pci_platform_iounmap(const_cast<uint8_t*>(pf->regs));
	pci_set_drvdata(pf->pci, nullptr);
	free(pf);
}

void bgx_release(thunder_bgx* bgx) {
	if (bgx->regs)
		pci_platform_iounmap(const_cast<uint8_t*>(bgx->regs));
	pci_set_drvdata(bgx->pci, nullptr);
	free(bgx);
}

void setup_port(thunder_bgx* bgx, unsigned int i) {
	thunder_port* port = &bgx->port[i];
	// Port windows are 1 MiB apart. The global index picks the queue set: port 2 of BGX 1 gets 1 *
	// 4 + 2 = 6.
	port->regs = bgx->regs + (static_cast<uint64_t>(i) << 20);
	port->bgx = bgx;
	port->index = bgx->index * THUNDER_MAX_PORTS + i;
	// If the platform has no address, the field stays zero and the comparison below replaces it
	// with a random one. An all-zero board entry ends the same way.
	uint64_t value = 0;
	if (thunder_platform_mac(bgx->node, bgx->index, i, &value) == 0)
		port->mac = value;
	uint8_t* mac = reinterpret_cast<uint8_t*>(&port->mac) + 2;
	static constexpr uint8_t zero[ETH_ALEN] = {};
	if (memcmp(mac, zero, ETH_ALEN) == 0)
		ethernet_random_address(mac);
	volatile uint8_t* r = port->regs;
	set_reg(r, THUNDER_PORT_RESET, 0x8000);
	timer_delay_ms(10);
	set_reg(r, THUNDER_PORT_RESET, 0x800);
	if (bgx->training) {
		set_reg(r, 0x10078, 0);
		set_reg(r, 0x10088, 0);
		set_reg(r, 0x10090, 0);
		set_reg(r, THUNDER_BGX_TRAINING, 2);
	}
	set_reg(r, 0x100a0, 0);
	set_reg(r, 0x100c8, 0);
	set_reg(r, THUNDER_PORT_RESET, 0);
	set_reg(r, THUNDER_PORT_E8, 3);
	// Adds the enable bits by read and OR, because the probe has already stored the type and lane
	// map in this register.
	set_reg(r, THUNDER_BGX_CONFIG, reg(r, THUNDER_BGX_CONFIG) | THUNDER_CONFIG_ENABLE);
}

} // namespace

// Callers have matched the nodes. Both links are set before any port is added, since add_port's
// cleanup follows bgx->pf. When a port fails, detach removes those added before it and clears the
// links.
int thunder_attach(thunder_pf* pf, thunder_bgx* bgx) {
	// Two BGX functions that claim one index cannot share the queue sets.
	if (pf->bgx[bgx->index])
		return ERR(EBUSY, 1);
	pf->bgx[bgx->index] = bgx;
	bgx->pf = pf;
	for (unsigned int i = 0; i < bgx->count; i++) {
		int rc = add_port(pf, &bgx->port[i]);
		if (rc != 0) {
			detach(bgx);
			return rc;
		}
	}
	return 0;
}

int thunder_pf_probe(pci_device* pci) {
	auto* pf = static_cast<thunder_pf*>(malloc_zeroed(sizeof(thunder_pf)));
	if (!pf)
		return ERR(ENOMEM, 4);
	pf->pci = pci;
	pci_set_drvdata(pci, pf);
	uint64_t base = pci_ea_bar_base(pci, 0);
	pf->vf_base = pci_ea_bar_base(pci, THUNDER_VF_BEI);
	pf->vf_stride = pci_ea_bar_length(pci, THUNDER_VF_BEI);
	pf->node = node_of(base);
	pci_enable_device(pci);
	pf->regs = base ? static_cast<volatile uint8_t*>(pci_platform_ioremap(pci, base, THUNDER_PF_WINDOW)) : nullptr;
	if (!pf->regs) {
		pf_release(pf);
		return ERR(ENODEV, 1);
	}
	volatile uint8_t* r = pf->regs;
	set_reg(r, 0x000, 1);
	set_reg(r, 0x080, 0x43);
	set_reg(r, 0x200, 8);
	set_reg(r, 0x208, 0x8000000000000008ull);
	set_reg(r, 0x300, 9);
	set_reg(r, 0x308, 0x8000000000000009ull);
	set_reg(r, 0x600, 0x2ffff0000ull);
	// Listed even when no BGX is there yet, so that one probed later finds it.
	list_push_back(&pf->list, &thunder_pfs);
	list_for_each_entry(bgx, &thunder_bgxs, thunder_bgx, list) {
		if (bgx->node != pf->node || bgx->pf || pf->bgx[bgx->index])
			continue;
		int rc = thunder_attach(pf, bgx);
		if (rc != 0) {
			// One failed attach undoes the whole probe. The BGX records stay on their list,
			// unpaired, for another NIC function to take.
			for (thunder_bgx* attached : pf->bgx) {
				if (attached)
					detach(attached);
			}
			list_del(&pf->list);
			set_reg(r, 0x000, 0);
			pf_release(pf);
			return rc;
		}
	}
	return 0;
}

void thunder_pf_remove(pci_device* pci) {
	auto* pf = static_cast<thunder_pf*>(pci_get_drvdata(pci));
	for (thunder_bgx* bgx : pf->bgx) {
		if (bgx)
			detach(bgx);
	}
	list_del(&pf->list);
	pf_release(pf);
}

int thunder_bgx_probe(pci_device* pci) {
	auto* bgx = static_cast<thunder_bgx*>(malloc_zeroed(sizeof(thunder_bgx)));
	if (!bgx)
		return ERR(ENOMEM, 5);
	bgx->pci = pci;
	pci_set_drvdata(pci, bgx);
	uint64_t base = pci_ea_bar_base(pci, 0);
	bgx->node = node_of(base);
	bgx->index = static_cast<unsigned int>(base >> 24) & 1;
	pci_enable_device(pci);
	bgx->regs = base ? static_cast<volatile uint8_t*>(pci_platform_ioremap(pci, base, THUNDER_BGX_WINDOW)) : nullptr;
	if (!bgx->regs) {
		bgx_release(bgx);
		return ERR(ENODEV, 2);
	}
	volatile uint8_t* r = bgx->regs;
	uint64_t type = (reg(r, THUNDER_BGX_CONFIG) >> 8) & 7;
	// Types 5 to 7 lie beyond the table, and type 0 has no ports.
	if (type >= sizeof(thunder_port_types) / sizeof(thunder_port_types[0]) || !thunder_port_types[type].count) {
		bgx_release(bgx);
		return ERR(ENOTTY, 1);
	}
	bgx->type = &thunder_port_types[type];
	bgx->training = (reg(r, THUNDER_BGX_TRAINING) >> 1) & 1;
	// Four (or a count beyond the four port records) stands for the
	// type's own count.
	unsigned int count = static_cast<unsigned int>(reg(r, THUNDER_BGX_COUNT) & 7);
	if (count >= THUNDER_MAX_PORTS && bgx->type->count != THUNDER_MAX_PORTS)
		count = bgx->type->count;
	bgx->count = count;
	set_reg(r, THUNDER_BGX_COUNT, count);
	set_reg(r, THUNDER_BGX_COUNT_COPY, count);
	// RXAUI, type 2, writes 0x204 for port 0 and 0x20e for port 1.
	for (unsigned int i = 0; i < count; i++)
		set_reg(r, static_cast<uint32_t>(i) << 20, type << 8 | ((bgx->type->lanes >> (8 * i)) & 0xff));
	for (uint32_t offset = 0x200; offset <= 0x2f8; offset += 8)
		set_reg(r, offset, 0);
	for (uint32_t offset = 0x300; offset <= 0x338; offset += 8)
		set_reg(r, offset, 0);
	// Sixteen mask bits per port: one port gives 0xffff, two give 0xffffffff. Zero is handled
	// apart because a shift by 64 is undefined.
	set_reg(r, THUNDER_BGX_LANE_MASK, count ? ~uint64_t{0} >> (64 - 16 * count) : 0);
	set_reg(r, THUNDER_BGX_CONTROL, reg(r, THUNDER_BGX_CONTROL) | 0x40);
	for (unsigned int i = 0; i < count; i++)
		setup_port(bgx, i);
	list_push_back(&bgx->list, &thunder_bgxs);
	list_for_each_entry(pf, &thunder_pfs, thunder_pf, list) {
		if (pf->node != bgx->node)
			continue;
		// Unlike the NIC function's probe, which skips a BGX whose index is taken, this one fails
		// with EBUSY.
		int rc = thunder_attach(pf, bgx);
		if (rc != 0) {
			list_del(&bgx->list);
			bgx_release(bgx);
			return rc;
		}
		break;
	}
	return 0;
}

void thunder_bgx_remove(pci_device* pci) {
	auto* bgx = static_cast<thunder_bgx*>(pci_get_drvdata(pci));
	// Does nothing when the BGX was never paired, so removal works in either order.
	detach(bgx);
	list_del(&bgx->list);
	bgx_release(bgx);
}

namespace {

constinit const pci_device_id thunder_bgx_ids[] = {
	PCI_ROM(0x177d, 0xa026, "thunder-bgx", "thunder BGX", 0),
};
constinit const pci_device_id thunder_pf_ids[] = {
	PCI_ROM(0x177d, 0xa01e, "thunder-pf", "thunder NIC function", 0),
};

} // namespace

TABLE_ENTRY(pci_drivers, PCI_DRIVER_KEY_NORMAL) pci_driver thunder_bgx_driver = {
	thunder_bgx_ids, sizeof(thunder_bgx_ids) / sizeof(thunder_bgx_ids[0]), 0, 0, thunder_bgx_probe, thunder_bgx_remove,
};
TABLE_ENTRY(pci_drivers, PCI_DRIVER_KEY_NORMAL) pci_driver thunder_pf_driver = {
	thunder_pf_ids, sizeof(thunder_pf_ids) / sizeof(thunder_pf_ids[0]), 0, 0, thunder_pf_probe, thunder_pf_remove,
};

} // namespace nimb
