// Hash_df of SP 800-90A (10.3.1) with SHA-256: stretches or condenses an
// input to any length.
#pragma once

#include "core/compiler.h"

namespace nimb {

void hash_df(const void* input, size_t input_length, void* output, size_t output_length);
// XORs the Hash_df output into the buffer instead of storing it.
void hash_df_xor(const void* input, size_t input_length, void* output, size_t output_length);

} // namespace nimb
