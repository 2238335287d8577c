// Big-endian fields in packets and device memory (InfiniBand headers and
// MADs, the Mellanox adapters' mailboxes and queues), as models read and
// write them.
#pragma once

#include <cstdint>

namespace hw_test {

inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t be24(const uint8_t* p) { return uint32_t{ p[0] } << 16 | uint32_t{ p[1] } << 8 | p[2]; }
inline uint32_t be32(const uint8_t* p) { return uint32_t{ be16(p) } << 16 | be16(p + 2); }
inline uint64_t be64(const uint8_t* p) { return uint64_t{ be32(p) } << 32 | be32(p + 4); }
inline void put_be16(uint8_t* p, uint32_t v) {
	p[0] = static_cast<uint8_t>(v >> 8);
	p[1] = static_cast<uint8_t>(v);
}
inline void put_be24(uint8_t* p, uint32_t v) {
	p[0] = static_cast<uint8_t>(v >> 16);
	put_be16(p + 1, v);
}
inline void put_be32(uint8_t* p, uint32_t v) {
	put_be16(p, v >> 16);
	put_be16(p + 2, v);
}

} // namespace hw_test
