// MSI-X tables: found through the capability, mapped from the BAR it names.
#include "drivers/bus/pcimsix.h"

#include "core/errno.h"

namespace nimb {

// Maps a function's MSI-X vector table and pending-bit array and edits single vectors in them.
// msix_table_open must succeed first, as the other calls use the mappings and capability offset it
// stores. msix_table_close switches MSI-X off and drops both mappings.
FILE_NUMBER(FILENO_pcimsix);

namespace {

constexpr uint32_t MSIX_CAP_CONTROL = 2;
constexpr uint32_t MSIX_CAP_TABLE = 4;
constexpr uint32_t MSIX_CAP_PBA = 8;
constexpr uint32_t MSIX_CONTROL_SIZE_MASK = 0x07ff;
constexpr uint32_t MSIX_CONTROL_MASKALL = 0x4000;
constexpr uint32_t MSIX_CONTROL_ENABLE = 0x8000;
constexpr uint32_t MSIX_BIR_MASK = 0x7;
constexpr uint32_t MSIX_MAP_LEN = 4096;

// The dword holds the BAR index in its low three bits and the offset in the rest: 0x2003 means
// offset 0x2000 in BAR 3.
void* msix_map(pci_device* pci, uint32_t where) {
	uint32_t location = 0;
	pci_read_config_dword(pci, where, &location);
	uint32_t bar = location & MSIX_BIR_MASK;
	// Only six BARs exist: a larger index names nothing.
	if (bar > 5)
		return nullptr;
	uint64_t base = pci_bar_base(pci, PCI_BASE_ADDRESS(bar));
	if (!base)
		return nullptr;
	return pci_platform_ioremap(pci, base + (location & ~MSIX_BIR_MASK), MSIX_MAP_LEN);
}

// Only the first page of the table is mapped.
bool msix_vector_valid(const msix_table* msix, unsigned int vector) {
	// 4096 / 16 allows vectors 0 to 255, even when the function has more.
	return vector < msix->count && vector < MSIX_MAP_LEN / MSIX_ENTRY_SIZE;
}

// Does no range check; callers test the vector first. Volatile keeps the compiler from dropping or
// merging device accesses.
volatile uint32_t* msix_entry(msix_table* msix, unsigned int vector, uint32_t field) {
	return reinterpret_cast<volatile uint32_t*>(static_cast<uint8_t*>(msix->table) + vector * MSIX_ENTRY_SIZE +
		field);
}

} // namespace

int msix_table_open(pci_device* pci, msix_table* msix) {
	msix->cap = pci_capability_find(pci, PCI_CAP_ID_MSIX);
	if (!msix->cap)
		return ERR(ENOENT, 1);
	uint16_t control = 0;
	pci_read_config_word(pci, msix->cap + MSIX_CAP_CONTROL, &control);
	// The register holds the size minus one: 0 means 1 vector, 0x7ff means 2048.
	msix->count = (control & MSIX_CONTROL_SIZE_MASK) + 1u;

	msix->table = msix_map(pci, msix->cap + MSIX_CAP_TABLE);
	if (!msix->table)
		return ERR(ENOENT, 2);
	msix->pba = msix_map(pci, msix->cap + MSIX_CAP_PBA);
	if (!msix->pba) {
		// A failed open leaves nothing mapped.
		pci_platform_iounmap(msix->table);
		msix->table = nullptr;
		return ERR(ENOENT, 3);
	}

	// Enabled only once both areas are mapped. Clearing the function-wide mask leaves each vector
	// to its own mask bit.
	control = static_cast<uint16_t>((control | MSIX_CONTROL_ENABLE) & ~MSIX_CONTROL_MASKALL);
	pci_write_config_word(pci, msix->cap + MSIX_CAP_CONTROL, control);
	return 0;
}

// MSI-X is disabled before the mappings go away.
void msix_table_close(pci_device* pci, msix_table* msix) {
	uint16_t control = 0;
	pci_read_config_word(pci, msix->cap + MSIX_CAP_CONTROL, &control);
	control = static_cast<uint16_t>(control & ~MSIX_CONTROL_ENABLE);
	pci_write_config_word(pci, msix->cap + MSIX_CAP_CONTROL, control);
	pci_platform_iounmap(msix->pba);
	pci_platform_iounmap(msix->table);
	msix->pba = nullptr;
	msix->table = nullptr;
}

// An invalid vector is silently ignored. The entry takes three separate writes, so mask the vector
// before changing it.
void msix_vector_program(msix_table* msix, unsigned int vector, uint64_t address, uint32_t data) {
	if (!msix_vector_valid(msix, vector))
		return;
	*msix_entry(msix, vector, MSIX_ADDRESS_LO) = static_cast<uint32_t>(address);
	*msix_entry(msix, vector, MSIX_ADDRESS_HI) = static_cast<uint32_t>(address >> 32);
	*msix_entry(msix, vector, MSIX_DATA) = data;
}

void msix_vector_mask(msix_table* msix, unsigned int vector, int mask) {
	if (!msix_vector_valid(msix, vector))
		return;
	// Read and written back so that the other control bits survive.
	volatile uint32_t* control = msix_entry(msix, vector, MSIX_CONTROL);
	*control = (*control & ~MSIX_CONTROL_MASK) | (mask ? MSIX_CONTROL_MASK : 0);
}

} // namespace nimb
