// The IP1000A gigabit controller: circles of four 32-byte descriptors the
// chip marks done, the PHY bit-bashed through the PHY control register,
// the station address from the chip's EEPROM interface.
#pragma once

#include "core/dma.h"
#include "core/nvs.h"
#include "drivers/net/mii.h"

namespace nimb {

struct io_buffer;
struct net_device;
struct pci_device;

inline constexpr unsigned int IP1000_RING = 4;
inline constexpr size_t IP1000_RX_BUFFER = 1514;
inline constexpr size_t IP1000_REGS = 512;

// Registers (from the memory BAR); widths in the comments.
enum : uint32_t {
	IP1000_DMA_CTRL = 0x00,	     // 16
	IP1000_TX_LIST = 0x10,	     // 32, low half; high half at +4
	IP1000_RX_LIST = 0x1c,	     // 32, low half; high half at +4
	IP1000_ASIC_CTRL = 0x30,     // 32
	IP1000_EEPROM_DATA = 0x48,   // 16
	IP1000_EEPROM_CTRL = 0x4a,   // 16
	IP1000_INT_STATUS = 0x5e,    // 16
	IP1000_TX_STATUS = 0x60,     // 32
	IP1000_MAC_CTRL = 0x6c,	     // 32
	IP1000_PHY_CTRL = 0x76,	     // 8
	IP1000_RX_MODE = 0x88,	     // 16
};

enum : uint32_t {
	IP1000_TX_POLL = 0x1000,
	IP1000_RX_POLL = 0x0010,
	IP1000_ASIC_RESET = 0x00f90000,
	IP1000_ASIC_RESET_BUSY = 1u << 26,
	IP1000_ASIC_PHY_QUIRK = 1u << 6,
	IP1000_EEPROM_READ = 0x0200,
	IP1000_EEPROM_BUSY = 0x8000,
	IP1000_INT_TX = 0x0004,
	IP1000_INT_LINK = 0x0100,
	IP1000_INT_RX = 0x0400,
	IP1000_MAC_OPEN = 0x09000020,
	IP1000_RX_MODE_OPEN = 0x000f,
	IP1000_PHY_LINK = 0xc0,
	IP1000_DONE = 0x80,
	IP1000_RX_ERRORS = 0x3f,
};

struct ip1000_desc {
	uint64_t next;
	uint16_t rx_length;
	uint8_t rx_errors;
	// Bit 7: done (the chip's); 1 hands a transmit descriptor over, 0 a
	// receive one.
	uint8_t control;
	uint32_t unused0;
	// The bus address in the low 48 bits, the buffer length above.
	uint64_t buffer;
	uint64_t unused1;
};
static_assert(sizeof(ip1000_desc) == 32);

// What the chip reaches: both rings, one coherent block.
struct ip1000_shared {
	ip1000_desc tx[IP1000_RING];
	ip1000_desc rx[IP1000_RING];
};

struct ip1000_ring {
	// Free-running: the slot is the counter modulo the ring's size.
	uint32_t producer;
	uint32_t consumer;
	ip1000_desc* desc;
	uint32_t reg;
};

struct ip1000_private {
	volatile uint8_t* regs;
	nvs_device eeprom;
	mdio_bitbash_master mdio;
	mii_phy phy;
	ip1000_ring tx;
	ip1000_ring rx;
	io_buffer* rx_buf[IP1000_RING];
	dma_device* dma;
	ip1000_shared* shared;
	dma_mapping shared_map;
	// The reset at close did not complete: the rings and receive buffers
	// stay until a later reset does.
	bool stuck;
	// Received lengths the buffer cannot have held, dropped.
	uint32_t rx_bad_length;
};

int ip1000_probe(pci_device* pci);
void ip1000_remove(pci_device* pci);

} // namespace nimb
