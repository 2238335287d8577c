// The vmxnet3 paravirtual adapter: one transmit and one receive queue of
// 256 descriptors, their rings, queue descriptors and the driver shared
// area in one block described to the device by its address.
#pragma once

#include "core/compiler.h"
#include "core/dma.h"

namespace nimb {

struct io_buffer;
struct pci_device;

// Rings of 256, not 32: the adapter drops what arrives while no buffer is
// posted, and a whole TCP window's burst (181 full frames at the largest
// window offered) must fit (see the README).  A power of two: the
// generation bit is the counter's bit at the ring size.
inline constexpr unsigned int VMXNET3_NUM_DESC = 256;
static_assert((VMXNET3_NUM_DESC & (VMXNET3_NUM_DESC - 1)) == 0);
inline constexpr unsigned int VMXNET3_TX_FILL = VMXNET3_NUM_DESC - 1;
// Receive buffers kept posted: the whole ring but one slot, as on transmit.
// Eight left the emulated adapter dropping most of a TCP window's burst
// (about 180 frames in flight) and the download ran on retransmissions.
inline constexpr unsigned int VMXNET3_RX_FILL = VMXNET3_NUM_DESC - 1;
inline constexpr size_t VMXNET3_MTU = 1522;
// The receive buffers: one area of the driver's, a stride per descriptor;
// frames are copied out, so a full ring costs no heap.
inline constexpr size_t VMXNET3_RX_STRIDE = 1536;
inline constexpr size_t VMXNET3_RX_AREA_LEN = VMXNET3_NUM_DESC * VMXNET3_RX_STRIDE;
// Frames copied out per poll: a full ring at once would take more heap than
// there is; the rest wait in the ring for the next poll.
inline constexpr unsigned int VMXNET3_RX_PER_POLL = 32;
inline constexpr size_t VMXNET3_BAR_SIZE = 4096;

// "PT" registers (BAR 0).
enum : uint32_t {
	VMXNET3_PT_TXPROD = 0x600,
	VMXNET3_PT_RXPROD = 0x800,
};

// "VD" registers (BAR 1).
enum : uint32_t {
	VMXNET3_VD_VRRS = 0x00,
	VMXNET3_VD_UVRS = 0x08,
	VMXNET3_VD_DSAL = 0x10,
	VMXNET3_VD_DSAH = 0x18,
	VMXNET3_VD_CMD = 0x20,
	VMXNET3_VD_MACL = 0x28,
	VMXNET3_VD_MACH = 0x30,
	VMXNET3_VD_ECR = 0x40,
};

enum : uint32_t {
	VMXNET3_CMD_ACTIVATE_DEV = 0xcafe0000,
	VMXNET3_CMD_QUIESCE_DEV = 0xcafe0001,
	VMXNET3_CMD_RESET_DEV = 0xcafe0002,
	VMXNET3_CMD_GET_QUEUE_STATUS = 0xf00d0000,
	VMXNET3_CMD_GET_LINK = 0xf00d0002,
	VMXNET3_CMD_GET_PERM_MAC_LO = 0xf00d0003,
	VMXNET3_CMD_GET_PERM_MAC_HI = 0xf00d0004,
};

// Event causes.
enum : uint32_t {
	VMXNET3_ECR_RQERR = 0x01,
	VMXNET3_ECR_TQERR = 0x02,
	VMXNET3_ECR_LINK = 0x04,
};

inline constexpr uint32_t VMXNET3_SHARED_MAGIC = 0xbabefee1;
// The letters "bmiN" read as a little-endian word.
inline constexpr uint32_t VMXNET3_VERSION_MAGIC = 'b' | ('m' << 8) | ('i' << 16) | (uint32_t{'N'} << 24);
inline constexpr uint32_t VMXNET3_RXM_UCAST_BCAST_ALL_MULTI = 0x0d;

// Every descriptor is four 32-bit words (after the address for those that
// carry one).
struct NIMB_PACKED vmxnet3_desc {
	uint64_t address;
	uint32_t flags[2];
};
struct NIMB_PACKED vmxnet3_comp {
	uint32_t flags[4];
};
static_assert(sizeof(vmxnet3_desc) == 16 && sizeof(vmxnet3_comp) == 16);

enum : uint32_t {
	VMXNET3_TXD_GEN = 1u << 14,
	VMXNET3_TXD_EOP_CQ = 0x3000,
	VMXNET3_RXD_GEN = 1u << 31,
	VMXNET3_COMP_GEN = 1u << 31,
	VMXNET3_COMP_INDEX = 0xfff,
	VMXNET3_LEN_MASK = 0x3fff,
};

// Offsets in the shared block: the four rings, one after the other, then
// the queue descriptors and the shared area.
enum : size_t {
	VMXNET3_RING_LEN = VMXNET3_NUM_DESC * 16,
	VMXNET3_TX_RING = 0,
	VMXNET3_TX_COMP = VMXNET3_RING_LEN,
	VMXNET3_RX_RING = 2 * VMXNET3_RING_LEN,
	VMXNET3_RX_COMP = 3 * VMXNET3_RING_LEN,
	VMXNET3_QUEUES = 4 * VMXNET3_RING_LEN,
	VMXNET3_QUEUES_LEN = 512,
	VMXNET3_SHARED = VMXNET3_QUEUES + VMXNET3_QUEUES_LEN,
	VMXNET3_SHARED_LEN = 720,
	VMXNET3_BLOCK_LEN = VMXNET3_SHARED + VMXNET3_SHARED_LEN,
	VMXNET3_BLOCK_ALIGN = 512,
};

// Offsets in the driver shared area and the queue descriptors.
enum : size_t {
	VMXNET3_DS_MAGIC = 0,
	VMXNET3_DS_VERSION = 8,
	VMXNET3_DS_REV_SUPPORTED = 16,
	VMXNET3_DS_UPT_SUPPORTED = 20,
	VMXNET3_DS_QUEUE_DESC_PA = 40,
	VMXNET3_DS_QUEUE_DESC_LEN = 52,
	VMXNET3_DS_MTU = 56,
	VMXNET3_DS_NUM_TXQ = 62,
	VMXNET3_DS_NUM_RXQ = 63,
	VMXNET3_DS_NUM_INTRS = 81,
	VMXNET3_DS_INTR_CTRL = 108,
	VMXNET3_DS_RX_MODE = 120,
	VMXNET3_DS_ECR = 696,
	VMXNET3_TXQ_RING = 16,
	VMXNET3_TXQ_COMP = 32,
	VMXNET3_TXQ_RING_SIZE = 56,
	VMXNET3_TXQ_COMP_SIZE = 64,
	VMXNET3_RXQ = 256,
	VMXNET3_RXQ_RING0 = 256 + 16,
	VMXNET3_RXQ_COMP = 256 + 32,
	VMXNET3_RXQ_RING0_SIZE = 256 + 56,
	VMXNET3_RXQ_COMP_SIZE = 256 + 64,
};

struct vmxnet3_nic {
	volatile uint8_t* pt;
	volatile uint8_t* vd;
	dma_device* dma;
	uint8_t* block;
	dma_mapping block_map;
	uint32_t tx_prod;
	uint32_t tx_cons;
	uint32_t rx_prod;
	uint32_t rx_fill;
	uint32_t rx_cons;
	io_buffer* tx_iobuf[VMXNET3_NUM_DESC];
	// The receive area, and which of its buffers the device holds.
	uint8_t* rx_area;
	dma_mapping rx_map;
	bool rx_posted[VMXNET3_NUM_DESC];
	// A reset did not report success: the block and the receive area stay
	// until one does.
	bool stuck;
	// Completions refused: an index no descriptor has, or a length the
	// buffer could not hold.
	uint32_t bad_completions;
};

int vmxnet3_probe(pci_device* pci);
void vmxnet3_remove(pci_device* pci);

} // namespace nimb
