// Tulip family: chip identification, the station address, serial ROM and
// MII access, the rings and the data path; then the media half: the serial
// ROM's media table, media selection and autonegotiation at probe and at
// every reset.
#include "drivers/legacy/tulip/tulip.h"

#include "core/errno.h"
#include "core/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "drivers/bus/pci.h"
#include "net/ethernet.h"

namespace nimb {

// Polls Tulip network adapters through the legacy adapter wrapper, with all state in one static
// record. The probe maps the PCI id to a chip number, reads the station address and serial ROM,
// allocates the rings, parses the media table, scans for PHYs and sets up the chip, in that order
// because later steps read what earlier ones left in the record. tulip_reset then rebuilds the
// rings and lets tulip_reset_media work out CSR6 before both directions are started. From there
// tulip_poll walks the receive ring, while tulip_transmit sends one frame at a time from
// descriptor 0 and waits for it to come back. Disabling frees the rings once the adapter reports
// itself stopped; otherwise they are set aside and later probes are refused until it has.
FILE_NUMBER(FILENO_tulip);

// The probe clears this record and points nic->driver_priv at it, so probing a second adapter
// overwrites the state of the first.
constinit tulip_state tulip_static = {};

// The position in this array is the chip number: the last argument of TULIP_MATCH indexes it, and
// the probe takes tp->flags from the entry found. Inserting or reordering entries means
// renumbering the match table and the chip constants.
constinit const tulip_chip tulip_chips[TULIP_CHIP_COUNT] = {
	{ "Digital DC21040 Tulip", 0x000 },
	{ "Digital DC21041 Tulip", 0x042 },
	{ "Digital DS21140 Tulip", 0x007 },
	{ "Digital DS21143 Tulip", 0x15b },
	{ "Lite-On 82c168 PNIC", 0x081 },
	{ "Macronix 98713 PMAC", 0x007 },
	{ "Macronix 98715 PMAC", 0x002 },
	{ "Macronix 98725 PMAC", 0x002 },
	{ "ASIX AX88140", 0x227 },
	{ "ASIX AX88141", 0x227 },
	{ "Lite-On PNIC-II", 0x441 },
	{ "ADMtek Comet", 0x021 },
	{ "Compex 9881 PMAC", 0x007 },
	{ "Intel DS21145 Tulip", 0x05b },
	{ "Xircom tulip work-alike", 0x05b },
	{ "SGThomson STE10/100A", 0x021 },
};

// Indexed by port or medium number. The code tests bit 0x02 to set full duplex and bit 0x04 to
// recognise an MII port. Entry 4 is 0x03, for example, so port 4 runs full duplex and is not MII.
constinit const uint8_t tulip_media_cap[18] = {
	0x00, 0x00, 0x00, 0x10, 0x03, 0x13, 0x10, 0x18, 0x1b, 0x04, 0x07, 0x05, 0x00, 0x14, 0x17, 0x14, 0x14, 0x1f,
};

namespace {

// The vendor goes in the low half and the device in the high half: vendor 0x1011 with device
// 0x0019 gives 0x00191011.
constexpr uint32_t pci_id(uint16_t vendor, uint16_t device) {
	return vendor | static_cast<uint32_t>(device) << 16;
}

// The mask of all ones makes the probe compare the whole id. The chip argument must be a valid
// index into tulip_chips, since the probe rejects only negative values.
#define TULIP_MATCH(name, vendor, device, chip) \
	{ (name), pci_id((vendor), (device)), 0xffffffff, 0, 0, 0, 0, (chip), 5 }

// Searched in order: of entries with the same id only the first matches.
constinit const tulip_pci_match tulip_match_table[] = {
	TULIP_MATCH("Digital DC21040 Tulip", 0x1011, 0x0002, 0),
	TULIP_MATCH("Digital DC21041 Tulip", 0x1011, 0x0014, 1),
	TULIP_MATCH("Digital DS21140A Tulip", 0x1011, 0x0009, 2),
	TULIP_MATCH("Digital DS21140 Tulip", 0x1011, 0x0009, 2),
	TULIP_MATCH("Digital DS21143 Tulip", 0x1011, 0x0019, 3),
	TULIP_MATCH("Digital DS21142 Tulip", 0x1011, 0x0019, 3),
	TULIP_MATCH("Kingston KNE110tx (PNIC)", 0x11ad, 0x0002, 4),
	TULIP_MATCH("Lite-On 82c168 PNIC", 0x11ad, 0x0002, 4),
	TULIP_MATCH("Macronix 98713 PMAC", 0x10d9, 0x0512, 5),
	TULIP_MATCH("Macronix 98715 PMAC", 0x10d9, 0x0531, 6),
	TULIP_MATCH("Macronix 98725 PMAC", 0x10d9, 0x0531, 7),
	TULIP_MATCH("ASIX AX88141", 0x125b, 0x1400, 8),
	TULIP_MATCH("ASIX AX88140", 0x125b, 0x1400, 9),
	TULIP_MATCH("Lite-On LC82C115 PNIC-II", 0x11ad, 0xc115, 10),
	TULIP_MATCH("ADMtek AN981 Comet", 0x1317, 0x0981, 11),
	TULIP_MATCH("ADMTek AN983 Comet", 0x1113, 0x1216, 11),
	TULIP_MATCH("ADMTek Comet AN983b", 0x1317, 0x9511, 11),
	TULIP_MATCH("ADMtek Centaur-P", 0x1317, 0x0985, 11),
	TULIP_MATCH("ADMtek Centaur-C", 0x1317, 0x1985, 11),
	TULIP_MATCH("Compex RL100-TX", 0x11f6, 0x9881, 12),
	TULIP_MATCH("Intel 21145 Tulip", 0x8086, 0x0039, 13),
	TULIP_MATCH("Xircom Tulip clone", 0x115d, 0x0003, 14),
	TULIP_MATCH("Davicom DM9102", 0x1282, 0x9102, 2),
	TULIP_MATCH("Davicom DM9100", 0x1282, 0x9100, 2),
	TULIP_MATCH("Macronix mxic-98715 (EN1217)", 0x1113, 0x1217, 6),
	TULIP_MATCH("3Com 3cSOHO100B-TX (ADMtek Centuar)", 0x10b7, 0x9300, 11),
	TULIP_MATCH("SG Thomson STE10/100A", 0x104a, 0x2774, 11),
};

#undef TULIP_MATCH

// 21040 SIA selector, 21041 SIA values and 21142/21143 CSR14, by port.
constinit const uint8_t t21040_sia[13] = { 0x02, 0x0c, 0x08, 0x04, 0x04, 0, 0, 0, 0, 0, 0, 0, 0x04 };
// These arrays have rows for ports 0 to 4 only. tulip_select_media sends higher ports to row 0 of
// the 21041 arrays and uses a constant in place of t21142_csr14.
constinit const uint16_t t21041_csr13[5] = { 0xef01, 0xef09, 0xef09, 0xef01, 0xef09 };
constinit const uint16_t t21041_csr14[5] = { 0xffff, 0xf7fd, 0xf7fd, 0x7f3f, 0x7f3d };
constinit const uint16_t t21041_csr15[5] = { 0x0008, 0x0006, 0x000e, 0x0008, 0x0008 };
constinit const uint16_t t21142_csr14[5] = { 0xffff, 0x0705, 0x0705, 0x0000, 0x7f3d };

// A media table for a board whose ROM has none. The prefix is compared with the first three bytes
// of the station address, and the 32 words are laid low byte first over bytes 26 to 89 of the ROM
// copy in memory. Words not listed are zero.
struct srom_fixup {
	const char* name;
	uint8_t prefix[3];
	uint16_t words[32];
};

// The two entries with prefix 0x00, 0x00, 0xe8 must stay next to each other and in this order,
// because tulip_parse_eeprom tells them apart by stepping from the first to the following one.
constinit const srom_fixup srom_fixups[] = {
	{ "Asante", { 0x00, 0x00, 0x94 },
		{ 0x1e00, 0x0000, 0x0800, 0x0100, 0x018c, 0x0000, 0x0000, 0xe078, 0x0001, 0x0050, 0x0018 } },
	{ "SMC9332DST", { 0x00, 0x00, 0xc0 },
		{ 0x1e00, 0x0000, 0x0800, 0x041f, 0x0000, 0x009e, 0x0004, 0x009e, 0x0903, 0x006d, 0x0905, 0x006d } },
	{ "Cogent EM100", { 0x00, 0x00, 0x92 },
		{ 0x1e00, 0x0000, 0x0800, 0x063f, 0x0107, 0x8021, 0x0108, 0x8021, 0x0100, 0x009e, 0x0104, 0x009e,
			0x0103, 0x006d, 0x0105, 0x006d } },
	{ "Maxtech NX-110", { 0x00, 0x00, 0xe8 },
		{ 0x1e00, 0x0000, 0x0800, 0x0513, 0x1001, 0x009e, 0x0000, 0x009e, 0x0004, 0x009e, 0x0303, 0x006d,
			0x0305, 0x006d } },
	{ "Accton EN1207", { 0x00, 0x00, 0xe8 },
		{ 0x1e00, 0x0000, 0x0800, 0x051f, 0x1b01, 0x0000, 0x0b00, 0x009e, 0x0b04, 0x009e, 0x1b03, 0x006d,
			0x1b05, 0x006d } },
};

// The address given to an adapter without a valid one (the next gets the
// last byte plus one).
constexpr uint8_t FIRST_MADE_UP_ADDRESS[ETH_ALEN] = { 0x00, 0x4c, 0x69, 0x6e, 0x75, 0x78 };
// Holds the address last settled by fix_address, real or made up. A missing address becomes this
// one with its last byte raised by one, so the first made up after a fresh start ends in 0x79, and
// one made up after a real address follows on from that address.
constinit uint8_t last_address[ETH_ALEN] = { 0x00, 0x4c, 0x69, 0x6e, 0x75, 0x78 };

uint32_t csr_read(tulip_state* tp, uint16_t reg) { return inl(static_cast<uint16_t>(tp->io_base + reg)); }
void csr_write(tulip_state* tp, uint32_t value, uint16_t reg) {
	outl(value, static_cast<uint16_t>(tp->io_base + reg));
}

// The bound is needed because media numbers come from the ROM: a leaf may carry a number up to 63,
// or 19 for an unknown type. Those count as half duplex and not MII.
uint8_t media_cap(unsigned int media) { return media < sizeof(tulip_media_cap) ? tulip_media_cap[media] : 0; }
bool mii_port(unsigned int port) { return media_cap(port) & 0x04; }

// Waits by delays, not by the tick count (which may not run yet while
// devices are probed).
void wait_ticks(uint64_t ticks) { timer_delay_us(ticks * 1000000 / TICKS_PER_SEC); }

uint16_t le16_at(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// A read of CSR9 until its busy bit clears, bounded; time passes now and
// then so that the platform's clock goes on.
uint32_t csr9_ready(tulip_state* tp) {
	uint32_t value = 0;
	// If the busy bit never clears, the last value read is returned with bit 31 still set. The
	// callers keep only low bytes and do not notice the timeout.
	for (unsigned int i = 0; i < 100000; i++) {
		value = csr_read(tp, TULIP_CSR9);
		if (!(value & 0x80000000))
			break;
		if (i % 1024 == 1023)
			timer_delay_us(1);
	}
	return value;
}

// A byte of a leaf, or 0 past the leaf's end.
uint8_t leaf_byte(const tulip_state* tp, const tulip_media_leaf* leaf, unsigned int at) {
	// Both limits matter: the first keeps a read inside its own leaf, the second inside the ROM
	// copy. Decoders rely on this and read fields of short leaves without checks of their own,
	// getting zeros.
	if (at >= leaf->length || leaf->offset + at >= TULIP_SROM_SIZE)
		return 0;
	return tp->srom[leaf->offset + at];
}
// Low byte first. A word that straddles the end of the leaf keeps its low byte and gets zero for
// the high one.
uint16_t leaf_word(const tulip_state* tp, const tulip_media_leaf* leaf, unsigned int at) {
	return static_cast<uint16_t>(leaf_byte(tp, leaf, at) | leaf_byte(tp, leaf, at + 1) << 8);
}

// Works only for pointers into the mapped DMA area. The cast to 32 bits loses nothing because the
// probe refuses an area that reaches past 4 GiB.
uint32_t device_address(tulip_state* tp, const void* p) {
	return static_cast<uint32_t>(dma_address(&tp->area_map, p));
}

tulip_state* state_of(legacy_nic* nic) { return static_cast<tulip_state*>(nic->driver_priv); }

} // namespace

// ---- serial ROM, MII, station address ----

uint16_t tulip_srom_read(tulip_state* tp, unsigned int address, unsigned int address_bits) {
	// The ROM is clocked by hand through CSR9. Each bit is set up with the clock low and held
	// while the clock goes high, and the register reads between the writes keep the edges apart.
	constexpr uint32_t READ = 0x4800, CS = 0x0001, CLK = 0x0002, DATA_IN = 0x0004, DATA_OUT = 0x0008;
	csr_write(tp, READ, TULIP_CSR9);
	csr_write(tp, READ | CS, TULIP_CSR9);
	// 6 is binary 110, the start bit and the read opcode, placed above the address. The loop sends
	// address_bits + 5 bits, so two zeros come first: word 3 with 6 address bits is 0x183, sent as
	// 00110000011.
	uint32_t command = address | 6u << address_bits;
	for (int i = static_cast<int>(address_bits) + 4; i >= 0; i--) {
		uint32_t bit = (command >> i) & 1 ? DATA_IN : 0;
		csr_write(tp, READ | CS | bit, TULIP_CSR9);
		csr_read(tp, TULIP_CSR9);
		csr_write(tp, READ | CS | bit | CLK, TULIP_CSR9);
		csr_read(tp, TULIP_CSR9);
	}
	csr_write(tp, READ | CS, TULIP_CSR9);
	uint16_t value = 0;
	for (unsigned int i = 0; i < 16; i++) {
		csr_write(tp, READ | CS | CLK, TULIP_CSR9);
		csr_read(tp, TULIP_CSR9);
		// The read before this one only lets time pass after the rising clock edge; this second
		// read is the one sampled. The 16 bits arrive highest first.
		uint32_t sample = csr_read(tp, TULIP_CSR9);
		value = static_cast<uint16_t>(value << 1 | ((sample & DATA_OUT) ? 1 : 0));
		csr_write(tp, READ | CS, TULIP_CSR9);
		csr_read(tp, TULIP_CSR9);
	}
	// Dropping chip select ends the command, so that the next call starts with a new start bit.
	csr_write(tp, READ, TULIP_CSR9);
	return value;
}

namespace {

constexpr uint32_t MDIO_OUT = 0x20000, MDIO_CLK = 0x10000, MDIO_READ = 0x40000, MDIO_IN = 0x80000;

// Sends the low `bits` bits of value, highest first, and ignores higher ones. Data changes while
// the clock is low and is held across the rising edge.
void mdio_send(tulip_state* tp, uint32_t value, unsigned int bits) {
	for (int i = static_cast<int>(bits) - 1; i >= 0; i--) {
		uint32_t out = (value >> i) & 1 ? MDIO_OUT : 0;
		csr_write(tp, out, TULIP_CSR9);
		csr_read(tp, TULIP_CSR9);
		csr_write(tp, out | MDIO_CLK, TULIP_CSR9);
		csr_read(tp, TULIP_CSR9);
	}
}

// MDIO asks for at least 32 ones before a frame so that the PHYs can find its start; this sends
// 33.
void mdio_preamble(tulip_state* tp) {
	for (unsigned int i = 0; i < 33; i++)
		mdio_send(tp, 1, 1);
}

// Hands a whole MII command to CSR20 and polls until bit 31 clears. A timeout gives 0xffff, which
// mii_scan does not accept as the status of a PHY that is present.
uint32_t pnic_mdio(tulip_state* tp, uint32_t command) {
	csr_write(tp, command, TULIP_CSR20);
	uint32_t value = 0;
	for (unsigned int i = 0; i < 1000; i++) {
		value = csr_read(tp, TULIP_CSR20);
		if (!(value & 0x80000000))
			return value & 0xffff;
	}
	return 0xffff;
}

} // namespace

// Reads a PHY register in one of three ways: a command register, registers mapped into the CSR
// space, or MDIO frames clocked through CSR9. The masks keep both numbers within the five bits a
// frame has for them.
uint16_t tulip_mdio_read(tulip_state* tp, unsigned int phy, unsigned int reg) {
	phy &= 0x1f;
	reg &= 0x1f;
	// The PHY number goes in at bit 23 and the register at bit 18. PHY 1, register 2 makes the
	// command 0x608a0000.
	if (tp->chip == TULIP_LC82C168)
		return static_cast<uint16_t>(pnic_mdio(tp, 0x60020000 | phy << 23 | reg << 18));
	if (tp->chip == TULIP_COMET) {
		// This chip has a single PHY, reached as number 1. Answering 0xffff for the others keeps
		// mii_scan from finding the same PHY 32 times.
		if (phy != 1)
			return 0xffff;
		return static_cast<uint16_t>(csr_read(tp, static_cast<uint16_t>(TULIP_COMET_PHY + 4 * reg)));
	}
	mdio_preamble(tp);
	// Only the low 16 bits are sent, so the top two ones of 0xf6 fall away. What remains is two
	// ones, start 01, read 10, then PHY and register: PHY 1, register 1 goes out as 0xd821.
	mdio_send(tp, 0xf6u << 10 | phy << 5 | reg, 16);
	uint32_t bits = 0;
	// Of the 19 bits taken, the first two belong to the turnaround and the last is surplus. The
	// shift by one and the 16-bit mask below cut them off and leave the register value.
	for (unsigned int i = 0; i < 19; i++) {
		csr_write(tp, MDIO_READ, TULIP_CSR9);
		uint32_t sample = csr_read(tp, TULIP_CSR9);
		bits = bits << 1 | ((sample & MDIO_IN) ? 1 : 0);
		csr_write(tp, MDIO_READ | MDIO_CLK, TULIP_CSR9);
		csr_read(tp, TULIP_CSR9);
	}
	return static_cast<uint16_t>((bits >> 1) & 0xffff);
}

// No result is reported: a PNIC timeout is dropped, and a write to any Comet PHY but 1 does
// nothing.
void tulip_mdio_write(tulip_state* tp, unsigned int phy, unsigned int reg, uint16_t value) {
	phy &= 0x1f;
	reg &= 0x1f;
	// One layout serves both the PNIC command register and the 32-bit MDIO write frame. Writing
	// 0x01e1 to register 4 of PHY 1 gives 0x509201e1.
	uint32_t command = 0x50020000 | phy << 23 | reg << 18 | value;
	if (tp->chip == TULIP_LC82C168) {
		pnic_mdio(tp, command);
		return;
	}
	if (tp->chip == TULIP_COMET) {
		if (phy == 1)
			csr_write(tp, value, static_cast<uint16_t>(TULIP_COMET_PHY + 4 * reg));
		return;
	}
	mdio_preamble(tp);
	mdio_send(tp, command, 32);
	// Two clocks with the data line turned to input let go of the bus after the frame.
	for (unsigned int i = 0; i < 2; i++) {
		csr_write(tp, MDIO_READ, TULIP_CSR9);
		csr_read(tp, TULIP_CSR9);
		csr_write(tp, MDIO_READ | MDIO_CLK, TULIP_CSR9);
		csr_read(tp, TULIP_CSR9);
	}
}

// Finds the address at byte 0 when bytes 0 to 7 repeat at 16 to 23, and at byte 20 otherwise. The
// test for 0xff, 0xff, 0x00 at the start comes last because it overrides both and picks byte 2.
// srom needs at least 26 readable bytes.
void tulip_srom_address(const uint8_t* srom, uint8_t* mac) {
	unsigned int at = 0;
	if (memcmp(srom, srom + 16, 8) != 0)
		at = 20;
	if ((srom[0] & srom[1]) == 0xff && srom[2] == 0)
		at = 2;
	memcpy(mac, srom + at, ETH_ALEN);
}

// Starts the sequence of made-up addresses over, whatever addresses have been seen since.
void tulip_forget_addresses() { memcpy(last_address, FIRST_MADE_UP_ADDRESS, ETH_ALEN); }

namespace {

// The ROM's address length.  A ROM drives its dummy zero as soon as it has
// all of its address bits, so a read command whose address bits are sent
// one at a time tells 6 from 8 by when the data line first reads low.
// Reading word 0xff with 8 address bits and taking a 6-bit ROM where that
// reads 0 misreads every 6-bit ROM whose last word (its checksum) is not
// 0; it stays the rule where the data line gives no answer.
unsigned int srom_address_length(tulip_state* tp) {
	constexpr uint32_t READ = 0x4800, CS = 0x0001, CLK = 0x0002, DATA_IN = 0x0004, DATA_OUT = 0x0008;
	csr_write(tp, READ, TULIP_CSR9);
	csr_write(tp, READ | CS, TULIP_CSR9);
	unsigned int length = 0;
	// Only a change from high to low counts as the dummy zero. A line that is already low when the
	// opcode ends therefore gives no length by itself.
	bool high_before = true;
	// Two zeros, the start bit and the read opcode, then address zeros.
	for (unsigned int i = 0; i < 5 + 8 && !length; i++) {
		uint32_t bit = (i == 2 || i == 3) ? DATA_IN : 0;
		csr_write(tp, READ | CS | bit, TULIP_CSR9);
		csr_read(tp, TULIP_CSR9);
		csr_write(tp, READ | CS | bit | CLK, TULIP_CSR9);
		bool high = csr_read(tp, TULIP_CSR9) & DATA_OUT;
		if (i >= 5) {
			// Step 5 sends the first address bit, so i - 4 is the number of address bits sent so
			// far: a fall at i = 10 means 6 and at i = 12 means 8.
			if (!high && high_before)
				length = i - 4;
			high_before = high;
		} else if (i == 4) {
			high_before = high;
		}
	}
	// The read was left unfinished on purpose, and dropping chip select abandons it. Without that,
	// the next command would be taken as more bits of this one.
	csr_write(tp, READ | CS, TULIP_CSR9);
	csr_write(tp, READ, TULIP_CSR9);
	if (length == 6 || length == 8)
		return length;
	return tulip_srom_read(tp, 0xff, 8) ? 8 : 6;
}

// The byte-swapped and missing addresses of some boards.
void fix_address(uint8_t chip, uint8_t* mac) {
	unsigned int sum = 0;
	if (chip == TULIP_LC82C168) {
		for (unsigned int i = 0; i < ETH_ALEN; i += 2)
			sum += static_cast<unsigned int>(mac[i] << 8 | mac[i + 1]);
	} else {
		for (unsigned int i = 0; i < ETH_ALEN; i++)
			sum += mac[i];
	}
	// A first byte of 0xa0 or 0xc0 followed by 0 shows that each pair is swapped: a0 00 12 34 56
	// 78 becomes 00 a0 34 12 78 56.
	if ((mac[0] == 0xa0 || mac[0] == 0xc0) && mac[1] == 0) {
		for (unsigned int i = 0; i < ETH_ALEN; i += 2) {
			uint8_t t = mac[i];
			mac[i] = mac[i + 1];
			mac[i + 1] = t;
		}
	}
	// An address of zeros sums to 0, and six 0xff bytes added singly make 1530. Such an address is
	// replaced by the successor of the last one; the increment touches only the last byte and
	// wraps from 0xff to 0 without a carry.
	if (sum == 0 || sum == 6 * 0xff) {
		memcpy(mac, last_address, ETH_ALEN);
		mac[5]++;
	}
	memcpy(last_address, mac, ETH_ALEN);
}

// Besides filling mac, this may change tp->chip, and for chips with a serial ROM it fills tp->srom
// and tp->srom_address_bits. The media table parser works on that copy, so the address has to be
// read first.
void read_address(tulip_state* tp, uint8_t* mac) {
	if (tp->chip == TULIP_DC21040 || (tp->chip == TULIP_DC21041 && (csr_read(tp, TULIP_CSR9) & 0x8000))) {
		// The write rewinds the address ROM to its first byte; each read of CSR9 that is no longer
		// busy then delivers the next one.
		csr_write(tp, 0, TULIP_CSR9);
		for (unsigned int i = 0; i < ETH_ALEN; i++)
			mac[i] = static_cast<uint8_t>(csr9_ready(tp));
		// A 21041 whose CSR9 shows bit 15 is handled as a 21040 from here on, so later switches on
		// the chip take the 21040 branch.
		tp->chip = TULIP_DC21040;
	} else if (tp->chip == TULIP_LC82C168) {
		for (unsigned int i = 0; i < 3; i++) {
			// Each command fetches one 16-bit word of the address, high byte first, the reverse of
			// the order used for the serial ROM below.
			csr_write(tp, 0x600 | i, TULIP_CSR19);
			uint32_t value = csr9_ready(tp);
			mac[2 * i] = static_cast<uint8_t>(value >> 8);
			mac[2 * i + 1] = static_cast<uint8_t>(value);
		}
	} else if (tp->chip == TULIP_COMET) {
		uint32_t low = csr_read(tp, TULIP_COMET_ADDR0), high = csr_read(tp, TULIP_COMET_ADDR1);
		for (unsigned int i = 0; i < 4; i++)
			mac[i] = static_cast<uint8_t>(low >> (8 * i));
		mac[4] = static_cast<uint8_t>(high);
		mac[5] = static_cast<uint8_t>(high >> 8);
	} else {
		// The length must be known before the first word is read: a wrong one would shift the
		// command and return data from other words.
		tp->srom_address_bits = srom_address_length(tp);
		for (unsigned int i = 0; i < TULIP_SROM_SIZE / 2; i++) {
			uint16_t word = tulip_srom_read(tp, i, tp->srom_address_bits);
			tp->srom[2 * i] = static_cast<uint8_t>(word);
			tp->srom[2 * i + 1] = static_cast<uint8_t>(word >> 8);
		}
		tulip_srom_address(tp->srom, mac);
	}
	fix_address(tp->chip, mac);
}

} // namespace

// ---- media table ----

void tulip_parse_eeprom(tulip_state* tp) {
	// Success shows only in has_media_table. The table is cleared first, so an early return leaves
	// none behind, while a malformed leaf ends the loop and the leaves before it stay usable.
	tulip_media_table* t = &tp->mtable;
	*t = tulip_media_table{};
	tp->has_media_table = false;
	uint8_t* ee = tp->srom;
	if (memcmp(ee, ee + 16, 8) == 0) {
		// An old ROM without a media table: known boards get one.
		const srom_fixup* fix = nullptr;
		for (size_t i = 0; i < sizeof(srom_fixups) / sizeof(srom_fixups[0]); i++) {
			if (memcmp(srom_fixups[i].prefix, tp->mac, 3) != 0)
				continue;
			fix = &srom_fixups[i];
			// Two boards share this prefix. A ROM byte 26 of 0x55 selects the second of the two
			// entries, and the index check keeps the step inside the array.
			if (fix->prefix[2] == 0xe8 && ee[26] == 0x55 && i + 1 < sizeof(srom_fixups) / sizeof(srom_fixups[0]))
				fix = &srom_fixups[i + 1];
			break;
		}
		if (!fix)
			return;
		// Each listed board's first word is 0x1e00, which puts 30 in byte 27, so the code below
		// finds the table at byte 30 just as it would in a newer ROM.
		for (unsigned int i = 0; i < 32; i++) {
			ee[26 + 2 * i] = static_cast<uint8_t>(fix->words[i]);
			ee[26 + 2 * i + 1] = static_cast<uint8_t>(fix->words[i] >> 8);
		}
	}
	unsigned int at = ee[27];
	if (at == 0 || tp->chip == TULIP_DC21041)
		return;
	unsigned int count;
	// Chips with this flag have a four-byte header with the CSR12 direction byte before the leaf
	// count; the others have three bytes. Taking the wrong form would misread the count and every
	// leaf after it.
	if (tp->flags & TULIP_CSR12_IN_SROM) {
		if (at + 4 > TULIP_SROM_SIZE)
			return;
		t->default_media = le16_at(ee + at);
		t->csr12_dir = ee[at + 2];
		count = ee[at + 3];
		at += 4;
	} else {
		if (at + 3 > TULIP_SROM_SIZE)
			return;
		t->default_media = le16_at(ee + at);
		count = ee[at + 2];
		at += 3;
	}
	uint16_t advertise = 0;
	unsigned int n = 0;
	// n rises only after a leaf has been accepted, so a leaf that breaks off the loop is not
	// counted. A count above TULIP_MAX_LEAVES is cut to it.
	for (; n < count && n < TULIP_MAX_LEAVES; n++) {
		tulip_media_leaf* leaf = &t->leaves[n];
		if (at >= TULIP_SROM_SIZE)
			break;
		const uint8_t* p = ee + at;
		if (p[0] & 0x80) {
			// Bit 7 marks a block that carries its own length, the low six bits plus one. A first
			// byte of 0x8c is 13 bytes: the length byte, the type and 11 bytes of leaf data
			// starting with the media byte.
			unsigned int length = (p[0] & 0x3f) + 1u;
			// Type and media byte at least, all inside the ROM.
			if (length < 3 || at + length > TULIP_SROM_SIZE)
				break;
			leaf->type = p[1];
			leaf->offset = static_cast<uint8_t>(at + 2);
			leaf->length = static_cast<uint8_t>(length - 2);
			uint8_t media_byte = p[2];
			switch (leaf->type) {
			case 1:
			case 3:
				leaf->media = TULIP_PORT_MII;
				t->flags |= TULIP_TABLE_HAS_MII;
				break;
			case 2:
				// A type 2 leaf for medium 0 also supplies the CSR15 direction and value that
				// tulip_nway_start writes. Bit 0x40 of the media byte says the leaf carries its
				// own low half; otherwise 8 is used and the two words sit earlier in the leaf.
				if ((media_byte & 0x3f) == 0) {
					uint16_t low, dir, value;
					if (media_byte & 0x40) {
						low = leaf_word(tp, leaf, 5);
						dir = leaf_word(tp, leaf, 7);
						value = leaf_word(tp, leaf, 9);
					} else {
						low = 8;
						dir = leaf_word(tp, leaf, 1);
						value = leaf_word(tp, leaf, 3);
					}
					t->csr15_dir = static_cast<uint32_t>(dir) << 16 | low;
					t->csr15_val = static_cast<uint32_t>(value) << 16 | low;
				}
				[[fallthrough]];
			case 0:
			case 4: {
				t->flags |= TULIP_TABLE_HAS_NON_MII;
				leaf->media = media_byte & 0x1f;
				// Turns a medium into its MII advertisement bit. Leaves for media 0, 3 and 5
				// together give 0x20 | 0x80 | 0x100 = 0x1a0.
				static constexpr uint16_t bits[7] = { 0x20, 0, 0, 0x80, 0x40, 0x100, 0x200 };
				if (leaf->media < 7)
					advertise = static_cast<uint16_t>(advertise | bits[leaf->media]);
				break;
			}
			case 5:
				// The leaf's index is packed above the two low flag bits, where write_reset_leaf
				// finds it: index 2 adds 8. If a ROM has several such leaves, the last one counts.
				t->flags = static_cast<uint8_t>((t->flags & 0x03) | (n & 0x3f) << 2);
				t->has_reset_leaf = true;
				leaf->media = media_byte & 0x0f;
				break;
			default:
				// 19 lies outside tulip_media_cap, so the leaf has no capabilities. The block is
				// still stepped over by its length, and the leaves after it are read normally.
				leaf->media = 19;
				break;
			}
			at += length;
		} else {
			if (at + 4 > TULIP_SROM_SIZE)
				break;
			leaf->type = 0;
			leaf->media = p[0] & 0x3f;
			// The short form has no length or type byte, so the leaf starts at its media byte.
			// That gives the same layout as a long type 0 leaf, and one decoder serves both.
			leaf->offset = static_cast<uint8_t>(at);
			leaf->length = 4;
			if ((p[2] & 0x61) == 1)
				t->flags |= TULIP_TABLE_HAS_MII;
			at += 4;
		}
	}
	t->leaf_count = static_cast<uint8_t>(n);
	// A table without a leaf would leave nothing to select.
	tp->has_media_table = n > 0;
	if (advertise)
		tp->sym_advertise = advertise;
}

// Turns a leaf's bytes into named values without touching the adapter. Fields that do not apply to
// the type stay zero, and a reset leaf or an unknown type yields only its media byte.
void tulip_leaf_decode(const tulip_state* tp, const tulip_media_leaf* leaf, tulip_leaf_params* out) {
	*out = tulip_leaf_params{};
	out->media_byte = leaf_byte(tp, leaf, 0);
	switch (leaf->type) {
	case 0:
		out->port = leaf_byte(tp, leaf, 0);
		out->gp_data = leaf_byte(tp, leaf, 1);
		out->command = leaf_byte(tp, leaf, 2);
		break;
	case 1:
	case 3: {
		unsigned int size = leaf->type == 3 ? 2 : 1;
		out->port = TULIP_PORT_MII;
		out->phy = leaf_byte(tp, leaf, 0);
		unsigned int at = 1;
		// The count is cut to what fits in the leaf, yet the position moves on by the full count,
		// so the later fields are looked for where the ROM says they are. With leaf bytes 00 00 00
		// 00 78 e0 01, both sequences are empty, the capabilities are 0x7800 and the advertisement
		// is 0x01e0.
		auto sequence = [&](uint8_t* count, uint8_t* offset) {
			unsigned int wanted = leaf_byte(tp, leaf, at++);
			unsigned int room = at < leaf->length ? (leaf->length - at) / size : 0;
			*count = static_cast<uint8_t>(wanted < room ? wanted : room);
			*offset = static_cast<uint8_t>(at);
			at += wanted * size;
		};
		sequence(&out->init_length, &out->init_offset);
		sequence(&out->reset_length, &out->reset_offset);
		out->capabilities = leaf_word(tp, leaf, at);
		out->advertisement = leaf_word(tp, leaf, at + 2);
		break;
	}
	case 2:
	case 4:
		out->port = out->media_byte & 0x0f;
		for (unsigned int i = 0; i < 5; i++)
			out->words[i] = leaf_word(tp, leaf, 1 + 2 * i);
		break;
	default:
		break;
	}
}

namespace {

uint16_t sequence_entry(const tulip_state* tp, const tulip_media_leaf* leaf, unsigned int offset, unsigned int i) {
	if (leaf->type == 3)
		return leaf_word(tp, leaf, offset + 2 * i);
	return leaf_byte(tp, leaf, offset + i);
}

// Writes the words of the reset leaf in order to the upper half of CSR15. Without such a leaf, or
// with an index past the table, it does nothing.
void write_reset_leaf(tulip_state* tp) {
	const tulip_media_table* t = &tp->mtable;
	unsigned int index = t->flags >> 2;
	if (!t->has_reset_leaf || index >= t->leaf_count)
		return;
	const tulip_media_leaf* rleaf = &t->leaves[index];
	unsigned int count = leaf_byte(tp, rleaf, 0);
	for (unsigned int i = 0; i < count && 1 + 2 * i < rleaf->length; i++)
		csr_write(tp, static_cast<uint32_t>(leaf_word(tp, rleaf, 1 + 2 * i)) << 16, TULIP_CSR15);
}

} // namespace

// Programs the port hardware for the leaf at cur_index, or by chip when there is no table. CSR6 is
// only computed into tp->csr6 and left for the caller to write. With startup 1 the advertisement
// also goes to the PHY; mii_scan passes 2 because no PHY is known yet.
void tulip_select_media(tulip_state* tp, int startup) {
	uint32_t bits = 0;
	tulip_media_table* t = &tp->mtable;
	if (tp->has_media_table && tp->cur_index < t->leaf_count) {
		const tulip_media_leaf* leaf = &t->leaves[tp->cur_index];
		tulip_leaf_params lp;
		tulip_leaf_decode(tp, leaf, &lp);
		switch (leaf->type) {
		case 0:
			tp->port = lp.port;
			// The write with bit 8 set carries the pin directions, the next one the pin levels.
			// The directions have to be in place before the levels can take effect.
			csr_write(tp, 0x100u | t->csr12_dir, TULIP_CSR12);
			csr_write(tp, lp.gp_data, TULIP_CSR12);
			// Moves the leaf's command bits to their places in CSR6: 0x71 shifted by 18 is
			// 0x1c40000, and with the constant it makes 0x3c40000.
			bits = static_cast<uint32_t>(lp.command & 0x71) << 18 | 0x2000000;
			break;
		case 1:
		case 3: {
			tp->port = TULIP_PORT_MII;
			// Both types run the reset sequence before the init sequence. Type 3 has words for the
			// upper half of CSR15, type 1 has bytes for CSR12.
			if (leaf->type == 3) {
				for (unsigned int i = 0; i < lp.reset_length; i++)
					csr_write(tp, static_cast<uint32_t>(sequence_entry(tp, leaf, lp.reset_offset, i)) << 16,
						TULIP_CSR15);
				for (unsigned int i = 0; i < lp.init_length; i++)
					csr_write(tp, static_cast<uint32_t>(sequence_entry(tp, leaf, lp.init_offset, i)) << 16,
						TULIP_CSR15);
			} else {
				csr_write(tp, 0x100u | t->csr12_dir, TULIP_CSR12);
				for (unsigned int i = 0; i < lp.reset_length; i++)
					csr_write(tp, sequence_entry(tp, leaf, lp.reset_offset, i), TULIP_CSR12);
				for (unsigned int i = 0; i < lp.init_length; i++)
					csr_write(tp, sequence_entry(tp, leaf, lp.init_offset, i), TULIP_CSR12);
			}
			// lp.phy is a position in phys, not an address on the MII bus. The added 1 is the
			// selector that marks an Ethernet advertisement, so 0x01e0 becomes 0x01e1; the first
			// value found is then kept in mii_advertise for later calls.
			if (lp.phy < TULIP_MAX_PHYS) {
				tp->advertising[lp.phy] = static_cast<uint16_t>(lp.advertisement | 1);
				if (startup == 1) {
					if (!tp->mii_advertise)
						tp->mii_advertise = tp->advertising[lp.phy];
					if (lp.phy < tp->phy_count)
						tulip_mdio_write(tp, tp->phys[lp.phy], 4, tp->mii_advertise);
				}
			}
			bits = 0x20e0000;
			break;
		}
		case 2:
		case 4: {
			tp->port = lp.port;
			tp->full_duplex = (media_cap(tp->port) & 0x02) ? 1 : 0;
			write_reset_leaf(tp);
			const uint16_t* w = lp.words;
			if (lp.media_byte & 0x40) {
				// CSR13 is cleared first and gets its new value last, so that the serial interface
				// does not run on a half-changed CSR14 and CSR15. The branches below keep the same
				// order.
				csr_write(tp, 0, TULIP_CSR13);
				csr_write(tp, w[1], TULIP_CSR14);
				csr_write(tp, w[2] | static_cast<uint32_t>(w[3]) << 16, TULIP_CSR15);
				csr_write(tp, w[2] | static_cast<uint32_t>(w[4]) << 16, TULIP_CSR15);
				csr_write(tp, w[0], TULIP_CSR13);
			} else {
				csr_write(tp, 0, TULIP_CSR13);
				csr_write(tp, tp->port < 5 ? t21142_csr14[tp->port] : 0x3ff7fu, TULIP_CSR14);
				csr_write(tp, static_cast<uint32_t>(w[0]) << 16 | 8, TULIP_CSR15);
				csr_write(tp, static_cast<uint32_t>(w[1]) << 16 | 8, TULIP_CSR15);
				csr_write(tp, 1, TULIP_CSR13);
			}
			bits = leaf->type == 4 ? (static_cast<uint32_t>(w[2] & 0x71) << 18 | 0x82020000) : 0x82420000;
			break;
		}
		default:
			bits = 0x20e0000;
			break;
		}
	} else if (tp->chip == TULIP_DC21041) {
		unsigned int p = tp->port > 4 ? 0 : tp->port;
		csr_write(tp, 0, TULIP_CSR13);
		csr_write(tp, t21041_csr14[p], TULIP_CSR14);
		csr_write(tp, t21041_csr15[p], TULIP_CSR15);
		csr_write(tp, t21041_csr13[p], TULIP_CSR13);
		bits = 0x80020000;
	} else if (tp->chip == TULIP_LC82C168) {
		// A locked port stays as it is; otherwise it follows from whether mii_scan found a PHY.
		if (!tp->port_locked)
			tp->port = tp->phy_count ? TULIP_PORT_MII : 0;
		if (!tp->phy_count) {
			csr_write(tp, 0x32, TULIP_CSR12);
			csr_write(tp, 0x1b078, TULIP_CSR23);
			csr_write(tp, 0x201b078, TULIP_CSR23);
			bits = 0x420000;
		} else {
			csr_write(tp, 1, TULIP_CSR15);
			csr_write(tp, 0x201b07a, TULIP_CSR23);
			bits = 0x810c0000;
		}
	} else if (tp->chip == TULIP_DC21040) {
		csr_read(tp, TULIP_CSR12);
		tp->full_duplex = (media_cap(tp->port) & 0x02) ? 1 : 0;
		csr_write(tp, 0x6969, TULIP_CSR11);
		csr_write(tp, 0, TULIP_CSR13);
		uint8_t selector = tp->port < sizeof(t21040_sia) ? t21040_sia[tp->port] : 0;
		// Bit 0x08 of the selector picks the CSR14 and CSR15 pair. Port 1 has selector 0x0c, takes
		// the first pair and ends with CSR13 = 0x8f0d.
		if (selector & 0x08) {
			csr_write(tp, 0x705, TULIP_CSR14);
			csr_write(tp, 6, TULIP_CSR15);
		} else {
			csr_write(tp, 0xffff, TULIP_CSR14);
			csr_write(tp, 0, TULIP_CSR15);
		}
		csr_write(tp, selector | 0x8f01u, TULIP_CSR13);
		bits = 0x20000;
	} else {
		tp->port = tp->phy_count ? TULIP_PORT_MII : 3;
		if (mii_port(tp->port))
			bits = 0x20e0000;
		else
			bits = (media_cap(tp->port) & 0x08) ? 0x28600000 : 0x38600000;
	}
	// The mask keeps only the low 16 bits of the old value and drops bit 9 as well, so neither an
	// earlier medium nor an earlier full-duplex setting carries over.
	tp->csr6 = bits | (tp->csr6 & 0xfdff) | (tp->full_duplex ? TULIP_CSR6_FULL_DUPLEX : 0);
}

// Starts the chip's own autonegotiation and returns without waiting for a result; nway is set and
// nwayset cleared to show that it is open.
void tulip_nway_start(tulip_state* tp) {
	// Moves the advertisement into CSR14 form. 0x01e1 gives 0x30000 | 0x40 | 0xffbf = 0x3ffff, and
	// its 10 Mb/s full-duplex bit 0x40, shifted by three, becomes the CSR6 duplex bit 0x200.
	uint32_t csr14 = (static_cast<uint32_t>(tp->sym_advertise & 0x0780) << 9) |
		(static_cast<uint32_t>(tp->sym_advertise & 0x20) << 1) | 0xffbf;
	tp->port = 0;
	tp->nway = 1;
	tp->nwayset = 0;
	uint32_t duplex = (static_cast<uint32_t>(tp->sym_advertise) << 3) & 0x200;
	// For this chip only the CSR6 value is prepared here, and tulip_reset_media writes it at its
	// end.
	if (tp->chip == TULIP_PNIC2) {
		tp->csr6 = duplex | 0x1000000;
		return;
	}
	csr_write(tp, 1, TULIP_CSR13);
	csr_write(tp, csr14, TULIP_CSR14);
	tp->csr6 = duplex | 0x82420000;
	csr_write(tp, tp->csr6, TULIP_CSR6);
	if (tp->has_media_table && tp->mtable.csr15_dir) {
		csr_write(tp, tp->mtable.csr15_dir, TULIP_CSR15);
		csr_write(tp, tp->mtable.csr15_val, TULIP_CSR15);
	} else {
		// A 16-bit write leaves the upper half of CSR15 alone, where the board's pin settings
		// live.
		outw(8, static_cast<uint16_t>(tp->io_base + TULIP_CSR15));
	}
	// This write comes last because it lets the port run, by then with its advertisement and mode
	// in place.
	csr_write(tp, tp->chip == TULIP_DC21041 ? 0xef01u : 0x1301u, TULIP_CSR13);
}

// Called once by the probe, after mii_scan and before the first tulip_reset. Several cases depend
// on phy_count, so calling it before the scan would set up the internal transceiver on a board
// with an MII PHY.
void tulip_chip_setup(tulip_state* tp) {
	switch (tp->chip) {
	case TULIP_DC21040:
		csr_write(tp, 0, TULIP_CSR13);
		csr_write(tp, 4, TULIP_CSR13);
		break;
	case TULIP_DC21041:
		if (!tp->sym_advertise)
			tp->sym_advertise = 0x61;
		csr_write(tp, 0, TULIP_CSR13);
		csr_write(tp, 0xffffffff, TULIP_CSR14);
		csr_write(tp, 8, TULIP_CSR15);
		csr_write(tp, csr_read(tp, TULIP_CSR6) | TULIP_CSR6_FULL_DUPLEX, TULIP_CSR6);
		csr_write(tp, 0xef01, TULIP_CSR13);
		break;
	case TULIP_DC21143:
	case TULIP_PNIC2:
		if (tp->phy_count || mii_port(tp->port)) {
			// The first CSR6 value goes in before the serial interface is switched off through
			// CSR13 and CSR14, and the final MII value follows once it is off.
			csr_write(tp, 0x82020000, TULIP_CSR6);
			csr_write(tp, 0, TULIP_CSR13);
			csr_write(tp, 0, TULIP_CSR14);
			csr_write(tp, 0x820e0000, TULIP_CSR6);
		} else {
			tulip_nway_start(tp);
		}
		break;
	case TULIP_LC82C168:
		if (!tp->phy_count) {
			tp->nway = 1;
			csr_write(tp, 0x420000, TULIP_CSR6);
			csr_write(tp, 0x30, TULIP_CSR12);
			csr_write(tp, 0x1f078, TULIP_CSR23);
			csr_write(tp, 0x201f078, TULIP_CSR23);
		}
		break;
	case TULIP_MX98713:
	case TULIP_COMPEX9881:
		csr_write(tp, 0, TULIP_CSR6);
		csr_write(tp, 0x711c0, TULIP_CSR14);
		csr_write(tp, 1, TULIP_CSR13);
		break;
	case TULIP_MX98715:
	case TULIP_MX98725:
		csr_write(tp, 0x1a80000, TULIP_CSR6);
		csr_write(tp, 0xffffffff, TULIP_CSR14);
		csr_write(tp, 0x1000, TULIP_CSR12);
		break;
	case TULIP_COMET:
		break;
	default:
		if (tp->has_media_table)
			csr_write(tp, 0x100u | tp->mtable.csr12_dir, TULIP_CSR12);
		break;
	}
}

namespace {

// The leaf for port 0: the default medium's, else the last half-duplex
// one (searching down, stopping at leaf 0).
unsigned int port0_leaf(const tulip_state* tp) {
	const tulip_media_table* t = &tp->mtable;
	// Bit 0x800 of the default medium means that none is fixed, as in the built-in tables, and the
	// search from the end below decides.
	if (!(t->default_media & 0x800)) {
		for (unsigned int i = 0; i < t->leaf_count; i++)
			if (t->leaves[i].media == (t->default_media & 0x0f))
				return i;
	}
	// Needs at least one leaf, or the subtraction would wrap; has_media_table is set only when
	// there is one.
	unsigned int i = t->leaf_count - 1u;
	while (i > 0 && (media_cap(t->leaves[i].media) & 0x02))
		i--;
	return i;
}

} // namespace

// Chooses port and leaf, programs them and writes CSR6 with both directions still off. A nonzero
// port is applied as given, while port 0 leaves the choice to the chip's own branch. saved_port
// keeps the port from before this call changes it.
void tulip_reset_media(tulip_state* tp) {
	tp->saved_port = tp->port;
	if (tp->port == 0)
		tp->port = tp->default_port;
	if (tp->has_media_table) {
		const tulip_media_table* t = &tp->mtable;
		if (tp->port == 0) {
			tp->cur_index = static_cast<uint8_t>(port0_leaf(tp));
		} else {
			// The MII ports share one leaf medium and port 12 uses the leaf of medium 0. If no
			// leaf fits, the choice for port 0 is used instead.
			unsigned int wanted = mii_port(tp->port) ? TULIP_PORT_MII : tp->port == 12 ? 0 : tp->port;
			unsigned int i = 0;
			while (i < t->leaf_count && t->leaves[i].media != wanted)
				i++;
			tp->cur_index = static_cast<uint8_t>(i < t->leaf_count ? i : port0_leaf(tp));
		}
	}
	if (tp->port != 0) {
		if (tp->chip == TULIP_DC21143 && mii_port(tp->port)) {
			csr_write(tp, 0, TULIP_CSR13);
			csr_write(tp, 0, TULIP_CSR14);
			csr_write(tp, 8, TULIP_CSR15);
		}
		tulip_select_media(tp, 1);
	} else {
		switch (tp->chip) {
		case TULIP_DC21041:
		case TULIP_PNIC2:
			tulip_nway_start(tp);
			break;
		case TULIP_DC21143:
			if (tp->phy_count) {
				// Selecting the leaf first runs its pin sequences and advertisement. The fixed
				// CSR6 value and the MII port set afterwards replace what it worked out.
				tulip_select_media(tp, 1);
				csr_write(tp, 0x82020000, TULIP_CSR6);
				tp->csr6 = 0x820e0000;
				tp->port = TULIP_PORT_MII;
				csr_write(tp, 0, TULIP_CSR13);
				csr_write(tp, 0, TULIP_CSR14);
			} else {
				tulip_nway_start(tp);
			}
			break;
		case TULIP_LC82C168:
			if (tp->phy_count) {
				tp->port = TULIP_PORT_MII;
				tp->csr6 = tp->full_duplex ? 0x814c0200 : 0x814c0000;
				csr_write(tp, 1, TULIP_CSR15);
			} else if (!(csr_read(tp, TULIP_CSR5) & 0x10)) {
				csr_write(tp, 0x32, TULIP_CSR12);
				tp->csr6 = 0x420000;
				csr_write(tp, 0x1b078, TULIP_CSR23);
				csr_write(tp, 0x201b078, TULIP_CSR23);
			} else {
				uint32_t sense = csr_read(tp, TULIP_CSR23);
				// With none of these four bits set nothing was sensed, and port and csr6 stay as
				// they were. 0x40000000 gives port 3, CSR6 0x1860000 and CSR12 0x33 at half
				// duplex; 0x20000000 gives port 5 at full duplex.
				if (sense & 0x78000000) {
					tp->port = (sense & (1u << 29)) ? 5 : (sense & (1u << 30)) ? 3 : 4;
					tp->nwayset = 1;
					tp->csr6 = (tp->port & 1) ? 0x1860000 : 0x420000;
					csr_write(tp, (tp->port & 1u) | 0x32u, TULIP_CSR12);
					if (tp->port & 1)
						csr_write(tp, 0x1f868, TULIP_CSR23);
					if (sense & 0x30000000) {
						tp->full_duplex = 1;
						tp->csr6 = (tp->csr6 & 0xffff0000) | TULIP_CSR6_FULL_DUPLEX;
					}
					csr_write(tp, tp->csr6 | TULIP_CSR6_RX_START, TULIP_CSR6);
					csr_write(tp, tp->csr6 | TULIP_CSR6_RX_START | TULIP_CSR6_TX_START, TULIP_CSR6);
				}
			}
			break;
		case TULIP_MX98713:
		case TULIP_COMPEX9881:
			tp->csr6 = tp->full_duplex ? 0x1880200 : 0x1880000;
			csr_write(tp, csr_read(tp, TULIP_CSR16) | 0x0f370000, TULIP_CSR16);
			break;
		case TULIP_MX98715:
		case TULIP_MX98725:
			tp->csr6 = 0x1a80200;
			csr_write(tp, csr_read(tp, TULIP_CSR16) | 0x0f370000, TULIP_CSR16);
			csr_write(tp, csr_read(tp, TULIP_CSR20) | 0x11000, TULIP_CSR20);
			break;
		case TULIP_AX88140:
		case TULIP_AX88141:
			tp->csr6 = tp->phy_count ? 0x40100 : 0x100;
			break;
		case TULIP_COMET:
			csr_write(tp, csr_read(tp, TULIP_CSR17) | 1, TULIP_CSR17);
			tp->csr6 = 0x40000;
			break;
		default:
			tulip_select_media(tp, 1);
			break;
		}
	}
	// The start bits are masked off because tulip_reset still has the setup frame to send and the
	// receiver must wait for it.
	csr_write(tp, tp->csr6 & ~(TULIP_CSR6_RX_START | TULIP_CSR6_TX_START), TULIP_CSR6);
}

// ---- rings and data path ----

namespace {

constexpr uint32_t CSR6_CLEARED_AT_START = 0x01 | 0x04 | 0x10 | 0x40 | 0x80;

// The volatile read and the barrier make each call look at memory again; otherwise a waiting loop
// could go on with an old status.
bool tx0_released(tulip_state* tp) {
	rmb();
	return !(reinterpret_cast<volatile uint32_t&>(tp->area->tx[0].status) & TULIP_DESC_OWNED);
}

// Waits a bounded time for the adapter to give transmit descriptor 0 back.
bool wait_tx0(tulip_state* tp) {
	// Looks once more than TULIP_TX_WAIT_MS before giving up, and returns at once when the
	// descriptor is already free.
	for (unsigned int waited = 0; !tx0_released(tp); waited++) {
		if (waited >= TULIP_TX_WAIT_MS)
			return false;
		timer_delay_ms(1);
	}
	return true;
}

// The owner bit is written after the barrier because the adapter may read the descriptor as soon
// as it sees that bit. The second barrier puts it in memory before the caller pokes the adapter.
void give_tx0(tulip_state* tp, uint32_t control) {
	tulip_desc* d = &tp->area->tx[0];
	d->length = control;
	wmb();
	d->status = TULIP_DESC_OWNED;
	wmb();
}

// Puts both rings in their starting state: receive descriptors belong to the adapter, transmit
// descriptors to the driver. The adapter must be stopped, since this rewrites descriptors it may
// own.
void init_rings(tulip_state* tp) {
	tulip_dma_area* a = tp->area;
	tp->rx_index = 0;
	for (unsigned int i = 0; i < TULIP_RX_RING; i++) {
		tulip_desc* d = &a->rx[i];
		uint32_t control = TULIP_BUFFER_SIZE | TULIP_DESC_CHAINED;
		if (i == TULIP_RX_RING - 1)
			control |= TULIP_DESC_END_OF_RING;
		d->length = control;
		d->buffer1 = device_address(tp, a->rx_buffer[i]);
		// buffer2 links to the next descriptor and the last one links back to the first, so the
		// ring closes both by its chain and by the end-of-ring bit.
		d->buffer2 = device_address(tp, &a->rx[(i + 1) % TULIP_RX_RING]);
		wmb();
		d->status = TULIP_DESC_OWNED;
	}
	// Both descriptors point at the one transmit buffer, but only descriptor 0 is ever handed
	// over. Descriptor 1 stays with the driver and halts the adapter after each frame. The 1 - i
	// link assumes a ring of two.
	for (unsigned int i = 0; i < TULIP_TX_RING; i++) {
		tulip_desc* d = &a->tx[i];
		d->status = 0;
		d->length = i == 1 ? TULIP_DESC_END_OF_RING | TULIP_BUFFER_SIZE : 0;
		d->buffer1 = device_address(tp, a->tx_buffer);
		d->buffer2 = device_address(tp, &a->tx[1 - i]);
	}
	wmb();
}

} // namespace

// Brings the adapter from any state to running: stop, chip reset, new rings, address filter,
// media, then start. It needs an allocated area and drops frames that have not been polled yet.
void tulip_reset(legacy_nic* nic) {
	tulip_state* tp = state_of(nic);
	csr_write(tp, csr_read(tp, TULIP_CSR6) & ~(TULIP_CSR6_RX_START | TULIP_CSR6_TX_START), TULIP_CSR6);
	if (tp->phy_count || (tp->has_media_table && (tp->mtable.flags & TULIP_TABLE_HAS_MII)))
		csr_write(tp, 0x814c0000, TULIP_CSR6);
	// Bit 0 resets the chip, and CSR0 gets its bus settings back only after a wait. The rings are
	// rebuilt afterwards because the reset loses the adapter's place in them.
	csr_write(tp, 1, TULIP_CSR0);
	wait_ticks(1);
	csr_write(tp, tp->csr0, TULIP_CSR0);
	wait_ticks(1);
	init_rings(tp);

	const uint8_t* mac = nic->hw_addr;
	if (tp->chip == TULIP_PNIC2) {
		// This chip also takes the address in two registers. 00:11:22:33:44:55 is written as
		// 0x33225544 and, with the first two bytes doubled, 0x11001100.
		csr_write(tp, static_cast<uint32_t>(mac[2]) << 16 | mac[4] | mac[5] << 8 | static_cast<uint32_t>(mac[3]) << 24,
			0xb0);
		csr_write(tp, static_cast<uint32_t>(mac[1] << 8 | mac[0]) * 0x10001u, 0xb8);
	}
	if (!(tp->flags & TULIP_MC_HASH_ONLY)) {
		// A perfect filter of one address and broadcast in the rest.
		uint8_t* setup = tp->area->tx_buffer;
		memset(setup, 0xff, 192);
		// An entry is 12 bytes with two address bytes at the start of each 32-bit word, hence
		// offsets 0, 4 and 8; the bytes between are ignored. The other 15 entries stay all ones.
		setup[0] = mac[0];
		setup[1] = mac[1];
		setup[4] = mac[2];
		setup[5] = mac[3];
		setup[8] = mac[4];
		setup[9] = mac[5];
		// This only queues the setup frame. It is sent further down, after the ring addresses and
		// media are set.
		give_tx0(tp, TULIP_TX_SETUP | 192);
	} else if (tp->flags & TULIP_IS_ASIX) {
		uint32_t low = mac[0] | mac[1] << 8 | mac[2] << 16 | static_cast<uint32_t>(mac[3]) << 24;
		// CSR13 selects a filter register and CSR14 writes it: 0 and 1 take the address, 2 and 3
		// the multicast hash, which is cleared.
		csr_write(tp, 0, TULIP_CSR13);
		csr_write(tp, low, TULIP_CSR14);
		csr_write(tp, 1, TULIP_CSR13);
		csr_write(tp, static_cast<uint32_t>(mac[4] | mac[5] << 8), TULIP_CSR14);
		csr_write(tp, 2, TULIP_CSR13);
		csr_write(tp, 0, TULIP_CSR14);
		csr_write(tp, 3, TULIP_CSR13);
		csr_write(tp, 0, TULIP_CSR14);
	} else if (tp->chip == TULIP_COMET) {
		csr_write(tp, mac[0] | mac[1] << 8 | mac[2] << 16 | static_cast<uint32_t>(mac[3]) << 24, TULIP_COMET_ADDR0);
		csr_write(tp, static_cast<uint32_t>(mac[4] | mac[5] << 8), TULIP_COMET_ADDR1);
		csr_write(tp, 0, TULIP_COMET_HASH0);
		csr_write(tp, 0, TULIP_COMET_HASH1);
	}
	csr_write(tp, device_address(tp, &tp->area->rx[0]), TULIP_CSR3);
	csr_write(tp, device_address(tp, &tp->area->tx[0]), TULIP_CSR4);

	tulip_reset_media(tp);

	// The filter is loaded with only the transmitter running, so no frame arrives before it
	// applies. A timeout is counted and the start goes on.
	if (!(tp->flags & TULIP_MC_HASH_ONLY)) {
		csr_write(tp, tp->csr6 | TULIP_CSR6_TX_START, TULIP_CSR6);
		csr_write(tp, 0, TULIP_CSR1);
		if (!wait_tx0(tp))
			tp->tx_timeouts++;
	}
	if (tp->chip == TULIP_LC82C168 && tp->phy_count) {
		uint16_t status = tulip_mdio_read(tp, tp->phys[0], 1);
		// The link bit latches low in MII, so the first read may report a loss that is over. The
		// second gives the present state.
		if (!(status & 0x0004))
			status = tulip_mdio_read(tp, tp->phys[0], 1);
		uint16_t partner = tulip_mdio_read(tp, tp->phys[0], 5);
		if (status & 0x0004) {
			// 0x140 covers the partner's two full-duplex abilities and 0x380 the 100 Mb/s ones. A
			// partner value of 0x45e1 against 0x01e1 sets full duplex and clears bit 22, turning
			// 0x814c0000 into 0x810c0000 before the duplex bit is added.
			tp->full_duplex = (partner & 0x140) ? 1 : 0;
			if (tp->advertising[0] & partner & 0x380)
				tp->csr6 &= ~(1u << 22);
			else
				tp->csr6 |= 1u << 22;
			if (tp->full_duplex)
				tp->csr6 |= TULIP_CSR6_FULL_DUPLEX;
		}
	}
	tp->csr6 = (tp->csr6 & ~CSR6_CLEARED_AT_START) | 0x80;
	csr_write(tp, (csr_read(tp, TULIP_CSR6) & ~CSR6_CLEARED_AT_START) | 0x80, TULIP_CSR6);
	// Receiving starts only here, with filter, rings and duplex mode settled.
	csr_write(tp, tp->csr6 | TULIP_CSR6_RX_START | TULIP_CSR6_TX_START, TULIP_CSR6);
}

// Returns 1 when a frame is there and 0 when not. Without retrieve it only looks and leaves the
// frame in place, so 1 can be followed by 0 if the frame turns out to be bad. Either way a
// retrieving call uses up the descriptor.
int tulip_poll(legacy_nic* nic, int retrieve) {
	tulip_state* tp = state_of(nic);
	tulip_desc* d = &tp->area->rx[tp->rx_index % TULIP_RX_RING];
	rmb();
	uint32_t status = reinterpret_cast<volatile uint32_t&>(d->status);
	if (status & TULIP_DESC_OWNED)
		return 0;
	if (!retrieve)
		return 1;
	// The length sits in bits 16 to 29 and includes the CRC: a field of 64 hands 60 bytes to the
	// caller.
	uint32_t length = (status >> 16) & 0x3fff;
	bool whole = (status & (TULIP_RX_FIRST | TULIP_RX_LAST)) == (TULIP_RX_FIRST | TULIP_RX_LAST);
	int got = 0;
	if (status & TULIP_RX_ERROR_SUMMARY) {
		tp->rx_errors++;
	} else if (!whole || length < ETH_HLEN + TULIP_CRC_LEN || length > TULIP_BUFFER_SIZE ||
		length - TULIP_CRC_LEN > LEGACY_PACKET_MAX) {
		// One frame in one buffer, its CRC counted: anything else is
		// not taken.
		tp->rx_bad_length++;
	} else {
		nic->packet_len = length - TULIP_CRC_LEN;
		memcpy(nic->packet, tp->area->rx_buffer[tp->rx_index % TULIP_RX_RING], nic->packet_len);
		got = 1;
	}
	wmb();
	// The descriptor goes back only after the copy, because the adapter may then write over the
	// buffer. Bad frames are returned too, or the ring would fill up with them.
	d->status = TULIP_DESC_OWNED;
	wmb();
	tp->rx_index = static_cast<uint8_t>((tp->rx_index + 1) % TULIP_RX_RING);
	return got;
}

// Sends one frame and waits until the adapter is done with it, which is what lets a single buffer
// serve every call. Nothing is returned: an oversized payload or a timeout shows only in the
// counters.
void tulip_transmit(legacy_nic* nic, const uint8_t* destination, uint16_t type, uint32_t size, const uint8_t* data) {
	tulip_state* tp = state_of(nic);
	if (size > ETH_FRAME_LEN - ETH_HLEN) {
		tp->tx_dropped++;
		return;
	}
	// The transmitter is stopped because the ring address in CSR4 is changed below.
	csr_write(tp, csr_read(tp, TULIP_CSR6) & ~TULIP_CSR6_TX_START, TULIP_CSR6);
	uint8_t* frame = tp->area->tx_buffer;
	memcpy(frame, destination, ETH_ALEN);
	memcpy(frame + ETH_ALEN, nic->hw_addr, ETH_ALEN);
	frame[12] = static_cast<uint8_t>(type >> 8);
	frame[13] = static_cast<uint8_t>(type);
	memcpy(frame + ETH_HLEN, data, size);
	uint32_t length = (size + ETH_HLEN) & 0xfff;
	// Short frames are filled up with zeros, which also keeps bytes of the previous frame off the
	// wire. A payload of 28 makes 42 bytes and gets 18 more to reach 60.
	if (length < ETH_ZLEN) {
		memset(frame + length, 0, ETH_ZLEN - length);
		length = ETH_ZLEN;
	}
	give_tx0(tp, TULIP_TX_FIRST_LAST | length);
	// After a frame the adapter stands at descriptor 1, so it is pointed back to descriptor 0 for
	// this one.
	csr_write(tp, device_address(tp, &tp->area->tx[0]), TULIP_CSR4);
	csr_write(tp, csr_read(tp, TULIP_CSR6) | TULIP_CSR6_TX_START, TULIP_CSR6);
	// Any write to CSR1 makes the adapter look at the transmit ring now.
	csr_write(tp, 0, TULIP_CSR1);
	if (!wait_tx0(tp))
		tp->tx_timeouts++;
	csr_write(tp, csr_read(tp, TULIP_CSR6) & ~TULIP_CSR6_TX_START, TULIP_CSR6);
}

namespace {

// Rings an adapter may still write, its processes never having reported
// stopped: kept until they do.  Until then no adapter is taken on.
struct kept_area {
	tulip_dma_area* area;
	dma_mapping map;
	// Kept here because the next probe clears tulip_static, and with it the only other copy of the
	// port base.
	uint16_t io_base;
};
constinit kept_area tulip_kept = {};

// Polls CSR5 until both state fields read zero. An adapter that has gone from the bus reads as all
// ones and so counts as still running. It takes a bare port base so that it also works for kept
// rings.
bool processes_stopped(uint16_t io_base) {
	for (unsigned int i = 0; i <= TULIP_STOP_WAIT_MS; i++) {
		if (!(inl(static_cast<uint16_t>(io_base + TULIP_CSR5)) & (TULIP_CSR5_RX_STATE | TULIP_CSR5_TX_STATE)))
			return true;
		timer_delay_ms(1);
	}
	return false;
}

// The caller must have cleared the start bits first. Freeing memory the adapter still writes would
// corrupt its next user, hence the set-aside. Only one area can be kept, which suffices because
// the probe takes no adapter while one is.
void release_area(tulip_state* tp) {
	if (!tp->area)
		return;
	if (processes_stopped(tp->io_base))
		dma_buffer_free(&tp->area_map, tp->area, sizeof(*tp->area));
	else
		tulip_kept = { tp->area, tp->area_map, tp->io_base };
	tp->area = nullptr;
}

// Whether no kept rings stand in the way (given back once their adapter
// has stopped).
bool kept_area_released() {
	if (!tulip_kept.area)
		return true;
	if (!processes_stopped(tulip_kept.io_base))
		return false;
	dma_buffer_free(&tulip_kept.map, tulip_kept.area, sizeof(*tulip_kept.area));
	tulip_kept = {};
	return true;
}

} // namespace

// The rings must still be allocated, since tulip_reset writes to them. Afterwards the area is
// gone, and neither poll nor transmit may be called before a new probe.
void tulip_disable(legacy_nic* nic, void*) {
	tulip_state* tp = state_of(nic);
	tulip_reset(nic);
	csr_write(tp, 0, TULIP_CSR7);
	csr_write(tp, csr_read(tp, TULIP_CSR6) & ~(TULIP_CSR6_RX_START | TULIP_CSR6_TX_START), TULIP_CSR6);
	csr_read(tp, TULIP_CSR8);
	release_area(tp);
}

namespace {

constinit const legacy_nic_operations tulip_operations = {
	legacy_nic_connect_stub, tulip_poll, tulip_transmit, legacy_nic_irq_stub,
};

constexpr uint64_t FOUR_GIB = 0x100000000ull;

// Fills phys and phy_count and starts autonegotiation on each PHY found. It runs only if the chip
// always wants it, has MII without a media table, or its table names an MII leaf.
void mii_scan(tulip_state* tp) {
	bool table_mii = tp->has_media_table && (tp->mtable.flags & TULIP_TABLE_HAS_MII);
	if (!((tp->flags & TULIP_ALWAYS_CHECK_MII) || ((tp->flags & TULIP_HAS_MII) && !tp->has_media_table) ||
		    table_mii))
		return;
	if (tp->has_media_table) {
		for (unsigned int i = 0; i < tp->mtable.leaf_count; i++) {
			uint8_t type = tp->mtable.leaves[i].type;
			if (type == 1 || type == 3) {
				tp->cur_index = static_cast<uint8_t>(i);
				// The leaf's pin sequences may be what connects or wakes the PHY, so they run
				// before the scan. Only the first MII leaf is used.
				tulip_select_media(tp, 2);
				break;
			}
		}
	}
	for (unsigned int phy = 0; phy < 32 && tp->phy_count < TULIP_MAX_PHYS; phy++) {
		uint16_t status = tulip_mdio_read(tp, phy, 1);
		// Bus values of 0x0000 and 0xffff fail both tests, so an empty address is skipped. An
		// ordinary status such as 0x7809 passes the second one.
		bool present = (status & 0x8301) == 0x8001 || (!(status & 0x8000) && (status & 0x7800));
		if (!present)
			continue;
		uint16_t control = tulip_mdio_read(tp, phy, 0);
		uint16_t own = tulip_mdio_read(tp, phy, 4);
		unsigned int index = tp->phy_count;
		// A value set earlier wins, then the one from the media leaf, then the PHY's own. In the
		// last case the first PHY's value also becomes the rule for those after it.
		uint16_t wanted = tp->mii_advertise ? tp->mii_advertise : tp->advertising[index];
		if (!wanted) {
			wanted = own;
			tp->mii_advertise = own;
		}
		tp->phys[index] = static_cast<uint8_t>(phy);
		tp->advertising[index] = wanted;
		tp->phy_count++;
		if (wanted != own)
			tulip_mdio_write(tp, phy, 4, wanted);
		// Bit 0x1000 turns autonegotiation on and 0x0100 asks for full duplex; the other control
		// bits are kept.
		tulip_mdio_write(tp, phy, 0, static_cast<uint16_t>(control | 0x1000 | (tp->full_duplex ? 0x0100 : 0)));
	}
	// The table promises a PHY although none answered, so address 1 is assumed and the MII paths
	// are still taken.
	if (table_mii && !tp->phy_count) {
		tp->phys[0] = 1;
		tp->phy_count = 1;
	}
}

// Returns 1 with the adapter running, or 0 if it is not taken. ops is set only on success, and a
// failure after the allocation gives the area back.
int tulip_legacy_probe(legacy_nic* nic, void* hwdev) {
	auto* pci = static_cast<pci_device*>(hwdev);
	tulip_state* tp = &tulip_static;
	*tp = tulip_state{};
	// Ports need an I/O base within 16 bits. The kept rings are checked last because that check
	// may wait.
	if (!pci->ioaddr || pci->ioaddr > 0xffff || !kept_area_released())
		return 0;
	tp->io_base = static_cast<uint16_t>(pci->ioaddr & ~3ull);
	nic->io_base = tp->io_base;
	nic->irq = 0;
	nic->driver_priv = tp;
	tp->vendor = pci->vendor;
	tp->device = pci->device_id;
	tp->name = pci->id ? pci->id->name : "tulip";
	pci_enable_device(pci);

	// The adapter may still be running from before, so its interrupts are masked and both
	// directions stopped before anything else is done to it.
	csr_write(tp, 0, TULIP_CSR7);
	csr_write(tp, csr_read(tp, TULIP_CSR6) & ~(TULIP_CSR6_RX_START | TULIP_CSR6_TX_START), TULIP_CSR6);
	csr_read(tp, TULIP_CSR8);

	uint32_t id = pci_id(tp->vendor, tp->device);
	size_t index = 0, entries = sizeof(tulip_match_table) / sizeof(tulip_match_table[0]);
	while (index < entries && (id & tulip_match_table[index].id_mask) != tulip_match_table[index].id)
		index++;
	if (index == entries || tulip_match_table[index].chip < 0)
		return 0;
	tp->match_index = static_cast<uint8_t>(index);
	tp->chip = static_cast<uint8_t>(tulip_match_table[index].chip);
	tp->flags = tulip_chips[tp->chip].flags;
	// Clearing this configuration register brings the chip out of power-down, and it must come
	// before CSR5 is read, as a sleeping chip may not answer.
	if (tp->flags & TULIP_HAS_PWRDWN)
		pci_write_config_dword(pci, 0x40, 0);
	// All ones is what the bus returns when no device responds.
	if (csr_read(tp, TULIP_CSR5) == 0xffffffff)
		return 0;
	pci_read_config_byte(pci, PCI_REVISION, &tp->revision);

	read_address(tp, tp->mac);
	memcpy(nic->hw_addr, tp->mac, ETH_ALEN);

	// Only remembered here; tulip_reset writes it after the chip reset. The later tests override
	// the general value.
	tp->csr0 = 0x01a08000;
	if (tp->chip == TULIP_DC21143 && tp->revision == 0x41)
		tp->csr0 = 0x00a08000;
	if (tp->flags & TULIP_IS_ASIX)
		tp->csr0 = 0x01a0a000;

	// The rings and buffers, where the adapter's 32-bit addresses reach.
	dma_set_address_mask(&pci->dma, 0xffffffffull);
	tp->area = static_cast<tulip_dma_area*>(dma_buffer_alloc(&pci->dma, &tp->area_map, sizeof(tulip_dma_area), 32));
	if (!tp->area)
		return 0;
	// The end of the area is checked, not just its start, since descriptors hold 32-bit addresses.
	// An area ending exactly at 4 GiB still passes.
	if (dma_address(&tp->area_map, tp->area) + sizeof(tulip_dma_area) > FOUR_GIB) {
		dma_buffer_free(&tp->area_map, tp->area, sizeof(tulip_dma_area));
		tp->area = nullptr;
		return 0;
	}
	memset(tp->area, 0, sizeof(*tp->area));

	if (tp->flags & TULIP_HAS_MEDIA_TABLE)
		tulip_parse_eeprom(tp);
	// Comes after the table is parsed, because the table decides whether to scan, and before the
	// chip setup, which needs phy_count.
	mii_scan(tp);
	tulip_chip_setup(tp);

	tulip_reset(nic);
	nic->ops = &tulip_operations;
	wait_ticks(TULIP_PROBE_SETTLE_TICKS);
	return 1;
}

void tulip_set_drvdata(void* hwdev, void* netdev) { pci_set_drvdata(static_cast<pci_device*>(hwdev), netdev); }
void* tulip_get_drvdata(void* hwdev) { return pci_get_drvdata(static_cast<pci_device*>(hwdev)); }

// Decides which devices reach the probe. An id listed here also needs an entry in
// tulip_match_table, which supplies the chip number; without one the probe returns 0.
constinit const pci_device_id tulip_pci_ids[] = {
	PCI_ROM(0x1011, 0x0002, "dc21040", "Digital Tulip", 0),
	PCI_ROM(0x1011, 0x0009, "ds21140", "Digital Tulip Fast", 0),
	PCI_ROM(0x1011, 0x0014, "dc21041", "Digital Tulip+", 0),
	PCI_ROM(0x1011, 0x0019, "ds21142", "Digital Tulip 21142", 0),
	PCI_ROM(0x10b7, 0x9300, "3csoho100b-tx", "3ComSOHO100B-TX", 0),
	PCI_ROM(0x10b9, 0x5261, "ali1563", "ALi 1563 integrated ethernet", 0),
	PCI_ROM(0x10d9, 0x0512, "mx98713", "Macronix MX987x3", 0),
	PCI_ROM(0x10d9, 0x0531, "mx98715", "Macronix MX987x5", 0),
	PCI_ROM(0x1113, 0x1217, "mxic-98715", "Macronix MX987x5", 0),
	PCI_ROM(0x11ad, 0xc115, "lc82c115", "LinkSys LNE100TX", 0),
	PCI_ROM(0x11ad, 0x0002, "82c168", "Netgear FA310TX", 0),
	PCI_ROM(0x1282, 0x9100, "dm9100", "Davicom 9100", 0),
	PCI_ROM(0x1282, 0x9102, "dm9102", "Davicom 9102", 0),
	PCI_ROM(0x1282, 0x9009, "dm9009", "Davicom 9009", 0),
	PCI_ROM(0x1282, 0x9132, "dm9132", "Davicom 9132", 0),
	PCI_ROM(0x1317, 0x0985, "centaur-p", "ADMtek Centaur-P", 0),
	PCI_ROM(0x1317, 0x0981, "an981", "ADMtek AN981 Comet", 0),
	PCI_ROM(0x1113, 0x1216, "an983", "ADMTek AN983 Comet", 0),
	PCI_ROM(0x1317, 0x9511, "an983b", "ADMTek Comet 983b", 0),
	PCI_ROM(0x1317, 0x1985, "centaur-c", "ADMTek Centaur-C", 0),
	PCI_ROM(0x8086, 0x0039, "intel21145", "Intel Tulip", 0),
	PCI_ROM(0x125b, 0x1400, "ax88140", "ASIX AX88140", 0),
	PCI_ROM(0x11f6, 0x9881, "rl100tx", "Compex RL100-TX", 0),
	PCI_ROM(0x115d, 0x0003, "xircomtulip", "Xircom Tulip", 0),
	PCI_ROM(0x104a, 0x0981, "tulip-0981", "Tulip 0x104a 0x0981", 0),
	PCI_ROM(0x104a, 0x2774, "SGThomson-STE10100A", "Tulip 0x104a 0x2774", 0),
	PCI_ROM(0x1113, 0x9511, "tulip-9511", "Tulip 0x1113 0x9511", 0),
	PCI_ROM(0x1186, 0x1561, "tulip-1561", "Tulip 0x1186 0x1561", 0),
	PCI_ROM(0x1259, 0xa120, "tulip-a120", "Tulip 0x1259 0xa120", 0),
	PCI_ROM(0x13d1, 0xab02, "tulip-ab02", "Tulip 0x13d1 0xab02", 0),
	PCI_ROM(0x13d1, 0xab03, "tulip-ab03", "Tulip 0x13d1 0xab03", 0),
	PCI_ROM(0x13d1, 0xab08, "tulip-ab08", "Tulip 0x13d1 0xab08", 0),
	PCI_ROM(0x14f1, 0x1803, "lanfinity", "Conexant LANfinity", 0),
	PCI_ROM(0x1626, 0x8410, "tulip-8410", "Tulip 0x1626 0x8410", 0),
	PCI_ROM(0x1737, 0xab08, "tulip-1737-ab08", "Tulip 0x1737 0xab08", 0),
	PCI_ROM(0x1737, 0xab09, "tulip-ab09", "Tulip 0x1737 0xab09", 0),
};

} // namespace

// The wrapper gets tulip_disable along with the probe, and tulip_pci_remove passes it again, so
// both ways out stop the adapter before its rings are released.
int tulip_pci_probe(pci_device* pci) {
	return legacy_nic_attach(pci, tulip_set_drvdata, &pci->dev, tulip_legacy_probe, tulip_disable);
}

void tulip_pci_remove(pci_device* pci) {
	legacy_nic_detach(pci, tulip_get_drvdata, tulip_disable);
}

TABLE_ENTRY(pci_drivers, PCI_DRIVER_KEY_NORMAL) pci_driver tulip_driver = {
	tulip_pci_ids, sizeof(tulip_pci_ids) / sizeof(tulip_pci_ids[0]), 0, 0, tulip_pci_probe, tulip_pci_remove,
};

} // namespace nimb
