/*
 * Plays the chip for the driver under test: a fake PCI function whose memory BAR is a register
 * file, with one hook that judges and acts on writes and another that makes up read values. A
 * transmit poll or a legacy status write moves frames from the driver's memory into `sent`; a test
 * pushes frames the other way through receive_ring or receive_legacy, which fill the driver's
 * memory and raise status bits. Device addresses are turned into host pointers, and a failure
 * counts in `dma_faults`. A wrong register value is noted in `wrong` and still acted on, so a test
 * must look at that list at its end.
 */
#include "realtek_model.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

// The SPI helper for its line numbering only.
#include "drivers/net/spi_bit.h"
#include "harness/le_bytes.h"
#include "harness/low_dma.h"
#include "platform/host/host_dma.h"

namespace hw_test {

namespace {

// The two addresses differ in their last two bytes, so the address a driver ends up with tells
// which source it read.
constexpr uint8_t ID_MAC[6] = { 0x52, 0x54, 0x00, 0x81, 0x69, 0x02 };
constexpr uint8_t EEPROM_MAC[6] = { 0x52, 0x54, 0x00, 0x81, 0x39, 0x01 };
// The receive configuration as the chip comes up: bits 8-15 and 24 set
// (the driver must clear them), bit 5 set (it must keep it), bit 6 clear
// (a 64-word EEPROM).
constexpr uint32_t RCR_RESET = 0x0100ff20;
// The transmit configuration's hardware version bits, which stay.
constexpr uint32_t TCR_RESET = 0x03000000;


std::string hex(uint64_t v) {
	char buf[24];
	std::snprintf(buf, sizeof(buf), "%#llx", static_cast<unsigned long long>(v));
	return buf;
}

std::vector<reg_def> registers(realtek_model::generation kind) {
	using m = realtek_model;
	bool gigabit = kind == m::generation::gigabit;
	std::vector<reg_def> r;
	for (uint32_t i = 0; i < 6; i++)
		r.push_back({ m::IDR0 + i, 1, ID_MAC[i] });
	r.push_back({ m::MAR0, 4 });
	r.push_back({ m::MAR4, 4 });
	// Offsets 0x20 and 0x24 also serve the descriptor chips as the two halves of the transmit ring
	// address, so TNPDS gets no entry of its own.
	for (uint32_t n = 0; n < 4; n++) {
		r.push_back({ m::TSD0 + 4 * n, 4 });
		r.push_back({ m::TSAD0 + 4 * n, 4 });
	}
	r.push_back({ m::RBSTART, 4 });
	// The reset bit clears on the second read after it was set.
	r.push_back({ m::CR, 1, 0, 0x1c, 0, 0, m::CR_RESET, 2 });
	// Offset 0x38 is a one-byte poll register on one family and a two-byte read pointer on the
	// others, so the table can hold just one of them.
	if (gigabit)
		r.push_back({ m::TPPOLL_GIGABIT, 1 });
	else
		r.push_back({ m::CAPR, 2, 0xfff0 });
	r.push_back({ m::IMR, 2 });
	r.push_back({ m::ISR, 2, 0, 0xffff, 0xffff });
	r.push_back({ m::TCR, 4, TCR_RESET });
	r.push_back({ m::RCR, 4, RCR_RESET });
	r.push_back({ m::EECR, 1 });
	r.push_back({ m::CONFIG1, 1 });
	r.push_back({ m::MSR, 1 });
	if (gigabit) {
		r.push_back({ m::PHYAR, 4 });
		r.push_back({ m::PHYSTATUS, 1 });
	}
	r.push_back({ m::TPPOLL_CPLUS, 1 });
	// Only the RTL8169 family keeps the receive maximum; only the legacy
	// chip keeps none of the descriptor-mode command bits.
	r.push_back({ m::RMS, 2, 0, gigabit ? 0x3fffu : 0u });
	bool legacy = kind == m::generation::legacy;
	r.push_back({ m::CPCR, 2, legacy ? 0xffffu : 0u, legacy ? 0u : 0xffffu });
	r.push_back({ m::RDSAR, 4 });
	r.push_back({ m::RDSAR + 4, 4 });
	return r;
}

} // namespace

realtek_model::realtek_model(generation k, uint16_t device, uint32_t busdevfn, uint64_t offset)
	: kind(k), dma_offset(offset), regs(registers(k)) {
	fn = nimb::host_pci_add(busdevfn, 0x10ec, device, 0x020000, 0);
	nimb::host_pci_set_bar(fn, 1, BAR, 256);
	regs.map_memory(256);
	nimb::host_pci_map_memory(BAR, const_cast<uint8_t*>(regs.base()), 256);
	// The hooks capture `this`, so the model must stay where it was built; that is why the class
	// cannot be copied.
	regs.on_write = [this](uint32_t o, uint64_t v) { written(o, static_cast<uint32_t>(v)); };
	regs.on_read = [this](uint32_t o, uint64_t* v) { return read(o, v); };
	// The checks in written() compare a new value with the one before it, so these start at the
	// reset values given in registers().
	last_rcr = RCR_RESET;
	last_tcr = TCR_RESET;
	last_cpcr = kind == generation::legacy ? 0xffff : 0;
	eeprom.memory[0] = EEPROM_VALID;
	// The address sits in words 7 to 9, low byte first: 0x5452, 0x8100, 0x0139.
	for (unsigned int i = 0; i < 3; i++)
		eeprom.memory[7 + i] = static_cast<uint16_t>(EEPROM_MAC[2 * i] | EEPROM_MAC[2 * i + 1] << 8);
	phy[0] = 0x1000;
	phy[9] = 0x0040;
	phy[0x0e] = 0x1234;
}

void realtek_model::note(const std::string& what) { wrong.push_back(what); }

void realtek_model::raise(uint16_t bits) { regs.poke(ISR, regs.peek(ISR) | bits); }

bool realtek_model::read(uint32_t offset, uint64_t* value) {
	if (offset == CR && kind == generation::legacy) {
		// The empty bit is worked out from the two ring offsets at the moment of the read, so
		// neither side has to keep it up to date.
		uint64_t v = regs.peek(offset) & ~uint64_t{CR_BUFFER_EMPTY};
		*value = v | (legacy_empty() ? CR_BUFFER_EMPTY : 0);
		return true;
	}
	if (offset == EECR) {
		// Data in is bit 0.
		*value = (regs.peek(offset) & ~uint64_t{0x01}) | (eeprom.get(nimb::SPI_BIT_MISO) ? 0x01 : 0);
		return true;
	}
	return false;
}

void realtek_model::written(uint32_t offset, uint32_t value) {
	bool legacy = kind == generation::legacy;
	switch (offset) {
	case CR:
		if (value != CR_RESET && value != (CR_RX_ON | CR_TX_ON) && value != 0)
			note("command " + hex(value));
		// A reset starts the ring buffer and the rings over.
		if (value & CR_RESET)
			legacy_read = legacy_write = tx_cur = rx_cur = 0;
		break;
	case MAR0:
	case MAR4:
		if (value != 0xffffffffu)
			note("multicast filter " + hex(value));
		break;
	case TCR:
		// Burst bits already set pass again, so a reopen may write 0x03000700 over itself.
		if (value != (last_tcr | 0x700))
			note("transmit configuration " + hex(value) + " after " + hex(last_tcr));
		last_tcr = value;
		break;
	case RCR:
		if (value != ((last_rcr & ~0x0100ff00u) | 0xe78f))
			note("receive configuration " + hex(value) + " after " + hex(last_rcr));
		last_rcr = value;
		break;
	case IMR:
		if (value != 0x2f && value != 0)
			note("interrupt mask " + hex(value));
		break;
	case RMS:
		if (value != 1526)
			note("receive maximum " + hex(value));
		break;
	case CPCR:
		if (value != (last_cpcr | 0x1b))
			note("descriptor-mode command " + hex(value) + " after " + hex(last_cpcr));
		// Takes what the register kept, not what was written: the legacy chip drops these bits,
		// and the next check must start from what the driver can read back.
		last_cpcr = static_cast<uint32_t>(regs.peek(CPCR));
		break;
	case EECR:
		// Programming mode: clock 0x04, data out 0x02, select 0x08; the data-in
		// bit 0x01 read back may be written with the others.
		if (value & 0x80) {
			if (value & 0x70)
				note("EEPROM control " + hex(value));
			// One write may change data and clock together. The clock goes last so that the EEPROM
			// sees the new data bit at the clock edge.
			eeprom.set(nimb::SPI_BIT_SS(0), value & 0x08);
			eeprom.set(nimb::SPI_BIT_MOSI, value & 0x02);
			eeprom.set(nimb::SPI_BIT_SCLK, value & 0x04);
		} else {
			if (value != 0)
				note("EEPROM control " + hex(value));
			eeprom.set(nimb::SPI_BIT_SS(0), false);
		}
		break;
	case PHYAR: {
		// Flag 31, register 16-20, data 0-15; a read carries no data.
		unsigned int reg = (value >> 16) & 0x1f;
		if ((value & 0x7fe00000u) || (!(value & 0x80000000u) && (value & 0xffff)))
			note("PHY access " + hex(value));
		// The register keeps the word as written, so a driver waiting for the flag to flip runs
		// into its timeout.
		if (phy_stuck)
			break;
		if (value & 0x80000000u) {
			phy_writes.push_back(reg << 16 | (value & 0xffff));
			// The reset bit reads back clear at once.
			phy[reg] = static_cast<uint16_t>(value & (reg == 0 ? 0x7fff : 0xffff));
			regs.poke(offset, value & 0x7fffffffu);
		} else {
			// A read is answered by setting the flag, a write by clearing it. Reading register 9
			// at power-up takes 0x00090000 and gives back 0x80090040.
			regs.poke(offset, 0x80000000u | uint32_t{reg} << 16 | phy[reg]);
		}
		break;
	}
	case RBSTART:
		if (!legacy)
			note("receive buffer start on a descriptor chip");
		else if (value && !low_dma_translate(value, RING_BUFFER + RING_PADDING))
			dma_faults++;
		break;
	case CAPR:
		// The driver writes its offset less 16, in 16 bits. The reset value 0xfff0 thus stands for
		// offset 0: 0xfff0 + 16 is 65536, a multiple of 8192.
		if (legacy)
			legacy_read = (static_cast<uint16_t>(value) + 16u) % RING_BUFFER;
		else if (kind == generation::gigabit) {
			// The transmit poll of the RTL8169 family.
			if (value != 0x40)
				note("transmit poll " + hex(value));
			else if (!hold_tx)
				transmit();
		} else {
			note("current-read pointer on a descriptor chip");
		}
		break;
	case TPPOLL_CPLUS:
		if (kind != generation::cplus || value != 0x40)
			note("transmit poll at 0xd9: " + hex(value));
		else if (!hold_tx)
			transmit();
		break;
	default:
		break;
	}
	if (!legacy && (offset == TNPDS || offset == TNPDS + 4 || offset == RDSAR || offset == RDSAR + 4) && value) {
		// The flag is kept per ring, 0 for transmit and 1 for receive. A low half uses it up, so
		// the next address for that ring needs its high half written again.
		unsigned int ring = offset >= RDSAR ? 1 : 0;
		if (offset == TNPDS + 4 || offset == RDSAR + 4)
			high_half_written[ring] = true;
		else if (!high_half_written[ring])
			note("ring address low half before high half");
		else
			high_half_written[ring] = false;
		// A new ring is walked from its first descriptor.
		if (offset == TNPDS)
			tx_cur = 0;
		if (offset == RDSAR)
			rx_cur = 0;
	}
	if (legacy && offset >= TSD0 && offset < TSD0 + 16 && !hold_tx) {
		// Length in bits 0-12, the early-transmit threshold 8 in 16-21.
		size_t length = value & 0x1fff;
		if ((value & ~0x1fffu) != 0x80000 || length < 60)
			note("transmit status " + hex(value));
		// The slot's address register lies 0x10 above its status register and must be filled
		// first, because the status write starts the transfer. A 60-byte frame is started with
		// 0x8003c.
		uint32_t address = static_cast<uint32_t>(regs.peek(offset + 0x10));
		auto* data = static_cast<uint8_t*>(low_dma_translate(address, length));
		if (!data) {
			dma_faults++;
			return;
		}
		sent.emplace_back(data, data + length);
		// Bit 13 marks the slot as done. A slot whose address could not be reached gets neither
		// this bit nor an interrupt.
		regs.poke(offset, value | 0x2000);
		raise(ISR_TX_OK);
	}
}

uint8_t* realtek_model::buffer(uint64_t address, size_t length) {
	// A window of the low DMA device, or a host address moved up by the
	// bench's offset.
	auto* host = static_cast<uint8_t*>(low_dma_translate(address, length));
	if (!host && dma_offset && address >= dma_offset) {
		host = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address - dma_offset));
		// The whole length must be memory the driver holds for DMA now; a freed buffer or one that
		// is too short gives null instead of a stray access.
		if (!nimb::host_dma_owned(host, length))
			host = nullptr;
	}
	if (!host)
		dma_faults++;
	return host;
}

void realtek_model::set_link(bool up) {
	// RTL8169 family: PHY status bit 1 set is up; both RTL8139 variants:
	// media status bit 2 set is down.
	if (kind == generation::gigabit)
		regs.poke(PHYSTATUS, up ? 0x02 : 0);
	else
		regs.poke(MSR, up ? 0 : 0x04);
	raise(ISR_LINK);
}

uint8_t* realtek_model::descriptor(uint32_t ring_register, unsigned int slot) {
	uint64_t base = regs.peek(ring_register) | regs.peek(ring_register + 4) << 32;
	return buffer(base + 16 * uint64_t{slot}, 16);
}

void realtek_model::check_tx_descriptor(const uint8_t* d, unsigned int slot) {
	uint16_t flags = get16(d + 2);
	// The ring has four slots, so slot 3 carries the end-of-ring bit: 0xf000 is own, end, first
	// and last, and 0xb000 is the same without end.
	uint16_t want = slot == 3 ? 0xf000 : 0xb000;
	if (flags != want)
		note("transmit descriptor " + std::to_string(slot) + " flags " + hex(flags));
	if (get32(d + 4) != 0)
		note("transmit descriptor word 4-7 " + hex(get32(d + 4)));
	if (get16(d) == 0 || get16(d) > 1514)
		note("transmit length " + hex(get16(d)));
}

void realtek_model::transmit() {
	// The walk normally ends at the first descriptor the driver has not handed over; the count
	// caps one call at two laps of the ring. A descriptor with unreachable data is still
	// completed, and its frame is missing from `sent`.
	for (unsigned int n = 0; n < 8; n++) {
		uint8_t* d = descriptor(TNPDS, tx_cur);
		if (!d)
			return;
		uint16_t flags = get16(d + 2);
		if (!(flags & DESC_OWN))
			return;
		check_tx_descriptor(d, tx_cur);
		size_t length = get16(d) & 0x3fff;
		if (uint8_t* data = buffer(get64(d + 8), length))
			sent.emplace_back(data, data + length);
		put16(d + 2, static_cast<uint16_t>(flags & ~DESC_OWN));
		tx_cur = (flags & DESC_EOR) ? 0 : tx_cur + 1;
		raise(ISR_TX_OK);
	}
}

bool realtek_model::receive_ring(const std::vector<uint8_t>& frame) {
	uint8_t* d = descriptor(RDSAR, rx_cur);
	if (!d)
		return false;
	uint16_t flags = get16(d + 2);
	if (!(flags & DESC_OWN))
		return false;
	if (flags != (rx_cur == RX_RING - 1 ? 0xc000 : 0x8000) || get16(d) != RX_BUFFER || get32(d + 4) != 0)
		note("receive descriptor " + std::to_string(rx_cur) + ": length " + hex(get16(d)) + " flags " +
			hex(flags));
	// The CRC must fit too: a 1518-byte frame takes 1522 of the 1526 bytes. A refused frame leaves
	// the descriptor and the cursor as they were.
	if (frame.size() + 4 > get16(d))
		return false;
	uint8_t* data = buffer(get64(d + 8), frame.size() + 4);
	if (!data)
		return false;
	std::memcpy(data, frame.data(), frame.size());
	// Filler stands in for the CRC, so a driver that passes these bytes up delivers a frame that
	// compares unequal.
	std::memset(data + frame.size(), 0xcc, 4);
	write_back(static_cast<uint16_t>(frame.size() + 4), DESC_FIRST | DESC_LAST);
	return true;
}

void realtek_model::write_back(uint16_t length, uint16_t flags) {
	uint8_t* d = descriptor(RDSAR, rx_cur);
	if (!d)
		return;
	// Read before the flags are overwritten, because the bit both decides where the cursor goes
	// and has to survive in the descriptor.
	bool end = get16(d + 2) & DESC_EOR;
	put16(d, length);
	put16(d + 2, static_cast<uint16_t>(flags | (end ? DESC_EOR : 0)));
	rx_cur = end ? 0 : rx_cur + 1;
	raise(ISR_RX_OK);
}

uint8_t* realtek_model::ring_buffer() { return buffer(regs.peek(RBSTART), RING_BUFFER + RING_PADDING); }

bool realtek_model::receive_legacy(const std::vector<uint8_t>& frame, uint16_t status, int length) {
	uint8_t* r = ring_buffer();
	if (!r)
		return false;
	auto len = static_cast<uint16_t>(length >= 0 ? length : static_cast<int>(frame.size() + 4));
	// No room before what the driver has not read yet: the frame is lost.
	uint32_t used = (legacy_write - legacy_read) % RING_BUFFER;
	// Header, CRC and rounding add at most 11 bytes to a frame of its own length, so the write
	// offset cannot catch up with the read offset, which would look like an empty ring.
	if (used + frame.size() + 12 >= RING_BUFFER)
		return false;
	uint8_t header[4] = { static_cast<uint8_t>(status), static_cast<uint8_t>(status >> 8), static_cast<uint8_t>(len),
		static_cast<uint8_t>(len >> 8) };
	std::memcpy(r + legacy_write, header, 4);
	// Counts the padding as well: at the last possible header offset, 8188, there are still 2038
	// bytes for the frame.
	size_t room = RING_BUFFER + RING_PADDING - legacy_write - 4;
	std::memcpy(r + legacy_write + 4, frame.data(), std::min(frame.size(), room));
	if (frame.size() + 4 <= room)
		std::memset(r + legacy_write + 4 + frame.size(), 0xcc, 4);
	// The next header at the next multiple of 4, modulo the ring.
	legacy_write = (legacy_write + len + 4 + 3) & 0x1ffc;
	raise(ISR_RX_OK);
	return true;
}

} // namespace hw_test
