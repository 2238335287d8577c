// virtio PCI transports (see the header).
#include "drivers/bus/virtio_pci.h"

#include "core/errno.h"
#include "core/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "drivers/bus/virtio_ring.h"

namespace nimb {

// Finds, maps and drives the register blocks of virtio PCI devices, both the capability-described
// modern layout and the legacy I/O port one. A capability located by type is turned into a
// virtio_region, and the modern calls then reach their registers through the region read and write
// pair, which chooses memory, port or configuration-window access by the region's kind. Those
// calls need vdev->common mapped first, and cfg_cap_pos set when a region uses the window. Queue
// setup allocates each ring with vring_alloc before giving its addresses to the device.
FILE_NUMBER(FILENO_virtio_pci);

namespace {

// How long a modern device may take to come back from a reset.
constexpr unsigned int VIRTIO_RESET_TIMEOUT_MS = 1000;

// Any width other than 1 or 2 counts as a 32-bit access, matching the fallthrough in the region
// read and write below.
uint32_t config_width(unsigned int width) {
	return width == 1 ? PCI_CONFIG_BYTE : width == 2 ? PCI_CONFIG_WORD : PCI_CONFIG_DWORD;
}

// Points the configuration-access capability's window at a register.
void window_select(virtio_pci_modern_device* vdev, const virtio_region* region, uint32_t offset,
	unsigned int width) {
	uint32_t cap = vdev->cfg_cap_pos;
	// The window is state shared by every region of the device, so all three fields are rewritten
	// before each access to the data register; a stale one would send the access to another
	// register.
	pci_write_config_byte(vdev->pci, cap + VIRTIO_PCI_CAP_BAR, region->bar);
	pci_write_config_dword(vdev->pci, cap + VIRTIO_PCI_CAP_LENGTH, width);
	pci_write_config_dword(vdev->pci, cap + VIRTIO_PCI_CAP_OFFSET, static_cast<uint32_t>(region->base + offset));
}

uint64_t device_address(const vring_queue* queue, const void* address) {
	return dma_address(&queue->map, address);
}

} // namespace

// Returns the capability's configuration-space offset. 0 can mean "not found" because a capability
// never starts at offset 0, where the PCI header lies.
uint32_t virtio_cap_find(pci_device* pci, uint8_t cfg_type) {
	for (uint32_t pos = pci_capability_find(pci, PCI_CAP_ID_VNDR); pos;
		pos = pci_capability_find_next(pci, pos, PCI_CAP_ID_VNDR)) {
		uint8_t type = 0, bar = 0;
		pci_read_config_byte(pci, pos + VIRTIO_PCI_CAP_CFG_TYPE, &type);
		pci_read_config_byte(pci, pos + VIRTIO_PCI_CAP_BAR, &bar);
		// PCI has BARs 0 to 5; a capability naming a higher one is passed over and the search goes
		// on.
		if (type == cfg_type && bar <= 5)
			return pos;
	}
	return 0;
}

// Describes the part of a capability's register block that begins start bytes in. minlen bytes
// must be present there, and size caps the length recorded. The region is written in full only on
// success.
int virtio_cap_map(pci_device* pci, uint32_t cap, size_t minlen, uint32_t align, uint32_t start, uint32_t size,
	virtio_region* region) {
	uint8_t bar = 0;
	uint32_t offset = 0, length = 0;
	pci_read_config_byte(pci, cap + VIRTIO_PCI_CAP_BAR, &bar);
	pci_read_config_dword(pci, cap + VIRTIO_PCI_CAP_OFFSET, &offset);
	pci_read_config_dword(pci, cap + VIRTIO_PCI_CAP_LENGTH, &length);
	// The test against start comes first so that the subtraction after it cannot wrap.
	if (bar > 5 || length <= start || length - start < minlen)
		return ERR(EINVAL, 1);
	// Catches 32-bit wrap: offset 0xfffffff0 plus start 0x20 gives 0x10, which is below offset.
	if (offset + start < offset)
		return ERR(EINVAL, 2);
	offset += start;
	if (align && offset % align)
		return ERR(EINVAL, 3);
	// The device's own numbers are held against the real BAR size; the first half catches the sum
	// wrapping where size_t has 32 bits.
	if (minlen + offset < minlen || minlen + offset > pci_bar_length(pci, PCI_BASE_ADDRESS(bar)))
		return ERR(EINVAL, 4);
	uint32_t usable = length - start;
	// With length 0x1000, start 8 and size 2, usable is 0xff8 and the region is 2 bytes long.
	region->length = usable < size ? usable : size;
	region->bar = bar;
	uint32_t bar_reg = 0;
	pci_read_config_dword(pci, PCI_BASE_ADDRESS(bar), &bar_reg);
	uint64_t base = pci_bar_base(pci, PCI_BASE_ADDRESS(bar));
	if (base) {
		if (bar_reg & PCI_BASE_ADDRESS_SPACE_IO) {
			region->kind = VIRTIO_REGION_PORT;
			region->base = base + offset;
			return 0;
		}
		void* mapped = pci_platform_ioremap(pci, base + offset, static_cast<size_t>(region->length));
		if (mapped) {
			region->kind = VIRTIO_REGION_MEMORY;
			region->base = reinterpret_cast<uintptr_t>(mapped);
			return 0;
		}
	}
	// Reached when the BAR has no base address or cannot be mapped. The window names its target by
	// BAR number and offset, so base holds the offset alone, not an address.
	region->kind = VIRTIO_REGION_PCI_CONFIG;
	region->base = offset;
	return 0;
}

void virtio_cap_unmap(virtio_region*) {}

uint32_t virtio_region_read(virtio_pci_modern_device* vdev, const virtio_region* region, uint32_t offset,
	unsigned int width) {
	switch (region->kind) {
	case VIRTIO_REGION_MEMORY: {
		auto* p = reinterpret_cast<volatile uint8_t*>(static_cast<uintptr_t>(region->base)) + offset;
		return width == 1 ? readb(p) : width == 2 ? readw(p) : readl(p);
	}
	case VIRTIO_REGION_PORT: {
		auto port = static_cast<uint16_t>(region->base + offset);
		return width == 1 ? inb(port) : width == 2 ? inw(port) : inl(port);
	}
	case VIRTIO_REGION_PCI_CONFIG: {
		window_select(vdev, region, offset, width);
		// A failed configuration read yields all ones in the width asked for, as a read from an
		// absent PCI device does.
		uint32_t value = 0xffffffff;
		uint32_t where = vdev->cfg_cap_pos + VIRTIO_PCI_CFG_DATA;
		if (width == 1) {
			uint8_t v = 0xff;
			if (pci_read_config_byte(vdev->pci, where, &v) == 0)
				value = v;
			else
				value = 0xff;
		} else if (width == 2) {
			uint16_t v = 0xffff;
			if (pci_read_config_word(vdev->pci, where, &v) == 0)
				value = v;
			else
				value = 0xffff;
		} else if (pci_read_config_dword(vdev->pci, where, &value) != 0) {
			value = 0xffffffff;
		}
		return value;
	}
	// Region kinds start at 1, so a zeroed region lands here: it reads as 0, and writes to it are
	// dropped.
	default:
		return 0;
	}
}

void virtio_region_write(virtio_pci_modern_device* vdev, const virtio_region* region, uint64_t value,
	uint32_t offset, unsigned int width) {
	if (width == 8) {
		// For 0x123456000, 0x23456000 goes to offset and 0x1 to offset + 4.
		virtio_region_write(vdev, region, value & 0xffffffff, offset, 4);
		virtio_region_write(vdev, region, value >> 32, offset + 4, 4);
		return;
	}
	auto v32 = static_cast<uint32_t>(value);
	switch (region->kind) {
	case VIRTIO_REGION_MEMORY: {
		auto* p = reinterpret_cast<volatile uint8_t*>(static_cast<uintptr_t>(region->base)) + offset;
		if (width == 1)
			writeb(static_cast<uint8_t>(v32), p);
		else if (width == 2)
			writew(static_cast<uint16_t>(v32), p);
		else
			writel(v32, p);
		return;
	}
	case VIRTIO_REGION_PORT: {
		auto port = static_cast<uint16_t>(region->base + offset);
		if (width == 1)
			outb(static_cast<uint8_t>(v32), port);
		else if (width == 2)
			outw(static_cast<uint16_t>(v32), port);
		else
			outl(v32, port);
		return;
	}
	case VIRTIO_REGION_PCI_CONFIG: {
		window_select(vdev, region, offset, width);
		// The access width is passed as flag bits combined with the register offset. Writing the
		// data register is what makes the device perform the write at the selected place.
		pci_platform_write_config(vdev->pci, config_width(width) | (vdev->cfg_cap_pos + VIRTIO_PCI_CFG_DATA),
			v32);
		return;
	}
	default:
		return;
	}
}

int virtio_modern_reset(virtio_pci_modern_device* vdev) {
	virtio_region_write(vdev, &vdev->common, 0, VIRTIO_PCI_COMMON_STATUS, 1);
	for (unsigned int ms = 0; ms < VIRTIO_RESET_TIMEOUT_MS; ms++) {
		// The first read comes before any delay, so a quick device costs no wait. A failed window
		// read gives 0xff and is not mistaken for a finished reset.
		if (virtio_region_read(vdev, &vdev->common, VIRTIO_PCI_COMMON_STATUS, 1) == 0)
			return 0;
		timer_delay_ms(1);
	}
	return ERR(ETIMEDOUT);
}

uint8_t virtio_modern_get_status(virtio_pci_modern_device* vdev) {
	return static_cast<uint8_t>(virtio_region_read(vdev, &vdev->common, VIRTIO_PCI_COMMON_STATUS, 1));
}

void virtio_modern_add_status(virtio_pci_modern_device* vdev, uint8_t status) {
	uint8_t now = virtio_modern_get_status(vdev);
	// Status bits accumulate, so the old ones are written back: 0x03 with 0x08 added becomes 0x0b.
	// Writing 0 would reset the device.
	virtio_region_write(vdev, &vdev->common, now | status, VIRTIO_PCI_COMMON_STATUS, 1);
}

uint64_t virtio_modern_get_features(virtio_pci_modern_device* vdev) {
	// The feature register shows 32 bits at a time: select 0 gives bits 0 to 31, select 1 bits 32
	// to 63. VIRTIO_F_VERSION_1, bit 32, is thus bit 0 of the high half.
	virtio_region_write(vdev, &vdev->common, 0, VIRTIO_PCI_COMMON_DFSELECT, 4);
	uint64_t low = virtio_region_read(vdev, &vdev->common, VIRTIO_PCI_COMMON_DF, 4);
	virtio_region_write(vdev, &vdev->common, 1, VIRTIO_PCI_COMMON_DFSELECT, 4);
	uint64_t high = virtio_region_read(vdev, &vdev->common, VIRTIO_PCI_COMMON_DF, 4);
	return high << 32 | low;
}

void virtio_modern_set_features(virtio_pci_modern_device* vdev, uint64_t features) {
	// Each half goes out after its own select, or the second write would overwrite the first.
	virtio_region_write(vdev, &vdev->common, 0, VIRTIO_PCI_COMMON_GFSELECT, 4);
	virtio_region_write(vdev, &vdev->common, features & 0xffffffff, VIRTIO_PCI_COMMON_GF, 4);
	virtio_region_write(vdev, &vdev->common, 1, VIRTIO_PCI_COMMON_GFSELECT, 4);
	virtio_region_write(vdev, &vdev->common, features >> 32, VIRTIO_PCI_COMMON_GF, 4);
}

int virtio_modern_setup_queues(virtio_pci_modern_device* vdev, unsigned int count, vring_queue* queues,
	dma_device* dma, size_t header_size) {
	virtio_region* common = &vdev->common;
	if (virtio_region_read(vdev, common, VIRTIO_PCI_COMMON_NUMQ, 2) < count)
		return ERR(ENOENT, 1);
	uint32_t multiplier = 0;
	pci_read_config_dword(vdev->pci, vdev->notify_cap_pos + VIRTIO_PCI_NOTIFY_CAP_MULT, &multiplier);
	for (unsigned int i = 0; i < count; i++) {
		vring_queue* queue = &queues[i];
		// Selects the queue that the Q_ registers below refer to, so it must come before any of
		// them.
		virtio_region_write(vdev, common, i, VIRTIO_PCI_COMMON_Q_SELECT, 2);
		uint32_t size = virtio_region_read(vdev, common, VIRTIO_PCI_COMMON_Q_SIZE, 2);
		if (size == 0)
			return ERR(ENOENT, 2);
		// A power of two shares no bits with itself less one: 256 & 255 is 0, while 48 & 47 is 32.
		if (size & (size - 1))
			return ERR(EINVAL, 5);
		// Bounds the memory per queue; the smaller size is written back below so that both sides
		// wrap at the same entry.
		if (size > 256)
			size = 256;
		uint32_t notify_offset = virtio_region_read(vdev, common, VIRTIO_PCI_COMMON_Q_NOFF, 2);
		int rc = vring_alloc(queue, size, dma, header_size);
		if (rc != 0)
			return rc;
		queue->queue_index = static_cast<uint16_t>(i);
		virtio_region_write(vdev, common, size, VIRTIO_PCI_COMMON_Q_SIZE, 2);
		virtio_region_write(vdev, common, device_address(queue, queue->vring.desc), VIRTIO_PCI_COMMON_Q_DESC, 8);
		virtio_region_write(vdev, common, device_address(queue, queue->vring.avail), VIRTIO_PCI_COMMON_Q_AVAIL, 8);
		virtio_region_write(vdev, common, device_address(queue, queue->vring.used), VIRTIO_PCI_COMMON_Q_USED, 8);
		// Multiplied in 64 bits, since the product can exceed the 32-bit start virtio_cap_map
		// takes. Offset 3 with multiplier 4 places the queue's doorbell 12 bytes into the notify
		// block.
		uint64_t start = uint64_t{notify_offset} * multiplier;
		if (start > 0xffffffff)
			return ERR(EINVAL, 6);
		rc = virtio_cap_map(vdev->pci, vdev->notify_cap_pos, 2, 2, static_cast<uint32_t>(start), 2,
			&queue->notification);
		if (rc != 0)
			return rc;
	}
	// Enabling waits for a second pass, so a failure while setting up any queue leaves none of
	// them enabled by this call.
	for (unsigned int i = 0; i < count; i++) {
		virtio_region_write(vdev, common, i, VIRTIO_PCI_COMMON_Q_SELECT, 2);
		virtio_region_write(vdev, common, 1, VIRTIO_PCI_COMMON_Q_ENABLE, 2);
	}
	return 0;
}

// Writing status 0 resets the device; reading the ISR register then clears an interrupt still
// pending.
void virtio_legacy_reset(uint16_t ioaddr) {
	outb(0, static_cast<uint16_t>(ioaddr + VIRTIO_PCI_STATUS));
	(void)inb(static_cast<uint16_t>(ioaddr + VIRTIO_PCI_ISR));
}

int virtio_legacy_setup_queue(uint16_t ioaddr, unsigned int index, vring_queue* queue, dma_device* dma,
	size_t header_size) {
	outw(static_cast<uint16_t>(index), static_cast<uint16_t>(ioaddr + VIRTIO_PCI_QUEUE_SEL));
	uint16_t num = inw(static_cast<uint16_t>(ioaddr + VIRTIO_PCI_QUEUE_NUM));
	// A size of 0 means there is no such queue, and a nonzero page frame means it is already set
	// up.
	if (num == 0 || inl(static_cast<uint16_t>(ioaddr + VIRTIO_PCI_QUEUE_PFN)) != 0)
		return ERR(ENOENT, 3);
	// The legacy size register is the device's to set, so the ring takes num as it is; vring_alloc
	// refuses one that is no power of two.
	int rc = vring_alloc(queue, num, dma, header_size);
	if (rc != 0)
		return rc;
	queue->queue_index = static_cast<uint16_t>(index);
	uint64_t address = device_address(queue, queue->vring.desc);
	// The page frame register holds 32 bits of a 4 KiB frame number.
	if (address >> 44) {
		// The device has not been told the address yet, so the memory can be released at once.
		vring_free(queue);
		return ERR(ERANGE);
	}
	// One page number places the whole ring, since the other two parts follow the descriptor table
	// at offsets fixed by num: address 0x12345000 is written as 0x12345.
	outl(static_cast<uint32_t>(address >> 12), static_cast<uint16_t>(ioaddr + VIRTIO_PCI_QUEUE_PFN));
	return num;
}

} // namespace nimb
