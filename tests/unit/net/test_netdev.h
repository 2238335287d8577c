// A test network device for the tests of the device core and the layers
// above it: an Ethernet device whose driver records every frame it is
// given, completes, holds, defers or refuses it as the test says, and hands
// over the frames the test injects at its next poll.  The fixture checks
// that the heap (and with it every io_buffer) is back where it started.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/core_fixture.h"
#include "core/device.h"
#include "core/errno.h"
#include "core/iobuf.h"
#include "net/ethernet.h"
#include "net/netdevice.h"

namespace netdev_test {

using bytes = std::vector<uint8_t>;

enum class tx_mode {
	complete,	// completes each frame with success at once
	hold,		// keeps each frame until the test completes it
	defer,		// moves each frame to the deferred queue
	refuse,		// returns tx_rc from its transmit routine
};

struct test_netdev {
	nimb::device parent{};
	nimb::net_device* netdev = nullptr;
	tx_mode mode = tx_mode::complete;
	int tx_rc = 0;
	int open_rc = 0;
	// Every frame handed to the driver's transmit, in order.
	std::vector<bytes> sent;
	// Frames held in tx_mode::hold, oldest first.
	std::deque<nimb::io_buffer*> held;
	// Frames the next poll hands over, at most rx_ring of them (a ring
	// that holds so many).
	std::deque<bytes> rx;
	size_t rx_ring = SIZE_MAX;
	unsigned int opens = 0;
	unsigned int closes = 0;
	unsigned int polls = 0;
	// Called at the start of the driver's transmit, when set.
	void (*on_transmit)(test_netdev* dev, nimb::io_buffer* iobuf) = nullptr;
	// Called from the driver's close, when set.
	void (*on_close)(test_netdev* dev) = nullptr;
	void* user = nullptr;

	static test_netdev* of(nimb::net_device* netdev) { return *static_cast<test_netdev**>(netdev->priv); }

	static int drv_open(nimb::net_device* netdev) {
		test_netdev* dev = of(netdev);
		dev->opens++;
		return dev->open_rc;
	}
	static void drv_close(nimb::net_device* netdev) {
		test_netdev* dev = of(netdev);
		dev->closes++;
		// The core cancels what the driver still holds.
		dev->held.clear();
		if (dev->on_close)
			dev->on_close(dev);
	}
	static int drv_transmit(nimb::net_device* netdev, nimb::io_buffer* iobuf) {
		test_netdev* dev = of(netdev);
		if (dev->on_transmit)
			dev->on_transmit(dev, iobuf);
		auto* data = static_cast<uint8_t*>(iobuf->data);
		dev->sent.emplace_back(data, data + nimb::io_buffer_length(iobuf));
		switch (dev->mode) {
		case tx_mode::complete:
			nimb::net_device_transmit_complete(netdev, iobuf, 0);
			return 0;
		case tx_mode::hold:
			dev->held.push_back(iobuf);
			return 0;
		case tx_mode::defer:
			nimb::net_device_transmit_defer(netdev, iobuf);
			return 0;
		case tx_mode::refuse:
			return dev->tx_rc;
		}
		return 0;
	}
	static void drv_poll(nimb::net_device* netdev) {
		test_netdev* dev = of(netdev);
		dev->polls++;
		for (size_t n = 0; n < dev->rx_ring && !dev->rx.empty(); n++) {
			const bytes& frame = dev->rx.front();
			nimb::io_buffer* iobuf = nimb::io_buffer_alloc(frame.size());
			if (!iobuf)
				return;
			std::memcpy(nimb::io_buffer_put(iobuf, frame.size()), frame.data(), frame.size());
			nimb::net_device_receive(netdev, iobuf);
			dev->rx.pop_front();
		}
	}

	static constexpr nimb::net_device_operations operations = {
		drv_open, drv_close, drv_transmit, drv_poll, nullptr,
	};

	// Completes the oldest held frame.
	void complete_held(int rc) {
		ASSERT_FALSE(held.empty());
		nimb::io_buffer* iobuf = held.front();
		held.pop_front();
		nimb::net_device_transmit_complete(netdev, iobuf, rc);
	}
};

inline bytes test_mac(uint8_t last) { return { 0x02, 0x00, 0x00, 0x00, 0x00, last }; }

// A frame from 02:00:00:00:00:source to 02:00:00:00:00:dest.
inline bytes test_frame(uint8_t dest, uint8_t source, uint16_t type, const bytes& payload) {
	bytes frame = test_mac(dest);
	bytes src = test_mac(source);
	frame.insert(frame.end(), src.begin(), src.end());
	frame.push_back(static_cast<uint8_t>(type >> 8));
	frame.push_back(static_cast<uint8_t>(type));
	frame.insert(frame.end(), payload.begin(), payload.end());
	return frame;
}

inline nimb::io_buffer* test_iobuf(const bytes& contents, size_t headroom = 0) {
	nimb::io_buffer* iobuf = nimb::io_buffer_alloc(headroom + contents.size());
	if (!iobuf)
		return nullptr;
	nimb::io_buffer_reserve(iobuf, headroom);
	std::memcpy(nimb::io_buffer_put(iobuf, contents.size()), contents.data(), contents.size());
	return iobuf;
}

// The count in the statistics slot that holds rc, or 0.
inline unsigned int error_count(const nimb::net_device_stats& stats, int rc) {
	for (const auto& slot : stats.errors) {
		if (slot.count && slot.rc == rc)
			return slot.count;
	}
	return 0;
}

class netdev_fixture : public core_test::core_fixture {
protected:
	void TearDown() override {
		while (!devices_.empty())
			destroy(*devices_.back());
		core_fixture::TearDown();
	}

	// An Ethernet device with hardware address 02:00:00:00:00:last, below
	// a parent of its own unless one is given; registered unless told not.
	test_netdev& add(uint8_t last, bool do_register = true, nimb::device* parent = nullptr) {
		auto dev = std::make_unique<test_netdev>();
		nimb::net_device* netdev = nimb::ethernet_device_alloc(sizeof(test_netdev*));
		EXPECT_NE(netdev, nullptr);
		*static_cast<test_netdev**>(netdev->priv) = dev.get();
		nimb::netdev_init(netdev, &test_netdev::operations);
		netdev->dev = parent ? parent : &dev->parent;
		bytes address = test_mac(last);
		std::memcpy(netdev->hw_addr, address.data(), address.size());
		dev->netdev = netdev;
		if (do_register)
			EXPECT_EQ(nimb::net_device_register(netdev), 0);
		devices_.push_back(std::move(dev));
		return *devices_.back();
	}

	test_netdev& add_open(uint8_t last) {
		test_netdev& dev = add(last);
		EXPECT_EQ(nimb::net_device_open(dev.netdev), 0);
		return dev;
	}

	// Unregisters (when registered) and drops the creator's reference.
	void destroy(test_netdev& dev) {
		if (!nimb::list_empty(&dev.netdev->list))
			nimb::net_device_unregister(dev.netdev);
		nimb::netdev_put(dev.netdev);
		for (auto it = devices_.begin(); it != devices_.end(); ++it) {
			if (it->get() == &dev) {
				devices_.erase(it);
				break;
			}
		}
	}

	// Sends a frame of the given length (at least 14) through the core.
	static int transmit(test_netdev& dev, size_t len = 60, uint8_t fill = 0) {
		bytes contents(len, fill);
		return nimb::net_device_transmit(dev.netdev, test_iobuf(contents));
	}

	std::vector<std::unique_ptr<test_netdev>> devices_;
};

} // namespace netdev_test
