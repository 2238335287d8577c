// MSI-X: the vector table and pending-bit array of a PCI function.
#pragma once

#include "drivers/bus/pci.h"

namespace nimb {

struct msix_table {
	uint32_t cap;
	uint32_t count;
	void* table;
	void* pba;
};

// Entries of the vector table.
inline constexpr uint32_t MSIX_ENTRY_SIZE = 16;
inline constexpr uint32_t MSIX_ADDRESS_LO = 0;
inline constexpr uint32_t MSIX_ADDRESS_HI = 4;
inline constexpr uint32_t MSIX_DATA = 8;
inline constexpr uint32_t MSIX_CONTROL = 12;
inline constexpr uint32_t MSIX_CONTROL_MASK = 0x1;

int msix_table_open(pci_device* pci, msix_table* msix);
void msix_table_close(pci_device* pci, msix_table* msix);
void msix_vector_program(msix_table* msix, unsigned int vector, uint64_t address, uint32_t data);
void msix_vector_mask(msix_table* msix, unsigned int vector, int mask);
inline void msix_vector_unmask(msix_table* msix, unsigned int vector) { msix_vector_mask(msix, vector, 0); }

} // namespace nimb
