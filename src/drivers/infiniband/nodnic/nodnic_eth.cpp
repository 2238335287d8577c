// The NODNIC Ethernet layer (see the header).  The layers below report
// small statuses; they become error numbers (mlx_status_rc) only where
// they leave this layer, at the net device, InfiniBand and PCI entry
// points.  What the adapter writes back is checked before use: the
// completion queue's size, a received byte count against its buffer, and
// no poll takes more entries than the queue holds.
#include "drivers/infiniband/nodnic/nodnic_eth.h"

#include "core/errno.h"
#include "core/heap.h"
#include "core/iobuf.h"
#include "core/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "drivers/bus/pci.h"
#include "drivers/bus/pci_io.h"
#include "net/ethernet.h"
#include "net/netdevice.h"

namespace nimb {

// Presents each Ethernet port of an adapter as a net device, backed by an InfiniBand-style queue
// pair and completion queue. Probing brings up the device layer, creates a port object for each
// port and registers its net device; removal takes this apart in reverse. Opening builds the
// rings, posts receive buffers and then starts DMA. A sent frame becomes a descriptor and a
// doorbell, and polling matches completions to the buffers held in the work queues and hands them
// back. The port's open and closing flags decide whether sending and interrupt arming are allowed.
FILE_NUMBER(FILENO_nodnic_eth);

namespace {

constexpr uint16_t PORT_MTU = 0x5f2;
constexpr uint32_t DRAIN_ROUNDS = 500000;
constexpr unsigned int DRAIN_DELAY_US = 10;
constexpr uint32_t UAR_CQ_ARM = 0x20;
constexpr size_t UAR_PAGE = 4096;
// Completion queues the host allocates: at most 1 << 15 entries.
constexpr uint64_t MAX_CQ_ENTRIES = 1u << 15;

tarnwick_nodnic_port* port_of_netdev(net_device* netdev) { return static_cast<tarnwick_nodnic_port*>(netdev->priv); }
nodnic_port* nodnic_of(ib_port* ibdev) { return &tarnwick_nodnic_port_of(ibdev)->port; }
nodnic_qp* nodnic_qp_of(ib_qpair* qp) {
	return static_cast<tarnwick_nodnic_qp*>(qp->driver_priv)->nodnic_queue_pair;
}
nodnic_cq* nodnic_cq_of(ib_cqueue* cq) {
	return static_cast<tarnwick_nodnic_cq*>(cq->driver_priv)->nodnic_completion_queue;
}

void put_be32(void* p, uint32_t v) {
	uint32_t be = __builtin_bswap32(v);
	memcpy(p, &be, 4);
}
void put_be64(void* p, uint64_t v) {
	uint64_t be = __builtin_bswap64(v);
	memcpy(p, &be, 8);
}

void unmap_uar(nodnic_device* device) {
	if (device->uar)
		pci_platform_iounmap(device->uar);
	// Clearing the pointer makes a repeated call harmless and tells tarnwick_nodnic_eth_irq that
	// the page is gone.
	device->uar = nullptr;
}

// ---- IB operations

int create_cq_status(ib_port* ibdev, ib_cqueue* cq) {
	tarnwick_nodnic* nodnic = tarnwick_nodnic_of(ibdev);
	nodnic_port* port = nodnic_of(ibdev);
	void* record = nullptr;
	if (mlx_mem_zalloc(nodnic->device.utils, sizeof(tarnwick_nodnic_cq), &record))
		return MLX_OUT_OF_RESOURCES;
	auto* priv = static_cast<tarnwick_nodnic_cq*>(record);
	// The entry size belongs to the adapter family, so the ring is sized through the callback, and
	// the poll loop steps through it with the same callback.
	size_t bytes = cq->num_cqes * nodnic->callbacks->cqe_size();
	int status = nodnic_port_create_cq(port, static_cast<uint32_t>(bytes), &priv->nodnic_completion_queue);
	if (status) {
		NODNIC_PRINT("tarnwick_nodnic_create_cq", "nodnic_port_create_cq failed (Status = %d)\n", status);
		mlx_mem_free(nodnic->device.utils, &record);
		return status;
	}
	// The owner marks are prepared before the queue is used, because tarnwick_nodnic_poll_cq
	// recognizes new entries by them alone.
	nodnic->callbacks->cqe_set_owner(priv->nodnic_completion_queue->buffer, cq->num_cqes);
	// The queue number is needed only for arming through the UAR or the doorbell record; the other
	// way of arming goes through a port register and does not use it.
	if (nodnic->device.uar_cq_arm) {
		uint32_t cqn = 0;
		if ((status = nodnic_port_query(port, NODNIC_PORT_CQN, &cqn))) {
			NODNIC_PRINT("tarnwick_nodnic_create_cq", "failed to query cqn (Status = %d)\n", status);
			nodnic_port_destroy_cq(port, priv->nodnic_completion_queue);
			mlx_mem_free(nodnic->device.utils, &record);
			return status;
		}
		cq->cqn = cqn;
	}
	// The record is attached last, so the failure paths above can free it without leaving a
	// pointer to it in the queue.
	cq->driver_priv = priv;
	return MLX_SUCCESS;
}

int create_qp_status(ib_port* ibdev, ib_qpair* qp) {
	tarnwick_nodnic* nodnic = tarnwick_nodnic_of(ibdev);
	void* record = nullptr;
	if (mlx_mem_zalloc(nodnic->device.utils, sizeof(tarnwick_nodnic_qp), &record))
		return MLX_OUT_OF_RESOURCES;
	auto* priv = static_cast<tarnwick_nodnic_qp*>(record);
	int status = nodnic_port_create_qp(nodnic_of(ibdev), qp->type,
		static_cast<uint32_t>(qp->send.num_wqes * TARNWICK_NODNIC_SEND_WQE), qp->send.num_wqes,
		static_cast<uint32_t>(qp->recv.num_wqes * TARNWICK_NODNIC_RECV_WQE), qp->recv.num_wqes,
		&priv->nodnic_queue_pair);
	if (status) {
		NODNIC_PRINT("tarnwick_nodnic_create_qp", "nodnic_port_create_qp failed (Status = %d)\n", status);
		mlx_mem_free(nodnic->device.utils, &record);
		return status;
	}
	qp->driver_priv = priv;
	return MLX_SUCCESS;
}

int post_send_status(ib_port* ibdev, ib_qpair* qp, const ib_path_address* av, io_buffer* iobuf) {
	tarnwick_nodnic* nodnic = tarnwick_nodnic_of(ibdev);
	nodnic_port* port = nodnic_of(ibdev);
	// The closing flag refuses new sends while tarnwick_nodnic_eth_close drains the old ones;
	// without it the drain could be kept from ending.
	if (!port->dma_on || (port->state & NODNIC_PORT_CLOSING))
		return ERR(ENETDOWN, 1);
	ib_wqueue* wq = &qp->send;
	// The index runs on without wrapping at the ring size, and the mask picks the slot: with 8
	// entries, index 10 is slot 2. This needs a power of two. A buffer still in the slot means
	// that its completion has not been seen, so the ring is full.
	auto slot = static_cast<uint32_t>(wq->next_idx & (wq->num_wqes - 1));
	if (wq->iobufs[slot])
		return ERR(ENOBUFS, 2);
	nodnic_qp* rings = nodnic_qp_of(qp);
	void* wqe = static_cast<uint8_t*>(rings->send.buffer) + slot * TARNWICK_NODNIC_SEND_WQE;
	// The type indexes a table of five builders, so it is checked first; a missing entry means
	// that this adapter does not send on such a queue pair.
	nodnic_send_builder build = qp->type < 5 ? nodnic->callbacks->fill_send_wqe[qp->type] : nullptr;
	if (!build)
		return ERR(ENOTSUP, 3);
	// The descriptor is built before the slot and index change, so when the builder fails the ring
	// is as before and the buffer stays with the caller.
	int status = build(ibdev, qp, av, iobuf, wqe, static_cast<uint32_t>(wq->next_idx));
	if (status)
		return status;
	wq->iobufs[slot] = iobuf;
	wq->next_idx++;
	// The doorbell carries the index after the new descriptor, cut to 16 bits: after index 65535
	// it is rung with 0.
	status = port->send_doorbell(port, &rings->send, static_cast<uint16_t>(wq->next_idx & 0xffff));
	if (nodnic->callbacks->tx_doorbell)
		(void)nodnic->callbacks->tx_doorbell(ibdev, wqe);
	return status;
}

int post_recv_status(ib_port* ibdev, ib_qpair* qp, io_buffer* iobuf) {
	tarnwick_nodnic* nodnic = tarnwick_nodnic_of(ibdev);
	nodnic_port* port = nodnic_of(ibdev);
	ib_wqueue* wq = &qp->recv;
	auto slot = static_cast<uint32_t>(wq->next_idx & (wq->num_wqes - 1));
	// Unlike sending, this does not ask whether DMA is on, because eth_open fills the receive ring
	// before it enables DMA.
	if (wq->iobufs[slot])
		return ERR(ENOBUFS, 4);
	wq->iobufs[slot] = iobuf;
	nodnic_qp* rings = nodnic_qp_of(qp);
	auto* wqe = static_cast<uint8_t*>(rings->receive.buffer) + slot * TARNWICK_NODNIC_RECV_WQE;
	uint64_t bus = 0;
	mlx_dma_map(nodnic->device.utils, iobuf->data, io_buffer_tailroom(iobuf), &bus, nullptr);
	// The descriptor is 16 bytes, big-endian: the room in the buffer, the memory key, then the bus
	// address. A room of 2048 is stored as 00 00 08 00.
	put_be32(wqe, static_cast<uint32_t>(io_buffer_tailroom(iobuf)));
	put_be32(wqe + 4, nodnic->device.lkey);
	put_be64(wqe + 8, bus);
	// The descriptor must be visible in memory before the doorbell announces it, or the adapter
	// could fetch a stale one.
	wmb();
	wq->next_idx++;
	return port->recv_doorbell(port, &rings->receive, static_cast<uint16_t>(wq->next_idx & 0xffff));
}

// Completions name a queue by number and direction, and both have to match because a pair's send
// and receive queues share one list. A queue whose number cannot be read is passed over, and null
// is returned when none fits.
ib_wqueue* find_wq(ib_port* ibdev, ib_cqueue* cq, uint32_t qpn, uint32_t is_send) {
	list_for_each_entry(wq, &cq->work_queues, ib_wqueue, list) {
		if (static_cast<uint32_t>(wq->is_send) != is_send)
			continue;
		nodnic_qp* rings = nodnic_qp_of(wq->qp);
		uint32_t ring_qpn = 0;
		if (nodnic_port_get_qpn(nodnic_of(ibdev), wq->is_send ? &rings->send : &rings->receive, &ring_qpn))
			continue;
		if (ring_qpn == qpn)
			return wq;
	}
	return nullptr;
}

void tarnwick_nodnic_poll_cq(ib_port* ibdev, ib_cqueue* cq) {
	tarnwick_nodnic* nodnic = tarnwick_nodnic_of(ibdev);
	nodnic_cq* ring = nodnic_cq_of(cq);
	size_t entry_size = nodnic->callbacks->cqe_size();
	uint32_t n = cq->num_cqes;
	// Never more entries in one poll than the queue holds, whatever the
	// owner bits say.
	for (uint32_t taken = 0; taken < n; taken++) {
		void* entry = static_cast<uint8_t*>(ring->buffer) + (cq->next_idx & (n - 1)) * entry_size;
		nodnic_cqe_info info = {};
		if (nodnic->callbacks->fill_completion(entry, &info))
			return;
		// The expected owner bit flips on each pass through the ring. With 128 entries, indexes 0
		// to 127 expect 0, 128 to 255 expect 1, and 256 expects 0 again. A mismatch means that the
		// adapter has not written this entry yet, so the poll ends.
		if (info.owner != ((cq->next_idx & n) != 0))
			return;
		// Keeps later reads of the received data from moving ahead of the reads that found the
		// entry complete.
		rmb();
		// The entry counts as used before its queue is looked up, so a completion that matches no
		// queue or buffer is skipped and cannot stall the poll.
		cq->next_idx++;
		int rc = info.is_error ? ERR(EIO, 5) : 0;
		ib_wqueue* wq = find_wq(ibdev, cq, info.qpn, info.is_send);
		if (!wq)
			continue;
		auto slot = static_cast<uint32_t>(info.wqe_counter & (wq->num_wqes - 1));
		io_buffer* iobuf = wq->iobufs[slot];
		if (!iobuf)
			continue;
		// The slot is emptied before the buffer is handed on. That frees it for a new post and
		// makes a repeated completion for the same slot find nothing.
		wq->iobufs[slot] = nullptr;
		if (wq->is_send) {
			ib_qp_send_done(ibdev, wq->qp, iobuf, rc);
			continue;
		}
		if (rc) {
			ib_qp_recv_done(ibdev, wq->qp, nullptr, nullptr, iobuf, rc);
			continue;
		}
		// Compared before the buffer grows, since io_buffer_put would otherwise extend it past its
		// end. The buffer is still handed back, with an error, so it is not lost.
		if (info.byte_count > io_buffer_tailroom(iobuf)) {
			ib_qp_recv_done(ibdev, wq->qp, nullptr, nullptr, iobuf, ERR(EPROTO, 6));
			continue;
		}
		io_buffer_put(iobuf, info.byte_count);
		ib_path_address dest = {};
		dest.qpn = info.qpn;
		// The source stays empty but must be passed, because tarnwick_nodnic_eth_recv_done counts
		// a frame without one as failed.
		ib_path_address source = {};
		ib_qp_recv_done(ibdev, wq->qp, &dest, &source, iobuf, 0);
	}
}

void tarnwick_nodnic_poll_eq(ib_port* ibdev) {
	tarnwick_nodnic* nodnic = tarnwick_nodnic_of(ibdev);
	tarnwick_nodnic_port* tport = tarnwick_nodnic_port_of(ibdev);
	net_device* netdev = tport->netdev;
	// The adapter is asked for the port state just while an open device has no link. Once the link
	// is up, this returns without touching the adapter.
	if (!netdev || !netdev_is_open(netdev) || netdev_link_ok(netdev))
		return;
	uint32_t state = 0;
	int status = nodnic_port_get_state(&tport->port, &state);
	if (status) {
		NODNIC_PRINT("tarnwick_nodnic_poll_eq", "nodnic_port_get_state failed (Status = %d)\n", status);
		return;
	}
	if (state == NODNIC_PORT_STATE_ACTIVE && tport->kind)
		tport->kind->state_change(nodnic, tport, 1);
}

int tarnwick_nodnic_mcast_attach(ib_port* ibdev, ib_qpair* qp, const uint8_t* gid) {
	// Filters are kept for Ethernet queue pairs only; for other types the request succeeds without
	// doing anything.
	if (qp->type != IB_QPT_ETH)
		return 0;
	return mlx_status_rc(nodnic_port_add_mac_filter(nodnic_of(ibdev), gid));
}

void tarnwick_nodnic_mcast_detach(ib_port* ibdev, ib_qpair* qp, const uint8_t* gid) {
	if (qp->type == IB_QPT_ETH)
		(void)nodnic_port_remove_mac_filter(nodnic_of(ibdev), gid);
}

// ---- net device

void tarnwick_nodnic_eth_send_done(ib_port*, ib_qpair* qp, io_buffer* iobuf, int rc) {
	net_device_transmit_complete(static_cast<net_device*>(qp->owner_priv), iobuf, rc);
}

void tarnwick_nodnic_eth_recv_done(ib_port*, ib_qpair* qp, const ib_path_address*, const ib_path_address* source, io_buffer* iobuf,
	int rc) {
	auto* netdev = static_cast<net_device*>(qp->owner_priv);
	if (rc)
		net_device_receive_failed(netdev, iobuf, rc);
	else if (!source)
		net_device_receive_failed(netdev, iobuf, ERR(ENOTTY, 7));
	else
		net_device_receive(netdev, iobuf);
}

constexpr ib_cqueue_handlers tarnwick_nodnic_eth_cq_handlers = { tarnwick_nodnic_eth_send_done,
	tarnwick_nodnic_eth_recv_done };
// Receive buffers for the ring come from this allocator when the queue is replenished.
constexpr ib_qpair_handlers tarnwick_nodnic_eth_qp_handlers = { io_buffer_alloc };

// Undoes what an open did, from the given step down.
enum open_step { OPENED_QP = 1, OPENED_CQ, OPENED_EQ, OPENED_NETWORK, OPENED_DMA };

// Each step includes the ones below it: a failed event queue allocation arrives with OPENED_CQ, so
// just the queue pair and the completion queue are destroyed. DMA is stopped before any ring goes
// away, and the queue pair goes before the completion queue it refers to.
void undo_open(tarnwick_nodnic_port* tport, int done) {
	ib_port* ibdev = tport->ibdev;
	if (done >= OPENED_DMA)
		nodnic_port_disable_dma(&tport->port);
	if (done >= OPENED_NETWORK)
		nodnic_port_close(&tport->port);
	if (done >= OPENED_EQ)
		nodnic_port_free_eq(&tport->port);
	if (done >= OPENED_QP) {
		ib_qp_destroy(ibdev, tport->eth_qp);
		tport->eth_qp = nullptr;
	}
	if (done >= OPENED_CQ) {
		ib_cq_destroy(ibdev, tport->eth_cq);
		tport->eth_cq = nullptr;
	}
}

int eth_open(net_device* netdev) {
	tarnwick_nodnic_port* tport = port_of_netdev(netdev);
	tarnwick_nodnic* nodnic = tarnwick_nodnic_of(tport->ibdev);
	ib_port* ibdev = tport->ibdev;
	nodnic_port* port = &tport->port;
	// Opening an open port succeeds without building a second set of queues. The flag is set early
	// and cleared again on each failure path.
	if (port->state & NODNIC_PORT_OPEN)
		return MLX_SUCCESS;
	port->state |= NODNIC_PORT_OPEN;

	// A queue pair needs a completion queue when it is created, but the adapter is asked for the
	// queue size only afterwards. This empty one stands in until the real one exists, and it must
	// outlive the queue pair's links to it.
	auto* placeholder = static_cast<ib_cqueue*>(malloc_zeroed(sizeof(ib_cqueue)));
	if (!placeholder) {
		port->state &= static_cast<uint8_t>(~NODNIC_PORT_OPEN);
		return MLX_OUT_OF_RESOURCES;
	}
	list_init(&placeholder->work_queues);
	int status = MLX_SUCCESS;
	int done = 0;
	uint64_t cq_size = 0;
	uint32_t qpn = 0, state = 0;

	if (ib_qp_create(ibdev, IB_QPT_ETH, TARNWICK_NODNIC_ETH_WQES, placeholder, TARNWICK_NODNIC_ETH_WQES, placeholder,
		    &tarnwick_nodnic_eth_qp_handlers, netdev->name, &tport->eth_qp)) {
		status = MLX_OUT_OF_RESOURCES;
		goto fail;
	}
	done = OPENED_QP;
	// The completion handlers find the net device through this pointer, so it is set before any
	// buffer is posted.
	tport->eth_qp->owner_priv = netdev;

	if ((status = nodnic_port_get_cq_size(port, &cq_size))) {
		NODNIC_PRINT("tarnwick_nodnic_eth_open", "nodnic_port_get_cq_size failed (Status = %d)\n", status);
		goto fail;
	}
	// A size the adapter gives: as many entries as the queue pair's
	// descriptors need at least, and no more than the host allocates.
	if (cq_size < 2 * TARNWICK_NODNIC_ETH_WQES || cq_size > MAX_CQ_ENTRIES) {
		status = MLX_INVALID_PARAMETER;
		NODNIC_PRINT("tarnwick_nodnic_eth_open", "nodnic_port_get_cq_size failed (Status = %d)\n", status);
		goto fail;
	}
	if (ib_cq_create(ibdev, static_cast<uint32_t>(cq_size), &tarnwick_nodnic_eth_cq_handlers, &tport->eth_cq)) {
		status = MLX_OUT_OF_RESOURCES;
		goto fail;
	}
	// Both work queues move from the placeholder to the new queue.
	{
		ib_wqueue* queues[2] = { &tport->eth_qp->send, &tport->eth_qp->recv };
		for (ib_wqueue* wq : queues) {
			// Polling walks the list of the real queue, so a work queue left on the placeholder
			// would never have its completions matched, and its links would point into freed
			// memory.
			list_del(&wq->list);
			wq->cq = tport->eth_cq;
			list_push_back(&wq->list, &tport->eth_cq->work_queues);
		}
	}
	done = OPENED_CQ;
	// The arming sequence belongs to the completion queue just made, so it starts over with each
	// open.
	tport->arm_sn = 0;

	if ((status = nodnic_port_allocate_eq(port, nodnic->device.log_eq_size))) {
		NODNIC_PRINT("tarnwick_nodnic_eth_open", "nodnic_port_allocate_eq failed (Status = %d)\n", status);
		goto fail;
	}
	done = OPENED_EQ;
	if ((status = nodnic_port_init(port))) {
		NODNIC_PRINT("tarnwick_nodnic_eth_open", "nodnic_port_init failed (Status = %d)\n", status);
		goto fail;
	}
	done = OPENED_NETWORK;
	if ((status = nodnic_port_get_qpn(port, &nodnic_qp_of(tport->eth_qp)->send, &qpn))) {
		NODNIC_PRINT("tarnwick_nodnic_eth_open", "nodnic_port_get_qpn failed (Status = %d)\n", status);
		goto fail;
	}
	tport->eth_qp->qpn = qpn;
	// Receive descriptors are in place before DMA is enabled, so the first frames find buffers
	// waiting.
	ib_qp_replenish_recv(ibdev, tport->eth_qp);
	if ((status = nodnic_port_enable_dma(port))) {
		NODNIC_PRINT("tarnwick_nodnic_eth_open", "nodnic_port_enable_dma failed (Status = %d)\n", status);
		goto fail;
	}
	done = OPENED_DMA;
	if (nodnic->device.promisc_supported && (status = nodnic_port_set_promisc(port, 1))) {
		NODNIC_PRINT("tarnwick_nodnic_eth_open", "nodnic_port_set_promisc failed (Status = %d)\n", status);
		goto fail;
	}
	if ((status = nodnic_port_get_state(port, &state))) {
		NODNIC_PRINT("tarnwick_nodnic_eth_open", "nodnic_port_get_state failed (Status = %d)\n", status);
		goto fail;
	}
	// Reports the first link state either way. If the link is still down, tarnwick_nodnic_poll_eq
	// looks for it coming up.
	tport->kind->state_change(nodnic, tport, state == NODNIC_PORT_STATE_ACTIVE);
	free(placeholder);
	return MLX_SUCCESS;
fail:
	// The queues are destroyed before the placeholder is freed, because after an early failure the
	// queue pair is still linked to it.
	undo_open(tport, done);
	free(placeholder);
	port->state &= static_cast<uint8_t>(~NODNIC_PORT_OPEN);
	return status;
}

int tarnwick_nodnic_eth_open(net_device* netdev) { return mlx_status_rc(eth_open(netdev)); }

void tarnwick_nodnic_eth_close(net_device* netdev) {
	tarnwick_nodnic_port* tport = port_of_netdev(netdev);
	tarnwick_nodnic* nodnic = tarnwick_nodnic_of(tport->ibdev);
	ib_port* ibdev = tport->ibdev;
	nodnic_port* port = &tport->port;
	if (!(port->state & NODNIC_PORT_OPEN))
		return;
	if (nodnic->device.promisc_supported)
		nodnic_port_set_promisc(port, 0);
	// From here sends are refused and interrupts are not armed, while DMA stays on so that frames
	// already queued can complete.
	port->state |= NODNIC_PORT_CLOSING;
	uint32_t budget = DRAIN_ROUNDS;
	list_for_each_entry_safe(cq, tmp, &ibdev->cqs, ib_cqueue, list) {
		uint32_t pending = 0;
		do {
			ib_cq_poll(ibdev, cq);
			pending = 0;
			list_for_each_entry(wq, &cq->work_queues, ib_wqueue, list) {
				// Receive queues are left out of the count: their buffers may wait for frames that
				// never come.
				if (wq->is_send && wq->fill)
					pending++;
			}
			timer_delay_us(DRAIN_DELAY_US);
		} while (pending && budget-- > 0);
	}
	// The adapter has to stop using the rings and buffers before they are destroyed below.
	nodnic_port_disable_dma(port);
	port->state &= static_cast<uint8_t>(~NODNIC_PORT_CLOSING);
	port->state &= static_cast<uint8_t>(~NODNIC_PORT_OPEN);
	tport->kind->state_change(nodnic, tport, 0);
	nodnic_port_close(port);
	ib_qp_destroy(ibdev, tport->eth_qp);
	tport->eth_qp = nullptr;
	ib_cq_destroy(ibdev, tport->eth_cq);
	tport->eth_cq = nullptr;
	nodnic_port_free_eq(port);
}

int tarnwick_nodnic_eth_transmit(net_device* netdev, io_buffer* iobuf) {
	tarnwick_nodnic_port* tport = port_of_netdev(netdev);
	// The send descriptor carries the first bytes of every frame inline.
	if (io_buffer_length(iobuf) < TARNWICK_NODNIC_INLINE_HEADER)
		io_buffer_pad(iobuf, TARNWICK_NODNIC_INLINE_HEADER);
	// Ethernet needs no address vector, so none is passed. The result may already be an error
	// number, which mlx_status_rc leaves alone.
	return mlx_status_rc(ib_qp_post_send(tport->ibdev, tport->eth_qp, nullptr, iobuf));
}

void tarnwick_nodnic_eth_poll(net_device* netdev) { ib_eq_poll(port_of_netdev(netdev)->ibdev); }

// ---- port kind

int tarnwick_nodnic_register_netdev(tarnwick_nodnic* nodnic, tarnwick_nodnic_port* tport) {
	net_device* netdev = ethernet_device_alloc(0);
	if (!netdev)
		return MLX_OUT_OF_RESOURCES;
	tport->netdev = netdev;
	netdev_init(netdev, &tarnwick_nodnic_eth_operations);
	netdev->dev = tport->ibdev->dev;
	// The device is allocated without private space of its own and points at the port record,
	// which port_of_netdev reads back.
	netdev->priv = tport;
	uint32_t high = 0, low = 0;
	int status = nodnic_port_query(&tport->port, NODNIC_PORT_MAC_HIGH, &high);
	if (status) {
		NODNIC_PRINT("tarnwick_nodnic_register_netdev", "failed to query mac high (Status = %d)\n", status);
		goto fail;
	}
	if ((status = nodnic_port_query(&tport->port, NODNIC_PORT_MAC_LOW, &low))) {
		NODNIC_PRINT("tarnwick_nodnic_register_netdev", "failed to query mac low (Status = %d)\n", status);
		goto fail;
	}
	// The address is split over two words: high 0x0000aabb and low 0xccddeeff give
	// aa:bb:cc:dd:ee:ff. The upper half of the first word is ignored.
	netdev->hw_addr[0] = static_cast<uint8_t>(high >> 8);
	netdev->hw_addr[1] = static_cast<uint8_t>(high);
	put_be32(netdev->hw_addr + 2, low);
	if ((status = net_device_register(netdev)))
		goto fail;
	(void)nodnic;
	return MLX_SUCCESS;
fail:
	netdev_put(netdev);
	tport->netdev = nullptr;
	return status;
}

void tarnwick_nodnic_state_change_netdev(tarnwick_nodnic*, tarnwick_nodnic_port* tport, int link_up) {
	if (link_up)
		net_device_link_error(tport->netdev, 0);
	else
		net_device_link_down(tport->netdev);
}

void tarnwick_nodnic_unregister_netdev(tarnwick_nodnic*, tarnwick_nodnic_port* tport) {
	net_device_unregister(tport->netdev);
	// Someone may still hold a reference after this one is dropped. The null operations keep such
	// a holder from calling into a driver whose port record is about to be freed.
	netdev_init(tport->netdev, &null_net_device_operations);
	netdev_put(tport->netdev);
	tport->netdev = nullptr;
}

// ---- probe steps

void release_ports(tarnwick_nodnic* nodnic, int last) {
	// Ports outside the mask or without an object are skipped, so the whole range can be released
	// after a partial setup. A last index of -1 releases nothing.
	for (int i = last; i >= 0; i--) {
		if ((nodnic->port_mask & (1u << i)) && nodnic->ports[i].ibdev) {
			ref_put(nodnic->ports[i].ibdev);
			nodnic->ports[i].ibdev = nullptr;
		}
	}
}

int allocate_infiniband_devices(tarnwick_nodnic* nodnic) {
	for (unsigned int i = 0; i < TARNWICK_NODNIC_PORTS; i++) {
		if (!(nodnic->port_mask & (1u << i)))
			continue;
		ib_port* ibdev = ib_port_alloc(0);
		if (!ibdev) {
			release_ports(nodnic, static_cast<int>(i) - 1);
			NODNIC_PRINT("tarnwick_nodnic_allocate_infiniband_devices",
				"tarnwick_nodnic_allocate_infiniband_devices failed (Status = %d)\n", MLX_OUT_OF_RESOURCES);
			return MLX_OUT_OF_RESOURCES;
		}
		ibdev->op = &tarnwick_nodnic_ib_operations;
		ibdev->dev = &nodnic->pci->dev;
		// Ports are numbered from 1 here, while the array and the mask count from 0.
		ibdev->port = i + 1;
		ibdev->ports = nodnic->device.num_ports;
		ibdev->driver_priv = nodnic;
		nodnic->ports[i].ibdev = ibdev;
	}
	return MLX_SUCCESS;
}

int thin_init_ports(tarnwick_nodnic* nodnic) {
	for (uint8_t i = 0; i < TARNWICK_NODNIC_PORTS; i++) {
		if (!(nodnic->port_mask & (1u << i)))
			continue;
		int status = nodnic_port_priv_init(&nodnic->device, &nodnic->ports[i].port, i);
		if (status) {
			NODNIC_PRINT("tarnwick_nodnic_thin_init_ports", "tarnwick_nodnic_thin_init_ports failed (Status = %d)\n",
				status);
			return status;
		}
	}
	return MLX_SUCCESS;
}

void map_uar(tarnwick_nodnic* nodnic) {
	nodnic_device* device = &nodnic->device;
	// The mapping is optional: each early return leaves the pointer null and probing goes on, and
	// interrupt arming checks for it.
	if (!device->uar_tx_doorbell || nodnic_port_read_uar_offset(&nodnic->ports[0].port))
		return;
	// The page the adapter names must lie inside BAR 0.
	uint64_t length = pci_bar_length(nodnic->pci, 0x10);
	// Written as a subtraction because the sum of offset and page size could wrap. With a BAR of
	// 0x100000 bytes, offset 0xff000 leaves exactly one page and passes, while 0xff001 does not.
	if (device->uar_offset > length || length - device->uar_offset < UAR_PAGE)
		return;
	device->uar_bus = pci_bar_base(nodnic->pci, 0x10) + device->uar_offset;
	device->uar = static_cast<uint8_t*>(pci_platform_ioremap(nodnic->pci, device->uar_bus, UAR_PAGE));
}

int set_ports_type(tarnwick_nodnic* nodnic) {
	for (unsigned int i = 0; i < TARNWICK_NODNIC_PORTS; i++) {
		if (!(nodnic->port_mask & (1u << i)))
			continue;
		uint32_t type = 0;
		int status = nodnic_port_get_type(&nodnic->ports[i].port, &type);
		if (status) {
			NODNIC_PRINT("tarnwick_nodnic_set_ports_type", "nodnic_port_get_type failed (Status = %d)\n", status);
			return status;
		}
		// One port of another type fails the whole probe. The kind is set here because
		// registration, state changes and removal all call through it.
		if (type != NODNIC_PORT_TYPE_ETH)
			return MLX_UNSUPPORTED;
		nodnic->ports[i].kind = &tarnwick_nodnic_eth_port_kind;
	}
	return MLX_SUCCESS;
}

void unregister_ports(tarnwick_nodnic* nodnic, int last) {
	for (int i = last; i >= 0; i--) {
		if (nodnic->port_mask & (1u << i))
			nodnic->ports[i].kind->unregister_dev(nodnic, &nodnic->ports[i]);
	}
}

int ports_register_dev(tarnwick_nodnic* nodnic) {
	for (unsigned int i = 0; i < TARNWICK_NODNIC_PORTS; i++) {
		if (!(nodnic->port_mask & (1u << i)))
			continue;
		int status = nodnic->ports[i].kind->register_dev(nodnic, &nodnic->ports[i]);
		if (status) {
			NODNIC_PRINT("tarnwick_nodnic_ports_register_dev", "port register_dev failed (Status = %d)\n", status);
			// The failing port has cleaned up after itself, so the rollback begins at the one
			// before it.
			unregister_ports(nodnic, static_cast<int>(i) - 1);
			return status;
		}
	}
	return MLX_SUCCESS;
}

// Each step relies on the ones before it, and the labels at the end undo them in reverse, so a new
// step needs its place in both. The result may be a small status or an error number, which the
// caller converts.
int probe(pci_device* pci, const nodnic_adapter_callbacks* callbacks) {
	if (!pci || !callbacks)
		return ERR(EINVAL, 8);
	void* record = nullptr;
	if (mlx_mem_zalloc(nullptr, sizeof(tarnwick_nodnic), &record))
		return MLX_OUT_OF_RESOURCES;
	auto* nodnic = static_cast<tarnwick_nodnic*>(record);
	nodnic->pci = pci;
	nodnic->callbacks = callbacks;
	pci_set_drvdata(pci, nodnic);
	nodnic_device* device = &nodnic->device;
	uint8_t buffer[MLX_VIRTUAL_MAC_LEN];

	int status = init_mlx_utils(&device->utils, pci);
	if (status) {
		NODNIC_PRINT("tarnwick_nodnic_probe", "init_mlx_utils failed (Status = %d)\n", status);
		goto free_record;
	}
	if ((status = nodnic_device_init(device))) {
		NODNIC_PRINT("tarnwick_nodnic_probe", "nodnic_device_init failed (Status = %d)\n", status);
		goto free_utils;
	}
	if ((status = nodnic_device_get_cap(device))) {
		NODNIC_PRINT("tarnwick_nodnic_probe", "nodnic_device_get_cap failed (Status = %d)\n", status);
		goto teardown;
	}
	(void)mlx_port_mtu_set(device->utils, 1, PORT_MTU);
	// Two ports give mask 3. Later steps consult the mask, not the port count, and the array size
	// bounds it.
	for (unsigned int i = 0; i < device->num_ports && i < TARNWICK_NODNIC_PORTS; i++)
		nodnic->port_mask = static_cast<uint16_t>(nodnic->port_mask | (1u << i));
	if (!nodnic->port_mask) {
		status = ERR(ENETUNREACH, 9);
		NODNIC_PRINT("tarnwick_nodnic_probe", "tarnwick_nodnic_set_port_masking failed (Status = %d)\n", status);
		goto teardown;
	}
	if ((status = allocate_infiniband_devices(nodnic)))
		goto teardown;
	if ((status = thin_init_ports(nodnic))) {
		NODNIC_PRINT("tarnwick_nodnic_probe", "tarnwick_nodnic_thin_init_ports failed (Status = %d)\n", status);
		goto release;
	}
	map_uar(nodnic);
	if ((status = set_ports_type(nodnic)))
		goto unmap;
	if ((status = ports_register_dev(nodnic))) {
		NODNIC_PRINT("tarnwick_nodnic_probe", "tarnwick_nodnic_ports_register_dev failed (Status = %d)\n", status);
		goto unmap;
	}
	for (unsigned int i = 0; i < TARNWICK_NODNIC_PORTS; i++) {
		if (nodnic->port_mask & (1u << i)) {
			// The reply is neither kept nor checked, so a failing query does not affect the probe.
			memset(buffer, 0, sizeof(buffer));
			(void)mlx_virtual_mac_query(device->utils, buffer);
		}
	}
	// The operations table is shared by the net devices of this driver, so this sets the interrupt
	// routine for all of them. That is why the table is not constant.
	tarnwick_nodnic_eth_operations.irq = callbacks->irq;
	return MLX_SUCCESS;
unmap:
	unmap_uar(device);
release:
	release_ports(nodnic, TARNWICK_NODNIC_PORTS - 1);
teardown:
	nodnic_device_teardown(device);
free_utils:
	mlx_utils_free(&device->utils);
free_record:
	// With the pointer cleared, tarnwick_nodnic_remove returns at once for a device whose probe
	// failed.
	pci_set_drvdata(pci, nullptr);
	mlx_mem_free(nullptr, &record);
	return status;
}

int tarnwick_nodnic_create_cq(ib_port* ibdev, ib_cqueue* cq) { return mlx_status_rc(create_cq_status(ibdev, cq)); }

void tarnwick_nodnic_destroy_cq(ib_port* ibdev, ib_cqueue* cq) {
	auto* priv = static_cast<tarnwick_nodnic_cq*>(cq->driver_priv);
	nodnic_port_destroy_cq(nodnic_of(ibdev), priv->nodnic_completion_queue);
	void* record = priv;
	mlx_mem_free(nullptr, &record);
	cq->driver_priv = nullptr;
}

int tarnwick_nodnic_create_qp(ib_port* ibdev, ib_qpair* qp) { return mlx_status_rc(create_qp_status(ibdev, qp)); }

int tarnwick_nodnic_modify_qp(ib_port*, ib_qpair*) { return 0; }

void tarnwick_nodnic_destroy_qp(ib_port* ibdev, ib_qpair* qp) {
	auto* priv = static_cast<tarnwick_nodnic_qp*>(qp->driver_priv);
	nodnic_port_destroy_qp(nodnic_of(ibdev), qp->type, priv->nodnic_queue_pair);
	void* record = priv;
	mlx_mem_free(nullptr, &record);
	qp->driver_priv = nullptr;
}

int tarnwick_nodnic_post_send(ib_port* ibdev, ib_qpair* qp, const ib_path_address* av, io_buffer* iobuf) {
	return mlx_status_rc(post_send_status(ibdev, qp, av, iobuf));
}

int tarnwick_nodnic_post_recv(ib_port* ibdev, ib_qpair* qp, io_buffer* iobuf) {
	return mlx_status_rc(post_recv_status(ibdev, qp, iobuf));
}

int tarnwick_nodnic_ib_open(ib_port*) { return 0; }
void tarnwick_nodnic_ib_close(ib_port*) {}
int tarnwick_nodnic_set_port_mad(ib_port*, const uint8_t*) { return 0; }

} // namespace

const ib_port_operations tarnwick_nodnic_ib_operations = {
	tarnwick_nodnic_create_cq,
	tarnwick_nodnic_destroy_cq,
	tarnwick_nodnic_create_qp,
	tarnwick_nodnic_modify_qp,
	tarnwick_nodnic_destroy_qp,
	tarnwick_nodnic_post_send,
	tarnwick_nodnic_post_recv,
	tarnwick_nodnic_poll_cq,
	tarnwick_nodnic_poll_eq,
	tarnwick_nodnic_ib_open,
	tarnwick_nodnic_ib_close,
	tarnwick_nodnic_mcast_attach,
	tarnwick_nodnic_mcast_detach,
	tarnwick_nodnic_set_port_mad,
	tarnwick_nodnic_set_port_mad,
};

// The empty last entry is the interrupt routine, which a successful probe fills in from the
// adapter's callbacks.
net_device_operations tarnwick_nodnic_eth_operations = {
	tarnwick_nodnic_eth_open,
	tarnwick_nodnic_eth_close,
	tarnwick_nodnic_eth_transmit,
	tarnwick_nodnic_eth_poll,
	nullptr,
};

const tarnwick_nodnic_port_kind tarnwick_nodnic_eth_port_kind = {
	tarnwick_nodnic_register_netdev,
	tarnwick_nodnic_state_change_netdev,
	tarnwick_nodnic_unregister_netdev,
};

int tarnwick_nodnic_probe(pci_device* pci, const nodnic_adapter_callbacks* callbacks, void*) {
	return mlx_status_rc(probe(pci, callbacks));
}

void tarnwick_nodnic_remove(pci_device* pci) {
	auto* nodnic = static_cast<tarnwick_nodnic*>(pci_get_drvdata(pci));
	if (!nodnic)
		return;
	unmap_uar(&nodnic->device);
	// A net device is unregistered before its port object is released, since the net device's
	// routines reach the adapter through that object.
	for (int i = TARNWICK_NODNIC_PORTS - 1; i >= 0; i--) {
		if (!(nodnic->port_mask & (1u << i)))
			continue;
		nodnic->ports[i].kind->unregister_dev(nodnic, &nodnic->ports[i]);
		ref_put(nodnic->ports[i].ibdev);
		nodnic->ports[i].ibdev = nullptr;
	}
	// Teardown still needs the gateway, so the utility context is freed after it, and the record
	// that holds both goes last.
	nodnic_device_teardown(&nodnic->device);
	mlx_utils_free(&nodnic->device.utils);
	pci_set_drvdata(pci, nullptr);
	void* record = nodnic;
	mlx_mem_free(nullptr, &record);
}

void tarnwick_nodnic_eth_irq(net_device* netdev, int enable) {
	tarnwick_nodnic_port* tport = port_of_netdev(netdev);
	tarnwick_nodnic* nodnic = tarnwick_nodnic_of(tport->ibdev);
	nodnic_port* port = &tport->port;
	if (!enable) {
		nodnic_device_clear_int(&nodnic->device);
		return;
	}
	// Arms only a port that is open and not closing; in any other state the completion queue may
	// be missing or about to be destroyed.
	if ((port->state & (NODNIC_PORT_OPEN | NODNIC_PORT_CLOSING)) != NODNIC_PORT_OPEN)
		return;
	ib_cqueue* cq = tport->eth_cq;
	if (nodnic->device.uar_cq_arm) {
		// Two sequence bits sit above the 24-bit consumer index: sequence 5 with index 0x12 gives
		// 0x10000012.
		uint32_t value = static_cast<uint32_t>((tport->arm_sn & 3) << 28) | (cq->next_idx & 0xffffff);
		tport->arm_sn++;
		mb();
		if (nodnic->device.uar) {
			uint8_t bytes[8];
			put_be32(bytes, value);
			put_be32(bytes + 4, static_cast<uint32_t>(cq->cqn));
			uint64_t word = 0;
			// The two big-endian halves are joined so that the adapter receives them in one 64-bit
			// write, with the command word first and the queue number second. The doorbell record
			// below holds them the other way round.
			memcpy(&word, bytes, 8);
			writeq(word, nodnic->device.uar + UAR_CQ_ARM);
		}
		if (port->cq_doorbell.record) {
			put_be32(&port->cq_doorbell.record[0], static_cast<uint32_t>(cq->cqn));
			put_be32(&port->cq_doorbell.record[1], value);
		}
	} else {
		// Without UAR arming the consumer index goes to a port register, with neither sequence
		// bits nor queue number.
		nodnic_port_set(port, NODNIC_PORT_ARM_CQ, static_cast<uint32_t>(cq->next_idx & 0xffffff));
	}
}

} // namespace nimb
