/*
 * Runs block requests as SCSI commands over a transport plugged into the device's scsi interface.
 * A new device shows its user no window until a TEST UNIT READY, sent once the transport's own
 * window opens, has succeeded. A request becomes a scsi_cmd: its type fills in the CDB, the
 * transport reports a response and then closes the command, and the type's done handler normally
 * passes the verdict on by closing the caller's data interface. An open command sits on its
 * device's cmds list and holds a reference to the device, so closing the device can end every
 * command still listed.
 */
#include "net/scsi.h"

#include "core/errno.h"
#include "core/heap.h"
#include "core/list.h"
#include "core/process.h"
#include "core/refcount.h"
#include "core/string.h"
#include "core/xfer.h"
#include "net/blockdev.h"

namespace nimb {

FILE_NUMBER(FILENO_scsi);

INTERFACE_OPERATION_KEY(scsi_submit_command);
INTERFACE_OPERATION_KEY(scsi_report_response);

// With no handler the result is EOPNOTSUPP, which is negative and so cannot be mistaken for a tag.
// The destination is released whether or not a handler was found.
int scsi_submit_command(object_interface* intf, object_interface* data, const scsi_command* command) {
	object_interface* dest;
	auto handler = interface_find_op(scsi_submit_command_key, intf, &dest);
	int rc = handler ? handler(interface_owner(dest), data, command) : ERR(EOPNOTSUPP);
	interface_release(dest);
	return rc;
}

void scsi_report_response(object_interface* intf, const scsi_response* response) {
	object_interface* dest;
	auto handler = interface_find_op(scsi_report_response_key, intf, &dest);
	if (handler)
		handler(interface_owner(dest), response);
	interface_release(dest);
}

// Levels not given stay zero: "1-2" gives the bytes 00 01 00 02 and then four zeros. An empty
// level reads as 0. After EINVAL the record still holds the levels decoded so far, so it is
// meaningful only on success.
int scsi_decode_lun(const char* text, scsi_lun* lun) {
	memset(lun, 0, sizeof(*lun));
	if (!text || !*text)
		return 0;
	const char* p = text;
	for (unsigned int level = 0; level < 4; level++) {
		char* end;
		uint16_t value = static_cast<uint16_t>(strtoul(p, &end, 16));
		lun->bytes[2 * level] = static_cast<uint8_t>(value >> 8);
		lun->bytes[2 * level + 1] = static_cast<uint8_t>(value);
		if (*end == '\0')
			return 0;
		if (*end != '-')
			return ERR(EINVAL);
		p = end + 1;
	}
	// A trailing "-" after the fourth level; anything more is a fifth.
	return *p ? ERR(EINVAL) : 0;
}

void scsi_decode_sense(const void* data, size_t len, scsi_sense* sense) {
	const uint8_t* bytes = static_cast<const uint8_t*>(data);
	memset(sense, 0, sizeof(*sense));
	if (len < 4)
		return;
	// These offsets are those of descriptor format: key in byte 1, the two additional codes in
	// bytes 2 and 3. Fixed format replaces them below.
	sense->code = bytes[0];
	sense->key = bytes[1];
	memcpy(&sense->additional, bytes + 2, 2);
	// The top bit is dropped only for the comparison, so 0xf0 is treated like 0x70 while
	// sense->code keeps the byte as received.
	uint8_t code = bytes[0] & 0x7f;
	// Fixed format has its key in the low four bits of byte 2 and the additional codes in bytes 12
	// and 13, hence the need for 14 bytes.
	if (len >= 14 && (code == 0x70 || code == 0x71)) {
		sense->key = bytes[2] & 0x0f;
		memcpy(&sense->additional, bytes + 12, 2);
	}
}

namespace {

void put_be16(uint8_t* p, uint16_t v) {
	p[0] = static_cast<uint8_t>(v >> 8);
	p[1] = static_cast<uint8_t>(v);
}
void put_be32(uint8_t* p, uint32_t v) {
	put_be16(p, static_cast<uint16_t>(v >> 16));
	put_be16(p + 2, static_cast<uint16_t>(v));
}
void put_be64(uint8_t* p, uint64_t v) {
	put_be32(p, static_cast<uint32_t>(v >> 32));
	put_be32(p + 4, static_cast<uint32_t>(v));
}
uint32_t get_be32(const uint8_t* p) {
	return (uint32_t{ p[0] } << 24) | (uint32_t{ p[1] } << 16) | (uint32_t{ p[2] } << 8) | p[3];
}
uint64_t get_be64(const uint8_t* p) { return (uint64_t{ get_be32(p) } << 32) | get_be32(p + 4); }

enum : unsigned int {
	// Set just before a readiness test starts and cleared to allow another; without it, each
	// window change would start one more test.
	SCSIDEV_UNIT_TESTED = 0x1,
	// Set when a test succeeds and not cleared again; scsi_device_window reports 0 until then.
	SCSIDEV_UNIT_READY = 0x2,
};

struct scsi_device {
	refcount refcnt;
	object_interface block;
	object_interface scsi;
	scsi_lun lun;
	unsigned int flags;
	object_interface ready;
	process proc;
	unsigned int retries;
	// Open commands, newest first. A command's initial reference belongs to its place here and is
	// dropped by scsi_command_close.
	list_head cmds;
};

struct scsi_cmd;

// The build handler receives a zeroed command with only the LUN filled in. The done handler must
// either close the command or submit it again, or it would stay on the device's list.
struct scsi_command_type {
	const char* name;
	size_t priv_len;
	void (*build)(scsi_cmd* cmd, scsi_command* command);
	void (*done)(scsi_cmd* cmd, int rc);
};

struct scsi_cmd {
	refcount refcnt;
	scsi_device* scsidev;
	list_head list;
	object_interface block;
	object_interface scsi;
	const scsi_command_type* type;
	uint64_t lba;
	uint32_t count;
	void* buffer;
	size_t len;
	int tag;
	// The response's verdict, until the transport closes the command.
	int status_rc;
	// Tells a command the target answered from one whose transport closed it with rc 0 but without
	// a response.
	bool responded;
	size_t data_in_len;
	int64_t overrun;
	// Sized by the type's priv_len and kept across a second submission of the same command.
	alignas(8) uint8_t priv[];
};

void scsi_device_close(scsi_device* scsidev, int rc);
void scsi_command_close(scsi_cmd* cmd, int rc);

void scsidev_free(refcount* refcnt) { free(container_of(refcnt, scsi_device, refcnt)); }

void scsicmd_free(refcount* refcnt) {
	auto* cmd = container_of(refcnt, scsi_cmd, refcnt);
	ref_put(cmd->scsidev);
	free(cmd);
}

// ---- command types ----

void scsi_build_test_unit_ready(scsi_cmd*, scsi_command* command) { command->cdb[0] = 0x00; }

// The 10-byte CDB has 32 bits for the address and 16 for the count. A count of 0x10000 needs the
// long form, and so does LBA 0xfffffff0 with 0x10 blocks, whose sum is 0x100000000.
bool scsi_rw_needs_16(const scsi_cmd* cmd) {
	return cmd->lba + cmd->count > 0xffffffffULL || cmd->count > 0xffff;
}

void scsi_build_rw(scsi_cmd* cmd, scsi_command* command, uint8_t op10, uint8_t op16) {
	if (scsi_rw_needs_16(cmd)) {
		command->cdb[0] = op16;
		put_be64(&command->cdb[2], cmd->lba);
		put_be32(&command->cdb[10], cmd->count);
	} else {
		command->cdb[0] = op10;
		put_be32(&command->cdb[2], static_cast<uint32_t>(cmd->lba));
		put_be16(&command->cdb[7], static_cast<uint16_t>(cmd->count));
	}
}

void scsi_build_read(scsi_cmd* cmd, scsi_command* command) {
	scsi_build_rw(cmd, command, 0x28, 0x88);
	command->data_in = cmd->buffer;
	command->data_in_len = cmd->len;
}

void scsi_build_write(scsi_cmd* cmd, scsi_command* command) {
	scsi_build_rw(cmd, command, 0x2a, 0x8a);
	command->data_out = cmd->buffer;
	command->data_out_len = cmd->len;
}

// Any residual leaves part of the caller's buffer unread or unwritten.
void scsi_transfer_done(scsi_cmd* cmd, int rc) {
	if (rc == 0 && cmd->overrun != 0)
		rc = ERR(EIO, 0x10);
	scsi_command_close(cmd, rc);
}

void scsi_plain_done(scsi_cmd* cmd, int rc) { scsi_command_close(cmd, rc); }

struct scsi_read_capacity_private {
	uint32_t use16;
	uint8_t reply[32];
};

scsi_read_capacity_private* read_capacity_private(scsi_cmd* cmd) {
	return reinterpret_cast<scsi_read_capacity_private*>(cmd->priv);
}

// The private area starts zeroed, so the first attempt is the 10-byte form with its 8-byte reply;
// scsi_read_capacity_done sets use16 when that cannot express the size. The reply is cleared for
// each attempt so that no bytes of an earlier one remain.
void scsi_build_read_capacity(scsi_cmd* cmd, scsi_command* command) {
	auto* priv = read_capacity_private(cmd);
	memset(priv->reply, 0, sizeof(priv->reply));
	if (priv->use16) {
		command->cdb[0] = 0x9e;
		command->cdb[1] = 0x10;
		put_be32(&command->cdb[10], sizeof(priv->reply));
		command->data_in_len = sizeof(priv->reply);
	} else {
		command->cdb[0] = 0x25;
		command->data_in_len = 8;
	}
	command->data_in = priv->reply;
}

int scsi_command_submit(scsi_cmd* cmd);

void scsi_read_capacity_done(scsi_cmd* cmd, int rc) {
	auto* priv = read_capacity_private(cmd);
	if (rc != 0) {
		scsi_command_close(cmd, rc);
		return;
	}
	// Only what the target sent counts: the fields must lie within it.
	size_t needed = priv->use16 ? 12 : 8;
	// An underrun is negative and reduces the length asked for: 32 bytes requested with an overrun
	// of -20 leaves 12, just enough for the long form. A positive overrun adds nothing, as the
	// buffer holds no more than was requested.
	int64_t received = static_cast<int64_t>(cmd->data_in_len) + (cmd->overrun < 0 ? cmd->overrun : 0);
	if (received < static_cast<int64_t>(needed)) {
		scsi_command_close(cmd, ERR(EPROTO, 1));
		return;
	}
	uint64_t last;
	uint32_t blksize;
	if (priv->use16) {
		last = get_be64(&priv->reply[0]);
		blksize = get_be32(&priv->reply[8]);
	} else {
		last = get_be32(&priv->reply[0]);
		blksize = get_be32(&priv->reply[4]);
		// All ones in the short reply means the last block does not fit in 32 bits. The same
		// command goes out again in its 16-byte form, and its completion comes back to this
		// function.
		if (last == 0xffffffff) {
			priv->use16 = 1;
			if (int rc16 = scsi_command_submit(cmd); rc16 < 0)
				scsi_command_close(cmd, rc16);
			return;
		}
	}
	// A disk of no blocks, or blocks of a size nothing can address.
	if (last == UINT64_MAX) {
		// The number of blocks is last + 1, which would wrap to 0 here.
		scsi_command_close(cmd, ERR(EPROTO, 2));
		return;
	}
	// The last test admits powers of two only: 512 & 511 is 0, while 520 & 519 is 512 and is
	// refused.
	if (blksize < SCSI_MIN_BLKSIZE || blksize > SCSI_MAX_BLKSIZE || (blksize & (blksize - 1))) {
		scsi_command_close(cmd, ERR(EPROTO, 3));
		return;
	}
	block_capacity capacity = { last + 1, blksize, 0xffffffff };
	blockdev_capacity_known(&cmd->block, &capacity);
	scsi_command_close(cmd, 0);
}

constexpr scsi_command_type scsicmd_test_unit_ready = { "TEST UNIT READY", 0, scsi_build_test_unit_ready,
							 scsi_plain_done };
constexpr scsi_command_type scsicmd_read_capacity = { "READ CAPACITY", sizeof(scsi_read_capacity_private),
						       scsi_build_read_capacity, scsi_read_capacity_done };
constexpr scsi_command_type scsicmd_read = { "READ", 0, scsi_build_read, scsi_transfer_done };
constexpr scsi_command_type scsicmd_write = { "WRITE", 0, scsi_build_write, scsi_transfer_done };

// ---- command objects ----

void scsi_command_close(scsi_cmd* cmd, int rc) {
	// Being on the list is what marks a command as open, so a second close, perhaps caused by the
	// shutdown below, does nothing.
	if (list_empty(&cmd->list))
		return;
	list_del(&cmd->list);
	// Without this, list_empty would not recognise the removed entry and the check above would
	// fail to stop a repeated close.
	list_init(&cmd->list);
	interface_shutdown_many(rc, &cmd->scsi, &cmd->block, nullptr);
	// Drops the reference held for the list, so this must be the last use of the command here.
	ref_put(cmd);
}

void scsi_command_block_close(scsi_cmd* cmd, int rc) { scsi_command_close(cmd, rc); }

// Only records the verdict. The command ends when the transport closes the interface, which leads
// to scsi_command_done. A bad status becomes EIO qualified by the sense key.
void scsi_command_response(scsi_cmd* cmd, const scsi_response* response) {
	cmd->responded = true;
	cmd->overrun = response->overrun;
	cmd->status_rc = response->status == 0 ? 0 : ERR(EIO, response->sense.key & 0x0f);
}

void scsi_command_done(scsi_cmd* cmd, int rc) {
	// Restarted rather than shut down, because the done handler may submit this command again over
	// the same interface.
	interface_restart(&cmd->scsi, rc);
	// A transport that ends a command without a response has not run it.
	if (rc == 0)
		rc = cmd->responded ? cmd->status_rc : ERR(EIO, 0x11);
	cmd->type->done(cmd, rc);
}

constexpr interface_operation scsicmd_block_ops[] = {
	INTF_OP(interface_close, scsi_cmd, scsi_command_block_close),
};
constexpr interface_operation scsicmd_scsi_ops[] = {
	INTF_OP(interface_close, scsi_cmd, scsi_command_done),
	INTF_OP(scsi_report_response, scsi_cmd, scsi_command_response),
};
constexpr interface_descriptor scsicmd_block_desc = INTF_DESC(scsi_cmd, block, scsicmd_block_ops);
constexpr interface_descriptor scsicmd_scsi_desc = INTF_DESC(scsi_cmd, scsi, scsicmd_scsi_ops);

int scsi_command_submit(scsi_cmd* cmd) {
	// This lives on the stack, so a transport must take what it needs from it before returning.
	scsi_command command;
	memset(&command, 0, sizeof(command));
	command.lun = cmd->scsidev->lun;
	cmd->type->build(cmd, &command);
	// Results of an earlier submission must not be taken for those of this one, as READ CAPACITY
	// may be sent twice.
	cmd->responded = false;
	cmd->status_rc = 0;
	cmd->overrun = 0;
	cmd->data_in_len = command.data_in_len;
	int tag = scsi_submit_command(&cmd->scsidev->scsi, &cmd->scsi, &command);
	if (tag >= 0)
		cmd->tag = tag;
	return tag;
}

// On failure the error is both returned and delivered through the close of parent, so a caller
// should not act on it twice.
int scsidev_command(scsi_device* scsidev, object_interface* parent, const scsi_command_type* type, uint64_t lba,
		    uint32_t count, void* buffer, size_t len) {
	auto* cmd = static_cast<scsi_cmd*>(malloc_zeroed(sizeof(scsi_cmd) + type->priv_len));
	if (!cmd)
		return ERR(ENOMEM);
	cmd->refcnt = REFCOUNT_INIT(scsicmd_free);
	// Keeps the device alive until scsicmd_free, even if it is closed while the command is
	// outstanding.
	cmd->scsidev = ref_get(scsidev);
	interface_init(&cmd->block, &scsicmd_block_desc, &cmd->refcnt);
	interface_init(&cmd->scsi, &scsicmd_scsi_desc, &cmd->refcnt);
	cmd->type = type;
	cmd->lba = lba;
	cmd->count = count;
	cmd->buffer = buffer;
	cmd->len = len;
	list_push_front(&cmd->list, &scsidev->cmds);
	// The caller hears of a failure to submit as the close of its data.
	interface_plug_both(&cmd->block, parent);
	int rc = scsi_command_submit(cmd);
	if (rc >= 0)
		return 0;
	scsi_command_close(cmd, rc);
	return rc;
}

// ---- the device ----

size_t scsi_device_window(scsi_device* scsidev) {
	return (scsidev->flags & SCSIDEV_UNIT_READY) ? transfer_window(&scsidev->scsi) : 0;
}

int scsi_device_read(scsi_device* scsidev, object_interface* data, uint64_t lba, uint32_t count, void* buffer,
		     size_t len) {
	return scsidev_command(scsidev, data, &scsicmd_read, lba, count, buffer, len);
}

int scsi_device_write(scsi_device* scsidev, object_interface* data, uint64_t lba, uint32_t count, void* buffer,
		      size_t len) {
	return scsidev_command(scsidev, data, &scsicmd_write, lba, count, buffer, len);
}

int scsi_device_read_capacity(scsi_device* scsidev, object_interface* data) {
	return scsidev_command(scsidev, data, &scsicmd_read_capacity, 0, 0, nullptr, 0);
}

void scsi_device_close(scsi_device* scsidev, int rc) {
	// A pending step must not start a new readiness test on a device being closed.
	process_unschedule(&scsidev->proc);
	interface_shutdown_many(rc, &scsidev->block, &scsidev->scsi, &scsidev->ready, nullptr);
	// The safe iterator is needed because closing a command unlinks it and may free it.
	list_for_each_entry_safe(cmd, tmp, &scsidev->cmds, scsi_cmd, list)
		scsi_command_close(cmd, rc);
}

void scsi_device_ready(scsi_device* scsidev, int rc) {
	// Makes the interface usable for the next test, since each one is plugged into it anew.
	interface_restart(&scsidev->ready, rc);
	if (rc == 0) {
		scsidev->flags |= SCSIDEV_UNIT_READY;
		transfer_window_changed(&scsidev->block);
		return;
	}
	// The first test and ten retries make eleven attempts; the eleventh failure closes the device
	// with its error. Clearing the tested flag is what lets the scheduled step send another test.
	if (scsidev->retries++ < SCSI_READY_MAX_RETRIES) {
		scsidev->flags &= ~SCSIDEV_UNIT_TESTED;
		process_schedule(&scsidev->proc);
		return;
	}
	scsi_device_close(scsidev, rc);
}

void scsidev_step(scsi_device* scsidev) {
	if (scsidev->flags & SCSIDEV_UNIT_TESTED)
		return;
	if (!transfer_window(&scsidev->scsi))
		return;
	// Set before the command starts, because a failure to submit may call scsi_device_ready at
	// once, and that clears the flag again for the retry.
	scsidev->flags |= SCSIDEV_UNIT_TESTED;
	// A failure to start closes the readiness interface, which retries.
	scsidev_command(scsidev, &scsidev->ready, &scsicmd_test_unit_ready, 0, 0, nullptr, 0);
}

// The test is left to the process rather than started inside the transport's call. Once a test is
// under way or has succeeded, the step returns without doing anything.
void scsi_device_window_changed(scsi_device* scsidev) { process_schedule(&scsidev->proc); }

constexpr interface_operation scsidev_block_ops[] = {
	INTF_OP(transfer_window, scsi_device, scsi_device_window),
	INTF_OP(blockdev_read_blocks, scsi_device, scsi_device_read),
	INTF_OP(blockdev_write_blocks, scsi_device, scsi_device_write),
	INTF_OP(blockdev_query_capacity, scsi_device, scsi_device_read_capacity),
	INTF_OP(interface_close, scsi_device, scsi_device_close),
};
constexpr interface_operation scsidev_scsi_ops[] = {
	INTF_OP(transfer_window_changed, scsi_device, scsi_device_window_changed),
	INTF_OP(interface_close, scsi_device, scsi_device_close),
};
constexpr interface_operation scsidev_ready_ops[] = {
	INTF_OP(interface_close, scsi_device, scsi_device_ready),
};
constexpr interface_descriptor scsidev_block_desc = INTF_DESC_PASSTHRU(scsi_device, block, scsidev_block_ops, scsi);
constexpr interface_descriptor scsidev_scsi_desc = INTF_DESC_PASSTHRU(scsi_device, scsi, scsidev_scsi_ops, block);
constexpr interface_descriptor scsidev_ready_desc = INTF_DESC(scsi_device, ready, scsidev_ready_ops);
constexpr process_descriptor scsidev_process_desc = PROC_DESC_ONCE(scsi_device, proc, scsidev_step);

} // namespace

int scsi_device_open(object_interface* block, object_interface* scsi, const scsi_lun* lun) {
	auto* scsidev = static_cast<scsi_device*>(malloc_zeroed(sizeof(scsi_device)));
	if (!scsidev)
		return ERR(ENOMEM);
	scsidev->refcnt = REFCOUNT_INIT(scsidev_free);
	interface_init(&scsidev->block, &scsidev_block_desc, &scsidev->refcnt);
	interface_init(&scsidev->scsi, &scsidev_scsi_desc, &scsidev->refcnt);
	interface_init(&scsidev->ready, &scsidev_ready_desc, &scsidev->refcnt);
	process_init(&scsidev->proc, &scsidev_process_desc, &scsidev->refcnt);
	list_init(&scsidev->cmds);
	scsidev->lun = *lun;
	interface_plug_both(&scsidev->scsi, scsi);
	interface_plug_both(&scsidev->block, block);
	// Gives up the reference from creation; from here the plugged interfaces keep the device
	// alive.
	ref_put(scsidev);
	return 0;
}

} // namespace nimb
