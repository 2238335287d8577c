/*
 * Plays the adapter behind 16 mapped I/O ports. Accesses arrive through read_cb and write_cb, and
 * read and write decode them by width, offset and the bank that the last command byte selected.
 * Tests put frames into the ring with receive, which drops them until command 0x08 has set the
 * write position; the driver reads them through the data port and gives space back through the
 * stop register. Transmits are copied out of the adapter memory into sent, and unexpected accesses
 * add a line to faults instead of stopping the run.
 */
#include "eepro_model.h"

#include <cstdio>

namespace hw_test {

namespace {

// Largest slot a frame can need: 1514 data bytes, the 8-byte header and the 2-byte zero word that
// receive writes behind it, 1524 in all.
constexpr uint32_t FRAME_ROOM = 1514 + 8 + 2;

std::string hex(const char* what, unsigned int value) {
	char text[80];
	std::snprintf(text, sizeof(text), "%s %#x", what, value);
	return text;
}

} // namespace

eepro_model::eepro_model(uint16_t base_, const uint8_t (&mac)[6], bool second)
	: base(base_), second_variant(second) {
	// The address in words 4, 3, 2, each high byte first.
	eeprom[4] = static_cast<uint16_t>((mac[0] << 8) | mac[1]);
	// With 00:aa:00:12:34:56, word 4 is 0x00aa, word 3 is 0x0012 and word 2 is 0x3456.
	eeprom[3] = static_cast<uint16_t>((mac[2] << 8) | mac[3]);
	eeprom[2] = static_cast<uint16_t>((mac[4] << 8) | mac[5]);
	handler = { read_cb, write_cb, this };
	// Port 0x80 is the customary ISA delay port; its accesses are absorbed here so they reach
	// neither the registers nor faults.
	delay = { [](void*, uint64_t, unsigned int) -> uint64_t { return 0; },
		[](void*, uint64_t, unsigned int, uint64_t) {}, this };
	nimb::host_io_map_ports(base, 16, &handler);
	nimb::host_io_map_ports(0x80, 1, &delay);
}

eepro_model::~eepro_model() {
	nimb::host_io_unmap(&handler);
	nimb::host_io_unmap(&delay);
}

// Returns false only when the ring has no room. A frame sent while the receiver is off is lost but
// still returns true, as on a wire.
bool eepro_model::receive(const bytes& frame, uint16_t status) {
	if (!rx_enabled)
		return true;
	// Odd lengths are padded so the next header starts on an even address: 61 data bytes take 62 +
	// 8 = 70.
	uint32_t need = 8 + ((static_cast<uint32_t>(frame.size()) + 1) & ~1u);
	uint32_t w = rx_write;
	if (w + need > rx_hi() + 1)
		return false;
	uint32_t next = w + need;
	// With a ring ending at 0x5fff, a next of 0x5a0c leaves exactly 1524 bytes and stays; 0x5a0e
	// goes back to the start.
	if (rx_hi() + 1 - next < FRAME_ROOM)
		next = rx_lo();
	if (!pending.empty()) {
		uint32_t oldest = pending.front().start;
		// At or above the oldest unread frame, only a wrap can collide: the zero word written at
		// the ring's start would overwrite a frame still there. Below it, the frame plus that zero
		// word must end before the oldest one.
		bool fits = w >= oldest ? (next != rx_lo() || oldest > rx_lo()) : w + need + 2 <= oldest;
		if (!fits)
			return false;
	}
	put_word(w, 8);
	put_word(w + 2, status);
	// An override changes only the link the driver sees; pending and rx_write keep the true
	// position, so later frames still land correctly.
	put_word(w + 4, static_cast<uint16_t>(next_override != 0xffff ? next_override : next));
	put_word(w + 6, size_override ? size_override : static_cast<uint16_t>(frame.size()));
	size_override = 0;
	next_override = 0xffff;
	for (size_t i = 0; i < frame.size(); i++)
		mem[(w + 8 + i) & 0x7fff] = frame[i];
	// The place of the next frame may still hold an event word from an earlier lap; zero keeps it
	// from looking like a stored frame.
	put_word(next, 0);
	pending.push_back({ w, next });
	rx_write = next;
	return true;
}

// Releases the matching frame and all older ones. A first frame of 61 bytes at 0 has next 0x46, so
// a stop of 0x45 frees it; a value that matches no frame frees nothing.
void eepro_model::stop_written(uint16_t stop) {
	for (size_t i = 0; i < pending.size(); i++) {
		uint32_t next = pending[i].next;
		uint32_t gives_back = next == rx_lo() ? (((rx_hi() - 1) & 0xff00) | 0xff) : next - 1;
		if (gives_back == stop) {
			pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(i) + 1);
			return;
		}
	}
}

void eepro_model::command(uint8_t value) {
	bank = value >> 6;
	uint8_t cmd = value & 0x3f;
	if (bank > 2)
		faults.push_back(hex("bank", bank));
	// A write with zero low bits, such as 0x80 for bank 2, only switches banks and is not
	// recorded.
	if (cmd)
		commands.push_back(cmd);
	switch (cmd) {
	case 0x00: break;
	case 0x04: {
		uint32_t at = tx_start;
		uint32_t lo = static_cast<uint32_t>(bank1[second_variant ? 0x0b : 0x0a]) << 8;
		uint32_t hi = (static_cast<uint32_t>(bank1[second_variant ? 0x0a : 0x0b]) << 8) | 0xff;
		if (mem_word(at) != 4)
			faults.push_back(hex("transmit command word", mem_word(at)));
		uint16_t count = mem_word(at + 6);
		// The end is exclusive, so a frame may fill the area to its last byte. A fault does not
		// stop the transmit: the copy below wraps within the memory.
		if (at < lo || at + 8 + count > hi + 1)
			faults.push_back(hex("transmit frame outside the transmit area at", at));
		bytes frame;
		for (uint32_t i = 0; i < count; i++)
			frame.push_back(mem[(at + 8 + i) & 0x7fff]);
		sent.push_back(frame);
		break;
	}
	case 0x08:
		rx_enabled = true;
		rx_write = rx_start;
		pending.clear();
		break;
	case 0x0b: rx_enabled = false; break;
	case 0x0e:
	case 0x1e: rx_enabled = false; break;
	default: faults.push_back(hex("command", cmd)); break;
	}
}

void eepro_model::eeprom_clock(uint8_t value) {
	bool cs = value & 2, rising = (value & 1) && !(ee_reg & 1);
	ee_reg = value;
	if (!cs) {
		ee_started = false;
		ee_in_bits = 0;
		ee_out_bit = -1;
		return;
	}
	if (!rising)
		return;
	// Output starts at 16, a position that shows no data, so the first clock after the command
	// brings up bit 15 and the sixteenth bit 0.
	if (ee_out_bit >= 0) {
		ee_out_bit--;
		return;
	}
	unsigned int bit = (value >> 2) & 1;
	// Zeros clocked in before the start bit are skipped.
	if (!ee_started) {
		ee_started = bit;
		ee_shift = 0;
		ee_in_bits = 0;
		return;
	}
	ee_shift = static_cast<uint16_t>((ee_shift << 1) | bit);
	// Two opcode bits and six address bits: 0x83 is opcode 2, read, of word 3. The count passes 8
	// only once, so another read needs chip select dropped first.
	if (++ee_in_bits == 8) {
		if ((ee_shift >> 6) != 2)
			faults.push_back(hex("EEPROM opcode", ee_shift >> 6));
		ee_word = eeprom[ee_shift & 0x3f];
		ee_out_bit = 16;
	}
}

uint64_t eepro_model::read(uint64_t offset, unsigned int width) {
	if (width == 2 && offset == 0x0e && bank == 0) {
		uint16_t v = mem_word(host_address);
		host_address = static_cast<uint16_t>((host_address + 2) & 0x7fff);
		return v;
	}
	if (width == 2 && bank == 0) {
		switch (offset) {
		case 0x04: return rx_start;
		case 0x06: return rx_stop;
		case 0x0a: return tx_start;
		case 0x0c: return host_address;
		default: break;
		}
	}
	if (width != 1) {
		faults.push_back(hex("read of width", width));
		return 0xffff;
	}
	if (bank == 0 && offset == 0x02) {
		uint8_t v = static_cast<uint8_t>(0x24 | (id_counter << 6));
		if (id_counts)
			id_counter = (id_counter + 1) & 3;
		return v;
	}
	if (bank == 2 && offset == (second_variant ? 0x0b : 0x0a)) {
		// Bit 3 is the EEPROM's data out; the other bits echo the last write.
		uint8_t v = static_cast<uint8_t>(ee_reg & ~0x08);
		if (ee_out_bit >= 0 && ee_out_bit < 16 && ((ee_word >> ee_out_bit) & 1))
			v |= 0x08;
		return v;
	}
	if (bank == 2)
		return bank2[offset & 15];
	if (bank == 1)
		return bank1[offset & 15];
	faults.push_back(hex("read at", static_cast<unsigned int>(offset)));
	return 0xff;
}

void eepro_model::write(uint64_t offset, unsigned int width, uint64_t v) {
	if (offset == 0 && width == 1) {
		command(static_cast<uint8_t>(v));
		return;
	}
	if (width == 2 && bank == 0) {
		uint16_t value = static_cast<uint16_t>(v);
		switch (offset) {
		case 0x04: rx_start = value; return;
		case 0x06:
			rx_stop = value;
			stop_written(value);
			return;
		case 0x0a: tx_start = value; return;
		case 0x0c: host_address = static_cast<uint16_t>(value & 0x7fff); return;
		case 0x0e:
			put_word(host_address, value);
			host_address = static_cast<uint16_t>((host_address + 2) & 0x7fff);
			return;
		default: break;
		}
	}
	// Must precede the general bank 2 store, which would keep the byte without clocking the
	// EEPROM.
	if (width == 1 && bank == 2 && offset == (second_variant ? 0x0b : 0x0a)) {
		eeprom_clock(static_cast<uint8_t>(v));
		return;
	}
	if (width == 1 && bank == 2) {
		bank2[offset & 15] = static_cast<uint8_t>(v);
		return;
	}
	if (width == 1 && bank == 1) {
		bank1[offset & 15] = static_cast<uint8_t>(v);
		return;
	}
	if (width == 1 && bank == 0 && offset == 0x01)
		return; // interrupt mask
	// The bank goes above the offset: a stray write at 4 in bank 1 is reported as 0x104.
	faults.push_back(hex("write at", static_cast<unsigned int>(offset | (bank << 8))));
}

uint64_t eepro_model::read_cb(void* context, uint64_t offset, unsigned int width) {
	return static_cast<eepro_model*>(context)->read(offset, width);
}

void eepro_model::write_cb(void* context, uint64_t offset, unsigned int width, uint64_t value) {
	static_cast<eepro_model*>(context)->write(offset, width, value);
}

} // namespace hw_test
