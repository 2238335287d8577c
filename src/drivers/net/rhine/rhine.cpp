// The Rhine driver (see the header).  The chip takes 32-bit bus addresses
// in its descriptors, so the DMA mask is 32 bits and anything mapped at or
// above 4 GiB is refused.  Frames sent are padded and mapped here (the
// network device has no DMA device, so the core does not map them again);
// their completion unmaps them.
#include "drivers/net/rhine/rhine.h"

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

// Moves Ethernet frames through two rings of linked descriptors, using memory-mapped registers for
// most work and I/O ports for the reset and some configuration bits. Open builds the rings and
// starts the chip; transmit posts at `producer`, and poll acknowledges events, takes finished
// slots at `consumer` and refills the receive ring. A descriptor changes hands through its OWN
// bit, which is written last. Close frees memory only after a reset has completed; failing that it
// sets `stuck`, and a later open or remove tries again.
FILE_NUMBER(FILENO_rhine);

namespace {

constexpr uint64_t FOUR_GIB = uint64_t{1} << 32;
constexpr unsigned int WAIT_POLLS = 10000;
constexpr size_t TX_MIN = 60;

rhine_private* priv_of(net_device* netdev) { return static_cast<rhine_private*>(netdev->priv); }
rhine_private* priv_of(mdio_interface* mdio) { return container_of(mdio, rhine_private, mdio); }

uint8_t reg8(const rhine_private* p, uint32_t offset) { return readb(p->regs + offset); }
void set8(rhine_private* p, uint32_t offset, uint32_t value) { writeb(static_cast<uint8_t>(value), p->regs + offset); }
uint8_t port8(const rhine_private* p, uint32_t offset) { return inb(static_cast<uint16_t>(p->ioaddr + offset)); }
void set_port8(rhine_private* p, uint32_t offset, uint32_t value) {
	outb(static_cast<uint8_t>(value), static_cast<uint16_t>(p->ioaddr + offset));
}

uint32_t volatile_status(const rhine_desc* desc) { return reinterpret_cast<const volatile uint32_t&>(desc->status); }

// Testing the address first keeps the subtraction from going below zero, and subtracting avoids an
// overflow in address plus length. Address 0xfffffff0 passes with length 16 and fails with 17.
bool below_4gib(uint64_t address, size_t length) { return address < FOUR_GIB && FOUR_GIB - address >= length; }

// Until `bits` of the byte `read` returns read clear: false when they never do.
template <typename Read> bool wait_clear(Read read, uint8_t bits) {
	for (unsigned int i = 0; i < WAIT_POLLS; i++) {
		if (!(read() & bits))
			return true;
		timer_delay_us(1);
	}
	return false;
}

bool mii_wait(rhine_private* p, uint8_t bit) {
	return wait_clear([p] { return reg8(p, RHINE_MII_CONTROL); }, bit);
}

// The PHY address is the chip's business: it polls the one at 0.
int mii_read(mdio_interface* mdio, unsigned int, unsigned int reg_number) {
	rhine_private* p = priv_of(mdio);
	set8(p, RHINE_MII_ADDRESS, reg_number & 0x1f);
	// The command bit is added to what the register holds, and the chip clears it when the
	// transfer is done. Only then does the data register hold the answer, so a timeout returns
	// before reading it.
	set8(p, RHINE_MII_CONTROL, reg8(p, RHINE_MII_CONTROL) | RHINE_MII_READ);
	if (!mii_wait(p, RHINE_MII_READ))
		return ERR(ETIMEDOUT, 1);
	return readw(p->regs + RHINE_MII_DATA);
}

int mii_write(mdio_interface* mdio, unsigned int, unsigned int reg_number, unsigned int value) {
	rhine_private* p = priv_of(mdio);
	set8(p, RHINE_MII_ADDRESS, reg_number & 0x1f);
	writew(static_cast<uint16_t>(value), p->regs + RHINE_MII_DATA);
	// Register number and data must be in place before this bit starts the transfer.
	set8(p, RHINE_MII_CONTROL, reg8(p, RHINE_MII_CONTROL) | RHINE_MII_WRITE);
	if (!mii_wait(p, RHINE_MII_WRITE))
		return ERR(ETIMEDOUT, 2);
	return 0;
}

constinit const mii_phy_operations rhine_mii_operations = { mii_read, mii_write };

int reset(rhine_private* p) {
	set_port8(p, RHINE_CMD1, RHINE_CMD1_RESET);
	if (!wait_clear([p] { return port8(p, RHINE_CMD1); }, RHINE_CMD1_RESET))
		return ERR(ETIMEDOUT, 3);
	return 0;
}

void link_check(rhine_private* p, net_device* netdev) {
	uint8_t status = reg8(p, RHINE_MII_STATUS);
	// The error bit counts only together with link failure: no failure is up, failure alone is
	// down, and failure with the error bit is reported as EIO.
	if (!(status & RHINE_MII_STATUS_LINK_FAIL))
		net_device_link_up(netdev);
	else if (!(status & RHINE_MII_STATUS_ERROR))
		net_device_link_down(netdev);
	else
		net_device_link_error(netdev, ERR(EIO));
}

int ring_create(rhine_private* p, rhine_ring* ring) {
	size_t size = ring->count * sizeof(rhine_desc);
	auto* desc = static_cast<rhine_desc*>(dma_buffer_alloc(p->dma, &ring->map, size, size));
	if (!desc)
		return ERR(ENOMEM);
	uint64_t base = dma_address(&ring->map, desc);
	if (!below_4gib(base, size)) {
		dma_buffer_free(&ring->map, desc, size);
		return ERR(ENOTSUP, 1);
	}
	// Clears OWN in every descriptor, so the chip finds none to use until transmit or refill hands
	// one over.
	memset(desc, 0, size);
	// The chip follows these links, and the modulo closes the circle: in a ring of 8, entry 7
	// would point back to entry 0.
	for (unsigned int i = 0; i < ring->count; i++)
		desc[i].next = static_cast<uint32_t>(dma_address(&ring->map, &desc[(i + 1) % ring->count]));
	ring->desc = desc;
	ring->producer = ring->consumer = 0;
	writel(static_cast<uint32_t>(base), p->regs + ring->reg);
	return 0;
}

void ring_destroy(rhine_private* p, rhine_ring* ring) {
	// The chip must already be stopped or not yet started. A null `desc` is accepted, so an
	// unbuilt ring can be passed.
	writel(0, p->regs + ring->reg);
	if (ring->desc)
		dma_buffer_free(&ring->map, ring->desc, ring->count * sizeof(rhine_desc));
	ring->desc = nullptr;
	ring->producer = ring->consumer = 0;
}

void refill(rhine_private* p) {
	// Stops early when memory runs out or a buffer lies too high for a 32-bit address. `producer`
	// has not moved by then, so the ring just holds fewer buffers until the next call.
	while (p->rx.producer - p->rx.consumer < RHINE_RX_RING) {
		io_buffer* iobuf = io_buffer_alloc_rx(RHINE_RX_BUFFER, p->dma);
		if (!iobuf)
			return;
		uint64_t address = dma_address(&iobuf->map, iobuf->data);
		if (!below_4gib(address, RHINE_RX_BUFFER)) {
			io_buffer_free_rx(iobuf);
			return;
		}
		unsigned int slot = p->rx.producer++ % RHINE_RX_RING;
		rhine_desc* desc = &p->rx.desc[slot];
		desc->buffer = static_cast<uint32_t>(address);
		desc->control = RHINE_RX_CONTROL;
		// Buffer address and control word must be visible before OWN, or the chip could use old
		// values.
		wmb();
		desc->status = RHINE_OWN;
		p->rx_buf[slot] = iobuf;
	}
}

// Gives back both rings and the buffers still posted. It must run only once the chip is known to
// be stopped, as the buffers are where it writes received frames.
void release(rhine_private* p) {
	ring_destroy(p, &p->rx);
	for (auto& iobuf : p->rx_buf) {
		if (iobuf)
			io_buffer_free_rx(iobuf);
		iobuf = nullptr;
	}
	ring_destroy(p, &p->tx);
}

// Stopped, and then reset: only a reset that completes says the chip
// reaches no memory any more.
bool stop(rhine_private* p) {
	set8(p, RHINE_IMR0, 0);
	set8(p, RHINE_IMR1, 0);
	set8(p, RHINE_CMD0, RHINE_CMD0_STOP);
	return reset(p) == 0;
}

// True when no memory is held back, either because none was or because this new attempt to stop
// the chip worked and the memory has now been freed.
bool release_stuck(rhine_private* p) {
	if (!p->stuck)
		return true;
	if (!stop(p))
		return false;
	p->stuck = false;
	release(p);
	return true;
}

int rhine_open(net_device* netdev) {
	rhine_private* p = priv_of(netdev);
	// New rings would overwrite the pointers to the old ones while the chip may still be using
	// them.
	if (!release_stuck(p))
		return ERR(EBUSY);
	int rc = ring_create(p, &p->tx);
	if (rc != 0)
		return rc;
	rc = ring_create(p, &p->rx);
	if (rc != 0) {
		ring_destroy(p, &p->tx);
		return rc;
	}
	set8(p, RHINE_RX_CONFIG, RHINE_RX_CONFIG_OPEN);
	// The chip polls the PHY's status register by itself from here on.
	set8(p, RHINE_MII_ADDRESS, 1);
	set8(p, RHINE_MII_CONTROL, RHINE_MII_AUTOPOLL);
	// The chip has not been started at this point, so a timeout can free the rings without
	// stopping it first.
	if (!wait_clear([p] { return reg8(p, RHINE_MII_ADDRESS); }, RHINE_MII_ADDRESS_BUSY)) {
		ring_destroy(p, &p->rx);
		ring_destroy(p, &p->tx);
		return ERR(ETIMEDOUT, 4);
	}
	set8(p, RHINE_MII_ADDRESS, 0x41);
	timer_delay_ms(10);
	set8(p, RHINE_CMD0, RHINE_CMD0_OPEN);
	// The value is kept because transmit combines it with the send request instead of reading the
	// register back.
	p->cmd1 = RHINE_CMD1_OPEN;
	set8(p, RHINE_CMD1, p->cmd1);
	// A shortage of buffers does not fail the open; each poll tries to refill again.
	refill(p);
	link_check(p, netdev);
	return 0;
}

void rhine_close(net_device* netdev) {
	rhine_private* p = priv_of(netdev);
	if (!p->tx.desc)
		return;
	// On failure the rings stay in place and `stuck` makes poll return at once, so nothing is
	// handed to the core from them.
	if (stop(p))
		release(p);
	else
		p->stuck = true;
}

int rhine_transmit(net_device* netdev, io_buffer* iobuf) {
	rhine_private* p = priv_of(netdev);
	// The unsigned difference is the number of frames in flight. Each failing return comes before
	// `producer` moves, so a refused frame takes no slot.
	if (p->tx.producer - p->tx.consumer >= RHINE_TX_RING)
		return ERR(ENOBUFS);
	io_buffer_pad(iobuf, TX_MIN);
	size_t length = io_buffer_length(iobuf);
	int rc = dma_map_region(p->dma, &iobuf->map, iobuf->data, length, DMA_TX);
	if (rc != 0)
		return rc;
	uint64_t address = dma_address(&iobuf->map, iobuf->data);
	if (!below_4gib(address, length)) {
		// The mapping was made in this call, so a refusal undoes it here.
		dma_unmap_region(&iobuf->map);
		return ERR(ENOTSUP, 2);
	}
	unsigned int slot = p->tx.producer++ % RHINE_TX_RING;
	rhine_desc* desc = &p->tx.desc[slot];
	desc->buffer = static_cast<uint32_t>(address);
	desc->control = (static_cast<uint32_t>(length) & 0x7ff) | RHINE_TX_CONTROL;
	wmb();
	desc->status = RHINE_OWN;
	// OWN must be visible before the send request, or the chip could look at the slot, find it not
	// its own and send nothing.
	wmb();
	set8(p, RHINE_CMD1, p->cmd1 | RHINE_CMD1_TX_DEMAND);
	return 0;
}

void receive(rhine_private* p, net_device* netdev) {
	while (p->rx.consumer != p->rx.producer) {
		unsigned int slot = p->rx.consumer % RHINE_RX_RING;
		rhine_desc* desc = &p->rx.desc[slot];
		uint32_t status = volatile_status(desc);
		if (status & RHINE_OWN)
			break;
		// Keeps the frame from being read before the OWN bit that says it is complete.
		rmb();
		io_buffer* iobuf = p->rx_buf[slot];
		// From here the buffer belongs to the core on each path below, so release must not find it
		// in the table.
		p->rx_buf[slot] = nullptr;
		p->rx.consumer++;
		if (!iobuf)
			continue;
		// The length counts the CRC; the buffer holds at most its size.
		uint32_t length = (status >> 16) & 0x7ff;
		if (!(status & RHINE_RX_OK)) {
			net_device_receive_failed(netdev, iobuf, ERR(EIO));
		} else if (length < ETH_HLEN + 4 || length > RHINE_RX_BUFFER) {
			p->rx_bad_length++;
			net_device_receive_failed(netdev, iobuf, ERR(EINVAL));
		} else {
			// DMA has already placed the data, so only the length is set, less the CRC: an upper
			// status half of 0x0040 means 64 bytes received and 60 passed on.
			io_buffer_put(iobuf, length - 4);
			net_device_receive(netdev, iobuf);
		}
	}
}

void rhine_poll(net_device* netdev) {
	rhine_private* p = priv_of(netdev);
	if (!p->tx.desc || p->stuck)
		return;
	uint8_t status0 = reg8(p, RHINE_ISR0);
	uint8_t status1 = reg8(p, RHINE_ISR1);
	// Acknowledged before handling, so an event that arrives meanwhile sets its bit again and is
	// not lost.
	if (status0)
		set8(p, RHINE_ISR0, status0);
	if (status1)
		set8(p, RHINE_ISR1, status1);
	if ((status0 & RHINE_ISR0_ERRORS) || (status1 & RHINE_ISR1_ERRORS))
		net_device_transmit_failed(netdev, nullptr, ERR(EIO, 1));
	if (status0 & RHINE_ISR0_TX) {
		// Frames are completed in the order they were posted, because the core is told only that
		// the next one is done. The first slot still owned by the chip ends the loop.
		while (p->tx.consumer != p->tx.producer) {
			uint32_t tx_status = volatile_status(&p->tx.desc[p->tx.consumer % RHINE_TX_RING]);
			if (tx_status & RHINE_OWN)
				break;
			p->tx.consumer++;
			net_device_transmit_complete_next(netdev, (tx_status & RHINE_TX_ERROR) ? ERR(EIO, 2) : 0);
		}
	}
	if (status0 & RHINE_ISR0_RX)
		receive(p, netdev);
	if (status1 & RHINE_ISR1_NO_BUFFER) {
		// Finished frames are taken first, which empties slots for the refill at the end; the
		// frame that found no buffer is then reported without one.
		receive(p, netdev);
		net_device_receive_failed(netdev, nullptr, ERR(ENOBUFS));
	}
	if (status1 & RHINE_ISR1_LINK)
		link_check(p, netdev);
	// Runs even when no event was seen, so a shortage of memory is made good once buffers can be
	// had again.
	refill(p);
}

void rhine_irq(net_device* netdev, int enable) {
	rhine_private* p = priv_of(netdev);
	set8(p, RHINE_IMR0, enable ? 0xff : 0);
	set8(p, RHINE_IMR1, enable ? 0xff : 0);
}

constinit const net_device_operations rhine_operations = {
	rhine_open, rhine_close, rhine_transmit, rhine_poll, rhine_irq,
};

void rhine_release(pci_device* pci, net_device* netdev) {
	// The private data belongs to the device, so `p` must not be used after the final put.
	rhine_private* p = priv_of(netdev);
	if (p->regs)
		pci_platform_iounmap(const_cast<uint8_t*>(p->regs));
	p->regs = nullptr;
	pci_set_drvdata(pci, nullptr);
	netdev_init(netdev, &null_net_device_operations);
	netdev_put(netdev);
}

} // namespace

int rhine_probe(pci_device* pci) {
	net_device* netdev = ethernet_device_alloc(sizeof(rhine_private));
	if (!netdev)
		return ERR(ENOMEM);
	netdev_init(netdev, &rhine_operations);
	netdev->dev = &pci->dev;
	pci_set_drvdata(pci, netdev);
	rhine_private* p = priv_of(netdev);
	p->dma = &pci->dma;
	p->tx.count = RHINE_TX_RING;
	p->tx.reg = RHINE_TX_RING_ADDR;
	p->rx.count = RHINE_RX_RING;
	p->rx.reg = RHINE_RX_RING_ADDR;

	pci_enable_device(pci);
	dma_set_address_mask(p->dma, 0xffffffffull);
	int rc;
	uint8_t revision = 0;
	p->ioaddr = static_cast<uint16_t>(pci->ioaddr);
	p->regs = pci->membase ? static_cast<volatile uint8_t*>(pci_platform_ioremap(pci, pci->membase, RHINE_REGS))
			       : nullptr;
	// Both windows are needed: the reset goes through the ports.
	if (!p->regs || !pci->ioaddr) {
		// The chip cannot be reset without its ports, so this goes to `err` and skips the reset.
		rc = ERR(ENODEV);
		goto err;
	}
	rc = reset(p);
	if (rc != 0)
		goto err;
	// The reload has to finish before the address registers are read below, as it is what fills
	// them from the EEPROM.
	set_port8(p, RHINE_IO_EEPROM, port8(p, RHINE_IO_EEPROM) | RHINE_EEPROM_RELOAD);
	if (!wait_clear([p] { return port8(p, RHINE_IO_EEPROM); }, RHINE_EEPROM_RELOAD)) {
		rc = ERR(ETIMEDOUT, 5);
		goto err_reset;
	}
	(void)pci_read_config_byte(pci, 0x08, &revision);
	// Revisions up to 0x1f have the bit to set in configuration register A, later ones in D.
	if (revision <= 0x1f)
		set_port8(p, RHINE_IO_CONFIG_A, port8(p, RHINE_IO_CONFIG_A) | 0x20);
	else
		set_port8(p, RHINE_IO_CONFIG_D, port8(p, RHINE_IO_CONFIG_D) | 0x80);
	for (unsigned int i = 0; i < 6; i++)
		netdev->hw_addr[i] = reg8(p, RHINE_MAC + i);
	p->mdio.op = &rhine_mii_operations;
	p->phy.mdio = &p->mdio;
	p->phy.address = 0;
	rc = mii_phy_reset(&p->phy);
	// The device is registered only after its PHY has been reset, and either failure takes the
	// same way out.
	if (rc == 0)
		rc = net_device_register(netdev);
	if (rc != 0)
		goto err_reset;
	link_check(p, netdev);
	return 0;
err_reset:
	(void)reset(p);
err:
	rhine_release(pci, netdev);
	return rc;
}

void rhine_remove(pci_device* pci) {
	auto* netdev = static_cast<net_device*>(pci_get_drvdata(pci));
	rhine_private* p = priv_of(netdev);
	net_device_unregister(netdev);
	(void)reset(p);
	// A chip that never completed a reset keeps its memory for good.
	if (!release_stuck(p)) {
		// Dropping the pointers without freeing leaves the memory allocated, so a chip that is
		// still running cannot write into memory put to another use.
		p->tx.desc = p->rx.desc = nullptr;
		for (auto& iobuf : p->rx_buf)
			iobuf = nullptr;
	}
	rhine_release(pci, netdev);
}

namespace {

constinit const pci_device_id rhine_ids[] = {
	PCI_ROM(0x1106, 0x3065, "dlink-530tx", "VIA Rhine II", 0),
	PCI_ROM(0x1106, 0x3106, "vt6105", "VIA Rhine III", 0),
	PCI_ROM(0x1106, 0x3043, "dlink-530tx-old", "VIA Rhine I", 0),
	PCI_ROM(0x1106, 0x3053, "vt6105m", "VIA Rhine III management", 0),
	PCI_ROM(0x1106, 0x6100, "via-rhine-old", "VIA Rhine (old)", 0),
};

} // namespace

// The count is taken from the array, so a new ID needs only its row.
TABLE_ENTRY(pci_drivers, PCI_DRIVER_KEY_NORMAL) pci_driver rhine_driver = {
	rhine_ids, sizeof(rhine_ids) / sizeof(rhine_ids[0]), 0, 0, rhine_probe, rhine_remove,
};

} // namespace nimb
