// The device tree's top: the "devices" step probes every root device in
// table order and removes them again, newest first.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/device.h"
#include "core/heap.h"
#include "core/init.h"
#include "drivers/bus/pci.h"
#include "platform/host/host_pci.h"

using nimb::startup_steps_entry_type;
using nimb::startup_steps_table_end;
using nimb::startup_steps_table_start;

namespace {

std::vector<std::string> probed_names() {
	std::vector<std::string> names;
	list_for_each_entry(dev, nimb::devices_list(), nimb::device, siblings)
		names.push_back(dev->name);
	return names;
}

TEST(devices, the_step_probes_every_root_device_and_removes_them_all) {
	size_t heap_before = nimb::heap_free_bytes();
	nimb::host_pci_reset();
	const nimb::startup_step* step = nullptr;
	for_each_table_entry(entry, startup_steps) {
		if (std::string(entry->name) == "devices")
			step = entry;
	}
	ASSERT_NE(step, nullptr);

	step->startup();
	// None of these buses has anything on it here: every probe succeeds
	// and finds no children, but the 3c509 ID port's, which finds no card
	// (ENOENT) and leaves its root device out.
	EXPECT_EQ(probed_names(), (std::vector<std::string>{ "IB", "WLAN", "TAP", "PCI", "MCA", "ISAPnP", "ISA", "EISA" }));
	list_for_each_entry(dev, nimb::devices_list(), nimb::device, siblings)
		EXPECT_TRUE(nimb::list_empty(&dev->children)) << dev->name;

	step->shutdown(nimb::SHUTDOWN_NORMAL);
	EXPECT_TRUE(nimb::list_empty(nimb::devices_list()));
	EXPECT_EQ(nimb::heap_free_bytes(), heap_before);
}

TEST(devices, identify_without_a_handler_is_none) {
	nimb::object_interface intf = INTERFACE_INIT(&nimb::null_interface_desc, nullptr);
	EXPECT_EQ(nimb::device_identify(&intf), nullptr);
}

} // namespace
