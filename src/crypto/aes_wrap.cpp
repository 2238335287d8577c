#include "crypto/aes_wrap.h"
#include "core/heap.h"
#include "core/string.h"
#include "crypto/aes.h"
#include "crypto/wipe.h"

namespace nimb {

int aes_key_unwrap(const void* kek, const void* wrapped, void* output, size_t n) {
	uint8_t* out = static_cast<uint8_t*>(output);
	// Refused before anything is written: a count out of range may not
	// describe the caller's buffer either.
	if (n < AES_UNWRAP_MIN_BLOCKS || n > AES_UNWRAP_MAX_BLOCKS)
		return -1;
	aes_context* aes = static_cast<aes_context*>(malloc(sizeof(aes_context)));
	if (!aes)
		return -1;
	(void)aes_setkey(aes, kek, 16);

	// A and the n registers R; the output may overlap the wrapped data.
	uint8_t block[16];
	uint8_t* a = block;
	memcpy(a, wrapped, 8);
	memmove(out, static_cast<const uint8_t*>(wrapped) + 8, n * 8);
	for (int j = 5; j >= 0; j--) {
		for (size_t i = n; i >= 1; i--) {
			uint8_t* r = out + 8 * (i - 1);
			a[7] ^= static_cast<uint8_t>(n * static_cast<size_t>(j) + i);
			memcpy(block + 8, r, 8);
			aes_decrypt(aes, block, block, 16);
			memcpy(r, block + 8, 8);
		}
	}
	memory_wipe(*aes);
	free(aes);

	uint8_t check = 0;
	for (int i = 0; i < 8; i++)
		check |= a[i] ^ 0xa6;
	memory_wipe(block, sizeof(block));
	if (check) {
		memory_wipe(out, n * 8);
		return -1;
	}
	return 0;
}

} // namespace nimb
