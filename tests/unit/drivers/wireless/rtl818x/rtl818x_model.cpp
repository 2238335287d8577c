// The RTL8180/RTL8185 model (see the header).  Register offsets, bits and
// layouts are the adapter documentation's, written out here.
#include "rtl818x_model.h"

#include <cstring>

#include "drivers/bus/pci.h"
#include "drivers/net/spi_bit.h"
#include "harness/low_dma.h"

namespace hw_test {

namespace {

// Ports.
constexpr uint16_t MAC0 = 0x00, TX_RING = 0x24, CMD = 0x37, INT_STATUS = 0x3e, TX_CONF = 0x40, RX_CONF = 0x44,
		   EE_CMD = 0x50, CONFIG2 = 0x53, ANAPARAM = 0x54, CONFIG3 = 0x59, CONFIG4 = 0x5a, ANAPARAM2 = 0x60,
		   PHY = 0x7c, PHY_BACK = 0x7e, PINS_OUT = 0x80, PINS_ENABLE = 0x82, PINS_INPUT = 0x86, TX_POLL = 0xd9,
		   RX_RING = 0xe4;
// Command bits, EEPROM command modes and lines.
constexpr uint8_t CMD_RESET = 0x10, CMD_RX = 0x08, CMD_TX = 0x04;
// Both mode bits together mean configuration write enable, so a mode is tested by masking with
// EE_MODE and comparing; a plain AND with EE_PROGRAM would also match EE_CONFIG.
constexpr uint8_t EE_MODE = 0xc0, EE_CONFIG = 0xc0, EE_PROGRAM = 0x80, EE_LOAD = 0x40;
// In and out are seen from the EEPROM: EE_DATA_IN feeds its MOSI line, EE_DATA_OUT carries its
// MISO line back to the host.
constexpr uint8_t EE_CLOCK = 0x04, EE_DATA_IN = 0x02, EE_DATA_OUT = 0x01, EE_SELECT = 0x08;
// Descriptor flags.
constexpr uint32_t OWN = 0x80000000u, EOR = 0x40000000u, FIRST = 0x20000000u, LAST = 0x10000000u, SENT = 0x8000;
// OWN plus the buffer length RX_BUF in the low bits; the two constants have to change together.
constexpr uint32_t ARMED = 0x80000930u;
constexpr size_t RX_BUF = 0x930;

// Mirrors the low four bits, bit 0 to bit 3 and bit 1 to bit 2: 0x1 gives 0x8, 0xb gives 0xd.
// Higher bits of n are ignored.
uint32_t rev4(uint32_t n) { return (n & 1) << 3 | (n & 2) << 1 | (n & 4) >> 1 | (n & 8) >> 3; }

// The FCS of an 802.11 frame: the reflected CRC-32, started from all ones and inverted at the end.
// The subtraction makes an all-ones mask when the low bit is set, so the polynomial goes in
// without a branch.
uint32_t crc32(const uint8_t* data, size_t len) {
	uint32_t crc = 0xffffffffu;
	for (size_t i = 0; i < len; i++) {
		crc ^= data[i];
		for (int k = 0; k < 8; k++)
			crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
	}
	return ~crc;
}

} // namespace

// reset_chip() carries TX_CONF and RX_CONF over, so the version and the EEPROM size bit stored
// after it survive later resets too. The ports are mapped last, which keeps this setup out of
// io_writes. The constructor's own reset counts in resets.
rtl818x_model::rtl818x_model(uint16_t vendor, uint16_t device, uint32_t hw_version, uint8_t rf, bool big_eeprom)
	: rf_type(rf) {
	fn = nimb::host_pci_add(nimb::PCI_BUSDEVFN(0, 0, 7, 0), vendor, device, 0x028000, 0);
	nimb::host_pci_set_bar(fn, 0, IO_BASE | nimb::PCI_BASE_ADDRESS_SPACE_IO, 0x100);
	if (big_eeprom) {
		eeprom.memory.assign(256, 0xffff);
		eeprom.address_bits = 8;
	}
	reset_chip();
	store(TX_CONF, 4, hw_version);
	store(RX_CONF, 4, big_eeprom ? 0x40 : 0);
	handler = { io_read, io_write, this };
	nimb::host_io_map_ports(IO_BASE, 0x100, &handler);
}

// The handler holds a pointer to this object, so it has to be unmapped before the object goes.
rtl818x_model::~rtl818x_model() { nimb::host_io_unmap(&handler); }

void rtl818x_model::load_defaults(const uint8_t (&mac)[6]) {
	for (uint16_t& w : eeprom.memory)
		w = 0;
	set_word(6, rf_type);
	// Two address bytes go into a word, the first in the low byte: 00 e0 becomes 0xe000.
	for (unsigned int i = 0; i < 3; i++)
		set_word(7 + i, static_cast<uint16_t>(mac[2 * i] | mac[2 * i + 1] << 8));
	set_word(0x0d, 0x1234);
	set_word(0x0e, 0x8765);
	set_word(0x17, 0x0500);
	set_word(0x19, 0);
	for (unsigned int i = 0; i < 7; i++) {
		set_word(0x10 + i, 0x0a0a);
		set_word(0x20 + i, 0x1010);
	}
}

// Clears the ports except the two configuration words, and forgets the rings. With a ring base of
// 0 transmit() and next_rx() do nothing until the driver writes the ring addresses again. EEPROM,
// baseband and radio contents stay.
void rtl818x_model::reset_chip() {
	resets++;
	uint32_t tx_conf = reg32(TX_CONF), rx_conf = reg32(RX_CONF);
	std::memset(ports, 0, sizeof(ports));
	store(TX_CONF, 4, tx_conf);
	store(RX_CONF, 4, rx_conf);
	rx_ring = tx_ring = 0;
	rx_index = tx_index = 0;
}

// Little-endian, lowest byte at the lowest offset; bytes past the end of the port array are
// dropped.
void rtl818x_model::store(uint16_t offset, unsigned int width, uint32_t value) {
	for (unsigned int i = 0; i < width && offset + i < sizeof(ports); i++)
		ports[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t rtl818x_model::io_read(void* context, uint64_t offset, unsigned int width) {
	return static_cast<rtl818x_model*>(context)->read(static_cast<uint16_t>(offset), width);
}

void rtl818x_model::io_write(void* context, uint64_t offset, unsigned int width, uint64_t value) {
	static_cast<rtl818x_model*>(context)->write(static_cast<uint16_t>(offset), width, static_cast<uint32_t>(value));
}

uint64_t rtl818x_model::read(uint16_t offset, unsigned int width) {
	if (offset == EE_CMD && width == 1) {
		uint8_t v = ports[EE_CMD];
		// The data bit shows the EEPROM's output line in program mode; in the other modes the byte
		// last stored comes back unchanged.
		if ((v & EE_MODE) == EE_PROGRAM)
			v = static_cast<uint8_t>((v & ~EE_DATA_OUT) | (eeprom.get(nimb::SPI_BIT_MISO) ? EE_DATA_OUT : 0));
		return v;
	}
	if (offset == PINS_INPUT)
		return tw_drive ? 0x0002 : 0;
	uint64_t v = 0;
	for (unsigned int i = 0; i < width && offset + i < sizeof(ports); i++)
		v |= static_cast<uint64_t>(ports[offset + i]) << (8 * i);
	return v;
}

// A broken rule is recorded in violations, but the write still takes effect. The rules look at the
// state before this write, so the enabling write has to come first, on its own.
void rtl818x_model::write(uint16_t offset, unsigned int width, uint32_t value) {
	io_writes.push_back({ offset, width, value });
	bool config_enabled = (ports[EE_CMD] & EE_MODE) == EE_CONFIG;
	if (offset < MAC0 + 6 && !config_enabled)
		violations.push_back("MAC address written without configuration write enable");
	if ((offset == CONFIG2 || offset == CONFIG4) && !config_enabled)
		violations.push_back("configuration 2 or 4 written without configuration write enable");
	// Two enables are needed at once: configuration mode in EE_CMD and bit 0x40 in CONFIG3.
	if ((offset == ANAPARAM || offset == ANAPARAM2) && !(config_enabled && (ports[CONFIG3] & 0x40)))
		violations.push_back("analog parameters written without their write enable");
	switch (offset) {
	case CMD: {
		uint8_t v = static_cast<uint8_t>(value);
		// The receive and transmit bits stick once set: with 0x0c on, writing 0 leaves 0x0c and
		// writing the reset bit gives 0x1c. This comes before the reset test, so no reset happens.
		if (never_stops) {
			// Neither the command nor a reset turns it off.
			ports[CMD] = v | (ports[CMD] & (CMD_RX | CMD_TX));
			return;
		}
		if (v & CMD_RESET) {
			// The reset bit stays readable, so a driver that waits for it to clear runs into its
			// timeout. A normal reset zeroes the port within the write.
			if (reset_stuck) {
				ports[CMD] = v;
				return;
			}
			reset_chip();
			return;
		}
		ports[CMD] = v;
		return;
	}
	case INT_STATUS:
		// Writing a one clears that bit: 0x0041 pending and 0x0001 written leaves 0x0040.
		store(INT_STATUS, 2, reg16(INT_STATUS) & ~value);
		return;
	case EE_CMD: {
		uint8_t v = static_cast<uint8_t>(value);
		if ((v & EE_MODE) == EE_LOAD) {
			// The chip reloads its configuration and returns to normal.
			ports[EE_CMD] = 0;
			return;
		}
		ports[EE_CMD] = v;
		if ((v & EE_MODE) == EE_PROGRAM)
			eeprom_lines(v);
		return;
	}
	case TX_POLL:
		if (value != 0x20)
			violations.push_back("transmit poll other than the normal queue");
		// The frames go out inside this write, so their descriptors are already completed when it
		// returns.
		store(offset, width, value);
		transmit();
		return;
	case RX_RING:
	case TX_RING:
		if (width != 4 || (value & 0xff))
			violations.push_back("ring address not a 256-byte aligned 32-bit write");
		// A new base also puts the chip back at descriptor 0, so the driver has to start from its
		// own first descriptor too.
		store(offset, 4, value);
		(offset == RX_RING ? rx_ring : tx_ring) = value;
		(offset == RX_RING ? rx_index : tx_index) = 0;
		return;
	case PHY:
		// The store has to come before phy(): the four bytes from 0x7c cover PHY_BACK at 0x7e, and
		// the result phy() leaves there would be overwritten.
		store(offset, width, value);
		if (width == 4)
			phy(value);
		else
			violations.push_back("baseband word not written as 32 bits");
		return;
	case PINS_OUT:
		store(offset, width, value);
		// For the rtl8225 these are live lines, followed edge by edge. For the other radios this
		// is just the low half of a word, kept until PINS_ENABLE brings the high half.
		if (rf_type == 9)
			pins(static_cast<uint16_t>(value));
		else
			rf_low = static_cast<uint16_t>(value);
		return;
	case PINS_ENABLE:
		store(offset, width, value);
		// This write completes a 32-bit radio word, so PINS_OUT has to be written first. For the
		// rtl8225, releasing the data pin after exactly five bits turns the transfer into a read.
		if (rf_type != 9)
			rf_word(value << 16 | rf_low);
		else if (tw_active && tw_bits == 5 && !(value & 1))
			tw_turned = true;
		return;
	default:
		store(offset, width, value);
	}
}

void rtl818x_model::eeprom_lines(uint8_t v) {
	// Select, then data, then clock: when one write changes data and clock together, the EEPROM
	// sees the new data before the edge.
	eeprom.set(nimb::SPI_BIT_SS(0), v & EE_SELECT);
	eeprom.set(nimb::SPI_BIT_MOSI, v & EE_DATA_IN);
	eeprom.set(nimb::SPI_BIT_SCLK, v & EE_CLOCK);
}

// Tuning words: GCT register 0x0b takes n - 1, MAX2820 register 3 takes
// 12 + 5 (n - 1) (84 for 14), SA2400 register 0 a word per channel,
// rtl8225 register 7 0x085c + 0x80 (n - 1) (0x0f72 for 14).
void rtl818x_model::tuned(unsigned int reg, uint32_t value) {
	static const uint32_t sa2400[14] = { 0x96c, 0x80970, 0x100974, 0x180978, 0x980, 0x80984, 0x100988, 0x18098c,
		0x994, 0x80998, 0x10099c, 0x1809a0, 0x9a8, 0x9b4 };
	// A value that matches no channel leaves the channel as it was, so other writes to the tuning
	// register do no harm to it.
	switch (rf_type) {
	case 5:
		if (reg == 0x0b && value < 14)
			channel = value + 1;
		return;
	case 4:
		// Channel 14 is off the 5-step grid, so it is matched alone: 37 gives (37 - 12) / 5 + 1 =
		// 6, 72 gives 13, and 77 is not taken.
		if (reg == 3 && value == 84)
			channel = 14;
		else if (reg == 3 && value >= 12 && value <= 72 && (value - 12) % 5 == 0)
			channel = (value - 12) / 5 + 1;
		return;
	case 3:
		for (unsigned int i = 0; reg == 0 && i < 14; i++)
			if (sa2400[i] == value)
				channel = i + 1;
		return;
	case 9:
		// Inside the grid 0x0adc gives 0x280 / 0x80 + 1 = 6, and 0x0e5c gives 13, the last one.
		if (reg == 7 && value == 0x0f72)
			channel = 14;
		else if (reg == 7 && value >= 0x085c && value <= 0x0e5c && (value - 0x085c) % 0x80 == 0)
			channel = (value - 0x085c) / 0x80 + 1;
		return;
	}
}

void rtl818x_model::rf_word(uint32_t word) {
	rf_words.push_back(word);
	switch (rf_type) {
	case 5:	// GCT: 0x9 in the top nibble, nibbles reversed.
		if ((word >> 28) != 0x9 || (word & 0x00fe0000))
			violations.push_back("GCT word with wrong fixed bits");
		// Bit 16 is the register's lowest bit and the reversed nibble at bit 12 the four above it.
		// Channel 6 (register 0x0b, value 5) arrives as 0x9001aa00: 1 | 5 << 1 is 0x0b, and the
		// nibble 0xa at bit 8 reverses to 5.
		rf_writes.push_back({ ((word >> 16) & 1) | rev4((word >> 12) & 0xf) << 1,
			rev4((word >> 24) & 0xf) << 12 | rev4((word >> 8) & 0xf) | rev4((word >> 4) & 0xf) << 4 |
				rev4(word & 0xf) << 8 });
		tuned(rf_writes.back().reg, rf_writes.back().value);
		return;
	case 4:	// Maxim: 0x9 + value nibble, register, value bits 4-11.
		if ((word >> 28) != 0x9 || (word & 0x00ff0000))
			violations.push_back("MAX2820 word with wrong fixed bits");
		// The value's low nibble sits at bit 24 and its upper eight bits at bit 0: 0x95000302 is
		// register 3 with 0x25, or 37, which is channel 6.
		rf_writes.push_back({ (word >> 8) & 0xff, ((word >> 24) & 0xf) | (word & 0xff) << 4 });
		tuned(rf_writes.back().reg, rf_writes.back().value);
		return;
	case 3:	// Philips: 0xb, register, 24-bit value.
		if ((word >> 28) != 0xb)
			violations.push_back("SA2400 word with wrong fixed bits");
		rf_writes.push_back({ (word >> 24) & 0xf, word & 0xffffff });
		tuned(rf_writes.back().reg, rf_writes.back().value);
		return;
	default:
		violations.push_back("RF word to a radio that takes none");
		return;
	}
}

// The rtl8225 line: bit 2 select (low while a word goes), bit 1 clock,
// bit 0 data, taken at every clock edge while the host drives the data
// pin; a read turns the data pin round after five address bits and the
// radio puts one result bit out at each rising edge, most significant of
// twelve first.
void rtl818x_model::pins(uint16_t value) {
	// Edges are found by comparing with the previous write, so pins_out is updated before any of
	// the returns below.
	bool sel_old = pins_out & 4, sel_new = value & 4;
	bool clk_old = pins_out & 2, clk_new = value & 2;
	pins_out = value;
	// Select going low starts a word and clears what an earlier one left; a clock change in the
	// same write is not counted.
	if (sel_old && !sel_new) {
		tw_active = true;
		tw_turned = false;
		tw_bits = tw_rises = 0;
		tw_shift = 0;
		tw_drive = false;
		return;
	}
	if (!sel_old && sel_new) {
		if (tw_active && tw_turned) {
			rf_reads++;
		} else if (tw_active && tw_bits == 16) {
			// The register is in the last four bits shifted in, the value in the twelve before:
			// 0xadc7 writes 0x0adc to register 7. The value is kept in rf_regs for later reads.
			rf_words.push_back(tw_shift);
			unsigned int reg = tw_shift & 0xf;
			rf_writes.push_back({ reg, tw_shift >> 4 });
			rf_regs[reg] = static_cast<uint16_t>(tw_shift >> 4);
			tuned(reg, tw_shift >> 4);
		} else if (tw_active && tw_bits) {
			// Select going low and high again without a bit between is accepted.
			violations.push_back("rtl8225 word of other than 16 bits");
		}
		tw_active = false;
		tw_drive = false;
		return;
	}
	if (!tw_active || clk_old == clk_new)
		return;
	if (!tw_turned) {
		// Both clock edges take a bit here, but just while the host drives the data pin.
		if (reg16(PINS_ENABLE) & 1) {
			tw_shift = tw_shift << 1 | (value & 1);
			tw_bits++;
		}
	} else if (clk_new) {
		// The first rising edge puts out bit 11, the twelfth bit 0, and later ones give 0. The
		// host sees the bit through PINS_INPUT.
		int bit = 11 - static_cast<int>(tw_rises++);
		tw_drive = bit >= 0 && ((rf_regs[tw_shift & 0xf] >> bit) & 1);
	}
}

// Bit 24 picks the register bank, bit 7 makes it a write, bits 8 to 15 hold the value. 0x01005a90
// puts 0x5a into register 0x10 of bank 1 and 0x01000010 reads it. PHY_BACK holds the result in
// either case.
void rtl818x_model::phy(uint32_t word) {
	bool cck = word & 0x01000000u;
	unsigned int reg = word & 0x7f;
	if (word & 0x80) {
		uint8_t value = static_cast<uint8_t>(word >> 8);
		bb[cck][reg] = value;
		bb_writes.push_back({ cck, reg, value });
		ports[PHY_BACK] = value;
	} else {
		ports[PHY_BACK] = bb[cck][reg];
	}
}

bool rtl818x_model::desc_read(uint32_t address, void* out, size_t len) {
	return low_dma_read(address, out, len, dma_faults);
}

bool rtl818x_model::desc_write(uint32_t address, const void* in, size_t len) {
	return low_dma_write(address, in, len, dma_faults);
}

void rtl818x_model::transmit() {
	if (!(ports[CMD] & CMD_TX) || !tx_ring || tx_hold)
		return;
	// One round of the eight descriptors at most, so a ring that stays owned by the chip cannot
	// loop forever. A failed DMA read leaves tx_index where it is, and the next poll tries the
	// same descriptor.
	for (unsigned int n = 0; n < 8; n++) {
		uint32_t at = tx_ring + 32 * tx_index;
		uint8_t d[32];
		if (!desc_read(at, d, sizeof(d)))
			return;
		uint32_t flags, buffer, frame_len, next;
		uint16_t rts, plcp;
		std::memcpy(&flags, d, 4);
		std::memcpy(&rts, d + 4, 2);
		std::memcpy(&plcp, d + 6, 2);
		std::memcpy(&buffer, d + 8, 4);
		std::memcpy(&frame_len, d + 12, 4);
		std::memcpy(&next, d + 16, 4);
		if (!(flags & OWN))
			return;
		if (!(flags & FIRST) || !(flags & LAST))
			violations.push_back("transmit descriptor not first and last segment");
		if ((flags & 0xfff) != frame_len)
			violations.push_back("transmit descriptor length differs from the frame length");
		if (d[21] != 4 || d[23] != 0)
			violations.push_back("transmit descriptor bytes 21 and 23 not 4 and 0");
		// The last descriptor has to point back to the ring's base.
		if (next != tx_ring + 32 * ((tx_index + 1) % 8))
			violations.push_back("transmit descriptor next pointer off the ring");
		// The length comes from guest memory; masking it to twelve bits bounds the buffer at 4095
		// bytes.
		std::vector<uint8_t> data(frame_len & 0xfff);
		if (!desc_read(buffer, data.data(), data.size()))
			return;
		sent.push_back({ data, flags, rts, plcp });
		// Gives the descriptor back: OWN goes, the other upper flags stay, and the low half now
		// holds the result and the retry count in place of the length.
		uint32_t done = (flags & 0x7fff0000u) | (tx_fail ? 0 : SENT) | tx_retries;
		desc_write(at, &done, 4);
		store(INT_STATUS, 2, reg16(INT_STATUS) | (tx_fail ? 0x0080 : 0x0040));
		tx_index = (tx_index + 1) % 8;
	}
}

// Looks at a descriptor without counting a DMA fault; an address that does not translate reads as
// 0, which is a descriptor the chip does not own.
uint32_t rtl818x_model::rx_flags(unsigned int i) const {
	uint32_t flags = 0;
	if (void* p = low_dma_translate(rx_ring + 16 * i, 4))
		std::memcpy(&flags, p, 4);
	return flags;
}

uint32_t rtl818x_model::rx_buffer(unsigned int i) const {
	uint32_t buffer = 0;
	if (void* p = low_dma_translate(rx_ring + 16 * i + 8, 4))
		std::memcpy(&buffer, p, 4);
	return buffer;
}

// The next receive descriptor if the chip owns it (checking how it was
// armed): its address and buffer.
bool rtl818x_model::next_rx(uint32_t* at, uint32_t* buffer, uint32_t* armed) {
	if (!rx_on() || !rx_ring)
		return false;
	*at = rx_ring + 16 * rx_index;
	uint8_t d[16];
	if (!desc_read(*at, d, sizeof(d)))
		return false;
	std::memcpy(armed, d, 4);
	std::memcpy(buffer, d + 8, 4);
	// The driver has not armed this one, so the frame is lost and counted; rx_index stays, and the
	// next frame tries the same descriptor.
	if (!(*armed & OWN)) {
		rx_dropped++;
		return false;
	}
	// The whole word has to match: 0x80000930, or 0xc0000930 for the eighth with its end-of-ring
	// bit.
	if (*armed != (ARMED | (rx_index == 7 ? EOR : 0)))
		violations.push_back("receive descriptor armed with the wrong flags");
	return true;
}

// Status, then flags (which hand the descriptor back), the interrupt, the
// next descriptor.
void rtl818x_model::complete_rx(uint32_t at, uint32_t flags, uint32_t status, uint32_t armed) {
	desc_write(at + 4, &status, 4);
	desc_write(at, &flags, 4);
	store(INT_STATUS, 2, reg16(INT_STATUS) | 0x0001);
	// The wrap follows the flags read before the write-back, because the ones just written may
	// lack EOR.
	rx_index = (armed & EOR) ? 0 : (rx_index + 1) % 8;
}

// Completes a descriptor with flags and status of the test's choosing; OWN alone is taken out, and
// EOR is not added. The filler is cut to the buffer size, so even a length field that claims more
// writes no further.
bool rtl818x_model::write_back(uint32_t flags, uint32_t status, size_t fill) {
	uint32_t at, buffer, armed;
	if (!next_rx(&at, &buffer, &armed))
		return false;
	std::vector<uint8_t> data(fill < RX_BUF ? fill : RX_BUF, 0x5a);
	desc_write(buffer, data.data(), data.size());
	complete_rx(at, flags & ~OWN, status, armed);
	return true;
}

bool rtl818x_model::receive(const std::vector<uint8_t>& frame, unsigned int rate_code, unsigned int signal) {
	std::vector<uint8_t> data = frame;
	// The FCS goes behind the frame, low byte first, and counts in the length reported to the
	// driver.
	uint32_t crc = crc32(frame.data(), frame.size());
	for (int i = 0; i < 4; i++)
		data.push_back(static_cast<uint8_t>(crc >> (8 * i)));
	uint32_t at, buffer, armed;
	// The size is tested first, so a frame over 2348 bytes (2352 less the FCS) touches no
	// descriptor and does not count in rx_dropped.
	if (data.size() > RX_BUF || !next_rx(&at, &buffer, &armed))
		return false;
	desc_write(buffer, data.data(), data.size());
	// A 100-byte frame at rate code 0 and signal 40 gives flags 0x68 (104 with the FCS) and status
	// 0x2800. OWN is absent, which hands the descriptor to the driver.
	complete_rx(at, static_cast<uint32_t>(data.size()) | (rate_code & 0xf) << 20 | (armed & EOR),
		(signal & 0x7f) << 8, armed);
	return true;
}

} // namespace hw_test
