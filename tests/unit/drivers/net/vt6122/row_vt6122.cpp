// The VT6122 model as a wire device; the cable shows in the PHY status
// register with a link-change event.
#include "harness/wire_model.h"
#include "drivers/net/vt6122/vt6122_model.h"

namespace {

struct vt6122_wire : model_host::wire_model {
	hw_test::vt6122_model m;
	vt6122_wire() { m.regs.tracing = false; }
	uint32_t busdevfn() const override { return m.fn->busdevfn; }
	bool receive(const model_host::frame& f) override { return m.receive(f); }
	std::vector<model_host::frame> take_sent() override {
		std::vector<model_host::frame> out;
		out.swap(m.sent);
		return out;
	}
	void set_link(bool up) override { m.set_link(up); }
};

model_host::wire_model* create() { return new vt6122_wire; }

} // namespace

TABLE_ENTRY(wire_models, WIRE_MODEL_KEY) model_host::wire_model_row vt6122_row = { "vt6122", create };
