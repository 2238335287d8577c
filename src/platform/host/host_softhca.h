// The software InfiniBand adapter of the host platform (nimb-host --ib): its
// packets are datagrams on a Unix socket to a fabric process.
#pragma once

namespace nimb {

// The fabric's socket; the adapter's own is the same path with ".hca"
// appended.  EINVAL for an empty or over-long path.
int host_softhca_socket(const char* path);

} // namespace nimb
