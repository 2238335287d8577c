/*
 * Emulates an NE2000 on 32 I/O ports: registers below 0x10, the data port from 0x10, and the reset
 * port at 0x1f. The driver sets an address in rsar and a count in rbcr, and the data port then
 * moves bytes to or from mem, stepping both. A transmit command copies the frame straight out of
 * mem. Received frames go into a ring of 256-byte pages from pstart up to pstop, written at curr,
 * with bnry as the limit the driver moves on.
 */
#include "ne2k_model.h"

#include <string>

#include <cstring>

namespace hw_test {

ne2k_model::ne2k_model(uint16_t base_, bool eight_bit_) : base(base_), eight_bit(eight_bit_) {
	// Each station address byte is stored twice, so a reader must take every second byte; a word
	// read gives the same byte in both halves.
	for (unsigned int i = 0; i < 6; i++) {
		mem[2 * i] = mac[i];
		mem[2 * i + 1] = mac[i];
	}
	mem[28] = mem[29] = mem[30] = mem[31] = 0x57;
	handler = { read_cb, write_cb, this };
	nimb::host_io_map_ports(base, 0x20, &handler);
}

ne2k_model::~ne2k_model() { nimb::host_io_unmap(&handler); }

// The first 32 bytes are the address PROM. Packet memory is 0x2000-0x3fff on the 8-bit card and
// 0x4000-0xbfff on the 16-bit one.
bool ne2k_model::mem_ok(uint32_t address) const {
	if (address < 32)
		return true;
	if (eight_bit)
		return address >= 0x2000 && address < 0x4000;
	return address >= 0x4000 && address < 0xc000;
}

uint64_t ne2k_model::read_cb(void* context, uint64_t offset, unsigned int width) {
	return static_cast<ne2k_model*>(context)->read(offset, width);
}
void ne2k_model::write_cb(void* context, uint64_t offset, unsigned int width, uint64_t value) {
	static_cast<ne2k_model*>(context)->write(offset, width, value);
}

uint64_t ne2k_model::read(uint64_t offset, unsigned int width) {
	if (offset == 0x1f) {
		resets++;
		return 0;
	}
	if (offset >= 0x10) {
		uint64_t value = 0;
		// The lowest address lands in the lowest byte. Once rbcr reaches zero the remaining bytes
		// read as 0 and rsar stops moving.
		for (unsigned int i = 0; i < width && rbcr; i++) {
			uint32_t address = rsar;
			uint8_t byte = mem_ok(address) ? (address < 32 ? mem[address & 31] : mem[address]) : 0xff;
			value |= static_cast<uint64_t>(byte) << (8 * i);
			rsar = static_cast<uint16_t>(rsar + 1);
			// Bit 0x40 reports the remote transfer complete. With rdc_stuck it never appears,
			// which lets a test exercise the driver's wait.
			if (--rbcr == 0 && !rdc_stuck)
				isr |= 0x40;
		}
		return value;
	}
	// The top two command bits select the register page, so 0x40 selects page 1. Values 2 and 3
	// are handled like page 0.
	unsigned int page = cr >> 6;
	if (offset == 0)
		return cr;
	if (page == 1) {
		if (offset <= 6)
			return par[offset - 1];
		if (offset == 7)
			return curr;
		return mar[offset - 8];
	}
	switch (offset) {
	case 0x03: return bnry;
	case 0x07: return isr;
	case 0x0c: return rsr;
	case 0x0d: return 0;
	default: return 0;
	}
}

void ne2k_model::write(uint64_t offset, unsigned int width, uint64_t value) {
	if (offset == 0x1f)
		return;
	if (offset >= 0x10) {
		for (unsigned int i = 0; i < width && rbcr; i++) {
			// A write to the PROM or outside packet memory is dropped, but the address and count
			// still advance.
			if (mem_ok(rsar) && rsar >= 32)
				mem[rsar] = static_cast<uint8_t>(value >> (8 * i));
			rsar = static_cast<uint16_t>(rsar + 1);
			if (--rbcr == 0 && !rdc_stuck)
				isr |= 0x40;
		}
		return;
	}
	uint8_t v = static_cast<uint8_t>(value);
	if (offset == 0) {
		cr = v;
		if (v & 0x04) {
			// Sent in normal operation only: data configuration 0x48
			// (8-bit) or 0x49 (16-bit, word transfers), transmit
			// configuration 0 (no loopback), receive configuration
			// 0x0c (broadcast and multicast).
			if (dcr != (eight_bit ? 0x48 : 0x49) || tcr != 0 || rcr != 0x0c)
				wrong.push_back("transmit with data configuration " + std::to_string(dcr) + ", transmit " +
						std::to_string(tcr) + ", receive " + std::to_string(rcr));
			// tpsr is a page number, so 0x40 starts the frame at 0x4000. tbcr gives its length in
			// bytes.
			uint32_t start = static_cast<uint32_t>(tpsr) << 8;
			bytes frame(mem + start, mem + start + tbcr);
			sent.push_back(frame);
			// The frame is sent within this write, so the transmit bit already reads as clear
			// afterwards.
			cr = static_cast<uint8_t>(cr & ~0x04);
		}
		return;
	}
	unsigned int page = cr >> 6;
	if (page == 1) {
		if (offset <= 6)
			par[offset - 1] = v;
		else if (offset == 7)
			curr = v;
		else
			mar[offset - 8] = v;
		return;
	}
	switch (offset) {
	case 0x01: pstart = v; break;
	case 0x02: pstop = v; break;
	case 0x03: bnry = v; break;
	case 0x04: tpsr = v; break;
	case 0x05: tbcr = static_cast<uint16_t>((tbcr & 0xff00) | v); break;
	// The count arrives in two halves that may come in either order: 0xea here and 0x05 in the
	// high half make 1514.
	case 0x06: tbcr = static_cast<uint16_t>((tbcr & 0xff) | (v << 8)); break;
	// Writing a one clears that interrupt bit; zeros leave the others pending.
	case 0x07: isr = static_cast<uint8_t>(isr & ~v); break;
	case 0x08: rsar = static_cast<uint16_t>((rsar & 0xff00) | v); break;
	case 0x09: rsar = static_cast<uint16_t>((rsar & 0xff) | (v << 8)); break;
	case 0x0a: rbcr = static_cast<uint16_t>((rbcr & 0xff00) | v); break;
	case 0x0b: rbcr = static_cast<uint16_t>((rbcr & 0xff) | (v << 8)); break;
	case 0x0c: rcr = v; break;
	case 0x0d: tcr = v; break;
	case 0x0e: dcr = v; break;
	case 0x0f: imr = v; break;
	default: break;
	}
}

bool ne2k_model::receive(const bytes& frame) {
	// The stored length includes the 4-byte ring header: a 1514-byte frame gives 1518 and takes 6
	// pages.
	uint32_t total = static_cast<uint32_t>(frame.size()) + 4;
	uint32_t pages = (total + 255) / 256;
	// With pstart 0x46, pstop 0x80, curr 0x7e and bnry 0x50, 58 - 46 = 12 pages are free. A frame
	// needing exactly the free count is refused, because curr would then equal bnry and the ring
	// would look empty.
	uint32_t avail = curr < bnry ? bnry - curr : (pstop - pstart) - (curr - bnry);
	if (pages >= avail)
		return false;
	// In that example 6 pages from 0x7e give 0x84, which wraps to 0x4a.
	uint8_t next = static_cast<uint8_t>(curr + pages);
	if (next >= pstop)
		next = static_cast<uint8_t>(next - (pstop - pstart));
	uint8_t header[4] = { 1, next, static_cast<uint8_t>(total), static_cast<uint8_t>(total >> 8) };
	uint32_t address = static_cast<uint32_t>(curr) << 8;
	bytes whole(header, header + 4);
	whole.insert(whole.end(), frame.begin(), frame.end());
	for (uint8_t byte : whole) {
		mem[address++] = byte;
		if (address >= static_cast<uint32_t>(pstop) << 8)
			address = static_cast<uint32_t>(pstart) << 8;
	}
	curr = next;
	rsr = 1;
	return true;
}

// Writes only the four header bytes and sets curr as told, without checks, so a test can place a
// header that receive would never produce.
void ne2k_model::raw_entry(uint8_t page, uint8_t status, uint8_t next, uint16_t length, uint8_t current) {
	uint32_t address = static_cast<uint32_t>(page) << 8;
	mem[address] = status;
	mem[address + 1] = next;
	mem[address + 2] = static_cast<uint8_t>(length);
	mem[address + 3] = static_cast<uint8_t>(length >> 8);
	curr = current;
	rsr = 1;
}

} // namespace hw_test
