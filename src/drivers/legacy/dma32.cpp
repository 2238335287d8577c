// Memory below 4 GiB for 32-bit legacy adapters, kept while they run.
#include "drivers/legacy/dma32.h"

#include "core/string.h"
#include "drivers/bus/pci.h"

namespace nimb {

namespace {
// Limits allocations to 4 GiB twice, by the device mask and by a check on the result; release
// parks memory the adapter may still use in one keep record.
constexpr uint64_t FOUR_GIB = 0x100000000ull;
}

void* legacy_dma_alloc32(pci_device* pci, dma_mapping* map, size_t length, size_t align) {
	dma_set_address_mask(&pci->dma, FOUR_GIB - 1);
	void* area = dma_buffer_alloc(&pci->dma, map, length, align);
	if (!area)
		return nullptr;
	// The end may equal 4 GiB: 0xfffff000 plus 0x1000 passes, as its last byte is 0xffffffff.
	if (dma_address(map, area) + length > FOUR_GIB) {
		dma_buffer_free(map, area, length);
		return nullptr;
	}
	memset(area, 0, length);
	return area;
}

// *keep holds one area and is overwritten here, so it must be empty beforehand.
void legacy_dma_release(legacy_dma_keep* keep, void** area, dma_mapping* map, size_t length, uint16_t io_base,
	bool (*stopped)(uint16_t io_base)) {
	if (!*area)
		return;
	if (stopped(io_base))
		dma_buffer_free(map, *area, length);
	else
		*keep = { *area, *map, length, io_base, stopped };
	*area = nullptr;
}

bool legacy_dma_keep_clear(legacy_dma_keep* keep) {
	if (!keep->area)
		return true;
	if (!keep->stopped(keep->io_base))
		return false;
	dma_buffer_free(&keep->map, keep->area, keep->length);
	*keep = {};
	return true;
}

} // namespace nimb
