// Reset, power states and channel programming of the Atheros 802.11n chips
// on the model: the three reset types and the power modes as register
// sequences, the full reset and the fast channel change compared with the
// documented order, the rules that turn a fast change into a full reset,
// the time-outs of the global settings, and every wait bounded.
#include <gtest/gtest.h>

#include <vector>

#include "core/errno.h"
#include "drivers/wireless/ath11n/ath11n_bench.h"
#include "drivers/wireless/ath11n/ath11n_hw.h"

namespace {

using namespace nimb;
using hw_test::ath11n_model;
using hw_test::ath11n_model_chip;
using hw_test::reg_access;

// Drives resets, power changes and channel changes on a register model and checks the recorded
// trace. Expected traces are built from register writes and call markers, so chip accesses and
// calls of the family routines are compared in one common order. Short sequences are compared
// write for write, whereas the long reset is checked for given steps in order, with others allowed
// in between. Settings and planted registers belong after attaching and before the call under
// test, and a test that changes channel twice clears the trace to see just the second change.
reg_access W(uint32_t offset, uint32_t value) { return { offset, 4, true, value }; }
// The marker is an entry in the same trace as the register writes, which is what lets one list
// state that a call falls between two writes.
reg_access CALL(const char* name) { return ath11n_model::marker(name); }

class ath11n_reset_bench : public hw_test::ath11n_bench {
protected:
	// Walks the log in the outer loop, so the result keeps the order of the writes whatever the
	// order of `offsets`. An offset listed twice would return its writes twice.
	std::vector<reg_access> writes_to(std::initializer_list<uint32_t> offsets) const {
		std::vector<reg_access> out;
		for (const reg_access& a : model->writes()) {
			for (uint32_t o : offsets)
				if (a.width && a.offset == o)
					out.push_back(a);
		}
		return out;
	}
	bool wrote(uint32_t offset) const {
		for (const reg_access& a : model->writes())
			if (a.width && a.offset == offset)
				return true;
		return false;
	}
	// The size check returns from this helper before the loop could index past the shorter list;
	// the calling test carries on after it. Only offset and value are compared.
	static void expect_same(const std::vector<reg_access>& got, const std::vector<reg_access>& want) {
		ASSERT_EQ(got.size(), want.size());
		for (size_t i = 0; i < got.size(); i++) {
			EXPECT_EQ(got[i].offset, want[i].offset) << i;
			EXPECT_EQ(got[i].value, want[i].value) << i;
		}
	}
};

// Bit 0x4000 is part of this value, so the AR9300 sleep sequence can show it being cleared:
// 0x24100 becomes 0x20100.
constexpr uint32_t WA = 0x24000 | 0x0100;

// Every write of the three reset types, from the documented steps.
TEST_F(ath11n_reset_bench, reset_types_write_the_documented_sequences) {
	struct reset_case {
		const char* what;
		uint32_t mac_version;
		bool ar9100;
		uint32_t type;
		uint32_t sync_cause;
		std::vector<reg_access> writes;
	};
	// The value written to 0x7000 tells the types apart: 1 for warm, 3 for cold. A power-on reset
	// toggles 0x7040 and then goes through the warm steps. Cause bits 0x1000 or 0x2000 in 0x4028
	// add the write of 0 to 0x402c and bit 0x100 in 0x4000. The AR9280 also sets bit 0 there and
	// the AR9300 doesn't, hence 0x101 against 0x100. The AR9100 has these registers from 0x20000
	// up.
	const reset_case cases[] = {
		{ "AR9280 power-on", 0x80, false, ATH11N_RESET_POWER_ON, 0,
		  { W(0x704c, 3), W(0x704c, 3), W(0x4000, 1), W(0x7040, 0), W(0x4000, 0), W(0x7040, 1),
		    W(0x704c, 3), W(0x4000, 1), W(0x7000, 1), W(0x7000, 0), W(0x4000, 0) } },
		{ "AR9300 power-on", 0x1c0, false, ATH11N_RESET_POWER_ON, 0,
		  { W(0x4004, WA), W(0x704c, 3), W(0x4004, WA), W(0x704c, 3), W(0x7040, 0), W(0x7040, 1),
		    W(0x4004, WA), W(0x704c, 3), W(0x7000, 1), W(0x7000, 0), W(0x4000, 0) } },
		{ "AR9280 warm", 0x80, false, ATH11N_RESET_WARM, 0,
		  { W(0x704c, 3), W(0x704c, 3), W(0x4000, 1), W(0x7000, 1), W(0x7000, 0), W(0x4000, 0) } },
		{ "AR9280 cold after a bus time-out", 0x80, false, ATH11N_RESET_COLD, 0x3000,
		  { W(0x704c, 3), W(0x704c, 3), W(0x402c, 0), W(0x4000, 0x101), W(0x7000, 3), W(0x7000, 0), W(0x4000, 0) } },
		{ "AR9300 cold after a bus time-out", 0x1c0, false, ATH11N_RESET_COLD, 0x1000,
		  { W(0x4004, WA), W(0x704c, 3), W(0x4004, WA), W(0x704c, 3), W(0x402c, 0), W(0x4000, 0x100), W(0x7000, 3),
		    W(0x7000, 0), W(0x4000, 0) } },
		{ "AR9100 cold", 0x14, true, ATH11N_RESET_COLD, 0,
		  { W(0x2004c, 3), W(0x20038, 2), W(0x2004c, 3), W(0x20000, 0xf), W(0x20000, 0) } },
		{ "AR9100 power-on", 0x14, true, ATH11N_RESET_POWER_ON, 0,
		  { W(0x2004c, 3), W(0x2004c, 3), W(0x20040, 0), W(0x20040, 1), W(0x20038, 2), W(0x2004c, 3), W(0x20000, 1),
		    W(0x20000, 0) } },
	};
	for (const reset_case& c : cases) {
		SCOPED_TRACE(c.what);
		ath11n_model_chip chip;
		chip.ar9100_rtc = c.ar9100;
		attach_initialised(chip, 0x002a, c.mac_version);
		// Has to be set before the reset, because the AR9300 sequences write this value to 0x4004
		// ahead of their other steps.
		hw->wa_reg_value = WA;
		// Planted values don't appear in the write log, so the exact comparison below sees the
		// reset's own writes only.
		model->set(0x4028, c.sync_cause);
		ASSERT_TRUE(ath11n_hw_reset_reg_set(hw.get(), c.type));
		expect_same(model->writes(), c.writes);
		// The context is dropped before the model that its register accesses go to, and the next
		// case starts with new ones.
		hw.reset();
		model.reset();
	}
}

TEST_F(ath11n_reset_bench, resets_that_never_finish_are_bounded) {
	attach_initialised({}, 0x002a, 0x80);
	model->reset_control_stuck = true;
	EXPECT_FALSE(ath11n_hw_reset_reg_set(hw.get(), ATH11N_RESET_WARM));
	// 100 ms of 10 us polls.
	size_t polls = 0;
	// Adds 1 for each read of 0x7000. Reads are in the full trace but not in `writes()`.
	for (const reg_access& a : model->trace())
		polls += !a.write && a.offset == 0x7000;
	EXPECT_EQ(polls, 10000u);
	// Released again so that the next failure comes from the clock that never reports on, not from
	// the stuck reset bits.
	model->reset_control_stuck = false;

	model->rtc_never_on = true;
	EXPECT_FALSE(ath11n_hw_reset_reg_set(hw.get(), ATH11N_RESET_POWER_ON));
	EXPECT_FALSE(ath11n_hw_reset_reg_set(hw.get(), 3));
}

// The AR9485's PLL measurement: bits 3-22 of 0x16188 once 0x1618c has bit
// 3; a done bit that never comes ends in ETIMEDOUT.
TEST_F(ath11n_reset_bench, pll_measurement_is_bounded) {
	attach_initialised({}, 0x0032, 0x240);
	// The three bits below the field are all ones, so a result taken without the right shift would
	// not equal 0x12345.
	model->set(0x16188, 0x12345 << 3 | 0x7);
	uint32_t value = 0;
	EXPECT_TRUE(error_is(ath11n_hw_pll_measure(hw.get(), &value), POSIX_ETIMEDOUT));
	// On a time-out the caller's variable is left as it was.
	EXPECT_EQ(value, 0u);
	// The measurement is started by writing the register first with bit 30 clear and then with it
	// set, all other bits unchanged.
	EXPECT_TRUE(model->trace_has_writes({ W(0x16188, 0x12345 << 3 | 0x7), W(0x16188, 0x40000000 | 0x12345 << 3 | 0x7) }));
	// Now the done bit is present. Bit 30, still set from the start, lies above bits 3-22 and must
	// not show up in the result.
	model->set(0x1618c, 0x8);
	EXPECT_EQ(ath11n_hw_pll_measure(hw.get(), &value), 0);
	EXPECT_EQ(value, 0x12345u);
}

TEST_F(ath11n_reset_bench, full_sleep_sequences) {
	struct sleep_case {
		const char* what;
		uint32_t mac_version;
		std::vector<reg_access> writes;
	};
	// Only the AR9280 and the AR9300 write 0 to 0x7040 here. The AR9300 has no write to 0x4000 and
	// instead ends by clearing bit 0x4000 in 0x4004.
	const sleep_case cases[] = {
		{ "AR9280", 0x80, { W(0x8004, 0x40000), W(0x704c, 2), W(0x4000, 0x101), W(0x7040, 0) } },
		{ "AR5416", 0x0d, { W(0x8004, 0x40000), W(0x704c, 2), W(0x4000, 0x101) } },
		{ "AR9271", 0x140, { W(0x8004, 0x40000), W(0x704c, 2), W(0x4000, 0x101) } },
		{ "AR9300", 0x1c0, { W(0x8004, 0x40000), W(0x704c, 2), W(0x7040, 0), W(0x4004, WA & ~0x4000u) } },
	};
	for (const sleep_case& c : cases) {
		SCOPED_TRACE(c.what);
		attach_initialised({}, 0x002a, c.mac_version);
		hw->wa_reg_value = WA;
		// The chip starts with wake forced (3); the expected 2 is that value with bit 0 cleared.
		model->set(0x704c, 3);
		ASSERT_TRUE(ath11n_hw_power_set(hw.get(), ATH11N_POWER_FULL_SLEEP));
		expect_same(model->writes(), c.writes);
		EXPECT_EQ(hw->chip_fullsleep, 1u);
		EXPECT_EQ(hw->power_mode, ATH11N_POWER_FULL_SLEEP);
		hw.reset();
		model.reset();
	}
}

TEST_F(ath11n_reset_bench, waking_a_chip_that_was_shut_down) {
	attach_initialised({}, 0x002a, 0x80);
	// Set by hand, since a request for the mode already recorded returns without looking at the
	// chip.
	hw->power_mode = ATH11N_POWER_FULL_SLEEP;
	// A zero here is what makes waking begin with a power-on reset instead of simply forcing wake.
	model->set(0x7040, 0);
	model->trace().clear();
	ASSERT_TRUE(ath11n_hw_power_set(hw.get(), ATH11N_POWER_AWAKE));
	// Power-on reset, the PLL without a channel, then force wake until on.
	EXPECT_TRUE(model->trace_has_writes({ W(0x7040, 0), W(0x7040, 1), W(0x7000, 1), W(0x7000, 0), CALL("pll_control_compute"),
					      W(0x7014, hw_test::PLL_WORD), W(0x7048, 2), W(0x704c, 3), W(0x8004, 0) }));
	EXPECT_EQ(hw->power_mode, ATH11N_POWER_AWAKE);

	// The mode in force: nothing happens, even though the chip lost power.
	model->set(0x7040, 0);
	model->trace().clear();
	EXPECT_TRUE(ath11n_hw_power_set(hw.get(), ATH11N_POWER_AWAKE));
	// The whole trace is empty, reads included: the decision rests on `power_mode` alone. Code
	// that suspects a power loss has to change the recorded mode first.
	EXPECT_TRUE(model->trace().empty());
	// Network sleep is refused before any register access.
	EXPECT_FALSE(ath11n_hw_power_set(hw.get(), ATH11N_POWER_NETWORK_SLEEP));
	EXPECT_TRUE(model->trace().empty());
}

TEST_F(ath11n_reset_bench, waking_gives_up_after_200_polls) {
	attach_initialised({}, 0x002a, 0x80);
	hw->power_mode = ATH11N_POWER_FULL_SLEEP;
	model->rtc_never_on = true;
	EXPECT_FALSE(ath11n_hw_power_set(hw.get(), ATH11N_POWER_AWAKE));
	// One write that forces wake, then one more for each of the 200 polls.
	EXPECT_EQ(writes_to({ 0x704c }).size(), 201u);
	// The mode is taken even so.
	EXPECT_EQ(hw->power_mode, ATH11N_POWER_AWAKE);
	// Needed again because the failed attempt recorded the awake mode; otherwise the wake-up
	// inside the reset would return at once and the expected EIO wouldn't come from it.
	hw->power_mode = ATH11N_POWER_FULL_SLEEP;
	EXPECT_TRUE(error_is(ath11n_hw_reset(hw.get(), channel(0, 2412, 0xc0, 0xc0), nullptr, false), POSIX_EIO));
}

// Six different bytes make the byte order visible: the first four appear in 0x8000 as 0x127f0300,
// the last two in the low half of 0x8004 as 0x5634.
const uint8_t MAC[6] = { 0x00, 0x03, 0x7f, 0x12, 0x34, 0x56 };

// Adds a chip set up with recognisable values that come back in the expected lists: the all-ones
// mask in 0x80e0 and 0x80e4, `misc_mode` in 0x8120 and the trigger level 8 in 0x4080 or 0x4088.
class ath11n_channel_bench : public ath11n_reset_bench {
protected:
	// An AR9287 on PCI Express, awake, with its MAC address.
	void chip(uint32_t mac_version = 0x180) {
		attach_initialised({}, 0x002e, mac_version);
		memcpy(hw->common.mac_address, MAC, 6);
		memset(hw->common.bssid_mask, 0xff, 6);
		hw->misc_mode = 0x4;
		hw->tx_trig_level = 8;
		model->set(0x704c, 3);
	}
};

// The full reset's writes and calls in the documented order, on a
// 2.4 GHz G channel (OFDM, clock 44 MHz).
TEST_F(ath11n_channel_bench, full_reset_follows_the_documented_order) {
	chip();
	ath11n_channel* c = channel(0, 2412, 0xc0, 0xc0);
	ASSERT_EQ(ath11n_hw_reset(hw.get(), c, nullptr, false), 0);
	// Register 0x8004 grows step by step, with bit 28 and later bit 29 added while the address in
	// the low half is kept. Each of the ten queues gets its own bit, 1 << q, at 0x1000 + 4 * q.
	// 0x8014 is written twice because its two halves are set one after the other: first 64 * 44 =
	// 2816 in the low half, then the same value in the upper half as well. 0x2c is filled the same
	// way, 500 below and 2000 above.
	const std::vector<reg_access> order = {
		CALL("phy_mark_inactive"),
		// warm reset
		W(0x704c, 3), W(0x4000, 1), W(0x7000, 1), W(0x7000, 0), W(0x4000, 0),
		CALL("pll_control_compute"), W(0x7014, hw_test::PLL_WORD), W(0x7048, 2), CALL("rf_mode_set"),
		W(0x4054, 0x20000), CALL("async_fifo_enable"), CALL("ini_process"),
		W(0x8060, 0xc7ff0000), CALL("delta_slope_set"), CALL("spur_mitigate"), CALL("board_values_set"),
		W(0x8000, 0x127f0300), W(0x8004, 0x88805634), W(0x80e0, 0xffffffff), W(0x80e4, 0xffff), W(0x8058, 1),
		W(0x8008, 0), W(0x800c, 0), W(0x80, 0xffffffff), W(0x8018, 0x700), W(0x8004, 0x98805634),
		CALL("rf_set_frequency"),
		W(0x1000, 0x1), W(0x1004, 0x2), W(0x1008, 0x4), W(0x100c, 0x8), W(0x1010, 0x10), W(0x1014, 0x20),
		W(0x1018, 0x40), W(0x101c, 0x80), W(0x1020, 0x100), W(0x1024, 0x200),
		// interrupt masks after reset: receive mitigation, no transmit mitigation
		W(0xa0, 0x924 | 0x81000000 | 0x40), W(0xac, 0), W(0x4028, 0xffffffff), W(0x402c, 0x23f60), W(0x4034, 0),
		// global settings: slot 20 us, ACK and CTS 64 us, at 44 clocks per us
		W(0x8120, 0x4), W(0x1070, 20 * 44), W(0x8014, 64 * 44), W(0x8014, 64 * 44 | (64 * 44) << 16),
		CALL("fifo_aggr_settings"),
		W(0x8004, 0xb8805634), W(0x4024, 0x4), W(0x30, 0x5), W(0x30, 0x85), W(0x34, 0x5), W(0x8114, 0x200),
		W(0x8340, 0x700), W(0x4080, 8), W(0x2c, 500), W(0x2c, 2000u << 16 | 500),
		CALL("baseband_init"), CALL("cal_init"), W(0x1f04, 3),
	};
	EXPECT_TRUE(model->trace_has_writes(order));
	EXPECT_EQ(hw->curchan, c);
	EXPECT_EQ(hw->common.clock_rate, 44u);
	EXPECT_EQ(hw->chip_fullsleep, 0u);
	EXPECT_EQ(hw->sw_mgmt_crypto, 0u);
	// No current channel before: no noise-floor reading.
	EXPECT_FALSE(model->trace_has_writes({ CALL("getnf") }));
}

// The AR9003 family's own steps of the full reset, in order, and the older
// chips' steps it leaves out.
TEST_F(ath11n_channel_bench, ar9003_full_reset_steps) {
	chip(0x1c0);
	hw->wa_reg_value = WA;
	hw->common.rx_buffer_size = 1974;
	hw->caps.rx_status_len = 48;
	ath11n_channel* c = channel(0, 5180, 0x140, 0x140);
	ASSERT_EQ(ath11n_hw_reset(hw.get(), c, nullptr, false), 0);
	// The family uses 0x405c and 0x4088 where the AR9287 uses 0x4054 and 0x4080. The time-out is
	// 36 us * 40 = 1440 clocks in each half of 0x8014.
	const std::vector<reg_access> order = {
		CALL("phy_mark_inactive"), W(0x4004, WA), W(0x704c, 3), W(0x7000, 1), W(0x7000, 0), W(0x4000, 0),
		W(0x405c, 0x20000), CALL("ini_process"), W(0x8060, 0xc7ff0000), CALL("rf_set_frequency"),
		// receive mitigation: 0x1 and 0x81000000
		W(0xa0, 0x924 | 0x81000001 | 0x40), W(0xac, 0), W(0x4028, 0xffffffff), W(0x402c, 0x23f60), W(0x4034, 0),
		W(0x40d4, 0), W(0x40c8, 0), W(0x40c4, 0), W(0x40cc, 0),
		// 5 GHz without the fast clock: 40 clocks per us; ACK 20 + 16 us
		W(0x1070, 20 * 40), W(0x8014, 36 * 40), W(0x8014, 36 * 40 | (36 * 40) << 16),
		W(0x30, 0x5), W(0x34, 0x5), W(0x8114, 0x200), W(0x18, 0x1), W(0x18, 0x101), CALL("rx_data_buffer_size_set"),
		W(0x8340, 0x700), CALL("tx_status_ring_reset"), W(0x4088, 8), CALL("baseband_init"), CALL("cal_init"),
		W(0x1f04, 3), CALL("phy_restart_disable"),
	};
	EXPECT_TRUE(model->trace_has_writes(order));
	for (uint32_t older : { 0x4024u, 0x4080u, 0x4054u })
		EXPECT_FALSE(wrote(older)) << older;
	EXPECT_FALSE(model->trace_has_writes({ CALL("async_fifo_enable") }));
	EXPECT_FALSE(model->trace_has_writes({ CALL("fifo_aggr_settings") }));
	// The AR9287 writes 0x30 a second time to add 0x80; this family must stop after the first
	// write.
	EXPECT_EQ(writes_to({ 0x30 }).size(), 1u);
}

TEST_F(ath11n_channel_bench, fast_channel_change_retunes_without_a_reset) {
	chip();
	ath11n_channel* from = channel(0, 2412, 0xc0, 0xc0);
	ath11n_channel* to = channel(1, 2437, 0xc0, 0xc0);
	// This reset only provides a current channel to move away from. Its trace is dropped, so
	// everything checked below belongs to the second change.
	ASSERT_EQ(ath11n_hw_reset(hw.get(), from, nullptr, true), 0);
	model->trace().clear();
	ASSERT_EQ(ath11n_hw_reset(hw.get(), to, nullptr, true), 0);
	// The old channel's noise floor is read before the synthesizer moves, and the retuning itself
	// lies between requesting and releasing the RF bus.
	EXPECT_TRUE(model->trace_has_writes({ CALL("getnf"), CALL("rf_bus_request"), CALL("channel_regs_set"),
					      CALL("rf_set_frequency"), CALL("txpower_set"), CALL("rf_bus_done"),
					      CALL("delta_slope_set"), CALL("spur_mitigate"), CALL("loadnf"),
					      CALL("start_nfcal") }));
	// The ten queues were checked for frames before.
	for (uint32_t q = 0; q < 10; q++)
		EXPECT_TRUE(hw_test::trace_contains(model->trace(), { { 0x0a00 + 4 * q, 4, false, 0 }, CALL("rf_bus_request") }));
	// Neither the reset register nor the force-wake register may be written on the fast path.
	EXPECT_FALSE(wrote(0x7000));
	EXPECT_FALSE(wrote(0x704c));
	EXPECT_EQ(hw->curchan, to);
}

TEST_F(ath11n_channel_bench, when_a_fast_change_becomes_a_full_reset) {
	struct change_case {
		const char* what;
		uint32_t mac_version;
		uint16_t to_mhz;
		uint32_t to_flags, to_mode;
		bool allowed;
		uint32_t pending_queue;  // 10: none
		bool full;
	};
	// Each row after the first differs from it in one respect, so a wrong result points to one
	// rule. Queue 9 is the last of the ten and tests the upper end of the loop.
	const change_case cases[] = {
		{ "another channel, same band and mode", 0x180, 2437, 0xc0, 0xc0, true, 10, false },
		{ "not allowed", 0x180, 2437, 0xc0, 0xc0, false, 10, true },
		{ "the same frequency", 0x180, 2412, 0xc0, 0xc0, true, 10, true },
		{ "another band", 0x180, 5180, 0x140, 0x140, true, 10, true },
		{ "another mode (HT20)", 0x180, 2437, 0xc0 | 0x10000, 0x10080, true, 10, true },
		{ "a frame pending on queue 3", 0x180, 2437, 0xc0, 0xc0, true, 3, true },
		{ "a frame pending on queue 9", 0x180, 2437, 0xc0, 0xc0, true, 9, true },
		{ "an AR9280 on PCI", 0x80, 2437, 0xc0, 0xc0, true, 10, true },
		{ "an AR9300", 0x1c0, 2437, 0xc0, 0xc0, true, 10, false },
	};
	for (const change_case& c : cases) {
		SCOPED_TRACE(c.what);
		chip(c.mac_version);
		ath11n_channel* from = channel(0, 2412, 0xc0, 0xc0);
		ath11n_channel* to = channel(1, c.to_mhz, c.to_flags, c.to_mode);
		ASSERT_EQ(ath11n_hw_reset(hw.get(), from, nullptr, false), 0);
		// Planted after the first reset, so the frame is pending only for the change under test.
		if (c.pending_queue < 10)
			model->set(0x0a00 + 4 * c.pending_queue, 1);
		model->trace().clear();
		ASSERT_EQ(ath11n_hw_reset(hw.get(), to, nullptr, c.allowed), 0);
		EXPECT_EQ(wrote(0x7000), c.full);
		// This condition is true exactly for the rows with `full` false. A change that turns into
		// a full reset is thus turned down before the RF bus is requested, and a pending frame is
		// enough for that.
		EXPECT_EQ(model->trace_has_writes({ CALL("rf_bus_request") }), c.allowed && c.pending_queue == 10 && c.mac_version != 0x80 &&
								       c.to_mhz != 2412 && c.to_flags == 0xc0);
		hw.reset();
		model.reset();
	}
}

TEST_F(ath11n_channel_bench, calibration_record_follows_the_channel) {
	chip();
	ath11n_channel* c = channel(0, 2412, 0xc0, 0xc0);
	ath11n_cal_data cal{};
	cal.channel = 2412;
	// Bit 0x2 is set in the record but not in the channel's flags; the comparison has to ignore
	// it, or a valid calibration would be thrown away.
	cal.channel_flags = 0xc0 | 0x2;
	cal.cal_valid = 0x7;
	ASSERT_EQ(ath11n_hw_reset(hw.get(), c, &cal, false), 0);
	// Same channel: only the interference bit differs, the record is kept.
	EXPECT_EQ(cal.cal_valid, 0x7u);
	EXPECT_FALSE(model->trace_has_writes({ CALL("nfcal_hist_init") }));
	// The context keeps the caller's pointer, so the record must outlive its use by `hw`.
	EXPECT_EQ(hw->caldata, &cal);
	ath11n_channel* other = channel(1, 2437, 0xc0, 0xc0);
	ASSERT_EQ(ath11n_hw_reset(hw.get(), other, &cal, false), 0);
	// For another channel the old results are invalidated and the noise-floor history is started
	// afresh.
	EXPECT_EQ(cal.cal_valid, 0u);
	EXPECT_TRUE(model->trace_has_writes({ CALL("nfcal_hist_init") }));
}

TEST_F(ath11n_channel_bench, full_reset_failures) {
	chip();
	ath11n_channel* c = channel(0, 2412, 0xc0, 0xc0);
	model->reset_control_stuck = true;
	EXPECT_TRUE(error_is(ath11n_hw_reset(hw.get(), c, nullptr, false), POSIX_EINVAL));
	model->reset_control_stuck = false;
	// The replaced slots stay in place for the rest of the test, so each later failure has to
	// occur earlier in the reset than the one before.
	hw->priv_ops.cal_init = [](ath_hw_context*, ath11n_channel*) { return false; };
	EXPECT_TRUE(error_is(ath11n_hw_reset(hw.get(), c, nullptr, false), POSIX_EIO));
	// Its error code is passed on unchanged. It wins over the failing `cal_init`, because the
	// register tables are loaded well before calibration.
	hw->priv_ops.ini_process = [](ath_hw_context*, ath11n_channel*) { return make_error(POSIX_ENOMEM, 0); };
	EXPECT_TRUE(error_is(ath11n_hw_reset(hw.get(), c, nullptr, false), POSIX_ENOMEM));
	// A slot every family fills, still empty: the reset refuses.
	hw->priv_ops.baseband_init = nullptr;
	// An empty trace proves that the slots are checked before the chip is touched, so a refused
	// reset leaves it as it was.
	model->trace().clear();
	EXPECT_TRUE(error_is(ath11n_hw_reset(hw.get(), c, nullptr, false), POSIX_EOPNOTSUPP));
	EXPECT_TRUE(model->trace().empty());
}

// ACK time-out = slot time + SIFS (16 us at 5 GHz) + 3 x coverage class;
// at 2.4 GHz 64 + 3 x coverage class; in clocks, clamped to 14 bits.
TEST_F(ath11n_channel_bench, global_settings_time_outs) {
	struct timing_case {
		const char* what;
		uint16_t mhz;
		uint32_t flags;
		uint32_t slottime, coverage, clock;
		uint32_t slot_reg, ack_clocks;
	};
	// At 2.4 GHz the slot time doesn't enter the ACK time-out: slots of 20 and 9 both give 64 us.
	// Coverage 2 gives 64 + 6 = 70 us. In the clamped row 2000 * 40 = 80000 exceeds the 16 bits of
	// the slot register, and 2016 * 40 = 80640 exceeds 14 bits.
	const timing_case cases[] = {
		{ "2.4 GHz, slot 20", 2412, 0xc0, 20, 0, 44, 880, 64 * 44 },
		{ "2.4 GHz, slot 9", 2412, 0xc0, 9, 0, 44, 396, 64 * 44 },
		{ "2.4 GHz, coverage 2", 2412, 0xc0, 9, 2, 44, 396, 70 * 44 },
		{ "5 GHz, slot 9", 5180, 0x140, 9, 0, 40, 360, 25 * 40 },
		{ "5 GHz, coverage 1", 5180, 0x140, 9, 1, 40, 360, 28 * 40 },
		{ "clamped", 5180, 0x140, 2000, 0, 40, 0xffff, 0x3fff },
	};
	for (const timing_case& c : cases) {
		SCOPED_TRACE(c.what);
		chip();
		hw->curchan = channel(0, c.mhz, c.flags, c.flags);
		hw->slottime = c.slottime;
		hw->coverage_class = c.coverage;
		// Set directly, because this test calls the settings routine on its own and the conversion
		// to clocks uses the stored rate.
		hw->common.clock_rate = c.clock;
		ath11n_hw_global_settings_init(hw.get());
		EXPECT_EQ(model->reg(0x1070), c.slot_reg);
		EXPECT_EQ(model->reg(0x8014), c.ack_clocks | c.ack_clocks << 16);
		EXPECT_FALSE(wrote(0x64));
		hw.reset();
		model.reset();
	}

	chip();
	// One more than 16 bits can hold. The value is replaced by 0xffffffff and the register stays
	// unwritten, whereas 0x1234 below fits and lands in the upper half of 0x64.
	hw->globaltxtimeout = 0x10000;
	ath11n_hw_global_settings_init(hw.get());
	EXPECT_EQ(hw->globaltxtimeout, 0xffffffffu);
	EXPECT_FALSE(wrote(0x64));
	hw->globaltxtimeout = 0x1234;
	ath11n_hw_global_settings_init(hw.get());
	EXPECT_EQ(model->reg(0x64), 0x12340000u);
}

TEST_F(ath11n_channel_bench, clock_rate_and_air_time) {
	chip();
	// Without a channel the rate is 22; this has to work because a context has no channel before
	// its first reset.
	hw->curchan = nullptr;
	ath11n_hw_clock_rate_set(hw.get());
	EXPECT_EQ(hw->common.clock_rate, 22u);
	hw->curchan = channel(0, 5180, 0x140, 0x140);
	ath11n_hw_clock_rate_set(hw.get());
	EXPECT_EQ(hw->common.clock_rate, 40u);
	// The capability changes the 5 GHz rate from 40 to 44, so the stored rate has to be computed
	// again after it changes.
	hw->caps.hw_caps |= ATH11N_CAP_FASTCLOCK;
	ath11n_hw_clock_rate_set(hw.get());
	EXPECT_EQ(hw->common.clock_rate, 44u);

	// CCK 1 Mbit/s, 100 bytes, long preamble: 106 + 96 + 800; OFDM 6 Mbit/s:
	// 822 bits at 24 per symbol = 35 symbols, 4 x 35 + 36.
	EXPECT_EQ(ath11n_hw_tx_time(hw.get(), 0x20, 1000, 100, 0, false), 1002u);
	// The short preamble saves 96 us: 1002 - 96 = 906.
	EXPECT_EQ(ath11n_hw_tx_time(hw.get(), 0x20, 1000, 100, 0, true), 906u);
	EXPECT_EQ(ath11n_hw_tx_time(hw.get(), 0x40, 6000, 100, 0, false), 176u);
	// A rate of 0 returns 0 instead of being used as a divisor, and a PHY type that is neither
	// 0x20 nor 0x40 returns 0 too.
	EXPECT_EQ(ath11n_hw_tx_time(hw.get(), 0x40, 0, 100, 0, false), 0u);
	EXPECT_EQ(ath11n_hw_tx_time(hw.get(), 0x80, 6000, 100, 0, false), 0u);
}

} // namespace
