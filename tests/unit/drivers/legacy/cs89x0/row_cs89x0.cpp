// The CS8900 model as a wire device at 0x260, a probe address only the
// CS89x0 driver writes to, on 10BaseT.
#include "drivers/legacy/cs89x0/cs89x0_model.h"
#include "drivers/legacy/legacy_wire.h"

namespace {

const uint8_t MAC[6] = { 0x00, 0x20, 0x4b, 0x10, 0x20, 0x30 };

model_host::wire_model* create() {
	return new model_host::legacy_port_wire<hw_test::cs89x0_model>(nimb::BUS_TYPE_ISA, uint16_t{ 0x260 }, MAC,
		uint16_t{ 0x0001 | 0x20 });
}

} // namespace

TABLE_ENTRY(wire_models, WIRE_MODEL_KEY) model_host::wire_model_row cs89x0_row = { "cs89x0", create };
