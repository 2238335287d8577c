// The Hyper-V synthetic network adapter as a wire device: the fake
// hypervisor (its reference counter on the monotonic clock, so that it is
// also the system's tick source) with the netvsc service on its VMBus.
// The device sits below the "Hyper-V" root device, not on the PCI bus.
#include "core/device.h"
#include "harness/wire_model.h"
#include "drivers/net/hyperv/netvsc_model.h"

namespace {

struct netvsc_wire : model_host::wire_model {
	hw_test::hyperv_model hv;
	hw_test::netvsc_model nic{ hv };
	netvsc_wire() { hv.monotonic_reference = true; }
	uint32_t busdevfn() const override { return 0; }
	bool on_pci() const override { return false; }
	bool drives(const nimb::device* dev) const override {
		return dev && dev->desc.bus_type == nimb::BUS_TYPE_HV;
	}
	bool receive(const model_host::frame& f) override { return nic.receive(f); }
	std::vector<model_host::frame> take_sent() override {
		nic.pump();
		std::vector<model_host::frame> out;
		out.swap(nic.sent);
		return out;
	}
	void set_link(bool up) override { nic.set_link(up); }
};

model_host::wire_model* create() { return new netvsc_wire; }

} // namespace

TABLE_ENTRY(wire_models, WIRE_MODEL_KEY) model_host::wire_model_row netvsc_row = { "netvsc", create };
