// The "pci" and "smbios" blocks: PCI configuration bytes over the host's
// fake configuration space, and SMBIOS fields and strings over a table the
// test builds (never the host's own firmware tables).
#include "settings_fixture.h"

#include <cstring>
#include <initializer_list>

#include "core/hardware_settings.h"
#include "core/smbios.h"
#include "drivers/bus/pci.h"
#include "platform/host/host_pci.h"
#include "platform/host/host_smbios.h"

using namespace nimb;

namespace {

// One structure: its formatted area after the header, then its strings.
std::vector<uint8_t> structure(uint8_t type, std::vector<uint8_t> body, std::initializer_list<const char*> strings,
	uint16_t handle = 0) {
	std::vector<uint8_t> s = { type, static_cast<uint8_t>(4 + body.size()), static_cast<uint8_t>(handle),
		static_cast<uint8_t>(handle >> 8) };
	s.insert(s.end(), body.begin(), body.end());
	for (const char* text : strings)
		s.insert(s.end(), text, text + std::strlen(text) + 1);
	if (strings.size() == 0)
		s.push_back(0);
	s.push_back(0);
	return s;
}

const uint8_t stored_uuid[16] = { 0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
	0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff };

// A system-information body: manufacturer 1, product 2, version 0,
// serial 3, then the UUID.
std::vector<uint8_t> system_body() {
	std::vector<uint8_t> body = { 1, 2, 0, 3 };
	body.insert(body.end(), stored_uuid, stored_uuid + 16);
	body.push_back(6); // wake-up type
	return body;
}

class hardware_settings : public settings_test::fixture {
protected:
	std::vector<uint8_t> table;

	void SetUp() override {
		settings_test::fixture::SetUp();
		ASSERT_EQ(settings_block_register(&pci_settings_block, nullptr, "pci"), 0);
		ASSERT_EQ(settings_block_register(&smbios_settings_block, nullptr, "smbios"), 0);
	}
	void TearDown() override {
		settings_block_unregister(&smbios_settings_block);
		settings_block_unregister(&pci_settings_block);
		host_smbios_clear();
		host_pci_reset();
		settings_test::fixture::TearDown();
	}

	void give(std::initializer_list<std::vector<uint8_t>> structures, uint32_t count = 0, uint16_t version = 0x0208) {
		table.clear();
		for (const auto& s : structures)
			table.insert(table.end(), s.begin(), s.end());
		host_smbios_set(table.data(), table.size(), count, version);
	}

	void give_machine(uint16_t version = 0x0208) {
		give({
			structure(0, { 1, 2, 0, 0 }, { "Firmware Co", "1.0" }),
			structure(1, system_body(), { "Acme", "Rocket", "SN-42" }),
			structure(17, { 0, 0, 0, 0, 0x00, 0x40 }, { "DIMM 0" }),
			structure(17, { 0, 0, 0, 0, 0x00, 0x80 }, { "DIMM 1" }),
			structure(2, { 0, 0, 0, 1 }, { "BOARD-7" }),
			structure(127, {}, {}),
		}, 0, version);
	}
};

TEST_F(hardware_settings, named_smbios_settings_read_their_structures) {
	give_machine();
	EXPECT_EQ(show("manufacturer"), "Acme");
	EXPECT_EQ(show("product"), "Rocket");
	EXPECT_EQ(show("serial"), "SN-42");
	EXPECT_EQ(show("board-serial"), "BOARD-7");
	EXPECT_EQ(show("smbios/manufacturer"), "Acme");
}

TEST_F(hardware_settings, numeric_tags_choose_string_forms_and_fields) {
	give_machine();
	struct {
		const char* name;
		const char* value;
	} cases[] = {
		{ "smbios/1.4.0", "Acme" },          // index from the byte at offset 4
		{ "smbios/1.0.1", "Acme" },          // the first string
		{ "smbios/1.0.3", "SN-42" },         // the third
		{ "smbios/0.0.2", "1.0" },
		{ "smbios/1.24.1", "06" },           // a raw field, as hex
		{ "smbios/1.4.4", "01:02:00:03" },
		{ "smbios/17.8.2", "00:40" },        // first memory device
		{ "smbios/273.8.2", "00:80" },       // instance 1 of type 17
		{ "smbios/273.0.1", "DIMM 1" },
		{ "smbios/1.6.0", "<error>" },       // string index 0
		{ "smbios/1.0.4", "<error>" },       // past the last string
		{ "smbios/1.0.0", "<error>" },       // offset and length 0: index 0
		{ "smbios/1.24.2", "<error>" },      // a field past the formatted area
		{ "smbios/1.200.0", "<error>" },     // an index byte past it
		{ "smbios/529.4.0", "<error>" },     // instance 2 of type 17
		{ "smbios/3.4.0", "<error>" },       // no such type
	};
	for (const auto& c : cases)
		EXPECT_EQ(show(c.name), c.value) << c.name;
}

TEST_F(hardware_settings, uuid_byte_order_follows_the_version) {
	give_machine(0x0206);
	EXPECT_EQ(show("uuid"), "00112233-4455-6677-8899-aabbccddeeff");
	EXPECT_EQ(show("smbios/1.8.16:uuid"), "00112233-4455-6677-8899-aabbccddeeff");
	EXPECT_EQ(show("smbios/1.8.16:hex"), "33:22:11:00:55:44:77:66:88:99:aa:bb:cc:dd:ee:ff");
	give_machine(0x0300);
	EXPECT_EQ(show("uuid"), "00112233-4455-6677-8899-aabbccddeeff");
	give_machine(0x0205);
	EXPECT_EQ(show("uuid"), "33221100-5544-7766-8899-aabbccddeeff");
}

TEST_F(hardware_settings, find_structure_errors) {
	smbios_structure found;
	EXPECT_EQ(smbios_find_structure(1, 0, &found), make_error(POSIX_ENODEV, FILENO_host_platform));
	EXPECT_EQ(smbios_get_version(), make_error(POSIX_ENODEV, FILENO_host_platform));

	give({ structure(0, { 1 }, { "x" }), structure(127, {}, {}), structure(1, system_body(), { "late" }) });
	EXPECT_EQ(smbios_find_structure(1, 0, &found), make_error(POSIX_ENOENT, FILENO_smbios))
		<< "the end-of-table structure ends a walk without a count";
	EXPECT_EQ(show("manufacturer"), "<error>");

	// With a count the end marker is an ordinary structure, and the count
	// bounds the walk.
	give({ structure(0, { 1 }, { "x" }), structure(127, {}, {}), structure(1, system_body(), { "late" }) }, 3);
	ASSERT_EQ(smbios_find_structure(1, 0, &found), 0);
	EXPECT_EQ(show("manufacturer"), "late");
	give({ structure(0, { 1 }, { "x" }), structure(127, {}, {}), structure(1, system_body(), { "late" }) }, 2);
	EXPECT_EQ(smbios_find_structure(1, 0, &found), make_error(POSIX_ENOENT, FILENO_smbios));
	EXPECT_EQ(smbios_get_version(), 0x0208);
}

TEST_F(hardware_settings, malformed_tables_end_the_walk_inside_the_table) {
	smbios_structure found;
	// Each table is copied to a buffer of exactly its size, so that ASan
	// sees any read past it.
	auto walk = [&](std::vector<uint8_t> bytes, uint8_t type) {
		std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size()]);
		std::memcpy(exact.get(), bytes.data(), bytes.size());
		host_smbios_set(exact.get(), bytes.size(), 0, 0x0208);
		int rc = smbios_find_structure(type, 0, &found);
		host_smbios_clear();
		return rc;
	};
	const int enoent = make_error(POSIX_ENOENT, FILENO_smbios);
	auto good = structure(1, system_body(), { "Acme" });
	EXPECT_EQ(walk(good, 1), 0);
	EXPECT_EQ(found.strings_len, 5u);

	auto unterminated = good;
	unterminated.pop_back(); // the strings lack their second zero
	EXPECT_EQ(walk(unterminated, 1), enoent);
	auto no_strings = structure(1, system_body(), {});
	no_strings.resize(no_strings.size() - 2);
	EXPECT_EQ(walk(no_strings, 1), enoent);
	auto past_end = good;
	past_end[1] = 200; // formatted area beyond the table
	EXPECT_EQ(walk(past_end, 1), enoent);
	auto short_header = good;
	short_header[1] = 3; // below its own header
	EXPECT_EQ(walk(short_header, 1), enoent);
	std::vector<uint8_t> tiny = { 1, 4, 0, 0 };
	EXPECT_EQ(walk(tiny, 1), enoent);
	// A damaged structure before the wanted one hides it.
	auto hidden = short_header;
	hidden.insert(hidden.end(), good.begin(), good.end());
	hidden[0] = 0;
	EXPECT_EQ(walk(hidden, 1), enoent);
}

TEST_F(hardware_settings, read_string_bounds) {
	give({ structure(1, system_body(), { "Acme", "Rocket" }) });
	smbios_structure found;
	ASSERT_EQ(smbios_find_structure(1, 0, &found), 0);
	char buf[4] = { 'x', 'x', 'x', 'x' };
	EXPECT_EQ(smbios_read_string(&found, 2, buf, 3), 6) << "the full length, a cut copy";
	EXPECT_EQ(std::string(buf, 4), "Rocx");
	EXPECT_EQ(smbios_read_string(&found, 0, buf, sizeof(buf)), make_error(POSIX_ENOENT, FILENO_smbios));
	EXPECT_EQ(smbios_read_string(&found, 3, buf, sizeof(buf)), make_error(POSIX_ENOENT, FILENO_smbios));

	give({ structure(1, system_body(), {}) });
	ASSERT_EQ(smbios_find_structure(1, 0, &found), 0);
	EXPECT_EQ(smbios_read_string(&found, 1, buf, sizeof(buf)), make_error(POSIX_ENOENT, FILENO_smbios))
		<< "a structure without strings has none, not an empty one";
	uint8_t area[8] = {};
	EXPECT_EQ(smbios_read_structure(&found, area, sizeof(area)), 0);
	EXPECT_EQ(area[0], 1);
	EXPECT_EQ(area[1], 4 + system_body().size());
}

TEST_F(hardware_settings, blocks_refuse_stores) {
	give_machine();
	EXPECT_EQ(store_text("smbios/manufacturer", "Other"), make_error(POSIX_ENOTSUP, FILENO_settings));
	EXPECT_EQ(store_text("pci/768.0.2", "1234"), make_error(POSIX_ENOTSUP, FILENO_settings));
	EXPECT_EQ(show("manufacturer"), "Acme");
}

TEST_F(hardware_settings, pci_bytes_read_big_endian) {
	host_pci_add(PCI_BUSDEVFN(0, 3, 0, 0), 0x8086, 0x100e, 0x020000, 0);
	EXPECT_EQ(show("pci/768.0.2"), "8086") << "hexraw by default";
	EXPECT_EQ(show("pci/768.0.2:hex"), "80:86");
	EXPECT_EQ(show("pci/768.0.2:uint16"), "0x8086");
	EXPECT_EQ(show("pci/768.2.2"), "100e");
	EXPECT_EQ(show("pci/768.0.4"), "100e8086");
	EXPECT_EQ(show("pci/768.9.3"), "020000");
	EXPECT_EQ(show("pci/769.0.4"), "ffffffff") << "no function there";
	EXPECT_EQ(show("pci/768.0.0"), "");
}

} // namespace
