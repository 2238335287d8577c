// Stands in for the 802.11 stack until the wireless stack is built:
// its link layer, for which no device exists, so nothing is ever
// associated, and its settings applicator, which has no device to apply to.
#include "core/errno.h"
#include "core/settings.h"
#include "net/byteorder.h"
#include "net/ethernet.h"
#include "net/netdevice.h"

namespace nimb {

FILE_NUMBER(FILENO_net80211);

namespace {

// A 24-byte data header and an 8-byte LLC/SNAP header.
constexpr uint8_t NET80211_HEADER_LEN = 32;

int net80211_push(net_device*, io_buffer*, const void*, const void*, uint16_t) { return ERR(ENETUNREACH); }

int net80211_pull(net_device*, io_buffer*, const void**, const void**, uint16_t*, unsigned int*) {
	return ERR(EINVAL);
}

int net80211_apply() { return 0; }

} // namespace

TABLE_ENTRY(link_layer_protocols, LL_PROTOCOL_KEY_NET80211) link_layer_protocol net80211_protocol = {
	"802.11",
	net80211_push,
	net80211_pull,
	eth_init_addr,
	ethernet_format_address,
	eth_mc_hash,
	eth_eth_addr,
	eth_eui64,
	htons(1),
	6,
	6,
	NET80211_HEADER_LEN,
	0,
};

TABLE_ENTRY(settings_applicators, APPLICATOR_KEY_NET80211) settings_applicator wlan_settings_applicator = {
	net80211_apply,
};

} // namespace nimb
