// Stands in for the platform's wall clock, which the built-in "unixtime"
// setting reads: it answers as the real one does when the clock cannot be
// read.
#include "core/builtin_settings.h"

namespace nimb {

int64_t efi_clock_read() { return 0; }

} // namespace nimb
