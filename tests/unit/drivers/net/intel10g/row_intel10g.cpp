// The Intel 10 GbE model as a wire device; the cable shows in the link
// status register with a link-change cause.
#include "harness/wire_model.h"
#include "drivers/net/intel10g/intel10g_model.h"

namespace {

struct intel10g_wire : model_host::wire_model {
	hw_test::intel10g_model m;
	intel10g_wire() { m.regs.tracing = false; }
	uint32_t busdevfn() const override { return m.fn->busdevfn; }
	bool receive(const model_host::frame& f) override { return m.receive(f); }
	std::vector<model_host::frame> take_sent() override {
		std::vector<model_host::frame> out;
		out.swap(m.sent);
		return out;
	}
	void set_link(bool up) override { m.set_link(up); }
};

model_host::wire_model* create() { return new intel10g_wire; }

} // namespace

TABLE_ENTRY(wire_models, WIRE_MODEL_KEY) model_host::wire_model_row intel10g_row = { "intel10g", create };
