// The IBA7220 model as a fabric device: its port's packets cross the
// scripted fabric, its cable shown in the link state.  The SerDes program
// is a stand-in the model accepts, given to the driver where the build puts
// the maker's program.
// What the model finds wrong is said on the console as it happens.
#include <stdio.h>

#include "drivers/infiniband/iba7220/iba7220.h"
#include "drivers/infiniband/iba7220/iba7220_model.h"
#include "harness/wire_model.h"

namespace {

std::vector<uint8_t> stand_in_program() {
	std::vector<uint8_t> p(8192);
	for (size_t i = 0; i < p.size(); i++)
		p[i] = static_cast<uint8_t>(i * 29 + 7);
	return p;
}

struct iba7220_wire : model_host::wire_model {
	std::vector<uint8_t> program = stand_in_program();
	hw_test::iba7220_model m{ program };
	iba7220_wire() {
		m.regs.tracing = false;
		const uint8_t guid[8] = { 0x00, 0x11, 0x75, 0x00, 0x00, 0x72, 0x20, 0x01 };
		std::copy(guid, guid + 8, m.eeprom.memory.begin() + 3);
		nimb::iba7220_serdes_program = { program.data(), program.size() };
	}
	~iba7220_wire() override { nimb::iba7220_serdes_program = { nullptr, 0 }; }
	uint32_t busdevfn() const override { return m.fn->busdevfn; }
	bool fabric() const override { return true; }
	bool receive(const model_host::frame& f) override { return m.deliver(f); }
	std::vector<model_host::frame> take_sent() override {
		for (const std::string& w : m.wrong)
			::fprintf(stderr, "iba7220 model: %s\n", w.c_str());
		m.wrong.clear();
		std::vector<model_host::frame> out;
		for (auto& s : m.sent[0])
			out.push_back(std::move(s.bytes));
		m.sent[0].clear();
		return out;
	}
	void set_link(bool up) override { m.set_cable(up); }
};

model_host::wire_model* create_iba7220() { return new iba7220_wire(); }

} // namespace

TABLE_ENTRY(wire_models, WIRE_MODEL_KEY) model_host::wire_model_row iba7220_rows[] = {
	{ "iba7220", create_iba7220 },
};
