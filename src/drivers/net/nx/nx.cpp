// The nx driver (see the header).  BAR 0 is mapped; the ring area, the
// context requests and the buffers reach the adapter through the DMA API.
// Slots, lengths and the consumer word the firmware writes back are
// checked before use; a firmware that will not destroy a context keeps
// the memory it was given.
#include "drivers/net/nx/nx.h"

#include "core/errno.h"
#include "core/iobuf.h"
#include "core/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "drivers/bus/pci.h"
#include "drivers/bus/pci_io.h"
#include "net/ethernet.h"
#include "net/netdevice.h"

namespace nimb {

// Drives the adapter by polling, with every register access passing through a->locate, which may
// slide one shared window first. Probe picks the locator from the BAR length, starts the firmware
// and registers the device. Open allocates one ring area, creates the receive context and then the
// transmit context through the mailbox, and learns from the answers which registers take the ring
// indexes. Each poll reaps transmits, walks the status ring and refills receive buffers, in that
// order. Ring memory and posted buffers are freed only once both contexts are destroyed; until
// then a->stuck makes open and remove try the destroy again.
FILE_NUMBER(FILENO_nx);

// Indexed by a->port, which probe masks to 0..7, as is the mask table below.
const uint32_t nx_target_status[8] = { 0x110118, 0x110160, 0x110164, 0x110168, 0x110360, 0x110364, 0x110368,
	0x11036c };
const uint32_t nx_target_mask[8] = { 0x110128, 0x110170, 0x110174, 0x110178, 0x110370, 0x110374, 0x110378,
	0x11037c };
// Only the address of this object matters: clp_setting compares scope pointers to recognise raw
// clp tags.
constinit const settings_scope nx_clp_scope = {};

namespace {

// Looks at the mailbox and the clp status are 1 ms apart, so these allow about two seconds and
// half a second; boot looks are one second apart.
constexpr unsigned int COMMAND_LOOKS = 2000;
constexpr unsigned int CLP_LOOKS = 500;
constexpr unsigned int BOOT_LOOKS = 50;
constexpr uint32_t BUSY = 0x80000000;
constexpr uint64_t LINK_POLLS = 4096;
constexpr size_t RX_REQUEST = 400, RX_RESPONSE = 224;
constexpr size_t TX_REQUEST = 352, TX_RESPONSE = 208;
constexpr uint32_t FILTER_ADD = 1, FILTER_DELETE = 2;

nx_adapter* adapter_of(net_device* netdev) { return static_cast<nx_adapter*>(netdev->priv); }

// Caches the current window in a->window so that repeated accesses nearby cost no extra register
// write. NX_WINDOW_UNKNOWN equals no value a locator computes, so the first access after probe
// always programs the window.
void move_window(nx_adapter* a, uint64_t window, uint32_t reg) {
	if (a->window == window)
		return;
	// The read back forces the posted write out to the device, so the access that follows cannot
	// go through the old window.
	writel(static_cast<uint32_t>(window), a->bar + reg);
	(void)readl(a->bar + reg);
	a->window = window;
}

// Bit 25 of the address picks the window and the low 25 bits the place in it: 0x2202228 selects
// window 1 and yields BAR offset 0x6202228.
volatile uint8_t* locate_128m(nx_adapter* a, uint32_t address) {
	move_window(a, (address >> 25) & 1, 0x6110210);
	return a->bar + 0x6000000 + (address & 0x1ffffff);
}

volatile uint8_t* locate_32m(nx_adapter* a, uint32_t address) {
	move_window(a, (address >> 25) & 1, 0x110210);
	return a->bar + (address & 0x1ffffff);
}

struct hub_window {
	uint8_t hub;
	uint16_t value;
};
// Maps address bits 20 and up to the upper part of the window value. A register in a range not
// listed needs an entry here, or the lookup in locate_2m will not reach it.
constexpr hub_window HUBS[] = { { 0x01, 0x773 }, { 0x22, 0x416 }, { 0x33, 0x421 }, { 0x02, 0x295 }, { 0x11, 0x340 },
	{ 0x12, 0x341 }, { 0x13, 0x342 }, { 0x14, 0x343 }, { 0x0f, 0x34b } };

// Only 64 KiB is visible at a time, so bits 16 to 19 go into the window value as well. For
// 0x11206c the hub is 0x01, the window becomes 0x77310000 and the access lands at BAR offset
// 0x1e206c.
volatile uint8_t* locate_2m(nx_adapter* a, uint32_t address) {
	for (const hub_window& h : HUBS) {
		if (h.hub == address >> 20) {
			move_window(a, uint64_t{h.value} << 20 | (address & 0xf0000), 0x130060);
			return a->bar + 0x1e0000 + (address & 0xffff);
		}
	}
	return a->bar;
}

void put64(uint8_t* base, size_t offset, uint64_t value) { memcpy(base + offset, &value, 8); }
void put32(uint8_t* base, size_t offset, uint32_t value) { memcpy(base + offset, &value, 4); }
uint32_t get32(const uint8_t* base, size_t offset) {
	uint32_t v;
	memcpy(&v, base + offset, 4);
	return v;
}
uint16_t get16(const uint8_t* base, size_t offset) {
	uint16_t v;
	memcpy(&v, base + offset, 2);
	return v;
}

uint64_t ring_address(const nx_adapter* a, uint32_t offset) { return dma_address(&a->ring_map, a->ring + offset); }

// Offsets must be multiples of 8; the area itself is allocated with 16-byte alignment.
volatile uint64_t* ring_word(nx_adapter* a, uint32_t offset) {
	return reinterpret_cast<volatile uint64_t*>(a->ring + offset);
}

uint32_t consumer_word(nx_adapter* a) {
	return *reinterpret_cast<volatile uint32_t*>(a->ring + NX_RING_CONSUMER);
}

// A context request: built, sent with its address and the response
// offset, answered into the same block.
int context_command(nx_adapter* a, uint32_t command, size_t length, size_t response,
	void (*build)(nx_adapter*, uint8_t*), uint8_t* answer, size_t answer_length) {
	// The caller's response offset plus answer_length must fit in length: 224 + 168 of 400 for
	// receive, 208 + 12 of 352 for transmit.
	dma_mapping map{};
	auto* request = static_cast<uint8_t*>(dma_buffer_alloc(a->dma, &map, length, 8));
	if (!request)
		return ERR(ENOMEM, 1);
	memset(request, 0, length);
	// The first eight bytes tell the firmware where to answer, so a build function must leave them
	// alone.
	put64(request, 0, dma_address(&map, request + response));
	build(a, request);
	uint64_t address = dma_address(&map, request);
	// The request has to be complete in memory before the mailbox write lets the firmware read it.
	wmb();
	int rc = nx_command(a, command, static_cast<uint32_t>(address >> 32), static_cast<uint32_t>(address),
		static_cast<uint32_t>(response));
	if (rc == 0) {
		rmb();
		memcpy(answer, request + response, answer_length);
	}
	// A request the firmware never answered may still be written: it
	// stays.
	if (rc != ERR(ETIMEDOUT, 2))
		dma_buffer_free(&map, request, length);
	return rc;
}

// Describes two rings to the firmware: the receive ring with its buffer size and entry count, then
// the status ring with its entry count. Fields not set stay zero from the caller's memset.
void build_rx(nx_adapter* a, uint8_t* r) {
	put32(r, 8, 5);
	put64(r, 24, 1);
	put64(r, 32, uint64_t{3} << 35);
	put32(r, 40, 0x00010001);
	put64(r, 176, ring_address(a, NX_RING_RX));
	put32(r, 184, NX_RX_BUFFER);
	put32(r, 192, NX_RX_ENTRIES);
	put64(r, 200, ring_address(a, NX_RING_STATUS));
	put32(r, 208, NX_STATUS_ENTRIES);
}

// Besides the command ring this hands over the address of the consumer word, which the firmware
// updates in host memory and complete_transmits reads.
void build_tx(nx_adapter* a, uint8_t* r) {
	put64(r, 8, ring_address(a, NX_RING_CONSUMER));
	put32(r, 24, 5);
	put32(r, 40, 1);
	put64(r, 56, ring_address(a, NX_RING_COMMAND));
	put32(r, 64, NX_TX_ENTRIES);
}

int create_rx(nx_adapter* a) {
	uint8_t answer[168];
	int rc = context_command(a, NX_CREATE_RX, RX_REQUEST, RX_RESPONSE, build_rx, answer, sizeof(answer));
	if (rc != 0)
		return rc;
	// Register places arrive as offsets from NX_CONTEXT_BASE. A nonzero rx_producer_reg also
	// serves as the mark that the context exists, which destroy_rx tests.
	a->rx_context = get16(answer, 20);
	a->rx_producer_reg = NX_CONTEXT_BASE + get32(answer, 152);
	a->status_consumer_reg = NX_CONTEXT_BASE + get32(answer, 160);
	a->status_mask_reg = NX_CONTEXT_BASE + get32(answer, 164);
	return 0;
}

int create_tx(nx_adapter* a) {
	uint8_t answer[12];
	int rc = context_command(a, NX_CREATE_TX, TX_REQUEST, TX_RESPONSE, build_tx, answer, sizeof(answer));
	if (rc != 0)
		return rc;
	a->tx_context = get16(answer, 4);
	a->tx_producer_reg = NX_CONTEXT_BASE + get32(answer, 8);
	return 0;
}

// Without a context this succeeds at once, so it can run after an open that failed halfway. State
// is cleared only when the firmware agrees, so a later attempt still names the same context.
int destroy_tx(nx_adapter* a) {
	if (!a->tx_producer_reg)
		return 0;
	int rc = nx_command(a, NX_DESTROY_TX, a->tx_context, 0, 0);
	if (rc == 0) {
		a->tx_context = 0;
		a->tx_producer_reg = 0;
		a->tx_producer = a->tx_consumer = 0;
	}
	return rc;
}

int destroy_rx(nx_adapter* a) {
	if (!a->rx_producer_reg)
		return 0;
	int rc = nx_command(a, NX_DESTROY_RX, a->rx_context, 0, 0);
	if (rc == 0) {
		a->rx_context = 0;
		a->rx_producer_reg = a->status_consumer_reg = a->status_mask_reg = 0;
		a->rx_producer = a->rx_consumer = a->status_consumer = 0;
	}
	return rc;
}

// Both contexts gone: the ring area and the posted buffers go; else they
// stay for a later attempt.
bool destroy_and_release(nx_adapter* a) {
	// Both destroys are attempted even if the first fails; one that succeeded is skipped on the
	// next attempt.
	int tx = destroy_tx(a);
	int rx = destroy_rx(a);
	if (tx != 0 || rx != 0) {
		a->stuck = true;
		return false;
	}
	a->stuck = false;
	if (a->ring)
		dma_buffer_free(&a->ring_map, a->ring, NX_RING_AREA);
	// A null ring also tells nx_poll that the device is not open.
	a->ring = nullptr;
	for (auto& slot : a->rx_slot) {
		if (slot)
			io_buffer_free_rx(slot);
		slot = nullptr;
	}
	return true;
}

// Gives each empty slot a new buffer and rings the adapter once for the whole batch. There are 16
// slots but 32 ring entries, so the producer cannot run over entries still posted. The slot number
// travels in the entry and comes back in the status word, which is how receive_status finds the
// buffer.
void refill(net_device* netdev, nx_adapter* a) {
	bool posted = false;
	for (unsigned int slot = 0; slot < NX_RX_SLOTS; slot++) {
		if (a->rx_slot[slot])
			continue;
		io_buffer* iobuf = io_buffer_alloc_rx(NX_RX_BUFFER, a->dma);
		if (!iobuf) {
			// Buffers posted earlier in this pass are still announced below, and the slots left
			// empty are tried again on the next poll.
			net_device_receive_failed(netdev, nullptr, ERR(ENOMEM, 2));
			break;
		}
		uint32_t at = NX_RING_RX + 16 * a->rx_producer;
		*ring_word(a, at) = uint64_t{NX_RX_BUFFER} << 32 | slot;
		*ring_word(a, at + 8) = dma_address(&iobuf->map, iobuf->data);
		a->rx_slot[slot] = iobuf;
		a->rx_producer = (a->rx_producer + 1) & (NX_RX_ENTRIES - 1);
		posted = true;
	}
	if (posted) {
		// The entries must be visible before the index that makes the adapter fetch them.
		wmb();
		nx_write(a, a->rx_producer_reg, a->rx_producer);
	}
}

// One command-ring entry, remembering `iobuf` (none for a filter request).
int post_command(nx_adapter* a, const uint64_t (&words)[8], io_buffer* iobuf) {
	// One entry is kept free so that equal indexes mean an empty ring: with 8 entries at most 7
	// are in flight. With consumer 0 and producer 7 the next index wraps to 0, and the ring counts
	// as full.
	if (((a->tx_producer + 1) & (NX_TX_ENTRIES - 1)) == a->tx_consumer)
		return ERR(ENOBUFS, 3);
	a->tx_slot[a->tx_producer] = iobuf;
	for (unsigned int k = 0; k < 8; k++)
		*ring_word(a, NX_RING_COMMAND + 64 * a->tx_producer + 8 * k) = words[k];
	a->tx_producer = (a->tx_producer + 1) & (NX_TX_ENTRIES - 1);
	wmb();
	nx_write(a, a->tx_producer_reg, a->tx_producer);
	return 0;
}

// Queues a filter change on the transmit ring, so it needs a transmit context; zero means queued,
// not carried out. The type sits in the low bits of word 2 and the address above it, first byte
// lowest: adding 52:54:00:12:34:56 gives 0x5634120054520001.
int mac_filter(nx_adapter* a, uint64_t type, const uint8_t* mac) {
	uint64_t words[8] = { 0x0a000000, uint64_t{a->port} << 16 | 1, type };
	for (unsigned int k = 0; k < ETH_ALEN; k++)
		words[2] |= uint64_t{mac[k]} << (16 + 8 * k);
	return post_command(a, words, nullptr);
}

int nx_open(net_device* netdev) {
	nx_adapter* a = adapter_of(netdev);
	// This comes before the allocation, which would overwrite the only record of memory the
	// firmware may still use.
	if (a->stuck && !destroy_and_release(a))
		return ERR(EBUSY, 4);
	a->ring = static_cast<uint8_t*>(dma_buffer_alloc(a->dma, &a->ring_map, NX_RING_AREA, 16));
	if (!a->ring)
		return ERR(ENOMEM, 5);
	memset(a->ring, 0, NX_RING_AREA);
	int rc;
	// Both requests carry addresses inside the ring area, so it must be allocated and zeroed by
	// now. The refill after them needs the producer register that create_rx obtained.
	if ((rc = create_rx(a)) != 0 || (rc = create_tx(a)) != 0)
		goto err;
	refill(netdev, a);
	if ((rc = mac_filter(a, FILTER_ADD, eth_broadcast)) != 0)
		goto err;
	if ((rc = mac_filter(a, FILTER_ADD, netdev->ll_addr)) != 0) {
		(void)mac_filter(a, FILTER_DELETE, eth_broadcast);
		goto err;
	}
	return 0;
// Works from any stage, because a context that was not created counts as destroyed.
err:
	(void)destroy_and_release(a);
	return rc;
}

void nx_close(net_device* netdev) {
	nx_adapter* a = adapter_of(netdev);
	(void)mac_filter(a, FILTER_DELETE, netdev->ll_addr);
	(void)mac_filter(a, FILTER_DELETE, eth_broadcast);
	(void)destroy_and_release(a);
	// Packets the adapter did not report as sent are handed back as cancelled. Filter requests
	// left null in their slot and are passed over.
	for (auto& slot : a->tx_slot) {
		if (slot)
			net_device_transmit_complete(netdev, slot, ERR(ECANCELED, 6));
		slot = nullptr;
	}
	a->tx_producer = a->tx_consumer = 0;
}

int nx_transmit(net_device* netdev, io_buffer* iobuf) {
	nx_adapter* a = adapter_of(netdev);
	// The same test as in post_command, made here first so that a full ring is refused before the
	// packet is mapped for DMA.
	if (((a->tx_producer + 1) & (NX_TX_ENTRIES - 1)) == a->tx_consumer)
		return ERR(ENOBUFS, 3);
	size_t length = io_buffer_length(iobuf);
	int rc = dma_map_region(a->dma, &iobuf->map, iobuf->data, length, DMA_TX);
	if (rc != 0)
		return rc;
	uint64_t port = a->port;
	// The length appears twice, from bit 40 of word 0 and again in word 5, with the buffer address
	// in word 4. For 60 bytes on port 1, word 0 is 0x3c0100800000 and word 2 is 0x1100000000.
	uint64_t words[8] = { uint64_t{length} << 40 | 0x100800000ull, 0, port << 36 | port << 32, 0,
		dma_address(&iobuf->map, iobuf->data), length };
	return post_command(a, words, iobuf);
}

void complete_transmits(net_device* netdev, nx_adapter* a) {
	uint32_t done = consumer_word(a);
	constexpr uint32_t mask = NX_TX_ENTRIES - 1;
	// Distances are taken modulo the ring size, so wrapping does not matter. With consumer 6 and
	// producer 1 three entries are in flight: a done value of 0 is two ahead and completes 6 and
	// 7, while 2 would be four ahead and is dropped without completing anything.
	if (done > mask || ((done - a->tx_consumer) & mask) > ((a->tx_producer - a->tx_consumer) & mask)) {
		a->bad_consumer++;
		return;
	}
	for (; a->tx_consumer != done; a->tx_consumer = (a->tx_consumer + 1) & mask) {
		io_buffer*& slot = a->tx_slot[a->tx_consumer];
		if (slot)
			net_device_transmit_complete(netdev, slot, 0);
		slot = nullptr;
	}
}

void receive_status(net_device* netdev, nx_adapter* a) {
	bool consumed = false;
	for (;;) {
		volatile uint64_t* entry = ring_word(a, NX_RING_STATUS + 16 * a->status_consumer);
		uint64_t word = *entry;
		// Zero in these two bits means the adapter has not filled this entry yet.
		if (!((word >> 56) & 3))
			break;
		// Keeps later reads, such as the packet data, from being satisfied before the status word
		// was seen.
		rmb();
		uint32_t opcode = static_cast<uint32_t>(word >> 58);
		size_t length = (word >> 12) & 0xffff;
		uint32_t slot = (word >> 28) & 0xffff;
		size_t offset = (word >> 48) & 0x1f;
		if (opcode == 3 || opcode == 4) {
			// An entry with no length is left in place and not consumed, so the next poll looks at
			// it again.
			if (!length)
				break;
			if (slot >= NX_RX_SLOTS || !a->rx_slot[slot]) {
				a->bad_slot++;
			} else {
				io_buffer* iobuf = a->rx_slot[slot];
				// The buffer belongs to the network layer from here on. Emptying the slot lets
				// refill reuse it and makes a second status entry for the same slot count as bad.
				a->rx_slot[slot] = nullptr;
				a->rx_consumer = (a->rx_consumer + 1) & (NX_RX_ENTRIES - 1);
				// The length includes the leading offset: length 62 with offset 2 is a 60-byte
				// frame, while length 15 with offset 2 is too short for an Ethernet header.
				if (length > NX_RX_BUFFER || length < offset + ETH_HLEN) {
					a->bad_length++;
					net_device_receive_failed(netdev, iobuf, ERR(EINVAL, 7));
				} else {
					io_buffer_put(iobuf, length);
					io_buffer_pull(iobuf, offset);
					net_device_receive(netdev, iobuf);
				}
			}
		}
		*entry = 0;
		// The entry was zeroed just before this, so that when the ring comes round again the old
		// word is not taken for a new one.
		a->status_consumer = (a->status_consumer + 1) & (NX_STATUS_ENTRIES - 1);
		consumed = true;
	}
	if (consumed) {
		// The zeroing must be visible before the index returns the entries; a late zero could wipe
		// out a fresh status word.
		wmb();
		nx_write(a, a->status_consumer_reg, a->status_consumer);
	}
}

void nx_poll(net_device* netdev) {
	nx_adapter* a = adapter_of(netdev);
	if (!a->ring || a->stuck)
		return;
	if (a->link_countdown-- == 0) {
		uint32_t state = nx_read(a, NX_LINK_STATE);
		// The word holds four bits per port, port 2 using bits 8 to 11. A change on another port
		// gets past this test too and merely reports this port's state again.
		if (state != a->link_state) {
			a->link_state = state;
			uint32_t link = (state >> (4 * a->port)) & 0xf;
			if (link == 1)
				net_device_link_up(netdev);
			else if (link == 2)
				net_device_link_down(netdev);
		}
		a->link_countdown = LINK_POLLS;
	}
	// With interrupts enabled the rings are touched only when the adapter signals this port;
	// otherwise each poll goes straight to them.
	if (a->irq_enabled) {
		if (!(nx_read(a, NX_IRQ_VECTOR) & (1u << (a->port + 7))) || (nx_read(a, NX_IRQ_STATE) & 0x300) != 0x200)
			return;
		// The read after this write pushes it out to the adapter before the rings are examined.
		nx_write(a, nx_target_status[a->port], 0xffffffff);
		(void)nx_read(a, NX_IRQ_VECTOR);
	}
	mb();
	complete_transmits(netdev, a);
	receive_status(netdev, a);
	refill(netdev, a);
}

void nx_irq(net_device* netdev, int enable) {
	nx_adapter* a = adapter_of(netdev);
	// The register is known only while a receive context exists; it is zero again after
	// destroy_rx.
	if (a->status_mask_reg)
		nx_write(a, a->status_mask_reg, enable ? 1 : 0);
	nx_write(a, nx_target_mask[a->port], 0xfbff);
	a->irq_enabled = enable != 0;
}

constinit const net_device_operations nx_operations = {
	nx_open, nx_close, nx_transmit, nx_poll, nx_irq,
};

// The clp settings.
nx_adapter* adapter_of(settings_block* settings) { return container_of(settings, nx_adapter, clp); }

// Accepts a raw tag in the clp scope, or the unscoped setting named "mac" as number 1. The number
// is used as it stands for a store and plus one for a fetch.
bool clp_setting(const setting* s, uint8_t* number) {
	if (s->scope == &nx_clp_scope) {
		// The limit keeps number + 1 within a byte: 0xfe fetches with 0xff, whereas 0xff would
		// wrap to 0.
		if (s->tag > 0xfe)
			return false;
		*number = static_cast<uint8_t>(s->tag);
		return true;
	}
	if (!s->scope && s->name && strcmp(s->name, "mac") == 0) {
		*number = 1;
		return true;
	}
	return false;
}

bool clp_applies(settings_block*, const setting* s) {
	uint8_t number;
	return clp_setting(s, &number);
}

int clp_store(settings_block* settings, const setting* s, const void* data, size_t len) {
	nx_adapter* a = adapter_of(settings);
	uint8_t number;
	if (!clp_setting(s, &number))
		return ERR(ENOTSUP, 8);
	// The data goes out in pieces of eight bytes: a length of 20 takes offsets 0, 8 and 16, the
	// last carrying four. A length of zero sends nothing and succeeds.
	for (size_t offset = 0; offset < len; offset += 8) {
		int rc = nx_clp_command(a, a->port, number, data, nullptr, offset, len);
		if (rc < 0)
			return rc;
	}
	return 0;
}

int clp_fetch(settings_block* settings, setting* s, void* data, size_t len) {
	nx_adapter* a = adapter_of(settings);
	uint8_t number;
	if (!clp_setting(s, &number))
		return ERR(ENOTSUP, 9);
	// The interface moves at most 255 bytes; a bigger buffer gets those.
	if (len > 255)
		len = 255;
	int result = 0;
	size_t offset = 0;
	// The first command always runs, so even an empty buffer learns the length. The return value
	// is the full length the firmware reports, which may exceed what was copied: 6 available with
	// room for 4 takes one command, copies 4 and returns 6.
	do {
		result = nx_clp_command(a, a->port, static_cast<uint8_t>(number + 1), nullptr, data, offset, len);
		if (result < 0)
			return result;
		offset += 8;
	} while (offset < static_cast<size_t>(result) && offset < len);
	return result;
}

constinit const settings_operations nx_clp_operations = {
	nullptr, clp_applies, clp_store, clp_fetch, nullptr,
};

int clp_ready(nx_adapter* a) {
	for (unsigned int look = 0; look < CLP_LOOKS; look++) {
		if (nx_read(a, NX_CLP_STATUS) & 2)
			return 0;
		timer_delay_us(1000);
	}
	return ERR(ETIMEDOUT, 10);
}

void put_be32(uint8_t* p, uint32_t v) {
	for (unsigned int k = 0; k < 4; k++)
		p[k] = static_cast<uint8_t>(v >> (24 - 8 * k));
}
uint32_t get_be32(const uint8_t* p) {
	return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
		   p[3];
}

// The firmware up, or started and waited for.
int start_firmware(nx_adapter* a) {
	// This is the value written further down once a boot succeeds, so finding it means the
	// firmware was already brought up and must not be started again.
	if (nx_read(a, NX_CMDPEG_STATE) == 0xf00f) {
		constexpr uint32_t kept[] = { 0x1100030, 0x1200030, 0x1300030, 0x1400030, 0xf00030 };
		for (uint32_t reg : kept)
			nx_write(a, reg, nx_read(a, reg));
	} else {
		if (nx_read(a, NX_BOOT_MARK) == 0x55555555 && nx_read(a, 0x3300008) != 0x0080000f)
			return ERR(EIO, 11);
		nx_write(a, NX_BOOT_MARK, 0);
		nx_write(a, 0x2202198, 5);
		nx_write(a, 0x2202240, 0);
		nx_write(a, 0x220223c, 0);
		nx_write(a, 0x22022fc, 0);
		nx_write(a, 0x330005c, 0x31);
		unsigned int look = 0;
		while (nx_read(a, NX_CMDPEG_STATE) != 0xff01) {
			if (++look >= BOOT_LOOKS)
				return ERR(ETIMEDOUT, 12);
			timer_delay_us(1000000);
		}
		// Records the completed boot, so the next run of this function takes the first branch.
		nx_write(a, NX_CMDPEG_STATE, 0xf00f);
	}
	// Both branches end here; the receive side gets two looks, one second apart.
	for (unsigned int look = 0;; look++) {
		if (nx_read(a, NX_RCVPEG_STATE) == 0xff01)
			return 0;
		timer_delay_us(1000000);
		if (look == 1)
			return ERR(ETIMEDOUT, 13);
	}
}

// Undoes probe from any point after the device was allocated. The adapter structure lives inside
// the net device, so the unmapping has to come before the reference is dropped.
void release(pci_device* pci, net_device* netdev) {
	nx_adapter* a = adapter_of(netdev);
	if (a->bar)
		pci_platform_iounmap(const_cast<uint8_t*>(a->bar));
	a->bar = nullptr;
	pci_set_drvdata(pci, nullptr);
	// Replaces the operations first, so anyone still holding a reference no longer reaches this
	// driver.
	netdev_init(netdev, &null_net_device_operations);
	netdev_put(netdev);
}

} // namespace

// The located pointer is good only until the next locate call, which may move the window; it
// should not be kept.
uint32_t nx_read(nx_adapter* a, uint32_t address) { return readl(a->locate(a, address)); }

void nx_write(nx_adapter* a, uint32_t address, uint32_t value) { writel(value, a->locate(a, address)); }

// The arguments are written first because the command word, with its busy bit, starts the request.
// The firmware replaces that word with its response, so the loop ends when the busy bit clears or
// the looks run out.
int nx_command(nx_adapter* a, uint32_t command, uint32_t arg1, uint32_t arg2, uint32_t arg3) {
	nx_write(a, NX_CMD_SIGNATURE, 0xcafe0100 | a->port);
	nx_write(a, NX_CMD_ARG1, arg1);
	nx_write(a, NX_CMD_ARG2, arg2);
	nx_write(a, NX_CMD_ARG3, arg3);
	nx_write(a, NX_CMD_COMMAND, command | BUSY);
	uint32_t response = BUSY;
	for (unsigned int look = 0; look < COMMAND_LOOKS && (response & BUSY); look++) {
		timer_delay_us(1000);
		response = nx_read(a, NX_CMD_COMMAND);
	}
	switch (response) {
	case 1:
		return 0;
	case 2:
		return ERR(EIO, 14);
	case 3:
		// This response shares its error with a real timeout, so context_command keeps the request
		// block in this case too.
		return ERR(ETIMEDOUT, 2);
	default:
		return (response & BUSY) ? ERR(ETIMEDOUT, 2) : ERR(EPROTO, 15);
	}
}

int nx_clp_command(nx_adapter* a, unsigned int port, uint8_t opcode, const void* input, void* output,
	size_t offset, size_t length) {
	// The length travels in an eight-bit field of the command word.
	if (length > 255)
		return ERR(EINVAL, 16);
	int rc = clp_ready(a);
	if (rc != 0)
		return rc;
	uint32_t last = 0;
	if (input) {
		// A short piece is aligned to the end of the block with zeros in front. The six bytes
		// 52:54:00:12:34:56 put 0x00123456 into NX_CLP_DATA_HIGH and 0x00005254 into
		// NX_CLP_DATA_LOW.
		uint8_t block[8] = {};
		size_t left = length > offset ? length - offset : 0;
		size_t n = left < 8 ? left : 8;
		memcpy(block + 8 - n, static_cast<const uint8_t*>(input) + offset, n);
		nx_write(a, NX_CLP_DATA_HIGH, get_be32(block + 4));
		nx_write(a, NX_CLP_DATA_LOW, get_be32(block));
		last = left <= 8 ? 1 : 0;
	}
	// Port 1 storing the last piece of 20 bytes at offset 16 with opcode 1 gives 0x02140181: piece
	// 2, length 0x14, port 1, the last mark 0x80 and the opcode.
	uint32_t word = static_cast<uint32_t>(port) << 8 | opcode | static_cast<uint32_t>(offset / 8) << 24 | last << 7 |
					(input ? static_cast<uint32_t>(length) << 16 : 0);
	nx_write(a, NX_CLP_COMMAND, word);
	wmb();
	nx_write(a, NX_CLP_STATUS, 1);
	if ((rc = clp_ready(a)) != 0)
		return rc;
	uint32_t status = nx_read(a, NX_CLP_STATUS);
	if ((status >> 8) & 0xff)
		return ERR(EIO, 17);
	size_t result = (status >> 16) & 0xff;
	if (output) {
		// Mirrors the store: the bytes sit at the end of the block. A result of 6 at offset 0
		// starts at block[2], and the copy is cut to the room left in the caller's buffer.
		uint8_t block[8];
		put_be32(block + 4, nx_read(a, NX_CLP_DATA_HIGH));
		put_be32(block, nx_read(a, NX_CLP_DATA_LOW));
		// A result shorter than the offset holds nothing for it.
		size_t have = result > offset ? result - offset : 0;
		size_t n = have < 8 ? have : 8;
		size_t room = length > offset ? length - offset : 0;
		memcpy(static_cast<uint8_t*>(output) + offset, block + 8 - n, n < room ? n : room);
	}
	return static_cast<int>(result);
}

int nx_probe(pci_device* pci) {
	net_device* netdev = ethernet_device_alloc(sizeof(nx_adapter));
	if (!netdev)
		return ERR(ENOMEM, 18);
	netdev_init(netdev, &nx_operations);
	pci_set_drvdata(pci, netdev);
	netdev->dev = &pci->dev;
	nx_adapter* a = adapter_of(netdev);
	a->pci = pci;
	a->dma = &pci->dma;
	a->port = PCI_FUNC(pci->busdevfn) & 7;
	a->window = NX_WINDOW_UNKNOWN;
	// The settings block is embedded in the adapter, so it shares the net device's reference count
	// and keeps that memory alive while in use.
	settings_init(&a->clp, &nx_clp_operations, &netdev->refcnt, &nx_clp_scope);
	pci_enable_device(pci);
	size_t length = pci_bar_length(pci, PCI_BASE_ADDRESS_0);
	int rc;
	// A length other than these three sets no locator and is refused just below, before the BAR is
	// mapped.
	if (length == 128u << 20) {
		a->locate = locate_128m;
	} else if (length == 32u << 20) {
		a->locate = locate_32m;
	} else if (length == 2u << 20) {
		a->locate = locate_2m;
	}
	if (!pci->membase || !a->locate) {
		rc = ERR(EINVAL, 19);
		goto err;
	}
	a->bar = static_cast<volatile uint8_t*>(pci_platform_ioremap(pci, pci->membase, length));
	if (!a->bar) {
		rc = ERR(EIO, 20);
		goto err;
	}
	// Function 0 does this for all eight functions of the device. The temporary pci_device carries
	// just the bus address, with its low three bits replaced by each function number.
	if (a->port == 0) {
		for (uint32_t fn = 0; fn < 8; fn++) {
			pci_device other{};
			other.busdevfn = (pci->busdevfn & ~7u) | fn;
			uint32_t value = 0;
			(void)pci_read_config_dword(&other, 0xc8, &value);
			(void)pci_read_config_dword(&other, 0xc8, &value);
			(void)pci_write_config_dword(&other, 0xc8, 0x000f1000);
		}
	}
	if ((rc = start_firmware(a)) != 0)
		goto err;
	{
		// Two ports share twelve bytes, six each, stored last byte first. Port 3 reads the second
		// group of three words and takes hw_addr[0] from bytes[11] down to hw_addr[5] from
		// bytes[6].
		uint8_t bytes[12];
		for (unsigned int k = 0; k < 3; k++) {
			uint32_t word = nx_read(a, NX_MAC_BASE + 12 * (a->port / 2) + 4 * k);
			memcpy(bytes + 4 * k, &word, 4);
		}
		for (unsigned int k = 0; k < ETH_ALEN; k++)
			netdev->hw_addr[k] = bytes[(a->port & 1) * 6 + 5 - k];
	}
	if (!(nx_read(a, NX_PORT_ENABLE) & (1u << a->port))) {
		rc = ERR(ENOTSUP, 21);
		goto err;
	}
	if ((rc = net_device_register(netdev)) != 0)
		goto err;
	// The clp block hangs below the device's own settings, so the device is registered first here
	// and unregistered last in nx_remove.
	if ((rc = settings_block_register(&a->clp, netdev_settings_block(netdev), "clp")) != 0) {
		net_device_unregister(netdev);
		goto err;
	}
	a->clp_registered = true;
	return 0;
err:
	release(pci, netdev);
	return rc;
}

void nx_remove(pci_device* pci) {
	auto* netdev = static_cast<net_device*>(pci_get_drvdata(pci));
	nx_adapter* a = adapter_of(netdev);
	if (a->clp_registered)
		settings_block_unregister(&a->clp);
	a->clp_registered = false;
	net_device_unregister(netdev);
	// A firmware that never let go of its contexts keeps their memory.
	if (a->stuck && !destroy_and_release(a)) {
		a->ring = nullptr;
		for (auto& slot : a->rx_slot)
			slot = nullptr;
	}
	// This unmaps the BAR, so the destroy attempt above, which needs the mailbox, has to come
	// first.
	release(pci, netdev);
}

namespace {

constinit const pci_device_id nx_ids[] = {
	PCI_ROM(0x4040, 0x0100, "nx", "NX", 0),
};

} // namespace

TABLE_ENTRY(pci_drivers, PCI_DRIVER_KEY_NORMAL) pci_driver nx_driver = {
	nx_ids, sizeof(nx_ids) / sizeof(nx_ids[0]), 0, 0, nx_probe, nx_remove,
};

} // namespace nimb
