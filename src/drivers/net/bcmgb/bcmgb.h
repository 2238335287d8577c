// Broadcom gigabit controllers: how the driver reaches the chip and tells
// its generations apart.  Every register is reached through a window in
// PCI configuration space (offset at 0x78, value at 0x80), the chip's own
// memory through a second one (address at 0x7C, value at 0x84); two
// mailboxes have configuration dwords of their own.  The feature flags
// decided from the chip revision and the bus are the only way the rest of
// the driver tells chip families apart.
#pragma once

#include "core/compiler.h"
#include "core/dma.h"

namespace nimb {

struct net_device;
struct pci_device;
struct io_buffer;

enum : unsigned int {
	BCMGB_FLAG_TAGGED_STATUS = 0,
	BCMGB_FLAG_MGMT_FIRMWARE = 4,
	BCMGB_FLAG_EEPROM_WP = 11,
	BCMGB_FLAG_PCIX = 16,
	BCMGB_FLAG_FAST_BUS = 17,
	BCMGB_FLAG_PAUSE_AUTONEG = 23,
	BCMGB_FLAG_PMU = 24,
	BCMGB_FLAG_BOARD_VARIANT = 31,
	BCMGB_FLAG_PCIE = 34,
	BCMGB_FLAG_HW_AUTONEG = 36,
	BCMGB_FLAG_GPIO_OWNED = 37,
	BCMGB_FLAG_GEN1 = 40,
	BCMGB_FLAG_GEN2 = 41,
	BCMGB_FLAG_MGMT_PROCESSOR = 51,
	BCMGB_FLAG_LARGE_STD_RING = 54,
	BCMGB_FLAG_CLKREQ_BUG = 58,
	BCMGB_FLAG_GEN3 = 59,
	BCMGB_FLAG_L1_PLL = 65,
	BCMGB_FLAG_GEN4 = 66,
	BCMGB_FLAG_GEN5 = 68,
	BCMGB_FLAG_COUNT = 69,
};

// Configuration dwords.
enum : uint32_t {
	BCMGB_CFG_MISC_HOST_CTRL = 0x68,
	BCMGB_CFG_PCI_STATE = 0x70,
	BCMGB_CFG_REG_ADDR = 0x78,
	BCMGB_CFG_MEM_ADDR = 0x7c,
	BCMGB_CFG_REG_DATA = 0x80,
	BCMGB_CFG_MEM_DATA = 0x84,
	BCMGB_CFG_STD_PROD_MBOX = 0x9c,
	BCMGB_CFG_RX_RET_MBOX = 0xa4,
};

// PHY flags, from the board configuration, the chip family and the PHY.
enum : uint32_t {
	BCMGB_PHY_INTERRUPT = 0x4,
	BCMGB_PHY_TBI_SERDES = 0x10,
	BCMGB_PHY_MII_SERDES = 0x20,
	BCMGB_PHY_FAST_ETHERNET = 0x40,
	BCMGB_PHY_10_100_ONLY = 0x80,
	BCMGB_PHY_BOARD_OPTION_17 = 0x200,
	BCMGB_PHY_NO_FALLBACK = 0x400,
	BCMGB_PHY_DSP_FIX_A = 0x800,
	BCMGB_PHY_DSP_FIX_A_TRIM = 0x1000,
	BCMGB_PHY_DSP_FIX_B = 0x2000,
	BCMGB_PHY_REG_1C_FIX = 0x4000,
	BCMGB_PHY_DSP_FIX_C = 0x8000,
	BCMGB_PHY_BOARD_OPTION_18 = 0x10000,
	BCMGB_PHY_PARALLEL_DETECT = 0x20000,
};

// Advertising mask.
enum : uint32_t {
	BCMGB_ADV_10_HALF = 0x1,
	BCMGB_ADV_10_FULL = 0x2,
	BCMGB_ADV_100_HALF = 0x4,
	BCMGB_ADV_100_FULL = 0x8,
	BCMGB_ADV_1000_HALF = 0x10,
	BCMGB_ADV_1000_FULL = 0x20,
	BCMGB_ADV_AUTONEG = 0x40,
	BCMGB_ADV_TP = 0x80,
	BCMGB_ADV_FIBRE = 0x400,
	BCMGB_ADV_PAUSE = 0x2000,
	BCMGB_ADV_ASYM_PAUSE = 0x4000,
};

// Flow control: transmit and receive pause.
enum : uint8_t {
	BCMGB_FLOW_TX = 1,
	BCMGB_FLOW_RX = 2,
};

inline constexpr uint16_t BCMGB_SPEED_UNKNOWN = 0xffff;
inline constexpr uint8_t BCMGB_DUPLEX_UNKNOWN = 0xff;

// Buffer-manager water marks, in the order of their registers.
enum : unsigned int {
	BCMGB_WM_READ_DMA_LOW,	// 0x4410
	BCMGB_WM_MAC_RX_LOW,	// 0x4414
	BCMGB_WM_MAC_RX_HIGH,	// 0x4418
	BCMGB_WM_DMA_LOW,	// 0x4434
	BCMGB_WM_DMA_HIGH,	// 0x4438
	BCMGB_WM_COUNT,
};

inline constexpr uint32_t BCMGB_MBOX_BASE = 0x5600;
inline constexpr uint32_t BCMGB_MBOX_INTERRUPT = 0x204;
inline constexpr uint32_t BCMGB_MBOX_STD_PRODUCER_2 = 0x274;
inline constexpr uint32_t BCMGB_MBOX_TX_PRODUCER = 0x304;
inline constexpr uint32_t BCMGB_MBOX_RX_RETURN = 0x284;
inline constexpr uint32_t BCMGB_MBOX_STD_PRODUCER = 0x26c;
inline constexpr uint32_t BCMGB_ASIC_5700_BX = 0x0c;	// the revision whose memory window has a hole
inline constexpr uint32_t BCMGB_MBOX_SIZE = 0x400;	// the mailbox block from BCMGB_MBOX_BASE

inline constexpr uint32_t BCMGB_RING = 512;
inline constexpr uint32_t BCMGB_RING_MASK = BCMGB_RING - 1;
inline constexpr unsigned int BCMGB_RX_POSTED = 8;
inline constexpr size_t BCMGB_RX_BUFFER = 1602;
// What a standard descriptor lets the controller write, the frame check
// sequence included.
inline constexpr uint32_t BCMGB_RX_DESC_LENGTH = 0x600;
inline constexpr uint32_t BCMGB_DESC_END = 0x0004;
inline constexpr uint32_t BCMGB_OPAQUE_TAG = 0x10000;
inline constexpr size_t BCMGB_STATUS_BYTES = 80;

struct bcmgb_tx_desc {
	uint32_t addr_high, addr_low;
	uint32_t length_flags;	// length in bits 31-16
	uint32_t reserved;
};
static_assert(sizeof(bcmgb_tx_desc) == 16);

struct bcmgb_rx_desc {
	uint32_t addr_high, addr_low;
	uint32_t index_length;	// length in bits 15-0
	uint32_t type_flags;
	uint32_t unused;
	uint32_t error;		// error bits 31-16
	uint32_t reserved;
	uint32_t opaque;
};
static_assert(sizeof(bcmgb_rx_desc) == 32);

struct bcmgb_status_block {
	uint32_t status;	// bit 0 updated, bit 1 link changed
	uint32_t tag;
	uint32_t unused[2];
	uint16_t rx_return_producer;
	uint16_t tx_consumer;
	uint8_t rest[BCMGB_STATUS_BYTES - 20];
};
static_assert(sizeof(bcmgb_status_block) == BCMGB_STATUS_BYTES);

// Link configuration, requested and active.
struct bcmgb_link {
	uint32_t advertising;
	uint16_t speed;		// requested; 0xFFFF any
	uint8_t duplex;		// requested; 0xFF any, 1 full
	uint8_t autoneg;
	uint8_t flow_control;	// requested
	uint8_t active_flow_control;
	uint8_t active_duplex;	// 0 half, 1 full, 0xFF unknown
	uint16_t active_speed;
	uint32_t partner_advertising;
	uint32_t serdes_counter;
	uint32_t up;		// as last reported to the network core
};

struct bcmgb_private;
using bcmgb_mailbox_write = void (*)(bcmgb_private* p, uint32_t mailbox, uint32_t value);

struct bcmgb_private {
	net_device* netdev;
	pci_device* pci;
	// BAR 0, used only by the revision whose mailboxes are memory-mapped.
	volatile uint8_t* regs;
	uint32_t chip_id;
	uint64_t flags[2];
	uint32_t misc_host_ctrl;
	// Capability offsets: power management; PCI Express, else PCI-X.
	uint8_t pm_cap;
	uint8_t bus_cap;
	uint32_t local_ctrl;
	// Restored after a chip reset.
	uint16_t pci_command;
	uint8_t cache_line;
	uint8_t latency;
	uint32_t nic_config;
	uint32_t phy_id;
	uint32_t phy_flags;
	uint32_t led_ctrl;
	uint32_t water_marks[BCMGB_WM_COUNT];
	bcmgb_mailbox_write write_int_mailbox;
	bcmgb_mailbox_write write_tx_mailbox;
	bcmgb_mailbox_write write_rx_mailbox;

	uint16_t subsystem_vendor;
	uint16_t subsystem_device;
	// Shadows of mode registers.
	uint32_t general_mode;
	uint32_t mac_mode;
	uint32_t tx_mode;
	uint32_t rx_mode;
	uint32_t mdio_mode;
	uint32_t coalesce_mode;
	uint32_t dma_rw_ctrl;
	uint32_t pci_clock_ctrl;
	uint8_t phy_addr;
	uint32_t phy_otp;
	bcmgb_link link;

	// Rings: one DMA block holds the TX ring, the standard and return
	// rings and the status block.
	dma_device* dma;
	dma_mapping map;
	void* block;
	bcmgb_status_block* status;
	uint32_t last_tag;
	uint32_t int_mailbox;
	uint32_t coalesce_now;
	uint32_t rx_ret_mailbox;
	uint32_t rx_ret_consumer;
	uint32_t std_producer;
	uint32_t rx_posted;
	bcmgb_rx_desc* std_ring;
	io_buffer* rx_buf[BCMGB_RX_POSTED];
	// The standard descriptor each slot's buffer was posted at.
	uint32_t rx_buf_desc[BCMGB_RX_POSTED];
	bcmgb_rx_desc* rx_return;
	uint32_t tx_producer;
	uint32_t tx_consumer;
	uint32_t tx_mailbox;
	bcmgb_tx_desc* tx_ring;
	io_buffer** tx_buf;
	uint64_t status_bus, std_bus, rx_return_bus, tx_bus;
	// The controller did not confirm it stopped: its rings are kept.
	bool stuck;
	// Write-backs dropped: return entries naming no posted buffer or a
	// bad length, TX indices past what was handed over.
	uint32_t rx_bad;
	uint32_t tx_bad;
};

inline bool bcmgb_flag(const bcmgb_private* p, unsigned int flag) { return (p->flags[flag / 64] >> (flag % 64)) & 1; }
inline void bcmgb_set_flag(bcmgb_private* p, unsigned int flag) { p->flags[flag / 64] |= uint64_t{1} << (flag % 64); }
inline void bcmgb_clear_flag(bcmgb_private* p, unsigned int flag) {
	p->flags[flag / 64] &= ~(uint64_t{1} << (flag % 64));
}
inline uint32_t bcmgb_asic_rev(const bcmgb_private* p) { return p->chip_id >> 12; }
inline uint32_t bcmgb_rev_group(const bcmgb_private* p) { return p->chip_id >> 8; }

uint32_t bcmgb_read_reg(bcmgb_private* p, uint32_t offset);
void bcmgb_write_reg(bcmgb_private* p, uint32_t offset, uint32_t value);
// Writes, waits `us` if non-zero, reads back and waits again.
void bcmgb_write_reg_wait(bcmgb_private* p, uint32_t offset, uint32_t value, unsigned int us);
uint32_t bcmgb_read_mem(bcmgb_private* p, uint32_t address);
void bcmgb_write_mem(bcmgb_private* p, uint32_t address, uint32_t value);
void bcmgb_write_mailbox(bcmgb_private* p, uint32_t mailbox, uint32_t value);

// Chip identification and configuration, ending with the PHY probe,
// whose status is the result.
[[nodiscard]] int bcmgb_identify_chip(bcmgb_private* p);
// The DMA read/write control value chosen and written; on the chips that
// need it, the write boundary found by a test transfer through the 8 KiB
// buffer: ENODEV when even the 16-byte boundary fails.
[[nodiscard]] int bcmgb_dma_test(bcmgb_private* p, uint32_t* buffer, uint64_t bus);
void bcmgb_restore_clock_control(bcmgb_private* p);

// PHY (bcmgb_phy.cpp).
[[nodiscard]] int bcmgb_mdio_read(bcmgb_private* p, uint32_t reg, uint16_t* value);
[[nodiscard]] int bcmgb_mdio_write(bcmgb_private* p, uint32_t reg, uint16_t value);
[[nodiscard]] int bcmgb_phy_probe(bcmgb_private* p);
[[nodiscard]] int bcmgb_phy_reset(bcmgb_private* p);
[[nodiscard]] int bcmgb_write_advertisement(bcmgb_private* p, uint32_t advertising, uint8_t flow_control);
bool bcmgb_advertises_all(bcmgb_private* p, uint32_t advertising);
void bcmgb_apply_flow_control(bcmgb_private* p, uint32_t local, uint32_t remote);
[[nodiscard]] int bcmgb_aux_write(bcmgb_private* p, uint16_t shadow, uint16_t value);
[[nodiscard]] int bcmgb_aux_read(bcmgb_private* p, uint16_t shadow, uint16_t* value);
[[nodiscard]] int bcmgb_dsp_write(bcmgb_private* p, uint16_t address, uint16_t value);
[[nodiscard]] int bcmgb_dsp_init(bcmgb_private* p);
uint32_t bcmgb_read_otp(bcmgb_private* p);
uint32_t bcmgb_1000x_pause(uint8_t flow_control);
uint32_t bcmgb_1000x_to_advertising(uint32_t word);
// The PHY flags the chip family decides.
void bcmgb_family_phy_flags(bcmgb_private* p);

// Reset and initialisation (bcmgb_init.cpp).
[[nodiscard]] int bcmgb_init_controller(bcmgb_private* p, bool reset_phy);
[[nodiscard]] int bcmgb_halt(bcmgb_private* p);
[[nodiscard]] int bcmgb_chip_reset(bcmgb_private* p);
void bcmgb_stop_engines(bcmgb_private* p);
void bcmgb_pause_firmware(bcmgb_private* p);
void bcmgb_interrupts_on(bcmgb_private* p);
void bcmgb_interrupts_off(bcmgb_private* p);
void bcmgb_set_mac_address(bcmgb_private* p);
void bcmgb_set_tx_descriptor(bcmgb_private* p, uint32_t index, uint64_t bus, uint32_t length, uint32_t flags);
void bcmgb_write_ring_control(bcmgb_private* p, uint32_t control, uint64_t host, uint32_t nic_ring);
// Ring set-up of the data path (bcmgb.cpp), a step of the initialisation.
void bcmgb_init_rings(bcmgb_private* p);

// Link set-up (bcmgb_link.cpp).
[[nodiscard]] int bcmgb_setup_phy(bcmgb_private* p, bool force_reset);
bool bcmgb_report_link(bcmgb_private* p, bool up);

// The chip id (the real one from the product-id register where the chip
// says so), merged into the host-control shadow, the family flags, the
// bus flags and the mailbox routines: EIO for a chip that needs a PCI-X
// or PCI Express capability and has neither.
[[nodiscard]] int bcmgb_read_chip_id(bcmgb_private* p);

// The PCI settings kept for after a chip reset and the bus fix-ups of the
// chip revisions that need them.
void bcmgb_pci_settings(bcmgb_private* p);
// Power state D0, the host-control shadow written and the memory arbiter on.
void bcmgb_power_up(bcmgb_private* p);
// D0 with the PME status cleared, then the local-control shadow written.
void bcmgb_set_power_d0(bcmgb_private* p);

// The board configuration the boot firmware left in chip memory (the
// defaults where its signature is missing): NIC configuration, PHY id,
// SerDes and board-option PHY flags, LED control, and the write-protect,
// GPIO, management-firmware and management-processor flags.
void bcmgb_read_board_config(bcmgb_private* p);
void bcmgb_choose_water_marks(bcmgb_private* p);

// The DMA read/write control value for the chip and its bus (before any
// DMA test adjusts the write boundary).
uint32_t bcmgb_dma_control_value(bcmgb_private* p);

// The station address from the firmware's mailbox in chip memory, else
// the EEPROM, else the address registers: EINVAL when none is valid.
[[nodiscard]] int bcmgb_read_mac_address(bcmgb_private* p);
// One 32-bit EEPROM word in the byte order it is stored: EBUSY on time-out.
[[nodiscard]] int bcmgb_eeprom_read(bcmgb_private* p, uint32_t offset, uint32_t* word);

int bcmgb_probe(pci_device* pci);
void bcmgb_remove(pci_device* pci);

} // namespace nimb
