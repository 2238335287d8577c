// The myri10ge 10 GbE adapters: firmware commands through a 64-byte block
// in BAR 0 answered by DMA into host memory, small transmit and receive
// rings inside BAR 0, a receive completion queue and a status area in host
// memory; the station address from the identification strings behind a
// vendor-specific capability, which also reaches the EEPROM that holds the
// stored options.
#pragma once

#include "core/dma.h"
#include "core/nvo.h"
#include "core/nvs.h"

namespace nimb {

struct io_buffer;
struct net_device;
struct pci_device;

inline constexpr uint32_t MYRI10GE_COMMAND_BLOCK = 0xf80000;
inline constexpr size_t MYRI10GE_DMA_BLOCK = 200;
inline constexpr unsigned int MYRI10GE_CQ_ENTRIES = 32;
inline constexpr unsigned int MYRI10GE_RX_SLOTS = 8;
inline constexpr unsigned int MYRI10GE_TX_SLOTS = 2;
inline constexpr size_t MYRI10GE_RX_BUFFER = 1516;
inline constexpr size_t MYRI10GE_RX_RESERVE = 2;
inline constexpr size_t MYRI10GE_OPTIONS = 512;

// Offsets in the DMA block.
enum : uint32_t {
	MYRI10GE_STATUS = 128,
	MYRI10GE_SEND_DONE = 152,
	MYRI10GE_LINK = 156,
	MYRI10GE_UPDATE = 190,
	MYRI10GE_VALID = 191,
	MYRI10GE_RESPONSE = 192,
};

// The vendor-specific capability's registers, from its start.
enum : uint32_t {
	MYRI10GE_VS_ADDR0 = 5,
	MYRI10GE_VS_ADDR1 = 6,
	MYRI10GE_VS_ADDR2 = 7,
	MYRI10GE_VS_EEPROM = 8,
	MYRI10GE_VS_PREPARE = 0x0c,
	MYRI10GE_VS_MODE = 0x10,
	MYRI10GE_VS_DATA = 0x14,
	MYRI10GE_VS_ADDRESS = 0x18,
};

enum : uint8_t {
	MYRI10GE_MODE_IDLE = 0,
	MYRI10GE_MODE_READ = 3,
	MYRI10GE_MODE_LOCATE = 8,
	MYRI10GE_MODE_WRITE = 0x0b,
};

struct myri10ge_adapter {
	volatile uint8_t* bar;
	size_t bar_length;
	volatile uint8_t* irq_claim;
	volatile uint8_t* irq_deassert;
	uint8_t* dma_block;
	dma_mapping dma_map;
	volatile uint8_t* tx_ring;
	uint32_t tx_mask;
	uint32_t tx_producer, tx_consumer;
	io_buffer* tx_slot[MYRI10GE_TX_SLOTS];
	volatile uint8_t* rx_ring;
	uint32_t rx_mask;
	uint32_t rx_producer, rx_consumer;
	io_buffer* rx_slot[MYRI10GE_RX_SLOTS];
	volatile uint8_t* command;
	nvs_device nvs;
	nvo_block nvo;
	bool nvo_registered;
	uint8_t cap;
	// The last reset went unanswered: the DMA block and receive buffers
	// stay until one is answered.
	bool stuck;
	pci_device* pci;
	dma_device* dma;
	// Write-backs dropped: a send-done count beyond what was sent, a
	// received length the buffer cannot hold; waits that ran out.
	uint32_t bad_send_done;
	uint32_t bad_length;
	uint32_t valid_stuck;
};

int myri10ge_probe(pci_device* pci);
void myri10ge_remove(pci_device* pci);
// Firmware command: data[0] takes the result.
int myri10ge_command(myri10ge_adapter* a, uint32_t command, uint32_t data[3]);

} // namespace nimb
