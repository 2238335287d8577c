// The Intel 40 GbE controllers (X710, XL710, XXV710, X722): the firmware
// admin queue, the descriptor rings and the poll shared by the physical
// function's driver (xl710.cpp) and the virtual function's (xl710vf.cpp),
// which talks to its physical function through the same admin queue.
#pragma once

#include "core/compiler.h"
#include "core/dma.h"
#include "drivers/bus/pcimsix.h"

namespace nimb {

struct io_buffer;
struct net_device;
struct pci_device;

inline constexpr size_t XL710_BAR_SIZE = 0x200000;
inline constexpr size_t XL710VF_BAR_SIZE = 0x10000;

// Admin queue: four 32-byte descriptors, each with a 256-byte buffer.
inline constexpr unsigned int XL710_ADMIN_DESCS = 4;
inline constexpr size_t XL710_ADMIN_BUFFER = 256;
inline constexpr size_t XL710_ADMIN_AREA = XL710_ADMIN_DESCS * XL710_ADMIN_BUFFER + XL710_ADMIN_DESCS * 32;
inline constexpr unsigned int XL710_ADMIN_ATTEMPTS = 100;

// Rings: 1024 bytes each, 64 transmit descriptors of 16 bytes and 32
// receive descriptors of 32 bytes; 16 receive buffers kept posted and
// at most 63 transmits outstanding (a transmit finding more than
// XL710_TX_FILL is refused).
inline constexpr size_t XL710_RING_LEN = 1024;
inline constexpr unsigned int XL710_TX_DESCS = 64;
inline constexpr unsigned int XL710_RX_DESCS = 32;
inline constexpr unsigned int XL710_TX_FILL = XL710_TX_DESCS - 2;
inline constexpr unsigned int XL710_RX_FILL = 16;

// Admin descriptor flags and opcodes.
enum : uint16_t {
	XL710_ADMIN_DONE = 0x0001,
	XL710_ADMIN_READ = 0x0400,
	XL710_ADMIN_BUF = 0x1000,

	XL710_OP_VERSION = 0x0001,
	XL710_OP_DRIVER = 0x0002,
	XL710_OP_SHUTDOWN = 0x0003,
	XL710_OP_CLEAR_PXE = 0x0110,
	XL710_OP_SWITCH = 0x0200,
	XL710_OP_VSI = 0x0212,
	XL710_OP_PROMISC = 0x0254,
	XL710_OP_AUTONEG = 0x0605,
	XL710_OP_LINK = 0x0607,
	XL710_OP_SEND_TO_PF = 0x0801,
	XL710_OP_SEND_TO_VF = 0x0802,
};

struct NIMB_PACKED xl710_admin_descriptor {
	uint16_t flags;
	uint16_t opcode;
	uint16_t len;
	uint16_t ret;
	uint32_t cookie;
	// A virtual-channel reply's status.
	uint32_t value;
	uint8_t params[16];
};
static_assert(sizeof(xl710_admin_descriptor) == 32);

// Offsets of an admin queue's registers from its block's base.
enum : unsigned int {
	XL710_AQ_BAL,
	XL710_AQ_BAH,
	XL710_AQ_LEN,
	XL710_AQ_HEAD,
	XL710_AQ_TAIL,
	XL710_AQ_REGS,
};
inline constexpr uint32_t XL710_AQ_LEN_ENABLE = 0x80000000;

struct xl710_admin_queue {
	xl710_admin_descriptor* desc;
	uint8_t* buffer;
	dma_mapping map;
	uint32_t index;
	uint32_t base;
	uint32_t regs[XL710_AQ_REGS];
};

struct NIMB_PACKED xl710_tx_descriptor {
	uint64_t address;
	uint32_t command;
	uint32_t length;
};
static_assert(sizeof(xl710_tx_descriptor) == 16);

struct NIMB_PACKED xl710_rx_descriptor {
	union {
		struct {
			uint64_t address;
			uint32_t zero;
		} read;
		struct {
			uint16_t reserved0;
			uint16_t tag;
			uint32_t reserved1;
			uint32_t status;
			uint32_t length;
		} wb;
	};
	uint8_t reserved[16];
};
static_assert(sizeof(xl710_rx_descriptor) == 32);

enum : uint32_t {
	XL710_TX_DATA = 0x70,	// data, end of packet, report status, insert CRC
	XL710_TX_DONE = 0x01,
	XL710_RX_DONE = 0x00001,
	XL710_RX_TAGGED = 0x00004,
	XL710_RX_ERROR = 0x80000,
	XL710_QENA_REQ = 0x1,
	XL710_QENA_STAT = 0x4,
};

struct xl710_adapter;

struct xl710_ring {
	void* desc;
	dma_mapping map;
	uint32_t prod;
	uint32_t cons;
	uint32_t enable;
	uint32_t tail;
	size_t len;
	int (*context)(xl710_adapter* xl, uint64_t address);
	// Its queue did not stop: the descriptors (and, for the receive ring,
	// the posted buffers) stay until the queue reads stopped.
	bool kept;
};

struct xl710_adapter {
	volatile uint8_t* regs;
	dma_device* dma;
	size_t frame_size;
	uint32_t pf;
	uint32_t base;
	uint32_t port;
	uint32_t queue;
	uint32_t vsi;
	uint32_t qset;
	uint32_t intr;
	uint32_t exp;
	msix_table msix;
	uint32_t msix_word;
	dma_mapping msix_map;
	xl710_admin_queue command;
	xl710_admin_queue event;
	// The virtual channel (virtual function only).
	uint32_t vc_pending;
	uint32_t vc_status;
	uint8_t vc_reply[XL710_ADMIN_BUFFER];
	// The bytes of it the reply's length names.
	size_t vc_reply_len;
	void (*vc_event)(net_device* netdev, xl710_admin_descriptor* event, const uint8_t* buffer);
	xl710_ring tx;
	xl710_ring rx;
	io_buffer* rx_iobuf[XL710_RX_DESCS];
	// Receive completions refused: a length the buffer could not hold.
	uint32_t rx_bad_length;
};

[[nodiscard]] int xl710_admin_open(xl710_adapter* xl);
void xl710_admin_close(xl710_adapter* xl);
void xl710_admin_reenable(xl710_adapter* xl);
xl710_admin_descriptor* xl710_admin_next_descriptor(xl710_adapter* xl);
uint8_t* xl710_admin_next_buffer(xl710_adapter* xl);
[[nodiscard]] int xl710_admin_issue(xl710_adapter* xl);
void xl710_admin_events_poll(net_device* netdev);
int xl710_link_check(net_device* netdev);
[[nodiscard]] int xl710_msix_open(xl710_adapter* xl, pci_device* pci);
void xl710_msix_close(xl710_adapter* xl, pci_device* pci);

[[nodiscard]] int xl710_ring_alloc(xl710_adapter* xl, xl710_ring* ring);
void xl710_ring_free(xl710_ring* ring);
void xl710_rx_refill(xl710_adapter* xl);
void xl710_rx_discard(xl710_adapter* xl);
int xl710_ring_transmit(net_device* netdev, io_buffer* iobuf);
void xl710_poll_rings(net_device* netdev);
// (max packet length + 18) rounded up to a multiple of 256.
size_t xl710_frame_size(const net_device* netdev);
// Unmaps the registers, clears the bus record and drops the device.
void xl710_release(pci_device* pci, net_device* netdev);

int xl710_probe(pci_device* pci);
void xl710_remove(pci_device* pci);
int xl710vf_probe(pci_device* pci);
void xl710vf_remove(pci_device* pci);

// The virtual channel.
int xl710vf_request(net_device* netdev);
void xl710vf_event(net_device* netdev, xl710_admin_descriptor* event, const uint8_t* buffer);
int xl710vf_queues(net_device* netdev, bool enable);

} // namespace nimb
