// The InfiniBand core: ports registered by host channel adapter drivers,
// their completion queues and queue pairs, buffer posting and completion,
// multicast attachments, and the permanent process "ib_step" that polls
// every open port.
//
// The contract with drivers: post_send and post_recv own a buffer only when
// they return 0 and keep it in one of the work queue's iobufs slots until
// they complete it, exactly once, from poll_cq through ib_qp_send_done or
// ib_qp_recv_done (a receive with its length set to the payload and the
// addresses it knows).  destroy_qp leaves the slots alone: the core
// cancels what is left in them afterwards.  Receive buffers always have
// IB_MAX_PAYLOAD bytes of tailroom.
#pragma once

#include "core/errno.h"
#include "core/file_number.h"
#include "core/iobuf.h"
#include "core/list.h"
#include "core/refcount.h"
#include "core/table.h"

namespace nimb {

struct device;
struct ib_port;
struct ib_cqueue;
struct ib_qpair;
struct ib_mgmt_channel;

inline constexpr size_t IB_MAX_PAYLOAD = 2048;
inline constexpr size_t IB_GID_LEN = 16;

// PortState.
enum : uint8_t {
	IB_PORT_STATE_DOWN = 1,
	IB_PORT_STATE_INIT = 2,
	IB_PORT_STATE_ARMED = 3,
	IB_PORT_STATE_ACTIVE = 4,
};

enum ib_qp_type : uint32_t {
	IB_QPT_SMI = 0,
	IB_QPT_GSI = 1,
	IB_QPT_UD = 2,
	IB_QPT_RC = 3,
	IB_QPT_ETH = 4,
};

// The static rate code of 2.5 Gb/s, the default of every send.
inline constexpr uint32_t IB_RATE_2_5 = 2;

struct ib_path_address {
	unsigned long qpn;
	unsigned long qkey;
	uint32_t lid;
	uint32_t rate;
	uint32_t sl;
	int gid_present;
	uint8_t gid[IB_GID_LEN];
	int vlan_present;
	uint32_t vlan_tag;
};

struct ib_port_operations {
	int (*create_cq)(ib_port* port, ib_cqueue* cq);
	void (*destroy_cq)(ib_port* port, ib_cqueue* cq);
	int (*create_qp)(ib_port* port, ib_qpair* qp);
	int (*modify_qp)(ib_port* port, ib_qpair* qp);
	void (*destroy_qp)(ib_port* port, ib_qpair* qp);
	int (*post_send)(ib_port* port, ib_qpair* qp, const ib_path_address* dest, io_buffer* iobuf);
	int (*post_recv)(ib_port* port, ib_qpair* qp, io_buffer* iobuf);
	void (*poll_cq)(ib_port* port, ib_cqueue* cq);
	void (*poll_eq)(ib_port* port);
	int (*open)(ib_port* port);
	void (*close)(ib_port* port);
	int (*mcast_attach)(ib_port* port, ib_qpair* qp, const uint8_t* gid);
	void (*mcast_detach)(ib_port* port, ib_qpair* qp, const uint8_t* gid);
	// Both may be absent.
	int (*set_port_info)(ib_port* port, const uint8_t* mad);
	int (*set_pkey_table)(ib_port* port, const uint8_t* mad);
};

struct ib_port {
	refcount refcnt;
	list_head list;
	list_head open_list;
	uint32_t index;
	char name[8];
	device* dev;
	list_head cqs;
	list_head qps;
	const ib_port_operations* op;
	uint32_t port;
	uint32_t ports;
	uint32_t open_count;
	uint8_t port_state;
	uint8_t link_width_supported, link_width_enabled, link_width_active;
	uint8_t link_speed_supported, link_speed_enabled, link_speed_active;
	uint8_t node_guid[8];
	// Subnet prefix, then the port GUID.
	uint8_t gid[IB_GID_LEN];
	uint16_t lid;
	uint16_t sm_lid;
	uint8_t sm_sl;
	uint16_t pkey;
	// The key a peer's RDMA must carry, and the host memory it may reach
	// with it: only the ib_rdma_windows on this list.
	uint32_t rdma_key;
	list_head rdma_windows;
	ib_mgmt_channel* smi;
	ib_mgmt_channel* gsi;
	uint8_t eth_mac[6];
	void* driver_priv;
};

struct ib_cqueue_handlers {
	void (*send_done)(ib_port* port, ib_qpair* qp, io_buffer* iobuf, int rc);
	void (*recv_done)(ib_port* port, ib_qpair* qp, const ib_path_address* dest, const ib_path_address* source,
		io_buffer* iobuf, int rc);
};

struct ib_cqueue {
	ib_port* port;
	list_head list;
	unsigned long cqn;
	uint32_t num_cqes;
	unsigned long next_idx;
	list_head work_queues;
	const ib_cqueue_handlers* handlers;
	void* driver_priv;
};

struct ib_wqueue {
	ib_qpair* qp;
	int is_send;
	ib_cqueue* cq;
	list_head list;
	uint32_t psn;
	uint32_t num_wqes;
	uint32_t fill;
	unsigned long next_idx;
	io_buffer** iobufs;
	void* driver_priv;
};

struct ib_mcast_gid {
	list_head list;
	uint8_t gid[IB_GID_LEN];
};

struct ib_qpair_handlers {
	io_buffer* (*alloc_iob)(size_t length);
};

struct ib_qpair {
	ib_port* port;
	list_head list;
	const char* name;
	unsigned long qpn;
	unsigned long ext_qpn;
	ib_qp_type type;
	unsigned long qkey;
	ib_wqueue send;
	ib_wqueue recv;
	list_head mgids;
	ib_path_address av;
	const ib_qpair_handlers* handlers;
	void* driver_priv;
	void* owner_priv;
};

struct ib_port_driver {
	const char* name;
	int (*probe)(ib_port* port);
	void (*notify)(ib_port* port);
	void (*remove)(ib_port* port);
};
TABLE_DECLARE(ib_port_driver, ib_port_drivers);

#define IB_PORT_DRIVER_KEY_IPOIB 01

// Ports.
ib_port* ib_port_alloc(size_t priv_size);
int ib_port_register(ib_port* port);
void ib_port_unregister(ib_port* port);
ib_port* ib_port_find_by_gid(const uint8_t* gid);
ib_port* ib_port_last_opened();
list_head* ib_ports_list();
int ib_port_open(ib_port* port);
void ib_port_close(ib_port* port);
void ib_port_notify(ib_port* port);
void ib_port_link_changed(ib_port* port);
int ib_port_link_status(const ib_port* port);
int ib_port_set_port_info(ib_port* port, const uint8_t* mad);
int ib_port_set_pkey_table(ib_port* port, const uint8_t* mad);
void ib_eq_poll(ib_port* port);
inline bool ib_port_is_open(const ib_port* port) { return port->open_count != 0; }
// The port's GUID, adapter, link and queue pairs on the console.
void ib_port_print_status(const ib_port* port);

// Completion queues.
int ib_cq_create(ib_port* port, uint32_t num_cqes, const ib_cqueue_handlers* handlers, ib_cqueue** out);
void ib_cq_destroy(ib_port* port, ib_cqueue* cq);
void ib_cq_poll(ib_port* port, ib_cqueue* cq);
ib_wqueue* ib_cq_find_wq(ib_cqueue* cq, unsigned long qpn, int is_send);

// Queue pairs.
int ib_qp_create(ib_port* port, ib_qp_type type, uint32_t send_slots, ib_cqueue* send_cq, uint32_t recv_slots,
	ib_cqueue* recv_cq, const ib_qpair_handlers* handlers, const char* name, ib_qpair** out);
int ib_qp_modify(ib_port* port, ib_qpair* qp);
void ib_qp_destroy(ib_port* port, ib_qpair* qp);
ib_qpair* ib_qp_find_by_qpn(ib_port* port, unsigned long qpn);
ib_qpair* ib_qp_find_by_mgid(ib_port* port, const uint8_t* gid);

// Posting and completion.
int ib_qp_post_send(ib_port* port, ib_qpair* qp, const ib_path_address* dest, io_buffer* iobuf);
int ib_qp_post_recv(ib_port* port, ib_qpair* qp, io_buffer* iobuf);
void ib_qp_send_done(ib_port* port, ib_qpair* qp, io_buffer* iobuf, int rc);
void ib_qp_recv_done(ib_port* port, ib_qpair* qp, const ib_path_address* dest, const ib_path_address* source,
	io_buffer* iobuf, int rc);
void ib_qp_replenish_recv(ib_port* port, ib_qpair* qp);

// A range of host memory a peer may read or write by RDMA with the port's
// key, for as long as it is on the port's list.
struct ib_rdma_window {
	list_head list;
	uintptr_t start;
	size_t len;
};
void ib_rdma_window_open(ib_port* port, ib_rdma_window* window, const void* start, size_t len);
void ib_rdma_window_close(ib_rdma_window* window);
// Whether len bytes at address lie within one open window of the port.
bool ib_rdma_window_covers(const ib_port* port, uint64_t address, size_t len);

// Multicast.
int ib_mcast_attach(ib_port* port, ib_qpair* qp, const uint8_t* gid);
void ib_mcast_detach(ib_port* port, ib_qpair* qp, const uint8_t* gid);

} // namespace nimb
