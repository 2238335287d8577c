// Ciphers behind one record type.  Callers allocate the context
// (context_size bytes, 8-byte aligned).
#pragma once

#include "core/compiler.h"

namespace nimb {

struct cipher_algorithm {
	const char* name;
	size_t context_size;
	size_t block_size;
	int (*setkey)(void* context, const void* key, size_t key_length);
	void (*setiv)(void* context, const void* iv);
	void (*encrypt)(void* context, const void* source, void* destination, size_t length);
	void (*decrypt)(void* context, const void* source, void* destination, size_t length);
};

} // namespace nimb
