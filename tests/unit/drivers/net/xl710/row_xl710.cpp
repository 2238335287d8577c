// The Intel 40 GbE physical-function model as a wire device; the cable
// shows in the firmware's link status, announced by a link event.
#include "harness/wire_model.h"
#include "drivers/net/xl710/xl710_model.h"

namespace {

struct xl710_wire : model_host::wire_model {
	hw_test::xl710_model m;
	xl710_wire() { m.regs.tracing = false; }
	uint32_t busdevfn() const override { return m.fn->busdevfn; }
	bool receive(const model_host::frame& f) override { return m.receive(f); }
	std::vector<model_host::frame> take_sent() override {
		std::vector<model_host::frame> out;
		out.swap(m.sent);
		return out;
	}
	void set_link(bool up) override { m.set_link(up); }
};

model_host::wire_model* create() { return new xl710_wire; }

} // namespace

TABLE_ENTRY(wire_models, WIRE_MODEL_KEY) model_host::wire_model_row xl710_row = { "xl710", create };
