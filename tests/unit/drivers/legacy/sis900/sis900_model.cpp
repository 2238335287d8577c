/*
 * Turns the driver's port accesses into chip behaviour through two hooks the constructor sets on
 * the register file: on_write() acts on commands and line changes, on_read() computes the values
 * that depend on the line models or the filter. A transmit enable runs transmit() within the
 * register write itself, so the frame is in `sent` before the driver goes on. Frames the other way
 * come from receive() or write_back(), which use the descriptor at `rx_cur`; a receive list write
 * sets that cursor and each descriptor's link moves it on. Driver mistakes are noted in
 * `violations` and the run continues.
 */
#include "sis900_model.h"

#include <algorithm>
#include <cstring>

#include "drivers/bus/pci.h"
#include "drivers/net/mii.h"
#include "drivers/net/spi_bit.h"
#include "harness/low_dma.h"

namespace hw_test {

namespace {

// Registers (I/O offsets) and bits, as the chip documents them.
constexpr uint32_t CR = 0x00, CFG = 0x04, MEAR = 0x08, ISR = 0x10, IMR = 0x14, IER = 0x18, TXDP = 0x20,
		   TXCFG = 0x24, RXDP = 0x30, RXCFG = 0x34, RFCR = 0x48, RFDR = 0x4c;
constexpr uint32_t TXE = 0x1, TXD = 0x2, RXE = 0x4, RXD = 0x8, TXR = 0x10, RXR = 0x20, RST = 0x100, ACCESS = 0x200,
		   RELOAD = 0x400;
constexpr uint32_t EDB = 0x2000;
constexpr uint32_t EE_DI = 0x1, EE_DO = 0x2, EE_CLK = 0x4, EE_CS = 0x8, MD_DATA = 0x10, MD_DIR = 0x20,
		   MD_CLK = 0x40, REQ = 0x400, GRANT = 0x100, DONE = 0x200;
constexpr uint32_t TX_RESET_DONE = 0x01000000, RX_RESET_DONE = 0x02000000;
constexpr uint32_t FILTER_ON = 0x80000000, ALL_BROADCAST = 0x40000000, ALL_MULTICAST = 0x20000000;
constexpr uint32_t OWN = 0x80000000, SIZE = 0xfff;
constexpr size_t BUFFER = 1536;

std::vector<reg_def> sis900_registers(bool edb_master) {
	// EDB is widened to 64 bits before it is inverted, so the mask leaves out bit 13 alone and a
	// driver write cannot change what `edb_master` set.
	return {
		{ CR, 4 }, { CFG, 4, edb_master ? EDB : 0, ~uint64_t{EDB} }, { MEAR, 4 },
		{ ISR, 4, 0, ~uint64_t{0}, 0, ~uint64_t{0} }, { IMR, 4 }, { IER, 4 }, { TXDP, 4 }, { TXCFG, 4 },
		{ RXDP, 4 }, { RXCFG, 4 }, { RFCR, 4 }, { RFDR, 4 },
	};
}

} // namespace

// Both hooks capture `this`, so the model must stay at one address, which the deleted copy
// operations ensure. No PHY exists until add_phy() is called.
sis900_model::sis900_model(uint16_t device, uint8_t revision, bool edb_master) : regs(sis900_registers(edb_master)) {
	fn = nimb::host_pci_add(nimb::PCI_BUSDEVFN(0, 0, 7, 0), 0x1039, device, 0x020000, 0);
	fn->config[nimb::PCI_REVISION] = revision;
	nimb::host_pci_set_bar(fn, 0, IO_BASE | nimb::PCI_BASE_ADDRESS_SPACE_IO, IO_SIZE);
	regs.map_ports(IO_BASE, IO_SIZE);
	regs.on_write = [this](uint32_t offset, uint64_t value) { on_write(offset, value); };
	regs.on_read = [this](uint32_t offset, uint64_t* value) { return on_read(offset, value); };
	eeprom.address_bits = 6;
	eeprom.memory.assign(64, 0);
	load_eeprom();
}

sis900_model::~sis900_model() = default;

void sis900_model::load_eeprom() {
	eeprom.memory[0] = 0x0900;	// any word other than 0 and 0xffff
	// The low byte of each word comes first: 00 07 95 9a 0b 1c is stored as 0x0700, 0x9a95,
	// 0x1c0b.
	for (unsigned int i = 0; i < 3; i++)
		eeprom.memory[8 + i] = static_cast<uint16_t>(mac[2 * i] | mac[2 * i + 1] << 8);
}

phy_model* sis900_model::add_phy(unsigned int address, uint16_t id2, uint16_t id3) {
	auto phy = std::make_unique<phy_model>();
	phy->address = address;
	phy->regs[2] = id2;
	phy->regs[3] = id3;
	phy->regs[1] = 0x786d;	// link up, 100 full and half, 10 full and half
	phy->regs[0x12] = 0x01c0;	// the SiS PHYs' mode: 100 full, link on (bit 14 clear)
	phys.push_back(std::move(phy));
	// Applies the current link state to the new PHY, so one added after set_link(false) also shows
	// no link. The pointer returned stays valid as `phys` grows, because the vector holds owning
	// pointers.
	set_link(link);
	return phys.back().get();
}

// The two registers have opposite polarity: bit 2 of register 1 is set when up, bit 14 of register
// 0x12 is set when down. Going down turns 0x786d into 0x7869 and 0x01c0 into 0x41c0.
void sis900_model::set_link(bool up) {
	link = up;
	for (auto& phy : phys) {
		phy->regs[1] = static_cast<uint16_t>(up ? phy->regs[1] | 0x4 : phy->regs[1] & ~0x4);
		phy->regs[0x12] = static_cast<uint16_t>(up ? phy->regs[0x12] & ~0x4000 : phy->regs[0x12] | 0x4000);
	}
}

bool sis900_model::dma_read(uint64_t address, void* out, size_t length) {
	return low_dma_read(address, out, length, dma_faults);
}

bool sis900_model::dma_write(uint64_t address, const void* in, size_t length) {
	return low_dma_write(address, in, length, dma_faults);
}

bool sis900_model::accepts(const std::vector<uint8_t>& frame) const {
	uint32_t rfcr = reg(RFCR);
	if (!(rfcr & FILTER_ON) || frame.size() < 14)
		return false;
	// Broadcast is tested first because its first byte also has the multicast bit. Other multicast
	// depends on ALL_MULTICAST alone; the hash words are not consulted.
	if (std::all_of(frame.begin(), frame.begin() + 6, [](uint8_t b) { return b == 0xff; }))
		return rfcr & ALL_BROADCAST;
	if (frame[0] & 1)
		return rfcr & ALL_MULTICAST;
	for (unsigned int i = 0; i < 3; i++)
		if (frame[2 * i] != static_cast<uint8_t>(filter[i]) || frame[2 * i + 1] != static_cast<uint8_t>(filter[i] >> 8))
			return false;
	return true;
}

// True means a descriptor was available, not that the frame was delivered. OWN set here means
// filled and not yet given back; in transmit() it means handed to the chip.
bool sis900_model::receive(const std::vector<uint8_t>& frame) {
	uint32_t d[3];
	if (!rx_running || !dma_read(rx_cur, d, sizeof(d)) || (d[1] & OWN))
		return false;
	if (!accepts(frame))
		return true;
	std::vector<uint8_t> data = frame;
	data.resize(frame.size() + 4, 0);	// the CRC
	if (data.size() > (d[1] & SIZE))
		return true;	// too long for the buffer: dropped
	dma_write(d[2], data.data(), data.size());
	uint32_t status = OWN | static_cast<uint32_t>(data.size());
	// The status goes in after the data, so a descriptor marked complete already has its frame.
	// The length counts the CRC: 1514 bytes are reported as 1518.
	dma_write(rx_cur + 4, &status, 4);
	rx_cur = d[0];
	return true;
}

bool sis900_model::write_back(uint32_t raw, size_t fill) {
	uint32_t d[3];
	if (!rx_running || !dma_read(rx_cur, d, sizeof(d)) || (d[1] & OWN))
		return false;
	// The data is capped by the descriptor's own size, so a false length in `raw` never makes the
	// model itself write past the buffer.
	std::vector<uint8_t> data(std::min<size_t>(fill, d[1] & SIZE), 0xee);
	dma_write(d[2], data.data(), data.size());
	dma_write(rx_cur + 4, &raw, 4);
	rx_cur = d[0];
	return true;
}

void sis900_model::transmit() {
	uint32_t d[3];
	if (!dma_read(reg(TXDP), d, sizeof(d)) || !(d[1] & OWN))
		return;
	// The descriptor keeps its OWN bit and nothing resumes it later; clearing `hold_tx` takes
	// effect at the next transmit enable.
	if (hold_tx) {
		tx_busy = true;
		return;
	}
	uint32_t length = d[1] & SIZE;
	if (length > BUFFER || length < 60)
		violation("transmit descriptor length " + std::to_string(length));
	std::vector<uint8_t> data(std::min<size_t>(length, BUFFER));
	dma_read(d[2], data.data(), data.size());
	// Without a link the frame is lost but the descriptor is still given back. The list pointer is
	// not advanced, so the driver must set it before each enable.
	if (link)
		sent.push_back(data);
	uint32_t status = d[1] & ~OWN;
	dma_write(reg(TXDP) + 4, &status, 4);
	tx_busy = false;
}

void sis900_model::on_write(uint32_t offset, uint64_t value) {
	uint32_t v = static_cast<uint32_t>(value);
	switch (offset) {
	case CR:
		if ((v & TXE) && (v & TXD))
			violation("transmit enabled and disabled at once");
		if ((v & RXE) && (v & RXD))
			violation("receive enabled and disabled at once");
		// Resets are handled before the enables, so one write may reset and then start a unit. A
		// reset of either unit stops both.
		if (v & (RST | TXR | RXR)) {
			resets++;
			if (!reset_sticks) {
				rx_running = false;
				tx_busy = false;
				regs.poke(ISR, reg(ISR) | ((v & (RST | TXR)) ? TX_RESET_DONE : 0) |
						((v & (RST | RXR)) ? RX_RESET_DONE : 0));
			}
		}
		if (v & RELOAD) {
			reloads++;
			for (unsigned int i = 0; i < 3; i++)
				filter[i] = static_cast<uint16_t>(mac[2 * i] | mac[2 * i + 1] << 8);
		}
		if (v & RXD)
			rx_running = false;
		else if (v & RXE) {
			if (!rxdp_written || !rxcfg_written)
				violation("receiver enabled before its list and configuration");
			rx_running = true;
		}
		if (v & TXD)
			tx_busy = false;
		else if (v & TXE) {
			if (!txdp_written || !txcfg_written)
				violation("transmitter enabled before its list and configuration");
			transmit();
		}
		// Command bits do not stay set: the register is rewritten from the running state, keeping
		// just the access bit of this write.
		regs.poke(CR, (tx_busy ? TXE : 0) | (rx_running ? RXE : 0) | (v & ACCESS));
		break;
	case MEAR:
		eeprom.set(nimb::SPI_BIT_SS(0), v & EE_CS);
		eeprom.set(nimb::SPI_BIT_MOSI, v & EE_DI);
		eeprom.set(nimb::SPI_BIT_SCLK, v & EE_CLK);
		// All PHYs share the lines. Direction and data are applied before the clock, so the clock
		// change finds the new bit in place.
		for (auto& phy : phys) {
			phy->set(nimb::MII_BIT_DRIVE, v & MD_DIR);
			phy->set(nimb::MII_BIT_MDIO, v & MD_DATA);
			phy->set(nimb::MII_BIT_MDC, v & MD_CLK);
		}
		if (v & REQ)
			granted = !never_grant;
		if (v & DONE)
			granted = false;
		break;
	case IMR:
		if (v != 0 && v != 0x10725)
			violation("interrupt mask " + std::to_string(v));
		break;
	case TXDP:
		txdp_written = true;
		break;
	case RXDP:
		rxdp_written = true;
		rx_cur = v;
		break;
	case TXCFG:
		txcfg_written = true;
		break;
	case RXCFG:
		rxcfg_written = true;
		break;
	case RFDR: {
		uint32_t rfcr = reg(RFCR);
		if (rfcr & FILTER_ON)
			violation("filter data written with the filter enabled");
		// Selector 3 falls between the address and hash words and is ignored; 20 to 31 are clamped
		// to 19, the last element.
		unsigned int selector = (rfcr >> 16) & 0x1f;
		if (selector < 3 || selector >= 4)
			filter[std::min(selector, 19u)] = static_cast<uint16_t>(v);
		break;
	}
	default:
		break;
	}
}

bool sis900_model::on_read(uint32_t offset, uint64_t* value) {
	switch (offset) {
	case MEAR: {
		uint32_t v = static_cast<uint32_t>(regs.peek(MEAR)) & ~(EE_DO | MD_DATA | GRANT);
		if (eeprom.get(nimb::SPI_BIT_MISO))
			v |= EE_DO;
		// The shared data line reads high unless some PHY pulls it low, so it is also high with no
		// PHY at all.
		bool line = true;
		for (auto& phy : phys)
			line = line && phy->get(nimb::MII_BIT_MDIO);
		if (line)
			v |= MD_DATA;
		if (granted)
			v |= GRANT;
		*value = v;
		return true;
	}
	case RFDR:
		*value = filter[std::min((reg(RFCR) >> 16) & 0x1f, 19u)];
		return true;
	default:
		return false;
	}
}

} // namespace hw_test
