// MAC and PHY control of the Marvell descriptor-ring adapters (see the
// header): PHY access through each family's MAC, the port reset, the MAC
// initialisation and stop, LEDs, link up and down and the PHY events a
// poll handles first.  PHY errors during the set-up are not reported; the
// waits are bounded (1000 looks 1 us apart).
#include "core/errno.h"
#include "core/timer.h"
#include "drivers/net/mvge/mvge.h"
#include "net/netdevice.h"

namespace nimb {

// Brings a port's MAC and PHY up, follows its link and takes it down again, on both chip families.
// Set-up reads the requested mode in the port record (autoneg, advertising, speed, duplex,
// flow_mode), programs the PHY and then the rest of the MAC. Later each poll enters through
// mvge_phy_events, whose handlers read the PHY, store the negotiated duplex, speed and flow_status
// in the same record and only then call the family's link-up code, which programs the MAC from
// those fields. PHY registers are reached through registers of the port's own MAC.
FILE_NUMBER(FILENO_mvge_mac);

namespace {

// Bounds one wait to about 1 ms of delay, so a silent chip cannot hang the caller. A family-A PHY
// write waits twice and can take double that.
constexpr unsigned int WAIT_TRIES = 1000;

// Family-A MAC registers: 16 bits at 2r in the port's window.
uint32_t xm_offset(uint32_t port, uint32_t reg) { return MVGE_XM_BASE + MVGE_PORT_MAC_STRIDE * port + 2 * reg; }
// Register numbers are doubled into byte offsets: register 0x34 of port 1 lies at 0x2000 + 0x1000
// + 0x68 = 0x3068.
uint16_t xm_read(mvge_adapter* a, uint32_t port, uint32_t reg) { return mvge_read16(a, xm_offset(port, reg)); }
void xm_write(mvge_adapter* a, uint32_t port, uint32_t reg, uint16_t value) {
	mvge_write16(a, xm_offset(port, reg), value);
}
// A 32-bit register as two halves: the low one at r, the high one at r + 2.
uint32_t xm_read32(mvge_adapter* a, uint32_t port, uint32_t reg) {
	// Because xm_offset doubles the number, the halves are 4 bytes apart: 0x124 on port 0 is read
	// at 0x2248 and 0x224c. These are two separate accesses, so the pair is not atomic.
	return uint32_t{xm_read(a, port, reg)} | uint32_t{xm_read(a, port, reg + 2)} << 16;
}
void xm_write32(mvge_adapter* a, uint32_t port, uint32_t reg, uint32_t value) {
	xm_write(a, port, reg, static_cast<uint16_t>(value));
	xm_write(a, port, reg + 2, static_cast<uint16_t>(value >> 16));
}

// Family-B MAC registers: 16 bits at r in the port's window.
uint32_t gm_offset(uint32_t port, uint32_t reg) { return MVGE_GM_BASE + MVGE_PORT_MAC_STRIDE * port + reg; }
// Here the register number is already a byte offset: register 0x84 of port 1 lies at 0x2800 +
// 0x1000 + 0x84 = 0x3884.
uint16_t gm_read(mvge_adapter* a, uint32_t port, uint32_t reg) { return mvge_read16(a, gm_offset(port, reg)); }
void gm_write(mvge_adapter* a, uint32_t port, uint32_t reg, uint16_t value) {
	mvge_write16(a, gm_offset(port, reg), value);
}

// Three words, two address bytes each, the lower-numbered byte low; the
// words are 2 registers apart on family A, 4 on family B.
void write_address(mvge_adapter* a, uint32_t port, uint32_t reg, const uint8_t* addr, bool family_a) {
	for (uint32_t i = 0; i < 3; i++) {
		// An address starting 02:11 gives the first word 0x1102.
		auto word = static_cast<uint16_t>(addr[2 * i] | addr[2 * i + 1] << 8);
		if (family_a)
			xm_write(a, port, reg + 2 * i, word);
		else
			gm_write(a, port, reg + 4 * i, word);
	}
}

void port_write8(mvge_port* p, uint32_t offset, uint8_t value) {
	mvge_write8(p->adapter, mvge_port_reg(offset, p->port), value);
}
void port_write16(mvge_port* p, uint32_t offset, uint16_t value) {
	mvge_write16(p->adapter, mvge_port_reg(offset, p->port), value);
}
void port_write32(mvge_port* p, uint32_t offset, uint32_t value) {
	mvge_write32(p->adapter, mvge_port_reg(offset, p->port), value);
}

uint16_t phy_read(mvge_port* p, uint32_t reg) { return mvge_phy_read(p->adapter, p->port, reg); }
// Takes 32 bits so callers can pass expressions such as x & ~0x20u without a cast; the upper half
// is dropped here. The result code is dropped too, so a failed write goes unnoticed by the set-up
// steps.
void phy_write(mvge_port* p, uint32_t reg, uint32_t value) {
	(void)mvge_phy_write(p->adapter, p->port, reg, static_cast<uint16_t>(value));
}

// False on family B whatever phy_type holds. Code that has already branched on the family tests
// phy_type directly instead.
bool external_phy(const mvge_adapter* a) { return mvge_family_a(a) && a->phy_type == 1; }

// Polls MAC register 0 until the bit clears. It looks before it delays, so an idle MAC costs no
// wait; false means the bit was still set after the last look.
bool xm_wait_clear(mvge_adapter* a, uint32_t port, uint16_t bit) {
	for (unsigned int i = 0; i < WAIT_TRIES; i++) {
		if (!(xm_read(a, port, 0) & bit))
			return true;
		timer_delay_us(1);
	}
	return false;
}

// Pause bits of PHY register 4 by flow-control mode.
uint16_t copper_pause(uint32_t mode) {
	switch (mode) {
	case MVGE_FLOW_SEND: return 0x0800;
	case MVGE_FLOW_SYMMETRIC: return 0x0400;
	case MVGE_FLOW_ANY: return 0x0c00;
	default: return 0;
	}
}

// The same modes in the fibre layout of register 4, where the two pause bits sit three places
// lower than on copper: 0x0800 becomes 0x0100 and 0x0400 becomes 0x0080.
uint16_t fibre_pause(uint32_t mode) {
	switch (mode) {
	case MVGE_FLOW_SEND: return 0x0100;
	case MVGE_FLOW_SYMMETRIC: return 0x0080;
	case MVGE_FLOW_ANY: return 0x0180;
	default: return 0;
	}
}

bool advertised(const mvge_port* p, uint32_t mode) { return (p->advertising & mode) != 0; }

// Both families call this last, after the MAC has been enabled, so the network device does not see
// a link before the port can pass frames.
void link_up(mvge_port* p) {
	port_write8(p, MVGE_LINK_LED, 0x16);
	net_device_link_error(p->netdev, 0);
}

void link_down(mvge_port* p) {
	port_write8(p, MVGE_LINK_LED, 1);
	net_device_link_down(p->netdev);
}

struct fixup {
	uint8_t reg;
	uint16_t value;
};

// Register and value pairs for one PHY id, written from first to last. Registers repeat within the
// list, so reordering it changes what ends up in them.
constexpr fixup FIXUP_6041[] = {
	{ 0x18, 0x0c20 }, { 0x17, 0x0012 }, { 0x15, 0x1104 }, { 0x17, 0x0013 }, { 0x15, 0x0404 }, { 0x17, 0x8006 },
	{ 0x15, 0x0132 }, { 0x17, 0x8006 }, { 0x15, 0x0232 }, { 0x17, 0x800d }, { 0x15, 0x000f }, { 0x18, 0x0420 },
};

constexpr fixup FIXUP_6044[] = {
	{ 0x18, 0x0c20 }, { 0x17, 0x0012 }, { 0x15, 0x1204 }, { 0x17, 0x0013 }, { 0x15, 0x0a04 }, { 0x18, 0x0420 },
};

// Sets every bit of register 0x44; family_a_link_up later clears bit 2 and link_timer bit 11. The
// link is reported down only if it was up, so a cable that stays out is not reported again on each
// poll.
void family_a_link_down(mvge_port* p) {
	xm_write(p->adapter, p->port, 0x44, 0xffff);
	if (netdev_link_ok(p->netdev))
		link_down(p);
}

// Programs pause handling from flow_status, applies the external PHY's duplex, then enables the
// MAC and reports the link. flow_status and duplex must be settled before the call.
void family_a_link_up(mvge_port* p) {
	mvge_adapter* a = p->adapter;
	uint32_t port = p->port;
	uint16_t command = xm_read(a, port, 0);
	// Bit 0x400 follows the receive direction: it is set when the partner sends no pause frames
	// (status none or "we send") and cleared when it does.
	if (p->flow_status == MVGE_FLOW_NONE || p->flow_status == MVGE_FLOW_SYMMETRIC)
		command |= 0x400;
	else
		command &= static_cast<uint16_t>(~0x400u);
	xm_write(a, port, 0, command);
	uint32_t mode = xm_read32(a, port, 0x124);
	// The send direction: the mode bits and the FIFO setting go on only when we send pause frames,
	// alone or symmetrically. With status MVGE_FLOW_SEND, where just the partner sends, both this
	// part and bit 0x400 are off.
	if (p->flow_status == MVGE_FLOW_SYMMETRIC || p->flow_status == MVGE_FLOW_ANY) {
		xm_write(a, port, 0x76, 0xffff);
		mode |= 0x02060000;
		port_write16(p, MVGE_RX_MFIFO_CONTROL, 0x80);
	} else {
		mode &= ~0x02060000u;
		port_write16(p, MVGE_RX_MFIFO_CONTROL, 0x40);
	}
	xm_write32(a, port, 0x124, mode);
	xm_write(a, port, 0x44, static_cast<uint16_t>(xm_read(a, port, 0x44) & ~4u));
	(void)xm_read(a, port, 0x48);
	// Read afresh so the pause bit written above survives the final write, which sets the two low
	// bits that mvge_mac_stop clears.
	uint16_t c = xm_read(a, port, 0);
	if (external_phy(a)) {
		if (p->duplex == 1)
			c |= 0x10;
		phy_write(p, 0x18, phy_read(p, 0x18) & ~0x20u);
		phy_write(p, 0x1b, 0xbbf1);
	}
	xm_write(a, port, 0, static_cast<uint16_t>(c | 3));
	link_up(p);
}

// Decides the external PHY's link state from its registers. An unfinished or unusable negotiation
// returns without touching the link, leaving it to a later event; a forced mode needs only the
// link bit.
void external_link_check(mvge_port* p) {
	(void)phy_read(p, 1);
	// The link bit of the MII status register latches low, so the first read may report an old
	// loss; the second gives the present state.
	uint16_t status = phy_read(p, 1);
	if (!(status & 0x4)) {
		family_a_link_down(p);
		return;
	}
	if (p->autoneg) {
		if (!(status & 0x20))
			return;
		// Bit 0x2000 of the partner's ability register is its remote-fault flag; such a result is
		// not used.
		if (phy_read(p, 5) & 0x2000)
			return;
		uint16_t aux = phy_read(p, 0x19);
		// Only the two gigabit results count, 0x600 for half and 0x700 for full duplex. With
		// anything else the function returns before flow_status and speed are changed.
		if ((aux & 0x700) == 0x600)
			p->duplex = 0;
		else if ((aux & 0x700) == 0x700)
			p->duplex = 1;
		else
			return;
		static constexpr uint32_t FLOW[4] = { MVGE_FLOW_NONE, MVGE_FLOW_SYMMETRIC, MVGE_FLOW_SEND, MVGE_FLOW_ANY };
		// Indexed by the two pause-result bits: aux & 3 == 2 selects MVGE_FLOW_SEND, which as a
		// status means the partner sends.
		p->flow_status = FLOW[aux & 3];
		p->speed = 1000;
	}
	if (!netdev_link_ok(p->netdev))
		family_a_link_up(p);
}

// Takes the transmit FIFO through its reset, sets up the PHY, then writes addresses, frame
// settings, arbiter and FIFOs. The internal fibre PHY is followed by timer from then on, the
// external one by events.
void family_a_mac_init(mvge_port* p) {
	mvge_adapter* a = p->adapter;
	uint32_t port = p->port;
	// A reset that does not confirm goes on.
	for (unsigned int i = 0; i < 10; i++) {
		port_write16(p, MVGE_TX_MFIFO_CONTROL, 1);
		if (mvge_read16(a, mvge_port_reg(MVGE_TX_MFIFO_CONTROL, port)) & 1)
			break;
		timer_delay_us(1);
	}
	port_write16(p, MVGE_TX_MFIFO_CONTROL, 2);
	if (external_phy(a)) {
		// Port 0 uses bits 0 and 16, port 1 bits 2 and 18. Both ports share the register, so the
		// other port's bits must be kept.
		mvge_write32(a, MVGE_GPIO, mvge_read32(a, MVGE_GPIO) | (port ? 0x40004u : 0x10001u));
		xm_write(a, port, 0x4c, 1);
	}
	if (a->phy_type == 0) {
		uint16_t control;
		if (p->autoneg) {
			phy_write(p, 4, (advertised(p, MVGE_AD_1000_HALF) ? 0x40 : 0) |
				(advertised(p, MVGE_AD_1000_FULL) ? 0x20 : 0) | fibre_pause(p->flow_mode));
			control = 0x1200;
		} else {
			control = p->duplex == 1 ? 0x100 : 0;
		}
		phy_write(p, 0, control);
		// Makes mvge_phy_events run link_timer for this port; the internal PHY has no event
		// handler there, so without this its link would not be noticed.
		p->link_timer = 1;
	} else {
		uint16_t id = phy_read(p, 3);
		xm_write(a, port, 0, static_cast<uint16_t>(xm_read(a, port, 0) | 0x20));
		auto apply = [&](const auto& table) {
			for (const fixup& f : table)
				phy_write(p, f.reg, f.value);
		};
		if (id == 0x6041)
			apply(FIXUP_6041);
		else if (id == 0x6044)
			apply(FIXUP_6044);
		phy_write(p, 0x18, phy_read(p, 0x18) | 0x20);
		(void)xm_read(a, port, 0x48);
		uint16_t control;
		if (p->autoneg) {
			phy_write(p, 9, 0x400 | (advertised(p, MVGE_AD_1000_HALF) ? 0x100 : 0) |
				(advertised(p, MVGE_AD_1000_FULL) ? 0x200 : 0));
			control = 0x1240;
		} else {
			// Forced mode is gigabit only: 0x40 selects 1000 Mbit/s and 0x100 adds full duplex,
			// giving 0x140 or 0x40.
			control = p->duplex == 1 ? 0x140 : 0x40;
			phy_write(p, 9, 0x1000);
		}
		phy_write(p, 4, 1 | copper_pause(p->flow_mode));
		phy_write(p, 0x10, 0x20);
		phy_write(p, 0, control);
		phy_write(p, 0x1b, 0xbbf1);
		// Looks once right away, since the link may already be up.
		external_link_check(p);
	}
	write_address(a, port, 0x108, p->netdev->ll_addr, true);
	static constexpr uint8_t ZERO[6] = {};
	// Clears fifteen address slots, from 0x88 to 0xf8 in steps of 8; each takes three words at
	// reg, reg + 2 and reg + 4. The port's own address was written separately at 0x108.
	for (uint32_t reg = 0x88; reg <= 0xf8; reg += 8)
		write_address(a, port, reg, ZERO, true);
	xm_write(a, port, 0x200, 3);
	xm_write(a, port, 0x200, 3);
	xm_write(a, port, 0x11a, 1450);
	xm_write(a, port, 0x30, p->duplex == 0 ? 0x111 : 0x110);
	xm_write(a, port, 0x20, 1);
	xm_write(a, port, 0x64, 512);
	xm_write32(a, port, 0x124, 0x4f80);
	xm_write32(a, port, 0x20c, 6);
	xm_write32(a, port, 0x210, 6);
	mvge_write16(a, MVGE_MAC_ARB_CONTROL, 2);
	for (uint32_t i = 0; i < 4; i++) {
		mvge_write8(a, MVGE_MAC_ARB_TIMEOUTS + i, 0x48);
		mvge_write8(a, MVGE_MAC_ARB_RECOVERY + i, 0);
	}
	// Each FIFO gets command 2, then its control word, then command 8. mvge_fifo_reset writes 1 to
	// the same command registers.
	port_write8(p, MVGE_RX_MFIFO_COMMAND, 2);
	port_write16(p, MVGE_RX_MFIFO_CONTROL, 0x800);
	port_write8(p, MVGE_RX_MFIFO_COMMAND, 8);
	port_write8(p, MVGE_TX_MFIFO_COMMAND, 2);
	port_write16(p, MVGE_TX_MFIFO_CONTROL, 0x2820);
	port_write8(p, MVGE_TX_MFIFO_COMMAND, 8);
	mvge_write16(a, MVGE_PKT_ARB_CONTROL, port ? 0x200 : 0x80);
}

// Resets the PHY, loads the advertisement registers 9 and 4, then writes register 0 to start
// negotiation or force a mode. It also runs after each link loss, so that the next link is
// negotiated anew.
void family_b_phy_init(mvge_port* p) {
	if (p->autoneg)
		phy_write(p, 0x14, (phy_read(p, 0x14) & 0xf08fu) | 0x170u);
	uint16_t control = phy_read(p, 0);
	if (!p->autoneg)
		control &= static_cast<uint16_t>(~0x1000u);
	control |= 0x8000;
	phy_write(p, 0, control);
	uint16_t reg9, reg4;
	if (p->autoneg) {
		if (p->adapter->copper) {
			reg9 = static_cast<uint16_t>((advertised(p, MVGE_AD_1000_FULL) ? 0x200 : 0) |
				(advertised(p, MVGE_AD_1000_HALF) ? 0x100 : 0));
			reg4 = static_cast<uint16_t>(1 | (advertised(p, MVGE_AD_100_FULL) ? 0x100 : 0) |
				(advertised(p, MVGE_AD_100_HALF) ? 0x80 : 0) | (advertised(p, MVGE_AD_10_FULL) ? 0x40 : 0) |
				(advertised(p, MVGE_AD_10_HALF) ? 0x20 : 0) | copper_pause(p->flow_mode));
		} else {
			reg9 = 0;
			reg4 = static_cast<uint16_t>(1 | (advertised(p, MVGE_AD_1000_FULL) ? 0x20 : 0) |
				(advertised(p, MVGE_AD_1000_HALF) ? 0x40 : 0) | fibre_pause(p->flow_mode));
		}
		control = 0x1200;
	} else {
		reg9 = 0x1000;
		reg4 = 1;
		// Forced 100 Mbit/s full duplex gives 0x8000 | 0x100 | 0x2000 = 0xa100; 10 Mbit/s sets no
		// speed bit.
		control = static_cast<uint16_t>(0x8000 | (p->duplex == 1 ? 0x100 : 0) |
			(p->speed == 100 ? 0x2000 : p->speed == 1000 ? 0x40 : 0));
	}
	phy_write(p, 9, reg9);
	phy_write(p, 4, reg4);
	phy_write(p, 0, control);
	// Selects which PHY events are raised: while negotiating, completion (0x0800) is wanted; in a
	// forced mode, speed (0x4000) and link (0x0400) changes. family_b_link_up moves a negotiated
	// port to the second set.
	phy_write(p, 0x12, p->autoneg ? 0x8800 : 0xc480);
}

void family_b_link_up(mvge_port* p) {
	mvge_adapter* a = p->adapter;
	port_write8(p, MVGE_MAC_IRQ_MASK, 0x0a);
	uint16_t extra = (p->duplex == 1 || p->autoneg) ? 0x20 : 0;
	gm_write(a, p->port, 4, static_cast<uint16_t>(gm_read(a, p->port, 4) | extra | 0x1800));
	phy_write(p, 0x12, 0xc480);
	link_up(p);
}

// Stops the MAC through the 0x1800 bits first, then reports the loss, and last restarts the PHY to
// look for a new link.
void family_b_link_down(mvge_port* p) {
	mvge_adapter* a = p->adapter;
	gm_write(a, p->port, 4, static_cast<uint16_t>(gm_read(a, p->port, 4) & ~0x1800u));
	if (p->flow_status == MVGE_FLOW_SEND)
		phy_write(p, 4, phy_read(p, 4) | 0x800);
	link_down(p);
	family_b_phy_init(p);
}

// The register-0x123 test of chip 0xB0.
bool reg123_test(mvge_adapter* a) {
	// The tested byte is the last of the word at 0x120, so saving and restoring the whole word
	// undoes the test.
	uint32_t saved = mvge_read32(a, MVGE_REG_120);
	mvge_write8(a, MVGE_REG_123, 0xff);
	bool passed = mvge_read8(a, MVGE_REG_123) != 0;
	mvge_write32(a, MVGE_REG_120, saved);
	return passed;
}

// Resets MAC and PHY, selects copper or fibre, writes the speed and flow settings, starts the PHY,
// then loads addresses and FIFOs. The 0x1800 bits that family_b_link_up sets are not part of this
// set-up.
void family_b_mac_init(mvge_port* p) {
	mvge_adapter* a = p->adapter;
	uint32_t port = p->port;
	bool gpio_fix = a->chip_id == MVGE_CHIP_B1 && a->chip_rev > 6;
	if (gpio_fix)
		mvge_write32(a, MVGE_GPIO, mvge_read32(a, MVGE_GPIO) | 0x02000200u);
	port_write32(p, MVGE_MAC_CONTROL, 1);
	port_write32(p, MVGE_PHY_CONTROL, 1);
	if (gpio_fix)
		mvge_write32(a, MVGE_GPIO, (mvge_read32(a, MVGE_GPIO) & ~0x200u) | 0x02000000u);
	uint32_t base = a->copper ? 0xf00000 : 0x700000;
	port_write32(p, MVGE_PHY_CONTROL, base | 0x0b0de001u);
	port_write32(p, MVGE_PHY_CONTROL, base | 0x0b0de002u);
	port_write32(p, MVGE_MAC_CONTROL, 0xa);
	uint16_t g;
	if (p->autoneg) {
		g = 0xa8;
	} else {
		gm_write(a, port, 4, static_cast<uint16_t>(gm_read(a, port, 4) | 7));
		// The forced settings add up: 100 Mbit/s full duplex gives 0x0f | 0x20 = 0x2f, and with
		// flow control off 0x2f | 0x2012 = 0x203f.
		g = p->speed == 1000 ? 0x8f : p->speed == 100 ? 0x0f : 7;
		if (p->duplex == 1)
			g |= 0x20;
	}
	if (p->flow_mode == MVGE_FLOW_NONE) {
		port_write8(p, MVGE_MAC_CONTROL, 4);
		g |= 0x2012;
	} else if (p->flow_mode == MVGE_FLOW_SEND) {
		g |= 0x12;
	}
	gm_write(a, port, 4, g);
	(void)mvge_read16(a, mvge_port_reg(MVGE_MAC_IRQ_SOURCE, port));
	family_b_phy_init(p);
	// Bit 0x20 is set only around the reads of 0x100 to 0x258. Their values are discarded; they
	// are done for their effect on the chip.
	uint16_t saved = gm_read(a, port, 0x88);
	gm_write(a, port, 0x88, static_cast<uint16_t>(saved | 0x20));
	for (uint32_t reg = 0x100; reg <= 0x258; reg += 8)
		(void)gm_read(a, port, reg);
	gm_write(a, port, 0x88, saved);
	gm_write(a, port, 0x08, 0x1000);
	gm_write(a, port, 0x0c, 0xe000);
	gm_write(a, port, 0x10, 0xffff);
	gm_write(a, port, 0x14, 0xd7c0);
	gm_write(a, port, 0x18, 0x221e);
	// The station address goes in twice, at 0x1c, 0x20, 0x24 and again at 0x28, 0x2c, 0x30.
	write_address(a, port, 0x1c, p->netdev->ll_addr, false);
	write_address(a, port, 0x28, p->netdev->ll_addr, false);
	gm_write(a, port, 0x50, 0);
	gm_write(a, port, 0x54, 0);
	gm_write(a, port, 0x58, 0);
	port_write16(p, MVGE_RX_GFIFO_FLUSH_MASK, 0x1863);
	port_write8(p, MVGE_RX_GFIFO_CONTROL, 2);
	// The register test writes to the chip, and the short circuit keeps it to chip 0xB0. A pass
	// selects 8 instead of 0x88.
	bool narrow = a->chip_id == MVGE_CHIP_B0 && reg123_test(a);
	port_write16(p, MVGE_RX_GFIFO_CONTROL, narrow ? 8 : 0x88);
	port_write16(p, MVGE_RX_GFIFO_FLUSH_THRESHOLD, 0x0b);
	port_write8(p, MVGE_TX_GFIFO_CONTROL, 2);
	port_write16(p, MVGE_TX_GFIFO_CONTROL, 8);
}

// Decodes the top two bits of PHY register 0x11; both 0 and 0xc000 come out as 10.
uint16_t speed_of(uint16_t s) {
	switch (s & 0xc000) {
	case 0x4000: return 100;
	case 0x8000: return 1000;
	default: return 10;
	}
}

// Handles one port's PHY events. If the event register cannot be read, mvge_phy_read gives 0, no
// bit matches and nothing changes.
void family_b_event(mvge_port* p) {
	uint16_t i = phy_read(p, 0x13);
	uint16_t s = phy_read(p, 0x11);
	// A finished negotiation is handled alone. It is dropped on a partner's remote fault, a
	// master/slave fault or an unresolved speed and duplex; otherwise the results are stored
	// before the link goes up.
	if (i & 0x800) {
		if (phy_read(p, 5) & 0x2000)
			return;
		if (phy_read(p, 0x0a) & 0x8000)
			return;
		if (!(s & 0x800))
			return;
		p->duplex = (s & 0x2000) ? 1 : 0;
		p->speed = speed_of(s);
		switch (s & 0xc) {
		case 0xc: p->flow_status = MVGE_FLOW_ANY; break;
		case 0x8: p->flow_status = MVGE_FLOW_SYMMETRIC; break;
		case 0x4: p->flow_status = MVGE_FLOW_SEND; break;
		default: p->flow_status = MVGE_FLOW_NONE; break;
		}
		bool slow_half = p->speed < 1000 && p->duplex == 0;
		// Pause is switched off (4) when none was negotiated, and also for half duplex below
		// gigabit: 100 half gets 4 even if flow_status is MVGE_FLOW_ANY.
		port_write8(p, MVGE_MAC_CONTROL, (p->flow_status == MVGE_FLOW_NONE || slow_half) ? 4 : 8);
		family_b_link_up(p);
		return;
	}
	// Speed and duplex are updated before the link bit is looked at, because family_b_link_up uses
	// the stored duplex.
	if (i & 0x4000)
		p->speed = speed_of(s);
	if (i & 0x2000)
		p->duplex = (s & 0x2000) ? 1 : 0;
	if (i & 0x400) {
		if (s & 0x400)
			family_b_link_up(p);
		else
			family_b_link_down(p);
	}
}

void external_event(mvge_port* p) {
	uint16_t i = phy_read(p, 0x1a);
	if (i & 0x200) {
		// Sets and clears the loopback bit of the PHY's control register, leaving its other bits
		// as read.
		uint16_t control = phy_read(p, 0);
		phy_write(p, 0, control | 0x4000u);
		phy_write(p, 0, control & ~0x4000u);
	}
	if (i & 0x402)
		external_link_check(p);
}

// Polled link check for the internal fibre PHY, the counterpart of external_link_check. It may run
// on every poll, so an established link is not set up again.
void link_timer(mvge_port* p) {
	mvge_adapter* a = p->adapter;
	// Bit 0 must read clear three times in a row; a single set reading ends this look and leaves
	// the decision to the next poll.
	for (unsigned int i = 0; i < 3; i++) {
		if (xm_read(a, p->port, 0x40) & 1)
			return;
	}
	(void)phy_read(p, 1);
	uint16_t status = phy_read(p, 1);
	if (!(status & 0x4)) {
		family_a_link_down(p);
		return;
	}
	if (p->autoneg) {
		if (!(status & 0x20))
			return;
		uint16_t lp = phy_read(p, 5);
		if (lp & 0x2000)
			return;
		// Exactly one of the two duplex bits must be set; neither or both means there is no usable
		// result yet.
		uint16_t r = phy_read(p, 0x10) & 0x60;
		if (r == 0x20)
			p->duplex = 1;
		else if (r == 0x40)
			p->duplex = 0;
		else
			return;
		// Combines our mode with the partner's two pause bits. Mode ANY against 0x100 gives status
		// SEND (the partner sends); mode SEND against 0x180 gives status SYMMETRIC (we send). The
		// constants mean different things as mode and as status.
		uint32_t mode = p->flow_mode;
		if ((mode == MVGE_FLOW_SYMMETRIC || mode == MVGE_FLOW_ANY) && (lp & 0x80))
			p->flow_status = MVGE_FLOW_ANY;
		else if (mode == MVGE_FLOW_ANY && (lp & 0x180) == 0x100)
			p->flow_status = MVGE_FLOW_SEND;
		else if (mode == MVGE_FLOW_SEND && (lp & 0x180) == 0x180)
			p->flow_status = MVGE_FLOW_SYMMETRIC;
		else
			p->flow_status = MVGE_FLOW_NONE;
		p->speed = 1000;
	}
	if (!netdev_link_ok(p->netdev))
		family_a_link_up(p);
	xm_write(a, p->port, 0x44, static_cast<uint16_t>(xm_read(a, p->port, 0x44) & ~0x800u));
	(void)xm_read(a, p->port, 0x48);
}

mvge_port* port_of(net_device* netdev) { return static_cast<mvge_port*>(netdev->priv); }

} // namespace

// Returns 0 or an error. Family A reports EIO when the MAC is still busy before the data is
// written and ETIMEDOUT when the write does not finish. phy_addr is ORed with the register number
// there, so it must not overlap those bits.
int mvge_phy_write(mvge_adapter* a, uint32_t port, uint32_t reg, uint16_t value) {
	if (mvge_family_a(a)) {
		xm_write(a, port, 0x34, static_cast<uint16_t>(reg | a->phy_addr));
		if (!xm_wait_clear(a, port, 0x800))
			return ERR(EIO, 1);
		xm_write(a, port, 0x38, value);
		if (!xm_wait_clear(a, port, 0x800))
			return ERR(ETIMEDOUT, 1);
		return 0;
	}
	// The data goes in first, because the command written to 0x80 starts the transfer.
	gm_write(a, port, 0x84, value);
	gm_write(a, port, 0x80, static_cast<uint16_t>(a->phy_addr << 11 | reg << 6));
	for (unsigned int i = 0; i < WAIT_TRIES; i++) {
		timer_delay_us(1);
		if (!(gm_read(a, port, 0x80) & 0x8))
			return 0;
	}
	return ERR(EIO, 2);
}

// Has no error result: on a timeout family B returns 0 and family A the value first read from the
// data register, so callers cannot tell a failure from real contents.
uint16_t mvge_phy_read(mvge_adapter* a, uint32_t port, uint32_t reg) {
	if (mvge_family_a(a)) {
		xm_write(a, port, 0x34, static_cast<uint16_t>(reg | a->phy_addr));
		uint16_t value = xm_read(a, port, 0x38);
		// The internal PHY needs no ready bit; its second read is taken at once.
		if (a->phy_type == 0)
			return xm_read(a, port, 0x38);
		for (unsigned int i = 0; i < WAIT_TRIES; i++) {
			if (xm_read(a, port, 0) & 0x1000)
				return xm_read(a, port, 0x38);
			timer_delay_us(1);
		}
		return value;
	}
	gm_write(a, port, 0x80, static_cast<uint16_t>(a->phy_addr << 11 | reg << 6 | 0x20));
	for (unsigned int i = 0; i < WAIT_TRIES; i++) {
		if (gm_read(a, port, 0x80) & 0x10)
			return gm_read(a, port, 0x84);
		timer_delay_us(1);
	}
	return 0;
}

// Quiets a port's MAC: interrupts masked, hash words cleared and, on family A, the FIFOs flushed.
// It takes the adapter and a port number, so it does not need a port record.
void mvge_port_reset(mvge_adapter* a, uint32_t port) {
	if (mvge_family_a(a)) {
		mvge_write8(a, mvge_port_reg(MVGE_MAC_IRQ_MASK, port), 0);
		xm_write32(a, port, 0x40, 4);
		xm_write(a, port, 0x44, 0xffff);
		xm_write32(a, port, 0x124, 0);
		xm_write(a, port, 0x20, 0);
		xm_write(a, port, 0x30, 0);
		if (a->phy_type == 1)
			xm_write(a, port, 0x1b, 0xffff);
		for (uint32_t reg = 0x110; reg <= 0x116; reg += 2)
			xm_write(a, port, reg, 0);
		uint32_t m = xm_read32(a, port, 0x124);
		xm_write32(a, port, 0x124, m | 2);
		xm_write32(a, port, 0x124, m | 1);
		return;
	}
	(void)mvge_phy_write(a, port, 0x12, 0);
	for (uint32_t reg = 0x34; reg <= 0x40; reg += 4)
		gm_write(a, port, reg, 0);
	gm_write(a, port, 0x0c, static_cast<uint16_t>(gm_read(a, port, 0x0c) | 0xc000));
}

// The port's mode fields, the chip id and the PHY type must be filled in first, as the set-up
// branches on them.
void mvge_mac_init(mvge_port* p) {
	if (mvge_family_a(p->adapter))
		family_a_mac_init(p);
	else
		family_b_mac_init(p);
}

// Disables receive and transmit, resets the port and puts the PHY aside. mvge_mac_init must run
// again before the port can be used.
void mvge_mac_stop(mvge_port* p) {
	mvge_adapter* a = p->adapter;
	uint32_t port = p->port;
	if (mvge_family_a(a)) {
		xm_write(a, port, 0, static_cast<uint16_t>(xm_read(a, port, 0) & ~3u));
		mvge_port_reset(a, port);
		mvge_write16(a, MVGE_PKT_ARB_CONTROL, port ? 0x2000 : 0x1000);
		port_write16(p, MVGE_TX_MFIFO_CONTROL, 2);
		for (unsigned int i = 0; i < WAIT_TRIES; i++) {
			port_write16(p, MVGE_TX_MFIFO_CONTROL, 1);
			if (!(mvge_read16(a, mvge_port_reg(MVGE_TX_MFIFO_CONTROL, port)) & 1))
				break;
			timer_delay_us(1);
		}
		if (external_phy(a)) {
			uint32_t gpio = mvge_read32(a, MVGE_GPIO);
			// Clears the port's low GPIO bit and keeps its high one set, where family_a_mac_init
			// sets both; the other port's bits stay.
			gpio = port ? (gpio & ~0x4u) | 0x40000u : (gpio & ~0x1u) | 0x10000u;
			mvge_write32(a, MVGE_GPIO, gpio);
		}
		xm_write(a, port, 0, static_cast<uint16_t>(xm_read(a, port, 0) & ~3u));
		(void)xm_read(a, port, 0);
		return;
	}
	port_write8(p, MVGE_MAC_IRQ_MASK, 0);
	mvge_port_reset(a, port);
	// The read that follows pushes the posted PCI write out to the chip before the PHY is touched.
	gm_write(a, port, 4, static_cast<uint16_t>(gm_read(a, port, 4) & ~0x1800u));
	(void)gm_read(a, port, 4);
	phy_write(p, 0x10, phy_read(p, 0x10) | 2);
	// Reset comes before the power-down bit 0x800, since a reset puts the control register back to
	// its defaults.
	phy_write(p, 0, phy_read(p, 0) | 0x8000);
	phy_write(p, 0, phy_read(p, 0) | 0x800);
	port_write8(p, MVGE_PHY_CONTROL, 1);
	port_write8(p, MVGE_MAC_CONTROL, 1);
}

// Puts the port's receive and transmit FIFOs into reset; mvge_mac_init releases them by writing 2
// to the same registers.
void mvge_fifo_reset(mvge_port* p) {
	if (mvge_family_a(p->adapter)) {
		port_write8(p, MVGE_TX_MFIFO_COMMAND, 1);
		port_write8(p, MVGE_RX_MFIFO_COMMAND, 1);
	} else {
		port_write8(p, MVGE_RX_GFIFO_CONTROL, 1);
		port_write8(p, MVGE_TX_GFIFO_CONTROL, 1);
	}
}

void mvge_led_on(mvge_port* p) {
	if (mvge_family_a(p->adapter)) {
		port_write8(p, MVGE_LINK_LED, 2);
		port_write8(p, MVGE_LINK_LED, 8);
		port_write8(p, MVGE_RX_LED_CONTROL, 4);
		port_write8(p, MVGE_TX_LED_CONTROL, 4);
		return;
	}
	phy_write(p, 0x18, 0x4105);
	phy_write(p, 0x19, p->speed == 100 ? 0xc8 : 8);
}

// Family A switches the LEDs through adapter registers, except that an external PHY takes its own
// command in place of the transmit LED; family B does it all through the PHY.
void mvge_led_off(mvge_port* p) {
	if (mvge_family_a(p->adapter)) {
		if (p->adapter->phy_type == 1) {
			phy_write(p, 0x10, 8);
		} else {
			port_write32(p, MVGE_TX_LED_VALUE, 0);
			port_write8(p, MVGE_TX_LED_CONTROL, 2);
		}
		port_write8(p, MVGE_LINK_LED, 1);
		port_write32(p, MVGE_RX_LED_VALUE, 0);
		port_write8(p, MVGE_RX_LED_CONTROL, 2);
		return;
	}
	phy_write(p, 0x18, 0);
	phy_write(p, 0x19, 0xaa8);
}

void mvge_phy_events(mvge_port* polled) {
	mvge_adapter* a = polled->adapter;
	// A port whose network device was never registered has none.
	for (uint32_t i = 0; i < a->ports && i < MVGE_MAX_PORTS; i++) {
		if (!a->netdev[i])
			continue;
		mvge_port* p = port_of(a->netdev[i]);
		if (!mvge_family_a(a))
			family_b_event(p);
		else if (a->phy_type == 1)
			external_event(p);
	}
	// Re-enables the PHY event interrupt once the handlers have run. The bit is added only to the
	// value written, not to the stored irq_mask.
	mvge_write32(a, MVGE_IRQ_MASK, a->irq_mask | MVGE_PHY_EVENT);
	// Only the polled port's timer runs here; another fibre port gets its look when it is polled
	// itself.
	if (polled->link_timer)
		link_timer(polled);
}

} // namespace nimb
