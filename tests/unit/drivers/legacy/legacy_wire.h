// A legacy adapter's port model as a wire device: off the PCI bus, found
// by its own bus's probe, and known by the bus type of the device its
// driver registered (one legacy adapter at a time).
#pragma once

#include "core/device.h"
#include "harness/wire_model.h"

namespace model_host {

template <typename Model> struct legacy_port_wire : wire_model {
	template <typename... Args> explicit legacy_port_wire(uint32_t bus, Args&&... args)
		: m(static_cast<Args&&>(args)...), bus_type(bus) {}
	Model m;
	uint32_t bus_type;
	uint32_t busdevfn() const override { return 0; }
	bool on_pci() const override { return false; }
	bool drives(const nimb::device* dev) const override { return dev && dev->desc.bus_type == bus_type; }
	bool receive(const frame& f) override { return m.receive(f); }
	std::vector<frame> take_sent() override {
		std::vector<frame> out;
		out.swap(m.sent);
		return out;
	}
};

} // namespace model_host
