// Stands in for the ISAPnP bus until the legacy adapter drivers provide it:
// its probe isolates no card, so the "devices" step keeps the root device and
// it has no children.
#include "core/device.h"

namespace nimb {

namespace {

int isapnp_bus_probe(root_device*) { return 0; }
void isapnp_bus_remove(root_device*) {}

constinit const root_driver isapnp_root_driver = { isapnp_bus_probe, isapnp_bus_remove };

} // namespace

ROOT_DEVICE(isapnp_root_device, ROOT_KEY_ISAPNP, "ISAPnP", &isapnp_root_driver);

} // namespace nimb
