/*
 * The lookup's reference is held until the handler has returned, and an object without a handler
 * yields null.
 */
#include "core/device_path.h"

namespace nimb {

INTERFACE_OPERATION_KEY(device_path_query);

efi_device_path_protocol* device_path_query(object_interface* intf) {
	object_interface* dest;
	auto handler = interface_find_op(device_path_query_key, intf, &dest);
	efi_device_path_protocol* path = handler ? handler(interface_owner(dest)) : nullptr;
	interface_release(dest);
	return path;
}

} // namespace nimb
