// A host channel adapter in software: one port whose packets (route,
// transport and datagram headers, payload, pad and CRC fields) are built
// and parsed here and carried by a transport the platform supplies, a
// socket to a fabric process say.  The subnet manager brings the port up
// through the agent's PortInfo Set.
#pragma once

#include "net/infiniband/infiniband.h"

namespace nimb {

struct softhca_transport {
	// Puts one packet on the wire.
	int (*transmit)(ib_port* port, const void* data, size_t len);
	// Hands what the wire brought since the last call to softhca_receive.
	void (*poll)(ib_port* port);
};

// Packets held between the transport's poll and the completion poll.
inline constexpr unsigned int SOFTHCA_RX_QUEUE = 64;

// A port with the GUID (8 bytes) as node and port GUID, not yet registered.
ib_port* softhca_alloc(const softhca_transport* transport, void* transport_priv, const uint8_t* guid);
void* softhca_transport_priv(ib_port* port);
// A packet from the wire; copied.
void softhca_receive(ib_port* port, const void* data, size_t len);
// Unregisters (when registered) and drops the port.
void softhca_free(ib_port* port);

} // namespace nimb
