// Stands in for the MCA bus until the legacy adapter drivers provide it: its
// probe finds no card in any slot, so the "devices" step keeps the root
// device and it has no children.
#include "core/device.h"

namespace nimb {

namespace {

int mca_bus_probe(root_device*) { return 0; }
void mca_bus_remove(root_device*) {}

constinit const root_driver mca_root_driver = { mca_bus_probe, mca_bus_remove };

} // namespace

ROOT_DEVICE(mca_root_device, ROOT_KEY_MCA, "MCA", &mca_root_driver);

} // namespace nimb
