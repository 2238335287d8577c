// The PCI core: configuration access, BARs, loading a function, scanning,
// driver matching, the "PCI" root device, configuration backup, the
// capability list and Enhanced Allocation.
#include "drivers/bus/pci.h"

#include "core/errno.h"
#include "core/format.h"
#include "core/heap.h"
#include "core/string.h"

namespace nimb {

// Finds PCI functions, fills in a pci_device for each and hands it to the first driver that
// matches. The root probe drives this: pci_scan_next calls pci_device_load on one address after
// another, pci_driver_match sets the driver, and only then may pci_device_probe or
// pci_device_remove run. The scan bound pci_scan_end is shared state that grows as bridges are
// met. The BAR, backup, capability and Enhanced Allocation helpers work on any function whose
// busdevfn is set, through the same width-tagged configuration calls.
FILE_NUMBER(FILENO_pci);

TABLE_DEFINE(pci_drivers);

// Exclusive bound on busdevfn. While it is 0, pci_scan_next fails at once.
constinit uint32_t pci_scan_end = 0;

int pci_read_config_byte(pci_device* pci, uint32_t where, uint8_t* value) {
	// Starts at 0 because the result is stored even when the read fails.
	uint32_t raw = 0;
	int rc = pci_platform_read_config(pci, where | PCI_CONFIG_BYTE, &raw);
	*value = static_cast<uint8_t>(raw);
	return rc;
}

int pci_read_config_word(pci_device* pci, uint32_t where, uint16_t* value) {
	uint32_t raw = 0;
	int rc = pci_platform_read_config(pci, where | PCI_CONFIG_WORD, &raw);
	*value = static_cast<uint16_t>(raw);
	return rc;
}

int pci_read_config_dword(pci_device* pci, uint32_t where, uint32_t* value) {
	return pci_platform_read_config(pci, where | PCI_CONFIG_DWORD, value);
}

int pci_write_config_byte(pci_device* pci, uint32_t where, uint8_t value) {
	return pci_platform_write_config(pci, where | PCI_CONFIG_BYTE, value);
}

int pci_write_config_word(pci_device* pci, uint32_t where, uint16_t value) {
	return pci_platform_write_config(pci, where | PCI_CONFIG_WORD, value);
}

int pci_write_config_dword(pci_device* pci, uint32_t where, uint32_t value) {
	return pci_platform_write_config(pci, where | PCI_CONFIG_DWORD, value);
}

uint64_t pci_bar_read(pci_device* pci, uint32_t reg) {
	uint32_t low = 0;
	pci_read_config_dword(pci, reg, &low);
	uint64_t value = low;
	// The I/O bit is part of the test because bit 2 of an I/O BAR belongs to the address: 0xe005
	// gives 5 here, not 4, and is not taken for a 64-bit BAR.
	if ((low & (PCI_BASE_ADDRESS_SPACE_IO | PCI_BASE_ADDRESS_MEM_TYPE_MASK)) == PCI_BASE_ADDRESS_MEM_TYPE_64) {
		uint32_t high = 0;
		pci_read_config_dword(pci, reg + 4, &high);
		if (high)
			value |= uint64_t{high} << 32;
	}
	return value;
}

// Drops the flag bits: two for I/O, four for memory. Low 0x0000000c with high 0x1 gives
// 0x100000000.
uint64_t pci_bar_base(pci_device* pci, uint32_t reg) {
	uint64_t bar = pci_bar_read(pci, reg);
	if (bar & PCI_BASE_ADDRESS_SPACE_IO)
		return bar & ~uint64_t{0x3};
	return bar & ~uint64_t{0xf};
}

// Writes all ones and reads back which address bits the function implements. A memory BAR that
// answers 0xfffff008 is masked to 0xfffff000, whose lowest set bit is the length, 0x1000. One that
// answers 0 has length 0.
uint32_t pci_bar_length(pci_device* pci, uint32_t reg) {
	uint16_t command = 0;
	uint32_t old = 0;
	uint32_t sized = 0;
	pci_read_config_word(pci, PCI_COMMAND, &command);
	pci_read_config_dword(pci, reg, &old);
	pci_write_config_dword(pci, reg, 0xffffffff);
	pci_read_config_dword(pci, reg, &sized);
	// The BAR holds a false address until this write.
	pci_write_config_dword(pci, reg, old);
	pci_write_config_word(pci, PCI_COMMAND, command);
	sized &= (old & PCI_BASE_ADDRESS_SPACE_IO) ? PCI_BASE_ADDRESS_IO_MASK : PCI_BASE_ADDRESS_MEM_MASK;
	// The lowest set bit.
	return sized & (~sized + 1);
}

void pci_enable_device(pci_device* pci) {
	uint16_t command = 0;
	pci_read_config_word(pci, PCI_COMMAND, &command);
	constexpr uint16_t wanted = PCI_COMMAND_IO | PCI_COMMAND_MEM | PCI_COMMAND_MASTER;
	if ((command & wanted) != wanted)
		pci_write_config_word(pci, PCI_COMMAND, static_cast<uint16_t>(command | wanted));
	uint8_t latency = 0;
	pci_read_config_byte(pci, PCI_LATENCY_TIMER, &latency);
	// The timer is only raised; a larger value stays.
	if (latency < PCI_MIN_LATENCY)
		pci_write_config_byte(pci, PCI_LATENCY_TIMER, PCI_MIN_LATENCY);
}

// The caller sets busdevfn and zeroes the rest, since membase and ioaddr are filled only while
// they are 0.
int pci_device_load(pci_device* pci) {
	// A single-function device may answer at every function number, so the multi-function bit of
	// function 0 decides. If function 0 does not answer, its header reads 0xff, the bit is set,
	// and the identifier check below settles the matter.
	if (PCI_FUNC(pci->busdevfn) != 0) {
		pci_device first = {};
		first.busdevfn = PCI_FIRST_FUNC(pci->busdevfn);
		uint8_t header = 0;
		pci_read_config_byte(&first, PCI_HEADER_TYPE, &header);
		if (!(header & PCI_HEADER_TYPE_MULTI))
			return ERR(ENODEV, 1);
	}

	uint32_t ids = 0;
	pci_read_config_dword(pci, PCI_VENDOR_ID, &ids);
	// All ones means that nothing answered.
	if (ids == 0 || ids == 0xffffffff)
		return ERR(ENODEV, 2);
	pci->vendor = static_cast<uint16_t>(ids);
	pci->device_id = static_cast<uint16_t>(ids >> 16);

	uint32_t class_rev = 0;
	pci_read_config_dword(pci, PCI_REVISION, &class_rev);
	// The low byte is the revision: 0x02000003 gives class 0x020000.
	pci->class_code = class_rev >> 8;
	pci_read_config_byte(pci, PCI_INTERRUPT_LINE, &pci->irq);

	for (uint32_t reg = PCI_BASE_ADDRESS_0; reg <= PCI_BASE_ADDRESS_5; reg += 4) {
		uint32_t bar = 0;
		pci_read_config_dword(pci, reg, &bar);
		if (bar & PCI_BASE_ADDRESS_SPACE_IO) {
			if (!pci->ioaddr)
				pci->ioaddr = bar & PCI_BASE_ADDRESS_IO_MASK;
		} else {
			if (!pci->membase)
				pci->membase = pci_bar_base(pci, reg);
			// The next register is the upper half of this address and must not be read as a BAR of
			// its own: after a 64-bit BAR at 0x10 the loop goes on at 0x18.
			if ((bar & PCI_BASE_ADDRESS_MEM_TYPE_MASK) == PCI_BASE_ADDRESS_MEM_TYPE_64)
				reg += 4;
		}
	}

	uint32_t bdf = pci->busdevfn;
	// For example, busdevfn 0x00010a1b becomes "0001:0a:03.3".
	snprintf(pci->dev.name, sizeof(pci->dev.name), "%04x:%02x:%02x.%x", PCI_SEG(bdf), PCI_BUS(bdf),
		PCI_SLOT(bdf), PCI_FUNC(bdf));
	pci->dev.desc.bus_type = BUS_TYPE_PCI;
	pci->dev.desc.location = bdf;
	pci->dev.desc.vendor = pci->vendor;
	pci->dev.desc.device = pci->device_id;
	pci->dev.desc.class_code = pci->class_code;
	pci->dev.desc.ioaddr = pci->ioaddr;
	pci->dev.desc.irq = pci->irq;
	list_init(&pci->dev.siblings);
	list_init(&pci->dev.children);
	return 0;
}

// Returns the busdevfn found; the caller resumes at that number plus one. The contents of pci are
// overwritten even when nothing is found.
int pci_scan_next(pci_device* pci, uint32_t busdevfn) {
	if (pci_scan_end == 0)
		return ERR(ENODEV, 3);
	for (; busdevfn < pci_scan_end; busdevfn++) {
		// Clears what a previous candidate left, as pci_device_load requires.
		memset(pci, 0, sizeof(*pci));
		pci->busdevfn = busdevfn;
		if (pci_device_load(pci) != 0)
			continue;
		uint8_t header = 0;
		pci_read_config_byte(pci, PCI_HEADER_TYPE, &header);
		if ((header & PCI_HEADER_TYPE_MASK) == PCI_HEADER_TYPE_BRIDGE) {
			uint8_t subordinate = 0;
			pci_read_config_byte(pci, PCI_SUBORDINATE, &subordinate);
			// One past the last function of the highest bus behind the bridge: subordinate bus 3
			// gives 0x400, so buses 0 to 3 are scanned.
			uint32_t end = (subordinate + 1u) << 8;
			if (end > pci_scan_end)
				pci_scan_end = end;
		}
		return static_cast<int>(busdevfn);
	}
	return ERR(ENODEV, 4);
}

// The first match in table order wins. On ENOENT the driver and id fields are left as they were.
int pci_driver_match(pci_device* pci) {
	for_each_table_entry(driver, pci_drivers) {
		// With class 0x020000 and mask 0xffff00, function class 0x020001 passes, as only
		// masked-out bits differ. A mask of 0 accepts every class.
		if ((driver->class_code ^ pci->class_code) & driver->class_mask)
			continue;
		for (unsigned int i = 0; i < driver->id_count; i++) {
			const pci_device_id* id = &driver->ids[i];
			if (id->vendor != PCI_ANY_ID && id->vendor != pci->vendor)
				continue;
			if (id->device != PCI_ANY_ID && id->device != pci->device_id)
				continue;
			pci->driver = driver;
			pci->id = id;
			pci->dev.driver_name = id->name;
			return 0;
		}
	}
	return ERR(ENOENT);
}

int pci_device_probe(pci_device* pci) { return pci->driver->probe(pci); }

void pci_device_remove(pci_device* pci) { pci->driver->remove(pci); }

namespace {

void pci_root_remove(root_device* rootdev) {
	// The safe form keeps the next entry in tmp, since the current one is freed in the body.
	list_for_each_entry_safe(dev, tmp, &rootdev->dev.children, device, siblings) {
		pci_device* pci = container_of(dev, pci_device, dev);
		pci_device_remove(pci);
		list_del(&pci->dev.siblings);
		free(pci);
	}
}

// One allocation serves as scratch for candidate after candidate until a probe succeeds. Finding
// no device at all still counts as success.
int pci_root_probe(root_device* rootdev) {
	pci_device* pci = nullptr;
	uint32_t busdevfn = 0;
	for (;;) {
		if (!pci) {
			pci = static_cast<pci_device*>(malloc(sizeof(*pci)));
			if (!pci) {
				// Undoes the functions already probed.
				pci_root_remove(rootdev);
				return ERR(ENOMEM);
			}
		}
		int found = pci_scan_next(pci, busdevfn);
		if (found < 0)
			break;
		busdevfn = static_cast<uint32_t>(found) + 1;
		if (pci_driver_match(pci) != 0)
			continue;
		pci->dev.parent = &rootdev->dev;
		// Linked before the probe, so the driver sees the device in its place in the tree.
		list_push_front(&pci->dev.siblings, &rootdev->dev.children);
		if (pci_device_probe(pci) != 0) {
			// The buffer is about to be cleared and reused, so it must leave the list first.
			list_del(&pci->dev.siblings);
			continue;
		}
		// The children list owns the device now; the next pass allocates a new one.
		pci = nullptr;
	}
	// The spare buffer that the last scan did not fill.
	free(pci);
	return 0;
}

constinit const root_driver pci_root_driver = { pci_root_probe, pci_root_remove };

} // namespace

ROOT_DEVICE(pci_root_device, ROOT_KEY_PCI, "PCI", &pci_root_driver);

namespace {

// A null list excludes nothing. The end mark 0xff cannot clash with an offset, as those are
// multiples of 4.
bool excluded(const uint8_t* exclude, uint32_t offset) {
	if (!exclude)
		return false;
	for (; *exclude != PCI_CONFIG_BACKUP_END; exclude++) {
		if (*exclude == offset)
			return true;
	}
	return false;
}

} // namespace

// Excluded slots of backup are not written, so pci_config_restore needs an exclusion list that
// covers at least the same dwords.
void pci_config_save(pci_device* pci, uint32_t* backup, const uint8_t* exclude) {
	for (uint32_t i = 0; i < PCI_CONFIG_BACKUP_DWORDS; i++) {
		if (!excluded(exclude, 4 * i))
			pci_read_config_dword(pci, 4 * i, &backup[i]);
	}
}

void pci_config_restore(pci_device* pci, const uint32_t* backup, const uint8_t* exclude) {
	for (uint32_t i = 0; i < PCI_CONFIG_BACKUP_DWORDS; i++) {
		if (!excluded(exclude, 4 * i))
			pci_write_config_dword(pci, 4 * i, backup[i]);
	}
}

namespace {

// Bounds the walk of a list that loops.
constexpr unsigned int PCI_CAP_MAX_WALK = 48;

uint32_t capability_walk(pci_device* pci, uint8_t pointer, uint8_t id) {
	// 48 is the number of dword-aligned positions from 0x40 to 0xff: 192 / 4.
	for (unsigned int ttl = PCI_CAP_MAX_WALK; ttl; ttl--) {
		// Capabilities lie above the standard header, so a smaller pointer, 0 included, ends the
		// list.
		if (pointer < 0x40)
			return 0;
		pointer &= ~uint8_t{0x3};
		uint8_t found = 0;
		pci_read_config_byte(pci, pointer, &found);
		if (found == 0xff)
			return 0;
		if (found == id)
			return pointer;
		// The second byte of a capability points to the next one.
		pci_read_config_byte(pci, pointer + 1u, &pointer);
	}
	return 0;
}

} // namespace

uint32_t pci_capability_find(pci_device* pci, uint8_t id) {
	uint16_t status = 0;
	pci_read_config_word(pci, PCI_STATUS, &status);
	if (!(status & PCI_STATUS_CAP_LIST))
		return 0;
	uint8_t header = 0;
	pci_read_config_byte(pci, PCI_HEADER_TYPE, &header);
	// CardBus headers keep the list pointer in a different register.
	uint32_t list = ((header & PCI_HEADER_TYPE_MASK) == PCI_HEADER_TYPE_CARDBUS) ? PCI_CB_CAPABILITY_LIST
										    : PCI_CAPABILITY_LIST;
	uint8_t pointer = 0;
	pci_read_config_byte(pci, list, &pointer);
	return capability_walk(pci, pointer, id);
}

// The offset must be that of a capability already found; the search starts after it, so it is not
// returned again.
uint32_t pci_capability_find_next(pci_device* pci, uint32_t offset, uint8_t id) {
	uint8_t pointer = 0;
	pci_read_config_byte(pci, offset + 1, &pointer);
	return capability_walk(pci, pointer, id);
}

namespace {

// NUM_ENTRIES and FIRST count from the capability, BASE and MAX_OFFSET from an entry.
enum : uint32_t {
	PCI_EA_NUM_ENTRIES = 2,
	PCI_EA_FIRST = 4,
	PCI_EA_ENABLED = 0x80000000,
	PCI_EA_BASE = 4,
	PCI_EA_MAX_OFFSET = 8,
	PCI_EA_IS_64 = 0x2,
};

// Returns the field of the first enabled entry for bei with its low flag bits still in place,
// which the callers remove; 0 when there is none.
uint64_t ea_value(pci_device* pci, unsigned int bei, uint32_t field) {
	uint32_t cap = pci_capability_find(pci, PCI_CAP_ID_EA);
	if (!cap)
		return 0;
	uint8_t count = 0;
	pci_read_config_byte(pci, cap + PCI_EA_NUM_ENTRIES, &count);
	count &= 0x3f;
	uint32_t entry = cap + PCI_EA_FIRST;
	for (; count; count--) {
		uint32_t header = 0;
		pci_read_config_dword(pci, entry, &header);
		if ((header & PCI_EA_ENABLED) && ((header >> 4) & 0xf) == bei) {
			uint32_t low = 0;
			pci_read_config_dword(pci, entry + field, &low);
			uint64_t value = low;
			if (low & PCI_EA_IS_64) {
				uint32_t high = 0;
				// Both low dwords come before the high ones: the base is at 4 and 12, the maximum
				// offset at 8 and 16.
				pci_read_config_dword(pci, entry + field + 8, &high);
				if (high)
					value |= uint64_t{high} << 32;
			}
			return value;
		}
		// The low three bits count the dwords after the header: 4 means the next entry is 20 bytes
		// on.
		entry += 4 * (1 + (header & 0x7));
	}
	return 0;
}

} // namespace

uint64_t pci_ea_bar_base(pci_device* pci, unsigned int bei) {
	return ea_value(pci, bei, PCI_EA_BASE) & ~uint64_t{0x3};
}

uint64_t pci_ea_bar_length(pci_device* pci, unsigned int bei) {
	uint64_t max = ea_value(pci, bei, PCI_EA_MAX_OFFSET);
	// The maximum offset is that of the last byte, with flags in its low two bits: 0xffe becomes
	// 0xfff, then length 0x1000.
	return max ? (max | 0x3) + 1 : 0;
}

} // namespace nimb
