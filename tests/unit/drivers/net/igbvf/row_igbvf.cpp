// The 82576 virtual-function model as a wire device; the driver reports
// the link up once and never again, so the cable shows only in the status
// register.
#include "harness/wire_model.h"
#include "drivers/net/igbvf/igbvf_model.h"

namespace {

struct igbvf_wire : model_host::wire_model {
	hw_test::igbvf_model m;
	igbvf_wire() { m.regs.tracing = false; }
	uint32_t busdevfn() const override { return m.fn->busdevfn; }
	bool receive(const model_host::frame& f) override { return m.receive(f); }
	std::vector<model_host::frame> take_sent() override {
		std::vector<model_host::frame> out;
		out.swap(m.sent);
		return out;
	}
	void set_link(bool up) override { m.set_link(up); }
};

model_host::wire_model* create() { return new igbvf_wire; }

} // namespace

TABLE_ENTRY(wire_models, WIRE_MODEL_KEY) model_host::wire_model_row igbvf_row = { "igbvf", create };
