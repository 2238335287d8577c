// The driver model against the fake firmware's handle database: binding
// Supported/Start/Stop through the driver table, taking a handle from a
// firmware driver and giving it back, the root device, the names, and the
// veto of known-bad firmware drivers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/heap.h"
#include "fake_firmware.h"
#include "platform/uefi/efi_driver.h"

using namespace nimb;

namespace {

// The protocol a firmware network driver holds on its controller.
constexpr efi_guid TEST_NET_GUID = { 0x7e57, 0x0001, 0x0002, { 1, 2, 3, 4, 5, 6, 7, 8 } };
// Gives a child handle some protocol that is not a name protocol, for the case where the child
// cannot be asked its name.
constexpr efi_guid TEST_NAME_CHILD_GUID = { 0x7e57, 0x0003, 0x0004, { 1, 2, 3, 4, 5, 6, 7, 8 } };

// The table's drivers in this program: each wants the handles it was
// given and starts with the given result; one that starts holds the
// controller's network protocol by driver, as a real one does.
struct test_driver_state {
	// The handles test_supported answers 0 for; any other handle gets -1.
	std::vector<efi_handle> supports;
	int start_rc = 0;
	// Handles started and not yet stopped. TearDown expects it to be empty for each driver.
	std::vector<efi_handle> started;
};
// Indexed by the template argument of the functions below: 0 is PCI, 1 is NII, 2 is SNP. The
// driver table's callbacks get no context of their own, so the state has to be global.
test_driver_state driver_states[3];
std::vector<std::string> driver_calls;

// The call is logged before the answer is worked out, so a refusal shows up in driver_calls too.
// The tests use this to see how far the search went.
template <int N> int test_supported(efi_handle handle) {
	auto& s = driver_states[N];
	driver_calls.push_back("supported " + std::to_string(N));
	return std::find(s.supports.begin(), s.supports.end(), handle) != s.supports.end() ? 0 : -1;
}

template <int N> int test_start(efi_device* efidev) {
	auto& s = driver_states[N];
	driver_calls.push_back("start " + std::to_string(N));
	// A failing start leaves before the protocol is opened or the handle recorded, so it has
	// nothing to undo and needs no stop.
	if (s.start_rc != 0)
		return s.start_rc;
	void* interface = nullptr;
	efi_systab->boot_services->open_protocol(efidev->device, &TEST_NET_GUID, &interface, efi_image_handle,
						 efidev->device, EFI_OPEN_PROTOCOL_BY_DRIVER);
	s.started.push_back(efidev->device);
	return 0;
}

template <int N> void test_stop(efi_device* efidev) {
	auto& s = driver_states[N];
	driver_calls.push_back("stop " + std::to_string(N));
	// As the real drivers do: no firmware calls once the OS has the machine.
	if (!efi_shutdown_in_progress)
		efi_systab->boot_services->close_protocol(efidev->device, &TEST_NET_GUID, efi_image_handle,
							  efidev->device);
	// Runs with or without boot services, so a stop after the OS has taken over still counts as a
	// stop in the tests.
	std::erase(s.started, efidev->device);
}

} // namespace

namespace nimb {
// The keys decide the search order, which the tests see as "supported 0", "supported 1",
// "supported 2".
TABLE_ENTRY(efi_drivers, EFI_DRIVER_KEY_PCI) efi_driver test_efi_pci = { "PCI", test_supported<0>, test_start<0>,
									 test_stop<0> };
TABLE_ENTRY(efi_drivers, EFI_DRIVER_KEY_NII) efi_driver test_efi_nii = { "NII", test_supported<1>, test_start<1>,
									 test_stop<1> };
TABLE_ENTRY(efi_drivers, EFI_DRIVER_KEY_SNP) efi_driver test_efi_snp = { "SNP", test_supported<2>, test_start<2>,
									 test_stop<2> };
} // namespace nimb

namespace {

class efi_driver_model : public ::testing::Test {
protected:
	void SetUp() override {
		// Measured before anything is installed, so that TearDown can compare the free heap with a
		// state in which the driver model held nothing.
		heap_before = heap_free_bytes();
		fake::reset_platform_state();
		fw.install();
		fw.name_guid(TEST_NET_GUID, "Net");
		for (auto& s : driver_states)
			s = {};
		driver_calls.clear();
		ASSERT_EQ(efi_binding_install(), 0);
		// The binding is fetched from the handle database, as firmware would find it, and the
		// tests call it through this pointer.
		binding = static_cast<efi_driver_binding_protocol*>(
			fw.find(&fw.image, EFI_DRIVER_BINDING_PROTOCOL_GUID)->interface);
	}
	void TearDown() override {
		// Uninstalling comes first because the checks below expect the pool and the heap to be
		// back where they were. One test has already uninstalled the binding itself, so this call
		// must also work a second time.
		efi_binding_uninstall();
		for (auto& s : driver_states)
			EXPECT_TRUE(s.started.empty()) << "a test left a handle bound";
		fake::reset_platform_state();
		EXPECT_TRUE(fw.tpl_violations.empty()) << ::testing::PrintToString(fw.tpl_violations);
		EXPECT_TRUE(fw.pool.empty()) << "firmware buffers not freed";
		EXPECT_EQ(heap_free_bytes(), heap_before);
	}
	// A controller with a device path and the network protocol.
	efi_handle controller(const std::string& name, uint8_t n) {
		efi_handle h = fw.add_controller(name, n);
		// The controllers of a test share one dummy interface. They are told apart by handle and
		// by the number in their device path.
		fw.add_protocol(h, TEST_NET_GUID, &net_interface);
		return h;
	}
	// Both the agent and the by-driver attribute have to match. An open of another kind by the
	// same agent does not count as holding the controller.
	bool held_by(efi_handle controller_handle, efi_handle agent) {
		for (const fake::open_info& o : fw.opens(controller_handle, TEST_NET_GUID)) {
			if (o.agent == agent && (o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER))
				return true;
		}
		return false;
	}

	fake::firmware fw;
	efi_driver_binding_protocol* binding = nullptr;
	int net_interface = 0;
	size_t heap_before = 0;
};

TEST_F(efi_driver_model, binding_is_installed_with_both_handles_our_image_and_a_version) {
	EXPECT_EQ(binding->image_handle, &fw.image);
	EXPECT_EQ(binding->driver_binding_handle, &fw.image);
	// The bound works out to 26562500, so a version that is not a build time in units of 64
	// seconds would most likely fall below it.
	EXPECT_GT(binding->version, 1700000000u >> 6) << "a build time, shifted";
	EXPECT_TRUE(fw.has(&fw.image, EFI_COMPONENT_NAME2_PROTOCOL_GUID));
}

TEST_F(efi_driver_model, start_tries_the_drivers_in_table_order_until_one_starts) {
	struct scenario {
		const char* what;
		bool pci, nii, snp;
		int pci_start;
		efi_status status;
		const char* bound_by;
		std::vector<std::string> calls;
	};
	const int fail = make_error(POSIX_EIO, 0);
	const scenario cases[] = {
		{ "only SNP wants it", false, false, true, 0, EFI_SUCCESS, "SNP",
		  { "supported 0", "supported 1", "supported 2", "start 2" } },
		{ "PCI wants it first", true, false, true, 0, EFI_SUCCESS, "PCI", { "supported 0", "start 0" } },
		{ "PCI fails to start: the search goes on", true, false, true, fail, EFI_SUCCESS, "SNP",
		  { "supported 0", "start 0", "supported 1", "supported 2", "start 2" } },
		{ "nobody wants it", false, false, false, 0, EFI_UNSUPPORTED, nullptr,
		  { "supported 0", "supported 1", "supported 2" } },
	};
	uint8_t n = 1;
	for (const scenario& c : cases) {
		// A new controller for each case, so no record or open from the case before can affect the
		// result. The number is already raised here, which is why the path check below uses n - 1.
		efi_handle h = controller(c.what, n++);
		for (auto& s : driver_states)
			s = {};
		if (c.pci)
			driver_states[0].supports.push_back(h);
		if (c.nii)
			driver_states[1].supports.push_back(h);
		if (c.snp)
			driver_states[2].supports.push_back(h);
		// Only PCI is ever made to fail. The other two were reset to 0 above and start whenever
		// they are reached.
		driver_states[0].start_rc = c.pci_start;
		driver_calls.clear();
		EXPECT_EQ(binding->start(binding, h, nullptr), c.status) << c.what;
		EXPECT_EQ(driver_calls, c.calls) << c.what;
		efi_device* efidev = efi_device_find(h);
		if (!c.bound_by) {
			EXPECT_EQ(efidev, nullptr) << c.what;
			continue;
		}
		ASSERT_NE(efidev, nullptr) << c.what;
		EXPECT_STREQ(efidev->driver->name, c.bound_by) << c.what;
		EXPECT_EQ(efidev->dev.desc.bus_type, BUS_TYPE_EFI);
		// The path is our own copy, end node included.
		const auto* path = reinterpret_cast<const uint8_t*>(efidev->path);
		// The record must not point into the firmware's own path, which belongs to the
		// controller's handle.
		EXPECT_NE(path, fw.find(h, EFI_DEVICE_PATH_PROTOCOL_GUID)->interface);
		// Nine bytes: a node of five, whose length field says 5 and whose last byte is the
		// controller's number, then the four-byte end node.
		EXPECT_EQ(std::vector<uint8_t>(path, path + 9),
			  (std::vector<uint8_t>{ 0x01, 0x05, 0x05, 0x00, static_cast<uint8_t>(n - 1), 0x7f, 0xff, 0x04,
						 0x00 }));
		EXPECT_TRUE(fw.opens(h, EFI_DEVICE_PATH_PROTOCOL_GUID).empty()) << "device path closed again";
		// Stopping inside the loop leaves no handle bound when TearDown looks at the started
		// lists.
		EXPECT_EQ(binding->stop(binding, h, 0, nullptr), EFI_SUCCESS);
		EXPECT_EQ(efi_device_find(h), nullptr);
	}
}

TEST_F(efi_driver_model, a_bound_handle_answers_already_started_and_stop_wants_a_record) {
	efi_handle h = controller("nic", 1);
	driver_states[2].supports.push_back(h);
	EXPECT_EQ(binding->supported(binding, h, nullptr), EFI_SUCCESS);
	ASSERT_EQ(binding->start(binding, h, nullptr), EFI_SUCCESS);
	efi_device* efidev = efi_device_find(h);
	// Forgets the calls of the first start, so the list stays empty only if both answers below
	// come from the existing record.
	driver_calls.clear();
	EXPECT_EQ(binding->supported(binding, h, nullptr), EFI_ALREADY_STARTED);
	EXPECT_EQ(binding->start(binding, h, nullptr), EFI_ALREADY_STARTED);
	EXPECT_TRUE(driver_calls.empty()) << "no driver asked again";
	EXPECT_EQ(efi_device_find(h), efidev) << "the record is untouched";

	efi_handle other = controller("other", 2);
	EXPECT_EQ(binding->stop(binding, other, 0, nullptr), EFI_DEVICE_ERROR);
	// Cleared so that the first and last log entries belong to this Stop: raised to 31 on entry,
	// back to application level 4 at the end.
	fw.log.clear();
	EXPECT_EQ(binding->stop(binding, h, 0, nullptr), EFI_SUCCESS);
	EXPECT_EQ(driver_calls.back(), "stop 2");
	// Stop runs at our internal level.
	EXPECT_EQ(fw.log.front(), "RaiseTPL 31");
	EXPECT_EQ(fw.log.back(), "RestoreTPL 4");
}

TEST_F(efi_driver_model, ancestor_is_the_nearest_bound_record_above_a_device) {
	efi_handle h = controller("nic", 1);
	driver_states[2].supports.push_back(h);
	ASSERT_EQ(binding->start(binding, h, nullptr), EFI_SUCCESS);
	efi_device* efidev = efi_device_find(h);
	device child{}, grandchild{};
	// The chain is grandchild, child, bound device. The search begins at the parent, so the bound
	// device, which has no parent set, finds nothing when it is asked about itself.
	child.parent = &efidev->dev;
	grandchild.parent = &child;
	EXPECT_EQ(efi_device_find_ancestor(&grandchild), efidev);
	EXPECT_EQ(efi_device_find_ancestor(&child), efidev);
	EXPECT_EQ(efi_device_find_ancestor(&efidev->dev), nullptr) << "never the device itself";
	device loose{};
	EXPECT_EQ(efi_device_find_ancestor(&loose), nullptr);
	binding->stop(binding, h, 0, nullptr);
}

TEST_F(efi_driver_model, taking_a_handle_disconnects_the_firmware_driver_and_never_binds_meanwhile) {
	efi_handle h = controller("nic", 1);
	fake::driver* snp = fw.add_driver("FwSnp", &TEST_NET_GUID, u"SNP Driver");
	ASSERT_EQ(fw.bs.connect_controller(h, nullptr, nullptr, 1), EFI_SUCCESS);
	ASSERT_TRUE(held_by(h, snp->handle));
	driver_states[2].supports.push_back(h);

	// Something connects the handle again while the firmware driver
	// stops, as firmware does when a child goes away.
	efi_status during = EFI_SUCCESS;
	// Calls our own Start from inside the disconnect. It must answer not-ready: the firmware
	// driver has not let go yet, and the connect that follows is what binds the handle.
	snp->on_stop = [&](efi_handle c) { during = binding->start(binding, c, nullptr); };
	fw.log.clear();
	EXPECT_EQ(efi_driver_take_handle(h), 0);
	EXPECT_EQ(during, EFI_NOT_READY);
	EXPECT_TRUE(snp->started.empty());
	EXPECT_TRUE(held_by(h, &fw.image));
	ASSERT_NE(efi_device_find(h), nullptr);
	const std::string calls = fw.calls();
	size_t disconnect = calls.find("DisconnectController all"), stop = calls.find("Stop FwSnp"),
	       connect = calls.find("ConnectController 1");
	// A call that is missing gives npos, the largest position. Checking connect against it is
	// enough, since the other two must compare lower.
	EXPECT_TRUE(disconnect < stop && stop < connect && connect != std::string::npos) << calls;
	// The disconnect at the end of the test stops this driver once more, and the hook would then
	// call Start on a binding that has been uninstalled.
	snp->on_stop = nullptr;

	// A handle nobody of ours wants is left alone.
	efi_handle plain = controller("plain", 2);
	fw.log.clear();
	// Having no driver for a handle is no error: the result is 0 and the firmware's own drivers
	// are not disturbed.
	EXPECT_EQ(efi_driver_take_handle(plain), 0);
	EXPECT_EQ(fw.count("DisconnectController"), 0u);

	// Released: our Stop through the firmware; once our binding is gone,
	// the firmware driver takes it back on reconnection.
	EXPECT_EQ(efi_driver_release_all(), 0);
	EXPECT_EQ(efi_device_find(h), nullptr);
	EXPECT_FALSE(held_by(h, &fw.image));
	// Our SNP driver still supports this handle, so with the binding in place a reconnection could
	// bind it to us again.
	efi_binding_uninstall();
	EXPECT_FALSE(fw.has(&fw.image, EFI_DRIVER_BINDING_PROTOCOL_GUID));
	EXPECT_EQ(efi_drivers_reconnect(), 0);
	EXPECT_TRUE(held_by(h, snp->handle));
	fw.disconnect(h, nullptr);
}

TEST_F(efi_driver_model, firmware_that_will_not_connect_us_gets_a_direct_start) {
	efi_handle h = controller("nic", 1);
	driver_states[2].supports.push_back(h);
	// The number counts calls by name, so only the first ConnectController fails. The take then
	// has to reach our Start without the firmware's help.
	fw.failures["ConnectController#1"] = EFI_SECURITY_VIOLATION;
	EXPECT_EQ(efi_driver_take_handle(h), 0);
	ASSERT_NE(efi_device_find(h), nullptr);
	binding->stop(binding, h, 0, nullptr);

	// Both fail: the start's status, told apart by its uniqueness.
	driver_states[2].start_rc = make_error(POSIX_EIO, 0);
	// Each take has connected once and the count runs on, so the second take's connect is number
	// 2.
	fw.failures["ConnectController#2"] = EFI_SECURITY_VIOLATION;
	int rc = efi_driver_take_handle(h);
	// Unsupported is what Start answers when no driver starts. The firmware's security violation
	// from the connect is not what gets reported.
	EXPECT_EQ(efi_status_of(rc), EFI_UNSUPPORTED);
	// Errors are negative. Once the sign is removed, the uniqueness is the five bits from bit 8
	// up, and here it is 1.
	EXPECT_EQ((static_cast<uint32_t>(-rc) >> 8) & 0x1f, 1u);
	EXPECT_EQ(efi_device_find(h), nullptr);
}

TEST_F(efi_driver_model, root_device_takes_all_and_gives_all_back) {
	efi_handle a = controller("a", 1), b = controller("b", 2), c = controller("c", 3);
	fake::driver* snp = fw.add_driver("FwSnp", &TEST_NET_GUID, u"SNP Driver");
	// Three situations at once: a is held by the firmware driver and wanted by us, b is wanted but
	// held by nobody, and c is held but not wanted.
	fw.bs.connect_controller(a, nullptr, nullptr, 1);
	fw.bs.connect_controller(c, nullptr, nullptr, 1);
	driver_states[2].supports = { a, b };
	root_device* root = efi_root_device_for_tests();
	EXPECT_STREQ(root->dev.name, "EFI");
	ASSERT_EQ(root->driver->probe(root), 0);
	EXPECT_TRUE(held_by(a, &fw.image));
	EXPECT_TRUE(held_by(b, &fw.image));
	EXPECT_TRUE(held_by(c, snp->handle)) << "not ours to take";
	root->driver->remove(root);
	EXPECT_EQ(efi_device_find(a), nullptr);
	EXPECT_EQ(efi_device_find(b), nullptr);
	EXPECT_TRUE(driver_states[2].started.empty());
	fw.disconnect(c, nullptr);

	// No handle list: the converted status.
	fw.failures["LocateHandleBuffer"] = EFI_OUT_OF_RESOURCES;
	// The failure has no call number and so stays in force, which lets the one entry above serve
	// all three functions.
	EXPECT_EQ(efi_status_of(efi_driver_take_all()), EFI_OUT_OF_RESOURCES);
	EXPECT_EQ(efi_status_of(efi_driver_release_all()), EFI_OUT_OF_RESOURCES);
	EXPECT_EQ(efi_status_of(efi_drivers_reconnect()), EFI_OUT_OF_RESOURCES);
}

TEST_F(efi_driver_model, after_exit_boot_services_the_root_stops_every_bound_device_itself) {
	efi_handle a = controller("a", 1), b = controller("b", 2);
	driver_states[0].supports = { a };
	driver_states[2].supports = { b };
	root_device* root = efi_root_device_for_tests();
	ASSERT_EQ(root->driver->probe(root), 0);
	ASSERT_NE(efi_device_find(a), nullptr);
	ASSERT_NE(efi_device_find(b), nullptr);
	// Drops the supported and start calls made by the probe, so that only what the removal does is
	// compared.
	driver_calls.clear();

	// The firmware can no longer disconnect anything, but the adapters
	// must still stop writing into what is now the OS's memory.
	efi_shutdown_in_progress = 1;
	fw.boot_services_exited = true;
	root->driver->remove(root);
	EXPECT_EQ(fw.calls_after_exit, std::vector<std::string>{});
	// Sorted because the order in which the devices are stopped does not matter here, only that
	// each is stopped exactly once.
	std::sort(driver_calls.begin(), driver_calls.end());
	EXPECT_EQ(driver_calls, (std::vector<std::string>{ "stop 0", "stop 2" }));
	EXPECT_EQ(efi_device_find(a), nullptr);
	EXPECT_EQ(efi_device_find(b), nullptr);
}

// A published child's own Component Name 2.
efi_status EFIAPI child_controller_name(efi_component_name2_protocol*, efi_handle, efi_handle child, const char*,
					const char16_t** name) {
	*name = child ? u"wrong: asked with a child" : u"net0";
	return EFI_SUCCESS;
}

TEST_F(efi_driver_model, names_of_the_driver_and_of_our_children) {
	auto* names = static_cast<efi_component_name2_protocol*>(
		fw.find(&fw.image, EFI_COMPONENT_NAME2_PROTOCOL_GUID)->interface);
	EXPECT_STREQ(names->supported_languages, "en");
	const char16_t* name = nullptr;
	// The name is given for a language that is not listed and for an empty one as well, so the
	// language does not limit the answer.
	for (const char* language : { "en", "fr", "" }) {
		ASSERT_EQ(names->get_driver_name(names, language, &name), EFI_SUCCESS);
		EXPECT_EQ(std::u16string(name), u"nimb.efi");
	}

	efi_handle nic = controller("nic", 1);
	name = nullptr;
	// Without a child the question is about the controller itself, which our driver does not name.
	EXPECT_EQ(names->get_controller_name(names, nic, nullptr, "en", &name), EFI_UNSUPPORTED);
	efi_handle bare_child = fw.add_handle("bare child");
	fw.add_protocol(bare_child, TEST_NAME_CHILD_GUID, nullptr);
	EXPECT_EQ(names->get_controller_name(names, nic, bare_child, "en", &name), EFI_UNSUPPORTED);
	efi_component_name2_protocol child_names = { nullptr, child_controller_name, "en" };
	efi_handle child = fw.add_handle("child");
	fw.add_protocol(child, EFI_COMPONENT_NAME2_PROTOCOL_GUID, &child_names);
	// The child's own protocol is asked with the child as the controller and no child. Passing the
	// question on unchanged would bring back the "wrong" text.
	ASSERT_EQ(names->get_controller_name(names, nic, child, "en", &name), EFI_SUCCESS);
	EXPECT_EQ(std::u16string(name), u"net0");
}

// ---------------------------------------------------------------------
// The veto.

class efi_veto : public efi_driver_model {};

TEST_F(efi_veto, only_the_listed_drivers_of_the_listed_makers_go) {
	struct scenario {
		const char* manufacturer;
		std::u16string name;
		bool vetoed;
	};
	const scenario cases[] = {
		{ "Dell Inc.", u"IP4 CONFIG Network Service Driver", true },
		{ "Itautec S.A.", u"IP4 CONFIG Network Service Driver", true },
		{ nullptr, u"IP4 CONFIG Network Service Driver", false },
		{ "Dell Inc.", u"IP4 CONFIG Network Service Driver 2", false },
		{ "Dell Inc.", u"IP4 CONFIG Network Service", false },
		{ "Dell", u"IP4 CONFIG Network Service Driver", false },
		{ "Dell Inc.", u"", false },
		// Only with an xHCI driver of our own, which this build lacks.
		{ "HP", u"Usb Xhci Driver", false },
	};
	for (const scenario& c : cases) {
		// Each case gets a handle database of its own, so the counts start at zero and the checks
		// see only this driver.
		fake::firmware local;
		local.install();
		fake::driver* d = local.add_driver("Ip4Config", &TEST_NET_GUID, c.name);
		// Here the unload works, so the handle itself disappears. The next two tests leave this
		// status alone, and there the driver has to be stripped instead.
		d->unload_status = EFI_SUCCESS;
		efi_driver_veto_run_with(c.manufacturer);
		std::string what = std::string(c.manufacturer ? c.manufacturer : "none");
		EXPECT_EQ(local.count("UnloadImage"), c.vetoed ? 1u : 0u) << what;
		EXPECT_EQ(local.find(d->handle) == nullptr, c.vetoed) << what;
		// Unloaded: nothing is stripped by hand.
		EXPECT_EQ(local.count("DisconnectController"), 0u) << what;
		EXPECT_EQ(local.count("UninstallMultipleProtocolInterfaces"), 0u) << what;
		EXPECT_TRUE(local.pool.empty()) << what;
		for (auto& record : local.handles) {
			for (auto& p : record->protocols)
				EXPECT_TRUE(p.opens.empty()) << what << ": our opens are closed again";
		}
	}
	// The cases installed firmware of their own. The fixture's has to be current again before
	// TearDown uninstalls the binding that was installed through it.
	fw.install();
}

TEST_F(efi_veto, a_driver_that_will_not_unload_is_stripped) {
	efi_handle nic = controller("nic", 1);
	efi_handle other = controller("other", 2);
	fake::driver* bad = fw.add_driver("Ip4Config", &TEST_NET_GUID, u"IP4 CONFIG Network Service Driver");
	fake::driver* good = fw.add_driver("Good", &TEST_NET_GUID, u"Good Driver");
	// A null-terminated list limits the connect to one driver. Both drivers bind the same
	// protocol, so without it either of them could take the controller.
	efi_handle only_bad[2] = { bad->handle, nullptr };
	ASSERT_EQ(fw.bs.connect_controller(nic, only_bad, nullptr, 1), EFI_SUCCESS);
	efi_handle only_good[2] = { good->handle, nullptr };
	ASSERT_EQ(fw.bs.connect_controller(other, only_good, nullptr, 1), EFI_SUCCESS);
	// Something the bad driver still holds open beyond its controllers.
	void* interface = nullptr;
	// This open is on the good driver's controller, so disconnecting the bad driver's own
	// controller does not remove it. It has to be found and closed separately.
	ASSERT_EQ(fw.open(other, &EFI_DEVICE_PATH_PROTOCOL_GUID, &interface, bad->handle, other,
			  EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER),
		  EFI_SUCCESS);

	efi_driver_veto_run_with("Dell Inc.");
	EXPECT_EQ(fw.count("UnloadImage"), 1u);
	EXPECT_TRUE(bad->started.empty()) << "stopped on its controller";
	EXPECT_FALSE(fw.has(bad->handle, EFI_DRIVER_BINDING_PROTOCOL_GUID)) << "binding uninstalled";
	EXPECT_TRUE(fw.opens(other, EFI_DEVICE_PATH_PROTOCOL_GUID).empty()) << "its open closed";
	// Disconnecting names the bad driver as the agent, so a controller driven by another driver is
	// left as it was.
	EXPECT_EQ(good->started, std::vector<efi_handle>{ other }) << "the good driver keeps its controller";
	fw.disconnect(other, nullptr);
}

TEST_F(efi_veto, stripping_stops_at_the_first_real_failure) {
	efi_handle nic = controller("nic", 1);
	fake::driver* bad = fw.add_driver("Ip4Config", &TEST_NET_GUID, u"IP4 CONFIG Network Service Driver");
	fw.bs.connect_controller(nic, nullptr, nullptr, 1);

	// Not-found from a handle the driver never drove is no failure.
	fw.failures["DisconnectController#1"] = EFI_NOT_FOUND;
	// Lets the disconnects finish and fails the next step, which must end the work there: the
	// opens are not searched and the binding stays.
	fw.failures["UninstallMultipleProtocolInterfaces#1"] = EFI_ACCESS_DENIED;
	efi_driver_veto_run_with("Itautec S.A.");
	EXPECT_GT(fw.count("DisconnectController"), 1u);
	EXPECT_EQ(fw.count("ProtocolsPerHandle"), 0u) << "no closing after the uninstall failed";
	EXPECT_TRUE(fw.has(bad->handle, EFI_DRIVER_BINDING_PROTOCOL_GUID));

	// A disconnect that fails otherwise ends it before the uninstall.
	fw.log.clear();
	// The numbers in the failure keys count calls since the last clear, so "#1" below again means
	// the first disconnect of this run.
	fw.counts.clear();
	fw.failures.clear();
	fw.bs.connect_controller(nic, nullptr, nullptr, 1);
	// Unlike not-found, a device error counts as real: one disconnect is tried and the uninstall
	// is never reached.
	fw.failures["DisconnectController#1"] = EFI_DEVICE_ERROR;
	efi_driver_veto_run_with("Itautec S.A.");
	EXPECT_EQ(fw.count("DisconnectController"), 1u);
	EXPECT_EQ(fw.count("UninstallMultipleProtocolInterfaces"), 0u);
	fw.failures.clear();
	fw.disconnect(nic, nullptr);
}

} // namespace
