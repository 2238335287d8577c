// The Intel 40 GbE physical function (see the header), and the admin
// queue, rings and poll its virtual function shares.  The firmware owns
// the switch: the driver asks it for the function's switch element and
// its queue, and programs one queue pair through the context registers.
//
// Every length the device writes back is checked against the buffer it
// was posted with; a queue that does not read stopped at close keeps its
// descriptors (and, receiving, its buffers) until it does, and the next
// open answers EBUSY while it does not.
#include "drivers/net/xl710/xl710.h"

#include "core/builtin_settings.h"
#include "core/errno.h"
#include "core/format.h"
#include "core/init.h"
#include "core/iobuf.h"
#include "core/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "drivers/bus/pci.h"
#include "drivers/bus/pci_io.h"
#include "net/ethernet.h"
#include "net/netdevice.h"
#include "net/vlan.h"

namespace nimb {

// Probing builds the function up in order: reset, message vector, admin queues, switch element,
// queue number, register offsets, registration. Each firmware command is synchronous: a caller
// fills the descriptor at the command index, and issuing it posts the slot, moves the index and
// polls for the reply in the same descriptor. Both packet rings count with free-running prod and
// cons, reduced modulo the ring size only for slots and tail writes. One poll completes transmits,
// delivers receives, handles firmware events and then refills the receive ring. Register offsets
// live in the queues, rings and adapter, so the shared routines need no knowledge of which
// function they drive.
FILE_NUMBER(FILENO_xl710);

namespace {

// Registers of the physical function.
enum : uint32_t {
	PF_INTR0 = 0x38480,
	PF_INTR0_LIST = 0x38500,
	PF_INTR0_CAUSE = 0x38800,
	PF_RX_INTR = 0x3a000,
	PF_TX_INTR = 0x3c000,
	PF_COMMAND_AQ = 0x80000,
	PF_EVENT_AQ = 0x80080,
	PF_CONTROL = 0x92400,
	PF_FUNCTION = 0x9c000,
	// The transmit and receive enable, tail and interrupt registers, like transmit control and
	// head, are arrays with 4 bytes per queue: the transmit tail of queue 3 is at 0x10800c.
	PF_TX_ENABLE = 0x100000,
	PF_TX_CONTROL = 0x104000,
	PF_TX_TAIL = 0x108000,
	PF_CONTEXT_DATA = 0x10c100,
	PF_CONTEXT_CONTROL = 0x10c300,
	PF_CONTEXT_STATUS = 0x10c380,
	PF_RX_ENABLE = 0x120000,
	PF_RX_TAIL = 0x128000,
	PF_LAN_RX = 0x12a500,
	PF_QUEUES = 0x1c0400,
	PF_PORT = 0x1c0480,
	PF_MAC_LOW = 0x1e2120,
	PF_MAC_HIGH = 0x1e2140,
	PF_PERM_LOW = 0x1e4440,
	PF_PERM_HIGH = 0x1e44c0,
	PF_TX_HEAD = 0xe4000,
	PF_TX_PREQUEUE = 0xe6500,
};

// Indexed by the XL710_AQ_ constants. Probe copies these into both queues, and aq_reg adds the
// queue's own base.
constexpr uint32_t PF_AQ_OFFSETS[XL710_AQ_REGS] = { 0x000, 0x100, 0x200, 0x300, 0x400 };
constexpr uint32_t CONTEXT_TX = 0x8000;
constexpr uint16_t ELEMENT_VSI = 0x13;
// A firmware whose switch configuration never ends is not followed for
// ever.
constexpr unsigned int SWITCH_REQUESTS = 256;
constexpr uint32_t QUEUE_MAX = 0x7ff;

xl710_adapter* priv_of(net_device* netdev) { return static_cast<xl710_adapter*>(netdev->priv); }

uint32_t rd(const xl710_adapter* xl, uint32_t offset) { return readl(xl->regs + offset); }
void wr(xl710_adapter* xl, uint32_t offset, uint32_t value) { writel(value, xl->regs + offset); }

uint32_t aq_reg(const xl710_admin_queue* q, unsigned int which) { return q->base + q->regs[which]; }

// The put helpers store byte by byte, lowest first, so they need no alignment: rx_context puts a
// 64-bit value at byte 4.
void put16(uint8_t* p, uint16_t v) {
	p[0] = static_cast<uint8_t>(v);
	p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
	put16(p, static_cast<uint16_t>(v));
	put16(p + 2, static_cast<uint16_t>(v >> 16));
}
void put64(uint8_t* p, uint64_t v) {
	put32(p, static_cast<uint32_t>(v));
	put32(p + 4, static_cast<uint32_t>(v >> 32));
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// What the device last wrote in a descriptor's flags (its first bytes).
uint16_t flags_of(const xl710_admin_descriptor* desc) {
	// The volatile access loads the flags from memory on each call, which the polling loops depend
	// on.
	return *reinterpret_cast<const volatile uint16_t*>(static_cast<const volatile void*>(desc));
}

bool admin_alloc(xl710_adapter* xl, xl710_admin_queue* q) {
	void* area = dma_buffer_alloc(xl->dma, &q->map, XL710_ADMIN_AREA, 256);
	if (!area)
		return false;
	memset(area, 0, XL710_ADMIN_AREA);
	q->buffer = static_cast<uint8_t*>(area);
	// The descriptors follow the data buffers in one allocation, so q->buffer is both the start of
	// the area and the mark that the queue has memory.
	q->desc = reinterpret_cast<xl710_admin_descriptor*>(q->buffer + XL710_ADMIN_DESCS * XL710_ADMIN_BUFFER);
	return true;
}

void admin_free(xl710_admin_queue* q) {
	if (!q->buffer)
		return;
	dma_buffer_free(&q->map, q->buffer, XL710_ADMIN_AREA);
	q->buffer = nullptr;
	q->desc = nullptr;
}

// Clears the descriptors, so whatever a slot must hold is filled in after this call. Index, head
// and tail restart together at 0, and the length register is written last because it carries the
// enable bit.
void admin_enable(xl710_adapter* xl, xl710_admin_queue* q) {
	memset(q->desc, 0, XL710_ADMIN_DESCS * sizeof(xl710_admin_descriptor));
	wr(xl, aq_reg(q, XL710_AQ_HEAD), 0);
	wr(xl, aq_reg(q, XL710_AQ_TAIL), 0);
	q->index = 0;
	uint64_t bus = dma_address(&q->map, q->desc);
	wr(xl, aq_reg(q, XL710_AQ_BAL), static_cast<uint32_t>(bus));
	wr(xl, aq_reg(q, XL710_AQ_BAH), static_cast<uint32_t>(bus >> 32));
	wr(xl, aq_reg(q, XL710_AQ_LEN), XL710_AQ_LEN_ENABLE | XL710_ADMIN_DESCS);
}

// Must come before admin_free on either queue, or the device could still write into memory that
// has been given back.
void admin_disable(xl710_adapter* xl) {
	wr(xl, aq_reg(&xl->event, XL710_AQ_LEN), 0);
	wr(xl, aq_reg(&xl->command, XL710_AQ_LEN), 0);
}

// The high half goes first, each half lowest byte first: bus address 0x123456000 puts 1 at params
// + 8 and 0x23456000 at params + 12.
void set_buffer_address(xl710_admin_queue* q, unsigned int slot) {
	uint64_t bus = dma_address(&q->map, q->buffer + slot * XL710_ADMIN_BUFFER);
	put32(q->desc[slot].params + 8, static_cast<uint32_t>(bus >> 32));
	put32(q->desc[slot].params + 12, static_cast<uint32_t>(bus));
}

// Makes a slot ready for another event. Rewriting the flags drops the done mark, so the poll does
// not take the same event twice, and the length is set back to the full buffer size.
void event_prepare(xl710_admin_queue* q, unsigned int slot) {
	xl710_admin_descriptor* desc = &q->desc[slot];
	memset(desc, 0, sizeof(*desc));
	desc->flags = XL710_ADMIN_BUF;
	desc->len = XL710_ADMIN_BUFFER;
	set_buffer_address(q, slot);
}

// The barrier puts the prepared descriptors in memory before the tail write hands them over. The
// tail stays three slots ahead of the index, modulo the queue size, and so moves with it.
void event_tail(xl710_adapter* xl) {
	wmb();
	wr(xl, aq_reg(&xl->event, XL710_AQ_TAIL), (xl->event.index + 3) % XL710_ADMIN_DESCS);
}

// Registers and rings of the physical function.
void pf_reset(xl710_adapter* xl) {
	// Only bit 0 is added; the other control bits are written back as read. Probe reads registers
	// straight after this, so the fixed delay is all the time the reset gets.
	wr(xl, PF_CONTROL, rd(xl, PF_CONTROL) | 1);
	timer_delay_ms(100);
}

int context_write(xl710_adapter* xl, uint32_t type, const uint8_t* context, unsigned int lines) {
	for (unsigned int line = 0; line < lines; line++) {
		for (unsigned int word = 0; word < 4; word++) {
			const uint8_t* p = context + 16 * line + 4 * word;
			wr(xl, PF_CONTEXT_DATA + 0x80 * word,
				p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
		}
		// The fields do not overlap: the queue takes the low 11 bits, the line starts at bit 12
		// and reaches 0x7000 for the last of eight, and the transmit type is 0x8000. setup_vsi has
		// checked that the queue fits.
		wr(xl, PF_CONTEXT_CONTROL, (xl->base + xl->queue) | type | (line << 12) | 0x20000);
		// The count restarts for each line, so the limit bounds the wait for one line and not for
		// the whole context.
		unsigned int i = 0;
		while (!(rd(xl, PF_CONTEXT_STATUS) & 1)) {
			if (++i > XL710_ADMIN_ATTEMPTS)
				return ERR(ETIMEDOUT, 2);
			timer_delay_ms(1);
		}
	}
	return 0;
}

int rx_context(xl710_adapter* xl, uint64_t address) {
	uint8_t context[32] = {};
	// The address is stored in units of 128 bytes; the ring's 256-byte alignment means the shift
	// loses nothing. The descriptor count shares the same 64-bit value, from bit 57 up.
	put64(context + 4, (address >> 7) | uint64_t{XL710_RX_DESCS} << 57);
	// The frame size is stored halved here and quartered at byte 22: 1536 gives 768 and 384. Both
	// divisions are exact because xl710_frame_size returns multiples of 256.
	put16(context + 12, static_cast<uint16_t>(xl->frame_size / 2));
	context[14] = 0x30;
	put16(context + 22, static_cast<uint16_t>(xl->frame_size / 4));
	return context_write(xl, 0, context, 2);
}

int tx_context(xl710_adapter* xl, uint64_t address) {
	uint8_t context[128] = {};
	put16(context + 2, 0x4000);
	put64(context + 4, address >> 7);
	put16(context + 20, XL710_TX_DESCS << 1);
	// The queue set comes from setup_vsi and sits 4 bits up: 0x12 is stored as 0x120.
	put16(context + 122, static_cast<uint16_t>(xl->qset << 4));
	return context_write(xl, CONTEXT_TX, context, 8);
}

// True once the queue reads stopped and its ring is freed; otherwise the
// ring is kept.
bool ring_disable(xl710_adapter* xl, xl710_ring* ring) {
	// Withdraws the request and polls for about a second. The memory is freed only after the
	// status bit clears, since a running queue may still access it.
	wr(xl, ring->enable, 0);
	for (unsigned int i = 0; i < 1000; i++) {
		if (!(rd(xl, ring->enable) & XL710_QENA_STAT)) {
			xl710_ring_free(ring);
			ring->kept = false;
			return true;
		}
		timer_delay_ms(1);
	}
	// release_kept looks at this mark again on the next open and at removal.
	ring->kept = true;
	return false;
}

// Takes over the ring's memory on failure: it is freed, or kept if the queue will not stop, so the
// caller has only the error to pass on. The context must be in place before the queue is
// requested.
int ring_enable(xl710_adapter* xl, xl710_ring* ring) {
	int rc = ring->context(xl, dma_address(&ring->map, ring->desc));
	if (rc != 0) {
		// The queue has not been requested yet, so its ring can be freed without waiting for a
		// stop.
		xl710_ring_free(ring);
		return rc;
	}
	wr(xl, ring->enable, XL710_QENA_REQ);
	timer_delay_us(20);
	if (rd(xl, ring->enable) & XL710_QENA_STAT)
		return 0;
	// The request stays withdrawn before the memory goes.
	ring_disable(xl, ring);
	return ERR(EIO, 1);
}

// Rings whose queues read stopped now are freed; true when none is kept.
bool release_kept(xl710_adapter* xl) {
	if (xl->tx.kept && !(rd(xl, xl->tx.enable) & XL710_QENA_STAT)) {
		xl710_ring_free(&xl->tx);
		xl->tx.kept = false;
	}
	if (xl->rx.kept && !(rd(xl, xl->rx.enable) & XL710_QENA_STAT)) {
		xl710_ring_free(&xl->rx);
		xl->rx.kept = false;
		// The posted buffers go only along with the receive ring, because a queue still running
		// may write into them.
		xl710_rx_discard(xl);
	}
	return !xl->tx.kept && !xl->rx.kept;
}

uint32_t absolute_queue(const xl710_adapter* xl) { return xl->base + xl->queue; }
// One register serves 128 queues: absolute queue 300 gives 300 >> 7 = 2, the register at offset 8.
uint32_t prequeue_reg(const xl710_adapter* xl) { return PF_TX_PREQUEUE + 4 * (absolute_queue(xl) >> 7); }

int xl710_open(net_device* netdev) {
	xl710_adapter* xl = priv_of(netdev);
	if (!release_kept(xl))
		return ERR(EBUSY);
	// Set first because the address register below, the receive context and the refill all use it;
	// the buffers posted must be as large as the context says.
	xl->frame_size = xl710_frame_size(netdev);
	const uint8_t* mac = netdev->ll_addr;
	wr(xl, PF_MAC_LOW, mac[0] | mac[1] << 8 | mac[2] << 16 | static_cast<uint32_t>(mac[3]) << 24);
	// The upper half carries the frame size, the lower half the last two address bytes: 1536 with
	// bytes 0x9a and 0xbc gives 0x0600bc9a.
	wr(xl, PF_MAC_HIGH, static_cast<uint32_t>(xl->frame_size) << 16 | mac[4] | mac[5] << 8);
	wr(xl, PF_TX_CONTROL + 4 * xl->queue, (xl->pf << 2) | 2);
	wr(xl, prequeue_reg(xl), absolute_queue(xl) | 0x80000000);
	wr(xl, PF_TX_HEAD + 4 * xl->queue, 0);
	int rc = xl710_ring_alloc(xl, &xl->rx);
	if (rc == 0)
		rc = ring_enable(xl, &xl->rx);
	if (rc != 0)
		return rc;
	rc = xl710_ring_alloc(xl, &xl->tx);
	if (rc == 0)
		rc = ring_enable(xl, &xl->tx);
	if (rc != 0) {
		// Only the receive ring is undone here, as a failed ring_enable has already dealt with the
		// transmit ring.
		if (ring_disable(xl, &xl->rx))
			xl710_rx_discard(xl);
		return rc;
	}
	// Buffers are posted only once both queues run, so the failure paths above find none posted.
	xl710_rx_refill(xl);
	// Neither this command nor the link check can fail the open: the rings already run, and a
	// later link event makes the poll ask for the state again.
	xl710_admin_descriptor* desc = xl710_admin_next_descriptor(xl);
	desc->opcode = XL710_OP_AUTONEG;
	desc->params[0] = 6;
	(void)xl710_admin_issue(xl);
	xl710_link_check(netdev);
	return 0;
}

void xl710_close(net_device* netdev) {
	xl710_adapter* xl = priv_of(netdev);
	wr(xl, prequeue_reg(xl), absolute_queue(xl) | 0x40000000);
	timer_delay_us(400);
	// The result is not needed: a ring that does not stop is marked kept, and the adapter holds no
	// list of transmit buffers to discard.
	ring_disable(xl, &xl->tx);
	if (ring_disable(xl, &xl->rx))
		xl710_rx_discard(xl);
}

constinit const net_device_operations xl710_operations = {
	xl710_open, xl710_close, xl710_ring_transmit, xl710_poll_rings, nullptr,
};

int simple_command(xl710_adapter* xl, uint16_t opcode, uint8_t param) {
	xl710_admin_descriptor* desc = xl710_admin_next_descriptor(xl);
	desc->opcode = opcode;
	desc->params[0] = param;
	return xl710_admin_issue(xl);
}

// The switch element of type VSI, walking the whole configuration.
int find_vsi(xl710_adapter* xl) {
	bool found = false;
	uint16_t next = 0;
	for (unsigned int n = 0; n < SWITCH_REQUESTS; n++) {
		// Both pointers stay good after the command is issued: the reply lands in the same slot,
		// which is cleared only when the index comes round to it again.
		xl710_admin_descriptor* desc = xl710_admin_next_descriptor(xl);
		const uint8_t* buffer = xl710_admin_next_buffer(xl);
		desc->opcode = XL710_OP_SWITCH;
		desc->flags = XL710_ADMIN_BUF;
		desc->len = 32;
		put16(desc->params, next);
		int rc = xl710_admin_issue(xl);
		if (rc != 0)
			return rc;
		// The reply's length must cover the element read.
		if (desc->len < 20)
			return ERR(EPROTO, 4);
		// The type is at byte 16 and the element number at bytes 18 and 19, hence the minimum of
		// 20. The walk goes on after a match, so the last matching element wins.
		if (buffer[16] == ELEMENT_VSI) {
			xl->vsi = get16(buffer + 18);
			found = true;
		}
		// The reply returns the value to continue from in the field that carried the request's; 0
		// both starts and ends the walk.
		next = get16(desc->params);
		if (!next)
			return found ? 0 : ERR(ENOENT, 2);
	}
	return ERR(EPROTO, 2);
}

int setup_vsi(xl710_adapter* xl) {
	xl710_admin_descriptor* desc = xl710_admin_next_descriptor(xl);
	const uint8_t* buffer = xl710_admin_next_buffer(xl);
	desc->opcode = XL710_OP_VSI;
	desc->flags = XL710_ADMIN_BUF;
	desc->len = 128;
	put16(desc->params, static_cast<uint16_t>(xl->vsi));
	int rc = xl710_admin_issue(xl);
	if (rc != 0)
		return rc;
	// The last field read is the queue set at bytes 96 and 97, so 98 bytes must have been
	// returned.
	if (desc->len < 98)
		return ERR(EPROTO, 5);
	// This number is relative to the function's base. Per-queue registers take it as it is, while
	// the context and prequeue writes use absolute_queue.
	xl->queue = get16(buffer + 30);
	xl->qset = get16(buffer + 96);
	// The queue indexes registers and fills 11 bits of the context
	// control word: one past that is no queue of this function.
	if (absolute_queue(xl) > QUEUE_MAX)
		return ERR(EPROTO, 3);
	desc = xl710_admin_next_descriptor(xl);
	desc->opcode = XL710_OP_PROMISC;
	put16(desc->params, 0x0017);
	put16(desc->params + 2, 0x0017);
	put16(desc->params + 4, static_cast<uint16_t>(xl->vsi));
	return xl710_admin_issue(xl);
}

} // namespace

// The admin queue.

xl710_admin_descriptor* xl710_admin_next_descriptor(xl710_adapter* xl) {
	// The slot is cleared but not reserved: until xl710_admin_issue moves the index, another call
	// returns the same slot and wipes what was filled in.
	xl710_admin_descriptor* desc = &xl->command.desc[xl->command.index % XL710_ADMIN_DESCS];
	memset(desc, 0, sizeof(*desc));
	return desc;
}

// Belongs to the slot of the descriptor being built, so it must be fetched before the command is
// issued.
uint8_t* xl710_admin_next_buffer(xl710_adapter* xl) {
	uint8_t* buffer = xl->command.buffer + (xl->command.index % XL710_ADMIN_DESCS) * XL710_ADMIN_BUFFER;
	memset(buffer, 0, XL710_ADMIN_BUFFER);
	return buffer;
}

// Posts the descriptor at the current index and waits for the device to mark it done. A timeout
// gives ETIMEDOUT, a reply with another cookie EPROTO, and a nonzero firmware result EIO.
int xl710_admin_issue(xl710_adapter* xl) {
	xl710_admin_queue* q = &xl->command;
	unsigned int slot = q->index % XL710_ADMIN_DESCS;
	xl710_admin_descriptor* desc = &q->desc[slot];
	// The address takes up the last 8 parameter bytes, so it is written only for commands that
	// declare a buffer.
	if (desc->flags & XL710_ADMIN_BUF)
		set_buffer_address(q, slot);
	// A nonzero cookie set by the caller is kept. The value is copied before posting, because the
	// device writes its reply over the descriptor.
	if (!desc->cookie)
		desc->cookie = q->index;
	uint32_t cookie = desc->cookie;
	// The index moves before the wait, so after a timeout the next command uses another slot than
	// the one still outstanding.
	q->index++;
	wmb();
	wr(xl, aq_reg(q, XL710_AQ_TAIL), q->index % XL710_ADMIN_DESCS);
	unsigned int i = 0;
	while (!(flags_of(desc) & XL710_ADMIN_DONE)) {
		if (++i > XL710_ADMIN_ATTEMPTS)
			return ERR(ETIMEDOUT, 1);
		timer_delay_ms(1);
	}
	// The cookie, result and parameters may be read only after the done flag has been seen.
	rmb();
	if (desc->cookie != cookie)
		return ERR(EPROTO, 1);
	if (desc->ret)
		return ERR(EIO, 2);
	return 0;
}

void xl710_admin_reenable(xl710_adapter* xl) {
	admin_enable(xl, &xl->event);
	admin_enable(xl, &xl->command);
	// The slots are prepared after admin_enable, which would have cleared them, and before
	// event_tail hands them to the device.
	for (unsigned int slot = 0; slot < XL710_ADMIN_DESCS; slot++)
		event_prepare(&xl->event, slot);
	event_tail(xl);
}

int xl710_admin_open(xl710_adapter* xl) {
	if (!admin_alloc(xl, &xl->event))
		return ERR(ENOMEM, 1);
	if (!admin_alloc(xl, &xl->command)) {
		admin_free(&xl->event);
		return ERR(ENOMEM, 2);
	}
	xl710_admin_reenable(xl);
	xl710_admin_descriptor* desc = xl710_admin_next_descriptor(xl);
	desc->opcode = XL710_OP_VERSION;
	int rc = xl710_admin_issue(xl);
	if (rc == 0 && get16(desc->params + 12) > 1)
		rc = ERR(ENOTSUP);
	if (rc == 0) {
		desc = xl710_admin_next_descriptor(xl);
		auto* name = reinterpret_cast<char*>(xl710_admin_next_buffer(xl));
		desc->opcode = XL710_OP_DRIVER;
		desc->flags = XL710_ADMIN_READ | XL710_ADMIN_BUF;
		desc->len = 32;
		desc->params[0] = product_major_version;
		desc->params[1] = product_minor_version;
		// Names longer than 31 characters are cut. The buffer was zeroed, so a shorter one is
		// padded with zeros to the 32 bytes sent.
		snprintf(name, 32, "%s", product_name);
		rc = xl710_admin_issue(xl);
	}
	// On failure both queues are stopped and freed here, so the caller must not call
	// xl710_admin_close as well.
	if (rc != 0) {
		admin_disable(xl);
		admin_free(&xl->command);
		admin_free(&xl->event);
	}
	return rc;
}

void xl710_admin_close(xl710_adapter* xl) {
	(void)simple_command(xl, XL710_OP_SHUTDOWN, 1);
	admin_disable(xl);
	admin_free(&xl->command);
	admin_free(&xl->event);
}

void xl710_admin_events_poll(net_device* netdev) {
	xl710_adapter* xl = priv_of(netdev);
	xl710_admin_queue* q = &xl->event;
	// At most one lap: a device that keeps marking slots done is not
	// followed for ever.
	for (unsigned int n = 0; n < XL710_ADMIN_DESCS; n++) {
		unsigned int slot = q->index % XL710_ADMIN_DESCS;
		xl710_admin_descriptor* desc = &q->desc[slot];
		if (!(flags_of(desc) & XL710_ADMIN_DONE))
			break;
		rmb();
		// The event only prompts a fresh query: xl710_link_check asks through the command queue
		// and waits for its reply inside this poll.
		if (desc->opcode == XL710_OP_LINK)
			xl710_link_check(netdev);
		else if (desc->opcode == XL710_OP_SEND_TO_VF && xl->vc_event)
			xl->vc_event(netdev, desc, q->buffer + slot * XL710_ADMIN_BUFFER);
		// The handler was given pointers into the queue, so the slot is recycled only after it
		// returns; the handler must not hold on to them.
		event_prepare(q, slot);
		q->index++;
		event_tail(xl);
	}
}

int xl710_link_check(net_device* netdev) {
	xl710_adapter* xl = priv_of(netdev);
	xl710_admin_descriptor* desc = xl710_admin_next_descriptor(xl);
	desc->opcode = XL710_OP_LINK;
	desc->params[0] = 3;
	// If the command fails, the link state last reported is left as it was.
	int rc = xl710_admin_issue(xl);
	if (rc != 0)
		return rc;
	if (desc->params[4] & 1)
		net_device_link_error(netdev, 0);
	else
		net_device_link_down(netdev);
	return 0;
}

// The dummy MSI-X vector: its message lands in a word of the adapter.

int xl710_msix_open(xl710_adapter* xl, pci_device* pci) {
	int rc = dma_map_region(xl->dma, &xl->msix_map, &xl->msix_word, sizeof(xl->msix_word), DMA_RX);
	if (rc != 0)
		return rc;
	rc = msix_table_open(pci, &xl->msix);
	if (rc != 0) {
		dma_unmap_region(&xl->msix_map);
		return rc;
	}
	// The vector gets its address before it is unmasked, so no message can go out to an unset one.
	msix_vector_program(&xl->msix, 0, dma_address(&xl->msix_map, &xl->msix_word), 0);
	msix_vector_mask(&xl->msix, 0, 0);
	return 0;
}

void xl710_msix_close(xl710_adapter* xl, pci_device* pci) {
	// Masked first, so that the device sends no message to the word once its mapping is gone.
	msix_vector_mask(&xl->msix, 0, 1);
	msix_table_close(pci, &xl->msix);
	dma_unmap_region(&xl->msix_map);
}

// Rings.

int xl710_ring_alloc(xl710_adapter* xl, xl710_ring* ring) {
	void* area = dma_buffer_alloc(xl->dma, &ring->map, ring->len, 256);
	if (!area)
		return ERR(ENOMEM, 3);
	memset(area, 0, ring->len);
	ring->desc = area;
	wr(xl, ring->tail, 0);
	// The counters run on without being reduced, so prod - cons is the number of descriptors
	// outstanding, even after unsigned wrap-around.
	ring->prod = 0;
	ring->cons = 0;
	return 0;
}

void xl710_ring_free(xl710_ring* ring) {
	if (!ring->desc)
		return;
	dma_buffer_free(&ring->map, ring->desc, ring->len);
	// xl710_poll_rings takes a null descriptor pointer to mean that the ring is not there, and a
	// second free returns at once.
	ring->desc = nullptr;
}

// The packet limit plus 18 bytes, rounded up to a multiple of 256: 1514 gives 1536, and 1519 gives
// 1792.
size_t xl710_frame_size(const net_device* netdev) { return (netdev->max_pkt_len + 0x111) & ~size_t{0xff}; }

void xl710_rx_refill(xl710_adapter* xl) {
	xl710_ring* ring = &xl->rx;
	auto* descs = static_cast<xl710_rx_descriptor*>(ring->desc);
	unsigned int posted = 0;
	// Tops the ring up to XL710_RX_FILL outstanding buffers. A failed allocation just ends the
	// loop, and the next poll tries again.
	while (ring->prod - ring->cons < XL710_RX_FILL) {
		io_buffer* iobuf = io_buffer_alloc_rx(xl->frame_size, xl->dma);
		if (!iobuf)
			break;
		unsigned int slot = ring->prod++ % XL710_RX_DESCS;
		descs[slot].read.address = dma_address(&iobuf->map, iobuf->data);
		descs[slot].read.zero = 0;
		xl->rx_iobuf[slot] = iobuf;
		posted++;
	}
	if (posted) {
		// The descriptors must be in memory before the tail covers them. One tail write serves the
		// whole batch.
		wmb();
		wr(xl, ring->tail, ring->prod % XL710_RX_DESCS);
	}
}

// Call only once the receive queue has stopped. The ring counters are left alone; xl710_ring_alloc
// resets them.
void xl710_rx_discard(xl710_adapter* xl) {
	for (auto& iobuf : xl->rx_iobuf) {
		if (iobuf)
			io_buffer_free_rx(iobuf);
		iobuf = nullptr;
	}
}

int xl710_ring_transmit(net_device* netdev, io_buffer* iobuf) {
	xl710_adapter* xl = priv_of(netdev);
	xl710_ring* ring = &xl->tx;
	if (ring->prod - ring->cons > XL710_TX_FILL)
		return ERR(ENOBUFS);
	auto* desc = &static_cast<xl710_tx_descriptor*>(ring->desc)[ring->prod++ % XL710_TX_DESCS];
	desc->address = dma_address(&iobuf->map, iobuf->data);
	desc->command = XL710_TX_DATA;
	desc->length = static_cast<uint32_t>(io_buffer_length(iobuf) << 2);
	// The device may fetch the descriptor as soon as the tail moves, so its fields must be visible
	// first.
	wmb();
	wr(xl, ring->tail, ring->prod % XL710_TX_DESCS);
	return 0;
}

void xl710_poll_rings(net_device* netdev) {
	xl710_adapter* xl = priv_of(netdev);
	if (!xl->tx.desc || !xl->rx.desc)
		return;
	xl710_ring* tx = &xl->tx;
	auto* tx_descs = static_cast<volatile xl710_tx_descriptor*>(tx->desc);
	// Completions are taken in order and stop at the first descriptor not yet done. Each packet
	// uses one descriptor, so each step completes the oldest packet.
	while (tx->cons != tx->prod && (tx_descs[tx->cons % XL710_TX_DESCS].command & XL710_TX_DONE)) {
		rmb();
		net_device_transmit_complete_next(netdev, 0);
		tx->cons++;
	}
	xl710_ring* rx = &xl->rx;
	auto* rx_descs = static_cast<volatile xl710_rx_descriptor*>(rx->desc);
	while (rx->cons != rx->prod) {
		unsigned int slot = rx->cons % XL710_RX_DESCS;
		uint32_t status = rx_descs[slot].wb.status;
		if (!(status & XL710_RX_DONE))
			break;
		rmb();
		// The slot is consumed before any check, so a bad frame is not met again on the next poll.
		rx->cons++;
		io_buffer* iobuf = xl->rx_iobuf[slot];
		// The buffer now belongs to this loop, which hands it to the network stack on every path;
		// left in the array, it would be freed again by a discard.
		xl->rx_iobuf[slot] = nullptr;
		if (!iobuf)
			continue;
		// At least an Ethernet header and at most what the buffer holds.
		size_t len = (rx_descs[slot].wb.length >> 6) & 0x3fff;
		// The length field sits 6 bits up, so 0x0f00 means 60 bytes. Both bounds are checked
		// before io_buffer_put extends the buffer by a number the device supplied.
		if (len < ETH_HLEN || len > xl->frame_size) {
			xl->rx_bad_length++;
			net_device_receive_failed(netdev, iobuf, ERR(EINVAL));
			continue;
		}
		io_buffer_put(iobuf, len);
		unsigned int tag = (status & XL710_RX_TAGGED) ? (rx_descs[slot].wb.tag & 0xfff) : 0;
		if (status & XL710_RX_ERROR)
			vlan_receive_failed(netdev, tag, iobuf, ERR(EIO, 3));
		else
			vlan_receive(netdev, tag, iobuf);
	}
	xl710_admin_events_poll(netdev);
	// Runs after the receive loop, so slots emptied above are posted again in the same poll.
	xl710_rx_refill(xl);
	wr(xl, xl->intr, 1);
}

void xl710_release(pci_device* pci, net_device* netdev) {
	xl710_adapter* xl = priv_of(netdev);
	if (xl->regs)
		pci_platform_iounmap(const_cast<uint8_t*>(xl->regs));
	// The adapter lives in the net device's private area, so it is finished with before the
	// reference is dropped below.
	xl->regs = nullptr;
	pci_set_drvdata(pci, nullptr);
	// Anyone still holding a reference now reaches the null operations instead of this driver.
	netdev_init(netdev, &null_net_device_operations);
	netdev_put(netdev);
}

// The physical function.

int xl710_probe(pci_device* pci) {
	net_device* netdev = ethernet_device_alloc(sizeof(xl710_adapter));
	if (!netdev)
		return ERR(ENOMEM, 4);
	netdev_init(netdev, &xl710_operations);
	pci_set_drvdata(pci, netdev);
	netdev->dev = &pci->dev;
	xl710_adapter* xl = priv_of(netdev);
	// Null pointers and cleared kept marks are relied on later: they tell the free routines and
	// the first open that there is nothing to release.
	memset(xl, 0, sizeof(*xl));
	xl->intr = PF_INTR0;
	xl->command.base = PF_COMMAND_AQ;
	xl->event.base = PF_EVENT_AQ;
	for (unsigned int i = 0; i < XL710_AQ_REGS; i++)
		xl->command.regs[i] = xl->event.regs[i] = PF_AQ_OFFSETS[i];
	xl->tx.len = xl->rx.len = XL710_RING_LEN;
	xl->tx.context = tx_context;
	xl->rx.context = rx_context;

	pci_enable_device(pci);
	xl->regs = pci->membase
		? static_cast<volatile uint8_t*>(pci_platform_ioremap(pci, pci->membase, XL710_BAR_SIZE))
		: nullptr;
	if (!xl->regs) {
		xl710_release(pci, netdev);
		return ERR(ENODEV);
	}
	xl->dma = &pci->dma;
	dma_set_address_mask(xl->dma, ~uint64_t{0});
	netdev->dma = &pci->dma;
	pf_reset(xl);
	xl->pf = rd(xl, PF_FUNCTION) & 0x3;
	xl->port = rd(xl, PF_PORT) & 0x3;
	xl->base = rd(xl, PF_QUEUES) & 0x7ff;

	int rc = 0;
	uint32_t low = rd(xl, PF_PERM_LOW), high = rd(xl, PF_PERM_HIGH);
	// The lowest byte comes first: 0x33221100 gives an address starting 00:11:22:33.
	for (unsigned int i = 0; i < 4; i++)
		netdev->hw_addr[i] = static_cast<uint8_t>(low >> (8 * i));
	netdev->hw_addr[4] = static_cast<uint8_t>(high);
	netdev->hw_addr[5] = static_cast<uint8_t>(high >> 8);
	bool zero = true;
	for (unsigned int i = 0; i < ETH_ALEN; i++)
		zero = zero && !netdev->hw_addr[i];
	// An all-zero address, or one with the group bit set in its first byte, cannot name a station.
	if (zero || (netdev->hw_addr[0] & 1))
		rc = ERR(ENOENT, 1);
	// The largest frame less its CRC; a value too small for an Ethernet
	// frame (which would wrap) leaves the Ethernet default.
	else if ((rd(xl, PF_MAC_HIGH) >> 16) >= ETH_FRAME_LEN + 4)
		netdev->max_pkt_len = (rd(xl, PF_MAC_HIGH) >> 16) - 4;
	// These record which parts were opened, so that the shared failure path closes just those.
	// Every step below is skipped once rc is set.
	bool msix = false, admin = false;
	if (rc == 0)
		msix = (rc = xl710_msix_open(xl, pci)) == 0;
	if (rc == 0)
		admin = (rc = xl710_admin_open(xl)) == 0;
	if (rc == 0 && (rd(xl, PF_LAN_RX) & 1))
		rc = simple_command(xl, XL710_OP_CLEAR_PXE, 2);
	if (rc == 0)
		rc = find_vsi(xl);
	if (rc == 0)
		rc = setup_vsi(xl);
	if (rc == 0) {
		uint32_t q = xl->queue;
		xl->tx.enable = PF_TX_ENABLE + 4 * q;
		xl->tx.tail = PF_TX_TAIL + 4 * q;
		xl->rx.enable = PF_RX_ENABLE + 4 * q;
		xl->rx.tail = PF_RX_TAIL + 4 * q;
		wr(xl, PF_TX_INTR + 4 * q, 0x47ff0000);
		wr(xl, PF_RX_INTR + 4 * q, 0x48000000 | q << 16);
		wr(xl, PF_INTR0_LIST, q);
		wr(xl, PF_INTR0_CAUSE, 0x40000000);
		// Registered last, because open needs the ring offsets and the queue number set above.
		rc = net_device_register(netdev);
	}
	if (rc != 0) {
		if (admin)
			xl710_admin_close(xl);
		if (msix)
			xl710_msix_close(xl, pci);
		pf_reset(xl);
		xl710_release(pci, netdev);
		return rc;
	}
	xl710_link_check(netdev);
	return 0;
}

void xl710_remove(pci_device* pci) {
	auto* netdev = static_cast<net_device*>(pci_get_drvdata(pci));
	xl710_adapter* xl = priv_of(netdev);
	// The interface goes before the admin queue, because opening it and checking its link both
	// issue commands.
	net_device_unregister(netdev);
	xl710_admin_close(xl);
	xl710_msix_close(xl, pci);
	// The reset comes before release_kept, which gives a queue that would not stop earlier one
	// more chance to read stopped.
	pf_reset(xl);
	// A queue that never stopped keeps its memory for good.
	if (!release_kept(xl)) {
		// Only the pointers are dropped; the memory is not freed, as the device might still write
		// to it. A ring that did stop has been freed already and has a null pointer here.
		xl->tx.desc = xl->rx.desc = nullptr;
		for (auto& iobuf : xl->rx_iobuf)
			iobuf = nullptr;
	}
	xl710_release(pci, netdev);
}

namespace {

constinit const pci_device_id xl710_ids[] = {
	PCI_ROM(0x8086, 0x1572, "x710-sfp", "X710 10GbE SFP+", 0),
	PCI_ROM(0x8086, 0x1574, "xl710-qemu", "Virtual XL710", 0),
	PCI_ROM(0x8086, 0x1580, "xl710-kx-b", "XL710 40GbE backplane", 0),
	PCI_ROM(0x8086, 0x1581, "xl710-kx-c", "XL710 10GbE backplane", 0),
	PCI_ROM(0x8086, 0x1583, "xl710-qda2", "XL710 40GbE QSFP+", 0),
	PCI_ROM(0x8086, 0x1584, "xl710-qda1", "XL710 40GbE QSFP+", 0),
	PCI_ROM(0x8086, 0x1585, "x710-qsfp", "X710 10GbE QSFP+", 0),
	PCI_ROM(0x8086, 0x1586, "x710-10gt", "X710 10GBASE-T", 0),
	PCI_ROM(0x8086, 0x1587, "x710-kr2", "XL710 20GbE backplane", 0),
	PCI_ROM(0x8086, 0x1588, "x710-kr2-a", "XL710 20GbE backplane", 0),
	PCI_ROM(0x8086, 0x1589, "x710-10gt4", "X710 10GBASE-T4", 0),
	PCI_ROM(0x8086, 0x158a, "xxv710", "XXV710 25GbE backplane", 0),
	PCI_ROM(0x8086, 0x158b, "xxv710-sfp28", "XXV710 25GbE SFP28", 0),
	PCI_ROM(0x8086, 0x37ce, "x722-kx", "X722 10GbE backplane", 0),
	PCI_ROM(0x8086, 0x37cf, "x722-qsfp", "X722 10GbE QSFP+", 0),
	PCI_ROM(0x8086, 0x37d0, "x722-sfp", "X722 10GbE SFP+", 0),
	PCI_ROM(0x8086, 0x37d1, "x722-1gt", "X722 1GbE", 0),
	PCI_ROM(0x8086, 0x37d2, "x722-10gt", "X722 10GBASE-T", 0),
	PCI_ROM(0x8086, 0x37d3, "x722-sfp-i", "X722 10GbE SFP+", 0),
};

} // namespace

TABLE_ENTRY(pci_drivers, PCI_DRIVER_KEY_NORMAL) pci_driver xl710_driver = {
	xl710_ids, sizeof(xl710_ids) / sizeof(xl710_ids[0]), 0, 0, xl710_probe, xl710_remove,
};

} // namespace nimb
