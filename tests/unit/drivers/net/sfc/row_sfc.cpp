// The SFC9xx0 model as a wire device; the cable shows in the controller's
// link answer, which the driver asks for once a second.
#include "harness/wire_model.h"
#include "drivers/net/sfc/sfc_model.h"

namespace {

struct sfc_wire : model_host::wire_model {
	hw_test::sfc_model m;
	sfc_wire() { m.regs.tracing = false; }
	uint32_t busdevfn() const override { return m.fn->busdevfn; }
	bool receive(const model_host::frame& f) override { return m.receive(f); }
	std::vector<model_host::frame> take_sent() override {
		std::vector<model_host::frame> out;
		out.swap(m.sent);
		return out;
	}
	void set_link(bool up) override { m.set_link(up); }
};

model_host::wire_model* create() { return new sfc_wire; }

} // namespace

TABLE_ENTRY(wire_models, WIRE_MODEL_KEY) model_host::wire_model_row sfc_row = { "sfc", create };
