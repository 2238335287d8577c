// The configuration form of a published device: the package list's bytes
// for a device without stored settings, the fields offered over an "nvo"
// block (never a secret), and ExtractConfig and RouteConfig strings.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/errno.h"
#include "core/nvo.h"
#include "core/settings.h"
#include "net/test_netdev.h"
#include "platform/uefi/efi_hii.h"
#include "platform/uefi/efi_ifr.h"

namespace {

// Each char becomes one UTF-16 unit without any decoding, so the tests keep their strings to
// ASCII.
std::u16string u(const std::string& s) { return std::u16string(s.begin(), s.end()); }
// Keeps the low byte of each unit and reads a null pointer as "", so a failed extraction can be
// compared like any other.
std::string narrow(const char16_t* s) {
	std::string out;
	for (; s && *s; s++)
		out.push_back(static_cast<char>(*s));
	return out;
}

// The tests compare whole error codes with EXPECT_EQ, so the file number and the final 0 must
// match too, not just the POSIX part.
constexpr int err(uint32_t posix) { return nimb::make_error(posix, nimb::FILENO_efi_hii, 0); }

// Settings memory for the "nvo" block: plain bytes.
struct memory_nvs {
	// Must stay the first member: of() casts the nvs_device pointer the callbacks get straight
	// back to the memory_nvs around it.
	nimb::nvs_device nvs{ 0, 64, 0, read, write };
	uint8_t bytes[64] = {};
	static memory_nvs* of(nimb::nvs_device* nvs) { return reinterpret_cast<memory_nvs*>(nvs); }
	// Neither callback checks a range; address plus len has to stay within the 64 bytes, which is
	// also the size with_nvo() gives the block.
	static int read(nimb::nvs_device* nvs, unsigned int address, void* data, size_t len) {
		std::memcpy(data, of(nvs)->bytes + address, len);
		return 0;
	}
	static int write(nimb::nvs_device* nvs, unsigned int address, const void* data, size_t len) {
		std::memcpy(of(nvs)->bytes + address, data, len);
		return 0;
	}
};

// Each GUID has its own place in the package: the first in the form set opcode, the second in the
// variable store, the third in the package list header. No byte value repeats between them, so a
// mix-up shows.
const nimb::efi_guid GUIDS[3] = {
	{ 0x11111111, 0x2222, 0x3333, { 1, 2, 3, 4, 5, 6, 7, 8 } },
	{ 0x44444444, 0x5555, 0x6666, { 9, 10, 11, 12, 13, 14, 15, 16 } },
	{ 0x77777777, 0x8888, 0x9999, { 17, 18, 19, 20, 21, 22, 23, 24 } },
};

class efi_hii : public netdev_test::netdev_fixture {
protected:
	// These values come back as text in the package: 0x42 ends the MAC address in the title, and
	// the parent's name and driver name fill the "Device" and "Driver" items.
	void SetUp() override {
		netdev_fixture::SetUp();
		auto& dev = add(0x42);
		netdev = dev.netdev;
		std::strcpy(dev.parent.name, "0000:00:06.0");
		dev.parent.driver_name = "rtl8139";
	}
	// The block hangs below the netdev's settings, so it is taken out before the base fixture
	// tears down. Tests that never called with_nvo() have nothing to unregister.
	void TearDown() override {
		if (nvo_registered)
			nimb::nvo_block_unregister(&nvo);
		netdev_fixture::TearDown();
	}
	// Memory starts as zeros, so no setting is stored until a test stores one. EXPECT is used
	// because ASSERT cannot return from a function with a result.
	nimb::settings_block* with_nvo() {
		nimb::nvo_block_init(&nvo, &memory.nvs, 0, sizeof(memory.bytes), nullptr, nullptr);
		EXPECT_EQ(nimb::nvo_block_register(&nvo, nimb::netdev_settings_block(netdev)), 0);
		nvo_registered = true;
		return &nvo.settings;
	}
	// The builder hands over a heap buffer that the caller owns; it is copied and freed here so
	// that tests only hold a vector.
	std::vector<uint8_t> package(nimb::settings_block* block) {
		uint8_t* data = nullptr;
		size_t len = 0;
		EXPECT_EQ(nimb::efi_hii_build_package(netdev, block, GUIDS, &data, &len), 0);
		std::vector<uint8_t> out(data, data + len);
		nimb::free(data);
		return out;
	}
	// rc, results and where progress stopped (as an offset).
	struct answer {
		int rc;
		std::string results;
		size_t progress;
	};
	answer extract(nimb::settings_block* block, const std::string& request) {
		std::u16string text = u(request);
		const char16_t* progress = nullptr;
		char16_t* results = nullptr;
		answer a{};
		a.rc = nimb::efi_hii_extract(block, text.c_str(), &progress, &results);
		a.results = narrow(results);
		// Progress points into the request itself, so the offset has to be taken while text is
		// still alive.
		a.progress = static_cast<size_t>(progress - text.c_str());
		nimb::free(results);
		return a;
	}
	answer route(nimb::settings_block* block, const std::string& configuration) {
		std::u16string text = u(configuration);
		const char16_t* progress = nullptr;
		answer a{};
		a.rc = nimb::efi_hii_route(block, text.c_str(), &progress);
		a.progress = static_cast<size_t>(progress - text.c_str());
		return a;
	}
	// Reads the nvo block directly, past the form code. A negative result becomes "none", which
	// keeps an absent setting apart from a stored value; otherwise the result is the length.
	std::string stored(const char* name) {
		char buf[64] = {};
		const nimb::setting* s = nimb::setting_find_by_name(name);
		int rc = nimb::settings_fetch_raw(&nvo.settings, s, buf, sizeof(buf));
		return rc < 0 ? "none" : std::string(buf, static_cast<size_t>(rc));
	}

	nimb::net_device* netdev = nullptr;
	memory_nvs memory;
	nimb::nvo_block nvo{};
	bool nvo_registered = false;
};

// One string block: the type byte, two little-endian bytes per character, then a two-byte
// terminator. "Nimb" takes 1 + 8 + 2 = 11 bytes.
std::vector<uint8_t> ucs2(const std::string& s) {
	std::vector<uint8_t> out = { nimb::EFI_HII_SIBT_STRING_UCS2 };
	for (char c : s) {
		out.push_back(static_cast<uint8_t>(c));
		out.push_back(0);
	}
	out.push_back(0);
	out.push_back(0);
	return out;
}

// Takes ints so that expressions such as 0x80 | 55 need no cast; just the low byte of each is
// kept.
void append(std::vector<uint8_t>& v, std::initializer_list<int> bytes) {
	for (int b : bytes)
		v.push_back(static_cast<uint8_t>(b));
}

TEST_F(efi_hii, package_of_a_device_without_stored_settings) {
	std::vector<uint8_t> got = package(nullptr);
	// The opcodes, written out from the IFR layouts.
	std::vector<uint8_t> ops;
	// The length is 2 + 16 (GUID) + 5 + 32 (two class GUIDs) = 55. Bit 0x80 opens a scope, which
	// one of the two 0x29 opcodes at the end closes.
	append(ops, { 0x0e, 0x80 | 55 });
	append(ops, { 0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x33, 0x33, 1, 2, 3, 4, 5, 6, 7, 8 });
	append(ops, { 1, 0, 2, 0, 2 });
	append(ops, { 0x71, 0x99, 0x03, 0x93, 0x45, 0x85, 0x04, 0x4b, 0xb4, 0x5e, 0x32, 0xeb, 0x83, 0x26, 0x04, 0x0e });
	append(ops, { 0x46, 0x97, 0x8e, 0x5c, 0xf7, 0xa5, 0x93, 0x45, 0xaf, 0x1f, 0x66, 0xa8, 0x2a, 0xa1, 0x9c, 0xb1 });
	const std::initializer_list<int> tiano = { 0x35, 0x17, 0x0b, 0x0f, 0xa0, 0x87, 0x93, 0x41,
		0xb2, 0x66, 0x53, 0x8c, 0x38, 0xaf, 0x48, 0xce };
	append(ops, { 0x5f, 21 });
	append(ops, tiano);
	append(ops, { 3, 4, 0 });
	append(ops, { 0x5f, 21 });
	append(ops, tiano);
	append(ops, { 4, 3, 0 });
	// Variable store 1, 2 + 2 + 16 = 20 bytes long; questions refer to it by this id.
	append(ops, { 0x25, 20, 1, 0 });
	append(ops, { 0x44, 0x44, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66, 9, 10, 11, 12, 13, 14, 15, 16 });
	append(ops, { 0x01, 0x80 | 6, 1, 0, 1, 0 });
	// String ids count from 1 in the order of the list below. Ids 1 and 2 are the title and help,
	// so item 0 uses 3, 4 and 5 ("Name", its help, "Nimb") and item 3 ends at 14.
	for (int item = 0; item < 4; item++) {
		int first = 3 + 3 * item;
		append(ops, { 0x03, 8, first, 0, first + 1, 0, first + 2, 0 });
	}
	append(ops, { 0x29, 2, 0x29, 2 });
	std::vector<uint8_t> strings;
	for (const char* s : { "Nimb (02:00:00:00:00:42)", "Configure Nimb", "Name", "Firmware product name", "Nimb",
		     "Version", "Firmware version", "1.0.0", "Driver", "Firmware driver", "rtl8139", "Device",
		     "Hardware device", "0000:00:06.0", "English" }) {
		std::vector<uint8_t> block = ucs2(s);
		strings.insert(strings.end(), block.begin(), block.end());
	}
	strings.push_back(0);

	std::vector<uint8_t> want;
	append(want, { 0x77, 0x77, 0x77, 0x77, 0x88, 0x88, 0x99, 0x99, 17, 18, 19, 20, 21, 22, 23, 24 });
	// Each package adds its header to its contents: 4 bytes for forms, 52 for strings. The list
	// adds its own 20-byte header and a 4-byte end package. The opcodes sum to 159 bytes, so forms
	// is 163.
	size_t forms = 4 + ops.size(), strs = 52 + strings.size(), total = 20 + forms + strs + 4;
	append(want, { int(total & 0xff), int(total >> 8), 0, 0 });
	append(want, { int(forms & 0xff), int(forms >> 8), 0, 0x02 });
	want.insert(want.end(), ops.begin(), ops.end());
	append(want, { int(strs & 0xff), int(strs >> 8), 0, 0x04, 52, 0, 0, 0, 52, 0, 0, 0 });
	want.insert(want.end(), 32, 0);
	// String 15, "English", names the language. These 8 bytes complete the 52-byte header: 12 + 32
	// + 8.
	append(want, { 15, 0, 'e', 'n', '-', 'u', 's', 0 });
	want.insert(want.end(), strings.begin(), strings.end());
	append(want, { 4, 0, 0, 0xdf });
	EXPECT_EQ(got, want);
}

TEST_F(efi_hii, form_offers_the_stored_settings_but_never_a_secret) {
	std::vector<uint8_t> got = package(with_nvo());
	// The needle includes the type byte and the terminator, so a match is a whole string, never
	// part of a longer one.
	auto has_text = [&](const std::string& s) {
		std::vector<uint8_t> needle = ucs2(s);
		return std::search(got.begin(), got.end(), needle.begin(), needle.end()) != got.end();
	};
	EXPECT_TRUE(has_text("hostname"));
	EXPECT_TRUE(has_text("https://nimb.example/cfg/hostname"));
	EXPECT_FALSE(has_text("password"));
	EXPECT_FALSE(has_text("https://nimb.example/cfg/password"));
	// The name's question: id 12 (its tag), in varstore 1, at most 255.
	bool found = false;
	// The scan tries every byte offset, not just opcode starts, hence the test on opcode, length
	// and both id bytes together. The bound keeps got[i + 14] inside the vector.
	for (size_t i = 0; i + 16 <= got.size(); i++) {
		if (got[i] == 0x1c && got[i + 1] == 16 && got[i + 6] == 12 && got[i + 7] == 0) {
			EXPECT_EQ(got[i + 8], 1);
			EXPECT_EQ(got[i + 14], 255);
			found = true;
		}
	}
	EXPECT_TRUE(found);
}

TEST_F(efi_hii, extract_config_answers) {
	nimb::settings_block* block = with_nvo();
	ASSERT_EQ(nimb::settings_store(block, nimb::setting_find_by_name("hostname"), "ab", 2), 0);
	ASSERT_EQ(nimb::settings_store(block, nimb::setting_find_by_name("password"), "hunter2", 7), 0);
	// A request with routing keys alone asks for every setting on offer, and the keys come back as
	// they were written, in any letter case.
	answer all = extract(block, "GUID=01&name=02&PATH=03");
	EXPECT_EQ(all.rc, 0);
	EXPECT_EQ(all.results.rfind("GUID=01&name=02&PATH=03&", 0), 0u) << all.results;
	EXPECT_NE(all.results.find("&hostname=00610062"), std::string::npos) << all.results;
	EXPECT_NE(all.results.find("&domain=&"), std::string::npos) << "a setting not stored is empty";
	// The secret is looked for by name, as plain hex bytes, and as the UTF-16 hex that values use
	// ("hu" begins 00680075).
	EXPECT_EQ(all.results.find("password"), std::string::npos) << "a secret returned";
	EXPECT_EQ(all.results.find("68756e74657232"), std::string::npos);
	EXPECT_EQ(all.results.find("0068007500"), std::string::npos);

	// Progress is the full length on success, else the start of the element that failed: 7 is just
	// past "GUID=1&". A value given in the request is ignored in favour of the stored one, and a
	// secret fails just like an unknown name.
	struct {
		const char* request;
		int rc;
		const char* results;
		size_t progress;
	} cases[] = {
		{ "Guid=x&hostname", 0, "Guid=x&hostname=00610062", 15 },
		{ "hostname=ffff&guid", 0, "hostname=00610062&guid", 18 },
		// Routing keys only at their exact length.
		{ "GUID=1&GUIDS=2", err(nimb::POSIX_ENODEV), "", 7 },
		{ "NAM=1", err(nimb::POSIX_ENODEV), "", 0 },
		{ "GUID=1&password", err(nimb::POSIX_ENODEV), "", 7 },
		{ "", err(nimb::POSIX_EINVAL), "", 0 },
	};
	for (auto& c : cases) {
		answer a = extract(block, c.request);
		EXPECT_EQ(a.rc, c.rc) << c.request;
		EXPECT_EQ(a.results, c.results) << c.request;
		EXPECT_EQ(a.progress, c.progress) << c.request;
	}
	const char16_t* progress = nullptr;
	char16_t* results = nullptr;
	EXPECT_EQ(nimb::efi_hii_extract(block, nullptr, &progress, &results), err(nimb::POSIX_EINVAL));
	EXPECT_EQ(results, nullptr);
	// Without an "nvo" block: the routing only, or UNSUPPORTED for a name.
	EXPECT_EQ(extract(nullptr, "GUID=1&PATH=2").results, "GUID=1&PATH=2");
	EXPECT_EQ(extract(nullptr, "GUID=1&hostname").rc, err(nimb::POSIX_ENOTSUP));
}

TEST_F(efi_hii, route_config_stores_what_it_decodes) {
	nimb::settings_block* block = with_nvo();
	// The rows share one block and depend on their order: "xy" survives the malformed value of the
	// third row. Elements are stored as they are read, so the fourth row keeps "a" although the
	// next name fails at offset 14. An empty value removes the setting.
	struct {
		const char* configuration;
		int rc;
		const char* hostname;
		size_t progress;
	} cases[] = {
		{ "GUID=1&NAME=2&PATH=3&hostname=00610062", 0, "ab", 38 },
		// A trailing partial group is left out.
		{ "path=9&hostname=0078007900", 0, "xy", 26 },
		{ "hostname=00zz", err(nimb::POSIX_EINVAL), "xy", 0 },
		{ "hostname=0061&nosuchsetting=0061", err(nimb::POSIX_ENODEV), "a", 14 },
		{ "hostname=", 0, "none", 9 },
	};
	for (auto& c : cases) {
		answer a = route(block, c.configuration);
		EXPECT_EQ(a.rc, c.rc) << c.configuration;
		EXPECT_EQ(stored("hostname"), c.hostname) << c.configuration;
		EXPECT_EQ(a.progress, c.progress) << c.configuration;
	}
	EXPECT_EQ(route(nullptr, "GUID=1&hostname=0061").rc, err(nimb::POSIX_ENOTSUP));
	// Routing keys store nothing, so they succeed even without a block.
	EXPECT_EQ(route(nullptr, "GUID=1&NAME=2").rc, 0);
}

} // namespace
