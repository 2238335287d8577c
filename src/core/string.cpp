#include "core/string.h"

#include <limits.h>

#include "core/heap.h"

// The compiler must never turn these loops back into calls to the routines
// they implement: the efi build's unmangled memcpy and memset land here.
#if defined(__clang__)
#define NIMB_NO_BUILTIN __attribute__((no_builtin))
#else
#define NIMB_NO_BUILTIN
#endif

namespace nimb {

namespace {

// A 32-bit word at any address, allowed to alias any object.
typedef uint32_t __attribute__((aligned(1), may_alias)) unaligned_word;

constexpr uint8_t fold_lower(uint8_t c) { return (c >= 'a' && c <= 'z') ? c - 0x20 : c; }

// The value of c as a digit of any base up to 36, or a value no base accepts.
constexpr int digit_value(uint8_t c) {
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'z')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'Z')
		return c - 'A' + 10;
	return INT_MAX;
}

} // namespace

// Each word is loaded before it is stored, so a forward copy to a lower
// address is safe even when the areas overlap; memmove relies on that.
NIMB_NO_BUILTIN void* memcpy(void* dest, const void* src, size_t n) {
	uint8_t* d = static_cast<uint8_t*>(dest);
	const uint8_t* s = static_cast<const uint8_t*>(src);
	for (; n >= 4; n -= 4, d += 4, s += 4) {
		uint32_t word = *reinterpret_cast<const unaligned_word*>(s);
		*reinterpret_cast<unaligned_word*>(d) = word;
	}
	for (; n; n--)
		*d++ = *s++;
	return dest;
}

NIMB_NO_BUILTIN void* memcpy_reverse(void* dest, const void* src, size_t n) {
	uint8_t* d = static_cast<uint8_t*>(dest);
	const uint8_t* s = static_cast<const uint8_t*>(src);
	while (n--)
		d[n] = s[n];
	return dest;
}

void* memmove(void* dest, const void* src, size_t n) {
	if (reinterpret_cast<uintptr_t>(dest) <= reinterpret_cast<uintptr_t>(src))
		return memcpy(dest, src, n);
	return memcpy_reverse(dest, src, n);
}

NIMB_NO_BUILTIN void* memset(void* dest, int c, size_t n) {
	uint8_t* d = static_cast<uint8_t*>(dest);
	for (; n; n--)
		*d++ = static_cast<uint8_t>(c);
	return dest;
}

NIMB_NO_BUILTIN int memcmp(const void* a, const void* b, size_t n) {
	const uint8_t* x = static_cast<const uint8_t*>(a);
	const uint8_t* y = static_cast<const uint8_t*>(b);
	for (; n; n--, x++, y++) {
		if (*x != *y)
			return *x - *y;
	}
	return 0;
}

void* memchr(const void* s, int c, size_t n) {
	const uint8_t* p = static_cast<const uint8_t*>(s);
	for (; n; n--, p++) {
		if (*p == c)
			return const_cast<uint8_t*>(p);
	}
	return nullptr;
}

void memory_swap(void* a, void* b, size_t n) {
	uint8_t* x = static_cast<uint8_t*>(a);
	uint8_t* y = static_cast<uint8_t*>(b);
	for (; n; n--, x++, y++) {
		uint8_t t = *x;
		*x = *y;
		*y = t;
	}
}

int strncmp(const char* a, const char* b, size_t n) {
	for (; n; n--, a++, b++) {
		int diff = static_cast<uint8_t>(*a) - static_cast<uint8_t>(*b);
		if (diff || !*a)
			return diff;
	}
	return 0;
}

int strcmp(const char* a, const char* b) { return strncmp(a, b, ~size_t{0}); }

int strncasecmp(const char* a, const char* b, size_t n) {
	for (; n; n--, a++, b++) {
		int diff = fold_lower(static_cast<uint8_t>(*a)) - fold_lower(static_cast<uint8_t>(*b));
		if (diff || !*a)
			return diff;
	}
	return 0;
}

int strcasecmp(const char* a, const char* b) { return strncasecmp(a, b, ~size_t{0}); }

size_t strnlen(const char* s, size_t n) {
	size_t len = 0;
	while (len < n && s[len])
		len++;
	return len;
}

size_t strlen(const char* s) { return strnlen(s, ~size_t{0}); }

char* strchr(const char* s, int c) {
	for (;; s++) {
		if (*s == static_cast<char>(c))
			return const_cast<char*>(s);
		if (!*s)
			return nullptr;
	}
}

char* strrchr(const char* s, int c) {
	for (size_t i = strlen(s); i--;) {
		if (s[i] == static_cast<char>(c))
			return const_cast<char*>(s + i);
	}
	return nullptr;
}

// memcmp stops at the first difference, and the needle holds no terminator,
// so a comparison never reads past the haystack's terminator.
char* strstr(const char* haystack, const char* needle) {
	size_t len = strlen(needle);
	for (; *haystack; haystack++) {
		if (memcmp(haystack, needle, len) == 0)
			return const_cast<char*>(haystack);
	}
	return nullptr;
}

char* strcpy(char* dest, const char* src) {
	char* d = dest;
	while ((*d++ = *src++))
		;
	return dest;
}

char* strncpy(char* dest, const char* src, size_t n) {
	size_t i = 0;
	for (; i < n && src[i]; i++)
		dest[i] = src[i];
	for (; i < n; i++)
		dest[i] = '\0';
	return dest;
}

char* strndup(const char* s, size_t n) {
	size_t len = strnlen(s, n);
	char* copy = static_cast<char*>(malloc(len + 1));
	if (!copy)
		return nullptr;
	memcpy(copy, s, len);
	copy[len] = '\0';
	return copy;
}

char* strdup(const char* s) { return strndup(s, ~size_t{0}); }

size_t wcslen(const char16_t* s) {
	size_t len = 0;
	while (s[len])
		len++;
	return len;
}

bool isspace(int c) { return (c >= 9 && c <= 13) || c == ' '; }

uint64_t strtoul(const char* text, char** end, int base) {
	const char* p = text;
	while (isspace(static_cast<uint8_t>(*p)))
		p++;

	bool negative = false;
	if (*p == '-') {
		negative = true;
		p++;
	} else if (*p == '+') {
		p++;
	}

	// A prefix is only recognised when the caller lets the text choose.
	if (base == 0) {
		base = 10;
		if (*p == '0') {
			p++;
			base = 8;
			if (*p == 'x' || *p == 'X') {
				p++;
				base = 16;
			}
		}
	}

	uint64_t value = 0;
	for (int digit; (digit = digit_value(static_cast<uint8_t>(*p))) < base; p++)
		value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);

	if (negative)
		value = 0 - value;
	if (end)
		*end = const_cast<char*>(p);
	return value;
}

} // namespace nimb
