// Stands in for the menus' lookup until menus are part of this build: the
// same name and contract, with no menus.
#pragma once

namespace nimb {

struct shell_menu;

// The first menu of that name; none finds only the unnamed menu.
shell_menu* shell_menu_find(const char* name);

} // namespace nimb
