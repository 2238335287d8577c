// The simulated-hardware bench shared by driver tests: the hand clock (so
// that second-long time-outs pass at once), the wait watchdog, register
// dispatch to simulated devices, the fake PCI space and a DMA device whose
// addresses differ from host addresses.  Tear-down checks that no register
// access went astray and that the heap is back where it started.  Network
// adapter benches add the frame helpers and the probe-and-remove cycle of
// nic_bench below.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/core_fixture.h"
#include "core/iobuf.h"
#include "drivers/bus/pci.h"
#include "net/netdevice.h"
#include "platform/host/host_dma.h"
#include "platform/host/host_io.h"
#include "platform/host/host_pci.h"

namespace hw_test {

// Device addresses sit this far above host addresses: a driver that hands
// a host address to the device is caught.
inline constexpr uint64_t DMA_OFFSET = 0x100000000000ull;

class hw_fixture : public core_test::core_fixture {
protected:
	void SetUp() override {
		core_fixture::SetUp();
		nimb::host_io_reset();
		nimb::host_pci_reset();
		nimb::host_dma_device_init(&dma, &dma_state, DMA_OFFSET);
		// 100000 register accesses without a delay, or a minute of
		// virtual time, is a wait that never ends.
		nimb::host_io_watchdog(100000, 60 * 1024);
	}
	void TearDown() override {
		EXPECT_EQ(nimb::host_io_faults(), 0u) << "register access to an address no device owns";
		nimb::host_io_reset();
		nimb::host_pci_reset();
		core_fixture::TearDown();
	}

	nimb::dma_device dma{};
	nimb::host_dma_state dma_state{};
};

using bytes = std::vector<uint8_t>;

// A frame of `length` bytes counting up from `seed`, addressed to `mac`.
inline bytes frame_to(const uint8_t (&mac)[6], size_t length, uint8_t seed) {
	bytes f(length);
	for (size_t i = 0; i < length; i++)
		f[i] = static_cast<uint8_t>(seed + i);
	std::copy(mac, mac + 6, f.begin());
	return f;
}

// Frames the core has taken from the driver, freed.
inline std::vector<bytes> take_received(nimb::net_device* netdev) {
	std::vector<bytes> out;
	list_for_each_entry_safe(iobuf, tmp, &netdev->rx_queue, nimb::io_buffer, list) {
		auto* data = static_cast<uint8_t*>(iobuf->data);
		out.emplace_back(data, data + nimb::io_buffer_length(iobuf));
		nimb::list_del(&iobuf->list);
		nimb::io_buffer_free(iobuf);
	}
	return out;
}

// Frames the core has taken from the driver, counted (their lengths kept
// where asked) and freed.
inline size_t drop_received(nimb::net_device* netdev, std::vector<size_t>* lengths = nullptr) {
	size_t n = 0;
	list_for_each_entry_safe(iobuf, tmp, &netdev->rx_queue, nimb::io_buffer, list) {
		if (lengths)
			lengths->push_back(nimb::io_buffer_length(iobuf));
		nimb::list_del(&iobuf->list);
		nimb::io_buffer_free(iobuf);
		n++;
	}
	return n;
}

// How often the device's error table holds this error (0: never).
inline uint32_t error_count(const nimb::net_device_stats& stats, int rc) {
	for (const auto& slot : stats.errors)
		if (slot.count && slot.rc == rc)
			return slot.count;
	return 0;
}

inline int send_frame(nimb::net_device* netdev, const bytes& frame) {
	nimb::io_buffer* iobuf = nimb::io_buffer_alloc(frame.size());
	EXPECT_NE(iobuf, nullptr);
	std::memcpy(nimb::io_buffer_put(iobuf, frame.size()), frame.data(), frame.size());
	return nimb::net_device_transmit(netdev, iobuf);
}

// `len` bytes of `fill`.
inline int send_filled(nimb::net_device* netdev, size_t len, uint8_t fill) {
	nimb::io_buffer* iobuf = nimb::io_buffer_alloc(len);
	std::memset(nimb::io_buffer_put(iobuf, len), fill, len);
	return nimb::net_device_transmit(netdev, iobuf);
}

// A PCI identifier as the hardware's documentation lists it.
struct documented_id {
	uint16_t vendor, device;
	const char* name;
	uint64_t driver_data;
};

// The driver table's entry whose probe routine this is lists exactly these
// identifiers, in this order.
inline void expect_pci_ids(int (*probe)(nimb::pci_device*), const std::vector<documented_id>& documented) {
	using namespace nimb;
	const pci_driver* found = nullptr;
	for_each_table_entry(driver, pci_drivers) {
		if (driver->probe == probe)
			found = driver;
	}
	ASSERT_NE(found, nullptr);
	ASSERT_EQ(found->id_count, documented.size());
	for (size_t i = 0; i < documented.size(); i++) {
		EXPECT_EQ(found->ids[i].vendor, documented[i].vendor) << i;
		EXPECT_EQ(found->ids[i].device, documented[i].device) << i;
		EXPECT_STREQ(found->ids[i].name, documented[i].name) << i;
		EXPECT_EQ(found->ids[i].driver_data, documented[i].driver_data) << i;
	}
}

// A PCI network adapter on the bench: its model, the PCI device the
// driver probes and the network device it registers.
template <typename Model> class nic_bench : public hw_fixture {
protected:
	// Closes and removes the adapter, where one was probed.
	void remove_adapter(void (*remove)(nimb::pci_device*)) {
		if (netdev) {
			if (nimb::netdev_is_open(netdev))
				nimb::net_device_close(netdev);
			remove(&pci);
			netdev = nullptr;
		}
	}
	// After the adapter is gone: the model reached no memory it did not
	// own (`who` names it in the failure), and nothing is left mapped.
	void release_model(const char* who) {
		if (model)
			EXPECT_EQ(model->dma_faults, 0u) << who << " reached memory it did not own";
		model.reset();
		EXPECT_EQ(dma_state.mapped, 0u) << "DMA memory left mapped";
	}

	// Loads the function at `busdevfn` and runs the driver's probe on it
	// (after the driver table's match, where `match` asks), with the
	// bench's DMA device unless `with_dma` is false.
	int probe_pci(uint32_t busdevfn, int (*probe)(nimb::pci_device*), bool match, bool with_dma = true) {
		pci = nimb::pci_device{};
		pci.busdevfn = busdevfn;
		EXPECT_EQ(nimb::pci_device_load(&pci), 0);
		if (match)
			EXPECT_EQ(nimb::pci_driver_match(&pci), 0);
		if (with_dma)
			pci.dma = dma;
		int rc = probe(&pci);
		if (rc == 0)
			netdev = static_cast<nimb::net_device*>(nimb::pci_get_drvdata(&pci));
		return rc;
	}

	std::vector<bytes> take_received() { return hw_test::take_received(netdev); }
	int send(const bytes& frame) { return send_frame(netdev, frame); }

	std::unique_ptr<Model> model;
	nimb::pci_device pci{};
	nimb::net_device* netdev = nullptr;
};

} // namespace hw_test
