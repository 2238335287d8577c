// The nForce driver (see the header).  Descriptors and the ring registers
// hold 32-bit addresses, so the DMA mask is 32 bits and a ring block,
// receive buffer or frame mapped at or above 4 GiB is refused.  Frames sent
// are padded and then mapped here (the network device has no DMA device,
// so the core does not map them again); their completion unmaps them.
#include "drivers/net/nforce/nforce.h"

#include "core/errno.h"
#include "core/iobuf.h"
#include "core/prng.h"
#include "core/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "drivers/bus/pci.h"
#include "drivers/bus/pci_io.h"
#include "net/ethernet.h"
#include "net/netdevice.h"

namespace nimb {

// Drives the adapter through mapped registers and one DMA block that holds the receive ring
// followed by the transmit ring. Probe maps the registers, takes the station address, finds the
// PHY and registers the device; open builds the rings and starts both units; poll acknowledges
// events, completes sent frames, passes received ones on and refills the ring. Close frees that
// memory only after both units confirm a stop. Otherwise the stuck flag keeps it, turns poll and
// close into no-ops, and makes the next open or the removal try the stop again. When a management
// unit shares the MAC, mac_in_use changes how units are stopped and started.
FILE_NUMBER(FILENO_nforce);

namespace {

constexpr uint64_t FOUR_GIB = uint64_t{1} << 32;
constexpr size_t TX_MIN = 60;
// phy_find also maps identifier 0x20 to this value, so later checks compare with one number only.
constexpr uint32_t OUI_MARVELL_LIKE = 0x732;

enum : uint32_t {
	IRQ_STATUS = 0x000, IRQ_MASK = 0x004, SETUP = 0x008, REG_00C = 0x00c, MAC_RESET = 0x034, MAC_CONTROL = 0x080,
	TX_CONTROL = 0x084, TX_STATUS = 0x088, RX_PAUSE = 0x08c, RX_BUFSIZE = 0x090, RX_CONTROL = 0x094,
	RX_STATUS = 0x098, RANDOM_SEED = 0x09c, LINK_TIMING = 0x0a0, REG_0A4 = 0x0a4, MAC_A = 0x0a8, MAC_B = 0x0ac,
	FILTER0 = 0x0b0, FILTER1 = 0x0b4, FILTER2 = 0x0b8, FILTER3 = 0x0bc, PHY_IF = 0x0c0, TX_RING = 0x100,
	RX_RING = 0x104, RING_SIZES = 0x108, TX_DEFER = 0x10c, LINK_SPEED = 0x110, TXRX_READY = 0x130,
	REG_13C = 0x13c, TXRX_CONTROL = 0x144, PAUSE_FRAME = 0x170, PAUSE_LIMIT = 0x174, MII_STATUS = 0x180,
	MII_MASK = 0x184, ADAPTER_CONTROL = 0x188, MII_SPEED = 0x18c, MII_CONTROL = 0x190, MII_DATA = 0x194,
	REG_200 = 0x200, MGMT_REQUEST = 0x204, MGMT_VERSION = 0x208, REG_26C = 0x26c, MGMT_CONTROL = 0x278,
	REG_300 = 0x300, POWER = 0x600,
};

// Poll tests and acknowledges IRQ_ALL; nforce_irq unmasks only IRQ_ENABLE, which includes the link
// bit 0x40.
constexpr uint32_t IRQ_ALL = 0x83ff, IRQ_LINK = 0x40, IRQ_ENABLE = 0xdf;
constexpr uint32_t STOP_REQUEST = 0x1000000, IF_MODE = 0x10000000;

nforce_private* priv_of(net_device* netdev) { return static_cast<nforce_private*>(netdev->priv); }

uint32_t reg(const nforce_private* p, uint32_t offset) { return readl(p->regs + offset); }
void set_reg(nforce_private* p, uint32_t offset, uint32_t value) { writel(value, p->regs + offset); }
// Reading a register back forces earlier posted writes out to the device, so a delay that follows
// counts from their arrival.
void flush(nforce_private* p) { (void)reg(p, IRQ_STATUS); }

// The device changes the flags by DMA; the volatile read makes the compiler load them from memory
// each time.
uint32_t volatile_flags(const nforce_desc* desc) { return reinterpret_cast<const volatile uint32_t&>(desc->flags); }

// The address is compared first so the subtraction cannot wrap. At 0xfffffa00 a length of 0x600
// still fits, because it ends exactly at 4 GiB; 0x601 does not.
bool below_4gib(uint64_t address, size_t length) { return address < FOUR_GIB && FOUR_GIB - address >= length; }

// 0 when (register & mask) = target, 1 on time-out.
int nforce_poll_register(nforce_private* p, uint32_t offset, uint32_t mask, uint32_t target, int64_t step_us,
	int64_t total_us) {
	flush(p);
	for (;;) {
		// The delay comes before the first reading. With a step of 10 and a total of 10000, the
		// register is read up to 1000 times and the 1001st delay ends in a time-out.
		timer_delay_us(static_cast<uint64_t>(step_us));
		total_us -= step_us;
		if (total_us < 0)
			return 1;
		if ((reg(p, offset) & mask) == target)
			return 0;
	}
}

// The value read, 0 after a write, or -1.
int nforce_mii_access(nforce_private* p, uint32_t address, uint32_t reg_number, int value) {
	// Old status bits are acknowledged first, so the error bit tested after a read belongs to this
	// access.
	set_reg(p, MII_STATUS, 7);
	// Bit 15 still set means an earlier access has not ended; it is written back and given 50 us
	// before the new command.
	if (reg(p, MII_CONTROL) & 0x8000) {
		set_reg(p, MII_CONTROL, 0x8000);
		timer_delay_us(50);
	}
	// PHY address 1, register 4 gives 0x24; a write of it adds 0x400 and becomes 0x424.
	uint32_t command = (address & 0x1f) << 5 | (reg_number & 0x1f);
	// A negative value selects a read. mii_write masks its value to 16 bits, so it can never be
	// taken for one.
	if (value >= 0) {
		set_reg(p, MII_DATA, static_cast<uint32_t>(value));
		command |= 0x400;
	}
	set_reg(p, MII_CONTROL, command);
	if (nforce_poll_register(p, MII_CONTROL, 0x8000, 0, 10, 10000))
		return -1;
	if (value >= 0)
		return 0;
	if (reg(p, MII_STATUS) & 1)
		return -1;
	// Results lie between 0 and 0xffff, so callers can tell a failure by the sign alone.
	return static_cast<int>(reg(p, MII_DATA) & 0xffff);
}

int mii_read(nforce_private* p, uint32_t reg_number) { return nforce_mii_access(p, p->phy_address, reg_number, -1); }
bool mii_write(nforce_private* p, uint32_t reg_number, uint32_t value) {
	return nforce_mii_access(p, p->phy_address, reg_number, static_cast<int>(value & 0xffff)) == 0;
}
// Read, change, write back: false when either access fails.
bool mii_modify(nforce_private* p, uint32_t reg_number, uint32_t clear, uint32_t set) {
	// Bits are cleared before others are set, so a field is replaced by clearing its whole mask:
	// clear 0x300 with set 0x200 leaves exactly 0x200 in it.
	int v = mii_read(p, reg_number);
	return v >= 0 && mii_write(p, reg_number, (static_cast<uint32_t>(v) & ~clear) | set);
}

// Stops one unit and waits up to half a second for its busy bit to drop. With the MAC shared, the
// enable bit stays set and a stop is requested through bit 24; otherwise the enable bit is
// cleared. False means the unit may still be reaching host memory.
bool unit_in_use_stop(nforce_private* p, uint32_t control, uint32_t status) {
	uint32_t v = reg(p, control);
	set_reg(p, control, p->mac_in_use ? v | STOP_REQUEST : v & ~1u);
	bool stopped = nforce_poll_register(p, status, 1, 0, 10, 500000) == 0;
	timer_delay_us(100);
	return stopped;
}

bool nforce_stop_rx(nforce_private* p) {
	bool stopped = unit_in_use_stop(p, RX_CONTROL, RX_STATUS);
	if (!p->mac_in_use)
		set_reg(p, LINK_SPEED, 0);
	return stopped;
}

bool nforce_stop_tx(nforce_private* p) {
	bool stopped = unit_in_use_stop(p, TX_CONTROL, TX_STATUS);
	// Bit 15 is kept because probe reads it to decide the byte order of the station address.
	if (!p->mac_in_use)
		set_reg(p, TX_DEFER, reg(p, TX_DEFER) & 0x8000);
	return stopped;
}

// The link speed goes in before the enable bit, so a running receiver that is not shared is
// disabled first. p->link_speed must be current; nforce_stop_rx may have zeroed the register.
void nforce_start_rx(nforce_private* p) {
	uint32_t v = reg(p, RX_CONTROL);
	if ((v & 1) && !p->mac_in_use)
		set_reg(p, RX_CONTROL, v & ~1u);
	set_reg(p, LINK_SPEED, p->link_speed);
	set_reg(p, RX_CONTROL, p->mac_in_use ? (v | 1) & ~STOP_REQUEST : v | 1);
	flush(p);
}

void nforce_start_tx(nforce_private* p) {
	uint32_t v = reg(p, TX_CONTROL);
	// Setting the enable bit alone would leave an earlier stop request standing on a shared MAC,
	// so that bit is cleared in the same write.
	set_reg(p, TX_CONTROL, p->mac_in_use ? (v | 1) & ~STOP_REQUEST : v | 1);
	flush(p);
}

// Pulses bit 0x10 for at least 4 us while bit 4 stays set. The register is left at 4, and open
// later writes 0 to leave that state.
void txrx_reset(nforce_private* p) {
	set_reg(p, TXRX_CONTROL, 0x14);
	flush(p);
	timer_delay_us(4);
	set_reg(p, TXRX_CONTROL, 4);
	flush(p);
}

// Posts a buffer in each empty slot. An allocation failure just ends the pass; the slots left
// empty are tried again by the next poll that finds an event.
void nforce_refill_rx(nforce_private* p) {
	for (unsigned int i = 0; i < NFORCE_RX_RING; i++) {
		nforce_desc* desc = &p->ring[i];
		// A slot that still has its buffer but is no longer owned by the device holds a received
		// frame poll has yet to take, so it must not be overwritten.
		if ((volatile_flags(desc) & NFORCE_OWN) || p->rx_buf[i])
			continue;
		io_buffer* iobuf = io_buffer_alloc_rx(NFORCE_RX_BUFFER, p->dma);
		if (!iobuf)
			return;
		uint64_t address = dma_address(&iobuf->map, iobuf->data);
		if (!below_4gib(address, NFORCE_RX_BUFFER)) {
			io_buffer_free_rx(iobuf);
			return;
		}
		p->rx_buf[i] = iobuf;
		desc->address = static_cast<uint32_t>(address);
		// The address must be visible before the flags hand the descriptor over, or the device
		// could write to a stale address.
		wmb();
		desc->flags = NFORCE_RX_POSTED;
	}
}

// Call only once both units have stopped, or before they could use the rings: buffers and
// descriptors go back to the allocator here.
void release(nforce_private* p) {
	for (auto& iobuf : p->rx_buf) {
		if (iobuf)
			io_buffer_free_rx(iobuf);
		iobuf = nullptr;
	}
	// The core completes the frames still queued once the device closes.
	for (auto& iobuf : p->tx_buf)
		iobuf = nullptr;
	if (p->ring)
		dma_buffer_free(&p->ring_map, p->ring, NFORCE_RING_BLOCK);
	// A null ring marks the device as closed; poll and close test it.
	p->ring = p->tx_ring = nullptr;
}

void nforce_link_check(nforce_private* p) {
	(void)reg(p, MII_STATUS);
	// The event is acknowledged before the PHY is read, so a change during the update raises it
	// again instead of being lost.
	set_reg(p, MII_STATUS, 8);
	if (nforce_update_link(p) == 1)
		net_device_link_error(p->netdev, 0);
	else
		net_device_link_down(p->netdev);
}

// Both units told to stop and the TX/RX logic reset: true when both
// confirmed their stop.
bool stop_units(nforce_private* p) {
	// Both results are stored before they are combined, so a receiver that times out does not keep
	// the transmitter from being stopped.
	bool rx = nforce_stop_rx(p);
	bool tx = nforce_stop_tx(p);
	txrx_reset(p);
	set_reg(p, IRQ_MASK, 0);
	flush(p);
	return rx && tx;
}

void power_up(nforce_private* p) {
	if ((p->driver_data & NFORCE_DD_POWER) && !p->mac_in_use)
		set_reg(p, POWER, reg(p, POWER) & ~0xf00u);
}

int nforce_open(net_device* netdev) {
	nforce_private* p = priv_of(netdev);
	// A stuck device still owns its old ring and buffers. They are released only if the stop now
	// succeeds; otherwise open fails before a new ring could replace them.
	if (p->stuck) {
		if (!stop_units(p))
			return ERR(EBUSY);
		p->stuck = false;
		release(p);
	}
	// Bit 11 of the PHY's control register is power-down. A failed access is ignored, and open
	// goes on.
	int bmcr = mii_read(p, 0);
	if (bmcr >= 0)
		(void)mii_write(p, 0, static_cast<uint32_t>(bmcr) & ~0x800u);
	if (p->driver_data & NFORCE_DD_POWER) {
		power_up(p);
		set_reg(p, TXRX_CONTROL, 0x14);
		flush(p);
		// The station address and the deferral register are saved here and written back after the
		// reset pulse, before the TX/RX logic leaves its own reset.
		uint32_t a = reg(p, MAC_A), b = reg(p, MAC_B), defer = reg(p, TX_DEFER);
		set_reg(p, MAC_RESET, 0xf3);
		flush(p);
		timer_delay_us(64);
		set_reg(p, MAC_RESET, 0);
		flush(p);
		timer_delay_us(64);
		set_reg(p, MAC_A, a);
		set_reg(p, MAC_B, b);
		set_reg(p, TX_DEFER, defer);
		set_reg(p, TXRX_CONTROL, 4);
		flush(p);
	}
	set_reg(p, FILTER0, 0);
	set_reg(p, FILTER1, 0);
	set_reg(p, FILTER2, 0xffffffff);
	set_reg(p, FILTER3, 0xffff);
	set_reg(p, RX_PAUSE, 0x80);
	set_reg(p, TX_CONTROL, 0);
	set_reg(p, RX_CONTROL, 0);
	set_reg(p, ADAPTER_CONTROL, 0);
	set_reg(p, LINK_SPEED, 0);
	set_reg(p, TX_DEFER, reg(p, TX_DEFER) & 0x8000);
	txrx_reset(p);
	set_reg(p, SETUP, 0);

	// Up to the assignment of p->ring, a failure has nothing to undo but this block, and close
	// sees a null ring and does nothing.
	auto* ring = static_cast<nforce_desc*>(dma_buffer_alloc(p->dma, &p->ring_map, NFORCE_RING_BLOCK, 32));
	if (!ring)
		return ERR(ENOMEM, 1);
	uint64_t base = dma_address(&p->ring_map, ring);
	if (!below_4gib(base, NFORCE_RING_BLOCK)) {
		dma_buffer_free(&p->ring_map, ring, NFORCE_RING_BLOCK);
		return ERR(ERANGE, 1);
	}
	// Zeroed flags mean the device owns no descriptor. The refill below relies on that and on the
	// cleared buffer pointers to fill each slot.
	memset(ring, 0, NFORCE_RING_BLOCK);
	p->ring = ring;
	p->tx_ring = ring + NFORCE_RX_RING;
	for (auto& iobuf : p->rx_buf)
		iobuf = nullptr;
	for (auto& iobuf : p->tx_buf)
		iobuf = nullptr;
	p->tx_fill = p->tx_producer = p->tx_consumer = p->rx_consumer = 0;
	nforce_refill_rx(p);

	set_reg(p, RX_RING, static_cast<uint32_t>(base));
	set_reg(p, TX_RING, static_cast<uint32_t>(dma_address(&p->ring_map, p->tx_ring)));
	// Each size is written as the entry count minus one, receive in the upper half and transmit in
	// the lower.
	set_reg(p, RING_SIZES, (NFORCE_RX_RING - 1) << 16 | (NFORCE_TX_RING - 1));
	set_reg(p, LINK_SPEED, p->link_speed);
	set_reg(p, REG_13C, 0x200010);
	set_reg(p, TXRX_CONTROL, 0);
	set_reg(p, REG_300, 0);
	flush(p);
	set_reg(p, TXRX_CONTROL, 2);
	(void)nforce_poll_register(p, TXRX_READY, 0x80000000, 0x80000000, 5, 50000);

	set_reg(p, MII_MASK, 0);
	set_reg(p, IRQ_STATUS, IRQ_ALL);
	set_reg(p, MII_STATUS, 0xf);
	set_reg(p, MAC_CONTROL, 0x3b0f3e);
	// Writing back the value just read acknowledges exactly the bits that were set.
	set_reg(p, TX_STATUS, reg(p, TX_STATUS));
	set_reg(p, RX_STATUS, reg(p, RX_STATUS));
	set_reg(p, RX_BUFSIZE, NFORCE_RX_BUFFER);
	// The result lies between 0x7f00 and 0x7fff. nforce_update_link later replaces bits 8 to 17
	// and keeps the random low byte.
	set_reg(p, RANDOM_SEED, (static_cast<uint32_t>(prng_next()) & 0xff) | 0x7f00);
	set_reg(p, LINK_TIMING, 0x15050f);
	set_reg(p, REG_0A4, 0x16);
	set_reg(p, REG_00C, 0xffff);
	set_reg(p, SETUP, 3);
	// The PHY address goes into bits 24 to 28: address 1 gives 0x1140000.
	set_reg(p, ADAPTER_CONTROL, (p->phy_address & 0x1f) << 24 | 0x140000);
	set_reg(p, MII_SPEED, 0x105);
	set_reg(p, MII_MASK, 8);

	uint32_t v = reg(p, REG_26C);
	if (!(v & 0x8000))
		set_reg(p, REG_26C, v | 0x8000);
	flush(p);
	timer_delay_us(10);
	set_reg(p, REG_26C, reg(p, REG_26C) | 0x100);
	set_reg(p, IRQ_MASK, 0);
	flush(p);

	// Events raised during the setup are acknowledged while interrupts are still masked, so the
	// first poll starts from a clean status.
	set_reg(p, MII_STATUS, 0xf);
	set_reg(p, IRQ_STATUS, IRQ_ALL);
	flush(p);
	(void)reg(p, MII_STATUS);
	set_reg(p, MII_STATUS, 0xf);

	// The update's result is reported too: the events of a cable that
	// came while the device was closed were acknowledged above.
	p->link_speed = 0;
	if (nforce_update_link(p) == 1)
		net_device_link_error(netdev, 0);
	else
		net_device_link_down(netdev);
	// The units start last, once ring addresses, sizes and link timing are in place. The update
	// above found both disabled and therefore did not start them itself.
	nforce_start_rx(p);
	nforce_start_tx(p);
	return 0;
}

void nforce_close(net_device* netdev) {
	nforce_private* p = priv_of(netdev);
	if (!p->ring || p->stuck)
		return;
	// Nothing the units may still reach goes before both confirm a stop.
	if (stop_units(p))
		release(p);
	else
		p->stuck = true;
	power_up(p);
}

// On success the ring holds the frame until poll completes it. On an error no slot has been used
// and no mapping remains, so the frame stays with the caller.
int nforce_transmit(net_device* netdev, io_buffer* iobuf) {
	nforce_private* p = priv_of(netdev);
	if (p->tx_fill >= NFORCE_TX_RING)
		return ERR(ENOBUFS);
	size_t length = io_buffer_length(iobuf);
	// The descriptor stores the length minus one in 16 bits: 0x10000 becomes 0xffff and still
	// fits, while 0 would wrap into the flag bits.
	if (length == 0 || length > 0x10000)
		return ERR(EINVAL, 3);
	// Padding moves the frame to the buffer's start: mapped after it.
	io_buffer_pad(iobuf, TX_MIN);
	int rc = dma_map_region(p->dma, &iobuf->map, iobuf->data, io_buffer_length(iobuf), DMA_TX);
	if (rc != 0)
		return rc;
	uint64_t address = dma_address(&iobuf->map, iobuf->data);
	if (!below_4gib(address, io_buffer_length(iobuf))) {
		dma_unmap_region(&iobuf->map);
		return ERR(ERANGE, 2);
	}
	unsigned int slot = p->tx_producer;
	nforce_desc* desc = &p->tx_ring[slot];
	p->tx_buf[slot] = iobuf;
	desc->address = static_cast<uint32_t>(address);
	// The flags hand the descriptor to the device, so the address must be visible before them, and
	// both before the register write that starts the transmission.
	wmb();
	desc->flags = static_cast<uint32_t>(length - 1) | 0x80010000;
	set_reg(p, TXRX_CONTROL, 1);
	flush(p);
	p->tx_fill++;
	p->tx_producer = (slot + 1) % NFORCE_TX_RING;
	return 0;
}

void nforce_poll(net_device* netdev) {
	nforce_private* p = priv_of(netdev);
	if (!p->ring || p->stuck)
		return;
	uint32_t s = reg(p, IRQ_STATUS);
	if (!(s & IRQ_ALL))
		return;
	// Acknowledged before the rings are walked: a frame that finishes during the walk sets its bit
	// again and is found by the next poll.
	set_reg(p, IRQ_STATUS, IRQ_ALL);
	// While the link is down, any event leads to a link check, even without the link bit.
	if ((s & IRQ_LINK) || !netdev_link_ok(netdev))
		nforce_link_check(p);

	while (p->tx_fill) {
		nforce_desc* desc = &p->tx_ring[p->tx_consumer];
		// Descriptors complete in ring order, so the first one still owned by the device ends the
		// walk.
		if (volatile_flags(desc) & NFORCE_OWN)
			break;
		io_buffer* iobuf = p->tx_buf[p->tx_consumer];
		p->tx_buf[p->tx_consumer] = nullptr;
		desc->address = desc->flags = 0;
		p->tx_fill--;
		p->tx_consumer = (p->tx_consumer + 1) % NFORCE_TX_RING;
		// The slot and counters are already updated, so code run by the completion finds a
		// consistent ring with room in it.
		if (iobuf)
			net_device_transmit_complete(netdev, iobuf, 0);
	}

	for (unsigned int n = 0; n < NFORCE_RX_RING; n++) {
		nforce_desc* desc = &p->ring[p->rx_consumer];
		io_buffer* iobuf = p->rx_buf[p->rx_consumer];
		uint32_t flags = volatile_flags(desc);
		// A slot without a buffer was never refilled, so nothing can have been received in it.
		if ((flags & NFORCE_OWN) || !iobuf)
			break;
		// Keeps the frame's data from being read ahead of the flags that say it is complete.
		rmb();
		p->rx_buf[p->rx_consumer] = nullptr;
		desc->address = desc->flags = 0;
		p->rx_consumer = (p->rx_consumer + 1) % NFORCE_RX_RING;
		uint32_t length = flags & 0xffff;
		// A frame counts as failed only if all the bits of the mask are set. In each of the three
		// branches the buffer passes to the core, so the ring must not keep it.
		if ((flags & NFORCE_RX_FAILED) == NFORCE_RX_FAILED) {
			net_device_receive_failed(netdev, iobuf, ERR(EINVAL, 1));
		} else if (length < ETH_HLEN || length > NFORCE_RX_BUFFER) {
			// The buffer cannot have held it.
			p->rx_bad_length++;
			net_device_receive_failed(netdev, iobuf, ERR(EINVAL, 2));
		} else {
			io_buffer_put(iobuf, length);
			net_device_receive(netdev, iobuf);
		}
	}
	nforce_refill_rx(p);
}

void nforce_irq(net_device* netdev, int enable) {
	nforce_private* p = priv_of(netdev);
	set_reg(p, IRQ_MASK, enable ? IRQ_ENABLE : 0);
	// The read makes sure the mask has reached the device before the caller relies on interrupts
	// being off.
	if (!enable)
		flush(p);
}

constinit const net_device_operations nforce_operations = {
	nforce_open, nforce_close, nforce_transmit, nforce_poll, nforce_irq,
};

// The management unit's semaphore: true when the host holds it.
bool acquire_semaphore(nforce_private* p) {
	uint32_t v = 0;
	unsigned int readings = 0;
	for (;;) {
		v = reg(p, TX_CONTROL);
		// Bits 8 to 11 must be clear before the host may claim. Ten readings with nine pauses of
		// 500 ms give up after 4.5 seconds.
		if (!(v & 0xf00))
			break;
		if (++readings == 10)
			return false;
		timer_delay_ms(500);
	}
	for (unsigned int attempt = 0; attempt < 2; attempt++) {
		set_reg(p, TX_CONTROL, v | 0xf000);
		// The claim is read back to see who won: 0xf000 means the host alone, while 0xf100 means
		// the other side claimed too.
		if ((reg(p, TX_CONTROL) & 0xff00) == 0xf000)
			return true;
		timer_delay_us(50);
	}
	return false;
}

// Whether the management unit already set the PHY up.
bool management_unit(nforce_private* p) {
	if (!acquire_semaphore(p))
		return false;
	// Recorded at once because the semaphore stays held whatever follows; nforce_remove gives it
	// back.
	p->mgmt_sema = 1;
	set_reg(p, MGMT_REQUEST, 1);
	uint32_t before = reg(p, TX_CONTROL);
	// The host flips bit 20 and waits for bit 16 to differ from its earlier value as the answer.
	// Only the change counts, not the level, and the wait ends after about 5 seconds.
	set_reg(p, TX_CONTROL, before ^ 0x100000);
	uint64_t start = timer_ticks();
	uint32_t now;
	for (;;) {
		now = reg(p, TX_CONTROL);
		if ((now ^ before) & 0x10000)
			break;
		if (timer_ticks() - start >= 5 * TICKS_PER_SEC)
			return false;
		timer_delay_ms(1000);
	}
	if (now & 0x20000)
		return false;
	// Without a version bit the MAC counts as shared from here on, even if the last test below
	// returns false and the driver sets up the PHY itself.
	p->mac_in_use = 1;
	p->mgmt_version = reg(p, MGMT_VERSION) & 8;
	if (p->mgmt_version) {
		p->mac_in_use = reg(p, MGMT_CONTROL) & 0x20000;
		return p->mac_in_use != 0;
	}
	return (reg(p, TX_CONTROL) & 0xf0000) == 0x40000;
}

bool phy_find(nforce_private* p) {
	for (unsigned int i = 1; i <= 32; i++) {
		// The mask turns 32 into 0, so addresses are tried as 1 to 31 and then 0.
		uint32_t address = i & 0x1f;
		int id1 = nforce_mii_access(p, address, 2, -1);
		int id2 = nforce_mii_access(p, address, 3, -1);
		// All ones is what an address without a PHY reads as.
		if (id1 < 0 || id1 == 0xffff || id2 < 0 || id2 == 0xffff)
			continue;
		p->phy_address = address;
		p->phy_model = static_cast<uint32_t>(id2) & 0x3f0;
		// Joins ten bits of the first identifier with the top six of the second: 0x0141 and 0x0cc2
		// give 0x5043. The model above stays unshifted, hence comparisons with 0x110 or 0x200.
		p->phy_oui = (static_cast<uint32_t>(id1) & 0x3ff) << 6 | static_cast<uint32_t>(id2) >> 10;
		if (p->phy_oui == 0x20)
			p->phy_oui = OUI_MARVELL_LIKE;
		if (p->phy_oui == OUI_MARVELL_LIKE && p->phy_model == 0x110) {
			int v = mii_read(p, 0x17);
			// A failed read counts as revision 0, which selects the write_r0 sequence in
			// phy_setup.
			p->phy_revision = v >= 0 ? static_cast<uint32_t>(v) & 1 : 0;
		}
		return true;
	}
	return false;
}

bool write_r0(nforce_private* p) {
	return mii_write(p, 0x1f, 0) && mii_write(p, 0x19, 0x8e00) && mii_write(p, 0x1f, 1) &&
	       mii_write(p, 0x13, 0xad17) && mii_write(p, 0x14, 0xfb54) && mii_write(p, 0x18, 0xf5c7) &&
	       mii_write(p, 0x1f, 0);
}

bool gigabit_setup(nforce_private* p) {
	int bmsr = mii_read(p, 1);
	if (bmsr < 0)
		return false;
	// Bit 8 of the status register announces the extended status that gigabit PHYs have. Without
	// it register 9 is left alone, and that is a success.
	if (!(bmsr & 0x100)) {
		p->gigabit = 0;
		return true;
	}
	p->gigabit = 0x100;
	bool mode = reg(p, PHY_IF) & IF_MODE;
	// Half duplex at 1000 Mb/s is withdrawn in each case; full duplex is offered only when the
	// interface mode bit is set.
	return mii_modify(p, 9, 0x300, mode ? 0x200 : 0);
}

// Stops at the first access that fails: what was done stays.
void phy_setup(nforce_private* p) {
	bool oui732 = p->phy_oui == OUI_MARVELL_LIKE;
	bool rev0 = oui732 && p->phy_model == 0x110 && p->phy_revision == 0;
	bool rev1 = oui732 && p->phy_model == 0x110 && p->phy_revision == 1;
	bool fix = oui732 && p->phy_model == 0x200 && (p->driver_data & NFORCE_DD_PHY_FIX);
	if (p->phy_model == 0x220 && !mii_modify(p, 0x1c, 0x300, 0))
		return;
	if (rev0 && !write_r0(p))
		return;
	if (rev1) {
		uint32_t v = reg(p, POWER);
		set_reg(p, POWER, v | 4);
		timer_delay_ms(25);
		set_reg(p, POWER, v & ~4u);
		timer_delay_ms(25);
		if (!mii_modify(p, 0x11, 0, 8) || !mii_write(p, 0x1f, 5) || !mii_modify(p, 1, 0, 0x200) ||
			!mii_write(p, 0x1f, 0))
			return;
	}
	if (fix && !mii_modify(p, 0x11, 0, 0x1000))
		return;
	int adv = mii_read(p, 4);
	if (adv < 0)
		return;
	// 0xde0 is 0x1e0, the four 10 and 100 Mb/s modes, plus 0xc00, both pause bits.
	uint32_t advertised = static_cast<uint32_t>(adv) | 0xde0;
	if (!mii_write(p, 4, advertised) || !gigabit_setup(p))
		return;
	int bmcr = mii_read(p, 0);
	if (bmcr < 0)
		return;
	// Revision 1 only restarts negotiation (0x1200); the others get a PHY reset with negotiation
	// enabled (0x9000).
	if (rev1) {
		if (!mii_write(p, 0, static_cast<uint32_t>(bmcr) | 0x1200))
			return;
	} else {
		if (!mii_write(p, 0, static_cast<uint32_t>(bmcr) | 0x9000))
			return;
		timer_delay_ms(500);
		uint32_t last = static_cast<uint32_t>(bmcr) | 0x9000;
		// The reset bit clears itself when the PHY is ready. After the first 500 ms the loop gives
		// up at the 102nd reading, about 1.5 seconds in all.
		for (unsigned int n = 102; last & 0x8000;) {
			timer_delay_ms(10);
			int v = mii_read(p, 0);
			if (v < 0 || --n == 0)
				return;
			last = static_cast<uint32_t>(v);
		}
	}
	if (p->phy_oui == 0x3f1) {
		if ((reg(p, PHY_IF) & IF_MODE) && (!mii_modify(p, 0x17, 0xfe00, 0x1200) || !mii_modify(p, 0x1c, 0, 4)))
			return;
		if (!mii_modify(p, 0x16, 0, 0x2000))
			return;
	}
	if (p->phy_oui == 0x1c1) {
		// A modify with nothing to clear or set still reads the register and writes it back, so it
		// is a step of the sequence and not a no-op.
		if (!mii_write(p, 0x1f, 0x52b5) || !mii_write(p, 0x10, 0xaf8a) || !mii_modify(p, 0x12, 0, 0) ||
			!mii_modify(p, 0x11, 0xc, 8) || !mii_write(p, 0x10, 0x8f8a) || !mii_write(p, 0x10, 0xaf86) ||
			!mii_modify(p, 0x12, 0xc, 8) || !mii_modify(p, 0x11, 0, 0) || !mii_write(p, 0x10, 0x8f86) ||
			!mii_write(p, 0x10, 0xaf82) || !mii_modify(p, 0x12, 0, 0) || !mii_modify(p, 0x11, 0x180, 0x100) ||
			!mii_write(p, 0x10, 0x8f82) || !mii_write(p, 0x1f, 0))
			return;
	}
	// Repeated because the PHY reset came after the first time.
	if (rev0 && !write_r0(p))
		return;
	if (oui732 && p->phy_model == 0x200) {
		if (fix && !mii_modify(p, 0x11, 0, 0x1000))
			return;
		if (!mii_write(p, 0x1f, 1) || !mii_modify(p, 0x19, 3, 1) || !mii_write(p, 0x1f, 0))
			return;
	}
	(void)mii_write(p, 4, advertised);
	(void)mii_modify(p, 0, 0, 0x1200);
}

void nforce_release(pci_device* pci, net_device* netdev) {
	nforce_private* p = priv_of(netdev);
	if (p->regs)
		pci_platform_iounmap(const_cast<uint8_t*>(p->regs));
	p->regs = nullptr;
	pci_set_drvdata(pci, nullptr);
	// Whoever still holds a reference now reaches the null operations instead of this driver. The
	// private data belongs to the network device, so p is dead after the put.
	netdev_init(netdev, &null_net_device_operations);
	netdev_put(netdev);
}

} // namespace

int nforce_update_link(nforce_private* p) {
	(void)mii_read(p, 1);
	// The link bit latches a loss until it is read, so the first reading is thrown away and this
	// one shows the present state.
	int bmsr = mii_read(p, 1);
	uint32_t speed = NFORCE_SPEED_10, duplex = 0;
	uint32_t adv = 0, lpa = 0;
	int up = 0;
	// A failed read is no link.
	if (bmsr >= 0 && (bmsr & 0x24) == 0x24) {
		int a = mii_read(p, 4), l = mii_read(p, 5);
		adv = a >= 0 ? static_cast<uint32_t>(a) : 0;
		lpa = l >= 0 ? static_cast<uint32_t>(l) : 0;
		int ctrl1000 = p->gigabit ? mii_read(p, 9) : -1;
		int stat1000 = p->gigabit ? mii_read(p, 10) : -1;
		uint32_t common = adv & lpa;
		// Gigabit needs our own offer (0x200) and the partner's (0x800). Below that the best
		// common mode wins: 0x1e1 and 0x0a1 share 0x0a1, where bit 0x80 gives 100 Mb/s half
		// duplex.
		if (p->gigabit && ctrl1000 >= 0 && (ctrl1000 & 0x200) && stat1000 >= 0 && (stat1000 & 0x800)) {
			speed = NFORCE_SPEED_1000;
			duplex = 1;
		} else if (common & 0x100) {
			speed = NFORCE_SPEED_100;
			duplex = 1;
		} else if (common & 0x80) {
			speed = NFORCE_SPEED_100;
		} else {
			duplex = (common & 0x40) ? 1 : 0;
		}
		up = 1;
	}
	// An unchanged mode leaves a running device alone; pause settings are then not worked out
	// again either.
	if (speed == p->link_speed && duplex == p->duplex)
		return up;
	p->link_speed = speed;
	p->duplex = duplex;
	// Units are stopped around the change of mode, and only those found running are started again,
	// so open and probe can call this with both off.
	bool tx_was = reg(p, TX_CONTROL) & 1, rx_was = reg(p, RX_CONTROL) & 1;
	if (tx_was)
		(void)nforce_stop_tx(p);
	if (rx_was)
		(void)nforce_stop_rx(p);
	bool g1000 = speed == NFORCE_SPEED_1000, g100 = speed == NFORCE_SPEED_100, half = !duplex;
	if (p->gigabit)
		set_reg(p, RANDOM_SEED, (reg(p, RANDOM_SEED) & 0xfffc00ff) | (g1000 ? 0x3ff00 : 0x7f00));
	// Bit 8 marks half duplex and the low two bits the speed: 100 Mb/s half duplex gives 0x101,
	// 1000 Mb/s full duplex gives 2.
	uint32_t phyif = (reg(p, PHY_IF) & ~0x103u) | (half ? 0x100 : 0) | (g100 ? 1 : 0) | (g1000 ? 2 : 0);
	set_reg(p, PHY_IF, phyif);
	int r6 = mii_read(p, 6);
	// Bit 0 of register 6 tells whether the partner negotiates; a failed read counts as no. The
	// special half-duplex timings apply only without negotiation.
	bool e = r6 >= 0 && (r6 & 1);
	bool variant = p->driver_data & NFORCE_DD_HALF_TIMING;
	uint32_t timing;
	if (phyif & IF_MODE) {
		if (g1000)
			timing = 0x14050f;
		else if (!e && half && variant)
			timing = g100 ? 0x16300f : 0x16190f;
		else
			timing = 0x16070f;
	} else {
		timing = (!e && half && variant) ? 0x152000 : 0x15050f;
	}
	set_reg(p, LINK_TIMING, timing);
	set_reg(p, REG_13C, 0x200010);
	// This rewrites the whole register and so drops bit 0, which the pause code below sets again
	// if sending pause frames is enabled.
	set_reg(p, MAC_CONTROL, half ? 0x3b0f3e : 0x3b0f3c);
	flush(p);
	set_reg(p, LINK_SPEED, speed);
	flush(p);

	bool rx_en = false, tx_en = false;
	if (!half) {
		// Bit 0x40 selects negotiated pause. If both sides offer 0xc00, receiving is enabled, and
		// sending too if bit 0x20 asks for it: yes for flags 0x73, no for 0x51. A partner offering
		// only 0x800 gets receiving alone.
		if (p->pause_flags & 0x40) {
			uint32_t a = adv & 0xc00, pp = lpa & 0xc00;
			bool tx_requested = p->pause_flags & 0x20;
			if (a == 0x800) {
				tx_en = pp == 0xc00;
			} else if (a == 0xc00 || a == 0x400) {
				if (lpa & 0x400) {
					rx_en = true;
					tx_en = tx_requested;
				}
				if (a == 0xc00 && pp == 0x800)
					rx_en = true;
			}
		} else {
			// Without negotiation bits 4 and 8 carry the wanted setting, so they must be read
			// before they are cleared below and set again to what was really enabled.
			rx_en = p->pause_flags & 4;
			tx_en = p->pause_flags & 8;
		}
	}
	p->pause_flags &= ~0xcu;
	if (p->pause_flags & 1) {
		uint32_t v = reg(p, RX_PAUSE);
		set_reg(p, RX_PAUSE, rx_en ? v | 8 : v & ~8u);
		if (rx_en)
			p->pause_flags |= 4;
	}
	if (p->pause_flags & 2) {
		if (tx_en) {
			if (p->driver_data & NFORCE_DD_PAUSE_V3) {
				set_reg(p, PAUSE_LIMIT, reg(p, PAUSE_LIMIT) | 0x10000);
				set_reg(p, PAUSE_FRAME, 0x9f00880);
			} else {
				set_reg(p, PAUSE_FRAME, (p->driver_data & NFORCE_DD_PAUSE_V2) ? 0x56003f0 : 0x1800010);
			}
			set_reg(p, MAC_CONTROL, reg(p, MAC_CONTROL) | 1);
			p->pause_flags |= 8;
		} else {
			set_reg(p, PAUSE_FRAME, 0xfff0080);
			set_reg(p, MAC_CONTROL, reg(p, MAC_CONTROL) & ~1u);
		}
	}
	if (tx_was)
		nforce_start_tx(p);
	if (rx_was)
		nforce_start_rx(p);
	return up;
}

int nforce_probe(pci_device* pci) {
	net_device* netdev = ethernet_device_alloc(sizeof(nforce_private));
	if (!netdev)
		return ERR(ENOMEM, 2);
	netdev_init(netdev, &nforce_operations);
	netdev->dev = &pci->dev;
	pci_set_drvdata(pci, netdev);
	nforce_private* p = priv_of(netdev);
	p->pci = pci;
	p->netdev = netdev;
	p->dma = &pci->dma;
	p->driver_data = pci->id ? pci->id->driver_data : 0;
	dma_set_address_mask(p->dma, 0xffffffffull);
	pci_enable_device(pci);

	int rc = ERR(EINVAL, 4);
	bool cleared_20 = false;
	p->window = (p->driver_data & NFORCE_DD_LARGE_WINDOW) ? 0x604 : 0x270;
	for (uint32_t bar = PCI_BASE_ADDRESS_0; bar <= PCI_BASE_ADDRESS_5; bar += 4) {
		uint32_t value = 0;
		(void)pci_read_config_dword(pci, bar, &value);
		// I/O ranges, marked by bit 0, and ranges too short for the window are passed over. The
		// first that fits is used, and a failed mapping ends the search.
		if ((value & 1) || pci_bar_length(pci, bar) < p->window)
			continue;
		p->regs = static_cast<volatile uint8_t*>(pci_platform_ioremap(pci, pci_bar_base(pci, bar), p->window));
		rc = p->regs ? 0 : ERR(ENOMEM, 3);
		break;
	}
	if (rc != 0)
		goto err;
	{
		uint32_t a = reg(p, MAC_A), b = reg(p, MAC_B);
		uint8_t* mac = netdev->hw_addr;
		// The address 00:11:22:33:44:55 is read from a = 0x33221100, b = 0x5544 in this order, and
		// from a = 0x22334455, b = 0x0011 in the other.
		if ((p->driver_data & NFORCE_DD_MAC_ORDER) || (reg(p, TX_DEFER) & 0x8000)) {
			for (unsigned int i = 0; i < 4; i++)
				mac[i] = static_cast<uint8_t>(a >> (8 * i));
			mac[4] = static_cast<uint8_t>(b);
			mac[5] = static_cast<uint8_t>(b >> 8);
		} else {
			mac[0] = static_cast<uint8_t>(b >> 8);
			mac[1] = static_cast<uint8_t>(b);
			for (unsigned int i = 0; i < 4; i++)
				mac[2 + i] = static_cast<uint8_t>(a >> (24 - 8 * i));
		}
		bool zero = !(mac[0] | mac[1] | mac[2] | mac[3] | mac[4] | mac[5]);
		// A group address or all zeros cannot be a station address, so probe fails.
		if ((mac[0] & 1) || zero) {
			rc = ERR(EADDRNOTAVAIL);
			goto err;
		}
	}
	set_reg(p, REG_200, 0);
	if (p->driver_data & NFORCE_DD_POWER) {
		uint32_t v = reg(p, POWER) & 0xfffff0ea;
		// The qualifying byte: the programming interface of the class.
		if ((p->driver_data & NFORCE_DD_POWER_BIT0) && (pci->class_code & 0xff) > 0xa2)
			v |= 1;
		set_reg(p, POWER, v);
	}
	set_reg(p, MII_MASK, 0);
	// Bit 20 is cleared for the PHY scan and put back if no PHY answers.
	if (reg(p, ADAPTER_CONTROL) & 0x100000) {
		set_reg(p, ADAPTER_CONTROL, reg(p, ADAPTER_CONTROL) & ~0x100000u);
		cleared_20 = true;
	}
	set_reg(p, MII_STATUS, 0xf);
	{
		bool phy_ready = false;
		if ((p->driver_data & NFORCE_DD_MGMT) && (reg(p, TX_CONTROL) & 0x40040000) == 0x40040000)
			phy_ready = management_unit(p);
		if (!phy_find(p)) {
			if (cleared_20)
				set_reg(p, ADAPTER_CONTROL, reg(p, ADAPTER_CONTROL) | 0x100000);
			rc = ERR(ENODEV);
			goto err;
		}
		if (phy_ready) {
			// The management unit's PHY setup is left untouched, but nforce_update_link still
			// needs to know whether the gigabit registers exist.
			int bmsr = mii_read(p, 1);
			p->gigabit = (bmsr >= 0 && (bmsr & 0x100)) ? 0x100 : 0;
		} else {
			phy_setup(p);
		}
	}
	p->pause_flags = 0x51;
	if (p->driver_data & (NFORCE_DD_PAUSE_V1 | NFORCE_DD_PAUSE_V2 | NFORCE_DD_PAUSE_V3)) {
		p->pause_flags = 0x73;
		set_reg(p, PAUSE_FRAME, 0xfff0080);
	}
	p->link_speed = NFORCE_SPEED_10;
	p->duplex = 0;
	rc = net_device_register(netdev);
	if (rc != 0)
		goto err;
	nforce_link_check(p);
	return 0;
err:
	// Reached with or without a register mapping; nforce_release checks for that.
	nforce_release(pci, netdev);
	return rc;
}

void nforce_remove(pci_device* pci) {
	auto* netdev = static_cast<net_device*>(pci_get_drvdata(pci));
	nforce_private* p = priv_of(netdev);
	// Unregistering comes first, so the PHY and semaphore writes below do not run under an open
	// device.
	net_device_unregister(netdev);
	if (p->phy_oui == OUI_MARVELL_LIKE && p->phy_model == 0x200) {
		(void)mii_write(p, 0x1f, 1);
		(void)mii_modify(p, 0x19, 0, 3);
		(void)mii_write(p, 0x1f, 0);
		(void)mii_modify(p, 0, 0, 0x1200);
	}
	if ((p->driver_data & NFORCE_DD_MGMT) && p->mgmt_sema)
		set_reg(p, TX_CONTROL, reg(p, TX_CONTROL) & ~0xf000u);
	// Units that never stopped keep their memory for good.
	if (p->stuck && stop_units(p)) {
		p->stuck = false;
		release(p);
	}
	// Must stay last: it unmaps the registers that the steps above use.
	nforce_release(pci, netdev);
}

namespace {

#define NFORCE_ROW(id, name, data) PCI_ROM(0x10de, id, name, name, data)

// The last column holds the NFORCE_DD flags that probe copies to driver_data; they select power,
// management, pause and timing handling for each device.
constinit const pci_device_id nforce_ids[] = {
	NFORCE_ROW(0x01c3, "nForce", 0x3),
	NFORCE_ROW(0x0066, "nForce2", 0x3),
	NFORCE_ROW(0x00d6, "nForce3", 0x3),
	NFORCE_ROW(0x0086, "nForce3", 0x17),
	NFORCE_ROW(0x008c, "nForce3", 0x17),
	NFORCE_ROW(0x00e6, "nForce3", 0x17),
	NFORCE_ROW(0x00df, "nForce3", 0x17),
	NFORCE_ROW(0x0056, "CK804", 0x8021e),
	NFORCE_ROW(0x0057, "CK804", 0x8021e),
	NFORCE_ROW(0x0037, "MCP04", 0x8021e),
	NFORCE_ROW(0x0038, "MCP04", 0x8021e),
	NFORCE_ROW(0x0268, "MCP51", 0x80030a),
	NFORCE_ROW(0x0269, "MCP51", 0x80030a),
	NFORCE_ROW(0x0372, "MCP55", 0x10937fe),
	NFORCE_ROW(0x0373, "MCP55", 0x10937fe),
	NFORCE_ROW(0x03e5, "MCP61", 0x101774a),
	NFORCE_ROW(0x03e6, "MCP61", 0x101774a),
	NFORCE_ROW(0x03ee, "MCP61", 0x101774a),
	NFORCE_ROW(0x03ef, "MCP61", 0x101774a),
	NFORCE_ROW(0x0450, "MCP65", 0x129774e),
	NFORCE_ROW(0x0451, "MCP65", 0x129774e),
	NFORCE_ROW(0x0452, "MCP65", 0x129774e),
	NFORCE_ROW(0x0453, "MCP65", 0x129774e),
	NFORCE_ROW(0x054c, "MCP67", 0x121774a),
	NFORCE_ROW(0x054d, "MCP67", 0x121774a),
	NFORCE_ROW(0x054e, "MCP67", 0x121774a),
	NFORCE_ROW(0x054f, "MCP67", 0x121774a),
	NFORCE_ROW(0x07dc, "MCP73", 0x121f74a),
	NFORCE_ROW(0x07dd, "MCP73", 0x121f74a),
	NFORCE_ROW(0x07de, "MCP73", 0x121f74a),
	NFORCE_ROW(0x07df, "MCP73", 0x121f74a),
	NFORCE_ROW(0x0760, "MCP77", 0x17aff5a),
	NFORCE_ROW(0x0761, "MCP77", 0x17aff5a),
	NFORCE_ROW(0x0762, "MCP77", 0x17aff5a),
	NFORCE_ROW(0x0763, "MCP77", 0x17aff5a),
	NFORCE_ROW(0x0ab0, "MCP79", 0x17cdf5e),
	NFORCE_ROW(0x0ab1, "MCP79", 0x17cdf5e),
	NFORCE_ROW(0x0ab2, "MCP79", 0x17cdf5e),
	NFORCE_ROW(0x0ab3, "MCP79", 0x17cdf5e),
	NFORCE_ROW(0x0d7d, "MCP89", 0x64df5e),
};

} // namespace

TABLE_ENTRY(pci_drivers, PCI_DRIVER_KEY_NORMAL) pci_driver nforce_driver = {
	nforce_ids, sizeof(nforce_ids) / sizeof(nforce_ids[0]), 0, 0, nforce_probe, nforce_remove,
};

} // namespace nimb
