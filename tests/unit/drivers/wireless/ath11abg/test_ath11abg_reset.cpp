// The a/b/g reset layer on the chip model: wake-up's PLL and mode words,
// the channel modes a reset accepts, the transmit queue's contention
// windows, retry limits and interrupt bits, the AR5210 queue words, the
// protocol control unit's registers per family, the key cache (a TKIP
// entry's MIC entry) and the GPIO pins.  Expected words are worked out
// from the documented formulas.
#include <gtest/gtest.h>

#include <memory>

#include "ath11abg_record_bench.h"
#include "core/errno.h"
#include "drivers/wireless/ath11abg/ath11abg.h"
#include "harness/hw_fixture.h"
#include "net/wireless/net80211.h"

namespace {


// Six different bytes, so a swapped or misplaced byte shows up in the address words checked by the
// PCU test.
const uint8_t MAC[6] = { 0x00, 0x03, 0x7f, 0x44, 0x55, 0x66 };

class ath11abg_reset : public ath11abg_test::record_bench {
protected:
	// Lives in the fixture because ah_current_channel is a plain pointer to it and has to stay
	// valid while the driver calls read it.
	nimb::wlan_channel channel{};
};

// The flags combine a band (0x80 for 2.4 GHz, 0x100 for 5 GHz), a modulation (0x20 CCK, 0x40 OFDM)
// and 0x10 for turbo. 0x0150 is thus 5 GHz OFDM turbo, and differs from the plain A row only in
// the turbo word.
TEST_F(ath11abg_reset, wakeup_chooses_pll_and_mode_from_the_channel) {
	struct row {
		int family, radio;
		unsigned int flags;
		uint32_t pll, mode, turbo;
	};
	const row rows[] = {
		{ 1, 1, 0x00a0, 0x19, 0x3, 0 },  // AR5211 B
		{ 2, 1, 0x00c0, 0xab, 0x6, 0 },  // AR5212 RF5111 G
		{ 2, 1, 0x0140, 0xaa, 0x0, 0 },  // A
		{ 2, 1, 0x0150, 0xaa, 0x0, 3 },  // A turbo
		{ 2, 7, 0x00a0, 0xeb, 0xb, 0 },  // RF2425: PLL | 0x40, mode | 0x08
		{ 2, 4, 0x0140, 0x04, 0x8, 0 },  // RF5413 at 5 GHz: 0x04 unchanged
	};
	for (const row& r : rows) {
		nimb::ath11abg_hw* h = make(r.family, r.radio);
		ASSERT_EQ(nimb::ath11abg_hw_nic_wakeup(h, r.flags, 0), 0) << std::hex << r.flags;
		EXPECT_EQ(model->reg(0x987c), r.pll) << r.radio << " " << std::hex << r.flags;
		EXPECT_EQ(model->reg(0xa200), r.mode) << r.radio << " " << std::hex << r.flags;
		EXPECT_EQ(model->reg(0x9804), r.turbo);
		// The units leave reset: the last word to the reset register is 0.
		auto resets = writes_to(0x4000);
		// Has to be an ASSERT: back() on an empty list is undefined.
		ASSERT_FALSE(resets.empty());
		EXPECT_EQ(resets.back().value, 0u);
	}
	nimb::ath11abg_hw* h = make(2);
	// Each of these flag words breaks one rule: 0x0120 pairs two legal bits that do not go
	// together, 0x0040 lacks a band and 0x0080 lacks a modulation.
	EXPECT_TRUE(nimb::error_is(nimb::ath11abg_hw_nic_wakeup(h, 0x0120, 0), nimb::POSIX_EINVAL)) << "5 GHz CCK";
	EXPECT_TRUE(nimb::error_is(nimb::ath11abg_hw_nic_wakeup(h, 0x0040, 0), nimb::POSIX_EINVAL)) << "no band";
	EXPECT_TRUE(nimb::error_is(nimb::ath11abg_hw_nic_wakeup(h, 0x0080, 0), nimb::POSIX_EINVAL)) << "no modulation";
}

TEST_F(ath11abg_reset, reset_refuses_channels_without_a_mode_before_touching_the_chip) {
	struct row {
		int family;
		uint16_t hw_value;
	};
	// 0x00d0 is 2.4 GHz OFDM with turbo, 0x0080 a band without a modulation, 0x0060 both
	// modulations without a band.
	const row rows[] = { { 1, 0x00d0 }, { 2, 0x0080 }, { 2, 0x0060 } };  // G-turbo on AR5211, none, none
	for (const row& r : rows) {
		nimb::ath11abg_hw* h = make(r.family);
		channel.hw_value = r.hw_value;
		// An ordinary 2.4 GHz frequency, so the refusal has to come from hw_value and not from the
		// range check.
		channel.center_freq = 2437;
		EXPECT_TRUE(nimb::error_is(nimb::ath11abg_hw_reset(h, &channel, 1), nimb::POSIX_EINVAL));
		// The mode check has to precede the first register write, so a refused channel leaves the
		// chip as it was.
		EXPECT_TRUE(model->writes.empty());
	}
}

TEST_F(ath11abg_reset, queue_windows_and_retries_follow_the_channel) {
	struct row {
		uint16_t hw_value;
		uint32_t word1040;
	};
	// The driver's queue asks AIFS, CWmin and CWmax -1: AIFS 2 - 1, CWmin
	// (31 on 2.4 GHz, else 15) >> 1, CWmax 1023 >> 1.
	const row rows[] = {
		{ 0x00a0, 1u << 20 | 511u << 10 | 15 },
		{ 0x00c0, 1u << 20 | 511u << 10 | 15 },
		{ 0x0140, 1u << 20 | 511u << 10 | 7 },
	};
	for (const row& r : rows) {
		nimb::ath11abg_hw* h = make(2);
		nimb::ath11abg_txq_info qi{};
		qi.tqi_subtype = 1;
		qi.tqi_flags = 0x0c;
		qi.tqi_aifs = qi.tqi_cw_min = qi.tqi_cw_max = -1;
		ASSERT_EQ(nimb::ath11abg_hw_setup_tx_queue(h, 1, &qi), 0);
		channel.hw_value = r.hw_value;
		// The channel has to be in place before the queue reset, which is where a CWmin of -1
		// turns into the band's own value.
		h->ah_current_channel = &channel;
		ASSERT_EQ(nimb::ath11abg_hw_reset_tx_queue(h), 0);
		EXPECT_EQ(model->reg(0x1040), r.word1040) << std::hex << r.hw_value;
		// The low byte 0xaa is 10 << 4 | 10, the two limits side by side.
		EXPECT_EQ(model->reg(0x1080), 0x000820aau) << "retry limit 10 twice";
		// End-of-list and descriptor interrupts for queue 0.
		EXPECT_EQ(model->reg(0x00a4), 0x00010000u);
		// Queue 0 sits at bit 16 in both mask registers; the low halves stay clear because
		// tqi_flags asks for nothing else.
		EXPECT_EQ(model->reg(0x00a8), 0x00010000u);
		EXPECT_EQ(model->reg(0x00b4), 0u);
		EXPECT_EQ(model->reg(0x1000), 1u);
		EXPECT_EQ(model->reg(0x09c0) & 0x800, 0x800u);
	}
}

// Follows one queue through its life. Setup stores the properties and sets status bit 0, release
// clears both, and after that changing properties fails with EIO while a reset succeeds without
// doing anything.
TEST_F(ath11abg_reset, queue_properties_and_release) {
	nimb::ath11abg_hw* h = make(2);
	nimb::ath11abg_txq_info qi{};
	qi.tqi_subtype = 2;  // video
	ASSERT_EQ(nimb::ath11abg_hw_setup_tx_queue(h, 1, &qi), 0);
	EXPECT_EQ(h->ah_txq.tqi_flags & 0x1000, 0x1000u) << "post-frame back-off off for video";
	EXPECT_EQ(h->ah_txq_status & 1, 1u);
	nimb::ath11abg_hw_release_tx_queue(h);
	EXPECT_EQ(h->ah_txq.tqi_type, 0u);
	EXPECT_EQ(h->ah_txq_status & 1, 0u);
	EXPECT_TRUE(nimb::error_is(nimb::ath11abg_hw_set_tx_queueprops(h, &qi), nimb::POSIX_EIO)) << "inactive";
	// Drops what the earlier calls recorded, so the check below sees the reset alone.
	model->writes.clear();
	EXPECT_EQ(nimb::ath11abg_hw_reset_tx_queue(h), 0);
	EXPECT_TRUE(model->writes.empty()) << "an inactive queue is left alone";
}

// Both slot values go to the same register, which keeps just the last one, so the order can be
// checked only in the write log.
TEST_F(ath11abg_reset, ar5210_queue_writes_both_slot_times_then_its_windows) {
	nimb::ath11abg_hw* h = make(0, 0);
	nimb::ath11abg_txq_info qi{};
	qi.tqi_aifs = qi.tqi_cw_min = qi.tqi_cw_max = -1;
	ASSERT_EQ(nimb::ath11abg_hw_setup_tx_queue(h, 1, &qi), 0);
	channel.hw_value = 0x0140;
	h->ah_current_channel = &channel;
	model->writes.clear();
	ASSERT_EQ(nimb::ath11abg_hw_reset_tx_queue(h), 0);
	auto slot = writes_to(0x8010);
	ASSERT_EQ(slot.size(), 2u);
	EXPECT_EQ(slot[0].value, 0x18cu);
	EXPECT_EQ(slot[1].value, 0x400u);
	EXPECT_EQ(model->reg(0x8020), 0x007d8fa7u);
	// 0x230 plus one slot of 0x18c is 0x3bc; shifted up by 11 and joined with 0x230 it gives
	// 0x1de230.
	EXPECT_EQ(model->reg(0x8040), (0x230u + 1 * 0x18c) << 11 | 0x230);
	EXPECT_EQ(model->reg(0x8044), 0x04d70398u);
	EXPECT_EQ(model->reg(0x9804), 0x6f001020u);
	// The retry part, 0x820aa, equals the word the later families get in 0x1080; above it sits 7,
	// which is 15 >> 1 for this 5 GHz channel.
	EXPECT_EQ(model->reg(0x801c), 7u << 20 | 10u << 4 | 10u | 0x82000);
	EXPECT_TRUE(writes_to(0x1040).empty()) << "no DCU on the AR5210";
}

TEST_F(ath11abg_reset, pcu_registers_per_family) {
	const uint8_t bssid[6] = { 0x02, 0x11, 0x22, 0x33, 0x44, 0x55 };
	const uint8_t mask[6] = { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff };
	struct row {
		int family;
		uint32_t mcast, rx_pcu_reg, rx_pcu_bit;
	};
	const row rows[] = { { 0, 0x8050, 0x8068, 0x40 }, { 1, 0x8040, 0x8048, 0x20 }, { 2, 0x8040, 0x8048, 0x20 } };
	for (const row& r : rows) {
		nimb::ath11abg_hw* h = make(r.family);
		nimb::ath11abg_hw_set_lladdr(h, MAC);
		// The first address byte lands in the lowest bits, so 00 03 7f 44 reads back as
		// 0x447f0300. The last two bytes share 0x8004 with the operating-mode bits, hence the
		// 0xffff mask on the next check.
		EXPECT_EQ(model->reg(0x8000), 0x447f0300u);
		EXPECT_EQ(model->reg(0x8004) & 0xffff, 0x6655u);
		int rc = nimb::ath11abg_hw_set_bssid_mask(h, mask);
		// Only family 2 has the BSSID mask registers; the others must report EIO and leave those
		// addresses alone.
		if (r.family == 2) {
			EXPECT_EQ(rc, 0);
			EXPECT_EQ(model->reg(0x80e0), 0xffffffffu);
			EXPECT_EQ(model->reg(0x80e4), 0xffffu);
		} else {
			EXPECT_TRUE(nimb::error_is(rc, nimb::POSIX_EIO));
			EXPECT_TRUE(writes_to(0x80e0).empty());
		}
		nimb::ath11abg_hw_set_associd(h, bssid, 0x1234);
		EXPECT_EQ(model->reg(0x8008), 0x33221102u);
		// The last two BSSID bytes fill the low half and the association id the high half:
		// 0x12345544.
		EXPECT_EQ(model->reg(0x800c), 0x5544u | 0x1234u << 16);
		nimb::ath11abg_hw_set_mcast_filter(h, 0xaaaa5555, 0x12345678);
		EXPECT_EQ(model->reg(r.mcast), 0xaaaa5555u);
		EXPECT_EQ(model->reg(r.mcast + 4), 0x12345678u);
		nimb::ath11abg_hw_stop_rx_pcu(h);
		// The bit is a disable bit: set means reception is stopped, clear means it runs.
		EXPECT_EQ(model->reg(r.rx_pcu_reg) & r.rx_pcu_bit, r.rx_pcu_bit);
		nimb::ath11abg_hw_start_rx_pcu(h);
		EXPECT_EQ(model->reg(r.rx_pcu_reg) & r.rx_pcu_bit, 0u);
		nimb::ath11abg_hw_set_opmode(h);
		EXPECT_EQ(model->reg(0x8004) & 0x10000000, 0x10000000u) << "station mode";
		EXPECT_EQ(model->reg(0x8004) & 0x00040000, r.family == 0 ? 0x00040000u : 0u);
	}
}

// Filter bits 0x100 and 0x200 never reach the main filter register. Family 2 turns them into bits
// of 0x810c, the AR5211 drops 0x200, and the AR5210 replaces it with 0x20, so 0x217 becomes 0x37.
TEST_F(ath11abg_reset, receive_filter_words) {
	struct row {
		int family;
		uint32_t filter;
		uint32_t reg, value, extra;
		bool phy_bit;
	};
	const row rows[] = {
		{ 2, 0x17, 0x803c, 0x17, 0, false },
		{ 2, 0x117, 0x803c, 0x17, 0x02020000, true },   // PHY errors
		{ 2, 0x217, 0x803c, 0x17, 0x20, true },         // radar errors
		{ 1, 0x217, 0x803c, 0x17, 0, false },
		{ 0, 0x217, 0x804c, 0x37, 0, false },           // radar becomes promiscuous
	};
	for (const row& r : rows) {
		nimb::ath11abg_hw* h = make(r.family);
		// Starts the bit at the opposite of the expected result, so the driver must really set it
		// or clear it to pass.
		model->set_reg(0x0034, r.phy_bit ? 0 : 0x8);
		nimb::ath11abg_hw_set_rx_filter(h, r.filter);
		EXPECT_EQ(model->reg(r.reg), r.value) << r.family << std::hex << " " << r.filter;
		if (r.family == 2)
			EXPECT_EQ(model->reg(0x810c), r.extra);
		EXPECT_EQ(model->reg(0x0034) & 0x8, r.phy_bit ? 0x8u : 0u);
	}
}

TEST_F(ath11abg_reset, a_tkip_key_clears_its_mic_entry_too) {
	struct row {
		int family;
		uint16_t entry;
		uint32_t type;
		bool mic;
	};
	// The cache has 128 entries (64 on the AR5210, whose entry + 64 would be
	// PHY registers): a MIC entry outside it is not written.
	const row rows[] = { { 2, 3, 4, true }, { 2, 3, 1, false }, { 2, 100, 4, false }, { 0, 3, 4, false } };
	for (const row& r : rows) {
		nimb::ath11abg_hw* h = make(r.family);
		uint32_t base = r.family == 0 ? 0x9000 : 0x8800;
		// An entry takes 32 bytes and its MIC entry lies 64 entries on. Entry 3 on family 2 is at
		// 0x8860 with its MIC at 0x9060; entry 100 would need entry 164, past the end.
		uint32_t entry = base + 32 * r.entry, mic = base + 32 * (r.entry + 64);
		bool in_cache = r.entry + 64u < (r.family == 0 ? 64u : 128u);
		for (uint32_t i = 0; i < 8; i++) {
			model->set_reg(entry + 4 * i, 0x1111);
			if (in_cache)
				model->set_reg(mic + 4 * i, 0x2222);
		}
		// Written after the fill, which also covers this word. The reset has to read the type
		// before it wipes the entry, or it could not tell a TKIP key from another.
		model->set_reg(entry + 0x14, r.type);
		ASSERT_EQ(nimb::ath11abg_hw_reset_key(h, r.entry), 0);
		// Word 5 holds the key type, and a cleared entry carries 7 there except on the AR5210,
		// where it is 0.
		for (uint32_t i = 0; i < 8; i++)
			EXPECT_EQ(model->reg(entry + 4 * i), i == 5 && r.family != 0 ? 7u : 0u) << i;
		if (in_cache)
			for (uint32_t i = 0; i < 4; i++)
				EXPECT_EQ(model->reg(mic + 4 * i), r.mic ? 0u : 0x2222u) << i;
		else
			EXPECT_TRUE(writes_to(mic).empty()) << "past the cache: not written";
	}
	nimb::ath11abg_hw* h = make(2);
	// The first index past the cache on each family, 128 here and 64 on the AR5210.
	EXPECT_TRUE(nimb::error_is(nimb::ath11abg_hw_reset_key(h, 128), nimb::POSIX_EINVAL));
	h = make(0);
	EXPECT_TRUE(nimb::error_is(nimb::ath11abg_hw_reset_key(h, 64), nimb::POSIX_EINVAL));
}

// Pins run from 0 to 5, so 6 is the first one refused. The direction register gives each pin two
// bits: pin 2 as an output is 3 << 4 = 0x30.
TEST_F(ath11abg_reset, gpio_pins) {
	nimb::ath11abg_hw* h = make(2);
	EXPECT_TRUE(nimb::error_is(nimb::ath11abg_hw_set_gpio_output(h, 6), nimb::POSIX_EINVAL));
	EXPECT_TRUE(nimb::error_is(nimb::ath11abg_hw_set_gpio_input(h, 6), nimb::POSIX_EINVAL));
	EXPECT_TRUE(nimb::error_is(nimb::ath11abg_hw_set_gpio(h, 6, 1), nimb::POSIX_EINVAL));
	// The return value is the pin level, so a bad pin is reported as all ones instead of an error
	// code.
	EXPECT_EQ(nimb::ath11abg_hw_get_gpio(h, 6), 0xffffffffu);
	ASSERT_EQ(nimb::ath11abg_hw_set_gpio_output(h, 2), 0);
	EXPECT_EQ(model->reg(0x4014), 0x30u);
	ASSERT_EQ(nimb::ath11abg_hw_set_gpio(h, 2, 1), 0);
	EXPECT_EQ(model->reg(0x4018), 0x4u);
	ASSERT_EQ(nimb::ath11abg_hw_set_gpio_input(h, 2), 0);
	EXPECT_EQ(model->reg(0x4014), 0u);
	// Data in is masked with 0x2f: pin 4 never reads set.
	model->set_reg(0x401c, 0x3f);
	EXPECT_EQ(nimb::ath11abg_hw_get_gpio(h, 4), 0u);
	EXPECT_EQ(nimb::ath11abg_hw_get_gpio(h, 5), 1u);
	nimb::ath11abg_hw_set_gpio_intr(h, 3, 1);
	EXPECT_EQ(model->reg(0x4014), 3u << 12 | 0x8000);
	// The driver's copy of the interrupt mask and the chip's register have to agree.
	EXPECT_EQ(h->ah_imr & 0x01000000, 0x01000000u);
	EXPECT_EQ(model->reg(0x00a0) & 0x01000000, 0x01000000u);
	nimb::ath11abg_hw_set_gpio_intr(h, 1, 0);
	// The pin number from bit 12 is replaced, not merged: 3 gives way to 1. Level 0 also sets
	// 0x10000.
	EXPECT_EQ(model->reg(0x4014), 1u << 12 | 0x18000);
	model->writes.clear();
	nimb::ath11abg_hw_set_gpio_intr(h, 6, 1);
	// No result is checked for this call, so a refused pin shows only as an empty write log.
	EXPECT_TRUE(model->writes.empty());
}

} // namespace
