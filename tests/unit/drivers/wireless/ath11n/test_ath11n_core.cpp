// The Atheros 802.11n driver core on the frame-carrying chip: the PCI
// table, what the probe tells the stack, poll on a closed device, the
// fatal interrupt's reset, the ANI and calibration schedule, the PLL
// watchdog, and association through config.
#include "ath11n_driver_bench.h"

#include "core/timer.h"

namespace {

using hw_test::ATH11N_FAMILIES;
using hw_test::family_name;

class ath11n_core : public hw_test::ath11n_driver_bench {
protected:
	bool wrote(uint32_t offset) {
		for (const auto& a : model->trace())
			if (a.write && a.offset == offset)
				return true;
		return false;
	}
	// Milliseconds of the manual clock.
	static void advance_ms(uint32_t ms) { nimb::host_clock_advance(ms * nimb::TICKS_PER_SEC / 1000); }
};

TEST_F(ath11n_core, pci_table_lists_the_documented_adapters) {
	hw_test::expect_pci_ids(nimb::ath11n_pci_probe,
		{
			{ 0x168c, 0x0023, "ar5416", 0 }, { 0x168c, 0x0024, "ar5416", 0 }, { 0x168c, 0x0027, "ar9160", 0 },
			{ 0x168c, 0x0029, "ar9280", 0 }, { 0x168c, 0x002a, "ar9280", 0 }, { 0x168c, 0x002b, "ar9285", 0 },
			{ 0x168c, 0x002c, "ar2427", 0 }, { 0x168c, 0x002d, "ar9287", 0 }, { 0x168c, 0x002e, "ar9287", 0 },
			{ 0x168c, 0x0030, "ar9300", 0 }, { 0x168c, 0x0032, "ar9485", 0 },
		});
}

// Both boards are 2.4 GHz only: modes B and G, band 0, the 14 channels
// 2412-2472 MHz five apart and 2484 (hardware values 0-13), the 12 rates;
// frames carry the FCS, signal in dB up to 40, 5000 µs to change channel;
// the station address from the EEPROM.  The probe leaves the device closed
// with sixteen receive buffers on cache-line boundaries.
TEST_F(ath11n_core, probe_describes_the_hardware) {
	const uint16_t rates[12] = { 10, 20, 55, 110, 60, 90, 120, 180, 240, 360, 480, 540 };
	for (auto kind : ATH11N_FAMILIES) {
		SCOPED_TRACE(family_name(kind));
		ASSERT_EQ(probe(kind), 0);
		const nimb::wlan_hw_caps* caps = sc()->hwinfo;
		EXPECT_EQ(caps->modes, 0x6);
		EXPECT_EQ(caps->bands, 0x1);
		EXPECT_EQ(caps->flags, 0x2);
		EXPECT_EQ(caps->signal_type, 2);
		EXPECT_EQ(caps->signal_max, 40u);
		EXPECT_EQ(caps->channel_change_time, 5000u);
		ASSERT_EQ(caps->nr_channels, 14);
		for (int i = 0; i < 14; i++) {
			EXPECT_EQ(caps->channels[i].center_freq, i < 13 ? 2412 + 5 * i : 2484) << i;
			EXPECT_EQ(caps->channels[i].hw_value, i) << i;
			EXPECT_EQ(caps->channels[i].band, 0) << i;
		}
		ASSERT_EQ(caps->nr_rates[0], 12);
		EXPECT_EQ(std::vector<uint16_t>(caps->rates[0], caps->rates[0] + 12), std::vector<uint16_t>(rates, rates + 12));
		EXPECT_EQ(0, std::memcmp(caps->hwaddr, hw_test::ATH11N_STATION, 6));
		EXPECT_EQ(sc()->sc_flags & nimb::ATH11N_SC_INVALID, nimb::ATH11N_SC_INVALID);
		EXPECT_EQ(sc()->txpowlimit, 100u);
		EXPECT_EQ(sc()->last_rssi, 0x127u);
		EXPECT_EQ(hw()->common.key_cache_size, 128u);
		// Cache line byte 0 becomes 16 (dwords): buffers align to 64 bytes.
		EXPECT_EQ(hw()->common.cache_line_size, 64u);
		unsigned int buffers = 0;
		list_for_each_entry(bf, &sc()->rxbuf, nimb::ath11n_buf, list) {
			EXPECT_EQ(bf->bf_buf_addr % 64, 0u);
			buffers++;
		}
		EXPECT_EQ(buffers, 16u);
		remove();
	}
}

// Probed (closed) and after a close, poll reads and writes nothing.
TEST_F(ath11n_core, poll_on_a_closed_device_touches_no_register) {
	for (auto kind : ATH11N_FAMILIES) {
		SCOPED_TRACE(family_name(kind));
		ASSERT_EQ(probe(kind), 0);
		model->set_tracing(true);
		model->trace().clear();
		model->raise(0x1);
		poll();
		EXPECT_TRUE(model->trace().empty());
		ASSERT_EQ(open(), 0);
		nimb::net_device_close(dev->netdev);
		model->trace().clear();
		model->raise(0x1);
		poll();
		EXPECT_TRUE(model->trace().empty());
		remove();
	}
}

// A received frame and a completed frame are waiting.  Without a fatal
// interrupt poll delivers the frame and reaps the completion (its buffer
// stays, stale).  With the synchronous cause's fatal bit (0x1000) neither
// runs: the chip is reset (RTC reset control written), the queue drained
// and the receive ring given back; the frame heard before is gone.  The
// synchronous cause is read only with interrupts enabled.
TEST_F(ath11n_core, fatal_interrupt_skips_receive_and_transmit_and_resets) {
	struct row {
		bool fatal;
		size_t delivered;
		size_t queued;
	};
	const row rows[] = { { false, 1, 1 }, { true, 0, 0 } };
	for (auto kind : ATH11N_FAMILIES) {
		for (const row& r : rows) {
			SCOPED_TRACE(family_name(kind));
			SCOPED_TRACE(r.fatal);
			up(kind);
			dev->op->irq(dev, 1);
			ASSERT_TRUE(model->receive(data_frame(1), 0x1b, 30));
			ASSERT_EQ(hw_test::send_frame(dev->netdev, frame_to_ap()), 0);
			ASSERT_EQ(model->sent.size(), 1u);
			if (r.fatal)
				model->raise_sync(0x1000);
			model->set_tracing(true);
			model->trace().clear();
			poll();
			EXPECT_EQ(received(), r.delivered);
			EXPECT_EQ(queued_buffers(), r.queued);
			EXPECT_EQ(wrote(0x7000), r.fatal);
			EXPECT_EQ(dev->netdev->tx_stats.good, 1u);
			model->set_tracing(false);
			// Working afterwards.
			ASSERT_TRUE(model->receive(data_frame(2), 0x1b, 30));
			poll();
			EXPECT_EQ(received(), 1u);
			remove();
		}
	}
}

// Associated, with a calibration that never converges: once ANI has
// started (its first step one poll interval on), the ANI and calibration
// step runs at least once a second and each run calibrates, even with an
// ANI poll interval of three seconds.
TEST_F(ath11n_core, unconverged_calibration_runs_every_second) {
	static unsigned int calibrations;
	for (auto kind : ATH11N_FAMILIES) {
		SCOPED_TRACE(family_name(kind));
		up(kind);
		hw()->ops.calibrate = [](nimb::ath_hw_context*, nimb::ath11n_channel*, uint8_t, bool) {
			calibrations++;
			return false;
		};
		calibrations = 0;
		hw()->config.ani_poll_interval = 3000;
		ASSERT_EQ(dev->op->config(dev, nimb::WLAN_CFG_ASSOC), 0);
		uint32_t due = hw()->common.ani.ani_timer_due;
		EXPECT_EQ(due, nimb::ath11n_now_ms() + 3000);
		uint32_t last_run = 0, longest = 0, runs = 0;
		for (int step = 0; step < 200; step++) {
			advance_ms(50);
			poll();
			uint32_t now = nimb::ath11n_now_ms();
			if (hw()->common.ani.ani_timer_due != due) {
				due = hw()->common.ani.ani_timer_due;
				if (runs++)
					longest = std::max(longest, now - last_run);
				last_run = now;
				EXPECT_LE(due - now, 1000u);
			}
		}
		EXPECT_GE(runs, 6u);
		EXPECT_LE(longest, 1000u + 50u);
		EXPECT_EQ(calibrations, runs);
		remove();
	}
}

// The AR9485 PLL watchdog: a measurement (bits 3-22 of 0x16188, done bit
// 3 of 0x1618c) of 0x40000 or more counts, a smaller one clears the
// count; the third high one in a row resets (the frame held in flight is
// drained).  Run on the AR9300 model with the AR9485's MAC version.
TEST_F(ath11n_core, pll_watchdog_resets_on_the_third_high_measurement) {
	struct step {
		uint32_t value;
		bool reset;
	};
	const step steps[] = {
		{ 0x40000, false }, { 0x7ffff, false }, { 0x3ffff, false }, { 0x40000, false },
		{ 0x40001, false }, { 0x50000, true }, { 0x1000, false },
	};
	up(hw_test::ath11n_family_kind::ar9300);
	hw()->hw_version.mac_version = nimb::ATH11N_MAC_AR9485;
	model->tx_hold = true;
	ASSERT_EQ(hw_test::send_frame(dev->netdev, frame_to_ap()), 0);
	unsigned int n = 0;
	for (const step& s : steps) {
		SCOPED_TRACE(n++);
		model->set(0x1618c, 0x8);
		model->set(0x16188, s.value << 3);
		uint32_t sent = dev->netdev->tx_stats.good;
		nimb::ath11n_pll_check(sc());
		EXPECT_EQ(dev->netdev->tx_stats.good - sent, s.reset ? 1u : 0u);
		EXPECT_NE(sc()->pll_wd.due, 0u) << "re-armed";
		if (s.reset) {
			model->tx_hold = true;
			ASSERT_EQ(hw_test::send_frame(dev->netdev, frame_to_ap()), 0);
		}
	}
	model->tx_hold = false;
	hw()->hw_version.mac_version = nimb::ATH11N_MAC_AR9300;
}

// Config with only the association bit: associated, the BSSID and the
// association ID go to 0x8008 / 0x800c (ID in bits 16-29) and ANI starts
// (its timer due one poll interval on); not associated, both words are
// cleared and the timer stops.
TEST_F(ath11n_core, association_writes_the_id_and_starts_ani) {
	for (auto kind : ATH11N_FAMILIES) {
		SCOPED_TRACE(family_name(kind));
		up(kind);
		dev->aid = 0xc123;
		ASSERT_EQ(dev->op->config(dev, nimb::WLAN_CFG_ASSOC), 0);
		EXPECT_EQ(model->reg(0x8008), 0x00000002u);
		EXPECT_EQ(model->reg(0x800c), 0x0123010au);
		EXPECT_EQ(sc()->sc_flags & (nimb::ATH11N_SC_ASSOC | nimb::ATH11N_SC_ANI),
			nimb::ATH11N_SC_ASSOC | nimb::ATH11N_SC_ANI);
		EXPECT_EQ(hw()->common.ani.ani_timer_due, nimb::ath11n_now_ms() + hw()->config.ani_poll_interval);
		EXPECT_EQ(hw()->phy.stats.avg_beacon_rssi, 0x127);

		dev->state &= ~nimb::WLAN_ASSOCIATED;
		ASSERT_EQ(dev->op->config(dev, nimb::WLAN_CFG_ASSOC), 0);
		EXPECT_EQ(model->reg(0x8008), 0u);
		EXPECT_EQ(model->reg(0x800c), 0u);
		EXPECT_EQ(sc()->sc_flags & (nimb::ATH11N_SC_ASSOC | nimb::ATH11N_SC_ANI), 0u);
		EXPECT_EQ(hw()->common.ani.ani_timer_due, 0u);
		remove();
	}
}

// A channel change tunes the synthesizer to the stack's channel, arms the
// PLL watchdog 500 ms on and sets the limit to twice the channel's maximum
// power; on a closed device it fails (EINVAL from config).
TEST_F(ath11n_core, channel_change) {
	for (auto kind : ATH11N_FAMILIES) {
		SCOPED_TRACE(family_name(kind));
		up(kind);
		for (uint8_t index : { 5, 10, 0 }) {
			SCOPED_TRACE(index);
			dev->channel = index;
			ASSERT_EQ(dev->op->config(dev, nimb::WLAN_CFG_CHANNEL), 0);
			EXPECT_EQ(model->channel, index + 1u);
			EXPECT_EQ(sc()->pll_wd.due, nimb::ath11n_now_ms() + 500);
			EXPECT_EQ(sc()->txpowlimit, 2u * dev->channels[index].maxpower);
			// Still receiving there.
			ASSERT_TRUE(model->receive(data_frame(index), 0x1b, 30));
			poll();
			EXPECT_EQ(received(), 1u);
		}
		nimb::net_device_close(dev->netdev);
		dev->channel = 5;
		EXPECT_TRUE(nimb::error_is(dev->op->config(dev, nimb::WLAN_CFG_CHANNEL), nimb::POSIX_EINVAL));
		remove();
	}
}

} // namespace
