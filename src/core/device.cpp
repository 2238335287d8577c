// The device tree's top: root devices probed by the start-up step
// "devices" and removed again at shut-down.
#include "core/device.h"

#include "core/init.h"

namespace nimb {

TABLE_DEFINE(root_devices);

INTERFACE_OPERATION_KEY(device_identify);

namespace {

constinit list_head probed_roots = LIST_HEAD_INIT(probed_roots);

} // namespace

list_head* devices_list() { return &probed_roots; }

void devices_probe() {
	for_each_table_entry(entry, root_devices) {
		root_device* rootdev = entry->rootdev;
		// Listed before its probe runs, so the probe can already find the device here; a failed
		// probe takes it off again.
		list_push_front(&rootdev->dev.siblings, &probed_roots);
		list_init(&rootdev->dev.children);
		if (rootdev->driver->probe(rootdev) != 0) {
			list_del(&rootdev->dev.siblings);
			list_init(&rootdev->dev.siblings);
		}
	}
}

void devices_remove(int) {
	// The loop body unlinks dev, so the safe form must fetch the next entry beforehand. As probing
	// pushes at the front, removal runs in the reverse order of probing.
	list_for_each_entry_safe(dev, tmp, &probed_roots, device, siblings) {
		root_device* rootdev = container_of(dev, root_device, dev);
		rootdev->driver->remove(rootdev);
		list_del(&dev->siblings);
		list_init(&dev->siblings);
	}
}

device* device_identify(object_interface* intf) {
	object_interface* dest;
	auto op = interface_find_op(device_identify_key, intf, &dest);
	device* dev = op ? op(interface_owner(dest)) : nullptr;
	// Released whether or not an operation was found, and only after the call, which still needs
	// the object behind dest.
	interface_release(dest);
	return dev;
}

TABLE_ENTRY(startup_steps, STARTUP_KEY_DEVICES) startup_step devices_startup_step = {
	"devices", devices_probe, devices_remove,
};

} // namespace nimb
