/*
 * Simulates the chip by hanging callbacks on two register files, one per window; register accesses
 * change the model's state through them, and a test calls the same methods directly. Command 1 can
 * be written through either window, and its value lives in the memory registers. Writes to the
 * ring registers load `tx_cur` and `rx_cur`, which then advance through the next word of each
 * finished descriptor. Results come back as bits added to the interrupt statuses. A ring address
 * has to be written before the matching unit has work to do, since a zero address means no
 * descriptor.
 */
#include "rhine_model.h"

#include <cstring>

#include "drivers/bus/pci.h"
#include "harness/low_dma.h"
#include "platform/host/host_dma.h"

namespace hw_test {

namespace {

constexpr uint32_t RCR = 0x06, CMD0 = 0x08, CMD1 = 0x09, ISR0 = 0x0c, ISR1 = 0x0d, IMR0 = 0x0e, IMR1 = 0x0f,
		   RXRING = 0x18, TXRING = 0x1c, MIISR = 0x6d, MIICR = 0x70, MIIAD = 0x71, MIIDATA = 0x72,
		   EEPROM = 0x74, CFGA = 0x78, CFGD = 0x7b;
constexpr uint32_t OWN = 0x80000000u, RX_OK = 0x8000, TX_ERROR = 0x8000;
constexpr size_t RX_BUFFER = 1536;
constexpr unsigned int CHAIN_MAX = 64;

std::vector<reg_def> memory_regs() {
	std::vector<reg_def> defs;
	for (uint32_t i = 0; i < 6; i++)
		defs.push_back({ i, 1 });
	for (uint32_t r : { RCR, CMD0, CMD1, IMR0, IMR1, MIISR, MIICR, MIIAD })
		defs.push_back({ r, 1 });
	defs.push_back({ ISR0, 1, 0, 0, 0xff });
	defs.push_back({ ISR1, 1, 0, 0, 0xff });
	defs.push_back({ RXRING, 4 });
	defs.push_back({ TXRING, 4 });
	defs.push_back({ MIIDATA, 2 });
	return defs;
}

std::vector<reg_def> port_regs() { return { { CMD1, 1 }, { EEPROM, 1 }, { CFGA, 1 }, { CFGD, 1 } }; }

} // namespace

rhine_model::rhine_model(uint16_t device, uint8_t revision) : regs(memory_regs()), ports(port_regs()) {
	fn = nimb::host_pci_add(nimb::PCI_BUSDEVFN(0, 0, 9, 0), 0x1106, device, 0x020000, 0);
	fn->config[0x08] = revision;
	nimb::host_pci_set_bar(fn, 0, IO_BASE | nimb::PCI_BASE_ADDRESS_SPACE_IO, 256);
	nimb::host_pci_set_bar(fn, 1, BAR, 256);
	regs.map_memory(256);
	nimb::host_pci_map_memory(BAR, const_cast<uint8_t*>(regs.base()), 256);
	ports.map_ports(IO_BASE, 256);
	phy[0] = 0x1000;
	phy[1] = 0x782d;
	phy[2] = 0x0101;
	phy[3] = 0x8f20;
	show_link();
	regs.on_write = [this](uint32_t offset, uint64_t value) {
		switch (offset) {
		case CMD0:
			// Stop is tested before start, so a value with both bits, such as 0x06, stops the
			// units. With `reset_sticks` the stop bit has no effect, which keeps a wedged chip
			// running after a close.
			if (value & 0x04) {
				if (!reset_sticks)
					units_on = false;
			} else if (value & 0x02) {
				units_on = true;
			}
			break;
		case CMD1:
			command1(static_cast<uint8_t>(value));
			break;
		case MIICR:
			mii_command(static_cast<uint8_t>(value));
			break;
		case TXRING:
			tx_cur = static_cast<uint32_t>(value);
			break;
		case RXRING:
			rx_cur = static_cast<uint32_t>(value);
			break;
		default:
			break;
		}
	};
	regs.on_read = [this](uint32_t offset, uint64_t* value) {
		// The busy bit is added to the value read and not stored in the register. With
		// `autopoll_reads` at 3, three reads show it and the fourth shows the plain register; at
		// ~0u the count never goes down.
		if (offset == MIIAD && autopoll_left) {
			if (autopoll_reads != ~0u)
				autopoll_left--;
			*value = regs.peek(MIIAD) | 0x20;
			return true;
		}
		if (offset == MIISR)
			show_link();
		return false;
	};
	ports.on_write = [this](uint32_t offset, uint64_t value) {
		if (offset == CMD1) {
			command1(static_cast<uint8_t>(value));
			// Copies back what `command1` left, so the port register does not keep the reset or
			// transmit bit just written.
			ports.poke(CMD1, regs.peek(CMD1));
		} else if (offset == EEPROM && (value & 0x20)) {
			reloads++;
			for (uint32_t i = 0; i < 6; i++)
				regs.poke(i, mac[i]);
			reload_left = reload_reads;
			ports.poke(EEPROM, value & ~0x20u);
		}
	};
	ports.on_read = [this](uint32_t offset, uint64_t* value) {
		if (offset == CMD1) {
			*value = regs.peek(CMD1) | (reset_sticks ? 0x80 : 0);
			return true;
		}
		if (offset == EEPROM && reload_left) {
			if (reload_reads != ~0u)
				reload_left--;
			*value = ports.peek(EEPROM) | 0x20;
			return true;
		}
		return false;
	};
}

void rhine_model::command1(uint8_t value) {
	if (value & 0x80) {
		reset();
		return;
	}
	// The 0x20 bit is dropped before the units run, so it never reads back as set.
	regs.poke(CMD1, value & ~0x20u);
	if (value & 0x20)
		transmit();
}

void rhine_model::reset() {
	// Counted before the early return, so a reset that never completes still shows in `resets`.
	resets++;
	if (reset_sticks)
		return;
	units_on = false;
	for (uint32_t r : { CMD0, CMD1, ISR0, ISR1, IMR0, IMR1 })
		regs.poke(r, 0);
}

void rhine_model::show_link() {
	regs.poke(MIISR, (link ? 0 : 0x02) | (mii_error ? 0x08 : 0));
	// Keeps the PHY's status in step with MIISR, where the link bit has the opposite sense: with
	// the cable out MIISR gains 0x02 and phy[1] goes from 0x782d to 0x7829.
	phy[1] = static_cast<uint16_t>(link ? phy[1] | 0x0004 : phy[1] & ~0x0004);
}

void rhine_model::raise0(uint8_t bits) { regs.poke(ISR0, regs.peek(ISR0) | bits); }
void rhine_model::raise1(uint8_t bits) { regs.poke(ISR1, regs.peek(ISR1) | bits); }

void rhine_model::set_link(bool up) {
	link = up;
	show_link();
	raise1(0x40);
}

void rhine_model::miss() { raise1(0x10); }

void rhine_model::mii_command(uint8_t value) {
	if (value & 0x80)
		autopoll_left = autopoll_reads;
	// Returning here leaves the command bits in MIICR as written, which the driver sees as a
	// command still busy. The polling count above is loaded either way.
	if (mii_sticks)
		return;
	unsigned int reg = regs.peek(MIIAD) & 0x1f;
	if (value & 0x40) {
		if (reg == 1)
			show_link();
		// The value is handed over before the reset bit is cleared: after a write of 0x9000 the
		// first read gives 0x9000 and the next 0x1000.
		regs.poke(MIIDATA, phy[reg]);
		if (reg == 0 && !phy_reset_sticks)
			phy[0] = static_cast<uint16_t>(phy[0] & ~0x8000);
	}
	if (value & 0x20)
		phy[reg] = static_cast<uint16_t>(regs.peek(MIIDATA));
	regs.poke(MIICR, value & ~0x60u);
}

bool rhine_model::dma_read(uint64_t address, void* out, size_t length) {
	return low_dma_read(address, out, length, dma_faults);
}

bool rhine_model::dma_write(uint64_t address, const void* in, size_t length) {
	return low_dma_write(address, in, length, dma_faults);
}

void rhine_model::transmit() {
	// A finished descriptor loses its OWN bit, so a circular ring normally ends the walk at the
	// first one already sent; CHAIN_MAX bounds it if a write back fails.
	for (unsigned int n = 0; n < CHAIN_MAX && running() && !hold_tx && tx_cur; n++) {
		uint32_t d[4];
		if (!dma_read(tx_cur, d, sizeof(d)))
			return;
		if (!(d[0] & OWN))
			return;
		// The low 11 bits of the control word are the length: 0x00e0803c gives 60 bytes.
		std::vector<uint8_t> frame(d[1] & 0x7ff);
		if (!frame.empty() && !dma_read(d[2], frame.data(), frame.size()))
			return;
		if (!tx_error)
			sent.push_back(frame);
		uint32_t status = tx_error ? TX_ERROR : 0;
		dma_write(tx_cur, &status, 4);
		raise0(0x02);
		tx_cur = d[3];
	}
}

bool rhine_model::receive(const std::vector<uint8_t>& frame) {
	if (!running() || !rx_cur)
		return false;
	uint32_t d[4];
	if (!dma_read(rx_cur, d, sizeof(d)))
		return false;
	if (!(d[0] & OWN))
		return false;
	// 1532 bytes plus the CRC just fit. A longer frame is dropped with true, leaving the
	// descriptor owned and `rx_cur` where it was.
	if (frame.size() + 4 > RX_BUFFER)
		return true;
	uint8_t crc[4] = { 0x12, 0x34, 0x56, 0x78 };
	dma_write(d[2], frame.data(), frame.size());
	dma_write(d[2] + frame.size(), crc, 4);
	// The length sits in the upper half and includes the CRC: a 60-byte frame gives 0x00408000.
	write_back(RX_OK | static_cast<uint32_t>(frame.size() + 4) << 16);
	return true;
}

void rhine_model::write_back(uint32_t status) {
	uint32_t d[4];
	if (!dma_read(rx_cur, d, sizeof(d)))
		return;
	// The descriptor goes back to the driver whatever status a test passes in; ~0u arrives as
	// 0x7fffffff.
	status &= ~OWN;
	dma_write(rx_cur, &status, 4);
	raise0(0x01);
	rx_cur = d[3];
}

} // namespace hw_test
