// The Xen platform device, its memory window, grant references and the
// XenBus devices (see the header).
#include "drivers/net/xen/xen.h"

#include "core/errno.h"
#include "core/format.h"
#include "core/heap.h"
#include "core/list.h"
#include "core/string.h"
#include "core/timer.h"
#include "drivers/bus/hypervisor.h"
#include "drivers/bus/io.h"
#include "drivers/bus/pci.h"

namespace nimb {

// Brings up the guest side of Xen on its PCI platform device and creates a device for each
// XenStore entry that has a driver. Probing goes in dependent stages: CPUID finds the hypervisor,
// the hypercall page makes calls possible, and these map the shared-info page and grant table and
// locate the store. The bus is then enumerated through the store, and front ends use the grant and
// state helpers here. The xen_hv structure carries the shared state, and teardown runs backwards
// because unmapping itself needs the hypercall page.
FILE_NUMBER(FILENO_xen);

TABLE_DEFINE(xen_frontend_drivers);

namespace {

constexpr uint32_t CPUID_SEARCH_END = 0x40010000;
constexpr uint32_t CPUID_SEARCH_STEP = 0x100;
constexpr size_t EXTRAVERSION_LEN = 16;

// Hypercall arguments are built byte by byte in little-endian order at the offsets of the
// hypervisor's structures; bits above 16 are dropped here, which put32 relies on.
void put16(uint8_t* p, uint32_t v) {
	p[0] = static_cast<uint8_t>(v);
	p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
	put16(p, v);
	put16(p + 2, v >> 16);
}
void put64(uint8_t* p, uint64_t v) {
	put32(p, static_cast<uint32_t>(v));
	put32(p + 4, static_cast<uint32_t>(v >> 32));
}
uint32_t get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint64_t get64(const uint8_t* p) { return get32(p) | static_cast<uint64_t>(get32(p + 4)) << 32; }

uint64_t address_of(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Grant entries are shared with the hypervisor and the backends.
volatile uint16_t* entry_flags(xen_hv* hv, uint32_t ref) {
	// An entry is 8 bytes in grant table version 1 (shift 0) and 16 in version 2 (shift 1):
	// reference 10 lies at byte 80 or 160. Flags and domain id come first in both.
	return reinterpret_cast<volatile uint16_t*>(hv->grant.table + (static_cast<size_t>(ref) << (3 + hv->grant.shift)));
}
volatile uint16_t* entry_domid(xen_hv* hv, uint32_t ref) { return entry_flags(hv, ref) + 1; }
void entry_clear(xen_hv* hv, uint32_t ref) {
	auto* words = reinterpret_cast<volatile uint32_t*>(entry_flags(hv, ref));
	for (unsigned int i = 0; i < (2u << hv->grant.shift); i++)
		words[i] = 0;
}

// A 4096-byte table holds 512 entries in version 1 and 256 in version 2.
uint32_t grant_entries(const xen_hv* hv) { return static_cast<uint32_t>((hv->grant.length / 8) >> hv->grant.shift); }

int64_t memory_op(xen_hv* hv, unsigned int op, void* arg) {
	return xen_hypercall(hv, XEN_HYPERCALL_MEMORY_OP, op, address_of(arg));
}

int64_t grant_op(xen_hv* hv, unsigned int op, void* arg) {
	return xen_hypercall(hv, XEN_HYPERCALL_GRANT_TABLE_OP, op, address_of(arg), 1);
}

void remove_page(xen_hv* hv, uint64_t frame) {
	alignas(8) uint8_t arg[16] = {};
	put16(arg, XEN_DOMID_SELF);
	put64(arg + 8, frame);
	(void)memory_op(hv, XEN_MEM_REMOVE_FROM_PHYSMAP, arg);
}

int find_hypervisor(xen_hv* hv) {
	// Xen's leaves need not come first, as another hypervisor interface may occupy the lower
	// range, so each 0x100 step is tried for the signature.
	for (uint32_t leaf = HYPERVISOR_CPUID_FIRST; leaf < CPUID_SEARCH_END; leaf += CPUID_SEARCH_STEP) {
		uint32_t eax, sig[3];
		hypervisor_cpuid(leaf, &eax, &sig[0], &sig[1], &sig[2]);
		if (memcmp(sig, "XenVMMXenVMM", 12) == 0) {
			hv->cpuid_base = leaf;
			return 0;
		}
	}
	return ERR(ENODEV, 1);
}

int hypercall_setup(xen_hv* hv) {
	uint32_t pages, msr, ecx, edx;
	hypervisor_cpuid(hv->cpuid_base + 2, &pages, &msr, &ecx, &edx);
	if (pages == 0)
		return ERR(ENODEV, 2);
	hv->hypercall_len = static_cast<size_t>(pages) * XEN_PAGE_SIZE;
	hv->hypercall = heap_alloc_block(hv->hypercall_len, XEN_PAGE_SIZE, 0);
	if (!hv->hypercall)
		return ERR(ENOMEM, 2);
	// Given the page's address through this register, the hypervisor fills the page with its call
	// stubs; xen_hypercall must not be used before this.
	cpu_write_msr(msr, address_of(hv->hypercall));
	return 0;
}

int version_check(xen_hv* hv) {
	(void)xen_hypercall(hv, XEN_HYPERCALL_VERSION, XEN_VERSION_VERSION, 0);
	alignas(8) char extra[EXTRAVERSION_LEN] = {};
	// This is the call whose failure counts: it shows that the hypercall page works before
	// anything is built on it. The hypervisor writes a 16-byte string, the size of the buffer.
	int64_t xrc = xen_hypercall(hv, XEN_HYPERCALL_VERSION, XEN_VERSION_EXTRAVERSION, address_of(extra));
	return xrc < 0 ? XENRC(xrc) : 0;
}

int grant_setup(xen_hv* hv) {
	alignas(8) uint8_t query[12] = {};
	put16(query + 8, XEN_DOMID_SELF);
	int64_t xrc = grant_op(hv, XEN_GRANT_QUERY_SIZE, query);
	if (xrc < 0)
		return XENRC(xrc);
	hv->grant.length = static_cast<size_t>(get32(query)) * XEN_PAGE_SIZE;
	alignas(8) uint8_t set[4] = {};
	put32(set, 1);
	(void)grant_op(hv, XEN_GRANT_SET_VERSION, set);
	alignas(8) uint8_t get[8] = {};
	put16(get, XEN_DOMID_SELF);
	// Hypervisors without get-version keep version 1.
	if (grant_op(hv, XEN_GRANT_GET_VERSION, get) < 0) {
		hv->grant.shift = 0;
		return 0;
	}
	// The version is read back because the result of the request for version 1 is ignored; the
	// entry size must follow what is really in force.
	uint32_t version = get32(get + 4);
	if (version > 2)
		return ERR(ENOTSUP, 1);
	hv->grant.shift = version == 2 ? 1 : 0;
	return 0;
}

int hvm_param(xen_hv* hv, uint32_t index, uint64_t* value) {
	alignas(8) uint8_t arg[16] = {};
	put16(arg, XEN_DOMID_SELF);
	put32(arg + 4, index);
	int64_t xrc = xen_hypercall(hv, XEN_HYPERCALL_HVM_OP, XEN_HVM_GET_PARAM, address_of(arg));
	if (xrc < 0)
		return XENRC(xrc);
	*value = get64(arg + 8);
	return 0;
}

int store_setup(xen_hv* hv) {
	uint64_t port, frame;
	int rc = hvm_param(hv, XEN_HVM_PARAM_STORE_EVTCHN, &port);
	if (rc == 0)
		rc = hvm_param(hv, XEN_HVM_PARAM_STORE_PFN, &frame);
	if (rc != 0)
		return rc;
	// The port must lie in the shared-info page's pending bits.
	if (port >= XEN_EVENT_PORTS || frame >= (uint64_t{1} << 52))
		return ERR(ERANGE, 1);
	hv->store.port = static_cast<uint32_t>(port);
	// The frame limit of 2^52 checked above keeps this product within 64 bits.
	hv->store.intf = static_cast<uint8_t*>(pci_platform_ioremap(hv->pci, frame * XEN_PAGE_SIZE, XEN_PAGE_SIZE));
	return hv->store.intf ? 0 : ERR(ENODEV, 3);
}

void store_unmap(xen_hv* hv) {
	if (hv->store.intf)
		pci_platform_iounmap(hv->store.intf);
	hv->store.intf = nullptr;
}

} // namespace

int64_t xen_hypercall(xen_hv* hv, unsigned int number, uint64_t a1, uint64_t a2, uint64_t a3) {
	return hypercall(hv->hypercall, number, a1, a2, a3);
}

int64_t xen_event_channel_op(xen_hv* hv, unsigned int op, void* arg) {
	return xen_hypercall(hv, XEN_HYPERCALL_EVENT_CHANNEL_OP, op, address_of(arg));
}

void* xen_platform_map(xen_hv* hv, unsigned int space, size_t length) {
	// Written as a subtraction so that a large length cannot wrap the sum and pass.
	if (length > hv->window.length || hv->window.used > hv->window.length - length)
		return nullptr;
	void* mapped = pci_platform_ioremap(hv->pci, hv->window.base + hv->window.used, length);
	if (!mapped)
		return nullptr;
	// The frame number comes from the mapped pointer itself, so this relies on the mapping being
	// one-to-one.
	uint64_t first = address_of(mapped) / XEN_PAGE_SIZE;
	size_t pages = length / XEN_PAGE_SIZE;
	for (size_t i = 0; i < pages; i++) {
		alignas(8) uint8_t arg[24] = {};
		put16(arg, XEN_DOMID_SELF);
		put32(arg + 4, space);
		put64(arg + 8, i);
		put64(arg + 16, first + i);
		if (memory_op(hv, XEN_MEM_ADD_TO_PHYSMAP, arg) < 0) {
			// Takes back the pages already placed: if page 2 failed, pages 1 and 0 are removed.
			while (i--)
				remove_page(hv, first + i);
			pci_platform_iounmap(mapped);
			return nullptr;
		}
	}
	// Advanced on success alone, so a failed mapping leaves its part of the window for the next
	// call. Unmapping does not lower it.
	hv->window.used += length;
	return mapped;
}

void xen_platform_unmap(xen_hv* hv, void* address, size_t length) {
	uint64_t first = address_of(address) / XEN_PAGE_SIZE;
	for (size_t i = 0; i < length / XEN_PAGE_SIZE; i++)
		remove_page(hv, first + i);
	pci_platform_iounmap(address);
}

// Claims free references, searching on from where the last call stopped. A free entry has no type
// and a domain id other than DOMID_SELF; a claimed one without a grant has no type but carries
// DOMID_SELF. xen_grant_end restores that second form, so a reference can be granted many times
// before xen_grant_release frees it.
int xen_grant_take(xen_hv* hv, uint32_t* refs, unsigned int count) {
	uint32_t entries = grant_entries(hv);
	if (static_cast<uint64_t>(hv->grant.in_use) + XEN_GRANT_RESERVED + count > entries)
		return ERR(ENOBUFS, 1);
	hv->grant.in_use += count;
	uint32_t pos = hv->grant.search;
	unsigned int left = count;
	// Each entry is looked at once at most: a table whose free entries
	// are fewer than the count says (entries marked behind our back) ends
	// the search instead of turning it forever.
	for (uint32_t looked = 0; left && looked < entries; looked++) {
		uint32_t ref = pos % entries;
		pos = ref + 1;
		if (ref < XEN_GRANT_RESERVED)
			continue;
		if ((*entry_flags(hv, ref) & XEN_GRANT_TYPE_MASK) == 0 && *entry_domid(hv, ref) != XEN_DOMID_SELF) {
			entry_clear(hv, ref);
			*entry_domid(hv, ref) = XEN_DOMID_SELF;
			// The array fills from the back, so after a shortage the valid references start at
			// refs + left.
			refs[--left] = ref;
		}
	}
	hv->grant.search = pos % entries;
	if (left) {
		// With 50 wanted and 30 found, 20 are subtracted here and 30 by the release, which brings
		// in_use back to its old value.
		hv->grant.in_use -= left;
		xen_grant_release(hv, refs + left, count - left);
		return ERR(ENOBUFS, 2);
	}
	return 0;
}

void xen_grant_release(xen_hv* hv, const uint32_t* refs, unsigned int count) {
	for (unsigned int i = 0; i < count; i++)
		entry_clear(hv, refs[i]);
	hv->grant.in_use -= count;
}

// Lets the given domain access the page holding the address; the offset within the page is
// dropped, so the caller must pass it on separately. Version 1 has 32 bits for the frame number,
// and a higher frame is refused with the entry unchanged.
int xen_grant_page(xen_hv* hv, uint32_t ref, uint16_t domid, uint64_t address) {
	uint64_t frame = address / XEN_PAGE_SIZE;
	uint8_t* entry = const_cast<uint8_t*>(reinterpret_cast<volatile uint8_t*>(entry_flags(hv, ref)));
	if (hv->grant.shift == 0) {
		if (frame >> 32)
			return ERR(ERANGE, 2);
		*reinterpret_cast<volatile uint32_t*>(entry + 4) = static_cast<uint32_t>(frame);
	} else {
		*reinterpret_cast<volatile uint64_t*>(entry + 8) = frame;
	}
	*entry_domid(hv, ref) = domid;
	// The flags make the entry valid, so frame and domain must be visible before them.
	mb();
	*entry_flags(hv, ref) = XEN_GRANT_PERMIT_ACCESS;
	mb();
	return 0;
}

// Withdraws the grant but keeps the reference claimed. The flags go first, so the entry is no
// longer valid when its domain id changes.
void xen_grant_end(xen_hv* hv, uint32_t ref) {
	*entry_flags(hv, ref) = 0;
	mb();
	*entry_domid(hv, ref) = XEN_DOMID_SELF;
}

int xen_frontend_set_state(xen_frontend* xendev, unsigned int state) {
	return xenstore_put_number(xendev->hv, state, xendev->key, "state", nullptr);
}

int xen_frontend_peer_state(xen_frontend* xendev) {
	uint64_t state;
	int rc = xenstore_get_number(xendev->hv, &state, xendev->backend, "state", nullptr);
	if (rc != 0)
		return rc;
	// A larger number would turn negative as an int and be taken for an error.
	return state > 0x7fffffff ? ERR(ERANGE, 3) : static_cast<int>(state);
}

// Waits for exactly this state, so a peer that has moved past it runs into the timeout. The state
// is read before the clock is checked, which gives at least one look, and the timeout error
// carries the last state seen.
int xen_frontend_wait_peer(xen_frontend* xendev, unsigned int state) {
	uint64_t start = timer_ticks();
	for (;;) {
		int seen = xen_frontend_peer_state(xendev);
		if (seen < 0)
			return seen;
		if (static_cast<unsigned int>(seen) == state)
			return 0;
		if (timer_ticks() - start > XEN_PEER_WAIT_TICKS)
			return ERR(ETIMEDOUT, static_cast<uint32_t>(seen));
		cpu_halt();
	}
}

namespace {

const xen_frontend_driver* driver_for(const char* type) {
	for_each_table_entry(driver, xen_frontend_drivers) {
		if (strcmp(driver->type, type) == 0)
			return driver;
	}
	return nullptr;
}

void frontend_free(xen_frontend* xendev) {
	// The key needs no free of its own, as it lies in the same allocation behind the structure.
	free(xendev->backend);
	list_del(&xendev->dev.siblings);
	free(xendev);
}

int frontend_add(xen_hv* hv, device* parent, const xen_frontend_driver* driver, const char* type,
	const char* instance) {
	// For "vif" and "0" this is 7 + 3 + 1 + 1 + 1 = 13, enough for "device/vif/0" and its
	// terminator.
	size_t key_len = strlen("device/") + strlen(type) + 1 + strlen(instance) + 1;
	auto* xendev = static_cast<xen_frontend*>(malloc_zeroed(sizeof(xen_frontend) + key_len));
	if (!xendev)
		return ERR(ENOMEM, 4);
	snprintf(xendev->dev.name, sizeof(xendev->dev.name), "%s/%s", type, instance);
	xendev->dev.desc.bus_type = BUS_TYPE_XEN;
	xendev->dev.driver_name = driver->name;
	xendev->dev.parent = parent;
	list_init(&xendev->dev.children);
	list_push_back(&xendev->dev.siblings, &parent->children);
	xendev->hv = hv;
	xendev->driver = driver;
	xendev->key = reinterpret_cast<char*>(xendev + 1);
	snprintf(xendev->key, key_len, "device/%s/%s", type, instance);
	int rc = xenstore_get_string(hv, &xendev->backend, xendev->key, "backend", nullptr);
	if (rc == 0)
		rc = xenstore_get_number(hv, &xendev->backend_id, xendev->key, "backend-id", nullptr);
	// Keeps DOMID_SELF, the mark of a claimed but ungranted reference, from being used as a
	// backend, and lets drivers narrow the id to 16 bits without loss.
	if (rc == 0 && xendev->backend_id >= XEN_DOMID_SELF)
		rc = ERR(ERANGE, 4);
	if (rc == 0)
		rc = driver->probe(xendev);
	if (rc != 0)
		frontend_free(xendev);
	return rc;
}

// The names of a directory listing, one after the other.
template <typename F> int for_each_name(const char* list, size_t length, F f) {
	// A listing of "vif", "vbd" with their terminators is 8 bytes long and gives names at 0 and 4.
	// Empty names are skipped, and a nonzero result from the callback ends the walk.
	for (size_t at = 0; at < length;) {
		const char* name = list + at;
		size_t n = strnlen(name, length - at);
		if (n) {
			int rc = f(name);
			if (rc != 0)
				return rc;
		}
		at += n + 1;
	}
	return 0;
}

} // namespace

// Types without a driver are passed over, but the first failing listing or probe ends the walk and
// removes the devices already added.
int xen_bus_enumerate(xen_hv* hv, device* parent) {
	char* types = nullptr;
	size_t types_len = 0;
	int rc = xenstore_list(hv, &types, &types_len, "device", nullptr);
	if (rc != 0)
		return rc;
	rc = for_each_name(types, types_len, [&](const char* type) {
		const xen_frontend_driver* driver = driver_for(type);
		if (!driver)
			return 0;
		char* instances = nullptr;
		size_t instances_len = 0;
		int lrc = xenstore_list(hv, &instances, &instances_len, "device", type, nullptr);
		if (lrc != 0)
			return lrc;
		lrc = for_each_name(instances, instances_len,
			[&](const char* instance) { return frontend_add(hv, parent, driver, type, instance); });
		free(instances);
		return lrc;
	});
	free(types);
	if (rc != 0)
		xen_bus_clear(hv, parent);
	return rc;
}

// Expects the parent's children to be Xen front ends whose probe succeeded; frontend_add has
// already unlinked one that failed.
void xen_bus_clear(xen_hv*, device* parent) {
	list_for_each_entry_safe(dev, tmp, &parent->children, device, siblings) {
		auto* xendev = container_of(dev, xen_frontend, dev);
		xendev->driver->remove(xendev);
		frontend_free(xendev);
	}
}

int xen_platform_probe(pci_device* pci) {
	auto* hv = static_cast<xen_hv*>(malloc_zeroed(sizeof(xen_hv)));
	if (!hv)
		return ERR(ENOMEM, 1);
	hv->pci = pci;
	// The second BAR supplies the address range into which xen_platform_map places the
	// hypervisor's pages.
	hv->window.base = pci_bar_base(pci, PCI_BASE_ADDRESS(1));
	hv->window.length = pci_bar_length(pci, PCI_BASE_ADDRESS(1));
	pci_enable_device(pci);
	int rc = find_hypervisor(hv);
	if (rc != 0)
		goto err_hv;
	rc = hypercall_setup(hv);
	if (rc != 0)
		goto err_hv;
	rc = version_check(hv);
	if (rc != 0)
		goto err_hypercall;
	hv->shared_info = static_cast<uint8_t*>(xen_platform_map(hv, XEN_MAPSPACE_SHARED_INFO, XEN_PAGE_SIZE));
	if (!hv->shared_info) {
		rc = ERR(ENOMEM, 3);
		goto err_hypercall;
	}
	rc = grant_setup(hv);
	if (rc != 0)
		goto err_shared;
	hv->grant.table = static_cast<uint8_t*>(xen_platform_map(hv, XEN_MAPSPACE_GRANT_TABLE, hv->grant.length));
	if (!hv->grant.table || grant_entries(hv) <= XEN_GRANT_RESERVED) {
		rc = ERR(ENODEV, 4);
		goto err_grant;
	}
	rc = store_setup(hv);
	if (rc != 0)
		goto err_grant;
	{
		// The name itself is not used: reading it shows that the store answers before devices are
		// looked up in it.
		char* name = nullptr;
		rc = xenstore_get_string(hv, &name, "name", nullptr);
		free(name);
	}
	if (rc != 0)
		goto err_store;
	rc = xen_bus_enumerate(hv, &pci->dev);
	if (rc != 0)
		goto err_store;
	pci_set_drvdata(pci, hv);
	return 0;
// The labels run in reverse order of setup. The hypercall page is freed after the unmapping, which
// still makes hypercalls; a failed enumeration has already cleared its devices.
err_store:
	store_unmap(hv);
err_grant:
	if (hv->grant.table)
		xen_platform_unmap(hv, hv->grant.table, hv->grant.length);
err_shared:
	xen_platform_unmap(hv, hv->shared_info, XEN_PAGE_SIZE);
err_hypercall:
	heap_free_block(hv->hypercall, hv->hypercall_len);
err_hv:
	free(hv);
	return rc;
}

void xen_platform_remove(pci_device* pci) {
	auto* hv = static_cast<xen_hv*>(pci_get_drvdata(pci));
	// The front ends go first because their remove methods still use the grant table.
	xen_bus_clear(hv, &pci->dev);
	store_unmap(hv);
	xen_platform_unmap(hv, hv->grant.table, hv->grant.length);
	xen_platform_unmap(hv, hv->shared_info, XEN_PAGE_SIZE);
	heap_free_block(hv->hypercall, hv->hypercall_len);
	pci_set_drvdata(pci, nullptr);
	free(hv);
}

namespace {

// Both ids lead to the same probe, which makes no difference between them.
constinit const pci_device_id xen_platform_ids[] = {
	PCI_ROM(0x5853, 0x0001, "hvm", "Xen platform device", 0),
	PCI_ROM(0x5853, 0x0002, "hvm2", "Xen platform device", 0),
};

} // namespace

TABLE_ENTRY(pci_drivers, PCI_DRIVER_KEY_NORMAL) pci_driver xen_platform_driver = {
	xen_platform_ids, sizeof(xen_platform_ids) / sizeof(xen_platform_ids[0]), 0, 0, xen_platform_probe,
	xen_platform_remove,
};

} // namespace nimb
