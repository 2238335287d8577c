// TFTP packets against a download in progress, through the whole stack: a
// "tftp" (or "tftm") request to 192.0.2.1 sends its read request, and each
// following packet (a two-byte length, then the bytes) arrives from the
// server's port 3333 (or, in some inputs, every other one from a stranger's
// port) to the request's port.  Checks: the download ends exactly once;
// nothing is placed past 4 GiB; when it ends in success, every byte of the
// file as the consumer was told its size (the data's end or the largest
// seek) was delivered; the heap comes back to where it was.
#include <cstddef>
#include <cstdint>
#include <map>

#include "core/interface.h"
#include "core/open.h"
#include "core/xfer.h"
#include "fuzz_net.h"

namespace {

using namespace fuzz_net;

struct file_sink {
	nimb::object_interface xfer;
	// Delivered byte ranges, start to end, merged.
	std::map<uint64_t, uint64_t> ranges;
	uint64_t size;
	unsigned int closes;
	int rc;
};

void add_range(file_sink* f, uint64_t start, uint64_t end) {
	auto it = f->ranges.upper_bound(start);
	if (it != f->ranges.begin()) {
		auto before = std::prev(it);
		if (before->second >= start) {
			start = before->first;
			end = std::max(end, before->second);
			f->ranges.erase(before);
		}
	}
	while (it != f->ranges.end() && it->first <= end) {
		end = std::max(end, it->second);
		it = f->ranges.erase(it);
	}
	f->ranges[start] = end;
}

int file_deliver(file_sink* f, nimb::io_buffer* iobuf, const nimb::transfer_metadata* meta) {
	size_t len = nimb::io_buffer_length(iobuf);
	nimb::io_buffer_free(iobuf);
	if (!(meta->flags & nimb::TRANSFER_FLAG_ABSOLUTE))
		fault("a delivery without an absolute offset");
	if (meta->offset + len > (uint64_t{ 1 } << 32))
		fault("data past 4 GiB");
	f->size = std::max<uint64_t>(f->size, meta->offset + len);
	if (len)
		add_range(f, meta->offset, meta->offset + len);
	return 0;
}
size_t file_window(file_sink*) { return 4096; }
void file_close(file_sink* f, int rc) {
	f->closes++;
	f->rc = rc;
	nimb::interface_shutdown(&f->xfer, rc);
}
constexpr nimb::interface_operation file_ops[] = {
	INTF_OP(nimb::transfer_deliver, file_sink, file_deliver),
	INTF_OP(nimb::transfer_window, file_sink, file_window),
	INTF_OP(nimb::interface_close, file_sink, file_close),
};
constexpr nimb::interface_descriptor file_desc = INTF_DESC(file_sink, xfer, file_ops);

void settle() {
	for (int i = 0; i < 16; i++) {
		nimb::scheduler_step();
		nimb::retry_timers_poll();
	}
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
	setup();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
	if (size < 1)
		return 0;
	uint8_t control = data[0];
	auto packets = split_packets(data + 1, size - 1);
	define_peer();
	size_t heap_before = nimb::heap_free_bytes();
	the_device().sent.clear();

	file_sink f{};
	nimb::interface_init(&f.xfer, &file_desc, nullptr);
	const char* uri = (control & 1) ? "tftm://192.0.2.1/boot.img" : "tftp://192.0.2.1/boot.img";
	if (nimb::transfer_open_uri_string(&f.xfer, uri) != 0)
		fault("open refused");
	settle();
	auto sent = sent_udp_datagrams();
	if (sent.empty() || sent[0].dport != 69)
		fault("no read request");
	uint16_t port = sent[0].sport;
	unsigned int n = 0;
	for (const bytes& p : packets) {
		if (f.closes)
			break;
		uint16_t from = ((control & 0x40) && (n++ & 1)) ? 4444 : 3333;
		inject(udp_frame(from, port, p.data(), p.size()));
		// Some inputs let retransmissions go out between packets.
		if (control & 0x80)
			advance(300);
	}
	bool ended = f.closes != 0;
	if (!ended)
		nimb::interface_close(&f.xfer, 0);
	if (f.closes != 1)
		fault("not ended exactly once");
	if (ended && f.rc == 0 && f.size) {
		if (f.ranges.size() != 1 || f.ranges.begin()->first != 0 || f.ranges.begin()->second != f.size)
			fault("success with bytes that never came");
	}
	settle();
	drain();
	the_device().sent.clear();
	define_peer();
	if (nimb::heap_free_bytes() != heap_before)
		fault("heap not back where it started");
	return 0;
}
