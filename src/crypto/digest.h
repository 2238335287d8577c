// Message digests behind one record type.  Callers allocate the context
// (context_size bytes, 8-byte aligned); update takes any length in any
// number of calls; final writes the whole digest and leaves the context to
// be initialised again before reuse.
#pragma once

#include "core/compiler.h"

namespace nimb {

struct digest_algorithm {
	const char* name;
	size_t context_size;
	size_t block_size;
	size_t digest_size;
	void (*init)(void* context);
	void (*update)(void* context, const void* data, size_t length);
	void (*final)(void* context, void* output);
};

// The largest of the digests here: sizes for fixed buffers.
inline constexpr size_t DIGEST_MAX_SIZE = 32;
inline constexpr size_t DIGEST_MAX_BLOCK_SIZE = 64;
inline constexpr size_t DIGEST_MAX_CONTEXT_SIZE = 112;

// Big- and little-endian word access for the block functions.
inline uint32_t load_be32(const uint8_t* p) {
	return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline uint32_t load_le32(const uint8_t* p) {
	return (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}
inline void store_be32(uint8_t* p, uint32_t v) {
	p[0] = static_cast<uint8_t>(v >> 24);
	p[1] = static_cast<uint8_t>(v >> 16);
	p[2] = static_cast<uint8_t>(v >> 8);
	p[3] = static_cast<uint8_t>(v);
}
inline void store_le32(uint8_t* p, uint32_t v) {
	p[0] = static_cast<uint8_t>(v);
	p[1] = static_cast<uint8_t>(v >> 8);
	p[2] = static_cast<uint8_t>(v >> 16);
	p[3] = static_cast<uint8_t>(v >> 24);
}
inline void store_be64(uint8_t* p, uint64_t v) {
	store_be32(p, static_cast<uint32_t>(v >> 32));
	store_be32(p + 4, static_cast<uint32_t>(v));
}
inline void store_le64(uint8_t* p, uint64_t v) {
	store_le32(p, static_cast<uint32_t>(v));
	store_le32(p + 4, static_cast<uint32_t>(v >> 32));
}
inline constexpr uint32_t rol32(uint32_t v, unsigned n) { return (v << n) | (v >> ((32 - n) & 31)); }
inline constexpr uint32_t ror32(uint32_t v, unsigned n) { return (v >> n) | (v << ((32 - n) & 31)); }

// The shared block buffering of the 64-byte-block digests: feeds whole
// blocks to the compression routine and keeps the rest in the context.
void digest_block_update(uint64_t* count, uint8_t* partial, void* state,
			 void (*compress)(void* state, const uint8_t* blocks, size_t count),
			 const void* data, size_t length);
// The padding: 0x80, zeros up to 56 modulo 64, then the bit count in the
// given byte order, all fed through the same buffering.
void digest_block_pad(uint64_t* count, uint8_t* partial, void* state,
		      void (*compress)(void* state, const uint8_t* blocks, size_t count),
		      bool big_endian);

} // namespace nimb
