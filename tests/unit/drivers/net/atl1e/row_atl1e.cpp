// The L1E model as a wire device; the cable shows in its PHY's link bit
// with a link event.
#include "harness/wire_model.h"
#include "drivers/net/atl1e/atl1e_model.h"

namespace {

struct atl1e_wire : model_host::wire_model {
	hw_test::atl1e_model m;
	atl1e_wire() {
		m.phy[1] |= 0x0004;
		m.recording = false;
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

model_host::wire_model* create() { return new atl1e_wire; }

} // namespace

TABLE_ENTRY(wire_models, WIRE_MODEL_KEY) model_host::wire_model_row atl1e_row = { "atl1e", create };
