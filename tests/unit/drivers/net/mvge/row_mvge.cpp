// The Marvell descriptor-ring model as wire devices: a single-port board of
// each chip family (family B's own copper PHY, family A's external copper
// PHY); the cable shows in the PHY's registers with a PHY event.
#include "harness/wire_model.h"
#include "drivers/net/mvge/mvge_model.h"

namespace {

struct mvge_wire : model_host::wire_model {
	hw_test::mvge_model m;
	explicit mvge_wire(const hw_test::mvge_chip& chip) : m(chip) { m.tracing = false; }
	uint32_t busdevfn() const override { return m.fn->busdevfn; }
	bool receive(const model_host::frame& f) override { return m.receive(0, f); }
	std::vector<model_host::frame> take_sent() override {
		std::vector<model_host::frame> out;
		out.swap(m.sent[0]);
		return out;
	}
	void set_link(bool up) override { m.set_link(0, up); }
};

model_host::wire_model* create_b() { return new mvge_wire({ 0x1148, 0x4320, 0xb2, 0x00, 'T', 0x01, 0 }); }
model_host::wire_model* create_a() { return new mvge_wire({ 0x10b7, 0x1700, 0x0a, 0x01, 'T', 0x01, 0x40 }); }

} // namespace

TABLE_ENTRY(wire_models, WIRE_MODEL_KEY) model_host::wire_model_row mvgeb_row = { "mvgeb", create_b };
TABLE_ENTRY(wire_models, WIRE_MODEL_KEY) model_host::wire_model_row mvgea_row = { "mvgea", create_a };
