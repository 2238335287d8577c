// The SiS 190/191 driver (see the header).  The descriptors carry 32-bit
// bus addresses, so the DMA mask is 32 bits and a ring or buffer at or
// above 4 GiB is refused.  Frames sent are padded and mapped here (the
// network device has no DMA device); their completion unmaps them.
#include "drivers/net/sis190/sis190.h"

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

// Runs the chip with two descriptor rings in one DMA block and a PHY behind a management register.
// Probe resets the chip, reads the station address from EEPROM or CMOS, picks a PHY, registers the
// device and starts negotiation. Open fills the receive ring and programs the registers. Transmit
// gives a descriptor away by setting its owner bit; poll takes back those whose bit is clear.
// Close frees the memory once the chip confirms its stop; otherwise the device is marked stuck,
// and the next open or remove tries again.
FILE_NUMBER(FILENO_sis190);

namespace {

constexpr uint64_t FOUR_GIB = uint64_t{1} << 32;
constexpr size_t RING_BYTES = SIS190_RING * sizeof(sis190_desc);
// The smallest Ethernet frame is 64 bytes including its 4-byte CRC, which leaves 60.
constexpr size_t TX_MIN = 60;
constexpr uint16_t CMOS_INDEX = 0x78, CMOS_DATA = 0x79;

sis190_private* priv_of(net_device* netdev) { return static_cast<sis190_private*>(netdev->priv); }

uint32_t reg(const sis190_private* p, uint32_t offset) { return readl(p->regs + offset); }
void set(sis190_private* p, uint32_t offset, uint32_t value) { writel(value, p->regs + offset); }
// The read pushes earlier register writes out to the chip before the code goes on; its value is
// not needed.
void flush(const sis190_private* p) { (void)reg(p, SIS190_INT_CONTROL); }

// The chip changes this word in memory, so it has to be loaded anew on each call.
uint32_t volatile_status(const sis190_desc* desc) { return reinterpret_cast<const volatile uint32_t&>(desc->status); }

// Checks the whole range without an addition that could overflow. At 0xfffffc00 there are 1024
// bytes left, so a length of 1024 passes and 1025 does not. The first test keeps the subtraction
// from wrapping.
bool below_4gib(uint64_t address, size_t length) { return address < FOUR_GIB && FOUR_GIB - address >= length; }

// Running out of tries is not reported: the read then gives what the
// register holds.
void mii_command(sis190_private* p, uint32_t command) {
	set(p, SIS190_MII_CONTROL, command);
	timer_delay_ms(1);
	for (unsigned int i = 0; i < 100; i++) {
		if (!(reg(p, SIS190_MII_CONTROL) & SIS190_MII_BUSY))
			return;
		timer_delay_ms(1);
	}
}

// The PHY address goes in from bit 6 and the register number from bit 11; the result comes back in
// the upper half of the same register. Register 1 of PHY 1 is 0x840 plus the read command.
uint16_t mii_read(sis190_private* p, uint32_t phy, uint32_t reg_number) {
	mii_command(p, (phy << 6) | (reg_number << 11) | SIS190_MII_READ);
	return static_cast<uint16_t>(reg(p, SIS190_MII_CONTROL) >> 16);
}

void mii_write(sis190_private* p, uint32_t phy, uint32_t reg_number, uint32_t value) {
	mii_command(p, (phy << 6) | (reg_number << 11) | (value << 16) | SIS190_MII_WRITE);
}

// The link bit of MII status register 1 holds a past link loss until it is read. The first read
// clears that and the second gives the present state.
uint16_t mii_read_latched(sis190_private* p, uint32_t phy, uint32_t reg_number) {
	(void)mii_read(p, phy, reg_number);
	return mii_read(p, phy, reg_number);
}

// The word arrives in the upper half once the busy bit drops. Without an EEPROM the result is 0,
// which read_mac takes to mean that no address is stored there.
uint32_t eeprom_read(sis190_private* p, uint32_t address) {
	if (!(reg(p, SIS190_EEPROM_CONTROL) & SIS190_EEPROM_PRESENT))
		return 0;
	set(p, SIS190_EEPROM_INTERFACE, (address << 10) | SIS190_EEPROM_READ);
	for (unsigned int i = 0; i < 200; i++) {
		uint32_t value = reg(p, SIS190_EEPROM_INTERFACE);
		if (!(value & SIS190_EEPROM_BUSY))
			return value >> 16;
		timer_delay_ms(1);
	}
	return 0xffffffffu;
}

// From the 0x8000 write on.
void soft_reset_tail(sis190_private* p) {
	set(p, SIS190_INT_CONTROL, SIS190_SOFT_RESET);
	flush(p);
	set(p, SIS190_INT_CONTROL, 0);
	set(p, SIS190_TX_CONTROL, SIS190_CONTROL_IDLE);
	set(p, SIS190_RX_CONTROL, SIS190_CONTROL_IDLE);
	set(p, SIS190_INT_MASK, 0);
	set(p, SIS190_INT_STATUS, 0xffffffffu);
	flush(p);
}

// Interrupts are masked and acknowledged before the reset, so that none is raised while it runs.
void soft_reset(sis190_private* p) {
	set(p, SIS190_INT_MASK, 0);
	set(p, SIS190_INT_STATUS, 0xffffffffu);
	flush(p);
	soft_reset_tail(p);
}

struct speed_row {
	uint16_t bits;
	uint32_t control;
};

// The rows run from fastest to slowest, because link_task takes the first one that matches. The
// last row has no bits and matches anything, so the search cannot come up empty.
constexpr speed_row SPEEDS[] = {
	{ 0x0800, 0x07001c00 }, // 1000 Mbps Full Duplex
	{ 0x0400, 0x07000c00 }, // 1000 Mbps Half Duplex
	{ 0x0100, 0x04001800 }, // 100 Mbps Full Duplex
	{ 0x0080, 0x04000800 }, // 100 Mbps Half Duplex
	{ 0x0040, 0x04001400 }, // 10 Mbps Full Duplex
	{ 0x0020, 0x04000400 }, // 10 Mbps Half Duplex
	{ 0, 0x04000400 },	// unknown
};

// Reads the negotiation result from the PHY and sets the MAC to the same speed. A PHY that is
// still in reset after 100 more reads leaves the link state untouched, and a later call has to
// settle it.
void link_task(sis190_private* p) {
	uint32_t phy = p->phy_address;
	uint16_t control = mii_read(p, phy, 0);
	for (unsigned int i = 0; control & 0x8000; i++) {
		if (i == 100)
			return;
		control = mii_read(p, phy, 0);
		timer_delay_ms(1);
	}
	// Bit 5 says that negotiation is complete. Until then the partner's abilities in register 5
	// are not valid, so the link is reported as down.
	if (!(mii_read_latched(p, phy, 1) & 0x0020)) {
		net_device_link_down(p->netdev);
		return;
	}
	(void)mii_read(p, phy, 0x1f);
	uint32_t value = mii_read(p, phy, 5);
	uint32_t adv = mii_read(p, phy, 4);
	uint32_t expansion = mii_read(p, phy, 6);
	const speed_row* row = nullptr;
	if ((value & 0x8000) && (expansion & 0x0001)) {
		// The partner's gigabit bits in register 10 sit two places above the matching ones in
		// register 9: full duplex is 0x0800 there and 0x0200 here. The shift lines them up.
		uint32_t g = mii_read(p, phy, 9) & (mii_read(p, phy, 10) >> 2);
		if (g & 0x0200)
			row = &SPEEDS[0];
		else if (g & 0x0100)
			row = &SPEEDS[1];
		else
			value = g;
	}
	if (!row) {
		for (const speed_row& r : SPEEDS) {
			// A row matches when both sides offer its bits. Partner 0x45e1 and own 0x01e1 share
			// 0x01e1, so the first match is 0x0100, 100 Mbps full duplex.
			if ((r.bits & value & adv) == r.bits) {
				row = &r;
				break;
			}
		}
	}
	// The mask clears the bits that the table rows supply, so nothing of the previous speed
	// remains, and keeps the rest of the register.
	uint32_t station = row->control | (reg(p, SIS190_STATION_CONTROL) & ~0x0f001c00u);
	if ((p->features & SIS190_FEATURE_OPTION) && (p->features & SIS190_FEATURE_BCM5461)) {
		mii_write(p, phy, 0x18, 0xf1c7);
		timer_delay_us(200);
		mii_write(p, phy, 0x1c, 0x8c00);
		station |= 0x03000000;
	}
	set(p, SIS190_STATION_CONTROL, station);
	if (p->features & SIS190_FEATURE_OPTION) {
		set(p, SIS190_REG_58, 0x441);
		set(p, SIS190_REG_58, 0x440);
	}
	net_device_link_error(p->netdev, 0);
}

// Takes a descriptor out of use but keeps its end-of-ring flag, which give_rx later carries over.
// The status word is written last, after the barrier.
void unusable(sis190_desc* desc) {
	desc->size_status = 0;
	desc->address = SIS190_UNUSABLE;
	desc->size &= SIS190_END_OF_RING;
	wmb();
	desc->status = 0;
}

// The address must already be valid. The owner bit goes last, behind the barrier, since the chip
// may use the descriptor as soon as it sees that bit.
void give_rx(sis190_desc* desc) {
	desc->size_status = 0;
	desc->size = (desc->size & SIS190_END_OF_RING) | SIS190_RX_BUFFER;
	wmb();
	desc->status = SIS190_OWN | SIS190_DESC_INTERRUPT;
}

// Counters from `start` up to `end`: a slot that still holds its buffer
// (one handed back to the chip) counts as filled, so the dirty counter
// moves past it.
uint32_t fill_rx(sis190_private* p, uint32_t start, uint32_t end) {
	uint32_t n = 0;
	for (uint32_t cur = start; cur != end; cur++, n++) {
		unsigned int slot = cur % SIS190_RING;
		if (p->rx_buf[slot])
			continue;
		sis190_desc* desc = &p->rx_ring[slot];
		io_buffer* iobuf = io_buffer_alloc_rx(SIS190_RX_BUFFER, p->dma);
		uint64_t address = iobuf ? dma_address(&iobuf->map, iobuf->data) : 0;
		// The descriptor has room for 32 address bits, so a buffer beyond them is given back and
		// treated like a failed allocation.
		if (iobuf && !below_4gib(address, SIS190_RX_BUFFER)) {
			io_buffer_free_rx(iobuf);
			iobuf = nullptr;
		}
		// The count returned stops at the failed slot: for counters 10 to 14 with a failure at 12
		// it is 2, rx_dirty moves to 12, and a later receive pass retries from there.
		if (!iobuf) {
			unusable(desc);
			break;
		}
		p->rx_buf[slot] = iobuf;
		desc->address = static_cast<uint32_t>(address);
		give_rx(desc);
	}
	return n;
}

// The chip must have stopped before this runs. The receive ring is the second half of the transmit
// ring's block, so one free covers both. A null tx_ring afterwards tells poll and close that the
// device is not open.
void free_rings(sis190_private* p) {
	for (auto& iobuf : p->rx_buf) {
		if (iobuf)
			io_buffer_free_rx(iobuf);
		iobuf = nullptr;
	}
	if (p->tx_ring)
		dma_buffer_free(&p->ring_map, p->tx_ring, 2 * RING_BYTES);
	p->tx_ring = p->rx_ring = nullptr;
	p->tx_ring_bus = p->rx_ring_bus = 0;
	// The core completes what was still in flight once close returns.
	for (auto& iobuf : p->tx_buf)
		iobuf = nullptr;
	p->rx_cur = p->rx_dirty = p->tx_cur = p->tx_dirty = 0;
}

// Repeated until the interrupt mask reads 0, a bounded number of times.
bool stop(sis190_private* p) {
	for (unsigned int i = 0; i < SIS190_STOP_TRIES; i++) {
		set(p, SIS190_TX_CONTROL, SIS190_CONTROL_IDLE);
		set(p, SIS190_RX_CONTROL, SIS190_CONTROL_IDLE);
		set(p, SIS190_INT_MASK, 0);
		set(p, SIS190_INT_STATUS, 0xffffffffu);
		flush(p);
		// The mask was just written as 0. A device that has dropped off the bus reads as all ones
		// and so never confirms.
		if (reg(p, SIS190_INT_MASK) == 0)
			return true;
		timer_delay_us(10);
	}
	return false;
}

// Returns true when no memory from an earlier close is outstanding. A stuck chip is asked to stop
// again first, as its rings and buffers can be freed only after it confirms.
bool release_stuck(sis190_private* p) {
	if (!p->stuck)
		return true;
	if (!stop(p))
		return false;
	p->stuck = false;
	free_rings(p);
	return true;
}

int sis190_open(net_device* netdev) {
	sis190_private* p = priv_of(netdev);
	if (!release_stuck(p))
		return ERR(EBUSY);
	auto* rings = static_cast<sis190_desc*>(dma_buffer_alloc(p->dma, &p->ring_map, 2 * RING_BYTES, 256));
	if (!rings)
		return ERR(ENOMEM, 1);
	uint64_t base = dma_address(&p->ring_map, rings);
	// Both ring addresses are cut to 32 bits below, so the entire block has to lie under 4 GiB.
	if (!below_4gib(base, 2 * RING_BYTES)) {
		dma_buffer_free(&p->ring_map, rings, 2 * RING_BYTES);
		return ERR(ENOTSUP, 1);
	}
	memset(rings, 0, 2 * RING_BYTES);
	p->tx_ring = rings;
	p->rx_ring = rings + SIS190_RING;
	p->tx_ring_bus = static_cast<uint32_t>(base);
	p->rx_ring_bus = static_cast<uint32_t>(base + RING_BYTES);
	p->rx_cur = p->rx_dirty = p->tx_cur = p->tx_dirty = 0;
	// The flag is set before the ring is filled, because give_rx and unusable carry it over and do
	// not create it.
	p->rx_ring[SIS190_RING - 1].size = SIS190_END_OF_RING;
	p->tx_ring[SIS190_RING - 1].size = SIS190_END_OF_RING;
	// Open insists on a full receive ring, whereas receive carries on with a partly filled one.
	if (fill_rx(p, 0, SIS190_RING) != SIS190_RING) {
		free_rings(p);
		return ERR(ENOMEM, 2);
	}
	p->rx_ring[SIS190_RING - 1].size |= SIS190_END_OF_RING;

	// Bits 8 to 11 are off while the address bytes change one at a time; the saved value then
	// brings them back.
	uint16_t mac_control = readw(p->regs + SIS190_RX_MAC_CONTROL);
	writew(static_cast<uint16_t>(mac_control & ~0x0f00u), p->regs + SIS190_RX_MAC_CONTROL);
	for (unsigned int i = 0; i < ETH_ALEN; i++)
		writeb(netdev->ll_addr[i], p->regs + SIS190_STATION_ADDRESS + i);
	writew(mac_control, p->regs + SIS190_RX_MAC_CONTROL);
	flush(p);

	// The reset leaves both directions idle and interrupts masked, so the ring addresses below are
	// programmed before either direction is started.
	soft_reset_tail(p);
	set(p, SIS190_TX_RING_ADDR, p->tx_ring_bus);
	set(p, SIS190_RX_RING_ADDR, p->rx_ring_bus);
	set(p, SIS190_INT_STATUS, 0xffffffffu);
	set(p, SIS190_INT_MASK, 0);
	set(p, SIS190_MII_CONTROL, 0);
	set(p, SIS190_REG_50, 0x60);
	writew(0x0002, p->regs + SIS190_RX_MAC_CONTROL);
	set(p, SIS190_HASH_0, 0);
	set(p, SIS190_HASH_1, 0);
	set(p, SIS190_REG_70, 0);
	set(p, SIS190_REG_74, 0);
	flush(p);
	writew(0x0e02, p->regs + SIS190_RX_MAC_CONTROL);
	set(p, SIS190_HASH_0, 0xffffffffu);
	set(p, SIS190_HASH_1, 0xffffffffu);
	set(p, SIS190_TX_CONTROL, SIS190_TX_OPEN);
	set(p, SIS190_RX_CONTROL, SIS190_RX_OPEN);
	// The reset above cleared any link change seen while closed, and a
	// poll with no status never looks at the PHY: ask it now.
	link_task(p);
	return 0;
}

void sis190_close(net_device* netdev) {
	sis190_private* p = priv_of(netdev);
	// Without rings there is nothing to stop, and a chip already marked stuck is left to
	// release_stuck.
	if (!p->tx_ring || p->stuck)
		return;
	if (stop(p))
		free_rings(p);
	else
		p->stuck = true;
}

int sis190_transmit(net_device* netdev, io_buffer* iobuf) {
	sis190_private* p = priv_of(netdev);
	unsigned int slot = p->tx_cur % SIS190_RING;
	sis190_desc* desc = &p->tx_ring[slot];
	// A finished frame not yet reaped still holds the slot: overwriting it
	// would lose its completion.
	if (volatile_status(desc) & SIS190_OWN)
		return ERR(EINVAL, 1);
	if (p->tx_buf[slot])
		return ERR(EINVAL, 2);
	// Padding comes before the mapping, so that the mapped length covers the added bytes.
	io_buffer_pad(iobuf, TX_MIN);
	size_t length = io_buffer_length(iobuf);
	int rc = dma_map_region(p->dma, &iobuf->map, iobuf->data, length, DMA_TX);
	if (rc != 0)
		return rc;
	uint64_t address = dma_address(&iobuf->map, iobuf->data);
	// The mapping is undone before the error return, so the caller gets its frame back unmapped.
	if (!below_4gib(address, length)) {
		dma_unmap_region(&iobuf->map);
		return ERR(ENOTSUP, 2);
	}
	p->tx_buf[slot] = iobuf;
	desc->size_status = static_cast<uint32_t>(length);
	desc->address = static_cast<uint32_t>(address);
	// The size word is overwritten whole on each use, so the last slot needs its end-of-ring flag
	// written again every time.
	desc->size = static_cast<uint32_t>(length) | (slot == SIS190_RING - 1 ? SIS190_END_OF_RING : 0);
	// Address and size must be in memory before the owner bit in `status` hands the descriptor to
	// the chip.
	wmb();
	desc->status = SIS190_TX_STATUS;
	p->tx_cur++;
	set(p, SIS190_TX_CONTROL, SIS190_TX_KICK);
	return 0;
}

void receive(sis190_private* p, net_device* netdev) {
	// Slots from rx_dirty up to rx_cur have no buffer yet. With 4 of them unfilled, the bound lets
	// at most the ring size minus 4 slots be taken before the walk would reach them again.
	for (; p->rx_cur != p->rx_dirty + SIS190_RING; p->rx_cur++) {
		unsigned int slot = p->rx_cur % SIS190_RING;
		sis190_desc* desc = &p->rx_ring[slot];
		if (volatile_status(desc) & SIS190_OWN)
			break;
		io_buffer* iobuf = p->rx_buf[slot];
		if (!iobuf)
			break;
		// The size word may be read only after the owner bit was seen clear; an earlier load could
		// return the value from before the chip wrote it.
		rmb();
		// A word of 0x00010040 passes the checks below with a length of 64, of which 60 bytes go
		// up without the CRC.
		uint32_t word = desc->size_status;
		uint32_t length = word & 0xffff;
		// The length counts the CRC.
		if (((word >> 16) & 0xff) != 1 || length < 4 || length - 4 > SIS190_RX_BUFFER) {
			p->rx_bad++;
			// The buffer stays in its slot and goes straight back to the chip, so a bad frame
			// costs no allocation.
			give_rx(desc);
			continue;
		}
		// The descriptor is disabled before its buffer goes to the core, so that it no longer
		// points at memory the ring has given up.
		unusable(desc);
		p->rx_buf[slot] = nullptr;
		io_buffer_put(iobuf, length - 4);
		net_device_receive(netdev, iobuf);
	}
	p->rx_dirty += fill_rx(p, p->rx_dirty, p->rx_cur);
}

void sis190_poll(net_device* netdev) {
	sis190_private* p = priv_of(netdev);
	if (!p->tx_ring || p->stuck)
		return;
	// The bits found here are acknowledged before the rings are walked, so a frame that finishes
	// during the walk raises its bit again for the next poll.
	uint32_t status = reg(p, SIS190_INT_STATUS);
	// All ones is what a device missing from the bus reads as, so none of those bits stands for an
	// event.
	if (status == 0 || status == 0xffffffffu)
		return;
	set(p, SIS190_INT_STATUS, status);
	if ((status & SIS190_INT_LINK) || !netdev_link_ok(netdev))
		link_task(p);
	if (status & SIS190_INT_RX)
		receive(p, netdev);
	if (status & SIS190_INT_TX) {
		// Frames are reaped in ring order, and the first slot the chip still owns ends the walk. A
		// cleared tx_buf entry is what lets transmit use the slot again.
		for (; p->tx_dirty != p->tx_cur; p->tx_dirty++) {
			unsigned int slot = p->tx_dirty % SIS190_RING;
			uint32_t tx_status = volatile_status(&p->tx_ring[slot]);
			io_buffer* iobuf = p->tx_buf[slot];
			if ((tx_status & SIS190_OWN) || !iobuf)
				break;
			p->tx_buf[slot] = nullptr;
			net_device_transmit_complete(netdev, iobuf, (tx_status & SIS190_TX_ERRORS) ? ERR(EINVAL, 3) : 0);
		}
	}
}

void sis190_irq(net_device* netdev, int enable) {
	sis190_private* p = priv_of(netdev);
	set(p, SIS190_INT_STATUS, 0xffffffffu);
	set(p, SIS190_INT_MASK, enable ? SIS190_INT_ENABLED : 0);
	flush(p);
}

constinit const net_device_operations sis190_operations = {
	sis190_open, sis190_close, sis190_transmit, sis190_poll, sis190_irq,
};

struct known_phy {
	uint16_t id2, id3;
	uint8_t type;
	uint32_t feature;
	const char* name;
};

// The low four bits of the second id are 0 in this table because find_phys masks the revision out:
// 0x0cc2 is compared as 0x0cc0.
constexpr known_phy KNOWN_PHYS[] = {
	{ 0x004d, 0xd010, SIS190_PHY_LAN, 0, "Atheros PHY" },
	{ 0x004d, 0xd020, SIS190_PHY_LAN, 0, "Atheros PHY AR8012" },
	{ 0x0020, 0x60c0, SIS190_PHY_LAN, SIS190_FEATURE_BCM5461, "Broadcom PHY BCM5461" },
	{ 0x0143, 0xbc70, SIS190_PHY_LAN, 0, "Broadcom PHY AC131" },
	{ 0x0282, 0xf010, SIS190_PHY_LAN, 0, "Agere PHY ET1101B" },
	{ 0x0141, 0x0cc0, SIS190_PHY_LAN, SIS190_FEATURE_88E1111, "Marvell PHY 88E1111" },
	{ 0x0000, 0x8200, SIS190_PHY_LAN, 0, "Realtek PHY RTL8201" },
};

void free_phys(sis190_private* p) {
	// The walk keeps the next entry at hand, because the current one is freed inside the loop.
	list_for_each_entry_safe(phy, tmp, &p->phys, sis190_phy, list) {
		list_del(&phy->list);
		free(phy);
	}
}

const uint16_t BRIDGE_IDS[] = { 0x0965, 0x0966, 0x0968 };

// Searches the devices under the same parent as the controller, and returns null if there is no
// parent or no listed bridge.
pci_device* find_bridge(pci_device* pci) {
	device* parent = pci->dev.parent;
	if (!parent)
		return nullptr;
	list_for_each_entry(dev, &parent->children, device, siblings) {
		pci_device* other = container_of(dev, pci_device, dev);
		if (other == pci || other->vendor != 0x1039)
			continue;
		for (uint16_t id : BRIDGE_IDS)
			if (other->device_id == id)
				return other;
	}
	return nullptr;
}

// Reads the address from CMOS bytes 9 to 14. Bit 1 of the bridge's configuration register 0x48 is
// cleared for the duration, and the saved value is written back before the return. Bit 7 of byte
// 0x12 sets the option feature.
int mac_from_cmos(sis190_private* p, net_device* netdev) {
	pci_device* bridge = find_bridge(p->pci);
	if (!bridge)
		return ERR(EIO, 2);
	uint8_t saved = 0, value = 0;
	(void)pci_read_config_byte(bridge, 0x48, &saved);
	(void)pci_write_config_byte(bridge, 0x48, static_cast<uint8_t>(saved & ~0x02u));
	timer_delay_us(50);
	(void)pci_read_config_byte(bridge, 0x48, &value);
	for (unsigned int i = 0; i < ETH_ALEN; i++) {
		outb(static_cast<uint8_t>(9 + i), CMOS_INDEX);
		netdev->hw_addr[i] = inb(CMOS_DATA);
	}
	outb(0x12, CMOS_INDEX);
	if (inb(CMOS_DATA) & 0x80)
		p->features |= SIS190_FEATURE_OPTION;
	(void)pci_write_config_byte(bridge, 0x48, saved);
	return 0;
}

int read_mac(sis190_private* p, net_device* netdev) {
	uint32_t signature = eeprom_read(p, 0);
	// A first word of 0 or 0xffff means that the EEPROM holds no address. Bit 0 of configuration
	// register 0x73 then decides whether CMOS is tried.
	if (signature != 0 && signature != 0xffff) {
		for (unsigned int i = 0; i < 3; i++) {
			uint32_t word = eeprom_read(p, 3 + i);
			// Each word carries two address bytes, low byte first: 0x3412 gives 0x12 and then
			// 0x34.
			netdev->hw_addr[2 * i] = static_cast<uint8_t>(word);
			netdev->hw_addr[2 * i + 1] = static_cast<uint8_t>(word >> 8);
		}
		if (eeprom_read(p, 2) & 0x80)
			p->features |= SIS190_FEATURE_OPTION;
		return 0;
	}
	uint8_t config = 0;
	(void)pci_read_config_byte(p->pci, 0x73, &config);
	if (config & 0x01)
		return mac_from_cmos(p, netdev);
	return ERR(EIO, 3);
}

int find_phys(sis190_private* p) {
	for (uint32_t address = 0; address < 32; address++) {
		uint16_t status = mii_read_latched(p, address, 1);
		// An address where no PHY answers reads as all zeros or all ones.
		if (status == 0 || status == 0xffff)
			continue;
		auto* phy = static_cast<sis190_phy*>(malloc_zeroed(sizeof(sis190_phy)));
		if (!phy) {
			free_phys(p);
			return ERR(ENOMEM, 3);
		}
		phy->address = address;
		phy->status = status;
		phy->id[0] = mii_read(p, address, 2);
		phy->id[1] = mii_read(p, address, 3);
		phy->type = SIS190_PHY_UNKNOWN;
		for (const known_phy& k : KNOWN_PHYS) {
			if (k.id2 == phy->id[0] && k.id3 == (phy->id[1] & 0xfff0)) {
				phy->type = k.type;
				if (k.type == SIS190_PHY_MIX)
					phy->type = (status & 0x6000) ? SIS190_PHY_LAN : SIS190_PHY_HOME;
				p->features |= k.feature;
				break;
			}
		}
		// Adding at the front makes the list run from the highest address down, which is the order
		// choose_phy sees.
		list_push_front(&phy->list, &p->phys);
	}
	if (list_empty(&p->phys))
		return ERR(EIO, 4);
	return 0;
}

// Picks the first recognised PHY that has a link. The others are isolated from the bus (0x0400)
// with negotiation enabled (0x1000). If none qualifies, a home PHY is preferred, then a LAN one,
// then the first in the list, which find_phys guarantees is not empty.
void choose_phy(sis190_private* p) {
	sis190_phy* chosen = nullptr;
	sis190_phy* home = nullptr;
	sis190_phy* lan = nullptr;
	list_for_each_entry(phy, &p->phys, sis190_phy, list) {
		uint16_t status = mii_read_latched(p, phy->address, 1);
		if (!chosen && (status & 0x0004) && phy->type != SIS190_PHY_UNKNOWN) {
			chosen = phy;
			continue;
		}
		mii_write(p, phy->address, 0, mii_read(p, phy->address, 0) | 0x1400u);
		if (phy->type == SIS190_PHY_HOME)
			home = phy;
		else if (phy->type == SIS190_PHY_LAN)
			lan = phy;
	}
	if (!chosen)
		chosen = home ? home : lan ? lan : list_entry(p->phys.next, sis190_phy, list);
	p->phy_address = chosen->address;
	// A PHY chosen as a fallback was isolated in the loop above, so the isolate bit has to be
	// cleared again.
	mii_write(p, chosen->address, 0, mii_read(p, chosen->address, 0) & ~0x0400u);
	(void)mii_read_latched(p, chosen->address, 1);
}

// Frees neither the PHY list nor the rings; callers must deal with those first, because the
// pointers to them live in the device's private data.
void release(pci_device* pci, net_device* netdev) {
	sis190_private* p = priv_of(netdev);
	if (p->regs)
		pci_platform_iounmap(const_cast<uint8_t*>(p->regs));
	p->regs = nullptr;
	pci_set_drvdata(pci, nullptr);
	netdev_init(netdev, &null_net_device_operations);
	netdev_put(netdev);
}

} // namespace

int sis190_probe(pci_device* pci) {
	net_device* netdev = ethernet_device_alloc(sizeof(sis190_private));
	if (!netdev)
		return ERR(ENOMEM, 4);
	netdev->dev = &pci->dev;
	pci_set_drvdata(pci, netdev);
	sis190_private* p = priv_of(netdev);
	memset(p, 0, sizeof(*p));
	p->pci = pci;
	p->netdev = netdev;
	p->dma = &pci->dma;
	list_init(&p->phys);
	netdev_init(netdev, &null_net_device_operations);

	pci_enable_device(pci);
	dma_set_address_mask(p->dma, 0xffffffffull);
	int rc;
	p->regs = pci->membase ? static_cast<volatile uint8_t*>(pci_platform_ioremap(pci, pci->membase, SIS190_REGS))
			       : nullptr;
	if (!p->regs) {
		rc = ERR(EIO, 1);
		goto err;
	}
	soft_reset(p);
	netdev_init(netdev, &sis190_operations);
	rc = read_mac(p, netdev);
	if (rc == 0)
		rc = find_phys(p);
	if (rc != 0)
		goto err;
	choose_phy(p);
	if (p->features & SIS190_FEATURE_88E1111) {
		bool option = p->features & SIS190_FEATURE_OPTION;
		mii_write(p, p->phy_address, 0x1b, option ? 0x808b : 0x808f);
		timer_delay_us(200);
		mii_write(p, p->phy_address, 0x14, option ? 0x0ce1 : 0x0c60);
		timer_delay_us(200);
	}
	rc = net_device_register(netdev);
	if (rc != 0) {
		free_phys(p);
		goto err;
	}
	// Keeps the low byte and offers 10 and 100 Mbps in both duplex modes: 0x0de1 becomes 0x01e1.
	// Register 9 then adds gigabit full duplex, and 0x9200 resets the PHY with negotiation enabled
	// and restarted. The link_task call below first waits for that reset to end.
	mii_write(p, p->phy_address, 4, (mii_read(p, p->phy_address, 4) & 0xffu) | 0x01e0u);
	mii_write(p, p->phy_address, 9, 0x0200);
	mii_write(p, p->phy_address, 0, 0x9200);
	link_task(p);
	return 0;
err:
	release(pci, netdev);
	return rc;
}

void sis190_remove(pci_device* pci) {
	auto* netdev = static_cast<net_device*>(pci_get_drvdata(pci));
	sis190_private* p = priv_of(netdev);
	free_phys(p);
	// The chip is reset, with its interrupts masked, before the core lets go of the device.
	soft_reset(p);
	net_device_unregister(netdev);
	// A chip that never confirmed its stop keeps its memory for good.
	if (!release_stuck(p)) {
		p->tx_ring = p->rx_ring = nullptr;
		for (auto& iobuf : p->rx_buf)
			iobuf = nullptr;
	}
	release(pci, netdev);
}

// Claims the bridge without touching it; mac_from_cmos finds it through the device tree on its
// own.
int sis190_bridge_probe(pci_device*) { return 0; }

void sis190_bridge_remove(pci_device*) {}

namespace {

constinit const pci_device_id sis190_ids[] = {
	PCI_ROM(0x1039, 0x0190, "sis190", "sis190", 0),
	PCI_ROM(0x1039, 0x0191, "sis191", "sis191", 0),
};

constinit const pci_device_id sis190_bridge_ids[] = {
	PCI_ROM(0x1039, 0x0965, nullptr, nullptr, 0),
	PCI_ROM(0x1039, 0x0966, nullptr, nullptr, 0),
	PCI_ROM(0x1039, 0x0968, nullptr, nullptr, 0),
};

} // namespace

TABLE_ENTRY(pci_drivers, PCI_DRIVER_KEY_NORMAL) pci_driver sis190_driver = {
	sis190_ids, sizeof(sis190_ids) / sizeof(sis190_ids[0]), 0, 0, sis190_probe, sis190_remove,
};

TABLE_ENTRY(pci_drivers, PCI_DRIVER_KEY_NORMAL) pci_driver sis190_bridge_driver = {
	sis190_bridge_ids, sizeof(sis190_bridge_ids) / sizeof(sis190_bridge_ids[0]), 0, 0, sis190_bridge_probe,
	sis190_bridge_remove,
};

} // namespace nimb
