// The reliable-connection transport over the communication manager (see
// the header).  Teardown is deferred to a process: a close may come from
// inside a completion of the very queue pair it destroys.
#include "net/infiniband/ib_cmrc.h"

#include "core/device.h"
#include "core/heap.h"
#include "core/process.h"
#include "core/string.h"
#include "core/xfer.h"
#include "net/infiniband/ib_cm.h"

namespace nimb {

// Ties a data-transfer interface to one reliable queue pair. The first delivered message starts a
// connection session, messages during the handshake are refused with an error, and once
// ib_cmrc_changed reports status 0 they are posted as sends. Completions and session changes find
// the endpoint through the queue pair's owner_priv. Failures along these paths meet in
// ib_cmrc_close, which shuts the interface and schedules ib_cmrc_shutdown to release the queues,
// the port and the endpoint's own reference.
FILE_NUMBER(FILENO_ib_cmrc);

namespace {

struct ib_cmrc_endpoint {
	refcount refcnt;
	const char* name;
	object_interface xfer;
	ib_port* port;
	ib_cqueue* cq;
	ib_qpair* qp;
	ib_cm_session* conn;
	uint8_t dgid[IB_GID_LEN];
	uint8_t service_id[8];
	int connected;
	process shutdown;
};

// Releases in the reverse order of creation: the session uses the queue pair, the queue pair the
// completion queue, and both the port.
void ib_cmrc_shutdown(ib_cmrc_endpoint* cmrc) {
	if (cmrc->conn)
		ib_cm_session_destroy(cmrc->port, cmrc->qp, cmrc->conn);
	cmrc->conn = nullptr;
	ib_qp_destroy(cmrc->port, cmrc->qp);
	ib_cq_destroy(cmrc->port, cmrc->cq);
	ib_port_close(cmrc->port);
	// The queue pair's cancelled buffers may have scheduled it again.
	process_unschedule(&cmrc->shutdown);
	// Drops the reference ib_cmrc_open left in place on success; the endpoint may be gone
	// afterwards, so nothing may follow.
	ref_put(cmrc);
}

constexpr process_descriptor shutdown_desc = PROC_DESC_ONCE(ib_cmrc_endpoint, shutdown, ib_cmrc_shutdown);

void ib_cmrc_close(ib_cmrc_endpoint* cmrc, int rc) {
	interface_shutdown(&cmrc->xfer, rc);
	process_schedule(&cmrc->shutdown);
}

void ib_cmrc_changed(ib_port*, ib_qpair* qp, ib_cm_session*, int rc, const void* private_data, size_t len) {
	auto* cmrc = static_cast<ib_cmrc_endpoint*>(qp->owner_priv);
	// Set before the delivery below, so an owner that answers from inside it already reaches the
	// queue pair. A later non-zero status clears it and the window falls back to 0.
	cmrc->connected = rc == 0;
	if (private_data) {
		if (int err = transfer_deliver_bytes(&cmrc->xfer, private_data, len); err != 0) {
			ib_cmrc_close(cmrc, err);
			return;
		}
	}
	transfer_window_changed(&cmrc->xfer);
	if (rc != 0)
		ib_cmrc_close(cmrc, rc);
}

constinit const ib_cm_session_operations cm_operations = { ib_cmrc_changed };

void ib_cmrc_send_done(ib_port*, ib_qpair* qp, io_buffer* iobuf, int rc) {
	// A posted buffer belongs to the queue pair until this completion, so it is freed whatever the
	// status.
	io_buffer_free(iobuf);
	if (rc != 0)
		ib_cmrc_close(static_cast<ib_cmrc_endpoint*>(qp->owner_priv), rc);
}

void ib_cmrc_recv_done(ib_port*, ib_qpair* qp, const ib_path_address*, const ib_path_address*, io_buffer* iobuf,
	int rc) {
	auto* cmrc = static_cast<ib_cmrc_endpoint*>(qp->owner_priv);
	if (rc != 0) {
		io_buffer_free(iobuf);
		ib_cmrc_close(cmrc, rc);
		return;
	}
	// The buffer passes to the interface here, so the failure path closes without freeing it.
	if (int err = transfer_deliver_buffer(&cmrc->xfer, iobuf); err != 0)
		ib_cmrc_close(cmrc, err);
}

constinit const ib_cqueue_handlers cq_handlers = { ib_cmrc_send_done, ib_cmrc_recv_done };
constinit const ib_qpair_handlers qp_handlers = { io_buffer_alloc };

int ib_cmrc_deliver(ib_cmrc_endpoint* cmrc, io_buffer* iobuf, const transfer_metadata*) {
	int rc;
	// A session without a connection means the handshake is still running or has failed; nothing
	// is queued, so the message is dropped and the endpoint closed.
	if (!cmrc->connected && cmrc->conn) {
		rc = ERR(EIO);
	} else if (!cmrc->connected) {
		cmrc->conn = ib_cm_session_create(cmrc->port, cmrc->qp, cmrc->dgid, cmrc->service_id, iobuf->data,
			io_buffer_length(iobuf), &cm_operations);
		if (cmrc->conn) {
			io_buffer_free(iobuf);
			return 0;
		}
		rc = ERR(ENOMEM);
	} else if ((rc = ib_qp_post_send(cmrc->port, cmrc->qp, nullptr, iobuf)) == 0) {
		return 0;
	}
	io_buffer_free(iobuf);
	ib_cmrc_close(cmrc, rc);
	return rc;
}

size_t ib_cmrc_window(ib_cmrc_endpoint* cmrc) { return cmrc->connected ? IB_CMRC_WINDOW : 0; }

device* ib_cmrc_identify_device(ib_cmrc_endpoint* cmrc) { return cmrc->port->dev; }

constexpr interface_operation xfer_ops[] = {
	INTF_OP(transfer_deliver, ib_cmrc_endpoint, ib_cmrc_deliver),
	INTF_OP(transfer_window, ib_cmrc_endpoint, ib_cmrc_window),
	INTF_OP(interface_close, ib_cmrc_endpoint, ib_cmrc_close),
	INTF_OP(device_identify, ib_cmrc_endpoint, ib_cmrc_identify_device),
};
constexpr interface_descriptor xfer_desc = INTF_DESC(ib_cmrc_endpoint, xfer, xfer_ops);

} // namespace

int ib_cmrc_open(object_interface* owner, ib_port* port, const uint8_t* dgid, const uint8_t* service_id,
	const char* name) {
	auto* cmrc = static_cast<ib_cmrc_endpoint*>(malloc_zeroed(sizeof(ib_cmrc_endpoint)));
	if (!cmrc)
		return ERR(ENOMEM);
	cmrc->refcnt = REFCOUNT_INIT(nullptr);
	cmrc->name = name;
	interface_init(&cmrc->xfer, &xfer_desc, &cmrc->refcnt);
	cmrc->port = port;
	memcpy(cmrc->dgid, dgid, IB_GID_LEN);
	memcpy(cmrc->service_id, service_id, 8);
	process_init_stopped(&cmrc->shutdown, &shutdown_desc, &cmrc->refcnt);
	int rc = ib_port_open(port);
	if (rc != 0)
		goto err_open;
	if ((rc = ib_cq_create(port, 8, &cq_handlers, &cmrc->cq)) != 0)
		goto err_cq;
	if ((rc = ib_qp_create(port, IB_QPT_RC, 4, cmrc->cq, 2, cmrc->cq, &qp_handlers, name, &cmrc->qp)) != 0)
		goto err_qp;
	// The completion and session callbacks read this, so it must be set before the owner can send.
	cmrc->qp->owner_priv = cmrc;
	interface_plug_both(&cmrc->xfer, owner);
	return 0;
err_qp:
	ib_cq_destroy(port, cmrc->cq);
err_cq:
	ib_port_close(port);
err_open:
	ref_put(cmrc);
	return rc;
}

} // namespace nimb
