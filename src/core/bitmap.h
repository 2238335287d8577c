// A growable bitmap that tracks its lowest clear bit, for reassembly and
// block maps.
#pragma once

#include "core/compiler.h"

namespace nimb {

struct bitmap {
	uint64_t* words;    // bit n is bit n % 64 of words[n / 64]
	uint32_t length;    // in bits
	uint32_t first_gap; // lowest bit not yet set
};

// 0 or ENOMEM (the bitmap then unchanged).  Added words are zeroed; the
// first gap is not changed.
int bitmap_resize(bitmap* map, uint32_t bits);
void bitmap_free(bitmap* map);

// A bit at or beyond the length reads as clear.
bool bitmap_test_bit(const bitmap* map, uint32_t bit);

// The caller keeps bit below the length.
void bitmap_set_bit(bitmap* map, uint32_t bit);

inline bool bitmap_full(const bitmap* map) { return map->first_gap >= map->length; }

} // namespace nimb
