// The host build's hypervisor: a test installs a fake one that answers the
// hypervisor CPUID leaves, model-specific registers and hypercalls.  With
// none installed the hypervisor leaves read as zeros (no hypervisor), and
// a register access or a hypercall is counted as a fault.
#pragma once

#include "core/compiler.h"

namespace nimb {

struct host_hypervisor {
	// Leaves from HYPERVISOR_CPUID_FIRST up: eax, ebx, ecx, edx.
	void (*cpuid)(void* context, uint32_t leaf, uint32_t regs[4]);
	// False: the register does not exist (a fault).
	bool (*read_msr)(void* context, uint32_t msr, uint64_t* value);
	bool (*write_msr)(void* context, uint32_t msr, uint64_t value);
	int64_t (*call)(void* context, const void* area, unsigned int number, const uint64_t args[5]);
	void* context;
};

// None removes the fake; the record must outlive its use.
void host_hypervisor_install(const host_hypervisor* hypervisor);
uint32_t host_hypervisor_faults();
void host_hypervisor_reset();

} // namespace nimb
