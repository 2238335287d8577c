// The utility layer (see the header).  The gateway: a vendor capability in
// configuration space whose registers select an internal address space and
// move one 32-bit word at a time; a semaphore (a ticket from the counter)
// keeps other agents off it while the record lives.
#include "drivers/infiniband/nodnic/mlx_utils.h"

#include "core/errno.h"
#include "core/heap.h"
#include "core/prng.h"
#include "core/string.h"
#include "core/timer.h"
#include "drivers/bus/pci.h"
#include "drivers/bus/pci_io.h"

namespace nimb {

// Carries single words between the driver and the adapter through a window in PCI configuration
// space, and builds a command mailbox and register access on top of it. A context first needs its
// PCI device and an open gateway: opening finds the capability and claims its semaphore, and the
// gateway transfers refuse a context whose offset is zero. Port settings go down a chain in which
// register access frames the data, the ICMD call moves the frame through the mailbox, and each
// word becomes one gateway transfer. The context keeps the state between calls, such as the
// selected space and the mailbox size.
FILE_NUMBER(FILENO_mlx_utils);

namespace {

constexpr uint8_t PCI_CAP_LIST = 0x34;
constexpr uint8_t VENDOR_CAP_ID = 9;
// A capability list longer than configuration space can hold is a loop.
constexpr unsigned int CAP_WALK_LIMIT = 48;

// Gateway registers, from the capability.
constexpr uint32_t GW_SPACE = 0x04;
constexpr uint32_t GW_STATUS = 0x07;
constexpr uint8_t GW_SPACE_OK = 0x20;
constexpr uint32_t GW_COUNTER = 0x08;
constexpr uint32_t GW_SEMAPHORE = 0x0c;
constexpr uint32_t GW_ADDRESS = 0x10;
constexpr uint32_t GW_FLAG = 0x80000000u;
constexpr uint32_t GW_DATA = 0x14;

// At 10 us a poll, 3000000 polls let a gateway wait last about 30 seconds before it fails.
constexpr unsigned int GW_POLLS = 3000000;
constexpr unsigned int GW_POLL_US = 10;
constexpr unsigned int GW_SEMAPHORE_TRIES = 5000;

// ICMD space.
constexpr uint32_t ICMD_CTRL = 0x0;
constexpr uint32_t ICMD_MAX_SIZE = 0x1000;
constexpr uint32_t ICMD_MAILBOX = 0x100000;
constexpr uint32_t ICMD_BUSY = 0x1;
constexpr unsigned int ICMD_SEMAPHORE_TRIES = 2560;
// 1024 polls of 10 ms give one command about 10 seconds, while the 2560 semaphore tries give about
// 26 seconds to obtain the mailbox.
constexpr unsigned int ICMD_POLLS = 1024;
constexpr unsigned int ICMD_POLL_MS = 10;

constexpr uint16_t ICMD_REG_ACCESS = 0x9001;
constexpr uint16_t ICMD_QUERY_VIRTUAL_MAC = 0x9003;

// The 0x14 header bytes and the largest register of 0xec bytes add up to exactly 0x100, so the
// size check in mlx_register_access keeps its copies inside the frame.
constexpr size_t REG_FRAME = 0x100;
constexpr size_t REG_DATA = 0x14;

constexpr uint16_t REG_PORT_MTU = 0x5003;
constexpr uint16_t REG_PORT_SPEED = 0x5004;
constexpr size_t PORT_SPEED_LEN = 64;
constexpr size_t PORT_MTU_LEN = 16;

// Register data: words and halves in the processor's byte order, as the
// gateway carries them.
uint32_t le32_at(const uint8_t* p) {
	return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
	       static_cast<uint32_t>(p[3]) << 24;
}
void put_le32(uint8_t* p, uint32_t v) {
	for (int i = 0; i < 4; i++)
		p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_le16(uint8_t* p, uint16_t v) {
	p[0] = static_cast<uint8_t>(v);
	p[1] = static_cast<uint8_t>(v >> 8);
}

int gw_config_read32(mlx_util_ctx* ctx, uint32_t reg, uint32_t* value) {
	return mlx_config_read(ctx, MLX_CONFIG_32, ctx->gateway_offset + reg, 1, value);
}
int gw_config_write32(mlx_util_ctx* ctx, uint32_t reg, uint32_t value) {
	return mlx_config_write(ctx, MLX_CONFIG_32, ctx->gateway_offset + reg, 1, &value);
}

int find_vendor_capability(mlx_util_ctx* ctx, uint32_t* offset) {
	uint8_t pointer = 0;
	int rc = mlx_config_read(ctx, MLX_CONFIG_8, PCI_CAP_LIST, 1, &pointer);
	if (rc)
		return rc;
	// An entry holds its id in the first byte and the offset of the next entry in the second; a
	// zero offset ends the list. The hop count is tested before the entry is read, so 48 entries
	// are examined and a 49th ends the walk as not found.
	for (unsigned int hops = 0; pointer != 0; hops++) {
		if (hops == CAP_WALK_LIMIT)
			return MLX_NOT_FOUND;
		uint8_t id = 0;
		if ((rc = mlx_config_read(ctx, MLX_CONFIG_8, pointer, 1, &id)))
			return rc;
		if (id == VENDOR_CAP_ID) {
			*offset = pointer;
			return MLX_SUCCESS;
		}
		if ((rc = mlx_config_read(ctx, MLX_CONFIG_8, pointer + 1u, 1, &pointer)))
			return rc;
	}
	return MLX_NOT_FOUND;
}

int take_gateway_semaphore(mlx_util_ctx* ctx) {
	// The count runs on across attempts, so losing the semaphore to another agent does not restart
	// the time limit.
	unsigned int polls = 0;
	for (unsigned int attempt = 0; attempt < GW_SEMAPHORE_TRIES; attempt++) {
		uint32_t value = 0;
		for (;;) {
			int rc = gw_config_read32(ctx, GW_SEMAPHORE, &value);
			if (rc)
				return rc;
			if (value == 0)
				break;
			if (++polls >= GW_POLLS)
				return MLX_FAILED;
			mlx_delay_us(GW_POLL_US);
		}
		// Seeing zero does not claim the semaphore, since another agent may see the same zero. The
		// ticket is written and read back, and finding it there proves ownership; any other value
		// means the race was lost and the wait for zero starts again.
		uint32_t ticket = 0;
		int rc = gw_config_read32(ctx, GW_COUNTER, &ticket);
		if (!rc)
			rc = gw_config_write32(ctx, GW_SEMAPHORE, ticket);
		if (!rc)
			rc = gw_config_read32(ctx, GW_SEMAPHORE, &value);
		if (rc)
			return rc;
		if (value == ticket)
			return MLX_SUCCESS;
	}
	return MLX_FAILED;
}

// Reaches the gateway for space and address: the space selected when it
// is not the current one.
int gw_prepare(mlx_util_ctx* ctx, uint16_t space, uint32_t address) {
	// Bit 31 of the address register is the direction flag.
	if (address & GW_FLAG)
		return MLX_INVALID_PARAMETER;
	// A record starts with space 0 and the spaces named in the header are nonzero, so the first
	// transfer selects its space. Later transfers to the same space skip the selection, and the
	// new space is recorded only once the adapter has accepted it.
	if (space != ctx->current_space) {
		int rc = mlx_gateway_select_space(ctx, space);
		if (rc)
			return rc;
		ctx->current_space = space;
	}
	return MLX_SUCCESS;
}

} // namespace

// The default branch lets a caller convert a result without knowing its kind: post_send_status,
// for one, returns small statuses and finished error numbers alike.
int mlx_status_rc(int status) {
	switch (status) {
	case MLX_SUCCESS:
		return 0;
	case MLX_OUT_OF_RESOURCES:
		return ERR(ENOMEM, 1);
	case MLX_INVALID_PARAMETER:
		return ERR(EINVAL, 2);
	case MLX_UNSUPPORTED:
		return ERR(ENOTSUP, 3);
	case MLX_NOT_FOUND:
		return ERR(ENOENT, 4);
	case MLX_FAILED:
		return ERR(EIO, 5);
	default:
		return status;
	}
}

// ---- record and capability

int mlx_utils_setup(mlx_util_ctx* ctx, pci_device* pci) {
	if (!ctx || !pci)
		return MLX_INVALID_PARAMETER;
	ctx->pci = pci;
	pci_enable_device(pci);
	return MLX_SUCCESS;
}

int mlx_utils_cleanup(mlx_util_ctx*) { return MLX_SUCCESS; }

int mlx_pci_setup(mlx_util_ctx* ctx) {
	if (!ctx)
		return MLX_INVALID_PARAMETER;
	pci_enable_device(ctx->pci);
	return MLX_SUCCESS;
}

int mlx_pci_cleanup(mlx_util_ctx* ctx) { return ctx ? MLX_SUCCESS : MLX_INVALID_PARAMETER; }

// A missing capability or a semaphore that stays busy is reported as out of resources, just like a
// failed allocation. The record must start zeroed, because zero marks the gateway as closed and
// the ICMD size as not yet read.
int init_mlx_utils(mlx_util_ctx** out, pci_device* pci) {
	if (!out)
		return MLX_INVALID_PARAMETER;
	*out = nullptr;
	void* record = nullptr;
	if (mlx_mem_zalloc(nullptr, sizeof(mlx_util_ctx), &record))
		return MLX_OUT_OF_RESOURCES;
	auto* ctx = static_cast<mlx_util_ctx*>(record);
	if (mlx_utils_setup(ctx, pci) == MLX_SUCCESS) {
		if (mlx_gateway_open(ctx) == MLX_SUCCESS) {
			*out = ctx;
			return MLX_SUCCESS;
		}
		mlx_utils_cleanup(ctx);
	}
	mlx_mem_free(nullptr, &record);
	return MLX_OUT_OF_RESOURCES;
}

void mlx_utils_free(mlx_util_ctx** ctx) {
	if (!ctx || !*ctx)
		return;
	// The gateway is closed while the record still exists, because releasing the semaphore needs
	// the offset and PCI device stored in it.
	mlx_gateway_close(*ctx);
	mlx_utils_cleanup(*ctx);
	void* record = *ctx;
	mlx_mem_free(nullptr, &record);
	*ctx = nullptr;
}

// Works on a temporary context and gives the gateway back before returning, so a later
// init_mlx_utils can claim it. A failure at any step reads as unsupported.
int nodnic_support_query(pci_device* pci) {
	mlx_util_ctx ctx = {};
	if (mlx_utils_setup(&ctx, pci))
		return 0;
	int supported = 0;
	if (mlx_gateway_open(&ctx) == MLX_SUCCESS) {
		uint32_t word = 0;
		// This is the same word and bit that check_nodnic_interface_supported tests: 0x04000000
		// gives 1.
		if (mlx_gateway_read(&ctx, MLX_SPACE_NODNIC, 0x1fc, &word) == MLX_SUCCESS)
			supported = (word >> 26) & 1;
		mlx_gateway_close(&ctx);
	}
	mlx_utils_cleanup(&ctx);
	return supported;
}

// ---- configuration space

int mlx_config_read(mlx_util_ctx* ctx, uint32_t width, uint32_t offset, size_t count, void* buffer) {
	if (!ctx || !buffer || width > MLX_CONFIG_64)
		return MLX_INVALID_PARAMETER;
	// A 64-bit element becomes two 32-bit accesses, so two elements are read at offsets 0, 4, 8
	// and 12 from the start. The two halves are separate reads and may not belong to the same
	// moment.
	if (width == MLX_CONFIG_64) {
		width = MLX_CONFIG_32;
		count *= 2;
	}
	size_t bytes = 1u << width;
	auto* out = static_cast<uint8_t*>(buffer);
	for (size_t i = 0; i < count; i++) {
		uint32_t value = 0xffffffff;
		// The width code travels above the offset in one argument: a 16-bit read at 0x64 is passed
		// as 0x10064.
		int rc = pci_platform_read_config(ctx->pci, (width << 16) | (offset + static_cast<uint32_t>(i * bytes)), &value);
		memcpy(out + i * bytes, &value, bytes);
		if (rc)
			return rc;
	}
	return MLX_SUCCESS;
}

int mlx_config_write(mlx_util_ctx* ctx, uint32_t width, uint32_t offset, size_t count, const void* buffer) {
	if (!ctx || !buffer || width > MLX_CONFIG_64)
		return MLX_INVALID_PARAMETER;
	if (width == MLX_CONFIG_64) {
		width = MLX_CONFIG_32;
		count *= 2;
	}
	size_t bytes = 1u << width;
	const auto* in = static_cast<const uint8_t*>(buffer);
	for (size_t i = 0; i < count; i++) {
		// Starting from zero keeps the upper bytes clear when a narrow element fills just the low
		// ones.
		uint32_t value = 0;
		memcpy(&value, in + i * bytes, bytes);
		int rc = pci_platform_write_config(ctx->pci, (width << 16) | (offset + static_cast<uint32_t>(i * bytes)), value);
		if (rc)
			return rc;
	}
	return MLX_SUCCESS;
}

// ---- gateway

int mlx_gateway_open(mlx_util_ctx* ctx) {
	if (!ctx)
		return MLX_INVALID_PARAMETER;
	uint32_t offset = 0;
	int rc = find_vendor_capability(ctx, &offset);
	if (rc)
		return rc;
	// The offset is stored before the semaphore is taken because the register helpers add it to
	// each register number. A failure sets it back to zero, so later gateway calls are refused and
	// a close writes nothing.
	ctx->gateway_offset = offset;
	rc = take_gateway_semaphore(ctx);
	if (rc)
		ctx->gateway_offset = 0;
	return rc;
}

int mlx_gateway_close(mlx_util_ctx* ctx) {
	if (!ctx)
		return MLX_INVALID_PARAMETER;
	if (ctx->gateway_offset)
		gw_config_write32(ctx, GW_SEMAPHORE, 0);
	ctx->gateway_offset = 0;
	return MLX_SUCCESS;
}

int mlx_gateway_select_space(mlx_util_ctx* ctx, uint16_t space) {
	if (!ctx || !ctx->gateway_offset)
		return MLX_INVALID_PARAMETER;
	// The 16-bit write covers bytes 4 and 5 of the capability. The adapter answers in byte 7,
	// where a clear bit 5 means that the space was not accepted.
	int rc = mlx_config_write(ctx, MLX_CONFIG_16, ctx->gateway_offset + GW_SPACE, 1, &space);
	if (rc)
		return rc;
	uint8_t status = 0;
	if ((rc = mlx_config_read(ctx, MLX_CONFIG_8, ctx->gateway_offset + GW_STATUS, 1, &status)))
		return rc;
	return (status & GW_SPACE_OK) ? MLX_SUCCESS : MLX_FAILED;
}

int mlx_gateway_wait(mlx_util_ctx* ctx, uint32_t flag) {
	if (!ctx || !ctx->gateway_offset)
		return MLX_INVALID_PARAMETER;
	// The flag is compared with bit 31 of the address register, so it must be 0 or 1: reads wait
	// for 1 and writes wait for 0.
	for (unsigned int i = 0; i < GW_POLLS; i++) {
		uint32_t value = 0;
		int rc = gw_config_read32(ctx, GW_ADDRESS, &value);
		if (rc)
			return rc;
		if ((value >> 31) == flag)
			return MLX_SUCCESS;
		mlx_delay_us(GW_POLL_US);
	}
	return MLX_FAILED;
}

int mlx_gateway_read(mlx_util_ctx* ctx, uint16_t space, uint32_t address, uint32_t* out) {
	if (!ctx || !out || !ctx->gateway_offset)
		return MLX_INVALID_PARAMETER;
	mlx_lock(ctx);
	int rc = gw_prepare(ctx, space, address);
	// Writing the address with bit 31 clear starts the read, and the adapter sets the bit when the
	// word is ready, so the data register must not be read earlier. A failed step skips the rest
	// but still reaches the unlock.
	if (!rc)
		rc = gw_config_write32(ctx, GW_ADDRESS, address);
	if (!rc)
		rc = mlx_gateway_wait(ctx, 1);
	if (!rc)
		rc = gw_config_read32(ctx, GW_DATA, out);
	mlx_unlock(ctx);
	return rc;
}

int mlx_gateway_write(mlx_util_ctx* ctx, uint16_t space, uint32_t address, uint32_t value) {
	if (!ctx || !ctx->gateway_offset)
		return MLX_INVALID_PARAMETER;
	mlx_lock(ctx);
	int rc = gw_prepare(ctx, space, address);
	// The data goes in first because writing the address with bit 31 set starts the transfer.
	// Address 0x100000 is written as 0x80100000, and the bit clears when the adapter has taken the
	// word.
	if (!rc)
		rc = gw_config_write32(ctx, GW_DATA, value);
	if (!rc)
		rc = gw_config_write32(ctx, GW_ADDRESS, address | GW_FLAG);
	if (!rc)
		rc = mlx_gateway_wait(ctx, 0);
	mlx_unlock(ctx);
	return rc;
}

// ---- ICMD

int mlx_icmd_exec(mlx_util_ctx* ctx, uint16_t opcode, void* data, uint32_t write_size, uint32_t read_size) {
	if (!ctx || !data)
		return MLX_INVALID_PARAMETER;
	int rc;
	// The mailbox limit is read once per context. A failed read leaves the mark clear, so the next
	// command tries again.
	if (!ctx->icmd_ready) {
		if ((rc = mlx_gateway_read(ctx, MLX_SPACE_ICMD, ICMD_MAX_SIZE, &ctx->icmd_max_size)))
			return rc;
		ctx->icmd_ready = 1;
	}
	if (write_size > ctx->icmd_max_size || read_size > ctx->icmd_max_size)
		return MLX_INVALID_PARAMETER;

	uint32_t ticket = 0;
	// The ticket must not be zero, since zero in the semaphore means free. As with the gateway,
	// ownership is proved by reading the ticket back.
	mlx_random_nonzero(ctx, &ticket);
	uint32_t value = 0;
	bool owned = false;
	for (unsigned int i = 0; i < ICMD_SEMAPHORE_TRIES; i++) {
		if ((rc = mlx_gateway_read(ctx, MLX_SPACE_ICMD_SEMAPHORE, 0, &value)))
			goto out;
		if (value == 0) {
			if ((rc = mlx_gateway_write(ctx, MLX_SPACE_ICMD_SEMAPHORE, 0, ticket)))
				goto out;
			if ((rc = mlx_gateway_read(ctx, MLX_SPACE_ICMD_SEMAPHORE, 0, &value)))
				goto out;
			if (value == ticket) {
				ctx->icmd_semaphore_held = 1;
				owned = true;
				break;
			}
		}
		mlx_delay_ms(ICMD_POLL_MS);
	}
	if (!owned && value != ticket) {
		rc = MLX_FAILED;
		goto out;
	}

	{
		uint32_t ctrl = 0;
		if ((rc = mlx_gateway_read(ctx, MLX_SPACE_ICMD, ICMD_CTRL, &ctrl)))
			goto out;
		// The opcode replaces the upper half and the lower half is kept: opcode 0x9001 over
		// 0x00050000 gives 0x90010000.
		ctrl = static_cast<uint32_t>(opcode) << 16 | (ctrl & 0xffff);
		if ((rc = mlx_gateway_write(ctx, MLX_SPACE_ICMD, ICMD_CTRL, ctrl)))
			goto out;
		auto* bytes = static_cast<uint8_t*>(data);
		// The last word may be partial: 6 bytes go out as one full word and one with two bytes and
		// a zero upper half. A size of zero sends nothing.
		for (uint32_t i = 0; 4 * i < write_size; i++) {
			uint32_t word = 0;
			memcpy(&word, bytes + 4 * i, write_size - 4 * i < 4 ? write_size - 4 * i : 4);
			if ((rc = mlx_gateway_write(ctx, MLX_SPACE_ICMD, ICMD_MAILBOX + 4 * i, word)))
				goto out;
		}
		if ((rc = mlx_gateway_read(ctx, MLX_SPACE_ICMD, ICMD_CTRL, &ctrl)))
			goto out;
		if (ctrl & ICMD_BUSY) {
			rc = MLX_FAILED;
			goto out;
		}
		// Setting the busy bit hands the mailbox to the adapter, so the input has to be in place
		// by now. When the bit clears, bits 8 to 15 hold the result, and anything but zero is a
		// failure.
		if ((rc = mlx_gateway_write(ctx, MLX_SPACE_ICMD, ICMD_CTRL, ctrl | ICMD_BUSY)))
			goto out;
		unsigned int polls = 0;
		do {
			if (polls++ == ICMD_POLLS) {
				rc = MLX_FAILED;
				goto out;
			}
			mlx_delay_ms(ICMD_POLL_MS);
			if ((rc = mlx_gateway_read(ctx, MLX_SPACE_ICMD, ICMD_CTRL, &ctrl)))
				goto out;
		} while (ctrl & ICMD_BUSY);
		if ((ctrl >> 8) & 0xff) {
			rc = MLX_FAILED;
			goto out;
		}
		// Only the caller's bytes are written, whatever the last word holds.
		for (uint32_t i = 0; 4 * i < read_size; i++) {
			uint32_t word = 0;
			if ((rc = mlx_gateway_read(ctx, MLX_SPACE_ICMD, ICMD_MAILBOX + 4 * i, &word)))
				goto out;
			memcpy(bytes + 4 * i, &word, read_size - 4 * i < 4 ? read_size - 4 * i : 4);
		}
	}
out:
	if (ctx->icmd_semaphore_held && mlx_gateway_write(ctx, MLX_SPACE_ICMD_SEMAPHORE, 0, 0) == MLX_SUCCESS)
		ctx->icmd_semaphore_held = 0;
	return rc;
}

int mlx_register_access(mlx_util_ctx* ctx, uint16_t reg_id, uint8_t method, void* data, size_t size,
	uint32_t* reg_status) {
	if (!ctx || !data || !reg_status || size > MLX_REG_DATA_MAX)
		return MLX_INVALID_PARAMETER;
	uint8_t frame[REG_FRAME] = {};
	frame[0x02] = 0x04;
	frame[0x03] = 0x08;
	frame[0x04] = 0x01;
	frame[0x05] = method & 0x7f;
	put_le16(frame + 0x06, reg_id);
	// The low bits count the register's words, rounded up, plus one: 64 bytes give (64 + 7) >> 2 =
	// 17, and the half becomes 0x1811.
	put_le16(frame + 0x12, static_cast<uint16_t>(0x1800 | ((size + 7) >> 2)));
	memcpy(frame + REG_DATA, data, size);
	uint32_t length = static_cast<uint32_t>(size + REG_DATA);
	int rc = mlx_icmd_exec(ctx, ICMD_REG_ACCESS, frame, length, length);
	if (rc)
		return rc;
	// The caller's data is replaced by the reply even when the register status is nonzero. A
	// successful return means that the command went through, so callers have to test the status as
	// well.
	memcpy(data, frame + REG_DATA, size);
	*reg_status = frame[0x01] & 0x7f;
	return MLX_SUCCESS;
}

// The queried register is changed in place and written back, so fields not touched here return to
// the adapter as it reported them.
int mlx_port_speed_set(mlx_util_ctx* ctx, uint8_t port, uint8_t speed_type, uint32_t selector) {
	static constexpr uint32_t masks[4] = { 0x3000003, 0x7010, 0x180c0, 0xf00000 };
	uint8_t reg[PORT_SPEED_LEN] = {};
	reg[0x02] = port;
	reg[0x00] = static_cast<uint8_t>((1u << (speed_type & 7)) & 7);
	uint32_t status = 0;
	int rc = mlx_register_access(ctx, REG_PORT_SPEED, MLX_REG_QUERY, reg, sizeof(reg), &status);
	if (rc)
		return rc;
	if (status)
		return MLX_FAILED;
	uint32_t cap0 = le32_at(reg + 0x0c);
	uint32_t cap1 = le32_at(reg + 0x10);
	// Selectors 0 to 3 keep the part of the first capability word under their mask, 4 keeps bit 0
	// of the second word, and 5 takes a whole capability, with the word chosen by speed_type.
	// Larger selectors write the queried values back.
	if (selector < 4) {
		put_le32(reg + 0x18, cap0 & masks[selector]);
	} else if (selector == 4) {
		put_le16(reg + 0x1c, static_cast<uint16_t>(cap1 & 1));
	} else if (selector == 5) {
		if (speed_type == 2)
			put_le32(reg + 0x18, cap0);
		else
			put_le16(reg + 0x1c, static_cast<uint16_t>(cap1));
	}
	if ((rc = mlx_register_access(ctx, REG_PORT_SPEED, MLX_REG_WRITE, reg, sizeof(reg), &status)))
		return rc;
	return status ? MLX_FAILED : MLX_SUCCESS;
}

int mlx_port_mtu_set(mlx_util_ctx* ctx, uint8_t port, uint16_t mtu) {
	uint8_t reg[PORT_MTU_LEN] = {};
	reg[0x02] = port;
	put_le16(reg + 0x0a, mtu);
	uint32_t status = 0;
	int rc = mlx_register_access(ctx, REG_PORT_MTU, MLX_REG_WRITE, reg, sizeof(reg), &status);
	if (rc)
		return rc;
	return status ? MLX_FAILED : MLX_SUCCESS;
}

// The command has no input and returns 20 bytes, five mailbox words, so the buffer must hold at
// least that much.
int mlx_virtual_mac_query(mlx_util_ctx* ctx, uint8_t* buffer) {
	return mlx_icmd_exec(ctx, ICMD_QUERY_VIRTUAL_MAC, buffer, 0, MLX_VIRTUAL_MAC_LEN);
}

// ---- wrappers

int mlx_mem_zalloc(mlx_util_ctx*, size_t size, void** out) {
	if (!out)
		return MLX_INVALID_PARAMETER;
	*out = malloc_zeroed(size);
	return *out ? MLX_SUCCESS : MLX_OUT_OF_RESOURCES;
}

int mlx_mem_free(mlx_util_ctx*, void** pointer) {
	if (!pointer)
		return MLX_INVALID_PARAMETER;
	free(*pointer);
	*pointer = nullptr;
	return MLX_SUCCESS;
}

// The block is cleared here after allocation. Its size has to be remembered, because mlx_dma_free
// passes it back to the heap.
int mlx_dma_alloc(mlx_util_ctx*, size_t size, size_t align, void** out) {
	if (!out)
		return MLX_INVALID_PARAMETER;
	*out = heap_alloc_block(size, align, 0);
	if (!*out)
		return MLX_OUT_OF_RESOURCES;
	memset(*out, 0, size);
	return MLX_SUCCESS;
}

int mlx_dma_free(mlx_util_ctx*, size_t size, void** pointer) {
	if (!pointer)
		return MLX_INVALID_PARAMETER;
	if (*pointer)
		heap_free_block(*pointer, size);
	*pointer = nullptr;
	return MLX_SUCCESS;
}

int mlx_dma_map(mlx_util_ctx*, void* address, size_t, uint64_t* bus_address, void** mapping) {
	if (!address || !bus_address)
		return MLX_INVALID_PARAMETER;
	// The firmware runs with memory mapped one to one.
	*bus_address = reinterpret_cast<uintptr_t>(address);
	if (mapping)
		*mapping = nullptr;
	return MLX_SUCCESS;
}

int mlx_dma_unmap(mlx_util_ctx*, void*) { return MLX_SUCCESS; }

int mlx_mem_compare(mlx_util_ctx*, const void* a, const void* b, size_t size, int* result) {
	if (!a || !b || !result)
		return MLX_INVALID_PARAMETER;
	*result = memcmp(a, b, size);
	return MLX_SUCCESS;
}

int mlx_mem_fill(mlx_util_ctx*, void* pointer, int value, size_t size) {
	if (!pointer)
		return MLX_INVALID_PARAMETER;
	memset(pointer, value, size);
	return MLX_SUCCESS;
}

int mlx_mem_copy(mlx_util_ctx*, void* destination, const void* source, size_t size) {
	if (!destination || !source)
		return MLX_INVALID_PARAMETER;
	memcpy(destination, source, size);
	return MLX_SUCCESS;
}

int mlx_to_be32(mlx_util_ctx*, uint32_t value, uint32_t* out) {
	if (!out)
		return MLX_INVALID_PARAMETER;
	*out = __builtin_bswap32(value);
	return MLX_SUCCESS;
}

void mlx_delay_ms(uint32_t ms) { timer_delay_ms(ms); }
void mlx_delay_us(uint32_t us) { timer_delay_us(us); }

// Rounds down: 4096 and 5000 both give 12. Zero is handled apart because the builtin has no
// defined result for it; it gives -1 with a success status.
int mlx_log2(uint64_t value, int* out) {
	if (!out)
		return MLX_INVALID_PARAMETER;
	*out = value ? 63 - __builtin_clzll(value) : -1;
	return MLX_SUCCESS;
}

int mlx_random_nonzero(mlx_util_ctx*, uint32_t* out) {
	if (!out)
		return MLX_INVALID_PARAMETER;
	do
		*out = static_cast<uint32_t>(prng_next());
	while (*out == 0);
	return MLX_SUCCESS;
}

void mlx_lock(mlx_util_ctx*) {}
void mlx_unlock(mlx_util_ctx*) {}

} // namespace nimb
