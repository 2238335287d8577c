/*
 * Plays the adapter's side of each register access and moves frames through rings in host memory.
 * An access to the BAR passes through decode to an internal address, then to internal_read or
 * internal_write; certain writes start run_command, run_clp or send_pending before they return.
 * The ring addresses come from the context requests, so nothing is sent or received until
 * run_command has accepted one. Transmits follow from the driver's producer write, while receives
 * happen when a test calls receive or complete. The model keeps its own ring indexes, which wrap
 * at 32 for receive and status and at 8 for commands.
 */
#include "nx_model.h"

#include <sys/mman.h>

#include <cstring>

#include "drivers/bus/pci.h"
#include "harness/low_dma.h"
#include "platform/host/host_dma.h"

namespace hw_test {

namespace {

// Set by the driver to start a command. The answer overwrites the whole register, which clears it.
constexpr uint32_t BUSY = 0x80000000;
constexpr uint32_t CMDPEG = 0x2202250, RCVPEG = 0x220233c, COMMAND = 0x2202218, SIGNATURE = 0x2202228,
		   CLP_COMMAND = 0x22020c0, CLP_HIGH = 0x22020c4, CLP_LOW = 0x22020c8, CLP_STATUS = 0x22020cc,
		   LINK = 0x2202298;

struct hub {
	uint32_t hub, value;
};
// Used by the 2 MiB layout alone: the upper bits of the window hold the second number, and the
// first becomes bits 20 and up of the internal address.
constexpr hub HUBS[] = { { 0x01, 0x773 }, { 0x22, 0x416 }, { 0x33, 0x421 }, { 0x02, 0x295 }, { 0x11, 0x340 },
	{ 0x12, 0x341 }, { 0x13, 0x342 }, { 0x14, 0x343 }, { 0x0f, 0x34b } };

// Copied bytewise since the pointer needn't be aligned. The value is taken in the host's byte
// order.
uint64_t get64(const uint8_t* p) {
	uint64_t v;
	std::memcpy(&v, p, 8);
	return v;
}
uint32_t get32(const uint8_t* p) {
	uint32_t v;
	std::memcpy(&v, p, 4);
	return v;
}
// Each byte is widened before its shift; as a plain int, a first byte of 0x80 or more would run
// into the sign bit.
uint32_t be(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
void put_be(uint8_t* p, uint32_t v) {
	for (unsigned int k = 0; k < 4; k++)
		p[k] = static_cast<uint8_t>(v >> (24 - 8 * k));
}

} // namespace

nx_model::nx_model(size_t size, unsigned int function, bool initialised) : bar_size(size), port(function & 7) {
	fn = nimb::host_pci_add(nimb::PCI_BUSDEVFN(0, 0, 12, function), 0x4040, 0x0100, 0x020000, 0);
	nimb::host_pci_set_bar(fn, 0, BAR, bar_size);
	fn->config_context = this;
	fn->config_read = [](void*, uint32_t, unsigned int, uint32_t*) { return false; };
	fn->config_write = [](void* c, uint32_t offset, unsigned int width, uint32_t value) {
		if (offset == 0xc8 && width == 4)
			static_cast<nx_model*>(c)->config_c8.push_back(value);
	};
	// Address space only: every access goes to the handler.
	bar = static_cast<uint8_t*>(
		mmap(nullptr, bar_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
	// The handler keeps a pointer to this object, so the model must stay at one address for its
	// whole life.
	handler = { io_read, io_write, this };
	nimb::host_io_map_memory(bar, bar_size, &handler);
	nimb::host_pci_map_memory(BAR, bar, bar_size);
	// With 0xf00f the firmware counts as already running and the boot path in internal_read is
	// never entered. With 0 the driver has to start it.
	regs[CMDPEG] = initialised ? 0xf00f : 0;
	regs[0x22020fc] = 0xff;
	// Ports 0 and 1: 02:00:00:00:00:10 and 02:00:00:00:00:11, stored
	// reversed; ports 2 and 3 the same with 0x20, 0x21.
	for (uint32_t pair = 0; pair < 4; pair++) {
		// Two reversed addresses back to back fill three registers, so the middle one holds the
		// end of one address and the start of the next. For pair 0 on a little-endian host they
		// are 0x10, 0x110200 and 0x2000000.
		uint8_t block[12];
		for (unsigned int half = 0; half < 2; half++) {
			const uint8_t mac[6] = { 0x02, 0, 0, 0, 0, static_cast<uint8_t>(0x10 * (pair + 1) + half) };
			for (unsigned int k = 0; k < 6; k++)
				block[6 * half + 5 - k] = mac[k];
		}
		for (unsigned int k = 0; k < 3; k++)
			regs[0x22021c0 + 12 * pair + 4 * k] = get32(block + 4 * k);
	}
	set_link(true);
}

nx_model::~nx_model() {
	// The handler goes first, so no access can be routed to the range once it is unmapped.
	nimb::host_io_unmap(&handler);
	munmap(bar, bar_size);
}

// Returns false when the access reaches nothing. For the window register it returns true with
// is_window set and leaves the address untouched, so callers must test is_window first.
bool nx_model::decode(uint64_t offset, uint32_t* address, bool* is_window) {
	*is_window = false;
	if (bar_size == size_t{128} << 20) {
		// Tested before the range check because the window register lies inside the translated
		// range. With window bit 0 set, offset 0x6202218 leads to internal address 0x2202218.
		if (offset == 0x6110210)
			return *is_window = true;
		if (offset < 0x6000000)
			return false;
		*address = static_cast<uint32_t>((window & 1) << 25 | (offset - 0x6000000));
		return true;
	}
	if (bar_size == size_t{32} << 20) {
		if (offset == 0x110210)
			return *is_window = true;
		*address = static_cast<uint32_t>((window & 1) << 25 | offset);
		return true;
	}
	if (offset == 0x130060)
		return *is_window = true;
	if (offset < 0x1e0000 || offset >= 0x1f0000)
		return false;
	// To reach 0x2202218 the driver writes 0x41600000 to the window, selecting hub 0x22 with bits
	// 19-16 zero, and then uses offset 0x1e2218.
	for (const hub& h : HUBS) {
		if (h.value == window >> 20) {
			*address = h.hub << 20 | static_cast<uint32_t>(window & 0xf0000) | static_cast<uint32_t>(offset & 0xffff);
			return true;
		}
	}
	return false;
}

uint64_t nx_model::io_read(void* context, uint64_t offset, unsigned int) {
	auto* m = static_cast<nx_model*>(context);
	uint32_t address = 0;
	bool is_window = false;
	if (!m->decode(offset, &address, &is_window)) {
		m->stray++;
		return 0;
	}
	return is_window ? m->window : m->internal_read(address);
}

void nx_model::io_write(void* context, uint64_t offset, unsigned int, uint64_t value) {
	auto* m = static_cast<nx_model*>(context);
	uint32_t address = 0;
	bool is_window = false;
	if (!m->decode(offset, &address, &is_window)) {
		m->stray++;
		return;
	}
	if (is_window) {
		m->window = value;
		m->window_writes++;
		return;
	}
	m->internal_write(address, static_cast<uint32_t>(value));
}

uint32_t nx_model::internal_read(uint32_t address) {
	// Once started, three reads return 0 with the default boot_reads and the fourth gives 0xff01.
	// A driver write of 0xf00f ends this branch for good.
	if (address == CMDPEG && started && regs[CMDPEG] != 0xf00f) {
		if (boot_reads) {
			boot_reads--;
			return 0;
		}
		return regs[CMDPEG] = 0xff01;
	}
	if (address == RCVPEG) {
		if (rcv_late) {
			rcv_late--;
			return 0;
		}
		return 0xff01;
	}
	// Bit 1 means finished, the error sits from bit 8 and the length from bit 16. A fetched value
	// of 6 bytes reads as 0x60002.
	if (address == CLP_STATUS)
		return clp_busy ? 0 : 2 | uint32_t{clp_error} << 8 | clp_result << 16;
	// Looked up with find, so reading an unknown register returns 0 without creating an entry.
	auto it = regs.find(address);
	return it == regs.end() ? 0 : it->second;
}

void nx_model::internal_write(uint32_t address, uint32_t value) {
	writes[address]++;
	// Stored before the dispatch, because the handlers read their arguments from regs and
	// run_command then replaces the command with its answer.
	regs[address] = value;
	if (address == 0x330005c && value == 0x31)
		started = true;
	else if (address == COMMAND && (value & BUSY))
		run_command(value & ~BUSY);
	else if (address == CLP_STATUS && value == 1)
		run_clp();
	else if (address == RX_PRODUCER)
		rx_posted = value;
	else if (address == CMD_PRODUCER) {
		cmd_producer = value;
		send_pending();
	}
}

bool nx_model::dma_read(uint64_t address, void* out, size_t length) {
	return low_dma_read(address, out, length, dma_faults);
}

bool nx_model::dma_write(uint64_t address, const void* in, size_t length) {
	return low_dma_write(address, in, length, dma_faults);
}

void nx_model::run_command(uint32_t command) {
	commands.push_back(command);
	// The command is recorded but bit 31 stays set in the register, so the driver finds it
	// unfinished however long it waits.
	if (command == silent)
		return;
	uint32_t response = 1;
	if (auto it = respond_with.find(command); it != respond_with.end())
		response = it->second;
	// Checked after the requested response, so a wrong signature gives 2 even where a test asked
	// for something else. Only a response of 1 has effects below.
	if (regs[SIGNATURE] != (0xcafe0100 | port))
		response = 2;
	uint64_t request = uint64_t{regs[0x220221c]} << 32 | regs[0x2202220];
	if (response == 1 && command == 7) {
		uint8_t r[400];
		// The read comes first, so the fields are looked at only if the whole request could be
		// fetched. Any mismatch fails the command and leaves the earlier context state alone.
		if (!dma_read(request, r, sizeof(r)) || get32(r + 8) != 5 || get32(r + 40) != 0x00010001 ||
			get32(r + 184) != 1546 || get32(r + 192) != 32 || get32(r + 208) != 32 || regs[0x2202224] != 224) {
			response = 2;
		} else {
			rx_ring = get64(r + 176);
			status_ring = get64(r + 200);
			uint8_t answer[168] = {};
			std::memcpy(answer + 20, &RX_ID, 2);
			const uint32_t offsets[3] = { 0x100, 0x104, 0x108 };
			std::memcpy(answer + 152, &offsets[0], 4);
			std::memcpy(answer + 160, &offsets[1], 8);
			dma_write(get64(r), answer, sizeof(answer));
			rx_context = true;
			// Indexes restart with the context, so a driver that opens again must begin at slot 0.
			rx_posted = rx_next = status_next = 0;
		}
	} else if (response == 1 && command == 9) {
		uint8_t r[352];
		if (!dma_read(request, r, sizeof(r)) || get32(r + 24) != 5 || get32(r + 40) != 1 || get32(r + 64) != 8 ||
			regs[0x2202224] != 208) {
			response = 2;
		} else {
			cmd_ring = get64(r + 56);
			consumer = get64(r + 8);
			uint8_t answer[12] = {};
			std::memcpy(answer + 4, &TX_ID, 2);
			const uint32_t offset = 0x10c;
			std::memcpy(answer + 8, &offset, 4);
			dma_write(get64(r), answer, sizeof(answer));
			tx_context = true;
			cmd_producer = cmd_next = 0;
		}
	} else if (response == 1 && command == 8) {
		// For the two destroy commands this register holds the context's id, not the upper half of
		// a request address.
		if (regs[0x220221c] == RX_ID)
			rx_context = false;
		else
			response = 2;
	} else if (response == 1 && command == 10) {
		if (regs[0x220221c] == TX_ID)
			tx_context = false;
		else
			response = 2;
	}
	regs[COMMAND] = response;
}

void nx_model::send_pending() {
	// Stops when the index meets the producer: from 7 with a producer of 1 it takes entries 7 and
	// 0. After hold_tx is cleared a test has to call this itself or wait for the next producer
	// write.
	while (tx_context && !hold_tx && cmd_next != cmd_producer) {
		uint8_t e[64];
		if (!dma_read(cmd_ring + 64 * cmd_next, e, sizeof(e)))
			return;
		uint64_t w0 = get64(e), w2 = get64(e + 16);
		if (w0 == 0x0a000000) {
			std::array<uint8_t, 6> mac{};
			for (unsigned int k = 0; k < 6; k++)
				mac[k] = static_cast<uint8_t>(w2 >> (16 + 8 * k));
			filters.emplace_back(static_cast<unsigned int>(w2 & 0xffff), mac);
		} else {
			uint64_t length = get64(e + 40);
			// An entry with unexpected words is still consumed but not added to sent, so a badly
			// built descriptor shows up as a missing frame and not as a stall.
			if (w0 == (length << 40 | 0x100800000ull) && w2 == (uint64_t{port} << 36 | uint64_t{port} << 32)) {
				std::vector<uint8_t> frame(length);
				if (!dma_read(get64(e + 32), frame.data(), length))
					return;
				sent.push_back(frame);
			}
		}
		cmd_next = (cmd_next + 1) & 7;
		dma_write(consumer, &cmd_next, 4);
	}
}

// Opcode 3, length 100, slot 5 and offset 2 give 0xd02000050064000. The lone bit 56 is what makes
// even an otherwise empty entry nonzero.
uint64_t nx_model::status_word(uint64_t opcode, uint64_t length, uint64_t slot, uint64_t offset) {
	return uint64_t{1} << 56 | opcode << 58 | length << 12 | slot << 28 | offset << 48;
}

bool nx_model::complete(uint64_t word) {
	if (!rx_context)
		return false;
	uint64_t entry[2] = {};
	// A nonzero first word means the driver hasn't cleared the entry yet. The ring then counts as
	// full and nothing is overwritten.
	if (!dma_read(status_ring + 16 * status_next, entry, sizeof(entry)) || entry[0])
		return false;
	entry[0] = word;
	if (!dma_write(status_ring + 16 * status_next, entry, sizeof(entry)))
		return false;
	status_next = (status_next + 1) & 31;
	return true;
}

bool nx_model::receive(const std::vector<uint8_t>& frame) {
	if (!rx_context || rx_next == rx_posted)
		return false;
	uint8_t e[16];
	if (!dma_read(rx_ring + 16 * rx_next, e, sizeof(e)))
		return false;
	uint64_t w0 = get64(e);
	// The upper half of the first word is the buffer's size, and the offset in front of the frame
	// has to fit in it too.
	if (frame.size() + data_offset > (w0 >> 32))
		return false;
	if (!dma_write(get64(e + 8) + data_offset, frame.data(), frame.size()))
		return false;
	// The data is written before the status entry that announces it. If the entry can't be placed,
	// rx_next stays and the buffer remains posted.
	if (!complete(status_word(3, frame.size() + data_offset, w0 & 0xffffffff, data_offset)))
		return false;
	rx_next = (rx_next + 1) & 31;
	return true;
}

uint64_t nx_model::take_posted() {
	uint64_t w0 = 0;
	if (rx_next == rx_posted || !dma_read(rx_ring + 16 * rx_next, &w0, 8))
		return ~uint64_t{0};
	rx_next = (rx_next + 1) & 31;
	return w0 & 0xffffffff;
}

void nx_model::set_link(bool up) {
	uint32_t& state = regs[LINK];
	// Each port has four bits, 1 for up and 2 for down, and the other ports' bits are kept. Port 2
	// up sets 0x100.
	state = (state & ~(0xfu << (4 * port))) | (up ? 1u : 2u) << (4 * port);
}

void nx_model::run_clp() {
	uint32_t cmd = regs[CLP_COMMAND];
	clp_commands.push_back(cmd);
	uint8_t opcode = cmd & 0x7f;
	uint32_t offset = (cmd >> 24) * 8, length = (cmd >> 16) & 0xff;
	uint8_t block[8];
	put_be(block + 4, regs[CLP_HIGH]);
	put_be(block, regs[CLP_LOW]);
	if (length) {
		std::vector<uint8_t>& value = clp_stored[opcode];
		if (value.size() < length)
			value.resize(length);
		// A last piece shorter than 8 bytes sits at the end of the block. Length 12 at offset 8
		// leaves 4 bytes, all of them from CLP_HIGH.
		uint32_t n = length > offset ? std::min(8u, length - offset) : 0;
		std::memcpy(value.data() + offset, block + 8 - n, n);
		clp_result = 0;
		return;
	}
	const std::vector<uint8_t>& value = clp_values[opcode];
	// The whole value's length is reported with every piece, so the driver can tell how many more
	// to fetch. An opcode with no value gives length 0 and a zero block.
	clp_result = static_cast<uint32_t>(value.size());
	std::memset(block, 0, 8);
	uint32_t n = clp_result > offset ? std::min(8u, clp_result - offset) : 0;
	std::memcpy(block + 8 - n, value.data() + offset, n);
	regs[CLP_HIGH] = be(block + 4);
	regs[CLP_LOW] = be(block);
}

} // namespace hw_test
