// A port-level EtherLink III: the register windows (chosen by the select-
// window command), the 16-bit receive and transmit FIFOs, the transmit
// status stack, the EEPROM behind window 0, and the ways a card is found:
// the ID port shared by several 3c509s (ID sequence, EEPROM contention,
// tags, activation at the base), an EISA slot (id and enable registers at
// base + 0xc80) and a Micro Channel slot (POS registers, shared with other
// slots through the POS ports); the PCI adapters add window 3 and keep
// their base through a global reset; the 3c515 adds its registers at
// base + 0x2000.
//
// Checked as the card sees it (each mismatch is one line in `faults`): the
// ID sequence byte for byte (a card that sees a wrong byte does not answer);
// a command word is one of those the adapter knows; a transmit preamble
// whose second word is not 0, a frame longer than 1514 bytes or a pad that
// is not zero or not to a doubleword; the receiver enabled before the
// receive filter and station address are set; FIFO access outside window
// 1.  Not checked: interrupt and status masks beyond recording them, the
// early-receive and transmit-start thresholds, the resource configuration,
// and the timing of the coax transceiver and link beat (a medium is taken
// as working once started).
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "platform/host/host_io.h"

namespace hw_test {

class el3_card {
public:
	using bytes = std::vector<uint8_t>;

	// connector: 0 10baseT, 1 AUI, 3 BNC (address configuration bits
	// 14-15); available: the configuration-control bits 9 (10baseT), 13
	// (AUI), 12 (BNC).
	el3_card(const uint8_t (&mac)[6], uint16_t product, unsigned int connector = 0,
		uint16_t available = 0x3200);
	~el3_card();

	// The card's registers appear at base (an ISA card after activation,
	// an EISA card once its slot is enabled, a Micro Channel card at once).
	void map_at(uint16_t base);
	void unmap();
	// A frame from the wire; false when the receive FIFO has no room.
	bool receive(const bytes& frame);
	// The receiver takes this frame (receive filter and station address).
	bool accepts(const bytes& frame) const;

	uint16_t eeprom[64] = {};
	uint16_t base = 0;
	bool mapped = false;
	uint8_t station[6] = {};
	uint16_t config_ctrl;
	uint16_t addr_config;
	uint16_t resource_config = 0x3f00;
	uint16_t media_status = 0;
	// Window 3 of the PCI adapters: the internal configuration (bits 20-22
	// the connector, bit 24 automatic selection) and the available media.
	uint32_t internal_config = 0;
	uint16_t media_options = 0;
	// A 3c515: besides the windows at its base, its I/O address register
	// at base + 0x2002 and its EEPROM command (bit 9 busy) and data at
	// base + 0x200a and + 0x200c.
	bool el515 = false;
	uint16_t io_address_register = 0;
	uint8_t rx_filter = 0;
	bool rx_enabled = false, tx_enabled = false, coax_started = false;
	uint16_t status_mask = 0, intr_mask = 0;
	std::vector<uint16_t> commands;
	std::vector<bytes> sent;
	std::vector<std::string> faults;
	uint32_t global_resets = 0;

	// Further status bits (interrupt latch and the like) the status
	// register shows.
	uint16_t status_bits = 0;
	// Hostile behaviour.
	// Each receive-status read makes this many more bytes of the head
	// frame available (0: a frame is whole as soon as it is in the FIFO).
	uint32_t rx_chunk = 0;
	// The head frame's status never changes however much is read.
	bool rx_never_drains = false;
	uint16_t rx_stuck_status = 0;
	// The next frame written to the transmit FIFO fails (status 0x90),
	// and the transmitter stops until it is reset.
	bool tx_fail_next = false;
	// The transmit FIFO never frees space.
	bool tx_full = false;
	// The command-in-progress bit stays set.
	bool busy_forever = false;
	// The card no longer answers: every read floats high.
	bool dead = false;

	// ID-port state (id_port_card: found there, so a global reset sends
	// it back to waiting for the ID sequence).
	bool id_port_card = false;
	uint8_t tag = 0;
	bool in_id_state = false;
	bool lost_contention = false;
	unsigned int sequence_position = 0;
	int contention_bit = -1;
	uint16_t contention_word = 0;

	void id_write(uint8_t value);
	// This card's part of an ID-port read: -1 when it does not drive.
	int id_drive() const;
	void id_resolve(int bus_bit);

private:
	struct rx_entry {
		bytes data;
		uint32_t available;
		uint32_t read;
	};
	void reset();
	void command(uint16_t word);
	uint16_t read16(unsigned int offset);
	uint8_t read8(unsigned int offset);
	void fifo_write(uint8_t byte);
	void finish_frame();
	uint16_t rx_status();
	uint32_t rx_fifo_bytes() const;
	uint64_t read(uint64_t offset, unsigned int width);
	void write(uint64_t offset, unsigned int width, uint64_t value);
	static uint64_t read_cb(void* context, uint64_t offset, unsigned int width);
	static void write_cb(void* context, uint64_t offset, unsigned int width, uint64_t value);

	unsigned int window = 0;
	std::deque<rx_entry> rx;
	std::vector<uint8_t> tx_status;
	bytes tx_fifo;
	uint16_t eeprom_data = 0;
	unsigned int eeprom_busy = 0;
	bool tx_failed = false;
	nimb::host_io_handler handler;
	nimb::host_io_handler high_handler;
	static uint64_t high_read(void* context, uint64_t offset, unsigned int width);
	static void high_write(void* context, uint64_t offset, unsigned int width, uint64_t value);
};

// The ID port every 3c509 of the machine listens on.  A read while cards
// contend gives the OR of the bits they drive (the losers drop out of the
// round); with no contention running it reads 0xff while a card is on the
// port and 0 when none is.
class t509_id_port_model {
public:
	explicit t509_id_port_model(uint16_t port, std::vector<el3_card*> cards);
	~t509_id_port_model();
	uint16_t port;
	std::vector<el3_card*> cards;

private:
	static uint64_t read_cb(void* context, uint64_t offset, unsigned int width);
	static void write_cb(void* context, uint64_t offset, unsigned int width, uint64_t value);
	nimb::host_io_handler handler;
};

// An ID-port range with no card on it, every port reading `value`: 0, or
// 0xff as an ISA bus floats high.
class empty_id_ports {
public:
	explicit empty_id_ports(uint8_t value);
	~empty_id_ports();
	uint8_t value;

private:
	nimb::host_io_handler handler;
};

// The EISA slot registers of a card at slot x 0x1000: manufacturer and
// product id at + 0xc80 and + 0xc82, the global configuration register at
// + 0xc84 (4 reset, 1 enable): the card's registers answer only enabled.
class eisa_slot_model {
public:
	eisa_slot_model(unsigned int slot, el3_card* card, uint16_t mfg, uint16_t product);
	~eisa_slot_model();
	unsigned int slot;
	el3_card* card;
	uint16_t mfg, product;
	std::vector<uint8_t> config_writes;

private:
	static uint64_t read_cb(void* context, uint64_t offset, unsigned int width);
	static void write_cb(void* context, uint64_t offset, unsigned int width, uint64_t value);
	nimb::host_io_handler handler;
};

// Empty EISA slots: their id reads all ones.
class empty_eisa_slots {
public:
	explicit empty_eisa_slots(unsigned int except);
	~empty_eisa_slots();

private:
	nimb::host_io_handler handler;
};

// The Micro Channel POS ports: 0x94 (system board setup), 0x96 (adapter
// setup: slot | 8), 0x100 to 0x107 the selected slot's POS bytes (0xff in
// an empty slot), and the delay port 0x80.
class mca_pos_model {
public:
	mca_pos_model(unsigned int slot, const uint8_t (&pos)[8]);
	~mca_pos_model();
	unsigned int slot;
	uint8_t pos[8];

private:
	uint8_t adapter_setup = 0;
	nimb::host_io_handler system_setup, adapter, pos_ports, delay;
};

} // namespace hw_test
