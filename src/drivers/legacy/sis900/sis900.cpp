// SiS 900 / 7016: the serial EEPROM and MII on the access register, the
// station address by revision, the PHY table and its link-mode readers,
// the descriptor rings and the data path.
#include "drivers/legacy/sis900/sis900.h"

#include "core/format.h"
#include "core/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "drivers/bus/pci.h"
#include "drivers/legacy/dma32.h"
#include "drivers/legacy/legacy_pci.h"
#include "net/ethernet.h"

namespace nimb {

// Runs the adapter by polling, with one static state and one DMA area that holds a transmit
// descriptor, a receive ring and their buffers. The probe reads the station address, finds a PHY
// over bit-banged MII, allocates the area and programs the chip through sis900_init. Poll then
// walks the ring by rx_index, while transmit sends one frame and waits for it. Shutdown programs
// the chip again, stops both units and gives up the area.
constinit sis900_state sis900_static = {};

namespace {

// Declared ahead because the table below points to these readers before they are defined.
void read_mode_sis900(sis900_state* sp, unsigned int phy, int* speed, int* duplex);
void read_mode_amd79c901(sis900_state* sp, unsigned int phy, int* speed, int* duplex);
void read_mode_ics1893(sis900_state* sp, unsigned int phy, int* speed, int* duplex);
void read_mode_rtl8201(sis900_state* sp, unsigned int phy, int* speed, int* duplex);
void read_mode_vt6103(sis900_state* sp, unsigned int phy, int* speed, int* duplex);

} // namespace

// find_phy compares the second id without its low four bits, so a PHY reporting 0x8201 matches the
// 0x8200 entry. The search stops at the first entry whose id3 is 0, so new entries need a nonzero
// id3 and belong before the last line.
constinit const sis900_phy_entry sis900_phy_table[] = {
	{ "SiS 900 Internal MII PHY", 0x001d, 0x8000, read_mode_sis900 },
	{ "SiS 7014 Physical Layer Solution", 0x0016, 0xf830, read_mode_sis900 },
	{ "SiS 900 on Foxconn 661 7MI", 0x0143, 0xbc70, read_mode_sis900 },
	{ "AMD 79C901 10BASE-T PHY", 0x0000, 0x6b70, read_mode_amd79c901 },
	{ "AMD 79C901 HomePNA PHY", 0x0000, 0x6b90, read_mode_amd79c901 },
	{ "ICS 1893 Integrated PHYceiver", 0x0015, 0xf440, read_mode_ics1893 },
	{ "RTL 8201 10/100Mbps Phyceiver", 0x0000, 0x8200, read_mode_rtl8201 },
	{ "VIA 6103 10/100Mbps Phyceiver", 0x0101, 0x8f20, read_mode_vt6103 },
	{ nullptr, 0, 0, nullptr },
};

namespace {

uint32_t reg_read(sis900_state* sp, uint16_t reg) { return inl(static_cast<uint16_t>(sp->io_base + reg)); }
void reg_write(sis900_state* sp, uint32_t value, uint16_t reg) {
	outl(value, static_cast<uint16_t>(sp->io_base + reg));
}
void reg_set(sis900_state* sp, uint32_t bits, uint16_t reg) { reg_write(sp, reg_read(sp, reg) | bits, reg); }

// The access register, each write followed by a read as a delay.
void mear(sis900_state* sp, uint32_t value) {
	reg_write(sp, value, SIS900_MEAR);
	reg_read(sp, SIS900_MEAR);
}

sis900_state* state_of(legacy_nic* nic) { return static_cast<sis900_state*>(nic->driver_priv); }

// The pointer must lie inside the DMA area. The cast to 32 bits holds because the area comes from
// legacy_dma_alloc32.
uint32_t device_address(sis900_state* sp, const void* p) {
	return static_cast<uint32_t>(dma_address(&sp->area_map, p));
}

const char* speed_name(int speed) { return speed == 100 ? "100mbps" : "10mbps"; }
// Duplex is coded as 2 for full and 1 for half in all the readers.
const char* duplex_name(int duplex) { return duplex == 2 ? "full" : "half"; }

void read_mode_sis900(sis900_state* sp, unsigned int phy, int* speed, int* duplex) {
	uint16_t status = 0;
	for (unsigned int i = 0; i < 3; i++)
		status = sis900_mdio_read(sp, phy, 0x12);
	*speed = (status & 0x180) ? 100 : 10;
	*duplex = (status & 0x140) ? 2 : 1;
	uint16_t id2 = sis900_mdio_read(sp, phy, 2), id3 = sis900_mdio_read(sp, phy, 3);
	if (id2 == 0 && (id3 & 0xfff0) == 0x8200) {
		if (sis900_mdio_read(sp, phy, 0) & 0x100)
			*duplex = 2;
		if (sis900_mdio_read(sp, phy, 0x19) & 0x1)
			*speed = 100;
	}
	if (status & 0x4000)
		printf("sis900_read_mode: Media Link Off\n");
	else
		printf("sis900_read_mode: Media Link On %s %s-duplex \n", speed_name(*speed), duplex_name(*duplex));
}

void read_mode_amd79c901(sis900_state* sp, unsigned int phy, int* speed, int* duplex) {
	uint16_t status = 0;
	// The link bit of the MII status register latches a lost link until it is read, so the second
	// read gives the present state.
	for (unsigned int i = 0; i < 2; i++)
		status = sis900_mdio_read(sp, phy, 1);
	// Bit 3 of the MII status says that the PHY can negotiate. Without it the PHY is treated as
	// the 1 Mb/s half-duplex kind, a speed that sis900_init handles like 10.
	if (status & 0x8) {
		uint16_t mode = 0;
		for (unsigned int i = 0; i < 2; i++)
			mode = sis900_mdio_read(sp, phy, 0x18);
		*speed = (mode & 0x1) ? 100 : 10;
		*duplex = (mode & 0x4) ? 2 : 1;
		if (mode & 0x8)
			printf("amd79c901_read_mode: Media Link On %s %s-duplex \n", speed_name(*speed),
				duplex_name(*duplex));
		else
			printf("amd79c901_read_mode: Media Link Off\n");
	} else {
		*speed = 1;
		*duplex = 1;
		if (status & 0x4)
			printf("amd79c901_read_mode:Media Link On 1mbps half-duplex \n");
		else
			printf("amd79c901_read_mode: Media Link Off\n");
	}
}

void read_mode_ics1893(sis900_state* sp, unsigned int phy, int* speed, int* duplex) {
	uint16_t status = 0;
	for (unsigned int i = 0; i < 2; i++)
		status = sis900_mdio_read(sp, phy, 0x11);
	*speed = (status & 0x8000) ? 100 : 10;
	*duplex = (status & 0x4000) ? 2 : 1;
	if (status & 0x1)
		printf("ics1893_read_mode: Media Link On %s %s-duplex \n", speed_name(*speed), duplex_name(*duplex));
	else
		printf("ics1893_read_mode: Media Link Off\n");
}

// The RTL8201 and VT6103 read their mode alike; only the messages differ.
void read_mode_by_abilities(sis900_state* sp, unsigned int phy, int* speed, int* duplex, const char* on,
	const char* off) {
	uint16_t status = sis900_mdio_read(sp, phy, 1);
	// Takes the best mode among the ability bits, tested from fastest down. A status with 0x2000
	// and 0x1000 both set gives 100 half, because 0x2000 is tested first.
	if (status & 0x4000) {
		*speed = 100;
		*duplex = 2;
	} else if (status & 0x2000) {
		*speed = 100;
		*duplex = 1;
	} else if (status & 0x1000) {
		*speed = 10;
		*duplex = 2;
	} else {
		*speed = 10;
		*duplex = 1;
	}
	if (status & 0x4)
		printf("%s: Media Link On %s %s-duplex \n", on, speed_name(*speed), duplex_name(*duplex));
	else
		printf("%s: Media Link Off\n", off);
}

void read_mode_rtl8201(sis900_state* sp, unsigned int phy, int* speed, int* duplex) {
	read_mode_by_abilities(sp, phy, speed, duplex, "rtl8201_read_mode", "rtl8201_read_config_mode");
}

void read_mode_vt6103(sis900_state* sp, unsigned int phy, int* speed, int* duplex) {
	read_mode_by_abilities(sp, phy, speed, duplex, "vt6103_read_mode", "vt6103_read_config_mode");
}

// Resets both units and waits, bounded, until both resets were seen
// complete (the status bits clear on read, so they are gathered).
bool reset_units(uint16_t io_base, uint32_t command) {
	outl(command, static_cast<uint16_t>(io_base + SIS900_CR));
	uint32_t seen = 0;
	constexpr uint32_t BOTH = SIS900_ISR_TX_RESET_DONE | SIS900_ISR_RX_RESET_DONE;
	for (unsigned int i = 0; i < SIS900_RESET_READS && (seen & BOTH) != BOTH; i++)
		seen |= inl(static_cast<uint16_t>(io_base + SIS900_ISR));
	return (seen & BOTH) == BOTH;
}

// Writes one word of filter memory: the selector goes in the upper half of RFCR, the value through
// RFDR. This overwrites all of RFCR, so the caller must write its final value afterwards.
void filter_word(sis900_state* sp, unsigned int selector, uint16_t value) {
	reg_write(sp, selector << 16, SIS900_RFCR);
	reg_write(sp, value, SIS900_RFDR);
}

} // namespace

// Clocks out nine command bits, highest first: a start bit, the read opcode 10 and six address
// bits. Word 8 is sent as 0x180 | 8 = 0x188. Sixteen data bits follow, each sampled after the
// clock rises, and dropping the chip select ends the transfer.
uint16_t sis900_eeprom_read(sis900_state* sp, unsigned int word) {
	constexpr uint32_t CS = 0x8, CLK = 0x4, DATA_IN = 0x1, DATA_OUT = 0x2;
	mear(sp, 0);
	mear(sp, CS);
	uint32_t command = 0x180 | (word & 0x3f);
	for (int i = 8; i >= 0; i--) {
		uint32_t bit = (command >> i) & 1 ? CS | DATA_IN : CS;
		mear(sp, bit);
		mear(sp, bit | CLK);
	}
	mear(sp, CS);
	uint16_t value = 0;
	for (unsigned int i = 0; i < 16; i++) {
		mear(sp, CS);
		mear(sp, CS | CLK);
		value = static_cast<uint16_t>(value << 1 | ((reg_read(sp, SIS900_MEAR) & DATA_OUT) ? 1 : 0));
	}
	mear(sp, 0);
	return value;
}

// Sends a preamble of ones and then a 16-bit command: start 01, read 10, five bits of PHY address,
// five of register and two for the turnaround. PHY 1, register 2 gives 0x6000 | 0x80 | 0x8 =
// 0x6088. For the reply the direction bit is dropped so that the PHY can drive the data line.
uint16_t sis900_mdio_read(sis900_state* sp, unsigned int phy, unsigned int reg) {
	constexpr uint32_t DATA = 0x10, DIR = 0x20, CLK = 0x40;
	for (unsigned int i = 0; i < 32; i++) {
		mear(sp, DIR | DATA);
		mear(sp, DIR | DATA | CLK);
	}
	mear(sp, DIR | DATA);
	mear(sp, DIR | DATA | CLK);
	uint32_t command = 0x6000 | (phy & 0x1f) << 7 | (reg & 0x1f) << 2;
	for (int i = 15; i >= 0; i--) {
		uint32_t bit = (command >> i) & 1 ? DIR | DATA : DIR;
		mear(sp, bit);
		mear(sp, bit | CLK);
	}
	uint16_t value = 0;
	for (unsigned int i = 0; i < 16; i++) {
		mear(sp, 0);
		uint32_t sample = reg_read(sp, SIS900_MEAR);
		value = static_cast<uint16_t>(value << 1 | ((sample & DATA) ? 1 : 0));
		mear(sp, CLK);
	}
	mear(sp, 0);
	return value;
}

// The revision selects the source, so it must be read from configuration space first. Revisions
// 0x82 to 0x90 reload the address into the receive filter and read it back, 0x91 must be granted
// the EEPROM, 0x81 is refused, and the rest check the EEPROM's first word. Each word holds two
// address bytes, low byte first.
bool sis900_read_address(sis900_state* sp, uint8_t* mac) {
	auto put = [mac](unsigned int i, uint16_t w) {
		mac[2 * i] = static_cast<uint8_t>(w);
		mac[2 * i + 1] = static_cast<uint8_t>(w >> 8);
	};
	uint8_t rev = sp->revision;
	if (rev == 0x81)
		return false;
	if (rev >= 0x82 && rev <= 0x90) {
		// Saved because the selector writes below overwrite RFCR; the value is put back with the
		// filter enabled.
		uint32_t rfcr = reg_read(sp, SIS900_RFCR);
		reg_set(sp, SIS900_CR_RELOAD, SIS900_CR);
		reg_write(sp, 0, SIS900_CR);
		reg_write(sp, rfcr & ~SIS900_RFCR_ENABLE, SIS900_RFCR);
		for (unsigned int i = 0; i < 3; i++) {
			reg_write(sp, i << 16, SIS900_RFCR);
			put(i, static_cast<uint16_t>(reg_read(sp, SIS900_RFDR)));
		}
		reg_write(sp, rfcr | SIS900_RFCR_ENABLE, SIS900_RFCR);
		return true;
	}
	if (rev == 0x91) {
		printf("Alternate function\n");
		reg_write(sp, SIS900_MEAR_REQUEST, SIS900_MEAR);
		bool granted = false;
		for (unsigned int i = 0; i < SIS900_GRANT_WAIT_US; i++) {
			if (reg_read(sp, SIS900_MEAR) & SIS900_MEAR_GRANT) {
				granted = true;
				break;
			}
			timer_delay_us(1);
		}
		if (granted) {
			for (unsigned int i = 0; i < 3; i++)
				put(i, sis900_eeprom_read(sp, 8 + i));
		}
		// Written whether or not the grant came, so that the request does not stay raised after a
		// time-out.
		reg_write(sp, SIS900_MEAR_DONE, SIS900_MEAR);
		return granted;
	}
	uint16_t signature = sis900_eeprom_read(sp, 0);
	// All zeros or all ones is what a data line without a working EEPROM would give.
	if (signature == 0 || signature == 0xffff) {
		printf("sis900_probe: Error EERPOM read %hX\n", signature);
		return false;
	}
	for (unsigned int i = 0; i < 3; i++)
		put(i, sis900_eeprom_read(sp, 8 + i));
	return true;
}

// Programs the chip from scratch, for the probe and again for shutdown. sp->area must be
// allocated, since the descriptors are rebuilt in it and their addresses handed to the chip.
void sis900_init(sis900_state* sp, const uint8_t* mac) {
	reg_write(sp, 0, SIS900_IER);
	reg_write(sp, 0, SIS900_IMR);
	reg_write(sp, 0, SIS900_RFCR);
	reg_set(sp, SIS900_CR_TX_RESET | SIS900_CR_RX_RESET | SIS900_CR_RESET, SIS900_CR);
	uint32_t seen = 0;
	constexpr uint32_t BOTH = SIS900_ISR_TX_RESET_DONE | SIS900_ISR_RX_RESET_DONE;
	for (unsigned int i = 0; i < SIS900_RESET_READS && (seen & BOTH) != BOTH; i++)
		seen |= reg_read(sp, SIS900_ISR);
	reg_write(sp, (sp->revision == 3 || sp->revision > 0x8f) ? 0x408 : 8, SIS900_CFG);

	// The station address into the filter.
	uint32_t rfcr = reg_read(sp, SIS900_RFCR);
	reg_write(sp, rfcr & ~SIS900_RFCR_ENABLE, SIS900_RFCR);
	for (unsigned int i = 0; i < 3; i++)
		filter_word(sp, i, static_cast<uint16_t>(mac[2 * i] | mac[2 * i + 1] << 8));
	reg_write(sp, rfcr | SIS900_RFCR_ENABLE, SIS900_RFCR);

	sis900_dma_area* a = sp->area;
	a->tx = { 0, 0, device_address(sp, a->tx_buffer) };
	reg_write(sp, device_address(sp, &a->tx), SIS900_TXDP);
	// Each descriptor links to the next and the last one back to the first. The ownership bit
	// starts clear, which here means that the adapter may fill the buffer; once it is set, the
	// frame belongs to the driver. For transmit the bit has the opposite sense.
	for (unsigned int i = 0; i < SIS900_RX_RING; i++)
		a->rx[i] = { device_address(sp, &a->rx[(i + 1) % SIS900_RX_RING]), SIS900_BUFFER_SIZE,
			device_address(sp, a->rx_buffer[i]) };
	sp->rx_index = 0;
	reg_write(sp, device_address(sp, &a->rx[0]), SIS900_RXDP);

	// Setting every bit of the hash table lets any multicast hash match. The table is 16 words of
	// 16 bits on two revisions and 8 words on the others.
	unsigned int hash_words = (sp->revision == 0x90 || sp->revision == 3) ? 16 : 8;
	for (unsigned int n = 0; n < hash_words; n++)
		filter_word(sp, 4 + n, 0xffff);
	reg_write(sp, 0xe0000000, SIS900_RFCR);

	sp->speed = 10;
	sp->duplex = 1;
	if (sp->phy)
		sp->phy->read_mode(sp, sp->phy_address, &sp->speed, &sp->duplex);
	// The sums act as bit settings because the bits added are clear in the base values. At 100
	// full without the EDB bit, txcfg is 0x10001000 + 0x30 + 0xc0000000 = 0xd0001030 and rxcfg
	// 0x10000020.
	uint32_t txcfg = 0x10001000, rxcfg = 0;
	if (reg_read(sp, SIS900_CFG) & SIS900_CFG_EDB_MASTER) {
		txcfg = 0x10501000;
		rxcfg = 0x500000;
	}
	if (sp->speed == 10 || sp->speed == 1) {
		txcfg += 0x10;
		rxcfg += 0x30;
	} else {
		txcfg += 0x30;
		rxcfg += 0x20;
	}
	if (sp->duplex == 2) {
		txcfg += 0xc0000000;
		rxcfg += 0x10000000;
	}
	reg_write(sp, txcfg, SIS900_TXCFG);
	reg_write(sp, rxcfg, SIS900_RXCFG);
	// The receiver starts last, when the ring, filter and configuration are in place.
	reg_set(sp, SIS900_CR_RX_ENABLE, SIS900_CR);
}

// Looks at one descriptor per call. With retrieve zero a waiting frame is reported and left in the
// ring. Otherwise its descriptor is recycled even if the frame is bad, so one bad frame cannot
// block the ring.
int sis900_poll(legacy_nic* nic, int retrieve) {
	sis900_state* sp = state_of(nic);
	reg_read(sp, SIS900_ISR);
	sis900_desc* d = &sp->area->rx[sp->rx_index];
	uint32_t status = d->cmdsts;
	if (!(status & SIS900_OWN))
		return 0;
	if (!retrieve)
		return 1;
	// The size includes the 4-byte CRC, so a 64-byte frame is delivered as 60.
	uint32_t length = status & SIS900_SIZE_MASK;
	int delivered = 0;
	if (status & SIS900_RX_ERRORS) {
		printf("sis900_poll: Corrupted packet received, buffer status = %X\n", status);
		sp->rx_errors++;
	} else if (length < ETH_HLEN + SIS900_CRC_LEN || length > SIS900_BUFFER_SIZE ||
		   length - SIS900_CRC_LEN > LEGACY_PACKET_MAX) {
		// Shorter than a header and CRC, or longer than the buffer or a
		// frame: given back unread.
		sp->rx_bad_length++;
	} else {
		nic->packet_len = length - SIS900_CRC_LEN;
		memcpy(nic->packet, sp->area->rx_buffer[sp->rx_index], nic->packet_len);
		delivered = 1;
	}
	d->bufptr = device_address(sp, sp->area->rx_buffer[sp->rx_index]);
	// Clears the ownership bit and so returns the buffer to the adapter. This must follow the
	// copy, or a new frame could overwrite the data.
	d->cmdsts = SIS900_BUFFER_SIZE;
	sp->rx_index = static_cast<uint8_t>((sp->rx_index + 1) % SIS900_RX_RING);
	reg_set(sp, SIS900_CR_RX_ENABLE, SIS900_CR);
	return delivered;
}

// Sends synchronously, as there is a single descriptor and buffer. An oversized payload is counted
// and dropped before the adapter is touched, and errors and time-outs are counted in the state and
// printed.
void sis900_transmit(legacy_nic* nic, const uint8_t* destination, uint16_t type, uint32_t size,
	const uint8_t* data) {
	sis900_state* sp = state_of(nic);
	if (size > SIS900_BUFFER_SIZE - ETH_HLEN) {
		sp->tx_dropped++;
		return;
	}
	sis900_dma_area* a = sp->area;
	reg_set(sp, SIS900_CR_TX_DISABLE, SIS900_CR);
	reg_write(sp, device_address(sp, &a->tx), SIS900_TXDP);
	uint8_t* frame = a->tx_buffer;
	uint32_t length = legacy_build_frame(frame, destination, nic->hw_addr, type, size, data) & SIS900_SIZE_MASK;
	// Ownership passes to the adapter only after the frame is built, and the transmitter is
	// enabled after that. The adapter clears the bit when it is done, which the loop below waits
	// for.
	a->tx.cmdsts = SIS900_OWN | length;
	reg_set(sp, SIS900_CR_TX_ENABLE, SIS900_CR);
	bool done = false;
	for (unsigned int i = 0; i <= SIS900_TX_WAIT_MS; i++) {
		if (!(a->tx.cmdsts & SIS900_OWN)) {
			done = true;
			break;
		}
		timer_delay_ms(1);
	}
	uint32_t status = a->tx.cmdsts;
	if (!done) {
		printf("sis900_transmit: TX Timeout! Tx status %X.\n", status);
		sp->tx_timeouts++;
		// Stopped, so that the buffer is not read while the next frame
		// is built in it.
		reg_set(sp, SIS900_CR_TX_DISABLE, SIS900_CR);
	} else if (status & SIS900_TX_ERRORS) {
		printf("sis900_transmit: Transmit error, Tx status %X.\n", status);
		sp->tx_errors++;
	}
	reg_write(sp, 0, SIS900_IMR);
}

void sis900_irq(legacy_nic* nic, legacy_irq_action action) {
	sis900_state* sp = state_of(nic);
	if (action == LEGACY_IRQ_DISABLE)
		reg_write(sp, 0, SIS900_IMR);
	else if (action == LEGACY_IRQ_ENABLE)
		reg_write(sp, SIS900_IMR_ENABLED, SIS900_IMR);
}

namespace {

// Rings the adapter may still write, its units never having reported
// reset.
constinit legacy_dma_keep sis900_kept = {};

// Given to legacy_dma_release as its stop test. It needs nothing but the I/O base, and returns
// false if either unit fails to report its reset within the bounded reads.
bool units_stopped(uint16_t io_base) {
	return reset_units(io_base, SIS900_CR_TX_DISABLE | SIS900_CR_RX_DISABLE | SIS900_CR_TX_RESET |
		SIS900_CR_RX_RESET);
}

} // namespace

// Needs the area from a successful probe, because sis900_init writes its descriptors. Interrupts
// and both units are switched off before the area is given up, since the adapter could otherwise
// still write received frames into it.
void sis900_disable(legacy_nic* nic, void*) {
	sis900_state* sp = state_of(nic);
	sis900_init(sp, nic->hw_addr);
	reg_write(sp, 0, SIS900_IMR);
	reg_write(sp, 0, SIS900_IER);
	reg_set(sp, SIS900_CR_TX_DISABLE | SIS900_CR_RX_DISABLE, SIS900_CR);
	void* area = sp->area;
	legacy_dma_release(&sis900_kept, &area, &sp->area_map, sizeof(*sp->area), sp->io_base, units_stopped);
	sp->area = nullptr;
}

namespace {

constinit const legacy_nic_operations sis900_operations = {
	legacy_nic_connect_stub, sis900_poll, sis900_transmit, sis900_irq,
};

// Tries all 32 MII addresses. A status of 0 or 0xffff is taken as no PHY. The break leaves the
// table search only, so if several addresses match, the highest one is kept.
bool find_phy(sis900_state* sp) {
	sp->phy = nullptr;
	for (unsigned int address = 0; address < 32; address++) {
		uint16_t status = sis900_mdio_read(sp, address, 1);
		if (status == 0 || status == 0xffff)
			continue;
		uint16_t id2 = sis900_mdio_read(sp, address, 2);
		uint16_t id3 = static_cast<uint16_t>(sis900_mdio_read(sp, address, 3) & 0xfff0);
		for (const sis900_phy_entry* e = sis900_phy_table; e->id3; e++) {
			if (e->id2 == id2 && (e->id3 & 0xfff0) == id3) {
				printf("sis900_probe: %s transceiver found at address %d.\n", e->name, address);
				sp->phy = e;
				sp->phy_address = static_cast<uint8_t>(address);
				break;
			}
		}
	}
	if (!sp->phy) {
		printf("sis900_probe: No MII transceivers found!\n");
		return false;
	}
	return true;
}

int sis900_legacy_probe(legacy_nic* nic, void* hwdev) {
	auto* pci = static_cast<pci_device*>(hwdev);
	sis900_state* sp = &sis900_static;
	*sp = sis900_state{};
	// Refuses a missing I/O base, one beyond 16 bits, and a start while legacy_dma_keep_clear
	// reports that a kept area is not cleared.
	if (!pci->ioaddr || pci->ioaddr > 0xffff || !legacy_dma_keep_clear(&sis900_kept))
		return 0;
	nic->irq = 0;
	sp->io_base = static_cast<uint16_t>(pci->ioaddr & ~3ull);
	nic->io_base = sp->io_base;
	nic->driver_priv = sp;
	pci_write_config_dword(pci, 0x40, 0);
	pci_enable_device(pci);
	pci_read_config_byte(pci, PCI_REVISION, &sp->revision);

	uint8_t mac[ETH_ALEN] = {};
	if (!sis900_read_address(sp, mac)) {
		printf("sis900_probe: Error MAC address not found\n");
		return 0;
	}
	// Done before find_phy, whose MII reads go through the access register.
	if (sp->revision == 0x84)
		reg_set(sp, SIS900_CR_ACCESS_MODE, SIS900_CR);
	if (!find_phy(sp))
		return 0;
	printf("sis900_probe: Using %s as default\n", sp->phy->name);

	// The rings and buffers, where the adapter's 32-bit addresses reach.
	sp->area = static_cast<sis900_dma_area*>(legacy_dma_alloc32(pci, &sp->area_map, sizeof(sis900_dma_area), 16));
	if (!sp->area)
		return 0;
	// Reached once the steps that can fail are over, so a failed probe leaves the address and
	// operations of nic unset by this driver.
	memcpy(nic->hw_addr, mac, ETH_ALEN);
	sis900_init(sp, mac);
	nic->ops = &sis900_operations;
	return 1;
}

constinit const pci_device_id sis900_pci_ids[] = {
	PCI_ROM(0x1039, 0x0900, "sis900", "SIS900", 0),
	PCI_ROM(0x1039, 0x7016, "sis7016", "SIS7016", 0),
};

} // namespace

int sis900_pci_probe(pci_device* pci) {
	return legacy_nic_attach(pci, legacy_pci_set_drvdata, &pci->dev, sis900_legacy_probe, sis900_disable);
}

void sis900_pci_remove(pci_device* pci) {
	legacy_nic_detach(pci, legacy_pci_get_drvdata, sis900_disable);
}

TABLE_ENTRY(pci_drivers, PCI_DRIVER_KEY_NORMAL) pci_driver sis900_driver = {
	sis900_pci_ids, sizeof(sis900_pci_ids) / sizeof(sis900_pci_ids[0]), 0, 0, sis900_pci_probe, sis900_pci_remove,
};

} // namespace nimb
