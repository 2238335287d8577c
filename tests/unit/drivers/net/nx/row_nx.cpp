// The nx model as a wire device; the cable shows in the firmware's link
// state register, which the driver samples every 4096 polls.
#include "harness/wire_model.h"
#include "drivers/net/nx/nx_model.h"

namespace {

struct nx_wire : model_host::wire_model {
	hw_test::nx_model m;
	uint32_t busdevfn() const override { return m.fn->busdevfn; }
	bool receive(const model_host::frame& f) override { return m.receive(f); }
	std::vector<model_host::frame> take_sent() override {
		std::vector<model_host::frame> out;
		out.swap(m.sent);
		m.commands.clear();
		m.filters.clear();
		return out;
	}
	void set_link(bool up) override { m.set_link(up); }
};

model_host::wire_model* create_nx() { return new nx_wire(); }

} // namespace

TABLE_ENTRY(wire_models, WIRE_MODEL_KEY) model_host::wire_model_row nx_rows[] = {
	{ "nx", create_nx },
};
