// The a/b/g EEPROM parser on synthetic images laid out word by word as the
// chip's EEPROM documentation gives them: one image per layout generation
// (before 3.0, 3.2, 4.3 with the RF5112 curves, 5.0 with the RF2413
// curves), the frequency bins, the station address and the word reads.
#include <gtest/gtest.h>

#include <initializer_list>

#include "ath11abg_chip_bench.h"

namespace {

using namespace ath11abg_test;

// Modes of the EEPROM's per-mode arrays: 0 A, 1 B, 2 G.
enum : unsigned int { A = 0, B = 1, G = 2 };

struct field_bits {
	uint32_t value;
	unsigned int first, width;
};

uint16_t pack(std::initializer_list<field_bits> fields) {
	uint32_t w = 0;
	for (const field_bits& f : fields)
		w |= (f.value & ((1u << f.width) - 1)) << f.first;
	return static_cast<uint16_t>(w);
}

// A bit stream over words, most significant bit of the first word first.
struct msb_writer {
	std::vector<uint16_t> words;
	unsigned int bit = 0;
	explicit msb_writer(unsigned int n) : words(n, 0) {}
	void put(uint32_t value, unsigned int bits) {
		for (unsigned int i = 0; i < bits; i++, bit++)
			if (value >> (bits - 1 - i) & 1)
				words[bit / 16] |= static_cast<uint16_t>(1u << (15 - bit % 16));
	}
};

// The same, least significant bit of the first word first.
struct lsb_writer {
	std::vector<uint16_t> words;
	unsigned int bit = 0;
	explicit lsb_writer(unsigned int n) : words(n, 0) {}
	void put(uint32_t value, unsigned int bits) {
		for (unsigned int i = 0; i < bits; i++, bit++)
			if (value >> i & 1)
				words[bit / 16] |= static_cast<uint16_t>(1u << (bit % 16));
	}
};

// The five antenna words of a mode and the controls they carry.
struct antenna_set {
	uint16_t settling, atten;
	uint16_t c[11];
};

void put_antennas(std::vector<uint16_t>& e, uint32_t at, const antenna_set& a) {
	const uint16_t* c = a.c;
	e[at + 0] = pack({ { a.settling, 8, 7 }, { a.atten, 2, 6 }, { static_cast<uint32_t>(c[0] >> 4), 0, 2 } });
	e[at + 1] = pack({ { c[0], 12, 4 }, { c[1], 6, 6 }, { c[2], 0, 6 } });
	e[at + 2] = pack({ { c[3], 10, 6 }, { c[4], 4, 6 }, { static_cast<uint32_t>(c[5] >> 2), 0, 4 } });
	e[at + 3] = pack({ { c[5], 14, 2 }, { c[6], 8, 6 }, { c[7], 2, 6 }, { static_cast<uint32_t>(c[8] >> 4), 0, 2 } });
	e[at + 4] = pack({ { c[8], 12, 4 }, { c[9], 6, 6 }, { c[10], 0, 6 } });
}

void expect_antennas(nimb::ath11abg_hw* h, unsigned int mode, const antenna_set& a) {
	SCOPED_TRACE(testing::Message() << "antennas of mode " << mode);
	const nimb::ath11abg_eeprom_info& ee = h->ah_eeprom;
	EXPECT_EQ(ee.switch_settling[mode], a.settling);
	EXPECT_EQ(ee.atn_tx_rx[mode], a.atten);
	for (unsigned int i = 0; i < 11; i++)
		EXPECT_EQ(ee.ant_control[mode][i], a.c[i]) << "control " << i;
	EXPECT_EQ(h->ah_antenna[mode][0], static_cast<uint32_t>(a.c[0]) << 4);
	uint32_t fixed_a = 0, fixed_b = 0;
	for (unsigned int i = 0; i < 5; i++) {
		fixed_a |= static_cast<uint32_t>(a.c[1 + i]) << (6 * i);
		fixed_b |= static_cast<uint32_t>(a.c[6 + i]) << (6 * i);
	}
	EXPECT_EQ(h->ah_antenna[mode][1], fixed_a);
	EXPECT_EQ(h->ah_antenna[mode][2], fixed_b);
}

const antenna_set ANT_A = { 0x2d, 0x15, { 0x3f, 0x01, 0x22, 0x13, 0x24, 0x35, 0x06, 0x17, 0x28, 0x39, 0x0a } };
const antenna_set ANT_B = { 0x11, 0x2a, { 0x2b, 0x3c, 0x0d, 0x1e, 0x2f, 0x30, 0x01, 0x12, 0x23, 0x34, 0x05 } };
const antenna_set ANT_G = { 0x7f, 0x3f, { 0x16, 0x27, 0x38, 0x09, 0x1a, 0x2b, 0x3c, 0x0d, 0x1e, 0x2f, 0x10 } };

// Expected curve: points with their powers and index values.
struct curve_want {
	std::vector<int16_t> power;
	std::vector<uint8_t> index;
};

void expect_curve(const nimb::ath11abg_calib_pier& p, unsigned int slot, const curve_want& want) {
	SCOPED_TRACE(testing::Message() << "curve slot " << slot << " of the pier at " << p.freq);
	ASSERT_NE(p.curves, nullptr);
	const nimb::ath11abg_pd_curve& c = p.curves[slot];
	ASSERT_EQ(c.points, want.power.size());
	for (unsigned int i = 0; i < c.points; i++) {
		EXPECT_EQ(c.power[i], want.power[i]) << "point " << i;
		EXPECT_EQ(c.index[i], want.index[i]) << "point " << i;
	}
}

class ath11abg_eeprom : public chip_bench {
protected:
	nimb::ath11abg_hw* chip_with(int family, uint16_t mac_version = 5) {
		nimb::ath11abg_hw* h = make(family);
		h->ah_mac_version = mac_version;
		return h;
	}
	std::vector<uint16_t>& e() { return c->eeprom; }
	// The EEPROM word addresses the driver asked for, in order.
	std::vector<uint32_t> addresses() const {
		std::vector<uint32_t> out;
		for (const reg_access& a : c->writes_to(0x6000))
			out.push_back(static_cast<uint32_t>(a.value));
		return out;
	}
	bool asked_for(uint32_t address) const {
		for (uint32_t a : addresses())
			if (a == address)
				return true;
		return false;
	}
};

TEST_F(ath11abg_eeprom, bins_convert_by_version_and_mode) {
	struct row {
		uint16_t version;
		uint16_t bin;
		unsigned int mode;
		uint16_t freq;
	} rows[] = {
		{ 0x3002, 62, A, 5720 }, { 0x3002, 63, A, 5725 }, { 0x3002, 0, A, 5100 }, { 0x3003, 100, A, 5300 },
		{ 0x3003, 0, A, 4800 },  { 0x3002, 12, B, 2412 }, { 0x3002, 84, G, 2484 }, { 0x3003, 112, G, 2412 },
		{ 0x5000, 137, B, 2437 }, { 0x3002, 0xff, A, 0xff }, { 0x5000, 0xff, G, 0xff },
	};
	for (const row& r : rows) {
		nimb::ath11abg_eeprom_info ee{};
		ee.version = r.version;
		EXPECT_EQ(nimb::ath11abg_eeprom_bin2freq(&ee, r.bin, r.mode), r.freq)
		    << std::hex << r.version << " bin " << std::dec << r.bin << " mode " << r.mode;
	}
}

TEST_F(ath11abg_eeprom, station_address_and_its_validity) {
	struct row {
		const char* name;
		int family;
		uint16_t w1f, w1e, w1d;
		int posix;
	} rows[] = {
		{ "AR5212", AR5212, 0x0012, 0x3456, 0x789a, 0 },
		{ "AR5210 reads through its own window", AR5210, 0x0012, 0x3456, 0x789a, 0 },
		{ "all ones", AR5212, 0xffff, 0xffff, 0xffff, nimb::POSIX_EINVAL },
		{ "all zeros", AR5211, 0, 0, 0, nimb::POSIX_EINVAL },
		{ "one word of ones", AR5212, 0xffff, 0xffff, 0xfffe, 0 },
	};
	for (const row& r : rows) {
		SCOPED_TRACE(r.name);
		nimb::ath11abg_hw* h = chip_with(r.family);
		e()[0x1f] = r.w1f;
		e()[0x1e] = r.w1e;
		e()[0x1d] = r.w1d;
		uint8_t mac[6] = { 1, 1, 1, 1, 1, 1 };
		int rc = nimb::ath11abg_eeprom_read_mac(h, mac);
		if (r.posix) {
			EXPECT_TRUE(is_error(rc, static_cast<uint32_t>(r.posix)));
			continue;
		}
		ASSERT_EQ(rc, 0);
		const uint8_t want[6] = { static_cast<uint8_t>(r.w1f >> 8), static_cast<uint8_t>(r.w1f),
			                      static_cast<uint8_t>(r.w1e >> 8), static_cast<uint8_t>(r.w1e),
			                      static_cast<uint8_t>(r.w1d >> 8), static_cast<uint8_t>(r.w1d) };
		EXPECT_EQ(0, memcmp(mac, want, 6));
	}
	// Word 0x20 is read first.
	nimb::ath11abg_hw* h = chip_with(AR5212);
	uint8_t mac[6];
	(void)nimb::ath11abg_eeprom_read_mac(h, mac);
	EXPECT_EQ(addresses(), (std::vector<uint32_t>{ 0x20, 0x1f, 0x1e, 0x1d }));
}

TEST_F(ath11abg_eeprom, word_read_errors) {
	nimb::ath11abg_hw* h = chip_with(AR5212);
	uint16_t w = 0;
	// Done with the error bit.
	c->eeprom_status = 0x3;
	EXPECT_TRUE(is_error(nimb::ath11abg_hw_eeprom_read(h, 0x20, &w), nimb::POSIX_EIO));
	EXPECT_EQ(w, 0xffff);
	// Never done: 20000 polls, 15 us apart.
	c->eeprom_status = 0;
	c->regs.trace.clear();
	EXPECT_TRUE(is_error(nimb::ath11abg_hw_eeprom_read(h, 0x20, &w), nimb::POSIX_ETIMEDOUT));
	EXPECT_EQ(c->reads_of(0x600c), 20000u);
	uint8_t mac[6];
	EXPECT_TRUE(is_error(nimb::ath11abg_eeprom_read_mac(h, mac), nimb::POSIX_ETIMEDOUT));
	EXPECT_TRUE(is_error(nimb::ath11abg_eeprom_init(h), nimb::POSIX_ETIMEDOUT));
	// A good read: the address, the start bit, the low half of the data.
	c->eeprom_status = 0x2;
	e()[0x1c] = 0xbeef;
	c->regs.trace.clear();
	ASSERT_EQ(nimb::ath11abg_hw_eeprom_read(h, 0x1c, &w), 0);
	EXPECT_EQ(w, 0xbeef);
	EXPECT_TRUE(c->regs.trace_has({ { 0x6000, 4, true, 0x1c }, { 0x6008, 4, true, 1 }, { 0x6004, 4, false, 0xbeef } }));
}

TEST_F(ath11abg_eeprom, board_flag_needs_mac_version_0xe) {
	struct row {
		uint16_t mac_version, word;
		int flag;
	} rows[] = { { 0xe, 1, 1 }, { 0xe, 0, 0 }, { 0xd, 1, 0 } };
	for (const row& r : rows) {
		nimb::ath11abg_hw* h = chip_with(AR5212, r.mac_version);
		e()[0x0b] = r.word;
		EXPECT_EQ(nimb::ath11abg_eeprom_has_board_flag(h), r.flag);
	}
}

// Version 5.0, map type 2: the newest layout with the RF2413 curves.
class ath11abg_eeprom_v50 : public ath11abg_eeprom {
protected:
	void SetUp() override {
		ath11abg_eeprom::SetUp();
		h = chip_with(AR5212, 0xe);
		auto& w = e();
		w[0x3d] = 0x5aa5;
		w[0x3f] = 0x0001;
		w[0xbf] = 0x0010;
		w[0xc1] = 0x5000;
		w[0xc2] = 0x4000 | 0x2a << 4 | 0x7;  // RF-kill, A turbo power 0x2a, A B G
		w[0xc3] = 0x1234;
		w[0xc4] = 0x8000;  // misc 0: map type 2
		w[0xc5] = 0x0180;  // misc 1: target powers at 0x180
		w[0xc6] = 0x0222;
		w[0xc7] = 0x0333;
		w[0xc8] = 0x1c00;  // misc 4: curves at 0x1c0
		w[0xc9] = 0x0555;
		w[0xca] = 0x0666;
		w[0x0b] = 0x0001;
		w[0x0f] = pack({ { 1, 1, 1 }, { 5, 2, 3 } });

		// Mode A from 0xd4.
		put_antennas(w, 0xd4, ANT_A);
		w[0xd9] = pack({ { 0xf0, 8, 8 }, { 5, 5, 3 }, { 3, 2, 3 }, { 0x2, 0, 2 } });  // ob2 high bits 10
		w[0xda] = pack({ { 1, 15, 1 }, { 6, 12, 3 }, { 7, 9, 3 }, { 1, 6, 3 }, { 2, 3, 3 }, { 4, 0, 3 } });
		w[0xdb] = pack({ { 0x44, 8, 8 }, { 0x1d, 0, 8 } });
		w[0xdc] = pack({ { 0x55, 8, 8 }, { 0x66, 0, 8 } });
		w[0xdd] = pack({ { 0x12, 8, 8 }, { 0xc8, 0, 8 } });  // noise floor -56
		w[0xde] = pack({ { 1, 13, 1 }, { 0x9a, 5, 8 }, { 0x5, 1, 4 }, { 1, 0, 1 } });
		w[0xdf] = pack({ { 0x6, 13, 3 }, { 0x33, 6, 7 }, { 0x2b, 0, 6 } });  // I gain low 6
		w[0xe0] = pack({ { 0x2c, 8, 6 }, { 0x1b, 3, 5 }, { 0x5, 0, 3 } });  // I/Q cal, I gain high 5
		w[0xe1] = pack({ { 0x21, 0, 6 } });
		w[0xe2] = pack({ { 0x4c, 6, 7 }, { 0x5, 13, 3 } });
		w[0xe3] = pack({ { 0x6, 0, 3 }, { 0x31, 3, 6 }, { 0x7f, 9, 7 } });
		w[0xe4] = pack({ { 1, 0, 1 }, { 0xa5, 1, 8 }, { 0xc, 9, 4 } });

		// Mode B from 0xf2.
		put_antennas(w, 0xf2, ANT_B);
		w[0xf7] = pack({ { 0x08, 8, 8 }, { 3, 4, 3 }, { 2, 0, 3 } });
		w[0xf8] = pack({ { 0x0b, 8, 8 }, { 0x1c, 0, 8 } });
		w[0xf9] = pack({ { 0x0d, 8, 8 }, { 0x0e, 0, 8 } });
		w[0xfa] = pack({ { 0x0f, 8, 8 }, { 0xff, 0, 8 } });
		w[0xfb] = pack({ { 0x10, 5, 8 }, { 0x8, 1, 4 } });
		w[0xfc] = pack({ { 0x11, 6, 7 }, { 5, 0, 3 }, { 6, 3, 3 }, { 1, 13, 3 } });
		w[0xfd] = pack({ { 2, 0, 3 } });
		w[0xfe] = pack({ { 112, 0, 8 }, { 0xff, 8, 8 } });
		w[0xff] = pack({ { 0xff, 0, 8 }, { 0x1a, 8, 6 } });
		w[0x100] = 0xffff;  // the turbo word B ignores

		// Mode G from 0x10d.
		put_antennas(w, 0x10d, ANT_G);
		w[0x112] = pack({ { 0x09, 8, 8 }, { 4, 4, 3 }, { 5, 0, 3 } });
		w[0x113] = pack({ { 0x0c, 8, 8 }, { 0x1e, 0, 8 } });
		w[0x114] = pack({ { 0x21, 8, 8 }, { 0x22, 0, 8 } });
		w[0x115] = pack({ { 0x23, 8, 8 }, { 0xfe, 0, 8 } });
		w[0x116] = pack({ { 0x24, 5, 8 }, { 0xf, 1, 4 } });
		w[0x117] = pack({ { 0x25, 6, 7 }, { 3, 0, 3 }, { 4, 3, 3 }, { 7, 13, 3 } });
		w[0x118] = pack({ { 7, 0, 3 }, { 0x9c, 3, 8 }, { 0x13, 11, 5 } });
		w[0x119] = pack({ { 112, 0, 8 }, { 137, 8, 8 } });
		w[0x11a] = pack({ { 0x3e, 0, 7 }, { 0x2d, 7, 6 } });
		w[0x11b] = pack({ { 162, 0, 8 }, { 0x1f, 8, 6 } });
		w[0x11c] = pack({ { 0x2e, 8, 6 }, { 0x1d, 3, 5 } });
		w[0x11d] = pack({ { 0xf6, 0, 8 } });
		w[0x11e] = pack({ { 0x5a, 8, 7 }, { 1, 15, 1 } });
		w[0x11f] = pack({ { 0x15, 0, 5 }, { 0x2a, 5, 6 }, { 0x1b, 11, 5 } });
		w[0x120] = pack({ { 0x5, 0, 3 }, { 0xd7, 3, 8 } });

		// Conformance limits: codes two a word from 0x128, edges from
		// misc 1 + 26.
		w[0x128] = 0xf0f2;
		for (uint32_t i = 1; i < 16; i++)
			w[0x128 + i] = 0;
		w[0x19a] = pack({ { 80, 8, 8 }, { 90, 0, 8 } });
		w[0x19b] = pack({ { 100, 8, 8 }, { 110, 0, 8 } });
		w[0x19c] = pack({ { 120, 8, 8 }, { 130, 0, 8 } });
		w[0x19d] = pack({ { 140, 8, 8 }, { 0xff, 0, 8 } });
		w[0x19e] = pack({ { 30, 8, 6 }, { 1, 14, 1 }, { 31, 0, 6 } });
		w[0x19f] = pack({ { 32, 8, 6 }, { 33, 0, 6 }, { 1, 6, 1 } });
		w[0x1a0] = pack({ { 34, 8, 6 }, { 35, 0, 6 } });
		w[0x1a1] = pack({ { 36, 8, 6 }, { 37, 0, 6 } });
		w[0x1a2] = pack({ { 112, 8, 8 }, { 137, 0, 8 } });
		for (uint32_t i = 0x1a3; i < 0x1aa; i++)
			w[i] = 0x1515;

		// Target powers: A from 0x180, ended by a bin of 0xff; B from
		// 0x190 (two); G from 0x194, shortened by a zero second word.
		auto target = [&w](uint32_t at, uint16_t bin, uint16_t t0, uint16_t t1, uint16_t t2, uint16_t t3) {
			w[at] = pack({ { bin, 8, 8 }, { t0, 2, 6 }, { static_cast<uint32_t>(t1 >> 4), 0, 2 } });
			w[at + 1] = pack({ { t1, 12, 4 }, { t2, 6, 6 }, { t3, 0, 6 } });
		};
		target(0x180, 80, 40, 38, 36, 34);
		target(0x182, 120, 30, 29, 28, 27);
		w[0x184] = 0xff00;
		w[0x185] = 0x1111;
		target(0x190, 112, 44, 43, 42, 41);
		target(0x192, 162, 39, 38, 37, 36);
		target(0x194, 137, 50, 49, 48, 47);
		w[0x196] = pack({ { 162, 8, 8 } });
		w[0x197] = 0;

		// Power calibration from 0x1c0: A list and piers, B list and piers
		// (after A's 2 x 6 + 5 words), G (after B's 2 x 4 + 2).
		w[0x1c0] = pack({ { 80, 0, 8 }, { 120, 8, 8 } });
		w[0x1c1] = 0;
		put_a_pier(0x1c5, 0);
		put_a_pier(0x1cb, 1);
		w[0x1d1] = pack({ { 112, 0, 8 }, { 162, 8, 8 } });
		w[0x1d2] = 0;
		put_b_pier(0x1d3, 0);
		put_b_pier(0x1d7, 1);
		w[0x1db] = pack({ { 137, 0, 8 } });
		put_g_pier(0x1dd);
	}

	// A: x gain 0b0101, gains 2 then 0: six words a pier.
	void put_a_pier(uint32_t at, unsigned int n) {
		lsb_writer s(6);
		s.put(3 + n, 5);
		s.put(10 + n, 7);
		for (unsigned int k = 0; k < 3; k++) {
			s.put(k + 1, 4);
			s.put(5 + k, 6);
		}
		s.put(9 + n, 5);
		s.put(40 + n, 7);
		for (unsigned int k = 0; k < 4; k++) {
			s.put(2, 4);
			s.put(10 + k, 6);
		}
		std::copy(s.words.begin(), s.words.end(), e().begin() + at);
	}
	// B: x gain 0b1000, gain 3 alone: four words.
	void put_b_pier(uint32_t at, unsigned int n) {
		lsb_writer s(4);
		s.put(20 + n, 5);
		s.put(100 + n, 7);
		for (unsigned int k = 0; k < 4; k++) {
			s.put(15 - k, 4);
			s.put(63 - k, 6);
		}
		std::copy(s.words.begin(), s.words.end(), e().begin() + at);
	}
	// G: x gain 0b1111, gains 3, 2, 1, 0: twelve words.
	void put_g_pier(uint32_t at) {
		lsb_writer s(12);
		for (unsigned int g = 0; g < 4; g++) {
			s.put(g + 1, 5);
			s.put(g * 20, 7);
			for (unsigned int k = 0; k < (g == 3 ? 4u : 3u); k++) {
				s.put(g + k, 4);
				s.put(g + 2 * k, 6);
			}
		}
		std::copy(s.words.begin(), s.words.end(), e().begin() + at);
	}

	nimb::ath11abg_hw* h = nullptr;
};

TEST_F(ath11abg_eeprom_v50, header_words) {
	ASSERT_EQ(nimb::ath11abg_eeprom_init(h), 0);
	const nimb::ath11abg_eeprom_info& ee = h->ah_eeprom;
	EXPECT_EQ(ee.magic, 0x5aa5);
	EXPECT_EQ(ee.protect, 0x0001);
	EXPECT_EQ(ee.regdomain, 0x0010);
	EXPECT_EQ(ee.version, 0x5000);
	EXPECT_EQ(ee.header, 0x42a7);
	EXPECT_EQ(ee.ant_gain, 0x1234);
	const uint16_t misc[7] = { 0x8000, 0x0180, 0x0222, 0x0333, 0x1c00, 0x0555, 0x0666 };
	for (unsigned int i = 0; i < 7; i++)
		EXPECT_EQ(ee.misc[i], misc[i]) << "misc " << i;
	EXPECT_EQ(ee.board_flag, 1u);
	EXPECT_EQ(ee.rfkill_pol, 1u);
	EXPECT_EQ(ee.rfkill_pin, 5);
	EXPECT_EQ(ee.turbo_max_power[A], 0x2a);
}

TEST_F(ath11abg_eeprom_v50, mode_settings) {
	ASSERT_EQ(nimb::ath11abg_eeprom_init(h), 0);
	const nimb::ath11abg_eeprom_info& ee = h->ah_eeprom;
	expect_antennas(h, A, ANT_A);
	expect_antennas(h, B, ANT_B);
	expect_antennas(h, G, ANT_G);

	// Mode A.
	EXPECT_EQ(ee.adc_desired_size[A], -16);
	const uint16_t ob_a[4] = { 2, 7, 5, 5 }, db_a[4] = { 4, 1, 6, 3 };
	for (unsigned int i = 0; i < 4; i++) {
		EXPECT_EQ(ee.ob[A][i], ob_a[i]) << "output bias " << i;
		EXPECT_EQ(ee.db[A][i], db_a[i]) << "driver bias " << i;
	}
	EXPECT_EQ(ee.tx_end2xlna_enable[A], 0x44);
	EXPECT_EQ(ee.thr_62[A], 0x1d);
	EXPECT_EQ(ee.tx_end2xpa_disable[A], 0x55);
	EXPECT_EQ(ee.tx_frm2xpa_enable[A], 0x66);
	EXPECT_EQ(ee.pga_desired_size[A], 0x12);
	EXPECT_EQ(ee.noise_floor_thr[A], -56);
	EXPECT_EQ(ee.xlna_gain[A], 0x9a);
	EXPECT_EQ(ee.x_gain[A], 0x5);
	EXPECT_EQ(ee.xpd[A], 1);
	EXPECT_EQ(ee.fixed_bias[A], 1);
	EXPECT_EQ(ee.false_detect[A], 0x33);
	EXPECT_EQ(ee.xr_power[A], 0x2b);
	EXPECT_EQ(ee.i_gain[A], 0x6 | 0x5 << 3);
	EXPECT_EQ(ee.i_cal[A], 0x2c);
	EXPECT_EQ(ee.q_cal[A], 0x1b);
	EXPECT_EQ(ee.margin_tx_rx[A], 0x21);
	EXPECT_EQ(ee.switch_settling_turbo[A], 0x4c);
	EXPECT_EQ(ee.atn_tx_rx_turbo[A], 0x5 | 0x6 << 3);
	EXPECT_EQ(ee.margin_tx_rx_turbo[A], 0x31);
	EXPECT_EQ(ee.adc_desired_size_turbo[A], 0x7f | 1 << 7);
	EXPECT_EQ(ee.pga_desired_size_turbo[A], 0xa5);
	EXPECT_EQ(ee.pd_gain_overlap, 0xc);

	// Mode B.
	EXPECT_EQ(ee.adc_desired_size[B], 0x08);
	EXPECT_EQ(ee.ob[B][1], 3);
	EXPECT_EQ(ee.db[B][1], 2);
	EXPECT_EQ(ee.ob[B][0], 5);
	EXPECT_EQ(ee.db[B][0], 6);
	EXPECT_EQ(ee.thr_62[B], 0x1c);
	EXPECT_EQ(ee.noise_floor_thr[B], -1);
	EXPECT_EQ(ee.x_gain[B], 0x8);
	EXPECT_EQ(ee.fixed_bias[B], 0);
	EXPECT_EQ(ee.false_detect[B], 0x11);
	EXPECT_EQ(ee.i_gain[B], 1 | 2 << 3);
	EXPECT_EQ(ee.margin_tx_rx[B], 0x1a);

	// Mode G.
	EXPECT_EQ(ee.ob[G][1], 4);
	EXPECT_EQ(ee.db[G][1], 5);
	EXPECT_EQ(ee.ob[G][0], 3);
	EXPECT_EQ(ee.db[G][0], 4);
	EXPECT_EQ(ee.noise_floor_thr[G], -2);
	EXPECT_EQ(ee.x_gain[G], 0xf);
	EXPECT_EQ(ee.i_gain[G], 7 | 7 << 3);
	EXPECT_EQ(ee.cck_ofdm_power_delta, 0x9c);
	EXPECT_EQ(ee.scaled_cck_delta, 0x13);
	EXPECT_EQ(ee.turbo_max_power[G], 0x3e);
	EXPECT_EQ(ee.xr_power[G], 0x2d);
	EXPECT_EQ(ee.margin_tx_rx[G], 0x1f);
	EXPECT_EQ(ee.i_cal[G], 0x2e);
	EXPECT_EQ(ee.q_cal[G], 0x1d);
	EXPECT_EQ(ee.cck_ofdm_gain_delta, 0xf6);
	EXPECT_EQ(ee.switch_settling_turbo[G], 0x5a);
	EXPECT_EQ(ee.atn_tx_rx_turbo[G], 1 | 0x15 << 1);
	EXPECT_EQ(ee.margin_tx_rx_turbo[G], 0x2a);
	EXPECT_EQ(ee.adc_desired_size_turbo[G], 0x1b | 0x5 << 5);
	EXPECT_EQ(ee.pga_desired_size_turbo[G], 0xd7);
}

TEST_F(ath11abg_eeprom_v50, rf2413_piers_and_curves) {
	ASSERT_EQ(nimb::ath11abg_eeprom_init(h), 0);
	const nimb::ath11abg_eeprom_info& ee = h->ah_eeprom;

	// A: gains highest first, 2 then 0.
	ASSERT_EQ(ee.n_piers[A], 2);
	EXPECT_EQ(ee.pd_gains[A], 2);
	EXPECT_EQ(ee.pdc_to_idx[A][0], 2);
	EXPECT_EQ(ee.pdc_to_idx[A][1], 0);
	for (unsigned int n = 0; n < 2; n++) {
		const nimb::ath11abg_calib_pier& p = ee.pier_a[n];
		EXPECT_EQ(p.freq, n ? 5400 : 5200);
		// Start power x 4, then + 2 x step; start PDADC, then + step.
		const int16_t p0 = static_cast<int16_t>((3 + n) * 4);
		expect_curve(p, 2, { { p0, int16_t(p0 + 2), int16_t(p0 + 6), int16_t(p0 + 12) },
		                     { uint8_t(10 + n), uint8_t(15 + n), uint8_t(21 + n), uint8_t(28 + n) } });
		const int16_t q0 = static_cast<int16_t>((9 + n) * 4);
		expect_curve(p, 0, { { q0, int16_t(q0 + 4), int16_t(q0 + 8), int16_t(q0 + 12), int16_t(q0 + 16) },
		                     { uint8_t(40 + n), uint8_t(50 + n), uint8_t(61 + n), uint8_t(73 + n), uint8_t(86 + n) } });
		EXPECT_EQ(p.min_pwr, p0);
		EXPECT_EQ(p.max_pwr, q0 + 16);
	}

	// B: gain 3 alone, five points.
	ASSERT_EQ(ee.n_piers[B], 2);
	EXPECT_EQ(ee.pd_gains[B], 1);
	EXPECT_EQ(ee.pdc_to_idx[B][0], 3);
	EXPECT_EQ(ee.pier_b[0].freq, 2412);
	EXPECT_EQ(ee.pier_b[1].freq, 2462);
	for (unsigned int n = 0; n < 2; n++) {
		const int16_t p0 = static_cast<int16_t>((20 + n) * 4);
		expect_curve(ee.pier_b[n], 3,
		             { { p0, int16_t(p0 + 30), int16_t(p0 + 58), int16_t(p0 + 84), int16_t(p0 + 108) },
		               { uint8_t(100 + n), uint8_t(163 + n), uint8_t(225 + n), uint8_t(286 + n - 256),
		                 uint8_t(346 + n - 256) } });
	}

	// G: four gains, 3 down to 0, one pier.
	ASSERT_EQ(ee.n_piers[G], 1);
	EXPECT_EQ(ee.pd_gains[G], 4);
	const nimb::ath11abg_calib_pier& g = ee.pier_g[0];
	EXPECT_EQ(g.freq, 2437);
	for (unsigned int k = 0; k < 4; k++)
		EXPECT_EQ(ee.pdc_to_idx[G][k], 3 - k);
	for (unsigned int gi = 0; gi < 4; gi++) {
		curve_want want;
		int power = (gi + 1) * 4, index = gi * 20;
		want.power.push_back(static_cast<int16_t>(power));
		want.index.push_back(static_cast<uint8_t>(index));
		for (unsigned int k = 0; k < (gi == 3 ? 4u : 3u); k++) {
			power += 2 * (gi + k);
			index += gi + 2 * k;
			want.power.push_back(static_cast<int16_t>(power));
			want.index.push_back(static_cast<uint8_t>(index));
		}
		expect_curve(g, 3 - gi, want);
		if (gi == 3)
			EXPECT_EQ(g.max_pwr, power);
	}
	EXPECT_EQ(g.min_pwr, 4);
}

TEST_F(ath11abg_eeprom_v50, target_powers_and_limits) {
	ASSERT_EQ(nimb::ath11abg_eeprom_init(h), 0);
	const nimb::ath11abg_eeprom_info& ee = h->ah_eeprom;

	ASSERT_EQ(ee.rate_target_pwr_num[A], 2);
	EXPECT_EQ(ee.rate_tpwr_a[0].freq, 5200);
	EXPECT_EQ(ee.rate_tpwr_a[1].freq, 5400);
	const uint16_t ta[2][4] = { { 40, 38, 36, 34 }, { 30, 29, 28, 27 } };
	for (unsigned int n = 0; n < 2; n++)
		for (unsigned int k = 0; k < 4; k++)
			EXPECT_EQ(ee.rate_tpwr_a[n].target[k], ta[n][k]);
	ASSERT_EQ(ee.rate_target_pwr_num[B], 2);
	EXPECT_EQ(ee.rate_tpwr_b[1].freq, 2462);
	EXPECT_EQ(ee.rate_tpwr_b[1].target[3], 36);
	// The zero second word ends G's list after one pier.
	ASSERT_EQ(ee.rate_target_pwr_num[G], 1);
	EXPECT_EQ(ee.rate_tpwr_g[0].freq, 2437);
	EXPECT_EQ(ee.rate_tpwr_g[0].target[1], 49);

	EXPECT_EQ(ee.ctls, 32);
	EXPECT_EQ(ee.ctl[0], 0xf0);
	EXPECT_EQ(ee.ctl[1], 0xf2);
	EXPECT_EQ(ee.ctl[2], 0);
	// CTL 0 (mode nibble 0): A bins, high byte first.
	const uint16_t freq0[8] = { 5200, 5250, 5300, 5350, 5400, 5450, 5500, 0xff };
	const uint16_t edge0[8] = { 30, 31, 32, 33, 34, 35, 36, 37 };
	for (unsigned int k = 0; k < 8; k++) {
		EXPECT_EQ(ee.ctl_pwr[0][k].freq, freq0[k]) << k;
		EXPECT_EQ(ee.ctl_pwr[0][k].edge, edge0[k]) << k;
		EXPECT_EQ(ee.ctl_pwr[0][k].flag, (k == 0 || k == 3) ? 1u : 0u) << k;
	}
	// CTL 1 (mode nibble 2): G bins.
	EXPECT_EQ(ee.ctl_pwr[1][0].freq, 2412);
	EXPECT_EQ(ee.ctl_pwr[1][1].freq, 2437);
	EXPECT_EQ(ee.ctl_pwr[1][2].freq, 2300 + 0x15);
	EXPECT_EQ(ee.ctl_pwr[1][7].edge, 0x15);
	// Zero codes are skipped unread.
	EXPECT_FALSE(asked_for(0x1aa));
}

TEST_F(ath11abg_eeprom_v50, a_board_without_gains_is_refused) {
	e()[0xde] = pack({ { 0x9a, 5, 8 }, { 0, 1, 4 }, { 1, 0, 1 } });  // x gain 0 for A
	EXPECT_TRUE(is_error(nimb::ath11abg_eeprom_init(h), nimb::POSIX_EINVAL));
}

// Version 4.3, map type 1: the RF5112 curves.
TEST_F(ath11abg_eeprom, rf5112_curves_of_version_4_3) {
	nimb::ath11abg_hw* h = chip_with(AR5212);
	auto& w = e();
	w[0xc1] = 0x4003;
	w[0xc2] = 0x0007;
	w[0xc4] = 0x4000;  // map type 1
	w[0xc5] = 0x0200;
	for (uint32_t i = 0x200; i < 0x220; i++)
		w[i] = 0;  // no target powers
	for (uint32_t i = 0x128; i < 0x138; i++)
		w[i] = 0;  // no limits
	// x gain per mode in the fifth settings word: A 0b0011, B 0b0100, G 0b1001.
	w[0xde] = pack({ { 0x3, 1, 4 } });
	w[0xfb] = pack({ { 0x4, 1, 4 } });
	w[0x116] = pack({ { 0x9, 1, 4 } });
	// B and G piers from their mode words.
	w[0xfe] = pack({ { 112, 0, 8 }, { 0xff, 8, 8 } });
	w[0xff] = pack({ { 0xff, 0, 8 } });
	w[0x119] = pack({ { 112, 0, 8 }, { 162, 8, 8 } });
	w[0x11b] = pack({ { 0xff, 0, 8 } });
	// A frequency list at 0x150, piers from 0x155.
	w[0x150] = pack({ { 80, 0, 8 } });
	auto pier = [&w](uint32_t at, int8_t base, uint8_t pcdac0) {
		w[at] = pack({ { uint8_t(base), 0, 8 }, { uint8_t(base + 4), 8, 8 } });
		w[at + 1] = pack({ { uint8_t(base + 8), 0, 8 }, { uint8_t(base + 12), 8, 8 } });
		w[at + 2] = pack({ { 3, 0, 5 }, { 5, 5, 5 }, { 7, 10, 5 } });
		w[at + 3] = pack({ { uint8_t(base + 20), 0, 8 }, { uint8_t(base + 24), 8, 8 } });
		w[at + 4] = pack({ { uint8_t(base + 28), 0, 8 }, { pcdac0, 8, 6 } });
	};
	pier(0x155, -10, 9);
	pier(0x150 + 55, 20, 2);  // B, after A's block
	pier(0x150 + 70, 30, 4);  // G
	pier(0x150 + 75, 40, 6);
	ASSERT_EQ(nimb::ath11abg_eeprom_init(h), 0);
	const nimb::ath11abg_eeprom_info& ee = h->ah_eeprom;

	ASSERT_EQ(ee.n_piers[A], 1);
	EXPECT_EQ(ee.pier_a[0].freq, 5200);
	EXPECT_EQ(ee.pd_gains[A], 2);
	EXPECT_EQ(ee.pdc_to_idx[A][0], 0);
	EXPECT_EQ(ee.pdc_to_idx[A][1], 1);
	expect_curve(ee.pier_a[0], 0, { { -10, -6, -2, 2 }, { 9, 12, 17, 24 } });
	expect_curve(ee.pier_a[0], 1, { { 10, 14, 18 }, { 20, 35, 63 } });
	EXPECT_EQ(ee.pier_a[0].max_pwr, 2);   // the low curve's fourth power
	EXPECT_EQ(ee.pier_a[0].min_pwr, 10);  // first power of the last curve

	ASSERT_EQ(ee.n_piers[B], 1);
	EXPECT_EQ(ee.pier_b[0].freq, 2412);
	EXPECT_EQ(ee.pd_gains[B], 1);
	expect_curve(ee.pier_b[0], 2, { { 20, 24, 28, 32 }, { 2, 5, 10, 17 } });
	EXPECT_EQ(ee.pier_b[0].min_pwr, 20);

	ASSERT_EQ(ee.n_piers[G], 2);
	EXPECT_EQ(ee.pdc_to_idx[G][0], 0);
	EXPECT_EQ(ee.pdc_to_idx[G][1], 3);
	expect_curve(ee.pier_g[0], 0, { { 30, 34, 38, 42 }, { 4, 7, 12, 19 } });
	expect_curve(ee.pier_g[1], 3, { { 60, 64, 68 }, { 20, 35, 63 } });
	EXPECT_EQ(ee.pier_g[1].freq, 2462);

	// No target powers and no limits.
	EXPECT_EQ(ee.rate_target_pwr_num[A], 0);
	EXPECT_EQ(ee.rate_target_pwr_num[G], 0);
	EXPECT_EQ(ee.ctl[0], 0);

	// Three gains are more than these curves hold.
	nimb::ath11abg_eeprom_detach(h);
	const std::vector<uint16_t> image = w;
	h = chip_with(AR5212);
	e() = image;
	e()[0xde] = pack({ { 0x7, 1, 4 } });
	EXPECT_TRUE(is_error(nimb::ath11abg_eeprom_init(h), nimb::POSIX_EINVAL));
}

// Version 3.2: the oldest layout with the ten-step PCDAC percentages.
class ath11abg_eeprom_v32 : public ath11abg_eeprom {
protected:
	void build(uint16_t version, uint16_t x_gain_g) {
		h = chip_with(AR5211);
		auto& w = e();
		w[0xc1] = version;
		w[0xc2] = 0x0007;
		w[0xc3] = 0x7777;
		w[0xc4] = 0x0042;  // antenna gain below 3.3
		w[0xec] = pack({ { 5, 0, 3 }, { 6, 3, 3 } });
		w[0xed] = pack({ { 2, 0, 3 }, { 3, 3, 3 } });
		put_antennas(w, 0xc5, ANT_A);
		put_antennas(w, 0xd0, ANT_B);
		put_antennas(w, 0xda, ANT_G);
		// The fifth settings word of each mode: x gain. A 0b0001, B 0, G given.
		w[0xc5 + 10] = pack({ { 0x1, 1, 4 } });
		w[0xd0 + 9] = pack({ { 0x0, 1, 4 } });
		w[0xda + 9] = pack({ { x_gain_g, 1, 4 } });
		w[0xc5 + 7] = 0x1234;  // threshold 62 and noise floor words carry no value below 3.3
		w[0xc5 + 9] = 0x5678;

		// A frequencies: ten 7-bit bins in one stream from 0x100.
		msb_writer f(5);
		const uint16_t bins[10] = { 0, 10, 20, 30, 40, 50, 60, 62, 63, 80 };
		for (uint16_t b : bins)
			f.put(b, 7);
		std::copy(f.words.begin(), f.words.end(), w.begin() + 0x100);
		for (unsigned int n = 0; n < 10; n++)
			put_pier(0x105 + 5 * n, 63 - n, 5 + n, n);
		for (unsigned int n = 0; n < 3; n++)
			put_pier(0x100 + 55 + 5 * n, 50 + n, 20, 10 + n);
		for (unsigned int n = 0; n < 3; n++)
			put_pier(0x100 + 70 + 5 * n, 60, 30 + n, 20 + n);

		// Targets from 341 (misc 1 is not read): old layout.
		auto target = [&w](uint32_t at, uint16_t bin, uint16_t t0, uint16_t t1, uint16_t t2, uint16_t t3) {
			w[at] = pack({ { bin, 9, 7 }, { t0, 3, 6 }, { static_cast<uint32_t>(t1 >> 3), 0, 3 } });
			w[at + 1] = pack({ { t1, 13, 3 }, { t2, 7, 6 }, { t3, 1, 6 } });
		};
		for (unsigned int n = 0; n < 10; n++)
			target(341 + 2 * n, static_cast<uint16_t>(10 * n), 40, 39, 38, static_cast<uint16_t>(37 - n));
		target(341 + 16, 12, 33, 32, 31, 30);
		target(341 + 18, 62, 29, 28, 27, 26);
		for (unsigned int n = 0; n < 3; n++)
			target(341 + 20 + 2 * n, static_cast<uint16_t>(12 + 36 * n), 25, 24, 23, 22);

		// Sixteen codes from 0xe4; edges from 0x16f, one stream each.
		for (uint32_t i = 0xe4; i < 0xec; i++)
			w[i] = 0;
		w[0xe4] = 0x00f3;  // CTL 1: A turbo
		msb_writer s(7);
		for (unsigned int k = 0; k < 8; k++)
			s.put(55 + k, 7);
		for (unsigned int k = 0; k < 8; k++)
			s.put(20 + k, 6);
		std::copy(s.words.begin(), s.words.end(), w.begin() + 0x16f + 7);
	}
	// A pier: maximum and minimum PCDAC, eleven 6-bit powers from `p0`.
	void put_pier(uint32_t at, unsigned int pcdac_max, unsigned int pcdac_min, unsigned int p0) {
		msb_writer s(5);
		s.put(pcdac_max, 6);
		s.put(pcdac_min, 6);
		for (unsigned int j = 0; j < 11; j++)
			s.put(p0 + 2 * j, 6);
		std::copy(s.words.begin(), s.words.end(), e().begin() + at);
	}
	nimb::ath11abg_hw* h = nullptr;
};

TEST_F(ath11abg_eeprom_v32, old_layout_modes_and_rf5111_curves) {
	build(0x3002, 0x5);
	ASSERT_EQ(nimb::ath11abg_eeprom_init(h), 0);
	const nimb::ath11abg_eeprom_info& ee = h->ah_eeprom;

	EXPECT_EQ(ee.ant_gain, 0x0042);
	EXPECT_EQ(ee.ob[B][0], 5);
	EXPECT_EQ(ee.db[B][0], 6);
	EXPECT_EQ(ee.ob[G][0], 2);
	EXPECT_EQ(ee.db[G][0], 3);
	expect_antennas(h, A, ANT_A);
	expect_antennas(h, B, ANT_B);
	expect_antennas(h, G, ANT_G);
	const int16_t thr[3] = { 15, 28, 28 }, nf[3] = { -54, -1, -1 };
	for (unsigned int m = 0; m < 3; m++) {
		EXPECT_EQ(ee.thr_62[m], thr[m]) << m;
		EXPECT_EQ(ee.noise_floor_thr[m], nf[m]) << m;
		EXPECT_EQ(ee.i_gain[m], 10) << m;
	}
	EXPECT_EQ(ee.cck_ofdm_power_delta, 15);
	// The header words of the old layout, then mode A from 0xc5.
	std::vector<uint32_t> asked = addresses();
	asked.resize(11);
	EXPECT_EQ(asked, (std::vector<uint32_t>{ 0x3d, 0x3f, 0xbf, 0xc1, 0xc2, 0xc4, 0xec, 0xed, 0x0b, 0x0f, 0xc5 }));

	// A: ten piers from the 7-bit stream; 62 and 63 straddle the two rules.
	ASSERT_EQ(ee.n_piers[A], 10);
	const uint16_t freqs[10] = { 5100, 5200, 5300, 5400, 5500, 5600, 5700, 5720, 5725, 5810 };
	for (unsigned int n = 0; n < 10; n++)
		EXPECT_EQ(ee.pier_a[n].freq, freqs[n]) << n;
	// One curve, in the first slot the x gain leaves free (bit 0 set: 1).
	EXPECT_EQ(ee.pd_gains[A], 1);
	EXPECT_EQ(ee.pdc_to_idx[A][0], 1);
	const int pct[11] = { 0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100 };
	for (unsigned int n = 0; n < 10; n += 9) {
		curve_want want;
		for (unsigned int j = 0; j < 11; j++) {
			want.power.push_back(static_cast<int16_t>(2 * (n + 2 * j)));
			want.index.push_back(static_cast<uint8_t>((pct[j] * (63 - n) + (100 - pct[j]) * (5 + n)) / 100));
		}
		expect_curve(ee.pier_a[n], 1, want);
		EXPECT_EQ(ee.pier_a[n].min_pwr, 2 * n);
		EXPECT_EQ(ee.pier_a[n].max_pwr, 2 * (n + 20));
	}
	// B and G: the fixed piers.
	ASSERT_EQ(ee.n_piers[B], 3);
	EXPECT_EQ(ee.pier_b[0].freq, 2412);
	EXPECT_EQ(ee.pier_b[1].freq, 2447);
	EXPECT_EQ(ee.pier_b[2].freq, 2484);
	EXPECT_EQ(ee.pdc_to_idx[B][0], 0);
	EXPECT_EQ(ee.pier_b[2].curves[0].index[10], 52);
	EXPECT_EQ(ee.pier_b[2].curves[0].power[0], 24);
	ASSERT_EQ(ee.n_piers[G], 3);
	EXPECT_EQ(ee.pier_g[0].freq, 2312);
	EXPECT_EQ(ee.pier_g[1].freq, 2412);
	EXPECT_EQ(ee.pier_g[2].freq, 2484);
	EXPECT_EQ(ee.pdc_to_idx[G][0], 1);  // 0b0101: bit 1 free
	EXPECT_EQ(ee.pier_g[1].curves[1].index[0], 31);

	// Targets in the old layout, bins of the old rule.
	ASSERT_EQ(ee.rate_target_pwr_num[A], 10);
	EXPECT_EQ(ee.rate_tpwr_a[3].freq, 5400);
	EXPECT_EQ(ee.rate_tpwr_a[3].target[0], 40);
	EXPECT_EQ(ee.rate_tpwr_a[3].target[1], 39);
	EXPECT_EQ(ee.rate_tpwr_a[3].target[2], 38);
	EXPECT_EQ(ee.rate_tpwr_a[3].target[3], 34);
	ASSERT_EQ(ee.rate_target_pwr_num[B], 2);
	EXPECT_EQ(ee.rate_tpwr_b[0].freq, 2412);
	EXPECT_EQ(ee.rate_tpwr_b[1].freq, 2462);
	ASSERT_EQ(ee.rate_target_pwr_num[G], 3);
	EXPECT_EQ(ee.rate_tpwr_g[2].freq, 2484);
	EXPECT_EQ(ee.rate_tpwr_g[2].target[3], 22);

	// Sixteen codes; CTL 1 (A turbo, nibble 3) from one 7-word stream.
	EXPECT_EQ(ee.ctls, 16);
	EXPECT_EQ(ee.ctl[1], 0xf3);
	for (unsigned int k = 0; k < 8; k++) {
		uint16_t bin = static_cast<uint16_t>(55 + k);
		EXPECT_EQ(ee.ctl_pwr[1][k].freq, bin > 62 ? 5410 + 5 * bin : 5100 + 10 * bin) << k;
		EXPECT_EQ(ee.ctl_pwr[1][k].edge, 20 + k) << k;
		EXPECT_EQ(ee.ctl_pwr[1][k].flag, 0u) << k;
	}
}

TEST_F(ath11abg_eeprom_v32, rf5111_gain_without_free_slot_takes_the_last) {
	build(0x3002, 0xf);
	ASSERT_EQ(nimb::ath11abg_eeprom_init(h), 0);
	EXPECT_EQ(h->ah_eeprom.pdc_to_idx[G][0], 3);
	ASSERT_NE(h->ah_eeprom.pier_g[0].curves, nullptr);
	EXPECT_EQ(h->ah_eeprom.pier_g[0].curves[3].points, 11);
}

TEST_F(ath11abg_eeprom_v32, before_3_0_skips_the_header_words) {
	build(0x2fff, 0x0);
	e()[0x0b] = 1;
	e()[0x0f] = 0x1f;
	ASSERT_EQ(nimb::ath11abg_eeprom_init(h), 0);
	const nimb::ath11abg_eeprom_info& ee = h->ah_eeprom;
	for (uint32_t a : { 0xc3u, 0xc4u, 0xecu, 0xedu, 0x0bu, 0x0fu })
		EXPECT_FALSE(asked_for(a)) << std::hex << a;
	EXPECT_EQ(ee.ant_gain, 0);
	EXPECT_EQ(ee.rfkill_pin, 0);
	EXPECT_EQ(ee.ob[B][0], 0);
	// Modes still parse with the old layout.
	expect_antennas(h, A, ANT_A);
	EXPECT_EQ(ee.thr_62[B], 28);
	// Below 3.2 the PCDAC steps are 0, 5, 10, 20, 30, 50, 70, 85, 90, 95, 100.
	const int pct[11] = { 0, 5, 10, 20, 30, 50, 70, 85, 90, 95, 100 };
	for (unsigned int j = 0; j < 11; j++)
		EXPECT_EQ(ee.pier_a[0].curves[1].index[j], (pct[j] * 63 + (100 - pct[j]) * 5) / 100) << j;
}

TEST_F(ath11abg_eeprom_v32, detach_frees_every_curve) {
	build(0x3002, 0x5);
	ASSERT_EQ(nimb::ath11abg_eeprom_init(h), 0);
	nimb::ath11abg_eeprom_detach(h);
	for (const auto& p : h->ah_eeprom.pier_a)
		EXPECT_EQ(p.curves, nullptr);
	for (const auto& p : h->ah_eeprom.pier_g)
		EXPECT_EQ(p.curves, nullptr);
	// The bench's tear-down checks the heap is back where it started.
}

} // namespace
