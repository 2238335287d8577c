// The 3c900/3c905 family: windowed I/O registers, bus-master transmit and
// receive descriptor lists, the station address from the serial EEPROM
// behind the chip's EEPROM command register.
#pragma once

#include "core/dma.h"
#include "core/nvs.h"

namespace nimb {

struct io_buffer;
struct net_device;
struct pci_device;

inline constexpr unsigned int EL90X_RING = 8;
inline constexpr size_t EL90X_RX_BUFFER = 1536;
inline constexpr uint8_t EL90X_NO_WINDOW = 0xff;

// Registers (from the I/O base); 0x00-0x0d depend on the window.
enum : uint16_t {
	EL90X_COMMAND = 0x0e,	     // write: command; read: interrupt status
	EL90X_W0_EEPROM_CMD = 0x0a,
	EL90X_W0_EEPROM_DATA = 0x0c,
	EL90X_W2_ADDRESS = 0x00,
	EL90X_W2_MASK = 0x06,
	EL90X_W2_RESET_OPTIONS = 0x0c,
	EL90X_W3_CONFIG = 0x00,
	EL90X_W3_MAC_CONTROL = 0x04,
	EL90X_W3_MEDIA = 0x08,
	EL90X_TX_STATUS = 0x1b,
	EL90X_DOWN_LIST = 0x24,
	EL90X_TX_FREE_THRESH = 0x2f,
	EL90X_UP_LIST = 0x38,
};

enum : unsigned int {
	EL90X_CMD_RESET = 0,
	EL90X_CMD_WINDOW = 1,
	EL90X_CMD_COAX = 2,
	EL90X_CMD_RX_ENABLE = 4,
	EL90X_CMD_STALL = 6,
	EL90X_CMD_TX_ENABLE = 9,
	EL90X_CMD_TX_RESET = 11,
	EL90X_CMD_ACK = 13,
	EL90X_CMD_INT_MASK = 14,
	EL90X_CMD_IND_MASK = 15,
	EL90X_CMD_FILTER = 16,
};

enum : uint32_t {
	EL90X_IN_PROGRESS = 0x1000,
	EL90X_INT_TX = 0x004,
	EL90X_INT_RX = 0x400,
	EL90X_INTS = 0x404,
	EL90X_ACK_ALL = 0x661,
	EL90X_EEPROM_BUSY = 0x8000,
	EL90X_RX_COMPLETE = 0x8000,
	EL90X_RX_ERROR = 0x4000,
	EL90X_RX_LENGTH = 0x1fff,
	EL90X_LAST_FRAGMENT = 0x80000000,
};

struct el90x_desc {
	uint32_t next;
	uint32_t status;	// receive: status; transmit: frame start header
	uint32_t address;
	uint32_t length;
};
static_assert(sizeof(el90x_desc) == 16);

struct el90x_shared {
	el90x_desc tx[EL90X_RING];
	el90x_desc rx[EL90X_RING];
};

struct el90x_private {
	uint32_t is_3c556;
	uint8_t newer;
	uint8_t window;
	uint32_t ioaddr;
	uint16_t eeprom[32];
	uint32_t tx_producer;
	uint32_t tx_count;
	uint32_t tx_consumer;
	uint32_t rx_index;
	el90x_desc* tx;
	el90x_desc* rx;
	io_buffer* tx_buf[EL90X_RING];
	io_buffer* rx_buf[EL90X_RING];
	nvs_device nvs;
	dma_device* dma;
	el90x_shared* shared;
	dma_mapping shared_map;
	// The reset at close did not complete: the lists and receive buffers
	// stay until a later reset does.
	bool stuck;
	// Received lengths the buffer cannot have held, dropped.
	uint32_t rx_bad_length;
};

int el90x_probe(pci_device* pci);
void el90x_remove(pci_device* pci);

} // namespace nimb
