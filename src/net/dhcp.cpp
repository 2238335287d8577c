/*
 * Runs DHCPv4 sessions as a small state machine: each state supplies a transmit, a receive and an
 * expiry routine, and one retry timer drives them. Entering a state arms the timer at zero, so the
 * first packet goes out through the expiry routine; dhcp_tx builds requests, and dhcp_deliver
 * checks replies before handing them to the state. Configuration runs from discovery to request
 * and, if a proxy offer lacks boot details, on to ProxyDHCP. Boot-server discovery stays in one
 * state and steps through an address list. Sessions end in dhcp_finished, and accepted replies are
 * registered as settings blocks.
 */
#include "net/dhcp.h"

#include "core/file_number.h"
#include "core/errno.h"
#include "core/heap.h"
#include "core/open.h"
#include "core/retry.h"
#include "core/settings.h"
#include "core/socket.h"
#include "core/string.h"
#include "core/timer.h"
#include "core/util.h"
#include "core/xfer.h"
#include "crypto/random.h"
#include "net/byteorder.h"
#include "net/ipv4.h"
#include "net/netdevice.h"

namespace nimb {

FILE_NUMBER(FILENO_dhcp);

TABLE_DEFINE(dhcp_features);

constinit uint32_t dhcp_last_xid = 0;

namespace {

// The product's version (see product_version) in option 175.235.
constexpr uint8_t dhcp_version_option[] = { DHCP_OWN_VERSION, 3, 1, 0, 0 };
TABLE_ENTRY(dhcp_features, DHCP_FEATURE_KEY_VERSION) dhcp_feature dhcp_version_feature = {
	dhcp_version_option, sizeof(dhcp_version_option),
};

constexpr size_t DHCP_MAX_LEN = 552;
// The waits below are in timer ticks: two seconds are 2048.
constexpr uint64_t TICKS_PER_SEC = 1024;
constexpr uint64_t DHCP_DISC_OFFER_WAIT = 2 * TICKS_PER_SEC;
constexpr uint64_t DHCP_PROXY_WAIT = 2 * TICKS_PER_SEC;
constexpr uint64_t PXEBS_WAIT = 3 * TICKS_PER_SEC;
// Compared with the session's count of timer expiries, not with a time.
constexpr unsigned int DHCP_DEFER_MAX = 180;

// Indexed by message type. Its size is also the range check in dhcp_create_packet, so a type above
// 8 is refused.
constexpr uint8_t dhcp_op[] = {
	0, BOOTP_REQUEST, BOOTP_REPLY, BOOTP_REQUEST, BOOTP_REQUEST, BOOTP_REPLY, BOOTP_REPLY, BOOTP_REQUEST,
	BOOTP_REQUEST,
};

// Each option is tag, length, value. Option 53 starts with type 0, and dhcp_create_packet stores
// the real type after copying. 1472 is split high byte first, into 5 and 192. Options 77 and 60
// are the defaults for when the settings "user-class" and "vendor-class" have no value.
constexpr uint8_t dhcp_request_template[] = {
	53, 1, 0,
	57, 2, 1472 >> 8, 1472 & 0xff,
	93, 2, 0, 7,
	94, 3, 1, 3, 10,
	60, 32, 'P', 'X', 'E', 'C', 'l', 'i', 'e', 'n', 't', ':', 'A', 'r', 'c', 'h', ':', '0', '0', '0', '0', '7',
	':', 'U', 'N', 'D', 'I', ':', '0', '0', '3', '0', '1', '0',
	77, 4, 'N', 'i', 'm', 'b',
	55, 23, 1, 3, 6, 7, 12, 15, 17, 26, 43, 60, 66, 67, 119, 128, 129, 130, 131, 132, 133, 134, 135, 175, 203,
	255,
};
// 3 + 4 + 4 + 5 + 34 + 6 + 25 + 1. Adding or dropping a byte stops the build here, but the length
// bytes inside still have to be kept right by hand.
static_assert(sizeof(dhcp_request_template) == 82);

struct dhcp_session;

struct dhcp_session_state {
	const char* name;
	// Adds the state's options and sets the destination.
	int (*tx)(dhcp_session* session, dhcp_packet* pkt, socket_address* peer);
	// server_id is option 54, or zero without it; pseudo_id falls back to siaddr and then to the
	// sender's address. The packet stays the caller's, so keeping it takes a reference.
	void (*rx)(dhcp_session* session, dhcp_packet* pkt, const socket_address* peer, uint8_t msgtype,
		in_addr server_id, in_addr pseudo_id);
	// Called for the first transmission as well as for later timeouts.
	void (*expired)(dhcp_session* session);
	uint8_t tx_msgtype;
	uint8_t min_timeout_sec;
	uint8_t max_timeout_sec;
};

// Allocated zeroed, so a zero address or a null pointer means that nothing has been chosen yet.
struct dhcp_session {
	refcount refcnt;
	object_interface job;
	object_interface xfer;
	net_device* netdev;
	// Its address is sent as ciaddr: zero until a lease is acknowledged, or the "ip" setting in a
	// boot-server session.
	socket_address local;
	const dhcp_session_state* state;
	uint32_t xid;

	in_addr offer;
	in_addr server;
	int priority;
	bool no_pxedhcp;

	in_addr proxy_server;
	// Holds a reference, which moves to a later offer of equal or higher priority and is dropped
	// in dhcp_free.
	dhcp_packet* proxy_offer;
	int proxy_priority;

	unsigned int pxe_type;
	// The entry being tried, in a list that ends with a zero address and lies behind the session
	// in the same allocation.
	in_addr* pxe_attempt;
	// Null accepts a reply from any server, while a pointer to an empty list accepts none.
	in_addr* pxe_accept;

	retry_timer timer;
	// Counts expiries over the whole session; a change of state does not reset it.
	unsigned int count;
	// Tick at which the current state was entered, the base of dhcp_elapsed.
	uint64_t start;
};

// Declared ahead because the routines below switch to states whose tables are built from those
// same routines.
extern const dhcp_session_state dhcp_state_discover;
extern const dhcp_session_state dhcp_state_request;
extern const dhcp_session_state dhcp_state_proxy;
extern const dhcp_session_state dhcp_state_pxebs;

void dhcp_free(refcount* refcnt) {
	dhcp_session* session = container_of(refcnt, dhcp_session, refcnt);
	netdev_put(session->netdev);
	dhcppkt_put(session->proxy_offer);
	free(session);
}

// Common end for success, failure and a close from the job's side. The timer stops first so that
// no later expiry sends on a transport that has been shut down.
void dhcp_finished(dhcp_session* session, int rc) {
	retry_timer_stop(&session->timer);
	interface_shutdown(&session->xfer, rc);
	interface_shutdown(&session->job, rc);
}

// Restarts the elapsed time as well as the timer, so entering the same state again gives it a
// fresh wait. The limits turn from seconds into ticks, 10 becoming 10240. The zero delay makes the
// state's expiry routine send the first packet.
void dhcp_set_state(dhcp_session* session, const dhcp_session_state* state) {
	session->state = state;
	session->start = timer_ticks();
	retry_timer_stop(&session->timer);
	session->timer.min = state->min_timeout_sec * TICKS_PER_SEC;
	session->timer.max = state->max_timeout_sec * TICKS_PER_SEC;
	retry_timer_start_fixed(&session->timer, 0);
}

uint64_t dhcp_elapsed(const dhcp_session* session) { return timer_ticks() - session->start; }

// True when the packet alone is enough to boot from: a next server together with a non-empty file
// name, or a PXE boot menu. The menu only has to be present, hence the fetch without a buffer and
// the test for zero or more.
bool dhcp_has_pxe_options(dhcp_packet* pkt) {
	char file;
	bool has_file = dhcp_packet_fetch(pkt, 67, &file, 1) > 0;
	if (pkt->dhcphdr->siaddr.s_addr && has_file)
		return true;
	return dhcp_packet_fetch(pkt, DHCP_PXE_BOOT_MENU, nullptr, 0) >= 0;
}

// Options read as one byte, 0 when absent.
uint8_t dhcp_fetch_byte(dhcp_packet* pkt, unsigned int tag) {
	uint8_t value = 0;
	if (dhcp_packet_fetch(pkt, tag, &value, 1) < 1)
		return 0;
	return value;
}

// A route through the device counts as having an address.
bool dhcp_device_has_ipv4(net_device* netdev) {
	list_for_each_entry(route, ipv4_routes(), ipv4_miniroute, list) {
		if (route->netdev == netdev)
			return true;
	}
	return false;
}

// Deferral while the link is blocked: rediscover every second.
void dhcp_defer(dhcp_session* session) {
	// Past the limit neither state nor timer is touched, so the retry timer carries on with its
	// own schedule and can run into its failure.
	if (session->count > DHCP_DEFER_MAX)
		return;
	dhcp_set_state(session, &dhcp_state_discover);
	// Replaces the zero delay that dhcp_set_state has just armed.
	retry_timer_start_fixed(&session->timer, TICKS_PER_SEC);
}

int dhcp_tx(dhcp_session* session) {
	// Armed before anything can fail, so a missing buffer or a failed send is tried again at the
	// next expiry.
	retry_timer_start(&session->timer);

	io_buffer* iobuf = transfer_alloc_buffer(&session->xfer, DHCP_MAX_LEN);
	if (!iobuf)
		return ERR(ENOMEM);

	dhcp_packet pkt;
	int rc = dhcp_create_request(&pkt, session->netdev, session->state->tx_msgtype, session->xid,
		sa_in_addr(&session->local), iobuf->data, DHCP_MAX_LEN);
	if (rc != 0) {
		io_buffer_free(iobuf);
		return rc;
	}
	// The seconds field carries progress instead of a time: the expiry count from bit 2 up, bit 1
	// for an offer in hand and bit 0 for a proxy offer. The third expiry with an offer but no
	// proxy offer gives 12 | 2 = 14.
	uint16_t secs = static_cast<uint16_t>(session->count << 2);
	if (session->offer.s_addr)
		secs |= 2;
	if (session->proxy_offer)
		secs |= 1;
	pkt.dhcphdr->secs = htons(secs);

	socket_address peer = {};
	peer.family = SA_FAMILY_IPV4;
	rc = session->state->tx(session, &pkt, &peer);
	if (rc != 0) {
		io_buffer_free(iobuf);
		return rc;
	}
	// The packet was written in place through iobuf->data, so the buffer's length is only now set
	// to the bytes in use.
	io_buffer_put(iobuf, dhcppkt_len(&pkt));

	transfer_metadata meta = {};
	meta.src = &session->local;
	meta.dest = &peer;
	// Broadcasts and the multicast discovery address need the device.
	meta.netdev = session->netdev;
	return transfer_deliver(&session->xfer, iobuf, &meta);
}

// "discovery"

int dhcp_discovery_tx(dhcp_session*, dhcp_packet*, socket_address* peer) {
	sa_set_in_addr(peer, in_addr{ 0xffffffff });
	peer->port = htons(BOOTPS_PORT);
	return 0;
}

// Collects offers rather than taking the first. One packet can serve as address offer and as proxy
// offer, as the two are judged separately.
void dhcp_discovery_rx(dhcp_session* session, dhcp_packet* pkt, const socket_address* peer, uint8_t msgtype,
	in_addr server_id, in_addr pseudo_id) {
	in_addr address = pkt->dhcphdr->yiaddr;

	char vci[9];
	int vci_len = dhcp_packet_fetch(pkt, 60, vci, sizeof(vci));
	// Only the first nine bytes are compared, so a longer class that begins with them matches too.
	bool pxeclient = vci_len >= static_cast<int>(sizeof(vci)) && memcmp(vci, "PXEClient", sizeof(vci)) == 0;

	// The byte is signed: 0xff is -1 and ranks below an offer without the option, which counts as
	// 0.
	int priority = static_cast<int8_t>(dhcp_fetch_byte(pkt, DHCP_OWN_PRIORITY));
	bool no_pxedhcp = dhcp_fetch_byte(pkt, DHCP_OWN_NO_PXEDHCP) != 0;

	// A reply without a message type is accepted as plain BOOTP. At equal priority the later offer
	// replaces the earlier one.
	if (address.s_addr && peer->port == htons(BOOTPS_PORT) && (msgtype == DHCPNONE || msgtype == DHCPOFFER) &&
		priority >= session->priority) {
		session->offer = address;
		session->server = server_id;
		session->priority = priority;
		session->no_pxedhcp = no_pxedhcp;
	}

	// The proxy's address need not come from option 54, since pseudo_id has fallbacks. No offered
	// address is required here.
	if (pseudo_id.s_addr && pxeclient && priority >= session->proxy_priority) {
		dhcppkt_put(session->proxy_offer);
		session->proxy_server = pseudo_id;
		session->proxy_offer = dhcppkt_get(pkt);
		session->proxy_priority = priority;
	}

	// An address offer is needed to go on. It is acted on at once if it rules out ProxyDHCP or a
	// proxy offer is already held; otherwise the state lingers for more than 2048 ticks to let a
	// proxy answer.
	if (session->offer.s_addr &&
		(session->no_pxedhcp || dhcp_elapsed(session) > DHCP_DISC_OFFER_WAIT || session->proxy_offer))
		dhcp_set_state(session, &dhcp_state_request);
}

// Moves on with an offer that was held back for a proxy; without any offer it keeps sending
// DISCOVER.
void dhcp_discovery_expired(dhcp_session* session) {
	if (dhcp_elapsed(session) > DHCP_DISC_OFFER_WAIT && session->offer.s_addr) {
		dhcp_set_state(session, &dhcp_state_request);
		return;
	}
	dhcp_tx(session);
	// Follows dhcp_tx because the deferral must replace the delay armed there. It also restarts
	// the elapsed time, so time spent on a blocked link does not use up the offer wait.
	if (netdev_link_blocked(session->netdev))
		dhcp_defer(session);
}

// "request"

int dhcp_request_tx(dhcp_session* session, dhcp_packet* pkt, socket_address* peer) {
	// The request is broadcast, so option 54 tells the servers which of them was chosen.
	int rc = dhcp_packet_store(pkt, 54, &session->server, sizeof(session->server));
	if (rc != 0)
		return rc;
	rc = dhcp_packet_store(pkt, 50, &session->offer, sizeof(session->offer));
	if (rc != 0)
		return rc;
	sa_set_in_addr(peer, in_addr{ 0xffffffff });
	peer->port = htons(BOOTPS_PORT);
	return 0;
}

void dhcp_request_rx(dhcp_session* session, dhcp_packet* pkt, const socket_address* peer, uint8_t msgtype,
	in_addr server_id, in_addr) {
	if (peer->port != htons(BOOTPS_PORT))
		return;
	// A refusal goes back to discovery after a second, within the deferral limit. It is handled
	// before the server check, so it need not carry the chosen server's id.
	if (msgtype == DHCPNAK) {
		dhcp_defer(session);
		return;
	}
	if (msgtype != DHCPNONE && msgtype != DHCPACK)
		return;
	// Server and address must both match the chosen offer; an acknowledgement meant for another
	// choice is ignored and the timer keeps running.
	if (server_id.s_addr != session->server.s_addr)
		return;
	if (pkt->dhcphdr->yiaddr.s_addr != session->offer.s_addr)
		return;

	// From here on requests carry the leased address as ciaddr, which the ProxyDHCP exchange
	// relies on.
	sa_set_in_addr(&session->local, pkt->dhcphdr->yiaddr);
	int rc = settings_block_register(&pkt->settings, netdev_settings_block(session->netdev), "dhcp");
	if (rc != 0) {
		dhcp_finished(session, rc);
		return;
	}

	// The proxy offer is used directly if it already has boot details, which saves an exchange.
	// Otherwise its server is asked on port 4011.
	if (session->proxy_offer && !session->no_pxedhcp) {
		if (dhcp_has_pxe_options(session->proxy_offer)) {
			rc = settings_block_register(&session->proxy_offer->settings, nullptr, "proxydhcp");
			dhcp_finished(session, rc);
			return;
		}
		dhcp_set_state(session, &dhcp_state_proxy);
		return;
	}
	dhcp_finished(session, 0);
}

void dhcp_request_expired(dhcp_session* session) { dhcp_tx(session); }

// "ProxyDHCP"

int dhcp_proxy_tx(dhcp_session* session, dhcp_packet* pkt, socket_address* peer) {
	int rc = dhcp_packet_store(pkt, 54, &session->proxy_server, sizeof(session->proxy_server));
	if (rc != 0)
		return rc;
	sa_set_in_addr(peer, session->proxy_server);
	peer->port = htons(PXE_PORT);
	return 0;
}

// Unusable replies are dropped without ending the state, so a later good one can still arrive
// before dhcp_proxy_expired gives up.
void dhcp_proxy_rx(dhcp_session* session, dhcp_packet* pkt, const socket_address* peer, uint8_t msgtype,
	in_addr, in_addr pseudo_id) {
	if (peer->port != htons(PXE_PORT))
		return;
	if (msgtype != DHCPOFFER && msgtype != DHCPACK)
		return;
	if (pseudo_id.s_addr != session->proxy_server.s_addr)
		return;
	if (!dhcp_has_pxe_options(pkt))
		return;
	int rc = settings_block_register(&pkt->settings, nullptr, "proxydhcp");
	dhcp_finished(session, rc);
}

// Running out of time is a success here, because the lease was registered before this state was
// entered.
void dhcp_proxy_expired(dhcp_session* session) {
	// Configured, only without ProxyDHCP information.
	if (dhcp_elapsed(session) > DHCP_PROXY_WAIT) {
		dhcp_finished(session, 0);
		return;
	}
	dhcp_tx(session);
}

// "PXEBS"

int dhcp_pxebs_tx(dhcp_session* session, dhcp_packet* pkt, socket_address* peer) {
	// The type goes out low byte first, followed by two zero bytes: type 0x0102 becomes 02 01 00
	// 00.
	uint8_t item[4] = {
		static_cast<uint8_t>(session->pxe_type), static_cast<uint8_t>(session->pxe_type >> 8), 0, 0,
	};
	int rc = dhcp_packet_store(pkt, DHCP_PXE_BOOT_MENU_ITEM, item, sizeof(item));
	if (rc != 0)
		return rc;
	in_addr dest = *session->pxe_attempt;
	sa_set_in_addr(peer, dest);
	// Broadcasts go to the ordinary server port 67, and single servers or the multicast address to
	// 4011. Replies are accepted from either port.
	peer->port = htons(dest.s_addr == 0xffffffff ? BOOTPS_PORT : PXE_PORT);
	return 0;
}

// The list shares its terminator with the attempt list, so the walk ends at the same zero address.
bool dhcp_pxebs_accept(dhcp_session* session, in_addr address) {
	if (!session->pxe_accept)
		return true;
	for (in_addr* accept = session->pxe_accept; accept->s_addr; accept++) {
		if (accept->s_addr == address.s_addr)
			return true;
	}
	return false;
}

// The reply must repeat the requested type, since several kinds of boot server may answer the same
// broadcast.
void dhcp_pxebs_rx(dhcp_session* session, dhcp_packet* pkt, const socket_address* peer, uint8_t msgtype,
	in_addr, in_addr pseudo_id) {
	if (peer->port != htons(BOOTPS_PORT) && peer->port != htons(PXE_PORT))
		return;
	if (msgtype != DHCPACK)
		return;
	uint8_t item[2] = {};
	if (dhcp_packet_fetch(pkt, DHCP_PXE_BOOT_MENU_ITEM, item, sizeof(item)) < 2)
		return;
	if (static_cast<unsigned int>(item[0] | (item[1] << 8)) != session->pxe_type)
		return;
	if (!dhcp_pxebs_accept(session, pseudo_id))
		return;
	int rc = settings_block_register(&pkt->settings, nullptr, "pxebs");
	dhcp_finished(session, rc);
}

// Each address gets more than three seconds before the next one is tried. Reaching the zero
// terminator means that no server answered, and the session fails.
void dhcp_pxebs_expired(dhcp_session* session) {
	if (dhcp_elapsed(session) > PXEBS_WAIT) {
		session->pxe_attempt++;
		if (!session->pxe_attempt->s_addr) {
			dhcp_finished(session, ERR(ETIMEDOUT, 2));
			return;
		}
		// Enters the same state again to restart both the wait and the retry timer for the new
		// address.
		dhcp_set_state(session, &dhcp_state_pxebs);
		return;
	}
	dhcp_tx(session);
}

constinit const dhcp_session_state dhcp_state_discover = {
	"discovery", dhcp_discovery_tx, dhcp_discovery_rx, dhcp_discovery_expired, DHCPDISCOVER, 1, 10,
};
constinit const dhcp_session_state dhcp_state_request = {
	"request", dhcp_request_tx, dhcp_request_rx, dhcp_request_expired, DHCPREQUEST, 0, 10,
};
constinit const dhcp_session_state dhcp_state_proxy = {
	"ProxyDHCP", dhcp_proxy_tx, dhcp_proxy_rx, dhcp_proxy_expired, DHCPREQUEST, 0, 10,
};
constinit const dhcp_session_state dhcp_state_pxebs = {
	"PXEBS", dhcp_pxebs_tx, dhcp_pxebs_rx, dhcp_pxebs_expired, DHCPREQUEST, 1, 10,
};

int dhcp_deliver(dhcp_session* session, io_buffer* iobuf, const transfer_metadata* meta) {
	size_t len = io_buffer_length(iobuf);
	if (!meta->src) {
		io_buffer_free(iobuf);
		return ERR(EINVAL, 1);
	}
	// Shorter than the fixed header: nothing in it can be read.
	if (len < sizeof(dhcp_header)) {
		io_buffer_free(iobuf);
		return ERR(EINVAL, 2);
	}
	// Header and packet bytes share one allocation, the bytes right behind the dhcp_packet, so a
	// reference to the packet keeps its data too.
	auto* pkt = static_cast<dhcp_packet*>(malloc_zeroed(sizeof(dhcp_packet) + len));
	if (!pkt) {
		io_buffer_free(iobuf);
		return ERR(ENOMEM);
	}
	pkt->refcnt = refcount REFCOUNT_INIT(nullptr);
	void* data = pkt + 1;
	memcpy(data, iobuf->data, len);
	io_buffer_free(iobuf);
	dhcp_packet_init(pkt, data, len);
	// An option running past the end means a packet cut short: none of it
	// is to be trusted.
	if (!dhcp_options_whole(static_cast<const uint8_t*>(data) + sizeof(dhcp_header), len - sizeof(dhcp_header))) {
		dhcppkt_put(pkt);
		return ERR(EINVAL, 5);
	}

	// A missing option 53 reads as 0, which is DHCPNONE.
	uint8_t msgtype = dhcp_fetch_byte(pkt, 53);
	in_addr server_id = {};
	if (dhcp_packet_fetch(pkt, 54, &server_id, sizeof(server_id)) < static_cast<int>(sizeof(server_id)))
		server_id.s_addr = 0;
	// Gives proxies and boot servers an identity even without option 54: first siaddr, then the
	// source address. server_id itself stays zero, so the lease check sees only what the packet
	// stated.
	in_addr pseudo_id = server_id;
	if (!pseudo_id.s_addr)
		pseudo_id = pkt->dhcphdr->siaddr;
	if (!pseudo_id.s_addr)
		pseudo_id = sa_in_addr(meta->src);

	int rc = 0;
	net_device* netdev = session->netdev;
	// Compares no more than chaddr can hold, matching the cut made when the request was built.
	size_t hlen = min(static_cast<size_t>(netdev->ll_protocol->ll_addr_len), DHCP_CHADDR_LEN);
	// A reply to another session or another device is dropped with an error; the session itself
	// goes on.
	if (pkt->dhcphdr->xid != htonl(session->xid)) {
		rc = ERR(EINVAL, 3);
	} else if (memcmp(pkt->dhcphdr->chaddr, netdev->ll_addr, hlen) != 0) {
		rc = ERR(EINVAL, 4);
	} else {
		// A routine that keeps the packet takes its own reference.
		session->state->rx(session, pkt, meta->src, msgtype, server_id, pseudo_id);
	}
	dhcppkt_put(pkt);
	return rc;
}

// Counts before calling the state, so the first packet of a session is built with count 1. A timer
// that has given up ends the session instead.
void dhcp_timer_expired(retry_timer* timer, int fail) {
	dhcp_session* session = container_of(timer, dhcp_session, timer);
	if (fail) {
		dhcp_finished(session, ERR(ETIMEDOUT, 1));
		return;
	}
	session->count++;
	session->state->expired(session);
}

constexpr interface_operation dhcp_job_op[] = {
	INTF_OP(interface_close, dhcp_session, dhcp_finished),
};
constexpr interface_descriptor dhcp_job_desc = INTF_DESC(dhcp_session, job, dhcp_job_op);

constexpr interface_operation dhcp_xfer_op[] = {
	INTF_OP(transfer_deliver, dhcp_session, dhcp_deliver),
};
constexpr interface_descriptor dhcp_xfer_desc = INTF_DESC(dhcp_session, xfer, dhcp_xfer_op);

// extra reserves room behind the session for the boot-server lists, which are then freed along
// with it. The caller owns the first reference and has to put it.
dhcp_session* dhcp_session_alloc(net_device* netdev, size_t extra) {
	auto* session = static_cast<dhcp_session*>(malloc_zeroed(sizeof(dhcp_session) + extra));
	if (!session)
		return nullptr;
	session->refcnt = refcount REFCOUNT_INIT(dhcp_free);
	interface_init(&session->job, &dhcp_job_desc, &session->refcnt);
	interface_init(&session->xfer, &dhcp_xfer_desc, &session->refcnt);
	retry_timer_init(&session->timer, dhcp_timer_expired, &session->refcnt);
	session->netdev = netdev_get(netdev);
	session->local.family = SA_FAMILY_IPV4;
	session->local.port = htons(BOOTPC_PORT);
	return session;
}

// The peer is left without an address because each packet names its own destination in dhcp_tx.
int dhcp_session_open(dhcp_session* session, object_interface* job, const dhcp_session_state* state) {
	socket_address peer = {};
	peer.family = SA_FAMILY_IPV4;
	int rc = transfer_open_socket(&session->xfer, SOCKET_DATAGRAM, &peer, &session->local);
	if (rc != 0)
		return rc;
	dhcp_set_state(session, state);
	// Connected last, so after a failed open the job is still unplugged and the caller learns of
	// the failure from the return value.
	interface_plug_both(&session->job, job);
	return 0;
}

} // namespace

int dhcp_create_packet(dhcp_packet* pkt, net_device* netdev, uint8_t msgtype, uint32_t xid, const void* options,
	size_t options_len, void* data, size_t max_len) {
	if (options_len + sizeof(dhcp_header) > max_len)
		return ERR(ENOSPC, 3);
	if (msgtype >= sizeof(dhcp_op))
		return ERR(EINVAL, 5);
	memset(data, 0, max_len);
	auto* hdr = static_cast<dhcp_header*>(data);
	const link_layer_protocol* ll = netdev->ll_protocol;
	hdr->op = dhcp_op[msgtype];
	// ll_proto is in network order, and only its low byte fits the field.
	hdr->htype = static_cast<uint8_t>(ntohs(ll->ll_proto));
	hdr->hlen = ll->ll_addr_len;
	hdr->xid = htonl(xid);
	// chaddr holds 16 bytes; longer addresses are cut.
	memcpy(hdr->chaddr, netdev->ll_addr, min(static_cast<size_t>(ll->ll_addr_len), DHCP_CHADDR_LEN));
	hdr->magic = htonl(DHCP_MAGIC_COOKIE);
	memcpy(hdr + 1, options, options_len);
	// Asks for broadcast replies when the link layer calls for it or the device already has an
	// IPv4 route.
	if ((ll->flags & LL_NAME_ONLY) || dhcp_device_has_ipv4(netdev))
		hdr->flags = htons(BOOTP_FLAG_BROADCAST);

	memset(pkt, 0, sizeof(*pkt));
	// pkt and data belong to the caller, often on its stack, so dropping the last reference must
	// free nothing.
	pkt->refcnt = refcount REFCOUNT_INIT(refcount_no_free);
	dhcp_packet_init(pkt, data, max_len);
	return dhcp_packet_store(pkt, 53, &msgtype, 1);
}

int dhcp_create_request(dhcp_packet* pkt, net_device* netdev, uint8_t msgtype, uint32_t xid, in_addr ciaddr,
	void* data, size_t max_len) {
	int rc = dhcp_create_packet(pkt, netdev, msgtype, xid, dhcp_request_template, sizeof(dhcp_request_template),
		data, max_len);
	if (rc != 0)
		return rc;
	pkt->dhcphdr->ciaddr = ciaddr;

	// The features are gathered first because they go out as the value of a single option 175,
	// whose length byte allows 255 at most.
	uint8_t features[255];
	size_t features_len = 0;
	for_each_table_entry(feature, dhcp_features) {
		if (features_len + feature->len > sizeof(features))
			return ERR(ENOSPC, 4);
		memcpy(features + features_len, feature->data, feature->len);
		features_len += feature->len;
	}
	rc = dhcp_packet_store(pkt, DHCP_OWN_ENCAP, features, features_len);
	if (rc != 0)
		return rc;

	settings_block* settings = netdev_settings_block(netdev);
	uint8_t busid[5];
	const setting* busid_setting = setting_find_by_name("busid");
	// The bus id is optional: a missing setting or a failed fetch leaves it out, but no room for
	// it in the packet is an error.
	if (busid_setting) {
		rc = settings_fetch_raw(settings, busid_setting, busid, sizeof(busid));
		if (rc >= 0) {
			rc = dhcp_packet_store(pkt, DHCP_OWN_BUS_ID, busid, min(static_cast<size_t>(rc), sizeof(busid)));
			if (rc != 0)
				return rc;
		}
	}

	// Hardware type followed by the full link-layer address: type 1 with a six-byte address makes
	// seven bytes.
	uint8_t client_id[1 + MAX_LL_ADDR_LEN];
	client_id[0] = pkt->dhcphdr->htype;
	memcpy(client_id + 1, netdev->ll_addr, netdev->ll_protocol->ll_addr_len);
	rc = dhcp_packet_store(pkt, 61, client_id, 1 + netdev->ll_protocol->ll_addr_len);
	if (rc != 0)
		return rc;

	const setting* uuid_setting = setting_find_by_name("uuid");
	uint8_t uuid[16];
	if (uuid_setting && settings_fetch_raw(nullptr, uuid_setting, uuid, sizeof(uuid)) >= static_cast<int>(sizeof(uuid))) {
		// The first three fields go out little-endian.
		uint8_t machine_id[17];
		machine_id[0] = 0;
		static constexpr uint8_t order[16] = { 3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15 };
		// Bytes 00 11 22 33 44 55 66 77 become 33 22 11 00 55 44 77 66; the last eight keep their
		// order.
		for (size_t i = 0; i < 16; i++)
			machine_id[1 + i] = uuid[order[i]];
		rc = dhcp_packet_store(pkt, 97, machine_id, sizeof(machine_id));
		if (rc != 0)
			return rc;
	}

	static const char* const classes[] = { "user-class", "vendor-class" };
	static constexpr unsigned int class_tags[] = { 77, 60 };
	for (size_t i = 0; i < 2; i++) {
		const setting* s = setting_find_by_name(classes[i]);
		if (!s)
			continue;
		void* value = nullptr;
		int len = settings_fetch_raw_copy(nullptr, s, &value);
		if (len > 0)
			rc = dhcp_packet_store(pkt, class_tags[i], value, static_cast<size_t>(len));
		// Freed before the store result is looked at, so the copy is released on the error path
		// too.
		free(value);
		if (len > 0 && rc != 0)
			return rc;
	}
	return 0;
}

int dhcp_start(object_interface* job, net_device* netdev) {
	dhcp_session* session = dhcp_session_alloc(netdev, 0);
	if (!session)
		return ERR(ENOMEM);
	// Unpredictable: a guessed id lets an off-path host answer for the server.
	session->xid = net_random();
	dhcp_last_xid = session->xid;

	int rc = dhcp_session_open(session, job, &dhcp_state_discover);
	if (rc != 0)
		dhcp_finished(session, rc);
	// Drops the reference from the allocation; from here on the session lives through its
	// interfaces and timer.
	ref_put(session);
	return rc;
}

int dhcp_pxebs_start(object_interface* job, net_device* netdev, unsigned int pxe_type) {
	setting servers_setting = { nullptr, nullptr, nullptr, DHCP_PXE_BOOT_SERVERS, nullptr };
	// A fetch without a buffer gives only the length, which sizes the allocation below.
	int servers_len = settings_fetch(nullptr, &servers_setting, nullptr, nullptr, nullptr, 0);
	if (servers_len < 0)
		servers_len = 0;
	// Multicast, broadcast, the listed servers and a terminator each way.
	size_t list_len = (3 + static_cast<size_t>(servers_len) / 4 + 1) * sizeof(in_addr) * 2 + static_cast<size_t>(servers_len);
	dhcp_session* session = dhcp_session_alloc(netdev, list_len);
	if (!session)
		return ERR(ENOMEM);
	session->pxe_type = pxe_type & 0xffff;
	// Boot servers echo the id like any DHCP server: a random one keeps
	// their replies as hard to forge as the configuration's.
	session->xid = net_random();
	// The address list comes first and the raw option bytes after it, so parsing can append
	// addresses without overwriting bytes still to be read.
	auto* attempt = reinterpret_cast<in_addr*>(session + 1);
	auto* servers = reinterpret_cast<uint8_t*>(attempt) + (3 + static_cast<size_t>(servers_len) / 4 + 1) * sizeof(in_addr) * 2;
	session->pxe_attempt = attempt;

	int rc;
	const setting* ip_setting = setting_find_by_name("ip");
	in_addr ip = {};
	if (ip_setting)
		settings_fetch_ipv4(netdev_settings_block(netdev), ip_setting, &ip);
	sa_set_in_addr(&session->local, ip);

	setting control_setting = { nullptr, nullptr, nullptr, DHCP_PXE_DISCOVERY_CONTROL, nullptr };
	uint8_t control = 0;
	if (settings_fetch(nullptr, &control_setting, nullptr, nullptr, &control, 1) < 1)
		control = 0;
	setting mcast_setting = { nullptr, nullptr, nullptr, DHCP_PXE_DISCOVERY_MCAST_ADDR, nullptr };
	in_addr mcast = {};
	size_t count = 0;
	if (!(control & PXEBS_NO_MULTICAST) &&
		settings_fetch(nullptr, &mcast_setting, nullptr, nullptr, &mcast, sizeof(mcast)) >= 4 && mcast.s_addr)
		attempt[count++] = mcast;
	if (!(control & PXEBS_NO_BROADCAST))
		attempt[count++] = in_addr{ 0xffffffff };
	// The accept list starts after the multicast and broadcast entries, so it holds just the
	// server addresses appended below.
	if (control & PXEBS_SKIP)
		session->pxe_accept = &attempt[count];

	size_t total = 0;
	if (servers_len > 0) {
		int fetched = settings_fetch(nullptr, &servers_setting, nullptr, nullptr, servers, static_cast<size_t>(servers_len));
		if (fetched > 0)
			total = min(static_cast<size_t>(fetched), static_cast<size_t>(servers_len));
	}
	size_t offset = 0;
	// Each entry is a type, low byte first, a count and that many four-byte addresses. Eleven
	// bytes with a count of 2 are one entry: 3 + 8 moves offset to 11 and the loop ends.
	while (total - offset >= 3) {
		unsigned int type = servers[offset] | (servers[offset + 1] << 8);
		size_t n = servers[offset + 2];
		offset += 3;
		// An entry that claims more than is left ends the parsing; addresses from earlier entries
		// are kept.
		if (n * 4 > total - offset)
			break;
		if (type == session->pxe_type) {
			for (size_t i = 0; i < n; i++) {
				in_addr address;
				memcpy(&address, servers + offset + 4 * i, 4);
				// A zero address would end the list.
				if (address.s_addr)
					attempt[count++] = address;
			}
		}
		offset += n * 4;
	}
	attempt[count].s_addr = 0;

	// With no address to try there is nothing to send, so the start fails before a socket is
	// opened.
	if (!attempt[0].s_addr) {
		rc = ERR(EINVAL, 6);
	} else {
		rc = dhcp_session_open(session, job, &dhcp_state_pxebs);
	}
	if (rc != 0)
		dhcp_finished(session, rc);
	ref_put(session);
	return rc;
}

TABLE_ENTRY(net_device_configurators, NETDEV_CONFIGURATOR_KEY_DHCP) net_device_configurator dhcp_configurator = {
	"dhcp", nullptr, dhcp_start,
};

} // namespace nimb
