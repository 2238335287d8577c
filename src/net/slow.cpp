// The slow protocols: LACP and its marker. A switch port that has not yet
// put us into its aggregation holds the link blocked; we answer every
// LACPDU as a one-port aggregation that is ready to collect and distribute,
// and echo marker information back as a response.
#include "core/errno.h"
#include "core/iobuf.h"
#include "core/string.h"
#include "net/byteorder.h"
#include "net/netdevice.h"

namespace nimb {

FILE_NUMBER(FILENO_slow);

// Declared ahead because the handlers send their replies under this protocol, while its definition
// at the end needs slow_rx.
extern const network_protocol slow_protocol;

namespace {

constexpr uint8_t SLOW_MULTICAST[6] = { 0x01, 0x80, 0xc2, 0x00, 0x00, 0x02 };

struct [[gnu::packed]] lacp_info {
	uint8_t type;
	uint8_t length;
	uint16_t system_priority;
	uint8_t system[6];
	uint16_t key;
	uint16_t port_priority;
	uint16_t port;
	uint8_t state;
	uint8_t reserved[3];
};
static_assert(sizeof(lacp_info) == 20);

struct [[gnu::packed]] lacp_collector {
	uint8_t type;
	uint8_t length;
	uint16_t max_delay;
	uint8_t reserved[12];
};
static_assert(sizeof(lacp_collector) == 16);

struct [[gnu::packed]] lacpdu {
	uint8_t subtype;
	uint8_t version;
	lacp_info actor;
	lacp_info partner;
	lacp_collector collector;
	uint8_t rest[52];
};
// The assertion matters beyond layout: slow_rx uses this size both as the least length it accepts
// and as the length it trims to.
static_assert(sizeof(lacpdu) == 110);

struct [[gnu::packed]] marker_pdu {
	uint8_t subtype;
	uint8_t version;
	uint8_t type;
};

constexpr uint8_t SLOW_SUBTYPE_LACP = 1;
constexpr uint8_t SLOW_SUBTYPE_MARKER = 2;
constexpr uint8_t LACP_TYPE_ACTOR = 1;
constexpr uint8_t LACP_TYPE_PARTNER = 2;
constexpr uint8_t LACP_TYPE_COLLECTOR = 3;
constexpr uint8_t MARKER_TYPE_INFORMATION = 1;
constexpr uint8_t MARKER_TYPE_RESPONSE = 2;

constexpr uint8_t LACP_SHORT_TIMEOUT = 0x02;
constexpr uint8_t LACP_AGGREGATION = 0x04;
constexpr uint8_t LACP_IN_SYNC = 0x08;
constexpr uint8_t LACP_COLLECTING = 0x10;
constexpr uint8_t LACP_DISTRIBUTING = 0x20;
constexpr uint8_t LACP_READY = LACP_IN_SYNC | LACP_COLLECTING | LACP_DISTRIBUTING;

// Three times the partner's transmit interval (1 s short, 30 s long),
// less a little.
constexpr uint64_t LACP_SHORT_BLOCK_TICKS = 2048;
constexpr uint64_t LACP_LONG_BLOCK_TICKS = 31744;

// Owns the buffer and turns the received LACPDU into the reply in place, so the order of the
// rewrites matters. A frame bearing our own address as its actor is one of ours come back;
// answering it would keep the loop going.
int lacp_rx(io_buffer* iobuf, net_device* netdev) {
	lacpdu* pdu = static_cast<lacpdu*>(iobuf->data);
	if (memcmp(pdu->actor.system, netdev->ll_addr, sizeof(pdu->actor.system)) == 0) {
		io_buffer_free(iobuf);
		return ERR(ELOOP);
	}
	uint8_t state = pdu->actor.state;
	// All three bits are required. A state of 0x0c, aggregation and in sync only, keeps the link
	// blocked, while 0x3c unblocks it.
	if ((state & LACP_READY) != LACP_READY)
		net_device_link_block(netdev, (state & LACP_SHORT_TIMEOUT) ? LACP_SHORT_BLOCK_TICKS : LACP_LONG_BLOCK_TICKS);
	else
		net_device_link_unblock(netdev);

	// One call clears two adjacent fields, 16 + 52 bytes, up to the end of the PDU.
	memset(&pdu->collector, 0, sizeof(pdu->collector) + sizeof(pdu->rest));
	pdu->collector.type = LACP_TYPE_COLLECTOR;
	pdu->collector.length = sizeof(pdu->collector);
	// The sender's description of itself becomes our view of the partner. It must be copied before
	// the actor is cleared below, and its type still says actor until the next line changes it.
	pdu->partner = pdu->actor;
	pdu->partner.type = LACP_TYPE_PARTNER;
	pdu->partner.length = sizeof(pdu->partner);
	memset(pdu->partner.reserved, 0, sizeof(pdu->partner.reserved));
	memset(&pdu->actor, 0, sizeof(pdu->actor));
	pdu->actor.type = LACP_TYPE_ACTOR;
	pdu->actor.length = sizeof(pdu->actor);
	pdu->actor.system_priority = htons(0xffff);
	memcpy(pdu->actor.system, netdev->ll_addr, sizeof(pdu->actor.system));
	pdu->actor.key = htons(1);
	pdu->actor.port_priority = htons(255);
	pdu->actor.port = htons(1);
	// Only the timeout bit is taken from the partner: the reply's state is 0x3e if it asked for
	// the short timeout, otherwise 0x3c.
	pdu->actor.state = static_cast<uint8_t>((pdu->partner.state & LACP_SHORT_TIMEOUT) | LACP_AGGREGATION | LACP_READY);
	pdu->version = 1;
	return net_send_packet(iobuf, netdev, &slow_protocol, SLOW_MULTICAST, netdev->ll_addr);
}

int marker_rx(io_buffer* iobuf, net_device* netdev) {
	marker_pdu* pdu = static_cast<marker_pdu*>(iobuf->data);
	// Responses are dropped too, so two such stations cannot echo each other's markers endlessly.
	if (pdu->type != MARKER_TYPE_INFORMATION) {
		io_buffer_free(iobuf);
		return ERR(EINVAL);
	}
	// Only the type changes; the rest of the PDU goes back as received, so the sender can
	// recognise its own marker.
	pdu->type = MARKER_TYPE_RESPONSE;
	return net_send_packet(iobuf, netdev, &slow_protocol, SLOW_MULTICAST, netdev->ll_addr);
}

// Takes ownership of the buffer: each path either frees it or hands it on. The length check covers
// both subtypes, so the handlers read their fields without checking again.
int slow_rx(io_buffer* iobuf, net_device* netdev, const void*, const void*, unsigned int) {
	size_t length = io_buffer_length(iobuf);
	if (length < sizeof(lacpdu)) {
		io_buffer_free(iobuf);
		return ERR(EINVAL);
	}
	// Cuts off anything beyond 110 bytes, since the same buffer is sent back as the reply.
	io_buffer_unput(iobuf, length - sizeof(lacpdu));
	switch (static_cast<const uint8_t*>(iobuf->data)[0]) {
	case SLOW_SUBTYPE_LACP:
		return lacp_rx(iobuf, netdev);
	case SLOW_SUBTYPE_MARKER:
		return marker_rx(iobuf, netdev);
	default:
		io_buffer_free(iobuf);
		return ERR(EINVAL);
	}
}

} // namespace

NIMB_TABLE_ATTRIBUTES(network_protocols, NET_PROTOCOL_KEY_SLOW) constinit const network_protocol slow_protocol = {
	.name = "Slow",
	.rx = slow_rx,
	.ntoa = nullptr,
	.net_proto = htons(0x8809),
	.net_addr_len = 0,
};

} // namespace nimb
