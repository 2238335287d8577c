// Stands in for IPoIB until the InfiniBand stack is built: its link
// layer (Ethernet framing, an address that only names the port) and its
// cache discarder, which has no peer cache to trim while no InfiniBand
// device exists.
#include "core/heap.h"
#include "net/byteorder.h"
#include "net/ethernet.h"
#include "net/netdevice.h"

namespace nimb {

namespace {

// The port GUID's bytes 3 and 4 are left out of the 6-byte name.
void ipoib_init_addr(const void* hw_addr, void* ll_addr) {
	const auto* guid = static_cast<const uint8_t*>(hw_addr);
	auto* mac = static_cast<uint8_t*>(ll_addr);
	mac[0] = guid[0];
	mac[1] = guid[1];
	mac[2] = guid[2];
	mac[3] = guid[5];
	mac[4] = guid[6];
	mac[5] = guid[7];
}

unsigned int ipoib_cache_discard() { return 0; }

} // namespace

TABLE_ENTRY(link_layer_protocols, LL_PROTOCOL_KEY_IPOIB) link_layer_protocol ipoib_protocol = {
	"IPoIB",
	eth_push,
	eth_pull,
	ipoib_init_addr,
	ethernet_format_address,
	eth_mc_hash,
	eth_eth_addr,
	eth_eui64,
	htons(1),
	8,
	6,
	ETH_HLEN,
	LL_NAME_ONLY,
};

TABLE_ENTRY(cache_discarders, DISCARD_KEY_IPOIB) cache_discarder ipoib_discarder = { ipoib_cache_discard, 0 };

} // namespace nimb
