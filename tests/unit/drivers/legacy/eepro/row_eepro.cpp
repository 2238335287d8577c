// The EtherExpress Pro/10 model (first variant) as a wire device at 0x360,
// among its probe addresses and clear of the other ISA drivers' writes.
#include "core/device.h"
#include "drivers/legacy/eepro/eepro_model.h"
#include "harness/wire_model.h"

namespace {

const uint8_t MAC[6] = { 0x00, 0xaa, 0x00, 0x10, 0x20, 0x30 };

struct eepro_wire : model_host::wire_model {
	hw_test::eepro_model m{ 0x360, MAC, false };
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

model_host::wire_model* create() { return new eepro_wire; }

} // namespace

TABLE_ENTRY(wire_models, WIRE_MODEL_KEY) model_host::wire_model_row eepro_row = { "eepro", create };
