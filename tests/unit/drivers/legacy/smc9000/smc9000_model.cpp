/*
 * Simulates the chip's 16 I/O ports so that a driver can run against it in a test. Port accesses
 * enter through the static callbacks and are split by width, then by the selected bank, into
 * registers, MMU commands and packet memory. Packets live in a map keyed by number: receive()
 * stores a frame and queues it for the driver to read, while an enqueue command copies the
 * driver's packet into `sent`. Misuse is recorded as text in `faults` rather than stopping the
 * run.
 */
#include "smc9000_model.h"

#include <algorithm>
#include <cstdio>

namespace hw_test {

namespace {

std::string hex(const char* what, unsigned int value) {
	char text[80];
	std::snprintf(text, sizeof(text), "%s %#x", what, value);
	return text;
}

constexpr size_t PACKET_SIZE = 2048;

} // namespace

smc9000_model::smc9000_model(uint16_t base_, const uint8_t (&mac)[6], uint8_t revision_)
	: base(base_), revision(revision_) {
	std::copy(mac, mac + 6, ia);
	// The handler carries a raw `this`, so the model has to stay at one address while its ports
	// are mapped; the destructor unmaps them.
	handler = { read_cb, write_cb, this };
	nimb::host_io_map_ports(base, 16, &handler);
}

smc9000_model::~smc9000_model() { nimb::host_io_unmap(&handler); }

// Takes the next unused number, counting round within 6 bits (63 is followed by 0), or returns -1
// when `packets_free` packets are already held. That limit is the total capacity, not a running
// count, and must not exceed 64 or the search for an unused number could go on for ever.
int smc9000_model::allocate() {
	if (packets.size() >= packets_free)
		return -1;
	while (packets.count(next_number))
		next_number = (next_number + 1) & 0x3f;
	uint8_t n = next_number;
	packets[n] = bytes(PACKET_SIZE, 0);
	next_number = (next_number + 1) & 0x3f;
	return n;
}

// Returns false only when no packet memory is left. Frames that the receiver ignores (switched
// off, too short, another address) return true.
bool smc9000_model::receive(const bytes& frame) {
	if (!(rcr & 0x100) || frame.size() < 14)
		return true;
	bool broadcast = std::all_of(frame.begin(), frame.begin() + 6, [](uint8_t b) { return b == 0xff; });
	if (!broadcast && !std::equal(frame.begin(), frame.begin() + 6, ia))
		return true;
	int n = allocate();
	if (n < 0)
		return false;
	bytes& p = packets[static_cast<uint8_t>(n)];
	size_t length = frame.size();
	bool odd = length & 1;
	// The count is even for both parities: 60 bytes give 60 + 6 = 66, and 61 bytes give 61 + 5 =
	// 66, because the odd last byte shares the control word.
	uint16_t count = static_cast<uint16_t>(odd ? length + 5 : length + 6);
	uint16_t status = rx_status_override != 0xffff ? rx_status_override : 0;
	if (rx_count_override != 0xffff)
		count = rx_count_override;
	// The overrides serve one stored frame. A frame dropped above leaves them in place for the
	// next.
	rx_status_override = rx_count_override = 0xffff;
	p[0] = static_cast<uint8_t>(status);
	p[1] = static_cast<uint8_t>(status >> 8);
	p[2] = static_cast<uint8_t>(count);
	p[3] = static_cast<uint8_t>(count >> 8);
	std::copy(frame.begin(), frame.end(), p.begin() + 4);
	// The control word starts at the data length rounded down to even: for 61 bytes at 4 + 60 =
	// 64, with the last data byte at 64 and the control byte at 65.
	size_t control = 4 + (length & ~size_t{1});
	if (odd) {
		p[control] = frame[length - 1];
		p[control + 1] = 0x20 | 0x40;
	} else {
		p[control] = 0;
		p[control + 1] = 0x40;
	}
	rx_fifo.push_back(static_cast<uint8_t>(n));
	return true;
}

void smc9000_model::mmu(uint16_t command) {
	mmu_commands.push_back(command);
	switch (command & 0xe0) {
	case 0x20: {
		// Returning before the interrupt bit is set leaves the driver waiting for an allocation
		// that does not end.
		if (alloc_never)
			return;
		int n = alloc_fails ? -1 : allocate();
		// A failure still raises the allocation interrupt. Bit 7 marks it, which no packet number
		// (0 to 63) can have set.
		alloc_result = n < 0 ? 0x80 : static_cast<uint8_t>(n);
		int_status |= 0x08;
		return;
	}
	// Reset drops the packets and both queues; the packet number, pointer and interrupt status
	// keep their values.
	case 0x40:
		packets.clear();
		rx_fifo.clear();
		tx_done.clear();
		return;
	case 0x80:
		if (!rx_fifo.empty()) {
			packets.erase(rx_fifo.front());
			rx_fifo.pop_front();
		}
		return;
	case 0xa0:
		packets.erase(pnr);
		// The number must leave the done queue as well, or the FIFO register would go on reporting
		// a released packet.
		tx_done.erase(std::remove(tx_done.begin(), tx_done.end(), pnr), tx_done.end());
		return;
	case 0xc0: {
		auto it = packets.find(pnr);
		if (it == packets.end()) {
			faults.push_back(hex("enqueue of no packet", pnr));
			return;
		}
		bytes& p = it->second;
		uint16_t count = static_cast<uint16_t>(p[2] | (p[3] << 8));
		// These bounds keep the control byte's index and the length computed below inside the
		// packet.
		if (count < 6 || count > PACKET_SIZE || (count & 1)) {
			faults.push_back(hex("transmit byte count", count));
			return;
		}
		// As a received packet: the control byte last, bit 5 marking an
		// odd length whose last byte is just before it.
		uint8_t control = p[count - 1];
		size_t length = (control & 0x20) ? count - 5u : count - 6u;
		bytes frame(p.begin() + 4, p.begin() + 4 + static_cast<std::ptrdiff_t>(length));
		if (frame.size() > 1514)
			faults.push_back(hex("transmit of", static_cast<unsigned int>(frame.size())));
		if (!(tcr & 1) || tx_never)
			return;
		p[0] = tx_fails ? 0 : 1;
		p[1] = 0;
		// A failed transmit switches the transmitter off, so later enqueues send nothing until the
		// driver sets bit 0 of `tcr` again. The packet is still queued as done, with the
		// interrupt.
		if (!tx_fails)
			sent.push_back(frame);
		else
			tcr &= static_cast<uint16_t>(~1u);
		tx_done.push_back(pnr);
		int_status |= 0x02;
		return;
	}
	default: faults.push_back(hex("MMU command", command)); return;
	}
}

// Finds the byte the pointer register selects, in the oldest received packet if bit 15 is set and
// otherwise in packet `pnr`. An empty receive queue gives 0xff, which is never a key, so it ends
// in the fault below.
uint8_t* smc9000_model::at_pointer() {
	uint8_t n = (pointer & 0x8000) ? (rx_fifo.empty() ? 0xff : rx_fifo.front()) : pnr;
	auto it = packets.find(n);
	if (it == packets.end()) {
		faults.push_back(hex("data access with no packet", n));
		return nullptr;
	}
	uint8_t* byte = &it->second[pointer & 0x7ff];
	if (pointer & 0x4000)
		pointer = static_cast<uint16_t>((pointer & 0xf800) | ((pointer + 1) & 0x7ff));
	return byte;
}

uint16_t smc9000_model::read16(unsigned int offset) {
	if (offset == 0x0e)
		return static_cast<uint16_t>(0x3300 | bank);
	switch (bank) {
	case 0:
		if (offset == 0x00) return tcr;
		if (offset == 0x04) return rcr;
		if (offset == 0x08) return 0x1818;
		if (offset == 0x0a) return 0x0200;
		break;
	case 1:
		if (offset == 0x00) return config;
		if (offset == 0x02) return static_cast<uint16_t>(base << 3);
		if (offset >= 4 && offset < 10) return static_cast<uint16_t>(ia[offset - 4] | (ia[offset - 3] << 8));
		break;
	case 2:
		if (offset == 0x04) {
			// Low byte for the oldest finished transmit, high byte for the oldest received packet;
			// bit 7 of either means empty, so two empty queues read 0x8080.
			uint16_t v = tx_done.empty() ? 0x80 : tx_done.front();
			v |= rx_fifo.empty() ? 0x8000 : static_cast<uint16_t>(rx_fifo.front() << 8);
			return v;
		}
		if (offset == 0x06) return pointer;
		if (offset == 0x08) {
			// Two separate statements fix the order, low byte first, as each read may advance the
			// pointer.
			uint8_t lo = read8(8);
			uint8_t hi = read8(8);
			return static_cast<uint16_t>(lo | (hi << 8));
		}
		break;
	case 3:
		if (offset == 0x08) return static_cast<uint16_t>((mgmt & ~2u) | (mdi ? 2 : 0));
		if (offset == 0x0a) return revision;
		break;
	default: break;
	}
	faults.push_back(hex("16-bit read at", bank << 8 | offset));
	return 0xffff;
}

uint8_t smc9000_model::read8(unsigned int offset) {
	if (bank == 2) {
		switch (offset) {
		case 0x02: return pnr;
		case 0x03: return alloc_result;
		case 0x08:
		case 0x09: {
			uint8_t* b = at_pointer();
			return b ? *b : 0;
		}
		case 0x0c: return int_status;
		case 0x0d: return int_mask;
		default: break;
		}
	}
	faults.push_back(hex("8-bit read at", bank << 8 | offset));
	return 0xff;
}

void smc9000_model::write16(unsigned int offset, uint16_t value) {
	if (offset == 0x0e) {
		bank = value & 3;
		return;
	}
	switch (bank) {
	case 0:
		if (offset == 0x00) { tcr = value; return; }
		// Bit 15 acts as a reset of this register and is not stored.
		if (offset == 0x04) { rcr = (value & 0x8000) ? 0 : value; return; }
		if (offset == 0x0a) {
			phy_control.push_back(value);
			return;
		}
		break;
	case 1:
		if (offset == 0x00) { config = value; return; }
		break;
	case 2:
		if (offset == 0x00) { mmu(value); return; }
		if (offset == 0x06) { pointer = value; return; }
		if (offset == 0x08) {
			write8(8, static_cast<uint8_t>(value));
			write8(8, static_cast<uint8_t>(value >> 8));
			return;
		}
		break;
	case 3:
		if (offset == 0x08) {
			mgmt_write(value);
			return;
		}
		break;
	default: break;
	}
	faults.push_back(hex("16-bit write at", bank << 8 | offset));
}

void smc9000_model::write8(unsigned int offset, uint8_t value) {
	if (bank == 2) {
		switch (offset) {
		case 0x02: pnr = value & 0x3f; return;
		case 0x08:
		case 0x09: {
			uint8_t* b = at_pointer();
			if (b)
				*b = value;
			return;
		}
		// Writing a 1 clears that interrupt bit: 0x0a with 0x02 written leaves 0x08.
		case 0x0c: int_status = static_cast<uint8_t>(int_status & ~value); return;
		case 0x0d: int_mask = value; return;
		default: break;
		}
	}
	if (bank == 0 && (offset == 0x00 || offset == 0x04)) {
		// A byte write keeps the high half, so the receive enable (0x100) in `rcr` survives it.
		uint16_t& reg = offset ? rcr : tcr;
		reg = static_cast<uint16_t>((reg & 0xff00) | value);
		return;
	}
	faults.push_back(hex("8-bit write at", bank << 8 | offset));
}

// Advances the MII frame by one bit on a rising clock edge; other writes only store the pin
// levels.
void smc9000_model::mgmt_write(uint16_t value) {
	bool rising = (value & 4) && !(mgmt & 4);
	mgmt = value;
	if (!rising || !phy)
		return;
	if (!(value & 8)) {
		// A slot the PHY drives: the turnaround's 0, then the data.
		if (mii_out_bit >= 0) {
			// Position 16 is the turnaround, 15 down to 0 are the data bits from the top, and -1
			// means nothing is left, so the line reads 1.
			mdi = mii_out_bit == 16 ? false : ((mii_out_word >> mii_out_bit) & 1);
			mii_out_bit = mii_out_bit == 16 ? 15 : mii_out_bit - 1;
		} else {
			mdi = true;
		}
		return;
	}
	unsigned int bit = value & 1;
	if (!mii_started) {
		if (bit) {
			// A frame needs at least 32 ones before its first 0. An earlier 0 starts the count
			// again.
			mii_ones++;
		} else if (mii_ones >= 32) {
			mii_started = true;
			mii_bits = 1;
			mii_shift = 0;
			return;
		} else {
			mii_ones = 0;
		}
		return;
	}
	mii_shift = (mii_shift << 1) | bit;
	mii_bits++;
	// Start 0 1, operation, PHY address and register: 14 bits; a write
	// then brings the turnaround 1 0 and 16 data bits.
	if (mii_bits == 14) {
		// Reading register 1 of PHY 3 gathers 0x1861: operation 2, address 3, register 1.
		unsigned int start_one = (mii_shift >> 12) & 1, op = (mii_shift >> 10) & 3;
		unsigned int address = (mii_shift >> 5) & 31, reg = mii_shift & 31;
		if (!start_one || (op != 2 && op != 1)) {
			faults.push_back(hex("MII frame", static_cast<unsigned int>(mii_shift)));
			mii_started = false;
			mii_ones = 0;
			return;
		}
		if (op == 2) {
			mii_started = false;
			mii_ones = 0;
			if (address == phy_address) {
				mii_out_word = phy_regs[reg];
				mii_out_bit = 16;
				// A reset is over by the time it is read back.
				if (reg == 0)
					phy_regs[0] &= 0x7fff;
			}
		}
		return;
	}
	if (mii_bits == 32) {
		// The same fields now sit 18 bits higher, above the turnaround and the 16 data bits.
		unsigned int address = (mii_shift >> 23) & 31, reg = (mii_shift >> 18) & 31;
		if (((mii_shift >> 16) & 3) != 2)
			faults.push_back("MII write turnaround");
		if (address == phy_address) {
			phy_regs[reg] = static_cast<uint16_t>(mii_shift);
			phy_writes.emplace_back(reg, static_cast<uint16_t>(mii_shift));
		}
		mii_started = false;
		mii_ones = 0;
	}
}

uint64_t smc9000_model::read(uint64_t offset, unsigned int width) {
	return width == 2 ? read16(static_cast<unsigned int>(offset)) : read8(static_cast<unsigned int>(offset));
}

void smc9000_model::write(uint64_t offset, unsigned int width, uint64_t value) {
	if (width == 2)
		write16(static_cast<unsigned int>(offset), static_cast<uint16_t>(value));
	else
		write8(static_cast<unsigned int>(offset), static_cast<uint8_t>(value));
}

uint64_t smc9000_model::read_cb(void* context, uint64_t offset, unsigned int width) {
	return static_cast<smc9000_model*>(context)->read(offset, width);
}

void smc9000_model::write_cb(void* context, uint64_t offset, unsigned int width, uint64_t value) {
	static_cast<smc9000_model*>(context)->write(offset, width, value);
}

} // namespace hw_test
