// What an SRP target sends, against the initiator and the SCSI disk above
// it.  The first byte chooses: bit 0 logs in first, bit 1 stamps each IU
// with the tag of the last command sent (so that responses match), bit 2
// asks for the disk's capacity once it is ready.  The IUs that follow (a
// two-byte length, then the bytes) are delivered in turn, each in a buffer
// of exactly its size.  Checks: the disk's user sees at most one close and
// the heap comes back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/heap.h"
#include "core/interface.h"
#include "core/process.h"
#include "core/timer.h"
#include "core/xfer.h"
#include "net/blockdev.h"
#include "net/srp.h"

namespace {

using bytes = std::vector<uint8_t>;

[[noreturn]] void fault(const char* what) {
	std::fprintf(stderr, "srp_fuzz: %s\n", what);
	std::abort();
}

struct end_point {
	nimb::object_interface intf;
	unsigned int closes;
	unsigned int windows;
	bytes last;
};
int transport_deliver(end_point* t, nimb::io_buffer* iobuf, const nimb::transfer_metadata*) {
	auto* p = static_cast<const uint8_t*>(iobuf->data);
	t->last.assign(p, p + nimb::io_buffer_length(iobuf));
	nimb::io_buffer_free(iobuf);
	return 0;
}
void end_close(end_point* e, int rc) {
	e->closes++;
	nimb::interface_shutdown(&e->intf, rc);
}
void end_window_changed(end_point* e) { e->windows++; }
constexpr nimb::interface_operation transport_ops[] = {
	INTF_OP(nimb::transfer_deliver, end_point, transport_deliver),
	INTF_OP(nimb::interface_close, end_point, end_close),
};
constexpr nimb::interface_descriptor transport_desc = INTF_DESC(end_point, intf, transport_ops);
constexpr nimb::interface_operation user_ops[] = {
	INTF_OP(nimb::interface_close, end_point, end_close),
	INTF_OP(nimb::transfer_window_changed, end_point, end_window_changed),
};
constexpr nimb::interface_descriptor user_desc = INTF_DESC(end_point, intf, user_ops);

end_point transport, user, request;

void settle() {
	for (int i = 0; i < 8; i++)
		nimb::scheduler_step();
}

void deliver(const uint8_t* data, size_t len) {
	nimb::io_buffer* iob = nimb::io_buffer_alloc(len);
	if (!iob)
		fault("out of memory");
	void* at = nimb::io_buffer_put(iob, len);
	if (len)
		std::memcpy(at, data, len);
	(void)nimb::transfer_deliver(&transport.intf, iob, nullptr);
	settle();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
	nimb::heap_init();
	nimb::timer_source_select();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
	if (size < 1)
		return 0;
	size_t heap_before = nimb::heap_free_bytes();
	uint8_t setup = data[0];
	data++;
	size--;
	transport = end_point{};
	user = end_point{};
	request = end_point{};
	nimb::interface_init(&transport.intf, &transport_desc, nullptr);
	nimb::interface_init(&user.intf, &user_desc, nullptr);
	nimb::interface_init(&request.intf, &user_desc, nullptr);
	const uint8_t ids[16] = {};
	nimb::scsi_lun lun{};
	if (nimb::srp_initiator_open(&user.intf, &transport.intf, ids, ids, 0x77, &lun) != 0)
		fault("open failed");
	settle();
	if (setup & 1) {
		bytes rsp(52, 0);
		rsp[0] = 0xc0;
		deliver(rsp.data(), rsp.size());
	}
	bool asked = false;
	while (size >= 2) {
		size_t len = static_cast<size_t>(data[0] << 8 | data[1]);
		data += 2;
		size -= 2;
		if (len > size)
			len = size;
		bytes iu(data, data + len);
		if ((setup & 2) && iu.size() >= 16 && transport.last.size() >= 16)
			std::memcpy(iu.data() + 8, transport.last.data() + 8, 8);
		deliver(iu.data(), iu.size());
		data += len;
		size -= len;
		if ((setup & 4) && !asked && user.windows && !user.closes) {
			asked = true;
			(void)nimb::blockdev_query_capacity(&user.intf, &request.intf);
			settle();
		}
	}
	if (user.closes > 1 || request.closes > 1)
		fault("closed twice");
	if (!request.closes)
		nimb::interface_shutdown(&request.intf, 0);
	if (!user.closes)
		nimb::interface_shutdown(&user.intf, 0);
	if (!transport.closes)
		nimb::interface_shutdown(&transport.intf, 0);
	settle();
	if (nimb::heap_free_bytes() != heap_before)
		fault("heap not back where it started");
	return 0;
}
