// The Intel 10 GbE physical-function driver (see the header).  Close
// stops the receiver and transmitter and resets the device before the
// rings go, so no queue still runs over freed memory; a ring whose queue
// reads still enabled after that is kept (the gigabit ring routines mark
// it stuck), with the receive buffers, until a later open finds it
// stopped.
#include "drivers/net/intel10g/intel10g.h"

#include "core/errno.h"
#include "core/iobuf.h"
#include "core/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "drivers/bus/pci.h"
#include "drivers/bus/pci_io.h"
#include "drivers/net/intel/intel.h"
#include "net/ethernet.h"
#include "net/netdevice.h"

namespace nimb {

// Drives one transmit and one receive queue of an Intel 10 GbE port, leaving descriptor and buffer
// work to the shared ring routines. Probe maps the registers, resets the device, reads its address
// and registers the interface; open builds the rings and programs the receive and transmit paths.
// Poll then reads the interrupt causes and dispatches on them. The adapter record in the net
// device's private area carries the state between these calls, and remove undoes probe.
FILE_NUMBER(FILENO_intel10g);

namespace {

intel_adapter* priv_of(net_device* netdev) { return static_cast<intel_adapter*>(netdev->priv); }

uint32_t rd(const intel_adapter* intel, uint32_t offset) { return readl(intel->regs + offset); }
void wr(intel_adapter* intel, uint32_t offset, uint32_t value) { writel(value, intel->regs + offset); }
void set_bits(intel_adapter* intel, uint32_t offset, uint32_t bits) { wr(intel, offset, rd(intel, offset) | bits); }
void clear_bits(intel_adapter* intel, uint32_t offset, uint32_t bits) { wr(intel, offset, rd(intel, offset) & ~bits); }

// Waits a fixed 20 ms instead of polling for completion, and needs the registers still mapped.
void reset(intel_adapter* intel) {
	set_bits(intel, INTEL10G_CTRL, INTEL10G_CTRL_RESET);
	timer_delay_ms(20);
}

void check_link(net_device* netdev) {
	if (rd(priv_of(netdev), INTEL10G_LINKS) & INTEL10G_LINKS_UP)
		net_device_link_up(netdev);
	else
		net_device_link_down(netdev);
}

int intel10g_open(net_device* netdev) {
	intel_adapter* intel = priv_of(netdev);
	// An earlier close may have left a ring the device still runs on, so nothing is programmed
	// until that ring is released.
	if (!intel_release_stuck(intel))
		return ERR(EBUSY);
	int rc = intel_rings_create(intel);
	if (rc != 0)
		return rc;
	// The address goes into both register pairs, the same two that probe reads. It comes from
	// ll_addr, not the hw_addr that probe filled.
	intel_write_address(intel, INTEL10G_RAL0, INTEL10G_RAH0, netdev->ll_addr);
	intel_write_address(intel, INTEL10G_RAL0_ALT, INTEL10G_RAH0_ALT, netdev->ll_addr);
	wr(intel, INTEL10G_IVAR0, INTEL10G_IVAR_OPEN);
	set_bits(intel, INTEL10G_DMATXCTL, 1);
	set_bits(intel, INTEL10G_FCTRL, INTEL10G_FCTRL_OPEN);
	wr(intel, INTEL10G_SRRCTL0, (rd(intel, INTEL10G_SRRCTL0) & ~0x1fu) | 2);
	set_bits(intel, INTEL10G_HLREG0, 0x4);
	// Only the upper half is replaced: a register reading 0x0000abcd becomes 0x05f2abcd.
	wr(intel, INTEL10G_MAXFRS, (rd(intel, INTEL10G_MAXFRS) & 0xffff) | INTEL10G_MAXFRS_OPEN);
	set_bits(intel, INTEL10G_RDRXCTL, 1);
	clear_bits(intel, INTEL10G_DCA_RXCTRL0, 1u << 12);
	set_bits(intel, INTEL10G_RXCTRL, 1);
	intel_rx_refill(intel);
	check_link(netdev);
	return 0;
}

void intel10g_close(net_device* netdev) {
	intel_adapter* intel = priv_of(netdev);
	clear_bits(intel, INTEL10G_RXCTRL, 1);
	clear_bits(intel, INTEL10G_DMATXCTL, 1);
	// The reset stops both queues before their memory goes.
	reset(intel);
	intel_rings_destroy(intel);
}

void intel10g_poll(net_device* netdev) {
	intel_adapter* intel = priv_of(netdev);
	// After a close, desc is null for a freed ring, while a stuck ring keeps its memory; either
	// way poll must not touch the queues.
	if (!intel->tx.desc || !intel->rx.desc || intel->tx.stuck || intel->rx.stuck)
		return;
	// Read once, so all the tests below work on the same set of causes.
	uint32_t cause = rd(intel, INTEL10G_EICR);
	if (!cause)
		return;
	if (cause & INTEL10G_IRQ_TX)
		intel_tx_poll(netdev);
	// A missed frame also drains the ring: cause 0x00020000 alone runs the receive poll, then
	// records one ENOBUFS error without a buffer.
	if (cause & (INTEL10G_IRQ_RX | INTEL10G_IRQ_RX_MISSED))
		intel_rx_poll(netdev);
	if (cause & INTEL10G_IRQ_RX_MISSED)
		net_device_receive_failed(netdev, nullptr, ERR(ENOBUFS, 1));
	if (cause & INTEL10G_IRQ_LINK)
		check_link(netdev);
	// Follows the receive poll so that slots it emptied get new buffers, and runs on any nonzero
	// cause.
	intel_rx_refill(intel);
}

void intel10g_irq(net_device* netdev, int enable) {
	// Enabling and disabling use separate registers with the same mask, so no read-modify-write is
	// needed.
	wr(priv_of(netdev), enable ? INTEL10G_EIMS : INTEL10G_EIMC, INTEL10G_IRQ_ALL);
}

constinit const net_device_operations intel10g_operations = {
	intel10g_open, intel10g_close, intel_ring_transmit, intel10g_poll, intel10g_irq,
};

} // namespace

int intel10g_probe(pci_device* pci) {
	net_device* netdev = ethernet_device_alloc(sizeof(intel_adapter));
	if (!netdev)
		return ERR(ENOMEM);
	netdev_init(netdev, &intel10g_operations);
	pci_set_drvdata(pci, netdev);
	netdev->dev = &pci->dev;
	intel_adapter* intel = priv_of(netdev);
	// Must precede the ring setup, which it would otherwise wipe. Null desc pointers also make
	// poll return early until the first open.
	memset(intel, 0, sizeof(*intel));
	intel->port = PCI_FUNC(pci->busdevfn);
	intel_ring_init(&intel->tx, INTEL_RING_LEN, INTEL10G_TD, intel_tx_describe_legacy);
	intel_ring_init(&intel->rx, INTEL_RING_LEN, INTEL10G_RD, intel_rx_describe);
	pci_enable_device(pci);
	intel->regs = pci->membase ? static_cast<volatile uint8_t*>(
					     pci_platform_ioremap(pci, pci->membase, INTEL10G_BAR_SIZE))
				   : nullptr;
	// Reached both when the device has no memory BAR and when mapping fails. No reset here, since
	// there are no registers to write.
	if (!intel->regs) {
		intel_release(pci, netdev);
		return ERR(ENODEV);
	}
	intel->dma = &pci->dma;
	dma_set_address_mask(intel->dma, ~uint64_t{0});
	netdev->dma = &pci->dma;
	reset(intel);
	int rc = 0;
	intel_read_address(intel, INTEL10G_RAL0, INTEL10G_RAH0, netdev->hw_addr);
	// The second register pair is tried only when the first holds an all-zero or group address; if
	// neither is usable, probe fails with ENOENT.
	if (!intel_address_usable(netdev->hw_addr))
		intel_read_address(intel, INTEL10G_RAL0_ALT, INTEL10G_RAH0_ALT, netdev->hw_addr);
	if (!intel_address_usable(netdev->hw_addr))
		rc = ERR(ENOENT);
	if (rc == 0)
		rc = net_device_register(netdev);
	// Shared by a missing address and a failed registration. The reset comes first because the
	// release unmaps the registers.
	if (rc != 0) {
		reset(intel);
		intel_release(pci, netdev);
		return rc;
	}
	check_link(netdev);
	return 0;
}

// Order matters: unregistering comes before the reset, and the release comes last because it
// unmaps the registers and drops the net device whose private area holds the adapter record.
void intel10g_remove(pci_device* pci) {
	auto* netdev = static_cast<net_device*>(pci_get_drvdata(pci));
	intel_adapter* intel = priv_of(netdev);
	net_device_unregister(netdev);
	reset(intel);
	// Rings that never stopped keep their memory for good.
	intel_rings_abandon(intel);
	intel_release(pci, netdev);
}

namespace {

// Each entry passes 0 as driver data and probe reads none, so all these adapters take the same
// path.
constinit const pci_device_id intel10g_ids[] = {
	PCI_ROM(0x8086, 0x10f7, "82599-kx4", "82599 (KX/KX4)", 0),
	PCI_ROM(0x8086, 0x10f8, "82599-combo-backplane", "82599 (combined backplane; KR/KX4/KX)", 0),
	PCI_ROM(0x8086, 0x10f9, "82599-cx4", "82599 (CX4)", 0),
	PCI_ROM(0x8086, 0x10fb, "82599-sfp", "82599 (SFI/SFP+)", 0),
	PCI_ROM(0x8086, 0x10fc, "82599-xaui", "82599 (XAUI/BX4)", 0),
	PCI_ROM(0x8086, 0x1528, "x540t", "X540-AT2/X540-BT2", 0),
	PCI_ROM(0x8086, 0x154d, "82599-sfp-sf2", "82599 (SFI/SFP+)", 0),
	PCI_ROM(0x8086, 0x1557, "82599en-sfp", "82599 (Single Port SFI Only)", 0),
	PCI_ROM(0x8086, 0x1560, "x540t1", "X540-AT1", 0),
	PCI_ROM(0x8086, 0x1563, "x550t2", "X550-T2", 0),
	PCI_ROM(0x8086, 0x15ab, "x552", "X552", 0),
	PCI_ROM(0x8086, 0x15c8, "x553t", "X553/X557-AT", 0),
	PCI_ROM(0x8086, 0x15ce, "x553-sfp", "X553 (SFP+)", 0),
	PCI_ROM(0x8086, 0x15e4, "x553a", "X553", 0),
	PCI_ROM(0x8086, 0x15e5, "x553", "X553", 0),
};

} // namespace

TABLE_ENTRY(pci_drivers, PCI_DRIVER_KEY_NORMAL) pci_driver intel10g_driver = {
	intel10g_ids, sizeof(intel10g_ids) / sizeof(intel10g_ids[0]), 0, 0, intel10g_probe, intel10g_remove,
};

} // namespace nimb
