// Path record queries and their cache (see ib_sa.h).
#include "core/heap.h"
#include "core/string.h"
#include "net/infiniband/ib_sa.h"

namespace nimb {

// Asks subnet administration for the path to a GID and remembers recent answers. A query owns one
// exchange, whose completion stores the path in the query and then tells the query's owner. The
// cache is such an owner: on a miss ib_path_cache_resolve starts a query and returns ENOENT at
// once, so callers must ask again later. Entries stay until they are rotated out or their port is
// flushed.
FILE_NUMBER(FILENO_ib_pathrec);

namespace {

void ib_path_query_done(ib_port* port, ib_mgmt_channel* channel, ib_mad_exchange* exchange, int rc,
	const uint8_t* mad, const ib_path_address*) {
	auto* query = static_cast<ib_path_query*>(exchange->owner_priv);
	if (rc == 0 && mad_get16(mad, IB_MAD_STATUS) != 0)
		rc = ERR(ENETUNREACH);
	if (rc == 0) {
		const uint8_t* data = mad + IB_SA_DATA;
		query->address.lid = mad_get16(data, 40);
		query->address.sl = data[53] & 0x0f;
		query->address.rate = data[55] & 0x3f;
		// A peer on our own subnet needs no global route header.
		if (memcmp(port->gid, query->address.gid, 8) == 0)
			query->address.gid_present = 0;
	}
	ib_mad_exchange_destroy(port, channel, exchange);
	// Cleared first, because the owner may destroy the query inside complete and
	// ib_path_query_destroy would free the exchange again.
	query->exchange = nullptr;
	query->op->complete(port, query, rc, &query->address);
}

constinit const ib_mad_exchange_operations path_operations = { ib_path_query_done };

// The cache: four queries, taken in rotation.
constexpr unsigned int CACHE_SLOTS = 4;
constinit ib_path_query* cache[CACHE_SLOTS] = {};
constinit uint32_t cache_next = 0;

void ib_path_cache_done(ib_port* port, ib_path_query* query, int rc, const ib_path_address*) {
	// A successful query stays in its slot as the cached answer; a failed one is removed so that
	// the next resolve asks afresh.
	if (rc == 0)
		return;
	auto** slot = static_cast<ib_path_query**>(query->owner_priv);
	*slot = nullptr;
	ib_path_query_destroy(port, query);
}

constinit const ib_path_query_operations cache_operations = { ib_path_cache_done };

} // namespace

ib_path_query* ib_path_query_create(ib_port* port, const ib_path_address* address,
	const ib_path_query_operations* op) {
	auto* query = static_cast<ib_path_query*>(malloc_zeroed(sizeof(ib_path_query)));
	if (!query)
		return nullptr;
	query->port = port;
	query->address = *address;
	query->op = op;
	uint8_t mad[IB_MAD_LEN] = {};
	mad[IB_MAD_MGMT_CLASS] = IB_MGMT_CLASS_SUBN_ADM;
	mad[IB_MAD_CLASS_VERSION] = 2;
	mad[IB_MAD_METHOD] = IB_MGMT_METHOD_GET;
	mad_put16(mad, IB_MAD_ATTR_ID, IB_SA_ATTR_PATH_REC);
	// DGID and SGID.
	mad_put32(mad, IB_SA_COMP_MASK + 4, 0x0000000c);
	memcpy(mad + IB_SA_DATA + 8, address->gid, IB_GID_LEN);
	memcpy(mad + IB_SA_DATA + 24, port->gid, IB_GID_LEN);
	// Without a general services channel, creation fails the same way as when out of memory.
	query->exchange = port->gsi ? ib_mad_exchange_create(port, port->gsi, mad, nullptr, &path_operations) : nullptr;
	if (!query->exchange) {
		free(query);
		return nullptr;
	}
	query->exchange->owner_priv = query;
	return query;
}

void ib_path_query_destroy(ib_port* port, ib_path_query* query) {
	if (query->exchange)
		ib_mad_exchange_destroy(port, port->gsi, query->exchange);
	free(query);
}

int ib_path_cache_resolve(ib_port* port, ib_path_address* address) {
	for (ib_path_query*& slot : cache) {
		ib_path_query* query = slot;
		if (!query || query->port != port || memcmp(query->address.gid, address->gid, IB_GID_LEN) != 0)
			continue;
		// A zero LID marks a query still waiting; returning here avoids starting a duplicate.
		if (!query->address.lid)
			return ERR(ENOENT);
		address->lid = query->address.lid;
		address->rate = query->address.rate;
		address->sl = query->address.sl;
		address->gid_present = query->address.gid_present;
		return 0;
	}
	// Slots are taken as 0, 1, 2, 3, 0 and so on, even if another is empty; the mask needs a power
	// of two.
	ib_path_query*& slot = cache[cache_next++ & (CACHE_SLOTS - 1)];
	if (slot) {
		// The evicted query may belong to another port; one still waiting is withdrawn without a
		// callback.
		ib_path_query_destroy(slot->port, slot);
		slot = nullptr;
	}
	ib_path_query* query = ib_path_query_create(port, address, &cache_operations);
	if (!query)
		return ERR(ENOMEM);
	// ib_path_cache_done clears the slot through this pointer, which stays valid as the array is
	// static.
	query->owner_priv = &slot;
	slot = query;
	return ERR(ENOENT);
}

void ib_path_cache_flush(ib_port* port) {
	for (ib_path_query*& slot : cache) {
		if (slot && slot->port == port) {
			ib_path_query_destroy(port, slot);
			slot = nullptr;
		}
	}
}

} // namespace nimb
