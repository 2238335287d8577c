// The IBA7322 model as a fabric device: revision 6, so both ports are
// there whatever the presence register says; port 1 stands on the
// scripted fabric, its cable shown in its link state.
// What the model finds wrong is said on the console as it happens.
#include <stdio.h>

#include "drivers/infiniband/iba7322/iba7322_model.h"
#include "harness/wire_model.h"

namespace {

struct iba7322_wire : model_host::wire_model {
	hw_test::iba7322_model m{ 6, 0 };
	iba7322_wire() {
		m.regs.tracing = false;
		m.cable[1] = false;
		const uint8_t guid[8] = { 0x00, 0x11, 0x75, 0x00, 0x00, 0x73, 0x22, 0x00 };
		std::copy(guid, guid + 8, m.eeprom.memory.begin() + 3);
	}
	uint32_t busdevfn() const override { return m.fn->busdevfn; }
	bool fabric() const override { return true; }
	bool receive(const model_host::frame& f) override { return m.deliver(1, f); }
	std::vector<model_host::frame> take_sent() override {
		for (const std::string& w : m.wrong)
			::fprintf(stderr, "iba7322 model: %s\n", w.c_str());
		m.wrong.clear();
		std::vector<model_host::frame> out;
		for (auto& s : m.sent[0])
			out.push_back(std::move(s.bytes));
		m.sent[0].clear();
		// Port 2 has no cable.
		m.sent[1].clear();
		return out;
	}
	void set_link(bool up) override { m.set_cable(1, up); }
};

model_host::wire_model* create_iba7322() { return new iba7322_wire(); }

} // namespace

TABLE_ENTRY(wire_models, WIRE_MODEL_KEY) model_host::wire_model_row iba7322_rows[] = {
	{ "iba7322", create_iba7322 },
};
