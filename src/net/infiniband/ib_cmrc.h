// A reliable-connected queue pair as a data-transfer object: the owner's
// first message rides in the communication manager's ConnectRequest, the
// private data of the peer's reply arrives as the first received message,
// and later messages travel on the queue pair.
#pragma once

#include "core/interface.h"
#include "net/infiniband/infiniband.h"

namespace nimb {

// The window while connected.
inline constexpr size_t IB_CMRC_WINDOW = 2048;

int ib_cmrc_open(object_interface* owner, ib_port* port, const uint8_t* dgid, const uint8_t* service_id,
	const char* name);

} // namespace nimb
