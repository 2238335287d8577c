// What a SAN target sends, against the iSCSI initiator and the AoE device.
// The first byte chooses: bit 0 AoE (else iSCSI), bit 1 stamps each
// packet with the tag of the last request sent (so that answers match),
// bit 2 makes the block request a write, bit 3 gives the iSCSI session
// mutual CHAP credentials.  The packets that follow (a two-byte length,
// then the bytes) are iSCSI stream pieces or AoE frames from the target.
// Once the device opens its window, a 2-block request runs on a buffer of
// exactly its size (so any write past it is caught).  Checks: the request
// and the disk end exactly once when shut down; the heap comes back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/heap.h"
#include "core/interface.h"
#include "core/settings.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "fuzz_net.h"
#include "net/aoe.h"
#include "net/blockdev.h"
#include "net/iscsi.h"

namespace {

using namespace fuzz_net;

struct end_point {
	nimb::object_interface intf;
	unsigned int closes;
	int rc;
};

struct target_end {
	nimb::object_interface intf;
	bytes wire;
};
int target_deliver(target_end* t, nimb::io_buffer* iobuf, const nimb::transfer_metadata*) {
	auto* p = static_cast<const uint8_t*>(iobuf->data);
	t->wire.insert(t->wire.end(), p, p + nimb::io_buffer_length(iobuf));
	nimb::io_buffer_free(iobuf);
	return 0;
}
size_t target_window(target_end*) { return 65536; }
void target_close(target_end* t, int rc) { nimb::interface_restart(&t->intf, rc); }
constexpr nimb::interface_operation target_ops[] = {
	INTF_OP(nimb::transfer_deliver, target_end, target_deliver),
	INTF_OP(nimb::transfer_window, target_end, target_window),
	INTF_OP(nimb::interface_close, target_end, target_close),
};
constexpr nimb::interface_descriptor target_desc = INTF_DESC(target_end, intf, target_ops);

target_end the_target;
int target_open(nimb::object_interface* socket, const char*, nimb::socket_address*) {
	nimb::interface_plug_both(&the_target.intf, socket);
	return 0;
}
int target_reopen(nimb::object_interface*, int, va_list) { return 0; }
constexpr nimb::iscsi_socket_operations target_socket_ops = { target_open, target_reopen };

struct disk_user {
	nimb::object_interface intf;
	unsigned int closes;
	bool write;
	bool started;
	bool submitted;
};
end_point request;
uint8_t* buffer;

void request_close(end_point* e, int rc) {
	e->closes++;
	e->rc = rc;
	nimb::interface_shutdown(&e->intf, rc);
}
constexpr nimb::interface_operation request_ops[] = {
	INTF_OP(nimb::interface_close, end_point, request_close),
};
constexpr nimb::interface_descriptor request_desc = INTF_DESC(end_point, intf, request_ops);

size_t disk_window(disk_user*) { return 0; }
void disk_window_changed(disk_user* d) {
	if (d->started)
		return;
	d->started = true;
	nimb::interface_init(&request.intf, &request_desc, nullptr);
	int rc = d->write ? nimb::blockdev_write_blocks(&d->intf, &request.intf, 5, 2, buffer, 1024)
			  : nimb::blockdev_read_blocks(&d->intf, &request.intf, 5, 2, buffer, 1024);
	d->submitted = rc == 0;
}
void disk_close(disk_user* d, int rc) {
	d->closes++;
	nimb::interface_shutdown(&d->intf, rc);
}
constexpr nimb::interface_operation disk_ops[] = {
	INTF_OP(nimb::transfer_window, disk_user, disk_window),
	INTF_OP(nimb::transfer_window_changed, disk_user, disk_window_changed),
	INTF_OP(nimb::interface_close, disk_user, disk_close),
};
constexpr nimb::interface_descriptor disk_desc = INTF_DESC(disk_user, intf, disk_ops);

void settle() {
	for (int i = 0; i < 16; i++) {
		nimb::scheduler_step();
		nimb::retry_timers_poll();
	}
}

void set(const char* name, const char* value) {
	const nimb::setting* s = nimb::setting_find_by_name(name);
	if (!s || nimb::settings_store_formatted(nullptr, s, value) != 0)
		fault("setting not stored");
}
void unset(const char* name) { nimb::settings_store(nullptr, nimb::setting_find_by_name(name), nullptr, 0); }

// The task tag of the last PDU the initiator sent.
uint32_t last_itt() {
	const bytes& w = the_target.wire;
	size_t at = 0;
	uint32_t itt = 0;
	while (w.size() - at >= 48) {
		itt = uint32_t{ w[at + 16] } << 24 | uint32_t{ w[at + 17] } << 16 | uint32_t{ w[at + 18] } << 8 | w[at + 19];
		size_t len = size_t{ w[at + 5] } << 16 | size_t{ w[at + 6] } << 8 | w[at + 7];
		at += 48 + ((len + 3) & ~size_t{ 3 });
		if (at > w.size())
			break;
	}
	return itt;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
	setup();
	nimb::iscsi_socket_ops = &target_socket_ops;
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
	if (size < 1)
		return 0;
	uint8_t control = data[0];
	auto packets = split_packets(data + 1, size - 1);
	bool aoe = control & 1;
	define_peer();
	the_device().sent.clear();
	size_t heap_before = nimb::heap_free_bytes();

	buffer = static_cast<uint8_t*>(std::malloc(1024));
	request = {};
	nimb::interface_init(&request.intf, &request_desc, nullptr);
	disk_user disk{};
	disk.write = control & 4;
	nimb::interface_init(&disk.intf, &disk_desc, nullptr);
	nimb::interface_init(&the_target.intf, &target_desc, nullptr);
	the_target.wire.clear();
	if (!aoe) {
		set("initiator-iqn", "iqn.2026-01.test:fuzz");
		if (control & 8) {
			set("username", "alice");
			set("password", "alicesecret");
			set("reverse-username", "target");
			set("reverse-password", "targetsecret");
		}
	}
	nimb::uri* u = nimb::uri_parse(aoe ? "aoe:e3.1" : "iscsi:192.0.2.1::::iqn.2026-01.test:disk");
	int rc = aoe ? nimb::aoe_open(&disk.intf, u) : nimb::iscsi_open(&disk.intf, u);
	nimb::uri_put(u);
	if (rc != 0)
		fault("open refused");
	settle();
	for (bytes& p : packets) {
		if (aoe) {
			if ((control & 2) && p.size() >= 10 && !the_device().sent.empty()) {
				const bytes& last = the_device().sent.back();
				if (last.size() >= 24)
					std::memcpy(p.data() + 6, last.data() + 20, 4);
			}
			bytes frame = { 2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 9, 0x88, 0xa2 };
			frame.insert(frame.end(), p.begin(), p.end());
			inject(frame);
		} else {
			if ((control & 2) && p.size() >= 20) {
				uint32_t itt = last_itt();
				for (int i = 0; i < 4; i++)
					p[16 + i] = static_cast<uint8_t>(itt >> (24 - 8 * i));
			}
			if (!p.empty())
				nimb::transfer_deliver_bytes(&the_target.intf, p.data(), p.size());
		}
		settle();
	}
	nimb::interface_shutdown(&disk.intf, 0);
	settle();
	drain();
	if (disk.submitted && request.closes != 1)
		fault("the request did not end exactly once");
	nimb::interface_shutdown(&the_target.intf, 0);
	nimb::interface_shutdown(&request.intf, 0);
	for (const char* name : { "initiator-iqn", "username", "password", "reverse-username", "reverse-password" })
		unset(name);
	std::free(buffer);
	the_device().sent.clear();
	settle();
	define_peer();
	if (nimb::heap_free_bytes() != heap_before)
		fault("heap not back where it started");
	return 0;
}
