/*
 * Stands in for a ConnectX adapter on a host-side PCI bus and checks what a driver does to it.
 * Writes to the command register reach go(), which decodes one command, has execute() compare its
 * mailbox with the expected contents, and posts a status. Writes to the send doorbell reach
 * carry_out(), which reads descriptors from the driver's memory, passes the data on and reports
 * through cq_put(); incoming packets take the reverse path through posted_receive() and
 * complete_receive(). Mismatches go through bad() or expect_words() into `wrong` and clear the
 * shared flag `checked`, which decides whether a command or send takes effect. Firmware must be
 * mapped and run, then context memory mapped and the adapter initialised, before queue commands
 * are accepted.
 */
#include "connectx_model.h"

#include <cstring>
#include <set>

#include "drivers/bus/pci.h"
#include "harness/be_bytes.h"
#include "harness/heap_dma.h"

namespace hw_test {

namespace {

// The command register: seven big-endian words.
constexpr uint32_t HCR = 0x80680, HCR_GO = 1u << 23, HCR_TOGGLE = 1u << 21;
// The bytes of RESET_VALUE read the same in both directions, so the swap in the write handler does
// not change it.
constexpr uint32_t RESET_REG = 0xf0010, RESET_VALUE = 0x01000001;
constexpr uint32_t SEND_DOORBELL = 0x80014;
constexpr uint32_t EQ_DOORBELLS = 0x800;
// With four doorbells in each 4 KiB page, 64 queues end at 0x800 + 0xf000 + 0x18 = 0xf818, well
// below HCR, so the handler can tell the two ranges apart by offset.
constexpr unsigned int MAX_EQN = 64;

// Opcodes.
enum : uint16_t {
	// Opcodes must fit in 12 bits, because go() takes bits 0-11 of command word 6 as the opcode
	// and bits 12-15 as its modifier.
	QUERY_DEV_CAP = 0x003, QUERY_FW = 0x004, INIT_HCA = 0x007, CLOSE_HCA = 0x008, INIT_PORT = 0x009,
	CLOSE_PORT = 0x00a, SET_PORT = 0x00c, SW2HW_MPT = 0x00d, HW2SW_MPT = 0x00f, WRITE_MTT = 0x011,
	MAP_EQ = 0x012, SW2HW_EQ = 0x013, HW2SW_EQ = 0x014, SW2HW_CQ = 0x016, HW2SW_CQ = 0x017,
	RST2INIT_QP = 0x019, INIT2RTR_QP = 0x01a, RTR2RTS_QP = 0x01b, RTS2RTS_QP = 0x01c, TO_RESET_QP = 0x021,
	CONF_SPECIAL_QP = 0x023, MAD_IFC = 0x024, READ_MCG = 0x025, WRITE_MCG = 0x026, MGID_HASH = 0x027,
	QUERY_PORT = 0x043, SENSE_PORT = 0x04d, RUN_FW = 0xff6, UNMAP_ICM = 0xff9, MAP_ICM = 0xffa,
	UNMAP_ICM_AUX = 0xffb, MAP_ICM_AUX = 0xffc, SET_ICM_SIZE = 0xffd, UNMAP_FA = 0xffe, MAP_FA = 0xfff,
};

// Returned by execute() and placed in the top byte of command word 6; 0 means success.
constexpr uint8_t STATUS_BAD_PARAM = 0x03, STATUS_BAD_STATE = 0x04;

// The swap is unconditional, so the model presumes a little-endian host whose driver stores
// big-endian register words.
uint32_t bswap(uint32_t v) { return __builtin_bswap32(v); }
uint32_t be(const uint8_t* p) { return be32(p); }
uint32_t be(const std::vector<uint8_t>& b, size_t at) { return be(b.data() + at); }
void put_be(uint8_t* p, uint32_t v) { put_be32(p, v); }
void put_be(std::vector<uint8_t>& b, size_t at, uint32_t v) { put_be(b.data() + at, v); }
uint64_t be64(const std::vector<uint8_t>& b, size_t at) { return uint64_t{ be(b, at) } << 32 | be(b, at + 4); }

// Returns the 1-based position of the highest set bit, so fls(7) is 3 and fls(8) is 4. Zero is
// handled apart because __builtin_clzll(0) is undefined.
unsigned int fls(uint64_t x) { return x ? 64 - static_cast<unsigned int>(__builtin_clzll(x)) : 0; }
// Works for a multiple that is not a power of two; a multiple of 0 returns the value unchanged
// instead of dividing by it.
uint64_t round_to(uint64_t v, uint64_t m) { return m ? (v + m - 1) / m * m : v; }

std::vector<reg_def> bar0_regs() {
	std::vector<reg_def> defs;
	for (uint32_t i = 0; i < 7; i++)
		defs.push_back({ HCR + 4 * i, 4 });
	defs.push_back({ RESET_REG, 4 });
	// Queue 6 lands in page 1, slot 2: 0x800 + 0x1000 + 0x10 = 0x1810. The write handler inverts
	// this sum, so the two must change together.
	for (uint32_t e = 0; e < MAX_EQN; e++)
		defs.push_back({ EQ_DOORBELLS + 0x1000 * (e >> 2) + 8 * (e & 3), 4 });
	return defs;
}

// A VPD with a read-write section holding V5 and V6 and free space.
std::vector<uint8_t> vpd_image() {
	// 0x82 is the identifier-string tag, followed by a 16-bit little-endian length that must equal
	// the eight characters of the name.
	std::vector<uint8_t> v = { 0x82, 8, 0, 'C', 'o', 'n', 'n', 'e', 'c', 't', 'X' };
	std::vector<uint8_t> rw;
	// A field is a two-letter keyword, one length byte and that many data bytes, so the 64 must
	// match the filler inserted after it.
	for (char second : { '5', '6' }) {
		rw.insert(rw.end(), { 'V', static_cast<uint8_t>(second), 64 });
		rw.insert(rw.end(), 64, 0xff);
	}
	rw.insert(rw.end(), { 'R', 'W', 128 });
	rw.insert(rw.end(), 128, 0);
	// The section holds 2 * 67 + 131 = 265 bytes, 0x109, which is why both length bytes are
	// needed: 0x09, then 0x01.
	v.insert(v.end(), { 0x91, static_cast<uint8_t>(rw.size()), static_cast<uint8_t>(rw.size() >> 8) });
	v.insert(v.end(), rw.begin(), rw.end());
	// The end tag, where a reader walking the resources stops.
	v.push_back(0x78);
	return v;
}

} // namespace

// Registers the function on the bus, backs both BARs with memory and hooks the writes. The hooks
// and the config context hold a raw pointer to this object, so it must stay at one address for as
// long as they are installed.
connectx_model::connectx_model(uint16_t device, uint32_t busdevfn) : bar0(bar0_regs()), bar2({ { SEND_DOORBELL, 4 } }) {
	fn = nimb::host_pci_add(busdevfn, 0x15b3, device, 0x0c0600, 0);
	// A 64-bit BAR takes two slots, so the next one is number 2.
	nimb::host_pci_set_bar(fn, 0, BAR0 | nimb::PCI_BASE_ADDRESS_MEM_TYPE_64, BAR0_SIZE);
	nimb::host_pci_set_bar(fn, 2, BAR2 | nimb::PCI_BASE_ADDRESS_MEM_TYPE_64, BAR2_SIZE);
	std::vector<uint8_t> vpd = vpd_image();
	nimb::host_pci_add_vpd(fn, vpd.data(), vpd.size());
	bar0.map_memory(BAR0_SIZE);
	bar2.map_memory(BAR2_SIZE);
	nimb::host_pci_map_memory(BAR0, const_cast<uint8_t*>(bar0.base()), BAR0_SIZE);
	nimb::host_pci_map_memory(BAR2, const_cast<uint8_t*>(bar2.base()), BAR2_SIZE);
	fn->config_context = this;
	fn->config_read = [](void* context, uint32_t offset, unsigned int width, uint32_t* value) {
		auto* m = static_cast<connectx_model*>(context);
		// After a reset the first reset_left reads of the ID register give all ones, as from a
		// function that does not answer yet. With reset_reads at 2, the third read is no longer
		// intercepted.
		if (offset == 0 && m->reset_left) {
			m->reset_left--;
			*value = width == 4 ? 0xffffffff : 0xffff;
			return true;
		}
		return false;
	};
	bar0.on_write = [this](uint32_t offset, uint64_t value) {
		uint32_t v = bswap(static_cast<uint32_t>(value));
		// Command words 0 to 5 cause no action when written; they are picked up from the register
		// memory once word 6 arrives, so the driver must write word 6 last.
		if (offset == HCR + 24) {
			go(v);
		} else if (offset == RESET_REG) {
			if (v != RESET_VALUE)
				bad("reset register written with " + std::to_string(v));
			else
				reset();
		} else if (offset >= EQ_DOORBELLS && offset < HCR) {
			// Offset 0x1810 gives page 1 and remainder 0x10, hence 4 * 1 + 2 = queue 6.
			uint32_t e = 4 * ((offset - EQ_DOORBELLS) / 0x1000) + ((offset - EQ_DOORBELLS) % 0x1000) / 8;
			if (!eq.live || e != eq.eqn)
				bad("doorbell of event queue " + std::to_string(e) + " that does not exist");
			else {
				// Moving the consumer index may free entries, so events that found the queue full
				// are tried again here.
				eq.consumed = v & 0xffffff;
				flush_events();
			}
		}
	};
	bar2.on_write = [this](uint32_t offset, uint64_t value) {
		if (offset == SEND_DOORBELL)
			doorbell_send(bswap(static_cast<uint32_t>(value)));
	};
}

// The callback context points at this object, so it is cleared before the object goes, provided
// the bus still lists this same function at its address.
connectx_model::~connectx_model() {
	if (nimb::host_pci_find(fn->busdevfn) == fn) {
		fn->config_read = nullptr;
		fn->config_context = nullptr;
	}
}

// Masking at each step keeps the result within 0-127, the index range of the multicast table. A
// GID that is all zero but for final bytes 1 and 2 hashes to 1 * 31 + 2 = 33.
uint32_t connectx_model::mgid_hash(const uint8_t* gid) {
	uint32_t h = 0;
	for (int i = 0; i < 16; i++)
		h = (h * 31 + gid[i]) & 0x7f;
	return h;
}

// Lists the commands in the order they were issued, including those that ended with an error
// status.
std::vector<uint16_t> connectx_model::opcodes() const {
	std::vector<uint16_t> out;
	for (const command& c : commands)
		out.push_back(c.opcode);
	return out;
}

// Does not stop the work in progress: the caller carries on and may log more. Clearing `checked`
// is what later turns a command into STATUS_BAD_PARAM or holds back a send.
void connectx_model::bad(const std::string& what) {
	wrong.push_back(what);
	checked = false;
}

// Bus addresses are host heap addresses here, which is why other code casts them straight to
// pointers.
bool connectx_model::dma_read(uint64_t address, void* out, size_t length) {
	return heap_dma_read(address, out, length, dma_faults);
}

bool connectx_model::dma_write(uint64_t address, const void* in, size_t length) {
	return heap_dma_write(address, in, length, dma_faults);
}

// An adapter can report the reserved queues as a plain count or as a power of two; a nonzero count
// wins. QUERY_DEV_CAP reports both fields, and the driver must choose the same way.
uint32_t connectx_model::reserved_eqs() const {
	return reserved_eq_count ? reserved_eq_count : 1u << log_reserved_eqs;
}

// The factor 4 matches the four queue doorbells per page. With 2 reserved UARs and 4 reserved
// queues the result is max(8, 4) = 8.
uint32_t connectx_model::expected_eqn() const {
	return std::max<uint32_t>(4u * reserved_uars, reserved_eqs());
}

// The four cMPT areas lie far apart, so just their lengths count. The remaining tables count from
// start to end, alignment gaps included.
uint64_t connectx_model::layout::total() const {
	return cmpt_len[0] + cmpt_len[1] + cmpt_len[2] + cmpt_len[3] + (end - region_start);
}

// Works out independently the context memory layout the driver has to arrive at. SET_ICM_SIZE and
// INIT_HCA compare against it exactly, so a change to a count, an order or an alignment here must
// be matched in the driver.
connectx_model::layout connectx_model::expected_layout() const {
	layout l{};
	// fls(n) is the smallest log whose power of two exceeds n. With 64 reserved queue pairs, 64 +
	// 22 = 86 gives 7, a table of 128.
	l.log_qps = fls((1u << log_reserved_qps) + 22);
	// Subtracting 1 makes the table exactly as large as the reserved part, leaving no free
	// entries.
	l.log_srqs = fls((1u << log_reserved_srqs) - 1);
	l.log_cqs = fls((1u << log_reserved_cqs) + 7);
	l.log_eqs = fls(reserved_eqs() + 7);
	l.log_mtts = fls((1u << log_reserved_mtts) + 63);
	// Without the subtraction the log is one above the reserved log, so the table doubles and has
	// room for the region at index 1 << log_reserved_mrws.
	l.log_mpts = fls(1u << log_reserved_mrws);
	const uint32_t logs[4] = { l.log_qps, l.log_srqs, l.log_cqs, l.log_eqs };
	// Mapping works in 4 KiB pages, so 2048 bytes of entries still take 4096.
	for (int i = 0; i < 4; i++)
		l.cmpt_len[i] = round_to(uint64_t{ cmpt_size } << logs[i], 4096);
	// Four cMPT areas at a spacing of cmpt_size << 24 end at cmpt_size << 26, where the other
	// tables begin.
	uint64_t at = uint64_t{ cmpt_size } << 26;
	l.region_start = at;
	// Each table is aligned to its own length, so the order of the calls below decides the
	// addresses. From 0x3000, a length of 0x2000 gives base 0x4000 and moves the cursor to 0x6000.
	auto next = [&at](uint64_t len) {
		uint64_t base = round_to(at, len);
		at = base + len;
		return base;
	};
	l.qpc = next(uint64_t{ qpc_size } << l.log_qps);
	l.altc = next(uint64_t{ altc_size } << l.log_qps);
	l.auxc = next(uint64_t{ auxc_size } << l.log_qps);
	l.srqc = next(uint64_t{ srqc_size } << l.log_srqs);
	l.cqc = next(uint64_t{ cqc_size } << l.log_cqs);
	l.eqc = next(uint64_t{ eqc_size } << l.log_eqs);
	l.mtt = next(uint64_t{ mtt_size } << l.log_mtts);
	l.dmpt = next(uint64_t{ dmpt_size } << l.log_mpts);
	// Room for 128 multicast entries of 64 bytes, the number READ_MCG and WRITE_MCG accept.
	l.mc = next(8192);
	l.end = at;
	return l;
}

// Drops all that the driver set up but keeps the logs (`commands`, `chunks`, `wrong`, `sent`,
// `frames`), the link states and the port models, so a test can look back over a reset.
void connectx_model::reset() {
	resets++;
	reset_left = reset_reads;
	// The first command after a reset must therefore carry the toggle bit set.
	toggle = 0;
	for (uint32_t i = 0; i < 7; i++)
		bar0.poke(HCR + 4 * i, 0);
	fw_running = hca_initialised = mpt = events_mapped = false;
	fa_mapped = aux_mapped = 0;
	icm_mapped.clear();
	mtt.clear();
	eq = eq_state{};
	cqs.clear();
	qps.clear();
	std::memset(mcg, 0, sizeof(mcg));
	for (port& p : ports) {
		p.ib_settings = p.eth_general = p.eth_steering = p.initialised = false;
		if (p.ib)
			p.ib->link_down();
	}
	// This has to follow the port loop, since link_down() may run port_changed and queue an event.
	// The event queue is already dead by then, so such an event stays pending until it is dropped
	// here.
	pending_events.clear();
}

// Runs one command from start to finish inside the register write, so the result is in place when
// the driver's write returns.
void connectx_model::go(uint32_t word6) {
	if (!(word6 & HCR_GO))
		return;
	// The toggle must differ from that of the previous command. A repeat is logged, yet the
	// command still runs and its toggle becomes the new reference.
	uint32_t t = (word6 & HCR_TOGGLE) ? 1 : 0;
	if (t == toggle) {
		toggle_errors++;
		bad("command written with the toggle of the last one");
	}
	toggle = t;
	// The words are held as the driver stored them, big-endian, so each is swapped on the way out.
	auto word = [this](unsigned int i) { return bswap(static_cast<uint32_t>(bar0.peek(HCR + 4 * i))); };
	uint64_t in_param = uint64_t{ word(0) } << 32 | word(1);
	uint32_t in_mod = word(2);
	uint64_t out_param = uint64_t{ word(3) } << 32 | word(4);
	if (word(5) != 0)
		bad("command word 5 is not 0");
	// Word 0x00a03024 has the go and toggle bits set, modifier 3 and opcode 0x024, MAD_IFC.
	auto opcode = static_cast<uint16_t>(word6 & 0xfff);
	auto op_mod = static_cast<uint8_t>((word6 >> 12) & 0xf);
	if (word6 & ~(0xffffu | HCR_GO | HCR_TOGGLE))
		bad("command word 6 has stray bits");
	uint64_t out_inline = 0;
	uint8_t status = 0;
	// A test can make an opcode fail once. With skip at 2, two commands of that opcode run
	// normally and the third gets the chosen status; the entry is then erased. The failed command
	// is not executed, so no state changes.
	auto f = fail.find(opcode);
	if (f != fail.end() && f->second.skip == 0) {
		status = f->second.status;
		fail.erase(f);
	} else {
		if (f != fail.end())
			f->second.skip--;
		// Set after the register checks above, so those land in `wrong` without failing the
		// command; what execute() finds does fail it.
		checked = true;
		status = execute(opcode, op_mod, in_mod, in_param, out_param, &out_inline);
		// A mismatch fails the command unless execute() already gave a status of its own.
		if (!checked && !status)
			status = STATUS_BAD_PARAM;
	}
	commands.push_back({ opcode, op_mod, in_mod, status });
	if (!status && out_inline) {
		bar0.poke(HCR + 12, bswap(static_cast<uint32_t>(out_inline >> 32)));
		bar0.poke(HCR + 16, bswap(static_cast<uint32_t>(out_inline)));
	}
	// Goes in after the output words, because a clear go bit tells the driver that they are valid.
	// Status 3 with toggle 1 reads 0x03200000.
	bar0.poke(HCR + 24, bswap(uint32_t{ status } << 24 | (toggle ? HCR_TOGGLE : 0)));
}

// Turns a queue's MTT address and page offset into one linear address. The pages must be
// contiguous, because queue code later indexes from that single address. It returns 0 if the first
// entry is missing; other faults are logged and still return an address, so callers put a queue to
// use only when `checked` holds.
uint64_t connectx_model::mtt_address(uint32_t base_addr, uint32_t page_offset, size_t len, const char* what) {
	auto first = mtt.find(base_addr);
	if (first == mtt.end()) {
		bad(std::string(what) + ": no translation entry at its MTT address");
		return 0;
	}
	// The offset counts towards the span: 256 bytes at offset 0xf80 cross a page boundary and need
	// two entries.
	uint64_t pages = (page_offset + len + 4095) / 4096;
	for (uint64_t i = 1; i < pages; i++) {
		auto e = mtt.find(static_cast<uint32_t>(base_addr + i * mtt_size));
		if (e == mtt.end() || e->second != first->second + 4096 * i)
			bad(std::string(what) + ": translation entries do not cover it");
	}
	uint64_t address = first->second + page_offset;
	if (!heap_range_live(reinterpret_cast<void*>(address), len))
		bad(std::string(what) + ": memory not live");
	return address;
}

namespace {

// Each listed word holds its value, the words in `any` what the driver
// chose (checked by the caller), every other word 0.
void expect_words(std::vector<std::string>& wrong, bool& checked, const char* what, const std::vector<uint8_t>& b,
	const std::map<size_t, uint32_t>& want, const std::set<size_t>& any = {}) {
	for (size_t at = 0; at + 4 <= b.size(); at += 4) {
		uint32_t v = be(b, at);
		auto w = want.find(at);
		uint32_t expected = w != want.end() ? w->second : 0;
		// A word listed in both sets is still compared; `any` exempts just those without a wanted
		// value.
		if (w == want.end() && any.count(at))
			continue;
		if (v != expected) {
			char line[160];
			snprintf(line, sizeof(line), "%s: word 0x%02zx is 0x%08x, not 0x%08x", what, at, v, expected);
			wrong.push_back(line);
			checked = false;
		}
	}
}

} // namespace

// Carries out one command in two stages: the first switch holds what may run before the adapter is
// initialised, the second what mostly needs it. A nonzero return is the adapter's own refusal;
// mismatches against the expected mailbox go through bad() and are turned into a status by go().
uint8_t connectx_model::execute(uint16_t opcode, uint8_t op_mod, uint32_t in_mod, uint64_t in_param,
	uint64_t out_param, uint64_t* out_inline) {
	// A failed read is logged and a buffer of full length still comes back, so callers can index
	// into it without a check.
	auto mailbox = [&](size_t len) {
		std::vector<uint8_t> b(len);
		if (!dma_read(in_param, b.data(), len))
			bad("input mailbox not in live memory");
		return b;
	};
	auto reply = [&](const std::vector<uint8_t>& b) {
		if (!out_param || !dma_write(out_param, b.data(), b.size()))
			bad("output mailbox not in live memory");
	};
	auto check = [&](const char* what, const std::vector<uint8_t>& b, const std::map<size_t, uint32_t>& want,
			     const std::set<size_t>& any = {}) { expect_words(wrong, checked, what, b, want, any); };
	auto expect = [&](bool ok, const std::string& what) {
		if (!ok)
			bad(what);
	};
	auto needs_mod = [&](uint8_t want_mod) { expect(op_mod == want_mod, "opcode modifier " + std::to_string(op_mod)); };
	// Reads one mapping entry: a virtual address, then a physical one whose low 12 bits hold the
	// log of the page count. 0x12340003 means 8 pages, 32 KiB, at 0x12340000. When `mapped` is
	// given it is both the running total and the next virtual address expected, so chunks must
	// come in order without gaps.
	auto chunk = [&](uint64_t* mapped, const char* what) -> std::optional<std::pair<uint64_t, uint64_t>> {
		expect(in_mod == 1, std::string(what) + ": input modifier not 1");
		std::vector<uint8_t> e = mailbox(16);
		uint64_t virt = be64(e, 0), phys = be64(e, 8);
		expect((virt & 0xfff) == 0, std::string(what) + ": virtual address bits 0-11 not 0");
		uint64_t size = uint64_t{ 4096 } << (phys & 0xfff);
		phys &= ~uint64_t{ 0xfff };
		expect(phys % size == 0, std::string(what) + ": chunk not aligned to its size");
		chunks.push_back({ opcode, virt, phys, size });
		if (mapped) {
			expect(virt == *mapped, std::string(what) + ": virtual addresses not consecutive");
			*mapped += size;
		}
		return std::make_pair(virt, size);
	};
	// Until RUN_FW succeeds, just the commands that bring the firmware up or take it down are let
	// through.
	if (opcode != QUERY_FW && opcode != MAP_FA && opcode != RUN_FW && opcode != UNMAP_FA && !fw_running)
		return STATUS_BAD_STATE;
	// Derived anew for each command, so changing the reserved counts or entry sizes between
	// commands changes what the later ones are held to.
	layout l = expected_layout();
	switch (opcode) {
	case QUERY_FW: {
		std::vector<uint8_t> out(256);
		put_be(out, 0, uint32_t{ fw_pages } << 16);
		reply(out);
		return 0;
	}
	case MAP_FA:
		if (fw_running)
			return STATUS_BAD_STATE;
		chunk(&fa_mapped, "firmware area");
		return 0;
	case RUN_FW:
		// The firmware area must be mapped in full and no further: a page too many fails like a
		// page too few.
		if (fa_mapped != uint64_t{ fw_pages } * 4096) {
			bad("firmware run with " + std::to_string(fa_mapped) + " bytes of its area mapped");
			return STATUS_BAD_STATE;
		}
		fw_running = true;
		return 0;
	case UNMAP_FA:
		fa_mapped = 0;
		fw_running = false;
		return 0;
	case QUERY_DEV_CAP: {
		std::vector<uint8_t> out(256);
		// Fields not set here read as 0. Everything expected_layout() depends on must be reported
		// here, or the driver cannot reach the same layout.
		put_be(out, 0x10, uint32_t{ log_reserved_qps } << 8);
		put_be(out, 0x14, uint32_t{ log_reserved_srqs } << 28);
		put_be(out, 0x18, uint32_t{ log_reserved_cqs } << 8 | uint32_t{ reserved_eq_count } << 24);
		put_be(out, 0x1c, uint32_t{ log_reserved_eqs } << 8);
		put_be(out, 0x20, uint32_t{ log_reserved_mtts } << 28 | uint32_t{ log_reserved_mrws } << 8);
		put_be(out, 0x34, num_ports);
		put_be(out, 0x44, port_sensing ? 1u << 12 : 0);
		put_be(out, 0x48, uint32_t{ reserved_uars } << 28);
		put_be(out, 0x80, qpc_size);
		put_be(out, 0x84, altc_size | uint32_t{ auxc_size } << 16);
		put_be(out, 0x88, cqc_size | uint32_t{ eqc_size } << 16);
		put_be(out, 0x8c, cmpt_size | uint32_t{ srqc_size } << 16);
		put_be(out, 0x90, dmpt_size | uint32_t{ mtt_size } << 16);
		reply(out);
		return 0;
	}
	case SET_ICM_SIZE:
		// The size travels in the input parameter itself, not in a mailbox, and the page count for
		// the auxiliary area comes back in the output words.
		expect(in_param == l.total(), "ICM size " + std::to_string(in_param) + ", not " + std::to_string(l.total()));
		*out_inline = aux_pages;
		return 0;
	case MAP_ICM_AUX:
		chunk(&aux_mapped, "auxiliary area");
		return 0;
	case MAP_ICM: {
		auto c = chunk(nullptr, "ICM");
		if (c)
			icm_mapped[c->first] = c->second;
		return 0;
	}
	case UNMAP_ICM: {
		std::vector<uint8_t> in(8);
		put_be(in, 0, static_cast<uint32_t>(in_param >> 32));
		put_be(in, 4, static_cast<uint32_t>(in_param));
		uint64_t start = in_param, len = 0;
		// Erases the run of chunks that adjoin each other from the start address, stopping at the
		// first gap. The modifier plays no part in how far it goes and is compared afterwards.
		for (auto it = icm_mapped.lower_bound(start); it != icm_mapped.end();) {
			if (it->first != start + len)
				break;
			len += it->second;
			it = icm_mapped.erase(it);
		}
		// The expected count is rounded up to a power of two: 20480 bytes are 5 pages, so the
		// modifier must be 8. An address with nothing mapped fails as well, since len stays 0.
		uint64_t pages = (len + 4095) / 4096, count = 1;
		while (count < pages)
			count <<= 1;
		expect(len && in_mod == count, "ICM unmap at " + std::to_string(start) + " with page count " +
			std::to_string(in_mod));
		return 0;
	}
	case UNMAP_ICM_AUX:
		aux_mapped = 0;
		return 0;
	case INIT_HCA: {
		if (aux_mapped != uint64_t{ aux_pages } * 4096)
			bad("adapter initialised with the auxiliary area not mapped");
		// The five regions mapped over exactly their lengths.
		uint64_t want[5][2] = { { 0, l.cmpt_len[0] }, { uint64_t{ cmpt_size } << 24, l.cmpt_len[1] },
			{ uint64_t{ cmpt_size } << 25, l.cmpt_len[2] }, { 3 * (uint64_t{ cmpt_size } << 24), l.cmpt_len[3] },
			{ l.region_start, l.end - l.region_start } };
		// Adds up adjoining chunks from the start of a region. A gap ends the sum early and an
		// extra chunk makes it too large, so both fail.
		for (auto& r : want) {
			uint64_t covered = 0;
			for (auto it = icm_mapped.lower_bound(r[0]); it != icm_mapped.end() && it->first == r[0] + covered;
				++it)
				covered += it->second;
			if (covered != r[1])
				bad("ICM region at " + std::to_string(r[0]) + " mapped over " + std::to_string(covered) +
					" bytes, not " + std::to_string(r[1]));
		}
		std::vector<uint8_t> b = mailbox(512);
		auto hi = [](uint64_t v) { return static_cast<uint32_t>(v >> 32); };
		// The low five bits of a table address carry the log of its entry count, which the table's
		// alignment leaves free: 0x8000 with log 7 becomes 0x8007.
		auto lo = [](uint64_t v, uint32_t log) { return (static_cast<uint32_t>(v) & ~0x1fu) | log; };
		check("initialise adapter", b,
			{ { 0x00, 0x02000000 }, { 0x14, 1 }, { 0x30, hi(l.qpc) }, { 0x34, lo(l.qpc, l.log_qps) },
				{ 0x48, hi(l.srqc) }, { 0x4c, lo(l.srqc, l.log_srqs) }, { 0x50, hi(l.cqc) },
				{ 0x54, lo(l.cqc, l.log_cqs) }, { 0x60, hi(l.altc) }, { 0x64, static_cast<uint32_t>(l.altc) },
				{ 0x70, hi(l.auxc) }, { 0x74, static_cast<uint32_t>(l.auxc) }, { 0x80, hi(l.eqc) },
				{ 0x84, lo(l.eqc, l.log_eqs) }, { 0xc0, hi(l.mc) }, { 0xc4, static_cast<uint32_t>(l.mc) },
				{ 0xd0, 6 }, { 0xd4, 7 }, { 0xd8, 7 }, { 0xf0, hi(l.dmpt) },
				{ 0xf4, static_cast<uint32_t>(l.dmpt) }, { 0xf8, l.log_mpts }, { 0x100, hi(l.mtt) },
				{ 0x104, static_cast<uint32_t>(l.mtt) }, { 0x128, 0x800 } });
		// After a mismatch the adapter stays uninitialised, and the queue commands that follow get
		// STATUS_BAD_STATE.
		if (checked)
			hca_initialised = true;
		return 0;
	}
	// Commands that destroy queues are refused from here on, so the driver has to tear them down
	// before closing.
	case CLOSE_HCA:
		hca_initialised = false;
		return 0;
	}
	// The port queries are exempt, so a driver can learn the port types before it initialises the
	// adapter.
	if (!hca_initialised && opcode != QUERY_PORT && opcode != SENSE_PORT)
		return STATUS_BAD_STATE;
	uint32_t rmrws = 1u << log_reserved_mrws;
	switch (opcode) {
	case SW2HW_MPT: {
		expect(in_mod == rmrws, "memory region index " + std::to_string(in_mod));
		std::vector<uint8_t> b = mailbox(64);
		// The key is the region index shifted left by 8 with 0x77 in the low byte; 16 reserved
		// regions give 0x1077. Descriptors are later compared with this key.
		check("memory region", b, { { 0x00, 0x7f00 }, { 0x08, rmrws << 8 | 0x77 }, { 0x0c, 0x123456 },
			{ 0x28, 0x400000 } });
		lkey = rmrws << 8 | 0x77;
		// Remote reads and writes from the port model are refused while this is false.
		mpt = checked;
		return 0;
	}
	case HW2SW_MPT:
		expect(in_mod == rmrws && mpt, "memory region destroyed that was not made");
		mpt = false;
		return 0;
	case WRITE_MTT: {
		expect(in_mod == 1, "MTT write: input modifier not 1");
		std::vector<uint8_t> b = mailbox(24);
		uint32_t address = be(b, 4);
		// MTT addresses count bytes, so 16 reserved entries of 8 bytes put the first free one at
		// 128. Testing address >= first before subtracting keeps the unsigned difference from
		// wrapping.
		uint32_t first = (1u << log_reserved_mtts) * mtt_size;
		expect(address >= first && (address - first) % mtt_size == 0 &&
				(address - first) / mtt_size < (1u << l.log_mtts) - (1u << log_reserved_mtts),
			"MTT write at " + std::to_string(address) + " outside the free entries");
		// The entry's two words are compared with themselves, so they may hold any value; the next
		// line tests their low bits.
		check("MTT write", b, { { 0x04, address }, { 0x10, be(b, 16) }, { 0x14, be(b, 20) } });
		expect((be(b, 20) & 7) == 1, "MTT entry without the present bit alone in bits 0-2");
		// Stored by byte address without the flag bits, in the form mtt_address() looks up.
		mtt[address] = be64(b, 16) & ~uint64_t{ 7 };
		return 0;
	}
	case SW2HW_EQ: {
		expect(in_mod == expected_eqn(), "event queue number " + std::to_string(in_mod));
		std::vector<uint8_t> b = mailbox(64);
		check("event queue", b, { { 0x00, 0x20a00 }, { 0x0c, 0x03000000 } }, { 0x08, 0x1c });
		expect((be(b, 0x08) & 0x1f) == 0 && (be(b, 0x1c) & 7) == 0, "event queue: low bits of offset or MTT set");
		// Producer and consumer counts start again at 0 with the new queue.
		eq = eq_state{};
		// 256 bytes are 8 entries of 32 bytes, the fixed size eq_write() works with.
		eq.entries = mtt_address(be(b, 0x1c), be(b, 0x08), 256, "event queue");
		eq.eqn = in_mod;
		eq.live = checked;
		return 0;
	}
	case MAP_EQ:
		expect(in_param == ~uint64_t{ 0 }, "event mask not all ones");
		// Bit 31 of the modifier asks for unmapping; the remaining bits must name the one event
		// queue.
		if (in_mod == eq.eqn)
			events_mapped = true;
		else if (in_mod == (eq.eqn | 0x80000000u))
			events_mapped = false;
		else
			bad("events mapped to queue " + std::to_string(in_mod));
		return 0;
	case HW2SW_EQ:
		needs_mod(1);
		if (!eq.live || in_mod != eq.eqn)
			return STATUS_BAD_PARAM;
		eq = eq_state{};
		reply(std::vector<uint8_t>(64));
		return 0;
	case CONF_SPECIAL_QP:
		// The base is rounded up to a multiple of 8: 2 reserved queue pairs give 8, 64 give 64.
		expect(in_mod == (((1u << log_reserved_qps) + 7) & ~7u), "special queue pairs at " + std::to_string(in_mod));
		// Later code places queue pairs relative to this base: +0 and +1 serve management queue 0
		// of ports 1 and 2, +2 and +3 queue 1, and +8 to +15 are ordinary ones.
		special_qpn = in_mod;
		return 0;
	case SW2HW_CQ: {
		uint32_t rcqs = 1u << log_reserved_cqs;
		expect(in_mod >= rcqs && in_mod < (1u << l.log_cqs) && !cqs.count(in_mod),
			"completion queue number " + std::to_string(in_mod));
		std::vector<uint8_t> b = mailbox(64);
		uint32_t w0c = be(b, 0x0c);
		// Bits 24-28 of word 0x0c hold the log of the entry count and are the driver's choice, so
		// they are copied into the expected value.
		check("completion queue", b, { { 0x00, 0xa00 }, { 0x0c, (w0c & 0x1f000000) | 0x80 }, { 0x14, eq.eqn } },
			{ 0x08, 0x1c, 0x38, 0x3c });
		cq_state c;
		c.log_size = (w0c >> 24) & 0x1f;
		expect((be(b, 0x08) & 0x1f) == 0 && (be(b, 0x1c) & 7) == 0 && (be(b, 0x3c) & 7) == 0,
			"completion queue: low bits set");
		// Entries are 32 bytes, so log 5 needs 1024 bytes behind the translation.
		c.entries = mtt_address(be(b, 0x1c), be(b, 0x08), size_t{ 32 } << c.log_size, "completion queue");
		c.doorbell = be64(b, 0x38);
		expect(heap_range_live(reinterpret_cast<void*>(c.doorbell), 8), "completion doorbell record not live");
		if (checked)
			cqs[in_mod] = c;
		return 0;
	}
	case HW2SW_CQ:
		needs_mod(0);
		if (!cqs.erase(in_mod))
			return STATUS_BAD_PARAM;
		reply(std::vector<uint8_t>(64));
		return 0;
	case RST2INIT_QP: {
		std::vector<uint8_t> b = mailbox(512);
		uint32_t service = (be(b, 0x08) >> 16) & 0xff;
		uint32_t w10 = be(b, 0x10);
		qp_state q;
		q.service = service;
		// Word 0x00292b00 gives 5 for both logs: bits 11-15 size the send queue, bits 19-23 the
		// receive queue. The check below masks out these two fields and fixes the rest.
		q.log_sq = (w10 >> 11) & 0x1f;
		q.log_rq = (w10 >> 19) & 0x1f;
		q.send_cqn = be(b, 0x84);
		q.recv_cqn = be(b, 0xa4);
		check("reset to init", b,
			{ { 0x08, service << 16 | 0x1800 }, { 0x0c, 0x123456 }, { 0x10, (w10 & 0xf8f800) | 0x10300 },
				{ 0x14, 0x80 }, { 0x98, (be(b, 0x98) & 0xfc0) | 0xe000 } },
			{ 0x84, 0xa4, 0xa8, 0xac, 0xd4 });
		// Service 7 is raw Ethernet, 3 datagram and 0 connected; carry_out() picks the descriptor
		// form by it.
		expect(service == 7 || service == 3 || service == 0, "service type " + std::to_string(service));
		expect(cqs.count(q.send_cqn) && cqs.count(q.recv_cqn), "queue pair on a completion queue that does not exist");
		expect((be(b, 0xac) & 3) == 0 && (be(b, 0xd4) & 7) == 0, "queue pair: low bits set");
		q.doorbell = be64(b, 0xa8);
		expect(heap_range_live(reinterpret_cast<void*>(q.doorbell), 4), "receive doorbell record not live");
		// One buffer holds the send queue of 128-byte entries and, straight after it, the receive
		// queue of 32-byte ones. Logs of 5 and 5 need 4096 + 1024 bytes.
		size_t len = (size_t{ 128 } << q.log_sq) + (size_t{ 32 } << q.log_rq);
		q.buffer = mtt_address(be(b, 0xd4), be(b, 0x98) & 0xfc0, len, "queue pair");
		uint32_t low = in_mod & 0xfff;
		// A special number must have nothing above bit 11, while an ordinary one is judged by its
		// low 12 bits alone.
		bool special = low >= special_qpn && low < special_qpn + 4 && (in_mod >> 12) == 0;
		expect(special || (low >= special_qpn + 8 && low < special_qpn + 16), "queue pair number " +
			std::to_string(in_mod));
		expect(!qps.count(in_mod), "queue pair made twice");
		if (checked)
			qps[in_mod] = q;
		return 0;
	}
	case INIT2RTR_QP: case RTR2RTS_QP: case RTS2RTS_QP: {
		auto it = qps.find(in_mod);
		if (it == qps.end())
			return STATUS_BAD_PARAM;
		qp_state& q = it->second;
		std::vector<uint8_t> b = mailbox(512);
		// States run 1 for init, 2 for ready to receive and 3 for ready to send. A command must
		// find the state it starts from; the last one changes settings and stays in 3.
		uint32_t from = opcode == INIT2RTR_QP ? 1 : opcode == RTR2RTS_QP ? 2 : 3;
		if (q.state != from)
			return STATUS_BAD_STATE;
		if (opcode == INIT2RTR_QP) {
			uint32_t low = in_mod & 0xfff;
			// For management queue 0 the port follows from the queue number; for other queue pairs
			// it comes from bit 30 of word 0x40.
			bool smi = low == special_qpn || low == special_qpn + 1;
			uint32_t port_index = smi ? low - special_qpn : (be(b, 0x40) >> 30) & 1;
			uint32_t sched = port_index << 6 | (smi ? 0x3f : 0x83);
			bool eth = q.service == 7 && !(low >= special_qpn && low < special_qpn + 4);
			uint32_t rate = (be(b, 0x28) >> 8);
			expect(rate == 0 || (rate >= 7 && rate <= 15), "static rate " + std::to_string(rate));
			check("init to ready-to-receive", b,
				{ { 0x10, eth ? 0xff000000u : 0x9f000000u }, { 0x28, rate << 8 }, { 0x40, sched << 24 } },
				{ 0x1c, 0x24, 0x30, 0x34, 0x38, 0x3c, 0x9c });
			q.remote_qpn = be(b, 0x1c);
			q.remote_lid = be(b, 0x24);
			q.recv_psn = be(b, 0x9c);
			q.port = port_index + 1;
			std::memcpy(q.remote_gid, b.data() + 0x30, 16);
		} else if (opcode == RTR2RTS_QP) {
			check("ready-to-receive to ready-to-send", b, { { 0x28, 0x70000000 }, { 0x78, 0x7e000 } }, { 0x80 });
			q.send_psn = be(b, 0x80);
			// The path is handed to the port model at this step because the send sequence number
			// is not known until now; the rest was saved at the step before.
			if (checked && q.service == 0 && q.port <= num_ports) {
				ib_model_rc_path path;
				path.qpn = in_mod;
				path.dlid = static_cast<uint16_t>(q.remote_lid);
				path.dest_qpn = q.remote_qpn;
				path.send_psn = q.send_psn;
				path.recv_psn = q.recv_psn;
				ib(q.port).rc_connect(path);
			}
		} else {
			check("ready-to-send to ready-to-send", b, { { 0x00, 0x20 } }, { 0xb0 });
			// datagram() drops packets whose key differs from this one, so changing it takes
			// effect on the next packet.
			q.qkey = be(b, 0xb0);
		}
		if (checked && from < 3)
			q.state = from + 1;
		return 0;
	}
	case TO_RESET_QP: {
		needs_mod(3);
		auto q = qps.find(in_mod);
		if (q == qps.end())
			return STATUS_BAD_PARAM;
		if (q->second.service == 0 && q->second.port <= num_ports)
			ib(q->second.port).rc_disconnect(in_mod);
		qps.erase(q);
		return 0;
	}
	case MAD_IFC: {
		needs_mod(3);
		if (in_mod < 1 || in_mod > num_ports)
			return STATUS_BAD_PARAM;
		std::vector<uint8_t> b = mailbox(512);
		for (size_t i = 256; i < 512; i++)
			expect(b[i] == 0, "MAD input past 256 bytes not 0");
		uint8_t mad[256];
		if (!ib(in_mod).local_mad(b.data(), mad)) {
			// Not the agent's: answered with "unsupported method".
			mad[3] = 0x81;
			mad[4] = 0;
			mad[5] = 0x0c;
		}
		std::vector<uint8_t> out(512);
		std::memcpy(out.data(), mad, 256);
		reply(out);
		return 0;
	}
	case MGID_HASH: {
		std::vector<uint8_t> gid = mailbox(16);
		*out_inline = mgid_hash(gid.data());
		return 0;
	}
	case READ_MCG:
		if (in_mod >= 128)
			return STATUS_BAD_PARAM;
		reply(std::vector<uint8_t>(mcg[in_mod], mcg[in_mod] + 64));
		return 0;
	case WRITE_MCG: {
		if (in_mod >= 128)
			return STATUS_BAD_PARAM;
		std::vector<uint8_t> b = mailbox(64);
		// A used entry must list exactly one member and keep word 0 as it is in the table; an
		// entry with no members must be zero throughout.
		uint32_t count = be(b, 4) & 0xffffff;
		if (count)
			check("multicast entry", b, { { 0x00, be(mcg[in_mod]) }, { 0x04, 1 } },
				{ 0x10, 0x14, 0x18, 0x1c, 0x20 });
		else
			check("multicast entry", b, {});
		if (checked)
			std::memcpy(mcg[in_mod], b.data(), 64);
		return 0;
	}
	case QUERY_PORT: {
		if (in_mod < 1 || in_mod > num_ports)
			return STATUS_BAD_PARAM;
		const port& p = ports[in_mod - 1];
		std::vector<uint8_t> out(64);
		put_be(out, 0, (p.ib_capable ? 1u << 24 : 0) | (p.eth_capable ? 1u << 25 : 0));
		std::memcpy(out.data() + 0x12, p.mac, 6);
		reply(out);
		return 0;
	}
	case SENSE_PORT: {
		if (in_mod < 1 || in_mod > num_ports)
			return STATUS_BAD_PARAM;
		port& p = ports[in_mod - 1];
		// Successive calls walk through the list and then repeat its last value: {0, 0, 2} answers
		// 2 from the third call on. The list must not be empty, or size() - 1 wraps.
		size_t i = std::min<size_t>(p.senses++, p.sensed.size() - 1);
		*out_inline = p.sensed[i];
		return 0;
	}
	case SET_PORT: {
		// The low byte names the port. Together with the opcode modifier, bit 8 separates Ethernet
		// receive steering from the general settings.
		uint32_t number = in_mod & 0xff;
		if (number < 1 || number > num_ports)
			return STATUS_BAD_PARAM;
		port& p = ports[number - 1];
		std::vector<uint8_t> b = mailbox(1024);
		if (op_mod == 0) {
			expect(in_mod == number, "InfiniBand port settings with input modifier " + std::to_string(in_mod));
			check("InfiniBand port settings", b, { { 0x00, 0x10784012 }, { 0x28, 0x00010001 }, { 0x70, 0x10 } });
			p.ib_settings = checked;
		} else if (op_mod == 1 && in_mod == number) {
			check("Ethernet port settings", b, { { 0x00, 7 }, { 0x04, 0x612 }, { 0x08, 0x80000 }, { 0x0c, 0x80000 } });
			p.eth_general = checked;
		} else if (op_mod == 1 && in_mod == (number | 0x100)) {
			// The queue pair number is the driver's choice, but all three places that carry it
			// must agree, two of them with bit 31 set.
			uint32_t qpn = be(b, 0);
			check("receive steering", b, { { 0x00, qpn }, { 0x08, 0x80 }, { 0x0c, 0x7e007f },
				{ 0x14, qpn | 0x80000000u }, { 0x18, qpn | 0x80000000u } });
			auto q = qps.find(qpn);
			expect(q != qps.end() && q->second.service == 7, "steering to a queue pair that is not raw Ethernet");
			p.eth_steering = checked;
			p.steering_qpn = qpn;
		} else {
			bad("set port with opcode modifier " + std::to_string(op_mod));
		}
		return 0;
	}
	case INIT_PORT:
		if (in_mod < 1 || in_mod > num_ports)
			return STATUS_BAD_PARAM;
		// If the link is already up it is announced now, since set_link() stays silent for a port
		// that is not initialised.
		ports[in_mod - 1].initialised = true;
		if (ports[in_mod - 1].ib_settings && ports[in_mod - 1].link)
			ib(in_mod).link_up();
		else if (ports[in_mod - 1].eth_general && ports[in_mod - 1].link)
			queue_port_event(in_mod, true);
		return 0;
	case CLOSE_PORT:
		if (in_mod < 1 || in_mod > num_ports)
			return STATUS_BAD_PARAM;
		ports[in_mod - 1].initialised = false;
		if (ports[in_mod - 1].ib_settings) {
			ports[in_mod - 1].ib_settings = false;
			ib(in_mod).link_down();
		}
		return 0;
	default:
		bad("unknown opcode " + std::to_string(opcode));
		return STATUS_BAD_PARAM;
	}
}

// ---- queues

bool connectx_model::cq_put(uint32_t cqn, uint32_t (&words)[8]) {
	auto it = cqs.find(cqn);
	if (it == cqs.end())
		return false;
	cq_state& c = it->second;
	uint8_t record[4];
	if (!dma_read(c.doorbell, record, 4))
		return false;
	uint64_t size = uint64_t{ 1 } << c.log_size;
	uint64_t consumed = be(record) & 0xffffff;
	// The record holds 24 bits, so the difference is cut to 24 as well: 0x1000002 produced against
	// 0xfffffe consumed leaves 4 outstanding.
	if (((c.produced - consumed) & 0xffffff) >= size)
		return false;
	uint8_t entry[32];
	for (int i = 0; i < 8; i++)
		put_be(entry + 4 * i, words[i]);
	// Bit 7 of the last byte flips with each pass over the ring, which lets the driver tell new
	// entries from old. With 32 entries it is 0 for entries 0-31 and 1 for 32-63.
	entry[31] = static_cast<uint8_t>((entry[31] & 0x7f) | (((c.produced >> c.log_size) & 1) << 7));
	uint64_t at = c.entries + 32 * (c.produced & (size - 1));
	// The word with the ownership bit goes last, so a driver that sees the bit change finds the
	// rest of the entry in place.
	dma_write(at, entry, 28);
	dma_write(at + 28, entry + 28, 4);
	c.produced++;
	return true;
}

bool connectx_model::cq_write(uint32_t cqn, uint32_t (&words)[8]) { return cq_put(cqn, words); }

void connectx_model::doorbell_send(uint32_t value) {
	// The number sits in bits 8-31, so 0x4800 rings for queue pair 0x48.
	if (value & 0xff) {
		bad("send doorbell with bits 0-7 set");
		return;
	}
	auto it = qps.find(value >> 8);
	if (it == qps.end()) {
		bad("send doorbell for queue pair " + std::to_string(value >> 8) + " that does not exist");
		return;
	}
	carry_out(value >> 8, it->second);
}

// Takes descriptors until it meets one not yet posted, since the doorbell says which queue but not
// how many. Each is checked, gathered, passed to its destination and completed before the next is
// read.
void connectx_model::carry_out(uint32_t qpn, qp_state& q) {
	uint64_t entries = uint64_t{ 1 } << q.log_sq;
	for (;;) {
		std::vector<uint8_t> wqe(128);
		uint64_t at = q.buffer + 128 * (q.sq_taken & (entries - 1));
		if (!dma_read(at, wqe.data(), 128))
			return;
		uint32_t w0 = be(wqe, 0);
		// Bit 31 of a posted descriptor equals the parity of the pass over the ring. On the first
		// pass that is 0, so the driver must keep bit 31 set in entries it has not posted, or they
		// would be taken as work.
		if ((w0 >> 31) != ((q.sq_taken >> q.log_sq) & 1))
			return;
		// Doorbells arrive outside go(), so each descriptor starts with a clean flag of its own.
		checked = true;
		uint32_t low = qpn & 0xfff;
		bool mgmt = low >= special_qpn && low < special_qpn + 4;
		std::vector<uint8_t> data;
		// Appends the memory named by one gather entry, leaving out its last `drop` bytes: length
		// 260 with drop 4 adds 256.
		auto gather = [&](size_t off, uint32_t drop) {
			uint32_t len = be(wqe, off), key = be(wqe, off + 4);
			if (key != lkey)
				bad("gather entry with key " + std::to_string(key));
			if (len < drop) {
				bad("gather entry too short");
				return;
			}
			std::vector<uint8_t> part(len - drop);
			if (!dma_read(be64(wqe, off + 8), part.data(), part.size()))
				bad("gather entry not in live memory");
			data.insert(data.end(), part.begin(), part.end());
		};
		if ((w0 & 0x7fffffff) != 0x0a)
			bad("send descriptor opcode " + std::to_string(w0 & 0x7fffffff));
		if (mgmt) {
			uint32_t flags = be(wqe, 8);
			bool smi = low < special_qpn + 2;
			expect_words(wrong, checked, "management send descriptor", wqe,
				{ { 0x04, 3 }, { 0x08, (flags & 0xf000) | 0xc | (smi ? 0x20000u : 0) } },
				{ 0x00, 0x0c, 0x10, 0x14, 0x18, 0x1c, 0x20, 0x24, 0x28, 0x2c, 0x30, 0x34, 0x38, 0x3c, 0x40, 0x44,
					0x48, 0x4c, 0x50, 0x54, 0x58, 0x5c, 0x60, 0x64, 0x68, 0x6c, 0x70 });
			gather(0x10, 0);
			gather(0x20, 4);
		} else if (q.service == 3) {
			expect_words(wrong, checked, "datagram send descriptor", wqe,
				{ { 0x04, 5 }, { 0x08, 0xc }, { 0x10, (be(wqe, 0x10) & 0xff000000) | 0x123456 } },
				{ 0x00, 0x14, 0x18, 0x1c, 0x20, 0x24, 0x28, 0x2c, 0x30, 0x34, 0x40, 0x44, 0x48, 0x4c });
			gather(0x40, 0);
		} else {
			expect_words(wrong, checked, "send descriptor", wqe,
				{ { 0x04, 2 }, { 0x08, q.service == 7 ? 0xeu : 0xcu } }, { 0x00, 0x10, 0x14, 0x18, 0x1c });
			gather(0x10, 0);
		}
		// A faulty descriptor is neither sent nor completed, and the index stays on it, so the
		// next doorbell reads it again.
		if (!checked)
			return;
		sent.push_back({ qpn, wqe, data });
		if (q.service == 7 && !mgmt) {
			frames.push_back(data);
		} else if (mgmt) {
			// The first gather entry holds the packet header, so its length tells where the joined
			// data splits into header and payload.
			uint32_t header_len = be(wqe, 0x10);
			// Offsets 0 and 2 from the base belong to port 1, offsets 1 and 3 to port 2.
			unsigned int number = (low - special_qpn) % 2 + 1;
			if (number <= num_ports && data.size() >= header_len)
				ib(number).send_raw(data.data(), header_len, data.data() + header_len, data.size() - header_len);
		} else if (q.service == 3) {
			unsigned int number = be(wqe, 0x10) >> 24;
			ib_model_ud_send u;
			u.src_qpn = qpn;
			u.dlid = static_cast<uint16_t>(be(wqe, 0x14));
			u.has_grh = (be(wqe, 0x14) >> 23) & 1;
			u.sl = static_cast<uint8_t>(be(wqe, 0x1c) >> 28);
			std::memcpy(u.dgid, wqe.data() + 0x20, 16);
			u.dest_qpn = be(wqe, 0x30);
			u.qkey = be(wqe, 0x34);
			if (number >= 1 && number <= num_ports)
				ib(number).send_ud(u, data.data(), data.size());
			else
				bad("datagram for port " + std::to_string(number));
		} else if (q.port <= num_ports) {
			ib(q.port).rc_send(qpn, data.data(), data.size());
		}
		// Word 6 carries the descriptor index in its upper half. The 0x40 in the last byte marks a
		// send, where receive completions hold 0; cq_put() adds the ownership bit beside it.
		uint32_t cqe[8] = { qpn, 0, 0, 0, 0, 0, static_cast<uint32_t>(q.sq_taken & 0xffff) << 16, 0x40 };
		if (!cq_put(q.send_cqn, cqe))
			return;
		q.sq_taken++;
	}
}

std::vector<std::vector<uint8_t>> connectx_model::take_frames() {
	std::vector<std::vector<uint8_t>> out;
	out.swap(frames);
	return out;
}

std::vector<uint8_t> connectx_model::recv_wqe(uint32_t qpn, uint64_t index) {
	std::vector<uint8_t> wqe(32);
	auto it = qps.find(qpn);
	if (it == qps.end())
		return {};
	const qp_state& q = it->second;
	// Receive entries follow the send queue in the same buffer. With both logs 5, index 33 wraps
	// to slot 1, at offset 4096 + 32.
	uint64_t at = q.buffer + (uint64_t{ 128 } << q.log_sq) + 32 * (index & ((uint64_t{ 1 } << q.log_rq) - 1));
	dma_read(at, wqe.data(), 32);
	return wqe;
}

// Looks at the next receive descriptor without using it up. The driver's 16-bit count in the
// doorbell record is compared modulo 65536 with those taken; no difference means nothing is
// posted. Because complete_receive() does the advancing, a packet dropped in between leaves the
// descriptor for the next one.
connectx_model::qp_state* connectx_model::posted_receive(uint32_t qpn, std::vector<uint8_t>* wqe) {
	auto it = qps.find(qpn);
	if (it == qps.end())
		return nullptr;
	qp_state& q = it->second;
	uint8_t record[4];
	if (!dma_read(q.doorbell, record, 4) || !(((be(record) & 0xffff) - q.rq_taken) & 0xffff))
		return nullptr;
	*wqe = recv_wqe(qpn, q.rq_taken);
	return &q;
}

bool connectx_model::complete_receive(qp_state& q, uint32_t (&cqe)[8]) {
	if (!cq_put(q.recv_cqn, cqe))
		return false;
	q.rq_taken++;
	return true;
}

// Delivers a frame to the steered queue pair; the port must be both steered and initialised. False
// means that the frame was not delivered with a completion.
bool connectx_model::receive_eth(unsigned int port_number, const std::vector<uint8_t>& frame) {
	const port& p = ports[port_number - 1];
	if (!p.eth_steering || !p.initialised)
		return false;
	std::vector<uint8_t> wqe;
	qp_state* posted = posted_receive(p.steering_qpn, &wqe);
	if (!posted)
		return false;
	qp_state& q = *posted;
	std::vector<uint8_t> body = frame;
	uint32_t vlan = 0;
	// An 802.1Q tag is cut out of the frame and reported in the completion instead. Bytes 81 00 20
	// 05 give VLAN 5, since the top four bits are not part of the number; 18 bytes are a 14-byte
	// header plus the tag.
	bool tagged = body.size() >= 18 && body[12] == 0x81 && body[13] == 0x00;
	if (tagged) {
		vlan = (uint32_t{ body[14] } << 8 | body[15]) & 0xfff;
		body.erase(body.begin() + 12, body.begin() + 16);
	}
	if (be(wqe, 4) != lkey || be(wqe, 20) != 0x100) {
		bad("Ethernet receive descriptor keys");
		return false;
	}
	if (body.size() > be(wqe, 0))
		return false;
	dma_write(be64(wqe, 8), body.data(), body.size());
	// Bit 29 of word 0 tells the driver that a tag was removed, and the length in word 5 is that
	// of the shortened frame.
	uint32_t cqe[8] = { p.steering_qpn | (tagged ? 1u << 29 : 0), 0, 0, vlan << 16,
		0, static_cast<uint32_t>(body.size()), static_cast<uint32_t>(q.rq_taken & 0xffff) << 16, 0 };
	return complete_receive(q, cqe);
}

// Fills a descriptor of two entries: 40 bytes for the route header, then the payload.
bool connectx_model::receive_ud(uint32_t qpn, const uint8_t* grh, const std::vector<uint8_t>& payload,
	uint32_t src_qpn, uint16_t src_lid, uint8_t sl, bool grh_present) {
	std::vector<uint8_t> wqe;
	qp_state* posted = posted_receive(qpn, &wqe);
	if (!posted)
		return false;
	qp_state& q = *posted;
	if (be(wqe, 0) != 40 || be(wqe, 4) != lkey || be(wqe, 20) != lkey) {
		bad("datagram receive descriptor: first entry not the 40-byte route header, or keys");
		return false;
	}
	if (payload.size() > be(wqe, 16))
		return false;
	// The 40 bytes are written even without a route header, so the payload is always found in the
	// second entry and the reported length includes them.
	dma_write(be64(wqe, 8), grh, 40);
	dma_write(be64(wqe, 24), payload.data(), payload.size());
	uint32_t cqe[8] = { qpn, 0, src_qpn | (grh_present ? 1u << 31 : 0),
		src_lid | uint32_t{ sl } << 28, 0, static_cast<uint32_t>(40 + payload.size()),
		static_cast<uint32_t>(q.rq_taken & 0xffff) << 16, 0 };
	return complete_receive(q, cqe);
}

// Creates a port's InfiniBand side on first use and connects its callbacks to this model. Callers
// must pass a number from 1 to the size of the ports array, as it is used as an index unchecked.
ib_port_model& connectx_model::ib(unsigned int number) {
	port& p = ports[number - 1];
	if (!p.ib) {
		ib_port_model_config c;
		// The node's GUID from port 1's MAC address; each port's the next.
		const uint8_t node[8] = { 0x00, 0x02, 0xc9, 0x03, 0x00, ports[0].mac[3], ports[0].mac[4], ports[0].mac[5] };
		std::memcpy(c.node_guid, node, 8);
		std::memcpy(c.system_image_guid, node, 8);
		std::memcpy(c.port_guid, node, 8);
		c.port_guid[7] = static_cast<uint8_t>(c.port_guid[7] + number);
		c.port_number = static_cast<uint8_t>(number);
		c.ports = num_ports;
		c.device_id = 0x1003;
		c.vendor_id = 0x0002c9;
		c.description = "ConnectX model";
		p.ib = std::make_unique<ib_port_model>(c);
		// The event goes through the pending list, so it is kept if the event queue is full or not
		// made yet.
		p.ib->port_changed = [this, number] {
			pending_events.push_back({ 0x1du << 16, number, 0, 0, 0, 0, 0, 0 });
			flush_events();
		};
		p.ib->datagram_received = [this, number](const ib_model_datagram& d) { datagram(number, d); };
		p.ib->rc_received = [this](uint32_t qpn, const uint8_t* data, size_t len) {
			return receive_rc(qpn, data, len);
		};
		p.ib->rdma_write = [this](uint32_t rkey, uint64_t va, const uint8_t* data, size_t len) {
			return mpt && rkey == lkey && dma_write(va, data, len);
		};
		p.ib->rdma_read = [this](uint32_t rkey, uint64_t va, uint8_t* data, size_t len) {
			return mpt && rkey == lkey && dma_read(va, data, len);
		};
	}
	return *p.ib;
}

// Delivers in order and removes an event just after it has been written. When the queue is full
// the rest waits for the driver's next consumer doorbell or another queued event.
void connectx_model::flush_events() {
	while (!pending_events.empty()) {
		uint32_t words[8];
		std::copy(pending_events.front().begin(), pending_events.front().end(), words);
		if (!eq_write(words))
			return;
		pending_events.pop_front();
	}
}

// Maps the destination number of an arriving datagram to queue pairs of this adapter. For port 2,
// queue 1 becomes special_qpn + 3; 0xffffff is looked up in the multicast table; other numbers are
// used as they are.
void connectx_model::datagram(unsigned int number, const ib_model_datagram& d) {
	std::vector<uint32_t> targets;
	if (d.dest_qpn == 0)
		targets.push_back(special_qpn + number - 1);
	else if (d.dest_qpn == 1)
		targets.push_back(special_qpn + 2 + number - 1);
	else if (d.dest_qpn == 0xffffff) {
		// An entry counts if it has a member and its GID matches the route header's destination.
		// Reading the single member at 0x20 suffices, as WRITE_MCG accepts no more than one.
		for (const auto& entry : mcg)
			if ((be(entry + 4) & 0xffffff) && d.has_grh && std::memcmp(entry + 0x10, d.grh.dgid, 16) == 0)
				targets.push_back(be(entry + 0x20) & 0xffffff);
	} else {
		targets.push_back(d.dest_qpn);
	}
	uint8_t grh[40] = {};
	if (d.has_grh) {
		// Builds the 40-byte route header: version 6, traffic class and flow label in the first
		// word, 0x1b as the next header. The payload length at bytes 4-5 stays 0.
		put_be(grh, 6u << 28 | uint32_t{ d.grh.traffic_class } << 20 | (d.grh.flow_label & 0xfffff));
		grh[6] = 0x1b;
		grh[7] = d.grh.hop_limit;
		std::memcpy(grh + 8, d.grh.sgid, 16);
		std::memcpy(grh + 24, d.grh.dgid, 16);
	}
	for (uint32_t qpn : targets) {
		auto it = qps.find(qpn);
		if (it == qps.end())
			continue;
		// Management queue 0 takes packets without a key comparison; the others drop those with a
		// different key.
		bool smi = qpn == special_qpn + number - 1;
		if (!smi && it->second.qkey != d.qkey)
			continue;
		(void)receive_ud(qpn, grh, d.payload, d.src_qpn, d.slid, d.sl, d.has_grh);
	}
}

// Called by the port model for data on a connected queue pair; the result tells it whether the
// data was placed and completed.
bool connectx_model::receive_rc(uint32_t qpn, const uint8_t* data, size_t len) {
	std::vector<uint8_t> wqe;
	qp_state* posted = posted_receive(qpn, &wqe);
	if (!posted)
		return false;
	qp_state& q = *posted;
	if (be(wqe, 4) != lkey || be(wqe, 20) != 0x100) {
		bad("connected receive descriptor keys");
		return false;
	}
	if (len > be(wqe, 0))
		return false;
	dma_write(be64(wqe, 8), data, len);
	uint32_t cqe[8] = { qpn, 0, 0, 0, 0, static_cast<uint32_t>(len),
		static_cast<uint32_t>(q.rq_taken & 0xffff) << 16, 0 };
	return complete_receive(q, cqe);
}

// Works like cq_put() with 8 entries, except that the consumer index comes from the doorbell
// register, not from a record in memory. It returns false when the queue is dead or full.
bool connectx_model::eq_write(uint32_t (&words)[8]) {
	if (!eq.live || ((eq.produced - eq.consumed) & 0xffffff) >= 8)
		return false;
	uint8_t entry[32];
	for (int i = 0; i < 8; i++)
		put_be(entry + 4 * i, words[i]);
	// The ownership bit flips every 8 events: 0 for events 0-7, 1 for 8-15.
	entry[31] = static_cast<uint8_t>((entry[31] & 0x7f) | (((eq.produced >> 3) & 1) << 7));
	uint64_t at = eq.entries + 32 * (eq.produced & 7);
	dma_write(at, entry, 28);
	dma_write(at + 28, entry + 28, 4);
	eq.produced++;
	return true;
}

void connectx_model::queue_port_event(unsigned int port_number, bool up) {
	pending_events.push_back({ 0x09u << 16 | (up ? 4u : 1u), 0, 0, (port_number & 3) << 28, 0, 0, 0, 0 });
	flush_events();
}

// The link state is stored first, even for a port not yet initialised, where INIT_PORT will act on
// it. An InfiniBand port reports through its port model, an Ethernet port by an event queued here.
void connectx_model::set_link(unsigned int port_number, bool up) {
	port& p = ports[port_number - 1];
	p.link = up;
	if (!p.initialised)
		return;
	if (p.ib_settings) {
		if (up)
			ib(port_number).link_up();
		else
			ib(port_number).link_down();
	} else {
		queue_port_event(port_number, up);
	}
}

// Writes straight to the event queue, past the pending list: if the queue is full or dead the
// event is lost and the caller gets false.
bool connectx_model::port_event(unsigned int port_number, bool up) {
	uint32_t words[8] = { 0x09u << 16 | (up ? 4u : 1u), 0, 0, (port_number & 3) << 28, 0, 0, 0, 0 };
	return eq_write(words);
}

} // namespace hw_test
