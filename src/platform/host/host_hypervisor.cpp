// The host build's hypervisor interfaces (see the header).
#include "platform/host/host_hypervisor.h"

#include "core/cpuid.h"
#include "drivers/bus/hypervisor.h"
#include "drivers/net/hyperv/hyperv_cpu.h"

namespace nimb {
namespace {

// Each entry point looks for its own callback in the installed record and falls back to a fixed
// answer when the record or that callback is null, so a fake may fill in only what it needs. Apart
// from CPUID, falling back also counts a fault.
constinit const host_hypervisor* installed = nullptr;
constinit uint32_t faults = 0;

// What a hypercall nobody answers returns: the hypervisor's "no such call".
constexpr int64_t NO_SUCH_CALL = -38;

} // namespace

// The fault count carries on across an install; only host_hypervisor_reset() clears it.
void host_hypervisor_install(const host_hypervisor* hypervisor) { installed = hypervisor; }
const host_hypervisor* host_hypervisor_installed() { return installed; }
uint32_t host_hypervisor_faults() { return faults; }
void host_hypervisor_reset() {
	installed = nullptr;
	faults = 0;
}

void hypervisor_cpuid(uint32_t leaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx) {
	// With no fake, leaf 1 comes from the real processor, while leaves from HYPERVISOR_CPUID_FIRST
	// to 0x4fffffff give zeros. Once a fake is installed the processor is not asked, and a fake
	// without a cpuid callback yields zeros for every leaf.
	if (!installed && (leaf < HYPERVISOR_CPUID_FIRST || leaf >= 0x50000000u)) {
		cpuid(leaf, 0, eax, ebx, ecx, edx);
		return;
	}
	uint32_t regs[4] = {};
	if (installed && installed->cpuid)
		installed->cpuid(installed->context, leaf, regs);
	*eax = regs[0];
	*ebx = regs[1];
	*ecx = regs[2];
	*edx = regs[3];
}

uint64_t cpu_read_msr(uint32_t msr) {
	uint64_t value = 0;
	// A callback that returns false counts as a fault just like a missing one, and whatever it
	// stored in value is dropped in favour of 0.
	if (!installed || !installed->read_msr || !installed->read_msr(installed->context, msr, &value)) {
		faults++;
		return 0;
	}
	return value;
}

void cpu_write_msr(uint32_t msr, uint64_t value) {
	if (!installed || !installed->write_msr || !installed->write_msr(installed->context, msr, value))
		faults++;
}

int64_t hypercall(const void* area, unsigned int number, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
	uint64_t a5) {
	if (!installed || !installed->call) {
		faults++;
		return NO_SUCH_CALL;
	}
	const uint64_t args[5] = { a1, a2, a3, a4, a5 };
	return installed->call(installed->context, area, number, args);
}

uint64_t hyperv_hypercall(void*, uint64_t control, uint64_t input, uint64_t output) {
	if (!installed || !installed->hyperv_call) {
		faults++;
		return ~uint64_t{0};
	}
	return installed->hyperv_call(installed->context, control, input, output);
}

} // namespace nimb
