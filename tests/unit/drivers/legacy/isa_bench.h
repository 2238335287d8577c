// What the benches of the legacy adapters share: the console text, the ISA
// driver of a name, a bench that probes one ISA address with one driver,
// and frames both ways through a port model.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "drivers/bus/isa.h"
#include "harness/hw_fixture.h"
#include "net/netdevice.h"

namespace hw_test {

// What the console showed, line ends as written.
inline std::string printed() {
	std::string text = core_test::capture().output;
	text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
	return text;
}

inline const nimb::isa_card_driver* isa_driver_named(const char* name) {
	for_each_table_entry(d, nimb::isa_drivers) {
		if (std::string(d->name) == name)
			return d;
	}
	return nullptr;
}

// A frame of `length` from `source` to a peer.
inline bytes frame_from(const uint8_t (&source)[6], size_t length, uint8_t seed) {
	static const uint8_t peer[6] = { 0x02, 0x00, 0x00, 0x00, 0x00, 0x09 };
	bytes f = frame_to(peer, length, seed);
	std::copy(source, source + 6, f.begin() + 6);
	return f;
}

// Each length out (the model puts exactly that frame on the wire) and in
// (the core gets exactly the frame the model received), one poll each.
template <typename Model>
void exchange_frames(nimb::net_device* netdev, Model& model, const uint8_t (&mac)[6],
	std::initializer_list<size_t> lengths) {
	for (size_t length : lengths) {
		bytes out = frame_from(mac, length, static_cast<uint8_t>(length));
		model.sent.clear();
		ASSERT_EQ(send_frame(netdev, out), 0) << length;
		EXPECT_EQ(model.sent, std::vector<bytes>{ out }) << length;
		bytes in = frame_to(mac, length, static_cast<uint8_t>(length + 1));
		ASSERT_TRUE(model.receive(in)) << length;
		nimb::net_device_poll(netdev);
		EXPECT_EQ(take_received(netdev), std::vector<bytes>{ in }) << length;
	}
}

// One ISA address probed by the driver of `Name`; the model's faults are
// checked when the bench ends.
template <typename Model> class isa_bench : public hw_fixture {
protected:
	void TearDown() override {
		remove();
		if (model)
			EXPECT_EQ(model->faults, std::vector<std::string>{});
		model.reset();
		hw_fixture::TearDown();
	}
	void remove() {
		if (netdev) {
			take_received(netdev);
			if (nimb::netdev_is_open(netdev))
				nimb::net_device_close(netdev);
			isa.driver->remove(&isa);
			netdev = nullptr;
		}
	}
	int probe_at(const char* driver, uint16_t address) {
		isa = nimb::isa_card{};
		isa.ioaddr = address;
		isa.driver = isa_driver_named(driver);
		int rc = isa.driver->probe(&isa);
		if (rc == 0)
			netdev = static_cast<nimb::net_device*>(isa.priv);
		return rc;
	}
	std::unique_ptr<Model> model;
	nimb::isa_card isa{};
	nimb::net_device* netdev = nullptr;
};

} // namespace hw_test
