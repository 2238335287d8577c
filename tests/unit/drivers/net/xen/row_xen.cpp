// The Xen platform device, its hypervisor, XenStore and network backend
// as a wire device.  Netfront reports the link only at open and close, so
// a pulled cable only stops frames.
#include "harness/wire_model.h"
#include "drivers/net/xen/xen_model.h"

namespace {

struct xen_wire : model_host::wire_model {
	hw_test::xen_model m;
	uint32_t busdevfn() const override { return m.fn->busdevfn; }
	bool receive(const model_host::frame& f) override { return m.receive(f); }
	std::vector<model_host::frame> take_sent() override {
		std::vector<model_host::frame> out;
		out.swap(m.sent);
		m.tx_requests.clear();
		return out;
	}
};

model_host::wire_model* create() { return new xen_wire; }

} // namespace

TABLE_ENTRY(wire_models, WIRE_MODEL_KEY) model_host::wire_model_row xen_row = { "xen", create };
