// What this build can do, as each component announces it: a name on the
// banner's "Features:" line and, for DHCP servers that choose by it, an
// option of the encapsulated space 175 in every request.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/table.h"

namespace nimb {

// A name printed on the banner's "Features:" line.
struct feature {
	const char* name;
};
TABLE_DECLARE(feature, features);

// Order keys of the banner's table.
#define FEATURE_KEY_DNS 01
#define FEATURE_KEY_HTTP 02
#define FEATURE_KEY_ISCSI 03
#define FEATURE_KEY_TFTP 04
#define FEATURE_KEY_SRP 05
#define FEATURE_KEY_VLAN 06
#define FEATURE_KEY_AOE 07
#define FEATURE_KEY_EFI 08
#define FEATURE_KEY_MENU 09

// What a built-in feature announces in option 175 of every request: a
// string of options of that space.
struct dhcp_feature {
	const uint8_t* data;
	size_t len;
};
TABLE_DECLARE(dhcp_feature, dhcp_features);

// Order keys of the DHCP table.
#define DHCP_FEATURE_KEY_VERSION 01
#define DHCP_FEATURE_KEY_DNS 02
#define DHCP_FEATURE_KEY_EFI 03
#define DHCP_FEATURE_KEY_HTTP 04
#define DHCP_FEATURE_KEY_ISCSI 05
#define DHCP_FEATURE_KEY_MENU 06
#define DHCP_FEATURE_KEY_TFTP 07
#define DHCP_FEATURE_KEY_SRP 08
#define DHCP_FEATURE_KEY_VLAN 09
#define DHCP_FEATURE_KEY_AOE 10

// Tags of the one-byte flags in space 175 (value 1 when present).
enum : uint8_t {
	DHCP_OWN_FEATURE_ISCSI = 0x11,
	DHCP_OWN_FEATURE_AOE = 0x12,
	DHCP_OWN_FEATURE_HTTP = 0x13,
	DHCP_OWN_FEATURE_TFTP = 0x15,
	DHCP_OWN_FEATURE_DNS = 0x17,
	DHCP_OWN_FEATURE_SRP = 0x1b,
	DHCP_OWN_FEATURE_EFI = 0x24,
	DHCP_OWN_FEATURE_VLAN = 0x26,
	DHCP_OWN_FEATURE_MENU = 0x27,
};

// A component's entry in both tables: its banner name and its flag.
#define FEATURE(name_text, key, dhcp_key, tag)                                                         \
	TABLE_ENTRY(features, key) feature feature_##key = { name_text };                              \
	constexpr uint8_t dhcp_feature_flag_##dhcp_key[] = { tag, 1, 1 };                               \
	TABLE_ENTRY(dhcp_features, dhcp_key) dhcp_feature dhcp_feature_##dhcp_key = {                  \
		dhcp_feature_flag_##dhcp_key, sizeof(dhcp_feature_flag_##dhcp_key),                     \
	}

} // namespace nimb
