// The a/b/g driver core on the chip model: the PCI table, the probe (bands,
// channels, the warning about the maker's values), the initial values the
// reset writes in their documented order, the receive ring (cache-line
// sizing, the hold entry, lengths past the buffer), transmit (a full queue,
// protection, rate and preamble choice) and the poll's pass limit.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "ath11abg_model.h"
#include "core/errno.h"
#include "core/timer.h"
#include "drivers/wireless/ath11abg/ath11abg.h"
#include "harness/hw_fixture.h"
#include "harness/low_dma.h"
#include "harness/wlan_fixture.h"
#include "net/netdevice.h"
#include "net/wireless/net80211.h"
#include "platform/host/host_clock.h"

namespace {

using hw_test::ath11abg_model;

const uint8_t MAC[6] = { 0x00, 0x03, 0x7f, 0x11, 0x22, 0x33 };
const uint8_t BSSID[6] = { 0x02, 0x00, 0x00, 0x00, 0x0a, 0x01 };

class ath11abg_core : public hw_test::hw_fixture {
protected:
	void SetUp() override {
		hw_fixture::SetUp();
		hw_test::low_dma_device_init(&dma, &dma_state);
	}
	void TearDown() override {
		remove();
		hw_fixture::TearDown();
	}
	void remove() {
		if (dev) {
			hw_test::drop_received(dev->netdev);
			if (nimb::netdev_is_open(dev->netdev))
				nimb::net_device_close(dev->netdev);
			nimb::ath11abg_remove(&pci);
			dev = nullptr;
		}
		if (model) {
			EXPECT_EQ(model->dma_faults, 0u) << "the chip reached memory it did not own";
			for (const char* v : model->violations)
				ADD_FAILURE() << v;
		}
		model.reset();
		EXPECT_EQ(dma_state.mapped, 0u) << "DMA memory left mapped";
		nimb::host_pci_reset();
	}
	// An AR5212 with the RF2425 radio (modes B and G), or an AR5211 with
	// RF5111 (mode B); `cache_line` the configuration byte 0x0c.
	int probe(bool ar5212 = true, uint8_t cache_line = 8, bool ar5210 = false) {
		if (ar5210)
			model = std::make_unique<ath11abg_model>(0x0007, ath11abg_model::AR5210, 0x13, 0x16, 0, 0x1, MAC);
		else if (ar5212)
			model = std::make_unique<ath11abg_model>(0x001d, ath11abg_model::AR5212, 0xe2, 0x70, 0xa2, 0x6, MAC);
		else
			model = std::make_unique<ath11abg_model>(0x0012, ath11abg_model::AR5211, 0x40, 0x41, 0x17, 0x2, MAC);
		model->fn->config[0x0c] = cache_line;
		return hw_test::probe_wlan(pci, model->fn->busdevfn, dma, nimb::ath11abg_probe, &dev);
	}
	int open() { return hw_test::open_wlan(dev); }
	// Joined to BSSID without a key: its data frames go up whole.
	void associate() {
		std::memcpy(dev->bssid, BSSID, 6);
		dev->state |= nimb::WLAN_ASSOCIATED;
	}
	// A data frame from the access point, sequence number n.
	std::vector<uint8_t> data_frame(unsigned int n, size_t length = 100) {
		return hw_test::wlan_data_frame(MAC, BSSID, n, length);
	}
	nimb::ath11abg_priv* priv() { return static_cast<nimb::ath11abg_priv*>(dev->priv); }
	void set_rates(uint16_t rate, uint16_t rtscts) {
		dev->rates[0] = rate;
		dev->rates[1] = rtscts;
		dev->nr_rates = 2;
		dev->rate = 0;
		dev->rtscts_rate = 1;
		ASSERT_EQ(dev->op->config(dev, nimb::WLAN_CFG_RATE), 0);
	}
	uint32_t errors(uint32_t posix, bool tx = false) {
		return hw_test::posix_errors(tx ? dev->netdev->tx_stats : dev->netdev->rx_stats, posix);
	}

	std::unique_ptr<ath11abg_model> model;
	nimb::pci_device pci{};
	nimb::wlan_device* dev = nullptr;
};

TEST_F(ath11abg_core, pci_table_lists_the_documented_adapters) {
	hw_test::expect_pci_ids(nimb::ath11abg_probe,
		{
			{ 0x168c, 0x0207, "ath5210e", 0 }, { 0x168c, 0x0007, "ath5210", 0 }, { 0x168c, 0x0011, "ath5311", 1 },
			{ 0x168c, 0x0012, "ath5211", 1 }, { 0x168c, 0x0013, "ath5212", 2 }, { 0xa727, 0x0013, "ath5212c", 2 },
			{ 0x10b7, 0x0013, "rdag675", 2 }, { 0x168c, 0x1014, "ath5212m", 2 }, { 0x168c, 0x0014, "ath5212x14", 2 },
			{ 0x168c, 0x0015, "ath5212x15", 2 }, { 0x168c, 0x0016, "ath5212x16", 2 },
			{ 0x168c, 0x0017, "ath5212x17", 2 }, { 0x168c, 0x0018, "ath5212x18", 2 },
			{ 0x168c, 0x0019, "ath5212x19", 2 }, { 0x168c, 0x001a, "ath2413", 2 }, { 0x168c, 0x001b, "ath5413", 2 },
			{ 0x168c, 0x001c, "ath5212e", 2 }, { 0x168c, 0x001d, "ath2417", 2 },
		});
}

TEST_F(ath11abg_core, probe_describes_bands_rates_and_channels) {
	struct row {
		bool ar5212;
		int modes;
		int nr_rates;
		uint16_t hw_value;
	};
	// 2412-2732 MHz: channels 1-13 five apart, 14 at 2484, 15-26 from
	// 2512 twenty apart; G chips list the first 12 rates, B chips 4.
	const row rows[] = { { true, nimb::WLAN_MODE_B | nimb::WLAN_MODE_G, 12, 0x00c0 },
		{ false, nimb::WLAN_MODE_B, 4, 0x00a0 } };
	const uint16_t rates[12] = { 10, 20, 55, 110, 60, 90, 120, 180, 240, 360, 480, 540 };
	for (const row& r : rows) {
		ASSERT_EQ(probe(r.ar5212), 0);
		const nimb::wlan_hw_caps* hw = dev->hw;
		EXPECT_EQ(hw->modes, r.modes);
		EXPECT_EQ(hw->bands, 1 << nimb::WLAN_BAND_2GHZ);
		EXPECT_EQ(hw->flags, nimb::WLAN_HW_RX_HAS_FCS);
		EXPECT_EQ(hw->signal_type, nimb::WLAN_SIGNAL_DB);
		EXPECT_EQ(hw->signal_max, 40u);
		EXPECT_EQ(hw->channel_change_time, 5000u);
		ASSERT_EQ(hw->nr_rates[0], r.nr_rates);
		for (int i = 0; i < r.nr_rates; i++)
			EXPECT_EQ(hw->rates[0][i], rates[i]);
		ASSERT_EQ(hw->nr_channels, 26);
		EXPECT_EQ(hw->channels[0].center_freq, 2412);
		EXPECT_EQ(hw->channels[12].center_freq, 2472);
		EXPECT_EQ(hw->channels[13].center_freq, 2484);
		EXPECT_EQ(hw->channels[14].center_freq, 2512);
		EXPECT_EQ(hw->channels[25].center_freq, 2732);
		EXPECT_EQ(hw->channels[5].hw_value, r.hw_value);
		EXPECT_EQ(std::memcmp(hw->hwaddr, MAC, 6), 0);
		remove();
	}
}

TEST_F(ath11abg_core, probe_warns_once_per_adapter_that_the_maker_values_are_incomplete) {
	ASSERT_EQ(probe(true), 0);
	ASSERT_EQ(open(), 0);
	dev->op->poll(dev);
	nimb::net_device_close(dev->netdev);
	ASSERT_EQ(open(), 0);
	size_t first = output().find("incomplete");
	ASSERT_NE(first, std::string::npos);
	EXPECT_EQ(output().find("incomplete", first + 1), std::string::npos) << "said once";
	remove();
	ASSERT_EQ(probe(false), 0);
	EXPECT_NE(output().find("incomplete", first + 1), std::string::npos) << "the second adapter says it too";
}

TEST_F(ath11abg_core, reset_writes_the_known_initial_values_in_their_order) {
	ASSERT_EQ(probe(true), 0);
	model->writes.clear();
	ASSERT_EQ(open(), 0);
	// Channel 1 in mode G: the ten queue registers 0x002ffc0f, 0x8014
	// 0x08400840, then the RF2425 banks 1-3 (0x98d4 0x20, 0x98d0
	// 0x02001408, 0x98dc 0x00e020c0), in this order.
	std::vector<ath11abg_model::write> wanted;
	for (uint32_t r = 0x1040; r <= 0x1064; r += 4)
		wanted.push_back({ r, 0x002ffc0f });
	wanted.push_back({ 0x8014, 0x08400840 });
	wanted.push_back({ 0x98d4, 0x00000020 });
	wanted.push_back({ 0x98d0, 0x02001408 });
	wanted.push_back({ 0x98dc, 0x00e020c0 });
	size_t at = 0;
	for (const auto& w : model->writes)
		if (at < wanted.size() && w == wanted[at])
			at++;
	EXPECT_EQ(at, wanted.size()) << "missing from " << std::hex << wanted[at < wanted.size() ? at : 0].offset;
	// Only the known columns: nothing of 0x9844's row in mode G before the
	// RF banks.
	EXPECT_EQ(model->channel, 1u);
	EXPECT_TRUE(model->rx_on());
}

TEST_F(ath11abg_core, a_b_channel_takes_the_mode_b_column) {
	ASSERT_EQ(probe(true), 0);
	ASSERT_EQ(open(), 0);
	nimb::wlan_channel b{};
	b.band = nimb::WLAN_BAND_2GHZ;
	b.center_freq = 2437;
	b.hw_value = 0x00a0;
	model->writes.clear();
	ASSERT_EQ(nimb::ath11abg_hw_reset(priv()->ah, &b, 1), 0);
	// Mode B: 0x002ffc1f in the queue rows, 0x04200420 at 0x8014, 0x00e020c0
	// in RF2425 bank 3; channel 6 on the synthesizer.
	std::vector<ath11abg_model::write> wanted;
	for (uint32_t r = 0x1040; r <= 0x1064; r += 4)
		wanted.push_back({ r, 0x002ffc1f });
	wanted.push_back({ 0x8014, 0x04200420 });
	wanted.push_back({ 0x98dc, 0x00e020c0 });
	size_t at = 0;
	for (const auto& w : model->writes)
		if (at < wanted.size() && w == wanted[at])
			at++;
	EXPECT_EQ(at, wanted.size());
	EXPECT_EQ(model->channel, 6u);
}

TEST_F(ath11abg_core, rf5413_fast_adc_is_off_at_2462_and_2467_and_written_only_on_change) {
	struct row {
		unsigned int freq;
		uint32_t before;
		bool written;
		uint32_t after;
	};
	const row rows[] = { { 2462, 1, true, 0 }, { 2462, 0, false, 0 }, { 2467, 1, true, 0 }, { 2437, 0, true, 1 },
		{ 2437, 1, false, 1 } };
	for (const row& r : rows) {
		// An AR5212 (MAC version 7) whose radio answers revision 0x61: RF5413.
		model = std::make_unique<ath11abg_model>(0x001b, ath11abg_model::AR5212, 0x79, 0x45, 0x61, 0x6, MAC);
		pci = nimb::pci_device{};
		pci.busdevfn = model->fn->busdevfn;
		ASSERT_EQ(nimb::pci_device_load(&pci), 0);
		ASSERT_EQ(nimb::pci_driver_match(&pci), 0);
		pci.dma = dma;
		ASSERT_EQ(nimb::ath11abg_probe(&pci), 0);
		dev = static_cast<nimb::wlan_device*>(nimb::pci_get_drvdata(&pci));
		ASSERT_EQ(priv()->ah->ah_radio, 4);
		nimb::wlan_channel c{};
		c.center_freq = static_cast<uint16_t>(r.freq);
		c.hw_value = 0x00c0;
		model->set_reg(0xa24c, r.before);
		model->writes.clear();
		ASSERT_EQ(nimb::ath11abg_hw_reset(priv()->ah, &c, 0), 0);
		bool written = false;
		for (const auto& w : model->writes)
			written |= w.offset == 0xa24c;
		EXPECT_EQ(written, r.written) << r.freq << " " << r.before;
		EXPECT_EQ(model->reg(0xa24c), r.after) << r.freq;
		remove();
	}
}

TEST_F(ath11abg_core, poll_with_interrupts_on_and_nothing_pending_only_asks) {
	ASSERT_EQ(probe(true), 0);
	ASSERT_EQ(open(), 0);
	dev->op->irq(dev, 1);
	EXPECT_EQ(model->reg(0x0024), 1u);
	// The common bits pass through; the fatal interrupt is bit 19.
	EXPECT_EQ(model->reg(0x00a0), 0x800804b5u);
	model->writes.clear();
	model->pisr_reads = 0;
	dev->op->poll(dev);
	EXPECT_TRUE(model->writes.empty());
	EXPECT_EQ(model->pisr_reads, 0u);
	dev->op->irq(dev, 0);
	EXPECT_EQ(model->reg(0x0024), 0u);
}

TEST_F(ath11abg_core, association_sets_the_bssid_and_leaving_clears_it) {
	ASSERT_EQ(probe(true), 0);
	ASSERT_EQ(open(), 0);
	associate();
	ASSERT_EQ(dev->op->config(dev, nimb::WLAN_CFG_ASSOC), 0);
	EXPECT_EQ(model->reg(0x8008), 0x00000002u);
	EXPECT_EQ(model->reg(0x800c) & 0xffff, 0x010au);
	EXPECT_EQ(priv()->assoc, 1);
	dev->state &= ~nimb::WLAN_ASSOCIATED;
	ASSERT_EQ(dev->op->config(dev, nimb::WLAN_CFG_ASSOC), 0);
	EXPECT_EQ(model->reg(0x8008), 0xffffffffu);
	EXPECT_EQ(model->reg(0x800c) & 0xffff, 0xffffu);
	EXPECT_EQ(priv()->assoc, 0);
}

TEST_F(ath11abg_core, an_ar5210_lists_5_ghz_channels_and_carries_frames) {
	ASSERT_EQ(probe(false, 8, true), 0);
	const nimb::wlan_hw_caps* hw = dev->hw;
	EXPECT_EQ(hw->modes, nimb::WLAN_MODE_A);
	EXPECT_EQ(hw->bands, 1 << nimb::WLAN_BAND_5GHZ);
	ASSERT_EQ(hw->nr_rates[nimb::WLAN_BAND_5GHZ], 8);
	EXPECT_EQ(hw->rates[nimb::WLAN_BAND_5GHZ][0], 60);
	EXPECT_EQ(hw->rates[nimb::WLAN_BAND_5GHZ][7], 540);
	// 5120-5430 MHz keeps channels 36-64.
	ASSERT_EQ(hw->nr_channels, 8);
	EXPECT_EQ(hw->channels[0].center_freq, 5180);
	EXPECT_EQ(hw->channels[7].center_freq, 5320);
	EXPECT_EQ(hw->channels[0].hw_value, 0x0140);
	EXPECT_EQ(priv()->curband, nimb::WLAN_BAND_5GHZ);
	model->writes.clear();
	ASSERT_EQ(open(), 0);
	// Its reset: the PHY switched off (2) after the initial values and on
	// (1) after the channel; the queue's two slot times; 64 key entries.
	std::vector<ath11abg_model::write> wanted = { { 0x981c, 2 }, { 0x8010, 0x18c }, { 0x8010, 0x400 } };
	size_t at = 0;
	for (const auto& w : model->writes)
		if (at < wanted.size() && w == wanted[at])
			at++;
	EXPECT_EQ(at, wanted.size());
	EXPECT_EQ(model->reg(0x9000 + 32 * 63), 0u);
	associate();
	set_rates(60, 60);
	ASSERT_TRUE(model->receive(data_frame(1), 0x0b, 20));
	dev->op->poll(dev);
	EXPECT_EQ(hw_test::take_received(dev->netdev).size(), 1u);
	ASSERT_EQ(hw_test::send_filled(dev->netdev, 80, 0x55), 0);
	ASSERT_EQ(model->sent.size(), 1u);
	EXPECT_EQ((model->sent[0].ctl[0] >> 12) & 0x3f, 24u) << "header length";
	EXPECT_EQ((model->sent[0].ctl[0] >> 18) & 0xf, 0x0bu) << "6 Mbit/s";
	dev->op->poll(dev);
	EXPECT_EQ(priv()->txbuf_len, 16u);
}

TEST_F(ath11abg_core, cache_line_zero_becomes_16_words_and_sizes_the_receive_buffers) {
	struct row {
		uint8_t config;
		uint8_t after;
		uint32_t rxbufsize;
	};
	// 2352 rounded up to the cache line: 2368 for 64-byte lines (0 becomes
	// 16 words) and for 32-byte ones (73.5 lines), 2352 for 16 bytes.
	const row rows[] = { { 0, 16, 2368 }, { 8, 8, 2368 }, { 4, 4, 2352 } };
	for (const row& r : rows) {
		ASSERT_EQ(probe(true, r.config), 0);
		EXPECT_EQ(model->fn->config[0x0c], r.after);
		EXPECT_EQ(priv()->cachelsz, r.after * 4);
		ASSERT_EQ(open(), 0);
		EXPECT_EQ(priv()->rxbufsize, r.rxbufsize);
		remove();
	}
}

TEST_F(ath11abg_core, the_seventeenth_frame_in_flight_is_refused) {
	ASSERT_EQ(probe(true), 0);
	ASSERT_EQ(open(), 0);
	associate();
	set_rates(10, 10);
	model->tx_hold = true;
	for (unsigned int i = 0; i < 16; i++)
		ASSERT_EQ(hw_test::send_filled(dev->netdev, 64, 0x11), 0) << i;
	EXPECT_EQ(priv()->txbuf_len, 0u);
	EXPECT_TRUE(nimb::error_is(hw_test::send_filled(dev->netdev, 64, 0x22), nimb::POSIX_ENOBUFS));
	EXPECT_EQ(priv()->txbuf_len, 0u);
	model->kick_tx();
	dev->op->poll(dev);
	EXPECT_EQ(model->sent.size(), 16u);
	EXPECT_EQ(priv()->txbuf_len, 16u);
	EXPECT_EQ(priv()->txq.link, nullptr) << "nothing in flight";
}

TEST_F(ath11abg_core, protection_asks_for_cts_with_the_two_durations) {
	ASSERT_EQ(probe(true), 0);
	ASSERT_EQ(open(), 0);
	set_rates(540, 10);
	dev->phy_flags |= nimb::WLAN_PHY_USE_PROTECTION;
	ASSERT_EQ(hw_test::send_filled(dev->netdev, 100, 0x33), 0);
	ASSERT_EQ(model->sent.size(), 1u);
	const uint32_t* ctl = model->sent[0].ctl;
	// Flags 0x19: CTS enable (control 0 bit 31), clear destination mask
	// (24), interrupt request (29); no RTS (22).
	EXPECT_EQ(ctl[0] & 0xa1400000, 0xa1000000u);
	EXPECT_EQ(ctl[0] & 0xfff, 104u);
	uint32_t duration = nimb::wlan_frame_duration(dev, 10, 10) + nimb::wlan_frame_duration(dev, 100, 540);
	EXPECT_EQ(ctl[2] & 0x7fff, duration);
	EXPECT_EQ(ctl[3] & 0x1f, 0x0cu) << "540";
	EXPECT_EQ((ctl[3] >> 20) & 0x1f, 0x1bu) << "RTS/CTS at 10";
	// Without protection: neither bit, no duration.
	dev->phy_flags &= ~nimb::WLAN_PHY_USE_PROTECTION;
	ASSERT_EQ(hw_test::send_filled(dev->netdev, 100, 0x33), 0);
	ASSERT_EQ(model->sent.size(), 2u);
	EXPECT_EQ(model->sent[1].ctl[0] & 0x80400000, 0u);
	EXPECT_EQ(model->sent[1].ctl[2] & 0x7fff, 0u);
}

TEST_F(ath11abg_core, rates_take_the_entry_that_allows_the_preamble) {
	struct row {
		bool short_preamble;
		uint16_t rate;
		int code;
	};
	// 20, 55 and 110 have a long-preamble entry (0x1a, 0x19, 0x18) and a
	// short one (0x1e, 0x1d, 0x1c); 10 and the OFDM rates allow either.
	const row rows[] = { { false, 20, 0x1a }, { true, 20, 0x1e }, { true, 55, 0x1d }, { false, 110, 0x18 },
		{ true, 10, 0x1b }, { true, 540, 0x0c } };
	ASSERT_EQ(probe(true), 0);
	for (const row& r : rows) {
		if (r.short_preamble)
			dev->phy_flags |= nimb::WLAN_PHY_USE_SHORT_PREAMBLE;
		else
			dev->phy_flags &= ~nimb::WLAN_PHY_USE_SHORT_PREAMBLE;
		set_rates(r.rate, r.rate);
		EXPECT_EQ(priv()->hw_rate, r.code) << r.rate << " " << r.short_preamble;
		EXPECT_EQ(priv()->hw_rtscts_rate, r.code);
	}
	EXPECT_EQ(nimb::ath11abg_bitrate_to_hw_code(25), 0x1b);
	EXPECT_EQ(nimb::ath11abg_hw_code_to_bitrate(0x1e), 20);
	EXPECT_EQ(nimb::ath11abg_hw_code_to_bitrate(0x07), 10) << "a code the table lacks";
}

TEST_F(ath11abg_core, received_frames_go_up_without_their_fcs) {
	ASSERT_EQ(probe(true), 0);
	ASSERT_EQ(open(), 0);
	associate();
	for (unsigned int i = 1; i <= 40; i++) {
		ASSERT_TRUE(model->receive(data_frame(i), 0x1b, 25)) << i;
		dev->op->poll(dev);
	}
	auto got = hw_test::take_received(dev->netdev);
	ASSERT_EQ(got.size(), 40u);
	EXPECT_EQ(got[39], data_frame(40));
	EXPECT_EQ(dev->last_signal, 25);
}

TEST_F(ath11abg_core, receive_status_errors) {
	struct row {
		const char* what;
		uint32_t status1;
		bool up;
		uint32_t eio;
	};
	// AR5212 status 1: done 0x1, frame OK 0x2, CRC 0x4, decryption 0x8,
	// PHY 0x10, MIC 0x20.
	const row rows[] = {
		{ "good", 0x3, true, 0 },
		{ "CRC error: dropped silently", 0x5, false, 0 },
		{ "PHY error: reported", 0x11, false, 1 },
		{ "decryption error without a key: accepted", 0x9, true, 0 },
		{ "MIC error: dropped", 0x21, false, 0 },
	};
	for (const row& r : rows) {
		SCOPED_TRACE(r.what);
		ASSERT_EQ(probe(true), 0);
		ASSERT_EQ(open(), 0);
		associate();
		ASSERT_TRUE(model->receive(data_frame(1), 0x1b, 20, r.status1));
		dev->op->poll(dev);
		EXPECT_EQ(hw_test::take_received(dev->netdev).size(), r.up ? 1u : 0u);
		EXPECT_EQ(errors(nimb::POSIX_EIO), r.eio);
		// Either way the entry is armed again for the next frame.
		ASSERT_TRUE(model->receive(data_frame(2), 0x1b, 20));
		dev->op->poll(dev);
		EXPECT_EQ(hw_test::take_received(dev->netdev).size(), 1u);
		remove();
	}
}

TEST_F(ath11abg_core, a_length_past_the_buffer_is_refused_before_the_buffer_grows) {
	ASSERT_EQ(probe(true), 0);
	ASSERT_EQ(open(), 0);
	associate();
	// Status 0 length 4095 (every length bit), frame OK and done.
	ASSERT_TRUE(model->write_back(0xfff | 0x1bu << 15, 0x3, 64));
	dev->op->poll(dev);
	EXPECT_EQ(errors(nimb::POSIX_EPROTO), 1u);
	EXPECT_TRUE(hw_test::take_received(dev->netdev).empty());
	// The ring goes on.
	ASSERT_TRUE(model->receive(data_frame(2), 0x1b, 20));
	dev->op->poll(dev);
	EXPECT_EQ(hw_test::take_received(dev->netdev).size(), 1u);
}

TEST_F(ath11abg_core, the_last_entry_is_held_until_the_chip_moves_past_it) {
	ASSERT_EQ(probe(true), 0);
	ASSERT_EQ(open(), 0);
	associate();
	// Sixteen frames fill the ring before a poll.
	for (unsigned int i = 1; i <= 16; i++)
		ASSERT_TRUE(model->receive(data_frame(i), 0x1b, 20)) << i;
	dev->op->poll(dev);
	// Fifteen go up; the sixteenth descriptor links to itself and waits.
	EXPECT_EQ(hw_test::take_received(dev->netdev).size(), 15u);
	ASSERT_NE(priv()->bufptr, nullptr);
	EXPECT_EQ(priv()->bufptr[15].flags & 1, 1u) << "held";
	// The chip moves on into the re-armed entries: the held one is
	// recycled without its frame being read, the next goes up.
	ASSERT_TRUE(model->receive(data_frame(18), 0x1b, 20));
	dev->op->poll(dev);
	auto got = hw_test::take_received(dev->netdev);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], data_frame(18));
	EXPECT_EQ(priv()->bufptr[15].flags & 1, 0u);
}

TEST_F(ath11abg_core, one_poll_makes_at_most_1001_passes) {
	ASSERT_EQ(probe(true), 0);
	ASSERT_EQ(open(), 0);
	dev->op->irq(dev, 1);
	model->interrupt_storm = true;
	ASSERT_TRUE(model->receive(data_frame(1), 0x1b, 20));
	model->pisr_reads = 0;
	dev->op->poll(dev);
	EXPECT_EQ(model->pisr_reads, 1001u);
	model->interrupt_storm = false;
}

TEST_F(ath11abg_core, fatal_and_overrun_interrupts_reset_the_chip) {
	struct row {
		uint32_t status;
		bool reset;
	};
	// Fatal (0x80000) and receive overrun (0x20) reset; end of list (0x10)
	// only forgets the receive link.
	const row rows[] = { { 0x80000, true }, { 0x20, true }, { 0x10, false } };
	for (const row& r : rows) {
		ASSERT_EQ(probe(true), 0);
		ASSERT_EQ(open(), 0);
		model->writes.clear();
		model->raise(r.status);
		dev->op->poll(dev);
		bool reset = false;
		for (const auto& w : model->writes)
			reset |= w.offset == 0x4000;
		EXPECT_EQ(reset, r.reset) << std::hex << r.status;
		EXPECT_TRUE(model->rx_on());
		if (!r.reset)
			EXPECT_EQ(priv()->rxlink, nullptr);
		remove();
	}
}

TEST_F(ath11abg_core, a_transmit_status_error_completes_with_eio) {
	ASSERT_EQ(probe(true), 0);
	ASSERT_EQ(open(), 0);
	set_rates(10, 10);
	model->tx_error = 0x2;  // excessive retries, not sent
	ASSERT_EQ(hw_test::send_filled(dev->netdev, 60, 0x66), 0);
	dev->op->poll(dev);
	EXPECT_EQ(errors(nimb::POSIX_EIO, true), 1u);
	EXPECT_EQ(priv()->txbuf_len, 16u);
}

TEST_F(ath11abg_core, calibration_runs_after_ten_seconds) {
	ASSERT_EQ(probe(true), 0);
	ASSERT_EQ(open(), 0);
	priv()->last_calib_ticks = static_cast<int>(nimb::timer_ticks());
	model->writes.clear();
	nimb::host_clock_advance(10240);
	dev->op->poll(dev);
	for (const auto& w : model->writes)
		EXPECT_NE(w.offset, 0x9860u) << "not yet: 10240 ticks is not more than 10 s";
	nimb::host_clock_advance(1);
	dev->op->poll(dev);
	bool noise_floor = false;
	for (const auto& w : model->writes)
		noise_floor |= w.offset == 0x9860 && (w.value & 0x2);
	EXPECT_TRUE(noise_floor);
}

TEST_F(ath11abg_core, close_cancels_frames_in_flight_and_drives_the_radio_off) {
	ASSERT_EQ(probe(true), 0);
	ASSERT_EQ(open(), 0);
	set_rates(10, 10);
	model->tx_hold = true;
	for (unsigned int i = 0; i < 3; i++)
		ASSERT_EQ(hw_test::send_filled(dev->netdev, 60, 0x44), 0);
	EXPECT_EQ(priv()->txbuf_len, 13u);
	nimb::net_device_close(dev->netdev);
	EXPECT_EQ(priv()->txbuf_len, 16u);
	EXPECT_EQ(errors(nimb::POSIX_ECANCELED, true), 3u);
	EXPECT_FALSE(model->rx_on());
	EXPECT_EQ(model->reg(0x981c), 2u) << "PHY off";
	EXPECT_EQ(model->reg(0x8000), 0u) << "station address cleared";
	EXPECT_EQ(model->reg(0x00a0), 0u) << "interrupts masked";
}

} // namespace
