// ThunderLAN: the internal registers, the EEPROM and MII on the serial-I/O
// register, PHY bring-up and the list data path.
#include "drivers/legacy/tlan/tlan.h"

#include "core/format.h"
#include "core/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "drivers/bus/pci.h"
#include "drivers/legacy/dma32.h"
#include "drivers/legacy/legacy_pci.h"
#include "net/ethernet.h"

namespace nimb {

// The one record behind the driver: tlan_probe clears it and hangs it on the nic, and the other
// operations get it back through state_of.
constinit tlan_state tlan_static = {};

// An id holds the PCI device in its high half and the vendor in its low half. The search in
// tlan_probe ends at the null name and passes over entries whose id is 0.
constinit const tlan_board tlan_boards[] = {
	{ "Compaq Netelligent 10 T PCI UTP", 0, 0xae340e11, 0xffffffff, 0x8, 0x83 },
	{ "Compaq Netelligent 10/100 TX PCI UTP", 1, 0xae320e11, 0xffffffff, 0x8, 0x83 },
	{ "Compaq Integrated NetFlex-3/P", 2, 0xae350e11, 0xffffffff, 0, 0x83 },
	{ "Compaq NetFlex-3/P", 3, 0xf1300e11, 0xffffffff, 0x3, 0x83 },
	{ "Compaq NetFlex-3/P", 4, 0xf1500e11, 0xffffffff, 0, 0x83 },
	{ "Compaq Netelligent Integrated 10/100 TX UTP", 5, 0xae430e11, 0xffffffff, 0x8, 0x83 },
	{ "Compaq Netelligent Dual 10/100 TX PCI UTP", 6, 0xae400e11, 0xffffffff, 0, 0x83 },
	{ "Compaq Netelligent 10/100 TX Embedded UTP", 7, 0xb0110e11, 0xffffffff, 0, 0x83 },
	{ "Olicom OC-2183/2185", 8, 0x0013108d, 0xffffffff, 0x4, 0x83 },
	{ "Olicom OC-2325", 9, 0x0012108d, 0xffffffff, 0x1, 0xf8 },
	{ "Olicom OC-2326", 10, 0x0014108d, 0xffffffff, 0x4, 0xf8 },
	{ "Compaq Netelligent 10/100 TX UTP", 11, 0xb0300e11, 0xffffffff, 0x8, 0x83 },
	{ "Compaq Netelligent 10 T/2 PCI UTP/Coax", 12, 0xb0120e11, 0xffffffff, 0, 0x83 },
	{ "Compaq NetFlex-3/E", 0, 0, 0xffffffff, 0xb, 0x83 },
	{ "Compaq NetFlex-3/E", 0, 0, 0xffffffff, 0x8, 0x83 },
	{ nullptr, 0, 0, 0, 0, 0 },
};

namespace {

uint16_t port(tlan_state* tp, uint16_t offset) { return static_cast<uint16_t>(tp->io_base + offset); }
tlan_state* state_of(legacy_nic* nic) { return static_cast<tlan_state*>(nic->driver_priv); }
// Works for pointers into tp->area alone. The cut to 32 bits loses nothing, because
// legacy_dma_alloc32 places the block within the adapter's reach.
uint32_t bus_address(tlan_state* tp, const void* p) { return static_cast<uint32_t>(dma_address(&tp->area_map, p)); }

// A short bus delay after every serial-I/O access.
void bus_delay() { outb(0, 0x80); }

// Internal registers are reached in two steps: their address goes to one port, then data moves
// through a window. The selection lasts until the next call, so an access in between redirects a
// later data access.
void dio_select(tlan_state* tp, uint16_t address) { outw(address, port(tp, TLAN_DIO_ADR)); }
// The low two address bits pick the byte within the four-byte window: an address ending in binary
// 10 is found at TLAN_DIO_DATA + 2.
uint16_t dio_byte_port(tlan_state* tp, uint16_t address) {
	return port(tp, static_cast<uint16_t>(TLAN_DIO_DATA + (address & 3)));
}

uint8_t dio_read8(tlan_state* tp, uint16_t address) {
	dio_select(tp, address);
	return inb(dio_byte_port(tp, address));
}
// The address must be even, since bit 0 is ignored when the half of the window is chosen.
void dio_write16(tlan_state* tp, uint16_t address, uint16_t value) {
	dio_select(tp, address);
	outw(value, port(tp, static_cast<uint16_t>(TLAN_DIO_DATA + (address & 2))));
}
// The address must be a multiple of four: the whole window is written and the low bits pick
// nothing here.
void dio_write32(tlan_state* tp, uint16_t address, uint32_t value) {
	dio_select(tp, address);
	outl(value, port(tp, TLAN_DIO_DATA));
}

void tlan_dio_write_byte(tlan_state* tp, uint16_t address, uint8_t value) {
	dio_select(tp, address);
	outb(value, dio_byte_port(tp, address));
}

// Slots lie six bytes apart, so slot 2 begins at TLAN_AREG_0 + 12. A null address fills the slot
// with zeros.
void tlan_address_set(tlan_state* tp, unsigned int index, const uint8_t* address) {
	for (unsigned int i = 0; i < 6; i++)
		tlan_dio_write_byte(tp, static_cast<uint16_t>(TLAN_AREG_0 + index * 6 + i), address ? address[i] : 0);
}

// The serial-I/O byte, with its address selected once by the caller.
struct sio {
	tlan_state* tp;
	// This port reaches the serial-I/O byte only while that register stays selected. After any
	// other dio access a new sio_open is needed.
	uint16_t data;
	uint8_t get() {
		uint8_t v = inb(data);
		bus_delay();
		return v;
	}
	// Read, change, write back: the EEPROM and MII lines share this byte, and those not named in
	// bits must keep their level.
	void set(uint8_t bits) {
		outb(static_cast<uint8_t>(get() | bits), data);
		bus_delay();
	}
	void clear(uint8_t bits) {
		outb(static_cast<uint8_t>(get() & ~bits), data);
		bus_delay();
	}
	bool test(uint8_t bit) { return get() & bit; }
};

sio sio_open(tlan_state* tp) {
	dio_select(tp, TLAN_NET_SIO);
	return sio{ tp, dio_byte_port(tp, TLAN_NET_SIO) };
}

// ---- EEPROM ----

void eeprom_start(sio& s) {
	// Start condition: clock and data are high with the driver on, then data falls while the clock
	// is still high. The clock goes low last, ready for the first bit.
	s.set(TLAN_SIO_ECLOK);
	s.set(TLAN_SIO_EDATA);
	s.set(TLAN_SIO_ETXEN);
	s.clear(TLAN_SIO_EDATA);
	s.clear(TLAN_SIO_ECLOK);
}

// 0 when acknowledged.
int eeprom_write_byte(sio& s, uint8_t byte) {
	// Highest bit first, with data set up while the clock is low. The mask becomes 0 after eight
	// bits and ends the loop: 0xa0 goes out as 1, 0, 1, 0, 0, 0, 0, 0.
	for (uint8_t mask = 0x80; mask; mask = static_cast<uint8_t>(mask >> 1)) {
		if (byte & mask)
			s.set(TLAN_SIO_EDATA);
		else
			s.clear(TLAN_SIO_EDATA);
		s.set(TLAN_SIO_ECLOK);
		s.clear(TLAN_SIO_ECLOK);
	}
	// The ninth clock belongs to the EEPROM: the driver must let go of the data line so that the
	// chip can pull it low to acknowledge. It is taken back afterwards for the next byte.
	s.clear(TLAN_SIO_ETXEN);
	s.set(TLAN_SIO_ECLOK);
	int nack = s.test(TLAN_SIO_EDATA) ? 1 : 0;
	s.clear(TLAN_SIO_ECLOK);
	s.set(TLAN_SIO_ETXEN);
	return nack;
}

// ---- MII ----

void mii_clock(sio& s) {
	s.clear(TLAN_SIO_MCLK);
	s.set(TLAN_SIO_MCLK);
}

// Thirty-two clocks with the driver off make the preamble that the MII management protocol expects
// before a frame.
void tlan_mii_idle(sio& s) {
	s.clear(TLAN_SIO_MTXEN);
	for (unsigned int i = 0; i < 32; i++)
		mii_clock(s);
}

// Sends the low bits of value, highest first, and ignores those above. The count must be 1 to 32:
// value 0x2 with 2 bits sends 1, then 0. The driver is left on, so a read must turn it off before
// the PHY answers.
void mii_shift_out(sio& s, uint32_t value, unsigned int bits) {
	s.set(TLAN_SIO_MTXEN);
	for (uint32_t mask = 1u << (bits - 1); mask; mask >>= 1) {
		s.clear(TLAN_SIO_MCLK);
		if (value & mask)
			s.set(TLAN_SIO_MDATA);
		else
			s.clear(TLAN_SIO_MDATA);
		s.set(TLAN_SIO_MCLK);
	}
}

void mii_idle_all(tlan_state* tp) {
	sio s = sio_open(tp);
	tlan_mii_idle(s);
}

// A PHY that does not answer reads as 0xffff, so a test of one bit finds it set. The reset wait in
// tlan_phy_bringup then ends by its limit.
uint16_t mii(tlan_state* tp, uint16_t phy, uint16_t reg) {
	uint16_t value = 0xffff;
	tlan_mii_read(tp, phy, reg, &value);
	return value;
}

} // namespace

// Returns 0, or the number of the step that was not acknowledged: 1 for the device address, 2 for
// the offset, 3 for the read address. The value is stored on success only.
int tlan_eeprom_read_byte(tlan_state* tp, uint8_t offset, uint8_t* value) {
	sio s = sio_open(tp);
	eeprom_start(s);
	if (eeprom_write_byte(s, 0xa0))
		return 1;
	if (eeprom_write_byte(s, offset))
		return 2;
	// A second start without a stop turns the transfer round to reading (0xa1) while the EEPROM
	// keeps the offset just sent.
	eeprom_start(s);
	if (eeprom_write_byte(s, 0xa1))
		return 3;
	s.clear(TLAN_SIO_ETXEN);
	uint8_t byte = 0;
	for (unsigned int i = 0; i < 8; i++) {
		s.set(TLAN_SIO_ECLOK);
		// Each bit is sampled while the clock is high and shifted in from the right, so the first
		// one ends as bit 7.
		byte = static_cast<uint8_t>(byte << 1 | (s.test(TLAN_SIO_EDATA) ? 1 : 0));
		s.clear(TLAN_SIO_ECLOK);
	}
	// No acknowledge, then the stop condition.
	s.set(TLAN_SIO_ETXEN);
	s.set(TLAN_SIO_EDATA);
	s.set(TLAN_SIO_ECLOK);
	s.clear(TLAN_SIO_ECLOK);
	s.clear(TLAN_SIO_EDATA);
	s.set(TLAN_SIO_ECLOK);
	// Data rising while the clock is high is the stop itself.
	s.set(TLAN_SIO_EDATA);
	*value = byte;
	return 0;
}

// Returns 1 when no PHY answers, and stores 0xffff then. The frame is start 01, read 10, five bits
// of PHY, five of register, a turnaround and sixteen data bits.
int tlan_mii_read(tlan_state* tp, uint16_t phy, uint16_t reg, uint16_t* value) {
	sio s = sio_open(tp);
	tlan_mii_idle(s);
	// The bit is off for the length of the frame and is put back only if it was set before, so
	// callers find it unchanged.
	bool minten = s.test(TLAN_SIO_MINTEN);
	if (minten)
		s.clear(TLAN_SIO_MINTEN);
	mii_shift_out(s, 0x1, 2);
	mii_shift_out(s, 0x2, 2);
	mii_shift_out(s, phy, 5);
	mii_shift_out(s, reg, 5);
	// The line is released for the turnaround, in which an answering PHY pulls data low. If it
	// stays high, nobody is there.
	s.clear(TLAN_SIO_MTXEN);
	mii_clock(s);
	s.clear(TLAN_SIO_MCLK);
	bool nack = s.test(TLAN_SIO_MDATA);
	s.set(TLAN_SIO_MCLK);
	uint16_t result = 0;
	if (!nack) {
		for (unsigned int i = 0; i < 16; i++) {
			s.clear(TLAN_SIO_MCLK);
			result = static_cast<uint16_t>(result << 1 | (s.test(TLAN_SIO_MDATA) ? 1 : 0));
			s.set(TLAN_SIO_MCLK);
		}
	} else {
		// The data clocks are given even without an answer, so the frame has its full length on
		// the bus.
		for (unsigned int i = 0; i < 16; i++)
			mii_clock(s);
		result = 0xffff;
	}
	mii_clock(s);
	if (minten)
		s.set(TLAN_SIO_MINTEN);
	*value = result;
	return nack ? 1 : 0;
}

void tlan_mii_write(tlan_state* tp, uint16_t phy, uint16_t reg, uint16_t value) {
	sio s = sio_open(tp);
	tlan_mii_idle(s);
	bool minten = s.test(TLAN_SIO_MINTEN);
	if (minten)
		s.clear(TLAN_SIO_MINTEN);
	// Start 01 and write 01. With the turnaround 10, which the adapter drives itself here, the
	// fields add up to 2 + 2 + 5 + 5 + 2 + 16 = 32 bits.
	mii_shift_out(s, 0x1, 2);
	mii_shift_out(s, 0x1, 2);
	mii_shift_out(s, phy, 5);
	mii_shift_out(s, reg, 5);
	mii_shift_out(s, 0x2, 2);
	mii_shift_out(s, value, 16);
	mii_clock(s);
	if (minten)
		s.set(TLAN_SIO_MINTEN);
}

namespace {

// Last step of every bring-up path: waits for the link, then opens reception and allows
// tlan_transmit through phy_online. The receive lists must be ready by now, as the adapter gets
// the first one here.
void tlan_link_start(tlan_state* tp) {
	for (unsigned int attempt = 0;; attempt++) {
		tlan_dio_write_byte(tp, TLAN_NET_CMD, static_cast<uint8_t>(0xc0 | (tp->full_duplex ? 0x04 : 0)));
		tlan_dio_write_byte(tp, TLAN_NET_MASK, static_cast<uint8_t>(0x30 | (tp->phy_num == 0 ? 0x80 : 0)));
		dio_write16(tp, TLAN_MAX_RX, 0x600);
		bool link = true;
		// TLAN_PHY_UNMANAGED is no index into tp->phy, so such a board skips the MII reads and
		// counts as linked.
		if (tp->phy_num != TLAN_PHY_UNMANAGED) {
			uint16_t phy = tp->phy[tp->phy_num];
			// The link bit in MII status latches low. The first read clears an old loss of link,
			// and the second, a millisecond later, gives the present state.
			mii(tp, phy, 1);
			timer_delay_ms(1);
			link = mii(tp, phy, 1) & 0x4;
			if (link)
				tlan_dio_write_byte(tp, TLAN_LED_REG, 1);
		}
		if (tp->phy_num == 0) {
			uint16_t phy = tp->phy[0];
			tlan_mii_write(tp, phy, 0x11, static_cast<uint16_t>(mii(tp, phy, 0x11) | 2));
			sio s = sio_open(tp);
			s.set(TLAN_SIO_MINTEN);
		}
		// Each retry starts again from the command register after ten seconds. Once
		// TLAN_LINK_RETRIES waits are used up, the code below runs without a link.
		if (!link && attempt < TLAN_LINK_RETRIES) {
			timer_delay_ms(10000);
			continue;
		}
		if (!link) {
			// Reception starts all the same: the boot goes on, and a cable
			// put in later carries frames.
			printf("TLAN: %s: no link, going on\n", tp->name);
			tp->link_timeouts++;
		}
		tlan_address_set(tp, 0, tp->mac);
		tp->phy_online = true;
		// A byte write to the second byte of the command register: 4 there is 0x400 in the 32-bit
		// register.
		outb(4, port(tp, TLAN_HOST_CMD + 1));
		// The list address must be in place before the start command, which makes the channel
		// fetch from it.
		outl(bus_address(tp, &tp->area->rx[0]), port(tp, TLAN_CH_PARM));
		outl(TLAN_HC_RX_START, port(tp, TLAN_HOST_CMD));
		return;
	}
}

// Declared ahead because bring-up and the autonegotiation wait call each other. The recursion is
// one level deep: the wait calls back only after moving from another PHY to number 0.
void tlan_phy_bringup(tlan_state* tp);

// Waits in steps of eight seconds for the autonegotiation-complete bit (0x20). When the tries run
// out it counts a timeout and goes on with whatever the ability registers hold.
void tlan_autoneg_wait(tlan_state* tp) {
	uint16_t phy = tp->phy[tp->phy_num];
	for (unsigned int tries = 0;; tries++) {
		mii(tp, phy, 1);
		timer_delay_ms(1);
		if (mii(tp, phy, 1) & 0x20)
			break;
		if (tries >= TLAN_AUTONEG_RETRIES) {
			tp->link_timeouts++;
			break;
		}
		if (tp->autoneg_retries == 0) {
			printf("TLAN:  Giving autonegotiation more time.\n");
			printf("TLAN:  Please check that your adapter has\n");
			printf("TLAN:  been properly connected to a HUB or Switch.\n");
			printf("TLAN:  Trying to establish link in the background...\n");
		}
		tp->autoneg_retries++;
		timer_delay_ms(8000);
	}
	// Modes that both ends offer: 0x100 is 100 full, 0x80 is 100 half, 0x40 is 10 full. With 0xc0
	// in common, 100 half wins and duplex stays half; with 0x40 and no 100 mode, it is full.
	uint16_t common = static_cast<uint16_t>(mii(tp, phy, 4) & mii(tp, phy, 5));
	if ((common & 0x100) || (common & 0xc0) == 0x40) {
		tp->full_duplex = 1;
		printf("Full Duplex\n");
	}
	// No 100 Mbit/s mode in common: a board with this flag changes to PHY 0 and starts over. The
	// return matters, because the new bring-up has already run tlan_link_start.
	if (!(common & 0x180) && (tlan_boards[tp->board].flags & TLAN_ADAPTER_USE_INTERN_10) && tp->phy_num != 0) {
		tp->phy_num = 0;
		dio_write16(tp, TLAN_NET_CONFIG, 0x680);
		timer_delay_ms(400);
		tlan_phy_bringup(tp);
		return;
	}
	if (tp->phy_num == 0)
		tlan_mii_write(tp, tp->phy[0], 0, (common & 0x40) ? 0x1100 : 0x1000);
	timer_delay_ms(100);
	tlan_link_start(tp);
}

// Takes the chosen PHY through power-down, power-up and reset, then autonegotiates if it can.
// Either way ends in tlan_link_start. It blocks for seconds through its delays.
void tlan_phy_bringup(tlan_state* tp) {
	uint16_t phy = tp->phy[tp->phy_num];
	mii_idle_all(tp);
	// In the MII control register 0x4c00 is loopback, power-down and isolate. The 0x4000 below
	// leaves loopback alone, and 0xc000 adds the reset bit.
	tlan_mii_write(tp, phy, 0, 0x4c00);
	if (tp->phy_num == 0 && tp->phy[1] != TLAN_PHY_NONE &&
		!(tlan_boards[tp->board].flags & TLAN_ADAPTER_USE_INTERN_10))
		tlan_mii_write(tp, tp->phy[1], 0, 0x4c00);
	timer_delay_ms(50);
	mii_idle_all(tp);
	tlan_mii_write(tp, phy, 0, 0x4000);
	mii_idle_all(tp);
	timer_delay_ms(500);
	mii_idle_all(tp);
	tlan_mii_write(tp, phy, 0, 0xc000);
	// The PHY clears the reset bit itself when done. The limit keeps a PHY that never does so from
	// hanging the boot.
	for (unsigned int ms = 0; mii(tp, phy, 0) & 0x8000; ms++) {
		if (ms >= TLAN_PHY_RESET_MS) {
			printf("TLAN: %s: PHY reset did not end\n", tp->name);
			break;
		}
		timer_delay_ms(1);
	}
	timer_delay_ms(50);
	mii(tp, phy, 1);
	uint16_t status = mii(tp, phy, 1);
	if (status & 0x8) {
		// Status bits 11 to 15 list the PHY's abilities in the order of advertisement bits 5 to 9,
		// and the 1 names IEEE 802.3. Status 0x7849 gives 0xf, shifted to 0x1e0, so 0x1e1 is
		// written.
		tlan_mii_write(tp, phy, 4, static_cast<uint16_t>(((status >> 11) << 5) | 1));
		tlan_mii_write(tp, phy, 0, 0x1000);
		tlan_mii_write(tp, phy, 0, 0x1200);
		timer_delay_ms(4000);
		tlan_autoneg_wait(tp);
		return;
	}
	if (tp->phy_num == 0) {
		// Without autonegotiation, control 0 sets PHY 0 to 10 Mbit/s half duplex.
		tlan_mii_write(tp, phy, 0, 0);
		tlan_mii_write(tp, phy, 0x11, static_cast<uint16_t>(mii(tp, phy, 0x11) & ~0x2000));
	}
	timer_delay_ms(2000);
	tlan_link_start(tp);
}

} // namespace

// Returns 1 when a frame is waiting or was delivered, otherwise 0. With retrieve zero a complete
// frame is left in its list, and the interrupt is not acknowledged, for the next call to fetch.
int tlan_poll(legacy_nic* nic, int retrieve) {
	tlan_state* tp = state_of(nic);
	tlan_dma_area* a = tp->area;
	tlan_list* list = &a->rx[tp->rx_head];
	uint16_t status = list->status;
	uint16_t host_int = inw(port(tp, TLAN_HOST_INT));
	if ((status & TLAN_CSTAT_FRM_CMP) && !retrieve)
		return 1;
	outw(host_int, port(tp, TLAN_HOST_INT));
	if (!(status & TLAN_CSTAT_FRM_CMP))
		return 0;
	uint16_t size = list->frame_size;
	int delivered = 0;
	if (size < ETH_HLEN || size > TLAN_MAX_FRAME_SIZE || size > LEGACY_PACKET_MAX) {
		// Shorter than a header, or longer than the buffer or a frame:
		// the list goes back unread.
		tp->rx_bad_length++;
	} else {
		// The copy must come before the list is given back below, after which the adapter may
		// overwrite the buffer.
		memcpy(nic->packet, a->rx_buffer[tp->rx_head], size);
		nic->packet_len = size;
		delivered = 1;
	}
	list->status = 0;
	tp->rx_head = (tp->rx_head + 1) % TLAN_NUM_RX_LISTS;
	if (status & TLAN_CSTAT_EOC) {
		if ((a->rx[tp->rx_head].status & TLAN_CSTAT_READY) == TLAN_CSTAT_READY)
			outl(TLAN_HC_RX_EOC_GO, port(tp, TLAN_HOST_CMD));
	} else {
		outl(TLAN_HC_RX_EOF_ACK, port(tp, TLAN_HOST_CMD));
	}
	// Gives lists back up to the new head: with tail 2 and head 3, list 2 is armed and the tail
	// becomes 3. The size is restored because the adapter left the received length there.
	while (tp->rx_tail != tp->rx_head) {
		a->rx[tp->rx_tail].status = TLAN_CSTAT_READY;
		a->rx[tp->rx_tail].frame_size = TLAN_MAX_FRAME_SIZE;
		tp->rx_tail = (tp->rx_tail + 1) % TLAN_NUM_RX_LISTS;
	}
	return delivered;
}

// Sends one frame and waits for it, so that its list can normally be reclaimed in the same call.
// It returns nothing; failures show in messages and counters.
void tlan_transmit(legacy_nic* nic, const uint8_t* destination, uint16_t type, uint32_t size, const uint8_t* data) {
	tlan_state* tp = state_of(nic);
	tlan_dma_area* a = tp->area;
	if (!tp->phy_online) {
		printf("TRANSMIT:  %s PHY is not ready\n", tp->name);
		return;
	}
	// size counts the data alone, so room for the Ethernet header is taken off the limit.
	if (size > TLAN_MAX_FRAME_SIZE - ETH_HLEN) {
		tp->tx_dropped++;
		return;
	}
	tlan_list* list = &a->tx[tp->tx_tail];
	if (list->status != TLAN_CSTAT_UNUSED) {
		printf("TRANSMIT: %s is busy (Head=%p Tail=%x)\n", tp->name, static_cast<void*>(a->tx), tp->tx_tail);
		a->tx[0].status = TLAN_CSTAT_UNUSED;
		return;
	}
	uint32_t length = legacy_build_frame(a->tx_buffer[tp->tx_tail], destination, nic->hw_addr, type, size, data);
	list->forward = 0;
	list->frame_size = static_cast<uint16_t>(length);
	list->buffer[0].count = length | TLAN_LAST_BUFFER;
	list->buffer[0].address = bus_address(tp, a->tx_buffer[tp->tx_tail]);
	list->buffer[1] = { 0, 0 };
	// Set last: the ready status hands the list to the adapter, so its address and lengths must
	// already be filled in.
	list->status = TLAN_CSTAT_READY;
	if (!tp->tx_in_progress) {
		tp->tx_in_progress = true;
		outl(bus_address(tp, list), port(tp, TLAN_CH_PARM));
		outl(TLAN_HC_GO, port(tp, TLAN_HOST_CMD));
	} else {
		// The channel is still running, so the new list is hooked behind the previous one. Adding
		// the count before subtracting 1 keeps the index from going below 0: tail 0 gives the last
		// list.
		a->tx[(tp->tx_tail + TLAN_NUM_TX_LISTS - 1) % TLAN_NUM_TX_LISTS].forward = bus_address(tp, list);
	}
	tp->tx_tail = (tp->tx_tail + 1) % TLAN_NUM_TX_LISTS;

	uint64_t start = timer_ticks();
	bool timed_out = false;
	// The adapter changes the status when it is done. After a timeout the cleanup below still
	// runs, and the timeout is reported at the end.
	while (list->status == TLAN_CSTAT_READY) {
		if (timer_ticks() - start >= TLAN_TX_WAIT_TICKS) {
			timed_out = true;
			break;
		}
		timer_delay_us(100);
	}

	uint32_t ack = TLAN_HC_ACK;
	unsigned int count = 0;
	bool eoc = false;
	// Reclaims finished lists in order from the head. The count is merged into the low bits of the
	// acknowledge command, and the limit of 255 holds it to one byte.
	while ((a->tx[tp->tx_head].status & TLAN_CSTAT_FRM_CMP) && count < 255) {
		count++;
		if (a->tx[tp->tx_head].status & TLAN_CSTAT_EOC)
			eoc = true;
		a->tx[tp->tx_head].status = TLAN_CSTAT_UNUSED;
		tp->tx_head = (tp->tx_head + 1) % TLAN_NUM_TX_LISTS;
	}
	if (!count)
		printf("Incomplete TX Frame\n");
	bool restarted = false;
	if (eoc) {
		// The channel has stopped. A list that is already waiting is started with the same command
		// that acknowledges; otherwise the flag falls, and the next frame starts the channel
		// afresh.
		tlan_list* head = &a->tx[tp->tx_head];
		if ((head->status & TLAN_CSTAT_READY) == TLAN_CSTAT_READY) {
			outl(bus_address(tp, head), port(tp, TLAN_CH_PARM));
			ack |= TLAN_HC_GO;
			restarted = true;
		} else {
			tp->tx_in_progress = false;
		}
	}
	if (count || restarted)
		outl(ack | count, port(tp, TLAN_HOST_CMD));
	// These revisions get a separate TLAN_HC_TX_EOC_ACK on each transmit, whether or not a list
	// carried the end mark.
	if (tp->revision < 0x30) {
		tlan_list* head = &a->tx[tp->tx_head];
		if ((head->status & TLAN_CSTAT_READY) == TLAN_CSTAT_READY) {
			outl(bus_address(tp, head), port(tp, TLAN_CH_PARM));
			outl(TLAN_HC_GO | TLAN_HC_TX_EOC_ACK, port(tp, TLAN_HOST_CMD));
		} else {
			tp->tx_in_progress = false;
			outl(TLAN_HC_TX_EOC_ACK, port(tp, TLAN_HOST_CMD));
		}
	}
	if (timed_out) {
		printf("TX Time Out");
		tp->tx_timeouts++;
	}
}

namespace {

// Lists the adapter may still use: given back after a reset.
constinit legacy_dma_keep tlan_kept = {};

// The adapter reset stops both channels; the ports offer no stop status,
// so the reset (and a millisecond for it to take) is the confirmation.
bool reset_stops(uint16_t io_base) {
	outl(TLAN_HC_AD_RST, static_cast<uint16_t>(io_base + TLAN_HOST_CMD));
	timer_delay_ms(1);
	return true;
}

} // namespace

// The reset comes first so that the adapter no longer reaches the lists when their memory is
// released. Poll and transmit must not run afterwards, as tp->area is null.
void tlan_disable(legacy_nic* nic, void*) {
	tlan_state* tp = state_of(nic);
	outl(TLAN_HC_AD_RST, port(tp, TLAN_HOST_CMD));
	void* area = tp->area;
	legacy_dma_release(&tlan_kept, &area, &tp->area_map, sizeof(*tp->area), tp->io_base, reset_stops);
	tp->area = nullptr;
}

namespace {

constinit const legacy_nic_operations tlan_legacy_operations = {
	legacy_nic_connect_stub, tlan_poll, tlan_transmit, legacy_nic_irq_stub,
};

// Needs tp->revision, and leaves the internal address and hash registers zero, so station address
// and filters have to be written after it.
void tlan_reset_adapter(tlan_state* tp) {
	outl(inl(port(tp, TLAN_HOST_CMD)) | TLAN_HC_AD_RST, port(tp, TLAN_HOST_CMD));
	timer_delay_ms(1);
	outl(inl(port(tp, TLAN_HOST_CMD)) | TLAN_HC_INT_OFF, port(tp, TLAN_HOST_CMD));
	for (uint16_t reg = TLAN_AREG_0; reg <= TLAN_HASH_2; reg = static_cast<uint16_t>(reg + 4))
		dio_write32(tp, reg, 0);
	dio_write16(tp, TLAN_NET_CONFIG, 0x680);
	outl(0x403f, port(tp, TLAN_HOST_CMD));
	outl(0x2000, port(tp, TLAN_HOST_CMD));
	{
		sio s = sio_open(tp);
		s.set(TLAN_SIO_NMRST);
	}
	if (tp->revision >= 0x30)
		tlan_dio_write_byte(tp, TLAN_INT_DIS, 5);
}

// Slot 0 is for a PHY at address 0x1f, slot 1 for the first one found elsewhere. Slot 1 is
// preferred when both are filled.
void tlan_find_phys(tlan_state* tp) {
	uint16_t id = 0xffff;
	tlan_mii_read(tp, 0x1f, 2, &id);
	tp->phy[0] = id != 0xffff ? 0x1f : TLAN_PHY_NONE;
	tp->phy[1] = TLAN_PHY_NONE;
	for (uint16_t phy = 0; phy < 32; phy++) {
		uint16_t control = mii(tp, phy, 0), id1 = mii(tp, phy, 2), id2 = mii(tp, phy, 3);
		// The AND is 0xffff only if all three registers read all ones, so one such register alone
		// does not hide a PHY.
		if ((control & id1 & id2) == 0xffff)
			continue;
		printf("PHY found at %hX %hX %hX %hX\n", phy, control, id1, id2);
		if (tp->phy[1] == TLAN_PHY_NONE && phy != 0x1f)
			tp->phy[1] = phy;
	}
	if (tp->phy[1] != TLAN_PHY_NONE) {
		tp->phy_num = 1;
	} else if (tp->phy[0] != TLAN_PHY_NONE) {
		tp->phy_num = 0;
	} else {
		printf("TLAN:  Cannot initialize device, no PHY was found!\n");
		tp->phy_num = TLAN_PHY_UNMANAGED;
	}
}

void tlan_init_lists(tlan_state* tp) {
	tlan_dma_area* a = tp->area;
	for (unsigned int i = 0; i < TLAN_NUM_TX_LISTS; i++) {
		a->tx[i] = tlan_list{};
		a->tx[i].status = TLAN_CSTAT_UNUSED;
		a->tx[i].buffer[0].address = bus_address(tp, a->tx_buffer[i]);
	}
	for (unsigned int i = 0; i < TLAN_NUM_RX_LISTS; i++) {
		tlan_list* l = &a->rx[i];
		*l = tlan_list{};
		// The receive lists form a ring: the last index plus one wraps to 0. Transmit lists stay
		// unlinked until tlan_transmit chains them.
		l->forward = bus_address(tp, &a->rx[(i + 1) % TLAN_NUM_RX_LISTS]);
		l->status = TLAN_CSTAT_READY;
		l->frame_size = TLAN_MAX_FRAME_SIZE;
		l->buffer[0] = { TLAN_LAST_BUFFER | TLAN_MAX_FRAME_SIZE, bus_address(tp, a->rx_buffer[i]) };
	}
	tp->rx_head = tp->rx_tail = tp->tx_head = tp->tx_tail = 0;
	tp->tx_in_progress = false;
	tp->full_duplex = 0;
	tp->phy_online = false;
}

// Returns 1 with the adapter receiving, or 0 when it cannot be driven. Lists are built before the
// reset and PHY steps, because tlan_link_start, at the end of those, lets the adapter use them.
int tlan_probe(legacy_nic* nic, void* hwdev) {
	auto* pci = static_cast<pci_device*>(hwdev);
	tlan_state* tp = &tlan_static;
	// The retry count runs on across probes (its messages repeat every
	// 256 tries).
	uint8_t retries = tp->autoneg_retries;
	*tp = tlan_state{};
	tp->autoneg_retries = retries;
	// Index 0 is a real board, so -1 stands for no match.
	tp->board = -1;
	// Port numbers have 16 bits, so a larger address is refused. So is a probe while lists kept
	// from an earlier run cannot be given back.
	if (!pci->ioaddr || pci->ioaddr > 0xffff || !legacy_dma_keep_clear(&tlan_kept))
		return 0;
	tp->io_base = static_cast<uint16_t>(pci->ioaddr & ~0xfull);
	nic->io_base = tp->io_base;
	nic->irq = 0;
	nic->driver_priv = tp;
	pci_enable_device(pci);
	// Builds the table's form: device 0xae32 and vendor 0x0e11 give 0xae320e11.
	uint32_t id = static_cast<uint32_t>(pci->device_id) << 16 | pci->vendor;
	for (int i = 0; tlan_boards[i].name; i++) {
		if ((id & tlan_boards[i].id_mask) == tlan_boards[i].id && tlan_boards[i].id) {
			tp->board = i;
			break;
		}
	}
	if (tp->board < 0)
		return 0;
	tp->pci_id = id;
	tp->name = pci->id ? pci->id->name : tlan_boards[tp->board].name;
	const tlan_board* board = &tlan_boards[tp->board];

	int error = 0;
	// An offset of 0x83 reads bytes 0x83 to 0x88. A failed byte stays 0 from the cleared record,
	// and the results are ORed, so errors 1 and 2 print as 3.
	for (unsigned int i = 0; i < ETH_ALEN; i++) {
		uint8_t byte;
		int rc = tlan_eeprom_read_byte(tp, static_cast<uint8_t>(board->addr_offset + i), &byte);
		if (rc)
			error |= rc;
		else
			tp->mac[i] = byte;
	}
	if (error)
		printf("TLAN: %s: Error reading MAC from eeprom: %d\n", tp->name, error);
	// Read before tlan_reset_adapter, which decides by it.
	tp->revision = dio_read8(tp, TLAN_DEF_REVISION);
	printf("revision: 0x%hX\n", tp->revision);

	// The lists, where the adapter's 32-bit addresses reach.
	tp->area = static_cast<tlan_dma_area*>(legacy_dma_alloc32(pci, &tp->area_map, sizeof(tlan_dma_area), 16));
	if (!tp->area)
		return 0;
	tlan_init_lists(tp);
	tlan_reset_adapter(tp);

	if (board->flags & TLAN_ADAPTER_UNMANAGED_PHY)
		tp->phy_num = TLAN_PHY_UNMANAGED;
	else
		tlan_find_phys(tp);
	uint16_t config = 0x600;
	if (board->flags & TLAN_ADAPTER_BIT_RATE_PHY) {
		tlan_dio_write_byte(tp, TLAN_BSIZE_REG, 8);
		config = 0x2600;
	}
	// PHY 0 needs 0x80 here, so the plain value 0x600 becomes 0x680, the same value the change to
	// PHY 0 writes in tlan_autoneg_wait.
	if (tp->phy_num == 0)
		config |= 0x80;
	dio_write16(tp, TLAN_NET_CONFIG, config);

	if (tp->phy_num == TLAN_PHY_UNMANAGED)
		tlan_link_start(tp);
	else
		tlan_phy_bringup(tp);

	outw(static_cast<uint16_t>(inw(port(tp, TLAN_HOST_CMD)) | TLAN_HC_INT_OFF), port(tp, TLAN_HOST_CMD));
	tlan_dio_write_byte(tp, TLAN_NET_CMD, static_cast<uint8_t>(dio_read8(tp, TLAN_NET_CMD) & ~0x10));
	// Slot 0 already holds the station address from tlan_link_start; the other three are emptied.
	for (unsigned int i = 1; i < 4; i++)
		tlan_address_set(tp, i, nullptr);
	// With every hash bit set, a multicast frame passes the filter whatever its hash.
	dio_write32(tp, TLAN_HASH_1, 0xffffffff);
	dio_write32(tp, TLAN_HASH_2, 0xffffffff);
	timer_delay_us(100);

	memcpy(nic->hw_addr, tp->mac, ETH_ALEN);
	nic->ops = &tlan_legacy_operations;
	return 1;
}

// Each id here also needs its entry in tlan_boards; without one tlan_probe finds no board and
// returns 0.
constinit const pci_device_id tlan_pci_ids[] = {
	PCI_ROM(0x0e11, 0xae34, "netel10", "Compaq Netelligent 10 T PCI UTP", 0),
	PCI_ROM(0x0e11, 0xae32, "netel100", "Compaq Netelligent 10/100 TX PCI UTP", 0),
	PCI_ROM(0x0e11, 0xae35, "netflex3i", "Compaq Integrated NetFlex-3/P", 0),
	PCI_ROM(0x0e11, 0xf130, "thunder", "Compaq NetFlex-3/P", 0),
	PCI_ROM(0x0e11, 0xf150, "netflex3b", "Compaq NetFlex-3/P", 0),
	PCI_ROM(0x0e11, 0xae43, "netel100pi", "Compaq Netelligent Integrated 10/100 TX UTP", 0),
	PCI_ROM(0x0e11, 0xae40, "netel100d", "Compaq Netelligent Dual 10/100 TX PCI UTP", 0),
	PCI_ROM(0x0e11, 0xb011, "netel100i", "Compaq Netelligent 10/100 TX Embedded UTP", 0),
	PCI_ROM(0x108d, 0x0013, "oc2183", "Olicom OC-2183/2185", 0),
	PCI_ROM(0x108d, 0x0012, "oc2325", "Olicom OC-2325", 0),
	PCI_ROM(0x108d, 0x0014, "oc2326", "Olicom OC-2326", 0),
	PCI_ROM(0x0e11, 0xb030, "netelligent_10_100_ws_5100", "Compaq Netelligent 10/100 TX UTP", 0),
	PCI_ROM(0x0e11, 0xb012, "netelligent_10_t2", "Compaq Netelligent 10 T/2 PCI UTP/Coax", 0),
};

} // namespace

// tlan_disable is handed over along with the probe; tlan_pci_remove passes the same function, so
// both paths stop the adapter in one way.
int tlan_pci_probe(pci_device* pci) {
	return legacy_nic_attach(pci, legacy_pci_set_drvdata, &pci->dev, tlan_probe, tlan_disable);
}

void tlan_pci_remove(pci_device* pci) {
	legacy_nic_detach(pci, legacy_pci_get_drvdata, tlan_disable);
}

TABLE_ENTRY(pci_drivers, PCI_DRIVER_KEY_NORMAL) pci_driver tlan_driver = {
	tlan_pci_ids, sizeof(tlan_pci_ids) / sizeof(tlan_pci_ids[0]), 0, 0, tlan_pci_probe, tlan_pci_remove,
};

} // namespace nimb
