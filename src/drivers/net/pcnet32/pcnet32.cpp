// The AMD PCnet driver (see the header).  The rings and the initialisation
// block lie in one coherent block below 4 GiB; receive buffers are mapped
// for the chip one by one.
#include "drivers/net/pcnet32/pcnet32.h"

#include "core/errno.h"
#include "core/iobuf.h"
#include "core/string.h"
#include "drivers/bus/io.h"
#include "drivers/bus/pci.h"
#include "net/ethernet.h"
#include "net/netdevice.h"

namespace nimb {

// Reaches the chip through a table of port accessors chosen at probe, so the code after detection
// is the same for 16-bit and 32-bit ports. Descriptors change hands through the OWN bit of their
// status word, written last when a slot goes to the chip and tested first when it comes back.
// Opening builds the shared block, fills the receive ring, hands over the address of the
// initialisation block and starts the chip. Polling then completes sent frames, passes received
// ones up and refills. Memory is freed once the chip confirms its stop; until then the stuck flag
// keeps it and makes a new open fail.
FILE_NUMBER(FILENO_pcnet32);

namespace {

// The first address that 32 bits cannot hold. A range may end exactly here, so the checks use > on
// its end address.
constexpr uint64_t FOUR_GIB = uint64_t{1} << 32;
// Bounds the wait in register reads, not in time.
constexpr unsigned int INIT_POLLS = 100;

uint16_t io(uint16_t base, uint16_t reg) { return static_cast<uint16_t>(base + reg); }

// Two steps: the register number goes to the address port, then the data port is read. The
// selection stays in the chip, so another register access between the two would redirect the
// second.
uint16_t wio_read_csr(uint16_t base, unsigned int reg) {
	outw(static_cast<uint16_t>(reg), io(base, 0x12));
	return inw(io(base, 0x10));
}
void wio_write_csr(uint16_t base, unsigned int reg, uint16_t value) {
	outw(static_cast<uint16_t>(reg), io(base, 0x12));
	outw(value, io(base, 0x10));
}
// The BCRs share the address port with the CSRs; the data port alone (0x16 instead of 0x10)
// decides which set is meant.
uint16_t wio_read_bcr(uint16_t base, unsigned int reg) {
	outw(static_cast<uint16_t>(reg), io(base, 0x12));
	return inw(io(base, 0x16));
}
void wio_write_bcr(uint16_t base, unsigned int reg, uint16_t value) {
	outw(static_cast<uint16_t>(reg), io(base, 0x12));
	outw(value, io(base, 0x16));
}
uint16_t wio_read_rap(uint16_t base) { return inw(io(base, 0x12)); }
void wio_write_rap(uint16_t base, unsigned int reg) { outw(static_cast<uint16_t>(reg), io(base, 0x12)); }
// Reading this port triggers the reset, and the value read means nothing. In the 32-bit layout the
// same offset 0x14 is the address port and the reset moves to 0x18.
void wio_reset(uint16_t base) { (void)inw(io(base, 0x14)); }

// 32-bit ports carry the registers' 16 bits.
uint16_t dwio_read_csr(uint16_t base, unsigned int reg) {
	outl(reg & 0xffff, io(base, 0x14));
	return static_cast<uint16_t>(inl(io(base, 0x10)));
}
void dwio_write_csr(uint16_t base, unsigned int reg, uint16_t value) {
	outl(reg & 0xffff, io(base, 0x14));
	outl(value, io(base, 0x10));
}
uint16_t dwio_read_bcr(uint16_t base, unsigned int reg) {
	outl(reg & 0xffff, io(base, 0x14));
	return static_cast<uint16_t>(inl(io(base, 0x1c)));
}
void dwio_write_bcr(uint16_t base, unsigned int reg, uint16_t value) {
	outl(reg & 0xffff, io(base, 0x14));
	outl(value, io(base, 0x1c));
}
uint16_t dwio_read_rap(uint16_t base) { return static_cast<uint16_t>(inl(io(base, 0x14))); }
void dwio_write_rap(uint16_t base, unsigned int reg) { outl(reg & 0xffff, io(base, 0x14)); }
void dwio_reset(uint16_t base) { (void)inl(io(base, 0x18)); }

pcnet32_private* priv_of(net_device* netdev) { return static_cast<pcnet32_private*>(netdev->priv); }

// These four helpers go through p->a, so they can be used only after detect_ports has found a
// table.
uint16_t csr(pcnet32_private* p, unsigned int reg) { return p->a->read_csr(p->ioaddr, reg); }
void set_csr(pcnet32_private* p, unsigned int reg, uint16_t value) { p->a->write_csr(p->ioaddr, reg, value); }
uint16_t bcr(pcnet32_private* p, unsigned int reg) { return p->a->read_bcr(p->ioaddr, reg); }
void set_bcr(pcnet32_private* p, unsigned int reg, uint16_t value) { p->a->write_bcr(p->ioaddr, reg, value); }

// Puts the PHY and register numbers into BCR 33 and takes the answer from BCR 34. PHY 1, register
// 2 gives (1 << 5) | 2 = 0x22. BCR 33 keeps the last selection, which is why find_phys writes it
// again after its scan.
uint16_t mdio_read(pcnet32_private* p, unsigned int phy, unsigned int reg) {
	if (!(p->flags & PCNET32_FLAG_MII))
		return 0;
	set_bcr(p, 33, static_cast<uint16_t>(((phy << 5) & 0x3e0) | reg));
	return bcr(p, 34);
}

// The cast loses nothing, because open refuses a block that ends above 4 GiB.
uint32_t bus_address(const pcnet32_private* p, const void* address) {
	return static_cast<uint32_t>(dma_address(&p->shared_map, address));
}

// Refuses the all-zero address and any address with the group bit set in its first byte, which
// also rules out ff:ff:ff:ff:ff:ff.
bool address_valid(const uint8_t* mac) {
	bool zero = true;
	for (unsigned int i = 0; i < ETH_ALEN; i++)
		zero = zero && mac[i] == 0;
	return !zero && !(mac[0] & 0x01);
}

// Tries 16-bit ports first, then 32-bit ones. After a reset CSR 0 must read 4, the stopped state;
// then 88 is written to the address port and must read back, which shows that the port really
// holds a register number. A null result makes the probe fail.
const pcnet32_accessors* detect_ports(uint16_t base) {
	(void)inw(io(base, 0x14));
	outw(0, io(base, 0x12));
	if (inw(io(base, 0x10)) == 4) {
		outw(88, io(base, 0x12));
		if (inw(io(base, 0x12)) == 88)
			return &pcnet32_wio;
	}
	(void)inl(io(base, 0x18));
	outl(0, io(base, 0x14));
	if ((inl(io(base, 0x10)) & 0xffff) == 4) {
		outl(88, io(base, 0x14));
		if ((inl(io(base, 0x14)) & 0xffff) == 88)
			return &pcnet32_dwio;
	}
	return nullptr;
}

// In ring order from the next slot to be filled: the chip, finding its
// slot not yet its own, jumps to any later slot it owns, and slots given
// in any other order are filled out of order.
void refill(pcnet32_private* p) {
	for (unsigned int n = 0; n < PCNET32_RX_RING; n++) {
		// Starts at the slot poll looks at next and wraps: with rx_index 30 the order is 30, 31,
		// 0, 1 and so on up to 29.
		unsigned int i = (p->rx_index + n) % PCNET32_RX_RING;
		pcnet32_desc* rx = &p->shared->rx[i];
		// The volatile read fetches the status anew, since the chip changes it behind the
		// compiler's back. A slot that still has a buffer but no OWN bit holds a frame poll has
		// not taken yet, and must not be overwritten.
		if ((reinterpret_cast<volatile uint16_t&>(rx->status) & PCNET32_OWN) || p->rx_buf[i])
			continue;
		io_buffer* iobuf = io_buffer_alloc_rx(PCNET32_RX_BUFFER, p->dma);
		// Stopping here, rather than going on to the next slot, leaves no gap in the filled run;
		// the next poll tries again from the same place.
		if (!iobuf)
			return;
		uint64_t address = dma_address(&iobuf->map, iobuf->data);
		if (address + PCNET32_RX_BUFFER > FOUR_GIB) {
			io_buffer_free_rx(iobuf);
			return;
		}
		p->rx_buf[i] = iobuf;
		// The chip takes the size as a negative 16-bit number: 1536 becomes 0xfa00.
		rx->count = static_cast<uint16_t>(-static_cast<int>(PCNET32_RX_BUFFER));
		rx->misc = 0;
		rx->base = static_cast<uint32_t>(address);
		// The address and size must be visible in memory before the OWN bit, or the chip could
		// write through a stale address.
		wmb();
		rx->status = PCNET32_OWN;
	}
}

// The chip must be stopped before this, as it may still write into any buffer it was given.
// Clearing the pointers lets refill use the slots again.
void free_rx(pcnet32_private* p) {
	for (auto& iobuf : p->rx_buf) {
		if (iobuf)
			io_buffer_free_rx(iobuf);
		iobuf = nullptr;
	}
}

// Must follow a confirmed stop. A null p->shared afterwards is what close and poll take as the
// sign of a closed device.
void release(pcnet32_private* p) {
	free_rx(p);
	// The core completes the frames still queued once the device closes.
	for (auto& iobuf : p->tx_buf)
		iobuf = nullptr;
	if (p->shared) {
		dma_buffer_free(&p->shared_map, p->shared, sizeof(pcnet32_shared));
		p->shared = nullptr;
	}
}

// Reset and stop; true when the chip then reports itself stopped with
// both its units off, so that it writes no memory any more.
bool stop(pcnet32_private* p) {
	p->a->reset(p->ioaddr);
	set_csr(p, 0, 4);
	set_bcr(p, 20, 0);
	uint16_t status = csr(p, 0);
	// 0x0004 passes, 0x0014 or 0x0024 does not. A chip that no longer answers and reads as 0xffff
	// gives 0x0034 and so counts as not stopped.
	return (status & 0x0034) == 0x0004;
}

// True when no memory is left over from an earlier close. Otherwise the stop is tried once more,
// and the old block and buffers go only if it is confirmed now.
bool release_stuck(pcnet32_private* p) {
	if (!p->stuck)
		return true;
	if (!stop(p))
		return false;
	p->stuck = false;
	release(p);
	return true;
}

// Everything the chip will read is built before its address is handed over near the end. The
// failures after the stuck check reset the chip and leave p->shared null, so a later close does
// nothing.
int pcnet32_open(net_device* netdev) {
	pcnet32_private* p = priv_of(netdev);
	if (!release_stuck(p))
		return ERR(EBUSY);
	auto* shared = static_cast<pcnet32_shared*>(dma_buffer_alloc(p->dma, &p->shared_map,
		sizeof(pcnet32_shared), 16));
	if (!shared) {
		p->a->reset(p->ioaddr);
		return ERR(ENOMEM);
	}
	if (dma_address(&p->shared_map, shared) + sizeof(*shared) > FOUR_GIB) {
		// The chip takes 32-bit addresses only.
		dma_buffer_free(&p->shared_map, shared, sizeof(*shared));
		p->a->reset(p->ioaddr);
		return ERR(ERANGE);
	}
	// Zero status words mean that the driver owns every descriptor. This has to come before
	// refill, which reads them to find free slots.
	memset(shared, 0, sizeof(*shared));
	p->shared = shared;
	p->tx_producer = p->tx_consumer = p->tx_count = 0;
	p->rx_index = 0;
	refill(p);

	p->a->reset(p->ioaddr);
	// Selects the descriptor layout that the structures in the header follow. It comes after the
	// reset and before the initialisation block is read; stop sets it back to 0.
	set_bcr(p, 20, 2);
	uint16_t value = bcr(p, 2);
	value = static_cast<uint16_t>((p->options & PCNET32_PORT_AUTO) ? (value | 0x0002) : (value & ~0x0002));
	set_bcr(p, 2, value);
	if (p->flags & PCNET32_FLAG_FULL_DUPLEX) {
		// Options of exactly 0x80 give 3, full duplex together with other options such as 0x82
		// gives 1, automatic selection on chip 0x2627 gives 3, and the rest stay at 0.
		uint16_t mode = 0;
		if (p->options & PCNET32_FULL_DUPLEX)
			mode = p->options == PCNET32_FULL_DUPLEX ? 3 : 1;
		else if ((p->options & PCNET32_PORT_AUTO) && p->chip_version == 0x2627)
			mode = 3;
		set_bcr(p, 9, static_cast<uint16_t>((bcr(p, 9) & ~0x0003) | mode));
	}
	value = csr(p, 124);
	value = static_cast<uint16_t>((p->options & PCNET32_PORT_MASK) == 2 ? (value | 0x0010) : (value & ~0x0010));
	set_csr(p, 124, value);

	uint16_t subsystem_vendor = 0, subsystem = 0;
	(void)pci_read_config_word(p->pci, 0x2c, &subsystem_vendor);
	(void)pci_read_config_word(p->pci, 0x2e, &subsystem);
	// Masking bit 0x0002 lets both 0x2701 and 0x2703 match. The options are replaced as a whole,
	// so PCNET32_PORT_AUTO is gone and an MII chip takes the fixed-speed branch below.
	if (subsystem_vendor == 0x1259 && (subsystem & ~0x0002) == 0x2701)
		p->options = PCNET32_100MB | PCNET32_FULL_DUPLEX;

	if ((p->flags & PCNET32_FLAG_MII) && !(p->options & PCNET32_PORT_AUTO)) {
		// The three bits are cleared first so that no earlier setting survives. Options 0xc0, 100
		// Mbit/s and full duplex, then set 0x0018.
		value = static_cast<uint16_t>(bcr(p, 32) & ~0x0038);
		if (p->options & PCNET32_FULL_DUPLEX)
			value |= 0x0010;
		if (p->options & PCNET32_100MB)
			value |= 0x0008;
		set_bcr(p, 32, value);
	} else if ((p->options & PCNET32_PORT_AUTO) && p->chip_version != 0x2420 && p->chip_version != 0x2621) {
		set_bcr(p, 32, static_cast<uint16_t>((bcr(p, 32) & 0xff67) | 0x0020));
	}
	// Sets these mask bits while the chip is brought up; pcnet32_irq later clears 0x0600 of them
	// and leaves the others.
	set_csr(p, 3, static_cast<uint16_t>(csr(p, 3) | 0x5700));

	pcnet32_init_block* init = &shared->init;
	// Moves the two port bits to bits 7 and 8: port 2 gives 0x100, while PCNET32_PORT_AUTO (0x04)
	// shifts to 0x200 and is masked away.
	init->mode = static_cast<uint16_t>((p->options << 7) & 0x180);
	// The high four bits hold the ring size as a power of two, 2^5 = 32 here and 2^4 = 16 below.
	// They must change together with PCNET32_RX_RING and PCNET32_TX_RING.
	init->rlen = 0x50;
	init->tlen = 0x40;
	memcpy(init->phys_addr, netdev->hw_addr, ETH_ALEN);
	// With every hash bit set the chip lets all multicast frames through.
	memset(init->filter, 0xff, sizeof(init->filter));
	init->rx_ring = bus_address(p, shared->rx);
	init->tx_ring = bus_address(p, shared->tx);
	wmb();
	uint32_t address = bus_address(p, init);
	// The address goes in as two halves, 0x00123450 as 0x3450 and 0x0012. Both must be in place
	// before the write of 1 to CSR 0 makes the chip read the block.
	set_csr(p, 1, static_cast<uint16_t>(address));
	set_csr(p, 2, static_cast<uint16_t>(address >> 16));
	set_csr(p, 4, 0x0915);
	set_csr(p, 0, 1);
	// Waits for the chip to report the block as read; the bound keeps a silent chip from hanging
	// the caller.
	for (unsigned int i = 0; i < INIT_POLLS; i++) {
		if (csr(p, 0) & 0x0100)
			break;
	}
	set_csr(p, 0, 2);
	return 0;
}

// Does nothing when no open succeeded. Without a confirmed stop the memory stays allocated,
// because the chip could still write into it.
void pcnet32_close(net_device* netdev) {
	pcnet32_private* p = priv_of(netdev);
	if (!p->shared)
		return;
	if (stop(p))
		release(p);
	else
		p->stuck = true;
}

// The frame must already be mapped, as its bus address is taken straight from iobuf->map. A
// refused frame leaves the ring untouched; an accepted one stays in tx_buf until poll completes
// it.
int pcnet32_transmit(net_device* netdev, io_buffer* iobuf) {
	pcnet32_private* p = priv_of(netdev);
	if (p->tx_count >= PCNET32_TX_RING)
		return ERR(ENOTSUP);
	size_t length = io_buffer_length(iobuf);
	uint64_t address = dma_address(&iobuf->map, iobuf->data);
	if (address + length > FOUR_GIB)
		return ERR(ERANGE);
	unsigned int slot = p->tx_producer;
	pcnet32_desc* tx = &p->shared->tx[slot];
	p->tx_buf[slot] = iobuf;
	tx->count = static_cast<uint16_t>(-static_cast<int>(length));
	tx->misc = 0;
	tx->base = static_cast<uint32_t>(address);
	wmb();
	// The value includes the OWN bit, so it goes last, behind the barrier: from here on the chip
	// may read the descriptor.
	tx->status = PCNET32_TX_START;
	// Asks the chip to look at the ring now. The write covers the whole register, so the 0x40 set
	// by pcnet32_irq has to go along, or each send would turn interrupts off.
	set_csr(p, 0, p->irq_enabled ? 0x48 : 0x08);
	p->tx_count++;
	p->tx_producer = (p->tx_producer + 1) % PCNET32_TX_RING;
	return 0;
}

void pcnet32_poll(net_device* netdev) {
	pcnet32_private* p = priv_of(netdev);
	// A stuck device still has its block, but its frames are no longer taken.
	if (!p->shared || p->stuck)
		return;
	// The status is acknowledged, but the descriptors' ownership alone
	// says what is done: the chip may raise no transmit status at all (its
	// transmit interrupt is masked), and with completions taken only after
	// a receive a full transmit ring never drains while nothing comes in.
	set_csr(p, 0, csr(p, 0));
	// By the count: with all sixteen out the producer is back at the
	// consumer.
	while (p->tx_count) {
		pcnet32_desc* tx = &p->shared->tx[p->tx_consumer];
		if (reinterpret_cast<volatile uint16_t&>(tx->status) & PCNET32_OWN)
			break;
		io_buffer* iobuf = p->tx_buf[p->tx_consumer];
		// The slot is emptied and the counters moved before the core is told, so the ring is
		// consistent if the core sends again from the completion.
		p->tx_buf[p->tx_consumer] = nullptr;
		memset(tx, 0, sizeof(*tx));
		p->tx_count--;
		p->tx_consumer = (p->tx_consumer + 1) % PCNET32_TX_RING;
		if (iobuf)
			net_device_transmit_complete(netdev, iobuf, 0);
	}
	// One turn of the ring at most, so steady traffic cannot hold the poll here.
	for (unsigned int n = 0; n < PCNET32_RX_RING; n++) {
		unsigned int slot = p->rx_index;
		pcnet32_desc* rx = &p->shared->rx[slot];
		uint16_t rx_status = reinterpret_cast<volatile uint16_t&>(rx->status);
		// The length may be read only after the status, otherwise it could date from before the
		// chip finished the frame.
		rmb();
		io_buffer* iobuf = p->rx_buf[slot];
		if ((rx_status & PCNET32_OWN) || !iobuf)
			break;
		// The length counts the CRC, and the buffer holds at most its size.
		uint32_t length = rx->misc & 0x0fff;
		p->rx_buf[slot] = nullptr;
		memset(rx, 0, sizeof(*rx));
		p->rx_index = (slot + 1) % PCNET32_RX_RING;
		if (rx_status & PCNET32_ERR) {
			net_device_receive_failed(netdev, iobuf, ERR(EINVAL, 1));
		} else if (length < 4 || length > PCNET32_RX_BUFFER) {
			p->rx_bad_length++;
			net_device_receive_failed(netdev, iobuf, ERR(EINVAL, 2));
		} else {
			// The four CRC bytes are left off: a reported 64 gives a frame of 60 bytes, and a full
			// 1536 gives 1532.
			io_buffer_put(iobuf, length - 4);
			net_device_receive(netdev, iobuf);
		}
	}
	// Comes last so that the slots just emptied go back to the chip in the same poll.
	refill(p);
}

// The setting is kept in irq_enabled because transmit needs it for its own writes to CSR 0.
void pcnet32_irq(net_device* netdev, int enable) {
	pcnet32_private* p = priv_of(netdev);
	if (enable) {
		set_csr(p, 3, static_cast<uint16_t>(csr(p, 3) & 0xf9ff));
		set_csr(p, 0, 0x40);
		p->irq_enabled = true;
	} else {
		set_csr(p, 0, 0);
		p->irq_enabled = false;
	}
}

constinit const net_device_operations pcnet32_operations = {
	pcnet32_open, pcnet32_close, pcnet32_transmit, pcnet32_poll, pcnet32_irq,
};

// The null operations replace this driver's before the reference is dropped, so another holder of
// the device no longer reaches this code. The private data belongs to the device and must not be
// used afterwards.
void pcnet32_release(pci_device* pci, net_device* netdev) {
	pci_set_drvdata(pci, nullptr);
	netdev_init(netdev, &null_net_device_operations);
	netdev_put(netdev);
}

// The chip's flags and extra set-up; false for a chip not known here.
bool chip_setup(pcnet32_private* p, uint16_t chip) {
	switch (chip) {
	case 0x2420:
	case 0x2430:
		p->flags = 0;
		break;
	case 0x2621:
		p->flags = PCNET32_FLAG_FULL_DUPLEX;
		break;
	case 0x2623:
	case 0x2624:
		p->flags = PCNET32_FLAG_MII | PCNET32_FLAG_FULL_DUPLEX;
		set_bcr(p, 18, static_cast<uint16_t>(bcr(p, 18) | 0x0860));
		set_csr(p, 80, 0x0c00);
		break;
	case 0x2625:
	case 0x2627:
	case 0x2628:
		p->flags = PCNET32_FLAG_MII | PCNET32_FLAG_FULL_DUPLEX;
		break;
	case 0x2626:
		p->flags = PCNET32_FLAG_FULL_DUPLEX;
		set_bcr(p, 49, bcr(p, 49));
		break;
	default:
		return false;
	}
	p->chip_version = chip;
	return true;
}

// Asks all 32 addresses for their two ID registers; 0xffff in either means nobody answered. The
// last one that answers wins, and with none the address already in BCR 33 stays. PHYs at 1 and 3
// give phy = 3, write 0x60 and turn options 0x04 into 0x07.
void find_phys(pcnet32_private* p) {
	unsigned int phy = (bcr(p, 33) >> 5) & 0x1f;
	unsigned int found = 0;
	for (unsigned int address = 0; address < 32; address++) {
		uint16_t id1 = mdio_read(p, address, 2);
		uint16_t id2 = mdio_read(p, address, 3);
		if (id1 == 0xffff || id2 == 0xffff)
			continue;
		// On these two chips an answer at address 31 is not counted as a PHY.
		if (address == 31 && (p->chip_version == 0x2623 || p->chip_version == 0x2624))
			continue;
		phy = address;
		found++;
	}
	set_bcr(p, 33, static_cast<uint16_t>(phy << 5));
	if (found > 1)
		p->options |= PCNET32_PORT_MASK;
}

} // namespace

// The entries are matched by position, so their order must follow the fields of pcnet32_accessors.
constinit const pcnet32_accessors pcnet32_wio = {
	wio_read_csr, wio_write_csr, wio_read_bcr, wio_write_bcr, wio_read_rap, wio_write_rap, wio_reset,
};
constinit const pcnet32_accessors pcnet32_dwio = {
	dwio_read_csr, dwio_write_csr, dwio_read_bcr, dwio_write_bcr, dwio_read_rap, dwio_write_rap, dwio_reset,
};

// The ports are detected first because every later register access needs the table. No DMA memory
// is taken here, so the error path only has to give up the device.
int pcnet32_probe(pci_device* pci) {
	net_device* netdev = ethernet_device_alloc(sizeof(pcnet32_private));
	if (!netdev)
		return ERR(ENOMEM);
	netdev_init(netdev, &pcnet32_operations);
	netdev->dev = &pci->dev;
	netdev->dma = &pci->dma;
	pci_set_drvdata(pci, netdev);
	pcnet32_private* p = priv_of(netdev);
	p->pci = pci;
	p->netdev = netdev;
	p->dma = &pci->dma;
	p->ioaddr = static_cast<uint16_t>(pci->ioaddr);

	int rc;
	p->a = detect_ports(p->ioaddr);
	if (!p->a) {
		rc = ERR(ENODEV, 1);
		goto err;
	}
	{
		// CSR 88 holds the low half and CSR 89 the high one. 0x1003 and 0x0262 make 0x02621003:
		// the low twelve bits are 3, and the shift by 12 leaves chip 0x2621. The cast drops the
		// top four bits.
		uint32_t id = csr(p, 88) | (static_cast<uint32_t>(csr(p, 89)) << 16);
		if ((id & 0xfff) != 3 || !chip_setup(p, static_cast<uint16_t>(id >> 12))) {
			rc = ERR(ENODEV, 2);
			goto err;
		}
	}
	pci_enable_device(pci);
	dma_set_address_mask(p->dma, 0xffffffffull);

	{
		uint8_t from_csr[ETH_ALEN], from_prom[ETH_ALEN];
		for (unsigned int i = 0; i < 3; i++) {
			// The low byte comes first: a word of 0x5634 gives 0x34, then 0x56.
			uint16_t word = csr(p, 12 + i);
			from_csr[2 * i] = static_cast<uint8_t>(word);
			from_csr[2 * i + 1] = static_cast<uint8_t>(word >> 8);
		}
		for (unsigned int i = 0; i < ETH_ALEN; i++)
			from_prom[i] = inb(static_cast<uint16_t>(p->ioaddr + i));
		const uint8_t* mac = from_csr;
		// The PROM address wins when the two differ or the register copy is unusable, but only if
		// it is valid itself; otherwise the register copy stands and is checked below.
		if ((memcmp(from_csr, from_prom, ETH_ALEN) != 0 || !address_valid(from_csr)) &&
			address_valid(from_prom))
			mac = from_prom;
		if (!address_valid(mac)) {
			rc = ERR(EADDRNOTAVAIL);
			goto err;
		}
		memcpy(netdev->hw_addr, mac, ETH_ALEN);
	}
	p->options = PCNET32_PORT_AUTO;
	if (netdev->hw_addr[0] == 0x00 && netdev->hw_addr[1] == 0xe0 && netdev->hw_addr[2] == 0x75)
		p->options = 0x82;
	if (p->flags & PCNET32_FLAG_MII)
		find_phys(p);

	rc = net_device_register(netdev);
	if (rc != 0)
		goto err;
	net_device_link_up(netdev);
	return 0;
err:
	pcnet32_release(pci, netdev);
	return rc;
}

void pcnet32_remove(pci_device* pci) {
	auto* netdev = static_cast<net_device*>(pci_get_drvdata(pci));
	pcnet32_private* p = priv_of(netdev);
	p->a->reset(p->ioaddr);
	// Comes before the stuck check, since a close during unregistering may be what sets the flag.
	net_device_unregister(netdev);
	// A chip that never confirmed its stop keeps its memory for good.
	if (!release_stuck(p)) {
		p->shared = nullptr;
		for (auto& iobuf : p->rx_buf)
			iobuf = nullptr;
	}
	pcnet32_release(pci, netdev);
}

namespace {

constinit const pci_device_id pcnet32_ids[] = {
	PCI_ROM(0x1022, 0x2000, "pcnet32", "AMD PCnet/PCI", 0),
	PCI_ROM(0x1022, 0x2625, "pcnetfastiii", "AMD PCNet FAST III", 0),
	PCI_ROM(0x1022, 0x2001, "amdhomepna", "AMD PCnet/HomePNA", 0),
};

} // namespace

TABLE_ENTRY(pci_drivers, PCI_DRIVER_KEY_NORMAL) pci_driver pcnet32_driver = {
	pcnet32_ids, sizeof(pcnet32_ids) / sizeof(pcnet32_ids[0]), 0, 0, pcnet32_probe, pcnet32_remove,
};

} // namespace nimb
