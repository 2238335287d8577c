// CPUID on the processor running the tests, against the compiler's own
// cpuid helpers: which leaves can be read, and the feature words.
#include <cpuid.h>
#include <gtest/gtest.h>

#include <cstring>

#include "core/cpuid.h"
#include "core/errno.h"

namespace {

TEST(cpuid, leaves_are_checked_against_their_range) {
	unsigned int basic_max = __get_cpuid_max(0, nullptr);
	unsigned int ext_max = __get_cpuid_max(0x80000000, nullptr);
	ASSERT_GE(basic_max, 1u);
	ASSERT_GE(ext_max, 0x80000001u);
	EXPECT_EQ(nimb::cpuid_supported(0), 0);
	EXPECT_EQ(nimb::cpuid_supported(basic_max), 0);
	EXPECT_EQ(nimb::cpuid_supported(ext_max), 0);
	EXPECT_TRUE(nimb::error_is(nimb::cpuid_supported(basic_max + 1), nimb::POSIX_ENOTTY));
	EXPECT_TRUE(nimb::error_is(nimb::cpuid_supported(ext_max + 1), nimb::POSIX_ENOTTY));
	// A leaf whose range the processor does not report (the basic range's
	// highest leaf answers for it).
	EXPECT_TRUE(nimb::error_is(nimb::cpuid_supported(0x40000000), nimb::POSIX_EINVAL));
}

TEST(cpuid, feature_words_are_those_of_both_leaves) {
	unsigned int eax, ebx, ecx, edx, ext_ecx, ext_edx;
	ASSERT_TRUE(__get_cpuid(1, &eax, &ebx, &ecx, &edx));
	ASSERT_TRUE(__get_cpuid(0x80000001, &eax, &ebx, &ext_ecx, &ext_edx));
	nimb::cpu_features features;
	std::memset(&features, 0xa5, sizeof(features));
	nimb::cpu_features_read(&features);
	EXPECT_EQ(features.ecx, ecx);
	EXPECT_EQ(features.edx, edx);
	EXPECT_EQ(features.ext_ecx, ext_ecx);
	EXPECT_EQ(features.ext_edx, ext_edx);
}

} // namespace
