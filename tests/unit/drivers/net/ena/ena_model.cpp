/*
 * Plays the device side of the driver's queues, driven by register writes. A control write resets
 * it, an admin doorbell fetches commands from host memory and answers them, and a submission
 * doorbell sends whatever transmit descriptors are ready. Admin commands create and destroy the
 * entries of `sqs` and `cqs`; a completion queue has to exist before a submission queue can name
 * it. Transmit and receive both report through `cq_write`, and the free-running head counters give
 * slot and phase alike.
 */
#include "ena_model.h"

#include <cstring>

#include "drivers/bus/pci.h"
#include "harness/heap_dma.h"

namespace hw_test {

namespace {

constexpr uint32_t AQ_LO = 0x10, AQ_HI = 0x14, AQ_CAPS = 0x18, ACQ_LO = 0x20, ACQ_HI = 0x24, ACQ_CAPS = 0x28,
		   AQ_DB = 0x2c, CTL = 0x54, STS = 0x58, SQ_DB = 0x1000, CQ_DB = 0x2000;
constexpr unsigned int MAX_QUEUES = 8;

std::vector<reg_def> ena_regs() {
	std::vector<reg_def> defs = {
		{ AQ_LO, 4 }, { AQ_HI, 4 }, { AQ_CAPS, 4 }, { ACQ_LO, 4 }, { ACQ_HI, 4 }, { ACQ_CAPS, 4 }, { AQ_DB, 4 },
		{ CTL, 4 }, { STS, 4, 0, 0 },
	};
	// Completion doorbells are registers too, so the driver can write them, but the write handler
	// takes no action on them.
	for (uint32_t i = 0; i < MAX_QUEUES; i++) {
		defs.push_back({ SQ_DB + 4 * i, 4 });
		defs.push_back({ CQ_DB + 4 * i, 4 });
	}
	return defs;
}

// The phase starts at 1 and flips on every lap, so a zeroed ring holds nothing valid at first.
// With 2 entries, counters 0 and 1 give 1, 2 and 3 give 0, and 4 and 5 give 1 again.
uint8_t lap_phase(uint32_t counter, uint32_t entries) { return ((counter / entries) & 1) ? 0 : 1; }

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint64_t le64(const uint8_t* p) {
	uint64_t v = 0;
	for (int i = 7; i >= 0; i--)
		v = v << 8 | p[i];
	return v;
}

} // namespace

ena_model::ena_model(uint16_t device) : regs(ena_regs()) {
	fn = nimb::host_pci_add(nimb::PCI_BUSDEVFN(0, 0, 9, 0), 0x1d0f, device, 0x020000, 0);
	nimb::host_pci_set_bar(fn, 0, BAR, 0x4000);
	regs.map_memory(0x4000);
	nimb::host_pci_map_memory(BAR, const_cast<uint8_t*>(regs.base()), 0x4000);
	regs.on_write = [this](uint32_t offset, uint64_t value) {
		if (offset == CTL) {
			// Asserting reset drops the queues, both admin counters and a held reply. The script,
			// the recorded opcodes and `next_id` survive it.
			if (value & 1) {
				regs.poke(STS, 0x08);
				sqs.clear();
				cqs.clear();
				admin_sq_head = admin_cq_tail = 0;
				late_pending = false;
			} else if (!reset_sticks) {
				regs.poke(STS, 0);
			}
		} else if (offset == AQ_DB) {
			admin_doorbell(static_cast<uint32_t>(value));
		} else if (offset >= SQ_DB && offset < SQ_DB + 4 * MAX_QUEUES) {
			// The doorbell's value and queue are ignored: `transmit` scans all transmit queues and
			// finds new descriptors by their phase.
			transmit();
		}
	};
}

bool ena_model::dma_read(uint64_t address, void* out, size_t length) {
	return heap_dma_read(address, out, length, dma_faults);
}

bool ena_model::dma_write(uint64_t address, const void* in, size_t length) {
	return heap_dma_write(address, in, length, dma_faults);
}

void ena_model::admin_doorbell(uint32_t producer) {
	if (regs.peek(AQ_CAPS) == 0 || regs.peek(ACQ_CAPS) == 0)
		return;
	uint64_t sq = regs.peek(AQ_LO) | regs.peek(AQ_HI) << 32;
	// Both counters run freely, so they are compared for inequality and only the low bit picks one
	// of the two 64-byte slots. The limit of 4 ends the loop if the producer value is far off.
	for (unsigned int n = 0; n < 4 && admin_sq_head != producer; n++) {
		uint8_t cmd[64];
		if (!dma_read(sq + (admin_sq_head & 1) * 64, cmd, sizeof(cmd)))
			return;
		// The head stays put, so a later doorbell looks at this slot again.
		if ((cmd[3] & 1) != lap_phase(admin_sq_head, 2))
			return;
		admin_sq_head++;
		opcodes.push_back(cmd[2]);
		ena_reply reply;
		if (!script.empty()) {
			reply = script.front();
			script.pop_front();
		}
		// Nothing is executed yet, so a queue the command creates does not exist until
		// `deliver_late`. One command is held at a time; another silent one replaces it.
		if (reply.kind == ena_reply::SILENT) {
			std::memcpy(late_cmd, cmd, sizeof(cmd));
			late_pending = true;
		} else if (reply.kind == ena_reply::ERROR) {
			admin_complete(cmd, reply.status, nullptr, 0, false);
		} else if (reply.kind == ena_reply::WRONG_ID) {
			admin_complete(cmd, 0, nullptr, 0, true);
		} else {
			execute(cmd);
		}
	}
}

void ena_model::deliver_late() {
	if (!late_pending)
		return;
	late_pending = false;
	execute(late_cmd);
}

// The completion goes to the slot of `admin_cq_tail`: tail 2 means slot 0 with phase 0. The result
// starts at byte 8, which leaves it 56 bytes at most. `wrong_id` adds one to the command's id byte
// so that the driver's match fails.
void ena_model::admin_complete(const uint8_t* cmd, uint8_t status, const uint8_t* result, size_t result_len,
	bool wrong_id) {
	uint64_t cq = regs.peek(ACQ_LO) | regs.peek(ACQ_HI) << 32;
	uint8_t c[64] = {};
	if (result)
		std::memcpy(c + 8, result, result_len);
	c[0] = static_cast<uint8_t>(cmd[0] + (wrong_id ? 1 : 0));
	c[2] = status;
	c[3] = lap_phase(admin_cq_tail, 2);
	uint64_t at = cq + (admin_cq_tail & 1) * 64;
	admin_cq_tail++;
	// The phase byte last.
	dma_write(at + 4, c + 4, 60);
	dma_write(at, c, 3);
	dma_write(at + 3, c + 3, 1);
}

void ena_model::execute(const uint8_t* cmd) {
	uint8_t r[56] = {};
	switch (cmd[2]) {
	case 3: {	// create completion queue
		queue q;
		q.entry_words = cmd[5];
		q.entries = cq_actual ? cq_actual : le16(cmd + 6);
		q.ring = le64(cmd + 12);
		uint16_t id = next_id++;
		if (id >= MAX_QUEUES)
			id = next_id = 1;
		cqs[id] = q;
		r[0] = static_cast<uint8_t>(id);
		r[2] = static_cast<uint8_t>(q.entries);
		uint32_t db = CQ_DB + 4 * id;
		std::memcpy(r + 8, &db, 4);
		admin_complete(cmd, 0, r, sizeof(r), false);
		return;
	}
	case 1: {	// create submission queue
		queue q;
		q.direction = cmd[4];
		q.cq = le16(cmd + 8);
		q.entries = le16(cmd + 10);
		q.ring = le64(cmd + 12);
		// An entry count of zero is refused because the count later divides the head, both for the
		// slot and for the phase.
		if (!cqs.count(q.cq) || !q.entries) {
			admin_complete(cmd, 2, nullptr, 0, false);
			return;
		}
		uint16_t id = next_id++;
		if (id >= MAX_QUEUES)
			id = next_id = 1;
		sqs[id] = q;
		r[0] = static_cast<uint8_t>(id);
		uint32_t db = SQ_DB + 4 * id;
		std::memcpy(r + 4, &db, 4);
		admin_complete(cmd, 0, r, sizeof(r), false);
		return;
	}
	case 2:
		// `erase` returns how many it removed, so an unknown id is answered with status 2.
		admin_complete(cmd, sqs.erase(le16(cmd + 4)) ? 0 : 2, nullptr, 0, false);
		return;
	case 4:
		admin_complete(cmd, cqs.erase(le16(cmd + 4)) ? 0 : 2, nullptr, 0, false);
		return;
	case 8:
		if (cmd[17] == 1) {
			std::memcpy(r + 24, mac, 6);
			std::memcpy(r + 32, &max_mtu, 4);
			admin_complete(cmd, 0, r, sizeof(r), false);
			return;
		}
		break;
	default:
		break;
	}
	admin_complete(cmd, 3, nullptr, 0, false);
}

// Entry size is counted in 4-byte words, so 2 words make an 8-byte entry. The phase bit is set
// here whatever the caller passed, and its byte is written last so the driver never sees a valid
// phase on a half-written entry. False means the queue is gone and nothing was written.
bool ena_model::cq_write(uint16_t id, const void* entry, size_t length) {
	auto it = cqs.find(id);
	if (it == cqs.end())
		return false;
	queue& q = it->second;
	uint8_t e[16] = {};
	std::memcpy(e, entry, length);
	e[3] = static_cast<uint8_t>((e[3] & ~1u) | lap_phase(q.head, q.entries));
	size_t size = q.entry_words * 4u;
	uint64_t at = q.ring + (q.head % q.entries) * size;
	q.head++;
	dma_write(at + 4, e + 4, size - 4);
	dma_write(at, e, 3);
	dma_write(at + 3, e + 3, 1);
	return true;
}

void ena_model::transmit() {
	for (auto& [id, q] : sqs) {
		if (q.direction != 0x20)
			continue;
		// At most one lap per call. While `hold_tx` is set, no descriptor is taken.
		for (unsigned int n = 0; n < q.entries && !hold_tx; n++) {
			uint8_t d[16];
			if (!dma_read(q.ring + (q.head % q.entries) * 16, d, sizeof(d)))
				return;
			if ((d[3] & 1) != lap_phase(q.head, q.entries))
				break;
			std::vector<uint8_t> frame(le16(d));
			if (!frame.empty() && !dma_read(le64(d + 8), frame.data(), frame.size()))
				return;
			q.head++;
			// With the link down the frame is lost, but its descriptor is still taken and
			// completed.
			if (link_up)
				sent.push_back(frame);
			uint8_t c[8] = {};
			cq_write(q.cq, c, sizeof(c));
		}
	}
}

void ena_model::stray_tx_completion() {
	for (auto& [id, q] : sqs) {
		if (q.direction == 0x20) {
			uint8_t c[8] = {};
			cq_write(q.cq, c, sizeof(c));
		}
	}
}

// The lowest matching id, or 0 for none; ids start at 1, so looking up 0 finds no queue.
uint16_t ena_model::rx_sq_id() const {
	for (auto& [id, q] : sqs) {
		if (q.direction == 0x40)
			return id;
	}
	return 0;
}

bool ena_model::receive(const std::vector<uint8_t>& frame) {
	auto it = sqs.find(rx_sq_id());
	if (!link_up || it == sqs.end())
		return false;
	queue& q = it->second;
	uint8_t d[16];
	if (!dma_read(q.ring + (q.head % q.entries) * 16, d, sizeof(d)))
		return false;
	if ((d[3] & 1) != lap_phase(q.head, q.entries))
		return false;
	// Too long for the buffer: the frame is dropped and the descriptor stays posted, yet the
	// answer is true because one was available.
	if (frame.size() > le16(d))
		return true;
	// The buffer is filled before the completion is tried, so data lands even when the completion
	// queue has been destroyed and the call returns false.
	dma_write(le64(d + 8), frame.data(), frame.size());
	return write_back(static_cast<uint16_t>(frame.size()));
}

bool ena_model::write_back(uint16_t length) {
	auto it = sqs.find(rx_sq_id());
	if (it == sqs.end())
		return false;
	queue& q = it->second;
	// The descriptor is used up without a look at its phase, and even if the completion then
	// fails.
	q.head++;
	uint8_t c[16] = {};
	std::memcpy(c + 4, &length, 2);
	return cq_write(q.cq, c, sizeof(c));
}

} // namespace hw_test
