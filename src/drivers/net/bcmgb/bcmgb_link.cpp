// Link set-up of the Broadcom gigabit driver: a TBI SerDes (through the
// SerDes digital block, or by a 1000BASE-X autonegotiation run here in
// software), an MII SerDes or a copper PHY, then the settings every path
// shares, and the link state reported to the network core.
#include "core/errno.h"
#include "core/timer.h"
#include "drivers/bus/pci.h"
#include "drivers/net/bcmgb/bcmgb.h"
#include "net/netdevice.h"

namespace nimb {

// bcmgb_setup_phy picks one path from the PHY flags, and that path works out link, speed and
// duplex, programs the MAC to match and reports through the network core. common_tail must come
// last, because it reads the active speed and the core's link state that the path has just stored.
// p->mac_mode is the driver's copy of the MAC_MODE register and is carried from step to step. On
// the SerDes paths p->link.serdes_counter and BCMGB_PHY_PARALLEL_DETECT survive between calls, so
// a negotiation can span several calls rather than block in one.
FILE_NUMBER(FILENO_bcmgb_link);

namespace {

constexpr uint32_t MAC_MODE = 0x400, MAC_STATUS = 0x404, MAC_EVENTS = 0x408, TX_AUTONEG = 0x444, RX_AUTONEG = 0x448;
constexpr uint32_t LED_CTRL = 0x40c, MDIO_MODE = 0x454, SERDES_CFG = 0x590, SERDES_DIGITAL = 0x5b0;
constexpr uint32_t SERDES_STATUS = 0x5b4;
constexpr uint32_t MAC_SEND_CONFIGS = 0x20000;
constexpr uint16_t BMSR_LINK = 0x4;
constexpr uint32_t DIGITAL_BASE = 0x01388400;

// Writes only the register: p->mac_mode is left alone, so callers can try a temporary value here
// and later go back to the saved one. The 40 us pause follows the write before the caller's next
// access.
void mac_mode_write(bcmgb_private* p, uint32_t value) {
	bcmgb_write_reg(p, MAC_MODE, value);
	timer_delay_us(40);
}

// The link bit of the MII status register latches low, so the first read may still show an old
// loss and only the second gives the present state. A failed read counts as no link.
bool link_bit(bcmgb_private* p) {
	uint16_t status = 0;
	if (bcmgb_mdio_read(p, 1, &status) != 0 || bcmgb_mdio_read(p, 1, &status) != 0)
		return false;
	return (status & BMSR_LINK) != 0;
}

void report_to_core(bcmgb_private* p, bool up) {
	if (up)
		net_device_link_error(p->netdev, 0);
	else
		net_device_link_down(p->netdev);
}

// ---- software 1000BASE-X autonegotiation ----

enum : uint32_t {
	// Flags gathered by an_step. The table in state 9 also sets 0x80, 0x400, 0x800 and 0x2000,
	// which have no name here, so those values are not free for new flags.
	AN_ENABLE = 0x1,
	AN_COMPLETE = 0x4,
	AN_PAGE_RX = 0x8,
	AN_TIMER_RUNNING = 0x10,
	AN_TOGGLE = 0x20,
	AN_PARTNER_FULL = 0x40,
	AN_PARTNER_PAUSE = 0x100,
	AN_PARTNER_ASYM = 0x200,
	AN_PARTNER_NEXT_PAGE = 0x1000,
	AN_NEXT_PAGE_SEEN = 0x4000,
	AN_LINK_OK = 0x80000000,
};

// Only done and failed end the loop in software_autoneg; ok and timer both mean that another step
// is needed.
enum class an_result { ok, timer, done, failed };

// State of one negotiation run. A fresh object starts in state 0 with AN_ENABLE set, which is what
// leads the machine to state 2 rather than to the early exit in state 4.
struct soft_an {
	uint32_t state = 0;
	uint32_t flags = AN_ENABLE;
	// ticks counts calls of an_step, not real time; link_time is the tick at which the current
	// settle wait began.
	uint32_t ticks = 0, link_time = 0;
	uint32_t ability = 0, ability_count = 0;
	bool ability_match = false, idle_match = false, ack_match = false;
	uint32_t tx = 0, rx = 0;
};

// Counted in steps. software_autoneg pauses 1 us between steps, so a settle wait lasts at least
// about 10 ms.
constexpr uint32_t AN_SETTLE_TICKS = 10000;

// Sends an.tx to the partner. The send bit is added only in the register, so p->mac_mode stays
// without it.
void an_send(bcmgb_private* p, soft_an& an) {
	bcmgb_write_reg(p, TX_AUTONEG, an.tx);
	bcmgb_write_reg(p, MAC_MODE, p->mac_mode | MAC_SEND_CONFIGS);
}

// Runs one step: it first samples what the partner sends, then acts on the current state. The
// usual path is 0, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, with state 1 as the restart point. It
// never waits itself; the caller supplies the pace.
an_result an_step(bcmgb_private* p, soft_an& an) {
	an.ticks++;
	uint32_t s = bcmgb_read_reg(p, MAC_STATUS);
	if (s & 4) {
		an.rx = bcmgb_read_reg(p, RX_AUTONEG);
		// A word counts as matched only when it repeats. After a change the counter is 0, so a new
		// word such as 0x2000 must be seen on two further steps, three in a row, before
		// ability_match is set.
		if (an.rx == an.ability) {
			an.ability_count++;
			if (an.ability_count >= 2)
				an.ability_match = true;
		} else {
			an.ability = an.rx;
			an.ability_count = 0;
			an.ability_match = false;
		}
		an.idle_match = false;
		an.ack_match = (an.rx & 0x40) != 0;
	} else {
		// The ability match stays as it was: a partner that falls
		// silent after matching sends the machine back to the start.
		an.rx = 0;
		an.ability = an.ability_count = 0;
		an.idle_match = true;
		an.ack_match = false;
	}
	switch (an.state) {
	case 0:
	case 1:
		if (an.flags & AN_ENABLE) {
			an.link_time = 0;
			an.ability_match = an.idle_match = an.ack_match = false;
			an.state = 2;
		} else {
			an.state = 4;
		}
		an.flags &= ~(AN_COMPLETE | AN_PAGE_RX);
		return an_result::ok;
	// The settle time starts with an all-zero word on the wire, so the partner sees the old
	// negotiation end before a new ability word is sent.
	case 2:
		an.link_time = an.ticks;
		an.flags &= ~AN_TIMER_RUNNING;
		an.tx = 0;
		an_send(p, an);
		an.state = 3;
		return an_result::timer;
	case 3:
		if (an.ticks - an.link_time > AN_SETTLE_TICKS) {
			an.state = 5;
			return an_result::ok;
		}
		return an_result::timer;
	case 4:
		return an_result::done;
	case 5:
		an.flags &= ~AN_TOGGLE;
		// Builds our ability word from the flow control setting. With both pause bits, 0x80 and
		// 0x100, the word is 0x2000 | 0x8000 | 0x1 = 0xa001. software_autoneg later reads the
		// local pause bits back from this same word.
		an.tx = 0x2000;
		if (bcmgb_1000x_pause(p->link.flow_control) & 0x80)
			an.tx |= 0x8000;
		if (bcmgb_1000x_pause(p->link.flow_control) & 0x100)
			an.tx |= 0x1;
		an_send(p, an);
		an.state = 6;
		return an_result::ok;
	case 6:
		// Our acknowledge goes out only after the partner has sent the same non-zero word
		// repeatedly, so a single stray word cannot move the machine on.
		if (an.ability_match && an.rx != 0)
			an.state = 7;
		return an_result::ok;
	case 7:
		// Adds the acknowledge bit to the word already being sent, so 0xa001 becomes 0xa041; the
		// ability bits must stay unchanged.
		an.tx |= 0x40;
		an_send(p, an);
		an.state = 8;
		return an_result::ok;
	case 8:
		if (an.ack_match) {
			an.state = (an.rx & ~0x40u) == (an.ability & ~0x40u) ? 9 : 1;
		} else if (an.ability_match && an.rx == 0) {
			an.state = 1;
		}
		return an_result::ok;
	case 9: {
		// A word with any of these bits set ends the whole run as failed, not just this round.
		if (an.rx & 0x1f06)
			return an_result::failed;
		// Pairs of received bit and flag. For example 0xa040 sets 0x40 and 0x100, full duplex and
		// pause. Bit 0x80 is listed twice on purpose of effect: it sets both AN_PARTNER_NEXT_PAGE
		// and AN_NEXT_PAGE_SEEN.
		static constexpr uint32_t map[][2] = {
			{ 0x2000, 0x40 }, { 0x4000, 0x80 }, { 0x8000, 0x100 }, { 0x1, 0x200 }, { 0x10, 0x400 },
			{ 0x20, 0x800 }, { 0x80, 0x1000 }, { 0x8, 0x2000 }, { 0x80, 0x4000 },
		};
		for (const auto& m : map) {
			if (an.rx & m[0])
				an.flags |= m[1];
		}
		an.link_time = an.ticks;
		an.flags ^= AN_TOGGLE;
		an.flags |= AN_PAGE_RX;
		an.state = 10;
		return an_result::timer;
	}
	case 10:
		if (an.ability_match && an.rx == 0) {
			an.state = 1;
			return an_result::ok;
		}
		if (an.ticks - an.link_time > AN_SETTLE_TICKS) {
			// Next pages are not supported. Since received bit 0x80 sets both flags in state 9, a
			// partner that asks for a next page ends here as failed once the settle time is over.
			if ((an.flags & AN_PARTNER_NEXT_PAGE) && ((an.tx & 0x80) || (an.flags & AN_NEXT_PAGE_SEEN)))
				return an_result::failed;
			an.state = 11;
		}
		return an_result::ok;
	case 11:
		an.link_time = an.ticks;
		// Stops sending configuration words by writing the mode without the send bit, then state
		// 12 waits one more settle time before the link is declared good.
		p->mac_mode &= ~MAC_SEND_CONFIGS;
		bcmgb_write_reg(p, MAC_MODE, p->mac_mode);
		an.state = 12;
		return an_result::timer;
	case 12:
		if (an.ability_match && an.rx == 0) {
			an.state = 1;
			return an_result::ok;
		}
		if (an.ticks - an.link_time > AN_SETTLE_TICKS)
			an.state = 13;
		return an_result::ok;
	case 13:
		an.flags |= AN_LINK_OK | AN_COMPLETE;
		return an_result::done;
	case 14:
	case 15:
		return an_result::ok;
	default:
		return an_result::failed;
	}
}

// Upper bound on steps, about 195 ms of pauses. A clean run needs three settle waits, in states 3,
// 10 and 12, so a little over 30000 steps; the rest leaves room for restarts.
constexpr unsigned int AN_ITERATIONS = 194999;

// Drives an_step until it finishes or the steps run out, then turns the exchanged words into flow
// control settings. It blocks the caller throughout. Returns whether the link is up.
bool software_autoneg(bcmgb_private* p, soft_an& an) {
	bcmgb_write_reg(p, TX_AUTONEG, 0);
	// Port mode 8 is only a passing register value. p->mac_mode still holds the 0xc that setup_tbi
	// chose, and the next write puts it back along with the send bit.
	mac_mode_write(p, (p->mac_mode & ~0xcu) | 8);
	mac_mode_write(p, p->mac_mode | MAC_SEND_CONFIGS);
	an_result result = an_result::ok;
	for (unsigned int i = 0; i < AN_ITERATIONS; i++) {
		result = an_step(p, an);
		if (result == an_result::done || result == an_result::failed)
			break;
		timer_delay_us(1);
	}
	// Must happen on every way out of the loop, since a failed or timed-out run would otherwise
	// leave the MAC sending configuration words.
	p->mac_mode &= ~MAC_SEND_CONFIGS;
	mac_mode_write(p, p->mac_mode);
	bool up = false;
	if (result == an_result::done && (an.flags & (AN_LINK_OK | AN_COMPLETE | AN_PARTNER_FULL))) {
		// Both sides are translated to the 0x80 and 0x100 pause bits, because an.tx uses 0x8000
		// and 0x1 and the partner's side is held as flags.
		uint32_t local = 0, remote = 0;
		if (an.tx & 0x8000)
			local |= 0x80;
		if (an.tx & 0x1)
			local |= 0x100;
		if (an.flags & AN_PARTNER_PAUSE)
			remote |= 0x80;
		if (an.flags & AN_PARTNER_ASYM)
			remote |= 0x100;
		p->link.partner_advertising = bcmgb_1000x_to_advertising(remote);
		bcmgb_apply_flow_control(p, local, remote);
		up = true;
	}
	// Clears the change bits that the negotiation raised and repeats while they come back, for at
	// most 30 rounds of 60 us.
	for (unsigned int i = 0; i < 30; i++) {
		timer_delay_us(20);
		bcmgb_write_reg(p, MAC_STATUS, 0x18);
		timer_delay_us(40);
		if (!(bcmgb_read_reg(p, MAC_STATUS) & 0x18))
			break;
	}
	// Fallback when negotiation gave no link: bit 1 set with bit 4 clear means the receiver is in
	// sync and the partner is sending no configuration words, so it is taken as a link without
	// negotiation.
	if (!up)
		up = (bcmgb_read_reg(p, MAC_STATUS) & 5) == 1;
	return up;
}

// ---- TBI SerDes ----

struct serdes_workaround {
	// base is filled in only when on is true; write does nothing otherwise, so callers need not
	// test the chip themselves.
	bool on, port_a;
	uint32_t base;
	void write(bcmgb_private* p, uint32_t bits_a, uint32_t bits_b) const {
		if (on)
			bcmgb_write_reg(p, SERDES_CFG, base | (port_a ? bits_a : bits_b));
	}
};

// Makes one decision per call and relies on being called again. serdes_counter sets how many calls
// to wait before changing approach. s is the MAC_STATUS value read by setup_tbi.
bool hardware_autoneg(bcmgb_private* p, uint32_t s) {
	serdes_workaround w{ p->chip_id != 0x2000 && p->chip_id != 0x2001, false, 0 };
	if (w.on) {
		w.port_a = !(bcmgb_read_reg(p, 0xb8) & 4);
		w.base = bcmgb_read_reg(p, SERDES_CFG) & 0xf06fff;
	}
	uint32_t pause = bcmgb_1000x_pause(p->link.flow_control);
	// The exact value SERDES_DIGITAL should hold while negotiating: DIGITAL_BASE with the top bit,
	// plus our pause bits. With both pause bits it is 0x81389c00. A changed flow control setting
	// therefore shows up as a mismatch below and restarts negotiation.
	uint32_t expected = 0x81388400 | ((pause & 0x80) ? 0x800 : 0) | ((pause & 0x100) ? 0x1000 : 0);
	// Drops the top bit, which turns negotiation in the SerDes block off, so a partner that does
	// not negotiate can still be linked to.
	auto parallel = [&] {
		w.write(p, 0x0c010000, 0x04010000);
		bcmgb_write_reg(p, SERDES_DIGITAL, DIGITAL_BASE);
	};
	// Pulses bit 0x40000000 for 5 us with the wanted settings, then allows two calls for an
	// answer. It returns false so that callers can return its result directly: the link is down
	// until negotiation completes.
	auto restart = [&] {
		w.write(p, 0x0c011000, 0x0c011000);
		bcmgb_write_reg(p, SERDES_DIGITAL, expected | 0x40000000);
		timer_delay_us(5);
		bcmgb_write_reg(p, SERDES_DIGITAL, expected);
		p->phy_flags &= ~BCMGB_PHY_PARALLEL_DETECT;
		p->link.serdes_counter = 2;
		return false;
	};
	if (!p->link.autoneg) {
		if (bcmgb_read_reg(p, SERDES_DIGITAL) & 0x80000000)
			parallel();
		return (s & 1) != 0;
	}
	uint32_t digital = bcmgb_read_reg(p, SERDES_DIGITAL);
	if (digital != expected) {
		// After parallel detection the register holds DIGITAL_BASE and so never equals expected.
		// The counter of 1 keeps such a link for one more call; on the call after that negotiation
		// is tried again.
		if ((p->phy_flags & BCMGB_PHY_PARALLEL_DETECT) && p->link.serdes_counter && (s & 5) == 1) {
			p->link.serdes_counter--;
			return true;
		}
		return restart();
	}
	// With neither status bit set there is nothing to negotiate with, so the wait starts afresh at
	// two calls once a signal returns.
	if (!(s & 3)) {
		p->phy_flags &= ~BCMGB_PHY_PARALLEL_DETECT;
		p->link.serdes_counter = 2;
		return false;
	}
	uint32_t d = bcmgb_read_reg(p, SERDES_STATUS);
	if (d & 2) {
		if (!(s & 1))
			return false;
		uint32_t local = pause;
		uint32_t remote = ((d & 0x80000) ? 0x80 : 0) | ((d & 0x100000) ? 0x100 : 0);
		p->link.partner_advertising = bcmgb_1000x_to_advertising(remote);
		bcmgb_apply_flow_control(p, local, remote);
		p->link.serdes_counter = 0;
		p->phy_flags &= ~BCMGB_PHY_PARALLEL_DETECT;
		return true;
	}
	// Negotiation is still running. From 2 the counter drops to 1 and then 0 over two calls, and
	// the third call falls through to parallel detection.
	if (p->link.serdes_counter) {
		p->link.serdes_counter--;
		return false;
	}
	// The status must be read again after the mode change, because s describes the link before it.
	// With no negotiated word from the partner, flow control is set from zero on both sides.
	parallel();
	timer_delay_us(40);
	uint32_t s2 = bcmgb_read_reg(p, MAC_STATUS);
	if ((s2 & 5) == 1) {
		bcmgb_apply_flow_control(p, 0, 0);
		p->phy_flags |= BCMGB_PHY_PARALLEL_DETECT;
		p->link.serdes_counter = 1;
		return true;
	}
	return restart();
}

// Brings up the TBI SerDes. The negotiation result is provisional: the tail reads the sync bit
// again and can only turn up from true to false.
int setup_tbi(bcmgb_private* p) {
	bcmgb_write_reg(p, TX_AUTONEG, 0);
	p->mac_mode = (p->mac_mode & ~0xeu) | 0xc;
	mac_mode_write(p, p->mac_mode);
	// The low four bits of the PHY id are masked off, so this start-up sequence applies to every
	// revision of the part. The order of the writes and the pauses between them belong to the
	// sequence.
	if ((p->phy_id & ~0xfu) == 0x60010140) {
		static constexpr uint16_t steps[][2] = { { 0x16, 0x8007 }, { 0, 0x8000 } };
		for (const auto& st : steps)
			(void)bcmgb_mdio_write(p, st[0], st[1]);
		timer_delay_ms(5);
		static constexpr uint16_t more[][2] = { { 0x10, 0x8411 }, { 0x11, 0x0a10 }, { 0x18, 0x00a0 },
			{ 0x16, 0x41ff }, { 0x13, 0x0400 } };
		for (const auto& st : more)
			(void)bcmgb_mdio_write(p, st[0], st[1]);
		timer_delay_us(40);
		(void)bcmgb_mdio_write(p, 0x13, 0);
		(void)bcmgb_mdio_write(p, 0x11, 0x0a50);
		timer_delay_us(40);
		(void)bcmgb_mdio_write(p, 0x11, 0x0a10);
		timer_delay_ms(150);
		(void)bcmgb_mdio_write(p, 0x10, 0x8011);
	}
	bcmgb_write_reg(p, MAC_EVENTS, 0x1000);
	timer_delay_us(40);
	p->link.partner_advertising = 0;
	uint32_t s = bcmgb_read_reg(p, MAC_STATUS);
	bool up = false;
	soft_an an;
	if (bcmgb_flag(p, BCMGB_FLAG_HW_AUTONEG)) {
		up = hardware_autoneg(p, s);
	} else if (s & 1) {
		// Forced mode: no pause exchange, so flow control is set from zero, and the send bit is
		// pulsed on and off once.
		if (!p->link.autoneg) {
			bcmgb_apply_flow_control(p, 0, 0);
			mac_mode_write(p, p->mac_mode | MAC_SEND_CONFIGS);
			mac_mode_write(p, p->mac_mode);
			up = true;
		} else {
			up = software_autoneg(p, an);
		}
	}
	(void)up;
	// Tail: the configuration-change events cleared, the link read back.
	if (p->status)
		p->status->status = (p->status->status & ~3u) | 1;
	for (unsigned int i = 0; i < 100; i++) {
		bcmgb_write_reg_wait(p, MAC_STATUS, 0x18, 0);
		timer_delay_us(5);
		if (!(bcmgb_read_reg(p, MAC_STATUS) & 0x1018))
			break;
	}
	bool linked = (bcmgb_read_reg(p, MAC_STATUS) & 1) != 0;
	if (!linked) {
		// Only when no SerDes wait is pending: a short burst of configuration words prompts the
		// partner. A non-zero counter means hardware_autoneg is still waiting for an answer.
		if (p->link.autoneg && p->link.serdes_counter == 0) {
			bcmgb_write_reg(p, MAC_MODE, p->mac_mode | MAC_SEND_CONFIGS);
			timer_delay_us(1);
			bcmgb_write_reg(p, MAC_MODE, p->mac_mode);
		}
		up = false;
	}
	if (up) {
		p->link.active_duplex = 1;
		p->link.active_speed = 1000;
		bcmgb_write_reg(p, LED_CTRL, p->led_ctrl | 3);
	} else {
		p->link.active_duplex = BCMGB_DUPLEX_UNKNOWN;
		p->link.active_speed = BCMGB_SPEED_UNKNOWN;
		bcmgb_write_reg(p, LED_CTRL, p->led_ctrl | 0x11);
	}
	(void)bcmgb_report_link(p, up);
	return 0;
}

// ---- MII SerDes ----

void clear_mac_events(bcmgb_private* p) {
	bcmgb_write_reg(p, MAC_EVENTS, 0);
	bcmgb_write_reg(p, MAC_STATUS, 0x401018);
	timer_delay_us(40);
}

// Either the PHY reports an SGMII link whose speed and duplex are taken as they are, or the
// 1000BASE-X registers are handled here. Returns 1 when negotiation was just restarted, which
// bcmgb_setup_phy treats as success.
int setup_mii_serdes(bcmgb_private* p) {
	uint32_t asic = bcmgb_asic_rev(p);
	bool up = false;
	uint16_t speed = BCMGB_SPEED_UNKNOWN;
	uint8_t duplex = BCMGB_DUPLEX_UNKNOWN;
	uint16_t sgmii = 0;
	// One register describes the whole SGMII link. For example 0x17 means up, 1000 and full
	// duplex, while 0x0b means up, 100 and half duplex.
	if ((asic == 0x5719 || asic == 0x5720) && bcmgb_mdio_read(p, 0x14, &sgmii) == 0 && (sgmii & 1)) {
		p->mac_mode &= ~0xcu;
		if (sgmii & 2) {
			up = true;
			if (sgmii & 0x10) {
				speed = 1000;
				p->mac_mode |= 8;
			} else {
				speed = (sgmii & 8) ? 100 : 10;
				p->mac_mode |= 4;
			}
			duplex = (sgmii & 4) ? 1 : 0;
		} else {
			p->mac_mode |= 8;
		}
		mac_mode_write(p, p->mac_mode);
		clear_mac_events(p);
	} else {
		p->mac_mode |= 8;
		mac_mode_write(p, p->mac_mode);
		clear_mac_events(p);
		p->link.partner_advertising = 0;
		uint16_t status = 0, control = 0;
		bool status_ok = bcmgb_mdio_read(p, 1, &status) == 0 && bcmgb_mdio_read(p, 1, &status) == 0;
		// On this chip the link bit is taken from MAC register 0x460 instead of the PHY status.
		if (status_ok && asic == 0x09)
			status = static_cast<uint16_t>((status & ~BMSR_LINK) | ((bcmgb_read_reg(p, 0x460) & 8) ? BMSR_LINK : 0));
		bool control_ok = bcmgb_mdio_read(p, 0, &control) == 0;
		// A link found by parallel detection skips this block, as restarting negotiation would
		// drop it; only its link state is checked further down.
		if (p->link.autoneg && !(p->phy_flags & BCMGB_PHY_PARALLEL_DETECT)) {
			uint16_t adv = 0;
			if (bcmgb_mdio_read(p, 4, &adv) == 0) {
				uint32_t m = p->link.advertising;
				uint16_t want = static_cast<uint16_t>((adv & ~0x1ffu) | bcmgb_1000x_pause(p->link.flow_control) |
								      ((m & BCMGB_ADV_1000_HALF) ? 0x40 : 0) |
								      ((m & BCMGB_ADV_1000_FULL) ? 0x20 : 0) |
								      ((m & BCMGB_ADV_PAUSE) ? 0x80 : 0) |
								      ((m & BCMGB_ADV_ASYM_PAUSE) ? 0x100 : 0));
				// Restarts only if the advertisement differs or negotiation is off, so repeated
				// calls do not keep breaking a working link. If the control read failed, control
				// is 0 and this also leads to a restart.
				if (want != adv || !(control & 0x1000)) {
					(void)bcmgb_mdio_write(p, 4, want);
					(void)bcmgb_mdio_write(p, 0, control | 0x1200);
					bcmgb_write_reg(p, MAC_EVENTS, 0x1000);
					p->link.serdes_counter = 1;
					p->phy_flags &= ~BCMGB_PHY_PARALLEL_DETECT;
					return 1;	// autonegotiation restarted: nothing to report yet
				}
			}
		} else if (!p->link.autoneg && control_ok) {
			// Clears negotiation enable, full duplex and the 0x40 speed bit, then adds the wanted
			// duplex. The comparison ignores 0x40, which is set again on the write, so an
			// unchanged setting causes no write.
			uint16_t want = static_cast<uint16_t>((control & ~0x1140u) | (p->link.duplex == 1 ? 0x100 : 0));
			if (want != (control & ~0x40u)) {
				// A live link is first taken down by withdrawing the abilities and restarting
				// negotiation, so the partner notices the change before the forced mode is
				// written.
				if (p->link.up) {
					uint16_t adv = 0;
					if (bcmgb_mdio_read(p, 4, &adv) == 0)
						(void)bcmgb_mdio_write(p, 4, adv & ~0x7fu);
					(void)bcmgb_mdio_write(p, 0, static_cast<uint16_t>((control & ~0x40u) | 0x1200));
					timer_delay_us(10);
					net_device_link_down(p->netdev);
				}
				(void)bcmgb_mdio_write(p, 0, want | 0x40);
				status_ok = bcmgb_mdio_read(p, 1, &status) == 0 && bcmgb_mdio_read(p, 1, &status) == 0;
				control = want | 0x40;
				p->phy_flags &= ~BCMGB_PHY_PARALLEL_DETECT;
			}
		}
		if (status_ok && (status & BMSR_LINK)) {
			up = true;
			speed = 1000;
			duplex = (control & 0x100) ? 1 : 0;
			uint16_t local = 0, remote = 0;
			if (p->link.autoneg && bcmgb_mdio_read(p, 4, &local) == 0 && bcmgb_mdio_read(p, 5, &remote) == 0) {
				uint16_t common = local & remote;
				// Duplex comes from what both sides offer, full winning over half. With no common
				// mode the duplex from the control register stands.
				if (common & 0x60) {
					p->link.partner_advertising = bcmgb_1000x_to_advertising(remote);
					duplex = (common & 0x20) ? 1 : 0;
				}
			}
		}
	}
	if (up && duplex == 1) {
		uint16_t local = 0, remote = 0;
		(void)bcmgb_mdio_read(p, 4, &local);
		(void)bcmgb_mdio_read(p, 5, &remote);
		bcmgb_apply_flow_control(p, local, remote);
	}
	p->mac_mode = (p->mac_mode & ~2u) | (duplex == 0 ? 2 : 0);
	mac_mode_write(p, p->mac_mode);
	bcmgb_write_reg(p, MAC_EVENTS, 0x1000);
	p->link.active_speed = speed;
	p->link.active_duplex = duplex;
	(void)bcmgb_report_link(p, up);
	return 0;
}

// ---- copper ----

void copper_speed(bcmgb_private* p, uint16_t aux, uint16_t* speed, uint8_t* duplex) {
	// Three bits of the PHY's auxiliary status give speed and duplex together: 0x0700 is 1000
	// full, 0x0500 is 100 full. Fast Ethernet PHYs use bits 0x8 and 0x1 instead, and other values
	// leave both unknown.
	switch ((aux >> 8) & 7) {
	case 1:
		*speed = 10, *duplex = 0;
		break;
	case 2:
		*speed = 10, *duplex = 1;
		break;
	case 3:
		*speed = 100, *duplex = 0;
		break;
	case 5:
		*speed = 100, *duplex = 1;
		break;
	case 6:
		*speed = 1000, *duplex = 0;
		break;
	case 7:
		*speed = 1000, *duplex = 1;
		break;
	default:
		if (p->phy_flags & BCMGB_PHY_FAST_ETHERNET) {
			*duplex = aux & 1;
			*speed = (aux & 8) ? 100 : 10;
		} else {
			*speed = BCMGB_SPEED_UNKNOWN;
			*duplex = BCMGB_DUPLEX_UNKNOWN;
		}
		break;
	}
}

// Maps flow control to the pause bits 0x400 and 0x800 of the copper advertisement. Receive alone
// needs both bits, while both directions together need only 0x400.
uint16_t pause_bits(uint8_t flow) {
	switch (flow) {
	case BCMGB_FLOW_TX | BCMGB_FLOW_RX:
		return 0x400;
	case BCMGB_FLOW_TX:
		return 0x800;
	case BCMGB_FLOW_RX:
		return 0xc00;
	default:
		return 0;
	}
}

// Keeps a link that already matches the requested settings and renegotiates otherwise. Errors from
// the PHY set-up steps are returned before the MAC mode is touched; many single MDIO writes are
// best effort.
int setup_copper(bcmgb_private* p) {
	uint32_t asic = bcmgb_asic_rev(p);
	uint32_t phy_class = p->phy_id & ~0xfu;
	bcmgb_write_reg(p, MAC_EVENTS, 0);
	bcmgb_write_reg(p, MAC_STATUS, 0x401018);
	timer_delay_us(40);
	// Bit 0x10 is switched off while this function talks to the PHY over MDIO. One chip and PHY
	// pairing gets it back near the end.
	if (p->mdio_mode & 0x10) {
		p->mdio_mode &= ~0x10u;
		bcmgb_write_reg(p, MDIO_MODE, p->mdio_mode);
		timer_delay_us(80);
	}
	(void)bcmgb_aux_write(p, 2, 0);
	if ((asic == 0x01 || asic == 0x02 || asic == 0x03) && netdev_link_ok(p->netdev) && !link_bit(p))
		(void)bcmgb_phy_reset(p);
	if (phy_class == 0x60008050) {
		(void)link_bit(p);
		int rc = bcmgb_dsp_init(p);
		if (rc != 0)
			return rc;
		bool up = false;
		for (unsigned int i = 0; i < 1000 && !up; i++) {
			timer_delay_us(10);
			up = link_bit(p);
		}
		if (up)
			timer_delay_us(10);
		// active_speed still holds the result of the previous call here, as it is rewritten only
		// at the end of the function.
		if ((p->phy_id & 0xf) == 1 && !up && p->link.active_speed == 1000) {
			rc = bcmgb_phy_reset(p);
			if (rc == 0)
				rc = bcmgb_dsp_init(p);
			if (rc != 0)
				return rc;
		}
	}
	if (p->chip_id == 0x0000 || p->chip_id == 0x0100) {
		(void)bcmgb_mdio_write(p, 0x15, 0x0a75);
		(void)bcmgb_mdio_write(p, 0x1c, 0x8c68);
		(void)bcmgb_mdio_write(p, 0x1c, 0x8d68);
		(void)bcmgb_mdio_write(p, 0x1c, 0x8c68);
	}
	uint16_t value = 0;
	(void)bcmgb_mdio_read(p, 0x1a, &value);
	(void)bcmgb_mdio_read(p, 0x1a, &value);
	if (p->phy_flags & BCMGB_PHY_INTERRUPT)
		(void)bcmgb_mdio_write(p, 0x1b, 0xfffd);
	else if (!(p->phy_flags & BCMGB_PHY_FAST_ETHERNET))
		(void)bcmgb_mdio_write(p, 0x1b, 0xffff);
	if (asic == 0x07 || asic == 0x00)
		(void)bcmgb_mdio_write(p, 0x10, p->led_ctrl == 0x800 ? 2 : 0);

	bool up = false, restart = false;
	uint16_t speed = BCMGB_SPEED_UNKNOWN;
	uint8_t duplex = BCMGB_DUPLEX_UNKNOWN;
	uint16_t shadow4 = 0;
	// The restart happens only when the bit was still clear; once it reads back as set, later
	// calls leave the link alone.
	if ((p->phy_flags & BCMGB_PHY_BOARD_OPTION_17) && bcmgb_aux_read(p, 4, &shadow4) == 0 && !(shadow4 & 0x400)) {
		(void)bcmgb_aux_write(p, 4, shadow4 | 0x400);
		restart = true;
	}
	if (!restart) {
		bool linked = false;
		for (unsigned int i = 0; i < 100 && !linked; i++) {
			linked = link_bit(p);
			if (!linked)
				timer_delay_us(40);
		}
		uint16_t control = 0;
		if (linked) {
			uint16_t aux = 0;
			// Speed may lag behind the link bit, so this waits up to about 20 ms for a non-zero
			// status. If none comes, aux is 0 and copper_speed falls to its default case.
			for (unsigned int i = 0; i < 2000; i++) {
				if (bcmgb_mdio_read(p, 0x19, &aux) == 0 && aux)
					break;
				timer_delay_us(10);
			}
			copper_speed(p, aux, &speed, &duplex);
			for (unsigned int i = 0; i < 200; i++) {
				if (bcmgb_mdio_read(p, 0, &control) == 0 && control != 0 && control != 0x7fff)
					break;
				timer_delay_us(10);
			}
		}
		if (linked && (control & 0x1000) && bcmgb_advertises_all(p, p->link.advertising)) {
			uint16_t adv = 0;
			(void)bcmgb_mdio_read(p, 4, &adv);
			uint16_t want = pause_bits(p->link.flow_control);
			if (duplex == 1) {
				// Pause matters only at full duplex, so there a wrong advertisement forces a new
				// negotiation. At half duplex the register is merely corrected for next time and
				// the link is kept.
				if ((adv & 0xc00) != want) {
					restart = true;
				} else {
					uint16_t remote = 0;
					if (bcmgb_flag(p, BCMGB_FLAG_PAUSE_AUTONEG))
						(void)bcmgb_mdio_read(p, 5, &remote);
					bcmgb_apply_flow_control(p, adv, remote);
					up = true;
				}
			} else {
				if ((adv & 0xc00) != want)
					(void)bcmgb_mdio_write(p, 4, static_cast<uint16_t>((adv & ~0xc00u) | want));
				up = true;
			}
		} else {
			restart = true;
		}
	}
	if (restart) {
		if ((p->phy_flags & BCMGB_PHY_10_100_ONLY) && p->link.speed == BCMGB_SPEED_UNKNOWN)
			p->link.advertising &= ~uint32_t{BCMGB_ADV_1000_HALF | BCMGB_ADV_1000_FULL};
		(void)bcmgb_write_advertisement(p, p->link.advertising, p->link.flow_control);
		(void)bcmgb_mdio_write(p, 0, 0x1200);
		// Negotiation has only just begun, so the link is usually still down here and a later call
		// picks it up. Bit 0x10 of mac_mode counts as up without a PHY link.
		up = link_bit(p) || (p->mac_mode & 0x10);
	}

	// Clears port mode and half duplex together, then selects 4 for 10 and 100 and 8 for 1000.
	// Without a link the choice follows what the PHY can do.
	p->mac_mode &= ~0xeu;
	if (up)
		p->mac_mode |= (speed == 10 || speed == 100) ? 4 : 8;
	else
		p->mac_mode |= (p->phy_flags & BCMGB_PHY_FAST_ETHERNET) ? 4 : 8;
	if (duplex == 0)
		p->mac_mode |= 2;
	if (asic == 0x07) {
		bool led = up && (p->led_ctrl == 0x1000 || (phy_class == 0x60008070 ? speed != 10 : speed == 10));
		p->mac_mode = led ? p->mac_mode | 0x400 : p->mac_mode & ~0x400u;
		if (phy_class == 0x60008070 && p->chip_id == 0x7104) {
			p->mdio_mode |= 0x10;
			bcmgb_write_reg(p, MDIO_MODE, p->mdio_mode);
			timer_delay_us(80);
		}
	}
	mac_mode_write(p, p->mac_mode);
	bcmgb_write_reg(p, MAC_EVENTS, 0x1000);
	timer_delay_us(40);
	if (asic == 0x07 && up && speed == 1000 && (bcmgb_flag(p, BCMGB_FLAG_PCIX) || bcmgb_flag(p, BCMGB_FLAG_FAST_BUS))) {
		timer_delay_us(120);
		bcmgb_write_reg(p, MAC_STATUS, 0x18);
		timer_delay_us(40);
		bcmgb_write_mem(p, 0xb50, 0x4861764b);
	}
	if (bcmgb_flag(p, BCMGB_FLAG_CLKREQ_BUG) && p->bus_cap) {
		uint16_t lc = 0;
		(void)pci_read_config_word(p->pci, p->bus_cap + 0x10, &lc);
		// The bit is cleared at 10 and 100 and set otherwise, including when the speed is unknown.
		// The write is skipped if nothing changes.
		uint16_t want = (speed == 10 || speed == 100) ? lc & ~0x100u : lc | 0x100u;
		if (want != lc)
			(void)pci_write_config_word(p->pci, p->bus_cap + 0x10, want);
	}
	p->link.active_speed = up ? speed : BCMGB_SPEED_UNKNOWN;
	p->link.active_duplex = up ? duplex : BCMGB_DUPLEX_UNKNOWN;
	// Compares with the core's own state rather than p->link.up, so the core is told even if the
	// two had drifted apart.
	if (up != netdev_link_ok(p->netdev)) {
		p->link.up = up;
		report_to_core(p, up);
	}
	p->link.up = up;
	return 0;
}

// Needs the active speed and the core's link state already updated by the path that ran.
void common_tail(bcmgb_private* p) {
	uint32_t asic = bcmgb_asic_rev(p);
	bool half_gig = p->link.active_speed == 1000 && p->link.active_duplex == 0;
	// Half duplex at 1000 gives 0x26ff and everything else 0x2620. On 0x5720 the upper 16 bits are
	// kept from the register.
	uint32_t lengths = 0x2600 | (half_gig ? 0xff : 0x20);
	if (asic == 0x5720)
		lengths |= bcmgb_read_reg(p, 0x464) & 0xffff0000;
	bcmgb_write_reg(p, 0x464, lengths);
	bool up = netdev_link_ok(p->netdev);
	if (!bcmgb_flag(p, BCMGB_FLAG_GEN1))
		bcmgb_write_reg(p, 0x3c28, up ? 1000000 : 0);
	uint32_t v = bcmgb_read_reg(p, 0x7d28);
	bcmgb_write_reg(p, 0x7d28, up ? v | 0xff00 : v & ~0xff00u);
}

} // namespace

// Tells the core only when the state differs from p->link.up, and returns whether it did. On MII
// SerDes a lost link also forgets parallel detection, so the next set-up negotiates again.
bool bcmgb_report_link(bcmgb_private* p, bool up) {
	if (up == (p->link.up != 0))
		return false;
	p->link.up = up;
	report_to_core(p, up);
	if (!up && (p->phy_flags & BCMGB_PHY_MII_SERDES))
		p->phy_flags &= ~BCMGB_PHY_PARALLEL_DETECT;
	return true;
}

int bcmgb_setup_phy(bcmgb_private* p, bool force_reset) {
	int rc = 0;
	if (force_reset) {
		rc = bcmgb_phy_reset(p);
		if (rc != 0)
			return rc;
	}
	if (p->phy_flags & BCMGB_PHY_TBI_SERDES)
		rc = setup_tbi(p);
	else if (p->phy_flags & BCMGB_PHY_MII_SERDES)
		rc = setup_mii_serdes(p);
	else
		rc = setup_copper(p);
	// Only negative values are errors. The 1 from setup_mii_serdes still goes on to the shared
	// settings, and the caller sees 0.
	if (rc < 0)
		return rc;
	common_tail(p);
	return 0;
}

} // namespace nimb
