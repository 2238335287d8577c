/*
 * Driver writes reach on_write(), which keeps the ring cursors, starts the transmit walk and moves
 * the EEPROM and PHY lines; on_read() supplies only the access register's input bits. Tests feed
 * the receive side through receive() and write_back(), which share rx_descriptor() to fetch and
 * check the current descriptor and rx_advance() to move on. Breaches of the expected set-up order
 * or descriptor format are collected as text in `violations` and do not stop the model, so a test
 * has to look at that list itself.
 */
#include "w840_model.h"

#include <algorithm>
#include <cstring>

#include "drivers/bus/pci.h"
#include "drivers/net/mii.h"
#include "drivers/net/spi_bit.h"
#include "harness/low_dma.h"

namespace hw_test {

namespace {

// Registers (I/O offsets) and bits, as the chip documents them.
constexpr uint32_t BUS_MODE = 0x00, TX_POLL = 0x04, RX_POLL = 0x08, RX_RING = 0x0c, TX_RING = 0x10, OP_MODE = 0x18,
		   ACCESS = 0x24, FILTER0 = 0x38, FILTER1 = 0x3c, STATION = 0x40;
constexpr uint32_t EE_SELECT = 0x801, EE_CLK = 0x2, EE_DI = 0x4, EE_DO = 0x8;
constexpr uint32_t MD_CLK = 0x10000, MD_OUT = 0x20000, MD_WRITE = 0x40000, MD_IN = 0x80000;
constexpr uint32_t RX_START = 0x2, TX_START = 0x2000;
constexpr uint32_t OWNED = 0x80000000, FIRST = 0x200, LAST = 0x100, FIRST_LAST_SEG = 0x60000000,
		   END_OF_RING = 0x02000000;
// Serves both as the smallest receive buffer the driver may offer and as the longest transmit
// accepted without a violation.
constexpr size_t BUFFER = 1536;

std::vector<reg_def> w840_registers() {
	std::vector<reg_def> defs = { { BUS_MODE, 4 }, { TX_POLL, 4 }, { RX_POLL, 4 }, { RX_RING, 4 }, { TX_RING, 4 },
		{ OP_MODE, 4 }, { ACCESS, 4 }, { FILTER0, 4 }, { FILTER1, 4 } };
	// The station address is six single-byte registers, so each byte arrives as its own write and
	// the last one can be recognised.
	for (uint32_t i = 0; i < 6; i++)
		defs.push_back({ STATION + i, 1 });
	return defs;
}

} // namespace

w840_model::w840_model(uint16_t vendor, uint16_t device) : regs(w840_registers()) {
	fn = nimb::host_pci_add(nimb::PCI_BUSDEVFN(0, 0, 9, 0), vendor, device, 0x020000, 0);
	nimb::host_pci_set_bar(fn, 0, IO_BASE | nimb::PCI_BASE_ADDRESS_SPACE_IO, IO_SIZE);
	regs.map_ports(IO_BASE, IO_SIZE);
	regs.on_write = [this](uint32_t offset, uint64_t value) { on_write(offset, value); };
	regs.on_read = [this](uint32_t offset, uint64_t* value) { return on_read(offset, value); };
	eeprom.address_bits = 6;
	eeprom.memory.assign(64, 0x5a5a);
	// The address fills the first three words, low byte first: 0x00, 0x80 is stored as 0x8000. The
	// other words keep the 0x5a5a filler.
	for (unsigned int i = 0; i < 3; i++)
		eeprom.memory[i] = static_cast<uint16_t>(mac[2 * i] | mac[2 * i + 1] << 8);
}

w840_model::~w840_model() = default;

phy_model* w840_model::add_phy(unsigned int address, uint16_t advertise, uint16_t partner) {
	auto phy = std::make_unique<phy_model>();
	phy->address = address;
	phy->regs[1] = 0x786d;
	phy->regs[4] = advertise;
	phy->regs[5] = partner;
	phys.push_back(std::move(phy));
	// The status word just set has the link bit on, so the current link state is applied again; a
	// PHY added after set_link(false) also reads as down.
	set_link(link);
	return phys.back().get();
}

void w840_model::set_link(bool up) {
	link = up;
	for (auto& phy : phys)
		phy->regs[1] = static_cast<uint16_t>(up ? phy->regs[1] | 0x4 : phy->regs[1] & ~0x4);
}

bool w840_model::dma_read(uint64_t address, void* out, size_t length) {
	return low_dma_read(address, out, length, dma_faults);
}

bool w840_model::dma_write(uint64_t address, const void* in, size_t length) {
	return low_dma_write(address, in, length, dma_faults);
}

bool w840_model::accepts(const std::vector<uint8_t>& frame) const {
	if (frame.size() < 14)
		return false;
	// The low bit of the first byte marks a group address. Broadcast passes regardless of the
	// filters; for other groups any non-zero filter word admits all of them, without hashing.
	if (frame[0] & 1)
		return std::all_of(frame.begin(), frame.begin() + 6, [](uint8_t b) { return b == 0xff; }) ||
			reg(FILTER0) || reg(FILTER1);
	for (uint32_t i = 0; i < 6; i++)
		if (frame[i] != reg(STATION + i))
			return false;
	return true;
}

// Fetches the descriptor without moving the cursor, so a caller that consumes it must call
// rx_advance(). Format breaches are noted but the descriptor is still used.
bool w840_model::rx_descriptor(uint32_t* d) {
	if (!rx_on || !dma_read(rx_cur, d, 16) || !(d[0] & OWNED))
		return false;
	if ((d[1] & 0x7ff) < BUFFER)
		violation("receive descriptor size " + std::to_string(d[1] & 0x7ff));
	if (rx_cur == rx_base + 16 && !(d[1] & END_OF_RING))
		violation("second receive descriptor without end of ring");
	return true;
}

void w840_model::rx_advance(uint32_t control) { rx_cur = (control & END_OF_RING) ? rx_base : rx_cur + 16; }

bool w840_model::receive(const std::vector<uint8_t>& frame) {
	uint32_t d[4];
	if (!rx_descriptor(d))
		return false;
	// Filtered and oversized frames return true with the descriptor untouched: false is kept for a
	// receiver that is off or has no owned descriptor.
	if (!accepts(frame))
		return true;
	std::vector<uint8_t> data = frame;
	data.resize(frame.size() + 4, 0);	// the CRC
	if (data.size() > (d[1] & 0x7ff))
		return true;
	dma_write(d[2], data.data(), data.size());
	uint32_t status = static_cast<uint32_t>(data.size()) << 16 | FIRST | LAST;
	dma_write(rx_cur, &status, 4);
	rx_advance(d[1]);
	return true;
}

bool w840_model::write_back(uint32_t raw, size_t fill) {
	uint32_t d[4];
	if (!rx_descriptor(d))
		return false;
	std::vector<uint8_t> data(std::min<size_t>(fill, d[1] & 0x7ff), 0xee);
	dma_write(d[2], data.data(), data.size());
	dma_write(rx_cur, &raw, 4);
	rx_advance(d[1]);
	return true;
}

void w840_model::transmit() {
	for (unsigned int n = 0; n < 8 && tx_on && !hold_tx; n++) {
		uint32_t d[4];
		if (!dma_read(tx_cur, d, sizeof(d)) || !(d[0] & OWNED))
			return;
		uint32_t length = d[1] & 0x7ff;
		// Descriptors are 16 bytes, so a cursor of base + 16 is entry 1.
		unsigned int entry = (tx_cur - tx_base) / 16;
		if ((d[1] & FIRST_LAST_SEG) != FIRST_LAST_SEG || length > BUFFER || length < 60)
			violation("transmit control " + std::to_string(d[1]));
		if (entry == 1 && !(d[1] & END_OF_RING))
			violation("second transmit descriptor without end of ring");
		// The size field can hold up to 2047, so the copy is capped at the buffer size after the
		// violation has been noted.
		std::vector<uint8_t> data(std::min<size_t>(length, BUFFER));
		dma_read(d[2], data.data(), data.size());
		// Without a link the frame is lost but its descriptor is still released, so the driver
		// does not time out.
		if (link) {
			sent.push_back(data);
			tx_entries.push_back(entry);
		}
		uint32_t done = 0;
		dma_write(tx_cur, &done, 4);
		tx_cur = (d[1] & END_OF_RING) ? tx_base : tx_cur + 16;
	}
}

void w840_model::on_write(uint32_t offset, uint64_t value) {
	uint32_t v = static_cast<uint32_t>(value);
	switch (offset) {
	case BUS_MODE:
		if (v & 1) {
			resets++;
			rx_on = tx_on = false;
		}
		break;
	case TX_POLL:
		transmit();
		break;
	case RX_RING:
		rx_base = rx_cur = v;
		break;
	case TX_RING:
		tx_base = tx_cur = v;
		break;
	// Only the sixth byte sets the flag, standing for the whole address.
	case STATION + 5:
		station_written = true;
		break;
	case OP_MODE: {
		bool starts = v & (RX_START | TX_START);
		// The check runs before the flags change, so a start made too early is recorded even
		// though it then takes effect.
		if (starts && (!rx_base || !tx_base || !station_written || reg(BUS_MODE) != 0xe010))
			violation("started before the rings, the station address and the bus mode");
		rx_on = v & RX_START;
		bool was = tx_on;
		tx_on = v & TX_START;
		if (tx_on && !was)
			transmit();
		break;
	}
	case ACCESS: {
		bool select = (v & EE_SELECT) == EE_SELECT;
		eeprom.set(nimb::SPI_BIT_SS(0), select);
		eeprom.set(nimb::SPI_BIT_MOSI, v & EE_DI);
		// The EEPROM clock is gated by the select, so MII traffic on the shared register cannot
		// clock it. Data is set before the clock.
		eeprom.set(nimb::SPI_BIT_SCLK, select && (v & EE_CLK));
		bool clock = v & MD_CLK;
		for (auto& phy : phys) {
			phy->set(nimb::MII_BIT_DRIVE, v & MD_WRITE);
			phy->set(nimb::MII_BIT_MDIO, v & MD_OUT);
		}
		// The line is sampled before the PHYs see the rising edge, because that edge may make a
		// PHY move to its next bit. Several PHYs share the wire: one pulling low makes it low.
		// With none, the host's own bit is seen while it drives, otherwise high.
		if (clock && !mdc) {
			bool line = true;
			for (auto& phy : phys)
				line = line && phy->get(nimb::MII_BIT_MDIO);
			if (phys.empty())
				line = (v & MD_WRITE) ? (v & MD_OUT) : true;
			latched_mdio = line;
		}
		for (auto& phy : phys)
			phy->set(nimb::MII_BIT_MDC, clock);
		mdc = clock;
		break;
	}
	default:
		break;
	}
}

bool w840_model::on_read(uint32_t offset, uint64_t* value) {
	if (offset != ACCESS)
		return false;
	uint32_t v = static_cast<uint32_t>(regs.peek(ACCESS)) & ~(EE_DO | MD_IN);
	if (eeprom.get(nimb::SPI_BIT_MISO))
		v |= EE_DO;
	if (latched_mdio)
		v |= MD_IN;
	*value = v;
	return true;
}

} // namespace hw_test
