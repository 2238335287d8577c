// The driver skeleton (see the header).
#include "drivers/net/skeleton/skeleton.h"

#include "core/errno.h"
#include "drivers/bus/pci.h"
#include "net/ethernet.h"
#include "net/netdevice.h"

namespace nimb {

// Takes a PCI device through allocation, register mapping, reset and registration with the network
// core, with one shared release path for failure and removal. The net_device carries the
// skeleton_nic as its private area, and the PCI device's driver data points back to the
// net_device. Because the reset returns ENOTSUP, probe ends in skeleton_release before it reaches
// registration.
FILE_NUMBER(FILENO_skeleton);

namespace {

skeleton_nic* priv_of(net_device* netdev) { return static_cast<skeleton_nic*>(netdev->priv); }

int skeleton_reset(skeleton_nic*) { return ERR(ENOTSUP, 1); }

int skeleton_open(net_device*) { return ERR(ENOTSUP, 2); }
void skeleton_close(net_device*) {}
int skeleton_transmit(net_device*, io_buffer*) { return ERR(ENOTSUP, 3); }
void skeleton_poll(net_device*) {}
void skeleton_irq(net_device*, int) {}

constinit const net_device_operations skeleton_operations = {
	skeleton_open, skeleton_close, skeleton_transmit, skeleton_poll, skeleton_irq,
};

void skeleton_release(pci_device* pci, net_device* netdev) {
	skeleton_nic* skel = priv_of(netdev);
	// Probe also comes here when the mapping failed, and then there is nothing to unmap.
	if (skel->regs)
		pci_platform_iounmap(const_cast<uint8_t*>(skel->regs));
	skel->regs = nullptr;
	pci_set_drvdata(pci, nullptr);
	// The null operations replace this driver's before the reference is dropped, so a holder of
	// another reference no longer calls into it.
	netdev_init(netdev, &null_net_device_operations);
	netdev_put(netdev);
}

} // namespace

int skeleton_probe(pci_device* pci) {
	net_device* netdev = ethernet_device_alloc(sizeof(skeleton_nic));
	if (!netdev)
		return ERR(ENOMEM);
	netdev_init(netdev, &skeleton_operations);
	pci_set_drvdata(pci, netdev);
	netdev->dev = &pci->dev;
	skeleton_nic* skel = priv_of(netdev);
	skel->regs = nullptr;
	pci_enable_device(pci);
	skel->regs = static_cast<volatile uint8_t*>(pci_platform_ioremap(pci, pci->membase, SKELETON_BAR_SIZE));
	if (!skel->regs) {
		skeleton_release(pci, netdev);
		return ERR(ENODEV);
	}
	int rc = skeleton_reset(skel);
	if (rc == 0)
		rc = net_device_register(netdev);
	if (rc != 0) {
		skeleton_release(pci, netdev);
		return rc;
	}
	return 0;
}

void skeleton_remove(pci_device* pci) {
	auto* netdev = static_cast<net_device*>(pci_get_drvdata(pci));
	// Unregistering comes first, while the registers are still mapped and the operations still in
	// place; skeleton_release takes both away.
	net_device_unregister(netdev);
	(void)skeleton_reset(priv_of(netdev));
	skeleton_release(pci, netdev);
}

namespace {

constinit const pci_device_id skeleton_ids[] = {
	PCI_ROM(0x5ce1, 0x5ce1, "skel", "Skeleton", 0),
};

} // namespace

TABLE_ENTRY(pci_drivers, PCI_DRIVER_KEY_NORMAL) pci_driver skeleton_driver = {
	skeleton_ids, sizeof(skeleton_ids) / sizeof(skeleton_ids[0]), 0, 0, skeleton_probe, skeleton_remove,
};

} // namespace nimb
