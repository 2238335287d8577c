// Broadcom gigabit controllers: how the driver reaches the chip and tells
// its generations apart.  Every register is reached through a window in
// PCI configuration space (offset at 0x78, value at 0x80), the chip's own
// memory through a second one (address at 0x7C, value at 0x84); two
// mailboxes have configuration dwords of their own.  The feature flags
// decided from the chip revision and the bus are the only way the rest of
// the driver tells chip families apart.
#pragma once

#include "core/compiler.h"

namespace nimb {

struct net_device;
struct pci_device;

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

// PHY flags the board configuration sets.
enum : uint32_t {
	BCMGB_PHY_TBI_SERDES = 0x10,
	BCMGB_PHY_MII_SERDES = 0x20,
	BCMGB_PHY_BOARD_OPTION_17 = 0x200,
	BCMGB_PHY_BOARD_OPTION_18 = 0x10000,
};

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
inline constexpr uint32_t BCMGB_MBOX_RX_RETURN = 0x284;
inline constexpr uint32_t BCMGB_MBOX_STD_PRODUCER = 0x26c;
inline constexpr uint32_t BCMGB_ASIC_5700_BX = 0x0c;	// the revision whose memory window has a hole
inline constexpr size_t BCMGB_BAR_SIZE = 0x10000;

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

} // namespace nimb
