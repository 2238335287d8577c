// The Hyper-V guest's instructions on the processor itself.
#include "drivers/net/hyperv/hyperv_cpu.h"

namespace nimb {

hyperv_cpuid_result hyperv_cpuid(uint32_t leaf) {
	hyperv_cpuid_result r;
	__asm__ volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "0"(leaf), "2"(0));
	return r;
}

uint64_t hyperv_rdmsr(uint32_t msr) {
	uint32_t low, high;
	__asm__ volatile("rdmsr" : "=a"(low), "=d"(high) : "c"(msr));
	return (static_cast<uint64_t>(high) << 32) | low;
}

void hyperv_wrmsr(uint32_t msr, uint64_t value) {
	__asm__ volatile("wrmsr"
			 :
			 : "c"(msr), "a"(static_cast<uint32_t>(value)), "d"(static_cast<uint32_t>(value >> 32))
			 : "memory");
}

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
