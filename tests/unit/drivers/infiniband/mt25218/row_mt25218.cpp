// The MT25218 and MT25204 models on the InfiniBand fabric: port 1's raw
// packets; the cable shows as the port's physical link.
#include <stdio.h>

#include "harness/wire_model.h"
#include "drivers/infiniband/mt25218/mt25218_model.h"

namespace {

struct mt25218_wire : model_host::wire_model {
	hw_test::mt25218_model m;
	explicit mt25218_wire(uint16_t device) : m(device) {
		m.bar0.tracing = false;
		m.bar2.tracing = false;
	}
	uint32_t busdevfn() const override { return m.fn->busdevfn; }
	bool fabric() const override { return true; }
	bool receive(const model_host::frame& f) override { return m.receive(f); }
	std::vector<model_host::frame> take_sent() override {
		// What the driver wrote unlike the documented words, as it comes.
		for (const std::string& w : m.wrong)
			::fprintf(stderr, "mt25218 model: %s\n", w.c_str());
		m.wrong.clear();
		return m.take_sent();
	}
	void set_link(bool up) override {
		if (!up)
			m.ports[0]->link_down();
		else if (m.port_up[0])
			m.ports[0]->link_up();
	}
};

model_host::wire_model* create_mt25218() { return new mt25218_wire(0x6282); }
model_host::wire_model* create_mt25204() { return new mt25218_wire(0x6274); }

} // namespace

TABLE_ENTRY(wire_models, WIRE_MODEL_KEY) model_host::wire_model_row mt25218_row = { "mt25218", create_mt25218 };
TABLE_ENTRY(wire_models, WIRE_MODEL_KEY) model_host::wire_model_row mt25204_row = { "mt25204", create_mt25204 };
