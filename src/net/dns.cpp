/*
 * Resolves host names to addresses by asking DNS servers over a datagram socket, and converts
 * names between text and wire form. A request has one question open at a time: it is built in the
 * request's own buffer, sent, repeated by a timer and matched against replies. A reply finishes
 * the request, leads on to an alias or moves it to the next record type or search suffix. The
 * server addresses and the search list are shared and get replaced when settings are applied, so a
 * request keeps its own copy of the list and picks servers by a running number.
 */
#include "core/features.h"
#include "net/dns.h"

#include "core/errno.h"
#include "core/heap.h"
#include "core/iobuf.h"
#include "core/job.h"
#include "core/open.h"
#include "core/refcount.h"
#include "core/resolv.h"
#include "core/retry.h"
#include "core/settings.h"
#include "core/socket.h"
#include "core/string.h"
#include "core/xfer.h"
#include "crypto/random.h"
#include "net/byteorder.h"

namespace nimb {

FILE_NUMBER(FILENO_dns);

FEATURE("DNS", FEATURE_KEY_DNS, DHCP_FEATURE_KEY_DNS, DHCP_OWN_FEATURE_DNS);

namespace {

// Both cases end in ENXIO; these numbers tell a name without an address from a missing server.
enum : uint32_t {
	UNIQ_NO_ANSWER = 1,
	UNIQ_NO_SERVER = 2,
};

// Walks the labels of a name, following compression pointers.  Each
// pointer must lead below the previous one's target (so no walk can loop),
// every label must lie inside the buffer, and the text may not outgrow a
// legal name.
struct name_walk {
	const uint8_t* p;
	size_t len;
	size_t offset;
	size_t floor;
	size_t total;
};

// The floor starts at the name itself, so even the first pointer must lead to earlier bytes.
name_walk walk_start(const dns_name* name) {
	return { static_cast<const uint8_t*>(name->data), name->len, name->offset, name->offset, 0 };
}

// The next label's length (0 at the end) with its bytes at *label, or EINVAL.
int walk_next(name_walk* w, const uint8_t** label) {
	for (;;) {
		if (w->offset >= w->len)
			return ERR(EINVAL);
		uint8_t b = w->p[w->offset];
		if ((b & 0xc0) == 0xc0) {
			if (w->offset + 2 > w->len)
				return ERR(EINVAL);
			// The low six bits and the next byte form the target: 0xc0 0x0c leads to offset 12,
			// just behind the header.
			size_t target = static_cast<size_t>(b & 0x3f) << 8 | w->p[w->offset + 1];
			if (target >= w->floor)
				return ERR(EINVAL);
			w->offset = w->floor = target;
			continue;
		}
		// 64 to 191: reserved label kinds.
		if (b & 0xc0)
			return ERR(EINVAL);
		if (w->offset + 1 + b > w->len)
			return ERR(EINVAL);
		w->total += 1u + b;
		if (w->total + 1 > DNS_MAX_NAME)
			return ERR(EINVAL);
		*label = w->p + w->offset + 1;
		w->offset += 1u + b;
		return b;
	}
}

// The offset just behind a name in place (pointers not followed), or EINVAL.
int skip_name(const uint8_t* p, size_t len, size_t offset) {
	for (size_t count = 0; count < DNS_MAX_NAME; count++) {
		if (offset >= len)
			return ERR(EINVAL);
		uint8_t b = p[offset];
		// A pointer closes the name in place: 1 a 0xc0 0x0c at offset 30 ends at 34, wherever the
		// pointer leads.
		if ((b & 0xc0) == 0xc0)
			return offset + 2 <= len ? static_cast<int>(offset + 2) : ERR(EINVAL);
		if (b & 0xc0)
			return ERR(EINVAL);
		offset += 1u + b;
		if (b == 0)
			return offset <= len ? static_cast<int>(offset) : ERR(EINVAL);
	}
	return ERR(EINVAL);
}

uint8_t lower(uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + 32) : c; }

} // namespace

// Returns the full encoded length even when the target is too small or has no data, so one call
// can measure and a second one write. The text "ab.c" becomes 2 a b 1 c 0, which is 6 bytes.
int dns_encode_name(const char* text, dns_name* name) {
	auto* out = static_cast<uint8_t*>(const_cast<void*>(name->data));
	size_t room = name->len > name->offset ? name->len - name->offset : 0;
	if (out)
		out += name->offset;
	else
		room = 0;
	size_t n = 0;
	auto emit = [&](uint8_t b) {
		if (n < room)
			out[n] = b;
		n++;
	};
	if (text[0] == '.' && text[1] == '\0') {
		emit(0);
		return 1;
	}
	const char* p = text;
	for (;;) {
		const char* end = p;
		while (*end && *end != '.')
			end++;
		size_t label = static_cast<size_t>(end - p);
		if (label == 0) {
			// Only one trailing dot, after at least one label.
			if (*end == '\0' && p != text)
				break;
			return ERR(EINVAL);
		}
		// The top two bits of a length byte mark pointers and reserved kinds, which leaves 63 as
		// the longest label.
		if (label > 63)
			return ERR(EINVAL);
		emit(static_cast<uint8_t>(label));
		for (const char* c = p; c < end; c++)
			emit(static_cast<uint8_t>(*c));
		if (*end == '\0')
			break;
		p = end + 1;
	}
	// The texts "ab" and "ab." both end here and get the same encoding.
	emit(0);
	return static_cast<int>(n);
}

// Returns the text's length without its closing zero, also when buf is too short and the text is
// cut. The root name gives an empty text and 0.
int dns_decode_name(const dns_name* name, char* buf, size_t len) {
	name_walk w = walk_start(name);
	size_t n = 0;
	const uint8_t* label;
	int rc;
	while ((rc = walk_next(&w, &label)) > 0) {
		if (n) {
			if (n < len)
				buf[n] = '.';
			n++;
		}
		for (int i = 0; i < rc; i++, n++) {
			if (n < len)
				buf[n] = static_cast<char>(label[i]);
		}
	}
	if (rc < 0)
		return rc;
	if (len)
		buf[n < len ? n : len - 1] = '\0';
	return static_cast<int>(n);
}

// Comparing label by label makes a compressed name equal to its plain form, and letter case does
// not count. Different names give ENOENT and malformed ones EINVAL; dns_reply skips a record on
// the first and gives up the reply on the second.
int dns_compare(const dns_name* a, const dns_name* b) {
	name_walk wa = walk_start(a);
	name_walk wb = walk_start(b);
	for (;;) {
		const uint8_t* la;
		const uint8_t* lb;
		int na = walk_next(&wa, &la);
		if (na < 0)
			return na;
		int nb = walk_next(&wb, &lb);
		if (nb < 0)
			return nb;
		if (na != nb)
			return ERR(ENOENT);
		if (na == 0)
			return 0;
		for (int i = 0; i < na; i++) {
			if (lower(la[i]) != lower(lb[i]))
				return ERR(ENOENT);
		}
	}
}

// Writes the name out without pointers, so the copy no longer depends on the source's buffer. The
// result may be larger than the room in the target, which the caller has to check.
int dns_copy_name(const dns_name* source, dns_name* target) {
	auto* out = static_cast<uint8_t*>(const_cast<void*>(target->data));
	size_t room = out && target->len > target->offset ? target->len - target->offset : 0;
	if (out)
		out += target->offset;
	name_walk w = walk_start(source);
	size_t n = 0;
	const uint8_t* label;
	int rc;
	do {
		rc = walk_next(&w, &label);
		if (rc < 0)
			return rc;
		if (n < room)
			out[n] = static_cast<uint8_t>(rc);
		n++;
		for (int i = 0; i < rc; i++, n++) {
			if (n < room)
				out[n] = label[i];
		}
	} while (rc > 0);
	return static_cast<int>(n);
}

// The list 1 a 0 1 b 0 becomes "a b" and returns 3; as in dns_decode_name, the count goes on past
// len.
int dns_format_search_list(const setting_type*, const void* raw, size_t raw_len, char* buf, size_t len) {
	size_t n = 0;
	size_t offset = 0;
	while (offset < raw_len) {
		dns_name name = { raw, offset, raw_len };
		// The next name starts behind this one in place, while its text may come from elsewhere
		// through a pointer, so two walks are needed.
		int end = skip_name(static_cast<const uint8_t*>(raw), raw_len, offset);
		if (end < 0)
			return end;
		offset = static_cast<size_t>(end);
		int text = dns_decode_name(&name, nullptr, 0);
		if (text < 0)
			return text;
		if (text == 0)
			continue;
		if (n) {
			if (n < len)
				buf[n] = ' ';
			n++;
		}
		if (n < len)
			dns_decode_name(&name, buf + n, len - n);
		n += static_cast<size_t>(text);
	}
	if (len)
		buf[n < len ? n : len - 1] = '\0';
	return static_cast<int>(n);
}

namespace {

// Rebuilt by the applicator.
constinit uint8_t (*dns6_servers)[16] = nullptr;
constinit uint8_t (*dns4_servers)[4] = nullptr;
constinit unsigned int dns6_count = 0;
constinit unsigned int dns4_count = 0;
// Servers are numbered across both arrays, IPv6 first, so this must be the sum of the two counts.
constinit unsigned int dns_server_count = 0;
constinit uint8_t* dns_search = nullptr;
constinit size_t dns_search_len = 0;

struct dns_header {
	uint16_t id;
	uint16_t flags;
	uint16_t qdcount;
	uint16_t ancount;
	uint16_t nscount;
	uint16_t arcount;
};
// The name starts right behind the header, and the code below writes that offset as 12.
static_assert(sizeof(dns_header) == 12);

struct dns_request {
	refcount refcnt;
	object_interface resolv;
	object_interface socket;
	retry_timer timer;
	socket_address address;
	uint16_t qtype;
	struct {
		dns_header header;
		// Room for the longest name and two bytes each for type and class.
		uint8_t payload[DNS_MAX_NAME + 4];
	} buf;
	dns_name name;
	// Of the type/class pair, from the start of the packet.
	size_t question_end;
	size_t len;
	// The question name without its zero byte, where suffixes go.
	size_t base_len;
	dns_name search;
	// Grows past the number of servers; server_address brings it back into range.
	uint32_t server;
	// The first server asked with the current id.
	uint32_t first_server;
	// Counted over the whole request, so aliases that loop across several replies are stopped too.
	uint32_t cnames;
	// A copy, because dns_apply_settings can free the shared list while the request is still
	// running.
	uint8_t search_copy[];
};

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void put16(uint8_t* p, uint16_t v) {
	p[0] = static_cast<uint8_t>(v >> 8);
	p[1] = static_cast<uint8_t>(v);
}

uint8_t* packet(dns_request* req) { return reinterpret_cast<uint8_t*>(&req->buf); }

void dns_done(dns_request* req, int rc) {
	retry_timer_stop(&req->timer);
	interface_shutdown(&req->socket, rc);
	interface_shutdown(&req->resolv, rc);
}

// Skips empty names; leaves the offset at the end when none is left.
void search_skip_empty(dns_request* req) {
	auto* p = static_cast<const uint8_t*>(req->search.data);
	while (req->search.offset < req->search.len && p[req->search.offset] == 0)
		req->search.offset++;
}

// Puts the current suffix, or just a zero byte, behind the base name. For "www" (base_len 4) and
// the suffix "ab.c" (6 bytes), the suffix goes to offset 16, type and class to 22, and the packet
// is 26 bytes long.
int build_question(dns_request* req) {
	uint8_t* pkt = packet(req);
	dns_name target = { pkt, 12 + req->base_len, 12 + DNS_MAX_NAME };
	int len;
	if (req->search.offset < req->search.len) {
		len = dns_copy_name(&req->search, &target);
		if (len < 0)
			return len;
	} else {
		pkt[target.offset] = 0;
		len = 1;
	}
	size_t name_len = req->base_len + static_cast<size_t>(len);
	if (name_len > DNS_MAX_NAME)
		return ERR(EINVAL);
	req->name.len = 12 + name_len;
	req->question_end = 12 + name_len;
	put16(pkt + req->question_end, req->qtype);
	put16(pkt + req->question_end + 2, DNS_CLASS_IN);
	req->len = req->question_end + 4;
	// A new question needs a new id; until dns_send picks one, dns_reply turns every packet away.
	req->buf.header.id = 0;
	return 0;
}

void server_address(uint32_t index, socket_address* sa) {
	*sa = socket_address{};
	// Callers make sure there is at least one server. With two IPv6 servers and one IPv4 server,
	// index 4 becomes 1, the second IPv6 one, and index 2 is the IPv4 one.
	index %= dns_server_count;
	if (index < dns6_count) {
		sa->family = SA_FAMILY_IPV6;
		memcpy(sa->address.ipv6, dns6_servers[index], 16);
	} else {
		sa->family = SA_FAMILY_IPV4;
		memcpy(sa->address.ipv4, dns4_servers[index - dns6_count], 4);
	}
	sa->port = htons(DNS_PORT);
}

int dns_send(dns_request* req) {
	// The timer starts before anything can fail, so callers may ignore the result: its expiry
	// tries again or ends the request.
	retry_timer_start(&req->timer);
	if (!dns_server_count)
		return ERR(ENXIO, UNIQ_NO_SERVER);
	socket_address dest;
	server_address(req->server, &dest);
	if (!req->buf.header.id) {
		// 0 marks a question not yet sent.
		uint16_t id;
		do
			id = static_cast<uint16_t>(net_random());
		while (!id);
		// No byte swapping is needed, as dns_reply compares the same two raw bytes.
		req->buf.header.id = id;
		req->first_server = req->server;
	}
	transfer_metadata meta = {};
	meta.dest = &dest;
	return transfer_deliver_bytes_meta(&req->socket, &req->buf, req->len, &meta);
}

void dns_timer_expired(retry_timer* timer, int fail) {
	auto* req = container_of(timer, dns_request, timer);
	if (fail) {
		dns_done(req, ERR(ETIMEDOUT));
		return;
	}
	// The first expiry finds no id and just sends the question. Later ones turn to the next server
	// but keep the id, so a late answer from an earlier server still counts.
	if (req->buf.header.id)
		req->server++;
	dns_send(req);
}

// Only a server this id went to, from port 53, may answer.
bool from_asked_server(dns_request* req, const socket_address* src) {
	if (!src || !dns_server_count || src->port != htons(DNS_PORT))
		return false;
	// With first_server 1 and server 2, two servers have seen this id: numbers 1 and 2. The cap
	// keeps a long series of retries from checking the same server twice.
	uint32_t asked = req->server - req->first_server + 1;
	if (asked > dns_server_count)
		asked = dns_server_count;
	for (uint32_t i = 0; i < asked; i++) {
		socket_address sa;
		server_address(req->first_server + i, &sa);
		if (sa.family != src->family)
			continue;
		size_t n = sa.family == SA_FAMILY_IPV6 ? 16 : 4;
		if (memcmp(sa.address.bytes, src->address.bytes, n) == 0)
			return true;
	}
	return false;
}

// The next question after a reply without an address.
void dns_next_question(dns_request* req, uint16_t asked) {
	retry_timer_stop(&req->timer);
	switch (asked) {
	case DNS_TYPE_AAAA:
		req->qtype = DNS_TYPE_A;
		break;
	case DNS_TYPE_A:
		req->qtype = DNS_TYPE_CNAME;
		break;
	default:
		if (req->search.offset >= req->search.len) {
			dns_done(req, ERR(ENXIO, UNIQ_NO_ANSWER));
			return;
		}
		// An error from skip_name turns into a huge offset here, which the check below takes as
		// the end of the list.
		req->search.offset = static_cast<size_t>(
			skip_name(static_cast<const uint8_t*>(req->search.data), req->search.len, req->search.offset));
		search_skip_empty(req);
		if (req->search.offset >= req->search.len) {
			dns_done(req, ERR(ENXIO, UNIQ_NO_ANSWER));
			return;
		}
		req->qtype = dns6_count ? DNS_TYPE_AAAA : DNS_TYPE_A;
		break;
	}
	int rc = build_question(req);
	if (rc != 0) {
		dns_done(req, rc);
		return;
	}
	dns_send(req);
}

int dns_reply(dns_request* req, const uint8_t* p, size_t len, const transfer_metadata* meta) {
	// A packet refused by these first checks changes nothing: the timer runs on and the real reply
	// can still arrive.
	if (len < 12 || !req->buf.header.id || memcmp(p, &req->buf.header.id, 2) != 0 || get16(p + 4) != 1)
		return ERR(EINVAL);
	// Only a response answers; a query carrying our id is no reply.
	uint16_t flags = get16(p + 2);
	if (!(flags & DNS_FLAG_RESPONSE))
		return ERR(EINVAL);
	if (!from_asked_server(req, meta ? meta->src : nullptr))
		return ERR(EINVAL);
	// The question must be ours, echoed.
	dns_name question = { p, 12, len };
	int rc = dns_compare(&question, &req->name);
	if (rc != 0)
		return ERR(EINVAL);
	int off = skip_name(p, len, 12);
	if (off < 0 || static_cast<size_t>(off) + 4 > len)
		return ERR(EINVAL);
	if (memcmp(p + off, packet(req) + req->question_end, 4) != 0)
		return ERR(EINVAL);
	size_t first = static_cast<size_t>(off) + 4;
	uint16_t asked = req->qtype;
	bool followed = false;
	// A server reporting an error gives no usable answer, whatever
	// records it carries: the next question is asked.
	unsigned int count = (flags & DNS_FLAG_RCODE) ? 0 : get16(p + 6);
// After an alias the records are read again from the first one, because those of the new name may
// stand ahead of the CNAME record.
restart:
	size_t at = first;
	for (unsigned int i = 0; i < count; i++) {
		int end = skip_name(p, len, at);
		if (end < 0 || static_cast<size_t>(end) + 10 > len)
			return ERR(EINVAL);
		const uint8_t* fixed = p + end;
		size_t rdlen = get16(fixed + 8);
		size_t rdata = static_cast<size_t>(end) + 10;
		if (rdata + rdlen > len)
			return ERR(EINVAL);
		dns_name rname = { p, at, len };
		// Moved on before the tests below, so that each continue goes to the next record.
		at = rdata + rdlen;
		rc = dns_compare(&rname, &req->name);
		if (rc == ERR(ENOENT))
			continue;
		if (rc != 0)
			return rc;
		// Records of another class answer nothing asked here.
		if (get16(fixed + 2) != DNS_CLASS_IN)
			continue;
		uint16_t type = get16(fixed);
		if (type == DNS_TYPE_CNAME) {
			if (++req->cnames > DNS_MAX_CNAME) {
				dns_done(req, ERR(ELOOP));
				return ERR(ELOOP);
			}
			// The name must lie within its record, but its pointers may lead to earlier parts of
			// the packet.
			dns_name target = { p, rdata, rdata + rdlen };
			dns_name into = { packet(req), 12, 12 + DNS_MAX_NAME };
			int n = dns_copy_name(&target, &into);
			if (n < 0 || static_cast<size_t>(n) > DNS_MAX_NAME) {
				rc = n < 0 ? n : ERR(EINVAL);
				dns_done(req, rc);
				return rc;
			}
			req->base_len = static_cast<size_t>(n) - 1;
			// The alias is a complete name, so the remaining suffixes no longer apply.
			req->search.offset = req->search.len;
			req->qtype = dns6_count ? DNS_TYPE_AAAA : DNS_TYPE_A;
			rc = build_question(req);
			if (rc != 0) {
				dns_done(req, rc);
				return rc;
			}
			followed = true;
			goto restart;
		}
		if (type == DNS_TYPE_AAAA || type == DNS_TYPE_A) {
			size_t need = type == DNS_TYPE_AAAA ? 16 : 4;
			if (rdlen < need)
				return ERR(EINVAL);
			// Only family and address are replaced; the port that the caller passed to dns_resolve
			// stays as it was.
			req->address.family = type == DNS_TYPE_AAAA ? SA_FAMILY_IPV6 : SA_FAMILY_IPV4;
			memset(req->address.address.bytes, 0, sizeof(req->address.address.bytes));
			memcpy(req->address.address.bytes, p + rdata, need);
			// The address must be handed over first, as dns_done shuts this interface down.
			resolution_done(&req->resolv, &req->address);
			dns_done(req, 0);
			return 0;
		}
	}
	// An alias found through a CNAME question still needs its address
	// asked; other questions move on from the (rebuilt) type.
	if (followed && asked == DNS_TYPE_CNAME) {
		retry_timer_stop(&req->timer);
		dns_send(req);
		return 0;
	}
	// When a AAAA question brings only an alias and there are IPv6 servers, the rebuilt type is
	// AAAA again, so the alias is asked for A next.
	dns_next_question(req, followed ? req->qtype : asked);
	return 0;
}

// Owns the buffer and frees it whatever the outcome; dns_reply copies what it needs from it.
int dns_socket_deliver(dns_request* req, io_buffer* iobuf, const transfer_metadata* meta) {
	// The request may end inside; keep it until the buffer is freed.
	ref_get(req);
	int rc = dns_reply(req, static_cast<const uint8_t*>(iobuf->data), io_buffer_length(iobuf), meta);
	io_buffer_free(iobuf);
	ref_put(req);
	return rc;
}

// A socket that closes without an error still leaves the name unresolved, so 0 must not pass as
// success.
void dns_socket_close(dns_request* req, int rc) { dns_done(req, rc ? rc : ERR(ECONNABORTED)); }

int dns_progress(dns_request* req, job_progress* progress) {
	int rc = dns_decode_name(&req->name, progress->message, sizeof(progress->message));
	if (rc < 0)
		progress->message[0] = '\0';
	return 0;
}

void dns_resolv_close(dns_request* req, int rc) { dns_done(req, rc); }

void dns_free(refcount* refcnt) { free(container_of(refcnt, dns_request, refcnt)); }

constexpr interface_operation dns_resolv_ops[] = {
	INTF_OP(job_query_progress, dns_request, dns_progress),
	INTF_OP(interface_close, dns_request, dns_resolv_close),
};
constexpr interface_descriptor dns_resolv_desc = INTF_DESC(dns_request, resolv, dns_resolv_ops);

constexpr interface_operation dns_socket_ops[] = {
	INTF_OP(transfer_deliver, dns_request, dns_socket_deliver),
	INTF_OP(interface_close, dns_request, dns_socket_close),
};
constexpr interface_descriptor dns_socket_desc = INTF_DESC(dns_request, socket, dns_socket_ops);

} // namespace

int dns_resolve(object_interface* resolv, const char* name, socket_address* sa) {
	if (!dns_server_count)
		return ERR(ENXIO, UNIQ_NO_SERVER);
	// A name with a dot, even a trailing one, is asked as it stands. One without a dot is asked
	// with each suffix, and bare only when the list has no names.
	size_t search_len = strchr(name, '.') ? 0 : dns_search_len;
	auto* req = static_cast<dns_request*>(malloc_zeroed(sizeof(dns_request) + search_len));
	if (!req)
		return ERR(ENOMEM);
	req->refcnt = refcount REFCOUNT_INIT(dns_free);
	interface_init(&req->resolv, &dns_resolv_desc, &req->refcnt);
	interface_init(&req->socket, &dns_socket_desc, &req->refcnt);
	retry_timer_init(&req->timer, dns_timer_expired, &req->refcnt);
	if (sa)
		req->address = *sa;
	if (search_len)
		memcpy(req->search_copy, dns_search, search_len);
	req->search = { req->search_copy, 0, search_len };
	search_skip_empty(req);
	req->qtype = dns6_count ? DNS_TYPE_AAAA : DNS_TYPE_A;
	req->buf.header.flags = htons(0x0100);
	req->buf.header.qdcount = htons(1);
	req->name = { &req->buf, 12, 12 };
	dns_name target = { &req->buf, 12, 12 + DNS_MAX_NAME };
	int rc = dns_encode_name(name, &target);
	// The encoder counts past its room, so a name that is too long shows up here although nothing
	// was written beyond the buffer.
	if (rc > static_cast<int>(DNS_MAX_NAME))
		rc = ERR(EINVAL);
	if (rc > 0) {
		// Dropping the zero byte lets build_question continue the name with a suffix.
		req->base_len = static_cast<size_t>(rc) - 1;
		rc = build_question(req);
	}
	if (rc == 0)
		rc = transfer_open_socket(&req->socket, SOCKET_DATAGRAM, nullptr, nullptr);
	if (rc == 0) {
		// The question is not sent from here but by dns_timer_expired, as soon as the timer runs.
		retry_timer_start_fixed(&req->timer, 0);
		// Connected only once nothing can fail any more, so on an error the caller gets just the
		// return value and no close on its interface.
		interface_plug_both(&req->resolv, resolv);
	} else {
		dns_done(req, rc);
	}
	// Gives up the creator's reference; a request that started lives on through its timer and
	// interfaces.
	ref_put(req);
	return rc < 0 ? rc : 0;
}

// Drops all the old values before reading the new ones, so a setting that has gone leaves its list
// empty. Missing settings are no error.
int dns_apply_settings() {
	free(dns6_servers);
	free(dns4_servers);
	free(dns_search);
	dns6_servers = nullptr;
	dns4_servers = nullptr;
	dns_search = nullptr;
	dns4_count = dns6_count = dns_server_count = 0;
	dns_search_len = 0;

	void* data = nullptr;
	const setting* s = setting_find_by_name("dns");
	int len = s ? settings_fetch_raw_copy(nullptr, s, &data) : -1;
	if (len > 0 && data) {
		// The fetched copy itself becomes the array and is freed by the next run. Bytes that do
		// not fill an address are not counted: a len of 10 gives 2 servers.
		dns4_servers = static_cast<uint8_t(*)[4]>(data);
		dns4_count = static_cast<unsigned int>(len) / 4;
	} else {
		free(data);
	}
	data = nullptr;
	s = setting_find_by_name("dns6");
	len = s ? settings_fetch_raw_copy(nullptr, s, &data) : -1;
	if (len > 0 && data) {
		dns6_servers = static_cast<uint8_t(*)[16]>(data);
		dns6_count = static_cast<unsigned int>(len) / 16;
	} else {
		free(data);
	}
	dns_server_count = dns4_count + dns6_count;

	data = nullptr;
	s = setting_find_by_name("dnssl");
	len = s ? settings_fetch_raw_copy(nullptr, s, &data) : -1;
	if (len > 0 && data) {
		dns_search = static_cast<uint8_t*>(data);
		dns_search_len = static_cast<size_t>(len);
		return 0;
	}
	free(data);
	char* domain = nullptr;
	s = setting_find_by_name("domain");
	if (s && settings_fetch_string_copy(nullptr, s, &domain) > 0 && domain) {
		// Without a search list the domain serves as its only entry. This first pass has no buffer
		// and just measures, so that the allocation fits exactly.
		dns_name probe = { nullptr, 0, 0 };
		int n = dns_encode_name(domain, &probe);
		if (n > 0 && static_cast<size_t>(n) <= DNS_MAX_NAME) {
			auto* buf = static_cast<uint8_t*>(malloc(static_cast<size_t>(n)));
			dns_name out = { buf, 0, static_cast<size_t>(n) };
			if (buf && dns_encode_name(domain, &out) == n) {
				dns_search = buf;
				dns_search_len = static_cast<size_t>(n);
			} else {
				free(buf);
			}
		}
	}
	free(domain);
	return 0;
}

TABLE_ENTRY(name_resolvers, RESOLVER_KEY_DNS) name_resolver dns_resolver = { "DNS", dns_resolve };
TABLE_ENTRY(settings_applicators, APPLICATOR_KEY_DNS) settings_applicator dns_applicator = { dns_apply_settings };

} // namespace nimb
