// The "keymap" setting selects the keyboard map whenever settings change.
#include "core/heap.h"
#include "core/keymap.h"
#include "core/settings.h"

namespace nimb {
namespace {

int keymap_apply() {
	const setting* s = setting_find_by_name("keymap");
	char* name = nullptr;
	if (s && settings_fetch_string_copy(nullptr, s, &name) < 0)
		name = nullptr;
	int rc = keymap_apply_setting(name);
	free(name);
	return rc;
}

TABLE_ENTRY(settings_applicators, APPLICATOR_KEY_KEYMAP) settings_applicator keymap_applicator = {
	keymap_apply,
};

} // namespace
} // namespace nimb
