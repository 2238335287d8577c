// SRP over InfiniBand (see the header).  A root path reads
//   source-GID:initiator-extension:initiator-IOC-GUID:destination-GID:
//   P_Key:service-ID:LUN:target-extension:target-IOC-GUID
// (one line); the first three and the P_Key may be empty.
//
// The SRP target is handed the port's memory key, and the port lets its
// RDMA reach only the buffers of the commands outstanding.
#include "net/infiniband/ib_srp.h"

#include "core/device_path.h"
#include "core/errno.h"
#include "core/features.h"
#include "core/heap.h"
#include "core/open.h"
#include "core/string.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "net/infiniband/ib_cmrc.h"
#include "net/infiniband/infiniband.h"
#include "net/srp.h"

namespace nimb {

// Opens a disk named by a root path. ib_srp_open parses the text, finds the local port by its GID
// and creates a target object, then opens the connection and, above it, the SRP initiator. The
// target joins the two through its cmrc and srp interfaces, and closing either one closes both. It
// also carries the boot table: the disk's identifiers are written at open, the header and the
// port's own values when the table is installed. During I/O the expose and withdraw pair opens and
// closes RDMA windows on the port.
FILE_NUMBER(FILENO_ib_srp);

FEATURE("SRP", FEATURE_KEY_SRP, DHCP_FEATURE_KEY_SRP, DHCP_OWN_FEATURE_SRP);

constinit list_head sbft_descriptors = LIST_HEAD_INIT(sbft_descriptors);

namespace {

constexpr size_t ROOT_PATH_FIELDS = 9;
// A size with this flag accepts an empty field.
constexpr size_t OPTIONAL = 0x8000;

// Byte offsets of the table's sections, which sit back to back: the 8-byte LUN at 48 ends at 56,
// and two 16-byte port identifiers from there end at 88. The InfiniBand part then holds source
// GID, destination GID at 104, service ID at 120 and P_Key at 128.
enum : size_t {
	SBFT_SCSI = 48,
	SBFT_SRP = 56,
	SBFT_IB = 88,
};

// One reference count serves the object, both interfaces and the ACPI descriptor. The table is
// aligned because its start is accessed as an acpi_header.
struct ib_srp_target {
	refcount refcnt;
	object_interface srp;
	object_interface cmrc;
	ib_port* port;
	acpi_descriptor desc;
	alignas(8) uint8_t sbft[SBFT_LEN];
};

int hex_digit(char c) {
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

// An empty optional field succeeds and leaves dest alone, so a default put there beforehand
// survives. On a bad digit, the bytes before it have already been written.
int ib_srp_parse_hex(const char* text, uint8_t* dest, size_t size_flags) {
	size_t size = size_flags & ~OPTIONAL;
	if (!*text && (size_flags & OPTIONAL))
		return 0;
	// The length must match exactly: 16 bytes take 32 digits. This also keeps the loop's pairs
	// within the text.
	if (strlen(text) != 2 * size)
		return ERR(EINVAL, 1);
	for (size_t i = 0; i < size; i++) {
		int high = hex_digit(text[2 * i]), low = hex_digit(text[2 * i + 1]);
		if (high < 0 || low < 0)
			return ERR(EINVAL, 1);
		dest[i] = static_cast<uint8_t>(high << 4 | low);
	}
	return 0;
}

int ib_srp_parse_pkey(const char* text, uint16_t* pkey) {
	// An empty field selects the default partition key.
	if (!*text) {
		*pkey = 0xffff;
		return 0;
	}
	char* end;
	uint64_t value = strtoul(text, &end, 16);
	if (*end)
		return ERR(EINVAL, 3);
	// A P_Key is 16 bits; a value with bit 31 set (or any above 32 bits)
	// is not one.
	if (value & ~uint64_t{ 0x7fffffff })
		return ERR(ERANGE, 3);
	*pkey = static_cast<uint16_t>(value);
	return 0;
}

struct ib_srp_exposed {
	ib_rdma_window window;
	ib_port* port;
};

// The window is linked into the port's list by address, so it lives in its own allocation, which
// doubles as the token for ib_srp_withdraw. Returns null when memory runs out, with nothing
// opened.
void* ib_srp_expose(void* priv, void* buffer, size_t len) {
	auto* exposed = static_cast<ib_srp_exposed*>(malloc_zeroed(sizeof(ib_srp_exposed)));
	if (!exposed)
		return nullptr;
	// Keeps the port, and with it the list the window is on, alive until the withdrawal.
	exposed->port = ref_get(static_cast<ib_port*>(priv));
	ib_rdma_window_open(exposed->port, &exposed->window, buffer, len);
	return exposed;
}

void ib_srp_withdraw(void*, void* token) {
	auto* exposed = static_cast<ib_srp_exposed*>(token);
	// The window leaves the port's list before the reference goes, since dropping it may free the
	// port.
	ib_rdma_window_close(&exposed->window);
	ref_put(exposed->port);
	free(exposed);
}

constinit const srp_memory_operations ib_srp_memory = { ib_srp_expose, ib_srp_withdraw };

void ib_srp_free(refcount* refcnt) {
	ib_srp_target* target = container_of(refcnt, ib_srp_target, refcnt);
	ref_put(target->port);
	free(target);
}

void ib_srp_close(ib_srp_target* target, int rc) { interface_shutdown_many(rc, &target->cmrc, &target->srp, nullptr); }

acpi_descriptor* ib_srp_describe(ib_srp_target* target) { return &target->desc; }

// Reads destination GID, service ID and target port identifier back from the table bytes, so the
// device path and the boot table name the same disk.
efi_device_path_protocol* ib_srp_device_path(ib_srp_target* target) {
	const uint8_t* t = target->sbft;
	return device_path_for_ib_srp(target->port->dev, t + SBFT_IB + 16, t + SBFT_IB + 32, t + SBFT_SRP + 16);
}

constexpr interface_operation srp_ops[] = {
	INTF_OP(acpi_descriptor_query, ib_srp_target, ib_srp_describe),
	INTF_OP(interface_close, ib_srp_target, ib_srp_close),
	INTF_OP(device_path_query, ib_srp_target, ib_srp_device_path),
};
// Operations not listed for one interface pass through to the other, so the initiator and the
// connection talk to each other directly across the target.
constexpr interface_descriptor srp_desc = INTF_DESC_PASSTHRU(ib_srp_target, srp, srp_ops, cmrc);
constexpr interface_operation cmrc_ops[] = {
	INTF_OP(interface_close, ib_srp_target, ib_srp_close),
};
constexpr interface_descriptor cmrc_desc = INTF_DESC_PASSTHRU(ib_srp_target, cmrc, cmrc_ops, srp);

// Stores the low byte first, as ACPI tables require: 88 becomes 58 00 in hex.
void put16le(uint8_t* p, uint32_t v) {
	p[0] = static_cast<uint8_t>(v);
	p[1] = static_cast<uint8_t>(v >> 8);
}

int ib_srp_table_complete(const acpi_model*) { return 0; }

// Completes and installs one table per descriptor on the list, stopping at the first that fails.
int ib_srp_table_install(const acpi_model* model, acpi_install_routine install) {
	list_for_each_entry(desc, model->descriptors, acpi_descriptor, list) {
		ib_srp_target* target = container_of(desc, ib_srp_target, desc);
		uint8_t* t = target->sbft;
		auto* header = reinterpret_cast<acpi_header*>(t);
		memcpy(&header->signature, "sBFT", 4);
		header->length = SBFT_LEN;
		header->revision = 1;
		put16le(t + 36, SBFT_SCSI);
		put16le(t + 38, SBFT_SRP);
		put16le(t + 40, SBFT_IB);
		// Read from the port now, not at open, so a subnet prefix assigned in the meantime is
		// included.
		memcpy(t + SBFT_IB, target->port->gid, IB_GID_LEN);
		put16le(t + SBFT_IB + 40, target->port->pkey);
		if (int rc = install(header); rc != 0)
			return rc;
	}
	return 0;
}

} // namespace

TABLE_ENTRY(acpi_models, ACPI_MODEL_KEY_SRP) acpi_model sbft_model_entry = {
	&sbft_descriptors,
	ib_srp_table_complete,
	ib_srp_table_install,
};

const acpi_model* sbft_model() { return &sbft_model_entry; }

int ib_srp_parse_root_path(const char* text, ib_srp_root_path* params) {
	// Splitting writes terminators over the colons, so it works on a private copy.
	char* copy = strdup(text);
	if (!copy)
		return ERR(ENOMEM);
	// The last field runs to the end of the text, colons and all.
	char* fields[ROOT_PATH_FIELDS];
	size_t count = 0;
	fields[count++] = copy;
	// Each pass ends one field and records the start of the next. A text with two colons leaves
	// count at 3, which is rejected below.
	for (char* at = copy; count < ROOT_PATH_FIELDS; fields[count++] = at) {
		char* colon = strchr(at, ':');
		if (!colon)
			break;
		*colon = '\0';
		at = colon + 1;
	}
	int rc = 0;
	memset(params, 0, sizeof(*params));
	if (count < ROOT_PATH_FIELDS) {
		rc = ERR(EINVAL, 4);
		goto done;
	}
	// The default source is the port opened last; with no port open it stays zero unless the first
	// field supplies it.
	if (ib_port* last = ib_port_last_opened())
		memcpy(params->sgid, last->gid, IB_GID_LEN);
	// The order matters: the source GID must be final before its second half is copied as the
	// default I/O controller GUID, and the third field, parsed after that copy, may then replace
	// it.
	if ((rc = ib_srp_parse_hex(fields[0], params->sgid, 16 | OPTIONAL)) != 0 ||
	    (rc = ib_srp_parse_hex(fields[1], params->initiator_port_id, 8 | OPTIONAL)) != 0)
		goto done;
	// The initiator's I/O controller is the port itself by default.
	memcpy(params->initiator_port_id + 8, params->sgid + 8, 8);
	if ((rc = ib_srp_parse_hex(fields[2], params->initiator_port_id + 8, 8 | OPTIONAL)) != 0 ||
	    (rc = ib_srp_parse_hex(fields[3], params->dgid, 16)) != 0 ||
	    (rc = ib_srp_parse_pkey(fields[4], &params->pkey)) != 0 ||
	    (rc = ib_srp_parse_hex(fields[5], params->service_id, 8)) != 0 ||
	    (rc = scsi_decode_lun(fields[6], &params->lun)) != 0 ||
	    (rc = ib_srp_parse_hex(fields[7], params->target_port_id, 8)) != 0 ||
	    (rc = ib_srp_parse_hex(fields[8], params->target_port_id + 8, 8)) != 0)
		goto done;
done:
	// Every exit after the copy comes through here; the fields point into the copy and must not be
	// used afterwards.
	free(copy);
	return rc;
}

int ib_srp_open(object_interface* block, uri* u) {
	if (!u->opaque)
		return ERR(EINVAL);
	ib_srp_root_path params;
	if (int rc = ib_srp_parse_root_path(u->opaque, &params); rc != 0)
		return rc;
	// The lookup takes no reference, so the target takes its own below.
	ib_port* port = ib_port_find_by_gid(params.sgid);
	if (!port)
		return ERR(ENODEV);
	auto* target = static_cast<ib_srp_target*>(malloc_zeroed(sizeof(ib_srp_target)));
	if (!target)
		return ERR(ENOMEM);
	target->refcnt = REFCOUNT_INIT(ib_srp_free);
	interface_init(&target->srp, &srp_desc, &target->refcnt);
	interface_init(&target->cmrc, &cmrc_desc, &target->refcnt);
	target->port = ref_get(port);
	acpi_descriptor_init(&target->desc, sbft_model(), &target->refcnt);
	uint8_t* t = target->sbft;
	// Filled before anything is connected, because a device path query reads these bytes.
	memcpy(t + SBFT_SCSI, params.lun.bytes, 8);
	memcpy(t + SBFT_SRP, params.initiator_port_id, 16);
	memcpy(t + SBFT_SRP + 16, params.target_port_id, 16);
	memcpy(t + SBFT_IB + 16, params.dgid, IB_GID_LEN);
	memcpy(t + SBFT_IB + 32, params.service_id, 8);
	int rc = ib_cmrc_open(&target->cmrc, port, params.dgid, params.service_id, "SRP");
	// The initiator receives the port's key together with ib_srp_memory and the port as its
	// private argument; the key reaches a buffer only while a window covers it.
	if (rc == 0)
		rc = srp_initiator_open(block, &target->srp, params.initiator_port_id, params.target_port_id,
			port->rdma_key, &params.lun, &ib_srp_memory, port);
	// Whichever of the two opens failed, both interfaces are shut with its error.
	if (rc != 0)
		ib_srp_close(target, rc);
	// Drops the creator's reference. After a success the connected interfaces keep the target
	// alive; after a failure this lets it be freed.
	ref_put(target);
	return rc;
}

TABLE_ENTRY(uri_openers, URI_OPENER_KEY_IB_SRP) uri_opener ib_srp_uri_opener = { "ib_srp", ib_srp_open };

} // namespace nimb
