/*
 * A byte array stands in for the adapter's registers, and driver accesses arrive through the I/O
 * hooks in `read` and `write`, which store the value, log it and act on particular offsets.
 * Writing the ring address and then the receive doorbell arms reception, a transmit doorbell
 * fetches and sends a descriptor, and a memo command is answered within the write that starts it.
 * Tests inject frames and raw completions, which walk the driver's ring by device address. The
 * checks compare the logged writes with the expected words and add mismatches to `wrong`, so they
 * depend on the log being cleared by `watch` at the right moment.
 */
#include "x3100_model.h"

#include <cstdio>
#include <cstring>
#include <map>

#include "drivers/bus/pci.h"
#include "harness/heap_dma.h"

namespace hw_test {

namespace {

// What the byte-order register reads once the bytes arrive in the right order.
constexpr uint64_t OK = 0x0123456789ABCDEFull;
constexpr uint32_t TOC = 0x100, DOORBELL = 0x70000, STRIDE = 0x100;
constexpr uint64_t bit(unsigned int n) { return uint64_t{1} << n; }
constexpr uint64_t ALL = ~uint64_t{0};
// Left in the registers the driver reads back and changes, and in those it
// must clear, so that a word left alone shows.
constexpr uint64_t C90_BEFORE = bit(16) | bit(20) | bit(21) | bit(3);
// Both three-bit fields (from bits 40 and 24) start full so that the driver must replace them,
// while bits 43, 27 and 0 must survive the change.
constexpr uint64_t D88_BEFORE = 0x00000F000F000001ull;
constexpr uint64_t STALE = 0x5a5a5a5a5a5a5a5aull;
// The constructor fills these with `STALE`, and `check_open` wants each written with zero.
constexpr uint32_t ZEROED[] = { 0xC28, 0xA80, 0x1080, 0x1068, 0x1078, 0x1010, 0x1018, 0x1030, 0x1038, 0x1050, 0x1058 };
// Offsets of 64-bit words of which only the upper half, at offset + 4, is checked.
constexpr uint32_t ALL_ONES_UPPER_OPEN[] = { 0x2040, 0x2058, 0x2070, 0x2088, 0x2010, 0x1E20, 0x1E00, 0xA30, 0xA00, 0xD40,
	0xD30, 0x1E08, 0x1E28, 0x2090, 0x2078, 0x2060 };
constexpr uint32_t ALL_ONES_UPPER_CLOSE[] = { 0x2008, 0x2048, 0x2060, 0x2078, 0x2090, 0x2018, 0x1E28, 0x1E08, 0xA08, 0xA38,
	0xD38, 0xD48 };
// The indirect read of PCI configuration offset 0x78 answers this.
constexpr uint64_t PCI_78 = 0x2000;

// The enables (read swap, read flip, write swap, write flip) a pattern needs.
uint64_t enables_for(uint64_t pattern) {
	switch (pattern) {
	case 0xEFCDAB8967452301ull:
		return 0x5;
	case 0x80C4A2E691D5B3F7ull:
		return 0xa;
	case 0xF7B3D591E6A2C480ull:
		return 0xf;
	// Zero means that no enables mend the pattern, so `read` keeps returning it and the probe
	// fails.
	default:
		return 0;
	}
}

} // namespace

// Registers are seeded with `put`, which bypasses the write log, so a seeded value never counts as
// something the driver wrote. Several words hold offsets of other blocks, which the driver follows
// from the table of contents.
x3100_model::x3100_model(bool big_bar, uint16_t device, uint8_t revision) {
	size_t size = big_bar ? 16 * 1024 * 1024 : 1024 * 1024;
	legacy = big_bar ? 8 * 1024 * 1024 : 0;
	bar.assign(size, 0);
	fn = nimb::host_pci_add(nimb::PCI_BUSDEVFN(0, 0, 12, 0), 0x17d5, device, 0x020000, 0);
	fn->config[0x08] = revision;
	nimb::host_pci_set_bar(fn, 0, BAR, size);
	put(legacy + 0x38, legacy + TOC);
	put(legacy + TOC + 0x50, common());
	put(legacy + TOC + 0x1E0, legacy + 0x20000);
	for (unsigned int i = 0; i < 17; i++) {
		put(legacy + TOC + 0x1E8 + 8 * i, legacy + 0x22000 + 8 * i);
		put(legacy + TOC + 0x278 + 8 * i, cfg(i));
		put(legacy + TOC + 0x390 + 8 * i, vpath(i));
		put(cfg(i) + 0x1D8, 9600);
		put(cfg(i) + 0x1E0, 1500);
		put(cfg(i) + 0x1E8, 1500);
		put(cfg(i) + 0x240, bit(63));
		put(cfg(i) + 0x260, bit(60));
		put(vpath(i) + 0xC48, 0x00003fff00000000ull);
		put(vpath(i) + 0xC90, C90_BEFORE);
		put(vpath(i) + 0xC10, ALL);
		put(vpath(i) + 0xD88, D88_BEFORE);
		put(vpath(i) + 0xA70, ALL);
		put(vpath(i) + 0xA60, ALL);
		for (uint32_t o : ZEROED)
			put(vpath(i) + o, STALE);
	}
	put(legacy + TOC + 0x4A0, legacy + DOORBELL);
	put(legacy + TOC + 0x4B0, STRIDE);
	// Paths count down from the top bit: bit 63 is path 0, and 3 << 62 would assign paths 0 and 1.
	assign(bit(63));
	handler = { io_read, io_write, this };
	// The mapping keeps the address of the array's storage, so `bar` must not be resized from here
	// on.
	nimb::host_io_map_memory(bar.data(), bar.size(), &handler);
	nimb::host_pci_map_memory(BAR, bar.data(), bar.size());
}

// This runs before the members are destroyed, so the mapping goes while `bar` and `handler` still
// exist.
x3100_model::~x3100_model() { nimb::host_io_unmap(&handler); }

uint64_t x3100_model::get(uint32_t offset) const {
	uint64_t v;
	std::memcpy(&v, &bar[offset], 8);
	return v;
}

// Stores without logging or side effects, unlike `write`; a doorbell or memo offset set this way
// starts nothing.
void x3100_model::put(uint32_t offset, uint64_t value) { std::memcpy(&bar[offset], &value, 8); }

void x3100_model::assign(uint64_t mask) { put(common() + 0x1108, mask); }

bool x3100_model::dma_read(uint64_t address, void* out, size_t length) {
	return heap_dma_read(address, out, length, dma_faults);
}

bool x3100_model::dma_write(uint64_t address, const void* in, size_t length) {
	return heap_dma_write(address, in, length, dma_faults);
}

// Runs the command in the path's control word: the action is in bits 56-63 and the structure in
// bits 52-55. A failure is looked up as structure then action, so 0xD1D fails the function mode
// query.
void x3100_model::memo(unsigned int p) {
	uint32_t vp = vpath(p);
	uint64_t control = get(vp + 0xC98);
	uint64_t action = control >> 56, structure = (control >> 52) & 0xf;
	uint64_t d0 = get(vp + 0xCA0), d1 = 0;
	bool ok = !memo_fails.count(action | structure << 8);
	// Packs up to 16 characters, the first in the top byte of `d0`. Shorter strings are padded
	// with zeros, but a piece of exactly 16, such as "X3100 10GbE adap", has no terminator.
	auto text = [&](const char* s) {
		char piece[16] = {};
		std::strncpy(piece, s, 16);
		d0 = d1 = 0;
		for (unsigned int k = 0; k < 8; k++) {
			d0 = d0 << 8 | static_cast<uint8_t>(piece[k]);
			d1 = d1 << 8 | static_cast<uint8_t>(piece[8 + k]);
		}
	};
	if (structure == 0xD && action == 0x1D) {
		d0 = function_mode;
	} else if (structure == 0xD && action == 0) {
		d0 = fw_version;
		d1 = fw_version;
	} else if (structure == 0xD && action == 3) {
		static const char* const texts[8] = { "PART-X3120", "SER0000001234", "", "", "X3100 10GbE adap",
			"ter, one port, b", "ench model", "" };
		text(d0 < 8 ? texts[d0] : "");
	} else if (structure == 0 && (action == 2 || action == 3)) {
		// Action 2 restarts at the first address and action 3 steps to the next; running past the
		// last one fails the command, which ends the driver's search.
		mac_entry = action == 2 ? 0 : mac_entry + 1;
		if (mac_entry < macs.size()) {
			uint64_t a = 0;
			for (uint8_t b : macs[mac_entry])
				a = a << 8 | b;
			// The six bytes fill the upper 48 bits: 2, 0, 0, 0, 0, 9 becomes 0x0200000000090000.
			d0 = a << 16;
			d1 = 0xffffffffffffull << 16;
		} else {
			ok = false;
		}
	} else {
		ok = false;
	}
	put(vp + 0xCA0, d0);
	put(vp + 0xCA8, d1);
	// Clearing bit 48 shows the command as finished, and bit 63 is set only when it succeeded.
	put(vp + 0xC98, (control & ~bit(48)) | (ok ? bit(63) : 0));
}

// Judges the last value written, not what the register holds now, since status words change on a
// write. Both halves must have been written since the last `watch`, so a register that already
// held the right value still fails if left alone.
void x3100_model::expect(const char* what, uint32_t offset, uint64_t want, uint64_t mask) {
	auto lo = last32.find(offset), hi = last32.find(offset + 4);
	char line[160];
	if (lo == last32.end() || hi == last32.end()) {
		std::snprintf(line, sizeof(line), "%s (+0x%x): never written", what, offset);
		wrong.push_back(line);
		return;
	}
	uint64_t value = uint64_t{hi->second} << 32 | lo->second;
	if ((value ^ want) & mask) {
		std::snprintf(line, sizeof(line), "%s (+0x%x): 0x%016llx, documented 0x%016llx under 0x%016llx", what, offset,
			static_cast<unsigned long long>(value), static_cast<unsigned long long>(want),
			static_cast<unsigned long long>(mask));
		wrong.push_back(line);
	}
}

void x3100_model::expect_upper(const char* what, uint32_t offset, uint32_t want) {
	auto hi = last32.find(offset + 4);
	char line[160];
	if (hi == last32.end())
		std::snprintf(line, sizeof(line), "%s (+0x%x upper): never written", what, offset);
	else if (hi->second != want)
		std::snprintf(line, sizeof(line), "%s (+0x%x upper): 0x%08x, documented 0x%08x", what, offset, hi->second, want);
	else
		return;
	wrong.push_back(line);
}

// Called before a close, so that `check_close` sees none of the words left by the open.
void x3100_model::watch() {
	last32.clear();
	master_writes.clear();
}

// Path 0 at the end of an open, as the bring-up documents it.
void x3100_model::check_open() {
	uint32_t vp = vpath(0), c = common();
	uint16_t command = static_cast<uint16_t>(fn->config[4] | fn->config[5] << 8);
	if ((command & 0x0140) != 0x0140)
		wrong.push_back("PCI command: bits 0x0140 not set");
	expect("path configuration", vp + 0x2200, bit(48), bit(48));
	// The write-swap enable reads all ones only if the driver turned it on, and only then is the
	// second word required.
	if (get(legacy + 0x28) == ALL)
		expect("path configuration 2", vp + 0x2220, bit(60) | bit(61) | bit(62), bit(60) | bit(61) | bit(62));
	expect("port", vp + 0xD00, 0);	// port map bit 63: port 0
	expect("receive configuration", vp + 0xC90, C90_BEFORE & ~(bit(16) | bit(20) | bit(21)));
	// With the seeded 0x3fff in the upper half: 0x3fff & 0x7FFE is 0x3ffe, less one is 0x3ffd,
	// giving 0x00003ffd00000000.
	expect("doorbell 0", vp + 0xC00, ((((get(vp + 0xC48) + 1) >> 32) & 0x7FFE) - 1) << 32);
	expect("doorbell 1", vp + 0xC08, bit(56));
	// From all ones this comes to 0xFFFDFFFF00FFFFFF: bits 24-31 and 49 clear, bit 48 set again.
	expect("doorbell 2", vp + 0xC10, (ALL & 0xFFFCFFFF00FFFFFFull) | uint64_t{0x101} << 40);
	for (uint32_t o : ZEROED)
		expect("cleared timer or doorbell word", vp + o, 0);
	expect("timer 0x1070", vp + 0x1070, uint64_t{4 * 0 + 1} << 56);
	expect("timer 0x1088", vp + 0x1088, bit(56), bit(56));
	expect("transmit timer 0", vp + 0x1000, 0x000E064D0B050F28ull);
	expect("transmit timer 1", vp + 0x1020, 0x00050028003C0064ull);
	expect("transmit timer 2", vp + 0x1040, 0x44000E5Cull);
	expect("receive timer 0", vp + 0x1008, 0x0000039702050F28ull);
	expect("receive timer 1", vp + 0x1028, 0x00010005000A000Full);
	expect("receive timer 2", vp + 0x1048, 0x4800016Full);
	// Bits 12-14 of 0x2000 give 2, which goes in at bit 40; the whole word comes to
	// 0x00001A001A000001.
	uint64_t dma = (D88_BEFORE & ~(uint64_t{7} << 40) & ~(uint64_t{7} << 24)) | ((PCI_78 >> 12) & 7) << 40 | bit(44) |
		uint64_t{2} << 24 | bit(28);
	expect("DMA configuration", vp + 0xD88, dma);
	expect("receive controller 1", vp + 0xA48, bit(28), bit(28));
	expect("receive controller 7", vp + 0xA70, (ALL & 0xFFFFFE00F007FFFFull) | 0x0400000300780000ull);
	expect("receive controller 6", vp + 0xA60, (ALL & 0xFFFCFFFFFFFFFFFFull) | 0x0100000100000000ull);
	expect("frame length", vp + 0xC88, uint64_t{1500 + 26} << 48, uint64_t{0x3fff} << 48);
	// Only the first write matters here, because the mask must precede the alarm setup; later
	// writes may differ.
	if (master_writes.empty() || master_writes.front() != 0x01010000)
		wrong.push_back("master mask: not masked (0x01010000) before the alarms");
	expect("alarm 0x2020", vp + 0x2020, ALL);
	for (uint32_t o : ALL_ONES_UPPER_OPEN)
		expect_upper("alarm mask", vp + o, 0xffffffff);
	expect("alarm 0x2048", vp + 0x2048, 0x1111000);
	expect_upper("alarm 0x2028", vp + 0x2028, 0x1101100);
	expect_upper("alarm 0x2018", vp + 0x2018, 0);
	expect_upper("alarm 0xA38", vp + 0xA38, 0x80000000);
	expect_upper("alarm 0xA08", vp + 0xA08, 0);
	expect_upper("alarm 0xD38", vp + 0xD38, 0);
	expect_upper("network error mask", vp + 0xD48, 0x1100);
	expect_upper("alarm 0x2008", vp + 0x2008, 0);
	// Path 0's traffic bits: (8 | 4) << 60 in the first word; the third
	// word (path 16) empty.
	expect("traffic mask", c + 0xE80, uint64_t{0xC} << 60);
	expect("traffic mask complement", c + 0xE88, ~(uint64_t{0xC} << 60));
	expect_upper("traffic mask 16", c + 0xE90, 0);
	expect_upper("traffic mask 16 complement", c + 0xE98, 0xffffffff);
	expect_upper("path unmask", c + 0xD08, 0x80000000);
}

void x3100_model::check_close() {
	uint32_t vp = vpath(0), c = common();
	expect("frame length", vp + 0xC88, 0, uint64_t{0x3fff} << 48);
	bool unmask = function_mode == 1 || function_mode == 5 || function_mode == 8 || function_mode == 9;
	std::vector<uint32_t> want = { 0x01010000 };
	if (unmask)
		want.push_back(0x00010000);
	// The sequence must match exactly: mode 1 needs 0x01010000 then 0x00010000, mode 0 the first
	// alone.
	if (master_writes != want)
		wrong.push_back(unmask ? "master mask: not masked then unmasked" : "master mask: not left masked");
	expect("traffic mask complement", c + 0xE88, ALL);
	expect_upper("traffic mask 16 complement", c + 0xE98, 0xffffffff);
	expect("alarm 0x2028", vp + 0x2028, ALL);
	for (uint32_t o : ALL_ONES_UPPER_CLOSE)
		expect_upper("alarm mask", vp + o, 0xffffffff);
	expect_upper("path mask", c + 0xD00, 0x80000000);
}

// Bit 56 of the first word marks the descriptor as the adapter's; one without it is ignored. The
// second word must match the path: 0x20000 for path 0, 0x04020000 for path 1.
void x3100_model::transmit(unsigned int p, uint64_t address) {
	uint64_t d[4];
	if (!dma_read(address, d, sizeof(d)) || !(d[0] & bit(56)))
		return;
	// First and last (bits 40-41) and the interrupt word (path × 4).
	if (((d[0] >> 40) & 3) != 3 || d[1] != (uint64_t{4 * p} << 24 | 0x20000)) {
		char line[120];
		std::snprintf(line, sizeof(line), "transmit descriptor: control 0x%016llx, 0x%016llx",
			static_cast<unsigned long long>(d[0]), static_cast<unsigned long long>(d[1]));
		wrong.push_back(line);
		return;
	}
	size_t length = d[0] & 0x3fff;
	std::vector<uint8_t> frame(length);
	if (!dma_read(d[2], frame.data(), length))
		return;
	sent.push_back(frame);
	// The frame is already in `sent`; holding only withholds the write-back, so the driver's FIFO
	// fills up.
	if (hold_tx)
		return;
	// Drops ownership and puts the completion code in bits 48-51. Only this first word is written
	// back.
	d[0] = (d[0] & ~(bit(56) | uint64_t{0xf} << 48)) | uint64_t{tx_code & 0xf} << 48;
	dma_write(address, d, 8);
}

// Skips the ownership, credit and link tests that `receive` makes and writes no frame data, so a
// test can return any length and code. False means that there is no ring or the path has gone
// quiet.
bool x3100_model::complete_rx(uint16_t length, unsigned int code) {
	uint64_t block = get(vpath(0) + 0xA68);
	if (!block || quiet)
		return false;
	uint64_t address = block + 32 * rx_index;
	uint64_t d[4];
	if (!dma_read(address, d, sizeof(d)))
		return false;
	d[2] = (d[2] & 0x0000ffffffffffffull) | uint64_t{length} << 48;
	d[1] = uint64_t{code & 0xf} << 48;
	dma_write(address, d, sizeof(d));
	// A lap has 127 frame descriptors of 32 bytes; the link that follows them is never filled.
	rx_index = (rx_index + 1) % 127;
	return true;
}

// True means that the frame was taken or dropped as a real adapter would drop it; false means that
// no usable descriptor was there.
bool x3100_model::receive(const std::vector<uint8_t>& frame) {
	uint64_t block = get(vpath(0) + 0xA68);
	uint64_t max = (get(vpath(0) + 0xC88) >> 48) & 0x3fff;
	if (!block || rx_credit < 4)
		return quiet;	// a quiet path drops it
	if (frame.size() + 4 > max || !link)
		return true;	// dropped
	uint64_t address = block + 32 * rx_index;
	uint64_t d[4];
	if (!dma_read(address, d, sizeof(d)) || !(d[1] & bit(56)))
		return false;
	// Until completion the length field holds the buffer size the driver posted.
	size_t room = (d[2] >> 48) & 0x3fff;
	if (frame.size() + 4 > room)
		return true;
	std::vector<uint8_t> data(frame);
	// Four zero bytes stand for the CRC, and the reported length includes them.
	data.resize(frame.size() + 4);
	if (!dma_write(d[3], data.data(), data.size()))
		return false;
	d[2] = (d[2] & 0x0000ffffffffffffull) | uint64_t{data.size()} << 48;
	d[1] = 0;
	dma_write(address, d, sizeof(d));
	rx_credit -= 4;
	// Each frame uses four credits and the link at the end of a lap four more, so two laps use 2 ×
	// 127 × 4 + 2 × 4 = 1024.
	if (++rx_index == 127) {
		rx_index = 0;
		rx_credit -= 4;
	}
	return true;
}

// Raises the whole alarm chain, from the common status down to the path's cause bit: 56 for up, 60
// for down. The bits add up until the driver clears them, and a call that changes nothing raises
// no alarm.
void x3100_model::set_link(bool up) {
	if (up == link)
		return;
	link = up;
	put(cfg(0) + 0x260, up ? bit(60) : 0);
	put(common() + 0xE60, get(common() + 0xE60) | bit(61));
	put(vpath(0) + 0x2000, get(vpath(0) + 0x2000) | bit(44));
	put(vpath(0) + 0xD30, get(vpath(0) + 0xD30) | bit(60));
	put(vpath(0) + 0xD40, get(vpath(0) + 0xD40) | (up ? bit(56) : bit(60)));
}

uint64_t x3100_model::read(uint32_t offset, unsigned int width) {
	if (offset == legacy + 0x10 && width == 8) {
		uint64_t need = enables_for(swapper);
		return swapper == OK || (need && (swap_written & need) == need) ? OK : swapper;
	}
	if (offset == common() + 0xEE0 && width == 8) {
		// Reading the reset status has an effect: a masked path found out of reset goes quiet and
		// stops touching its ring. Until such a read, `complete_rx` can still write to it.
		if (masked && !(reset_bits & bit(63)))
			quiet = true;
		return reset_bits;
	}
	uint64_t v = 0;
	std::memcpy(&v, &bar[offset], width);
	return v;
}

void x3100_model::write(uint32_t offset, unsigned int width, uint64_t value) {
	// The old value is needed below, where written ones clear status bits instead of being stored.
	uint64_t old = 0;
	std::memcpy(&old, &bar[offset], width);
	std::memcpy(&bar[offset], &value, width);
	// The log works in 32-bit halves, so one 8-byte write and two 4-byte writes look the same to
	// the checks.
	last32[offset] = static_cast<uint32_t>(value);
	if (width == 8)
		last32[offset + 4] = static_cast<uint32_t>(value >> 32);
	if (offset == common() + 0xE74)
		master_writes.push_back(static_cast<uint32_t>(value));
	if (offset == common() + 0xD04 && width == 4 && (value & 0x80000000))
		masked = true;
	uint32_t l = offset - legacy;
	if (offset >= legacy && l >= 0x18 && l <= 0x30 && width == 8 && value == ~uint64_t{0}) {
		static const uint64_t which[] = { 1, 2, 4, 8 };
		swap_written |= which[(l - 0x18) / 8];
		return;
	}
	if (offset >= legacy + DOORBELL && offset < legacy + DOORBELL + 17 * STRIDE) {
		if ((offset - legacy - DOORBELL) % STRIDE == 8)
			transmit((offset - legacy - DOORBELL) / STRIDE, value);
		return;
	}
	for (unsigned int p = 0; p < 17; p++) {
		uint32_t vp = vpath(p);
		if (offset < vp || offset >= vp + 0x2400)
			continue;
		uint32_t r = offset - vp;
		// Bit 48 starts the command, which is bit 16 when only the upper half is written. The
		// lower half alone starts nothing, so the data words and lower half must be in place
		// first.
		if ((r == 0xC98 && width == 8 && (value & bit(48))) || (r == 0xC9C && (value & bit(16))))
			memo(p);
		else if (r == 0xA68 && width == 8) {
			// A new ring address restarts the ring with no credit and ends the quiet state; for
			// path 0 it also arms the check made at the next receive doorbell.
			rx_index = 0;
			rx_credit = 0;
			opening = p == 0;
			masked = quiet = false;
		} else if (r == 0xA88 && width == 8) {
			// The first doorbell after the ring address marks the end of the bring-up, so every
			// word `check_open` wants must be written before it.
			if (p == 0 && opening) {
				opening = false;
				size_t before = wrong.size();
				check_open();
				if (wrong.size() != before)
					return;	// brought up wrong: no credit
			}
			rx_credit += static_cast<int64_t>(value);
			rx_doorbell_values.push_back(value);
		} else if (r == 0x22B0 && (value & bit(63))) {
			// The indirect read finishes at once, with the same answer whatever offset was asked
			// for.
			put(vp + 0x22C0, PCI_78);
			put(vp + 0x22B0, value & ~bit(63));
		} else if ((r & ~7u) == 0xD40 || (r & ~7u) == 0xD30 || (r & ~7u) == 0x2000) {
			// Status words: ones written clear them.
			uint64_t left = old & ~value;
			std::memcpy(&bar[offset], &left, width);
			// The summary bits above drop only when neither link cause remains: clearing bit 56
			// while bit 60 is set leaves them raised.
			if (!(get(vp + 0xD40) & (bit(56) | bit(60)))) {
				put(vp + 0xD30, get(vp + 0xD30) & ~bit(60));
				put(vp + 0x2000, get(vp + 0x2000) & ~bit(44));
				put(common() + 0xE60, get(common() + 0xE60) & ~bit(61));
			}
		}
		return;
	}
}

// The context is the model pointer that the constructor stored in `handler`.
uint64_t x3100_model::io_read(void* context, uint64_t offset, unsigned int width) {
	return static_cast<x3100_model*>(context)->read(static_cast<uint32_t>(offset), width);
}

void x3100_model::io_write(void* context, uint64_t offset, unsigned int width, uint64_t value) {
	static_cast<x3100_model*>(context)->write(static_cast<uint32_t>(offset), width, value);
}

} // namespace hw_test
