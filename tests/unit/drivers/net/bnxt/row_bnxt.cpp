// The bnxt model (an older-generation physical function) as a wire device;
// the cable shows as the firmware's link events on the completion ring.
#include "harness/wire_model.h"
#include "drivers/net/bnxt/bnxt_model.h"

namespace {

struct bnxt_wire : model_host::wire_model {
	hw_test::bnxt_model m;
	bnxt_wire() {
		m.bar0.tracing = false;
		m.bar2.tracing = false;
		m.bar4.tracing = false;
	}
	uint32_t busdevfn() const override { return m.fn->busdevfn; }
	bool receive(const model_host::frame& f) override { return m.receive(f); }
	std::vector<model_host::frame> take_sent() override {
		std::vector<model_host::frame> out;
		out.swap(m.sent);
		return out;
	}
	void set_link(bool up) override { m.set_link(up); }
};

model_host::wire_model* create() { return new bnxt_wire; }

} // namespace

TABLE_ENTRY(wire_models, WIRE_MODEL_KEY) model_host::wire_model_row bnxt_row = { "bnxt", create };
