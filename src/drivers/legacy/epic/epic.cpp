// SMC EPIC/100: the MII, the rings and the data path.
#include "drivers/legacy/epic/epic.h"

#include "core/format.h"
#include "core/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "drivers/bus/pci.h"
#include "drivers/legacy/dma32.h"
#include "drivers/legacy/legacy_pci.h"
#include "net/ethernet.h"

namespace nimb {

// Runs the adapter from two descriptor rings in one DMA area, with a status bit that says who owns
// each descriptor. The probe resets the chip, reads the station address, looks for PHYs, allocates
// the area and calls epic_init, which builds the rings and starts reception. Polling and
// transmitting then walk the rings with free-running counters taken modulo the ring size. A
// transmit that meets a descriptor still owned by the adapter resets the chip and goes through
// epic_init again. All of this works on a single static state, cleared at each probe.
constinit epic_state epic_static = {};

namespace {

uint32_t rd(epic_state* ep, uint16_t reg) { return inl(static_cast<uint16_t>(ep->io_base + reg)); }
void wr(epic_state* ep, uint32_t value, uint16_t reg) { outl(value, static_cast<uint16_t>(ep->io_base + reg)); }

epic_state* state_of(legacy_nic* nic) { return static_cast<epic_state*>(nic->driver_priv); }

// The cut to 32 bits holds because the area comes from legacy_dma_alloc32.
uint32_t device_address(epic_state* ep, const void* p) { return static_cast<uint32_t>(dma_address(&ep->area_map, p)); }

// Lives outside epic_state because the probe clears that; the probe gives up while
// legacy_dma_keep_clear reports false for it.
constinit legacy_dma_keep epic_kept = {};

// The soft reset stops both DMA engines; the registers offer no stop
// status, so the reset (and a millisecond for it to take) is the
// confirmation.
bool reset_stops(uint16_t io_base) {
	outl(EPIC_SOFT_RESET, static_cast<uint16_t>(io_base + EPIC_GENCTL));
	timer_delay_ms(1);
	return true;
}

} // namespace

uint16_t epic_mii_read(epic_state* ep, unsigned int phy, unsigned int reg) {
	// PHY number from bit 9, register from bit 4, and bit 0 starts the read and stays set while it
	// runs: PHY 3, register 5 is 0x600 | 0x50 | 1 = 0x651.
	wr(ep, (phy & 0x1f) << 9 | (reg & 0x1f) << 4 | 1, EPIC_MII_CTRL);
	for (unsigned int i = 0; i < EPIC_MII_POLLS; i++) {
		if (!(rd(ep, EPIC_MII_CTRL) & 1))
			break;
		// Time passes now and then, so that the platform's clock goes on.
		if (i % 1024 == 1023)
			timer_delay_us(1);
	}
	// Reached after a time-out too, with whatever the data register then holds.
	return static_cast<uint16_t>(rd(ep, EPIC_MII_DATA));
}

// Rebuilds everything from the start, so it serves both the probe and the recovery in
// epic_transmit, which must reset the chip first. Receive descriptors begin with the adapter,
// transmit ones with the driver, and the modulo links the last of each ring to the first.
void epic_init(epic_state* ep) {
	epic_dma_area* a = ep->area;
	for (unsigned int i = 0; i < EPIC_RING; i++) {
		a->rx[i] = { EPIC_OWNED, device_address(ep, a->rx_buffer[i]), EPIC_BUFFER_SIZE,
			device_address(ep, &a->rx[(i + 1) % EPIC_RING]) };
		a->tx[i] = { 0, device_address(ep, a->tx_buffer[i]), EPIC_TX_CONTROL,
			device_address(ep, &a->tx[(i + 1) % EPIC_RING]) };
	}
	// Both counters restart with the ring addresses loaded below, so driver and adapter begin at
	// entry 0 together.
	ep->rx_counter = ep->tx_counter = 0;
	wr(ep, EPIC_GENCTL_RUN, EPIC_GENCTL);
	wr(ep, 0x80, EPIC_REG_DC);
	uint16_t partner = ep->phy_count ? epic_mii_read(ep, ep->phys[0], 5) : 0xffff;
	// Register 5 is the link partner's ability and 0x100 its 100BASE-TX full duplex bit. A value
	// of 0xffff means no PHY answered and falls back to half duplex.
	if (partner != 0xffff && (partner & 0x100)) {
		printf(" full-duplex mode");
		ep->tx_control = EPIC_TX_FULL_DUPLEX;
	} else {
		ep->tx_control = EPIC_TX_HALF_DUPLEX;
	}
	wr(ep, ep->tx_control, EPIC_TX_CTRL);
	wr(ep, device_address(ep, &a->rx[0]), EPIC_RX_RING);
	wr(ep, device_address(ep, &a->tx[0]), EPIC_TX_RING);
	wr(ep, 0x0c, EPIC_RX_CTRL);
	for (unsigned int i = 0; i < 4; i++)
		outw(0xffff, static_cast<uint16_t>(ep->io_base + EPIC_HASH + 4 * i));
	// Reception starts last, once ring addresses and receive control are in place.
	wr(ep, EPIC_RX_QUEUED_START, EPIC_COMMAND);
	printf("\n");
}

int epic_poll(legacy_nic* nic, int retrieve) {
	epic_state* ep = state_of(nic);
	unsigned int entry = ep->rx_counter % EPIC_RING;
	epic_desc* d = &ep->area->rx[entry];
	uint32_t status = d->status;
	if (status & EPIC_OWNED)
		return 0;
	// A mere query leaves the descriptor and the counter alone, so the next call with retrieve set
	// finds the same frame.
	if (!retrieve)
		return 1;
	ep->rx_counter++;
	// The upper half of the status is the length with the CRC: 0x0040 is 64 bytes, of which 60 are
	// delivered.
	uint32_t length = status >> 16;
	int delivered = 0;
	if (status & EPIC_RX_TOO_LONG) {
		printf("epic_poll: Giant packet\n");
		ep->rx_errors++;
	} else if (status & EPIC_RX_ERRORS) {
		printf("epic_poll: Frame received with errors\n");
		ep->rx_errors++;
	} else if (length < ETH_HLEN + EPIC_CRC_LEN || length > EPIC_BUFFER_SIZE ||
		   length - EPIC_CRC_LEN > LEGACY_PACKET_MAX) {
		// Would underflow, or longer than the buffer or a frame: given
		// back unread.
		ep->rx_bad_length++;
	} else {
		nic->packet_len = length - EPIC_CRC_LEN;
		memcpy(nic->packet, ep->area->rx_buffer[entry], nic->packet_len);
		delivered = 1;
	}
	wr(ep, status & EPIC_INT_ACK_MASK, EPIC_INT_STATUS);
	// Every outcome above ends here, so a bad frame does not block the ring. The frame must be
	// copied before this, as the adapter may refill the buffer as soon as it owns the descriptor;
	// the command then tells it to go on receiving.
	d->status = EPIC_OWNED;
	wr(ep, EPIC_RX_QUEUED_START, EPIC_COMMAND);
	return delivered;
}

void epic_transmit(legacy_nic* nic, const uint8_t* destination, uint16_t type, uint32_t size, const uint8_t* data) {
	epic_state* ep = state_of(nic);
	unsigned int entry = ep->tx_counter % EPIC_RING;
	epic_desc* d = &ep->area->tx[entry];
	if (d->status & EPIC_OWNED) {
		printf("eth_transmit: Unable to transmit. status=%04lx. Resetting...\n",
			static_cast<unsigned long>(d->status));
		ep->tx_resets++;
		// Reset first: the adapter may still be reading that buffer.
		wr(ep, EPIC_SOFT_RESET, EPIC_GENCTL);
		// The rings are emptied by this, and the frame of the current call is given up rather than
		// sent again.
		epic_init(ep);
		return;
	}
	// The Ethernet header shares the buffer with the payload, so its length comes off the limit.
	if (size > EPIC_BUFFER_SIZE - ETH_HLEN) {
		ep->tx_dropped++;
		return;
	}
	uint8_t* frame = ep->area->tx_buffer[entry];
	uint32_t length = legacy_build_frame(frame, destination, nic->hw_addr, type, size, data) & 0xfff;
	ep->tx_counter++;
	d->control = EPIC_TX_CONTROL | length;
	// Ownership passes with this write, so buffer and control must be complete before it. A
	// 60-byte frame puts 0x003c in the upper half.
	d->status = length << 16 | EPIC_OWNED;
	wr(ep, EPIC_TX_QUEUED, EPIC_COMMAND);
	// Waiting here means the descriptor is normally free again on return. After a time-out it
	// stays with the adapter, and the reset path above meets it if it is still owned when the
	// counter comes round to this entry.
	for (unsigned int i = 0; i <= EPIC_TX_WAIT_MS; i++) {
		if (!(d->status & EPIC_OWNED))
			return;
		timer_delay_ms(1);
	}
	printf("Oops, transmitter timeout, status=%04lX\n", static_cast<unsigned long>(d->status));
	ep->tx_timeouts++;
}

void epic_disable(legacy_nic* nic, void*) {
	epic_state* ep = state_of(nic);
	void* area = ep->area;
	// The release is given reset_stops as its means of halting the DMA engines.
	legacy_dma_release(&epic_kept, &area, &ep->area_map, sizeof(*ep->area), ep->io_base, reset_stops);
	ep->area = nullptr;
}

namespace {

constinit const legacy_nic_operations epic_operations = {
	legacy_nic_connect_stub, epic_poll, epic_transmit, legacy_nic_irq_stub,
};

int epic_legacy_probe(legacy_nic* nic, void* hwdev) {
	auto* pci = static_cast<pci_device*>(hwdev);
	epic_state* ep = &epic_static;
	*ep = epic_state{};
	if (!pci->ioaddr || pci->ioaddr > 0xffff || !legacy_dma_keep_clear(&epic_kept))
		return 0;
	ep->io_base = static_cast<uint16_t>(pci->ioaddr & ~3ull);
	nic->io_base = ep->io_base;
	nic->irq = 0;
	nic->driver_priv = ep;
	wr(ep, EPIC_SOFT_RESET, EPIC_GENCTL);
	wr(ep, 0, EPIC_INT_MASK);
	for (unsigned int i = 0; i < 16; i++)
		wr(ep, 8, EPIC_TEST);
	uint8_t mac[ETH_ALEN];
	// Each register holds two address bytes, low byte first: 0x1234 gives 34 12.
	for (unsigned int i = 0; i < 3; i++) {
		uint32_t w = rd(ep, static_cast<uint16_t>(EPIC_STATION + 4 * i));
		mac[2 * i] = static_cast<uint8_t>(w);
		mac[2 * i + 1] = static_cast<uint8_t>(w >> 8);
	}
	for (unsigned int phy = 0; phy < 32 && ep->phy_count < EPIC_MAX_PHYS; phy++) {
		uint16_t control = epic_mii_read(ep, phy, 0);
		// All ones or all zeros in the control register counts as no PHY at that address.
		if (control != 0xffff && control != 0)
			ep->phys[ep->phy_count++] = static_cast<uint8_t>(phy);
	}
	// With none found, address 3 is assumed, so epic_init still has a PHY to ask for the duplex
	// mode.
	if (!ep->phy_count) {
		ep->phys[0] = 3;
		ep->phy_count = 1;
	}
	// The rings, where the adapter's 32-bit addresses reach.
	ep->area = static_cast<epic_dma_area*>(legacy_dma_alloc32(pci, &ep->area_map, sizeof(epic_dma_area), 16));
	if (!ep->area)
		return 0;
	memcpy(nic->hw_addr, mac, ETH_ALEN);
	epic_init(ep);
	// Set only when nothing can fail any more; the earlier returns of 0 leave the operations
	// unset.
	nic->ops = &epic_operations;
	return 1;
}

constinit const pci_device_id epic_pci_ids[] = {
	PCI_ROM(0x10b8, 0x0005, "epic100", "SMC EtherPowerII", 0),
	PCI_ROM(0x10b8, 0x0006, "smc-83c175", "SMC EPIC/C 83c175", 0),
};

} // namespace

int epic_pci_probe(pci_device* pci) {
	return legacy_nic_attach(pci, legacy_pci_set_drvdata, &pci->dev, epic_legacy_probe, epic_disable);
}

void epic_pci_remove(pci_device* pci) {
	legacy_nic_detach(pci, legacy_pci_get_drvdata, epic_disable);
}

TABLE_ENTRY(pci_drivers, PCI_DRIVER_KEY_NORMAL) pci_driver epic_driver = {
	epic_pci_ids, sizeof(epic_pci_ids) / sizeof(epic_pci_ids[0]), 0, 0, epic_pci_probe, epic_pci_remove,
};

} // namespace nimb
