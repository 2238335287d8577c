// The CS8900 model as a wire device at 0x260, a probe address only the
// CS89x0 driver writes to, on 10BaseT.
#include "core/device.h"
#include "drivers/legacy/cs89x0/cs89x0_model.h"
#include "harness/wire_model.h"

namespace {

const uint8_t MAC[6] = { 0x00, 0x20, 0x4b, 0x10, 0x20, 0x30 };

struct cs89x0_wire : model_host::wire_model {
	hw_test::cs89x0_model m{ 0x260, MAC, 0x0001 | 0x20 };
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

model_host::wire_model* create() { return new cs89x0_wire; }

} // namespace

TABLE_ENTRY(wire_models, WIRE_MODEL_KEY) model_host::wire_model_row cs89x0_row = { "cs89x0", create };
