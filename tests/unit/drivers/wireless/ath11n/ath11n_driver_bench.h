// The bench of the Atheros 802.11n driver core and data path: the
// frame-carrying chip model as an AR9280 (AR9002 family, default EEPROM
// layout) or an AR9300 (AR9003 family), probed by the PCI driver on the
// fake bus with 32-bit DMA, opened on channel 1 and joined (without a key)
// to a BSSID so that data frames go up whole.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/errno.h"
#include "drivers/bus/pci.h"
#include "drivers/wireless/ath11n/ath11n.h"
#include "drivers/wireless/ath11n/ath11n_eeprom_images.h"
#include "drivers/wireless/ath11n/ath11n_model.h"
#include "harness/hw_fixture.h"
#include "harness/low_dma.h"
#include "harness/wlan_fixture.h"
#include "net/netdevice.h"
#include "net/wireless/net80211.h"
#include "platform/host/host_clock.h"

namespace hw_test {

inline const uint8_t ATH11N_STATION[6] = { 0x00, 0x03, 0x7f, 0x0b, 0xc0, 0x07 };
inline const uint8_t ATH11N_BSSID[6] = { 0x02, 0x00, 0x00, 0x00, 0x0a, 0x01 };

// The two families the bench builds.
enum class ath11n_family_kind { ar9280, ar9300 };
inline const char* family_name(ath11n_family_kind k) { return k == ath11n_family_kind::ar9280 ? "AR9280" : "AR9300"; }
inline constexpr ath11n_family_kind ATH11N_FAMILIES[] = { ath11n_family_kind::ar9280, ath11n_family_kind::ar9300 };

class ath11n_driver_bench : public hw_fixture {
protected:
	void SetUp() override {
		hw_fixture::SetUp();
		low_dma_device_init(&dma, &dma_state);
	}
	void TearDown() override {
		remove();
		hw_fixture::TearDown();
	}

	int probe(ath11n_family_kind kind) {
		bool ar9300 = kind == ath11n_family_kind::ar9300;
		model = std::make_unique<ath11n_model>(ar9300 ? ath11n_chip_ar9300() : ath11n_chip_ar9280());
		model->set_tracing(false);
		model->eeprom_words = ar9300 ? ath11n_board_ar9300(ATH11N_STATION) : ath11n_board_ar9280(ATH11N_STATION);
		model->plug_pci(ar9300 ? 0x0030 : 0x0029, 0, nimb::PCI_BUSDEVFN(0, 0, 9, 0));
		return probe_wlan(pci, model->fn->busdevfn, dma, nimb::ath11n_pci_probe, &dev);
	}
	int open() { return open_wlan(dev); }
	// Probed, opened and joined.
	void up(ath11n_family_kind kind) {
		ASSERT_EQ(probe(kind), 0);
		ASSERT_EQ(open(), 0);
		std::memcpy(dev->bssid, ATH11N_BSSID, 6);
		dev->state |= nimb::WLAN_ASSOCIATED;
	}
	void remove() {
		if (dev) {
			drop_received(dev->netdev);
			if (nimb::netdev_is_open(dev->netdev))
				nimb::net_device_close(dev->netdev);
			nimb::ath11n_pci_remove(&pci);
			dev = nullptr;
		}
		if (model) {
			EXPECT_EQ(model->dma_faults, 0u) << "the chip reached memory it did not own";
			for (const std::string& v : model->violations)
				ADD_FAILURE() << v;
		}
		model.reset();
		EXPECT_EQ(dma_state.mapped, 0u) << "DMA memory left mapped";
		nimb::host_pci_reset();
	}

	nimb::ath11n_softc* sc() { return static_cast<nimb::ath11n_softc*>(dev->priv); }
	nimb::ath_hw_context* hw() { return sc()->sc_ah; }
	bool ar9003() { return nimb::ath11n_is_ar9003(hw()); }
	void poll() { dev->op->poll(dev); }

	// A data frame from the access point to the station, numbered n.
	static std::vector<uint8_t> data_frame(unsigned int n, size_t length = 100) {
		return wlan_data_frame(ATH11N_STATION, ATH11N_BSSID, n, length);
	}

	// The nine AR5416 receive status words (descriptor words 4-12) of a
	// frame: word 4 the rate in its top byte, word 5 the data length
	// (bits 0-11), word 7 the antenna (bits 8-15), word 12 the done bit
	// (bit 0) and the error bits the row gives (frame OK is bit 1).
	static std::vector<uint32_t> status(uint32_t datalen, uint32_t word12, uint32_t rate = 0x1b,
		uint32_t antenna = 0) {
		return { 30u | rate << 24, datalen & 0xfff, 0, antenna << 8, 0, 0, 0, 0, word12 };
	}
	// As the chip writes it: the nine words below 0x1c0; from 0x1c0 the
	// twelve in-buffer words, word 0 = vendor 0x168c, receive, 12 words.
	std::vector<uint32_t> in_chip_layout(const std::vector<uint32_t>& nine, uint32_t word0 = 0x168c000c) {
		if (!ar9003())
			return nine;
		std::vector<uint32_t> w = { word0 };
		w.insert(w.end(), nine.begin(), nine.end());
		w.push_back(0);
		w.push_back(0);
		return w;
	}
	// Puts a frame's bytes where the chip's next receive goes (the first
	// buffer of the driver's list, behind the in-buffer status), so that a
	// raw status written next describes a real frame.
	void stage_frame(const std::vector<uint8_t>& frame) {
		nimb::ath11n_buf* bf = list_first_entry(&sc()->rxbuf, nimb::ath11n_buf, list);
		ASSERT_NE(bf, nullptr);
		auto* at = static_cast<uint8_t*>(bf->bf_mpdu->data) + hw()->caps.rx_status_len;
		std::memcpy(at, frame.data(), frame.size());
	}

	// A frame of `length` bytes from the station to the access point, with
	// this first frame-control byte.
	static std::vector<uint8_t> frame_to_ap(uint8_t fc0 = 0x08, size_t length = 100) {
		std::vector<uint8_t> f(length, 0x33);
		f[0] = fc0;
		f[1] = 0x01;
		std::memcpy(&f[4], ATH11N_BSSID, 6);
		std::memcpy(&f[10], ATH11N_STATION, 6);
		std::memcpy(&f[16], ATH11N_BSSID, 6);
		return f;
	}
	// Buffers on the transmit queue (in flight or stale).
	size_t queued_buffers() {
		size_t n = 0;
		list_for_each_entry(bf, &sc()->txq.axq_q, nimb::ath11n_buf, list) n++;
		return n;
	}

	uint32_t errors(uint32_t posix, bool tx = false) {
		return posix_errors(tx ? dev->netdev->tx_stats : dev->netdev->rx_stats, posix);
	}
	size_t received() { return drop_received(dev->netdev); }

	std::unique_ptr<ath11n_model> model;
	nimb::pci_device pci{};
	nimb::wlan_device* dev = nullptr;
};

} // namespace hw_test
