// The Intel 8255x adapters (and the controllers built into Intel chipsets):
// the system control block in I/O space, a ring of four transmit command
// blocks and 256 receive frame descriptors in simplified mode.
#pragma once

#include "core/dma.h"
#include "drivers/net/spi_bit.h"

namespace nimb {

struct io_buffer;
struct net_device;
struct pci_device;

// Ports, from the I/O base.
enum : uint16_t {
	EEPRO100_SCB_STATUS = 0x00,
	EEPRO100_SCB_COMMAND = 0x02,
	EEPRO100_SCB_MASK = 0x03,
	EEPRO100_SCB_POINTER = 0x04,
	EEPRO100_PORT = 0x08,
	EEPRO100_EEPROM = 0x0e,
	EEPRO100_MDI = 0x10,
};

// EEPROM control lines.
enum : uint16_t {
	EEPRO100_EE_CLOCK = 0x0001,
	EEPRO100_EE_DATA_OUT = 0x0004,
	EEPRO100_EE_DATA_IN = 0x0008,
	EEPRO100_EE_SELECT = 0x4802,
};

// SCB commands and interrupt masks.
enum : uint16_t {
	EEPRO100_RU_START = 0x01,
	EEPRO100_RU_LOAD_BASE = 0x06,
	EEPRO100_CU_START = 0x10,
	EEPRO100_CU_RESUME = 0x20,
	EEPRO100_CU_DUMP_ADDRESS = 0x40,
	EEPRO100_CU_LOAD_BASE = 0x60,
	EEPRO100_IRQ_ENABLE = 0x0c00,
	EEPRO100_IRQ_DISABLE = 0x0100,
};

inline constexpr unsigned int EEPRO100_TX_RING = 4;
// Receive descriptors: enough for a whole TCP window's burst (the largest
// window offered is 181 full frames).  The emulated controller drops what
// arrives while its receive unit waits for descriptors (see the README).
inline constexpr unsigned int EEPRO100_RX_RING = 256;
// Frames copied out per poll: a full ring at once would take more heap than
// there is; the rest wait in the ring for the next poll.
inline constexpr unsigned int EEPRO100_RX_PER_POLL = 32;
inline constexpr size_t EEPRO100_RX_FRAME = 1518;
inline constexpr size_t EEPRO100_RX_STRIDE = 1536;
inline constexpr uint16_t EEPRO100_TX_COMMAND = 0x400c;
inline constexpr uint16_t EEPRO100_SUSPEND = 0x4000;
inline constexpr uint16_t EEPRO100_TX_UNDERRUN = 0x1000;
inline constexpr uint16_t EEPRO100_RX_LAST = 0xc000;
inline constexpr uint16_t EEPRO100_RX_MASK = 0x2b11;
inline constexpr uint16_t EEPRO100_RX_OK = 0x2000;

struct eepro100_tcb {
	uint16_t status;
	uint16_t command;
	uint32_t link;
	uint32_t tbd_array;
	uint32_t count;	  // byte count 0x8000, threshold 0x20, one buffer descriptor
	uint32_t buffer;
	uint16_t size;
	uint16_t reserved;
	uint8_t pad[16];
};
static_assert(sizeof(eepro100_tcb) == 40);

struct eepro100_rfd {
	uint16_t status;
	uint16_t command;
	uint32_t link;
	uint32_t buffer;
	uint16_t count;
	uint16_t size;
	uint8_t data[EEPRO100_RX_STRIDE - 16];
};
static_assert(sizeof(eepro100_rfd) == EEPRO100_RX_STRIDE);

struct eepro100_ias {
	uint16_t status;
	uint16_t command;
	uint32_t link;
	uint8_t address[6];
	uint8_t pad[2];
};

struct eepro100_config {
	uint16_t status;
	uint16_t command;
	uint32_t link;
	uint8_t bytes[24];
};

// What the controller reaches: one coherent block.
struct eepro100_shared {
	eepro100_rfd rx[EEPRO100_RX_RING];
	eepro100_tcb tx[EEPRO100_TX_RING];
	eepro100_ias ias;
	eepro100_config config;
	uint32_t statistics[32];
};

struct eepro100_adapter {
	uint16_t ioaddr;
	dma_device* dma;
	uint16_t phy;
	eepro100_shared* shared;
	dma_mapping shared_map;
	// The frames on the transmit blocks, by block: kept out of the
	// controller's reach.
	io_buffer* tx_buf[EEPRO100_TX_RING];
	unsigned int tx_last;
	unsigned int tx_oldest;
	unsigned int rx_current;
	bool configured;
	// The controller did not come back idle from a reset: the shared block
	// stays until a later reset finds it idle.
	bool stuck;
	spi_bitbash_master master;
	spi_eeprom eeprom;
	// Frames refused: longer than a descriptor holds.
	uint32_t rx_oversized;
};

int eepro100_probe(pci_device* pci);
void eepro100_remove(pci_device* pci);

} // namespace nimb
