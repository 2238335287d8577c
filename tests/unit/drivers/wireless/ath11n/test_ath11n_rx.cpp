// The receive path of the Atheros 802.11n driver on the frame-carrying
// chip, both families: the length bound against the buffer less the
// status, the status errors that pass and those that drop, the antenna
// that follows the third frame heard on another one, the flush, the
// one-buffer stop, and what a hostile chip writes back.
#include "ath11n_driver_bench.h"

namespace {

using hw_test::ATH11N_FAMILIES;
using hw_test::family_name;

class ath11n_rx : public hw_test::ath11n_driver_bench {};

// rx_buffer_size is 1926 + the status length (48 on the AR9003 family):
// a data length of 1926 is the exact fit and goes up; 1927 is dropped.
TEST_F(ath11n_rx, length_bound_is_the_buffer_less_the_status) {
	struct row {
		uint32_t datalen;
		bool up;
	};
	const row rows[] = { { 1926, true }, { 1927, false }, { 0, false }, { 100, true } };
	for (auto kind : ATH11N_FAMILIES) {
		for (const row& r : rows) {
			SCOPED_TRACE(family_name(kind));
			SCOPED_TRACE(r.datalen);
			up(kind);
			EXPECT_EQ(hw()->common.rx_buffer_size, 1926u + (ar9003() ? 48u : 0u));
			// The frame with its FCS fills the data length.
			size_t frame_len = r.datalen > 4 ? r.datalen - 4 : 0;
			stage_frame(data_frame(1, frame_len < 24 ? 24 : frame_len));
			ASSERT_TRUE(model->write_back(in_chip_layout(status(r.datalen, 0x3)), 0));
			poll();
			EXPECT_EQ(received(), r.up ? 1u : 0u);
			EXPECT_EQ(errors(nimb::POSIX_EPROTO), r.up ? 0u : 1u);
			// The buffer is armed again either way.
			ASSERT_TRUE(model->receive(data_frame(2), 0x1b, 30));
			poll();
			EXPECT_EQ(received(), 1u);
			remove();
		}
	}
}

// Status word 12: done 0x1, frame OK 0x2, CRC 0x4, decryption 0x8, PHY
// 0x10, MIC 0x20.  Decryption and MIC errors pass to the stack.
TEST_F(ath11n_rx, status_errors) {
	struct row {
		const char* what;
		uint32_t word12;
		bool up;
	};
	const row rows[] = {
		{ "good", 0x3, true },
		{ "MIC error: delivered", 0x21, true },
		{ "decryption error: delivered", 0x9, true },
		{ "CRC error: dropped", 0x5, false },
		{ "PHY error: dropped", 0x11, false },
	};
	for (auto kind : ATH11N_FAMILIES) {
		for (const row& r : rows) {
			SCOPED_TRACE(family_name(kind));
			SCOPED_TRACE(r.what);
			up(kind);
			stage_frame(data_frame(1));
			ASSERT_TRUE(model->write_back(in_chip_layout(status(104, r.word12)), 0));
			poll();
			EXPECT_EQ(received(), r.up ? 1u : 0u);
			remove();
		}
	}
}

// A rate code outside the band's table is dropped; a short-preamble code
// is one of the table's.
TEST_F(ath11n_rx, rate_codes) {
	struct row {
		uint32_t code;
		bool up;
	};
	const row rows[] = { { 0x1b, true }, { 0x1e, true }, { 0x0c, true }, { 0x1f, false } };
	for (auto kind : ATH11N_FAMILIES) {
		for (const row& r : rows) {
			SCOPED_TRACE(family_name(kind));
			SCOPED_TRACE(r.code);
			up(kind);
			ASSERT_TRUE(model->receive(data_frame(1), r.code, 30));
			poll();
			EXPECT_EQ(received(), r.up ? 1u : 0u);
			remove();
		}
	}
}

// The default antenna (register 0x8058, low 3 bits) changes only on the
// third frame in a row heard on another antenna.
TEST_F(ath11n_rx, antenna_follows_the_third_frame) {
	struct step {
		unsigned int antenna;
		uint32_t default_after;
	};
	const step steps[] = { { 1, 0 }, { 1, 0 }, { 0, 0 }, { 1, 0 }, { 1, 0 }, { 1, 1 }, { 1, 1 }, { 2, 1 } };
	for (auto kind : ATH11N_FAMILIES) {
		SCOPED_TRACE(family_name(kind));
		up(kind);
		sc()->defant = 0;
		model->set(0x8058, 0);
		unsigned int n = 0;
		for (const step& s : steps) {
			SCOPED_TRACE(n);
			ASSERT_TRUE(model->receive(data_frame(++n), 0x1b, 30, s.antenna));
			poll();
			EXPECT_EQ(received(), 1u);
			EXPECT_EQ(sc()->defant, s.default_after);
			EXPECT_EQ(model->reg(0x8058) & 7, s.default_after);
		}
		remove();
	}
}

// With the flush flag set, the tasklet run from poll does nothing; the
// flush recycles every completed buffer and delivers none of them.
TEST_F(ath11n_rx, flush_recycles_without_delivering) {
	for (auto kind : ATH11N_FAMILIES) {
		SCOPED_TRACE(family_name(kind));
		up(kind);
		for (unsigned int i = 1; i <= 3; i++)
			ASSERT_TRUE(model->receive(data_frame(i), 0x1b, 30));
		sc()->sc_flags |= nimb::ATH11N_SC_RXFLUSH;
		nimb::ath11n_rx_tasklet(sc(), false);
		EXPECT_EQ(received(), 0u);
		nimb::ath11n_rx_tasklet(sc(), true);
		sc()->sc_flags &= ~nimb::ATH11N_SC_RXFLUSH;
		EXPECT_EQ(received(), 0u);
		// All sixteen buffers are the chip's again.
		for (unsigned int i = 4; i < 4 + nimb::ATH11N_RXBUF; i++) {
			ASSERT_TRUE(model->receive(data_frame(i), 0x1b, 30)) << i;
			poll();
		}
		EXPECT_EQ(received(), nimb::ATH11N_RXBUF);
		remove();
	}
}

// A list of one buffer the chip has not completed: the tasklet stops and
// forgets the link word, so the next link gives the chip a fresh start.
TEST_F(ath11n_rx, one_buffer_not_completed_forgets_the_link) {
	up(hw_test::ath11n_family_kind::ar9280);
	nimb::list_head rest;
	nimb::list_init(&rest);
	nimb::ath11n_buf* first = list_first_entry(&sc()->rxbuf, nimb::ath11n_buf, list);
	list_for_each_entry_safe(bf, tmp, &sc()->rxbuf, nimb::ath11n_buf, list) {
		if (bf != first) {
			nimb::list_del(&bf->list);
			nimb::list_push_back(&bf->list, &rest);
		}
	}
	ASSERT_NE(sc()->rxlink, nullptr);
	nimb::ath11n_rx_tasklet(sc(), false);
	EXPECT_EQ(sc()->rxlink, nullptr);
	EXPECT_EQ(list_first_entry(&sc()->rxbuf, nimb::ath11n_buf, list), first);
	nimb::list_move_all_to_tail(&rest, &sc()->rxbuf);
}

// What a hostile chip writes back is dropped and counted (EPROTO), the
// buffer is the chip's again, and nothing crashes: after the rows, every
// buffer still takes and delivers one good frame each.
TEST_F(ath11n_rx, hostile_write_backs) {
	struct row {
		const char* what;
		std::vector<uint32_t> nine;
		uint32_t word0;  // AR9003 only
		bool ar9003_only;
	};
	const row rows[] = {
		{ "length 0", status(0, 0x3), 0x168c000c, false },
		{ "length past the buffer", status(4000, 0x3), 0x168c000c, false },
		{ "length 0xfff", status(0xfff, 0x3), 0x168c000c, false },
		{ "no vendor signature", status(104, 0x3), 0x1234000c, true },
		{ "transmit bit set", status(104, 0x3), 0x168c800c, true },
		{ "status length 11 words", status(104, 0x3), 0x168c000b, true },
	};
	for (auto kind : ATH11N_FAMILIES) {
		SCOPED_TRACE(family_name(kind));
		up(kind);
		uint32_t hostile = 0;
		for (const row& r : rows) {
			SCOPED_TRACE(r.what);
			if (r.ar9003_only && !ar9003())
				continue;
			ASSERT_TRUE(model->write_back(in_chip_layout(r.nine, r.word0), 64));
			poll();
			hostile++;
			EXPECT_EQ(received(), 0u);
			EXPECT_EQ(errors(nimb::POSIX_EPROTO), hostile);
		}
		for (unsigned int i = 1; i <= 2 * nimb::ATH11N_RXBUF; i++) {
			ASSERT_TRUE(model->receive(data_frame(i), 0x1b, 30)) << i;
			poll();
		}
		EXPECT_EQ(received(), 2 * nimb::ATH11N_RXBUF);
		remove();
	}
}

// Done statuses in buffers the chip was not given (receive stopped): the
// next start hands every buffer over with its status cleared, so none of
// them is taken for a frame, and each takes one real frame after.
TEST_F(ath11n_rx, done_bits_on_buffers_not_handed_over) {
	for (auto kind : ATH11N_FAMILIES) {
		SCOPED_TRACE(family_name(kind));
		up(kind);
		EXPECT_TRUE(nimb::ath11n_rx_stop(sc()));
		list_for_each_entry(bf, &sc()->rxbuf, nimb::ath11n_buf, list) {
			const std::vector<uint32_t> w = in_chip_layout(status(104, 0x3));
			auto* at = ar9003() ? static_cast<uint32_t*>(bf->bf_mpdu->data) : static_cast<uint32_t*>(bf->bf_desc) + 4;
			std::memcpy(at, w.data(), 4 * w.size());
		}
		ASSERT_EQ(nimb::ath11n_rx_start(sc()), 0);
		model->raise(0x1);
		poll();
		EXPECT_EQ(received(), 0u);
		for (unsigned int i = 1; i <= nimb::ATH11N_RXBUF; i++) {
			ASSERT_TRUE(model->receive(data_frame(i), 0x1b, 30)) << i;
			poll();
		}
		EXPECT_EQ(received(), nimb::ATH11N_RXBUF);
		EXPECT_EQ(errors(nimb::POSIX_EPROTO), 0u);
		remove();
	}
}

} // namespace
