// The IP1000A model as a wire device; the cable shows in the PHY control
// register's link bits with a link event.
#include "harness/wire_model.h"
#include "drivers/net/ip1000/ip1000_model.h"

namespace {

struct ip1000_wire : model_host::wire_model {
	hw_test::ip1000_model m;
	ip1000_wire() { m.regs.tracing = false; }
	uint32_t busdevfn() const override { return m.fn->busdevfn; }
	bool receive(const model_host::frame& f) override { return m.receive(f); }
	std::vector<model_host::frame> take_sent() override {
		std::vector<model_host::frame> out;
		out.swap(m.sent);
		return out;
	}
	void set_link(bool up) override { m.set_link(up); }
};

model_host::wire_model* create() { return new ip1000_wire; }

} // namespace

TABLE_ENTRY(wire_models, WIRE_MODEL_KEY) model_host::wire_model_row ip1000_row = { "ip1000a", create };
