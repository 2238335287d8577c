// Host memory given to an adapter's firmware (its own area, its context
// tables) goes over in naturally aligned power-of-two chunks of at least
// a page, as the adapters' mapping commands take them.
#pragma once

#include <stdint.h>

namespace nimb {

// Maps [start, start + len) at adapter address `virt` onwards: from the
// highest bit in which start and end differ, chunks are taken downwards
// below that boundary and upwards above it, the size halving whenever
// neither side fits.  map(virt, chunk, log2 of its size) returns 0 or an
// error number, which stops the walk.
template <typename Map>
int hca_map_chunks(uint64_t virt, uint64_t start, uint64_t len, Map&& map) {
	uint64_t end = start + len;
	if (!len)
		return 0;
	uint64_t size = uint64_t{ 1 } << (63 - __builtin_clzll(start ^ end));
	uint64_t low = end & ~(size - 1), high = low;
	while (size >= 4096) {
		uint64_t chunk;
		if (low >= start + size) {
			low -= size;
			chunk = low;
		} else if (high + size <= end) {
			chunk = high;
			high += size;
		} else {
			size >>= 1;
			continue;
		}
		int rc = map(virt, chunk, static_cast<unsigned int>(__builtin_ctzll(size)));
		if (rc != 0)
			return rc;
		virt += size;
	}
	return 0;
}

} // namespace nimb
