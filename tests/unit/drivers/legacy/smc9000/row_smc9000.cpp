// The SMC91C94 model as a wire device at 0x3e0, the last of its probe
// addresses and one no other ISA driver probes.
#include "drivers/legacy/smc9000/smc9000_model.h"
#include "drivers/legacy/legacy_wire.h"

namespace {

const uint8_t MAC[6] = { 0x00, 0x00, 0xc0, 0x10, 0x20, 0x30 };

model_host::wire_model* create() {
	auto* w = new model_host::legacy_port_wire<hw_test::smc9000_model>(nimb::BUS_TYPE_ISA, uint16_t{ 0x3e0 }, MAC,
		uint8_t{ 0x45 });
	w->m.packets_free = 8;
	return w;
}

} // namespace

TABLE_ENTRY(wire_models, WIRE_MODEL_KEY) model_host::wire_model_row smc9000_row = { "smc91c94", create };
