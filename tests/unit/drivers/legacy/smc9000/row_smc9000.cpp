// The SMC91C94 model as a wire device at 0x3e0, the last of its probe
// addresses and one no other ISA driver probes.
#include "core/device.h"
#include "drivers/legacy/smc9000/smc9000_model.h"
#include "harness/wire_model.h"

namespace {

const uint8_t MAC[6] = { 0x00, 0x00, 0xc0, 0x10, 0x20, 0x30 };

struct smc9000_wire : model_host::wire_model {
	hw_test::smc9000_model m{ 0x3e0, MAC, 0x45 };
	smc9000_wire() { m.packets_free = 8; }
	uint32_t busdevfn() const override { return 0; }
	bool on_pci() const override { return false; }
	bool drives(const nimb::device* dev) const override { return dev && dev->desc.bus_type == nimb::BUS_TYPE_ISA; }
	bool receive(const model_host::frame& f) override { return m.receive(f); }
	std::vector<model_host::frame> take_sent() override {
		std::vector<model_host::frame> out;
		out.swap(m.sent);
		return out;
	}
};

model_host::wire_model* create() { return new smc9000_wire; }

} // namespace

TABLE_ENTRY(wire_models, WIRE_MODEL_KEY) model_host::wire_model_row smc9000_row = { "smc91c94", create };
