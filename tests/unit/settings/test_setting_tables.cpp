// The link-time tables of settings, setting types and built-in settings,
// transcribed in their order, and the values of the "builtin" block.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "shell/exec.h"
#include "core/builtin_settings.h"
#include "settings_fixture.h"

using namespace nimb;

namespace {

// "errno" as "show" prints it: "0x0" until a command has failed.
std::string last_error_text() {
	char text[16];
	snprintf(text, sizeof(text), "%#x", nimb::command_last_error());
	// The "#" flag adds no prefix to zero, so printf gives "0" where the uint32 setting type gives
	// "0x0".
	return text[0] == '0' && text[1] == '\0' ? "0x0" : text;
}

class setting_tables : public settings_test::fixture {};

// 0x100 marks a part as absent, since it is one more than a byte can hold. A zero therefore stays
// a real part: tag(1, 4) is 0x104, but tag(1, 4, 0) is 0x10400. tag(175, 2) is 0xaf02, the same
// number the name parser makes of "175.2".
constexpr uint64_t tag(uint64_t a, uint64_t b = 0x100, uint64_t c = 0x100) {
	// tag(a), tag(a, b) or tag(a, b, c) as written a, a.b or a.b.c.
	return b == 0x100 ? a : c == 0x100 ? (a << 8 | b) : (a << 16 | b << 8 | c);
}

// Order is part of what is checked, because a lookup by name returns the first of several entries
// that share it. Swapping two "dnssl" rows would change which tag a plain name gets.
TEST_F(setting_tables, settings_table_in_order) {
	struct row {
		const char* name;
		const char* description;
		const char* type;
		uint64_t tag;
		const settings_scope* scope;
	};
	// A null scope marks a setting tied to no particular scope. Several names repeat with a
	// different tag per scope, such as "filename" with 67 and, for DHCPv6, 59.
	const row expected[] = {
		{ "busid", "Bus ID", "hex", 0, nullptr },
		{ "busloc", "Bus location", "uint32", 0, nullptr },
		{ "bustype", "Bus type", "string", 0, nullptr },
		{ "chip", "Chip", "string", 0, nullptr },
		{ "hwaddr", "Hardware address", "hex", 0, nullptr },
		{ "ifname", "Interface name", "string", 0, nullptr },
		{ "mac", "MAC address", "hex", 0, nullptr },
		{ "mtu", "MTU", "int16", 26, nullptr },
		{ "active-scan", "Actively scan for wireless networks", "int8", 0, nullptr },
		{ "key", "Wireless encryption key", "string", 0, nullptr },
		{ "ssid", "Wireless SSID", "string", 0, nullptr },
		{ "gateway", "Default gateway", "ipv4", 3, nullptr },
		{ "ip", "IP address", "ipv4", tag(175, 2), nullptr },
		{ "netmask", "Subnet mask", "ipv4", 1, nullptr },
		{ "dns", "DNS server", "ipv4", 6, nullptr },
		{ "gateway6", "IPv6 gateway", "ipv6", 0, &ipv6_scope },
		{ "ip6", "IPv6 address", "ipv6", 0, &ipv6_scope },
		{ "len6", "IPv6 prefix length", "int8", 0, &ipv6_scope },
		{ "dns6", "DNS server", "ipv6", 23, &dhcpv6_scope },
		{ "dns6", "DNS server", "ipv6", tag(8, 25), &ndp_scope },
		{ "dnssl", "DNS search list", "dnssl", 119, nullptr },
		{ "dnssl", "DNS search list", "dnssl", tag(8, 31), &ndp_scope },
		{ "dnssl", "DNS search list", "dnssl", 24, &dhcpv6_scope },
		{ "domain", "DNS domain", "string", 15, nullptr },
		{ "filename", "Boot filename", "string", 67, nullptr },
		{ "filename", "Boot filename", "string", 59, &dhcpv6_scope },
		{ "next-server", "TFTP server", "ipv4", tag(175, 3), nullptr },
		{ "root-path", "SAN root path", "string", 17, nullptr },
		{ "san-filename", "SAN filename", "string", tag(175, 188), nullptr },
		{ "initiator-iqn", "iSCSI initiator name", "string", 203, nullptr },
		{ "keep-san", "Preserve SAN connection", "int8", tag(175, 8), nullptr },
		{ "san-drive", "SAN drive number", "uint8", tag(175, 189), nullptr },
		{ "san-retries", "SAN retry count", "int8", tag(175, 187), nullptr },
		{ "skip-san-boot", "Do not boot from SAN device", "int8", tag(175, 9), nullptr },
		{ "hostname", "Host name", "string", 12, nullptr },
		{ "uuid", "UUID", "uuid", tag(1, 8, 16), &smbios_scope },
		{ "asset", "Asset tag", "string", tag(3, 8, 0), &smbios_scope },
		{ "board-serial", "Base board serial", "string", tag(2, 7, 0), &smbios_scope },
		{ "manufacturer", "Manufacturer", "string", tag(1, 4, 0), &smbios_scope },
		{ "product", "Product name", "string", tag(1, 5, 0), &smbios_scope },
		{ "serial", "Serial number", "string", tag(1, 7, 0), &smbios_scope },
		{ "user-class", "DHCP user class", "string", 77, nullptr },
		{ "vendor-class", "DHCP vendor class", "string", 60, nullptr },
		{ "password", "Password", "string", tag(175, 191), nullptr },
		{ "username", "User name", "string", tag(175, 190), nullptr },
		{ "reverse-password", "Reverse password", "string", tag(175, 193), nullptr },
		{ "reverse-username", "Reverse user name", "string", tag(175, 192), nullptr },
		{ "buildarch", "Build architecture", "string", 0, &builtin_scope },
		{ "dhcp-server", "DHCP server", "ipv4", 54, nullptr },
		{ "errno", "Last error", "uint32", 0, &builtin_scope },
		{ "keymap", "Keyboard map", "string", 0, nullptr },
		{ "platform", "Platform", "string", 0, &builtin_scope },
		{ "priority", "Settings priority", "int8", tag(175, 1), nullptr },
		{ "scriptlet", "Boot scriptlet", "string", tag(175, 81), nullptr },
		{ "unixtime", "Seconds since the Epoch", "uint32", 0, &builtin_scope },
		{ "version", "Version", "string", 0, &builtin_scope },
	};
	// Has to stop the test on a mismatch: the loop below indexes the expected rows by a running
	// counter and would run past their end if the table were longer.
	ASSERT_EQ(table_count(settings), std::size(expected));
	size_t i = 0;
	for_each_table_entry(entry, settings) {
		const row& want = expected[i++];
		// The counter has already moved on, so the trace numbers the rows from 1.
		SCOPED_TRACE(std::to_string(i) + ": " + want.name);
		EXPECT_STREQ(entry->name, want.name);
		EXPECT_STREQ(entry->description, want.description);
		ASSERT_NE(entry->type, nullptr);
		EXPECT_STREQ(entry->type->name, want.type);
		EXPECT_EQ(entry->tag, want.tag);
		// Scopes are compared by address, so an equal copy of a scope object would not pass.
		EXPECT_EQ(entry->scope, want.scope);
	}
	EXPECT_EQ(setting_find_by_name("dnssl")->tag, 119u) << "the first of the same name";
	EXPECT_EQ(setting_find_by_name("nosuch"), nullptr);
	// The pointer has to be the table entry itself, not another setting with the same contents.
	EXPECT_EQ(setting_priority, setting_find_by_name("priority"));
}

TEST_F(setting_tables, type_table_in_order) {
	const std::vector<std::string> expected = {
		"dnssl", "busdevfn", "guid", "uuid", "base64", "hexraw", "hexhyp", "hex", "uint32",
		"uint16", "uint8", "int32", "int16", "int8", "ipv6", "ipv4", "uristring", "string",
	};
	std::vector<std::string> names;
	for_each_table_entry(type, setting_types)
		names.emplace_back(type->name);
	// Comparing whole vectors catches a missing, an added and a moved type alike.
	EXPECT_EQ(names, expected);
	for (const auto& name : expected)
		EXPECT_STREQ(setting_type_find(name.c_str())->name, name.c_str());
	// A leading part of "string" must not match; the lookup takes whole names.
	EXPECT_EQ(setting_type_find("strin"), nullptr);
}

TEST_F(setting_tables, builtin_block_answers_its_values) {
	// This table has an order of its own: "unixtime" comes first here, while the table of settings
	// lists "buildarch" before the other built-in names.
	std::vector<std::string> order;
	for_each_table_entry(entry, builtin_settings)
		order.emplace_back(entry->s->name);
	EXPECT_EQ(order, (std::vector<std::string>{ "unixtime", "version", "platform", "buildarch", "errno" }));

	// Registers the block under the root, which the lookups below depend on. It is undone at the
	// end of the test, or teardown would count one child too many.
	builtin_settings_init();
	EXPECT_EQ(settings_find_by_name("builtin"), &builtin_settings_block);
	// The name has no block part, so it parses to the root, and the value still comes from the
	// block registered below it. The "buildarch" check names the block directly.
	EXPECT_EQ(show("platform"), "efi");
	EXPECT_EQ(show("builtin/buildarch"), "x86_64");
	EXPECT_EQ(show("version"), product_version);
	// The last error of whatever command ran before, in this process.
	EXPECT_EQ(show("errno"), last_error_text());

	char buf[8];
	std::memset(buf, 0, sizeof(buf));
	// A null block stands for the root. Only three bytes of "x86_64" fit, yet the result is the
	// full length of 6. The zeros set beforehand end the copied "x86", so the string comparison
	// does not depend on the fetch writing a terminator.
	EXPECT_EQ(settings_fetch_raw(nullptr, setting_find_by_name("buildarch"), buf, 3), 6);
	EXPECT_STREQ(buf, "x86");
	// The value is four bytes wide and the result says so, although the buffer has room for eight.
	EXPECT_EQ(settings_fetch_raw(nullptr, setting_find_by_name("unixtime"), buf, sizeof(buf)), 4);

	// Only its own scope applies, and it keeps nothing.
	setting hostname = *setting_find_by_name("hostname");
	// "hostname" has no scope, so the block turns it down before any value is looked for, and a
	// fetch reports ENOENT.
	EXPECT_FALSE(settings_check_applies(&builtin_settings_block, &hostname));
	EXPECT_TRUE(error_is(settings_fetch_raw(&builtin_settings_block, &hostname, buf, sizeof(buf)), POSIX_ENOENT));
	// Has the right scope but a name that is not among the built-in settings. The scope check
	// alone cannot reject it, so the ENOENT below has to come from the search for a matching
	// entry.
	setting stranger = { "stranger", nullptr, nullptr, 0, &builtin_scope };
	EXPECT_TRUE(error_is(settings_fetch_raw(&builtin_settings_block, &stranger, buf, sizeof(buf)), POSIX_ENOENT));
	// Refused with ENOTSUP, unlike the fetch: storing is not supported by this block, whatever the
	// name.
	EXPECT_TRUE(error_is(settings_store(&builtin_settings_block, &stranger, "x", 1), POSIX_ENOTSUP));
	settings_block_unregister(&builtin_settings_block);
}

} // namespace
