// Stands in for the 3c509 ISA probe until the legacy adapter drivers provide
// it: its probe finds no card and succeeds, so the "devices" step keeps the
// root device and it has no children.
#include "core/device.h"

namespace nimb {

namespace {

int t3c509_probe(root_device*) { return 0; }
void t3c509_remove(root_device*) {}

constinit const root_driver t3c509_root_driver = { t3c509_probe, t3c509_remove };

} // namespace

ROOT_DEVICE(t3c509_root_device, ROOT_KEY_3C509, "3c509", &t3c509_root_driver);

} // namespace nimb
