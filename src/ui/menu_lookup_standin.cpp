// Stands in for the menus' lookup (see the header): no menu exists yet.
#include "ui/menu_lookup_standin.h"

namespace nimb {

shell_menu* shell_menu_find(const char*) { return nullptr; }

} // namespace nimb
