// The NODNIC Ethernet layer: an adapter that offers the NODNIC interface
// is handed here whole by its driver.  Each Ethernet port becomes an
// ib_port with its own operations (so the InfiniBand core's queues and
// polling carry the traffic) and one Ethernet net_device running over a
// raw-Ethernet queue pair.  What differs between adapters (completion
// entries, send descriptors, extra doorbells, interrupts) comes from the
// adapter driver's callbacks.
#pragma once

#include "drivers/infiniband/nodnic/nodnic_port.h"
#include "net/infiniband/infiniband.h"

namespace nimb {

struct net_device;
struct net_device_operations;
struct pci_device;

struct nodnic_cqe_info {
	uint8_t owner;
	uint32_t qpn;
	uint32_t is_send;
	uint32_t is_error;
	uint32_t syndrome;
	uint32_t vendor_syndrome;
	uint32_t wqe_counter;
	uint32_t byte_count;
};

// Fills one send descriptor for a buffer.
using nodnic_send_builder = int (*)(ib_port* port, ib_qpair* qp, const ib_path_address* av, io_buffer* iobuf,
	void* wqe, uint32_t index);

struct nodnic_adapter_callbacks {
	int (*fill_completion)(void* entry, nodnic_cqe_info* info);
	int (*cqe_set_owner)(void* entries, uint32_t count);
	size_t (*cqe_size)();
	// By queue-pair type (SMI, GSI, UD, RC, Ethernet); none where not supported.
	nodnic_send_builder fill_send_wqe[5];
	void (*irq)(net_device* netdev, int enable);
	// May be absent: an extra doorbell after every send.
	int (*tx_doorbell)(ib_port* port, void* wqe);
};

struct tarnwick_nodnic;
struct tarnwick_nodnic_port;

struct tarnwick_nodnic_port_kind {
	int (*register_dev)(tarnwick_nodnic* nodnic, tarnwick_nodnic_port* port);
	void (*state_change)(tarnwick_nodnic* nodnic, tarnwick_nodnic_port* port, int link_up);
	void (*unregister_dev)(tarnwick_nodnic* nodnic, tarnwick_nodnic_port* port);
};

struct tarnwick_nodnic_port {
	ib_port* ibdev;
	net_device* netdev;
	nodnic_port port;
	const tarnwick_nodnic_port_kind* kind;
	ib_cqueue* eth_cq;
	ib_qpair* eth_qp;
	uint8_t arm_sn;
};

inline constexpr unsigned int TARNWICK_NODNIC_PORTS = 2;

struct tarnwick_nodnic {
	pci_device* pci;
	const nodnic_adapter_callbacks* callbacks;
	nodnic_device device;
	tarnwick_nodnic_port ports[TARNWICK_NODNIC_PORTS];
	uint16_t port_mask;
};

// The driver_priv of a CQ and of a QP.
struct tarnwick_nodnic_cq {
	nodnic_cq* nodnic_completion_queue;
};
struct tarnwick_nodnic_qp {
	nodnic_qp* nodnic_queue_pair;
};

// The Ethernet queue pair's rings and descriptors.
inline constexpr uint32_t TARNWICK_NODNIC_ETH_WQES = 64;
inline constexpr size_t TARNWICK_NODNIC_SEND_WQE = 64;
inline constexpr size_t TARNWICK_NODNIC_RECV_WQE = 16;
// Bytes of every frame a send descriptor carries inline: shorter frames
// are padded to it.
inline constexpr size_t TARNWICK_NODNIC_INLINE_HEADER = 18;

int tarnwick_nodnic_probe(pci_device* pci, const nodnic_adapter_callbacks* callbacks, void* driver_priv);
void tarnwick_nodnic_remove(pci_device* pci);
void tarnwick_nodnic_eth_irq(net_device* netdev, int enable);

inline tarnwick_nodnic* tarnwick_nodnic_of(ib_port* ibdev) { return static_cast<tarnwick_nodnic*>(ibdev->driver_priv); }
inline tarnwick_nodnic_port* tarnwick_nodnic_port_of(ib_port* ibdev) {
	return &tarnwick_nodnic_of(ibdev)->ports[ibdev->port - 1];
}

extern const ib_port_operations tarnwick_nodnic_ib_operations;
extern net_device_operations tarnwick_nodnic_eth_operations;
extern const tarnwick_nodnic_port_kind tarnwick_nodnic_eth_port_kind;

} // namespace nimb
