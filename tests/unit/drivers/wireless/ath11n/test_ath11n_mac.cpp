// The Atheros 802.11n MAC on the model: the transmit queue's clamps and
// its register words, the trigger level, the interrupt masks and the
// pending checks.
#include <gtest/gtest.h>

#include "drivers/wireless/ath11n/ath11n_bench.h"
#include "drivers/wireless/ath11n/ath11n_mac.h"

namespace {

using namespace nimb;

// Each test starts from an attached and initialised hw on the register model. The base SetUp runs
// first; attach_initialised then brings the hardware up. Tests that need another chip overwrite
// hw_version.mac_version afterwards.
class ath11n_mac_bench : public hw_test::ath11n_bench {
protected:
	void SetUp() override {
		ath11n_bench::SetUp();
		attach_initialised({}, 0x002a, 0x80);
	}
};

// All ones asks for the default. AIFS then becomes 2 and CW max 1023 in the queue record, but CW
// min stays all ones there and is only resolved, to 15 in the first case, when the queue is reset.
constexpr uint32_t DEF = 0xffffffff;

// CW values round up to 2^n - 1 (at most 1024 before rounding), AIFS stops
// at 255, retry limits of 0 become 10 and stop at 15; the registers take
// 10 bits of CW and 4 of the short retry limit.
TEST_F(ath11n_mac_bench, queue_property_clamps) {
	struct clamp_case {
		uint32_t aifs, cwmin, cwmax;
		uint16_t shretry, lgretry;
		uint32_t want_aifs, want_cwmin, want_cwmax;
		uint16_t want_shretry, want_lgretry;
		// Word at 0x1040: CW min in bits 0-9, CW max from bit 10, AIFS from bit 20.
		uint32_t ifs_reg;
	};
	// The second case traced: CW min 16 rounds up to 31, CW max 1024 to 2047 and short retry 20
	// stops at 15. The record keeps 2047, but the register field holds only its low ten bits,
	// 0x3ff. In the third case CW max 5000 is first cut to 1024, so it also ends at 2047, and CW
	// min 0 becomes 1.
	const clamp_case cases[] = {
		{ DEF, DEF, DEF, 0, 0, 2, DEF, 0x3ff, 10, 10, 15 | 0x3ff << 10 | 2 << 20 },
		{ 3, 16, 1024, 20, 7, 3, 31, 2047, 15, 7, 31 | 0x3ff << 10 | 3 << 20 },
		{ 300, 0, 5000, 15, 16, 255, 1, 2047, 15, 15, 1 | 0x3ff << 10 | 255 << 20 },
		{ 0, 1, 100, 1, 1, 0, 1, 127, 1, 1, 1 | 127 << 10 },
		{ 7, 15, 2000, 9, 0, 7, 15, 2047, 9, 10, 15 | 0x3ff << 10 | 7 << 20 },
		{ 2, 1023, 512, 3, 3, 2, 1023, 1023, 3, 3, 1023 | 1023 << 10 | 2 << 20 },
	};
	for (const clamp_case& c : cases) {
		SCOPED_TRACE(c.cwmin);
		// A queue already in use refuses a second setup, so the record is emptied before each
		// case.
		hw->txq = {};
		ath11n_txq_info props{};
		props.tqi_aifs = c.aifs;
		props.tqi_cwmin = c.cwmin;
		props.tqi_cwmax = c.cwmax;
		props.tqi_shretry = c.shretry;
		props.tqi_lgretry = c.lgretry;
		ASSERT_EQ(ath11n_mac_txq_setup(hw.get(), ATH11N_TXQ_DATA, &props), 0);
		EXPECT_EQ(hw->txq.tqi_aifs, c.want_aifs);
		EXPECT_EQ(hw->txq.tqi_cwmin, c.want_cwmin);
		EXPECT_EQ(hw->txq.tqi_cwmax, c.want_cwmax);
		EXPECT_EQ(hw->txq.tqi_shretry, c.want_shretry);
		EXPECT_EQ(hw->txq.tqi_lgretry, c.want_lgretry);
		ASSERT_TRUE(ath11n_mac_txq_reset(hw.get(), 0));
		EXPECT_EQ(model->reg(0x1040), c.ifs_reg);
		EXPECT_EQ(model->reg(0x1080), 0x82000u | (c.want_shretry & 0xf));
	}
}

TEST_F(ath11n_mac_bench, queue_setup_release_and_reset_words) {
	ASSERT_EQ(ath11n_mac_txq_setup(hw.get(), ATH11N_TXQ_DATA, nullptr), 0);
	// The queue is in use now, and setting it up again fails instead of overwriting the record.
	EXPECT_EQ(ath11n_mac_txq_setup(hw.get(), ATH11N_TXQ_DATA, nullptr), -1);
	EXPECT_EQ(hw->txq.tqi_qflags, 0xbu);
	// A B-mode channel's default CW min is 31.
	hw->curchan = channel(0, 2412, 0xa0, 0xa0);
	// These fields are put straight into the record, so the reset alone has to turn them into
	// register words.
	hw->txq.tqi_cbr_period = 0x1234;
	hw->txq.tqi_cbr_overflow_limit = 2;
	hw->txq.tqi_ready_time = 0x55;
	hw->txq.tqi_burst_time = 0x77;
	// Added to the default flags 0xb, which stay set.
	hw->txq.tqi_qflags |= 0x40 | 0x10 | 0x80;
	hw->txq.tqi_intr_flags = 1;
	ASSERT_TRUE(ath11n_mac_txq_reset(hw.get(), 0));
	EXPECT_EQ(model->reg(0x1040), 31u | 0x3ff << 10 | 2 << 20);
	EXPECT_EQ(model->reg(0x09c0), 0x800u | 0x1 | 0x100 | 0x200);
	// 0x200000 is already contained in 0x240000, so the whole word is 0x241302.
	EXPECT_EQ(model->reg(0x1100), 0x1102u | 0x200000 | 0x200 | 0x240000);
	EXPECT_EQ(model->reg(0x08c0), 0x1234u | 2u << 24);
	EXPECT_EQ(model->reg(0x0900), 0x55u | 0x1000000);
	EXPECT_EQ(model->reg(0x10c0), 0x77u | 0x100000);
	// TX-OK, descriptor and underrun interrupts of queue 0.
	EXPECT_EQ(model->reg(0xa4), 0x1u | 0x1u << 16);
	EXPECT_EQ(model->reg(0xa8), 0x1u);
	EXPECT_EQ(model->reg(0xac), 0x1u);

	// Release works once and clears the queue's bits from the three interrupt masks; after that
	// the queue counts as unused, so a second release and a change of properties both fail.
	EXPECT_TRUE(ath11n_mac_txq_release(hw.get(), 0));
	EXPECT_FALSE(ath11n_mac_txq_release(hw.get(), 0));
	EXPECT_EQ(model->reg(0xa4), 0u);
	EXPECT_EQ(model->reg(0xa8), 0u);
	EXPECT_EQ(model->reg(0xac), 0u);
	ath11n_txq_info props{};
	EXPECT_FALSE(ath11n_mac_txq_props_set(hw.get(), 0, &props));
	// Only queue 0 has a record.
	EXPECT_FALSE(ath11n_mac_txq_reset(hw.get(), 1));
}

TEST_F(ath11n_mac_bench, trigger_level) {
	struct trigger_case {
		uint32_t max;
		uint16_t level;
		// The level as the chip holds it, kept equal to the driver's own copy in
		// hw->tx_trig_level.
		uint32_t reg_level;
		bool increase;
		bool changed;
		uint32_t want_level;
	};
	const trigger_case cases[] = {
		{ 63, 63, 63, true, false, 63 },
		{ 31, 31, 31, true, false, 31 },
		{ 63, 8, 8, true, true, 9 },
		{ 63, 8, 8, false, true, 7 },
		{ 63, 1, 1, false, false, 1 },
		{ 31, 30, 30, true, true, 31 },
	};
	for (const trigger_case& c : cases) {
		SCOPED_TRACE(c.level);
		hw->config.max_txtrig_level = static_cast<uint8_t>(c.max);
		hw->tx_trig_level = c.level;
		// The level sits from bit 4 up, and the 0x5 below it must survive the update: raising 8 to
		// 9 turns 0x85 into 0x95.
		model->set(0x30, 0x5 | c.reg_level << 4);
		model->trace().clear();
		// The result tells whether the level moved. Lowering from 1 leaves it at 1 and returns
		// false, though the register is still accessed.
		EXPECT_EQ(ath11n_mac_tx_trigger_update(hw.get(), c.increase), c.changed);
		EXPECT_EQ(hw->tx_trig_level, c.want_level);
		EXPECT_EQ(model->reg(0x30), 0x5 | c.want_level << 4);
		bool touched = false;
		for (const auto& a : model->trace())
			touched = touched || a.offset == 0x30;
		// At the maximum nothing is read or written.
		EXPECT_EQ(touched, c.level < c.max);
	}
}

TEST_F(ath11n_mac_bench, interrupt_masks) {
	struct mask_case {
		const char* what;
		uint32_t mac_version;
		uint32_t rx_mit, tx_mit;
		uint32_t ints;
		uint32_t primary, s2;
		bool s5_tim;
	};
	// Bit 31 means different things on the two sides: in the request it is the global enable, in
	// the primary mask it belongs to receive mitigation. So request 0x1 gives 0x7 on the AR9300
	// without mitigation, but 0x81000005 with it, each plus 0x10000000.
	const mask_case cases[] = {
		{ "driver mask, AR9280", 0x80, 1, 0, 0xc0000071, 0x30 | 0x40 | 0x100 | 0x81000000 | 0x10000000, 0, false },
		{ "driver mask, AR9300", 0x1c0, 1, 0, 0xc0000071, 0x30 | 0x40 | 0x100 | 0x81000005 | 0x10000000, 0, false },
		{ "no mitigation, AR9300", 0x1c0, 0, 0, 0x1, 0x7 | 0x10000000, 0, false },
		// With mitigation the AR9003 family takes no receive-descriptor
		// interrupt.
		{ "receive descriptor, AR9300", 0x1c0, 1, 0, 0x1 | 0x2, 0x81000005 | 0x10000000, 0, false },
		{ "receive descriptor, AR9280", 0x80, 1, 0, 0x1 | 0x2, 0x2 | 0x81000000 | 0x10000000, 0, false },
		{ "transmit mitigation", 0x80, 0, 1, 0x40, 0x40080000 | 0x100, 0, false },
		{ "beacon timers", 0x80, 0, 0, 0x200000 | 0x400000 | 0x800000 | 0x2000000 | 0x4000000 | 0x100,
		  0x800000, 0x1000000 | 0x20000000 | 0x4000000 | 0x2000000 | 0x40000000, true },
		{ "time-outs", 0x80, 0, 0, 0x20000000 | 0x10000000 | 0x8000000, 0x800000 | 0x10000000, 0x800000 | 0x400000, false },
	};
	for (const mask_case& c : cases) {
		SCOPED_TRACE(c.what);
		hw->hw_version.mac_version = c.mac_version;
		hw->config.rx_intr_mitigation = c.rx_mit;
		hw->config.tx_intr_mitigation = c.tx_mit;
		// With these queue masks a transmit request (0x40) also brings in 0x100; the zero
		// descriptor and end-of-list masks add nothing.
		hw->txok_interrupt_mask = 1;
		hw->txerr_interrupt_mask = 1;
		hw->txdesc_interrupt_mask = 0;
		hw->txeol_interrupt_mask = 0;
		// A bit already held for 0xac, which has to survive next to the bits each request adds.
		hw->imrs2 = 0x1;
		hw->imask = c.ints;
		hw->ier_wanted = 1;
		// Set beforehand so that the call is seen to clear it wherever the request does not need
		// it.
		model->set(0xb8, 0x10);
		ath11n_mac_interrupts_set(hw.get(), c.ints);
		EXPECT_EQ(model->reg(0xa0), c.primary);
		EXPECT_EQ(model->reg(0xac), 0x1 | c.s2);
		EXPECT_EQ(model->reg(0xb8), c.s5_tim ? 0x10u : 0u);
		// Only the request's global bit decides 0x403c and 0x402c; 0x24 is expected to read 1 with
		// or without it.
		bool global = c.ints & 0x80000000;
		EXPECT_EQ(model->reg(0x403c), global ? 0x2u : 0u);
		EXPECT_EQ(model->reg(0x402c), global ? 0x23f60u : 0u);
		EXPECT_EQ(model->reg(0x24), 1u);
	}
}

TEST_F(ath11n_mac_bench, pending_interrupts) {
	struct pending_case {
		uint32_t ier, async, sync;
		bool pending;
	};
	// The last row reports pending with both causes zero, because ier_wanted is 0.
	const pending_case cases[] = {
		{ 1, 0x2, 0, true },
		{ 1, 0, 0x20, true },
		{ 1, 0, 0, false },
		// A device gone (all ones) falls through to the other cause.
		{ 1, 0xffffffff, 0, false },
		{ 1, 0xffffffff, 0x40, true },
		{ 1, 0, 0xffffffff, false },
		{ 0, 0, 0, true },
	};
	for (const pending_case& c : cases) {
		hw->ier_wanted = c.ier;
		model->set(0x4038, c.async);
		model->set(0x4028, c.sync);
		EXPECT_EQ(ath11n_mac_intr_pending(hw.get()), c.pending) << c.async << " " << c.sync;
	}
}

TEST_F(ath11n_mac_bench, transmit_pending_and_dma_controls) {
	// The pending count of queue q is read at 0x0a00 + 4 * q, here for queue 2.
	model->set(0x0a08, 2);
	EXPECT_EQ(ath11n_mac_tx_pending(hw.get(), 2), 2u);
	// With no frames counted, a queue whose bit is still set in 0x0840 is reported as one pending;
	// queue 5 has neither and gives 0.
	model->set(0x0840, 1u << 4);
	EXPECT_EQ(ath11n_mac_tx_pending(hw.get(), 4), 1u);
	EXPECT_EQ(ath11n_mac_tx_pending(hw.get(), 5), 0u);
	ath11n_mac_tx_buf_put(hw.get(), 0, 0x1000);
	EXPECT_EQ(model->reg(0x800), 0x1000u);
	ath11n_mac_rx_buf_put(hw.get(), 0x2000);
	EXPECT_EQ(model->reg(0xc), 0x2000u);

	// The argument goes in as a mask and comes back as the queues that interrupted: 0x5 & 0x1
	// gives 0x1, and those bits are taken out of intr_txqs, leaving 0x4.
	hw->intr_txqs = 0x5;
	uint32_t q = 0x1;
	ath11n_mac_tx_intr_queues(hw.get(), &q);
	EXPECT_EQ(q, 0x1u);
	EXPECT_EQ(hw->intr_txqs, 0x4u);

	ath11n_mac_pcu_receive_stop(hw.get());
	EXPECT_EQ(model->reg(0x8048), 0x2000020u);
	ath11n_mac_pcu_receive_start(hw.get(), false);
	EXPECT_EQ(model->reg(0x8048), 0u);
	EXPECT_TRUE(model->trace_has_writes({ hw_test::ath11n_model::marker("ani_reset"), { 0x8048, 4, true, 0 } }));

	// Starts true to show that a normal stop writes false.
	bool reset_needed = true;
	EXPECT_TRUE(ath11n_mac_rx_dma_stop(hw.get(), &reset_needed));
	EXPECT_FALSE(reset_needed);
	EXPECT_EQ(model->reg(0x8100), 0x58u);
	// Receive DMA that never stops: given up after 1000 polls, unless the
	// receive state machine sits at 0x1c0 twice in a row (then a reset is
	// needed).
	model->rx_dma_never_stops = true;
	model->trace().clear();
	EXPECT_FALSE(ath11n_mac_rx_dma_stop(hw.get(), &reset_needed));
	size_t polls = 0;
	for (const auto& a : model->trace())
		polls += !a.write && a.offset == 0x0008;
	EXPECT_EQ(polls, 1000u);
	// The 0x0 breaks the run, so only the third and fourth values make two in a row; the fourth
	// counts as 0x1c0 despite its 0x800 bit.
	model->obs_bus_reads = { 0x1c0 | 0x3, 0x0, 0x1c0, 0x1c0 | 0x800 };
	model->trace().clear();
	// True here although receive DMA never stopped: the caller must also look at reset_needed.
	EXPECT_TRUE(ath11n_mac_rx_dma_stop(hw.get(), &reset_needed));
	EXPECT_TRUE(reset_needed);
	// All four values were used, so the stop did not give up before the second match in a row.
	EXPECT_TRUE(model->obs_bus_reads.empty());
}

} // namespace
