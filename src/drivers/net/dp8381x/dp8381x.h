// The DP83815 (10/100) and DP83820 (gigabit) controllers: chained 32-byte
// descriptor records holding both chips' layouts (the DP83820 reads the
// 64-bit one from the start, the DP83815 the 32-bit one 12 bytes in), the
// station address from a three-wire EEPROM on bit-bashed lines.
#pragma once

#include "core/dma.h"
#include "drivers/net/spi_bit.h"

namespace nimb {

struct io_buffer;
struct net_device;
struct pci_device;

inline constexpr unsigned int DP8381X_RING = 4;
inline constexpr size_t DP8381X_RX_BUFFER = 1522;
inline constexpr size_t DP8381X_REGS = 256;
// Where the DP83815's 32-bit layout starts in a record.
inline constexpr size_t DP8381X_LAYOUT32_OFFSET = 12;

// Chip flags (the PCI id's driver data).
enum : uint32_t {
	DP8381X_EEPROM_LSB_FIRST = 0x1,
	DP8381X_MAC_SHIFTED = 0x2,
	DP8381X_64BIT = 0x4,
	DP8381X_CFG_BIT22 = 0x8,
};

// Registers (32-bit, from the memory BAR).
enum : uint32_t {
	DP8381X_CR = 0x00,
	DP8381X_CFG = 0x04,
	DP8381X_MEAR = 0x08,
	DP8381X_PTSCR = 0x0c,
	DP8381X_ISR = 0x10,
	DP8381X_IMR = 0x14,
	DP8381X_IER = 0x18,
	DP8381X_TXDP = 0x20,
	DP8381X_RXDP = 0x30,
	DP8381X_RFCR = 0x48,
	DP8381X_RFDR = 0x4c,
};

enum : uint32_t {
	DP8381X_CR_TXE = 0x01,
	DP8381X_CR_RXE = 0x04,
	DP8381X_CR_DISABLE = 0x30,
	DP8381X_CR_RESET = 0x100,
	DP8381X_PTSCR_RELOAD = 0x04,
	DP8381X_CFG_LINK = 1u << 31,
	DP8381X_ISR_RX = 0x02,
	DP8381X_ISR_TX = 0x80,
	DP8381X_IMR_OPEN = 0x82,
	DP8381X_TX_CONFIG = 0xd0f01020,
	DP8381X_RX_CONFIG = 0x58700010,
	DP8381X_RFCR_OPEN = 0xf0000000,
	DP8381X_OWN = 1u << 31,
	DP8381X_INTR = 1u << 29,
	DP8381X_OK = 1u << 27,
	DP8381X_SIZE_MASK = 0x0fff,
};

// Both layouts in one record, as 32-bit words: 64-bit link in 0-1, 64-bit
// buffer in 2-3; 32-bit link in 3; command/status in 4; 32-bit buffer (or
// the 64-bit layout's extended status) in 5.
struct dp8381x_desc {
	uint32_t w[8];
};
static_assert(sizeof(dp8381x_desc) == 32);

struct dp8381x_shared {
	dp8381x_desc tx[DP8381X_RING];
	dp8381x_desc rx[DP8381X_RING];
};

struct dp8381x_ring {
	dp8381x_desc* desc;
	// Free-running: the slot is the counter modulo the ring's size.
	uint32_t producer;
	uint32_t consumer;
	uint32_t count;
	uint32_t reg;
};

struct dp8381x_private {
	uint32_t flags;
	volatile uint8_t* regs;
	spi_bitbash_master spi;
	spi_eeprom eeprom;
	dp8381x_ring tx;
	dp8381x_ring rx;
	io_buffer* rx_buf[DP8381X_RING];
	uint32_t last_cfg;
	dma_device* dma;
	dp8381x_shared* shared;
	dma_mapping shared_map;
	// The reset at close did not complete: the rings and receive buffers
	// stay until a later reset does.
	bool stuck;
	// Received lengths the buffer cannot have held, dropped.
	uint32_t rx_bad_length;
};

int dp8381x_probe(pci_device* pci);
void dp8381x_remove(pci_device* pci);

} // namespace nimb
