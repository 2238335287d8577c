// The ExaNIC model as a wire device: one port, its cable shown in the
// port's status bit.
#include "harness/wire_model.h"
#include "drivers/net/exanic/exanic_model.h"

namespace {

struct exanic_wire : model_host::wire_model {
	hw_test::exanic_model m{ 1 };
	exanic_wire() { m.regs.tracing = false; }
	uint32_t busdevfn() const override { return m.fn->busdevfn; }
	bool receive(const model_host::frame& f) override { return m.receive(0, f); }
	std::vector<model_host::frame> take_sent() override {
		std::vector<model_host::frame> out;
		out.swap(m.ports[0].sent);
		return out;
	}
	void set_link(bool up) override { m.ports[0].link = up; }
};

model_host::wire_model* create_exanic() { return new exanic_wire(); }

} // namespace

TABLE_ENTRY(wire_models, WIRE_MODEL_KEY) model_host::wire_model_row exanic_rows[] = {
	{ "exanic", create_exanic },
};
