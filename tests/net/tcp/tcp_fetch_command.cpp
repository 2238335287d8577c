// A test-only command until the image commands exist: "tcpfetch URI" opens
// every network device (as an interface command would), reads the URI to
// its end and prints how much arrived with its CRC-32.
#include "core/crc32.h"
#include "core/errno.h"
#include "core/format.h"
#include "core/interface.h"
#include "core/iobuf.h"
#include "core/open.h"
#include "core/process.h"
#include "core/strerror.h"
#include "core/timer.h"
#include "core/xfer.h"
#include "net/netdevice.h"
#include "shell/exec.h"

namespace {

using namespace nimb;

// Its errors count as the image commands' would.
FILE_NUMBER(FILENO_image);

struct fetch_sink {
	object_interface xfer;
	uint64_t size;
	uint32_t crc;
	bool done;
	int rc;
};

int sink_deliver(fetch_sink* sink, io_buffer* iobuf, const transfer_metadata*) {
	sink->size += io_buffer_length(iobuf);
	sink->crc = crc32_reflected_update(sink->crc, iobuf->data, io_buffer_length(iobuf));
	io_buffer_free(iobuf);
	return 0;
}
size_t sink_window(fetch_sink*) { return 256 * 1024; }
void sink_close(fetch_sink* sink, int rc) {
	sink->done = true;
	sink->rc = rc;
	interface_shutdown(&sink->xfer, rc);
}
constexpr interface_operation sink_ops[] = {
	INTF_OP(transfer_deliver, fetch_sink, sink_deliver),
	INTF_OP(transfer_window, fetch_sink, sink_window),
	INTF_OP(interface_close, fetch_sink, sink_close),
};
constexpr interface_descriptor sink_desc = INTF_DESC(fetch_sink, xfer, sink_ops);

int tcpfetch_exec(int argc, char** argv) {
	if (argc != 2) {
		printf("usage: tcpfetch URI\n");
		return ERR(EINVAL);
	}
	for_each_netdev(dev) {
		int rc = net_device_open(dev);
		if (rc != 0)
			return rc;
	}
	static fetch_sink sink;
	sink = {};
	sink.crc = ~0u;
	interface_init(&sink.xfer, &sink_desc, nullptr);
	int rc = transfer_open_uri_string(&sink.xfer, argv[1]);
	if (rc != 0) {
		printf("tcpfetch: %s\n", strerror(rc));
		return rc;
	}
	uint64_t start = timer_ticks();
	while (!sink.done && timer_ticks() - start < 120 * 1024)
		scheduler_step();
	if (!sink.done) {
		interface_shutdown(&sink.xfer, ERR(ETIMEDOUT));
		sink.rc = ERR(ETIMEDOUT);
	}
	printf("fetched %lld bytes crc32 %08x: %s\n", static_cast<long long>(sink.size), ~sink.crc,
		sink.rc ? strerror(sink.rc) : "ok");
	return sink.rc;
}

TABLE_ENTRY(commands, COMMAND_KEY_IMAGE) command tcpfetch_command[] = {
	{ "tcpfetch", tcpfetch_exec },
};

} // namespace
