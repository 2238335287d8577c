// The IP1000A driver (see the header).  Both rings lie in one coherent
// block; receive buffers are mapped for the chip one by one, and the core
// maps the frames sent.  Descriptors carry 48-bit bus addresses.
#include "drivers/net/ip1000/ip1000.h"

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

// Drives the chip by polling over two small descriptor rings, with counters telling which slots
// are in use and a done bit telling when the chip has finished with one. Probing resets the chip,
// reads the station address and prepares the PHY before registering; opening allocates the rings
// and posts buffers; polling reaps finished descriptors and refills. Freeing depends on a
// completed reset: when the one at close fails, the stuck flag holds the memory until
// release_stuck gets a reset through.
FILE_NUMBER(FILENO_ip1000);

namespace {

// With 1 ms between polls, the reset and EEPROM waits each give up after about a second.
constexpr unsigned int WAIT_POLLS = 1000;
// Serves as the DMA mask and keeps an address out of the length field in a descriptor's upper 16
// bits.
constexpr uint64_t ADDRESS_MASK = (uint64_t{1} << 48) - 1;
constexpr unsigned int EEPROM_MAC_WORD = 0x10;
constexpr unsigned int PHY_REG_1000T_CONTROL = 9;

ip1000_private* priv_of(net_device* netdev) { return static_cast<ip1000_private*>(netdev->priv); }

// The chip changes this byte on its own, so each look must read memory again.
uint8_t volatile_control(const ip1000_desc* desc) { return reinterpret_cast<const volatile uint8_t&>(desc->control); }

int reset(ip1000_private* p) {
	writel(IP1000_ASIC_RESET, p->regs + IP1000_ASIC_CTRL);
	for (unsigned int i = 0; i < WAIT_POLLS; i++) {
		if (!(readl(p->regs + IP1000_ASIC_CTRL) & IP1000_ASIC_RESET_BUSY))
			return 0;
		timer_delay_ms(1);
	}
	return ERR(ETIMEDOUT, 1);
}

// Fetches one 16-bit word, low byte first: 0x1234 gives 0x34, then 0x12. A call copies at most two
// bytes, so a longer read relies on the NVS layer asking word by word.
int eeprom_read(nvs_device* nvs, unsigned int address, void* data, size_t len) {
	ip1000_private* p = container_of(nvs, ip1000_private, eeprom);
	writew(static_cast<uint16_t>((address & 0xff) | IP1000_EEPROM_READ), p->regs + IP1000_EEPROM_CTRL);
	bool ready = false;
	for (unsigned int i = 0; i < WAIT_POLLS && !ready; i++) {
		ready = !(readw(p->regs + IP1000_EEPROM_CTRL) & IP1000_EEPROM_BUSY);
		if (!ready)
			timer_delay_ms(1);
	}
	if (!ready)
		return ERR(ETIMEDOUT, 2);
	uint16_t word = readw(p->regs + IP1000_EEPROM_DATA);
	uint8_t bytes[2] = { static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8) };
	memcpy(data, bytes, len < 2 ? len : 2);
	return 0;
}

int eeprom_write(nvs_device*, unsigned int, const void*, size_t) { return ERR(ENOTSUP); }

ip1000_private* priv_of(bitbash_device* basher) { return container_of(basher, ip1000_private, mdio.basher); }

// The line number is the bit position in the PHY control register, and the read before the write
// preserves the other bits.
void line_write(bitbash_device* basher, unsigned int line, uint32_t value) {
	ip1000_private* p = priv_of(basher);
	auto bit = static_cast<uint8_t>(1u << line);
	uint8_t v = readb(p->regs + IP1000_PHY_CTRL);
	writeb(static_cast<uint8_t>(value ? v | bit : v & ~bit), p->regs + IP1000_PHY_CTRL);
}

int line_read(bitbash_device* basher, unsigned int line) {
	return readb(priv_of(basher)->regs + IP1000_PHY_CTRL) & (1u << line);
}

constinit const bitbash_operations ip1000_lines = { nullptr, nullptr, line_write, line_read };

void check_link(net_device* netdev, ip1000_private* p) {
	// The mask has two bits and either one counts as link. Error 0 reports the link as up.
	if (readb(p->regs + IP1000_PHY_CTRL) & IP1000_PHY_LINK)
		net_device_link_error(netdev, 0);
	else
		net_device_link_down(netdev);
}

void write_list(ip1000_private* p, uint32_t reg, uint64_t address) {
	writel(static_cast<uint32_t>(address), p->regs + reg);
	writel(static_cast<uint32_t>(address >> 32), p->regs + reg + 4);
}

// Links the descriptors into a circle by bus address, slot 3 pointing back to slot 0. The
// shared_map must already describe the block.
void ring_init(ip1000_private* p, ip1000_ring* ring, ip1000_desc* desc) {
	for (unsigned int i = 0; i < IP1000_RING; i++) {
		desc[i].next = dma_address(&p->shared_map, &desc[(i + 1) % IP1000_RING]);
		desc[i].rx_errors = 0x41;
		// 0x81 includes the done bit, so the chip is offered nothing until refill writes 0 or a
		// transmit writes 1.
		desc[i].control = 0x81;
	}
	ring->desc = desc;
	ring->producer = ring->consumer = 0;
}

void refill(ip1000_private* p) {
	bool posted = false;
	// The unsigned difference stays right when the counters wrap: producer 1 and consumer
	// 0xfffffffe mean three posted buffers.
	while (p->rx.producer - p->rx.consumer < IP1000_RING) {
		io_buffer* iobuf = io_buffer_alloc_rx(IP1000_RX_BUFFER, p->dma);
		if (!iobuf)
			break;
		unsigned int slot = p->rx.producer++ % IP1000_RING;
		ip1000_desc* desc = &p->rx.desc[slot];
		// The size 1514 is 0x05ea, so a buffer at bus address 0x12345000 gives 0x05ea000012345000.
		desc->buffer = (dma_address(&iobuf->map, iobuf->data) & ADDRESS_MASK) | uint64_t{IP1000_RX_BUFFER} << 48;
		// The buffer word must be visible before the control byte hands the slot to the chip.
		wmb();
		desc->control = 0;
		p->rx_buf[slot] = iobuf;
		posted = true;
	}
	if (posted) {
		wmb();
		writew(IP1000_RX_POLL, p->regs + IP1000_DMA_CTRL);
	}
}

// Call this only once the chip is known to be stopped. The pointers are cleared, so a second call
// finds nothing to free.
void release(ip1000_private* p) {
	for (auto& iobuf : p->rx_buf) {
		if (iobuf)
			io_buffer_free_rx(iobuf);
		iobuf = nullptr;
	}
	if (p->shared)
		dma_buffer_free(&p->shared_map, p->shared, sizeof(ip1000_shared));
	p->shared = nullptr;
	p->tx.desc = p->rx.desc = nullptr;
}

// True means no old memory stands in the way: either nothing was stuck, or the retried reset
// completed and the memory was freed.
bool release_stuck(ip1000_private* p) {
	if (!p->stuck)
		return true;
	if (reset(p) != 0)
		return false;
	p->stuck = false;
	release(p);
	return true;
}

int ip1000_open(net_device* netdev) {
	ip1000_private* p = priv_of(netdev);
	if (!release_stuck(p))
		return ERR(EBUSY);
	auto* shared = static_cast<ip1000_shared*>(dma_buffer_alloc(p->dma, &p->shared_map, sizeof(ip1000_shared), 32));
	if (!shared)
		return ERR(ENOMEM);
	memset(shared, 0, sizeof(*shared));
	p->shared = shared;
	ring_init(p, &p->tx, shared->tx);
	ring_init(p, &p->rx, shared->rx);
	// The chip gets both ring addresses before receiving is switched on and before refill rings
	// the doorbell.
	write_list(p, IP1000_TX_LIST, dma_address(&p->shared_map, shared->tx));
	write_list(p, IP1000_RX_LIST, dma_address(&p->shared_map, shared->rx));
	writew(IP1000_RX_MODE_OPEN, p->regs + IP1000_RX_MODE);
	writel(IP1000_MAC_OPEN, p->regs + IP1000_MAC_CTRL);
	// Running short of buffers here does not fail the open; later polls refill.
	refill(p);
	check_link(netdev, p);
	return 0;
}

void ip1000_close(net_device* netdev) {
	ip1000_private* p = priv_of(netdev);
	if (!p->shared)
		return;
	// Only a reset that completes says the chip reaches no memory any more.
	if (reset(p) == 0)
		release(p);
	else
		p->stuck = true;
}

int ip1000_transmit(net_device* netdev, io_buffer* iobuf) {
	ip1000_private* p = priv_of(netdev);
	if (p->tx.producer - p->tx.consumer >= IP1000_RING)
		return ERR(ENOBUFS);
	// No pointer to the frame is kept. Completions are reported by
	// net_device_transmit_complete_next, so descriptors must be reaped oldest first.
	unsigned int slot = p->tx.producer++ % IP1000_RING;
	ip1000_desc* desc = &p->tx.desc[slot];
	desc->buffer = (dma_address(&iobuf->map, iobuf->data) & ADDRESS_MASK) |
		       static_cast<uint64_t>(io_buffer_length(iobuf)) << 48;
	wmb();
	desc->control = 1;
	wmb();
	writew(IP1000_TX_POLL, p->regs + IP1000_DMA_CTRL);
	return 0;
}

void ip1000_poll(net_device* netdev) {
	ip1000_private* p = priv_of(netdev);
	if (!p->shared || p->stuck)
		return;
	uint16_t status = readw(p->regs + IP1000_INT_STATUS);
	// Unlike the other two causes, this one is not written back to the interrupt status; the
	// transmit status register is read and its value dropped.
	if (status & IP1000_INT_TX) {
		(void)readl(p->regs + IP1000_TX_STATUS);
		while (p->tx.consumer != p->tx.producer) {
			if (!(volatile_control(&p->tx.desc[p->tx.consumer % IP1000_RING]) & IP1000_DONE))
				break;
			p->tx.consumer++;
			net_device_transmit_complete_next(netdev, 0);
		}
	}
	if (status & IP1000_INT_RX) {
		// Acknowledged before the ring is scanned, so a frame landing during the scan can raise
		// the cause again.
		writew(IP1000_INT_RX, p->regs + IP1000_INT_STATUS);
		while (p->rx.consumer != p->rx.producer) {
			unsigned int slot = p->rx.consumer % IP1000_RING;
			ip1000_desc* desc = &p->rx.desc[slot];
			if (!(volatile_control(desc) & IP1000_DONE))
				break;
			// Length and errors count only once done was seen; the barrier stops them being read
			// earlier.
			rmb();
			uint32_t length = desc->rx_length;
			uint8_t errors = desc->rx_errors;
			io_buffer* iobuf = p->rx_buf[slot];
			// The slot gives up the buffer before it is passed on, so release cannot free it a
			// second time.
			p->rx_buf[slot] = nullptr;
			p->rx.consumer++;
			if (!iobuf)
				continue;
			// The length excludes the CRC; the buffer holds at most its size.
			if (errors & IP1000_RX_ERRORS) {
				net_device_receive_failed(netdev, iobuf, ERR(EIO));
			} else if (length < ETH_HLEN || length > IP1000_RX_BUFFER) {
				p->rx_bad_length++;
				net_device_receive_failed(netdev, iobuf, ERR(EINVAL));
			} else {
				io_buffer_put(iobuf, length);
				net_device_receive(netdev, iobuf);
			}
		}
	}
	if (status & IP1000_INT_LINK) {
		writew(IP1000_INT_LINK, p->regs + IP1000_INT_STATUS);
		check_link(netdev, p);
	}
	// Runs whatever the status said, which also makes up for earlier failed allocations.
	refill(p);
}

void ip1000_irq(net_device*, int) {}

constinit const net_device_operations ip1000_operations = {
	ip1000_open, ip1000_close, ip1000_transmit, ip1000_poll, ip1000_irq,
};

// Also serves a probe that failed before the registers were mapped. The null operations go in
// before the reference is dropped, so a remaining holder cannot call back into this driver.
void ip1000_release(pci_device* pci, net_device* netdev) {
	ip1000_private* p = priv_of(netdev);
	if (p->regs)
		pci_platform_iounmap(const_cast<uint8_t*>(p->regs));
	p->regs = nullptr;
	pci_set_drvdata(pci, nullptr);
	netdev_init(netdev, &null_net_device_operations);
	netdev_put(netdev);
}

int phy_setup(ip1000_private* p) {
	int rc = mii_phy_find(&p->phy);
	if (rc != 0)
		return rc;
	if (readl(p->regs + IP1000_ASIC_CTRL) & IP1000_ASIC_PHY_QUIRK) {
		rc = p->mdio.mdio.op->write(&p->mdio.mdio, p->phy.address, PHY_REG_1000T_CONTROL, 0x0200);
		if (rc != 0)
			return rc;
	}
	return mii_phy_reset(&p->phy);
}

} // namespace

int ip1000_probe(pci_device* pci) {
	net_device* netdev = ethernet_device_alloc(sizeof(ip1000_private));
	if (!netdev)
		return ERR(ENOMEM);
	netdev_init(netdev, &ip1000_operations);
	netdev->dev = &pci->dev;
	netdev->dma = &pci->dma;
	pci_set_drvdata(pci, netdev);
	ip1000_private* p = priv_of(netdev);
	p->dma = &pci->dma;
	// PHY accesses pass from the mii_phy through the bit-bashing layer to line_write and
	// line_read.
	p->mdio.basher.op = &ip1000_lines;
	mdio_bitbash_setup(&p->mdio);
	p->phy.mdio = &p->mdio.mdio;
	p->phy.address = 0;
	p->tx.reg = IP1000_TX_LIST;
	p->rx.reg = IP1000_RX_LIST;

	pci_enable_device(pci);
	dma_set_address_mask(p->dma, ADDRESS_MASK);
	int rc;
	p->regs = pci->membase ? static_cast<volatile uint8_t*>(pci_platform_ioremap(pci, pci->membase, IP1000_REGS))
			       : nullptr;
	if (!p->regs) {
		rc = ERR(ENODEV);
		goto err;
	}
	rc = reset(p);
	if (rc != 0)
		goto err;
	p->eeprom = { 1, 32, 1, eeprom_read, eeprom_write };
	rc = nvs_device_read(&p->eeprom, EEPROM_MAC_WORD, netdev->hw_addr, ETH_ALEN);
	// Each step runs only if the one before succeeded, and a failure resets the chip before the
	// device is released.
	if (rc == 0)
		rc = phy_setup(p);
	if (rc == 0)
		rc = net_device_register(netdev);
	if (rc != 0) {
		(void)reset(p);
		goto err;
	}
	check_link(netdev, p);
	return 0;
err:
	ip1000_release(pci, netdev);
	return rc;
}

void ip1000_remove(pci_device* pci) {
	auto* netdev = static_cast<net_device*>(pci_get_drvdata(pci));
	ip1000_private* p = priv_of(netdev);
	net_device_unregister(netdev);
	(void)reset(p);
	// A chip whose reset never completed keeps its memory for good.
	if (!release_stuck(p)) {
		// The pointers are dropped without freeing, because the chip may still write to that
		// memory.
		p->shared = nullptr;
		for (auto& iobuf : p->rx_buf)
			iobuf = nullptr;
	}
	ip1000_release(pci, netdev);
}

namespace {

constinit const pci_device_id ip1000_ids[] = {
	PCI_ROM(0x13f0, 0x1023, "ip1000a", "IP1000A", 0),
};

} // namespace

TABLE_ENTRY(pci_drivers, PCI_DRIVER_KEY_NORMAL) pci_driver ip1000_driver = {
	ip1000_ids, sizeof(ip1000_ids) / sizeof(ip1000_ids[0]), 0, 0, ip1000_probe, ip1000_remove,
};

} // namespace nimb
