// The AMD PCnet model (16-bit register access, as the emulator's) as a
// wire device; the chip has no link status for the cable to change.
#include "harness/wire_model.h"
#include "drivers/net/pcnet32/pcnet32_model.h"

namespace {

struct pcnet32_wire : model_host::wire_model {
	hw_test::pcnet32_model m;
	uint32_t busdevfn() const override { return m.fn->busdevfn; }
	bool receive(const model_host::frame& f) override { return m.receive(f); }
	std::vector<model_host::frame> take_sent() override {
		std::vector<model_host::frame> out;
		out.swap(m.sent);
		return out;
	}
};

model_host::wire_model* create() { return new pcnet32_wire; }

} // namespace

TABLE_ENTRY(wire_models, WIRE_MODEL_KEY) model_host::wire_model_row pcnet32_row = { "pcnet32", create };
