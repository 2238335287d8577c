// TCP: client connections only (it never listens), one segment in flight,
// window scaling, SACK and timestamps, and a short linger at shut-down.
#pragma once

#include "core/interface.h"
#include "core/iobuf.h"
#include "core/job.h"
#include "core/list.h"
#include "core/process.h"
#include "core/refcount.h"
#include "core/retry.h"
#include "core/socket.h"

namespace nimb {

// Header flags.
enum : uint8_t {
	TCP_FIN = 0x01,
	TCP_SYN = 0x02,
	TCP_RST = 0x04,
	TCP_PSH = 0x08,
	TCP_ACK = 0x10,
};

// The state: bits 0-7 flags sent, 8-15 flags sent and acknowledged,
// 16-23 flags received.
constexpr uint32_t tcp_state_sent(uint32_t flags) { return flags; }
constexpr uint32_t tcp_state_acked(uint32_t flags) { return flags << 8; }
constexpr uint32_t tcp_state_rcvd(uint32_t flags) { return flags << 16; }
inline constexpr uint32_t TCP_SYN_SENT = tcp_state_sent(TCP_SYN);
inline constexpr uint32_t TCP_CLOSED = tcp_state_sent(TCP_RST);
inline constexpr uint32_t TCP_ESTABLISHED_MASK = tcp_state_rcvd(TCP_SYN) | tcp_state_acked(TCP_SYN);
inline constexpr uint32_t TCP_TIME_WAIT_MASK = tcp_state_rcvd(TCP_FIN) | tcp_state_acked(TCP_FIN);

inline bool tcp_established(uint32_t state) { return (state & TCP_ESTABLISHED_MASK) == TCP_ESTABLISHED_MASK; }
inline bool tcp_time_wait(uint32_t state) { return (state & TCP_TIME_WAIT_MASK) == TCP_TIME_WAIT_MASK; }

// Connection flags.
enum : uint32_t {
	TCP_XFER_CLOSED = 0x01,
	TCP_TS_ENABLED = 0x02,
	TCP_ACK_PENDING = 0x04,
	TCP_SACK_ENABLED = 0x08,
};

// The most payload in one segment, and so the most the application may
// hand over at once.
inline constexpr uint32_t TCP_MAX_SEGMENT = 1208;
// Window scale we ask for when the peer offers scaling.
inline constexpr uint8_t TCP_RX_WINDOW_SCALE = 9;
inline constexpr uint32_t TCP_MAX_WINDOW = 0x40000;
inline constexpr uint64_t TCP_KEEPALIVE_TICKS = 15360;
inline constexpr uint64_t TCP_TIME_WAIT_TICKS = 245760;
inline constexpr uint64_t TCP_SHUTDOWN_TICKS = 1023;
// Out-of-order segments held per connection: at most this many buffers
// and this much heap, so a peer cannot fill the heap with small pieces.
inline constexpr unsigned int TCP_RX_QUEUE_MAX_SEGMENTS = 64;
inline constexpr size_t TCP_RX_QUEUE_MAX_BYTES = 96 * 1024;

// Host order; left == right means unused.
struct tcp_sack_block {
	uint32_t left;
	uint32_t right;
};

struct tcp_connection {
	refcount refcnt;
	// In tcp_connections, newest first; self-linked once removed.
	list_head list;
	uint32_t flags;
	object_interface xfer;
	socket_address peer;
	// Host order.
	uint32_t local_port;
	uint32_t mss;
	uint32_t state;
	// First unacknowledged byte; bytes in flight (SYN and FIN count one).
	uint32_t snd_seq;
	uint32_t snd_sent;
	uint32_t snd_win;
	// The largest window the peer has offered: how old a duplicate
	// acknowledgement may be.
	uint32_t snd_win_max;
	// Next byte expected, and the window currently advertised.
	uint32_t rcv_ack;
	uint32_t rcv_win;
	uint32_t ts_recent;
	uint32_t ts_val;
	uint8_t snd_win_scale;
	uint8_t rcv_win_scale;
	tcp_sack_block sack[3];
	// Application data not yet acknowledged.
	list_head tx_queue;
	// Segments received, sorted by sequence, each with a tcp_rx_record
	// in front of its data.
	list_head rx_queue;
	// What the RX queue holds: buffers and heap bytes.
	unsigned int rx_count;
	size_t rx_bytes;
	process process;
	retry_timer timer;
	retry_timer keepalive;
	retry_timer wait;
	// One held while a SYN or FIN is unacknowledged; one per queued
	// TX buffer.
	pending_operations pending_flags;
	pending_operations pending_data;
};

extern list_head tcp_connections;

// Socket opener of stream semantics; local may be none.
int tcp_open(object_interface* xfer, socket_address* peer, socket_address* local);
// The "tcp" start-up step's shut-down routine.
void tcp_shutdown(int flags);
// The cache discarder: one out-of-order segment from each connection.
unsigned int tcp_discard();

} // namespace nimb
