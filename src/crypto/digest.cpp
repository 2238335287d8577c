/*
 * Both routines rely on one byte counter, whose low six bits also tell how many bytes wait in the
 * partial block, so no separate fill level is kept. Padding goes back through the update routine
 * and ends on a block boundary.
 */
#include "crypto/digest.h"
#include "core/string.h"
#include "core/util.h"

namespace nimb {

void digest_block_update(uint64_t* count, uint8_t* partial, void* state,
			 void (*compress)(void* state, const uint8_t* blocks, size_t count),
			 const void* data, size_t length) {
	const uint8_t* in = static_cast<const uint8_t*>(data);
	size_t used = static_cast<size_t>(*count & 63);
	*count += length;
	if (used) {
		size_t take = min(length, size_t{64} - used);
		memcpy(partial + used, in, take);
		in += take;
		length -= take;
		if (used + take < 64)
			return;
		compress(state, partial, 1);
	}
	if (length >= 64) {
		size_t blocks = length / 64;
		compress(state, in, blocks);
		in += blocks * 64;
		length -= blocks * 64;
	}
	if (length)
		memcpy(partial, in, length);
}

void digest_block_pad(uint64_t* count, uint8_t* partial, void* state,
		      void (*compress)(void* state, const uint8_t* blocks, size_t count),
		      bool big_endian) {
	static constexpr uint8_t pad[64] = { 0x80 };
	uint8_t bits[8];
	// Taken before the padding is fed, because feeding it advances the count.
	uint64_t nbits = *count * 8;
	if (big_endian)
		store_be64(bits, nbits);
	else
		store_le64(bits, nbits);
	size_t used = static_cast<size_t>(*count & 63);
	// Leaves exactly 8 bytes for the length: 3 bytes used give 53 of padding, while 60 used give
	// 60 and spill into a second block.
	size_t padlen = used < 56 ? 56 - used : 120 - used;
	digest_block_update(count, partial, state, compress, pad, padlen);
	digest_block_update(count, partial, state, compress, bits, sizeof(bits));
}

} // namespace nimb
