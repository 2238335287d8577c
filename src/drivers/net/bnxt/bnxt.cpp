// The bnxt firmware channel and the step lists of probe, open, close and
// remove (see the header).  What the firmware answers is checked before
// use: a response counts only when its sequence id and type are the
// request's, its length lies within the response buffer and its last byte
// says it is valid; fields are read only from within that length (a
// response too short for them fails its step with EPROTO).  The response
// buffer is cleared before every request, so that the valid byte of an
// earlier answer is never taken for the next one.  Receive buffers are
// freed only once the firmware has freed every ring; ring memory the
// firmware still holds is never freed, and an open first tries the close
// steps again (EBUSY while the rings stay).
#include "drivers/net/bnxt/bnxt.h"

#include "core/errno.h"
#include "core/heap.h"
#include "core/iobuf.h"
#include "core/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "drivers/bus/pci.h"
#include "drivers/bus/pci_io.h"
#include "net/ethernet.h"
#include "net/netdevice.h"

namespace nimb {

// Each step builds a request in the one shared request buffer, sends it through the window in BAR
// 0 and polls the one shared response buffer. Probe, open, close and remove are null-ended lists
// of such steps, run in order until one fails. Steps hand ids and capabilities to later ones
// through the adapter, and the bits in a->state record what the firmware holds, so that the
// freeing steps act only on what exists and can be repeated. With a single response buffer, a step
// must copy out the fields it wants before anything sends the next request.
FILE_NUMBER(FILENO_bnxt);

namespace {

// In force until step_version has stored the firmware's own time-out; a reported time-out of 0
// keeps this one.
constexpr uint32_t VERSION_TIMEOUT_MS = 500;
// Longer requests are sent by reference until the firmware reports a larger limit.
constexpr uint16_t DEFAULT_MAX_REQUEST = 128;
// The doorbell is the last thing used in BAR 0, and its four bytes must still fit.
constexpr uint32_t CHANNEL_BYTES = BNXT_CHANNEL_DOORBELL + 4;

bnxt_adapter* adapter_of(net_device* netdev) { return static_cast<bnxt_adapter*>(netdev->priv); }

void put8(uint8_t* b, size_t at, uint32_t v) { b[at] = static_cast<uint8_t>(v); }
// Fields are stored byte by byte in little-endian order, so neither alignment nor host byte order
// matters: 0x1234 becomes 34 12.
void put16(uint8_t* b, size_t at, uint32_t v) {
	b[at] = static_cast<uint8_t>(v);
	b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* b, size_t at, uint32_t v) {
	put16(b, at, v);
	put16(b, at + 2, v >> 16);
}
void put64(uint8_t* b, size_t at, uint64_t v) {
	put32(b, at, static_cast<uint32_t>(v));
	put32(b, at + 4, static_cast<uint32_t>(v >> 32));
}
uint16_t get16(const uint8_t* b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
uint64_t get64(const uint8_t* b, size_t at) {
	uint64_t v = 0;
	// Runs from byte 7 down to byte 0; testing before the decrement keeps the unsigned index from
	// wrapping.
	for (unsigned int i = 8; i-- > 0;)
		v = v << 8 | b[at + i];
	return v;
}
// The device writes this memory behind the compiler's back; volatile forces a fresh load on each
// poll.
uint8_t volatile8(const uint8_t* b) { return *reinterpret_cast<const volatile uint8_t*>(b); }
uint16_t volatile16(const uint8_t* b, size_t at) {
	return static_cast<uint16_t>(volatile8(b + at) | volatile8(b + at + 1) << 8);
}

// Whether the last response holds `bytes` bytes of fields (before its
// valid byte).
bool holds(const bnxt_adapter* a, size_t bytes) { return a->response_length >= bytes + 1; }

// A request's result as an error number.
int failed(uint16_t code) { return code == BNXT_NO_RESPONSE ? ERR(ETIMEDOUT, 1) : ERR(EIO, 1); }

// Clears and heads the shared request, so the steps fill in fields from byte 16 onwards. Each call
// uses up a sequence number.
uint8_t* prepare(bnxt_adapter* a, uint16_t type, size_t length) {
	bnxt_request_prepare(a, a->request, type, length);
	return a->request;
}

// length must be the one given to prepare(). The multiplier stretches the time-out for requests
// that take the firmware longer.
int send(bnxt_adapter* a, size_t length, uint32_t multiplier = 1) {
	uint16_t code = bnxt_request_send(a, a->timeout_ms * multiplier, length);
	return code ? failed(code) : 0;
}

// Copies in 32-bit words, so length must be a multiple of 4; otherwise the last word would read
// past it.
void write_window(bnxt_adapter* a, const uint8_t* words, size_t length) {
	for (size_t at = 0; at < length; at += 4)
		writel(static_cast<uint32_t>(words[at] | words[at + 1] << 8 | words[at + 2] << 16 |
				       static_cast<uint32_t>(words[at + 3]) << 24),
			a->bar0 + at);
}

bool response_valid(bnxt_adapter* a, uint16_t type, uint16_t sequence) {
	const uint8_t* r = a->response;
	if (volatile16(r, 4) != sequence || volatile16(r, 2) != type)
		return false;
	// Read once into a local, so that the checked value is also the one used as an index, even if
	// the device is still writing.
	uint16_t length = volatile16(r, 6);
	// The valid byte must lie past the header and within the buffer.
	if (length <= 8 || length > BNXT_BUFFER)
		return false;
	if (volatile8(r + length - 1) != 1)
		return false;
	// Set only after all checks have passed; holds() relies on it when fields are read.
	a->response_length = length;
	return true;
}

// --- Steps ---------------------------------------------------------------

int step_version(bnxt_adapter* a) {
	uint8_t* r = prepare(a, BNXT_VERSION, 24);
	put8(r, 16, 1);
	put8(r, 17, 10);
	put8(r, 18, 0);
	uint16_t code = bnxt_request_send(a, VERSION_TIMEOUT_MS, 24);
	if (code)
		return failed(code);
	// The last field read is the time-out at bytes 122 and 123.
	if (!holds(a, 124))
		return ERR(EPROTO, 1);
	const uint8_t* p = a->response;
	a->chip = get16(p, 112);
	// Without this the limit set by probe stays in force.
	if (p[8] > 0)
		a->max_request = get16(p, 118);
	uint16_t timeout = get16(p, 122);
	a->timeout_ms = timeout ? timeout : VERSION_TIMEOUT_MS;
	a->newer = a->chip == BNXT_NEWER_CHIP;
	// The doorbells of this generation must lie within BAR 2.
	size_t doorbell = a->newer ? (a->vf ? 0x4000 : 0x10000) + 8 : 4;
	// A newer chip needs 0x10008 bytes, or 0x4008 for a virtual function; an older one needs 4.
	if (a->bar2_length < doorbell)
		return ERR(ENODEV, 1);
	return 0;
}

// Allows six times the normal time-out. Byte 22 is set for physical functions only.
int step_function_reset(bnxt_adapter* a) {
	uint8_t* r = prepare(a, BNXT_FUNCTION_RESET, 24);
	if (!a->vf)
		put8(r, 22, 1);
	return send(a, 24, 6);
}

int step_driver_register(bnxt_adapter* a) {
	uint8_t* r = prepare(a, BNXT_DRIVER_REGISTER, 112);
	put32(r, 20, 0x13);
	put16(r, 24, 1);
	r[72] |= 1;
	put32(r, 104, 1);
	int rc = send(a, 112);
	// Recorded only on success, so that step_driver_unregister knows whether there is anything to
	// undo.
	if (rc == 0)
		a->state |= BNXT_REGISTERED;
	return rc;
}

// A virtual function gets its function id, port and MAC address from step_config_query instead.
int step_function_caps(bnxt_adapter* a) {
	if (a->vf)
		return 0;
	put16(prepare(a, BNXT_FUNCTION_CAPS, 24), 16, 0xffff);
	int rc = send(a, 24);
	if (rc)
		return rc;
	// The MAC address ends at byte 21, so 22 bytes of fields are needed, and a response length of
	// at least 23 with the valid byte.
	if (!holds(a, 22))
		return ERR(EPROTO, 2);
	a->fid = get16(a->response, 8);
	a->port = a->response[10];
	memcpy(a->mac, a->response + 16, ETH_ALEN);
	return 0;
}

// Returning 0 on older chips lets one step list serve both generations.
int step_newer_0193(bnxt_adapter* a) {
	if (!a->newer)
		return 0;
	put64(prepare(a, BNXT_NEWER_0193, 256), 16, 1);
	return send(a, 256, 6);
}

int step_newer_0194(bnxt_adapter* a) {
	if (!a->newer)
		return 0;
	prepare(a, BNXT_NEWER_0194, 16);
	return send(a, 16);
}

// Optional: a failed or short answer is not an error. The flag merely stays clear, and
// step_function_config then asks for no resource counts.
int step_resource_caps(bnxt_adapter* a) {
	put16(prepare(a, BNXT_RESOURCE_CAPS, 24), 16, 0xffff);
	if (send(a, 24) == 0 && holds(a, 46)) {
		// The 19 words occupy bytes 8 to 45, hence the check for 46.
		for (unsigned int i = 0; i < 19; i++)
			a->resources[i] = get16(a->response, 8 + 2 * i);
		a->caps |= BNXT_RESOURCES_KNOWN;
	}
	return 0;
}

int step_config_query(bnxt_adapter* a) {
	put16(prepare(a, BNXT_CONFIG_QUERY, 24), 16, 0xffff);
	int rc = send(a, 24);
	if (rc)
		return rc;
	if (!holds(a, 44))
		return ERR(EPROTO, 3);
	const uint8_t* p = a->response;
	if (p[14] & 0x20)
		a->caps |= BNXT_LINK_ELSEWHERE_A;
	if (p[42] & 0x02)
		a->caps |= BNXT_LINK_ELSEWHERE_B;
	// Selects the instance in step_nvm_vlan, which therefore has to run later.
	a->nvm_index = p[22] & 0x0f;
	a->stat_ctx = get16(p, 40);
	if (a->vf) {
		a->fid = get16(p, 8);
		a->port = p[10];
		a->vlan = get16(p, 12);
		memcpy(a->mac, p + 16, ETH_ALEN);
	}
	return 0;
}

// The value the last NVM variable request left in the data buffer.
uint32_t nvm_value(const bnxt_adapter* a, uint16_t bits) {
	// The value is little-endian and occupies the bits rounded up to whole bytes, so one byte is
	// read for 4 bits and two for 16.
	uint32_t v = 0;
	for (unsigned int i = (bits + 7u) / 8; i-- > 0;)
		v = v << 8 | a->data[i];
	// A shift by 32 would be undefined, so full-width values skip the mask. For 4 bits the mask is
	// 0x0f.
	return bits >= 32 ? v : v & ((1u << bits) - 1);
}

int nvm_read(bnxt_adapter* a, uint16_t bits, uint16_t option, uint16_t index, uint32_t* value) {
	uint16_t code = bnxt_nvm_variable_get(a, bits, option, index);
	if (code)
		return failed(code);
	*value = nvm_value(a, bits);
	return 0;
}

int step_nvm_vlan(bnxt_adapter* a) {
	if (a->vf)
		return 0;
	uint32_t enabled, id;
	int rc = nvm_read(a, 1, 0x166, a->nvm_index, &enabled);
	if (rc == 0)
		rc = nvm_read(a, 16, 0x165, a->nvm_index, &id);
	if (rc)
		return rc;
	// The id counts only when the enabling variable is exactly 1; otherwise the VLAN is 0.
	a->vlan = static_cast<uint16_t>(enabled == 1 ? id : 0);
	return 0;
}

int step_port_mac(bnxt_adapter* a) {
	if (a->vf)
		return 0;
	put8(prepare(a, BNXT_PORT_MAC_CONFIG, 40), 27, 0);
	return send(a, 40);
}

int step_function_config(bnxt_adapter* a) {
	if (a->vf)
		return 0;
	uint8_t* r = prepare(a, BNXT_FUNCTION_CONFIG, 88);
	put16(r, 16, 0xffff);
	uint32_t enables = 0;
	if (a->caps & BNXT_RESOURCES_KNOWN) {
		enables = 0x80138;
		// Response bytes 18, 22, 26, 38 and 42 (words 5, 7, 9, 15, 17
		// of those kept from byte 8) feed requests at 34, 36, 38, 44, 46.
		static constexpr unsigned int from[5] = { 5, 7, 9, 15, 17 };
		static constexpr unsigned int to[5] = { 34, 36, 38, 44, 46 };
		for (unsigned int i = 0; i < 5; i++) {
			uint16_t cap = a->resources[from[i]];
			// Asks for at most one of each resource: a limit of 16 becomes 1, and a limit of 0
			// stays 0.
			a->counts[i] = cap <= 1 ? cap : 1;
			put16(r, to[i], a->counts[i]);
		}
	}
	if (a->newer) {
		put16(r, 18, 1);
		put16(r, 42, 1);
		// Added to the bits above, so a newer chip with known resources sends 0x80138 | 0x220080 =
		// 0x2a01b8.
		enables |= 0x220080;
	}
	put32(r, 24, enables);
	return send(a, 88);
}

// Stores only the items that are asked for, so a later poll for status does not disturb the media
// or supported speeds kept earlier.
int phy_query(bnxt_adapter* a, uint8_t items) {
	prepare(a, BNXT_PHY_QUERY, 24);
	int rc = send(a, 24);
	if (rc)
		return rc;
	if (!holds(a, 28))
		return ERR(EPROTO, 4);
	const uint8_t* p = a->response;
	if (items & BNXT_PHY_SPEEDS)
		a->supported_speeds = get16(p, 14);
	if (items & BNXT_PHY_MEDIA)
		a->media = p[27];
	if (items & BNXT_PHY_SPEED)
		a->link_speed = get16(p, 10);
	// Only the value 2 means that the link is up; anything else is stored as down.
	if (items & BNXT_PHY_STATUS)
		a->link_status = p[8] == 2 ? BNXT_LINK_UP : BNXT_LINK_DOWN;
	return 0;
}

// Forced speeds (units of 100 Mb/s) by medium code; 0: auto-negotiation.
uint16_t forced_speed(uint32_t code) {
	switch (code) {
	case 3: return 10;
	case 6: return 100;
	case 8: return 250;
	case 9: return 400;
	case 10: return 500;
	case 11: return 1000;
	case 12: return 2000;
	default: return 0;
	}
}

int step_link_config(bnxt_adapter* a) {
	// The supported speeds read here are offered again further down when auto-negotiation is
	// chosen.
	int rc = phy_query(a, BNXT_PHY_STATUS | BNXT_PHY_SPEED | BNXT_PHY_MEDIA | BNXT_PHY_SPEEDS);
	if (rc)
		return rc;
	// Nothing is configured when the link already works, on a virtual function, or when the
	// function's configuration carries either link flag.
	if (a->link_status == BNXT_LINK_UP || a->vf ||
		(a->caps & (BNXT_LINK_ELSEWHERE_A | BNXT_LINK_ELSEWHERE_B)))
		return 0;
	// Each variable has its own place in nvm_link: bits 0-3, 7-10, 16-19 and bit 25. The OR relies
	// on the adapter having been zeroed by probe.
	static constexpr struct {
		uint16_t option;
		uint16_t bits;
		unsigned int shift;
	} vars[4] = { { 0xcb, 4, 0 }, { 0xcd, 4, 7 }, { 0xd2, 4, 16 }, { 0xd5, 1, 25 } };
	for (const auto& v : vars) {
		uint32_t value;
		rc = nvm_read(a, v.bits, v.option, a->port, &value);
		if (rc)
			return rc;
		a->nvm_link |= value << v.shift;
	}
	// Maps the low four bits of nvm_link to a medium code; 0xff marks values without one. A value
	// of 2 gives code 6, a forced speed of 100, which is 10 Gb/s; a value of 14 gives code 4,
	// which has no forced speed and so auto-negotiates.
	static constexpr uint8_t codes[16] = { 0, 3, 6, 8, 9, 10, 11, 12, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 4, 0xff };
	uint8_t code = codes[a->nvm_link & 0x0f];
	if (code != 0xff)
		a->medium = code;
	else
		a->medium &= ~(1u << 16);
	uint8_t* r = prepare(a, BNXT_PHY_CONFIG, 56);
	put16(r, 24, a->port);
	uint16_t speed = forced_speed(a->medium & 0xffff);
	if (speed) {
		put32(r, 16, 5);
		put32(r, 20, 0);
		put16(r, 26, speed);
	} else {
		put32(r, 16, 1);
		put32(r, 20, 0x17);
		put8(r, 28, 4);
		put8(r, 29, 2);
		put8(r, 30, 3);
		put16(r, 34, a->supported_speeds);
	}
	(void)send(a, 56);
	// The result of the configuration request is ignored on purpose of this query: its success
	// alone decides the step.
	return phy_query(a, BNXT_PHY_STATUS | BNXT_PHY_SPEED | BNXT_PHY_MEDIA);
}

int step_mac_check(bnxt_adapter* a) {
	static constexpr uint8_t zero[ETH_ALEN] = {};
	// By now the address has come from step_function_caps or, on a virtual function, from
	// step_config_query.
	memcpy(a->netdev->hw_addr, a->mac, ETH_ALEN);
	// Bit 0 of the first byte marks a group address, which cannot be a station's own; an all-zero
	// address means that none was assigned.
	if ((a->mac[0] & 1) || memcmp(a->mac, zero, ETH_ALEN) == 0)
		return ERR(EINVAL, 1);
	return 0;
}

int step_stats_alloc(bnxt_adapter* a) {
	prepare(a, BNXT_STATS_ALLOC, 32);
	int rc = send(a, 32);
	if (rc)
		return rc;
	if (!holds(a, 10))
		return ERR(EPROTO, 5);
	// Replaces the id that step_config_query stored; step_stats_free later passes this one back.
	a->stat_ctx = get16(a->response, 8);
	a->state |= BNXT_STATS;
	return 0;
}

int step_queue_config(bnxt_adapter* a) {
	if (!a->newer)
		return 0;
	prepare(a, BNXT_QUEUE_CONFIG, 24);
	int rc = send(a, 24);
	if (rc)
		return rc;
	if (!holds(a, 16))
		return ERR(EPROTO, 6);
	a->queue_id = a->response[15];
	return 0;
}

// The group names the completion and receive rings by id, so both must exist already. Newer chips
// have no group and pass the ring ids in vnic_configure instead.
int step_group_alloc(bnxt_adapter* a) {
	if (a->newer)
		return 0;
	uint8_t* r = prepare(a, BNXT_GROUP_ALLOC, 24);
	put16(r, 16, a->cq_id);
	put16(r, 18, a->rx_id);
	put16(r, 20, 0xffff);
	put16(r, 22, a->vf ? a->stat_ctx : 0);
	int rc = send(a, 24);
	if (rc)
		return rc;
	if (!holds(a, 10))
		return ERR(EPROTO, 7);
	a->ring_group = get16(a->response, 8);
	a->state |= BNXT_GROUP;
	return 0;
}

int step_vnic_alloc(bnxt_adapter* a) {
	put32(prepare(a, BNXT_VNIC_ALLOC, 24), 16, 1);
	int rc = send(a, 24);
	if (rc)
		return rc;
	if (!holds(a, 10))
		return ERR(EPROTO, 8);
	a->vnic_id = get16(a->response, 8);
	a->state |= BNXT_VNIC;
	return 0;
}

int step_rx_post(bnxt_adapter* a) { return bnxt_rx_post(a); }

int step_event_ring(bnxt_adapter* a) {
	// Newer chips have a separate notification ring; on older ones the completion ring does this
	// work as well.
	uint16_t ring = a->newer ? a->nq_id : a->cq_id;
	// A virtual function uses a request of its own, which also carries the MTU, VLAN and MAC
	// address; a physical one sends just the ring in a function configuration.
	if (a->vf) {
		uint8_t* r = prepare(a, BNXT_VF_EVENT_RING, 56);
		put32(r, 16, 0x0f);
		put16(r, 20, a->mtu);
		put16(r, 22, a->vlan);
		put16(r, 24, ring);
		memcpy(r + 26, a->mac, ETH_ALEN);
		return send(a, 56);
	}
	uint8_t* r = prepare(a, BNXT_FUNCTION_CONFIG, 88);
	put16(r, 16, 0xffff);
	put32(r, 24, 0x4000);
	put16(r, 80, ring);
	return send(a, 88);
}

// Shared by the open and close lists. Older chips name the ring group, newer ones the receive and
// completion rings.
int vnic_configure(bnxt_adapter* a) {
	uint8_t* r = prepare(a, BNXT_VNIC_CONFIGURE, 40);
	put32(r, 16, 2);
	put32(r, 20, a->newer ? 0x70 : 0x11);
	put16(r, 24, a->vnic_id);
	if (!a->newer)
		put16(r, 26, a->ring_group);
	put16(r, 34, a->mtu);
	if (a->newer) {
		put16(r, 36, a->rx_id);
		put16(r, 38, a->cq_id);
	}
	return send(a, 40);
}

int step_vnic_configure(bnxt_adapter* a) { return vnic_configure(a); }

// Ties the adapter's MAC address to the VNIC, which must exist by now. A physical function fills
// in a second copy of the address and mask.
int step_l2_filter_alloc(bnxt_adapter* a) {
	uint8_t* r = prepare(a, BNXT_L2_FILTER_ALLOC, 96);
	put32(r, 16, a->vf ? 9 : 1);
	put32(r, 20, 0x8003);
	memcpy(r + 24, a->mac, ETH_ALEN);
	memset(r + 32, 0xff, ETH_ALEN);
	if (!a->vf) {
		memcpy(r + 48, a->mac, ETH_ALEN);
		memset(r + 56, 0xff, ETH_ALEN);
	}
	put8(r, 70, 0);
	put16(r, 72, a->port);
	put16(r, 78, a->vnic_id);
	int rc = send(a, 96);
	if (rc)
		return rc;
	if (!holds(a, 16))
		return ERR(EPROTO, 9);
	// The filter id has 64 bits, unlike the 16-bit ids of the other objects, which is why
	// step_l2_filter_free does not go through free_object.
	a->l2_filter = get64(a->response, 8);
	a->state |= BNXT_L2_FILTER;
	return 0;
}

int step_link_wait(bnxt_adapter* a) {
	// One query for each 100 ms, so a wait of 5000 ms gives 50 tries. A failed query ends the wait
	// early.
	for (uint32_t i = 0; i < a->link_wait_ms / 100; i++) {
		if (phy_query(a, BNXT_PHY_STATUS | BNXT_PHY_SPEED) != 0 || a->link_status == BNXT_LINK_UP)
			break;
		timer_delay_ms(100);
	}
	bnxt_link_report(a);
	// A missing link does not fail the open; the state found is only reported.
	return 0;
}

int receive_mask(bnxt_adapter* a, uint32_t mask) {
	uint8_t* r = prepare(a, BNXT_RECEIVE_MASK, 56);
	put32(r, 16, a->vnic_id);
	put32(r, 20, mask);
	return send(a, 56);
}

// The last open step, so reception is switched on once the buffers, the VNIC and the filter are in
// place.
int step_receive_mask_open(bnxt_adapter* a) { return receive_mask(a, 0x0e); }

int step_l2_filter_free(bnxt_adapter* a) {
	if (!(a->state & BNXT_L2_FILTER))
		return 0;
	put64(prepare(a, BNXT_L2_FILTER_FREE, 24), 16, a->l2_filter);
	int rc = send(a, 24);
	// The bit stays set when the request fails, so that the next open or the removal tries again.
	if (rc == 0)
		a->state &= ~BNXT_L2_FILTER;
	return rc;
}

int step_receive_mask_close(bnxt_adapter* a) { return a->state & BNXT_VNIC ? receive_mask(a, 0) : 0; }

// The configuration is sent again with the same values that open used.
int step_vnic_configure_close(bnxt_adapter* a) { return a->state & BNXT_VNIC ? vnic_configure(a) : 0; }

// Frees an object by its 16-bit id at byte 16, when its flag is set.
int free_object(bnxt_adapter* a, uint32_t flag, uint16_t type, uint16_t id) {
	if (!(a->state & flag))
		return 0;
	put16(prepare(a, type, 24), 16, id);
	int rc = send(a, 24);
	if (rc == 0)
		a->state &= ~flag;
	return rc;
}

int step_vnic_free(bnxt_adapter* a) { return free_object(a, BNXT_VNIC, BNXT_VNIC_FREE, a->vnic_id); }
int step_group_free(bnxt_adapter* a) { return free_object(a, BNXT_GROUP, BNXT_GROUP_FREE, a->ring_group); }
int step_stats_free(bnxt_adapter* a) { return free_object(a, BNXT_STATS, BNXT_STATS_FREE, a->stat_ctx); }

// Like free_object, but the ring type goes to byte 16 and the id to byte 18. A flag left set keeps
// the ring memory allocated, through rings_held().
int ring_free(bnxt_adapter* a, uint32_t flag, uint8_t type, uint16_t id) {
	if (!(a->state & flag))
		return 0;
	uint8_t* r = prepare(a, BNXT_RING_FREE, 24);
	put8(r, 16, type);
	put16(r, 18, id);
	int rc = send(a, 24);
	if (rc == 0)
		a->state &= ~flag;
	return rc;
}

int step_rx_ring_free(bnxt_adapter* a) { return ring_free(a, BNXT_RX_RING, BNXT_RING_RX, a->rx_id); }
int step_tx_ring_free(bnxt_adapter* a) { return ring_free(a, BNXT_TX_RING, BNXT_RING_TX, a->tx_id); }
int step_cq_free(bnxt_adapter* a) { return ring_free(a, BNXT_CQ, BNXT_RING_CQ, a->cq_id); }
int step_nq_free(bnxt_adapter* a) { return ring_free(a, BNXT_NQ, BNXT_RING_NQ, a->nq_id); }
int step_rx_free(bnxt_adapter* a) { return bnxt_rx_free(a); }

int step_driver_unregister(bnxt_adapter* a) {
	if (!(a->state & BNXT_REGISTERED))
		return 0;
	put8(prepare(a, BNXT_DRIVER_UNREGISTER, 24), 16, 1);
	int rc = send(a, 24);
	if (rc == 0)
		a->state &= ~BNXT_REGISTERED;
	return rc;
}

// The order carries dependencies: the version step sets the chip generation and time-out that the
// others use, the resource limits come before the function configuration, and the configuration
// query supplies the NVM index. The address check needs the MAC address from either source.
constinit const bnxt_step probe_steps[] = {
	step_version, step_function_reset, step_driver_register, step_function_caps, step_newer_0193,
	step_newer_0194, step_resource_caps, step_config_query, step_nvm_vlan, step_port_mac,
	step_function_config, step_link_config, step_mac_check, nullptr,
};

// Rings come before the objects that name them, and the VNIC before the filter and the receive
// mask that point at it.
constinit const bnxt_step open_steps[] = {
	step_stats_alloc, step_queue_config, bnxt_ring_alloc_nq, bnxt_ring_alloc_cq, bnxt_ring_alloc_tx,
	bnxt_ring_alloc_rx, step_group_alloc, step_vnic_alloc, step_rx_post, step_event_ring,
	step_vnic_configure, step_l2_filter_alloc, step_link_wait, step_receive_mask_open, nullptr,
};

// The receive buffers go last: only once the firmware has freed the rings
// can it no longer write them.
constinit const bnxt_step close_steps[] = {
	step_l2_filter_free, step_receive_mask_close, step_vnic_configure_close, step_vnic_free,
	step_group_free, step_rx_ring_free, step_tx_ring_free, step_stats_free, step_cq_free, step_nq_free,
	step_rx_free, nullptr,
};

constinit const bnxt_step remove_steps[] = { step_driver_unregister, nullptr };

// --- BARs ----------------------------------------------------------------

volatile uint8_t* map_bar(pci_device* pci, unsigned int index, size_t* length) {
	uint64_t base = pci_bar_base(pci, PCI_BASE_ADDRESS(index));
	*length = pci_bar_length(pci, PCI_BASE_ADDRESS(index));
	// A missing BAR gives a null pointer; *length has been stored either way.
	if (!base || !*length)
		return nullptr;
	return static_cast<volatile uint8_t*>(pci_platform_ioremap(pci, base, *length));
}

// Clears each pointer after unmapping, so a second call does nothing. bnxt_close and drop() can
// therefore both use it.
void forget_bars(bnxt_adapter* a) {
	volatile uint8_t** bars[] = { &a->bar0, &a->bar2, &a->bar4 };
	for (volatile uint8_t** bar : bars) {
		if (*bar)
			pci_platform_iounmap(const_cast<uint8_t*>(*bar));
		*bar = nullptr;
	}
}

// BAR 0 must hold the request window and its doorbell; BAR 2 at least the
// older chips' doorbell (the newer ones' is checked once the chip is
// known); BAR 4 is mapped where there is one.
int map_bars(bnxt_adapter* a) {
	a->bar0 = map_bar(a->pci, 0, &a->bar0_length);
	a->bar2 = map_bar(a->pci, 2, &a->bar2_length);
	a->bar4 = map_bar(a->pci, 4, &a->bar4_length);
	if (!a->bar0 || a->bar0_length < CHANNEL_BYTES || !a->bar2 || a->bar2_length < 4) {
		forget_bars(a);
		return ERR(ENODEV, 2);
	}
	return 0;
}

// Rings the firmware still holds: their memory (and the receive buffers)
// must stay.
bool rings_held(const bnxt_adapter* a) { return (a->state & BNXT_RINGS) != 0; }

// Called only once the step lists have had their chance to free the rings.
void release_mem(bnxt_adapter* a) {
	if (rings_held(a)) {
		a->kept++;
		return;
	}
	bnxt_free_mem(a);
}

int bnxt_open(net_device* netdev) {
	bnxt_adapter* a = adapter_of(netdev);
	// Null after a close that could not map the BARs again.
	if (!a->bar0)
		return ERR(ENODEV, 3);
	// What an earlier failed open or close left with the firmware.
	if (a->state & ~BNXT_REGISTERED) {
		(void)bnxt_step_run(close_steps, a);
		// The driver's registration is the one thing that lasts from probe to removal; any other
		// bit means that the firmware still holds something.
		if (a->state & ~BNXT_REGISTERED)
			return ERR(EBUSY, 1);
	}
	bnxt_ring_reset(a);
	// A failed open leaves its objects in place; the next open or the removal runs the close steps
	// for them.
	if (bnxt_step_run(open_steps, a) != 0)
		return a->step_rc;
	return 0;
}

void bnxt_close(net_device* netdev) {
	bnxt_adapter* a = adapter_of(netdev);
	if (a->bar0)
		(void)bnxt_step_run(close_steps, a);
	// The BARs are mapped afresh after each close. If that fails, bar0 stays null, the next open
	// returns ENODEV, and requests end at once with BNXT_NO_RESPONSE.
	forget_bars(a);
	(void)map_bars(a);
}

constinit const net_device_operations bnxt_operations = {
	bnxt_open, bnxt_close, bnxt_transmit, bnxt_poll, nullptr,
};

void drop(pci_device* pci, net_device* netdev) {
	forget_bars(adapter_of(netdev));
	// The null operations go in before the reference is dropped, so another holder of the device
	// can no longer call into the driver.
	netdev_init(netdev, &null_net_device_operations);
	pci_set_drvdata(pci, nullptr);
	netdev_put(netdev);
}

} // namespace

// Zeroes the request, so fields that a step leaves alone are sent as 0. The fresh sequence number
// lets a late answer to an earlier request be told apart.
void bnxt_request_prepare(bnxt_adapter* a, uint8_t* request, uint16_t type, size_t length) {
	memset(request, 0, length);
	put16(request, 0, type);
	put16(request, 2, 0xffff);
	put16(request, 4, a->sequence++);
	put16(request, 6, 0xffff);
	put64(request, 8, a->response_address);
}

// Returns 0, the firmware's error code, or BNXT_NO_RESPONSE; the same value is kept in last_error.
// The type and sequence to wait for are taken from the prepared request itself.
uint16_t bnxt_request_send(bnxt_adapter* a, uint32_t timeout_ms, size_t length) {
	uint16_t type = get16(a->request, 0);
	uint16_t sequence = get16(a->request, 4);
	a->response_length = 0;
	memset(a->response, 0, BNXT_BUFFER);
	a->last_error = BNXT_NO_RESPONSE;
	if (!a->bar0 || length > BNXT_BUFFER)
		return a->last_error;
	// The request must have reached memory before the device is told of it, since in the short
	// form the device fetches it from there.
	wmb();
	// A request that does not fit is replaced by a 16-byte block giving its type, length and
	// address. With the default limit of 128, the 256-byte request of step_newer_0193 goes this
	// way.
	if (length > a->max_request || length > BNXT_REQUEST_WINDOW) {
		uint8_t block[16];
		put16(block, 0, type);
		put16(block, 2, BNXT_SHORT_SIGNATURE);
		put16(block, 4, 0);
		put16(block, 6, static_cast<uint32_t>(length));
		put64(block, 8, a->request_address);
		timer_delay_ms(100);
		write_window(a, block, sizeof(block));
	} else {
		write_window(a, a->request, length);
	}
	// Comes last because it starts the processing of whatever the window holds.
	writel(1, a->bar0 + BNXT_CHANNEL_DOORBELL);
	// Ten polls of 100 us per millisecond, so 500 ms makes 5000 polls. The 64-bit product cannot
	// wrap.
	for (uint64_t i = 0; i < uint64_t{ timeout_ms } * 10; i++) {
		if (response_valid(a, type, sequence)) {
			// Keeps the reads of the other fields from being done ahead of the check of the valid
			// byte.
			rmb();
			a->last_error = get16(a->response, 0);
			return a->last_error;
		}
		timer_delay_us(100);
	}
	return a->last_error;
}

// Leaves the value in a->data, where nvm_value() picks it up. The buffer is cleared first so that
// no earlier value remains, and the wait is a hundred times the normal one.
uint16_t bnxt_nvm_variable_get(bnxt_adapter* a, uint16_t bits, uint16_t option, uint16_t index) {
	memset(a->data, 0, BNXT_BUFFER);
	uint8_t* r = prepare(a, BNXT_NVM_VARIABLE, 40);
	put64(r, 16, a->data_address);
	put16(r, 24, bits);
	put16(r, 26, option);
	put16(r, 28, 1);
	put16(r, 30, index);
	return bnxt_request_send(a, a->timeout_ms * 100, 40);
}

// Returns 1 at the first failing step and leaves its error in a->step_rc; later steps are not run.
// In the close list this is what keeps the receive buffers while a ring could not be freed.
int bnxt_step_run(const bnxt_step* list, bnxt_adapter* a) {
	for (; *list; list++) {
		memset(a->request, 0, BNXT_BUFFER);
		memset(a->response, 0, BNXT_BUFFER);
		int rc = (*list)(a);
		if (rc != 0) {
			a->step_rc = rc;
			return 1;
		}
	}
	return 0;
}

void bnxt_link_report(bnxt_adapter* a) {
	if (a->link_status == BNXT_LINK_UP)
		net_device_link_error(a->netdev, 0);
	else
		net_device_link_down(a->netdev);
}

int bnxt_probe(pci_device* pci) {
	net_device* netdev = ethernet_device_alloc(sizeof(bnxt_adapter));
	if (!netdev)
		return ERR(ENOMEM, 1);
	netdev_init(netdev, &bnxt_operations);
	pci_set_drvdata(pci, netdev);
	netdev->dev = &pci->dev;
	bnxt_adapter* a = adapter_of(netdev);
	// The state bits, nvm_link and the BAR pointers all have to start at zero.
	memset(a, 0, sizeof(*a));
	a->netdev = netdev;
	a->pci = pci;
	pci_enable_device(pci);
	uint16_t command = 0;
	pci_read_config_word(pci, PCI_COMMAND, &command);
	// 0x0400 is the PCI interrupt-disable bit; the device is polled.
	pci_write_config_word(pci, PCI_COMMAND, static_cast<uint16_t>(command | 0x0400));
	pci_read_config_word(pci, PCI_SUBSYSTEM_VENDOR_ID, &a->subsystem_vendor);
	pci_read_config_word(pci, PCI_SUBSYSTEM_ID, &a->subsystem_device);
	// The matched table entry tells a virtual function from a physical one; without an entry the
	// device counts as physical.
	a->vf = pci->id && (pci->id->driver_data & BNXT_VF);
	int rc = map_bars(a);
	if (rc)
		goto err;
	rc = bnxt_alloc_mem(a);
	if (rc)
		goto err;
	bnxt_set_defaults(a);
	// Both must be set before the first step, which already sends a request.
	a->timeout_ms = VERSION_TIMEOUT_MS;
	a->max_request = DEFAULT_MAX_REQUEST;
	if (bnxt_step_run(probe_steps, a) != 0)
		rc = a->step_rc;
	else
		rc = net_device_register(netdev);
	// From here on the firmware may know the driver, so it is unregistered before the memory goes.
	// The earlier failures need only drop().
	if (rc) {
		(void)bnxt_step_run(remove_steps, a);
		release_mem(a);
		goto err;
	}
	return 0;
err:
	drop(pci, netdev);
	return rc;
}

void bnxt_remove(pci_device* pci) {
	auto* netdev = static_cast<net_device*>(pci_get_drvdata(pci));
	bnxt_adapter* a = adapter_of(netdev);
	// Comes first, so that the network stack lets go of the device before its firmware objects and
	// memory are taken away.
	net_device_unregister(netdev);
	// Objects of an open that failed, left until now.
	if (a->state & ~BNXT_REGISTERED)
		(void)bnxt_step_run(close_steps, a);
	(void)bnxt_step_run(remove_steps, a);
	// The BARs are released after this, in drop(), because the steps above still send requests
	// through BAR 0.
	release_mem(a);
	drop(pci, netdev);
}

namespace {

// Builds the numeric id and both strings from one hexadecimal device number; data ends up as the
// driver_data that probe tests for BNXT_VF.
#define BNXT_ID(device, data) PCI_ROM(0x14e4, 0x##device, "14e4-" #device, "14e4-" #device, data)

constinit const pci_device_id bnxt_ids[] = {
	BNXT_ID(16C0, 0), BNXT_ID(16C1, BNXT_VF), BNXT_ID(16C8, 0), BNXT_ID(16C9, 0), BNXT_ID(16CA, 0),
	BNXT_ID(16CC, 0), BNXT_ID(16CD, 0), BNXT_ID(16CE, 0), BNXT_ID(16CF, 0), BNXT_ID(16D0, 0),
	BNXT_ID(16D1, 0), BNXT_ID(16D2, 0), BNXT_ID(16D4, 0), BNXT_ID(16D5, 0), BNXT_ID(16D6, 0),
	BNXT_ID(16D7, 0), BNXT_ID(16D8, 0), BNXT_ID(16D9, 0), BNXT_ID(16DA, 0), BNXT_ID(16DB, 0),
	BNXT_ID(16DC, BNXT_VF), BNXT_ID(16DE, 0), BNXT_ID(16DF, 0), BNXT_ID(16E0, 0), BNXT_ID(16E2, 0),
	BNXT_ID(16E3, 0), BNXT_ID(16E4, 0), BNXT_ID(16E7, 0), BNXT_ID(16E8, 0), BNXT_ID(16E9, 0),
	BNXT_ID(16EA, 0), BNXT_ID(16EB, 0), BNXT_ID(16EC, 0), BNXT_ID(16ED, 0), BNXT_ID(16EE, 0),
	BNXT_ID(16EF, 0), BNXT_ID(16F0, 0), BNXT_ID(16F1, 0), BNXT_ID(1604, 0), BNXT_ID(1605, 0),
	BNXT_ID(1606, 0), BNXT_ID(1609, 0), BNXT_ID(1614, 0), BNXT_ID(D802, 0), BNXT_ID(D804, 0),
	BNXT_ID(1750, 0), BNXT_ID(1802, 0), BNXT_ID(1805, 0), BNXT_ID(1751, 0), BNXT_ID(1801, 0),
	BNXT_ID(1804, 0), BNXT_ID(1752, 0), BNXT_ID(1800, 0), BNXT_ID(1803, 0), BNXT_ID(1806, BNXT_VF),
	BNXT_ID(1807, BNXT_VF), BNXT_ID(1808, BNXT_VF), BNXT_ID(1809, BNXT_VF),
};

} // namespace

TABLE_ENTRY(pci_drivers, PCI_DRIVER_KEY_NORMAL) pci_driver bnxt_driver = {
	bnxt_ids, sizeof(bnxt_ids) / sizeof(bnxt_ids[0]), 0, 0, bnxt_probe, bnxt_remove,
};

} // namespace nimb
