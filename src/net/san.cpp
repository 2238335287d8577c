/*
 * Runs block reads, writes and capacity queries on a storage device reached through one or more
 * URIs, blocking the caller by stepping the scheduler until each command ends. Registration opens
 * the paths, waits for their descriptors, queries the capacity and looks for a CD-ROM before the
 * device is listed. Commands use the one active path, and a lost path makes the next attempt
 * reopen them all. A command's end, whether by reply, path loss or time-out, meets in
 * san_command_close, which stores the result and stops the timer that the waiting loop watches.
 */
#include "net/san.h"

#include "core/acpi.h"
#include "core/errno.h"
#include "core/heap.h"
#include "core/init.h"
#include "core/open.h"
#include "core/settings.h"
#include "core/string.h"
#include "core/timer.h"
#include "core/uri.h"
#include "core/xfer.h"

namespace nimb {

FILE_NUMBER(FILENO_sanboot);

INTERFACE_OPERATION_KEY(edd_query_path);

constinit list_head san_devices = LIST_HEAD_INIT(san_devices);
constinit unsigned int san_retries = SAN_DEFAULT_RETRIES;

int edd_query_path(object_interface* intf, edd_interface_type* type) {
	object_interface* dest;
	auto handler = interface_find_op(edd_query_path_key, intf, &dest);
	int rc = handler ? handler(interface_owner(dest), type) : ERR(ENOTSUP);
	interface_release(dest);
	return rc;
}

unsigned int san_initial_drive_number() {
	const setting* s = setting_find_by_name("san-drive");
	uint64_t drive = 0;
	if (s && settings_fetch_uint(nullptr, s, &drive) >= 0)
		return static_cast<unsigned int>(drive);
	return SAN_DEFAULT_DRIVE;
}

namespace {

// Marks a command or path as unfinished, distinct from 0, which is a valid final result.
constexpr int SAN_IN_PROGRESS = make_error(POSIX_EINPROGRESS, FILENO_sanboot);

// Paths and private data share the device's allocation, so only the URI references need dropping
// before the single free.
void san_device_free(refcount* refcnt) {
	auto* sandev = container_of(refcnt, san_device, refcnt);
	for (unsigned int i = 0; i < sandev->paths; i++)
		uri_put(sandev->path[i].u);
	free(sandev);
}

// ---- the command in flight ----

void san_command_close(san_device* sandev, int rc) {
	interface_restart(&sandev->command, rc);
	sandev->command_rc = rc;
	retry_timer_stop(&sandev->timer);
}

void san_command_capacity(san_device* sandev, const block_capacity* capacity) { sandev->capacity = *capacity; }

void san_command_expired(retry_timer* timer, int) {
	auto* sandev = container_of(timer, san_device, timer);
	san_command_close(sandev, ERR(ETIMEDOUT));
}

constexpr interface_operation san_command_ops[] = {
	INTF_OP(interface_close, san_device, san_command_close),
	INTF_OP(blockdev_capacity_known, san_device, san_command_capacity),
};
constexpr interface_descriptor san_command_desc = INTF_DESC(san_device, command, san_command_ops);

// ---- paths ----

void san_path_closed(san_path* path, int rc) {
	san_device* sandev = path->sandev;
	// A path closes once per opening; the cleared flag turns a repeated or nested close into a
	// no-op.
	if (!path->opened)
		return;
	path->opened = false;
	list_del(&path->list);
	list_push_back(&path->list, &sandev->closed);
	path->path_rc = rc;
	process_unschedule(&path->proc);
	// Losing the active path also fails the command in flight. With active cleared, the next
	// attempt in san_command goes through a reopen.
	if (sandev->active == path) {
		sandev->active = nullptr;
		interface_restart_many(rc, &sandev->command, &path->block, nullptr);
		san_command_close(sandev, rc);
	} else {
		interface_restart(&path->block, rc);
	}
}

// A path_rc of 0 means usable, so a close without an error is recorded as ENOTCONN.
void san_path_block_close(san_path* path, int rc) { san_path_closed(path, rc ? rc : ERR(ENOTCONN)); }

size_t san_path_window(san_path*) { return 0; }

void san_path_window_changed(san_path* path) { process_schedule(&path->proc); }

// Runs when a path may have become ready, shown by a non-zero window. The first ready path becomes
// active; with two paths, the slower one is closed again with result 0 and waits on the closed
// list for the next reopen.
void sanpath_step(san_path* path) {
	san_device* sandev = path->sandev;
	if (sandev->active == path || !path->opened)
		return;
	if (!transfer_window(&path->block))
		return;
	path->path_rc = 0;
	if (!sandev->active)
		sandev->active = path;
	else
		san_path_closed(path, 0); // usable, as an alternative
}

constexpr interface_operation san_path_ops[] = {
	INTF_OP(interface_close, san_path, san_path_block_close),
	INTF_OP(transfer_window, san_path, san_path_window),
	INTF_OP(transfer_window_changed, san_path, san_path_window_changed),
};
constexpr interface_descriptor san_path_desc = INTF_DESC(san_path, block, san_path_ops);
constexpr process_descriptor san_path_process_desc = PROC_DESC_ONCE(san_path, proc, sanpath_step);

// Leaves every path closed, none active and the command ended with rc. The safe iteration is
// needed because san_path_closed moves each path to the other list.
void san_device_restart(san_device* sandev, int rc) {
	list_for_each_entry_safe(path, tmp, &sandev->opened, san_path, list)
		san_path_closed(path, rc);
	sandev->active = nullptr;
	san_command_close(sandev, rc);
}

void san_device_undescribe(san_device* sandev) {
	for (unsigned int i = 0; i < sandev->paths; i++) {
		if (sandev->path[i].desc) {
			acpi_descriptor_remove(sandev->path[i].desc);
			sandev->path[i].desc = nullptr;
		}
	}
}

// ---- commands ----

struct san_command_params {
	// The count is in the device's own blocks, len in bytes. A capacity query passes no parameters
	// at all.
	bool write;
	uint64_t lba;
	uint32_t count;
	void* buffer;
	size_t len;
};

// Needs an active path, which san_command ensures before calling any start function.
int san_command_start_rw(san_device* sandev, const san_command_params* p) {
	object_interface* block = &sandev->active->block;
	return p->write ? blockdev_write_blocks(block, &sandev->command, p->lba, p->count, p->buffer, p->len)
			: blockdev_read_blocks(block, &sandev->command, p->lba, p->count, p->buffer, p->len);
}

int san_command_start_capacity(san_device* sandev, const san_command_params*) {
	return blockdev_query_capacity(&sandev->active->block, &sandev->command);
}

using san_command_start = int (*)(san_device*, const san_command_params*);

// Bounded in count (san_retries + 1 attempts, reopen failures included
// for every device) and each attempt in time.
int san_command(san_device* sandev, san_command_start start, const san_command_params* params) {
	int rc = ERR(ENODEV);
	for (unsigned int attempt = 0; attempt <= san_retries; attempt++) {
		unquiesce_all();
		if (!sandev->active) {
			rc = san_device_reopen(sandev);
			if (rc != 0) {
				timer_sleep(SAN_REOPEN_DELAY_SECS);
				continue;
			}
		}
		// Set before the start, because a command may finish inside it; the check below then skips
		// the wait instead of overwriting that result.
		sandev->command_rc = SAN_IN_PROGRESS;
		rc = start(sandev, params);
		if (rc != 0) {
			san_command_close(sandev, rc);
			continue;
		}
		if (sandev->command_rc == SAN_IN_PROGRESS) {
			retry_timer_start_fixed(&sandev->timer, SAN_COMMAND_TIMEOUT);
			// The timer stops on completion and on path loss, and its expiry closes the command
			// with ETIMEDOUT, so this loop ends in each case.
			while (retry_timer_running(&sandev->timer))
				scheduler_step();
		}
		rc = sandev->command_rc;
		if (rc == 0)
			return 0;
	}
	return rc;
}

int san_device_rw(san_device* sandev, uint64_t lba, uint64_t count, void* buffer, bool write) {
	unsigned int shift = sandev->blksize_shift;
	// Checked before shifting, which would silently drop the high bits.
	if (lba > (UINT64_MAX >> shift) || count > (UINT64_MAX >> shift))
		return ERR(ERANGE);
	// From the caller's sectors to device blocks: with a shift of 2, sector 16 and count 1 become
	// block 64 and count 4.
	lba <<= shift;
	count <<= shift;
	uint64_t blocks = sandev->capacity.blocks;
	// Subtracting instead of adding lba and count avoids overflow; the first test keeps the
	// difference from going below zero.
	if (lba > blocks || count > blocks - lba)
		return ERR(ERANGE);
	uint64_t max = sandev->capacity.max_count;
	size_t blksize = sandev->capacity.blksize;
	uint8_t* p = static_cast<uint8_t*>(buffer);
	while (count) {
		// Split by the device's limit: 300 blocks with a maximum of 128 go as 128, 128 and 44. A
		// zero maximum would never advance, which san_capacity_usable rules out at registration.
		uint32_t n = static_cast<uint32_t>(count < max ? count : max);
		san_command_params params = { write, lba, n, p, n * blksize };
		if (int rc = san_command(sandev, san_command_start_rw, &params); rc != 0)
			return rc;
		lba += n;
		count -= n;
		p += n * blksize;
	}
	if (write)
		quiesce_all();
	return 0;
}

// Every path's descriptor complete; a closed path's that cannot be fails.
int san_device_describe_wait(san_device* sandev) {
	for (;;) {
		bool pending = false;
		for (unsigned int i = 0; i < sandev->paths; i++) {
			san_path* path = &sandev->path[i];
			if (!path->desc)
				continue;
			// Non-zero means not complete yet. An open path may still get there as the scheduler
			// runs, so it is polled again.
			int rc = path->desc->model->complete(path->desc->model);
			if (rc == 0)
				continue;
			if (!path->opened)
				return rc;
			pending = true;
		}
		if (!pending)
			return 0;
		scheduler_step();
	}
}

// Blocks of 2048 bytes or built from smaller ones, whose sector 16 holds
// an ISO9660 primary volume descriptor: a CD-ROM.
int san_device_detect_cdrom(san_device* sandev) {
	// Blocks of 512 bytes give a shift of 2. Blocks of 4096 stay at 0, miss the equality test and
	// are no CD-ROM.
	unsigned int shift = 0;
	while ((sandev->capacity.blksize << shift) < 2048)
		shift++;
	if ((sandev->capacity.blksize << shift) != 2048)
		return 0;
	uint8_t* sector = static_cast<uint8_t*>(malloc(2048));
	if (!sector)
		return ERR(ENOMEM);
	// Set provisionally so that the read below addresses sector 16 in units of 2048 bytes; it is
	// kept only if the descriptor is found.
	sandev->blksize_shift = shift;
	int rc = (san_capacity(sandev) > 16) ? san_device_rw(sandev, 16, 1, sector, false) : 0;
	bool iso = rc == 0 && san_capacity(sandev) > 16 && memcmp(sector, "\x01" "CD001", 6) == 0;
	free(sector);
	sandev->blksize_shift = iso ? shift : 0;
	sandev->is_cdrom = iso;
	return rc;
}

// The mask test accepts powers of two: 2048 & 2047 is 0, while 520 & 519 is 512. The lower bound
// also lets the shift loop in san_device_detect_cdrom end, which a block size of 0 would not.
bool san_capacity_usable(const block_capacity* capacity) {
	size_t bs = capacity->blksize;
	return capacity->blocks != 0 && capacity->max_count != 0 && bs >= 512 && bs <= 4096 && !(bs & (bs - 1));
}

int san_apply_settings() {
	const setting* s = setting_find_by_name("san-retries");
	int64_t value = SAN_DEFAULT_RETRIES;
	// A fetch into no buffer only tests that the setting exists, so an explicit 0 is told apart
	// from an absent setting, which keeps the default. Negative values become 0, a single attempt.
	if (s && settings_fetch_raw(nullptr, s, nullptr, 0) >= 0)
		value = settings_fetch_int_or_zero(nullptr, s);
	san_retries = value < 0 ? 0 : static_cast<unsigned int>(value);
	return 0;
}

} // namespace

TABLE_ENTRY(settings_applicators, APPLICATOR_KEY_SAN) settings_applicator san_applicator = { san_apply_settings };

san_device* san_device_alloc(uri** uris, unsigned int count, size_t priv_size) {
	if (count == 0 || count > SAN_MAX_PATHS)
		return nullptr;
	// One zeroed block holds the device, its path array and then the caller's private area, which
	// starts at this offset.
	size_t size = sizeof(san_device) + count * sizeof(san_path);
	auto* sandev = static_cast<san_device*>(malloc_zeroed(size + priv_size));
	if (!sandev)
		return nullptr;
	sandev->refcnt = REFCOUNT_INIT(san_device_free);
	list_init(&sandev->list);
	interface_init(&sandev->command, &san_command_desc, &sandev->refcnt);
	retry_timer_init(&sandev->timer, san_command_expired, &sandev->refcnt);
	sandev->priv = reinterpret_cast<uint8_t*>(sandev) + size;
	sandev->paths = count;
	list_init(&sandev->opened);
	list_init(&sandev->closed);
	for (unsigned int i = 0; i < count; i++) {
		san_path* path = &sandev->path[i];
		path->sandev = sandev;
		path->index = i;
		path->u = uri_get(uris[i]);
		list_push_back(&path->list, &sandev->closed);
		// Path interfaces and processes count on the device's reference counter, as a path has no
		// lifetime of its own.
		interface_init(&path->block, &san_path_desc, &sandev->refcnt);
		process_init_stopped(&path->proc, &san_path_process_desc, &sandev->refcnt);
		path->path_rc = SAN_IN_PROGRESS;
	}
	return sandev;
}

san_device* san_device_find(unsigned int drive) {
	list_for_each_entry(sandev, &san_devices, san_device, list) {
		if (sandev->drive == drive)
			return sandev;
	}
	return nullptr;
}

int san_device_reopen(san_device* sandev) {
	unquiesce_all();
	// Gathers every path on the closed list, so the loop below opens them all afresh.
	san_device_restart(sandev, ERR(ECONNRESET));
	list_for_each_entry_safe(path, tmp, &sandev->closed, san_path, list) {
		// An open that fails at once abandons the whole reopen, including paths already opened. A
		// path that closes later only drops out itself.
		if (int rc = transfer_open_uri(&path->block, path->u); rc != 0) {
			san_device_restart(sandev, rc);
			return rc;
		}
		if (!(sandev->flags & SAN_NO_DESCRIBE)) {
			// The previous opening's descriptor goes first, leaving at most one registered per
			// path.
			if (path->desc)
				acpi_descriptor_remove(path->desc);
			path->desc = acpi_descriptor_query(&path->block);
			if (path->desc)
				acpi_descriptor_add(path->desc);
		}
		// Checks the window at least once, even if no change is ever signalled.
		process_schedule(&path->proc);
		list_del(&path->list);
		list_push_back(&path->list, &sandev->opened);
		path->opened = true;
		path->path_rc = SAN_IN_PROGRESS;
	}
	// A path that neither becomes ready nor closes is given up on.
	uint64_t start = timer_ticks();
	while (!sandev->active && !list_empty(&sandev->opened)) {
		if (timer_ticks() - start >= SAN_COMMAND_TIMEOUT)
			break;
		scheduler_step();
	}
	if (sandev->active)
		return 0;
	// Closed paths are appended, so the first entry is the one that failed earliest, and its error
	// is reported unless some path is still open.
	san_path* first = list_first_entry(&sandev->closed, san_path, list);
	int rc = first ? first->path_rc : ERR(ENODEV);
	if (!list_empty(&sandev->opened))
		rc = ERR(ETIMEDOUT, 1);
	san_device_restart(sandev, rc);
	return rc;
}

int san_device_read(san_device* sandev, uint64_t lba, uint64_t count, void* buffer) {
	return san_device_rw(sandev, lba, count, buffer, false);
}

int san_device_write(san_device* sandev, uint64_t lba, uint64_t count, void* buffer) {
	return san_device_rw(sandev, lba, count, buffer, true);
}

int san_device_register(san_device* sandev, unsigned int drive, unsigned int flags) {
	if (san_device_find(drive))
		return ERR(EADDRINUSE);
	sandev->drive = drive;
	// Stored before the reopen, which reads SAN_NO_DESCRIBE from it.
	sandev->flags = flags;
	int rc = san_device_reopen(sandev);
	if (rc == 0)
		rc = san_device_describe_wait(sandev);
	if (rc == 0) {
		// Cleared so that a query succeeding without reporting a capacity fails the check below.
		memset(&sandev->capacity, 0, sizeof(sandev->capacity));
		rc = san_command(sandev, san_command_start_capacity, nullptr);
	}
	// A disk of no whole block, or blocks of a size nothing addresses.
	if (rc == 0 && !san_capacity_usable(&sandev->capacity))
		rc = ERR(ERANGE);
	if (rc == 0)
		rc = san_device_detect_cdrom(sandev);
	// Undoes the opening and the descriptors but drops no reference; the device stays with the
	// caller.
	if (rc != 0) {
		san_device_restart(sandev, rc);
		san_device_undescribe(sandev);
		return rc;
	}
	// Listed last, so san_device_find returns only devices that are fully set up. The list takes
	// no reference of its own.
	list_push_back(&sandev->list, &san_devices);
	return 0;
}

// Takes the device out of lookup, then closes its paths and removes their descriptors. The
// caller's reference remains to be dropped.
void san_device_unregister(san_device* sandev) {
	list_del(&sandev->list);
	list_init(&sandev->list);
	san_device_restart(sandev, 0);
	san_device_undescribe(sandev);
}

} // namespace nimb
