// The Intel 40 GbE virtual-function model as a wire device; the cable
// shows in the physical function's link events over the channel.
#include "harness/wire_model.h"
#include "drivers/net/xl710/xl710_model.h"

namespace {

struct xl710vf_wire : model_host::wire_model {
	hw_test::xl710vf_model m;
	xl710vf_wire() { m.regs.tracing = false; }
	uint32_t busdevfn() const override { return m.fn->busdevfn; }
	bool receive(const model_host::frame& f) override { return m.receive(f); }
	std::vector<model_host::frame> take_sent() override {
		std::vector<model_host::frame> out;
		out.swap(m.sent);
		return out;
	}
	void set_link(bool up) override { m.set_link(up); }
};

model_host::wire_model* create() { return new xl710vf_wire; }

} // namespace

TABLE_ENTRY(wire_models, WIRE_MODEL_KEY) model_host::wire_model_row xl710vf_row = { "xl710vf", create };
