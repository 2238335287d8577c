// The processor instructions a Hyper-V guest needs: CPUID, the model
// specific registers and the call into the hypercall page.  The product
// executes them; the host build hands each one to the fake hypervisor a test
// installs (without one, CPUID shows no hypervisor and every register
// access counts as a fault).
#pragma once

#include "core/compiler.h"

namespace nimb {

struct hyperv_cpuid_result {
	uint32_t eax, ebx, ecx, edx;
};

hyperv_cpuid_result hyperv_cpuid(uint32_t leaf);
uint64_t hyperv_rdmsr(uint32_t msr);
void hyperv_wrmsr(uint32_t msr, uint64_t value);
// Calls the hypercall page with the control word and the guest physical
// addresses of the input and output areas; returns the hypercall's result.
uint64_t hyperv_hypercall(void* page, uint64_t control, uint64_t input, uint64_t output);

} // namespace nimb
