// Stands in for the command executor's record of the last failed command,
// which the built-in "errno" setting reads: no command has run, so 0.
#include "core/builtin_settings.h"

namespace nimb {

uint32_t command_last_error() { return 0; }

} // namespace nimb
