// The R6040 model as a wire device; the cable shows in its PHY's link bit
// with a link-change event.
#include "harness/wire_model.h"
#include "drivers/net/r6040/r6040_model.h"

namespace {

struct r6040_wire : model_host::wire_model {
	hw_test::r6040_model m;
	r6040_wire() { m.regs.tracing = false; }
	uint32_t busdevfn() const override { return m.fn->busdevfn; }
	bool receive(const model_host::frame& f) override { return m.receive(f); }
	std::vector<model_host::frame> take_sent() override {
		std::vector<model_host::frame> out;
		out.swap(m.sent);
		return out;
	}
	void set_link(bool up) override { m.set_link(up); }
};

model_host::wire_model* create() { return new r6040_wire; }

} // namespace

TABLE_ENTRY(wire_models, WIRE_MODEL_KEY) model_host::wire_model_row r6040_row = { "r6040", create };
