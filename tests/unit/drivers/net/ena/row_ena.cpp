// The ENA model as a wire device.  The driver reports the link once, at
// probe, so a pulled cable only stops frames.
#include "harness/wire_model.h"
#include "drivers/net/ena/ena_model.h"

namespace {

struct ena_wire : model_host::wire_model {
	hw_test::ena_model m;
	ena_wire() { m.regs.tracing = false; }
	uint32_t busdevfn() const override { return m.fn->busdevfn; }
	bool receive(const model_host::frame& f) override { return m.receive(f); }
	std::vector<model_host::frame> take_sent() override {
		std::vector<model_host::frame> out;
		out.swap(m.sent);
		return out;
	}
	void set_link(bool up) override { m.set_link(up); }
};

model_host::wire_model* create() { return new ena_wire; }

} // namespace

TABLE_ENTRY(wire_models, WIRE_MODEL_KEY) model_host::wire_model_row ena_row = { "ena", create };
