// The DP83815 and DP83820 models as wire devices; the cable shows in the
// configuration register's link bit.
#include "harness/wire_model.h"
#include "drivers/net/dp8381x/dp8381x_model.h"

namespace {

struct dp8381x_wire : model_host::wire_model {
	hw_test::dp8381x_model m;
	explicit dp8381x_wire(bool dp83820) : m(dp83820) { m.regs.tracing = false; }
	uint32_t busdevfn() const override { return m.fn->busdevfn; }
	bool receive(const model_host::frame& f) override { return m.receive(f); }
	std::vector<model_host::frame> take_sent() override {
		std::vector<model_host::frame> out;
		out.swap(m.sent);
		return out;
	}
	void set_link(bool up) override { m.set_link(up); }
};

model_host::wire_model* create_dp83815() { return new dp8381x_wire(false); }
model_host::wire_model* create_dp83820() { return new dp8381x_wire(true); }

} // namespace

TABLE_ENTRY(wire_models, WIRE_MODEL_KEY) model_host::wire_model_row dp8381x_rows[] = {
	{ "dp83815", create_dp83815 },
	{ "dp83820", create_dp83820 },
};
