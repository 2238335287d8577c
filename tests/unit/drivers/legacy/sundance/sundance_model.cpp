/*
 * Simulates a PCI network chip for driver tests: a register block on I/O ports, with hooks that
 * act on writes and compute some reads, and DMA to descriptors and buffers in the driver's memory.
 * A descriptor is four 32-bit words: next address, status, buffer address, and length with a
 * last-fragment flag. Receiving walks that chain from the address written to the list register,
 * while transmitting takes the single descriptor its list register points to. The driver must set
 * the receive list, station address, frame size and mode before enabling the receiver; breaches
 * are recorded as violations.
 */
#include "sundance_model.h"

#include <algorithm>
#include <cstring>

#include "drivers/bus/pci.h"
#include "drivers/net/mii.h"
#include "harness/low_dma.h"

namespace hw_test {

namespace {

// Registers (I/O offsets) and bits, as the chip documents them.
constexpr uint32_t TX_LIST = 0x04, RX_LIST = 0x10, R16 = 0x16, R18 = 0x18, DEBUG = 0x1c, ASIC = 0x30, RESET = 0x32,
		   EE_DATA = 0x34, EE_CTRL = 0x36, R46 = 0x46, INT_ENABLE = 0x4c, INT_STATUS = 0x4e, MAC0 = 0x50,
		   MAC1 = 0x52, STATION = 0x54, MAX_FRAME = 0x5a, RX_MODE = 0x5c, MII = 0x5e, HASH = 0x60;
constexpr uint32_t FORCED_MEDIA = 0x80, RESET_BUSY = 0x04000000, EE_BUSY = 0x8000, EE_READ = 0x200;
constexpr uint32_t TX_ENABLE = 0x100, TX_DISABLE = 0x200, RX_ENABLE = 0x800, RX_DISABLE = 0x1000;
constexpr uint32_t RX_DONE = 0x8000, TX_DONE = 0x10000, LAST = 0x80000000;
constexpr uint8_t MDC = 0x1, MDIO = 0x2, DRIVE = 0x4;
constexpr size_t BUFFER = 1536;

std::vector<reg_def> sundance_registers(bool forced_media) {
	std::vector<reg_def> defs = {
		{ TX_LIST, 4 }, { RX_LIST, 4 }, { R16, 2 }, { R18, 2 }, { DEBUG, 1 },
		{ ASIC, 4, forced_media ? FORCED_MEDIA : 0 }, { ASIC, 2 }, { RESET, 2 }, { EE_DATA, 2 }, { EE_CTRL, 2 },
		{ R46, 2 }, { INT_ENABLE, 2 }, { INT_STATUS, 2, 0, ~uint64_t{0}, 0xffff }, { MAC0, 2 }, { MAC1, 2 },
		{ MAX_FRAME, 2 }, { RX_MODE, 1 }, { MII, 1 },
	};
	for (uint32_t i = 0; i < 3; i++)
		defs.push_back({ STATION + 2 * i, 2 });
	for (uint32_t i = 0; i < 4; i++)
		defs.push_back({ HASH + 2 * i, 2 });
	return defs;
}

} // namespace

sundance_model::sundance_model(uint16_t vendor, uint16_t device, uint8_t revision, bool forced_media)
	: regs(sundance_registers(forced_media)) {
	fn = nimb::host_pci_add(nimb::PCI_BUSDEVFN(0, 0, 8, 0), vendor, device, 0x020000, 0);
	fn->config[nimb::PCI_REVISION] = revision;
	fn->config[nimb::PCI_INTERRUPT_LINE] = 11;
	nimb::host_pci_set_bar(fn, 0, IO_BASE | nimb::PCI_BASE_ADDRESS_SPACE_IO, IO_SIZE);
	regs.map_ports(IO_BASE, IO_SIZE);
	// Both hooks capture `this`, so the model must not move once it is built.
	regs.on_write = [this](uint32_t offset, uint64_t value) { on_write(offset, value); };
	regs.on_read = [this](uint32_t offset, uint64_t* value) { return on_read(offset, value); };
	for (unsigned int i = 0; i < 3; i++)
		eeprom[0x10 + i] = static_cast<uint16_t>(mac[2 * i] | mac[2 * i + 1] << 8);
}

sundance_model::~sundance_model() = default;

// The model owns the PHY. The returned pointer stays valid when more are added, because each PHY
// is allocated on its own.
phy_model* sundance_model::add_phy(unsigned int address, uint16_t status, uint16_t advertise, uint16_t partner) {
	auto phy = std::make_unique<phy_model>();
	phy->address = address;
	phy->regs[1] = status;
	phy->regs[4] = advertise;
	phy->regs[5] = partner;
	// A PHY that says it takes frames without the preamble does.
	phy->no_preamble = status & 0x40;
	phys.push_back(std::move(phy));
	// Gives the new PHY the current link state, overriding bit 2 of the status passed in.
	set_link(link);
	return phys.back().get();
}

void sundance_model::set_link(bool up) {
	link = up;
	for (auto& phy : phys)
		phy->regs[1] = static_cast<uint16_t>(up ? phy->regs[1] | 0x4 : phy->regs[1] & ~0x4);
}

size_t sundance_model::mii_writes() const {
	return static_cast<size_t>(std::count_if(regs.trace.begin(), regs.trace.end(),
		[](const reg_access& a) { return a.write && a.offset == MII; }));
}

bool sundance_model::dma_read(uint64_t address, void* out, size_t length) {
	return low_dma_read(address, out, length, dma_faults);
}

bool sundance_model::dma_write(uint64_t address, const void* in, size_t length) {
	return low_dma_write(address, in, length, dma_faults);
}

// Mode bits 0x4, 0x2 and 0x1 admit broadcast, multicast and the station's own address. Broadcast
// is tested first because its first byte has the multicast bit set too.
bool sundance_model::accepts(const std::vector<uint8_t>& frame) const {
	uint32_t mode = reg(RX_MODE);
	if (frame.size() < 14)
		return false;
	if (std::all_of(frame.begin(), frame.begin() + 6, [](uint8_t b) { return b == 0xff; }))
		return mode & 0x4;
	if (frame[0] & 1) {
		// No hash is computed: one nonzero hash word lets in every multicast frame.
		bool any = false;
		for (uint32_t i = 0; i < 4; i++)
			any = any || reg(HASH + 2 * i);
		return (mode & 0x2) && any;
	}
	for (uint32_t i = 0; i < 3; i++) {
		uint32_t w = reg(STATION + 2 * i);
		if (frame[2 * i] != static_cast<uint8_t>(w) || frame[2 * i + 1] != static_cast<uint8_t>(w >> 8))
			return false;
	}
	return mode & 0x1;
}

// Returns false when there is no descriptor to fill: receiver off, unreadable, or still marked
// done. A frame that is filtered out or too long counts as handled and leaves the descriptor for
// the next one.
bool sundance_model::receive(const std::vector<uint8_t>& frame) {
	uint32_t d[4];
	if (!rx_on || !dma_read(rx_cur, d, sizeof(d)) || (d[1] & RX_DONE))
		return false;
	if (!accepts(frame))
		return true;
	if (!(d[3] & LAST) || (d[3] & 0x1fff) < BUFFER)
		violation("receive fragment length " + std::to_string(d[3]));
	if (frame.size() > (d[3] & 0x1fff))
		return true;	// longer than the fragment: dropped
	// Data goes in before the status, so a descriptor marked done already has its frame. A
	// 100-byte frame gives status 0x8064.
	dma_write(d[2], frame.data(), frame.size());
	uint32_t status = RX_DONE | static_cast<uint32_t>(frame.size());
	dma_write(rx_cur + 4, &status, 4);
	rx_cur = d[0];
	return true;
}

// Completes the next descriptor with whatever status the test chooses, skipping the address filter
// and length checks. The filler is cut to the fragment length, so only the status can mislead the
// driver.
bool sundance_model::write_back(uint32_t raw, size_t fill) {
	uint32_t d[4];
	if (!rx_on || !dma_read(rx_cur, d, sizeof(d)) || (d[1] & RX_DONE))
		return false;
	std::vector<uint8_t> data(std::min<size_t>(fill, d[3] & 0x1fff), 0xee);
	dma_write(d[2], data.data(), data.size());
	dma_write(rx_cur + 4, &raw, 4);
	rx_cur = d[0];
	return true;
}

// Runs on a list write and again on a transmit enable, so the two may come in either order. The
// done bit stops the same descriptor from going out twice.
void sundance_model::transmit() {
	uint32_t d[4];
	if (!tx_on || !reg(TX_LIST) || !dma_read(reg(TX_LIST), d, sizeof(d)) || (d[1] & TX_DONE) || hold_tx)
		return;
	uint32_t length = d[3] & 0x1fff;
	if (!(d[3] & LAST) || length > BUFFER || length < 60)
		violation("transmit fragment length " + std::to_string(d[3]));
	std::vector<uint8_t> data(std::min<size_t>(length, BUFFER));
	dma_read(d[2], data.data(), data.size());
	// With the link down the frame is lost, yet the descriptor still completes.
	if (link)
		sent.push_back(data);
	uint32_t status = d[1] | TX_DONE;
	dma_write(reg(TX_LIST) + 4, &status, 4);
}

void sundance_model::on_write(uint32_t offset, uint64_t value) {
	uint32_t v = static_cast<uint32_t>(value);
	switch (offset) {
	case RESET:
		if ((v & 0x7f) == 0x7f) {
			resets++;
			rx_on = tx_on = false;
			// ~0u is the busy count that never runs down, for a reset that sticks.
			reset_left = reset_sticks ? ~0u : reset_reads;
		}
		break;
	case ASIC:
		break;
	case EE_CTRL:
		if (v & EE_READ) {
			// The word is available at once; only the busy bit is delayed, by a number of reads of
			// the control register.
			regs.poke(EE_DATA, eeprom[v & 0xff]);
			eeprom_left = eeprom_sticks ? ~0u : eeprom_busy_reads;
		}
		break;
	case MAC1:
		if ((v & TX_ENABLE) && (v & TX_DISABLE))
			violation("transmit enabled and disabled at once");
		if ((v & RX_ENABLE) && (v & RX_DISABLE))
			violation("receive enabled and disabled at once");
		// If both bits are set, disable wins.
		if (v & RX_DISABLE)
			rx_on = false;
		else if (v & RX_ENABLE) {
			// Mode 7 is all three address filters. A breach is recorded, but the receiver still
			// starts.
			if (!rx_list_written || !station_written || reg(MAX_FRAME) != 1528 || reg(RX_MODE) != 7)
				violation("receiver enabled before its list, address, frame size and mode");
			rx_on = true;
		}
		if (v & TX_DISABLE)
			tx_on = false;
		else if (v & TX_ENABLE) {
			tx_on = true;
			transmit();
		}
		break;
	case TX_LIST:
		tx_list_written = true;
		transmit();
		break;
	case RX_LIST:
		rx_list_written = true;
		rx_cur = v;
		break;
	// Only the last of the three address words sets the flag.
	case STATION + 4:
		station_written = true;
		break;
	case MII:
		for (auto& phy : phys) {
			// Drive and data are set before the clock, so an edge in the same write meets the new
			// data level.
			phy->set(nimb::MII_BIT_DRIVE, v & DRIVE);
			phy->set(nimb::MII_BIT_MDIO, v & MDIO);
			phy->set(nimb::MII_BIT_MDC, v & MDC);
		}
		break;
	default:
		break;
	}
	if (offset == ASIC && v == 0x200)
		forced_interrupts++;
}

bool sundance_model::on_read(uint32_t offset, uint64_t* value) {
	switch (offset) {
	case ASIC: {
		uint64_t v = regs.peek(ASIC) & ~uint64_t{RESET_BUSY};
		// With a count of 3, three reads show busy and the fourth shows it clear.
		if (reset_left) {
			v |= RESET_BUSY;
			if (reset_left != ~0u)
				reset_left--;
		}
		*value = v;
		return true;
	}
	case EE_CTRL: {
		uint64_t v = regs.peek(EE_CTRL) & ~uint64_t{EE_BUSY};
		if (eeprom_left) {
			v |= EE_BUSY;
			if (eeprom_left != ~0u)
				eeprom_left--;
		}
		*value = v;
		return true;
	}
	case MII: {
		// The PHYs share one line: a single PHY putting out 0 pulls it low, and with no PHY it
		// reads 1.
		bool line = true;
		for (auto& phy : phys)
			line = line && phy->get(nimb::MII_BIT_MDIO);
		*value = (regs.peek(MII) & ~uint64_t{MDIO}) | (line ? MDIO : 0);
		return true;
	}
	default:
		return false;
	}
}

} // namespace hw_test
