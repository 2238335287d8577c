// The a/b/g chip layer on the register bench: radio identification,
// the register self test, capabilities, DMA control and the translation of
// the interrupt registers into the driver's interrupt set and back.
#include <gtest/gtest.h>

#include "ath11abg_chip_bench.h"
#include "core/timer.h"

namespace {

using namespace ath11abg_test;

// Radio types as documented: 0 RF5110 ... 7 RF2425.
enum : int { RF5110, RF5111, RF5112, RF2413, RF5413, RF2316, RF2317, RF2425 };

// Bit i of the low eight moves to bit 7 - i, and higher input bits are dropped, so 0x36 (00110110)
// becomes 0x6c (01101100).
uint32_t reverse8(uint32_t v) {
	uint32_t out = 0;
	for (int i = 0; i < 8; i++)
		out |= (v >> i & 1) << (7 - i);
	return out;
}

// The value of the radio revision register 0x9c00 whose top byte, nibbles
// exchanged and bits reversed, is `rev`.
uint32_t radio_answer(uint32_t rev) {
	// Builds the answer backwards from the revision the driver should report. For 0x36, x is 0x6c,
	// the exchanged nibbles give 0xc6, and the register value is 0xc6000000. The result always
	// fits the top byte because reverse8() returns at most 0xff.
	uint32_t x = reverse8(rev);
	return ((x & 0xf) << 4 | x >> 4) << 24;
}

// The fixture shares its name with the driver's own type, so the tests have to write
// nimb::ath11abg_hw for the latter; the plain name means this class. It adds nothing to
// chip_bench, which supplies make() and the chip c.
class ath11abg_hw : public chip_bench {};

TEST_F(ath11abg_hw, bitswap_reverses_the_low_bits) {
	// Only the lowest `bits` bits take part: 0xb in four bits is 1011 and turns into 1101, or 0xd,
	// while 0xff1 gives the same 0x8 as 0x1 because everything above the width is ignored.
	struct row {
		uint32_t value;
		unsigned int bits;
		uint32_t out;
	} rows[] = { { 0x1, 4, 0x8 }, { 0xb, 4, 0xd }, { 0xa0, 8, 0x05 }, { 0xff1, 4, 0x8 }, { 0x6c, 8, 0x36 }, { 1, 1, 1 } };
	for (const row& r : rows)
		EXPECT_EQ(nimb::ath11abg_hw_bitswap(r.value, r.bits), r.out) << r.value << "/" << r.bits;
}

TEST_F(ath11abg_hw, radio_revision_selects_the_band_and_decodes_the_register) {
	nimb::ath11abg_hw* h = make(AR5212);
	c->poke(0x9c00, radio_answer(0x36));
	EXPECT_EQ(nimb::ath11abg_hw_radio_revision(h, 0x0080), 0x36);
	// The order matters: the band is selected through 0x9800, 0x9880 is written eight times, and
	// only then is the answer read from 0x9c00. The last write puts 0x9800 back to 0x00000007.
	std::vector<reg_access> want = { { 0x9800, 4, true, 0x00004007 }, { 0x98d0, 4, true, 0x00001c16 } };
	for (int i = 0; i < 8; i++)
		want.push_back({ 0x9880, 4, true, 0x00010000 });
	want.push_back({ 0x9c00, 4, false, radio_answer(0x36) });
	want.push_back({ 0x9800, 4, true, 0x00000007 });
	EXPECT_TRUE(c->regs.trace_has(want));
	// Pins the number exactly, so a ninth write to 0x9880 would fail here.
	EXPECT_EQ(c->writes_to(0x9880).size(), 8u);

	// Cleared so that front() below is the first write of the second call. For band 0x0100 the
	// selecting value is the plain 0x00000007, without the 0x4000 used for 0x0080.
	c->regs.trace.clear();
	EXPECT_EQ(nimb::ath11abg_hw_radio_revision(h, 0x0100), 0x36);
	EXPECT_EQ(c->writes_to(0x9800).front().value, 0x00000007u);

	// Any other band is refused without touching the chip.
	c->regs.trace.clear();
	EXPECT_EQ(nimb::ath11abg_hw_radio_revision(h, 0x0200), 0);
	EXPECT_TRUE(c->regs.trace.empty());
}

TEST_F(ath11abg_hw, identification_follows_the_radio_table) {
	struct row {
		const char* name;
		int family;
		// Rows with a nonzero answer mostly go by its high nibble. An answer of 0x00 matches no
		// class on the AR5212, so the radio has to come from the MAC and PHY revisions, and the
		// expected rev_5ghz is then a fixed number such as 0xa2 or 0x36 rather than the answer.
		uint32_t srev, phy, rev;  // rev: the 5 GHz revision the radio answers
		int posix;
		int radio, single_chip;
		uint16_t rev_5ghz, rev_2ghz;
	} rows[] = {
		{ "0x10 RF5111", AR5212, 0x56, 0x41, 0x17, 0, RF5111, 0, 0x17, 0x17 },
		{ "0x30 RF5112", AR5212, 0x56, 0x41, 0x35, 0, RF5112, 0, 0x35, 0x35 },
		{ "0x40 RF5112", AR5212, 0x56, 0x41, 0x46, 0, RF5112, 0, 0x46, 0x46 },
		{ "0x50 RF2413", AR5212, 0x78, 0x45, 0x51, 0, RF2413, 1, 0x51, 0 },
		{ "0x60 RF5413", AR5212, 0xa5, 0x61, 0x63, 0, RF5413, 1, 0x63, 0 },
		{ "0x70 RF2316", AR5212, 0xb0, 0x48, 0x70, 0, RF2316, 1, 0x70, 0 },
		{ "0x80 RF2317", AR5212, 0xb0, 0x48, 0x81, 0, RF2317, 1, 0x81, 0 },
		{ "0xa0 with MAC 0xe RF2425", AR5212, 0xe2, 0x70, 0xa2, 0, RF2425, 1, 0xa2, 0 },
		{ "0xa0 with MAC 9 RF5413", AR5212, 0x93, 0x61, 0xa1, 0, RF5413, 1, 0xa1, 0 },
		{ "AR5211 other nibble RF5111", AR5211, 0x42, 0x41, 0x02, 0, RF5111, 0, 0x02, 0x02 },
		{ "AR5212 MAC 0xf RF2425", AR5212, 0xf0, 0x41, 0x00, 0, RF2425, 1, 0xa2, 0 },
		{ "AR5212 PHY 0x70 RF2425", AR5212, 0x56, 0x70, 0x00, 0, RF2425, 1, 0xa2, 0 },
		{ "SREV 0x59 PHY 0x43 RF5112", AR5212, 0x59, 0x43, 0x00, 0, RF5112, 0, 0x36, 0 },
		{ "MAC 0xb RF2316", AR5212, 0xb1, 0x41, 0x00, 0, RF2316, 1, 0x70, 0 },
		{ "MAC 0xa RF5413", AR5212, 0xa1, 0x41, 0x00, 0, RF5413, 1, 0x60, 0 },
		{ "PHY 0x61 RF5413", AR5212, 0x56, 0x61, 0x00, 0, RF5413, 1, 0x60, 0 },
		{ "PHY 0x45 RF2413", AR5212, 0x56, 0x45, 0x00, 0, RF2413, 1, 0x50, 0 },
		{ "MAC 7 RF2413", AR5212, 0x79, 0x41, 0x00, 0, RF2413, 1, 0x50, 0 },
		{ "nothing matches", AR5212, 0x56, 0x41, 0x00, nimb::POSIX_ENOTSUP, 0, 0, 0, 0 },
		{ "SREV 0xc0", AR5212, 0xc0, 0x41, 0x51, nimb::POSIX_ENOTSUP, 0, 0, 0, 0 },
		{ "SREV 0xdf", AR5212, 0xdf, 0x41, 0x51, nimb::POSIX_ENOTSUP, 0, 0, 0, 0 },
		{ "SREV 0xe0", AR5212, 0xe0, 0x41, 0x51, 0, RF2413, 1, 0x51, 0 },
		{ "SREV 0xbf", AR5212, 0xbf, 0x41, 0x51, 0, RF2413, 1, 0x51, 0 },
	};
	// The SREV rows test both edges of a refused range: 0xc0 and 0xdf fail although the answer
	// 0x51 names an RF2413, while 0xbf and 0xe0 with the same answer pass. The 0xbf row also shows
	// that a valid answer wins over the MAC 0xb fallback, which would give RF2316.
	for (const row& r : rows) {
		SCOPED_TRACE(r.name);
		// The exact write counts below hold only if every row starts with an empty trace, since
		// nothing in this loop clears it.
		nimb::ath11abg_hw* h = make(r.family);
		c->poke(0x4020, r.srev);
		// The upper half is filled with 0xabcd to show that it does not leak into ah_phy_revision,
		// which must equal r.phy alone.
		c->poke(0x9818, 0xabcd0000 | r.phy);
		c->poke(0x9c00, radio_answer(r.rev));
		int rc = nimb::ath11abg_hw_identify(h);
		// The revision fields are checked before the result is looked at, because they must be
		// filled in even when identification fails. SREV 0x56, for example, splits into version 5
		// and revision 6.
		EXPECT_EQ(h->ah_mac_srev, r.srev);
		EXPECT_EQ(h->ah_mac_version, r.srev >> 4);
		EXPECT_EQ(h->ah_mac_revision, r.srev & 0xf);
		EXPECT_EQ(h->ah_phy_revision, r.phy);
		EXPECT_EQ(h->ah_phy, 0x9800u);
		if (r.posix) {
			EXPECT_TRUE(is_error(rc, static_cast<uint32_t>(r.posix)));
			continue;
		}
		ASSERT_EQ(rc, 0);
		EXPECT_EQ(h->ah_radio, r.radio);
		EXPECT_EQ(h->ah_single_chip, r.single_chip);
		EXPECT_EQ(h->ah_radio_5ghz_revision, r.rev_5ghz);
		EXPECT_EQ(h->ah_radio_2ghz_revision, r.rev_2ghz);
		// Two-chip radios other than the fixed RF5112 read the 2.4 GHz side.
		bool read_2ghz = r.rev_2ghz != 0;
		// Each radio revision read writes 0x9800 twice, once to select the band and once to put it
		// back. One band therefore costs two writes and both bands four. Both reads get the same
		// poked answer, which is why rev_2ghz equals rev_5ghz in those rows.
		EXPECT_EQ(c->writes_to(0x9800).size(), read_2ghz ? 4u : 2u);
	}
}

TEST_F(ath11abg_hw, ar5210_always_has_the_rf5110) {
	// Its revision is register 0x0000's low nibble reversed, plus 1: 0xf
	// gives 0x10, which would read as the RF5111 class.
	for (uint32_t low : { 0x5u, 0xfu }) {
		SCOPED_TRACE(low);
		nimb::ath11abg_hw* h = make(AR5210);
		c->poke(0x4020, 0x12);
		// The 0x30 sits outside the low nibble and must not affect the result. For 0x5 (0101) the
		// reversed nibble is 1010, or 0xa, and adding 1 gives 0x0b.
		c->poke(0x0000, 0x30 | low);
		ASSERT_EQ(nimb::ath11abg_hw_identify(h), 0);
		EXPECT_EQ(h->ah_radio, RF5110);
		EXPECT_EQ(h->ah_single_chip, 0);
		EXPECT_EQ(h->ah_radio_5ghz_revision, low == 0x5 ? 0x0b : 0x10);
		// The revision must come from 0x0000 alone, with no read of the radio revision register.
		EXPECT_EQ(c->reads_of(0x9c00), 0u);
	}
}

TEST_F(ath11abg_hw, register_self_test_walks_and_restores) {
	nimb::ath11abg_hw* h = make(AR5212);
	c->poke(0x8000, 0x11223344);
	c->poke(0x9820, 0x55667788);
	ASSERT_EQ(nimb::ath11abg_hw_self_test(h), 0);
	for (uint32_t reg : { 0x8000u, 0x9820u }) {
		SCOPED_TRACE(reg);
		std::vector<reg_access> w = c->writes_to(reg);
		// The 263 writes are 256 walking values, one fixed value, four alternating patterns,
		// another fixed value and finally the original contents. That last write, w[262], is
		// covered by the peek() checks after the loop.
		ASSERT_EQ(w.size(), 256u + 1 + 4 + 1 + 1);
		for (uint32_t i = 0; i < 256; i++)
			ASSERT_EQ(w[i].value, (i << 16 | i));
		EXPECT_EQ(w[256].value, 0x0039080fu);
		EXPECT_EQ(w[257].value, 0x55555555u);
		EXPECT_EQ(w[258].value, 0xaaaaaaaau);
		EXPECT_EQ(w[259].value, 0x66666666u);
		EXPECT_EQ(w[260].value, 0x99999999u);
		EXPECT_EQ(w[261].value, 0x003b080fu);
	}
	EXPECT_EQ(c->peek(0x8000), 0x11223344u);
	EXPECT_EQ(c->peek(0x9820), 0x55667788u);
	// 0x8000 is tested before 0x9820.
	EXPECT_TRUE(c->regs.trace_has({ { 0x8000, 4, true, 0x11223344 }, { 0x9820, 4, true, 0 } }));
}

TEST_F(ath11abg_hw, register_self_test_fails_on_a_stuck_bit) {
	struct row {
		uint32_t reg;
		// The walking values i << 16 | i reach only bits 0-7 and 16-23. Bit 20 can first show at i
		// = 16 and bit 0 at i = 1, but bit 31 stays clear through the whole walk and is first set
		// by 0xaaaaaaaa, so that row depends on the fixed patterns.
		uint32_t stuck;  // bit reading as 0
	} rows[] = { { 0x8000, 1u << 20 }, { 0x9820, 1u << 0 }, { 0x9820, 1u << 31 } };
	for (const row& r : rows) {
		SCOPED_TRACE(testing::Message() << std::hex << r.reg << " " << r.stuck);
		nimb::ath11abg_hw* h = make(AR5212);
		// The row is captured by value, so the hook keeps its own copy and does not refer to the
		// loop variable. Only the register under test is altered; for other offsets the hook
		// declines to answer.
		c->answer = [this, r](uint32_t offset, uint64_t* value) {
			if (offset != r.reg)
				return false;
			*value = c->peek(offset) & ~r.stuck;
			return true;
		};
		EXPECT_TRUE(is_error(nimb::ath11abg_hw_self_test(h), nimb::POSIX_EAGAIN));
	}
}

TEST_F(ath11abg_hw, capabilities_follow_family_and_header) {
	// Mode set bits: 0 A, 1 A-turbo, 2 B, 3 G, 4 G-turbo.
	struct row {
		const char* name;
		int family;
		// Header bits 0, 1 and 2 stand for a, b and g. The AR5211 rows show that g gives that
		// family nothing: 0x0007 yields A, A-turbo and B (0x07), and 0x0004 alone leaves no mode
		// and no range at all.
		uint16_t header;
		uint16_t modes, lo2, hi2, lo5, hi5;
	} rows[] = {
		{ "AR5210", AR5210, 0x0007, 0x03, 0, 0, 5120, 5430 },
		{ "AR5211 a/b/g header", AR5211, 0x0007, 0x07, 2412, 2732, 5005, 6100 },
		{ "AR5211 g only", AR5211, 0x0004, 0x00, 0, 0, 0, 0 },
		{ "AR5212 a/b/g", AR5212, 0x0007, 0x1f, 2412, 2732, 5005, 6100 },
		{ "AR5212 a", AR5212, 0x0001, 0x13, 0, 0, 5005, 6100 },
		{ "AR5212 g", AR5212, 0x0004, 0x08, 2412, 2732, 0, 0 },
		{ "AR5212 b", AR5212, 0x0002, 0x04, 2412, 2732, 0, 0 },
	};
	for (const row& r : rows) {
		SCOPED_TRACE(r.name);
		nimb::ath11abg_hw* h = make(r.family);
		h->ah_eeprom.header = r.header;
		ASSERT_EQ(nimb::ath11abg_hw_set_capabilities(h), 0);
		EXPECT_EQ(h->ah_modes, r.modes);
		EXPECT_EQ(h->ah_range_2ghz[0], r.lo2);
		EXPECT_EQ(h->ah_range_2ghz[1], r.hi2);
		EXPECT_EQ(h->ah_range_5ghz[0], r.lo5);
		EXPECT_EQ(h->ah_range_5ghz[1], r.hi5);
		EXPECT_EQ(h->ah_cap_tx_queues, 6u);
		EXPECT_EQ(h->ah_cap_tx_queue_flags, 1);
		// The channel check holds the ranges inclusive.
		if (r.hi2) {
			EXPECT_EQ(nimb::ath11abg_hw_check_channel(h, r.lo2, 0x0080), 1);
			EXPECT_EQ(nimb::ath11abg_hw_check_channel(h, r.hi2, 0x00a0), 1);
			EXPECT_EQ(nimb::ath11abg_hw_check_channel(h, r.hi2 + 1, 0x0080), 0);
		}
		if (r.hi5) {
			EXPECT_EQ(nimb::ath11abg_hw_check_channel(h, r.lo5, 0x0100), 1);
			EXPECT_EQ(nimb::ath11abg_hw_check_channel(h, r.lo5 - 1, 0x0140), 0);
		}
		// 5200 lies inside every nonempty 5 GHz range of the table, but flags 0x0040 carry neither
		// band bit (0x0080 or 0x0100), so the channel is refused on the flags alone.
		EXPECT_EQ(nimb::ath11abg_hw_check_channel(h, 5200, 0x0040), 0);
	}
}

TEST_F(ath11abg_hw, capability_query_answers_present_types) {
	for (int family : { AR5211, AR5212 }) {
		nimb::ath11abg_hw* h = make(family);
		for (int type = 0; type < 20; type++) {
			SCOPED_TRACE(testing::Message() << "family " << family << " type " << type);
			// Types 6, 7, 9 and 12 are present on both families, and the AR5212 adds 8, 13 and 16.
			// The other numbers up to 19 must give EINVAL.
			bool present = type == 6 || type == 7 || type == 9 || type == 12 ||
			               (family == AR5212 && (type == 8 || type == 13 || type == 16));
			// Starting from 0 lets one check serve all types: only type 6 has to store a 1, and a
			// refused type must not leave a nonzero value behind.
			uint32_t result = 0;
			int rc = nimb::ath11abg_hw_get_capability(h, type, 0, &result);
			if (present)
				EXPECT_EQ(rc, 0);
			else
				EXPECT_TRUE(is_error(rc, nimb::POSIX_EINVAL));
			EXPECT_EQ(result, type == 6 ? 1u : 0u);
		}
		// A null result pointer is allowed, so a caller can ask just whether a type is present.
		EXPECT_EQ(nimb::ath11abg_hw_get_capability(h, 6, 0, nullptr), 0);
	}
}

TEST_F(ath11abg_hw, receive_dma_start_and_stop) {
	nimb::ath11abg_hw* h = make(AR5212);
	ASSERT_EQ(nimb::ath11abg_hw_start_rx_dma(h), 0);
	// The command is read back from 0x0008 after the write.
	EXPECT_TRUE(c->regs.trace_has({ { 0x0008, 4, true, 0x04 }, { 0x0008, 4, false, 0x04 } }));
	nimb::ath11abg_hw_set_rxdp(h, 0x12345670);
	EXPECT_EQ(c->peek(0x000c), 0x12345670u);
	c->regs.trace.clear();
	// No hook is needed for success here: the stop write leaves 0x20 in the register, so the
	// receive bit 0x04 already reads as clear.
	ASSERT_EQ(nimb::ath11abg_hw_stop_rx_dma(h), 0);
	EXPECT_EQ(c->writes_to(0x0008).front().value, 0x20u);

	// A receive unit that never reports stopped: 1000 polls, 10 us apart.
	c->regs.trace.clear();
	// Keeps the receive bit 0x04 set on every read, whatever is written, so the wait can end only
	// by running out of polls.
	c->answer = [](uint32_t offset, uint64_t* value) {
		if (offset != 0x0008)
			return false;
		*value = 0x04;
		return true;
	};
	uint64_t before = nimb::timer_ticks();
	EXPECT_TRUE(is_error(nimb::ath11abg_hw_stop_rx_dma(h), nimb::POSIX_EBUSY));
	// The exact count also shows that the stop command itself is not read back, as that would be
	// read 1001.
	EXPECT_EQ(c->reads_of(0x0008), 1000u);
	EXPECT_LE(nimb::timer_ticks() - before, 1024u);
}

TEST_F(ath11abg_hw, transmit_dma_of_the_queue_unit) {
	nimb::ath11abg_hw* h = make(AR5212);
	// Keeps the stop below on the older-MAC path, where no quiet period is tried.
	h->ah_mac_version = 5;
	// An inactive queue, or any queue but 0, is refused.
	EXPECT_TRUE(is_error(nimb::ath11abg_hw_start_tx_dma(h, 0), nimb::POSIX_EIO));
	EXPECT_TRUE(is_error(nimb::ath11abg_hw_stop_tx_dma(h, 0), nimb::POSIX_EIO));
	// A nonzero type makes queue 0 active, so the next refusal is due to the queue number 1 and
	// not to an inactive queue.
	h->ah_txq.tqi_type = 1;
	EXPECT_TRUE(is_error(nimb::ath11abg_hw_start_tx_dma(h, 1), nimb::POSIX_EIO));
	EXPECT_TRUE(c->writes().empty());

	// Start: refused while the queue's disable bit is set.
	c->poke(0x0880, 1);
	EXPECT_TRUE(is_error(nimb::ath11abg_hw_start_tx_dma(h, 0), nimb::POSIX_EIO));
	c->poke(0x0880, 0);
	ASSERT_EQ(nimb::ath11abg_hw_start_tx_dma(h, 0), 0);
	EXPECT_EQ(c->peek(0x0840), 1u);

	// The descriptor pointer is refused while the queue is enabled.
	EXPECT_TRUE(is_error(nimb::ath11abg_hw_set_txdp(h, 0, 0x1000), nimb::POSIX_EIO));
	// The bench keeps the 1 that the start wrote to the enable register, so it is cleared by hand
	// before the pointer may be set.
	c->poke(0x0840, 0);
	ASSERT_EQ(nimb::ath11abg_hw_set_txdp(h, 0, 0x1000), 0);
	EXPECT_EQ(c->peek(0x0800), 0x1000u);

	// Stop with nothing pending.
	c->regs.trace.clear();
	ASSERT_EQ(nimb::ath11abg_hw_stop_tx_dma(h, 0), 0);
	EXPECT_TRUE(c->regs.trace_has({ { 0x0880, 4, true, 1 }, { 0x0a00, 4, false, 0 }, { 0x0880, 4, true, 0 } }));

	// Frames stuck on an older MAC: 40 polls, then EBUSY.
	c->regs.trace.clear();
	c->poke(0x0a00, 0x2);
	EXPECT_TRUE(is_error(nimb::ath11abg_hw_stop_tx_dma(h, 0), nimb::POSIX_EBUSY));
	EXPECT_EQ(c->reads_of(0x0a00), 40u);
	EXPECT_TRUE(c->writes_to(0x8100).empty());
	// The disable bit is released even when the stop times out. If it stayed set, later starts of
	// the queue would be refused, as shown above.
	EXPECT_EQ(c->peek(0x0880), 0u);
}

TEST_F(ath11abg_hw, transmit_stop_quiets_the_medium_on_newer_macs) {
	nimb::ath11abg_hw* h = make(AR5212);
	h->ah_mac_version = 7;
	h->ah_txq.tqi_type = 1;
	c->poke(0x0a00, 0x1);
	// Bits 10-25 of 0x12345678 are 0x8d15. The first write to 0x80fc adds bit 16 to that, giving
	// 0x00018d15, and the second drops the bit again; the old 0x80000000 is not kept.
	c->poke(0x804c, 0x12345678);
	c->poke(0x80fc, 0x80000000);
	// The 3 must survive: the stop adds bit 18 for the quiet period, giving 0x00040003, and
	// afterwards removes just that bit. The word for 0x8100 is the duration 10 in the upper half
	// and the period 100 (0x64) in the lower.
	c->poke(0x8048, 0x00000003);
	EXPECT_TRUE(is_error(nimb::ath11abg_hw_stop_tx_dma(h, 0), nimb::POSIX_EBUSY));
	// Quiet period 100, duration 10, from the timer's bits 10-25.
	EXPECT_TRUE(c->regs.trace_has({ { 0x0880, 4, true, 1 },
	                                { 0x8100, 4, true, 0x000a0064 },
	                                { 0x80fc, 4, true, 0x00018d15 },
	                                { 0x8048, 4, true, 0x00040003 },
	                                { 0x80fc, 4, true, 0x00008d15 },
	                                { 0x8048, 4, true, 0x00000003 },
	                                { 0x0880, 4, true, 0 } }));
	// Two full rounds of 40 polls, one before the quiet period and one during it.
	EXPECT_EQ(c->reads_of(0x0a00), 80u);

	// Draining during the quiet period succeeds.
	nimb::ath11abg_hw* h2 = make(AR5212);
	h2->ah_mac_version = 7;
	h2->ah_txq.tqi_type = 1;
	c->poke(0x0a00, 0x1);
	// Empties the pending count at the moment bit 18 of 0x8048 is set. The first round of polls
	// must therefore still fail, and only the second can succeed.
	c->regs.on_write = [this](uint32_t offset, uint64_t value) {
		if (offset == 0x8048 && (value & 0x40000))
			c->poke(0x0a00, 0);
	};
	EXPECT_EQ(nimb::ath11abg_hw_stop_tx_dma(h2, 0), 0);
}

TEST_F(ath11abg_hw, ar5210_transmit_dma_uses_the_command_register) {
	nimb::ath11abg_hw* h = make(AR5210);
	h->ah_txq.tqi_type = 1;
	// Receive and transmit share the command register on this family. Starting with the receive
	// bit 0x04 set shows that it is preserved: start adds 0x01 to give 0x05, and stop adds 0x08 to
	// give 0x0d.
	c->poke(0x0008, 0x04);
	ASSERT_EQ(nimb::ath11abg_hw_start_tx_dma(h, 0), 0);
	EXPECT_EQ(c->peek(0x0008), 0x05u);
	ASSERT_EQ(nimb::ath11abg_hw_stop_tx_dma(h, 0), 0);
	EXPECT_EQ(c->peek(0x0008), 0x0du);
	ASSERT_EQ(nimb::ath11abg_hw_set_txdp(h, 0, 0x2000), 0);
	EXPECT_EQ(c->peek(0x0000), 0x2000u);
	EXPECT_TRUE(c->writes_to(0x0840).empty());
	EXPECT_TRUE(c->writes_to(0x0880).empty());
}

TEST_F(ath11abg_hw, interrupt_pending_is_register_0x4008_equal_to_1) {
	nimb::ath11abg_hw* h = make(AR5212);
	// The value 3 has bit 0 set and must still count as not pending, so the whole register is
	// compared rather than one bit tested.
	for (uint32_t v : { 0u, 1u, 3u }) {
		c->poke(0x4008, v);
		EXPECT_EQ(nimb::ath11abg_hw_is_intr_pending(h), v == 1 ? 1 : 0);
	}
}

TEST_F(ath11abg_hw, interrupt_status_maps_to_the_driver_set) {
	constexpr uint32_t ALL = 0xffffffff;
	// The driver's set: RXOK 0x1, TXOK 0x40, TXURN 0x800, FATAL 0x80000,
	// BNR 0x100000, TIM 0x200000, DTIM 0x400000, DTIM_SYNC 0x800000, GPIO
	// 0x1000000, BCN_TIMEOUT 0x2000000, CAB_TIMEOUT 0x4000000, RX_DOPPLER
	// 0x8000000, QCBRORN 0x10000000, QCBRURN 0x20000000, QTRIG 0x40000000,
	// GLOBAL 0x80000000.
	struct row {
		const char* name;
		// `enabled` goes into ah_imr, `pisr` into 0x00c0 and `sisr2` into 0x00cc; `set` is the
		// expected result. Rows with `enabled` at 0 and a nonzero `set` show which causes are
		// reported regardless of the enabled set.
		uint32_t enabled, pisr, sisr2, set;
		// Secondary registers read: 0x00c4, 0x00c8, 0x00cc, 0x00d0, 0x00d4.
		unsigned int reads[5];
	} rows[] = {
		{ "receive and transmit", ALL, 0x00000041, 0, 0x00000041, { 1, 0, 1, 0, 0 } },
		{ "masked by the enabled set", 0x00000040, 0x00000041, 0, 0x00000040, { 1, 0, 1, 0, 0 } },
		{ "common bits pass straight", ALL, 0x8107ffff, 0, 0x8107ffff, { 1, 1, 2, 0, 0 } },
		{ "bit 19 is fatal whatever is enabled", 0, 1u << 19, 0, 0x00080000, { 0, 0, 1, 0, 0 } },
		{ "secondary bits 20-22 are fatal", 0, 0, 1u << 21, 0x00080000, { 0, 0, 1, 0, 0 } },
		{ "bit 20 is BNR", 0, 1u << 20, 0, 0x00100000, { 0, 0, 1, 0, 0 } },
		{ "TIM and its secondary bits", 0, 1u << 23, 1u << 29 | 1u << 26 | 1u << 27 | 1u << 28,
		  0x00200000 | 0x00400000 | 0x00800000 | 0x02000000 | 0x04000000, { 0, 0, 1, 0, 0 } },
		{ "secondary beacon bits without TIM", ALL, 0, 1u << 29 | 1u << 26, 0, { 0, 0, 1, 0, 0 } },
		{ "bit 22 is receive Doppler", 0, 1u << 22, 0, 0x08000000, { 0, 0, 1, 0, 0 } },
		{ "queue CBR and trigger", 0, 1u << 25 | 1u << 26 | 1u << 27, 0, 0x70000000, { 0, 0, 1, 1, 1 } },
		{ "underrun reads 0x00cc again", ALL, 1u << 11, 0, 0x00000800, { 0, 0, 2, 0, 0 } },
		{ "error and end of list read 0x00c8", ALL, 1u << 8 | 1u << 10, 0, 0x00000500, { 0, 1, 1, 0, 0 } },
		{ "descriptor reads 0x00c4", ALL, 1u << 7, 0, 0x00000080, { 1, 0, 1, 0, 0 } },
		{ "bit 27 alone reads 0x00d4", 0, 1u << 27, 0, 0x40000000, { 0, 0, 1, 0, 1 } },
	};
	for (const row& r : rows) {
		SCOPED_TRACE(r.name);
		nimb::ath11abg_hw* h = make(AR5212);
		// Set directly instead of through ath11abg_hw_set_imr(), so a row can hold any enabled set
		// without programming the mask registers.
		h->ah_imr = r.enabled;
		c->poke(0x00c0, r.pisr);
		c->poke(0x00cc, r.sisr2);
		// A nonzero start value shows that the result replaces the caller's variable and is not
		// ORed into it.
		uint32_t set = 0x12345678;
		ASSERT_EQ(nimb::ath11abg_hw_get_isr(h, &set), 0);
		EXPECT_EQ(set, r.set);
		// In the same order as the `reads` columns. 0x00cc is read once in every row, and a second
		// time when the underrun bit 11 is set.
		const uint32_t secondary[5] = { 0x00c4, 0x00c8, 0x00cc, 0x00d0, 0x00d4 };
		for (unsigned int i = 0; i < 5; i++)
			EXPECT_EQ(c->reads_of(secondary[i]), r.reads[i]) << std::hex << secondary[i];
	}
}

TEST_F(ath11abg_hw, ar5210_interrupt_status) {
	struct row {
		uint32_t enabled, isr, set;
	} rows[] = {
		{ 0xffffffff, 0x00000041, 0x00000041 },
		{ 0, 1u << 19, 0x00080000 },
		{ 0, 1u << 22, 0x00080000 },
		{ 0xffffffff, 1u << 23, 0 },
		{ 0x00000001, 0x00100041, 0x00080001 },
	};
	// The last row combines the rules: of 0x00100041, bit 20 becomes FATAL although it is not
	// enabled, 0x1 passes the enabled set and 0x40 is masked out, leaving 0x00080001.
	for (const row& r : rows) {
		SCOPED_TRACE(r.isr);
		nimb::ath11abg_hw* h = make(AR5210);
		h->ah_imr = r.enabled;
		c->poke(0x001c, r.isr);
		uint32_t set = 0;
		ASSERT_EQ(nimb::ath11abg_hw_get_isr(h, &set), 0);
		EXPECT_EQ(set, r.set);
		// This family has its status in 0x001c, so the primary and secondary registers of the
		// later chips must stay unread.
		EXPECT_EQ(c->reads_of(0x00c0), 0u);
		EXPECT_EQ(c->reads_of(0x00cc), 0u);
	}
}

TEST_F(ath11abg_hw, vanished_card_reports_no_device_and_all_ones) {
	for (int family : { AR5210, AR5212 }) {
		SCOPED_TRACE(family);
		nimb::ath11abg_hw* h = make(family);
		h->ah_imr = 0x41;
		c->poke(family == AR5210 ? 0x001c : 0x00c0, 0xffffffff);
		uint32_t set = 0;
		EXPECT_TRUE(is_error(nimb::ath11abg_hw_get_isr(h, &set), nimb::POSIX_ENODEV));
		// The enabled set 0x41 must not be applied here; masking would turn the all-ones value
		// into an ordinary receive and transmit interrupt.
		EXPECT_EQ(set, 0xffffffffu);
	}
}

TEST_F(ath11abg_hw, interrupt_mask_programs_primary_and_secondary_masks) {
	nimb::ath11abg_hw* h = make(AR5212);
	h->ah_ier = 1;
	// The low ten bits must be kept and the rest replaced by what the new set asks for, so the old
	// 0xffff0000 must not show through in w[1].
	c->poke(0x00ac, 0xffff03ff);
	// RXOK, TXOK, FATAL, TIM, DTIM, DTIM_SYNC, BCN/CAB timeouts, Doppler,
	// GLOBAL.
	const uint32_t set = 0x1 | 0x40 | 0x00080000 | 0x00200000 | 0x00400000 | 0x00800000 | 0x02000000 | 0x04000000 |
	                     0x08000000 | 0x80000000;
	EXPECT_EQ(nimb::ath11abg_hw_set_imr(h, set), 0u);
	EXPECT_EQ(h->ah_imr, set);
	// FATAL is spread over both masks, as bit 19 here and 0x00700000 in the secondary one, the
	// same bits that the status test reports as fatal. Bit 23 stands for TIM and bit 22 for
	// Doppler.
	const uint32_t primary = 0x1 | 0x40 | 1u << 19 | 1u << 23 | 1u << 22 | 0x80000000;
	const uint32_t second = 0x3ff | 0x00700000 | 0x01000000 | 0x20000000 | 0x04000000 | 0x08000000 | 0x10000000;
	std::vector<reg_access> w = c->writes();
	// No write turns interrupts off first, because the previous set was empty. The return value is
	// that previous set, and the enable register comes last, once both masks are in place.
	ASSERT_EQ(w.size(), 4u);
	EXPECT_EQ(w[0].offset, 0x00a0u);
	EXPECT_EQ(w[0].value, primary);
	EXPECT_EQ(w[1].offset, 0x00acu);
	EXPECT_EQ(w[1].value, second);
	// Without RXNOFRM the no-frame register is cleared.
	EXPECT_EQ(w[2].offset, 0x0048u);
	EXPECT_EQ(w[2].value, 0u);
	EXPECT_EQ(w[3].offset, 0x0024u);
	EXPECT_EQ(w[3].value, 1u);
	EXPECT_TRUE(c->regs.trace_has({ { 0x0024, 4, true, 1 }, { 0x0024, 4, false, 1 } }));

	// With the previous set enabled, interrupts go off first; RXNOFRM keeps
	// 0x0048 untouched.
	c->regs.trace.clear();
	EXPECT_EQ(nimb::ath11abg_hw_set_imr(h, 0x8), set);
	w = c->writes();
	// The new set lacks GLOBAL, so there is no fourth write to turn interrupts back on.
	ASSERT_EQ(w.size(), 3u);
	EXPECT_EQ(w[0].offset, 0x0024u);
	EXPECT_EQ(w[0].value, 0u);
	EXPECT_TRUE(c->regs.trace_has({ { 0x0024, 4, true, 0 }, { 0x0024, 4, false, 0 } }));
	EXPECT_EQ(w[1].offset, 0x00a0u);
	EXPECT_EQ(w[1].value, 0x8u);
	EXPECT_EQ(w[2].offset, 0x00acu);
	EXPECT_EQ(w[2].value, 0x3ffu);
}

TEST_F(ath11abg_hw, ar5210_interrupt_mask) {
	nimb::ath11abg_hw* h = make(AR5210);
	EXPECT_EQ(nimb::ath11abg_hw_set_imr(h, 0x00080041), 0u);
	std::vector<reg_access> w = c->writes();
	ASSERT_EQ(w.size(), 2u);
	EXPECT_EQ(w[0].offset, 0x0020u);
	// FATAL (0x00080000) widens to bits 19-22, or 0x00780000, while 0x41 passes unchanged. Without
	// GLOBAL in the set, 0x0024 is not written.
	EXPECT_EQ(w[0].value, 0x00780041u);
	EXPECT_EQ(w[1].offset, 0x0048u);
	EXPECT_TRUE(c->writes_to(0x00a0).empty());
}

TEST_F(ath11abg_hw, transmit_trigger_level_moves_with_interrupts_held) {
	struct row {
		const char* name;
		int family;
		uint32_t level;
		int increase;
		int posix;
		// An increase adds half the distance to 37, rounded toward zero: 10 + 27 / 2 = 23. From 63
		// the distance is negative, so 63 - 13 = 50 and the level falls. A decrease takes off 1
		// and is refused if it would reach 0.
		uint32_t next;
	} rows[] = {
		{ "increase halfway to 37", AR5212, 10, 1, 0, 23 },
		{ "increase from above 37", AR5212, 63, 1, 0, 50 },
		{ "decrease", AR5212, 10, 0, 0, 9 },
		{ "decrease to 0", AR5212, 1, 0, nimb::POSIX_EIO, 1 },
		{ "AR5210 increase", AR5210, 4, 1, 0, 20 },
	};
	for (const row& r : rows) {
		SCOPED_TRACE(r.name);
		nimb::ath11abg_hw* h = make(r.family);
		h->ah_ier = 1;
		ASSERT_EQ(nimb::ath11abg_hw_set_imr(h, 0x80000041), 0u);
		// The level sits at bits 4-9, and 63 fills the field. The 0xf000000f around it must come
		// through unchanged. On the AR5210 the old level is read from here too, 4 + 33 / 2 = 20,
		// but the new one goes unshifted to 0x8064.
		c->poke(0x0030, 0xf000000f | r.level << 4);
		// Drops the enable write made by ath11abg_hw_set_imr() above, which would otherwise be
		// counted among the two expected on 0x0024.
		c->regs.trace.clear();
		int rc = nimb::ath11abg_hw_update_tx_triglevel(h, r.increase);
		if (r.posix)
			EXPECT_TRUE(is_error(rc, static_cast<uint32_t>(r.posix)));
		else
			EXPECT_EQ(rc, 0);
		if (r.family == AR5210) {
			ASSERT_EQ(c->writes_to(0x8064).size(), 1u);
			EXPECT_EQ(c->peek(0x8064), r.next);
			EXPECT_TRUE(c->writes_to(0x0030).empty());
		} else {
			EXPECT_EQ(c->peek(0x0030), 0xf000000f | r.next << 4);
			EXPECT_EQ(c->writes_to(0x0030).size(), r.posix ? 0u : 1u);
		}
		// Interrupts off around the change, back on after.
		std::vector<reg_access> ier = c->writes_to(0x0024);
		// Holds for the refused decrease as well: the error path must also turn interrupts back on
		// and restore the full set in ah_imr.
		ASSERT_EQ(ier.size(), 2u);
		EXPECT_EQ(ier[0].value, 0u);
		EXPECT_EQ(ier[1].value, 1u);
		EXPECT_EQ(h->ah_imr, 0x80000041u);
	}
}

} // namespace
