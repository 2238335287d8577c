/*
 * Puts a function on the fake PCI bus and reacts to its configuration writes through a hook. The
 * written value is already in the configuration bytes when the hook runs, so the handler reads it
 * from there and moves data between the window dwords and the sparse maps. The hook's context is
 * the model itself, which must stay at one address until the destructor unhooks it.
 */
#include "hw/bcmgb_model.h"

#include <cstring>

#include "drivers/bus/pci.h"

namespace hw_test {

namespace {

constexpr uint32_t MBOX = 0x5600;

std::vector<reg_def> bar_regs() {
	return { { MBOX + 0x200, 4 }, { MBOX + 0x26c, 4 }, { MBOX + 0x284, 4 }, { MBOX + 0x304, 4 } };
}

} // namespace

bcmgb_model::bcmgb_model(uint16_t device, uint32_t busdevfn) : bar(bar_regs()) {
	fn = nimb::host_pci_add(busdevfn, 0x14e4, device, 0x020000, 0);
	uint64_t bar_address = BAR + uint64_t{ busdevfn & 0xff } * 0x10000;
	nimb::host_pci_set_bar(fn, 0, bar_address, 0x10000);
	bar.map_memory(0x10000);
	nimb::host_pci_map_memory(bar_address, const_cast<uint8_t*>(bar.base()), 0x10000);
	// Opened to writes in full, since the handler works from what the configuration space holds.
	for (uint32_t offset : { 0x68u, 0x70u, 0x78u, 0x7cu, 0x80u, 0x84u, 0x9cu, 0xa4u })
		std::memset(&fn->writable[offset], 0xff, 4);
	fn->config_write = written;
	fn->config_context = this;
}

bcmgb_model::~bcmgb_model() {
	fn->config_write = nullptr;
	fn->config_context = nullptr;
}

// Goes straight to the bytes, so neither the write masks nor the hook take part.
void bcmgb_model::set_config32(uint32_t offset, uint32_t value) { std::memcpy(&fn->config[offset], &value, 4); }

uint32_t bcmgb_model::config32(uint32_t offset) const {
	uint32_t value;
	std::memcpy(&value, &fn->config[offset], 4);
	return value;
}

void bcmgb_model::add_pcie(uint16_t link_control) {
	uint8_t body[0x12] = {};
	// The body starts after the two header bytes, so 0x0e here is offset 0x10 of the capability.
	std::memcpy(&body[0x0e], &link_control, 2);
	(void)nimb::host_pci_add_capability(fn, 0x10, body, sizeof(body));
}

void bcmgb_model::add_pcix() {
	uint8_t body[6] = {};
	(void)nimb::host_pci_add_capability(fn, 0x07, body, sizeof(body));
}

uint8_t bcmgb_model::add_pm(uint16_t pmcsr) {
	uint8_t body[6] = {};
	std::memcpy(&body[2], &pmcsr, 2);
	uint8_t at = nimb::host_pci_add_capability(fn, 0x01, body, sizeof(body));
	std::memset(&fn->writable[at + 4], 0xff, 2);
	return at;
}

void bcmgb_model::written(void* context, uint32_t offset, unsigned int, uint32_t) {
	static_cast<bcmgb_model*>(context)->written(offset);
}

void bcmgb_model::written(uint32_t offset) {
	switch (offset) {
	case 0x78:
		set_config32(0x80, reg[config32(0x78)]);
		break;
	case 0x80: {
		uint32_t address = config32(0x78), value = config32(0x80);
		reg[address] = value;
		if (address == 0x6838 && (value & 0x80000000) && eeprom_sticks)
			reg[0x6838] = value & ~0x40000000u;
		if (address == 0x6838 && (value & 0x80000000) && !eeprom_sticks) {
			// Bytes 12 34 56 78 give 0x12345678; past the EEPROM's end they read 0xff. The data
			// dword keeps the command until 0x78 is written again.
			uint32_t at = value & 0xffff, word = 0;
			for (uint32_t i = 0; i < 4; i++)
				word = word << 8 | (at + i < eeprom.size() ? eeprom[at + i] : 0xff);
			reg[0x683c] = word;
			reg[0x6838] = (value & ~0x80000000u) | 0x40000000;
		}
		break;
	}
	case 0x7c:
		set_config32(0x84, mem[config32(0x7c)]);
		break;
	case 0x84:
		mem[config32(0x7c)] = config32(0x84);
		break;
	case 0x9c:
	case 0xa4:
		config_mailbox.emplace_back(offset, config32(offset));
		break;
	default:
		break;
	}
}

} // namespace hw_test
