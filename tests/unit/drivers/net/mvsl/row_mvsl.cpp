// The status-list adapter model as a wire device (port 0); the cable shows
// in the PHY's status and raises its link interrupt.
#include "harness/wire_model.h"
#include "drivers/net/mvsl/mvsl_model.h"

namespace {

struct mvsl_wire : model_host::wire_model {
	hw_test::mvsl_model m;
	mvsl_wire() { m.tracing = false; }
	uint32_t busdevfn() const override { return m.fn->busdevfn; }
	bool receive(const model_host::frame& f) override { return m.receive(0, f); }
	std::vector<model_host::frame> take_sent() override {
		std::vector<model_host::frame> out;
		out.swap(m.sent[0]);
		return out;
	}
	void set_link(bool up) override { m.set_link(0, up); }
};

model_host::wire_model* create() { return new mvsl_wire; }

} // namespace

TABLE_ENTRY(wire_models, WIRE_MODEL_KEY) model_host::wire_model_row mvsl_row = { "mvsl", create };
