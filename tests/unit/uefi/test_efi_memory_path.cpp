// Page memory, wide formatting, device-path layouts (golden bytes) and the
// handle utilities.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/heap.h"
#include "fake_firmware.h"
#include "platform/uefi/efi_handles.h"
#include "platform/uefi/efi_memory.h"
#include "platform/uefi/efi_path.h"

using namespace nimb;

namespace {

// Runs each test against the fake firmware and checks that the heap ends as it began, so every
// path a test builds must be freed in it.
class efi_memory : public ::testing::Test {
protected:
	void SetUp() override {
		heap_before = heap_free_bytes();
		fake::reset_platform_state();
		fw.install();
	}
	// The platform state is reset before the heap is measured, mirroring SetUp, where the
	// measurement comes before the reset and the install.
	void TearDown() override {
		fake::reset_platform_state();
		EXPECT_EQ(heap_free_bytes(), heap_before);
	}
	// The fake keys its allocations by their first address, which is the header page one page
	// below the block. An unknown block gives 0.
	uint64_t pages_of(void* block) {
		auto it = fw.pages.find(reinterpret_cast<uintptr_t>(block) - 4096);
		return it == fw.pages.end() ? 0 : it->second;
	}
	fake::firmware fw;
	size_t heap_before = 0;
};

TEST_F(efi_memory, blocks_take_a_header_page_plus_whole_data_pages) {
	struct sizing {
		size_t bytes;
		uint64_t pages;
	};
	// One header page plus the data rounded up: 4096 bytes need 1 + 1 pages, 4097 need 1 + 2, and
	// 12289 need 1 + 4.
	for (sizing s : { sizing{ 1, 2 }, { 4096, 2 }, { 4097, 3 }, { 3 * 4096 + 1, 5 } }) {
		void* block = efi_page_alloc(s.bytes);
		ASSERT_NE(block, nullptr);
		EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 4096, 0u) << "page aligned";
		EXPECT_EQ(pages_of(block), s.pages) << s.bytes << " bytes";
		efi_page_free(block);
	}
	EXPECT_TRUE(fw.pages.empty()) << "every page given back";
}

TEST_F(efi_memory, reallocation_copies_the_smaller_size_and_a_failure_keeps_the_old_block) {
	auto* block = static_cast<uint8_t*>(efi_page_alloc(5000));
	for (int i = 0; i < 5000; i++)
		block[i] = static_cast<uint8_t>(i * 7);
	// Shrinking also moves to a new block, so the old pointer is dead afterwards. 5000 bytes took
	// three pages, 100 take two.
	auto* smaller = static_cast<uint8_t*>(efi_page_realloc(block, 100));
	ASSERT_NE(smaller, nullptr);
	EXPECT_EQ(pages_of(smaller), 2u);
	EXPECT_EQ(fw.pages.size(), 1u) << "the old block was freed";
	for (int i = 0; i < 100; i++)
		ASSERT_EQ(smaller[i], static_cast<uint8_t>(i * 7));

	// The failure stays set until it is cleared. A null result means that the caller still owns
	// the old block, so its pages and contents are checked again.
	fw.failures["AllocatePages"] = EFI_OUT_OF_RESOURCES;
	EXPECT_EQ(efi_page_realloc(smaller, 9000), nullptr);
	EXPECT_EQ(pages_of(smaller), 2u) << "still allocated";
	EXPECT_EQ(smaller[99], static_cast<uint8_t>(99 * 7));
	fw.failures.clear();

	auto* larger = static_cast<uint8_t*>(efi_page_realloc(smaller, 9000));
	ASSERT_NE(larger, nullptr);
	for (int i = 0; i < 100; i++)
		ASSERT_EQ(larger[i], static_cast<uint8_t>(i * 7));

	// Size 0 frees the block but returns a marker rather than null, since null already means a
	// failed allocation.
	void* empty = efi_page_realloc(larger, 0);
	EXPECT_EQ(empty, EFI_PAGES_EMPTY);
	EXPECT_TRUE(fw.pages.empty());
	void* fresh = efi_page_realloc(empty, 10);
	EXPECT_EQ(pages_of(fresh), 2u) << "the empty block grows like a new one";
	efi_page_free(fresh);
	// Neither the marker nor null has pages behind it, so these two calls do not reach the
	// firmware. The four FreePages calls come from the shrink, the growth, the resize to 0 and the
	// free of fresh.
	efi_page_free(EFI_PAGES_EMPTY);
	efi_page_free(nullptr);
	EXPECT_EQ(fw.count("FreePages"), 4u);
}

TEST(efi_wide_printf, stores_one_unit_per_character_and_returns_the_full_length) {
	char16_t buffer[5];
	// The full text "abcde-1234" has 10 characters; five units hold four of them and the
	// terminator.
	EXPECT_EQ(efi_wide_snprintf(buffer, 5, "%s-%d", "abcde", 1234), 10);
	EXPECT_EQ(std::u16string(buffer), u"abcd");
	char16_t big[32];
	// The length is 6 for the name, 1 for the space and 4 for "0x1f". The euro sign, 0x20ac, comes
	// out as 0x00ac, while 0x00e9 fits in a byte and survives.
	EXPECT_EQ(efi_wide_snprintf(big, 32, "%ls %#x", u"name\u00e9\u20ac", 0x1f), 11);
	// Wide strings are narrowed to their low byte, as the formatter does.
	EXPECT_EQ(std::u16string(big), std::u16string(u"name\u00e9\u00ac 0x1f"));
	// With no buffer and size 0 nothing is written, which lets a caller measure before it
	// allocates.
	EXPECT_EQ(efi_wide_snprintf(nullptr, 0, "%s", "measure"), 7);
}

// The path size leaves out the end node, so its 4 bytes are added. A path with several instances
// would be cut after the first.
std::vector<uint8_t> bytes_of(const efi_device_path_protocol* path) {
	size_t size = efi_devpath_size(path) + 4;
	auto* p = reinterpret_cast<const uint8_t*>(path);
	return std::vector<uint8_t>(p, p + size);
}

// PciRoot-like hardware node (type 1, subtype 1, length 6), then the end.
const uint8_t parent[] = { 0x01, 0x01, 0x06, 0x00, 0x00, 0x03, 0x7f, 0xff, 0x04, 0x00 };
const auto* parent_path = reinterpret_cast<const efi_device_path_protocol*>(parent);

TEST_F(efi_memory, path_size_stops_at_the_first_end_node) {
	// The 0x7f, 0x01 node ends just the first instance, yet the size already stops there, at 6
	// bytes.
	const uint8_t two_instances[] = { 0x01, 0x01, 0x06, 0x00, 0x00, 0x03, 0x7f, 0x01, 0x04, 0x00,
					  0x01, 0x01, 0x06, 0x00, 0x00, 0x04, 0x7f, 0xff, 0x04, 0x00 };
	auto* path = reinterpret_cast<const efi_device_path_protocol*>(two_instances);
	EXPECT_EQ(efi_devpath_size(path), 6u);
	EXPECT_EQ(efi_devpath_tail(path)->subtype, DEVICE_PATH_SUBTYPE_END_INSTANCE);
	EXPECT_EQ(efi_devpath_size(parent_path), 6u);

	// The null ends the argument list. Each path gives only its nodes before the first end node, 3
	// * 6 = 18 bytes, and a single new end node closes the result.
	efi_device_path_protocol* joined = efi_devpath_concat(parent_path, path, parent_path, nullptr);
	ASSERT_NE(joined, nullptr);
	EXPECT_EQ(efi_devpath_size(joined), 18u);
	std::vector<uint8_t> expected(parent, parent + 6);
	expected.insert(expected.end(), two_instances, two_instances + 6);
	expected.insert(expected.end(), parent, parent + 6);
	expected.insert(expected.end(), { 0x7f, 0xff, 0x04, 0x00 });
	EXPECT_EQ(bytes_of(joined), expected);
	nimb::free(joined);
}

TEST_F(efi_memory, netdev_path_has_a_mac_node_and_a_vlan_node_only_for_a_tag) {
	const uint8_t mac[6] = { 0x52, 0x54, 0x00, 0x12, 0x34, 0x56 };
	efi_device_path_protocol* path = nullptr;
	ASSERT_EQ(efi_devpath_build_netdev(parent_path, mac, 6, 1, 7, &path), 0);
	std::vector<uint8_t> expected(parent, parent + 6);
	// The MAC node is 4 + 32 + 1 = 37 bytes: a 6-byte address is padded with 26 zeros, and the
	// hardware type follows. The VLAN node then holds the tag 7 in little-endian order.
	expected.insert(expected.end(), { 0x03, 0x0b, 37, 0x00, 0x52, 0x54, 0x00, 0x12, 0x34, 0x56 });
	expected.insert(expected.end(), 26, 0x00);
	expected.push_back(0x01);
	expected.insert(expected.end(), { 0x03, 0x14, 0x06, 0x00, 0x07, 0x00, 0x7f, 0xff, 0x04, 0x00 });
	EXPECT_EQ(bytes_of(path), expected);
	nimb::free(path);

	ASSERT_EQ(efi_devpath_build_netdev(parent_path, mac, 6, 1, 0, &path), 0);
	EXPECT_EQ(efi_devpath_size(path), 6u + 37u) << "tag 0: no VLAN node";
	nimb::free(path);

	// One byte more than the node's 32-byte address field, so it is refused rather than cut short.
	uint8_t long_address[33] = {};
	EXPECT_TRUE(error_is(efi_devpath_build_netdev(parent_path, long_address, 33, 1, 0, &path), POSIX_ERANGE));
}

TEST_F(efi_memory, uri_iscsi_aoe_srp_and_file_nodes_have_their_layouts) {
	efi_device_path_protocol* path = nullptr;
	// No parent is given, so the path starts with the URI node: 4 + 10 characters + a terminator =
	// 15.
	ASSERT_EQ(efi_devpath_build_uri("http://a/b", &path), 0);
	EXPECT_EQ(bytes_of(path), (std::vector<uint8_t>{ 0x03, 0x18, 15, 0, 'h', 't', 't', 'p', ':', '/', '/', 'a', '/', 'b',
							 0, 0x7f, 0xff, 0x04, 0x00 }));
	nimb::free(path);

	const uint8_t lun[8] = { 0, 1, 0, 0, 0, 0, 0, 0 };
	ASSERT_EQ(efi_devpath_build_iscsi(parent_path, lun, "iqn.x", &path), 0);
	std::vector<uint8_t> iscsi(parent, parent + 6);
	// The fixed part is 18 bytes, with the LUN copied unchanged; "iqn.x" and its terminator bring
	// it to 24.
	iscsi.insert(iscsi.end(), { 0x03, 0x13, 24, 0, 0, 0, 0x00, 0x10, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 'i', 'q', 'n', '.',
				    'x', 0, 0x7f, 0xff, 0x04, 0x00 });
	EXPECT_EQ(bytes_of(path), iscsi);
	nimb::free(path);

	ASSERT_EQ(efi_devpath_build_aoe(parent_path, 0x0102, 3, &path), 0);
	std::vector<uint8_t> aoe(parent, parent + 6);
	// 0x0102 is stored low byte first, and three zero bytes fill the node up to 10.
	aoe.insert(aoe.end(), { 0x03, 0x12, 10, 0, 0x02, 0x01, 3, 0, 0, 0, 0x7f, 0xff, 0x04, 0x00 });
	EXPECT_EQ(bytes_of(path), aoe);
	nimb::free(path);

	// Two separate rising patterns make every byte recognisable, so a wrong order in the 48-byte
	// node shows.
	uint8_t gid[16], port[16];
	for (int i = 0; i < 16; i++) {
		gid[i] = static_cast<uint8_t>(0xa0 + i);
		port[i] = static_cast<uint8_t>(0x10 + i);
	}
	ASSERT_EQ(efi_devpath_build_ib_srp(parent_path, gid, 0x1122334455667788ull, port, &path), 0);
	std::vector<uint8_t> ib(parent, parent + 6);
	ib.insert(ib.end(), { 0x03, 0x09, 48, 0, 8, 0, 0, 0 });
	ib.insert(ib.end(), gid, gid + 16);
	ib.insert(ib.end(), { 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11 });
	// The two halves of the port id are swapped in the node: bytes 8 to 15 come first, then 0 to
	// 7.
	ib.insert(ib.end(), port + 8, port + 16);
	ib.insert(ib.end(), port, port + 8);
	ib.insert(ib.end(), { 0x7f, 0xff, 0x04, 0x00 });
	EXPECT_EQ(bytes_of(path), ib);
	nimb::free(path);

	ASSERT_EQ(efi_devpath_build_file(parent_path, "a.efi", &path), 0);
	std::vector<uint8_t> file(parent, parent + 6);
	// Names are stored as UTF-16 with a terminator: 4 + 2 * 6 = 16 bytes for "a.efi".
	file.insert(file.end(), { 0x04, 0x04, 16, 0, 'a', 0, '.', 0, 'e', 0, 'f', 0, 'i', 0, 0, 0, 0x7f, 0xff, 0x04, 0x00 });
	EXPECT_EQ(bytes_of(path), file);
	nimb::free(path);
}

TEST_F(efi_memory, names_that_would_overflow_a_16_bit_node_length_are_refused) {
	efi_device_path_protocol* path = nullptr;
	// The URI node is 5 bytes plus the text: 65530 characters fit exactly.
	std::string uri(65530, 'u');
	ASSERT_EQ(efi_devpath_build_uri(uri.c_str(), &path), 0);
	EXPECT_EQ(path->length[0] | path->length[1] << 8, 0xffff);
	nimb::free(path);
	uri += 'u';
	EXPECT_TRUE(error_is(efi_devpath_build_uri(uri.c_str(), &path), POSIX_ERANGE));

	const uint8_t lun[8] = {};
	// The overhead is 18 fixed bytes and a terminator, 19 in all. The name starts one character
	// too long, and removing one makes the node exactly 0xffff bytes.
	std::string name(0xffff - 19 + 1, 'n');
	EXPECT_TRUE(error_is(efi_devpath_build_iscsi(parent_path, lun, name.c_str(), &path), POSIX_ERANGE));
	name.pop_back();
	ASSERT_EQ(efi_devpath_build_iscsi(parent_path, lun, name.c_str(), &path), 0);
	nimb::free(path);

	// A file node is 4 bytes plus two per character and the terminator.
	std::string file((0xffff - 4) / 2 - 1, 'f');
	ASSERT_EQ(efi_devpath_build_file(nullptr, file.c_str(), &path), 0);
	nimb::free(path);
	file += 'f';
	EXPECT_TRUE(error_is(efi_devpath_build_file(nullptr, file.c_str(), &path), POSIX_ERANGE));
}

TEST_F(efi_memory, handle_utilities_open_and_close_through_the_firmware) {
	efi_handle parent_handle = nullptr;
	ASSERT_EQ(efi_locate_parent(&fw.device, &EFI_DEVICE_PATH_PROTOCOL_GUID, &parent_handle), 0);
	EXPECT_EQ(parent_handle, &fw.device);
	// The log proves that the device path opened for the lookup (0x2, GET_PROTOCOL) is closed
	// again. The device carries the protocol itself, so it is its own answer.
	EXPECT_EQ(fw.log, (std::vector<std::string>{ "OpenProtocol DevicePath 0x2", "LocateDevicePath DevicePath",
						     "CloseProtocol DevicePath" }));
	fw.failures["LocateDevicePath"] = EFI_NOT_FOUND;
	int rc = efi_locate_parent(&fw.device, &EFI_DEVICE_PATH_PROTOCOL_GUID, &parent_handle);
	EXPECT_EQ(efi_status_of(rc), EFI_NOT_FOUND);
	EXPECT_EQ(fw.count("CloseProtocol"), 2u) << "closed on failure too";

	// Just the log is cleared, so that the exact comparison below covers the child calls alone.
	// Attaching opens the parent's device path with 0x8, BY_CHILD_CONTROLLER, and detaching closes
	// it.
	fw.log.clear();
	EXPECT_EQ(efi_child_attach(&fw.device, &fw.image), 0);
	efi_child_detach(&fw.device, &fw.image);
	EXPECT_EQ(fw.log, (std::vector<std::string>{ "OpenProtocol DevicePath 0x8", "CloseProtocol DevicePath" }));
}

} // namespace
