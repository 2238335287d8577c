// ConnectX probe and remove, the choice of each port's mode, the per-port
// options in the adapter's VPD, and the Ethernet mode: a raw Ethernet
// queue pair and its completion queue behind a net device, polled through
// the adapter's event queue.
#include "drivers/infiniband/connectx/connectx.h"

#include "core/string.h"
#include "core/timer.h"
#include "drivers/bus/pci_io.h"
#include "net/ethernet.h"
#include "net/infiniband/ib_headers.h"
#include "net/vlan.h"

namespace nimb {

// Brings an adapter up once to read its capabilities, decide each port's mode and register the
// ports, then stops it until a port is opened. Every port gets both an InfiniBand port and a net
// device, because Ethernet mode builds its queues through the InfiniBand one; the chosen kind
// decides which is registered. Opening the net device takes a count on the adapter, creates the
// queues and configures the port, and closing undoes that. Removal unregisters first, stops an
// adapter still in use, and only then drops the devices and frees the record they point into.
FILE_NUMBER(FILENO_connectx);

namespace {

constexpr uint16_t VENDOR_MELLANOX = 0x15b3;
constexpr uint64_t SENSE_TICKS = 512;
constexpr unsigned int SENSE_WAIT_MS = 50;
enum : uint32_t { PORT_TYPE_UNKNOWN = 0, PORT_TYPE_IB = 1, PORT_TYPE_ETH = 2 };

connectx_port* port_of(net_device* netdev) { return static_cast<connectx_port*>(netdev->priv); }

// Runs during probe while the adapter is still started, and hands connectx_local_mad to
// ib_smc_init_port before the port is registered.
int cx_ib_register(connectx_device* cx, unsigned int index) {
	connectx_port* p = &cx->ports[index];
	memcpy(p->ibdev->eth_mac, p->eth_mac, sizeof(p->eth_mac));
	int rc = ib_smc_init_port(p->ibdev, connectx_local_mad);
	if (rc != 0)
		return rc;
	return ib_port_register(p->ibdev);
}

void cx_ib_state_change(connectx_device* cx, unsigned int index, int) {
	(void)ib_smc_update_port(cx->ports[index].ibdev, connectx_local_mad);
}

void cx_ib_unregister(connectx_device* cx, unsigned int index) { ib_port_unregister(cx->ports[index].ibdev); }

// The net device is registered first because its settings block is the parent of the port's
// options; if the options fail, the device is unregistered again.
int cx_eth_register(connectx_device* cx, unsigned int index) {
	connectx_port* p = &cx->ports[index];
	memcpy(p->netdev->hw_addr, p->eth_mac, sizeof(p->eth_mac));
	int rc = net_device_register(p->netdev);
	if (rc != 0)
		return rc;
	rc = nvo_block_register(&p->nvo, netdev_settings_block(p->netdev));
	if (rc != 0)
		net_device_unregister(p->netdev);
	return rc;
}

void cx_eth_state_change(connectx_device* cx, unsigned int index, int link_up) {
	net_device* netdev = cx->ports[index].netdev;
	// Link up is reported as a link error of 0.
	if (link_up)
		net_device_link_error(netdev, 0);
	else
		net_device_link_down(netdev);
}

void cx_eth_unregister(connectx_device* cx, unsigned int index) {
	connectx_port* p = &cx->ports[index];
	nvo_block_unregister(&p->nvo);
	net_device_unregister(p->netdev);
}

// Relies on owner_priv, which cx_eth_open points at the net device before it posts the first
// receive buffer.
void cx_eth_send_done(ib_port*, ib_qpair* qp, io_buffer* iobuf, int rc) {
	net_device_transmit_complete(static_cast<net_device*>(qp->owner_priv), iobuf, rc);
}

void cx_eth_recv_done(ib_port*, ib_qpair* qp, const ib_path_address*, const ib_path_address* source,
	io_buffer* iobuf, int rc) {
	auto* netdev = static_cast<net_device*>(qp->owner_priv);
	// Without a source address, or without a VLAN in it, the frame is delivered with tag 0.
	unsigned int tag = source && source->vlan_present ? source->vlan_tag : 0;
	if (rc == 0)
		vlan_receive(netdev, tag, iobuf);
	else
		vlan_receive_failed(netdev, tag, iobuf, rc);
}

constexpr ib_cqueue_handlers eth_cq_handlers = { .send_done = cx_eth_send_done, .recv_done = cx_eth_recv_done };
constexpr ib_qpair_handlers eth_qp_handlers = { .alloc_iob = io_buffer_alloc };

// Each failure jumps to the label that undoes the steps already taken, in reverse, and clears the
// queue pointers. The adapter count is given back last, since that may stop the adapter.
int cx_eth_open(net_device* netdev) {
	connectx_port* p = port_of(netdev);
	ib_port* ibdev = p->ibdev;
	connectx_device* cx = connectx_of(ibdev);
	int rc = connectx_hca_get(cx);
	if (rc != 0)
		return rc;
	// One completion queue serves both directions, and its 32 entries cover the 16 and 8 requested
	// for the queue pair.
	if ((rc = ib_cq_create(ibdev, 32, &eth_cq_handlers, &p->eth_cq)) != 0)
		goto put;
	if ((rc = ib_qp_create(ibdev, IB_QPT_ETH, 16, p->eth_cq, 8, p->eth_cq, &eth_qp_handlers, netdev->name,
		     &p->eth_qp)) != 0)
		goto destroy_cq;
	p->eth_qp->owner_priv = netdev;
	if ((rc = ib_qp_modify(ibdev, p->eth_qp)) != 0)
		goto destroy_qp;
	ib_qp_replenish_recv(ibdev, p->eth_qp);
	{
		uint8_t general[1024] = {};
		cx_put32(general, 0x00, 7);
		cx_put32(general, 0x04, 0x612);
		cx_put32(general, 0x08, 0x80000);
		cx_put32(general, 0x0c, 0x80000);
		// Each SET_PORT copies a full 1024 bytes as its command word codes, so the arrays must be
		// that large and zeroed outside the fields set here.
		if ((rc = connectx_command(cx, CX_SET_PORT, 1, general, ibdev->port, nullptr)) != 0)
			goto destroy_qp;
		uint8_t steering[1024] = {};
		// This second SET_PORT, told apart by bit 8 of its modifier, carries the number of the new
		// queue pair, so it cannot move ahead of ib_qp_create.
		auto qpn = static_cast<uint32_t>(p->eth_qp->qpn);
		cx_put32(steering, 0x00, qpn);
		cx_put32(steering, 0x08, 0x80);
		cx_put32(steering, 0x0c, 0x7e007f);
		cx_put32(steering, 0x14, qpn | 0x80000000u);
		cx_put32(steering, 0x18, qpn | 0x80000000u);
		if ((rc = connectx_command(cx, CX_SET_PORT, 1, steering, ibdev->port | 0x100, nullptr)) != 0)
			goto destroy_qp;
	}
	// The port is started last, when the receive buffers are posted and its settings are in place.
	if ((rc = connectx_command(cx, CX_INIT_PORT, 0, nullptr, ibdev->port, nullptr)) != 0)
		goto destroy_qp;
	return 0;

destroy_qp:
	ib_qp_destroy(ibdev, p->eth_qp);
	p->eth_qp = nullptr;
destroy_cq:
	ib_cq_destroy(ibdev, p->eth_cq);
	p->eth_cq = nullptr;
put:
	connectx_hca_put(cx);
	return rc;
}

// Closes the port before its queues are destroyed, and gives the adapter back at the end because
// the last opener's put stops it.
void cx_eth_close(net_device* netdev) {
	connectx_port* p = port_of(netdev);
	ib_port* ibdev = p->ibdev;
	connectx_device* cx = connectx_of(ibdev);
	(void)connectx_command(cx, CX_CLOSE_PORT, 0, nullptr, ibdev->port, nullptr);
	ib_qp_destroy(ibdev, p->eth_qp);
	p->eth_qp = nullptr;
	ib_cq_destroy(ibdev, p->eth_cq);
	p->eth_cq = nullptr;
	connectx_hca_put(cx);
}

int cx_eth_transmit(net_device* netdev, io_buffer* iobuf) {
	connectx_port* p = port_of(netdev);
	return ib_qp_post_send(p->ibdev, p->eth_qp, nullptr, iobuf);
}

// The event queue belongs to the adapter, not the port, so the poll goes through the InfiniBand
// port that leads to it.
void cx_eth_poll(net_device* netdev) { ib_eq_poll(port_of(netdev)->ibdev); }

constexpr net_device_operations eth_operations = {
	.open = cx_eth_open,
	.close = cx_eth_close,
	.transmit = cx_eth_transmit,
	.poll = cx_eth_poll,
	.irq = nullptr,
};

// The mode of a port: InfiniBand, Ethernet, or an error.
int choose_kind(connectx_device* cx, unsigned int index, const connectx_port_kind** kind) {
	// Sized for the 64 bytes CX_QUERY_PORT returns; the same reply supplies the MAC address that
	// the register functions copy later.
	uint8_t info[64];
	uint32_t port = index + 1;
	int rc = connectx_command(cx, CX_QUERY_PORT, 0, nullptr, port, info);
	if (rc != 0)
		return rc;
	memcpy(cx->ports[index].eth_mac, info + 0x12, 6);
	// Bit 24 marks InfiniBand and bit 25 Ethernet, so 0x03000000 is a port that can do both. A
	// port with neither bit is treated as InfiniBand.
	uint32_t caps = cx_get32(info, 0);
	bool ib_capable = (caps >> 24) & 1, eth_capable = (caps >> 25) & 1;
	if (!eth_capable) {
		*kind = &connectx_port_kind_ib;
		return 0;
	}
	if (!ib_capable) {
		*kind = &connectx_port_kind_eth;
		return 0;
	}
	// Only ports capable of both get here. Without sensing the type is InfiniBand on the first
	// pass; with it, an unknown answer is asked again about every 50 ms until SENSE_TICKS have
	// passed, then InfiniBand is assumed. The remaining value, 3, is an error.
	uint64_t start = timer_ticks();
	for (;;) {
		uint32_t type = PORT_TYPE_IB;
		if (cx->port_sensing) {
			uint8_t out[8];
			if ((rc = connectx_command(cx, CX_SENSE_PORT, 0, nullptr, port, out)) != 0)
				return rc;
			type = cx_get32(out, 4) & 3;
		}
		timer_delay_ms(SENSE_WAIT_MS);
		if (type == PORT_TYPE_IB) {
			*kind = &connectx_port_kind_ib;
			return 0;
		}
		if (type == PORT_TYPE_ETH) {
			*kind = &connectx_port_kind_eth;
			return 0;
		}
		if (type != PORT_TYPE_UNKNOWN)
			return ERR(EINVAL);
		if (timer_ticks() - start >= SENSE_TICKS) {
			*kind = &connectx_port_kind_ib;
			return 0;
		}
	}
}

// Skips empty slots, so it also works on a half-finished probe. Net devices go first, because
// their operations reach the InfiniBand ports through the port record.
void drop_ports(connectx_device* cx) {
	for (unsigned int i = CX_MAX_PORTS; i-- > 0;) {
		if (net_device* netdev = cx->ports[i].netdev) {
			// The device may outlive this reference if someone else holds one, so its operations
			// are replaced before the record behind `priv` is freed.
			netdev_init(netdev, &null_net_device_operations);
			netdev_put(netdev);
			cx->ports[i].netdev = nullptr;
		}
	}
	for (unsigned int i = CX_MAX_PORTS; i-- > 0;) {
		if (ib_port* ibdev = cx->ports[i].ibdev) {
			ref_put(ibdev);
			cx->ports[i].ibdev = nullptr;
		}
	}
}

volatile uint8_t* map_bar(pci_device* pci, uint32_t reg, size_t len) {
	return static_cast<volatile uint8_t*>(pci_platform_ioremap(pci, pci_bar_base(pci, reg), len));
}

} // namespace

constinit const connectx_port_kind connectx_port_kind_ib = {
	.register_port = cx_ib_register,
	.state_change = cx_ib_state_change,
	.unregister_port = cx_ib_unregister,
};

constinit const connectx_port_kind connectx_port_kind_eth = {
	.register_port = cx_eth_register,
	.state_change = cx_eth_state_change,
	.unregister_port = cx_eth_unregister,
};

// On failure the labels undo what was done so far and clear the driver data. The adapter must be
// reset and its firmware running before the capabilities can be read, and those set how many ports
// are allocated.
int connectx_probe(pci_device* pci) {
	connectx_device* cx = connectx_device_alloc();
	if (!cx)
		return ERR(ENOMEM);
	pci_set_drvdata(pci, cx);
	cx->pci = pci;
	pci_enable_device(pci);
	cx->config = map_bar(pci, PCI_BASE_ADDRESS(0), CX_CONFIG_LEN);
	cx->uar = map_bar(pci, PCI_BASE_ADDRESS(2), CX_UAR_LEN);
	// The result when either BAR cannot be mapped; later steps overwrite it.
	int rc = ERR(ENODEV);
	unsigned int registered = 0;
	if (!cx->config || !cx->uar)
		goto free_device;
	if ((rc = connectx_reset(cx)) != 0 || (rc = connectx_firmware_start(cx)) != 0)
		goto free_device;
	{
		uint8_t caps[256];
		if ((rc = connectx_command(cx, CX_QUERY_DEV_CAP, 0, nullptr, 0, caps)) != 0)
			goto stop_firmware;
		connectx_parse_dev_cap(cx, caps);
	}
	for (unsigned int i = 0; i < cx->num_ports; i++) {
		ib_port* ibdev = ib_port_alloc(0);
		if (!ibdev) {
			rc = ERR(ENOMEM);
			goto drop;
		}
		ibdev->op = &connectx_ib_operations;
		ibdev->dev = &pci->dev;
		// The adapter numbers ports from 1, while the port array counts from 0.
		ibdev->port = i + 1;
		ibdev->ports = cx->num_ports;
		ibdev->driver_priv = cx;
		cx->ports[i].ibdev = ibdev;
	}
	for (unsigned int i = 0; i < cx->num_ports; i++) {
		net_device* netdev = ethernet_device_alloc(0);
		if (!netdev) {
			rc = ERR(ENOMEM);
			goto drop;
		}
		// Gives port_of its way back from the net device to the port record.
		netdev->priv = &cx->ports[i];
		netdev_init(netdev, &eth_operations);
		netdev->dev = &pci->dev;
		cx->ports[i].netdev = netdev;
	}
	// The firmware already runs, hence `true`. A failed start has stopped it, so this path skips
	// the stop_firmware label.
	if ((rc = connectx_hca_start(cx, true)) != 0)
		goto drop_stopped;
	// The adapter must be started by now, and every kind has to be known before any port is
	// registered.
	for (unsigned int i = 0; i < cx->num_ports; i++) {
		if ((rc = choose_kind(cx, i, &cx->ports[i].kind)) != 0)
			goto stop_hca;
	}
	// Without VPD each port's options are an empty block.
	(void)nvs_vpd_setup(&cx->vpd, pci);
	for (unsigned int i = 0; i < cx->num_ports; i++) {
		// The field is named by port: V5 for the first and V6 for the second.
		uint32_t field = PCI_VPD_FIELD(PCI_VPD_TAG_RW, 'V', static_cast<char>('5' + i));
		nvs_vpd_nvo_setup(&cx->vpd, field, &cx->ports[i].nvo, nullptr);
	}
	for (; registered < cx->num_ports; registered++) {
		if ((rc = cx->ports[registered].kind->register_port(cx, registered)) != 0) {
			// Unregisters only the ports before the failing one: if port 1 fails, port 0 alone is
			// undone. The counter wraps when the loop ends and is not used afterwards.
			while (registered-- > 0)
				cx->ports[registered].kind->unregister_port(cx, registered);
			goto stop_hca;
		}
	}
	// The start above was not counted as an opener, so with the count at zero the adapter is
	// stopped here. connectx_hca_get starts it again at the first open, reusing the memory kept
	// from this start.
	if (!cx->open_count)
		connectx_hca_stop(cx);
	return 0;

stop_hca:
	connectx_hca_stop(cx);
drop_stopped:
	drop_ports(cx);
	goto free_device;
drop:
	drop_ports(cx);
stop_firmware:
	connectx_firmware_stop(cx);
free_device:
	connectx_device_free(cx);
	pci_set_drvdata(pci, nullptr);
	return rc;
}

void connectx_remove(pci_device* pci) {
	auto* cx = static_cast<connectx_device*>(pci_get_drvdata(pci));
	// Goes in the reverse order of registration, and before the adapter is stopped, so a port can
	// still issue commands while it is being unregistered.
	for (unsigned int i = cx->num_ports; i-- > 0;)
		cx->ports[i].kind->unregister_port(cx, i);
	// A port still held open (a SAN connection, say) outlives the
	// adapter: stop the adapter, then let nothing reach it.
	if (cx->open_count) {
		connectx_hca_stop(cx);
		// A connectx_hca_put arriving after this finds zero and does not stop the adapter a second
		// time.
		cx->open_count = 0;
	}
	// Must run before drop_ports, which clears the port pointers, and before the record is freed.
	for (unsigned int i = 0; i < cx->num_ports; i++)
		connectx_port_release(cx->ports[i].ibdev);
	drop_ports(cx);
	connectx_device_free(cx);
}

namespace {

// connectx_probe does not look at which id matched; differences between adapters come from the
// capabilities the firmware reports.
constexpr pci_device_id connectx_ids[] = {
	PCI_ROM(VENDOR_MELLANOX, 0x6340, "mt25408", "ConnectX", 0),
	PCI_ROM(VENDOR_MELLANOX, 0x634a, "mt25418", "ConnectX", 0),
	PCI_ROM(VENDOR_MELLANOX, 0x6368, "mt25448", "ConnectX", 0),
	PCI_ROM(VENDOR_MELLANOX, 0x6372, "mt25458", "ConnectX", 0),
	PCI_ROM(VENDOR_MELLANOX, 0x6732, "mt26418", "ConnectX-2", 0),
	PCI_ROM(VENDOR_MELLANOX, 0x673c, "mt26428", "ConnectX-2", 0),
	PCI_ROM(VENDOR_MELLANOX, 0x6746, "mt26438", "ConnectX-2", 0),
	PCI_ROM(VENDOR_MELLANOX, 0x6778, "mt26488", "ConnectX-2", 0),
	PCI_ROM(VENDOR_MELLANOX, 0x6750, "mt26448", "ConnectX-2", 0),
	PCI_ROM(VENDOR_MELLANOX, 0x675a, "mt26458", "ConnectX-2", 0),
	PCI_ROM(VENDOR_MELLANOX, 0x6764, "mt26468", "ConnectX-2", 0),
	PCI_ROM(VENDOR_MELLANOX, 0x676e, "mt26478", "ConnectX-2", 0),
	PCI_ROM(VENDOR_MELLANOX, 0x1003, "mt4099", "ConnectX-3", 0),
	PCI_ROM(VENDOR_MELLANOX, 0x1007, "mt4103", "ConnectX-3 Pro", 0),
};

} // namespace

TABLE_ENTRY(pci_drivers, PCI_DRIVER_KEY_NORMAL) pci_driver connectx_driver = {
	.ids = connectx_ids,
	.id_count = NIMB_ARRAY_SIZE(connectx_ids),
	.class_code = 0,
	.class_mask = 0,
	.probe = connectx_probe,
	.remove = connectx_remove,
};

} // namespace nimb
