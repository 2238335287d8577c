// The ThunderLAN model as a wire device; the cable shows in its PHYs'
// status registers (the legacy wrapper reports the link up throughout).
#include "drivers/legacy/tlan/tlan_model.h"
#include "harness/wire_model.h"

namespace {

struct tlan_wire : model_host::wire_model {
	hw_test::tlan_model m;
	tlan_wire() {
		m.add_phy(31);
		m.add_phy(1);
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

model_host::wire_model* create() { return new tlan_wire; }

} // namespace

TABLE_ENTRY(wire_models, WIRE_MODEL_KEY) model_host::wire_model_row tlan_row = { "tlan", create };
