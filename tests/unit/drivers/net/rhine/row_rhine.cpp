// The Rhine model as a wire device; the cable shows in the MII status
// register with a link-change event.
#include "harness/wire_model.h"
#include "drivers/net/rhine/rhine_model.h"

namespace {

struct rhine_wire : model_host::wire_model {
	hw_test::rhine_model m;
	rhine_wire() {
		m.regs.tracing = false;
		m.ports.tracing = false;
	}
	uint32_t busdevfn() const override { return m.fn->busdevfn; }
	bool receive(const model_host::frame& f) override { return m.receive(f); }
	std::vector<model_host::frame> take_sent() override {
		std::vector<model_host::frame> out;
		out.swap(m.sent);
		return out;
	}
	void set_link(bool up) override { m.set_link(up); }
};

model_host::wire_model* create() { return new rhine_wire; }

} // namespace

TABLE_ENTRY(wire_models, WIRE_MODEL_KEY) model_host::wire_model_row rhine_row = { "rhine", create };
