// The Intel 8255x model as a wire device (its address from the EEPROM).
#include "harness/wire_model.h"
#include "drivers/net/eepro100/eepro100_model.h"

namespace {

struct eepro100_wire : model_host::wire_model {
	hw_test::eepro100_model m{ 0 };
	// An 82555-style status with the link up.
	eepro100_wire() { m.phy_regs[1] = 0x782d; }
	uint32_t busdevfn() const override { return m.fn->busdevfn; }
	bool receive(const model_host::frame& f) override { return m.receive(f); }
	std::vector<model_host::frame> take_sent() override {
		std::vector<model_host::frame> out;
		out.swap(m.sent);
		return out;
	}
	void set_link(bool up) override {
		m.phy_regs[1] = static_cast<uint16_t>(up ? m.phy_regs[1] | 0x0004 : m.phy_regs[1] & ~0x0004);
	}
};

model_host::wire_model* create() { return new eepro100_wire; }

} // namespace

TABLE_ENTRY(wire_models, WIRE_MODEL_KEY) model_host::wire_model_row eepro100_row = { "eepro100", create };
