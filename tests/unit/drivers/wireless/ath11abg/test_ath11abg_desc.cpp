// The a/b/g descriptors: receive set-up, the two-word transmit control of
// AR5210 and AR5211, the four-word one of AR5212, and the status words of
// both directions, as tables of words laid out as the chips document them.
#include <gtest/gtest.h>

#include <cstring>

#include "ath11abg_chip_bench.h"

namespace {

using namespace ath11abg_test;

// Descriptor words by number: 0 link, 1 buffer, 2 on control and status.
struct desc_words {
	nimb::ath11abg_desc d{};
	// Views the descriptor as consecutive 32-bit words. The index is not checked; the tests go no
	// higher than word 7.
	uint32_t& operator[](unsigned int i) { return reinterpret_cast<uint32_t*>(&d)[i]; }
};

// Transmit request flags as the set-up takes them.
constexpr unsigned int CLRDMASK = 0x01, NOACK = 0x02, RTSENA = 0x04, CTSENA = 0x08, INTREQ = 0x10, VEOL = 0x20;

// Adds nothing to the bench; it gives these tests their own suite name, and make() supplies a
// record for a chosen family.
class ath11abg_desc : public chip_bench {};

// The refusal must also leave the transmit pointer null, so no routine of another family is
// installed by default.
TEST_F(ath11abg_desc, family_above_ar5212_has_no_descriptor_routines) {
	nimb::ath11abg_hw* h = make(3);
	EXPECT_TRUE(is_error(nimb::ath11abg_hw_init_desc_functions(h), nimb::POSIX_ENOTSUP));
	EXPECT_EQ(h->ah_setup_tx_desc, nullptr);
}

TEST_F(ath11abg_desc, receive_setup_writes_size_and_interrupt_request) {
	// word3 holds the buffer size in bits 0-11 and the interrupt request in bit 13. The receive
	// flag for that request is 0x20, not the 0x10 that INTREQ has for transmit. A size of 4097 is
	// refused and leaves 4097 & 0xfff = 1; the refused 4096 row also shows that the interrupt bit
	// is not set after a failure.
	struct row {
		int family;
		uint32_t size;
		unsigned int flags;
		bool ok;
		uint32_t word3;
	} rows[] = {
		{ AR5210, 2352, 0x20, true, 2352 | 1u << 13 },
		{ AR5211, 2352, 0, true, 2352 },
		{ AR5212, 4095, 0x20, true, 4095 | 1u << 13 },
		// 4096 does not fit 12 bits: the word keeps the cut size.
		{ AR5212, 4096, 0x20, false, 0 },
		{ AR5210, 4097, 0, false, 1 },
	};
	for (const row& r : rows) {
		SCOPED_TRACE(testing::Message() << "family " << r.family << " size " << r.size);
		nimb::ath11abg_hw* h = make(r.family);
		ASSERT_EQ(nimb::ath11abg_hw_init_desc_functions(h), 0);
		desc_words w;
		// Stale contents make the zero checks below meaningful: a word the set-up forgot would
		// still read 0xdeadbeef.
		for (unsigned int i = 2; i < 8; i++)
			w[i] = 0xdeadbeef;
		int rc = h->ah_setup_rx_desc(h, &w.d, r.size, r.flags);
		if (r.ok)
			EXPECT_EQ(rc, 0);
		else
			EXPECT_TRUE(is_error(rc, nimb::POSIX_EINVAL));
		// Checked for refused sizes too, so the control and status words are cleared even when the
		// call fails.
		EXPECT_EQ(w[2], 0u);
		EXPECT_EQ(w[3], r.word3);
		EXPECT_EQ(w[4], 0u);
		// Bit 0 of this word is the done bit that ah_proc_rx_desc tests. Left over from an earlier
		// frame, it would make a freshly queued descriptor look complete.
		EXPECT_EQ(w[5], 0u);
	}
}

// pkt_len is the buffer length without the 4-byte frame check sequence. The expected frame length
// in word 2 therefore is pkt_len + 4, while word 3 carries pkt_len itself: 100 gives 104 and 100.
struct tx_row {
	const char* name;
	int family;
	unsigned int pkt_len, hdr_len, type, power, rate, tries, antenna, flags, rts_rate, rts_duration;
	// Stored in ah_txpower.offset before the call and added to power by the AR5212 set-up: 20 + 6
	// gives 26, and 60 + 10 is held at 63, the most its six bits can carry.
	int16_t power_offset;
	int posix;  // 0: success
	uint32_t words[6];  // words 2-7 after the call (successes only)
};

TEST_F(ath11abg_desc, transmit_setup_lays_out_control_words) {
	// The frame length has 12 bits: 4091 + 4 = 4095 just fits and 4093 + 4 = 4097 is refused. The
	// flags keep their places in control 0 across the families (RTS bit 22, VEOL 23, CLRDMASK 24,
	// INTREQ 29), but NOACK moves from bit 23 of control 1 to bit 24 on AR5212. On AR5210 CTSENA
	// sets no bit of its own and just lets the duration through. The AR5212 duration keeps 15
	// bits, so 0x8001 becomes 0x0001.
	const tx_row rows[] = {
		// AR5210: frame length, header length << 12, rate << 18, type << 26.
		{ "ar5210 plain", AR5210, 100, 24, 0, 0, 0x0b, 1, 0, 0, 0, 0, 0, 0,
		  { 104 | 24u << 12 | 0x0bu << 18, 100, 0, 0, 0, 0 } },
		{ "ar5210 flags and duration", AR5210, 1500, 30, 0, 0, 0x0a, 1, 0, CLRDMASK | VEOL | INTREQ | RTSENA | NOACK, 0,
		  0x155, 0,
		  0,
		  { 1504 | 30u << 12 | 0x0au << 18 | 1u << 24 | 1u << 23 | 1u << 29 | 1u << 22,
		    1500 | 1u << 23 | 0x155u << 19, 0, 0, 0, 0 } },
		{ "ar5210 CTS duration", AR5210, 60, 24, 0, 0, 0x0b, 1, 0, CTSENA, 0, 0x2a, 0, 0,
		  { 64 | 24u << 12 | 0x0bu << 18, 60 | 0x2au << 19, 0, 0, 0, 0 } },
		{ "ar5210 header over 6 bits", AR5210, 100, 64, 0, 0, 0x0b, 1, 0, 0, 0, 0, 0, nimb::POSIX_EINVAL, {} },
		// AR5211: rate << 18, antenna << 25; type in control 1 bits 20-22.
		{ "ar5211 plain", AR5211, 100, 24, 2, 0, 0x0b, 1, 1, NOACK | RTSENA, 0, 0x155, 0, 0,
		  { 104 | 0x0bu << 18 | 1u << 25 | 1u << 22, 100 | 2u << 20 | 1u << 23, 0, 0, 0, 0 } },
		{ "ar5211 tries 0", AR5211, 100, 24, 0, 0, 0x0b, 0, 0, 0, 0, 0, 0, nimb::POSIX_EINVAL, {} },
		{ "ar5211 rate 0", AR5211, 100, 24, 0, 0, 0, 1, 0, 0, 0, 0, 0, nimb::POSIX_EINVAL, {} },
		{ "ar5211 4093 bytes", AR5211, 4093, 24, 0, 0, 0x0b, 1, 0, 0, 0, 0, 0, nimb::POSIX_EINVAL, {} },
		// AR5212: power << 16, antenna << 25; control 2 (tries + 4) << 16;
		// control 3 rate.
		{ "ar5212 plain", AR5212, 100, 24, 0, 20, 0x0b, 3, 0, 0, 0, 0, 0, 0,
		  { 104 | 20u << 16, 100, 7u << 16, 0x0b, 0, 0 } },
		{ "ar5212 power 60 + 10 is 63", AR5212, 100, 24, 0, 60, 0x0b, 3, 0, 0, 0, 0, 10, 0,
		  { 104 | 63u << 16, 100, 7u << 16, 0x0b, 0, 0 } },
		{ "ar5212 power offset added", AR5212, 100, 24, 0, 20, 0x0b, 3, 0, 0, 0, 0, 6, 0,
		  { 104 | 26u << 16, 100, 7u << 16, 0x0b, 0, 0 } },
		{ "ar5212 RTS", AR5212, 1500, 24, 3, 20, 0x0b, 1, 2, CLRDMASK | VEOL | INTREQ | RTSENA | NOACK, 0x1b, 0x1234, 0,
		  0,
		  { 1504 | 20u << 16 | 2u << 25 | 1u << 24 | 1u << 23 | 1u << 29 | 1u << 22, 1500 | 3u << 20 | 1u << 24,
		    5u << 16 | 0x1234, 0x0b | 0x1bu << 20, 0, 0 } },
		{ "ar5212 CTS", AR5212, 100, 24, 0, 20, 0x0c, 1, 0, CTSENA, 0x0b, 0x8001, 0, 0,
		  { 104 | 20u << 16 | 1u << 31, 100, 5u << 16 | 0x0001, 0x0c | 0x0bu << 20, 0, 0 } },
		{ "ar5212 RTS and CTS", AR5212, 100, 24, 0, 20, 0x0b, 1, 0, RTSENA | CTSENA, 0x0b, 10, 0,
		  nimb::POSIX_EINVAL, {} },
		{ "ar5212 4091 bytes", AR5212, 4091, 24, 0, 20, 0x0b, 1, 0, 0, 0, 0, 0, 0,
		  { 4095 | 20u << 16, 4091, 5u << 16, 0x0b, 0, 0 } },
		{ "ar5212 4093 bytes", AR5212, 4093, 24, 0, 20, 0x0b, 1, 0, 0, 0, 0, 0, nimb::POSIX_EINVAL, {} },
		{ "ar5212 tries 0", AR5212, 100, 24, 0, 20, 0x0b, 0, 0, 0, 0, 0, 0, nimb::POSIX_EINVAL, {} },
	};
	for (const tx_row& r : rows) {
		SCOPED_TRACE(r.name);
		nimb::ath11abg_hw* h = make(r.family);
		ASSERT_EQ(nimb::ath11abg_hw_init_desc_functions(h), 0);
		// Set after the routines are installed and before the call, because the set-up reads the
		// offset each time it runs.
		h->ah_txpower.offset = r.power_offset;
		desc_words w;
		// The set-up must overwrite each word it owns, status words included, since a stale done
		// bit would later be taken for a finished frame.
		for (unsigned int i = 2; i < 8; i++)
			w[i] = 0xdeadbeef;
		// The fixed 0xff between tries and antenna leaves no bits in any of the expected words.
		int rc = h->ah_setup_tx_desc(h, &w.d, r.pkt_len, r.hdr_len, r.type, r.power, r.rate, r.tries, 0xff,
		                             r.antenna, r.flags, r.rts_rate, r.rts_duration);
		if (r.posix) {
			EXPECT_TRUE(is_error(rc, static_cast<uint32_t>(r.posix)));
			// After a refusal the contents of the descriptor are not specified here, so they go
			// unchecked.
			continue;
		}
		ASSERT_EQ(rc, 0);
		// Two-word descriptors own words 2-5, four-word ones 2-7.
		unsigned int last = r.family == AR5212 ? 7 : 5;
		// The expected array starts at word 2, hence the offset. For two-word families its last
		// two entries are not compared.
		for (unsigned int i = 2; i <= last; i++)
			EXPECT_EQ(w[i], r.words[i - 2]) << "word " << i;
	}
}

TEST_F(ath11abg_desc, transmit_status_is_decoded) {
	// Status 0: sent OK bit 0, excessive retries 1, FIFO underrun 2,
	// filtered 3, short retries 4-7, long retries 8-11, timestamp 16-31.
	// Status 1: done 0, sequence 1-12, ack signal 13-20; AR5212 final rate
	// index 21-22, antenna 24.
	struct row {
		const char* name;
		int family;
		uint32_t ctl0, ctl3, s0, s1;
		int posix;
		uint8_t status, rate0, final_idx, antenna;
	} rows[] = {
		{ "ar5212 sent", AR5212, 0, 0x0c, 1 | 3u << 4 | 5u << 8 | 0xabcdu << 16,
		  1 | 0x123u << 1 | 0x2au << 13 | 2u << 21 | 1u << 24, 0, 0, 0x0c, 2, 2 },
		{ "ar5212 retries", AR5212, 0, 0x1b, 1u << 1 | 3u << 4 | 5u << 8 | 0xabcdu << 16, 1 | 0x123u << 1 | 0x2au << 13, 0,
		  0x01, 0x1b, 0, 1 },
		{ "ar5212 underrun and filtered", AR5212, 0, 0x0b, 1u << 2 | 1u << 3 | 3u << 4 | 5u << 8 | 0xabcdu << 16,
		  1 | 0x123u << 1 | 0x2au << 13, 0, 0x06, 0x0b, 0, 1 },
		{ "ar5212 error bits of a sent frame", AR5212, 0, 0x0b, 1 | 1u << 1 | 3u << 4 | 5u << 8 | 0xabcdu << 16,
		  1 | 0x123u << 1 | 0x2au << 13, 0, 0, 0x0b, 0, 1 },
		{ "ar5212 not done", AR5212, 0, 0x0b, 1, 0, nimb::POSIX_EINPROGRESS, 0, 0, 0, 0 },
		{ "ar5211 retries", AR5211, 0x0bu << 18, 0, 1u << 1 | 3u << 4 | 5u << 8 | 0xabcdu << 16,
		  1 | 0x123u << 1 | 0x2au << 13 | 3u << 21, 0, 0x01, 0x0b, 0, 1 },
		{ "ar5210 not done", AR5210, 0x0bu << 18, 0, 1, 0, nimb::POSIX_EINPROGRESS, 0, 0, 0, 0 },
	};
	for (const row& r : rows) {
		SCOPED_TRACE(r.name);
		nimb::ath11abg_hw* h = make(r.family);
		ASSERT_EQ(nimb::ath11abg_hw_init_desc_functions(h), 0);
		desc_words w;
		// AR5210 and AR5211 keep the rate in control 0 from bit 18, so the decoder recovers
		// rate[0] from here; AR5212 takes it from control 3 in word 5.
		w[2] = r.ctl0;
		if (r.family == AR5212) {
			w[5] = r.ctl3;
			// Four control words push the AR5212 status to words 6 and 7; with two control words
			// it sits in words 4 and 5.
			w[6] = r.s0;
			w[7] = r.s1;
		} else {
			w[4] = r.s0;
			w[5] = r.s1;
		}
		nimb::ath11abg_tx_status ts;
		// A field the decoder leaves unwritten keeps 0x5a bytes and fails its check, which matters
		// most where 0 is expected.
		memset(&ts, 0x5a, sizeof(ts));
		int rc = h->ah_proc_tx_desc(h, &w.d, &ts);
		if (r.posix) {
			EXPECT_TRUE(is_error(rc, static_cast<uint32_t>(r.posix)));
			continue;
		}
		ASSERT_EQ(rc, 0);
		EXPECT_EQ(ts.tstamp, 0xabcd);
		EXPECT_EQ(ts.short_retry, 3);
		EXPECT_EQ(ts.long_retry, 5);
		// The long retry count is also reported as the retries of the first rate.
		EXPECT_EQ(ts.retry[0], 5);
		EXPECT_EQ(ts.seqnum, 0x123);
		EXPECT_EQ(ts.ack_rssi, 0x2a);
		EXPECT_EQ(ts.status, r.status);
		EXPECT_EQ(ts.rate[0], r.rate0);
		// The final rate index exists on AR5212 only: the AR5211 row sets bits 21-22 to 3 and must
		// still report 0.
		EXPECT_EQ(ts.final_idx, r.final_idx);
		// On AR5212 bit 24 selects the antenna, set giving 2 and clear giving 1; the AR5211 row
		// reports 1.
		EXPECT_EQ(ts.antenna, r.antenna);
	}
}

TEST_F(ath11abg_desc, receive_status_is_decoded_per_layout) {
	// Bit 0 of status 1 is done and bit 1 is received OK. The pending rows set just bit 1 and must
	// still be reported as in progress. With both set, error bits are ignored, as the AR5212
	// good-frame row shows with three of them raised.
	struct row {
		const char* name;
		int family;
		uint32_t s0, s1;
		int posix;
		uint16_t len, tstamp;
		uint8_t more, rate, antenna, status, phyerr;
		// Signed: the AR5212 signal byte 0xf0 reads as 240 - 256 = -16, while 0x30 on AR5211 stays
		// 48.
		int8_t rssi;
	} rows[] = {
		// AR5210/AR5211: rate 15-18, signal 19-26, antenna 27-29; status 1
		// timestamp 15-27.
		{ "ar5211 good", AR5211, 1500 | 1u << 12 | 0xbu << 15 | 0x30u << 19 | 5u << 27, 1 | 2 | 0x1abcu << 15, 0, 1500,
		  0x1abc, 1, 0xb, 5, 0, 0, 0x30 },
		{ "ar5211 CRC and FIFO", AR5211, 60 | 0xbu << 15, 1 | 1u << 2 | 1u << 3, 0, 60, 0, 0, 0xb, 0, 0x01 | 0x04, 0,
		  0 },
		{ "ar5210 PHY code and decrypt", AR5210, 60, 1 | 5u << 5 | 1u << 4, 0, 60, 0, 0, 0, 0, 0x02 | 0x08, 5, 0 },
		{ "ar5210 not done", AR5210, 60, 2, nimb::POSIX_EINPROGRESS, 0, 0, 0, 0, 0, 0, 0, 0 },
		// AR5212: rate 15-19, signal 20-27, antenna 28-31; timestamp 16-30.
		{ "ar5212 good", AR5212, 1500 | 1u << 12 | 0x1bu << 15 | 0xf0u << 20 | 9u << 28, 1 | 2 | 0x7abcu << 16, 0, 1500,
		  0x7abc, 1, 0x1b, 9, 0, 0, -16 },
		{ "ar5212 PHY and MIC", AR5212, 60, 1 | 1u << 4 | 0x99u << 8 | 1u << 5, 0, 60, 0, 0, 0, 0, 0x02 | 0x10, 0x99, 0 },
		{ "ar5212 CRC and decrypt", AR5212, 60, 1 | 1u << 2 | 1u << 3, 0, 60, 0, 0, 0, 0, 0x01 | 0x08, 0, 0 },
		{ "ar5212 error bits of a good frame", AR5212, 60, 1 | 2 | 1u << 2 | 1u << 4 | 1u << 5, 0, 60, 0, 0, 0, 0, 0, 0,
		  0 },
		{ "ar5212 not done", AR5212, 60, 2, nimb::POSIX_EINPROGRESS, 0, 0, 0, 0, 0, 0, 0, 0 },
	};
	for (const row& r : rows) {
		SCOPED_TRACE(r.name);
		nimb::ath11abg_hw* h = make(r.family);
		ASSERT_EQ(nimb::ath11abg_hw_init_desc_functions(h), 0);
		desc_words w;
		// Receive status lies in words 4 and 5 for all three families, so no branch is needed here
		// as there is for transmit.
		w[4] = r.s0;
		w[5] = r.s1;
		nimb::ath11abg_rx_status rs;
		memset(&rs, 0x5a, sizeof(rs));
		int rc = h->ah_proc_rx_desc(h, &w.d, &rs);
		if (r.posix) {
			EXPECT_TRUE(is_error(rc, static_cast<uint32_t>(r.posix)));
			continue;
		}
		ASSERT_EQ(rc, 0);
		EXPECT_EQ(rs.data_len, r.len);
		EXPECT_EQ(rs.tstamp, r.tstamp);
		EXPECT_EQ(rs.more, r.more);
		EXPECT_EQ(rs.rate, r.rate);
		EXPECT_EQ(rs.antenna, r.antenna);
		EXPECT_EQ(rs.rssi, r.rssi);
		EXPECT_EQ(rs.status, r.status);
		// The PHY code is reported only along with a PHY error: 0x99 comes through in the PHY and
		// MIC row, and rows without that error expect 0.
		EXPECT_EQ(rs.phyerr, r.phyerr);
		// Each finished row expects 0xff here, including the one whose PHY code fills bits 8-15 of
		// status 1.
		EXPECT_EQ(rs.keyix, 0xff);
	}
}

} // namespace
