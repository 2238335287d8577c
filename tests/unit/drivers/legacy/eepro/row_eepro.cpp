// The EtherExpress Pro/10 model (first variant) as a wire device at 0x360,
// among its probe addresses and clear of the other ISA drivers' writes.
#include "drivers/legacy/eepro/eepro_model.h"
#include "drivers/legacy/legacy_wire.h"

namespace {

const uint8_t MAC[6] = { 0x00, 0xaa, 0x00, 0x10, 0x20, 0x30 };

model_host::wire_model* create() {
	return new model_host::legacy_port_wire<hw_test::eepro_model>(nimb::BUS_TYPE_ISA, uint16_t{ 0x360 }, MAC, false);
}

} // namespace

TABLE_ENTRY(wire_models, WIRE_MODEL_KEY) model_host::wire_model_row eepro_row = { "eepro", create };
