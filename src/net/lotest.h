// The loopback test: frames sent from one device must arrive, unchanged,
// on another.
#pragma once

#include "core/compiler.h"

namespace nimb {

struct io_buffer;
struct net_device;

// Reports its stop reason on the console and returns 0 once it has
// started; a failure to start is returned.
int loopback_test_run(net_device* sender, net_device* receiver, size_t mtu, bool broadcast);

// The first test frame received on the listening device, or none.
[[nodiscard]] io_buffer* loopback_test_dequeue();
void loopback_test_flush();

} // namespace nimb
