// The Realtek driver (see the header).  Every length the chip writes back
// is checked against the buffer it lands in before a byte of it is used;
// memory the chip reaches stays allocated until the chip is known to have
// stopped.
#include "drivers/net/realtek/realtek.h"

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

// Drives three chip generations through one set of network device operations. Probe resets the
// chip, lets detect fill in `legacy`, `phy_regs` and `tppoll`, finds the MAC address and registers
// the device; the later steps branch on those fields. Open builds either two descriptor rings or
// one flat receive buffer, transmit fills the slot at `prod`, and poll acknowledges events, takes
// finished slots at `cons` and refills the receive ring. Both counters run freely, and their
// difference is the number of slots in use. Close stops the chip before it frees memory.
FILE_NUMBER(FILENO_realtek);

namespace {

constexpr unsigned int RESET_POLLS = 100;
constexpr unsigned int PHY_POLLS = 500;
constexpr size_t REG_WINDOW = 256;
constexpr size_t RING_ALIGN = 256;
constexpr size_t RXBUF_ALIGN = 16;
constexpr uint64_t FOUR_GIB = uint64_t{1} << 32;
// The shortest frame worth handing on: an Ethernet header and the CRC.
constexpr size_t RX_MIN_LEN = ETH_HLEN + 4;

realtek_private* priv_of(net_device* netdev) { return static_cast<realtek_private*>(netdev->priv); }

uint8_t rd8(realtek_private* rtl, uint32_t reg) { return readb(rtl->regs + reg); }
uint16_t rd16(realtek_private* rtl, uint32_t reg) { return readw(rtl->regs + reg); }
uint32_t rd32(realtek_private* rtl, uint32_t reg) { return readl(rtl->regs + reg); }
void wr8(realtek_private* rtl, uint32_t reg, uint8_t value) { writeb(value, rtl->regs + reg); }
void wr16(realtek_private* rtl, uint32_t reg, uint16_t value) { writew(value, rtl->regs + reg); }
void wr32(realtek_private* rtl, uint32_t reg, uint32_t value) { writel(value, rtl->regs + reg); }

// The chip clears the reset bit itself when it is done, so the bit is read up to 100 times, 1 ms
// apart. A timeout means the chip may still be running, and close then keeps its memory.
int reset(realtek_private* rtl) {
	wr8(rtl, RTL_CR, RTL_CR_RST);
	for (unsigned int i = 0; i < RESET_POLLS; i++) {
		if (!(rd8(rtl, RTL_CR) & RTL_CR_RST))
			return 0;
		timer_delay_ms(1);
	}
	return ERR(ETIMEDOUT);
}

// Receiver and transmitter off; true once the chip says both are, or a
// reset then completes, so that it reaches no memory any more.
bool stop(realtek_private* rtl) {
	wr8(rtl, RTL_CR, 0);
	if (!(rd8(rtl, RTL_CR) & (RTL_CR_RE | RTL_CR_TE)))
		return true;
	return reset(rtl) == 0;
}

// EEPROM lines, by bit-bash line number (clock, data out, data in, select).
constexpr uint8_t EE_LINES[] = { 0x04, 0x02, 0x01, 0x08 };
constexpr uint8_t EE_PROGRAM = 0x80;

// Steps outwards twice, from the basher to the SPI master around it and on to the private data.
// Both must stay embedded members; a pointer in either place would give a wrong result.
realtek_private* rtl_of_basher(bitbash_device* basher) {
	return container_of(container_of(basher, spi_bitbash_master, basher), realtek_private, spibit);
}

// Enters program mode with the four lines low. ee_write reads the register back before changing a
// line, so this mode bit survives until ee_close clears it.
void ee_open(bitbash_device* basher) { wr8(rtl_of_basher(basher), RTL_9346CR, EE_PROGRAM); }
void ee_close(bitbash_device* basher) { wr8(rtl_of_basher(basher), RTL_9346CR, 0); }

void ee_write(bitbash_device* basher, unsigned int bit_id, uint32_t value) {
	realtek_private* rtl = rtl_of_basher(basher);
	if (bit_id >= sizeof(EE_LINES))
		return;
	uint8_t mask = EE_LINES[bit_id];
	uint8_t reg = rd8(rtl, RTL_9346CR);
	reg = static_cast<uint8_t>((reg & ~mask) | (value ? mask : 0));
	wr8(rtl, RTL_9346CR, reg);
}

int ee_read(bitbash_device* basher, unsigned int bit_id) {
	realtek_private* rtl = rtl_of_basher(basher);
	if (bit_id >= sizeof(EE_LINES))
		return 0;
	return rd8(rtl, RTL_9346CR) & EE_LINES[bit_id];
}

constinit const bitbash_operations ee_operations = { ee_open, ee_close, ee_write, ee_read };

void eeprom_init(realtek_private* rtl) {
	bool big = rd32(rtl, RTL_RCR) & 0x40;
	eeprom3w_bitbash_init(&rtl->spibit, &ee_operations, &rtl->eeprom, big ? 8 : 6, big ? 128 : 64);
}

realtek_private* rtl_of_mdio(mdio_interface* mdio) { return container_of(mdio, realtek_private, mdio); }

// A read starts with bit 31 clear and is done when the chip sets it; register 9 is requested as
// 0x00090000. Values are 0 to 65535, so they cannot be mistaken for a negative error. The PHY
// address argument is not used.
int phy_read(mdio_interface* mdio, unsigned int, unsigned int reg) {
	realtek_private* rtl = rtl_of_mdio(mdio);
	if (!rtl->phy_regs)
		return ERR(ENOTSUP);
	wr32(rtl, RTL_PHYAR, (reg & 0x1f) << 16);
	for (unsigned int i = 0; i < PHY_POLLS; i++) {
		uint32_t value = rd32(rtl, RTL_PHYAR);
		if (value & 0x80000000u)
			return static_cast<int>(value & 0xffff);
		timer_delay_us(1);
	}
	return ERR(ETIMEDOUT);
}

int phy_write(mdio_interface* mdio, unsigned int, unsigned int reg, unsigned int data) {
	realtek_private* rtl = rtl_of_mdio(mdio);
	if (!rtl->phy_regs)
		return ERR(ENOTSUP);
	// Bit 31 works the other way round for a write: it is set to start and clears when the chip
	// has finished. Writing 0x0300 to register 9 sends 0x80090300.
	wr32(rtl, RTL_PHYAR, 0x80000000u | (reg & 0x1f) << 16 | (data & 0xffff));
	for (unsigned int i = 0; i < PHY_POLLS; i++) {
		if (!(rd32(rtl, RTL_PHYAR) & 0x80000000u))
			return 0;
		timer_delay_us(1);
	}
	return ERR(ETIMEDOUT);
}

constinit const mii_phy_operations phy_operations = { phy_read, phy_write };

void check_link(net_device* netdev) {
	realtek_private* rtl = priv_of(netdev);
	// The two registers have opposite senses: bit 0x02 of PHYSTATUS is set when the link is up,
	// bit 0x04 of MSR when it is down.
	bool up = rtl->phy_regs ? (rd8(rtl, RTL_PHYSTATUS) & 0x02) : !(rd8(rtl, RTL_MSR) & 0x04);
	if (up)
		net_device_link_error(netdev, 0);
	else
		net_device_link_down(netdev);
}

volatile uint16_t& desc_flags(realtek_descriptor* desc) { return reinterpret_cast<volatile uint16_t&>(desc->flags); }

// Needs `reg` and `len`, which probe sets. Zeroing the ring clears every OWN bit before the chip
// learns the address, so it finds no descriptor to use until refill or transmit hands one over.
int ring_create(realtek_private* rtl, realtek_ring* ring) {
	auto* desc = static_cast<realtek_descriptor*>(dma_buffer_alloc(rtl->dma, &ring->map, ring->len, RING_ALIGN));
	if (!desc)
		return ERR(ENOMEM);
	memset(desc, 0, ring->len);
	ring->desc = desc;
	ring->prod = ring->cons = 0;
	uint64_t address = dma_address(&ring->map, desc);
	wr32(rtl, ring->reg + 4, static_cast<uint32_t>(address >> 32));
	wr32(rtl, ring->reg, static_cast<uint32_t>(address));
	return 0;
}

// `release` is false when the chip may still reach the descriptors: they
// then stay allocated for good.
void ring_destroy(realtek_private* rtl, realtek_ring* ring, bool release) {
	// The counters are cleared for legacy chips too, as their four transmit slots are counted here
	// without descriptors. The register writes are skipped for them, because offset 0x20 is the
	// ring address on newer chips but the address of transmit slot 0 on legacy ones.
	ring->prod = ring->cons = 0;
	if (rtl->legacy || !ring->desc)
		return;
	wr32(rtl, ring->reg, 0);
	wr32(rtl, ring->reg + 4, 0);
	if (release)
		dma_buffer_free(&ring->map, ring->desc, ring->len);
	ring->desc = nullptr;
}

void refill(realtek_private* rtl) {
	realtek_ring* ring = &rtl->rx;
	// Tops the ring up to 64 buffers. When memory runs out the chip works with fewer, and the next
	// poll that sees an event tries again. The unsigned difference survives a counter wrap: prod 2
	// and cons 0xffffffc2 give 64, a full ring.
	while (ring->prod - ring->cons < RTL_NUM_RX_DESC) {
		io_buffer* iobuf = io_buffer_alloc_rx(RTL_RX_MAX_LEN, rtl->dma);
		if (!iobuf)
			return;
		unsigned int slot = ring->prod++ % RTL_NUM_RX_DESC;
		realtek_descriptor* desc = &ring->desc[slot];
		desc->address = dma_address(&iobuf->map, iobuf->data);
		desc->length = RTL_RX_MAX_LEN;
		// Address and length must be visible before OWN, or the chip could take the slot and write
		// to a stale address.
		wmb();
		// Slot 63 also carries EOR, which sends the chip back to slot 0; without it the chip would
		// run past the end of the ring.
		desc_flags(desc) = slot == RTL_NUM_RX_DESC - 1 ? (RTL_DESC_OWN | RTL_DESC_EOR) : RTL_DESC_OWN;
		wmb();
		rtl->rx_iobuf[slot] = iobuf;
	}
}

int realtek_open(net_device* netdev) {
	realtek_private* rtl = priv_of(netdev);
	int rc;
	// Each failing return in this block first gives back what was allocated, and nothing after the
	// block can fail.
	if (!rtl->legacy) {
		rc = ring_create(rtl, &rtl->tx);
		if (rc != 0)
			return rc;
		rc = ring_create(rtl, &rtl->rx);
		if (rc != 0) {
			ring_destroy(rtl, &rtl->tx, true);
			return rc;
		}
	} else {
		auto* buffer = static_cast<uint8_t*>(
			dma_buffer_alloc(rtl->dma, &rtl->rx_map, RTL_RXBUF_LEN + RTL_RXBUF_PAD, RXBUF_ALIGN));
		if (!buffer)
			return ERR(ENOMEM);
		uint64_t address = dma_address(&rtl->rx_map, buffer);
		// The start register takes 32 bits.
		if (address + RTL_RXBUF_LEN + RTL_RXBUF_PAD > FOUR_GIB) {
			dma_buffer_free(&rtl->rx_map, buffer, RTL_RXBUF_LEN + RTL_RXBUF_PAD);
			return ERR(ERANGE);
		}
		rtl->rx_buffer = buffer;
		rtl->rx_offset = 0;
		wr32(rtl, RTL_RBSTART, static_cast<uint32_t>(address));
	}
	wr32(rtl, RTL_MAR0, 0xffffffffu);
	wr32(rtl, RTL_MAR4, 0xffffffffu);
	wr8(rtl, RTL_CR, RTL_CR_RE | RTL_CR_TE);
	wr32(rtl, RTL_TCR, rd32(rtl, RTL_TCR) | 0x700);
	wr32(rtl, RTL_RCR, (rd32(rtl, RTL_RCR) & ~0x0100ff00u) | 0xe78f);
	// Until buffers are posted the zeroed descriptors lack OWN, so the enabled receiver has
	// nowhere to write. Running short of memory here does not fail the open.
	if (!rtl->legacy)
		refill(rtl);
	check_link(netdev);
	return 0;
}

// Memory is freed only when `stopped` is true. Otherwise the pointers are cleared all the same and
// the memory stays allocated, so a late write by the chip hits nothing that has been reused, and
// the next open starts with new memory.
void realtek_close(net_device* netdev) {
	realtek_private* rtl = priv_of(netdev);
	// Legacy: the reset comes before the ring buffer goes, not after.
	bool stopped = stop(rtl) && (!rtl->legacy || reset(rtl) == 0);
	if (rtl->legacy && rtl->rx_buffer) {
		wr32(rtl, RTL_RBSTART, 0);
		if (stopped)
			dma_buffer_free(&rtl->rx_map, rtl->rx_buffer, RTL_RXBUF_LEN + RTL_RXBUF_PAD);
		rtl->rx_buffer = nullptr;
		rtl->rx_offset = 0;
	}
	ring_destroy(rtl, &rtl->rx, stopped);
	for (auto& iobuf : rtl->rx_iobuf) {
		if (iobuf && stopped)
			io_buffer_free_rx(iobuf);
		iobuf = nullptr;
	}
	ring_destroy(rtl, &rtl->tx, stopped);
}

int realtek_transmit(net_device* netdev, io_buffer* iobuf) {
	realtek_private* rtl = priv_of(netdev);
	realtek_ring* ring = &rtl->tx;
	// A full ring is not an error: the frame is deferred and 0 returned. Each failing return below
	// also comes before `prod++`, so a refused frame takes up no slot.
	if (ring->prod - ring->cons >= RTL_NUM_TX_DESC) {
		net_device_transmit_defer(netdev, iobuf);
		return 0;
	}
	if (rtl->legacy)
		io_buffer_pad(iobuf, ETH_ZLEN);
	size_t length = io_buffer_length(iobuf);
	// Mapped once, here, after any padding: the device carries no DMA
	// device of its own, so the core leaves the mapping to us.
	if (!iobuf->map.dma) {
		int rc = dma_map_region(rtl->dma, &iobuf->map, iobuf->data, length, DMA_TX);
		if (rc != 0)
			return rc;
	}
	uint64_t address = dma_address(&iobuf->map, iobuf->data);
	if (rtl->legacy && address + length > FOUR_GIB)
		return ERR(ERANGE);
	unsigned int slot = ring->prod++ % RTL_NUM_TX_DESC;
	// Legacy slots are register pairs, four bytes from slot to slot: slot 3 has its address at
	// 0x2c and its length at 0x1c. The address goes first because the length write starts the
	// send.
	if (rtl->legacy) {
		wr32(rtl, RTL_TSAD0 + 4 * slot, static_cast<uint32_t>(address));
		wr32(rtl, RTL_TSD0 + 4 * slot, static_cast<uint32_t>(length) | 0x80000);
		return 0;
	}
	realtek_descriptor* desc = &ring->desc[slot];
	desc->address = address;
	desc->length = static_cast<uint16_t>(length);
	wmb();
	// One descriptor holds the whole frame, so it is both first and last segment: 0xb000 in slots
	// 0 to 2, and 0xf000 in slot 3, where EOR closes the ring.
	desc_flags(desc) = static_cast<uint16_t>(RTL_DESC_OWN | RTL_DESC_FS | RTL_DESC_LS |
						 (slot == RTL_NUM_TX_DESC - 1 ? RTL_DESC_EOR : 0));
	wmb();
	// The doorbell is at 0xd9 or 0x38 depending on the generation. It must follow the barrier,
	// since a chip that looked before OWN was visible would find nothing to send.
	wr8(rtl, rtl->tppoll, 0x40);
	return 0;
}

void poll_tx(net_device* netdev) {
	realtek_private* rtl = priv_of(netdev);
	realtek_ring* ring = &rtl->tx;
	// Frames complete strictly in ring order, because the core is told only that the next one is
	// done; the first unfinished slot ends the loop. The test flips between generations: legacy
	// bit 0x2000 becomes set, while a descriptor's OWN bit becomes clear.
	while (ring->cons != ring->prod) {
		unsigned int slot = ring->cons % RTL_NUM_TX_DESC;
		bool done = rtl->legacy ? (rd32(rtl, RTL_TSD0 + 4 * slot) & 0x2000)
					: !(desc_flags(&ring->desc[slot]) & RTL_DESC_OWN);
		if (!done)
			break;
		ring->cons++;
		net_device_transmit_complete_next(netdev, 0);
	}
}

void poll_rx_legacy(net_device* netdev) {
	realtek_private* rtl = priv_of(netdev);
	for (unsigned int n = 0; n < RTL_LEGACY_RX_PER_POLL && !(rd8(rtl, RTL_CR) & RTL_CR_BUFE); n++) {
		// Keeps the reads of header and frame behind the read of the buffer-empty bit that says
		// they are there.
		rmb();
		const uint8_t* header = rtl->rx_buffer + rtl->rx_offset;
		uint16_t status = static_cast<uint16_t>(header[0] | header[1] << 8);
		uint16_t length = static_cast<uint16_t>(header[2] | header[3] << 8);
		// The chip's length, CRC included, must fit what a frame is and
		// what the buffer holds behind this header (the padding takes a
		// frame that wraps), or the copy would read past the buffer.
		bool length_ok = length >= RX_MIN_LEN && length <= RTL_RX_MAX_LEN &&
				 rtl->rx_offset + 4 + length <= RTL_RXBUF_LEN + RTL_RXBUF_PAD;
		bool stop_receiving = false;
		if (!(status & 0x0001)) {
			net_device_receive_failed(netdev, nullptr, ERR(EIO));
		} else if (!length_ok) {
			rtl->rx_bad_length++;
			net_device_receive_failed(netdev, nullptr, ERR(EINVAL));
		} else if (io_buffer* iobuf = io_buffer_alloc(length)) {
			memcpy(io_buffer_put(iobuf, length), header + 4, length);
			io_buffer_unput(iobuf, 4);
			net_device_receive(netdev, iobuf);
		} else {
			// The read offset stays where it is, so the frame remains in the ring and a later call
			// can take it.
			net_device_receive_failed(netdev, nullptr, ERR(ENOMEM));
			stop_receiving = true;
		}
		if (stop_receiving)
			break;
		// Skips header and frame, rounds up to four bytes and wraps at 8192: offset 8180 with
		// length 100 gives 8287, masked to 92. The result is at most 8188, so a header always
		// starts inside the ring proper.
		rtl->rx_offset = (rtl->rx_offset + length + 4 + 3) & 0x1ffc;
		// The register takes the offset less 16, in 16 bits: 92 is written as 76, and 0 as 0xfff0.
		wr16(rtl, RTL_CAPR, static_cast<uint16_t>(rtl->rx_offset - 16));
		(void)rd16(rtl, RTL_CAPR);
	}
}

void poll_rx_rings(net_device* netdev) {
	realtek_private* rtl = priv_of(netdev);
	realtek_ring* ring = &rtl->rx;
	while (ring->cons != ring->prod) {
		unsigned int slot = ring->cons % RTL_NUM_RX_DESC;
		realtek_descriptor* desc = &ring->desc[slot];
		uint16_t flags = desc_flags(desc);
		if (flags & RTL_DESC_OWN)
			break;
		rmb();
		ring->cons++;
		io_buffer* iobuf = rtl->rx_iobuf[slot];
		// The buffer leaves the table here and goes to the core on each path below, so close does
		// not free it a second time.
		rtl->rx_iobuf[slot] = nullptr;
		if (!iobuf)
			continue;
		size_t length = reinterpret_cast<volatile uint16_t&>(desc->length) & RTL_DESC_SIZE_MASK;
		if (flags & RTL_DESC_RES) {
			net_device_receive_failed(netdev, iobuf, ERR(EIO));
		} else if (length < RX_MIN_LEN || length > RTL_RX_MAX_LEN) {
			rtl->rx_bad_length++;
			net_device_receive_failed(netdev, iobuf, ERR(EINVAL));
		} else {
			// The data is already in place by DMA, so only the length is set, without the CRC: 64
			// received gives 60.
			io_buffer_put(iobuf, length - 4);
			net_device_receive(netdev, iobuf);
		}
	}
}

void realtek_poll(net_device* netdev) {
	realtek_private* rtl = priv_of(netdev);
	uint16_t status = rd16(rtl, RTL_ISR);
	if (!status)
		return;
	// Events are acknowledged before they are handled, so one that arrives meanwhile sets its bit
	// again for the next poll. The other order could clear it unhandled.
	wr16(rtl, RTL_ISR, status);
	if (status & (RTL_IRQ_TOK | RTL_IRQ_TER))
		poll_tx(netdev);
	if (status & (RTL_IRQ_ROK | RTL_IRQ_RER)) {
		// Close leaves both pointers null, so a poll after it touches no receive memory.
		if (rtl->legacy) {
			if (rtl->rx_buffer)
				poll_rx_legacy(netdev);
		} else if (rtl->rx.desc) {
			poll_rx_rings(netdev);
		}
	}
	if (status & RTL_IRQ_LINK)
		check_link(netdev);
	if (!rtl->legacy && rtl->rx.desc)
		refill(rtl);
}

void realtek_irq(net_device* netdev, int enable) {
	// 0x2f combines the five event bits that realtek_poll handles: 0x01, 0x02, 0x04, 0x08 and
	// 0x20.
	wr16(priv_of(netdev), RTL_IMR, enable ? 0x2f : 0);
}

constinit const net_device_operations realtek_operations = {
	realtek_open, realtek_close, realtek_transmit, realtek_poll, realtek_irq,
};

// The private data was allocated with the device, so it must not be used after this call. The null
// operations go in first, so a remaining holder of the device no longer calls into this driver.
void release(pci_device* pci, net_device* netdev) {
	pci_set_drvdata(pci, nullptr);
	netdev_init(netdev, &null_net_device_operations);
	netdev_put(netdev);
}

// Which generation answers, from how 0xDA and the descriptor-mode command
// register keep what is written to them.
void detect(realtek_private* rtl) {
	// A chip that keeps 1526 in this register is taken as the family with PHY registers; only when
	// it does not is the command register's answer used.
	wr16(rtl, RTL_RMS, RTL_RX_MAX_LEN);
	uint16_t rms = rd16(rtl, RTL_RMS);
	uint16_t cpcr = static_cast<uint16_t>(rd16(rtl, RTL_CPCR) | 0x1b);
	wr16(rtl, RTL_CPCR, cpcr);
	uint16_t back = rd16(rtl, RTL_CPCR);
	if (rms == RTL_RX_MAX_LEN) {
		rtl->phy_regs = 1;
		rtl->tppoll = RTL_TPPOLL_8169;
		dma_set_address_mask(rtl->dma, ~uint64_t{0});
	} else if (back == cpcr && back != 0xffff) {
		// The test excludes 0xffff because a register that is not there can read as all ones, and
		// 0xffff | 0x1b is 0xffff again, which would count as a match.
		rtl->tppoll = RTL_TPPOLL_8139;
		dma_set_address_mask(rtl->dma, ~uint64_t{0});
	} else {
		rtl->legacy = 1;
	}
}

// The PHY of the RTL8169 family: reset, advertise gigabit, restart
// auto-negotiation.
int phy_setup(realtek_private* rtl) {
	// The PHY reset comes first because it may restore the default advertisement, and the restart
	// last because a changed advertisement takes effect only in a new negotiation.
	int rc = mii_phy_reset(&rtl->mii);
	if (rc != 0)
		return rc;
	// Only the reset and the restart decide the probe.
	int ctrl = phy_read(&rtl->mdio, 0, 0x09);
	if (ctrl >= 0)
		(void)phy_write(&rtl->mdio, 0, 0x09, static_cast<unsigned int>(ctrl) | 0x0300);
	(void)phy_write(&rtl->mdio, 0, 0x0e, 0);
	return mii_phy_restart_autoneg(&rtl->mii);
}

} // namespace

int realtek_probe(pci_device* pci) {
	net_device* netdev = ethernet_device_alloc(sizeof(realtek_private));
	if (!netdev)
		return ERR(ENOMEM);
	netdev_init(netdev, &realtek_operations);
	netdev->dev = &pci->dev;
	pci_set_drvdata(pci, netdev);
	realtek_private* rtl = priv_of(netdev);
	// Detect sets only the flags that apply to the chip it finds, so the others depend on this
	// zeroing.
	memset(rtl, 0, sizeof(*rtl));
	rtl->tx.reg = RTL_TNPDS;
	rtl->tx.len = RTL_NUM_TX_DESC * sizeof(realtek_descriptor);
	rtl->rx.reg = RTL_RDSAR;
	rtl->rx.len = RTL_NUM_RX_DESC * sizeof(realtek_descriptor);

	int rc;
	pci_enable_device(pci);
	rtl->regs = static_cast<volatile uint8_t*>(pci_platform_ioremap(pci, pci->membase, REG_WINDOW));
	if (!pci->membase || !rtl->regs) {
		release(pci, netdev);
		return ERR(ENODEV);
	}
	rtl->dma = &pci->dma;
	rc = reset(rtl);
	if (rc != 0) {
		release(pci, netdev);
		return rc;
	}
	detect(rtl);

	{
		bool from_eeprom = false;
		// Chips with PHY registers skip the EEPROM and use the address in the ID registers. So do
		// the others when the signature cannot be read or differs; once it has matched, a failed
		// read of the address fails the probe.
		if (!rtl->phy_regs) {
			eeprom_init(rtl);
			uint16_t signature = 0;
			if (nvs_device_read(&rtl->eeprom.nvs, 0, &signature, 2) == 0 &&
			    signature == RTL_EEPROM_SIGNATURE) {
				if (!(rd8(rtl, RTL_CONFIG1) & 0x02)) {
					nvo_block_init(&rtl->nvo, &rtl->eeprom.nvs, RTL_EEPROM_NVO, RTL_EEPROM_NVO_LEN,
						       nullptr, &netdev->refcnt);
					rtl->have_nvo = true;
				}
				rc = nvs_device_read(&rtl->eeprom.nvs, RTL_EEPROM_MAC, netdev->hw_addr, ETH_ALEN);
				if (rc != 0)
					goto err_reset;
				from_eeprom = true;
			}
		}
		if (!from_eeprom) {
			for (unsigned int i = 0; i < ETH_ALEN; i++)
				netdev->hw_addr[i] = rd8(rtl, RTL_IDR0 + i);
		}
	}

	rtl->mdio.op = &phy_operations;
	rtl->mii.mdio = &rtl->mdio;
	rtl->mii.address = 0;
	if (rtl->phy_regs) {
		rc = phy_setup(rtl);
		if (rc != 0)
			goto err_reset;
	}

	rc = net_device_register(netdev);
	if (rc != 0)
		goto err_reset;
	check_link(netdev);
	// The settings block sits below the device's own, so it is registered after the device and
	// removed before it.
	if (rtl->have_nvo) {
		rc = nvo_block_register(&rtl->nvo, netdev_settings_block(netdev));
		if (rc != 0)
			goto err_unregister;
	}
	return 0;

// The labels fall through and undo the steps in reverse. The reset comes before release because it
// works through the private data.
err_unregister:
	net_device_unregister(netdev);
err_reset:
	(void)reset(rtl);
	release(pci, netdev);
	return rc;
}

void realtek_remove(pci_device* pci) {
	auto* netdev = static_cast<net_device*>(pci_get_drvdata(pci));
	realtek_private* rtl = priv_of(netdev);
	if (rtl->have_nvo)
		nvo_block_unregister(&rtl->nvo);
	net_device_unregister(netdev);
	(void)reset(rtl);
	release(pci, netdev);
}

namespace {

// The IDs only select devices. The generation comes from detect, so a new row needs no data about
// it.
constinit const pci_device_id realtek_ids[] = {
	PCI_ROM(0x0001, 0x8168, "clone8169", "clone8169", 0),
	PCI_ROM(0x018a, 0x0106, "fpc0106tx", "fpc0106tx", 0),
	PCI_ROM(0x021b, 0x8139, "hne300", "hne300", 0),
	PCI_ROM(0x02ac, 0x1012, "s1012", "s1012", 0),
	PCI_ROM(0x0357, 0x000a, "ttpmon", "ttpmon", 0),
	PCI_ROM(0x10ec, 0x8129, "rtl8129", "rtl8129", 0),
	PCI_ROM(0x10ec, 0x8136, "rtl8136", "rtl8136", 0),
	PCI_ROM(0x10ec, 0x8138, "rtl8138", "rtl8138", 0),
	PCI_ROM(0x10ec, 0x8139, "rtl8139", "rtl8139", 0),
	PCI_ROM(0x10ec, 0x8167, "rtl8167", "rtl8167", 0),
	PCI_ROM(0x10ec, 0x8168, "rtl8168", "rtl8168", 0),
	PCI_ROM(0x10ec, 0x8169, "rtl8169", "rtl8169", 0),
	PCI_ROM(0x1113, 0x1211, "smc1211", "smc1211", 0),
	PCI_ROM(0x1186, 0x1300, "dfe538", "dfe538", 0),
	PCI_ROM(0x1186, 0x1340, "dfe690", "dfe690", 0),
	PCI_ROM(0x1186, 0x4300, "dge528t", "dge528t", 0),
	PCI_ROM(0x11db, 0x1234, "sega8139", "sega8139", 0),
	PCI_ROM(0x1259, 0xa117, "allied8139", "allied8139", 0),
	PCI_ROM(0x1259, 0xa11e, "allied81xx", "allied81xx", 0),
	PCI_ROM(0x1259, 0xc107, "allied8169", "allied8169", 0),
	PCI_ROM(0x126c, 0x1211, "northen8139", "northen8139", 0),
	PCI_ROM(0x13d1, 0xab06, "fe2000vx", "fe2000vx", 0),
	PCI_ROM(0x1432, 0x9130, "edi8139", "edi8139", 0),
	PCI_ROM(0x14ea, 0xab06, "fnw3603tx", "fnw3603tx", 0),
	PCI_ROM(0x14ea, 0xab07, "fnw3800tx", "fnw3800tx", 0),
	PCI_ROM(0x1500, 0x1360, "delta8139", "delta8139", 0),
	PCI_ROM(0x16ec, 0x0116, "usr997902", "usr997902", 0),
	PCI_ROM(0x1737, 0x1032, "linksys8169", "linksys8169", 0),
	PCI_ROM(0x1743, 0x8139, "rolf100", "rolf100", 0),
	PCI_ROM(0x4033, 0x1360, "addron8139", "addron8139", 0),
	PCI_ROM(0xffff, 0x8139, "clonse8139", "clonse8139", 0),
};

} // namespace

TABLE_ENTRY(pci_drivers, PCI_DRIVER_KEY_NORMAL) pci_driver realtek_driver = {
	realtek_ids, sizeof(realtek_ids) / sizeof(realtek_ids[0]), 0, 0, realtek_probe, realtek_remove,
};

} // namespace nimb
