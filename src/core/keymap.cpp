// The translation of what a US-layout firmware reports into what the
// selected national layout puts on the key.  The maps themselves are
// generated (keymap_layouts.cpp, by tools/keymaps.py): pairs for the keys
// whose ASCII character differs from the US layout.  0xdc and 0xfc are what
// the firmware reports for the key next to the left shift, plain and
// shifted, read as "\" and "|" when a map leaves them.
#include "core/keymap.h"
#include "core/errno.h"
#include "core/string.h"

namespace nimb {

FILE_NUMBER(FILENO_keymap);

TABLE_DEFINE(keyboard_maps);

namespace {

constinit const keyboard_map* selected_map;

bool is_letter(unsigned int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

} // namespace

const keyboard_map* keyboard_map_find(const char* name) {
	for_each_table_entry(map, keyboard_maps) {
		if (strcmp(map->name, name) == 0)
			return map;
	}
	return nullptr;
}

void keyboard_map_select(const keyboard_map* map) { selected_map = map; }

const keyboard_map* keyboard_map_selected() {
	return selected_map ? selected_map : table_start(keyboard_maps);
}

int keyboard_map_translate(int key) {
	unsigned int character = static_cast<unsigned int>(key) & 0xff;

	// The map expects the character as it is without caps lock.
	if ((key & key_mod_caps_undo) && is_letter(character))
		character ^= 0x20;

	const keyboard_map* map = keyboard_map_selected();
	const keymap_pair* pair = (key & key_mod_altgr) ? map->altgr : map->basic;
	for (; pair->from; pair++) {
		if (pair->from == character) {
			character = pair->to;
			break;
		}
	}

	if (is_letter(character)) {
		if (key & key_mod_ctrl)
			character &= 0x1f;
		else if (key & key_mod_caps)
			character ^= 0x20;
	}
	return static_cast<int>(character & 0x7f);
}

int keymap_apply_setting(const char* name_or_null) {
	if (!name_or_null) {
		keyboard_map_select(nullptr);
		return 0;
	}
	const keyboard_map* map = keyboard_map_find(name_or_null);
	if (!map)
		return ERR(ENOENT);
	keyboard_map_select(map);
	return 0;
}

} // namespace nimb
