// The EAPOL-Key receive path of the WPA handshake under arbitrary frames,
// through the EAPOL protocol on a joined device with a begun handshake.
// The first byte sets up: bit 0 an RSN (else a WPA) network, bit 1 the
// harness signs each frame with the KCK of the moment (so that frames get
// past the MIC check), bit 2 it also wraps each frame's key data with the
// KEK (so that the key data walks see unwrapped bytes), bit 3 a message 1
// goes first.  The rest is a list of frames from the EAPOL header on, each
// a 16-bit length and the bytes.  The heap must come back to where it was.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/device.h"
#include "core/heap.h"
#include "core/timer.h"
#include "crypto/aes.h"
#include "crypto/hmac.h"
#include "crypto/md5.h"
#include "crypto/rbg.h"
#include "crypto/sha1.h"
#include "net/eapol.h"
#include "net/netdevice.h"
#include "net/wireless/wpa.h"

namespace {

nimb::wlan_device* dev;
nimb::device parent;
nimb::wlan_wpa_ctx ctx;

int radio_transmit(nimb::wlan_device* d, nimb::io_buffer* iob) {
	nimb::wlan_tx_done(d, iob, 0, 0);
	return 0;
}
constexpr nimb::wlan_driver_operations radio_ops = { nullptr, nullptr, radio_transmit, nullptr, nullptr, nullptr };

const uint8_t AP[6] = { 0x02, 0, 0, 0, 0x0a, 0x01 };
const uint8_t RSN_IE[] = { 0x30, 0x14, 1, 0, 0, 0x0f, 0xac, 4, 1, 0, 0, 0x0f, 0xac, 4, 1, 0, 0, 0x0f, 0xac, 2, 0, 0 };
const uint8_t WPA_IE[] = { 0xdd, 0x16, 0, 0x50, 0xf2, 1, 1, 0, 0, 0x50, 0xf2, 2, 1, 0, 0, 0x50, 0xf2, 2, 1, 0, 0,
	0x50, 0xf2, 2 };

void sign(std::vector<uint8_t>& f) {
	if (f.size() < 99 || !(f[5] & 0x01))
		return;
	const nimb::digest_algorithm* d = (f[6] & 0x07) == 1 ? &nimb::md5_algorithm : &nimb::sha1_algorithm;
	std::memset(f.data() + 81, 0, 16);
	alignas(8) uint8_t c[nimb::DIGEST_MAX_CONTEXT_SIZE];
	uint8_t key[32] = {}, out[32];
	std::memcpy(key, ctx.ptk, 16);
	size_t keylen = 16;
	nimb::hmac_begin(d, c, key, &keylen);
	d->update(c, f.data(), f.size());
	nimb::hmac_end(d, c, key, &keylen, out);
	std::memcpy(f.data() + 81, out, 16);
}

// The key data (the bytes behind the descriptor) padded and wrapped, and
// the lengths set to match.
void wrap(std::vector<uint8_t>& f) {
	if (f.size() < 99)
		return;
	std::vector<uint8_t> plain(f.begin() + 99, f.end());
	while (plain.size() < 16 || plain.size() % 8)
		plain.push_back(0);
	if (plain.size() > 8 * 42)
		plain.resize(8 * 42);
	size_t n = plain.size() / 8;
	nimb::aes_context aes;
	if (nimb::aes_setkey(&aes, ctx.ptk + 16, 16) != 0)
		std::abort();
	std::vector<uint8_t> out(8 * (n + 1), 0xa6);
	std::memcpy(out.data() + 8, plain.data(), plain.size());
	for (size_t j = 0; j < 6; j++)
		for (size_t i = 1; i <= n; i++) {
			uint8_t b[16];
			std::memcpy(b, out.data(), 8);
			std::memcpy(b + 8, out.data() + 8 * i, 8);
			nimb::aes_encrypt(&aes, b, b, 16);
			std::memcpy(out.data(), b, 8);
			out[7] ^= static_cast<uint8_t>(n * j + i);
			std::memcpy(out.data() + 8 * i, b + 8, 8);
		}
	f.resize(99);
	f.insert(f.end(), out.begin(), out.end());
	f[97] = static_cast<uint8_t>(out.size() >> 8);
	f[98] = static_cast<uint8_t>(out.size());
	f[2] = static_cast<uint8_t>((f.size() - 4) >> 8);
	f[3] = static_cast<uint8_t>(f.size() - 4);
}

void deliver(const std::vector<uint8_t>& f) {
	// Exactly sized, so that any read past the frame is caught.
	nimb::io_buffer* iob = nimb::io_buffer_alloc(f.size());
	if (!iob)
		std::abort();
	if (!f.empty())
		std::memcpy(nimb::io_buffer_put(iob, f.size()), f.data(), f.size());
	(void)nimb::eapol_protocol.rx(iob, dev->netdev, dev->netdev->ll_addr, AP, 0);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
	nimb::heap_init();
	nimb::timer_source_select();
	nimb::rbg_startup();
	dev = nimb::wlan_device_alloc(0);
	dev->netdev->dev = &parent;
	static nimb::wlan_hw_caps hw;
	const uint8_t sta[6] = { 0x02, 0x57, 0x4c, 0, 0, 1 };
	std::memcpy(hw.hwaddr, sta, 6);
	hw.bands = 1;
	hw.channels[0].channel_nr = 1;
	hw.channels[0].center_freq = 2412;
	hw.nr_channels = 1;
	hw.rates[0][0] = 10;
	hw.nr_rates[0] = 1;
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
	bool rsn = setup & 1;

	dev->state = nimb::WLAN_NO_ASSOC;
	if (nimb::net_device_open(dev->netdev) != 0)
		std::abort();
	dev->rates[0] = 10;
	dev->nr_rates = 1;
	std::memcpy(dev->bssid, AP, 6);
	std::strcpy(dev->essid, "fuzz");
	dev->state = nimb::WLAN_PROBED | nimb::WLAN_AUTHENTICATED | nimb::WLAN_ASSOCIATED | nimb::WLAN_NO_ASSOC;
	auto* net = static_cast<nimb::wlan_network*>(nimb::malloc_zeroed(sizeof(nimb::wlan_network)));
	const uint8_t* ie = rsn ? RSN_IE : WPA_IE;
	size_t ie_len = rsn ? sizeof(RSN_IE) : sizeof(WPA_IE);
	net->beacon = nimb::io_buffer_alloc(36 + ie_len);
	std::memset(nimb::io_buffer_put(net->beacon, 36), 0, 36);
	std::memcpy(nimb::io_buffer_put(net->beacon, ie_len), ie, ie_len);
	std::memcpy(net->bssid, AP, 6);
	net->handshaking = nimb::WLAN_SECPROT_PSK;
	net->crypto = rsn ? nimb::WLAN_CRYPT_CCMP : nimb::WLAN_CRYPT_TKIP;
	dev->associating = net;
	const uint8_t pmk[32] = { 1, 2, 3 };
	if (nimb::wlan_wpa_make_ie(dev, &dev->rsn_ie) != 0 || nimb::wlan_wpa_begin(dev, &ctx, pmk, 32) != 0)
		std::abort();
	if (setup & 8) {
		std::vector<uint8_t> m1(99, 0);
		m1[0] = 1;
		m1[1] = 3;
		m1[3] = 95;
		m1[4] = rsn ? 2 : 254;
		m1[6] = static_cast<uint8_t>(0x88 | (rsn ? 2 : 1));
		m1[16] = 1;
		deliver(m1);
	}

	while (size >= 2) {
		size_t len = static_cast<size_t>(data[0] | (data[1] << 8)) % 1024;
		data += 2;
		size -= 2;
		if (len > size)
			len = size;
		std::vector<uint8_t> f(data, data + len);
		data += len;
		size -= len;
		if (setup & 4)
			wrap(f);
		if (setup & 2)
			sign(f);
		deliver(f);
		// A deauthentication restarts association; keep the device joined.
		dev->state |= nimb::WLAN_PROBED | nimb::WLAN_AUTHENTICATED | nimb::WLAN_ASSOCIATED;
	}
	nimb::wlan_wpa_end(dev);
	dev->state |= nimb::WLAN_WORKING;
	nimb::net_device_close(dev->netdev);
	nimb::free(dev->rsn_ie);
	dev->rsn_ie = nullptr;
	if (nimb::heap_free_bytes() != heap_before) {
		std::fprintf(stderr, "wpa_key_fuzz: heap not back where it started\n");
		std::abort();
	}
	return 0;
}
