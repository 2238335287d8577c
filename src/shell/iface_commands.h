// Interface management: opening, closing, showing, waiting for and
// configuring network devices by name (or every device when none is named).
#pragma once

#include "core/parseopt.h"

namespace nimb {

struct net_device;
struct net_device_configurator;

struct iface_command_descriptor {
	command_descriptor cmd;
	// (device, parsed options) → status.
	int (*payload)(net_device* netdev, void* opts);
	// Stop at the first device whose payload succeeds.
	uint32_t stop_on_success;
};

// Runs the descriptor's payload on each named device, or on every
// registered device when none is named.
int iface_command_exec(int argc, char** argv, const iface_command_descriptor* desc);

int iface_open(net_device* netdev);
void iface_close(net_device* netdev);
void iface_print_status(net_device* netdev);
int iface_wait_link(net_device* netdev, uint64_t timeout, int always_wait);
// configurator: none runs every configurator that applies.
int iface_configure(net_device* netdev, const net_device_configurator* configurator, uint64_t timeout);

// How long a configuration waits for the link before giving up.
inline constexpr uint64_t IFACE_LINK_WAIT_TICKS = 15360;

} // namespace nimb
