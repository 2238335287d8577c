// Compiler glue shared by every file of the system: attributes, section
// naming and the few builtins that stand in for a standard library.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define NIMB_STRINGIFY_(x) #x
#define NIMB_STRINGIFY(x) NIMB_STRINGIFY_(x)
#define NIMB_CONCAT_(a, b) a##b
#define NIMB_CONCAT(a, b) NIMB_CONCAT_(a, b)

#if defined(_WIN32)
#define NIMB_COFF 1
#else
#define NIMB_ELF 1
#endif

// AddressSanitizer pads instrumented globals with red zones; table entries
// must stay back to back, so they are never instrumented.
#if defined(__clang__)
#define NIMB_NO_ASAN __attribute__((no_sanitize("address")))
#else
#define NIMB_NO_ASAN
#endif

#define NIMB_USED __attribute__((used))
#define NIMB_PACKED __attribute__((packed))
#define NIMB_NORETURN __attribute__((noreturn))
// Formats are checked on the host only: the "l" modifier means 64 bits in
// both builds, which an LLP64 compiler would flag.
#if defined(NIMB_COFF)
#define NIMB_PRINTF(fmt, args)
#else
#define NIMB_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#endif
#define NIMB_WEAK __attribute__((weak))

#define container_of(ptr, type, member) \
	(reinterpret_cast<type*>(reinterpret_cast<char*>(ptr) - offsetof(type, member)))

#define NIMB_ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
