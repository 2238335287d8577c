// A register-level IBA7322 (see pio_hca_model.h for what it shares with
// the IBA7220 model): two ports, each with its register bank at 0x1000 x
// port, its link-state machine and its VL15 send buffer (number 160 or
// 161, 8192 bytes at the large-buffer base + 0x40000 or + 0x42000, here
// 0x140000); 32 send buffers of 4096 bytes at 0x100000; six receive
// contexts chosen through each port's QP maps (5-bit context numbers,
// index 0 for QPNs 0 and 1 and multicast packets, QPN / 2 otherwise); the
// SerDes configuration bus with targets 2 and 3.
//
// It checks the send control word's port field against the buffer (a VL15
// buffer belongs to its port) and bit 63 against VL15 (set exactly for the
// VL15 buffers, whose packets carry VL 15), the SerDes configuration
// protocol (a target requested around each transaction), and that the PCI
// configuration space the chip reset clears (BAR 0 and the command word)
// is restored before the revision is read.  Bring-up words are checked by
// the bench against the adapter's documentation.
//
// Assumed, beyond what pio_hca_model.h says: the link trains when link
// enable (port link control bit 61) is set with the port's cable in, and
// goes Down when it is cleared or the cable pulled; link commands as on
// the IBA7220 (the field reads back 0 once taken).  Configuration locations read back as 0xe00 | their
// location until written.
#pragma once

#include <map>

#include "../iba7220/pio_hca_model.h"

namespace hw_test {

class iba7322_model : public pio_hca_model {
public:
	// Chip revision (register 0 bits 32-39) and port presence (0x198).
	explicit iba7322_model(uint8_t revision = 1, uint64_t presence = 0x9);

	static constexpr uint32_t SEND_BUFFERS = 0x100000;
	static constexpr uint32_t LARGE_BUFFERS = 0x140000;
	static uint32_t port_reg(unsigned int port, uint32_t offset) { return 0x1000 * port + offset; }

	bool cable[2] = { true, true };
	unsigned int link_state[2] = { 0, 0 };
	std::map<std::pair<unsigned int, uint32_t>, uint32_t> config;
	unsigned int resets = 0;
	// Configuration transactions never complete while set.
	bool config_stuck = false;
	void set_cable(unsigned int port, bool in);
	// A packet from port p's (1 or 2) wire.
	bool deliver(unsigned int port, const packet& p);

protected:
	bool buffer_at(uint32_t offset, unsigned int* number, uint32_t* start, uint32_t* size) const override;
	int check_control(unsigned int number, uint64_t control, const packet& p) override;
	bool context_enabled(unsigned int c) const override;
	bool link_up(int port) const override;
	void written(uint32_t offset, uint64_t value) override;
	bool read_hook(uint32_t offset, uint64_t* value) override;

private:
	unsigned int target = 0;
	uint64_t last = 0;
	bool config_cleared = false;
	uint8_t saved_config[0x14] = {};
	void set_state(unsigned int port, unsigned int state);
	void retrain(unsigned int port);
};

} // namespace hw_test
