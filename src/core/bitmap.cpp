/*
 * Stores bits in 64-bit words on the heap and keeps the lowest clear position up to date as bits
 * are set, so testing for completeness needs no scan.
 */
#include "core/bitmap.h"

#include "core/errno.h"
#include "core/heap.h"
#include "core/string.h"

namespace nimb {

FILE_NUMBER(FILENO_bitmap);

namespace {

constexpr uint32_t BITMAP_WORD_BITS = 64;

// Rounds up, so 65 bits need 2 words; widening first keeps the addition from wrapping.
size_t words_for(uint32_t bits) { return (static_cast<size_t>(bits) + BITMAP_WORD_BITS - 1) / BITMAP_WORD_BITS; }

} // namespace

int bitmap_resize(bitmap* map, uint32_t bits) {
	size_t old_words = words_for(map->length);
	size_t new_words = words_for(bits);
	if (new_words != old_words) {
		uint64_t* words = static_cast<uint64_t*>(realloc(map->words, new_words * sizeof(uint64_t)));
		if (!words)
			return ERR(ENOMEM);
		// Stored only after success, so a failed realloc leaves the old words in use.
		map->words = words;
		if (new_words > old_words)
			memset(words + old_words, 0, (new_words - old_words) * sizeof(uint64_t));
	}
	map->length = bits;
	return 0;
}

void bitmap_free(bitmap* map) {
	free(map->words);
	map->words = nullptr;
	map->length = 0;
	map->first_gap = 0;
}

bool bitmap_test_bit(const bitmap* map, uint32_t bit) {
	if (bit >= map->length)
		return false;
	return (map->words[bit / BITMAP_WORD_BITS] >> (bit % BITMAP_WORD_BITS)) & 1;
}

void bitmap_set_bit(bitmap* map, uint32_t bit) {
	if (bit >= map->length)
		return;
	map->words[bit / BITMAP_WORD_BITS] |= uint64_t{ 1 } << (bit % BITMAP_WORD_BITS);
	// Moves only when the gap itself was filled: with 1 and 2 set, setting 0 takes it from 0 to 3.
	// It stops at the length, where bits read as clear.
	while (bitmap_test_bit(map, map->first_gap))
		map->first_gap++;
}

} // namespace nimb
