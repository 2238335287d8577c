// EAPOL and its EAP handler. An authenticator that asks for our identity
// holds the link blocked while authentication runs its course; its
// success lifts the block.
#include "net/eapol.h"

#include "core/errno.h"
#include "core/iobuf.h"
#include "core/string.h"
#include "net/byteorder.h"
#include "net/netdevice.h"

namespace nimb {

// Errors raised with ERR in this file carry this file's number.
FILE_NUMBER(FILENO_eapol);

TABLE_DEFINE(eapol_handlers);

namespace {

struct [[gnu::packed]] eapol_header {
	uint8_t version;
	uint8_t type;
	uint16_t length;
};

struct [[gnu::packed]] eap_header {
	uint8_t code;
	uint8_t identifier;
	uint16_t length;
};

constexpr uint8_t EAP_CODE_REQUEST = 1;
constexpr uint8_t EAP_CODE_SUCCESS = 3;
constexpr uint8_t EAP_CODE_FAILURE = 4;
constexpr uint8_t EAP_TYPE_IDENTITY = 1;

// Long enough for an authentication to run its course (45 s).
constexpr uint64_t EAP_BLOCK_TICKS = 46080;

// Refuses a frame whose stated body is longer than the bytes present, then passes it to the first
// handler of its type. The buffer goes with it, so only the paths without a handler free it here.
int eapol_rx(io_buffer* iobuf, net_device* netdev, const void*, const void* ll_source, unsigned int) {
	size_t length = io_buffer_length(iobuf);
	eapol_header header;
	if (length < sizeof(header)) {
		io_buffer_free(iobuf);
		return ERR(EINVAL);
	}
	memcpy(&header, iobuf->data, sizeof(header));
	size_t body = ntohs(header.length);
	if (body > length - sizeof(header)) {
		io_buffer_free(iobuf);
		return ERR(EINVAL);
	}
	// Link-layer padding may follow the body and is cut off: 46 bytes with a stated body of 5 lose
	// 46 - 4 - 5 = 37.
	io_buffer_unput(iobuf, length - sizeof(header) - body);
	for_each_table_entry(handler, eapol_handlers) {
		if (handler->type == header.type)
			return handler->rx(iobuf, netdev, ll_source);
	}
	io_buffer_free(iobuf);
	return ERR(ENOTSUP);
}

// Only reads the packet; eap_rx frees it whatever the result. A failure returns EPERM and leaves
// an existing link block in place.
int eap_examine(const io_buffer* iobuf, net_device* netdev) {
	size_t length = io_buffer_length(iobuf);
	const uint8_t* packet = static_cast<const uint8_t*>(iobuf->data);
	if (length < sizeof(eap_header))
		return ERR(EINVAL);
	switch (packet[0]) {
	case EAP_CODE_REQUEST:
		// The type byte follows the four-byte header, so a request needs at least five bytes.
		if (length < sizeof(eap_header) + 1)
			return ERR(EINVAL);
		if (packet[sizeof(eap_header)] != EAP_TYPE_IDENTITY)
			return ERR(ENOTSUP);
		net_device_link_block(netdev, EAP_BLOCK_TICKS);
		return 0;
	case EAP_CODE_SUCCESS:
		net_device_link_unblock(netdev);
		return 0;
	case EAP_CODE_FAILURE:
		return ERR(EPERM);
	default:
		return ERR(ENOTSUP);
	}
}

// The pull relies on eapol_rx having checked that the EAPOL header is present.
int eap_rx(io_buffer* iobuf, net_device* netdev, const void*) {
	io_buffer_pull(iobuf, sizeof(eapol_header));
	int rc = eap_examine(iobuf, netdev);
	io_buffer_free(iobuf);
	return rc;
}

} // namespace

TABLE_ENTRY(eapol_handlers, EAPOL_HANDLER_KEY_EAP) eapol_handler eap_handler = { EAPOL_TYPE_EAP, eap_rx };

// EAPOL has no network-layer addresses, hence the zero length and the absent formatter.
NIMB_TABLE_ATTRIBUTES(network_protocols, NET_PROTOCOL_KEY_EAPOL) constinit const network_protocol eapol_protocol = {
	.name = "EAPOL",
	.rx = eapol_rx,
	.ntoa = nullptr,
	.net_proto = htons(0x888e),
	.net_addr_len = 0,
};

} // namespace nimb
