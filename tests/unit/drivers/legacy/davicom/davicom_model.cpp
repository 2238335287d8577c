/*
 * Simulates the network chip behind its I/O registers so that a driver can run against it.
 * Register writes reach on_write, which sets the list pointers, starts and stops the two processes
 * and passes line levels to the ROM and PHY models; on_read computes the values that depend on
 * live state. Transmission runs inside the register write that triggers it or in resume, while
 * reception happens when a test calls receive or write_back. Both follow descriptors in the
 * driver's memory from tx_cur and rx_cur, and broken descriptor rules are collected in violations
 * without stopping the run.
 */
#include "davicom_model.h"

#include <algorithm>
#include <cstring>

#include "drivers/bus/pci.h"
#include "drivers/net/mii.h"
#include "drivers/net/spi_bit.h"
#include "harness/low_dma.h"

namespace hw_test {

namespace {

// Registers (I/O offsets) and bits, as the chip documents them.
constexpr uint32_t CR0 = 0x00, CR1 = 0x08, CR3 = 0x18, CR4 = 0x20, CR5 = 0x28, CR6 = 0x30, CR9 = 0x48;
constexpr uint32_t PHY_WINDOW = 0x80;
constexpr uint32_t RX_START = 0x2, TX_START = 0x2000;
constexpr uint32_t SROM_MODE = 0x4800, SROM_CS = 0x1, SROM_CLK = 0x2, SROM_DI = 0x4, SROM_DO = 0x8;
constexpr uint32_t MD_CLK = 0x10000, MD_OUT = 0x20000, MD_READ = 0x40000, MD_IN = 0x80000;
constexpr uint32_t OWNED = 0x80000000, FIRST = 0x200, LAST = 0x100, CHAINED = 0x01000000,
		   END_OF_RING = 0x02000000, FIRST_LAST_SEG = 0x60000000, SETUP = 0x08000000;
constexpr size_t BUFFER = 1536;

std::vector<reg_def> davicom_registers() {
	std::vector<reg_def> defs;
	for (uint32_t n = 0; n < 16; n++)
		defs.push_back({ n * 8, 4 });
	for (uint32_t r = 0; r < 32; r++)
		defs.push_back({ PHY_WINDOW + 4 * r, 2 });
	return defs;
}

} // namespace

davicom_model::davicom_model(uint16_t device, uint32_t revision_dword) : regs(davicom_registers()) {
	fn = nimb::host_pci_add(nimb::PCI_BUSDEVFN(0, 0, 10, 0), 0x1282, device, 0x020000, 0);
	std::memcpy(&fn->config[8], &revision_dword, 4);
	nimb::host_pci_set_bar(fn, 0, IO_BASE | nimb::PCI_BASE_ADDRESS_SPACE_IO, IO_SIZE);
	regs.map_ports(IO_BASE, IO_SIZE);
	regs.on_write = [this](uint32_t offset, uint64_t value) { on_write(offset, value); };
	regs.on_read = [this](uint32_t offset, uint64_t* value) { return on_read(offset, value); };
	srom.address_bits = 6;
	// The memory has to be sized before load_srom, which stops at its end and would store nothing
	// in an empty one.
	srom.memory.assign(64, 0);
	load_srom(default_srom());
	phy.address = 1;
	phy.regs[2] = 0x0181;
	phy.regs[3] = 0xb800;
	phy.regs[4] = 0x01e1;
	phy.regs[5] = 0x45e1;
	phy.regs[0x11] = 0x8000;	// 100 full
	// Until a setup frame replaces it, the filter accepts the station address, so a chip that is
	// given no setup frame still receives.
	filter.assign(mac, mac + 6);
	set_link(true);
}

davicom_model::~davicom_model() = default;

std::vector<uint8_t> davicom_model::default_srom() const {
	std::vector<uint8_t> image(128, 0);
	std::copy(mac, mac + 6, image.begin() + 20);
	return image;
}

void davicom_model::load_srom(const std::vector<uint8_t>& image) {
	// Words are little-endian: bytes 0x00, 0x60 become 0x6000. An odd last byte and anything
	// beyond the ROM's size are ignored.
	for (size_t i = 0; i + 1 < image.size() && i / 2 < srom.memory.size(); i += 2)
		srom.memory[i / 2] = static_cast<uint16_t>(image[i] | image[i + 1] << 8);
}

void davicom_model::set_link(bool up) {
	link = up;
	// Link and autonegotiation complete.
	phy.regs[1] = static_cast<uint16_t>(up ? 0x786d : 0x7849);
}

bool davicom_model::dma_read(uint64_t address, void* out, size_t length) {
	return low_dma_read(address, out, length, dma_faults);
}

bool davicom_model::dma_write(uint64_t address, const void* in, size_t length) {
	return low_dma_write(address, in, length, dma_faults);
}

bool davicom_model::rx_descriptor(uint32_t* d) {
	if (!rx_on || !dma_read(rx_cur, d, 16) || !(d[0] & OWNED))
		return false;
	if (!(d[1] & CHAINED) || (d[1] & 0x7ff) < BUFFER)
		violation("receive control " + std::to_string(d[1]));
	return true;
}

// False means that no descriptor could be taken: the receiver is off, or the driver holds the next
// one. A frame that the filter rejects or that does not fit returns true and uses up no
// descriptor. The frame must hold at least the 6 address bytes.
bool davicom_model::receive(const std::vector<uint8_t>& frame) {
	uint32_t d[4];
	if (!rx_descriptor(d))
		return false;
	bool broadcast = std::all_of(frame.begin(), frame.begin() + 6, [](uint8_t b) { return b == 0xff; });
	if (!broadcast && !std::equal(filter.begin(), filter.end(), frame.begin()))
		return true;
	std::vector<uint8_t> data = frame;
	data.resize(frame.size() + 4, 0);	// the CRC
	if (data.size() > (d[1] & 0x7ff))
		return true;
	dma_write(d[2], data.data(), data.size());
	// A 60-byte frame counts 64 with its CRC, giving 0x00400300. Bit 31 is clear, so this write
	// also hands the descriptor to the driver and has to follow the data.
	uint32_t status = static_cast<uint32_t>(data.size()) << 16 | FIRST | LAST;
	dma_write(rx_cur, &status, 4);
	rx_cur = d[3];
	return true;
}

bool davicom_model::write_back(uint32_t raw, size_t fill) {
	uint32_t d[4];
	if (!rx_descriptor(d))
		return false;
	std::vector<uint8_t> data(std::min<size_t>(fill, d[1] & 0x7ff), 0xee);
	dma_write(d[2], data.data(), data.size());
	dma_write(rx_cur, &raw, 4);
	rx_cur = d[3];
	return true;
}

void davicom_model::transmit() {
	for (unsigned int n = 0; n < 32 && tx_on && !hold_tx; n++) {
		uint32_t d[4];
		if (!dma_read(tx_cur, d, sizeof(d)) || !(d[0] & OWNED))
			return;
		uint32_t length = d[1] & 0x7ff;
		if (!(d[1] & CHAINED))
			violation("transmit descriptor not chained");
		// The length field can reach 2047; the copy is capped at 1536, while the checks below
		// still see the full value.
		std::vector<uint8_t> data(std::min<size_t>(length, BUFFER));
		dma_read(d[2], data.data(), data.size());
		if (d[1] & SETUP) {
			if (length != 192)
				violation("setup frame of " + std::to_string(length));
			setup_frames.push_back(data);
			// The address sits in the low two bytes of three dwords: 00 60 ff ff 6e 91 ff ff 02 33
			// gives 00 60 6e 91 02 33.
			if (data.size() >= 10)
				filter = { data[0], data[1], data[4], data[5], data[8], data[9] };
		} else {
			if ((d[1] & FIRST_LAST_SEG) != FIRST_LAST_SEG || length > BUFFER || length < 60)
				violation("transmit control " + std::to_string(d[1]));
			if (link)
				sent.push_back(data);
		}
		uint32_t done = 0;
		dma_write(tx_cur, &done, 4);
		tx_cur = (d[1] & END_OF_RING) ? reg(CR4) : d[3];
	}
}

void davicom_model::on_write(uint32_t offset, uint64_t value) {
	uint32_t v = static_cast<uint32_t>(value);
	switch (offset) {
	case CR0:
		if (v & 1) {
			resets++;
			rx_on = tx_on = false;
		}
		break;
	case CR1:
		transmit();
		break;
	case CR3:
		rx_cur = v;
		break;
	case CR4:
		tx_cur = v;
		break;
	case CR6: {
		bool start_rx = v & RX_START;
		// Judged only on the change from stopped to started; later CR6 writes that keep the bit
		// set are not checked again.
		if (start_rx && !rx_on && (!reg(CR3) || (!no_setup_frame && setup_frames.empty())))
			violation("receiver started before its list and setup frame");
		rx_on = start_rx;
		bool was = tx_on;
		tx_on = v & TX_START;
		if (tx_on && !was)
			transmit();
		break;
	}
	case CR9:
		if ((v & SROM_MODE) == SROM_MODE) {
			// Select and data go out before the clock, so a rising edge samples the levels of this
			// same write.
			srom.set(nimb::SPI_BIT_SS(0), v & SROM_CS);
			srom.set(nimb::SPI_BIT_MOSI, v & SROM_DI);
			srom.set(nimb::SPI_BIT_SCLK, v & SROM_CLK);
		} else {
			phy.set(nimb::MII_BIT_DRIVE, !(v & MD_READ));
			phy.set(nimb::MII_BIT_MDIO, v & MD_OUT);
			bool clock = v & MD_CLK;
			// The whole pulse is played on the rise. mdc remembers the level, so a second write
			// with the clock still high does not clock another bit.
			if (clock && !mdc) {
				// The PHY answers the rise at once.
				phy.set(nimb::MII_BIT_MDC, true);
				phy.set(nimb::MII_BIT_MDC, false);
			}
			mdc = clock;
		}
		break;
	default:
		if (offset >= PHY_WINDOW && offset < PHY_WINDOW + 0x80)
			phy.regs[(offset - PHY_WINDOW) / 4] = static_cast<uint16_t>(v);
		break;
	}
}

bool davicom_model::on_read(uint32_t offset, uint64_t* value) {
	switch (offset) {
	case CR5: {
		// With stuck set, both processes read as running even after rx_on and tx_on are cleared.
		// The values 0x00060000 and 0x00600000 both lie inside the mask 0x007e0000 that is cleared
		// first.
		uint64_t states = 0;
		if (rx_on || stuck)
			states |= 3u << 17;
		if (tx_on || stuck)
			states |= 6u << 20;
		*value = (regs.peek(CR5) & ~uint64_t{0x007e0000}) | states;
		return true;
	}
	case CR9: {
		uint32_t v = static_cast<uint32_t>(regs.peek(CR9)) & ~(SROM_DO | MD_IN);
		if (srom.get(nimb::SPI_BIT_MISO))
			v |= SROM_DO;
		if (phy.get(nimb::MII_BIT_MDIO))
			v |= MD_IN;
		*value = v;
		return true;
	}
	default:
		if (offset >= PHY_WINDOW && offset < PHY_WINDOW + 0x80) {
			*value = phy.regs[(offset - PHY_WINDOW) / 4];
			return true;
		}
		return false;
	}
}

} // namespace hw_test
