/*
 * Plays the device side of an igbvf virtual function, including the physical function that answers
 * its mailbox. The driver's register accesses land in a register block mapped as BAR 0, and write
 * hooks turn a reset, a mailbox request or a transmit tail update into immediate action. Ring
 * addresses and positions are read back from those registers, and descriptors and frames move
 * through checked DMA helpers. Tests drive the other direction by injecting frames, write-backs
 * and link changes. A message must be in mailbox memory before its request bit is written, because
 * the request is handled within that write.
 */
#include "igbvf_model.h"

#include <cstring>

#include "drivers/bus/pci.h"
#include "harness/low_dma.h"
#include "platform/host/host_dma.h"

namespace hw_test {

namespace {

constexpr uint32_t CTRL = 0x0000, STATUS = 0x0008, CTRL_EXT = 0x0018, TCTL = 0x0400, VMBMEM = 0x0800,
		   MAILBOX = 0x0c40, EIMS = 0x1524, EIMC = 0x1528, EIAC = 0x152c, EIAM = 0x1530, EICR = 0x1580,
		   RXQ = 0x2800, TXQ = 0x3800;
constexpr uint32_t BAL = 0x00, BAH = 0x04, LEN = 0x08, SRRCTL = 0x0c, HEAD = 0x10, TAIL = 0x18, DCTL = 0x28;
constexpr uint32_t ENABLE = 0x02000000, RST = 0x04000000;
constexpr uint32_t VFU = 0x04, PFSTS = 0x10, PFACK = 0x20, RSTI = 0x40, RSTD = 0x80;
constexpr uint32_t DD = 0x01, EOP = 0x02;

std::vector<reg_def> igbvf_regs() {
	std::vector<reg_def> defs = {
		{ CTRL, 4 }, { STATUS, 4, 0x83, 0 }, { CTRL_EXT, 4 }, { TCTL, 4 }, { MAILBOX, 4 },
		{ EIMS, 4 }, { EIMC, 4 }, { EIAC, 4 }, { EIAM, 4 }, { EICR, 4, 0, 0, 0, ~uint64_t{0} },
	};
	for (uint32_t i = 0; i < 16; i++)
		defs.push_back({ VMBMEM + 4 * i, 4 });
	for (uint32_t block : { RXQ, TXQ }) {
		for (uint32_t r : { BAL, BAH, LEN, SRRCTL, HEAD, TAIL, DCTL })
			defs.push_back({ block + r, 4 });
	}
	return defs;
}

// Message length in words follows from the type alone: one word for type 1, three for the rest.
unsigned int words_of(uint32_t type) { return type == 1 ? 1 : 3; }

} // namespace

igbvf_model::igbvf_model(uint16_t device) : regs(igbvf_regs()) {
	fn = nimb::host_pci_add(nimb::PCI_BUSDEVFN(0, 0, 0x1b, 0), 0x8086, device, 0x020000, 0);
	nimb::host_pci_set_bar(fn, 0, BAR, BAR_SIZE);
	regs.map_memory(BAR_SIZE);
	nimb::host_pci_map_memory(BAR, const_cast<uint8_t*>(regs.base()), BAR_SIZE);
	regs.on_write = [this](uint32_t offset, uint64_t value) {
		switch (offset) {
		case CTRL:
			if (value & RST)
				reset();
			break;
		case MAILBOX:
			// Ownership is worked out afresh on each mailbox write, so a write without VFU gives
			// it up, and one with VFU gains it only while the physical function does not hold the
			// mailbox.
			owned = (value & VFU) && !pf_owns;
			if (value & 0x01)
				request();
			break;
		case TXQ + TAIL:
			transmit();
			break;
		default:
			break;
		}
	};
	regs.on_read = [this](uint32_t offset, uint64_t* value) {
		if (offset != MAILBOX)
			return false;
		*value = mailbox_read();
		return true;
	};
}

// Event bits are cleared by the read that reports them. With rsti_left at 2, two reads show RSTI
// and the third shows RSTD. Pending is cleared before the countdown, or the RSTD raised there for
// the next read would be lost. A count of all ones never runs down, so the reset never finishes.
uint32_t igbvf_model::mailbox_read() {
	uint32_t value = (owned ? VFU : 0) | pending;
	pending = 0;
	if (rsti_left) {
		value |= RSTI;
		if (rsti_left != ~0u && --rsti_left == 0)
			pending |= RSTD;
	}
	return value;
}

void igbvf_model::reset() {
	resets++;
	regs.poke(CTRL, regs.peek(CTRL) & ~uint64_t{RST});
	owned = false;
	pending = 0;
	rsti_left = reset_reads;
	if (!rsti_left)
		pending |= RSTD;
	// Leaves the queues enabled with their old positions, as if the reset had not reached them.
	if (reset_sticks)
		return;
	for (uint32_t block : { RXQ, TXQ }) {
		regs.poke(block + DCTL, 0);
		regs.poke(block + HEAD, 0);
		regs.poke(block + TAIL, 0);
	}
}

void igbvf_model::request() {
	uint32_t type = static_cast<uint32_t>(regs.peek(VMBMEM)) & 0xffff;
	std::vector<uint32_t> msg;
	for (unsigned int i = 0; i < words_of(type); i++)
		msg.push_back(static_cast<uint32_t>(regs.peek(VMBMEM + 4 * i)));
	// The message is copied and logged before the reply overwrites the same mailbox memory. A
	// silent physical function still logs it but raises neither an acknowledgement nor a reply.
	messages.push_back(msg);
	if (pf_silent)
		return;
	uint32_t reply[3] = {};
	// Eight bytes, so that a 6-byte address fills two whole mailbox words with the last two bytes
	// zero.
	uint8_t address[8] = {};
	switch (type) {
	case 1:
		reply[0] = reset_reply;
		std::memcpy(address, perm, 6);
		std::memcpy(&reply[1], address, 8);
		break;
	case 2:
		std::memcpy(address, &msg[1], 8);
		if (nack_set_address) {
			// A refusal sets 0x40000000 where acceptance sets 0x80000000, and the stored filter
			// address stays as it was.
			reply[0] = 0x40000000 | 0x20000000 | 2;
		} else {
			reply[0] = 0x80000000 | 0x20000000 | 2;
			std::memcpy(filter, address, 6);
		}
		break;
	case 5:
		reply[0] = 0x80000000 | 0x20000000 | 5;
		max_frame = msg.size() > 1 ? msg[1] : 0;
		break;
	default:
		reply[0] = 0x40000000 | type;
		break;
	}
	for (unsigned int i = 0; i < 3; i++)
		regs.poke(VMBMEM + 4 * i, reply[i]);
	pending |= PFACK | PFSTS;
}

bool igbvf_model::rx_running() const { return regs.peek(RXQ + DCTL) & ENABLE; }

bool igbvf_model::tx_running() const { return (regs.peek(TXQ + DCTL) & ENABLE) && (regs.peek(TCTL) & 0x2); }

void igbvf_model::set_link(bool up) {
	link = up;
	regs.poke(STATUS, up ? 0x83 : 0x81);
}

uint64_t igbvf_model::ring(uint32_t block) const { return regs.peek(block + BAL) | regs.peek(block + BAH) << 32; }

bool igbvf_model::dma_read(uint64_t address, void* out, size_t length) {
	return low_dma_read(address, out, length, dma_faults);
}

bool igbvf_model::dma_write(uint64_t address, const void* in, size_t length) {
	return low_dma_write(address, in, length, dma_faults);
}

void igbvf_model::transmit() {
	uint32_t count = static_cast<uint32_t>(regs.peek(TXQ + LEN) / 16);
	if (!count)
		return;
	// Head wraps below count but tail is compared as written, so a tail of count or more would
	// never be met; the limit of 64 descriptors ends the loop then.
	for (unsigned int n = 0; n < 64 && tx_running() && !hold_tx; n++) {
		uint32_t head = static_cast<uint32_t>(regs.peek(TXQ + HEAD));
		if (head == regs.peek(TXQ + TAIL))
			return;
		uint64_t desc = ring(TXQ) + 16 * head;
		uint8_t d[16];
		if (!dma_read(desc, d, sizeof(d)))
			return;
		uint64_t buffer;
		uint32_t word2;
		std::memcpy(&buffer, d, 8);
		std::memcpy(&word2, d + 8, 4);
		std::vector<uint8_t> frame(word2 & 0xffff);
		if (!frame.empty() && !dma_read(buffer, frame.data(), frame.size()))
			return;
		// With the link down the frame is dropped, yet its descriptor is still completed below, so
		// the driver gets its buffer back.
		if (link)
			sent.push_back(frame);
		uint32_t status = DD;
		dma_write(desc + 12, &status, 4);
		regs.poke(TXQ + HEAD, (head + 1) % count);
	}
}

bool igbvf_model::receive(const std::vector<uint8_t>& frame) {
	uint32_t count = static_cast<uint32_t>(regs.peek(RXQ + LEN) / 16);
	if (!rx_running() || !count)
		return false;
	uint32_t head = static_cast<uint32_t>(regs.peek(RXQ + HEAD));
	// Head equal to tail means the driver has offered no free descriptor.
	if (head == regs.peek(RXQ + TAIL) % count)
		return false;
	uint8_t d[16];
	if (!dma_read(ring(RXQ) + 16 * head, d, sizeof(d)))
		return false;
	uint64_t buffer;
	std::memcpy(&buffer, d, 8);
	// The buffer size is in units of 1024 bytes, so a field of 2 gives 2048. A larger frame is
	// dropped without using a descriptor, and the result is still true.
	size_t size = (regs.peek(RXQ + SRRCTL) & 0x1f) * 1024;
	if (frame.size() > size)
		return true;
	dma_write(buffer, frame.data(), frame.size());
	write_back(DD | EOP, static_cast<uint16_t>(frame.size()));
	return true;
}

// Completes the descriptor at head with any status and length, without touching its buffer or
// checking the tail. The length is written before the status, so DD never appears beside a stale
// length.
void igbvf_model::write_back(uint32_t status, uint16_t length) {
	uint32_t count = static_cast<uint32_t>(regs.peek(RXQ + LEN) / 16);
	if (!count)
		return;
	uint32_t head = static_cast<uint32_t>(regs.peek(RXQ + HEAD));
	uint64_t desc = ring(RXQ) + 16 * head;
	uint32_t word3 = length;
	dma_write(desc + 12, &word3, 4);
	dma_write(desc + 8, &status, 4);
	regs.poke(RXQ + HEAD, (head + 1) % count);
}

} // namespace hw_test
