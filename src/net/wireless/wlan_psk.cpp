// The pre-shared key negotiator: the "key" passphrase and the network's
// name give the pairwise master key, and the WPA handshake does the rest.
#include "core/settings.h"
#include "core/string.h"
#include "crypto/pbkdf2.h"
#include "crypto/wipe.h"
#include "net/wireless/wpa.h"

namespace nimb {

FILE_NUMBER(FILENO_wlan_psk);

namespace {

constexpr size_t PASSPHRASE_MAX = 64;

wlan_wpa_ctx* psk_ctx(wlan_device* dev) { return static_cast<wlan_wpa_ctx*>(dev->handshaker->priv); }

int wlan_psk_init(wlan_device* dev) { return wlan_wpa_make_ie(dev, &dev->rsn_ie); }

int wlan_psk_start(wlan_device* dev) {
	char pass[PASSPHRASE_MAX + 1];
	memset(pass, 0, sizeof(pass));
	const setting* s = setting_find_by_name("key");
	int len = s ? settings_fetch_string(netdev_settings_block(dev->netdev), s, pass, sizeof(pass)) : -1;
	// A passphrase longer than the buffer is refused rather than cut:
	// a shortened one could only fail later, and less clearly.
	if (len > static_cast<int>(PASSPHRASE_MAX)) {
		memory_wipe(pass);
		wlan_deauthenticate(dev, ERR(EINVAL));
		return ERR(EINVAL);
	}
	if (len <= 0 || !pass[0]) {
		wlan_deauthenticate(dev, ERR(EACCES));
		return ERR(EACCES);
	}
	uint8_t pmk[32];
	sha1_pbkdf2(pass, strlen(pass), dev->essid, strlen(dev->essid), 4096, pmk, sizeof(pmk));
	memory_wipe(pass);
	int rc = wlan_wpa_begin(dev, psk_ctx(dev), pmk, sizeof(pmk));
	memory_wipe(pmk);
	return rc;
}

int wlan_psk_step(wlan_device* dev) { return psk_ctx(dev)->state == WLAN_WPA_READY ? 1 : 0; }

int wlan_psk_change_key(wlan_device*) { return 0; }

void wlan_psk_stop(wlan_device* dev) { wlan_wpa_end(dev); }

} // namespace

TABLE_ENTRY(wlan_key_negotiators, WLAN_NEGOTIATOR_KEY_PSK) wlan_key_negotiator wlan_psk_negotiator = {
	WLAN_SECPROT_PSK, wlan_psk_init, wlan_psk_start, wlan_psk_step, wlan_psk_change_key, wlan_psk_stop,
	sizeof(wlan_wpa_ctx), 0, nullptr,
};

} // namespace nimb
