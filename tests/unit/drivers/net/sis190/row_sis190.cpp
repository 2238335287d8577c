// The SiS 190/191 model as a wire device; the cable shows in the PHY's
// status with a link-change event.
#include "harness/wire_model.h"
#include "drivers/net/sis190/sis190_model.h"

namespace {

struct sis190_wire : model_host::wire_model {
	hw_test::sis190_model m;
	sis190_wire() { m.regs.tracing = false; }
	uint32_t busdevfn() const override { return m.fn->busdevfn; }
	bool receive(const model_host::frame& f) override { return m.receive(f); }
	std::vector<model_host::frame> take_sent() override {
		std::vector<model_host::frame> out;
		out.swap(m.sent);
		return out;
	}
	void set_link(bool up) override { m.set_link(up); }
};

model_host::wire_model* create() { return new sis190_wire; }

} // namespace

TABLE_ENTRY(wire_models, WIRE_MODEL_KEY) model_host::wire_model_row sis190_row = { "sis190", create };
