// The configuration-space side of a Broadcom gigabit controller on the
// fake PCI bus: the register window (offset at 0x78, value at 0x80), the
// chip-memory window (0x7C, 0x84), the two mailbox dwords (0x9C, 0xA4),
// the chip id in 0x68 and the product-id registers, and a memory BAR whose
// mailbox block is memory-mapped.  Registers and chip memory are sparse
// (unset words read 0).
//
// Assumed where the chip's behaviour is not described: a write of the
// window's offset or address fills the data dword at once with the value
// there; an EEPROM command (register 0x6838 written with bit 31) completes
// as it is written, unless `eeprom_sticks` (then a command clears bit 30
// and nothing sets it), with bit 30 set and the four
// bytes at the command's offset (bits 15-0) in register 0x683C, the first
// byte in bits 31-24.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "hw/regfile.h"
#include "platform/host/host_pci.h"

namespace hw_test {

struct bcmgb_model {
	static constexpr uint64_t BAR = 0xfe500000;

	// The memory BAR sits at BAR + 64 KiB times the slot and function.
	bcmgb_model(uint16_t device, uint32_t busdevfn);
	~bcmgb_model();
	bcmgb_model(const bcmgb_model&) = delete;
	bcmgb_model& operator=(const bcmgb_model&) = delete;

	nimb::host_pci_function* fn = nullptr;
	register_file bar;
	std::map<uint32_t, uint32_t> reg, mem;
	std::vector<uint8_t> eeprom = std::vector<uint8_t>(0x400, 0);
	bool eeprom_sticks = false;
	// Configuration writes to the mailbox dwords: offset, value.
	std::vector<std::pair<uint32_t, uint32_t>> config_mailbox;

	void set_config32(uint32_t offset, uint32_t value);
	uint32_t config32(uint32_t offset) const;
	// A PCI Express capability with this link control, or PCI-X.
	void add_pcie(uint16_t link_control);
	void add_pcix();
	// A power-management capability; its offset.
	uint8_t add_pm(uint16_t pmcsr);

private:
	static void written(void* context, uint32_t offset, unsigned int width, uint32_t value);
	void written(uint32_t offset);
};

} // namespace hw_test
