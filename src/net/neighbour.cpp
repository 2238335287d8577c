/*
 * Maps network addresses to link-layer addresses for each device and protocol, and holds packets
 * back while an address is still being resolved. neighbour_transmit finds or creates an entry and
 * either sends at once or queues the packet, while the entry's retry timer repeats the discovery
 * request. An answer given to neighbour_update, neighbour_complete or neighbour_define stores the
 * address, stops the timer and sends the queue; a timeout, a flush or a discard destroys the entry
 * and fails what it had queued. All entries share one list, kept in order of last use.
 */
#include "net/neighbour.h"

#include "core/console.h"
#include "core/errno.h"
#include "core/format.h"
#include "core/heap.h"
#include "core/string.h"
#include "net/ethernet.h"

namespace nimb {

FILE_NUMBER(FILENO_neighbour);

namespace {

constexpr uint64_t NEIGHBOUR_MIN_TIMEOUT = 128;
constexpr uint64_t NEIGHBOUR_MAX_TIMEOUT = 3072;

// The most recently used entry is at the front. A listed entry carries one reference, which
// neighbour_destroy drops after unlinking it.
constinit list_head neighbours = LIST_HEAD_INIT(neighbours);

// Runs when the last reference goes, and gives back the device reference taken in
// neighbour_create.
void neighbour_release(refcount* refcnt) {
	neighbour_entry* neighbour = container_of(refcnt, neighbour_entry, refcnt);
	netdev_put(neighbour->netdev);
	free(neighbour);
}

// A hit moves to the front, which leaves the least recently used entry at the tail for
// neighbour_discard. Moving it inside the walk is possible because the function returns straight
// away.
neighbour_entry* neighbour_find(net_device* netdev, const network_protocol* net_protocol, const void* net_dest) {
	list_for_each_entry(neighbour, &neighbours, neighbour_entry, list) {
		if (neighbour->netdev == netdev && neighbour->net_protocol == net_protocol &&
		    memcmp(neighbour->net_dest, net_dest, net_protocol->net_addr_len) == 0) {
			list_del(&neighbour->list);
			list_push_front(&neighbour->list, &neighbours);
			return neighbour;
		}
	}
	return nullptr;
}

void neighbour_expired(retry_timer* timer, int fail);

neighbour_entry* neighbour_create(net_device* netdev, const network_protocol* net_protocol, const void* net_dest) {
	// Zeroing leaves discovery null for entries made by neighbour_define; neighbour_expired and
	// neighbour_print_all test for that.
	auto* neighbour = static_cast<neighbour_entry*>(malloc_zeroed(sizeof(neighbour_entry)));
	if (!neighbour)
		return nullptr;
	neighbour->refcnt = refcount REFCOUNT_INIT(neighbour_release);
	neighbour->netdev = netdev_get(netdev);
	neighbour->net_protocol = net_protocol;
	memcpy(neighbour->net_dest, net_dest, min(size_t{net_protocol->net_addr_len}, sizeof(neighbour->net_dest)));
	retry_timer_init(&neighbour->timer, neighbour_expired, &neighbour->refcnt);
	neighbour->timer.min = NEIGHBOUR_MIN_TIMEOUT;
	neighbour->timer.max = NEIGHBOUR_MAX_TIMEOUT;
	list_init(&neighbour->tx_queue);
	// The cache holds the creation reference.
	list_push_front(&neighbour->list, &neighbours);
	return neighbour;
}

// Stores the address first, because the queued packets are then sent to it.
void neighbour_discovered(neighbour_entry* neighbour, const void* ll_dest) {
	net_device* netdev = neighbour->netdev;
	memcpy(neighbour->ll_dest, ll_dest, netdev->ll_protocol->ll_addr_len);
	retry_timer_stop(&neighbour->timer);

	// Sending may destroy the entry (a flush from a failing device).
	ref_get(neighbour);
	// The head is read afresh on each pass and the buffer unlinked before it is sent. If a send
	// destroys the entry, neighbour_destroy empties the queue and this loop simply ends; the extra
	// reference keeps the entry and its device valid until then.
	while (io_buffer* iobuf = list_first_entry(&neighbour->tx_queue, io_buffer, list)) {
		list_del(&iobuf->list);
		net_send_packet(iobuf, netdev, neighbour->net_protocol, neighbour->ll_dest, netdev->ll_addr);
	}
	ref_put(neighbour);
}

// Unlinking comes first, so that lookups no longer find the entry while its packets are being
// failed with rc. The reference is dropped last, since it may free the entry and release the
// device used in the loop.
void neighbour_destroy(neighbour_entry* neighbour, int rc) {
	net_device* netdev = neighbour->netdev;
	list_del(&neighbour->list);
	retry_timer_stop(&neighbour->timer);
	while (io_buffer* iobuf = list_first_entry(&neighbour->tx_queue, io_buffer, list)) {
		list_del(&iobuf->list);
		net_device_transmit_failed(netdev, iobuf, rc);
	}
	ref_put(neighbour);
}

// A non-zero fail means the timer has given up, and the entry goes with its queue; otherwise the
// request is repeated.
void neighbour_expired(retry_timer* timer, int fail) {
	neighbour_entry* neighbour = container_of(timer, neighbour_entry, timer);
	if (fail) {
		neighbour_destroy(neighbour, ERR(ETIMEDOUT));
		return;
	}
	// Rearmed before the request is sent: if sending leads to an answer or to the entry's
	// destruction, their stop of the timer then holds.
	retry_timer_start(&neighbour->timer);
	if (neighbour->discovery)
		neighbour->discovery->tx_request(neighbour->netdev, neighbour->net_protocol, neighbour->net_dest,
			neighbour->net_source);
}

} // namespace

list_head* neighbour_list() { return &neighbours; }

// Takes over the buffer on every path. A return of 0 may only mean that the packet was queued; if
// resolution fails later, the error reaches the device through net_device_transmit_failed, not
// this caller.
int neighbour_transmit(io_buffer* iobuf, net_device* netdev, const network_protocol* net_protocol,
	const void* net_dest, const neighbour_discovery* discovery, const void* net_source, const void* ll_source) {
	neighbour_entry* neighbour = neighbour_find(netdev, net_protocol, net_dest);
	if (!neighbour) {
		neighbour = neighbour_create(netdev, net_protocol, net_dest);
		if (!neighbour) {
			io_buffer_free(iobuf);
			return ERR(ENOMEM);
		}
		// Set only on creation, so an existing entry keeps the discovery method and source address
		// it began with.
		neighbour->discovery = discovery;
		memcpy(neighbour->net_source, net_source,
			min(size_t{net_protocol->net_addr_len}, sizeof(neighbour->net_source)));
		// The first request goes out at the next timer step.
		retry_timer_start_fixed(&neighbour->timer, 0);
	}

	if (!neighbour_has_ll_dest(neighbour)) {
		list_push_back(&iobuf->list, &neighbour->tx_queue);
		return 0;
	}
	return net_send_packet(iobuf, netdev, net_protocol, neighbour->ll_dest, ll_source);
}

// Overwrites the address even if one is already known, but creates nothing: an unknown neighbour
// gives ENOENT.
int neighbour_update(net_device* netdev, const network_protocol* net_protocol, const void* net_dest,
	const void* ll_dest) {
	neighbour_entry* neighbour = neighbour_find(netdev, net_protocol, net_dest);
	if (!neighbour)
		return ERR(ENOENT);
	neighbour_discovered(neighbour, ll_dest);
	return 0;
}

// Fills in an entry still being resolved; one that already has an address keeps it, and 0 is
// returned all the same.
int neighbour_complete(net_device* netdev, const network_protocol* net_protocol, const void* net_dest,
	const void* ll_dest) {
	neighbour_entry* neighbour = neighbour_find(netdev, net_protocol, net_dest);
	if (!neighbour)
		return ERR(ENOENT);
	if (!neighbour_has_ll_dest(neighbour))
		neighbour_discovered(neighbour, ll_dest);
	return 0;
}

// Creates the entry if needed and resolves it at once, so a new one never starts its timer or
// sends a request.
int neighbour_define(net_device* netdev, const network_protocol* net_protocol, const void* net_dest,
	const void* ll_dest) {
	neighbour_entry* neighbour = neighbour_find(netdev, net_protocol, net_dest);
	if (!neighbour) {
		neighbour = neighbour_create(netdev, net_protocol, net_dest);
		if (!neighbour)
			return ERR(ENOMEM);
	}
	neighbour_discovered(neighbour, ll_dest);
	return 0;
}

// Serves as both the notify and the remove hook; a device that is still open leaves the cache
// untouched.
void neighbour_flush(net_device* netdev) {
	if (netdev_is_open(netdev))
		return;
	// Every entry, whatever its device.
	while (neighbour_entry* neighbour = list_first_entry(&neighbours, neighbour_entry, list))
		neighbour_destroy(neighbour, ERR(ENODEV));
}

// Gives up one entry per call, from the tail, and returns how many were dropped: 0 tells the
// caller that nothing is left here.
unsigned int neighbour_discard() {
	neighbour_entry* neighbour = list_last_entry(&neighbours, neighbour_entry, list);
	if (!neighbour)
		return 0;
	neighbour_destroy(neighbour, ERR(ENOBUFS));
	return 1;
}

void neighbour_print_all() {
	list_for_each_entry(neighbour, &neighbours, neighbour_entry, list) {
		net_device* netdev = neighbour->netdev;
		const network_protocol* net_protocol = neighbour->net_protocol;
		const link_layer_protocol* ll_protocol = netdev->ll_protocol;
		printf("%s %s %s is %s %s", netdev->name, net_protocol->name,
			net_protocol->ntoa ? net_protocol->ntoa(neighbour->net_dest) : "?", ll_protocol->name,
			neighbour_has_ll_dest(neighbour) ? ll_protocol->ntoa(neighbour->ll_dest) : "(incomplete)");
		if (neighbour->discovery)
			printf(" (%s)", neighbour->discovery->name);
		printf("\n");
	}
}

TABLE_ENTRY(netdev_observers, NETDEV_OBSERVER_KEY_NEIGHBOUR) netdev_observer neighbour_observer = {
	.name = "Neighbour",
	.probe = nullptr,
	.notify = neighbour_flush,
	.remove = neighbour_flush,
};

TABLE_ENTRY(cache_discarders, DISCARD_KEY_NEIGHBOUR) cache_discarder neighbour_discarder = {
	.discard = neighbour_discard,
};

// Rejects an all-zero address, the device's broadcast address and, on Ethernet, a group address,
// marked by the low bit of the first byte: 0x01 is refused, 0x52 passes. A zero-length address
// counts as all zero.
bool neighbour_ll_usable(const net_device* netdev, const void* ll_addr) {
	const auto* ha = static_cast<const uint8_t*>(ll_addr);
	size_t len = netdev->ll_protocol->ll_addr_len;
	bool zero = true;
	for (size_t i = 0; i < len; i++)
		zero = zero && ha[i] == 0;
	if (zero || memcmp(ha, netdev->ll_broadcast, len) == 0)
		return false;
	return !(netdev->ll_protocol == &ethernet_protocol && (ha[0] & 0x01));
}

} // namespace nimb
