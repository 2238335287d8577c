/*
 * Plays a windowed network adapter and the ways a driver can find it. A card answers only once
 * map_at has given it a base, which the ID-port model, the EISA slot model or a direct call can
 * do. Register accesses are then decoded by the window that the command register selected.
 * Received frames wait in rx until the driver discards them, and transmit bytes gather in tx_fifo
 * until finish_frame moves a whole frame to sent. Accesses the card does not know are noted in
 * faults, and the run goes on.
 */
#include "el3_model.h"

#include <algorithm>
#include <cstdio>

namespace hw_test {

namespace {

// Offsets and windows of the adapter.
constexpr unsigned int CMD_STATUS = 0x0e;
constexpr unsigned int RX_FIFO_SIZE = 2048;
constexpr unsigned int TX_FIFO_SIZE = 2048;
constexpr unsigned int FRAME_MAX = 1514;

// The ID sequence: 0xff, then each byte shifted left, XORed with 0xcf
// when the top bit fell out.
uint8_t sequence_byte(unsigned int index) {
	uint8_t v = 0xff;
	// Recomputed from the start on each call, so index is the position in the sequence. It begins
	// 0xff, 0x31, 0x62, 0xc4, 0x47: 0xff loses its top bit and is XORed, 0x31 is merely doubled.
	for (unsigned int i = 0; i < index; i++)
		v = static_cast<uint8_t>((v & 0x80) ? ((v << 1) ^ 0xcf) : (v << 1));
	return v;
}

std::string hex(const char* what, unsigned int value) {
	char text[80];
	std::snprintf(text, sizeof(text), "%s %#x", what, value);
	return text;
}

} // namespace

// The connector goes into the top two bits of the address configuration, so 3 gives 0xc000. The
// handlers are only filled in here; no port answers before map_at.
el3_card::el3_card(const uint8_t (&mac)[6], uint16_t product, unsigned int connector, uint16_t available)
	: config_ctrl(available), addr_config(static_cast<uint16_t>(connector << 14)) {
	for (unsigned int i = 0; i < 3; i++)
		eeprom[i] = static_cast<uint16_t>((mac[2 * i] << 8) | mac[2 * i + 1]);
	eeprom[3] = product;
	eeprom[7] = 0x6d50;
	handler = { read_cb, write_cb, this };
	high_handler = { high_read, high_write, this };
}

el3_card::~el3_card() { unmap(); }

// Drops any earlier mapping first, so a card answers at one base at a time. With el515 set, a
// second block of 16 ports appears 0x2000 above the base.
void el3_card::map_at(uint16_t at) {
	unmap();
	base = at;
	nimb::host_io_map_ports(base, 16, &handler);
	if (el515)
		nimb::host_io_map_ports(static_cast<uint16_t>(base + 0x2000), 16, &high_handler);
	mapped = true;
}

// May be called repeatedly: the mapped flag turns a second call into nothing, which map_at and the
// destructor rely on.
void el3_card::unmap() {
	if (mapped) {
		nimb::host_io_unmap(&handler);
		nimb::host_io_unmap(&high_handler);
	}
	mapped = false;
}

uint64_t el3_card::high_read(void* context, uint64_t offset, unsigned int width) {
	auto* card = static_cast<el3_card*>(context);
	if (width == 2 && offset == 0x02)
		return card->io_address_register;
	if (width == 2 && offset == 0x0a) {
		// Each poll uses up one busy count, so after a command the driver sees busy twice and then
		// ready. Busy is bit 9 here, but bit 15 in the window 0 register.
		if (card->eeprom_busy) {
			card->eeprom_busy--;
			return 1u << 9;
		}
		return 0;
	}
	if (width == 2 && offset == 0x0c)
		return card->eeprom_data;
	card->faults.push_back(hex("read at base + 0x2000 +", static_cast<unsigned int>(offset)));
	return 0xffff;
}

void el3_card::high_write(void* context, uint64_t offset, unsigned int width, uint64_t value) {
	auto* card = static_cast<el3_card*>(context);
	// Bits 6-7 must hold the read opcode and the low six bits name the word: 0x87 reads word 7.
	// The data register and busy count are shared with window 0.
	if (width == 2 && offset == 0x0a && (value & 0xc0) == 0x80) {
		card->eeprom_data = card->eeprom[value & 0x3f];
		card->eeprom_busy = 2;
		return;
	}
	card->faults.push_back(hex("write at base + 0x2000 +", static_cast<unsigned int>(offset)));
}

// Returns the card to window 0 with both directions off. The station address is cleared too, so
// the driver must write it again before enabling the receiver. Both masks, the resource and
// internal configuration and the media status keep their values.
void el3_card::reset() {
	window = 0;
	rx_enabled = tx_enabled = coax_started = false;
	rx_filter = 0;
	rx.clear();
	tx_fifo.clear();
	tx_status.clear();
	tx_failed = false;
	std::fill(std::begin(station), std::end(station), 0);
	// Only bit 0 is cleared; the remaining bits, given to the constructor as available, survive.
	config_ctrl &= static_cast<uint16_t>(~1u);
	global_resets++;
}

// Counts whole frames, including bytes already read from the first one. Reading therefore frees no
// room; discarding the frame does.
uint32_t el3_card::rx_fifo_bytes() const {
	uint32_t n = 0;
	for (const auto& e : rx)
		n += static_cast<uint32_t>(e.data.size());
	return n;
}

bool el3_card::accepts(const bytes& frame) const {
	if (frame.size() < 14)
		return false;
	// Tested before multicast because the broadcast address has the group bit set as well. Filter
	// bit 0 admits the station address, bit 1 multicast and bit 2 broadcast, so 5 takes own and
	// broadcast frames only.
	bool broadcast = std::all_of(frame.begin(), frame.begin() + 6, [](uint8_t b) { return b == 0xff; });
	if (broadcast)
		return rx_filter & 4;
	if (frame[0] & 1)
		return rx_filter & 2;
	return (rx_filter & 1) && std::equal(frame.begin(), frame.begin() + 6, station);
}

// A filtered frame or a disabled receiver returns true, since the frame has simply passed by.
// False means the FIFO lacks room and the caller may offer the frame again.
bool el3_card::receive(const bytes& frame) {
	if (!rx_enabled || !accepts(frame))
		return true;
	if (rx_fifo_bytes() + frame.size() > RX_FIFO_SIZE)
		return false;
	// With rx_chunk set nothing is readable at first, and rx_status releases the frame piece by
	// piece.
	rx.push_back({ frame, rx_chunk ? 0 : static_cast<uint32_t>(frame.size()), 0 });
	return true;
}

void el3_card::command(uint16_t word) {
	commands.push_back(word);
	// The top five bits are the command and the low eleven its argument: 0x0801 is command 1 with
	// argument 1, which selects window 1.
	unsigned int code = word >> 11, arg = word & 0x7ff;
	switch (code) {
	case 0: // global reset
		reset();
		// A card found on the ID port leaves its base and waits for the
		// ID sequence again, untagged.
		if (id_port_card) {
			tag = 0;
			unmap();
		}
		break;
	case 1: window = arg & 7; break;
	case 2: coax_started = true; break;
	case 3: rx_enabled = false; break;
	case 4:
		// The fault is only noted; the receiver is enabled all the same.
		if (!rx_filter || std::all_of(std::begin(station), std::end(station), [](uint8_t b) { return b == 0; }))
			faults.push_back("receiver enabled before its filter and station address");
		rx_enabled = true;
		break;
	case 5: rx.clear(); rx_enabled = false; break;
	// Drops the first frame whether or not it was read to its end.
	case 8:
		if (!rx.empty())
			rx.pop_front();
		break;
	case 9: tx_enabled = true; break;
	case 10: tx_enabled = false; break;
	// This is what ends a transmit failure short of a global reset. It also turns the transmitter
	// off, so command 9 must follow before frames are sent again.
	case 11:
		tx_fifo.clear();
		tx_failed = false;
		tx_enabled = false;
		break;
	case 13: break; // acknowledge
	case 14: intr_mask = static_cast<uint16_t>(arg); break;
	case 15: status_mask = static_cast<uint16_t>(arg); break;
	case 16: rx_filter = static_cast<uint8_t>(arg & 0x0f); break;
	case 17: break; // early receive threshold
	case 19: break; // transmit start threshold
	case 23: coax_started = false; break;
	default: faults.push_back(hex("unknown command", word)); break;
	}
}

// Bit 15 says the frame is still arriving and the low eleven bits count the bytes ready but
// unread. An empty FIFO looks like a frame of which nothing has come yet.
uint16_t el3_card::rx_status() {
	if (rx.empty())
		return 0x8000;
	if (rx_never_drains)
		return rx_stuck_status;
	rx_entry& head = rx.front();
	uint32_t size = static_cast<uint32_t>(head.data.size());
	uint16_t status = 0;
	if (head.available < size)
		status |= 0x8000;
	uint16_t length = static_cast<uint16_t>(head.available - head.read);
	// Grows after the length was taken, so the driver sees the step at its next read. A 100-byte
	// frame with chunks of 64 reads 0x8000, 0x8040 and then 0x0064 if no byte is taken in between.
	if (rx_chunk)
		head.available = std::min(size, head.available + rx_chunk);
	return static_cast<uint16_t>(status | (length & 0x7ff));
}

uint16_t el3_card::read16(unsigned int offset) {
	if (offset == CMD_STATUS) {
		// The status register answers in each window and carries the current window in its top
		// three bits.
		uint16_t status = static_cast<uint16_t>((window << 13) | status_bits);
		if (!rx.empty())
			status |= 0x10;
		if (busy_forever)
			status |= 0x1000;
		return status;
	}
	switch (window) {
	case 0:
		switch (offset) {
		case 0x04: return config_ctrl;
		case 0x06: return addr_config;
		case 0x08: return resource_config;
		case 0x0a:
			if (eeprom_busy) {
				eeprom_busy--;
				return 0x8000;
			}
			return 0;
		case 0x0c: return eeprom_data;
		default: break;
		}
		break;
	case 1:
		if (offset == 0x00)
			return static_cast<uint16_t>(read8(0) | (read8(0) << 8));
		if (offset == 0x08)
			return rx_status();
		// Four bytes are held back from the free count, so an empty FIFO reports 2044.
		if (offset == 0x0c)
			return tx_full ? 0 : static_cast<uint16_t>(TX_FIFO_SIZE - 4 - tx_fifo.size());
		break;
	case 3:
		if (offset == 0x08)
			return media_options;
		break;
	case 4:
		if (offset == 0x0a)
			return media_status;
		break;
	default: break;
	}
	faults.push_back(hex("16-bit read of an unknown register", window << 8 | offset));
	return 0xffff;
}

uint8_t el3_card::read8(unsigned int offset) {
	if (window == 1 && offset == 0x00) {
		// Reading ahead of what has arrived is a fault and gives 0. With rx_never_drains the
		// position stays put instead, so the same byte comes back each time.
		if (rx.empty() || (!rx_never_drains && rx.front().read >= rx.front().available)) {
			if (!rx_never_drains)
				faults.push_back("receive FIFO read past the bytes it holds");
			return 0;
		}
		rx_entry& head = rx.front();
		uint8_t byte = head.read < head.data.size() ? head.data[head.read] : 0;
		if (!rx_never_drains)
			head.read++;
		return byte;
	}
	// Reading leaves the entry in place; a write to the same offset removes it.
	if (window == 1 && offset == 0x0b)
		return tx_status.empty() ? 0 : tx_status.back();
	if (window == 2 && offset < 6)
		return station[offset];
	faults.push_back(hex("8-bit read of an unknown register", window << 8 | offset));
	return 0xff;
}

// Runs once the preamble, data and pad are complete. The preamble's low eleven bits give the
// length, its second word must be 0, and the pad bytes behind the data must be 0.
void el3_card::finish_frame() {
	uint16_t length = static_cast<uint16_t>((tx_fifo[0] | (tx_fifo[1] << 8)) & 0x7ff);
	if (tx_fifo[2] || tx_fifo[3])
		faults.push_back("transmit preamble's second word not 0");
	if (length > FRAME_MAX)
		faults.push_back(hex("transmit of a frame longer than 1514 bytes:", length));
	for (size_t i = 4 + length; i < tx_fifo.size(); i++) {
		if (tx_fifo[i])
			faults.push_back("non-zero transmit pad");
	}
	bytes frame(tx_fifo.begin() + 4, tx_fifo.begin() + 4 + length);
	// Emptied before the checks below, so a dropped frame cannot leave bytes that would be taken
	// for the next preamble.
	tx_fifo.clear();
	if (!tx_enabled || tx_failed)
		return;
	// Fails a single frame, but tx_failed then discards later ones until the transmitter or the
	// card is reset.
	if (tx_fail_next) {
		tx_fail_next = false;
		tx_failed = true;
		tx_status.push_back(0x88);
		return;
	}
	sent.push_back(frame);
}

void el3_card::fifo_write(uint8_t byte) {
	tx_fifo.push_back(byte);
	if (tx_fifo.size() < 4)
		return;
	size_t length = (tx_fifo[0] | (tx_fifo[1] << 8)) & 0x7ff;
	// The data is padded to a multiple of four behind the 4-byte preamble: 61 bytes make a whole
	// of 4 + 64 = 68. Until that many bytes have come, nothing is sent.
	size_t whole = 4 + ((length + 3) & ~size_t{3});
	if (tx_fifo.size() == whole)
		finish_frame();
}

uint64_t el3_card::read(uint64_t offset, unsigned int width) {
	// A dead card reads as all ones for bytes and words and ignores writes, and records neither
	// commands nor faults.
	if (dead)
		return width == 1 ? 0xff : 0xffff;
	if (width == 2)
		return read16(static_cast<unsigned int>(offset));
	if (width == 1)
		return read8(static_cast<unsigned int>(offset));
	if (width == 4 && window == 3 && offset == 0)
		return internal_config;
	faults.push_back(hex("read of width", width));
	return ~uint64_t{0};
}

void el3_card::write(uint64_t off, unsigned int width, uint64_t value) {
	if (dead)
		return;
	unsigned int offset = static_cast<unsigned int>(off);
	// Decoded before the window, because commands must be accepted in each of them, the window
	// switch included.
	if (offset == CMD_STATUS) {
		command(static_cast<uint16_t>(value));
		return;
	}
	if (window == 1 && offset == 0x00) {
		if (width == 2) {
			fifo_write(static_cast<uint8_t>(value));
			fifo_write(static_cast<uint8_t>(value >> 8));
		} else {
			fifo_write(static_cast<uint8_t>(value));
		}
		return;
	}
	if (window == 1 && offset == 0x0b) {
		if (!tx_status.empty())
			tx_status.pop_back();
		return;
	}
	if (window == 2 && offset < 6) {
		// The low byte goes to the lower offset, and bytes past the sixth are cut off.
		for (unsigned int i = 0; i < width && offset + i < 6; i++)
			station[offset + i] = static_cast<uint8_t>(value >> (8 * i));
		return;
	}
	if (window == 0 && width == 2) {
		switch (offset) {
		// Software can change only bit 0; the others keep what the card was built with.
		case 0x04: config_ctrl = static_cast<uint16_t>((config_ctrl & ~1u) | (value & 1)); return;
		case 0x08: resource_config = static_cast<uint16_t>(value); return;
		case 0x0a:
			if ((value & 0xc0) != 0x80) {
				faults.push_back(hex("EEPROM command", static_cast<unsigned int>(value)));
				return;
			}
			eeprom_data = eeprom[value & 0x3f];
			eeprom_busy = 2;
			return;
		default: break;
		}
	}
	if (window == 3 && offset == 0 && width == 4) {
		internal_config = static_cast<uint32_t>(value);
		return;
	}
	if (window == 4 && offset == 0x0a && width == 2) {
		media_status = static_cast<uint16_t>(value);
		return;
	}
	faults.push_back(hex("write to an unknown register", window << 8 | offset));
}

uint64_t el3_card::read_cb(void* context, uint64_t offset, unsigned int width) {
	return static_cast<el3_card*>(context)->read(offset, width);
}

void el3_card::write_cb(void* context, uint64_t offset, unsigned int width, uint64_t value) {
	static_cast<el3_card*>(context)->write(offset, width, value);
}

// Outside the ID state a card listens for the 255-byte sequence; inside it, bytes are commands.
// The state decides what a byte means: 0xff starts the sequence in one case and activates the card
// at 0x3f0 in the other.
void el3_card::id_write(uint8_t value) {
	if (value == 0) {
		in_id_state = false;
		sequence_position = 0;
		contention_bit = -1;
		return;
	}
	if (!in_id_state) {
		if (value == sequence_byte(sequence_position)) {
			if (++sequence_position == 255) {
				in_id_state = true;
				// Cards that lost an earlier round may compete again; their tags are kept.
				lost_contention = false;
				contention_bit = -1;
				sequence_position = 0;
			}
		} else {
			// A wrong byte starts the sequence over, but 0xff is itself the first byte and already
			// counts as one match.
			sequence_position = value == 0xff ? 1 : 0;
		}
		return;
	}
	// Loads an EEPROM word to be sent out bit by bit from bit 15. Cards that have lost stay
	// silent.
	if ((value & 0xc0) == 0x80) {
		if (!lost_contention) {
			contention_word = eeprom[value & 0x3f];
			contention_bit = 15;
		}
	} else if ((value & 0xf8) == 0xd0) {
		if (!lost_contention)
			tag = value & 7;
	} else if ((value & 0xf8) == 0xd8) {
		// Only cards with the given tag stay: 0xd8 keeps those tagged 0, so a card already given
		// another tag drops out of the next round.
		if (tag != (value & 7))
			in_id_state = false;
	} else if ((value & 0xe0) == 0xe0) {
		// The low five bits choose the base in steps of 16: 0xf0 gives 0x200 + 0x100 = 0x300. Only
		// a card that has not lost takes it.
		if (!lost_contention) {
			map_at(static_cast<uint16_t>(0x200 + ((value & 0x1f) << 4)));
			in_id_state = false;
		}
	} else {
		faults.push_back(hex("ID-port command", value));
	}
}

// Gives the bit this card puts on the bus, or -1 when it drives nothing.
int el3_card::id_drive() const {
	if (!in_id_state || lost_contention || contention_bit < 0)
		return -1;
	return (contention_word >> contention_bit) & 1;
}

void el3_card::id_resolve(int bus_bit) {
	int mine = id_drive();
	if (mine < 0)
		return;
	// A card sending 0 while another sends 1 withdraws, so at the first differing bit the larger
	// word wins.
	if (mine == 0 && bus_bit == 1)
		lost_contention = true;
	contention_bit--;
}

// The cards are borrowed and must outlive the ID port. Marking them makes a global reset take them
// off their base again.
t509_id_port_model::t509_id_port_model(uint16_t port_, std::vector<el3_card*> cards_)
	: port(port_), cards(std::move(cards_)) {
	for (el3_card* card : cards)
		card->id_port_card = true;
	handler = { read_cb, write_cb, this };
	// Read 16 bits wide during contention.
	nimb::host_io_map_ports(port, 2, &handler);
}

t509_id_port_model::~t509_id_port_model() { nimb::host_io_unmap(&handler); }

uint64_t t509_id_port_model::read_cb(void* context, uint64_t, unsigned int) {
	auto* m = static_cast<t509_id_port_model*>(context);
	int bus = -1;
	// Two passes are needed: the bus level must be known from all cards before any of them
	// compares its bit with it and moves on. Each read thus yields one bit.
	for (el3_card* card : m->cards)
		bus = std::max(bus, card->id_drive());
	// With cards present but none driving, the port floats high.
	if (bus < 0)
		return m->cards.empty() ? 0 : 0xff;
	for (el3_card* card : m->cards)
		card->id_resolve(bus);
	return static_cast<uint64_t>(bus);
}

void t509_id_port_model::write_cb(void* context, uint64_t, unsigned int, uint64_t value) {
	for (el3_card* card : static_cast<t509_id_port_model*>(context)->cards)
		card->id_write(static_cast<uint8_t>(value));
}

empty_id_ports::empty_id_ports(uint8_t value_) : value(value_) {
	handler = { [](void* context, uint64_t, unsigned int) -> uint64_t {
			   return static_cast<empty_id_ports*>(context)->value;
		   },
		[](void*, uint64_t, unsigned int, uint64_t) {}, this };
	// Covers ports 0x110 to 0x1f1, which all give the same fixed value.
	nimb::host_io_map_ports(0x110, 0xe2, &handler);
}

empty_id_ports::~empty_id_ports() { nimb::host_io_unmap(&handler); }

eisa_slot_model::eisa_slot_model(unsigned int slot_, el3_card* card_, uint16_t mfg_, uint16_t product_)
	: slot(slot_), card(card_), mfg(mfg_), product(product_) {
	handler = { read_cb, write_cb, this };
	// Slot 3 answers at 0x3c80: two ID words at offsets 0 and 2 and the configuration byte at
	// offset 4.
	nimb::host_io_map_ports(static_cast<uint16_t>(slot * 0x1000 + 0xc80), 5, &handler);
}

eisa_slot_model::~eisa_slot_model() { nimb::host_io_unmap(&handler); }

uint64_t eisa_slot_model::read_cb(void* context, uint64_t offset, unsigned int width) {
	auto* m = static_cast<eisa_slot_model*>(context);
	if (offset == 0 && width == 2)
		return m->mfg;
	if (offset == 2 && width == 2)
		return m->product;
	m->card->faults.push_back(hex("EISA slot read at", static_cast<unsigned int>(offset)));
	return 0xff;
}

void eisa_slot_model::write_cb(void* context, uint64_t offset, unsigned int, uint64_t value) {
	auto* m = static_cast<eisa_slot_model*>(context);
	if (offset == 0)
		return; // the id latch
	if (offset != 4) {
		m->card->faults.push_back(hex("EISA slot write at", static_cast<unsigned int>(offset)));
		return;
	}
	m->config_writes.push_back(static_cast<uint8_t>(value));
	// Bit 2 is looked at first and takes the card off the bus even if bit 0 is set. Otherwise bit
	// 0 maps it at the slot's base, 0x3000 for slot 3.
	if (value & 4)
		m->card->unmap();
	else if (value & 1)
		m->card->map_at(static_cast<uint16_t>(m->slot * 0x1000));
	else
		m->card->unmap();
}

empty_eisa_slots::empty_eisa_slots(unsigned int except) {
	handler = { [](void*, uint64_t, unsigned int width) -> uint64_t { return width == 1 ? 0xff : 0xffff; },
		[](void*, uint64_t, unsigned int, uint64_t) {}, this };
	// The slot named by except is left out so that another model can answer there; 0 leaves out
	// none.
	for (unsigned int slot = 1; slot <= 15; slot++) {
		if (slot != except)
			nimb::host_io_map_ports(static_cast<uint16_t>(slot * 0x1000 + 0xc80), 4, &handler);
	}
}

empty_eisa_slots::~empty_eisa_slots() { nimb::host_io_unmap(&handler); }

mca_pos_model::mca_pos_model(unsigned int slot_, const uint8_t (&pos_)[8]) : slot(slot_) {
	std::copy(std::begin(pos_), std::end(pos_), pos);
	auto ignore = [](void*, uint64_t, unsigned int, uint64_t) {};
	auto floating = [](void*, uint64_t, unsigned int) -> uint64_t { return 0xff; };
	system_setup = { floating, ignore, this };
	adapter = { floating,
		[](void* context, uint64_t, unsigned int, uint64_t value) {
			static_cast<mca_pos_model*>(context)->adapter_setup = static_cast<uint8_t>(value);
		},
		this };
	pos_ports = { [](void* context, uint64_t offset, unsigned int) -> uint64_t {
			     auto* m = static_cast<mca_pos_model*>(context);
			     // The eight bytes at 0x100 appear only while port 0x96 holds the slot number with
			     // bit 3 set, 0x0a for slot 2. For any other value they read 0xff, like an empty
			     // slot.
			     return m->adapter_setup == (m->slot | 8) ? m->pos[offset & 7] : 0xff;
		     },
		ignore, this };
	delay = { floating, ignore, this };
	nimb::host_io_map_ports(0x94, 1, &system_setup);
	nimb::host_io_map_ports(0x96, 1, &adapter);
	nimb::host_io_map_ports(0x100, 8, &pos_ports);
	nimb::host_io_map_ports(0x80, 1, &delay);
}

mca_pos_model::~mca_pos_model() {
	for (auto* h : { &system_setup, &adapter, &pos_ports, &delay })
		nimb::host_io_unmap(h);
}

} // namespace hw_test
