// X3100 10 GbE adapters: the controller is split into up to 17 virtual
// paths, each with its own register block, transmit FIFO and receive ring;
// a function owns the paths in its assignment mask and the driver uses the
// first.  Registers are 64-bit (the upper half is the 32-bit word at +4);
// the blocks are found through a table of contents.  Bus addresses are
// host addresses: descriptor blocks come from the heap, receive buffers
// from io_buffer_alloc.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace nimb {

struct io_buffer;
struct net_device;
struct pci_device;

inline constexpr unsigned int VXGE_PATHS = 17;
inline constexpr unsigned int VXGE_FIFO_DEPTH = 128;
inline constexpr unsigned int VXGE_RX_DESCS = 127;
inline constexpr unsigned int VXGE_RX_BUFFERS = 10;
inline constexpr unsigned int VXGE_RX_PER_POLL = 8;
inline constexpr size_t VXGE_BLOCK = 4096;
inline constexpr unsigned int VXGE_MTU = 1500;
inline constexpr size_t VXGE_FRAME_EXTRA = 26;
inline constexpr uint32_t VXGE_MAGIC = 0x12345678;
inline constexpr uint32_t VXGE_MAGIC_DEAD = 0xDEADDEAD;

// Hardware-layer status codes (not error numbers).
enum vxge_status : int {
	VXGE_OK = 0,
	VXGE_FAIL = 1,
	VXGE_NO_MORE = 0x65,
	VXGE_NO_MEMORY = 0xCA,
	VXGE_NOT_ASSIGNED = 0xCB,
	VXGE_NOT_OPEN = 0xCC,
	VXGE_NOT_MINE = 0xCD,
	VXGE_SWAPPER = 0xCE,
	VXGE_FRAME_LENGTH = 0xCF,
	VXGE_ALREADY_OPEN = 0xD8,
	VXGE_CRITICAL = 0xDD,
	VXGE_NOT_RESPONDING = 0xDE,
};

// Offsets in the legacy block, the table of contents and the blocks.
enum : uint32_t {
	VXGE_LEGACY_TEST = 0x10,
	VXGE_LEGACY_RD_SWAP = 0x18,
	VXGE_LEGACY_RD_FLIP = 0x20,
	VXGE_LEGACY_WR_SWAP = 0x28,
	VXGE_LEGACY_WR_FLIP = 0x30,
	VXGE_LEGACY_TOC = 0x38,

	VXGE_TOC_COMMON = 0x50,
	VXGE_TOC_MRPCIM = 0x1E0,
	VXGE_TOC_VPMGMT = 0x1E8,
	VXGE_TOC_VPCFG = 0x278,
	VXGE_TOC_VPATH = 0x390,
	VXGE_TOC_DOORBELL = 0x4A0,
	VXGE_TOC_DOORBELL_STRIDE = 0x4B0,

	VXGE_CMN_MASK_SET = 0xD00,
	VXGE_CMN_MASK_CLEAR = 0xD08,
	VXGE_CMN_STATUS = 0xE60,
	VXGE_CMN_MASTER = 0xE74,
	VXGE_CMN_TRAFFIC0 = 0xE80,
	VXGE_CMN_TRAFFIC0_NOT = 0xE88,
	VXGE_CMN_TRAFFIC1 = 0xE94,
	VXGE_CMN_TRAFFIC1_NOT = 0xE9C,
	VXGE_CMN_ADAPTER = 0xEB0,
	VXGE_CMN_RESET = 0xEE0,
	VXGE_CMN_ASSIGNED = 0x1108,
	VXGE_CMN_HOST_TYPE = 0x1118,
	VXGE_CMN_SIZE = 0x1120,

	VXGE_MRPCIM_RIGHTS = 0x1EB0,
	VXGE_MRPCIM_SIZE = 0x1EB8,

	VXGE_CFG_FUNCTION = 0x40,
	VXGE_CFG_RXMAC0 = 0x1D8,
	VXGE_CFG_PORTMAP = 0x240,
	VXGE_CFG_LINK = 0x260,
	VXGE_CFG_SIZE = 0x268,

	VXGE_VP_PRC_CFG1 = 0xA48,
	VXGE_VP_PRC_CFG6 = 0xA60,
	VXGE_VP_PRC_CFG5 = 0xA68,
	VXGE_VP_PRC_CFG7 = 0xA70,
	VXGE_VP_RX_DOORBELL = 0xA88,
	VXGE_VP_RXD_MEM = 0xA98,
	VXGE_VP_FRAME_LENGTH = 0xC88,
	VXGE_VP_RX_CFG = 0xC90,
	VXGE_VP_MEMO_CONTROL = 0xC98,
	VXGE_VP_MEMO_DATA0 = 0xCA0,
	VXGE_VP_MEMO_DATA1 = 0xCA8,
	VXGE_VP_PORT = 0xD00,
	VXGE_VP_NET_STATUS = 0xD30,
	VXGE_VP_NET_ERR = 0xD40,
	VXGE_VP_NET_ERR_MASK = 0xD48,
	VXGE_VP_DMA_CFG = 0xD88,
	VXGE_VP_ALARM = 0x2000,
	VXGE_VP_CFG0 = 0x2200,
	VXGE_VP_CFG2 = 0x2220,
	VXGE_VP_PCI_READ = 0x22B0,
	VXGE_VP_SIZE = 0x22C8,
};

struct vxge_fifo {
	uint8_t* block;	// 128 descriptors of 32 bytes
	unsigned int index, done;
	uint32_t interrupt;
	// The buffers by descriptor, kept here: the owner word in a
	// descriptor is memory the adapter may overwrite.
	io_buffer* owner[VXGE_FIFO_DEPTH];
};

struct vxge_ring {
	uint8_t* block;	// 127 descriptors and the link to itself
	io_buffer* buffer[VXGE_RX_BUFFERS];
	unsigned int index;
	uint32_t pending, total;	// doorbell counts in quad-words
};

struct vxge_hw_state;

struct vxge_vpath {
	unsigned int number;
	bool open;
	vxge_hw_state* hw;
	volatile uint8_t* regs;
	volatile uint8_t* cfg;
	uint32_t max_frame;
	unsigned int port;
	volatile uint8_t* doorbell;
	bool link_up;
	vxge_fifo fifo;
	vxge_ring ring;
};

struct vxge_hw_info {
	uint32_t host_type;
	uint32_t function_id;
	uint64_t assigned;
	unsigned int fw_major, fw_minor, fw_build;
	char fw_date[16], fw_version[16];
	unsigned int flash_major, flash_minor, flash_build;
	char flash_date[16], flash_version[16];
	char serial[17], part[17], description[65];
	uint8_t mac[VXGE_PATHS][6], mac_mask[VXGE_PATHS][6];
};

struct vxge_netdev_private;

struct vxge_hw_state {
	uint32_t magic;
	volatile uint8_t* bar0;
	pci_device* pci;
	net_device* netdev;
	vxge_netdev_private* priv;
	uint32_t host_type;
	uint32_t function_id;
	uint32_t access_rights;
	bool first_revision;
	volatile uint8_t* legacy;
	volatile uint8_t* toc;
	volatile uint8_t* common;
	volatile uint8_t* mrpcim;
	volatile uint8_t* vpmgmt[VXGE_PATHS];
	volatile uint8_t* vpcfg[VXGE_PATHS];
	volatile uint8_t* vpath_regs[VXGE_PATHS];
	volatile uint8_t* doorbell_area;
	uint64_t doorbell_stride;
	vxge_vpath vpath;
	uint64_t assigned;
	uint64_t deployed;
	unsigned int first_path;
	uint64_t traffic0, traffic1, traffic16;
	vxge_hw_info info;
	uint8_t function_mode;
	size_t bar_length;
	// The last close's path reset never finished: the FIFO, the ring and
	// its buffers stay, as the adapter may still reach them.
	bool stuck;
	// Write-backs dropped and events seen.
	uint32_t bad_length, bad_code, tx_errors, not_responding, alarm_failures;
};

struct vxge_netdev_private {
	net_device* netdev;
	pci_device* pci;
	vxge_hw_state* hw;
	uint32_t flags;	// bit 1: open
	unsigned int path;
	uint8_t mac[6];
	bool path_open;
	vxge_vpath* handle;
	volatile uint8_t* bar0;
	unsigned int mtu;
};

int x3100_probe(pci_device* pci);
void x3100_remove(pci_device* pci);
int vxge_register_poll(volatile uint8_t* reg, uint64_t mask, unsigned int limit_ms);

} // namespace nimb
