// The 802.11 receive path and the element walks under arbitrary frames: the
// first byte sets up the device (a key installed, management frames kept
// for a scan, frames with an FCS), the rest is a list of frames (a 16-bit
// length and the bytes) handed to wlan_rx in turn on a joined device.
// Every frame is also walked as a beacon (elements, security detection)
// and what a scan kept is consumed by a scan step.  The heap must come back
// to where it was after each input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/device.h"
#include "core/heap.h"
#include "core/timer.h"
#include "net/wireless/net80211.h"

namespace {

nimb::wlan_device* dev;
nimb::device parent;

int fake_init(nimb::wlan_cipher*, const void*, int, const void*) { return 0; }
nimb::io_buffer* fake_copy(nimb::wlan_cipher*, nimb::io_buffer* in) {
	size_t len = nimb::io_buffer_length(in);
	nimb::io_buffer* out = nimb::io_buffer_alloc(len ? len : 1);
	if (!out)
		return nullptr;
	std::memcpy(nimb::io_buffer_put(out, len), in->data, len);
	if (len >= 2)
		static_cast<uint8_t*>(out->data)[1] ^= 0x40;
	return out;
}
TABLE_ENTRY(wlan_ciphers, 90) nimb::wlan_cipher fuzz_cipher = {
	nimb::WLAN_CRYPT_CCMP, fake_init, fake_copy, fake_copy, 0, nullptr,
};

int radio_transmit(nimb::wlan_device* d, nimb::io_buffer* iob) {
	nimb::wlan_tx_done(d, iob, 0, 0);
	return 0;
}
constexpr nimb::wlan_driver_operations radio_ops = { nullptr, nullptr, radio_transmit, nullptr, nullptr, nullptr };

const uint8_t AP[6] = { 0x02, 0, 0, 0, 0x0a, 0x01 };

void drain() {
	while (nimb::io_buffer* iob = nimb::net_device_receive_dequeue(dev->netdev))
		nimb::io_buffer_free(iob);
	while (nimb::io_buffer* iob = nimb::wlan_mgmt_dequeue(dev, nullptr))
		nimb::io_buffer_free(iob);
	for (auto& slot : dev->frags) {
		for (auto*& iob : slot.iob) {
			nimb::io_buffer_free(iob);
			iob = nullptr;
		}
		slot.in_use = 0;
	}
	nimb::wlan_rc_free(dev->rctl);
	dev->rctl = nullptr;
	nimb::free(dev->rsn_ie);
	dev->rsn_ie = nullptr;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
	nimb::heap_init();
	nimb::timer_source_select();
	dev = nimb::wlan_device_alloc(0);
	dev->netdev->dev = &parent;
	static nimb::wlan_hw_caps hw;
	const uint8_t sta[6] = { 0x02, 0x57, 0x4c, 0, 0, 1 };
	std::memcpy(hw.hwaddr, sta, 6);
	hw.bands = 1;
	for (int i = 0; i < 14; i++) {
		hw.channels[i].channel_nr = static_cast<uint8_t>(i + 1);
		hw.channels[i].center_freq = static_cast<uint16_t>(i == 13 ? 2484 : 2412 + 5 * i);
	}
	hw.nr_channels = 14;
	const uint16_t rates[] = { 10, 20, 55, 110, 60, 90, 120, 180, 240, 360, 480, 540 };
	std::memcpy(hw.rates[0], rates, sizeof(rates));
	hw.nr_rates[0] = 12;
	if (nimb::wlan_device_register(dev, &radio_ops, &hw) != 0)
		std::abort();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
	if (size < 1)
		return 0;
	size_t heap_before = nimb::heap_free_bytes();
	uint8_t setup = data[0];
	data++;
	size--;

	dev->state = nimb::WLAN_NO_ASSOC;
	if (nimb::net_device_open(dev->netdev) != 0)
		std::abort();
	dev->hw->flags = (setup & 4) ? nimb::WLAN_HW_RX_HAS_FCS : 0;
	dev->nr_channels = 0;
	nimb::wlan_add_channels(dev, 1, 14, 20);
	dev->channel = 0;
	dev->rates[0] = 10;
	dev->nr_rates = 1;
	dev->rate = 0;
	dev->last_rx_seq = 0xffff;
	std::memcpy(dev->bssid, AP, 6);
	dev->state = nimb::WLAN_PROBED | nimb::WLAN_AUTHENTICATED | nimb::WLAN_ASSOCIATED | nimb::WLAN_CRYPTO_SYNCED;
	if (setup & 1) {
		// The fuzz cipher itself (installing by type would take the real
		// CCMP, whose MIC no fuzzed frame passes).
		auto* c = static_cast<nimb::wlan_cipher*>(nimb::malloc_zeroed(sizeof(nimb::wlan_cipher)));
		if (!c)
			std::abort();
		*c = fuzz_cipher;
		dev->crypto = c;
	}
	if (setup & 8)
		dev->rctl = nimb::wlan_rc_init(dev);
	nimb::wlan_probe_ctx* ctx = (setup & 2) ? nimb::wlan_probe_start(dev, (setup & 16) ? "net" : "", 0) : nullptr;

	while (size >= 2) {
		size_t len = static_cast<size_t>(data[0] | (data[1] << 8)) % 2400;
		data += 2;
		size -= 2;
		if (len > size)
			len = size;
		// Exactly sized copies, so that any read past a frame is caught.
		auto* copy = static_cast<uint8_t*>(std::malloc(len ? len : 1));
		std::memcpy(copy, data, len);
		nimb::wlan_process_ie(dev, copy, copy + len);
		if (len >= nimb::WLAN_BEACON_IE_OFFSET)
			nimb::wlan_process_ie(dev, copy + nimb::WLAN_BEACON_IE_OFFSET, copy + len);
		(void)nimb::wlan_find_ie(copy, copy + len, len ? copy[0] : 0);
		int is_rsn, secprot, crypt;
		const uint8_t* body_end;
		if (const uint8_t* body = nimb::wlan_sec_find_ie(copy, copy + len, &is_rsn, &body_end))
			(void)nimb::wlan_sec_detect_ie(is_rsn, body, body_end, &secprot, &crypt);
		std::free(copy);

		nimb::io_buffer* iob = nimb::io_buffer_alloc(len);
		if (!iob)
			std::abort();
		std::memcpy(nimb::io_buffer_put(iob, len), data, len);
		(void)nimb::wlan_sec_detect(iob, &secprot, &crypt);
		nimb::wlan_rx(dev, iob, -40, 10);
		data += len;
		size -= len;
		if (ctx)
			(void)nimb::wlan_probe_step(ctx);
		// A teardown restarts association; keep the device joined.
		dev->state |= nimb::WLAN_PROBED | nimb::WLAN_AUTHENTICATED | nimb::WLAN_ASSOCIATED;
	}
	nimb::wlan_network_list_free(nimb::wlan_probe_finish_all(ctx));
	drain();
	dev->state |= nimb::WLAN_WORKING;
	nimb::net_device_close(dev->netdev);
	drain();
	if (nimb::heap_free_bytes() != heap_before) {
		std::fprintf(stderr, "wlan_rx_fuzz: heap not back where it started\n");
		std::abort();
	}
	return 0;
}
