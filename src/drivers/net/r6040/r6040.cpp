// The R6040 driver (see the header).  The chip takes 32-bit bus addresses
// in its descriptors, so the DMA mask is 32 bits and anything mapped at or
// above 4 GiB is refused.  Frames sent are padded and mapped here (the
// network device has no DMA device, so the core does not map them again);
// their completion unmaps them.
#include "drivers/net/r6040/r6040.h"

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

// Runs two descriptor rings whose producer and consumer counters run on freely: their difference
// is the number of slots in use, and a mask turns a counter into a slot. Opening creates both
// rings, starts the MAC and fills the receive side. Transmit and refill hand slots over by setting
// the OWN bit last, and poll takes them back in the same order. Closing frees the rings only after
// a completed reset. If the reset times out, the stuck flag holds the memory, stops polling and
// makes open try the stop again first.
FILE_NUMBER(FILENO_r6040);

namespace {

constexpr uint64_t FOUR_GIB = uint64_t{1} << 32;
constexpr unsigned int RESET_POLLS = 10;
constexpr unsigned int MDIO_POLLS = 2048;
constexpr size_t TX_MIN = 60;

r6040_private* priv_of(net_device* netdev) { return static_cast<r6040_private*>(netdev->priv); }
r6040_private* priv_of(mdio_interface* mdio) { return container_of(mdio, r6040_private, mdio); }

uint16_t reg(const r6040_private* p, uint32_t offset) { return readw(p->regs + offset); }
void set_reg(r6040_private* p, uint32_t offset, uint16_t value) { writew(value, p->regs + offset); }

uint16_t volatile_status(const r6040_desc* desc) { return reinterpret_cast<const volatile uint16_t&>(desc->status); }

// Subtracts instead of adding, so the sum cannot overflow. At address 0xfffffa00 there are 0x600
// bytes left: a length of 1536 passes, 1537 does not.
bool below_4gib(uint64_t address, size_t length) { return address < FOUR_GIB && FOUR_GIB - address >= length; }

// The chip clears the busy bit when it is done. 2048 polls with 1 us between them give it roughly
// 2 ms before the caller reports a timeout.
bool mdio_wait(r6040_private* p, uint16_t busy) {
	for (unsigned int i = 0; i < MDIO_POLLS; i++) {
		if (!(reg(p, R6040_MMDIO) & busy))
			return true;
		timer_delay_us(1);
	}
	return false;
}

int mdio_read(mdio_interface* mdio, unsigned int phy, unsigned int reg_number) {
	r6040_private* p = priv_of(mdio);
	// PHY 1, register 2 gives 0x0102 plus the read bit. Both numbers are cut to five bits so that
	// they cannot spill into the command bits.
	set_reg(p, R6040_MMDIO, static_cast<uint16_t>((phy & 0x1f) << 8 | (reg_number & 0x1f) | R6040_MDIO_READ));
	if (!mdio_wait(p, R6040_MDIO_READ))
		return ERR(ETIMEDOUT, 1);
	return reg(p, R6040_MMRD);
}

int mdio_write(mdio_interface* mdio, unsigned int phy, unsigned int reg_number, unsigned int value) {
	r6040_private* p = priv_of(mdio);
	// The value has to be in place before the command below starts the transfer.
	set_reg(p, R6040_MMWD, static_cast<uint16_t>(value));
	set_reg(p, R6040_MMDIO, static_cast<uint16_t>((phy & 0x1f) << 8 | (reg_number & 0x1f) | R6040_MDIO_WRITE));
	if (!mdio_wait(p, R6040_MDIO_WRITE))
		return ERR(ETIMEDOUT, 2);
	return 0;
}

constinit const mii_phy_operations r6040_mii_operations = { mdio_read, mdio_write };

// Waits up to ten rounds of 1 ms for the chip to clear the reset bit. A timeout returns before the
// closing writes, and stop relies on this result to decide whether memory may be freed.
int reset(r6040_private* p) {
	set_reg(p, R6040_MCR1, R6040_MCR1_RESET);
	bool done = false;
	for (unsigned int i = 0; i < RESET_POLLS && !done; i++) {
		done = !(reg(p, R6040_MCR1) & R6040_MCR1_RESET);
		if (!done)
			timer_delay_ms(1);
	}
	if (!done)
		return ERR(ETIMEDOUT, 3);
	set_reg(p, R6040_RESET_TAIL, 2);
	set_reg(p, R6040_RESET_TAIL, 0);
	timer_delay_ms(10);
	return 0;
}

// The low half goes to the register and the high half four bytes further on: 0x00123400 is written
// as 0x3400 and 0x0012.
void set_ring_address(r6040_private* p, uint32_t reg_offset, uint32_t address) {
	set_reg(p, reg_offset, static_cast<uint16_t>(address));
	set_reg(p, reg_offset + 4, static_cast<uint16_t>(address >> 16));
}

// On failure nothing stays allocated and the ring is left as it was. ring->count and ring->reg
// must be set beforehand, and the count must be a power of two, because slots are found by
// masking.
int ring_create(r6040_private* p, r6040_ring* ring) {
	size_t size = ring->count * sizeof(r6040_desc);
	auto* desc = static_cast<r6040_desc*>(dma_buffer_alloc(p->dma, &ring->map, size, size));
	if (!desc)
		return ERR(ENOMEM);
	uint64_t base = dma_address(&ring->map, desc);
	if (!below_4gib(base, size)) {
		dma_buffer_free(&ring->map, desc, size);
		return ERR(ERANGE, 1);
	}
	memset(desc, 0, size);
	// Each descriptor points to the next by bus address, and the mask closes the circle: in a ring
	// of 16, entry 15 points to entry 0.
	for (unsigned int i = 0; i < ring->count; i++)
		desc[i].next = static_cast<uint32_t>(dma_address(&ring->map, &desc[(i + 1) & (ring->count - 1)]));
	ring->desc = desc;
	ring->producer = ring->consumer = 0;
	set_ring_address(p, ring->reg, static_cast<uint32_t>(base));
	return 0;
}

// The chip's pointer is cleared before the memory goes. It also works on a ring that was never
// created.
void ring_destroy(r6040_private* p, r6040_ring* ring) {
	set_ring_address(p, ring->reg, 0);
	if (ring->desc)
		dma_buffer_free(&ring->map, ring->desc, ring->count * sizeof(r6040_desc));
	ring->desc = nullptr;
	ring->producer = ring->consumer = 0;
}

// Fills until every slot has a buffer. When memory runs out or a buffer lies too high it simply
// stops; the producer has not moved, so the next call goes on with the same slot.
void refill(r6040_private* p) {
	while (p->rx.producer - p->rx.consumer < R6040_RX_RING) {
		io_buffer* iobuf = io_buffer_alloc_rx(R6040_RX_BUFFER, p->dma);
		if (!iobuf)
			return;
		uint64_t address = dma_address(&iobuf->map, iobuf->data);
		if (!below_4gib(address, R6040_RX_BUFFER)) {
			io_buffer_free_rx(iobuf);
			return;
		}
		unsigned int slot = p->rx.producer++ & (R6040_RX_RING - 1);
		r6040_desc* desc = &p->rx.desc[slot];
		desc->length = R6040_RX_BUFFER;
		desc->buffer = static_cast<uint32_t>(address);
		// Length and address must reach memory before the OWN bit, or the chip could use the
		// values of the slot's last round.
		wmb();
		desc->status = R6040_OWN;
		p->rx_buf[slot] = iobuf;
	}
}

// The chip must be stopped first. Frames still waiting to be sent are not freed here, as this
// driver keeps no pointers to them.
void release(r6040_private* p) {
	ring_destroy(p, &p->rx);
	for (auto& iobuf : p->rx_buf) {
		if (iobuf)
			io_buffer_free_rx(iobuf);
		iobuf = nullptr;
	}
	ring_destroy(p, &p->tx);
}

// The MAC stopped and the chip reset: only a reset that completes says it
// reaches no memory any more.
bool stop(r6040_private* p) {
	set_reg(p, R6040_MCR0, 0);
	return reset(p) == 0;
}

// Also true when nothing is stuck. Otherwise the memory of the failed close is freed only if this
// new stop works.
bool release_stuck(r6040_private* p) {
	if (!p->stuck)
		return true;
	if (!stop(p))
		return false;
	p->stuck = false;
	release(p);
	return true;
}

// If the second ring fails, the first is destroyed again, so tx.desc is set exactly when the
// device is open; close and poll test it for that.
int r6040_open(net_device* netdev) {
	r6040_private* p = priv_of(netdev);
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
	set_reg(p, R6040_MRBSR, R6040_RX_BUFFER);
	set_reg(p, R6040_MCR0, R6040_MCR0_OPEN);
	// The PHY address goes into bits 8 to 12, so PHY 1 gives 0x8107.
	set_reg(p, R6040_PHY_CONFIG, static_cast<uint16_t>(0x8007 | (p->phy.address & 0x1f) << 8));
	refill(p);
	(void)mii_phy_check_link(&p->phy, netdev);
	return 0;
}

void r6040_close(net_device* netdev) {
	r6040_private* p = priv_of(netdev);
	if (!p->tx.desc)
		return;
	if (stop(p))
		release(p);
	else
		p->stuck = true;
}

// On success the core keeps track of the frame and poll completes the oldest one first, so no
// pointer is stored here. On an error the ring is untouched and the mapping, if made, is undone.
int r6040_transmit(net_device* netdev, io_buffer* iobuf) {
	r6040_private* p = priv_of(netdev);
	if (p->tx.producer - p->tx.consumer >= R6040_TX_RING)
		return ERR(ENOBUFS);
	io_buffer_pad(iobuf, TX_MIN);
	size_t length = io_buffer_length(iobuf);
	int rc = dma_map_region(p->dma, &iobuf->map, iobuf->data, length, DMA_TX);
	if (rc != 0)
		return rc;
	uint64_t address = dma_address(&iobuf->map, iobuf->data);
	if (!below_4gib(address, length)) {
		dma_unmap_region(&iobuf->map);
		return ERR(ERANGE, 2);
	}
	unsigned int slot = p->tx.producer++ & (R6040_TX_RING - 1);
	r6040_desc* desc = &p->tx.desc[slot];
	desc->length = static_cast<uint16_t>(length);
	desc->buffer = static_cast<uint32_t>(address);
	wmb();
	desc->status = R6040_OWN;
	// The doorbell must not overtake the OWN bit, or the chip might look, find nothing to send and
	// stop.
	wmb();
	set_reg(p, R6040_MTPR, 1);
	return 0;
}

void r6040_poll(net_device* netdev) {
	r6040_private* p = priv_of(netdev);
	if (!p->tx.desc || p->stuck)
		return;
	// Read once; this one value decides all the branches below.
	uint16_t status = reg(p, R6040_MISR);
	if (status & R6040_INT_TX) {
		while (p->tx.consumer != p->tx.producer) {
			if (volatile_status(&p->tx.desc[p->tx.consumer & (R6040_TX_RING - 1)]) & R6040_OWN)
				break;
			// Moves on before the core is told, so the slot counts as free if the completion leads
			// to another send.
			p->tx.consumer++;
			net_device_transmit_complete_next(netdev, 0);
		}
	}
	if (status & R6040_INT_RX) {
		while (p->rx.consumer != p->rx.producer) {
			unsigned int slot = p->rx.consumer & (R6040_RX_RING - 1);
			r6040_desc* desc = &p->rx.desc[slot];
			uint16_t rx_status = volatile_status(desc);
			if (rx_status & R6040_OWN)
				break;
			// Keeps the length from being read before the status that says it is valid.
			rmb();
			uint32_t length = desc->length;
			io_buffer* iobuf = p->rx_buf[slot];
			p->rx_buf[slot] = nullptr;
			p->rx.consumer++;
			if (!iobuf)
				continue;
			// The length counts the CRC; the buffer holds at most its size.
			if (!(rx_status & R6040_RX_OK)) {
				net_device_receive_failed(netdev, iobuf, ERR(EIO));
			} else if (length < ETH_HLEN + 4 || length > R6040_RX_BUFFER) {
				p->rx_bad_length++;
				net_device_receive_failed(netdev, iobuf, ERR(EINVAL));
			} else {
				io_buffer_put(iobuf, length - 4);
				net_device_receive(netdev, iobuf);
			}
		}
	}
	if (status & R6040_INT_LINK)
		(void)mii_phy_check_link(&p->phy, netdev);
	// No frame can be named for these events, so the error is counted without one.
	if (status & R6040_INT_OTHER)
		net_device_transmit_failed(netdev, nullptr, ERR(ENOTSUP));
	refill(p);
}

void r6040_irq(net_device* netdev, int enable) {
	set_reg(priv_of(netdev), R6040_MIER, enable ? R6040_INT_ENABLE : 0);
}

constinit const net_device_operations r6040_operations = {
	r6040_open, r6040_close, r6040_transmit, r6040_poll, r6040_irq,
};

// The mapping may be missing when the probe failed early. Dropping the reference comes last, since
// the private data goes with the device.
void r6040_release(pci_device* pci, net_device* netdev) {
	r6040_private* p = priv_of(netdev);
	if (p->regs)
		pci_platform_iounmap(const_cast<uint8_t*>(p->regs));
	p->regs = nullptr;
	pci_set_drvdata(pci, nullptr);
	netdev_init(netdev, &null_net_device_operations);
	netdev_put(netdev);
}

} // namespace

int r6040_probe(pci_device* pci) {
	net_device* netdev = ethernet_device_alloc(sizeof(r6040_private));
	if (!netdev)
		return ERR(ENOMEM);
	netdev_init(netdev, &r6040_operations);
	netdev->dev = &pci->dev;
	pci_set_drvdata(pci, netdev);
	r6040_private* p = priv_of(netdev);
	p->dma = &pci->dma;
	p->mdio.op = &r6040_mii_operations;
	p->phy.mdio = &p->mdio;
	p->phy.address = 0;
	// ring_create and ring_destroy depend on these counts and registers, so they are set once here
	// and survive every open and close.
	p->tx.count = R6040_TX_RING;
	p->tx.reg = R6040_MTDSA;
	p->rx.count = R6040_RX_RING;
	p->rx.reg = R6040_MRDSA;

	pci_enable_device(pci);
	dma_set_address_mask(p->dma, 0xffffffffull);
	int rc;
	// A missing memory BAR and a failed mapping both end as null and take the same error path.
	p->regs = pci->membase ? static_cast<volatile uint8_t*>(pci_platform_ioremap(pci, pci->membase, R6040_REGS))
			       : nullptr;
	if (!p->regs) {
		rc = ERR(ENODEV);
		goto err;
	}
	for (unsigned int i = 0; i < 3; i++) {
		// The low byte comes first: 0x5634 gives 0x34, then 0x56.
		uint16_t word = reg(p, R6040_MID0 + 2 * i);
		netdev->hw_addr[2 * i] = static_cast<uint8_t>(word);
		netdev->hw_addr[2 * i + 1] = static_cast<uint8_t>(word >> 8);
	}
	rc = reset(p);
	if (rc != 0)
		goto err;
	rc = mii_phy_find(&p->phy);
	// Each step runs only if the one before succeeded, so rc holds the first error.
	if (rc == 0)
		rc = mii_phy_reset(&p->phy);
	if (rc == 0)
		rc = net_device_register(netdev);
	if (rc != 0) {
		(void)reset(p);
		goto err;
	}
	(void)mii_phy_check_link(&p->phy, netdev);
	return 0;
err:
	r6040_release(pci, netdev);
	return rc;
}

// Unregistering comes first, as a close in it may set the stuck flag that is checked after the
// reset. The registers stay mapped until r6040_release, because both of those steps use them.
void r6040_remove(pci_device* pci) {
	auto* netdev = static_cast<net_device*>(pci_get_drvdata(pci));
	r6040_private* p = priv_of(netdev);
	net_device_unregister(netdev);
	(void)reset(p);
	// A chip that never completed a reset keeps its memory for good.
	if (!release_stuck(p)) {
		p->tx.desc = p->rx.desc = nullptr;
		for (auto& iobuf : p->rx_buf)
			iobuf = nullptr;
	}
	r6040_release(pci, netdev);
}

namespace {

constinit const pci_device_id r6040_ids[] = {
	PCI_ROM(0x17f3, 0x6040, "r6040", "RDC R6040", 0),
};

} // namespace

TABLE_ENTRY(pci_drivers, PCI_DRIVER_KEY_NORMAL) pci_driver r6040_driver = {
	r6040_ids, sizeof(r6040_ids) / sizeof(r6040_ids[0]), 0, 0, r6040_probe, r6040_remove,
};

} // namespace nimb
