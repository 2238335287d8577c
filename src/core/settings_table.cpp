// The predefined settings, in table order.  Each group has its own order
// key, so that the component a group belongs to can take it over.
#include "core/setting_types.h"
#include "core/settings.h"

namespace nimb {

// Defines the rows that link each setting's name to its type, tag and scope, gathered into one
// table in order-key order. A lookup walks the table from the start and stops at the first match,
// so row order matters wherever a name occurs twice. A tag of 0 means the setting has no numeric
// option and is told apart by name. The scope is compared by address, which keeps equal numbers
// from different option spaces apart.
NIMB_TABLE_ATTRIBUTES(settings, SETTING_KEY_NETDEV) constinit const setting netdev_settings[] = {
	{ "busid", "Bus ID", &setting_type_hex, 0, nullptr },
	{ "busloc", "Bus location", &setting_type_uint32, 0, nullptr },
	{ "bustype", "Bus type", &setting_type_string, 0, nullptr },
	{ "chip", "Chip", &setting_type_string, 0, nullptr },
	{ "hwaddr", "Hardware address", &setting_type_hex, 0, nullptr },
	{ "ifname", "Interface name", &setting_type_string, 0, nullptr },
	{ "mac", "MAC address", &setting_type_hex, 0, nullptr },
	{ "mtu", "MTU", &setting_type_int16, 26, nullptr },
};

// None of these has a tag, so no option number stands for them and the name alone identifies each
// one.
NIMB_TABLE_ATTRIBUTES(settings, SETTING_KEY_NET80211) constinit const setting net80211_settings[] = {
	{ "active-scan", "Actively scan for wireless networks", &setting_type_int8, 0, nullptr },
	{ "key", "Wireless encryption key", &setting_type_string, 0, nullptr },
	{ "ssid", "Wireless SSID", &setting_type_string, 0, nullptr },
};

// Plain numbers are top-level DHCP options, while setting_tag(175, 2) is encapsulated: (175 << 8)
// | 2 = 0xaf02, option 2 inside option 175.
NIMB_TABLE_ATTRIBUTES(settings, SETTING_KEY_IPV4) constinit const setting ipv4_settings[] = {
	{ "gateway", "Default gateway", &setting_type_ipv4, 3, nullptr },
	{ "ip", "IP address", &setting_type_ipv4, setting_tag(175, 2), nullptr },
	{ "netmask", "Subnet mask", &setting_type_ipv4, 1, nullptr },
};

NIMB_TABLE_ATTRIBUTES(settings, SETTING_KEY_IPV4_EXTRA) constinit const setting ipv4_extra_settings[] = {
	{ "dns", "DNS server", &setting_type_ipv4, 6, nullptr },
};

NIMB_TABLE_ATTRIBUTES(settings, SETTING_KEY_IPV6) constinit const setting ipv6_settings[] = {
	{ "gateway6", "IPv6 gateway", &setting_type_ipv6, 0, &ipv6_scope },
	{ "ip6", "IPv6 address", &setting_type_ipv6, 0, &ipv6_scope },
	{ "len6", "IPv6 prefix length", &setting_type_int8, 0, &ipv6_scope },
};

// Both rows share a name, so a search by name alone yields the DHCPv6 one, tag 23. The other is (8
// << 8) | 25 = 0x0819 in the NDP scope; swapping the rows would change what plain "dns6" means.
NIMB_TABLE_ATTRIBUTES(settings, SETTING_KEY_IPV6_EXTRA) constinit const setting ipv6_extra_settings[] = {
	{ "dns6", "DNS server", &setting_type_ipv6, 23, &dhcpv6_scope },
	{ "dns6", "DNS server", &setting_type_ipv6, setting_tag(8, 25), &ndp_scope },
};

// The three "dnssl" rows differ only in tag and scope. The unscoped row with tag 119 comes first
// and so wins a search by name.
NIMB_TABLE_ATTRIBUTES(settings, SETTING_KEY_DNS) constinit const setting dns_settings[] = {
	{ "dnssl", "DNS search list", &setting_type_dnssl, 119, nullptr },
	{ "dnssl", "DNS search list", &setting_type_dnssl, setting_tag(8, 31), &ndp_scope },
	{ "dnssl", "DNS search list", &setting_type_dnssl, 24, &dhcpv6_scope },
	{ "domain", "DNS domain", &setting_type_string, 15, nullptr },
};

// Key 08 is no valid octal number, so the order keys work only as text for the table macros, not
// in arithmetic.
NIMB_TABLE_ATTRIBUTES(settings, SETTING_KEY_BOOT) constinit const setting boot_settings[] = {
	{ "filename", "Boot filename", &setting_type_string, 67, nullptr },
	{ "filename", "Boot filename", &setting_type_string, 59, &dhcpv6_scope },
	{ "next-server", "TFTP server", &setting_type_ipv4, setting_tag(175, 3), nullptr },
	{ "root-path", "SAN root path", &setting_type_string, 17, nullptr },
	{ "san-filename", "SAN filename", &setting_type_string, setting_tag(175, 188), nullptr },
};

// The drive number is unsigned so that a value such as 0x80 reads as 128; as int8 it would be
// -128.
NIMB_TABLE_ATTRIBUTES(settings, SETTING_KEY_SANBOOT) constinit const setting sanboot_settings[] = {
	{ "initiator-iqn", "iSCSI initiator name", &setting_type_string, 203, nullptr },
	{ "keep-san", "Preserve SAN connection", &setting_type_int8, setting_tag(175, 8), nullptr },
	{ "san-drive", "SAN drive number", &setting_type_uint8, setting_tag(175, 189), nullptr },
	{ "san-retries", "SAN retry count", &setting_type_int8, setting_tag(175, 187), nullptr },
	{ "skip-san-boot", "Do not boot from SAN device", &setting_type_int8, setting_tag(175, 9), nullptr },
};

NIMB_TABLE_ATTRIBUTES(settings, SETTING_KEY_HOST) constinit const setting host_settings[] = {
	{ "hostname", "Host name", &setting_type_string, 12, nullptr },
};

// These tags pack type, offset and length for the SMBIOS block, with instance 0 in the top byte.
// For "uuid", 0x010810 means type 1, offset 8, 16 bytes, and its UUID type is what triggers the
// byte swapping there. Length 0, as in "asset", takes the byte at offset 8 of type 3 as a string
// index.
NIMB_TABLE_ATTRIBUTES(settings, SETTING_KEY_SMBIOS) constinit const setting smbios_settings[] = {
	{ "uuid", "UUID", &setting_type_uuid, setting_tag(1, 8, 16), &smbios_scope },
	{ "asset", "Asset tag", &setting_type_string, setting_tag(3, 8, 0), &smbios_scope },
	{ "board-serial", "Base board serial", &setting_type_string, setting_tag(2, 7, 0), &smbios_scope },
	{ "manufacturer", "Manufacturer", &setting_type_string, setting_tag(1, 4, 0), &smbios_scope },
	{ "product", "Product name", &setting_type_string, setting_tag(1, 5, 0), &smbios_scope },
	{ "serial", "Serial number", &setting_type_string, setting_tag(1, 7, 0), &smbios_scope },
};

NIMB_TABLE_ATTRIBUTES(settings, SETTING_KEY_CLIENT_ID) constinit const setting client_id_settings[] = {
	{ "user-class", "DHCP user class", &setting_type_string, 77, nullptr },
	{ "vendor-class", "DHCP vendor class", &setting_type_string, 60, nullptr },
};

NIMB_TABLE_ATTRIBUTES(settings, SETTING_KEY_AUTH) constinit const setting auth_settings[] = {
	{ "password", "Password", &setting_type_string, setting_tag(175, 191), nullptr },
	{ "username", "User name", &setting_type_string, setting_tag(175, 190), nullptr },
	{ "reverse-password", "Reverse password", &setting_type_string, setting_tag(175, 193), nullptr },
	{ "reverse-username", "Reverse user name", &setting_type_string, setting_tag(175, 192), nullptr },
};

// Rows must stay in the order of the GENERAL_ enumerators, since other code indexes this array:
// setting_priority is the address of element GENERAL_PRIORITY, which is 5. A new row needs its
// enumerator at the same position. One row too many fails to compile, but swapped rows do not.
NIMB_TABLE_ATTRIBUTES(settings, SETTING_KEY_GENERAL) constinit const setting general_settings[GENERAL_COUNT] = {
	{ "buildarch", "Build architecture", &setting_type_string, 0, &builtin_scope },
	{ "dhcp-server", "DHCP server", &setting_type_ipv4, 54, nullptr },
	{ "errno", "Last error", &setting_type_uint32, 0, &builtin_scope },
	{ "keymap", "Keyboard map", &setting_type_string, 0, nullptr },
	{ "platform", "Platform", &setting_type_string, 0, &builtin_scope },
	{ "priority", "Settings priority", &setting_type_int8, setting_tag(175, 1), nullptr },
	{ "scriptlet", "Boot scriptlet", &setting_type_string, setting_tag(175, 81), nullptr },
	{ "unixtime", "Seconds since the Epoch", &setting_type_uint32, 0, &builtin_scope },
	{ "version", "Version", &setting_type_string, 0, &builtin_scope },
};

} // namespace nimb
