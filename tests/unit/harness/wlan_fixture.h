// What the benches of 802.11 adapters on their models share: the probe of
// the PCI function, opening without association attempts, a data frame
// from the access point, and the error counts by POSIX code.
#pragma once

#include <cstring>
#include <vector>

#include "core/errno.h"
#include "drivers/bus/pci.h"
#include "harness/hw_fixture.h"
#include "net/netdevice.h"
#include "net/wireless/net80211.h"

namespace hw_test {

// Loads the function at `busdevfn`, matches it against the driver table
// and runs `probe` with the bench's DMA device; on success `dev` is the
// 802.11 device the driver registered.
inline int probe_wlan(nimb::pci_device& pci, uint32_t busdevfn, const nimb::dma_device& dma,
	int (*probe)(nimb::pci_device*), nimb::wlan_device** dev) {
	pci = nimb::pci_device{};
	pci.busdevfn = busdevfn;
	EXPECT_EQ(nimb::pci_device_load(&pci), 0);
	EXPECT_EQ(nimb::pci_driver_match(&pci), 0);
	pci.dma = dma;
	int rc = probe(&pci);
	if (rc == 0)
		*dev = static_cast<nimb::wlan_device*>(nimb::pci_get_drvdata(&pci));
	return rc;
}

// Opened, with the stack told not to look for a network.
inline int open_wlan(nimb::wlan_device* dev) {
	dev->state |= nimb::WLAN_NO_ASSOC;
	return nimb::net_device_open(dev->netdev);
}

// A data frame from `bssid` to `station` of `length` bytes of n, sequence
// number n.
inline bytes wlan_data_frame(const uint8_t* station, const uint8_t* bssid, unsigned int n, size_t length) {
	bytes f(length, static_cast<uint8_t>(n));
	f[0] = 0x08;
	f[1] = 0x02;
	std::memcpy(&f[4], station, 6);
	std::memcpy(&f[10], bssid, 6);
	std::memcpy(&f[16], bssid, 6);
	f[22] = static_cast<uint8_t>(n << 4);
	f[23] = static_cast<uint8_t>(n >> 4);
	return f;
}

// How many errors with this POSIX code the table holds.
inline uint32_t posix_errors(const nimb::net_device_stats& stats, uint32_t posix) {
	uint32_t n = 0;
	for (const auto& slot : stats.errors)
		if (slot.count && nimb::error_is(slot.rc, posix))
			n += slot.count;
	return n;
}

} // namespace hw_test
