// Menus that scripts build item by item and show full-screen; the chosen
// item's label usually names a "goto" target.
#pragma once

#include "core/console.h"
#include "core/list.h"

namespace nimb {

struct shell_menu_item {
	list_head list;
	// None for a gap line, which can never be chosen.
	const char* label;
	const char* text;
	// 0 for none.
	key_code shortcut;
	bool is_default;
};

struct shell_menu {
	list_head list;
	// None for the unnamed menu.
	const char* name;
	const char* title;
	list_head items;
};

// Replaces any menu of that name; none when out of memory.
shell_menu* shell_menu_create(const char* name, const char* title);
shell_menu_item* shell_menu_add_item(shell_menu* menu, const char* label, const char* text,
	key_code shortcut, bool is_default);
void shell_menu_destroy(shell_menu* menu);
// The first menu of that name; none finds only the unnamed menu.
shell_menu* shell_menu_find(const char* name);

// Shows the menu until an item is chosen (0), the user cancels
// (ECANCELED) or there is nothing to choose (ENOENT).  A time-out of 0
// waits for ever; when one runs out, the current item is chosen.
int show_menu(shell_menu* menu, uint64_t timeout, const char* select, shell_menu_item** selected);

} // namespace nimb
