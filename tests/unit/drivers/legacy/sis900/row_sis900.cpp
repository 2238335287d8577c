// The SiS 900 and SiS 7016 models (one register set under two ids) as
// wire devices; the cable shows in the PHY's registers (the legacy
// wrapper reports the link up throughout).
#include "drivers/legacy/sis900/sis900_model.h"
#include "harness/wire_model.h"

namespace {

struct sis900_wire : model_host::wire_model {
	hw_test::sis900_model m;
	explicit sis900_wire(uint16_t device) : m(device) {
		m.regs.tracing = false;
		m.add_phy(1, 0x001d, 0x8000);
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

model_host::wire_model* create_sis900() { return new sis900_wire(0x0900); }
model_host::wire_model* create_sis7016() { return new sis900_wire(0x7016); }

} // namespace

TABLE_ENTRY(wire_models, WIRE_MODEL_KEY) model_host::wire_model_row sis900_row = { "sis900", create_sis900 };
TABLE_ENTRY(wire_models, WIRE_MODEL_KEY) model_host::wire_model_row sis7016_row = { "sis7016", create_sis7016 };
