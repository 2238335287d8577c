/*
 * Everything here is driven by register traffic, which the register file passes to on_write() and
 * on_read(). A ring address write moves that direction's cursor to the base, a transmit start or
 * poll demand walks the owned transmit descriptors, and CSR9 writes move the serial ROM or PHY
 * lines. Receiving has no register trigger: the test calls receive() or write_back(), which need a
 * running receiver and an owned descriptor at rx_cur. The cursors and running flags are the state
 * that ties register writes to the descriptor walks.
 */
#include "tulip_model.h"

#include <cstring>

#include "drivers/bus/pci.h"
#include "drivers/net/bitbash.h"
#include "drivers/net/mii.h"
#include "drivers/net/spi_bit.h"
#include "harness/low_dma.h"
#include "platform/host/host_dma.h"

namespace hw_test {

namespace {

constexpr uint32_t OWNED = 0x80000000, END_OF_RING = 0x02000000, CHAINED = 0x01000000, SETUP = 0x08000000;
constexpr uint32_t FIRST = 0x200, LAST = 0x100;

std::vector<reg_def> tulip_registers() {
	std::vector<reg_def> defs;
	for (uint32_t offset = 0; offset < tulip_model::IO_SIZE; offset += 4)
		defs.push_back({ offset, 4 });
	// The SIA's CSR15 also takes 16-bit writes.
	defs.push_back({ 0x78, 2 });
	return defs;
}

} // namespace

tulip_model::tulip_model(uint16_t vendor, uint16_t device, uint8_t revision, unsigned int srom_address_bits)
	: regs(tulip_registers()) {
	fn = nimb::host_pci_add(nimb::PCI_BUSDEVFN(0, 0, 6, 0), vendor, device, 0x020000, 0);
	fn->config[nimb::PCI_REVISION] = revision;
	nimb::host_pci_set_bar(fn, 0, IO_BASE | nimb::PCI_BASE_ADDRESS_SPACE_IO, 0x200);
	regs.map_ports(IO_BASE, IO_SIZE);
	regs.on_write = [this](uint32_t offset, uint64_t value) { on_write(offset, value); };
	regs.on_read = [this](uint32_t offset, uint64_t* value) { return on_read(offset, value); };
	srom.address_bits = srom_address_bits;
	// With the default 6 address bits this is 64 words of 16 bits, 128 bytes in all, reading zero
	// until load_srom() fills them.
	srom.memory.assign(size_t{1} << srom_address_bits, 0);
}

tulip_model::~tulip_model() = default;

// Bytes pair up low byte first, so 0x34, 0x12 becomes 0x1234. An odd last byte and anything beyond
// the ROM's size are ignored.
void tulip_model::load_srom(const std::vector<uint8_t>& image) {
	for (size_t i = 0; i + 1 < image.size() && i / 2 < srom.memory.size(); i += 2)
		srom.memory[i / 2] = static_cast<uint16_t>(image[i] | image[i + 1] << 8);
}

void tulip_model::add_phy() { phy = std::make_unique<phy_model>(); }

bool tulip_model::dma_read(uint64_t address, void* out, size_t length) {
	return low_dma_read(address, out, length, dma_faults);
}

bool tulip_model::dma_write(uint64_t address, const void* in, size_t length) {
	return low_dma_write(address, in, length, dma_faults);
}

// Only the running flags drop; the ring bases and cursors keep their values until the ring
// registers are written again.
void tulip_model::reset() {
	resets++;
	rx_running = tx_running = false;
}

void tulip_model::transmit() {
	for (unsigned int n = 0; n < 64; n++) {
		uint32_t d[4];
		// A held transmitter leaves before touching the descriptor, so it stays owned and the next
		// poll demand starts again at the same one.
		if (!dma_read(tx_cur, d, sizeof(d)) || !(d[0] & OWNED) || hold_tx)
			return;
		uint32_t control = d[1];
		std::vector<uint8_t> data(control & 0x7ff);
		dma_read(d[2], data.data(), data.size());
		// Setup is tested first, as such a descriptor needs no segment bits. A frame without both
		// segment bits is recorded nowhere, yet its descriptor is still released.
		if (control & SETUP)
			setup_frames.push_back(data);
		else if ((control & 0x60000000) == 0x60000000)
			sent.push_back(data);
		uint32_t done = 0;
		dma_write(tx_cur, &done, 4);
		// End of ring wins over the chain bit; with neither set the next descriptor follows
		// directly, 16 bytes on.
		tx_cur = (control & END_OF_RING) ? tx_base : (control & CHAINED) ? d[3] : tx_cur + 16;
	}
}

bool tulip_model::rx_descriptor(uint32_t* status, uint32_t* control, uint32_t* buffer1, uint32_t* buffer2) {
	uint32_t d[4];
	if (!rx_running || !dma_read(rx_cur, d, sizeof(d)) || !(d[0] & OWNED))
		return false;
	*status = d[0];
	*control = d[1];
	*buffer1 = d[2];
	*buffer2 = d[3];
	return true;
}

void tulip_model::rx_advance(uint32_t control, uint32_t buffer2) {
	rx_cur = (control & END_OF_RING) ? rx_base : (control & CHAINED) ? buffer2 : rx_cur + 16;
}

bool tulip_model::receive(const std::vector<uint8_t>& frame) {
	uint32_t status, control, buffer1, buffer2;
	if (!rx_descriptor(&status, &control, &buffer1, &buffer2))
		return false;
	std::vector<uint8_t> data = frame;
	data.resize(frame.size() + 4, 0);	// the CRC
	// A frame that does not fit with its CRC leaves the descriptor owned and the cursor in place.
	// One that fits, say 60 bytes, is reported as 64: status 0x00400300.
	if (data.size() > (control & 0x7ff))
		return false;
	dma_write(buffer1, data.data(), data.size());
	status = static_cast<uint32_t>(data.size()) << 16 | FIRST | LAST;
	dma_write(rx_cur, &status, 4);
	rx_advance(control, buffer2);
	return true;
}

bool tulip_model::write_back(uint32_t raw, size_t fill) {
	uint32_t status, control, buffer1, buffer2;
	if (!rx_descriptor(&status, &control, &buffer1, &buffer2))
		return false;
	std::vector<uint8_t> data(std::min<size_t>(fill, control & 0x7ff), 0xee);
	dma_write(buffer1, data.data(), data.size());
	dma_write(rx_cur, &raw, 4);
	rx_advance(control, buffer2);
	return true;
}

void tulip_model::on_write(uint32_t offset, uint64_t value) {
	switch (offset) {
	case 0x00:
		if (value & 1)
			reset();
		break;
	case 0x08:
		if (tx_running)
			transmit();
		break;
	case 0x18:
		rx_base = rx_cur = static_cast<uint32_t>(value);
		break;
	case 0x20:
		tx_base = tx_cur = static_cast<uint32_t>(value);
		break;
	case 0x30: {
		rx_running = value & 0x0002;
		bool start = value & 0x2000;
		bool was = tx_running;
		tx_running = start;
		// Only the change from stopped to running starts a walk; rewriting the mode with the bit
		// still set does not.
		if (start && !was)
			transmit();
		break;
	}
	case 0x48:
		// Bit 0x800 decides whose lines this write moves. The clock is set last in both branches,
		// so the data line is already valid at the edge.
		if (value & 0x800) {
			srom.set(nimb::SPI_BIT_SS(0), value & 0x1);
			srom.set(nimb::SPI_BIT_MOSI, value & 0x4);
			srom.set(nimb::SPI_BIT_SCLK, value & 0x2);
		} else if (phy) {
			phy->set(nimb::MII_BIT_DRIVE, !(value & 0x40000));
			phy->set(nimb::MII_BIT_MDIO, value & 0x20000);
			phy->set(nimb::MII_BIT_MDC, value & 0x10000);
		}
		break;
	default:
		break;
	}
}

bool tulip_model::on_read(uint32_t offset, uint64_t* value) {
	if (read_hook && read_hook(offset, value))
		return true;
	uint64_t stored = regs.peek(offset);
	switch (offset) {
	case 0x28: {
		// Receive waiting (3) and transmit suspended (6) while running.
		uint64_t states = 0;
		if (rx_running || stuck)
			states |= 3u << 17;
		if (tx_running || stuck)
			states |= 6u << 20;
		*value = (stored & ~uint64_t{0x00fe0000}) | states;
		return true;
	}
	case 0x48:
		*value = stored & ~uint64_t{0x80008};
		if (srom.get(nimb::SPI_BIT_MISO))
			*value |= 0x8;
		if (phy && phy->get(nimb::MII_BIT_MDIO))
			*value |= 0x80000;
		else if (!phy)
			*value |= 0x80000;	// the line floats high
		return true;
	case 0xa0:
		// The PNIC's MII register: done, nothing answering.
		*value = 0xffff;
		return true;
	default:
		return false;
	}
}

} // namespace hw_test
