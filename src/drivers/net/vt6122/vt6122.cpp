// The VT6122 driver (see the header).  The chip takes 32-bit bus addresses
// in its descriptors, so the DMA mask is 32 bits and anything mapped at or
// above 4 GiB is refused.  Frames sent are padded and mapped here (the
// network device has no DMA device, so the core does not map them again);
// their completion unmaps them.
#include "drivers/net/vt6122/vt6122.h"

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

// Runs the chip with one receive and one transmit ring, where an ownership bit in each descriptor
// says whether the chip or the driver may touch it. Open allocates the rings, fills the receive
// side and starts the chip; transmit hands over one descriptor at a time, and poll collects what
// has come back and refills. Receive descriptors are handed over in whole groups, so the producer
// counter can run ahead of what the chip has been given. Close frees the rings only if a reset
// completes; otherwise the device is marked stuck, and open or removal tries again.
FILE_NUMBER(FILENO_vt6122);

namespace {

// Needs 64 bits: the value is one more than a 32-bit word can hold.
constexpr uint64_t FOUR_GIB = uint64_t{1} << 32;
// With a delay of 1 us between reads, a wait gives up after roughly 10 ms or a little more.
constexpr unsigned int WAIT_POLLS = 10000;
// The shortest Ethernet frame of 64 bytes less its 4-byte CRC.
constexpr size_t TX_MIN = 60;
// The ring sizes are named because allocation and free must be given the same length.
constexpr size_t RX_RING_BYTES = VT6122_RX_RING * sizeof(vt6122_rx_desc);
constexpr size_t TX_RING_BYTES = VT6122_TX_RING * sizeof(vt6122_tx_desc);

vt6122_private* priv_of(net_device* netdev) { return static_cast<vt6122_private*>(netdev->priv); }
// The MDIO callbacks get only the interface, which is embedded in the private data, so the owner
// is found from its address.
vt6122_private* priv_of(mdio_interface* mdio) { return container_of(mdio, vt6122_private, mdio); }

uint8_t reg8(const vt6122_private* p, uint32_t offset) { return readb(p->regs + offset); }
// The value comes last here, unlike in writeb. It is cut to the register's width, so callers may
// pass results such as x & ~0x03u directly.
void set8(vt6122_private* p, uint32_t offset, uint32_t value) { writeb(static_cast<uint8_t>(value), p->regs + offset); }
void set16(vt6122_private* p, uint32_t offset, uint32_t value) { writew(static_cast<uint16_t>(value), p->regs + offset); }
void set32(vt6122_private* p, uint32_t offset, uint32_t value) { writel(value, p->regs + offset); }

// The chip changes the status behind the compiler's back; the volatile read forces a fresh load
// each time.
uint32_t volatile_status(const uint32_t* status) { return *reinterpret_cast<const volatile uint32_t*>(status); }

// Subtracting avoids the overflow that address + length could have. At 0xfffff000 a length of
// 0x1000 just fits, and 0x1001 does not.
bool below_4gib(uint64_t address, size_t length) { return address < FOUR_GIB && FOUR_GIB - address >= length; }

// Until `bits` of the register read `set` (or clear): false when they never do.
bool wait_bits(vt6122_private* p, uint32_t offset, uint8_t bits, bool set) {
	// With several bits in the mask, set means all of them are set, and clear means that at least
	// one is not.
	for (unsigned int i = 0; i < WAIT_POLLS; i++) {
		if (((reg8(p, offset) & bits) == bits) == set)
			return true;
		timer_delay_us(1);
	}
	return false;
}

// Autopolling has ended once the idle bit shows; the caller may then use the MII registers for its
// own access.
int autopoll_off(vt6122_private* p) {
	set8(p, VT6122_MII_CONTROL, 0);
	return wait_bits(p, VT6122_MII_STATUS, VT6122_MII_IDLE, true) ? 0 : ERR(ETIMEDOUT, 1);
}

// The mirror of autopoll_off: success is the idle bit going away.
int autopoll_on(vt6122_private* p) {
	set8(p, VT6122_MII_CONTROL, VT6122_MII_AUTOPOLL);
	return wait_bits(p, VT6122_MII_STATUS, VT6122_MII_IDLE, false) ? 0 : ERR(ETIMEDOUT, 2);
}

// The PHY address is the chip's business.
int mii_read(mdio_interface* mdio, unsigned int, unsigned int reg_number) {
	// Autopolling is paused around the access and resumed even when it times out. The result is
	// the 16-bit register value, or a negative error, so callers can tell the two by sign.
	vt6122_private* p = priv_of(mdio);
	(void)autopoll_off(p);
	set8(p, VT6122_MII_ADDRESS, reg_number & 0x1f);
	// The address must be in place before this bit starts the read; the chip clears the bit when
	// the data register is ready.
	set8(p, VT6122_MII_CONTROL, reg8(p, VT6122_MII_CONTROL) | VT6122_MII_READ);
	int rc = wait_bits(p, VT6122_MII_CONTROL, VT6122_MII_READ, false) ? readw(p->regs + VT6122_MII_DATA)
									    : ERR(ETIMEDOUT, 3);
	(void)autopoll_on(p);
	return rc;
}

int mii_write(mdio_interface* mdio, unsigned int, unsigned int reg_number, unsigned int value) {
	vt6122_private* p = priv_of(mdio);
	(void)autopoll_off(p);
	set8(p, VT6122_MII_ADDRESS, reg_number & 0x1f);
	// Address and data both go in before the write bit starts the transfer.
	set16(p, VT6122_MII_DATA, value);
	set8(p, VT6122_MII_CONTROL, reg8(p, VT6122_MII_CONTROL) | VT6122_MII_WRITE);
	int rc = wait_bits(p, VT6122_MII_CONTROL, VT6122_MII_WRITE, false) ? 0 : ERR(ETIMEDOUT, 4);
	(void)autopoll_on(p);
	return rc;
}

constinit const mii_phy_operations vt6122_mii_operations = { mii_read, mii_write };

// The reset bit is set through CR1_SET and read back there until the chip clears it. Stop relies
// on this result to decide whether memory may be freed.
int reset(vt6122_private* p) {
	set8(p, VT6122_CONFIG_D, reg8(p, VT6122_CONFIG_D) & ~0x03u);
	set8(p, VT6122_CONFIG_A, reg8(p, VT6122_CONFIG_A) & ~0x01u);
	set8(p, VT6122_CR1_SET, VT6122_CR1_RESET);
	return wait_bits(p, VT6122_CR1_SET, VT6122_CR1_RESET, false) ? 0 : ERR(EINVAL, 1);
}

// Ends by turning autopolling on, so the chip keeps watching the PHY after probe, open and each
// link event.
void link_check(vt6122_private* p) {
	if (reg8(p, VT6122_PHY_STATUS) & VT6122_PHY_LINK)
		net_device_link_up(p->netdev);
	else
		net_device_link_down(p->netdev);
	(void)autopoll_on(p);
}

void refill(vt6122_private* p) {
	// The counters run freely and their difference is the number of filled slots. A failed
	// allocation only ends the loop; the next poll carries on from the same slot.
	while (p->rx_producer - p->rx_consumer < VT6122_RX_RING) {
		io_buffer* iobuf = io_buffer_alloc_rx(VT6122_RX_BUFFER, p->dma);
		if (!iobuf)
			break;
		uint64_t address = dma_address(&iobuf->map, iobuf->data);
		if (!below_4gib(address, VT6122_RX_BUFFER)) {
			io_buffer_free_rx(iobuf);
			break;
		}
		unsigned int slot = p->rx_producer++ % VT6122_RX_RING;
		vt6122_rx_desc* desc = &p->rx[slot];
		// What the chip wrote here last must not pass for a frame.
		desc->status = 0;
		desc->reserved = 0;
		desc->buffer = static_cast<uint32_t>(address);
		desc->size = VT6122_RX_SIZE;
		p->rx_buf[slot] = iobuf;
		// Ownership passes only when a group is complete. Were a group 4 slots, filling 0 to 2
		// would give the chip nothing and filling slot 3 would give it all four.
		if (slot % VT6122_RX_GROUP == VT6122_RX_GROUP - 1) {
			// Addresses and sizes must be visible before the ownership bits.
			wmb();
			for (unsigned int i = 0; i < VT6122_RX_GROUP; i++)
				p->rx[slot - i].status = VT6122_OWN;
			p->rx_unannounced += VT6122_RX_GROUP;
		}
	}
	wmb();
	// The chip is told only how many descriptors are new since the last call, and the count then
	// starts again from zero.
	if (p->rx_unannounced) {
		set16(p, VT6122_RX_RESIDUE, p->rx_unannounced);
		p->rx_unannounced = 0;
	}
}

// The chip must be stopped, or not yet started: the ring address is withdrawn before the ring and
// its buffers are freed. Empty slots are skipped, so a partly filled ring is fine.
void rx_release(vt6122_private* p) {
	set32(p, VT6122_RX_RING_ADDR, 0);
	set16(p, VT6122_RX_COUNT, 0);
	if (p->rx)
		dma_buffer_free(&p->rx_map, p->rx, RX_RING_BYTES);
	p->rx = nullptr;
	p->rx_producer = p->rx_consumer = p->rx_unannounced = 0;
	for (auto& iobuf : p->rx_buf) {
		if (iobuf)
			io_buffer_free_rx(iobuf);
		iobuf = nullptr;
	}
}

// No buffers are freed here because transmit keeps no record of them; completions name none and go
// to the core in ring order.
void tx_release(vt6122_private* p) {
	set32(p, VT6122_TX_RING_ADDR, 0);
	set16(p, VT6122_TX_COUNT, 0);
	if (p->tx)
		dma_buffer_free(&p->tx_map, p->tx, TX_RING_BYTES);
	p->tx = nullptr;
	p->tx_producer = p->tx_consumer = 0;
}

// Stopped, and then reset: only a reset that completes says the chip
// reaches no memory any more.
bool stop(vt6122_private* p) {
	// Both directions are switched off before the stop and the reset.
	set8(p, VT6122_CR0_CLEAR, VT6122_CR0_RX_ON | VT6122_CR0_TX_ON);
	set8(p, VT6122_CR0_SET, VT6122_CR0_STOP);
	return reset(p) == 0;
}

// True means that the chip holds nothing from an earlier open. On failure the rings and buffers
// are left alone for the next attempt.
bool release_stuck(vt6122_private* p) {
	if (!p->stuck)
		return true;
	if (!stop(p))
		return false;
	p->stuck = false;
	rx_release(p);
	tx_release(p);
	return true;
}

template <typename Desc> Desc* ring_alloc(vt6122_private* p, dma_mapping* map, size_t size) {
	auto* ring = static_cast<Desc*>(dma_buffer_alloc(p->dma, map, size, 64));
	if (!ring)
		return nullptr;
	// The descriptor base registers are 32 bits wide, so the whole ring must lie below 4 GiB.
	if (!below_4gib(dma_address(map, ring), size)) {
		dma_buffer_free(map, ring, size);
		return nullptr;
	}
	// A zeroed ring has no ownership bit set, so the chip owns no descriptor until one is handed
	// over.
	memset(ring, 0, size);
	return ring;
}

int vt6122_open(net_device* netdev) {
	vt6122_private* p = priv_of(netdev);
	// Comes before the allocations, which would overwrite the pointers to rings a stuck chip may
	// still use.
	if (!release_stuck(p))
		return ERR(EBUSY);
	p->rx_producer = p->rx_consumer = p->rx_unannounced = 0;
	p->rx = ring_alloc<vt6122_rx_desc>(p, &p->rx_map, RX_RING_BYTES);
	if (!p->rx)
		return ERR(ENOMEM, 1);
	p->tx = ring_alloc<vt6122_tx_desc>(p, &p->tx_map, TX_RING_BYTES);
	if (!p->tx) {
		rx_release(p);
		return ERR(ENOMEM, 2);
	}
	p->tx_producer = p->tx_consumer = 0;
	set32(p, VT6122_RX_RING_ADDR, static_cast<uint32_t>(dma_address(&p->rx_map, p->rx)));
	set16(p, VT6122_RX_COUNT, VT6122_RX_RING - 1);
	set32(p, VT6122_TX_RING_ADDR, static_cast<uint32_t>(dma_address(&p->tx_map, p->tx)));
	set16(p, VT6122_TX_COUNT, VT6122_TX_RING - 1);
	// Needs the ring address and count set just above, since it announces new descriptors to the
	// chip.
	refill(p);
	set16(p, VT6122_TXQ_CONTROL, VT6122_TXQ_RUN);
	set16(p, VT6122_RXQ_CONTROL, VT6122_RXQ_RUN_WAKE);
	set8(p, VT6122_IMR0, 0xff);
	set8(p, VT6122_IMR1, 0xff);
	// The stop bit is taken off before start and both directions are set.
	set8(p, VT6122_CR0_CLEAR, VT6122_CR0_STOP);
	set8(p, VT6122_CR0_CLEAR, VT6122_CR0_TX_ON);
	set8(p, VT6122_CR0_SET, VT6122_CR0_START | VT6122_CR0_RX_ON | VT6122_CR0_TX_ON);
	set8(p, VT6122_RX_CONTROL, 0xff);
	link_check(p);
	return 0;
}

void vt6122_close(net_device* netdev) {
	vt6122_private* p = priv_of(netdev);
	// A null transmit ring means that open did not get through its allocations and has already
	// cleaned up after itself.
	if (!p->tx)
		return;
	if (stop(p)) {
		rx_release(p);
		tx_release(p);
	} else {
		p->stuck = true;
	}
}

int vt6122_transmit(net_device* netdev, io_buffer* iobuf) {
	vt6122_private* p = priv_of(netdev);
	// Eight outstanding fill the ring: a ninth would overwrite the oldest.
	if (p->tx_producer - p->tx_consumer >= VT6122_TX_RING)
		return ERR(ENOBUFS);
	// Padding comes before the mapping so that the added bytes are mapped too.
	io_buffer_pad(iobuf, TX_MIN);
	size_t length = io_buffer_length(iobuf);
	int rc = dma_map_region(p->dma, &iobuf->map, iobuf->data, length, DMA_TX);
	if (rc != 0)
		return rc;
	uint64_t address = dma_address(&iobuf->map, iobuf->data);
	if (!below_4gib(address, length)) {
		dma_unmap_region(&iobuf->map);
		return ERR(ENOTSUP, 1);
	}
	// The producer moves only here, after the last refusal, so a frame turned away uses up no
	// slot.
	vt6122_tx_desc* desc = &p->tx[p->tx_producer++ % VT6122_TX_RING];
	// The length sits in the upper half of the word: 60 bytes give 0x003c0000 before the mask.
	uint32_t field = (static_cast<uint32_t>(length) << 16) & VT6122_LENGTH_FIELD;
	desc->control = VT6122_TX_CONTROL;
	desc->buffer = static_cast<uint32_t>(address);
	desc->length = field;
	wmb();
	// Ownership goes last: the barrier before it keeps the chip from seeing a half-written
	// descriptor, and the one after it puts the descriptor ahead of the wake-up.
	desc->status = field | VT6122_OWN;
	wmb();
	set16(p, VT6122_TXQ_CONTROL, VT6122_TXQ_WAKE);
	return 0;
}

void vt6122_poll(net_device* netdev) {
	vt6122_private* p = priv_of(netdev);
	if (!p->tx || p->stuck)
		return;
	uint16_t events = readw(p->regs + VT6122_ISR);
	set16(p, VT6122_ISR, 0xffff);

	// Only whole groups were handed over: the open one is still ours.
	uint32_t announced = p->rx_producer & ~(VT6122_RX_GROUP - 1);
	while (p->rx_consumer != announced) {
		unsigned int slot = p->rx_consumer % VT6122_RX_RING;
		uint32_t status = volatile_status(&p->rx[slot].status);
		if (status & VT6122_OWN)
			break;
		// The rest of the slot is looked at only after the ownership bit has been seen clear.
		rmb();
		io_buffer* iobuf = p->rx_buf[slot];
		// The record is cleared because the buffer now goes to the core, on success and on failure
		// alike.
		p->rx_buf[slot] = nullptr;
		p->rx_consumer++;
		if (!iobuf)
			continue;
		// The length counts the CRC; the buffer holds at most its size.
		uint32_t length = (status >> 16) & 0x1fff;
		if ((status & VT6122_RX_ERRORS) || !(status & VT6122_RX_OK)) {
			net_device_receive_failed(netdev, iobuf, ERR(EINVAL, 2));
		} else if (length < ETH_HLEN + 4 || length > VT6122_RX_BUFFER) {
			p->rx_bad_length++;
			net_device_receive_failed(netdev, iobuf, ERR(EINVAL, 3));
		} else {
			// The 4 CRC bytes are left off: a length of 64 passes 60 bytes up. The shortest
			// accepted length is 14 + 4 = 18.
			io_buffer_put(iobuf, length - 4);
			net_device_receive(netdev, iobuf);
		}
	}

	while (p->tx_consumer != p->tx_producer) {
		uint32_t status = volatile_status(&p->tx[p->tx_consumer % VT6122_TX_RING].status);
		if (status & VT6122_OWN)
			break;
		// The slot counts as free before the core is told, so a frame queued in response finds
		// room.
		p->tx_consumer++;
		if (status & VT6122_TX_ERROR) {
			net_device_transmit_complete_next(netdev, ERR(EINVAL, 4));
			// An error ends this round; later descriptors wait for the next poll.
			break;
		}
		net_device_transmit_complete_next(netdev, 0);
	}

	if (events & VT6122_ISR_LINK)
		link_check(p);
	// Runs after the receive loop, so slots emptied in this poll are filled again at once.
	refill(p);
	set16(p, VT6122_RXQ_CONTROL, VT6122_RXQ_RUN_WAKE);
}

void vt6122_irq(net_device* netdev, int enable) {
	// Separate set and clear registers let the bits change without reading the current value
	// first.
	set8(priv_of(netdev), enable ? VT6122_CR3_SET : VT6122_CR3_CLEAR, VT6122_CR3_INTERRUPTS);
}

constinit const net_device_operations vt6122_operations = {
	vt6122_open, vt6122_close, vt6122_transmit, vt6122_poll, vt6122_irq,
};

// Shared by a failed probe and by removal, so the registers may not be mapped. The null operations
// go in before the reference is dropped.
void vt6122_release(pci_device* pci, net_device* netdev) {
	vt6122_private* p = priv_of(netdev);
	if (p->regs)
		pci_platform_iounmap(const_cast<uint8_t*>(p->regs));
	p->regs = nullptr;
	pci_set_drvdata(pci, nullptr);
	netdev_init(netdev, &null_net_device_operations);
	netdev_put(netdev);
}

void or_phy_register(vt6122_private* p, unsigned int reg_number, unsigned int bits) {
	// A failed read is negative and must not be merged and written back. The write's result is
	// ignored, so probe carries on without the extra bits.
	int value = mii_read(&p->mdio, 0, reg_number);
	if (value >= 0)
		(void)mii_write(&p->mdio, 0, reg_number, static_cast<unsigned int>(value) | bits);
}

} // namespace

int vt6122_probe(pci_device* pci) {
	net_device* netdev = ethernet_device_alloc(sizeof(vt6122_private));
	if (!netdev)
		return ERR(ENOMEM);
	netdev_init(netdev, &vt6122_operations);
	netdev->dev = &pci->dev;
	pci_set_drvdata(pci, netdev);
	vt6122_private* p = priv_of(netdev);
	p->netdev = netdev;
	p->dma = &pci->dma;

	pci_enable_device(pci);
	dma_set_address_mask(p->dma, 0xffffffffull);
	int rc;
	p->regs = pci->membase ? static_cast<volatile uint8_t*>(pci_platform_ioremap(pci, pci->membase, VT6122_REGS))
			       : nullptr;
	if (!p->regs) {
		rc = ERR(ENODEV);
		goto err;
	}
	rc = reset(p);
	if (rc != 0)
		goto err;
	set8(p, VT6122_EEPROM, reg8(p, VT6122_EEPROM) | VT6122_EEPROM_RELOAD);
	// The station address is read only after the reload bit has cleared.
	if (!wait_bits(p, VT6122_EEPROM, VT6122_EEPROM_RELOAD, false)) {
		rc = ERR(ETIMEDOUT, 5);
		goto err;
	}
	for (unsigned int i = 0; i < 6; i++)
		netdev->hw_addr[i] = reg8(p, VT6122_MAC + i);
	p->mdio.op = &vt6122_mii_operations;
	p->phy.mdio = &p->mdio;
	p->phy.address = 0;
	// Must come before the register changes below, which a PHY reset could undo.
	rc = mii_phy_reset(&p->phy);
	if (rc != 0)
		goto err_reset;
	// Advertise 1000 Mb/s (both duplexes), and the speed-select bit.
	or_phy_register(p, 0x09, 0x0300);
	or_phy_register(p, MII_BMCR, 0x0040);
	rc = net_device_register(netdev);
	if (rc != 0)
		goto err_reset;
	link_check(p);
	return 0;
// Failures from the PHY reset onwards also reset the chip; earlier ones only release the mapping
// and the device.
err_reset:
	(void)reset(p);
err:
	vt6122_release(pci, netdev);
	return rc;
}

void vt6122_remove(pci_device* pci) {
	auto* netdev = static_cast<net_device*>(pci_get_drvdata(pci));
	vt6122_private* p = priv_of(netdev);
	net_device_unregister(netdev);
	(void)reset(p);
	// A chip that never completed a reset keeps its memory for good.
	if (!release_stuck(p)) {
		// Dropping the pointers without freeing keeps the memory from being reused. The private
		// data may still go, as the chip was given only ring and buffer addresses.
		p->rx = nullptr;
		p->tx = nullptr;
		for (auto& iobuf : p->rx_buf)
			iobuf = nullptr;
	}
	vt6122_release(pci, netdev);
}

namespace {

constinit const pci_device_id vt6122_ids[] = {
	PCI_ROM(0x1106, 0x3119, "vt6122", "VIA VT6122 gigabit", 0),
};

} // namespace

// The id count is computed from the array, so a new id needs no other change here.
TABLE_ENTRY(pci_drivers, PCI_DRIVER_KEY_NORMAL) pci_driver vt6122_driver = {
	vt6122_ids, sizeof(vt6122_ids) / sizeof(vt6122_ids[0]), 0, 0, vt6122_probe, vt6122_remove,
};

} // namespace nimb
