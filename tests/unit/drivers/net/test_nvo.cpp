// Settings kept in adapter memory: stored through a three-wire EEPROM
// model and read back after a fresh registration, damaged areas read as
// empty without being rewritten, and the same over a VPD field of a fake
// PCI function.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "core/errno.h"
#include "core/nvo.h"
#include "drivers/bus/nvsvpd.h"
#include "drivers/net/spi_bit.h"
#include "harness/hw_fixture.h"
#include "harness/line_models.h"

namespace {

using hw_test::line_model;

const nimb::setting hostname = { "hostname", "Host name", nullptr, 12, nullptr };
// A word address, while AREA_LEN is in bytes: the area is words 0x10 to 0x1f.
constexpr unsigned int AREA_WORD = 0x10;
constexpr size_t AREA_LEN = 32;

class nvo_bench : public hw_test::hw_fixture {
protected:
	void SetUp() override {
		hw_fixture::SetUp();
		master.bus.mode = nimb::SPI_MODE_0 | nimb::SPI_MODE_SSPOL;
		master.basher.op = &line_model::operations;
		master.endianness = nimb::SPI_BIT_BIG_ENDIAN;
		nimb::spi_bitbash_setup(&master);
		eeprom.bus = &master.bus;
		eeprom.command_len = 3;
		// Six bits reach the 64 words of the model; the length is set by hand, so no detection
		// runs here.
		eeprom.address_len = 6;
		eeprom.nvs = { 1, 64, 1, nimb::eeprom3w_read, nimb::eeprom3w_write };
	}

	// A fresh block over the same memory, as after a close and re-probe.
	void attach() {
		nimb::nvo_block_init(&nvo, &eeprom.nvs, AREA_WORD, AREA_LEN, nullptr, nullptr);
		// A failed ASSERT leaves only attach(), not the test that called it.
		ASSERT_EQ(nimb::nvo_block_register(&nvo, nimb::settings_root()), 0);
	}
	void detach() { nimb::nvo_block_unregister(&nvo); }

	// Gives the value or the text "error" for a negative result, so one comparison covers both. No
	// test may therefore store that text.
	std::string fetch() {
		char buf[64] = {};
		int rc = nimb::settings_fetch_raw(&nvo.settings, &hostname, buf, sizeof(buf));
		return rc < 0 ? "error" : std::string(buf, static_cast<size_t>(rc));
	}
	std::vector<uint8_t> area() {
		std::vector<uint8_t> bytes;
		for (size_t i = 0; i < AREA_LEN / 2; i++) {
			uint16_t w = model.memory[AREA_WORD + i];
			// The low byte of each word comes first, so byte 0 of the area is the low half of word
			// 0x10.
			bytes.push_back(static_cast<uint8_t>(w));
			bytes.push_back(static_cast<uint8_t>(w >> 8));
		}
		return bytes;
	}

	hw_test::eeprom3w_model model;
	nimb::spi_bitbash_master master{};
	nimb::spi_eeprom eeprom{};
	nimb::nvo_block nvo{};
};

TEST_F(nvo_bench, stored_option_survives_a_fresh_registration_with_a_zero_sum) {
	attach();
	EXPECT_EQ(fetch(), "error");
	ASSERT_EQ(nimb::settings_store(&nvo.settings, &hostname, "pxe-7", 5), 0);
	detach();
	std::vector<uint8_t> bytes = area();
	EXPECT_EQ(std::accumulate(bytes.begin(), bytes.end(), 0u) % 256, 0u);
	// Byte 0 is the checksum; then come the setting's tag 12, the length 5 and the text.
	EXPECT_EQ(bytes[1], 12);
	EXPECT_EQ(bytes[2], 5);
	EXPECT_EQ(std::string(bytes.begin() + 3, bytes.begin() + 8), "pxe-7");
	attach();
	EXPECT_EQ(fetch(), "pxe-7");
	detach();
}

TEST_F(nvo_bench, damaged_or_blank_area_reads_empty_and_is_not_rewritten) {
	attach();
	ASSERT_EQ(nimb::settings_store(&nvo.settings, &hostname, "pxe-7", 5), 0);
	detach();
	struct {
		const char* name;
		void (*damage)(std::vector<uint16_t>& memory);
	} cases[] = {
		{ "checksum", [](std::vector<uint16_t>& m) { m[AREA_WORD + 1] ^= 0x0100; } },
		{ "all ones", [](std::vector<uint16_t>& m) { std::fill(m.begin() + AREA_WORD, m.begin() + AREA_WORD + 16, 0xffff); } },
		// A right sum, but no option in the first place.
		{ "no first option", [](std::vector<uint16_t>& m) {
			 // All zero but for bytes 0, 4 and 5, which are 0xfe, 1 and 1. They add up to 256, so
			 // the checksum holds while byte 1, where the first option belongs, is zero.
			 std::fill(m.begin() + AREA_WORD, m.begin() + AREA_WORD + 16, 0);
			 m[AREA_WORD + 2] = 0x0101;
			 m[AREA_WORD] = 0x00fe;
		 } },
	};
	// The damage builds up from case to case. That does no harm, because the second and third fill
	// the whole area again.
	for (auto& c : cases) {
		c.damage(model.memory);
		// Copied after the damage, so the comparison catches a registration or fetch that repairs
		// the area.
		std::vector<uint16_t> before = model.memory;
		attach();
		EXPECT_EQ(fetch(), "error") << c.name;
		detach();
		EXPECT_EQ(model.memory, before) << c.name << ": written back on a guess";
	}
}

TEST_F(nvo_bench, store_too_large_for_a_fixed_area_fails_and_writes_nothing) {
	attach();
	std::vector<uint16_t> before = model.memory;
	// 40 bytes of text cannot fit in the 32-byte area, even without its checksum, tag and length.
	std::string big(40, 'x');
	EXPECT_TRUE(nimb::error_is(nimb::settings_store(&nvo.settings, &hostname, big.data(), big.size()),
		nimb::POSIX_ENOSPC));
	EXPECT_EQ(model.memory, before);
	detach();
}

TEST_F(nvo_bench, store_the_memory_refuses_fails_and_leaves_the_old_value) {
	attach();
	ASSERT_EQ(nimb::settings_store(&nvo.settings, &hostname, "pxe-7", 5), 0);
	model.write_protected = true;
	EXPECT_EQ(nimb::settings_store(&nvo.settings, &hostname, "other", 5), nimb::make_error(nimb::POSIX_EIO,
		nimb::FILENO_nvs));
	// The copy held by the block must go back to the old value when the write fails. The fresh
	// registration below then checks the memory itself.
	EXPECT_EQ(fetch(), "pxe-7") << "a value the memory never kept is shown";
	detach();
	attach();
	EXPECT_EQ(fetch(), "pxe-7");
	detach();
}

TEST_F(nvo_bench, scoped_setting_does_not_apply) {
	attach();
	static const nimb::settings_scope other_scope = {};
	const nimb::setting scoped = { "thing", "", nullptr, 12, &other_scope };
	// The block takes settings that have no scope; one with a scope of its own belongs elsewhere,
	// even with the same tag 12.
	EXPECT_FALSE(nvo.settings.op->applies(&nvo.settings, &scoped));
	EXPECT_TRUE(nvo.settings.op->applies(&nvo.settings, &hostname));
	detach();
}

// ---- the VPD store ----

std::vector<uint8_t> vpd_image(size_t v1_len) {
	std::vector<uint8_t> v = { 0x82, 4, 0, 'N', 'I', 'C', '!' };
	std::vector<uint8_t> rw = { 'V', '1', static_cast<uint8_t>(v1_len) };
	rw.insert(rw.end(), v1_len, 0xff);
	// The 40 spare bytes of RW give the field next to it room to change size.
	rw.insert(rw.end(), { 'R', 'W', 40 });
	rw.insert(rw.end(), 40, 0);
	v.push_back(0x91);
	// The high length byte is a fixed zero, so the section must stay below 256 bytes: with 46
	// bytes of its own, v1_len may be at most 209.
	v.push_back(static_cast<uint8_t>(rw.size()));
	v.push_back(0);
	v.insert(v.end(), rw.begin(), rw.end());
	v.push_back(0x78);
	return v;
}

class nvo_vpd : public hw_test::hw_fixture {};

TEST_F(nvo_vpd, settings_stored_in_a_vpd_field_read_back_after_a_fresh_setup) {
	nimb::host_pci_function* fn = nimb::host_pci_add(nimb::PCI_BUSDEVFN(0, 0, 2, 0), 0x8086, 0x10d3, 0x020000, 0);
	std::vector<uint8_t> image = vpd_image(16);
	nimb::host_pci_add_vpd(fn, image.data(), image.size());
	nimb::pci_device pci{};
	pci.busdevfn = nimb::PCI_BUSDEVFN(0, 0, 2, 0);
	ASSERT_EQ(nimb::pci_device_load(&pci), 0);
	constexpr unsigned int V1 = nimb::PCI_VPD_FIELD(nimb::PCI_VPD_TAG_RW, 'V', '1');
	// Both objects are new in each round, so what the second one finds can only come from the
	// function's VPD.
	for (int round = 0; round < 2; round++) {
		nimb::nvs_vpd_device nvsvpd{};
		ASSERT_EQ(nimb::nvs_vpd_setup(&nvsvpd, &pci), 0);
		nimb::nvo_block nvo{};
		nimb::nvs_vpd_nvo_setup(&nvsvpd, V1, &nvo, nullptr);
		// The field is resized to what the options take.
		EXPECT_EQ(nvo.len, round == 0 ? 16u : 11u);
		ASSERT_EQ(nimb::nvo_block_register(&nvo, nimb::settings_root()), 0);
		char buf[32] = {};
		int rc = nimb::settings_fetch_raw(&nvo.settings, &hostname, buf, sizeof(buf));
		if (round == 0) {
			EXPECT_LT(rc, 0) << "an all-ones field is no settings";
			ASSERT_EQ(nimb::settings_store(&nvo.settings, &hostname, "vpd-host", 8), 0);
		} else {
			EXPECT_EQ(std::string(buf, rc > 0 ? static_cast<size_t>(rc) : 0), "vpd-host");
		}
		nimb::nvo_block_unregister(&nvo);
	}
}

} // namespace
