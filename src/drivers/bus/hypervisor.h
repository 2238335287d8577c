// What a guest reaches of the hypervisor below it through the processor:
// the CPUID leaves it answers, model-specific registers, and calls into a
// hypercall area it filled with code.  The product executes the
// instructions; the host build hands each to the fake hypervisor a test
// installed (platform/host/host_hypervisor.h).
#pragma once

#include "core/compiler.h"

namespace nimb {

// The leaves a hypervisor answers lie from here up.
inline constexpr uint32_t HYPERVISOR_CPUID_FIRST = 0x40000000;

void hypervisor_cpuid(uint32_t leaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx);
uint64_t cpu_read_msr(uint32_t msr);
void cpu_write_msr(uint32_t msr, uint64_t value);

// Calls the entry at area + 32 x number with up to five arguments and
// returns what the hypervisor answered (negative for its errors).
int64_t hypercall(const void* area, unsigned int number, uint64_t a1, uint64_t a2 = 0, uint64_t a3 = 0,
	uint64_t a4 = 0, uint64_t a5 = 0);

} // namespace nimb
