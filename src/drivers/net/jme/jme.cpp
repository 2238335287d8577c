// The jme driver (see the header).  Both rings lie in one coherent block;
// receive buffers are mapped for the chip one by one and the core maps the
// frames sent.  Transmit descriptors carry 32-bit addresses, so the DMA
// mask is 32 bits and a frame mapped at or above 4 GiB is refused.
#include "drivers/net/jme/jme.h"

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

// Drives the chip's transmit and receive units from a poll routine, with link changes deciding
// when they run. Opening allocates memory and sets the PHY going but does not start the units;
// jme_poll starts both rings from scratch once jme_check_link has recorded a link, and stops them
// and resets the MAC when that link changes. The control values cached in jme_private are the base
// for starting and stopping a unit, which adds or leaves out bits. A unit that will not stop sets
// stuck, which keeps the memory until a later stop succeeds.
FILE_NUMBER(FILENO_jme);

namespace {

constexpr uint64_t FOUR_GIB = uint64_t{1} << 32;
// RX_OWN and RX_VALID are the same bit in different words: ownership is in word 0, validity in
// word 1.
constexpr uint32_t RX_OWN = 0x80000000, RX_INTR = 0x40000000, RX_VALID = 0x80000000;

jme_private* priv_of(net_device* netdev) { return static_cast<jme_private*>(netdev->priv); }

uint32_t reg(const jme_private* p, uint32_t offset) { return readl(p->regs + offset); }
void set_reg(jme_private* p, uint32_t offset, uint32_t value) { writel(value, p->regs + offset); }

uint32_t volatile_word(const jme_desc* desc, unsigned int i) {
	return reinterpret_cast<const volatile uint32_t&>(desc->w[i]);
}

// Waits up to 5000 times 20 microseconds, about 100 ms, for bit 0x10 to clear. The value returned
// is the register as last read, with read data in its upper half; on a timeout it is 0 and done is
// false.
uint32_t mdio_wait(jme_private* p, bool* done) {
	for (unsigned int i = 0; i < 5000; i++) {
		timer_delay_us(20);
		uint32_t v = reg(p, 0x050);
		if (!(v & 0x10)) {
			*done = true;
			return v;
		}
	}
	*done = false;
	return 0;
}

uint16_t mdio_read_once(jme_private* p, unsigned int phy, unsigned int reg_number) {
	// Register 26 of PHY 1 gives 0xd000 | 0x40 | 0x10 = 0xd050, where 0x10 is the bit mdio_wait
	// watches.
	set_reg(p, 0x050, (reg_number & 0x1f) << 11 | (phy & 0x1f) << 6 | 0x10);
	bool done;
	uint32_t v = mdio_wait(p, &done);
	return done ? static_cast<uint16_t>(v >> 16) : 0;
}

uint16_t mdio_read(jme_private* p, unsigned int phy, unsigned int reg_number) {
	uint16_t v = mdio_read_once(p, phy, reg_number);
	// Register 1 is the MII status register, whose link bit latches a past loss; the second read
	// gives the present state.
	if (reg_number == 1)
		v = mdio_read_once(p, phy, reg_number);
	return v;
}

void mdio_write(jme_private* p, unsigned int phy, unsigned int reg_number, uint16_t value) {
	// A write differs from a read by bit 0x20 and carries the value in the upper half: 0x1200 to
	// register 0 of PHY 1 is 0x12000070. The wait afterwards keeps the next command from meeting a
	// busy interface.
	set_reg(p, 0x050, static_cast<uint32_t>(value) << 16 | (reg_number & 0x1f) << 11 | (phy & 0x1f) << 6 | 0x30);
	bool done;
	(void)mdio_wait(p, &done);
}

// Pulses bit 30 over the cached control value, then clears the registers of both rings, so
// start_rx and start_tx have to program them again. The station address registers 0x038 and 0x03c
// are not in the list; jme_probe reads them after this reset.
void reset_mac(jme_private* p) {
	set_reg(p, 0x054, p->global_control | 0x40000000);
	timer_delay_us(2);
	set_reg(p, 0x054, p->global_control);
	static constexpr uint32_t CLEARED[] = { 0x024, 0x028, 0x02c, 0x030, 0x004, 0x008, 0x00c, 0x010, 0x040, 0x044 };
	for (uint32_t offset : CLEARED)
		set_reg(p, offset, 0);
	for (uint32_t entry = 0; entry < 8; entry++) {
		// Register 0x04c selects and 0x048 carries the data, so the barriers keep each pair in
		// order. Entry 3 is written through selectors 0x0b, 0x03, 0x13, 0x23 and 0x33.
		set_reg(p, 0x04c, entry | 8);
		wmb();
		set_reg(p, 0x048, 0xcdcdcdcd);
		wmb();
		static constexpr uint32_t WORDS[] = { 0x00, 0x10, 0x20, 0x30 };
		for (uint32_t word : WORDS) {
			set_reg(p, 0x04c, word | entry);
			wmb();
			set_reg(p, 0x048, 0);
			wmb();
		}
	}
	set_reg(p, 0x808, 0xff300201);
	set_reg(p, 0x80c, 0);
}

// Waits up to 10 ms for bit 0 of the unit's control register to clear.
bool unit_stopped(jme_private* p, uint32_t offset) {
	for (unsigned int i = 0; i < 10; i++) {
		if (!(reg(p, offset) & 1))
			return true;
		timer_delay_ms(1);
	}
	// One last look, so a unit that stops during the tenth wait still counts.
	return !(reg(p, offset) & 1);
}

// Both units told to stop: true when both did.
bool stop_units(jme_private* p) {
	// The cached values have bit 0 clear, so writing them back asks the unit to stop. The transmit
	// unit is stopped even when the receive unit timed out.
	set_reg(p, 0x020, p->rx_control);
	bool rx = unit_stopped(p, 0x020);
	set_reg(p, 0x000, p->tx_control);
	bool tx = unit_stopped(p, 0x000);
	return rx && tx;
}

// The slot must hold a buffer. Word 0 is cleared first so the chip does not own the descriptor
// while it is rewritten, and the barrier puts address and size in place before ownership is given.
bool post_rx(jme_private* p, unsigned int i) {
	io_buffer* iobuf = p->rx_buf[i];
	uint64_t address = dma_address(&iobuf->map, iobuf->data);
	jme_desc* desc = &p->shared->rx[i];
	desc->w[0] = 0;
	desc->w[1] = JME_RX_BUFFER;
	desc->w[3] = static_cast<uint32_t>(address);
	desc->w[2] = static_cast<uint32_t>(address >> 32);
	wmb();
	desc->w[0] = RX_OWN | RX_INTR;
	return true;
}

void free_rx(jme_private* p) {
	for (auto& iobuf : p->rx_buf) {
		if (iobuf)
			io_buffer_free_rx(iobuf);
		iobuf = nullptr;
	}
}

// To be called only once both units have stopped, as the chip may otherwise still reach this
// memory.
void release(jme_private* p) {
	free_rx(p);
	// The core completes the frames still queued once the device closes.
	for (auto& iobuf : p->tx_buf)
		iobuf = nullptr;
	if (p->shared)
		dma_buffer_free(&p->shared_map, p->shared, sizeof(jme_shared));
	p->shared = nullptr;
}

uint64_t bus_address(const jme_private* p, const void* address) { return dma_address(&p->shared_map, address); }

// Expects a stopped unit and an allocated ring. Descriptors are posted and the ring registers
// written before the last write sets the start bit, so the unit begins at slot 0 with the ring
// ready.
void start_rx(jme_private* p) {
	for (unsigned int i = 0; i < JME_RING; i++) {
		if (p->rx_buf[i])
			post_rx(p, i);
	}
	p->rx_index = p->rx_refill = 0;
	uint64_t ring = bus_address(p, p->shared->rx);
	set_reg(p, 0x020, p->rx_control);
	set_reg(p, 0x024, static_cast<uint32_t>(ring));
	set_reg(p, 0x028, static_cast<uint32_t>(ring >> 32));
	set_reg(p, 0x030, static_cast<uint32_t>(ring));
	set_reg(p, 0x02c, JME_RING);
	p->rx_mac_control |= 0xd00;
	set_reg(p, 0x034, p->rx_mac_control);
	set_reg(p, 0x020, p->rx_control | 5);
}

// Empties the ring and starts it at slot 0. Frames still held, including those queued before a
// link came up, are completed with an error, because their descriptors have just been wiped.
void start_tx(net_device* netdev, jme_private* p) {
	p->tx_next_to_clean = p->tx_next_to_use = 0;
	p->tx_free = JME_RING;
	memset(p->shared->tx, 0, sizeof(p->shared->tx));
	for (auto& iobuf : p->tx_buf) {
		if (iobuf)
			// The link went while they waited (the system has no
			// "no link" error number: "network down" stands for it).
			net_device_transmit_complete(netdev, iobuf, ERR(ENETDOWN));
		iobuf = nullptr;
	}
	uint64_t ring = bus_address(p, p->shared->tx);
	set_reg(p, 0x000, 4);
	set_reg(p, 0x004, static_cast<uint32_t>(ring));
	set_reg(p, 0x008, static_cast<uint32_t>(ring >> 32));
	set_reg(p, 0x010, static_cast<uint32_t>(ring));
	set_reg(p, 0x00c, JME_RING);
	set_reg(p, 0x000, p->tx_control | 1);
}

// Receive slots from the refill index up to and including `last` get a
// buffer where they have none.
void refill(jme_private* p, unsigned int last) {
	// A failed allocation returns with rx_refill still at the empty slot, so the next call resumes
	// there. Slots that kept their buffer are passed over. With rx_refill at 1 and last at 3,
	// slots 1 to 3 are filled. The masking needs JME_RING to be a power of two.
	for (;;) {
		unsigned int i = p->rx_refill;
		if (!p->rx_buf[i]) {
			io_buffer* iobuf = io_buffer_alloc_rx(JME_RX_BUFFER, p->dma);
			if (!iobuf)
				return;
			p->rx_buf[i] = iobuf;
			post_rx(p, i);
		}
		p->rx_refill = (i + 1) & (JME_RING - 1);
		if (i == last)
			return;
	}
}

void tx_complete(net_device* netdev, jme_private* p) {
	unsigned int in_flight = JME_RING - p->tx_free, done = 0;
	unsigned int i = p->tx_next_to_clean;
	// Goes oldest first and stops at the first descriptor whose bit 31 is still set, which means
	// the chip has not finished it.
	for (; done < in_flight; done++, i = (i + 1) & (JME_RING - 1)) {
		io_buffer* iobuf = p->tx_buf[i];
		uint32_t flags = volatile_word(&p->shared->tx[i], 0);
		if (!iobuf || (flags & 0x80000000))
			break;
		p->tx_buf[i] = nullptr;
		net_device_transmit_complete(netdev, iobuf, (flags & 0x38000000) ? ERR(EIO, 1) : 0);
	}
	p->tx_next_to_clean = i;
	// The count is added rather than assigned, so a slot taken by a transmit during a completion
	// would still be accounted for.
	p->tx_free += done;
	set_reg(p, 0x820, 1);
}

void rx_poll(net_device* netdev, jme_private* p) {
	unsigned int index = p->rx_index;
	// One call takes at most a ring's worth of frames, which bounds the time spent here.
	for (unsigned int n = 0; n < JME_RING; n++) {
		jme_desc* desc = &p->shared->rx[index];
		io_buffer* iobuf = p->rx_buf[index];
		uint32_t w0 = volatile_word(desc, 0);
		if (!iobuf || (w0 & RX_OWN))
			break;
		// Word 1 may be trusted only after ownership was seen to be back; the barrier keeps that
		// order.
		rmb();
		uint32_t w1 = volatile_word(desc, 1);
		if (!(w1 & RX_VALID))
			break;
		// A word 1 of 0x8100003c means valid, one descriptor, no error bits and 60 bytes.
		unsigned int count = (w1 >> 24) & 0x7f;
		uint32_t length = w1 & 0xffff;
		// The chip cannot have used no descriptor, nor more than the
		// ring has: such a frame is dropped as a spread one is.
		bool bad_count = count == 0 || count > JME_RING;
		if (bad_count) {
			p->rx_bad_count++;
			// A count of 0 becomes 1 so the index still moves on; one above the ring size is cut
			// so that no slot is reposted twice.
			count = count ? JME_RING : 1;
		}
		// Each slot the frame used keeps its buffer and goes back to the chip, and one failure is
		// reported for the whole frame, with no buffer because none leaves the ring.
		if (bad_count || count >= 2 || ((w1 >> 16) & 0xff)) {
			for (unsigned int k = 0; k < count; k++) {
				unsigned int j = (index + k) & (JME_RING - 1);
				if (p->rx_buf[j])
					post_rx(p, j);
			}
			net_device_receive_failed(netdev, nullptr, ERR(EINVAL, 1));
		} else if (length < ETH_HLEN || length > JME_RX_BUFFER) {
			p->rx_bad_length++;
			post_rx(p, index);
			net_device_receive_failed(netdev, nullptr, ERR(EINVAL, 2));
		} else {
			io_buffer_put(iobuf, length);
			// The slot is emptied before delivery, as the buffer then belongs to the core, and
			// refill puts a new one in its place.
			p->rx_buf[index] = nullptr;
			net_device_receive(netdev, iobuf);
			refill(p, index);
		}
		index = (index + count) & (JME_RING - 1);
	}
	p->rx_index = index;
}

int jme_open(net_device* netdev) {
	jme_private* p = priv_of(netdev);
	// Memory left from a close that could not stop the units is freed here, before a new block is
	// allocated, and only if they stop now.
	if (p->stuck) {
		if (!stop_units(p))
			return ERR(EBUSY);
		p->stuck = false;
		release(p);
	}
	auto* shared = static_cast<jme_shared*>(dma_buffer_alloc(p->dma, &p->shared_map, sizeof(jme_shared), 16));
	if (!shared)
		return ERR(ENOMEM, 1);
	// The sum is the address just past the block, so a block ending exactly at 4 GiB is still
	// accepted.
	if (dma_address(&p->shared_map, shared) + sizeof(*shared) > FOUR_GIB) {
		dma_buffer_free(&p->shared_map, shared, sizeof(*shared));
		return ERR(ERANGE, 1);
	}
	memset(shared, 0, sizeof(*shared));
	p->shared = shared;
	for (auto& iobuf : p->rx_buf) {
		iobuf = io_buffer_alloc_rx(JME_RX_BUFFER, p->dma);
		// A partly filled set is released together with the rings; release skips the empty slots.
		if (!iobuf) {
			release(p);
			return ERR(ENOMEM, 2);
		}
	}
	p->tx_free = JME_RING;
	p->tx_next_to_clean = p->tx_next_to_use = 0;
	const uint8_t* mac = netdev->ll_addr;
	set_reg(p, 0x038, mac[0] | mac[1] << 8 | mac[2] << 16 | static_cast<uint32_t>(mac[3]) << 24);
	set_reg(p, 0x03c, mac[4] | mac[5] << 8);
	mdio_write(p, p->phy, 4, 0x0de0);
	// Register 9 is the gigabit control register of the MII standard and is written only for the
	// 0x0250 device, the gigabit one in jme_ids.
	if (p->pci->device_id == 0x0250)
		mdio_write(p, p->phy, 9, 0x0300);
	// Both writes below build on the value read here, so its other bits are kept. The units stay
	// off until jme_poll handles a link event.
	uint16_t bmcr = mdio_read(p, p->phy, 0);
	mdio_write(p, p->phy, 0, bmcr | 0x8000);
	mdio_write(p, p->phy, 0, bmcr | 0x1200);
	return 0;
}

void jme_close(net_device* netdev) {
	jme_private* p = priv_of(netdev);
	if (!p->shared)
		return;
	// The units stop and the MAC is reset before anything they reach goes.
	bool stopped = stop_units(p);
	reset_mac(p);
	// Without this, a reopened device that came back with the same status would look unchanged to
	// jme_check_link, and its rings would not be started.
	p->link_status = 0;
	mdio_write(p, p->phy, 0, 0x0800);
	net_device_link_down(netdev);
	if (stopped)
		release(p);
	else
		p->stuck = true;
}

int jme_transmit(net_device* netdev, io_buffer* iobuf) {
	jme_private* p = priv_of(netdev);
	if (p->tx_free < 1)
		return ERR(EOVERFLOW);
	size_t length = io_buffer_length(iobuf);
	uint64_t address = dma_address(&iobuf->map, iobuf->data);
	// The whole frame must lie below 4 GiB: at 0xfffffff0, 16 bytes pass and 17 are refused. The
	// test comes before a slot is taken, so a refusal changes nothing.
	if (address >= FOUR_GIB || FOUR_GIB - address < length)
		return ERR(ERANGE, 2);
	unsigned int slot = p->tx_next_to_use;
	p->tx_free--;
	p->tx_next_to_use = (slot + 1) & (JME_RING - 1);
	jme_desc* desc = &p->shared->tx[slot];
	desc->w[0] = desc->w[1] = desc->w[2] = 0;
	desc->w[1] = static_cast<uint32_t>(length) & 0xffff;
	desc->w[2] = static_cast<uint32_t>(length) & 0xffff;
	desc->w[3] = static_cast<uint32_t>(address);
	// Lengths and address must be visible before word 0 hands the descriptor over, and word 0
	// before the register write prompts the chip.
	wmb();
	desc->w[0] = 0xc0000000;
	wmb();
	p->tx_buf[slot] = iobuf;
	set_reg(p, 0x000, p->tx_control | 0x101);
	return 0;
}

void jme_poll(net_device* netdev) {
	jme_private* p = priv_of(netdev);
	if (!p->shared || p->stuck)
		return;
	uint32_t s = reg(p, 0x820);
	// All ones is what reads return when a PCI device no longer answers, so it is not taken as a
	// set of events.
	if (!(s & JME_EVENTS) || s == 0xffffffff)
		return;
	bool data = false;
	if (s & 0xa0000000) {
		// A result of 1 means the status matches the recorded link and the rings may go on
		// running. Otherwise an old link is torn down first, then the new state is recorded and
		// the rings restarted if there is a link.
		if (jme_check_link(netdev, true) != 1) {
			if (p->link_status) {
				net_device_link_down(netdev);
				bool stopped = stop_units(p);
				// Clears bits 4 to 6, which jme_check_link sets again for the new speed and
				// duplex.
				p->global_control &= 0xffffff8f;
				set_reg(p, 0x054, p->global_control);
				reset_mac(p);
				// The rings must not be restarted while a unit may still be using them.
				if (!stopped) {
					p->stuck = true;
					return;
				}
			}
			(void)jme_check_link(netdev, false);
			if (p->link_status) {
				start_rx(p);
				start_tx(netdev, p);
			}
		}
	} else {
		if (s & 1) {
			tx_complete(netdev, p);
			data = true;
		}
		if (s & 0x1100) {
			rx_poll(netdev, p);
			set_reg(p, 0x820, s & 0x1100);
			// This cause needs the receive unit started again, with the same value start_rx ends
			// on.
			if (s & 0x1000)
				set_reg(p, 0x020, p->rx_control | 5);
			data = true;
		}
	}
	// Causes 0x1, 0x100 and 0x1000 were acknowledged above. Writing them again could wipe out an
	// event that came in since, so with s at 0x1101 this writes 0.
	set_reg(p, 0x820, data ? s & ~uint32_t{0x1101} : s);
}

void jme_irq(net_device* netdev, int enable) {
	jme_private* p = priv_of(netdev);
	// The read back pushes the posted write out to the device before the function returns.
	set_reg(p, enable ? 0x828 : 0x82c, JME_EVENTS);
	(void)reg(p, enable ? 0x828 : 0x82c);
}

constinit const net_device_operations jme_operations = { jme_open, jme_close, jme_transmit, jme_poll, jme_irq };

void jme_release(pci_device* pci, net_device* netdev) {
	jme_private* p = priv_of(netdev);
	if (p->regs)
		pci_platform_iounmap(const_cast<uint8_t*>(p->regs));
	p->regs = nullptr;
	pci_set_drvdata(pci, nullptr);
	// The null operations keep a remaining holder of the device from calling into this driver once
	// its registers are unmapped.
	netdev_init(netdev, &null_net_device_operations);
	netdev_put(netdev);
}

} // namespace

// Returns 1 only when there is a link and its status equals the recorded one. A 0 covers no link,
// a change and a link just set up, so callers look at p->link_status to tell them apart. With
// test_only set, neither the record nor the MAC is altered.
int jme_check_link(net_device* netdev, bool test_only) {
	jme_private* p = priv_of(netdev);
	uint32_t s = reg(p, 0x430);
	if (!(s & 0x400)) {
		if (!test_only) {
			p->link_status = 0;
			net_device_link_down(netdev);
		}
		return 0;
	}
	// Gives the chip up to 500 microseconds to set bit 0x800, then goes on with the last value
	// read.
	for (unsigned int i = 0; i < 500 && !(s & 0x800); i++) {
		timer_delay_us(1);
		s = reg(p, 0x430);
	}
	if (s == p->link_status)
		return 1;
	if (test_only)
		return 0;
	p->link_status = s;
	uint32_t speed = (s >> 14) & 3;
	// Bits 4 to 6 and 20 to 23 are cleared for the new link. A status of 0xac00 has speed 2 and
	// the full-duplex bit, which adds 0x500030 and 0x40, together 0x500070.
	uint32_t g = p->global_control & 0xff0fff8f;
	g |= speed == 2 ? 0x500030 : speed == 1 ? 0xa00020 : 0xa00010;
	bool full = s & 0x2000;
	if (full) {
		set_reg(p, 0x014, 0x60000323);
		g |= 0x40;
	} else {
		set_reg(p, 0x014, 0x6000033f);
		set_reg(p, 0x01c, 0x80200088);
	}
	// Stays 0 for other devices and revisions and is written regardless, so no value from an
	// earlier link remains. On the affected revision, speed 1 at half duplex gives 0x20 | 0x40 =
	// 0x60.
	uint32_t workaround = 0;
	if (p->pci->device_id == 0x0250 && p->revision == 0x11) {
		workaround = full ? 0 : 0x20;
		if (speed == 1) {
			mdio_write(p, p->phy, 27, 0);
			workaround |= 0x40;
		} else if (speed == 2) {
			mdio_write(p, p->phy, 27, 4);
		} else {
			mdio_write(p, p->phy, 27, 4);
			workaround |= 0x40;
		}
	}
	set_reg(p, 0x80c, workaround);
	// The cached copy is updated too, because reset_mac writes it back.
	p->global_control = g;
	set_reg(p, 0x054, g);
	net_device_link_error(netdev, 0);
	return 0;
}

int jme_probe(pci_device* pci) {
	net_device* netdev = ethernet_device_alloc(sizeof(jme_private));
	if (!netdev)
		return ERR(ENOMEM, 3);
	netdev_init(netdev, &jme_operations);
	netdev->dev = &pci->dev;
	netdev->dma = &pci->dma;
	pci_set_drvdata(pci, netdev);
	jme_private* p = priv_of(netdev);
	p->netdev = netdev;
	p->pci = pci;
	p->dma = &pci->dma;
	dma_set_address_mask(p->dma, 0xffffffffull);
	// Set ahead for the mapping failure just below, which jumps straight to the cleanup.
	int rc = ERR(ENOMEM, 4);
	p->regs = pci->membase ? static_cast<volatile uint8_t*>(pci_platform_ioremap(pci, pci->membase, JME_REGS))
			       : nullptr;
	if (!p->regs)
		goto err;
	p->rx_control = 0x3f000800;
	p->rx_mac_control = 0xd;
	p->phy = 1;
	pci_enable_device(pci);
	{
		// The braces limit these variables to the block, since C++ does not let the goto above
		// jump past an initialisation into their scope.
		uint8_t v = 0;
		(void)pci_read_config_byte(pci, 0x59, &v);
		v &= 0x70;
		p->tx_control = v == 0 ? 0x14 : v == 0x10 ? 0x24 : 0x34;
	}
	// Kept for jme_check_link, which compares it with 0x11; a register value of 0x1100 gives that
	// revision.
	p->revision = (reg(p, 0x844) >> 8) & 0xff;
	mdio_write(p, p->phy, 27, 4);
	mdio_write(p, p->phy, 26, mdio_read(p, p->phy, 26) | 0x1000);
	mdio_write(p, p->phy, 0, 0x0800);
	reset_mac(p);
	{
		uint32_t v = reg(p, 0x440);
		if (v & 0x20) {
			set_reg(p, 0x440, v | 0x20000);
			set_reg(p, 0x440, v | 0x30000);
			timer_delay_ms(12);
			bool done = false;
			// Allows about two seconds for bit 0x10000 to clear. The station address registers are
			// read only after this has finished.
			for (unsigned int i = 0; i < 2000 && !done; i++) {
				timer_delay_ms(1);
				done = !(reg(p, 0x440) & 0x10000);
			}
			if (!done) {
				rc = ERR(EIO, 2);
				goto err;
			}
		}
	}
	{
		// The reverse of the packing in jme_open: the low register holds bytes 0 to 3, lowest
		// first, and the high one bytes 4 and 5.
		uint32_t low = reg(p, 0x038), high = reg(p, 0x03c);
		for (unsigned int i = 0; i < 4; i++)
			netdev->hw_addr[i] = static_cast<uint8_t>(low >> (8 * i));
		netdev->hw_addr[4] = static_cast<uint8_t>(high);
		netdev->hw_addr[5] = static_cast<uint8_t>(high >> 8);
	}
	rc = net_device_register(netdev);
	if (rc != 0)
		goto err;
	return 0;
err:
	jme_release(pci, netdev);
	return rc;
}

void jme_remove(pci_device* pci) {
	auto* netdev = static_cast<net_device*>(pci_get_drvdata(pci));
	jme_private* p = priv_of(netdev);
	net_device_unregister(netdev);
	// Units that never stopped keep their memory for good.
	if (p->stuck && stop_units(p)) {
		p->stuck = false;
		release(p);
	}
	// This comes last because stopping the units needs the mapped registers and the private data.
	jme_release(pci, netdev);
}

namespace {

constinit const pci_device_id jme_ids[] = {
	PCI_ROM(0x197b, 0x0250, "jme", "JMicron Gigabit Ethernet", 0),
	PCI_ROM(0x197b, 0x0260, "jmfe", "JMicron Fast Ethernet", 0),
};

} // namespace

TABLE_ENTRY(pci_drivers, PCI_DRIVER_KEY_NORMAL) pci_driver jme_driver = {
	jme_ids, sizeof(jme_ids) / sizeof(jme_ids[0]), 0, 0, jme_probe, jme_remove,
};

} // namespace nimb
