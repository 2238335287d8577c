// The MAC and PHY control of the status-list adapters (see mvsl.h): the
// PHY behind a command and a data register of the port's MAC, the port
// reset, the MAC initialisation at open, the PHY set-up with its
// chip-specific PHY and LED settings, and the link handling.
#include "core/errno.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "drivers/net/mvsl/mvsl.h"
#include "net/netdevice.h"

namespace nimb {

// Takes a port's MAC and PHY from reset to a running link and then follows the link. mvsl_mac_init
// readies and powers the PHY, has mvsl_phy_setup program link modes and LEDs, and then fills in
// the MAC's own registers and FIFOs. Later mvsl_phy_events turns the PHY's event and status words
// into speed, duplex and flow state in mvsl_port and calls mvsl_link_up or mvsl_link_down. Going
// down runs the PHY set-up again, so the port is ready for the next link. Each PHY access is a
// polled handshake with a bounded wait.
FILE_NUMBER(FILENO_mvsl_phy);

namespace {

constexpr uint32_t PHY_COMMAND = 0x80, PHY_DATA = 0x84;
constexpr uint16_t PHY_READ = 0x20, PHY_BUSY = 0x08, PHY_VALID = 0x10;
// At 10 us between tries, a PHY access gives up after about 10 ms.
constexpr unsigned int PHY_TRIES = 1000;
// Port 1 of the first chip revision is reset until its PHY answers; it
// gets this many tries.
constexpr unsigned int PORT1_RESET_TRIES = 100;
constexpr uint32_t IRQ_MASK_REGS[] = { 0x34, 0x38, 0x3c, 0x40 };
constexpr uint32_t ADDRESS_REGS[] = { 0x28, 0x1c };
constexpr uint32_t HASH_REGS[] = { 0x50, 0x54, 0x58 };

// Port 1 lies one stride above port 0: MVSL_MAC_CONTROL is 0xf00 for port 0 and 0xf80 for port 1.
// MAC window registers are 0x1000 apart instead and go through mvsl_mac_read and mvsl_mac_write.
uint32_t port_reg(uint32_t offset, unsigned int port) { return offset + MVSL_PORT_STRIDE * port; }
uint16_t r16(mvsl_adapter* a, uint32_t offset) { return readw(a->regs + offset); }
uint32_t r32(mvsl_adapter* a, uint32_t offset) { return readl(a->regs + offset); }
void w8(mvsl_adapter* a, uint32_t offset, uint32_t value) { writeb(static_cast<uint8_t>(value), a->regs + offset); }
void w16(mvsl_adapter* a, uint32_t offset, uint32_t value) { writew(static_cast<uint16_t>(value), a->regs + offset); }
void w32(mvsl_adapter* a, uint32_t offset, uint32_t value) { writel(value, a->regs + offset); }

bool chip(const mvsl_adapter* a, uint8_t id) { return a->chip_id == id; }
bool chip_rev(const mvsl_adapter* a, uint8_t id, uint8_t rev) { return a->chip_id == id && a->chip_rev == rev; }

void phy_or(mvsl_adapter* a, unsigned int port, unsigned int reg, uint16_t bits) {
	(void)mvsl_phy_write(a, port, reg, static_cast<uint16_t>(mvsl_phy_read(a, port, reg) | bits));
}

void phy_set(mvsl_adapter* a, unsigned int port, unsigned int reg, uint16_t value) {
	(void)mvsl_phy_write(a, port, reg, value);
}

// Pause bits by flow-control mode: copper and fibre advertisement, and
// the MAC's bits for a forced link.
constexpr uint16_t COPPER_PAUSE[4] = { 0, 0x0800, 0x0400, 0x0c00 };
constexpr uint16_t FIBRE_PAUSE[4] = { 0, 0x0100, 0x0080, 0x0180 };
// Runs opposite to the two tables above: mode 0 sets both bits, mode 3 neither.
constexpr uint16_t FORCED_PAUSE[4] = { 0x2010, 0x0010, 0x2000, 0 };

// Decodes the speed bits of PHY register 0x11. Without MVSL_GIGABIT only 0x4000 counts, so 0xc000
// means 100 there, while on a gigabit chip it falls to the default of 10.
uint16_t speed_of(const mvsl_adapter* a, uint16_t s) {
	if (a->flags & MVSL_FIBRE)
		return 1000;
	if (!(a->flags & MVSL_GIGABIT))
		return (s & 0x4000) ? 100 : 10;
	switch (s & 0xc000) {
	case 0x4000:
		return 100;
	case 0x8000:
		return 1000;
	default:
		return 10;
	}
}

uint8_t duplex_of(uint16_t s) { return (s & 0x2000) ? 1 : 0; }

void led_setup(mvsl_adapter* a, unsigned int p, const mvsl_port* port) {
	uint16_t led_control = 0x4000, led_override = 0;
	uint16_t page;
	switch (a->chip_id) {
	case 0xb3:
		// Register 0x16 selects the register page here, so its old value is saved and put back;
		// otherwise later PHY accesses would land on page 3.
		page = mvsl_phy_read(a, p, 0x16);
		phy_set(a, p, 0x16, 3);
		phy_set(a, p, 0x10, 0x1777);
		phy_set(a, p, 0x11, 0x44aa);
		phy_set(a, p, 0x16, page);
		break;
	case 0xb4:
	case 0xb5:
	case 0xb9:
		page = mvsl_phy_read(a, p, 0x16);
		phy_set(a, p, 0x16, 3);
		phy_set(a, p, 0x10, 0x1877);
		phy_set(a, p, 0x12, 0x4100);
		phy_set(a, p, 0x16, page);
		break;
	case 0xb7:
		// Replaces bits 4 to 7 only: 0x1234 becomes 0x12b4.
		phy_set(a, p, 0x16, static_cast<uint16_t>((mvsl_phy_read(a, p, 0x16) & 0xff0f) | 0xb0));
		led_control = 0x4200;
		break;
	case 0xb8:
		phy_set(a, p, 0x10, static_cast<uint16_t>((mvsl_phy_read(a, p, 0x10) & 0xbdff) | 0x1000));
		phy_set(a, p, 0x16, 0x0b54);
		break;
	default: // 0xb6, 0xba
		led_control = 0x4101;
		led_override = 8;
		break;
	}

	if (chip(a, 0xb4) || chip(a, 0xba)) {
		phy_set(a, p, 0x16, 0xff);
		phy_set(a, p, 0x18, 0xaa99);
		phy_set(a, p, 0x17, 0x2011);
		if (chip(a, 0xb4)) {
			phy_set(a, p, 0x18, 0xa204);
			phy_set(a, p, 0x17, 0x2002);
		}
		phy_set(a, p, 0x16, 0);
	} else if (chip_rev(a, 0xb8, 0)) {
		phy_set(a, p, 0x1d, 0x11);
		phy_set(a, p, 0x1e, 0x3f60);
	} else if (chip(a, 0xb3) || chip(a, 0xb6) || chip(a, 0xb7) || chip(a, 0xb8)) {
		phy_set(a, p, 0x18, led_control);
		// A forced or 100 Mbit/s link adds 0xc0, giving 0xc8 on chip 0xb6, where led_override
		// already holds 8. Without any override register 0x19 is left alone.
		if (!port->autoneg || port->speed == 100) {
			led_override |= 0xc0;
			phy_set(a, p, 0x19, led_override);
		} else if (led_override) {
			phy_set(a, p, 0x19, led_override);
		}
	}
}

} // namespace

uint16_t mvsl_mac_read(mvsl_adapter* a, unsigned int port, uint32_t reg) {
	return r16(a, MVSL_MAC_WINDOW + 0x1000 * port + reg);
}

void mvsl_mac_write(mvsl_adapter* a, unsigned int port, uint32_t reg, uint16_t value) {
	w16(a, MVSL_MAC_WINDOW + 0x1000 * port + reg, value);
}

// The data register is loaded first because the command write, which names the register, starts
// the transfer. Register 0x16 becomes command 0x580. Returns 0 once the busy bit clears.
int mvsl_phy_write(mvsl_adapter* a, unsigned int port, unsigned int reg, uint16_t value) {
	mvsl_mac_write(a, port, PHY_DATA, value);
	mvsl_mac_write(a, port, PHY_COMMAND, static_cast<uint16_t>(reg << 6));
	for (unsigned int i = 0; i < PHY_TRIES; i++) {
		uint16_t v = mvsl_mac_read(a, port, PHY_COMMAND);
		// All ones is what a read returns when the device no longer answers, so waiting on is
		// pointless.
		if (v == 0xffff)
			return ERR(EIO);
		if (!(v & PHY_BUSY))
			return 0;
		timer_delay_us(10);
	}
	return ERR(ETIMEDOUT, 1);
}

// Returns 0 on failure too, so a caller cannot tell a failed read from a register that holds 0.
uint16_t mvsl_phy_read(mvsl_adapter* a, unsigned int port, unsigned int reg) {
	mvsl_mac_write(a, port, PHY_COMMAND, static_cast<uint16_t>((reg << 6) | PHY_READ));
	for (unsigned int i = 0; i < PHY_TRIES; i++) {
		uint16_t v = mvsl_mac_read(a, port, PHY_COMMAND);
		if (v == 0xffff)
			return 0;
		if (v & PHY_VALID)
			return mvsl_mac_read(a, port, PHY_DATA);
		timer_delay_us(10);
	}
	return 0;
}

void mvsl_port_reset(mvsl_adapter* a, unsigned int p) {
	w8(a, port_reg(MVSL_MAC_IRQ_MASK, p), 0);
	for (uint32_t reg : IRQ_MASK_REGS)
		mvsl_mac_write(a, p, reg, 0);
	mvsl_mac_write(a, p, 0x0c, static_cast<uint16_t>(mvsl_mac_read(a, p, 0x0c) | 0xc000));
}

// Programs the PHY for negotiation or a forced link from the settings in mvsl_port. It runs at
// initialisation and again on each link loss, so it must stand being repeated. Register 0x12,
// which mvsl_link_down zeroes beforehand, is written last.
void mvsl_phy_setup(mvsl_adapter* a, unsigned int p) {
	mvsl_port* port = mvsl_port_of(a, p);
	bool gigabit = a->flags & MVSL_GIGABIT;
	bool fibre = a->flags & MVSL_FIBRE;
	bool type2 = a->flags & MVSL_PHY_TYPE2;

	if (port->autoneg && !type2) {
		uint16_t v = mvsl_phy_read(a, p, 0x14);
		// Clears the 0x0f70 bits before setting the new ones: 0x0c68 becomes 0x0178, or 0x0578 on
		// chip 0xb6.
		phy_set(a, p, 0x14, static_cast<uint16_t>((v & 0xf08f) | (chip(a, 0xb6) ? 0x570 : 0x170)));
	}

	uint16_t c = mvsl_phy_read(a, p, 0x10);
	if (fibre) {
		c &= static_cast<uint16_t>(~0x60u);
	} else if (!gigabit) {
		if (chip_rev(a, 0xb8, 0))
			phy_or(a, p, 0x1c, 1);
		c |= 0x30;
	} else if (port->autoneg && type2) {
		c = static_cast<uint16_t>((c & 0x8cff) | 0x2860);
	} else {
		c = static_cast<uint16_t>((c & 0xfcff) | 0x60);
	}
	phy_set(a, p, 0x10, c);

	if (chip(a, 0xb3) && fibre) {
		uint16_t page = mvsl_phy_read(a, p, 0x16);
		phy_set(a, p, 0x16, 2);
		phy_or(a, p, 0x10, 0x380);
		if (a->pmd == 'P') {
			phy_set(a, p, 0x16, 1);
			phy_or(a, p, 0x10, 0x200);
		}
		phy_set(a, p, 0x16, page);
	}

	uint16_t gig, adv, control, g;
	uint16_t modes = port->advertised;
	if (port->autoneg) {
		if (!fibre) {
			// For example, advertised 0x3f with flow_mode 3 gives gig 0x300 and adv 0x0de1.
			gig = static_cast<uint16_t>(((modes & 0x20) ? 0x200 : 0) | ((modes & 0x10) ? 0x100 : 0));
			adv = static_cast<uint16_t>(1 | ((modes & 0x08) ? 0x100 : 0) | ((modes & 0x04) ? 0x80 : 0) |
						    ((modes & 0x02) ? 0x40 : 0) | ((modes & 0x01) ? 0x20 : 0) |
						    COPPER_PAUSE[port->flow_mode & 3]);
		} else {
			gig = 0;
			adv = static_cast<uint16_t>(1 | ((modes & 0x20) ? 0x20 : 0) | ((modes & 0x10) ? 0x40 : 0) |
						    FIBRE_PAUSE[port->flow_mode & 3]);
		}
		g = 0;
		control = 0x9200;
	} else {
		// A speed other than 100 or 1000 is treated as 10. Forced 100 full duplex with flow_mode 3
		// ends with g 0x2f and control 0xa100.
		if (port->speed == 100) {
			g = 0x0f;
			control = 0xa000;
		} else if (port->speed == 1000) {
			g = 0x8f;
			control = 0x8040;
		} else {
			g = 7;
			control = 0x8000;
		}
		if (port->duplex == 1) {
			g |= 0x20;
			control |= 0x100;
		} else if (port->speed != 1000) {
			// Must precede the FORCED_PAUSE lookup, which then yields 0x2010. The zero stays in
			// the port for later calls.
			port->flow_mode = 0;
		}
		g |= FORCED_PAUSE[port->flow_mode & 3];
		w8(a, port_reg(MVSL_MAC_CONTROL, p), (port->flow_mode & 2) ? 8 : 4);
		adv = 1;
		gig = 0x1000;
	}
	mvsl_mac_write(a, p, 4, g);
	if (gigabit)
		phy_set(a, p, 9, gig);
	phy_set(a, p, 4, adv);
	// Written after the advertisement registers: each control value above has the PHY reset bit
	// 0x8000, and the reset makes the PHY take up the new settings.
	phy_set(a, p, 0, control);

	led_setup(a, p, port);
	phy_set(a, p, 0x12, port->autoneg ? 0x0800 : 0x6400);
}

// The port must already have its mvsl_port and netdev, as both are dereferenced. The only error
// returned is the timeout for port 1 of chip 0xb3 revision 0.
int mvsl_mac_init(mvsl_adapter* a, unsigned int p) {
	w8(a, port_reg(MVSL_PHY_CONTROL, p), 1);
	w8(a, port_reg(MVSL_PHY_CONTROL, p), 2);
	w8(a, port_reg(MVSL_MAC_CONTROL, p), 2);

	if (chip_rev(a, 0xb3, 0) && p == 1) {
		// Initialising port 1 on this revision also writes port 0's MAC control. Port 1 counts as
		// up only when all three PHY registers read as expected.
		w8(a, port_reg(MVSL_MAC_CONTROL, 0), 2);
		bool answered = false;
		for (unsigned int i = 0; i < PORT1_RESET_TRIES && !answered; i++) {
			w8(a, port_reg(MVSL_MAC_CONTROL, 1), 1);
			w8(a, port_reg(MVSL_MAC_CONTROL, 1), 2);
			answered = mvsl_phy_read(a, 1, 2) == 0x0141 && mvsl_phy_read(a, 1, 3) == 0x0c91 &&
				   mvsl_phy_read(a, 1, 0x12) == 0;
			if (!answered)
				timer_delay_us(100);
		}
		if (!answered)
			return ERR(ETIMEDOUT, 2);
	}

	(void)r16(a, port_reg(MVSL_MAC_IRQ_SOURCE, p));
	w8(a, port_reg(MVSL_MAC_IRQ_MASK, p), 8);

	w8(a, MVSL_TEST_CONTROL, 2);
	// Both ports share this register, so only the port's own bit is cleared. The write sits
	// between test control 2 and 1, and the read after it pushes the posted writes out to the
	// chip.
	uint32_t power = r32(a, MVSL_CONFIG_PHY_POWER) & ~(p ? 0x08000000u : 0x04000000u);
	if (chip(a, 0xb3) && a->chip_rev > 1)
		power |= p ? 0x20000000u : 0x10000000u;
	w32(a, MVSL_CONFIG_PHY_POWER, power);
	w8(a, MVSL_TEST_CONTROL, 1);
	(void)r32(a, MVSL_CONFIG_PHY_POWER);

	if (chip(a, 0xb7))
		phy_set(a, p, 0, 0x1000);
	else if (a->flags & MVSL_POWER_SETUP)
		w8(a, port_reg(MVSL_PHY_CONTROL, p), 2);

	mvsl_phy_setup(a, p);

	// The statistics counters are cleared by reading them.
	uint16_t v = mvsl_mac_read(a, p, 0x88);
	// Bit 0x20 is set only while the 88 registers from 0x100 to 0x25c are read; the saved value
	// goes back afterwards.
	mvsl_mac_write(a, p, 0x88, static_cast<uint16_t>(v | 0x20));
	for (uint32_t reg = 0x100; reg <= 0x25c; reg += 4)
		(void)mvsl_mac_read(a, p, reg);
	mvsl_mac_write(a, p, 0x88, v);

	mvsl_mac_write(a, p, 0x08, 0x1000);
	mvsl_mac_write(a, p, 0x0c, 0xe000);
	mvsl_mac_write(a, p, 0x10, 0xffff);
	mvsl_mac_write(a, p, 0x14, 0xd7c4);
	mvsl_mac_write(a, p, 0x18, 0x221e);
	const uint8_t* address = mvsl_port_of(a, p)->netdev->ll_addr;
	// Both register sets get the same address as three words, low byte first: 00:11:22:33:44:55 is
	// written as 0x1100, 0x3322, 0x5544.
	for (uint32_t base : ADDRESS_REGS) {
		for (uint32_t i = 0; i < 3; i++)
			mvsl_mac_write(a, p, base + 4 * i,
				static_cast<uint16_t>(address[2 * i] | (address[2 * i + 1] << 8)));
	}
	for (uint32_t reg : HASH_REGS)
		mvsl_mac_write(a, p, reg, 0);

	uint32_t rx_fifo = port_reg(MVSL_RX_MAC_FIFO, p);
	w8(a, rx_fifo, 2);
	w32(a, rx_fifo, (chip(a, 0xb5) || chip(a, 0xb8)) ? 0x80088 : 0x88);
	w16(a, port_reg(0xc4c, p), chip(a, 0xb3) ? 0 : 0x187b);
	w16(a, port_reg(0xc50, p), chip_rev(a, 0xb8, 0) ? 0x178 : 0x0b);

	uint32_t tx_fifo = port_reg(MVSL_TX_MAC_FIFO, p);
	w8(a, tx_fifo, 2);
	w16(a, tx_fifo, 8);

	if (!(a->flags & MVSL_RAM_BUFFER)) {
		w8(a, port_reg(0xc5a, p), 0x60);
		w8(a, port_reg(0xc58, p), 0x80);
		bool wide = chip(a, 0xb8) || chip(a, 0xb9) || (chip(a, 0xb5) && a->chip_rev != 1);
		w32(a, tx_fifo, wide ? 0x40400000 : 0x40000000);
	}

	if (chip_rev(a, 0xb8, 0))
		w16(a, port_reg(0xd40, p), r16(a, port_reg(0xd40, p)) & ~3u);
	return 0;
}

void mvsl_link_up(mvsl_port* port) {
	mvsl_adapter* a = port->adapter;
	unsigned int p = port->port;
	// Sets the two bits that mvsl_link_down clears with 0xe7ff and keeps the rest of what
	// mvsl_phy_setup wrote.
	mvsl_mac_write(a, p, 4, static_cast<uint16_t>(mvsl_mac_read(a, p, 4) | 0x1800));
	phy_set(a, p, 0x12, 0x6400);
	net_device_link_error(port->netdev, 0);
	w8(a, port_reg(MVSL_LINK_LED, p), 0x16);
}

void mvsl_link_down(mvsl_port* port) {
	mvsl_adapter* a = port->adapter;
	unsigned int p = port->port;
	// Zeroed first; the mvsl_phy_setup call at the end gives the register its working value again.
	phy_set(a, p, 0x12, 0);
	mvsl_mac_write(a, p, 4, static_cast<uint16_t>(mvsl_mac_read(a, p, 4) & 0xe7ff));
	net_device_link_down(port->netdev);
	w8(a, port_reg(MVSL_LINK_LED, p), 1);
	mvsl_phy_setup(a, p);
}

// Does nothing for a port without an mvsl_port. A finished negotiation is handled whole in the
// first branch, and the separate change bits of the same event word are then ignored.
void mvsl_phy_events(mvsl_adapter* a, unsigned int p) {
	mvsl_port* port = mvsl_port_of(a, p);
	if (!port)
		return;
	uint16_t i = mvsl_phy_read(a, p, 0x13);
	uint16_t s = mvsl_phy_read(a, p, 0x11);

	if (port->autoneg && (i & 0x0800)) {
		uint16_t adv = mvsl_phy_read(a, p, 4);
		uint16_t lp = mvsl_phy_read(a, p, 5);
		// A remote fault or an unresolved result leaves the port's speed, duplex and link state as
		// they were.
		if ((lp & 0x2000) || !(s & 0x0800))
			return;
		port->speed = speed_of(a, s);
		port->duplex = duplex_of(s);
		uint32_t flow;
		// With adv 0x0c00, a partner word of 0x0400 gives 3 and one of 0x0800 gives 2. With adv
		// 0x0800 alone, only a partner with both bits gives 1.
		if (adv & 0x0400)
			flow = (lp & 0x0400) ? 3 : ((adv & 0x0800) ? 2 : 0);
		else
			flow = ((adv & 0x0800) && (lp & 0x0c00) == 0x0c00) ? 1 : 0;
		if (port->duplex == 0 && port->speed < 1000 && !chip(a, 0xb4) && !chip(a, 0xb5))
			flow = 0;
		port->flow_status = flow;
		w8(a, port_reg(MVSL_MAC_CONTROL, p), (flow & 1) ? 8 : 4);
		mvsl_link_up(port);
		return;
	}
	// Speed and duplex are updated before the link bit is looked at, so the link functions work
	// with the new values.
	if (i & 0x4000)
		port->speed = speed_of(a, s);
	if (i & 0x2000)
		port->duplex = duplex_of(s);
	if (i & 0x0400) {
		if (s & 0x0400)
			mvsl_link_up(port);
		else
			mvsl_link_down(port);
	}
}

} // namespace nimb
