// Stands in for the ISA bus until the legacy adapter drivers provide it: its
// probe finds no card at any probe address, so the "devices" step keeps the
// root device and it has no children.
#include "core/device.h"

namespace nimb {

namespace {

int isa_bus_probe(root_device*) { return 0; }
void isa_bus_remove(root_device*) {}

constinit const root_driver isa_root_driver = { isa_bus_probe, isa_bus_remove };

} // namespace

ROOT_DEVICE(isa_root_device, ROOT_KEY_ISA, "ISA", &isa_root_driver);

} // namespace nimb
