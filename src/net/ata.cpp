/*
 * Turns block reads, writes and capacity queries into ATA commands for a transport.
 * ata_device_open puts a device between a block user and the transport, and each request then gets
 * its own ata_cmd from ata_command_start. The ata_cmd sits between the requester's data interface
 * and the transport until one of them closes. IDENTIFY decides whether later commands use 28-bit
 * or 48-bit addressing. Commands in flight are on the shared list ata_commands, which lets a
 * closing device end its own.
 */
#include "net/ata.h"

#include "core/errno.h"
#include "core/heap.h"
#include "core/list.h"
#include "core/refcount.h"
#include "core/string.h"
#include "core/xfer.h"
#include "net/blockdev.h"
#include "net/san.h"

namespace nimb {

FILE_NUMBER(FILENO_ata);

INTERFACE_OPERATION_KEY(ata_submit_command);

// dest is released after the handler has returned, because the handler runs on the object that
// owns it. It is released even when no handler was found.
int ata_submit_command(object_interface* intf, object_interface* data, const ata_command* command) {
	object_interface* dest;
	auto handler = interface_find_op(ata_submit_command_key, intf, &dest);
	int rc = handler ? handler(interface_owner(dest), data, command) : ERR(EOPNOTSUPP);
	interface_release(dest);
	return rc;
}

namespace {

struct ata_device {
	refcount refcnt;
	object_interface block;
	object_interface ata;
	uint8_t device;
	unsigned int max_count;
	// False until an IDENTIFY reply says otherwise, so commands started before that use the 28-bit
	// form and its limit.
	bool lba48;
};

struct ata_cmd;

// data_in and data_out each pick the buffer for one direction of the transfer; done handles the
// end of the command as reported by the transport.
struct ata_command_type {
	const char* name;
	size_t priv_len;
	uint8_t cmd_lba;
	uint8_t cmd_lba48;
	void (*data_in)(ata_cmd* cmd, void* buffer, size_t len, void** data, size_t* data_len);
	void (*data_out)(ata_cmd* cmd, void* buffer, size_t len, void** data, size_t* data_len);
	void (*done)(ata_cmd* cmd, int rc);
};

struct ata_cmd {
	refcount refcnt;
	ata_device* atadev;
	list_head list;
	// block faces the requester and ata the transport. Their close handlers differ: a close from
	// the requester ends the command at once, one from the transport goes through the type's done
	// first.
	object_interface block;
	object_interface ata;
	const ata_command_type* type;
	int tag;
	// priv_len bytes allocated with the command; IDENTIFY receives its data here, so the buffer
	// lives as long as the command.
	alignas(8) uint8_t priv[];
};

constinit list_head ata_commands = LIST_HEAD_INIT(ata_commands);

void ata_command_free(refcount* refcnt) {
	auto* cmd = container_of(refcnt, ata_cmd, refcnt);
	ref_put(cmd->atadev);
	free(cmd);
}

// The emptied list node makes a second close return at once, including one set off by the shutdown
// below. The last step drops the creation reference and may free the command.
void ata_command_close(ata_cmd* cmd, int rc) {
	if (list_empty(&cmd->list))
		return;
	list_del(&cmd->list);
	list_init(&cmd->list);
	interface_shutdown_many(rc, &cmd->ata, &cmd->block, nullptr);
	ref_put(cmd);
}

// The transport's side is finished before done runs. The block side is still plugged in, and
// ata_identify_done needs that to report the capacity.
void ata_command_done(ata_cmd* cmd, int rc) {
	interface_restart(&cmd->ata, rc);
	cmd->type->done(cmd, rc);
}

void ata_data_none(ata_cmd*, void*, size_t, void** data, size_t* len) {
	*data = nullptr;
	*len = 0;
}
void ata_data_private(ata_cmd* cmd, void*, size_t, void** data, size_t* len) {
	*data = cmd->priv;
	*len = cmd->type->priv_len;
}
void ata_data_buffer(ata_cmd*, void* buffer, size_t blen, void** data, size_t* len) {
	*data = buffer;
	*len = blen;
}

void ata_plain_done(ata_cmd* cmd, int rc) { ata_command_close(cmd, rc); }

// IDENTIFY words are little-endian in the buffer: word 60 is byte 120 plus byte 121 shifted left
// by 8.
uint16_t identify_word(const ata_cmd* cmd, unsigned int word) {
	return static_cast<uint16_t>(cmd->priv[2 * word] | (cmd->priv[2 * word + 1] << 8));
}

void ata_identify_done(ata_cmd* cmd, int rc) {
	if (rc != 0) {
		ata_command_close(cmd, rc);
		return;
	}
	ata_device* atadev = cmd->atadev;
	block_capacity capacity = {};
	// Bit 10 of word 83 announces 48-bit addressing, with the sector count in words 100 to 103,
	// lowest first. Without it the count is in words 60 and 61: 0x0000 and 0x0010 give 0x100000
	// sectors, or 512 MiB.
	if (identify_word(cmd, 83) & (1u << 10)) {
		atadev->lba48 = true;
		for (unsigned int i = 0; i < 4; i++)
			capacity.blocks |= uint64_t{ identify_word(cmd, 100 + i) } << (16 * i);
		// The disk may claim more than 48 bits address.
		if (capacity.blocks > ATA_LBA48_LIMIT)
			capacity.blocks = ATA_LBA48_LIMIT;
	} else {
		atadev->lba48 = false;
		capacity.blocks = identify_word(cmd, 60) | (uint64_t{ identify_word(cmd, 61) } << 16);
	}
	capacity.blksize = ATA_SECTOR_SIZE;
	capacity.max_count = atadev->max_count;
	// The order matters: lba48 is already set if the receiver starts reading from this call, and
	// the close that follows shuts the interface the report goes through.
	blockdev_capacity_known(&cmd->block, &capacity);
	ata_command_close(cmd, 0);
}

// The opcode is the same in both columns, as IDENTIFY has no separate 48-bit form.
constexpr ata_command_type atacmd_identify = { "IDENTIFY", 512, ATA_CMD_IDENTIFY, ATA_CMD_IDENTIFY, ata_data_private,
						ata_data_none, ata_identify_done };
constexpr ata_command_type atacmd_read = { "READ", 0, 0x20, 0x24, ata_data_buffer, ata_data_none, ata_plain_done };
constexpr ata_command_type atacmd_write = { "WRITE", 0, 0x30, 0x34, ata_data_none, ata_data_buffer,
					     ata_plain_done };

constexpr interface_operation atacmd_block_ops[] = {
	INTF_OP(interface_close, ata_cmd, ata_command_close),
};
constexpr interface_operation atacmd_ata_ops[] = {
	INTF_OP(interface_close, ata_cmd, ata_command_done),
};
constexpr interface_descriptor atacmd_block_desc = INTF_DESC_PASSTHRU(ata_cmd, block, atacmd_block_ops, ata);
constexpr interface_descriptor atacmd_ata_desc = INTF_DESC_PASSTHRU(ata_cmd, ata, atacmd_ata_ops, block);

int ata_command_start(ata_device* atadev, object_interface* parent, const ata_command_type* type, uint64_t lba,
		unsigned int count, void* buffer, size_t len) {
	if (len != count * ATA_SECTOR_SIZE)
		return ERR(EINVAL);
	// One ATA command carries at most 65536 sectors (a count of 0), and
	// LBA28 addresses only its 28 bits.
	if (count == 0 || count > atadev->max_count || count > 0xffff)
		return ERR(EINVAL);
	// Sectors past what the command's address reaches (2^28, or 2^48 with
	// 48-bit addressing) are out of reach: sending them would read or
	// write others.
	uint64_t limit = atadev->lba48 ? ATA_LBA48_LIMIT : ATA_LBA28_LIMIT;
	// Subtracting avoids the overflow that lba + count could have. At the 28-bit limit of
	// 268435456, LBA 268435455 passes with a count of 1 and fails with 2.
	if (lba >= limit || count > limit - lba)
		return ERR(ERANGE);
	auto* cmd = static_cast<ata_cmd*>(malloc_zeroed(sizeof(ata_cmd) + type->priv_len));
	if (!cmd)
		return ERR(ENOMEM);
	cmd->refcnt = REFCOUNT_INIT(ata_command_free);
	cmd->atadev = ref_get(atadev);
	interface_init(&cmd->block, &atacmd_block_desc, &cmd->refcnt);
	interface_init(&cmd->ata, &atacmd_ata_desc, &cmd->refcnt);
	cmd->type = type;
	list_push_back(&cmd->list, &ata_commands);

	ata_command command = {};
	command.lba = lba;
	// The cast loses nothing, since counts above 0xffff were refused.
	command.count = static_cast<uint16_t>(count);
	command.device = atadev->device | ATA_DEV_OBSOLETE;
	if (atadev->lba48) {
		command.command = type->cmd_lba48;
		command.lba48 = 1;
	} else {
		command.command = type->cmd_lba;
		// 28-bit commands carry LBA bits 24 to 27 in the low half of the device byte.
		command.device |= static_cast<uint8_t>((lba >> 24) & 0x0f);
	}
	type->data_in(cmd, buffer, len, &command.data_in, &command.data_in_len);
	type->data_out(cmd, buffer, len, &command.data_out, &command.data_out_len);
	// Unlike a failed check above, a failed submission also closes the command, and with it this
	// interface, besides returning the error.
	interface_plug_both(&cmd->block, parent);
	int tag = ata_submit_command(&atadev->ata, &cmd->ata, &command);
	if (tag < 0) {
		ata_command_close(cmd, tag);
		return tag;
	}
	cmd->tag = tag;
	return 0;
}

int ata_device_read(ata_device* atadev, object_interface* data, uint64_t lba, uint32_t count, void* buffer,
		    size_t len) {
	return ata_command_start(atadev, data, &atacmd_read, lba, count, buffer, len);
}

int ata_device_write(ata_device* atadev, object_interface* data, uint64_t lba, uint32_t count, void* buffer,
		     size_t len) {
	return ata_command_start(atadev, data, &atacmd_write, lba, count, buffer, len);
}

int ata_device_read_capacity(ata_device* atadev, object_interface* data) {
	// LBA 0, one sector and 512 bytes satisfy the checks in ata_command_start. No buffer is passed
	// because ata_data_private supplies the command's own.
	return ata_command_start(atadev, data, &atacmd_identify, 0, 1, nullptr, ATA_SECTOR_SIZE);
}

void ata_device_close(ata_device* atadev, int rc) {
	interface_shutdown_many(rc, &atadev->block, &atadev->ata, nullptr);
	// The list also holds other devices' commands, which are left alone. Closing unlinks the
	// entry, hence the safe loop.
	list_for_each_entry_safe(cmd, tmp, &ata_commands, ata_cmd, list) {
		if (cmd->atadev == atadev)
			ata_command_close(cmd, rc);
	}
}

int ata_edd_describe(ata_device* atadev, edd_interface_type* type) {
	memset(type, 0, sizeof(*type));
	// The type field is eight characters padded with spaces, without a terminating zero.
	memcpy(&type->type, "ATA     ", 8);
	type->path[0] = atadev->device == ATA_DEV_SLAVE ? 1 : 0;
	return 0;
}

void atadev_free(refcount* refcnt) { free(container_of(refcnt, ata_device, refcnt)); }

constexpr interface_operation atadev_block_ops[] = {
	INTF_OP(blockdev_read_blocks, ata_device, ata_device_read),
	INTF_OP(blockdev_write_blocks, ata_device, ata_device_write),
	INTF_OP(blockdev_query_capacity, ata_device, ata_device_read_capacity),
	INTF_OP(interface_close, ata_device, ata_device_close),
	INTF_OP(edd_query_path, ata_device, ata_edd_describe),
};
constexpr interface_operation atadev_ata_ops[] = {
	INTF_OP(interface_close, ata_device, ata_device_close),
};
constexpr interface_descriptor atadev_block_desc = INTF_DESC_PASSTHRU(ata_device, block, atadev_block_ops, ata);
constexpr interface_descriptor atadev_ata_desc = INTF_DESC_PASSTHRU(ata_device, ata, atadev_ata_ops, block);

} // namespace

int ata_device_open(object_interface* block, object_interface* ata, uint8_t device, unsigned int max_count) {
	auto* atadev = static_cast<ata_device*>(malloc_zeroed(sizeof(ata_device)));
	if (!atadev)
		return ERR(ENOMEM);
	atadev->refcnt = REFCOUNT_INIT(atadev_free);
	interface_init(&atadev->block, &atadev_block_desc, &atadev->refcnt);
	interface_init(&atadev->ata, &atadev_ata_desc, &atadev->refcnt);
	atadev->device = device;
	atadev->max_count = max_count;
	// The transport is connected before the block user, so a request arriving on the block side
	// has somewhere to go.
	interface_plug_both(&atadev->ata, ata);
	interface_plug_both(&atadev->block, block);
	// Gives up the creation reference; from here the device lives by the references others hold.
	ref_put(atadev);
	return 0;
}

} // namespace nimb
