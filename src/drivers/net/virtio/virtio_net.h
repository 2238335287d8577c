// The virtio network adapter over either PCI transport.
#pragma once

#include "core/list.h"
#include "drivers/bus/virtio_pci.h"
#include "drivers/bus/virtio_ring.h"

namespace nimb {

struct net_device;

inline constexpr unsigned int VIRTIO_NET_F_MTU = 3;
inline constexpr unsigned int VIRTIO_NET_F_MAC = 5;
inline constexpr unsigned int VIRTIO_NET_F_STATUS = 16;
inline constexpr uint16_t VIRTIO_NET_S_LINK_UP = 1;

// Device configuration: MAC at 0, link status at 6, MTU at 10.
inline constexpr uint32_t VIRTIO_NET_CONFIG_MAC = 0;
inline constexpr uint32_t VIRTIO_NET_CONFIG_STATUS = 6;
inline constexpr uint32_t VIRTIO_NET_CONFIG_MTU = 10;

// Header lengths: without and with the virtio 1.0 buffer count.
inline constexpr size_t VIRTIO_NET_HDR_LEGACY = 10;
inline constexpr size_t VIRTIO_NET_HDR_MODERN = 12;

enum : unsigned int {
	VNET_RX_QUEUE = 0,
	VNET_TX_QUEUE = 1,
	VNET_QUEUES = 2,
};

// Receive buffers kept posted (64 KiB of heap while open).  With only 8 the
// ring runs dry between two polls and the device waits for a kick: a
// 64 MiB download under the emulator took 1.8 s with 8 and 1.0 s with 32
// (no better with 64).
inline constexpr unsigned int VNET_RX_POSTED = 32;

struct vnet_private {
	uint64_t ioaddr;
	// 0 legacy, 1 modern.
	unsigned int version;
	virtio_pci_modern_device vdev;
	vring_queue* queues;
	list_head rx_posted;
	unsigned int rx_count;
	dma_device* dma;
	// The negotiated features; link status comes from the device only
	// with VIRTIO_NET_F_STATUS.
	uint64_t features;
	// A reset did not complete: the rings and posted buffers stay until
	// one does.
	bool stuck;
	// Receive completions refused: too short for the header.
	uint32_t rx_runts;
};

int vnet_probe(pci_device* pci);
void vnet_remove(pci_device* pci);

} // namespace nimb
