// VMBus: version negotiation and channel offers over the hypervisor's
// message slots, the devices made of the offers, GPADLs, and the channels'
// ring pairs.  Everything the host writes (message sizes, ring indices,
// packet lengths, ranges) is checked before it is used.
#include "core/errno.h"
#include "core/format.h"
#include "core/heap.h"
#include "core/prng.h"
#include "core/string.h"
#include "core/uuid.h"
#include "drivers/bus/io.h"
#include "drivers/net/hyperv/hyperv.h"

namespace nimb {

// Sets up the message link to the host, turns its channel offers into child devices, and moves
// packets through a pair of shared rings per open channel. Control requests follow one pattern:
// post a message, wait for the answer, then read it through the payload pointer kept in the shared
// bus state. Probe negotiates a version, collects offers and then probes the children; opening a
// channel shares its ring memory through a GPADL first and names that GPADL in the open message.
// After that, sends and polls work on the rings alone, with no control messages. A bus reset
// renegotiates and marks older GPADLs obsolete, so tearing them down later sends nothing.
FILE_NUMBER(FILENO_vmbus);

TABLE_DEFINE(vmbus_drivers);

namespace {

// Ids are handed out by incrementing first, so the first one is VMBUS_GPADL_FIRST + 1. The
// obsolete mark is the highest id the host has forgotten; starting both at the same value means no
// issued id counts as obsolete until a reset.
constinit uint32_t gpadl_counter = VMBUS_GPADL_FIRST;
constinit uint32_t gpadl_obsolete = VMBUS_GPADL_FIRST;

// The last offer byte that child_add reads is at offset 189, so 190 bytes are the least that may
// be parsed.
constexpr size_t OFFER_MIN = 190;
// Messages one wait takes at most before it gives up (ETIMEDOUT): each
// single wait is bounded, a host that never stops talking is not.
constexpr unsigned int MESSAGES_MAX = 1000;
constexpr size_t OPEN_MESSAGE_SIZE = 148;
constexpr size_t GUEST_TO_HOST_HALF = 2048;
// Channels whose bit fits the interrupt page's guest-to-host half.
constexpr uint32_t CHANNELS_MAX = GUEST_TO_HOST_HALF * 8;
// Monitor page: four trigger groups of {pending, armed} from byte 8.
constexpr unsigned int MONITOR_GROUPS = 4;
constexpr size_t MONITOR_GROUP_BASE = 8;
constexpr size_t DESCRIPTOR = 16;
// Each packet in a ring is followed by 8 bytes that its length field does not count; space checks
// and index steps must add them separately.
constexpr size_t TRAILER = 8;
constexpr size_t CONTROL_PAGE = HV_PAGE_SIZE;

uint64_t address_of(const void* p) { return reinterpret_cast<uintptr_t>(p); }

uint32_t get32(const uint8_t* p) {
	uint32_t v;
	memcpy(&v, p, 4);
	return v;
}
uint16_t get16(const uint8_t* p) {
	uint16_t v;
	memcpy(&v, p, 2);
	return v;
}
void put32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
void put16(uint8_t* p, uint16_t v) { memcpy(p, &v, 2); }
void put64(uint8_t* p, uint64_t v) { memcpy(p, &v, 8); }

// The bit number may exceed 31: bit 37 is bit 5 of the second 32-bit word. The update is atomic
// because the host works on the same pages, and a plain read and write back could lose its
// changes.
void atomic_set_bit(void* base, uint32_t bit) {
	auto* word = static_cast<uint32_t*>(base) + bit / 32;
	__atomic_fetch_or(word, 1u << (bit % 32), __ATOMIC_SEQ_CST);
}

void* page_alloc() {
	void* page = heap_alloc_block(HV_PAGE_SIZE, HV_PAGE_SIZE, 0);
	if (page)
		memset(page, 0, HV_PAGE_SIZE);
	return page;
}

void page_free(void* page) {
	if (page)
		heap_free_block(page, HV_PAGE_SIZE);
}

// Accepts a partly built state, since page_free ignores null; the probe relies on this when one of
// the three page allocations fails.
void state_free(vmbus_state* vs) {
	page_free(vs->interrupt_page);
	page_free(vs->monitor_in);
	page_free(vs->monitor_out);
	free(vs);
}

int vmbus_post(hyperv_hv* hv, const void* message, size_t length) {
	return hyperv_message_post(hv, HV_CONNECTION_VMBUS, HV_MESSAGE_VMBUS, message, length);
}

// Leaves the payload pointing into hv->message instead of copying it, so callers must finish with
// an answer before they wait for another message.
int vmbus_await_any(hyperv_hv* hv) {
	int rc = hyperv_message_wait(hv, HV_SINT_VMBUS);
	if (rc != 0)
		return rc;
	if (get32(hv->message) != HV_MESSAGE_VMBUS)
		return ERR(EINVAL);
	hv->vmbus->payload = hv->message + HV_MESSAGE_HEADER;
	hv->vmbus->payload_length = hv->message[4];
	return 0;
}

// Waits for a message of this type and at least this size; others are
// dropped, though no more of them than a host could have a reason to send.
int vmbus_await(hyperv_hv* hv, uint32_t type, size_t minimum) {
	for (unsigned int i = 0; i < MESSAGES_MAX; i++) {
		int rc = vmbus_await_any(hv);
		if (rc != 0)
			return rc;
		vmbus_state* vs = hv->vmbus;
		if (vs->payload_length < 4 || get32(vs->payload) != type)
			continue;
		return vs->payload_length < minimum ? ERR(EPROTO) : 0;
	}
	return ERR(ETIMEDOUT);
}

// Registers the three shared pages along with the wanted version. The answer must have at least 9
// bytes because the accept flag is byte 8; a zero there means the host refuses this version,
// reported as ENOTSUP.
int vmbus_contact(hyperv_hv* hv, uint32_t version) {
	vmbus_state* vs = hv->vmbus;
	uint8_t m[40] = {};
	put32(m, VMBUS_INITIATE_CONTACT);
	put32(m + 8, version);
	put64(m + 16, address_of(vs->interrupt_page));
	put64(m + 24, address_of(vs->monitor_in));
	put64(m + 32, address_of(vs->monitor_out));
	int rc = vmbus_post(hv, m, sizeof(m));
	if (rc == 0)
		rc = vmbus_await(hv, VMBUS_VERSION_RESPONSE, 9);
	if (rc == 0 && vs->payload[8] == 0)
		rc = ERR(ENOTSUP);
	return rc;
}

int vmbus_simple(hyperv_hv* hv, uint32_t type) {
	uint8_t m[8] = {};
	put32(m, type);
	return vmbus_post(hv, m, sizeof(m));
}

int vmbus_unload(hyperv_hv* hv) {
	int rc = vmbus_simple(hv, VMBUS_UNLOAD);
	if (rc == 0)
		rc = vmbus_await(hv, VMBUS_UNLOAD_RESPONSE, 4);
	return rc;
}

int signal_event(vmbus_child* child) { return hyperv_signal_event(child->hv, HV_CONNECTION_EVENT, 0); }

// Each group takes 8 bytes, with its pending word first. Monitor 37 falls in group 1, bit 5, so
// the bit is set in the word at byte 8 + 8 * 1 = 16 of the page. No hypercall is made here.
int signal_monitor(vmbus_child* child) {
	uint8_t* page = child->hv->vmbus->monitor_out;
	atomic_set_bit(page + MONITOR_GROUP_BASE + 8 * (child->monitor / 32), child->monitor % 32);
	return 0;
}

const vmbus_child_driver* driver_for(const uint8_t* type) {
	for_each_table_entry(driver, vmbus_drivers) {
		if (memcmp(driver->type, type, 16) == 0)
			return driver;
	}
	return nullptr;
}

void child_name(vmbus_child* child) {
	// The raw form keeps its first three fields little-endian.
	uint8_t standard[16];
	const uint8_t* raw = child->instance;
	const uint8_t order[16] = { 3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15 };
	for (unsigned int i = 0; i < 16; i++)
		standard[i] = raw[order[i]];
	snprintf(child->dev.name, sizeof(child->dev.name), "{%s}", uuid_format(standard));
}

int child_add(hyperv_hv* hv, const uint8_t* offer) {
	// An offer without a matching driver is skipped with success, so unsupported devices do not
	// stop the enumeration.
	const vmbus_child_driver* driver = driver_for(offer + 8);
	if (!driver)
		return 0;
	uint32_t channel = get32(offer + 184);
	// packet_send uses the channel number as a bit index into half a page. With 2048 bytes there,
	// 16383 is the highest number that fits; a larger one would set a bit outside the page.
	if (channel >= CHANNELS_MAX)
		return ERR(EPROTO, 1);
	auto* child = static_cast<vmbus_child*>(malloc_zeroed(sizeof(vmbus_child)));
	if (!child)
		return ERR(ENOMEM);
	vmbus_state* vs = hv->vmbus;
	child->hv = hv;
	memcpy(child->instance, offer + 24, 16);
	child_name(child);
	child->dev.desc.bus_type = BUS_TYPE_HV;
	child->dev.driver_name = driver->name;
	child->dev.parent = vs->parent;
	list_init(&child->dev.children);
	list_init(&child->pages);
	child->channel = channel;
	child->monitor = offer[188];
	// A monitor id past the page's trigger groups is signalled by event.
	child->signal = offer[189] && child->monitor < MONITOR_GROUPS * 32 ? signal_monitor : signal_event;
	child->driver = driver;
	// The child is linked only once it is complete, and nothing after this can fail, so cleanup
	// finds just fully built children on the parent's list.
	list_push_back(&child->dev.siblings, &vs->parent->children);
	return 0;
}

void children_free(vmbus_state* vs) {
	list_for_each_entry_safe(dev, tmp, &vs->parent->children, device, siblings) {
		list_del(&dev->siblings);
		free(container_of(dev, vmbus_child, dev));
	}
}

int offers_request(hyperv_hv* hv) { return vmbus_simple(hv, VMBUS_REQUEST_OFFERS); }

// Offers up to the all-offers-delivered message; children made when `add`.
int offers_collect(hyperv_hv* hv, bool add) {
	vmbus_state* vs = hv->vmbus;
	for (unsigned int i = 0; i < MESSAGES_MAX; i++) {
		int rc = vmbus_await_any(hv);
		if (rc != 0)
			return rc;
		uint32_t type = vs->payload_length >= 4 ? get32(vs->payload) : 0;
		if (type == VMBUS_ALL_OFFERS)
			return 0;
		// Stricter than vmbus_await: any other message between the offers ends the collection with
		// an error. A payload shorter than 4 bytes has type 0 here.
		if (type != VMBUS_OFFER)
			return ERR(EPROTO);
		if (!add)
			continue;
		if (vs->payload_length < OFFER_MIN)
			return ERR(EPROTO, 2);
		rc = child_add(hv, vs->payload);
		if (rc != 0)
			return rc;
	}
	return ERR(ETIMEDOUT, 1);
}

uint32_t* index_write(uint8_t* control) { return reinterpret_cast<uint32_t*>(control); }
uint32_t* index_read(uint8_t* control) { return reinterpret_cast<uint32_t*>(control + 4); }
uint32_t* interrupt_mask(uint8_t* control) { return reinterpret_cast<uint32_t*>(control + 8); }

uint32_t load(uint32_t* p) { return __atomic_load_n(p, __ATOMIC_SEQ_CST); }
void store(uint32_t* p, uint32_t v) { __atomic_store_n(p, v, __ATOMIC_SEQ_CST); }

// Copies into or out of a ring's data area with wrap-around.
void ring_write(uint8_t* data, size_t size, size_t at, const void* src, size_t length) {
	size_t first = size - at < length ? size - at : length;
	memcpy(data + at, src, first);
	memcpy(data, static_cast<const uint8_t*>(src) + first, length - first);
}

void ring_read(const uint8_t* data, size_t size, size_t at, void* dest, size_t length) {
	size_t first = size - at < length ? size - at : length;
	memcpy(dest, data + at, first);
	memcpy(static_cast<uint8_t*>(dest) + first, data, length - first);
}

// A packet: the descriptor (type, header length and flags filled) with the
// rest of its header, then the data.
int packet_send(vmbus_child* child, uint8_t* header, size_t header_len, const void* data, size_t length) {
	// The ring pointer doubles as the open flag, being set only after the host has accepted the
	// channel.
	if (!child->ring)
		return ERR(ENOTCONN);
	uint8_t* control = child->ring;
	uint8_t* ring = control + CONTROL_PAGE;
	size_t size = child->out_len;
	// Pads to a multiple of 8, which keeps the indices on packet boundaries. With a 16-byte header
	// and 20 bytes of data, padding is 4 and total is 40; the length field then holds 5, and the
	// packet takes 48 bytes of ring with its trailer.
	size_t padding = (0 - length) & 7;
	size_t total = header_len + length + padding;
	uint32_t old_write = load(index_write(control));
	uint32_t read = load(index_read(control));
	// The host's read index must lie in the ring, on a packet boundary.
	if (read >= size || (read & 7))
		return ERR(EPROTO);
	// The mask works because ring sizes are powers of two, and it also covers a wrapped write
	// index: in a 4096-byte ring, write 8 and read 4088 give 16 bytes used.
	size_t used = (old_write - read) & (size - 1);
	// A packet that would fill the ring exactly is refused too, because equal indices mean an
	// empty ring. Nothing has been written at this point, so the caller can retry after ENOBUFS.
	if (used + total + TRAILER >= size)
		return ERR(ENOBUFS);
	put16(header + 4, static_cast<uint16_t>(total / 8));
	size_t at = old_write;
	ring_write(ring, size, at, header, header_len);
	at = (at + header_len) & (size - 1);
	ring_write(ring, size, at, data, length);
	at = (at + length) & (size - 1);
	static const uint8_t zeros[8] = {};
	ring_write(ring, size, at, zeros, padding);
	at = (at + padding) & (size - 1);
	// The trailer carries the packet's starting offset in its upper 32 bits.
	uint64_t trailer = static_cast<uint64_t>(old_write) << 32;
	ring_write(ring, size, at, &trailer, TRAILER);
	at = (at + TRAILER) & (size - 1);
	// The packet must be visible before the new write index; otherwise the host could read stale
	// bytes as a packet.
	mb();
	store(index_write(control), static_cast<uint32_t>(at));
	// The index must be published before the mask and read index are checked. With the order
	// reversed, the host could go idle on the old index while this side decides that no signal is
	// needed.
	mb();
	// Signals only when the host has not masked interrupts and had consumed everything before this
	// packet. If older packets are still pending, the host is expected to reach this one while
	// draining them. The channel's bit goes in first so that the host can tell which channel the
	// signal is for.
	if (load(interrupt_mask(control)) == 0 && load(index_read(control)) == old_write) {
		atomic_set_bit(child->hv->vmbus->interrupt_page + GUEST_TO_HOST_HALF, child->channel);
		child->signal(child);
	}
	return 0;
}

void descriptor(uint8_t* header, uint16_t type, size_t header_len, uint16_t flags, uint64_t xid) {
	put16(header, type);
	put16(header + 2, static_cast<uint16_t>(header_len / 8));
	put16(header + 6, flags);
	put64(header + 8, xid);
}

bool power_of_two(size_t n) { return n && !(n & (n - 1)); }

} // namespace

bool vmbus_gpadl_is_obsolete(uint32_t gpadl) { return gpadl <= gpadl_obsolete; }

void vmbus_gpadl_counter_reset() {
	gpadl_counter = VMBUS_GPADL_FIRST;
	gpadl_obsolete = VMBUS_GPADL_FIRST;
}

// The probe contact is closed with an unload before the real one, so the second negotiation starts
// from an unconnected state. If the probe version is refused, the second is not tried.
int vmbus_version_select(hyperv_hv* hv) {
	int rc = vmbus_contact(hv, VMBUS_VERSION_PROBE);
	if (rc == 0)
		rc = vmbus_unload(hv);
	if (rc == 0)
		rc = vmbus_contact(hv, VMBUS_VERSION);
	return rc;
}

int vmbus_bus_probe(hyperv_hv* hv, device* parent) {
	auto* vs = static_cast<vmbus_state*>(malloc_zeroed(sizeof(vmbus_state)));
	if (!vs)
		return ERR(ENOMEM, 1);
	vs->interrupt_page = static_cast<uint8_t*>(page_alloc());
	vs->monitor_in = static_cast<uint8_t*>(page_alloc());
	vs->monitor_out = static_cast<uint8_t*>(page_alloc());
	if (!vs->interrupt_page || !vs->monitor_in || !vs->monitor_out) {
		state_free(vs);
		return ERR(ENOMEM, 2);
	}
	vs->parent = parent;
	// The state must be attached before any message is awaited, since vmbus_await_any stores the
	// payload pointer through hv->vmbus.
	hv->vmbus = vs;
	hyperv_source_unmask(HV_SINT_VMBUS);
	int rc = vmbus_version_select(hv);
	if (rc == 0)
		rc = offers_request(hv);
	if (rc == 0)
		rc = offers_collect(hv, true);
	if (rc == 0) {
		list_for_each_entry(dev, &parent->children, device, siblings) {
			auto* child = container_of(dev, vmbus_child, dev);
			rc = child->driver->probe(child);
			if (rc == 0)
				continue;
			// The children probed before this one, newest first.
			for (list_head* back = dev->siblings.prev; back != &parent->children; back = back->prev) {
				auto* probed = container_of(list_entry(back, device, siblings), vmbus_child, dev);
				probed->driver->remove(probed);
			}
			break;
		}
	}
	if (rc == 0)
		return 0;
	children_free(vs);
	// Whether the host saw a contact or not, the unload leaves it clean.
	(void)vmbus_unload(hv);
	hyperv_source_mask(HV_SINT_VMBUS);
	hv->vmbus = nullptr;
	state_free(vs);
	return rc;
}

void vmbus_bus_remove(hyperv_hv* hv) {
	vmbus_state* vs = hv->vmbus;
	if (!vs)
		return;
	list_for_each_entry_safe(dev, tmp, &vs->parent->children, device, siblings) {
		auto* child = container_of(dev, vmbus_child, dev);
		child->driver->remove(child);
		list_del(&dev->siblings);
		free(child);
	}
	(void)vmbus_unload(hv);
	hyperv_source_mask(HV_SINT_VMBUS);
	hv->vmbus = nullptr;
	state_free(vs);
}

int vmbus_bus_reset(hyperv_hv* hv) {
	vmbus_state* vs = hv->vmbus;
	if (!vs)
		return ERR(ENODEV);
	// Every GPADL issued so far belongs to the connection that is gone. Raising the mark lets
	// vmbus_gpadl_destroy succeed for them without asking a host that no longer knows them, so
	// their memory can be released.
	gpadl_obsolete = gpadl_counter;
	memset(vs->interrupt_page, 0, HV_PAGE_SIZE);
	memset(vs->monitor_in, 0, HV_PAGE_SIZE);
	memset(vs->monitor_out, 0, HV_PAGE_SIZE);
	hyperv_source_unmask(HV_SINT_VMBUS);
	int rc = vmbus_version_select(hv);
	if (rc == 0)
		rc = offers_request(hv);
	// The offers are read only to drain them up to the end marker; the existing children and their
	// channel numbers are kept.
	if (rc == 0)
		rc = offers_collect(hv, false);
	// Children are reset even when the renegotiation failed, and their results do not change the
	// returned code.
	list_for_each_entry(dev, &vs->parent->children, device, siblings) {
		auto* child = container_of(dev, vmbus_child, dev);
		(void)child->driver->reset(child);
	}
	return rc;
}

// Describes the memory to the host as page numbers plus a start offset. With 4096-byte pages, 8
// bytes at 0x1ffc touch pages 1 and 2, so the range holds two entries and the message is 28 + 16 =
// 44 bytes. The result is 64 bits wide so that an id with its top bit set is not mistaken for a
// negative error.
int64_t vmbus_gpadl_create(vmbus_child* child, const void* address, size_t length) {
	hyperv_hv* hv = child->hv;
	uint64_t start = address_of(address);
	if (length == 0)
		return ERR(EINVAL);
	uint64_t first = start / HV_PAGE_SIZE;
	uint64_t last = (start + length - 1) / HV_PAGE_SIZE;
	size_t pages = last - first + 1;
	// The page list must fit a single message, since no follow-up messages are sent.
	if (pages > VMBUS_GPADL_PAGES_MAX || length > UINT32_MAX)
		return ERR(EMSGSIZE);
	uint32_t id = ++gpadl_counter;
	uint8_t m[HV_MESSAGE_PAYLOAD_MAX] = {};
	put32(m, VMBUS_GPADL_HEADER);
	put32(m + 8, child->channel);
	put32(m + 12, id);
	put16(m + 16, static_cast<uint16_t>(8 + 8 * pages));
	put16(m + 18, 1);
	put32(m + 20, static_cast<uint32_t>(length));
	put32(m + 24, static_cast<uint32_t>(start % HV_PAGE_SIZE));
	for (size_t i = 0; i < pages; i++)
		put64(m + 28 + 8 * i, first + i);
	int rc = vmbus_post(hv, m, 28 + 8 * pages);
	if (rc == 0)
		rc = vmbus_await(hv, VMBUS_GPADL_CREATED, 20);
	if (rc != 0)
		return rc;
	const uint8_t* reply = hv->vmbus->payload;
	if (get32(reply + 8) != child->channel || get32(reply + 12) != id || get32(reply + 16) != 0)
		return ERR(EPROTO, 3);
	return id;
}

// Zero tells the caller that the host has let go of the memory, or had already forgotten it at a
// reset. On any error the host may still use it, so the channel code keeps the allocation in that
// case.
int vmbus_gpadl_destroy(vmbus_child* child, uint32_t gpadl) {
	if (vmbus_gpadl_is_obsolete(gpadl))
		return 0;
	hyperv_hv* hv = child->hv;
	uint8_t m[16] = {};
	put32(m, VMBUS_GPADL_TEARDOWN);
	put32(m + 8, child->channel);
	put32(m + 12, gpadl);
	int rc = vmbus_post(hv, m, sizeof(m));
	if (rc == 0)
		rc = vmbus_await(hv, VMBUS_GPADL_TORNDOWN, 12);
	if (rc == 0 && get32(hv->vmbus->payload + 8) != gpadl)
		rc = ERR(EPROTO, 4);
	return rc;
}

int vmbus_channel_open(vmbus_child* child, const vmbus_channel_handlers* handlers, size_t out_len,
		       size_t in_len, size_t mtu) {
	hyperv_hv* hv = child->hv;
	if (child->ring)
		return ERR(EBUSY);
	// Index arithmetic masks with size - 1, so only powers of two work, and whole pages are needed
	// because the GPADL is split by page. The mtu must hold at least a descriptor and a trailer,
	// as polling copies the descriptor into the packet buffer before it knows the length.
	if (!power_of_two(out_len) || !power_of_two(in_len) || out_len % HV_PAGE_SIZE || in_len % HV_PAGE_SIZE ||
	    mtu < DESCRIPTOR + TRAILER)
		return ERR(EINVAL);
	size_t ring_size = out_len + in_len + 2 * CONTROL_PAGE;
	auto* packet = static_cast<uint8_t*>(malloc(mtu));
	if (!packet)
		return ERR(ENOMEM, 3);
	auto* ring = static_cast<uint8_t*>(heap_alloc_block(ring_size, HV_PAGE_SIZE, 0));
	if (!ring) {
		free(packet);
		return ERR(ENOMEM, 4);
	}
	memset(ring, 0, ring_size);
	int64_t gpadl = vmbus_gpadl_create(child, ring, ring_size);
	int rc = gpadl < 0 ? static_cast<int>(gpadl) : 0;
	if (rc != 0) {
		// A GPADL the host may have made without answering keeps its
		// memory.
		if (!error_is(rc, POSIX_ETIMEDOUT))
			heap_free_block(ring, ring_size);
		free(packet);
		return rc;
	}
	uint32_t open_id = static_cast<uint32_t>(prng_next());
	uint8_t m[OPEN_MESSAGE_SIZE] = {};
	put32(m, VMBUS_OPEN);
	put32(m + 8, child->channel);
	put32(m + 12, open_id);
	put32(m + 16, static_cast<uint32_t>(gpadl));
	// Tells the host at which page the inbound half starts: the outbound data pages plus one
	// control page. For 16384 bytes outbound and 4096-byte pages this is 5, matching the inbound
	// pointer set below.
	put32(m + 24, static_cast<uint32_t>(out_len / HV_PAGE_SIZE + 1));
	rc = vmbus_post(hv, m, sizeof(m));
	if (rc == 0)
		rc = vmbus_await(hv, VMBUS_OPEN_RESULT, 20);
	if (rc == 0) {
		const uint8_t* reply = hv->vmbus->payload;
		if (get32(reply + 8) != child->channel || get32(reply + 12) != open_id || get32(reply + 16) != 0)
			rc = ERR(EPROTO, 5);
	}
	if (rc != 0) {
		if (vmbus_gpadl_destroy(child, static_cast<uint32_t>(gpadl)) == 0)
			heap_free_block(ring, ring_size);
		free(packet);
		return rc;
	}
	// The child is filled in only after the host accepted the open, so every failure above leaves
	// the channel closed.
	child->out_len = out_len;
	child->in_len = in_len;
	child->ring = ring;
	child->inbound = ring + CONTROL_PAGE + out_len;
	child->gpadl = static_cast<uint32_t>(gpadl);
	child->handlers = handlers;
	child->mtu = mtu;
	child->packet = packet;
	return 0;
}

void vmbus_channel_close(vmbus_child* child) {
	if (!child->ring)
		return;
	uint8_t m[12] = {};
	put32(m, VMBUS_CLOSE);
	put32(m + 8, child->channel);
	(void)vmbus_post(child->hv, m, sizeof(m));
	size_t ring_size = child->out_len + child->in_len + 2 * CONTROL_PAGE;
	// Memory the host may still own is kept.
	if (vmbus_gpadl_destroy(child, child->gpadl) == 0)
		heap_free_block(child->ring, ring_size);
	free(child->packet);
	child->ring = nullptr;
	child->inbound = nullptr;
	child->packet = nullptr;
	child->handlers = nullptr;
}

// An xid of zero means that no completion is wanted; with any other value the flag asks the host
// to answer with a completion packet.
int vmbus_send_inband(vmbus_child* child, uint64_t xid, const void* data, size_t length) {
	uint8_t header[DESCRIPTOR];
	descriptor(header, VMBUS_PACKET_INBAND, DESCRIPTOR, xid ? VMBUS_PACKET_COMPLETION_REQUESTED : 0, xid);
	return packet_send(child, header, DESCRIPTOR, data, length);
}

// Only the message itself is copied into the ring; the frame is passed by page number. The buffer
// must therefore stay allocated and unchanged until the completion for this xid arrives. A frame
// may touch at most 8 pages, which bounds the header at 96 bytes.
int vmbus_send_gpa_direct(vmbus_child* child, uint64_t xid, const void* data, size_t length, io_buffer* iobuf) {
	uint64_t start = address_of(iobuf->data);
	size_t len = io_buffer_length(iobuf);
	if (len == 0)
		return ERR(EINVAL);
	uint64_t first = start / HV_PAGE_SIZE;
	size_t pages = (start + len - 1) / HV_PAGE_SIZE - first + 1;
	constexpr size_t PAGES_MAX = 8;
	if (pages > PAGES_MAX)
		return ERR(EMSGSIZE);
	uint8_t header[32 + 8 * PAGES_MAX] = {};
	size_t header_len = 32 + 8 * pages;
	descriptor(header, VMBUS_PACKET_GPA_DIRECT, header_len, VMBUS_PACKET_COMPLETION_REQUESTED, xid);
	put32(header + 20, 1);
	put32(header + 24, static_cast<uint32_t>(len));
	put32(header + 28, static_cast<uint32_t>(start % HV_PAGE_SIZE));
	for (size_t i = 0; i < pages; i++)
		put64(header + 32 + 8 * i, first + i);
	return packet_send(child, header, header_len, data, length);
}

int vmbus_send_done(vmbus_child* child, uint64_t xid, const void* data, size_t length) {
	uint8_t header[DESCRIPTOR];
	descriptor(header, VMBUS_PACKET_COMPLETION, DESCRIPTOR, 0, xid);
	return packet_send(child, header, DESCRIPTOR, data, length);
}

int vmbus_send_cancel(vmbus_child* child, uint64_t xid) {
	uint8_t header[DESCRIPTOR];
	descriptor(header, VMBUS_PACKET_CANCEL, DESCRIPTOR, 0, xid);
	return packet_send(child, header, DESCRIPTOR, nullptr, 0);
}

bool vmbus_channel_has_input(vmbus_child* child) {
	if (!child->inbound)
		return false;
	// A write index off the ring shows nothing that could be read.
	uint32_t write = load(index_write(child->inbound));
	return write < child->in_len && !(write & 7) && write != load(index_read(child->inbound));
}

void vmbus_page_set_register(vmbus_child* child, vmbus_page_set* pages) { list_push_back(&pages->list, &child->pages); }

void vmbus_page_set_unregister(vmbus_page_set* pages) { list_del(&pages->list); }

// Handles at most one packet per call. An empty ring gives 0, otherwise the result is an error or
// whatever the handler returned, so a caller that wants to drain the ring has to call repeatedly.
int vmbus_channel_poll(vmbus_child* child) {
	if (!child->inbound)
		return ERR(ENOTCONN);
	uint8_t* control = child->inbound;
	uint8_t* ring = control + CONTROL_PAGE;
	size_t size = child->in_len;
	uint32_t write = load(index_write(control));
	uint32_t read = load(index_read(control));
	if (write == read)
		return 0;
	// Keeps the packet reads behind the read of the write index, so no bytes are taken from before
	// the host had written them.
	rmb();
	// A write index off the ring or off a packet boundary: everything
	// pending is dropped, since no packet start can be trusted.
	if (write >= size || (write & 7) || read >= size || (read & 7)) {
		store(index_read(control), write < size && !(write & 7) ? write : 0);
		return ERR(EPROTO, 6);
	}
	size_t available = (write - read) & (size - 1);
	uint8_t* p = child->packet;
	if (available < DESCRIPTOR + TRAILER) {
		store(index_read(control), write);
		return ERR(EPROTO, 7);
	}
	ring_read(ring, size, read, p, DESCRIPTOR);
	uint16_t type = get16(p);
	size_t header_len = get16(p + 2) * 8u;
	size_t total = get16(p + 4) * 8u;
	uint64_t xid;
	memcpy(&xid, p + 8, 8);
	// A packet that claims more than was written: all pending is dropped.
	if (total + TRAILER > available || total < DESCRIPTOR) {
		store(index_read(control), write);
		return ERR(EPROTO, 8);
	}
	// The length is plausible here, so later errors skip this packet alone. A total of 40 moves
	// the index by 48, wrapping at the ring's end.
	uint32_t next = static_cast<uint32_t>((read + total + TRAILER) & (size - 1));
	if (header_len < DESCRIPTOR || header_len > total) {
		store(index_read(control), next);
		return ERR(EINVAL);
	}
	// The private buffer has mtu bytes and receives the trailer as well, so the trailer counts
	// towards the limit.
	if (total + TRAILER > child->mtu) {
		store(index_read(control), next);
		return ERR(ERANGE);
	}
	ring_read(ring, size, (read + DESCRIPTOR) & (size - 1), p + DESCRIPTOR, total + TRAILER - DESCRIPTOR);
	list_head iobufs;
	list_init(&iobufs);
	int rc = 0;
	if (type == VMBUS_PACKET_XFER_PAGES) {
		uint32_t count = header_len >= 24 ? get32(p + 20) : 0;
		// The ranges follow 24 fixed bytes at 8 bytes each, so a 40-byte header has room for two.
		// Dividing the room, not multiplying the count, avoids overflow with a huge count, and a
		// count that passes keeps every range inside the copied header.
		if (header_len < 24 || count > (header_len - 24) / 8) {
			rc = ERR(EINVAL, 1);
		} else {
			uint16_t id = get16(p + 16);
			vmbus_page_set* found = nullptr;
			list_for_each_entry(set, &child->pages, vmbus_page_set, list) {
				if (set->id == id)
					found = set;
			}
			if (!found)
				rc = ERR(ENOENT);
			for (uint32_t i = 0; rc == 0 && i < count; i++) {
				uint32_t len = get32(p + 24 + 8 * i);
				uint32_t offset = get32(p + 28 + 8 * i);
				io_buffer* iobuf = io_buffer_alloc(len);
				if (!iobuf) {
					rc = ERR(ENOMEM, 5);
					break;
				}
				// Queued before the copy, so a failing copy leaves the buffer on the list, where
				// the cleanup below frees it with the others.
				list_push_back(&iobuf->list, &iobufs);
				rc = found->op->copy(found, io_buffer_put(iobuf, len), offset, len);
			}
		}
	}
	mb();
	// Gives the slot back before the handler runs. This works because the packet and its page
	// ranges have been copied out by now, and the barrier before it keeps those reads from
	// slipping past the release.
	store(index_read(control), next);
	mb();
	if (rc != 0) {
		list_for_each_entry_safe(iobuf, tmp, &iobufs, io_buffer, list) {
			list_del(&iobuf->list);
			io_buffer_free(iobuf);
		}
		return rc;
	}
	// The handler gets a pointer into the channel's packet buffer, which the next poll overwrites,
	// so data needed longer must be copied. For transfer pages it also receives the list of filled
	// buffers.
	const uint8_t* data = p + header_len;
	size_t length = total - header_len;
	const vmbus_channel_handlers* h = child->handlers;
	switch (type) {
	case VMBUS_PACKET_INBAND:
		return h->control(child, xid, data, length);
	case VMBUS_PACKET_XFER_PAGES:
		return h->data(child, xid, data, length, &iobufs);
	case VMBUS_PACKET_COMPLETION:
		return h->completion(child, xid, data, length);
	case VMBUS_PACKET_CANCEL:
		return h->cancellation(child, xid);
	default:
		return ERR(ENOTSUP);
	}
}

} // namespace nimb
