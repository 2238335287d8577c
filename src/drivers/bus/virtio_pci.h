// virtio over PCI: the legacy register block in an I/O BAR and the virtio
// 1.0 register blocks found through vendor-specific capabilities, reached
// by memory, port I/O or the PCI-configuration window.
#pragma once

#include "drivers/bus/pci.h"

namespace nimb {

struct vring_queue;

// Legacy register block.
enum : uint16_t {
	VIRTIO_PCI_HOST_FEATURES = 0x00,
	VIRTIO_PCI_GUEST_FEATURES = 0x04,
	VIRTIO_PCI_QUEUE_PFN = 0x08,
	VIRTIO_PCI_QUEUE_NUM = 0x0c,
	VIRTIO_PCI_QUEUE_SEL = 0x0e,
	VIRTIO_PCI_QUEUE_NOTIFY = 0x10,
	VIRTIO_PCI_STATUS = 0x12,
	VIRTIO_PCI_ISR = 0x13,
	VIRTIO_PCI_CONFIG = 0x14,
};

// Device status bits.
enum : uint8_t {
	VIRTIO_CONFIG_S_ACKNOWLEDGE = 0x01,
	VIRTIO_CONFIG_S_DRIVER = 0x02,
	VIRTIO_CONFIG_S_DRIVER_OK = 0x04,
	VIRTIO_CONFIG_S_FEATURES_OK = 0x08,
	VIRTIO_CONFIG_S_FAILED = 0x80,
};

// ISR bits: a queue interrupt, a configuration change.
enum : uint8_t {
	VIRTIO_ISR_QUEUE = 0x01,
	VIRTIO_ISR_CONFIG = 0x02,
};

inline constexpr unsigned int VIRTIO_F_ANY_LAYOUT = 27;
inline constexpr unsigned int VIRTIO_F_VERSION_1 = 32;
inline constexpr unsigned int VIRTIO_F_ACCESS_PLATFORM = 33;

// Capability types.
enum : uint8_t {
	VIRTIO_PCI_CAP_COMMON_CFG = 1,
	VIRTIO_PCI_CAP_NOTIFY_CFG = 2,
	VIRTIO_PCI_CAP_ISR_CFG = 3,
	VIRTIO_PCI_CAP_DEVICE_CFG = 4,
	VIRTIO_PCI_CAP_PCI_CFG = 5,
};

// Capability layout, from the capability's start.
enum : uint32_t {
	VIRTIO_PCI_CAP_CFG_TYPE = 3,
	VIRTIO_PCI_CAP_BAR = 4,
	VIRTIO_PCI_CAP_OFFSET = 8,
	VIRTIO_PCI_CAP_LENGTH = 12,
	VIRTIO_PCI_NOTIFY_CAP_MULT = 16,
	VIRTIO_PCI_CFG_DATA = 16,
};

// Modern common configuration.
enum : uint32_t {
	VIRTIO_PCI_COMMON_DFSELECT = 0x00,
	VIRTIO_PCI_COMMON_DF = 0x04,
	VIRTIO_PCI_COMMON_GFSELECT = 0x08,
	VIRTIO_PCI_COMMON_GF = 0x0c,
	VIRTIO_PCI_COMMON_NUMQ = 0x12,
	VIRTIO_PCI_COMMON_STATUS = 0x14,
	VIRTIO_PCI_COMMON_Q_SELECT = 0x16,
	VIRTIO_PCI_COMMON_Q_SIZE = 0x18,
	VIRTIO_PCI_COMMON_Q_ENABLE = 0x1c,
	VIRTIO_PCI_COMMON_Q_NOFF = 0x1e,
	VIRTIO_PCI_COMMON_Q_DESC = 0x20,
	VIRTIO_PCI_COMMON_Q_AVAIL = 0x28,
	VIRTIO_PCI_COMMON_Q_USED = 0x30,
	VIRTIO_PCI_COMMON_LENGTH = 56,
};

enum : uint8_t {
	VIRTIO_REGION_MEMORY = 1,
	VIRTIO_REGION_PORT = 2,
	VIRTIO_REGION_PCI_CONFIG = 3,
};

struct virtio_region {
	// A mapped address, a port number, or an offset in the BAR for the
	// configuration window.
	uint64_t base;
	uint64_t length;
	uint8_t bar;
	uint8_t kind;
};

struct virtio_pci_modern_device {
	pci_device* pci;
	uint32_t cfg_cap_pos;
	virtio_region common;
	virtio_region device;
	virtio_region isr;
	uint32_t notify_cap_pos;
};

uint32_t virtio_cap_find(pci_device* pci, uint8_t cfg_type);
[[nodiscard]] int virtio_cap_map(pci_device* pci, uint32_t cap, size_t minlen, uint32_t align, uint32_t start,
	uint32_t size, virtio_region* region);
void virtio_cap_unmap(virtio_region* region);

// width in bytes; a 64-bit write is two 32-bit writes, low half first.
uint32_t virtio_region_read(virtio_pci_modern_device* vdev, const virtio_region* region, uint32_t offset,
	unsigned int width);
void virtio_region_write(virtio_pci_modern_device* vdev, const virtio_region* region, uint64_t value,
	uint32_t offset, unsigned int width);

// Resets the device; ETIMEDOUT when it never reads back as reset.
[[nodiscard]] int virtio_modern_reset(virtio_pci_modern_device* vdev);
void virtio_modern_add_status(virtio_pci_modern_device* vdev, uint8_t status);
uint8_t virtio_modern_get_status(virtio_pci_modern_device* vdev);
uint64_t virtio_modern_get_features(virtio_pci_modern_device* vdev);
void virtio_modern_set_features(virtio_pci_modern_device* vdev, uint64_t features);
[[nodiscard]] int virtio_modern_setup_queues(virtio_pci_modern_device* vdev, unsigned int count,
	vring_queue* queues, dma_device* dma, size_t header_size);

void virtio_legacy_reset(uint16_t ioaddr);
// The entry count, or a negative error.
[[nodiscard]] int virtio_legacy_setup_queue(uint16_t ioaddr, unsigned int index, vring_queue* queue,
	dma_device* dma, size_t header_size);

} // namespace nimb
