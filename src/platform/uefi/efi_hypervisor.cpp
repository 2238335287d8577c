// The hypervisor's processor interfaces, executed (see the header).
#include "drivers/bus/hypervisor.h"

#include "core/cpuid.h"

namespace nimb {

void hypervisor_cpuid(uint32_t leaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx) {
	cpuid(leaf, 0, eax, ebx, ecx, edx);
}

uint64_t cpu_read_msr(uint32_t msr) {
	uint32_t low, high;
	__asm__ volatile("rdmsr" : "=a"(low), "=d"(high) : "c"(msr));
	return (static_cast<uint64_t>(high) << 32) | low;
}

void cpu_write_msr(uint32_t msr, uint64_t value) {
	__asm__ volatile("wrmsr"
			 :
			 : "c"(msr), "a"(static_cast<uint32_t>(value)), "d"(static_cast<uint32_t>(value >> 32))
			 : "memory");
}

// The 64-bit calling convention of hypercall areas: arguments in rdi, rsi,
// rdx, r10 and r8, the result in rax; rcx and r11 may be changed.  This
// build has no red zone, so the call's return address harms nothing.
int64_t hypercall(const void* area, unsigned int number, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
	uint64_t a5) {
	const uint8_t* entry = static_cast<const uint8_t*>(area) + 32 * static_cast<uintptr_t>(number);
	register uint64_t r10 __asm__("r10") = a4;
	register uint64_t r8 __asm__("r8") = a5;
	int64_t result;
	__asm__ volatile("call *%[entry]"
			 : "=a"(result), "+D"(a1), "+S"(a2), "+d"(a3), "+r"(r10), "+r"(r8)
			 : [entry] "r"(entry)
			 : "rcx", "r11", "r9", "memory", "cc");
	return result;
}

} // namespace nimb
