// The Connect-IB family (Connect-IB, ConnectX-4 to ConnectX-7, BlueField):
// adapters whose firmware runs the port, driven through a command queue in
// host memory.  connectib.cpp holds the command queue, the firmware page
// exchange, bring-up and bring-down and the PCI side; connectib_ib.cpp the
// InfiniBand operations and the callbacks handed to the NODNIC layer when
// a function offers that interface instead.
#pragma once

#include "drivers/infiniband/nodnic/mlx_utils.h"
#include "drivers/infiniband/nodnic/nodnic_eth.h"
#include "net/infiniband/infiniband.h"

namespace nimb {

struct pci_device;
struct net_device;

inline constexpr uint16_t CONNECTIB_DEVICE_ID = 0x1011;
inline constexpr size_t CONNECTIB_PAGE = 4096;
inline constexpr unsigned int CONNECTIB_PORTS = 2;

// Initialisation segment.
enum : uint32_t {
	CONNECTIB_ISEG_CMDQ_HI = 0x10,
	CONNECTIB_ISEG_CMDQ_LO = 0x14,
	CONNECTIB_ISEG_DOORBELL = 0x18,
	CONNECTIB_ISEG_SIZE = 1 << 20,
};

// Command entry and mailbox block.
enum : uint32_t {
	CONNECTIB_CMD_ENTRY = 64,
	CONNECTIB_CMD_INLINE = 16,
	CONNECTIB_MBOX_SLOT = 1024,
	CONNECTIB_MBOX_USED = 0x240,
	CONNECTIB_MBOX_DATA = 0x200,
	CONNECTIB_CMD_TYPE = 7,
	CONNECTIB_NO_MBOX = 0xffff,
	// Polls of 1 ms before a command is given up.
	CONNECTIB_CMD_POLLS = 10000,
};

// Command opcodes.
enum : uint16_t {
	CONNECTIB_QUERY_HCA_CAP = 0x100,
	CONNECTIB_INIT_HCA = 0x102,
	CONNECTIB_TEARDOWN_HCA = 0x103,
	CONNECTIB_ENABLE_HCA = 0x104,
	CONNECTIB_DISABLE_HCA = 0x105,
	CONNECTIB_QUERY_PAGES = 0x107,
	CONNECTIB_MANAGE_PAGES = 0x108,
	CONNECTIB_SET_HCA_CAP = 0x109,
	CONNECTIB_CREATE_MKEY = 0x200,
	CONNECTIB_DESTROY_MKEY = 0x202,
	CONNECTIB_CREATE_EQ = 0x301,
	CONNECTIB_DESTROY_EQ = 0x302,
	CONNECTIB_CREATE_CQ = 0x400,
	CONNECTIB_DESTROY_CQ = 0x401,
	CONNECTIB_CREATE_QP = 0x500,
	CONNECTIB_DESTROY_QP = 0x501,
	CONNECTIB_RST2INIT_QP = 0x502,
	CONNECTIB_INIT2RTR_QP = 0x503,
	CONNECTIB_RTR2RTS_QP = 0x504,
	CONNECTIB_2RST_QP = 0x50a,
	CONNECTIB_QUERY_HCA_VPORT_CONTEXT = 0x762,
	CONNECTIB_QUERY_HCA_VPORT_GID = 0x764,
	CONNECTIB_QUERY_HCA_VPORT_PKEY = 0x765,
	CONNECTIB_ALLOC_PD = 0x800,
	CONNECTIB_DEALLOC_PD = 0x801,
	CONNECTIB_ALLOC_UAR = 0x802,
	CONNECTIB_DEALLOC_UAR = 0x803,
	CONNECTIB_ATTACH_MCG = 0x806,
	CONNECTIB_DETACH_MCG = 0x807,
};

// Page query types and manage-pages modes.
enum : uint16_t {
	CONNECTIB_PAGES_BOOT = 1,
	CONNECTIB_PAGES_INIT = 2,
	CONNECTIB_PAGES_REGULAR = 3,
	CONNECTIB_PAGES_GIVE = 1,
	CONNECTIB_PAGES_TAKE = 2,
	// Page addresses in one manage-pages command.
	CONNECTIB_PAGES_PER_CMD = 62,
};

// Capability block offsets.
enum : uint32_t {
	CONNECTIB_CAPS_SIZE = 256,
	CONNECTIB_CAP_LOG_MAX_QP_SZ = 0x11,
	CONNECTIB_CAP_PKEY_TABLE = 0x32,
	CONNECTIB_CAP_PORTS = 0x37,
	CONNECTIB_CAP_SQ_DESC = 0x52,
	CONNECTIB_CAP_RQ_DESC = 0x56,
};

// UAR and event queue.
enum : uint32_t {
	CONNECTIB_UAR_EQ = 0x40,
	CONNECTIB_UAR_EQ_CI = 0x08,
	CONNECTIB_UAR_BF0 = 0x800,
	CONNECTIB_UAR_BF1 = 0x900,
	CONNECTIB_EQ_ENTRIES = 8,
	CONNECTIB_EQ_ENTRY = 64,
	CONNECTIB_CQE = 64,
	CONNECTIB_EVENT_PORT_CHANGE = 9,
};

struct connectib_eq {
	uint8_t eqn;
	uint8_t* entries;
	uint32_t size;
	uint8_t* doorbell;
	uint32_t cons_index;
};

struct connectib_port {
	ib_port* ibdev;
	net_device* netdev;
	uint8_t type;
};

struct connectib_page_area {
	uint32_t count;
	uint8_t* pages;
};

struct connectib_device {
	pci_device* pci;
	uint8_t* iseg;
	uint8_t* cmdq;
	uint16_t cmdq_log_stride;
	uint16_t cmdq_entries;
	uint8_t caps[CONNECTIB_CAPS_SIZE];
	uint8_t* mbox_in;
	uint8_t* mbox_out;
	uint32_t cmd_busy;
	uint32_t pages_given;
	uint32_t uar_index;
	uint8_t* uar;
	uint64_t uar_bus;
	connectib_eq eq;
	uint32_t pdn;
	uint32_t mkey;
	uint32_t flags;
	mlx_util_ctx* utils;
	connectib_port ports[CONNECTIB_PORTS];
	connectib_page_area boot_pages, init_pages;
};

inline constexpr uint32_t CONNECTIB_FLAG_UP = 1;

// A completion queue's driver record.
struct connectib_cq {
	uint8_t* entries;
	uint32_t size;
	uint32_t* doorbell;
};

// A queue pair's driver record: receive ring, send ring and GRH buffers in
// one page.
struct connectib_qp {
	uint8_t* buffer;
	uint32_t total;
	uint8_t* rq;
	uint32_t rq_size;
	uint8_t* grh;
	uint32_t grh_size;
	uint8_t* sq;
	uint32_t sq_size;
	uint16_t sq_pi;
	uint32_t* doorbell;
	uint32_t qpn_ds;
	uint32_t state;
};

enum : uint32_t {
	CONNECTIB_QP_RESET = 0,
	CONNECTIB_QP_INIT = 1,
	CONNECTIB_QP_RTR = 2,
	CONNECTIB_QP_RTS = 3,
};

// Descriptor and completion sizes.
enum : uint32_t {
	CONNECTIB_SEND_WQE = 128,
	CONNECTIB_SEND_WQE_USED = 80,
	CONNECTIB_RECV_WQE = 32,
	CONNECTIB_GRH = 40,
	CONNECTIB_INVALID_KEY = 0x100,
	CONNECTIB_MAX_CQES = CONNECTIB_PAGE / CONNECTIB_CQE,
};

// Big-endian fields in adapter memory.
inline uint32_t connectib_get32(const uint8_t* p) {
	return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
	       p[3];
}
inline uint16_t connectib_get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline void connectib_put32(uint8_t* p, uint32_t v) {
	p[0] = static_cast<uint8_t>(v >> 24);
	p[1] = static_cast<uint8_t>(v >> 16);
	p[2] = static_cast<uint8_t>(v >> 8);
	p[3] = static_cast<uint8_t>(v);
}
inline void connectib_put16(uint8_t* p, uint16_t v) {
	p[0] = static_cast<uint8_t>(v >> 8);
	p[1] = static_cast<uint8_t>(v);
}
inline void connectib_put64(uint8_t* p, uint64_t v) {
	connectib_put32(p, static_cast<uint32_t>(v >> 32));
	connectib_put32(p + 4, static_cast<uint32_t>(v));
}

inline connectib_device* connectib_of(ib_port* ibdev) { return static_cast<connectib_device*>(ibdev->driver_priv); }

// The bus address of host memory handed to the adapter (mapped one to one).
inline uint64_t connectib_bus(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Command input and output bytes 0-15 inside a command entry.
inline uint8_t* connectib_cmd_in(uint8_t* entry) { return entry + 0x10; }
inline uint8_t* connectib_cmd_out(uint8_t* entry) { return entry + 0x20; }

// Zeroed page memory lent to the adapter (4 KiB aligned), and its release
// (the pointer cleared).
uint8_t* connectib_page_alloc(size_t bytes);
void connectib_page_free(uint8_t** pages, size_t bytes);

// Command queue.
uint8_t* connectib_cmd_prepare(connectib_device* cib, uint16_t slot, uint16_t opcode, uint16_t op_mod,
	uint16_t mbox_in, uint16_t mbox_out, uint32_t in_len, uint32_t out_len);
int connectib_cmd_exec(connectib_device* cib, uint16_t slot, uint16_t mbox_in, uint16_t mbox_out);
int connectib_cmd_status(const uint8_t* entry, int result);
// Mailbox data (byte 16 of the command's input or output onwards).
inline uint8_t* connectib_mbox_in(connectib_device* cib, uint16_t slot) { return cib->mbox_in + slot * CONNECTIB_MBOX_SLOT; }
inline uint8_t* connectib_mbox_out(connectib_device* cib, uint16_t slot) { return cib->mbox_out + slot * CONNECTIB_MBOX_SLOT; }
extern uint8_t connectib_command_token;

int connectib_pages_handle(connectib_device* cib, uint16_t type, uint16_t mode);
int connectib_bring_up(connectib_device* cib);
void connectib_bring_down(connectib_device* cib);

int connectib_probe(pci_device* pci);
void connectib_remove(pci_device* pci);
int connectib_open(ib_port* ibdev);
void connectib_close(ib_port* ibdev);

// The upper half.
int connectib_port_query(ib_port* ibdev);
void connectib_eq_update_ci(connectib_eq* eq);
extern const ib_port_operations connectib_ib_operations;
extern const nodnic_adapter_callbacks connectib_nodnic_callbacks;
uint8_t connectib_static_rate(uint32_t rate);

} // namespace nimb
