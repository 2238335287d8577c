// The simulated-hardware bench shared by driver tests: the hand clock (so
// that second-long time-outs pass at once), the wait watchdog, register
// dispatch to simulated devices, the fake PCI space and a DMA device whose
// addresses differ from host addresses.  Tear-down checks that no register
// access went astray and that the heap is back where it started.
#pragma once

#include <gtest/gtest.h>

#include "core/core_fixture.h"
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

} // namespace hw_test
