// The thunder model as a wire device: one XAUI port on BGX 0, the NIC
// function probed after the BGX; the cable shown in the port's link
// register and event.
#include "harness/wire_model.h"
#include "drivers/net/thunder/thunder_model.h"

namespace {

struct thunder_wire : model_host::wire_model {
	hw_test::thunder_model m{ 0, { { 0, 1, 1, false } } };
	thunder_wire() {
		m.pf->tracing = m.vf->tracing = m.bgx[0]->tracing = false;
		m.qs[0].keep_entries = false;
	}
	uint32_t busdevfn() const override { return hw_test::thunder_model::bgx_busdevfn(0); }
	std::vector<uint32_t> more_functions() const override { return { hw_test::thunder_model::pf_busdevfn() }; }
	bool receive(const model_host::frame& f) override { return m.receive(0, f); }
	std::vector<model_host::frame> take_sent() override {
		std::vector<model_host::frame> out;
		out.swap(m.qs[0].sent);
		return out;
	}
	void set_link(bool up) override { m.set_link(0, up); }
};

model_host::wire_model* create_thunder() { return new thunder_wire(); }

} // namespace

TABLE_ENTRY(wire_models, WIRE_MODEL_KEY) model_host::wire_model_row thunder_rows[] = {
	{ "thunder", create_thunder },
};
