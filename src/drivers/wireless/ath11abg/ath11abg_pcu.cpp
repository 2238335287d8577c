// The transmit queue (DCU/QCU), the protocol control unit (station
// address, BSSID, filters, key cache), the GPIO pins and the RF-kill line.
#include "core/errno.h"
#include "core/string.h"
#include "drivers/wireless/ath11abg/ath11abg.h"
#include "net/wireless/net80211.h"

namespace nimb {

// Programs the MAC side of the chip through register reads and writes, with ath11abg_hw as the
// shared state. The single transmit queue lives in ah_txq: it is set up first, and
// ath11abg_hw_reset_tx_queue then turns the record into register values, using the channel and
// turbo flag that ath11abg_hw_channel stores. Station address and BSSID mask are cached in the
// same structure, so later calls can write them again. Chip generation picks register addresses
// and sometimes whole branches, the AR5210 differing most. The RF-kill routines are built on the
// GPIO ones.
FILE_NUMBER(FILENO_ath11abg);

namespace {

bool is_5210(const ath11abg_hw* hw) { return hw->ah_version == ATH11ABG_AR5210; }
bool is_5212(const ath11abg_hw* hw) { return hw->ah_version == ATH11ABG_AR5212; }

constexpr uint32_t GPIOCR = 0x4014, GPIODO = 0x4018, GPIODI = 0x401c;

// The smallest 2^k - 1 not below v.
uint32_t round_window(uint32_t v) {
	// Windows run 1, 3, 7, 15 and so on: v = 10 stops at 15, while 0 and 1 both give 1. A huge v
	// ends at all ones, so the loop always finishes.
	uint32_t cw = 1;
	while (cw < v)
		cw = cw << 1 | 1;
	return cw;
}

// A queue's window adjustment q applied to a window.
uint32_t adjust_window(uint32_t cw, int32_t q) {
	// A negative q halves the window -q times: 31 with q = -1 becomes 15. Shifts of 32 or more are
	// undefined in C++, hence the explicit 0.
	if (q < 0)
		return q <= -32 ? 0 : cw >> -q;
	// Saturates instead of shifting bits out of the word.
	if (q >= 31)
		return 0xffffffff;
	// The added term refills the low bits, so a 2^k - 1 window keeps that form: 15 with q = 2
	// gives 60 + 4 - 1 = 63.
	return (cw << q) + (1u << q) - 1;
}

unsigned int key_entries(const ath11abg_hw* hw) { return is_5210(hw) ? 64 : 128; }

// An entry spans 32 bytes, which are eight registers; ath11abg_hw_reset_key finds the key type at
// offset 0x14 of it.
uint32_t key_base(const ath11abg_hw* hw, unsigned int entry) { return (is_5210(hw) ? 0x9000 : 0x8800) + 32 * entry; }

} // namespace

// ---------------------------------------------------------------- transmit queue

int ath11abg_hw_set_tx_queueprops(ath11abg_hw* hw, const ath11abg_txq_info* info) {
	// The queue needs a type before it takes properties, which is why ath11abg_hw_setup_tx_queue
	// stores one first.
	if (hw->ah_txq.tqi_type == ATH11ABG_TX_QUEUE_INACTIVE)
		return ERR(EIO, 1);
	// The whole record is replaced, type included, so info must carry the type the queue is to
	// have.
	hw->ah_txq = *info;
	ath11abg_txq_info& q = hw->ah_txq;
	// Video and voice data queues and UAPSD queues get this flag whatever info asked for.
	if ((q.tqi_type == ATH11ABG_TX_QUEUE_DATA &&
		    (q.tqi_subtype == ATH11ABG_WME_AC_VI || q.tqi_subtype == ATH11ABG_WME_AC_VO)) ||
		q.tqi_type == ATH11ABG_TX_QUEUE_UAPSD)
		q.tqi_flags |= ATH11ABG_TXQ_FLAG_POST_FR_BKOFF_DIS;
	return 0;
}

int ath11abg_hw_setup_tx_queue(ath11abg_hw* hw, uint32_t type, const ath11abg_txq_info* info) {
	// Nothing of an earlier setup survives; without info, every adjustment and flag stays zero.
	memset(&hw->ah_txq, 0, sizeof(hw->ah_txq));
	hw->ah_txq.tqi_type = type;
	if (info) {
		// The type argument wins over the one in info, and working on a copy leaves the caller's
		// structure unchanged.
		ath11abg_txq_info copy = *info;
		copy.tqi_type = type;
		int rc = ath11abg_hw_set_tx_queueprops(hw, &copy);
		if (rc != 0)
			return rc;
	}
	// Bit 0 stands for this queue. It is set only once the properties are accepted, and the reset
	// masks the interrupt sets with it.
	hw->ah_txq_status |= 1;
	return 0;
}

// Changes only the software record. A later ath11abg_hw_reset_tx_queue sees the inactive type and
// returns 0 without touching a register.
void ath11abg_hw_release_tx_queue(ath11abg_hw* hw) {
	hw->ah_txq.tqi_type = ATH11ABG_TX_QUEUE_INACTIVE;
	hw->ah_txq_status &= ~1u;
}

void ath11abg_txq_windows(ath11abg_hw* hw, int* aifs, uint32_t* cw_min, uint32_t* cw_max) {
	// The queue's values are offsets on the defaults in hw, so those must be set first. Only the
	// minimum is rounded up before its adjustment; the maximum is adjusted as it stands, so 7 with
	// an adjustment of 1 gives 15.
	const ath11abg_txq_info& q = hw->ah_txq;
	*aifs = hw->ah_aifs + q.tqi_aifs;
	*cw_min = adjust_window(round_window(static_cast<uint32_t>(hw->ah_cw_min)), q.tqi_cw_min);
	*cw_max = adjust_window(static_cast<uint32_t>(hw->ah_cw_max), q.tqi_cw_max);
}

int ath11abg_hw_reset_tx_queue(ath11abg_hw* hw) {
	const ath11abg_txq_info& q = hw->ah_txq;
	// An unused queue is no error: there is simply nothing to program.
	if (q.tqi_type == ATH11ABG_TX_QUEUE_INACTIVE)
		return 0;
	const wlan_channel* channel = hw->ah_current_channel;
	// Before a channel has been set no flags are known, and 0 selects the ordinary windows below.
	uint16_t hwv = channel ? channel->hw_value : 0;
	if (is_5210(hw)) {
		if (q.tqi_type != ATH11ABG_TX_QUEUE_DATA)
			return 0;
		bool turbo = hw->ah_turbo;
		// The first of the two slot-time writes is overwritten at once;
		// both are made, in this order.
		ath11abg_reg_write(hw, turbo ? 0x1e0 : 0x18c, 0x8010);
		ath11abg_reg_write(hw, turbo ? 0x08000800 : 0x400, 0x8010);
		ath11abg_reg_write(hw, turbo ? 0x007d8fcf : 0x007d8fa7, 0x8020);
		uint32_t aifs = static_cast<uint32_t>(hw->ah_aifs + q.tqi_aifs);
		// The low 11 bits hold a base interval, the bits above it that base plus aifs slots.
		// Outside turbo an aifs of 2 gives 0x230 + 2 * 0x18c = 0x548 above 0x230; in turbo the
		// base equals one slot, 0x1e0.
		uint32_t ifs = turbo ? ((aifs + 1) * 0x1e0) << 11 | 0x1e0 : (0x230 + aifs * 0x18c) << 11 | 0x230;
		ath11abg_reg_write(hw, ifs, 0x8040);
		ath11abg_reg_write(hw, turbo ? 0x05ae03c0 : 0x04d70398, 0x8044);
		ath11abg_reg_write(hw, (ath11abg_reg_read(hw, 0x9844) & ~0x7fu) | (turbo ? 0x38 : 0x1c), 0x9844);
		ath11abg_reg_write(hw, turbo ? 0x6f002023 : 0x6f001020, 0x9804);
	}

	// The defaults are restored on each reset, so that the XR or 2.4 GHz values of an earlier
	// channel don't leak into this one.
	hw->ah_aifs = 2;
	hw->ah_cw_min = ATH11ABG_CW_MIN;
	hw->ah_cw_max = ATH11ABG_CW_MAX;
	if (is_5212(hw) && (hwv & ATH11ABG_CHAN_XR)) {
		hw->ah_aifs = 0;
		hw->ah_cw_min = 3;
		hw->ah_cw_max = 7;
	} else if (!is_5210(hw) && (hwv & (ATH11ABG_CHAN_2GHZ | ATH11ABG_CHAN_CCK))) {
		hw->ah_cw_min = 31;
	}
	int aifs;
	uint32_t cw_min, cw_max;
	ath11abg_txq_windows(hw, &aifs, &cw_min, &cw_max);
	// Each retry count has a four-bit field, hence the cap of 15. The same count fills two
	// adjacent fields: 10 becomes 0xaa.
	uint32_t retry = hw->ah_software_retry ? (hw->ah_limit_tx_retries < 15 ? hw->ah_limit_tx_retries : 15) : 10;
	retry &= 0xf;

	// The AR5210 takes window and retries in one register and is finished here; the queue and
	// interrupt registers below are for the later chips.
	if (is_5210(hw)) {
		ath11abg_reg_write(hw, cw_min << 20 | retry << 4 | retry | 0x82000, 0x801c);
		return 0;
	}
	ath11abg_reg_write(hw, retry | retry << 4 | 0x82000, 0x1080);
	// Each window has ten bits. An aifs of 2 with windows 15 and 1023 gives 0x002ffc0f, and a
	// saturated window is cut to 1023.
	ath11abg_reg_write(hw,
		(static_cast<uint32_t>(aifs) << 20 & 0x0ff00000) | (cw_max << 10 & 0x000ffc00) | (cw_min & 0x3ff),
		0x1040);
	ath11abg_reg_enable_bits(hw, 0x09c0, 0x800);
	ath11abg_reg_enable_bits(hw, 0x1100, 0x100 | (hw->ah_mac_srev <= 0x3f ? 0x01000000 : 0));

	// Constant rate, ready time and burst time are optional: a zero leaves the matching registers
	// unwritten.
	if (q.tqi_cbr_period) {
		ath11abg_reg_write(hw, q.tqi_cbr_overflow_limit << 24 | (q.tqi_cbr_period & 0xffffff), 0x08c0);
		ath11abg_reg_enable_bits(hw, 0x09c0, 0x1 | (q.tqi_cbr_overflow_limit ? 0x100 : 0));
	}
	if (q.tqi_ready_time && q.tqi_type != ATH11ABG_TX_QUEUE_CAB)
		ath11abg_reg_write(hw, (q.tqi_ready_time & 0xffffff) | 0x01000000, 0x0900);
	if (q.tqi_burst_time) {
		ath11abg_reg_write(hw, (q.tqi_burst_time & 0xfffff) | 0x00100000, 0x10c0);
		if (q.tqi_flags & 0x0300)
			ath11abg_reg_enable_bits(hw, 0x09c0, 0x200);
	}
	if (q.tqi_flags & ATH11ABG_TXQ_FLAG_BACKOFF_DISABLE)
		ath11abg_reg_write(hw, 0x00200000, 0x1100);
	if (q.tqi_flags & ATH11ABG_TXQ_FLAG_FRAG_BURST_BACKOFF_ENABLE)
		ath11abg_reg_write(hw, 0x00000200, 0x1100);

	uint16_t f = q.tqi_flags;
	if (f & ATH11ABG_TXQ_FLAG_TXOKINT_ENABLE)
		hw->ah_txq_imr_txok |= 1;
	if (f & ATH11ABG_TXQ_FLAG_TXERRINT_ENABLE)
		hw->ah_txq_imr_txerr |= 1;
	if (f & ATH11ABG_TXQ_FLAG_TXEOLINT_ENABLE)
		hw->ah_txq_imr_txeol |= 1;
	if (f & ATH11ABG_TXQ_FLAG_TXDESCINT_ENABLE)
		hw->ah_txq_imr_txdesc |= 1;
	if (f & ATH11ABG_TXQ_FLAG_TXURNINT_ENABLE)
		hw->ah_txq_imr_txurn |= 1;
	if (f & ATH11ABG_TXQ_FLAG_CBRORNINT_ENABLE)
		hw->ah_txq_imr_cbrorn |= 1;
	if (f & ATH11ABG_TXQ_FLAG_CBRURNINT_ENABLE)
		hw->ah_txq_imr_cbrurn |= 1;
	if (f & ATH11ABG_TXQ_FLAG_QTRIGINT_ENABLE)
		hw->ah_txq_imr_qtrig |= 1;
	if (f & ATH11ABG_TXQ_FLAG_TXNOFRMINT_ENABLE)
		hw->ah_txq_imr_nofrm |= 1;
	// Interrupt bits count only for a queue marked active, so all nine sets are cut down to
	// ah_txq_status before they reach the chip.
	uint32_t active = hw->ah_txq_status;
	uint32_t* sets[] = { &hw->ah_txq_imr_txok, &hw->ah_txq_imr_txerr, &hw->ah_txq_imr_txurn,
		&hw->ah_txq_imr_txdesc, &hw->ah_txq_imr_txeol, &hw->ah_txq_imr_cbrorn, &hw->ah_txq_imr_cbrurn,
		&hw->ah_txq_imr_qtrig, &hw->ah_txq_imr_nofrm };
	for (uint32_t* set : sets)
		*set &= active;
	// Two sets share a register, one in each half: with both enabled for this queue the value is
	// 0x00010001.
	ath11abg_reg_write(hw, hw->ah_txq_imr_txdesc << 16 | hw->ah_txq_imr_txok, 0x00a4);
	ath11abg_reg_write(hw, hw->ah_txq_imr_txeol << 16 | hw->ah_txq_imr_txerr, 0x00a8);
	// Only the low ten bits belong to the queue set; the others are read back and kept.
	ath11abg_reg_write(hw, (ath11abg_reg_read(hw, 0x00ac) & ~0x3ffu) | (hw->ah_txq_imr_txurn & 0x3ff), 0x00ac);
	ath11abg_reg_write(hw, hw->ah_txq_imr_cbrurn << 16 | hw->ah_txq_imr_cbrorn, 0x00b0);
	ath11abg_reg_write(hw, hw->ah_txq_imr_qtrig, 0x00b4);
	ath11abg_reg_write(hw, hw->ah_txq_imr_nofrm << 10, 0x004c);
	ath11abg_reg_write(hw, 1, 0x1000);
	return 0;
}

// ---------------------------------------------------------------- protocol control unit

void ath11abg_hw_set_opmode(ath11abg_hw* hw) {
	// Writes the address cached by ath11abg_hw_set_lladdr, so that call has to come first for the
	// right address to land here.
	ath11abg_reg_write(hw, hw->ah_sta_id0, ATH11ABG_STA_ID0);
	uint32_t clear = 0x00010000 | 0x00020000 | 0x10000000;
	if (is_5210(hw))
		clear |= 0x00040000 | 0x00100000;
	// The upper half holds mode bits and the lower half the last two address bytes. Old mode bits
	// are dropped, the other upper bits kept, and the address half is replaced from the cache.
	uint32_t v = (ath11abg_reg_read(hw, ATH11ABG_STA_ID1) & ~clear & 0xffff0000) | hw->ah_sta_id1;
	v |= 0x10000000;
	if (is_5210(hw))
		v |= 0x00040000;
	ath11abg_reg_write(hw, v, ATH11ABG_STA_ID1);
	if (is_5210(hw))
		ath11abg_reg_write(hw, 0, 0x0028);
}

void ath11abg_hw_set_lladdr(ath11abg_hw* hw, const uint8_t* mac) {
	// Bytes go in lowest first: 1, 2, 3, 4, 5, 6 become 0x04030201 and 0x0605. The fourth byte is
	// widened before the shift, since 24 places could reach the sign bit of an int.
	hw->ah_sta_id0 = static_cast<uint32_t>(mac[0] | mac[1] << 8 | mac[2] << 16) | static_cast<uint32_t>(mac[3]) << 24;
	hw->ah_sta_id1 = static_cast<uint16_t>(mac[4] | mac[5] << 8);
	ath11abg_reg_write(hw, hw->ah_sta_id0, ATH11ABG_STA_ID0);
	ath11abg_reg_write(hw, (ath11abg_reg_read(hw, ATH11ABG_STA_ID1) & 0xffff0000) | hw->ah_sta_id1,
		ATH11ABG_STA_ID1);
}

void ath11abg_hw_set_associd(ath11abg_hw* hw, const uint8_t* bssid, uint16_t assoc_id) {
	// The AR5212 gets its BSSID mask again from the cached copy, ahead of the BSSID itself.
	if (is_5212(hw)) {
		ath11abg_reg_write(hw, hw->ah_bssid_mask0, ATH11ABG_BSS_IDM0);
		ath11abg_reg_write(hw, hw->ah_bssid_mask1, ATH11ABG_BSS_IDM1);
	}
	ath11abg_reg_write(hw,
		static_cast<uint32_t>(bssid[0] | bssid[1] << 8 | bssid[2] << 16) | static_cast<uint32_t>(bssid[3]) << 24,
		0x8008);
	// The association ID shares this register with the last two BSSID bytes and is cut to 14 bits.
	ath11abg_reg_write(hw,
		static_cast<uint32_t>(bssid[4] | bssid[5] << 8) | (static_cast<uint32_t>(assoc_id) << 16 & 0x3fff0000),
		0x800c);
}

int ath11abg_hw_set_bssid_mask(ath11abg_hw* hw, const uint8_t* mask) {
	// The mask is cached even on chips where the call then fails with EIO, because only the AR5212
	// has the registers.
	hw->ah_bssid_mask0 =
		static_cast<uint32_t>(mask[0] | mask[1] << 8 | mask[2] << 16) | static_cast<uint32_t>(mask[3]) << 24;
	hw->ah_bssid_mask1 = static_cast<uint16_t>(mask[4] | mask[5] << 8);
	if (!is_5212(hw))
		return ERR(EIO, 2);
	ath11abg_reg_write(hw, hw->ah_bssid_mask0, ATH11ABG_BSS_IDM0);
	ath11abg_reg_write(hw, hw->ah_bssid_mask1, ATH11ABG_BSS_IDM1);
	return 0;
}

void ath11abg_hw_set_ack_bitrate_high(ath11abg_hw* hw, int high) {
	if (!is_5212(hw))
		return;
	if (high)
		ath11abg_reg_enable_bits(hw, ATH11ABG_STA_ID1, 0x03000000);
	else
		ath11abg_reg_disable_bits(hw, ATH11ABG_STA_ID1, 0x03000000);
}

void ath11abg_hw_start_rx_pcu(ath11abg_hw* hw) {
	if (is_5210(hw))
		ath11abg_reg_disable_bits(hw, 0x8068, 0x40);
	else
		ath11abg_reg_disable_bits(hw, ATH11ABG_DIAG_SW, 0x20);
}

// Sets the bit that ath11abg_hw_start_rx_pcu clears; the two must use the same register and bit
// for each chip.
void ath11abg_hw_stop_rx_pcu(ath11abg_hw* hw) {
	if (is_5210(hw))
		ath11abg_reg_enable_bits(hw, 0x8068, 0x40);
	else
		ath11abg_reg_enable_bits(hw, ATH11ABG_DIAG_SW, 0x20);
}

void ath11abg_hw_set_mcast_filter(ath11abg_hw* hw, uint32_t filter0, uint32_t filter1) {
	uint32_t reg = is_5210(hw) ? 0x8050 : 0x8040;
	ath11abg_reg_write(hw, filter0, reg);
	ath11abg_reg_write(hw, filter1, reg + 4);
}

void ath11abg_hw_set_rx_filter(ath11abg_hw* hw, uint32_t filter) {
	if (is_5212(hw)) {
		// On the AR5212 radar and PHY errors are chosen in a second register. Bit 0x8 of 0x0034
		// follows it: on when at least one is wanted, off otherwise.
		uint32_t extra = 0;
		if (filter & ATH11ABG_RX_FILTER_RADARERR)
			extra |= 0x20;
		if (filter & ATH11ABG_RX_FILTER_PHYERR)
			extra |= 0x02020000;
		if (extra)
			ath11abg_reg_enable_bits(hw, 0x0034, 0x8);
		else
			ath11abg_reg_disable_bits(hw, 0x0034, 0x8);
		ath11abg_reg_write(hw, filter & 0xff, 0x803c);
		ath11abg_reg_write(hw, extra, 0x810c);
		return;
	}
	if (is_5210(hw)) {
		// The AR5210 branch has no second error register to write, so a request for radar errors
		// turns on promiscuous reception instead.
		if (filter & ATH11ABG_RX_FILTER_RADARERR)
			filter |= ATH11ABG_RX_FILTER_PROM;
		ath11abg_reg_disable_bits(hw, 0x0034, 0x8);
		ath11abg_reg_write(hw, filter & 0xff, 0x804c);
		return;
	}
	ath11abg_reg_disable_bits(hw, 0x0034, 0x8);
	ath11abg_reg_write(hw, filter & 0xff, 0x803c);
}

int ath11abg_hw_reset_key(ath11abg_hw* hw, uint16_t entry) {
	// The cache has 64 entries on the AR5210 and 128 otherwise; a MIC entry
	// (entry + 64) outside it is not touched: that would be PHY registers.
	unsigned int entries = key_entries(hw);
	if (entry >= entries)
		return ERR(EINVAL, 3);
	uint32_t base = key_base(hw, entry);
	// The type must be read before the loop, which zeroes it with the rest of the entry and would
	// hide that a MIC entry exists.
	uint32_t type = ath11abg_reg_read(hw, base + 0x14);
	for (unsigned int i = 0; i < 8; i++)
		ath11abg_reg_write(hw, 0, base + 4 * i);
	bool tkip = type == 4;
	// Entry 5 has its MIC at 69. On the AR5210 the sum is never below 64, so this is always false
	// there.
	bool mic = tkip && entry + 64u < entries;
	if (mic)
		for (unsigned int i = 0; i < 4; i++)
			ath11abg_reg_write(hw, 0, key_base(hw, entry + 64) + 4 * i);
	if (!is_5210(hw)) {
		// Must follow the zeroing, which covers this same register.
		ath11abg_reg_write(hw, 7, base + 0x14);
		if (mic)
			ath11abg_reg_write(hw, 7, key_base(hw, entry + 64) + 0x14);
	}
	return 0;
}

// ---------------------------------------------------------------- GPIO

int ath11abg_hw_set_gpio_input(ath11abg_hw* hw, uint32_t gpio) {
	if (gpio >= ATH11ABG_NUM_GPIO)
		return ERR(EINVAL, 4);
	// Each pin has two bits in the control register, cleared for input and both set for output:
	// pin 3 uses mask 0xc0.
	ath11abg_reg_write(hw, ath11abg_reg_read(hw, GPIOCR) & ~(3u << (2 * gpio)), GPIOCR);
	return 0;
}

int ath11abg_hw_set_gpio_output(ath11abg_hw* hw, uint32_t gpio) {
	if (gpio >= ATH11ABG_NUM_GPIO)
		return ERR(EINVAL, 5);
	ath11abg_reg_write(hw, ath11abg_reg_read(hw, GPIOCR) | 3u << (2 * gpio), GPIOCR);
	return 0;
}

uint32_t ath11abg_hw_get_gpio(ath11abg_hw* hw, uint32_t gpio) {
	// Cannot be mistaken for a pin level, which is 0 or 1.
	if (gpio >= ATH11ABG_NUM_GPIO)
		return 0xffffffff;
	return ((ath11abg_reg_read(hw, GPIODI) & 0x2f) >> gpio) & 1;
}

int ath11abg_hw_set_gpio(ath11abg_hw* hw, uint32_t gpio, uint32_t value) {
	if (gpio >= ATH11ABG_NUM_GPIO)
		return ERR(EINVAL, 6);
	uint32_t v = ath11abg_reg_read(hw, GPIODO) & ~(1u << gpio);
	ath11abg_reg_write(hw, v | (value & 1) << gpio, GPIODO);
	return 0;
}

void ath11abg_hw_set_gpio_intr(ath11abg_hw* hw, unsigned int gpio, uint32_t interrupt_level) {
	if (gpio >= ATH11ABG_NUM_GPIO)
		return;
	// Clearing the pin's two bits also makes it an input. The pin number goes in from bit 12 and
	// the level choice above it: pin 1 with level 0 adds 0x19000.
	uint32_t v = ath11abg_reg_read(hw, GPIOCR) & ~(3u << (2 * gpio)) & ~0x7000u & ~0x18000u;
	v |= gpio << 12 | (interrupt_level ? 0x8000 : 0x18000);
	ath11abg_reg_write(hw, v, GPIOCR);
	// The cached mask is kept in step with the register.
	hw->ah_imr |= ATH11ABG_INT_GPIO;
	ath11abg_reg_enable_bits(hw, ATH11ABG_PIMR, 0x01000000);
}

void ath11abg_rfkill_hw_start(ath11abg_hw* hw) {
	ath11abg_priv* priv = hw->ah_sc;
	unsigned int pin = hw->ah_eeprom.rfkill_pin;
	uint32_t pol = hw->ah_eeprom.rfkill_pol;
	// The pin and polarity are copied for the driver, if one is attached; the pin itself is
	// handled either way.
	if (priv) {
		priv->rf_kill_gpio = static_cast<uint16_t>(pin);
		priv->rf_kill_polarity = static_cast<int>(pol);
	}
	(void)ath11abg_hw_set_gpio_output(hw, pin);
	(void)ath11abg_hw_set_gpio(hw, pin, !pol);
	if (hw->ah_eeprom.header & ATH11ABG_EEPROM_HDR_RFKILL) {
		(void)ath11abg_hw_set_gpio_input(hw, pin);
		// The pin is made an input first, then sampled, and the interrupt is armed with its
		// present level. ath11abg_rfkill_hw_stop arms it with the opposite one.
		ath11abg_hw_set_gpio_intr(hw, pin, ath11abg_hw_get_gpio(hw, pin) != 0);
	}
}

void ath11abg_rfkill_hw_stop(ath11abg_hw* hw) {
	unsigned int pin = hw->ah_eeprom.rfkill_pin;
	if (hw->ah_eeprom.header & ATH11ABG_EEPROM_HDR_RFKILL) {
		(void)ath11abg_hw_set_gpio_input(hw, pin);
		ath11abg_hw_set_gpio_intr(hw, pin, ath11abg_hw_get_gpio(hw, pin) == 0);
	}
	(void)ath11abg_hw_set_gpio_output(hw, pin);
	(void)ath11abg_hw_set_gpio(hw, pin, hw->ah_eeprom.rfkill_pol & 1);
}

} // namespace nimb
