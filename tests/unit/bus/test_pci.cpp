// The PCI core over the host's fake configuration space: loading and BARs,
// scanning with bridges, driver matching and the "PCI" root device,
// configuration backup, capabilities, Enhanced Allocation, MSI-X and VPD.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/device.h"
#include "core/errno.h"
#include "core/heap.h"
#include "drivers/bus/pci.h"
#include "drivers/bus/pcimsix.h"
#include "drivers/bus/pcivpd.h"
#include "platform/host/host_pci.h"

using nimb::host_pci_add;
using nimb::host_pci_function;
using nimb::pci_device;
using nimb::PCI_BUSDEVFN;
using nimb::root_devices_entry_type;
using nimb::root_devices_table_end;
using nimb::root_devices_table_start;

namespace {

// ---------------------------------------------------------------------
// A driver of the tests' own, in the driver table: it takes functions of
// one vendor, and any network controller (class 02xxxx).

std::vector<std::string> probed;
std::vector<std::string> removed;
// The drivers below sit in the table for the whole test program, so while this is false they turn
// every function down with ENODEV.
bool test_driver_on = false;
// The device id whose probe fails with EIO; SetUp puts it back to 0.
uint16_t refuse_device = 0;

// The name is recorded before the outcome is chosen, so a refused function is in probed too.
int test_probe(pci_device* pci) {
	probed.push_back(pci->dev.name);
	return pci->device_id == refuse_device ? nimb::make_error(nimb::POSIX_EIO, 0, 1) : 0;
}
void test_remove(pci_device* pci) { removed.push_back(pci->dev.name); }

// Both rows fit 1af4:1000, and the tests expect "vnet": the exact id has to stand before the
// 0xffff wildcard.
constexpr nimb::pci_device_id test_ids[] = {
	PCI_ROM(0x1af4, 0x1000, "vnet", "test network", 0),
	PCI_ROM(0x1af4, 0xffff, "vany", "any of the vendor", 1),
};
// Vendor and device are both wildcards, so the class in the driver entry alone decides what this
// matches.
constexpr nimb::pci_device_id any_ids[] = {
	PCI_ROM(0xffff, 0xffff, "netclass", "any network controller", 2),
};

// Off unless a test switches it on: the class nothing else has.
int gated_probe(pci_device* pci) { return test_driver_on ? test_probe(pci) : nimb::make_error(nimb::POSIX_ENODEV, 0, 1); }

} // namespace

namespace nimb {
// A class and mask of 0 accept any class, so only the ids count here.
TABLE_ENTRY(pci_drivers, PCI_DRIVER_KEY_NORMAL) pci_driver test_pci_driver = {
	test_ids, 2, 0, 0, gated_probe, test_remove,
};
// The mask keeps just the top byte of the class: 0x020080 becomes 0x020000 and matches, while
// 0x030000 does not.
TABLE_ENTRY(pci_drivers, PCI_DRIVER_KEY_FALLBACK) pci_driver test_class_driver = {
	any_ids, 1, 0x020000, 0xff0000, gated_probe, test_remove,
};
} // namespace nimb

namespace {

// Gives each test an empty configuration space, a scan end of 0 and drivers that are switched off,
// and checks that the heap ends where it began. The state it resets is global, so whatever a test
// leaves there would otherwise leak into the next one.
class pci : public ::testing::Test {
protected:
	void SetUp() override {
		// Measured before anything else, and compared only after the closing reset, so that a
		// device left allocated by a test makes the comparison fail.
		heap_before = nimb::heap_free_bytes();
		nimb::host_pci_reset();
		nimb::pci_scan_end = 0;
		probed.clear();
		removed.clear();
		test_driver_on = false;
		refuse_device = 0;
	}
	void TearDown() override {
		nimb::host_pci_reset();
		nimb::pci_scan_end = 0;
		EXPECT_EQ(nimb::heap_free_bytes(), heap_before) << "heap not back where it started";
	}

	// Only the address is filled in, which is all that configuration access needs here. Names, ids
	// and BARs stay zero until pci_device_load runs.
	static pci_device at(uint32_t busdevfn) {
		pci_device p{};
		p.busdevfn = busdevfn;
		return p;
	}

	size_t heap_before = 0;
};

TEST_F(pci, load_fills_identity_class_irq_and_the_first_bars) {
	host_pci_function* fn = host_pci_add(PCI_BUSDEVFN(0, 0, 3, 0), 0x8086, 0x100e, 0x020000, 0);
	fn->config[nimb::PCI_INTERRUPT_LINE] = 11;
	nimb::host_pci_set_bar(fn, 0, 0xfebc0000, 0x20000);		// 32-bit memory
	// Bit 0 marks an I/O BAR and is not part of the address: 0xc001 has to come out as port
	// 0xc000.
	nimb::host_pci_set_bar(fn, 1, 0xc001, 0x40);			// I/O
	// The type bits 0x4 make this a 64-bit BAR, whose upper half takes up BAR 3. That is why the
	// next BAR set is number 4.
	nimb::host_pci_set_bar(fn, 2, 0x800000000ull | 0x4, 0x4000);	// 64-bit memory
	// Load takes the first BAR of each kind, so ioaddr must stay 0xc000 and not become 0xe000.
	nimb::host_pci_set_bar(fn, 4, 0xe001, 0x20);			// a second I/O BAR

	pci_device p = at(PCI_BUSDEVFN(0, 0, 3, 0));
	ASSERT_EQ(nimb::pci_device_load(&p), 0);
	EXPECT_EQ(p.vendor, 0x8086);
	EXPECT_EQ(p.device_id, 0x100e);
	EXPECT_EQ(p.class_code, 0x020000u);
	EXPECT_EQ(p.irq, 11);
	EXPECT_EQ(p.membase, 0xfebc0000u);
	EXPECT_EQ(p.ioaddr, 0xc000u);
	EXPECT_STREQ(p.dev.name, "0000:00:03.0");
	EXPECT_EQ(p.dev.desc.bus_type, nimb::BUS_TYPE_PCI);
	EXPECT_EQ(p.dev.desc.location, PCI_BUSDEVFN(0, 0, 3, 0));
	EXPECT_EQ(p.dev.desc.vendor, 0x8086u);
	EXPECT_EQ(p.dev.desc.ioaddr, 0xc000u);

	// The base is 8 in the upper dword and 0 in the lower one, once the 0x4 type bits are dropped.
	EXPECT_EQ(nimb::pci_bar_base(&p, nimb::PCI_BASE_ADDRESS(2)), 0x800000000ull);
	EXPECT_EQ(nimb::pci_bar_length(&p, nimb::PCI_BASE_ADDRESS(0)), 0x20000u);
	EXPECT_EQ(nimb::pci_bar_length(&p, nimb::PCI_BASE_ADDRESS(1)), 0x40u);
	EXPECT_EQ(nimb::pci_bar_length(&p, nimb::PCI_BASE_ADDRESS(2)), 0x4000u);
	// A BAR is sized by writing all ones and reading back which bits stick. The old value has to
	// be written back afterwards, or the device would stop answering at its address.
	EXPECT_EQ(nimb::pci_bar_read(&p, nimb::PCI_BASE_ADDRESS(0)), 0xfebc0000u) << "sizing puts the BAR back";
}

TEST_F(pci, a_64_bit_bar_with_a_zero_upper_half_reads_as_32_bits) {
	host_pci_function* fn = host_pci_add(PCI_BUSDEVFN(0, 0, 4, 0), 0x1af4, 0x1000, 0x020000, 0);
	nimb::host_pci_set_bar(fn, 0, 0xfe000004, 0x1000);
	nimb::host_pci_set_bar(fn, 2, 0xfd00000c, 0x1000);	// 64-bit prefetchable, high half 0
	pci_device p = at(PCI_BUSDEVFN(0, 0, 4, 0));
	ASSERT_EQ(nimb::pci_device_load(&p), 0);
	// pci_bar_read keeps the flag bits, so the 4 is still there, whereas pci_bar_base strips them:
	// 0xfd00000c gives 0xfd000000.
	EXPECT_EQ(nimb::pci_bar_read(&p, nimb::PCI_BASE_ADDRESS(0)), 0xfe000004u);
	EXPECT_EQ(nimb::pci_bar_base(&p, nimb::PCI_BASE_ADDRESS(2)), 0xfd000000u);
	EXPECT_EQ(p.membase, 0xfe000000u);
}

TEST_F(pci, functions_that_do_not_answer_are_nodev) {
	host_pci_add(PCI_BUSDEVFN(0, 0, 5, 0), 0x1af4, 0x1000, 0x020000, 0);	// single-function
	// This function exists in the fake space, but function 0 of its device does not have the
	// multi-function bit, so it must not be taken for a real one.
	host_pci_function* ghost = host_pci_add(PCI_BUSDEVFN(0, 0, 5, 1), 0x1af4, 0x1001, 0x020000, 0);
	// An identity of all zeros counts as nobody there, just like the empty device 7 in the loop
	// below.
	host_pci_function* zero = host_pci_add(PCI_BUSDEVFN(0, 0, 6, 0), 0, 0, 0, 0);
	uint32_t writes_before = ghost->config_writes;
	for (uint32_t bdf : { PCI_BUSDEVFN(0, 0, 5, 1), PCI_BUSDEVFN(0, 0, 6, 0), PCI_BUSDEVFN(0, 0, 7, 0) }) {
		pci_device p = at(bdf);
		EXPECT_TRUE(nimb::error_is(nimb::pci_device_load(&p), nimb::POSIX_ENODEV)) << std::hex << bdf;
	}
	// Sizing a BAR writes to configuration space, so an unchanged count shows that load gave up
	// before touching the function.
	EXPECT_EQ(ghost->config_writes, writes_before);
	(void)zero;
}

TEST_F(pci, enable_sets_the_command_bits_and_a_minimum_latency) {
	host_pci_function* fn = host_pci_add(PCI_BUSDEVFN(0, 0, 3, 0), 0x1af4, 0x1000, 0x020000, 0);
	fn->config[nimb::PCI_COMMAND] = 0x02;
	fn->config[nimb::PCI_LATENCY_TIMER] = 8;
	pci_device p = at(PCI_BUSDEVFN(0, 0, 3, 0));
	nimb::pci_enable_device(&p);
	// The memory bit, 0x02, was already set; the I/O bit 0x01 and the bus master bit 0x04 are
	// added to it.
	EXPECT_EQ(fn->config[nimb::PCI_COMMAND], 0x07);
	EXPECT_EQ(fn->config[nimb::PCI_LATENCY_TIMER], 32);

	// A latency above the minimum of 32 is kept. The command is already 0x07 from the first call,
	// so the second has no register left to change.
	fn->config[nimb::PCI_LATENCY_TIMER] = 64;
	uint32_t writes = fn->config_writes;
	nimb::pci_enable_device(&p);
	EXPECT_EQ(fn->config_writes, writes) << "nothing to raise, nothing written";
}

TEST_F(pci, scans_find_nothing_until_a_bridge_raises_the_end) {
	host_pci_add(PCI_BUSDEVFN(0, 0, 1, 0), 0x1af4, 0x1000, 0x020000, 0);
	pci_device p{};
	EXPECT_TRUE(nimb::error_is(nimb::pci_scan_next(&p, 0), nimb::POSIX_ENODEV)) << "the end starts at 0";
	// The PCI core's errors are of the driver class (2, bits 13-15).
	EXPECT_EQ((0u - static_cast<uint32_t>(nimb::pci_scan_next(&p, 0))) >> 13 & 7, 2u);

	// A bridge at 00:02.0 whose buses reach 2: the scan runs on to bus 2.
	host_pci_function* bridge = host_pci_add(PCI_BUSDEVFN(0, 0, 2, 0), 0x8086, 0x244e, 0x060400,
		nimb::PCI_HEADER_TYPE_BRIDGE);
	// The highest bus behind the bridge. Finding it moves the end to the start of the bus after
	// it, 00:03:00.0 in bus, device and function terms.
	bridge->config[nimb::PCI_SUBORDINATE] = 2;
	host_pci_add(PCI_BUSDEVFN(0, 2, 0, 0), 0x1af4, 0x1041, 0x020000, 0);
	// The end lies just past the bridge, so the scan reaches it, but bus 2 comes into range only
	// if the bridge raises the end.
	nimb::pci_scan_end = PCI_BUSDEVFN(0, 0, 3, 0);

	std::vector<uint32_t> found;
	// The result is the address of the next function at or after the one given, or a negative
	// error at the end. Going on from rc + 1 is needed, since starting at rc would find the same
	// function again.
	for (int rc = nimb::pci_scan_next(&p, 0); rc >= 0; rc = nimb::pci_scan_next(&p, static_cast<uint32_t>(rc) + 1))
		found.push_back(static_cast<uint32_t>(rc));
	EXPECT_EQ(found, (std::vector<uint32_t>{ PCI_BUSDEVFN(0, 0, 1, 0), PCI_BUSDEVFN(0, 0, 2, 0),
				 PCI_BUSDEVFN(0, 2, 0, 0) }));
	EXPECT_EQ(nimb::pci_scan_end, PCI_BUSDEVFN(0, 3, 0, 0));
}

TEST_F(pci, drivers_match_by_id_then_by_class_and_name_the_device) {
	struct {
		uint16_t vendor;
		uint16_t device;
		uint32_t class_code;
		const char* driver_name;	// none: no match
	} cases[] = {
		{ 0x1af4, 0x1000, 0x010000, "vnet" },		// exact id, any class
		{ 0x1af4, 0x1234, 0x010000, "vany" },		// the vendor's wildcard
		{ 0x8086, 0x0001, 0x020000, "netclass" },	// only the class matches
		{ 0x8086, 0x0001, 0x020080, "netclass" },	// the mask leaves the low bytes out
		{ 0x8086, 0x0001, 0x030000, nullptr },
	};
	for (const auto& c : cases) {
		// Every case uses the same address, so the function of the case before has to go first.
		nimb::host_pci_reset();
		host_pci_add(PCI_BUSDEVFN(0, 0, 1, 0), c.vendor, c.device, c.class_code, 0);
		pci_device p = at(PCI_BUSDEVFN(0, 0, 1, 0));
		ASSERT_EQ(nimb::pci_device_load(&p), 0);
		int rc = nimb::pci_driver_match(&p);
		if (!c.driver_name) {
			// No matching driver is ENOENT, which differs from the ENODEV of a function that does
			// not answer.
			EXPECT_TRUE(nimb::error_is(rc, nimb::POSIX_ENOENT));
			continue;
		}
		ASSERT_EQ(rc, 0) << c.driver_name;
		EXPECT_STREQ(p.dev.driver_name, c.driver_name);
		// A match also leaves p.id at the row that matched, not just at the driver's first one:
		// for 1af4:1234 it is "vany".
		EXPECT_STREQ(p.id->name, c.driver_name);
	}
}

TEST_F(pci, the_root_device_keeps_the_functions_whose_probe_succeeds) {
	host_pci_add(PCI_BUSDEVFN(0, 0, 1, 0), 0x1af4, 0x1000, 0x020000, 0);
	// Matches the vendor's wildcard and is probed, but the probe returns EIO, so it must not stay
	// among the children.
	host_pci_add(PCI_BUSDEVFN(0, 0, 2, 0), 0x1af4, 0x0bad, 0x020000, 0);
	host_pci_add(PCI_BUSDEVFN(0, 0, 3, 0), 0x8086, 0x1237, 0x060000, 0);	// no driver
	host_pci_add(PCI_BUSDEVFN(0, 0, 4, 0), 0x8086, 0x0001, 0x020000, 0);	// only the class matches
	// There is no bridge here to raise the end, so it is set by hand, just past the last function.
	nimb::pci_scan_end = PCI_BUSDEVFN(0, 0, 5, 0);
	test_driver_on = true;
	refuse_device = 0x0bad;

	nimb::root_device* root = nullptr;
	// The root device is reached through the linker table, by name, as nothing here refers to it
	// as a variable.
	for_each_table_entry(entry, root_devices) {
		if (std::strcmp(entry->rootdev->dev.name, "PCI") == 0)
			root = entry->rootdev;
	}
	ASSERT_NE(root, nullptr);
	// The "devices" step does not run in this test, so the list head that the probe adds to is set
	// up here.
	nimb::list_init(&root->dev.children);
	ASSERT_EQ(root->driver->probe(root), 0);
	// Function 3 is missing because no driver matches it, and function 2 is present because it was
	// probed, though it failed.
	EXPECT_EQ(probed, (std::vector<std::string>{ "0000:00:01.0", "0000:00:02.0", "0000:00:04.0" }));
	std::vector<std::string> children;
	list_for_each_entry(dev, &root->dev.children, nimb::device, siblings) {
		children.push_back(dev->name);
		EXPECT_EQ(dev->parent, &root->dev);
	}
	EXPECT_EQ(children, (std::vector<std::string>{ "0000:00:04.0", "0000:00:01.0" })) << "newest first";

	// Removal starts at the head, so the newest child goes first. The refused function never
	// became a child and gets no remove call.
	root->driver->remove(root);
	EXPECT_EQ(removed, (std::vector<std::string>{ "0000:00:04.0", "0000:00:01.0" }));
	EXPECT_TRUE(nimb::list_empty(&root->dev.children));
}

TEST_F(pci, config_backup_skips_the_excluded_dwords) {
	host_pci_function* fn = host_pci_add(PCI_BUSDEVFN(0, 0, 1, 0), 0x1af4, 0x1000, 0x020000, 0);
	// Each byte past the header holds its own offset, so a misplaced dword shows at once.
	for (uint32_t i = 0x40; i < 0x100; i++)
		fn->config[i] = static_cast<uint8_t>(i);
	pci_device p = at(PCI_BUSDEVFN(0, 0, 1, 0));
	uint32_t backup[nimb::PCI_CONFIG_BACKUP_DWORDS];
	// The filler marks the entries that the save leaves alone: an excluded dword still reads
	// 0xeeeeeeee afterwards.
	std::memset(backup, 0xee, sizeof(backup));
	// Byte offsets of whole dwords, closed by the end marker: 0x44 leaves out bytes 0x44 to 0x47.
	const uint8_t exclude[] = { 0x44, 0x80, nimb::PCI_CONFIG_BACKUP_END };
	nimb::pci_config_save(&p, backup, exclude);
	// Vendor in the low half and device in the high half, as configuration space is little-endian.
	EXPECT_EQ(backup[0], 0x10001af4u);
	EXPECT_EQ(backup[0x40 / 4], 0x43424140u);
	EXPECT_EQ(backup[0x44 / 4], 0xeeeeeeeeu);
	EXPECT_EQ(backup[0x80 / 4], 0xeeeeeeeeu);

	// Wipes 0x40 to 0xff, so that whatever is there after the restore came from the backup. Byte
	// 0x41 comes back and the excluded 0x45 stays 0.
	std::memset(&fn->config[0x40], 0, 0xc0);
	nimb::pci_config_restore(&p, backup, exclude);
	EXPECT_EQ(fn->config[0x41], 0x41);
	EXPECT_EQ(fn->config[0x45], 0x00) << "an excluded dword is not written back";
	EXPECT_EQ(fn->config[0xff], 0xff);
}

TEST_F(pci, capabilities_are_found_in_order_and_a_looping_list_ends) {
	host_pci_function* fn = host_pci_add(PCI_BUSDEVFN(0, 0, 1, 0), 0x1af4, 0x1000, 0x020000, 0);
	pci_device p = at(PCI_BUSDEVFN(0, 0, 1, 0));
	EXPECT_EQ(nimb::pci_capability_find(&p, nimb::PCI_CAP_ID_PM), 0u) << "no capability list bit";

	const uint8_t body[6] = {};
	// The call returns the configuration offset of the new capability, which is what the find
	// functions must return too.
	uint8_t pm = nimb::host_pci_add_capability(fn, nimb::PCI_CAP_ID_PM, body, sizeof(body));
	uint8_t vendor1 = nimb::host_pci_add_capability(fn, nimb::PCI_CAP_ID_VNDR, body, 2);
	uint8_t vendor2 = nimb::host_pci_add_capability(fn, nimb::PCI_CAP_ID_VNDR, body, 2);
	EXPECT_EQ(nimb::pci_capability_find(&p, nimb::PCI_CAP_ID_PM), pm);
	EXPECT_EQ(nimb::pci_capability_find(&p, nimb::PCI_CAP_ID_VNDR), vendor1);
	// The search goes on after the offset given, so starting from the first vendor capability
	// yields the second and not the same one again.
	EXPECT_EQ(nimb::pci_capability_find_next(&p, vendor1, nimb::PCI_CAP_ID_VNDR), vendor2);
	EXPECT_EQ(nimb::pci_capability_find_next(&p, vendor2, nimb::PCI_CAP_ID_VNDR), 0u);
	EXPECT_EQ(nimb::pci_capability_find(&p, nimb::PCI_CAP_ID_MSIX), 0u);

	// The last entry points back at the first: the walk gives up.
	fn->config[vendor2 + 1] = pm;
	// Looking for an absent id is what forces the whole list to be walked; a present one would end
	// the search before the loop closes.
	EXPECT_EQ(nimb::pci_capability_find(&p, nimb::PCI_CAP_ID_MSIX), 0u);
	// A pointer below the header's end, or an identifier of all ones, ends it.
	fn->config[vendor2 + 1] = 0x3c;
	EXPECT_EQ(nimb::pci_capability_find(&p, nimb::PCI_CAP_ID_MSIX), 0u);
	// The first entry now has an id of all ones. The two vendor capabilities are still in place
	// behind it, yet must no longer be found.
	fn->config[pm] = 0xff;
	EXPECT_EQ(nimb::pci_capability_find(&p, nimb::PCI_CAP_ID_VNDR), 0u);
}

TEST_F(pci, cardbus_bridges_keep_their_list_elsewhere) {
	// A CardBus header has its capability pointer at another offset than the usual one, so the
	// search has to look at the header type first.
	host_pci_function* fn = host_pci_add(PCI_BUSDEVFN(0, 0, 1, 0), 0x104c, 0xac56, 0x060700,
		nimb::PCI_HEADER_TYPE_CARDBUS);
	uint8_t pm = nimb::host_pci_add_capability(fn, nimb::PCI_CAP_ID_PM, nullptr, 0);
	EXPECT_EQ(fn->config[nimb::PCI_CB_CAPABILITY_LIST], pm);
	pci_device p = at(PCI_BUSDEVFN(0, 0, 1, 0));
	EXPECT_EQ(nimb::pci_capability_find(&p, nimb::PCI_CAP_ID_PM), pm);
}

TEST_F(pci, enhanced_allocation_gives_base_and_length_of_the_enabled_entry) {
	host_pci_function* fn = host_pci_add(PCI_BUSDEVFN(0, 0, 1, 0), 0x1af4, 0x1000, 0x020000, 0);
	pci_device p = at(PCI_BUSDEVFN(0, 0, 1, 0));
	// Without the capability both calls answer 0, which is also the answer for an indicator with
	// no entry, as for 4 at the end.
	EXPECT_EQ(nimb::pci_ea_bar_base(&p, 0), 0u);
	EXPECT_EQ(nimb::pci_ea_bar_length(&p, 0), 0u);

	// Appends a value low byte first, the order in which configuration space stores it.
	auto le32 = [](std::vector<uint8_t>& b, uint32_t v) {
		for (int i = 0; i < 4; i++)
			b.push_back(static_cast<uint8_t>(v >> (8 * i)));
	};
	std::vector<uint8_t> body = { 3, 0 };	// three entries, then a reserved byte
	// BEI 0, disabled; BEI 2, 64-bit base and maximum offset; BEI 0, 32-bit.
	le32(body, 0x00000002);
	// Base and maximum offset of the disabled entry. They differ from those of the later entry for
	// BEI 0, so using the wrong one would show in the result.
	le32(body, 0xaaaa0000);
	le32(body, 0x00000ffc);
	// Bit 31 enables the entry, bits 4 to 7 hold the BEI, here 2, and the low three bits count the
	// dwords that follow, here 4.
	le32(body, 0x80000024);
	// The low two bits are flags, and bit 1 says that an upper half follows. The base is 0x2000
	// with an upper half of 1, so 0x100002000.
	le32(body, 0x00002002);
	// The maximum offset counts its low two bits as ones: 0xfffe stands for 0xffff, so the length
	// is one more, 0x10000.
	le32(body, 0x0000fffe);
	le32(body, 0x00000001);
	le32(body, 0x00000000);
	// Two dwords follow this one, so both values are 32 bits wide. The offset 0x1ffc counts as
	// 0x1fff, which makes the length 0x2000.
	le32(body, 0x80000002);
	le32(body, 0xfe100000);
	le32(body, 0x00001ffc);
	nimb::host_pci_add_capability(fn, nimb::PCI_CAP_ID_EA, body.data(), body.size());
	EXPECT_EQ(nimb::pci_ea_bar_base(&p, 2), 0x100002000ull);
	EXPECT_EQ(nimb::pci_ea_bar_length(&p, 2), 0x10000ull);
	EXPECT_EQ(nimb::pci_ea_bar_base(&p, 0), 0xfe100000ull) << "the disabled entry is passed over";
	EXPECT_EQ(nimb::pci_ea_bar_length(&p, 0), 0x2000ull);
	EXPECT_EQ(nimb::pci_ea_bar_base(&p, 4), 0u);
}

TEST_F(pci, msix_maps_the_table_from_its_bar_and_programs_vectors) {
	host_pci_function* fn = host_pci_add(PCI_BUSDEVFN(0, 0, 1, 0), 0x1af4, 0x1041, 0x020000, 0);
	nimb::host_pci_set_bar(fn, 1, 0xfe001000, 0x1000);
	nimb::host_pci_set_bar(fn, 4, 0xfe400000ull | 0x4, 0x4000);
	// Control: 3 vectors, function masked; table in BAR 1 at 0, PBA in BAR 4 at 0x800.
	const uint8_t body[10] = { 0x02, 0x40, 0x01, 0x00, 0x00, 0x00, 0x04, 0x08, 0x00, 0x00 };
	uint8_t cap = nimb::host_pci_add_capability(fn, nimb::PCI_CAP_ID_MSIX, body, sizeof(body));
	static uint8_t table[4096];
	// Large enough for a full page starting at the PBA's offset of 0x800.
	static uint8_t pba[0x1000 + 0x800];
	std::memset(table, 0, sizeof(table));
	nimb::host_pci_map_memory(0xfe001000, table, sizeof(table));
	nimb::host_pci_map_memory(0xfe400000, pba, sizeof(pba));

	pci_device p = at(PCI_BUSDEVFN(0, 0, 1, 0));
	nimb::msix_table msix{};
	ASSERT_EQ(nimb::msix_table_open(&p, &msix), 0);
	EXPECT_EQ(msix.count, 3u);
	EXPECT_EQ(msix.table, static_cast<void*>(table));
	// The offset within the BAR has to be added to the mapped base; with the table's offset of 0
	// alone, leaving it out would go unseen.
	EXPECT_EQ(msix.pba, static_cast<void*>(pba + 0x800));
	uint16_t control = static_cast<uint16_t>(fn->config[cap + 2] | fn->config[cap + 3] << 8);
	EXPECT_EQ(control, 0x8002) << "enabled, function mask cleared";

	// A vector takes 16 bytes, so vector 1 starts at byte 16: low address, high address, data and
	// then the control dword, whose bit 0 is the mask.
	nimb::msix_vector_program(&msix, 1, 0xfee00000aabbccddull, 0x4021);
	nimb::msix_vector_mask(&msix, 1, 1);
	uint32_t entry[4];
	std::memcpy(entry, table + 16, sizeof(entry));
	EXPECT_EQ(entry[0], 0xaabbccddu);
	EXPECT_EQ(entry[1], 0xfee00000u);
	EXPECT_EQ(entry[2], 0x4021u);
	EXPECT_EQ(entry[3], 1u);
	nimb::msix_vector_unmask(&msix, 1);
	std::memcpy(entry, table + 16, sizeof(entry));
	EXPECT_EQ(entry[3], 0u);
	// Past the table's vectors nothing is written.
	nimb::msix_vector_program(&msix, 3, ~0ull, ~0u);
	// Vector 3 would start at 3 * 16 = 48. The backing array goes on well past that, so a stray
	// write would land here and be seen.
	EXPECT_EQ(table[48], 0);

	nimb::msix_table_close(&p, &msix);
	control = static_cast<uint16_t>(fn->config[cap + 2] | fn->config[cap + 3] << 8);
	// Closing clears the enable bit and leaves the vector count as it was.
	EXPECT_EQ(control, 0x0002);
	// Opening mapped both the table and the PBA, and closing has to give back both.
	EXPECT_EQ(nimb::host_pci_mappings(), 0u);
}

TEST_F(pci, msix_without_capability_or_bar_is_enoent_and_stays_disabled) {
	host_pci_function* fn = host_pci_add(PCI_BUSDEVFN(0, 0, 1, 0), 0x1af4, 0x1041, 0x020000, 0);
	pci_device p = at(PCI_BUSDEVFN(0, 0, 1, 0));
	nimb::msix_table msix{};
	// Here the function has no MSI-X capability at all; further down it has one, but with a BAR
	// that was never set.
	EXPECT_TRUE(nimb::error_is(nimb::msix_table_open(&p, &msix), nimb::POSIX_ENOENT));
	const uint8_t body[10] = { 0x00, 0x00, 0x01 };	// table in BAR 1, which is 0
	uint8_t cap = nimb::host_pci_add_capability(fn, nimb::PCI_CAP_ID_MSIX, body, sizeof(body));
	EXPECT_TRUE(nimb::error_is(nimb::msix_table_open(&p, &msix), nimb::POSIX_ENOENT));
	// The high byte of control holds the enable bit, so 0 shows that the failed open did not leave
	// MSI-X switched on.
	EXPECT_EQ(fn->config[cap + 3], 0) << "not enabled";
	EXPECT_EQ(nimb::host_pci_mappings(), 0u);
}

// ---------------------------------------------------------------------
// VPD

// An identifier string, a read-only resource with "PN" and "SN", a
// read-write resource with "V1" and the free space "RW", and the end.
std::vector<uint8_t> sample_vpd() {
	// A large resource: the tag byte, a two-byte length with the low byte first, then the data. It
	// fills bytes 0 to 6, so the read-only resource starts at 7, an offset the cache and write
	// tests rely on.
	std::vector<uint8_t> v = { 0x82, 4, 0, 'N', 'I', 'C', '!' };
	// Each field is a two-letter keyword, a length byte and the data: 3 + 3 bytes for "PN" and 3 +
	// 2 for "SN" make 11.
	std::vector<uint8_t> ro = { 'P', 'N', 3, 'a', 'b', 'c', 'S', 'N', 2, '4', '2' };
	v.push_back(0x90);
	v.push_back(static_cast<uint8_t>(ro.size()));
	v.push_back(0);
	v.insert(v.end(), ro.begin(), ro.end());
	// The length of "RW" has to equal the free bytes after it, so that it reaches the end of the
	// resource: 5 bytes of "V1" plus 3 + 10 make 18.
	std::vector<uint8_t> rw = { 'V', '1', 2, 'x', 'y', 'R', 'W', 10 };
	rw.insert(rw.end(), 10, 0);
	v.push_back(0x91);
	v.push_back(static_cast<uint8_t>(rw.size()));
	v.push_back(0);
	v.insert(v.end(), rw.begin(), rw.end());
	v.push_back(0x78);
	return v;
}

// Puts the sample VPD behind a function and opens it. TearDown is the base class's, so the heap
// check holds for these tests as well.
class pci_vpd : public pci {
protected:
	void SetUp() override {
		// Has to come first, as it resets the configuration space and would wipe a function added
		// before it.
		pci::SetUp();
		fn = host_pci_add(PCI_BUSDEVFN(0, 0, 1, 0), 0x1af4, 0x1000, 0x020000, 0);
		std::vector<uint8_t> v = sample_vpd();
		nimb::host_pci_add_vpd(fn, v.data(), v.size());
		dev = at(PCI_BUSDEVFN(0, 0, 1, 0));
		ASSERT_EQ(nimb::pci_vpd_init(&vpd, &dev), 0);
	}

	// Finds a field and reads its data through the same calls that a driver would use. A failed
	// find gives "error", so no test field should hold that very text.
	std::string field(uint32_t id) {
		uint32_t address;
		size_t len;
		int rc = nimb::pci_vpd_find(&vpd, id, &address, &len);
		if (rc != 0)
			return "error";
		std::string out(len, '\0');
		EXPECT_EQ(nimb::pci_vpd_read(&vpd, address, out.data(), len), 0);
		return out;
	}

	host_pci_function* fn = nullptr;
	pci_device dev{};
	nimb::pci_vpd vpd{};
};

TEST_F(pci_vpd, reads_go_through_a_one_dword_cache) {
	uint8_t buf[3];
	ASSERT_EQ(nimb::pci_vpd_read(&vpd, 5, buf, sizeof(buf)), 0);
	// The count of 1 also shows that opening the VPD in SetUp read none of its data.
	EXPECT_EQ(fn->vpd_reads, 1u) << "bytes 5 to 7 come from the dword at 4, read once";
	EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "C!\x90");
	ASSERT_EQ(nimb::pci_vpd_read(&vpd, 4, buf, 1), 0);
	// Byte 4 lies in the dword that is already cached, so the device is not asked again.
	EXPECT_EQ(fn->vpd_reads, 1u);
}

TEST_F(pci_vpd, fields_are_found_by_tag_and_keyword) {
	// The identifier string has no keywords, so the field is the whole data of the resource.
	EXPECT_EQ(field(nimb::PCI_VPD_FIELD(nimb::PCI_VPD_TAG_ID, 0, 0)), "NIC!");
	EXPECT_EQ(field(nimb::PCI_VPD_FIELD(nimb::PCI_VPD_TAG_RO, 'P', 'N')), "abc");
	EXPECT_EQ(field(nimb::PCI_VPD_FIELD(nimb::PCI_VPD_TAG_RO, 'S', 'N')), "42");
	EXPECT_EQ(field(nimb::PCI_VPD_FIELD(nimb::PCI_VPD_TAG_RW, 'V', '1')), "xy");
	// The read-only resource is there but has no such keyword; the next line covers a tag that is
	// missing altogether.
	EXPECT_EQ(field(nimb::PCI_VPD_FIELD(nimb::PCI_VPD_TAG_RO, 'E', 'C')), "error");
	EXPECT_EQ(field(nimb::PCI_VPD_FIELD(0x84, 0, 0)), "error") << "a resource that is not there";
}

TEST_F(pci_vpd, resizing_moves_the_following_bytes_and_keeps_rw_covering_the_rest) {
	const uint32_t v1 = nimb::PCI_VPD_FIELD(nimb::PCI_VPD_TAG_RW, 'V', '1');
	const uint32_t v2 = nimb::PCI_VPD_FIELD(nimb::PCI_VPD_TAG_RW, 'V', '2');
	uint32_t address = 0;
	// The call returns the address of the field's data, not of its header, so the new contents can
	// be written straight to it.
	ASSERT_EQ(nimb::pci_vpd_resize(&vpd, v1, 5, &address), 0);
	ASSERT_EQ(nimb::pci_vpd_write(&vpd, address, "hello", 5), 0);
	EXPECT_EQ(field(v1), "hello");
	// "V1" grew from 2 bytes to 5, so the free space shrank by 3, from 10 to 7.
	EXPECT_EQ(field(nimb::PCI_VPD_RW_FIELD), std::string(7, '\0'));

	// A new field takes the place of the "RW" header.
	ASSERT_EQ(nimb::pci_vpd_resize(&vpd, v2, 2, &address), 0);
	ASSERT_EQ(nimb::pci_vpd_write(&vpd, address, "ok", 2), 0);
	EXPECT_EQ(field(v2), "ok");
	// A new field costs its 3-byte header as well as its data: 7 - (3 + 2) leaves 2.
	EXPECT_EQ(field(nimb::PCI_VPD_RW_FIELD).size(), 2u);
	// Going from 2 bytes to 5 needs 3 more, and only 2 are free.
	EXPECT_TRUE(nimb::error_is(nimb::pci_vpd_resize(&vpd, v2, 5, &address), nimb::POSIX_ENOSPC));

	// Removing gives the bytes back; the resource still parses to its end.
	ASSERT_EQ(nimb::pci_vpd_resize(&vpd, v1, 0, &address), 0);
	// A size of 0 removes the header too, so the keyword can no longer be found.
	EXPECT_EQ(field(v1), "error");
	EXPECT_EQ(field(v2), "ok");
	// The 5 data bytes and 3 header bytes of "V1" join the 2 that were left, which makes 10.
	EXPECT_EQ(field(nimb::PCI_VPD_RW_FIELD).size(), 10u);
	EXPECT_EQ(field(nimb::PCI_VPD_FIELD(nimb::PCI_VPD_TAG_RO, 'P', 'N')), "abc");
}

TEST_F(pci_vpd, a_field_after_rw_cannot_be_resized) {
	// Swap the order: "RW" first, then "V1".
	std::vector<uint8_t> v = sample_vpd();
	// As long as the original body, 13 bytes of "RW" and 5 of "V1", so the resource's length byte
	// stays right.
	const uint8_t rw_first[] = { 'R', 'W', 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'V', '1', 2, 'x', 'y' };
	// The 1 stands for the end tag. Counting back 18 more bytes gives offset 24, the first byte of
	// the read-write body.
	std::memcpy(&v[v.size() - 1 - sizeof(rw_first)], rw_first, sizeof(rw_first));
	std::memcpy(fn->vpd, v.data(), v.size());
	uint32_t address;
	// Even shrinking is refused: a resize trades bytes with the free space behind the field, and
	// here none follows it.
	EXPECT_TRUE(nimb::error_is(nimb::pci_vpd_resize(&vpd, nimb::PCI_VPD_FIELD(nimb::PCI_VPD_TAG_RW, 'V', '1'), 1,
					    &address),
		nimb::POSIX_ENXIO));
}

TEST_F(pci_vpd, partial_writes_keep_the_other_bytes_of_their_dword) {
	ASSERT_EQ(nimb::pci_vpd_write(&vpd, 5, "ab", 2), 0);
	// Bytes 3 to 7. The write covers 5 and 6 only, so the "I" at 4 and the tag at 7 must survive
	// the rewrite of the dword at 4.
	EXPECT_EQ(std::string(reinterpret_cast<char*>(fn->vpd + 3), 5), "NIab\x90");
}

TEST_F(pci_vpd, a_device_that_never_answers_times_out_and_none_without_the_capability) {
	// The device never reports a read as done, so the wait has to run out instead of going on for
	// ever.
	fn->vpd_stuck = true;
	uint8_t byte;
	EXPECT_TRUE(nimb::error_is(nimb::pci_vpd_read(&vpd, 0, &byte, 1), nimb::POSIX_ETIMEDOUT));

	host_pci_add(PCI_BUSDEVFN(0, 0, 2, 0), 0x1af4, 0x1000, 0x020000, 0);
	pci_device plain = at(PCI_BUSDEVFN(0, 0, 2, 0));
	nimb::pci_vpd none{};
	EXPECT_TRUE(nimb::error_is(nimb::pci_vpd_init(&none, &plain), nimb::POSIX_ENOTTY));
	// A failed init leaves a state that can still be passed to a read, which fails with the same
	// error and does not reach for a capability.
	EXPECT_TRUE(nimb::error_is(nimb::pci_vpd_read(&none, 0, &byte, 1), nimb::POSIX_ENOTTY));
}

TEST_F(pci_vpd, a_walk_without_an_end_tag_stops_at_the_end_of_the_address_space) {
	// Small resources of tag 1 and length 7, for ever.
	std::memset(fn->vpd, 0x0f, sizeof(fn->vpd));
	uint32_t address;
	size_t len;
	// Every byte is a valid header, so each step of 8 bytes lands on another resource and no bad
	// tag ends the walk. Only the limit of the address space does, and the result is plain ENOENT.
	EXPECT_TRUE(nimb::error_is(nimb::pci_vpd_find(&vpd, nimb::PCI_VPD_RW_FIELD, &address, &len), nimb::POSIX_ENOENT));
}

} // namespace
