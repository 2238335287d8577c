// CPUID: whether the instruction and a leaf exist, and the feature words.
#include "core/cpuid.h"

#include "core/errno.h"
#include "core/string.h"

namespace nimb {

FILE_NUMBER(FILENO_cpuid);

namespace {

constexpr uint64_t FLAGS_ID = 1u << 21;

// A processor with CPUID lets the ID flag be toggled.
bool cpuid_instruction_present() {
	uint64_t before, after;
	// Past the red zone first: the host's compiler may keep locals there.
	__asm__ volatile("leaq -128(%%rsp), %%rsp\n\t"
			 "pushfq\n\t"
			 "pushfq\n\t"
			 "popq %0\n\t"
			 "movq %0, %1\n\t"
			 "xorq %2, %1\n\t"
			 "pushq %1\n\t"
			 "popfq\n\t"
			 "pushfq\n\t"
			 "popq %1\n\t"
			 "popfq\n\t"
			 "leaq 128(%%rsp), %%rsp"
			 : "=&r"(before), "=&r"(after)
			 : "r"(FLAGS_ID)
			 : "cc");
	return ((before ^ after) & FLAGS_ID) != 0;
}

} // namespace

void cpuid(uint32_t leaf, uint32_t subleaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx) {
	__asm__ volatile("cpuid" : "=a"(*eax), "=b"(*ebx), "=c"(*ecx), "=d"(*edx) : "0"(leaf), "2"(subleaf));
}

int cpuid_supported(uint32_t leaf) {
	if (!cpuid_instruction_present())
		return ERR(ENOTSUP);
	uint32_t highest, ebx, ecx, edx;
	cpuid(leaf & 0x80000000u, 0, &highest, &ebx, &ecx, &edx);
	if ((highest ^ leaf) & 0xffff0000u)
		return ERR(EINVAL);
	if (leaf > highest)
		return ERR(ENOTTY);
	return 0;
}

void cpu_features_read(cpu_features* features) {
	memset(features, 0, sizeof(*features));
	uint32_t eax, ebx;
	if (cpuid_supported(CPUID_FEATURES) == 0)
		cpuid(CPUID_FEATURES, 0, &eax, &ebx, &features->ecx, &features->edx);
	if (cpuid_supported(CPUID_EXTENDED_FEATURES) == 0)
		cpuid(CPUID_EXTENDED_FEATURES, 0, &eax, &ebx, &features->ext_ecx, &features->ext_edx);
}

} // namespace nimb
