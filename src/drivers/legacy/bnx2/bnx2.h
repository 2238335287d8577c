// Broadcom NetXtreme II (5706 and 5708, copper and SerDes), driven through
// the legacy adapter wrapper: board set-up, the bootcode handshake, the
// on-chip processors' images, chip initialisation, one transmit and one
// receive ring, and the PHY and link.  Fully polled; one adapter at a time
// (the state is one static record, zeroed at every probe).
#pragma once

#include "core/dma.h"
#include "drivers/bus/io.h"
#include "drivers/legacy/legacy.h"

namespace nimb {

struct pci_device;

inline constexpr uint32_t BNX2_REGS_SIZE = 0x11100;

// Direct registers.
enum : uint32_t {
	BNX2_PCICFG_MISC_CONFIG = 0x68,
	BNX2_PCICFG_MISC_STATUS = 0x6c,
	BNX2_PCICFG_PCI_CLOCK = 0x70,
	BNX2_PCICFG_REG_WINDOW_ADDRESS = 0x78,
	BNX2_PCICFG_REG_WINDOW = 0x80,
	BNX2_PCICFG_INT_ACK_CMD = 0x84,
	BNX2_PCICFG_STATUS_BIT_SET = 0x88,
	BNX2_PCICFG_STATUS_BIT_CLEAR = 0x8c,
	BNX2_PCI_SWAP_DIAG0 = 0x418,
	BNX2_MISC_COMMAND = 0x800,
	BNX2_MISC_ID = 0x808,
	BNX2_MISC_ENABLE_SET = 0x810,
	BNX2_MISC_VREG_CONTROL = 0x814,
	BNX2_MISC_NEW_CORE_CTL = 0x8b4,
	BNX2_MISC_UNUSED0 = 0x8bc,
	BNX2_DMA_CONFIG = 0xc08,
	BNX2_CTX_VIRT_ADDR = 0x1008,
	BNX2_CTX_PAGE_TBL = 0x100c,
	BNX2_CTX_DATA_ADR = 0x1010,
	BNX2_CTX_DATA = 0x1014,
	BNX2_EMAC_MODE = 0x1400,
	BNX2_EMAC_STATUS = 0x1404,
	BNX2_EMAC_ATTENTION_ENA = 0x1408,
	BNX2_EMAC_MAC_MATCH0 = 0x1410,
	BNX2_EMAC_MAC_MATCH1 = 0x1414,
	BNX2_EMAC_BACKOFF_SEED = 0x1498,
	BNX2_EMAC_RX_MTU_SIZE = 0x149c,
	BNX2_EMAC_MDIO_COMM = 0x14ac,
	BNX2_EMAC_TX_MODE = 0x14bc,
	BNX2_EMAC_TX_LENGTHS = 0x14c4,
	BNX2_EMAC_RX_MODE = 0x14c8,
	BNX2_EMAC_MULTICAST_HASH0 = 0x14d0,
	BNX2_RPM_CONFIG = 0x1808,
	BNX2_RPM_SORT_USER0 = 0x1820,
	BNX2_RV2P_COMMAND = 0x2800,
	BNX2_RV2P_CONFIG = 0x2808,
	BNX2_RV2P_INSTR_HIGH = 0x2830,
	BNX2_RV2P_INSTR_LOW = 0x2834,
	BNX2_RV2P_PROC1_ADDR_CMD = 0x2838,
	BNX2_RV2P_PROC2_ADDR_CMD = 0x283c,
	BNX2_TBDR_CONFIG = 0x5008,
	BNX2_MQ_CONFIG = 0x3c08,
	BNX2_MQ_KNL_BYP_WIND_START = 0x3c1c,
	BNX2_MQ_KNL_WIND_END = 0x3c20,
	BNX2_TDMA_CONFIG = 0x5c08,
	BNX2_NVM_CFG1 = 0x6414,
	BNX2_NVM_CFG2 = 0x6418,
	BNX2_NVM_CFG3 = 0x641c,
	BNX2_NVM_ACCESS_ENABLE = 0x6424,
	BNX2_NVM_WRITE1 = 0x6428,
	BNX2_HC_COMMAND = 0x6800,
	BNX2_HC_ATTN_BITS_ENABLE = 0x680c,
	BNX2_HC_CONFIG = 0x6808,
	BNX2_HC_STATUS_ADDR_L = 0x6810,
	BNX2_HC_STATISTICS_ADDR_L = 0x6818,
	BNX2_RXP_PROD = 0x10004,
	BNX2_RXP_BSEQ = 0x10008,
	BNX2_TXP_PROD = 0x11088,
	BNX2_TXP_BSEQ = 0x11090,
};

// Shared memory (offsets from shmem_base, indirect).
enum : uint32_t {
	BNX2_DRV_RESET_SIGNATURE = 0x00,
	BNX2_DRV_MB = 0x04,
	BNX2_FW_MB = 0x08,
	BNX2_LINK_STATUS = 0x0c,
	BNX2_DRV_PULSE_MB = 0x10,
	BNX2_DEV_INFO_SIGNATURE = 0x20,
	BNX2_SHARED_HW_CFG_CONFIG = 0x3c,
	BNX2_SHARED_HW_CFG_NVM_SIZE = 0x40,
	BNX2_PORT_HW_CFG_MAC_UPPER = 0x50,
	BNX2_PORT_HW_CFG_MAC_LOWER = 0x54,
	BNX2_PORT_HW_CFG_CONFIG = 0x58,
	BNX2_PORT_FEATURE = 0xd8,
};

enum : uint32_t {
	BNX2_MSG_RESET = 0x01000000,
	BNX2_MSG_UNLOAD = 0x02000000,
	BNX2_MSG_TIMEOUT = 0x05000000,
	BNX2_MSG_WAIT0 = 0x00010000,
	BNX2_MSG_WAIT1 = 0x00020000,
	BNX2_MSG_WAIT2 = 0x00030000,
};

enum : uint32_t {
	BNX2_FLAG_PCIX = 1u << 0,
	BNX2_FLAG_PCI_32BIT = 1u << 1,
	BNX2_FLAG_ASF = 1u << 6,
	BNX2_PHY_SERDES = 1u << 0,
	BNX2_PHY_2_5G_CAPABLE = 1u << 3,
};

struct bnx2_flash_spec {
	uint32_t strapping, config1, config2, config3, write1;
	uint32_t buffered, page_bits, page_size, addr_mask, total_size;
	const char* name;
};

inline constexpr unsigned int BNX2_FLASH_ENTRIES = 16;
extern const bnx2_flash_spec bnx2_flash_table[BNX2_FLASH_ENTRIES];

struct bnx2_cpu_regs {
	uint32_t mode, state, event_mask, pc, inst, bp;
	uint32_t spad_base;
};

struct bnx2_section {
	uint32_t address;	// in the processor's view
	uint32_t length;	// bytes
	const uint8_t* data;	// little-endian words; none: zeros
};

struct bnx2_cpu_firmware {
	uint8_t major, minor, fix;
	uint32_t start;
	bnx2_section text, data, sbss, bss, rodata;
};

// The maker's images come as one bundle the build embeds (absent by
// default): RV2P processor 1 (368 instructions of 8 bytes, high word
// first), RV2P processor 2 (763), then the four processors in load order,
// each its text followed by its read-only data where it has some; all
// words little-endian, nothing else.
struct bnx2_firmware_bundle {
	const uint8_t* data;
	size_t length;
};
extern bnx2_firmware_bundle bnx2_firmware;

inline constexpr unsigned int BNX2_RV2P1_INSTRUCTIONS = 368;
inline constexpr unsigned int BNX2_RV2P2_INSTRUCTIONS = 763;
inline constexpr unsigned int BNX2_CPUS = 4;

struct bnx2_images {
	const uint8_t* rv2p1;
	const uint8_t* rv2p2;
	bnx2_cpu_firmware cpu[BNX2_CPUS];
};

// The bundle's length with every section in place.
size_t bnx2_firmware_bundle_length();
// The images out of a bundle: 0, or ENOENT when there is none or it is
// not whole.
int bnx2_firmware_images(const bnx2_firmware_bundle* bundle, bnx2_images* images);
extern const bnx2_cpu_regs bnx2_cpus[BNX2_CPUS];

inline constexpr unsigned int BNX2_RING_SIZE = 256;
inline constexpr unsigned int BNX2_RX_BUFFERS = 20;
inline constexpr uint32_t BNX2_RX_BUF_SIZE = 1664;
inline constexpr uint32_t BNX2_RX_BUF_USE_SIZE = 1540;
inline constexpr uint32_t BNX2_RX_OFFSET = 18;
inline constexpr uint32_t BNX2_TX_BUF_SIZE = 1514;
// Good receive-buffer blocks the clean-up keeps at most.
inline constexpr unsigned int BNX2_RBUF_LIST_MAX = 512;

struct [[gnu::packed]] bnx2_bd {
	uint32_t addr_hi;
	uint32_t addr_lo;
	uint32_t len;
	uint32_t flags;
};

struct bnx2_status_block {
	uint32_t attn_bits;
	uint32_t attn_bits_ack;
	uint16_t unused0;
	uint16_t tx_cons;	// byte 10
	uint16_t unused1[3];
	uint16_t rx_cons;	// byte 18
	uint8_t rest[56 - 20];
};
static_assert(sizeof(bnx2_status_block) == 56);
static_assert(__builtin_offsetof(bnx2_status_block, tx_cons) == 10);
static_assert(__builtin_offsetof(bnx2_status_block, rx_cons) == 18);

// What the adapter reaches by DMA, one block below 4 GiB, in the order
// laid out for it.
struct bnx2_dma_area {
	bnx2_bd tx_ring[BNX2_RING_SIZE];
	bnx2_bd rx_ring[BNX2_RING_SIZE];
	uint8_t rx_buffer[BNX2_RX_BUFFERS][BNX2_RX_BUF_SIZE];
	bnx2_status_block status;
	uint8_t statistics[320];
	uint8_t tx_buffer[2][BNX2_TX_BUF_SIZE];
};

struct bnx2_device {
	volatile uint8_t* regs;
	legacy_nic* nic;
	pci_device* pci;
	uint32_t flags;
	uint32_t phy_flags;
	uint32_t chip_id;
	uint32_t phy_addr;
	uint16_t bus_speed_mhz;
	uint16_t fw_seq;
	uint32_t tx_quick_cons_trip_int, rx_quick_cons_trip_int, comp_prod_trip_int;
	uint32_t tx_ticks_int, rx_ticks_int, comp_ticks_int, com_ticks_int, stats_ticks;
	uint32_t hc_command;
	uint32_t rx_mode;
	uint8_t autoneg;
	uint32_t req_line_speed;
	uint8_t req_duplex;
	uint32_t advertising;
	uint8_t req_flow_ctrl;
	uint8_t link_up;
	uint32_t line_speed;
	uint8_t duplex;
	uint8_t flow_ctrl;
	uint8_t mac_addr[6];
	uint32_t shmem_base;
	uint32_t pm_cap, pcix_cap;
	const bnx2_flash_spec* flash_info;
	uint32_t flash_size;
	unsigned int rx_buffers;

	bnx2_images images;
	bnx2_dma_area* area;
	dma_mapping area_map;
	uint16_t tx_prod;
	uint32_t tx_prod_bseq;
	unsigned int tx_buffer_index;
	uint16_t rx_prod, rx_cons;
	uint32_t rx_prod_bseq;
	uint32_t rx_buf_use_size, rx_buf_size, rx_offset;
	// Set once a transmit time-out could not bring the adapter back.
	bool failed;
	// Counted, for tests and diagnostics.
	uint32_t rx_dropped;
	uint32_t rx_bad_index;
	uint32_t tx_timeouts;
	uint32_t rbuf_kept;
};

extern bnx2_device bnx2_static;

inline uint32_t bnx2_rd(bnx2_device* bp, uint32_t reg) { return readl(bp->regs + reg); }
inline void bnx2_wr(bnx2_device* bp, uint32_t reg, uint32_t value) { writel(value, bp->regs + reg); }
// Where the adapter reaches memory of the DMA area (below 4 GiB).
inline uint32_t bnx2_bus_address(bnx2_device* bp, const void* p) {
	return static_cast<uint32_t>(dma_address(&bp->area_map, p));
}

uint32_t bnx2_reg_rd_ind(bnx2_device* bp, uint32_t address);
void bnx2_reg_wr_ind(bnx2_device* bp, uint32_t address, uint32_t value);
uint32_t bnx2_shmem_rd(bnx2_device* bp, uint32_t offset);
void bnx2_shmem_wr(bnx2_device* bp, uint32_t offset, uint32_t value);

int bnx2_probe(legacy_nic* nic, void* hwdev);
void bnx2_disable(legacy_nic* nic, void* hwdev);
int bnx2_board_init(pci_device* pci, legacy_nic* nic);
int bnx2_flash_detect(bnx2_device* bp);
void bnx2_power_on(bnx2_device* bp);
int bnx2_chip_reset(bnx2_device* bp, uint32_t code);
int bnx2_firmware_handshake(bnx2_device* bp, uint32_t message, bool silent);
void bnx2_cpu_load(bnx2_device* bp, const bnx2_cpu_regs* regs, const bnx2_cpu_firmware* image);
void bnx2_rbuf_cleanup(bnx2_device* bp);
void bnx2_chip_init(bnx2_device* bp);
// After a transmit time-out: reset, board set-up and the whole bring-up
// again; 1 when the adapter is back with link, else it is marked failed.
int bnx2_recover(bnx2_device* bp);

// Rings, data path, PHY and link.
void bnx2_rings_init(bnx2_device* bp);
int bnx2_phy_init(bnx2_device* bp);
void bnx2_transmit(legacy_nic* nic, const uint8_t* destination, uint16_t type, uint32_t size, const uint8_t* data);
int bnx2_poll(legacy_nic* nic, int retrieve);
int bnx2_mdio_read(bnx2_device* bp, uint32_t reg, uint32_t* value);
int bnx2_mdio_write(bnx2_device* bp, uint32_t reg, uint32_t value);
void bnx2_link_update(bnx2_device* bp);
int bnx2_link_poll(bnx2_device* bp);
void bnx2_flow_control_resolve(bnx2_device* bp);
uint32_t bnx2_pause_advert(bnx2_device* bp);
void bnx2_mac_link_config(bnx2_device* bp);
// The successor of a ring counter: the chain slot is skipped.
inline uint16_t bnx2_next(uint16_t counter) {
	return static_cast<uint16_t>(counter + ((counter & 0xff) == 0xfe ? 2 : 1));
}

int bnx2_pci_probe(pci_device* pci);
void bnx2_pci_remove(pci_device* pci);

} // namespace nimb
