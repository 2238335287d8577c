// The NODNIC adapter model (see the header).  Offsets, bits and layouts
// are written out here from the adapter's description.
#include "nodnic_model.h"

#include <cstdio>
#include <cstring>

#include "harness/be_bytes.h"
#include "harness/heap_dma.h"

namespace hw_test {

namespace {

// Gateway registers, from the vendor capability.
constexpr uint32_t GW_SPACE = 0x04, GW_STATUS = 0x07, GW_COUNTER = 0x08, GW_SEMAPHORE = 0x0c, GW_ADDRESS = 0x10,
		   GW_DATA = 0x14;

// Port-area words and their adapter-owned bits.
constexpr uint32_t P_STATUS = 0x00;	// 0-3 state, 4 link type, 30, 31 reset needed
constexpr uint32_t P_CONTROL = 0x04;	// 31 network, 30 DMA, 29 promiscuous, 0-4 filters
constexpr uint32_t P_MAC_HIGH = 0x08, P_MAC_LOW = 0x0c;
constexpr uint32_t P_CQ_HIGH = 0x68, P_CQ_LOW = 0x6c;	// 0x6c: 0-5 log CQ size, 12-31 address bits 12-31
constexpr uint32_t P_EQ_HIGH = 0x70, P_EQ_LOW = 0x74;
constexpr uint32_t P_SEND = 0x80, P_RECV = 0xc0;
// Within a ring area.
constexpr uint32_t R_HIGH = 0x00, R_LOW = 0x04, R_DOORBELL = 0x08, R_QPN = 0x0c, R_DBR_HIGH = 0x18,
		   R_DBR_LOW = 0x1c;

// Mask of the bits in a port word that the driver must write back unchanged. nodnic_write compares
// old and new values under it; an offset not listed has no such bits.
uint32_t owned_bits(uint32_t offset) {
	switch (offset) {
	case P_STATUS:
		return 0xc000001f;
	case P_MAC_HIGH:
		return 0xffff;
	case P_MAC_LOW:
		return 0xffffffff;
	case P_CQ_LOW:
		return 0x3f;
	case P_SEND + R_QPN:
	case P_RECV + R_QPN:
		return 0xffffffff;
	default:
		return 0;
	}
}

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Formats the trace and error entries, so their form is prefix, eight hex digits, an equals sign
// and eight more.
std::string hex(const char* prefix, uint32_t a, uint32_t b) {
	char text[64];
	std::snprintf(text, sizeof(text), "%s%08x=%08x", prefix, a, b);
	return text;
}

} // namespace

nodnic_model::nodnic_model(uint32_t busdevfn, uint16_t device) {
	fn = nimb::host_pci_add(busdevfn, 0x15b3, device, 0x020000, 0);
	nimb::host_pci_set_bar(fn, 0, 0xf8000004ull, 0x2000000);
	// With the two header bytes, identifier and next pointer, these 0x16 bytes make the 0x18-byte
	// window that config_read and config_write answer for.
	uint8_t body[0x16] = {};
	cap = nimb::host_pci_add_capability(fn, 9, body, sizeof(body));
	// The hooks are plain function pointers, so the model reaches them through the context. It
	// must stay at this address while the function can still be accessed.
	fn->config_context = this;
	fn->config_read = [](void* c, uint32_t offset, unsigned int width, uint32_t* value) {
		return static_cast<nodnic_model*>(c)->config_read(offset, width, value);
	};
	fn->config_write = [](void* c, uint32_t offset, unsigned int width, uint32_t value) {
		static_cast<nodnic_model*>(c)->config_write(offset, width, value);
	};
	reset_port_words();
}

nodnic_model::~nodnic_model() = default;

// Puts both port areas back to what the adapter shows on a mode switch: words the driver wrote are
// erased and then read as 0, the adapter's own words are rebuilt from the settings, and the ring
// and completion counters restart.
void nodnic_model::reset_port_words() {
	for (unsigned int p = 0; p < 2; p++) {
		uint32_t base = port_base(p);
		// The erased range ends where the next area begins: port 0 covers 0x1100 to 0x127f and
		// port 1 covers 0x1280 to 0x13ff.
		for (auto it = space4.lower_bound(base); it != space4.end() && it->first < base + 0x180;)
			it = space4.erase(it);
		space4[base + P_STATUS] = (link_up ? 3u : 1u) | static_cast<uint32_t>(link_type & 1) << 4;
		space4[base + P_MAC_HIGH] = static_cast<uint32_t>(mac[0] << 8 | mac[1]);
		space4[base + P_MAC_LOW] = be32(mac + 2);
		space4[base + P_CQ_LOW] = log_cq_size & 0x3fu;
		space4[base + P_SEND + R_QPN] = qpn + p;
		space4[base + P_RECV + R_QPN] = qpn + p;
		ports[p] = port_state{};
	}
}

// A word never written reads as 0, and the lookup does not create it.
uint32_t nodnic_model::word(uint32_t a) const {
	auto it = space4.find(a);
	return it == space4.end() ? 0 : it->second;
}

// ---- configuration space

bool nodnic_model::config_read(uint32_t offset, unsigned int width, uint32_t* value) {
	// False leaves the access to the ordinary configuration space; true means value has been
	// filled in here.
	if (offset < cap || offset >= cap + 0x18)
		return false;
	uint32_t r = offset - cap;
	char text[48];
	if (r < GW_SPACE) {
		// Identifier and next pointer: configuration space as stored.
		std::snprintf(text, sizeof(text), "R+%02x/%u", r, width * 8);
		if (tracing)
			config_trace.push_back(text);
		return false;
	}
	bool ok = true;
	if (r == GW_STATUS && width == 1) {
		*value = (space == 3 || space == 4 || space == 0xa) ? 0x20 : 0;
	} else if (r == GW_COUNTER && width == 4) {
		*value = ++counter;
	} else if (r == GW_SEMAPHORE && width == 4) {
		// Each busy read uses up one count and shows a foreign holder. Once the count is spent, or
		// while the semaphore is held, the real value is shown.
		if (gateway_busy_reads && semaphore == 0) {
			gateway_busy_reads--;
			*value = 0x5eed;
		} else {
			*value = semaphore;
		}
	} else if (r == GW_ADDRESS && width == 4) {
		*value = address;
	} else if (r == GW_DATA && width == 4) {
		*value = data;
	} else {
		ok = false;
	}
	std::snprintf(text, sizeof(text), "R+%02x/%u=%0*x", r, width * 8, width * 2, ok ? *value : 0);
	if (tracing)
		config_trace.push_back(text);
	if (!ok) {
		wrong.push_back(std::string("gateway read unlike its register: ") + text);
		return false;
	}
	// The counter and the semaphore are exempt because a driver has to read them before it can
	// hold anything.
	if (r != GW_SEMAPHORE && r != GW_COUNTER && semaphore == 0)
		wrong.push_back(std::string("gateway used without its semaphore: ") + text);
	return true;
}

void nodnic_model::config_write(uint32_t offset, unsigned int width, uint32_t value) {
	if (offset < cap || offset >= cap + 0x18)
		return;
	uint32_t r = offset - cap;
	char text[48];
	std::snprintf(text, sizeof(text), "W+%02x/%u=%0*x", r, width * 8, width * 2, value);
	if (tracing)
		config_trace.push_back(text);
	if (r == GW_SEMAPHORE && width == 4) {
		// Zero releases. Otherwise the value must be the ticket last read from the counter: after
		// a read of 0x101, writing 0x101 takes a free semaphore. A good ticket written while it is
		// held changes nothing, so the driver has to read back to learn whether it won.
		if (value == 0)
			semaphore = 0;
		else if (value != counter)
			wrong.push_back(std::string("semaphore written with no ticket: ") + text);
		else if (semaphore == 0)
			semaphore = value;
		return;
	}
	if (semaphore == 0) {
		wrong.push_back(std::string("gateway used without its semaphore: ") + text);
		return;
	}
	if (r == GW_SPACE && width == 2) {
		space = static_cast<uint16_t>(value);
	} else if (r == GW_DATA && width == 4) {
		data = value;
	} else if (r == GW_ADDRESS && width == 4) {
		// Writing the address starts the transfer, so for a write the data register must be loaded
		// first. Bit 31 flips when the transfer is done: writing 0x1fc reads that word into data
		// and leaves 0x800001fc, while writing 0x80000014 stores data at 0x14 and leaves 0x14.
		uint32_t a = value & 0x7fffffff;
		if (value & 0x80000000u) {
			if (tracing)
				gateway_trace.push_back(hex(("W" + std::to_string(space) + ":").c_str(), a, data));
			gw_write(space, a, data);
			address = a;
		} else if (space == 4 && stuck_address && a == stuck_address) {
			// The flag stays clear and data is left alone, so a driver polling for completion
			// never sees it.
			address = a;
		} else {
			data = gw_read(space, a);
			if (tracing)
				gateway_trace.push_back(hex(("R" + std::to_string(space) + ":").c_str(), a, data));
			address = a | 0x80000000u;
		}
	} else {
		wrong.push_back(std::string("gateway write unlike its register: ") + text);
	}
}

// ---- spaces

uint32_t nodnic_model::gw_read(uint16_t s, uint32_t a) {
	switch (s) {
	case 3:
		if (a == 0)
			return icmd_ctrl | (icmd_busy ? 1u : 0u);
		if (a == 0x1000)
			return icmd_max;
		if (a >= 0x100000)
			return mailbox[a];
		break;
	case 0xa:
		// Works like the gateway's busy count: a nonzero value stands for another holder until the
		// count runs out.
		if (a == 0 && icmd_busy_reads && icmd_semaphore == 0) {
			icmd_busy_reads--;
			return 0x5eed;
		}
		if (a == 0)
			return icmd_semaphore;
		break;
	case 4:
		return nodnic_read(a);
	default:
		break;
	}
	wrong.push_back(hex("read of an unknown gateway word ", s, a));
	return 0;
}

void nodnic_model::gw_write(uint16_t s, uint32_t a, uint32_t value) {
	switch (s) {
	case 3:
		if (a == 0) {
			// Only a change of bit 0 from 0 to 1 starts a command; writing the word again with the
			// bit still set does not. The word is stored before the run because icmd_run takes the
			// opcode from it and then puts the result in it.
			bool start = (value & 1) && !(icmd_ctrl & 1);
			icmd_ctrl = value;
			if (start)
				icmd_run();
			return;
		}
		// With the default icmd_max of 0x340 the last word accepted is at 0x10033c.
		if (a >= 0x100000 && a < 0x100000 + icmd_max) {
			mailbox[a] = value;
			return;
		}
		break;
	case 0xa:
		if (a == 0) {
			if (value == 0)
				icmd_semaphore = 0;
			else if (icmd_semaphore == 0)
				icmd_semaphore = value;
			return;
		}
		break;
	case 4:
		nodnic_write(a, value);
		return;
	default:
		break;
	}
	wrong.push_back(hex("write of an unknown gateway word ", s, a));
}

// Runs the command to its end inside the write that started it: the mailbox is copied to a byte
// frame, the opcode in the top 16 bits acts on that frame, and the frame goes back with the status
// in the control word. The next read therefore finds bit 0 clear unless icmd_busy forces it on.
void nodnic_model::icmd_run() {
	if (icmd_semaphore == 0)
		wrong.push_back("ICMD started without the ICMD semaphore");
	uint32_t opcode = icmd_ctrl >> 16;
	uint8_t frame[0x100] = {};
	for (uint32_t i = 0; i < 0x40; i++) {
		uint32_t w = mailbox[0x100000 + 4 * i];
		std::memcpy(frame + 4 * i, &w, 4);	// words in the processor's order
	}
	// A nonzero preset status skips the commands below, and the mailbox gets its own contents
	// back.
	uint32_t status = icmd_status;
	if (status == 0 && opcode == 0x9001) {
		uint16_t reg = le16(frame + 6);
		uint8_t method = frame[5] & 0x7f;
		// Size in bytes of the register's data. Zero marks a register the model does not know and
		// fails the header check. The length field counts words including one header word: 16
		// bytes give (16 + 7) >> 2 = 5, so 0x1805, and 64 bytes give 0x1811.
		size_t size = reg == 0x5003 ? 16 : reg == 0x5004 ? 64 : 0;
		if (frame[2] != 0x04 || frame[3] != 0x08 || frame[4] != 0x01 || (method != 1 && method != 2) || !size ||
			le16(frame + 0x12) != (0x1800 | ((size + 7) >> 2))) {
			wrong.push_back("register access frame unlike the documented one");
			// The refusal is reported inside the frame only; the command's own status stays 0, so
			// a driver has to look at both.
			frame[1] = 0x7f;
		} else {
			uint8_t* reg_data = frame + 0x14;
			if (reg == 0x5003 && method == 2) {
				mtu_port = reg_data[2];
				mtu = le16(reg_data + 0x0a);
			} else if (reg == 0x5004 && method == 1) {
				uint32_t caps[2] = { 0x0f0f70ff, 0x00010001 };
				std::memcpy(reg_data + 0x0c, caps, 8);
			} else if (reg == 0x5004) {
				speed_written.assign(reg_data, reg_data + 64);
			}
			frame[1] = 0;
		}
	} else if (status == 0 && opcode == 0x9003) {
		std::memset(frame, 0, 20);
		std::memcpy(frame + 2, mac, 6);
	} else if (status == 0) {
		status = 1;
	}
	for (uint32_t i = 0; i < 0x40; i++) {
		uint32_t w = 0;
		std::memcpy(&w, frame + 4 * i, 4);
		mailbox[0x100000 + 4 * i] = w;
	}
	// Keeps the opcode, clears bit 0 and the old status, and puts the new status in bits 8 to 15:
	// 0x90010001 becomes 0x90010000 on success and 0x90010100 for an unknown opcode.
	icmd_ctrl = (icmd_ctrl & 0xffff00fe) | (status & 0xff) << 8;
}

uint32_t nodnic_model::nodnic_read(uint32_t a) {
	if (a == 0x1fc) {
		uint32_t v = nodnic_supported ? 1u << 26 : 0;
		// The count falls with each read of this word, so a driver has to poll it. With init_reads
		// at 1, the first read after a switch shows bit 31 and the second does not.
		if (initialising) {
			initialising--;
			v |= 1u << 31;
		}
		return v;
	}
	if (a == 0x240)
		return NODNIC_AREA;
	switch (a) {
	case NODNIC_AREA + 0x00:
		return static_cast<uint32_t>(revision) << 24 | 0x01u << 16 | (promisc_supported ? 1u << 14 : 0) |
		       static_cast<uint32_t>(log_eq_size & 7) << 8 | (num_ports == 2 ? 1u : 0u);
	case NODNIC_AREA + 0x04:
		return static_cast<uint32_t>(log_max_ring_size & 0x3f) << 24;
	case NODNIC_AREA + 0x08:
		return lkey;
	case NODNIC_AREA + 0x10:
		return static_cast<uint32_t>(guid >> 32);
	case NODNIC_AREA + 0x14:
		return static_cast<uint32_t>(guid);
	case NODNIC_AREA + 0x1c:
		return rx_pi_dma ? 1u << 31 : 0;
	case NODNIC_AREA + 0x20:
		return 12;
	default:
		break;
	}
	// One range check serves both ports because their areas adjoin.
	if (a >= port_base(0) && a < port_base(1) + 0x180)
		return word(a);
	wrong.push_back(hex("read of an unknown command-space word ", 4, a));
	return 0;
}

void nodnic_model::nodnic_write(uint32_t a, uint32_t value) {
	// The interface word switches modes, 0x200 into NODNIC and 0x100 out of it. Either switch
	// wipes the port areas, so addresses set earlier have to be written again. The initialising
	// count restarts on any write here.
	if (a == 0x14) {
		interface_writes.push_back(value);
		if (value == 0x200) {
			if (!nodnic_supported)
				wrong.push_back("NODNIC selected on an adapter without it");
			nodnic_mode = nodnic_supported;
			// The firmware lays out the port areas as it enters the mode.
			reset_port_words();
		} else if (value == 0x100) {
			nodnic_mode = false;
			reset_port_words();
		} else {
			wrong.push_back(hex("interface word written ", a, value));
		}
		initialising = init_reads;
		return;
	}
	if (a == 0x100c) {
		if (value != 1)
			wrong.push_back(hex("interrupt clear written ", a, value));
		return;
	}
	for (unsigned int p = 0; p < 2; p++) {
		uint32_t base = port_base(p);
		if (a < base || a >= base + 0x180)
			continue;
		if (!nodnic_mode)
			wrong.push_back(hex("port word written outside NODNIC mode ", a, value));
		uint32_t offset = a - base;
		uint32_t old = word(a);
		uint32_t owned = owned_bits(offset);
		// The exclusive-or leaves the bits that changed. With 8 in the CQ size field, writing
		// 0x12345000 is recorded as wrong and stored as 0x12345008: the adapter's bits are kept
		// and the driver's go through.
		if ((value ^ old) & owned) {
			wrong.push_back(hex("adapter bits of a port word changed ", a, value));
			value = (value & ~owned) | (old & owned);
		}
		// The store comes first because port_written checks addresses through word() and must see
		// the new value; the old one is passed along to find bits that were just turned on.
		space4[a] = value;
		port_written(p, offset, old, value);
		return;
	}
	wrong.push_back(hex("write of an unknown command-space word ", 4, a));
}

bool nodnic_model::port_running(unsigned int p) const {
	return nodnic_mode && (port_word(p, P_CONTROL) & 0xc0000000u) == 0xc0000000u;
}

void nodnic_model::port_written(unsigned int p, uint32_t offset, uint32_t old, uint32_t value) {
	uint32_t base = port_base(p);
	auto ring_set = [&](uint32_t ring) { return (word(base + ring + R_LOW) & ~0xfffu) != 0; };
	// A ring's low word holds log2 of its size in the bottom 12 bits and the address above them.
	// The size is checked first, so an absurd exponent never reaches the shift.
	auto ring_live = [&](uint32_t ring) {
		uint32_t low = word(base + ring + R_LOW);
		uint64_t addr = static_cast<uint64_t>(word(base + ring + R_HIGH)) << 32 | (low & ~0xfffu);
		uint32_t log = low & 0xfff;
		return log <= log_max_ring_size && heap_range_live(reinterpret_cast<void*>(addr), size_t{ 1 } << log);
	};
	if (offset == P_CONTROL) {
		// Only bits going from 0 to 1 are checked, so rewriting the word to change filters on a
		// running port does not test the queues again.
		bool network_on = (value & ~old) & 0x80000000u;
		bool dma_on = (value & ~old) & 0x40000000u;
		if (network_on) {
			uint64_t eq = static_cast<uint64_t>(word(base + P_EQ_HIGH)) << 32 | word(base + P_EQ_LOW);
			if (!eq || !heap_range_live(reinterpret_cast<void*>(eq), size_t{ 0x400 } << log_eq_size))
				wrong.push_back("network enabled without a live event queue");
		}
		if (dma_on) {
			uint64_t cq = static_cast<uint64_t>(word(base + P_CQ_HIGH)) << 32 | (word(base + P_CQ_LOW) & ~0xfffu);
			if (!cq || !heap_range_live(reinterpret_cast<void*>(cq), size_t{ 64 } << log_cq_size))
				wrong.push_back("DMA enabled without a live completion queue");
			if (!ring_live(P_SEND) || !ring_live(P_RECV))
				wrong.push_back("DMA enabled without live rings");
		}
		return;
	}
	// Writing the low word restarts the queue, so the next completion lands in slot 0 with owner
	// 0, and the driver's entries must be set to owner 1 again.
	if (offset == P_CQ_LOW) {
		// A new completion queue starts from its first entry.
		ports[p].cq_written = 0;
		return;
	}
	if (offset == P_SEND + R_LOW || offset == P_RECV + R_LOW) {
		// A new ring starts from its first descriptor.
		if (offset == P_SEND + R_LOW) {
			ports[p].send_taken = 0;
		} else {
			ports[p].recv_taken = 0;
			ports[p].recv_posted = 0;
		}
		uint32_t log = value & 0xfff;
		uint32_t wanted = offset == P_SEND + R_LOW ? 12 : 10;	// 64 descriptors of 64 and of 16 bytes
		if (log != wanted)
			wrong.push_back(hex("ring size unlike its queue pair's ", offset, value));
		return;
	}
	if (offset == P_SEND + R_DOORBELL || offset == P_RECV + R_DOORBELL) {
		uint32_t ring = offset - R_DOORBELL;
		// The counter is 16 bits wide and sits in bits 8 to 23: three descriptors posted are
		// written as 0x300, and after 65535 it wraps to 0.
		if ((value & 0xff) || value >> 24) {
			wrong.push_back(hex("doorbell unlike a counter << 8 ", offset, value));
			return;
		}
		if (!ring_set(ring)) {
			wrong.push_back(hex("doorbell on a ring without an address ", offset, value));
			return;
		}
		// Accepted with the port still off, so buffers can be posted before it is enabled. Nothing
		// moves here; receive() compares the counter later.
		if (ring == P_RECV) {
			ports[p].recv_posted = value >> 8;
			return;
		}
		if (!port_running(p)) {
			wrong.push_back("send doorbell with network or DMA off");
			return;
		}
		// Runs at once, so when the doorbell write returns, accepted frames are in sent and their
		// completions are in the queue.
		send_doorbell(p, value >> 8);
	}
}

void nodnic_model::write_cqe(unsigned int p, const uint8_t* entry) {
	uint32_t base = port_base(p);
	uint32_t n = 1u << log_cq_size;
	uint64_t cq = static_cast<uint64_t>(word(base + P_CQ_HIGH)) << 32 | (word(base + P_CQ_LOW) & ~0xfffu);
	uint8_t cqe[64];
	std::memcpy(cqe, entry, 64);
	// The running count gives both the slot and the pass over the queue. With 256 entries, count 5
	// goes to slot 5 with owner 0 and count 300 to slot 44 with owner 1. The flip on each pass
	// tells a new entry from the one it replaces, so the caller's owner bit is overwritten.
	uint32_t slot = ports[p].cq_written % n;
	cqe[0x3f] = static_cast<uint8_t>((cqe[0x3f] & 0xf0) | ((ports[p].cq_written / n) & 1));
	heap_dma_write(cq + 64ull * slot, cqe, 64, dma_faults);
	ports[p].cq_written++;
}

void nodnic_model::send_doorbell(unsigned int p, uint32_t producer) {
	uint32_t base = port_base(p);
	uint32_t low = word(base + P_SEND + R_LOW);
	uint64_t ring = static_cast<uint64_t>(word(base + P_SEND + R_HIGH)) << 32 | (low & ~0xfffu);
	uint32_t entries = (1u << (low & 0xfff)) / 64;
	uint32_t ring_qpn = word(base + P_SEND + R_QPN);
	unsigned int guard = 0;
	// Only 16 bits are compared because the doorbell carries no more, while send_taken keeps
	// counting past them. The guard stops after one ring's worth: a producer one behind would
	// otherwise look like 65535 new descriptors.
	while ((ports[p].send_taken & 0xffff) != (producer & 0xffff) && guard++ < entries) {
		uint32_t index = ports[p].send_taken;
		uint8_t wqe[64];
		heap_dma_read(ring + 64ull * (index % entries), wqe, 64, dma_faults);
		// Counted before the checks, so a refused descriptor is passed over for good and gets no
		// completion. Only its first mismatch is reported.
		ports[p].send_taken++;
		std::string bad;
		if (be32(wqe + 0x00) != (((index << 8) & 0xffff00) | 0x0a))
			bad = "control word";
		else if (be32(wqe + 0x04) != ((ring_qpn << 8) | 4))
			bad = "QPN and segment count";
		else if (be32(wqe + 0x08) != 0x0000000c)
			bad = "completion byte";
		else if (be32(wqe + 0x0c) || be32(wqe + 0x10) || be32(wqe + 0x14) || be32(wqe + 0x18))
			bad = "reserved words";
		else if ((wqe[0x1c] << 8 | wqe[0x1d]) != 18)
			bad = "inline header size";
		else if (be32(wqe + 0x34) != lkey)
			bad = "memory key";
		std::vector<uint8_t> frame(wqe + 0x1e, wqe + 0x30);
		// Counts the bytes after the 18 inline ones. The limit is tested before the frame is
		// resized, so a garbage count cannot ask for gigabytes.
		uint32_t count = be32(wqe + 0x30);
		if (bad.empty() && count > 9000)
			bad = "byte count";
		if (!bad.empty()) {
			wrong.push_back("send descriptor " + std::to_string(index) + ": " + bad);
			continue;
		}
		// With no bytes left to fetch, the address in the descriptor is not used.
		if (count) {
			size_t at = frame.size();
			frame.resize(at + count);
			heap_dma_read(be64(wqe + 0x38), frame.data() + at, count, dma_faults);
		}
		sent.push_back(frame);
		uint8_t cqe[64] = {};
		put_be32(cqe + 0x38, ring_qpn);
		// The descriptor's index goes back in the completion, low 16 bits only, so the driver can
		// match the two.
		cqe[0x3c] = static_cast<uint8_t>(index >> 8);
		cqe[0x3d] = static_cast<uint8_t>(index);
		cqe[0x3f] = 0x00;	// send done
		write_cqe(p, cqe);
	}
}

void nodnic_model::stray_completion() { ports[0].stray = true; }

// False means the frame was not taken and may be offered again once a buffer is posted. True
// covers delivery but also a frame dropped on a stopped port and one refused for a bad descriptor.
bool nodnic_model::receive(const std::vector<uint8_t>& frame) {
	const unsigned int p = 0;
	if (!link_up || !port_running(p)) {
		dropped++;
		return true;
	}
	uint32_t base = port_base(p);
	uint32_t posted = ports[p].recv_posted;
	// In this mode the producer counter comes from a big-endian record in host memory, and the
	// count from the doorbell is ignored.
	if (rx_pi_dma) {
		uint64_t record = static_cast<uint64_t>(word(base + P_RECV + R_DBR_HIGH)) << 32 | word(base + P_RECV + R_DBR_LOW);
		uint8_t bytes[4] = {};
		heap_dma_read(record, bytes, 4, dma_faults);
		posted = be32(bytes);
	}
	if ((ports[p].recv_taken & 0xffff) == (posted & 0xffff))
		return false;
	uint32_t low = word(base + P_RECV + R_LOW);
	uint64_t ring = static_cast<uint64_t>(word(base + P_RECV + R_HIGH)) << 32 | (low & ~0xfffu);
	uint32_t entries = (1u << (low & 0xfff)) / 16;
	// The descriptor is used up before it is checked, so a bad one is not met again by the next
	// frame.
	uint32_t index = ports[p].recv_taken++;
	uint8_t wqe[16];
	heap_dma_read(ring + 16ull * (index % entries), wqe, 16, dma_faults);
	uint32_t room = be32(wqe);
	// A frame is never split over descriptors, so the buffer has to hold all of it.
	if (be32(wqe + 4) != lkey || room < frame.size()) {
		wrong.push_back("receive descriptor " + std::to_string(index) + " unlike the documented one");
		return true;
	}
	// The payload goes in before its completion, so a driver that sees the entry finds the data in
	// place.
	heap_dma_write(be64(wqe + 8), frame.data(), frame.size(), dma_faults);
	uint32_t ring_qpn = word(base + P_RECV + R_QPN);
	uint8_t cqe[64] = {};
	// The stray entry takes a completion slot but no descriptor: it repeats the index of the real
	// completion that follows, under a QPN 0x100 higher. A driver that failed to check the QPN
	// would release the buffer twice.
	if (ports[p].stray) {
		ports[p].stray = false;
		put_be32(cqe + 0x20, ring_qpn + 0x100);
		put_be32(cqe + 0x2c, 64);
		cqe[0x3c] = static_cast<uint8_t>(index >> 8);
		cqe[0x3d] = static_cast<uint8_t>(index);
		cqe[0x3f] = 0x20;
		write_cqe(p, cqe);
	}
	put_be32(cqe + 0x20, ring_qpn);
	// A forged count of 0 is also honoured, since only negative values mean none. It changes the
	// report alone, not the bytes written, and lasts for one completion.
	put_be32(cqe + 0x2c,
		forged_byte_count >= 0 ? static_cast<uint32_t>(forged_byte_count) : static_cast<uint32_t>(frame.size()));
	forged_byte_count = -1;
	cqe[0x3c] = static_cast<uint8_t>(index >> 8);
	cqe[0x3d] = static_cast<uint8_t>(index);
	cqe[0x3f] = 0x20;	// receive done
	write_cqe(p, cqe);
	return true;
}

// Stores straight into the port words, so the check on adapter-owned bits does not apply. Only the
// state nibble changes; link type and reset bits stay. link_up is kept as well, so a later mode
// switch rebuilds the same state.
void nodnic_model::set_link(bool up) {
	link_up = up;
	for (unsigned int p = 0; p < 2; p++) {
		uint32_t a = port_base(p) + P_STATUS;
		space4[a] = (word(a) & ~0xfu) | (up ? 3u : 1u);
	}
}

} // namespace hw_test
