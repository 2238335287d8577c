// The host build's Hyper-V guest instructions go to the fake hypervisor a
// test installs.  Without one CPUID shows bare hardware (no hypervisor bit)
// and every register access or hypercall counts as a fault.
#pragma once

#include "drivers/net/hyperv/hyperv_cpu.h"

namespace nimb {

struct host_hyperv_handler {
	hyperv_cpuid_result (*cpuid)(void* context, uint32_t leaf);
	uint64_t (*rdmsr)(void* context, uint32_t msr);
	void (*wrmsr)(void* context, uint32_t msr, uint64_t value);
	uint64_t (*hypercall)(void* context, uint64_t control, uint64_t input, uint64_t output);
	void* context;
};

// None takes the fake away.  The record must outlive its installation.
void host_hyperv_install(const host_hyperv_handler* handler);
const host_hyperv_handler* host_hyperv_installed();
uint32_t host_hyperv_faults();

} // namespace nimb
