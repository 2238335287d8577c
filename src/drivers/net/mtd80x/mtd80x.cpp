// The MTD80x driver (see the header).  Both rings lie in one coherent
// block below 4 GiB; receive buffers are mapped for the chip one by one,
// and the core maps the frames sent.
#include "drivers/net/mtd80x/mtd80x.h"

#include "core/errno.h"
#include "core/iobuf.h"
#include "core/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "drivers/bus/pci.h"
#include "drivers/bus/pci_io.h"
#include "net/ethernet.h"
#include "net/netdevice.h"

namespace nimb {

// Drives the chip through two circles of four descriptors, whose ownership bit passes each one
// between driver and chip. Open allocates and links both rings, starts the units and posts receive
// buffers; transmit fills the next slot; poll acknowledges events, completes sent frames, hands up
// received ones and refills. Close frees the memory only once the chip has stopped, and otherwise
// sets a flag that makes the next open or the removal try again. Producer and consumer counters
// run freely, so their difference is the number of descriptors in use.
FILE_NUMBER(FILENO_mtd80x);

namespace {

constexpr uint64_t FOUR_GIB = uint64_t{1} << 32;
constexpr unsigned int WAIT_POLLS = 100;
constexpr uint16_t IO_DELAY_PORT = 0x80;

mtd80x_private* priv_of(net_device* netdev) { return static_cast<mtd80x_private*>(netdev->priv); }

uint32_t reg(const mtd80x_private* p, uint32_t offset) { return readl(p->regs + offset); }
void set_reg(mtd80x_private* p, uint32_t offset, uint32_t value) { writel(value, p->regs + offset); }

// The chip changes this word by DMA, so each look must be a real memory read.
uint32_t volatile_status(const mtd80x_desc* desc) { return reinterpret_cast<const volatile uint32_t&>(desc->status); }

// Whether [address, address + length) stays below 4 GiB; a block ending
// exactly there is refused too.
bool below_4gib(uint64_t address, size_t length) { return address < FOUR_GIB && FOUR_GIB - address > length; }

// Waits, 1 ms apart, for the bits to read clear.
bool wait_clear(mtd80x_private* p, uint32_t offset, uint32_t bits) {
	for (unsigned int i = 0; i < WAIT_POLLS; i++) {
		if (!(reg(p, offset) & bits))
			return true;
		timer_delay_ms(1);
	}
	return false;
}

// Interrupts are masked first, then two self-clearing reset bits are awaited in turn; the second
// argument of the error tells which one timed out.
int reset(mtd80x_private* p) {
	set_reg(p, MTD80X_IMR, 0);
	set_reg(p, MTD80X_BCR, reg(p, MTD80X_BCR) | MTD80X_BCR_RESET);
	if (!wait_clear(p, MTD80X_BCR, MTD80X_BCR_RESET))
		return ERR(ETIMEDOUT, 1);
	// Bits 3 to 5 are cleared and bits 4 to 8 then set, so of the cleared ones only bit 3 stays
	// zero.
	set_reg(p, MTD80X_BCR, (reg(p, MTD80X_BCR) & ~uint32_t{0x38}) | 0x1f0);
	set_reg(p, MTD80X_MISC, MTD80X_MISC_RESET);
	if (!wait_clear(p, MTD80X_MISC, MTD80X_MISC_RESET))
		return ERR(ETIMEDOUT, 2);
	return 0;
}

// The cast drops nothing, because open refuses a block that is not wholly below 4 GiB.
uint32_t bus_address(const mtd80x_private* p, const void* address) {
	return static_cast<uint32_t>(dma_address(&p->shared_map, address));
}

void ring_init(mtd80x_private* p, mtd80x_ring* ring, mtd80x_desc* desc, uint32_t reg_offset) {
	ring->desc = desc;
	ring->producer = ring->consumer = 0;
	ring->count = MTD80X_RING;
	ring->reg = reg_offset;
	// The last descriptor points back to the first: (3 + 1) % 4 is 0.
	for (unsigned int i = 0; i < MTD80X_RING; i++)
		desc[i].next = bus_address(p, &desc[(i + 1) % MTD80X_RING]);
	set_reg(p, reg_offset, bus_address(p, desc));
}

void ring_destroy(mtd80x_private* p, mtd80x_ring* ring) {
	set_reg(p, ring->reg, 0);
	ring->desc = nullptr;
	ring->producer = ring->consumer = 0;
}

void refill(net_device* netdev, mtd80x_private* p) {
	bool posted = false;
	// Unsigned subtraction stays right when the counters wrap: producer 2 and consumer 0xffffffff
	// give 3 posted. If allocation fails, the ring stays short until a later poll that finds an
	// event.
	while (p->rx.producer - p->rx.consumer < MTD80X_RING) {
		io_buffer* iobuf = io_buffer_alloc_rx(MTD80X_RX_BUFFER, p->dma);
		if (!iobuf)
			break;
		uint64_t address = dma_address(&iobuf->map, iobuf->data);
		if (!below_4gib(address, MTD80X_RX_BUFFER)) {
			net_device_receive_failed(netdev, iobuf, ERR(ENOTSUP, 1));
			break;
		}
		unsigned int slot = p->rx.producer++ % MTD80X_RING;
		mtd80x_desc* desc = &p->rx.desc[slot];
		desc->buffer = static_cast<uint32_t>(address);
		desc->control = MTD80X_RX_BUFFER;
		// Address and size must be in memory before the chip can see that it owns the descriptor.
		wmb();
		desc->status = MTD80X_OWN;
		wmb();
		p->rx_buf[slot] = iobuf;
		posted = true;
	}
	if (posted)
		set_reg(p, MTD80X_RXPDR, 0);
}

// Call only once the chip has stopped, since it frees memory the chip writes. Frames being sent
// are not tracked here and so are not freed.
void release(mtd80x_private* p) {
	ring_destroy(p, &p->rx);
	for (auto& iobuf : p->rx_buf) {
		if (iobuf)
			io_buffer_free_rx(iobuf);
		iobuf = nullptr;
	}
	ring_destroy(p, &p->tx);
	if (p->shared) {
		dma_buffer_free(&p->shared_map, p->shared, sizeof(mtd80x_shared));
		p->shared = nullptr;
	}
}

// Both units off; where the chip does not say so within the wait, a reset
// must stop it, or it may still write the rings and buffers.
bool stop(mtd80x_private* p) {
	set_reg(p, MTD80X_TCRRCR, 0);
	if (wait_clear(p, MTD80X_TCRRCR, MTD80X_CONFIG_RUNNING))
		return true;
	// A finished reset is not enough: the running bits must read clear as well.
	return reset(p) == 0 && !(reg(p, MTD80X_TCRRCR) & MTD80X_CONFIG_RUNNING);
}

// True when no memory is held back from an earlier close, either because there was none or because
// the chip has now stopped.
bool release_stuck(mtd80x_private* p) {
	if (!p->stuck)
		return true;
	if (!stop(p))
		return false;
	p->stuck = false;
	release(p);
	return true;
}

int mtd80x_open(net_device* netdev) {
	mtd80x_private* p = priv_of(netdev);
	if (!release_stuck(p))
		return ERR(EBUSY);
	const uint8_t* mac = netdev->ll_addr;
	// Low byte first: 00:11:22:33:44:55 gives 0x33221100 and 0x5544. The cast keeps the top byte
	// from being shifted into the sign of an int.
	set_reg(p, MTD80X_PAR0, mac[0] | mac[1] << 8 | mac[2] << 16 | static_cast<uint32_t>(mac[3]) << 24);
	set_reg(p, MTD80X_PAR1, mac[4] | mac[5] << 8);

	auto* shared = static_cast<mtd80x_shared*>(dma_buffer_alloc(p->dma, &p->shared_map, sizeof(mtd80x_shared), 16));
	if (!shared)
		return ERR(ENOMEM);
	if (!below_4gib(dma_address(&p->shared_map, shared), sizeof(*shared))) {
		dma_buffer_free(&p->shared_map, shared, sizeof(*shared));
		return ERR(ENOTSUP, 2);
	}
	// Clears every ownership bit before the chip learns where the rings are.
	memset(shared, 0, sizeof(*shared));
	p->shared = shared;
	ring_init(p, &p->tx, shared->tx, MTD80X_TXLBA);
	ring_init(p, &p->rx, shared->rx, MTD80X_RXLBA);
	// The units start on an empty receive ring; the demand write in refill then tells the chip
	// that buffers are there.
	set_reg(p, MTD80X_TCRRCR, MTD80X_CONFIG_OPEN);
	refill(netdev, p);
	return 0;
}

void mtd80x_close(net_device* netdev) {
	mtd80x_private* p = priv_of(netdev);
	if (!p->shared)
		return;
	if (stop(p))
		release(p);
	else
		p->stuck = true;
}

int mtd80x_transmit(net_device* netdev, io_buffer* iobuf) {
	mtd80x_private* p = priv_of(netdev);
	size_t length = io_buffer_length(iobuf);
	uint64_t address = dma_address(&iobuf->map, iobuf->data);
	if (!below_4gib(address, length))
		return ERR(ENOTSUP, 3);
	// All four slots can be used, as a difference of 4 means full and 0 means empty. Both refusals
	// come before the counter moves, so the ring is unchanged.
	if (p->tx.producer - p->tx.consumer >= MTD80X_RING)
		return ERR(ENOBUFS);
	unsigned int slot = p->tx.producer++ % MTD80X_RING;
	mtd80x_desc* desc = &p->tx.desc[slot];
	auto len = static_cast<uint32_t>(length);
	desc->buffer = static_cast<uint32_t>(address);
	// The length goes in twice: 60 bytes give 0xbe000000 | 0x1e000 | 0x3c, which is 0xbe01e03c.
	desc->control = MTD80X_TX_CONTROL | len << 11 | len;
	wmb();
	desc->status = MTD80X_OWN;
	wmb();
	set_reg(p, MTD80X_TXPDR, 0);
	return 0;
}

void mtd80x_poll(net_device* netdev) {
	mtd80x_private* p = priv_of(netdev);
	if (!p->shared || p->stuck)
		return;
	// Port writes are slow, so four of them make a short pause before the status read.
	for (unsigned int i = 0; i < 4; i++)
		outb(0, IO_DELAY_PORT);
	uint32_t status = reg(p, MTD80X_ISR);
	if (!status)
		return;
	// Acknowledged before the rings are walked, so that an event arriving meanwhile raises its bit
	// again for the next poll.
	set_reg(p, MTD80X_ISR, status);

	if (status & MTD80X_ISR_TX) {
		while (p->tx.consumer != p->tx.producer) {
			uint32_t tx_status = volatile_status(&p->tx.desc[p->tx.consumer % MTD80X_RING]);
			if (tx_status & MTD80X_OWN)
				break;
			p->tx.consumer++;
			// The call names no buffer, so frames must be completed in the order sent, exactly one
			// for each descriptor.
			net_device_transmit_complete_next(netdev, (tx_status & MTD80X_TX_ERRORS) ? ERR(EIO, 1) : 0);
		}
	}
	if (status & MTD80X_ISR_RX) {
		while (p->rx.consumer != p->rx.producer) {
			unsigned int slot = p->rx.consumer % MTD80X_RING;
			uint32_t rx_status = volatile_status(&p->rx.desc[slot]);
			if (rx_status & MTD80X_OWN)
				break;
			// Keeps the reads of the received data after the ownership check.
			rmb();
			io_buffer* iobuf = p->rx_buf[slot];
			// Cleared before the buffer is handed on, so that release cannot free one the core now
			// owns.
			p->rx_buf[slot] = nullptr;
			p->rx.consumer++;
			if (!iobuf)
				continue;
			// The length counts the CRC; the buffer holds at most its size.
			uint32_t length = (rx_status >> 16) & 0x0fff;
			if (rx_status & MTD80X_RX_ERROR) {
				net_device_receive_failed(netdev, iobuf, ERR(EIO, 2));
			} else if (length < ETH_HLEN + 4 || length > MTD80X_RX_BUFFER) {
				p->rx_bad_length++;
				net_device_receive_failed(netdev, iobuf, ERR(EINVAL));
			} else {
				// Drops the CRC: a reported 64 becomes a 60-byte frame. The check above keeps the
				// length between 18 and 1522, so the subtraction cannot go below zero.
				io_buffer_put(iobuf, length - 4);
				net_device_receive(netdev, iobuf);
			}
		}
	}
	refill(netdev, p);
}

void mtd80x_irq(net_device* netdev, int enable) {
	set_reg(priv_of(netdev), MTD80X_IMR, enable ? MTD80X_IMR_ON : 0);
}

constinit const net_device_operations mtd80x_operations = {
	mtd80x_open, mtd80x_close, mtd80x_transmit, mtd80x_poll, mtd80x_irq,
};

// The null operations go in before the reference is dropped, so a holder of the device can no
// longer reach this driver. The private data may be gone after the put.
void mtd80x_release(pci_device* pci, net_device* netdev) {
	mtd80x_private* p = priv_of(netdev);
	if (p->regs)
		pci_platform_iounmap(const_cast<uint8_t*>(p->regs));
	p->regs = nullptr;
	pci_set_drvdata(pci, nullptr);
	netdev_init(netdev, &null_net_device_operations);
	netdev_put(netdev);
}

} // namespace

int mtd80x_probe(pci_device* pci) {
	net_device* netdev = ethernet_device_alloc(sizeof(mtd80x_private));
	if (!netdev)
		return ERR(ENOMEM);
	netdev_init(netdev, &mtd80x_operations);
	netdev->dev = &pci->dev;
	netdev->dma = &pci->dma;
	pci_set_drvdata(pci, netdev);
	mtd80x_private* p = priv_of(netdev);
	p->pci = pci;
	p->dma = &pci->dma;
	p->tx.reg = MTD80X_TXLBA;
	p->rx.reg = MTD80X_RXLBA;
	p->tx.count = p->rx.count = MTD80X_RING;

	pci_enable_device(pci);
	// Descriptors hold 32-bit addresses only.
	dma_set_address_mask(p->dma, 0xffffffffull);
	int rc;
	p->regs = pci->membase ? static_cast<volatile uint8_t*>(pci_platform_ioremap(pci, pci->membase, MTD80X_REGS))
			       : nullptr;
	if (!p->regs) {
		rc = ERR(ENODEV);
		goto err;
	}
	rc = reset(p);
	if (rc != 0)
		goto err;
	{
		// Read after the reset, which makes the chip load its station address. The braces keep the
		// jumps to err from crossing these initialised variables, which C++ forbids.
		uint32_t low = reg(p, MTD80X_PAR0), high = reg(p, MTD80X_PAR1);
		for (unsigned int i = 0; i < 4; i++)
			netdev->hw_addr[i] = static_cast<uint8_t>(low >> (8 * i));
		netdev->hw_addr[4] = static_cast<uint8_t>(high);
		netdev->hw_addr[5] = static_cast<uint8_t>(high >> 8);
	}
	rc = net_device_register(netdev);
	if (rc != 0) {
		(void)reset(p);
		goto err;
	}
	net_device_link_up(netdev);
	return 0;
err:
	mtd80x_release(pci, netdev);
	return rc;
}

void mtd80x_remove(pci_device* pci) {
	auto* netdev = static_cast<net_device*>(pci_get_drvdata(pci));
	mtd80x_private* p = priv_of(netdev);
	// Unregistered first, so that the core has let go of the device before the reset and the
	// release of its memory.
	net_device_unregister(netdev);
	(void)reset(p);
	// A chip that never confirmed its stop keeps its memory for good.
	if (!release_stuck(p)) {
		p->shared = nullptr;
		for (auto& iobuf : p->rx_buf)
			iobuf = nullptr;
	}
	mtd80x_release(pci, netdev);
}

namespace {

constinit const pci_device_id mtd80x_ids[] = {
	PCI_ROM(0x1516, 0x0800, "mtd800", "Myson MTD800", 0),
	PCI_ROM(0x1516, 0x0803, "mtd803", "Myson MTD803", 0),
	PCI_ROM(0x1516, 0x0891, "mtd891", "Myson MTD891", 0),
};

} // namespace

TABLE_ENTRY(pci_drivers, PCI_DRIVER_KEY_NORMAL) pci_driver mtd80x_driver = {
	mtd80x_ids, sizeof(mtd80x_ids) / sizeof(mtd80x_ids[0]), 0, 0, mtd80x_probe, mtd80x_remove,
};

} // namespace nimb
