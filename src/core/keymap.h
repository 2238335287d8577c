// Keyboard maps: the firmware reports keys as a US layout would; a map
// turns those characters into what the named national layout puts on the
// same keys.
#pragma once

#include "core/table.h"

namespace nimb {

// One replacement; a list of them ends with a zero "from" byte.
struct keymap_pair {
	uint8_t from;
	uint8_t to;
};

struct keyboard_map {
	const char* name;
	const keymap_pair* basic;
	// Used instead of the basic pairs while AltGr is held.
	const keymap_pair* altgr;
};
TABLE_DECLARE(keyboard_map, keyboard_maps);

// Order keys of the keyboard-map table ("us", the default, comes first).
#define KEYMAP_KEY_STANDARD 01

// Modifier flags that a console driver passes with a key.
enum : int {
	key_mod_ctrl = 0x100,
	// Caps lock is active.
	key_mod_caps = 0x200,
	// The firmware has already applied caps lock to the character.
	key_mod_caps_undo = 0x400,
	key_mod_altgr = 0x800,
};

const keyboard_map* keyboard_map_find(const char* name);
// None selects the first map ("us").
void keyboard_map_select(const keyboard_map* map);
const keyboard_map* keyboard_map_selected();
// A key with modifier flags → a 7-bit character.
int keyboard_map_translate(int key);

// The logic of the "keymap" setting: none selects the default map, a known
// name selects that map, an unknown one keeps the current map (ENOENT).
int keymap_apply_setting(const char* name_or_null);

} // namespace nimb
