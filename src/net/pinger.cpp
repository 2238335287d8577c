/*
 * Sends numbered, patterned echo requests, one per timer run-out, and reports replies and
 * time-outs through a callback. Once the named socket can send, a window change starts the timer
 * with no delay; from then on pinger_expired reports an unanswered request, counts down, rearms
 * the timer and sends the next one. pinger_deliver judges replies and may end the job early. A
 * close on either interface ends both through pinger_close.
 */
#include "net/pinger.h"

#include "core/errno.h"
#include "core/heap.h"
#include "core/job.h"
#include "core/retry.h"
#include "core/resolv.h"
#include "core/socket.h"
#include "core/xfer.h"

namespace nimb {

FILE_NUMBER(FILENO_pinger);

namespace {

struct pinger {
	refcount refcnt;
	object_interface job;
	object_interface xfer;
	// Fixed time-outs only: each run-out sends the next request.
	retry_timer timer;
	uint64_t timeout;
	size_t len;
	uint16_t sequence;
	// Set while the latest request is unanswered; only then does a run-out report a time-out.
	uint32_t pending;
	// 0: unlimited; a count n is kept as n + 1.
	uint32_t remaining;
	// ETIMEDOUT until a good reply.
	int rc;
	pinger_callback callback;
};

uint8_t pinger_pattern(size_t index) { return static_cast<uint8_t>(index); }

void pinger_close(pinger* p, int rc) {
	retry_timer_stop(&p->timer);
	interface_shutdown_many(rc, &p->xfer, &p->job, nullptr);
}

void pinger_expired(retry_timer* timer, int) {
	pinger* p = container_of(timer, pinger, timer);

	if (p->pending && p->callback)
		p->callback(nullptr, p->sequence, 0, ERR(ETIMEDOUT));
	// With a count of 1, remaining starts at 2: the first run-out makes it 1 and sends, the second
	// makes it 0 and closes, with success if a good reply ever came. Zero skips the countdown.
	if (p->remaining && !--p->remaining) {
		pinger_close(p, p->rc);
		return;
	}

	p->sequence++;
	// Timer and pending are set before the send, so a failed allocation still ends in a reported
	// time-out and a reply arriving during the send can clear pending.
	retry_timer_start_fixed(&p->timer, p->timeout);
	p->pending = 1;

	io_buffer* iobuf = transfer_alloc_buffer(&p->xfer, p->len);
	if (!iobuf)
		return;
	auto* data = static_cast<uint8_t*>(io_buffer_put(iobuf, p->len));
	for (size_t i = 0; i < p->len; i++)
		data[i] = pinger_pattern(i);
	transfer_metadata meta = {};
	meta.flags = TRANSFER_FLAG_ABSOLUTE;
	meta.offset = p->sequence;
	// A request that cannot go out shows as its time-out.
	transfer_deliver(&p->xfer, iobuf, &meta);
}

int pinger_deliver(pinger* p, io_buffer* iobuf, const transfer_metadata* meta) {
	size_t len = io_buffer_length(iobuf);
	auto sequence = static_cast<unsigned int>(meta->offset);
	bool terminate = false;
	int rc;

	if (sequence == p->sequence)
		p->pending = 0;

	const auto* data = static_cast<const uint8_t*>(iobuf->data);
	bool pattern_ok = true;
	if (len == p->len) {
		for (size_t i = 0; i < len; i++) {
			if (data[i] != pinger_pattern(i)) {
				pattern_ok = false;
				break;
			}
		}
	}
	// A reply of wrong length or content ends a counted run at once, while an unlimited one
	// carries on; a wrong sequence, such as a late reply, ends neither.
	if (len != p->len) {
		rc = ERR(EPROTO, 1);
		terminate = p->remaining != 0;
	} else if (!pattern_ok) {
		rc = ERR(EPROTO, 2);
		terminate = p->remaining != 0;
	} else if (sequence != p->sequence) {
		rc = ERR(EPROTO, 3);
	} else {
		rc = 0;
		p->rc = 0;
		// One left means the last request is out, so its good reply ends the job without waiting
		// for the timer.
		terminate = p->remaining == 1;
	}

	io_buffer_free(iobuf);
	if (p->callback)
		p->callback(meta->src, sequence, len, rc);
	if (terminate)
		pinger_close(p, rc);
	return rc;
}

void pinger_window_changed(pinger* p) {
	// The first request goes out once the socket can send.
	if (!retry_timer_running(&p->timer) && transfer_window(&p->xfer) != 0)
		retry_timer_start_fixed(&p->timer, 0);
}

constexpr interface_operation pinger_job_op[] = {
	INTF_OP(interface_close, pinger, pinger_close),
};
constexpr interface_descriptor pinger_job_desc = INTF_DESC(pinger, job, pinger_job_op);

constexpr interface_operation pinger_xfer_op[] = {
	INTF_OP(transfer_deliver, pinger, pinger_deliver),
	INTF_OP(transfer_window_changed, pinger, pinger_window_changed),
	INTF_OP(interface_close, pinger, pinger_close),
};
constexpr interface_descriptor pinger_xfer_desc = INTF_DESC(pinger, xfer, pinger_xfer_op);

} // namespace

int pinger_open(object_interface* job, const char* hostname, uint64_t timeout, size_t len, unsigned int count,
	pinger_callback callback) {
	// Zero would leave no pause between requests.
	if (!timeout)
		return ERR(EINVAL);
	auto* p = static_cast<pinger*>(malloc_zeroed(sizeof(pinger)));
	if (!p)
		return ERR(ENOMEM);
	p->refcnt = refcount REFCOUNT_INIT(nullptr);
	interface_init(&p->job, &pinger_job_desc, &p->refcnt);
	interface_init(&p->xfer, &pinger_xfer_desc, &p->refcnt);
	retry_timer_init(&p->timer, pinger_expired, &p->refcnt);
	p->timeout = timeout;
	p->len = len;
	p->remaining = count ? count + 1 : 0;
	p->rc = ERR(ETIMEDOUT);
	p->callback = callback;

	int rc = transfer_open_named_socket(&p->xfer, SOCKET_ECHO, nullptr, hostname, nullptr);
	if (rc != 0) {
		pinger_close(p, rc);
		ref_put(p);
		return rc;
	}
	interface_plug_both(&p->job, job);
	ref_put(p);
	return 0;
}

} // namespace nimb
