// The Intel 10 GbE virtual-function driver (see intel10g.h): every open
// starts with a function reset and a full mailbox conversation (reset,
// API revision, address, largest frame, queue layout), so a physical
// function that reset meanwhile is brought back in step.  Close resets
// the function before the rings go; a queue that still reads enabled
// keeps its ring and the receive buffers until a later open finds it
// stopped.
#include "core/errno.h"
#include "core/iobuf.h"
#include "core/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "drivers/bus/pci.h"
#include "drivers/bus/pci_io.h"
#include "drivers/net/intel/intel.h"
#include "drivers/net/intel10g/intel10g.h"
#include "net/ethernet.h"
#include "net/netdevice.h"

namespace nimb {

// Runs one transmit and one receive ring on a virtual function and settles its setup with the
// physical function through a mailbox of message words. The intel_adapter in netdev->priv carries
// the shared state: mapped registers, mailbox offsets and both rings. Each typed mailbox helper
// fills a word array, which the exchange overwrites in place with the reply. Probing learns the
// address and registers the device; opening agrees the settings before any ring exists; polling
// works through the interrupt causes from one register read.
FILE_NUMBER(FILENO_intel10g_vf);

namespace {

constexpr unsigned int QUEUES = 8;

intel_adapter* priv_of(net_device* netdev) { return static_cast<intel_adapter*>(netdev->priv); }

uint32_t rd(const intel_adapter* intel, uint32_t offset) { return readl(intel->regs + offset); }
void wr(intel_adapter* intel, uint32_t offset, uint32_t value) { writel(value, intel->regs + offset); }

void reset(intel_adapter* intel) { wr(intel, INTEL10G_VF_CTRL, INTEL10G_VF_RESET); }

void check_link(net_device* netdev) {
	if (rd(priv_of(netdev), INTEL10G_VF_LINKS) & 0x40000000)
		net_device_link_up(netdev);
	else
		net_device_link_down(netdev);
}

// The lowest byte goes first: bytes 02 11 22 33 44 55 become 0x33221102 and 0x5544. The cast on
// a[3] keeps a byte of 0x80 or more out of the sign bit of an int.
void pack_address(uint32_t* words, const uint8_t* a) {
	words[0] = static_cast<uint32_t>(a[0] | a[1] << 8 | a[2] << 16) | static_cast<uint32_t>(a[3]) << 24;
	words[1] = static_cast<uint32_t>(a[4] | a[5] << 8);
}

void unpack_address(uint8_t* a, const uint32_t* words) {
	// Byte i sits in word i / 4 at bit 8 * (i % 4), so byte 5 comes from bits 8 to 15 of words[1].
	for (unsigned int i = 0; i < 6; i++)
		a[i] = static_cast<uint8_t>(words[i / 4] >> (8 * (i % 4)));
}

// A typed request and the checks every reply gets: the exchange's own
// failure, then the type.
int request(intel_adapter* intel, uint32_t* msg) {
	// The type is saved first because the exchange writes the reply over the request.
	uint32_t type = msg[0] & 0xffff;
	int rc = intel_vf_mailbox_exchange(intel, msg);
	if (rc != 0)
		return rc;
	if ((msg[0] & 0xffff) != type)
		return ERR(EPROTO, 1);
	return 0;
}

// For requests that may be refused: a reply of the right type without the acknowledge flag becomes
// EPERM.
int request_acked(intel_adapter* intel, uint32_t* msg) {
	int rc = request(intel, msg);
	if (rc != 0)
		return rc;
	return (msg[0] & INTEL10G_VF_MSG_ACK) ? 0 : ERR(EPERM, 2);
}

int vf_open(net_device* netdev) {
	intel_adapter* intel = priv_of(netdev);
	// The reset comes before the stuck check, which gives a queue that kept running at close
	// another chance to read as stopped.
	reset(intel);
	if (!intel_release_stuck(intel))
		return ERR(EBUSY);
	int rc = intel_vf_reset_request(intel, nullptr);
	if (rc == 0) {
		// The outcome of this request is dropped, so a refused revision does not end the open; the
		// requests around it do count.
		uint32_t api[INTEL10G_VF_MSG_WORDS] = { INTEL10G_VF_MSG_API, 2 };
		(void)intel_vf_mailbox_exchange(intel, api);
		rc = intel_vf_set_mac(intel, netdev->ll_addr);
	}
	if (rc == 0)
		rc = intel_vf_set_frame_length(intel, static_cast<uint32_t>(netdev->max_pkt_len));
	// No ring has been created yet, so a reset is all the undoing needed.
	if (rc != 0) {
		reset(intel);
		return rc;
	}
	for (unsigned int i = 0; i < QUEUES; i++) {
		(void)intel_ring_disable(intel, INTEL10G_VF_TD + INTEL10G_VF_QUEUE_STRIDE * i);
		(void)intel_ring_disable(intel, INTEL10G_VF_RD + INTEL10G_VF_QUEUE_STRIDE * i);
	}
	wr(intel, INTEL10G_VF_PSRTYPE, 0);
	uint32_t layout[INTEL10G_VF_MSG_WORDS] = { INTEL10G_VF_MSG_QUEUES };
	// The answer is optional: a timeout, a refusal or another type leaves the register alone and
	// the open goes on. An acknowledged reply with a non-zero word 3 sets the VME bit, and the
	// other bits are kept.
	if (intel_vf_mailbox_exchange(intel, layout) == 0 &&
	    (layout[0] & (0xffff | INTEL10G_VF_MSG_ACK)) == (INTEL10G_VF_MSG_QUEUES | INTEL10G_VF_MSG_ACK) && layout[3])
		wr(intel, INTEL10G_VF_RXDCTL0, rd(intel, INTEL10G_VF_RXDCTL0) | INTEL10G_VF_RXDCTL_VME);
	rc = intel_rings_create(intel);
	if (rc != 0) {
		reset(intel);
		return rc;
	}
	wr(intel, INTEL10G_VF_IVAR0, 0x8180);
	wr(intel, INTEL10G_VF_IVAR_MISC, 0x82);
	// Bits 0 to 4, 8 to 11 and 25 to 27 are cleared so that old field values cannot mix with the
	// 0x402 set next.
	uint32_t srrctl = rd(intel, INTEL10G_VF_SRRCTL0) & ~(0x1fu | 0xf00u | 0x0e000000u);
	wr(intel, INTEL10G_VF_SRRCTL0, srrctl | 0x10000402);
	wr(intel, INTEL10G_VF_DCA_RXCTRL0, rd(intel, INTEL10G_VF_DCA_RXCTRL0) & ~(1u << 12));
	intel_rx_refill(intel);
	check_link(netdev);
	return 0;
}

void vf_close(net_device* netdev) {
	intel_adapter* intel = priv_of(netdev);
	// The reset stops both queues before their memory goes.
	reset(intel);
	intel_rings_destroy(intel);
}

void vf_poll(net_device* netdev) {
	intel_adapter* intel = priv_of(netdev);
	// There are no rings between close and open, and a stuck ring must not be worked on.
	if (!intel->tx.desc || !intel->rx.desc || intel->tx.stuck || intel->rx.stuck)
		return;
	uint32_t cause = rd(intel, INTEL10G_VF_EICR);
	if (!cause)
		return;
	if (cause & INTEL10G_VF_IRQ_TX)
		intel_tx_poll(netdev);
	if (cause & INTEL10G_VF_IRQ_RX)
		intel_rx_poll(netdev);
	if (cause & INTEL10G_VF_IRQ_MAILBOX) {
		// A mailbox failure has no frame attached, so it is reported as a receive error with a
		// null buffer. The link is checked again either way.
		int rc = intel_vf_mailbox_poll(intel);
		if (rc != 0)
			net_device_receive_failed(netdev, nullptr, rc);
		check_link(netdev);
	}
	intel_rx_refill(intel);
}

void vf_irq(net_device* netdev, int enable) {
	// Enabling and disabling go to separate registers, so the current mask need not be read first.
	wr(priv_of(netdev), enable ? INTEL10G_VF_EIMS : INTEL10G_VF_EIMC, 0x7);
}

constinit const net_device_operations vf_operations = {
	vf_open, vf_close, intel_ring_transmit, vf_poll, vf_irq,
};

} // namespace

// Sends msg and waits for the answer, which replaces it. The array must have INTEL10G_VF_MSG_WORDS
// words, as all are copied both ways, and msg[0] must carry neither reply flag on entry, since
// finding one ends the loop. A refusal also returns 0, so callers look at the flags. A signalled
// reset gives EPIPE; running out of attempts, about a millisecond each, gives ETIMEDOUT.
int intel_vf_mailbox_exchange(intel_adapter* intel, uint32_t* msg) {
	// Bits are gathered over the attempts: an acknowledge seen in attempt 2 still counts when the
	// reply shows up in attempt 3.
	uint32_t seen = 0;
	for (unsigned int attempt = 0; attempt < INTEL10G_VF_MBOX_ATTEMPTS; attempt++) {
		if (!(seen & INTEL10G_VF_MBX_VFU))
			wr(intel, intel->mbox.ctrl, INTEL10G_VF_MBX_VFU);
		uint32_t ctrl = rd(intel, intel->mbox.ctrl);
		seen |= ctrl;
		if (ctrl & INTEL10G_VF_MBX_RSTI) {
			wr(intel, intel->mbox.ctrl, 0);
			return ERR(EPIPE, 3);
		}
		if (ctrl & INTEL10G_VF_MBX_VFU) {
			for (unsigned int i = 0; i < INTEL10G_VF_MSG_WORDS; i++)
				wr(intel, intel->mbox.mem + 4 * i, msg[i]);
		}
		// A message that is pending before the request was acknowledged is not taken as the reply,
		// though it is still acknowledged below.
		if ((seen & INTEL10G_VF_MBX_VFU) && (seen & INTEL10G_VF_MBX_PFACK) && (ctrl & INTEL10G_VF_MBX_PFSTS)) {
			for (unsigned int i = 0; i < INTEL10G_VF_MSG_WORDS; i++)
				msg[i] = rd(intel, intel->mbox.mem + 4 * i);
		}
		uint32_t answer = 0;
		if (ctrl & INTEL10G_VF_MBX_PFSTS)
			answer |= INTEL10G_VF_MBX_ACK;
		if (ctrl & INTEL10G_VF_MBX_VFU)
			answer |= INTEL10G_VF_MBX_REQ;
		wr(intel, intel->mbox.ctrl, answer);
		if (msg[0] & (INTEL10G_VF_MSG_ACK | INTEL10G_VF_MSG_NACK))
			return 0;
		timer_delay_ms(1);
	}
	return ERR(ETIMEDOUT, 4);
}

// A message that arrives outside an exchange is read, dropped and acknowledged. A reset is
// reported as EPIPE with the control register left as it was.
int intel_vf_mailbox_poll(intel_adapter* intel) {
	uint32_t ctrl = rd(intel, intel->mbox.ctrl);
	if (ctrl & INTEL10G_VF_MBX_RSTI)
		return ERR(EPIPE, 5);
	if (ctrl & INTEL10G_VF_MBX_PFSTS) {
		for (unsigned int i = 0; i < INTEL10G_VF_MSG_WORDS; i++)
			(void)rd(intel, intel->mbox.mem + 4 * i);
		wr(intel, intel->mbox.ctrl, INTEL10G_VF_MBX_ACK);
	}
	return 0;
}

// With a null address only the exchange and the reply's type are checked. Otherwise an
// acknowledged reply supplies the address in words 1 and 2, and one without the flag leads to a
// random address, still with a return of 0.
int intel_vf_reset_request(intel_adapter* intel, uint8_t* address) {
	uint32_t msg[INTEL10G_VF_MSG_WORDS] = { INTEL10G_VF_MSG_RESET };
	int rc = request(intel, msg);
	if (rc != 0 || !address)
		return rc;
	if (msg[0] & INTEL10G_VF_MSG_ACK)
		unpack_address(address, &msg[1]);
	else
		ethernet_random_address(address);
	return 0;
}

int intel_vf_set_mac(intel_adapter* intel, const uint8_t* address) {
	uint32_t msg[INTEL10G_VF_MSG_WORDS] = { INTEL10G_VF_MSG_SET_MAC };
	pack_address(&msg[1], address);
	return request_acked(intel, msg);
}

int intel_vf_set_frame_length(intel_adapter* intel, uint32_t length) {
	uint32_t msg[INTEL10G_VF_MSG_WORDS] = { INTEL10G_VF_MSG_SET_LPE, length };
	return request_acked(intel, msg);
}

int intel10g_vf_probe(pci_device* pci) {
	net_device* netdev = ethernet_device_alloc(sizeof(intel_adapter));
	if (!netdev)
		return ERR(ENOMEM);
	netdev_init(netdev, &vf_operations);
	pci_set_drvdata(pci, netdev);
	netdev->dev = &pci->dev;
	intel_adapter* intel = priv_of(netdev);
	memset(intel, 0, sizeof(*intel));
	intel->port = PCI_FUNC(pci->busdevfn);
	intel_ring_init(&intel->tx, INTEL_RING_LEN, INTEL10G_VF_TD, intel_tx_describe_advanced);
	intel_ring_init(&intel->rx, INTEL_RING_LEN, INTEL10G_VF_RD, intel_rx_describe);
	intel->mbox.ctrl = INTEL10G_VF_MAILBOX;
	intel->mbox.mem = INTEL10G_VF_MBMEM;
	pci_enable_device(pci);
	intel->regs = pci->membase ? static_cast<volatile uint8_t*>(
					     pci_platform_ioremap(pci, pci->membase, INTEL10G_VF_BAR_SIZE))
				   : nullptr;
	if (!intel->regs) {
		intel_release(pci, netdev);
		return ERR(ENODEV);
	}
	intel->dma = &pci->dma;
	dma_set_address_mask(intel->dma, ~uint64_t{0});
	netdev->dma = &pci->dma;
	// The conversation fetches the hardware address. The second reset puts the function back to
	// rest until vf_open holds a conversation of its own.
	reset(intel);
	int rc = intel_vf_reset_request(intel, netdev->hw_addr);
	if (rc == 0) {
		reset(intel);
		rc = net_device_register(netdev);
	}
	if (rc != 0) {
		reset(intel);
		intel_release(pci, netdev);
		return rc;
	}
	check_link(netdev);
	return 0;
}

// The adapter goes last because the reset and the rings still need its registers and ring state.
void intel10g_vf_remove(pci_device* pci) {
	auto* netdev = static_cast<net_device*>(pci_get_drvdata(pci));
	intel_adapter* intel = priv_of(netdev);
	net_device_unregister(netdev);
	reset(intel);
	intel_rings_abandon(intel);
	intel_release(pci, netdev);
}

namespace {

constinit const pci_device_id intel10g_vf_ids[] = {
	PCI_ROM(0x8086, 0x10ed, "82599-vf", "82599 VF", 0),
	PCI_ROM(0x8086, 0x1515, "x540-vf", "X540 VF", 0),
	PCI_ROM(0x8086, 0x1565, "x550-vf", "X550 VF", 0),
	PCI_ROM(0x8086, 0x15a8, "x552-vf", "X552 VF", 0),
	PCI_ROM(0x8086, 0x15c5, "x557-vf", "X557-AT2 VF", 0),
};

} // namespace

TABLE_ENTRY(pci_drivers, PCI_DRIVER_KEY_NORMAL) pci_driver intel10g_vf_driver = {
	intel10g_vf_ids, sizeof(intel10g_vf_ids) / sizeof(intel10g_vf_ids[0]), 0, 0, intel10g_vf_probe,
	intel10g_vf_remove,
};

} // namespace nimb
