// The 3c905C model as a wire device; its driver reports the link up once,
// at probe, so the cable shows only as frames that do not pass.
#include "harness/wire_model.h"
#include "drivers/net/el90x/el90x_model.h"

namespace {

struct el90x_wire : model_host::wire_model {
	hw_test::el90x_model m{ 0x9200 };
	el90x_wire() { m.recording = false; }
	uint32_t busdevfn() const override { return m.fn->busdevfn; }
	bool receive(const model_host::frame& f) override { return m.receive(f); }
	std::vector<model_host::frame> take_sent() override {
		std::vector<model_host::frame> out;
		out.swap(m.sent);
		return out;
	}
};

model_host::wire_model* create() { return new el90x_wire; }

} // namespace

TABLE_ENTRY(wire_models, WIRE_MODEL_KEY) model_host::wire_model_row el90x_row = { "3c905c", create };
