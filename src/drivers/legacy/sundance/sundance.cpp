// Sundance: the EEPROM, the MII, the probe's media and duplex set-up, the
// descriptor lists and the data path.
#include "drivers/legacy/sundance/sundance.h"

#include "core/format.h"
#include "core/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "drivers/bus/pci.h"
#include "drivers/legacy/dma32.h"
#include "drivers/legacy/legacy_pci.h"
#include "net/ethernet.h"

namespace nimb {

// Runs one adapter by polling, with its state in this single record and its descriptors and
// buffers in one DMA block. The probe reads the station address, finds the PHYs, allocates the
// block, resets the chip and only then programs lists, address, filters and duplex, in that order
// because the reset comes before the chip learns of any memory. Receiving walks a ring of
// descriptors and hands each back after copying its frame. Sending reuses one descriptor and waits
// for it to finish. Disabling stops the chip before the block is released.
constinit sundance_state sundance_static = {};

namespace {

uint16_t rd16(sundance_state* sp, uint16_t reg) { return inw(static_cast<uint16_t>(sp->io_base + reg)); }
uint32_t rd32(sundance_state* sp, uint16_t reg) { return inl(static_cast<uint16_t>(sp->io_base + reg)); }
void wr8(sundance_state* sp, uint8_t value, uint16_t reg) { outb(value, static_cast<uint16_t>(sp->io_base + reg)); }
void wr16(sundance_state* sp, uint16_t value, uint16_t reg) {
	outw(value, static_cast<uint16_t>(sp->io_base + reg));
}
void wr32(sundance_state* sp, uint32_t value, uint16_t reg) {
	outl(value, static_cast<uint16_t>(sp->io_base + reg));
}

// The management register, each write followed by a read as a delay.
void mii_out(sundance_state* sp, uint8_t value) {
	wr8(sp, value, SUNDANCE_MII);
	inb(static_cast<uint16_t>(sp->io_base + SUNDANCE_MII));
}
uint8_t mii_in(sundance_state* sp) { return inb(static_cast<uint16_t>(sp->io_base + SUNDANCE_MII)); }

constexpr uint8_t MDIO_CLK = 0x1, MDIO_DATA = 0x2, MDIO_DRIVE = 0x4;

void mii_send(sundance_state* sp, uint32_t value, unsigned int bits) {
	for (int i = static_cast<int>(bits) - 1; i >= 0; i--) {
		// Each bit is presented with the clock low and then repeated with the clock high, the
		// highest bit first.
		uint8_t out = (value >> i) & 1 ? MDIO_DRIVE | MDIO_DATA : MDIO_DRIVE;
		mii_out(sp, out);
		mii_out(sp, out | MDIO_CLK);
	}
}

// Sends 32 ones ahead of a management frame, unless find_phys() learned that the PHYs can do
// without.
void mii_preamble(sundance_state* sp) {
	if (!sp->preamble_required)
		return;
	for (unsigned int i = 0; i < 32; i++) {
		mii_out(sp, MDIO_DRIVE | MDIO_DATA);
		mii_out(sp, MDIO_DRIVE | MDIO_DATA | MDIO_CLK);
	}
}

sundance_state* state_of(legacy_nic* nic) { return static_cast<sundance_state*>(nic->driver_priv); }

uint32_t device_address(sundance_state* sp, const void* p) {
	// The narrowing loses nothing, as the block comes from the 32-bit DMA allocator. The pointer
	// must lie inside that block.
	return static_cast<uint32_t>(dma_address(&sp->area_map, p));
}

// Rings the adapter may still write, its reset never having completed.
constinit legacy_dma_keep sundance_kept = {};

// Starts a new reset on each call and then waits for it, about one millisecond a poll. It takes
// the I/O base and not the state record because it also serves as the callback of
// legacy_dma_release().
bool reset_done(uint16_t io_base) {
	outw(SUNDANCE_GLOBAL_RESET, static_cast<uint16_t>(io_base + SUNDANCE_RESET));
	for (unsigned int i = 0; i < SUNDANCE_RESET_POLLS; i++) {
		if (!(inl(static_cast<uint16_t>(io_base + SUNDANCE_ASIC)) & SUNDANCE_ASIC_RESET_BUSY))
			return true;
		timer_delay_ms(1);
	}
	return false;
}

} // namespace

uint16_t sundance_eeprom_read(sundance_state* sp, unsigned int word) {
	// Only the low eight bits of the word number reach the command.
	wr16(sp, static_cast<uint16_t>(SUNDANCE_EE_READ | (word & 0xff)), SUNDANCE_EE_CTRL);
	for (unsigned int i = 0; i < SUNDANCE_EE_POLLS; i++) {
		if (!(rd16(sp, SUNDANCE_EE_CTRL) & SUNDANCE_EE_BUSY))
			return rd16(sp, SUNDANCE_EE_DATA);
		// Polls at full speed and pauses for 1 us only once in 1024 reads.
		if (i % 1024 == 1023)
			timer_delay_us(1);
	}
	// A timeout gives zero, which callers cannot tell from a stored zero.
	return 0;
}

uint16_t sundance_mdio_read(sundance_state* sp, unsigned int phy, unsigned int reg) {
	mii_preamble(sp);
	// Only the low 16 bits go out: two ones, start 01, read 10, then five bits each of PHY and
	// register. PHY 1, register 1 is sent as 0xd821.
	mii_send(sp, 0xf6u << 10 | (phy & 0x1f) << 5 | (reg & 0x1f), 16);
	uint32_t bits = 0;
	// Of the 19 bits sampled, the first two cover the turnaround and the last is a spare clock.
	// Shifting right by one and masking leaves the 16 data bits.
	for (unsigned int i = 0; i < 19; i++) {
		mii_out(sp, 0);
		bits = bits << 1 | ((mii_in(sp) & MDIO_DATA) ? 1 : 0);
		mii_out(sp, MDIO_CLK);
	}
	return static_cast<uint16_t>((bits >> 1) & 0xffff);
}

void sundance_mdio_write(sundance_state* sp, unsigned int phy, unsigned int reg, uint16_t value) {
	mii_preamble(sp);
	// Start 01, write 01, PHY, register, turnaround 10 and the value make one 32-bit word. Writing
	// 0x2100 to register 0 of PHY 1 sends 0x50822100.
	mii_send(sp, 0x5002u << 16 | (phy & 0x1f) << 23 | (reg & 0x1f) << 18 | value, 32);
	// Two clocks with the line released.
	for (unsigned int i = 0; i < 2; i++) {
		mii_out(sp, 0);
		mii_out(sp, MDIO_CLK);
	}
}

int sundance_poll(legacy_nic* nic, int retrieve) {
	sundance_state* sp = state_of(nic);
	// The mask works as a wrap only while the ring size is a power of two.
	unsigned int index = sp->rx_index & (SUNDANCE_RX_RING - 1);
	sundance_desc* d = &sp->area->rx[index];
	// Taken once, so that the error and length tests below judge the same value.
	uint32_t status = d->status;
	if (!(status & SUNDANCE_RX_DONE))
		return 0;
	// A mere check changes nothing, so the frame is still there for the call that retrieves it.
	if (!retrieve)
		return 1;
	wr16(sp, rd16(sp, SUNDANCE_INT_STATUS), SUNDANCE_INT_STATUS);
	uint32_t length = status & SUNDANCE_RX_LENGTH;
	// Stays zero for a bad frame. Its descriptor is still recycled and the index moves on, so one
	// bad frame cannot stall the ring.
	int delivered = 0;
	if (status & SUNDANCE_RX_ERRORS) {
		sp->rx_errors++;
	} else if (length < ETH_HLEN || length > LEGACY_PACKET_MAX) {
		// The length field reaches 8191: anything but a frame is given
		// back unread.
		sp->rx_bad_length++;
	} else {
		nic->packet_len = length;
		memcpy(nic->packet, sp->area->rx_buffer[index], length);
		delivered = 1;
	}
	d->addr = device_address(sp, sp->area->rx_buffer[index]);
	d->length = SUNDANCE_LAST_FRAG | SUNDANCE_BUFFER_SIZE;
	// Clearing the status gives the descriptor back to the adapter. It comes last, after the frame
	// has been copied and the address and length renewed, since the buffer may be overwritten from
	// here on.
	d->status = 0;
	sp->rx_index = static_cast<uint8_t>((index + 1) % SUNDANCE_RX_RING);
	wr16(sp, SUNDANCE_INT_ACK, SUNDANCE_INT_STATUS);
	return delivered;
}

void sundance_transmit(legacy_nic* nic, const uint8_t* destination, uint16_t type, uint32_t size,
	const uint8_t* data) {
	sundance_state* sp = state_of(nic);
	// Leaves room for the Ethernet header in the fixed buffer. An oversized send is counted and
	// dropped before the hardware is touched.
	if (size > SUNDANCE_BUFFER_SIZE - ETH_HLEN) {
		sp->tx_dropped++;
		return;
	}
	sundance_dma_area* a = sp->area;
	// The transmitter is off while the shared buffer and descriptor are rewritten, and goes on
	// again only when the list address is in place.
	wr16(sp, SUNDANCE_TX_DISABLE, SUNDANCE_MAC_CTRL1);
	uint8_t* frame = a->tx_buffer;
	uint32_t length = legacy_build_frame(frame, destination, nic->hw_addr, type, size, data) & 0xfff;
	a->tx[0].status = 1;
	a->tx[0].addr = device_address(sp, a->tx_buffer);
	a->tx[0].length = SUNDANCE_LAST_FRAG | length;
	wr32(sp, device_address(sp, &a->tx[0]), SUNDANCE_TX_LIST);
	wr16(sp, SUNDANCE_TX_ENABLE, SUNDANCE_MAC_CTRL1);
	wr16(sp, 0, SUNDANCE_REG_46);
	bool done = false;
	// Sending is synchronous, which is why one buffer is enough: the next call cannot start until
	// this one has seen the done bit or waited about SUNDANCE_TX_WAIT_MS milliseconds.
	for (unsigned int i = 0; i <= SUNDANCE_TX_WAIT_MS; i++) {
		if (a->tx[0].status & SUNDANCE_TX_DONE) {
			done = true;
			break;
		}
		timer_delay_ms(1);
	}
	if (!done) {
		printf("TX Time Out");
		sp->tx_timeouts++;
	}
	// Also reached after a timeout, so the transmitter is told to stop before the buffer is used
	// again.
	wr16(sp, SUNDANCE_TX_DISABLE, SUNDANCE_MAC_CTRL1);
}

void sundance_irq(legacy_nic* nic, legacy_irq_action action) {
	sundance_state* sp = state_of(nic);
	// Forcing an interrupt leaves the enable register as it was.
	if (action == LEGACY_IRQ_FORCE) {
		wr16(sp, SUNDANCE_FORCE_IRQ, SUNDANCE_ASIC);
		return;
	}
	uint16_t enable = static_cast<uint16_t>(rd16(sp, SUNDANCE_INT_STATUS) & SUNDANCE_INT_MASK);
	if (action == LEGACY_IRQ_ENABLE)
		enable |= SUNDANCE_INT_ENABLED;
	wr16(sp, enable, SUNDANCE_INT_ENABLE);
}

void sundance_disable(legacy_nic* nic, void*) {
	sundance_state* sp = state_of(nic);
	// Interrupts and the MAC are turned off first, so that little is still going on when the reset
	// is tried.
	wr16(sp, 0, SUNDANCE_INT_ENABLE);
	wr16(sp, SUNDANCE_ALL_DISABLE, SUNDANCE_MAC_CTRL1);
	// Confirmed stopped by a completed reset before the lists go.
	void* area = sp->area;
	legacy_dma_release(&sundance_kept, &area, &sp->area_map, sizeof(*sp->area), sp->io_base, reset_done);
	// The record is static and outlives the adapter, so the stale pointer must not stay in it.
	sp->area = nullptr;
}

namespace {

constinit const legacy_nic_operations sundance_operations = {
	legacy_nic_connect_stub, sundance_poll, sundance_transmit, sundance_irq,
};

void find_phys(sundance_state* sp) {
	// Full preambles are used during the scan, as it is not yet known whether the PHYs can do
	// without them.
	sp->preamble_required = true;
	bool all_suppress = true;
	// Tries addresses 1 to 31 and stops early once the table is full. A status of zero or all ones
	// means that nothing answered.
	for (unsigned int phy = 1; phy < 32 && sp->phy_count < SUNDANCE_MAX_PHYS; phy++) {
		uint16_t status = sundance_mdio_read(sp, phy, 1);
		if (status == 0 || status == 0xffff)
			continue;
		// The first PHY found is the one used later, so the advertisement is read from it alone.
		if (sp->phy_count == 0)
			sp->advertising = sundance_mdio_read(sp, phy, 4);
		sp->phys[sp->phy_count++] = static_cast<uint8_t>(phy);
		// Status bit 0x40 says that a PHY accepts frames without a preamble. The PHYs share the
		// management lines, so a single one lacking it keeps the preamble for them all.
		if (!(status & 0x40))
			all_suppress = false;
	}
	if (!sp->phy_count)
		printf("%s: No MII transceiver found!\n", sp->name);
	else if (all_suppress)
		sp->preamble_required = false;
	// With no PHY found this is address 0, from the cleared record.
	sp->phy = sp->phys[0];
}

void set_up_lists(sundance_state* sp) {
	sundance_dma_area* a = sp->area;
	// Each descriptor links to the next and the last to the first, so the adapter can go round
	// without the list being restarted. A zero status marks a buffer as free to fill.
	for (unsigned int i = 0; i < SUNDANCE_RX_RING; i++)
		a->rx[i] = { device_address(sp, &a->rx[(i + 1) % SUNDANCE_RX_RING]), 0, device_address(sp, a->rx_buffer[i]),
			SUNDANCE_LAST_FRAG | SUNDANCE_BUFFER_SIZE };
	a->tx[0] = { 0, 0, device_address(sp, a->tx_buffer), 0 };
	a->tx[1] = { 0, 0, 0, SUNDANCE_LAST_FRAG | SUNDANCE_BUFFER_SIZE };
	// The software index and the list address given to the chip must both start at descriptor 0,
	// or polling would watch the wrong one.
	sp->rx_index = 0;
	wr32(sp, device_address(sp, &a->rx[0]), SUNDANCE_RX_LIST);
}

void write_duplex(sundance_state* sp, bool full) {
	uint16_t ctrl0 = rd16(sp, SUNDANCE_MAC_CTRL0);
	wr16(sp, static_cast<uint16_t>(full ? ctrl0 | SUNDANCE_FULL_DUPLEX : ctrl0), SUNDANCE_MAC_CTRL0);
}

void check_duplex(sundance_state* sp) {
	if (!(sp->media & SUNDANCE_MEDIA_AUTONEG)) {
		// The forced full duplex reaches the MAC too.
		if (sp->full_duplex)
			write_duplex(sp, true);
		return;
	}
	uint16_t partner = sundance_mdio_read(sp, sp->phy, 5);
	uint16_t common = static_cast<uint16_t>(partner & sp->advertising);
	// Judged by the modes both ends offer. A partner value of 0x45e1 with 0x01e1 advertised leaves
	// 0x1e1, so 100 Mbit/s.
	sp->speed = (common & 0x180) ? 100 : 10;
	// All ones means that no PHY answered, so the duplex setting is left alone.
	if (partner == 0xffff)
		return;
	// 100 Mbit/s full duplex decides at once; 10 Mbit/s full duplex counts only when no 100 Mbit/s
	// mode is shared. Common bits 0x61 give full duplex, while 0xe1 gives half, because 100 Mbit/s
	// half takes precedence.
	bool full = (common & 0x100) || (common & 0x1c0) == 0x40;
	if (full != sp->full_duplex) {
		sp->full_duplex = full;
		write_duplex(sp, full);
	}
}

int sundance_legacy_probe(legacy_nic* nic, void* hwdev) {
	auto* pci = static_cast<pci_device*>(hwdev);
	sundance_state* sp = &sundance_static;
	*sp = sundance_state{};
	// The port helpers take 16-bit addresses, so a base of zero or above 0xffff is refused. So is
	// a new start while memory kept from an earlier unfinished reset is not clear.
	if (!pci->ioaddr || pci->ioaddr > 0xffff || !legacy_dma_keep_clear(&sundance_kept))
		return 0;
	sp->io_base = static_cast<uint16_t>(pci->ioaddr & ~3ull);
	sp->name = pci->id ? pci->id->name : "sundance";
	nic->driver_priv = sp;
	printf(" sundance: Found %s Vendor=0x%hX Device=0x%hX\n", sp->name, pci->vendor, pci->device_id);
	uint8_t mac[ETH_ALEN];
	for (unsigned int i = 0; i < 3; i++) {
		// Words 0x10 to 0x12 hold the station address, the earlier byte in the low half.
		uint16_t w = sundance_eeprom_read(sp, 0x10 + i);
		mac[2 * i] = static_cast<uint8_t>(w);
		mac[2 * i + 1] = static_cast<uint8_t>(w >> 8);
	}
	pci_enable_device(pci);
	sp->frame_size = 1514;
	pci_read_config_byte(pci, PCI_REVISION, &sp->revision);

	find_phys(sp);
	sp->media = SUNDANCE_MEDIA_AUTONEG | SUNDANCE_MEDIA_FLOW_CONTROL;
	if ((rd32(sp, SUNDANCE_ASIC) & SUNDANCE_ASIC_FORCED_MEDIA) && (sp->media & SUNDANCE_MEDIA_AUTONEG)) {
		sp->full_duplex = true;
		sp->speed = 100;
		sp->media &= static_cast<uint8_t>(~SUNDANCE_MEDIA_AUTONEG);
		// Sets 100 Mbit/s and full duplex with the negotiation bit clear. The MAC's own duplex bit
		// waits for check_duplex(), which runs after the reset.
		sundance_mdio_write(sp, sp->phy, 0, 0x2000 | 0x100);
		printf("Override speed=%d, %s duplex\n", sp->speed, "Full");
	}

	// The lists, where the adapter's 32-bit addresses reach.
	sp->area = static_cast<sundance_dma_area*>(
		legacy_dma_alloc32(pci, &sp->area_map, sizeof(sundance_dma_area), 16));
	if (!sp->area)
		return 0;
	// The chip has not been given the block's address yet, so a failure here can free it directly
	// and need not keep it as the disable path may.
	if (!reset_done(sp->io_base)) {
		// A chip that never leaves its reset is not taken on.
		dma_buffer_free(&sp->area_map, sp->area, sizeof(*sp->area));
		sp->area = nullptr;
		return 0;
	}
	set_up_lists(sp);
	for (unsigned int i = 0; i < 3; i++)
		wr16(sp, static_cast<uint16_t>(mac[2 * i] | mac[2 * i + 1] << 8), static_cast<uint16_t>(SUNDANCE_STATION + 2 * i));
	// With the frame size set above, this writes 1514 + 14 = 1528, and the large-frame switch
	// below is not used.
	wr16(sp, static_cast<uint16_t>(sp->frame_size + 14), SUNDANCE_MAX_FRAME);
	if (sp->frame_size > 0x7ff)
		wr32(sp, rd32(sp, SUNDANCE_ASIC) | SUNDANCE_ASIC_LARGE_FRAMES, SUNDANCE_ASIC);
	// Sets each bit of the 64-bit multicast hash, so that no group address is filtered out by it.
	for (unsigned int i = 0; i < 4; i++)
		wr16(sp, 0xffff, static_cast<uint16_t>(SUNDANCE_HASH + 2 * i));
	wr8(sp, 7, SUNDANCE_RX_MODE);
	wr16(sp, 0, SUNDANCE_REG_18);
	wr16(sp, 100, SUNDANCE_REG_16);
	if (sp->revision >= 0x14)
		wr8(sp, 1, SUNDANCE_DEBUG);
	wr16(sp, SUNDANCE_RX_TX_ENABLE, SUNDANCE_MAC_CTRL1);

	// Runs after the reset and before the flow control test, which depends on the duplex settled
	// here.
	check_duplex(sp);
	// Pause frames are defined for full-duplex links only.
	if ((sp->media & SUNDANCE_MEDIA_FLOW_CONTROL) && sp->full_duplex) {
		wr16(sp, static_cast<uint16_t>(rd16(sp, SUNDANCE_HASH + 6) | 0x200), SUNDANCE_HASH + 6);
		wr16(sp, static_cast<uint16_t>(rd16(sp, SUNDANCE_MAC_CTRL0) | SUNDANCE_FLOW_CONTROL), SUNDANCE_MAC_CTRL0);
	}
	printf("%dMbps, %s-Duplex\n", sp->speed, sp->full_duplex ? "Full" : "Half");
	// The wrapper's record gets its address and operations only when nothing can fail any more.
	memcpy(nic->hw_addr, mac, ETH_ALEN);
	nic->ops = &sundance_operations;
	nic->irq = pci->irq;
	nic->io_base = sp->io_base;
	return 1;
}

constinit const pci_device_id sundance_pci_ids[] = {
	PCI_ROM(0x13f0, 0x0201, "sundance", "ST201 Sundance 'Alta' based Adaptor", 0),
	PCI_ROM(0x1186, 0x1002, "dfe530txs", "D-Link DFE530TXS (Sundance ST201 Alta)", 0),
	PCI_ROM(0x13f0, 0x0200, "ip100a", "IC+ IP100A", 0),
};

} // namespace

// The wrapper runs sundance_legacy_probe() and is also given sundance_disable(), the same routine
// that removal passes, so both ways out stop the chip alike.
int sundance_pci_probe(pci_device* pci) {
	return legacy_nic_attach(pci, legacy_pci_set_drvdata, &pci->dev, sundance_legacy_probe, sundance_disable);
}

void sundance_pci_remove(pci_device* pci) {
	legacy_nic_detach(pci, legacy_pci_get_drvdata, sundance_disable);
}

TABLE_ENTRY(pci_drivers, PCI_DRIVER_KEY_NORMAL) pci_driver sundance_driver = {
	sundance_pci_ids, sizeof(sundance_pci_ids) / sizeof(sundance_pci_ids[0]), 0, 0, sundance_pci_probe,
	sundance_pci_remove,
};

} // namespace nimb
