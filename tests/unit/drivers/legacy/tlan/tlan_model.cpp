/*
 * Plays the adapter behind its I/O ports, so that the driver's port accesses are answered as by
 * hardware. Internal registers are reached through an address and a data port, and one of them
 * carries the serial lines of the EEPROM and the PHYs. A go command, written after the list
 * address, starts a channel: transmit lists are walked at once and their frames kept in `sent`,
 * while receive lists wait for a test to call receive() or write_back(). Driver mistakes in lists,
 * port use or start-up order are noted in `violations` and the work goes on.
 */
#include "tlan_model.h"

#include <algorithm>
#include <cstring>

#include "drivers/bus/pci.h"
#include "drivers/net/i2c_bit.h"
#include "drivers/net/mii.h"
#include "harness/low_dma.h"

namespace hw_test {

namespace {

// Ports, internal registers, bits and list words, as the adapter
// documents them.
constexpr uint32_t HOST_CMD = 0x0, CH_PARM = 0x4, DIO_ADR = 0x8, HOST_INT = 0xa, DIO_DATA = 0xc;
constexpr uint8_t NET_CMD = 0x00, NET_SIO = 0x01, NET_CONFIG = 0x04, REVISION = 0x0c, AREG0 = 0x10, HASH1 = 0x28,
		  HASH2 = 0x2c, MAX_RX = 0x46, INT_DIS = 0x48;
constexpr uint8_t SIO_ECLOK = 0x40, SIO_ETXEN = 0x20, SIO_EDATA = 0x10, SIO_NMRST = 0x08, SIO_MCLK = 0x04,
		  SIO_MTXEN = 0x02, SIO_MDATA = 0x01;
constexpr uint32_t GO = 0x80000000, ACK = 0x20000000, RX_CHANNEL = 0x00080000, AD_RST = 0x8000;
constexpr uint16_t FRAME_COMPLETE = 0x4000, READY = 0x3000, EOC = 0x0800;
// A list is 88 bytes, or 22 words, and is read whole, though only its first six words are looked
// at.
constexpr size_t LIST = 88, BUFFER = 1600;

struct list_words {
	uint32_t forward;
	uint16_t status, size;
	uint32_t count0, address0, count1, address1;
};

list_words decode(const uint32_t* l) {
	// Word 1 holds the status in its low half and the size in its high half: 0x00643000 is a ready
	// list of 100 bytes.
	return { l[0], static_cast<uint16_t>(l[1]), static_cast<uint16_t>(l[1] >> 16), l[2], l[3], l[4], l[5] };
}

} // namespace

tlan_model::tlan_model(uint16_t vendor, uint16_t device, uint8_t revision) {
	fn = nimb::host_pci_add(nimb::PCI_BUSDEVFN(0, 0, 11, 0), vendor, device, 0x020000, 0);
	nimb::host_pci_set_bar(fn, 0, IO_BASE | nimb::PCI_BASE_ADDRESS_SPACE_IO, IO_SIZE);
	// The handler carries a plain pointer to this object, so the destructor has to unmap it.
	handler = { io_read, io_write, this };
	// Port 0x80, the PC's customary delay port, gets a handler of its own that reads 0xff and
	// drops writes.
	delay_handler = { [](void*, uint64_t, unsigned int) -> uint64_t { return 0xff; },
		[](void*, uint64_t, unsigned int, uint64_t) {}, nullptr };
	nimb::host_io_map_ports(IO_BASE, IO_SIZE, &handler);
	nimb::host_io_map_ports(0x80, 1, &delay_handler);
	// Set directly, because io_write() refuses writes to the revision.
	dio[REVISION] = revision;
	set_mac_offset(0x83);
}

tlan_model::~tlan_model() {
	nimb::host_io_unmap(&handler);
	nimb::host_io_unmap(&delay_handler);
}

void tlan_model::set_mac_offset(uint8_t offset) {
	mac_offset = offset;
	// Wipes the whole EEPROM first, so a second call moves the MAC and leaves no copy at the old
	// offset.
	std::fill(eeprom.memory.begin(), eeprom.memory.end(), 0xff);
	for (unsigned int i = 0; i < 6; i++)
		eeprom.memory[(offset + i) & 0xff] = mac[i];
}

phy_model* tlan_model::add_phy(unsigned int address, uint16_t advertise, uint16_t partner) {
	auto phy = std::make_unique<phy_model>();
	phy->address = address;
	phy->regs[0] = 0x3000;
	phy->regs[1] = 0x7809;
	phy->regs[2] = 0x0015;
	phy->regs[3] = 0xf410;
	phy->regs[4] = advertise;
	phy->regs[5] = partner;
	phys.push_back(std::move(phy));
	// Applies the present cable state to the new PHY too: with the link up, 0x7809 becomes 0x782d.
	set_link(link);
	// The PHY is held by a unique_ptr, so this pointer survives later growth of the vector.
	return phys.back().get();
}

void tlan_model::set_link(bool up) {
	link = up;
	// 0x24 is link up (0x04) and autonegotiation complete (0x20); the other status bits are kept.
	// transmit() also looks at `link` and loses frames while it is down.
	for (auto& phy : phys)
		phy->regs[1] = static_cast<uint16_t>(up ? phy->regs[1] | 0x24 : phy->regs[1] & ~0x24);
}

uint32_t tlan_model::dio32(uint8_t address) const {
	uint32_t v = 0;
	for (unsigned int i = 0; i < 4; i++)
		v |= static_cast<uint32_t>(dio[(address + i) & 0xff]) << (8 * i);
	return v;
}

bool tlan_model::dma_read(uint64_t address, void* out, size_t length) {
	return low_dma_read(address, out, length, dma_faults);
}

bool tlan_model::dma_write(uint64_t address, const void* in, size_t length) {
	return low_dma_write(address, in, length, dma_faults);
}

bool tlan_model::accepts(const std::vector<uint8_t>& frame) const {
	if (frame.size() < 14)
		return false;
	// The lowest bit of the first byte marks a group address. Broadcast always passes; for other
	// multicast no hash is computed, and any nonzero hash word lets it in.
	if (frame[0] & 1)
		return std::all_of(frame.begin(), frame.begin() + 6, [](uint8_t b) { return b == 0xff; }) ||
			dio32(HASH1) || dio32(HASH2);
	return std::equal(frame.begin(), frame.begin() + 6, dio + AREG0);
}

bool tlan_model::rx_list(uint32_t* l) {
	if (!rx_on || !dma_read(rx_cur, l, LIST))
		return false;
	list_words w = decode(l);
	// READY is the driver's mark that the list is free for the adapter. Anything else means the
	// driver still owns it, and the caller reports false.
	if (w.status != READY)
		return false;
	// A re-armed list must again have the full buffer size, one fragment with the last-fragment
	// bit, and an empty second fragment. A mismatch is noted, but the list is still used.
	if (w.size != BUFFER || w.count0 != (0x80000000u | BUFFER) || w.count1 || w.address1)
		violation("receive list words");
	return true;
}

void tlan_model::rx_complete(uint16_t status, uint16_t size) {
	uint32_t l[LIST / 4];
	dma_read(rx_cur, l, LIST);
	uint32_t next = l[0];
	uint32_t n[LIST / 4] = {};
	// The next list is examined before this one is finished, since the status written now must say
	// whether the channel ends here.
	bool next_ready = next && dma_read(next, n, LIST) && decode(n).status == READY;
	if (!next_ready)
		status |= EOC;
	// Status and size go back in one word, leaving the forward pointer and fragments alone: 100
	// bytes complete is 0x00644000.
	uint32_t word = static_cast<uint32_t>(size) << 16 | status;
	dma_write(rx_cur + 4, &word, 4);
	host_int = 0x0004;
	rx_cur = next;
	// Out of ready lists, the receiver stops until the driver gives a new receive go; re-arming a
	// list is not enough.
	if (!next_ready)
		rx_on = false;
}

bool tlan_model::receive(const std::vector<uint8_t>& frame) {
	uint32_t l[LIST / 4];
	if (!rx_list(l))
		return false;
	// True means the frame was taken off the wire, not that it was stored. A refused or oversized
	// frame uses up no list.
	if (!accepts(frame))
		return true;
	if (frame.size() > BUFFER)
		return true;
	dma_write(l[3], frame.data(), frame.size());
	rx_complete(FRAME_COMPLETE, static_cast<uint16_t>(frame.size()));
	return true;
}

bool tlan_model::write_back(uint16_t status, uint16_t frame_size, size_t fill) {
	uint32_t l[LIST / 4];
	if (!rx_list(l))
		return false;
	// Status and size are passed on as given, without the address filter, but the data is cut to
	// the buffer, so a false size does not make the model itself overrun memory.
	std::vector<uint8_t> data(std::min(fill, BUFFER), 0xee);
	dma_write(l[3], data.data(), data.size());
	rx_complete(status, frame_size);
	return true;
}

void tlan_model::transmit() {
	// At most eight lists for one go, which bounds the walk whatever the forward pointers say.
	// With `hold_tx` the list stays ready and uncompleted.
	for (unsigned int n = 0; n < 8 && !hold_tx && tx_cur; n++) {
		uint32_t l[LIST / 4];
		if (!dma_read(tx_cur, l, LIST))
			return;
		list_words w = decode(l);
		if (w.status != READY)
			return;
		// Frames under 60 bytes count as a fault because padding is left to the driver.
		if (w.size < 60 || w.size > BUFFER || w.count0 != (0x80000000u | w.size) || w.count1 || w.address1)
			violation("transmit list words");
		std::vector<uint8_t> data(std::min<size_t>(w.size, BUFFER));
		dma_read(w.address0, data.data(), data.size());
		// Without a cable the frame is lost, yet its list is completed as usual.
		if (link)
			sent.push_back(data);
		// The last list of a chain ends the channel, so a single frame comes back as 0x4800. Two
		// bytes are written, so the size stays.
		uint16_t status = static_cast<uint16_t>(FRAME_COMPLETE | (w.forward ? 0 : EOC));
		dma_write(tx_cur + 4, &status, 2);
		tx_cur = w.forward;
	}
}

void tlan_model::host_command(uint32_t value, unsigned int width) {
	if (width == 4)
		host_cmds.push_back(value);
	// A reset forgets the start-up steps seen so far, so the driver must repeat them before the
	// next receive go. The resetting write itself is not recorded among the commands after it.
	if (value & AD_RST) {
		resets++;
		rx_on = false;
		tx_cur = 0;
		zero_words = 0;
		reset_sequence_seen = false;
		cmd_since_reset.clear();
		dio[NET_SIO] = 0;
	} else if (width == 4) {
		cmd_since_reset.push_back(value);
	}
	if (width == 4 && (value & GO)) {
		if (value & RX_CHANNEL) {
			rx_gos++;
			// The parameter port is used only if written since the last go. Otherwise the receiver
			// carries on at the list it had reached.
			if (parm_fresh)
				rx_cur = ch_parm;
			static constexpr uint32_t after_reset[] = { 0x403f, 0x2000 };
			// The two commands must be adjacent; another 32-bit command between them breaks the
			// match.
			bool sequence = std::search(cmd_since_reset.begin(), cmd_since_reset.end(), std::begin(after_reset),
						std::end(after_reset)) != cmd_since_reset.end();
			if (!sequence || zero_words < 8 || !reset_sequence_seen || !(dio[NET_SIO] & SIO_NMRST) ||
				(dio[REVISION] >= 0x30 && dio[INT_DIS] != 5))
				violation("receiver started without the reset sequence");
			// Bit 0x04 of the network command may be set or clear; the others must be exactly
			// 0xc0.
			if (!std::equal(mac, mac + 6, dio + AREG0) || (dio[NET_CMD] & ~0x04) != 0xc0 ||
				dio16(MAX_RX) != 0x600)
				violation("receiver started before station address, network command and frame size");
			rx_on = true;
		} else {
			tx_gos++;
			if (parm_fresh)
				tx_cur = ch_parm;
			transmit();
		}
		parm_fresh = false;
	}
	// The go, acknowledge, count and reset bits do not stay.
	uint32_t kept = value & ~(GO | ACK | 0xffu | AD_RST);
	if (width == 4)
		host_cmd = kept;
	else if (width == 2)
		host_cmd = (host_cmd & 0xffff0000u) | (kept & 0xffff);
}

void tlan_model::sio_write(uint8_t value) {
	uint8_t was = dio[NET_SIO];
	dio[NET_SIO] = value;
	// With the driver's output off, the data line floats high as on a real I2C bus.
	bool sda = (value & SIO_ETXEN) ? (value & SIO_EDATA) : true;
	bool sda_was = (was & SIO_ETXEN) ? (was & SIO_EDATA) : true;
	// Data is passed on before the clock, so a write that changes both does not present the old
	// bit at the clock edge.
	if (sda != sda_was)
		eeprom.set(nimb::I2C_BIT_SDA, sda);
	if ((value ^ was) & SIO_ECLOK)
		eeprom.set(nimb::I2C_BIT_SCL, value & SIO_ECLOK);
	if (((value ^ was) & SIO_MCLK) || (value & SIO_MTXEN))
		mdio_touched = true;
	for (auto& phy : phys) {
		// Drive and data come before the clock for the same reason: a PHY takes its bit at the
		// clock edge.
		phy->set(nimb::MII_BIT_DRIVE, value & SIO_MTXEN);
		phy->set(nimb::MII_BIT_MDIO, value & SIO_MDATA);
		phy->set(nimb::MII_BIT_MDC, value & SIO_MCLK);
	}
}

uint8_t tlan_model::sio_read() {
	uint8_t v = dio[NET_SIO];
	if (!(v & SIO_ETXEN))
		v = static_cast<uint8_t>((v & ~SIO_EDATA) | (eeprom.get(nimb::I2C_BIT_SDA) ? SIO_EDATA : 0));
	if (!(v & SIO_MTXEN)) {
		// The PHYs share one line, so any of them can pull it low; with none present it reads 1.
		bool line = true;
		for (auto& phy : phys)
			line = line && phy->get(nimb::MII_BIT_MDIO);
		v = static_cast<uint8_t>((v & ~SIO_MDATA) | (line ? SIO_MDATA : 0));
	}
	return v;
}

uint64_t tlan_model::io_read(void* context, uint64_t offset, unsigned int width) {
	auto* m = static_cast<tlan_model*>(context);
	if (offset == HOST_CMD)
		return width == 4 ? m->host_cmd : m->host_cmd & 0xffff;
	if (offset == CH_PARM)
		return m->ch_parm;
	if (offset == HOST_INT)
		return m->host_int;
	if (offset == DIO_ADR)
		return m->dio_address;
	if (offset >= DIO_DATA) {
		unsigned int k = static_cast<unsigned int>(offset - DIO_DATA);
		// The low address bits choose the data port's byte. A 16-bit access to register 0x46 has
		// to use byte 2, giving base 0x44 + 2. Another byte is noted as a violation, and the
		// access goes where the port offset points.
		unsigned int want = width == 1 ? (m->dio_address & 3) : width == 2 ? (m->dio_address & 2) : 0;
		if (k != want)
			m->violation("internal data read at byte " + std::to_string(k));
		unsigned int base = (m->dio_address & 0xfc) + k;
		uint32_t v = 0;
		for (unsigned int i = 0; i < width; i++) {
			unsigned int a = (base + i) & 0xff;
			uint8_t b = a == NET_SIO ? m->sio_read() : m->dio[a];
			v |= static_cast<uint32_t>(b) << (8 * i);
		}
		return v;
	}
	return 0;
}

void tlan_model::io_write(void* context, uint64_t offset, unsigned int width, uint64_t value) {
	auto* m = static_cast<tlan_model*>(context);
	uint32_t v = static_cast<uint32_t>(value);
	if (offset == HOST_CMD) {
		m->host_command(v, width);
	} else if (offset == HOST_CMD + 1 && width == 1) {
		// Replaces bits 8 to 15 of the stored command without running it, so no go or reset can
		// come from here.
		m->host_cmd = (m->host_cmd & ~0xff00u) | (v & 0xff) << 8;
	} else if (offset == CH_PARM) {
		m->ch_parm = v;
		m->parm_fresh = true;
	} else if (offset == HOST_INT) {
		// Writing a one clears that interrupt bit.
		m->host_int = static_cast<uint16_t>(m->host_int & ~v);
	} else if (offset == DIO_ADR) {
		m->dio_address = static_cast<uint16_t>(v);
	} else if (offset >= DIO_DATA) {
		unsigned int k = static_cast<unsigned int>(offset - DIO_DATA);
		unsigned int want = width == 1 ? (m->dio_address & 3) : width == 2 ? (m->dio_address & 2) : 0;
		if (k != want)
			m->violation("internal data write at byte " + std::to_string(k));
		unsigned int base = (m->dio_address & 0xfc) + k;
		// Registers 0x10 to 0x2c are eight 32-bit words, the number host_command() asks for before
		// a receiver start.
		if (width == 4 && v == 0 && base >= AREG0 && base <= HASH2)
			m->zero_words++;
		// Counts only after the eight zero words, which fixes the order of the two steps.
		if (width == 2 && base == NET_CONFIG && v == 0x680 && m->zero_words >= 8)
			m->reset_sequence_seen = true;
		for (unsigned int i = 0; i < width; i++) {
			unsigned int a = (base + i) & 0xff;
			uint8_t b = static_cast<uint8_t>(v >> (8 * i));
			// The serial register goes through sio_write(), which needs the old value to find the
			// edges and stores the new one itself.
			if (a == NET_SIO)
				m->sio_write(b);
			else if (a != REVISION)
				m->dio[a] = b;
		}
	}
}

} // namespace hw_test
