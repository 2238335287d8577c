// EtherLink III: one register family behind windows selected by a command,
// frames moved through 16-bit FIFOs.  The core below serves the cards on the
// ID port, EISA and Micro Channel, and the PCI adapters in programmed I/O.
#pragma once

#include "drivers/legacy/legacy.h"

namespace nimb {

enum : uint8_t {
	EL3_CMD = 0x0e,
	EL3_STATUS = 0x0e,
	// window 0
	EL3_W0_CONFIG_CTRL = 0x04,
	EL3_W0_ADDR_CONFIG = 0x06,
	EL3_W0_RESOURCE_CONFIG = 0x08,
	EL3_W0_EEPROM_CMD = 0x0a,
	EL3_W0_EEPROM_DATA = 0x0c,
	// window 1
	EL3_W1_FIFO = 0x00,
	EL3_W1_RX_STATUS = 0x08,
	EL3_W1_TX_STATUS = 0x0b,
	EL3_W1_FREE_TX = 0x0c,
	// window 3 (PCI adapters)
	EL3_W3_INTERNAL_CONFIG = 0x00,
	EL3_W3_MEDIA_OPTIONS = 0x08,
	// window 4
	EL3_W4_MEDIA = 0x0a,
};

enum : uint16_t {
	EL3_GLOBAL_RESET = 0x0000,
	EL3_SELECT_WINDOW = 0x0800,
	EL3_START_COAX = 0x1000,
	EL3_RX_DISABLE = 0x1800,
	EL3_RX_ENABLE = 0x2000,
	EL3_RX_RESET = 0x2800,
	EL3_RX_DISCARD = 0x4000,
	EL3_TX_ENABLE = 0x4800,
	EL3_TX_DISABLE = 0x5000,
	EL3_TX_RESET = 0x5800,
	EL3_ACK_INTR = 0x6800,
	EL3_ACK_LATCH = 0x6801,
	EL3_ACK_ALL = 0x68ff,
	EL3_SET_INTR_MASK = 0x7000,
	EL3_SET_STATUS_MASK = 0x7800,
	EL3_SET_RX_FILTER = 0x8000,
	EL3_SET_RX_EARLY = 0x883c,
	EL3_SET_TX_START = 0x9810,
	EL3_STOP_COAX = 0xb800,

	EL3_STATUS_RX_COMPLETE = 0x0010,
	EL3_STATUS_CMD_BUSY = 0x1000,
	EL3_RX_INCOMPLETE = 0x8000,
	EL3_RX_ERROR = 0x4000,
	EL3_RX_LENGTH = 0x07ff,
	EL3_TX_COMPLETE = 0x80,
	EL3_TX_ERRORS = 0x1c,
	EL3_EEPROM_BUSY = 0x8000,
	EL3_EEPROM_READ = 0x80,
	EL3_MANUFACTURER = 0x6d50,
	EL3_FILTER_STATION_MULTI_BROAD = 7,
	EL3_MEDIA_LINK_BEAT_JABBER = 0xc0,
	EL3_MEDIA_LINK_BEAT = 0x80,
};

// Configuration control: the connectors the card has.
enum : uint16_t {
	EL3_HAS_10BASET = 1u << 9,
	EL3_HAS_BNC = 1u << 12,
	EL3_HAS_AUI = 1u << 13,
};

enum el3_connector : unsigned int {
	EL3_CONNECTOR_10BASET = 0,
	EL3_CONNECTOR_AUI = 1,
	EL3_CONNECTOR_UNKNOWN = 2,
	EL3_CONNECTOR_BNC = 3,
};

// The medium the probe starts: 0 AUI (nothing to start), 1 10base2, 2 10baseT.
enum el3_medium : int {
	EL3_MEDIUM_AUI = 0,
	EL3_MEDIUM_10BASE2 = 1,
	EL3_MEDIUM_10BASET = 2,
};

enum : uint16_t {
	EL3_EEPROM_WORD_PRODUCT = 3,
	EL3_EEPROM_WORD_MANUFACTURER = 7,
	EL3_EEPROM_WORD_ADDR_CONFIG = 8,
};

// The adapter takes frames of at most this length; the pad to whole
// doublewords is FIFO filler, not frame.
inline constexpr uint32_t EL3_FRAME_MAX = 1514;
// Bounds of the waits on the adapter, in polls of EL3_WAIT_STEP_US.
inline constexpr unsigned int EL3_WAIT_STEP_US = 10;
inline constexpr unsigned int EL3_CMD_WAIT_POLLS = 2000;
inline constexpr unsigned int EL3_TX_SPACE_POLLS = 10000;
// The transmit status stack is this deep.
inline constexpr unsigned int EL3_TX_STATUS_DEPTH = 31;
// A frame still arriving is waited for this many milliseconds.
inline constexpr unsigned int EL3_RX_CHUNK_WAIT_MS = 100;

void el3_command(uint32_t base, uint16_t command);
void el3_select_window(uint32_t base, unsigned int window);
// Latch acknowledged, status and interrupt masks and receive filter
// cleared, then the command awaited.
void el3_silence(uint32_t base);
// The station address into window 2.
void el3_load_station(uint32_t base, const uint8_t* mac);
// Selects window 1 and reads the transmit status stack empty.
void el3_empty_tx_status(uint32_t base);
// Waits while the adapter is busy with a command; false on time-out.
bool el3_wait_command(uint32_t base);

// The connector the address configuration names and whether the card has
// it: the medium to start, or -1 (the message says which) for none.
int el3_choose_medium(uint16_t config_ctrl, uint16_t addr_config);
// The FIFO pad after a frame of length bytes.
inline uint32_t el3_tx_pad(uint32_t length) { return (4 - (length & 3)) & 3; }

uint16_t etherlink3_read_eeprom(uint32_t base, uint16_t address);
// From a quiet adapter whose address is in hw_addr to one receiving and
// transmitting on medium; sets ops.  Returns 1.
int el3_bring_up(legacy_nic* nic, int medium);
int etherlink3_probe(legacy_nic* nic, uint16_t product, uint16_t mask);
void etherlink3_disable(legacy_nic* nic);
int etherlink3_poll(legacy_nic* nic, int retrieve);
void etherlink3_transmit(legacy_nic* nic, const uint8_t* destination, uint16_t type, uint32_t size,
	const uint8_t* data);
// The poll with the acknowledgement of an idle adapter masked (the ISA,
// EISA and MCA cards) or whole (the PCI adapters).
int el3_poll_at(legacy_nic* nic, uint32_t base, int retrieve, bool ack_whole_status);
void el3_transmit_at(legacy_nic* nic, uint32_t base, const uint8_t* destination, uint16_t type, uint32_t size,
	const uint8_t* data);
int etherlink3_medium();

extern const legacy_nic_operations etherlink3_operations;

} // namespace nimb
