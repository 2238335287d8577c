// The MT25218/MT25204 register model (see the header).  Layouts, commands
// and words as the adapter's description gives them, written out here.
#include "mt25218_model.h"

#include <cstring>

#include "drivers/bus/pci.h"
#include "harness/be_bytes.h"
#include "harness/heap_dma.h"
#include "harness/low_dma.h"

namespace hw_test {

namespace {

// HCR is a block of seven words, the last at HCR + 24. The event-queue doorbells lie 8 bytes
// apart, one for each of 64 queues.
constexpr uint32_t HCR = 0x80680, RESET_REG = 0xf0010, EQ_DB = 0x800;
// Set in the last HCR word to start a command, and cleared there when the command is done.
constexpr uint32_t GO = 0x800000;
constexpr uint32_t PD = 0x00123456;
// In the last word of a queue entry: set while the entry is the adapter's to fill, clear once it
// is the driver's to read.
constexpr uint32_t OWNER = 0x80;
// A receive scatter entry with this key ends the list.
constexpr uint32_t INVALID_KEY = 0x100;
constexpr size_t PAGE = 4096;

// Opcodes, the low 12 bits of the last HCR word. Bits 12-15 of that word hold the op modifier.
enum : uint32_t {
	QUERY_DEV_LIM = 0x003,
	QUERY_FW = 0x004,
	INIT_HCA = 0x007,
	CLOSE_HCA = 0x008,
	INIT_PORT = 0x009,
	CLOSE_PORT = 0x00a,
	SW2HW_MPT = 0x00d,
	MAP_EQ = 0x012,
	SW2HW_EQ = 0x013,
	HW2SW_EQ = 0x014,
	SW2HW_CQ = 0x016,
	HW2SW_CQ = 0x017,
	RST2INIT = 0x019,
	INIT2RTR = 0x01a,
	RTR2RTS = 0x01b,
	RTS2RTS = 0x01c,
	TO_RESET = 0x021,
	CONF_SPECIAL_QP = 0x023,
	MAD_IFC = 0x024,
	READ_MGM = 0x025,
	WRITE_MGM = 0x026,
	MGID_HASH = 0x027,
	RUN_FW = 0xff6,
	DISABLE_LAM = 0xff8,
	UNMAP_ICM = 0xff9,
	MAP_ICM = 0xffa,
	UNMAP_ICM_AUX = 0xffb,
	MAP_ICM_AUX = 0xffc,
	SET_ICM_SIZE = 0xffd,
	UNMAP_FA = 0xffe,
	MAP_FA = 0xfff,
};

constexpr uint8_t STATUS_BAD = 0x01;

uint32_t be32(const uint8_t* p, size_t at) { return hw_test::be32(p + at); }
void put32(uint8_t* p, size_t at, uint32_t v) { put_be32(p + at, v); }

// Position of the highest set bit, counted from 1, and 0 for 0, where __builtin_clz is undefined.
// For a power of two n, fls(n - 1) is log2(n): fls(7) is 3, while fls(8) is 4.
unsigned int fls(uint32_t x) { return x ? 32u - static_cast<unsigned int>(__builtin_clz(x)) : 0; }

std::string hex(uint32_t v) {
	char text[16];
	snprintf(text, sizeof(text), "0x%08x", v);
	return text;
}

std::vector<reg_def> bar0_regs() {
	std::vector<reg_def> defs;
	for (uint32_t i = 0; i < 7; i++)
		defs.push_back({ .offset = HCR + 4 * i, .width = 4 });
	defs.push_back({ .offset = RESET_REG, .width = 4 });
	for (uint32_t i = 0; i < 64; i++)
		defs.push_back({ .offset = EQ_DB + 8 * i, .width = 4 });
	return defs;
}

} // namespace

// Puts the device on the host's PCI bus, backs both BARs with memory and hooks their writes. fn
// has to be set before reset() runs, as the port models take their device id from its
// configuration space.
mt25218_model::mt25218_model(uint16_t device)
	: bar0(bar0_regs()), bar2({ { .offset = 0x1010, .width = 4 }, { .offset = 0x1014, .width = 4 } }) {
	fn = nimb::host_pci_add(nimb::PCI_BUSDEVFN(0, 0, 12, 0), 0x15b3, device, 0x0c0600, 0);
	nimb::host_pci_set_bar(fn, 0, BAR0 | nimb::PCI_BASE_ADDRESS_MEM_TYPE_64, BAR0_SIZE);
	nimb::host_pci_set_bar(fn, 2, BAR2 | nimb::PCI_BASE_ADDRESS_MEM_TYPE_64, BAR2_SIZE);
	bar0.map_memory(BAR0_SIZE);
	bar2.map_memory(BAR2_SIZE);
	nimb::host_pci_map_memory(BAR0, const_cast<uint8_t*>(bar0.base()), BAR0_SIZE);
	nimb::host_pci_map_memory(BAR2, const_cast<uint8_t*>(bar2.base()), BAR2_SIZE);
	// The registers are big-endian, hence the swap. A command runs inside the write of the word
	// carrying GO, so the driver must have written the other six words by then.
	bar0.on_write = [this](uint32_t offset, uint64_t value) {
		uint32_t v = __builtin_bswap32(static_cast<uint32_t>(value));
		if (offset == HCR + 24 && (v & GO))
			command();
		else if (offset == RESET_REG && v == 1)
			reset();
		else if (offset >= EQ_DB && offset < EQ_DB + 0x200) {
			if (!eq.live || (offset - EQ_DB) / 8 != eq.eqn)
				note("an event-queue doorbell for no queue: " + hex(offset));
			else
				eq.consumer = v;
		}
	};
	// A send doorbell is two writes. The first is only remembered; the second, to 0x1014, starts
	// the send with whatever first word was stored last.
	bar2.on_write = [this](uint32_t offset, uint64_t value) {
		uint32_t v = __builtin_bswap32(static_cast<uint32_t>(value));
		if (offset == 0x1010) {
			uar_word0 = v;
		} else {
			// The second word holds the queue pair above bit 8 and the descriptor size in its low
			// six bits; the first holds the counter in bits 8-23. So 0x0100050a followed by
			// 0x00041205 means counter 5, queue pair 0x412, size 5.
			uint32_t qpn = v >> 8;
			auto it = qps.find(qpn);
			uint32_t counter = (uar_word0 >> 8) & 0xffff;
			if ((uar_word0 & ~0xffff00u) != 0x0100000a)
				note("send doorbell word 0x10 " + hex(uar_word0));
			else if (it == qps.end())
				note("send doorbell for no queue pair " + hex(qpn));
			else
				send_wqe(qpn, it->second, counter, v & 0x3f);
		}
	};
	reset();
}

mt25218_model::~mt25218_model() = default;

void mt25218_model::note(const std::string& what) { wrong.push_back(what); }

// Compares one big-endian word and notes a difference. Callers gather results with ok &=, which
// does not short-circuit, so one bad structure can report several wrong words.
bool mt25218_model::check(const uint8_t* mbox, size_t at, uint32_t want, const char* what) {
	uint32_t got = be32(mbox, at);
	if (got == want)
		return true;
	note(std::string(what) + " word " + hex(static_cast<uint32_t>(at)) + ": " + hex(got) + ", not " + hex(want));
	return false;
}

// Back to the power-on state: firmware stopped, nothing mapped, no queues, new port models. The
// command log, the notes and the fault counts are kept, so a test sees them across a reset the
// driver makes.
void mt25218_model::reset() {
	running = hca_up = mpt = false;
	fa_mapped = aux_mapped = icm_size = 0;
	icm.clear();
	cqs.clear();
	qps.clear();
	eq = {};
	smi_set = gsi_set = false;
	lkey = 0;
	for (auto& e : mgm)
		e.fill(0);
	for (unsigned int p = 0; p < 2; p++) {
		port_up[p] = false;
		ib_port_model_config c;
		const uint8_t node[8] = { 0x00, 0x02, 0xc9, 0x02, 0x00, 0x25, 0x18, 0x00 };
		std::memcpy(c.node_guid, node, 8);
		std::memcpy(c.system_image_guid, node, 8);
		std::memcpy(c.port_guid, node, 8);
		c.port_guid[7] = static_cast<uint8_t>(1 + p);
		c.port_number = static_cast<uint8_t>(1 + p);
		c.ports = 2;
		// The PCI device id, little-endian at byte 2 of the configuration space.
		c.device_id = fn ? static_cast<uint16_t>(fn->config[2] | fn->config[3] << 8) : 0;
		c.vendor_id = 0x0002c9;
		c.description = "MT25218 model";
		ports[p] = std::make_unique<ib_port_model>(c);
		ports[p]->port_changed = [this, p] { port_event(p + 1); };
		ports[p]->datagram_received = [this, p](const ib_model_datagram& d) { datagram(p + 1, d); };
		// deliver() returns nothing, so whether a receive descriptor was used up is read from the
		// consumer counter. False tells the port model that the message was not taken.
		ports[p]->rc_received = [this, p](uint32_t qpn, const uint8_t* data, size_t len) {
			auto it = qps.find(qpn);
			if (it == qps.end())
				return false;
			uint32_t before = it->second.recv_consumer;
			deliver(p + 1, qpn, nullptr, data, len, 0, 0, 0);
			return it->second.recv_consumer != before;
		};
		// The region spans all memory at the processor's addresses,
		// which here are the test program's: a live heap block or memory
		// the driver holds for the device (heap_dma.h).
		ports[p]->rdma_write = [this](uint32_t rkey, uint64_t va, const uint8_t* data, size_t len) {
			return mpt && rkey == lkey && heap_dma_write(va, data, len, dma_faults);
		};
		ports[p]->rdma_read = [this](uint32_t rkey, uint64_t va, uint8_t* data, size_t len) {
			return mpt && rkey == lkey && heap_dma_read(va, data, len, dma_faults);
		};
	}
}

bool mt25218_model::read(uint64_t address, void* out, size_t len) { return low_dma_read(address, out, len, dma_faults); }

bool mt25218_model::write(uint64_t address, const void* in, size_t len) {
	return low_dma_write(address, in, len, dma_faults);
}

// Finds the chunk with the greatest start not above virt, then checks that the range ends inside
// it. A range running over into the next chunk fails even if the two adjoin: with chunks of 0x4000
// at 0 and at 0x4000, 8 bytes at 0x3ffc are refused.
bool mt25218_model::icm_address(uint64_t virt, size_t len, uint64_t* phys) const {
	auto it = icm.upper_bound(virt);
	if (it == icm.begin())
		return false;
	--it;
	if (virt + len > it->first + it->second.second)
		return false;
	*phys = it->second.first + (virt - it->first);
	return true;
}

// Word 0 or 1 of a doorbell record, through the ICM the page is mapped at.
uint32_t mt25218_model::record(uint32_t index, unsigned int word) const {
	layout ly = expected_layout();
	uint64_t phys;
	// Stays zero when the record is not mapped or not reachable, so the caller reads an empty
	// record.
	uint8_t w[4] = {};
	if (!icm_address(ly.db_rec + 8 * index + 4 * word, 4, &phys))
		return 0;
	auto* host = static_cast<uint8_t*>(low_dma_translate(phys, 4));
	if (host)
		std::memcpy(w, host, 4);
	return be32(w, 0);
}

// A fresh record has its counter, word 0, at zero and its owner in word 1: queue pair 0x412 with
// type 3 is 0x41260.
bool mt25218_model::record_holds(uint32_t index, uint32_t number, uint32_t type) {
	uint32_t want = number << 8 | type << 5;
	if (record(index, 1) == want && record(index, 0) == 0)
		return true;
	note("doorbell record " + std::to_string(index) + ": " + hex(record(index, 1)) + ", not " + hex(want));
	return false;
}

// Works out where the driver must place each context table, from the same limits QUERY_DEV_LIM
// reports. SET_ICM_SIZE, INIT_HCA and the doorbell-record lookups all hold the driver to this
// result, so a change to the order or rounding here changes what they accept.
mt25218_model::layout mt25218_model::expected_layout() const {
	layout ly{};
	uint32_t qps_reserved = 1u << log_reserved_qps, srqs = 1u << log_reserved_srqs, ees = 1u << log_reserved_ees;
	uint32_t cqs_reserved = 1u << log_reserved_cqs, mtts = 1u << log_reserved_mtts, mrws = 1u << log_reserved_mrws;
	uint32_t rdbs = 1u << log_reserved_rdbs;
	// fls(x) is the log of the smallest power of two above x. With 16 reserved, 16 + 12 = 28 gives
	// 5, a table of 32. The sizes taken from a count less one come out as exactly the reserved
	// count.
	ly.log_qps = fls(qps_reserved + 12);
	ly.log_srqs = fls(srqs - 1);
	ly.log_ees = fls(ees - 1);
	ly.log_cqs = fls(cqs_reserved + 7);
	ly.log_eqs = fls(reserved_eqs + 63);
	ly.log_mtts = fls(mtts - 1);
	ly.log_mpts = fls(mrws);
	ly.log_rdbs = fls(rdbs + 12);
	ly.log_uars = fls(reserved_uars);
	uint64_t end = 0;
	// Places a table at the next multiple of its own length and moves end past it. With end at
	// 0x3000, a table of 0x2000 starts at 0x4000 and end becomes 0x6000. A zero length takes no
	// room and avoids the division by zero.
	auto next = [&end](uint64_t len) {
		uint64_t at = len ? (end + len - 1) / len * len : end;
		end = at + len;
		return at;
	};
	// The order of these calls is the order of the tables in memory, since each continues from the
	// end the one before left.
	ly.qpc = next(uint64_t{ qpc_size } << ly.log_qps);
	ly.eqpc = next(uint64_t{ eqpc_size } << ly.log_qps);
	ly.cqc = next(uint64_t{ cqc_size } << ly.log_cqs);
	ly.eqc = next(uint64_t{ eqc_size } << ly.log_eqs);
	ly.eec = next(uint64_t{ eec_size } << ly.log_ees);
	ly.srqc = next(uint64_t{ srqc_size } << ly.log_srqs);
	ly.mpt = next(uint64_t{ mpt_size } << ly.log_mpts);
	ly.rdb = next(uint64_t{ 32 } << ly.log_rdbs);
	ly.eeec = next(uint64_t{ eeec_size } << ly.log_ees);
	// The multicast table is 512 bytes on a 512-byte boundary, placed by hand rather than through
	// next().
	ly.mc = (end + 511) / 512 * 512;
	end = ly.mc + 512;
	ly.mtt = next(uint64_t{ mtt_size } << ly.log_mtts);
	ly.uar_scratch = next(uint64_t{ uar_scratch_size } << ly.log_uars);
	ly.len = (end + PAGE - 1) / PAGE * PAGE;
	// The doorbell pages follow the tables, aligned to their total size, and the driver's own page
	// comes after the reserved ones. With one reserved, log_uars is 1 and the area two pages: a
	// len of 0x5000 puts uar_context at 0x6000 and db_rec at 0x7000.
	uint64_t uars = (uint64_t{ 1 } << ly.log_uars) * PAGE;
	ly.uar_context = (ly.len + uars - 1) / uars * uars;
	ly.db_rec = ly.uar_context + uint64_t{ reserved_uars } * PAGE;
	return ly;
}

// A chunk entry: virtual and physical addresses aligned to its size.
uint8_t mt25218_model::map_chunk(uint64_t in_param, uint64_t* mapped, bool icm_table) {
	uint8_t c[16];
	if (!read(in_param, c, sizeof(c)))
		return STATUS_BAD;
	uint64_t virt = uint64_t{ be32(c, 0) } << 32 | be32(c, 4);
	uint32_t low = be32(c, 12);
	// The low 12 bits of the last word give the size as a power of two of 4096-byte pages: 0 is
	// one page, 1 is 8192 bytes.
	unsigned int log_size = (low & 0xfff) + 12;
	uint64_t phys = uint64_t{ be32(c, 8) } << 32 | (low & ~0xfffu);
	uint64_t size = uint64_t{ 1 } << log_size;
	if ((virt & 0xfff) || (virt & (size - 1)) || (phys & (size - 1)) || log_size > 40) {
		note("a chunk entry not aligned to its size: virtual " + hex(static_cast<uint32_t>(virt)));
		return STATUS_BAD;
	}
	// Every page must be reachable memory before anything is recorded, so a failed command leaves
	// the mappings and the total as they were.
	for (uint64_t at = 0; at < size; at += PAGE) {
		if (!low_dma_translate(phys + at, PAGE)) {
			dma_faults++;
			return STATUS_BAD;
		}
	}
	// Only ICM chunks are looked up again by address. For the firmware and auxiliary areas the
	// running total is enough.
	if (icm_table)
		icm[virt] = { phys, size };
	*mapped += size;
	return 0;
}

// Executes what stands in the seven HCR words and puts the result back into them, all within the
// driver's register write.
void mt25218_model::command() {
	uint32_t w[7];
	for (uint32_t i = 0; i < 7; i++)
		w[i] = __builtin_bswap32(static_cast<uint32_t>(bar0.peek(HCR + 4 * i)));
	uint32_t opcode = w[6] & 0xfff, op_mod = (w[6] >> 12) & 0xf;
	// Logged before the command runs, so failed ones appear too. MAD_IFC with op modifier 3 is
	// 0x3024.
	commands.push_back(opcode | op_mod << 12);
	if (w[5] != 0)
		note("command word 5 " + hex(w[5]));
	// Starts as the output parameter itself, so a command without an inline result hands those two
	// words back unchanged.
	uint64_t out_inline = uint64_t{ w[3] } << 32 | w[4];
	// A failure a test asks for skips run() altogether: the status comes back and the model's
	// state does not move.
	uint8_t status = fail_opcode == opcode ? fail_status
		: run(opcode, op_mod, uint64_t{ w[0] } << 32 | w[1], w[2], uint64_t{ w[3] } << 32 | w[4], &out_inline);
	bar0.poke(HCR + 12, __builtin_bswap32(static_cast<uint32_t>(out_inline >> 32)));
	bar0.poke(HCR + 16, __builtin_bswap32(static_cast<uint32_t>(out_inline)));
	// Written after the result words: status in the top byte, GO clear, which is what a polling
	// driver waits for.
	bar0.poke(HCR + 24, __builtin_bswap32(uint32_t{ status } << 24 | (w[6] & ~GO & 0xffffff)));
}

// Carries out one command and returns its status, 0 or STATUS_BAD. Both buffers start zeroed, so
// output words a case does not set reach the driver as zero.
uint8_t mt25218_model::run(uint32_t opcode, uint32_t op_mod, uint64_t in_param, uint32_t in_mod, uint64_t out_param,
	uint64_t* out_inline) {
	uint8_t in[512] = {};
	uint8_t out[512] = {};
	auto in_mailbox = [&](size_t len) { return read(in_param, in, len); };
	auto out_mailbox = [&](size_t len) { return write(out_param, out, len); };
	auto need_fw = [&]() {
		if (!running)
			note("command " + hex(opcode) + " with the firmware stopped");
		return running;
	};
	switch (opcode) {
	// Answered with the firmware stopped, since the driver needs the page count before it can map
	// the firmware area.
	case QUERY_FW:
		put32(out, 0, firmware_pages << 16);
		put32(out, 0x48, static_cast<uint32_t>(EQ_DOORBELLS >> 32));
		put32(out, 0x4c, static_cast<uint32_t>(EQ_DOORBELLS));
		return out_mailbox(256) ? 0 : STATUS_BAD;
	case DISABLE_LAM:
		// A wrong modifier here, as in MAP_FA below, is noted but does not fail the command.
		if (op_mod != 1)
			note("0xff8 with op mod " + std::to_string(op_mod));
		return out_mailbox(32) ? 0 : STATUS_BAD;
	case MAP_FA:
		if (in_mod != 1)
			note("MAP_FA input modifier " + hex(in_mod));
		return map_chunk(in_param, &fa_mapped, false);
	case RUN_FW:
		// fa_mapped adds up over several MAP_FA commands, and together they must cover
		// firmware_pages pages.
		if (fa_mapped < uint64_t{ firmware_pages } * PAGE) {
			note("RUN_FW with the firmware area not mapped");
			return STATUS_BAD;
		}
		running = true;
		return 0;
	case UNMAP_FA:
		// The driver has to send CLOSE_HCA before it may take the firmware's memory away.
		if (hca_up) {
			note("UNMAP_FA with the adapter initialised");
			return STATUS_BAD;
		}
		running = false;
		fa_mapped = 0;
		return 0;
	case QUERY_DEV_LIM:
		if (!need_fw())
			return STATUS_BAD;
		// These are the limits expected_layout() computes from. A field moved here without the
		// other side sends the driver to a different layout.
		put32(out, 0x10, log_reserved_qps << 8);
		put32(out, 0x14, log_reserved_srqs << 28 | log_reserved_ees << 8);
		put32(out, 0x18, log_reserved_cqs << 8);
		put32(out, 0x1c, reserved_eqs << 8);
		put32(out, 0x20, log_reserved_mtts << 28 | log_reserved_mrws << 8);
		put32(out, 0x2c, log_reserved_rdbs << 28);
		put32(out, 0x48, reserved_uars << 28);
		put32(out, 0x80, eec_size << 16 | qpc_size);
		put32(out, 0x84, eeec_size << 16 | eqpc_size);
		put32(out, 0x88, eqc_size << 16 | cqc_size);
		put32(out, 0x8c, srqc_size << 16 | uar_scratch_size);
		put32(out, 0x90, mtt_size << 16 | mpt_size);
		return out_mailbox(256) ? 0 : STATUS_BAD;
	case SET_ICM_SIZE:
		// The size must match the expected layout to the byte. The answer, the number of auxiliary
		// pages, goes back inline and not through a mailbox.
		if (!need_fw() || (in_param & (PAGE - 1)) || in_param != expected_layout().len) {
			note("SET_ICM_SIZE " + hex(static_cast<uint32_t>(in_param)));
			return STATUS_BAD;
		}
		icm_size = in_param;
		*out_inline = aux_pages;
		return 0;
	case MAP_ICM_AUX:
		return need_fw() ? map_chunk(in_param, &aux_mapped, false) : STATUS_BAD;
	case UNMAP_ICM_AUX:
		aux_mapped = 0;
		return 0;
	case MAP_ICM: {
		// This total is dropped: INIT_HCA adds up coverage from the icm map itself.
		uint64_t mapped = 0;
		return need_fw() ? map_chunk(in_param, &mapped, true) : STATUS_BAD;
	}
	case UNMAP_ICM: {
		// Removes the chunks that start inside the range. One that starts before it stays whole,
		// even if it reaches in.
		uint64_t end = in_param + uint64_t{ in_mod } * PAGE;
		for (auto it = icm.begin(); it != icm.end();) {
			if (it->first >= in_param && it->first < end)
				it = icm.erase(it);
			else
				++it;
		}
		return 0;
	}
	case INIT_HCA: {
		if (!need_fw() || !in_mailbox(512))
			return STATUS_BAD;
		layout ly = expected_layout();
		// Counts chunks below the end of the tables only; the doorbell page lies above and is
		// looked up on its own further down.
		uint64_t covered = 0;
		for (const auto& [virt, chunk] : icm) {
			if (virt < ly.len)
				covered += chunk.second;
		}
		if (aux_mapped < uint64_t{ aux_pages } * PAGE || covered < ly.len) {
			note("INIT_HCA before the ICM and its auxiliary area are mapped");
			return STATUS_BAD;
		}
		bool ok = true;
		// Tables start at multiples of their size, which leaves the low bits free to carry the log
		// of the entry count.
		struct {
			size_t at;
			uint64_t want;
		} words[] = {
			{ 0x34, ly.qpc | ly.log_qps }, { 0x44, ly.eec | ly.log_ees }, { 0x4c, ly.srqc | ly.log_srqs },
			{ 0x54, ly.cqc | ly.log_cqs }, { 0x64, ly.eqpc }, { 0x74, ly.eeec }, { 0x84, ly.eqc | ly.log_eqs },
			{ 0x94, ly.rdb }, { 0xc4, ly.mc }, { 0xd0, 6 }, { 0xd4, 8 }, { 0xd8, 3 }, { 0xf4, ly.mpt },
			{ 0xf8, ly.log_mpts }, { 0x104, ly.mtt }, { 0x128, ly.log_uars << 8 }, { 0x134, ly.uar_scratch },
			{ 0x13c, ly.uar_context },
		};
		for (const auto& word : words)
			ok &= check(in, word.at, static_cast<uint32_t>(word.want), "INIT_HCA");
		// The doorbell page, mapped at its place, with its fixed record.
		uint64_t phys;
		// The page and its fixed record, index 21, have to be in place before the command, as they
		// are read here.
		if (!icm_address(ly.db_rec, PAGE, &phys)) {
			note("INIT_HCA without the doorbell page mapped");
			ok = false;
		} else if (!record_holds(21, 0, 7)) {
			ok = false;
		}
		if (!ok)
			return STATUS_BAD;
		hca_up = true;
		return 0;
	}
	case CLOSE_HCA:
		hca_up = false;
		return 0;
	case SW2HW_MPT: {
		if (!hca_up || !in_mailbox(64))
			return STATUS_BAD;
		// The driver must take the first entry after the reserved ones.
		uint32_t index = 1u << log_reserved_mrws;
		bool ok = in_mod == index;
		ok &= check(in, 0x00, 0x00007f00, "memory region");
		ok &= check(in, 0x08, 0x77000000 | index, "memory region");
		ok &= check(in, 0x0c, 0x10123456, "memory region");
		ok &= check(in, 0x18, 0xffffffff, "memory region");
		ok &= check(in, 0x1c, 0xffffffff, "memory region");
		// Words with a value of their own are checked above; the rest of the 64 bytes must be
		// zero.
		for (size_t at = 0x04; at < 64; at += 4) {
			if (at != 0x08 && at != 0x0c && at != 0x18 && at != 0x1c)
				ok &= check(in, at, 0, "memory region");
		}
		if (!ok)
			return STATUS_BAD;
		mpt = true;
		// The same two parts as word 0x08, turned round: for index 0x10 that word is 0x77000010
		// and the key 0x1077. Descriptors and queue contexts are checked against this key from now
		// on.
		lkey = index << 8 | 0x77;
		return 0;
	}
	case SW2HW_EQ: {
		if (!mpt || !in_mailbox(64))
			return STATUS_BAD;
		bool ok = in_mod == reserved_eqs;
		ok &= check(in, 0x00, 0x00000a00, "event queue");
		ok &= check(in, 0x0c, 0x02000000, "event queue");
		ok &= check(in, 0x18, PD, "event queue");
		ok &= check(in, 0x1c, lkey, "event queue");
		eq.entries = uint64_t{ be32(in, 4) } << 32 | be32(in, 8);
		eq.size = 4;
		uint8_t entries[4 * 32];
		// A failed read clears ok, and the loop condition then keeps the unfilled buffer from
		// being compared.
		if (!read(eq.entries, entries, sizeof(entries)) || (eq.entries & 31))
			ok = false;
		for (unsigned int i = 0; ok && i < 4; i++)
			ok &= check(entries, i * 32 + 28, OWNER, "event queue entry");
		if (!ok)
			return STATUS_BAD;
		eq.live = true;
		eq.eqn = in_mod;
		eq.producer = eq.consumer = 0;
		return 0;
	}
	case MAP_EQ: {
		bool unmap = in_mod & 0x80000000u;
		if (!eq.live || (in_mod & 0x7fffffff) != eq.eqn) {
			note("MAP_EQ for no queue");
			return STATUS_BAD;
		}
		// Mapping asks for every event, while unmapping names bit 9 alone, the event type
		// port_event() writes.
		if (in_param != (unmap ? 0x200 : ~uint64_t{ 0 })) {
			note("MAP_EQ mask " + hex(static_cast<uint32_t>(in_param)));
			return STATUS_BAD;
		}
		eq.mapped = !unmap;
		return 0;
	}
	case HW2SW_EQ:
		if (!eq.live || in_mod != eq.eqn || op_mod != 1)
			return STATUS_BAD;
		// From here on port events are dropped, as the queue is no longer live.
		eq = {};
		return out_mailbox(64) ? 0 : STATUS_BAD;
	case CONF_SPECIAL_QP:
		if (!hca_up)
			return STATUS_BAD;
		// Four numbers from special_base(): the first two are the SMI pair, the next two the GSI
		// pair, one of each per port.
		if (op_mod == 0 && in_mod == special_base()) {
			smi_base = in_mod;
			smi_set = true;
			return 0;
		}
		if (op_mod == 1 && in_mod == special_base() + 2) {
			gsi_base = in_mod;
			gsi_set = true;
			return 0;
		}
		note("CONF_SPECIAL_QP op mod " + std::to_string(op_mod) + " at " + hex(in_mod));
		return STATUS_BAD;
	case INIT_PORT: {
		if (!hca_up || (in_mod != 1 && in_mod != 2) || !in_mailbox(256))
			return STATUS_BAD;
		bool ok = check(in, 0x00, 0x00004310, "INIT_PORT");
		ok &= check(in, 0x04, 1, "INIT_PORT");
		ok &= check(in, 0x08, 0x40, "INIT_PORT");
		if (!ok)
			return STATUS_BAD;
		port_up[in_mod - 1] = true;
		ports[in_mod - 1]->link_up();
		return 0;
	}
	case CLOSE_PORT:
		if (in_mod != 1 && in_mod != 2)
			return STATUS_BAD;
		port_up[in_mod - 1] = false;
		ports[in_mod - 1]->link_down();
		return 0;
	// Needs the firmware running but not INIT_HCA, so the driver can ask a port for its data
	// early.
	case MAD_IFC: {
		if (!running || op_mod != 3 || (in_mod != 1 && in_mod != 2) || !in_mailbox(512))
			return STATUS_BAD;
		for (size_t at = 256; at < 512; at++) {
			if (in[at]) {
				note("MAD_IFC input beyond the MAD not zero");
				return STATUS_BAD;
			}
		}
		// With no answer from the port model, the MAD's own status becomes 0x000c, InfiniBand's
		// code for an unsupported method and attribute. The command itself still succeeds.
		if (!ports[in_mod - 1]->local_mad(in, out)) {
			out[4] = 0;
			out[5] = 0x0c;
		}
		return out_mailbox(512) ? 0 : STATUS_BAD;
	}
	case SW2HW_CQ: {
		if (!mpt || !in_mailbox(64))
			return STATUS_BAD;
		uint32_t first = 1u << log_reserved_cqs;
		// Wraps to a large value when in_mod is below first; the next line refuses both cases.
		uint32_t index = in_mod - first;
		bool ok = in_mod >= first && index < 8;
		ok &= check(in, 0x00, 0x00000a00, "completion queue");
		// The size is the driver's choice, so it is read first and put into the expected word,
		// leaving the low 24 bits as what is really checked.
		uint32_t log = be32(in, 0x0c) >> 24;
		ok &= check(in, 0x0c, log << 24 | reserved_uars, "completion queue");
		ok &= check(in, 0x14, eq.eqn, "completion queue");
		ok &= check(in, 0x18, PD, "completion queue");
		ok &= check(in, 0x1c, lkey, "completion queue");
		ok &= check(in, 0x30, in_mod, "completion queue");
		ok &= check(in, 0x34, 511 - index, "completion queue");
		ok &= check(in, 0x38, index, "completion queue");
		// Two doorbell records per queue, one from each end of the page: index 2 uses records 509
		// and 2.
		ok &= record_holds(511 - index, in_mod, 1);
		ok &= record_holds(index, in_mod, 2);
		cq_state cq;
		cq.entries = uint64_t{ be32(in, 4) } << 32 | be32(in, 8);
		cq.size = 1u << log;
		cq.ci_record = 511 - index;
		std::vector<uint8_t> entries(size_t{ cq.size } * 32);
		if (!ok || (cq.entries & 31) || !read(cq.entries, entries.data(), entries.size()))
			return STATUS_BAD;
		// The driver must hand over the whole ring, or complete() would find entries it may not
		// fill.
		for (uint32_t i = 0; i < cq.size; i++) {
			if (!check(entries.data(), i * 32 + 28, OWNER, "completion entry"))
				return STATUS_BAD;
		}
		cqs[in_mod] = cq;
		return 0;
	}
	case HW2SW_CQ:
		if (!cqs.erase(in_mod))
			return STATUS_BAD;
		return out_mailbox(64) ? 0 : STATUS_BAD;
	case RST2INIT:
	case INIT2RTR:
	case RTR2RTS:
	case RTS2RTS:
		if (!hca_up || !in_mailbox(512))
			return STATUS_BAD;
		return qp_context(opcode, in_mod, in);
	case TO_RESET: {
		auto it = qps.find(in_mod);
		if (op_mod != 3 || it == qps.end())
			return STATUS_BAD;
		// The port model forgets the connection before the entry goes, because the port number is
		// read from that entry.
		ports[it->second.port - 1]->rc_disconnect(in_mod);
		qps.erase(it);
		return 0;
	}
	case MGID_HASH: {
		if (!hca_up || !in_mailbox(16))
			return STATUS_BAD;
		// XORs the 16 GID bytes and keeps three bits, giving one of eight group entries. The
		// result is returned inline.
		uint8_t h = 0;
		for (size_t i = 0; i < 16; i++)
			h ^= in[i];
		*out_inline = h & 7;
		return 0;
	}
	case READ_MGM:
		if (!hca_up || in_mod >= mgm.size())
			return STATUS_BAD;
		std::memcpy(out, mgm[in_mod].data(), 64);
		return out_mailbox(64) ? 0 : STATUS_BAD;
	case WRITE_MGM:
		if (!hca_up || in_mod >= mgm.size() || !in_mailbox(64))
			return STATUS_BAD;
		std::memcpy(mgm[in_mod].data(), in, 64);
		return 0;
	default:
		note("unknown command " + hex(opcode));
		return STATUS_BAD;
	}
}

// Checks the context of a state change and stores what sending and receiving need. RST2INIT
// creates the queue pair; the other three look it up and demand the state before theirs. A failed
// check leaves the state where it was.
uint8_t mt25218_model::qp_context(uint32_t opcode, uint32_t qpn, const uint8_t* in) {
	const char* what = "queue pair context";
	bool ok = true;
	if (opcode == RST2INIT) {
		qp_state qp;
		uint32_t service = be32(in, 0x08) >> 16;
		qp.service = service;
		qp.port = be32(in, 0x28) >> 24;
		ok &= service == 0 || service == 3 || service == 7;
		ok &= qp.port == 1 || qp.port == 2;
		ok &= check(in, 0x08, service << 16 | 0x1900, what);
		// Ring sizes are the driver's choice and come as logs. In 0x00121b00 bits 19-23 are 2,
		// four receive descriptors, and bits 11-15 are 3, eight send descriptors; the rest of the
		// word is fixed.
		uint32_t sizes = be32(in, 0x10);
		qp.recv_wqes = 1u << ((sizes >> 19) & 0x1f);
		qp.send_wqes = 1u << ((sizes >> 11) & 0x1f);
		ok &= check(in, 0x10, (sizes & 0x00f80000) | 2u << 16 | (sizes & 0xf800) | 3u << 8, what);
		ok &= check(in, 0x14, reserved_uars, what);
		ok &= check(in, 0x6c, PD, what);
		ok &= check(in, 0x74, lkey, what);
		ok &= check(in, 0x78, 0x00000008, what);
		ok &= check(in, 0x98, 0x0000e008, what);
		// One upper half serves both rings, so they must lie in the same 4 GB.
		uint32_t high = be32(in, 0x70);
		qp.send_ring = uint64_t{ high } << 32 | be32(in, 0x88);
		qp.recv_ring = uint64_t{ high } << 32 | be32(in, 0xa8);
		qp.send_cq = be32(in, 0x84);
		qp.recv_cq = be32(in, 0xa4);
		qp.send_record = be32(in, 0x8c);
		qp.recv_record = be32(in, 0xac);
		ok &= cqs.count(qp.send_cq) && cqs.count(qp.recv_cq);
		// Special queue pairs are the configured ones; the others
		// ordinary numbers past them.
		uint32_t number = qpn & ~0xfff000u;
		// Offset from the first special number, with bits 12-23 of the queue pair number left out.
		// Special pairs get 0-3 and ordinary ones 4-11.
		uint32_t k = number - special_base();
		bool special = service == 7;
		ok &= special ? (smi_set && gsi_set && number < special_base() + 4)
			      : (number >= special_base() + 4 && number < special_base() + 12);
		// Sends use records 8-19 and receives 503 down to 492. This keeps clear of the completion
		// queues' 0-7 and 504-511 and of the fixed record 21.
		ok &= qp.send_record == 8 + k && qp.recv_record == 503 - k;
		ok &= record_holds(qp.send_record, qpn, 3);
		ok &= record_holds(qp.recv_record, qpn, 4);
		if (!ok) {
			note("RST2INIT of " + hex(qpn));
			return STATUS_BAD;
		}
		qps[qpn] = qp;
		return 0;
	}
	auto it = qps.find(qpn);
	if (it == qps.end())
		return STATUS_BAD;
	qp_state& qp = it->second;
	uint32_t k = (qpn & ~0xfff000u) - special_base();
	if (opcode == INIT2RTR) {
		ok &= qp.state == 1;
		ok &= check(in, 0x10, 0x9f000000, what);
		ok &= check(in, 0x78, 0x00070000, what);
		ok &= (be32(in, 0x2c) >> 16) == 0xe000;
		uint32_t rate = (be32(in, 0x30) >> 8) & 0xff;
		ok &= check(in, 0x30, rate << 8 | 0x70000000, what);
		// Entries of this table are 32 bytes, so the index past the reserved ones is shifted by 5
		// to make an offset.
		ok &= check(in, 0xa0, (k + (1u << log_reserved_rdbs)) << 5, what);
		qp.dest_qpn = be32(in, 0x1c);
		qp.dlid = static_cast<uint16_t>(be32(in, 0x2c));
		std::memcpy(qp.dgid, in + 0x38, 16);
		qp.recv_psn = be32(in, 0x9c);
		if (!ok)
			return STATUS_BAD;
		qp.state = 2;
		return 0;
	}
	if (opcode == RTR2RTS) {
		ok &= qp.state == 2;
		ok &= check(in, 0x2c, 0xe0000000, what);
		ok &= check(in, 0x30, 0x70000000, what);
		ok &= check(in, 0x78, 0x00070010, what);
		qp.send_psn = be32(in, 0x80);
		if (!ok)
			return STATUS_BAD;
		qp.state = 3;
		// Only a reliable connection is announced to the port model, and only now: the receive
		// sequence number came with INIT2RTR, the send one with this command.
		if (qp.service == 0) {
			ib_model_rc_path path;
			path.qpn = qpn;
			path.dlid = qp.dlid;
			path.dest_qpn = qp.dest_qpn;
			path.send_psn = qp.send_psn;
			path.recv_psn = qp.recv_psn;
			ports[qp.port - 1]->rc_connect(path);
		}
		return 0;
	}
	// Ready to send again: only the Q_Key, by the optional-parameter mask.
	ok &= qp.state == 3 && check(in, 0x00, 0x00000020, what);
	if (!ok)
		return STATUS_BAD;
	qp.qkey = be32(in, 0xb0);
	return 0;
}

// A completion into the queue's next entry, if the driver gave it back.
bool mt25218_model::complete(uint32_t cqn, const uint8_t* cqe) {
	auto it = cqs.find(cqn);
	if (it == cqs.end())
		return false;
	cq_state& cq = it->second;
	// producer runs freely and is masked, which needs a ring size that is a power of two.
	uint64_t at = cq.entries + uint64_t{ cq.producer & (cq.size - 1) } * 32;
	uint8_t entry[32];
	if (!read(at, entry, sizeof(entry)))
		return false;
	// The driver has not returned this entry, so the queue is full. The completion is counted as
	// lost and nothing is overwritten.
	if (!(be32(entry, 28) & OWNER)) {
		lost_completions++;
		return false;
	}
	// The word with the owner bit goes last, so the entry becomes the driver's only when its
	// contents are there.
	write(at, cqe, 28);
	write(at + 28, cqe + 28, 4);
	cq.producer++;
	return true;
}

// Checks one send descriptor and what led up to it, hands the packet to the port model and posts
// the completion. Anything wrong is noted, and then neither a completion nor last_send_wqe
// results.
void mt25218_model::send_wqe(uint32_t qpn, qp_state& qp, uint32_t counter, uint32_t size) {
	uint32_t slot = counter & (qp.send_wqes - 1);
	// The descriptor before must already link to this one. In a ring of eight, counter 0 has slot
	// 0 and its predecessor in slot 7.
	uint32_t prev = (counter - 1) & (qp.send_wqes - 1);
	uint64_t slot_address = qp.send_ring + uint64_t{ slot } * 128;
	uint8_t wqe[128], before[8];
	if (!read(slot_address, wqe, sizeof(wqe)) || !read(qp.send_ring + uint64_t{ prev } * 128, before, 8))
		return;
	bool ok = check(before, 0, (static_cast<uint32_t>(slot_address) & ~0x3fu) | 0x0a, "previous next segment");
	ok &= check(before, 4, 0x80 | size, "previous next segment");
	// The record is written before the doorbell and already counts this descriptor: counter 5
	// needs 6, and 0xffff needs 0.
	if (record(qp.send_record, 0) != ((counter + 1) & 0xffff)) {
		note("send record counter " + hex(record(qp.send_record, 0)) + " for doorbell counter " + hex(counter));
		ok = false;
	}
	// A data segment is 16 bytes: length, key, then a 64-bit address.
	auto segment = [&](size_t at, uint32_t* len, uint64_t* address) {
		*len = be32(wqe, at);
		*address = uint64_t{ be32(wqe, at + 8) } << 32 | be32(wqe, at + 12);
		return check(wqe, at + 4, lkey, "data segment key");
	};
	ib_port_model& port = *ports[qp.port - 1];
	uint32_t len = 0;
	uint64_t address = 0;
	if (qp.service == 3) {
		// The size counts 16-byte units: five reach to 0x50, the end of the data segment at 0x40.
		if (size != 5)
			ok = false, note("datagram descriptor size " + std::to_string(size));
		ok &= check(wqe, 0x08, 1, "datagram descriptor");
		ok &= check(wqe, 0x10, qp.port << 24 | PD, "datagram descriptor");
		// The low 16 bits are the destination LID, and bit 23 says a global route header is
		// wanted.
		uint32_t av = be32(wqe, 0x14);
		bool grh = av & (1u << 23);
		if (av & ~(1u << 23 | 0xffffu))
			ok = false, note("datagram descriptor word 0x14 " + hex(av));
		uint32_t rate = (be32(wqe, 0x18) >> 8) & 0xf;
		ok &= check(wqe, 0x18, rate << 8 | 0x3000, "datagram descriptor");
		if (rate != 0 && (rate < 7 || rate > 15))
			ok = false, note("datagram descriptor rate " + hex(rate));
		if (be32(wqe, 0x1c) & 0x0fffffff)
			ok = false, note("datagram descriptor word 0x1c " + hex(be32(wqe, 0x1c)));
		// Without a global header the GID field must still hold this pattern.
		static const uint8_t no_gid[16] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0 };
		if (!grh && std::memcmp(wqe + 0x20, no_gid, 16) != 0)
			ok = false, note("datagram descriptor without a GID: not the fixed pattern");
		ok &= segment(0x40, &len, &address);
		std::vector<uint8_t> payload(len);
		if (!read(address, payload.data(), len))
			ok = false, note("datagram payload out of reach");
		if (ok) {
			ib_model_ud_send s;
			s.src_qpn = qpn;
			s.dlid = static_cast<uint16_t>(av);
			s.sl = static_cast<uint8_t>(be32(wqe, 0x1c) >> 28);
			s.dest_qpn = be32(wqe, 0x30);
			s.qkey = be32(wqe, 0x34);
			s.has_grh = grh;
			std::memcpy(s.dgid, wqe + 0x20, 16);
			s.hop_limit = 0xff;
			(void)port.send_ud(s, payload.data(), len);
		}
	} else if (qp.service == 7) {
		bool smi = (qpn & ~0xfff000u) < special_base() + 2;
		uint32_t w8 = be32(wqe, 0x08);
		// Bits 12-15 are free, 0x8 is required, and 0x20000 must be set for the SMI pair and clear
		// for the GSI pair.
		ok &= size == 3 && (w8 & 0x8) && ((w8 & 0x20000) != 0) == smi && (w8 & ~(0xf000u | 0x20000u | 0x8u)) == 0;
		uint32_t hlen = 0, plen = 0;
		uint64_t haddr = 0, paddr = 0;
		ok &= segment(0x10, &hlen, &haddr);
		ok &= segment(0x20, &plen, &paddr);
		ok &= plen >= 4 && hlen >= 8 && hlen <= 0x44;
		// The last four bytes of the second segment are not payload. The test on plen keeps a
		// short one from wrapping to a huge size, as ok is not consulted until later.
		std::vector<uint8_t> headers(hlen), payload(plen >= 4 ? plen - 4 : 0);
		ok &= read(haddr, headers.data(), hlen) && read(paddr, payload.data(), payload.size());
		if (ok && hlen >= 8) {
			ok &= ((headers[0] >> 4) == 15) == smi;
			// Bytes 2 and 3 of the headers are the destination LID, which the descriptor must
			// repeat: LID 0x0012 gives 0x00120000.
			ok &= check(wqe, 0x0c, uint32_t{ headers[2] } << 24 | uint32_t{ headers[3] } << 16, "management descriptor");
		}
		// A refusal with the port in state 1, down, is expected and goes unnoted. The descriptor
		// completes either way.
		if (ok && !port.send_raw(headers.data(), hlen, payload.data(), payload.size()) && port.port_state() > 1)
			note("management headers whose length does not fit");
	} else {
		ok &= size == 2 && check(wqe, 0x08, 1, "connection descriptor");
		ok &= segment(0x10, &len, &address);
		std::vector<uint8_t> payload(len);
		ok &= read(address, payload.data(), len);
		if (ok)
			(void)port.rc_send(qpn, payload.data(), len);
	}
	if (!ok) {
		note("send descriptor of " + hex(qpn) + " not sent");
		return;
	}
	last_send_wqe.assign(wqe, wqe + sizeof(wqe));
	uint8_t cqe[32] = {};
	put32(cqe, 0, qpn);
	// The driver finds its descriptor by this address, the low 32 bits with the bottom six
	// cleared.
	put32(cqe, 24, static_cast<uint32_t>(slot_address) & ~0x3fu);
	put32(cqe, 28, 0x0a000000u | 1u << 23);
	(void)complete(qp.send_cq, cqe);
}

// Puts one message into the next receive descriptor and completes it. A queue pair on another
// port, or one not yet past INIT2RTR, loses the message silently.
void mt25218_model::deliver(unsigned int port, uint32_t qpn, const uint8_t* grh, const uint8_t* data, size_t len,
	uint32_t src_qpn, uint16_t slid, uint8_t sl) {
	auto it = qps.find(qpn);
	if (it == qps.end() || it->second.port != port || it->second.state < 2)
		return;
	qp_state& qp = it->second;
	// Posted less consumed, modulo 65536, so the counters may wrap: 2 posted against 0xffff
	// consumed leaves 3.
	if (((record(qp.recv_record, 0) - qp.recv_consumer) & 0xffff) == 0)
		return;	// no descriptor posted: lost
	uint32_t slot = qp.recv_consumer & (qp.recv_wqes - 1);
	uint64_t wqe_address = qp.recv_ring + uint64_t{ slot } * 64;
	uint8_t wqe[64];
	if (!read(wqe_address, wqe, sizeof(wqe)))
		return;
	std::vector<uint8_t> bytes;
	// Except on a reliable connection, 40 bytes for the global route header come before the data,
	// zero if the packet had none. A 256-byte datagram therefore needs 296 bytes of room.
	if (qp.service != 0) {
		bytes.assign(40, 0);
		if (grh)
			std::memcpy(bytes.data(), grh, 40);
	}
	bytes.insert(bytes.end(), data, data + len);
	size_t done = 0;
	bool fits = true;
	// Up to three scatter entries, filled in order. Running out of them with data left over makes
	// the completion an error.
	for (size_t at = 0x10; at < 0x40 && done < bytes.size(); at += 16) {
		uint32_t key = be32(wqe, at + 4);
		if (key == INVALID_KEY)
			break;
		if (key != lkey) {
			note("receive scatter entry key " + hex(key));
			fits = false;
			break;
		}
		size_t room = be32(wqe, at);
		uint64_t address = uint64_t{ be32(wqe, at + 8) } << 32 | be32(wqe, at + 12);
		size_t piece = std::min(room, bytes.size() - done);
		if (!write(address, bytes.data() + done, piece)) {
			fits = false;
			break;
		}
		done += piece;
	}
	fits &= done == bytes.size();
	uint8_t cqe[32] = {};
	put32(cqe, 0, qpn);
	put32(cqe, 8, src_qpn & 0xffffff);
	put32(cqe, 12, uint32_t{ slid } | (grh ? 1u << 23 : 0) | uint32_t{ sl } << 28);
	// A test can set next_byte_count to report a false length. It holds for one completion and is
	// then switched off.
	put32(cqe, 20, next_byte_count >= 0 ? static_cast<uint32_t>(next_byte_count) : fits ? static_cast<uint32_t>(bytes.size()) : 0);
	next_byte_count = -1;
	put32(cqe, 24, static_cast<uint32_t>(wqe_address) & ~0x3fu);
	put32(cqe, 28, fits ? 0 : 0xfe000000u);
	// The descriptor is used up even when the data did not fit.
	qp.recv_consumer++;
	(void)complete(qp.recv_cq, cqe);
}

// Turns the packet's destination number into one of the driver's queue pairs. The packet is
// dropped unless that pair exists, is not a reliable connection and has the packet's Q_Key.
void mt25218_model::datagram(unsigned int port, const ib_model_datagram& d) {
	uint32_t qpn = d.dest_qpn;
	if (qpn == 1) {
		if (!gsi_set)
			return;
		// The GSI pair holds one number per port, port 1's first.
		qpn = gsi_base + port - 1;
	} else if (qpn == 0xffffff) {
		// 0xffffff is multicast, and the group table names the queue pair. An entry counts when
		// its top bit is set and its GID matches; without a match the number stays 0.
		qpn = 0;
		for (const auto& entry : mgm) {
			if ((be32(entry.data(), 0x20) & 0x80000000u) && std::memcmp(entry.data() + 0x10, d.grh.dgid, 16) == 0)
				qpn = be32(entry.data(), 0x20) & 0xffffff;
		}
	}
	auto it = qps.find(qpn);
	if (it == qps.end() || it->second.service == 0 || it->second.qkey != d.qkey)
		return;
	uint8_t grh[40] = {};
	if (d.has_grh) {
		// The header is laid out as in IPv6, version 6 on top. Its payload length, bytes 4 and 5,
		// is left zero.
		put32(grh, 0, 6u << 28 | uint32_t{ d.grh.traffic_class } << 20 | d.grh.flow_label);
		grh[6] = 0x1b;
		grh[7] = d.grh.hop_limit;
		std::memcpy(grh + 8, d.grh.sgid, 16);
		std::memcpy(grh + 24, d.grh.dgid, 16);
	}
	deliver(port, qpn, d.has_grh ? grh : nullptr, d.payload.data(), d.payload.size(), d.src_qpn, d.slid, d.sl);
}

// Reports a port's change of state in the event queue, once the driver has both created and mapped
// it. A queue with no free entry adds to lost_completions, as a full completion queue does.
void mt25218_model::port_event(unsigned int port) {
	if (!eq.live || !eq.mapped)
		return;
	uint64_t at = eq.entries + uint64_t{ eq.producer & (eq.size - 1) } * 32;
	uint8_t entry[32];
	if (!read(at, entry, sizeof(entry)) || !(be32(entry, 28) & OWNER)) {
		lost_completions++;
		return;
	}
	std::memset(entry, 0, sizeof(entry));
	put32(entry, 0, 9u << 16);
	// The port number goes in the top four bits: port 2 is 0x20000000.
	put32(entry, 12, port << 28);
	write(at, entry, 28);
	write(at + 28, entry + 28, 4);
	eq.producer++;
}

bool mt25218_model::receive(const std::vector<uint8_t>& packet) {
	// Only port 1 is joined to the outside. The result is true whatever becomes of the packet.
	ports[0]->receive(packet.data(), packet.size());
	return true;
}

std::vector<std::vector<uint8_t>> mt25218_model::take_sent() {
	(void)ports[1]->take_sent();
	return ports[0]->take_sent();
}

} // namespace hw_test
