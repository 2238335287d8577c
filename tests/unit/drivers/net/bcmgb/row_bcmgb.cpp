// The Broadcom gigabit model as a wire device; the cable shows in the
// PHY's status and the status block's link-change bit.
#include "harness/wire_model.h"
#include "drivers/net/bcmgb/bcmgb_model.h"

namespace {

struct bcmgb_wire : model_host::wire_model {
	hw_test::bcmgb_model m;
	bcmgb_wire() { m.tracing = false; }
	uint32_t busdevfn() const override { return m.fn->busdevfn; }
	bool receive(const model_host::frame& f) override { return m.receive(f); }
	std::vector<model_host::frame> take_sent() override {
		std::vector<model_host::frame> out;
		out.swap(m.sent);
		return out;
	}
	void set_link(bool up) override { m.set_link(up); }
};

model_host::wire_model* create() { return new bcmgb_wire; }

} // namespace

TABLE_ENTRY(wire_models, WIRE_MODEL_KEY) model_host::wire_model_row bcmgb_row = { "bcmgb", create };
