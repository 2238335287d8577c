// The RTL8180/RTL8185 driver against the register-level chip: identification
// and the radio the EEPROM names, the open sequence, the radios' RF and
// baseband write sequences compared with the documented ones, transmit
// descriptors (PLCP length, protection, a full ring), completions, and
// hostile receive write-backs; rings above 4 GiB and a chip that never
// stops.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/errno.h"
#include "drivers/bus/io.h"
#include "drivers/wireless/rtl818x/rtl818x.h"
#include "drivers/wireless/rtl818x/rtl818x_model.h"
#include "harness/hw_fixture.h"
#include "harness/low_dma.h"
#include "net/netdevice.h"
#include "net/wireless/net80211.h"

namespace {

using hw_test::rtl818x_model;
using rf = rtl818x_model::rf_write;
using bb = rtl818x_model::bb_write;

// The model's EEPROM is loaded with this address. The probe test looks for it in hw_addr, the open
// test in registers 0 to 5.
const uint8_t MAC[6] = { 0x00, 0xe0, 0x4c, 0x81, 0x80, 0x01 };
// Values of the transmit configuration bits 0x0e000000. The probe test also expects 0x06000000 to
// be taken as the first kind and 0x0a000000 as the second, while 0x02000000 and 0x0e000000 are
// refused.
constexpr uint32_t RTL8180 = 0x04000000, RTL8185 = 0x08000000;

// Error numbers as the adapter's documentation gives them.
constexpr int documented(uint32_t magnitude) { return -static_cast<int>(magnitude); }

// Holds one chip model, the PCI device that stands for it and the wireless device the probe made.
// dev is non-null only between a successful probe and the matching remove, so a test that calls
// rtl818x_remove itself must set dev to null afterwards, or TearDown would remove the device
// twice.
class rtl818x_bench : public hw_test::hw_fixture {
protected:
	void SetUp() override {
		hw_fixture::SetUp();
		// Hands out device addresses the model can follow with its 32-bit ring registers;
		// dma_state counts what is mapped, which the leak checks below rely on.
		hw_test::low_dma_device_init(&dma, &dma_state);
	}
	// The order matters: the device is closed, then removed, while the chip model still answers
	// its register accesses. Only then are the model's findings read and the model destroyed, and
	// the mapping count is looked at last, when the driver has had its chance to give everything
	// back.
	void TearDown() override {
		if (dev) {
			if (nimb::netdev_is_open(dev->netdev))
				nimb::net_device_close(dev->netdev);
			nimb::rtl818x_remove(&pci);
			dev = nullptr;
		}
		// The model records broken register and descriptor rules without stopping the driver, so
		// they become test failures here, even in tests that never mention them.
		if (model) {
			EXPECT_EQ(model->dma_faults, 0u) << "the chip reached memory it did not own";
			for (const char* v : model->violations)
				ADD_FAILURE() << v;
		}
		model.reset();
		EXPECT_EQ(dma_state.mapped, 0u) << "DMA memory left mapped";
		hw_fixture::TearDown();
	}

	// A chip of this version with this radio; `edit` changes its EEPROM.
	template <typename Edit>
	int probe(uint32_t version, uint8_t rf_type, Edit edit, bool big_eeprom = false, uint16_t device = 0x8180) {
		// The new model is built before the assignment destroys the one held so far. Tests that
		// probe more than once therefore reset the model and the fake bus first, so that two chips
		// are not on the bus together.
		model = std::make_unique<rtl818x_model>(0x10ec, device, version, rf_type, big_eeprom);
		model->load_defaults(MAC);
		// The EEPROM is edited before the probe because the driver takes the radio type, threshold
		// and power levels from it there; a later change would not reach them.
		edit(*model);
		pci = nimb::pci_device{};
		pci.busdevfn = nimb::PCI_BUSDEVFN(0, 0, 7, 0);
		EXPECT_EQ(nimb::pci_device_load(&pci), 0);
		// Set after the load and before the probe, so that the driver's mappings go through the
		// low DMA window and are counted in dma_state.
		pci.dma = dma;
		int rc = nimb::rtl818x_probe(&pci);
		// On failure dev stays null, which tells TearDown that there is nothing to close or
		// remove.
		if (rc == 0)
			dev = static_cast<nimb::wlan_device*>(nimb::pci_get_drvdata(&pci));
		return rc;
	}
	int probe(uint32_t version, uint8_t rf_type) {
		return probe(version, rf_type, [](rtl818x_model&) {});
	}
	// Returns the result of the open unchanged, so tests of failing opens can compare it. Every
	// open in these tests passes through here and thus runs with WLAN_NO_ASSOC set.
	int open() {
		dev->state |= nimb::WLAN_NO_ASSOC;
		return nimb::net_device_open(dev->netdev);
	}
	nimb::rtl818x_private* priv() { return nimb::rtl818x_priv(dev); }
	// Empties the recorded writes only. Register contents, sent frames and violations stay, so
	// reg8 and its siblings still show what earlier steps left behind.
	void clear_records() {
		model->rf_writes.clear();
		model->rf_words.clear();
		model->bb_writes.clear();
		model->io_writes.clear();
	}
	// The current rate and the RTS/CTS rate, as rate control sets them.
	void set_rates(uint16_t rate, uint16_t rtscts) {
		// Rates are in units of 100 kbit/s: 110 is 11 Mbit/s. Entry 0 is the data rate and entry 1
		// the RTS/CTS rate, and the two indexes below must agree with that. The driver learns of
		// them through the config call.
		dev->rates[0] = rate;
		dev->rates[1] = rtscts;
		dev->nr_rates = 2;
		dev->rate = 0;
		dev->rtscts_rate = 1;
		// A fatal assertion leaves only this helper; the calling test carries on with the failure
		// recorded.
		ASSERT_EQ(dev->op->config(dev, nimb::WLAN_CFG_RATE), 0);
	}
	// Calls the radio's own tuning method, so it works without an open device. The records are
	// emptied first, and afterwards hold the writes of this one tuning and nothing from the probe
	// or the init.
	void tune(unsigned int n) {
		nimb::wlan_channel ch{};
		ch.channel_nr = static_cast<uint8_t>(n);
		clear_records();
		priv()->radio->set_channel(dev, &ch);
	}
	// A data frame of `length` bytes.
	int send(size_t length, uint8_t fill = 0x11) { return hw_test::send_filled(dev->netdev, length, fill); }

	std::unique_ptr<rtl818x_model> model;
	nimb::pci_device pci{};
	nimb::wlan_device* dev = nullptr;
};

TEST_F(rtl818x_bench, both_pci_tables_list_the_documented_adapters) {
	struct id {
		uint16_t vendor, device;
		const char* name;
	};
	const std::vector<id> documented_ids = {
		{ 0x10ec, 0x8180, "rtl8180" }, { 0x1799, 0x6001, "f5d6001" }, { 0x1799, 0x6020, "f5d6020" },
		{ 0x1186, 0x3300, "dwl510" }, { 0x10ec, 0x8185, "rtl8185" }, { 0x1799, 0x700f, "f5d7000" },
		{ 0x1799, 0x701f, "f5d7010" },
	};
	std::vector<id> found;
	unsigned int drivers = 0;
	// The table holds the drivers of the whole program, so entries are picked by their probe
	// function. Both matching drivers feed one list, and which of them carries an adapter does not
	// matter.
	for_each_table_entry(driver, nimb::pci_drivers) {
		if (driver->probe != nimb::rtl818x_probe)
			continue;
		drivers++;
		EXPECT_EQ(driver->remove, nimb::rtl818x_remove);
		EXPECT_EQ(driver->class_mask, 0u);
		for (unsigned int i = 0; i < driver->id_count; i++)
			found.push_back({ driver->ids[i].vendor, driver->ids[i].device, driver->ids[i].name });
	}
	EXPECT_EQ(drivers, 2u);
	// Equal sizes together with the search below make this an exact match: the seven wanted
	// entries differ from one another, so an extra or repeated entry in the driver's tables would
	// show up as a wrong count.
	ASSERT_EQ(found.size(), documented_ids.size());
	for (const id& want : documented_ids) {
		bool seen = false;
		// The names are C strings, so one side becomes a std::string to compare the text and not
		// the pointers.
		for (const id& got : found)
			seen |= got.vendor == want.vendor && got.device == want.device && std::string(got.name) == want.name;
		EXPECT_TRUE(seen) << want.name;
	}
}

TEST_F(rtl818x_bench, the_eeprom_rf_type_picks_the_radio_and_unknown_chips_fail_the_probe) {
	struct row {
		uint32_t version;
		uint8_t rf_type;
		bool big_eeprom;
		int rc;
		const char* radio;
	};
	// A row with a radio name must probe. Of the others, type 7 is a radio no driver takes on a
	// known chip, and the last two are chip versions that are refused. POSIX_ENOSYS is a positive
	// class to be matched with error_is, while documented() gives the whole negative return value.
	// The EEPROM size varies between rows to cover both address widths.
	const row rows[] = {
		{ RTL8180, 5, false, 0, "GCT GRF5101" },
		{ 0x06000000, 4, true, 0, "Maxim max2820" },
		{ RTL8180, 3, false, 0, "Philips SA2400" },
		{ RTL8185, 9, true, 0, "rtl8225" },
		{ 0x0a000000, 9, false, 0, "rtl8225" },
		{ RTL8180, 7, false, nimb::POSIX_ENOSYS, nullptr },
		{ 0x02000000, 5, false, documented(0x374e4083), nullptr },
		{ 0x0e000000, 9, false, documented(0x374e4083), nullptr },
	};
	for (const row& r : rows) {
		SCOPED_TRACE(r.rf_type);
		SCOPED_TRACE(r.version);
		int rc = probe(r.version, r.rf_type, [](rtl818x_model&) {}, r.big_eeprom);
		if (r.radio) {
			ASSERT_EQ(rc, 0);
			EXPECT_STREQ(priv()->radio->name, r.radio);
			EXPECT_EQ(0, std::memcmp(dev->netdev->hw_addr, MAC, 6));
			// The threshold is the high byte of EEPROM word 0x17, as load_defaults filled it.
			EXPECT_EQ(priv()->threshold, 0x05);
			EXPECT_EQ(model->reg8(0x50), 0) << "EEPROM command back to normal";
			nimb::rtl818x_remove(&pci);
			dev = nullptr;
		} else if (r.rc == nimb::POSIX_ENOSYS) {
			EXPECT_TRUE(nimb::error_is(rc, nimb::POSIX_ENOSYS)) << std::hex << rc;
			// A failed probe must not leave a pointer to a device that has been given up.
			EXPECT_EQ(nimb::pci_get_drvdata(&pci), nullptr);
		} else {
			EXPECT_EQ(rc, r.rc);
			EXPECT_EQ(nimb::pci_get_drvdata(&pci), nullptr);
		}
		// The model keeps a pointer to its function on the fake bus, so it goes first and the bus
		// is reset after it. The next row then starts from an empty bus.
		model.reset();
		nimb::host_pci_reset();
	}
}

TEST_F(rtl818x_bench, an_adapter_without_io_ports_fails_with_enxio) {
	model = std::make_unique<rtl818x_model>(0x10ec, 0x8180, RTL8180, 5);
	// The base address is cleared before pci_device_load reads the device, so the probe finds no
	// I/O ports to work with. The probe fails, dev stays null and TearDown has only the model to
	// check.
	nimb::host_pci_set_bar(model->fn, 0, 0, 0x100);
	pci = nimb::pci_device{};
	pci.busdevfn = nimb::PCI_BUSDEVFN(0, 0, 7, 0);
	ASSERT_EQ(nimb::pci_device_load(&pci), 0);
	pci.dma = dma;
	EXPECT_EQ(nimb::rtl818x_probe(&pci), documented(0x3e4e408e));
}

TEST_F(rtl818x_bench, eeprom_power_words_fill_each_channel) {
	ASSERT_EQ(probe(RTL8185, 9, [](rtl818x_model& m) {
		for (unsigned int i = 0; i < 7; i++) {
			// Each word serves two channels, the odd one in its low byte and the even one above
			// it. For i = 2, word 0x12 is 0x0605 for channels 5 and 6, and word 0x22 is 0x4645,
			// the same numbers with 0x40 added to mark them as OFDM power.
			m.set_word(0x10 + i, static_cast<uint16_t>((2 * i + 2) << 8 | (2 * i + 1)));
			m.set_word(0x20 + i, static_cast<uint16_t>((0x40 + 2 * i + 2) << 8 | (0x40 + 2 * i + 1)));
		}
	}, false, 0x8185), 0);
	for (unsigned int n = 1; n <= 14; n++) {
		// The driver packs both levels of a channel into one word, CCK low and OFDM high: channel
		// 5 must read 0x4505.
		EXPECT_EQ(priv()->txpower[n - 1] & 0xff, n) << n;
		EXPECT_EQ(priv()->txpower[n - 1] >> 8, 0x40 + n) << n;
	}
}

TEST_F(rtl818x_bench, open_sets_up_the_mac_as_documented) {
	struct row {
		uint32_t version;
		uint8_t rf_type;
		uint16_t rfparam;
		uint32_t rx_conf;
		uint16_t brsr;
	};
	// On the RTL8180, bits 0x000c of the RF parameter word reach the receive configuration shifted
	// up by 27: 0x000c gives 0x60000000 and 0x0004 gives 0x20000000. The RTL8185 row has both bits
	// set although its parameter word is 0.
	const row rows[] = {
		{ RTL8180, 5, 0x0000, 0x9014070a, 0x0001 },
		{ RTL8180, 4, 0x000c, 0x9014070a | 0x60000000, 0x0001 },
		{ RTL8180, 3, 0x0004, 0x9014070a | 0x20000000, 0x0001 },
		{ RTL8185, 9, 0x0000, 0xf014070a, 0x01f3 },
	};
	for (const row& r : rows) {
		SCOPED_TRACE(r.rf_type);
		ASSERT_EQ(probe(r.version, r.rf_type, [&](rtl818x_model& m) { m.set_word(0x19, r.rfparam); }), 0);
		ASSERT_EQ(open(), 0);
		EXPECT_EQ(model->reg32(0x44), r.rx_conf);
		EXPECT_EQ(model->reg16(0x2c), r.brsr);
		// Bit 0x08 is the receiver and 0x04 the transmitter; open must leave both running, and the
		// close further down must clear both.
		EXPECT_EQ(model->reg8(0x37) & 0x0c, 0x0c);
		EXPECT_EQ(model->reg32(0x08), 0xffffffffu);
		EXPECT_EQ(model->reg32(0x0c), 0xffffffffu);
		EXPECT_EQ(model->reg32(0x48), 0u);
		EXPECT_EQ(model->reg16(0x3c), 0u);
		for (unsigned int i = 0; i < 6; i++)
			EXPECT_EQ(model->reg8(static_cast<uint16_t>(i)), MAC[i]);
		uint32_t tx_conf = model->reg32(0x40);
		EXPECT_EQ(tx_conf & 0x00c80000, 0x00c80000u);
		EXPECT_EQ(tx_conf & 0x01000000, 0u);
		if (r.version == RTL8185) {
			EXPECT_EQ(tx_conf & 0x20000000, 0u);
			EXPECT_EQ(model->reg8(0x34), 0x80);
			EXPECT_EQ(model->reg8(0xbe), 0x81);
			EXPECT_EQ(model->reg8(0xec), 0x3f);
			EXPECT_EQ(model->reg8(0x53) & 0x18, 0x10);
		} else {
			EXPECT_EQ(tx_conf & 0x40000000, 0u);
			EXPECT_EQ(model->reg8(0x5f), 0);
			EXPECT_EQ(model->reg8(0x78), 6);
			EXPECT_EQ(model->reg8(0x79), 0x4c);
		}
		// A descriptor is armed with the ownership bit 0x80000000 and the buffer size 0x930, which
		// is 2352 bytes. The eighth also carries 0x40000000, the end of the ring, without which
		// the chip would walk past the last descriptor.
		for (unsigned int i = 0; i < 8; i++) {
			EXPECT_EQ(model->rx_flags(i), i == 7 ? 0xc0000930u : 0x80000930u) << i;
			EXPECT_NE(model->rx_buffer(i), 0u);
		}
		nimb::net_device_close(dev->netdev);
		EXPECT_EQ(model->reg8(0x37) & 0x0c, 0);
		EXPECT_EQ(model->reg8(0x5a) & 0x80, 0x80) << "radio powered off";
		nimb::rtl818x_remove(&pci);
		dev = nullptr;
		model.reset();
		nimb::host_pci_reset();
	}
}

// Whether the writes hold these (offset, value) in this order, others
// between; ANY matches any value.
constexpr uint64_t ANY = ~uint64_t{0};
// Walks the writes once and moves to the next wanted entry when the current one is met, so one
// write can serve only one entry. Writes A, C, B hold the order A, B but not B, C. On return,
// missing is the index of the first entry not met, or the size of the list when all were. Wanted
// values are 64 bits wide so that ANY cannot equal a 32-bit register value.
bool writes_in_order(const std::vector<rtl818x_model::port_write>& writes,
	const std::vector<std::pair<uint16_t, uint64_t>>& wanted, size_t* missing) {
	size_t next = 0;
	for (const auto& w : writes) {
		// The bound is tested first, since next stays at the list's size for the writes that
		// follow the last match.
		if (next < wanted.size() && w.offset == wanted[next].first &&
			(wanted[next].second == ANY || w.value == wanted[next].second))
			next++;
	}
	*missing = next;
	return next == wanted.size();
}

TEST_F(rtl818x_bench, open_and_close_write_in_the_documented_order) {
	ASSERT_EQ(probe(RTL8180, 5), 0);
	// The probe has already written to some of the same registers; its writes must not stand in
	// for those of the open.
	clear_records();
	ASSERT_EQ(open(), 0);
	// Register 0x50 opens configuration writes with 0xc0 and closes them with 0. The two 0x59
	// entries around 0x54 raise and drop the further enable the analog parameters need. The
	// receiver and transmitter are started by the last entry, once the rings, address and filters
	// are in place.
	const std::vector<std::pair<uint16_t, uint64_t>> open_order = {
		{ 0x37, 0 }, { 0x3c, 0 }, { 0x37, 0x10 }, { 0x50, 0x40 }, { 0x58, 0 },
		// analog parameters under their write enable
		{ 0x50, 0xc0 }, { 0x59, ANY }, { 0x54, 0x87651234 }, { 0x59, ANY }, { 0x50, 0 },
		{ 0xe4, ANY }, { 0x24, ANY }, { 0x50, 0xc0 }, { 0x53, ANY }, { 0x50, 0 }, { 0x48, 0 },
		{ 0x2c, 0x0001 }, { 0x5f, 0 }, { 0x78, 6 }, { 0x79, 0x4c },
		// the radio's init, then the address under configuration write enable
		{ 0x80, ANY }, { 0x50, 0xc0 }, { 0x00, ANY }, { 0x04, ANY }, { 0x50, 0 }, { 0xe4, ANY }, { 0x24, ANY },
		{ 0x3c, 0 }, { 0x08, 0xffffffff }, { 0x0c, 0xffffffff }, { 0x44, 0x9014070a }, { 0x40, ANY },
		{ 0x37, 0x0c },
	};
	size_t got = 0;
	EXPECT_TRUE(writes_in_order(model->io_writes, open_order, &got)) << "first missing: entry " << got;
	clear_records();
	nimb::net_device_close(dev->netdev);
	// The receiver and transmitter are turned off through 0x37 before the radio is stopped, and
	// the radio's power goes last, under configuration write enable.
	const std::vector<std::pair<uint16_t, uint64_t>> close_order = {
		{ 0x3c, 0 }, { 0x37, 0 }, { 0x82, ANY }, { 0x50, 0xc0 }, { 0x5a, 0x80 }, { 0x50, 0 },
	};
	EXPECT_TRUE(writes_in_order(model->io_writes, close_order, &got)) << "first missing: entry " << got;
}

TEST_F(rtl818x_bench, association_sets_the_bssid_and_media_status) {
	ASSERT_EQ(probe(RTL8180, 5), 0);
	const uint8_t bssid[6] = { 0x02, 0x11, 0x22, 0x33, 0x44, 0x55 };
	std::memcpy(dev->bssid, bssid, 6);
	for (bool associated : { true, false }) {
		// The BSSID must be written in both passes; only the media status register follows the
		// state. The associated pass comes first, so the second one proves that 0x08 is taken
		// back.
		dev->state = associated ? nimb::WLAN_ASSOCIATED : 0;
		EXPECT_EQ(dev->op->config(dev, nimb::WLAN_CFG_ASSOC), 0);
		for (unsigned int i = 0; i < 6; i++)
			EXPECT_EQ(model->reg8(static_cast<uint16_t>(0x2e + i)), bssid[i]);
		EXPECT_EQ(model->reg8(0x58), associated ? 0x08 : 0x00);
	}
	dev->state = 0;
}

TEST_F(rtl818x_bench, a_reset_that_never_completes_fails_open_with_etimedout) {
	ASSERT_EQ(probe(RTL8180, 5), 0);
	model->reset_stuck = true;
	EXPECT_EQ(open(), documented(0x4c4e4092));
	// The failed open must have returned whatever it had mapped before it gave up.
	EXPECT_EQ(dma_state.mapped, 0u);
	model->reset_stuck = false;
}

// ---- the RF front-ends ----

// Baseband writes of the documented sequences.
std::vector<bb> phy(std::initializer_list<std::pair<unsigned int, uint32_t>> writes) {
	// Makes the entries with cck false, as all baseband writes of the three RTL8180 radios are
	// expected to be.
	std::vector<bb> out;
	for (auto [reg, value] : writes)
		out.push_back({ false, reg, value });
	return out;
}

// The value's nibbles are mirrored and their order turned round: in 0x8e4, 4, e and 8 become 2, 7
// and 1, so the word ends in 0x271. Bit 0 of the register number goes to bit 16 and its next four
// bits, mirrored, to bits 12 to 15: register 7 gives 0x1c000. The raw words are compared as well
// as the decoded pairs, since an error shared by driver and decoder would cancel out in the pairs.
TEST_F(rtl818x_bench, gct_words_reverse_each_nibble) {
	ASSERT_EQ(probe(RTL8180, 5), 0);
	clear_records();
	priv()->radio->stop(dev);
	// (7, 0), (0x1f, 0x45), (0x1f, 5), (0, 0x8e4), worked by hand.
	EXPECT_EQ(model->rf_words, (std::vector<uint32_t>{ 0x9001c000, 0x9001fa20, 0x9001fa00, 0x90000271 }));
	EXPECT_EQ(model->rf_writes, (std::vector<rf>{ { 7, 0 }, { 0x1f, 0x45 }, { 0x1f, 5 }, { 0, 0x8e4 } }));
	// Stopping keeps the low 20 bits of the EEPROM's analog value and replaces the rest, giving
	// 0x3f951234.
	EXPECT_EQ(model->reg32(0x54), (0x87651234u & 0x000fffff) | 0x3f900000);
}

TEST_F(rtl818x_bench, gct_init_and_tuning_follow_the_documented_lists) {
	ASSERT_EQ(probe(RTL8180, 5, [](rtl818x_model& m) {
		m.set_word(0x19, 0x0002);
		m.set_word(0x10 + 2, 0x0709);
		m.set_word(0x10 + 6, 0x0e00);
	}), 0);
	clear_records();
	priv()->radio->init(dev);
	const std::vector<rf> init_rf = { { 0x1f, 0 }, { 0x1f, 0 }, { 0x1f, 0x40 }, { 0x1f, 0x60 }, { 0x1f, 0x61 },
		{ 0x1f, 0x61 }, { 0, 0xae4 }, { 0x1f, 1 }, { 0x1f, 0x41 }, { 0x1f, 0x61 }, { 1, 0x1a23 }, { 2, 0x4971 },
		{ 3, 0x41de }, { 4, 0x2d80 }, { 5, 0x68ff }, { 6, 0 }, { 7, 0 }, { 8, 0x7533 }, { 9, 0xc401 },
		{ 0x0a, 0 }, { 0x0c, 0x1c7 }, { 0x0d, 0x29d3 }, { 0x0e, 0x2e8 }, { 0x10, 0x192 }, { 0x11, 0x248 },
		{ 0x12, 0 }, { 0x13, 0x20c4 }, { 0x14, 0xf4fc }, { 0x15, 0 }, { 0x16, 0x1500 }, { 7, 0x1000 } };
	// The whole list is compared, so an added, repeated or reordered write fails as surely as a
	// missing one.
	EXPECT_EQ(model->rf_writes, init_rf);
	// A fourth value nibble does not fit beside the other three and travels in bits 24 to 27: in
	// 0x1a23 it is 1, mirrored to 8, hence the 0x98 at the top.
	EXPECT_EQ(model->rf_words.at(10), 0x98010c45u) << "(1, 0x1a23) worked by hand";
	// RF parameter bit 0x0002 adds 0x40 to the antenna base 0xa3.
	EXPECT_EQ(model->bb_writes, phy({ { 0, 0xa8 }, { 3, 0 }, { 4, 0xc0 }, { 5, 0x90 }, { 6, 0x1e }, { 7, 0x64 },
					    { 0x10, 0xe3 }, { 0x11, 0x88 }, { 0x12, 0x40 }, { 0x13, 0x95 }, { 0x19, 0 },
					    { 0x1a, 0xa0 }, { 0x1b, 0x44 } }));
	// Init puts back the full EEPROM value, the upper bits of which a stop replaces.
	EXPECT_EQ(model->reg32(0x54), 0x87651234u);

	tune(5);
	// Word 0x12 holds the power for channels 5 and 6, so channel 5 takes its low byte, 9. Register
	// 0x0b gets the channel less one, between clearing register 7 and setting it to 0x1000 again.
	EXPECT_EQ(model->rf_writes, (std::vector<rf>{ { 0x15, 0 }, { 6, 0x09 }, { 0x15, 0x10 }, { 0x15, 0 }, { 7, 0 },
					    { 0x0b, 4 }, { 7, 0x1000 } }));
	EXPECT_EQ(model->rf_words.at(2), 0x90015080u) << "(0x15, 0x10) worked by hand";
	EXPECT_EQ(model->bb_writes, phy({ { 0x10, 0xe3 } }));
	tune(14);
	EXPECT_EQ(model->rf_writes.at(1), (rf{ 6, 0x0e }));
	EXPECT_EQ(model->rf_writes.at(5), (rf{ 0x0b, 13 }));
	EXPECT_EQ(model->bb_writes, phy({ { 0x10, 0xef } })) << "channel 14 adds 0x0c";
}

TEST_F(rtl818x_bench, max2820_words_and_sequences) {
	ASSERT_EQ(probe(RTL8180, 4, [](rtl818x_model& m) { m.set_word(0x10 + 2, 0x0c0b); }), 0);
	clear_records();
	priv()->radio->init(dev);
	// Tuned to channel 1 (power 0x0a) at its start and its end.
	EXPECT_EQ(model->rf_writes, (std::vector<rf>{ { 0, 7 }, { 1, 0x1e }, { 2, 1 }, { 3, 12 }, { 4, 0x313 },
					    { 5, 0x0f }, { 3, 12 } }));
	// The low nibble of the value goes to bits 24 to 27, the rest to the low byte and the register
	// to bits 8 to 11: 0x313 splits into 3 and 0x31, and register 4 gives 0x400.
	EXPECT_EQ(model->rf_words.at(4), 0x93000431u) << "(4, 0x313) worked by hand";
	EXPECT_EQ(model->bb_writes, phy({ { 3, 0x0a }, { 0x10, 0xb3 }, { 0, 0x88 }, { 3, 8 }, { 4, 0xf8 }, { 5, 0x90 },
					    { 6, 0x1a }, { 7, 0x64 }, { 0x10, 0xb3 }, { 0x11, 0x88 }, { 0x12, 0x47 },
					    { 0x13, 0x9b }, { 0x19, 0 }, { 0x1a, 0x9f }, { 3, 0x0a }, { 0x10, 0xb3 } }));
	struct row {
		unsigned int channel;
		uint32_t rf_value, word;
		uint8_t power, antenna;
	};
	// The tuning value is the channel's distance in MHz above 2400: channel 6 at 2437 MHz gives
	// 37, which is 0x25 and is sent as 5 at the top and 2 at the bottom. Channel 14 lies 12 MHz
	// above channel 13 and not 5, so it has a row of its own; it also adds 0x0c to the antenna
	// value.
	const row rows[] = {
		{ 1, 12, 0x9c000300, 0x0a, 0xb3 },
		{ 6, 37, 0x95000302, 0x0c, 0xb3 },
		{ 5, 32, 0x90000302, 0x0b, 0xb3 },
		{ 13, 72, 0x98000304, 0x0a, 0xb3 },
		{ 14, 84, 0x94000305, 0x0a, 0xbf },
	};
	for (const row& r : rows) {
		SCOPED_TRACE(r.channel);
		tune(r.channel);
		EXPECT_EQ(model->rf_writes, (std::vector<rf>{ { 3, r.rf_value } }));
		EXPECT_EQ(model->rf_words, (std::vector<uint32_t>{ r.word }));
		EXPECT_EQ(model->bb_writes, phy({ { 3, r.power }, { 0x10, r.antenna } }));
	}
	clear_records();
	priv()->radio->stop(dev);
	EXPECT_EQ(model->bb_writes, phy({ { 3, 8 } }));
	EXPECT_EQ(model->rf_writes, (std::vector<rf>{ { 1, 0 } }));
}

TEST_F(rtl818x_bench, sa2400_channel_words_and_init_for_both_rf_parameters) {
	// The words hold the frequency in MHz: the part divisible by four in the low bits and the
	// remainder from bit 19 up. Channel 1 is 2412, or 0x96c, with no remainder; channel 2 is 2417,
	// which is 0x970 and 1, giving 0x80970.
	const uint32_t words[14] = { 0x96c, 0x80970, 0x100974, 0x180978, 0x980, 0x80984, 0x100988, 0x18098c, 0x994,
		0x80998, 0x10099c, 0x1809a0, 0x9a8, 0x9b4 };
	ASSERT_EQ(probe(RTL8180, 3), 0);
	for (unsigned int n = 1; n <= 14; n++) {
		SCOPED_TRACE(n);
		tune(n);
		EXPECT_EQ(model->rf_writes, (std::vector<rf>{ { 7, 0x0a }, { 0, words[n - 1] }, { 1, 0xbb50 }, { 2, 0x80 },
						    { 3, 0 } }));
		EXPECT_EQ(model->rf_words.at(1), 0xb0000000u | words[n - 1]);
		EXPECT_EQ(model->bb_writes, phy({ { 0x10, n == 14 ? 0x9du : 0x91u } }));
	}
	// Checks the first word of the last tuning in the loop: the register number sits at bit 24
	// under the fixed 0xb0000000.
	EXPECT_EQ(model->rf_words.at(0), 0xb700000au);
	nimb::rtl818x_remove(&pci);
	dev = nullptr;

	for (uint16_t rfparam : { 0x0000, 0x0001 }) {
		SCOPED_TRACE(rfparam);
		// The model is dropped at the top of the pass because the channel loop above leaves its
		// own one in place.
		model.reset();
		nimb::host_pci_reset();
		ASSERT_EQ(probe(RTL8180, 3, [&](rtl818x_model& m) { m.set_word(0x19, rfparam); }), 0);
		clear_records();
		priv()->radio->init(dev);
		// Bit 0 of the RF parameter word chooses between two init sequences. When it is clear,
		// register 4 carries 0x80 nearly throughout and one extra write, 0x1938c, appears. When it
		// is set, that write is absent and two others come just before the end.
		bool clear = !(rfparam & 1);
		uint32_t x = clear ? 0x80 : 0;
		std::vector<rf> want = { { 0, 0x96c }, { 1, 0xbb50 }, { 2, 0x80 }, { 3, 0 }, { 4, 0x19340 | x },
			{ 5, 0xf9dfb }, { 4, 0x19348 | x } };
		if (clear)
			want.push_back({ 4, 0x1938c });
		for (rf w : std::vector<rf>{ { 4, 0x19340 | x }, { 0, 0x96c }, { 1, 0xbb50 }, { 2, 0x80 }, { 3, 0 },
			     { 4, 0x19344 | x }, { 6, 0x8013ff }, { 8, 0 } })
			want.push_back(w);
		if (!clear) {
			want.push_back({ 4, 0x19341 });
			want.push_back({ 4, 0x19345 });
		}
		want.push_back({ 4, 0x19341 | x });
		EXPECT_EQ(model->rf_writes, want);
		// Bit 31 and the low 20 bits come from the EEPROM and the bits between are replaced:
		// 0xb0851234 with the parameter bit clear, 0x82851234 with it set.
		uint32_t a = (0x87651234u & 0x800fffff) | (clear ? 0x30800000 : 0x02800000);
		EXPECT_EQ(model->reg32(0x54), a);
		EXPECT_EQ(model->bb_writes, phy({ { 0, 0x98 }, { 3, 0x38 }, { 4, 0xe0 }, { 5, 0x90 }, { 6, 0x1a },
						    { 7, 0x64 }, { 0x10, 0x91 }, { 0x11, 0x80 }, { 0x12, 0x47 },
						    { 0x13, 0x95 }, { 0x19, 0 }, { 0x1a, 0xa0 } }));
		clear_records();
		priv()->radio->stop(dev);
		EXPECT_EQ(model->rf_writes, (std::vector<rf>{ { 4, 0 } }));
		nimb::rtl818x_remove(&pci);
		dev = nullptr;
	}
}

TEST_F(rtl818x_bench, slot_time_changes_nothing_on_rtl8180_radios) {
	for (uint8_t type : { 5, 4, 3 }) {
		SCOPED_TRACE(type);
		ASSERT_EQ(probe(RTL8180, type), 0);
		clear_records();
		// The records were emptied after the probe, so an empty list below speaks for this config
		// call alone.
		dev->phy_flags |= nimb::WLAN_PHY_USE_SHORT_SLOT;
		EXPECT_EQ(dev->op->config(dev, nimb::WLAN_CFG_PHY_PARAMS), 0);
		EXPECT_TRUE(model->io_writes.empty());
		nimb::rtl818x_remove(&pci);
		dev = nullptr;
		model.reset();
		nimb::host_pci_reset();
	}
}

// ---- rtl8225 ----

TEST_F(rtl818x_bench, rtl8225_variant_comes_from_registers_8_and_9) {
	struct row {
		uint16_t r8, r9;
		int variant;
	};
	// The second variant needs both registers to match; the middle row differs by one bit in
	// register 9 and must fall back to the first variant, as must a radio that answers zeros.
	for (row r : { row{ 0x588, 0x700, 1 }, row{ 0x588, 0x701, 0 }, row{ 0, 0, 0 } }) {
		ASSERT_EQ(probe(RTL8185, 9, [](rtl818x_model&) {}, false, 0x8185), 0);
		// Set after the probe and still decisive, because the variant is read during init.
		model->rf_regs[8] = r.r8;
		model->rf_regs[9] = r.r9;
		clear_records();
		priv()->radio->init(dev);
		EXPECT_EQ(priv()->rf_variant, r.variant);
		// Guards the indexing below: two writes to register 0 and then one for each of the 16
		// registers.
		ASSERT_GE(model->rf_writes.size(), 18u);
		EXPECT_EQ(model->rf_writes[0], (rf{ 0, 0x1b7 }));
		EXPECT_EQ(model->rf_writes[1], (rf{ 0, 0xb7 }));
		const uint16_t first[16] = { 0x067, 0xfe0, 0x44d, 0x441, 0x8be, 0xbf0, 0xae6, 0x85c, 0x01f, 0x334, 0xfd4,
			0x391, 0x050, 0x6db, 0x029, 0x914 };
		const uint16_t second[16] = { 0x0b7, 0xee0, 0x44d, 0x441, 0x8c3, 0xc72, 0x0e6, 0x82a, 0x03f, 0x335,
			0x9d4, 0x7bb, 0x850, 0xcdf, 0x02b, 0x114 };
		for (unsigned int i = 0; i < 16; i++)
			EXPECT_EQ(model->rf_writes[2 + i], (rf{ i, (r.variant ? second : first)[i] })) << i;
		EXPECT_EQ(model->reg32(0x8c), r.variant ? 0x00088008u : 0x000a8008u);
		EXPECT_EQ(model->reg32(0x94), 0x15c00002u);
		EXPECT_EQ(model->reg8(0x9f), 3);
		// The AGC table: eight 0x9e, 0x9d down to 0x80, 0x3f down to 1, then 1.
		std::vector<uint32_t> agc;
		for (const bb& w : model->bb_writes)
			if (!w.cck && w.reg == 0x0b)
				agc.push_back(w.value);
		// At least 128, as the check is on the table's start and would allow later writes to the
		// same register. The indexes mark the joints: 8 entries of 0x9e, 30 from 0x9d to 0x80
		// ending at 37, 63 from 0x3f to 1 ending at 100, and the value 1 for the rest.
		ASSERT_GE(agc.size(), 128u);
		EXPECT_EQ(agc[0], 0x9eu);
		EXPECT_EQ(agc[7], 0x9eu);
		EXPECT_EQ(agc[8], 0x9du);
		EXPECT_EQ(agc[37], 0x80u);
		EXPECT_EQ(agc[38], 0x3fu);
		EXPECT_EQ(agc[100], 0x01u);
		EXPECT_EQ(agc[127], 0x01u);
		nimb::rtl818x_remove(&pci);
		dev = nullptr;
		model.reset();
		nimb::host_pci_reset();
	}
}

TEST_F(rtl818x_bench, rtl8225_power_is_clamped_and_channel_14_has_its_own_rows) {
	struct row {
		int variant;
		unsigned int channel;
		uint8_t cck, ofdm;
		uint8_t gain_cck, gain_ofdm;
		std::vector<uint32_t> cck_regs;
		uint32_t rf7;
	};
	// In the first variant the clamped power is divided by six: the quotient picks the gain and
	// the remainder the fine row. CCK power 7 is 1 and 1, so gain 0x03 and row 1. In the second
	// variant CCK powers 12, 13 and 14 share gain 12 and differ by row. Register 7 grows by 0x80
	// per channel from 0x085c, except for channel 14, whose last four CCK values are also 0.
	const row rows[] = {
		// 40 clamps to 35: gain index 5 (0x7e >> 1), row 5.
		{ 0, 1, 40, 40, 0x3f, 0x3f, { 0x2b, 0x2a, 0x25, 0x1e, 0x16, 0x0e, 0x07, 0x03 }, 0x085c },
		{ 0, 3, 7, 13, 0x03, 0x07, { 0x1b, 0x1a, 0x17, 0x13, 0x0e, 0x09, 0x04, 0x02 }, 0x095c },
		{ 0, 14, 40, 0, 0x3f, 0x01, { 0x2b, 0x2a, 0x25, 0x15, 0, 0, 0, 0 }, 0x0f72 },
		// Second variant: 40 clamps to 35, less 2 above 14.
		{ 1, 1, 40, 40, 33, 35, { 0x36, 0x35, 0x2e, 0x25, 0x1c, 0x12, 0x09, 0x04 }, 0x085c },
		{ 1, 2, 12, 3, 12, 3, { 0x30, 0x2f, 0x29, 0x21, 0x19, 0x10, 0x08, 0x04 }, 0x08dc },
		{ 1, 2, 13, 3, 12, 3, { 0x33, 0x32, 0x2b, 0x23, 0x1a, 0x11, 0x08, 0x04 }, 0x08dc },
		{ 1, 14, 14, 3, 12, 3, { 0x36, 0x35, 0x2e, 0x1b, 0, 0, 0, 0 }, 0x0f72 },
	};
	for (const row& r : rows) {
		SCOPED_TRACE(r.channel);
		SCOPED_TRACE(r.variant);
		ASSERT_EQ(probe(RTL8185, 9, [](rtl818x_model&) {}, false, 0x8185), 0);
		// Variant and power are put straight into the driver's state, so the values past the limit
		// and both variants can be tried without an init or a special EEPROM.
		priv()->rf_variant = r.variant;
		priv()->txpower[r.channel - 1] = static_cast<uint16_t>(r.ofdm << 8 | r.cck);
		tune(r.channel);
		EXPECT_EQ(model->reg8(0x9d), r.gain_cck);
		EXPECT_EQ(model->reg8(0x9e), r.gain_ofdm);
		std::vector<uint32_t> cck;
		// The gain and other registers are written too; the eight CCK filter values are those at
		// 0x44 to 0x4b, kept in the order written.
		for (const bb& w : model->bb_writes)
			if (w.cck && w.reg >= 0x44 && w.reg <= 0x4b)
				cck.push_back(w.value);
		EXPECT_EQ(cck, r.cck_regs);
		EXPECT_EQ(model->rf_writes, (std::vector<rf>{ { 7, r.rf7 } }));
		if (r.variant == 0) {
			// The same clamp and remainder for OFDM power: 40 becomes 35, leaves 5 and selects
			// 0xe4; 13 leaves 1 and selects 0x90.
			uint32_t step = std::vector<uint32_t>{ 0x80, 0x90, 0xa2, 0xb5, 0xcb, 0xe4 }[(r.ofdm > 35 ? 35 : r.ofdm) % 6];
			EXPECT_EQ(model->bb_writes.back(), (bb{ false, 7, step }));
			EXPECT_EQ(model->reg32(0x60), 0x860dec11u);
		} else {
			EXPECT_EQ(model->bb_writes.back(), (bb{ false, 8, 0x40 }));
		}
		nimb::rtl818x_remove(&pci);
		dev = nullptr;
		model.reset();
		nimb::host_pci_reset();
	}
}

TEST_F(rtl818x_bench, rtl8225_slot_time_and_stop) {
	ASSERT_EQ(probe(RTL8185, 9, [](rtl818x_model&) {}, false, 0x8185), 0);
	struct row {
		bool short_slot;
		uint8_t b6, b4, b5, r35, bd;
	};
	// Register 0xb6 is the slot time in microseconds, 9 for the short slot and 0x14, or 20, for
	// the long one. The long row comes second, so it also shows that the short settings are fully
	// undone.
	for (row r : { row{ true, 9, 0x22, 0x14, 0x51, 0x73 }, row{ false, 0x14, 0x44, 0x24, 0x51, 0xa5 } }) {
		if (r.short_slot)
			dev->phy_flags |= nimb::WLAN_PHY_USE_SHORT_SLOT;
		else
			dev->phy_flags &= ~nimb::WLAN_PHY_USE_SHORT_SLOT;
		EXPECT_EQ(dev->op->config(dev, nimb::WLAN_CFG_PHY_PARAMS), 0);
		EXPECT_EQ(model->reg8(0xb6), r.b6);
		EXPECT_EQ(model->reg8(0xb4), r.b4);
		EXPECT_EQ(model->reg8(0xb5), r.b5);
		EXPECT_EQ(model->reg8(0x35), r.r35);
		EXPECT_EQ(model->reg8(0xbd), r.bd);
	}
	clear_records();
	priv()->radio->stop(dev);
	EXPECT_EQ(model->rf_writes, (std::vector<rf>{ { 4, 0x1f } }));
	EXPECT_EQ(model->reg32(0x60), 0x840dec11u);
	// Unlike the RTL8180 radios, this one does not carry over the low bits of the EEPROM's analog
	// value.
	EXPECT_EQ(model->reg32(0x54), 0xa00beb59u);
}

TEST_F(rtl818x_bench, rtl8225_probe_warns_that_its_tables_are_incomplete) {
	ASSERT_EQ(probe(RTL8185, 9, [](rtl818x_model&) {}, false, 0x8185), 0);
	EXPECT_NE(output().find("rtl8225"), std::string::npos) << output();
	size_t first = output().find("incomplete");
	ASSERT_NE(first, std::string::npos);
	// Searching again from one past the first hit finds any second occurrence, so the message must
	// appear a single time for the probe.
	EXPECT_EQ(output().find("incomplete", first + 1), std::string::npos) << "said once";
	nimb::rtl818x_remove(&pci);
	dev = nullptr;
	model.reset();
	nimb::host_pci_reset();
	// The captured text builds up over the test; without this the first chip's warning would be
	// found again below.
	output().clear();
	ASSERT_EQ(probe(RTL8180, 5), 0);
	EXPECT_EQ(output().find("incomplete"), std::string::npos);
}

// ---- transmit ----

TEST_F(rtl818x_bench, rtl8180_plcp_length_and_descriptor_words) {
	struct row {
		size_t length;
		uint16_t rate;
		unsigned int code;
		uint16_t plcp;
	};
	// The length is the frame's airtime in microseconds with the 4-byte checksum added. With n =
	// (length + 4) * 16 and r = rate / 5, it is n / r rounded up: 1504 * 16 / 22 is 1093 and 18
	// over, so 1094. Rounding up can hide a byte at 5.5 and 11 Mbit/s, and bit 0x8000 marks that:
	// the small remainders 2, 3 and 4 set it, 18 does not.
	const row rows[] = {
		{ 1500, 110, 3, 1094 },		// n = 24064, r = 22, remainder 18
		{ 100, 10, 0, 832 },		// n = 1664, r = 2, no remainder
		{ 100, 55, 2, 152 | 0x8000 },	// remainder 3
		{ 14, 110, 3, 14 | 0x8000 },	// n = 288, remainder 2
		{ 1000, 110, 3, 731 | 0x8000 },	// n = 16064, remainder 4
		{ 1500, 20, 1, 6016 },
	};
	ASSERT_EQ(probe(RTL8180, 5), 0);
	ASSERT_EQ(open(), 0);
	for (const row& r : rows) {
		SCOPED_TRACE(r.length);
		set_rates(r.rate, 10);
		size_t before = model->sent.size();
		ASSERT_EQ(send(r.length), 0);
		ASSERT_EQ(model->sent.size(), before + 1);
		const auto& f = model->sent.back();
		EXPECT_EQ(f.plcp_len, r.plcp);
		// 0xb0000000 is ownership with first and last segment, as every frame fits one descriptor;
		// the rate code sits at bit 24 and the frame length, without checksum, at the bottom.
		EXPECT_EQ(f.flags, 0xb0000000u | r.code << 24 | r.length);
		EXPECT_EQ(f.rts_duration, 0);
		EXPECT_EQ(f.data.size(), r.length);
		// Completes the frame so its descriptor is free again before the next row.
		dev->op->poll(dev);
	}
	EXPECT_EQ(model->reg8(0xd9), 0x20);
}

TEST_F(rtl818x_bench, rtl8185_frames_and_protection) {
	ASSERT_EQ(probe(RTL8185, 9, [](rtl818x_model&) {}, false, 0x8185), 0);
	ASSERT_EQ(open(), 0);
	set_rates(540, 110);
	ASSERT_EQ(send(300), 0);
	EXPECT_EQ(model->sent.back().flags, 0xb0000000u | 11u << 24 | 300 | 0x40008000u);
	EXPECT_EQ(model->sent.back().plcp_len, 0);
	dev->op->poll(dev);
	// With protection: RTS/CTS code 3 at bit 19, CTS bit; duration of 10
	// bytes at 1 Mbit/s (80 + 202) and of the frame at 11 Mbit/s (73 + 202).
	set_rates(110, 10);
	dev->phy_flags |= nimb::WLAN_PHY_USE_PROTECTION;
	ASSERT_EQ(send(100), 0);
	EXPECT_EQ(model->sent.back().flags, 0xb0000000u | 3u << 24 | 0u << 19 | 0x00040000u | 100 | 0x40008000u);
	EXPECT_EQ(model->sent.back().rts_duration, 282 + 275);
	dev->op->poll(dev);
	// A 10 as RTS/CTS rate has code 0 and leaves the field empty, so a rate with code 1 is needed
	// to show where it goes. The mask covers bits 19 to 22 and leaves out the CTS bit just below.
	set_rates(540, 20);
	ASSERT_EQ(send(100), 0);
	EXPECT_EQ(model->sent.back().flags & 0x00780000u, 1u << 19);
	dev->op->poll(dev);
}

TEST_F(rtl818x_bench, an_unknown_rate_fails_with_einval) {
	ASSERT_EQ(probe(RTL8180, 5), 0);
	// Filled in by hand because set_rates asserts that the config call succeeds.
	dev->rates[0] = 130;
	dev->nr_rates = 1;
	dev->rate = 0;
	EXPECT_EQ(dev->op->config(dev, nimb::WLAN_CFG_RATE), documented(0x1c4e4082));
}

TEST_F(rtl818x_bench, the_ninth_frame_finds_its_descriptor_owned) {
	ASSERT_EQ(probe(RTL8180, 5), 0);
	ASSERT_EQ(open(), 0);
	set_rates(110, 10);
	model->tx_hold = true;
	for (int i = 0; i < 8; i++)
		ASSERT_EQ(send(60), 0) << i;
	// Given straight to the driver's transmit method, so its own return value can be seen. A
	// refused buffer still belongs to the caller and is freed here.
	nimb::io_buffer* ninth = nimb::io_buffer_alloc(60);
	std::memset(nimb::io_buffer_put(ninth, 60), 0, 60);
	EXPECT_EQ(dev->op->transmit(dev, ninth), documented(0x0a4e4090));
	nimb::io_buffer_free(ninth);
	model->tx_hold = false;
	// Writing the poll value makes the chip look at its ring again, now that it no longer holds
	// frames back. All eight go out, and one poll must then complete them all.
	nimb::outb(0x20, rtl818x_model::IO_BASE + 0xd9);
	EXPECT_EQ(model->sent.size(), 8u);
	dev->op->poll(dev);
	EXPECT_TRUE(list_empty(&dev->netdev->tx_queue));
}

TEST_F(rtl818x_bench, completions_count_retries_and_failures) {
	ASSERT_EQ(probe(RTL8180, 5), 0);
	ASSERT_EQ(open(), 0);
	set_rates(110, 10);
	model->tx_fail = true;
	model->tx_retries = 7;
	ASSERT_EQ(send(60), 0);
	dev->op->poll(dev);
	EXPECT_TRUE(list_empty(&dev->netdev->tx_queue));
	EXPECT_EQ(dev->netdev->tx_stats.bad, 1u);
	EXPECT_TRUE(nimb::error_is(dev->netdev->tx_stats.errors[0].rc, nimb::POSIX_EIO));
	// The same path once more without the failure, to show that a failed frame does not stop or
	// taint the next one.
	model->tx_fail = false;
	ASSERT_EQ(send(60), 0);
	dev->op->poll(dev);
	EXPECT_EQ(dev->netdev->tx_stats.good, 1u);
}

// ---- receive ----

TEST_F(rtl818x_bench, hostile_receive_status_words_are_bounded_before_use) {
	struct row {
		const char* what;
		bool rtl8185;
		uint32_t flags;
		int error;	// counted receive error, 0 for none
		bool handed_on;
	};
	// The length is the low 12 bits and the rate code bits 20 to 23, so a chip can claim up to
	// 4095 bytes in a 2352-byte buffer and codes with no table entry. The RTL8180 knows codes 0 to
	// 3, the RTL8185 0 to 11. Three of the error bits drop the frame without counting an error,
	// and a frame of length 0 is passed on.
	const row rows[] = {
		{ "largest length the field holds", false, 0xfff, nimb::POSIX_EPROTO, false },
		{ "one past the buffer", false, 2353, nimb::POSIX_EPROTO, false },
		{ "exactly the buffer", false, 2352, 0, true },
		{ "nothing", false, 0, 0, true },
		{ "error bit 0x2000", false, 0x2000 | 100, nimb::POSIX_EIO, false },
		{ "error bit 0x8000", false, 0x8000 | 100, 0, false },
		{ "error bit 0x04000000", false, 0x04000000 | 100, 0, false },
		{ "error bit 0x08000000", false, 0x08000000 | 100, 0, false },
		{ "rate code past the RTL8180's four", false, 4u << 20 | 100, nimb::POSIX_EPROTO, false },
		{ "rate code 11 on the RTL8185", true, 11u << 20 | 100, 0, true },
		{ "rate code past the table", true, 12u << 20 | 100, nimb::POSIX_EPROTO, false },
		{ "rate code 15 and every length bit", true, 15u << 20 | 0xfff, nimb::POSIX_EPROTO, false },
	};
	for (const row& r : rows) {
		SCOPED_TRACE(r.what);
		if (r.rtl8185)
			ASSERT_EQ(probe(RTL8185, 9, [](rtl818x_model&) {}, false, 0x8185), 0);
		else
			ASSERT_EQ(probe(RTL8180, 5), 0);
		ASSERT_EQ(open(), 0);
		uint32_t buffer = model->rx_buffer(0);
		ASSERT_TRUE(model->write_back(r.flags, 0x2800, 2352));
		dev->op->poll(dev);
		EXPECT_EQ(model->rx_flags(0), 0x80000930u) << "re-armed";
		// A frame handed on takes its buffer along and the descriptor gets a new one; a rejected
		// frame leaves its buffer to be armed again, so the address tells the two apart.
		EXPECT_EQ(model->rx_buffer(0) != buffer, r.handed_on);
		uint32_t errors = 0, named = 0;
		for (const auto& slot : dev->netdev->rx_stats.errors) {
			errors += slot.count;
			if (slot.count && r.error && nimb::error_is(slot.rc, static_cast<uint32_t>(r.error)))
				named += slot.count;
		}
		// What went on to the stack is the stack's to judge.
		if (!r.handed_on)
			EXPECT_EQ(errors, r.error ? 1u : 0u);
		EXPECT_EQ(named, r.error ? 1u : 0u);
		// The driver moves to the next descriptor whatever became of the frame; if it stayed, it
		// would wait on a descriptor the chip has left.
		EXPECT_EQ(priv()->rx_idx, 1u);
		hw_test::drop_received(dev->netdev);
		nimb::net_device_close(dev->netdev);
		nimb::rtl818x_remove(&pci);
		dev = nullptr;
		model.reset();
		nimb::host_pci_reset();
	}
}

TEST_F(rtl818x_bench, the_ring_wraps_at_the_eighth_descriptor) {
	ASSERT_EQ(probe(RTL8180, 5), 0);
	ASSERT_EQ(open(), 0);
	// Twenty frames pass the eighth descriptor twice, at the 8th and the 16th, so its end-of-ring
	// bit must survive being armed again. The error bit 0x2000 makes each frame countable.
	for (unsigned int i = 0; i < 20; i++) {
		ASSERT_TRUE(model->write_back(0x2000 | 64)) << i;
		dev->op->poll(dev);
	}
	EXPECT_EQ(priv()->rx_idx, 20u % 8);
	EXPECT_EQ(model->rx_flags(7), 0xc0000930u);
	uint32_t errors = 0;
	for (const auto& slot : dev->netdev->rx_stats.errors)
		errors += slot.count;
	EXPECT_EQ(errors, 20u);
}

// ---- memory ----

TEST_F(rtl818x_bench, rings_above_4_gib_are_refused) {
	ASSERT_EQ(probe(RTL8180, 5), 0);
	// The next mappings start exactly at 4 GiB, the first address that does not fit the chip's
	// 32-bit ring registers.
	hw_test::low_dma_set_next_window(0x100000000ull);
	EXPECT_TRUE(nimb::error_is(open(), nimb::POSIX_ENOMEM));
	EXPECT_EQ(dma_state.mapped, 0u);
	hw_test::low_dma_set_next_window(0x10000000);
}

TEST_F(rtl818x_bench, rings_stay_until_the_chip_is_seen_stopped) {
	ASSERT_EQ(probe(RTL8180, 5), 0);
	ASSERT_EQ(open(), 0);
	// While the chip will not stop, it may go on writing to the ring and its buffers. Freeing them
	// would let it overwrite memory that has since been put to other use, so close keeps them
	// mapped.
	model->never_stops = true;
	nimb::net_device_close(dev->netdev);
	EXPECT_NE(dma_state.mapped, 0u) << "what the chip may still write is kept";
	// A late write must still land in mapped memory, which the fault count confirms.
	EXPECT_TRUE(model->write_back(0x2000 | 64));
	EXPECT_EQ(model->dma_faults, 0u);
	// A second open is refused while the kept rings may still be in use.
	EXPECT_EQ(open(), nimb::make_error(nimb::POSIX_EBUSY, nimb::FILENO_rtl818x, 1));
	model->never_stops = false;
	// Now the chip can be seen to stop, so open succeeds, and after the close nothing from either
	// session may remain mapped.
	ASSERT_EQ(open(), 0);
	nimb::net_device_close(dev->netdev);
	EXPECT_EQ(dma_state.mapped, 0u);
}

} // namespace
