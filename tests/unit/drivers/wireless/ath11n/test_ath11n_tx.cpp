// The transmit path of the Atheros 802.11n driver on the frame-carrying
// chip, both families: sixteen frames in flight and the seventeenth
// refused, the stale last buffer and the watchdog, frame types, the rate
// choice and its CCK durations on 2.4 GHz, status errors, and what a
// hostile chip writes into the completions.
#include "ath11n_driver_bench.h"

namespace {

using hw_test::ATH11N_FAMILIES;
using hw_test::ath11n_model;
using hw_test::family_name;

class ath11n_tx : public hw_test::ath11n_driver_bench {
protected:
	int send(const std::vector<uint8_t>& f) { return hw_test::send_frame(dev->netdev, f); }
	size_t free_buffers() {
		size_t n = 0;
		list_for_each_entry(bf, &sc()->txbuf, nimb::ath11n_buf, list) n++;
		return n;
	}
	// Descriptor words of a sent frame, by the family's layout: control
	// word with the frame type (AR5416 word 3, AR9003 word 12), rate codes
	// (5 / 14), series 0 and 1 durations (6 / 15).
	uint32_t type_of(const ath11n_model::sent_frame& s) { return s.desc[ar9003() ? 12 : 3] >> 20 & 0xf; }
	uint32_t rate_of(const ath11n_model::sent_frame& s) { return s.desc[ar9003() ? 14 : 5] & 0xff; }
	uint32_t duration_of(const ath11n_model::sent_frame& s) { return s.desc[ar9003() ? 15 : 6] & 0x7fff; }
	void set_rate(uint16_t bitrate, bool short_preamble = false) {
		dev->rates[0] = bitrate;
		dev->nr_rates = 1;
		dev->rate = 0;
		dev->phy_flags = short_preamble ? nimb::WLAN_PHY_USE_SHORT_PREAMBLE : 0;
		ASSERT_EQ(dev->op->config(dev, nimb::WLAN_CFG_RATE | nimb::WLAN_CFG_PHY_PARAMS), 0);
	}
};

TEST_F(ath11n_tx, the_seventeenth_frame_in_flight_is_refused) {
	for (auto kind : ATH11N_FAMILIES) {
		SCOPED_TRACE(family_name(kind));
		up(kind);
		model->tx_hold = true;
		for (unsigned int i = 0; i < 16; i++)
			ASSERT_EQ(send(frame_to_ap()), 0) << i;
		EXPECT_EQ(sc()->txq.axq_depth, 16u);
		EXPECT_TRUE(nimb::error_is(send(frame_to_ap()), nimb::POSIX_ENOMEM));
		model->kick_tx();
		poll();
		EXPECT_EQ(model->sent.size(), 16u);
		EXPECT_EQ(dev->netdev->tx_stats.good, 16u);
		EXPECT_EQ(errors(nimb::POSIX_ENOMEM, true), 1u);
		EXPECT_EQ(sc()->txq.axq_depth, 0u);
		remove();
	}
}

// The last completed buffer stays on the queue, stale, with nothing in
// flight: the watchdog sees depth 0 and never resets.  The next completion
// returns it.  A frame the chip holds for two watchdog runs is drained by
// the reset and reported sent.
TEST_F(ath11n_tx, stale_last_buffer_and_the_watchdog) {
	for (auto kind : ATH11N_FAMILIES) {
		SCOPED_TRACE(family_name(kind));
		up(kind);
		ASSERT_EQ(send(frame_to_ap()), 0);
		poll();
		EXPECT_EQ(dev->netdev->tx_stats.good, 1u);
		EXPECT_EQ(sc()->txq.axq_depth, 0u);
		ASSERT_EQ(queued_buffers(), 1u);
		EXPECT_EQ(list_first_entry(&sc()->txq.axq_q, nimb::ath11n_buf, list)->bf_stale, 1u);
		EXPECT_EQ(free_buffers(), 15u);
		for (int i = 0; i < 3; i++)
			nimb::ath11n_tx_watchdog(sc());
		EXPECT_EQ(sc()->txq.axq_tx_inprogress, 0u);
		EXPECT_EQ(queued_buffers(), 1u) << "no reset drained the queue";

		ASSERT_EQ(send(frame_to_ap()), 0);
		poll();
		EXPECT_EQ(dev->netdev->tx_stats.good, 2u);
		EXPECT_EQ(queued_buffers(), 1u);
		EXPECT_EQ(free_buffers(), 15u);

		model->tx_hold = true;
		ASSERT_EQ(send(frame_to_ap()), 0);
		nimb::ath11n_tx_watchdog(sc());
		EXPECT_EQ(sc()->txq.axq_tx_inprogress, 1u);
		EXPECT_EQ(dev->netdev->tx_stats.good, 2u);
		nimb::ath11n_tx_watchdog(sc());
		EXPECT_EQ(dev->netdev->tx_stats.good, 3u) << "drained by the reset, reported sent";
		EXPECT_EQ(sc()->txq.axq_depth, 0u);
		EXPECT_EQ(free_buffers(), 16u);
		model->tx_hold = false;
		remove();
	}
}

// Frame control 0x80 (beacon) is type 3, 0x50 (probe response) type 4,
// anything else 0.
TEST_F(ath11n_tx, frame_types) {
	struct row {
		uint8_t fc0;
		uint32_t type;
	};
	const row rows[] = { { 0x80, 3 }, { 0x50, 4 }, { 0x08, 0 }, { 0x88, 0 }, { 0xb0, 0 }, { 0x40, 0 } };
	for (auto kind : ATH11N_FAMILIES) {
		SCOPED_TRACE(family_name(kind));
		up(kind);
		for (const row& r : rows)
			ASSERT_EQ(send(frame_to_ap(r.fc0)), 0);
		poll();
		ASSERT_EQ(model->sent.size(), std::size(rows));
		for (size_t i = 0; i < std::size(rows); i++)
			EXPECT_EQ(type_of(model->sent[i]), rows[i].type) << i;
		remove();
	}
}

// The stack's rate picks the table entry (its code in every series), and
// on 2.4 GHz the packet duration follows the CCK rule whatever the rate:
// 106 + (short preamble ? 0 : 96) + length x 8 x 1000 / kbit/s, the
// length with the FCS; the short preamble only where the entry allows it.  A rate the table lacks takes the highest entry
// below it; none below, the first.
TEST_F(ath11n_tx, rate_choice_and_cck_durations) {
	struct row {
		uint16_t stack_rate;
		bool short_preamble;
		uint32_t code;
		uint32_t kbps;
		bool short_used;
	};
	const row rows[] = {
		{ 10, false, 0x1b, 1000, false }, { 110, false, 0x18, 11000, false }, { 20, true, 0x1e, 2000, true },
		{ 10, true, 0x1b, 1000, false }, { 60, false, 0x0b, 6000, false }, { 540, false, 0x0c, 54000, false },
		{ 50, false, 0x1a, 2000, false }, { 5, false, 0x1b, 1000, false }, { 1000, false, 0x0c, 54000, false },
	};
	const uint32_t len = 200 + 4;
	for (auto kind : ATH11N_FAMILIES) {
		SCOPED_TRACE(family_name(kind));
		up(kind);
		for (const row& r : rows) {
			SCOPED_TRACE(r.stack_rate);
			set_rate(r.stack_rate, r.short_preamble);
			size_t before = model->sent.size();
			ASSERT_EQ(send(frame_to_ap(0x08, 200)), 0);
			poll();
			ASSERT_EQ(model->sent.size(), before + 1);
			const auto& s = model->sent.back();
			EXPECT_EQ(rate_of(s), r.code);
			uint32_t expect = 106 + (r.short_used ? 0 : 96) + len * 8 * 1000 / r.kbps;
			EXPECT_EQ(duration_of(s), expect);
			EXPECT_EQ(s.desc[ar9003() ? 15 : 6] >> 16 & 0x7fff, expect) << "series 1";
		}
		remove();
	}
}

// A status with any of the bits 0x1f fails the frame with EIO; excessive
// retries mark the buffer.
TEST_F(ath11n_tx, status_errors_fail_with_eio) {
	// Status word bits: excessive retries 0x2, filtered 0x8, FIFO
	// underrun 0x4 (AR5416 word 15; ring entry word 3).
	const uint32_t bits[] = { 0x2, 0x8, 0x4 };
	for (auto kind : ATH11N_FAMILIES) {
		SCOPED_TRACE(family_name(kind));
		up(kind);
		for (uint32_t b : bits) {
			SCOPED_TRACE(b);
			model->tx_error = b;
			uint32_t failed = errors(nimb::POSIX_EIO, true);
			ASSERT_EQ(send(frame_to_ap()), 0);
			poll();
			EXPECT_EQ(errors(nimb::POSIX_EIO, true), failed + 1);
			nimb::ath11n_buf* last = list_first_entry(&sc()->txq.axq_q, nimb::ath11n_buf, list);
			ASSERT_NE(last, nullptr);
			EXPECT_EQ((last->bf_state.bfs_flags & 0x4) != 0, b == 0x2);
		}
		model->tx_error = 0;
		remove();
	}
}

// The AR9003 status ring (32 entries of 36 bytes) wraps: seventy frames
// complete one by one, the chip's next entry is 70 mod 32, and the driver
// cleared every entry in time (the chip never waited on a done one).
TEST_F(ath11n_tx, status_ring_wraps) {
	up(hw_test::ath11n_family_kind::ar9300);
	EXPECT_EQ(hw()->ts_ring.end - hw()->ts_ring.start, 32u * 36u);
	EXPECT_EQ(hw()->ts_ring.start % 64, 0u);
	for (unsigned int i = 0; i < 70; i++) {
		ASSERT_EQ(send(frame_to_ap()), 0) << i;
		poll();
	}
	EXPECT_EQ(dev->netdev->tx_stats.good, 70u);
	EXPECT_EQ(model->ts_index(), 70u % 32u);
	EXPECT_EQ(hw()->ts_ring.tail, 70u % 32u);
	EXPECT_EQ(model->ts_stalls, 0u);
}

// Completions a hostile chip writes: on the AR9003 status ring, entries
// without the vendor signature, without the status bit or for another
// queue are discarded and counted (EPROTO); below 0x1c0, a status with
// every error bit fails its frame.  Frames whose completion never came are
// drained by the watchdog's reset: every frame is completed exactly once.
TEST_F(ath11n_tx, hostile_completions) {
	struct row {
		const char* what;
		std::vector<uint32_t> words;
		bool ar9003;
		uint32_t discarded;
	};
	const row rows[] = {
		{ "ring entry without signature", { 0x12340000, 0, 0, 0, 0, 0, 0, 0, 0x1 }, true, 1 },
		{ "ring entry without the status bit", { 0x168c0000, 0, 0, 0, 0, 0, 0, 0, 0x1 }, true, 1 },
		{ "ring entry for queue 3", { 0x168c8300, 0, 0, 0, 0, 0, 0, 0, 0x1 }, true, 1 },
		{ "AR5416 status with every bit", { 0xffffffff, 0xfffffffe, 0, 0, 0, 0, 0, 0, 0, 0xffffffff }, false, 0 },
	};
	for (const row& r : rows) {
		SCOPED_TRACE(r.what);
		up(r.ar9003 ? hw_test::ath11n_family_kind::ar9300 : hw_test::ath11n_family_kind::ar9280);
		model->tx_status_raw.push_back(r.words);
		const unsigned int frames = 4;
		for (unsigned int i = 0; i < frames; i++) {
			ASSERT_EQ(send(frame_to_ap()), 0);
			poll();
		}
		EXPECT_EQ(errors(nimb::POSIX_EPROTO, true), r.discarded);
		// Two watchdog runs with a frame still in flight reset and drain.
		nimb::ath11n_tx_watchdog(sc());
		nimb::ath11n_tx_watchdog(sc());
		EXPECT_EQ(dev->netdev->tx_stats.good + errors(nimb::POSIX_EIO, true), frames);
		EXPECT_EQ(sc()->txq.axq_depth, 0u);
		// And the queue carries frames again.
		ASSERT_EQ(send(frame_to_ap()), 0);
		poll();
		EXPECT_EQ(dev->netdev->tx_stats.good + errors(nimb::POSIX_EIO, true), frames + 1);
		remove();
	}
}

} // namespace
