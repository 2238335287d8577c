// The formatting engine and its front ends.  A deliberately small subset:
// flags "#" and "0", a width, the modifiers hh h l ll z and the conversions
// c s p x X d i.  Every routine returns the full length the format produces.
#pragma once

#include <stdarg.h>

#include "core/compiler.h"

namespace nimb {

struct format_sink {
	void (*handler)(format_sink* sink, unsigned int c);
	size_t count;
	char* buffer;
	size_t size;
};

size_t format_vprint(format_sink* sink, const char* format, va_list args);

int vsnprintf(char* buffer, size_t size, const char* format, va_list args);
int snprintf(char* buffer, size_t size, const char* format, ...) NIMB_PRINTF(3, 4);
int vsnprintf_ssize(char* buffer, ptrdiff_t size, const char* format, va_list args);
int snprintf_ssize(char* buffer, ptrdiff_t size, const char* format, ...) NIMB_PRINTF(3, 4);

// To the console, one character at a time through putchar.
int vprintf(const char* format, va_list args);
int printf(const char* format, ...) NIMB_PRINTF(1, 2);

// Into a new heap string that the caller frees; the length or ENOMEM.
int vasprintf(char** result, const char* format, va_list args);
int asprintf(char** result, const char* format, ...) NIMB_PRINTF(2, 3);

} // namespace nimb
