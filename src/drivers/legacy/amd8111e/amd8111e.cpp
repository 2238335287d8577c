// AMD-8111: the stop sequence, initialisation with its (bounded) link
// wait, PHY access, link reporting, the data path and interrupt control.
#include "drivers/legacy/amd8111e/amd8111e.h"

#include "core/format.h"
#include "core/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "drivers/bus/pci.h"
#include "drivers/bus/pci_io.h"
#include "drivers/legacy/dma32.h"
#include "drivers/legacy/legacy_pci.h"
#include "net/ethernet.h"

namespace nimb {

// Drives the AMD-8111 Ethernet controller by polling, from PCI probe to removal. The probe clears
// the one static record, maps the registers, allocates the descriptor area and runs amd8111e_init,
// which stops the chip, finds the PHY, fills the rings and starts it again. After that
// amd8111e_poll and amd8111e_transmit each walk their own ring by an index in the record, and the
// owner bit in a descriptor's flags says whether driver or adapter may touch it. A transmit slot
// that stays busy sends control back through amd8111e_init. amd8111e_disable must stop the chip
// before it frees the rings.
constinit amd8111e_private amd8111e_static = {};

namespace {

uint32_t rd(amd8111e_private* lp, uint32_t reg) { return readl(lp->mmio + reg); }
void wr(amd8111e_private* lp, uint32_t value, uint32_t reg) { writel(value, lp->mmio + reg); }
void wr16(amd8111e_private* lp, uint16_t value, uint32_t reg) { writew(value, lp->mmio + reg); }

amd8111e_private* priv_of(legacy_nic* nic) { return static_cast<amd8111e_private*>(nic->driver_priv); }

// The cast to 32 bits loses nothing because the area comes from legacy_dma_alloc32; p must point
// into lp->area, the block that area_map describes.
uint32_t device_address(amd8111e_private* lp, const void* p) {
	return static_cast<uint32_t>(dma_address(&lp->area_map, p));
}

// The descriptor's other words reach memory before its owner bit.
void barrier() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

// Run both before the rings are built and before they are freed. Interrupts are quieted first,
// then the ring bases and lengths are zeroed, so no old descriptor address remains in the chip
// when the area is rebuilt or released.
void stop(amd8111e_private* lp) {
	wr(lp, 2, AMD8111E_CMD0);
	wr(lp, AMD8111E_INT_ALL, AMD8111E_INT_ENABLE);
	// Writes back exactly the bits just read, so what gets acknowledged is the set of causes seen
	// pending at that moment.
	wr(lp, rd(lp, AMD8111E_INT_STATUS), AMD8111E_INT_STATUS);
	wr(lp, 1, AMD8111E_CMD0);
	const uint32_t rings[] = { 0x120, 0x100, 0x108, 0x110, 0x118 };
	for (uint32_t reg : rings)
		wr(lp, 0, reg);
	wr(lp, 0x000f0f7f, AMD8111E_CMD0);
	wr(lp, 0x3f7f3f7f, AMD8111E_CMD2);
	wr(lp, 0x1b, 0x64);
	const uint32_t cleared[] = { 0xa8, 0xac, 0xc8 };
	for (uint32_t reg : cleared)
		wr(lp, 0, reg);
	wr(lp, rd(lp, AMD8111E_INT_STATUS), AMD8111E_INT_STATUS);
	wr(lp, 0, 0xd8);
	wr(lp, AMD8111E_INT_ALL, AMD8111E_INT_ENABLE);
	wr(lp, 0, 0x168);
	wr(lp, 0x80010, 0x178);
	wr16(lp, 0, AMD8111E_RX_RING_LEN);
	wr16(lp, 0, AMD8111E_TX_RING_LEN);
	const uint32_t more[] = { 0x144, 0x148, 0x14c, 0x7c };
	for (uint32_t reg : more)
		wr(lp, 0, reg);
	wr16(lp, 0x1000, AMD8111E_REG_14);
	wr(lp, 0, 0x168);
	wr(lp, 0, 0x16c);
	wr(lp, 0x10111, 0x6c);
}

// Acts on changes alone: link_up remembers the last state, so calling it from each poll prints one
// line per transition. Speed and duplex are sampled when the link goes from down to up. A status
// of 0x1e0, for example, has 0x20 (link) and 0x40 (full duplex), and (0x1e0 >> 7) & 7 is 3, which
// gives 100 Mbps full duplex; other speed codes are reported as 10.
void link_check(amd8111e_private* lp) {
	uint32_t status = rd(lp, AMD8111E_STATUS);
	if (!lp->link_up) {
		if (status & AMD8111E_STATUS_LINK) {
			lp->link_up = true;
			lp->speed_100 = ((status >> AMD8111E_STATUS_SPEED_SHIFT) & 7) == 3;
			lp->full_duplex = status & AMD8111E_STATUS_FULL;
			printf("Link is up: %s Mbps %s duplex\n", lp->speed_100 ? "100" : "10",
				lp->full_duplex ? "full" : "half");
		}
	} else if (!(status & AMD8111E_STATUS_LINK)) {
		lp->link_up = false;
		printf("Link is down\n");
	}
}

} // namespace

// PHY number and register share one request word: phy 1, reg 2 gives 0x20000000 | 0x200000 |
// 0x20000 = 0x20220000. Callers must test for a negative result before using the value, since -1
// stands for a timeout as well as for the error bit.
int amd8111e_mdio_read(amd8111e_private* lp, unsigned int phy, unsigned int reg) {
	// Gives an earlier access up to 100 polls of 30 us, about 3 ms, before the same register takes
	// the new request.
	for (unsigned int i = 0; i < AMD8111E_PHY_BUSY_POLLS && (rd(lp, AMD8111E_PHY_ACCESS) & AMD8111E_PHY_BUSY); i++)
		timer_delay_us(30);
	wr(lp, AMD8111E_PHY_READ | ((phy << 21) & 0x3e00000) | (reg & 0x1f) << 16, AMD8111E_PHY_ACCESS);
	uint32_t value = AMD8111E_PHY_BUSY;
	for (unsigned int i = 0; i < AMD8111E_PHY_POLLS; i++) {
		timer_delay_us(30);
		value = rd(lp, AMD8111E_PHY_ACCESS);
		if (!(value & AMD8111E_PHY_BUSY))
			break;
	}
	if (value & (AMD8111E_PHY_BUSY | AMD8111E_PHY_ERROR))
		return -1;
	return static_cast<int>(value & 0xffff);
}

// Serves both the probe and the recovery from a stuck transmit slot, so it rebuilds the rings from
// nothing and frames still queued in them are lost. The record's nic, mmio and area must be set
// beforehand.
void amd8111e_init(amd8111e_private* lp) {
	printf("\nStarting nic...\n");
	stop(lp);
	lp->phy_address = 1;
	lp->phy_id = 0;
	// Scans downwards from address 30 and stops at the first one where both ID registers can be
	// read. Register 2 supplies the upper half of the ID and register 3 the lower: 0x0022 and
	// 0x561b become 0x0022561b. An ID of 0 counts as not found.
	for (int phy = 30; phy >= 0; phy--) {
		int id2 = amd8111e_mdio_read(lp, static_cast<unsigned int>(phy), 2);
		int id3 = id2 < 0 ? -1 : amd8111e_mdio_read(lp, static_cast<unsigned int>(phy), 3);
		if (id2 >= 0 && id3 >= 0) {
			lp->phy_id = static_cast<uint32_t>(id2) << 16 | static_cast<uint32_t>(id3);
			lp->phy_address = static_cast<uint8_t>(phy);
			break;
		}
	}
	if (!lp->phy_id) {
		lp->phy_address = 1;
		printf("Couldn't detect MII PHY, assuming address 0x01\n");
	} else {
		printf("Found MII PHY ID 0x%08x at address 0x%02x\n", lp->phy_id, lp->phy_address);
	}
	for (unsigned int i = 0; i < ETH_ALEN; i++)
		lp->nic->hw_addr[i] = readb(lp->mmio + AMD8111E_STATION + i);

	wr(lp, 1, AMD8111E_CMD0);
	wr16(lp, static_cast<uint16_t>(lp->phy_address | 0x8100), AMD8111E_AUTOPOLL);
	wr(lp, 0xc000, AMD8111E_CMD3);
	wr(lp, 0xc0, 0x70);
	wr(lp, (rd(lp, 0x6c) & ~0x300u) | 0x210, 0x6c);
	lp->tx_index = lp->rx_index = 0;
	amd8111e_dma_area* a = lp->area;
	// Zeroed flags leave the transmit slots without the owner bit, so amd8111e_transmit finds them
	// free at once.
	memset(a->tx, 0, sizeof(a->tx));
	for (unsigned int i = 0; i < AMD8111E_RX_RING_SIZE; i++) {
		a->rx[i].buffer = device_address(lp, a->rx_buffer[i]);
		a->rx[i].buffer_size = AMD8111E_BUFFER_SIZE;
		barrier();
		a->rx[i].flags = AMD8111E_OWNED;
	}
	// Ring addresses and lengths go in while the chip is still stopped; the CMD0 write further
	// down, which sets it running, has to stay after them.
	wr(lp, device_address(lp, &a->tx[0]), AMD8111E_TX_RING);
	wr(lp, device_address(lp, &a->rx[0]), AMD8111E_RX_RING);
	wr16(lp, AMD8111E_TX_RING_SIZE, AMD8111E_TX_RING_LEN);
	wr16(lp, AMD8111E_RX_RING_SIZE, AMD8111E_RX_RING_LEN);
	wr16(lp, 0x60, 0x18e);
	wr16(lp, 0x3c, 0x18c);
	wr(lp, 0xc6, AMD8111E_CMD2);
	wr(lp, 0x200000, AMD8111E_CMD3);
	for (unsigned int i = 0; i < ETH_ALEN; i++)
		writeb(lp->nic->hw_addr[i], lp->mmio + AMD8111E_STATION + i);
	wr(lp, 0x810081, AMD8111E_CMD0);
	lp->opened = true;

	printf("Waiting link up...\n");
	// Bounded: without a cable the probe ends and the boot goes on.
	lp->link_timed_out = true;
	// READY (0x30) contains the link bit 0x20 and one more, and both must be set to end the wait.
	// link_check below looks at 0x20 alone, so it can report a link even when this loop ran out.
	for (unsigned int i = 0; i <= AMD8111E_LINK_WAIT_MS; i++) {
		if ((rd(lp, AMD8111E_STATUS) & AMD8111E_STATUS_READY) == AMD8111E_STATUS_READY) {
			lp->link_timed_out = false;
			break;
		}
		timer_delay_ms(1);
	}
	if (lp->link_timed_out)
		printf("No link after %d ms, going on\n", AMD8111E_LINK_WAIT_MS);
	link_check(lp);
}

// Handles at most one descriptor per call and returns 1 for a good frame, otherwise 0. With
// retrieve at 0 a good frame is left in place, so the next call finds it again. A bad frame is
// counted and its descriptor recycled even then, so it can't block the ring.
int amd8111e_poll(legacy_nic* nic, int retrieve) {
	amd8111e_private* lp = priv_of(nic);
	link_check(lp);
	amd8111e_rx_desc* d = &lp->area->rx[lp->rx_index];
	uint16_t flags = d->flags;
	if (flags & AMD8111E_OWNED)
		return 0;
	uint32_t length = d->msg_length;
	// Start and end bits must both be set, meaning the frame lies whole in one buffer. The length
	// includes the 4 CRC bytes, so 64 to 1518 on the wire gives a packet_len of 60 to 1514.
	bool good = !(flags & AMD8111E_RX_ERROR) && (flags & AMD8111E_RX_START_END) == AMD8111E_RX_START_END &&
		    length >= 64 && length <= 1518;
	if (good && !retrieve)
		return 1;
	int delivered = 0;
	if (good) {
		nic->packet_len = length - AMD8111E_CRC_LEN;
		memcpy(nic->packet, lp->area->rx_buffer[lp->rx_index], nic->packet_len);
		delivered = 1;
	} else {
		lp->rx_dropped++;
	}
	d->buffer_size = AMD8111E_BUFFER_SIZE;
	d->buffer = device_address(lp, lp->area->rx_buffer[lp->rx_index]);
	barrier();
	// Hands the slot back to the adapter, so the frame must have been copied out and the buffer
	// fields rewritten by now.
	d->flags = AMD8111E_OWNED;
	wr(lp, 0x810000, AMD8111E_CMD0);
	// Reading the register back pushes the posted write out to the device.
	rd(lp, AMD8111E_CMD0);
	lp->rx_index = static_cast<uint8_t>((lp->rx_index + 1) % AMD8111E_RX_RING_SIZE);
	return delivered;
}

// Queues one frame and returns without waiting for it to go out. The wait is for the slot to come
// free from its previous use, at most 299 polls of 10 ms, about 3 seconds. If it stays busy the
// adapter is initialised again and this frame is dropped, so a caller has to send it again itself.
void amd8111e_transmit(legacy_nic* nic, const uint8_t* destination, uint16_t type, uint32_t size,
	const uint8_t* data) {
	amd8111e_private* lp = priv_of(nic);
	if (size > 1500) {
		printf("amd8111e_transmit(): too large packet, drop\n");
		lp->tx_dropped++;
		return;
	}
	amd8111e_tx_desc* d = &lp->area->tx[lp->tx_index];
	bool free = false;
	for (unsigned int i = 0; i < AMD8111E_TX_SLOT_POLLS; i++) {
		if (!(d->flags & AMD8111E_OWNED)) {
			free = true;
			break;
		}
		timer_delay_ms(10);
	}
	if (!free) {
		printf("Error: tx slot %d timeout, stat = 0x%x\n", lp->tx_index, d->flags);
		lp->tx_timeouts++;
		amd8111e_init(lp);
		return;
	}
	uint8_t* frame = lp->area->tx_buffer[lp->tx_index];
	// Clears the whole payload space after the 14-byte header, so a short payload is not followed
	// by bytes of an earlier frame. The largest frame, 1514 bytes, fits the 0x600 (1536) byte
	// buffer.
	memset(frame + ETH_HLEN, 0, 1500);
	legacy_build_frame(frame, destination, nic->hw_addr, type, size, data, false);
	d->byte_count = static_cast<uint16_t>(size + ETH_HLEN);
	d->buffer = device_address(lp, frame);
	barrier();
	// TX_SEND (0xb300) includes the owner bit 0x8000, so from this store on the slot belongs to
	// the adapter.
	d->flags = AMD8111E_TX_SEND;
	wr(lp, 0x8100, AMD8111E_CMD0);
	rd(lp, AMD8111E_CMD0);
	lp->tx_index = static_cast<uint8_t>((lp->tx_index + 1) % AMD8111E_TX_RING_SIZE);
}

// Polling works without this; it lets the legacy layer mask, unmask or raise the interrupt.
// Disabling repeats the opening writes of stop() but leaves the rings running.
void amd8111e_irq(legacy_nic* nic, legacy_irq_action action) {
	amd8111e_private* lp = priv_of(nic);
	switch (action) {
	case LEGACY_IRQ_DISABLE:
		wr(lp, 2, AMD8111E_CMD0);
		wr(lp, AMD8111E_INT_ALL, AMD8111E_INT_ENABLE);
		wr(lp, rd(lp, AMD8111E_INT_STATUS), AMD8111E_INT_STATUS);
		break;
	case LEGACY_IRQ_ENABLE:
		wr(lp, AMD8111E_INT_POLLED, AMD8111E_INT_ENABLE);
		wr(lp, 0x82, AMD8111E_CMD0);
		break;
	case LEGACY_IRQ_FORCE:
		wr(lp, 0xc0, AMD8111E_CMD0);
		break;
	}
}

// Needs driver_priv and the register mapping, because stop() writes registers unconditionally. The
// area may be null, and it is set to null after the free so that a second call does not free it
// twice.
void amd8111e_disable(legacy_nic* nic, void*) {
	amd8111e_private* lp = priv_of(nic);
	stop(lp);
	lp->opened = false;
	// The stop sequence clears the run bit and the ring bases; the
	// registers offer no stop status, so the sequence (and a millisecond
	// for it to take) is the confirmation before the rings are freed.
	timer_delay_ms(1);
	if (lp->area)
		dma_buffer_free(&lp->area_map, lp->area, sizeof(*lp->area));
	lp->area = nullptr;
}

namespace {

constinit const legacy_nic_operations amd8111e_operations = {
	legacy_nic_connect_stub, amd8111e_poll, amd8111e_transmit, amd8111e_irq,
};

// Returns 1 on success and 0 on failure. The BAR must span at least 0x200 bytes, since registers
// up to 0x18e are written. The operations are installed last, once the rings exist and the chip
// has been started.
int amd8111e_legacy_probe(legacy_nic* nic, void* hwdev) {
	auto* pci = static_cast<pci_device*>(hwdev);
	amd8111e_private* lp = &amd8111e_static;
	nic->io_base = static_cast<uint32_t>(pci->ioaddr);
	nic->irq = pci->irq;
	*lp = amd8111e_private{};
	lp->pci = pci;
	lp->nic = nic;
	uint64_t base = pci_bar_base(pci, PCI_BASE_ADDRESS_0);
	uint32_t length = pci_bar_length(pci, PCI_BASE_ADDRESS_0);
	if (!base || length < AMD8111E_REGS_SIZE)
		return 0;
	lp->mmio = static_cast<volatile uint8_t*>(pci_platform_ioremap(pci, base, length));
	if (!lp->mmio)
		return 0;
	pci_enable_device(pci);
	nic->driver_priv = lp;
	// The rings, where the adapter's 32-bit addresses reach.
	lp->area = static_cast<amd8111e_dma_area*>(
		legacy_dma_alloc32(pci, &lp->area_map, sizeof(amd8111e_dma_area), 16));
	if (!lp->area)
		return 0;
	amd8111e_init(lp);
	nic->ops = &amd8111e_operations;
	return 1;
}

constinit const pci_device_id amd8111e_pci_ids[] = {
	PCI_ROM(0x1022, 0x7462, "amd8111e", "AMD8111E", 0),
};

} // namespace

int amd8111e_pci_probe(pci_device* pci) {
	return legacy_nic_attach(pci, legacy_pci_set_drvdata, &pci->dev, amd8111e_legacy_probe, amd8111e_disable);
}

void amd8111e_pci_remove(pci_device* pci) {
	legacy_nic_detach(pci, legacy_pci_get_drvdata, amd8111e_disable);
}

TABLE_ENTRY(pci_drivers, PCI_DRIVER_KEY_NORMAL) pci_driver amd8111e_driver = {
	amd8111e_pci_ids, sizeof(amd8111e_pci_ids) / sizeof(amd8111e_pci_ids[0]), 0, 0, amd8111e_pci_probe,
	amd8111e_pci_remove,
};

} // namespace nimb
