// The host's PCI access: a configuration space held in memory, for tests.
#include "platform/host/host_pci.h"

#include <stdlib.h>
#include <string.h>

#include "drivers/bus/pci.h"

namespace nimb {

namespace {

// A stretch of bus addresses backed by caller-owned memory. New ranges go to the head of the list,
// so where two overlap the later one is found first.
struct memory_range {
	uint64_t bus_addr;
	void* host;
	size_t len;
	memory_range* next;
};

constinit host_pci_function* functions = nullptr;
constinit memory_range* ranges = nullptr;
constinit uint32_t live_mappings = 0;

constexpr uint8_t VPD_ADDRESS = 2;
constexpr uint8_t VPD_DATA = 4;
constexpr uint16_t VPD_FLAG = 0x8000;

// Assembles a little-endian value byte by byte, whatever the host's byte order: bytes 0x86, 0x80
// read as 0x8086. Offsets wrap at 256, so no access leaves the array.
uint32_t get(const host_pci_function* fn, uint32_t offset, uint32_t bytes) {
	uint32_t value = 0;
	for (uint32_t i = 0; i < bytes; i++)
		value |= uint32_t{fn->config[(offset + i) & 0xff]} << (8 * i);
	return value;
}

// Ignores the writable masks: this is the device's side, for setting fields that a driver's write
// cannot change.
void put(host_pci_function* fn, uint32_t offset, uint32_t bytes, uint32_t value) {
	for (uint32_t i = 0; i < bytes; i++)
		fn->config[(offset + i) & 0xff] = static_cast<uint8_t>(value >> (8 * i));
}

// The driver's side: bits outside the mask keep their old value. With mask 0xf0, writing 0xff over
// 0x04 leaves 0xf4.
void put_writable(host_pci_function* fn, uint32_t offset, uint32_t bytes, uint32_t value) {
	for (uint32_t i = 0; i < bytes; i++) {
		uint32_t at = (offset + i) & 0xff;
		uint8_t mask = fn->writable[at];
		fn->config[at] = static_cast<uint8_t>((fn->config[at] & ~mask) | ((value >> (8 * i)) & mask));
	}
}

// Completes a VPD transfer at once by inverting the flag the driver wrote, which is what a driver
// polls for. Writing 0x8010 stores the data register at 0x10 and leaves 0x0010; writing 0x0010
// loads the data register from there and leaves 0x8010.
void vpd_address_written(host_pci_function* fn) {
	if (fn->vpd_stuck)
		return;
	uint32_t address_reg = get(fn, fn->vpd_cap + VPD_ADDRESS, 2);
	// Drops the flag and the two low bits, so transfers are whole aligned dwords; the highest,
	// 0x7ffc, ends exactly at the store's end.
	uint32_t address = address_reg & 0x7ffc;
	if (address + 4 > sizeof(fn->vpd))
		return;
	if (address_reg & VPD_FLAG) {
		uint32_t data = get(fn, fn->vpd_cap + VPD_DATA, 4);
		memcpy(&fn->vpd[address], &data, 4);
		put(fn, fn->vpd_cap + VPD_ADDRESS, 2, address_reg & ~uint32_t{VPD_FLAG});
	} else {
		uint32_t data;
		memcpy(&data, &fn->vpd[address], 4);
		put(fn, fn->vpd_cap + VPD_DATA, 4, data);
		put(fn, fn->vpd_cap + VPD_ADDRESS, 2, address_reg | VPD_FLAG);
		fn->vpd_reads++;
	}
}

uint32_t width_bytes(uint32_t where) {
	switch (pci_config_width(where)) {
	case PCI_CONFIG_WORD:
		return 2;
	case PCI_CONFIG_DWORD:
		return 4;
	default:
		return 1;
	}
}

} // namespace

host_pci_function* host_pci_find(uint32_t busdevfn) {
	for (host_pci_function* fn = functions; fn; fn = fn->next) {
		if (fn->busdevfn == busdevfn)
			return fn;
	}
	return nullptr;
}

host_pci_function* host_pci_add(uint32_t busdevfn, uint16_t vendor, uint16_t device, uint32_t class_code,
	uint8_t header_type) {
	auto* fn = static_cast<host_pci_function*>(::calloc(1, sizeof(host_pci_function)));
	if (!fn)
		::abort();
	fn->busdevfn = busdevfn;
	put(fn, PCI_VENDOR_ID, 2, vendor);
	put(fn, PCI_DEVICE_ID, 2, device);
	// One dword covers the revision and the three class bytes above it: class 0x020000 is stored
	// as 0x02000000, revision 0.
	put(fn, PCI_REVISION, 4, class_code << 8);
	put(fn, PCI_HEADER_TYPE, 1, header_type);
	// Command, latency timer, interrupt line and everything past the
	// standard header take writes.
	put(fn, PCI_COMMAND, 2, 0);
	fn->writable[PCI_COMMAND] = 0xff;
	fn->writable[PCI_COMMAND + 1] = 0x07;
	fn->writable[PCI_LATENCY_TIMER] = 0xff;
	fn->writable[PCI_INTERRUPT_LINE] = 0xff;
	if ((header_type & PCI_HEADER_TYPE_MASK) == PCI_HEADER_TYPE_BRIDGE)
		fn->writable[PCI_SUBORDINATE] = 0xff;
	for (uint32_t i = 0x40; i < 0x100; i++)
		fn->writable[i] = 0xff;
	fn->next = functions;
	functions = fn;
	return fn;
}

void host_pci_set_bar(host_pci_function* fn, unsigned int index, uint64_t value, uint64_t size) {
	uint32_t reg = PCI_BASE_ADDRESS(index);
	bool io = value & PCI_BASE_ADDRESS_SPACE_IO;
	uint64_t flags = value & (io ? 0x3 : 0xf);
	// Address bits below the size stay fixed, which is how a driver sizes the BAR: for 0x1000
	// bytes, writing all ones reads back 0xfffff000 plus the flag bits.
	uint64_t mask = ~(size - 1) & ~flags;
	put(fn, reg, 4, static_cast<uint32_t>(value));
	for (uint32_t i = 0; i < 4; i++)
		fn->writable[reg + i] = static_cast<uint8_t>(mask >> (8 * i));
	if (!io && (value & PCI_BASE_ADDRESS_MEM_TYPE_MASK) == PCI_BASE_ADDRESS_MEM_TYPE_64) {
		put(fn, reg + 4, 4, static_cast<uint32_t>(value >> 32));
		for (uint32_t i = 0; i < 4; i++)
			fn->writable[reg + 4 + i] = static_cast<uint8_t>(mask >> (32 + 8 * i));
	}
}

uint8_t host_pci_add_capability(host_pci_function* fn, uint8_t id, const void* body, size_t len) {
	// Capabilities start on dword boundaries, the first at 0x40, just past the standard header. A
	// fresh function has cap_free 0 and so is raised to 0x40.
	uint32_t offset = (fn->cap_free + 3) & ~uint32_t{3};
	if (offset < 0x40)
		offset = 0x40;
	if (offset + 2 + len > sizeof(fn->config))
		::abort();
	fn->config[offset] = id;
	fn->config[offset + 1] = 0;
	if (len)
		memcpy(&fn->config[offset + 2], body, len);
	fn->cap_free = static_cast<uint32_t>(offset + 2 + len);
	bool cardbus = (fn->config[PCI_HEADER_TYPE] & PCI_HEADER_TYPE_MASK) == PCI_HEADER_TYPE_CARDBUS;
	// The new entry is linked from the previous one's next-pointer byte, or from the header's list
	// pointer if it is the first; CardBus headers keep that pointer elsewhere.
	uint32_t link = fn->last_cap ? fn->last_cap + 1u : (cardbus ? PCI_CB_CAPABILITY_LIST : PCI_CAPABILITY_LIST);
	fn->config[link] = static_cast<uint8_t>(offset);
	fn->config[PCI_STATUS] |= PCI_STATUS_CAP_LIST;
	fn->last_cap = static_cast<uint8_t>(offset);
	return static_cast<uint8_t>(offset);
}

uint8_t host_pci_add_vpd(host_pci_function* fn, const void* data, size_t len) {
	uint8_t body[6] = {};
	fn->vpd_cap = host_pci_add_capability(fn, PCI_CAP_ID_VPD, body, sizeof(body));
	if (len > sizeof(fn->vpd))
		::abort();
	memcpy(fn->vpd, data, len);
	return fn->vpd_cap;
}

void host_pci_map_memory(uint64_t bus_addr, void* host, size_t len) {
	auto* range = static_cast<memory_range*>(::calloc(1, sizeof(memory_range)));
	if (!range)
		::abort();
	*range = { bus_addr, host, len, ranges };
	ranges = range;
}

uint32_t host_pci_mappings() { return live_mappings; }

// Pointers returned by host_pci_add are dangling after this. The host memory behind the ranges is
// the caller's and is not freed.
void host_pci_reset() {
	while (host_pci_function* fn = functions) {
		functions = fn->next;
		::free(fn);
	}
	while (memory_range* range = ranges) {
		ranges = range->next;
		::free(range);
	}
	live_mappings = 0;
}

// An absent function reads as ones of the access width: 0xff, 0xffff or 0xffffffff. The dword is a
// separate case because shifting a 32-bit value by 32 is undefined.
int pci_platform_read_config(pci_device* pci, uint32_t where, uint32_t* value) {
	uint32_t bytes = width_bytes(where);
	host_pci_function* fn = host_pci_find(pci->busdevfn);
	*value = fn ? get(fn, pci_config_offset(where), bytes) : (bytes == 4 ? 0xffffffff : (1u << (8 * bytes)) - 1);
	if (fn && fn->config_read)
		(void)fn->config_read(fn->config_context, pci_config_offset(where), bytes, value);
	return 0;
}

int pci_platform_write_config(pci_device* pci, uint32_t where, uint32_t value) {
	host_pci_function* fn = host_pci_find(pci->busdevfn);
	if (!fn)
		return 0;
	uint32_t offset = pci_config_offset(where);
	// The store comes first, since the VPD step reads the address back from the configuration
	// bytes. The hook runs last and gets the value as written, before masking.
	put_writable(fn, offset, width_bytes(where), value);
	fn->config_writes++;
	if (fn->vpd_cap && offset == fn->vpd_cap + VPD_ADDRESS)
		vpd_address_written(fn);
	if (fn->config_write)
		fn->config_write(fn->config_context, offset, width_bytes(where), value);
	return 0;
}

void* pci_platform_ioremap(pci_device*, uint64_t bus_addr, size_t len) {
	for (memory_range* range = ranges; range; range = range->next) {
		// The request must lie wholly inside one range: with 0x100 bytes at 0x1000, 0x80 bytes at
		// 0x1080 fit and 0x81 do not.
		if (bus_addr >= range->bus_addr && bus_addr - range->bus_addr + len <= range->len) {
			live_mappings++;
			return static_cast<uint8_t*>(range->host) + (bus_addr - range->bus_addr);
		}
	}
	return nullptr;
}

void pci_platform_iounmap(void* address) {
	if (address)
		live_mappings--;
}

} // namespace nimb
