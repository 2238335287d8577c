/*
 * Register accesses from a driver are played against a simulated network controller, which checks
 * the whole bring-up as well as the traffic. After a core reset the driver loads two RV2P programs
 * and four processor images, which are compared word by word with the bundle, and then gives the
 * address of a status block. Only when all of that holds does running() let descriptors be used.
 * Producer writes hand descriptors over, and each completion moves a consumer index that
 * push_status copies to host memory. Faults in the driver's words are collected as violations and
 * seldom stop the model.
 */
#include "bnx2_model.h"

#include <algorithm>
#include <cstring>

#include "drivers/bus/pci.h"
#include "harness/low_dma.h"

namespace hw_test {

namespace {

// Direct registers.
constexpr uint32_t MISC_CONFIG = 0x68, MISC_STATUS = 0x6c, WINDOW_ADDRESS = 0x78, WINDOW = 0x80,
		   BIT_SET = 0x88, BIT_CLEAR = 0x8c, SWAP_DIAG = 0x418, CHIP_ID = 0x808, EMAC_STATUS = 0x1404,
		   MDIO_COMM = 0x14ac, CTX_ADDRESS = 0x1010, CTX_DATA = 0x1014, RV2P_COMMAND = 0x2800,
		   RV2P_HIGH = 0x2830, RV2P_LOW = 0x2834, RV2P_PROC1 = 0x2838, RV2P_PROC2 = 0x283c, NVM_CFG1 = 0x6414,
		   HC_STATUS_L = 0x6810, RX_PROD = 0x10004, RX_BSEQ = 0x10008, TX_PROD = 0x11088, TX_BSEQ = 0x11090;
constexpr uint32_t MDIO_BUSY = 0x20000000;

// The processors: register base, scratchpad, start, and sections
// (address, bytes) text, sbss, bss, rodata, in load order.
struct cpu_table {
	uint32_t base, scratchpad, start;
	uint32_t text, text_len, sbss, sbss_len, bss, bss_len, rodata, rodata_len;
};
constexpr cpu_table CPUS[4] = {
	{ 0xc5000, 0xe0000, 0x08003184, 0x08000000, 22668, 0x080058e0, 28, 0x08005900, 5028, 0x08005890, 40 },
	{ 0x45000, 0x60000, 0x080034b0, 0x08000000, 22344, 0x08005760, 56, 0x080057a0, 452, 0, 0 },
	{ 0x85000, 0xa0000, 0x08000860, 0x08000800, 4652, 0x08001a60, 52, 0x08001aa0, 592, 0, 0 },
	{ 0x105000, 0x120000, 0x080008b4, 0x08000000, 22460, 0x08005840, 28, 0x08005860, 136, 0x080057c0, 88 },
};
// Each instruction takes 8 bytes, so the two programs fill the first (368 + 763) * 8 = 9048 bytes
// of the bundle.
constexpr unsigned int RV2P_COUNT[2] = { 368, 763 };
// Subtracting this from a section address gives its scratchpad offset: 0x080058e0 lies at 0x58e0.
constexpr uint32_t VIEW = 0x08000000;
constexpr uint32_t SPAD_SPAN = 0x8000;

// The top byte is widened to unsigned before the shift, since shifting it as an int could reach
// the sign bit.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// Steps a ring index past the last slot of each 256, which holds the chain entry: 0x00fe goes to
// 0x0100, and 0xfffe wraps to 0.
uint16_t advance(uint16_t c) { return static_cast<uint16_t>(c + ((c & 0xff) == 0xfe ? 2 : 1)); }

std::vector<reg_def> bnx2_registers() {
	std::vector<reg_def> defs;
	const uint32_t words[] = { 0x68, 0x6c, 0x70, 0x78, 0x80, 0x84, 0x88, 0x8c, 0x418, 0x808, 0x810, 0x814, 0x8b4,
		0x8bc, 0xc08, 0x1008, 0x100c, 0x1010, 0x1014, 0x1400, 0x1404, 0x1408, 0x1410, 0x1414, 0x1498, 0x149c,
		0x14ac, 0x14bc, 0x14c4, 0x14c8, 0x1808, 0x1820, 0x2800, 0x2808, 0x2830, 0x2834, 0x2838, 0x283c, 0x3c08,
		0x3c1c, 0x3c20, 0x5008, 0x5c08, 0x6414, 0x6418, 0x641c, 0x6424, 0x6428, 0x10008, 0x11090 };
	for (uint32_t offset : words)
		defs.push_back({ offset, 4 });
	for (uint32_t offset = 0x14d0; offset <= 0x14ec; offset += 4)
		defs.push_back({ offset, 4 });
	for (uint32_t offset = 0x6800; offset <= 0x6844; offset += 4)
		defs.push_back({ offset, 4 });
	defs.push_back({ RX_PROD, 2 });
	defs.push_back({ TX_PROD, 2 });
	return defs;
}

} // namespace

// The order is both RV2P programs, then text and read-only data for each processor in table order;
// cpu_start and rv2p_done compute their offsets from the same order. The sbss and bss sections
// take no room here. The total is 81300 bytes.
std::vector<uint8_t> bnx2_model::test_bundle() {
	size_t length = (RV2P_COUNT[0] + RV2P_COUNT[1]) * 8;
	for (const cpu_table& c : CPUS)
		length += c.text_len + c.rodata_len;
	std::vector<uint8_t> out(length);
	// Without the second term the pattern would repeat every 256 bytes and hide data taken from
	// the wrong page. With it, byte 0 is 1 and byte 256 is 14.
	for (size_t i = 0; i < length; i++)
		out[i] = static_cast<uint8_t>((i * 7 + (i >> 8) * 13 + 1) & 0xff);
	return out;
}

bnx2_model::bnx2_model(uint16_t device, uint32_t chip, bool pcix_capability, uint32_t busdevfn)
	: regs(bnx2_registers()), chip_id(chip) {
	// Zero selects the default position, device 14 on bus 0.
	if (!busdevfn)
		busdevfn = nimb::PCI_BUSDEVFN(0, 0, 14, 0);
	fn = nimb::host_pci_add(busdevfn, 0x14e4, device, 0x020000, 0);
	const uint8_t pm[6] = { 0x02, 0x7e, 0x03, 0x00, 0x00, 0x00 };	// power state D3
	nimb::host_pci_add_capability(fn, nimb::PCI_CAP_ID_PM, pm, sizeof(pm));
	if (pcix_capability) {
		const uint8_t pcix[6] = { 0x02, 0x00, 0, 0, 0, 0 };
		nimb::host_pci_add_capability(fn, 7, pcix, sizeof(pcix));
	}
	nimb::host_pci_set_bar(fn, 0, BAR, BAR_SIZE);
	regs.map_memory(BAR_SIZE);
	nimb::host_pci_map_memory(BAR, const_cast<uint8_t*>(regs.base()), BAR_SIZE);
	regs.on_write = [this](uint32_t offset, uint64_t value) { on_write(offset, value); };
	regs.on_read = [this](uint32_t offset, uint64_t* value) { return on_read(offset, value); };
	regs.poke(CHIP_ID, chip_id);
	regs.poke(MISC_STATUS, 0);
	regs.poke(NVM_CFG1, 0x00000001);
	indirect[0x160000] = 0x53530000;
	indirect[0x160004] = shmem_base;
	// Shared memory as the bootcode fills it.
	auto sh = [this](uint32_t offset, uint32_t value) { indirect[shmem_base + offset] = value; };
	sh(0x20, 0x44564900);
	sh(0x40, 0);
	// The address is split with its first two bytes in the low half of one word and the other four
	// in the next: 00:11:22:33:44:55 gives 0x00000011 and 0x22334455.
	sh(0x50, static_cast<uint32_t>(mac[0]) << 8 | mac[1]);
	sh(0x54, static_cast<uint32_t>(mac[2]) << 24 | mac[3] << 16 | mac[4] << 8 | mac[5]);
	phy[1] = 0x7949;
	phy[2] = 0x0020;
	phy[3] = 0x6050;
	set_link(true);
}

bnx2_model::~bnx2_model() = default;

// Looks up without inserting, because cpu_start uses the presence of an entry to tell a word
// written as zero from one never written.
uint32_t bnx2_model::ind(uint32_t address) const {
	auto it = indirect.find(address);
	return it == indirect.end() ? 0 : it->second;
}

bool bnx2_model::running() const {
	return rv2p_loaded[0] && rv2p_loaded[1] && std::all_of(cpu_started, cpu_started + 4, [](bool b) { return b; }) &&
		status_addr;
}

// Sets the carrier bit from the cable and always raises the change bit, even when the state stays
// the same. The attention word then reaches the driver through the status block.
void bnx2_model::set_link(bool up) {
	cable = up;
	uint32_t emac = reg(EMAC_STATUS) & ~0x800u;
	if (up)
		emac |= 0x800;
	emac_change = 0x1000;
	regs.poke(EMAC_STATUS, emac | emac_change);
	attn = up ? 1 : 0;
	push_status();
}

// Rewrites all 20 bytes: attention at 0, its acknowledgement at 4, the transmit index at 10 and
// the receive index at 18. Nothing is written until the driver has given an address, and a core
// reset takes that address away again.
void bnx2_model::push_status() {
	if (!status_addr)
		return;
	uint8_t sb[20] = {};
	std::memcpy(sb, &attn, 4);
	std::memcpy(sb + 4, &attn_ack, 4);
	std::memcpy(sb + 10, &tx_cons, 2);
	std::memcpy(sb + 18, &rx_cons, 2);
	low_dma_write(status_addr, sb, sizeof(sb), dma_faults);
}

// Publishes an index with no frame or descriptor behind it, so a value the chip would not reach
// can be put before the driver.
void bnx2_model::report_rx_index(uint16_t index) {
	rx_cons = index;
	push_status();
}

void bnx2_model::report_tx_index(uint16_t index) {
	tx_cons = index;
	push_status();
}

uint16_t bnx2_model::phy_read(uint32_t r) {
	// While page 5 is selected, registers 0x10 to 0x1e come from a bank of their own; the rest are
	// the same on every page.
	if (phy_page == 5 && r >= 0x10 && r < 0x1f)
		return phy_page5[r];
	if (r == 1) {
		bool autoneg = phy[0] & 0x1000;
		// Bits 2 and 5 follow the cable and not the stored value. Bit 5 also needs autonegotiation
		// enabled in register 0.
		uint16_t status = static_cast<uint16_t>(phy[1] & ~0x24u);
		if (cable)
			status = static_cast<uint16_t>(status | 4 | (autoneg ? 0x20 : 0));
		return status;
	}
	if (r == 5)
		return cable ? partner : 0;
	if (r == 10)
		return cable ? partner_1000 : 0;
	return phy[r];
}

void bnx2_model::phy_write(uint32_t r, uint32_t value) {
	mdio_writes.push_back({ r, value });
	if (r == 0x1f) {
		phy_page = value;
		phy[r] = static_cast<uint16_t>(value);
		return;
	}
	if (phy_page == 5 && r >= 0x10 && r < 0x1f) {
		phy_page5[r] = static_cast<uint16_t>(value);
		return;
	}
	// These bits clear themselves, so 0x9200 is stored as 0x1000 and a driver polling for the end
	// of the reset sees it at once.
	if (r == 0)
		value &= ~0x8200u;	// reset and restart finish at once
	phy[r] = static_cast<uint16_t>(value);
}

void bnx2_model::mdio(uint32_t command) {
	if (!(command & MDIO_BUSY))
		return;
	// 0x68210000 reads register 1 at address 1. Chips with an odd id under 0x5708 expect address
	// 2, the rest address 1.
	uint32_t address = (command >> 21) & 0x1f, r = (command >> 16) & 0x1f;
	uint32_t expected_address = ((chip_id & 0xffff0000) == 0x57080000 && (chip_id & 1)) ? 2 : 1;
	uint16_t data = 0xffff;
	if (address != expected_address) {
		violation("MDIO to PHY address " + std::to_string(address));
	} else if ((command & 0xfc000000) == 0x64000000) {
		phy_write(r, command & 0xffff);
		data = static_cast<uint16_t>(command);
	} else if ((command & 0xfc000000) == 0x68000000) {
		data = phy_read(r);
	} else {
		violation("MDIO command " + std::to_string(command));
	}
	// The result keeps the busy bit of the command; on_read shows it once and then strips it.
	mdio_comm = (command & 0xffff0000) | data;
	mdio_left = 1;
}

// Handles a write through the register window. Firmware messages and buffer-pool commands act at
// once, processor registers and scratchpads are tracked so that the load can be checked, and
// whatever did not return early is stored for later reads.
void bnx2_model::ind_write(uint32_t address, uint32_t value) {
	uint32_t sh = effective_shmem();
	if (address == sh + 0x04) {
		messages.push_back(value);
		uint32_t seq = value & 0xffff;
		// A message with 5 in its top byte gets no reply. Otherwise the reply word repeats the
		// sequence in the low 16 bits, or departs from it as `mailbox` demands.
		if ((value & 0xff000000) != 0x05000000) {
			switch (mailbox) {
			case reply::answer:
				indirect[sh + 0x08] = seq;
				break;
			case reply::error:
				indirect[sh + 0x08] = seq | 0x10000;
				break;
			case reply::other_sequence:
				// The sum is cut to 16 bits, so 0xffd0 gives 0x0010, which still differs from what
				// was sent.
				indirect[sh + 0x08] = (seq + 0x40) & 0xffff;
				break;
			case reply::silent:
				break;
			}
		}
	}
	// Takes the first block off the pool and keeps it for the read at 0x200010; an empty pool
	// yields 0.
	if (address == 0x200000 && value == 0x20) {
		rbuf_allocations++;
		rbuf_current = rbuf_blocks.empty() ? 0 : rbuf_blocks.front();
		if (!rbuf_blocks.empty())
			rbuf_blocks.erase(rbuf_blocks.begin());
		return;
	}
	if (address == 0x200014) {
		rbuf_freed.push_back(value);
		return;
	}
	for (unsigned int k = 0; k < 4; k++) {
		const cpu_table& c = CPUS[k];
		cpu_track& t = cpus[k];
		if (address >= c.scratchpad && address < c.scratchpad + SPAD_SPAN) {
			// The order is halt, clear the state, then write the scratchpad.
			if (!t.halted || !t.state_cleared)
				violation("scratchpad of processor " + std::to_string(k) + " written while it runs");
			if (t.written.count(address - c.scratchpad))
				violation("scratchpad word written twice");
			t.written[address - c.scratchpad] = value;
		} else if (address == c.base) {
			// Halting throws away the earlier record, so a reload after a reset is not taken for
			// words written twice.
			if (value & 0x400) {
				t = cpu_track{};
				t.halted = true;
			} else if (t.halted) {
				indirect[address] = value;
				cpu_start(k);
				// Dropping the mark means later writes to this register do not start the check
				// again.
				t.halted = false;
			}
		} else if (address == c.base + 4 && value == 0xffffff && t.halted) {
			t.state_cleared = true;
		}
	}
	indirect[address] = value;
}

// Judges a processor at the moment it is released from halt. A wrong PC or instruction word is
// only logged, but a missing or wrong image leaves it not started, and so running() stays false.
void bnx2_model::cpu_start(unsigned int k) {
	const cpu_table& c = CPUS[k];
	cpu_track& t = cpus[k];
	std::string who = "processor " + std::to_string(k) + ": ";
	if (ind(c.base + 0x1c) != c.start)
		violation(who + "PC not at the start address");
	if (!indirect.count(c.base + 0x20) || ind(c.base + 0x20) != 0)
		violation(who + "instruction word not cleared");
	if (bundle.empty()) {
		violation(who + "started without an image");
		return;
	}
	// Where this processor's text and read-only data lie in the bundle.
	size_t at = (RV2P_COUNT[0] + RV2P_COUNT[1]) * 8;
	// Processor 1 starts at 9048 + 22668 + 40 = 31756.
	for (unsigned int i = 0; i < k; i++)
		at += CPUS[i].text_len + CPUS[i].rodata_len;
	std::map<uint32_t, uint32_t> expected;
	// `expected` is keyed by scratchpad offset. The sbss and bss words belong in it as zeros, so
	// the driver has to write them out and cannot rely on cleared memory.
	for (uint32_t i = 0; i < c.text_len / 4; i++)
		expected[c.text - VIEW + i * 4] = le32(&bundle[at + i * 4]);
	for (uint32_t i = 0; i < c.sbss_len / 4; i++)
		expected[c.sbss - VIEW + i * 4] = 0;
	for (uint32_t i = 0; i < c.bss_len / 4; i++)
		expected[c.bss - VIEW + i * 4] = 0;
	for (uint32_t i = 0; i < c.rodata_len / 4; i++)
		expected[c.rodata - VIEW + i * 4] = le32(&bundle[at + c.text_len + i * 4]);
	// Comparing whole maps also catches words written outside the sections. The `wrong` count
	// leaves those out, which is why the message gives both sizes too.
	if (t.written != expected) {
		size_t wrong = 0;
		for (const auto& [offset, word] : expected) {
			auto it = t.written.find(offset);
			if (it == t.written.end() || it->second != word)
				wrong++;
		}
		violation(who + std::to_string(wrong) + " scratchpad words differ from the image, " +
			std::to_string(t.written.size()) + " written, " + std::to_string(expected.size()) + " expected");
		return;
	}
	cpu_started[k] = true;
}

void bnx2_model::rv2p_done(unsigned int k) {
	std::string who = "RV2P processor " + std::to_string(k + 1) + ": ";
	// The count alone does not prove the load, since an index past the end could stand in for a
	// gap; the loop therefore looks up each index.
	if (bundle.empty() || rv2p[k].size() != RV2P_COUNT[k]) {
		violation(who + std::to_string(rv2p[k].size()) + " instructions loaded");
		return;
	}
	size_t at = k ? RV2P_COUNT[0] * 8 : 0;
	for (unsigned int i = 0; i < RV2P_COUNT[k]; i++) {
		auto it = rv2p[k].find(i);
		// The high word comes first in the bundle, then the low one.
		if (it == rv2p[k].end() || it->second.first != le32(&bundle[at + i * 8]) ||
			it->second.second != le32(&bundle[at + i * 8 + 4])) {
			violation(who + "instruction " + std::to_string(i) + " differs");
			return;
		}
	}
	rv2p_loaded[k] = true;
}

uint32_t bnx2_model::ind_read(uint32_t address) {
	// The free count is capped at 0x3ff.
	if (address == 0x200004)
		return static_cast<uint32_t>(std::min<size_t>(rbuf_blocks.size(), 0x3ff));
	if (address == 0x200010)
		return rbuf_current;
	return ind(address);
}

void bnx2_model::on_write(uint32_t offset, uint64_t value) {
	uint32_t v = static_cast<uint32_t>(value);
	switch (offset) {
	case WINDOW:
		ind_write(reg(WINDOW_ADDRESS), v);
		break;
	case MISC_CONFIG:
		// A reset keeps 0x300 set until it has been polled often enough, and the driver must then
		// load the processors and set up its rings and status block from the start.
		if (v & 0x100) {
			core_resets++;
			reset_left = reset_polls;
			regs.poke(MISC_CONFIG, v | 0x300);
			// The reset stops everything and forgets the rings.
			std::fill(std::begin(rv2p_loaded), std::end(rv2p_loaded), false);
			std::fill(std::begin(cpu_started), std::end(cpu_started), false);
			status_addr = 0;
			context.clear();
			tx_cons = rx_cons = tx_prod_host = rx_prod_host = 0;
			tx_bseq = rx_posted = 0;
			attn_ack = 0;
		}
		break;
	case BIT_SET:
		if (v & 1)
			attn_ack |= 1;
		push_status();
		break;
	case BIT_CLEAR:
		if (v & 1)
			attn_ack &= ~1u;
		push_status();
		break;
	case EMAC_STATUS:
		// The link bit is the cable's; writing bit 12 clears the change.
		regs.poke(EMAC_STATUS, (cable ? 0x800u : 0u) | (v & 0x1000 ? 0 : emac_change));
		emac_change = 0;
		break;
	case MDIO_COMM:
		mdio(v);
		break;
	case CTX_DATA:
		context[reg(CTX_ADDRESS)] = v;
		break;
	case RV2P_PROC1:
	case RV2P_PROC2:
		// Stores the high and low words held at this moment, so both must be written before the
		// index.
		if (v & 0x80000000)
			rv2p[offset == RV2P_PROC2][v & 0x3ff] = { reg(RV2P_HIGH), reg(RV2P_LOW) };
		break;
	case RV2P_COMMAND:
		if (v & 0x10000)
			rv2p_done(0);
		if (v & 0x20000)
			rv2p_done(1);
		// Both records are emptied after any command here, so a program must be loaded completely
		// before its own command.
		rv2p[0].clear();
		rv2p[1].clear();
		break;
	case HC_STATUS_L:
		status_addr = v;
		if (!low_dma_translate(v, 56))
			violation("status block outside a live mapping");
		push_status();
		break;
	case RX_PROD: {
		uint16_t prod = static_cast<uint16_t>(v);
		if (!running()) {
			violation("receive producer before the processors run");
			break;
		}
		if (context[0x00] != 0x10010200 || context[0x10] != 0 || !context[0x14])
			violation("receive context");
		// Walks the newly posted descriptors. An index ending in 0xff is never reached by advance,
		// so the step limit is what ends the loop for such a producer.
		unsigned int steps = 0;
		for (uint16_t c = rx_prod_host; c != prod; c = advance(c)) {
			if (++steps > 256) {
				violation("receive producer in the chain slot");
				break;
			}
			uint8_t d[16];
			low_dma_read(context[0x14] + 16ull * (c & 0xff), d, 16, dma_faults);
			if ((c & 0xff) == 0xff || le32(d) != 0 || le32(d + 8) != 1540 || le32(d + 12) != 0xc)
				violation("receive descriptor " + std::to_string(c));
			rx_posted++;
		}
		rx_prod_host = prod;
		break;
	}
	case RX_BSEQ:
		// The byte sequence runs on from the last reset: after 3 posted buffers it must be 4620.
		if (v != rx_posted * 1540u)
			violation("receive byte sequence " + std::to_string(v));
		break;
	case TX_PROD: {
		// The byte sequence counts what the new descriptors carry.
		unsigned int steps = 0;
		// Adds up the lengths of the new descriptors so that the following byte sequence write can
		// be checked; nothing is sent yet.
		for (uint16_t c = tx_prod_host; c != static_cast<uint16_t>(v) && running(); c = advance(c)) {
			if (++steps > 256) {
				violation("transmit producer in the chain slot");
				tx_prod_host = static_cast<uint16_t>(v);
				tx_cons = tx_prod_host;
				return;
			}
			uint8_t d[16];
			low_dma_read(context[0x8a4] + 16ull * (c & 0xff), d, 16, dma_faults);
			tx_bseq += le32(d + 8);
		}
		tx_prod_host = static_cast<uint16_t>(v);
		break;
	}
	case TX_BSEQ:
		if (v != tx_bseq)
			violation("transmit byte sequence " + std::to_string(v));
		// This write starts the transmission, so the producer index has to be written before it.
		transmit();
		break;
	default:
		break;
	}
}

bool bnx2_model::on_read(uint32_t offset, uint64_t* value) {
	switch (offset) {
	case WINDOW:
		*value = ind_read(reg(WINDOW_ADDRESS));
		return true;
	case MISC_CONFIG: {
		uint32_t v = reg(MISC_CONFIG);
		// With reset_polls at 3, two reads still show the reset bits and the third shows them
		// clear. A hanging reset never counts down.
		if (reset_left && !reset_hangs && --reset_left == 0)
			regs.poke(MISC_CONFIG, v & ~0x300u);
		*value = reg(MISC_CONFIG);
		return true;
	}
	case SWAP_DIAG:
		*value = wrong_endian ? 0x04030201 : 0x01020304;
		return true;
	case MDIO_COMM:
		// The first read after a command is busy and the next is done; a stuck interface returns
		// the stored word unchanged, busy bit included.
		if (mdio_left && !mdio_stuck) {
			mdio_left--;
			*value = mdio_comm;
		} else {
			*value = mdio_stuck ? mdio_comm : mdio_comm & ~MDIO_BUSY;
		}
		return true;
	default:
		return false;
	}
}

void bnx2_model::resume() {
	hold_tx = false;
	transmit();
}

// Sends whatever lies between the consumer and producer indices, then publishes the new index
// once. While held it leaves everything queued for resume.
void bnx2_model::transmit() {
	if (hold_tx)
		return;
	if (tx_cons != tx_prod_host && !running()) {
		violation("transmit before the processors run");
		return;
	}
	if (tx_cons != tx_prod_host &&
		(context[0x800] != 0x10060000 || context[0x888] != 0x80000 || context[0x8a0] != 0 || !context[0x8a4]))
		violation("transmit context");
	for (unsigned int n = 0; tx_cons != tx_prod_host; n++) {
		uint8_t d[16];
		// An index in the chain slot, or more than a ring's worth of descriptors, ends the walk by
		// skipping to the producer.
		if ((tx_cons & 0xff) == 0xff || n == 256) {
			violation("transmit descriptor in the chain slot");
			tx_cons = tx_prod_host;
			break;
		}
		low_dma_read(context[0x8a4] + 16ull * (tx_cons & 0xff), d, 16, dma_faults);
		uint32_t length = le32(d + 8);
		if (le32(d) != 0 || le32(d + 12) != 0xc0 || length < 14 || length > 1514) {
			violation("transmit descriptor " + std::to_string(tx_cons));
			// Capping the length keeps a bad descriptor from causing a huge allocation and read.
			length = std::min<uint32_t>(length, 1514);
		}
		std::vector<uint8_t> frame(length);
		low_dma_read(le32(d + 4), frame.data(), length, dma_faults);
		if (frame.size() < 60)
			frame.resize(60, 0);
		// With the cable out the frame is lost, but its descriptor still completes.
		if (cable)
			sent.push_back(frame);
		tx_cons = advance(tx_cons);
	}
	push_status();
}

bool bnx2_model::next_rx_buffer(uint32_t* buffer) {
	// Equal indices mean that no buffer is posted.
	if (!running() || rx_cons == rx_prod_host)
		return false;
	uint8_t d[16];
	if (!low_dma_read(context[0x14] + 16ull * (rx_cons & 0xff), d, 16, dma_faults))
		return false;
	*buffer = le32(d + 4);
	return true;
}

bool bnx2_model::receive(const std::vector<uint8_t>& frame) {
	uint32_t buffer;
	if (!next_rx_buffer(&buffer))
		return false;
	bool broadcast = std::all_of(frame.begin(), frame.begin() + 6, [](uint8_t b) { return b == 0xff; });
	// Frames for other stations are accepted and dropped without using a buffer. The frame needs
	// at least 6 bytes.
	if (!broadcast && !(frame[0] & 1) && !std::equal(mac, mac + 6, frame.begin()))
		return true;
	std::vector<uint8_t> data = frame;
	data.resize(std::max<size_t>(frame.size(), 60) + 4, 0);
	// The first 18 bytes of the buffer are left for the header that write_back fills in. A 60-byte
	// frame is stored as 64 bytes, its CRC being zeros.
	low_dma_write(buffer + 18, data.data(), data.size(), dma_faults);
	return write_back(static_cast<uint16_t>(data.size()), 0);
}

// Completes the next buffer with any length and status, leaving the frame bytes as they are, so
// malformed results can be produced too.
bool bnx2_model::write_back(uint16_t length, uint32_t status) {
	uint32_t buffer;
	if (!next_rx_buffer(&buffer))
		return false;
	low_dma_write(buffer, &status, 4, dma_faults);
	low_dma_write(buffer + 10, &length, 2, dma_faults);
	rx_cons = advance(rx_cons);
	// The index is published last, after the header is in memory, because it is what tells the
	// driver to look.
	push_status();
	return true;
}

} // namespace hw_test
