/*
 * Simulates a card's 16 I/O ports in memory, so that port accesses drive it as they would
 * hardware. The static callbacks pass each access to `read` or `write`, which choose by port
 * offset. Register traffic goes through the last value written to the address port. Plain
 * registers live in the `pp` map, while status registers are computed from the EEPROM, transmit
 * and receive state. A length write must come before frame words, and a finished frame lands in
 * `sent` only if the selected medium works. Misuse is added to `faults` and the run goes on.
 */
#include "cs89x0_model.h"

#include <algorithm>
#include <cstdio>

namespace hw_test {

namespace {

// Packet-page registers.
constexpr uint16_t SIGNATURE = 0x0000, REVISION = 0x0002, EEPROM_CMD = 0x0040, EEPROM_DATA = 0x0042,
		   RX_CFG = 0x0102, RX_CTL = 0x0104, LINE_CTL = 0x0112, SELF_CTL = 0x0114, RX_EVENT = 0x0124,
		   TX_EVENT = 0x0128, LINE_ST = 0x0134, SELF_ST = 0x0136, BUS_ST = 0x0138, IA = 0x0158;
constexpr size_t FRAME_MAX = 1514;
constexpr size_t RX_ROOM = 4;

std::string hex(const char* what, unsigned int value) {
	char text[80];
	std::snprintf(text, sizeof(text), "%s %#x", what, value);
	return text;
}

} // namespace

cs89x0_model::cs89x0_model(uint16_t base_, const uint8_t (&mac)[6], uint16_t adapter, uint16_t isa_config)
	: base(base_) {
	// Address bytes are packed low byte first, so 00 20 becomes the word 0x2000.
	for (unsigned int i = 0; i < 3; i++)
		eeprom[0x1c + i] = static_cast<uint16_t>(mac[2 * i] | (mac[2 * i + 1] << 8));
	eeprom[0x1c + 3] = isa_config;
	eeprom[0x1c + 8] = adapter;
	seal_config();
	handler = { read_cb, write_cb, this };
	nimb::host_io_map_ports(base, 16, &handler);
}

cs89x0_model::~cs89x0_model() { nimb::host_io_unmap(&handler); }

// The sum wraps at 16 bits. With words 0x2000, 0x014b, 0x0302 and 0x0021 and the rest zero it is
// 0x246e, so the last word becomes 0xdb92. Call it again after changing any of the first 19 words.
void cs89x0_model::seal_config() {
	uint16_t sum = 0;
	for (unsigned int i = 0; i < 19; i++)
		sum = static_cast<uint16_t>(sum + eeprom[0x1c + i]);
	eeprom[0x1c + 19] = static_cast<uint16_t>(0x10000 - sum);
}

uint16_t cs89x0_model::line_ctl() const {
	auto it = pp.find(LINE_CTL);
	return it == pp.end() ? 0 : it->second;
}

// False means only that the queue is full. A frame dropped because reception is off, it is too
// short or the filter rejects it still returns true.
bool cs89x0_model::receive(const bytes& frame) {
	if (!(line_ctl() & 0x40) || frame.size() < 14)
		return true;
	uint16_t ctl = pp.count(RX_CTL) ? pp[RX_CTL] : 0;
	bool broadcast = std::all_of(frame.begin(), frame.begin() + 6, [](uint8_t b) { return b == 0xff; });
	bool mine = true;
	for (unsigned int i = 0; i < 3; i++)
		mine = mine && frame[2 * i] == (ia[i] & 0xff) && frame[2 * i + 1] == (ia[i] >> 8);
	if (!((broadcast && (ctl & 0x0800)) || (mine && (ctl & 0x0400))))
		return true;
	if (rx.size() >= RX_ROOM)
		return false;
	// The override is used up by the first frame that is queued; a filtered frame leaves it in
	// place.
	uint16_t length = rx_length_override ? rx_length_override : static_cast<uint16_t>(frame.size());
	rx_length_override = 0;
	rx.push_back({ frame, length, 0 });
	return true;
}

uint16_t cs89x0_model::pp_read(uint16_t reg) {
	switch (reg) {
	case SIGNATURE: return 0x630e;
	case REVISION: return revision;
	case EEPROM_DATA: return eeprom_data;
	case SELF_ST: {
		uint16_t v = 0x80;
		if (eeprom_present)
			v |= 0x200;
		// Busy shows for one status read after each EEPROM command, so a caller has to poll at
		// least twice to see it clear.
		if (eeprom_busy) {
			eeprom_busy--;
			v |= 0x100;
		}
		return v;
	}
	case LINE_ST: return (tp_link && !(line_ctl() & 0x100)) ? 0x80 : 0;
	case BUS_ST: return (tx_armed && !tx_never_ready) ? 0x100 : 0;
	// Reading clears the event: after a good transmit the first read gives 0x108 and the next
	// 0x008.
	case TX_EVENT: {
		uint16_t v = tx_event;
		tx_event = 0;
		return static_cast<uint16_t>(v | 0x08);
	}
	case RX_EVENT: return static_cast<uint16_t>((rx.empty() ? 0 : 0x100) | 0x04);
	default: break;
	}
	auto it = pp.find(reg);
	return it == pp.end() ? 0 : it->second;
}

void cs89x0_model::pp_write(uint16_t reg, uint16_t value) {
	if (reg == EEPROM_CMD) {
		if ((value & 0xff00) != 0x0200) {
			faults.push_back(hex("EEPROM command", value));
			return;
		}
		// The log keeps the whole low byte, while the lookup wraps to the 64 words. Command 0x021c
		// reads word 0x1c.
		eeprom_reads.push_back(value & 0xff);
		eeprom_data = eeprom[value & 0x3f];
		eeprom_busy = 1;
		return;
	}
	if (reg >= IA && reg < IA + 6) {
		ia[(reg - IA) / 2] = value;
		return;
	}
	if (reg == SELF_CTL && (value & 0x40)) {
		// Power-on reset.
		pp.clear();
		rx.clear();
		tx_armed = false;
		tx_frame.clear();
		return;
	}
	if (reg == RX_CFG && (value & 0x40)) {
		if (!rx.empty()) {
			rx.pop_front();
			skipped++;
		}
		// The skip bit acts once and is not stored, so a read back shows the configuration without
		// it.
		value &= static_cast<uint16_t>(~0x40);
	}
	// `pp` still holds the old value here, so the check runs only when receive goes from off to
	// on.
	if (reg == LINE_CTL && (value & 0x40) && !(line_ctl() & 0x40)) {
		if ((pp.count(RX_CTL) ? pp[RX_CTL] : 0) == 0 || std::all_of(ia, ia + 3, [](uint16_t w) { return w == 0; }))
			faults.push_back("serial receive on before the address and receive control");
	}
	pp[reg] = value;
}

void cs89x0_model::frame_word(uint16_t value) {
	if (!tx_armed) {
		faults.push_back("frame word without a transmit command");
		return;
	}
	tx_frame.push_back(static_cast<uint8_t>(value));
	tx_frame.push_back(static_cast<uint8_t>(value >> 8));
	if (tx_frame.size() < tx_length)
		return;
	// Words carry two bytes, so a 61-byte frame arrives as 62 and the padding byte is cut off.
	tx_frame.resize(tx_length);
	tx_armed = false;
	bool ok;
	uint16_t lc = line_ctl();
	if (!(lc & 0x80)) {
		ok = false;
	} else if (lc & 0x100) {
		// AUI port: BNC when the DC-DC converter is on (self control bit
		// 15 clear when the polarity bit is set, set when it is clear).
		bool polarity = eeprom[0x1c + 8] & 0x80;
		bool high = (pp.count(SELF_CTL) ? pp[SELF_CTL] : 0) & 0x8000;
		bool dc_dc_on = polarity != high;
		ok = dc_dc_on ? bnc_cable : aui_cable;
	} else {
		ok = tp_link;
	}
	if (ok)
		sent.push_back(tx_frame);
	tx_event = ok ? 0x100 : 0x040;
	tx_frame.clear();
}

uint16_t cs89x0_model::frame_read() {
	if (rx.empty()) {
		faults.push_back("frame read with no frame");
		return 0;
	}
	rx_entry& head = rx.front();
	// The count of words read selects the part: 0 is status, 1 the length, and 2 onwards data.
	unsigned int n = head.words_read++;
	uint16_t v;
	if (n == 0) {
		v = 0x0104 | 0x100;
	} else if (n == 1) {
		v = head.length;
	} else {
		// Data beyond the real frame reads as zero, which happens when the reported length was
		// overridden upwards.
		size_t at = 2 * (n - 2);
		uint8_t lo = at < head.data.size() ? head.data[at] : 0;
		uint8_t hi = at + 1 < head.data.size() ? head.data[at + 1] : 0;
		v = static_cast<uint16_t>(lo | (hi << 8));
	}
	// The frame leaves the queue with its last data word: for length 61 that is n = 32, as 2 * 31
	// covers 61. `head` is invalid after this.
	if (n >= 2 && 2 * (n - 1) >= head.length)
		rx.pop_front();
	return v;
}

uint64_t cs89x0_model::read(uint64_t offset, unsigned int width) {
	// A dead card reads as all ones and ignores writes, and neither adds a fault.
	if (dead)
		return width == 1 ? 0xff : 0xffff;
	if (width != 2) {
		faults.push_back(hex("read of width", width));
		return 0xff;
	}
	switch (offset) {
	case 0x00: return frame_read();
	case 0x0a: return reset_pending ? static_cast<uint16_t>(address | 0x3000) : address;
	case 0x0c: return pp_read(address);
	default: faults.push_back(hex("read at", static_cast<unsigned int>(offset))); return 0xffff;
	}
}

void cs89x0_model::write(uint64_t offset, unsigned int width, uint64_t v) {
	if (dead)
		return;
	uint16_t value = static_cast<uint16_t>(v);
	if (width != 2) {
		faults.push_back(hex("write of width", width));
		return;
	}
	switch (offset) {
	case 0x00: frame_word(value); return;
	case 0x04: tx_command = value; return;
	// This write arms the transmitter and discards a partly written frame. An excessive length is
	// recorded but still armed.
	case 0x06:
		if (value > FRAME_MAX)
			faults.push_back(hex("transmit length", value));
		tx_length = value;
		tx_armed = true;
		tx_frame.clear();
		return;
	case 0x0a:
		address = value;
		reset_pending = false;
		return;
	case 0x0c: pp_write(address, value); return;
	default: faults.push_back(hex("write at", static_cast<unsigned int>(offset))); return;
	}
}

uint64_t cs89x0_model::read_cb(void* context, uint64_t offset, unsigned int width) {
	return static_cast<cs89x0_model*>(context)->read(offset, width);
}

void cs89x0_model::write_cb(void* context, uint64_t offset, unsigned int width, uint64_t value) {
	static_cast<cs89x0_model*>(context)->write(offset, width, value);
}

} // namespace hw_test
