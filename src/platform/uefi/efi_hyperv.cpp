// The call into the Hyper-V hypercall page, on the processor itself.
#include "drivers/net/hyperv/hyperv_cpu.h"

namespace nimb {

// The hypercall page follows the 64-bit calling convention of the
// hypervisor: control in RCX, input in RDX, output in R8, result in RAX;
// it may change the caller-saved registers.
uint64_t hyperv_hypercall(void* page, uint64_t control, uint64_t input, uint64_t output) {
	uint64_t result;
	register uint64_t r8 __asm__("r8") = output;
	__asm__ volatile("call *%[page]"
			 : "=a"(result), "+c"(control), "+d"(input), "+r"(r8)
			 : [page] "r"(page)
			 : "r9", "r10", "r11", "memory", "cc");
	return result;
}

} // namespace nimb
