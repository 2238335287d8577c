// A register-level IBA7220 (see pio_hca_model.h for what it shares with
// the IBA7322 model): 32 PIO send buffers of 4096 bytes at 0x100000, five
// receive contexts (context c serving QPN 2c; QPNs 0 and 1 and multicast
// packets going to context 0), the link-state machine of the IB link
// control and status registers, and the SerDes register bus, whose chip 1
// holds the SerDes registers and chip 2 the microcontroller's memory.
//
// It checks the SerDes bus protocol (access granted before a transaction,
// which completes at once), the microcontroller
// address and mode words, and that the program it was given is what was
// loaded: the SerDes reports ready only then, and only while its reset
// release (0x3e0 bit 0) is clear.  The words of the SerDes tables and of
// bring-up are checked by the bench against the adapter's documentation.
//
// Assumed: the link trains (state Initialize, link-state interrupt) when
// link enable (control bit 2) is set with the cable in and the SerDes
// started; it goes Down when link enable clears or the cable is pulled;
// a link command 1, 2 or 3 moves a trained link to Initialize, Armed or
// Active at once (0 does nothing), and the command field reads back 0
// once taken.
#pragma once

#include <map>

#include "pio_hca_model.h"

namespace hw_test {

class iba7220_model : public pio_hca_model {
public:
	explicit iba7220_model(std::vector<uint8_t> program = {});

	static constexpr uint32_t SEND_BUFFERS = 0x100000;
	// What the microcontroller must hold for the SerDes to start.
	std::vector<uint8_t> program;
	std::vector<uint8_t> microcode = std::vector<uint8_t>(8192);
	// SerDes registers (chip 1), and every write to them in order.
	std::map<uint32_t, uint8_t> serdes;
	std::vector<std::pair<uint32_t, uint8_t>> serdes_writes;
	// Reads of this microcontroller address come back with bit 0 flipped.
	int corrupt_at = -1;
	bool cable = true;
	unsigned int link_state = 0;	// 0 Down .. 3 Active
	void set_cable(bool in);
	bool deliver(const packet& p);

protected:
	bool buffer_at(uint32_t offset, unsigned int* number, uint32_t* start, uint32_t* size) const override;
	int check_control(unsigned int number, uint64_t control, const packet& p) override;
	bool context_enabled(unsigned int c) const override;
	bool link_up(int) const override { return link_state >= 1; }
	void written(uint32_t offset, uint64_t value) override;
	bool read_hook(uint32_t offset, uint64_t* value) override;

private:
	bool granted = false;
	uint8_t last_read = 0;
	unsigned int mode = 0;
	uint32_t address = 0;
	bool serdes_started = false;
	void transaction(uint64_t word);
	void set_state(unsigned int state);
	void retrain();
};

} // namespace hw_test
