// The jme model as a wire device; the cable shows in the MAC's link-status
// register with a link-change event (and the PHY reports it whenever
// auto-negotiation restarts, so that the driver's open brings the link).
#include "harness/wire_model.h"
#include "drivers/net/jme/jme_model.h"

namespace {

struct jme_wire : model_host::wire_model {
	hw_test::jme_model m;
	jme_wire() {
		m.autoneg_reports = true;
		m.cable = hw_test::JME_LINK_1000_FULL;
	}
	uint32_t busdevfn() const override { return m.fn->busdevfn; }
	bool receive(const model_host::frame& f) override { return m.receive(f); }
	std::vector<model_host::frame> take_sent() override {
		std::vector<model_host::frame> out;
		out.swap(m.sent);
		return out;
	}
	void set_link(bool up) override {
		m.cable = up ? hw_test::JME_LINK_1000_FULL : 0;
		m.set_link(m.cable);
	}
};

model_host::wire_model* create() { return new jme_wire; }

} // namespace

TABLE_ENTRY(wire_models, WIRE_MODEL_KEY) model_host::wire_model_row jme_row = { "jme", create };
