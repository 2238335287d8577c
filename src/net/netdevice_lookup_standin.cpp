// Stands in for the network-device core's lookups (see the header): this
// build has no network devices and no configurators yet.
#include "net/netdevice_lookup_standin.h"

namespace nimb {

net_device* net_device_find_by_name(const char*) { return nullptr; }
const net_device_configurator* net_configurator_find(const char*) { return nullptr; }

} // namespace nimb
