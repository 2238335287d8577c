// The "pci" settings block: bytes of any PCI function's configuration
// space by tag (location << 16 | offset << 8 | length), stored last byte
// first so that a little-endian register reads as a big-endian number.
#include "core/hardware_settings.h"
#include "core/errno.h"
#include "core/init.h"
#include "core/settings.h"
#include "core/setting_types.h"
#include "drivers/bus/pci.h"

namespace nimb {

FILE_NUMBER(FILENO_pci_settings);

namespace {

bool pci_applies(settings_block*, const setting* s) { return s->scope == &pci_scope; }

int pci_settings_fetch(settings_block*, setting* s, void* data, size_t len) {
	pci_device pci = {};
	pci.busdevfn = static_cast<uint32_t>(s->tag >> 16);
	uint32_t offset = static_cast<uint32_t>((s->tag >> 8) & 0xff);
	uint32_t length = static_cast<uint32_t>(s->tag & 0xff);
	auto* bytes = static_cast<uint8_t*>(data);
	for (uint32_t i = 0; i < length && i < len; i++) {
		uint8_t value = 0xff;
		// A byte that cannot be read stays all ones.
		if (pci_read_config_byte(&pci, offset + length - 1 - i, &value) != 0)
			value = 0xff;
		bytes[i] = value;
	}
	if (!s->type)
		s->type = &setting_type_hexraw;
	return static_cast<int>(length);
}

constinit const settings_operations pci_settings_operations = {
	nullptr, pci_applies, nullptr, pci_settings_fetch, nullptr,
};

} // namespace

constinit settings_block pci_settings_block = {
	nullptr, "pci", nullptr, { nullptr, nullptr }, LIST_HEAD_INIT(pci_settings_block.children),
	&pci_settings_operations, &pci_scope, 0,
};

void pci_settings_init() { settings_block_register(&pci_settings_block, nullptr, "pci"); }

TABLE_ENTRY(init_steps, INIT_KEY_PCI_SETTINGS) init_step pci_settings_init_step = { pci_settings_init };

} // namespace nimb
