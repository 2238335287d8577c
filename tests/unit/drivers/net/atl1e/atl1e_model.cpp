/*
 * Memory-mapped accesses come in through two C-style callbacks and land in read() and write(),
 * which keep a byte array of registers and act on a few offsets. A start sets `running`, which
 * both directions need; transmit() then follows the producer index written by the driver, while
 * receive() and write_record() append records to one of two host-memory pages. Both raise bits in
 * `isr`, which the driver clears by writing them back. Only a reset that completes returns the
 * page, sequence and consumer index to zero.
 */
#include "atl1e_model.h"

#include <cstring>

#include "drivers/bus/pci.h"
#include "harness/low_dma.h"
#include "platform/host/host_dma.h"

namespace hw_test {

namespace {

uint64_t read_cb(void* context, uint64_t offset, unsigned int width) {
	return static_cast<atl1e_model*>(context)->read(static_cast<uint32_t>(offset), width);
}

void write_cb(void* context, uint64_t offset, unsigned int width, uint64_t value) {
	static_cast<atl1e_model*>(context)->write(static_cast<uint32_t>(offset), width, value);
}

} // namespace

atl1e_model::atl1e_model(uint8_t revision, bool type0) {
	fn = nimb::host_pci_add(nimb::PCI_BUSDEVFN(0, 0, 11, 0), 0x1969, 0x1026, 0x020000, 0);
	fn->config[8] = revision;
	nimb::host_pci_set_bar(fn, 0, BAR, SIZE);
	// The handler must be filled before the mapping, which is given its address; the destructor
	// unmaps by that same address, so the model must not move.
	handler = { read_cb, write_cb, this };
	window.assign(SIZE, 0);
	nimb::host_io_map_memory(window.data(), SIZE, &handler);
	nimb::host_pci_map_memory(BAR, window.data(), SIZE);
	set_reg32(0x58, 0x6c00);
	set_reg32(0x1418, type0 ? 1u << 17 : 0);
	set_reg32(0x60, 7u << 5 | 7u << 12);
	set_reg32(0x1524, 1000);
	// Bit 2, the link bit, is set here, so the model starts with its link up.
	phy[1] = 0x796d;
	phy[0x11] = 0xac00;	// resolved, 1000 Mb/s, full duplex
}

atl1e_model::~atl1e_model() { nimb::host_io_unmap(&handler); }

uint32_t atl1e_model::reg32(uint32_t offset) const {
	uint32_t v;
	std::memcpy(&v, &regs[offset], 4);
	return v;
}

void atl1e_model::set_reg32(uint32_t offset, uint32_t value) { std::memcpy(&regs[offset], &value, 4); }

void atl1e_model::reset() {
	resets++;
	// A sticking reset leaves 1 in 0x1410 and changes nothing else; write() also refuses a start
	// while this is set.
	if (reset_sticks) {
		set_reg32(0x1410, 1);
		return;
	}
	set_reg32(0x1410, 0);
	running = false;
	page = 0;
	sequence = 0;
	tx_consumer = 0;
	isr = 0;
	regs[0x1804] = regs[0x1805] = 0;
}

uint64_t atl1e_model::read(uint32_t offset, unsigned int width) {
	// The interrupt status and the transmit consumer index live in members, not in the byte array,
	// and are supplied only at these exact widths.
	if (offset == 0x1600 && width == 4)
		return isr;
	if (offset == 0x1804 && width == 2)
		return tx_consumer;
	uint64_t v = 0;
	for (unsigned int i = 0; i < width && offset + i < SIZE; i++)
		v |= uint64_t{regs[offset + i]} << (8 * i);
	return v;
}

void atl1e_model::write(uint32_t offset, unsigned int width, uint64_t value) {
	if (recording)
		writes.emplace_back(offset, value);
	if (offset == 0x1600 && width == 4) {
		// Writing a one clears that bit: 0x110 with 0x10 written leaves 0x100. Bit 31 of the
		// written value is ignored.
		isr &= ~static_cast<uint32_t>(value & 0x7fffffff);
		return;
	}
	// The bytes are stored before the switch because the actions read them back; transmit() takes
	// the producer index from 0x15f0.
	for (unsigned int i = 0; i < width && offset + i < SIZE; i++)
		regs[offset + i] = static_cast<uint8_t>(value >> (8 * i));
	auto v = static_cast<uint32_t>(value);
	switch (offset) {
	case 0x1400:
		if ((v & 0x201) == 0x201)
			reset();
		else if ((v & 0x8) && !reset_sticks && !running) {
			running = true;
			// The PHY tells the freshly started MAC about its link.
			if (phy[1] & 0x0004)
				isr |= 0x0004;
		}
		break;
	case 0x0218:
		// The request bit clears itself once the address is loaded. For 00:11:22:33:44:55, 0x1488
		// becomes 0x22334455 and 0x148c becomes 0x0011.
		if (v & (1u << 11)) {
			set_reg32(0x1488, static_cast<uint32_t>(mac[2]) << 24 | mac[3] << 16 | mac[4] << 8 | mac[5]);
			set_reg32(0x148c, static_cast<uint32_t>(mac[0]) << 8 | mac[1]);
			set_reg32(0x218, v & ~(1u << 11));
		}
		break;
	case 0x1414: {
		// Bits 16-20 pick the PHY register. The access finishes within the write: the bits of
		// 0x8800000 are cleared at once, so a polling driver sees completion on its first read.
		unsigned int reg = (v >> 16) & 0x1f;
		if ((v & 0xe00000) == 0xe00000) {
			set_reg32(0x1414, (v & 0xffff0000 & ~0x8800000u) | phy[reg]);
		} else if ((v & 0xe00000) == 0xc00000) {
			phy[reg] = static_cast<uint16_t>(v);
			phy_writes.push_back({ reg, static_cast<uint16_t>(v) });
			// The PHY's reset bit clears itself immediately.
			if (reg == 0)
				phy[0] = static_cast<uint16_t>(phy[0] & ~0x8000);
			set_reg32(0x1414, v & ~0x8800000u);
		}
		break;
	}
	case 0x15f0:
		transmit();
		break;
	default:
		break;
	}
}

bool atl1e_model::dma_read(uint64_t address, void* out, size_t length) {
	return low_dma_read(address, out, length, dma_faults);
}

bool atl1e_model::dma_write(uint64_t address, const void* in, size_t length) {
	return low_dma_write(address, in, length, dma_faults);
}

void atl1e_model::transmit() {
	uint32_t producer = reg32(0x15f0) & 31;
	uint32_t base = reg32(0x154c);
	// Equal indexes mean an empty ring, and the consumer wraps from 31 to 0. A failed descriptor
	// or data read returns with the index unmoved, so the same entry is tried at the next producer
	// write.
	for (unsigned int n = 0; n < 32 && running && !hold_tx && tx_consumer != producer; n++) {
		uint8_t d[16];
		if (!dma_read(base + 16u * tx_consumer, d, sizeof(d)))
			return;
		uint64_t address;
		uint32_t length;
		std::memcpy(&address, d, 8);
		std::memcpy(&length, d + 8, 4);
		std::vector<uint8_t> frame(length & 0x3fff);
		if (!frame.empty() && !dma_read(address, frame.data(), frame.size()))
			return;
		sent.push_back(frame);
		tx_consumer = static_cast<uint16_t>((tx_consumer + 1) % 32);
		isr |= 0x100;
	}
}

void atl1e_model::set_link(bool up, uint16_t phy_status) {
	phy[1] = static_cast<uint16_t>(up ? phy[1] | 0x0004 : phy[1] & ~0x0004);
	phy[0x11] = phy_status;
	isr |= 0x0004;
}

bool atl1e_model::write_record(uint16_t seq, uint16_t length, uint8_t flags, uint8_t errors,
	const std::vector<uint8_t>& body, uint32_t advance) {
	if (!running)
		return false;
	// Each page has a valid byte that the driver sets; a zero there means the page is not
	// available and nothing is written.
	uint32_t valid_reg = page ? 0x15f5 : 0x15f4;
	if (!regs[valid_reg])
		return false;
	uint32_t page_bus = reg32(page ? 0x1548 : 0x1544), wo_bus = reg32(page ? 0x1824 : 0x1820);
	uint32_t offset;
	// The write offset is kept in host memory, so it is read before each record and written back
	// after it, where the driver can follow it.
	if (!dma_read(wo_bus, &offset, 4))
		return false;
	uint8_t header[16] = {};
	std::memcpy(header, &seq, 2);
	std::memcpy(header + 6, &length, 2);
	header[9] = flags;
	header[10] = errors;
	dma_write(page_bus + offset, header, 16);
	if (!body.empty())
		dma_write(page_bus + offset + 16, body.data(), body.size());
	// Records are rounded up to 32 bytes with their 16-byte header: a length of 64 advances 96. A
	// non-zero `advance` replaces this, which lets a test place the offset anywhere.
	offset += advance ? advance : (((length & 0x3fff) + 16 + 31) & ~31u);
	dma_write(wo_bus, &offset, 4);
	// Once the offset reaches 8192 the page is closed and the next record goes to the other one;
	// the driver has to set the valid byte again before this page is reused.
	if (offset >= 8192) {
		regs[valid_reg] = 0;
		page ^= 1;
	}
	isr |= 0x10;
	return true;
}

bool atl1e_model::receive(const std::vector<uint8_t>& frame) {
	std::vector<uint8_t> body = frame;
	// Four bytes stand in for the CRC and are counted in the length.
	body.insert(body.end(), { 0xc0, 0xff, 0xee, 0x00 });
	if (!write_record(sequence, static_cast<uint16_t>(body.size()), 0, 0, body))
		return false;
	// The number advances only for a record that was written, so a refused frame leaves no gap in
	// the sequence.
	sequence++;
	return true;
}

} // namespace hw_test
