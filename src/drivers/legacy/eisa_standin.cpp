// Stands in for the EISA bus until the legacy adapter drivers provide it: its
// probe finds no card in any slot, so the "devices" step keeps the root
// device and it has no children.
#include "core/device.h"

namespace nimb {

namespace {

int eisa_bus_probe(root_device*) { return 0; }
void eisa_bus_remove(root_device*) {}

constinit const root_driver eisa_root_driver = { eisa_bus_probe, eisa_bus_remove };

} // namespace

ROOT_DEVICE(eisa_root_device, ROOT_KEY_EISA, "EISA", &eisa_root_driver);

} // namespace nimb
