// The recording DMA platform of the host build.
#include <stdlib.h>
#include <string.h>

#include "core/errno.h"
#include "platform/host/host_dma.h"

namespace nimb {

// Every successful map or allocation takes a fresh token, is entered in the live table and raises
// the device's mapped count; the matching unmap or free finds the entry by that token and undoes
// it. The live table and the token counter are shared by all devices, while the log, the counts
// and the failures still to inject sit in the host_dma_state behind dma->priv.
// host_dma_device_init() must therefore run before any operation on a device.
FILE_NUMBER(FILENO_host_platform);

namespace {

host_dma_state* state_of(dma_device* dma) { return static_cast<host_dma_state*>(dma->priv); }

// Tokens are distinct non-null values, so a test can tell mappings apart.
constinit uintptr_t next_token = 0x1000;

// Memory a device may reach, by the token that undoes it.
struct live_range {
	void* token;
	uintptr_t start;
	size_t length;
};
constexpr unsigned int MAX_LIVE = 1024;
constinit live_range live[MAX_LIVE] = {};
constinit unsigned int live_count;

void live_add(void* token, const void* address, size_t length) {
	if (live_count == MAX_LIVE)
		abort();
	live[live_count++] = { token, reinterpret_cast<uintptr_t>(address), length };
}

void live_remove(void* token) {
	for (unsigned int i = 0; i < live_count; i++) {
		if (live[i].token == token) {
			// The last entry fills the gap, so order is not kept: with three entries, removing the
			// first moves the third to slot 0 and leaves two.
			live[i] = live[--live_count];
			return;
		}
	}
}

void record(dma_device* dma, int kind, void* address, size_t length, uint64_t detail, void* token) {
	host_dma_state* state = state_of(dma);
	// Calls past the 64th are counted but not stored, so a reader of the log must stop at
	// HOST_DMA_LOG_SIZE even when calls is larger.
	if (state->calls < HOST_DMA_LOG_SIZE)
		state->log[state->calls] = { kind, dma, address, length, detail, token };
	state->calls++;
}

int host_map(dma_device* dma, dma_mapping* map, void* address, size_t length, int flags) {
	host_dma_state* state = state_of(dma);
	if (state->fail_map) {
		// With fail_map at 2 the next two maps fail and the third succeeds. A failed map is logged
		// with a null token and leaves the mapping, the mapped count and the live table alone.
		state->fail_map--;
		record(dma, HOST_DMA_MAP, address, length, static_cast<uint64_t>(flags), nullptr);
		return ERR(EIO);
	}
	map->offset = state->offset;
	map->token = reinterpret_cast<void*>(next_token++);
	state->mapped++;
	live_add(map->token, address, length);
	record(dma, HOST_DMA_MAP, address, length, static_cast<uint64_t>(flags), map->token);
	return 0;
}

void host_unmap(dma_device* dma, dma_mapping* map) {
	// The token is logged and looked up before the mapping is cleared, since both need it.
	record(dma, HOST_DMA_UNMAP, nullptr, 0, 0, map->token);
	live_remove(map->token);
	state_of(dma)->mapped--;
	::memset(map, 0, sizeof(*map));
}

void* allocate(dma_device* dma, int kind, dma_mapping* map, size_t length, size_t align) {
	host_dma_state* state = state_of(dma);
	void* address = nullptr;
	if (state->fail_alloc) {
		state->fail_alloc--;
	} else {
		// posix_memalign() refuses an alignment below the size of a pointer, so 0 or 1 is raised
		// to that. A zero length asks for one byte, because a null result would count as a failure
		// here.
		size_t alignment = align < sizeof(void*) ? sizeof(void*) : align;
		if (::posix_memalign(&address, alignment, length ? length : 1) != 0)
			address = nullptr;
	}
	if (address) {
		map->offset = state->offset;
		map->token = reinterpret_cast<void*>(next_token++);
		state->mapped++;
		live_add(map->token, address, length);
	}
	record(dma, kind, address, length, align, address ? map->token : nullptr);
	return address;
}

void release(dma_device* dma, int kind, dma_mapping* map, void* address, size_t length) {
	record(dma, kind, address, length, 0, map->token);
	live_remove(map->token);
	state_of(dma)->mapped--;
	::free(address);
	::memset(map, 0, sizeof(*map));
}

void* host_alloc(dma_device* dma, dma_mapping* map, size_t length, size_t align) {
	return allocate(dma, HOST_DMA_ALLOC, map, length, align);
}
void host_free(dma_device* dma, dma_mapping* map, void* address, size_t length) {
	release(dma, HOST_DMA_FREE, map, address, length);
}
void* host_umalloc(dma_device* dma, dma_mapping* map, size_t length, size_t align) {
	return allocate(dma, HOST_DMA_UMALLOC, map, length, align);
}
void host_ufree(dma_device* dma, dma_mapping* map, void* address, size_t length) {
	release(dma, HOST_DMA_UFREE, map, address, length);
}

void host_set_mask(dma_device* dma, uint64_t mask) {
	state_of(dma)->mask = mask;
	record(dma, HOST_DMA_SET_MASK, nullptr, 0, mask, nullptr);
}

} // namespace

constinit const dma_operations host_dma_operations = {
	host_map, host_unmap, host_alloc, host_free, host_umalloc, host_ufree, host_set_mask,
};

bool host_dma_owned(const void* address, size_t length) {
	auto start = reinterpret_cast<uintptr_t>(address);
	for (unsigned int i = 0; i < live_count; i++) {
		const live_range& r = live[i];
		// Subtracting instead of adding keeps the test from wrapping near the top of the address
		// space. For a range at 0x1000 of 0x100 bytes, address 0x10f0 is 0xf0 in, so 0x10 bytes
		// pass and 0x11 do not. The bytes must fit in one range; neighbours are not joined.
		if (start >= r.start && start - r.start <= r.length && length <= r.length - (start - r.start))
			return true;
	}
	return false;
}

void host_dma_device_init(dma_device* dma, host_dma_state* state, uint64_t offset) {
	::memset(state, 0, sizeof(*state));
	state->offset = offset;
	dma->op = &host_dma_operations;
	dma->priv = state;
}

} // namespace nimb
