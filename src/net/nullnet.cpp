// Operations for a network device whose hardware has gone while the device
// is still held: nothing can be opened or sent.
#include "core/errno.h"
#include "net/netdevice.h"

namespace nimb {

FILE_NUMBER(FILENO_nullnet);

namespace {

int null_open(net_device*) { return ERR(ENODEV); }
void null_close(net_device*) {}
int null_transmit(net_device*, io_buffer*) { return ERR(ENODEV); }
void null_poll(net_device*) {}
void null_irq(net_device*, int) {}

} // namespace

constinit const net_device_operations null_net_device_operations = {
	null_open, null_close, null_transmit, null_poll, null_irq,
};

} // namespace nimb
