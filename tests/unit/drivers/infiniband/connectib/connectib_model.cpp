// The Connect-IB family adapter model (see the header).  Offsets, lengths
// and codes are written out here from the adapter's description.
#include "connectib_model.h"

#include <cstdio>
#include <cstring>

#include "harness/be_bytes.h"
#include "harness/heap_dma.h"
#include "platform/host/host_pci.h"

namespace hw_test {

namespace {

// Stores the high byte first, so 0x1234 is laid down as 12 34.
void put16(uint8_t* p, uint16_t v) {
	p[0] = static_cast<uint8_t>(v >> 8);
	p[1] = static_cast<uint8_t>(v);
}
// The caller picks the range and compares the result: a whole command entry must fold to 0xff,
// while a mailbox trailer stores the complement of the fold over the bytes before its signature.
uint8_t xor_of(const uint8_t* p, size_t n) {
	uint8_t x = 0;
	for (size_t i = 0; i < n; i++)
		x ^= p[i];
	return x;
}
std::string hex(const char* what, uint64_t v) {
	char text[96];
	std::snprintf(text, sizeof(text), "%s %#llx", what, static_cast<unsigned long long>(v));
	return text;
}

// Initialisation segment and UAR offsets.
constexpr uint32_t ISEG_CMDQ_HI = 0x10, ISEG_CMDQ_LO = 0x14, ISEG_DOORBELL = 0x18;
constexpr uint32_t UAR_EQ_CI = 0x48, UAR_BF0 = 0x800, UAR_BF1 = 0x900;

// Per opcode: input and output length (0: variable), input and output
// mailbox, command slot.
struct command_shape {
	uint16_t opcode;
	uint32_t in_len, out_len;
	bool in_mbox, out_mbox;
	uint32_t slot;
};
// The zero lengths of 0x108 and 0x765 are placeholders that run() replaces with computed ones.
// Slot 0 belongs to the page commands 0x107 and 0x108, and the rest must use slot 1. 0x50a
// declares 0x100 input bytes but must come without a mailbox.
constexpr command_shape shapes[] = {
	{ 0x100, 16, 0x110, false, true, 1 },
	{ 0x102, 16, 16, false, false, 1 },
	{ 0x103, 16, 16, false, false, 1 },
	{ 0x104, 16, 16, false, false, 1 },
	{ 0x105, 16, 16, false, false, 1 },
	{ 0x107, 16, 16, false, false, 0 },
	{ 0x108, 0, 0, true, true, 0 },
	{ 0x109, 0x110, 16, true, false, 1 },
	{ 0x200, 0x110, 16, true, false, 1 },
	{ 0x202, 16, 16, false, false, 1 },
	{ 0x301, 0x118, 16, true, false, 1 },
	{ 0x302, 16, 16, false, false, 1 },
	{ 0x400, 0x118, 16, true, false, 1 },
	{ 0x401, 16, 16, false, false, 1 },
	{ 0x500, 0x118, 16, true, false, 1 },
	{ 0x501, 16, 16, false, false, 1 },
	{ 0x502, 0x100, 16, true, false, 1 },
	{ 0x503, 0x100, 16, true, false, 1 },
	{ 0x504, 0x100, 16, true, false, 1 },
	{ 0x50a, 0x100, 16, false, false, 1 },
	{ 0x762, 16, 0xe0, true, true, 1 },
	{ 0x764, 16, 0x20, true, true, 1 },
	{ 0x765, 16, 0, true, true, 1 },
	{ 0x800, 16, 16, false, false, 1 },
	{ 0x801, 16, 16, false, false, 1 },
	{ 0x802, 16, 16, false, false, 1 },
	{ 0x803, 16, 16, false, false, 1 },
	{ 0x806, 0x20, 16, true, false, 1 },
	{ 0x807, 0x20, 16, true, false, 1 },
};

constexpr uint8_t BAD_PARAM = 0x03;

} // namespace

// Maps the window as the device's BAR and routes register accesses through the handler. The
// handler keeps a raw pointer to this object and the mapping one into the window, so the model
// must stay at its address and the window must keep its size.
connectib_model::connectib_model(uint16_t device, uint32_t busdevfn)
	: gateway(busdevfn, device), fn(gateway.fn), window(WINDOW, 0) {
	gateway.nodnic_supported = false;
	nimb::host_pci_set_bar(fn, 0, BAR | 4, 0x2000000);
	handler = {
		[](void* c, uint64_t offset, unsigned int width) -> uint64_t {
			auto* m = static_cast<connectib_model*>(c);
			// This register reads back the queue geometry instead of the address last written to
			// it. With log_entries 5 and log_stride 6 the value is 0x56, swapped because the
			// registers are big-endian.
			if (offset == ISEG_CMDQ_LO && width == 4)
				return __builtin_bswap32(static_cast<uint32_t>(m->log_entries) << 4 | m->log_stride);
			uint64_t v = 0;
			std::memcpy(&v, &m->window[offset], width);
			return v;
		},
		[](void* c, uint64_t offset, unsigned int width, uint64_t value) {
			auto* m = static_cast<connectib_model*>(c);
			// The raw bytes are kept first, so later reads return what was written whether or not
			// the write has an effect below.
			std::memcpy(&m->window[offset], &value, width);
			if (offset < 0x1000) {
				// The high half of the queue address is merely latched; the write of the low half
				// joins the two. The high half must therefore come first, or the queue is left
				// with a stale upper word.
				uint32_t v = __builtin_bswap32(static_cast<uint32_t>(value));
				if (width != 4)
					m->wrong.push_back(hex("initialisation segment write of width", width));
				else if (offset == ISEG_CMDQ_HI)
					m->cmdq_hi = v;
				else if (offset == ISEG_CMDQ_LO)
					m->cmdq = static_cast<uint64_t>(m->cmdq_hi) << 32 | v;
				else if (offset == ISEG_DOORBELL)
					m->doorbell(v);
				return;
			}
			// Pages after the first are UARs. A write to a page other than the allocated index
			// lands in the window and has no further effect.
			if (offset / 0x1000 == m->uar_index)
				m->uar_write(static_cast<uint32_t>(offset % 0x1000), width, value);
		},
		this,
	};
	nimb::host_io_map_memory(window.data(), WINDOW, &handler);
	nimb::host_pci_map_memory(BAR, window.data(), WINDOW);
	// Gives the byte a value before the first query; 0x100 sets it again, so a later change to
	// log_max_qp_sz shows up at the next query.
	caps[0x11] = log_max_qp_sz;
}

connectib_model::~connectib_model() { nimb::host_io_unmap(&handler); }

bool connectib_model::fetch(uint64_t at, void* out, size_t len) { return heap_dma_read(at, out, len, dma_faults); }
bool connectib_model::store(uint64_t at, const void* in, size_t len) { return heap_dma_write(at, in, len, dma_faults); }

// Commands run to completion inside the register write, so a driver finds its result as soon as
// the doorbell returns, unless the opcode is the stuck one or the entry could not be processed.
void connectib_model::doorbell(uint32_t mask) {
	if (!cmdq || (cmdq & 0xfff)) {
		wrong.push_back(hex("doorbell without an aligned command queue", cmdq));
		return;
	}
	// One write may start several slots; they run in ascending order, so mask 0x3 runs slot 0 and
	// then slot 1.
	for (uint32_t slot = 0; slot < 32; slot++)
		if (mask & (1u << slot))
			run(slot);
}

// Takes one 64-byte entry through its whole life: fetch, form checks, trace, execution, and
// write-back with the owner bit cleared. Form errors are collected in wrong and do not stop the
// checks, so one bad command can report several.
void connectib_model::run(uint32_t slot) {
	uint64_t at = cmdq + (static_cast<uint64_t>(slot) << log_stride);
	uint8_t e[64];
	if (!fetch(at, e, 64))
		return;
	// Remembers the count of complaints; if it has grown by the time the status is chosen, the
	// command is refused without being executed.
	size_t before = wrong.size();
	uint16_t opcode = be16(e + 0x10), op_mod = be16(e + 0x16);
	uint32_t in_len = be32(e + 0x04), out_len = be32(e + 0x38);
	uint64_t min_at = be64(e + 0x08), mout_at = be64(e + 0x30);
	// Bit 0 of the last byte is the owner: set while the adapter holds the entry, cleared below to
	// hand it back.
	if (!(e[0x3f] & 1))
		wrong.push_back(hex("doorbell for an entry the adapter does not own, opcode", opcode));
	if (e[0x00] != 7)
		wrong.push_back(hex("command type", e[0x00]));
	if (xor_of(e, 64) != 0xff)
		wrong.push_back(hex("entry signature of opcode", opcode));
	const command_shape* shape = nullptr;
	for (const auto& s : shapes)
		if (s.opcode == opcode)
			shape = &s;
	// Without a shape there is nothing to check against, so the entry is not written back and its
	// owner bit stays set.
	if (!shape) {
		wrong.push_back(hex("unknown opcode", opcode));
		return;
	}
	if (slot != shape->slot)
		wrong.push_back(hex("command slot", slot) + hex(" for opcode", opcode));
	uint32_t want_in = shape->in_len, want_out = shape->out_len;
	uint32_t n = be32(e + 0x1c);	// manage pages: input 0x0c
	// Both lengths grow by 8 bytes per page: for n = 3 the input is 0x38 bytes and the output
	// 0x28.
	if (opcode == 0x108) {
		want_in = 0x20 + 8 * n;
		want_out = 0x10 + 8 * n;
	}
	// The table length follows a capability field: s = 0 gives 16 + 4 * 128 = 528 bytes, s = 1
	// gives 1040.
	if (opcode == 0x765) {
		uint32_t s = be16(caps + 0x32);
		want_out = 16 + 4 * (128u << s);
	}
	if (in_len != want_in || out_len != want_out)
		wrong.push_back(hex("lengths of opcode", opcode) + hex(" in", in_len) + hex(" out", out_len));
	uint64_t mbox_base_in = 0, mbox_base_out = 0;
	// A mailbox is 0x200 bytes of data and a 0x40-byte trailer, with the token at 0x23d and the
	// signature at 0x23e.
	uint8_t min[0x240] = {}, mout[0x240] = {};
	if (shape->in_mbox != (min_at != 0) || shape->out_mbox != (mout_at != 0))
		wrong.push_back(hex("mailboxes of opcode", opcode));
	if (shape->in_mbox && min_at) {
		if (!fetch(min_at, min, sizeof(min)))
			return;
		// Mailboxes of neighbouring slots lie 1024 bytes apart. Taking the slot's share off gives
		// the start of the area, which must be page aligned: slot 1 at 0x10400 gives 0x10000.
		mbox_base_in = min_at - slot * 1024;
		// Tokens of commands with an input mailbox must count up by one and wrap from 0xff to 0. A
		// negative last_token means none has been seen, so the first may have any value.
		int token = e[0x3c];
		if (last_token >= 0 && token != ((last_token + 1) & 0xff))
			wrong.push_back(hex("token", token));
		last_token = token;
		// The signature covers the 0x3e trailer bytes from 0x200 to 0x23d, token included, and
		// stops just short of itself.
		if (min[0x23d] != token || min[0x23e] != static_cast<uint8_t>(~xor_of(min + 0x200, 0x3e)))
			wrong.push_back(hex("input mailbox token or signature of opcode", opcode));
	}
	if (shape->out_mbox && mout_at) {
		// The driver must have prepared the trailer of the output mailbox too; it is checked here
		// before any result is written.
		if (!fetch(mout_at, mout, sizeof(mout)))
			return;
		mbox_base_out = mout_at - slot * 1024;
		if (mout[0x23d] != e[0x3c] || mout[0x23e] != static_cast<uint8_t>(~xor_of(mout + 0x200, 0x3e)))
			wrong.push_back(hex("output mailbox token or signature of opcode", opcode));
	}
	if ((mbox_base_in & 0xfff) || (mbox_base_out & 0xfff))
		wrong.push_back(hex("mailbox page alignment of opcode", opcode));

	char text[32];
	// The modifier appears when it is not zero: 0x107 with modifier 1 gives "0107/1", 0x102 with
	// none gives "0102".
	std::snprintf(text, sizeof(text), op_mod ? "%04x/%u" : "%04x", opcode, op_mod);
	std::string line = text;
	if (opcode == 0x108)
		line += " n=" + std::to_string(n);
	// Recorded before the stuck check, so a command that is made to hang still shows in the trace
	// although its entry is never handed back.
	trace.push_back(line);
	if (opcode == stuck_opcode)
		return;

	uint8_t out[16] = {};
	uint8_t status = wrong.size() != before ? BAD_PARAM : 0;
	if (!status) {
		// A forced failure is looked up by exact modifier first, then under 0xffff, which stands
		// for any modifier. It replaces execute(), so the model's state does not change.
		auto f = fail.find({ opcode, op_mod });
		if (f == fail.end())
			f = fail.find({ opcode, 0xffff });
		status = f != fail.end() ? f->second
		                         : execute(opcode, op_mod, e + 0x10, min, out, mout, in_len, out_len);
	}
	out[0] = status;
	std::memcpy(e + 0x20, out, 16);
	// Results go out before the entry with its cleared owner bit, so a driver that sees the entry
	// returned finds the mailbox filled. Storing 0x200 bytes leaves the trailer as the driver
	// wrote it.
	if (shape->out_mbox && mout_at)
		store(mout_at, mout, 0x200);
	e[0x3f] &= static_cast<uint8_t>(~1);
	store(at, e, 64);
}

// Carries out a command whose form run() has accepted and returns its status. `in` and `out` are
// the 16 inline bytes within the entry, `m` and `mout` the mailbox data. The flags and maps of the
// model enforce the order of creation, and a violation is noted in wrong and answered with
// BAD_PARAM.
uint8_t connectib_model::execute(uint16_t opcode, uint16_t op_mod, const uint8_t* in, const uint8_t* m, uint8_t* out,
	uint8_t* mout, uint32_t, uint32_t) {
	auto bad = [&](const std::string& what) {
		wrong.push_back(what);
		return BAD_PARAM;
	};
	// Yields nonzero when the condition does not hold, so `if (need(...))` takes the refusal
	// branch.
	auto need = [&](bool ok, const char* what) { return ok ? 0 : static_cast<int>(bad(std::string("out of order: ") + what)); };
	switch (opcode) {
	case 0x104:
		if (need(!enabled, "enable twice"))
			return BAD_PARAM;
		enabled = true;
		return 0;
	case 0x105:
		// Cleared before the page check, so the adapter is disabled even when the command is
		// refused for pages it still holds.
		enabled = false;
		if (!held.empty())
			return bad(hex("disabled while holding pages:", held.size()));
		return 0;
	case 0x107: {
		if (need(enabled, "query pages before enable"))
			return BAD_PARAM;
		// Modifiers 1, 2 and 3 ask for the boot, init and regular counts. The count is signed, and
		// a negative one travels as its two's complement.
		int32_t count = op_mod == 1 ? boot_request : op_mod == 2 ? init_request : regular_request;
		if (op_mod < 1 || op_mod > 3)
			return bad(hex("query pages type", op_mod));
		put16(out + 0x0a, function_id);
		put_be32(out + 0x0c, static_cast<uint32_t>(count));
		return 0;
	}
	case 0x108: {
		uint32_t n = be32(in + 0x0c);
		if (be16(in + 0x0a) != function_id)
			return bad(hex("manage pages function", be16(in + 0x0a)));
		// 62 page addresses take 496 bytes, which fits the 512 data bytes of one mailbox.
		if (n == 0 || n > 62)
			return bad(hex("manage pages count", n));
		if (op_mod == 1) {
			// The whole list is checked before a page is taken, so a refused list leaves `held` as
			// it was.
			for (uint32_t i = 0; i < n; i++) {
				uint64_t page = be64(m + 8 * i);
				if ((page & 0xfff) || !heap_range_live(reinterpret_cast<void*>(page), 4096) || held.count(page))
					return bad(hex("page given", page));
			}
			for (uint32_t i = 0; i < n; i++)
				held.insert(be64(m + 8 * i));
			return 0;
		}
		if (op_mod != 2)
			return bad(hex("manage pages mode", op_mod));
		// Gives back at most what is held: asked for 10 with 4 held, it returns 4 and reports that
		// count. With take_returns_none the command succeeds with a count of 0.
		uint32_t k = take_returns_none ? 0 : (n < held.size() ? n : static_cast<uint32_t>(held.size()));
		for (uint32_t i = 0; i < k; i++) {
			uint64_t page = *held.begin();
			held.erase(held.begin());
			put_be32(mout + 8 * i, static_cast<uint32_t>(page >> 32));
			put_be32(mout + 8 * i + 4, static_cast<uint32_t>(page));
		}
		put_be32(out + 0x08, k);
		return 0;
	}
	case 0x100:
		if (need(enabled && op_mod == 1, "query capabilities"))
			return BAD_PARAM;
		// A query rebuilds these fields from the model's settings, which also undoes the changes a
		// previous 0x109 made.
		caps[0x11] = log_max_qp_sz;
		caps[0x37] = ports;
		put16(caps + 0x52, sq_desc);
		put16(caps + 0x56, rq_desc);
		caps[0x12] = 0x00;
		caps[0x13] = 0x07;
		put_be32(caps + 0x90, 0x11223344);
		caps[0x45] = 0x7f;
		std::memcpy(mout, caps, 256);
		return 0;
	case 0x109: {
		uint8_t want[256];
		// The driver must send back the capabilities it read with exactly these edits; byte 0x45,
		// for example, goes from 0x7f to 0x3f. A difference in any other byte is refused, and the
		// message names the first offending offset.
		std::memcpy(want, caps, 256);
		want[0x12] = 0x01;
		want[0x13] = 0x00;
		put_be32(want + 0x90, 0);
		want[0x45] &= static_cast<uint8_t>(~0x40);
		for (unsigned int i = 0; i < 256; i++)
			if (m[i] != want[i])
				return bad(hex("set capabilities byte", i));
		std::memcpy(caps, m, 256);
		return 0;
	}
	case 0x102:
		if (need(enabled && !initialised, "initialise"))
			return BAD_PARAM;
		initialised = true;
		if (running_changed)
			running_changed(true);
		return 0;
	case 0x103:
		// The callback fires only on a real change, so tearing down an adapter that was not
		// initialised stays silent.
		if (initialised && running_changed)
			running_changed(false);
		initialised = false;
		return 0;
	case 0x802:
		if (need(initialised && !uar_allocated, "allocate UAR"))
			return BAD_PARAM;
		uar_allocated = true;
		put_be32(out + 0x08, uar_index);
		return 0;
	case 0x803:
		if (be32(in + 0x08) != uar_index)
			return bad(hex("free UAR", be32(in + 0x08)));
		uar_allocated = false;
		return 0;
	case 0x301: {
		if (need(uar_allocated && !eq_created, "create event queue"))
			return BAD_PARAM;
		if (be32(m + 0x0c) != (0x03000000u | uar_index) || be64(m + 0x48) != 0x200)
			return bad(hex("event queue context", be32(m + 0x0c)));
		eq_page = be64(m + 0x100);
		uint8_t entries[512];
		if ((eq_page & 0xfff) || !fetch(eq_page, entries, sizeof(entries)))
			return bad(hex("event queue page", eq_page));
		// Owner bits must start at 1 because the first lap of post_event() writes 0; otherwise a
		// driver could not tell an empty entry from a new one.
		for (unsigned int i = 0; i < 8; i++)
			if (entries[64 * i + 0x3f] != 1)
				return bad(hex("event entry owner", i));
		eq_created = true;
		eq_written = 0;
		out[0x0b] = eqn;
		return 0;
	}
	case 0x302:
		if (in[0x0b] != eqn)
			return bad(hex("destroy event queue", in[0x0b]));
		eq_created = false;
		return 0;
	case 0x800:
		if (need(initialised && !pd_allocated, "allocate protection domain"))
			return BAD_PARAM;
		pd_allocated = true;
		put_be32(out + 0x08, pdn);
		return 0;
	case 0x801:
		if (be32(in + 0x08) != pdn)
			return bad(hex("free protection domain", be32(in + 0x08)));
		pd_allocated = false;
		return 0;
	case 0x200: {
		if (need(pd_allocated && !mkey_created, "create memory key"))
			return BAD_PARAM;
		static constexpr uint8_t head[8] = { 0x00, 0x00, 0x0c, 0x00, 0xff, 0xff, 0xff, 0x00 };
		if (std::memcmp(m, head, 8) != 0 || be32(m + 0x0c) != (0x80000000u | pdn))
			return bad("memory key context");
		mkey_created = true;
		put_be32(out + 0x08, key_index);
		return 0;
	}
	case 0x202:
		if (be32(in + 0x08) != key_index)
			return bad(hex("destroy memory key", be32(in + 0x08)));
		mkey_created = false;
		return 0;
	case 0x400: {
		if (need(eq_created, "create completion queue"))
			return BAD_PARAM;
		cq_state cq;
		uint32_t word = be32(m + 0x0c);
		cq.log_size = word >> 24;
		cq.doorbell = be64(m + 0x38);
		cq.page = be64(m + 0x100);
		// A log_size of 6 is the most that fits: 64 entries of 64 bytes fill the one 4096-byte
		// page.
		if ((word & 0xffffff) != uar_index || be16(m + 0x16) != eqn || m[0x01] != 0 || (cq.page & 0xfff) ||
			(cq.doorbell & 7) || !heap_range_live(reinterpret_cast<void*>(cq.doorbell), 8) || cq.log_size > 6)
			return bad(hex("completion queue context", word));
		std::vector<uint8_t> entries(64u << cq.log_size);
		if (!fetch(cq.page, entries.data(), entries.size()))
			return bad("completion queue page");
		// The low bit of 0xf1 is the owner bit, the opposite of what write_cqe() stores on its
		// first lap.
		for (size_t i = 0; i < entries.size(); i += 64)
			if (entries[i + 0x3f] != 0xf1)
				return bad(hex("completion entry not invalid", i / 64));
		uint32_t cqn = next_cqn++;
		cqs[cqn] = cq;
		put_be32(out + 0x08, cqn);
		return 0;
	}
	case 0x401:
		if (!cqs.erase(be32(in + 0x08)))
			return bad(hex("destroy completion queue", be32(in + 0x08)));
		return 0;
	case 0x500: {
		if (need(mkey_created, "create queue pair"))
			return BAD_PARAM;
		qp_state qp;
		uint32_t word = be32(m + 0x08);
		qp.type = word >> 16;
		// Both ring sizes sit in the top five bits of their fields: a byte of 0x19 gives log_rq 3,
		// with the remaining low bits equal to 1 as checked below.
		qp.log_rq = m[0x11] >> 3;
		qp.log_sq = be16(m + 0x12) >> 11;
		qp.send_cqn = be32(m + 0x84);
		qp.recv_cqn = be32(m + 0xa4);
		qp.doorbell = be64(m + 0xa8);
		qp.page = be64(m + 0x100);
		if ((word & 0xffff) != 0x1800 || (qp.type != 7 && qp.type != 8 && qp.type != 2) || be32(m + 0x0c) != pdn ||
			(m[0x11] & 7) != 1 || (be16(m + 0x12) & 0x7ff) || be32(m + 0x14) != uar_index ||
			!cqs.count(qp.send_cqn) || !cqs.count(qp.recv_cqn) || (qp.page & 0xfff) || (qp.doorbell & 7))
			return bad(hex("queue pair context", word));
		// One page holds the receive ring, the send ring and a 40-byte header area per receive.
		// Logs 4 and 5 need 512 + 2048 + 640 = 3200 bytes and fit; 5 and 5 need 4352 and are
		// refused.
		uint32_t rq_bytes = 32u << qp.log_rq, sq_bytes = 64u << qp.log_sq;
		if (rq_bytes + sq_bytes + (40u << qp.log_rq) > 4096)
			return bad("queue pair rings beyond the page");
		std::vector<uint8_t> rq(rq_bytes);
		if (!fetch(qp.page, rq.data(), rq.size()))
			return bad("queue pair page");
		for (size_t i = 0; i < rq.size(); i += 16)
			if (be32(&rq[i + 4]) != 0x100)
				return bad(hex("receive segment key", i));
		uint32_t qpn = next_qpn++;
		qps[qpn] = qp;
		put_be32(out + 0x08, qpn);
		return 0;
	}
	case 0x502:
	case 0x503:
	case 0x504: {
		auto it = qps.find(be32(in + 0x08));
		if (it == qps.end())
			return bad(hex("transition of queue pair", be32(in + 0x08)));
		qp_state& qp = it->second;
		// The three opcodes must come in sequence: 0x502 takes state 0 to 1, 0x503 takes 1 to 2
		// and 0x504 takes 2 to 3. Receiving needs at least 2, sending needs 3.
		if (qp.state != static_cast<uint32_t>(opcode - 0x502))
			return bad(hex("transition out of order", opcode));
		if (opcode == 0x502) {
			if (be32(m + 0x08) != 0x1800 || m[0x45] < 1 || m[0x45] > ports || m[0x23] != 0)
				return bad("reset-to-init context");
			qp.port = m[0x45];
			qp.qkey = be32(m + 0xb0);
		} else if (be32(m) != 0) {
			return bad("optional-parameter mask");
		}
		qp.state++;
		return 0;
	}
	case 0x50a: {
		auto it = qps.find(be32(in + 0x08));
		if (it == qps.end())
			return bad("to-reset of an unknown queue pair");
		it->second.state = 0;
		return 0;
	}
	case 0x501:
		if (!qps.erase(be32(in + 0x08)))
			return bad(hex("destroy queue pair", be32(in + 0x08)));
		return 0;
	case 0x762:
	case 0x764:
	case 0x765:
		if (need(initialised, "port query"))
			return BAD_PARAM;
		if ((in[0x09] & 0xf) < 1 || (in[0x09] & 0xf) > ports)
			return bad(hex("port query port", in[0x09]));
		if (opcode == 0x762) {
			std::memcpy(mout + 0x38, node_guid, 8);
			put16(mout + 0x60, lid);
			put16(mout + 0x64, sm_lid);
			mout[0x66] = sm_sl;
			mout[0x23] = port_state;
		} else if (opcode == 0x764) {
			if (be16(in + 0x0e) != 0)
				return bad("GID index");
			std::memcpy(mout, gid, 16);
		} else if (be16(in + 0x0e) != 0xffff) {
			return bad("P_Key index");
		}
		return 0;
	case 0x806:
		attached[be32(in + 0x08)].insert(std::vector<uint8_t>(m, m + 16));
		return 0;
	case 0x807: {
		auto it = attached.find(be32(in + 0x08));
		if (it == attached.end() || !it->second.erase(std::vector<uint8_t>(m, m + 16)))
			return bad("detach of a group not attached");
		// Dropping the empty set keeps `attached` free of queue pairs that have no group left.
		if (it->second.empty())
			attached.erase(it);
		return 0;
	}
	default:
		return bad(hex("opcode", opcode));
	}
}

// Handles the event queue's consumer index and the send doorbell. The index word has the queue
// number in its top byte and the index in the low 24 bits, so queue 4 at index 9 is 0x04000009.
void connectib_model::uar_write(uint32_t offset, unsigned int width, uint64_t value) {
	if (offset == UAR_EQ_CI && width == 4) {
		uint32_t v = __builtin_bswap32(static_cast<uint32_t>(value));
		if (v >> 24 != eqn)
			wrong.push_back(hex("event queue consumer word", v));
		eq_ci = v & 0xffffff;
		eq_ci_writes++;
		return;
	}
	if ((offset == UAR_BF0 || offset == UAR_BF1) && width == 8) {
		uint8_t d[8];
		// The bytes are kept in bus order: the first word carries the counter above the opcode
		// byte, the second the queue pair number above its low byte.
		std::memcpy(d, &value, 8);
		uint32_t qpn = be32(d + 4) >> 8;
		auto it = qps.find(qpn);
		if (it == qps.end() || (d[3] != 0x0a) || offset != UAR_BF1) {
			wrong.push_back(hex("send doorbell", be32(d)));
			return;
		}
		send_doorbell(qpn, it->second, static_cast<uint16_t>(be32(d) >> 8));
		return;
	}
	wrong.push_back(hex("UAR write at", offset));
}

// Consumes the descriptors posted since the last doorbell, up to the producer index in the
// doorbell record. Each is checked, recorded in `sent` and, if complete_sends is set, completed.
void connectib_model::send_doorbell(uint32_t qpn, qp_state& qp, uint16_t counter) {
	if (qp.state != 3) {
		wrong.push_back(hex("send before ready-to-send on", qpn));
		return;
	}
	uint8_t record[8];
	if (!fetch(qp.doorbell, record, 8))
		return;
	uint16_t pi = be16(record + 6);
	// Indices count 64-byte units while a send takes 128 bytes, hence the factor 2 throughout.
	// With log_sq 5 the ring is 2048 bytes, or 16 slots.
	uint32_t slots = (64u << qp.log_sq) / 128;
	uint64_t sq = qp.page + (32u << qp.log_rq);
	// The doorbell names the start of the newest send and the record the unit after it: counter 0
	// goes with 2, and 0xfffe wraps to 0.
	if (static_cast<uint16_t>(counter + 2) != pi)
		wrong.push_back(hex("send doorbell record", pi));
	while (static_cast<uint16_t>(qp.send_taken * 2) != pi) {
		uint32_t slot = qp.send_taken % slots;
		uint8_t d[80];
		if (!fetch(sq + slot * 128, d, 80))
			return;
		size_t before = wrong.size();
		if (be32(d) != (static_cast<uint32_t>(qp.send_taken * 2 & 0xffff) << 8 | 0x0a))
			wrong.push_back(hex("send word 0", be32(d)));
		if (be32(d + 4) != (qpn << 8 | 5) || d[0x0b] != 0x08 || (be32(d + 0x18) & 0x80000000u) == 0)
			wrong.push_back(hex("send control", be32(d + 4)));
		if ((be32(d + 0x2c) & ~0x40000000u) != 0 || be32(d + 0x44) != key_index << 8)
			wrong.push_back(hex("send address or key", be32(d + 0x44)));
		// Word 0x08 is exempt because its low byte must be 0x08, as tested above; its other 24
		// bits are tested next.
		for (unsigned int i : { 0x08u, 0x0cu, 0x14u, 0x20u, 0x24u, 0x28u })
			if (be32(d + i) != 0 && i != 0x08)
				wrong.push_back(hex("send reserved word", i));
		if (be32(d + 0x08) & 0xffffff00u)
			wrong.push_back("send word 8");
		send_record rec{ qpn, std::vector<uint8_t>(d, d + 80), {} };
		uint32_t len = be32(d + 0x40);
		// The payload is read only for a descriptor without complaints and of at most 4096 bytes;
		// otherwise the send is recorded with empty data.
		if (wrong.size() == before && len <= 4096) {
			rec.data.resize(len);
			fetch(be64(d + 0x48), rec.data.data(), len);
		}
		sent.push_back(rec);
		uint8_t cqe[64] = {};
		put_be32(cqe + 0x38, qpn);
		put16(cqe + 0x3c, static_cast<uint16_t>(qp.send_taken * 2));
		// A bad descriptor still completes, but with an error code in the high nibble. write_cqe()
		// fills in the owner bit.
		cqe[0x3f] = wrong.size() == before ? 0x00 : 0xd0;
		qp.send_taken++;
		if (complete_sends)
			write_cqe(qp.send_cqn, cqe);
	}
}

// Writes the next completion, setting the owner bit in the caller's buffer. The bit flips on each
// lap: with log_size 2, entries 0 to 3 get 0 and entries 4 to 7 get 1. An unknown queue number is
// ignored.
void connectib_model::write_cqe(uint32_t cqn, uint8_t* cqe) {
	auto it = cqs.find(cqn);
	if (it == cqs.end())
		return;
	cq_state& cq = it->second;
	uint32_t n = 1u << cq.log_size;
	cqe[0x3f] = static_cast<uint8_t>((cqe[0x3f] & 0xfe) | ((cq.written >> cq.log_size) & 1));
	store(cq.page + (cq.written % n) * 64, cqe, 64);
	cq.written++;
}

// Plays an arriving datagram into the next posted receive. Returns false, using up no receive, if
// the queue pair is not ready, nothing is posted, or the descriptor is wrong or too small for the
// payload.
bool connectib_model::deliver(uint32_t qpn, const std::vector<uint8_t>& payload, const uint8_t* sgid,
	const uint8_t* dgid, uint32_t src_qpn, uint16_t slid, uint8_t sl) {
	auto it = qps.find(qpn);
	if (it == qps.end() || it->second.state < 2)
		return false;
	qp_state& qp = it->second;
	uint8_t record[8];
	if (!fetch(qp.doorbell, record, 8))
		return false;
	uint16_t posted = be16(record + 2);
	// Equal 16-bit counts mean that no receive is outstanding; the cast lets recv_taken run past
	// 65535.
	if (static_cast<uint16_t>(qp.recv_taken) == posted)
		return false;
	uint32_t slots = 1u << qp.log_rq;
	uint32_t slot = qp.recv_taken % slots;
	uint8_t d[32];
	if (!fetch(qp.page + slot * 32, d, 32))
		return false;
	// The header areas follow both rings: with log_rq 4 and log_sq 5, slot 2 is at 512 + 2048 + 80
	// = 2640 bytes into the page.
	uint64_t grh_at = qp.page + (32u << qp.log_rq) + (64u << qp.log_sq) + slot * 40;
	uint32_t room = be32(d + 0x10);
	if (be32(d) != 40 || be32(d + 4) != key_index << 8 || be64(d + 8) != grh_at || be32(d + 0x14) != key_index << 8 ||
		room < payload.size()) {
		wrong.push_back(hex("receive descriptor", slot));
		return false;
	}
	// The 40 bytes are stored even without addresses, as zeros; the flag in completion word 0x18
	// tells the driver whether a source GID was given.
	uint8_t grh[40] = {};
	if (sgid)
		std::memcpy(grh + 8, sgid, 16);
	if (dgid)
		std::memcpy(grh + 24, dgid, 16);
	store(grh_at, grh, 40);
	store(be64(d + 0x18), payload.data(), payload.size());
	qp.recv_taken++;
	uint8_t cqe[64] = {};
	put16(cqe + 0x16, slid);
	put_be32(cqe + 0x18, src_qpn | static_cast<uint32_t>(sl) << 24 | (sgid ? 0x10000000u : 0));
	put_be32(cqe + 0x20, qpn);
	// The length counts the 40 header bytes, so a 256-byte payload is reported as 296.
	put_be32(cqe + 0x2c, static_cast<uint32_t>(payload.size() + 40));
	put_be32(cqe + 0x38, qpn);
	// recv_taken has already moved on, so one less names the receive just filled.
	put16(cqe + 0x3c, static_cast<uint16_t>(qp.recv_taken - 1));
	cqe[0x3f] = 0x20;
	write_cqe(qp.recv_cqn, cqe);
	return true;
}

// Puts an event in the 8-entry ring. The owner bit is the lap's parity: events 0 to 7 carry 0, and
// event 8 overwrites entry 0 with 1. The event queue must have been created, since that sets
// eq_page and restarts the count.
void connectib_model::post_event(uint8_t type, uint8_t subtype, uint8_t port) {
	uint8_t ev[64] = {};
	ev[0x01] = type;
	ev[0x03] = subtype;
	ev[0x28] = static_cast<uint8_t>(port << 4);
	ev[0x3f] = static_cast<uint8_t>((eq_written >> 3) & 1);
	store(eq_page + (eq_written % 8) * 64, ev, 64);
	eq_written++;
}

// The width may be at most 8, the size of `v`; bytes beyond a narrower read stay zero.
uint64_t connectib_model::read_mem(uint64_t at, unsigned int width) {
	uint64_t v = 0;
	fetch(at, &v, width);
	return v;
}

void connectib_model::write_mem(uint64_t at, unsigned int width, uint64_t value) { store(at, &value, width); }

} // namespace hw_test
