// Spanning-tree BPDUs: a rapid (or multiple) spanning-tree bridge that has
// not yet put our port into forwarding holds the link blocked for twice
// its hello time; a BPDU with the forwarding flag lifts the block.
#include "core/errno.h"
#include "core/iobuf.h"
#include "core/string.h"
#include "net/byteorder.h"
#include "net/netdevice.h"

namespace nimb {

FILE_NUMBER(FILENO_stp);

namespace {

// As it arrives: the LLC header is still in front.
struct [[gnu::packed]] stp_bpdu {
	uint8_t dsap;
	uint8_t ssap;
	uint8_t control;
	uint16_t protocol;
	uint8_t version;
	uint8_t type;
	uint8_t flags;
	uint8_t root[8];
	uint32_t root_cost;
	uint8_t bridge[8];
	uint16_t port;
	uint16_t message_age;
	uint16_t max_age;
	uint16_t hello;
	uint16_t forward_delay;
};
static_assert(sizeof(stp_bpdu) == 38);

constexpr uint8_t STP_VERSION_RSTP = 2;
constexpr uint8_t STP_TYPE_RSTP = 2;
constexpr uint8_t STP_FLAG_FORWARDING = 0x20;

int stp_rx(io_buffer* iobuf, net_device* netdev, const void*, const void*, unsigned int) {
	int rc;
	stp_bpdu bpdu;
	if (io_buffer_length(iobuf) < sizeof(bpdu)) {
		rc = ERR(EINVAL);
		goto done;
	}
	memcpy(&bpdu, iobuf->data, sizeof(bpdu));
	if (bpdu.protocol != 0) {
		rc = ERR(ENOTSUP, 2);
		goto done;
	}
	if (bpdu.version < STP_VERSION_RSTP) {
		rc = ERR(ENOTSUP, 3);
		goto done;
	}
	if (bpdu.type != STP_TYPE_RSTP) {
		rc = ERR(ENOTSUP, 4);
		goto done;
	}
	if (bpdu.flags & STP_FLAG_FORWARDING) {
		net_device_link_unblock(netdev);
		rc = 0;
	} else {
		// The hello time is in 1/256 s, a tick 1/1024 s: eight ticks per
		// unit is twice the hello time. A 16-bit field bounds it at 512 s.
		net_device_link_block(netdev, static_cast<uint64_t>(ntohs(bpdu.hello)) * 8);
		rc = ERR(ENETUNREACH);
	}
done:
	io_buffer_free(iobuf);
	return rc;
}

const char* stp_ntoa(const void*) { return "<STP>"; }

} // namespace

NIMB_TABLE_ATTRIBUTES(network_protocols, NET_PROTOCOL_KEY_STP) constinit const network_protocol stp_protocol = {
	.name = "STP",
	.rx = stp_rx,
	.ntoa = stp_ntoa,
	.net_proto = htons(0x4242),
	.net_addr_len = 0,
};

} // namespace nimb
