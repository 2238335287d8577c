/*
 * Wraps the host DMA operations so that mapped or allocated memory also gets a window of low
 * device addresses. The map and alloc wrappers call the host first and on success place() files
 * the window under the mapping's token and stores the offset from host to device address. Device
 * models go the other way through low_dma_translate(), which searches the live windows. The window
 * map and next_window are shared by the whole program, so setting up a device drops the windows of
 * an earlier one.
 */
#include "harness/low_dma.h"

#include <cstring>
#include <map>

namespace hw_test {

namespace {

struct window {
	uint64_t device;
	size_t length;
	uintptr_t host;
};

// By the host platform's token.
std::map<void*, window>& windows() {
	static std::map<void*, window> w;
	return w;
}

uint64_t next_window = 0x10000000;

void place(nimb::dma_mapping* map, void* address, size_t length) {
	auto host = reinterpret_cast<uintptr_t>(address);
	// The same offset within a page as the host address.
	uint64_t device = next_window + (host & 0xfff);
	// Rounds up to whole pages and leaves one more unused, so a device running past its window
	// hits a fault and not the next window. Offset 0x234 and length 0x100 give 0x2333, cut to
	// 0x2000.
	next_window += ((host & 0xfff) + length + 0x1fff) & ~uint64_t{0xfff};
	map->offset = device - host;
	windows()[map->token] = window{ device, length, host };
}

int low_map(nimb::dma_device* dma, nimb::dma_mapping* map, void* address, size_t length, int flags) {
	int rc = nimb::host_dma_operations.map(dma, map, address, length, flags);
	if (rc == 0)
		place(map, address, length);
	return rc;
}

void low_unmap(nimb::dma_device* dma, nimb::dma_mapping* map) {
	// Erased before the host call, while the mapping still carries the token place() used as key.
	windows().erase(map->token);
	nimb::host_dma_operations.unmap(dma, map);
}

void* low_alloc(nimb::dma_device* dma, nimb::dma_mapping* map, size_t length, size_t align) {
	void* address = nimb::host_dma_operations.alloc(dma, map, length, align);
	if (address)
		place(map, address, length);
	return address;
}

void low_free(nimb::dma_device* dma, nimb::dma_mapping* map, void* address, size_t length) {
	windows().erase(map->token);
	nimb::host_dma_operations.free(dma, map, address, length);
}

void low_set_mask(nimb::dma_device* dma, uint64_t mask) { nimb::host_dma_operations.set_mask(dma, mask); }

} // namespace

constinit const nimb::dma_operations low_dma_operations = {
	low_map, low_unmap, low_alloc, low_free, low_alloc, low_free, low_set_mask,
};

void low_dma_device_init(nimb::dma_device* dma, nimb::host_dma_state* state, uint64_t first) {
	nimb::host_dma_device_init(dma, state, 0);
	// Set after the host init, so that this table is the one left in place.
	dma->op = &low_dma_operations;
	windows().clear();
	next_window = first;
}

void low_dma_set_next_window(uint64_t address) { next_window = address; }

void* low_dma_translate(uint64_t address, size_t length) {
	for (auto& [token, w] : windows()) {
		// Compares by subtraction so that a huge address or length cannot wrap. In a window of
		// 0x100 bytes, offset 0xcc leaves room for 0x34.
		if (address >= w.device && address - w.device <= w.length && length <= w.length - (address - w.device))
			return reinterpret_cast<void*>(w.host + (address - w.device));
	}
	return nullptr;
}

bool low_dma_read(uint64_t address, void* out, size_t length, uint32_t& faults) {
	void* host = low_dma_translate(address, length);
	if (!host || !nimb::host_dma_owned(host, length)) {
		faults++;
		std::memset(out, 0, length);
		return false;
	}
	std::memcpy(out, host, length);
	return true;
}

bool low_dma_write(uint64_t address, const void* in, size_t length, uint32_t& faults) {
	void* host = low_dma_translate(address, length);
	if (!host || !nimb::host_dma_owned(host, length)) {
		faults++;
		return false;
	}
	std::memcpy(host, in, length);
	return true;
}

} // namespace hw_test
