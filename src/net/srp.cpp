// The SRP initiator (see the header).  Commands carry 16-bit tags, shared
// by all initiators; each response is matched to its command by its tag.
#include "net/srp.h"

#include "core/errno.h"
#include "core/file_number.h"
#include "core/heap.h"
#include "core/list.h"
#include "core/refcount.h"
#include "core/string.h"
#include "core/xfer.h"

namespace nimb {

FILE_NUMBER(FILENO_srp);

namespace {

struct srp_initiator {
	refcount refcnt;
	object_interface scsi;
	object_interface socket;
	uint32_t memory_handle;
	const srp_memory_operations* memory;
	void* memory_priv;
	// Zero until the target accepts the login. Until then the window is 0 and srp_submit refuses
	// commands with EBUSY.
	int logged_in;
	// Outstanding tasks, newest first.
	list_head tasks;
};

struct srp_task {
	refcount refcnt;
	srp_initiator* srp;
	list_head list;
	object_interface scsi;
	uint32_t tag;
	// The buffers the target may reach, data out and data in.
	void* exposed[2];
};

constinit uint32_t srp_tag_counter = 0;

void put32(uint8_t* p, uint32_t v) {
	p[0] = static_cast<uint8_t>(v >> 24);
	p[1] = static_cast<uint8_t>(v >> 16);
	p[2] = static_cast<uint8_t>(v >> 8);
	p[3] = static_cast<uint8_t>(v);
}
void put64(uint8_t* p, uint64_t v) {
	put32(p, static_cast<uint32_t>(v >> 32));
	put32(p + 4, static_cast<uint32_t>(v));
}
uint32_t get32(const uint8_t* p) {
	return uint32_t{ p[0] } << 24 | uint32_t{ p[1] } << 16 | uint32_t{ p[2] } << 8 | p[3];
}

// Writes the 8-byte wire tag, a fixed prefix and then the number. The number is thus at offset 12
// of an information unit whose tag starts at 8, which is where srp_handle_response reads it.
void put_tag(uint8_t* p, uint32_t tag) {
	memcpy(p, "Nimb", 4);
	put32(p + 4, tag);
}

void srp_free(refcount* refcnt) { free(container_of(refcnt, srp_initiator, refcnt)); }

void srp_task_free(refcount* refcnt) {
	srp_task* task = container_of(refcnt, srp_task, refcnt);
	ref_put(task->srp);
	free(task);
}

srp_task* srp_find_task(srp_initiator* srp, uint32_t tag) {
	list_for_each_entry(task, &srp->tasks, srp_task, list) {
		if (task->tag == tag)
			return task;
	}
	return nullptr;
}

// Tries each 16-bit value once, starting after the last one issued and wrapping from 0xffff to 0.
// The counter is common to all initiators, but only this initiator's tasks are checked for a
// clash. EADDRINUSE means all 65536 are outstanding.
int srp_new_tag(srp_initiator* srp) {
	for (uint32_t i = 0; i < 0x10000; i++) {
		uint32_t tag = (srp_tag_counter + 1 + i) & 0xffff;
		if (!srp_find_task(srp, tag)) {
			srp_tag_counter = tag;
			return static_cast<int>(tag);
		}
	}
	return ERR(EADDRINUSE);
}

// Clearing each token makes a second call harmless, so a task can be closed more than once.
void srp_task_withdraw(srp_task* task) {
	srp_initiator* srp = task->srp;
	for (void*& token : task->exposed) {
		if (token)
			srp->memory->withdraw(srp->memory_priv, token);
		token = nullptr;
	}
}

// Withdraws the buffers before the owner hears that the command is over, as it may reuse them from
// then on. The list's reference is dropped before the interface is shut down, so direct callers
// hold a reference of their own.
void srp_task_close(srp_task* task, int rc) {
	srp_task_withdraw(task);
	if (!list_empty(&task->list)) {
		list_del(&task->list);
		list_init(&task->list);
		ref_put(task);
	}
	interface_shutdown(&task->scsi, rc);
}

constexpr interface_operation task_ops[] = {
	INTF_OP(interface_close, srp_task, srp_task_close),
};
constexpr interface_descriptor task_desc = INTF_DESC(srp_task, scsi, task_ops);

void srp_initiator_close(srp_initiator* srp, int rc) {
	interface_shutdown_many(rc, &srp->socket, &srp->scsi, nullptr);
	list_for_each_entry_safe(task, tmp, &srp->tasks, srp_task, list) {
		// srp_task_close drops the list's reference and then still uses the task, so it must be
		// held across the call.
		ref_get(task);
		srp_task_close(task, rc);
		ref_put(task);
	}
}

// Reports either no room or no limit. The SCSI device above waits for a nonzero window before
// testing the unit, so the login holds back its first command.
size_t srp_window(srp_initiator* srp) { return srp->logged_in ? ~size_t{ 0 } : 0; }

// A descriptor takes 16 bytes: 8 of address, 4 of memory handle and 4 of length.
void put_descriptor(uint8_t* p, const void* buffer, size_t len, uint32_t handle) {
	put64(p, reinterpret_cast<uintptr_t>(buffer));
	put32(p + 8, handle);
	put32(p + 12, static_cast<uint32_t>(len));
}

// Returns the tag, or an error after undoing everything done so far. The owner is plugged in only
// once the command has been delivered, so it learns of a failure here from the return value alone.
int srp_submit(srp_initiator* srp, object_interface* owner, const scsi_command* command) {
	int tag = srp_new_tag(srp);
	if (tag < 0)
		return tag;
	auto* task = static_cast<srp_task*>(malloc_zeroed(sizeof(srp_task)));
	if (!task)
		return ERR(ENOMEM);
	task->refcnt = REFCOUNT_INIT(srp_task_free);
	task->srp = ref_get(srp);
	interface_init(&task->scsi, &task_desc, &task->refcnt);
	list_push_front(&task->list, &srp->tasks);
	// The initial reference belongs to the tasks list; this second one keeps the task valid
	// through this function, including after srp_task_close on the error path.
	ref_get(task);
	task->tag = static_cast<uint32_t>(tag);
	int rc;
	io_buffer* iobuf;
	uint8_t* cmd;
	size_t len = SRP_CMD_LEN;
	if (!srp->logged_in) {
		rc = ERR(EBUSY);
		goto err;
	}
	iobuf = transfer_alloc_buffer(&srp->socket, SRP_CMD_MAX_LEN);
	if (!iobuf) {
		rc = ERR(ENOMEM);
		goto err;
	}
	cmd = static_cast<uint8_t*>(iobuf->data);
	memset(cmd, 0, SRP_CMD_MAX_LEN);
	cmd[0] = SRP_CMD;
	put_tag(cmd + 8, task->tag);
	memcpy(cmd + 20, command->lun.bytes, 8);
	memcpy(cmd + 32, command->cdb, 16);
	if (command->data_out) {
		// The high four bits of this byte describe the data-out descriptor and the low four the
		// data-in one.
		cmd[5] |= 0x10;
		put_descriptor(cmd + len, command->data_out, command->data_out_len, srp->memory_handle);
		len += 16;
	}
	if (command->data_in) {
		cmd[5] |= 0x01;
		// Descriptors are packed in order: data-in follows data-out by 16 bytes if both are
		// present, and otherwise takes the first place at SRP_CMD_LEN.
		put_descriptor(cmd + len, command->data_in, command->data_in_len, srp->memory_handle);
		len += 16;
	}
	// Buffers are exposed before the command is sent, since the target may access them as soon as
	// it has it.
	if (srp->memory) {
		void* buffers[2] = { command->data_out, command->data_in };
		const size_t lengths[2] = { command->data_out_len, command->data_in_len };
		for (int i = 0; i < 2; i++) {
			if (!buffers[i])
				continue;
			task->exposed[i] = srp->memory->expose(srp->memory_priv, buffers[i], lengths[i]);
			if (!task->exposed[i]) {
				// The buffer has not been handed to the transport yet, so it is freed here. The
				// tokens already obtained are withdrawn by srp_task_close.
				io_buffer_free(iobuf);
				rc = ERR(ENOMEM);
				goto err;
			}
		}
	}
	io_buffer_put(iobuf, len);
	if ((rc = transfer_deliver(&srp->socket, iobuf, nullptr)) != 0)
		goto err;
	interface_plug_both(&task->scsi, owner);
	ref_put(task);
	return tag;
err:
	srp_task_close(task, rc);
	ref_put(task);
	return rc;
}

int srp_login_rsp(srp_initiator* srp, const uint8_t*, size_t len) {
	if (len < SRP_LOGIN_RSP_MIN)
		return ERR(EINVAL);
	// Must be set before the window change is announced, because listeners react by asking
	// srp_window for the new value.
	srp->logged_in = 1;
	transfer_window_changed(&srp->scsi);
	return 0;
}

// A rejection never returns 0, so srp_deliver closes the initiator. Reasons in the 0x00010000 to
// 0x0001000f range keep their low four bits as detail: 0x00010003 gives EPERM with 3.
int srp_login_rej(srp_initiator*, const uint8_t* iu, size_t len) {
	if (len < SRP_LOGIN_REJ_MIN)
		return ERR(EINVAL);
	uint32_t reason = get32(iu + 4);
	if (reason >= 0x00010000 && reason <= 0x0001000f)
		return ERR(EPERM, reason & 0x0f);
	return ERR(EACCES);
}

// An error returned from here, an unknown tag included, ends the whole initiator and not just one
// command.
int srp_handle_response(srp_initiator* srp, const uint8_t* iu, size_t len) {
	if (len < SRP_RSP_MIN)
		return ERR(EINVAL);
	uint8_t flags = iu[18];
	// Summed in 64 bits: either length may be anything up to 4 GiB.
	uint64_t response_len = (flags & SRP_RSP_RSPVALID) ? get32(iu + 32) : 0;
	uint64_t sense_len = (flags & SRP_RSP_SNSVALID) ? get32(iu + 28) : 0;
	if (len < SRP_RSP_MIN + response_len + sense_len)
		return ERR(EINVAL);
	srp_task* task = srp_find_task(srp, get32(iu + 12));
	if (!task)
		return ERR(ENOENT);
	scsi_response response{};
	response.status = iu[19];
	int64_t data_out_residual = get32(iu + 20), data_in_residual = get32(iu + 24);
	// Only one residual is reported, with data-out taking precedence. An underrun is negated to
	// fit scsi_response: a data-in underrun of 512 becomes -512.
	if (flags & SRP_RSP_DOOVER)
		response.overrun = data_out_residual;
	else if (flags & SRP_RSP_DOUNDER)
		response.overrun = -data_out_residual;
	else if (flags & SRP_RSP_DIOVER)
		response.overrun = data_in_residual;
	else if (flags & SRP_RSP_DIUNDER)
		response.overrun = -data_in_residual;
	// Sense data follows the response data, whose length must be skipped. Without valid sense the
	// length is 0 and the record is cleared.
	scsi_decode_sense(iu + SRP_RSP_MIN + response_len, static_cast<size_t>(sense_len), &response.sense);
	ref_get(task);
	// The response goes first and the close second: scsi_command_done turns a close with rc 0 and
	// no response into EIO.
	scsi_report_response(&task->scsi, &response);
	srp_task_close(task, 0);
	ref_put(task);
	return 0;
}

int srp_deliver(srp_initiator* srp, io_buffer* iobuf, const transfer_metadata*) {
	const auto* iu = static_cast<const uint8_t*>(iobuf->data);
	size_t len = io_buffer_length(iobuf);
	int rc;
	// Makes the type and the tag readable; the handlers check the longer minimum of their own
	// type.
	if (len < 16) {
		rc = ERR(EINVAL);
	} else {
		switch (iu[0]) {
		case SRP_LOGIN_RSP:
			rc = srp_login_rsp(srp, iu, len);
			break;
		case SRP_RSP:
			rc = srp_handle_response(srp, iu, len);
			break;
		case SRP_LOGIN_REJ:
			rc = srp_login_rej(srp, iu, len);
			break;
		default:
			rc = ERR(ENOTSUP);
			break;
		}
	}
	// The handlers read from this buffer, so it is freed only after they return.
	io_buffer_free(iobuf);
	if (rc != 0)
		srp_initiator_close(srp, rc);
	return rc;
}

constexpr interface_operation scsi_ops[] = {
	INTF_OP(scsi_submit_command, srp_initiator, srp_submit),
	INTF_OP(transfer_window, srp_initiator, srp_window),
	INTF_OP(interface_close, srp_initiator, srp_initiator_close),
};
constexpr interface_descriptor scsi_desc = INTF_DESC_PASSTHRU(srp_initiator, scsi, scsi_ops, socket);

constexpr interface_operation socket_ops[] = {
	INTF_OP(transfer_deliver, srp_initiator, srp_deliver),
	INTF_OP(interface_close, srp_initiator, srp_initiator_close),
};
constexpr interface_descriptor socket_desc = INTF_DESC_PASSTHRU(srp_initiator, socket, socket_ops, scsi);

} // namespace

// Sends the login and attaches a SCSI device, but does not wait for the answer, which arrives
// later through srp_deliver. A return of 0 therefore means only that the login was sent and the
// device was set up.
int srp_initiator_open(object_interface* block, object_interface* transport, const uint8_t* initiator_port_id,
	const uint8_t* target_port_id, uint32_t memory_handle, const scsi_lun* lun, const srp_memory_operations* memory,
	void* memory_priv) {
	auto* srp = static_cast<srp_initiator*>(malloc_zeroed(sizeof(srp_initiator)));
	if (!srp)
		return ERR(ENOMEM);
	srp->refcnt = REFCOUNT_INIT(srp_free);
	interface_init(&srp->scsi, &scsi_desc, &srp->refcnt);
	interface_init(&srp->socket, &socket_desc, &srp->refcnt);
	srp->memory_handle = memory_handle;
	srp->memory = memory;
	srp->memory_priv = memory_priv;
	list_init(&srp->tasks);
	interface_plug_both(&srp->socket, transport);
	// The login's tag belongs to no task.
	int tag = srp_new_tag(srp);
	int rc = 0;
	io_buffer* iobuf = transfer_alloc_buffer(&srp->socket, SRP_LOGIN_REQ_LEN);
	if (!iobuf) {
		rc = ERR(ENOMEM);
	} else {
		auto* req = static_cast<uint8_t*>(io_buffer_put(iobuf, SRP_LOGIN_REQ_LEN));
		memset(req, 0, SRP_LOGIN_REQ_LEN);
		req[0] = SRP_LOGIN_REQ;
		put_tag(req + 8, static_cast<uint32_t>(tag));
		put32(req + 16, SRP_CMD_MAX_LEN);
		req[24] = 0x02;
		memcpy(req + 32, initiator_port_id, SRP_PORT_ID_LEN);
		memcpy(req + 48, target_port_id, SRP_PORT_ID_LEN);
		rc = transfer_deliver(&srp->socket, iobuf, nullptr);
	}
	if (rc == 0)
		rc = scsi_device_open(block, &srp->scsi, lun);
	// Also shuts down the transport plugged in above, so a failed open leaves no connection
	// behind.
	if (rc != 0)
		srp_initiator_close(srp, rc);
	// Drops the creation reference; after a successful open the plugged interfaces hold the
	// initiator.
	ref_put(srp);
	return rc;
}

} // namespace nimb
