// The Xen platform PCI device of an HVM guest: the hypercall area, the
// shared-info page and the grant table mapped into the device's memory
// window, the XenStore ring, and the XenBus devices found in XenStore's
// "device" directory, each handed to the front-end driver of its type.
#pragma once

#include "core/device.h"
#include "core/errno.h"
#include "core/table.h"

namespace nimb {

struct pci_device;

// Hypercall numbers (the entry at 32 x number in the hypercall area).
enum : unsigned int {
	XEN_HYPERCALL_MEMORY_OP = 12,
	XEN_HYPERCALL_VERSION = 17,
	XEN_HYPERCALL_GRANT_TABLE_OP = 20,
	XEN_HYPERCALL_EVENT_CHANNEL_OP = 32,
	XEN_HYPERCALL_HVM_OP = 34,
};

// Operations of those calls.
enum : unsigned int {
	XEN_VERSION_VERSION = 0,
	XEN_VERSION_EXTRAVERSION = 1,
	XEN_MEM_ADD_TO_PHYSMAP = 7,
	XEN_MEM_REMOVE_FROM_PHYSMAP = 15,
	XEN_GRANT_QUERY_SIZE = 6,
	XEN_GRANT_SET_VERSION = 8,
	XEN_GRANT_GET_VERSION = 10,
	XEN_EVTCHN_CLOSE = 3,
	XEN_EVTCHN_SEND = 4,
	XEN_EVTCHN_ALLOC_UNBOUND = 6,
	XEN_HVM_GET_PARAM = 1,
};

// Map spaces of add-to-physmap, and HVM parameters.
enum : unsigned int {
	XEN_MAPSPACE_SHARED_INFO = 0,
	XEN_MAPSPACE_GRANT_TABLE = 1,
	XEN_HVM_PARAM_STORE_PFN = 1,
	XEN_HVM_PARAM_STORE_EVTCHN = 2,
};

// The calling domain, and the in-use mark of an allocated grant entry.
inline constexpr uint16_t XEN_DOMID_SELF = 0x7ff0;
// References below this are the toolstack's, never handed out.
inline constexpr uint32_t XEN_GRANT_RESERVED = 8;
inline constexpr uint16_t XEN_GRANT_PERMIT_ACCESS = 1;
inline constexpr uint16_t XEN_GRANT_TYPE_MASK = 3;
inline constexpr size_t XEN_PAGE_SIZE = 4096;

// The shared-info page: 32 per-processor records of 64 bytes, then the
// pending-event bits (64-bit words).
inline constexpr size_t XEN_SHARED_INFO_PENDING = 2048;
inline constexpr uint32_t XEN_EVENT_PORTS = 4096;

// The XenStore interface page.
enum : size_t {
	XENSTORE_RING_SIZE = 1024,
	XENSTORE_REQ = 0,
	XENSTORE_RSP = 1024,
	XENSTORE_REQ_CONS = 2048,
	XENSTORE_REQ_PROD = 2052,
	XENSTORE_RSP_CONS = 2056,
	XENSTORE_RSP_PROD = 2060,
	XENSTORE_HEADER = 16,
	// The largest payload XenStore sends.
	XENSTORE_PAYLOAD_MAX = 4096,
};

// XenStore message types.
enum : uint32_t {
	XENSTORE_DIRECTORY = 1,
	XENSTORE_READ = 2,
	XENSTORE_WRITE = 11,
	XENSTORE_RM = 13,
	XENSTORE_ERROR = 16,
};

// XenBus states.
enum : unsigned int {
	XENBUS_INITIALISING = 1,
	XENBUS_INIT_WAIT = 2,
	XENBUS_CONNECTED = 4,
	XENBUS_CLOSED = 6,
};

// A failing hypercall's (negative) Xen error as an error number: code
// 0x7f with the positive Xen error in the platform byte.
constexpr int xen_error_number(int64_t xen_rc, uint32_t file) {
	uint32_t xen_errno = static_cast<uint32_t>(-xen_rc) & 0xff;
	return -static_cast<int>((static_cast<uint32_t>(POSIX_EPLATFORM) << 24) | file | xen_errno);
}
#define XENRC(xen_rc) (::nimb::xen_error_number((xen_rc), nimb_file_number))

struct xen_grant_table {
	uint8_t* table;
	size_t length;
	// 0 for 8-byte entries, 1 for 16-byte ones.
	unsigned int shift;
	uint32_t in_use;
	uint32_t search;
};

struct xen_store {
	uint8_t* intf;
	uint32_t port;
};

struct xen_window {
	uint64_t base;
	size_t used;
	size_t length;
};

struct xen_hv {
	void* hypercall;
	uint8_t* shared_info;
	xen_grant_table grant;
	xen_store store;
	pci_device* pci;
	uint32_t cpuid_base;
	size_t hypercall_len;
	xen_window window;
};

struct xen_frontend_driver;

struct xen_frontend {
	device dev;
	xen_hv* hv;
	// "device/TYPE/INSTANCE", inside this record's allocation.
	char* key;
	char* backend;
	uint64_t backend_id;
	const xen_frontend_driver* driver;
	void* priv;
};

struct xen_frontend_driver {
	const char* name;
	const char* type;
	int (*probe)(xen_frontend* xendev);
	void (*remove)(xen_frontend* xendev);
};
TABLE_DECLARE(xen_frontend_driver, xen_frontend_drivers);

#define XEN_FRONTEND_KEY_NETFRONT 01

int xen_platform_probe(pci_device* pci);
void xen_platform_remove(pci_device* pci);

// A hypercall by number with up to three arguments.
int64_t xen_hypercall(xen_hv* hv, unsigned int number, uint64_t a1, uint64_t a2 = 0, uint64_t a3 = 0);
int64_t xen_event_channel_op(xen_hv* hv, unsigned int op, void* arg);

// Maps `length` bytes of the map space into the memory window; none when
// the window is full or the hypervisor refuses a page.
void* xen_platform_map(xen_hv* hv, unsigned int space, size_t length);
void xen_platform_unmap(xen_hv* hv, void* address, size_t length);

int xen_grant_take(xen_hv* hv, uint32_t* refs, unsigned int count);
void xen_grant_release(xen_hv* hv, const uint32_t* refs, unsigned int count);
// The page at `address` opened to `domid` through `ref` (ERANGE when 8-byte
// entries cannot name its frame); back to allocated-but-not-granted.
int xen_grant_page(xen_hv* hv, uint32_t ref, uint16_t domid, uint64_t address);
void xen_grant_end(xen_hv* hv, uint32_t ref);

int xen_bus_enumerate(xen_hv* hv, device* parent);
void xen_bus_clear(xen_hv* hv, device* parent);
int xen_frontend_set_state(xen_frontend* xendev, unsigned int state);
int xen_frontend_peer_state(xen_frontend* xendev);
int xen_frontend_wait_peer(xen_frontend* xendev, unsigned int state);

// XenStore: each key is its path components, ended by a null pointer.
int xenstore_get_string(xen_hv* hv, char** value, ...);
int xenstore_get_number(xen_hv* hv, uint64_t* value, ...);
int xenstore_put_number(xen_hv* hv, uint64_t value, ...);
int xenstore_delete(xen_hv* hv, ...);
int xenstore_list(xen_hv* hv, char** list, size_t* length, ...);

// How long a XenStore exchange waits for ring space, the event and each
// part of the reply, and a backend for a state.
inline constexpr uint64_t XENSTORE_WAIT_TICKS = 5 * 1024;
inline constexpr uint64_t XEN_PEER_WAIT_TICKS = 5119;

} // namespace nimb
