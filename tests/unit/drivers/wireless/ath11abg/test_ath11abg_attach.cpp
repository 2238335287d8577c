// The chip attach on the register model of the chip: the record it builds
// for each family, and the failures that end it (each freeing the record:
// the bench's tear-down checks the heap).
#include <gtest/gtest.h>

#include <memory>

#include "ath11abg_chip_bench.h"
#include "ath11abg_model.h"
#include "drivers/bus/pci.h"
#include "platform/host/host_pci.h"

namespace {

using ath11abg_test::is_error;
using hw_test::ath11abg_model;

// The model is built with this address and builds_the_record reads it back; the six bytes all
// differ, so a swapped byte order would show.
const uint8_t MAC[6] = { 0x00, 0x03, 0x7f, 0x12, 0x34, 0x56 };
enum : int { RF5111 = 1, RF5112 = 2, RF2413 = 3 };

// The record keeps the address of priv, and priv.iobase points into the model, so both must
// outlive whatever hw holds.
class ath11abg_attach : public hw_test::hw_fixture {
protected:
	// The record goes first, while the register model behind its iobase still exists. Tests that
	// leave hw null also pass through here, so detach has to accept null.
	void TearDown() override {
		nimb::ath11abg_hw_detach(hw);
		hw = nullptr;
		model.reset();
		hw_fixture::TearDown();
	}
	// Replaces the model and clears priv, so a record from an earlier call must be detached before
	// the next one. Family 3 reaches the driver unchanged, but the model is then built as family
	// 2.
	int attach(int family, uint32_t srev, uint16_t phy, uint8_t rev, uint16_t modes, nimb::ath11abg_hw** out) {
		model = std::make_unique<ath11abg_model>(0x0013, static_cast<ath11abg_model::family_type>(family < 3 ? family : 2),
		                                         srev, phy, rev, modes, MAC);
		priv = nimb::ath11abg_priv{};
		priv.iobase = const_cast<uint8_t*>(model->base());
		return nimb::ath11abg_hw_attach(&priv, family, out);
	}
	// Searches the whole write log, so it proves that a write happened at some time, not that the
	// register still holds the value.
	bool wrote(uint32_t offset, uint32_t value) const {
		for (const auto& w : model->writes)
			if (w.offset == offset && w.value == value)
				return true;
		return false;
	}

	std::unique_ptr<ath11abg_model> model;
	nimb::ath11abg_priv priv{};
	nimb::ath11abg_hw* hw = nullptr;
};

TEST_F(ath11abg_attach, builds_the_record) {
	// header is fed to the model's EEPROM and modes is what attach must derive from it: 0x6 gives
	// 0x0c and 0x3 gives 0x07. That fits header bit 0 meaning mode bits 0 and 1, bit 1 meaning bit
	// 2, and bit 2 meaning bit 3.
	struct row {
		const char* name;
		int family;
		uint32_t srev;
		uint16_t phy;
		uint8_t rev;
		uint16_t header;
		int radio;
		uint16_t modes;
		int combined_mic;
	} rows[] = {
		{ "AR5212 with RF5112", 2, 0x56, 0x41, 0x36, 0x6, RF5112, 0x0c, 0 },
		{ "SREV 0x59 with PHY 0x43, no radio class", 2, 0x59, 0x43, 0x00, 0x6, RF5112, 0x0c, 0 },
		{ "AR5212 single chip, SREV 0x78", 2, 0x78, 0x45, 0x51, 0x6, RF2413, 0x0c, 1 },
		{ "AR5211 with RF5111", 1, 0x42, 0x41, 0x17, 0x3, RF5111, 0x07, 0 },
	};
	for (const row& r : rows) {
		SCOPED_TRACE(r.name);
		// The previous row's record still refers to the model that attach() is about to replace;
		// on the first row hw is null.
		nimb::ath11abg_hw_detach(hw);
		hw = nullptr;
		ASSERT_EQ(attach(r.family, r.srev, r.phy, r.rev, r.header, &hw), 0);
		ASSERT_NE(hw, nullptr);
		EXPECT_EQ(hw->ah_sc, &priv);
		EXPECT_EQ(hw->ah_iobase, priv.iobase);
		EXPECT_EQ(hw->ah_version, r.family);
		EXPECT_EQ(hw->ah_imr, 0u);
		EXPECT_EQ(hw->ah_aifs, 2);
		EXPECT_EQ(hw->ah_cw_min, 15);
		EXPECT_EQ(hw->ah_software_retry, 0);
		EXPECT_EQ(hw->ah_limit_tx_retries, 10);
		EXPECT_EQ(hw->ah_ant_diversity, 1);
		EXPECT_EQ(hw->ah_radio, r.radio);
		EXPECT_EQ(hw->ah_mac_srev, r.srev);
		EXPECT_EQ(hw->ah_eeprom.version, 0x4000);
		EXPECT_EQ(hw->ah_eeprom.header, r.header);
		EXPECT_EQ(hw->ah_modes, r.modes);
		EXPECT_EQ(hw->ah_combined_mic, r.combined_mic);
		// Until a network is joined the BSSID is the broadcast address, all ones.
		for (uint8_t b : hw->ah_bssid)
			EXPECT_EQ(b, 0xff);
		EXPECT_NE(hw->ah_setup_rx_desc, nullptr);
		EXPECT_NE(hw->ah_proc_rx_desc, nullptr);
		// The register test leaves both registers as it found them, after
		// its last pattern.
		EXPECT_TRUE(wrote(0x8000, 0x003b080f));
		EXPECT_TRUE(wrote(0x9820, 0x003b080f));
		// The PCI retry fix from SREV 0x59; the combined MIC bit from 0x70.
		EXPECT_EQ(wrote(0x4010, 0x00001000), r.srev >= 0x59);
		// This reads the register's final state instead of the log, so bit 2 must still be set
		// once attach has returned. Rows below SREV 0x70 must leave it clear.
		EXPECT_EQ((model->reg(0x8120) & 0x4) != 0, r.combined_mic == 1);
		uint8_t mac[6];
		ASSERT_EQ(nimb::ath11abg_eeprom_read_mac(hw, mac), 0);
		EXPECT_EQ(0, memcmp(mac, MAC, 6));
	}
}

TEST_F(ath11abg_attach, pci_express_parts_get_their_serdes_words) {
	const uint32_t serdes[] = { 0x9248fc00, 0x24924924, 0x28000039, 0x53160824, 0xe5980579,
		                        0x001defff, 0x1aaabe40, 0xbe105554, 0x000e3007 };
	// express and written are separate because the capability alone is not enough: the AR5211 row
	// has it and must still get no words.
	struct row {
		const char* name;
		int family;
		bool express;
		bool written;
	} rows[] = {
		{ "AR5212 with a PCI Express capability", 2, true, true },
		{ "AR5212 without", 2, false, false },
		{ "AR5211 with", 1, true, false },
	};
	for (const row& r : rows) {
		SCOPED_TRACE(r.name);
		nimb::ath11abg_hw_detach(hw);
		hw = nullptr;
		// The set-up is repeated here because the fixture's attach() clears priv and would drop
		// the pdev this test needs.
		model = std::make_unique<ath11abg_model>(0x001c, static_cast<ath11abg_model::family_type>(r.family), 0x56, 0x41,
		                                         0x36, 0x6, MAC);
		if (r.express) {
			// Capability ID 0x10 is PCI Express. Its body is all zeros, so the row passes on the
			// presence of the capability alone.
			const uint8_t body[10] = {};
			nimb::host_pci_add_capability(model->fn, 0x10, body, sizeof(body));
		}
		nimb::pci_device pci{};
		pci.busdevfn = nimb::PCI_BUSDEVFN(0, 0, 9, 0);
		ASSERT_EQ(nimb::pci_device_load(&pci), 0);
		priv = nimb::ath11abg_priv{};
		priv.pdev = &pci;
		priv.iobase = const_cast<uint8_t*>(model->base());
		ASSERT_EQ(nimb::ath11abg_hw_attach(&priv, r.family, &hw), 0);

		std::vector<uint32_t> words;
		// A test_at of 0 means that no write to 0x8000 has been found; the final comparison then
		// fails, since no index is below 0.
		size_t first = 0, test_at = 0;
		for (size_t i = 0; i < model->writes.size(); i++) {
			const auto& w = model->writes[i];
			if (w.offset == 0x4080) {
				if (words.empty())
					first = i;
				words.push_back(w.value);
			}
			if (w.offset == 0x8000 && !test_at)
				test_at = i;
		}
		if (!r.written) {
			EXPECT_TRUE(words.empty());
			continue;
		}
		// All nine words go to the one register 0x4080, so comparing the vectors checks their
		// order and count as well as their values.
		EXPECT_EQ(words, std::vector<uint32_t>(std::begin(serdes), std::end(serdes)));
		EXPECT_TRUE(wrote(0x4084, 0));
		// Before the register test.
		EXPECT_LT(first, test_at);
	}
}

TEST_F(ath11abg_attach, failures_free_the_record) {
	// PHY revision 0x00 is refused here with SREV 0x56 and PHY 0x41, while builds_the_record
	// accepts it with SREV 0x59 and PHY 0x43.
	struct row {
		const char* name;
		int family;
		uint32_t srev;
		uint16_t phy;
		uint8_t rev;
		int posix;
	} rows[] = {
		{ "family above AR5212", 3, 0x56, 0x41, 0x36, nimb::POSIX_ENOTSUP },
		{ "unidentified radio", 2, 0x56, 0x41, 0x00, nimb::POSIX_ENOTSUP },
		{ "SREV 0xc0-0xdf", 2, 0xc4, 0x41, 0x51, nimb::POSIX_ENOTSUP },
	};
	for (const row& r : rows) {
		SCOPED_TRACE(r.name);
		nimb::ath11abg_hw sentinel{};
		// Starting from a non-null pointer makes the null check below prove that a failed attach
		// clears the caller's pointer.
		nimb::ath11abg_hw* out = &sentinel;
		EXPECT_TRUE(is_error(attach(r.family, r.srev, r.phy, r.rev, 0x6, &out), static_cast<uint32_t>(r.posix)));
		EXPECT_EQ(out, nullptr);
	}
}

} // namespace
