// Components whose descriptions name their error class and file number
// carry them, so that users see the codes those descriptions give.
#include <gtest/gtest.h>

#include "core/file_number.h"

namespace {

// Checks the numeric layout of the file-number constants against a hand-written table. Each row
// pairs a constant with the class and number expected inside it, and the single test takes the
// constant apart by shifts and masks and compares the pieces. The component text serves just to
// label a failure. A row for the MCA bus shows the arithmetic: number 0x03 and class 2 give 0x03
// << 16 | 2 << 13 = 0x34000.
struct named_number {
	const char* component;
	uint32_t file_number;
	uint32_t cls;
	uint32_t number;
};

// Error numbers put the file number in bits 16-23 and the class in bits
// 13-15. Classes: 1 core, 2 driver, 3 network, 7 other.
const named_number named[] = {
	{ "legacy NIC wrapper", nimb::FILENO_legacy, 2, 0x25 },
	{ "EISA bus", nimb::FILENO_eisa, 2, 0x00 },
	{ "ISA bus", nimb::FILENO_isa, 2, 0x01 },
	{ "ISAPnP bus", nimb::FILENO_isapnp, 2, 0x02 },
	{ "MCA bus", nimb::FILENO_mca, 2, 0x03 },
	{ "NE2000 (ISA probe)", nimb::FILENO_ne, 2, 0x4c },
	{ "Atheros a/b/g driver", nimb::FILENO_ath11abg, 2, 0x50 },
	{ "network-device core", nimb::FILENO_netdevice, 3, 0x08 },
	{ "HTTP client", nimb::FILENO_http, 3, 0x0c },
	{ "DHCPv6 client", nimb::FILENO_dhcpv6, 3, 0x3b },
	{ "interface-management commands", nimb::FILENO_ifmgmt, 7, 0x0e },
	{ "802.11 device core and association", nimb::FILENO_net80211, 3, 0x1f },
	{ "wireless security framework", nimb::FILENO_wlan_sec, 3, 0x23 },
	{ "WPA key handshakes", nimb::FILENO_wpa, 3, 0x26 },
	{ "WPA pre-shared key negotiator", nimb::FILENO_wlan_psk, 3, 0x27 },
	{ "TKIP", nimb::FILENO_wlan_tkip, 3, 0x28 },
	{ "CCMP", nimb::FILENO_wlan_ccmp, 3, 0x29 },
	{ "wireless commands", nimb::FILENO_wlan_commands, 7, 0x19 },
	{ "InfiniBand core", nimb::FILENO_infiniband, 3, 0x13 },
	{ "datagram headers", nimb::FILENO_ib_headers, 3, 0x18 },
	{ "management datagrams and channels", nimb::FILENO_ib_mi, 3, 0x20 },
	{ "path records", nimb::FILENO_ib_pathrec, 3, 0x1c },
	{ "multicast groups", nimb::FILENO_ib_mcast, 3, 0x1d },
	{ "IP over InfiniBand", nimb::FILENO_ipoib, 2, 0x47 },
	{ "communication manager", nimb::FILENO_ib_cm, 3, 0x1e },
	{ "reliable-connection transport", nimb::FILENO_ib_cmrc, 3, 0x21 },
	{ "SRP initiator", nimb::FILENO_srp, 2, 0x75 },
	{ "SRP over InfiniBand", nimb::FILENO_ib_srp, 3, 0x22 },
	{ "Atheros 802.11n driver", nimb::FILENO_ath11n, 2, 0x5f },
	{ "NetXtreme II board set-up and initialisation", nimb::FILENO_bnx2, 2, 0x21 },
	{ "IBA7220 adapter", nimb::FILENO_iba7220, 2, 0x73 },
	{ "IBA7322 adapter", nimb::FILENO_iba7322, 2, 0x76 },
	{ "ConnectX adapters", nimb::FILENO_connectx, 2, 0x72 },
};

TEST(file_numbers, named_components_carry_their_class_and_number) {
	for (const named_number& n : named) {
		// The expectations below do not name the row, so the trace adds the component to a
		// failure; the loop then goes on to the remaining rows.
		SCOPED_TRACE(n.component);
		// No mask here, so a stray bit above bit 23 fails too.
		EXPECT_EQ(n.file_number >> 16, n.number);
		// The shift binds tighter than the mask: 0x34000 >> 13 is 0x1a, and 0x1a & 7 is 2.
		EXPECT_EQ(n.file_number >> 13 & 7, n.cls);
		// The low 13 bits must be clear in the constant itself.
		EXPECT_EQ(n.file_number & 0x1fff, 0u);
	}
}

} // namespace
