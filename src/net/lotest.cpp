// The "LOTEST" protocol and the loopback test: numbered frames of a
// pseudo-random pattern go out on one device, and each must come back on
// the other, whole and unchanged, before the next is sent.
#include "net/lotest.h"

#include "core/console.h"
#include "core/errno.h"
#include "core/format.h"
#include "core/heap.h"
#include "core/iobuf.h"
#include "core/list.h"
#include "core/prng.h"
#include "core/strerror.h"
#include "core/string.h"
#include "net/byteorder.h"
#include "net/netdevice.h"
#include "shell/iface_commands.h"

namespace nimb {

FILE_NUMBER(FILENO_lotest);

// The extern declaration lets lotest_loop name the protocol before its definition at the end, and
// gives the const object the external linkage it would otherwise lack.
extern const network_protocol lotest_protocol;

namespace {

// Room for the 32-bit frame number that lotest_fill writes without checking the length;
// loopback_test_run raises smaller sizes to this.
constexpr size_t LOTEST_MIN_LEN = 4;
// Space kept free in front of the payload for headers added on sending: a 1500-byte frame
// allocates 1564 bytes and its data starts at offset 64.
constexpr size_t LOTEST_HEADROOM = 64;

// The device the running test listens on (none when no test runs) and
// the frames received on it.
constinit net_device* lotest_receiver = nullptr;
constinit list_head lotest_queue = LIST_HEAD_INIT(lotest_queue);

// Owns the buffer on both paths: a frame from the listening device is queued for
// loopback_test_dequeue, and one from another device, or arriving while no test runs, is freed.
int lotest_rx(io_buffer* iobuf, net_device* netdev, const void*, const void*, unsigned int) {
	if (lotest_receiver && netdev == lotest_receiver)
		list_push_back(&iobuf->list, &lotest_queue);
	else
		io_buffer_free(iobuf);
	return 0;
}

const char* lotest_ntoa(const void*) { return "<INVALID>"; }

// Puts the number in network byte order in the first four bytes and fresh random bytes after it,
// so a late copy of an earlier frame fails the comparison. With mtu 4 the frame is the number
// alone.
void lotest_fill(uint8_t* pattern, size_t mtu, uint32_t n) {
	uint32_t number = htonl(n);
	memcpy(pattern, &number, sizeof(number));
	for (size_t i = sizeof(number); i < mtu; i++)
		pattern[i] = static_cast<uint8_t>(prng_next());
}

// getchar is reached only when a key is waiting, so polling goes on without blocking. A key other
// than Ctrl-C is consumed and ignored.
bool lotest_interrupted() {
	return console_key_waiting() && getchar() == key_ctrl('C');
}

// Sends frame after frame until one fails, goes astray or a key stops it.
void lotest_loop(net_device* sender, const void* ll_dest, uint8_t* pattern, size_t mtu) {
	for (uint32_t n = 0;; n++) {
		printf("\r%d", static_cast<int>(n));
		lotest_fill(pattern, mtu, n);
		io_buffer* iobuf = io_buffer_alloc(mtu + LOTEST_HEADROOM);
		if (!iobuf) {
			printf("\nFailed to allocate I/O buffer");
			return;
		}
		io_buffer_reserve(iobuf, LOTEST_HEADROOM);
		memcpy(io_buffer_put(iobuf, mtu), pattern, mtu);
		// The buffer is handed over here and not freed on failure; pattern stays behind as the
		// copy to compare with.
		int rc = net_send_packet(iobuf, sender, &lotest_protocol, ll_dest, sender->ll_addr);
		if (rc != 0) {
			printf("\nFailed to transmit packet: %s", strerror(rc));
			return;
		}
		io_buffer* received;
		// There is no timeout: a lost frame keeps this loop polling until Ctrl-C.
		for (;;) {
			if (lotest_interrupted())
				return;
			net_poll();
			received = loopback_test_dequeue();
			if (received)
				break;
		}
		size_t length = io_buffer_length(received);
		if (length != mtu) {
			printf("\nLength mismatch: sent %zd, received %zd", mtu, length);
			io_buffer_free(received);
			return;
		}
		if (memcmp(received->data, pattern, mtu) != 0) {
			printf("\nContent mismatch");
			io_buffer_free(received);
			return;
		}
		io_buffer_free(received);
	}
}

} // namespace

io_buffer* loopback_test_dequeue() {
	if (list_empty(&lotest_queue))
		return nullptr;
	io_buffer* iobuf = list_first_entry(&lotest_queue, io_buffer, list);
	list_del(&iobuf->list);
	return iobuf;
}

void loopback_test_flush() {
	while (io_buffer* iobuf = loopback_test_dequeue())
		io_buffer_free(iobuf);
}

int loopback_test_run(net_device* sender, net_device* receiver, size_t mtu, bool broadcast) {
	int rc = iface_wait_link(sender, IFACE_LINK_WAIT_TICKS, 0);
	if (rc != 0)
		return rc;
	rc = iface_wait_link(receiver, IFACE_LINK_WAIT_TICKS, 0);
	if (rc != 0)
		return rc;

	if (mtu < LOTEST_MIN_LEN)
		mtu = LOTEST_MIN_LEN;
	uint8_t* pattern = static_cast<uint8_t*>(malloc(mtu));
	if (!pattern)
		return ERR(ENOMEM);

	const void* ll_dest = broadcast ? sender->ll_broadcast : receiver->ll_addr;
	printf("Performing %sloopback test from %s to %s with %zd byte MTU\n", broadcast ? "broadcast " : "",
		sender->name, receiver->name, mtu);
	iface_print_status(sender);
	iface_print_status(receiver);
	// Frames left in the queue would be taken for the answer to frame 0, so it is emptied before
	// listening starts.
	loopback_test_flush();
	lotest_receiver = receiver;

	lotest_loop(sender, ll_dest, pattern, mtu);

	printf("\n");
	// Listening ends before the flush, so that a frame arriving from here on is freed by lotest_rx
	// instead of staying queued.
	lotest_receiver = nullptr;
	loopback_test_flush();
	iface_print_status(sender);
	iface_print_status(receiver);
	free(pattern);
	return 0;
}

NIMB_TABLE_ATTRIBUTES(network_protocols, NET_PROTOCOL_KEY_LOTEST) constinit const network_protocol lotest_protocol = {
	.name = "LOTEST",
	.rx = lotest_rx,
	.ntoa = lotest_ntoa,
	.net_proto = htons(0x6950),
	.net_addr_len = 0,
};

} // namespace nimb
