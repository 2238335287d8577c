#include "net/tcp.h"

#include "core/errno.h"
#include "core/heap.h"
#include "core/init.h"
#include "core/open.h"
#include "core/resolv.h"
#include "core/string.h"
#include "core/timer.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "crypto/random.h"
#include "net/byteorder.h"
#include "net/netdevice.h"
#include "net/tcpip.h"

namespace nimb {

FILE_NUMBER(FILENO_tcp);

constinit list_head tcp_connections = LIST_HEAD_INIT(tcp_connections);

namespace {

size_t tcp_xfer_window(tcp_connection* tcp);

// Room in front of a segment for the TCP, network and link headers.
constexpr size_t TCP_HEADROOM = 144;
constexpr size_t TCP_HEADER_LEN = 20;
// A shift beyond this is not defined for window scaling.
constexpr uint8_t TCP_MAX_WINDOW_SCALE = 14;

// Option kinds.
enum : uint8_t {
	TCP_OPTION_END = 0,
	TCP_OPTION_NOP = 1,
	TCP_OPTION_MSS = 2,
	TCP_OPTION_WS = 3,
	TCP_OPTION_SACK_PERMITTED = 4,
	TCP_OPTION_SACK = 5,
	TCP_OPTION_TS = 8,
};

// In front of each queued received segment.
struct tcp_rx_record {
	uint32_t seq;
	// Exclusive, FIN counted.
	uint32_t end;
	uint8_t flags;
};

struct tcp_header {
	uint16_t src;
	uint16_t dest;
	uint32_t seq;
	uint32_t ack;
	uint8_t hlen;
	uint8_t flags;
	uint16_t win;
	uint16_t csum;
	uint16_t urg;
};
static_assert(sizeof(tcp_header) == TCP_HEADER_LEN);

// Sequence numbers compare modulo 2^32.
inline int32_t seq_diff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }
inline bool seq_before(uint32_t a, uint32_t b) { return seq_diff(a, b) < 0; }
inline bool seq_after(uint32_t a, uint32_t b) { return seq_diff(a, b) > 0; }

inline void put32(uint8_t* p, uint32_t v) {
	p[0] = static_cast<uint8_t>(v >> 24);
	p[1] = static_cast<uint8_t>(v >> 16);
	p[2] = static_cast<uint8_t>(v >> 8);
	p[3] = static_cast<uint8_t>(v);
}
inline uint32_t get32(const uint8_t* p) {
	return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Flags sent and not yet acknowledged (ACK once a SYN came in; RST when
// closed).
inline uint8_t tcp_sending_flags(uint32_t state) {
	return static_cast<uint8_t>((state & 0xff) & ~((state >> 8) & 0xff));
}

extern const transport_protocol tcp_protocol;
extern const interface_descriptor tcp_xfer_desc;
extern const process_descriptor tcp_process_desc;

size_t iob_footprint(const io_buffer* iobuf) {
	return static_cast<size_t>(static_cast<uint8_t*>(iobuf->end) - static_cast<uint8_t*>(iobuf->head)) +
	       sizeof(*iobuf);
}

tcp_rx_record rx_record(const io_buffer* iobuf) {
	tcp_rx_record rec;
	memcpy(&rec, iobuf->data, sizeof(rec));
	return rec;
}

void rx_unlink(tcp_connection* tcp, io_buffer* iobuf) {
	list_del(&iobuf->list);
	tcp->rx_count--;
	tcp->rx_bytes -= iob_footprint(iobuf);
}

bool peer_matches(const tcp_connection* tcp, const socket_address* src, uint16_t src_port) {
	if (!src || tcp->peer.family != src->family || tcp->peer.port != src_port)
		return false;
	size_t len = src->family == SA_FAMILY_IPV6 ? 16 : 4;
	return memcmp(tcp->peer.address.bytes, src->address.bytes, len) == 0;
}

// Both ports and the peer's address: a host that guesses the port alone
// must not reach the stream.
tcp_connection* tcp_find(uint16_t local_port, const socket_address* src, uint16_t src_port) {
	list_for_each_entry(tcp, &tcp_connections, tcp_connection, list) {
		if (tcp->local_port == local_port && peer_matches(tcp, src, src_port))
			return tcp;
	}
	return nullptr;
}

int tcp_port_available(int port) {
	list_for_each_entry(tcp, &tcp_connections, tcp_connection, list) {
		if (tcp->local_port == static_cast<uint32_t>(port))
			return ERR(EADDRINUSE);
	}
	return 0;
}

size_t tx_queue_length(tcp_connection* tcp) {
	size_t len = 0;
	list_for_each_entry(iobuf, &tcp->tx_queue, io_buffer, list)
		len += io_buffer_length(iobuf);
	return len;
}

// Copies up to len bytes from the head of the TX queue, or removes them.
void tx_queue_process(tcp_connection* tcp, size_t len, uint8_t* dest, bool remove) {
	list_for_each_entry_safe(iobuf, tmp, &tcp->tx_queue, io_buffer, list) {
		if (!len)
			break;
		size_t frag = io_buffer_length(iobuf);
		if (frag > len)
			frag = len;
		if (dest) {
			memcpy(dest, iobuf->data, frag);
			dest += frag;
		}
		if (remove) {
			io_buffer_pull(iobuf, frag);
			if (!io_buffer_length(iobuf)) {
				list_del(&iobuf->list);
				io_buffer_free(iobuf);
				pending_end(&tcp->pending_data);
			}
		}
		len -= frag;
	}
}

void queues_free(tcp_connection* tcp) {
	list_for_each_entry_safe(iobuf, tmp, &tcp->rx_queue, io_buffer, list) {
		rx_unlink(tcp, iobuf);
		io_buffer_free(iobuf);
	}
	list_for_each_entry_safe(iobuf, tmp, &tcp->tx_queue, io_buffer, list) {
		list_del(&iobuf->list);
		io_buffer_free(iobuf);
		pending_end(&tcp->pending_data);
	}
}

// The SACK block around seq; its length, 0 when there is none.
uint32_t tcp_sack_find(tcp_connection* tcp, uint32_t seq, tcp_sack_block* block) {
	block->left = tcp->rcv_ack;
	block->right = tcp->rcv_ack;
	list_for_each_entry(iobuf, &tcp->rx_queue, io_buffer, list) {
		tcp_rx_record rec = rx_record(iobuf);
		if (seq_after(rec.seq, block->right)) {
			if (seq_after(rec.seq, seq))
				break;
			block->left = rec.seq;
			block->right = rec.seq;
		}
		if (seq_after(rec.end, block->right))
			block->right = rec.end;
	}
	if (seq_before(block->right, seq))
		return 0;
	return block->right - block->left;
}

// The blocks to report, the one around seq first; they become the
// remembered ones.
unsigned int tcp_sack_list(tcp_connection* tcp, uint32_t seq) {
	tcp_sack_block blocks[3] = {};
	unsigned int count = 0;
	tcp_sack_block block;
	if (tcp_sack_find(tcp, seq, &block))
		blocks[count++] = block;
	for (const tcp_sack_block& old : tcp->sack) {
		if (count >= 3)
			break;
		if (old.left == old.right)
			continue;
		if (!tcp_sack_find(tcp, old.left, &block))
			continue;
		bool listed = false;
		for (unsigned int i = 0; i < count; i++)
			listed = listed || blocks[i].left == block.left;
		if (!listed)
			blocks[count++] = block;
	}
	memcpy(tcp->sack, blocks, sizeof(blocks));
	return count;
}

void tcp_rx_seq(tcp_connection* tcp, uint32_t len) {
	tcp->rcv_ack += len;
	tcp->rcv_win = len > tcp->rcv_win ? 0 : tcp->rcv_win - len;
	tcp->ts_val = tcp->ts_recent;
	for (tcp_sack_block& block : tcp->sack) {
		if (block.left == block.right)
			continue;
		if (seq_before(block.left, tcp->rcv_ack))
			block.left = tcp->rcv_ack;
		if (seq_before(block.right, tcp->rcv_ack))
			block.right = tcp->rcv_ack;
	}
	tcp->flags |= TCP_ACK_PENDING;
}

void tcp_transmit_sack(tcp_connection* tcp, uint32_t sack_seq) {
	size_t len = 0;
	if ((tcp->state & tcp_state_acked(TCP_SYN)) && !(tcp->state & tcp_state_sent(TCP_FIN))) {
		len = tx_queue_length(tcp);
		size_t limit = tcp->snd_win < TCP_MAX_SEGMENT ? tcp->snd_win : TCP_MAX_SEGMENT;
		// A closed window is probed with one byte on the retransmission
		// timer: a peer that keeps it shut for ever fails the connection
		// as one that never answers does.
		if (!limit)
			limit = 1;
		if (len > limit)
			len = limit;
	}
	uint8_t flags = tcp_sending_flags(tcp->state);
	if (len)
		flags |= TCP_PSH;
	uint32_t seq_len = static_cast<uint32_t>(len);
	if (flags & (TCP_SYN | TCP_FIN))
		seq_len++;
	tcp->snd_sent = seq_len;
	if (seq_len)
		retry_timer_start(&tcp->timer);
	else if (!(tcp->flags & TCP_ACK_PENDING))
		return;

	io_buffer* iobuf = io_buffer_alloc(len + TCP_HEADROOM);
	if (!iobuf)
		return;
	io_buffer_reserve(iobuf, TCP_HEADROOM);
	tx_queue_process(tcp, len, static_cast<uint8_t*>(io_buffer_put(iobuf, len)), false);

	uint32_t max_win = 0xffffu << tcp->rcv_win_scale;
	if (max_win > TCP_MAX_WINDOW)
		max_win = TCP_MAX_WINDOW;
	size_t app_win = transfer_window(&tcp->xfer);
	if (app_win < max_win)
		max_win = static_cast<uint32_t>(app_win);
	max_win &= ~3u;
	if (max_win > tcp->rcv_win)
		tcp->rcv_win = max_win;

	uint8_t options[40];
	size_t olen = 0;
	if ((tcp->flags & TCP_SACK_ENABLED) && !list_empty(&tcp->rx_queue)) {
		unsigned int count = tcp_sack_list(tcp, sack_seq);
		if (count) {
			options[olen++] = TCP_OPTION_NOP;
			options[olen++] = TCP_OPTION_NOP;
			options[olen++] = TCP_OPTION_SACK;
			options[olen++] = static_cast<uint8_t>(2 + 8 * count);
			for (unsigned int i = 0; i < count; i++) {
				put32(&options[olen], tcp->sack[i].left);
				put32(&options[olen + 4], tcp->sack[i].right);
				olen += 8;
			}
		}
	}
	if ((flags & TCP_SYN) || (tcp->flags & TCP_TS_ENABLED)) {
		options[olen++] = TCP_OPTION_NOP;
		options[olen++] = TCP_OPTION_NOP;
		options[olen++] = TCP_OPTION_TS;
		options[olen++] = 10;
		put32(&options[olen], static_cast<uint32_t>(timer_ticks()));
		put32(&options[olen + 4], tcp->ts_val);
		olen += 8;
	}
	if (flags & TCP_SYN) {
		const uint8_t syn_options[] = { TCP_OPTION_NOP, TCP_OPTION_NOP, TCP_OPTION_SACK_PERMITTED, 2,
			TCP_OPTION_NOP, TCP_OPTION_WS, 3, TCP_RX_WINDOW_SCALE, TCP_OPTION_MSS, 4,
			static_cast<uint8_t>(tcp->mss >> 8), static_cast<uint8_t>(tcp->mss) };
		memcpy(&options[olen], syn_options, sizeof(syn_options));
		olen += sizeof(syn_options);
	}

	size_t hlen = TCP_HEADER_LEN + olen;
	auto* p = static_cast<uint8_t*>(io_buffer_push(iobuf, hlen));
	tcp_header hdr = {};
	hdr.src = htons(static_cast<uint16_t>(tcp->local_port));
	hdr.dest = tcp->peer.port;
	hdr.seq = htonl(tcp->snd_seq);
	hdr.ack = htonl(tcp->rcv_ack);
	hdr.hlen = static_cast<uint8_t>((hlen / 4) << 4);
	hdr.flags = flags;
	hdr.win = htons(static_cast<uint16_t>(tcp->rcv_win >> tcp->rcv_win_scale));
	memcpy(p, &hdr, sizeof(hdr));
	memcpy(p + TCP_HEADER_LEN, options, olen);
	uint16_t csum = tcpip_checksum(p, io_buffer_length(iobuf));
	memcpy(p + offsetof(tcp_header, csum), &csum, sizeof(csum));

	auto* csum_field = reinterpret_cast<uint16_t*>(p + offsetof(tcp_header, csum));
	if (tcpip_transmit(iobuf, &tcp_protocol, nullptr, &tcp->peer, nullptr, csum_field) == 0)
		tcp->flags &= ~TCP_ACK_PENDING;
}

void tcp_transmit(tcp_connection* tcp) {
	if (retry_timer_running(&tcp->timer))
		return;
	tcp_transmit_sack(tcp, tcp->rcv_ack);
}

void tcp_xmit(tcp_connection* tcp) {
	ref_get(tcp);
	tcp_transmit(tcp);
	ref_put(tcp);
}

int tcp_rx_ack(tcp_connection* tcp, uint32_t ack, uint32_t window) {
	uint32_t ack_len = ack - tcp->snd_seq;
	if (ack_len > tcp->snd_sent)
		return tcp_established(tcp->state) ? 0 : ERR(EINVAL);
	bool opened = !tcp->snd_win && window;
	tcp->snd_win = window;
	if (window > tcp->snd_win_max)
		tcp->snd_win_max = window;
	if (!(tcp->state & tcp_state_sent(TCP_FIN)))
		retry_timer_start_fixed(&tcp->keepalive, TCP_KEEPALIVE_TICKS);
	if (!ack_len) {
		// The window opens after a probe: what waits goes at the next
		// step, not after the probe's back-off.
		if (opened && tcp->snd_sent && !(tcp_sending_flags(tcp->state) & (TCP_SYN | TCP_FIN)))
			retry_timer_stop(&tcp->timer);
		return 0;
	}
	retry_timer_stop(&tcp->timer);
	uint32_t flags = tcp_sending_flags(tcp->state) & (TCP_SYN | TCP_FIN);
	uint32_t len = ack_len;
	if (flags) {
		len--;
		pending_end(&tcp->pending_flags);
	}
	tcp->snd_seq = ack;
	tcp->snd_sent = 0;
	tx_queue_process(tcp, len, nullptr, true);
	tcp->state |= tcp_state_acked(flags);
	if (list_empty(&tcp->tx_queue) && (tcp->flags & TCP_XFER_CLOSED) &&
	    !(tcp->state & tcp_state_sent(TCP_FIN))) {
		tcp->state |= tcp_state_sent(TCP_FIN);
		pending_begin(&tcp->pending_flags);
	}
	return 0;
}

void tcp_close(tcp_connection* tcp, int rc) {
	interface_shutdown(&tcp->xfer, rc);
	tcp->flags |= TCP_XFER_CLOSED;

	if (!(tcp->state & tcp_state_rcvd(TCP_SYN)) || tcp->state == TCP_CLOSED) {
		tcp->state = TCP_CLOSED;
		queues_free(tcp);
		pending_end(&tcp->pending_flags);
		pending_end(&tcp->pending_flags);
		process_unschedule(&tcp->process);
		retry_timer_stop(&tcp->timer);
		retry_timer_stop(&tcp->keepalive);
		retry_timer_stop(&tcp->wait);
		if (!list_empty(&tcp->list)) {
			list_del(&tcp->list);
			list_init(&tcp->list);
			ref_put(tcp);
		}
		return;
	}

	if (!(tcp->state & tcp_state_acked(TCP_SYN)))
		tcp_rx_ack(tcp, tcp->snd_seq + 1, 0);
	retry_timer_stop(&tcp->keepalive);
	if (list_empty(&tcp->tx_queue) && !(tcp->state & tcp_state_sent(TCP_FIN))) {
		tcp->state |= tcp_state_sent(TCP_FIN);
		process_schedule(&tcp->process);
		pending_begin(&tcp->pending_flags);
	}
}

void tcp_expired(retry_timer* timer, int fail) {
	tcp_connection* tcp = container_of(timer, tcp_connection, timer);
	ref_get(tcp);
	if (fail) {
		tcp->state = TCP_CLOSED;
		tcp_close(tcp, ERR(ETIMEDOUT));
	} else {
		tcp_transmit(tcp);
	}
	ref_put(tcp);
}

void tcp_keepalive_expired(retry_timer* timer, int) {
	tcp_connection* tcp = container_of(timer, tcp_connection, keepalive);
	ref_get(tcp);
	retry_timer_start_fixed(&tcp->keepalive, TCP_KEEPALIVE_TICKS);
	tcp->flags |= TCP_ACK_PENDING;
	tcp_transmit(tcp);
	ref_put(tcp);
}

void tcp_wait_expired(retry_timer* timer, int) {
	tcp_connection* tcp = container_of(timer, tcp_connection, wait);
	ref_get(tcp);
	tcp->state = TCP_CLOSED;
	tcp_close(tcp, 0);
	ref_put(tcp);
}

// An answer to an unacceptable acknowledgement.
void tcp_xmit_reset(tcp_connection* tcp, const tcp_header* in) {
	io_buffer* iobuf = io_buffer_alloc(TCP_HEADROOM);
	if (!iobuf)
		return;
	io_buffer_reserve(iobuf, TCP_HEADROOM);
	auto* p = static_cast<uint8_t*>(io_buffer_push(iobuf, TCP_HEADER_LEN));
	tcp_header hdr = {};
	hdr.src = in->dest;
	hdr.dest = in->src;
	hdr.seq = in->ack;
	hdr.ack = in->seq;
	hdr.hlen = (TCP_HEADER_LEN / 4) << 4;
	hdr.flags = TCP_RST | TCP_ACK;
	memcpy(p, &hdr, sizeof(hdr));
	uint16_t csum = tcpip_checksum(p, TCP_HEADER_LEN);
	memcpy(p + offsetof(tcp_header, csum), &csum, sizeof(csum));
	tcpip_transmit(iobuf, &tcp_protocol, nullptr, &tcp->peer, nullptr,
		reinterpret_cast<uint16_t*>(p + offsetof(tcp_header, csum)));
}

// Queues a segment (buffer at its data, header removed); consumes it.
void tcp_rx_enqueue(tcp_connection* tcp, uint32_t seq, uint8_t flags, io_buffer* iobuf) {
	uint32_t len = static_cast<uint32_t>(io_buffer_length(iobuf));
	uint8_t fin = flags & TCP_FIN;
	uint32_t end = seq + len + (fin ? 1 : 0);
	uint32_t window_end = tcp->rcv_ack + tcp->rcv_win;
	if (!seq_before(seq, window_end) || seq_before(end, tcp->rcv_ack) || !(len || fin)) {
		io_buffer_free(iobuf);
		return;
	}
	// What lies past the window is not kept.
	if (seq_after(end, window_end)) {
		uint32_t excess = end - window_end;
		if (fin) {
			fin = 0;
			excess--;
		}
		io_buffer_unput(iobuf, excess);
		end = window_end;
	}
	// Beyond a gap, only what the bounds allow; the next in-order segment
	// is always taken, as it is delivered at once.
	bool in_order = !seq_after(seq, tcp->rcv_ack);
	if (!in_order && (tcp->rx_count >= TCP_RX_QUEUE_MAX_SEGMENTS ||
			  tcp->rx_bytes + iob_footprint(iobuf) > TCP_RX_QUEUE_MAX_BYTES)) {
		io_buffer_free(iobuf);
		return;
	}
	tcp_rx_record rec = { seq, end, fin };
	memcpy(io_buffer_push(iobuf, sizeof(rec)), &rec, sizeof(rec));

	list_head* before = &tcp->rx_queue;
	list_for_each_entry(queued, &tcp->rx_queue, io_buffer, list) {
		if (seq_after(rx_record(queued).seq, seq)) {
			before = &queued->list;
			break;
		}
	}
	list_insert_between(&iobuf->list, before->prev, before);
	tcp->rx_count++;
	tcp->rx_bytes += iob_footprint(iobuf);
}

void tcp_rx_deliver(tcp_connection* tcp) {
	while (!list_empty(&tcp->rx_queue)) {
		io_buffer* iobuf = list_first_entry(&tcp->rx_queue, io_buffer, list);
		tcp_rx_record rec = rx_record(iobuf);
		if (seq_after(rec.seq, tcp->rcv_ack))
			break;
		rx_unlink(tcp, iobuf);
		io_buffer_pull(iobuf, sizeof(rec));
		uint32_t already = tcp->rcv_ack - rec.seq;
		uint32_t len = static_cast<uint32_t>(io_buffer_length(iobuf));
		if (already < len) {
			io_buffer_pull(iobuf, already);
			tcp_rx_seq(tcp, len - already);
			transfer_deliver_buffer(&tcp->xfer, iobuf);
		} else {
			io_buffer_free(iobuf);
		}
		// The FIN is the byte just before the record's end.
		if ((rec.flags & TCP_FIN) && rec.end - 1 == tcp->rcv_ack) {
			tcp_rx_seq(tcp, 1);
			tcp->state |= tcp_state_rcvd(TCP_FIN);
			tcp_close(tcp, 0);
		}
	}
}

struct tcp_options {
	bool ws;
	uint8_t ws_shift;
	bool sack_permitted;
	bool ts;
	uint32_t tsval;
};

// Every option must lie inside the header.
int tcp_parse_options(const uint8_t* opt, size_t len, tcp_options* out) {
	const uint8_t* end = opt + len;
	while (opt < end) {
		uint8_t kind = opt[0];
		if (kind == TCP_OPTION_END)
			break;
		if (kind == TCP_OPTION_NOP) {
			opt++;
			continue;
		}
		size_t min = kind == TCP_OPTION_WS ? 3 : kind == TCP_OPTION_TS ? 10 : 2;
		size_t left = static_cast<size_t>(end - opt);
		if (left < 2 || opt[1] < min || opt[1] > left)
			return ERR(EINVAL);
		switch (kind) {
		case TCP_OPTION_WS:
			out->ws = true;
			out->ws_shift = opt[2];
			break;
		case TCP_OPTION_SACK_PERMITTED:
			out->sack_permitted = true;
			break;
		case TCP_OPTION_TS:
			out->ts = true;
			out->tsval = get32(opt + 2);
			break;
		default:
			break;
		}
		opt += opt[1];
	}
	return 0;
}

// The peer's SYN: its sequence number and its options, replacing what an
// earlier SYN set (see tcp_rx).
void tcp_rx_syn(tcp_connection* tcp, uint32_t seq, const tcp_options* opts) {
	tcp->rcv_ack = seq;
	tcp->flags &= ~(TCP_TS_ENABLED | TCP_SACK_ENABLED);
	tcp->snd_win_scale = 0;
	tcp->rcv_win_scale = 0;
	if (opts->ts) {
		tcp->flags |= TCP_TS_ENABLED;
		tcp->ts_recent = opts->tsval;
	}
	if (opts->sack_permitted)
		tcp->flags |= TCP_SACK_ENABLED;
	if (opts->ws) {
		tcp->snd_win_scale = opts->ws_shift > TCP_MAX_WINDOW_SCALE ? TCP_MAX_WINDOW_SCALE : opts->ws_shift;
		tcp->rcv_win_scale = TCP_RX_WINDOW_SCALE;
	}
	tcp_rx_seq(tcp, 1);
	tcp->state |= tcp_state_rcvd(TCP_SYN) | tcp_state_sent(TCP_ACK);
}

// Whether a segment of len sequence numbers (data, SYN and FIN) from seq
// lies at least partly in the receive window.
bool tcp_rx_in_window(const tcp_connection* tcp, uint32_t seq, uint32_t len) {
	uint32_t win = tcp->rcv_win;
	if (!len)
		return win ? seq - tcp->rcv_ack < win : seq == tcp->rcv_ack;
	return win && (seq - tcp->rcv_ack < win || seq + len - 1 - tcp->rcv_ack < win);
}

// An acknowledgement at most a send window older than snd_seq may be a
// late duplicate; anything older, or beyond what was sent, is not the
// peer's.
bool tcp_ack_plausible(const tcp_connection* tcp, uint32_t ack) {
	if (seq_after(ack, tcp->snd_seq + tcp->snd_sent))
		return false;
	return !seq_before(ack, tcp->snd_seq) || tcp->snd_seq - ack <= tcp->snd_win_max;
}

// Owes the peer an ACK of where the stream really is, sent at the next
// step: the answer to a segment that does not fit it.  Only the true
// peer, which sees it, can act on it.
void tcp_challenge_ack(tcp_connection* tcp) {
	tcp->flags |= TCP_ACK_PENDING;
	process_schedule(&tcp->process);
}

// The checks run in the order a synchronised connection must apply them:
// the sequence number against the window first, then RST, SYN and the
// acknowledgement, and only then the data.  Before the peer's SYN, only
// a SYN or a reset that acknowledges ours moves the connection on.
int tcp_rx(io_buffer* iobuf, net_device*, socket_address* st_src, socket_address*, uint16_t pshdr_csum) {
	size_t len = io_buffer_length(iobuf);
	if (len < TCP_HEADER_LEN) {
		io_buffer_free(iobuf);
		return ERR(EINVAL);
	}
	tcp_header hdr;
	memcpy(&hdr, iobuf->data, sizeof(hdr));
	size_t hlen = (hdr.hlen >> 4) * 4u;
	if (hlen < TCP_HEADER_LEN || hlen > len ||
	    tcpip_continue_checksum(pshdr_csum, iobuf->data, len) != 0) {
		io_buffer_free(iobuf);
		return ERR(EINVAL);
	}
	tcp_connection* tcp = tcp_find(ntohs(hdr.dest), st_src, hdr.src);
	tcp_options opts = {};
	if (tcp_parse_options(static_cast<const uint8_t*>(iobuf->data) + TCP_HEADER_LEN, hlen - TCP_HEADER_LEN,
		    &opts) != 0) {
		io_buffer_free(iobuf);
		return ERR(EINVAL);
	}
	if (!tcp) {
		io_buffer_free(iobuf);
		return ERR(ENOTCONN);
	}

	ref_get(tcp);
	int rc = 0;
	// Our own send window, as the user sees it: its opening is what the
	// user waits for.
	size_t old_window = tcp_xfer_window(tcp);
	uint32_t seq = ntohl(hdr.seq);
	uint32_t ack = ntohl(hdr.ack);
	uint8_t flags = hdr.flags;
	// A SYN's window is never scaled.
	uint32_t window = uint32_t{ntohs(hdr.win)} << ((flags & TCP_SYN) ? 0 : tcp->snd_win_scale);
	uint32_t data_len = static_cast<uint32_t>(len - hlen);
	uint32_t ack_len = ack - tcp->snd_seq;
	bool ack_ours = (flags & TCP_ACK) && ack_len && ack_len <= tcp->snd_sent;
	uint32_t start_seq;

	// Our SYN unanswered, or answered only by a bare SYN (a simultaneous
	// open, or one spoofed by someone who knows only our port): a SYN
	// that acknowledges ours comes from whoever saw it, and its sequence
	// number is the one taken.
	if (!(tcp->state & tcp_state_rcvd(TCP_SYN)) ||
	    (!(tcp->state & tcp_state_acked(TCP_SYN)) && (flags & TCP_SYN) && ack_ours && !(flags & TCP_RST))) {
		if ((flags & TCP_ACK) && !ack_ours) {
			// Never a reset for a reset.
			if (!(flags & TCP_RST))
				tcp_xmit_reset(tcp, &hdr);
			rc = ERR(EINVAL);
			goto drop;
		}
		if (flags & TCP_RST) {
			if (ack_ours)
				goto reset;
			goto drop;
		}
		if (!(flags & TCP_SYN))
			goto drop;
		tcp_rx_syn(tcp, seq, &opts);
		// Without an acknowledgement of ours, nothing of it is taken
		// but the SYN: its data would be the peer's word alone.
		if (!ack_ours)
			goto drop;
		tcp_rx_ack(tcp, ack, window);
		seq++;
	} else {
		uint32_t seg_len = data_len + ((flags & TCP_SYN) ? 1 : 0) + ((flags & TCP_FIN) ? 1 : 0);
		if (!tcp_rx_in_window(tcp, seq, seg_len)) {
			// A reset outside the window is dropped unanswered.
			if (!(flags & TCP_RST))
				tcp_challenge_ack(tcp);
			// The peer's FIN again, its ACK lost: the linger starts over.
			if ((flags & TCP_FIN) && seq + seg_len == tcp->rcv_ack && tcp_time_wait(tcp->state) &&
			    !list_empty(&tcp->list))
				retry_timer_start_fixed(&tcp->wait, TCP_TIME_WAIT_TICKS);
			goto drop;
		}
		if (flags & TCP_RST) {
			// Only exactly where the stream stands: elsewhere in the
			// window it could be a guess.
			if (seq == tcp->rcv_ack)
				goto reset;
			tcp_challenge_ack(tcp);
			goto drop;
		}
		// A SYN again (a retransmitted SYN-ACK, or forged): it changes
		// nothing, and an ACK tells the peer where the stream stands.
		if (flags & TCP_SYN) {
			tcp_challenge_ack(tcp);
			goto drop;
		}
		if (!(flags & TCP_ACK))
			goto drop;
		if (!(tcp->state & tcp_state_acked(TCP_SYN))) {
			// Our SYN still unacknowledged: this must acknowledge it.
			if (!ack_ours) {
				tcp_xmit_reset(tcp, &hdr);
				rc = ERR(EINVAL);
				goto drop;
			}
			tcp_rx_ack(tcp, ack, window);
		} else if (!tcp_ack_plausible(tcp, ack)) {
			tcp_challenge_ack(tcp);
			goto drop;
		} else {
			tcp_rx_ack(tcp, ack, window);
		}
		if (opts.ts)
			tcp->ts_recent = opts.tsval;
		if (seq != tcp->rcv_ack)
			tcp->flags |= TCP_ACK_PENDING;
	}

	start_seq = seq;
	io_buffer_pull(iobuf, hlen);
	// Data only into an open stream, never past the peer's FIN.
	if (tcp_established(tcp->state) && !(tcp->state & tcp_state_rcvd(TCP_FIN)))
		tcp_rx_enqueue(tcp, seq, flags, iobuf);
	else
		io_buffer_free(iobuf);
	tcp_rx_deliver(tcp);

	if (list_empty(&tcp->rx_queue))
		process_schedule(&tcp->process);
	else if (!retry_timer_running(&tcp->timer))
		tcp_transmit_sack(tcp, start_seq);
	if (tcp_time_wait(tcp->state) && !list_empty(&tcp->list))
		retry_timer_start_fixed(&tcp->wait, TCP_TIME_WAIT_TICKS);
	if (tcp_xfer_window(tcp) != old_window)
		transfer_window_changed(&tcp->xfer);
	goto done;

reset:
	io_buffer_free(iobuf);
	tcp->state = TCP_CLOSED;
	tcp_close(tcp, ERR(ECONNRESET));
	rc = ERR(ECONNRESET);
	goto done;
drop:
	io_buffer_free(iobuf);
done:
	ref_put(tcp);
	return rc;
}

int tcp_xfer_deliver(tcp_connection* tcp, io_buffer* iobuf, const transfer_metadata*) {
	// An empty buffer would hold the window shut for ever.
	if (!io_buffer_length(iobuf)) {
		io_buffer_free(iobuf);
		return 0;
	}
	list_push_back(&iobuf->list, &tcp->tx_queue);
	pending_begin(&tcp->pending_data);
	tcp_transmit(tcp);
	return 0;
}

size_t tcp_xfer_window(tcp_connection* tcp) {
	if (!list_empty(&tcp->tx_queue) || !tcp_established(tcp->state) ||
	    (tcp->state & tcp_state_sent(TCP_FIN)))
		return 0;
	// Behind a closed window one buffer is still taken, and probed for.
	if (!tcp->snd_win)
		return TCP_MAX_SEGMENT;
	return tcp->snd_win < TCP_MAX_SEGMENT ? tcp->snd_win : TCP_MAX_SEGMENT;
}

int tcp_xfer_progress(tcp_connection* tcp, job_progress* progress) {
	if (!tcp_established(tcp->state))
		strcpy(progress->message, "connecting");
	return 0;
}

void tcp_xfer_close(tcp_connection* tcp, int rc) {
	ref_get(tcp);
	tcp_close(tcp, rc);
	tcp_transmit(tcp);
	ref_put(tcp);
}

constexpr interface_operation tcp_xfer_ops[] = {
	INTF_OP(transfer_deliver, tcp_connection, tcp_xfer_deliver),
	INTF_OP(transfer_window, tcp_connection, tcp_xfer_window),
	INTF_OP(job_query_progress, tcp_connection, tcp_xfer_progress),
	INTF_OP(interface_close, tcp_connection, tcp_xfer_close),
};
constinit const interface_descriptor tcp_xfer_desc = INTF_DESC(tcp_connection, xfer, tcp_xfer_ops);
constinit const process_descriptor tcp_process_desc = PROC_DESC_ONCE(tcp_connection, process, tcp_xmit);

TABLE_ENTRY(transport_protocols, TRANSPORT_KEY_TCP) transport_protocol tcp_protocol = {
	.name = "TCP",
	.rx = tcp_rx,
	.zero_csum = 0,
	.tcpip_proto = 6,
};

TABLE_ENTRY(socket_openers, SOCKET_OPENER_KEY_STREAM) socket_opener tcp_socket_opener = {
	.semantics = SOCKET_STREAM,
	.reserved = 0,
	.open = tcp_open,
};

int tcp_open_uri(object_interface* xfer, uri* u) {
	if (!u->host)
		return ERR(EINVAL);
	socket_address peer = {};
	peer.port = socket_port_from_host(static_cast<uint16_t>(uri_port_or_default(u, 0)));
	return transfer_open_named_socket(xfer, SOCKET_STREAM, &peer, u->host, nullptr);
}

TABLE_ENTRY(uri_openers, URI_OPENER_KEY_TCP) uri_opener tcp_uri_opener = {
	.scheme = "tcp",
	.open = tcp_open_uri,
};

TABLE_ENTRY(cache_discarders, DISCARD_KEY_TCP) cache_discarder tcp_discarder = { tcp_discard, 0 };

TABLE_ENTRY(startup_steps, STARTUP_KEY_TCP) startup_step tcp_startup_step = {
	.name = "tcp",
	.startup = nullptr,
	.shutdown = tcp_shutdown,
};

} // namespace

int tcp_open(object_interface* xfer, socket_address* peer, socket_address* local) {
	auto* tcp = static_cast<tcp_connection*>(malloc_zeroed(sizeof(tcp_connection)));
	if (!tcp)
		return ERR(ENOMEM);
	tcp->refcnt = refcount REFCOUNT_INIT(nullptr);
	list_init(&tcp->list);
	interface_init(&tcp->xfer, &tcp_xfer_desc, &tcp->refcnt);
	process_init_stopped(&tcp->process, &tcp_process_desc, &tcp->refcnt);
	retry_timer_init(&tcp->timer, tcp_expired, &tcp->refcnt);
	retry_timer_init(&tcp->keepalive, tcp_keepalive_expired, &tcp->refcnt);
	retry_timer_init(&tcp->wait, tcp_wait_expired, &tcp->refcnt);
	list_init(&tcp->tx_queue);
	list_init(&tcp->rx_queue);
	tcp->state = TCP_SYN_SENT;
	tcp->snd_seq = net_random();
	tcp->peer = *peer;

	int rc;
	size_t mtu = tcpip_mtu(peer);
	if (mtu <= 20) {
		rc = ERR(ENETUNREACH);
		goto err;
	}
	tcp->mss = static_cast<uint32_t>(mtu - 20 > 0xffff ? 0xffff : mtu - 20);
	rc = tcpip_bind(local, tcp_port_available);
	if (rc < 0)
		goto err;
	tcp->local_port = static_cast<uint32_t>(rc);

	retry_timer_start_fixed(&tcp->timer, 0);
	pending_begin(&tcp->pending_flags);
	interface_plug_both(&tcp->xfer, xfer);
	// The list holds the creation reference.
	list_push_front(&tcp->list, &tcp_connections);
	return 0;
err:
	ref_put(tcp);
	return rc;
}

void tcp_shutdown(int) {
again:
	list_for_each_entry(tcp, &tcp_connections, tcp_connection, list) {
		if (!(tcp->flags & TCP_XFER_CLOSED)) {
			tcp_close(tcp, ERR(ECANCELED));
			goto again;
		}
	}
	uint64_t start = timer_ticks();
	for (;;) {
		bool busy = false;
		list_for_each_entry(tcp, &tcp_connections, tcp_connection, list) {
			if (!tcp_time_wait(tcp->state) || process_running(&tcp->process))
				busy = true;
		}
		if (!busy || timer_ticks() - start > TCP_SHUTDOWN_TICKS)
			break;
		scheduler_step();
	}
	while (!list_empty(&tcp_connections)) {
		tcp_connection* tcp = list_first_entry(&tcp_connections, tcp_connection, list);
		tcp->state = TCP_CLOSED;
		tcp_close(tcp, ERR(ECANCELED));
	}
}

unsigned int tcp_discard() {
	unsigned int count = 0;
	list_for_each_entry(tcp, &tcp_connections, tcp_connection, list) {
		if (list_empty(&tcp->rx_queue))
			continue;
		io_buffer* iobuf = list_last_entry(&tcp->rx_queue, io_buffer, list);
		rx_unlink(tcp, iobuf);
		io_buffer_free(iobuf);
		count++;
	}
	return count;
}

} // namespace nimb
