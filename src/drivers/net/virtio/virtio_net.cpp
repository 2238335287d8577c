// The virtio network adapter (see the header): probe over the legacy or the
// modern transport, a receive and a transmit queue, frames moved in poll.
#include "drivers/net/virtio/virtio_net.h"

#include "core/errno.h"
#include "core/heap.h"
#include "core/iobuf.h"
#include "core/string.h"
#include "drivers/bus/io.h"
#include "net/ethernet.h"
#include "net/netdevice.h"

namespace nimb {

// Drives a virtio network device through one receive and one transmit ring, with vnet->version
// choosing between port I/O and the modern register regions at each step. The probe resets the
// device, reads its address and MTU and registers it; open then negotiates features, builds the
// rings and posts receive buffers. The core calls poll to reap sends, deliver received frames and
// post new buffers. Close resets the device before any ring or buffer is freed. If that reset
// fails, the stuck flag keeps the memory in place, and open or remove tries again.
FILE_NUMBER(FILENO_virtio_net);

namespace {

constexpr uint64_t bit(unsigned int n) { return uint64_t{1} << n; }

// What the driver takes of the device's offer.
constexpr uint64_t VNET_LEGACY_FEATURES = bit(VIRTIO_NET_F_MTU) | bit(VIRTIO_NET_F_MAC) | bit(VIRTIO_NET_F_STATUS);
// The modern set adds transport bits to the legacy ones. Offered features outside the mask are
// never accepted, because open stores only the intersection.
constexpr uint64_t VNET_MODERN_FEATURES = VNET_LEGACY_FEATURES | bit(VIRTIO_F_ANY_LAYOUT) |
					  bit(VIRTIO_F_VERSION_1) | bit(VIRTIO_F_ACCESS_PLATFORM);

vnet_private* priv_of(net_device* netdev) { return static_cast<vnet_private*>(netdev->priv); }

uint16_t port(const vnet_private* vnet, uint32_t reg) { return static_cast<uint16_t>(vnet->ioaddr + reg); }

size_t header_len(const vnet_private* vnet) {
	return vnet->version ? VIRTIO_NET_HDR_MODERN : VIRTIO_NET_HDR_LEGACY;
}

// Null stands for the legacy transport; callers pass the I/O port beside it.
virtio_pci_modern_device* transport(vnet_private* vnet) { return vnet->version ? &vnet->vdev : nullptr; }

int vnet_reset(vnet_private* vnet) {
	if (!vnet->version) {
		virtio_legacy_reset(port(vnet, 0));
		return 0;
	}
	return virtio_modern_reset(&vnet->vdev);
}

void vnet_set_failed(vnet_private* vnet) {
	if (vnet->version)
		virtio_modern_add_status(&vnet->vdev, VIRTIO_CONFIG_S_FAILED);
}

void vnet_check_link(net_device* netdev) {
	vnet_private* vnet = priv_of(netdev);
	// Without the status feature there is no link field to read, so the link keeps the state the
	// probe gave it. The features are those stored by open, which therefore has to run first.
	if (!(vnet->features & bit(VIRTIO_NET_F_STATUS)))
		return;
	uint32_t status;
	if (vnet->version)
		status = virtio_region_read(&vnet->vdev, &vnet->vdev.device, VIRTIO_NET_CONFIG_STATUS, 2);
	else
		status = inw(port(vnet, VIRTIO_PCI_CONFIG + VIRTIO_NET_CONFIG_STATUS));
	bool up = status & VIRTIO_NET_S_LINK_UP;
	// The core is told only of a change, so repeated configuration interrupts with the same state
	// cause no calls.
	if (up && !netdev_link_ok(netdev))
		net_device_link_up(netdev);
	else if (!up && netdev_link_ok(netdev))
		net_device_link_down(netdev);
}

// Can be called twice, and on a partly set up array, which is why the callers allocate it zeroed.
// The device must be reset or never have been started.
void vnet_free_queues(vnet_private* vnet) {
	if (!vnet->queues)
		return;
	for (unsigned int i = 0; i < VNET_QUEUES; i++)
		vring_free(&vnet->queues[i]);
	free(vnet->queues);
	vnet->queues = nullptr;
}

void vnet_refill_rx(net_device* netdev) {
	vnet_private* vnet = priv_of(netdev);
	vring_queue* rxq = &vnet->queues[VNET_RX_QUEUE];
	size_t length = netdev->max_pkt_len + 4;
	unsigned int added = 0;
	// Each buffer takes two descriptors, one for the header and one for the frame, hence the test
	// for two free ones.
	while (vnet->rx_count < VNET_RX_POSTED && rxq->num_free >= 2) {
		io_buffer* iobuf = io_buffer_alloc_rx(length, vnet->dma);
		if (!iobuf)
			break;
		// All receive buffers share the ring's one empty_header as the place for the device's
		// header. Its contents are never read here, so overwriting it does no harm.
		vring_list list[2] = {
			{ dma_address(&rxq->map, rxq->empty_header), static_cast<uint32_t>(header_len(vnet)) },
			{ dma_address(&iobuf->map, iobuf->data), static_cast<uint32_t>(length) },
		};
		// The running count places each new buffer after those not yet published. A refused buffer
		// is still the driver's and is freed at once.
		if (vring_add_buf(rxq, list, 0, 2, iobuf, added) != 0) {
			io_buffer_free_rx(iobuf);
			break;
		}
		list_push_back(&iobuf->list, &vnet->rx_posted);
		vnet->rx_count++;
		added++;
	}
	// One publish covers the whole batch, so the device is notified once rather than per buffer.
	if (added)
		vring_publish(transport(vnet), port(vnet, 0), rxq, added);
}

// The device must no longer own the buffers. The safe form of the loop is needed because each step
// frees the element it stands on.
void vnet_free_rx(vnet_private* vnet) {
	list_for_each_entry_safe(iobuf, tmp, &vnet->rx_posted, io_buffer, list) {
		list_del(&iobuf->list);
		io_buffer_free_rx(iobuf);
	}
	list_init(&vnet->rx_posted);
	vnet->rx_count = 0;
}

int vnet_open_modern(net_device* netdev) {
	vnet_private* vnet = priv_of(netdev);
	virtio_pci_modern_device* vdev = &vnet->vdev;
	uint64_t features = virtio_modern_get_features(vdev);
	// The modern path requires the device to offer its address; without that bit, open fails.
	if (!(features & bit(VIRTIO_NET_F_MAC))) {
		vnet_set_failed(vnet);
		return ERR(EINVAL, 1);
	}
	vnet->features = features & VNET_MODERN_FEATURES;
	virtio_modern_set_features(vdev, vnet->features);
	virtio_modern_add_status(vdev, VIRTIO_CONFIG_S_FEATURES_OK);
	// The device may reject the chosen set by leaving this bit clear, so it has to be read back
	// before any queue is set up.
	if (!(virtio_modern_get_status(vdev) & VIRTIO_CONFIG_S_FEATURES_OK)) {
		vnet_set_failed(vnet);
		return ERR(EINVAL, 2);
	}
	vnet->queues = static_cast<vring_queue*>(malloc_zeroed(VNET_QUEUES * sizeof(vring_queue)));
	if (!vnet->queues) {
		vnet_set_failed(vnet);
		return ERR(ENOMEM);
	}
	if (virtio_modern_setup_queues(vdev, VNET_QUEUES, vnet->queues, vnet->dma, VIRTIO_NET_HDR_MODERN) != 0) {
		// The device saw none of it running: it is still stopped.
		vnet_free_queues(vnet);
		vnet_set_failed(vnet);
		return ERR(ENOENT, 1);
	}
	for (unsigned int i = 0; i < VNET_QUEUES; i++)
		vring_disable_cb(&vnet->queues[i]);
	virtio_modern_add_status(vdev, VIRTIO_CONFIG_S_DRIVER_OK);
	// Runs before the refill, so the list and rx_count describe only buffers posted to the new
	// rings.
	vnet_free_rx(vnet);
	vnet_refill_rx(netdev);
	return 0;
}

int vnet_open_legacy(net_device* netdev) {
	vnet_private* vnet = priv_of(netdev);
	// Starts from a reset, so nothing from an earlier use of the device is still running when the
	// new rings are set up.
	vnet_reset(vnet);
	vnet->queues = static_cast<vring_queue*>(malloc_zeroed(VNET_QUEUES * sizeof(vring_queue)));
	if (!vnet->queues)
		return ERR(ENOMEM);
	for (unsigned int i = 0; i < VNET_QUEUES; i++) {
		if (virtio_legacy_setup_queue(port(vnet, 0), i, &vnet->queues[i], vnet->dma, VIRTIO_NET_HDR_MODERN) <
			0) {
			// A queue already given to the device goes back by a reset.
			vnet_reset(vnet);
			vnet_free_queues(vnet);
			return ERR(ENOENT, 2);
		}
	}
	vnet_free_rx(vnet);
	vnet_refill_rx(netdev);
	for (unsigned int i = 0; i < VNET_QUEUES; i++)
		vring_disable_cb(&vnet->queues[i]);
	vnet->features = inl(port(vnet, VIRTIO_PCI_HOST_FEATURES)) & VNET_LEGACY_FEATURES;
	outl(static_cast<uint32_t>(vnet->features), port(vnet, VIRTIO_PCI_GUEST_FEATURES));
	outb(VIRTIO_CONFIG_S_DRIVER | VIRTIO_CONFIG_S_DRIVER_OK, port(vnet, VIRTIO_PCI_STATUS));
	return 0;
}

// The rings and buffers of a device whose reset did not complete, freed
// once a reset does.
bool vnet_release_stuck(vnet_private* vnet) {
	// Has to run before an open replaces vnet->queues, or the old rings would be lost while the
	// device could still write them. Legacy resets always report success, so only a modern device
	// can be stuck.
	if (!vnet->stuck)
		return true;
	if (vnet_reset(vnet) != 0)
		return false;
	vnet->stuck = false;
	vnet_free_queues(vnet);
	vnet_free_rx(vnet);
	return true;
}

int vnet_open(net_device* netdev) {
	vnet_private* vnet = priv_of(netdev);
	if (!vnet_release_stuck(vnet))
		return ERR(EBUSY);
	int rc = vnet->version ? vnet_open_modern(netdev) : vnet_open_legacy(netdev);
	if (rc == 0)
		vnet_check_link(netdev);
	return rc;
}

void vnet_close(net_device* netdev) {
	vnet_private* vnet = priv_of(netdev);
	if (vnet_reset(vnet) != 0) {
		// The device may still write the rings and the posted buffers:
		// they stay until a reset completes.
		vnet->stuck = true;
		return;
	}
	// Back to where the probe left it.
	if (vnet->version)
		virtio_modern_add_status(&vnet->vdev, VIRTIO_CONFIG_S_ACKNOWLEDGE | VIRTIO_CONFIG_S_DRIVER);
	vnet_free_queues(vnet);
	vnet_free_rx(vnet);
}

int vnet_transmit(net_device* netdev, io_buffer* iobuf) {
	vnet_private* vnet = priv_of(netdev);
	vring_queue* txq = &vnet->queues[VNET_TX_QUEUE];
	vring_list list[2] = {
		{ dma_address(&txq->map, txq->empty_header), static_cast<uint32_t>(header_len(vnet)) },
		{ dma_address(&iobuf->map, iobuf->data), static_cast<uint32_t>(io_buffer_length(iobuf)) },
	};
	// Two descriptors for the device to read and none to write, the reverse of the receive side.
	// On failure the error goes back to the caller and nothing is published.
	int rc = vring_add_buf(txq, list, 2, 0, iobuf, 0);
	if (rc != 0)
		return rc;
	vring_publish(transport(vnet), port(vnet, 0), txq, 1);
	return 0;
}

void vnet_process_tx(net_device* netdev) {
	vnet_private* vnet = priv_of(netdev);
	vring_queue* txq = &vnet->queues[VNET_TX_QUEUE];
	// At most a ring's worth: a device that runs its index ahead of what
	// it was given cannot keep the poll here.
	for (unsigned int n = 0; n < txq->vring.num && vring_more_used(txq); n++) {
		auto* iobuf = static_cast<io_buffer*>(vring_get_buf(txq, nullptr));
		if (iobuf)
			net_device_transmit_complete(netdev, iobuf, 0);
	}
}

void vnet_process_rx(net_device* netdev) {
	vnet_private* vnet = priv_of(netdev);
	vring_queue* rxq = &vnet->queues[VNET_RX_QUEUE];
	size_t hlen = header_len(vnet);
	for (unsigned int n = 0; n < rxq->vring.num && vring_more_used(rxq); n++) {
		uint32_t length = 0;
		auto* iobuf = static_cast<io_buffer*>(vring_get_buf(rxq, &length));
		// No known buffer belongs to this entry, so rx_count and the posted list stay as they are
		// and only the error is reported.
		if (!iobuf) {
			net_device_receive_failed(netdev, nullptr, ERR(EPROTO));
			continue;
		}
		// The buffer leaves the posted list before it goes to the core; otherwise vnet_free_rx
		// would free it a second time.
		list_del(&iobuf->list);
		vnet->rx_count--;
		// The length covers the header buffer too, and is at most what
		// both buffers could take.
		if (length < hlen) {
			vnet->rx_runts++;
			net_device_receive_failed(netdev, iobuf, ERR(EINVAL));
			continue;
		}
		// With a 10-byte header, a reported length of 70 leaves a 60-byte frame. The check above
		// keeps the unsigned subtraction from wrapping.
		io_buffer_put(iobuf, length - hlen);
		net_device_receive(netdev, iobuf);
	}
}

void vnet_poll(net_device* netdev) {
	vnet_private* vnet = priv_of(netdev);
	// A closed device has no rings, and a stuck one still has rings that must not be worked on or
	// refilled.
	if (!vnet->queues || vnet->stuck)
		return;
	uint8_t isr;
	if (vnet->version)
		isr = static_cast<uint8_t>(virtio_region_read(&vnet->vdev, &vnet->vdev.isr, 0, 1));
	else
		isr = inb(port(vnet, VIRTIO_PCI_ISR));
	if (isr & VIRTIO_ISR_CONFIG)
		vnet_check_link(netdev);
	vnet_process_tx(netdev);
	vnet_process_rx(netdev);
	// Comes last, so the descriptors and buffer places just released by the receive pass can be
	// filled again in the same poll.
	vnet_refill_rx(netdev);
}

void vnet_irq(net_device* netdev, int enable) {
	vnet_private* vnet = priv_of(netdev);
	if (!vnet->queues)
		return;
	for (unsigned int i = 0; i < VNET_QUEUES; i++) {
		if (enable)
			vring_enable_cb(&vnet->queues[i]);
		else
			vring_disable_cb(&vnet->queues[i]);
	}
}

constinit const net_device_operations vnet_operations = {
	vnet_open, vnet_close, vnet_transmit, vnet_poll, vnet_irq,
};

// Refuses the all-zero address and any with the group bit set: a first byte of 0x01 fails, 0x02
// passes.
bool address_usable(const uint8_t* mac) {
	bool zero = true;
	for (unsigned int i = 0; i < ETH_ALEN; i++)
		zero = zero && mac[i] == 0;
	return !zero && !(mac[0] & 0x01);
}

net_device* vnet_alloc(pci_device* pci) {
	net_device* netdev = ethernet_device_alloc(sizeof(vnet_private));
	if (!netdev)
		return nullptr;
	netdev_init(netdev, &vnet_operations);
	vnet_private* vnet = priv_of(netdev);
	list_init(&vnet->rx_posted);
	vnet->dma = &pci->dma;
	netdev->dma = &pci->dma;
	netdev->dev = &pci->dev;
	pci_set_drvdata(pci, netdev);
	return netdev;
}

// The null operations go in before the reference is dropped, so anyone still holding the device no
// longer calls into this driver.
void vnet_release(pci_device* pci, net_device* netdev) {
	pci_set_drvdata(pci, nullptr);
	netdev_init(netdev, &null_net_device_operations);
	netdev_put(netdev);
}

int vnet_probe_modern(pci_device* pci, uint32_t common) {
	uint32_t notify = virtio_cap_find(pci, VIRTIO_PCI_CAP_NOTIFY_CFG);
	uint32_t isr = virtio_cap_find(pci, VIRTIO_PCI_CAP_ISR_CFG);
	uint32_t window = virtio_cap_find(pci, VIRTIO_PCI_CAP_PCI_CFG);
	uint32_t device = virtio_cap_find(pci, VIRTIO_PCI_CAP_DEVICE_CFG);
	// Notification, interrupt status and the configuration window are required. The device
	// configuration is optional, but without it the address is not read below.
	if (!notify || !isr || !window)
		return ERR(EINVAL, 3);
	net_device* netdev = vnet_alloc(pci);
	if (!netdev)
		return ERR(ENOMEM);
	vnet_private* vnet = priv_of(netdev);
	virtio_pci_modern_device* vdev = &vnet->vdev;
	vdev->pci = pci;
	int rc = virtio_cap_map(pci, common, VIRTIO_PCI_COMMON_LENGTH, 4, 0, VIRTIO_PCI_COMMON_LENGTH, &vdev->common);
	if (rc == 0)
		rc = virtio_cap_map(pci, isr, 1, 1, 0, 1, &vdev->isr);
	vdev->notify_cap_pos = notify;
	vdev->cfg_cap_pos = window;
	if (rc == 0 && device)
		rc = virtio_cap_map(pci, device, 0, 4, 0, 12, &vdev->device);
	if (rc != 0) {
		vnet_release(pci, netdev);
		return rc;
	}
	pci_enable_device(pci);
	dma_set_address_mask(vnet->dma, ~uint64_t{0});
	rc = virtio_modern_reset(vdev);
	if (rc != 0) {
		vnet_release(pci, netdev);
		return rc;
	}
	// The device is told it was found and has a driver before its features are read; vnet_close
	// restores these same two bits after its reset.
	virtio_modern_add_status(vdev, VIRTIO_CONFIG_S_ACKNOWLEDGE);
	virtio_modern_add_status(vdev, VIRTIO_CONFIG_S_DRIVER);
	if (device) {
		uint64_t features = virtio_modern_get_features(vdev);
		if (features & bit(VIRTIO_NET_F_MAC)) {
			for (unsigned int i = 0; i < ETH_ALEN; i++)
				netdev->hw_addr[i] = static_cast<uint8_t>(
					virtio_region_read(vdev, &vdev->device, VIRTIO_NET_CONFIG_MAC + i, 1));
		}
		if (features & bit(VIRTIO_NET_F_MTU)) {
			uint32_t mtu = virtio_region_read(vdev, &vdev->device, VIRTIO_NET_CONFIG_MTU, 2);
			// The MTU leaves out the Ethernet header: 1500 gives a longest packet of 1514 bytes.
			netdev->max_pkt_len = mtu + ETH_HLEN;
		}
	}
	if (!address_usable(netdev->hw_addr)) {
		rc = ERR(EADDRNOTAVAIL);
		goto err;
	}
	rc = net_device_register(netdev);
	if (rc != 0)
		goto err;
	net_device_link_up(netdev);
	vnet->version = 1;
	return 0;
// Reached once the device has been reset and acknowledged, so it is reset again before the network
// device is let go.
err:
	(void)virtio_modern_reset(vdev);
	vnet_release(pci, netdev);
	return rc;
}

int vnet_probe_legacy(pci_device* pci) {
	net_device* netdev = vnet_alloc(pci);
	if (!netdev)
		return ERR(ENOMEM);
	vnet_private* vnet = priv_of(netdev);
	vnet->ioaddr = pci->ioaddr;
	pci_enable_device(pci);
	dma_set_address_mask(vnet->dma, ~uint64_t{0});
	vnet_reset(vnet);
	uint32_t features = inl(port(vnet, VIRTIO_PCI_HOST_FEATURES));
	if (features & bit(VIRTIO_NET_F_MAC)) {
		for (unsigned int i = 0; i < ETH_ALEN; i++)
			netdev->hw_addr[i] = inb(port(vnet, VIRTIO_PCI_CONFIG + VIRTIO_NET_CONFIG_MAC + i));
	}
	if (features & bit(VIRTIO_NET_F_MTU)) {
		uint16_t mtu = inw(port(vnet, VIRTIO_PCI_CONFIG + VIRTIO_NET_CONFIG_MTU));
		netdev->max_pkt_len = mtu + ETH_HLEN;
		netdev->mtu = mtu;
	}
	int rc = net_device_register(netdev);
	// Registration is the only step here that can fail after the allocation, so its undo is a
	// reset and a release.
	if (rc != 0) {
		vnet_reset(vnet);
		vnet_release(pci, netdev);
		return rc;
	}
	net_device_link_up(netdev);
	return 0;
}

} // namespace

int vnet_probe(pci_device* pci) {
	// A common configuration capability selects the modern transport. Without one, only device IDs
	// up to 0x103f can be driven the legacy way.
	uint32_t common = virtio_cap_find(pci, VIRTIO_PCI_CAP_COMMON_CFG);
	if (common)
		return vnet_probe_modern(pci, common);
	if (pci->device_id > 0x103f)
		return ERR(ENODEV);
	return vnet_probe_legacy(pci);
}

void vnet_remove(pci_device* pci) {
	auto* netdev = static_cast<net_device*>(pci_get_drvdata(pci));
	vnet_private* vnet = priv_of(netdev);
	virtio_cap_unmap(&vnet->vdev.common);
	virtio_cap_unmap(&vnet->vdev.isr);
	virtio_cap_unmap(&vnet->vdev.device);
	net_device_unregister(netdev);
	// Memory a stuck device may still write is never given back.
	if (!vnet_release_stuck(vnet))
		netdev_get(netdev);
	// Drops one reference. For a stuck device the extra one taken above balances it, so the
	// private area holding the ring and buffer pointers survives.
	vnet_release(pci, netdev);
}

namespace {

// The second ID, 0x1041, is above 0x103f, so it works only through the modern path; 0x1000 may
// take either.
constinit const pci_device_id vnet_ids[] = {
	PCI_ROM(0x1af4, 0x1000, "virtio-net", "Virtio Network Interface", 0),
	PCI_ROM(0x1af4, 0x1041, "virtio-net", "Virtio Network Interface 1.0", 0),
};

} // namespace

TABLE_ENTRY(pci_drivers, PCI_DRIVER_KEY_NORMAL) pci_driver vnet_driver = {
	vnet_ids, sizeof(vnet_ids) / sizeof(vnet_ids[0]), 0, 0, vnet_probe, vnet_remove,
};

} // namespace nimb
