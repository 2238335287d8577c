// The DHCP packets the firmware's own PXE stack received before we ran:
// kept in three slots until the devices exist, then registered as the
// boot device's "dhcp" block and the root's "proxydhcp" and "pxebs".
#include "core/heap.h"
#include "core/init.h"
#include "core/settings.h"
#include "core/string.h"
#include "net/dhcppkt.h"
#include "net/fakedhcp.h"
#include "net/netdevice.h"

namespace nimb {

FILE_NUMBER(FILENO_cachedhcp);

namespace {

struct dhcp_cache_slot {
	const char* name;
	dhcp_packet* pkt;
};

constinit dhcp_cache_slot slots[DHCP_CACHE_SLOTS] = {
	{ "dhcp", nullptr },
	{ "proxydhcp", nullptr },
	{ "pxebs", nullptr },
};

void dhcp_cache_drop(unsigned int slot) {
	dhcppkt_put(slots[slot].pkt);
	slots[slot].pkt = nullptr;
}

dhcp_packet* dhcp_cache_make(const void* data, size_t len) {
	auto* pkt = static_cast<dhcp_packet*>(malloc_zeroed(sizeof(dhcp_packet) + len));
	if (!pkt)
		return nullptr;
	pkt->refcnt = refcount REFCOUNT_INIT(nullptr);
	memcpy(pkt + 1, data, len);
	dhcp_packet_init(pkt, pkt + 1, len);
	return pkt;
}

} // namespace

int dhcp_cache_store(unsigned int slot, const void* data, size_t len) {
	if (slot >= DHCP_CACHE_SLOTS)
		return ERR(EINVAL, 1);
	dhcp_cache_drop(slot);
	// As strict as a packet off the wire: an option that runs past the
	// end means a packet that cannot be trusted.
	if (len < sizeof(dhcp_header) ||
	    !dhcp_options_whole(static_cast<const uint8_t*>(data) + sizeof(dhcp_header), len - sizeof(dhcp_header)))
		return ERR(EINVAL, 2);
	dhcp_packet* pkt = dhcp_cache_make(data, len);
	if (!pkt)
		return ERR(ENOMEM);
	size_t used = dhcppkt_len(pkt);
	if (used < len) {
		dhcp_packet* trimmed = dhcp_cache_make(data, used);
		if (trimmed) {
			dhcppkt_put(pkt);
			pkt = trimmed;
		}
	}
	for (unsigned int i = 0; i < DHCP_CACHE_SLOTS; i++) {
		dhcp_packet* other = slots[i].pkt;
		if (other && other->options.len == pkt->options.len &&
		    memcmp(other->dhcphdr, pkt->dhcphdr, dhcppkt_len(pkt)) == 0) {
			dhcppkt_put(pkt);
			return ERR(EEXIST);
		}
	}
	slots[slot].pkt = pkt;
	return 0;
}

dhcp_packet* dhcp_cache_peek(unsigned int slot) { return slot < DHCP_CACHE_SLOTS ? slots[slot].pkt : nullptr; }

int dhcp_cache_apply(unsigned int slot, net_device* netdev) {
	dhcp_packet* pkt = dhcp_cache_peek(slot);
	if (!pkt)
		return 0;
	settings_block* parent = nullptr;
	if (netdev) {
		size_t len = netdev->ll_protocol->ll_addr_len;
		if (len > sizeof(pkt->dhcphdr->chaddr) || memcmp(pkt->dhcphdr->chaddr, netdev->ll_addr, len) != 0)
			return 0;
		parent = netdev_settings_block(netdev);
	}
	int rc = settings_block_register(&pkt->settings, parent, slots[slot].name);
	if (rc != 0)
		return rc;
	// The tree holds it now.
	dhcp_cache_drop(slot);
	return 0;
}

int dhcp_cache_probe(net_device* netdev) {
	dhcp_cache_apply(DHCP_CACHE_DHCP, netdev);
	return 0;
}

void dhcp_cache_startup() {
	dhcp_cache_apply(DHCP_CACHE_PROXYDHCP, nullptr);
	dhcp_cache_apply(DHCP_CACHE_PXEBS, nullptr);
	for (unsigned int i = 0; i < DHCP_CACHE_SLOTS; i++)
		dhcp_cache_drop(i);
}

TABLE_ENTRY(netdev_observers, NETDEV_OBSERVER_KEY_CACHEDHCP) netdev_observer dhcp_cache_observer = {
	"cachedhcp", dhcp_cache_probe, nullptr, nullptr,
};
TABLE_ENTRY(startup_steps, STARTUP_KEY_CACHEDHCP) startup_step dhcp_cache_step = {
	"cachedhcp", dhcp_cache_startup, nullptr,
};

} // namespace nimb
