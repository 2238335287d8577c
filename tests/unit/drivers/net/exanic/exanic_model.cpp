/*
 * Plays the adapter's side of two fake PCI memory windows. Register writes are kept in the
 * register file and passed to on_write, which moves the EEPROM lines, logs speeds, restarts a
 * receive counter or sends the slot a doorbell names; reads of I2C, CAPS and port STATUS are
 * worked out in on_read. Transmit slots lie as plain bytes in tx_mem until their doorbell. In the
 * other direction receive() cuts a frame into chunks and write_chunk() puts each into host memory
 * through dma_write().
 */
#include "exanic_model.h"

#include <cstring>

#include "drivers/bus/pci.h"
#include "drivers/net/i2c_bit.h"
#include "harness/low_dma.h"
#include "platform/host/host_dma.h"

namespace hw_test {

namespace {

constexpr uint32_t FEEDBACK_HI = 0x14, FEEDBACK_LO = 0x18, CAPS = 0x38, I2C = 0x12c;
constexpr uint32_t ENABLE = 0x00, SPEED = 0x04, STATUS = 0x08, RX_ENABLE = 0x10, RX_HI = 0x14, RX_LO = 0x18,
		   DOORBELL = 0x20, TX_OFFSET = 0x24, TX_SIZE = 0x28;
// With 128 bytes a chunk the region spans 2 MiB. A port's counter modulo this is the chunk's
// place, and the counter divided by it is the generation: counter 16385 is place 1 of generation
// 1.
constexpr uint32_t CHUNKS = 16384;

std::vector<reg_def> exanic_regs() {
	std::vector<reg_def> defs = { { FEEDBACK_HI, 4 }, { FEEDBACK_LO, 4 }, { CAPS, 4, 0, 0 }, { I2C, 4 },
		{ 0x138, 4 } };
	for (unsigned int i = 0; i < 8; i++) {
		for (uint32_t offset : { ENABLE, SPEED, STATUS, RX_ENABLE, RX_HI, RX_LO, DOORBELL, TX_OFFSET, TX_SIZE,
			     uint32_t{ 0x34 } })
			defs.push_back({ exanic_model::port_reg(i, offset), 4 });
	}
	return defs;
}

// Bit 0 of the low word is not part of the address: high 0x1 and low 0x20000001 give 0x120000000.
uint64_t base_of(uint64_t high, uint64_t low) { return high << 32 | (low & ~uint64_t{1}); }

} // namespace

exanic_model::exanic_model(unsigned int port_count, unsigned int set, uint16_t device)
	: regs(exanic_regs()), line_set(set) {
	fn = nimb::host_pci_add(nimb::PCI_BUSDEVFN(0, 0, 10, 0), device == 0x2b00 ? 0x10ee : 0x1ce4, device, 0x020000, 0);
	nimb::host_pci_set_bar(fn, 0, BAR0, 0x2000);
	nimb::host_pci_set_bar(fn, 2, BAR2, TX_REGION);
	regs.map_memory(0x2000);
	nimb::host_pci_map_memory(BAR0, const_cast<uint8_t*>(regs.base()), 0x2000);
	tx_handler = { tx_read, tx_write, this };
	nimb::host_io_map_memory(tx_mem.data(), tx_mem.size(), &tx_handler);
	nimb::host_pci_map_memory(BAR2, tx_mem.data(), tx_mem.size());
	for (unsigned int i = 0; i < port_count && i < 8; i++) {
		ports[i].absent = false;
		set_tx_area(i, 0x10000 * i, 0x10000);
		regs.poke(port_reg(i, SPEED), 10000);
	}
	const uint8_t mac[6] = { 0x64, 0x3f, 0x5f, 0x01, 0x02, 0xf0 };
	std::memcpy(eeprom.memory.data(), mac, 6);
	regs.on_write = [this](uint32_t offset, uint64_t value) {
		if (offset == I2C) {
			// A one pulls a line low.
			eeprom.set(nimb::I2C_BIT_SCL, !(value & (1u << 7)));
			// The clock has been applied first, so a write that changes both lines is seen as a
			// clock edge followed by a data edge.
			eeprom.set(nimb::I2C_BIT_SDA, !(value & (1u << (line_set ? 5 : 4))));
			return;
		}
		if (offset < 0x200 || offset >= 0x400)
			return;
		// Offset 0x260 gives port 1 and register 0x20, its doorbell.
		unsigned int i = (offset - 0x200) / 0x40;
		uint32_t r = (offset - 0x200) % 0x40;
		if (r == DOORBELL)
			doorbell(i, static_cast<uint32_t>(value));
		else if (r == SPEED)
			ports[i].speeds.push_back(static_cast<uint32_t>(value));
		else if (r == RX_LO)
			ports[i].rx_counter = 0;
	};
	regs.on_read = [this](uint32_t offset, uint64_t* value) {
		if (offset == I2C) {
			uint32_t v = static_cast<uint32_t>(regs.peek(I2C)) & ~((1u << 12) | (1u << 13));
			v |= 1u << (line_set ? 12 : 13);	// the other set floats high
			if (eeprom.get(nimb::I2C_BIT_SDA))
				v |= 1u << (line_set ? 13 : 12);
			*value = v;
			return true;
		}
		if (offset == CAPS) {
			*value = caps;
			return true;
		}
		if (offset >= 0x200 && offset < 0x400 && (offset - 0x200) % 0x40 == STATUS) {
			const port& p = ports[(offset - 0x200) / 0x40];
			*value = (p.absent ? 1u << 31 : 0) | (p.link ? 1u << 3 : 0);
			return true;
		}
		return false;
	};
}

// The handler points at this object and serves tx_mem, so it has to go before the members do.
exanic_model::~exanic_model() { nimb::host_io_unmap(&tx_handler); }

void exanic_model::set_tx_area(unsigned int i, uint32_t offset, uint32_t size) {
	regs.poke(port_reg(i, TX_OFFSET), offset);
	regs.poke(port_reg(i, TX_SIZE), size);
}

uint64_t exanic_model::tx_read(void* context, uint64_t offset, unsigned int width) {
	auto* m = static_cast<exanic_model*>(context);
	uint64_t v = 0;
	std::memcpy(&v, m->tx_mem.data() + offset, width);
	return v;
}

void exanic_model::tx_write(void* context, uint64_t offset, unsigned int width, uint64_t value) {
	auto* m = static_cast<exanic_model*>(context);
	std::memcpy(m->tx_mem.data() + offset, &value, width);
}

bool exanic_model::dma_read(uint64_t address, void* out, size_t length) {
	return low_dma_read(address, out, length, dma_faults);
}

bool exanic_model::dma_write(uint64_t address, const void* in, size_t length) {
	return low_dma_write(address, in, length, dma_faults);
}

void exanic_model::write_feedback(uint16_t slot, uint16_t value) {
	dma_write(base_of(regs.peek(FEEDBACK_HI), regs.peek(FEEDBACK_LO)) + 2u * slot, &value, 2);
}

// The slot starts with a 10-byte header: sequence at 0, feedback slot at 2, length at 4 and a byte
// at 6 that must be 1. The length counts 2 bytes more than the frame, so 66 sends 64 bytes. A slot
// that breaks these rules is dropped with no feedback, as is a doorbell on a port that is not
// enabled.
void exanic_model::doorbell(unsigned int i, uint32_t offset) {
	if (!regs.peek(port_reg(i, ENABLE)) || offset + 10 > tx_mem.size())
		return;
	const uint8_t* s = tx_mem.data() + offset;
	uint16_t sequence, slot, length;
	std::memcpy(&sequence, s, 2);
	std::memcpy(&slot, s + 2, 2);
	std::memcpy(&length, s + 4, 2);
	if (length < 2 || s[6] != 1 || offset + 10 + length - 2u > tx_mem.size())
		return;
	ports[i].sent.emplace_back(s + 10, s + 10 + length - 2);
	if (hold_feedback)
		unconfirmed.push_back({ i, slot, sequence });
	else
		write_feedback(slot, sequence);
}

void exanic_model::confirm() {
	for (const held& h : unconfirmed)
		write_feedback(h.slot, h.sequence);
	unconfirmed.clear();
}

uint64_t exanic_model::rx_base(unsigned int i) const {
	return base_of(regs.peek(port_reg(i, RX_HI)), regs.peek(port_reg(i, RX_LO)));
}

bool exanic_model::receiving(unsigned int i) const {
	return regs.peek(port_reg(i, ENABLE)) && regs.peek(port_reg(i, RX_ENABLE)) && rx_base(i);
}

// Data beyond 120 bytes is cut and a short chunk is padded with zeros. The descriptor fills bytes
// 124 to 127, which puts the generation, its top byte, at 127, the byte rewrite_generation()
// changes.
void exanic_model::write_chunk(unsigned int i, const std::vector<uint8_t>& data, uint32_t descriptor) {
	port& p = ports[i];
	uint64_t at = rx_base(i) + 128ull * (p.rx_counter % CHUNKS);
	uint8_t chunk[128] = {};
	std::memcpy(chunk, data.data(), std::min<size_t>(data.size(), 120));
	std::memcpy(chunk + 124, &descriptor, 4);
	dma_write(at, chunk, sizeof(chunk));
	p.rx_counter++;
}

void exanic_model::rewrite_generation(unsigned int i, uint32_t counter, uint8_t generation) {
	dma_write(rx_base(i) + 128ull * (counter % CHUNKS) + 127, &generation, 1);
}

// Length and status go into the last chunk alone; a zero length byte means more follows. A
// 400-byte frame is 404 with the FCS: three chunks of 120 and a last one of 44, whose descriptor
// is 0x2c00 in generation 0 with status 0.
bool exanic_model::receive(unsigned int i, const std::vector<uint8_t>& frame, uint8_t status) {
	if (!receiving(i))
		return false;
	std::vector<uint8_t> data = frame;
	for (uint8_t b : { 0x0f, 0x1e, 0x2d, 0x3c })
		data.push_back(b);
	for (size_t done = 0; done < data.size();) {
		size_t n = std::min<size_t>(120, data.size() - done);
		bool last = done + n == data.size();
		uint32_t generation = (ports[i].rx_counter / CHUNKS) & 0xff;
		uint32_t descriptor = generation << 24 | (last ? static_cast<uint32_t>(n) << 8 | status : 0);
		write_chunk(i, std::vector<uint8_t>(data.begin() + static_cast<long>(done),
				       data.begin() + static_cast<long>(done + n)),
			descriptor);
		done += n;
	}
	return true;
}

} // namespace hw_test
