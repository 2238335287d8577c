// The myri10ge model as a wire device; the cable shows in the status
// area's link state.
#include "harness/wire_model.h"
#include "drivers/net/myri10ge/myri10ge_model.h"

namespace {

struct myri10ge_wire : model_host::wire_model {
	hw_test::myri10ge_model m;
	uint32_t busdevfn() const override { return m.fn->busdevfn; }
	bool receive(const model_host::frame& f) override { return m.receive(f); }
	std::vector<model_host::frame> take_sent() override {
		std::vector<model_host::frame> out;
		out.swap(m.sent);
		m.commands.clear();
		return out;
	}
	void set_link(bool up) override { m.set_link(up); }
};

model_host::wire_model* create_myri10ge() { return new myri10ge_wire(); }

} // namespace

TABLE_ENTRY(wire_models, WIRE_MODEL_KEY) model_host::wire_model_row myri10ge_rows[] = {
	{ "myri10ge", create_myri10ge },
};
