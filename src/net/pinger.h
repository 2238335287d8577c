// The pinger: the job behind "ping", sending one echo request per
// time-out through an echo socket and checking each reply.
#pragma once

#include "core/interface.h"
#include "core/socket.h"

namespace nimb {

// Told of every reply and every time-out (source none, length 0).
using pinger_callback = void (*)(socket_address* src, unsigned int sequence, size_t len, int rc);

// count 0: until closed.
int pinger_open(object_interface* job, const char* hostname, uint64_t timeout, size_t len, unsigned int count,
	pinger_callback callback);

} // namespace nimb
