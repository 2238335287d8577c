// Sundance Fast Ethernet controllers (and the D-Link and IC Plus boards
// built on them), driven through the legacy adapter wrapper: I/O
// registers, list descriptors of one fragment, the EEPROM behind its
// control register, and an MII PHY on a bit-bashed management register.
// One adapter at a time: the state is one static record.
#pragma once

#include "core/dma.h"
#include "drivers/legacy/legacy.h"

namespace nimb {

struct pci_device;

// Registers (I/O offsets).
enum : uint16_t {
	SUNDANCE_TX_LIST = 0x04,	// 32-bit
	SUNDANCE_RX_LIST = 0x10,	// 32-bit
	SUNDANCE_REG_16 = 0x16,		// 16-bit
	SUNDANCE_REG_18 = 0x18,		// 16-bit
	SUNDANCE_DEBUG = 0x1c,		// 8-bit
	SUNDANCE_ASIC = 0x30,		// 32-bit; 16-bit writes force an interrupt
	SUNDANCE_RESET = 0x32,		// 16-bit
	SUNDANCE_EE_DATA = 0x34,
	SUNDANCE_EE_CTRL = 0x36,
	SUNDANCE_REG_46 = 0x46,
	SUNDANCE_INT_ENABLE = 0x4c,
	SUNDANCE_INT_STATUS = 0x4e,
	SUNDANCE_MAC_CTRL0 = 0x50,
	SUNDANCE_MAC_CTRL1 = 0x52,
	SUNDANCE_STATION = 0x54,	// three 16-bit words
	SUNDANCE_MAX_FRAME = 0x5a,
	SUNDANCE_RX_MODE = 0x5c,	// 8-bit
	SUNDANCE_MII = 0x5e,		// 8-bit
	SUNDANCE_HASH = 0x60,		// four 16-bit words
};

enum : uint32_t {
	SUNDANCE_ASIC_FORCED_MEDIA = 0x80,
	SUNDANCE_ASIC_RESET_BUSY = 0x04000000,
	SUNDANCE_ASIC_LARGE_FRAMES = 0x0c,
	SUNDANCE_GLOBAL_RESET = 0x7f,
	SUNDANCE_EE_READ = 0x200,
	SUNDANCE_EE_BUSY = 0x8000,
	SUNDANCE_FULL_DUPLEX = 0x20,
	SUNDANCE_FLOW_CONTROL = 0x100,
	SUNDANCE_TX_ENABLE = 0x100,
	SUNDANCE_TX_DISABLE = 0x200,
	SUNDANCE_RX_TX_ENABLE = 0x900,
	SUNDANCE_ALL_DISABLE = 0x1240,
	SUNDANCE_RX_DONE = 0x8000,
	SUNDANCE_RX_LENGTH = 0x1fff,
	SUNDANCE_RX_ERRORS = 0x1f4000,
	SUNDANCE_TX_DONE = 0x10000,
	SUNDANCE_LAST_FRAG = 0x80000000,
	SUNDANCE_INT_ACK = 0x1c6,
	SUNDANCE_INT_MASK = 0xfa39,
	SUNDANCE_INT_ENABLED = 0x5c6,
	SUNDANCE_FORCE_IRQ = 0x200,
};

inline constexpr unsigned int SUNDANCE_RX_RING = 4;
inline constexpr uint32_t SUNDANCE_BUFFER_SIZE = 1536;
inline constexpr unsigned int SUNDANCE_MAX_PHYS = 4;
// Bounded waits: EEPROM polls, reset polls (1 ms apart), a transmit (ms:
// 400 ticks).
inline constexpr unsigned int SUNDANCE_EE_POLLS = 10000;
inline constexpr unsigned int SUNDANCE_RESET_POLLS = 10;
inline constexpr unsigned int SUNDANCE_TX_WAIT_MS = 400;

struct sundance_desc {
	uint32_t next;
	uint32_t status;
	uint32_t addr;
	uint32_t length;
};

// What the adapter reaches by DMA, in one block below 4 GiB.
struct sundance_dma_area {
	sundance_desc rx[SUNDANCE_RX_RING];
	sundance_desc tx[2];
	uint8_t tx_buffer[SUNDANCE_BUFFER_SIZE];
	uint8_t rx_buffer[SUNDANCE_RX_RING][SUNDANCE_BUFFER_SIZE];
};

enum : uint8_t {
	SUNDANCE_MEDIA_FLOW_CONTROL = 0x01,
	SUNDANCE_MEDIA_AUTONEG = 0x02,
};

struct sundance_state {
	const char* name;
	uint16_t io_base;
	uint16_t frame_size;
	uint8_t revision;
	uint8_t phys[SUNDANCE_MAX_PHYS];
	uint8_t phy_count;
	uint8_t phy;
	bool preamble_required;
	uint16_t advertising;
	uint8_t media;
	int speed;
	bool full_duplex;
	uint8_t rx_index;
	sundance_dma_area* area;
	dma_mapping area_map;
	// Statistics for tests and diagnostics.
	uint32_t rx_bad_length;
	uint32_t rx_errors;
	uint32_t tx_timeouts;
	uint32_t tx_dropped;
};

// The record the driver runs on (for tests and diagnostics).
extern sundance_state sundance_static;

uint16_t sundance_eeprom_read(sundance_state* sp, unsigned int word);
uint16_t sundance_mdio_read(sundance_state* sp, unsigned int phy, unsigned int reg);
void sundance_mdio_write(sundance_state* sp, unsigned int phy, unsigned int reg, uint16_t value);

int sundance_poll(legacy_nic* nic, int retrieve);
void sundance_transmit(legacy_nic* nic, const uint8_t* destination, uint16_t type, uint32_t size,
	const uint8_t* data);
void sundance_irq(legacy_nic* nic, legacy_irq_action action);
void sundance_disable(legacy_nic* nic, void* hwdev);

int sundance_pci_probe(pci_device* pci);
void sundance_pci_remove(pci_device* pci);

} // namespace nimb
