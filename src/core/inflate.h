// DEFLATE decoder, bare or in the zlib wrapper.  It is resumable: input may
// arrive in any number of pieces and decoding stops wherever it runs out.
// Output goes straight into one flat area, which is also the history; when
// the area is full the decoder keeps counting, so a pass with an empty area
// measures the decompressed size.
#pragma once

#include "core/compiler.h"

namespace nimb {

// For input: data[offset .. length) is still to read, and offset advances.
// For output: data[0 .. length) is the area, of which offset bytes have been
// produced; offset keeps advancing past length, those bytes are not stored.
struct inflate_chunk {
	uint8_t* data;
	size_t offset;
	size_t length;
};

inline void inflate_chunk_init(inflate_chunk* chunk, const void* data, size_t offset, size_t length) {
	// The decoder never writes through an input chunk.
	chunk->data = static_cast<uint8_t*>(const_cast<void*>(data));
	chunk->offset = offset;
	chunk->length = length;
}

enum inflate_format : uint32_t {
	INFLATE_RAW = 0,
	INFLATE_ZLIB = 1,
};

// Reasons carried in the error numbers' uniq field.
enum : uint32_t {
	INFLATE_EINVAL_STORED_LENGTH = 1,  // stored length and complement disagree
	INFLATE_EINVAL_OVERSUBSCRIBED = 2, // a code set claims more than the code space
	INFLATE_EINVAL_INCOMPLETE = 3,     // a code set leaves part of the code space unused
	INFLATE_EINVAL_DISTANCE_CODE = 4,  // distance symbol 30 or 31
	INFLATE_EINVAL_DISTANCE = 5,       // a match reaching before the start of the output
	INFLATE_EINVAL_ADLER = 6,          // zlib trailer disagrees with the stored output
	INFLATE_EINVAL_SIZE = 7,           // output count would overflow
	INFLATE_ENOTSUP_BLOCK = 1,         // block type 3
	INFLATE_ENOTSUP_METHOD = 2,        // zlib method other than 8
	INFLATE_ENOTSUP_DICTIONARY = 3,    // zlib preset dictionary
};

// Direct lookup on the low bits of the bit buffer; longer codes are found by
// a walk over the code lengths.
inline constexpr unsigned INFLATE_LITLEN_BITS = 10;
inline constexpr unsigned INFLATE_DIST_BITS = 8;
inline constexpr unsigned INFLATE_MAX_CODE_BITS = 15;

struct inflate_litlen_table {
	uint32_t lookup[1u << INFLATE_LITLEN_BITS];
	uint16_t count[INFLATE_MAX_CODE_BITS + 1]; // codes of each length
	uint16_t symbols[288];                     // symbols in code order
};

// Also decodes the 19 code-length symbols.
struct inflate_dist_table {
	uint32_t lookup[1u << INFLATE_DIST_BITS];
	uint16_t count[INFLATE_MAX_CODE_BITS + 1];
	uint16_t symbols[32];
};

// Caller-allocated; inflate_init prepares it.  One state per stream.
struct inflate_state {
	uint32_t resume;  // where decoding continues; 0 idle
	uint32_t format;  // inflate_format
	uint64_t bits;    // bit buffer, filled from the least significant bit
	uint32_t nbits;   // valid bits in it
	uint32_t header;  // current block header (3 bits)
	uint32_t stored;  // bytes left in a stored block
	int error;        // once failed, the stream stays failed
	// Code-length decoding.
	uint32_t index;
	uint32_t nlitlen;
	uint32_t ndist;
	uint32_t ncodelen;
	uint32_t previous; // the length symbol 16 repeats
	uint32_t length;   // length of the match in progress
	inflate_litlen_table litlen;
	uint32_t nlitlen_symbols;
	inflate_dist_table dist;
	uint32_t ndist_symbols;
	uint8_t lengths[288 + 32];
};

void inflate_init(inflate_state* state, inflate_format format);

// Decodes as far as the input reaches: 0, or EINVAL for corrupt data, or
// ENOTSUP for what this decoder does not handle.  Returns 0 with decoding
// still in progress when the input ran out; call again with more.  After
// an error the state must be started afresh with inflate_init.
int inflate_step(inflate_state* state, inflate_chunk* in, inflate_chunk* out);

// The final block (and the zlib trailer) has been read.
bool inflate_finished(const inflate_state* state);

// Decoding has started and not finished: after the last input, a truncated
// stream.
bool inflate_in_progress(const inflate_state* state);

} // namespace nimb
