// A register-level X3100 function on the fake PCI bus: BAR 0 with the
// legacy block (at 8 MiB in a 16 MiB BAR), the table of contents, the
// common, management, per-path configuration and per-path register blocks
// and the doorbell area; the firmware memo answering in place; a transmit
// FIFO and a receive ring in host memory.  Device accesses to free heap
// memory are faults (heap_dma.h).
//
// Assumed where the adapter's behaviour is not described:
// - layout: the table of contents at legacy + 0x100; common block at
//   legacy + 0x10000, management at + 0x20000, path i's configuration at
//   + 0x30000 + 0x400·i, its registers at + 0x40000 + 0x2400·i, the
//   doorbell area at + 0x70000 with a stride of 0x100;
// - the byte-order test reads `swapper` until the enables that pattern
//   needs are all written with all ones, then 0x0123456789ABCDEF;
// - a memo request runs when the control word's strobe (bit 48) is
//   written, in a 64-bit store or in the upper half; the answer clears the
//   strobe and sets bit 63 unless the action is in `memo_fails`; data
//   word 0 of the version answer is major << 56 | minor << 48 | build <<
//   32 | day << 24 | month << 16 | year (flash the same in data word 1);
//   the strings come 16 bytes a read, most significant byte first; the
//   address table lists `macs` of the path (action 2 the first, 3 next);
// - the indirect PCI configuration read: a write of bit 63 | offset to
//   +0x22B0 answers at once, bit 63 clear and the value at +0x22C0;
// - writing the ring block's address (+0xA68) restarts the ring at its
//   first descriptor with no credit;
// - the receive doorbell adds its value to a credit in quad-words; a frame
//   (with 4 bytes of FCS) takes 4 of it and the oldest descriptor the
//   adapter owns, and the wrap past the block's last descriptor 4 more;
//   a frame longer than the frame length register (bits 48-61) is dropped;
// - a transmit descriptor is sent when its address is written to the
//   doorbell's second word, and handed back with `tx_code` unless
//   `hold_tx`;
// - a link change raises general status bit 61, path alarm bit 44,
//   network status bit 60 and network error bit 60 (down) or 56 (up);
//   the status words (+0x2000, +0xD30, +0xD40) clear the bits written
//   with ones, and with neither link bit left in +0xD40 the chain clears;
// - the path reset bits (+0xEE0) read `reset_bits`;
// - a path whose interrupt the driver masked (+0xD04) and whose reset bit
//   then read clear is quiet: it reaches no ring memory until its ring
//   block is given again (+0xA68).
//
// Checked against the documented values (a mismatch lands in `wrong`):
// when the open's first receive doorbell arrives, every word of the path
// bring-up, the receive controller, the frame length, the alarm and
// traffic masks, the path unmask and the PCI command bits (a path brought
// up wrong gets no credit, so it receives nothing); every transmit
// descriptor's first and last bits and interrupt word (a wrong one is not
// sent); and, where a test asks (`check_close`), the words of the close.
// Not checked: the probe's memo sequence beyond the answers it needs, the
// byte-order enables beyond the patterns, the doorbell area's first word.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/host/host_io.h"
#include "platform/host/host_pci.h"

namespace hw_test {

struct x3100_model {
	static constexpr uint64_t BAR = 0xd0000000;

	explicit x3100_model(bool big_bar = false, uint16_t device = 0x5833, uint8_t revision = 2);
	x3100_model(const x3100_model&) = delete;
	x3100_model& operator=(const x3100_model&) = delete;
	~x3100_model();

	nimb::host_pci_function* fn = nullptr;
	std::vector<uint8_t> bar;
	uint32_t legacy = 0;
	uint64_t swapper = 0x0123456789ABCDEFull;
	uint64_t fw_version = 0x0108000000000000ull | 0x0c0b07db;	// 1.8.0
	uint8_t function_mode = 0;
	std::set<uint64_t> memo_fails;	// action | structure << 8: answered without bit 63
	std::vector<std::vector<uint8_t>> macs = { { 0x00, 0x0c, 0xfc, 0x00, 0x12, 0x34 } };
	uint64_t reset_bits = 0;
	bool hold_tx = false;
	unsigned int tx_code = 0;
	bool link = true;

	std::vector<std::vector<uint8_t>> sent;
	uint32_t dma_faults = 0;
	int64_t rx_credit = 0;
	unsigned int rx_index = 0;
	uint64_t doorbells = 0;
	std::vector<uint64_t> rx_doorbell_values;
	std::vector<std::string> wrong;	// words written unlike the documented ones

	// Register blocks, from BAR 0.
	uint32_t common() const { return legacy + 0x10000; }
	uint32_t cfg(unsigned int p) const { return legacy + 0x30000 + 0x400 * p; }
	uint32_t vpath(unsigned int p) const { return legacy + 0x40000 + 0x2400 * p; }
	uint64_t get(uint32_t offset) const;
	void put(uint32_t offset, uint64_t value);
	// Paths given to the function (bit 63 − p each).
	void assign(uint64_t mask);

	bool receive(const std::vector<uint8_t>& frame);
	// A completion written into the oldest descriptor as a hostile adapter
	// would, whatever the credit: its length field and completion code.
	bool complete_rx(uint16_t length, unsigned int code);
	void set_link(bool up);
	// Forgets the words written so far (before a close is checked).
	void watch();
	// The words of path 0's close, against the documented ones (mismatches
	// added to `wrong`).
	void check_close();

	bool dma_read(uint64_t address, void* out, size_t length);
	bool dma_write(uint64_t address, const void* in, size_t length);

private:
	nimb::host_io_handler handler{};
	uint64_t swap_written = 0;	// bits 0-3: read swap, read flip, write swap, write flip
	unsigned int mac_entry = 0;
	bool opening = false;	// ring block given, first doorbell not yet
	bool masked = false;	// path 0's interrupt masked since its ring block
	bool quiet = false;
	std::map<uint32_t, uint32_t> last32;	// the last value written to each 32-bit word
	std::vector<uint32_t> master_writes;	// values written to the master mask
	void expect(const char* what, uint32_t offset, uint64_t want, uint64_t mask = ~uint64_t{0});
	void expect_upper(const char* what, uint32_t offset, uint32_t want);
	void check_open();
	void memo(unsigned int p);
	void transmit(unsigned int p, uint64_t address);
	uint64_t read(uint32_t offset, unsigned int width);
	void write(uint32_t offset, unsigned int width, uint64_t value);
	static uint64_t io_read(void* context, uint64_t offset, unsigned int width);
	static void io_write(void* context, uint64_t offset, unsigned int width, uint64_t value);
};

} // namespace hw_test
