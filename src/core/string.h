// Byte and string routines of the system's own C library.  All count in
// bytes and compare bytes as unsigned.
#pragma once

#include "core/compiler.h"

namespace nimb {

void* memcpy(void* dest, const void* src, size_t n);
void* memcpy_reverse(void* dest, const void* src, size_t n);
void* memmove(void* dest, const void* src, size_t n);
void* memset(void* dest, int c, size_t n);
int memcmp(const void* a, const void* b, size_t n);
void* memchr(const void* s, int c, size_t n);
void memory_swap(void* a, void* b, size_t n);

int strncmp(const char* a, const char* b, size_t n);
int strcmp(const char* a, const char* b);
int strncasecmp(const char* a, const char* b, size_t n);
int strcasecmp(const char* a, const char* b);
size_t strnlen(const char* s, size_t n);
size_t strlen(const char* s);
char* strchr(const char* s, int c);
char* strrchr(const char* s, int c);
char* strstr(const char* haystack, const char* needle);
char* strcpy(char* dest, const char* src);
char* strncpy(char* dest, const char* src, size_t n);
[[nodiscard]] char* strndup(const char* s, size_t n);
[[nodiscard]] char* strdup(const char* s);
size_t wcslen(const char16_t* s);
bool isspace(int c);

// "unsigned long" of the C library: 64 bits in both builds.
uint64_t strtoul(const char* text, char** end, int base);

} // namespace nimb
