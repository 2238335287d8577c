// The unit tests run with the system's heap populated, as after the heap's
// initialisation step, and the tick source selected.
#include <gtest/gtest.h>

#include "core/heap.h"
#include "core/timer.h"

namespace {
class system_environment : public ::testing::Environment {
public:
	void SetUp() override {
		nimb::heap_init();
		nimb::timer_source_select();
	}
};
} // namespace

int main(int argc, char** argv) {
	::testing::InitGoogleTest(&argc, argv);
	::testing::AddGlobalTestEnvironment(new system_environment);
	return RUN_ALL_TESTS();
}
