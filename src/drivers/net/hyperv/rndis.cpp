// Remote NDIS: requests and their completions, frames in packet messages,
// status indications as link changes.  Every offset and length a message
// carries is checked against the message before it is used.
#include "drivers/net/hyperv/rndis.h"

#include "core/device.h"
#include "core/errno.h"
#include "core/string.h"
#include "core/timer.h"
#include "net/ethernet.h"

namespace nimb {

// Sits between the network device and a transport reached through rndis->op. Outgoing frames and
// control messages both go through rndis_link_send, which adds the message header; the transport
// hands incoming messages to rndis_link_receive and finished buffers to rndis_link_tx_done.
// Control requests are synchronous: rndis_link_wait polls the transport until the matching
// completion calls finish, so one request can be pending at a time. Opening the transport must
// come before initialising RNDIS, and a halt is sent before the transport is closed.
FILE_NUMBER(FILENO_rndis);

namespace {

constexpr unsigned int WAIT_ROUNDS = 1000;
// The body sizes do not count the message header; the first four are the least a message of that
// kind must hold to be read.
constexpr size_t INIT_CMPLT_BODY = 44;
constexpr size_t SET_CMPLT_BODY = 8;
constexpr size_t QUERY_CMPLT_BODY = 16;
constexpr size_t STATUS_BODY = 12;
constexpr size_t OID_BODY = 20;

uint32_t get32(const uint8_t* p) {
	uint32_t v;
	memcpy(&v, p, 4);
	return v;
}
void put32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }

rndis_link* rndis_of(net_device* netdev) { return static_cast<rndis_link*>(netdev->priv); }

// A message buffer with room for the header in front.
io_buffer* rndis_link_buffer(size_t body) {
	io_buffer* iobuf = io_buffer_alloc(RNDIS_HEADER_LEN + body);
	if (iobuf)
		io_buffer_reserve(iobuf, RNDIS_HEADER_LEN);
	return iobuf;
}

// A buffer too short for a header gives 0.
uint32_t message_type(const io_buffer* iobuf) {
	return io_buffer_length(iobuf) >= RNDIS_HEADER_LEN ? get32(static_cast<const uint8_t*>(iobuf->data)) : 0;
}

// Pushes the header and hands the message over.  A control message the
// transport refuses is freed here; a frame goes back to the caller.
int rndis_link_send(rndis_link* rndis, io_buffer* iobuf, uint32_t type) {
	auto* header = static_cast<uint8_t*>(io_buffer_push(iobuf, RNDIS_HEADER_LEN));
	put32(header, type);
	// The length is read after the push, so it covers the header as well.
	put32(header + 4, static_cast<uint32_t>(io_buffer_length(iobuf)));
	int rc = rndis->op->transmit(rndis, iobuf);
	if (rc != 0 && type != RNDIS_PACKET_MSG)
		io_buffer_free(iobuf);
	return rc;
}

// Waits for the completion that carries `id`, which must not be 0, the mark for no wait. Polling
// also delivers frames and link changes that arrive in the meantime.
int rndis_link_wait(rndis_link* rndis, uint32_t id) {
	rndis->wait_id = id;
	rndis->wait_rc = 0;
	for (unsigned int i = 0; i < WAIT_ROUNDS; i++) {
		rndis->op->poll(rndis);
		if (rndis->wait_id == 0)
			return rndis->wait_rc;
		timer_delay_ms(1);
	}
	// A completion that comes after the timeout then matches no request in finish.
	rndis->wait_id = 0;
	return ERR(ETIMEDOUT);
}

// Sets the value if `data` is given and queries it if not. The OID doubles as the request id,
// which is how the answer finds both its waiter and, in query_answer, its meaning.
int rndis_link_oid(rndis_link* rndis, uint32_t oid, const void* data, size_t length) {
	io_buffer* iobuf = rndis_link_buffer(OID_BODY + length);
	if (!iobuf)
		return ERR(ENOMEM);
	auto* body = static_cast<uint8_t*>(io_buffer_put(iobuf, OID_BODY + length));
	memset(body, 0, OID_BODY);
	put32(body, oid);
	put32(body + 4, oid);
	put32(body + 8, static_cast<uint32_t>(length));
	// The value's offset counts from the start of the body, not of the message. A 4-byte filter
	// makes a body of 24 bytes with the value at 20.
	put32(body + 12, OID_BODY);
	if (length)
		memcpy(body + OID_BODY, data, length);
	int rc = rndis_link_send(rndis, iobuf, data ? RNDIS_SET_MSG : RNDIS_QUERY_MSG);
	return rc != 0 ? rc : rndis_link_wait(rndis, oid);
}

int rndis_link_initialise(rndis_link* rndis) {
	io_buffer* iobuf = rndis_link_buffer(16);
	if (!iobuf)
		return ERR(ENOMEM, 1);
	auto* body = static_cast<uint8_t*>(io_buffer_put(iobuf, 16));
	put32(body, RNDIS_INIT_ID);
	put32(body + 4, 1);
	put32(body + 8, 0);
	put32(body + 12, 2048);
	int rc = rndis_link_send(rndis, iobuf, RNDIS_INITIALISE_MSG);
	return rc != 0 ? rc : rndis_link_wait(rndis, RNDIS_INIT_ID);
}

// Best effort: nothing waits for an answer, and a lack of memory or a refused send is ignored
// because the transport is about to be closed.
void rndis_link_halt(rndis_link* rndis) {
	io_buffer* iobuf = rndis_link_buffer(4);
	if (!iobuf)
		return;
	put32(static_cast<uint8_t*>(io_buffer_put(iobuf, 4)), 0);
	(void)rndis_link_send(rndis, iobuf, RNDIS_HALT_MSG);
}

void finish(rndis_link* rndis, uint32_t id, int rc) {
	// The first test keeps an id of 0 sent by the peer from matching while nothing is waited for.
	if (rndis->wait_id && rndis->wait_id == id) {
		rndis->wait_id = 0;
		rndis->wait_rc = rc;
	}
}

// A query's answer: the addresses and the link.
int query_answer(rndis_link* rndis, uint32_t oid, const uint8_t* info, size_t length) {
	net_device* netdev = rndis->netdev;
	switch (oid) {
	case RNDIS_OID_PERMANENT_ADDRESS:
		// A longer address is cut to the field; a shorter one leaves the remaining bytes as they
		// were.
		memcpy(netdev->hw_addr, info, length < MAX_HW_ADDR_LEN ? length : MAX_HW_ADDR_LEN);
		return 0;
	case RNDIS_OID_CURRENT_ADDRESS:
		memcpy(netdev->ll_addr, info, length < MAX_LL_ADDR_LEN ? length : MAX_LL_ADDR_LEN);
		return 0;
	case RNDIS_OID_MEDIA_CONNECT_STATUS:
		if (length != 4)
			return ERR(EPROTO);
		// Zero means connected.
		if (get32(info) == 0)
			net_device_link_up(netdev);
		else
			net_device_link_down(netdev);
		return 0;
	default:
		return ERR(EPROTO, 1);
	}
}

// Cuts the message down to the frame inside it and passes it on; on every path the buffer leaves
// this layer.
void receive_packet(rndis_link* rndis, io_buffer* iobuf, const uint8_t* body, size_t length) {
	net_device* netdev = rndis->netdev;
	if (length < RNDIS_PACKET_BODY_LEN) {
		net_device_receive_failed(netdev, iobuf, ERR(EINVAL));
		return;
	}
	uint32_t offset = get32(body), data_len = get32(body + 4);
	// The offset counts from the body. Testing it first keeps the subtraction from wrapping: in a
	// body of 136 bytes, offset 36 leaves room for 100 bytes, and 101 are refused.
	if (offset > length || data_len > length - offset) {
		net_device_receive_failed(netdev, iobuf, ERR(EINVAL, 1));
		return;
	}
	io_buffer_pull(iobuf, RNDIS_HEADER_LEN + offset);
	// Whatever follows the frame, such as padding, is trimmed from the tail.
	io_buffer_unput(iobuf, io_buffer_length(iobuf) - data_len);
	net_device_receive(netdev, iobuf);
}

} // namespace

// Takes ownership of the buffer: it goes to the network device as a frame or an error, or is freed
// at the end. All bounds come from the buffer's own length.
void rndis_link_receive(rndis_link* rndis, io_buffer* iobuf) {
	net_device* netdev = rndis->netdev;
	size_t total = io_buffer_length(iobuf);
	if (total < RNDIS_HEADER_LEN) {
		net_device_receive_failed(netdev, iobuf, ERR(EINVAL, 2));
		return;
	}
	const auto* message = static_cast<const uint8_t*>(iobuf->data);
	uint32_t type = get32(message);
	const uint8_t* body = message + RNDIS_HEADER_LEN;
	size_t length = total - RNDIS_HEADER_LEN;
	int rc;
	switch (type) {
	case RNDIS_PACKET_MSG:
		// Returns at once, since the buffer now belongs to the network device and must not reach
		// the free below.
		receive_packet(rndis, iobuf, body, length);
		return;
	case RNDIS_INITIALISE_CMPLT:
	case RNDIS_SET_CMPLT:
		// A completion too short to read is dropped, which leaves its requester to run into the
		// timeout. A nonzero status becomes EIO.
		if (length >= (type == RNDIS_INITIALISE_CMPLT ? INIT_CMPLT_BODY : SET_CMPLT_BODY))
			finish(rndis, get32(body), get32(body + 4) ? ERR(EIO) : 0);
		break;
	case RNDIS_QUERY_CMPLT: {
		if (length < QUERY_CMPLT_BODY)
			break;
		uint32_t info_len = get32(body + 8), info_off = get32(body + 12);
		if (get32(body + 4))
			rc = ERR(EIO, 1);
		else if (info_off > length || info_len > length - info_off)
			rc = ERR(EINVAL, 3);
		else
			rc = query_answer(rndis, get32(body), body + info_off, info_len);
		finish(rndis, get32(body), rc);
		break;
	}
	case RNDIS_INDICATE_STATUS_MSG: {
		if (length < STATUS_BODY) {
			net_device_receive_failed(netdev, iobuf, ERR(EINVAL, 4));
			return;
		}
		uint32_t status = get32(body);
		if (status == RNDIS_STATUS_MEDIA_CONNECT) {
			net_device_link_up(netdev);
		} else if (status == RNDIS_STATUS_MEDIA_DISCONNECT) {
			// A change of link speed passes this chain without any action and is freed like a
			// handled message; unknown states are reported as errors.
			net_device_link_down(netdev);
		} else if (status != RNDIS_STATUS_LINK_SPEED_CHANGE) {
			net_device_receive_failed(netdev, iobuf, ERR(ENOTSUP));
			return;
		}
		break;
	}
	default:
		net_device_receive_failed(netdev, iobuf, ERR(EPROTO, 2));
		return;
	}
	io_buffer_free(iobuf);
}

// Takes back a buffer the transport has finished with. Frames and control messages share the
// transmit path, so the type in the header decides: a frame is reported to the network device, a
// control message just freed, as its result comes in a message of its own.
void rndis_link_tx_done(rndis_link* rndis, io_buffer* iobuf, int rc) {
	net_device* netdev = rndis->netdev;
	if (io_buffer_length(iobuf) < RNDIS_HEADER_LEN) {
		net_device_transmit_failed(netdev, nullptr, ERR(EINVAL, 5));
		io_buffer_free(iobuf);
		return;
	}
	if (message_type(iobuf) == RNDIS_PACKET_MSG)
		net_device_transmit_complete(netdev, iobuf, rc);
	else
		io_buffer_free(iobuf);
}

// Strips both headers so that the frame is queued as it first arrived and can go through
// rndis_link_transmit again. Returning 0 means the buffer was taken; for a control message the
// error makes rndis_link_send free it.
int rndis_link_tx_defer(rndis_link* rndis, io_buffer* iobuf) {
	if (message_type(iobuf) != RNDIS_PACKET_MSG || io_buffer_length(iobuf) < RNDIS_PACKET_PREFIX)
		return ERR(ENOTSUP);
	io_buffer_pull(iobuf, RNDIS_PACKET_PREFIX);
	net_device_transmit_defer(rndis->netdev, iobuf);
	return 0;
}

namespace {

int rndis_link_transmit(net_device* netdev, io_buffer* iobuf) {
	rndis_link* rndis = rndis_of(netdev);
	size_t length = io_buffer_length(iobuf);
	// The headers go in front of the frame, in the same buffer.
	if (io_buffer_check_headroom(iobuf, RNDIS_PACKET_PREFIX) != 0)
		return ERR(ENOBUFS);
	auto* body = static_cast<uint8_t*>(io_buffer_push(iobuf, RNDIS_PACKET_BODY_LEN));
	memset(body, 0, RNDIS_PACKET_BODY_LEN);
	// The frame follows the packet body directly, and the offset counts from the start of that
	// body, as receive_packet reads it.
	put32(body, RNDIS_PACKET_BODY_LEN);
	put32(body + 4, static_cast<uint32_t>(length));
	return rndis_link_send(rndis, iobuf, RNDIS_PACKET_MSG);
}

void rndis_link_poll(net_device* netdev) {
	rndis_link* rndis = rndis_of(netdev);
	rndis->op->poll(rndis);
}

constinit const net_device_operations rndis_operations = {
	rndis_link_open, rndis_link_close, rndis_link_transmit, rndis_link_poll, nullptr,
};

} // namespace

// Opens the transport, initialises RNDIS, lets frames through and reads the link state. The halt
// is sent only if the initialisation succeeded, while the transport is closed after any later
// failure.
int rndis_link_open(net_device* netdev) {
	rndis_link* rndis = rndis_of(netdev);
	int rc = rndis->op->open(rndis);
	if (rc != 0)
		return rc;
	rc = rndis_link_initialise(rndis);
	if (rc == 0) {
		uint32_t filter = RNDIS_PACKET_FILTER_ALL;
		rc = rndis_link_oid(rndis, RNDIS_OID_PACKET_FILTER, &filter, sizeof(filter));
		if (rc == 0)
			rc = rndis_link_oid(rndis, RNDIS_OID_MEDIA_CONNECT_STATUS, nullptr, 0);
		if (rc == 0)
			return 0;
		rndis_link_halt(rndis);
	}
	rndis->op->close(rndis);
	return rc;
}

// An empty filter stops incoming frames first. Errors are ignored, so the transport is closed even
// if the peer no longer answers.
void rndis_link_close(net_device* netdev) {
	rndis_link* rndis = rndis_of(netdev);
	uint32_t filter = 0;
	(void)rndis_link_oid(rndis, RNDIS_OID_PACKET_FILTER, &filter, sizeof(filter));
	rndis_link_halt(rndis);
	rndis->op->close(rndis);
}

// One allocation holds the network device, this record and the transport's private data, in that
// order, and goes away as a whole.
rndis_link* rndis_link_alloc(size_t priv_len) {
	// Rounds up to 16 so that the private data behind the record is aligned: a record of 72 bytes
	// would take 80.
	size_t record = (sizeof(rndis_link) + 15) & ~size_t{15};
	net_device* netdev = ethernet_device_alloc(record + priv_len);
	if (!netdev)
		return nullptr;
	netdev_init(netdev, &rndis_operations);
	auto* rndis = static_cast<rndis_link*>(netdev->priv);
	rndis->netdev = netdev;
	rndis->priv = reinterpret_cast<uint8_t*>(rndis) + record;
	return rndis;
}

// Opens the link briefly to learn the addresses and the link state, then closes it again; the
// device is registered only with those known. An error from a query survives the halt and the
// close and is returned.
int rndis_link_register(rndis_link* rndis) {
	net_device* netdev = rndis->netdev;
	if (netdev->dev)
		rndis->name = netdev->dev->name;
	int rc = rndis->op->open(rndis);
	if (rc != 0)
		return rc;
	rc = rndis_link_initialise(rndis);
	if (rc == 0) {
		rc = rndis_link_oid(rndis, RNDIS_OID_PERMANENT_ADDRESS, nullptr, 0);
		if (rc == 0)
			rc = rndis_link_oid(rndis, RNDIS_OID_CURRENT_ADDRESS, nullptr, 0);
		if (rc == 0)
			rc = rndis_link_oid(rndis, RNDIS_OID_MEDIA_CONNECT_STATUS, nullptr, 0);
		rndis_link_halt(rndis);
	}
	rndis->op->close(rndis);
	if (rc != 0)
		return rc;
	return net_device_register(netdev);
}

void rndis_link_unregister(rndis_link* rndis) { net_device_unregister(rndis->netdev); }

void rndis_link_free(rndis_link* rndis) {
	net_device* netdev = rndis->netdev;
	// With the null operations in place, a holder of another reference can no longer call into
	// this driver or its transport.
	netdev_init(netdev, &null_net_device_operations);
	netdev_put(netdev);
}

} // namespace nimb
