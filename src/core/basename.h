// The file and directory parts of a "/" separated path.
#pragma once

#include "core/compiler.h"

namespace nimb {

// The part after the last "/", or the whole path.
char* basename(char* path);

// Cuts the path in place at its last "/" and returns it; a path whose only
// "/" is its first character gives "/", a path without one gives "." (both
// constant texts, the path then unchanged).
char* dirname(char* path);

} // namespace nimb
