// The unit tests run with the system's heap populated, as after the heap's
// initialisation step, and the tick source selected.  Every test must leave
// the system's shared state as it found it, so that the tests pass in any
// order and repeated in one process: a listener takes a picture of that
// state before each test and fails the test that changed it.  Page memory
// lies outside the sanitizers' sight, so its blocks are counted too: every
// block a test allocates must be freed by the end of the run.
#include <gtest/gtest.h>

#include <string>

#include "core/console.h"
#include "core/device.h"
#include "core/heap.h"
#include "core/image.h"
#include "platform/host/host_sandrive.h"
#include "core/settings.h"
#include "core/table.h"
#include "core/timer.h"
#include "core/uri.h"
#include "drivers/net/hyperv/hyperv.h"
#include "net/netdevice.h"
#include "platform/host/host_clock.h"
#include "platform/host/host_hypervisor.h"
#include "platform/host/host_pages.h"
#include "platform/host/host_reset.h"

namespace {

class system_environment : public ::testing::Environment {
public:
	void SetUp() override {
		nimb::heap_init();
		nimb::timer_source_select();
		page_blocks = nimb::host_page_blocks;
	}
	void TearDown() override {
		EXPECT_EQ(nimb::host_page_blocks, page_blocks) << "page memory blocks left allocated";
	}

private:
	uint64_t page_blocks = 0;
};

size_t list_length(const nimb::list_head* head) {
	size_t n = 0;
	for (const nimb::list_head* p = head->next; p != head; p = p->next)
		n++;
	return n;
}

// The settings tree by name, with the values stored in each stored block
// the tree's root holds.
std::string settings_tree(const nimb::settings_block* block) {
	std::string text = block->name ? block->name : "?";
	text += "(";
	list_for_each_entry(child, &block->children, nimb::settings_block, siblings)
		text += settings_tree(child) + " ";
	return text + ")";
}

std::string shared_state() {
	using namespace nimb;
	std::string s;
	auto add = [&s](const char* what, const std::string& value) { s += std::string(what) + "=" + value + "\n"; };
	add("heap free bytes", std::to_string(heap_free_bytes()));
	add("settings tree", settings_tree(settings_root()));
	const stored_settings* root = container_of(settings_root(), stored_settings, settings);
	add("values stored at the root", std::to_string(list_length(&root->values)));
	add("images", std::to_string(list_length(&images)));
	add("current image", std::to_string(reinterpret_cast<uintptr_t>(current_image)));
	add("net devices", std::to_string(list_length(net_devices_list())));
	add("devices", std::to_string(list_length(devices_list())));
	add("working URI", std::to_string(reinterpret_cast<uintptr_t>(cwuri)));
	add("console", std::to_string(console_usage) + " " + std::to_string(console_columns) + "x" +
			       std::to_string(console_lines));
	std::string disabled;
	for_each_table_entry(driver, console_drivers)
		disabled += std::to_string(driver->disabled) + " ";
	add("console drivers disabled", disabled);
	add("manual clock", std::to_string(host_clock_is_manual()));
	add("reset hook", std::to_string(reinterpret_cast<uintptr_t>(host_reset_hook)));
	add("SAN hooks", std::to_string(reinterpret_cast<uintptr_t>(host_sandrive_hooks_active)));
	add("fake hypervisor", std::to_string(reinterpret_cast<uintptr_t>(host_hypervisor_installed())));
	add("Hyper-V set up", std::to_string(reinterpret_cast<uintptr_t>(hyperv_current())));
	return s;
}

class state_check : public ::testing::EmptyTestEventListener {
	std::string before_;

public:
	void OnTestStart(const ::testing::TestInfo&) override { before_ = shared_state(); }
	void OnTestEnd(const ::testing::TestInfo& info) override {
		std::string after = shared_state();
		if (after != before_)
			ADD_FAILURE() << info.test_suite_name() << "." << info.name()
				      << " left the shared state changed.\nBefore:\n"
				      << before_ << "After:\n"
				      << after;
	}
};

} // namespace

int main(int argc, char** argv) {
	::testing::InitGoogleTest(&argc, argv);
	::testing::AddGlobalTestEnvironment(new system_environment);
	::testing::UnitTest::GetInstance()->listeners().Append(new state_check);
	return RUN_ALL_TESTS();
}
