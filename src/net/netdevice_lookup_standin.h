// Stands in for the network-device core's lookups until it is part of this
// build: the same names and contract, with no devices and no configurators.
#pragma once

namespace nimb {

struct net_device;
struct net_device_configurator;

// "netX" names the last opened device; none when no device has the name.
net_device* net_device_find_by_name(const char* name);
const net_device_configurator* net_configurator_find(const char* name);

} // namespace nimb
