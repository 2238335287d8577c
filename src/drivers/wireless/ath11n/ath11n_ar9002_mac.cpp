// The AR5008/AR9002 MAC operations: the AR5416 descriptor (96 bytes, 24
// little-endian words; receive on every chip, transmit below 0x1c0), its
// transmit and receive status, and the interrupt status.  The control
// block and status word helpers serve the AR9003 descriptor too.
#include "drivers/wireless/ath11n/ath11n_mac.h"

#include "core/errno.h"

namespace nimb {

// Builds AR5416 transmit and receive descriptors, decodes the status the chip writes back into
// them, and turns the interrupt registers into driver bits. ar9002_mac_ops_attach puts the
// chip-specific operations into hw->ops. For a packet's first descriptor, ar9002_tx_desc_11n_set
// has to run before the fill, rate and aggregate steps, because it assigns whole control words
// that those steps then extend. The ath11n_* helpers take a pointer to the control or status words
// rather than to the descriptor, which lets another layout share them. Interrupt decoding also
// leaves queue and timer bits in hw.
FILE_NUMBER(FILENO_ath11n);

namespace {

enum : uint32_t {
	REG_CR = 0x0008,
	CR_RXE = 0x4,
	REG_ISR = 0x80,
	REG_ISR_S2 = 0x8c,
	REG_ISR_RAC = 0xc0,
	REG_ISR_S0_S = 0xc4,
	REG_ISR_S1_S = 0xc8,
	REG_ISR_S5_S = 0xd8,
	REG_RC = 0x4000,
	RC_HOSTIF = 0x100,

	// Primary status bits.
	ISR_RXOK_ANY = 0x81000005,
	ISR_TX_ANY = 0x5c0,
	ISR_BCNMISC = 0x800000,
	ISR_GENTMR = 0x10000000,
	// Synchronous causes.
	SYNC_FATAL = 0x60,
	SYNC_HOST1_PERR = 0x1000,
	SYNC_DEFAULT = 0x23f60,
	S5_TIM_TIMER = 0x10,
};

// AR5416 descriptor words.
enum : unsigned int {
	W_LINK = 0,
	W_DATA = 1,
	W_CTL0 = 2,
	W_CTL1 = 3,
	W_CTL2 = 4,
	W_CTL3 = 5,
	W_STATUS = 14,
	W_WORDS = 24,
	// Receive status starts inside the words that transmit uses for control, so status word 8 is
	// descriptor word 12.
	W_RX_STATUS = 4,
};

// Within the control block (word 2 of this descriptor, 11 of the AR9003's).
enum : unsigned int {
	C_FLAGS = 0,  // frame length, power, RTS/CTS, VEOL, clear mask, key valid
	C_BUF = 1,    // buffer length, more, key index, type, no ACK, aggregate
	C_TRIES = 2,
	C_RATES = 3,
	C_DUR01 = 4,
	C_DUR23 = 5,
	C_AGGR = 6,   // aggregate length, pad delimiters, key type
	C_SERIES = 7, // flags, chain selects, RTS/CTS rate, STBC
};

enum : uint32_t {
	CTL0_VMF = 1u << 12,
	CTL0_RTSENA = 1u << 22,
	CTL0_VEOL = 1u << 23,
	CTL0_CLRDMASK = 1u << 24,
	CTL0_INTREQ = 1u << 29,
	CTL0_KEYVALID = 1u << 30,
	CTL0_CTSENA = 1u << 31,
	CTL1_MORE = 1u << 12,
	CTL1_NOACK = 1u << 24,
	CTL1_EXT_ONLY = 1u << 27,
	CTL1_EXT_AND_CTL = 1u << 28,
	CTL1_MOREAGGR = 1u << 29,
	CTL1_ISAGGR = 1u << 30,
	AGGR_LEN_MASK = 0xffff,
	AGGR_DELIM_SHIFT = 18,
	AGGR_DELIM_MASK = 0xffu << 18,
	DUR_UPDATE = 1u << 15,

	// Transmit status word 15 (ring word 3).
	TS_OK = 1u << 0,
	TS_XRETRY = 1u << 1,
	TS_FIFO = 1u << 2,
	TS_FILT = 1u << 3,
	TS_DELIM_UNDERRUN = 1u << 16,
	TS_DATA_UNDERRUN = 1u << 17,
	TS_CFG_ERR = 1u << 18,
	TS_TIMER = 1u << 19,
	// Word 14 / 23.
	TS_BA = 1u << 30,
	TS_DONE = 1u << 0,
	TS_XTXOP = 1u << 17,

	// Receive status word 12 (status word 8).
	RS_DONE = 1u << 0,
	RS_OK = 1u << 1,
	RS_CRC = 1u << 2,
	RS_DECRYPT = 1u << 3,
	RS_PHY = 1u << 4,
	RS_MIC = 1u << 5,
	RS_PRE_DELIM_CRC = 1u << 6,
	RS_KEYVALID = 1u << 8,
	RS_MOREAGGR = 1u << 16,
	RS_ISAGGR = 1u << 17,
	RS_POST_DELIM_CRC = 1u << 18,
	RS_DECRYPT_BUSY = 1u << 30,
	RS_KEYMISS = 1u << 31,
	RX_CTL1_INTREQ = 1u << 13,
};

// Volatile keeps the compiler from dropping or merging accesses to memory that the chip also
// writes.
volatile uint32_t* words(void* ds) { return static_cast<volatile uint32_t*>(ds); }
const volatile uint32_t* words(const void* ds) { return static_cast<const volatile uint32_t*>(ds); }

// The width has to stay below 32, since the mask shifts 1u by it. field(s8, 9, 7) yields bits 9 to
// 15.
uint32_t field(uint32_t w, unsigned int first, unsigned int bits) { return w >> first & ((1u << bits) - 1); }

// The cast makes the byte signed, so 0xf0 comes back as -16.
int8_t byte_of(uint32_t w, unsigned int i) { return static_cast<int8_t>(w >> (8 * i) & 0xff); }

// The secondary status 2 bits and the driver's bits they report.
struct s2_map {
	uint32_t s2, ints;
};
constexpr s2_map s2_bits[] = {
	{ 0x1000000, ATH11N_INT_TIM },	  { 0x20000000, ATH11N_INT_DTIM },  { 0x4000000, ATH11N_INT_DTIMSYNC },
	{ 0x2000000, ATH11N_INT_CABEND }, { 0x800000, ATH11N_INT_GTT },	    { 0x400000, ATH11N_INT_CST },
	{ 0x40000000, ATH11N_INT_TSFOOR },
};

void ar9002_rx_enable(ath_hw_context* hw) { ath11n_write(hw, REG_CR, CR_RXE); }

void ar9002_desc_link_set(void* ds, uint32_t link) { words(ds)[W_LINK] = link; }

uint32_t* ar9002_desc_link_get(void* ds) { return static_cast<uint32_t*>(ds) + W_LINK; }

// Returns false, with *masked 0, when no cause is pending or the status reads as all ones. True
// can also come with *masked 0, for instance after a synchronous cause that is not fatal has been
// acknowledged.
bool ar9002_isr_get(ath_hw_context* hw, uint32_t* masked) {
	*masked = 0;
	ath11n_isr_causes c;
	if (!ath11n_isr_causes_read(hw, &c))
		return false;
	uint32_t mask = 0;
	uint32_t isr = c.primary;
	if (isr) {
		uint32_t s2_ints = 0;
		if (isr & ISR_BCNMISC) {
			// Secondary status 2 is read ahead of REG_ISR_RAC and its result kept aside, because
			// mask is first assigned from that later read.
			uint32_t s2 = ath11n_read(hw, REG_ISR_S2);
			for (const s2_map& m : s2_bits) {
				if (s2 & m.s2)
					s2_ints |= m.ints;
			}
		}
		isr = ath11n_read(hw, REG_ISR_RAC);
		// All ones is what a PCI read gives once the device no longer answers.
		if (isr == 0xffffffff)
			return false;
		mask = isr & ATH11N_INT_COMMON;
		if (isr & ISR_RXOK_ANY)
			mask |= ATH11N_INT_RX;
		if (isr & ISR_TX_ANY) {
			mask |= ATH11N_INT_TX;
			uint32_t s0 = ath11n_read(hw, REG_ISR_S0_S);
			uint32_t s1 = ath11n_read(hw, REG_ISR_S1_S);
			// Both registers carry ten queue bits in each half, folded together here: s0 =
			// 0x00040001 marks queues 0 and 2. The OR keeps queues noted by earlier interrupts.
			hw->intr_txqs |= (s0 | s0 >> 16 | s1 | s1 >> 16) & 0x3ff;
		}
		mask |= s2_ints;
	}
	if (!ath11n_is_ar9100(hw)) {
		// isr is still 0 if the primary status was 0, so a purely synchronous interrupt skips the
		// timers and goes straight to the acknowledge.
		if (isr & ISR_GENTMR) {
			uint32_t s5 = ath11n_isr_gen_timer(hw, REG_ISR_S5_S, &mask);
			if ((s5 & S5_TIM_TIMER) && !(hw->caps.hw_caps & ATH11N_CAP_AUTOSLEEP))
				mask |= ATH11N_INT_TIM_TIMER;
		}
		mask |= ath11n_isr_sync_ack(hw, c.sync, SYNC_FATAL);
	}
	*masked = mask;
	return true;
}

// Completes one descriptor of a packet's chain. Segment lengths have to be below 4096, as 12 bits
// are kept.
void ar9002_tx_desc_fill(ath_hw_context*, void* ds, uint32_t seglen, bool first, bool last, const void* ds0,
			 uint32_t buf_addr, uint32_t) {
	volatile uint32_t* w = words(ds);
	const volatile uint32_t* w0 = words(ds0);
	uint32_t len = seglen & 0xfff;
	w[W_DATA] = buf_addr;
	if (first) {
		// The OR preserves the key, type and aggregate bits already set in this word. It also
		// needs the length bits to be 0 beforehand, which ar9002_tx_desc_11n_set ensures by
		// assigning the word.
		w[W_CTL1] = w[W_CTL1] | len | (last ? 0 : CTL1_MORE);
	} else {
		w[W_CTL0] = 0;
		if (last) {
			w[W_CTL1] = len;
			// The last descriptor repeats the tries and rates of the first.
			// ath11n_desc_rate_scenario writes them to both as well, so the two agree whichever of
			// the steps runs later.
			w[W_CTL2] = w0[W_CTL2];
			w[W_CTL3] = w0[W_CTL3];
		} else {
			w[W_CTL1] = len | CTL1_MORE;
			w[W_CTL2] = 0;
			w[W_CTL3] = 0;
		}
	}
	// Clearing words 14 to 23 removes an old TS_DONE from word 23, which would otherwise make
	// ar9002_tx_desc_process report a reused descriptor as finished.
	for (unsigned int i = W_STATUS; i < W_WORDS; i++)
		w[i] = 0;
}

// Leaves *ts untouched while the chip is still working. Once done it zeroes *ts first, because
// ath11n_tx_status_fill ORs into the status and flags.
int ar9002_tx_desc_process(ath_hw_context* hw, void* ds, ath11n_tx_status* ts) {
	const volatile uint32_t* w = words(ds);
	uint32_t done = w[23];
	if (!(done & TS_DONE))
		return ERR(EINPROGRESS, 50);
	*ts = {};
	ath11n_tx_status_fill(hw, w + W_STATUS, done, true, ts);
	return 0;
}

void ar9002_tx_desc_11n_set(ath_hw_context* hw, void* ds, uint32_t pkt_len, uint32_t type, uint32_t txpower,
			    uint32_t key_ix, uint32_t key_type, uint32_t flags) {
	volatile uint32_t* w = words(ds);
	ath11n_desc_11n_words(w + W_CTL0, pkt_len, type, txpower, key_ix, key_type, flags);
	// On these two MACs the words between the control block and the status are cleared as well.
	if (ath11n_is_mac(hw, ATH11N_MAC_AR9285) || ath11n_is_mac(hw, ATH11N_MAC_AR9271)) {
		for (unsigned int i = 10; i <= 13; i++)
			w[i] = 0;
	}
}

void ar9002_tx_rate_scenario_set(ath_hw_context*, void* ds, void* lastds, uint32_t dur_update, uint32_t rtscts_rate,
				 uint32_t, ath11n_rate_series* series, uint32_t nseries, uint32_t flags) {
	ath11n_desc_rate_scenario(words(ds) + W_CTL0, words(lastds) + W_CTL0, dur_update, rtscts_rate, series, nseries,
				  flags);
}

uint32_t rtc_state(ath_hw_context* hw) { return ath11n_read(hw, 0x7044) & 0xf; }

} // namespace

// Control block (AR5416 words 2-9).

void ath11n_desc_11n_words(volatile uint32_t* ctl, uint32_t pkt_len, uint32_t type, uint32_t txpower, uint32_t key_ix,
			   uint32_t key_type, uint32_t flags) {
	// Without a key, both the index and the valid bit stay 0.
	bool key_valid = key_ix != ATH11N_KEYIX_INVALID;
	// Power has six bits, 16 to 21, directly below CTL0_RTSENA; a larger value would spill into
	// the flag bits.
	uint32_t power = txpower < 63 ? txpower : 63;
	ctl[C_FLAGS] = (pkt_len & 0xfff) | (flags & ATH11N_TXDESC_VMF ? CTL0_VMF : 0) |
		       (flags & ATH11N_TXDESC_VEOL ? CTL0_VEOL : 0) | (flags & ATH11N_TXDESC_INTREQ ? CTL0_INTREQ : 0) |
		       power << 16 | (key_valid ? CTL0_KEYVALID : 0);
	// Assigning the whole word also drops the buffer length, CTL1_MORE and the aggregate bits, so
	// whatever sets those has to come afterwards.
	ctl[C_BUF] = (key_valid ? (key_ix & 0x7f) << 13 : 0) | (type & 0xf) << 20 |
		     (flags & ATH11N_TXDESC_NOACK ? CTL1_NOACK : 0) | (flags & ATH11N_TXDESC_EXT_ONLY ? CTL1_EXT_ONLY : 0) |
		     (flags & ATH11N_TXDESC_EXT_AND_CTL ? CTL1_EXT_AND_CTL : 0);
	ctl[C_AGGR] = (key_type & 0x3) << 26;
}

void ath11n_desc_rate_scenario(volatile uint32_t* ctl, volatile uint32_t* last_ctl, uint32_t dur_update,
			       uint32_t rtscts_rate, const ath11n_rate_series* series, uint32_t nseries, uint32_t flags) {
	// Both protection bits are cleared first so that a reused descriptor cannot keep the other
	// one. RTS wins if both flags are given.
	uint32_t c0 = ctl[C_FLAGS] & ~(CTL0_RTSENA | CTL0_CTSENA);
	if (flags & ATH11N_TXDESC_RTSENA)
		c0 |= CTL0_RTSENA;
	else if (flags & ATH11N_TXDESC_CTSENA)
		c0 |= CTL0_CTSENA;
	ctl[C_FLAGS] = c0;
	uint32_t tries = dur_update ? DUR_UPDATE : 0, rates = 0, dur[2] = { 0, 0 };
	uint32_t sel = (rtscts_rate & 0xff) << 20;
	// At most four series are encoded. Missing ones keep 0 tries, and extra ones are ignored.
	for (uint32_t i = 0; i < 4 && i < nseries; i++) {
		const ath11n_rate_series& s = series[i];
		tries |= (s.tries & 0xf) << (16 + 4 * i);
		rates |= (s.rate & 0xff) << (8 * i);
		uint32_t d = (s.pkt_duration & 0x7fff) | (s.rate_flags & ATH11N_RATE_SERIES_RTSCTS ? 0x8000 : 0);
		// Two 16-bit durations share a word: series 2 goes into the low half of dur[1], series 3
		// into its high half. Bit 15 of each half asks for RTS/CTS.
		dur[i / 2] |= d << (16 * (i % 2));
		uint32_t f = (s.rate_flags & ATH11N_RATE_SERIES_2040 ? 0x1 : 0) |
			     (s.rate_flags & ATH11N_RATE_SERIES_HALFGI ? 0x2 : 0);
		// Each series gets five bits: two flags, then three for the chains. For series 1 with f =
		// 1 and chain_sel = 3 this is (1 | 12) << 5 = 0x1a0. Four series end at bit 19, just below
		// the RTS/CTS rate.
		sel |= (f | (s.chain_sel & 0x7) << 2) << (5 * i);
		if (s.rate_flags & ATH11N_RATE_SERIES_STBC)
			sel |= 1u << (28 + i);
	}
	ctl[C_TRIES] = tries;
	ctl[C_RATES] = rates;
	ctl[C_DUR01] = dur[0];
	ctl[C_DUR23] = dur[1];
	ctl[C_SERIES] = sel;
	last_ctl[C_TRIES] = tries;
	last_ctl[C_RATES] = rates;
}

// Sets the total length and leaves the delimiter and key type bits as they are.
void ath11n_desc_aggr_first(volatile uint32_t* ctl, uint32_t aggr_len) {
	ctl[C_BUF] = ctl[C_BUF] | CTL1_MOREAGGR | CTL1_ISAGGR;
	ctl[C_AGGR] = (ctl[C_AGGR] & ~AGGR_LEN_MASK) | (aggr_len & AGGR_LEN_MASK);
}

// Sets the delimiter count, cut to eight bits, and leaves the length field alone.
void ath11n_desc_aggr_middle(volatile uint32_t* ctl, uint32_t num_delims) {
	ctl[C_BUF] = ctl[C_BUF] | CTL1_MOREAGGR | CTL1_ISAGGR;
	ctl[C_AGGR] = (ctl[C_AGGR] & ~AGGR_DELIM_MASK) | (num_delims << AGGR_DELIM_SHIFT & AGGR_DELIM_MASK);
}

// Clearing CTL1_MOREAGGR ends the aggregate, and no delimiters follow its last frame.
void ath11n_desc_aggr_last(volatile uint32_t* ctl) {
	ctl[C_BUF] = (ctl[C_BUF] & ~CTL1_MOREAGGR) | CTL1_ISAGGR;
	ctl[C_AGGR] = ctl[C_AGGR] & ~AGGR_DELIM_MASK;
}

void ath11n_desc_aggr_clear(volatile uint32_t* ctl) { ctl[C_BUF] = ctl[C_BUF] & ~(CTL1_MOREAGGR | CTL1_ISAGGR); }

void ath11n_desc_clear_dest_mask(volatile uint32_t* ctl, bool val) {
	ctl[C_FLAGS] = val ? ctl[C_FLAGS] | CTL0_CLRDMASK : ctl[C_FLAGS] & ~CTL0_CLRDMASK;
}

// s points at the first status word; done is passed separately because its distance from s depends
// on the layout. The caller has to zero *ts, since flags and status are ORed in and the block ACK
// fields are written conditionally.
void ath11n_tx_status_fill(ath_hw_context* hw, const volatile uint32_t* s, uint32_t done, bool ar5416,
			   ath11n_tx_status* ts) {
	uint32_t rssi = s[0], w = s[1], ext = s[5];
	ts->ts_seqnum = static_cast<uint16_t>(field(done, 1, 12));
	ts->ts_rateindex = static_cast<uint8_t>(field(done, 21, 2));
	ts->tid = static_cast<uint8_t>(field(done, 28, 4));
	ts->ts_tstamp = s[2];
	if (ar5416 && (done & TS_XTXOP))
		ts->ts_status |= ATH11N_TXERR_XTXOP;
	// One of these outcomes is reported, in this order. TS_OK counts for the AR5416 layout alone,
	// so a caller passing ar5416 = false gets no ATH11N_TX_ACKED from here.
	if (ar5416 && (w & TS_OK)) {
		ts->ts_status |= ATH11N_TX_ACKED;
	} else if (w & TS_XRETRY) {
		ts->ts_status |= ATH11N_TXERR_XRETRY;
	} else if (w & TS_FILT) {
		ts->ts_status |= ATH11N_TXERR_FILT;
	} else if (w & TS_FIFO) {
		ts->ts_status |= ATH11N_TXERR_FIFO;
		ath11n_mac_tx_trigger_update(hw, true);
	}
	if (w & TS_TIMER)
		ts->ts_status |= ATH11N_TXERR_TIMER_EXPIRED;
	if (w & TS_CFG_ERR)
		ts->ts_flags |= ATH11N_TX_DESC_CFG_ERR;
	if (w & TS_DATA_UNDERRUN) {
		ts->ts_flags |= ATH11N_TX_DATA_UNDERRUN;
		ath11n_mac_tx_trigger_update(hw, true);
	}
	if (w & TS_DELIM_UNDERRUN) {
		ts->ts_flags |= ATH11N_TX_DELIM_UNDERRUN;
		ath11n_mac_tx_trigger_update(hw, true);
	}
	ts->ts_shortretry = static_cast<uint8_t>(field(w, 4, 4));
	ts->ts_longretry = static_cast<uint8_t>(field(w, 8, 4));
	ts->ts_virtcol = static_cast<uint8_t>(field(w, 12, 4));
	// The bitmap words are copied just when the chip says a block ACK arrived; otherwise ba_low
	// and ba_high keep the caller's values.
	if (rssi & TS_BA) {
		ts->ts_flags |= ATH11N_TX_BA;
		ts->ba_low = s[3];
		ts->ba_high = s[4];
	}
	for (unsigned int i = 0; i < 3; i++) {
		// Byte 3 of the first word is not an RSSI, as it holds TS_BA. The combined value comes
		// from byte 3 of ext.
		ts->ts_rssi_ctl[i] = byte_of(rssi, i);
		ts->ts_rssi_ext[i] = byte_of(ext, i);
	}
	ts->ts_rssi = byte_of(ext, 3);
}

// Interrupt causes.

bool ath11n_isr_causes_read(ath_hw_context* hw, ath11n_isr_causes* c) {
	bool ar9340 = ath11n_is_ar9340(hw);
	// On these paths the status is read directly and the result is true even if it is 0.
	if (ath11n_is_ar9100(hw) || !hw->ier_wanted) {
		c->primary = ath11n_read(hw, REG_ISR);
		c->sync = 0;
		return true;
	}
	c->primary = 0;
	// REG_ISR is read just when the cause register reports it and the RTC state is 2; in other
	// states primary stays 0 and synchronous causes can still be returned.
	if ((ath11n_read(hw, ar9340 ? 0x4020 : 0x4038) & 0x2) && rtc_state(hw) == 2)
		c->primary = ath11n_read(hw, REG_ISR);
	c->sync = ath11n_read(hw, ar9340 ? 0x4010 : 0x4028) & SYNC_DEFAULT;
	return c->primary || c->sync;
}

uint32_t ath11n_isr_gen_timer(ath_hw_context* hw, uint32_t reg, uint32_t* mask) {
	uint32_t v = ath11n_read(hw, reg);
	// Triggers are bits 7 to 15 and thresholds bits 23 to 31, shifted down to the same positions:
	// 0x00800080 gives 0x80 for both. A threshold alone does not raise ATH11N_INT_GENTIMER.
	hw->gen_timer_trigger = v & 0xff80;
	hw->gen_timer_thresh = v >> 16 & 0xff80;
	if (hw->gen_timer_trigger)
		*mask |= ATH11N_INT_GENTIMER;
	return v;
}

uint32_t ath11n_isr_sync_ack(ath_hw_context* hw, uint32_t sync, uint32_t fatal_bits) {
	if (!sync)
		return 0;
	uint32_t fatal = 0;
	if (sync & fatal_bits)
		fatal = ATH11N_INT_FATAL;
	// This error counts as fatal even if the caller's fatal_bits omit it. The host interface reset
	// is pulsed by setting and then clearing REG_RC.
	if (sync & SYNC_HOST1_PERR) {
		ath11n_write(hw, REG_RC, RC_HOSTIF);
		ath11n_write(hw, REG_RC, 0);
		fatal = ATH11N_INT_FATAL;
	}
	uint32_t cause = ath11n_is_ar9340(hw) ? 0x4010 : 0x4028;
	// Writing the bits back acknowledges them, and the read that follows pushes the posted write
	// out to the device.
	ath11n_write(hw, cause, sync);
	(void)ath11n_read(hw, cause);
	return fatal;
}

// Receive descriptors.

void ar9002_rx_desc_setup(ath_hw_context* hw, void* ds, uint32_t size, uint32_t flags) {
	volatile uint32_t* w = words(ds);
	w[W_CTL1] = (size & 0xfff) | (flags & ATH11N_RXDESC_INTREQ ? RX_CTL1_INTREQ : 0);
	// A leftover RS_DONE would make the decoder take the previous frame's status for a new one.
	// Chips without autosleep get words 4 to 23 cleared in full.
	w[12] = w[12] & ~RS_DONE;
	if (!(hw->caps.hw_caps & ATH11N_CAP_AUTOSLEEP)) {
		for (unsigned int i = W_RX_STATUS; i < W_WORDS; i++)
			w[i] = 0;
	}
}

int ath11n_mac_rx_desc_process(ath_hw_context* hw, void* ds, ath11n_rx_status* rs) {
	return ath11n_mac_rx_status_decode(hw, words(ds) + W_RX_STATUS, rs);
}

// Tests the done bit before reading the other words and leaves *rs untouched until it is set. st
// may point into a descriptor or at a separate status block.
int ath11n_mac_rx_status_decode(ath_hw_context* hw, const volatile uint32_t* st, ath11n_rx_status* rs) {
	uint32_t s8 = st[8];
	if (!(s8 & RS_DONE))
		return ERR(EINPROGRESS, 51);
	*rs = {};
	uint32_t s0 = st[0], s1 = st[1], s3 = st[3], s4 = st[4];
	rs->rs_tstamp = st[2];
	rs->rs_datalen = static_cast<uint16_t>(field(s1, 0, 12));
	rs->rs_more = static_cast<uint8_t>(field(s1, 12, 1));
	rs->rs_antenna = static_cast<uint8_t>(field(s3, 8, 8));
	rs->rs_isaggr = (s8 & RS_ISAGGR) ? 1 : 0;
	rs->rs_moreaggr = (s8 & RS_MOREAGGR) ? 1 : 0;
	rs->rs_flags = static_cast<uint8_t>((s3 & 0x1 ? ATH11N_RX_GI : 0) | (s3 & 0x2 ? ATH11N_RX_2040 : 0) |
					    (s8 & RS_PRE_DELIM_CRC ? ATH11N_RX_DELIM_CRC_PRE : 0) |
					    (s8 & RS_POST_DELIM_CRC ? ATH11N_RX_DELIM_CRC_POST : 0) |
					    (s8 & RS_DECRYPT_BUSY ? ATH11N_RX_DECRYPT_BUSY : 0));
	if (s8 & RS_POST_DELIM_CRC) {
		// The chip's RSSI values are not valid for this frame.
		rs->rs_rssi = static_cast<int8_t>(0x80);
		for (unsigned int i = 0; i < 3; i++)
			rs->rs_rssi_ctl[i] = rs->rs_rssi_ext[i] = static_cast<int8_t>(0x80);
	} else {
		for (unsigned int i = 0; i < 3; i++) {
			rs->rs_rssi_ctl[i] = byte_of(s0, i);
			rs->rs_rssi_ext[i] = byte_of(s4, i);
		}
		rs->rs_rssi = byte_of(s4, 3);
	}
	// 0xff marks a frame without a valid key; valid indexes have seven bits and end at 127.
	rs->rs_keyix = (s8 & RS_KEYVALID) ? static_cast<uint8_t>(field(s8, 9, 7)) : 0xff;
	const ath11n_hw_version& v = hw->hw_version;
	// The MACs selected here report the rate in bits 2 to 9 of status word 3 instead of the top
	// byte of word 0.
	bool early = (ath11n_is_ar5416(hw) && v.mac_revision == 0) ||
		     (v.mac_version < ATH11N_MAC_AR9100 && !ath11n_is_ar5416(hw));
	rs->rs_rate = static_cast<uint8_t>(early ? field(s3, 2, 8) : field(s0, 24, 8));
	if (!(s8 & RS_OK)) {
		// The first matching error wins, and a missing key is reported as a decryption error. On a
		// PHY error bits 8 to 15 hold its code, the same bits that otherwise carry the key's valid
		// flag and index.
		if (s8 & RS_CRC) {
			rs->rs_status |= ATH11N_RXERR_CRC;
		} else if (s8 & RS_PHY) {
			rs->rs_status |= ATH11N_RXERR_PHY;
			rs->rs_phyerr = static_cast<uint8_t>(field(s8, 8, 8));
		} else if (s8 & RS_DECRYPT) {
			rs->rs_status |= ATH11N_RXERR_DECRYPT;
		} else if (s8 & RS_MIC) {
			rs->rs_status |= ATH11N_RXERR_MIC;
		} else if (s8 & RS_KEYMISS) {
			rs->rs_status |= ATH11N_RXERR_DECRYPT;
		}
	}
	return 0;
}

void ar9002_mac_ops_attach(ath_hw_context* hw) {
	ath11n_hw_operations& o = hw->ops;
	o.rx_enable = ar9002_rx_enable;
	o.desc_link_set = ar9002_desc_link_set;
	o.desc_link_get = ar9002_desc_link_get;
	o.isr_get = ar9002_isr_get;
	o.tx_desc_fill = ar9002_tx_desc_fill;
	o.tx_desc_process = ar9002_tx_desc_process;
	o.tx_desc_11n_set = ar9002_tx_desc_11n_set;
	o.tx_rate_scenario_set = ar9002_tx_rate_scenario_set;
	// W_CTL0 tells the shared aggregate helpers that the control block starts at word 2 here.
	o.aggr_first_set = ath11n_aggr_first_set<W_CTL0>;
	o.aggr_middle_set = ath11n_aggr_middle_set<W_CTL0>;
	o.aggr_last_set = ath11n_aggr_last_set<W_CTL0>;
	o.aggr_clear = ath11n_aggr_clear<W_CTL0>;
	o.clear_dest_mask_set = ath11n_clear_dest_mask_set<W_CTL0>;
}

} // namespace nimb
