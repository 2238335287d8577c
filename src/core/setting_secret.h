// Settings whose values are never shown: they would give a secret to
// whoever looks at the screen or its log.  Storing and using them (in
// "${password}" expansions, say) is unaffected.
#pragma once

#include "core/settings.h"

namespace nimb {

// By name or by the tag of a secret ("175.191" is the password too).
bool setting_is_secret(const setting* s);

// What is shown in place of a secret's value.
inline constexpr const char* SETTING_SECRET_MASK = "********";

} // namespace nimb
