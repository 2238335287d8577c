/*
 * Runs one DHCPv6 exchange per session and publishes the accepted reply as a settings block.
 * dhcpv6_start fills in the identifiers, arms a timer and opens the socket; each timer expiry
 * builds and sends the current state's message, and each received datagram is checked before it
 * may move the session on. A dhcpv6_session_state names the message to send, the reply to expect
 * and what to record, so the stateful path is a chain of two such states and the stateless one a
 * single state. The session's server DUID, lease and last error carry results between steps, and
 * the last state ends in dhcpv6_register and dhcpv6_finished.
 */
#include "net/ipv6/dhcpv6.h"

#include "core/crc32.h"
#include "core/errno.h"
#include "core/heap.h"
#include "core/open.h"
#include "core/retry.h"
#include "core/settings.h"
#include "core/socket.h"
#include "core/string.h"
#include "core/timer.h"
#include "core/xfer.h"
#include "crypto/random.h"
#include "net/byteorder.h"
#include "net/in.h"
#include "net/ipv6/ipv6.h"

namespace nimb {

FILE_NUMBER(FILENO_dhcpv6);

namespace {

constexpr size_t DHCPV6_CLIENT_DUID_LEN = 18;
constexpr uint16_t DHCPV6_DUID_UUID = 4;

// The TX bits choose what dhcpv6_build puts in the message, the RX bits what dhcpv6_rx_checked
// must find in the reply and keep for later.
enum : uint8_t {
	DHCPV6_TX_IA_NA = 0x01,
	DHCPV6_TX_IAADDR = 0x02,
	DHCPV6_RX_RECORD_SERVER_ID = 0x04,
	DHCPV6_RX_RECORD_IAADDR = 0x08,
};

// One step of an exchange; a null next marks the step whose reply is registered as settings.
struct dhcpv6_session_state {
	uint8_t tx_type;
	uint8_t rx_type;
	uint8_t flags;
	const dhcpv6_session_state* next;
};

constinit const dhcpv6_session_state dhcpv6_request = {
	DHCPV6_REQUEST, DHCPV6_REPLY, DHCPV6_TX_IA_NA | DHCPV6_TX_IAADDR | DHCPV6_RX_RECORD_IAADDR, nullptr,
};
// The Advertise yields both the server DUID and an address, which the Request then sends back; the
// address is read again from the Reply.
constinit const dhcpv6_session_state dhcpv6_solicit = {
	DHCPV6_SOLICIT, DHCPV6_ADVERTISE, DHCPV6_TX_IA_NA | DHCPV6_RX_RECORD_SERVER_ID | DHCPV6_RX_RECORD_IAADDR,
	&dhcpv6_request,
};
constinit const dhcpv6_session_state dhcpv6_information_request = {
	DHCPV6_INFORMATION_REQUEST, DHCPV6_REPLY, 0, nullptr,
};

// Zero-filled on allocation, so server_duid starts null and dhcpv6_free may run on a half-built
// session.
struct dhcpv6_session {
	refcount refcnt;
	object_interface job;
	object_interface xfer;
	net_device* netdev;
	// Only the low 24 bits exist on the wire; the type byte shares the same 32-bit word.
	uint32_t xid;
	uint32_t iaid;
	uint64_t start;
	uint8_t client_duid[DHCPV6_CLIENT_DUID_LEN];
	// Owned by the session. Once it is set, every message carries it and every reply must match
	// it.
	uint8_t* server_duid;
	size_t server_duid_len;
	in6_addr lease;
	retry_timer timer;
	const dhcpv6_session_state* state;
	// What the job ends with when the retries run out: ETIMEDOUT, or the last failure recorded
	// from a reply in the current state.
	int rc;
};

void dhcpv6_free(refcount* refcnt) {
	auto* session = container_of(refcnt, dhcpv6_session, refcnt);
	netdev_put(session->netdev);
	free(session->server_duid);
	free(session);
}

// The common end for success, failure and a closed job. The timer stops first so that it cannot
// send on a transfer interface that is already shut down.
void dhcpv6_finished(dhcpv6_session* session, int rc) {
	retry_timer_stop(&session->timer);
	interface_shutdown(&session->xfer, rc);
	interface_shutdown(&session->job, rc);
}

// Forgets the previous state's error and arms the timer with no delay. The message itself leaves
// from dhcpv6_timer_expired, the sole caller of dhcpv6_tx, so first sends and resends take one
// path.
void dhcpv6_set_state(dhcpv6_session* session, const dhcpv6_session_state* state) {
	session->state = state;
	session->rc = ERR(ETIMEDOUT);
	retry_timer_start_fixed(&session->timer, 0);
}

// ---------------------------------------------------------------------
// The settings block of a reply

struct dhcpv6_settings {
	// Allocated in one piece with the option bytes right behind it; options.data points into that
	// tail and needs no separate free.
	refcount refcnt;
	settings_block settings;
	in6_addr lease;
	bool has_lease;
	dhcpv6_option_list options;
};

// Besides its own scope the block answers to the name "ip6", so the leased address is found by the
// same name as an address set elsewhere.
bool dhcpv6_settings_applies(settings_block*, const setting* s) {
	return s->scope == &dhcpv6_scope || (s->name && strcmp(s->name, "ip6") == 0);
}

int dhcpv6_settings_fetch(settings_block* settings, setting* s, void* data, size_t len) {
	auto* block = container_of(settings, dhcpv6_settings, settings);
	if (s->name && strcmp(s->name, "ip6") == 0) {
		if (!block->has_lease)
			return ERR(ENOENT);
		// Copies no more than the caller's buffer holds but returns the full size, so that a short
		// buffer can be noticed. The option path below does the same.
		memcpy(data, &block->lease, len < sizeof(in6_addr) ? len : sizeof(in6_addr));
		return sizeof(in6_addr);
	}
	// A tag above 16 bits must be refused before the cast below: 0x10017 would otherwise turn into
	// 0x17 and return option 23.
	if (s->scope != &dhcpv6_scope || s->tag > 0xffff)
		return ERR(ENOENT);
	size_t option_len;
	const uint8_t* option = dhcpv6_option(&block->options, static_cast<uint16_t>(s->tag), &option_len);
	if (!option)
		return ERR(ENOENT);
	memcpy(data, option, len < option_len ? len : option_len);
	return static_cast<int>(option_len);
}

constinit const settings_operations dhcpv6_settings_operations = {
	nullptr, dhcpv6_settings_applies, nullptr, dhcpv6_settings_fetch, nullptr,
};

// Copies the options out of the receive buffer, which dhcpv6_rx frees afterwards, and reads the
// session's state, so it must run while the last state is still set.
int dhcpv6_register(dhcpv6_session* session, const dhcpv6_option_list* options) {
	auto* block = static_cast<dhcpv6_settings*>(malloc_zeroed(sizeof(dhcpv6_settings) + options->len));
	if (!block)
		return ERR(ENOMEM);
	block->refcnt = refcount REFCOUNT_INIT(nullptr);
	settings_init(&block->settings, &dhcpv6_settings_operations, &block->refcnt, &dhcpv6_scope);
	block->lease = session->lease;
	// Without a recorded address, as in the stateless exchange, "ip6" yields ENOENT instead of an
	// all-zero address.
	block->has_lease = (session->state->flags & DHCPV6_RX_RECORD_IAADDR) != 0;
	auto* copy = reinterpret_cast<uint8_t*>(block + 1);
	memcpy(copy, options->data, options->len);
	block->options = { copy, options->len };
	int rc = settings_block_register(&block->settings, netdev_settings_block(session->netdev), "dhcpv6");
	// Drops the creator's reference whether or not the registration worked.
	ref_put(block);
	return rc;
}

// ---------------------------------------------------------------------
// Transmit

// Measures when it has nowhere to write: the message is built twice, once
// for its length and once into the buffer.
struct dhcpv6_writer {
	// Null while measuring; len advances in the same way in both passes.
	uint8_t* data;
	size_t len;
	// Takes the writes of dhcpv6_put callers during measuring. They write at most 4 bytes at a
	// time, always at its start.
	uint8_t scratch[64];
};

// Reserves len bytes and returns where to write them. While measuring, each call returns the same
// scratch space, so callers must not rely on what an earlier call wrote.
uint8_t* dhcpv6_put(dhcpv6_writer* w, size_t len) {
	uint8_t* at = w->data ? w->data + w->len : w->scratch;
	w->len += len;
	return at;
}

void put32(uint8_t* p, uint32_t value) {
	value = htonl(value);
	memcpy(p, &value, sizeof(value));
}

void put16(uint8_t* p, uint16_t value) {
	value = htons(value);
	memcpy(p, &value, sizeof(value));
}

// Skips the copy while measuring, since the data, such as a long user class, may exceed the
// scratch space.
void dhcpv6_put_bytes(dhcpv6_writer* w, const void* data, size_t len) {
	if (w->data)
		memcpy(w->data + w->len, data, len);
	w->len += len;
}

// Writes only the header; the caller must then add exactly len bytes, or the receiver misreads
// every later option.
void dhcpv6_put_option(dhcpv6_writer* w, uint16_t code, size_t len) {
	uint8_t* header = dhcpv6_put(w, sizeof(dhcpv6_option_header));
	put16(header, code);
	put16(header + 2, static_cast<uint16_t>(len));
}

void dhcpv6_put16(dhcpv6_writer* w, uint16_t value) { put16(dhcpv6_put(w, 2), value); }
void dhcpv6_put32(dhcpv6_writer* w, uint32_t value) { put32(dhcpv6_put(w, 4), value); }

// A list of 16-bit option codes in network order. Each code is below 256, so its high byte is 0.
constexpr uint8_t dhcpv6_requested_options[] = { 0, DHCPV6_DNS_SERVERS, 0, DHCPV6_DOMAIN_LIST, 0,
	DHCPV6_BOOTFILE_URL, 0, DHCPV6_BOOTFILE_PARAM };
constexpr char dhcpv6_vendor_class[] = "PXEClient:Arch:00007:UNDI:003010";
constexpr uint8_t dhcpv6_ndi[] = { 1, 3, 10 };
constexpr char dhcpv6_default_user_class[] = "Nimb";

// Runs twice per message and must produce the same length both times. What it adds depends only on
// the state, the stored DUID and ulen; the elapsed time may change between the passes, but its
// field stays 2 bytes wide.
void dhcpv6_build(dhcpv6_session* session, dhcpv6_writer* w, const void* user_class, size_t ulen) {
	const dhcpv6_session_state* state = session->state;
	// The type goes in the top byte: a Request (3) with xid 0x123456 gives 0x03123456.
	dhcpv6_put32(w, (uint32_t{state->tx_type} << 24) | (session->xid & 0xffffff));
	dhcpv6_put_option(w, DHCPV6_CLIENT_ID, DHCPV6_CLIENT_DUID_LEN);
	dhcpv6_put_bytes(w, session->client_duid, DHCPV6_CLIENT_DUID_LEN);
	if (session->server_duid) {
		dhcpv6_put_option(w, DHCPV6_SERVER_ID, session->server_duid_len);
		dhcpv6_put_bytes(w, session->server_duid, session->server_duid_len);
	}
	if (state->flags & DHCPV6_TX_IA_NA) {
		bool with_address = state->flags & DHCPV6_TX_IAADDR;
		// The body is the IAID, T1 and T2, 12 bytes in all. A nested address option adds its
		// 4-byte header and 24 bytes, which makes 40.
		dhcpv6_put_option(w, DHCPV6_IA_NA, 12 + (with_address ? 4 + 24 : 0));
		dhcpv6_put32(w, session->iaid);
		dhcpv6_put32(w, 0);
		dhcpv6_put32(w, 0);
		if (with_address) {
			dhcpv6_put_option(w, DHCPV6_IAADDR, 24);
			dhcpv6_put_bytes(w, &session->lease, sizeof(in6_addr));
			// The preferred and valid lifetimes, sent as zero.
			dhcpv6_put32(w, 0);
			dhcpv6_put32(w, 0);
		}
	}
	dhcpv6_put_option(w, DHCPV6_OPTION_REQUEST, sizeof(dhcpv6_requested_options));
	dhcpv6_put_bytes(w, dhcpv6_requested_options, sizeof(dhcpv6_requested_options));
	// The body is a 4-byte number, the datum's 16-bit length and 32 characters; the string's
	// terminating zero is not sent.
	dhcpv6_put_option(w, DHCPV6_VENDOR_CLASS, 4 + 2 + 32);
	dhcpv6_put32(w, 343);
	dhcpv6_put16(w, 32);
	dhcpv6_put_bytes(w, dhcpv6_vendor_class, 32);
	dhcpv6_put_option(w, DHCPV6_CLIENT_ARCHITECTURE, 2);
	dhcpv6_put16(w, 7);
	dhcpv6_put_option(w, DHCPV6_CLIENT_NDI, sizeof(dhcpv6_ndi));
	dhcpv6_put_bytes(w, dhcpv6_ndi, sizeof(dhcpv6_ndi));
	dhcpv6_put_option(w, DHCPV6_USER_CLASS, 2 + ulen);
	dhcpv6_put16(w, static_cast<uint16_t>(ulen));
	dhcpv6_put_bytes(w, user_class, ulen);
	// Converts ticks to hundredths of a second, so 2048 ticks give 200. The field has 16 bits, and
	// a long wait stays at 0xffff instead of wrapping to a small value.
	uint64_t elapsed = (timer_ticks() - session->start) * 100 / 1024;
	dhcpv6_put_option(w, DHCPV6_ELAPSED_TIME, 2);
	dhcpv6_put16(w, static_cast<uint16_t>(elapsed > 0xffff ? 0xffff : elapsed));
}

// A missing setting, a failed fetch, an empty value and an oversized one all fall back to the
// default user class.
int dhcpv6_tx(dhcpv6_session* session) {
	void* user_class = nullptr;
	int user_class_len = -1;
	if (const setting* s = setting_find_by_name("user-class"))
		user_class_len = settings_fetch_raw_copy(nullptr, s, &user_class);
	// One datum: its length must fit the option's 16 bits.
	if (user_class_len <= 0 || user_class_len > 0xff00) {
		free(user_class);
		user_class = nullptr;
		user_class_len = sizeof(dhcpv6_default_user_class) - 1;
	}
	size_t ulen = static_cast<size_t>(user_class_len);
	const void* uclass = user_class ? user_class : dhcpv6_default_user_class;

	dhcpv6_writer measure = { nullptr, 0, {} };
	dhcpv6_build(session, &measure, uclass, ulen);
	io_buffer* iobuf = transfer_alloc_buffer(&session->xfer, measure.len);
	if (!iobuf) {
		free(user_class);
		return ERR(ENOMEM);
	}
	// The buffer is extended by the measured length up front, so the second pass has to fill
	// exactly that much.
	dhcpv6_writer w = { static_cast<uint8_t*>(io_buffer_put(iobuf, measure.len)), 0, {} };
	dhcpv6_build(session, &w, uclass, ulen);
	free(user_class);
	return transfer_deliver(&session->xfer, iobuf, &transfer_metadata_empty);
}

// Once the timer gives up, the job ends with the session's last recorded error. Otherwise the
// timer is restarted before sending, and the result of the send is ignored: a message that could
// not go out is tried again at the next expiry.
void dhcpv6_timer_expired(retry_timer* timer, int fail) {
	dhcpv6_session* session = container_of(timer, dhcpv6_session, timer);
	if (fail) {
		dhcpv6_finished(session, session->rc);
		return;
	}
	retry_timer_start(&session->timer);
	dhcpv6_tx(session);
}

// ---------------------------------------------------------------------
// Receive

// The failures of one reply; recorded as the session's last failure.
int dhcpv6_rx_checked(dhcpv6_session* session, const uint8_t* data, size_t len) {
	// Failures up to the type check return without touching session->rc, so stray datagrams do not
	// hide the real cause. From the status code on they are recorded. In either case the timer
	// keeps running and a later reply can still succeed.
	const dhcpv6_session_state* state = session->state;
	if (len < 4)
		return ERR(EINVAL, 1);
	uint32_t header;
	memcpy(&header, data, sizeof(header));
	header = ntohl(header);
	// A reply for another exchange, perhaps forged.
	if ((header & 0xffffff) != (session->xid & 0xffffff))
		return ERR(EINVAL, 3);
	dhcpv6_option_list options = { data + 4, len - 4 };
	int rc = dhcpv6_check_duid(&options, DHCPV6_CLIENT_ID, session->client_duid, DHCPV6_CLIENT_DUID_LEN);
	if (rc != 0)
		return rc;
	// Known only once an Advertise was accepted; from then on a Reply from another server is
	// turned away.
	if (session->server_duid) {
		rc = dhcpv6_check_duid(&options, DHCPV6_SERVER_ID, session->server_duid, session->server_duid_len);
		if (rc != 0)
			return rc;
	}
	// For example a second Advertise that arrives while the Reply is awaited.
	if ((header >> 24) != state->rx_type)
		return ERR(ENOTTY);
	if ((rc = dhcpv6_status_code(&options)) != 0) {
		session->rc = rc;
		return rc;
	}

	// Worked on as a copy and stored only after all checks, so a rejected reply leaves the
	// session's lease as it was.
	in6_addr lease = session->lease;
	if (state->flags & DHCPV6_RX_RECORD_IAADDR) {
		size_t ia_len;
		const uint8_t* ia = dhcpv6_option(&options, DHCPV6_IA_NA, &ia_len);
		if (!ia)
			rc = ERR(ENOENT, 4);
		else if (ia_len < 12)
			rc = ERR(EINVAL, 4);
		uint32_t iaid = 0;
		if (ia && ia_len >= 4) {
			memcpy(&iaid, ia, sizeof(iaid));
			if (!rc && ntohl(iaid) != session->iaid)
				rc = ERR(EINVAL, 5);
		}
		// The nested options start after IAID, T1 and T2. After an error the list is empty, which
		// avoids arithmetic on a missing option or a length below 12.
		dhcpv6_option_list ia_options = { rc ? nullptr : ia + 12, rc ? 0 : ia_len - 12 };
		if (!rc)
			rc = dhcpv6_status_code(&ia_options);
		size_t address_len = 0;
		const uint8_t* address = rc ? nullptr : dhcpv6_option(&ia_options, DHCPV6_IAADDR, &address_len);
		if (!rc && !address)
			rc = ERR(ENOENT, 6);
		else if (!rc && address_len < 24)
			rc = ERR(EINVAL, 6);
		if (!rc) {
			dhcpv6_option_list address_options = { address + 24, address_len - 24 };
			rc = dhcpv6_status_code(&address_options);
		}
		if (!rc) {
			memcpy(&lease, address, sizeof(lease));
			// A group, loopback or link-local lease would become our
			// source address, or displace the link's own.
			if (!ipv6_is_assignable(&lease))
				rc = ERR(EINVAL, 9);
		}
		if (rc) {
			session->rc = rc;
			return rc;
		}
	}

	if (state->flags & DHCPV6_RX_RECORD_SERVER_ID) {
		size_t duid_len;
		const uint8_t* duid = dhcpv6_option(&options, DHCPV6_SERVER_ID, &duid_len);
		// Accepts 1 to 130 bytes.
		if (!duid || !duid_len || duid_len > DHCPV6_MAX_DUID_LEN) {
			session->rc = ERR(EINVAL, 7);
			return session->rc;
		}
		// The option points into the receive buffer, which does not outlive this call. Allocating
		// before the old DUID is freed keeps the session intact when memory runs out.
		auto* copy = static_cast<uint8_t*>(malloc(duid_len));
		if (!copy) {
			session->rc = ERR(ENOMEM);
			return session->rc;
		}
		memcpy(copy, duid, duid_len);
		free(session->server_duid);
		session->server_duid = copy;
		session->server_duid_len = duid_len;
	}
	session->lease = lease;

	// With the server and lease stored, the next state's message can be built from the session
	// alone.
	if (state->next) {
		dhcpv6_set_state(session, state->next);
		return 0;
	}
	rc = dhcpv6_register(session, &options);
	dhcpv6_finished(session, rc);
	return rc;
}

// Frees the buffer on every path and does not touch the session after the check, which may have
// finished it.
int dhcpv6_rx(dhcpv6_session* session, io_buffer* iobuf, const transfer_metadata*) {
	int rc = dhcpv6_rx_checked(session, static_cast<const uint8_t*>(iobuf->data), io_buffer_length(iobuf));
	io_buffer_free(iobuf);
	return rc;
}

constexpr interface_operation dhcpv6_job_op[] = {
	INTF_OP(interface_close, dhcpv6_session, dhcpv6_finished),
};
constexpr interface_descriptor dhcpv6_job_desc = INTF_DESC(dhcpv6_session, job, dhcpv6_job_op);

constexpr interface_operation dhcpv6_xfer_op[] = {
	INTF_OP(transfer_deliver, dhcpv6_session, dhcpv6_rx),
};
constexpr interface_descriptor dhcpv6_xfer_desc = INTF_DESC(dhcpv6_session, xfer, dhcpv6_xfer_op);

} // namespace

const uint8_t* dhcpv6_option(const dhcpv6_option_list* options, uint16_t code, size_t* len) {
	size_t pos = 0;
	// pos never passes the end of the list, so the subtraction cannot wrap. Fewer than 4 bytes
	// left over are ignored, and *len is set only on a match.
	while (options->len - pos >= sizeof(dhcpv6_option_header)) {
		dhcpv6_option_header header;
		memcpy(&header, options->data + pos, sizeof(header));
		size_t option_len = ntohs(header.len);
		pos += sizeof(header);
		if (option_len > options->len - pos)
			return nullptr;
		if (ntohs(header.code) == code) {
			*len = option_len;
			return options->data + pos;
		}
		pos += option_len;
	}
	return nullptr;
}

int dhcpv6_status_code(const dhcpv6_option_list* options) {
	size_t len;
	const uint8_t* status = dhcpv6_option(options, DHCPV6_STATUS_CODE, &len);
	if (!status)
		return 0;
	if (len < 2)
		return ERR(EINVAL, 2);
	unsigned int code = static_cast<unsigned int>(status[0] << 8 | status[1]);
	// Keeps only the low four bits as detail, so status 18 reads like status 2; any nonzero status
	// is still an error.
	return code ? ERR(EPROTO, code & 0x0f) : 0;
}

int dhcpv6_check_duid(const dhcpv6_option_list* options, uint16_t code, const void* duid, size_t len) {
	size_t option_len;
	const uint8_t* option = dhcpv6_option(options, code, &option_len);
	if (!option)
		return ERR(ENOENT, 8);
	if (option_len != len || memcmp(option, duid, len) != 0)
		return ERR(EINVAL, 8);
	return 0;
}

// On failure the caller's job is never plugged in and learns of the error from the return value
// alone.
int dhcpv6_start(object_interface* job, net_device* netdev, bool stateful) {
	auto* session = static_cast<dhcpv6_session*>(malloc_zeroed(sizeof(dhcpv6_session)));
	if (!session)
		return ERR(ENOMEM);
	session->refcnt = refcount REFCOUNT_INIT(dhcpv6_free);
	interface_init(&session->job, &dhcpv6_job_desc, &session->refcnt);
	interface_init(&session->xfer, &dhcpv6_xfer_desc, &session->refcnt);
	retry_timer_init(&session->timer, dhcpv6_timer_expired, &session->refcnt);
	session->netdev = netdev_get(netdev);
	// Unpredictable, like every id a forged reply would have to echo.
	session->xid = net_random() & 0xffffff;
	session->start = timer_ticks();

	int rc;
	const setting* uuid_setting = setting_find_by_name("uuid");
	// The DUID is a 2-byte type followed by the 16-byte UUID, which fills the 18 bytes of
	// client_duid.
	put16(session->client_duid, DHCPV6_DUID_UUID);
	if (!uuid_setting) {
		rc = ERR(ENOENT, 9);
	} else {
		rc = settings_fetch_uuid(nullptr, uuid_setting, session->client_duid + 2);
		if (rc >= 0)
			rc = 0;
	}
	if (rc == 0) {
		// Derived from the link-layer address, so the same device presents the same IAID in each
		// session.
		session->iaid = crc32_reflected_update(0, netdev->ll_addr, netdev->ll_protocol->ll_addr_len);
		// Arms the timer before the socket is open; if opening fails, dhcpv6_finished stops it
		// again.
		dhcpv6_set_state(session, stateful ? &dhcpv6_solicit : &dhcpv6_information_request);
		socket_address local = {};
		local.family = SA_FAMILY_IPV6;
		local.port = htons(DHCPV6_CLIENT_PORT);
		socket_address peer = {};
		peer.family = SA_FAMILY_IPV6;
		peer.port = htons(DHCPV6_SERVER_PORT);
		// The group ff02::1:2 has link scope and exists on every link, so the device index has to
		// say which one is meant.
		peer.scope = static_cast<uint16_t>(netdev->index);
		static constexpr uint8_t all_servers[16] = { 0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2 };
		memcpy(peer.address.ipv6, all_servers, sizeof(all_servers));
		rc = transfer_open_socket(&session->xfer, SOCKET_DATAGRAM, &peer, &local);
	}
	if (rc == 0)
		interface_plug_both(&session->job, job);
	else
		dhcpv6_finished(session, rc);
	ref_put(session);
	return rc;
}

} // namespace nimb
