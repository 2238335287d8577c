// The X3100 model as a wire device; the cable shows in the path's link
// bit and its alarm chain.
#include "harness/wire_model.h"
#include "drivers/net/x3100/x3100_model.h"

namespace {

struct x3100_wire : model_host::wire_model {
	hw_test::x3100_model m;
	uint32_t busdevfn() const override { return m.fn->busdevfn; }
	bool receive(const model_host::frame& f) override { return m.receive(f); }
	std::vector<model_host::frame> take_sent() override {
		std::vector<model_host::frame> out;
		out.swap(m.sent);
		m.rx_doorbell_values.clear();
		return out;
	}
	void set_link(bool up) override { m.set_link(up); }
};

model_host::wire_model* create_x3100() { return new x3100_wire(); }

} // namespace

TABLE_ENTRY(wire_models, WIRE_MODEL_KEY) model_host::wire_model_row x3100_rows[] = {
	{ "x3100", create_x3100 },
};
