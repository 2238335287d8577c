// The PCI bus: functions, their drivers, configuration space, BARs and the
// capability list.
#pragma once

#include "core/device.h"
#include "core/dma.h"
#include "core/table.h"
#include "drivers/bus/pci_io.h"

namespace nimb {

// Configuration registers.
enum : uint32_t {
	PCI_VENDOR_ID = 0x00,
	PCI_DEVICE_ID = 0x02,
	PCI_COMMAND = 0x04,
	PCI_STATUS = 0x06,
	PCI_REVISION = 0x08,
	PCI_CACHE_LINE_SIZE = 0x0c,
	PCI_LATENCY_TIMER = 0x0d,
	PCI_HEADER_TYPE = 0x0e,
	PCI_BASE_ADDRESS_0 = 0x10,
	PCI_BASE_ADDRESS_5 = 0x24,
	PCI_CB_CAPABILITY_LIST = 0x14,
	PCI_SUBORDINATE = 0x1a,
	PCI_SUBSYSTEM_VENDOR_ID = 0x2c,
	PCI_SUBSYSTEM_ID = 0x2e,
	PCI_CAPABILITY_LIST = 0x34,
	PCI_INTERRUPT_LINE = 0x3c,
};

inline constexpr uint32_t PCI_BASE_ADDRESS(unsigned int n) { return PCI_BASE_ADDRESS_0 + 4 * n; }

enum : uint16_t {
	PCI_COMMAND_IO = 0x0001,
	PCI_COMMAND_MEM = 0x0002,
	PCI_COMMAND_MASTER = 0x0004,
	PCI_STATUS_CAP_LIST = 0x0010,
};

enum : uint8_t {
	PCI_HEADER_TYPE_NORMAL = 0x00,
	PCI_HEADER_TYPE_BRIDGE = 0x01,
	PCI_HEADER_TYPE_CARDBUS = 0x02,
	PCI_HEADER_TYPE_MASK = 0x7f,
	PCI_HEADER_TYPE_MULTI = 0x80,
	PCI_MIN_LATENCY = 32,
};

enum : uint32_t {
	PCI_BASE_ADDRESS_SPACE_IO = 0x1,
	PCI_BASE_ADDRESS_MEM_TYPE_64 = 0x4,
	PCI_BASE_ADDRESS_MEM_TYPE_MASK = 0x6,
	PCI_BASE_ADDRESS_IO_MASK = ~uint32_t{0x3},
	PCI_BASE_ADDRESS_MEM_MASK = ~uint32_t{0xf},
};

// Capability identifiers.
enum : uint8_t {
	PCI_CAP_ID_PM = 0x01,
	PCI_CAP_ID_VPD = 0x03,
	PCI_CAP_ID_VNDR = 0x09,
	PCI_CAP_ID_EXP = 0x10,
	PCI_CAP_ID_MSIX = 0x11,
	PCI_CAP_ID_EA = 0x14,
};

// bus:dev.fn with its segment.
constexpr uint32_t PCI_BUSDEVFN(uint32_t segment, uint32_t bus, uint32_t slot, uint32_t func) {
	return (segment << 16) | (bus << 8) | (slot << 3) | func;
}
constexpr uint32_t PCI_SEG(uint32_t busdevfn) { return busdevfn >> 16; }
constexpr uint32_t PCI_BUS(uint32_t busdevfn) { return (busdevfn >> 8) & 0xff; }
constexpr uint32_t PCI_SLOT(uint32_t busdevfn) { return (busdevfn >> 3) & 0x1f; }
constexpr uint32_t PCI_FUNC(uint32_t busdevfn) { return busdevfn & 0x7; }
constexpr uint32_t PCI_FIRST_FUNC(uint32_t busdevfn) { return busdevfn & ~uint32_t{0x7}; }

// 0xffff in vendor or device matches any value.
inline constexpr uint16_t PCI_ANY_ID = 0xffff;

struct pci_device_id {
	const char* name;
	uint16_t vendor;
	uint16_t device;
	uint64_t driver_data;
};

#define PCI_ROM(vendor_id, device_id, short_name, description, data) \
	{ (short_name), (vendor_id), (device_id), (data) }

struct pci_device;

struct pci_driver {
	const pci_device_id* ids;
	unsigned int id_count;
	// A function matches when (class XOR function's class) AND mask is 0.
	uint32_t class_code;
	uint32_t class_mask;
	int (*probe)(pci_device* pci);
	void (*remove)(pci_device* pci);
};
TABLE_DECLARE(pci_driver, pci_drivers);

#define PCI_DRIVER_KEY_NORMAL 01
#define PCI_DRIVER_KEY_FALLBACK 02

struct pci_device {
	device dev;
	dma_device dma;
	// The first memory BAR's base and the first I/O BAR's.
	uint64_t membase;
	uint64_t ioaddr;
	uint16_t vendor;
	uint16_t device_id;
	// base class, sub-class, programming interface
	uint32_t class_code;
	uint8_t irq;
	uint32_t busdevfn;
	const pci_driver* driver;
	void* priv;
	const pci_device_id* id;
};

inline void pci_set_drvdata(pci_device* pci, void* priv) { pci->priv = priv; }
inline void* pci_get_drvdata(pci_device* pci) { return pci->priv; }

// Configuration access.
int pci_read_config_byte(pci_device* pci, uint32_t where, uint8_t* value);
int pci_read_config_word(pci_device* pci, uint32_t where, uint16_t* value);
int pci_read_config_dword(pci_device* pci, uint32_t where, uint32_t* value);
int pci_write_config_byte(pci_device* pci, uint32_t where, uint8_t value);
int pci_write_config_word(pci_device* pci, uint32_t where, uint16_t value);
int pci_write_config_dword(pci_device* pci, uint32_t where, uint32_t value);

// BARs.
uint64_t pci_bar_read(pci_device* pci, uint32_t reg);
uint64_t pci_bar_base(pci_device* pci, uint32_t reg);
uint32_t pci_bar_length(pci_device* pci, uint32_t reg);

void pci_enable_device(pci_device* pci);

// Loading and scanning.  A scan stops before pci_scan_end, which only
// bridges found by a scan raise.
int pci_device_load(pci_device* pci);
int pci_scan_next(pci_device* pci, uint32_t busdevfn);
extern constinit uint32_t pci_scan_end;

int pci_driver_match(pci_device* pci);
int pci_device_probe(pci_device* pci);
void pci_device_remove(pci_device* pci);

// Configuration dwords 0x00 to 0xfc; the exclusion list holds byte
// offsets of dwords left alone and ends with 0xff.
inline constexpr size_t PCI_CONFIG_BACKUP_DWORDS = 64;
inline constexpr uint8_t PCI_CONFIG_BACKUP_END = 0xff;
void pci_config_save(pci_device* pci, uint32_t* backup, const uint8_t* exclude);
void pci_config_restore(pci_device* pci, const uint32_t* backup, const uint8_t* exclude);

// Capabilities: offset, or 0 when absent.
uint32_t pci_capability_find(pci_device* pci, uint8_t id);
uint32_t pci_capability_find_next(pci_device* pci, uint32_t offset, uint8_t id);

// Enhanced Allocation, by BAR equivalent indicator.
uint64_t pci_ea_bar_base(pci_device* pci, unsigned int bei);
uint64_t pci_ea_bar_length(pci_device* pci, unsigned int bei);

} // namespace nimb
