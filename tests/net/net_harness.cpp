// A stand-in for running a script in nimb-host until scripts run there:
// the system with its TAP devices, net0 opened and given an address, then
// either a ping (as the "ping" command runs one) or a plain wait while the
// system answers the network.  At the end it prints net0's statistics.
//
//   nimb-net-harness (--tap NAME | --ib SOCKET) --ip ADDRESS [--netmask MASK]
//                    [--vlan TAG --vlan-ip ADDRESS]
//                    [--seconds N | --ping HOST [--count N] [--size N] |
//                     --blockread URI --lba N --blocks N | --fetch URI...
//                     [--param NAME=VALUE...] | --san URI... --lba N --blocks N
//                     [--write-pattern N] [--describe 1]] [--set NAME=VALUE...]
//                    [--wait-link SECONDS]
// --ib puts the software InfiniBand adapter on the fabric at SOCKET, so
// that net0 is its IPoIB device, and waits for its link.  --wait-link
// waits as long for net0's link, whatever its device (an InfiniBand
// adapter's model, say).  With --vlan, a VLAN device on net0 with that tag is opened too and given
// the second address (a /24).  --blockread asks the URI's disk for its
// capacity, then reads the blocks and prints their SHA-256.  Each --fetch
// downloads a URI and prints how it ended; --param adds to a parameter
// set named "form" that a URI ending in "##params=form" posts.  --san
// registers a SAN device over the URIs (its paths) and reads as
// --blockread does, in the device's blocks; --write-pattern first writes
// the blocks with bytes (N + offset) mod 256, starting again every 64
// blocks, and reads them back, and
// --describe registers the device with its boot firmware tables and
// prints each installed table as "table SIG HEX".  --set stores a global
// setting before anything starts.  The free heap after the
// shut-down is printed last, so runs can be compared for leaks.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/acpi.h"
#include "core/base16.h"
#include "core/format.h"
#include "core/heap.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "crypto/sha256.h"
#include "net/blockdev.h"
#include "net/http.h"
#include "net/san.h"
#include "core/parameters.h"
#include "core/init.h"
#include "core/open.h"
#include "core/job.h"
#include "core/process.h"
#include "core/settings.h"
#include "core/strerror.h"
#include "core/timer.h"
#include "net/netdevice.h"
#include "net/pinger.h"
#include "net/vlan.h"
#include "platform/host/host_softhca.h"
#include "platform/host/host_tap.h"

namespace {

volatile sig_atomic_t stop_requested = 0;

void on_signal(int) { stop_requested = 1; }

void print_reply(nimb::socket_address* src, unsigned int sequence, size_t len, int rc) {
	nimb::printf("%zd bytes from %s: seq=%d", static_cast<ssize_t>(len),
		src ? nimb::socket_address_format(src) : "<none>", static_cast<int>(sequence));
	if (rc != 0)
		nimb::printf(": %s", nimb::strerror(rc));
	nimb::printf("\n");
}

void print_stats(const char* which, const nimb::net_device_stats& stats) {
	nimb::printf("%s good %d bad %d\n", which, static_cast<int>(stats.good), static_cast<int>(stats.bad));
	for (const auto& slot : stats.errors) {
		if (slot.count)
			nimb::printf("%s error %08x count %d\n", which, static_cast<unsigned int>(-slot.rc),
				static_cast<int>(slot.count));
	}
}

// The disk end (it takes no stream: its window stays shut) and one
// request's end.
struct disk_user {
	nimb::object_interface intf;
	nimb::block_capacity capacity;
	bool done;
	int rc;
};
size_t disk_window(disk_user*) { return 0; }
void disk_capacity(disk_user* d, const nimb::block_capacity* capacity) { d->capacity = *capacity; }
void disk_close(disk_user* d, int rc) {
	d->done = true;
	d->rc = rc;
	nimb::interface_shutdown(&d->intf, rc);
}
constexpr nimb::interface_operation disk_ops[] = {
	INTF_OP(nimb::transfer_window, disk_user, disk_window),
	INTF_OP(nimb::blockdev_capacity_known, disk_user, disk_capacity),
	INTF_OP(nimb::interface_close, disk_user, disk_close),
};
constexpr nimb::interface_descriptor disk_desc = INTF_DESC(disk_user, intf, disk_ops);

int wait_done(disk_user* d) {
	uint64_t end = nimb::timer_ticks() + 30 * nimb::TICKS_PER_SEC;
	while (!d->done && !stop_requested && nimb::timer_ticks() < end) {
		nimb::scheduler_step();
		nimb::cpu_halt();
	}
	return d->done ? d->rc : -1;
}

int block_read(const char* text, uint64_t lba, uint32_t blocks) {
	nimb::uri* u = nimb::uri_parse(text);
	disk_user disk = {}, request = {};
	nimb::interface_init(&disk.intf, &disk_desc, nullptr);
	nimb::interface_init(&request.intf, &disk_desc, nullptr);
	int rc = u ? nimb::http_open(&disk.intf, &nimb::http_get, u, nullptr, nullptr) : -1;
	nimb::uri_put(u);
	if (rc == 0)
		rc = nimb::blockdev_query_capacity(&disk.intf, &request.intf);
	if (rc == 0)
		rc = wait_done(&request);
	if (rc == 0) {
		nimb::printf("capacity %lld blocks of %zd\n", static_cast<long long>(request.capacity.blocks),
			request.capacity.blksize);
		size_t len = blocks * nimb::HTTP_BLOCK_SIZE;
		void* buffer = nimb::malloc(len);
		request.done = false;
		nimb::interface_init(&request.intf, &disk_desc, nullptr);
		rc = buffer ? nimb::blockdev_read_blocks(&disk.intf, &request.intf, lba, blocks, buffer, len) : -1;
		if (rc == 0)
			rc = wait_done(&request);
		if (rc == 0) {
			nimb::sha256_context ctx;
			uint8_t digest[32];
			char hex[65];
			nimb::sha256_init(&ctx);
			nimb::sha256_update(&ctx, buffer, len);
			nimb::sha256_final(&ctx, digest);
			nimb::base16_format(0, digest, sizeof(digest), hex, sizeof(hex));
			nimb::printf("read %s\n", hex);
		}
		nimb::free(buffer);
	}
	if (rc != 0)
		nimb::printf("block read failed: %s\n", rc == -1 ? "time-out" : nimb::strerror(rc));
	nimb::interface_shutdown(&request.intf, 0);
	nimb::interface_shutdown(&disk.intf, 0);
	for (int i = 0; i < 16; i++)
		nimb::scheduler_step();
	return rc;
}

// A download's end: its bytes counted.
struct fetch_sink {
	nimb::object_interface intf;
	uint64_t bytes;
	bool done;
	int rc;
};
int fetch_deliver(fetch_sink* f, nimb::io_buffer* iobuf, const nimb::transfer_metadata*) {
	f->bytes += nimb::io_buffer_length(iobuf);
	nimb::io_buffer_free(iobuf);
	return 0;
}
void fetch_close(fetch_sink* f, int rc) {
	f->done = true;
	f->rc = rc;
	nimb::interface_shutdown(&f->intf, rc);
}
constexpr nimb::interface_operation fetch_ops[] = {
	INTF_OP(nimb::transfer_deliver, fetch_sink, fetch_deliver),
	INTF_OP(nimb::interface_close, fetch_sink, fetch_close),
};
constexpr nimb::interface_descriptor fetch_desc = INTF_DESC(fetch_sink, intf, fetch_ops);

void fetch(const char* text) {
	fetch_sink f = {};
	nimb::interface_init(&f.intf, &fetch_desc, nullptr);
	int rc = nimb::transfer_open_uri_string(&f.intf, text);
	uint64_t end = nimb::timer_ticks() + 20 * nimb::TICKS_PER_SEC;
	while (rc == 0 && !f.done && !stop_requested && nimb::timer_ticks() < end) {
		nimb::scheduler_step();
		nimb::cpu_halt();
	}
	if (rc == 0)
		rc = f.done ? f.rc : -1;
	nimb::interface_shutdown(&f.intf, 0);
	if (rc == 0)
		nimb::printf("fetch %s: ok %lld bytes\n", text, static_cast<long long>(f.bytes));
	else
		nimb::printf("fetch %s: failed: %s\n", text, rc == -1 ? "time-out" : nimb::strerror(rc));
}

int print_table(nimb::acpi_header* table) {
	nimb::acpi_table_fix_checksum(table);
	char* hex = static_cast<char*>(::malloc(2 * table->length + 1));
	nimb::base16_format(0, table, table->length, hex, 2 * table->length + 1);
	char sig[5] = {};
	::memcpy(sig, &table->signature, 4);
	nimb::printf("table %s %s\n", sig, hex);
	::free(hex);
	return 0;
}

int san_read(const char** texts, unsigned int count, uint64_t lba, uint32_t blocks, int pattern, bool describe) {
	nimb::uri* uris[nimb::SAN_MAX_PATHS];
	for (unsigned int i = 0; i < count; i++)
		uris[i] = nimb::uri_parse(texts[i]);
	nimb::san_device* sandev = nimb::san_device_alloc(uris, count, 0);
	for (unsigned int i = 0; i < count; i++)
		nimb::uri_put(uris[i]);
	if (!sandev) {
		nimb::printf("san failed: no device\n");
		return -1;
	}
	int rc = nimb::san_device_register(sandev, 0x80, describe ? 0 : nimb::SAN_NO_DESCRIBE);
	if (rc == 0 && describe)
		rc = nimb::acpi_install_tables(print_table);
	if (rc == 0) {
		nimb::printf("san %lld blocks of %zd%s\n", static_cast<long long>(nimb::san_capacity(sandev)),
			nimb::san_blksize(sandev), sandev->is_cdrom ? " cdrom" : "");
		// In pieces, for disks larger than the heap.
		uint32_t piece = blocks < 64 ? blocks : 64;
		size_t piece_len = piece * nimb::san_blksize(sandev);
		uint8_t* buffer = static_cast<uint8_t*>(nimb::malloc(piece_len));
		rc = buffer ? 0 : -1;
		if (rc == 0 && pattern >= 0) {
			for (size_t i = 0; i < piece_len; i++)
				buffer[i] = static_cast<uint8_t>(pattern + i);
			for (uint32_t done = 0; rc == 0 && done < blocks; done += piece)
				rc = nimb::san_device_write(sandev, lba + done, blocks - done < piece ? blocks - done : piece,
							    buffer);
			if (rc == 0)
				nimb::printf("written\n");
		}
		nimb::sha256_context ctx;
		nimb::sha256_init(&ctx);
		for (uint32_t done = 0; rc == 0 && done < blocks; done += piece) {
			uint32_t n = blocks - done < piece ? blocks - done : piece;
			::memset(buffer, 0, piece_len);
			rc = nimb::san_device_read(sandev, lba + done, n, buffer);
			if (rc == 0)
				nimb::sha256_update(&ctx, buffer, n * nimb::san_blksize(sandev));
		}
		if (rc == 0) {
			uint8_t digest[32];
			char hex[65];
			nimb::sha256_final(&ctx, digest);
			nimb::base16_format(0, digest, sizeof(digest), hex, sizeof(hex));
			nimb::printf("read %s\n", hex);
		}
		nimb::free(buffer);
		nimb::san_device_unregister(sandev);
	}
	if (rc != 0)
		nimb::printf("san failed: %s\n", rc == -1 ? "no memory" : nimb::strerror(rc));
	nimb::san_device_put(sandev);
	return rc;
}

// The "form" parameter set of the --param arguments.
nimb::parameters form_params;
nimb::parameter form_entries[16];
unsigned int form_count = 0;

int store(nimb::net_device* netdev, const char* name, const char* value) {
	const nimb::setting* s = nimb::setting_find_by_name(name);
	return s ? nimb::settings_store_formatted(nimb::netdev_settings_block(netdev), s, value) : -1;
}

} // namespace

int main(int argc, char** argv) {
	const char* address = nullptr;
	const char* netmask = nullptr;
	const char* ping_host = nullptr;
	const char* vlan_address = nullptr;
	const char* block_uri = nullptr;
	unsigned int link_wait = 0;
	const char* fetches[32];
	unsigned int fetch_count = 0;
	const char* sans[nimb::SAN_MAX_PATHS];
	unsigned int san_count = 0;
	form_params.refcnt = REFCOUNT_INIT(nimb::refcount_no_free);
	form_params.name = "form";
	nimb::list_init(&form_params.entries);
	uint64_t lba = 0;
	uint32_t blocks = 1;
	int pattern = -1;
	bool describe = false;
	const char* sets[16];
	unsigned int set_count = 0;
	unsigned int seconds = 10, count = 0, size = 64, vlan_tag = 0;
	for (int i = 1; i < argc; i += 2) {
		const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
		if (!value) {
			::fprintf(stderr, "%s: %s needs a value\n", argv[0], argv[i]);
			return 2;
		}
		if (::strcmp(argv[i], "--tap") == 0) {
			if (nimb::host_tap_add(value) != 0)
				return 2;
		} else if (::strcmp(argv[i], "--ib") == 0) {
			if (nimb::host_softhca_socket(value) != 0)
				return 2;
			link_wait = 20;
		} else if (::strcmp(argv[i], "--wait-link") == 0) {
			link_wait = static_cast<unsigned int>(::atoi(value));
		} else if (::strcmp(argv[i], "--ip") == 0) {
			address = value;
		} else if (::strcmp(argv[i], "--netmask") == 0) {
			netmask = value;
		} else if (::strcmp(argv[i], "--vlan") == 0) {
			vlan_tag = static_cast<unsigned int>(::atoi(value));
		} else if (::strcmp(argv[i], "--vlan-ip") == 0) {
			vlan_address = value;
		} else if (::strcmp(argv[i], "--seconds") == 0) {
			seconds = static_cast<unsigned int>(::atoi(value));
		} else if (::strcmp(argv[i], "--ping") == 0) {
			ping_host = value;
		} else if (::strcmp(argv[i], "--count") == 0) {
			count = static_cast<unsigned int>(::atoi(value));
		} else if (::strcmp(argv[i], "--fetch") == 0 && fetch_count < 32) {
			fetches[fetch_count++] = value;
		} else if (::strcmp(argv[i], "--san") == 0 && san_count < nimb::SAN_MAX_PATHS) {
			sans[san_count++] = value;
		} else if (::strcmp(argv[i], "--param") == 0 && form_count < 16 && ::strchr(value, '=')) {
			char* copy = ::strdup(value);
			char* eq = ::strchr(copy, '=');
			*eq = '\0';
			form_entries[form_count].key = copy;
			form_entries[form_count].value = eq + 1;
			nimb::list_push_back(&form_entries[form_count++].list, &form_params.entries);
		} else if (::strcmp(argv[i], "--write-pattern") == 0) {
			pattern = ::atoi(value) & 0xff;
		} else if (::strcmp(argv[i], "--describe") == 0) {
			describe = ::atoi(value) != 0;
		} else if (::strcmp(argv[i], "--set") == 0 && set_count < 16 && ::strchr(value, '=')) {
			sets[set_count++] = value;
		} else if (::strcmp(argv[i], "--blockread") == 0) {
			block_uri = value;
		} else if (::strcmp(argv[i], "--lba") == 0) {
			lba = ::strtoull(value, nullptr, 0);
		} else if (::strcmp(argv[i], "--blocks") == 0) {
			blocks = static_cast<uint32_t>(::strtoul(value, nullptr, 0));
		} else if (::strcmp(argv[i], "--size") == 0) {
			size = static_cast<unsigned int>(::atoi(value));
		} else {
			::fprintf(stderr, "%s: unknown argument \"%s\"\n", argv[0], argv[i]);
			return 2;
		}
	}
	::signal(SIGTERM, on_signal);
	::signal(SIGINT, on_signal);

	nimb::init_steps_run();
	nimb::startup_steps_run();
	int rc = 0;
	nimb::net_device* netdev = nimb::net_device_find_by_name("net0");
	if (!netdev) {
		nimb::printf("no net0\n");
		rc = 3;
		goto out;
	}
	if ((rc = nimb::net_device_open(netdev)) != 0) {
		nimb::printf("Could not open net0: %s\n", nimb::strerror(rc));
		goto out;
	}
	if ((address && store(netdev, "ip", address) != 0) || (netmask && store(netdev, "netmask", netmask) != 0)) {
		nimb::printf("Could not configure net0\n");
		rc = 4;
		goto out;
	}
	if (vlan_tag) {
		nimb::net_device* vlan = nullptr;
		if ((rc = nimb::vlan_device_create(netdev, vlan_tag, 0)) != 0 ||
		    !(vlan = nimb::vlan_device_find(netdev, vlan_tag)) || (rc = nimb::net_device_open(vlan)) != 0 ||
		    (vlan_address && (store(vlan, "ip", vlan_address) != 0 ||
				      store(vlan, "netmask", "255.255.255.0") != 0))) {
			nimb::printf("Could not set up the VLAN device: %s\n", nimb::strerror(rc));
			rc = rc ? rc : 5;
			goto out;
		}
		nimb::printf("vlan %s\n", vlan->name);
	}
	for (unsigned int i = 0; i < set_count; i++) {
		char* copy = ::strdup(sets[i]);
		char* eq = ::strchr(copy, '=');
		*eq = '\0';
		const nimb::setting* s = nimb::setting_find_by_name(copy);
		if (!s || nimb::settings_store_formatted(nullptr, s, eq + 1) != 0) {
			nimb::printf("Could not set %s\n", copy);
			::free(copy);
			rc = 6;
			goto out;
		}
		::free(copy);
	}
	nimb::printf("ready %s\n", netdev->ll_protocol->ntoa(netdev->ll_addr));

	if (form_count)
		nimb::list_push_back(&form_params.list, &nimb::parameters_lists);
	if (link_wait) {
		// The subnet manager brings the port up in its own time.
		uint64_t end = nimb::timer_ticks() + link_wait * nimb::TICKS_PER_SEC;
		while (!nimb::netdev_link_ok(netdev) && !stop_requested && nimb::timer_ticks() < end) {
			nimb::scheduler_step();
			nimb::cpu_halt();
		}
		nimb::printf("link %s\n", nimb::netdev_link_ok(netdev) ? "up" : "down");
	}
	if (san_count) {
		rc = san_read(sans, san_count, lba, blocks, pattern, describe);
	} else if (fetch_count) {
		for (unsigned int i = 0; i < fetch_count; i++)
			fetch(fetches[i]);
	} else if (block_uri) {
		rc = block_read(block_uri, lba, blocks);
	} else if (ping_host) {
		rc = nimb::pinger_open(&nimb::foreground_job, ping_host, nimb::TICKS_PER_SEC, size, count, print_reply);
		if (rc != 0) {
			nimb::printf("Could not start ping: %s\n", nimb::strerror(rc));
			goto out;
		}
		rc = nimb::foreground_job_wait(nullptr, 0);
		if (rc != 0)
			nimb::printf("Finished: %s\n", nimb::strerror(rc));
	} else {
		uint64_t end = nimb::timer_ticks() + seconds * nimb::TICKS_PER_SEC;
		while (!stop_requested && nimb::timer_ticks() < end) {
			nimb::scheduler_step();
			nimb::cpu_halt();
		}
	}
	print_stats("rx", netdev->rx_stats);
	print_stats("tx", netdev->tx_stats);

out:
	nimb::startup_steps_shutdown(nimb::SHUTDOWN_NORMAL);
	for (int i = 0; i < 16; i++)
		nimb::scheduler_step();
	nimb::printf("heap free %zd\n", nimb::heap_free_bytes());
	return rc == 0 ? 0 : 1;
}
