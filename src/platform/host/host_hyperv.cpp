// Hyper-V guest instructions of the host build (see the header).
#include "platform/host/host_hyperv.h"

namespace nimb {
namespace {

// Each instruction is passed to the installed handler along with its context pointer. With no
// handler, CPUID yields zeros, while the other three count a fault and the two that return a value
// give all ones.
constinit const host_hyperv_handler* installed;
constinit uint32_t faults;

} // namespace

void host_hyperv_install(const host_hyperv_handler* handler) {
	installed = handler;
	// The count restarts with every install, removal included, so faults have to be read before
	// the handler is changed.
	faults = 0;
}

const host_hyperv_handler* host_hyperv_installed() { return installed; }
uint32_t host_hyperv_faults() { return faults; }

hyperv_cpuid_result hyperv_cpuid(uint32_t leaf) {
	if (installed)
		return installed->cpuid(installed->context, leaf);
	return {};
}

uint64_t hyperv_rdmsr(uint32_t msr) {
	if (installed)
		return installed->rdmsr(installed->context, msr);
	faults++;
	return ~uint64_t{0};
}

void hyperv_wrmsr(uint32_t msr, uint64_t value) {
	if (installed)
		installed->wrmsr(installed->context, msr, value);
	else
		faults++;
}

uint64_t hyperv_hypercall(void* page, uint64_t control, uint64_t input, uint64_t output) {
	(void)page;
	if (installed)
		return installed->hypercall(installed->context, control, input, output);
	faults++;
	return ~uint64_t{0};
}

} // namespace nimb
