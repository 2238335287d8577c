/*
 * Simulates the network card in plain memory, so that its driver can run without hardware.
 * Register writes land in a byte array, and certain offsets then trigger a command, a send or a
 * newly posted receive buffer. Answers, completions and the status area go back to the driver by
 * DMA. The driver must hand over the completion queue and status addresses and then start the card
 * with command 14 before frames move. A separate path through a PCI capability serves the EEPROM
 * and the card's strings.
 */
#include "myri10ge_model.h"

#include <cstdio>
#include <cstring>

#include "drivers/bus/pci.h"
#include "harness/low_dma.h"
#include "platform/host/host_dma.h"

namespace hw_test {

namespace {

constexpr uint32_t COMMAND_BLOCK = 0xf80000;
// Compared with the word as it lies in memory, without a byte swap.
constexpr uint32_t TX_LAST = 0x13000100;

uint32_t bswap(uint32_t v) { return __builtin_bswap32(v); }

} // namespace

myri10ge_model::myri10ge_model() {
	fn = nimb::host_pci_add(nimb::PCI_BUSDEVFN(0, 0, 11, 0), 0x14c1, 0x0008, 0x020000, 0);
	nimb::host_pci_set_bar(fn, 0, BAR, BAR_SIZE);
	// With the two header bytes that every capability has, 0x1a bytes of body make the 0x1c bytes
	// that config_read and config_write answer for.
	uint8_t body[0x1a] = {};
	cap = nimb::host_pci_add_capability(fn, 9, body, sizeof(body));
	fn->config_context = this;
	fn->config_read = [](void* c, uint32_t offset, unsigned int width, uint32_t* value) {
		return static_cast<myri10ge_model*>(c)->config_read(offset, width, value);
	};
	fn->config_write = [](void* c, uint32_t offset, unsigned int width, uint32_t value) {
		static_cast<myri10ge_model*>(c)->config_write(offset, width, value);
	};
	handler = { io_read, io_write, this };
	nimb::host_io_map_memory(bar.data(), bar.size(), &handler);
	nimb::host_pci_map_memory(BAR, bar.data(), bar.size());
	set_strings({ "SN=123", "MAC=00:60:dd:47:ab:cd", "PC=10G-PCIE-8A" });
}

// The handler is a member that points back to this object, so it must be unmapped before the
// object goes.
myri10ge_model::~myri10ge_model() { nimb::host_io_unmap(&handler); }

// Each string ends in a zero byte and one more closes the list. The default three take 7 + 22 + 15
// + 1 = 45 bytes.
void myri10ge_model::set_strings(const std::vector<std::string>& list) {
	strings.clear();
	for (const std::string& s : list) {
		strings += s;
		strings.push_back('\0');
	}
	strings.push_back('\0');
}

void myri10ge_model::set_header(uint32_t length, uint32_t segment, uint32_t region, uint32_t region_length,
	uint32_t version) {
	// Stores a word with its highest byte first, the order in which config_read puts it together
	// again.
	auto put = [&](uint32_t at, uint32_t v) {
		for (unsigned int k = 0; k < 4; k++)
			eeprom[at + k] = static_cast<uint8_t>(v >> (24 - 8 * k));
	};
	put(8, length);
	put(12, segment);
	put(20, region);
	put(24, version);
	if (region + 4 <= eeprom.size())
		put(region, region_length);
}

bool myri10ge_model::config_read(uint32_t offset, unsigned int width, uint32_t* value) {
	if (offset < cap || offset >= cap + 0x1cu)
		return false;
	uint32_t r = offset - cap;
	if (r == 8 && width == 1) {
		// After an EEPROM command the status reads 0 for eeprom_busy times and then 0xff, so a
		// driver has to poll it.
		if (busy_left) {
			busy_left--;
			*value = 0;
		} else {
			*value = 0xff;
		}
		return true;
	}
	if (r == 8 && width == 4) {
		uint32_t v = 0;
		for (unsigned int k = 0; k < 4; k++) {
			// The word returned is the one that ends at the address: address 4 gives bytes 0 to 3.
			// Bytes beyond the EEPROM read as 0xff.
			uint32_t at = ee_address - 4 + k;
			v = v << 8 | (at < eeprom.size() ? eeprom[at] : 0xff);
		}
		*value = v;
		return true;
	}
	if (r == 0x18 && width == 4) {
		*value = vs_address;
		return true;
	}
	if (r == 0x14 && width == 4) {
		// Mode 8 gives the strings' length, rounded up to whole words (45 becomes 48) unless a
		// test sets its own. Mode 3 reads a word at the current address, with zeros past the end
		// to fill the last one.
		if (mode == 8) {
			*value = strings_length ? strings_length : static_cast<uint32_t>((strings.size() + 3) & ~size_t{3});
		} else if (mode == 3) {
			uint32_t v = 0;
			for (unsigned int k = 0; k < 4; k++) {
				uint32_t at = vs_address - STRINGS + k;
				v = v << 8 | (at < strings.size() ? static_cast<uint8_t>(strings[at]) : 0);
			}
			*value = v;
		} else {
			*value = 0;
		}
		return true;
	}
	return false;
}

void myri10ge_model::config_write(uint32_t offset, unsigned int width, uint32_t value) {
	if (offset < cap || offset >= cap + 0x1cu)
		return;
	uint32_t r = offset - cap;
	if (r >= 5 && r <= 7 && width == 1) {
		// The address arrives as three single bytes, lowest first, each replacing its own eight
		// bits.
		unsigned int shift = 8 * (r - 5);
		ee_address = (ee_address & ~(0xffu << shift)) | (value & 0xff) << shift;
	} else if (r == 0x0c && width == 4) {
		write_address = value >> 8;
		busy_left = eeprom_busy;
	} else if (r == 0x10 && width == 1) {
		mode = static_cast<uint8_t>(value);
	} else if (r == 0x18 && width == 4) {
		// In mode 8 the value 3 asks where the strings are. The answer takes the place of the
		// address and is picked up by reading the same register.
		vs_address = (mode == 8 && value == 3) ? STRINGS : value;
		if (mode == 0x0b)
			write_address = value;
	} else if (r == 0x18 && width == 1) {
		vs_address = (vs_address & ~0xffu) | (value & 0xff);
	} else if (r == 0x14 && width == 1 && mode == 0x0b) {
		if (write_address < eeprom.size())
			eeprom[write_address] = static_cast<uint8_t>(value);
		// The address moves on even when the byte fell outside the EEPROM and was dropped.
		write_address++;
	}
}

uint32_t myri10ge_model::be(uint32_t offset) const {
	uint32_t v;
	std::memcpy(&v, bar.data() + offset, 4);
	return bswap(v);
}

uint64_t myri10ge_model::io_read(void* context, uint64_t offset, unsigned int width) {
	auto* m = static_cast<myri10ge_model*>(context);
	uint64_t v = 0;
	std::memcpy(&v, m->bar.data() + offset, width);
	return v;
}

void myri10ge_model::io_write(void* context, uint64_t offset, unsigned int width, uint64_t value) {
	auto* m = static_cast<myri10ge_model*>(context);
	// Stored before anything is triggered, because the actions below read the array and must see
	// this last word.
	std::memcpy(m->bar.data() + offset, &value, width);
	// A command runs when the last word of its 64-byte block is written, so the driver has to
	// write that word last. Ring entries work the same way, by their final word.
	if (offset == COMMAND_BLOCK + 60) {
		m->run_command();
	} else if (offset >= TX_RING && offset < TX_RING + 16ull * m->tx_entries && (offset - TX_RING) % 16 == 12) {
		m->send_pending();
	} else if (offset >= RX_RING && offset < RX_RING + 8ull * m->rx_entries && (offset - RX_RING) % 8 == 4) {
		m->rx_posted++;
	} else if (offset == IRQ_DEASSERT && !m->valid_sticks && m->status) {
		// Clearing the valid byte tells the driver that the interrupt line has dropped. With
		// valid_sticks set it never sees that.
		uint8_t zero = 0;
		m->dma_write(m->status + 63, &zero, 1);
	} else if (offset == IRQ_ACK + 4) {
		m->link_pending = false;
	}
}

bool myri10ge_model::dma_read(uint64_t address, void* out, size_t length) {
	return low_dma_read(address, out, length, dma_faults);
}

bool myri10ge_model::dma_write(uint64_t address, const void* in, size_t length) {
	return low_dma_write(address, in, length, dma_faults);
}

void myri10ge_model::run_command() {
	uint32_t cmd = be(COMMAND_BLOCK), d0 = be(COMMAND_BLOCK + 4), response = be(COMMAND_BLOCK + 20);
	commands.push_back(cmd);
	// The command is recorded but gets no answer, which lets a test run the driver into its
	// timeout.
	if (cmd == silent)
		return;
	// The block: number, three data words, the response address (high
	// word 0; the response is the DMA block's last 8 bytes, after the
	// 128-byte completion queue and the 64-byte status area), ten words 0.
	uint32_t block = response - 192;
	struct documented {
		uint32_t cmd;
		unsigned int words;	// data words that carry something
		uint32_t data[3];
	};
	const documented table[] = {
		{ 13, 1, { 0x80000080 } },
		{ 3, 2, { block, 0 } },
		{ 22, 2, { station[0], station[1] } },
		{ 11, 1, { 0 } },
		{ 12, 1, { 0 } },
		{ 6, 1, { 0 } },
		{ 7, 1, { 0 } },
		{ 16, 1, { 1514 } },
		{ 5, 1, { 1516 } },
		{ 4, 1, { 1516 } },
		{ 31, 3, { block + 128, 0, 64 } },
	};
	// The response address must lie below 4 GiB and the rest of the block must be zero for every
	// command. Data words are checked only for the commands in the table.
	bool as_documented = be(COMMAND_BLOCK + 16) == 0;
	for (uint32_t at = 24; at < 64; at += 4)
		as_documented = as_documented && be(COMMAND_BLOCK + at) == 0;
	for (const documented& d : table) {
		for (unsigned int k = 0; d.cmd == cmd && k < d.words; k++)
			as_documented = as_documented && be(COMMAND_BLOCK + 4 + 4 * k) == d.data[k];
	}
	if (!as_documented) {
		char line[120];
		std::snprintf(line, sizeof(line), "command %u: data 0x%08x 0x%08x 0x%08x, block %08x", cmd, d0,
			be(COMMAND_BLOCK + 8), be(COMMAND_BLOCK + 12), be(COMMAND_BLOCK + 16));
		wrong.push_back(line);
		uint32_t answer[2] = { 0, bswap(1) };	// failed
		dma_write(response, answer, sizeof(answer));
		return;
	}
	uint32_t result = 0;
	switch (cmd) {
	// A reset forgets the queue addresses and all counters, so the driver must set both up again
	// before starting.
	case 1:
		running = false;
		send_done = rx_done = rx_posted = tx_next = 0;
		status = cq = 0;
		break;
	case 3:
		cq = d0;
		break;
	case 9:
		result = IRQ_ACK;
		break;
	case 10:
		result = IRQ_DEASSERT;
		break;
	case 17:
		result = IRQ_COAL;
		break;
	case 11:
		result = tx_entries * 16;
		break;
	case 12:
		result = rx_entries * 8;
		break;
	case 6:
		result = TX_RING;
		break;
	case 7:
		result = RX_RING;
		break;
	case 31:
		status = d0;
		break;
	case 14:
		running = true;
		break;
	default:
		break;
	}
	// The overrides come after the switch: a command made to fail has still changed the model's
	// state, and only its answer differs.
	if (auto it = result_of.find(cmd); it != result_of.end())
		result = it->second;
	uint32_t word = 0;
	if (auto it = fail_with.find(cmd); it != fail_with.end())
		word = it->second;
	uint32_t answer[2] = { bswap(result), bswap(word) };
	dma_write(response, answer, sizeof(answer));
	// Up: the first status update carries the link.
	if (cmd == 14 && !word)
		update_status(1);
}

void myri10ge_model::update_status(uint8_t valid) {
	if (!status)
		return;
	uint8_t area[64] = {};
	// The area is read first so that valid bits the driver has not yet cleared survive. A new
	// event is added to them: 1 for the link, 2 for a send.
	if (!dma_read(status, area, sizeof(area)))
		return;
	uint32_t done = bswap(send_done), up = bswap(link ? 1 : 0);
	std::memcpy(area + 24, &done, 4);
	std::memcpy(area + 28, &up, 4);
	// A link change stays flagged until the second claim word is written.
	if (valid & 1)
		link_pending = true;
	area[62] = link_pending ? 1 : 0;
	area[63] = static_cast<uint8_t>(area[63] | valid);
	dma_write(status, area, sizeof(area));
}

void myri10ge_model::send_pending() {
	while (running && !hold_tx) {
		// The mask wraps the running count into the ring, which needs tx_entries to be a power of
		// two.
		uint32_t entry = TX_RING + 16 * (tx_next & (tx_entries - 1));
		uint32_t last;
		std::memcpy(&last, bar.data() + entry + 12, 4);
		if (last != TX_LAST)
			return;
		uint32_t address = be(entry + 4);
		uint32_t length = be(entry + 8) & 0xffff;
		std::vector<uint8_t> frame(length);
		if (!dma_read(address, frame.data(), length))
			return;
		sent.push_back(frame);
		// Wiping the last word keeps this entry from being sent again when the ring comes round.
		std::memset(bar.data() + entry + 12, 0, 4);
		tx_next++;
		send_done++;
		update_status(2);
	}
}

void myri10ge_model::set_link(bool up) {
	link = up;
	update_status(1);
}

bool myri10ge_model::receive(const std::vector<uint8_t>& frame) {
	// Fails when no posted buffer is left, that is when as many were filled as were posted. A
	// failed DMA write uses up no buffer.
	if (!running || !cq || rx_posted == rx_done)
		return false;
	uint32_t entry = RX_RING + 8 * (rx_done & (rx_entries - 1));
	if (!dma_write(be(entry + 4), frame.data(), frame.size()))
		return false;
	complete_rx(static_cast<uint16_t>(frame.size()));
	return true;
}

void myri10ge_model::complete_rx(uint16_t length) {
	// The length goes highest byte first: 300 is 0x012c and ends the entry with 01 2c. The 32
	// entries of 4 bytes fill the 128-byte queue, so completion 33 lands at offset 4.
	uint8_t e[4] = { 0, 0, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length) };
	dma_write(cq + 4 * (rx_done % 32), e, 4);
	rx_done++;
}

} // namespace hw_test
