// Stands for the URI and socket openers until they are built; keeps their
// contract: open plugs a new object to the interface or fails, reopen
// restarts the interface first.
#include "core/open_standin.h"
#include "core/errno.h"

namespace nimb {

FILE_ERRFILE(ERRFILE_open_standin);

constinit int (*transfer_open_standin_hook)(object_interface*, int, va_list) = nullptr;

int transfer_open_va(object_interface* intf, int kind, va_list args) {
	if (transfer_open_standin_hook)
		return transfer_open_standin_hook(intf, kind, args);
	return ERR(ENOTSUP);
}

int transfer_reopen_va(object_interface* intf, int kind, va_list args) {
	interface_restart(intf, 0);
	return transfer_open_va(intf, kind, args);
}

} // namespace nimb
