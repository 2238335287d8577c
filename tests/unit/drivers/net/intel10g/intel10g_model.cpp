/*
 * Plays the device's end of the registers: a driver's writes land in `regs`, and the write hook
 * acts on two of them, a reset request in CTRL and a new transmit tail. The other registers are
 * state that the queues look up when they run. Transmit copies frames from memory into `sent`;
 * receive fills the head descriptor's buffer and leaves `write_back` to complete the descriptor.
 * Both directions advance HEAD modulo the ring length and leave a cause bit in EICR.
 */
#include "intel10g_model.h"

#include <cstring>

#include "drivers/bus/pci.h"
#include "harness/low_dma.h"
#include "platform/host/host_dma.h"

namespace hw_test {

namespace {

constexpr uint32_t CTRL = 0x0000, EICR = 0x0800, EIMS = 0x0880, EIMC = 0x0888, IVAR0 = 0x0900, RD = 0x1000,
		   SRRCTL0 = 0x2100, DCA_RXCTRL0 = 0x2200, RDRXCTL = 0x2f00, RXCTRL = 0x3000, HLREG0 = 0x4240,
		   MAXFRS = 0x4268, LINKS = 0x42a4, DMATXCTL = 0x4a80, FCTRL = 0x5080, RAL0 = 0x5400, RAL0_ALT = 0xa200,
		   TD = 0x6000;
// Offsets within a queue's block, added to RD or TD: the receive DCTL is at 0x1028, the transmit
// one at 0x6028.
constexpr uint32_t BAL = 0x00, BAH = 0x04, LEN = 0x08, HEAD = 0x10, TAIL = 0x18, DCTL = 0x28;
constexpr uint32_t ENABLE = 0x02000000, LINK_UP = 0x40000000;

std::vector<reg_def> intel10g_regs() {
	std::vector<reg_def> defs = {
		{ CTRL, 4 }, { EICR, 4, 0, 0, 0, ~uint64_t{0} }, { EIMS, 4 }, { EIMC, 4 }, { IVAR0, 4 },
		{ SRRCTL0, 4, 0x402 }, { DCA_RXCTRL0, 4, 0x1000 }, { RDRXCTL, 4 }, { RXCTRL, 4 }, { HLREG0, 4 },
		{ MAXFRS, 4, 0x05ee0000 }, { LINKS, 4, LINK_UP, 0 }, { DMATXCTL, 4 }, { FCTRL, 4 },
		{ RAL0, 4 }, { RAL0 + 4, 4 }, { RAL0_ALT, 4 }, { RAL0_ALT + 4, 4 },
	};
	for (uint32_t block : { RD, TD }) {
		for (uint32_t r : { BAL, BAH, LEN, HEAD, TAIL, DCTL })
			defs.push_back({ block + r, 4 });
	}
	return defs;
}

} // namespace

// The bus maps the register file's own memory as the BAR. The write hook captures `this`, so a
// copied model would act on the original, which is why copying is deleted.
intel10g_model::intel10g_model(uint16_t device) : regs(intel10g_regs()) {
	fn = nimb::host_pci_add(nimb::PCI_BUSDEVFN(0, 0, 0x1c, 0), 0x8086, device, 0x020000, 0);
	nimb::host_pci_set_bar(fn, 0, BAR, BAR_SIZE);
	regs.map_memory(BAR_SIZE);
	nimb::host_pci_map_memory(BAR, const_cast<uint8_t*>(regs.base()), BAR_SIZE);
	regs.on_write = [this](uint32_t offset, uint64_t value) {
		if (offset == CTRL && (value & 0x04000000))
			reset();
		else if (offset == TD + TAIL)
			transmit();
	};
	load_address(RAL0, mac);
	load_address(RAL0_ALT, mac);
}

// Packs the bytes low end first: 00:1b:21:10:fb:01 becomes 0x10211b00 in the low register and
// 0x800001fb in the high one, where bit 31 marks the pair valid. The fourth byte is widened before
// its shift so that a value of 0x80 or more does not reach an int's sign bit.
void intel10g_model::load_address(uint32_t low_reg, const uint8_t* a, bool valid) {
	regs.poke(low_reg, static_cast<uint32_t>(a[0] | a[1] << 8 | a[2] << 16) | static_cast<uint32_t>(a[3]) << 24);
	regs.poke(low_reg + 4, static_cast<uint32_t>(a[4] | a[5] << 8) | (valid ? 0x80000000u : 0));
}

void intel10g_model::reset() {
	resets++;
	// The request bits clear even when `reset_sticks`, so a driver waiting on CTRL sees the reset
	// finish while the queues still run.
	regs.poke(CTRL, regs.peek(CTRL) & ~uint64_t{0x04000008});
	if (reset_sticks)
		return;
	regs.poke(RXCTRL, 0);
	regs.poke(DMATXCTL, 0);
	// Ring addresses and lengths survive; with head and tail both zero, either ring reads as
	// empty.
	for (uint32_t block : { RD, TD }) {
		regs.poke(block + DCTL, 0);
		regs.poke(block + HEAD, 0);
		regs.poke(block + TAIL, 0);
	}
}

bool intel10g_model::rx_running() const { return (regs.peek(RD + DCTL) & ENABLE) && (regs.peek(RXCTRL) & 1); }

bool intel10g_model::tx_running() const { return (regs.peek(TD + DCTL) & ENABLE) && (regs.peek(DMATXCTL) & 1); }

// ORs into the cause so that bits the driver has not read yet are kept.
void intel10g_model::raise(uint32_t bits) { regs.poke(EICR, regs.peek(EICR) | bits); }

void intel10g_model::set_link(bool up) {
	regs.poke(LINKS, up ? LINK_UP : 0);
	raise(0x00100000);
}

uint64_t intel10g_model::ring(uint32_t block) const { return regs.peek(block + BAL) | regs.peek(block + BAH) << 32; }

bool intel10g_model::dma_read(uint64_t address, void* out, size_t length) {
	return low_dma_read(address, out, length, dma_faults);
}

bool intel10g_model::dma_write(uint64_t address, const void* in, size_t length) {
	return low_dma_write(address, in, length, dma_faults);
}

// Runs inside the driver's tail write, so frames are sent and marked done before that write
// returns. The bound of 64 descriptors ends a call whatever the ring holds; `hold_tx` leaves
// descriptors queued for a later call.
void intel10g_model::transmit() {
	uint32_t count = static_cast<uint32_t>(regs.peek(TD + LEN) / 16);
	if (!count)
		return;
	for (unsigned int n = 0; n < 64 && tx_running() && !hold_tx; n++) {
		uint32_t head = static_cast<uint32_t>(regs.peek(TD + HEAD));
		// Head equal to tail means nothing is queued. The modulo brings a tail at or past the
		// ring's end back into range: 16 in a ring of 16 counts as 0.
		if (head == regs.peek(TD + TAIL) % count)
			return;
		uint64_t desc = ring(TD) + 16 * head;
		uint8_t d[16];
		// A failed read returns before HEAD moves, so the same descriptor is tried again on the
		// next call.
		if (!dma_read(desc, d, sizeof(d)))
			return;
		uint64_t buffer;
		uint16_t length;
		std::memcpy(&buffer, d, 8);
		std::memcpy(&length, d + 8, 2);
		std::vector<uint8_t> frame(length);
		if (!frame.empty() && !dma_read(buffer, frame.data(), frame.size()))
			return;
		// With the cable out the frame is lost, yet its descriptor still completes, so the ring
		// does not stall.
		if (regs.peek(LINKS) & LINK_UP)
			sent.push_back(frame);
		uint8_t status = 1;
		dma_write(desc + 12, &status, 1);
		regs.poke(TD + HEAD, (head + 1) % count);
		raise(0x2);
	}
}

// False means the queue could not take the frame: stopped, without a descriptor, or unable to read
// one. A frame too large for the buffer returns true but is dropped without using a descriptor.
bool intel10g_model::receive(const std::vector<uint8_t>& frame) {
	uint32_t count = static_cast<uint32_t>(regs.peek(RD + LEN) / 16);
	if (!rx_running() || !count)
		return false;
	uint32_t head = static_cast<uint32_t>(regs.peek(RD + HEAD));
	if (head == regs.peek(RD + TAIL) % count)
		return false;
	uint8_t d[16];
	if (!dma_read(ring(RD) + 16 * head, d, sizeof(d)))
		return false;
	uint64_t buffer;
	std::memcpy(&buffer, d, 8);
	// The low five bits count kilobytes: 0x402 gives 2, hence 2048 bytes, enough for a 1518-byte
	// frame.
	size_t size = (regs.peek(SRRCTL0) & 0x1f) * 1024;
	if (frame.size() > size)
		return true;
	// The data goes in before the status, so a descriptor marked done already has its frame in the
	// buffer.
	dma_write(buffer, frame.data(), frame.size());
	write_back(0x3, static_cast<uint16_t>(frame.size()));
	return true;
}

// Checks neither the enable bits nor the tail, so the caller must know that a descriptor is posted
// at the head. The buffer is left alone, whatever length is claimed.
void intel10g_model::write_back(uint32_t status, uint16_t length) {
	uint32_t count = static_cast<uint32_t>(regs.peek(RD + LEN) / 16);
	if (!count)
		return;
	uint32_t head = static_cast<uint32_t>(regs.peek(RD + HEAD));
	uint64_t desc = ring(RD) + 16 * head;
	dma_write(desc + 8, &length, 2);
	dma_write(desc + 12, &status, 4);
	regs.poke(RD + HEAD, (head + 1) % count);
	raise(0x1);
}

} // namespace hw_test
