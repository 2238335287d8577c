// The AMD-8111 model as a wire device; the cable shows in its status
// register (the driver prints it; the legacy wrapper reports the link up
// throughout).
#include "drivers/legacy/amd8111e/amd8111e_model.h"
#include "harness/wire_model.h"

namespace {

struct amd8111e_wire : model_host::wire_model {
	hw_test::amd8111e_model m;
	amd8111e_wire() {
		m.regs.tracing = false;
		m.add_phy(1);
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

model_host::wire_model* create() { return new amd8111e_wire; }

} // namespace

TABLE_ENTRY(wire_models, WIRE_MODEL_KEY) model_host::wire_model_row amd8111e_row = { "amd8111e", create };
