// DMA mapping: how devices reach host memory.  The operations behind a
// device belong to its platform (the PCI access of the firmware).
#pragma once

#include "core/compiler.h"

namespace nimb {

struct dma_device;

struct dma_mapping {
	// Device address minus host address.
	uint64_t offset;
	// The device that made the mapping; none while nothing is mapped.
	dma_device* dma;
	// The platform's handle for undoing the mapping, or none.
	void* token;
};

// Directions: what the device does with the memory.
enum : int {
	DMA_TX = 1,	// the device reads it
	DMA_RX = 2,	// the device writes it
	DMA_BI = 3,
};

struct dma_operations {
	int (*map)(dma_device* dma, dma_mapping* map, void* address, size_t length, int flags);
	// Undoes the mapping and clears it.
	void (*unmap)(dma_device* dma, dma_mapping* map);
	void* (*alloc)(dma_device* dma, dma_mapping* map, size_t length, size_t align);
	void (*free)(dma_device* dma, dma_mapping* map, void* address, size_t length);
	// The same for large buffers in user memory.
	void* (*umalloc)(dma_device* dma, dma_mapping* map, size_t length, size_t align);
	void (*ufree)(dma_device* dma, dma_mapping* map, void* address, size_t length);
	// mask: the highest address the device can reach.
	void (*set_mask)(dma_device* dma, uint64_t mask);
};

struct dma_device {
	// Absent when the device cannot do DMA.
	const dma_operations* op;
	void* priv;
};

// Where the device reaches a host address inside a mapping.
inline uint64_t dma_address(const dma_mapping* map, const void* address) {
	return reinterpret_cast<uintptr_t>(address) + map->offset;
}

[[nodiscard]] int dma_map_region(dma_device* dma, dma_mapping* map, void* address, size_t length, int flags);
void dma_unmap_region(dma_mapping* map);
[[nodiscard]] void* dma_buffer_alloc(dma_device* dma, dma_mapping* map, size_t length, size_t align);
void dma_buffer_free(dma_mapping* map, void* address, size_t length);
void dma_set_address_mask(dma_device* dma, uint64_t mask);

} // namespace nimb
