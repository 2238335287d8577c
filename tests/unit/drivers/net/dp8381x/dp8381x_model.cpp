/*
 * Plays the chip's side of the driver tests. Register accesses arrive through the two hooks set in
 * the constructor, while frames pass through descriptors in host memory. A control write with bit
 * 0 runs transmit(), which walks from tx_cur until it meets a descriptor without OWN; receive()
 * fills one descriptor at rx_cur per call. Both units move on by the link field and report through
 * raise(). OWN has opposite senses: set, it gives a transmit descriptor to the chip; clear, it
 * gives a receive descriptor to the chip.
 */
#include "dp8381x_model.h"

#include <cstring>

#include "drivers/bus/pci.h"
#include "drivers/net/spi_bit.h"
#include "harness/low_dma.h"
#include "platform/host/host_dma.h"

namespace hw_test {

namespace {

constexpr uint32_t CR = 0x00, CFG = 0x04, MEAR = 0x08, PTSCR = 0x0c, ISR = 0x10, IMR = 0x14, IER = 0x18,
		   TXDP = 0x20, RXDP = 0x30, RFCR = 0x48, RFDR = 0x4c;
constexpr uint32_t OWN = 1u << 31, OK = 1u << 27;
// Bounds one transmit() run: a chain that loops would otherwise go round without end if the write
// that clears OWN failed.
constexpr unsigned int CHAIN_MAX = 64;

std::vector<reg_def> dp8381x_regs() {
	return {
		{ CR, 4, 0, 0x100, 0, 0, 0x100, 1 }, { CFG, 4, 0, 0x7fffffff }, { MEAR, 4, 0, 0x0d },
		{ PTSCR, 4, 0, 0x04, 0, 0, 0x04, 1 }, { ISR, 4, 0, 0, 0, 0xffffffff }, { IMR, 4 }, { IER, 4 },
		{ TXDP, 4 }, { 0x24, 4 }, { 0x28, 4 }, { RXDP, 4 }, { 0x34, 4 }, { 0x38, 4 }, { RFCR, 4 }, { RFDR, 4 },
	};
}

} // namespace

dp8381x_model::dp8381x_model(bool dp83820) : wide(dp83820), regs(dp8381x_regs()) {
	fn = nimb::host_pci_add(nimb::PCI_BUSDEVFN(0, 0, 9, 0), 0x100b, dp83820 ? 0x0022 : 0x0020, 0x020000, 0);
	nimb::host_pci_set_bar(fn, 1, BAR, 4096);
	regs.map_memory(4096);
	nimb::host_pci_map_memory(BAR, const_cast<uint8_t*>(regs.base()), 4096);
	eeprom.lsb_first = !dp83820;
	store_mac();
	regs.on_write = [this](uint32_t offset, uint64_t value) {
		switch (offset) {
		case CR:
			if (value & 0x100) {
				reset();
				break;
			}
			// Either disable bit stops both units. This comes before the enables, so a write
			// carrying both kinds leaves the enabled unit running.
			if ((value & 0x30) && !reset_sticks)
				tx_on = rx_on = false;
			if (value & 0x04)
				rx_on = true;
			if (value & 0x01) {
				tx_on = true;
				transmit();
			}
			break;
		case MEAR: {
			// Select first, then data, then the clock edge.
			eeprom.set(nimb::SPI_BIT_SS(0), value & 0x08);
			eeprom.set(nimb::SPI_BIT_MOSI, value & 0x01);
			eeprom.set(nimb::SPI_BIT_SCLK, value & 0x04);
			break;
		}
		case RFDR: {
			// Only even indexes below 6 hold address words: index 4 lands in filter[2].
			uint32_t index = static_cast<uint32_t>(regs.peek(RFCR) & 0x3ff);
			if (index < 6 && !(index & 1))
				filter[index / 2] = static_cast<uint16_t>(value);
			break;
		}
		case TXDP:
		case 0x24:
			// Writing either half rebuilds the cursor from both registers; the DP83815 ignores the
			// high one.
			tx_cur = regs.peek(TXDP) | (wide ? regs.peek(0x24) << 32 : 0);
			break;
		case RXDP:
		case 0x34:
			rx_cur = regs.peek(RXDP) | (wide ? regs.peek(0x34) << 32 : 0);
			break;
		default:
			break;
		}
	};
	regs.on_read = [this](uint32_t offset, uint64_t* value) {
		switch (offset) {
		case CR:
			if (!reset_sticks)
				return false;
			*value = regs.peek(CR) | 0x100;
			return true;
		case CFG:
			*value = (regs.peek(CFG) & 0x7fffffff) | (link ? 0x80000000u : 0);
			return true;
		case MEAR:
			*value = (regs.peek(MEAR) & 0x0d) | (eeprom.get(nimb::SPI_BIT_MISO) ? 0x02 : 0);
			return true;
		default:
			return false;
		}
	};
}

void dp8381x_model::store_mac() {
	uint16_t w[3];
	for (unsigned int k = 0; k < 3; k++)
		w[k] = static_cast<uint16_t>(mac[2 * k] | mac[2 * k + 1] << 8);
	if (wide) {
		for (unsigned int k = 0; k < 3; k++)
			eeprom.memory[12 - k] = w[k];
		return;
	}
	// The DP83815 keeps the address 15 bits up from the start of word 6. For 01:81:23:45:67:89, w
	// is 0x8101, 0x4523, 0x8967: bit 15 of word 6 becomes 1, word 7 0xc080, word 8 0xa291 and the
	// low bits of word 9 0x44b3. The other bits of words 6 and 9 are kept.
	eeprom.memory[6] = static_cast<uint16_t>((eeprom.memory[6] & 0x7fff) | (w[0] & 1) << 15);
	eeprom.memory[7] = static_cast<uint16_t>(w[0] >> 1 | (w[1] & 1) << 15);
	eeprom.memory[8] = static_cast<uint16_t>(w[1] >> 1 | (w[2] & 1) << 15);
	eeprom.memory[9] = static_cast<uint16_t>((eeprom.memory[9] & 0x8000) | w[2] >> 1);
}

void dp8381x_model::reset() {
	resets++;
	if (reset_sticks)
		return;
	tx_on = rx_on = false;
	regs.poke(ISR, 0);
	regs.poke(IMR, 0);
}

void dp8381x_model::raise(uint32_t bits) { regs.poke(ISR, regs.peek(ISR) | bits); }

bool dp8381x_model::dma_read(uint64_t address, void* out, size_t length) {
	return low_dma_read(address, out, length, dma_faults);
}

bool dp8381x_model::dma_write(uint64_t address, const void* in, size_t length) {
	return low_dma_write(address, in, length, dma_faults);
}

// The two layouts order their fields differently: the DP83815 has command/status before the
// buffer, at byte 4, the DP83820 after it, at byte 16. cmdsts_address() must agree with this.
bool dp8381x_model::read_desc(uint64_t at, uint64_t* link_out, uint64_t* buffer, uint32_t* cmdsts) {
	if (wide) {
		uint8_t d[24];
		if (!dma_read(at, d, sizeof(d)))
			return false;
		std::memcpy(link_out, d, 8);
		std::memcpy(buffer, d + 8, 8);
		std::memcpy(cmdsts, d + 16, 4);
		return true;
	}
	uint32_t d[3];
	if (!dma_read(at, d, sizeof(d)))
		return false;
	*link_out = d[0];
	*cmdsts = d[1];
	*buffer = d[2];
	return true;
}

void dp8381x_model::transmit() {
	for (unsigned int n = 0; n < CHAIN_MAX && tx_on && !hold_tx && tx_cur; n++) {
		uint64_t next, buffer;
		uint32_t cmdsts;
		// tx_cur stays put here, so the next enable resumes at this same descriptor.
		if (!read_desc(tx_cur, &next, &buffer, &cmdsts) || !(cmdsts & OWN))
			return;
		std::vector<uint8_t> frame(cmdsts & 0xfff);
		if (!frame.empty() && !dma_read(buffer, frame.data(), frame.size()))
			return;
		sent.push_back(frame);
		cmdsts = (cmdsts & ~OWN & ~OK) | (tx_fails ? 0 : OK);
		dma_write(cmdsts_address(tx_cur), &cmdsts, 4);
		raise(0x80);
		tx_cur = next;
	}
}

bool dp8381x_model::receive(const std::vector<uint8_t>& frame) {
	if (!rx_on || !rx_cur)
		return false;
	uint64_t next, buffer;
	uint32_t cmdsts;
	if (!read_desc(rx_cur, &next, &buffer, &cmdsts) || (cmdsts & OWN))
		return false;
	// Returns true although the frame is lost; the descriptor stays with the chip and no interrupt
	// bit is raised.
	if (frame.size() + 4 > (cmdsts & 0xfff))
		return true;
	// Fixed bytes, not a computed CRC; they give the driver a trailer to strip.
	uint8_t crc[4] = { 0x0f, 0x1e, 0x2d, 0x3c };
	dma_write(buffer, frame.data(), frame.size());
	dma_write(buffer + frame.size(), crc, 4);
	// The status goes last, since OWN hands the finished buffer to the driver.
	write_back(OWN | OK | static_cast<uint32_t>(frame.size() + 4));
	return true;
}

void dp8381x_model::write_back(uint32_t cmdsts) {
	uint64_t next, buffer;
	uint32_t old;
	if (!read_desc(rx_cur, &next, &buffer, &old))
		return;
	dma_write(cmdsts_address(rx_cur), &cmdsts, 4);
	raise(0x02);
	rx_cur = next;
}

} // namespace hw_test
