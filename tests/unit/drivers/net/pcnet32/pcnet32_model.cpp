/*
 * Plays the chip for the driver under test: port accesses arrive through two callbacks, and the
 * address port picks the register that the data ports then reach. Writes to register 0 drive
 * everything else, since they stop the chip, load the initialisation block, start it and set off
 * transmission. Loading the block gives the ring addresses and lengths and resets both ring
 * positions, so receive needs an initialised and started chip. Transmit and receive then walk
 * descriptors in the driver's memory, and bit 0x8000 of the status says whether the chip owns one.
 */
#include "pcnet32_model.h"

#include <cstring>
#include <string>

#include "harness/low_dma.h"
#include "platform/host/host_dma.h"

namespace hw_test {

namespace {

uint64_t port_read_cb(void* context, uint64_t offset, unsigned int width) {
	return static_cast<pcnet32_model*>(context)->port_read(static_cast<uint32_t>(offset), width);
}

void port_write_cb(void* context, uint64_t offset, unsigned int width, uint64_t value) {
	static_cast<pcnet32_model*>(context)->port_write(static_cast<uint32_t>(offset), width, value);
}

} // namespace

pcnet32_model::pcnet32_model(bool dword, uint16_t chip, uint16_t subsystem_vendor, uint16_t subsystem)
	: dword_io(dword) {
	fn = nimb::host_pci_add(nimb::PCI_BUSDEVFN(0, 0, 5, 0), 0x1022, 0x2000, 0x020000, 0);
	std::memcpy(fn->config + 0x2c, &subsystem_vendor, 2);
	std::memcpy(fn->config + 0x2e, &subsystem, 2);
	port_handler = { port_read_cb, port_write_cb, this };
	nimb::host_pci_set_bar(fn, 0, IO_BASE | nimb::PCI_BASE_ADDRESS_SPACE_IO, 0x20);
	nimb::host_io_map_ports(IO_BASE, 0x20, &port_handler);
	// Chip 0x2621 gives 0x02621003, split into 0x1003 in register 88 and 0x0262 in register 89.
	uint32_t id = 0x003u | static_cast<uint32_t>(chip) << 12;
	csr[88] = static_cast<uint16_t>(id);
	csr[89] = static_cast<uint16_t>(id >> 16);
	set_mac_everywhere(prom);
	reset();
}

// The handler is a member, so the ports must be unmapped before its storage goes away.
pcnet32_model::~pcnet32_model() { nimb::host_io_unmap(&port_handler); }

void pcnet32_model::set_mac_everywhere(const uint8_t* mac) {
	// The constructor passes prom itself, so source and destination can be the same bytes; memmove
	// allows that.
	std::memmove(prom, mac, 6);
	for (unsigned int i = 0; i < 3; i++)
		csr[12 + i] = static_cast<uint16_t>(mac[2 * i] | mac[2 * i + 1] << 8);
}

void pcnet32_model::reset() {
	if (stop_sticks)
		return;
	csr[0] = 0x0004;
	stopped = true;
	rap = 0;
	bcr[20] = 0;
}

bool pcnet32_model::dma_read(uint64_t address, void* out, size_t length) {
	return low_dma_read(address, out, length, dma_faults);
}

bool pcnet32_model::dma_write(uint64_t address, const void* in, size_t length) {
	return low_dma_write(address, in, length, dma_faults);
}

uint64_t pcnet32_model::port_read(uint32_t offset, unsigned int width) {
	if (offset < 0x10)
		return prom[offset];
	// An access of the wrong width reads as all ones, and a write of the wrong width is dropped,
	// which lets the driver find out the width by trying.
	bool dw = width == 4;
	if (dw != dword_io)
		return dw ? 0xffffffff : 0xffff;
	uint32_t data = dw ? 0x10 : 0x10, address = dw ? 0x14 : 0x12, rst = dw ? 0x18 : 0x14, bdp = dw ? 0x1c : 0x16;
	if (offset == data)
		return csr[rap & 0x7f];
	if (offset == address)
		return rap;
	if (offset == bdp)
		return bcr[rap & 0x3f];
	// Reading this port is what resets the chip; the value returned means nothing.
	if (offset == rst) {
		reset();
		return 0;
	}
	return 0;
}

void pcnet32_model::port_write(uint32_t offset, unsigned int width, uint64_t value) {
	bool dw = width == 4;
	if (dw != dword_io)
		return;
	uint32_t data = 0x10, address = dw ? 0x14 : 0x12, bdp = dw ? 0x1c : 0x16;
	auto v = static_cast<uint16_t>(value);
	if (offset == address)
		rap = v;
	else if (offset == data)
		write_csr(rap & 0x7f, v);
	else if (offset == bdp)
		bcr[rap & 0x3f] = v;
}

void pcnet32_model::write_csr(unsigned int reg, uint16_t v) {
	if (reg != 0) {
		csr[reg] = v;
		return;
	}
	// Status bits are cleared by writing ones; stop, initialise and start
	// act only when not already in effect.
	uint16_t before = csr[0];
	csr[0] = static_cast<uint16_t>(csr[0] & ~(v & 0x7f00));
	csr[0] = static_cast<uint16_t>((csr[0] & ~0x0040) | (v & 0x0040));
	// A stop ends the write here, so initialise or start bits in the same value have no effect.
	if ((v & 0x0004) && !(before & 0x0004)) {
		if (!stop_sticks) {
			csr[0] = static_cast<uint16_t>((csr[0] & 0x0040) | 0x0004);
			stopped = true;
		}
		return;
	}
	if ((v & 0x0001) && !(before & 0x0001)) {
		inits++;
		uint32_t block = csr[1] | static_cast<uint32_t>(csr[2]) << 16;
		uint8_t ib[28];
		if (dma_read(block, ib, sizeof(ib))) {
			std::memcpy(&mode, ib, 2);
			// The upper four bits hold the ring length as a power of two: 0x50 gives 32 entries,
			// 0x40 gives 16.
			rx_len = 1u << (ib[2] >> 4);
			tx_len = 1u << (ib[3] >> 4);
			std::memcpy(phys, ib + 4, 6);
			std::memcpy(&rx_ring, ib + 20, 4);
			std::memcpy(&tx_ring, ib + 24, 4);
			rx_cur = tx_cur = 0;
			// Bit 0x0100 reports the finished load. If the block could not be read it stays clear,
			// and the ring state is unchanged.
			csr[0] = static_cast<uint16_t>((csr[0] & ~0x0004) | 0x0101);
		}
	}
	if ((v & 0x0002) && !(before & 0x0002)) {
		csr[0] = static_cast<uint16_t>((csr[0] & ~0x0004) | 0x0032);
		stopped = false;
	}
	if ((v & 0x0008) && !stopped)
		transmit();
}

void pcnet32_model::transmit() {
	// At most one lap per call, so a ring that is owned throughout cannot keep the loop running.
	for (unsigned int n = 0; n < tx_len && !hold_tx; n++) {
		uint64_t at = tx_ring + 16 * tx_cur;
		uint8_t d[16];
		if (!dma_read(at, d, sizeof(d)))
			return;
		uint16_t status;
		std::memcpy(&status, d + 6, 2);
		if (!(status & 0x8000))
			return;
		uint32_t misc;
		std::memcpy(&misc, d + 8, 4);
		// Owned, start and end of packet; miscellaneous word 0.
		if (status != 0x8300 || misc != 0) {
			wrong.push_back("transmit descriptor status " + std::to_string(status) + ", misc " + std::to_string(misc));
			return;
		}
		int16_t count;
		std::memcpy(&count, d + 4, 2);
		uint32_t base;
		std::memcpy(&base, d, 4);
		// The count is stored negated: 100 bytes arrive as 0xFF9C, and negating and masking gives
		// 100 again.
		std::vector<uint8_t> frame(static_cast<size_t>(-count) & 0xfff);
		dma_read(base, frame.data(), frame.size());
		sent.push_back(frame);
		status = static_cast<uint16_t>(status & ~0x8000);
		dma_write(at + 6, &status, 2);
		csr[0] |= 0x0200;
		tx_cur = (tx_cur + 1) % tx_len;
	}
}

bool pcnet32_model::receive(const std::vector<uint8_t>& frame) {
	if (stopped)
		return false;
	uint64_t at = rx_ring + 16 * rx_cur;
	uint8_t d[16];
	if (!dma_read(at, d, sizeof(d)))
		return false;
	uint16_t status;
	std::memcpy(&status, d + 6, 2);
	if (!(status & 0x8000))
		return false;
	uint16_t count;
	uint32_t length;
	std::memcpy(&count, d + 4, 2);
	std::memcpy(&length, d + 8, 4);
	// Owned only, byte count −1536, message length 0.
	if (status != 0x8000 || count != 0xFA00 || length != 0) {
		wrong.push_back("receive descriptor status " + std::to_string(status) + ", count " + std::to_string(count));
		return false;
	}
	uint32_t base;
	std::memcpy(&base, d, 4);
	dma_write(base, frame.data(), frame.size());
	// Four bytes of CRC follow the frame.
	uint8_t crc[4] = { 1, 2, 3, 4 };
	dma_write(base + frame.size(), crc, 4);
	write_back(0x0300, static_cast<uint32_t>(frame.size() + 4));
	return true;
}

void pcnet32_model::write_back(uint16_t status, uint32_t length) {
	uint64_t at = rx_ring + 16 * rx_cur;
	// The length goes in before the status, because the status hands the descriptor back and the
	// driver may read the length from then on.
	dma_write(at + 8, &length, 4);
	dma_write(at + 6, &status, 2);
	csr[0] |= 0x0400;
	rx_cur = (rx_cur + 1) % rx_len;
}

} // namespace hw_test
