// The thunder network ports.  Two kinds of PCI function share them: a BGX
// function carries the MAC and coding layers of up to four ports, the NIC
// physical function of the same node carries the queues.  The driver binds
// both, pairs each BGX with the NIC function of its node whichever comes
// first, and makes every port a network device of its own, driven through
// the queue set of its virtual function (one completion queue, one send
// queue, one receive-buffer ring, one receive queue).  Register windows
// are found through Enhanced Allocation; station addresses come from the
// board configuration of the platform where it has one, else they are
// random.
#pragma once

#include "core/dma.h"
#include "core/list.h"

namespace nimb {

struct io_buffer;
struct net_device;
struct pci_device;

inline constexpr unsigned int THUNDER_MAX_BGX = 2;
inline constexpr unsigned int THUNDER_MAX_PORTS = 4;
inline constexpr uint64_t THUNDER_PF_WINDOW = 1ull << 30;
inline constexpr uint64_t THUNDER_BGX_WINDOW = 4ull << 20;
inline constexpr uint64_t THUNDER_QS_WINDOW = 2ull << 20;
inline constexpr uint32_t THUNDER_PF_QS_BASE = 0x20000000;
// The virtual-function BAR's Enhanced Allocation entry.
inline constexpr unsigned int THUNDER_VF_BEI = 9;

inline constexpr unsigned int THUNDER_SQ_ENTRIES = 512;
inline constexpr size_t THUNDER_SQ_ENTRY = 32;
inline constexpr unsigned int THUNDER_RBDR_ENTRIES = 8192;
inline constexpr unsigned int THUNDER_CQ_ENTRIES = 256;
inline constexpr size_t THUNDER_CQ_ENTRY = 512;
inline constexpr size_t THUNDER_SQ_BYTES = THUNDER_SQ_ENTRIES * THUNDER_SQ_ENTRY;
inline constexpr size_t THUNDER_RBDR_BYTES = THUNDER_RBDR_ENTRIES * 8;
inline constexpr size_t THUNDER_CQ_BYTES = THUNDER_CQ_ENTRIES * THUNDER_CQ_ENTRY;
inline constexpr unsigned int THUNDER_RX_SLOTS = 32;
inline constexpr size_t THUNDER_RX_BUFFER = 1536;
inline constexpr unsigned int THUNDER_TX_MAX = 31;

// BGX registers (the BGX window; port registers in the port's window).
enum : uint32_t {
	THUNDER_BGX_CONFIG = 0x0,	// per port: type in bits 10-8, lane map in 7-0
	THUNDER_BGX_CONTROL = 0x8,
	THUNDER_BGX_COUNT = 0x468,
	THUNDER_BGX_LANE_MASK = 0x450,
	THUNDER_BGX_COUNT_COPY = 0x1000,
	THUNDER_BGX_TRAINING = 0x10068,
	THUNDER_PORT_RESET = 0x10000,
	THUNDER_PORT_LINK = 0x10008,
	THUNDER_PORT_EVENT = 0x10220,
	THUNDER_PORT_E8 = 0xe8,
};

enum : uint64_t {
	THUNDER_CONFIG_ENABLE = 0xe000,
	THUNDER_CONFIG_DATA = 0x6000,
	THUNDER_LINK_UP = 1u << 2,
};

// Queue-set registers (the port's own queue-set window).
enum : uint32_t {
	THUNDER_QS_CQ_CONFIG = 0x10400,
	THUNDER_QS_CQ_BASE = 0x10420,
	THUNDER_QS_CQ_DOORBELL = 0x10438,
	THUNDER_QS_CQ_STATUS = 0x10440,
	THUNDER_QS_RQ_CONFIG = 0x10600,
	THUNDER_QS_SQ_CONFIG = 0x10800,
	THUNDER_QS_SQ_BASE = 0x10820,
	THUNDER_QS_SQ_DOORBELL = 0x10838,
	THUNDER_QS_SQ_STATUS = 0x10840,
	THUNDER_QS_RBDR_CONFIG = 0x10c00,
	THUNDER_QS_RBDR_BASE = 0x10c20,
	THUNDER_QS_RBDR_DOORBELL = 0x10c38,
};

enum : uint64_t {
	THUNDER_CQ_RESET = 1ull << 41,
	THUNDER_CQ_ENABLE = 0x407ull << 32,
	THUNDER_CQ_RUNNING = 1ull << 42,
	THUNDER_SQ_RESET = 0x20000,
	THUNDER_SQ_ENABLE = 0x80000,
	THUNDER_SQ_STOPPED = 1u << 21,
	THUNDER_RBDR_RESET = 1ull << 43,
	THUNDER_RBDR_ENABLE = 0x10000000000cull,
	THUNDER_RQ_ENABLE = 2,
};

// Completion entries: error code, type, padding and length.
enum : uint8_t {
	THUNDER_CQE_RX = 0x20,
	THUNDER_CQE_TX = 0x80,
};

struct thunder_bgx;
struct thunder_queue_set;

struct thunder_port_type {
	const char* name;
	unsigned int count;	// 0: unsupported
	uint32_t lanes;
};

struct thunder_pf {
	volatile uint8_t* regs;
	pci_device* pci;
	unsigned int node;
	uint64_t vf_base;
	uint64_t vf_stride;
	list_head list;
	thunder_bgx* bgx[THUNDER_MAX_BGX];
};

struct thunder_port {
	volatile uint8_t* regs;
	thunder_bgx* bgx;
	unsigned int index;	// global: BGX index × 4 + port
	uint64_t mac;		// big-endian order, the address in the low six bytes
	thunder_queue_set* queues;
};

struct thunder_bgx {
	volatile uint8_t* regs;
	pci_device* pci;
	unsigned int node;
	unsigned int index;
	const thunder_port_type* type;
	unsigned int count;
	bool training;
	list_head list;
	thunder_pf* pf;
	thunder_port port[THUNDER_MAX_PORTS];
};

// The network device's private area.
struct thunder_queue_set {
	volatile uint8_t* regs;
	pci_device* pci;
	net_device* netdev;
	thunder_port* port;
	uint32_t sq_write, sq_read;
	uint8_t* sq;
	dma_mapping sq_map;
	uint32_t rbdr_write, rbdr_read;
	uint64_t* rbdr;
	dma_mapping rbdr_map;
	io_buffer* rx[THUNDER_RX_SLOTS];
	uint32_t cq_read;
	uint8_t* cq;
	dma_mapping cq_map;
	// Queues a close could not stop: what they may still reach stays
	// until a later stop succeeds (`rx_held`: the receive buffers, besides
	// the rings).
	bool stuck;
	bool rx_held;
	// Write-backs dropped: a pending count beyond the ring, a receive
	// with no buffer posted, a send completion with nothing sent, a
	// received frame that does not fit its buffer or holds no header.
	uint32_t bad_pending;
	uint32_t bad_receive;
	uint32_t bad_send;
	uint32_t bad_length;
};

extern const thunder_port_type thunder_port_types[5];

// The platform's board configuration: 0 and the port's address field
// when the platform has the configuration and it answers.
int thunder_platform_mac(unsigned int node, unsigned int bgx, unsigned int port, uint64_t* value);

int thunder_pf_probe(pci_device* pci);
void thunder_pf_remove(pci_device* pci);
int thunder_bgx_probe(pci_device* pci);
void thunder_bgx_remove(pci_device* pci);
int thunder_attach(thunder_pf* pf, thunder_bgx* bgx);

} // namespace nimb
