// The processor's feature words from CPUID.
#pragma once

#include "core/compiler.h"

namespace nimb {

inline constexpr uint32_t CPUID_FEATURES = 0x00000001;
inline constexpr uint32_t CPUID_EXTENDED_FEATURES = 0x80000001;

// Zero where a leaf is not available.
struct cpu_features {
	uint32_t ecx;
	uint32_t edx;
	uint32_t ext_ecx;
	uint32_t ext_edx;
};

// 0 when the leaf can be read; ENOTSUP without CPUID, EINVAL when the
// leaf's range is not reported, ENOTTY above the range's highest leaf.
int cpuid_supported(uint32_t leaf);
void cpuid(uint32_t leaf, uint32_t subleaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx);
void cpu_features_read(cpu_features* features);

} // namespace nimb
