// A register-level myri10ge adapter on the fake PCI bus: BAR 0 as 16 MiB
// of adapter memory (the command block at 0xf80000, the rings and the
// interrupt words where the model's firmware puts them), the vendor-
// specific capability in configuration space with the identification
// strings and the EEPROM behind it, and firmware that answers commands by
// DMA, sends what the transmit ring holds and fills posted receive buffers,
// through device addresses (see low_dma.h).
//
// Assumed where the adapter's behaviour is not described: the capability
// register at +8 reads, as 32 bits, the four EEPROM bytes before the
// address in +5..+7 (the earliest most significant) and, as a byte, the
// write status (0xff when ready, after `eeprom_busy` other reads from a
// write-prepare); a byte write to +0x18 replaces the address's low byte,
// so the strings lie within one 256-byte page; a command runs when the
// block's last word is written and answers at once unless told to stay
// silent; a transmit entry is sent when its last word is written;
// status updates accumulate in the valid byte until the deassert word is
// written, which clears it (unless `valid_sticks`), and a link change
// stays flagged in the update byte until the second claim word is written; a reset command stops sending and receiving;
// the command that brings the port up is followed by a status update
// with the link state.
//
// Checked: every command block's response-address high word and its ten
// zero words, and the data words of the open's commands (13, 3, 22, 11,
// 12, 6, 7, 16, 5, 4 and 31) against the documented values; a block
// unlike them lands in `wrong` and is answered as failed.  Not checked:
// the data words of commands that carry none.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/host/host_io.h"
#include "platform/host/host_pci.h"

namespace hw_test {

struct myri10ge_model {
	static constexpr uint64_t BAR = 0xc0000000;
	static constexpr size_t BAR_SIZE = 16 * 1024 * 1024;
	static constexpr uint32_t TX_RING = 0x200000, RX_RING = 0x300000, IRQ_ACK = 0x100000,
				  IRQ_DEASSERT = 0x100010, IRQ_COAL = 0x100020, STRINGS = 0x2000;

	myri10ge_model();
	myri10ge_model(const myri10ge_model&) = delete;
	myri10ge_model& operator=(const myri10ge_model&) = delete;
	~myri10ge_model();

	nimb::host_pci_function* fn = nullptr;
	uint8_t cap = 0;
	std::vector<uint8_t> bar = std::vector<uint8_t>(BAR_SIZE);
	std::vector<uint8_t> eeprom = std::vector<uint8_t>(8192, 0xff);
	std::string strings;	// NUL-separated, as given
	uint32_t strings_length = 0;	// 0: the strings' own length rounded up to 4
	uint32_t tx_entries = 8, rx_entries = 16;

	// Behaviour a test asks for.
	std::map<uint32_t, uint32_t> result_of;	// command → result (else the model's)
	std::map<uint32_t, uint32_t> fail_with;	// command → status word
	uint32_t silent = 0;	// a command that is never answered
	bool valid_sticks = false;
	bool hold_tx = false;
	unsigned int eeprom_busy = 0;

	bool running = false;
	uint64_t cq = 0, status = 0;
	uint32_t send_done = 0, rx_done = 0, rx_posted = 0;
	bool link = true;
	bool link_pending = false;
	std::vector<uint32_t> commands;
	std::vector<std::string> wrong;	// command blocks unlike the documented ones
	// The station address command 22 must carry: bytes 0-3, then 4-5.
	uint32_t station[2] = { 0x0060dd47, 0xabcd };
	std::vector<std::vector<uint8_t>> sent;
	uint32_t dma_faults = 0;
	uint8_t mode = 0;

	void set_strings(const std::vector<std::string>& list);
	// The EEPROM header: length, segment length, region offset (whose
	// first word is the region's length) and version.
	void set_header(uint32_t length, uint32_t segment, uint32_t region, uint32_t region_length, uint32_t version);
	bool receive(const std::vector<uint8_t>& frame);
	// A completion entry as a hostile adapter would write it.
	void complete_rx(uint16_t length);
	void send_pending();
	void set_link(bool up);
	void update_status(uint8_t valid);

	bool dma_read(uint64_t address, void* out, size_t length);
	bool dma_write(uint64_t address, const void* in, size_t length);

private:
	nimb::host_io_handler handler{};
	uint32_t ee_address = 0, vs_address = 0, write_address = 0;
	unsigned int busy_left = 0;
	uint32_t tx_next = 0;
	uint32_t be(uint32_t offset) const;
	void run_command();
	void config_write(uint32_t offset, unsigned int width, uint32_t value);
	bool config_read(uint32_t offset, unsigned int width, uint32_t* value);
	static uint64_t io_read(void* context, uint64_t offset, unsigned int width);
	static void io_write(void* context, uint64_t offset, unsigned int width, uint64_t value);
};

} // namespace hw_test
