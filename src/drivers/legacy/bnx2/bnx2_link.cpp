// NetXtreme II: the transmit and receive rings and their contexts, the
// legacy transmit and poll, PHY set-up for copper and SerDes, link
// evaluation and reporting, flow control and the MAC's link mode.
#include "core/errno.h"
#include "core/format.h"
#include "core/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "drivers/legacy/bnx2/bnx2.h"
#include "drivers/legacy/legacy_pci.h"
#include "net/ethernet.h"

namespace nimb {

// Builds the two descriptor rings, moves frames through them one at a time, and keeps the MAC in
// step with the link the PHY reports. bnx2_rings_init must run before bnx2_transmit or bnx2_poll,
// since both continue from the counters it sets in the shared bnx2_device. Link changes go from
// bnx2_link_poll to bnx2_link_update, which works out speed, duplex and pause and ends in
// bnx2_mac_link_config. bnx2_poll also polls the link when it is idle and after taking a frame, so
// regular polling follows the cable. Waiting is done in bounded delay loops.
FILE_NUMBER(FILENO_bnx2_link);

namespace {

uint32_t rd(bnx2_device* bp, uint32_t reg) { return bnx2_rd(bp, reg); }
void wr(bnx2_device* bp, uint32_t reg, uint32_t value) { bnx2_wr(bp, reg, value); }

bool serdes(bnx2_device* bp) { return bp->phy_flags & BNX2_PHY_SERDES; }
bool chip_5708(bnx2_device* bp) { return (bp->chip_id & 0xffff0000) == 0x57080000; }
bool chip_5706(bnx2_device* bp) { return (bp->chip_id & 0xffff0000) == 0x57060000; }

// PHY register, 0 when the access timed out (callers ignore the error).
uint32_t mii(bnx2_device* bp, uint32_t reg) {
	uint32_t value = 0;
	(void)bnx2_mdio_read(bp, reg, &value);
	return value;
}
void mii_wr(bnx2_device* bp, uint32_t reg, uint32_t value) { (void)bnx2_mdio_write(bp, reg, value); }
void mii_set(bnx2_device* bp, uint32_t reg, uint32_t bits) { mii_wr(bp, reg, mii(bp, reg) | bits); }
void mii_clear(bnx2_device* bp, uint32_t reg, uint32_t bits) { mii_wr(bp, reg, mii(bp, reg) & ~bits); }

// Status read twice: the link bit latches low.
uint32_t mii_status(bnx2_device* bp) {
	(void)mii(bp, 1);
	return mii(bp, 1);
}

// The address register picks the context word that the next data write lands in, so the two writes
// must stay together and in this order.
void ctx_wr(bnx2_device* bp, uint32_t address, uint32_t value) {
	wr(bp, BNX2_CTX_DATA_ADR, address);
	wr(bp, BNX2_CTX_DATA, value);
}

// The high half can be zero because the DMA area lies below 4 GiB. Length and flags are left as
// they are, which lets the receive path repost a buffer by address alone.
void set_bd(bnx2_bd* bd, uint32_t address) {
	bd->addr_hi = 0;
	bd->addr_lo = address;
}

// What the adapter wrote to the status block, read once.
uint16_t sb_read16(const uint16_t* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
uint32_t sb_read32(const uint32_t* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }

// Tells the adapter how far the receive ring is filled, as a 16-bit index and a running byte
// total. Callers issue wmb() first so the descriptors are visible before the index covers them.
void mb_rx(bnx2_device* bp) {
	writew(bp->rx_prod, bp->regs + BNX2_RXP_PROD);
	wr(bp, BNX2_RXP_BSEQ, bp->rx_prod_bseq);
}

} // namespace

// Starts the access and polls until bit 0x20000000, set by the command itself, reads back clear.
// It gives up with EBUSY after 50 tries of 10 us, about 500 us.
int bnx2_mdio_write(bnx2_device* bp, uint32_t reg, uint32_t value) {
	wr(bp, BNX2_EMAC_MDIO_COMM, (bp->phy_addr << 21) | (reg << 16) | (value & 0xffff) | 0x64000000);
	for (unsigned int i = 0; i < 50; i++) {
		timer_delay_us(10);
		if (!(rd(bp, BNX2_EMAC_MDIO_COMM) & 0x20000000)) {
			timer_delay_us(5);
			return 0;
		}
	}
	return ERR(EBUSY);
}

// Same wait as the write. The data is read again 5 us after the busy bit clears, and a time-out
// stores 0 so that the caller's variable is still defined.
int bnx2_mdio_read(bnx2_device* bp, uint32_t reg, uint32_t* value) {
	wr(bp, BNX2_EMAC_MDIO_COMM, (bp->phy_addr << 21) | (reg << 16) | 0x68000000);
	for (unsigned int i = 0; i < 50; i++) {
		timer_delay_us(10);
		uint32_t v = rd(bp, BNX2_EMAC_MDIO_COMM);
		if (!(v & 0x20000000)) {
			timer_delay_us(5);
			*value = rd(bp, BNX2_EMAC_MDIO_COMM) & 0xffff;
			return 0;
		}
	}
	*value = 0;
	return ERR(EBUSY);
}

// Resets the software counters along with the ring contexts, so it needs the DMA area mapped and
// suits a bring-up after a reset. The adapter's own indices must start from zero as well.
void bnx2_rings_init(bnx2_device* bp) {
	bnx2_dma_area* a = bp->area;
	bp->tx_prod = 0;
	bp->tx_prod_bseq = 0;
	bp->tx_buffer_index = 0;
	// The last of the 256 entries holds no buffer but points back to the start of the ring. That
	// is why bnx2_next steps from 0xfe to 0x100.
	set_bd(&a->tx_ring[BNX2_RING_SIZE - 1], bnx2_bus_address(bp, a->tx_ring));
	ctx_wr(bp, 0x800 + 0x00, 0x10060000);
	ctx_wr(bp, 0x800 + 0x88, 0x80000);
	ctx_wr(bp, 0x800 + 0xa0, 0);
	ctx_wr(bp, 0x800 + 0xa4, bnx2_bus_address(bp, a->tx_ring));

	bp->rx_buf_use_size = BNX2_RX_BUF_USE_SIZE;
	bp->rx_buf_size = BNX2_RX_BUF_SIZE;
	bp->rx_offset = BNX2_RX_OFFSET;
	bp->rx_prod = bp->rx_cons = 0;
	bp->rx_prod_bseq = 0;
	memset(a->rx_buffer, 0, sizeof(a->rx_buffer));
	// Length and flags are the same for every receive entry and are written once here. Later
	// reposting changes just the address.
	for (unsigned int i = 0; i < BNX2_RING_SIZE - 1; i++) {
		a->rx_ring[i].len = BNX2_RX_BUF_USE_SIZE;
		a->rx_ring[i].flags = 0xc;
	}
	set_bd(&a->rx_ring[BNX2_RING_SIZE - 1], bnx2_bus_address(bp, a->rx_ring));
	ctx_wr(bp, 0x00, 0x10010200);
	ctx_wr(bp, 0x10, 0);
	ctx_wr(bp, 0x14, bnx2_bus_address(bp, a->rx_ring));
	for (unsigned int i = 0; i < BNX2_RX_BUFFERS; i++) {
		set_bd(&a->rx_ring[bp->rx_prod & 0xff], bnx2_bus_address(bp, a->rx_buffer[i]));
		bp->rx_prod = bnx2_next(bp->rx_prod);
	}
	// Twenty buffers of 1540 usable bytes give a starting total of 30800. bnx2_poll adds another
	// 1540 for each buffer it hands back.
	bp->rx_prod_bseq = BNX2_RX_BUFFERS * BNX2_RX_BUF_USE_SIZE;
	wmb();
	mb_rx(bp);
}

// In the flow-control fields bit 1 is transmit pause and bit 2 is receive pause. Receive alone
// advertises both pause bits, since that is what lets bnx2_flow_control_resolve end in receive
// alone. SerDes carries the same two bits in other positions, 0x80 and 0x100.
uint32_t bnx2_pause_advert(bnx2_device* bp) {
	bool s = serdes(bp);
	switch (bp->req_flow_ctrl & 3) {
	case 3:
		return s ? 0x80 : 0x400;
	case 1:
		return s ? 0x100 : 0x800;
	case 2:
		return s ? 0x180 : 0xc00;
	default:
		return 0;
	}
}

// Uses the requested setting unless both low autoneg bits are set; otherwise the result comes from
// the two ends' advertisements. Half duplex leaves pause off either way, so duplex must be settled
// before this is called.
void bnx2_flow_control_resolve(bnx2_device* bp) {
	bp->flow_ctrl = 0;
	if ((bp->autoneg & 3) != 3) {
		if (bp->duplex)
			bp->flow_ctrl = bp->req_flow_ctrl;
		return;
	}
	if (!bp->duplex)
		return;
	// This PHY reports the resolved pause directions in register 0x14, so no advertisements need
	// comparing.
	if (serdes(bp) && chip_5708(bp)) {
		uint32_t v = mii(bp, 0x14);
		if (v & 0x20)
			bp->flow_ctrl |= 1;
		if (v & 0x40)
			bp->flow_ctrl |= 2;
		return;
	}
	uint32_t local = mii(bp, 4), remote = mii(bp, 5);
	if (serdes(bp)) {
		// Moves the SerDes pause bits to the copper positions so that one set of rules below
		// serves both media.
		auto translate = [](uint32_t v) {
			uint32_t out = 0;
			if (v & 0x80)
				out |= 0x400;
			if (v & 0x100)
				out |= 0x800;
			return out;
		};
		local = translate(local);
		remote = translate(remote);
	}
	// For example, local 0xc00 against remote 0x800 gives 2, receive only, while local 0x800
	// against remote 0xc00 gives 1, transmit only. Combinations not matched here leave pause off.
	if ((local & 0x400) && (local & 0x800)) {
		if (remote & 0x400)
			bp->flow_ctrl = 3;
		else if (remote & 0x800)
			bp->flow_ctrl = 2;
	} else if (local & 0x400) {
		if (remote & 0x400)
			bp->flow_ctrl = 3;
	} else if (local & 0x800) {
		if ((remote & 0x400) && (remote & 0x800))
			bp->flow_ctrl = 1;
	}
}

void bnx2_mac_link_config(bnx2_device* bp) {
	wr(bp, BNX2_EMAC_TX_LENGTHS, (bp->link_up && bp->line_speed == 1000 && !bp->duplex) ? 0x26ff : 0x2620);
	// Clears the speed and duplex bits before setting them afresh, so nothing of the previous link
	// mode survives. A 5708 at 10 Mbps half duplex ends with 0xc | 2 = 0xe.
	uint32_t v = rd(bp, BNX2_EMAC_MODE) & ~0x83eu;
	if (bp->link_up) {
		switch (bp->line_speed) {
		case 10:
			v |= chip_5708(bp) ? 0xc : 4;
			break;
		case 100:
			v |= 4;
			break;
		case 1000:
			v |= 8;
			break;
		case 2500:
			v |= 0x28;
			break;
		default:
			break;
		}
	} else {
		// Without a link the port mode is the one used for 1000 Mbps.
		v |= 8;
	}
	if (!bp->duplex)
		v |= 2;
	wr(bp, BNX2_EMAC_MODE, v);
	bp->rx_mode &= ~4u;
	if (bp->flow_ctrl & 2)
		bp->rx_mode |= 4;
	wr(bp, BNX2_EMAC_RX_MODE, bp->rx_mode);
	uint32_t tx = rd(bp, BNX2_EMAC_TX_MODE) & ~0x10u;
	if (bp->flow_ctrl & 1)
		tx |= 0x10;
	wr(bp, BNX2_EMAC_TX_MODE, tx);
	// Acknowledges the status bit that bnx2_link_poll tests, so the change just handled is not
	// left pending.
	wr(bp, BNX2_EMAC_STATUS, 0x1000);
}

namespace {

// Encodes the link for shared memory; 0 means down or a speed not listed. Bit 0 marks link up, so
// fixed 1000 full gives 14 | 1 = 15. Negotiated 100 full gives 10 | 0x61 = 0x6b once the PHY
// reports negotiation complete, or 0xab before that.
uint32_t link_status_word(bnx2_device* bp) {
	if (!bp->link_up)
		return 0;
	uint32_t word = 0;
	switch (bp->line_speed) {
	case 10:
		word = bp->duplex ? 4 : 2;
		break;
	case 100:
		word = bp->duplex ? 10 : 6;
		break;
	case 1000:
		word = bp->duplex ? 14 : 12;
		break;
	case 2500:
		word = bp->duplex ? 18 : 16;
		break;
	default:
		return 0;
	}
	if (!(bp->autoneg & 1))
		return word | 1;
	return word | ((mii_status(bp) & 0x20) ? 0x61 : 0xa1);
}

} // namespace

// Recomputes the link from the PHY and reconfigures the MAC on every call, but prints and writes
// shared memory only when link_up changes. A speed change with the link staying up is therefore
// not announced.
void bnx2_link_update(bnx2_device* bp) {
	uint8_t was = bp->link_up;
	uint32_t status = mii_status(bp);
	// On this SerDes the MAC's own link bit replaces the one in the PHY status.
	if (serdes(bp) && chip_5706(bp))
		status = (rd(bp, BNX2_EMAC_STATUS) & 0x800) ? (status | 4) : (status & ~4u);
	uint32_t bmcr = mii(bp, 0);
	if (status & 4) {
		bp->link_up = 1;
		if (serdes(bp) && chip_5706(bp)) {
			bp->line_speed = 1000;
			bp->duplex = (bmcr & 0x100) ? 1 : 0;
			if (bmcr & 0x1000) {
				uint32_t common = mii(bp, 4) & mii(bp, 5);
				// With no duplex bit in common, the value taken from the control register stands.
				if (common & 0x60)
					bp->duplex = (common & 0x20) ? 1 : 0;
			}
		} else if (serdes(bp)) {
			uint32_t v = mii(bp, 0x14);
			static constexpr uint32_t speeds[4] = { 10, 100, 1000, 2500 };
			// Bits 3 and 4 index the table: v = 0x14 gives index 2, 1000 Mbps, and its bit 4 means
			// full duplex.
			bp->line_speed = speeds[(v >> 3) & 3];
			bp->duplex = (v & 4) ? 1 : 0;
		} else if (bmcr & 0x1000) {
			// The partner's 1000 Mbps abilities sit two bits higher than ours, so 0x800 in
			// register 10 lines up with 0x200 in register 9. The tests then run from fastest to
			// slowest, and the first common mode wins.
			uint32_t common = (mii(bp, 10) >> 2) & mii(bp, 9);
			if (common & 0x200) {
				bp->line_speed = 1000;
				bp->duplex = 1;
			} else if (common & 0x100) {
				bp->line_speed = 1000;
				bp->duplex = 0;
			} else {
				common = mii(bp, 4) & mii(bp, 5);
				if (common & 0x100) {
					bp->line_speed = 100;
					bp->duplex = 1;
				} else if (common & 0x80) {
					bp->line_speed = 100;
					bp->duplex = 0;
				} else if (common & 0x40) {
					bp->line_speed = 10;
					bp->duplex = 1;
				} else if (common & 0x20) {
					bp->line_speed = 10;
					bp->duplex = 0;
				} else {
					// The PHY sees a link but the two ends share no mode, so it is treated as
					// down.
					bp->line_speed = 0;
					bp->link_up = 0;
				}
			}
		} else {
			bp->line_speed = (bmcr & 0x2000) ? 100 : 10;
			bp->duplex = (bmcr & 0x100) ? 1 : 0;
		}
		bnx2_flow_control_resolve(bp);
	} else {
		// Negotiation is wanted but switched off in the PHY, so it is enabled again to give the
		// link a chance to return.
		if (serdes(bp) && (bp->autoneg & 1) && !(bmcr & 0x1000))
			mii_wr(bp, 0, bmcr | 0x1000);
		bp->link_up = 0;
	}
	if (bp->link_up != was) {
		if (bp->link_up) {
			printf("NIC Link is Up, ");
			printf("%d Mbps ", static_cast<int>(bp->line_speed));
			printf(bp->duplex ? "full duplex" : "half duplex");
			if (bp->flow_ctrl) {
				if (bp->flow_ctrl & 2) {
					printf(", receive ");
					if (bp->flow_ctrl & 1)
						printf("& transmit ");
				} else {
					printf(", transmit ");
				}
				printf("flow control ON");
			}
			printf("\n");
		} else {
			printf("NIC Link is Down\n");
		}
		bnx2_shmem_wr(bp, BNX2_LINK_STATUS, link_status_word(bp));
	}
	bnx2_mac_link_config(bp);
}

// An attention bit that differs from its acknowledge bit means a link change not yet handled. When
// both are clear, the PHY is read and the status block looked at again, and then the MAC status is
// consulted in case the link is up without the block showing it. Returns the current link_up.
int bnx2_link_poll(bnx2_device* bp) {
	bnx2_status_block* sb = &bp->area->status;
	uint32_t attn = sb_read32(&sb->attn_bits), ack = sb_read32(&sb->attn_bits_ack);
	uint32_t now = 0, old = 0;
	if ((attn | ack) & 1) {
		now = attn & 1;
		old = ack & 1;
	} else {
		(void)mii_status(bp);
		attn = sb_read32(&sb->attn_bits);
		ack = sb_read32(&sb->attn_bits_ack);
		if ((attn | ack) & 1) {
			now = attn & 1;
			old = ack & 1;
		} else {
			uint32_t emac = rd(bp, BNX2_EMAC_STATUS);
			if (emac & 0x1000) {
				wr(bp, BNX2_EMAC_STATUS, 0x1000);
			} else if (emac & 0x800) {
				now = 1;
				old = 0;
			}
		}
	}
	if (now != old) {
		// Brings the acknowledge bit level with the attention bit, so the same change does not
		// show as new at the next poll.
		if (now)
			wr(bp, BNX2_PCICFG_STATUS_BIT_SET, 1);
		else
			wr(bp, BNX2_PCICFG_STATUS_BIT_CLEAR, 1);
		bnx2_link_update(bp);
		// The read that follows pushes the posted write out to the adapter.
		wr(bp, BNX2_HC_COMMAND, bp->hc_command | 0x20000);
		(void)rd(bp, BNX2_HC_COMMAND);
	}
	return bp->link_up;
}

namespace {

// Fixes the link at 1000 Mbps with negotiation off. On a 5708 the 2.5 Gbps bit in register 0x0b is
// cleared first, and that alone forces the link through a restart even if the control register
// already matches.
void setup_serdes_forced(bnx2_device* bp) {
	bool force_down = false;
	if (chip_5708(bp)) {
		uint32_t up1 = mii(bp, 0x0b);
		if (up1 & 1) {
			mii_wr(bp, 0x0b, up1 & ~1u);
			force_down = true;
		}
	}
	uint32_t adv = mii(bp, 4) & ~0x60u, bmcr = mii(bp, 0), next;
	if (bp->req_duplex) {
		adv |= 0x20;
		next = (bmcr & ~0x1000u) | 0x140;
	} else {
		adv |= 0x40;
		next = (bmcr & ~0x1100u) | 0x40;
	}
	if (next == bmcr && !force_down)
		return;
	// Advertising no duplex mode and restarting negotiation makes the partner drop the old link
	// before the fixed mode is written.
	if (bp->link_up) {
		mii_wr(bp, 4, adv & ~0x60u);
		mii_wr(bp, 0, bmcr | 0x1200);
		bp->link_up = 0;
		mii_wr(bp, 0, next);
	}
	mii_wr(bp, 4, adv);
	mii_wr(bp, 0, next);
}

void setup_serdes_autoneg(bnx2_device* bp) {
	if (bp->phy_flags & BNX2_PHY_2_5G_CAPABLE)
		mii_set(bp, 0x0b, 1);
	uint32_t next = ((bp->advertising & 0x20) ? 0x20 : 0) | bnx2_pause_advert(bp);
	uint32_t adv = mii(bp, 4), bmcr = mii(bp, 0);
	// The wanted advertisement is already active, so a working link is not interrupted.
	if (next == adv && (bmcr & 0x1000))
		return;
	if (bp->link_up) {
		// Long enough for the partner to see the link drop.
		mii_wr(bp, 0, 0x4000);
		for (unsigned int i = 0; i < 110; i++)
			timer_delay_us(100);
	}
	mii_wr(bp, 4, next);
	// bmcr was read before loopback was set, so this write also ends loopback as it restarts
	// negotiation.
	mii_wr(bp, 0, bmcr | 0x1200);
}

void setup_copper(bnx2_device* bp) {
	uint32_t bmcr = mii(bp, 0);
	if (bp->autoneg & 1) {
		// The masks keep just the bits this function manages, so others in the registers cannot
		// trigger a renegotiation. With advertising 0x2f and pause in both directions, the targets
		// are 0x5e1 and 0x200.
		uint32_t adv = mii(bp, 4) & 0xde1, adv1000 = mii(bp, 9) & 0x300;
		uint32_t next = 1 | bnx2_pause_advert(bp);
		static constexpr uint32_t bits[4] = { 0x20, 0x40, 0x80, 0x100 };
		for (unsigned int i = 0; i < 4; i++)
			if (bp->advertising & (1u << i))
				next |= bits[i];
		uint32_t next1000 = (bp->advertising & 0x20) ? 0x200 : 0;
		if (adv != next || adv1000 != next1000 || !(bmcr & 0x1000)) {
			mii_wr(bp, 4, next);
			mii_wr(bp, 9, next1000);
			mii_wr(bp, 0, 0x1200);
		} else if (bp->link_up) {
			bnx2_flow_control_resolve(bp);
			bnx2_mac_link_config(bp);
		}
		return;
	}
	uint32_t next = (bp->req_line_speed == 100 ? 0x2000 : 0) | (bp->req_duplex ? 0x100 : 0);
	if (next == bmcr)
		return;
	uint32_t status = mii_status(bp);
	// Loopback drops the link so that the partner notices the change. The wait ends early once the
	// link bit clears, or after 620 steps of 100 us, 62 ms plus register access time.
	if (status & 4) {
		mii_wr(bp, 0, 0x4000);
		for (unsigned int i = 0; i < 620; i++) {
			timer_delay_us(100);
			status = mii_status(bp);
			if (!(status & 4))
				break;
		}
	}
	mii_wr(bp, 0, next);
	// The link was never seen to drop, so no later change may be reported; the requested mode is
	// recorded and passed to the MAC now.
	if (status & 4) {
		bp->line_speed = bp->req_line_speed;
		bp->duplex = bp->req_duplex;
		bnx2_flow_control_resolve(bp);
		bnx2_mac_link_config(bp);
	}
}

} // namespace

// Resets the PHY, applies the settings for its type, starts negotiation or a fixed mode, then
// waits up to about 10 seconds for link. Returns 1 with link and 0 without.
int bnx2_phy_init(bnx2_device* bp) {
	wr(bp, BNX2_EMAC_ATTENTION_ENA, 0x800);
	mii_wr(bp, 0, 0x8000);
	for (unsigned int i = 0; i < 100; i++) {
		timer_delay_us(10);
		if (!(mii(bp, 0) & 0x8000)) {
			timer_delay_us(20);
			break;
		}
	}
	if (serdes(bp) && chip_5706(bp)) {
		wr(bp, BNX2_MISC_UNUSED0, 0x300);
		mii_wr(bp, 0x18, 7);
		mii_wr(bp, 0x18, mii(bp, 0x18) & ~0x4007u);
		mii_wr(bp, 0x1c, 0x6c00);
		mii_wr(bp, 0x1c, (mii(bp, 0x1c) & 0x3fd) | 0xec00);
	} else if (serdes(bp)) {
		// Register 0x1f switches the PHY to another register block, and it must go back to 0
		// before the ordinary registers are used again.
		mii_wr(bp, 0x1f, 2);
		mii_wr(bp, 0x10, 1);
		mii_wr(bp, 0x1f, 0);
		mii_set(bp, 0x10, 0x11);
		mii_set(bp, 0x11, 1);
		if (bp->phy_flags & BNX2_PHY_2_5G_CAPABLE)
			mii_set(bp, 0x0b, 1);
		if ((bp->chip_id & 0xffffeff0) == 0x57080000 || (bp->chip_id & 0xfffffff0) == 0x57081010) {
			mii_wr(bp, 0x1f, 5);
			mii_clear(bp, 0x15, 0x30);
			mii_wr(bp, 0x1f, 0);
		}
		uint32_t amplitude = bnx2_shmem_rd(bp, BNX2_PORT_HW_CFG_CONFIG) & 0xffff;
		// The board's transmit amplitude is applied only if it is non-zero and the shared
		// configuration has bit 0x40 set.
		if (amplitude && (bnx2_shmem_rd(bp, BNX2_SHARED_HW_CFG_CONFIG) & 0x40)) {
			mii_wr(bp, 0x1f, 5);
			mii_wr(bp, 0x17, amplitude);
			mii_wr(bp, 0x1f, 0);
		}
	} else {
		// The order matters: a 0x17 write selects the target of the 0x15 write that follows it.
		static constexpr uint32_t dsp[][2] = { { 0x18, 0xc00 }, { 0x17, 0xa }, { 0x15, 0x310b }, { 0x17, 0x201f },
			{ 0x15, 0x9506 }, { 0x17, 0x401f }, { 0x15, 0x14e2 }, { 0x18, 0x400 } };
		for (const auto& w : dsp)
			mii_wr(bp, w[0], w[1]);
		mii_wr(bp, 0x18, 7);
		mii_wr(bp, 0x18, mii(bp, 0x18) & ~0x4007u);
		mii_clear(bp, 0x10, 1);
		mii_wr(bp, 0x18, 0x7007);
		mii_wr(bp, 0x18, mii(bp, 0x18) | 0x8010);
	}
	if (serdes(bp)) {
		if (bp->autoneg & 1)
			setup_serdes_autoneg(bp);
		else
			setup_serdes_forced(bp);
	} else {
		setup_copper(bp);
	}
	// A full evaluation comes first because bnx2_link_poll acts only on a change it can detect.
	bnx2_link_update(bp);
	(void)bnx2_link_poll(bp);
	for (unsigned int i = 0; i < 10001; i++) {
		if (bp->link_up)
			return 1;
		timer_delay_ms(1);
		(void)bnx2_link_poll(bp);
	}
	printf("Valid link not established\n");
	return 0;
}

// Queues one frame and returns without waiting for it to be sent. An error goes to nic->tx_rc, and
// a frame that times out is not retried after bnx2_recover.
void bnx2_transmit(legacy_nic* nic, const uint8_t* destination, uint16_t type, uint32_t size, const uint8_t* data) {
	bnx2_device* bp = static_cast<bnx2_device*>(nic->driver_priv);
	if (bp->failed || !bp->area) {
		nic->tx_rc = ERR(EIO);
		return;
	}
	if (size > ETH_DATA_LEN) {
		nic->tx_rc = ERR(EMSGSIZE);
		return;
	}
	uint16_t prod = bp->tx_prod;
	// Waits until at most one earlier frame is outstanding, so the buffer about to be reused is
	// free. With prod = 0x100 the previous slot would be 0xff, the chain entry, so last becomes
	// 0xfe. The adapter's index is adjusted for that entry in the same way.
	uint16_t last = static_cast<uint16_t>(prod - 1);
	if ((last & 0xff) == 0xff)
		last = static_cast<uint16_t>(prod - 2);
	bnx2_status_block* sb = &bp->area->status;
	unsigned int waits = 0;
	for (;; waits++) {
		uint16_t hw = sb_read16(&sb->tx_cons);
		if ((hw & 0xff) == 0xff)
			hw++;
		if (hw == prod || hw == last)
			break;
		// 501 waits of 10 ms allow the adapter about 5 seconds.
		if (waits == 501) {
			printf("transmit timed out\n");
			bp->tx_timeouts++;
			nic->tx_rc = ERR(ETIMEDOUT);
			(void)bnx2_recover(bp);
			return;
		}
		timer_delay_ms(10);
	}
	if (waits)
		printf("#");
	uint8_t* buffer = bp->area->tx_buffer[bp->tx_buffer_index];
	// Clears what an earlier, longer frame may have left in this buffer beyond the new payload.
	memset(buffer + ETH_HLEN, 0, ETH_DATA_LEN);
	uint32_t length = legacy_build_frame(buffer, destination, nic->hw_addr, type, size, data, false);
	bnx2_bd* bd = &bp->area->tx_ring[prod & 0xff];
	set_bd(bd, bnx2_bus_address(bp, buffer));
	bd->len = length;
	bd->flags = 0xc0;
	prod = bnx2_next(prod);
	bp->tx_buffer_index ^= 1;
	bp->tx_prod_bseq += length;
	// The descriptor must be visible in memory before the producer index tells the adapter to
	// fetch it.
	wmb();
	writew(prod, bp->regs + BNX2_TXP_PROD);
	wr(bp, BNX2_TXP_BSEQ, bp->tx_prod_bseq);
	mb();
	bp->tx_prod = prod;
}

namespace {

// Whether the adapter's consumer index lies within the buffers it holds:
// at most the posted buffers ahead of ours.
bool rx_index_plausible(uint16_t cons, uint16_t hw) {
	// Stepping with bnx2_next leaves out the chain entry: from cons 250, hw 256 is reached in five
	// steps. A hw value of 0xff would never match, so the caller adjusts it first.
	for (unsigned int i = 0; i <= BNX2_RX_BUFFERS; i++) {
		if (cons == hw)
			return true;
		cons = bnx2_next(cons);
	}
	return false;
}

} // namespace

// Handles at most one frame per call. With retrieve zero it returns 1 when the index has moved and
// leaves the frame in place; otherwise 1 means a frame was copied to nic->packet.
int bnx2_poll(legacy_nic* nic, int retrieve) {
	bnx2_device* bp = static_cast<bnx2_device*>(nic->driver_priv);
	if (bp->failed || !bp->area)
		return 0;
	bnx2_dma_area* a = bp->area;
	uint16_t hw = sb_read16(&a->status.rx_cons);
	if (hw == bp->rx_cons) {
		(void)bnx2_link_poll(bp);
		return 0;
	}
	if (!retrieve)
		return 1;
	if ((hw & 0xff) == 0xff)
		hw++;
	uint16_t prod = bp->rx_prod;
	// Keeps the reads of descriptor and buffer from being done ahead of the index that announced
	// them.
	rmb();
	if (!rx_index_plausible(bp->rx_cons, hw)) {
		bp->rx_bad_index++;
		(void)bnx2_link_poll(bp);
		return 0;
	}
	int got = 0;
	// Still equal after the chain adjustment means nothing new, as when the adapter reported 0xff
	// and rx_cons is already 0x100.
	if (bp->rx_cons != hw) {
		bnx2_bd* bd = &a->rx_ring[bp->rx_cons & 0xff];
		uint32_t address = bd->addr_lo;
		uint32_t first = bnx2_bus_address(bp, a->rx_buffer[0]);
		uint32_t slot = (address - first) / BNX2_RX_BUF_SIZE;
		if (address < first || slot >= BNX2_RX_BUFFERS || address != first + slot * BNX2_RX_BUF_SIZE) {
			// Only ours are posted; anything else is dropped.
			bp->rx_bad_index++;
			return 0;
		}
		const uint8_t* buffer = a->rx_buffer[slot];
		uint32_t status;
		uint16_t frame_length;
		memcpy(&status, buffer, 4);
		memcpy(&frame_length, buffer + 10, 2);
		// Drops the 4-byte frame check sequence, so 64 becomes 60. A length below 4 turns into the
		// largest value and fails the size test instead of wrapping to something plausible.
		uint32_t length = frame_length >= 4 ? frame_length - 4u : ~0u;
		if (length <= LEGACY_PACKET_MAX && !(status & 0x3e0000)) {
			memcpy(nic->packet, buffer + bp->rx_offset, length);
			nic->packet_len = length;
			got = 1;
		} else {
			bp->rx_dropped++;
		}
		bp->rx_prod_bseq += bp->rx_buf_use_size;
		// The buffer goes back at the producer end even if its frame was dropped, so the ring
		// keeps its 20 buffers. With cons 0 and prod 20, entry 20 takes the address from entry 0.
		if (bp->rx_cons != prod)
			set_bd(&a->rx_ring[prod & 0xff], address);
		bp->rx_cons = bnx2_next(bp->rx_cons);
		prod = bnx2_next(prod);
	}
	bp->rx_prod = prod;
	wmb();
	mb_rx(bp);
	mb();
	(void)bnx2_link_poll(bp);
	return got;
}

} // namespace nimb
