// The host build's hypervisor: a test installs a fake one that answers
// CPUID (every leaf), model-specific registers and hypercalls.  With none
// installed the hypervisor leaves read as zeros (no hypervisor), the others
// are the processor's, and a register access or a hypercall is counted as
// a fault.
#pragma once

#include "core/compiler.h"

namespace nimb {

struct host_hypervisor {
	// eax, ebx, ecx, edx of any leaf (zeros where the fake has nothing).
	void (*cpuid)(void* context, uint32_t leaf, uint32_t regs[4]);
	// False: the register does not exist (a fault).
	bool (*read_msr)(void* context, uint32_t msr, uint64_t* value);
	bool (*write_msr)(void* context, uint32_t msr, uint64_t value);
	// A call into a hypercall area by number, five arguments.
	int64_t (*call)(void* context, const void* area, unsigned int number, const uint64_t args[5]);
	// A call into a Hyper-V hypercall page: control, input and output.
	uint64_t (*hyperv_call)(void* context, uint64_t control, uint64_t input, uint64_t output);
	void* context;
};

// None removes the fake; the record must outlive its use.
void host_hypervisor_install(const host_hypervisor* hypervisor);
const host_hypervisor* host_hypervisor_installed();
uint32_t host_hypervisor_faults();
void host_hypervisor_reset();

} // namespace nimb
