// The NetXtreme II model as a wire device, with its own stand-in
// processor images handed to the driver where the build's embedded ones
// would be; the cable shows in the PHY and the status block (the legacy
// wrapper reports the link up throughout).
#include "drivers/legacy/bnx2/bnx2.h"
#include "drivers/legacy/bnx2/bnx2_model.h"
#include "harness/wire_model.h"

namespace {

struct bnx2_wire : model_host::wire_model {
	hw_test::bnx2_model m;
	bnx2_wire() {
		m.regs.tracing = false;
		m.bundle = hw_test::bnx2_model::test_bundle();
		nimb::bnx2_firmware = { m.bundle.data(), m.bundle.size() };
	}
	~bnx2_wire() override { nimb::bnx2_firmware = {}; }
	uint32_t busdevfn() const override { return m.fn->busdevfn; }
	bool receive(const model_host::frame& f) override { return m.receive(f); }
	std::vector<model_host::frame> take_sent() override {
		std::vector<model_host::frame> out;
		out.swap(m.sent);
		return out;
	}
	void set_link(bool up) override { m.set_link(up); }
};

model_host::wire_model* create() { return new bnx2_wire; }

} // namespace

TABLE_ENTRY(wire_models, WIRE_MODEL_KEY) model_host::wire_model_row bnx2_row = { "bnx2", create };
