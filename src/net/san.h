// SAN devices: a disk reached over one or more URIs (paths), the first
// path that becomes ready carrying retried, time-limited block commands,
// with the paths reopened when none is usable.  Devices are numbered by a
// BIOS-style drive number.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/interface.h"
#include "core/list.h"
#include "core/process.h"
#include "core/refcount.h"
#include "core/retry.h"
#include "net/blockdev.h"

namespace nimb {

struct uri;
struct acpi_descriptor;
struct san_device;

struct san_path {
	san_device* sandev;
	unsigned int index;
	uri* u;
	list_head list; // on the opened or the closed list
	bool opened;
	object_interface block;
	process proc;
	int path_rc; // EINPROGRESS until ready, 0 once usable, else why it closed
	acpi_descriptor* desc;
};

enum : unsigned int {
	SAN_NO_DESCRIBE = 0x1,
};

struct san_device {
	refcount refcnt;
	list_head list; // on san_devices once registered
	unsigned int drive;
	unsigned int flags;
	object_interface command;
	retry_timer timer;
	int command_rc;
	block_capacity capacity; // of the underlying device
	unsigned int blksize_shift;
	bool is_cdrom;
	void* priv;
	unsigned int paths;
	san_path* active;
	list_head opened;
	list_head closed;
	san_path path[];
};

// The most URIs one device takes.
inline constexpr unsigned int SAN_MAX_PATHS = 8;
inline constexpr unsigned int SAN_DEFAULT_RETRIES = 10;
inline constexpr uint64_t SAN_COMMAND_TIMEOUT = 15360;
inline constexpr unsigned int SAN_REOPEN_DELAY_SECS = 5;
inline constexpr unsigned int SAN_DEFAULT_DRIVE = 0x80;

extern list_head san_devices;
extern unsigned int san_retries;

// None when out of memory, or with no URI or more than SAN_MAX_PATHS.
san_device* san_device_alloc(uri** uris, unsigned int count, size_t priv_size);
int san_device_register(san_device* sandev, unsigned int drive, unsigned int flags);
void san_device_unregister(san_device* sandev);
san_device* san_device_find(unsigned int drive);
int san_device_reopen(san_device* sandev);
// Blocks of the exposed size (2048 for CD-ROMs); ERANGE past the end.
int san_device_read(san_device* sandev, uint64_t lba, uint64_t count, void* buffer);
int san_device_write(san_device* sandev, uint64_t lba, uint64_t count, void* buffer);
inline size_t san_blksize(const san_device* sandev) { return sandev->capacity.blksize << sandev->blksize_shift; }
inline uint64_t san_capacity(const san_device* sandev) { return sandev->capacity.blocks >> sandev->blksize_shift; }
inline san_device* san_device_get(san_device* sandev) { return ref_get(sandev); }
inline void san_device_put(san_device* sandev) { ref_put(sandev); }

// The "san-drive" setting, else 0x80.
unsigned int san_initial_drive_number();

// What a SAN protocol tells EDD: the interface type and device path.
struct edd_interface_type {
	uint64_t type;
	uint8_t path[16];
};
INTERFACE_OPERATION(edd_query_path, int, edd_interface_type*);
int edd_query_path(object_interface* intf, edd_interface_type* type);

} // namespace nimb
