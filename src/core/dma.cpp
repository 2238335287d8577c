/*
 * Passes DMA requests to the operations of the device's platform. A successful map or allocation
 * records the device in the mapping, and unmapping and freeing find it there, so both need a
 * mapping that succeeded.
 */
#include "core/dma.h"
#include "core/errno.h"
#include "core/string.h"

namespace nimb {

FILE_NUMBER(FILENO_dma);

int dma_map_region(dma_device* dma, dma_mapping* map, void* address, size_t length, int flags) {
	if (!dma || !dma->op)
		return ERR(ENODEV);
	int rc = dma->op->map(dma, map, address, length, flags);
	if (rc == 0)
		map->dma = dma;
	return rc;
}

void dma_unmap_region(dma_mapping* map) {
	dma_device* dma = map->dma;
	dma->op->unmap(dma, map);
	// Zeroed means unmapped, whatever the platform left behind.
	memset(map, 0, sizeof(*map));
}

void* dma_buffer_alloc(dma_device* dma, dma_mapping* map, size_t length, size_t align) {
	if (!dma || !dma->op)
		return nullptr;
	void* address = dma->op->alloc(dma, map, length, align);
	if (address)
		map->dma = dma;
	return address;
}

void dma_buffer_free(dma_mapping* map, void* address, size_t length) {
	dma_device* dma = map->dma;
	dma->op->free(dma, map, address, length);
}

void dma_set_address_mask(dma_device* dma, uint64_t mask) {
	// A device without DMA operations ignores the mask, whereas mapping reports ENODEV and
	// allocation returns null.
	if (dma && dma->op)
		dma->op->set_mask(dma, mask);
}

} // namespace nimb
