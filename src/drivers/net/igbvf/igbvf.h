// The virtual functions of the 82576 and I350 gigabit controllers: one
// transmit and one receive queue of 8 advanced descriptors, and everything
// that touches the shared MAC (reset, address filter, largest frame) asked
// of the physical function through a mailbox of sixteen 32-bit words.  A
// small hardware layer (MAC and mailbox operation tables installed in
// `igbvf_hw_layer`) sits below the network driver.
#pragma once

#include "core/dma.h"

namespace nimb {

struct io_buffer;
struct net_device;
struct pci_device;
struct igbvf_private;
struct igbvf_hw_layer;

inline constexpr unsigned int IGBVF_RING = 8;
inline constexpr size_t IGBVF_RING_BYTES = IGBVF_RING * 16;
// The receive buffer is the 2 KiB the split receive control announces.
inline constexpr size_t IGBVF_RX_BUFFER = 2048;
inline constexpr uint32_t IGBVF_MAX_FRAME = 1540;
inline constexpr uint32_t IGBVF_MIN_FRAME = 64;
inline constexpr unsigned int IGBVF_MBX_WORDS = 16;
inline constexpr uint32_t IGBVF_MBX_TIMEOUT = 2000;
inline constexpr uint32_t IGBVF_MBX_DELAY_US = 500;

// Registers (offsets in BAR 0).
enum : uint32_t {
	IGBVF_CTRL = 0x0000,
	IGBVF_STATUS = 0x0008,
	IGBVF_CTRL_EXT = 0x0018,
	IGBVF_TCTL = 0x0400,
	IGBVF_VMBMEM = 0x0800,
	IGBVF_MAILBOX = 0x0c40,
	IGBVF_EIMS = 0x1524,
	IGBVF_EIMC = 0x1528,
	IGBVF_EIAC = 0x152c,
	IGBVF_EIAM = 0x1530,
	IGBVF_EICR = 0x1580,
	IGBVF_RXQ = 0x2800,
	IGBVF_TXQ = 0x3800,
	// Within a queue block.
	IGBVF_Q_BAL = 0x00,
	IGBVF_Q_BAH = 0x04,
	IGBVF_Q_LEN = 0x08,
	IGBVF_Q_SRRCTL = 0x0c,
	IGBVF_Q_HEAD = 0x10,
	IGBVF_Q_TAIL = 0x18,
	IGBVF_Q_DCTL = 0x28,
	IGBVF_BAR_SIZE = 0x4000,
};

enum : uint32_t {
	IGBVF_CTRL_RST = 0x04000000,
	IGBVF_CTRL_EXT_DRV_LOAD = 0x10000000,
	IGBVF_DCTL_ENABLE = 0x02000000,
	IGBVF_TCTL_EN = 0x00000002,
	IGBVF_SRRCTL_OPEN = 0x82000002,
	IGBVF_RXDCTL_OPEN = 0x02010810,
	IGBVF_IRQ_CAUSES = 0x9d,
	// Mailbox control bits.
	IGBVF_MBX_REQ = 0x01,
	IGBVF_MBX_ACK = 0x02,
	IGBVF_MBX_VFU = 0x04,
	IGBVF_MBX_PFU = 0x08,
	IGBVF_MBX_PFSTS = 0x10,
	IGBVF_MBX_PFACK = 0x20,
	IGBVF_MBX_RSTI = 0x40,
	IGBVF_MBX_RSTD = 0x80,
	IGBVF_MBX_READ_CLEARS = 0xb0,
	// Message word 0.
	IGBVF_MSG_ACK = 0x80000000,
	IGBVF_MSG_NACK = 0x40000000,
	IGBVF_MSG_CTS = 0x20000000,
	IGBVF_MSG_RESET = 1,
	IGBVF_MSG_SET_MAC = 2,
	IGBVF_MSG_SET_LPE = 5,
	// Descriptors.
	IGBVF_TX_CMD = 0x2b300000,
	IGBVF_DD = 0x01,
	IGBVF_RX_ERRORS = 0x97000000,
};

// Advanced descriptor: read form (address, command word / header address)
// and write-back form (status at byte 8, length at byte 12 for receive;
// status at byte 12 for transmit).
struct igbvf_desc {
	uint64_t address;
	uint32_t word2;
	uint32_t word3;
};
static_assert(sizeof(igbvf_desc) == 16);

struct igbvf_mac_operations {
	int (*init_params)(igbvf_hw_layer* hw);
	int (*reset)(igbvf_hw_layer* hw);
	int (*init)(igbvf_hw_layer* hw);
	void (*set_rar)(igbvf_hw_layer* hw, const uint8_t* address);
	int (*read_mac_addr)(igbvf_hw_layer* hw);
};

struct igbvf_mbx_operations {
	int (*init_params)(igbvf_hw_layer* hw);
	int (*read)(igbvf_hw_layer* hw, uint32_t* msg, unsigned int size);
	int (*write)(igbvf_hw_layer* hw, const uint32_t* msg, unsigned int size);
	int (*read_posted)(igbvf_hw_layer* hw, uint32_t* msg, unsigned int size);
	int (*write_posted)(igbvf_hw_layer* hw, const uint32_t* msg, unsigned int size);
	int (*check_for_msg)(igbvf_hw_layer* hw);
	int (*check_for_ack)(igbvf_hw_layer* hw);
	int (*check_for_rst)(igbvf_hw_layer* hw);
};

struct igbvf_mbx_stats {
	uint32_t msgs_tx, msgs_rx, acks, reqs, rsts;
};

struct igbvf_hw_layer {
	igbvf_private* back;
	volatile uint8_t* regs;
	uint64_t io_base;
	igbvf_mac_operations mac;
	uint8_t addr[6];
	uint8_t perm_addr[6];
	uint16_t vendor, device;
	uint8_t revision;
	uint16_t command;
	igbvf_mbx_operations mbx;
	igbvf_mbx_stats stats;
	// Attempts of a posted operation; 0: the mailbox is given up until
	// the next reset.
	uint32_t timeout;
	uint32_t delay_us;
	uint32_t size;
	// Clear-on-read control bits seen and not yet tested.
	uint32_t sticky;
};

struct igbvf_private {
	net_device* netdev;
	pci_device* pci;
	igbvf_hw_layer hw;
	dma_device* dma;
	uint32_t min_frame, max_frame;
	io_buffer* tx_buf[IGBVF_RING];
	io_buffer* rx_buf[IGBVF_RING];
	igbvf_desc* tx_ring;
	igbvf_desc* rx_ring;
	dma_mapping tx_map, rx_map;
	uint32_t tx_ring_size, rx_ring_size;
	uint32_t tx_head, tx_tail, tx_fill;
	uint32_t rx_index;
	uint64_t io_addr;
	uint8_t irq;
	uint32_t tx_cmd;
	// The queues did not read stopped after the close's reset: rings and
	// receive buffers stay until a later reset stops them.
	bool stuck;
	// Received lengths the buffer cannot have held; done descriptors in a
	// slot that holds no buffer.  Both dropped.
	uint32_t rx_bad_length;
	uint32_t rx_stray;
};

int igbvf_hw_reset(igbvf_hw_layer* hw);
int igbvf_hw_init(igbvf_hw_layer* hw);
int igbvf_probe(pci_device* pci);
void igbvf_remove(pci_device* pci);

} // namespace nimb
