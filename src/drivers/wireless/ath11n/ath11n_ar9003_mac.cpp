// The AR9003 MAC operations: the transmit descriptor with its checksum
// (128 bytes allocated, 23 words read by the chip), the transmit status
// ring, the interrupt status, and the receive buffer size.
#include "drivers/wireless/ath11n/ath11n_mac.h"

#include "core/errno.h"

namespace nimb {

// Builds transmit descriptors, collects their completions and translates the chip's interrupt
// causes into driver bits, all reached through the operations table that the attach function at
// the end fills. Words 0 to 9 of a descriptor are covered by the checksum in word 10; the control
// words from 11 on are not, so they can change without renewing it. Completions are not read from
// the descriptors: the chip fills a ring of nine-word entries, and each call takes at most the one
// at the ring's tail. The ring reset puts that tail and the chip's ring addresses in step.
FILE_NUMBER(FILENO_ath11n);

namespace {

enum : uint32_t {
	REG_CR = 0x0008,
	REG_DATABUF_SIZE = 0x0060,
	REG_ISR_S2 = 0x8c,
	REG_ISR_RAC = 0xc0,
	REG_ISR_S5_S = 0xdc,
	REG_TS_START = 0x0830,
	REG_TS_END = 0x0834,

	ISR_RXMINTR = 0x81000000,
	ISR_TXMINTR = 0x40080000,
	ISR_RXLP_ANY = 0x6,
	ISR_RXHP = 0x1,
	ISR_TX_ANY = 0x540,
	ISR_BCNMISC = 0x800000,
	ISR_GENTMR = 0x10000000,

	DESC_ID = 0x168c,
	DESC_TX = 0x8000,
	// The high half equals DESC_ID and bit 15 is DESC_TX, the two marks a status entry is checked
	// for as well. Bits 8-11 are zero, so a queue number can be ORed in: queue 3 gives 0x168cc317.
	DESC_TX_CONTROL = 0x168cc017,
	TS_WORDS = 9,
	TS_DONE = 0x1,
};

// Transmit descriptor words.
enum : unsigned int {
	W_INFO = 0,
	W_LINK = 1,
	W_BUF0 = 2,
	W_LEN0 = 3,
	W_BUF1 = 4,
	W_BUF2 = 6,
	W_BUF3 = 8,
	W_CHECKSUM = 10,
	W_CTL = 11,
	W_CTL12 = 12,
	W_CTL13 = 13,
	W_CTL14 = 14,
	W_CTL17 = 17,
	W_CTL18 = 18,
	W_CTL19 = 19,
	W_CTL22 = 22,
};

enum : uint32_t {
	CTL11_LOWRXCHAIN = 1u << 14,
	CTL12_MORE = 1u << 12,
	CTL17_LDPC = 1u << 31,
	CTL19_NOT_SOUNDING = 0x20000000,
	ENT_MODE_RTS_BUG = 1u << 23,
	AGGR_DELIM_SHIFT = 18,
	AGGR_DELIM_MASK = 0xffu << 18,
	MIN_DELIMS = 60,
};

volatile uint32_t* words(void* ds) { return static_cast<volatile uint32_t*>(ds); }

uint32_t field(uint32_t w, unsigned int first, unsigned int bits) { return w >> first & ((1u << bits) - 1); }

// s = the sum of words 0-9; the checksum is (s + (s >> 16)) & 0xffff.
uint32_t checksum_of(const volatile uint32_t* w) {
	// The carry out of the final fold is dropped: s = 0x1fffe gives 0xffff, but s = 0x1ffff gives
	// 0.
	uint32_t s = 0;
	for (unsigned int i = 0; i < W_CHECKSUM; i++)
		s += w[i];
	return (s + (s >> 16)) & 0xffff;
}

// Keeps the high half of word 10. It has to follow a change to any of words 0-9.
void checksum_set(volatile uint32_t* w) { w[W_CHECKSUM] = (w[W_CHECKSUM] & 0xffff0000) | checksum_of(w); }

struct s2_map {
	uint32_t s2, ints;
};
constexpr s2_map s2_bits[] = {
	{ 1u << 24, ATH11N_INT_TIM },	  { 1u << 29, ATH11N_INT_DTIM },   { 1u << 26, 0x80000 },
	{ 1u << 25, ATH11N_INT_CABEND }, { 1u << 22, ATH11N_INT_CST },	   { 1u << 23, ATH11N_INT_GTT },
	{ 1u << 30, ATH11N_INT_TSFOOR }, { 1u << 16, ATH11N_INT_BB_WATCHDOG },
};

void ar9003_rx_enable(ath_hw_context* hw) { ath11n_write(hw, REG_CR, 0); }

void ar9003_desc_link_set(void* ds, uint32_t link) {
	volatile uint32_t* w = words(ds);
	w[W_LINK] = link;
	checksum_set(w);
}

// Hands out the link word itself, so a caller that stores through the pointer must renew the
// checksum, which ar9003_desc_link_set does by itself.
uint32_t* ar9003_desc_link_get(void* ds) { return static_cast<uint32_t*>(ds) + W_LINK; }

// A false return means the causes could not be read and leaves the mask at 0; true with a mask of
// 0 means there is nothing to handle.
bool ar9003_isr_get(ath_hw_context* hw, uint32_t* masked) {
	*masked = 0;
	ath11n_isr_causes c;
	if (!ath11n_isr_causes_read(hw, &c))
		return false;
	if (!hw->ier_wanted && !c.primary)
		return true;
	uint32_t s2_ints = 0;
	if (c.primary & ISR_BCNMISC) {
		uint32_t s2 = ath11n_read(hw, REG_ISR_S2);
		for (const s2_map& m : s2_bits) {
			if (s2 & m.s2)
				s2_ints |= m.ints;
		}
	}
	uint32_t isr = ath11n_read(hw, REG_ISR_RAC);
	// All ones is what a read gives when a PCI device no longer answers, so it is not taken as a
	// set of causes, and the S2 bits gathered above are dropped with it.
	if (isr == 0xffffffff)
		return false;
	uint32_t mask = isr & ATH11N_INT_COMMON;
	// The mitigated causes count only while mitigation is configured; the direct receive and
	// transmit causes below count either way.
	if (hw->config.rx_intr_mitigation && (isr & ISR_RXMINTR))
		mask |= ATH11N_INT_RXDESC;
	if (hw->config.tx_intr_mitigation && (isr & ISR_TXMINTR))
		mask |= ATH11N_INT_TX;
	if (isr & ISR_RXLP_ANY)
		mask |= ATH11N_INT_RXDESC;
	if (isr & ISR_RXHP)
		mask |= ATH11N_INT_RX;
	if (isr & ISR_TX_ANY)
		mask |= ATH11N_INT_TX;
	// Completions of every queue come through the status ring, whose
	// entries name their queue: the one queue is due whenever the chip
	// reports a transmit interrupt.
	if (mask & ATH11N_INT_TX)
		hw->intr_txqs |= 1;
	if (isr & ISR_GENTMR)
		(void)ath11n_isr_gen_timer(hw, REG_ISR_S5_S, &mask);
	mask |= s2_ints;
	mask |= ath11n_isr_sync_ack(hw, c.sync, 0);
	*masked = mask;
	return true;
}

void ar9003_tx_desc_fill(ath_hw_context*, void* ds, uint32_t seglen, bool first, bool last, const void* ds0,
			 uint32_t buf_addr, uint32_t qcu) {
	volatile uint32_t* w = words(ds);
	const volatile uint32_t* w0 = static_cast<const volatile uint32_t*>(ds0);
	w[W_INFO] = DESC_TX_CONTROL | (qcu & 0xf) << 8;
	w[W_BUF0] = buf_addr;
	w[W_LEN0] = (seglen & 0xfff) << 16;
	w[W_BUF1] = 0;
	w[W_BUF2] = 0;
	w[W_BUF3] = 0;
	// The buffer words must be final here. Words 1, 5, 7 and 9 are not written by this function
	// but enter the sum as they stand.
	w[W_CHECKSUM] = checksum_of(w);
	if (first) {
		if (!last)
			w[W_CTL12] = w[W_CTL12] | CTL12_MORE;
		return;
	}
	// The last descriptor repeats control words 13 and 14 of ds0. Only this branch reads ds0, and
	// a frame of one descriptor takes the `first` branch instead.
	if (last) {
		w[W_CTL] = 0;
		w[W_CTL12] = 0;
		w[W_CTL13] = w0[W_CTL13];
		w[W_CTL14] = w0[W_CTL14];
	} else {
		w[W_CTL] = 0;
		w[W_CTL13] = 0;
		w[W_CTL14] = 0;
		w[W_CTL12] = CTL12_MORE;
	}
}

// Entries are taken in ring order, so the descriptor argument is ignored. EINPROGRESS leaves the
// tail in place, and the caller can ask again later.
int ar9003_tx_status_process(ath_hw_context* hw, void*, ath11n_tx_status* ts) {
	ath11n_ts_ring& r = hw->ts_ring;
	if (!r.ring || !r.count)
		return ERR(EINPROGRESS, 52);
	volatile uint32_t* e = static_cast<volatile uint32_t*>(r.ring) + TS_WORDS * r.tail;
	uint32_t done = e[8];
	if (!(done & TS_DONE))
		return ERR(EINPROGRESS, 53);
	// The tail moves on even for an entry that fails the check below, so a bad one costs a single
	// EIO, with *ts untouched, and cannot block the ring. With 512 entries, 511 wraps to 0.
	r.tail = static_cast<uint16_t>((r.tail + 1) % r.count);
	uint32_t info = e[0];
	int rc = 0;
	if (info >> 16 != DESC_ID || !(info & DESC_TX)) {
		rc = ERR(EIO, 54);
	} else {
		*ts = {};
		ts->qid = static_cast<uint8_t>(field(info, 8, 4));
		ts->desc_id = static_cast<uint16_t>(e[1] >> 16);
		ath11n_tx_status_fill(hw, e + 2, done, false, ts);
	}
	// Clearing the done bit in word 8 keeps this entry from being taken for a new completion when
	// the tail comes round again.
	for (unsigned int i = 0; i < TS_WORDS; i++)
		e[i] = 0;
	return rc;
}

void ar9003_tx_desc_11n_set(ath_hw_context* hw, void* ds, uint32_t pkt_len, uint32_t type, uint32_t txpower,
			    uint32_t key_ix, uint32_t key_type, uint32_t flags) {
	volatile uint32_t* w = words(ds);
	// Two limits apply in turn: a request of 70 becomes 63, then 40 if txpower_cap is 40.
	uint32_t power = txpower < 63 ? txpower : 63;
	if (power > hw->txpower_cap)
		power = hw->txpower_cap;
	// This layout has no interrupt request bit: completions come through
	// the status ring.
	ath11n_desc_11n_words(w + W_CTL, pkt_len, type, power, key_ix, key_type, flags & ~ATH11N_TXDESC_INTREQ);
	if (flags & ATH11N_TXDESC_LOWRXCHAIN)
		w[W_CTL] = w[W_CTL] | CTL11_LOWRXCHAIN;
	if (flags & ATH11N_TXDESC_LDPC)
		w[W_CTL17] = w[W_CTL17] | CTL17_LDPC;
	w[W_CTL18] = 0;
	w[W_CTL19] = CTL19_NOT_SOUNDING;
	for (unsigned int i = W_CTL19 + 1; i <= W_CTL22; i++)
		w[i] = 0;
}

void ar9003_tx_rate_scenario_set(ath_hw_context*, void* ds, void* lastds, uint32_t dur_update, uint32_t rtscts_rate,
				 uint32_t, ath11n_rate_series* series, uint32_t nseries, uint32_t flags) {
	volatile uint32_t* w = words(ds);
	// The shared routine gets pointers to word 11, so it does not need to know about the eleven
	// words in front of the control words.
	ath11n_desc_rate_scenario(w + W_CTL, words(lastds) + W_CTL, dur_update, rtscts_rate, series, nseries, flags);
	w[W_CTL19] = CTL19_NOT_SOUNDING;
}

void ar9003_aggr_first_set(ath_hw_context* hw, void* ds, uint32_t aggr_len, uint32_t num_delims) {
	volatile uint32_t* w = words(ds);
	if ((hw->ent_mode & ENT_MODE_RTS_BUG) && num_delims < MIN_DELIMS) {
		// These chips need at least 60 pad delimiters in front of an
		// aggregate; the length covers the added ones.
		aggr_len += 4 * (MIN_DELIMS - num_delims);
		w[W_CTL17] = (w[W_CTL17] & ~AGGR_DELIM_MASK) | MIN_DELIMS << AGGR_DELIM_SHIFT;
	}
	ath11n_desc_aggr_first(w + W_CTL, aggr_len);
}

} // namespace

uint32_t ar9003_tx_desc_checksum(const void* ds) { return checksum_of(static_cast<const volatile uint32_t*>(ds)); }

// The field has twelve bits, so size must stay below 4096, which would be written as 0.
void ar9003_rx_buffer_size_set(ath_hw_context* hw, uint32_t size) { ath11n_write(hw, REG_DATABUF_SIZE, size & 0xfff); }

// Old entries are zeroed before the addresses are written, so that no stale done bit is read as a
// completion. Without a ring the tail and both registers are still set.
void ar9003_tx_status_ring_reset(ath_hw_context* hw) {
	ath11n_ts_ring& r = hw->ts_ring;
	if (r.ring) {
		volatile uint32_t* e = static_cast<volatile uint32_t*>(r.ring);
		for (uint32_t i = 0; i < TS_WORDS * r.count; i++)
			e[i] = 0;
	}
	r.tail = 0;
	ath11n_write(hw, REG_TS_START, r.start);
	ath11n_write(hw, REG_TS_END, r.end);
}

void ar9003_mac_ops_attach(ath_hw_context* hw) {
	ath11n_hw_operations& o = hw->ops;
	o.rx_enable = ar9003_rx_enable;
	o.desc_link_set = ar9003_desc_link_set;
	o.desc_link_get = ar9003_desc_link_get;
	o.isr_get = ar9003_isr_get;
	o.tx_desc_fill = ar9003_tx_desc_fill;
	o.tx_desc_process = ar9003_tx_status_process;
	o.tx_desc_11n_set = ar9003_tx_desc_11n_set;
	o.tx_rate_scenario_set = ar9003_tx_rate_scenario_set;
	o.aggr_first_set = ar9003_aggr_first_set;
	// The template argument tells the shared helpers where the control words start in this layout.
	o.aggr_middle_set = ath11n_aggr_middle_set<W_CTL>;
	o.aggr_last_set = ath11n_aggr_last_set<W_CTL>;
	o.aggr_clear = ath11n_aggr_clear<W_CTL>;
	o.clear_dest_mask_set = ath11n_clear_dest_mask_set<W_CTL>;
}

} // namespace nimb
