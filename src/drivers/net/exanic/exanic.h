// The ExaNIC adapters: no descriptor rings.  Frames to send are copied
// into 2048-byte slots of a transmit region inside a BAR and confirmed
// through a feedback word the adapter writes to host memory; received
// frames arrive in a 2 MiB circular host region of 128-byte chunks that
// carry a generation number.  One function carries up to eight ports,
// each its own network device; the station address comes from an I2C
// EEPROM on bit-bashed lines.
#pragma once

#include "core/dma.h"
#include "core/retry.h"
#include "drivers/net/i2c_bit.h"

namespace nimb {

struct io_buffer;
struct net_device;
struct pci_device;

inline constexpr unsigned int EXANIC_MAX_PORTS = 8;
inline constexpr size_t EXANIC_REGS_SIZE = 0x2000;
inline constexpr size_t EXANIC_FEEDBACK_SIZE = 4096;
inline constexpr size_t EXANIC_RX_REGION = 2 * 1024 * 1024;
inline constexpr size_t EXANIC_CHUNK = 128;
inline constexpr size_t EXANIC_CHUNK_DATA = 120;
inline constexpr uint32_t EXANIC_CHUNKS = EXANIC_RX_REGION / EXANIC_CHUNK;
inline constexpr size_t EXANIC_TX_SLOT = 2048;
inline constexpr size_t EXANIC_TX_REGION_MAX = 512 * 1024;
inline constexpr size_t EXANIC_TX_HEADER = 10;
inline constexpr size_t EXANIC_MAX_TX_FRAME = EXANIC_TX_SLOT - EXANIC_TX_HEADER;
inline constexpr size_t EXANIC_RX_BUFFER = 1522;
inline constexpr uint64_t EXANIC_STATUS_TICKS = 1024;

// Registers (32-bit, BAR 0).
enum : uint32_t {
	EXANIC_FEEDBACK_HI = 0x14,
	EXANIC_FEEDBACK_LO = 0x18,
	EXANIC_CAPS = 0x38,
	EXANIC_I2C = 0x12c,
	EXANIC_REG_138 = 0x138,
	EXANIC_PORT_BASE = 0x200,
	EXANIC_PORT_STRIDE = 0x40,
	// Within a port's block.
	EXANIC_PORT_ENABLE = 0x00,
	EXANIC_PORT_SPEED = 0x04,
	EXANIC_PORT_STATUS = 0x08,
	EXANIC_PORT_RX_ENABLE = 0x10,
	EXANIC_PORT_RX_HI = 0x14,
	EXANIC_PORT_RX_LO = 0x18,
	EXANIC_PORT_TX_DOORBELL = 0x20,
	EXANIC_PORT_TX_OFFSET = 0x24,
	EXANIC_PORT_TX_SIZE = 0x28,
	EXANIC_PORT_34 = 0x34,
};

enum : uint32_t {
	EXANIC_STATUS_LINK = 1u << 3,
	EXANIC_STATUS_ABSENT = 1u << 31,
	EXANIC_CAPS_SPEEDS = 0x1f000000,
	EXANIC_SPEED_FIRST_BIT = 24,
	// A base address whose high word is 0.
	EXANIC_ADDRESS_32 = 1,
};

struct exanic_i2c_lines {
	uint32_t clock, data_out, data_in;	// bit numbers in register 0x12c
};

struct exanic_adapter;

struct exanic_port_state {
	net_device* netdev;
	exanic_adapter* adapter;
	unsigned int index;
	volatile uint8_t* regs;
	uint32_t tx_offset;
	volatile uint8_t* tx_region;
	uint16_t tx_count;
	uint16_t tx_producer;
	uint16_t tx_consumer;
	uint16_t tx_feedback_slot;
	const volatile uint16_t* feedback;
	uint8_t* rx_region;
	dma_mapping rx_map;
	uint32_t rx_consumer;
	io_buffer* rx_frame;
	int rx_status;
	uint32_t last_status;
	uint32_t default_speed;
	uint32_t speeds;
	unsigned int speed_bit;
	retry_timer timer;
	// Write-backs dropped: a feedback word beyond what was sent, a chunk
	// length beyond the chunk, a frame too short to hold its FCS.
	uint32_t bad_feedback;
	uint32_t bad_chunk;
	uint32_t runt;
};

struct exanic_adapter {
	volatile uint8_t* regs;
	volatile uint8_t* tx_region;
	size_t tx_region_length;
	uint8_t* feedback;
	dma_mapping feedback_map;
	exanic_i2c_lines lines;
	i2c_bitbash_master i2c;
	i2c_target eeprom;
	uint32_t caps;
	uint8_t mac[6];
	exanic_port_state* ports[EXANIC_MAX_PORTS];
	dma_device* dma;
};

// Mb/s for a supported-speed bit (24-28), else 0.
uint32_t exanic_speed_of(unsigned int bit);

int exanic_probe(pci_device* pci);
void exanic_remove(pci_device* pci);

} // namespace nimb
