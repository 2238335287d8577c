// The AR9003 family on the model: the transmit descriptor and its
// checksum, the transmit status ring, the interrupt status, PCIe power
// save and the receive buffer size.  Expected words are the descriptor,
// ring and register layouts of the chips written out here.
#include "drivers/wireless/ath11n/ath11n_family_bench.h"

namespace {

using namespace nimb;
using hw_test::bit;
using hw_test::table;

// The checksum of a transmit descriptor: s = the 32-bit sum of words 0-9,
// (s + (s >> 16)) & 0xffff.
uint32_t checksum(const uint32_t* w) {
	uint32_t s = 0;
	for (unsigned int i = 0; i < 10; i++)
		s += w[i];
	return (s + (s >> 16)) & 0xffff;
}

class ath11n_ar9003_bench : public hw_test::ath11n_family_bench {
protected:
	void SetUp() override {
		ath11n_family_bench::SetUp();
		family_chip(0x0030, 0x1c0, ar9003_mac_ops_attach);
		hw->txpower_cap = 63;
	}

	uint32_t ds[32]{};
};

TEST_F(ath11n_ar9003_bench, attach_fills_the_mac_slots) {
	expect_attach_fills_slots(ath11n_ar9003_family);
	const ath11n_hw_operations& o = hw->ops;
	model->set(0x0008, 0x4);
	o.rx_enable(hw.get());
	EXPECT_EQ(model->reg(0x0008), 0u);
	EXPECT_EQ(o.desc_link_get(ds), &ds[1]);
	EXPECT_TRUE(ath11n_ar9003_family.rx_data_buffer_size_set && ath11n_ar9003_family.tx_status_ring_reset);
}

TEST_F(ath11n_ar9003_bench, checksum_formula) {
	const uint32_t words[10] = { 0x168cc017, 0, 0x1000, 0x05dc0000, 0, 0, 0, 0, 0, 0 };
	EXPECT_EQ(ar9003_tx_desc_checksum(words) & 0xffff, 0xec7fu);
	// The carry out of the low half folds back in.
	const uint32_t carry[10] = { 0xffffffff, 0xffffffff, 0, 0, 0, 0, 0, 0, 0, 0 };
	EXPECT_EQ(ar9003_tx_desc_checksum(carry) & 0xffff, checksum(carry));
	EXPECT_EQ(checksum(carry), (0xfffffffeu + 0xffffu) & 0xffff);
}

// Word 0 = 0x168cc017 | queue << 8, word 2 the buffer, word 3 the length
// in bits 16-27, words 4, 6, 8 cleared, word 10 the checksum; the first
// descriptor adds "more" (word 12 bit 12) unless it is also the last; the
// last clears words 11-12 and copies words 13-14 from the first; a middle
// one clears 11 and 13-14 and sets only "more" in 12.
TEST_F(ath11n_ar9003_bench, tx_desc_fill_first_middle_last) {
	struct fill_case {
		bool first, last;
		uint32_t w11, w12, w13, w14;
	};
	const uint32_t pre11 = 0x40005dc, pre12 = 3u << 20, pre13 = 0x22222222, pre14 = 0x33333333;
	const fill_case cases[] = {
		{ true, true, pre11, pre12, pre13, pre14 },
		{ true, false, pre11, pre12 | bit(12), pre13, pre14 },
		{ false, false, 0, bit(12), 0, 0 },
		{ false, true, 0, 0, 0x0f0f0000, 0x1b1b1b1b },
	};
	uint32_t first[32]{};
	first[13] = 0x0f0f0000;
	first[14] = 0x1b1b1b1b;
	for (const fill_case& c : cases) {
		SCOPED_TRACE(testing::Message() << c.first << c.last);
		for (uint32_t& w : ds)
			w = 0x44444444;
		ds[1] = 0x00200040;
		ds[11] = pre11;
		ds[12] = pre12;
		ds[13] = pre13;
		ds[14] = pre14;
		hw->ops.tx_desc_fill(hw.get(), ds, 1500, c.first, c.last, first, 0xabcd0000, 3);
		EXPECT_EQ(ds[0], 0x168cc017u | 3u << 8);
		EXPECT_EQ(ds[1], 0x00200040u);
		EXPECT_EQ(ds[2], 0xabcd0000u);
		EXPECT_EQ(ds[3], 1500u << 16);
		EXPECT_EQ(ds[4], 0u);
		EXPECT_EQ(ds[6], 0u);
		EXPECT_EQ(ds[8], 0u);
		EXPECT_EQ(ds[5], 0x44444444u);
		EXPECT_EQ(ds[10], checksum(ds));
		EXPECT_EQ(ds[11], c.w11);
		EXPECT_EQ(ds[12], c.w12);
		EXPECT_EQ(ds[13], c.w13);
		EXPECT_EQ(ds[14], c.w14);
	}
}

// Relinking rewrites word 1 and the checksum (word 10 bits 0-15, the
// upper half kept); a descriptor built by fill and relinked carries the
// checksum of its final words 0-9.
TEST_F(ath11n_ar9003_bench, checksum_after_relinking) {
	hw->ops.desc_link_set(ds, 0);
	hw->ops.tx_desc_11n_set(hw.get(), ds, 1504, 0, 63, 0xffffffff, 0, 0x10);
	hw->ops.tx_desc_fill(hw.get(), ds, 1500, true, true, ds, 0x00301000, 0);
	EXPECT_EQ(ds[10], checksum(ds));
	for (uint32_t link : { 0x00400080u, 0xfffffff0u, 0u }) {
		SCOPED_TRACE(link);
		ds[10] |= 0xabcd0000;
		uint32_t before = ds[10] & 0xffff;
		hw->ops.desc_link_set(ds, link);
		EXPECT_EQ(ds[1], link);
		EXPECT_EQ(ds[10] & 0xffff, checksum(ds));
		EXPECT_EQ(ds[10] >> 16, 0xabcdu);
		if (link)
			EXPECT_NE(ds[10] & 0xffff, before);
		ds[10] &= 0xffff;
	}
}

// Word 11: length, virtual more fragments (12), low receive chain (14),
// power (16-21: at most 63 and the EEPROM's cap), VEOL (23), key valid
// (30), no interrupt request bit; word 12: key index (13-19), type
// (20-23), no ACK (24), extension only (27), extension and control (28);
// word 17: key type (26-27), LDPC (31); word 18 0, word 19 0x20000000,
// words 20-22 0.
TEST_F(ath11n_ar9003_bench, tx_desc_11n_fields) {
	struct n_case {
		uint32_t len, type, power, cap, keyix, keytype, flags;
		uint32_t w11, w12, w17;
	};
	const n_case cases[] = {
		{ 1504, 0, 63, 63, 0xffffffff, 0, 0x10, 1504 | 63u << 16, 0, 0 },
		{ 1504, 0, 80, 20, 0xffffffff, 0, 0x10, 1504 | 20u << 16, 0, 0 },
		{ 100, 3, 10, 20, 5, 2, 0x100 | 0x400 | 0x20 | 0x2 | 0x40 | 0x80 | 0x10000,
		  100 | bit(12) | bit(14) | 10u << 16 | bit(23) | bit(30),
		  5u << 13 | 3u << 20 | bit(24) | bit(27) | bit(28), 2u << 26 | bit(31) },
	};
	for (const n_case& c : cases) {
		SCOPED_TRACE(c.w11);
		hw->txpower_cap = static_cast<uint8_t>(c.cap);
		for (uint32_t& w : ds)
			w = 0x55555555;
		hw->ops.tx_desc_11n_set(hw.get(), ds, c.len, c.type, c.power, c.keyix, c.keytype, c.flags);
		EXPECT_EQ(ds[11], c.w11);
		EXPECT_EQ(ds[12], c.w12);
		EXPECT_EQ(ds[17], c.w17);
		EXPECT_EQ(ds[18], 0u);
		EXPECT_EQ(ds[19], 0x20000000u);
		for (unsigned int i = 20; i <= 22; i++)
			EXPECT_EQ(ds[i], 0u) << i;
		EXPECT_EQ(ds[10], 0x55555555u);
		EXPECT_EQ(ds[23], 0x55555555u);
	}
}

// Words 13-16 and 18 from the four series (as the AR5416 words 4-7 and
// 9), word 19 0x20000000; the last descriptor gets words 13 and 14; word
// 11 takes RTS (22) or CTS (31).
TEST_F(ath11n_ar9003_bench, tx_rate_scenario_words) {
	ath11n_rate_series series[4] = {
		{ 13, 0x0b, 1000, 1, 0 },
		{ 13, 0x0b, 1000, 1, 0 },
		{ 13, 0x0b, 1000, 1, 0x1 },
		{ 13, 0x0b, 1000, 1, 0 },
	};
	uint32_t last[32]{};
	ds[11] = 60 | bit(22);
	hw->ops.tx_rate_scenario_set(hw.get(), ds, last, 1, 0x1b, 0, series, 4, 0x8);
	EXPECT_EQ(ds[11], 60u | bit(31));
	const uint32_t tries = bit(15) | 13u << 16 | 13u << 20 | 13u << 24 | 13u << 28;
	EXPECT_EQ(ds[13], tries);
	EXPECT_EQ(ds[14], 0x0b0b0b0bu);
	EXPECT_EQ(ds[15], 1000u | 1000u << 16);
	EXPECT_EQ(ds[16], 1000u | bit(15) | 1000u << 16);
	EXPECT_EQ(ds[18], 1u << 2 | 1u << 7 | 1u << 12 | 1u << 17 | 0x1bu << 20);
	EXPECT_EQ(ds[19], 0x20000000u);
	EXPECT_EQ(last[13], tries);
	EXPECT_EQ(last[14], 0x0b0b0b0bu);
	EXPECT_EQ(last[15], 0u);
}

// Word 12 bits 29-30, word 17 aggregate length (0-15) and pad delimiters
// (18-25); with bit 23 of the chip's ent_mode an aggregate's first frame
// has at least 60 delimiters, its length grown by 4 per added one;
// clear-destination-mask is word 11 bit 24.
TEST_F(ath11n_ar9003_bench, aggregation_and_clear_dest_mask_bits) {
	struct first_case {
		uint32_t ent_mode, delims, w17;
	};
	const first_case cases[] = {
		{ 0, 10, 2u << 26 | 1000 },
		{ bit(23), 10, 2u << 26 | 60u << 18 | (1000 + 4 * 50) },
		{ bit(23), 60, 2u << 26 | 1000 },
		{ bit(23), 70, 2u << 26 | 1000 },
	};
	for (const first_case& c : cases) {
		SCOPED_TRACE(c.w17);
		hw->ent_mode = c.ent_mode;
		ds[12] = 0x1000;
		ds[17] = 2u << 26;
		hw->ops.aggr_first_set(hw.get(), ds, 1000, c.delims);
		EXPECT_EQ(ds[12], 0x1000u | bit(29) | bit(30));
		EXPECT_EQ(ds[17], c.w17);
	}
	hw->ent_mode = 0;
	expect_aggr_words(ds, 11, 12, 17);
}

class ath11n_ar9003_ring : public ath11n_ar9003_bench {
protected:
	static constexpr unsigned int ENTRIES = 4;

	void SetUp() override {
		ath11n_ar9003_bench::SetUp();
		hw->ts_ring = { ring, 0x10000, 0x10000 + 36 * ENTRIES, 0, ENTRIES };
	}
	void TearDown() override {
		hw->ts_ring = {};
		ath11n_ar9003_bench::TearDown();
	}

	// An entry: word 0 vendor 0x168c, bit 15, queue in bits 8-11; word 1
	// descriptor ID in bits 16-31; word 8 done (bit 0).
	uint32_t* entry(unsigned int i) { return ring + 9 * i; }
	void complete(unsigned int i, uint32_t w0, uint32_t w3 = 0, uint32_t w8 = 0) {
		uint32_t* e = entry(i);
		e[0] = w0;
		e[1] = 0x77u << 16;
		e[2] = 10 | 20u << 8 | 30u << 16;
		e[3] = w3;
		e[4] = 0x1234;
		e[5] = 0xaaaa;
		e[6] = 0xbbbb;
		e[7] = 11 | 21u << 8 | 31u << 16 | 40u << 24;
		e[8] = bit(0) | w8;
	}

	uint32_t ring[9 * ENTRIES]{};
};

// Ring word 3: excessive retries 1, FIFO underrun 2, filtered 3, RTS fails
// 4-7, data fails 8-11, virtual retries 12-15, delimiter underrun 16, data
// underrun 17, configuration error 18, timer 19 (no OK bit: bit 0 means
// nothing here); word 8: sequence 1-12, final rate 21-22, TID 28-31; word
// 2 bit 30 block-ack.  Never acknowledged (0x20) nor TXOP (0x8).
TEST_F(ath11n_ar9003_ring, status_decode) {
	struct ts_case {
		const char* what;
		uint32_t w2, w3;
		uint8_t status, flags;
		uint32_t raises;
	};
	const ts_case cases[] = {
		{ "sent", 0, 0, 0, 0, 0 },
		{ "bit 0 is not OK here", 0, bit(0), 0, 0, 0 },
		{ "excessive retries", 0, bit(1), 0x1, 0, 0 },
		{ "filtered", 0, bit(3), 0x2, 0, 0 },
		{ "FIFO underrun", 0, bit(2), 0x4, 0, 1 },
		{ "timer", 0, bit(19), 0x10, 0, 0 },
		{ "configuration error", 0, bit(18), 0, 0x4, 0 },
		{ "underruns", 0, bit(16) | bit(17), 0, 0x18, 2 },
		{ "block-ack", bit(30), 0, 0, 0x1, 0 },
	};
	unsigned int i = 0;
	for (const ts_case& c : cases) {
		SCOPED_TRACE(c.what);
		model->set(0x30, 8u << 4);
		hw->tx_trig_level = 8;
		unsigned int slot = i++ % ENTRIES;
		complete(slot, 0x168c8000 | 2u << 8, c.w3 | 3u << 4 | 5u << 8 | 2u << 12,
			 0x5a5u << 1 | 2u << 21 | 6u << 28 | bit(17));
		entry(slot)[2] |= c.w2;
		ath11n_tx_status ts{};
		ASSERT_EQ(hw->ops.tx_desc_process(hw.get(), nullptr, &ts), 0);
		EXPECT_EQ(ts.ts_status, c.status);
		EXPECT_EQ(ts.ts_flags, c.flags);
		EXPECT_EQ(model->reg(0x30) >> 4 & 0x3f, 8 + c.raises);
		EXPECT_EQ(ts.qid, 2);
		EXPECT_EQ(ts.desc_id, 0x77);
		EXPECT_EQ(ts.ts_seqnum, 0x5a5);
		EXPECT_EQ(ts.ts_rateindex, 2);
		EXPECT_EQ(ts.tid, 6);
		EXPECT_EQ(ts.ts_tstamp, 0x1234u);
		EXPECT_EQ(ts.ts_shortretry, 3);
		EXPECT_EQ(ts.ts_longretry, 5);
		EXPECT_EQ(ts.ts_virtcol, 2);
		EXPECT_EQ(ts.ts_rssi_ctl[1], 20);
		EXPECT_EQ(ts.ts_rssi_ext[2], 31);
		EXPECT_EQ(ts.ts_rssi, 40);
		EXPECT_EQ(ts.ba_low, c.flags & 0x1 ? 0xaaaau : 0u);
		for (unsigned int w = 0; w < 9; w++)
			EXPECT_EQ(entry(slot)[w], 0u) << w;
	}
}

// The tail moves on each completed entry and wraps to 0 after the last; an
// entry not done leaves it; an entry without the signature (vendor or bit
// 15) is refused with EIO, cleared and passed.
TEST_F(ath11n_ar9003_ring, tail_wrap_and_refused_entries) {
	struct step {
		uint32_t w0;
		bool done;
		int posix;
		uint16_t tail_after;
	};
	const step steps[] = {
		{ 0x168c8000, true, 0, 1 },	      { 0x168c8000, false, POSIX_EINPROGRESS, 1 },
		{ 0x168c0000, true, POSIX_EIO, 2 },   { 0x168d8000, true, POSIX_EIO, 3 },
		{ 0x168c8f00, true, 0, 0 },	      { 0x168c8000, true, 0, 1 },
	};
	hw->ts_ring.tail = 0;
	for (const step& s : steps) {
		SCOPED_TRACE(s.tail_after);
		unsigned int slot = hw->ts_ring.tail;
		if (s.done)
			complete(slot, s.w0);
		ath11n_tx_status ts{};
		int rc = hw->ops.tx_desc_process(hw.get(), nullptr, &ts);
		if (s.posix)
			EXPECT_TRUE(error_is(rc, s.posix)) << rc;
		else
			EXPECT_EQ(rc, 0);
		EXPECT_EQ(hw->ts_ring.tail, s.tail_after);
		if (s.done)
			EXPECT_EQ(entry(slot)[8], 0u);
	}
	// Without a ring nothing completes.
	hw->ts_ring = {};
	ath11n_tx_status ts{};
	EXPECT_TRUE(error_is(hw->ops.tx_desc_process(hw.get(), nullptr, &ts), POSIX_EINPROGRESS));
}

// The reset clears every entry, sets the tail to 0 and programs the ring's
// start (0x0830) and end (0x0834).
TEST_F(ath11n_ar9003_ring, reset_clears_and_programs) {
	for (uint32_t& w : ring)
		w = 0xffffffff;
	hw->ts_ring.tail = 3;
	ath11n_ar9003_family.tx_status_ring_reset(hw.get());
	for (uint32_t w : ring)
		EXPECT_EQ(w, 0u);
	EXPECT_EQ(hw->ts_ring.tail, 0);
	EXPECT_EQ(model->reg(0x0830), 0x10000u);
	EXPECT_EQ(model->reg(0x0834), 0x10000u + 36 * ENTRIES);
}

// These chips write the receive status into the buffer: word 0 =
// 0x168c000c (vendor, receive, 12 words), words 1-9 the AR5416 receive
// status words 4-12, which decode as on the older chips.
TEST_F(ath11n_ar9003_bench, rx_status_in_buffer) {
	uint32_t status[12] = { 0x168c000c,
				5 | 6u << 8 | 7u << 16 | 0x1bu << 24,
				1926,
				0xbeef,
				0x1u | 0x1u << 8,
				15 | 16u << 8 | 17u << 16 | 30u << 24,
				0,
				0,
				0,
				bit(0) | bit(1) | bit(17),
				0,
				0 };
	ath11n_rx_status rs{};
	ASSERT_EQ(ath11n_mac_rx_status_decode(hw.get(), status + 1, &rs), 0);
	EXPECT_EQ(rs.rs_datalen, 1926);
	EXPECT_EQ(rs.rs_rate, 0x1b);
	EXPECT_EQ(rs.rs_rssi, 30);
	EXPECT_EQ(rs.rs_rssi_ctl[1], 6);
	EXPECT_EQ(rs.rs_tstamp, 0xbeefu);
	EXPECT_EQ(rs.rs_antenna, 1);
	EXPECT_EQ(rs.rs_flags, 0x4);
	EXPECT_EQ(rs.rs_isaggr, 1);
	EXPECT_EQ(rs.rs_status, 0);
	EXPECT_EQ(rs.rs_keyix, 0xff);
	status[9] = bit(1);
	EXPECT_TRUE(error_is(ath11n_mac_rx_status_decode(hw.get(), status + 1, &rs), POSIX_EINPROGRESS));
}

TEST_F(ath11n_ar9003_bench, rx_buffer_size) {
	const uint32_t cases[][2] = { { 1926, 1926 }, { 0x1abc, 0xabc }, { 0, 0 } };
	for (const auto& c : cases) {
		ath11n_ar9003_family.rx_data_buffer_size_set(hw.get(), c[0]);
		EXPECT_EQ(model->reg(0x0060), c[1]);
	}
}

class ath11n_ar9003_isr : public ath11n_ar9003_bench {
protected:
	void SetUp() override {
		ath11n_ar9003_bench::SetUp();
		isr_setup();
		hw->config.rx_intr_mitigation = 0;
	}
};

// S2 (0x8c): bit 24 TIM, 29 DTIM, 26 0x80000, 25 CAB end, 22 carrier-sense
// time-out, 23 global TX time-out, 30 TSF out of range, 16 baseband
// watchdog.
TEST_F(ath11n_ar9003_isr, s2_mapping) {
	expect_s2_mapping({
		{ bit(24), 0x200000 },	 { bit(29), 0x400000 }, { bit(26), 0x80000 },	{ bit(25), 0x2000000 },
		{ bit(22), 0x10000000 }, { bit(23), 0x20000000 }, { bit(30), 0x4000000 }, { bit(16), 0x400 },
		{ 0x3ff, 0 } });
}

// The read-and-clear status (0xc0): the common set passes; receive
// mitigation (0x81000000) and 0x6 are the receive descriptor bit, 0x1
// receive; transmit mitigation (0x40080000) and 0x540 transmit, which
// makes queue 0 due; bit 28 reads the generic timers at 0xdc (no TIM
// timer on these chips).
TEST_F(ath11n_ar9003_isr, primary_status) {
	struct p_case {
		uint32_t isr, rx_mit, tx_mit, ints, txqs;
	};
	const p_case cases[] = {
		{ 0x1, 0, 0, 0x1, 0 },
		{ 0x2, 0, 0, 0x2, 0 },
		{ 0x4, 0, 0, 0x2, 0 },
		{ 0x80000000, 1, 0, 0x2, 0 },
		{ 0x80000000, 0, 0, 0, 0 },
		{ 0x1000000, 1, 0, 0x1000000 | 0x2, 0 },
		{ 0x40, 0, 0, 0x40, 0x1 },
		{ 0x100, 0, 0, 0x40, 0x1 },
		{ 0x400, 0, 0, 0x40, 0x1 },
		{ 0x80000, 0, 1, 0x40, 0x1 },
		{ 0x80000, 0, 0, 0, 0 },
		{ 0x10000000, 0, 0, 0x8000000, 0 },
	};
	model->set(0xdc, 0x12345678);
	for (const p_case& c : cases) {
		SCOPED_TRACE(testing::Message() << c.isr << " " << c.rx_mit << c.tx_mit);
		hw->config.rx_intr_mitigation = c.rx_mit;
		hw->config.tx_intr_mitigation = c.tx_mit;
		hw->intr_txqs = 0;
		primary(c.isr);
		uint32_t mask = 0;
		ASSERT_TRUE(hw->ops.isr_get(hw.get(), &mask));
		EXPECT_EQ(mask, c.ints);
		EXPECT_EQ(hw->intr_txqs, c.txqs);
	}
	EXPECT_EQ(hw->gen_timer_trigger, 0x5600u);
	EXPECT_EQ(hw->gen_timer_thresh, 0x1200u);
	hw->config.tx_intr_mitigation = 0;
}

TEST_F(ath11n_ar9003_isr, empty_gone_and_not_wanted) {
	// Device gone: the read-and-clear status reads all ones.
	primary(0xffffffff);
	uint32_t mask = 0xdead;
	EXPECT_FALSE(hw->ops.isr_get(hw.get(), &mask));
	EXPECT_EQ(mask, 0u);
	// Nothing pending.
	model->set(0x4038, 0);
	mask = 0xdead;
	EXPECT_FALSE(hw->ops.isr_get(hw.get(), &mask));
	EXPECT_EQ(mask, 0u);
	// Interrupts not wanted and an empty primary status: nothing to
	// report, and the call succeeds without reading the status on.
	hw->ier_wanted = 0;
	primary(0);
	model->trace().clear();
	mask = 0xdead;
	EXPECT_TRUE(hw->ops.isr_get(hw.get(), &mask));
	EXPECT_EQ(mask, 0u);
	for (const auto& a : model->trace())
		EXPECT_NE(a.offset, 0xc0u);
	// Not wanted, but pending: read as it is.
	primary(0x1);
	EXPECT_TRUE(hw->ops.isr_get(hw.get(), &mask));
	EXPECT_EQ(mask, 0x1u);
}

// Synchronous causes: 0x1000 resets the host interface (0x100 then 0 to
// 0x4000) and is fatal; the others are only acknowledged.
TEST_F(ath11n_ar9003_isr, synchronous_causes) {
	expect_sync_causes({ { 0x1000, 0x40000000, true }, { 0x20, 0, false }, { 0x40 | 0x100, 0, false } });
}

// Restore 0 sets PM control bit 0x80000 of 0x4014 and writes the wake
// enable, or the saved workaround value, to 0x4004 (0x4004 and 0x40c4 on
// the AR9340); then, with SerDes writes configured, the SerDes rows for
// powering off or the low-power rows.
TEST_F(ath11n_ar9003_bench, pcie_powersave_sequences) {
	const uint32_t serdes[] = { 0x4040, 0x1111 };
	const uint32_t low_power[] = { 0x4040, 0x2222, 0x4044, 0x3333 };
	struct wr {
		uint32_t reg, value;
	};
	struct ps_case {
		const char* what;
		uint32_t mac;
		int restore, power_off;
		uint32_t waen;
		uint8_t serdes_write;
		std::vector<wr> want;
	};
	const ps_case cases[] = {
		{ "restore, low power", 0x1c0, 0, 0, 0, 1,
		  { { 0x4014, 0x80001 }, { 0x4004, 0x24abc }, { 0x4040, 0x2222 }, { 0x4044, 0x3333 } } },
		{ "restore with wake enable, power off", 0x1c0, 0, 1, 0x1234, 1,
		  { { 0x4014, 0x80001 }, { 0x4004, 0x1234 }, { 0x4040, 0x1111 } } },
		{ "no SerDes writes", 0x240, 0, 0, 0, 0, { { 0x4014, 0x80001 }, { 0x4004, 0x24abc } } },
		{ "restore 1", 0x1c0, 1, 0, 0, 1, { { 0x4040, 0x2222 }, { 0x4044, 0x3333 } } },
		{ "AR9340 registers", 0x300, 0, 0, 0, 0, { { 0x4004, 0x80001 }, { 0x40c4, 0x24abc } } },
	};
	for (const ps_case& c : cases) {
		SCOPED_TRACE(c.what);
		hw->hw_version.mac_version = c.mac;
		hw->is_pciexpress = 1;
		hw->wa_reg_value = 0x24abc;
		hw->config.pcie_waen = c.waen;
		hw->config.pcie_serdes_write = c.serdes_write;
		hw->ini_pcie_serdes = table(serdes, 1, 2);
		hw->ini_pcie_serdes_low_power = table(low_power, 2, 2);
		model->set(0x4014, 0x1);
		model->set(0x4004, 0x1);
		model->trace().clear();
		ath11n_ar9003_family.hw_ops_attach(hw.get());
		hw->ops.pcie_powersave_config(hw.get(), c.restore, c.power_off);
		std::vector<hw_test::reg_access> got = writes_to({ 0x4014, 0x4004, 0x40c4, 0x4040, 0x4044 });
		ASSERT_EQ(got.size(), c.want.size());
		for (size_t i = 0; i < got.size(); i++) {
			EXPECT_EQ(got[i].offset, c.want[i].reg) << i;
			EXPECT_EQ(got[i].value, c.want[i].value) << i;
		}
	}
	hw->ini_pcie_serdes = {};
	hw->ini_pcie_serdes_low_power = {};
	hw->hw_version.mac_version = 0x1c0;
	expect_powersave_untouched(ar9003_pcie_powersave_config);
}

} // namespace
