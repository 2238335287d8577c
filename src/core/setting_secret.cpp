// The settings that are never shown (see the header).
#include "core/setting_secret.h"

#include "core/string.h"

namespace nimb {

bool setting_is_secret(const setting* s) {
	static constexpr const char* secrets[] = { "password", "reverse-password", "key" };
	for (const char* name : secrets) {
		if (s->name && strcmp(s->name, name) == 0)
			return true;
		const setting* known = setting_find_by_name(name);
		if (known && known->tag && s->tag == known->tag)
			return true;
	}
	return false;
}

} // namespace nimb
