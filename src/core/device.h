// The device tree: every piece of hardware the system drives is a device,
// below one of the root devices of the link-time table.
#pragma once

#include "core/interface.h"
#include "core/list.h"
#include "core/table.h"

namespace nimb {

// Bus types.
enum : uint32_t {
	BUS_TYPE_PCI = 1,
	BUS_TYPE_ISAPNP = 2,
	BUS_TYPE_EISA = 3,
	BUS_TYPE_MCA = 4,
	BUS_TYPE_ISA = 5,
	BUS_TYPE_TAP = 6,
	BUS_TYPE_EFI = 7,
	BUS_TYPE_XEN = 8,
	BUS_TYPE_HV = 9,
	BUS_TYPE_USB = 10,
};

struct device_description {
	uint32_t bus_type;
	uint32_t location;
	uint32_t vendor;
	uint32_t device;
	uint64_t class_code;
	uint64_t ioaddr;
	uint32_t irq;
};

inline constexpr size_t DEVICE_NAME_LEN = 40;

struct device {
	char name[DEVICE_NAME_LEN];
	// None until a driver claims the device.
	const char* driver_name;
	device_description desc;
	// In the parent's children.
	list_head siblings;
	list_head children;
	// None for a root device.
	device* parent;
};

struct root_device;

struct root_driver {
	int (*probe)(root_device* rootdev);
	void (*remove)(root_device* rootdev);
};

struct root_device {
	device dev;
	const root_driver* driver;
	void* priv;
};

// Table entries are read-only: each names a root device kept elsewhere.
struct root_device_entry {
	root_device* rootdev;
};
TABLE_DECLARE(root_device_entry, root_devices);

// Order keys of the root-device table.
#define ROOT_KEY_3C509 01
#define ROOT_KEY_EFI 02
#define ROOT_KEY_EISA 03
#define ROOT_KEY_HYPERV 04
#define ROOT_KEY_ISA 05
#define ROOT_KEY_ISAPNP 06
#define ROOT_KEY_MCA 07
#define ROOT_KEY_PCI 08
// The host platform's TAP network devices.
#define ROOT_KEY_TAP 09
// The host platform's software wireless device.
#define ROOT_KEY_WLAN 10
// The host platform's software InfiniBand adapter.
#define ROOT_KEY_SOFTHCA 11

// A root device `variable` named `text`, entered in the table.
#define ROOT_DEVICE(variable, key, text, driver_pointer)                                          \
	static constinit ::nimb::root_device variable = {                                         \
		{ text, nullptr, {}, LIST_HEAD_INIT(variable.dev.siblings),                       \
		  LIST_HEAD_INIT(variable.dev.children), nullptr },                               \
		(driver_pointer), nullptr };                                                      \
	TABLE_ENTRY(root_devices, key)::nimb::root_device_entry variable##_entry = { &variable }

// The start-up step "devices".
void devices_probe();
void devices_remove(int flags);
// Root devices whose probe succeeded, the most recently probed first.
list_head* devices_list();

// Asks the object behind an interface for its device.
INTERFACE_OPERATION(device_identify, device*);
device* device_identify(object_interface* intf);

} // namespace nimb
