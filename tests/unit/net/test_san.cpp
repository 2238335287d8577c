// SAN devices over scripted disks reached by "sandisk://NAME" URIs: the
// first ready path, registration and its capacity checks, CD-ROM images,
// the split of large requests, retries and the command time-out.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/errno.h"
#include "core/heap.h"
#include "core/interface.h"
#include "core/open.h"
#include "core/process.h"
#include "core/retry.h"
#include "core/table.h"
#include "core/timer.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "net/blockdev.h"
#include "net/san.h"
#include "platform/host/host_clock.h"

using namespace nimb;

namespace {

// Drives SAN devices through a fake block transport that answers from memory. A test fills a
// fake_disk, builds a device from disk names and registers it; fake_open then plugs a fake_path
// into the device, and each command on that path gets a fake_request, which is closed with the
// result at once or left open while the disk is on hold. Disks, paths and requests are globals
// because the opener is handed only an interface and a URI. The tests read the disk's counters and
// logs to see what the device sent, and TearDown empties the globals after the devices are
// released.
struct fake_disk {
	std::vector<uint8_t> data;
	block_capacity capacity{ 0, 512, 0xffffffff };
	bool ready = true;
	int open_rc = 0;
	int io_rc = 0; // every read and write ends with this
	bool hold = false; // requests are never answered
	unsigned int opens = 0;
	std::vector<uint64_t> open_ticks; // when each open was tried
	struct io {
		bool write;
		uint64_t lba;
		uint32_t count;
		size_t offset; // of the buffer within the caller's
	};
	std::vector<io> ios;
};
// A std::map keeps its elements in place when others are added, so the fake_disk references in the
// tests and the pointers in fake_path stay valid until TearDown clears it.
std::map<std::string, fake_disk> disks;
const uint8_t* caller_buffer = nullptr;

struct fake_path {
	object_interface intf;
	fake_disk* disk;
	bool closed = false;
};
struct fake_request {
	object_interface intf;
};
std::vector<fake_path*> paths;
std::vector<fake_request*> requests;

// The request is the far end of the caller's data interface: shutting it down ends the command
// with that code. Nothing frees it when it ends; it stays in the requests list until TearDown
// deletes it.
fake_request* new_request(object_interface* data) {
	auto* r = new fake_request;
	static constexpr interface_descriptor desc = INTF_DESC_PURE(fake_request, intf);
	interface_init(&r->intf, &desc, nullptr);
	interface_plug_both(&r->intf, data);
	requests.push_back(r);
	return r;
}

int fake_io(fake_path* p, object_interface* data, uint64_t lba, uint32_t count, void* buffer, size_t len, bool write) {
	fake_disk* d = p->disk;
	// Logged before the outcome is decided, so failed and held commands count as attempts too. The
	// offset has a meaning only for I/O into the buffer that read() last noted in caller_buffer.
	d->ios.push_back({ write, lba, count, static_cast<size_t>(static_cast<uint8_t*>(buffer) - caller_buffer) });
	fake_request* r = new_request(data);
	// On hold the command has started (0 is returned) but its request stays open, so only the
	// device's own time-out can end it.
	if (d->hold)
		return 0;
	int rc = d->io_rc;
	size_t bs = d->capacity.blksize;
	// Checks against the bytes held, not the claimed capacity. For a 16-block disk, lba 15 with
	// count 2 ends at 17 * 512, past the data, and fails with EINVAL instead of copying out of
	// range.
	if (rc == 0 && (len != count * bs || (lba + count) * bs > d->data.size()))
		rc = make_error(POSIX_EINVAL, 0);
	if (rc == 0) {
		if (write)
			memcpy(&d->data[lba * bs], buffer, len);
		else
			memcpy(buffer, &d->data[lba * bs], len);
	}
	// The result travels through the closing of the request; the return value only says that the
	// command was started.
	interface_shutdown(&r->intf, rc);
	return 0;
}
int fake_read(fake_path* p, object_interface* data, uint64_t lba, uint32_t count, void* buffer, size_t len) {
	return fake_io(p, data, lba, count, buffer, len, false);
}
int fake_write(fake_path* p, object_interface* data, uint64_t lba, uint32_t count, void* buffer, size_t len) {
	return fake_io(p, data, lba, count, buffer, len, true);
}
int fake_capacity(fake_path* p, object_interface* data) {
	fake_request* r = new_request(data);
	// The capacity has to be delivered before the shutdown, which ends the query and unplugs the
	// two interfaces.
	blockdev_capacity_known(&r->intf, &p->disk->capacity);
	interface_shutdown(&r->intf, 0);
	return 0;
}
// A window of 0 means that the path is open but not ready yet. A test can change this at any time
// through the disk's ready flag.
size_t fake_window(fake_path* p) { return p->disk->ready ? 1 : 0; }
void fake_close(fake_path* p, int rc) {
	p->closed = true;
	interface_shutdown(&p->intf, rc);
}
constexpr interface_operation fake_path_ops[] = {
	INTF_OP(blockdev_read_blocks, fake_path, fake_read),
	INTF_OP(blockdev_write_blocks, fake_path, fake_write),
	INTF_OP(blockdev_query_capacity, fake_path, fake_capacity),
	INTF_OP(transfer_window, fake_path, fake_window),
	INTF_OP(interface_close, fake_path, fake_close),
};
constexpr interface_descriptor fake_path_desc = INTF_DESC(fake_path, intf, fake_path_ops);

int fake_open(object_interface* intf, uri* u) {
	auto it = disks.find(u->host ? u->host : "");
	if (it == disks.end())
		return make_error(POSIX_ENOENT, 0);
	fake_disk& d = it->second;
	d.opens++;
	// The attempt and its tick are recorded before open_rc is looked at, so refused opens show up
	// in the counts and in the spacing the retry test measures.
	d.open_ticks.push_back(timer_ticks());
	if (d.open_rc)
		return d.open_rc;
	auto* p = new fake_path;
	interface_init(&p->intf, &fake_path_desc, nullptr);
	p->disk = &d;
	interface_plug_both(&p->intf, intf);
	paths.push_back(p);
	return 0;
}

// Puts the opener into the uri_openers table, which is how a "sandisk" URI ends up in fake_open.
TABLE_ENTRY(uri_openers, 90) uri_opener sandisk_opener = { "sandisk", fake_open };

// The unit tests run no permanent processes: this one polls the timers.
void poll_timers() { retry_timers_poll(); }
constexpr process_descriptor poll_timers_desc = PROC_DESC_PURE(poll_timers);

int san_error(uint32_t posix) { return make_error(posix, FILENO_sanboot); }

class san_test : public ::testing::Test {
protected:
	void TearDown() override {
		for (san_device* s : devices) {
			// A device whose registration failed may find nothing or another device under its
			// number: in the first test 0x80 belongs to "a" while "b" was refused. Comparing the
			// pointer unregisters just the device that really holds the drive.
			if (san_device_find(s->drive) == s)
				san_device_unregister(s);
			san_device_put(s);
		}
		// Gives processes that are still scheduled a chance to finish before the paths and
		// requests they may refer to are deleted.
		for (int i = 0; i < 8; i++)
			scheduler_step();
		for (fake_path* p : paths) {
			if (!p->closed)
				interface_shutdown(&p->intf, 0);
			delete p;
		}
		for (fake_request* r : requests) {
			interface_shutdown(&r->intf, 0);
			delete r;
		}
		paths.clear();
		requests.clear();
		disks.clear();
		san_retries = SAN_DEFAULT_RETRIES;
		host_clock_manual(false);
		EXPECT_TRUE(list_empty(&san_devices));
		// Compared with the value taken when the fixture was constructed, before the test
		// allocated anything, so a reference left behind by a test or by the SAN code shows up
		// here.
		EXPECT_EQ(heap_free_bytes(), heap_before);
	}
	// A disk of the given blocks, each filled with its own number.
	fake_disk& disk(const char* name, uint64_t blocks, size_t blksize = 512) {
		// Calling this again for a known name resets capacity and contents only; ready, the return
		// codes and the logs keep their values.
		fake_disk& d = disks[name];
		d.capacity = { blocks, blksize, 0xffffffff };
		d.data.resize(blocks * blksize);
		for (uint64_t b = 0; b < blocks; b++)
			memset(&d.data[b * blksize], static_cast<int>(b & 0xff), blksize);
		return d;
	}
	san_device* make(std::vector<const char*> names) {
		std::vector<uri*> uris;
		for (const char* n : names)
			uris.push_back(uri_parse((std::string("sandisk://") + n).c_str()));
		// The URIs are put right after the allocation although the paths are opened later, at
		// registration and on each reopen, so the device has to hold references of its own.
		san_device* s = san_device_alloc(uris.data(), static_cast<unsigned int>(uris.size()), 0);
		for (uri* u : uris)
			uri_put(u);
		if (s)
			devices.push_back(s);
		return s;
	}
	int read(san_device* s, uint64_t lba, uint64_t count, std::vector<uint8_t>& buf) {
		// The 0xee filling differs from the low block numbers that the tests look for, so a block
		// that was never copied is noticed.
		buf.assign(count * san_blksize(s), 0xee);
		caller_buffer = buf.data();
		return san_device_read(s, lba, count, buf.data());
	}
	std::vector<san_device*> devices;
	size_t heap_before = heap_free_bytes();
};

TEST_F(san_test, register_read_write_and_bounds) {
	fake_disk& d = disk("a", 64);
	san_device* s = make({ "a" });
	ASSERT_NE(s, nullptr);
	ASSERT_EQ(san_device_register(s, 0x80, SAN_NO_DESCRIBE), 0);
	EXPECT_EQ(san_device_find(0x80), s);
	EXPECT_EQ(san_capacity(s), 64u);
	EXPECT_EQ(san_blksize(s), 512u);
	EXPECT_FALSE(s->is_cdrom);

	std::vector<uint8_t> buf;
	ASSERT_EQ(read(s, 5, 2, buf), 0);
	EXPECT_EQ(buf[0], 5);
	EXPECT_EQ(buf[1023], 6);
	buf.assign(512, 0x5a);
	ASSERT_EQ(san_device_write(s, 63, 1, buf.data()), 0);
	EXPECT_EQ(d.data[63 * 512], 0x5a);

	// Past the end, and counts that would wrap.
	for (auto [lba, count] : std::vector<std::pair<uint64_t, uint64_t>>{
		     { 63, 2 }, { 64, 1 }, { 1, UINT64_MAX }, { UINT64_MAX, 1 } }) {
		size_t before = d.ios.size();
		// Two of the pairs wrap: 1 + UINT64_MAX and UINT64_MAX + 1 are both 0 in 64 bits, so
		// comparing the plain sum with the 64 blocks would let them pass.
		EXPECT_EQ(san_device_read(s, lba, count, buf.data()), san_error(POSIX_ERANGE));
		EXPECT_EQ(d.ios.size(), before) << "nothing sent";
	}

	// One drive number, one device.
	disk("b", 8);
	san_device* other = make({ "b" });
	EXPECT_EQ(san_device_register(other, 0x80, SAN_NO_DESCRIBE), san_error(POSIX_EADDRINUSE));
	// The drive number is checked before any path is opened.
	EXPECT_EQ(disks["b"].opens, 0u);
}

TEST_F(san_test, unusable_capacities_are_refused) {
	struct {
		block_capacity capacity;
	} cases[] = {
		{ { 0, 512, 0xffffffff } }, // e.g. an image of 1 byte over HTTP
		{ { 8, 0, 0xffffffff } },
		{ { 8, 520, 0xffffffff } },
		{ { 8, 256, 0xffffffff } },
		{ { 8, 8192, 0xffffffff } },
		{ { 8, 512, 0 } },
	};
	// Each case takes a new drive number, so a refusal comes from the capacity and not from a
	// number already in use.
	unsigned int drive = 0x80;
	for (auto& c : cases) {
		fake_disk& d = disk("a", 8);
		d.capacity = c.capacity;
		san_device* s = make({ "a" });
		EXPECT_EQ(san_device_register(s, drive++, SAN_NO_DESCRIBE), san_error(POSIX_ERANGE)) << c.capacity.blksize;
		EXPECT_EQ(san_device_find(drive - 1), nullptr);
		EXPECT_EQ(s->active, nullptr);
	}
	EXPECT_EQ(make({}), nullptr);
	EXPECT_EQ(make({ "a", "a", "a", "a", "a", "a", "a", "a", "a" }), nullptr) << "too many paths";
}

TEST_F(san_test, iso_images_expose_2048_byte_blocks) {
	fake_disk& iso = disk("iso", 256);
	// The descriptor lies in 2048-byte sector 16, at byte 32768, which is block 64 of this
	// 512-byte disk.
	memcpy(&iso.data[16 * 2048], "\x01" "CD001", 6);
	san_device* s = make({ "iso" });
	ASSERT_EQ(san_device_register(s, 0x80, SAN_NO_DESCRIBE), 0);
	EXPECT_TRUE(s->is_cdrom);
	EXPECT_EQ(san_blksize(s), 2048u);
	EXPECT_EQ(san_capacity(s), 64u);
	iso.ios.clear();
	std::vector<uint8_t> buf;
	ASSERT_EQ(read(s, 1, 1, buf), 0);
	ASSERT_EQ(iso.ios.size(), 1u);
	// One exposed block is four of the disk's: block 1 becomes blocks 4 to 7, so its last byte
	// carries the number 7. The 256 blocks shrink to 64 in the same way.
	EXPECT_EQ(iso.ios[0].lba, 4u);
	EXPECT_EQ(iso.ios[0].count, 4u);
	EXPECT_EQ(buf[2047], 7);

	// 4096-byte blocks are never a CD-ROM, whatever they hold; nor is a
	// 2048-byte disk without the volume descriptor.
	fake_disk& big = disk("big", 64, 4096);
	memcpy(&big.data[16 * 2048], "\x01" "CD001", 6);
	fake_disk& plain = disk("plain", 64, 2048);
	for (const char* name : { "big", "plain" }) {
		san_device* o = make({ name });
		ASSERT_EQ(san_device_register(o, name[0], SAN_NO_DESCRIBE), 0);
		EXPECT_FALSE(o->is_cdrom) << name;
		EXPECT_EQ(san_blksize(o), disks[name].capacity.blksize);
	}
	EXPECT_EQ(big.ios.size(), 0u) << "sector 16 is not read";
	EXPECT_EQ(plain.ios.size(), 1u);
}

TEST_F(san_test, large_requests_are_split) {
	fake_disk& d = disk("a", 64);
	d.capacity.max_count = 3;
	san_device* s = make({ "a" });
	ASSERT_EQ(san_device_register(s, 0x80, SAN_NO_DESCRIBE), 0);
	d.ios.clear();
	std::vector<uint8_t> buf;
	ASSERT_EQ(read(s, 10, 8, buf), 0);
	ASSERT_EQ(d.ios.size(), 3u);
	// Eight blocks from 10 with at most 3 per command give 3 + 3 + 2, at buffer offsets 0, 1536
	// and 3072.
	const uint64_t lbas[] = { 10, 13, 16 };
	const uint32_t counts[] = { 3, 3, 2 };
	for (size_t i = 0; i < 3; i++) {
		EXPECT_EQ(d.ios[i].lba, lbas[i]);
		EXPECT_EQ(d.ios[i].count, counts[i]);
		EXPECT_EQ(d.ios[i].offset, (lbas[i] - 10) * 512);
	}
	for (size_t b = 0; b < 8; b++)
		EXPECT_EQ(buf[b * 512 + 511], 10 + b);
	// The first failing piece ends it.
	d.ios.clear();
	// Without retries the log holds one entry per piece tried, so a size of 1 shows that the
	// second and third pieces were not sent.
	san_retries = 0;
	d.io_rc = make_error(POSIX_EIO, 0);
	EXPECT_EQ(read(s, 10, 8, buf), d.io_rc);
	EXPECT_EQ(d.ios.size(), 1u);
}

TEST_F(san_test, the_first_ready_path_carries_the_commands) {
	fake_disk& a = disk("a", 16);
	fake_disk& b = disk("b", 16);
	a.ready = false;
	san_device* s = make({ "a", "b" });
	ASSERT_EQ(san_device_register(s, 0x80, SAN_NO_DESCRIBE), 0);
	ASSERT_NE(s->active, nullptr);
	EXPECT_EQ(s->active->index, 1u);
	std::vector<uint8_t> buf;
	ASSERT_EQ(read(s, 0, 1, buf), 0);
	EXPECT_TRUE(a.ios.empty());
	EXPECT_EQ(b.ios.size(), 1u);
	// b's transport goes away: the next command reopens both, and a is
	// ready first now.
	b.ready = false;
	a.ready = true;
	for (fake_path* p : paths) {
		if (p->disk == &b && !p->closed) {
			// Marked closed first, because this shutdown comes from the path's side and TearDown
			// must not repeat it.
			p->closed = true;
			interface_shutdown(&p->intf, make_error(POSIX_ECONNRESET, 0));
		}
	}
	EXPECT_EQ(s->active, nullptr);
	ASSERT_EQ(read(s, 2, 1, buf), 0);
	EXPECT_EQ(s->active->index, 0u);
	EXPECT_EQ(a.ios.size(), 1u);
	EXPECT_EQ(a.opens, 2u);
	EXPECT_EQ(b.opens, 2u);
	EXPECT_EQ(buf[0], 2);
}

TEST_F(san_test, retries_are_bounded_in_count_and_time) {
	// A command runs for 15360 ticks (15 s) at most; a failed reopen is
	// followed by a sleep of 5 s (1024 ticks each).
	constexpr uint64_t command_timeout = 15360;
	constexpr uint64_t reopen_delay = 5 * 1024;
	host_clock_manual(true);
	fake_disk& d = disk("a", 16);
	san_device* s = make({ "a" });
	ASSERT_EQ(san_device_register(s, 0x80, SAN_NO_DESCRIBE), 0);
	std::vector<uint8_t> buf;
	// A failing read: san-retries + 1 attempts, the last error returned.
	for (unsigned int retries : { 0u, 2u }) {
		san_retries = retries;
		d.ios.clear();
		d.io_rc = make_error(POSIX_EIO, 3);
		EXPECT_EQ(read(s, 0, 1, buf), d.io_rc);
		EXPECT_EQ(d.ios.size(), retries + 1);
	}
	// A target that is down: as many reopens, five seconds apart.
	san_retries = 2;
	d.io_rc = 0;
	d.open_rc = make_error(POSIX_ECONNREFUSED, 0);
	// Dropping the active path by hand makes the next read start with a reopen, which open_rc then
	// refuses.
	s->active = nullptr;
	d.open_ticks.clear();
	uint64_t start = timer_ticks();
	EXPECT_EQ(read(s, 0, 1, buf), d.open_rc);
	ASSERT_EQ(d.open_ticks.size(), 3u);
	for (size_t i = 1; i < d.open_ticks.size(); i++) {
		EXPECT_GE(d.open_ticks[i] - d.open_ticks[i - 1], reopen_delay) << i;
		EXPECT_LT(d.open_ticks[i] - d.open_ticks[i - 1], reopen_delay + 1024) << i;
	}
	// Three sleeps for three attempts: the delay follows the last failed reopen as well.
	EXPECT_GE(timer_ticks() - start, 3 * reopen_delay);
	san_retries = 1;
	// A command that never ends times out after 15 s, once per attempt.
	d.open_rc = 0;
	d.hold = true;
	// With the request on hold nothing else moves time, so each reading advances the clock by 16
	// ticks; 15360 ticks pass within 960 readings.
	host_clock_read_step(16);
	process poller;
	process_init(&poller, &poll_timers_desc, nullptr);
	start = timer_ticks();
	EXPECT_EQ(read(s, 0, 1, buf), san_error(POSIX_ETIMEDOUT));
	// The process lives on this function's stack and must leave the scheduler before the function
	// returns.
	process_unschedule(&poller);
	uint64_t took = timer_ticks() - start;
	EXPECT_GE(took, 2 * command_timeout);
	EXPECT_LT(took, 3 * command_timeout + 2 * reopen_delay);

	// A path that never becomes ready: each reopen waits 15 s at most.
	fake_disk& never = disk("never", 16);
	never.ready = false;
	san_device* n = make({ "never" });
	start = timer_ticks();
	// The extra argument 1 tells this time-out of the reopen from that of a command. The bounds
	// allow for a single wait, although san_retries is still 1.
	EXPECT_EQ(san_device_register(n, 0x81, SAN_NO_DESCRIBE), make_error(POSIX_ETIMEDOUT, FILENO_sanboot, 1));
	took = timer_ticks() - start;
	EXPECT_GE(took, command_timeout);
	EXPECT_LT(took, 2 * command_timeout);
	EXPECT_EQ(san_device_find(0x81), nullptr);
}

} // namespace
