// The MTD80x model as a wire device; its driver reports the link up once,
// at probe, so the cable shows only as frames that do not pass.
#include "harness/wire_model.h"
#include "drivers/net/mtd80x/mtd80x_model.h"

namespace {

struct mtd80x_wire : model_host::wire_model {
	hw_test::mtd80x_model m;
	mtd80x_wire() { m.regs.tracing = false; }
	uint32_t busdevfn() const override { return m.fn->busdevfn; }
	bool receive(const model_host::frame& f) override { return m.receive(f); }
	std::vector<model_host::frame> take_sent() override {
		std::vector<model_host::frame> out;
		out.swap(m.sent);
		return out;
	}
};

model_host::wire_model* create() { return new mtd80x_wire; }

} // namespace

TABLE_ENTRY(wire_models, WIRE_MODEL_KEY) model_host::wire_model_row mtd80x_row = { "mtd80x", create };
