// The 82576/I350 virtual-function driver (see the header).  Rings and
// receive buffers are reached by the device through the DMA API (rings
// from `dma_buffer_alloc`, receive buffers mapped one by one), and the
// network device carries the PCI function's DMA device, so the core maps
// the frames sent.  The mailbox's clear-on-read bits are kept in a sticky
// copy: a test of a bit consumes it from there.
#include "drivers/net/igbvf/igbvf.h"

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

// Runs a virtual network function whose MAC belongs to a physical function, so resets and address
// changes are messages sent and answered through the mailbox code at the top. Probe maps the
// registers, installs the operation tables, settles an address and registers the device. Open then
// resets the function, builds both rings and hands receive buffers over, after which poll
// completes sent frames, delivers received ones and refills the empty slots. Ring memory may be
// freed only when both queues read as stopped after a reset; otherwise `stuck` holds it back until
// a later open or the removal tries again.
FILE_NUMBER(FILENO_igbvf);

namespace {

// With `RESET_POLL_US` this bounds the wait in `igbvf_hw_reset` to 200 polls 5 us apart, about 1
// ms.
constexpr unsigned int RESET_POLLS = 200;
constexpr unsigned int RESET_POLL_US = 5;
constexpr unsigned int QUEUE_STOP_MS = 10;
// An Ethernet header is 14 bytes, so `reap` treats a shorter received length as bad.
constexpr size_t MIN_RX_LENGTH = 14;

// The hardware layer's two failures; the driver only tests for non-zero.
int mbx_error() { return ERR(ETIMEDOUT, 1); }
int mac_init_error() { return ERR(EIO, 2); }

igbvf_private* priv_of(net_device* netdev) { return static_cast<igbvf_private*>(netdev->priv); }

uint32_t reg(const igbvf_hw_layer* hw, uint32_t offset) { return readl(hw->regs + offset); }
void set_reg(igbvf_hw_layer* hw, uint32_t offset, uint32_t value) { writel(value, hw->regs + offset); }

// The device writes descriptors by DMA behind the compiler's back. The volatile access forces a
// real load each time, where a plain read could be reused from an earlier one.
uint32_t volatile_word(const uint32_t& word) { return reinterpret_cast<const volatile uint32_t&>(word); }

// Rejects group addresses (lowest bit of the first byte set, which includes broadcast) and the
// all-zero address.
bool valid_unicast(const uint8_t* address) {
	if (address[0] & 0x01)
		return false;
	for (unsigned int i = 0; i < 6; i++) {
		if (address[i])
			return true;
	}
	return false;
}

// Mailbox primitives.

uint32_t mbx_control(igbvf_hw_layer* hw) {
	// Reading this register clears the bits of `IGBVF_MBX_READ_CLEARS` in the device, so they are
	// saved before anything else looks at the value. If a test for PFACK reads 0x30, for example,
	// PFSTS (0x10) stays in `sticky` and a later test for a message still finds it.
	uint32_t value = reg(hw, IGBVF_MAILBOX);
	hw->sticky |= value & IGBVF_MBX_READ_CLEARS;
	return value | hw->sticky;
}

int mbx_check_bits(igbvf_hw_layer* hw, uint32_t bits) {
	uint32_t value = mbx_control(hw);
	// Only the tested bits are dropped, whether or not they were set; other saved events wait for
	// their own test.
	hw->sticky &= ~bits;
	return (value & bits) ? 0 : mbx_error();
}

int mbx_check_for_msg(igbvf_hw_layer* hw) {
	int rc = mbx_check_bits(hw, IGBVF_MBX_PFSTS);
	if (rc == 0)
		hw->stats.reqs++;
	return rc;
}

int mbx_check_for_ack(igbvf_hw_layer* hw) {
	int rc = mbx_check_bits(hw, IGBVF_MBX_PFACK);
	if (rc == 0)
		hw->stats.acks++;
	return rc;
}

int mbx_check_for_rst(igbvf_hw_layer* hw) {
	int rc = mbx_check_bits(hw, IGBVF_MBX_RSTI | IGBVF_MBX_RSTD);
	if (rc == 0)
		hw->stats.rsts++;
	return rc;
}

// Claims the mailbox buffer with a single try. The claim holds only if VFU reads back set, and the
// read goes through `mbx_control` so that event bits cleared by it are not lost.
int mbx_obtain(igbvf_hw_layer* hw) {
	set_reg(hw, IGBVF_MAILBOX, IGBVF_MBX_VFU);
	return (mbx_control(hw) & IGBVF_MBX_VFU) ? 0 : mbx_error();
}

// Sends one message without waiting for the answer; `mbx_write_posted` adds the wait. The buffer
// must be claimed before its words are touched, and sizes beyond the 16 words are cut. Once it is
// claimed, the two checks throw away old message and acknowledge bits, so that an acknowledgement
// seen later belongs to this message.
int mbx_write(igbvf_hw_layer* hw, const uint32_t* msg, unsigned int size) {
	if (size > hw->size)
		size = hw->size;
	int rc = mbx_obtain(hw);
	if (rc != 0)
		return rc;
	(void)hw->mbx.check_for_msg(hw);
	(void)hw->mbx.check_for_ack(hw);
	for (unsigned int i = 0; i < size; i++)
		set_reg(hw, IGBVF_VMBMEM + 4 * i, msg[i]);
	hw->stats.msgs_tx++;
	// REQ is written without VFU, so the same write that signals the physical function also lets
	// go of the buffer. It has to follow the message words.
	set_reg(hw, IGBVF_MAILBOX, IGBVF_MBX_REQ);
	return 0;
}

int mbx_read(igbvf_hw_layer* hw, uint32_t* msg, unsigned int size) {
	if (size > hw->size)
		size = hw->size;
	int rc = mbx_obtain(hw);
	if (rc != 0)
		return rc;
	for (unsigned int i = 0; i < size; i++)
		msg[i] = reg(hw, IGBVF_VMBMEM + 4 * i);
	// Tells the physical function that the message was taken and releases the buffer, so the words
	// must be copied out before this.
	set_reg(hw, IGBVF_MAILBOX, IGBVF_MBX_ACK);
	hw->stats.msgs_rx++;
	return 0;
}

// Up to `timeout` tests of the check, 500 us apart; when they run out the
// mailbox is given up until the next reset.
int mbx_poll(igbvf_hw_layer* hw, int (*check)(igbvf_hw_layer*)) {
	if (!hw->timeout)
		return mbx_error();
	// The first test comes without a delay. With the 2000 attempts and 500 us set by this driver,
	// a silent physical function costs about one second, once: `timeout` then becomes 0 and later
	// posted calls fail at once.
	for (uint32_t attempts = hw->timeout; check(hw) != 0;) {
		if (--attempts == 0) {
			hw->timeout = 0;
			return mbx_error();
		}
		timer_delay_us(hw->delay_us);
	}
	return 0;
}

int mbx_write_posted(igbvf_hw_layer* hw, const uint32_t* msg, unsigned int size) {
	// Tested before writing as well, so that a mailbox already given up is not sent a message
	// nobody waits for.
	if (!hw->timeout)
		return mbx_error();
	int rc = hw->mbx.write(hw, msg, size);
	if (rc != 0)
		return rc;
	return mbx_poll(hw, hw->mbx.check_for_ack);
}

int mbx_read_posted(igbvf_hw_layer* hw, uint32_t* msg, unsigned int size) {
	int rc = mbx_poll(hw, hw->mbx.check_for_msg);
	if (rc != 0)
		return rc;
	return hw->mbx.read(hw, msg, size);
}

// Leaves `timeout` at 0, so posted operations fail until `igbvf_hw_reset` has set it.
int mbx_init_params(igbvf_hw_layer* hw) {
	hw->stats = {};
	hw->timeout = 0;
	hw->delay_us = IGBVF_MBX_DELAY_US;
	hw->size = IGBVF_MBX_WORDS;
	return 0;
}

constinit const igbvf_mbx_operations igbvf_mbx_ops = {
	mbx_init_params, mbx_read, mbx_write, mbx_read_posted, mbx_write_posted,
	mbx_check_for_msg, mbx_check_for_ack, mbx_check_for_rst,
};

// MAC operations.

int mac_init_params(igbvf_hw_layer*) { return 0; }

// Packs the six bytes into two words, lowest byte first, with the last two bytes zero. The address
// 02:11:22:33:44:55 becomes 0x33221102 and 0x00005544. The top byte is cast before its shift
// because a shift by 24 could overflow a signed int.
void pack_address(uint32_t* words, const uint8_t* address) {
	uint8_t bytes[8] = {};
	memcpy(bytes, address, 6);
	for (unsigned int i = 0; i < 2; i++)
		words[i] = static_cast<uint32_t>(bytes[4 * i] | bytes[4 * i + 1] << 8 | bytes[4 * i + 2] << 16 |
						 static_cast<uint32_t>(bytes[4 * i + 3]) << 24);
}

void unpack_address(uint8_t* address, const uint32_t* words) {
	for (unsigned int i = 0; i < 6; i++)
		address[i] = static_cast<uint8_t>(words[i / 4] >> (8 * (i % 4)));
}

// Asks the physical function to filter on this address. The request and the answer share `msg`, so
// word 0 holds the answer once the read succeeds.
void mac_set_rar(igbvf_hw_layer* hw, const uint8_t* address) {
	uint32_t msg[3] = { IGBVF_MSG_SET_MAC, 0, 0 };
	pack_address(&msg[1], address);
	if (hw->mbx.write_posted(hw, msg, 3) != 0)
		return;
	if (hw->mbx.read_posted(hw, msg, 3) != 0)
		return;
	// CTS may accompany any answer and is masked out before comparing. A refusal puts the
	// permanent address back in `hw->addr`, which `driver_reset` then copies to the network
	// device. On a mailbox failure the address stays as it was.
	if ((msg[0] & ~IGBVF_MSG_CTS) == (IGBVF_MSG_SET_MAC | IGBVF_MSG_NACK))
		memcpy(hw->addr, hw->perm_addr, 6);
}

int mac_read_mac_addr(igbvf_hw_layer* hw) {
	memcpy(hw->addr, hw->perm_addr, 6);
	return 0;
}

constinit const igbvf_mac_operations igbvf_mac_ops = {
	mac_init_params, igbvf_hw_reset, igbvf_hw_init, mac_set_rar, mac_read_mac_addr,
};

// The network driver.

// A reset of the function and the physical function's answers; the new
// address becomes the device's when it is a usable one.
void driver_reset(igbvf_private* p) {
	(void)p->hw.mac.reset(&p->hw);
	(void)p->hw.mac.init(&p->hw);
	if (valid_unicast(p->hw.addr))
		memcpy(p->netdev->hw_addr, p->hw.addr, 6);
}

// After a reset of the function: neither queue runs any more.
bool queues_stopped(igbvf_private* p) {
	return !(reg(&p->hw, IGBVF_RXQ + IGBVF_Q_DCTL) & IGBVF_DCTL_ENABLE) &&
	       !(reg(&p->hw, IGBVF_TXQ + IGBVF_Q_DCTL) & IGBVF_DCTL_ENABLE);
}

// Head and tail both at 0 make the ring empty, so the device has no descriptor to fetch until a
// tail is written. The 64-bit ring address goes in as two halves.
void set_queue(igbvf_private* p, uint32_t block, uint64_t base) {
	set_reg(&p->hw, block + IGBVF_Q_BAL, static_cast<uint32_t>(base));
	set_reg(&p->hw, block + IGBVF_Q_BAH, static_cast<uint32_t>(base >> 32));
	set_reg(&p->hw, block + IGBVF_Q_LEN, IGBVF_RING_BYTES);
	set_reg(&p->hw, block + IGBVF_Q_HEAD, 0);
	set_reg(&p->hw, block + IGBVF_Q_TAIL, 0);
}

void describe_rx(igbvf_private* p, unsigned int slot, io_buffer* iobuf) {
	igbvf_desc* desc = &p->rx_ring[slot];
	desc->address = dma_address(&iobuf->map, iobuf->data);
	// In the written-back form this word carries the done bit, so it must be zero or the slot
	// would look received before the device has used it.
	desc->word2 = 0;
	desc->word3 = 0;
	p->rx_buf[slot] = iobuf;
}

// May be called with no ring allocated, as on the failure path of open.
void free_tx_ring(igbvf_private* p) {
	if (p->tx_ring)
		dma_buffer_free(&p->tx_map, p->tx_ring, IGBVF_RING_BYTES);
	p->tx_ring = nullptr;
	// The frames still here are the core's: it cancels them after close.
	for (auto& iobuf : p->tx_buf)
		iobuf = nullptr;
}

void free_rx_ring(igbvf_private* p) {
	if (p->rx_ring)
		dma_buffer_free(&p->rx_map, p->rx_ring, IGBVF_RING_BYTES);
	p->rx_ring = nullptr;
	for (auto& iobuf : p->rx_buf) {
		// Slots can be empty after a partial fill in open or a failed refill.
		if (iobuf)
			io_buffer_free_rx(iobuf);
		iobuf = nullptr;
	}
}

// Rings kept by a close whose reset did not stop the queues go once a
// reset does.
bool release_stuck(igbvf_private* p) {
	// Returns true when nothing is held back or the held memory could be freed. On false the rings
	// must be left alone, since the device may still write to them.
	if (!p->stuck)
		return true;
	driver_reset(p);
	if (!queues_stopped(p))
		return false;
	p->stuck = false;
	free_tx_ring(p);
	free_rx_ring(p);
	return true;
}

int igbvf_open(net_device* netdev) {
	igbvf_private* p = priv_of(netdev);
	igbvf_hw_layer* hw = &p->hw;
	if (!release_stuck(p))
		return ERR(EBUSY);
	// Must precede the reset: `driver_reset` ends by requesting the address in `hw->addr`.
	memcpy(hw->addr, netdev->ll_addr, 6);
	driver_reset(p);

	p->tx_ring = static_cast<igbvf_desc*>(dma_buffer_alloc(p->dma, &p->tx_map, IGBVF_RING_BYTES, 128));
	if (!p->tx_ring) {
		driver_reset(p);
		return ERR(ENOMEM, 1);
	}
	memset(p->tx_ring, 0, IGBVF_RING_BYTES);
	uint32_t tctl = reg(hw, IGBVF_TCTL);
	// Transmission is turned off, and given time to stop, before the ring registers change. The
	// value read beforehand is kept for the final TCTL write.
	set_reg(hw, IGBVF_TCTL, tctl & ~IGBVF_TCTL_EN);
	timer_delay_ms(QUEUE_STOP_MS);
	set_queue(p, IGBVF_TXQ, dma_address(&p->tx_map, p->tx_ring));
	p->tx_head = p->tx_tail = p->tx_fill = 0;
	for (int i = 0; i < 2; i++)
		set_reg(hw, IGBVF_TXQ + IGBVF_Q_DCTL, reg(hw, IGBVF_TXQ + IGBVF_Q_DCTL) | IGBVF_DCTL_ENABLE);
	p->tx_cmd = IGBVF_TX_CMD;
	set_reg(hw, IGBVF_TCTL, (reg(hw, IGBVF_TCTL) & ~0x003ff000u) | 63u << 12);
	// Built from the saved value; 0x010000fa includes `IGBVF_TCTL_EN`, so transmission is enabled
	// again here, after the ring is in place.
	set_reg(hw, IGBVF_TCTL, (tctl & ~0x00000ff0u) | 0x010000fa);
	(void)reg(hw, IGBVF_STATUS);
	set_reg(hw, IGBVF_RXQ + IGBVF_Q_SRRCTL, IGBVF_SRRCTL_OPEN);

	p->rx_ring = static_cast<igbvf_desc*>(dma_buffer_alloc(p->dma, &p->rx_map, IGBVF_RING_BYTES, 128));
	if (!p->rx_ring)
		goto no_memory;
	memset(p->rx_ring, 0, IGBVF_RING_BYTES);
	for (unsigned int i = 0; i < IGBVF_RING; i++) {
		io_buffer* iobuf = io_buffer_alloc_rx(IGBVF_RX_BUFFER, p->dma);
		if (!iobuf)
			goto no_memory;
		describe_rx(p, i, iobuf);
	}
	{
		// The braces keep these variables out of the scope that the `goto` above jumps into, since
		// C++ forbids jumping past their initialisation.
		uint32_t rxdctl = reg(hw, IGBVF_RXQ + IGBVF_Q_DCTL);
		set_reg(hw, IGBVF_RXQ + IGBVF_Q_DCTL, rxdctl & ~IGBVF_DCTL_ENABLE);
		timer_delay_ms(QUEUE_STOP_MS);
		set_queue(p, IGBVF_RXQ, dma_address(&p->rx_map, p->rx_ring));
		p->rx_index = 0;
		// Tells the physical function the largest frame to let through, 1540 bytes. The result is
		// ignored and the answer is not read; a message bit it leaves behind is discarded by the
		// next `mbx_write`.
		uint32_t lpe[2] = { IGBVF_MSG_SET_LPE, p->max_frame };
		(void)hw->mbx.write_posted(hw, lpe, 2);
		// The descriptors must be in memory before the queue is enabled and the tail lets the
		// device fetch them.
		wmb();
		set_reg(hw, IGBVF_RXQ + IGBVF_Q_DCTL, (rxdctl & 0xfff00000u) | IGBVF_RXDCTL_OPEN);
		// The device owns the descriptors from its head up to the one
		// before the tail: seven of them, the eighth is the slot the
		// refill writes to the tail first.
		set_reg(hw, IGBVF_RXQ + IGBVF_Q_TAIL, IGBVF_RING - 1);
	}
	return 0;

no_memory:
	// The receive queue was never given these: the transmit queue
	// holds nothing yet, and the reset stops it.
	driver_reset(p);
	free_tx_ring(p);
	free_rx_ring(p);
	return ERR(ENOMEM, 2);
}

void igbvf_close(net_device* netdev) {
	igbvf_private* p = priv_of(netdev);
	igbvf_hw_layer* hw = &p->hw;
	// Without a ring there is nothing to close, and a stuck device has been through this already.
	if (!p->tx_ring || p->stuck)
		return;
	// Interrupts are masked before the queues are taken down; the read that follows clears causes
	// already pending.
	set_reg(hw, IGBVF_EIMC, 0xffffffff);
	(void)reg(hw, IGBVF_EICR);
	set_reg(hw, IGBVF_RXQ + IGBVF_Q_DCTL, reg(hw, IGBVF_RXQ + IGBVF_Q_DCTL) & ~IGBVF_DCTL_ENABLE);
	timer_delay_ms(QUEUE_STOP_MS);
	driver_reset(p);
	if (!queues_stopped(p)) {
		p->stuck = true;
		// The core cancels the frames in flight; the rings stay.
		for (auto& iobuf : p->tx_buf)
			iobuf = nullptr;
		return;
	}
	free_tx_ring(p);
	free_rx_ring(p);
}

int igbvf_transmit(net_device* netdev, io_buffer* iobuf) {
	igbvf_private* p = priv_of(netdev);
	// Seven at most: an eighth would move the tail onto the head, which
	// the device reads as an empty ring.
	if (p->tx_fill >= IGBVF_RING - 1)
		return ERR(ENOBUFS);
	uint32_t length = static_cast<uint32_t>(io_buffer_length(iobuf));
	unsigned int slot = p->tx_tail;
	igbvf_desc* desc = &p->tx_ring[slot];
	p->tx_buf[slot] = iobuf;
	desc->address = dma_address(&iobuf->map, iobuf->data);
	// The length takes the low 16 bits, which the command leaves zero. For a 60-byte frame word2
	// is 0x2b30003c and word3 is 60 << 14, or 0x000f0000. The done bit of word3 is thus clear
	// until the device writes the descriptor back.
	desc->word2 = p->tx_cmd | length;
	desc->word3 = length << 14;
	// The descriptor must be complete in memory before the tail write below hands it to the
	// device.
	wmb();
	// The mask wraps slot 7 to 0, which works because the ring size is a power of two.
	p->tx_tail = (p->tx_tail + 1) & (IGBVF_RING - 1);
	p->tx_fill++;
	set_reg(&p->hw, IGBVF_TXQ + IGBVF_Q_TAIL, p->tx_tail);
	(void)reg(&p->hw, IGBVF_STATUS);
	return 0;
}

// Gives buffers to empty slots in ring order, starting at the next slot to be received. After slot
// 0 is reaped from a full ring, `rx_index` is 1, slots 1 to 7 are skipped, slot 0 is filled and
// the tail moves to 0, so the device owns 1 to 7. A failed allocation ends the pass.
void refill(igbvf_private* p) {
	for (unsigned int i = 0; i < IGBVF_RING; i++) {
		unsigned int slot = (p->rx_index + i) & (IGBVF_RING - 1);
		if ((volatile_word(p->rx_ring[slot].word2) & IGBVF_DD) || p->rx_buf[slot])
			continue;
		io_buffer* iobuf = io_buffer_alloc_rx(IGBVF_RX_BUFFER, p->dma);
		if (!iobuf)
			return;
		describe_rx(p, slot, iobuf);
		wmb();
		set_reg(&p->hw, IGBVF_RXQ + IGBVF_Q_TAIL, slot);
	}
}

void reap(igbvf_private* p) {
	net_device* netdev = p->netdev;
	// `tx_fill` tells a full ring from an empty one and keeps the loop off slots that hold no
	// frame. Completions are taken in order and stop at the first one not done.
	while (p->tx_fill && (volatile_word(p->tx_ring[p->tx_head].word3) & IGBVF_DD)) {
		io_buffer* iobuf = p->tx_buf[p->tx_head];
		p->tx_buf[p->tx_head] = nullptr;
		p->tx_fill--;
		// Wipes the done bit, and the slot is fully released before the core is told, so a new
		// transmit would find consistent indices.
		memset(&p->tx_ring[p->tx_head], 0, sizeof(igbvf_desc));
		p->tx_head = (p->tx_head + 1) & (IGBVF_RING - 1);
		net_device_transmit_complete(netdev, iobuf, 0);
	}
	for (;;) {
		igbvf_desc* desc = &p->rx_ring[p->rx_index];
		uint32_t status = volatile_word(desc->word2);
		if (!(status & IGBVF_DD))
			break;
		io_buffer* iobuf = p->rx_buf[p->rx_index];
		if (!iobuf) {
			// Written back where no buffer was given: cleared, so the
			// refill below gives it one.
			p->rx_stray++;
			memset(desc, 0, sizeof(*desc));
			break;
		}
		// The length may be read only after the done bit has been seen; otherwise a value from
		// before the write-back could be used.
		rmb();
		size_t length = volatile_word(desc->word3) & 0xffff;
		// The buffer leaves the ring and the index moves on before the core gets it, so that each
		// buffer has one owner. `status` and `length` were copied because the descriptor is wiped.
		p->rx_buf[p->rx_index] = nullptr;
		memset(desc, 0, sizeof(*desc));
		p->rx_index = (p->rx_index + 1) & (IGBVF_RING - 1);
		// Lengths from 14 to 2048 pass. The check precedes `io_buffer_put`, which would otherwise
		// extend the data past the buffer.
		if (length < MIN_RX_LENGTH || length > IGBVF_RX_BUFFER) {
			p->rx_bad_length++;
			net_device_receive_failed(netdev, iobuf, ERR(EINVAL, 3));
			continue;
		}
		io_buffer_put(iobuf, length);
		if (status & IGBVF_RX_ERRORS)
			net_device_receive_failed(netdev, iobuf, ERR(EINVAL, 4));
		else
			net_device_receive(netdev, iobuf);
	}
}

void igbvf_poll(net_device* netdev) {
	igbvf_private* p = priv_of(netdev);
	// Poll may be called while the device is closed, or while stuck rings await release; neither
	// may be processed.
	if (!p->rx_ring || p->stuck)
		return;
	// Transmit completions are looked at only once a frame has come in.
	if (volatile_word(p->rx_ring[p->rx_index].word2) & IGBVF_DD) {
		rmb();
		reap(p);
	}
	// Every poll, so that slots a failed allocation left empty get their
	// buffers once memory is back.
	refill(p);
}

void igbvf_irq(net_device* netdev, int enable) {
	igbvf_hw_layer* hw = &priv_of(netdev)->hw;
	if (enable) {
		// The automatic clear and mask settings are in place before EIMS lets the first interrupt
		// through.
		set_reg(hw, IGBVF_EIAC, IGBVF_IRQ_CAUSES);
		set_reg(hw, IGBVF_EIAM, IGBVF_IRQ_CAUSES);
		set_reg(hw, IGBVF_EIMS, IGBVF_IRQ_CAUSES);
	} else {
		set_reg(hw, IGBVF_EIMC, 0xffffffff);
	}
}

constinit const net_device_operations igbvf_operations = {
	igbvf_open, igbvf_close, igbvf_transmit, igbvf_poll, igbvf_irq,
};

// Undoes probe, also after a partial one where no registers were mapped. The operations are
// replaced before the reference is dropped, so anyone still holding the device does not call into
// this driver.
void igbvf_release(pci_device* pci, net_device* netdev) {
	igbvf_private* p = priv_of(netdev);
	if (p->hw.regs)
		pci_platform_iounmap(const_cast<uint8_t*>(p->hw.regs));
	p->hw.regs = nullptr;
	pci_set_drvdata(pci, nullptr);
	netdev_init(netdev, &null_net_device_operations);
	netdev_put(netdev);
}

} // namespace

// Resets the function, then greets the physical function and learns the permanent address. Only
// `perm_addr` is written; the address in use changes through `mac_set_rar` or `mac_read_mac_addr`.
int igbvf_hw_reset(igbvf_hw_layer* hw) {
	set_reg(hw, IGBVF_CTRL, reg(hw, IGBVF_CTRL) | IGBVF_CTRL_RST);
	unsigned int polls = 0;
	// Zero means a reset bit was seen, so this loops while one is still reported and ends at the
	// first test that finds neither.
	while (hw->mbx.check_for_rst(hw) == 0) {
		if (++polls == RESET_POLLS)
			return mac_init_error();
		timer_delay_us(RESET_POLL_US);
	}
	// Reopens the mailbox, which an earlier timeout may have given up. If the write below times
	// out, this falls back to 0 and the read then fails without another wait.
	hw->timeout = IGBVF_MBX_TIMEOUT;
	uint32_t msg[3] = { IGBVF_MSG_RESET, 0, 0 };
	(void)hw->mbx.write_posted(hw, msg, 1);
	timer_delay_ms(10);
	int rc = hw->mbx.read_posted(hw, msg, 3);
	if (rc != 0)
		return rc;
	// An exact match: a refusal, or any further flag in the word, counts as failure.
	if (msg[0] != (IGBVF_MSG_RESET | IGBVF_MSG_ACK))
		return mac_init_error();
	unpack_address(hw->perm_addr, &msg[1]);
	return 0;
}

int igbvf_hw_init(igbvf_hw_layer* hw) {
	hw->mac.set_rar(hw, hw->addr);
	return 0;
}

int igbvf_probe(pci_device* pci) {
	net_device* netdev = ethernet_device_alloc(sizeof(igbvf_private));
	if (!netdev)
		return ERR(ENOMEM, 3);
	netdev_init(netdev, &igbvf_operations);
	netdev->dev = &pci->dev;
	pci_set_drvdata(pci, netdev);
	igbvf_private* p = priv_of(netdev);
	// Everything starts zeroed; later code relies on null ring pointers, empty buffer slots and
	// `stuck` being false.
	memset(p, 0, sizeof(*p));
	igbvf_hw_layer* hw = &p->hw;
	p->netdev = netdev;
	p->pci = pci;
	p->io_addr = pci->ioaddr;
	p->irq = pci->irq;
	hw->back = p;
	hw->io_base = pci->ioaddr;
	hw->vendor = pci->vendor;
	hw->device = pci->device_id;
	p->tx_ring_size = p->rx_ring_size = IGBVF_RING_BYTES;
	p->dma = &pci->dma;
	dma_set_address_mask(p->dma, ~uint64_t{0});
	netdev->dma = &pci->dma;

	pci_enable_device(pci);
	uint64_t base = pci_bar_base(pci, PCI_BASE_ADDRESS_0);
	uint32_t length = pci_bar_length(pci, PCI_BASE_ADDRESS_0);
	// A missing or too small BAR leaves `regs` null and so takes the same failure path as a failed
	// mapping.
	if (base && length >= IGBVF_BAR_SIZE)
		hw->regs = static_cast<volatile uint8_t*>(pci_platform_ioremap(pci, base, length));
	if (!hw->regs) {
		igbvf_release(pci, netdev);
		return ERR(EIO, 5);
	}
	(void)pci_read_config_byte(pci, PCI_REVISION, &hw->revision);
	(void)pci_read_config_word(pci, PCI_COMMAND, &hw->command);
	p->min_frame = IGBVF_MIN_FRAME;
	p->max_frame = IGBVF_MAX_FRAME;
	hw->mac = igbvf_mac_ops;
	hw->mbx = igbvf_mbx_ops;
	(void)hw->mac.init_params(hw);
	(void)hw->mbx.init_params(hw);
	set_reg(hw, IGBVF_EIMC, 0xffffffff);

	// A failed reset does not fail the probe, since open resets again. After a successful one, an
	// unusable permanent address is replaced by a random one.
	if (hw->mac.reset(hw) == 0) {
		int rc = hw->mac.read_mac_addr(hw);
		if (rc != 0) {
			igbvf_release(pci, netdev);
			return rc;
		}
		if (!valid_unicast(hw->addr))
			ethernet_random_address(hw->addr);
	}
	memcpy(netdev->hw_addr, hw->addr, 6);
	// The second reset requests the address chosen above from the physical function through
	// `mac_set_rar`.
	driver_reset(p);
	set_reg(hw, IGBVF_CTRL_EXT, reg(hw, IGBVF_CTRL_EXT) | IGBVF_CTRL_EXT_DRV_LOAD);

	// This driver does not follow the link state, so the link is declared up once.
	net_device_link_up(netdev);
	int rc = net_device_register(netdev);
	if (rc != 0) {
		driver_reset(p);
		igbvf_release(pci, netdev);
		return rc;
	}
	return 0;
}

void igbvf_remove(pci_device* pci) {
	auto* netdev = static_cast<net_device*>(pci_get_drvdata(pci));
	igbvf_private* p = priv_of(netdev);
	// The device leaves the core first, while its registers are still mapped.
	net_device_unregister(netdev);
	driver_reset(p);
	// A function whose queues never stopped keeps its memory for good.
	if (!release_stuck(p)) {
		// Dropping the pointers without freeing is deliberate: the device may still write to this
		// memory, so it must not be reused.
		p->tx_ring = p->rx_ring = nullptr;
		for (auto& iobuf : p->rx_buf)
			iobuf = nullptr;
	}
	igbvf_release(pci, netdev);
}

namespace {

constinit const pci_device_id igbvf_ids[] = {
	PCI_ROM(0x8086, 0x10ca, "igbvf", "82576 virtual function", 0),
	PCI_ROM(0x8086, 0x1520, "i350vf", "I350 virtual function", 0),
};

} // namespace

TABLE_ENTRY(pci_drivers, PCI_DRIVER_KEY_NORMAL) pci_driver igbvf_driver = {
	igbvf_ids, sizeof(igbvf_ids) / sizeof(igbvf_ids[0]), 0, 0, igbvf_probe, igbvf_remove,
};

} // namespace nimb
