// The Falcon model as a wire device with its boot configuration in
// flash; the driver reports the link at probe and open only.
#include "harness/wire_model.h"
#include "drivers/net/falcon/falcon_model.h"

namespace {

struct falcon_wire : model_host::wire_model {
	hw_test::falcon_model m;
	falcon_wire() {
		const uint8_t mac[6] = { 0x00, 0x0f, 0x53, 0x0a, 0x0b, 0x0c };
		m.write_config(mac);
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

model_host::wire_model* create() { return new falcon_wire; }

} // namespace

TABLE_ENTRY(wire_models, WIRE_MODEL_KEY) model_host::wire_model_row falcon_row = { "falcon", create };
