// The Intel 40 GbE virtual function: the admin queue of xl710.cpp is its
// mailbox to the physical function, and every set-up the physical
// function does in registers is asked for over the virtual channel: a
// "send to physical function" command whose cookie is the channel's
// opcode, answered later by an event carrying the same opcode.
//
// Queues the physical function was not confirmed to have stopped keep
// their rings (and the receive buffers) until a later request stops them
// or the function-level reset at removal.
#include "core/errno.h"
#include "core/iobuf.h"
#include "core/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "drivers/bus/pci.h"
#include "drivers/bus/pci_io.h"
#include "drivers/net/xl710/xl710.h"
#include "net/ethernet.h"
#include "net/netdevice.h"

namespace nimb {

FILE_NUMBER(FILENO_xl710vf);

namespace {

enum : uint32_t {
	VF_TX_TAIL = 0x0000,
	VF_RX_TAIL = 0x2000,
	VF_INTR0 = 0x5c00,
	VF_AQ = 0x6000,
	VF_EVENT_LEN = 0x8000,
	VF_RESET_STATUS = 0x8800,
};

constexpr uint32_t VF_COMMAND_OFFSETS[XL710_AQ_REGS] = { 0x1c00, 0x1800, 0x0800, 0x0400, 0x2400 };
constexpr uint32_t VF_EVENT_OFFSETS[XL710_AQ_REGS] = { 0x0c00, 0x0000, 0x2000, 0x1400, 0x1000 };

// Virtual-channel opcodes.
enum : uint32_t {
	VC_RESET = 2,
	VC_RESOURCES = 3,
	VC_QUEUES = 6,
	VC_INTERRUPTS = 7,
	VC_ENABLE = 8,
	VC_DISABLE = 9,
	VC_PROMISC = 14,
	VC_EVENT = 17,
};

constexpr unsigned int VC_REPLY_ATTEMPTS = 2000;
constexpr unsigned int VF_RESET_ATTEMPTS = 1000;

xl710_adapter* priv_of(net_device* netdev) { return static_cast<xl710_adapter*>(netdev->priv); }

uint32_t rd(const xl710_adapter* xl, uint32_t offset) { return readl(xl->regs + offset); }

void put16(uint8_t* p, uint32_t v) {
	p[0] = static_cast<uint8_t>(v);
	p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
	put16(p, v);
	put16(p + 2, v >> 16);
}
void put64(uint8_t* p, uint64_t v) {
	put32(p, static_cast<uint32_t>(v));
	put32(p + 4, static_cast<uint32_t>(v >> 32));
}

// The next command slot as a request of this opcode, with `len` bytes
// of data for the physical function (none when 0).  Events already
// waiting are taken first (before the slot is filled, as taking one may
// issue a command): a late reply to a request that timed out is then no
// answer to this one.
uint8_t* prepare(net_device* netdev, uint32_t opcode, uint16_t len) {
	xl710_adapter* xl = priv_of(netdev);
	xl710_admin_events_poll(netdev);
	xl710_admin_descriptor* desc = xl710_admin_next_descriptor(xl);
	uint8_t* buffer = xl710_admin_next_buffer(xl);
	desc->opcode = XL710_OP_SEND_TO_PF;
	desc->cookie = opcode;
	if (len) {
		desc->flags = XL710_ADMIN_READ | XL710_ADMIN_BUF;
		desc->len = len;
	}
	return buffer;
}

void flr(xl710_adapter* xl, pci_device* pci) {
	uint16_t control = 0;
	pci_read_config_word(pci, xl->exp + 8, &control);
	pci_write_config_word(pci, xl->exp + 8, static_cast<uint16_t>(control | 0x8000));
	timer_delay_ms(100);
}

int wait_reset(xl710_adapter* xl) {
	timer_delay_ms(100);
	unsigned int i = 0;
	while (rd(xl, VF_EVENT_LEN) & XL710_AQ_LEN_ENABLE) {
		if (++i > VF_RESET_ATTEMPTS)
			return ERR(ETIMEDOUT, 2);
		timer_delay_ms(1);
	}
	i = 0;
	while ((rd(xl, VF_RESET_STATUS) & 0x3) != 2) {
		if (++i > VF_RESET_ATTEMPTS)
			return ERR(ETIMEDOUT, 3);
		timer_delay_ms(1);
	}
	return 0;
}

int channel_reset(net_device* netdev) {
	xl710_adapter* xl = priv_of(netdev);
	prepare(netdev, VC_RESET, 0);
	int rc = xl710_admin_issue(xl);
	if (rc != 0)
		return rc;
	rc = wait_reset(xl);
	xl710_admin_reenable(xl);
	return rc;
}

void rings_free(xl710_adapter* xl) {
	xl710_ring_free(&xl->rx);
	xl710_ring_free(&xl->tx);
	xl710_rx_discard(xl);
	xl->tx.kept = xl->rx.kept = false;
}

// After a request that may have left the queues running failed: the
// rings go only once the physical function confirms them stopped.
void stop_or_keep(net_device* netdev) {
	xl710_adapter* xl = priv_of(netdev);
	if (xl710vf_queues(netdev, false) == 0)
		rings_free(xl);
	else
		xl->tx.kept = xl->rx.kept = true;
}

int configure(net_device* netdev) {
	xl710_adapter* xl = priv_of(netdev);
	uint8_t* b = prepare(netdev, VC_QUEUES, 136);
	put16(b, xl->vsi);
	put16(b + 2, 1);
	put16(b + 8, xl->vsi);
	put16(b + 12, XL710_TX_DESCS);
	put64(b + 16, dma_address(&xl->tx.map, xl->tx.desc));
	put16(b + 32, xl->vsi);
	put32(b + 36, XL710_RX_DESCS);
	put32(b + 44, static_cast<uint32_t>(xl->frame_size));
	put32(b + 48, static_cast<uint32_t>(xl->frame_size));
	put64(b + 56, dma_address(&xl->rx.map, xl->rx.desc));
	int rc = xl710vf_request(netdev);
	if (rc != 0)
		return rc;
	b = prepare(netdev, VC_INTERRUPTS, 26);
	put16(b, 1);
	put16(b + 2, xl->vsi);
	put16(b + 6, 1);
	put16(b + 8, 1);
	return xl710vf_request(netdev);
}

int xl710vf_open(net_device* netdev) {
	xl710_adapter* xl = priv_of(netdev);
	if (xl->tx.kept || xl->rx.kept) {
		if (xl710vf_queues(netdev, false) != 0)
			return ERR(EBUSY);
		rings_free(xl);
	}
	xl->frame_size = xl710_frame_size(netdev);
	int rc = xl710_ring_alloc(xl, &xl->tx);
	if (rc != 0)
		return rc;
	rc = xl710_ring_alloc(xl, &xl->rx);
	if (rc != 0) {
		xl710_ring_free(&xl->tx);
		return rc;
	}
	rc = configure(netdev);
	if (rc != 0) {
		rings_free(xl);
		return rc;
	}
	rc = xl710vf_queues(netdev, true);
	// A reply that never came leaves open whether the queues run.
	if (rc != 0 && !error_is(rc, POSIX_ETIMEDOUT)) {
		rings_free(xl);
		return rc;
	}
	if (rc == 0) {
		uint8_t* b = prepare(netdev, VC_PROMISC, 4);
		put16(b, xl->vsi);
		put16(b + 2, 3);
		rc = xl710vf_request(netdev);
	}
	if (rc != 0)
		stop_or_keep(netdev);
	return rc;
}

void xl710vf_close(net_device* netdev) {
	xl710_adapter* xl = priv_of(netdev);
	if (xl710vf_queues(netdev, false) != 0) {
		xl->tx.kept = xl->rx.kept = true;
		return;
	}
	rings_free(xl);
}

constinit const net_device_operations xl710vf_operations = {
	xl710vf_open, xl710vf_close, xl710_ring_transmit, xl710_poll_rings, nullptr,
};

} // namespace

int xl710vf_request(net_device* netdev) {
	xl710_adapter* xl = priv_of(netdev);
	xl710_admin_descriptor* desc = &xl->command.desc[xl->command.index % XL710_ADMIN_DESCS];
	desc->opcode = XL710_OP_SEND_TO_PF;
	xl->vc_pending = desc->cookie;
	int rc = xl710_admin_issue(xl);
	if (rc != 0) {
		xl->vc_pending = 0;
		return rc;
	}
	for (unsigned int i = 0; i < VC_REPLY_ATTEMPTS; i++) {
		xl710_admin_events_poll(netdev);
		if (!xl->vc_pending)
			return xl->vc_status ? ERR(EIO, 1) : 0;
		timer_delay_ms(1);
	}
	xl->vc_pending = 0;
	return ERR(ETIMEDOUT, 1);
}

void xl710vf_event(net_device* netdev, xl710_admin_descriptor* event, const uint8_t* buffer) {
	xl710_adapter* xl = priv_of(netdev);
	if (xl->vc_pending && event->cookie == xl->vc_pending) {
		memcpy(xl->vc_reply, buffer, sizeof(xl->vc_reply));
		xl->vc_reply_len = event->len < sizeof(xl->vc_reply) ? event->len : sizeof(xl->vc_reply);
		xl->vc_status = event->value;
		xl->vc_pending = 0;
		return;
	}
	uint32_t type = buffer[0] | buffer[1] << 8 | buffer[2] << 16 | static_cast<uint32_t>(buffer[3]) << 24;
	if (event->cookie == VC_EVENT && type == 1 && event->len > 8) {
		if (buffer[8])
			net_device_link_error(netdev, 0);
		else
			net_device_link_down(netdev);
	}
}

int xl710vf_queues(net_device* netdev, bool enable) {
	xl710_adapter* xl = priv_of(netdev);
	uint8_t* b = prepare(netdev, enable ? VC_ENABLE : VC_DISABLE, 12);
	put16(b, xl->vsi);
	put32(b + 4, 1);
	put32(b + 8, 1);
	return xl710vf_request(netdev);
}

int xl710vf_probe(pci_device* pci) {
	net_device* netdev = ethernet_device_alloc(sizeof(xl710_adapter));
	if (!netdev)
		return ERR(ENOMEM);
	netdev_init(netdev, &xl710vf_operations);
	pci_set_drvdata(pci, netdev);
	netdev->dev = &pci->dev;
	xl710_adapter* xl = priv_of(netdev);
	memset(xl, 0, sizeof(*xl));
	xl->intr = VF_INTR0;
	xl->command.base = xl->event.base = VF_AQ;
	for (unsigned int i = 0; i < XL710_AQ_REGS; i++) {
		xl->command.regs[i] = VF_COMMAND_OFFSETS[i];
		xl->event.regs[i] = VF_EVENT_OFFSETS[i];
	}
	xl->tx.tail = VF_TX_TAIL;
	xl->rx.tail = VF_RX_TAIL;
	xl->tx.len = xl->rx.len = XL710_RING_LEN;
	xl->vc_event = xl710vf_event;

	pci_enable_device(pci);
	xl->regs = pci->membase
		? static_cast<volatile uint8_t*>(pci_platform_ioremap(pci, pci->membase, XL710VF_BAR_SIZE))
		: nullptr;
	if (!xl->regs) {
		xl710_release(pci, netdev);
		return ERR(ENODEV);
	}
	xl->dma = &pci->dma;
	dma_set_address_mask(xl->dma, ~uint64_t{0});
	netdev->dma = &pci->dma;
	xl->exp = pci_capability_find(pci, PCI_CAP_ID_EXP);
	if (!xl->exp) {
		xl710_release(pci, netdev);
		return ERR(ENXIO);
	}
	flr(xl, pci);
	bool msix = false, admin = false;
	int rc = xl710_msix_open(xl, pci);
	msix = rc == 0;
	if (rc == 0)
		admin = (rc = xl710_admin_open(xl)) == 0;
	if (rc == 0)
		rc = channel_reset(netdev);
	if (rc == 0) {
		prepare(netdev, VC_RESOURCES, 0);
		rc = xl710vf_request(netdev);
	}
	// The reply must hold the address.
	if (rc == 0 && xl->vc_reply_len < 36)
		rc = ERR(EPROTO, 4);
	if (rc == 0) {
		xl->vsi = xl->vc_reply[20] | xl->vc_reply[21] << 8;
		memcpy(netdev->hw_addr, xl->vc_reply + 30, ETH_ALEN);
		rc = net_device_register(netdev);
	}
	if (rc != 0) {
		if (admin)
			xl710_admin_close(xl);
		if (msix)
			xl710_msix_close(xl, pci);
		flr(xl, pci);
		xl710_release(pci, netdev);
	}
	return rc;
}

void xl710vf_remove(pci_device* pci) {
	auto* netdev = static_cast<net_device*>(pci_get_drvdata(pci));
	xl710_adapter* xl = priv_of(netdev);
	net_device_unregister(netdev);
	(void)channel_reset(netdev);
	xl710_admin_close(xl);
	xl710_msix_close(xl, pci);
	flr(xl, pci);
	// The function-level reset has stopped whatever queue still ran.
	if (xl->tx.kept || xl->rx.kept)
		rings_free(xl);
	xl710_release(pci, netdev);
}

namespace {

constinit const pci_device_id xl710vf_ids[] = {
	PCI_ROM(0x8086, 0x154c, "xl710-vf", "XL710 VF", 0),
	PCI_ROM(0x8086, 0x1571, "xl710-vf-hv", "XL710 VF (Hyper-V)", 0),
	PCI_ROM(0x8086, 0x1889, "xl710-vf-ad", "XL710 VF (adaptive)", 0),
	PCI_ROM(0x8086, 0x37cd, "x722-vf", "X722 VF", 0),
	PCI_ROM(0x8086, 0x37d9, "x722-vf-hv", "X722 VF (Hyper-V)", 0),
};

} // namespace

TABLE_ENTRY(pci_drivers, PCI_DRIVER_KEY_NORMAL) pci_driver xl710vf_driver = {
	xl710vf_ids, sizeof(xl710vf_ids) / sizeof(xl710vf_ids[0]), 0, 0, xl710vf_probe, xl710vf_remove,
};

} // namespace nimb
