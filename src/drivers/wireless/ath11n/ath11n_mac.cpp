// The MAC: transmit queue, receive DMA and PCU controls, the transmit FIFO
// trigger level and the interrupt masks (see ath11n_mac.h).
#include "drivers/wireless/ath11n/ath11n_mac.h"

#include "core/timer.h"

namespace nimb {

namespace {

// Drives the transmit queue, receive DMA, the PCU's receive side and the interrupt masks by
// register access. Set-up and the property call fill the queue record in hw->txq, and the queue
// reset turns it into register values and per-queue interrupt masks in hw. The interrupt set-up
// reads those masks to choose primary mask bits, so a queue has to be reset before transmit
// interrupts are set. Both sides write the secondary-2 register through the copy in hw->imrs2.
enum : uint32_t {
	REG_CR = 0x0008,
	CR_RXE = 0x4,
	CR_RXE_AR9003 = 0xc,
	CR_RXD = 0x20,
	REG_RXDP = 0x000c,
	REG_IER = 0x24,
	REG_TXCFG = 0x30,
	REG_IMR = 0xa0,
	REG_IMR_S0 = 0xa4,
	REG_IMR_S1 = 0xa8,
	REG_IMR_S2 = 0xac,
	REG_IMR_S5 = 0xb8,
	REG_OBS_BUS = 0xfc,
	REG_QTXDP = 0x800,
	REG_Q_TXE = 0x840,
	REG_Q_TXD = 0x880,
	REG_QCBRCFG = 0x8c0,
	REG_QRDYTIMECFG = 0x900,
	REG_QMISC = 0x9c0,
	REG_QSTS = 0xa00,
	REG_CHKSUM = 0xa44,
	REG_DLCL_IFS = 0x1040,
	REG_DRETRY_LIMIT = 0x1080,
	REG_DCHNTIME = 0x10c0,
	REG_DMISC = 0x1100,
	REG_D_GBL_IFS_MISC = 0x10f0,
	REG_DIAG_SW = 0x8048,
	DIAG_RX_DIS = 0x2000020,
	REG_OBS_BUS_1 = 0x806c,
	REG_MACMISC = 0x8100,
	REG_PCU_MISC_MODE = 0x8120,

	IMR_COMMON = 0x105d8ba,
};

// Register addresses and default cause bits of one chip layout. intr_regs_of fills it by position,
// so the field order must match both lists there.
struct intr_regs {
	uint32_t async_cause, async_enable, async_mask, sync_cause, sync_enable, sync_mask;
	uint32_t sync_default;
	uint32_t prio[4];
};

intr_regs intr_regs_of(const ath_hw_context* hw) {
	if (ath11n_is_ar9340(hw))
		return { 0x4020, 0x4024, 0x4018, 0x4010, 0x4014, 0x401c, 0x23f40, { 0x4094, 0x408c, 0x4088, 0x4090 } };
	return { 0x4038, 0x403c, 0x4030, 0x4028, 0x402c, 0x4034, 0x23f60, { 0x40d4, 0x40c8, 0x40c4, 0x40cc } };
}

// The smallest of 1, 3, 7, 15, ... not below v (v at most 1024).
uint32_t cw_round(uint32_t v) {
	// 1024 ends at 2047, whose low ten bits still give the largest window, 1023, once the queue
	// reset masks it. A request of 100 runs 1, 3, 7, 15, 31, 63, 127 and returns 127; 0 returns 1.
	if (v > 1024)
		v = 1024;
	uint32_t cw = 1;
	while (cw < v)
		cw = 2 * cw + 1;
	return cw;
}

// Zero means unset and becomes 10; larger values stop at 15, the most a four-bit field can hold.
uint16_t retry_clamp(uint16_t v) { return v == 0 ? 10 : v < 15 ? v : 15; }

bool queue_ok(uint32_t q) { return q == 0; }

void bit_set(uint32_t* mask, uint32_t q, bool on) {
	if (on)
		*mask |= 1u << q;
	else
		*mask &= ~(1u << q);
}

} // namespace

// Packs two ten-queue masks into one register, the second from bit 16 on: queue 0 with OK and
// descriptor interrupts gives 0x10001. The masks come from hw, not from the queue argument.
void ath11n_mac_txq_interrupts_set(ath_hw_context* hw, const ath11n_txq_info*) {
	ath11n_write(hw, REG_IMR_S0, (hw->txok_interrupt_mask & 0x3ff) | (hw->txdesc_interrupt_mask & 0x3ff) << 16);
	ath11n_write(hw, REG_IMR_S1, (hw->txerr_interrupt_mask & 0x3ff) | (hw->txeol_interrupt_mask & 0x3ff) << 16);
	hw->imrs2 = (hw->imrs2 & ~0x3ffu) | (hw->txurn_interrupt_mask & 0x3ff);
	ath11n_write(hw, REG_IMR_S2, hw->imrs2);
}

bool ath11n_mac_txq_props_set(ath_hw_context* hw, uint32_t q, const ath11n_txq_info* qinfo) {
	// An inactive queue is refused, which is why set-up stores the type before calling here.
	if (!queue_ok(q) || hw->txq.tqi_type == ATH11N_TXQ_INACTIVE)
		return false;
	ath11n_txq_info& qi = hw->txq;
	qi.tqi_ver = qinfo->tqi_ver;
	qi.tqi_subtype = qinfo->tqi_subtype;
	qi.tqi_qflags = qinfo->tqi_qflags;
	qi.tqi_priority = qinfo->tqi_priority;
	qi.tqi_aifs = qinfo->tqi_aifs == ATH11N_TXQ_DEFAULT ? 2 : qinfo->tqi_aifs < 255 ? qinfo->tqi_aifs : 255;
	// The minimum window keeps its default marker, unlike the other settings, because its value
	// depends on the channel mode when the queue is reset.
	qi.tqi_cwmin = qinfo->tqi_cwmin == ATH11N_TXQ_DEFAULT ? ATH11N_TXQ_DEFAULT : cw_round(qinfo->tqi_cwmin);
	qi.tqi_cwmax = qinfo->tqi_cwmax == ATH11N_TXQ_DEFAULT ? 0x3ff : cw_round(qinfo->tqi_cwmax);
	qi.tqi_shretry = retry_clamp(qinfo->tqi_shretry);
	qi.tqi_lgretry = retry_clamp(qinfo->tqi_lgretry);
	qi.tqi_cbr_period = qinfo->tqi_cbr_period;
	qi.tqi_cbr_overflow_limit = qinfo->tqi_cbr_overflow_limit;
	qi.tqi_burst_time = qinfo->tqi_burst_time;
	qi.tqi_ready_time = qinfo->tqi_ready_time;
	return true;
}

int ath11n_mac_txq_setup(ath_hw_context* hw, uint32_t type, const ath11n_txq_info* qinfo) {
	ath11n_txq_info& qi = hw->txq;
	if (qi.tqi_type != ATH11N_TXQ_INACTIVE)
		return -1;
	// Wipes what the previous user left, since release changes just the type and the interrupt
	// masks.
	qi = {};
	qi.tqi_type = type;
	if (!qinfo) {
		qi.tqi_qflags = ATH11N_TXQ_TXOK_INT | ATH11N_TXQ_TXDESC_INT | ATH11N_TXQ_TXURN_INT;
		qi.tqi_aifs = 2;
		qi.tqi_cwmin = ATH11N_TXQ_DEFAULT;
		qi.tqi_cwmax = 0x3ff;
		qi.tqi_shretry = 10;
		qi.tqi_lgretry = 10;
		qi.tqi_phys_comp_buf = 0;
	} else {
		qi.tqi_phys_comp_buf = qinfo->tqi_phys_comp_buf;
		ath11n_mac_txq_props_set(hw, 0, qinfo);
	}
	return 0;
}

bool ath11n_mac_txq_release(ath_hw_context* hw, uint32_t q) {
	if (!queue_ok(q) || hw->txq.tqi_type == ATH11N_TXQ_INACTIVE)
		return false;
	hw->txq.tqi_type = ATH11N_TXQ_INACTIVE;
	uint32_t* masks[] = { &hw->txok_interrupt_mask, &hw->txerr_interrupt_mask, &hw->txdesc_interrupt_mask,
			      &hw->txeol_interrupt_mask, &hw->txurn_interrupt_mask };
	for (uint32_t* mask : masks)
		bit_set(mask, q, false);
	ath11n_mac_txq_interrupts_set(hw, &hw->txq);
	return true;
}

bool ath11n_mac_txq_reset(ath_hw_context* hw, uint32_t q) {
	if (!queue_ok(q))
		return false;
	const ath11n_txq_info& qi = hw->txq;
	if (qi.tqi_type == ATH11N_TXQ_INACTIVE)
		return true;
	uint32_t cwmin = qi.tqi_cwmin;
	if (cwmin == ATH11N_TXQ_DEFAULT)
		cwmin = hw->curchan && hw->curchan->chanmode == ATH11N_MODE_B ? 31 : 15;
	uint32_t o = 4 * q;
	// Minimum window in bits 0-9, maximum in 10-19, AIFS in 20-27: 15, 1023 and 2 give 0x2ffc0f.
	ath11n_write(hw, REG_DLCL_IFS + o, (cwmin & 0x3ff) | ((qi.tqi_cwmax << 10) & 0xffc00) | ((qi.tqi_aifs << 20) & 0xff00000));
	ath11n_write(hw, REG_DRETRY_LIMIT + o, 0x82000 | (qi.tqi_shretry & 0xf));
	// This write and the next replace whole registers; later steps add single bits to them and so
	// must come after.
	ath11n_write(hw, REG_QMISC + o, 0x800);
	ath11n_write(hw, REG_DMISC + o, ath11n_is_ar9340(hw) ? 0x1101 : 0x1102);
	if (qi.tqi_cbr_period) {
		ath11n_write(hw, REG_QCBRCFG + o, (qi.tqi_cbr_period & 0xffffff) | qi.tqi_cbr_overflow_limit << 24);
		ath11n_set_bits(hw, REG_QMISC + o, 0x1 | (qi.tqi_cbr_overflow_limit ? 0x100 : 0));
	}
	if (qi.tqi_ready_time)
		ath11n_write(hw, REG_QRDYTIMECFG + o, (qi.tqi_ready_time & 0xffffff) | 0x1000000);
	ath11n_write(hw, REG_DCHNTIME + o, (qi.tqi_burst_time & 0xfffff) | (qi.tqi_burst_time ? 0x100000 : 0));
	if (qi.tqi_burst_time && (qi.tqi_qflags & ATH11N_TXQ_RDYTIME_EXP_POLICY))
		ath11n_set_bits(hw, REG_QMISC + o, 0x200);
	if (qi.tqi_qflags & ATH11N_TXQ_BACKOFF_DISABLE)
		ath11n_set_bits(hw, REG_DMISC + o, 0x200000);
	if (qi.tqi_qflags & ATH11N_TXQ_FRAG_BURST_BACKOFF)
		ath11n_set_bits(hw, REG_DMISC + o, 0x200);
	if (qi.tqi_intr_flags & 1)
		ath11n_set_bits(hw, REG_DMISC + o, 0x240000);
	if (ath11n_is_ar9003(hw))
		ath11n_write(hw, REG_CHKSUM, 1);
	bit_set(&hw->txok_interrupt_mask, q, qi.tqi_qflags & ATH11N_TXQ_TXOK_INT);
	// The error interrupt has no flag of its own here and follows the OK flag.
	bit_set(&hw->txerr_interrupt_mask, q, qi.tqi_qflags & ATH11N_TXQ_TXOK_INT);
	bit_set(&hw->txdesc_interrupt_mask, q, qi.tqi_qflags & ATH11N_TXQ_TXDESC_INT);
	bit_set(&hw->txeol_interrupt_mask, q, qi.tqi_qflags & ATH11N_TXQ_TXEOL_INT);
	bit_set(&hw->txurn_interrupt_mask, q, qi.tqi_qflags & ATH11N_TXQ_TXURN_INT);
	ath11n_mac_txq_interrupts_set(hw, &qi);
	return true;
}

// The chip has ten queues; a number beyond them reaches no queue register.
void ath11n_mac_tx_buf_put(ath_hw_context* hw, uint32_t q, uint32_t txdp) {
	if (q < ATH11N_TX_QUEUES)
		ath11n_write(hw, REG_QTXDP + 4 * q, txdp);
}

void ath11n_mac_tx_start(ath_hw_context* hw, uint32_t q) {
	if (q < ATH11N_TX_QUEUES)
		ath11n_write(hw, REG_Q_TXE, 1u << q);
}

uint32_t ath11n_mac_tx_pending(ath_hw_context* hw, uint32_t q) {
	if (q >= ATH11N_TX_QUEUES)
		return 0;
	uint32_t n = ath11n_read(hw, REG_QSTS + 4 * q) & 0x3;
	// A zero count with the enable bit still set is reported as 1, so a queue that is still
	// running is not taken for idle.
	if (!n && (ath11n_read(hw, REG_Q_TXE) >> q & 1))
		n = 1;
	return n;
}

void ath11n_mac_tx_dma_abort(ath_hw_context* hw) {
	// Stops ten queues at once. The bits set next stay on until the wait is over and are then
	// taken back, with the queues released last. The wait is bounded at 1000 polls of 5 us, about
	// 5 ms for a queue; one still pending then is passed over.
	ath11n_write(hw, REG_Q_TXD, 0x3ff);
	ath11n_set_bits(hw, REG_PCU_MISC_MODE, 0x1040000);
	ath11n_set_bits(hw, REG_DIAG_SW, 0x400000);
	ath11n_set_bits(hw, REG_D_GBL_IFS_MISC, 0x10000000);
	for (uint32_t q = 0; q < ATH11N_TX_QUEUES; q++) {
		for (unsigned int i = 0; i < 1000 && ath11n_mac_tx_pending(hw, q); i++)
			timer_delay_us(5);
	}
	ath11n_clear_bits(hw, REG_PCU_MISC_MODE, 0x1040000);
	ath11n_clear_bits(hw, REG_DIAG_SW, 0x400000);
	ath11n_clear_bits(hw, REG_D_GBL_IFS_MISC, 0x10000000);
	ath11n_write(hw, REG_Q_TXD, 0);
}

// Takes and clears: with *txqs at 0x3 and 0x5 recorded, the caller gets 0x1 and 0x4 stays
// recorded.
void ath11n_mac_tx_intr_queues(ath_hw_context* hw, uint32_t* txqs) {
	*txqs &= hw->intr_txqs;
	hw->intr_txqs &= ~*txqs;
}

bool ath11n_mac_tx_trigger_update(ath_hw_context* hw, bool increase) {
	uint32_t max = hw->config.max_txtrig_level;
	if (hw->tx_trig_level >= max)
		return false;
	ath11n_mac_interrupts_disable(hw);
	uint32_t txcfg = ath11n_read(hw, REG_TXCFG);
	// The level sits in bits 4-9. A step up stops at the configured maximum, a step down at 1;
	// going from 1 to 2 changes the field from 0x10 to 0x20.
	uint32_t cur = txcfg >> 4 & 0x3f;
	uint32_t next = cur;
	if (increase) {
		if (cur < max)
			next = cur + 1;
	} else if (cur >= 2) {
		next = cur - 1;
	}
	if (next != cur)
		ath11n_write(hw, REG_TXCFG, (txcfg & ~0x3f0u) | next << 4);
	ath11n_mac_interrupts_enable(hw);
	hw->tx_trig_level = static_cast<uint16_t>(next);
	return next != cur;
}

void ath11n_mac_rx_buf_put(ath_hw_context* hw, uint32_t rxdp) { ath11n_write(hw, REG_RXDP, rxdp); }

void ath11n_mac_pcu_receive_start(ath_hw_context* hw, bool scanning) {
	if (hw->layers && hw->layers->ani_reset)
		hw->layers->ani_reset(hw, scanning);
	ath11n_clear_bits(hw, REG_DIAG_SW, DIAG_RX_DIS);
}

void ath11n_mac_pcu_receive_stop(ath_hw_context* hw) { ath11n_set_bits(hw, REG_DIAG_SW, DIAG_RX_DIS); }

// True means that reception has ended or, with *reset_needed set, that the chip needs a reset to
// end it. False means the enable bits stayed on for 1000 polls of 10 us, about 10 ms.
bool ath11n_mac_rx_dma_stop(ath_hw_context* hw, bool* reset_needed) {
	*reset_needed = false;
	ath11n_write(hw, REG_MACMISC, 0x58);
	ath11n_write(hw, REG_CR, CR_RXD);
	uint32_t rxe = ath11n_is_ar9003(hw) ? CR_RXE_AR9003 : CR_RXE;
	unsigned int stuck = 0;
	for (unsigned int i = 0; i < 1000; i++) {
		if (!(ath11n_read(hw, REG_CR) & rxe))
			return true;
		if (!ath11n_is_ar9003(hw)) {
			// The receive state machine parked in this state never
			// stops by itself.
			if ((ath11n_read(hw, REG_OBS_BUS) & 0x7f0) == 0x1c0) {
				// Two sightings in a row are required; another state in between sets the count
				// back to zero.
				if (++stuck == 2) {
					*reset_needed = true;
					return true;
				}
			} else {
				stuck = 0;
			}
		}
		timer_delay_us(10);
	}
	return false;
}

bool ath11n_mac_rx_abort_set(ath_hw_context* hw, bool set) {
	if (!set) {
		ath11n_clear_bits(hw, REG_DIAG_SW, DIAG_RX_DIS);
		return true;
	}
	ath11n_set_bits(hw, REG_DIAG_SW, DIAG_RX_DIS);
	// If the receive state does not clear in time the disable is undone, so a false return leaves
	// the receiver enabled.
	if (!ath11n_hw_wait(hw, REG_OBS_BUS_1, 0x1f00000, 0, 100000)) {
		ath11n_clear_bits(hw, REG_DIAG_SW, DIAG_RX_DIS);
		(void)ath11n_read(hw, REG_OBS_BUS_1);
		return false;
	}
	return true;
}

void ath11n_mac_interrupts_enable(ath_hw_context* hw) {
	// Tests hw->imask, not the argument of ath11n_mac_interrupts_set, so callers must store the
	// new mask there first.
	if (!(hw->imask & ATH11N_INT_GLOBAL))
		return;
	ath11n_write(hw, REG_IER, hw->ier_wanted);
	if (ath11n_is_ar9100(hw))
		return;
	intr_regs r = intr_regs_of(hw);
	ath11n_write(hw, r.async_enable, 0x2);
	ath11n_write(hw, r.async_mask, 0x2);
	ath11n_write(hw, r.sync_enable, r.sync_default);
	ath11n_write(hw, r.sync_mask, r.sync_default);
}

void ath11n_mac_interrupts_disable(ath_hw_context* hw) {
	ath11n_write(hw, REG_IER, hw->ier_wanted);
	(void)ath11n_read(hw, REG_IER);
	if (ath11n_is_ar9100(hw))
		return;
	intr_regs r = intr_regs_of(hw);
	// The read after each write pushes it out to the chip before the next step runs.
	ath11n_write(hw, r.async_enable, 0);
	(void)ath11n_read(hw, r.async_enable);
	ath11n_write(hw, r.sync_enable, 0);
	(void)ath11n_read(hw, r.sync_enable);
}

bool ath11n_mac_intr_pending(ath_hw_context* hw) {
	// With the interrupt line off the cause registers are not consulted, and the poll goes on to
	// read the status itself.
	if (ath11n_is_ar9100(hw) || !hw->ier_wanted)
		return true;
	intr_regs r = intr_regs_of(hw);
	uint32_t async = ath11n_read(hw, r.async_cause);
	// All ones is what reads from a device that has dropped off the bus return, so it is not taken
	// as a cause.
	if ((async & 0x2) && async != 0xffffffff)
		return true;
	uint32_t sync = ath11n_read(hw, r.sync_cause);
	return (sync & r.sync_default) && sync != 0xffffffff;
}

void ath11n_mac_interrupts_set(ath_hw_context* hw, uint32_t ints) {
	if (!(ints & ATH11N_INT_GLOBAL))
		ath11n_mac_interrupts_disable(hw);
	uint32_t mask = ints & IMR_COMMON;
	uint32_t s2 = 0;
	bool autosleep = hw->caps.hw_caps & ATH11N_CAP_AUTOSLEEP;
	if (ints & ATH11N_INT_TX) {
		// With mitigation two other causes replace the per-queue OK and descriptor bits; errors
		// and end-of-list are still reported directly.
		if (hw->config.tx_intr_mitigation) {
			mask |= 0x40080000;
		} else {
			if (hw->txok_interrupt_mask)
				mask |= 0x40;
			if (hw->txdesc_interrupt_mask)
				mask |= 0x80;
		}
		if (hw->txerr_interrupt_mask)
			mask |= 0x100;
		if (hw->txeol_interrupt_mask)
			mask |= 0x400;
	}
	if (ints & ATH11N_INT_RX) {
		// Bit 0x2 is among the common bits, so with mitigation on AR9003 it has to be removed
		// explicitly.
		if (ath11n_is_ar9003(hw))
			mask = hw->config.rx_intr_mitigation ? (mask & ~0x2u) | 0x81000005 : mask | 0x7;
		else
			mask |= hw->config.rx_intr_mitigation ? 0x81000000 : 0x3;
		if (!autosleep)
			mask |= 0x10000000;
	}
	if (ints & ATH11N_INT_GENTIMER)
		mask |= 0x10000000;
	// Beacon timers and time-outs reach the primary mask through the
	// secondary-2 summary bit.
	struct s2_bit {
		uint32_t ints, s2;
	};
	static constexpr s2_bit s2_bits[] = {
		{ ATH11N_INT_TIM, 0x1000000 }, { ATH11N_INT_DTIM, 0x20000000 },	 { ATH11N_INT_DTIMSYNC, 0x4000000 },
		{ ATH11N_INT_CABEND, 0x2000000 }, { ATH11N_INT_TSFOOR, 0x40000000 }, { ATH11N_INT_GTT, 0x800000 },
		{ ATH11N_INT_CST, 0x400000 },
	};
	if (ints & (0x6e00000 | 0x30000000))
		mask |= 0x800000;
	for (const s2_bit& b : s2_bits) {
		if (ints & b.ints)
			s2 |= b.s2;
	}
	ath11n_write(hw, REG_IMR, mask);
	// Clears the bits the table can set before adding the wanted ones, so a source no longer asked
	// for goes off, while the queues' underrun bits stay.
	hw->imrs2 = (hw->imrs2 & 0x883fffff) | s2;
	ath11n_write(hw, REG_IMR_S2, hw->imrs2);
	if (!autosleep) {
		if (ints & ATH11N_INT_TIM_TIMER)
			ath11n_set_bits(hw, REG_IMR_S5, 0x10);
		else
			ath11n_clear_bits(hw, REG_IMR_S5, 0x10);
	}
	if (ints & ATH11N_INT_GLOBAL)
		ath11n_mac_interrupts_enable(hw);
}

void ath11n_mac_interrupts_reset(ath_hw_context* hw) {
	uint32_t mask = 0x924;
	bool rx_mit = hw->config.rx_intr_mitigation;
	if (ath11n_is_ar9003(hw))
		mask |= rx_mit ? 0x81000001 : 0x3;
	else
		mask |= rx_mit ? 0x81000000 : 0x1;
	mask |= hw->config.tx_intr_mitigation ? 0x40080000 : 0x40;
	ath11n_write(hw, REG_IMR, mask);
	ath11n_write(hw, REG_IMR_S2, hw->imrs2);
	intr_regs r = intr_regs_of(hw);
	if (!ath11n_is_ar9100(hw)) {
		// Old synchronous causes are written back before their enable is set. The mask stays 0
		// until ath11n_mac_interrupts_enable opens it.
		ath11n_write(hw, r.sync_cause, 0xffffffff);
		ath11n_write(hw, r.sync_enable, r.sync_default);
		ath11n_write(hw, r.sync_mask, 0);
	}
	if (ath11n_is_ar9003(hw)) {
		for (uint32_t reg : r.prio)
			ath11n_write(hw, reg, 0);
	}
}

} // namespace nimb
