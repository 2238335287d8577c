/*
 * Simulates the controller behind a register window whose accesses arrive through read_cb and
 * write_cb. Written values are kept in the sparse map words, and write() then acts on the
 * registers that start something: reset, SPI, GPIO and MDIO commands and the ring doorbells.
 * read() lays live state such as link and I2C lines over the stored words. Rings are found by
 * following the queue tables to the buffer table, and transmit() and receive() report to the
 * driver through event().
 */
#include "falcon_model.h"

#include <sys/mman.h>

#include <cstring>

#include "drivers/net/i2c_bit.h"
#include "harness/heap_dma.h"

namespace hw_test {

namespace {

// A power of two, so the head counters run on freely and & (RING - 1) turns them into an index.
constexpr uint32_t RING = 512;
constexpr uint32_t EVQ = 0xf60000, TX_TABLE = 0xf50000, RX_TABLE = 0xf40000, BUFFER_TABLE = 0x800000;
constexpr uint32_t OLD_EVQ = 0x11a00, OLD_TX = 0x11900, OLD_RX = 0x11800, OLD_BUFFER_TABLE = 0x18000;

uint64_t read_cb(void* context, uint64_t offset, unsigned int width) {
	return static_cast<falcon_model*>(context)->read(static_cast<uint32_t>(offset), width);
}
void write_cb(void* context, uint64_t offset, unsigned int width, uint64_t value) {
	static_cast<falcon_model*>(context)->write(static_cast<uint32_t>(offset), width, value);
}

} // namespace

falcon_model::falcon_model(uint16_t device, uint8_t revision, uint32_t busdevfn) {
	fn = nimb::host_pci_add(busdevfn, 0x1924, device, 0x020000, 0);
	fn->config[8] = revision;
	nimb::host_pci_set_bar(fn, 2, BAR, BAR_SIZE);
	window = mmap(nullptr, BAR_SIZE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	handler = { read_cb, write_cb, this };
	nimb::host_io_map_memory(window, BAR_SIZE, &handler);
	nimb::host_pci_map_memory(BAR, window, BAR_SIZE);
}

falcon_model::~falcon_model() {
	nimb::host_io_unmap(&handler);
	munmap(window, BAR_SIZE);
}

// A null store means the flash. The store must hold at least 0x3b2 bytes, the end of the 18-byte
// record at 0x3a0. Magic and version go low byte first: 0x1234 becomes 0x34, 0x12.
void falcon_model::write_config(const uint8_t mac[6], uint16_t magic, uint16_t version, uint8_t phy_type,
	uint8_t board_type, std::vector<uint8_t>* store) {
	std::vector<uint8_t>& s = store ? *store : flash;
	std::memcpy(&s[0x310], mac, 6);
	uint8_t record[18] = {};
	record[0] = static_cast<uint8_t>(magic), record[1] = static_cast<uint8_t>(magic >> 8);
	record[2] = static_cast<uint8_t>(version), record[3] = static_cast<uint8_t>(version >> 8);
	record[8] = 0;
	record[9] = phy_type;
	record[15] = board_type;
	std::memcpy(&s[0x3a0], record, sizeof(record));
}

uint32_t falcon_model::word(uint32_t offset) const {
	auto it = words.find(offset);
	return it == words.end() ? 0 : it->second;
}

bool falcon_model::dma_read(uint64_t address, void* out, size_t length) {
	return heap_dma_read(address, out, length, dma_faults);
}

bool falcon_model::dma_write(uint64_t address, const void* in, size_t length) {
	return heap_dma_write(address, in, length, dma_faults);
}

// An entry holds the page number from bit 14 up, and pages are 4096 bytes: for address 0x5000 the
// entry is 0x14000, and 0x14000 >> 14 << 12 is 0x5000 again.
uint64_t falcon_model::ring_page(unsigned int index) const {
	bool b0 = fn->config[8] >= 2;
	uint32_t entry = (b0 ? BUFFER_TABLE : OLD_BUFFER_TABLE) + 8 * index;
	uint64_t value = word(entry) | static_cast<uint64_t>(word(entry + 4)) << 32;
	return (value >> 14) << 12;
}

// Like the two lookups below, gives 0 while the queue is not set up. Here bit 23 enables it and
// the low 20 bits are the buffer table index.
uint64_t falcon_model::ev_ring() const {
	uint32_t w0 = word(fn->config[8] >= 2 ? EVQ : OLD_EVQ);
	return (w0 & 0x800000) ? ring_page(w0 & 0xfffff) : 0;
}

uint64_t falcon_model::tx_ring() const {
	uint32_t t = fn->config[8] >= 2 ? TX_TABLE : OLD_TX;
	if (word(t) == 0x1000 || word(t + 8) == 0)
		return 0;
	return ring_page(word(t + 4) >> 4);
}

uint64_t falcon_model::rx_ring() const {
	uint32_t t = fn->config[8] >= 2 ? RX_TABLE : OLD_RX;
	if (!(word(t) & 1))
		return 0;
	return ring_page(word(t + 4) >> 4);
}

uint64_t falcon_model::read(uint32_t offset, unsigned int width) {
	if (width != 4)
		return ~uint64_t{0};
	switch (offset) {
	case 0x200:
		return (word(offset) & ~0x304u) | (ten_g ? 4 : 0) | (has_eeprom ? 0x100 : 0) | (has_flash ? 0x200 : 0);
	case 0x210:
		return (word(offset) & ~0x9c0u) | (has_eeprom ? 0x40 : 0) | (has_flash ? 0x80 : 0) |
		       (scl ? 0x100 : 0) |
		       (monitor.get(nimb::I2C_BIT_SDA) && expander.get(nimb::I2C_BIT_SDA) ? 0x800 : 0);
	case 0x300:
		return asic ? 0 : (ten_g ? 0x140000 : 0x100000);
	case 0x100:
	case 0x220:
		// Bit 31 of 0x100 starts an SPI command and bit 0 of 0x220 a reset; both finish within the
		// write, so they read back as 0.
		return word(offset) & 0x7ffffffe;
	case 0x630:
		return word(offset) & ~8u;
	case 0x1300:
	case 0x1220:
		return word(offset) & ~1u;
	case 0x1360:
		return word(offset) | (link_up ? 0x1f0000 : 0);
	case 0x12f0:
		return link_up ? 0 : 3;
	default:
		return word(offset);
	}
}

void falcon_model::write(uint32_t offset, unsigned int width, uint64_t value) {
	if (width != 4)
		return;
	uint32_t v = static_cast<uint32_t>(value);
	// A reset forgets the stored registers and releases the I2C lines but leaves flash, EEPROM and
	// MDIO registers as they are. It returns before the store below, so the reset bit is not kept.
	if (offset == 0x220 && (v & 1)) {
		words.clear();
		gpio(0);
		resets++;
		rx_head = rx_posted = tx_head = ev_write = 0;
		return;
	}
	if (v)
		words[offset] = v;
	else
		words.erase(offset);
	// The SPI and MDIO commands take their address and data from words, so the driver must write
	// those registers before the command.
	if (offset == 0x100 && (v & (1u << 31)))
		spi(v);
	else if (offset == 0x210)
		gpio(v);
	else if (offset == 0xc20)
		mdio_command(v);
	else if (offset == 0x83c)
		rx_posted = v & (RING - 1);
	else if (offset == 0xa1c)
		transmit(v & (RING - 1));
}

// Bit 24 picks the flash over the EEPROM, bits 16 to 20 give the length and the low byte the
// opcode, whose bit 3 is a ninth address bit: opcode 0x0b at address 0x10 reads from 0x110. At
// most 16 bytes move, and reads past the end of the store give 0xff.
void falcon_model::spi(uint32_t command) {
	bool to_flash = command & (1u << 24);
	size_t length = (command >> 16) & 0x1f;
	unsigned int op = command & 0xff;
	std::vector<uint8_t>* store = nullptr;
	if (to_flash && has_flash)
		store = &flash;
	else if (!to_flash && has_eeprom)
		store = &eeprom;
	uint8_t data[16] = {};
	uint32_t address = word(0x110) | (op & 8 ? 0x100 : 0);
	if (store && (op & ~8u) == 3) {
		for (size_t i = 0; i < length && i < 16; i++)
			data[i] = address + i < store->size() ? (*store)[address + i] : 0xff;
	} else if (store && op == 6) {
		write_enabled = true;
	} else if (store && (op & ~8u) == 2) {
		uint8_t out[16];
		for (unsigned int i = 0; i < 4; i++) {
			uint32_t w = word(0x120 + 4 * i);
			std::memcpy(out + 4 * i, &w, 4);
		}
		// Without a preceding opcode 6 the data is ignored, and the latch drops after each write,
		// so every write needs its own.
		for (size_t i = 0; write_enabled && i < length && i < 16; i++) {
			if (address + i < store->size())
				(*store)[address + i] = out[i];
		}
		write_enabled = false;
	}
	// The data words are overwritten after each command, with zeros unless it was a read, so they
	// must be loaded again for the next write.
	for (unsigned int i = 0; i < 4; i++) {
		uint32_t w;
		std::memcpy(&w, data + 4 * i, 4);
		if (w)
			words[0x120 + 4 * i] = w;
		else
			words.erase(0x120 + 4 * i);
	}
}

void falcon_model::gpio(uint32_t value) {
	bool clock = !(value & (1u << 24)), data = !(value & (1u << 27));
	if (clock != scl) {
		scl = clock;
		monitor.set(nimb::I2C_BIT_SCL, clock);
		expander.set(nimb::I2C_BIT_SCL, clock);
	}
	if (data != sda) {
		sda = data;
		monitor.set(nimb::I2C_BIT_SDA, data);
		expander.set(nimb::I2C_BIT_SDA, data);
	}
}

void falcon_model::mdio_command(uint32_t command) {
	uint32_t field = (word(0xc40) >> 6) & 0x1f;
	bool c45 = command == 1 || command == 2;
	// Clause 45 keys join device and register, so MMD 4 register 0x18 is 0x40018; clause 22 uses
	// the register number alone.
	uint32_t key = c45 ? field << 16 | (word(0xc30) & 0xffff) : field;
	uint32_t device = c45 ? field : 0, reg = c45 ? word(0xc30) & 0xffff : 0;
	if (command == 2 || command == 0x14) {
		auto it = mdio.find(key);
		uint32_t value = it == mdio.end() ? 0 : it->second;
		// Clause 45: each MMD's link status (register 1 bit 2) and the
		// PHY XS lane alignment (MMD 4 register 0x18 bit 12) follow the
		// cable.
		if (c45 && reg == 1 && link_up)
			value |= 4;
		if (c45 && device == 4 && reg == 0x18 && link_up)
			value |= 0x1000;
		if (value)
			words[0xc10] = value;
		else
			words.erase(0xc10);
	} else if (command == 1 || command == 0x11) {
		uint16_t value = static_cast<uint16_t>(word(0xc00));
		// A clause-45 reset (register 0 bit 15) and MMD 3's register
		// 0xC004 bit 14 complete at once unless held.
		if (c45 && reg == 0 && !mmd_reset_stuck.count(device))
			value = static_cast<uint16_t>(value & ~0x8000);
		if (c45 && device == 3 && reg == 0xc004 && !c004_stuck)
			value = static_cast<uint16_t>(value & ~0x4000);
		mdio[key] = value;
	}
}

// A free slot reads as all ones, which the driver has to restore after taking an event. If the
// slot is still in use, the event is lost and ev_write stays.
bool falcon_model::event(uint64_t value) {
	uint64_t ring = ev_ring();
	if (!ring)
		return false;
	uint64_t at = ring + (ev_write & (RING - 1)) * 8;
	uint64_t old;
	if (!dma_read(at, &old, 8) || old != ~uint64_t{0})
		return false;
	ev_write++;
	return dma_write(at, &value, 8);
}

// Takes descriptors up to but not including write. From tx_head 510 to write 2 it takes 510, 511,
// 0 and 1 and raises a single event that names index 1. With the link down frames are used up and
// reported the same way but not added to sent.
void falcon_model::transmit(uint32_t write) {
	uint64_t ring = tx_ring();
	if (!ring)
		return;
	bool any = false;
	for (unsigned int n = 0; n < RING && (tx_head & (RING - 1)) != write; n++) {
		uint64_t d;
		if (!dma_read(ring + (tx_head & (RING - 1)) * 8, &d, 8))
			return;
		std::vector<uint8_t> frame((d >> 48) & 0x3fff);
		if (!frame.empty() && !dma_read(d & 0xffffffffffffull, frame.data(), frame.size()))
			return;
		if (link_up)
			sent.push_back(frame);
		tx_head++;
		any = true;
	}
	if (any)
		event(uint64_t{2} << 60 | ((tx_head - 1) & (RING - 1)));
}

bool falcon_model::rx_event(uint32_t length, bool ok) {
	if (!rx_ring() || (rx_head & (RING - 1)) == rx_posted)
		return false;
	// The head moves before the event is raised, so the descriptor is used up even when the event
	// ring has no room.
	rx_head++;
	return event((ok ? uint64_t{1} << 56 : 0) | uint64_t{length & 0x3fff} << 16);
}

bool falcon_model::receive(const std::vector<uint8_t>& frame) {
	uint64_t ring = rx_ring();
	if (!link_up || !ring || (rx_head & (RING - 1)) == rx_posted)
		return false;
	uint64_t d;
	if (!dma_read(ring + (rx_head & (RING - 1)) * 8, &d, 8))
		return false;
	// The top 16 bits are the buffer size. A larger frame is dropped with no event and the
	// descriptor stays for the next one, yet the result is true.
	if (frame.size() > (d >> 48))
		return true;
	dma_write(d & 0xffffffffffffull, frame.data(), frame.size());
	return rx_event(static_cast<uint32_t>(frame.size()));
}

} // namespace hw_test
