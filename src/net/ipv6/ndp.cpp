/*
 * Speaks neighbour discovery over ICMPv6 and turns router advertisements into settings. Incoming
 * messages get a length and code check, then their options pass through one bounded walker, which
 * calls handlers chosen from a table by message and option type; these fill the neighbour cache
 * and answer solicitations. The "ipv6" configurator sends router solicitations from a retry timer
 * until an advertisement arrives. That advertisement is copied into an "ndp" settings block with
 * one child per usable prefix, and DHCPv6 follows if the router's flags ask for it. Outgoing
 * messages share one builder that appends the device's link-layer address and starts the checksum.
 */
#include "net/ipv6/ndp.h"

#include "core/errno.h"
#include "core/format.h"
#include "core/heap.h"
#include "core/interface.h"
#include "core/retry.h"
#include "core/setting_types.h"
#include "core/settings.h"
#include "core/string.h"
#include "net/ipv6/dhcpv6.h"
#include "net/ipv6/icmpv6.h"

namespace nimb {

FILE_NUMBER(FILENO_ndp);

namespace {

// Room kept in front of each message for the headers lower layers prepend; the IPv6 header alone
// takes 40 of these bytes.
constexpr size_t NDP_HEADROOM = 104;
constexpr uint64_t IPV6CONF_MIN_TIMEOUT = 128;
constexpr uint64_t IPV6CONF_MAX_TIMEOUT = 3072;
constexpr uint64_t IPV6CONF_BLOCKED_TIMEOUT = 1024;
// Together with the blocked timeout this bounds the wait for a blocked link: 181 waits of 1024
// ticks, 185344 ticks in all, before the ordinary back-off takes over.
constexpr unsigned int IPV6CONF_MAX_DEFERRALS = 181;
// Prefixes one advertisement gives a link: more than any real network
// announces, few enough that rebuilding the routes stays cheap.
constexpr unsigned int NDP_MAX_PREFIXES = 16;

socket_address ndp_socket_address(net_device* netdev, const in6_addr* address) {
	socket_address sa = {};
	sa.family = SA_FAMILY_IPV6;
	// Link-local and multicast addresses mean nothing without a link, so the device's index goes
	// along as the scope id.
	sa.scope = static_cast<uint16_t>(netdev->index);
	sa_set_in6_addr(&sa, address);
	return sa;
}

// Asks who owns net_dest by multicasting to its solicited-node group, since its link-layer address
// is what is still unknown. A target ending in 12:3456 is asked for at ff02::1:ff12:3456. The
// option carries our own link-layer address, so that the owner can reply without asking back.
int ndp_tx_request(net_device* netdev, const network_protocol*, const void* net_dest, const void* net_source) {
	ndp_neighbour_header ns = {};
	ns.icmp.type = ICMPV6_NEIGHBOUR_SOLICITATION;
	memcpy(&ns.target, net_dest, sizeof(ns.target));
	in6_addr group, source;
	ipv6_solicited_node(&ns.target, &group);
	memcpy(&source, net_source, sizeof(source));
	socket_address st_dest = ndp_socket_address(netdev, &group);
	socket_address st_src = ndp_socket_address(netdev, &source);
	return ndp_tx_ll_addr(netdev, &st_src, &st_dest, &ns, sizeof(ns), NDP_OPTION_SOURCE_LL_ADDR);
}

// ---------------------------------------------------------------------
// Options

struct ndp_option_handler {
	uint8_t icmp_type;
	uint8_t option_type;
	// Acts on the first such option of a message only: one solicitation
	// gets one answer however many addresses it carries.
	bool once;
	int (*rx)(net_device* netdev, const socket_address* st_src, const uint8_t* message, size_t len,
		const uint8_t* option, size_t option_len);
};

// A link-layer address option must hold the device's address.
bool ndp_ll_option_fits(net_device* netdev, size_t option_len) {
	// The 2 extra bytes are the option's type and length. A 6-byte address needs 8 bytes, exactly
	// one option unit; a longer option passes and its tail is ignored.
	return option_len >= size_t{netdev->ll_protocol->ll_addr_len} + 2;
}

// An address no host has is never cached (nor answered).
int ndp_ll_option_check(net_device* netdev, const uint8_t* option) {
	return neighbour_ll_usable(netdev, option + 2) ? 0 : ERR(EINVAL, 13);
}

// Runs only for a solicitation that carries a source link-layer address option. A target that
// isn't ours returns 0 rather than an error, because other hosts' solicitations are normal
// traffic, and leaves the cache as it was.
int ndp_rx_neighbour_solicitation(net_device* netdev, const socket_address* st_src, const uint8_t* message, size_t,
	const uint8_t* option, size_t option_len) {
	if (!ndp_ll_option_fits(netdev, option_len))
		return ERR(EINVAL, 1);
	if (int rc = ndp_ll_option_check(netdev, option); rc != 0)
		return rc;
	ndp_neighbour_header ns;
	memcpy(&ns, message, sizeof(ns));
	if (!ipv6_has_address(netdev, &ns.target))
		return 0;
	// A host checking that an address is free has none to be answered at.
	in6_addr sender = sa_in6_addr(st_src);
	if (ipv6_is_unspecified(&sender))
		return 0;
	// The sender is cached before the reply goes to that same address; if it can't be cached, no
	// reply is sent.
	int rc = neighbour_define(netdev, &ipv6_protocol, &sender, option + 2);
	if (rc != 0)
		return rc;
	ndp_neighbour_header na = {};
	na.icmp.type = ICMPV6_NEIGHBOUR_ADVERTISEMENT;
	na.flags = NDP_NEIGHBOUR_SOLICITED | NDP_NEIGHBOUR_OVERRIDE;
	na.target = ns.target;
	// The null source leaves st_src unset for the transmit path; the address being advertised
	// travels in the message as the target.
	return ndp_tx_ll_addr(netdev, nullptr, st_src, &na, sizeof(na), NDP_OPTION_TARGET_LL_ADDR);
}

int ndp_rx_neighbour_advertisement(net_device* netdev, const socket_address*, const uint8_t* message, size_t,
	const uint8_t* option, size_t option_len) {
	if (!ndp_ll_option_fits(netdev, option_len))
		return ERR(EINVAL, 2);
	if (int rc = ndp_ll_option_check(netdev, option); rc != 0)
		return rc;
	ndp_neighbour_header na;
	memcpy(&na, message, sizeof(na));
	// Only entries we asked for are refreshed, and a known address is
	// replaced only when the advertisement says to override it (RFC 4861).
	if (na.flags & NDP_NEIGHBOUR_OVERRIDE)
		neighbour_update(netdev, &ipv6_protocol, &na.target, option + 2);
	else
		neighbour_complete(netdev, &ipv6_protocol, &na.target, option + 2);
	return 0;
}

// Caches the router's link-layer address under the source address of the advertisement, which
// ndp_rx_router_advertisement has already required to be link-local.
int ndp_rx_router_ll_addr(net_device* netdev, const socket_address* st_src, const uint8_t*, size_t,
	const uint8_t* option, size_t option_len) {
	if (!ndp_ll_option_fits(netdev, option_len))
		return ERR(EINVAL, 3);
	if (int rc = ndp_ll_option_check(netdev, option); rc != 0)
		return rc;
	in6_addr router = sa_in6_addr(st_src);
	return neighbour_define(netdev, &ipv6_protocol, &router, option + 2);
}

// Only checks the size, so that a short prefix option fails the whole advertisement before
// ndp_register_settings is reached. The prefixes themselves are picked up there, in walks of their
// own.
int ndp_rx_router_prefix(net_device*, const socket_address*, const uint8_t*, size_t, const uint8_t*,
	size_t option_len) {
	return option_len < sizeof(ndp_prefix_information_option) ? ERR(EINVAL, 4) : 0;
}

constexpr ndp_option_handler ndp_option_handlers[] = {
	{ ICMPV6_NEIGHBOUR_SOLICITATION, NDP_OPTION_SOURCE_LL_ADDR, true, ndp_rx_neighbour_solicitation },
	{ ICMPV6_NEIGHBOUR_ADVERTISEMENT, NDP_OPTION_TARGET_LL_ADDR, true, ndp_rx_neighbour_advertisement },
	{ ICMPV6_ROUTER_ADVERTISEMENT, NDP_OPTION_SOURCE_LL_ADDR, true, ndp_rx_router_ll_addr },
	{ ICMPV6_ROUTER_ADVERTISEMENT, NDP_OPTION_PREFIX_INFORMATION, false, ndp_rx_router_prefix },
};

// Every option must have a length and lie within the message, so that the
// walk always moves on and never reads past the end.
int ndp_walk_options(const uint8_t* options, size_t len,
	int (*visit)(void* context, const uint8_t* option, size_t option_len), void* context) {
	// pos stays at or below len, so len - pos can't wrap. A non-zero result from visit ends the
	// walk and is handed back, whether it is an error or the 1 with which ndp_find_option reports
	// a match.
	size_t pos = 0;
	while (pos < len) {
		if (len - pos < sizeof(ndp_option_header))
			return ERR(EINVAL, 5);
		// The length byte counts 8-byte units and includes the type and length bytes: 1 means 8
		// bytes, 255 means 2040.
		size_t option_len = size_t{options[pos + 1]} * 8;
		if (!option_len || option_len > len - pos)
			return ERR(EINVAL, 6);
		int rc = visit(context, options + pos, option_len);
		if (rc != 0)
			return rc;
		pos += option_len;
	}
	return 0;
}

struct ndp_rx_context {
	net_device* netdev;
	const socket_address* st_src;
	const uint8_t* message;
	size_t len;
	// Taken before any handler runs.
	uint8_t icmp_type;
	// Bit n: handler n has acted on this message.
	unsigned int acted;
};
// Each handler owns one bit of `acted`, so the table can't outgrow that word.
static_assert(sizeof(ndp_option_handlers) / sizeof(ndp_option_handlers[0]) <= sizeof(unsigned int) * 8);

// Hands an option to the first table row matching both message type and option type. Unknown
// options return 0 and are skipped, so newer option types don't make a message fail.
int ndp_rx_option(void* context, const uint8_t* option, size_t option_len) {
	auto* ctx = static_cast<ndp_rx_context*>(context);
	unsigned int bit = 1;
	for (const auto& handler : ndp_option_handlers) {
		if (handler.icmp_type == ctx->icmp_type && handler.option_type == option[0]) {
			// The bit is set before the handler's result is known, but an error ends the walk
			// anyway, so a repeat is only met after a success.
			if (handler.once && (ctx->acted & bit))
				return 0;
			ctx->acted |= bit;
			return handler.rx(ctx->netdev, ctx->st_src, ctx->message, ctx->len, option, option_len);
		}
		bit <<= 1;
	}
	return 0;
}

int ndp_ignore_option(void*, const uint8_t*, size_t) { return 0; }

int ndp_rx_options(net_device* netdev, const socket_address* st_src, const uint8_t* message, size_t offset,
	size_t len) {
	// Keeps len - offset below from wrapping to a huge size.
	if (offset > len)
		return ERR(EINVAL, 7);
	// The whole list is checked before any option is acted on: a message
	// that turns out malformed at its end has changed nothing.
	int rc = ndp_walk_options(message + offset, len - offset, ndp_ignore_option, nullptr);
	if (rc != 0)
		return rc;
	ndp_rx_context ctx = { netdev, st_src, message, len, message[0], 0 };
	return ndp_walk_options(message + offset, len - offset, ndp_rx_option, &ctx);
}

// Takes ownership of iobuf and frees it on both paths, after the handlers are done, because the
// options they read point into it. Byte 1 is the ICMPv6 code, which must be 0 here.
int ndp_rx_neighbour(io_buffer* iobuf, net_device* netdev, socket_address* st_src, socket_address*) {
	const auto* message = static_cast<const uint8_t*>(iobuf->data);
	size_t len = io_buffer_length(iobuf);
	int rc;
	if (len < sizeof(ndp_neighbour_header) || message[1] != 0)
		rc = ERR(EINVAL, 8);
	else
		rc = ndp_rx_options(netdev, st_src, message, sizeof(ndp_neighbour_header), len);
	io_buffer_free(iobuf);
	return rc;
}

// ---------------------------------------------------------------------
// Router advertisements as settings

struct ndp_settings;

struct ndp_prefix_settings {
	settings_block settings;
	ndp_settings* ndp;
	// Points into the option copy held by the same ndp_settings, so it lives exactly as long as
	// the block does.
	const ndp_prefix_information_option* prefix;
	// Any count of prefixes has a name of its own.
	char name[sizeof("-2147483648")];
};

struct ndp_settings {
	refcount refcnt;
	settings_block settings;
	net_device* netdev;
	in6_addr router;
	uint32_t lifetime;
	size_t options_len;
	unsigned int prefix_count;
	// Both this array and the options lie in the same allocation, directly behind the struct.
	ndp_prefix_settings* prefixes;
	uint8_t* options;
};

// One free releases the prefix blocks and the option bytes too, as they share the allocation; only
// the device reference needs dropping separately.
void ndp_settings_free(refcount* refcnt) {
	auto* ndp = container_of(refcnt, ndp_settings, refcnt);
	netdev_put(ndp->netdev);
	free(ndp);
}

bool ndp_applies(settings_block*, const setting* s) { return s->scope == &ndp_scope; }

struct ndp_fetch_context {
	uint8_t type;
	unsigned int instance;
	const uint8_t* found;
	size_t found_len;
};

int ndp_find_option(void* context, const uint8_t* option, size_t option_len) {
	auto* ctx = static_cast<ndp_fetch_context*>(context);
	if (option[0] != ctx->type)
		return 0;
	// Counts down over options of the wanted type alone: instance 1 skips the first match, finds 0
	// at the second and stops the walk there.
	if (ctx->instance--)
		return 0;
	ctx->found = option;
	ctx->found_len = option_len;
	return 1;
}

// The tag packs the lookup, from the low byte up: option type, offset, length and instance. For
// example 0x01040203 reads 4 bytes at offset 2 of the second option of type 3. Offsets count from
// the option's type byte, so its payload starts at 2.
int ndp_fetch(settings_block* settings, setting* s, void* data, size_t len) {
	auto* ndp = container_of(settings, ndp_settings, settings);
	ndp_fetch_context ctx = { static_cast<uint8_t>(s->tag), static_cast<unsigned int>((s->tag >> 24) & 0xff),
		nullptr, 0 };
	size_t offset = (s->tag >> 8) & 0xff;
	size_t want = (s->tag >> 16) & 0xff;
	if (!ctx.type)
		return ERR(ENOENT);
	// The walk's result isn't needed, since ctx.found tells whether there was a match.
	ndp_walk_options(ndp->options, ndp->options_len, ndp_find_option, &ctx);
	if (!ctx.found)
		return ERR(ENOENT);
	// A length of 0 means everything from the offset to the option's end: offset 2 in an 8-byte
	// option gives 6 bytes.
	if (!want) {
		if (offset > ctx.found_len)
			return ERR(EINVAL, 9);
		want = ctx.found_len - offset;
	}
	if (offset + want > ctx.found_len)
		return ERR(EINVAL, 9);
	// A setting without a type of its own is shown as hex, as the raw option bytes carry no type.
	if (!s->type)
		s->type = &setting_type_hex;
	// Copies no more than the buffer holds but returns the full length, so a caller can detect
	// truncation or ask for the size with len 0.
	memcpy(data, ctx.found + offset, len < want ? len : want);
	return static_cast<int>(want);
}

constinit const settings_operations ndp_settings_operations = {
	nullptr, ndp_applies, nullptr, ndp_fetch, nullptr,
};

bool ndp_prefix_applies(settings_block*, const setting* s) { return s->scope == &ipv6_scope; }

// Derives address, prefix length and gateway from the stored option on each fetch, so nothing
// computed is kept in the block.
int ndp_prefix_fetch(settings_block* settings, setting* s, void* data, size_t len) {
	auto* block = container_of(settings, ndp_prefix_settings, settings);
	ndp_prefix_information_option prefix;
	memcpy(&prefix, block->prefix, sizeof(prefix));
	if (!s->name)
		return ERR(ENOENT);
	if (strcmp(s->name, "ip6") == 0) {
		// A zero valid lifetime withdraws the prefix. Zero reads the same in either byte order, so
		// no conversion is needed.
		if (!prefix.valid)
			return ERR(ENOENT);
		in6_addr address = prefix.prefix;
		// With the autonomous flag the low 64 bits become the device's interface identifier, which
		// only fits a /64. Without it the prefix is returned as advertised.
		if (prefix.flags & NDP_PREFIX_AUTONOMOUS) {
			if (prefix.prefix_len != 64)
				return ERR(EINVAL, 10);
			int rc = ipv6_eui64(block->ndp->netdev, &address);
			if (rc != 0)
				return rc;
		}
		memcpy(data, &address, len < sizeof(address) ? len : sizeof(address));
		return sizeof(address);
	}
	if (strcmp(s->name, "len6") == 0) {
		// 0xff lies outside the real range of 0 to 128 and marks a prefix that isn't on the link.
		if (len)
			*static_cast<uint8_t*>(data) = (prefix.flags & NDP_PREFIX_ON_LINK) ? prefix.prefix_len : 0xff;
		return 1;
	}
	if (strcmp(s->name, "gateway6") == 0) {
		// A router lifetime of 0 means the router isn't to be used as a default router, though its
		// prefixes still count.
		if (!block->ndp->lifetime)
			return ERR(ENOENT);
		memcpy(data, &block->ndp->router, len < sizeof(in6_addr) ? len : sizeof(in6_addr));
		return sizeof(in6_addr);
	}
	return ERR(ENOENT);
}

constinit const settings_operations ndp_prefix_settings_operations = {
	nullptr, ndp_prefix_applies, nullptr, ndp_prefix_fetch, nullptr,
};

// A prefix the link may use.  Neither the link-local prefix (the device
// has its own address there) nor multicast, unspecified, loopback or
// IPv4-mapped space becomes an address or a route (RFC 4862, RFC 4291).
bool ndp_prefix_usable(const uint8_t* option, size_t option_len) {
	if (option[0] != NDP_OPTION_PREFIX_INFORMATION || option_len < sizeof(ndp_prefix_information_option))
		return false;
	ndp_prefix_information_option prefix;
	memcpy(&prefix, option, sizeof(prefix));
	return ipv6_is_assignable(&prefix.prefix);
}

// Uses the same test as ndp_init_prefix, so the blocks counted here are exactly those filled
// there. Past 16 usable prefixes the rest get no block, though their options stay readable through
// ndp_fetch.
int ndp_count_prefix(void* context, const uint8_t* option, size_t option_len) {
	auto* count = static_cast<unsigned int*>(context);
	if (*count < NDP_MAX_PREFIXES && ndp_prefix_usable(option, option_len))
		++*count;
	return 0;
}

struct ndp_prefix_context {
	ndp_settings* ndp;
	unsigned int next;
	bool any_autonomous;
};

// Fills the next free block. Names count usable prefixes only, so if the second of three is
// rejected, the others are "0" and "1".
int ndp_init_prefix(void* context, const uint8_t* option, size_t option_len) {
	auto* ctx = static_cast<ndp_prefix_context*>(context);
	if (ctx->next == ctx->ndp->prefix_count || !ndp_prefix_usable(option, option_len))
		return 0;
	ndp_prefix_settings* block = &ctx->ndp->prefixes[ctx->next];
	block->ndp = ctx->ndp;
	block->prefix = reinterpret_cast<const ndp_prefix_information_option*>(option);
	snprintf(block->name, sizeof(block->name), "%d", static_cast<int>(ctx->next));
	// The block shares the parent's reference count, so a reference to any prefix keeps the whole
	// allocation alive.
	settings_init(&block->settings, &ndp_prefix_settings_operations, &ctx->ndp->refcnt, &ipv6_scope);
	bool autonomous = (option[3] & NDP_PREFIX_AUTONOMOUS) != 0;
	block->settings.order = autonomous ? -2 : -4;
	ctx->any_autonomous |= autonomous;
	ctx->next++;
	return 0;
}

// Expects options that already passed ndp_rx_options, as the results of its walks are ignored.
int ndp_register_settings(net_device* netdev, const in6_addr* router, uint16_t lifetime, const uint8_t* options,
	size_t options_len) {
	unsigned int count = 0;
	ndp_walk_options(options, options_len, ndp_count_prefix, &count);
	// Layout is struct, prefix blocks, then options; the bytes go last because they need no
	// alignment. The zeroed allocation leaves unset fields null.
	size_t size = sizeof(ndp_settings) + count * sizeof(ndp_prefix_settings) + options_len;
	auto* ndp = static_cast<ndp_settings*>(malloc_zeroed(size));
	if (!ndp)
		return ERR(ENOMEM);
	ndp->refcnt = refcount REFCOUNT_INIT(ndp_settings_free);
	ndp->netdev = netdev_get(netdev);
	ndp->router = *router;
	ndp->lifetime = lifetime;
	ndp->prefixes = reinterpret_cast<ndp_prefix_settings*>(ndp + 1);
	ndp->options = reinterpret_cast<uint8_t*>(ndp->prefixes + count);
	ndp->options_len = options_len;
	memcpy(ndp->options, options, options_len);
	ndp->prefix_count = count;
	ndp_prefix_context ctx = { ndp, 0, false };
	// Walks the copy, not the caller's buffer: each block keeps a pointer to its option, and the
	// received buffer is freed soon after.
	ndp_walk_options(ndp->options, ndp->options_len, ndp_init_prefix, &ctx);
	settings_init(&ndp->settings, &ndp_settings_operations, &ndp->refcnt, &ndp_scope);
	// One autonomous prefix is enough to give the parent the higher order, matching that child's
	// own.
	ndp->settings.order = ctx.any_autonomous ? -2 : -4;

	// The prefix blocks join "ndp" before it joins the tree: the routes
	// are rebuilt after every change, and a change outside the tree is
	// cheap, so the advertisement costs one rebuild with all its prefixes.
	int rc = 0;
	for (unsigned int i = 0; rc == 0 && i < ndp->prefix_count; i++)
		rc = settings_block_register(&ndp->prefixes[i].settings, &ndp->settings, ndp->prefixes[i].name);
	if (rc == 0)
		rc = settings_block_register(&ndp->settings, netdev_settings_block(netdev), "ndp");
	if (rc != 0)
		settings_block_unregister(&ndp->settings);
	// Drops the reference this function got from creating the object.
	ref_put(ndp);
	return rc;
}

// ---------------------------------------------------------------------
// The "ipv6" configurator

struct ipv6conf {
	refcount refcnt;
	// Null links mean the entry is off the list, which ipv6conf_done relies on.
	list_head list;
	object_interface job;
	object_interface dhcp;
	net_device* netdev;
	// Also serves as state: while it runs, the configurator is still waiting for an advertisement.
	retry_timer timer;
	unsigned int deferrals;
};

constinit list_head ipv6confs = LIST_HEAD_INIT(ipv6confs);

ipv6conf* ipv6conf_demux(net_device* netdev) {
	list_for_each_entry(conf, &ipv6confs, ipv6conf, list) {
		if (conf->netdev == netdev)
			return conf;
	}
	return nullptr;
}

void ipv6conf_free(refcount* refcnt) {
	auto* conf = container_of(refcnt, ipv6conf, refcnt);
	netdev_put(conf->netdev);
	free(conf);
}

// Ends the configuration from any side: timeout, failure, success, or the job or DHCPv6 interface
// closing. It may run more than once; the link check makes sure the list's reference is dropped a
// single time. That drop comes last because it may free conf.
void ipv6conf_done(ipv6conf* conf, int rc) {
	interface_shutdown(&conf->job, rc);
	interface_shutdown(&conf->dhcp, rc);
	retry_timer_stop(&conf->timer);
	if (conf->list.next) {
		list_del(&conf->list);
		conf->list.next = conf->list.prev = nullptr;
		ref_put(conf);
	}
}

int ndp_tx_router_solicitation(net_device* netdev) {
	static constexpr in6_addr all_routers = { { 0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02 } };
	ndp_router_solicitation_header rs = {};
	rs.icmp.type = ICMPV6_ROUTER_SOLICITATION;
	socket_address st_dest = ndp_socket_address(netdev, &all_routers);
	return ndp_tx_ll_addr(netdev, nullptr, &st_dest, &rs, sizeof(rs), NDP_OPTION_SOURCE_LL_ADDR);
}

// The timer is rearmed before sending, and the send result is ignored: a lost or failed
// solicitation is simply repeated at the next expiry.
void ipv6conf_expired(retry_timer* timer, int fail) {
	ipv6conf* conf = container_of(timer, ipv6conf, timer);
	if (fail) {
		ipv6conf_done(conf, ERR(ETIMEDOUT));
		return;
	}
	// No back-off while the link cannot carry anything yet.
	if (netdev_link_blocked(conf->netdev) && conf->deferrals < IPV6CONF_MAX_DEFERRALS) {
		conf->deferrals++;
		retry_timer_start_fixed(&conf->timer, IPV6CONF_BLOCKED_TIMEOUT);
	} else {
		retry_timer_start(&conf->timer);
	}
	ndp_tx_router_solicitation(conf->netdev);
}

constexpr interface_operation ipv6conf_job_op[] = {
	INTF_OP(interface_close, ipv6conf, ipv6conf_done),
};
constexpr interface_descriptor ipv6conf_job_desc = INTF_DESC(ipv6conf, job, ipv6conf_job_op);

constexpr interface_operation ipv6conf_dhcp_op[] = {
	INTF_OP(interface_close, ipv6conf, ipv6conf_done),
};
constexpr interface_descriptor ipv6conf_dhcp_desc = INTF_DESC(ipv6conf, dhcp, ipv6conf_dhcp_op);

int ipv6conf_start(object_interface* job, net_device* netdev) {
	auto* conf = static_cast<ipv6conf*>(malloc_zeroed(sizeof(ipv6conf)));
	if (!conf)
		return ERR(ENOMEM);
	conf->refcnt = refcount REFCOUNT_INIT(ipv6conf_free);
	interface_init(&conf->job, &ipv6conf_job_desc, &conf->refcnt);
	interface_init(&conf->dhcp, &ipv6conf_dhcp_desc, &conf->refcnt);
	retry_timer_init(&conf->timer, ipv6conf_expired, &conf->refcnt);
	conf->timer.min = IPV6CONF_MIN_TIMEOUT;
	conf->timer.max = IPV6CONF_MAX_TIMEOUT;
	conf->netdev = netdev_get(netdev);
	// A zero delay makes the first solicitation go out from the timer callback, after this
	// function has finished setting up and linking conf.
	retry_timer_start_fixed(&conf->timer, 0);
	interface_plug_both(&conf->job, job);
	// The list holds the allocation's reference.
	list_push_front(&conf->list, &ipv6confs);
	return 0;
}

TABLE_ENTRY(net_device_configurators, NETDEV_CONFIGURATOR_KEY_IPV6) net_device_configurator ipv6_configurator = {
	"ipv6", nullptr, ipv6conf_start,
};

int ndp_rx_router_advertisement(io_buffer* iobuf, net_device* netdev, socket_address* st_src, socket_address*) {
	const auto* message = static_cast<const uint8_t*>(iobuf->data);
	size_t len = io_buffer_length(iobuf);
	in6_addr router = sa_in6_addr(st_src);
	int rc = 0;
	ndp_router_advertisement_header ra;
	if (len < sizeof(ra) || message[1] != 0) {
		rc = ERR(EINVAL, 11);
		goto out;
	}
	// Routers speak from their link-local address (RFC 4861).
	if (!ipv6_is_link_local(&router)) {
		rc = ERR(EINVAL, 12);
		goto out;
	}
	memcpy(&ra, message, sizeof(ra));
	// Runs for every well-formed advertisement, even with no configurator waiting, so the router's
	// cache entry is refreshed either way.
	rc = ndp_rx_options(netdev, st_src, message, sizeof(ra), len);
	if (rc != 0)
		goto out;

	// Only the first good advertisement configures the device. While DHCPv6 runs, conf is still
	// listed but its timer is stopped, so further advertisements neither register settings again
	// nor start a second exchange.
	if (ipv6conf* conf = ipv6conf_demux(netdev); conf && retry_timer_running(&conf->timer)) {
		retry_timer_stop(&conf->timer);
		rc = ndp_register_settings(netdev, &router, ntohs(ra.lifetime), message + sizeof(ra), len - sizeof(ra));
		if (rc != 0) {
			ipv6conf_done(conf, rc);
		} else if (ra.flags & (NDP_ROUTER_MANAGED | NDP_ROUTER_OTHER)) {
			// Managed asks DHCPv6 for an address too; with only the other flag set the argument is
			// false. On success conf stays open until the dhcp interface closes and ipv6conf_done
			// passes the result to the job.
			rc = dhcpv6_start(&conf->dhcp, netdev, (ra.flags & NDP_ROUTER_MANAGED) != 0);
			if (rc != 0)
				ipv6conf_done(conf, rc);
		} else {
			ipv6conf_done(conf, 0);
		}
	}
out:
	io_buffer_free(iobuf);
	return rc;
}

TABLE_ENTRY(icmpv6_handlers, ICMPV6_HANDLER_KEY_NDP) icmpv6_handler ndp_handlers[] = {
	{ ICMPV6_NEIGHBOUR_SOLICITATION, {}, ndp_rx_neighbour },
	{ ICMPV6_NEIGHBOUR_ADVERTISEMENT, {}, ndp_rx_neighbour },
};

TABLE_ENTRY(icmpv6_handlers, ICMPV6_HANDLER_KEY_ROUTER) icmpv6_handler ndp_router_handler = {
	ICMPV6_ROUTER_ADVERTISEMENT, {}, ndp_rx_router_advertisement,
};

} // namespace

constinit const neighbour_discovery ndp_discovery = {
	.name = "NDP",
	.tx_request = ndp_tx_request,
};

int ndp_tx_ll_addr(net_device* netdev, const socket_address* st_src, const socket_address* st_dest,
	const void* data, size_t len, uint8_t option_type) {
	const link_layer_protocol* ll = netdev->ll_protocol;
	// Rounds type, length and address up to whole 8-byte units: a 6-byte address gives 8 bytes, a
	// 20-byte one 24. The padding is zeroed below so no stale heap bytes are sent.
	size_t option_len = (size_t{ll->ll_addr_len} + 2 + 7) & ~size_t{7};
	io_buffer* iobuf = io_buffer_alloc(NDP_HEADROOM + len + option_len);
	if (!iobuf)
		return ERR(ENOMEM);
	io_buffer_reserve(iobuf, NDP_HEADROOM);
	uint8_t* message = static_cast<uint8_t*>(io_buffer_put(iobuf, len));
	memcpy(message, data, len);
	uint8_t* option = static_cast<uint8_t*>(io_buffer_put(iobuf, option_len));
	memset(option, 0, option_len);
	option[0] = option_type;
	option[1] = static_cast<uint8_t>(option_len / 8);
	memcpy(option + 2, netdev->ll_addr, ll->ll_addr_len);

	auto* icmp = reinterpret_cast<ndp_header*>(message);
	// The checksum field must be zero while the sum is taken. The sum covers message and option
	// only; the field's address goes to tcpip_transmit so that the pseudo-header can be added once
	// the addresses are settled.
	icmp->chksum = 0;
	icmp->chksum = tcpip_checksum(message, len + option_len);
	return tcpip_transmit(iobuf, &icmpv6_protocol, st_src, st_dest, netdev,
		reinterpret_cast<uint16_t*>(message + offsetof(ndp_header, chksum)));
}

} // namespace nimb
