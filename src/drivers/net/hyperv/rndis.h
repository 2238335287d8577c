// A Remote NDIS device as a network device: RNDIS messages one way, frames
// and link changes the other, over a transport that moves the messages.
#pragma once

#include "core/iobuf.h"
#include "net/netdevice.h"

namespace nimb {

// Message types.
enum : uint32_t {
	RNDIS_PACKET_MSG = 1,
	RNDIS_INITIALISE_MSG = 2,
	RNDIS_HALT_MSG = 3,
	RNDIS_QUERY_MSG = 4,
	RNDIS_SET_MSG = 5,
	RNDIS_INDICATE_STATUS_MSG = 7,
	RNDIS_INITIALISE_CMPLT = 0x80000002,
	RNDIS_QUERY_CMPLT = 0x80000004,
	RNDIS_SET_CMPLT = 0x80000005,
};
inline constexpr uint32_t RNDIS_INIT_ID = 0xe110e110;
inline constexpr uint32_t RNDIS_STATUS_MEDIA_CONNECT = 0x4001000b;
inline constexpr uint32_t RNDIS_STATUS_MEDIA_DISCONNECT = 0x4001000c;
inline constexpr uint32_t RNDIS_STATUS_LINK_SPEED_CHANGE = 0x40020006;
inline constexpr uint32_t RNDIS_OID_PACKET_FILTER = 0x0001010e;
inline constexpr uint32_t RNDIS_OID_MEDIA_CONNECT_STATUS = 0x00010114;
inline constexpr uint32_t RNDIS_OID_PERMANENT_ADDRESS = 0x01010101;
inline constexpr uint32_t RNDIS_OID_CURRENT_ADDRESS = 0x01010102;
inline constexpr uint32_t RNDIS_PACKET_FILTER_ALL = 0x2f;
inline constexpr size_t RNDIS_HEADER_LEN = 8;
inline constexpr size_t RNDIS_PACKET_BODY_LEN = 36;
inline constexpr size_t RNDIS_PACKET_PREFIX = RNDIS_HEADER_LEN + RNDIS_PACKET_BODY_LEN;

struct rndis_link;

struct rndis_link_operations {
	int (*open)(rndis_link* rndis);
	void (*close)(rndis_link* rndis);
	// Takes the buffer on success; on failure it stays the caller's.
	int (*transmit)(rndis_link* rndis, io_buffer* iobuf);
	void (*poll)(rndis_link* rndis);
};

struct rndis_link {
	net_device* netdev;
	const char* name;
	const rndis_link_operations* op;
	// The transport's area, directly after this record.
	void* priv;
	// The request id waited for (0: none) and the answer's result.
	uint32_t wait_id;
	int wait_rc;
};

[[nodiscard]] rndis_link* rndis_link_alloc(size_t priv_len);
int rndis_link_register(rndis_link* rndis);
void rndis_link_unregister(rndis_link* rndis);
void rndis_link_free(rndis_link* rndis);

// For transports: one received message (taken), a transmitted message
// done, and a frame message put back for later.
void rndis_link_receive(rndis_link* rndis, io_buffer* iobuf);
void rndis_link_tx_done(rndis_link* rndis, io_buffer* iobuf, int rc);
int rndis_link_tx_defer(rndis_link* rndis, io_buffer* iobuf);

// The network device's operations.
int rndis_link_open(net_device* netdev);
void rndis_link_close(net_device* netdev);

} // namespace nimb
