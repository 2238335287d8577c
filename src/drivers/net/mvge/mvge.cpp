// The Marvell descriptor-ring adapters (see the header): board reset and
// identification, one network device per port, a circle of eight 32-byte
// descriptors each way per port in one 512-byte block, the on-board RAM
// split between the ports' queues, transmit, receive and the interrupt
// masks.  Descriptors carry 64-bit bus addresses; the block comes from the
// DMA device and must not cross a 4 GiB boundary.  The core maps the
// frames sent (each port's network device carries the DMA device).
//
// Every length the chip writes back is checked against the buffer, and a
// close keeps the descriptors and receive buffers until both queues read
// back in reset.
#include "drivers/net/mvge/mvge.h"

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

// Brings the board up once and then runs one or two ports on it, each with its own rings and
// network device. Open allocates the port's descriptors, fills the receive ring, divides the
// on-board RAM and starts receiving; transmit and receive exchange descriptors with the chip
// through the owner bit in the control word, and poll walks both rings. The ports share the
// adapter's interrupt mask, in which each changes only its own bits. A port whose queues do not
// stop at close is marked stuck, and its memory stays until open or removal finds them in reset.
FILE_NUMBER(FILENO_mvge);

uint8_t mvge_read8(const mvge_adapter* a, uint32_t offset) { return readb(a->regs + offset); }
uint16_t mvge_read16(const mvge_adapter* a, uint32_t offset) { return readw(a->regs + offset); }
uint32_t mvge_read32(const mvge_adapter* a, uint32_t offset) { return readl(a->regs + offset); }
void mvge_write8(mvge_adapter* a, uint32_t offset, uint8_t value) { writeb(value, a->regs + offset); }
void mvge_write16(mvge_adapter* a, uint32_t offset, uint16_t value) { writew(value, a->regs + offset); }
void mvge_write32(mvge_adapter* a, uint32_t offset, uint32_t value) { writel(value, a->regs + offset); }

namespace {

// The two masks have no bit in common, so one port can be switched without disturbing the other.
constexpr uint32_t PORT_IRQ_MASK[MVGE_MAX_PORTS] = { 0x28210080u, 0x14082002u };
constexpr uint32_t RX_QUEUE[MVGE_MAX_PORTS] = { MVGE_RXQ_0, MVGE_RXQ_1 };
constexpr uint32_t TX_QUEUE[MVGE_MAX_PORTS] = { MVGE_TXQ_0, MVGE_TXQ_1 };

mvge_port* port_of(net_device* netdev) { return static_cast<mvge_port*>(netdev->priv); }

// The chip writes these words by DMA; volatile access makes each read and write really happen,
// once.
uint32_t control_of(const mvge_desc* desc) { return reinterpret_cast<const volatile uint32_t&>(desc->control); }
uint32_t status_of(const mvge_desc* desc) { return reinterpret_cast<const volatile uint32_t&>(desc->status); }
void set_control(mvge_desc* desc, uint32_t value) { reinterpret_cast<volatile uint32_t&>(desc->control) = value; }

uint64_t bus_of(const mvge_port* p, const mvge_desc* desc) { return dma_address(&p->desc_map, desc); }

// Builds a circle of software elements alongside the descriptors, which the chip follows by bus
// address. Only the low half of that address fits in a descriptor, so the whole block has to share
// one upper half, which queue_setup gives the chip once.
int ring_alloc(mvge_port* p, mvge_ring* ring, mvge_desc* descs) {
	auto* elements = static_cast<mvge_element*>(malloc_zeroed(MVGE_RING * sizeof(mvge_element)));
	if (!elements)
		return ERR(ENOMEM, 1);
	for (unsigned int i = 0; i < MVGE_RING; i++) {
		unsigned int next = (i + 1) % MVGE_RING;
		elements[i].desc = &descs[i];
		elements[i].next = &elements[next];
		descs[i].next = static_cast<uint32_t>(bus_of(p, &descs[next]));
	}
	ring->start = ring->to_clean = ring->to_use = elements;
	return 0;
}

void ring_free(mvge_ring* ring) {
	free(ring->start);
	ring->start = ring->to_clean = ring->to_use = nullptr;
}

unsigned int index_of(const mvge_ring* ring, const mvge_element* e) {
	return static_cast<unsigned int>(e - ring->start);
}

// Starts at to_clean and ends at the first descriptor that the chip owns or that still has a
// buffer. If receive emptied three, those three are filled and to_clean rests on the fourth, where
// the next receive begins.
void rx_fill(mvge_port* p) {
	mvge_ring* ring = &p->rx_ring;
	for (unsigned int n = 0; n < MVGE_RING; n++) {
		mvge_element* e = ring->to_clean;
		if ((control_of(e->desc) & MVGE_OWN) || e->iobuf)
			break;
		io_buffer* iobuf = io_buffer_alloc_rx(MVGE_RX_BUFFER, &p->adapter->pci->dma);
		mvge_desc* desc = e->desc;
		if (iobuf) {
			uint64_t address = dma_address(&iobuf->map, iobuf->data);
			desc->address_low = static_cast<uint32_t>(address);
			desc->address_high = static_cast<uint32_t>(address >> 32);
		} else {
			desc->address_low = desc->address_high = 0;
		}
		desc->sum1 = desc->sum2 = 0;
		desc->sum1_start = desc->sum2_start = ETH_HLEN;
		desc->status = 0;
		e->iobuf = iobuf;
		// The address and the cleared status must reach memory before the control word hands the
		// descriptor over.
		wmb();
		set_control(desc, iobuf ? MVGE_RX_FILLED : MVGE_RX_EMPTY);
		ring->to_clean = e->next;
	}
}

// Both queues read back in reset: the chip no longer touches the rings.
bool queues_stopped(mvge_port* p) {
	uint32_t rx = mvge_read32(p->adapter, RX_QUEUE[p->port] + MVGE_Q_CSR);
	uint32_t tx = mvge_read32(p->adapter, TX_QUEUE[p->port] + MVGE_Q_CSR);
	return (rx & MVGE_Q_SET_RESET) == MVGE_Q_SET_RESET && (tx & MVGE_Q_SET_RESET) == MVGE_Q_SET_RESET;
}

// Copes with a half-built port, since a ring or block that was never allocated is null and
// skipped; open relies on this when it fails. The chip must no longer use the rings. The
// descriptor block goes last because the loops still write to it.
void free_rings(mvge_port* p) {
	if (p->tx_ring.start) {
		// Frames not yet completed are the core's to cancel once close returns.
		for (mvge_element* e = p->tx_ring.to_clean; e != p->tx_ring.to_use; e = e->next) {
			set_control(e->desc, 0);
			e->iobuf = nullptr;
		}
		p->tx_ring.to_clean = p->tx_ring.to_use;
	}
	if (p->rx_ring.start) {
		for (unsigned int i = 0; i < MVGE_RING; i++) {
			mvge_element* e = &p->rx_ring.start[i];
			set_control(e->desc, 0);
			if (e->iobuf)
				io_buffer_free_rx(e->iobuf);
			e->iobuf = nullptr;
		}
	}
	ring_free(&p->rx_ring);
	ring_free(&p->tx_ring);
	if (p->desc)
		dma_buffer_free(&p->desc_map, p->desc, MVGE_DESC_BYTES);
	p->desc = nullptr;
	p->desc_bus = 0;
	p->stuck = false;
}

void ram_buffer(mvge_adapter* a, uint32_t q, uint32_t start, uint32_t length, bool receive) {
	mvge_write8(a, q + MVGE_RB_CONTROL, 2);
	// The RAM registers count units of 8 bytes, and the end is inclusive. For 32768 bytes from 0,
	// the start is 0, the end 4095, the upper mark 2730 and the lower 1365, two thirds and one
	// third of the way. Equal read and write pointers make the buffer empty.
	uint32_t units = start / 8;
	mvge_write32(a, q + MVGE_RB_START, units);
	mvge_write32(a, q + MVGE_RB_WRITE, units);
	mvge_write32(a, q + MVGE_RB_READ, units);
	mvge_write32(a, q + MVGE_RB_END, units + length / 8 - 1);
	if (receive) {
		mvge_write32(a, q + MVGE_RB_UPPER, units + (2 * (length / 8)) / 3);
		mvge_write32(a, q + MVGE_RB_LOWER, units + length / 24);
	} else {
		mvge_write8(a, q + MVGE_RB_CONTROL, 0x20);
	}
	mvge_write8(a, q + MVGE_RB_CONTROL, 8);
}

// Takes the queue out of reset and points it at its first descriptor with the full 64-bit address.
// It does not start the queue.
void queue_setup(mvge_port* p, uint32_t q, const mvge_element* first) {
	mvge_adapter* a = p->adapter;
	mvge_write32(a, q + MVGE_Q_CSR, MVGE_Q_CLEAR_RESET);
	mvge_write32(a, q + MVGE_Q_WATERMARK, (mvge_read16(a, MVGE_CONTROL) & 0x300) ? 0x600 : 0x300);
	uint64_t bus = bus_of(p, first->desc);
	mvge_write32(a, q + MVGE_Q_DESC_HIGH, static_cast<uint32_t>(bus >> 32));
	mvge_write32(a, q + MVGE_Q_DESC_LOW, static_cast<uint32_t>(bus));
}

int mvge_open(net_device* netdev) {
	mvge_port* p = port_of(netdev);
	mvge_adapter* a = p->adapter;
	// The memory of an unconfirmed close is given back only if both queues now read in reset;
	// until then the port cannot be opened.
	if (p->stuck) {
		if (!queues_stopped(p))
			return ERR(EBUSY, 1);
		free_rings(p);
	}
	auto* descs = static_cast<mvge_desc*>(dma_buffer_alloc(&a->pci->dma, &p->desc_map, MVGE_DESC_BYTES, 8));
	if (!descs)
		return ERR(ENOMEM, 2);
	p->desc = descs;
	memset(descs, 0, MVGE_DESC_BYTES);
	uint64_t bus = bus_of(p, descs);
	p->desc_bus = static_cast<uint32_t>(bus);
	int rc;
	// A block at 0xffffff00 ends at 0x1000000ff; its upper halves are 0 and 1, so it is refused.
	if ((bus >> 32) != ((bus + MVGE_DESC_BYTES - 1) >> 32)) {
		rc = ERR(EINVAL, 1);
		goto err;
	}
	rc = ring_alloc(p, &p->rx_ring, descs);
	if (rc != 0)
		goto err;
	// Buffers are posted before the chip is told of the ring. Eight steps round a circle of eight
	// bring to_clean back to the first descriptor, which queue_setup is given below.
	rx_fill(p);
	// Transmit descriptors are the second half of the block.
	rc = ring_alloc(p, &p->tx_ring, descs + MVGE_RING);
	if (rc != 0)
		goto err;
	mvge_mac_init(p);
	{
		// Each port gets two equal chunks, receive then transmit. With a size of 0x100000, an
		// offset of 0x80000 and two ports, a chunk is 0x20000; port 1 receives at 0xc0000 and
		// transmits from 0xe0000, ending exactly at the top.
		uint32_t chunk = (a->ram_size - a->ram_offset) / (2 * a->ports);
		uint32_t address = a->ram_offset + 2 * chunk * p->port;
		uint32_t rxq = RX_QUEUE[p->port], txq = TX_QUEUE[p->port];
		ram_buffer(a, rxq, address, chunk, true);
		queue_setup(p, rxq, p->rx_ring.to_clean);
		ram_buffer(a, txq, address + chunk, chunk, false);
		queue_setup(p, txq, p->tx_ring.to_use);
		// The descriptors must be visible before the receive queue starts. The transmit queue is
		// started by each mvge_transmit instead.
		mb();
		mvge_write8(a, rxq + MVGE_Q_CSR, MVGE_Q_START | MVGE_Q_CLEAR_IRQ);
	}
	mvge_led_on(p);
	a->irq_mask |= PORT_IRQ_MASK[p->port];
	mvge_write32(a, MVGE_IRQ_MASK, a->irq_mask);
	return 0;
err:
	free_rings(p);
	return rc;
}

// The order matters: the port's interrupts are masked and the MAC is stopped first, then each
// queue is stopped and put in reset. Only the read-back at the end decides whether the memory can
// be freed.
void mvge_close(net_device* netdev) {
	mvge_port* p = port_of(netdev);
	mvge_adapter* a = p->adapter;
	// Nothing to do for a port that is not open, or whose earlier close is still unconfirmed.
	if (!p->desc || p->stuck)
		return;
	if (mvge_family_a(a) && a->phy_type == 0)
		p->link_timer = 0;
	net_device_link_down(netdev);
	a->irq_mask &= ~PORT_IRQ_MASK[p->port];
	mvge_write32(a, MVGE_IRQ_MASK, a->irq_mask);
	mvge_write8(a, mvge_port_reg(MVGE_LINK_LED, p->port), 1);
	mvge_mac_stop(p);
	uint32_t rxq = RX_QUEUE[p->port], txq = TX_QUEUE[p->port];
	mvge_write8(a, txq + MVGE_Q_CSR, MVGE_Q_STOP);
	mvge_write32(a, txq + MVGE_RB_CONTROL, 5);
	mvge_write8(a, mvge_port_reg(MVGE_TX_ARB_CONTROL, p->port), 0x54);
	mvge_write32(a, mvge_port_reg(MVGE_TX_ARB_INTERVAL, p->port), 0);
	mvge_write32(a, mvge_port_reg(MVGE_TX_ARB_LIMIT, p->port), 0);
	mvge_write32(a, txq + MVGE_Q_CSR, MVGE_Q_SET_RESET);
	mvge_write32(a, txq + MVGE_RB_CONTROL, 1);
	mvge_write8(a, txq + MVGE_RB_CONTROL, 1);
	mvge_write8(a, rxq + MVGE_Q_CSR, MVGE_Q_STOP);
	mvge_write32(a, rxq + MVGE_RB_CONTROL, 5);
	mvge_write32(a, rxq + MVGE_Q_CSR, MVGE_Q_SET_RESET);
	mvge_fifo_reset(p);
	mvge_led_off(p);
	if (!queues_stopped(p)) {
		p->stuck = true;
		return;
	}
	free_rings(p);
}

int mvge_transmit(net_device* netdev, io_buffer* iobuf) {
	mvge_port* p = port_of(netdev);
	mvge_ring* ring = &p->tx_ring;
	// One slot stays empty, so that equal positions can only mean an empty ring. With both at 0, 8
	// + 0 - 0 - 1 leaves 7 free; with use at 5 and clean at 2, 8 + 2 - 5 - 1 leaves 4.
	unsigned int use = index_of(ring, ring->to_use), clean = index_of(ring, ring->to_clean);
	unsigned int free_slots = (use >= clean ? MVGE_RING : 0) + clean - use - 1;
	if (free_slots == 0)
		return ERR(EBUSY, 2);
	mvge_element* e = ring->to_use;
	uint64_t address = dma_address(&iobuf->map, iobuf->data);
	// Kept so that poll can name this buffer when it completes.
	e->iobuf = iobuf;
	e->desc->address_low = static_cast<uint32_t>(address);
	e->desc->address_high = static_cast<uint32_t>(address >> 32);
	// The address goes to memory before the owner bit, and the owner bit before the start command
	// that makes the chip look.
	wmb();
	set_control(e->desc, MVGE_TX_CONTROL | static_cast<uint32_t>(io_buffer_length(iobuf)));
	wmb();
	mvge_write8(p->adapter, TX_QUEUE[p->port] + MVGE_Q_CSR, MVGE_Q_START);
	ring->to_use = e->next;
	return 0;
}

// The status's length when the frame is good, else -1.
int32_t good_length(const mvge_adapter* a, uint32_t status) {
	// The length sits in the top 14 bits for family A and the top 16 otherwise. Other chips also
	// need bit 0x100 set and the rest of 0x11f2 clear: 0x00400100 gives 64. Neither shift can
	// yield a negative number, so -1 is unambiguous.
	if (mvge_family_a(a))
		return (status & 0x20002u) ? -1 : static_cast<int32_t>(status >> 18);
	return (status & 0x11f2u) == 0x0100 ? static_cast<int32_t>(status >> 16) : -1;
}

// Walks with its own pointer and leaves to_clean alone, because rx_fill starts there to replace
// the buffers taken here. At most one turn of the ring is made per call.
void receive(mvge_port* p, net_device* netdev) {
	mvge_element* e = p->rx_ring.to_clean;
	for (unsigned int n = 0; n < MVGE_RING; n++) {
		uint32_t control = control_of(e->desc);
		// The status and the frame may be read only after the control word has shown that the chip
		// is done.
		mb();
		if (control & MVGE_OWN)
			break;
		io_buffer* iobuf = e->iobuf;
		if (!iobuf)
			continue;
		int32_t length = good_length(p->adapter, status_of(e->desc));
		// The buffer leaves the ring before the core gets it, so that free_rings cannot free it a
		// second time.
		e->iobuf = nullptr;
		// The length in the status must equal the one in the low 16 bits of the control word. Only
		// a length that agrees and fits the buffer sets the frame's size.
		if (length < 0 || static_cast<uint32_t>(length) != (control & 0xffff)) {
			net_device_receive_failed(netdev, iobuf, ERR(EIO, 3));
		} else if (length < static_cast<int32_t>(ETH_HLEN) || static_cast<uint32_t>(length) > MVGE_RX_BUFFER) {
			p->rx_bad_length++;
			net_device_receive_failed(netdev, iobuf, ERR(EINVAL, 2));
		} else {
			io_buffer_put(iobuf, static_cast<size_t>(length));
			net_device_receive(netdev, iobuf);
		}
		e = e->next;
	}
}

void mvge_poll(net_device* netdev) {
	mvge_port* p = port_of(netdev);
	mvge_adapter* a = p->adapter;
	if (!p->desc || p->stuck)
		return;
	if (mvge_read32(a, MVGE_SPECIAL_IRQ) & MVGE_PHY_EVENT)
		mvge_phy_events(p);
	uint32_t rxq = RX_QUEUE[p->port], txq = TX_QUEUE[p->port];
	// Cleared before the ring is walked, so that a frame finishing during the walk raises the
	// interrupt anew; the receive side below does the same.
	mvge_write8(a, txq + MVGE_Q_CSR, MVGE_Q_CLEAR_IRQ);
	mvge_ring* tx = &p->tx_ring;
	// Frames complete in ring order; the walk ends at the first descriptor the chip still owns or
	// where transmit will write next.
	while (tx->to_clean != tx->to_use && !(control_of(tx->to_clean->desc) & MVGE_OWN)) {
		mvge_element* e = tx->to_clean;
		io_buffer* iobuf = e->iobuf;
		// The element is emptied and passed before the core hears of the completion, so the ring
		// is already consistent if the core sends again from there.
		e->iobuf = nullptr;
		tx->to_clean = e->next;
		if (iobuf)
			net_device_transmit_complete(netdev, iobuf, 0);
	}
	mb();
	mvge_write8(a, rxq + MVGE_Q_CSR, MVGE_Q_CLEAR_IRQ);
	receive(p, netdev);
	rx_fill(p);
	mb();
	// Started again after each refill, in case the queue had run out of descriptors; the barrier
	// makes the new ones visible first. The register read that follows pushes the posted writes
	// out to the chip.
	mvge_write8(a, rxq + MVGE_Q_CSR, MVGE_Q_START);
	(void)mvge_read32(a, MVGE_IRQ_MASK);
}

void mvge_irq(net_device* netdev, int enable) {
	mvge_port* p = port_of(netdev);
	mvge_adapter* a = p->adapter;
	// Changes the shared copy and writes it whole, which keeps the other port's bits and the
	// board's own.
	if (enable)
		a->irq_mask |= PORT_IRQ_MASK[p->port];
	else
		a->irq_mask &= ~PORT_IRQ_MASK[p->port];
	mvge_write32(a, MVGE_IRQ_MASK, a->irq_mask);
}

constinit const net_device_operations mvge_operations = {
	mvge_open, mvge_close, mvge_transmit, mvge_poll, mvge_irq,
};

void board_reset(mvge_adapter* a) {
	// These control bits are saved before the reset and written back as its last step.
	uint16_t clock = mvge_read16(a, MVGE_CONTROL) & 0x3800;
	mvge_write8(a, MVGE_CONTROL, 0x01);
	mvge_write8(a, MVGE_CONTROL, 0x02);
	mvge_write8(a, MVGE_TEST_1, 2);
	mvge_write8(a, MVGE_TEST_2, 0);
	// Error bits in the PCI status register are cleared by writing ones, hence the OR. The
	// configuration write sits between the values 2 and 1 in MVGE_TEST_1, as does the one in
	// board_setup.
	uint16_t status = 0;
	(void)pci_read_config_word(a->pci, 0x06, &status);
	(void)pci_write_config_word(a->pci, 0x06, status | 0xf100);
	mvge_write8(a, MVGE_TEST_1, 1);
	mvge_write8(a, MVGE_CONTROL, 0x08);
	mvge_write16(a, MVGE_CONTROL, clock);
}

// Reads what the rest of the driver branches on: chip, PHY, medium, port count and RAM. An unknown
// chip, or a family A PHY type above 1, ends the probe.
int identify(mvge_adapter* a) {
	a->chip_id = mvge_read8(a, MVGE_CHIP_ID);
	uint8_t phy = mvge_read8(a, MVGE_PHY_TYPE);
	a->phy_type = phy & 0x0f;
	uint8_t pmd = mvge_read8(a, MVGE_PMD_TYPE);
	a->copper = pmd == 'T' || pmd == '1';
	switch (a->chip_id) {
	case MVGE_CHIP_A:
		if (a->phy_type > 1)
			return ERR(EOPNOTSUPP, 1);
		a->phy_addr = a->phy_type == 1 ? 0x100 : 0;
		break;
	case MVGE_CHIP_B0:
	case MVGE_CHIP_B1:
	case MVGE_CHIP_B2:
		a->phy_addr = 0;
		// These chips also count as copper when both PHY type bits are clear, unless the medium
		// code is 'S'.
		if (!(phy & 0x0c) && pmd != 'S')
			a->copper = 1;
		break;
	default:
		return ERR(EOPNOTSUPP, 2);
	}
	uint8_t config = mvge_read8(a, MVGE_MAC_CONFIG);
	// A value of 0x31 means one port and revision 3.
	a->ports = (config & 1) ? 1 : 2;
	a->chip_rev = config >> 4;
	uint8_t code = mvge_read8(a, MVGE_RAM_SIZE);
	// Code 3 on family A means 1 MiB of which the first half is left unused. Elsewhere the unit is
	// 4096 bytes, so code 32 gives 0x20000, the same size assumed for code 0. The offset stays
	// zero from the allocation in the other cases.
	if (mvge_family_a(a)) {
		if (code == 3) {
			a->ram_size = 0x100000;
			a->ram_offset = 0x80000;
		} else {
			a->ram_size = uint32_t{code} * 512;
		}
	} else {
		a->ram_size = code ? uint32_t{code} * 4096 : 0x20000;
	}
	return 0;
}

void board_setup(mvge_adapter* a) {
	// Holds only board-wide bits at first; each port adds its own when opened. Family A with PHY
	// type 0 gets no PHY event bit.
	a->irq_mask = 0x80000000u;
	if (!(mvge_family_a(a) && a->phy_type == 0))
		a->irq_mask |= MVGE_PHY_EVENT;
	if (mvge_family_a(a)) {
		mvge_write32(a, MVGE_BLINK_COUNT, 0x01954fc4);
		mvge_write8(a, MVGE_BLINK_CONTROL, 2);
		mvge_write16(a, MVGE_MAC_ARB_CONTROL, 2);
		for (uint32_t i = 0; i < 4; i++) {
			mvge_write8(a, MVGE_MAC_ARB_TIMEOUTS + i, 0x48);
			mvge_write8(a, MVGE_MAC_ARB_RECOVERY + i, 0);
		}
		mvge_write16(a, MVGE_PKT_ARB_CONTROL, 2);
		for (uint32_t i = 0; i < 4; i++)
			mvge_write16(a, MVGE_PKT_ARB_TIMEOUTS + 4 * i, 0xffff);
	} else {
		mvge_write8(a, MVGE_POWER, 0xa6);
		// With this hardware error already raised, its interrupt source is left masked.
		if ((mvge_read32(a, MVGE_IRQ_SOURCE) & 0x80000000u) && (mvge_read32(a, MVGE_HW_ERROR) & 0x1000))
			a->irq_mask &= ~0x80000000u;
		mvge_write8(a, MVGE_TEST_1, 2);
		uint32_t value = 0;
		(void)pci_read_config_dword(a->pci, 0x40, &value);
		(void)pci_write_config_dword(a->pci, 0x40, value & ~(1u << 27));
		mvge_write8(a, MVGE_TEST_1, 1);
		for (uint32_t port = 0; port < a->ports; port++) {
			mvge_write16(a, mvge_port_reg(MVGE_MAC_LINK_CONTROL, port), 1);
			mvge_write16(a, mvge_port_reg(MVGE_MAC_LINK_CONTROL, port), 2);
		}
	}
	mvge_write8(a, MVGE_TIMER_CONTROL, 2);
	mvge_write8(a, MVGE_TIMER_CONTROL, 1);
	mvge_write16(a, MVGE_LED, 2);
	for (uint32_t port = 0; port < a->ports; port++)
		mvge_write8(a, mvge_port_reg(MVGE_TX_ARB_CONTROL, port), 2);
	mvge_write16(a, MVGE_RAM_CONTROL, 2);
	for (uint32_t i = 0; i < 12; i++)
		mvge_write8(a, MVGE_RAM_TIMEOUTS + i, 0x24);
	mvge_write32(a, MVGE_HW_ERROR_MASK, 0xc3f);
	mvge_write32(a, MVGE_MOD_MASK, 0x82);
	// Multiplied before dividing to keep precision: 5312 for family A and 7812 for the others.
	mvge_write32(a, MVGE_MOD_INIT, (mvge_family_a(a) ? 53125u : 78125u) * 100 / 1000);
	mvge_write32(a, MVGE_MOD_CONTROL, 4);
	// Written last, when the blocks above have been set up.
	mvge_write32(a, MVGE_IRQ_MASK, a->irq_mask);
}

uint32_t default_advertising(const mvge_adapter* a) {
	if (!a->copper)
		return 0x470;
	if (mvge_family_a(a))
		return 0xf0;
	// The two values differ only in bit 0x10.
	return a->chip_id == MVGE_CHIP_B0 ? 0xef : 0xff;
}

net_device* port_create(mvge_adapter* a, uint32_t port) {
	net_device* netdev = ethernet_device_alloc(sizeof(mvge_port));
	if (!netdev)
		return nullptr;
	netdev->dev = &a->pci->dev;
	netdev->dma = &a->pci->dma;
	mvge_port* p = port_of(netdev);
	// Open and free_rings depend on this zero state: no rings, no block and not stuck.
	memset(p, 0, sizeof(*p));
	p->adapter = a;
	p->netdev = netdev;
	p->port = port;
	p->flow_mode = MVGE_FLOW_ANY;
	p->autoneg = 1;
	p->duplex = MVGE_DUPLEX_UNKNOWN;
	p->speed = MVGE_SPEED_UNKNOWN;
	p->advertising = default_advertising(a);
	// Entered in the adapter before registration, so that port_drop can find the port if
	// registering fails. The caller still has to install the operations.
	a->netdev[port] = netdev;
	// The ports' addresses lie 8 bytes apart, so port 1 reads from offset 8 to 13.
	for (unsigned int i = 0; i < ETH_ALEN; i++)
		netdev->hw_addr[i] = mvge_read8(a, MVGE_MAC_ADDRESS + 8 * port + i);
	return netdev;
}

// The device must be unregistered, or never registered. The register mapping must still be there,
// because a stuck port's queues are read once more.
void port_drop(mvge_adapter* a, uint32_t port) {
	net_device* netdev = a->netdev[port];
	if (!netdev)
		return;
	mvge_port* p = port_of(netdev);
	// A port whose stop was never confirmed keeps its memory for good.
	if (p->stuck && !queues_stopped(p)) {
		p->desc = nullptr;
		p->rx_ring = p->tx_ring = mvge_ring{};
	} else {
		free_rings(p);
	}
	netdev_init(netdev, &null_net_device_operations);
	netdev_put(netdev);
	a->netdev[port] = nullptr;
}

// Comes after port_drop, which still needs the adapter and its registers. The mapping may be null
// when the probe failed early.
void adapter_free(pci_device* pci, mvge_adapter* a) {
	if (a->regs)
		pci_platform_iounmap(const_cast<uint8_t*>(a->regs));
	free(a);
	pci_set_drvdata(pci, nullptr);
}

} // namespace

int mvge_probe(pci_device* pci) {
	pci_enable_device(pci);
	// Descriptors carry both address halves, so buffers may lie anywhere.
	dma_set_address_mask(&pci->dma, ~uint64_t{0});
	auto* a = static_cast<mvge_adapter*>(malloc_zeroed(sizeof(mvge_adapter)));
	if (!a)
		return ERR(ENOMEM, 3);
	a->pci = pci;
	int rc;
	uint64_t bar = pci_bar_base(pci, PCI_BASE_ADDRESS_0);
	a->regs = bar ? static_cast<volatile uint8_t*>(pci_platform_ioremap(pci, bar, MVGE_REGS)) : nullptr;
	if (!a->regs) {
		rc = ERR(ENOMEM, 4);
		goto err;
	}
	board_reset(a);
	rc = identify(a);
	if (rc != 0)
		goto err;
	board_setup(a);
	for (uint32_t port = 0; port < a->ports; port++)
		mvge_port_reset(a, port);
	if (!port_create(a, 0)) {
		mvge_write16(a, MVGE_LED, 1);
		rc = ERR(ENOMEM, 5);
		goto err;
	}
	netdev_init(a->netdev[0], &mvge_operations);
	rc = net_device_register(a->netdev[0]);
	if (rc != 0) {
		mvge_write16(a, MVGE_LED, 1);
		port_drop(a, 0);
		goto err;
	}
	// The second port is optional: if it cannot be created or registered, the probe still succeeds
	// with the first.
	if (a->ports == 2 && port_create(a, 1)) {
		netdev_init(a->netdev[1], &mvge_operations);
		if (net_device_register(a->netdev[1]) != 0)
			port_drop(a, 1);
	}
	// Set only on success, so mvge_remove finds null and returns for a board that failed to probe.
	pci_set_drvdata(pci, a);
	return 0;
err:
	adapter_free(pci, a);
	return rc;
}

void mvge_remove(pci_device* pci) {
	auto* a = static_cast<mvge_adapter*>(pci_get_drvdata(pci));
	if (!a)
		return;
	// The test comes before the decrement, so the body sees 1 and then 0 and the unsigned counter
	// ends the loop cleanly.
	for (uint32_t port = MVGE_MAX_PORTS; port-- > 0;) {
		if (a->netdev[port])
			net_device_unregister(a->netdev[port]);
	}
	a->irq_mask = 0;
	mvge_write32(a, MVGE_IRQ_MASK, 0);
	(void)mvge_read32(a, MVGE_IRQ_MASK);
	mvge_write16(a, MVGE_LED, 1);
	// The value board_reset begins with, here left in force; it is written before port_drop frees
	// the descriptor memory.
	mvge_write8(a, MVGE_CONTROL, 0x01);
	for (uint32_t port = 0; port < MVGE_MAX_PORTS; port++)
		port_drop(a, port);
	adapter_free(pci, a);
}

namespace {

constinit const pci_device_id mvge_ids[] = {
	PCI_ROM(0x10b7, 0x1700, "3C940", "3C940", 0),
	PCI_ROM(0x10b7, 0x80eb, "3C940B", "3C940B", 0),
	PCI_ROM(0x1148, 0x4300, "GE", "GE", 0),
	PCI_ROM(0x1148, 0x4320, "YU", "YU", 0),
	PCI_ROM(0x1186, 0x4c00, "DGE510T", "DGE510T", 0),
	PCI_ROM(0x1186, 0x4b01, "DGE530T", "DGE530T", 0),
	PCI_ROM(0x11ab, 0x4320, "id4320", "id4320", 0),
	PCI_ROM(0x11ab, 0x5005, "id5005", "id5005", 0),
	PCI_ROM(0x1371, 0x434e, "Gigacard", "Gigacard", 0),
	PCI_ROM(0x1737, 0x1064, "EG1064", "EG1064", 0),
	PCI_ROM(0x1737, 0xffff, "id_any", "id_any", 0),
};

} // namespace

TABLE_ENTRY(pci_drivers, PCI_DRIVER_KEY_NORMAL) pci_driver mvge_driver = {
	mvge_ids, sizeof(mvge_ids) / sizeof(mvge_ids[0]), 0, 0, mvge_probe, mvge_remove,
};

} // namespace nimb
