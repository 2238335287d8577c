// XenStore requests over the shared interface page: a request is written
// whole into the request ring, the store is signalled through its event
// channel, and the reply is read back from the response ring.
//
// Every wait (ring space, the event, each part of the reply) gives up after
// XENSTORE_WAIT_TICKS with ETIMEDOUT.  A request that would not fit the
// 1024-byte ring is refused (EMSGSIZE), since the producer index is
// published only once the whole request is in.  A reply that claims more
// than XenStore's 4096-byte payload limit, or a response producer more than
// a ring ahead of the consumer, is a protocol error (EPROTO).
#include <stdarg.h>

#include "core/errno.h"
#include "core/format.h"
#include "core/heap.h"
#include "core/string.h"
#include "core/timer.h"
#include "core/util.h"
#include "drivers/bus/io.h"
#include "drivers/net/xen/xen.h"

namespace nimb {

FILE_NUMBER(FILENO_xenstore);

namespace {

constexpr unsigned int KEY_COMPONENTS_MAX = 8;

constinit uint32_t request_counter = 0;

struct key_path {
	const char* parts[KEY_COMPONENTS_MAX];
	unsigned int count;
};

int collect(key_path* key, va_list args) {
	key->count = 0;
	for (const char* part = va_arg(args, const char*); part; part = va_arg(args, const char*)) {
		if (key->count == KEY_COMPONENTS_MAX)
			return ERR(EINVAL, 1);
		key->parts[key->count++] = part;
	}
	return 0;
}

uint32_t load32(const uint8_t* intf, size_t offset) {
	return *reinterpret_cast<const volatile uint32_t*>(intf + offset);
}
void store32(uint8_t* intf, size_t offset, uint32_t value) {
	*reinterpret_cast<volatile uint32_t*>(intf + offset) = value;
}

// The request under construction: bytes go to the ring at the private
// producer; the shared one moves once all are in.
struct writer {
	uint8_t* intf;
	uint32_t prod;
};

void put_bytes(writer* w, const void* data, size_t length) {
	const auto* bytes = static_cast<const uint8_t*>(data);
	for (size_t i = 0; i < length; i++)
		w->intf[XENSTORE_REQ + (w->prod++ % XENSTORE_RING_SIZE)] = bytes[i];
}

void put32(writer* w, uint32_t value) {
	uint8_t b[4] = { static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
		static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24) };
	put_bytes(w, b, 4);
}

bool timed_out(uint64_t start) { return timer_ticks() - start > XENSTORE_WAIT_TICKS; }

// Atomically takes the port's pending bit; true when it was set.
bool take_event(xen_hv* hv) {
	auto* word = reinterpret_cast<uint64_t*>(hv->shared_info + XEN_SHARED_INFO_PENDING) + hv->store.port / 64;
	uint64_t bit = uint64_t{1} << (hv->store.port % 64);
	return (__atomic_fetch_and(word, ~bit, __ATOMIC_SEQ_CST) & bit) != 0;
}

// Reads `length` reply bytes, waiting while the response ring is empty.
int read_reply(xen_hv* hv, uint8_t* out, size_t length, uint64_t start) {
	uint8_t* intf = hv->store.intf;
	size_t done = 0;
	while (done < length) {
		uint32_t cons = load32(intf, XENSTORE_RSP_CONS);
		uint32_t prod = load32(intf, XENSTORE_RSP_PROD);
		rmb();
		uint32_t avail = prod - cons;
		if (avail > XENSTORE_RING_SIZE)
			return ERR(EPROTO, 1);
		if (avail == 0) {
			if (timed_out(start))
				return ERR(ETIMEDOUT, 3);
			cpu_halt();
			continue;
		}
		while (avail && done < length) {
			out[done++] = intf[XENSTORE_RSP + (cons++ % XENSTORE_RING_SIZE)];
			avail--;
		}
		mb();
		store32(intf, XENSTORE_RSP_CONS, cons);
		mb();
	}
	return 0;
}

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// One request and its reply; the reply's payload (NUL-terminated) goes to
// the caller when it asks, else it is freed.
int xenstore_exchange(xen_hv* hv, uint32_t type, const key_path* key, const void* value, size_t value_len,
	char** reply, size_t* reply_len) {
	size_t payload = value_len;
	for (unsigned int i = 0; i < key->count; i++)
		payload += strlen(key->parts[i]) + 1;
	if (XENSTORE_HEADER + payload > XENSTORE_RING_SIZE)
		return ERR(EMSGSIZE, 1);
	uint32_t id = ++request_counter;
	uint8_t* intf = hv->store.intf;
	uint64_t start = timer_ticks();

	// Room for the whole request.
	for (;;) {
		uint32_t used = load32(intf, XENSTORE_REQ_PROD) - load32(intf, XENSTORE_REQ_CONS);
		if (used <= XENSTORE_RING_SIZE && XENSTORE_RING_SIZE - used >= XENSTORE_HEADER + payload)
			break;
		if (timed_out(start))
			return ERR(ETIMEDOUT, 1);
		cpu_halt();
	}
	writer w = { intf, load32(intf, XENSTORE_REQ_PROD) };
	put32(&w, type);
	put32(&w, id);
	put32(&w, 0);
	put32(&w, static_cast<uint32_t>(payload));
	for (unsigned int i = 0; i < key->count; i++) {
		if (i)
			put_bytes(&w, "/", 1);
		put_bytes(&w, key->parts[i], strlen(key->parts[i]));
	}
	put_bytes(&w, "", 1);
	put_bytes(&w, value, value_len);
	mb();
	store32(intf, XENSTORE_REQ_PROD, w.prod);
	mb();

	alignas(8) uint8_t send[8] = {};
	memcpy(send, &hv->store.port, 4);
	int64_t xrc = xen_event_channel_op(hv, XEN_EVTCHN_SEND, send);
	if (xrc < 0)
		return XENRC(xrc);

	start = timer_ticks();
	while (!take_event(hv)) {
		if (timed_out(start))
			return ERR(ETIMEDOUT, 2);
		cpu_halt();
	}

	uint8_t header[XENSTORE_HEADER];
	int rc = read_reply(hv, header, sizeof(header), start);
	if (rc != 0)
		return rc;
	uint32_t length = le32(header + 12);
	if (length > XENSTORE_PAYLOAD_MAX)
		return ERR(EPROTO, 2);
	auto* buffer = static_cast<char*>(malloc_zeroed(length + 1));
	if (!buffer) {
		// The reply is read all the same, so the next one starts in step.
		uint8_t sink[64];
		for (uint32_t left = length; left && rc == 0; left -= min<uint32_t>(left, sizeof(sink)))
			rc = read_reply(hv, sink, min<uint32_t>(left, sizeof(sink)), start);
		return rc != 0 ? rc : ERR(ENOMEM, 1);
	}
	rc = read_reply(hv, reinterpret_cast<uint8_t*>(buffer), length, start);
	if (rc == 0 && le32(header + 4) != id)
		rc = ERR(EPROTO, 3);
	if (rc == 0 && le32(header) == XENSTORE_ERROR)
		rc = ERR(EIO, 1);
	if (rc != 0 || !reply) {
		free(buffer);
		return rc;
	}
	*reply = buffer;
	if (reply_len)
		*reply_len = length;
	return 0;
}

} // namespace

int xenstore_get_string(xen_hv* hv, char** value, ...) {
	key_path key;
	va_list args;
	va_start(args, value);
	int rc = collect(&key, args);
	va_end(args);
	return rc != 0 ? rc : xenstore_exchange(hv, XENSTORE_READ, &key, nullptr, 0, value, nullptr);
}

int xenstore_get_number(xen_hv* hv, uint64_t* value, ...) {
	key_path key;
	va_list args;
	va_start(args, value);
	int rc = collect(&key, args);
	va_end(args);
	char* text = nullptr;
	if (rc == 0)
		rc = xenstore_exchange(hv, XENSTORE_READ, &key, nullptr, 0, &text, nullptr);
	if (rc != 0)
		return rc;
	// Unsigned decimal, nothing else; one that overflows is refused too.
	uint64_t number = 0;
	const char* p = text;
	for (; *p >= '0' && *p <= '9'; p++) {
		unsigned int digit = static_cast<unsigned int>(*p - '0');
		if (number > (~uint64_t{0} - digit) / 10) {
			rc = ERR(EINVAL, 3);
			break;
		}
		number = number * 10 + digit;
	}
	if (rc == 0 && (p == text || *p))
		rc = ERR(EINVAL, 2);
	free(text);
	if (rc == 0)
		*value = number;
	return rc;
}

int xenstore_put_number(xen_hv* hv, uint64_t value, ...) {
	key_path key;
	va_list args;
	va_start(args, value);
	int rc = collect(&key, args);
	va_end(args);
	if (rc != 0)
		return rc;
	char text[21];
	int len = snprintf(text, sizeof(text), "%lld", static_cast<long long>(value));
	return xenstore_exchange(hv, XENSTORE_WRITE, &key, text, static_cast<size_t>(len), nullptr, nullptr);
}

int xenstore_delete(xen_hv* hv, ...) {
	key_path key;
	va_list args;
	va_start(args, hv);
	int rc = collect(&key, args);
	va_end(args);
	return rc != 0 ? rc : xenstore_exchange(hv, XENSTORE_RM, &key, nullptr, 0, nullptr, nullptr);
}

int xenstore_list(xen_hv* hv, char** list, size_t* length, ...) {
	key_path key;
	va_list args;
	va_start(args, length);
	int rc = collect(&key, args);
	va_end(args);
	return rc != 0 ? rc : xenstore_exchange(hv, XENSTORE_DIRECTORY, &key, nullptr, 0, list, length);
}

} // namespace nimb
