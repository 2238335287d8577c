// The InfiniBand core (see the header).
#include "net/infiniband/infiniband.h"

#include "core/device.h"
#include "core/format.h"
#include "core/heap.h"
#include "core/process.h"
#include "core/prng.h"
#include "core/string.h"
#include "net/infiniband/ib_mi.h"
#include "net/infiniband/ib_sa.h"
#include "net/infiniband/ib_sma.h"

namespace nimb {

// Links the users of InfiniBand ports to the adapter drivers' operation tables. Registered ports
// sit on one list and open ports on another, which the permanent process polls. The first open
// starts the adapter and its two management channels, and the last close stops them. Polling leads
// the driver to report finished buffers through ib_qp_send_done and ib_qp_recv_done, which call
// the completion queue's handlers, and empty receive slots are then refilled. Completion queues
// and queue pairs are linked into their lists before the driver creates them and unlinked again if
// it fails.
FILE_NUMBER(FILENO_infiniband);

TABLE_DEFINE(ib_port_drivers);

namespace {

constinit list_head ib_ports = LIST_HEAD_INIT(ib_ports);
constinit list_head ib_open_ports = LIST_HEAD_INIT(ib_open_ports);
// Supplies both names and indexes, and restarts at zero once no port is registered.
constinit uint32_t ib_port_index_counter = 0;

bool gid_equal(const uint8_t* a, const uint8_t* b) { return memcmp(a, b, IB_GID_LEN) == 0; }

} // namespace

// ---- ports

ib_port* ib_port_alloc(size_t priv_size) {
	// The driver's private area follows the port in the same allocation, so it needs no separate
	// free.
	auto* port = static_cast<ib_port*>(malloc_zeroed(sizeof(ib_port) + priv_size));
	if (!port)
		return nullptr;
	// Heads and nodes start out linked to themselves, which lets them be tested for emptiness or
	// unlinked at any time.
	list_init(&port->list);
	list_init(&port->open_list);
	list_init(&port->cqs);
	list_init(&port->qps);
	list_init(&port->rdma_windows);
	port->port_state = IB_PORT_STATE_DOWN;
	port->lid = 0xffff;
	port->pkey = 0xffff;
	port->driver_priv = port + 1;
	return port;
}

list_head* ib_ports_list() { return &ib_ports; }

// The window is linked, not copied: the caller must keep it in place until ib_rdma_window_close.
void ib_rdma_window_open(ib_port* port, ib_rdma_window* window, const void* start, size_t len) {
	window->start = reinterpret_cast<uintptr_t>(start);
	window->len = len;
	list_push_back(&window->list, &port->rdma_windows);
}

void ib_rdma_window_close(ib_rdma_window* window) {
	list_del(&window->list);
	list_init(&window->list);
}

bool ib_rdma_window_covers(const ib_port* port, uint64_t address, size_t len) {
	// With a window at 0x1000 of length 0x200, address 0x1100 passes with len 0x100 but not 0x101.
	// A range spanning two adjoining windows is not covered.
	list_for_each_entry(window, &port->rdma_windows, ib_rdma_window, list) {
		// Subtractions only: no sum here can wrap.
		if (address >= window->start && address - window->start <= window->len &&
		    len <= window->len - (address - window->start))
			return true;
	}
	return false;
}

int ib_port_register(ib_port* port) {
	// A name set by the driver is kept. The counter is read before it is incremented, so the first
	// port is inf0 with index 1.
	if (!port->name[0])
		snprintf(port->name, sizeof(port->name), "inf%d", static_cast<int>(ib_port_index_counter));
	port->index = ++ib_port_index_counter;
	// This reference belongs to the list and is dropped at unregistration or when a probe fails.
	ref_get(port);
	list_push_back(&port->list, &ib_ports);
	for_each_table_entry(driver, ib_port_drivers) {
		// The driver whose probe failed is not removed itself: if the third fails, the second and
		// then the first are.
		int rc = driver->probe(port);
		if (rc == 0)
			continue;
		// Undo the drivers already probed, newest first.
		for (const ib_port_driver* done = driver; done-- != table_start(ib_port_drivers);)
			done->remove(port);
		list_del(&port->list);
		list_init(&port->list);
		if (list_empty(&ib_ports))
			ib_port_index_counter = 0;
		ref_put(port);
		return rc;
	}
	return 0;
}

void ib_port_unregister(ib_port* port) {
	// Reverse of the probe order, and while the port is still listed, so later drivers are gone
	// before those they may build on.
	for_each_table_entry_reverse(driver, ib_port_drivers)
		driver->remove(port);
	list_del(&port->list);
	list_init(&port->list);
	if (list_empty(&ib_ports))
		ib_port_index_counter = 0;
	ref_put(port);
}

// Searches registered ports, open or not, and returns the match without taking a reference.
ib_port* ib_port_find_by_gid(const uint8_t* gid) {
	list_for_each_entry(port, &ib_ports, ib_port, list) {
		if (gid_equal(port->gid, gid))
			return port;
	}
	return nullptr;
}

ib_port* ib_port_last_opened() {
	// Ports are pushed to the front on opening, so the first entry is the newest.
	return list_empty(&ib_open_ports) ? nullptr : list_first_entry(&ib_open_ports, ib_port, open_list);
}

int ib_port_open(ib_port* port) {
	// Only the first opener does the work; later ones just raise the count and must each close
	// again.
	if (port->open_count++)
		return 0;
	int rc = port->op->open(port);
	if (rc != 0)
		goto err_open;
	if ((rc = ib_mgmt_channel_create(port, IB_QPT_SMI, &port->smi)) != 0)
		goto err_smi;
	if ((rc = ib_sma_start(port, port->smi)) != 0)
		goto err_sma;
	if ((rc = ib_mgmt_channel_create(port, IB_QPT_GSI, &port->gsi)) != 0)
		goto err_gsi;
	// Joins the polled list only once both channels exist, and before the drivers are notified.
	list_push_front(&port->open_list, &ib_open_ports);
	ib_port_notify(port);
	return 0;
// Each label undoes the steps that had succeeded before the failure, latest first.
err_gsi:
	ib_sma_stop(port, port->smi);
err_sma:
	ib_mgmt_channel_destroy(port, port->smi);
	port->smi = nullptr;
err_smi:
	port->op->close(port);
err_open:
	port->open_count = 0;
	return rc;
}

void ib_port_close(ib_port* port) {
	// Closing a port that is not open does nothing, and a count going from 2 to 1 leaves it
	// running.
	if (!port->open_count || --port->open_count)
		return;
	// The count is already zero, so drivers see the port as closed while its channels still exist.
	ib_port_notify(port);
	list_del(&port->open_list);
	list_init(&port->open_list);
	ib_mgmt_channel_destroy(port, port->gsi);
	port->gsi = nullptr;
	ib_path_cache_flush(port);
	ib_sma_stop(port, port->smi);
	ib_mgmt_channel_destroy(port, port->smi);
	port->smi = nullptr;
	port->op->close(port);
	port->port_state = IB_PORT_STATE_DOWN;
}

void ib_port_notify(ib_port* port) {
	// Of a driver's callbacks only notify may be absent; probe and remove are called unchecked.
	for_each_table_entry(driver, ib_port_drivers) {
		if (driver->notify)
			driver->notify(port);
	}
}

void ib_port_link_changed(ib_port* port) { ib_port_notify(port); }

// Zero means active only. The two states on the way up both give EINPROGRESS, told apart by the
// second argument.
int ib_port_link_status(const ib_port* port) {
	switch (port->port_state) {
	case IB_PORT_STATE_ACTIVE: return 0;
	case IB_PORT_STATE_DOWN: return ERR(ENOTCONN);
	case IB_PORT_STATE_INIT: return ERR(EINPROGRESS, 1);
	case IB_PORT_STATE_ARMED: return ERR(EINPROGRESS, 2);
	default: return ERR(EINVAL);
	}
}

int ib_port_set_port_info(ib_port* port, const uint8_t* mad) {
	return port->op->set_port_info ? port->op->set_port_info(port, mad) : ERR(ENOTSUP);
}

int ib_port_set_pkey_table(ib_port* port, const uint8_t* mad) {
	return port->op->set_pkey_table ? port->op->set_pkey_table(port, mad) : ERR(ENOTSUP);
}

void ib_eq_poll(ib_port* port) {
	// Events come first, so a change they report is in place before completions are handled.
	port->op->poll_eq(port);
	list_for_each_entry_safe(cq, tmp, &port->cqs, ib_cqueue, list)
		ib_cq_poll(port, cq);
}

// ---- completion queues

int ib_cq_create(ib_port* port, uint32_t num_cqes, const ib_cqueue_handlers* handlers, ib_cqueue** out) {
	auto* cq = static_cast<ib_cqueue*>(malloc_zeroed(sizeof(ib_cqueue)));
	if (!cq)
		return ERR(ENOMEM);
	cq->port = port;
	list_push_back(&cq->list, &port->cqs);
	cq->num_cqes = num_cqes;
	list_init(&cq->work_queues);
	cq->handlers = handlers;
	// The queue is fully set up and listed by now; on failure it is unlinked and freed, and *out
	// is left untouched.
	int rc = port->op->create_cq(port, cq);
	if (rc != 0) {
		list_del(&cq->list);
		free(cq);
		return rc;
	}
	*out = cq;
	return 0;
}

// Queue pairs using this queue must be destroyed first: their destruction calls its handlers and
// unlinks their work queues from it.
void ib_cq_destroy(ib_port* port, ib_cqueue* cq) {
	port->op->destroy_cq(port, cq);
	list_del(&cq->list);
	free(cq);
}

void ib_cq_poll(ib_port* port, ib_cqueue* cq) {
	port->op->poll_cq(port, cq);
	// Refilling after the poll replaces everything it consumed in one go. Send queues are filled
	// by their users.
	list_for_each_entry_safe(wq, tmp, &cq->work_queues, ib_wqueue, list) {
		if (!wq->is_send)
			ib_qp_replenish_recv(port, wq->qp);
	}
}

// The direction is part of the key because both halves of a queue pair may share one completion
// queue.
ib_wqueue* ib_cq_find_wq(ib_cqueue* cq, unsigned long qpn, int is_send) {
	list_for_each_entry(wq, &cq->work_queues, ib_wqueue, list) {
		if (wq->qp->qpn == qpn && wq->is_send == is_send)
			return wq;
	}
	return nullptr;
}

// ---- queue pairs

namespace {

void wqueue_init(ib_wqueue* wq, ib_qpair* qp, int is_send, ib_cqueue* cq, uint32_t slots, io_buffer** iobufs) {
	wq->qp = qp;
	wq->is_send = is_send;
	wq->cq = cq;
	list_push_back(&wq->list, &cq->work_queues);
	// Starts from a random packet sequence number, cut to the 24 bits such numbers have.
	wq->psn = static_cast<uint32_t>(prng_next()) & 0xffffff;
	wq->num_wqes = slots;
	wq->iobufs = iobufs;
}

} // namespace

int ib_qp_create(ib_port* port, ib_qp_type type, uint32_t send_slots, ib_cqueue* send_cq, uint32_t recv_slots,
	ib_cqueue* recv_cq, const ib_qpair_handlers* handlers, const char* name, ib_qpair** out) {
	// Both slot arrays follow the structure in one block: with 8 send and 16 receive slots it has
	// room for 24 pointers, and the receive array starts at the ninth. The cast keeps the sum from
	// being computed in 32 bits where size_t is wider.
	size_t arrays = (static_cast<size_t>(send_slots) + recv_slots) * sizeof(io_buffer*);
	auto* qp = static_cast<ib_qpair*>(malloc_zeroed(sizeof(ib_qpair) + arrays));
	if (!qp)
		return ERR(ENOMEM);
	auto** send_array = reinterpret_cast<io_buffer**>(qp + 1);
	qp->port = port;
	list_push_back(&qp->list, &port->qps);
	qp->type = type;
	wqueue_init(&qp->send, qp, 1, send_cq, send_slots, send_array);
	wqueue_init(&qp->recv, qp, 0, recv_cq, recv_slots, send_array + send_slots);
	list_init(&qp->mgids);
	qp->handlers = handlers;
	// Only the pointer is kept, so the name must outlive the queue pair.
	qp->name = name;
	int rc = port->op->create_qp(port, qp);
	if (rc != 0) {
		list_del(&qp->send.list);
		list_del(&qp->recv.list);
		list_del(&qp->list);
		free(qp);
		return rc;
	}
	// The management queue pairs are known to peers as 0 and 1, whatever number the driver gave
	// them.
	qp->ext_qpn = type == IB_QPT_SMI ? 0 : type == IB_QPT_GSI ? 1 : qp->qpn;
	*out = qp;
	return 0;
}

int ib_qp_modify(ib_port* port, ib_qpair* qp) { return port->op->modify_qp(port, qp); }

void ib_qp_destroy(ib_port* port, ib_qpair* qp) {
	// The driver lets go first; only then can the buffers left in the slots be cancelled without
	// it completing them too.
	port->op->destroy_qp(port, qp);
	for (uint32_t i = 0; i < qp->send.num_wqes; i++) {
		if (io_buffer* iobuf = qp->send.iobufs[i]) {
			// The slot is emptied before the handler runs, as the buffer may be freed there.
			qp->send.iobufs[i] = nullptr;
			ib_qp_send_done(port, qp, iobuf, ERR(ECANCELED));
		}
	}
	for (uint32_t i = 0; i < qp->recv.num_wqes; i++) {
		if (io_buffer* iobuf = qp->recv.iobufs[i]) {
			qp->recv.iobufs[i] = nullptr;
			// A cancelled receive has no addresses, so handlers must check rc before using dest or
			// source.
			ib_qp_recv_done(port, qp, nullptr, nullptr, iobuf, ERR(ECANCELED));
		}
	}
	// Attachments the owner left behind go with the queue pair.
	list_for_each_entry_safe(mgid, tmp, &qp->mgids, ib_mcast_gid, list) {
		list_del(&mgid->list);
		free(mgid);
	}
	list_del(&qp->send.list);
	list_del(&qp->recv.list);
	list_del(&qp->list);
	free(qp);
}

ib_qpair* ib_qp_find_by_qpn(ib_port* port, unsigned long qpn) {
	list_for_each_entry(qp, &port->qps, ib_qpair, list) {
		// Accepts either number, so a management queue pair is found by its driver number and by 0
		// or 1.
		if (qp->qpn == qpn || qp->ext_qpn == qpn)
			return qp;
	}
	return nullptr;
}

ib_qpair* ib_qp_find_by_mgid(ib_port* port, const uint8_t* gid) {
	list_for_each_entry(qp, &port->qps, ib_qpair, list) {
		list_for_each_entry(mgid, &qp->mgids, ib_mcast_gid, list) {
			if (gid_equal(mgid->gid, gid))
				return qp;
		}
	}
	return nullptr;
}

// ---- posting and completion

int ib_qp_post_send(ib_port* port, ib_qpair* qp, const ib_path_address* dest, io_buffer* iobuf) {
	if (qp->send.fill >= qp->send.num_wqes)
		return ERR(ENOBUFS);
	// A null dest means the queue pair's own address vector. The defaults go into a copy, leaving
	// the caller's address unchanged; a zero key or rate counts as not given.
	ib_path_address address = dest ? *dest : qp->av;
	if (!address.qkey)
		address.qkey = qp->qkey;
	if (!address.rate)
		address.rate = IB_RATE_2_5;
	int rc = port->op->post_send(port, qp, &address, iobuf);
	if (rc != 0)
		return rc;
	// Counted only once the driver has accepted the buffer; on any error it still belongs to the
	// caller.
	qp->send.fill++;
	return 0;
}

int ib_qp_post_recv(ib_port* port, ib_qpair* qp, io_buffer* iobuf) {
	// Refuses a buffer too small for the largest payload before the driver sees it.
	if (io_buffer_tailroom(iobuf) < IB_MAX_PAYLOAD)
		return ERR(EINVAL);
	if (qp->recv.fill >= qp->recv.num_wqes)
		return ERR(ENOBUFS);
	int rc = port->op->post_recv(port, qp, iobuf);
	if (rc != 0)
		return rc;
	qp->recv.fill++;
	return 0;
}

void ib_qp_send_done(ib_port* port, ib_qpair* qp, io_buffer* iobuf, int rc) {
	const ib_cqueue_handlers* handlers = qp->send.cq->handlers;
	// A handler takes over the buffer; without one it is freed here.
	if (handlers && handlers->send_done)
		handlers->send_done(port, qp, iobuf, rc);
	else
		io_buffer_free(iobuf);
	// The count drops after the handler, so a send posted from inside it still finds the finished
	// slot counted: a queue at 4 of 4 answers ENOBUFS.
	qp->send.fill--;
}

void ib_qp_recv_done(ib_port* port, ib_qpair* qp, const ib_path_address* dest, const ib_path_address* source,
	io_buffer* iobuf, int rc) {
	const ib_cqueue_handlers* handlers = qp->recv.cq->handlers;
	if (handlers && handlers->recv_done)
		handlers->recv_done(port, qp, dest, source, iobuf, rc);
	else
		io_buffer_free(iobuf);
	qp->recv.fill--;
}

void ib_qp_replenish_recv(ib_port* port, ib_qpair* qp) {
	// Ends when the queue is full or at the first failure; a shortage is made up at a later poll.
	// A queue pair with receive slots must have handlers, since alloc_iob is called unchecked.
	while (qp->recv.fill < qp->recv.num_wqes) {
		io_buffer* iobuf = qp->handlers->alloc_iob(IB_MAX_PAYLOAD);
		if (!iobuf)
			return;
		if (ib_qp_post_recv(port, qp, iobuf) != 0) {
			// The refused buffer was never handed over, so it is freed here.
			io_buffer_free(iobuf);
			return;
		}
	}
}

// ---- multicast

int ib_mcast_attach(ib_port* port, ib_qpair* qp, const uint8_t* gid) {
	auto* mgid = static_cast<ib_mcast_gid*>(malloc_zeroed(sizeof(ib_mcast_gid)));
	if (!mgid)
		return ERR(ENOMEM);
	memcpy(mgid->gid, gid, IB_GID_LEN);
	// Recorded before the driver is asked, and taken off again if it declines.
	list_push_back(&mgid->list, &qp->mgids);
	int rc = port->op->mcast_attach(port, qp, gid);
	if (rc != 0) {
		list_del(&mgid->list);
		free(mgid);
	}
	return rc;
}

void ib_mcast_detach(ib_port* port, ib_qpair* qp, const uint8_t* gid) {
	port->op->mcast_detach(port, qp, gid);
	list_for_each_entry(mgid, &qp->mgids, ib_mcast_gid, list) {
		if (gid_equal(mgid->gid, gid)) {
			// Removes one record per call, so a GID attached twice keeps its second. Returning at
			// once keeps the walk off the freed entry.
			list_del(&mgid->list);
			free(mgid);
			return;
		}
	}
}

// ---- the poller

namespace {

void ib_step() {
	// The next port is fetched before the current one is polled.
	list_for_each_entry_safe(port, tmp, &ib_open_ports, ib_port, open_list)
		ib_eq_poll(port);
}

PERMANENT_PROCESS(ib_process, PROCESS_KEY_IB, ib_step);

} // namespace

// ---- status

namespace {

// Reads a big-endian word: bytes 12 34 56 78 give 0x12345678. The casts keep a high first byte
// from being shifted into an int's sign bit.
unsigned int be32_at(const uint8_t* p) {
	return static_cast<unsigned int>(p[0]) << 24 | static_cast<unsigned int>(p[1]) << 16 |
		static_cast<unsigned int>(p[2]) << 8 | p[3];
}

} // namespace

void ib_port_print_status(const ib_port* port) {
	const char* driver = port->dev ? port->dev->driver_name : nullptr;
	const char* device_name = port->dev ? port->dev->name : nullptr;
	printf("%s: %08x:%08x using %s on %s port %d (%s)\n", port->name, be32_at(port->gid + 8),
		be32_at(port->gid + 12), driver, device_name, static_cast<int>(port->port),
		port->open_count ? "open" : "closed");
	// The LID and subnet prefix are shown only for an active link; otherwise the raw state number
	// is.
	if (port->port_state == IB_PORT_STATE_ACTIVE)
		printf("  [Link:up LID %d prefix %08x:%08x]\n", static_cast<int>(port->lid), be32_at(port->gid),
			be32_at(port->gid + 4));
	else
		printf("  [Link:down, port state %d]\n", static_cast<int>(port->port_state));
	list_for_each_entry(qp, &port->qps, ib_qpair, list) {
		// Each direction shows buffers posted against slots available, with the driver's own queue
		// pair number.
		printf("  QPN %#lx send %d/%d recv %d/%d %s\n", qp->qpn, static_cast<int>(qp->send.fill),
			static_cast<int>(qp->send.num_wqes), static_cast<int>(qp->recv.fill),
			static_cast<int>(qp->recv.num_wqes), qp->name);
	}
}

} // namespace nimb
