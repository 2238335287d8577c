/*
 * Simulates the chip by hooking its register accesses: the constructor puts a PCI function on the
 * fake bus and lays the register file under its memory BAR. Writes to TXLBA and RXLBA set the
 * descriptor each unit stands on, a non-zero TCRRCR starts both units, and a TXPDR write sends
 * what is queued before it returns. A descriptor is four words: status with the OWN bit, control
 * with the size, buffer address and next address. Both units leave a status, raise an ISR bit and
 * follow the next address.
 */
#include "mtd80x_model.h"

#include <cstring>

#include "drivers/bus/pci.h"
#include "harness/low_dma.h"
#include "platform/host/host_dma.h"

namespace hw_test {

namespace {

constexpr uint32_t PAR0 = 0x00, PAR1 = 0x04, TCRRCR = 0x18, BCR = 0x1c, TXPDR = 0x20, RXPDR = 0x24,
		   TXLBA = 0x2c, RXLBA = 0x30, ISR = 0x34, IMR = 0x38, MISC = 0x40;
constexpr uint32_t RUNNING = 0x80008000, OWN = 0x80000000;
// A chain of descriptors the units follow at most this far in one go.
constexpr unsigned int CHAIN_MAX = 64;

std::vector<reg_def> mtd80x_regs() {
	return {
		{ PAR0, 4 }, { PAR1, 4, 0, 0xffff }, { TCRRCR, 4, 0, ~uint64_t{RUNNING} },
		{ BCR, 4, 0, ~uint64_t{0}, 0, 0, 1, 1 }, { TXPDR, 4 }, { RXPDR, 4 }, { TXLBA, 4 }, { RXLBA, 4 },
		{ ISR, 4, 0, 0, ~uint64_t{0} }, { IMR, 4 }, { MISC, 4, 0, ~uint64_t{0}, 0, 0, 0x00100000, 1 },
	};
}

uint64_t delay_read(void*, uint64_t, unsigned int) { return 0xff; }
void delay_write(void* context, uint64_t, unsigned int, uint64_t) { static_cast<mtd80x_model*>(context)->delays++; }

} // namespace

mtd80x_model::mtd80x_model(uint16_t device_id) : regs(mtd80x_regs()) {
	fn = nimb::host_pci_add(nimb::PCI_BUSDEVFN(0, 0, 6, 0), 0x1516, device_id, 0x020000, 0);
	nimb::host_pci_set_bar(fn, 0, BAR, 1024);
	regs.map_memory(1024);
	nimb::host_pci_map_memory(BAR, const_cast<uint8_t*>(regs.base()), 1024);
	delay_port = { delay_read, delay_write, this };
	nimb::host_io_map_ports(0x80, 1, &delay_port);
	regs.on_write = [this](uint32_t offset, uint64_t value) {
		switch (offset) {
		case TCRRCR:
			if (value)
				regs.poke(TCRRCR, regs.peek(TCRRCR) | RUNNING);
			else if (!stop_late && !stop_sticks)
				regs.poke(TCRRCR, 0);
			break;
		case BCR:
			if (value & 1)
				reset();
			break;
		case TXPDR:
			transmit();
			break;
		case TXLBA:
			tx_cur = static_cast<uint32_t>(value);
			break;
		case RXLBA:
			rx_cur = static_cast<uint32_t>(value);
			break;
		default:
			break;
		}
	};
	// With reset_sticks, bit 0 of BCR reads as set however often the driver looks, which drives
	// its wait into the time-out.
	regs.on_read = [this](uint32_t offset, uint64_t* value) {
		if (offset != BCR || !reset_sticks)
			return false;
		*value = regs.peek(BCR) | 1;
		return true;
	};
	// Loads the station address before the driver looks, and leaves `resets` at 1, so tests
	// compare differences.
	reset();
}

mtd80x_model::~mtd80x_model() { nimb::host_io_unmap(&delay_port); }

// With stop_late this is the one way to stop the units. The address goes in low byte first: 00 08
// 54 61 becomes 0x61540800 in PAR0.
void mtd80x_model::reset() {
	resets++;
	regs.poke(PAR0, mac[0] | mac[1] << 8 | mac[2] << 16 | static_cast<uint32_t>(mac[3]) << 24);
	regs.poke(PAR1, mac[4] | mac[5] << 8);
	if (!stop_sticks)
		regs.poke(TCRRCR, 0);
	regs.poke(ISR, 0);
	regs.poke(IMR, 0);
}

bool mtd80x_model::running() const { return regs.peek(TCRRCR) != 0; }

bool mtd80x_model::dma_read(uint64_t address, void* out, size_t length) {
	return low_dma_read(address, out, length, dma_faults);
}

bool mtd80x_model::dma_write(uint64_t address, const void* in, size_t length) {
	return low_dma_write(address, in, length, dma_faults);
}

void mtd80x_model::transmit() {
	// The limit matters when tx_status itself has OWN set: the descriptors of a ring would then
	// never run out.
	for (unsigned int n = 0; n < CHAIN_MAX && running() && !hold_tx && tx_cur; n++) {
		uint32_t d[4];
		if (!dma_read(tx_cur, d, sizeof(d)) || !(d[0] & OWN))
			return;
		std::vector<uint8_t> frame(d[1] & 0x7ff);
		if (!dma_read(d[2], frame.data(), frame.size()))
			return;
		sent.push_back(frame);
		dma_write(tx_cur, &tx_status, 4);
		regs.poke(ISR, regs.peek(ISR) | 0x08);
		tx_cur = d[3];
	}
}

bool mtd80x_model::receive(const std::vector<uint8_t>& frame) {
	if (!running() || !rx_cur)
		return false;
	uint32_t d[4];
	if (!dma_read(rx_cur, d, sizeof(d)) || !(d[0] & OWN))
		return false;
	// A frame too long for the buffer with its CRC is lost but still reported as taken, and the
	// descriptor stays owned.
	if (frame.size() + 4 > (d[1] & 0x7ff))
		return true;
	uint8_t crc[4] = { 0xde, 0xad, 0xbe, 0xef };
	dma_write(d[2], frame.data(), frame.size());
	dma_write(d[2] + frame.size(), crc, 4);
	// The length includes the CRC: 100 bytes give 104 << 16, or 0x680000. OWN is clear in it,
	// which hands the descriptor back.
	write_back(static_cast<uint32_t>(frame.size() + 4) << 16);
	return true;
}

void mtd80x_model::write_back(uint32_t status) {
	uint32_t d[4];
	if (!dma_read(rx_cur, d, sizeof(d)))
		return;
	dma_write(rx_cur, &status, 4);
	regs.poke(ISR, regs.peek(ISR) | 0x04);
	rx_cur = d[3];
}

} // namespace hw_test
