// The unit tests run with the system's heap populated, as after the heap's
// initialisation step, and the tick source selected.  Page memory lies
// outside the sanitizers' sight, so its blocks are counted here: every
// block a test allocates must be freed by the end of the run.
#include <gtest/gtest.h>

#include "core/heap.h"
#include "core/timer.h"
#include "platform/host/host_pages.h"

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
} // namespace

int main(int argc, char** argv) {
	::testing::InitGoogleTest(&argc, argv);
	::testing::AddGlobalTestEnvironment(new system_environment);
	return RUN_ALL_TESTS();
}
