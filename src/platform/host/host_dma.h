// A DMA platform for tests: it maps at a fixed offset from host addresses,
// hands out memory from the C library, records every call and fails the
// calls a test asks it to fail.
#pragma once

#include "core/dma.h"

namespace nimb {

enum host_dma_call_kind : int {
	HOST_DMA_MAP = 1,
	HOST_DMA_UNMAP,
	HOST_DMA_ALLOC,
	HOST_DMA_FREE,
	HOST_DMA_UMALLOC,
	HOST_DMA_UFREE,
	HOST_DMA_SET_MASK,
};

struct host_dma_call {
	int kind;
	dma_device* dma;
	void* address;
	size_t length;
	// Flags for maps, the alignment for allocations, the mask for set mask.
	uint64_t detail;
	// The mapping's token after a map or an allocation, before an unmap or
	// a free.
	void* token;
};

inline constexpr size_t HOST_DMA_LOG_SIZE = 64;

struct host_dma_state {
	uint64_t offset;	  // device address minus host address
	uint64_t mask;		  // the last mask set
	uint32_t fail_map;	  // maps to fail from now (each failure counts one off)
	uint32_t fail_alloc;	  // allocations to fail
	uint32_t mapped;	  // mappings and allocations not undone yet
	uint32_t calls;		  // every call, also past the log's end
	host_dma_call log[HOST_DMA_LOG_SIZE];
};

extern const dma_operations host_dma_operations;

// Whether the bytes lie inside memory that is mapped or allocated for a
// device and not yet unmapped or freed: what a simulated device may reach.
bool host_dma_owned(const void* address, size_t length);

// Sets up a device whose platform state is the given record (zeroed here).
void host_dma_device_init(dma_device* dma, host_dma_state* state, uint64_t offset);

} // namespace nimb
