// The "EFI" image type against the fake firmware: the probe's verdicts,
// and what a started image finds (load options, device path, the three
// protocols, the level and the claim) and what is left after it returns.
#include <gtest/gtest.h>

#include <functional>

#include <cstring>
#include <string>
#include <vector>

#include "core/image.h"
#include "fake_firmware.h"
#include "net/test_netdev.h"
#include "platform/uefi/efi_download.h"
#include "platform/uefi/efi_driver.h"
#include "platform/uefi/efi_file.h"
#include "platform/uefi/efi_snp.h"
#include "platform/uefi/efi_pxe.h"

using namespace nimb;

namespace nimb {
int efi_image_probe(image* img);
int efi_image_exec(image* img);
} // namespace nimb

namespace {

FILE_NUMBER(FILENO_efi_image);

// The controller our test driver binds, the record it got, and the handle
// of the network device published below it.
efi_handle bound_controller;
efi_handle published;
efi_device* bound_device;

int imgtest_supported(efi_handle device) { return device == bound_controller ? 0 : -1; }
int imgtest_start(efi_device* efidev) {
	bound_device = efidev;
	return 0;
}
void imgtest_stop(efi_device*) { bound_device = nullptr; }

TABLE_ENTRY(efi_drivers, 97) efi_driver imgtest_driver = { "IMGTEST", imgtest_supported, imgtest_start, imgtest_stop };

// What the firmware's loader saw and what the started image found.
struct loader {
	efi_status load_status = EFI_SUCCESS;
	efi_status start_status = EFI_SUCCESS;
	efi_memory_type code_type = EFI_LOADER_CODE;
	bool give_device_handle = false;
	// What the image does while it runs.
	std::function<void()> during;

	int loads = 0;
	int starts = 0;
	std::vector<efi_handle> unloaded;
	efi_handle parent = nullptr;
	std::vector<uint8_t> path;
	const void* source = nullptr;
	uint64_t source_size = 0;
	efi_loaded_image_protocol loaded{};
	efi_handle image = nullptr;

	// Seen by the image while it ran.
	std::u16string options;
	uint32_t options_size = 0;
	efi_handle device = nullptr;
	efi_tpl tpl = 0;
	int claimed = -1;
	bool file_system = false, pxe = false, download = false;
};
loader* ld;

size_t path_bytes(const efi_device_path_protocol* path) {
	const auto* at = reinterpret_cast<const uint8_t*>(path);
	size_t n = 0;
	for (;;) {
		size_t length = at[n + 2] | at[n + 3] << 8;
		n += length;
		if (at[n - length] == 0x7f && at[n - length + 1] == 0xff)
			return n;
	}
}

efi_status EFIAPI fake_load_image(efi_boolean, efi_handle parent, efi_device_path_protocol* path, void* source,
				  uint64_t size, efi_handle* image) {
	fake::current->log.push_back("LoadImage");
	ld->loads++;
	ld->parent = parent;
	const auto* bytes = reinterpret_cast<const uint8_t*>(path);
	ld->path.assign(bytes, bytes + path_bytes(path));
	ld->source = source;
	ld->source_size = size;
	// A failed verification still leaves a half-loaded image behind.
	if (ld->load_status != EFI_SUCCESS && ld->load_status != EFI_SECURITY_VIOLATION)
		return ld->load_status;
	ld->image = fake::current->add_handle("loaded");
	ld->loaded = {};
	ld->loaded.image_code_type = ld->code_type;
	if (ld->give_device_handle)
		ld->loaded.device_handle = &fake::current->device;
	fake::current->add_protocol(ld->image, EFI_LOADED_IMAGE_PROTOCOL_GUID, &ld->loaded);
	*image = ld->image;
	return ld->load_status;
}

efi_status EFIAPI fake_start_image(efi_handle image, uint64_t*, char16_t**) {
	fake::current->log.push_back("StartImage");
	EXPECT_EQ(image, ld->image);
	ld->starts++;
	ld->tpl = fake::current->tpl;
	ld->claimed = efi_snp_claimed();
	if (ld->loaded.load_options)
		ld->options = static_cast<const char16_t*>(ld->loaded.load_options);
	ld->options_size = ld->loaded.load_options_size;
	ld->device = ld->loaded.device_handle;
	ld->file_system = fake::current->has(published, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID);
	ld->pxe = fake::current->has(published, EFI_PXE_BASE_CODE_PROTOCOL_GUID);
	ld->download = fake::current->has(published, EFI_DOWNLOAD_PROTOCOL_GUID);
	if (ld->during)
		ld->during();
	return ld->start_status;
}

efi_status EFIAPI fake_unload_image(efi_handle image) {
	fake::current->log.push_back("UnloadImage");
	ld->unloaded.push_back(image);
	return EFI_SUCCESS;
}

class efi_image_type : public netdev_test::netdev_fixture {
protected:
	void SetUp() override {
		netdev_fixture::SetUp();
		fake::reset_platform_state();
		fw.install();
		fw.bs.load_image = fake_load_image;
		fw.bs.start_image = fake_start_image;
		fw.bs.unload_image = fake_unload_image;
		ld = &loader_;
		bound_controller = fw.add_controller("nic", 7);
		ASSERT_EQ(efi_binding_start(nullptr, bound_controller, nullptr), EFI_SUCCESS);
		ASSERT_NE(bound_device, nullptr);
		below.parent = &bound_device->dev;
		img.name = const_cast<char*>("kernel");
		img.data = contents;
		img.len = sizeof(contents);
		// As during our own run: the system holds the claim.
		efi_snp_claim(+1);
	}
	void TearDown() override {
		efi_snp_claim(-1);
		EXPECT_EQ(efi_snp_claimed(), 0);
		EXPECT_EQ(fw.tpl, TPL_APPLICATION);
		EXPECT_TRUE(fw.tpl_violations.empty()) << ::testing::PrintToString(fw.tpl_violations);
		// The published device and the bound record first: the fixture
		// checks the heap.
		if (nic)
			efi_snp_remove(nic);
		efi_binding_stop(nullptr, bound_controller, 0, nullptr);
		netdev_fixture::TearDown();
		fake::reset_platform_state();
	}
	// A device below the bound controller, published and opened.
	void open_nic() {
		netdev_test::test_netdev& dev = add(0x11, true, &below);
		nic = dev.netdev;
		ASSERT_EQ(efi_snp_probe(nic), 0);
		ASSERT_EQ(net_device_open(nic), 0);
		ASSERT_NE(efi_snp_last_opened(), nullptr);
		published = efi_snp_last_opened()->handle;
		ASSERT_NE(published, bound_controller);
	}
	bool any_protocol_left() {
		return fw.has(published, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID) ||
		       fw.has(published, EFI_BLOCK_IO_PROTOCOL_GUID) || fw.has(published, EFI_DISK_IO_PROTOCOL_GUID) ||
		       fw.has(published, EFI_PXE_BASE_CODE_PROTOCOL_GUID) ||
		       fw.has(published, EFI_NET_BOOT_INFO_PROTOCOL_GUID) ||
		       fw.has(published, EFI_DOWNLOAD_PROTOCOL_GUID);
	}

	fake::firmware fw;
	net_device* nic = nullptr;
	loader loader_;
	device below{};
	image img{};
	uint8_t contents[64] = { 'M', 'Z' };
};

TEST_F(efi_image_type, probe_accepts_what_loads_and_refuses_a_failed_verification) {
	struct verdict {
		efi_status load;
		bool accepted;
		size_t unloads;
	};
	const verdict table[] = {
		{ EFI_SUCCESS, true, 1 },
		// Loaded but not verified: refused, and the half-loaded image goes.
		{ EFI_SECURITY_VIOLATION, false, 1 },
		{ EFI_LOAD_ERROR, false, 0 },
		{ EFI_UNSUPPORTED, false, 0 },
	};
	for (const verdict& v : table) {
		loader_ = loader{};
		loader_.load_status = v.load;
		int rc = efi_image_probe(&img);
		SCOPED_TRACE(v.load);
		if (v.accepted) {
			EXPECT_EQ(rc, 0);
		} else {
			EXPECT_LT(rc, 0);
			EXPECT_EQ(efi_status_of(rc), v.load);
		}
		EXPECT_EQ(loader_.unloaded.size(), v.unloads);
		EXPECT_EQ(loader_.parent, &fw.image);
		EXPECT_EQ(loader_.path, (std::vector<uint8_t>{ 0x7f, 0xff, 0x04, 0x00 })) << "just an end node";
		EXPECT_EQ(loader_.source, contents);
		EXPECT_EQ(loader_.source_size, sizeof(contents));
	}
}

TEST_F(efi_image_type, an_application_gets_its_options_path_and_protocols_and_they_go_after) {
	open_nic();
	struct options {
		const char* cmdline;
		std::u16string expected;
	};
	const options table[] = {
		{ "quiet", u"kernel quiet" },
		{ nullptr, u"kernel" },
	};
	for (const options& o : table) {
		loader_ = loader{};
		img.cmdline = const_cast<char*>(o.cmdline);
		EXPECT_EQ(efi_image_exec(&img), 0);
		EXPECT_EQ(loader_.starts, 1);
		EXPECT_EQ(loader_.options, o.expected);
		EXPECT_EQ(loader_.options_size, (o.expected.size() + 1) * 2);
		EXPECT_EQ(loader_.device, published) << "an image without device gets the published NIC's handle";
		EXPECT_TRUE(loader_.file_system && loader_.pxe && loader_.download);
		EXPECT_EQ(loader_.tpl, TPL_APPLICATION) << "started at the firmware's level";
		EXPECT_EQ(loader_.claimed, 0) << "started with the devices left to it";
		// The controller's path, the NIC's MAC node, a file node with the
		// name, an end node.
		std::vector<uint8_t> expected_path = { 0x01, 0x05, 0x05, 0x00, 7, 0x03, 0x0b, 37, 0x00 };
		expected_path.insert(expected_path.end(), nic->ll_addr, nic->ll_addr + 6);
		expected_path.resize(expected_path.size() + 26, 0);
		// The hardware type's low byte (it is kept in network order).
		expected_path.push_back(static_cast<uint8_t>(nic->ll_protocol->ll_proto >> 8));
		const std::vector<uint8_t> file_and_end = { 0x04, 0x04, 18, 0x00, 'k', 0, 'e',  0,    'r',  0,   'n',
							    0,	  'e',	0,  'l',  0,   0, 0, 0x7f, 0xff, 0x04, 0x00 };
		expected_path.insert(expected_path.end(), file_and_end.begin(), file_and_end.end());
		ASSERT_EQ(loader_.path.size(), expected_path.size());
		for (size_t i = 0; i < expected_path.size(); i++)
			EXPECT_EQ(loader_.path[i], expected_path[i]) << "byte " << i;
		EXPECT_FALSE(any_protocol_left());
		EXPECT_TRUE(loader_.unloaded.empty()) << "a started image is not unloaded by us";
		EXPECT_EQ(efi_snp_claimed(), 1);
		EXPECT_EQ(fw.count("ConnectController"), 0u);
	}
	img.cmdline = nullptr;
}

TEST_F(efi_image_type, a_resident_driver_stays_loaded_and_controllers_are_reconnected) {
	open_nic();
	loader_.code_type = EFI_BOOT_SERVICES_CODE;
	loader_.give_device_handle = true;
	EXPECT_EQ(efi_image_exec(&img), 0);
	EXPECT_EQ(loader_.device, &fw.device) << "a device handle of its own is kept";
	EXPECT_TRUE(loader_.unloaded.empty());
	EXPECT_GT(fw.count("ConnectController"), 0u);
	EXPECT_FALSE(any_protocol_left());
	EXPECT_EQ(efi_snp_claimed(), 1);
	// The driver may still read its options: they are left to it.
	ASSERT_NE(loader_.loaded.load_options, nullptr);
	EXPECT_EQ(std::u16string(static_cast<const char16_t*>(loader_.loaded.load_options)), u"kernel");
	nimb::free(loader_.loaded.load_options);
}

TEST_F(efi_image_type, failures_unload_what_was_loaded_and_leave_nothing_installed) {
	open_nic();
	struct failure {
		efi_status load;
		efi_status start;
		const char* fail_call;
		efi_status expected;
		size_t unloads;
		int starts;
	};
	const failure table[] = {
		{ EFI_SUCCESS, EFI_DEVICE_ERROR, nullptr, EFI_DEVICE_ERROR, 1, 1 },
		{ EFI_SECURITY_VIOLATION, EFI_SUCCESS, nullptr, EFI_SECURITY_VIOLATION, 1, 0 },
		{ EFI_LOAD_ERROR, EFI_SUCCESS, nullptr, EFI_LOAD_ERROR, 0, 0 },
		// The loaded image cannot be opened.
		{ EFI_SUCCESS, EFI_SUCCESS, "OpenProtocol#1", EFI_UNSUPPORTED, 1, 0 },
		// The file system, the PXE base code, then the download protocol,
		// cannot go on.
		{ EFI_SUCCESS, EFI_SUCCESS, "InstallMultipleProtocolInterfaces#1", EFI_OUT_OF_RESOURCES, 0, 0 },
		{ EFI_SUCCESS, EFI_SUCCESS, "InstallMultipleProtocolInterfaces#2", EFI_OUT_OF_RESOURCES, 0, 0 },
		{ EFI_SUCCESS, EFI_SUCCESS, "InstallMultipleProtocolInterfaces#3", EFI_OUT_OF_RESOURCES, 0, 0 },
	};
	for (const failure& f : table) {
		loader_ = loader{};
		loader_.load_status = f.load;
		loader_.start_status = f.start;
		fw.failures.clear();
		fw.counts.clear();
		if (f.fail_call)
			fw.failures[std::string(f.fail_call)] = f.expected;
		SCOPED_TRACE(f.fail_call ? f.fail_call : "load/start");
		int rc = efi_image_exec(&img);
		EXPECT_EQ(efi_status_of(rc), f.expected);
		EXPECT_EQ(loader_.unloaded.size(), f.unloads);
		EXPECT_EQ(loader_.starts, f.starts);
		EXPECT_FALSE(any_protocol_left());
		EXPECT_EQ(efi_snp_claimed(), 1);
	}
	fw.failures.clear();
}

// An image that uses the published device through the firmware (as a
// second instance of ours does, reconnecting every controller as it
// leaves) shuts it down and gets a firmware driver bound to its Simple
// Network. Once it has returned the system's device is open again, and a
// driver bound meanwhile has let go; one bound before stays.
TEST_F(efi_image_type, the_system_finds_its_device_as_it_left_it_after_an_image) {
	open_nic();
	fake::driver* stack = fw.add_driver("netstack", &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, u"Network Stack");
	auto holds_snp = [&] {
		for (const fake::open_info& o : fw.opens(published, EFI_SIMPLE_NETWORK_PROTOCOL_GUID)) {
			if (o.agent == stack->handle && (o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER))
				return true;
		}
		return false;
	};
	struct run_case {
		const char* name;
		bool bound_before;
		efi_status start;
	};
	const run_case cases[] = {
		{ "bound while the image ran", false, EFI_SUCCESS },
		{ "bound while an image ran that failed", false, EFI_DEVICE_ERROR },
		{ "bound before the image", true, EFI_SUCCESS },
	};
	for (const run_case& c : cases) {
		SCOPED_TRACE(c.name);
		loader_ = loader{};
		loader_.start_status = c.start;
		if (c.bound_before)
			fw.bs.connect_controller(published, nullptr, nullptr, 1);
		ASSERT_EQ(holds_snp(), c.bound_before);
		loader_.during = [&] {
			auto* snp = static_cast<efi_simple_network_protocol*>(
				fw.find(published, EFI_SIMPLE_NETWORK_PROTOCOL_GUID)->interface);
			EXPECT_EQ(snp->shutdown(snp), EFI_SUCCESS);
			EXPECT_FALSE(netdev_is_open(nic));
			fw.bs.connect_controller(published, nullptr, nullptr, 1);
			EXPECT_TRUE(holds_snp());
		};
		int rc = efi_image_exec(&img);
		EXPECT_EQ(efi_status_of(rc), c.start);
		EXPECT_TRUE(netdev_is_open(nic)) << "open again without a reopen by hand";
		EXPECT_EQ(holds_snp(), c.bound_before);
		EXPECT_EQ(efi_snp_claimed(), 1);
		fw.bs.disconnect_controller(published, stack->handle, nullptr);
	}
}

TEST_F(efi_image_type, without_an_open_device_there_is_nothing_to_start_it_on) {
	int rc = efi_image_exec(&img);
	EXPECT_TRUE(error_is(rc, POSIX_ENODEV));
	EXPECT_EQ(loader_.loads, 0);
}

} // namespace
