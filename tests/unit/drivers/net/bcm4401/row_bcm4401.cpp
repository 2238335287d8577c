// The BCM4401 model as a wire device.  Its driver reports the link up once
// and never looks again, so the cable shows only on the wire.
#include "harness/wire_model.h"
#include "drivers/net/bcm4401/bcm4401_model.h"

namespace {

struct bcm4401_wire : model_host::wire_model {
	hw_test::bcm4401_model m;
	bcm4401_wire() { m.regs.tracing = false; }
	uint32_t busdevfn() const override { return m.fn->busdevfn; }
	bool receive(const model_host::frame& f) override { return m.receive(f); }
	std::vector<model_host::frame> take_sent() override {
		std::vector<model_host::frame> out;
		out.swap(m.sent);
		return out;
	}
};

model_host::wire_model* create() { return new bcm4401_wire; }

} // namespace

TABLE_ENTRY(wire_models, WIRE_MODEL_KEY) model_host::wire_model_row bcm4401_row = { "bcm4401", create };
