// The SiS 190 (Fast Ethernet) and 191 (gigabit) controllers of SiS
// chipsets: circles of eight 16-byte descriptors, registers in the first
// 128 bytes of the memory BAR, the MAC address from the controller's EEPROM
// or, on boards without one, from the chipset's CMOS behind the SiS ISA
// bridge, and a PHY chosen from those that answer on the management bus.
#pragma once

#include "core/dma.h"
#include "core/list.h"

namespace nimb {

struct io_buffer;
struct net_device;
struct pci_device;

inline constexpr unsigned int SIS190_RING = 8;
inline constexpr size_t SIS190_RX_BUFFER = 1536;
inline constexpr size_t SIS190_REGS = 128;
// Bounded repetitions of the stop at close.
inline constexpr unsigned int SIS190_STOP_TRIES = 100;

// Registers (32-bit unless noted).
enum : uint32_t {
	SIS190_TX_CONTROL = 0x00,
	SIS190_TX_RING_ADDR = 0x04,
	SIS190_RX_CONTROL = 0x10,
	SIS190_RX_RING_ADDR = 0x14,
	SIS190_INT_STATUS = 0x20,
	SIS190_INT_MASK = 0x24,
	SIS190_INT_CONTROL = 0x28,
	SIS190_EEPROM_CONTROL = 0x38,
	SIS190_EEPROM_INTERFACE = 0x3c,
	SIS190_STATION_CONTROL = 0x40,
	SIS190_MII_CONTROL = 0x44,
	SIS190_REG_50 = 0x50,
	SIS190_REG_58 = 0x58,
	SIS190_RX_MAC_CONTROL = 0x60,	// 16-bit
	SIS190_STATION_ADDRESS = 0x62,	// 6 bytes
	SIS190_HASH_0 = 0x68,
	SIS190_HASH_1 = 0x6c,
	SIS190_REG_70 = 0x70,
	SIS190_REG_74 = 0x74,
};

enum : uint32_t {
	SIS190_CONTROL_IDLE = 0x1a00,
	SIS190_TX_OPEN = 0x1a01,
	SIS190_TX_KICK = 0x1a11,
	SIS190_RX_OPEN = 0x1a1d,
	SIS190_INT_TX = 0x00004,
	SIS190_INT_RX = 0x00040,
	SIS190_INT_LINK = 0x10000,
	SIS190_INT_ENABLED = 0x000100d7,
	SIS190_SOFT_RESET = 0x8000,
	SIS190_EEPROM_PRESENT = 0x02,
	SIS190_EEPROM_READ = 0x280,
	SIS190_EEPROM_BUSY = 0x80,
	SIS190_MII_READ = 0x10,
	SIS190_MII_WRITE = 0x30,
	SIS190_MII_BUSY = 0x10,
	SIS190_OWN = 0x80000000u,
	SIS190_DESC_INTERRUPT = 0x40000000u,
	SIS190_TX_STATUS = 0xc0230000u,
	SIS190_TX_ERRORS = 0x000f0000u,
	SIS190_END_OF_RING = 0x80000000u,
	SIS190_UNUSABLE = 0xdeadbeefu,
};

// Features.
enum : uint32_t {
	SIS190_FEATURE_OPTION = 0x1,	// EEPROM word 2 bit 7, or the CMOS's byte 0x12 bit 7
	SIS190_FEATURE_88E1111 = 0x2,
	SIS190_FEATURE_BCM5461 = 0x4,
};

enum : uint8_t { SIS190_PHY_UNKNOWN = 0, SIS190_PHY_HOME = 1, SIS190_PHY_LAN = 2, SIS190_PHY_MIX = 3 };

struct sis190_desc {
	uint32_t size_status;	// length (bits 0-15), descriptor count (16-23)
	uint32_t status;
	uint32_t address;
	uint32_t size;
};
static_assert(sizeof(sis190_desc) == 16);

struct sis190_phy {
	list_head list;
	uint32_t address;
	uint16_t id[2];
	uint16_t status;
	uint8_t type;
};

struct sis190_private {
	volatile uint8_t* regs;
	pci_device* pci;
	net_device* netdev;
	dma_device* dma;
	// Free-running: the slot is the counter modulo 8.
	uint32_t rx_cur, rx_dirty, tx_cur, tx_dirty;
	// Both rings in one coherent block: transmit, then receive.
	sis190_desc* tx_ring;
	sis190_desc* rx_ring;
	dma_mapping ring_map;
	uint32_t tx_ring_bus, rx_ring_bus;
	io_buffer* rx_buf[SIS190_RING];
	io_buffer* tx_buf[SIS190_RING];
	uint32_t phy_address;
	list_head phys;
	uint32_t features;
	// Close never saw the interrupt mask read 0: the rings and receive
	// buffers stay until a later stop is confirmed.
	bool stuck;
	// Received descriptors the chip wrote with a count other than 1 or a
	// length outside 4..1540, handed back to the chip.
	uint32_t rx_bad;
};

int sis190_probe(pci_device* pci);
void sis190_remove(pci_device* pci);
// The ISA bridge entry: it only keeps the bridge in the device tree.
int sis190_bridge_probe(pci_device* pci);
void sis190_bridge_remove(pci_device* pci);

} // namespace nimb
