/*
 * Drives an ATA over Ethernet target. aoe_open makes a device for the shelf and slot in the URI,
 * broadcasts a CONFIG query and attaches an ATA device on top. Each request becomes a command on
 * the shared list aoe_commands, is sent by aoe_command_tx and is sent again from its timer until
 * aoe_rx matches a reply by tag or the timer gives up. Both outcomes end in aoe_command_close,
 * which passes the result to the interface plugged into the command. The CONFIG reply supplies the
 * target's address and opens the transfer window.
 */
#include "net/aoe.h"

#include "core/device.h"
#include "core/device_path.h"
#include "core/errno.h"
#include "core/features.h"
#include "core/heap.h"
#include "core/iobuf.h"
#include "core/open.h"
#include "core/refcount.h"
#include "core/retry.h"
#include "core/string.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "net/ata.h"
#include "net/netdevice.h"

namespace nimb {

FILE_NUMBER(FILENO_aoe);

FEATURE("AoE", FEATURE_KEY_AOE, DHCP_FEATURE_KEY_AOE, DHCP_OWN_FEATURE_AOE);

// Declared ahead because aoe_command_tx names it, while the definition needs aoe_rx and so stands
// near the end.
extern const network_protocol aoe_protocol;

constinit list_head abft_descriptors = LIST_HEAD_INIT(abft_descriptors);

namespace {

// Each command holds a reference to its device, so the device outlives its commands even after it
// has been closed.
struct aoe_device {
	refcount refcnt;
	net_device* netdev;
	object_interface ata;
	object_interface config;
	// Starting time-out for the next command's timer. aoe_command_close writes back the value a
	// command ended with, so what one command learnt about the link carries over. It is zero in a
	// new device.
	uint64_t timeout;
	uint16_t major;
	uint8_t minor;
	bool configured;
	// The broadcast address until aoe_config_response stores the address the CONFIG reply came
	// from.
	uint8_t target[MAX_LL_ADDR_LEN];
	acpi_descriptor desc;
};

struct aoe_command;

// What differs between ATA and CONFIG commands. length fixes the size of the buffer, so build must
// stay within it; build fills byte 5 and those from 10 on, as aoe_command_tx writes the common
// header. The result of response becomes the code the command closes with.
struct aoe_command_type {
	size_t (*length)(aoe_command* aoecmd);
	void (*build)(aoe_command* aoecmd, uint8_t* frame, size_t len);
	int (*response)(aoe_command* aoecmd, const uint8_t* frame, size_t len, const uint8_t* ll_source);
};

struct aoe_command {
	refcount refcnt;
	aoe_device* aoedev;
	list_head list;
	object_interface ata;
	const aoe_command_type* type;
	uint32_t tag;
	// A copy of the request, but its data pointers still refer to the requester's buffers. Those
	// must stay valid until the command closes: each retransmission reads data_out again, and the
	// reply is copied to data_in.
	ata_command command;
	retry_timer timer;
};

// Commands in flight for every device, linked from creation to close. Being on this list is also
// what marks a command as open.
constinit list_head aoe_commands = LIST_HEAD_INIT(aoe_commands);
constinit uint16_t aoe_tag_counter = 0;

void aoe_device_free(refcount* refcnt) {
	auto* aoedev = container_of(refcnt, aoe_device, refcnt);
	netdev_put(aoedev->netdev);
	free(aoedev);
}

void aoe_command_free(refcount* refcnt) {
	auto* aoecmd = container_of(refcnt, aoe_command, refcnt);
	ref_put(aoecmd->aoedev);
	free(aoecmd);
}

aoe_command* aoe_command_find(uint32_t tag) {
	list_for_each_entry(aoecmd, &aoe_commands, aoe_command, list) {
		if (aoecmd->tag == tag)
			return aoecmd;
	}
	return nullptr;
}

// A tag no command in flight holds, or an error when all are taken.
int aoe_new_tag(uint32_t* tag) {
	// The 16-bit counter wraps, so 65536 steps try each possible tag once. From a counter of 0 the
	// first candidate is 0x18ae0001; after 0x18aeffff comes 0x18ae0000.
	for (unsigned int i = 0; i <= 0xffff; i++) {
		uint32_t candidate = AOE_TAG_MAGIC | ++aoe_tag_counter;
		if (!aoe_command_find(candidate)) {
			*tag = candidate;
			return 0;
		}
	}
	return ERR(ENOMEM);
}

void aoe_command_close(aoe_command* aoecmd, int rc) {
	// Closing twice is harmless: the first call leaves the list node empty, and later ones return
	// here. The node is reset before the interface is shut down, so a close that comes back
	// through that interface stops here too.
	if (list_empty(&aoecmd->list))
		return;
	// The next command starts from the time-out this one ended with.
	if (aoecmd->timer.timeout)
		aoecmd->aoedev->timeout = aoecmd->timer.timeout;
	retry_timer_stop(&aoecmd->timer);
	list_del(&aoecmd->list);
	list_init(&aoecmd->list);
	interface_shutdown(&aoecmd->ata, rc);
	// Drops the reference the command was created with. It may free the command, so nothing may
	// touch it afterwards.
	ref_put(aoecmd);
}

// Builds the frame afresh for the first transmission and for each retry, under the same tag, so a
// late reply to an earlier copy still matches. The timer is already running when an error is
// returned; callers then close the command, which stops it.
int aoe_command_tx(aoe_command* aoecmd) {
	aoe_device* aoedev = aoecmd->aoedev;
	retry_timer_stop(&aoecmd->timer);
	retry_timer_start(&aoecmd->timer);
	size_t len = aoecmd->type->length(aoecmd);
	io_buffer* iobuf = io_buffer_alloc(64 + len);
	if (!iobuf)
		return ERR(ENOMEM);
	// Leaves 64 bytes in front of the frame for the link-layer header.
	io_buffer_reserve(iobuf, 64);
	auto* frame = static_cast<uint8_t*>(io_buffer_put(iobuf, len));
	// Bytes that neither this function nor build sets go out as zero.
	memset(frame, 0, len);
	frame[0] = AOE_VERSION;
	frame[2] = static_cast<uint8_t>(aoedev->major >> 8);
	frame[3] = static_cast<uint8_t>(aoedev->major);
	frame[4] = aoedev->minor;
	frame[6] = static_cast<uint8_t>(aoecmd->tag >> 24);
	frame[7] = static_cast<uint8_t>(aoecmd->tag >> 16);
	frame[8] = static_cast<uint8_t>(aoecmd->tag >> 8);
	frame[9] = static_cast<uint8_t>(aoecmd->tag);
	aoecmd->type->build(aoecmd, frame, len);
	return net_send_packet(iobuf, aoedev->netdev, &aoe_protocol, aoedev->target, aoedev->netdev->ll_addr);
}

// The timer calls this at each expiry. While fail is zero the command is sent again; otherwise, or
// when sending fails, it closes with the error.
void aoe_command_expired(retry_timer* timer, int fail) {
	auto* aoecmd = container_of(timer, aoe_command, timer);
	if (fail) {
		aoe_command_close(aoecmd, ERR(ETIMEDOUT));
		return;
	}
	if (int rc = aoe_command_tx(aoecmd); rc != 0)
		aoe_command_close(aoecmd, rc);
}

// ---- ATA commands ----

size_t aoe_ata_frame_length(aoe_command* aoecmd) { return AOE_ATA_LEN + aoecmd->command.data_out_len; }

void aoe_ata_build(aoe_command* aoecmd, uint8_t* frame, size_t) {
	const ata_command* command = &aoecmd->command;
	frame[5] = AOE_CMD_ATA;
	uint8_t aflags = 0;
	if (command->lba48)
		aflags |= AOE_FL_EXTENDED;
	if (command->device & ATA_DEV_SLAVE)
		aflags |= AOE_FL_DEV_HEAD;
	if (command->data_out_len)
		aflags |= AOE_FL_WRITE;
	frame[10] = aflags;
	frame[11] = command->err_feat;
	frame[12] = static_cast<uint8_t>(command->count);
	frame[13] = command->command;
	// The LBA goes out lowest byte first in bytes 14 to 19. Without 48-bit addressing byte 17 is
	// then replaced by the device bits and LBA bits 24 to 27: LBA 0x01234567 with device 0xe1
	// gives 67 45 23 e1.
	for (unsigned int i = 0; i < 6; i++)
		frame[14 + i] = static_cast<uint8_t>(command->lba >> (8 * i));
	if (!command->lba48)
		frame[17] = static_cast<uint8_t>((command->device & 0xf0) | ((command->lba >> 24) & 0x0f));
	if (command->data_out_len)
		memcpy(frame + AOE_ATA_LEN, command->data_out, command->data_out_len);
}

int aoe_ata_response(aoe_command* aoecmd, const uint8_t* frame, size_t len, const uint8_t*) {
	if (len < AOE_ATA_LEN)
		return ERR(EINVAL);
	// In a reply this byte holds the ATA status, where the request had the command; bit 0 is the
	// error bit.
	if (frame[13] & 0x01)
		return ERR(EIO);
	size_t data_len = len - AOE_ATA_LEN;
	// A longer reply is accepted, since short Ethernet frames are padded, and just data_in_len
	// bytes are copied. A shorter one fails before the requester's buffer is touched.
	if (data_len < aoecmd->command.data_in_len)
		return ERR(ERANGE);
	if (aoecmd->command.data_in_len)
		memcpy(aoecmd->command.data_in, frame + AOE_ATA_LEN, aoecmd->command.data_in_len);
	return 0;
}

size_t aoe_config_frame_length(aoe_command*) { return AOE_CONFIG_LEN; }

void aoe_config_build(aoe_command*, uint8_t* frame, size_t) { frame[5] = AOE_CMD_CONFIG; }

// The reply's payload is not read: its Ethernet source address is what later ATA commands are sent
// to. The first reply closes the query, so further ones no longer find its tag and cannot change
// the target.
int aoe_config_response(aoe_command* aoecmd, const uint8_t*, size_t len, const uint8_t* ll_source) {
	if (len < AOE_CONFIG_LEN)
		return ERR(EINVAL);
	aoe_device* aoedev = aoecmd->aoedev;
	memcpy(aoedev->target, ll_source, aoedev->netdev->ll_protocol->ll_addr_len);
	return 0;
}

constexpr aoe_command_type aoecmd_ata = { aoe_ata_frame_length, aoe_ata_build, aoe_ata_response };
constexpr aoe_command_type aoecmd_config = { aoe_config_frame_length, aoe_config_build, aoe_config_response };

constexpr interface_operation aoecmd_ata_ops[] = {
	INTF_OP(interface_close, aoe_command, aoe_command_close),
};
constexpr interface_descriptor aoecmd_ata_desc = INTF_DESC(aoe_command, ata, aoecmd_ata_ops);

// Returns a command that is already on the list, which owns its one reference. A caller that gives
// up must therefore use aoe_command_close and not free it.
aoe_command* aoe_command_create(aoe_device* aoedev, const aoe_command_type* type) {
	uint32_t tag;
	if (aoe_new_tag(&tag) != 0)
		return nullptr;
	auto* aoecmd = static_cast<aoe_command*>(malloc_zeroed(sizeof(aoe_command)));
	if (!aoecmd)
		return nullptr;
	aoecmd->refcnt = REFCOUNT_INIT(aoe_command_free);
	aoecmd->aoedev = ref_get(aoedev);
	interface_init(&aoecmd->ata, &aoecmd_ata_desc, &aoecmd->refcnt);
	aoecmd->type = type;
	aoecmd->tag = tag;
	retry_timer_init(&aoecmd->timer, aoe_command_expired, &aoecmd->refcnt);
	aoecmd->timer.timeout = aoedev->timeout;
	list_push_back(&aoecmd->list, &aoe_commands);
	return aoecmd;
}

// ---- the device ----

int aoe_device_ata_command(aoe_device* aoedev, object_interface* parent, const ata_command* command) {
	if (!netdev_is_open(aoedev->netdev))
		return ERR(EWOULDBLOCK);
	aoe_command* aoecmd = aoe_command_create(aoedev, &aoecmd_ata);
	if (!aoecmd)
		return ERR(ENOMEM);
	aoecmd->command = *command;
	int rc = aoe_command_tx(aoecmd);
	// The parent is not plugged in yet, so it learns of this failure from the return value alone.
	if (rc != 0) {
		aoe_command_close(aoecmd, rc);
		return rc;
	}
	// The list holds the command until it closes.
	interface_plug_both(&aoecmd->ata, parent);
	// The mask keeps the result non-negative, as callers take negative values for errors.
	// AOE_TAG_MAGIC has the top bit clear, so no tag is altered.
	return static_cast<int>(aoecmd->tag & 0x7fffffff);
}

// Zero until the CONFIG reply is in, then unlimited: it tells the layers above when the target can
// take commands.
size_t aoe_device_window(aoe_device* aoedev) { return aoedev->configured ? ~size_t{ 0 } : 0; }

void aoe_device_close(aoe_device* aoedev, int rc) {
	interface_shutdown_many(rc, &aoedev->ata, &aoedev->config, nullptr);
	// The list is shared, so commands of other devices are skipped. The safe form of the loop is
	// needed because closing unlinks the current entry.
	list_for_each_entry_safe(aoecmd, tmp, &aoe_commands, aoe_command, list) {
		if (aoecmd->aoedev == aoedev)
			aoe_command_close(aoecmd, rc);
	}
}

// Runs when the CONFIG command closes. On success aoe_rx has already stored the target's address,
// so the window may open; a failure takes the whole device down.
void aoe_device_config_done(aoe_device* aoedev, int rc) {
	interface_shutdown(&aoedev->config, rc);
	if (rc != 0) {
		aoe_device_close(aoedev, rc);
		return;
	}
	aoedev->configured = true;
	transfer_window_changed(&aoedev->ata);
}

acpi_descriptor* aoe_device_describe(aoe_device* aoedev) { return &aoedev->desc; }

device* aoe_device_identify(aoe_device* aoedev) { return aoedev->netdev->dev; }

efi_device_path_protocol* aoe_device_path(aoe_device* aoedev) {
	return device_path_for_aoe(aoedev->netdev, aoedev->major, aoedev->minor);
}

constexpr interface_operation aoedev_ata_ops[] = {
	INTF_OP(ata_submit_command, aoe_device, aoe_device_ata_command),
	INTF_OP(transfer_window, aoe_device, aoe_device_window),
	INTF_OP(interface_close, aoe_device, aoe_device_close),
	INTF_OP(acpi_descriptor_query, aoe_device, aoe_device_describe),
	INTF_OP(device_identify, aoe_device, aoe_device_identify),
	INTF_OP(device_path_query, aoe_device, aoe_device_path),
};
constexpr interface_operation aoedev_config_ops[] = {
	INTF_OP(interface_close, aoe_device, aoe_device_config_done),
};
constexpr interface_descriptor aoedev_ata_desc = INTF_DESC(aoe_device, ata, aoedev_ata_ops);
constexpr interface_descriptor aoedev_config_desc = INTF_DESC(aoe_device, config, aoedev_config_ops);

// ---- the aBFT ----

aoe_device* abft_device(acpi_descriptor* desc) { return container_of(desc, aoe_device, desc); }

// abft_install reads the shelf and slot, which aoe_open has set, and the local link-layer address,
// so a description does not wait for the CONFIG reply.
int abft_complete(const acpi_model*) { return 0; }

constexpr size_t ABFT_LEN = 46;

int abft_install(const acpi_model*, acpi_install_routine install) {
	list_for_each_entry(desc, &abft_descriptors, acpi_descriptor, list) {
		aoe_device* aoedev = abft_device(desc);
		// One table per device, in storage that ends with this iteration, so install must not keep
		// the pointer.
		alignas(8) uint8_t table[ABFT_LEN] = {};
		auto* header = reinterpret_cast<acpi_header*>(table);
		memcpy(&header->signature, "aBFT", 4);
		header->length = ABFT_LEN;
		header->revision = 1;
		// The shelf is little-endian here, unlike in the frame: shelf 0x0102 is stored as 02 01.
		// The six address bytes at 40 fill the table to its 46 bytes.
		table[36] = static_cast<uint8_t>(aoedev->major);
		table[37] = static_cast<uint8_t>(aoedev->major >> 8);
		table[38] = aoedev->minor;
		memcpy(table + 40, aoedev->netdev->ll_addr, 6);
		if (int rc = install(header); rc != 0)
			return rc;
	}
	return 0;
}

} // namespace

TABLE_ENTRY(acpi_models, ACPI_MODEL_KEY_ABFT) acpi_model abft_model_entry = {
	&abft_descriptors,
	abft_complete,
	abft_install,
};

const acpi_model* abft_model() { return &abft_model_entry; }

int aoe_parse_target(const char* text, unsigned int* major, unsigned int* minor) {
	// Digits are checked by hand, here and after the dot, because strtoul would also accept blanks
	// and a sign. "e1.2" gives shelf 1 and slot 2; "e1.256" and "e1.2x" are refused, and the
	// outputs are then left alone.
	if (text[0] != 'e' || text[1] < '0' || text[1] > '9')
		return ERR(EINVAL);
	char* end;
	uint64_t shelf = strtoul(text + 1, &end, 10);
	if (*end != '.' || end[1] < '0' || end[1] > '9')
		return ERR(EINVAL);
	uint64_t slot = strtoul(end + 1, &end, 10);
	if (*end || shelf > 0xffff || slot > 0xff)
		return ERR(EINVAL);
	*major = static_cast<unsigned int>(shelf);
	*minor = static_cast<unsigned int>(slot);
	return 0;
}

// Owns the buffer and frees it on every path. Frames refused before the command is settled leave
// commands and their timers alone; after that, any error closes the command.
int aoe_rx(io_buffer* iobuf, net_device*, const void*, const void* ll_source, unsigned int) {
	const auto* frame = static_cast<const uint8_t*>(iobuf->data);
	size_t len = io_buffer_length(iobuf);
	int rc = 0;
	aoe_command* aoecmd = nullptr;
	uint32_t tag;
	if (len < AOE_HEADER_LEN) {
		rc = ERR(EINVAL);
		goto done;
	}
	if ((frame[0] & 0xf0) != AOE_VERSION) {
		rc = ERR(EPROTONOSUPPORT);
		goto done;
	}
	if (!(frame[0] & AOE_FL_RESPONSE)) {
		rc = ERR(EOPNOTSUPP);
		goto done;
	}
	tag = (uint32_t{ frame[6] } << 24) | (uint32_t{ frame[7] } << 16) | (uint32_t{ frame[8] } << 8) | frame[9];
	aoecmd = aoe_command_find(tag);
	if (!aoecmd) {
		rc = ERR(ENOENT);
		goto done;
	}
	// Once the target is known, only it answers: a tag is easily guessed
	// by anyone else on the segment.  The CONFIG query goes to all.
	if (aoecmd->type != &aoecmd_config &&
	    memcmp(ll_source, aoecmd->aoedev->target, aoecmd->aoedev->netdev->ll_protocol->ll_addr_len) != 0) {
		aoecmd = nullptr;
		rc = ERR(ENOENT, 1);
		goto done;
	}
	// Closing drops the list's reference, so this one keeps the command valid up to the ref_put
	// below.
	ref_get(aoecmd);
	if (((uint16_t{ frame[2] } << 8) | frame[3]) != aoecmd->aoedev->major || frame[4] != aoecmd->aoedev->minor)
		rc = ERR(EINVAL);
	else if (frame[0] & AOE_FL_ERROR)
		rc = ERR(EIO);
	else
		rc = aoecmd->type->response(aoecmd, frame, len, static_cast<const uint8_t*>(ll_source));
	aoe_command_close(aoecmd, rc);
	ref_put(aoecmd);
done:
	io_buffer_free(iobuf);
	return rc;
}

int aoe_open(object_interface* parent, uri* u) {
	net_device* netdev = net_device_last_opened();
	if (!netdev || !netdev_is_open(netdev))
		return ERR(ENODEV);
	unsigned int major, minor;
	if (!u->opaque || aoe_parse_target(u->opaque, &major, &minor) != 0)
		return ERR(EINVAL);
	auto* aoedev = static_cast<aoe_device*>(malloc_zeroed(sizeof(aoe_device)));
	if (!aoedev)
		return ERR(ENOMEM);
	aoedev->refcnt = REFCOUNT_INIT(aoe_device_free);
	aoedev->netdev = netdev_get(netdev);
	interface_init(&aoedev->ata, &aoedev_ata_desc, &aoedev->refcnt);
	interface_init(&aoedev->config, &aoedev_config_desc, &aoedev->refcnt);
	aoedev->major = static_cast<uint16_t>(major);
	aoedev->minor = static_cast<uint8_t>(minor);
	// The target is not known yet, so the CONFIG query goes to every station.
	memcpy(aoedev->target, netdev->ll_broadcast, netdev->ll_protocol->ll_addr_len);
	acpi_descriptor_init(&aoedev->desc, abft_model(), &aoedev->refcnt);

	int rc;
	aoe_command* config = aoe_command_create(aoedev, &aoecmd_config);
	if (!config) {
		rc = ERR(ENOMEM);
		goto err;
	}
	interface_plug_both(&config->ata, &aoedev->config);
	if ((rc = aoe_command_tx(config)) != 0)
		goto err;
	// The ATA device is attached before the CONFIG reply arrives; the window reports when it is
	// ready. Two sectors make 1024 data bytes, which with the 22-byte header fit a standard
	// 1500-byte Ethernet payload.
	if ((rc = ata_device_open(parent, &aoedev->ata, ATA_DEV_MASTER, AOE_MAX_COUNT)) != 0)
		goto err;
	ref_put(aoedev);
	return 0;
err:
	// Also closes the CONFIG command if it was created, which releases its reference to the
	// device.
	aoe_device_close(aoedev, rc);
	ref_put(aoedev);
	return rc;
}

// net_proto is in network order: 0x88a2 is swapped to 0xa288, which a little-endian machine stores
// as 88 a2.
NIMB_TABLE_ATTRIBUTES(network_protocols, NET_PROTOCOL_KEY_AOE) constinit const network_protocol aoe_protocol = {
	.name = "AoE",
	.rx = aoe_rx,
	.ntoa = nullptr,
	.net_proto = static_cast<uint16_t>((ETH_P_AOE >> 8) | (ETH_P_AOE << 8)),
	.net_addr_len = 0,
};

TABLE_ENTRY(uri_openers, URI_OPENER_KEY_AOE) uri_opener aoe_uri_opener = { "aoe", aoe_open };

} // namespace nimb
