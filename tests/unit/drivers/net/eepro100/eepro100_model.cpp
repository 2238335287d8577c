/*
 * Register accesses drive the model: the port callbacks pass them to port_read and port_write, and
 * a command byte starts or resumes the command unit, which runs its chain of blocks inside that
 * same write. Start commands take their address from pointer, so that register must be written
 * first. Frames the driver transmits collect in sent, while a test feeds the other direction
 * through receive or write_back. Both units reach memory through dma_read and dma_write, which
 * refuse addresses at or above 4 GiB and memory the device does not own.
 */
#include "eepro100_model.h"

#include <cstring>

#include "drivers/net/spi_bit.h"
#include "harness/low_dma.h"
#include "platform/host/host_dma.h"

namespace hw_test {

namespace {

uint64_t port_read_cb(void* context, uint64_t offset, unsigned int width) {
	return static_cast<eepro100_model*>(context)->port_read(static_cast<uint32_t>(offset), width);
}

void port_write_cb(void* context, uint64_t offset, unsigned int width, uint64_t value) {
	static_cast<eepro100_model*>(context)->port_write(static_cast<uint32_t>(offset), width, value);
}

// Assembled from single bytes, so neither alignment nor host byte order matters: bytes 0x34, 0x12
// give 0x1234.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return le16(p) | static_cast<uint32_t>(le16(p + 2)) << 16; }

} // namespace

eepro100_model::eepro100_model(uint64_t offset, unsigned int eeprom_address_bits, uint16_t device_id)
	: dma_offset(offset) {
	fn = nimb::host_pci_add(nimb::PCI_BUSDEVFN(0, 0, 4, 0), 0x8086, device_id, 0x020000, 0);
	port_handler = { port_read_cb, port_write_cb, this };
	nimb::host_pci_set_bar(fn, 1, IO_BASE | nimb::PCI_BASE_ADDRESS_SPACE_IO, 0x40);
	nimb::host_io_map_ports(IO_BASE, 0x40, &port_handler);
	eeprom.address_bits = eeprom_address_bits;
	eeprom.memory.assign(size_t{1} << eeprom_address_bits, 0xffff);
	// The earlier address byte goes in the low half of each word: 0x52, 0x54 are stored as 0x5452.
	for (unsigned int i = 0; i < 3; i++)
		eeprom.memory[i] = static_cast<uint16_t>(mac[2 * i] | mac[2 * i + 1] << 8);
	eeprom.memory[6] = 0;
}

// The handler carries a pointer to this object, so the ports must be unmapped before it goes away.
eepro100_model::~eepro100_model() { nimb::host_io_unmap(&port_handler); }

bool eepro100_model::dma_read(uint64_t address, void* out, size_t length) {
	void* host = low_dma_translate(address, length);
	if (address >= (uint64_t{1} << 32) || !host || !nimb::host_dma_owned(host, length)) {
		dma_faults++;
		// Some callers ignore the result; they then work on zeros instead of stale bytes, and a
		// zeroed transmit descriptor means an empty frame.
		std::memset(out, 0, length);
		return false;
	}
	std::memcpy(out, host, length);
	return true;
}

bool eepro100_model::dma_write(uint64_t address, const void* in, size_t length) {
	void* host = low_dma_translate(address, length);
	if (address >= (uint64_t{1} << 32) || !host || !nimb::host_dma_owned(host, length)) {
		dma_faults++;
		return false;
	}
	std::memcpy(host, in, length);
	return true;
}

uint16_t eepro100_model::scb_status() const {
	// The low byte is made up from the unit states on each read. A suspended command unit (1) and
	// a ready receive unit (4) give 0x40 | 0x10 = 0x50.
	return static_cast<uint16_t>((status & 0xff00) | ru_state << 2 | (cu_state == 2 ? 2 : cu_state) << 6);
}

void eepro100_model::reset() {
	resets++;
	// The attempt is counted, but the unit states and causes stay, so the status still reads busy.
	if (reset_sticks)
		return;
	cu_state = ru_state = 0;
	status = 0;
}

uint64_t eepro100_model::port_read(uint32_t offset, unsigned int width) {
	switch (offset) {
	case 0x00:
		return width == 1 ? (scb_status() & 0xff) : scb_status();
	case 0x01:
		return scb_status() >> 8;
	case 0x02:
		// Commands are taken at once.
		return 0;
	case 0x0e: {
		// The other bits read back as last written; bit 3 is the EEPROM's output line, sampled at
		// the time of the read.
		uint16_t v = static_cast<uint16_t>(eeprom_reg & ~0x0008);
		if (eeprom.get(nimb::SPI_BIT_MISO))
			v |= 0x0008;
		return v;
	}
	case 0x10:
		return mdi;
	default:
		return 0;
	}
}

void eepro100_model::port_write(uint32_t offset, unsigned int width, uint64_t value) {
	switch (offset) {
	case 0x00:
		// Causes written back are acknowledged.
		status = static_cast<uint16_t>(status & ~(value & 0xff00));
		// A four-byte write also covers the command byte at offset 2, which is bits 16-23 of the
		// value. Narrower writes here only acknowledge.
		if (width == 4)
			command(static_cast<uint8_t>(value >> 16));
		break;
	case 0x01:
		status = static_cast<uint16_t>(status & ~((value & 0xff) << 8));
		break;
	case 0x02:
		command(static_cast<uint8_t>(value));
		break;
	case 0x04:
		pointer = static_cast<uint32_t>(value);
		break;
	case 0x08:
		reset();
		break;
	case 0x0e: {
		uint16_t v = static_cast<uint16_t>(value);
		// Only lines that differ from the last write are driven, so rewriting the same value makes
		// no extra clock edge.
		uint16_t changed = static_cast<uint16_t>(v ^ eeprom_reg);
		eeprom_reg = v;
		// Select first, then data, then the clock edge.
		if (changed & 0x0002)
			eeprom.set(nimb::SPI_BIT_SS(0), v & 0x0002);
		if (changed & 0x0004)
			eeprom.set(nimb::SPI_BIT_MOSI, v & 0x0004);
		if (changed & 0x0001)
			eeprom.set(nimb::SPI_BIT_SCLK, v & 0x0001);
		break;
	}
	case 0x10: {
		auto v = static_cast<uint32_t>(value);
		unsigned int reg = (v >> 16) & 0x1f;
		unsigned int op = (v >> 26) & 3;
		if (op == 1)
			phy_regs[reg] = static_cast<uint16_t>(v);
		// The operation finishes at once, with bit 28 set as ready. Writing 0x04371422 has op 1
		// and register 23, stores 0x1422 there and reads back as 0x14371422. The PHY address bits
		// are echoed but select nothing.
		mdi = 0x10000000 | (v & 0x0fff0000) | phy_regs[reg];
		break;
	}
	default:
		break;
	}
}

void eepro100_model::command(uint8_t cmd) {
	switch (cmd & 0xf0) {
	case 0x10:
		cu_next = pointer;
		cu_state = 2;
		run_cu();
		break;
	case 0x20:
		// A resume goes on from cu_next, not from pointer, and is ignored unless the unit is
		// suspended.
		if (cu_state == 1) {
			cu_state = 2;
			run_cu();
		}
		break;
	default:
		break;
	}
	switch (cmd & 0x07) {
	case 0x01:
		ru_next = pointer;
		ru_state = 4;
		ru_starts++;
		break;
	default:
		break;
	}
}

void eepro100_model::run_cu() {
	// The bound ends a chain that links back to itself; the unit then still counts as active.
	for (unsigned int guard = 0; cu_state == 2 && guard < 64; guard++) {
		uint8_t block[24];
		if (!dma_read(cu_next, block, sizeof(block))) {
			cu_state = 0;
			return;
		}
		uint16_t cmd = le16(block + 2);
		uint32_t link = le32(block + 4);
		uint16_t done = 0xa000;
		switch (cmd & 7) {
		case 1:
			// The whole word is compared, so a suspend or end-of-list bit is reported too, and the
			// address is then not taken.
			if (cmd == 0x0001)
				std::memcpy(individual_address, block + 8, 6);
			else
				wrong.push_back("individual-address command " + std::to_string(cmd));
			break;
		case 2:
			if (cmd != 0x4002)
				wrong.push_back("configure command " + std::to_string(cmd));
			// Leaving before the write-back means the driver sees neither a completion status nor
			// a cause.
			if (ignore_config) {
				cu_state = 0;
				return;
			}
			// The 22 bytes start at offset 8 and run past the 24 already fetched, so they need a
			// read of their own.
			dma_read(cu_next + 8, config, sizeof(config));
			break;
		case 4: {
			// cu_next still names this block, so a later resume tries the same one again.
			if (hold_tx) {
				cu_state = 1;
				return;
			}
			// Transmit 0x04, flexible 0x08, suspend 0x4000 (cleared
			// once a later block follows); the buffer descriptors
			// right after the block's 16 bytes; byte count word 0x8000,
			// threshold 0x20, one descriptor.
			if ((cmd & ~0x4000) != 0x000c)
				wrong.push_back("transmit command " + std::to_string(cmd));
			if (le32(block + 8) != cu_next + 16 || le32(block + 12) != 0x01208000)
				wrong.push_back("transmit block words");
			uint32_t tbd = le32(block + 8);
			uint8_t desc[8];
			dma_read(tbd, desc, sizeof(desc));
			std::vector<uint8_t> frame(le16(desc + 4) & 0x3fff);
			dma_read(le32(desc), frame.data(), frame.size());
			sent.push_back(frame);
			if (underrun)
				done |= 0x1000;
			break;
		}
		default:
			break;
		}
		// Status goes back only after the block's data was used, since the driver may reuse the
		// memory once it is complete. An underrun makes it 0xb000.
		dma_write(cu_next, &done, 2);
		status |= 0x8000;
		// Moved on even when the unit stops below, so a resume starts with the following block.
		// The link is the one fetched before the block ran.
		cu_next = link;
		if (cmd & 0x8000)
			cu_state = 0;
		else if (cmd & 0x4000)
			cu_state = 1;
	}
}

bool eepro100_model::receive(const std::vector<uint8_t>& frame) {
	if (ru_state != 4)
		return false;
	uint8_t rfd[16];
	if (!dma_read(ru_next, rfd, sizeof(rfd)))
		return false;
	// A frame longer than the descriptor's data area is cut to fit, not refused.
	size_t length = std::min<size_t>(frame.size(), le16(rfd + 14) & 0x3fff);
	dma_write(ru_next + 16, frame.data(), length);
	// The top two bits mark the count as filled in: 1518 bytes give 0xc5ee. It is written before
	// the status that declares the descriptor complete.
	uint16_t count = static_cast<uint16_t>(length | 0xc000);
	dma_write(ru_next + 12, &count, 2);
	uint16_t done = 0xa000;
	dma_write(ru_next, &done, 2);
	rfd_done(rfd);
	return true;
}

// The receive interrupt, and on to the next descriptor; its end-of-list
// or suspend bit leaves the unit out of resources or suspended.
void eepro100_model::rfd_done(const uint8_t* rfd) {
	status |= 0x4000;
	uint16_t cmd = le16(rfd + 2);
	ru_next = le32(rfd + 4);
	if (cmd & 0x8000)
		ru_state = 2;
	else if (cmd & 0x4000)
		ru_state = 1;
}

// Unlike receive, this neither checks that the unit is ready nor writes frame data, so the count
// may claim bytes that never came.
void eepro100_model::write_back(uint16_t rfd_status, uint16_t count) {
	uint8_t rfd[16];
	dma_read(ru_next, rfd, sizeof(rfd));
	dma_write(ru_next + 12, &count, 2);
	dma_write(ru_next, &rfd_status, 2);
	rfd_done(rfd);
}

} // namespace hw_test
