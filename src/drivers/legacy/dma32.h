// Memory for legacy adapters that take 32-bit bus addresses: taken below
// 4 GiB, and given back only once the adapter has confirmed that it
// stopped (until then it is kept, and the driver takes on no adapter).
#pragma once

#include "core/dma.h"

namespace nimb {

struct pci_device;

// Zeroed memory of `length` bytes whose bus addresses all lie below
// 4 GiB, or null.
void* legacy_dma_alloc32(pci_device* pci, dma_mapping* map, size_t length, size_t align);

// Memory an adapter may still write, and how to ask it whether it has
// stopped.
struct legacy_dma_keep {
	void* area;
	dma_mapping map;
	size_t length;
	uint16_t io_base;
	bool (*stopped)(uint16_t io_base);
};

// Frees the area once stopped(io_base) confirms it; otherwise keeps it in
// *keep.  *area is cleared either way.
void legacy_dma_release(legacy_dma_keep* keep, void** area, dma_mapping* map, size_t length, uint16_t io_base,
	bool (*stopped)(uint16_t io_base));
// Whether nothing is kept: what was kept is freed once its adapter
// reports stopped.
bool legacy_dma_keep_clear(legacy_dma_keep* keep);

} // namespace nimb
