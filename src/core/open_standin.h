// Stand-in for the openers of locations (URIs, sockets), which are not part
// of this build yet: only what a redirect without a handler needs.
#pragma once

#include "core/interface.h"

namespace nimb {

// Opens a new object at the location and plugs it to intf.  Until the
// openers exist no location can be opened (ENOTSUP) unless a test has put
// in an opener of its own.
int transfer_open_va(object_interface* intf, int kind, va_list args);
// Restarts intf, then opens it anew at the location.
int transfer_reopen_va(object_interface* intf, int kind, va_list args);

extern int (*transfer_open_standin_hook)(object_interface* intf, int kind, va_list args);

} // namespace nimb
