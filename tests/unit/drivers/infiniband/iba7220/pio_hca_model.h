// What the IBA7220 and IBA7322 models share: a 4 MiB register window on
// the fake PCI bus whose registers are a register file, PIO send buffers
// that put a packet on the wire once its send control word and all the
// words it counts are written, the send-available block the adapter writes
// back, per-context receive header rings with payload buffers, the user
// registers at 0x200000 + 0x10000 x context, and a 24Cxx EEPROM on GPIO
// pins 0 (SCL) and 1 (SDA) driven open drain.
//
// Layouts, as the adapters' documentation gives them:
// - Send control word (8 bytes): bits 0-10 the packet's length in 32-bit
//   words (the route header's packet length), then the headers and the
//   payload as 32-bit words; the adapter appends the invariant CRC.
// - Send-available block: 2 bits per buffer number, 32 per 64-bit word:
//   bit 2n generation, bit 2n + 1 busy.
// - Receive header entry (96 bytes): headers from byte 4 x (flags bits
//   36-46) to byte 88; bytes 88-95 the flags: bits 16-27 payload buffer
//   index, bit 31 payload in a buffer, bits 36-46 the header offset,
//   bits 55-63 errors.  The tail is written in 32-bit words.
// - Payload entry: (buffer address >> 11) | 1 << 37; 0 empties it.
//
// Assumed where the documentation says nothing: a sent buffer flips its
// generation bit and is written back not busy at once (unless held); the
// adapter takes payload entries in order from the first of each context,
// a header-only packet using up the next entry's index as well; a ring
// holds at most 7 entries the driver has not consumed (by its header
// head); the header takes the end of the entry's header area; a packet
// whose payload exceeds 2048 bytes is dropped; a context starts again at
// its first header entry and payload buffer when it is enabled.
//
// Not checked: the GPIO output enables of pins other than 0 and 1; the
// order in which the payload head and header head are written.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "harness/line_models.h"
#include "harness/regfile.h"
#include "platform/host/host_pci.h"

namespace hw_test {

using packet = std::vector<uint8_t>;

struct pio_hca_layout {
	uint16_t device;
	uint32_t gpio_in, gpio_enable, gpio_out;
	uint32_t hdr_addr, tail_addr;
	unsigned int contexts;
	std::vector<uint32_t> payload_counts, payload_offsets;
};

class pio_hca_model {
public:
	static constexpr uint64_t BAR0 = 0xf0000000;
	static constexpr size_t WINDOW = 4 * 1024 * 1024;
	static constexpr uint32_t PAYLOAD_BASE = 0x300000;
	static constexpr uint32_t USER = 0x200000;

	pio_hca_model(const pio_hca_layout& layout, std::vector<reg_def> defs);
	virtual ~pio_hca_model();
	pio_hca_model(const pio_hca_model&) = delete;
	pio_hca_model& operator=(const pio_hca_model&) = delete;

	nimb::host_pci_function* fn = nullptr;
	register_file regs;
	i2c_eeprom_model eeprom;
	pio_hca_layout layout;
	std::vector<std::string> wrong;
	uint32_t dma_faults = 0;
	// Sent buffers stay busy until release_sends() while set.
	bool hold_sends = false;
	// Packets put on the wire per port (index 0 and 1), with the buffer
	// number and send control word each left with.
	struct sent_packet {
		packet bytes;
		unsigned int buffer;
		uint64_t control;
	};
	std::vector<sent_packet> sent[2];

	// A packet from the wire (route header to variant CRC) for context c:
	// false when the context cannot take it now.
	bool deliver_to_context(unsigned int c, const packet& p, uint64_t error_flags = 0);
	// A header entry as given, at the tail, which then moves on (and the
	// next payload buffer's index with it, where it takes one).
	void write_raw_entry(unsigned int c, const uint8_t* entry, bool takes_buffer = false);
	// Header entries written and not yet consumed by the driver.
	unsigned int pending(unsigned int c) const;
	void release_sends();
	// The last value the driver wrote to a register (0 when none).
	uint64_t last_written(uint32_t offset) const;
	uint64_t payload_entry(unsigned int c, uint32_t index) const;
	uint32_t next_payload(unsigned int c) const { return eager[c]; }

protected:
	// Where a PIO buffer lies: its number and size, from an offset in the
	// window (false when none does).
	virtual bool buffer_at(uint32_t offset, unsigned int* number, uint32_t* start, uint32_t* size) const = 0;
	// The send control word checked for this buffer; the port (0 or 1) the
	// packet leaves on, or -1 to refuse it.
	virtual int check_control(unsigned int number, uint64_t control, const packet& p) = 0;
	virtual bool context_enabled(unsigned int c) const = 0;
	// Whether the port's link carries packets (a packet sent while it does
	// not is lost, its buffer done all the same).
	virtual bool link_up(int port) const = 0;
	// For the derived models' other registers.
	virtual void written(uint32_t offset, uint64_t value) { (void)offset, (void)value; }
	virtual bool read_hook(uint32_t offset, uint64_t* value) { return (void)offset, (void)value, false; }

	// Where the adapter looks a packet up: 0 for QPNs 0 and 1 and for
	// multicast, QPN / 2 for other even QPNs; false for the rest.
	static bool route_index(const packet& p, unsigned int* index);
	void note(const std::string& what) { wrong.push_back(what); }
	uint32_t user_reg(unsigned int c, uint32_t offset) const { return USER + 0x10000 * c + offset; }

private:
	std::vector<uint8_t> pio;	// the window's first 2 MiB, for send buffers
	std::vector<uint64_t> payload;	// the payload arrays
	std::vector<uint32_t> written_to;	// per buffer: bytes past its start written
	std::vector<uint8_t> generation;	// per buffer number
	std::vector<unsigned int> held;
	std::vector<uint32_t> eager, tail;
	std::vector<bool> enabled;
	bool other(uint32_t offset, unsigned int width, bool write, uint64_t* value);
	void launch(unsigned int number, uint32_t start);
	void write_avail(unsigned int number, bool busy);
	void gpio_changed();
};

// A datagram SEND as the wire carries it: local route header, base
// transport and datagram extended headers, the payload and its pad, zero
// CRCs; `words` other than 0 replaces the route header's packet length.
packet ud_packet(uint16_t dlid, uint16_t slid, uint32_t dqpn, uint32_t sqpn, uint32_t qkey,
	const std::vector<uint8_t>& payload, uint16_t words = 0);

} // namespace hw_test
