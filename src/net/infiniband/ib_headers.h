// InfiniBand headers of an unreliable-datagram SEND built and parsed in
// software, for adapters that move raw packets: local route, optional
// global route, base transport and datagram extended transport headers.
// The pad bytes and the invariant CRC are only counted in the lengths; the
// adapter appends them.  And the subnet management client, which reads a
// port's identity and state from the adapter's own agent.
#pragma once

#include "net/infiniband/infiniband.h"

namespace nimb {

// The most bytes ib_headers_push puts in front of a payload.
inline constexpr size_t IB_MAX_HEADER_SIZE = 8 + 40 + 12 + 8;

int ib_headers_push(ib_port* port, io_buffer* iobuf, ib_qpair* qp, size_t payload_len,
	const ib_path_address* dest);
int ib_headers_pull(ib_port* port, io_buffer* iobuf, ib_qpair** qp, size_t* payload_len, ib_path_address* dest,
	ib_path_address* source);

// Runs a 256-byte MAD on the adapter; the response replaces the request.
using ib_local_mad_fn = int (*)(ib_port* port, uint8_t* mad);

int ib_smc_init_port(ib_port* port, ib_local_mad_fn local_mad);
int ib_smc_update_port(ib_port* port, ib_local_mad_fn local_mad);

} // namespace nimb
