// The Atheros 802.11n hardware record on the model chip: identification of
// every chip family from its device ID and revision register, the register
// self-test, the MAC address words, the capability fill's band check and
// the small routines' edge cases.
#include <gtest/gtest.h>

#include <vector>

#include "core/errno.h"
#include "drivers/wireless/ath11n/ath11n_bench.h"
#include "drivers/wireless/ath11n/ath11n_hw.h"

namespace {

using namespace nimb;
using hw_test::ath11n_model_chip;

class ath11n_hw_bench : public hw_test::ath11n_bench {};

// A revision register in the wide format: version field bits 18-29,
// revision bits 8-11, bit 13 set on a chip that is not PCI Express, low
// byte all ones.
constexpr uint32_t wide(uint32_t field, uint32_t revision, bool pci) {
	return field << 18 | revision << 8 | (pci ? 0x2000u : 0) | 0xff;
}

struct identity_case {
	const char* chip;
	uint16_t devid;
	uint32_t bus;
	uint32_t srev_offset;
	uint32_t srev;
	bool ar9100;
	uint32_t mac_version;
	uint16_t revision;
	uint32_t pcie;
	uint32_t ani_function;
	// What the EEPROM attach answers when there is no EEPROM to read:
	// EIO (a failed fill) or EINVAL (no valid image), as the layout and
	// the bus the chip has report it.
	uint32_t eeprom_error;
};

// The MAC-version table with the device IDs; ANI functions: 0xfff, 0xffd
// for 0x80 to 0x1bf, bit 0x100 cleared below 0x1c0.
const identity_case identities[] = {
	{ "AR5416 PCIe (5418)", 0x0024, ATH11N_BUS_PCI, 0x4020, 0xc2, false, 0x0c, 2, 1, 0xeff, POSIX_EIO },
	{ "AR5416 PCI (5416)", 0x0023, ATH11N_BUS_PCI, 0x4020, 0xd1, false, 0x0d, 1, 0, 0xeff, POSIX_EIO },
	{ "AR9100", 0x000b, ATH11N_BUS_PCI, 0x600, 0x003, true, 0x14, 3, 0, 0xeff, POSIX_EIO },
	{ "AR9160", 0x0027, ATH11N_BUS_PCI, 0x4020, wide(1, 2, true), false, 0x40, 2, 0, 0xeff, POSIX_EIO },
	{ "AR9280 PCI", 0x0029, ATH11N_BUS_PCI, 0x4020, wide(2, 1, true), false, 0x80, 1, 0, 0xefd, POSIX_EIO },
	{ "AR9280 PCIe", 0x002a, ATH11N_BUS_PCI, 0x4020, wide(2, 2, false), false, 0x80, 2, 1, 0xefd, POSIX_EIO },
	{ "AR9285", 0x002b, ATH11N_BUS_PCI, 0x4020, wide(3, 2, false), false, 0xc0, 2, 1, 0xefd, POSIX_EIO },
	{ "AR9271 (USB)", 0x9271, ATH11N_BUS_USB, 0x4020, wide(5, 1, false), false, 0x140, 1, 0, 0xefd, POSIX_EINVAL },
	{ "AR9287 PCI", 0x002d, ATH11N_BUS_PCI, 0x4020, wide(6, 1, true), false, 0x180, 1, 0, 0xefd, POSIX_EIO },
	{ "AR9287 PCIe", 0x002e, ATH11N_BUS_PCI, 0x4020, wide(6, 2, false), false, 0x180, 2, 1, 0xefd, POSIX_EIO },
	{ "AR9300", 0x0030, ATH11N_BUS_PCI, 0x4020, wide(7, 1, false), false, 0x1c0, 1, 1, 0xfff, POSIX_EINVAL },
	{ "AR9485", 0x0032, ATH11N_BUS_PCI, 0x4020, wide(9, 0, false), false, 0x240, 0, 1, 0xfff, POSIX_EINVAL },
	{ "AR9340", 0x0031, ATH11N_BUS_PCI, 0x400c, 0x200, false, 0x300, 2, 0, 0xfff, POSIX_EINVAL },
};

// Each family is identified, passes the version check, the register
// self-test and the completeness check; initialisation then stops at the
// EEPROM attach, as this bench serves no EEPROM.
TEST_F(ath11n_hw_bench, identifies_every_chip_family) {
	for (const identity_case& c : identities) {
		SCOPED_TRACE(c.chip);
		ath11n_model_chip chip;
		chip.srev_offset = c.srev_offset;
		chip.srev = c.srev;
		chip.ar9100_rtc = c.ar9100;
		attach(chip, c.devid, c.bus);
		int rc = ath11n_hw_init(hw.get());
		EXPECT_TRUE(error_is(rc, c.eeprom_error)) << std::hex << rc;
		EXPECT_EQ(hw->hw_version.mac_version, c.mac_version);
		EXPECT_EQ(hw->hw_version.mac_revision, c.revision);
		EXPECT_EQ(hw->is_pciexpress, c.pcie);
		EXPECT_EQ(hw->ani_function, c.ani_function);
		EXPECT_EQ(hw->common.state, 0u);
		bool read_srev = false;
		for (const auto& a : model->trace())
			read_srev = read_srev || (a.offset == 0x4020 && !a.write);
		// The AR9340 is identified from its device ID and 0x400c alone.
		EXPECT_EQ(read_srev, c.srev_offset == 0x4020);
		// Past the version check: the self-test ran (not behind USB).
		EXPECT_EQ(model->trace().size() > 0 && model->reg(0x8000) == 0 &&
				  hw_test::trace_contains(model->trace(), { { 0x8000, 4, true, 0x00ff00ff } }),
			  c.bus == ATH11N_BUS_PCI);
		hw.reset();
		model.reset();
	}
}

TEST_F(ath11n_hw_bench, refuses_unknown_devices_and_versions) {
	attach({}, 0x0025);
	EXPECT_TRUE(error_is(ath11n_hw_init(hw.get()), POSIX_EOPNOTSUPP));
	EXPECT_TRUE(model->trace().empty());
	hw.reset();
	model.reset();

	ath11n_model_chip chip;
	chip.srev = wide(4, 0, false);
	attach(chip, 0x0030);
	EXPECT_TRUE(error_is(ath11n_hw_init(hw.get()), POSIX_EOPNOTSUPP));
	EXPECT_EQ(hw->hw_version.mac_version, 0x100u);
	// Stopped at the version check: no ANI functions, no self-test.
	EXPECT_EQ(hw->ani_function, 0u);
	EXPECT_FALSE(hw_test::trace_contains(model->trace(), { { 0x8000, 4, true, 0 } }));
}

// The AR5416 on PCI (not PCI Express) gets its SerDes words during
// initialisation; a PCI Express AR5416 does not.
TEST_F(ath11n_hw_bench, ar5416_pci_serdes_words) {
	const uint32_t pci_words[] = { 0x9248fc00, 0x24924924, 0x28000029, 0x57160824, 0x25980579,
				       0x00000000, 0x1aaabe40, 0xbe105554, 0x000e1007 };
	// PCI Express: the family's power-save set-up writes its own words.
	const uint32_t pcie_words[] = { 0x9248fc00, 0x24924924, 0x28000039, 0x53160824, 0xe5980579,
					0x001defff, 0x1aaabe40, 0xbe105554, 0x000e3007 };
	for (bool pcie : { false, true }) {
		const uint32_t* words = pcie ? pcie_words : pci_words;
		SCOPED_TRACE(pcie);
		ath11n_model_chip chip;
		chip.srev = pcie ? 0xc1 : 0xd1;
		attach(chip, pcie ? 0x0024 : 0x0023);
		EXPECT_TRUE(error_is(ath11n_hw_init(hw.get()), POSIX_EIO));
		std::vector<hw_test::reg_access> serdes;
		for (const auto& a : model->writes())
			if (a.offset == 0x4040 || a.offset == 0x4044)
				serdes.push_back(a);
		ASSERT_EQ(serdes.size(), 10u);
		for (size_t i = 0; i < serdes.size(); i++) {
			EXPECT_EQ(serdes[i].offset, i < 9 ? 0x4040u : 0x4044u);
			EXPECT_EQ(serdes[i].value, i < 9 ? words[i] : 0u);
		}
		hw.reset();
		model.reset();
	}
}

TEST_F(ath11n_hw_bench, power_on_reset_failure_is_eio) {
	ath11n_model_chip chip;
	chip.srev = wide(7, 1, false);
	attach(chip, 0x0030);
	model->rtc_never_on = true;
	EXPECT_TRUE(error_is(ath11n_hw_init(hw.get()), POSIX_EIO));
}

// The self-test writes (j << 16) | j for j = 0..255 and four patterns, and
// restores the register.
TEST_F(ath11n_hw_bench, register_self_test) {
	ath11n_model_chip chip;
	chip.srev = wide(2, 1, false);
	attach(chip, 0x002a);
	hw->hw_version.mac_version = 0x80;
	model->set(0x8000, 0x12345678);
	model->set(0x9820, 0x0badcafe);
	EXPECT_EQ(ath11n_hw_register_test(hw.get()), 0);
	for (uint32_t reg : { 0x8000u, 0x9820u }) {
		std::vector<uint32_t> written;
		for (const auto& a : model->writes())
			if (a.offset == reg)
				written.push_back(static_cast<uint32_t>(a.value));
		ASSERT_EQ(written.size(), 256u + 4 + 1) << reg;
		for (uint32_t j = 0; j < 256; j++)
			EXPECT_EQ(written[j], j << 16 | j);
		EXPECT_EQ(written[256], 0x55555555u);
		EXPECT_EQ(written[257], 0xaaaaaaaau);
		EXPECT_EQ(written[258], 0x66666666u);
		EXPECT_EQ(written[259], 0x99999999u);
	}
	EXPECT_EQ(model->reg(0x8000), 0x12345678u);
	EXPECT_EQ(model->reg(0x9820), 0x0badcafeu);
}

TEST_F(ath11n_hw_bench, register_self_test_failure_is_enodev) {
	struct fault {
		const char* what;
		uint16_t devid;
		uint32_t srev;
		uint32_t reg;
		uint32_t bits;
		uint32_t last_written;
	};
	const fault faults[] = {
		{ "station ID 0 bit 31 (AR9300, whole initialisation)", 0x0030, wide(7, 1, false), 0x8000, 0x80000000, 0xaaaaaaaa },
		{ "station ID 0 bit 0 (AR9300)", 0x0030, wide(7, 1, false), 0x8000, 0x1, 0x00010001 },
		{ "baseband test register (AR9280)", 0x002a, wide(2, 1, false), 0x9820, 0x00400000, 0x00400040 },
	};
	for (const fault& f : faults) {
		SCOPED_TRACE(f.what);
		ath11n_model_chip chip;
		chip.srev = f.srev;
		attach(chip, f.devid);
		model->stuck_bits(f.reg, f.bits);
		EXPECT_TRUE(error_is(ath11n_hw_init(hw.get()), POSIX_ENODEV));
		// Stopped at the failing write: nothing restored.
		uint32_t last = 0;
		for (const auto& a : model->writes())
			if (a.offset == f.reg)
				last = static_cast<uint32_t>(a.value);
		EXPECT_EQ(last, f.last_written);
		hw.reset();
		model.reset();
	}
}

TEST_F(ath11n_hw_bench, mac_address_words) {
	struct words_case {
		uint32_t w4, w3, w2;
		bool ok;
	};
	const words_case cases[] = {
		{ 0x0003, 0x7f12, 0x3456, true },
		{ 0xffff, 0xffff, 0xffff, false },
		{ 0x0000, 0x0000, 0x0000, false },
		{ 0xffff, 0x1234, 0x5678, true },
		{ 0x0000, 0xffff, 0x0000, true },
	};
	attach_initialised({}, 0x002a, 0x80);
	for (const words_case& c : cases) {
		SCOPED_TRACE(c.w4);
		eeprom = { { 4, c.w4 }, { 3, c.w3 }, { 2, c.w2 } };
		int rc = ath11n_hw_mac_address_read(hw.get());
		if (c.ok) {
			EXPECT_EQ(rc, 0);
			const uint8_t want[6] = { static_cast<uint8_t>(c.w4 >> 8), static_cast<uint8_t>(c.w4),
						  static_cast<uint8_t>(c.w3 >> 8), static_cast<uint8_t>(c.w3),
						  static_cast<uint8_t>(c.w2 >> 8), static_cast<uint8_t>(c.w2) };
			EXPECT_EQ(0, memcmp(hw->common.mac_address, want, 6));
		} else {
			EXPECT_TRUE(error_is(rc, POSIX_EADDRNOTAVAIL));
		}
	}
}

TEST_F(ath11n_hw_bench, caps_fill_needs_a_band) {
	attach_initialised({}, 0x002a, 0x80);
	eeprom = { { 8, 0 } };
	EXPECT_TRUE(error_is(ath11n_hw_caps_fill(hw.get()), POSIX_EINVAL));
	eeprom = { { 8, 0x3 }, { 15, 0x3 }, { 16, 0x5 } };
	hw->caps = {};
	EXPECT_EQ(ath11n_hw_caps_fill(hw.get()), 0);
	EXPECT_EQ(hw->caps.hw_caps & 0x6000, 0x6000u);
	EXPECT_EQ(hw->caps.max_txchains, 2);
	EXPECT_EQ(hw->caps.max_rxchains, 2);
	EXPECT_EQ(hw->caps.num_gpio_pins, 10);
	EXPECT_EQ(hw->caps.tx_desc_len, 96);
	// The AR9280 has no 4 KB split transactions.
	EXPECT_EQ(hw->caps.hw_caps & 0x20, 0u);
}

// The AR5416 board without 5 GHz takes its receive chains from GPIO pin 0.
TEST_F(ath11n_hw_bench, ar5416_receive_chains_from_gpio_0) {
	for (uint32_t level : { 0u, 1u }) {
		attach_initialised({}, 0x0023, 0x0d);
		eeprom = { { 8, 0x2 }, { 15, 0x7 }, { 16, 0x3 } };
		model->set(0x4048, level << 14);
		EXPECT_EQ(ath11n_hw_caps_fill(hw.get()), 0);
		EXPECT_EQ(hw->caps.rx_chainmask, level ? 5 : 7);
		hw.reset();
		model.reset();
	}
}

TEST_F(ath11n_hw_bench, small_routines_at_their_edges) {
	attach_initialised({}, 0x002a, 0x80);
	// A time-out below one poll reads nothing.
	EXPECT_FALSE(ath11n_hw_wait(hw.get(), 0x8000, 1, 1, 9));
	EXPECT_TRUE(model->trace().empty());
	EXPECT_FALSE(ath11n_hw_wait(hw.get(), 0x8000, 1, 1, 100));
	EXPECT_EQ(model->trace().size(), 10u);

	hw->caps.num_gpio_pins = 10;
	EXPECT_EQ(ath11n_hw_gpio_read(hw.get(), 10), 0xffffffffu);
	model->set(0x4048, 1u << (10 + 9));
	EXPECT_EQ(ath11n_hw_gpio_read(hw.get(), 9), 1u);

	EXPECT_EQ(ath11n_hw_bits_reverse(0x1, 8), 0x80u);
	EXPECT_EQ(ath11n_hw_bits_reverse(0xb, 4), 0xdu);

	ath11n_chan_centers c{};
	ath11n_channel* ht40 = channel(0, 2412, 0xc0 | 0x20000, 0x20080);
	ath11n_hw_channel_centers(hw.get(), ht40, &c);
	EXPECT_EQ(c.synth_center, 2422);
	EXPECT_EQ(c.ctl_center, 2412);
	EXPECT_EQ(c.ext_center, 2432);
	ath11n_channel* minus = channel(1, 5200, 0x140 | 0x40000, 0x40100);
	ath11n_hw_channel_centers(hw.get(), minus, &c);
	EXPECT_EQ(c.synth_center, 5190);
	EXPECT_EQ(c.ext_center, 5180);

	// Highest bit 20: mantissa (c + 2^5) >> 6, exponent 2.
	uint32_t m = 0, e = 0;
	ath11n_hw_delta_slope_values(hw.get(), 0x123456, &m, &e);
	EXPECT_EQ(m, (0x123456u + 32) >> 6);
	EXPECT_EQ(e, 2u);
}

} // namespace
