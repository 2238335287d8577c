/*
 * Plays two parties: the virtual function's registers and queues, and the physical function that
 * answers its mailbox. Writes to CTRL, MAILBOX and the transmit tail are acted on within the
 * write, so any reply is in MBMEM before the driver's request returns. Mailbox status is kept in
 * `owned` and `pending`, and the read hook builds the register's value from them. Public fields
 * steer the replies and record what was asked. Frames pass through queue 0's rings, with HEAD and
 * EICR reporting progress.
 */
#include "intel10g_vf_model.h"

#include <cstring>

#include "drivers/bus/pci.h"
#include "harness/low_dma.h"
#include "platform/host/host_dma.h"

namespace hw_test {

namespace {

constexpr uint32_t CTRL = 0x0000, LINKS = 0x0010, EICR = 0x0100, EIMS = 0x0108, EIMC = 0x010c, IVAR0 = 0x0120,
		   IVAR_MISC = 0x0140, MBMEM = 0x0200, MAILBOX = 0x02fc, PSRTYPE = 0x0300, RD = 0x1000, TD = 0x2000;
constexpr uint32_t BAL = 0x00, BAH = 0x04, LEN = 0x08, DCA = 0x0c, HEAD = 0x10, SRRCTL = 0x14, TAIL = 0x18,
		   DCTL = 0x28;
constexpr uint32_t ENABLE = 0x02000000, LINK_UP = 0x40000000;

std::vector<reg_def> vf_regs() {
	std::vector<reg_def> defs = {
		{ CTRL, 4 }, { LINKS, 4, LINK_UP, 0 }, { EICR, 4, 0, 0, 0, ~uint64_t{0} }, { EIMS, 4 }, { EIMC, 4 },
		{ IVAR0, 4 }, { IVAR_MISC, 4 }, { MAILBOX, 4 }, { PSRTYPE, 4, 0x1 },
	};
	for (uint32_t i = 0; i < 5; i++)
		defs.push_back({ MBMEM + 4 * i, 4 });
	// Queue blocks are 0x40 apart, so queue 1's receive DCTL is at 0x1068. The higher queues exist
	// so that a driver can program or clear them.
	for (uint32_t q = 0; q < 8; q++) {
		for (uint32_t r : { BAL, BAH, LEN, DCA, HEAD, SRRCTL, TAIL, DCTL })
			defs.push_back({ RD + 0x40 * q + r, 4, r == DCA ? 0x1000u : 0u });
		for (uint32_t r : { BAL, BAH, LEN, HEAD, TAIL, DCTL })
			defs.push_back({ TD + 0x40 * q + r, 4 });
	}
	return defs;
}

} // namespace

intel10g_vf_model::intel10g_vf_model(uint16_t device) : regs(vf_regs()) {
	fn = nimb::host_pci_add(nimb::PCI_BUSDEVFN(0, 0, 0x1d, 0), 0x8086, device, 0x020000, 0);
	nimb::host_pci_set_bar(fn, 0, BAR, BAR_SIZE);
	regs.map_memory(BAR_SIZE);
	nimb::host_pci_map_memory(BAR, const_cast<uint8_t*>(regs.base()), BAR_SIZE);
	regs.on_write = [this](uint32_t offset, uint64_t value) {
		if (offset == CTRL && (value & 0x04000000)) {
			reset();
		} else if (offset == MAILBOX) {
			// Ownership follows bit 2 of each write, so a write without it releases the mailbox.
			// The request is handled last and reads MBMEM at once, so the message words must be in
			// place first.
			owned = value & 0x04;
			if (value & 0x02)
				acks++;
			if (value & 0x01)
				request();
		} else if (offset == TD + TAIL) {
			transmit();
		}
	};
	// Reading consumes the pending bits: after an answered request with ownership released, the
	// first read gives 0x30 and the next 0. While `pf_resetting`, these become 0x70 and 0x40.
	// Other offsets are declined with false.
	regs.on_read = [this](uint32_t offset, uint64_t* value) {
		if (offset != MAILBOX)
			return false;
		*value = (owned ? 0x04u : 0u) | pending | (pf_resetting ? 0x40u : 0u);
		pending = 0;
		return true;
	};
}

// Control and mailbox state clear even when `reset_sticks`; only the queues are spared. Recorded
// messages, the filter and the frame limit outlive a reset.
void intel10g_vf_model::reset() {
	resets++;
	regs.poke(CTRL, 0);
	owned = false;
	pending = 0;
	if (reset_sticks)
		return;
	for (uint32_t q = 0; q < 8; q++) {
		for (uint32_t block : { RD + 0x40 * q, TD + 0x40 * q }) {
			regs.poke(block + DCTL, 0);
			regs.poke(block + HEAD, 0);
			regs.poke(block + TAIL, 0);
		}
	}
}

// Copies the message out first because the reply overwrites the same five words.
void intel10g_vf_model::request() {
	std::vector<uint32_t> msg;
	for (uint32_t i = 0; i < 5; i++)
		msg.push_back(static_cast<uint32_t>(regs.peek(MBMEM + 4 * i)));
	messages.push_back(msg);
	uint32_t type = msg[0] & 0xffff;
	// A silenced request is still recorded, but MBMEM and the pending bits stay as they were, so
	// the driver sees no answer.
	if (silent.count(type))
		return;
	uint32_t reply[5] = { type | 0x80000000u };
	switch (type) {
	// On a little-endian host, 02:09:c0:10:ed:01 gives word 1 as 0x10c00902 and word 2 as
	// 0x000001ed.
	case 1: {
		uint8_t bytes[8] = {};
		std::memcpy(bytes, mac, 6);
		std::memcpy(&reply[1], bytes, 8);
		break;
	}
	// The address spans words 1 and 2; the last two of the eight bytes are discarded. A refused
	// request leaves the old filter in place, as case 5 does with the frame limit.
	case 2:
		if (!nack.count(type)) {
			uint8_t bytes[8];
			std::memcpy(bytes, &msg[1], 8);
			std::memcpy(filter, bytes, 6);
		}
		break;
	case 5:
		if (!nack.count(type))
			max_frame = msg[1];
		break;
	case 9:
		reply[3] = queue_word3;
		break;
	default:
		break;
	}
	// Replaces the ACK flag but keeps the payload: a refused type 2 answers 0x40000002.
	if (nack.count(type))
		reply[0] = type | 0x40000000u;
	// Changes only the low half, so the ACK or NACK flag survives: type 2 with ACK becomes
	// 0x80000003.
	if (type == wrong_type)
		reply[0] = (reply[0] & 0xffff0000u) | ((type + 1) & 0xffff);
	for (uint32_t i = 0; i < 5; i++)
		regs.poke(MBMEM + 4 * i, reply[i]);
	pending |= 0x30;
}

// Replaces word 0 alone; words 1 to 4 keep what the last exchange left. Only "message posted" is
// set, since nothing is being acknowledged.
void intel10g_vf_model::post(uint32_t word0) {
	regs.poke(MBMEM, word0);
	pending |= 0x10;
	regs.poke(EICR, regs.peek(EICR) | 0x4);
}

// Unlike the physical function's model, the queue's own enable bit is enough; there is no global
// receive or transmit switch.
bool intel10g_vf_model::rx_running() const { return regs.peek(RD + DCTL) & ENABLE; }

bool intel10g_vf_model::tx_running() const { return regs.peek(TD + DCTL) & ENABLE; }

void intel10g_vf_model::set_link(bool up) {
	regs.poke(LINKS, up ? LINK_UP : 0);
	regs.poke(EICR, regs.peek(EICR) | 0x4);
}

uint64_t intel10g_vf_model::ring(uint32_t block) const {
	return regs.peek(block + BAL) | regs.peek(block + BAH) << 32;
}

bool intel10g_vf_model::dma_read(uint64_t address, void* out, size_t length) {
	return low_dma_read(address, out, length, dma_faults);
}

bool intel10g_vf_model::dma_write(uint64_t address, const void* in, size_t length) {
	return low_dma_write(address, in, length, dma_faults);
}

// Works through the ring within the tail write, at most 64 descriptors a call. A failed read
// leaves HEAD on that descriptor for the next call.
void intel10g_vf_model::transmit() {
	uint32_t count = static_cast<uint32_t>(regs.peek(TD + LEN) / 16);
	if (!count)
		return;
	for (unsigned int n = 0; n < 64 && tx_running(); n++) {
		uint32_t head = static_cast<uint32_t>(regs.peek(TD + HEAD));
		if (head == regs.peek(TD + TAIL) % count)
			return;
		uint64_t desc = ring(TD) + 16 * head;
		uint8_t d[16];
		if (!dma_read(desc, d, sizeof(d)))
			return;
		uint64_t buffer;
		uint32_t word2;
		std::memcpy(&buffer, d, 8);
		std::memcpy(&word2, d + 8, 4);
		// The low half of the third word is the buffer's length; the upper half is ignored here.
		std::vector<uint8_t> frame(word2 & 0xffff);
		if (!frame.empty() && !dma_read(buffer, frame.data(), frame.size()))
			return;
		if (regs.peek(LINKS) & LINK_UP)
			sent.push_back(frame);
		uint32_t status = 1;
		// Rewrites the whole last word, bytes 12 to 15, where the physical function's model
		// touches byte 12 alone.
		dma_write(desc + 12, &status, 4);
		regs.poke(TD + HEAD, (head + 1) % count);
		regs.poke(EICR, regs.peek(EICR) | 0x2);
	}
}

bool intel10g_vf_model::receive(const std::vector<uint8_t>& frame) {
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
	// This register starts at zero, so until the driver sets a size every non-empty frame is
	// dropped, although the call returns true.
	size_t size = (regs.peek(RD + SRRCTL) & 0x1f) * 1024;
	if (frame.size() > size)
		return true;
	dma_write(buffer, frame.data(), frame.size());
	write_back(0x3, static_cast<uint16_t>(frame.size()));
	return true;
}

// Length goes in before the status that carries "done". Neither the tail nor the enable bit is
// checked, so a descriptor must be posted at the head.
void intel10g_vf_model::write_back(uint32_t status, uint16_t length) {
	uint32_t count = static_cast<uint32_t>(regs.peek(RD + LEN) / 16);
	if (!count)
		return;
	uint32_t head = static_cast<uint32_t>(regs.peek(RD + HEAD));
	uint64_t desc = ring(RD) + 16 * head;
	dma_write(desc + 8, &length, 2);
	dma_write(desc + 12, &status, 4);
	regs.poke(RD + HEAD, (head + 1) % count);
	regs.poke(EICR, regs.peek(EICR) | 0x1);
}

} // namespace hw_test
