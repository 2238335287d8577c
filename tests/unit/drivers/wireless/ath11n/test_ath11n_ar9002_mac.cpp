// The AR5008/AR9002 family on the model: the AR5416 descriptor's transmit
// words, transmit and receive status, the interrupt status, PCIe power
// save, the radio check and the AR9287 FIFO steps.  Expected words are the
// descriptor and register layouts of the chips written out here.
#include "drivers/wireless/ath11n/ath11n_family_bench.h"

namespace {

using namespace nimb;
using hw_test::bit;
using hw_test::table;

class ath11n_ar9002_bench : public hw_test::ath11n_family_bench {
protected:
	void SetUp() override {
		ath11n_family_bench::SetUp();
		chip(0x80);
	}

	void chip(uint32_t mac_version, uint16_t revision = 0) {
		family_chip(0x002a, mac_version, ar9002_mac_ops_attach);
		hw->hw_version.mac_revision = revision;
	}

	// The trigger level field (bits 4-9 of the TX DMA configuration).
	uint32_t trigger_level() { return model->reg(0x30) >> 4 & 0x3f; }

	uint32_t ds[24]{};
};

TEST_F(ath11n_ar9002_bench, attach_fills_the_mac_slots) {
	expect_attach_fills_slots(ath11n_ar9002_family);
	const ath11n_hw_operations& o = hw->ops;
	o.rx_enable(hw.get());
	EXPECT_EQ(model->reg(0x0008), 0x4u);
	o.desc_link_set(ds, 0x1234560);
	EXPECT_EQ(ds[0], 0x1234560u);
	EXPECT_EQ(o.desc_link_get(ds), &ds[0]);
}

// Word 1 the buffer; the first descriptor adds its length (and "more"
// unless it is also the last) to word 3; later ones clear word 2, the
// last copies the tries and rates (words 4-5) of the first, a middle one
// clears them; the status words 14-23 are cleared.
TEST_F(ath11n_ar9002_bench, tx_desc_fill_first_middle_last) {
	struct fill_case {
		bool first, last;
		uint32_t w2, w3, w4, w5;
	};
	const uint32_t pre2 = 0x11111111, pre3 = 3u << 20, pre4 = 0x22222222, pre5 = 0x33333333;
	const fill_case cases[] = {
		{ true, true, pre2, pre3 | 1500, pre4, pre5 },
		{ true, false, pre2, pre3 | 1500 | bit(12), pre4, pre5 },
		{ false, false, 0, 1500 | bit(12), 0, 0 },
		{ false, true, 0, 1500, 0x0f0f0000, 0x1b1b1b1b },
	};
	uint32_t first[24]{};
	first[4] = 0x0f0f0000;
	first[5] = 0x1b1b1b1b;
	for (const fill_case& c : cases) {
		SCOPED_TRACE(testing::Message() << c.first << c.last);
		for (uint32_t& w : ds)
			w = 0x44444444;
		ds[2] = pre2;
		ds[3] = pre3;
		ds[4] = pre4;
		ds[5] = pre5;
		hw->ops.tx_desc_fill(hw.get(), ds, 1500, c.first, c.last, first, 0xabcd0000, 0);
		EXPECT_EQ(ds[1], 0xabcd0000u);
		EXPECT_EQ(ds[2], c.w2);
		EXPECT_EQ(ds[3], c.w3);
		EXPECT_EQ(ds[4], c.w4);
		EXPECT_EQ(ds[5], c.w5);
		for (unsigned int i = 14; i < 24; i++)
			EXPECT_EQ(ds[i], 0u) << i;
		EXPECT_EQ(ds[0], 0x44444444u);
	}
}

// Word 2: length, virtual more fragments (12), power (16-21, at most 63),
// VEOL (23), interrupt request (29), key valid (30); word 3: key index
// (13-19), type (20-23), no ACK (24), extension only (27), extension and
// control (28); word 8: key type (26-27).  The AR9285 and AR9271 clear
// words 10-13.
TEST_F(ath11n_ar9002_bench, tx_desc_11n_fields) {
	struct n_case {
		uint32_t mac, len, type, power, keyix, keytype, flags;
		uint32_t w2, w3, w8;
		bool clears_10_13;
	};
	const n_case cases[] = {
		{ 0x80, 1504, 0, 63, 0xffffffff, 0, 0x10, 1504 | 63u << 16 | bit(29), 0, 0, false },
		{ 0x80, 100, 3, 80, 5, 2, 0x100 | 0x20 | 0x2 | 0x40 | 0x80,
		  100 | bit(12) | bit(23) | 63u << 16 | bit(30), 5u << 13 | 3u << 20 | bit(24) | bit(27) | bit(28),
		  2u << 26, false },
		{ 0xc0, 60, 4, 20, 127, 3, 0x10, 60 | 20u << 16 | bit(29) | bit(30), 127u << 13 | 4u << 20, 3u << 26,
		  true },
		{ 0x140, 60, 0, 0, 0xffffffff, 1, 0, 60, 0, 1u << 26, true },
	};
	for (const n_case& c : cases) {
		SCOPED_TRACE(c.mac);
		chip(c.mac);
		for (uint32_t& w : ds)
			w = 0x55555555;
		hw->ops.tx_desc_11n_set(hw.get(), ds, c.len, c.type, c.power, c.keyix, c.keytype, c.flags);
		EXPECT_EQ(ds[2], c.w2);
		EXPECT_EQ(ds[3], c.w3);
		EXPECT_EQ(ds[8], c.w8);
		for (unsigned int i = 10; i <= 13; i++)
			EXPECT_EQ(ds[i], c.clears_10_13 ? 0u : 0x55555555u) << i;
		EXPECT_EQ(ds[9], 0x55555555u);
	}
}

// Words 4-7 and 9 from the four series; the last descriptor gets words 4
// and 5 too; word 2 takes RTS (22) for the RTS flag, else CTS (31).
TEST_F(ath11n_ar9002_bench, tx_rate_scenario_words) {
	ath11n_rate_series series[4] = {
		{ 13, 0x1b, 100, 1, 0x1 | 0x2 },
		{ 2, 0x0b, 200, 3, 0x4 },
		{ 3, 0x0c, 300, 7, 0x8 },
		{ 4, 0x0d, 50, 5, 0x1 },
	};
	const uint32_t w4 = bit(15) | 13u << 16 | 2u << 20 | 3u << 24 | 4u << 28;
	const uint32_t w5 = 0x1b | 0x0bu << 8 | 0x0cu << 16 | 0x0du << 24;
	const uint32_t w6 = 100 | bit(15) | 200u << 16;
	const uint32_t w7 = 300 | 50u << 16 | bit(31);
	// Series 0: 40 MHz (bit 0), chains 1 (2-4); series 1: half GI (bit 6),
	// chains 3 (7-9); series 2: chains 7 (12-14); series 3: chains 5
	// (17-19); RTS/CTS rate 0x1b (20-27); STBC of series 2 (bit 30).
	const uint32_t w9 = bit(0) | 1u << 2 | bit(6) | 3u << 7 | 7u << 12 | 5u << 17 | 0x1bu << 20 | bit(30);
	struct flag_case {
		uint32_t flags, w2_bits;
	};
	const flag_case flag_cases[] = { { 0x4, bit(22) }, { 0x8, bit(31) }, { 0xc, bit(22) }, { 0, 0 } };
	for (const flag_case& f : flag_cases) {
		SCOPED_TRACE(f.flags);
		uint32_t last[24]{};
		for (uint32_t& w : ds)
			w = 0;
		ds[2] = 0x5dc | bit(22) | bit(31);
		hw->ops.tx_rate_scenario_set(hw.get(), ds, last, 1, 0x1b, 0, series, 4, f.flags);
		EXPECT_EQ(ds[2], 0x5dcu | f.w2_bits);
		EXPECT_EQ(ds[4], w4);
		EXPECT_EQ(ds[5], w5);
		EXPECT_EQ(ds[6], w6);
		EXPECT_EQ(ds[7], w7);
		EXPECT_EQ(ds[9], w9);
		EXPECT_EQ(last[4], w4);
		EXPECT_EQ(last[5], w5);
		EXPECT_EQ(last[6], 0u);
		EXPECT_EQ(last[9], 0u);
	}
}

// Word 3 bits 29 (more aggregate) and 30 (aggregate), word 8 bits 0-15
// (aggregate length) and 18-25 (pad delimiters); clear-destination-mask
// is word 2 bit 24.
TEST_F(ath11n_ar9002_bench, aggregation_and_clear_dest_mask_bits) {
	ds[3] = 0x5dc;
	ds[8] = 2u << 26;
	hw->ops.aggr_first_set(hw.get(), ds, 0x1234, 9);
	EXPECT_EQ(ds[3], 0x5dcu | bit(29) | bit(30));
	EXPECT_EQ(ds[8], 2u << 26 | 0x1234);
	expect_aggr_words(ds, 2, 3, 8);
}

// Word 15: OK 0, excessive retries 1, FIFO underrun 2, filtered 3, RTS
// fails 4-7, data fails 8-11, virtual retries 12-15, delimiter underrun
// 16, data underrun 17, configuration error 18, timer 19; word 23: done 0,
// sequence 1-12, TXOP 17, final rate 21-22, TID 28-31; word 14 bit 30
// block-ack; RSSI in words 14 and 19.  Status: 0x1 retries, 0x2 filtered,
// 0x4 FIFO, 0x8 TXOP, 0x10 timer, 0x20 acknowledged; flags 0x1 block-ack,
// 0x4 configuration, 0x8 data underrun, 0x10 delimiter underrun.
TEST_F(ath11n_ar9002_bench, tx_status_decode) {
	struct ts_case {
		const char* what;
		uint32_t w14, w15, w23;
		uint8_t status, flags;
		uint32_t raises;
	};
	const uint32_t done = bit(0);
	const ts_case cases[] = {
		{ "acknowledged", 0, bit(0), done, 0x20, 0, 0 },
		{ "acknowledged and excessive retries", 0, bit(0) | bit(1), done, 0x20, 0, 0 },
		{ "excessive retries", 0, bit(1), done, 0x1, 0, 0 },
		{ "filtered", 0, bit(3), done, 0x2, 0, 0 },
		{ "FIFO underrun", 0, bit(2), done, 0x4, 0, 1 },
		{ "retries before filtered", 0, bit(1) | bit(3), done, 0x1, 0, 0 },
		{ "timer and TXOP", 0, bit(0) | bit(19), done | bit(17), 0x20 | 0x10 | 0x8, 0, 0 },
		{ "configuration error", 0, bit(18), done, 0, 0x4, 0 },
		{ "data underrun", 0, bit(17), done, 0, 0x8, 1 },
		{ "delimiter underrun", 0, bit(16), done, 0, 0x10, 1 },
		{ "every underrun", 0, bit(2) | bit(16) | bit(17), done, 0x4, 0x18, 3 },
		{ "block-ack", bit(30), bit(0), done, 0x20, 0x1, 0 },
	};
	for (const ts_case& c : cases) {
		SCOPED_TRACE(c.what);
		model->set(0x30, 8u << 4);
		hw->tx_trig_level = 8;
		for (uint32_t& w : ds)
			w = 0;
		ds[14] = c.w14 | 10 | 20u << 8 | 30u << 16;
		ds[15] = c.w15 | 3u << 4 | 5u << 8 | 2u << 12;
		ds[16] = 0x12345678;
		ds[17] = 0xaaaa5555;
		ds[18] = 0x0000ffff;
		ds[19] = 11 | 21u << 8 | 31u << 16 | 40u << 24;
		ds[23] = c.w23 | 0x5a5u << 1 | 2u << 21 | 6u << 28;
		ath11n_tx_status ts{};
		ASSERT_EQ(hw->ops.tx_desc_process(hw.get(), ds, &ts), 0);
		EXPECT_EQ(ts.ts_status, c.status);
		EXPECT_EQ(ts.ts_flags, c.flags);
		EXPECT_EQ(trigger_level(), 8 + c.raises);
		EXPECT_EQ(ts.ts_seqnum, 0x5a5);
		EXPECT_EQ(ts.ts_tstamp, 0x12345678u);
		EXPECT_EQ(ts.ts_rateindex, 2);
		EXPECT_EQ(ts.tid, 6);
		EXPECT_EQ(ts.ts_shortretry, 3);
		EXPECT_EQ(ts.ts_longretry, 5);
		EXPECT_EQ(ts.ts_virtcol, 2);
		EXPECT_EQ(ts.ts_rssi_ctl[0], 10);
		EXPECT_EQ(ts.ts_rssi_ctl[2], 30);
		EXPECT_EQ(ts.ts_rssi_ext[1], 21);
		EXPECT_EQ(ts.ts_rssi, 40);
		EXPECT_EQ(ts.ba_low, c.flags & 0x1 ? 0xaaaa5555u : 0u);
		EXPECT_EQ(ts.ba_high, c.flags & 0x1 ? 0x0000ffffu : 0u);
	}
	for (uint32_t& w : ds)
		w = 0xffffffff;
	ds[23] = 0xfffffffe;
	ath11n_tx_status ts{};
	EXPECT_TRUE(error_is(hw->ops.tx_desc_process(hw.get(), ds, &ts), POSIX_EINPROGRESS));
}

// Receive status words 4-12: control RSSI (bytes 0-2 of word 4) and rate
// (byte 3); data length (word 5 bits 0-11), more (12); time stamp (6); GI
// and 20/40 (word 7 bits 0-1), rate on the first AR5416 revision (2-9),
// antenna (8-15); extension and combined RSSI (word 8); word 12: done 0,
// OK 1, CRC 2, decryption 3, PHY 4 (code 8-15), MIC 5, pre-delimiter CRC
// 6, key valid 8 (index 9-15), more aggregate 16, aggregate 17,
// post-delimiter CRC 18, decryption busy 30, key miss 31.
TEST_F(ath11n_ar9002_bench, rx_status_decode) {
	struct rs_case {
		const char* what;
		uint32_t mac;
		uint16_t revision;
		uint32_t w12;
		uint8_t status, phyerr, keyix, rate, flags;
		bool rssi_invalid;
	};
	const uint32_t done = bit(0), ok = bit(1);
	const rs_case cases[] = {
		{ "received OK", 0x80, 0, done | ok, 0, 0, 0xff, 0x1b, 0x4 | 0x8, false },
		{ "OK wins over CRC", 0x80, 0, done | ok | bit(2), 0, 0, 0xff, 0x1b, 0xc, false },
		{ "CRC first", 0x80, 0, done | bit(2) | bit(4) | bit(3) | bit(5), 0x1, 0, 0xff, 0x1b, 0xc, false },
		{ "PHY with its code", 0x80, 0, done | bit(4) | bit(3) | 0x16u << 8, 0x2, 0x16, 0xff, 0x1b, 0xc, false },
		{ "decryption before MIC", 0x80, 0, done | bit(3) | bit(5), 0x8, 0, 0xff, 0x1b, 0xc, false },
		{ "MIC", 0x80, 0, done | bit(5), 0x10, 0, 0xff, 0x1b, 0xc, false },
		{ "key miss", 0x80, 0, done | bit(31), 0x8, 0, 0xff, 0x1b, 0xc, false },
		{ "key index", 0x80, 0, done | ok | bit(8) | 0x45u << 9, 0, 0, 0x45, 0x1b, 0xc, false },
		{ "delimiter CRCs and busy", 0x80, 0, done | ok | bit(6) | bit(18) | bit(30), 0, 0, 0xff, 0x1b,
		  0xc | 0x10 | 0x20 | 0x40, true },
		{ "AR5416 revision 0 rate", 0x0d, 0, done | ok, 0, 0, 0xff, 0x0b, 0xc, false },
		{ "AR5416 revision 1 rate", 0x0d, 1, done | ok, 0, 0, 0xff, 0x1b, 0xc, false },
		{ "AR5418 revision 0 rate", 0x0c, 0, done | ok, 0, 0, 0xff, 0x0b, 0xc, false },
	};
	for (const rs_case& c : cases) {
		SCOPED_TRACE(c.what);
		chip(c.mac, c.revision);
		for (uint32_t& w : ds)
			w = 0;
		ds[4] = 5 | 6u << 8 | 7u << 16 | 0x1bu << 24;
		ds[5] = 1500 | bit(12);
		ds[6] = 0xcafe;
		ds[7] = 0x3 | 0x0bu << 2 | 0x04u << 8;
		ds[8] = 15 | 16u << 8 | 17u << 16 | 45u << 24;
		ds[12] = c.w12 | bit(16) | bit(17);
		ath11n_rx_status rs{};
		ASSERT_EQ(ath11n_mac_rx_desc_process(hw.get(), ds, &rs), 0);
		EXPECT_EQ(rs.rs_status, c.status);
		EXPECT_EQ(rs.rs_phyerr, c.phyerr);
		EXPECT_EQ(rs.rs_keyix, c.keyix);
		EXPECT_EQ(rs.rs_rate, c.rate);
		EXPECT_EQ(rs.rs_flags, c.flags);
		EXPECT_EQ(rs.rs_datalen, 1500);
		EXPECT_EQ(rs.rs_more, 1);
		EXPECT_EQ(rs.rs_tstamp, 0xcafeu);
		EXPECT_EQ(rs.rs_antenna, 0x04);
		EXPECT_EQ(rs.rs_isaggr, 1);
		EXPECT_EQ(rs.rs_moreaggr, 1);
		const int8_t invalid = static_cast<int8_t>(0x80);
		EXPECT_EQ(rs.rs_rssi, c.rssi_invalid ? invalid : 45);
		EXPECT_EQ(rs.rs_rssi_ctl[0], c.rssi_invalid ? invalid : 5);
		EXPECT_EQ(rs.rs_rssi_ctl[2], c.rssi_invalid ? invalid : 7);
		EXPECT_EQ(rs.rs_rssi_ext[0], c.rssi_invalid ? invalid : 15);
		EXPECT_EQ(rs.rs_rssi_ext[2], c.rssi_invalid ? invalid : 17);
	}
	ds[12] = 0xfffffffe;
	ath11n_rx_status rs{};
	EXPECT_TRUE(error_is(ath11n_mac_rx_desc_process(hw.get(), ds, &rs), POSIX_EINPROGRESS));
}

// Word 3 = size (bits 0-11) | interrupt request (13) for flag 0x20; the
// done bit cleared; words 4-23 cleared unless the chip sleeps by itself.
TEST_F(ath11n_ar9002_bench, rx_desc_setup) {
	struct setup_case {
		uint32_t size, flags, caps, w3;
		bool clears;
	};
	const setup_case cases[] = {
		{ 1926, 0, 0, 1926, true },
		{ 1926, 0x20, 0, 1926 | bit(13), true },
		{ 0x1abc, 0, 0x10, 0xabc, false },
	};
	for (const setup_case& c : cases) {
		SCOPED_TRACE(c.w3);
		hw->caps.hw_caps = c.caps;
		for (uint32_t& w : ds)
			w = 0x77777777;
		ar9002_rx_desc_setup(hw.get(), ds, c.size, c.flags);
		EXPECT_EQ(ds[0], 0x77777777u);
		EXPECT_EQ(ds[3], c.w3);
		EXPECT_EQ(ds[12], c.clears ? 0u : 0x77777776u);
		EXPECT_EQ(ds[4], c.clears ? 0u : 0x77777777u);
		EXPECT_EQ(ds[23], c.clears ? 0u : 0x77777777u);
	}
	hw->caps.hw_caps = 0;
}

class ath11n_ar9002_isr : public ath11n_ar9002_bench {
protected:
	void SetUp() override {
		ath11n_ar9002_bench::SetUp();
		isr_setup();
	}
};

// Secondary status 2 (0x8c) bits and the driver's bits they report.
TEST_F(ath11n_ar9002_isr, s2_mapping) {
	expect_s2_mapping({
		{ 0x1000000, 0x200000 },  { 0x20000000, 0x400000 }, { 0x4000000, 0x800000 },	{ 0x2000000, 0x2000000 },
		{ 0x800000, 0x20000000 }, { 0x400000, 0x10000000 }, { 0x40000000, 0x4000000 }, { 0x3ff, 0 } });
}

// Primary bits: the common set passes, any of 0x81000005 is receive, any
// of 0x5c0 transmit with the queues of S0 and S1 (0xc4, 0xc8, both
// halves); bit 28 reads the generic timers (0xd8: trigger bits 7-15,
// threshold bits 23-31, TIM timer bit 4).
TEST_F(ath11n_ar9002_isr, primary_status) {
	struct p_case {
		uint32_t isr, ints, txqs;
	};
	const p_case cases[] = {
		{ 0x1, 0x1, 0 },
		{ 0x4, 0x1, 0 },
		{ 0x80000000, 0x1, 0 },
		{ 0x1000000, 0x1000000 | 0x1, 0 },
		{ 0x2, 0x2, 0 },
		{ 0x40, 0x40, 0x1 | 0x2 | 0x200 },
		{ 0x100, 0x40, 0x1 | 0x2 | 0x200 },
		{ 0x400, 0x40, 0x1 | 0x2 | 0x200 },
		{ 0x800 | 0x1000 | 0x8000, 0x800 | 0x1000 | 0x8000, 0 },
		{ 0x80, 0x80 | 0x40, 0x1 | 0x2 | 0x200 },
		{ 0x10000000, 0x8000000 | 0x100, 0 },
	};
	model->set(0xc4, 0x00010001);
	model->set(0xc8, 0x02000002);
	model->set(0xd8, 0x12345678);
	for (const p_case& c : cases) {
		SCOPED_TRACE(c.isr);
		hw->intr_txqs = 0;
		primary(c.isr);
		uint32_t mask = 0;
		ASSERT_TRUE(hw->ops.isr_get(hw.get(), &mask));
		EXPECT_EQ(mask, c.ints);
		EXPECT_EQ(hw->intr_txqs, c.txqs);
	}
	EXPECT_EQ(hw->gen_timer_trigger, 0x5600u);
	EXPECT_EQ(hw->gen_timer_thresh, 0x1200u);
	// A chip that sleeps by itself has no TIM timer.
	hw->caps.hw_caps = 0x10;
	uint32_t mask = 0;
	ASSERT_TRUE(hw->ops.isr_get(hw.get(), &mask));
	EXPECT_EQ(mask, 0x8000000u);
	hw->caps.hw_caps = 0;
}

TEST_F(ath11n_ar9002_isr, nothing_pending_or_device_gone) {
	struct n_case {
		const char* what;
		uint32_t async, force_wake, isr, rac;
		bool result;
	};
	const n_case cases[] = {
		{ "device gone", 0x2, 1, 0x1, 0xffffffff, false },
		{ "no asynchronous cause", 0, 1, 0x1, 0x1, false },
		{ "RTC not on", 0x2, 0, 0x1, 0x1, false },
	};
	for (const n_case& c : cases) {
		SCOPED_TRACE(c.what);
		model->set(0x4038, c.async);
		model->set(0x704c, c.force_wake);
		model->set(0x80, c.isr);
		model->set(0xc0, c.rac);
		uint32_t mask = 0xdead;
		EXPECT_EQ(hw->ops.isr_get(hw.get(), &mask), c.result);
		EXPECT_EQ(mask, 0u);
	}
	// Without interrupts wanted the primary status is read as it is.
	hw->ier_wanted = 0;
	model->set(0x80, 0x1);
	model->set(0xc0, 0x1);
	uint32_t mask = 0;
	ASSERT_TRUE(hw->ops.isr_get(hw.get(), &mask));
	EXPECT_EQ(mask, 0x1u);
}

// Synchronous causes (0x4028 & 0x23f60): bits 0x60 are fatal; 0x1000
// resets the host interface (0x100 then 0 to 0x4000) and is fatal; the
// bits are written back to the cause register.
TEST_F(ath11n_ar9002_isr, synchronous_causes) {
	expect_sync_causes({ { 0x20, 0x40000000, false },
			     { 0x40, 0x40000000, false },
			     { 0x1000, 0x40000000, true },
			     { 0x100, 0, false } });
}

struct serdes_write {
	uint32_t reg, value;
};

// PCIe power save: the SerDes words (the SerDes array's rows from the
// AR9280 on), then the workaround register (0x4004) and the PM control
// bit 0x80000 of 0x4014.
TEST_F(ath11n_ar9002_bench, pcie_powersave_sequences) {
	const uint32_t rows[] = { 0x4040, 0x1111, 0x2222, 0x4044, 0x3333, 0x4444 };
	struct ps_case {
		const char* what;
		uint32_t mac;
		int restore, power_off;
		uint32_t waen, synth9, wa_before;
		std::vector<serdes_write> want;
	};
	const std::vector<serdes_write> old_serdes = {
		{ 0x4040, 0x9248fc00 }, { 0x4040, 0x24924924 }, { 0x4040, 0x28000039 }, { 0x4040, 0x53160824 },
		{ 0x4040, 0xe5980579 }, { 0x4040, 0x001defff }, { 0x4040, 0x1aaabe40 }, { 0x4040, 0xbe105554 },
		{ 0x4040, 0x000e3007 }, { 0x4044, 0 },
	};
	auto with = [](std::vector<serdes_write> a, std::initializer_list<serdes_write> b) {
		a.insert(a.end(), b);
		return a;
	};
	const ps_case cases[] = {
		{ "AR5416 power on", 0x0c, 0, 0, 0, 0, 0, with(old_serdes, { { 0x4004, 0x73f }, { 0x4014, 0x80000 } }) },
		{ "AR9280 power on", 0x80, 0, 0, 0, 1, 0,
		  { { 0x4040, 0x1111 }, { 0x4044, 0x3333 }, { 0x4004, 0x40073b }, { 0x4014, 0x80000 } } },
		{ "AR9285 power on, synthesizer 1", 0xc0, 1, 0, 0, 1, 0,
		  { { 0x4004, 0x4a050b | 0xc0 | 0x800000 }, { 0x4014, 0x80000 } } },
		{ "AR9271 power on", 0x140, 1, 0, 0, 0, 0, { { 0x4004, 0x4a050b }, { 0x4014, 0x80000 } } },
		{ "AR9287 power on, wake enable", 0x180, 1, 0, 0x4a0000 | 0x4000, 2, 0,
		  { { 0x4004, 0x4a0000 | 0xc0 }, { 0x4014, 0x80000 } } },
		{ "AR9280 power off", 0x80, 1, 1, 0x4000, 1, 0xff,
		  { { 0x4014, 0 }, { 0x4004, 0x3f | 0x4000 | 0x400000 } } },
		{ "AR9285 power off, synthesizer 1", 0xc0, 1, 1, 0, 1, 0x5, { { 0x4014, 0 }, { 0x4004, 0x5 | 0x800000 } } },
		{ "AR5416 power off", 0x0d, 1, 1, 0x1000, 1, 0xff, { { 0x4014, 0 }, { 0x4004, 0xff } } },
	};
	for (const ps_case& c : cases) {
		SCOPED_TRACE(c.what);
		chip(c.mac);
		hw->is_pciexpress = 1;
		hw->config.pcie_waen = c.waen;
		hw->ini_pcie_serdes = table(rows, 2, 3);
		model->set(0x7868, c.synth9);
		model->set(0x4004, c.wa_before);
		model->set(0x4014, c.power_off ? 0x80001 : 0x1);
		model->trace().clear();
		ath11n_ar9002_family.hw_ops_attach(hw.get());
		hw->ops.pcie_powersave_config(hw.get(), c.restore, c.power_off);
		std::vector<serdes_write> got;
		for (const auto& a : writes_to({ 0x4040, 0x4044, 0x4004, 0x4014 }))
			got.push_back({ a.offset, static_cast<uint32_t>(a.value) });
		ASSERT_EQ(got.size(), c.want.size());
		for (size_t i = 0; i < got.size(); i++) {
			EXPECT_EQ(got[i].reg, c.want[i].reg) << i;
			// The PM control register keeps its other bits.
			uint32_t want = c.want[i].reg == 0x4014 ? c.want[i].value | 0x1 : c.want[i].value;
			EXPECT_EQ(got[i].value, want) << i;
		}
	}
	hw->ini_pcie_serdes = {};
	expect_powersave_untouched(ar9002_pcie_powersave_config);
}

// The radio check: 7 to 0x9800, 0x7058 to 0x98d8, 0x10000 eight times to
// 0x9880, then the analog revision from 0x9c00: ((v >> 20) & 0xf0) |
// (v >> 28), bit-reversed.
TEST_F(ath11n_ar9002_bench, radio_claim) {
	struct claim_case {
		uint32_t read;
		bool ok;
		uint16_t revision;
	};
	const claim_case cases[] = {
		{ 0, true, 0xc0 },	     // revision 0 stands for 0xc0
		{ 0xbc000000, true, 0xd3 },  // 0xcb reversed
		{ 0xf0000000, true, 0xf0 },  // 0x0f reversed
		{ 0x30000000, true, 0xc0 },  // 0x03 reversed
		{ 0x2a000000, false, 0 },    // 0x45: analog revision 4 unknown
		{ 0x81000000, false, 0 },    // 0x18
		{ 0xd0000000, false, 0 },    // 0xb0
	};
	for (const claim_case& c : cases) {
		SCOPED_TRACE(c.read);
		model->set(0x9c00, c.read);
		model->trace().clear();
		hw->hw_version.analog_5ghz_revision = 0;
		int rc = ath11n_ar9002_family.radio_claim(hw.get());
		if (c.ok)
			EXPECT_EQ(rc, 0);
		else
			EXPECT_TRUE(error_is(rc, POSIX_EOPNOTSUPP));
		EXPECT_EQ(hw->hw_version.analog_5ghz_revision, c.revision);
		std::vector<hw_test::reg_access> w = model->writes();
		ASSERT_EQ(w.size(), 10u);
		EXPECT_EQ(w[0].offset, 0x9800u);
		EXPECT_EQ(w[0].value, 7u);
		EXPECT_EQ(w[1].offset, 0x98d8u);
		EXPECT_EQ(w[1].value, 0x7058u);
		for (size_t i = 2; i < 10; i++) {
			EXPECT_EQ(w[i].offset, 0x9880u);
			EXPECT_EQ(w[i].value, 0x10000u);
		}
	}
}

// AR9287 from revision 3: FIFO enable (0x8358 bit 0x400, 0xa200 bit 0x80,
// 0x8358 bit 31 cleared then set), FIFO settings and WEP aggregation; not
// on revision 2 nor on other chips.
TEST_F(ath11n_ar9002_bench, ar9287_fifo_steps_by_revision) {
	struct fifo_case {
		uint32_t mac;
		uint16_t revision;
		bool applies;
	};
	const fifo_case cases[] = { { 0x180, 2, false }, { 0x180, 3, true }, { 0x180, 4, true }, { 0xc0, 3, false } };
	for (const fifo_case& c : cases) {
		SCOPED_TRACE(testing::Message() << c.mac << " " << c.revision);
		chip(c.mac, c.revision);
		model->set(0x4024, 0x1);
		model->trace().clear();
		ath11n_ar9002_family.async_fifo_enable(hw.get());
		ath11n_ar9002_family.fifo_aggr_settings(hw.get());
		if (!c.applies) {
			EXPECT_TRUE(model->writes().empty());
			continue;
		}
		std::vector<hw_test::reg_access> w = writes_to({ 0x8358 });
		ASSERT_EQ(w.size(), 3u);
		EXPECT_EQ(w[0].value, 0x400u);
		EXPECT_EQ(w[1].value, 0x400u);
		EXPECT_EQ(w[2].value, 0x80000400u);
		const serdes_write want[] = {
			{ 0xa200, 0x80 },	 { 0x1030, 0x3ab },	 { 0x1070, 0x420 },	 { 0x10b0, 0xa5eb },
			{ 0x8014, 0x16001d56 }, { 0x801c, 0x12e00074 }, { 0x8264, 0x20000000 }, { 0x4024, 0x1 | 0xc0 },
			{ 0x8344, 0x20000 },
		};
		for (const serdes_write& r : want)
			EXPECT_EQ(model->reg(r.reg), r.value) << std::hex << r.reg;
	}
}

} // namespace
