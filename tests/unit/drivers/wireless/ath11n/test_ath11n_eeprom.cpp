// The EEPROM layer on images built here from the layouts' tables: the
// check (magic, byte order, checksum, version), the shared arithmetic
// (interpolation, piers, PDADC), the power tables and board values each
// layout programs into the model chip, and the AR9003 block-chain restore.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "drivers/wireless/ath11n/ath11n_bench.h"
#include "drivers/wireless/ath11n/ath11n_eeprom.h"
#include "drivers/wireless/ath11n/ath11n_eeprom_images.h"

namespace hw_test {
namespace {

using namespace nimb;

class ath11n_eeprom_bench : public ath11n_bench {
protected:
	void SetUp() override {
		ath11n_bench::SetUp();
		me = this;
	}
	void TearDown() override {
		me = nullptr;
		ath11n_bench::TearDown();
	}
	void chip(uint32_t mac, uint16_t devid = 0x002b) {
		attach(ath11n_model_chip{}, devid);
		hw->hw_version.mac_version = mac;
		hw->ah_flags = 1;
		hw->txchainmask = hw->rxchainmask = 1;
		hw->caps.tx_chainmask = 1;
		bus_ops.eeprom_read = [](ath_common*, uint32_t off, uint16_t* v) {
			auto it = me->rom.find(off);
			if (it == me->rom.end()) {
				*v = 0;
				return me->rom_answers_all;
			}
			*v = it->second;
			return true;
		};
	}
	// Places image bytes straight into the record (the checked state).
	void load(const eep_image& img) { std::memcpy(hw->eeprom, img.b.data(), img.b.size()); }
	ath11n_channel* chan2g(uint16_t mhz, uint32_t mode = ATH11N_MODE_G_HT20) {
		return channel(0, mhz, ATH11N_CHAN_2GHZ | ATH11N_CHAN_OFDM, mode);
	}
	std::map<uint32_t, uint16_t> rom;
	// A bus that answers every word offset (0 outside `rom`).
	bool rom_answers_all = false;
	inline static ath11n_eeprom_bench* me = nullptr;
};

TEST_F(ath11n_eeprom_bench, layout_follows_the_mac_version) {
	const struct {
		uint32_t mac;
		const ath_eeprom_operations* ops;
	} cases[] = { { 0x0c, &eeprom_def_ops },    { 0x14, &eeprom_def_ops },	  { 0x80, &eeprom_def_ops },
		      { 0xc0, &eeprom_4k_ops },	    { 0x140, &eeprom_4k_ops },	  { 0x180, &eeprom_ar9287_ops },
		      { 0x1c0, &eeprom_ar9300_ops }, { 0x240, &eeprom_ar9300_ops }, { 0x300, &eeprom_ar9300_ops } };
	for (const auto& c : cases) {
		chip(c.mac);
		rom.clear(); // every read fails: fill fails
		EXPECT_EQ(error_posix(ath11n_eeprom_attach(hw.get())), POSIX_EIO) << std::hex << c.mac;
		EXPECT_EQ(hw->eep_ops, c.ops) << std::hex << c.mac;
	}
}

TEST_F(ath11n_eeprom_bench, check_takes_magic_byte_order_checksum_and_version) {
	for (const eep_layout& l : { layout_4k(), layout_ar9287(), layout_def() }) {
		for (bool swapped : { false, true }) {
			eep_image img(l);
			img.set16(8, 0x0130);			// regulatory domain 0
			img.set32(l.ant_common, 0x11223344);	// a 32-bit field
			img.set8(l.tx_mask, 0x5);
			const struct {
				bool good_sum;
				uint16_t version;
				uint16_t magic;
				int rc;
			} cases[] = { { true, 0xe003, 0, 0 },
				      { false, 0xe003, 0, POSIX_EINVAL },
				      { true, 0xd003, 0, POSIX_EINVAL },  // version 13
				      { true, 0xe000, 0, POSIX_EINVAL },  // revision 0
				      { true, 0xe003, 0x1234, POSIX_EINVAL } };
			for (const auto& c : cases) {
				chip(l.mac);
				img.set16(4, c.version);
				rom = img.words(swapped, c.good_sum);
				if (c.magic)
					rom[0] = c.magic;
				int rc = ath11n_eeprom_attach(hw.get());
				SCOPED_TRACE(std::string(l.name) + (swapped ? " swapped" : " native"));
				EXPECT_EQ(rc ? error_posix(rc) : 0u, static_cast<uint32_t>(c.rc)) << std::hex << c.version << " " << c.good_sum;
				if (rc)
					continue;
				EXPECT_EQ(hw->eep_ops->eeprom_get(hw.get(), ee_reg_domain_0), 0x0130u);
				EXPECT_EQ(eep32(hw.get(), l.ant_common), 0x11223344u);
				EXPECT_EQ(hw->eep_ops->eeprom_get(hw.get(), ee_tx_mask), 5u);
				EXPECT_EQ(hw->eep_ops->eeprom_version(hw.get()), 14);
				EXPECT_EQ(hw->eep_ops->eeprom_revision(hw.get()), 3);
			}
		}
	}
}

TEST_F(ath11n_eeprom_bench, swapped_length_beyond_the_image_checksums_every_word) {
	eep_image img(layout_4k());
	img.set16(0, 0x0400); // 1024 bytes: more than the image
	img.set8(375, 0x77);  // the last byte counts only when all words do
	chip(0xc0);
	// The generator sums the whole image for an oversized length.
	rom = img.words(true);
	EXPECT_EQ(ath11n_eeprom_attach(hw.get()), 0);
	chip(0xc0);
	rom = img.words(true);
	rom[64 + 187] ^= 0x0100; // the last word of the image
	EXPECT_EQ(error_posix(ath11n_eeprom_attach(hw.get())), POSIX_EINVAL);
}

TEST_F(ath11n_eeprom_bench, magic_read_failure_is_einval) {
	eep_image img(layout_def());
	chip(0x80);
	rom = img.words(false);
	rom.erase(0);
	EXPECT_EQ(error_posix(ath11n_eeprom_attach(hw.get())), POSIX_EINVAL);
}

TEST(ath11n_eeprom_math, interpolate_and_bracket) {
	EXPECT_EQ(ath11n_interpolate(5, 5, 5, 7, 9), 7);
	EXPECT_EQ(ath11n_interpolate(15, 10, 20, 10, 20), 15);
	EXPECT_EQ(ath11n_interpolate(12, 10, 20, -10, 10), -6); // (2*10 + 8*-10)/10
	const uint8_t list[] = { 10, 20, 30 };
	const struct {
		uint8_t target;
		uint16_t l, r;
		bool exact;
	} cases[] = { { 5, 0, 0, true }, { 10, 0, 0, true }, { 15, 0, 1, false }, { 20, 1, 1, true },
		      { 25, 1, 2, false }, { 30, 2, 2, true }, { 40, 2, 2, true } };
	for (const auto& c : cases) {
		uint16_t l = 99, r = 99;
		EXPECT_EQ(ath11n_find_bracket(c.target, list, 3, &l, &r), c.exact) << int(c.target);
		EXPECT_EQ(l, c.l);
		EXPECT_EQ(r, c.r);
	}
	EXPECT_EQ(ath11n_fbin2freq(112, true), 2412);
	EXPECT_EQ(ath11n_fbin2freq(76, false), 5180);
	EXPECT_EQ(ath11n_fbin2freq(0xff, true), 0xff);
}

TEST(ath11n_eeprom_math, band_edges) {
	// Edges at 2412 (20, in-band flag), 2437 (30), 2462 (25).
	const uint8_t edges[] = { 112, 0x40 | 20, 137, 30, 162, 25, 0xff, 0 };
	const struct {
		uint16_t f, power;
	} cases[] = { { 2412, 20 }, { 2420, 20 }, { 2437, 30 }, { 2450, 63 }, { 2400, 63 }, { 2470, 63 } };
	for (const auto& c : cases)
		EXPECT_EQ(ath11n_max_edge_power(c.f, edges, true, 4), c.power) << c.f;
}

TEST_F(ath11n_eeprom_bench, target_powers_at_between_and_outside_piers) {
	chip(0xc0);
	eep_image img(layout_4k());
	const uint8_t bins[3] = { 112, 137, 162 }; // 2412, 2437, 2462
	for (unsigned int p = 0; p < 3; p++) {
		img.set8(198 + 5 * p, bins[p]); // OFDM targets
		for (unsigned int r = 0; r < 4; r++)
			img.set8(198 + 5 * p + 1 + r, static_cast<uint8_t>(20 + 10 * p + r));
	}
	load(img);
	ath_target_list list = { hw->eeprom + 198, 3, 4 };
	const struct {
		uint16_t f;
		uint8_t rate0;
	} cases[] = { { 2412, 20 }, { 2437, 30 }, { 2462, 40 }, { 2425, 25 }, { 2400, 20 }, { 2484, 40 } };
	for (const auto& c : cases) {
		uint8_t out[4];
		ath11n_target_power(hw.get(), chan2g(c.f), list, false, true, out);
		EXPECT_EQ(out[0], c.rate0) << c.f;
	}
	// An unused bin ends the list: beyond it, the last pier scanned.
	hw->eeprom[198 + 10] = 0xff;
	uint8_t out[4];
	ath11n_target_power(hw.get(), chan2g(2462), list, false, true, out);
	EXPECT_EQ(out[0], 30);
}

// One PD gain (mask bit 3) on pier 0 at 2412: powers 10..50 half dB, VPDs
// twice the power.  The table from the PDADC rules: s runs from -(10/2) with
// step 4 (0, 4, 8, 12, 16), then the 21 VPD values 20..100, then up to the
// target boundary 25 + overlap 6 - 5 = 26 in steps of 4 (104..124), then
// the last value repeated.
TEST_F(ath11n_eeprom_bench, pdadc_table_from_one_pier) {
	chip(0xc0);
	eep_image img(layout_4k());
	img.set8(19, 1);
	img.set8(72, 0x8);
	img.set8(76, 6);
	const uint8_t bins[3] = { 112, 137, 162 };
	for (unsigned int p = 0; p < 3; p++) {
		img.set8(120 + p, bins[p]);
		for (unsigned int i = 0; i < 5; i++) {
			img.set8(123 + 20 * p + i, static_cast<uint8_t>(10 + 10 * i));
			img.set8(123 + 20 * p + 10 + i, static_cast<uint8_t>(20 + 20 * i));
		}
	}
	load(img);
	hw->eep_ops = &eeprom_4k_ops;
	hw->common.regulatory.power_limit = 63;
	hw->eep_ops->txpower_set(hw.get(), chan2g(2412), 0x10, 0, 63, 63, false);
	std::vector<uint8_t> want;
	for (int s = -5; s < 0; s++)
		want.push_back(static_cast<uint8_t>(20 + 4 * s));
	for (int s = 0; s <= 20; s++)
		want.push_back(static_cast<uint8_t>(20 + 4 * s));
	for (int s = 21; s <= 26; s++)
		want.push_back(static_cast<uint8_t>(100 + (s - 21 + 1) * 4));
	while (want.size() < 128)
		want.push_back(want.back());
	for (unsigned int i = 0; i < 32; i++) {
		uint32_t w = want[4 * i] | want[4 * i + 1] << 8 | want[4 * i + 2] << 16 | static_cast<uint32_t>(want[4 * i + 3]) << 24;
		EXPECT_EQ(model->reg(0xa280 + 4 * i), w) << i;
	}
	// Boundary 0 = 50/2; the unused three 58 (the 4K layout).
	EXPECT_EQ(model->reg(0xa26c), 6u | 25u << 4 | 58u << 10 | 58u << 16 | 58u << 22);
	// 0xa258: one gain (count - 1 = 0), first gain number 3.
	EXPECT_EQ(model->reg(0xa258) & 0x3fc000, 3u << 16);
}

TEST_F(ath11n_eeprom_bench, pdadc_table_stops_at_127_entries) {
	chip(0xc0);
	uint8_t rec[40] = {};
	const uint8_t powers[5] = { 0, 60, 120, 180, 254 };
	for (unsigned int g = 0; g < 2; g++)
		for (unsigned int i = 0; i < 5; i++) {
			rec[g * 5 + i] = powers[i];
			rec[10 + g * 5 + i] = static_cast<uint8_t>(i * 60);
		}
	const uint8_t bins[1] = { 112 };
	ath_pier_data piers = { rec, bins, 1, 20, 2, 5 };
	uint16_t b[4];
	uint8_t pdadc[128];
	ath11n_pdadc_build(hw.get(), chan2g(2412), piers, true, 60, 2, b, pdadc);
	EXPECT_EQ(pdadc[127], pdadc[126]);
	EXPECT_LE(b[0], 63);
	EXPECT_LE(b[1], 63);
}

// 4K at 2412 HT20: CCK 32, OFDM 30, HT20 28 half dB; one CTL for 11g
// (0x12) at 2412 with limit 20.  The limit stays for the HT20 mode after
// it (revision 3) and restarts at 63 per mode for revision 2.  Rates are
// raised by 10 before the registers.
TEST_F(ath11n_eeprom_bench, power_tables_of_the_4k_layout) {
	const struct {
		uint16_t version;
		bool ctl;
		uint8_t ofdm, cck, ht20;
	} cases[] = { { 0xe003, false, 40, 42, 38 }, { 0xe003, true, 30, 42, 30 }, { 0xe002, true, 30, 42, 38 } };
	for (const auto& c : cases) {
		chip(0xc0);
		eep_image img(layout_4k());
		img.set16(4, c.version);
		for (unsigned int p = 0; p < 3; p++) {
			uint8_t bin = static_cast<uint8_t>(112 + 25 * p);
			img.set8(183 + 5 * p, bin);
			img.set8(198 + 5 * p, bin);
			img.set8(213 + 9 * p, bin);
			for (unsigned int r = 0; r < 4; r++) {
				img.set8(183 + 5 * p + 1 + r, 32);
				img.set8(198 + 5 * p + 1 + r, 30);
			}
			for (unsigned int r = 0; r < 8; r++)
				img.set8(213 + 9 * p + 1 + r, 28);
		}
		if (c.ctl) {
			img.set8(267, 0x12);
			img.set8(279, 112);
			img.set8(280, 20);
			img.set8(281, 0xff);
		}
		load(img);
		hw->eep_ops = &eeprom_4k_ops;
		hw->eep_ops->txpower_set(hw.get(), chan2g(2412), 0x10, 0, 60, 63, false);
		auto four = [](uint32_t v) { return v | v << 8 | v << 16 | v << 24; };
		EXPECT_EQ(model->reg(0x9934), four(c.ofdm)) << std::hex << c.version;
		EXPECT_EQ(model->reg(0x9938), four(c.ofdm));
		EXPECT_EQ(model->reg(0xa234), c.cck | c.ofdm << 8 | c.cck << 16 | static_cast<uint32_t>(c.cck) << 24);
		EXPECT_EQ(model->reg(0xa38c), four(c.ht20));
		EXPECT_EQ(hw->common.regulatory.max_power_level, c.ht20 - 10);
	}
}

TEST_F(ath11n_eeprom_bench, board_values_of_the_4k_layout) {
	const struct {
		uint8_t modal;
		uint32_t r7828, r782c;
	} cases[] = {
		// Version 2: the fifteen nibbles; ob 1..5, driver bias 1 levels 0..4 = 1..5, bias 2 = 0.
		{ 2, 1u << 21 | 2u << 18 | 3u << 15 | 4u << 12 | 5u << 9 | 1u << 6 | 2u << 3 | 3u, 4u << 29 | 5u << 26 },
		// Version 0: every ob = ob 0, every driver bias = driver bias 1 level 0.
		{ 0, 1u << 21 | 1u << 18 | 1u << 15 | 1u << 12 | 1u << 9 | 1u << 6 | 1u << 3 | 1u,
		  1u << 29 | 1u << 26 | 1u << 23 | 1u << 20 | 1u << 17 | 1u << 14 | 1u << 11 },
	};
	for (const auto& c : cases) {
		chip(0xc0);
		eep_image img(layout_4k());
		img.set32(52, 0x55667788);
		img.set32(56, 0x11223344);
		img.set8(74, 5);
		img.set8(75, 3);
		img.set8(62, 30);
		img.set8(63, 10);
		img.set8(77, 0x21);
		img.set8(90, 0x43);
		img.set8(91, 0x05);
		img.set8(78, 0x21);
		img.set8(92, 0x43);
		img.set8(93, 0x05);
		img.set8(89, c.modal);
		img.set8(67, 0xa);
		img.set8(69, 0xb);
		load(img);
		// 0x9920's pass-busy bit would clear when written: held, the
		// register reads back whole.
		model->pass_held = true;
		model->set(0x9920, 0xffffffff);
		eeprom_4k_ops.board_values_set(hw.get(), chan2g(2412));
		EXPECT_EQ(model->reg(0x9964), 0x11223344u);
		EXPECT_EQ(model->reg(0x9960), 0x55667788u);
		EXPECT_EQ(model->reg(0x9920), 0xfffff800u | 5u << 5 | 3u);
		EXPECT_EQ(model->reg(0x9848), 30u << 7 | 10u << 14);
		EXPECT_EQ(model->reg(0xa848), 30u << 7 | 10u << 14);
		EXPECT_EQ(model->reg(0x9834), 0x0a0a0b0bu);
		EXPECT_EQ(model->reg(0x7828), c.r7828) << int(c.modal);
		EXPECT_EQ(model->reg(0x782c), c.r782c) << int(c.modal);
	}
}

// AR9287, closed and open loop: with two chains a scaled power of 5 becomes
// 0 (rates 0 + 10); open loop writes no PDADC table, the reference power per
// chain, and the first VPD of chain 0 pier 0 as the initial PDADC.
TEST_F(ath11n_eeprom_bench, ar9287_chains_and_open_loop) {
	for (bool open_loop : { false, true }) {
		chip(0x180);
		hw->txchainmask = 3;
		eep_image img(layout_ar9287());
		img.set8(31, open_loop);
		img.set8(32, static_cast<uint8_t>(-5));
		img.set8(122, 0x8);
		for (unsigned int p = 0; p < 3; p++) {
			uint8_t bin = static_cast<uint8_t>(112 + 25 * p);
			img.set8(195 + p, bin);
			img.set8(453 + 5 * p, bin);
			for (unsigned int r = 0; r < 4; r++)
				img.set8(453 + 5 * p + 1 + r, 30);
			for (unsigned int c = 0; c < 2; c++) {
				img.set8(198 + 120 * c + 40 * p, static_cast<uint8_t>(12 + c)); // reference power
				img.set8(198 + 120 * c + 40 * p + 10, 0x33);
			}
		}
		load(img);
		model->set(0xa280, 0xdeadbeef);
		eeprom_ar9287_ops.txpower_set(hw.get(), chan2g(2412), 0x10, 0, 63, 5, false);
		EXPECT_EQ(model->reg(0x9934), 0x0a0a0a0au);
		if (open_loop) {
			EXPECT_EQ(model->reg(0xa280), 0xdeadbeefu);
			EXPECT_EQ(model->reg(0xa398) >> 16 & 0xff, 12u);
			EXPECT_EQ(model->reg(0xb398) >> 16 & 0xff, 13u);
			EXPECT_EQ(model->reg(0xa270) & 0x3000000, 0x3000000u);
			EXPECT_EQ(hw->init_pdadc, 0x33);
		} else {
			EXPECT_NE(model->reg(0xa280), 0xdeadbeefu);
		}
	}
}

// Default layout, three chains at 5 GHz: in test mode the maximum power
// level is the largest rate plus 10 and no rate register is written.
TEST_F(ath11n_eeprom_bench, default_layout_test_mode_and_chain_offsets) {
	chip(0x40);
	hw->hw_version.mac_revision = 1;
	hw->txchainmask = 7;
	eep_image img(layout_def());
	for (unsigned int p = 0; p < 8; p++) {
		uint8_t bin = static_cast<uint8_t>(76 + 4 * p); // 5180, 5200, ...
		img.set8(1788 + 5 * p, bin);
		for (unsigned int r = 0; r < 4; r++)
			img.set8(1788 + 5 * p + 1 + r, static_cast<uint8_t>(40 - r));
	}
	load(img);
	ath11n_channel* c = channel(0, 5180, ATH11N_CHAN_5GHZ | ATH11N_CHAN_OFDM, ATH11N_MODE_A);
	eeprom_def_ops.txpower_set(hw.get(), c, 0x10, 0, 63, 63, true);
	EXPECT_EQ(hw->common.regulatory.max_power_level, 40 + 10);
	EXPECT_EQ(model->reg(0x9934), 0u);
	// Chain mask 5 on an AR5416 revision 1: chain 1 at +0x2000, chain 2 at +0x1000.
	chip(0x0d);
	hw->hw_version.mac_revision = 1;
	hw->txchainmask = hw->rxchainmask = 5;
	eep_image img2(layout_def());
	img2.set32(128 + 0, 0x1000);
	img2.set32(128 + 4, 0x1001);
	img2.set32(128 + 8, 0x1002);
	load(img2);
	c = channel(0, 5180, ATH11N_CHAN_5GHZ | ATH11N_CHAN_OFDM, ATH11N_MODE_A);
	eeprom_def_ops.board_values_set(hw.get(), c);
	EXPECT_EQ(model->reg(0x9960), 0x1000u);
	EXPECT_EQ(model->reg(0xb960), 0x1001u);
	EXPECT_EQ(model->reg(0xa960), 0x1002u);
}

TEST_F(ath11n_eeprom_bench, ar9003_restore_from_the_block_chain) {
	// Patch entries: chain masks (byte 32) to 0x33, then byte 124 to 0x5a.
	const std::vector<uint8_t> patch = { 32, 1, 0x33, 91, 1, 0x5a };
	{
		SCOPED_TRACE("blank memory fails");
		chip(0x1c0);
		rom = block_memory(1023).words();
		EXPECT_EQ(error_posix(ath11n_eeprom_attach(hw.get())), POSIX_EIO);
	}
	{
		SCOPED_TRACE("one block on template 2, chain ends at its second header");
		chip(0x1c0);
		block_memory m(1023);
		m.block(3, 0, patch);
		rom = m.words();
		EXPECT_EQ(ath11n_eeprom_attach(hw.get()), 0);
		EXPECT_EQ(eeprom_ar9300_ops.eeprom_get(hw.get(), ee_tx_mask), 3u);
		EXPECT_EQ(eeprom_ar9300_ops.eeprom_get(hw.get(), ee_antdiv_ctl1), 0x5au);
		EXPECT_EQ(eeprom_ar9300_ops.eeprom_get(hw.get(), ee_mac_low), 0x0102u); // template 2's MAC
		EXPECT_EQ(eeprom_ar9300_ops.eeprom_get(hw.get(), ee_reg_domain_1), 0x1fu);
		EXPECT_EQ(eeprom_ar9300_ops.eeprom_version(hw.get()), 2);
	}
	{
		SCOPED_TRACE("a bad checksum skips the block, the next applies");
		chip(0x1c0);
		block_memory m(1023);
		m.block(3, 0, { 32, 1, 0x11 }, false);
		m.block(3, 0, { 33, 1, 0x07 });
		rom = m.words();
		EXPECT_EQ(ath11n_eeprom_attach(hw.get()), 0);
		EXPECT_EQ(hw->eeprom[32], 0x77); // template 2
		EXPECT_EQ(hw->eeprom[33], 0x07);
	}
	{
		SCOPED_TRACE("a template reference selects the template");
		chip(0x1c0);
		block_memory m(511);
		m.block(3, 5, { 33, 1, 0x02 });
		rom = m.words();
		EXPECT_EQ(ath11n_eeprom_attach(hw.get()), 0);
		EXPECT_EQ(std::string(reinterpret_cast<const char*>(hw->eeprom + 8), 14), "x112-041-f0000");
		EXPECT_EQ(hw->eeprom[1], 5);
		EXPECT_EQ(hw->eeprom[33], 0x02);
	}
	{
		SCOPED_TRACE("a block reaching past the memory stops; the blocks above it stay");
		chip(0x1c0);
		block_memory m(511);
		m.block(3, 0, { 33, 1, 0x09 });
		m.block(3, 0, std::vector<uint8_t>(20, 0), true, 600); // 600 bytes below cursor 505
		rom = m.words();
		rom_answers_all = true;
		EXPECT_EQ(ath11n_eeprom_attach(hw.get()), 0);
		EXPECT_EQ(hw->eeprom[33], 0x09);
		rom_answers_all = false;
	}
	{
		SCOPED_TRACE("an entry past the image ends the patch; earlier entries stay");
		chip(0x1c0);
		block_memory m(1023);
		m.block(3, 0, { 0, 1, 0xaa, 255, 0, 255, 0, 255, 0, 255, 0, 100, 2, 1, 2, 0, 1, 0xbb });
		rom = m.words();
		EXPECT_EQ(ath11n_eeprom_attach(hw.get()), 0);
		EXPECT_EQ(hw->eeprom[0], 0xaa);
		EXPECT_EQ(hw->eeprom[2], 0x01); // template 2's MAC untouched
	}
	{
		SCOPED_TRACE("a whole image from a code-0 block applies only on the AR9485");
		for (uint32_t mac : { 0x1c0u, 0x240u }) {
			chip(mac);
			block_memory m(4095);
			std::vector<uint8_t> whole(1088, 0x42);
			m.block(0, 0, whole);
			rom = m.words();
			int rc = ath11n_eeprom_attach(hw.get());
			if (mac == 0x240) {
				EXPECT_EQ(rc, 0);
				EXPECT_EQ(hw->eeprom[500], 0x42);
			} else {
				EXPECT_EQ(error_posix(rc), POSIX_EIO); // nothing at 1023 or 511
			}
		}
	}
}

TEST_F(ath11n_eeprom_bench, ar9003_restore_from_otp) {
	chip(0x1c0);
	block_memory m(1023);
	m.block(3, 0, { 32, 1, 0x11 });
	rom.clear(); // no EEPROM: the OTP serves
	model->otp.assign(m.mem.begin(), m.mem.begin() + 1024);
	EXPECT_EQ(ath11n_eeprom_attach(hw.get()), 0);
	EXPECT_EQ(hw->eeprom[32], 0x11);
	chip(0x1c0);
	rom.clear();
	model->otp.assign(m.mem.begin(), m.mem.begin() + 1024);
	model->otp_never_done = true;
	EXPECT_EQ(error_posix(ath11n_eeprom_attach(hw.get())), POSIX_EIO);
}

// AR9003 at 2412 HT20, one chain: OFDM 30, CCK 28, HT20 26, HT40 24, no CTL;
// chain 0's pier 0 at 2412 has correction -4 and temperature 100.
TEST_F(ath11n_eeprom_bench, ar9003_power_registers_and_test_mode) {
	for (bool test : { false, true }) {
		chip(0x1c0);
		std::memcpy(hw->eeprom, ar9300_board_template(0), AR9300_IMAGE);
		uint8_t* e = hw->eeprom;
		const uint8_t bins[3] = { 112, 137, 162 };
		for (unsigned int p = 0; p < 3; p++) {
			e[197 + p] = e[200 + p] = e[203 + p] = e[138 + p] = bins[p];
			for (unsigned int g = 0; g < 4; g++)
				e[214 + 4 * p + g] = 30;
			for (unsigned int g = 0; g < 14; g++) {
				e[226 + 14 * p + g] = 26;
				e[268 + 14 * p + g] = 24;
			}
		}
		e[195] = 112;
		e[196] = 162;
		for (unsigned int i = 0; i < 8; i++)
			e[206 + i] = 28;
		e[141] = 0xfc;
		e[143] = 100;
		hw->txpower_cap = 0x77;
		eeprom_ar9300_ops.txpower_set(hw.get(), chan2g(2412), 0x10, 0, 63, 63, test);
		if (test) {
			EXPECT_EQ(hw->common.regulatory.max_power_level, 30);
			EXPECT_EQ(hw->txpower_cap, 0x77);
			EXPECT_EQ(model->reg(0xa3c0), 0u);
			continue;
		}
		EXPECT_EQ(hw->txpower_cap, 26);
		EXPECT_EQ(model->reg(0xa3c0), 0x1e1e1e1eu);
		EXPECT_EQ(model->reg(0xa3c8), 0x1c1c001cu);
		EXPECT_EQ(model->reg(0xa3e0), 0x1e1c1e1cu);
		EXPECT_EQ(model->reg(0xa3d0), 0x1a1a1a1au);
		EXPECT_EQ(model->reg(0xa3e8), 0x18181a1au);
		EXPECT_EQ(model->reg(0xa420) >> 16 & 0xff, 0xfcu);
		EXPECT_EQ(model->reg(0xa43c) & 0xff, 100u);
		EXPECT_EQ(model->reg(0xa440) & 0xff, 36u); // template 2's 2 GHz slope
		EXPECT_EQ(model->reg(0xa40c) >> 24 & 3, 3u);
	}
}

TEST(ath11n_eeprom_math, ar9300_interpolation_rounds_halves_away_from_zero) {
	const int xs[3] = { 5180, 5500, 5785 };
	const int ys[3] = { 10, 11, 0 };
	EXPECT_EQ(ar9300_power_interpolate(5180, xs, ys, 3), 10);
	EXPECT_EQ(ar9300_power_interpolate(5340, xs, ys, 3), 11);  // 10 + 0.5 rounds up
	EXPECT_EQ(ar9300_power_interpolate(5100, xs, ys, 3), 10);  // below: the first
	EXPECT_EQ(ar9300_power_interpolate(5900, xs, ys, 3), 0);   // above: the last
	const int ys2[3] = { 11, 10, 0 };
	EXPECT_EQ(ar9300_power_interpolate(5340, xs, ys2, 3), 10); // 11 - 0.5 rounds down
}

TEST_F(ath11n_eeprom_bench, ar9003_board_values_and_bounded_regulator_polls) {
	chip(0x240);
	hw->txchainmask = hw->rxchainmask = 1;
	std::memcpy(hw->eeprom, ar9300_board_template(1), AR9300_IMAGE); // template 5
	hw->eeprom[42] = 0x40 | 0x0d;  // tuning capacitors on, no internal regulator
	hw->eeprom[40] = 0x15;
	hw->eeprom[53 + 0] = 0x34;     // 2 GHz common antenna control
	hw->eeprom[53 + 1] = 0x12;
	model->stuck_bits(0x16c40, 1); // the regulator's bit 0 never sets
	eeprom_ar9300_ops.board_values_set(hw.get(), chan2g(2412));
	EXPECT_EQ(model->reg(0xa288) & 0xffff, 0x1234u);
	EXPECT_EQ(model->reg(0x9e18) & 0x3f, 27u);
	EXPECT_EQ(model->reg(0x9e18) >> 12 & 0x1f, 21u);
	unsigned int polls = 0;
	for (const reg_access& a : model->trace())
		if (!a.write && a.offset == 0x16c40 && a.width)
			polls++;
	EXPECT_LE(polls, 101u);
	EXPECT_EQ(model->reg(0x16c44) & (1u << 21), 0u); // the sequence ended
	// The board values went on to the tuning capacitors.
	EXPECT_EQ(model->reg(0x16290) >> 24 & 0x7f, 0x15u);
	EXPECT_EQ(model->reg(0x16290) >> 17 & 0x7f, 0x15u);
}

TEST(ath11n_eeprom_templates, identifying_values) {
	const struct {
		uint8_t number;
		const char* name;
		uint8_t masks, flags;
	} cases[] = { { 2, "", 0x77, 0x03 },
		      { 5, "x112-041-f0000", 0x77, 0x03 },
		      { 4, "h116-041-f0000", 0x33, 0x03 },
		      { 3, "h112-241-f0000", 0x77, 0x03 },
		      { 6, "x113-023-f0000", 0x77, 0x01 } };
	for (unsigned int i = 0; i < 5; i++) {
		const uint8_t* t = ar9300_board_template(i);
		EXPECT_EQ(t[0], 2);
		EXPECT_EQ(t[1], cases[i].number);
		EXPECT_EQ(std::string(reinterpret_cast<const char*>(t + 8)), cases[i].name);
		EXPECT_EQ(t[32], cases[i].masks);
		EXPECT_EQ(t[33], cases[i].flags);
		EXPECT_EQ(t[30] | t[31] << 8, 0x1f);
	}
	EXPECT_EQ(ar9300_board_template(5), nullptr);
}

} // namespace
} // namespace hw_test

namespace hw_test {
namespace {

// On a USB bus the 4K image comes through the register window in batches
// of eight reads and a last partial one (188 = 23 × 8 + 4).
TEST_F(ath11n_eeprom_bench, usb_fill_reads_the_register_window_in_batches) {
	eep_image img(layout_4k());
	img.set16(8, 0x0130);
	chip(0x140);
	bus_ops.type = nimb::ATH11N_BUS_USB;
	auto words = img.words(false);
	model->eeprom_words.assign(2048, 0);
	for (const auto& w : words)
		model->eeprom_words[w.first] = w.second;
	rom = { { 0, 0xa55a } };
	static std::vector<uint16_t> batches;
	batches.clear();
	hw->reg_ops.multi_read = [](void* h, uint32_t* addr, uint32_t* val, uint16_t count) {
		batches.push_back(count);
		for (uint16_t i = 0; i < count; i++)
			val[i] = nimb::ath11n_read(static_cast<nimb::ath_hw_context*>(h), addr[i]);
	};
	EXPECT_EQ(nimb::ath11n_eeprom_attach(hw.get()), 0);
	EXPECT_EQ(hw->eep_ops->eeprom_get(hw.get(), nimb::ee_reg_domain_0), 0x0130u);
	ASSERT_EQ(batches.size(), 24u);
	EXPECT_EQ(batches[0], 8u);
	EXPECT_EQ(batches[23], 4u);
	bool first = false;
	for (const reg_access& a : model->trace())
		if (!a.write && a.offset == 0x2000 + 4 * 64)
			first = true;
	EXPECT_TRUE(first);
}

// The hardware layer's MAC address read through each layout's parameters.
TEST_F(ath11n_eeprom_bench, mac_address_through_the_hardware_layer) {
	const uint8_t mac[6] = { 0x00, 0x11, 0x22, 0x33, 0x44, 0x55 };
	const struct {
		uint32_t mac_version;
		const nimb::ath_eeprom_operations* ops;
		uint32_t offset;
	} cases[] = { { 0xc0, &nimb::eeprom_4k_ops, 12 }, { 0x180, &nimb::eeprom_ar9287_ops, 12 },
		      { 0x80, &nimb::eeprom_def_ops, 12 }, { 0x1c0, &nimb::eeprom_ar9300_ops, 2 } };
	for (const auto& c : cases) {
		chip(c.mac_version);
		std::memcpy(hw->eeprom + c.offset, mac, 6);
		hw->eep_ops = c.ops;
		EXPECT_EQ(nimb::ath11n_hw_mac_address_read(hw.get()), 0);
		EXPECT_EQ(std::memcmp(hw->common.mac_address, mac, 6), 0) << std::hex << c.mac_version;
	}
}

} // namespace
} // namespace hw_test

namespace hw_test {
namespace {

TEST_F(ath11n_eeprom_bench, board_values_of_the_ar9287_layout) {
	chip(0x180);
	eep_image img(layout_ar9287());
	img.set32(96, 0x0a0a0a0a);
	img.set32(100, 0x0b0b0b0b);
	img.set32(104, 0x0c0c0c0c);
	const uint8_t bias[6] = { 5, 3, 4, 2, 1, 6 }; // driver 1, 2; output CCK, PSK, QAM, PAL off
	for (unsigned int i = 0; i < 6; i++)
		img.set8(139 + i, bias[i]);
	img.set8(129, 2);
	img.set8(110, 11);
	img.set8(137, 22);
	load(img);
	model->set(0x7808, 0xffffffff);
	model->set(0x785c, 0xffffffff);
	eeprom_ar9287_ops.board_values_set(hw.get(), chan2g(2422, ATH11N_MODE_G_HT40PLUS));
	const uint32_t analog = 0x3fffu | 5u << 29 | 3u << 26 | 4u << 23 | 2u << 20 | 1u << 17 | 6u << 14;
	EXPECT_EQ(model->reg(0x7808), analog);
	EXPECT_EQ(model->reg(0x785c), analog);
	EXPECT_EQ(model->reg(0x78b4) >> 30, 2u);
	EXPECT_EQ(model->reg(0x9964), 0x0c0c0c0cu);
	EXPECT_EQ(model->reg(0x9960), 0x0a0a0a0au);
	EXPECT_EQ(model->reg(0xa960), 0x0b0b0b0bu);
	EXPECT_EQ(model->reg(0x9844) >> 7 & 0x7f, 22u); // HT40 switch settling
}

// Default layout on an AR9280 at 5 GHz, three chains: OFDM 40 half dB
// raised by 2 × 5 (the offset -5 of revisions up to 0x14), no CCK
// registers at 5 GHz, the power decreases of the 5 GHz header in 0xa3c8,
// and the maximum level OFDM 6 Mb/s plus 10 for three chains.
TEST_F(ath11n_eeprom_bench, power_tables_of_the_default_layout) {
	chip(0x80);
	hw->txchainmask = 7;
	eep_image img(layout_def());
	for (unsigned int p = 0; p < 8; p++) {
		img.set8(1788 + 5 * p, static_cast<uint8_t>(76 + 4 * p));
		for (unsigned int r = 0; r < 4; r++)
			img.set8(1788 + 5 * p + 1 + r, 40);
	}
	img.set8(128 + 50, 4);
	img.set8(128 + 51, 7);
	load(img);
	model->set(0xa234, 0x1234);
	ath11n_channel* c = channel(0, 5180, ATH11N_CHAN_5GHZ | ATH11N_CHAN_OFDM, ATH11N_MODE_A);
	eeprom_def_ops.txpower_set(hw.get(), c, 0x10, 0, 63, 63, false);
	EXPECT_EQ(model->reg(0x9934), 0x32323232u);
	EXPECT_EQ(model->reg(0xa234), 0x1234u);
	EXPECT_EQ(model->reg(0xa3c8), 7u << 6 | 4u);
	EXPECT_EQ(hw->common.regulatory.max_power_level, 40 + 10);
}

} // namespace
} // namespace hw_test

namespace hw_test {
namespace {

// The model rows' boards read back through their layouts: 2.4 GHz only
// (operating flags bit 1), the chain masks and the station address.
TEST_F(ath11n_eeprom_bench, row_boards_read_back) {
	const uint8_t mac[6] = { 0x00, 0x03, 0x7f, 0x0b, 0xc0, 0x09 };
	const struct {
		uint32_t mac_version;
		std::vector<uint16_t> words;
		uint32_t tx_mask, rx_mask;
	} cases[] = { { 0x80, ath11n_board_ar9280(mac), 3, 3 }, { 0x1c0, ath11n_board_ar9300(mac), 7, 7 } };
	for (const auto& c : cases) {
		chip(c.mac_version);
		rom.clear();
		for (uint32_t i = 0; i < c.words.size(); i++)
			rom[i] = c.words[i];
		ASSERT_EQ(ath11n_eeprom_attach(hw.get()), 0) << std::hex << c.mac_version;
		EXPECT_EQ(hw->eep_ops->eeprom_get(hw.get(), ee_op_flags), 0x2u);
		EXPECT_EQ(hw->eep_ops->eeprom_get(hw.get(), ee_tx_mask), c.tx_mask);
		EXPECT_EQ(hw->eep_ops->eeprom_get(hw.get(), ee_rx_mask), c.rx_mask);
		EXPECT_EQ(nimb::ath11n_hw_mac_address_read(hw.get()), 0);
		EXPECT_EQ(std::memcmp(hw->common.mac_address, mac, 6), 0) << std::hex << c.mac_version;
	}
}

} // namespace
} // namespace hw_test
