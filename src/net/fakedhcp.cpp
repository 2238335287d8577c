// Packets made from the settings, for the PXE base code we give to the
// images we start: the discover we would send, the acknowledgement our
// settings amount to, and the boot server's reply.
#include "core/settings.h"
#include "core/heap.h"
#include "net/dhcp.h"
#include "net/dhcppkt.h"
#include "net/fakedhcp.h"
#include "net/netdevice.h"

namespace nimb {

// Tags 0 and 255 are left out because DHCP uses them as pad and end. A sub-option's tag carries
// the outer option in its upper byte: sub-option 6 of 43 is 43 * 256 + 6 = 11014. In the inner
// pass encap is not zero, so the recursion goes one level deep.
int fake_dhcp_copy_settings(dhcp_packet* pkt, settings_block* settings, unsigned int encap) {
	for (unsigned int inner = 1; inner <= 254; inner++) {
		unsigned int tag = encap << 8 | inner;
		if (!encap && (inner == 43 || inner == 175)) {
			int rc = fake_dhcp_copy_settings(pkt, settings, inner);
			if (rc != 0)
				return rc;
			continue;
		}
		setting s = { nullptr, nullptr, nullptr, tag, nullptr };
		void* data = nullptr;
		int len = settings_fetch_raw_copy(settings, &s, &data);
		if (len >= 0 && data) {
			int rc = dhcp_packet_store(pkt, tag, data, static_cast<size_t>(len));
			// Freed before the result is looked at, so that a failed store does not leak the copy.
			free(data);
			if (rc != 0)
				return rc;
		}
	}
	return 0;
}

int fake_dhcp_create_discover(net_device* netdev, void* data, size_t max_len) {
	dhcp_packet pkt = {};
	return dhcp_create_request(&pkt, netdev, DHCPDISCOVER, dhcp_last_xid, in_addr{}, data, max_len);
}

int fake_dhcp_create_ack(net_device* netdev, void* data, size_t max_len) {
	dhcp_packet pkt = {};
	int rc = dhcp_create_packet(&pkt, netdev, DHCPACK, dhcp_last_xid, nullptr, 0, data, max_len);
	if (rc == 0)
		rc = fake_dhcp_copy_settings(&pkt, nullptr, 0);
	// The device's own settings are stored after those of the whole tree.
	if (rc == 0)
		rc = fake_dhcp_copy_settings(&pkt, netdev_settings_block(netdev), 0);
	return rc;
}

// With neither block registered, the answer is the ordinary acknowledgement.
int fake_dhcp_create_pxebs_ack(net_device* netdev, void* data, size_t max_len) {
	settings_block* proxy = settings_find_by_name("proxydhcp");
	settings_block* pxebs = settings_find_by_name("pxebs");
	if (!proxy && !pxebs)
		return fake_dhcp_create_ack(netdev, data, max_len);
	dhcp_packet pkt = {};
	int rc = dhcp_create_packet(&pkt, netdev, DHCPACK, dhcp_last_xid, nullptr, 0, data, max_len);
	if (rc != 0)
		return rc;
	// The header pointer may be used only now that dhcp_create_packet has succeeded.
	const setting* ip = setting_find_by_name("ip");
	if (ip)
		settings_fetch_ipv4(netdev_settings_block(netdev), ip, &pkt.dhcphdr->ciaddr);
	// The proxy's options go in before the boot server's, and the first error ends the work.
	if (proxy && (rc = fake_dhcp_copy_settings(&pkt, proxy, 0)) != 0)
		return rc;
	if (pxebs)
		rc = fake_dhcp_copy_settings(&pkt, pxebs, 0);
	return rc;
}

} // namespace nimb
