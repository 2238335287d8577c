// The SFC9xx0 driver (see the header).  What the controller writes back is
// checked before use: a command answer's sequence, length and error bit;
// answers shorter than a caller needs (EMSGSIZE); received lengths against
// the buffer and the prefix; receive events against the buffers posted;
// and a transmit event's index against the descriptors in flight.  Close
// and a failed open finish the queues before any buffer is released, and
// a receive queue whose finish fails keeps its memory.
#include "drivers/net/sfc/sfc.h"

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

// Sets up the controller through one command buffer in host memory and moves frames through rings.
// Probe maps the registers, resets and attaches the function, and ties a secondary function to a
// primary probed earlier. Open builds the event, receive and transmit queues in that order, and
// teardown undoes as many steps as were reached. Transmit and refill post descriptors; poll learns
// of finished work in both directions from the event ring and hands the buffers to the network
// core. Ring counters for frames run freely and are masked to a slot, so write minus read is the
// number outstanding.
FILE_NUMBER(FILENO_sfc);

namespace {

constexpr size_t RING_BYTES = SFC_RING * 8;
// An event slot of all ones holds no event yet; poll stops there.
constexpr uint64_t EMPTY = ~uint64_t{0};
constexpr uint64_t COMMAND_TICKS = 5 * TICKS_PER_SEC;
constexpr uint64_t LINK_TICKS = TICKS_PER_SEC;
// The command header takes 8 bytes of the buffer, so 1032 - 8 leaves 1024 for a request or an
// answer.
constexpr size_t ANSWER_MAX = SFC_CMD_BUFFER - 8;

// Instances probed so far, for secondary functions to find their primary.
constinit sfc_private* instances = nullptr;

sfc_private* priv_of(net_device* netdev) { return static_cast<sfc_private*>(netdev->priv); }

void set_reg(sfc_private* p, uint32_t offset, uint32_t value) { writel(value, p->regs + offset); }
uint32_t reg(sfc_private* p, uint32_t offset) { return readl(p->regs + offset); }

uint64_t host_address(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer); }

// The top byte is widened to unsigned before its shift, because 0x80 << 24 as an int would land in
// the sign bit. The bytes 78 56 34 12 give 0x12345678.
uint32_t get32(const uint8_t* b) { return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24; }
// The controller rewrites the command buffer while the driver waits, so the load has to be
// repeated on each pass of the waiting loop.
uint32_t volatile32(const uint8_t* b) { return *reinterpret_cast<const volatile uint32_t*>(b); }
void put32(uint8_t* b, uint32_t v) {
	for (unsigned int i = 0; i < 4; i++)
		b[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t* b, uint64_t v) {
	put32(b, static_cast<uint32_t>(v));
	put32(b + 4, static_cast<uint32_t>(v >> 32));
}

int controller_error(uint32_t code) {
	switch (code) {
	case 1: return ERR(EPERM);
	case 2: return ERR(ENOENT);
	case 4: return ERR(EINTR);
	case 13: return ERR(EACCES);
	case 16: return ERR(EBUSY);
	case 22: return ERR(EINVAL);
	case 35: return ERR(EDEADLK);
	case 38: return ERR(ENOSYS);
	case 62: return ERR(ETIME);
	default: return ERR(EIO, 3);
	}
}

// Success is the answer's length, which may be positive; callers that want 0 for success fold it
// themselves.
int call(sfc_private* p, uint32_t command, const void* request = nullptr, size_t request_length = 0,
	void* answer = nullptr, size_t answer_size = 0, size_t* answer_length = nullptr) {
	return sfc_mc_call(p, command, request, request_length, answer, answer_size, answer_length);
}

// A command whose answer must hold at least `need` bytes.
int call_for(sfc_private* p, uint32_t command, const void* request, size_t request_length, void* answer,
	size_t need) {
	size_t length = 0;
	int rc = call(p, command, request, request_length, answer, need, &length);
	if (rc < 0)
		return rc;
	// An answer longer than `need` is fine: the copy was cut to `need`, while `length` holds what
	// the controller reported.
	return length < need ? ERR(EMSGSIZE) : 0;
}

// Sends its arguments as consecutive little-endian 32-bit words and folds a positive answer length
// to 0, so that callers can test for nonzero. The arguments 1, 1 become the eight bytes 01 00 00
// 00 01 00 00 00.
template <typename... Words> int call_words(sfc_private* p, uint32_t command, Words... w) {
	const uint32_t words[] = { static_cast<uint32_t>(w)... };
	uint8_t request[4 * sizeof...(w)];
	size_t n = 0;
	for (uint32_t word : words)
		put32(request + 4 * n++, word);
	int rc = call(p, command, request, 4 * n);
	return rc < 0 ? rc : 0;
}

// Tells the controller how far the event ring has been read. In indirect mode the index goes
// through the transmit write register in two halves, high part first, each with its own marker
// bits: index 300 is sent as 0x801 and then 0x92c. Transmit indexes written to that register stay
// below 512, so they cannot carry the 0x800 bit.
void ev_read_pointer(sfc_private* p) {
	if (p->indirect) {
		set_reg(p, SFC_TX_WRITE, (p->ev_read >> 8) | 0x800);
		set_reg(p, SFC_TX_WRITE, (p->ev_read & 0xff) | 0x900);
	} else {
		set_reg(p, SFC_EVQ_READ, p->ev_read);
	}
}

uint64_t* ring_alloc() {
	auto* ring = static_cast<uint64_t*>(heap_alloc_block(RING_BYTES, 4096, 0));
	if (ring)
		memset(ring, 0, RING_BYTES);
	return ring;
}

// Nulls the caller's pointer, so a second call on the same ring does nothing. Teardown relies on
// this after open has freed a ring itself.
void ring_free(uint64_t*& ring) {
	if (ring)
		heap_free_block(ring, RING_BYTES);
	ring = nullptr;
}

// Receive and transmit queues share this request and differ in command and `flags`. The ring
// address fills the last 8 of the 36 bytes.
int init_queue(sfc_private* p, uint32_t command, uint32_t flags, const uint64_t* ring) {
	uint8_t request[36] = {};
	put32(request, SFC_RING);
	put32(request + 16, flags);
	put32(request + 24, 0x01000000);
	put64(request + 28, host_address(ring));
	int rc = call(p, command, request, sizeof(request));
	return rc < 0 ? rc : 0;
}

int init_evq(sfc_private* p) {
	uint8_t request[44] = {};
	put32(request, SFC_RING);
	put32(request + 16, 1);
	put64(request + 36, host_address(p->ev_ring));
	uint8_t answer[4];
	return call_for(p, SFC_CMD_INIT_EVQ, request, sizeof(request), answer, sizeof(answer));
}

// With a `mac` this inserts a filter (operations 0 and 2) and stores the handle from the answer.
// Without one it removes the filter (operations 1 and 3) that `*handle` names, so the handle must
// come from an earlier insertion.
int filter(sfc_private* p, uint32_t operation, const uint8_t* mac, uint64_t* handle) {
	uint8_t request[108] = {};
	put32(request, operation);
	if (mac) {
		put32(request + 12, 0x01000000);
		put32(request + 16, 0x10);
		put32(request + 20, 1);
		put32(request + 40, 0xffffffff);
		memcpy(request + 52, mac, ETH_ALEN);
	} else {
		put64(request + 4, *handle);
	}
	uint8_t answer[12];
	size_t length = 0;
	int rc = call(p, SFC_CMD_FILTER, request, sizeof(request), answer, sizeof(answer), &length);
	if (rc < 0)
		return rc;
	if (mac) {
		// An insertion without its full 12 answer bytes has no handle to remove the filter by, so
		// it counts as failed. A removal needs no answer.
		if (length < sizeof(answer))
			return ERR(EIO, 4);
		*handle = get32(answer + 4) | static_cast<uint64_t>(get32(answer + 8)) << 32;
	}
	return 0;
}

// A failed or short answer leaves the link state as it was, so one lost command does not take the
// link down.
void check_link(sfc_private* p) {
	uint8_t answer[28];
	if (call_for(p, SFC_CMD_LINK, nullptr, 0, answer, sizeof(answer)) != 0)
		return;
	if (get32(answer + 8) != 0 && (get32(answer + 16) & 1))
		net_device_link_up(p->netdev);
	else
		net_device_link_down(p->netdev);
}

// Tops the receive queue up to 63 buffers. Descriptors are indexed modulo 512 but buffers modulo
// 64, which stays unambiguous because fewer than 64 are outstanding: counter 130 uses descriptor
// 130 and buffer slot 2. When an allocation fails, the buffers added so far are still posted and
// the next poll tries again.
void refill(sfc_private* p) {
	bool added = false;
	while (p->rx_write - p->rx_read < SFC_RX_FILL) {
		io_buffer* iobuf = io_buffer_alloc(SFC_RX_BUFFER);
		if (!iobuf)
			break;
		p->rx_buf[p->rx_write & (SFC_RX_SLOTS - 1)] = iobuf;
		// The length sits in the top 16 bits above the address: 1600 is 0x640, so the descriptor
		// is 0x0640 followed by 48 address bits.
		p->rx_ring[p->rx_write & (SFC_RING - 1)] = uint64_t{SFC_RX_BUFFER} << 48 | host_address(iobuf->data);
		p->rx_write++;
		added = true;
	}
	if (added) {
		// The descriptors must reach memory before the register write lets the controller fetch
		// them.
		wmb();
		set_reg(p, SFC_RX_WRITE, p->rx_write & (SFC_RING - 1));
	}
}

void release_rx(sfc_private* p) {
	for (auto& iobuf : p->rx_buf) {
		if (iobuf)
			io_buffer_free(iobuf);
		iobuf = nullptr;
	}
	p->rx_write = p->rx_read = 0;
	p->rx_continued = false;
}

// Frames never sent end with ECANCELED (not as sent).
void cancel_tx(sfc_private* p) {
	for (; p->tx_read != p->tx_write; p->tx_read++) {
		io_buffer* iobuf = p->tx_buf[p->tx_read & (SFC_RING - 1)];
		p->tx_buf[p->tx_read & (SFC_RING - 1)] = nullptr;
		if (iobuf)
			net_device_transmit_complete(p->netdev, iobuf, ERR(ECANCELED));
	}
	p->tx_write = p->tx_read = 0;
}

// Finishes what open built, from step `built` down: the queues first, so
// that the controller is done with the buffers before they go.
void teardown(sfc_private* p, unsigned int built) {
	// `built` is the last open step that succeeded: 1 for SFC_CMD_ALLOC_VIS, 2 event queue, 3
	// receive queue, 4 filters, 5 transmit queue. A failure while inserting filters arrives with
	// 3, so the transmit queue and the filters are skipped here.
	if (built >= 5) {
		(void)call_words(p, SFC_CMD_FINI_TXQ, 0);
		ring_free(p->tx_ring);
	}
	// If the receive queue was never started, nothing can be writing to its buffers and they may
	// be freed.
	bool rx_stopped = true;
	if (built >= 3)
		rx_stopped = call_words(p, SFC_CMD_FINI_RXQ, 0) == 0;
	if (built >= 4) {
		(void)filter(p, 1, nullptr, &p->filter_own);
		(void)filter(p, 3, nullptr, &p->filter_bcast);
	}
	if (built >= 2) {
		(void)call_words(p, SFC_CMD_FINI_EVQ, 0);
		ring_free(p->ev_ring);
	}
	if (built >= 1)
		(void)call(p, SFC_CMD_FREE_VIS);
	cancel_tx(p);
	if (rx_stopped) {
		release_rx(p);
		ring_free(p->rx_ring);
	} else {
		// The buffers are counted and forgotten instead of freed, so a late write lands in memory
		// that is not reused. The next open starts with a new ring.
		for (auto& iobuf : p->rx_buf) {
			if (iobuf)
				p->rx_kept++;
			iobuf = nullptr;
		}
		p->rx_ring = nullptr;
		p->rx_write = p->rx_read = 0;
	}
}

int sfc_open(net_device* netdev) {
	sfc_private* p = priv_of(netdev);
	unsigned int built = 0;
	int rc = call_words(p, SFC_CMD_ALLOC_VIS, 1, 1);
	if (rc != 0)
		return rc;
	built = 1;
	p->ev_ring = ring_alloc();
	if (!p->ev_ring) {
		rc = ERR(ENOMEM, 1);
		goto fail;
	}
	// The zeros from ring_alloc would look to poll like receive events of length 0, so the ring is
	// filled with the empty mark before the controller learns of it.
	memset(p->ev_ring, 0xff, RING_BYTES);
	p->ev_read = 0;
	rc = init_evq(p);
	if (rc != 0) {
		// `built` is still 1 and teardown frees this ring from 2 on, so it has to go here.
		ring_free(p->ev_ring);
		goto fail;
	}
	built = 2;
	p->rx_ring = ring_alloc();
	if (!p->rx_ring) {
		rc = ERR(ENOMEM, 2);
		goto fail;
	}
	rc = init_queue(p, SFC_CMD_INIT_RXQ, 0x100, p->rx_ring);
	if (rc != 0) {
		ring_free(p->rx_ring);
		goto fail;
	}
	built = 3;
	{
		uint8_t answer[16];
		rc = call_for(p, SFC_CMD_MAC_ADDRESSES, nullptr, 0, answer, sizeof(answer));
		if (rc != 0)
			goto fail;
		memcpy(p->mac, answer, ETH_ALEN);
	}
	rc = filter(p, 0, p->mac, &p->filter_own);
	if (rc != 0)
		goto fail;
	rc = filter(p, 2, eth_broadcast, &p->filter_bcast);
	// `built` is still 3, so teardown will not touch the filters; the one already inserted is
	// removed here.
	if (rc != 0) {
		(void)filter(p, 1, nullptr, &p->filter_own);
		goto fail;
	}
	built = 4;
	p->tx_ring = ring_alloc();
	if (!p->tx_ring) {
		rc = ERR(ENOMEM, 3);
		goto fail;
	}
	rc = init_queue(p, SFC_CMD_INIT_TXQ, 6, p->tx_ring);
	if (rc != 0) {
		ring_free(p->tx_ring);
		goto fail;
	}
	built = 5;
	set_reg(p, SFC_EVQ_TIMER, 0);
	if (p->irq_enabled)
		ev_read_pointer(p);
	refill(p);
	{
		uint8_t request[28] = {};
		put32(request, 0x600);
		memcpy(request + 8, p->mac, ETH_ALEN);
		put32(request + 20, (p->caps & (1u << 10)) ? 3 : 2);
		rc = call(p, SFC_CMD_SET_MAC, request, sizeof(request));
	}
	// Success may be a positive answer length, hence the test for >= 0. EPERM is accepted as well:
	// a function that may not change these settings still opens.
	if (rc >= 0 || rc == ERR(EPERM)) {
		net_device_link_down(netdev);
		check_link(p);
		p->link_checked = timer_ticks();
		return 0;
	}
	(void)reg(p, SFC_INT_ACK);
fail:
	teardown(p, built);
	return rc;
}

void sfc_close(net_device* netdev) {
	sfc_private* p = priv_of(netdev);
	(void)reg(p, SFC_INT_ACK);
	// Open succeeds only after its last step, so all five have something to undo.
	teardown(p, 5);
	(void)call_words(p, SFC_CMD_RESET, 1);
}

int sfc_transmit(net_device* netdev, io_buffer* iobuf) {
	sfc_private* p = priv_of(netdev);
	// One entry stays unused: with at most 511 in flight, equal indexes can only mean an empty
	// ring. On ENOBUFS the frame was not stored and remains with the caller.
	if (SFC_RING - 1 <= p->tx_write - p->tx_read)
		return ERR(ENOBUFS);
	unsigned int index = p->tx_write & (SFC_RING - 1);
	p->tx_buf[index] = iobuf;
	p->tx_ring[index] = static_cast<uint64_t>(io_buffer_length(iobuf)) << 48 | host_address(iobuf->data);
	p->tx_write++;
	wmb();
	set_reg(p, SFC_TX_WRITE, p->tx_write & (SFC_RING - 1));
	return 0;
}

// A receive event names no slot; it is matched to the oldest posted buffer, at rx_read. The low 14
// bits are the length and bit 14 says that the frame continues in the next buffer.
void rx_event(sfc_private* p, uint64_t event) {
	size_t length = event & 0x3fff;
	bool continued = (event >> 14) & 1;
	// The last piece of a split frame has no continuation flag of its own, so the previous event's
	// flag is needed to reject it too.
	bool after_continued = p->rx_continued;
	p->rx_continued = continued;
	if (p->rx_read == p->rx_write) {
		p->rx_stray++;
		return;
	}
	unsigned int slot = p->rx_read & (SFC_RX_SLOTS - 1);
	io_buffer* iobuf = p->rx_buf[slot];
	p->rx_buf[slot] = nullptr;
	p->rx_read++;
	if (!iobuf) {
		p->rx_stray++;
		return;
	}
	if (length == 0 || continued || after_continued) {
		// The error table has no EBADMSG: a frame the controller split, or
		// cut, is a protocol error.
		net_device_receive_failed(p->netdev, iobuf, ERR(EPROTO, 1));
		return;
	}
	// The length includes the 14-byte prefix, so the smallest accepted value is 14 + 14 = 28 and
	// the largest 1600.
	if (length < p->rx_prefix + ETH_HLEN || length > SFC_RX_BUFFER) {
		p->rx_bad_length++;
		net_device_receive_failed(p->netdev, iobuf, ERR(EINVAL));
		return;
	}
	// The put covers prefix and frame together and the pull then strips the prefix: a length of 74
	// leaves a 60-byte frame.
	io_buffer_put(iobuf, length);
	io_buffer_pull(iobuf, p->rx_prefix);
	net_device_receive(p->netdev, iobuf);
}

// One event can finish several frames, up to and including the index it names. With tx_read at 510
// and index 1, (1 - 510) & 511 is 3, so 4 frames end: slots 510, 511, 0 and 1. An index just
// behind tx_read gives 512, more than can be in flight, and is counted as stray.
void tx_event(sfc_private* p, uint64_t event) {
	uint32_t last = static_cast<uint32_t>(event) & (SFC_RING - 1);
	uint32_t count = ((last - p->tx_read) & (SFC_RING - 1)) + 1;
	if (count > p->tx_write - p->tx_read) {
		p->tx_stray++;
		return;
	}
	for (; count; count--, p->tx_read++) {
		unsigned int index = p->tx_read & (SFC_RING - 1);
		io_buffer* iobuf = p->tx_buf[index];
		p->tx_buf[index] = nullptr;
		if (iobuf)
			net_device_transmit_complete(p->netdev, iobuf, 0);
	}
}

void sfc_poll(net_device* netdev) {
	sfc_private* p = priv_of(netdev);
	// A nested call from one of the handlers run below returns at once; it must not walk the ring
	// in the middle of an event.
	if (p->busy)
		return;
	p->busy = true;
	// The link is queried at most once per second because check_link waits for a command's answer.
	if (timer_ticks() - p->link_checked >= LINK_TICKS) {
		p->link_checked = timer_ticks();
		check_link(p);
	}
	// Receive events alone use up the budget. After 10 frames the remaining events stay in the
	// ring for the next poll.
	unsigned int budget = SFC_RX_BUDGET;
	while (budget) {
		volatile uint64_t* slot = &p->ev_ring[p->ev_read];
		uint64_t event = *slot;
		if (event == EMPTY)
			break;
		rmb();
		unsigned int code = static_cast<unsigned int>(event >> 60);
		if (code == 0) {
			rx_event(p, event);
			budget--;
		} else if (code == 2) {
			tx_event(p, event);
		}
		*slot = EMPTY;
		// The slot was marked empty first; otherwise its old event would be taken for a new one
		// after a full lap.
		p->ev_read = (p->ev_read + 1) & (SFC_RING - 1);
	}
	refill(p);
	(void)reg(p, SFC_INT_ACK);
	if (p->irq_enabled)
		ev_read_pointer(p);
	p->busy = false;
}

void sfc_irq(net_device* netdev, int enable) {
	sfc_private* p = priv_of(netdev);
	p->irq_enabled = enable != 0;
	if (enable)
		ev_read_pointer(p);
	else if (netdev_is_open(netdev))
		(void)reg(p, SFC_INT_ACK);
}

constinit const net_device_operations sfc_operations = {
	sfc_open, sfc_close, sfc_transmit, sfc_poll, sfc_irq,
};

// `at` points at the link itself, so removing the head needs no special case. A function that was
// never listed leaves the list unchanged.
void unlink(sfc_private* p) {
	for (sfc_private** at = &instances; *at; at = &(*at)->next) {
		if (*at == p) {
			*at = p->next;
			break;
		}
	}
	for (sfc_private* other = instances; other; other = other->next) {
		if (other->primary == p)
			other->primary = nullptr;
	}
	p->next = p->primary = nullptr;
}

void release(pci_device* pci, net_device* netdev) {
	sfc_private* p = priv_of(netdev);
	unlink(p);
	if (p->cmd)
		io_buffer_free(p->cmd);
	p->cmd = nullptr;
	if (p->regs)
		pci_platform_iounmap(const_cast<uint8_t*>(p->regs));
	p->regs = nullptr;
	pci_set_drvdata(pci, nullptr);
	netdev_init(netdev, &null_net_device_operations);
	netdev_put(netdev);
}

// Returns nonzero if the event read pointer has to go the indirect way. A failed or short answer
// selects the direct register and does not fail the probe.
int setup_indirect(sfc_private* p) {
	uint8_t options[8];
	size_t length = 0;
	int rc = call(p, SFC_CMD_OPTIONS, nullptr, 0, options, sizeof(options), &length);
	if (rc < 0 || length < sizeof(options))
		return 0;
	if (get32(options) & 4) {
		if (get32(options + 4) & 4)
			return 1;
		return call_words(p, SFC_CMD_SET_OPTION, 2, 1) == 0;
	}
	return 0;
}

// Returns 0 to go on with registration, 1 if function flag 8 rules a network device out, or an
// error. Attaching is the last command, so a failure before it leaves nothing to detach.
int probe_steps(pci_device* pci, net_device* netdev) {
	sfc_private* p = priv_of(netdev);
	int rc = call_words(p, SFC_CMD_RESET, 1);
	if (rc != 0)
		return rc;
	{
		uint8_t request[68] = {};
		put32(request, 1);
		uint8_t answer[4];
		rc = call_for(p, SFC_CMD_0117, request, sizeof(request), answer, sizeof(answer));
		if (rc != 0)
			return rc;
		if (answer[0] & 1)
			timer_delay_ms(100);
	}
	p->indirect = setup_indirect(p) != 0;
	p->rx_prefix = SFC_RX_PREFIX;
	{
		uint8_t answer[4];
		rc = call_for(p, SFC_CMD_PORT, nullptr, 0, answer, sizeof(answer));
		if (rc != 0)
			return rc;
		p->port = get32(answer);
	}
	{
		uint8_t answer[16];
		rc = call_for(p, SFC_CMD_MAC_ADDRESSES, nullptr, 0, answer, sizeof(answer));
		if (rc != 0)
			return rc;
		memcpy(netdev->hw_addr, answer, ETH_ALEN);
	}
	{
		uint8_t answer[72];
		rc = call_for(p, SFC_CMD_CAPS, nullptr, 0, answer, sizeof(answer));
		if (rc != 0)
			return rc;
		p->caps = get32(answer + 8);
	}
	{
		uint8_t request[12];
		put32(request, 3);
		put32(request + 4, 1);
		put32(request + 8, 0xffffffff);
		uint8_t answer[8];
		rc = call_for(p, SFC_CMD_ATTACH, request, sizeof(request), answer, sizeof(answer));
		if (rc != 0)
			return rc;
		p->function_flags = get32(answer + 4);
		p->attached = true;
	}
	if (p->function_flags & 8)
		return 1;
	if (p->function_flags & 1) {
		p->primary = p;
		p->next = instances;
		instances = p;
	} else {
		// A secondary function looks for a primary on its own bus and slot. The primary must have
		// been probed before; if none is found, `primary` stays null and the probe fails.
		for (sfc_private* other = instances; other; other = other->next) {
			if (PCI_BUS(other->busdevfn) == PCI_BUS(pci->busdevfn) &&
			    PCI_SLOT(other->busdevfn) == PCI_SLOT(pci->busdevfn)) {
				p->primary = other;
				break;
			}
		}
	}
	return 0;
}

} // namespace

// Writes the request into the shared buffer, passes its address to the controller and polls the
// same buffer until bit 23 of the first word is set; the answer replaces the request in place. The
// returned length may exceed what was copied to `answer`. The call blocks, for about 5 seconds at
// worst, and another must not start meanwhile.
int sfc_mc_call(sfc_private* p, uint32_t command, const void* request, size_t request_length, void* answer,
	size_t answer_size, size_t* answer_length) {
	if (request_length > ANSWER_MAX)
		return ERR(EINVAL, 1);
	uint8_t* buffer = static_cast<uint8_t*>(p->cmd->data);
	p->sequence++;
	// Four sequence bits go into the header, so 17 is sent as 1. The answer must repeat them,
	// which rejects one that belongs to the command before.
	uint32_t sequence = p->sequence & 0xf;
	put32(buffer, sequence << 16 | 0xff);
	put32(buffer + 4, command | static_cast<uint32_t>(request_length) << 16);
	if (request_length)
		memcpy(buffer + 8, request, request_length);
	mb();
	uint64_t address = host_address(buffer);
	set_reg(p, SFC_DOORBELL_HI, static_cast<uint32_t>(address >> 32));
	set_reg(p, SFC_DOORBELL_LO, static_cast<uint32_t>(address));
	uint64_t start = timer_ticks();
	unsigned long wait = 10;
	uint32_t header;
	for (;;) {
		timer_delay_us(wait);
		// The wait doubles from 10 us: 81920 is still under the limit and becomes 163840, where it
		// stays. Quick commands return early and slow ones need few reads.
		if (wait <= 99999)
			wait *= 2;
		header = volatile32(buffer);
		if (header & (1u << 23))
			break;
		if (timer_ticks() - start >= COMMAND_TICKS)
			return ERR(ETIMEDOUT, 1);
	}
	rmb();
	size_t length = (get32(buffer + 4) >> 16) & 0x3ff;
	bool error = header & (1u << 22);
	if (((header >> 16) & 0xf) != sequence || (error && length < 4))
		return ERR(EIO, 1);
	if (error)
		return controller_error(get32(buffer + 8));
	if (length > ANSWER_MAX)
		length = ANSWER_MAX;
	p->answer_offset = 8;
	p->answer_length = length;
	if (answer_length)
		*answer_length = length;
	if (answer)
		memcpy(answer, buffer + 8, length < answer_size ? length : answer_size);
	return static_cast<int>(length);
}

int sfc_probe(pci_device* pci) {
	net_device* netdev = ethernet_device_alloc(sizeof(sfc_private));
	if (!netdev)
		return ERR(ENOMEM, 4);
	netdev_init(netdev, &sfc_operations);
	pci_set_drvdata(pci, netdev);
	netdev->dev = &pci->dev;
	netdev_irq_unsupported(netdev);
	sfc_private* p = priv_of(netdev);
	memset(p, 0, sizeof(*p));
	p->netdev = netdev;
	p->busdevfn = pci->busdevfn;

	uint32_t bar = PCI_BASE_ADDRESS_0;
	if (pci_bar_read(pci, PCI_BASE_ADDRESS_0) & PCI_BASE_ADDRESS_SPACE_IO)
		bar = PCI_BASE_ADDRESS(2);
	uint64_t base = pci_bar_base(pci, bar);
	uint32_t length = pci_bar_length(pci, bar);
	pci_enable_device(pci);
	int rc;
	p->regs = base && length >= 0x1000
			  ? static_cast<volatile uint8_t*>(pci_platform_ioremap(pci, base, length))
			  : nullptr;
	if (!p->regs) {
		rc = ERR(ENODEV);
		goto err;
	}
	set_reg(p, SFC_DOORBELL_LO, 1);
	p->cmd = io_buffer_alloc(SFC_CMD_BUFFER);
	if (!p->cmd) {
		rc = ERR(ENOMEM, 5);
		goto err;
	}
	rc = probe_steps(pci, netdev);
	// The probe succeeds without a registered device; the netdev stays as driver data so that
	// remove can detach and release it.
	if (rc == 1)
		return 0;
	if (rc == 0 && !p->primary)
		rc = ERR(EIO, 2);
	if (rc == 0)
		rc = net_device_register(netdev);
	if (rc == 0)
		return 0;
	// Detaching needs the command buffer and the registers, so it comes before release gives them
	// up.
	if (p->attached)
		(void)call_words(p, SFC_CMD_ATTACH, 0, 1, 0xffffffff);
err:
	release(pci, netdev);
	return rc;
}

void sfc_remove(pci_device* pci) {
	auto* netdev = static_cast<net_device*>(pci_get_drvdata(pci));
	sfc_private* p = priv_of(netdev);
	// The same flag made probe skip the registration, so there is nothing to unregister.
	if (!(p->function_flags & 8))
		net_device_unregister(netdev);
	(void)call_words(p, SFC_CMD_ATTACH, 0, 1, 0xffffffff);
	release(pci, netdev);
}

namespace {

constinit const pci_device_id sfc_ids[] = {
	PCI_ROM(0x1924, 0x0903, "SFC9120", "SFC9120", 0),
	PCI_ROM(0x1924, 0x0923, "SFC9140", "SFC9140", 0),
	PCI_ROM(0x1924, 0x0a03, "SFC9220", "SFC9220", 0),
	PCI_ROM(0x1924, 0x0b03, "SFC9250", "SFC9250", 0),
};

} // namespace

TABLE_ENTRY(pci_drivers, PCI_DRIVER_KEY_NORMAL) pci_driver sfc_driver = {
	sfc_ids, sizeof(sfc_ids) / sizeof(sfc_ids[0]), 0, 0, sfc_probe, sfc_remove,
};

} // namespace nimb
