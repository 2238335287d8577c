// The call into the Hyper-V hypercall page.  CPUID and the model-specific
// registers are the common hypervisor interfaces (drivers/bus/hypervisor.h);
// the product executes the call, the host build hands it to the fake
// hypervisor a test installed.
#pragma once

#include "core/compiler.h"

namespace nimb {

// Calls the hypercall page with the control word and the guest physical
// addresses of the input and output areas; returns the hypercall's result.
uint64_t hyperv_hypercall(void* page, uint64_t control, uint64_t input, uint64_t output);

} // namespace nimb
