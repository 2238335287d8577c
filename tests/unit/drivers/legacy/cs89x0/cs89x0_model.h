// A port-level CS8900 in I/O mode: the packet page behind the address port
// (base + 0x0a) and data port (base + 0x0c), the EEPROM behind its command
// and data registers (configuration from word 0x1c, its checksum word
// made so that the 20 words sum to 0), the transmit command and length
// ports (base + 0x04, + 0x06) and the frame port (base + 0x00), and the
// media: a 10BaseT link (line status bit 7 unless AUI-only is set), and
// AUI or BNC cables that carry the test frame when the AUI port is chosen
// (AUI-only) and the DC-DC converter is off or on.
//
// Checked (each mismatch a line in `faults`): EEPROM commands other than a
// read; serial receive turned on before the individual address and
// receive control are set; a transmit length above 1514 or frame words
// written without a transmit command; frame words read with no frame.  Not
// checked: the buffer, transmit and receive configuration values beyond
// the skip bit, the CS8920 registers, interrupt configuration.
// Received frames are read as status, length and data words; the receive
// event (0x0124, bit 8) shows a waiting frame and a write of the skip bit
// (0x40) to the receive configuration drops it.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "platform/host/host_io.h"

namespace hw_test {

class cs89x0_model {
public:
	using bytes = std::vector<uint8_t>;

	// adapter: EEPROM configuration word 8 (media present, configured
	// medium, DC-DC polarity).
	cs89x0_model(uint16_t base, const uint8_t (&mac)[6], uint16_t adapter, uint16_t isa_config = 0);
	~cs89x0_model();

	bool receive(const bytes& frame);
	// Rewrites the configuration checksum after a test changed words.
	void seal_config();

	uint16_t base;
	uint16_t eeprom[64] = {};
	bool eeprom_present = true;
	bool tp_link = true, aui_cable = false, bnc_cable = false;
	// Odd probe addresses: the address port shows bits 12-13 while the
	// chip is fresh from reset.
	bool reset_pending = false;
	uint16_t revision = 0x0a00;
	std::map<uint16_t, uint16_t> pp;
	uint16_t ia[3] = {};
	std::vector<bytes> sent;
	std::vector<std::string> faults;
	std::vector<uint16_t> eeprom_reads;
	// Hostile: the length the next frame reports (0: its own), a transmit
	// that never becomes ready, a card that stops answering.
	uint16_t rx_length_override = 0;
	bool tx_never_ready = false;
	bool dead = false;
	uint32_t skipped = 0;

	uint16_t line_ctl() const;

private:
	struct rx_entry {
		bytes data;
		uint16_t length;
		unsigned int words_read;
	};
	uint16_t pp_read(uint16_t reg);
	void pp_write(uint16_t reg, uint16_t value);
	void frame_word(uint16_t value);
	uint16_t frame_read();
	uint64_t read(uint64_t offset, unsigned int width);
	void write(uint64_t offset, unsigned int width, uint64_t value);
	static uint64_t read_cb(void* context, uint64_t offset, unsigned int width);
	static void write_cb(void* context, uint64_t offset, unsigned int width, uint64_t value);

	uint16_t address = 0;
	uint16_t eeprom_data = 0;
	unsigned int eeprom_busy = 0;
	uint16_t tx_command = 0;
	uint16_t tx_length = 0;
	bool tx_armed = false;
	bytes tx_frame;
	uint16_t tx_event = 0;
	std::deque<rx_entry> rx;
	nimb::host_io_handler handler;
};

} // namespace hw_test
