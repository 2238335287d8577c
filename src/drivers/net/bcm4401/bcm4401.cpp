// The BCM4401 driver (see the header).  BAR 0 shows one backplane core at
// a time (PCI configuration dword 0x80 selects it); the driver works on the
// Ethernet core and shows the PCI bridge core only while it routes the
// core's interrupt at the first reset.  The link is reported up at probe
// and never changes: the driver does not watch the PHY.
#include "drivers/net/bcm4401/bcm4401.h"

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

// Keeps two eight-slot descriptor rings in memory below 1 GiB, the controller's reach. Open builds
// the rings, then bcm4401_init_controller resets the core and hands over their addresses; transmit
// and rx_post fill a slot first and move the controller's pointer afterwards. The poll reads the
// interrupt status, completes sent frames, passes received ones up and refills their slots, and on
// an error calls recover to reset the core and rebuild both rings. A null ring pointer means the
// device is not running, which poll and transmit check for.
FILE_NUMBER(FILENO_bcm4401);

namespace {

constexpr uint64_t ONE_GIB = uint64_t{1} << 30;
constexpr size_t RING_BYTES = BCM4401_RING * sizeof(bcm4401_desc);
constexpr uint32_t MASK = BCM4401_RING - 1;
constexpr unsigned int CAM_ENTRIES = 64;
constexpr unsigned int IMAGE_WORDS = 64;

constexpr uint32_t CORE_RESET = 0x1, CORE_DISABLE = 0x2, CORE_CLOCK = 0x10000, CORE_FORCE = 0x20000;
constexpr uint32_t ENET_ENABLE = 0x1, ENET_DISABLE = 0x2, ENET_EXT_PHY = 0x8;
constexpr uint32_t DEVCTL_INT_PHY = 0x400, DEVCTL_PHY_RESET = 0x8000;
constexpr uint32_t CAM_ENABLE = 0x1, CAM_WRITE = 0x8, CAM_BUSY = 0x80000000, CAM_VALID = 0x10000;
constexpr uint32_t RX_STATUS_STATE = 0xf0000, RX_STATUS_IDLE = 0x2000;
constexpr uint32_t RX_DESC_LEN = 0x640;

bcm4401_private* priv_of(net_device* netdev) { return static_cast<bcm4401_private*>(netdev->priv); }

uint32_t rd(const bcm4401_private* p, uint32_t offset) { return readl(p->regs + offset); }
void wr(bcm4401_private* p, uint32_t offset, uint32_t value) { writel(value, p->regs + offset); }
// The read back pushes the posted write out to the chip, so that the delay counts from its
// arrival.
void wr_flush(bcm4401_private* p, uint32_t offset, uint32_t value, uint64_t us) {
	wr(p, offset, value);
	(void)rd(p, offset);
	timer_delay_us(us);
}

// The whole range must lie below 1 GiB: at 0x3ffff800 a length of 0x800 still fits and 0x801 does
// not. Subtracting keeps the check from overflowing.
bool reachable(uint64_t address, size_t length) { return address < ONE_GIB && ONE_GIB - address >= length; }

// What the controller is given for a device address below 1 GiB.
uint32_t window_address(uint64_t address) { return static_cast<uint32_t>(address + BCM4401_WINDOW); }

// Waits until all the given bits are set, or all are clear, looking every 10 us: 100000 polls make
// about one second.
int bcm4401_poll_bit(bcm4401_private* p, uint32_t offset, uint32_t bits, unsigned int polls, bool set) {
	for (unsigned int i = 0; i < polls; i++) {
		uint32_t value = rd(p, offset) & bits;
		if (set ? value == bits : value == 0)
			return 0;
		timer_delay_us(10);
	}
	return ERR(ENODEV);
}

// Time-outs do not stop the sequence: the reset that follows stops the core.
void core_disable(bcm4401_private* p) {
	// Reset is also the state this function ends in, so a second call does nothing.
	if (rd(p, BCM4401_CORE_CTRL) & CORE_RESET)
		return;
	// Disable is requested while the clock still runs and is given time to take effect. Only then
	// is reset asserted, with the clock forced on, and the clock is dropped last.
	wr(p, BCM4401_CORE_CTRL, CORE_CLOCK | CORE_DISABLE);
	(void)bcm4401_poll_bit(p, BCM4401_CORE_CTRL, CORE_DISABLE, 100000, true);
	(void)bcm4401_poll_bit(p, BCM4401_CORE_STATUS, 0x4, 100000, false);
	wr_flush(p, BCM4401_CORE_CTRL, CORE_FORCE | CORE_CLOCK | CORE_DISABLE | CORE_RESET, 1);
	wr_flush(p, BCM4401_CORE_CTRL, CORE_DISABLE | CORE_RESET, 1);
}

void bridge_setup(bcm4401_private* p) {
	// While the window shows the bridge core, register offsets reach that core and not the
	// Ethernet core, so the old setting must be back before other code touches the registers.
	uint32_t saved = 0;
	(void)pci_read_config_dword(p->pci, BCM4401_PCI_WINDOW, &saved);
	(void)pci_write_config_dword(p->pci, BCM4401_PCI_WINDOW, BCM4401_BRIDGE_CORE);
	(void)rd(p, BCM4401_CORE_ID);
	wr(p, BCM4401_CORE_INTVEC, rd(p, BCM4401_CORE_INTVEC) | 0x2);
	wr(p, BCM4401_BRIDGE_CTRL, rd(p, BCM4401_BRIDGE_CTRL) | 0xc);
	(void)pci_write_config_dword(p->pci, BCM4401_PCI_WINDOW, saved);
}

void bcm4401_chip_reset(bcm4401_private* p, bcm4401_kind kind) {
	// Clock on with neither disable nor reset means the core is running, so its transmit and
	// receive sides are stopped first. Otherwise there is nothing to stop, and the interrupt route
	// is set up instead.
	if ((rd(p, BCM4401_CORE_CTRL) & (CORE_CLOCK | CORE_DISABLE | CORE_RESET)) == CORE_CLOCK) {
		wr(p, BCM4401_RX_LAZY, 0);
		wr(p, BCM4401_ENET_CTRL, ENET_DISABLE);
		(void)bcm4401_poll_bit(p, BCM4401_ENET_CTRL, ENET_DISABLE, 200, false);
		wr(p, BCM4401_TX_CTRL, 0);
		// Because these are zeroed here, recover has to save tx_dirty before it calls.
		p->tx_prod = p->tx_dirty = 0;
		if (rd(p, BCM4401_RX_STATUS) & RX_STATUS_STATE)
			(void)bcm4401_poll_bit(p, BCM4401_RX_STATUS, RX_STATUS_IDLE, 100, true);
		wr(p, BCM4401_RX_CTRL, 0);
		p->rx_cons = 0;
	} else {
		bridge_setup(p);
	}

	core_disable(p);
	wr_flush(p, BCM4401_CORE_CTRL, CORE_FORCE | CORE_CLOCK | CORE_RESET, 1);
	if (rd(p, BCM4401_CORE_STATUS) & 0x1)
		wr(p, BCM4401_CORE_STATUS, 0);
	uint32_t state = rd(p, BCM4401_CORE_STATE);
	if (state & 0x60000)
		wr(p, BCM4401_CORE_STATE, state & ~uint32_t{0x60000});
	wr_flush(p, BCM4401_CORE_CTRL, CORE_FORCE | CORE_CLOCK, 1);
	wr_flush(p, BCM4401_CORE_CTRL, CORE_CLOCK, 1);

	if (kind != bcm4401_kind::full)
		return;
	wr_flush(p, BCM4401_MDIO_CTRL, 0x8d, 1);
	uint32_t devctl = rd(p, BCM4401_DEVCTL);
	if (!(devctl & DEVCTL_INT_PHY))
		wr_flush(p, BCM4401_ENET_CTRL, ENET_EXT_PHY, 1);
	else if (devctl & DEVCTL_PHY_RESET)
		wr_flush(p, BCM4401_DEVCTL, devctl & ~DEVCTL_PHY_RESET, 100);
}

// Bytes 2 to 5 fill the low word; bytes 0 and 1 go into the high word beside the valid bit. Both
// must be in place before the control write that stores them: index 3 sends 0x30008.
void bcm4401_write_cam_entry(bcm4401_private* p, const uint8_t* address, unsigned int index) {
	wr(p, BCM4401_CAM_LOW,
		uint32_t{ address[2] } << 24 | uint32_t{ address[3] } << 16 | uint32_t{ address[4] } << 8 | address[5]);
	wr(p, BCM4401_CAM_HIGH, (uint32_t{ address[0] } << 8 | address[1]) | CAM_VALID);
	wr(p, BCM4401_CAM_CTRL, index << 16 | CAM_WRITE);
	(void)bcm4401_poll_bit(p, BCM4401_CAM_CTRL, CAM_BUSY, 100, false);
}

// The status bit is cleared first by writing 1, so that the poll sees this frame's completion and
// not an older one. The PHY address goes into bits 23 to 27: with address 1 the reset frame
// becomes 0x50828000.
void mdio_frame(bcm4401_private* p, uint32_t frame) {
	wr(p, BCM4401_EMAC_ISTAT, 1);
	wr(p, BCM4401_MDIO_DATA, frame | uint32_t{ p->phy_addr } << 23);
	(void)bcm4401_poll_bit(p, BCM4401_EMAC_ISTAT, 1, 100, true);
}

uint32_t rx_limit(const bcm4401_private* p);

void bcm4401_init_controller(bcm4401_private* p, bcm4401_kind kind) {
	// The chip reset is full in both cases; kind only decides whether the PHY is reset over MDIO
	// too, which recover leaves out.
	bcm4401_chip_reset(p, bcm4401_kind::full);
	if (kind == bcm4401_kind::full) {
		// The PHY reset (MII control := 0x8000), then control read back.
		mdio_frame(p, 0x50028000);
		timer_delay_us(100);
		mdio_frame(p, 0x60020000);
	}
	wr(p, BCM4401_MAC_CTRL, 0xe1);
	wr(p, BCM4401_RX_LAZY, 0x01000000);

	uint32_t config = (rd(p, BCM4401_RX_CONFIG) & ~uint32_t{0x8}) | 0x2;
	wr(p, BCM4401_CAM_CTRL, 0);
	bcm4401_write_cam_entry(p, p->netdev->ll_addr, 0);
	wr(p, BCM4401_CAM_CTRL, rd(p, BCM4401_CAM_CTRL) | CAM_ENABLE);
	static constexpr uint8_t zero[ETH_ALEN] = {};
	for (unsigned int i = 1; i < CAM_ENTRIES; i++)
		bcm4401_write_cam_entry(p, zero, i);
	wr(p, BCM4401_RX_CONFIG, config);
	// bcm4401_write_cam_entry writes the control register without the enable bit, so the loop
	// above has turned the filter off again.
	wr(p, BCM4401_CAM_CTRL, rd(p, BCM4401_CAM_CTRL) | CAM_ENABLE);

	wr(p, BCM4401_RX_MAXLEN, 0x60e);
	wr(p, BCM4401_TX_MAXLEN, 0x60e);
	wr(p, BCM4401_TX_WATERMARK, 0x38);

	// Both rings must exist by now. ENET_ENABLE is set last, once the controller knows where they
	// are and how far it may receive.
	wr(p, BCM4401_TX_CTRL, 1);
	wr(p, BCM4401_TX_ADDR, window_address(dma_address(&p->tx_map, p->tx)));
	wr(p, BCM4401_RX_CTRL, 0x3d);
	wr(p, BCM4401_RX_ADDR, window_address(dma_address(&p->rx_map, p->rx)));
	wr(p, BCM4401_RX_PTR, rx_limit(p));

	wr(p, BCM4401_MIB_CTRL, 1);
	wr(p, BCM4401_ENET_CTRL, rd(p, BCM4401_ENET_CTRL) | ENET_ENABLE);
}

void ring_free(bcm4401_desc** ring, dma_mapping* map) {
	if (*ring)
		dma_buffer_free(map, *ring, RING_BYTES);
	*ring = nullptr;
}

int ring_alloc(bcm4401_private* p, bcm4401_desc** ring, dma_mapping* map) {
	ring_free(ring, map);
	auto* desc = static_cast<bcm4401_desc*>(dma_buffer_alloc(p->dma, map, RING_BYTES, 4096));
	if (!desc)
		return ERR(ENOMEM);
	if (!reachable(dma_address(map, desc), RING_BYTES)) {
		dma_buffer_free(map, desc, RING_BYTES);
		return ERR(ENOTSUP, 1);
	}
	memset(desc, 0, RING_BYTES);
	*ring = desc;
	return 0;
}

// Frees only buffers still in a slot; those passed up have already left the array. Empty slots and
// a null ring are allowed, so error paths can call it at any stage.
void rx_release(bcm4401_private* p) {
	for (auto& iobuf : p->rx_buf) {
		if (iobuf)
			io_buffer_free_rx(iobuf);
		iobuf = nullptr;
	}
	ring_free(&p->rx, &p->rx_map);
}

volatile uint16_t* rx_header(io_buffer* iobuf) { return static_cast<volatile uint16_t*>(iobuf->data); }

// A buffer into slot i, the controller told it may go that far; false
// when none could be had below 1 GiB.
bool rx_post(bcm4401_private* p, unsigned int i) {
	if (p->rx_buf[i])
		return true;
	io_buffer* iobuf = io_buffer_alloc_rx(BCM4401_RX_BUFFER, p->dma);
	if (!iobuf)
		return false;
	uint64_t address = dma_address(&iobuf->map, iobuf->data);
	if (!reachable(address, BCM4401_RX_BUFFER)) {
		io_buffer_free_rx(iobuf);
		return false;
	}
	p->rx_buf[i] = iobuf;
	// rx_collect takes a zero length for a frame not yet written, so this must be cleared before
	// the controller gets the buffer.
	rx_header(iobuf)[0] = 0;
	p->rx[i].addr = window_address(address);
	p->rx[i].ctrl = RX_DESC_LEN | (i == MASK ? BCM4401_DESC_EOT : 0);
	wmb();
	wr(p, BCM4401_RX_PTR, i * sizeof(bcm4401_desc));
	return true;
}

// An empty slot's descriptor still names the buffer last taken from it:
// the RX pointer is kept on the first slot refill could not fill, so that
// the controller stops before it.
void rx_refill(bcm4401_private* p, uint32_t after) {
	// With slots 0 to 2 collected, rx_cons and after are both 3: the walk passes 4 to 7, which
	// still hold buffers, then fills 0, 1 and 2 and leaves the pointer at 2 * 8 = 16.
	for (uint32_t i = (after + 1) & MASK; i != p->rx_cons; i = (i + 1) & MASK) {
		if (!rx_post(p, i)) {
			wr(p, BCM4401_RX_PTR, i * sizeof(bcm4401_desc));
			return;
		}
	}
}

// The RX pointer of a freshly initialised controller: every descriptor,
// unless a slot is empty.
uint32_t rx_limit(const bcm4401_private* p) {
	for (uint32_t n = 0; n < BCM4401_RING; n++) {
		uint32_t i = (p->rx_cons + n) & MASK;
		if (!p->rx_buf[i])
			return i * sizeof(bcm4401_desc);
	}
	return BCM4401_RING * sizeof(bcm4401_desc);
}

int tx_ring_setup(bcm4401_private* p) {
	int rc = ring_alloc(p, &p->tx, &p->tx_map);
	// The frames are forgotten here, not completed, so recover completes its own before it calls.
	for (auto& iobuf : p->tx_buf)
		iobuf = nullptr;
	p->tx_prod = p->tx_dirty = 0;
	return rc;
}

int rx_ring_setup(bcm4401_private* p) {
	rx_release(p);
	int rc = ring_alloc(p, &p->rx, &p->rx_map);
	p->rx_cons = 0;
	if (rc != 0)
		return rc;
	(void)rx_post(p, 0);
	rx_refill(p, 0);
	return 0;
}

int bcm4401_open(net_device* netdev) {
	bcm4401_private* p = priv_of(netdev);
	int rc = tx_ring_setup(p);
	if (rc == 0)
		rc = rx_ring_setup(p);
	if (rc != 0) {
		ring_free(&p->tx, &p->tx_map);
		rx_release(p);
		return rc;
	}
	bcm4401_init_controller(p, bcm4401_kind::full);
	wr(p, BCM4401_IMASK, 0);
	return 0;
}

void bcm4401_close(net_device* netdev) {
	bcm4401_private* p = priv_of(netdev);
	// The core reset stops both DMA engines; then nothing is reached.
	bcm4401_chip_reset(p, bcm4401_kind::full);
	ring_free(&p->tx, &p->tx_map);
	for (auto& iobuf : p->tx_buf)
		iobuf = nullptr;
	rx_release(p);
}

int bcm4401_transmit(net_device* netdev, io_buffer* iobuf) {
	bcm4401_private* p = priv_of(netdev);
	if (!p->tx)
		return ERR(ENOMEM);
	uint32_t slot = p->tx_prod;
	bcm4401_desc* desc = &p->tx[slot];
	// One slot stays free: with all eight handed over the TX pointer would
	// name the descriptor the controller is at, which reads as nothing to
	// send.
	if (desc->ctrl != 0 || p->tx_buf[slot] || ((slot + 1) & MASK) == p->tx_dirty)
		return ERR(ENOBUFS);
	size_t length = io_buffer_length(iobuf);
	uint64_t address = dma_address(&iobuf->map, iobuf->data);
	if (!reachable(address, length))
		return ERR(ENOTSUP, 2);
	p->tx_buf[slot] = iobuf;
	desc->addr = window_address(address);
	desc->ctrl = (static_cast<uint32_t>(length) & BCM4401_DESC_LEN) | BCM4401_DESC_TX |
		     (slot == MASK ? BCM4401_DESC_EOT : 0);
	p->tx_prod = (slot + 1) & MASK;
	// The descriptor must be in memory before the pointer moves. The pointer names the slot after
	// the last frame, so filling slot 7 writes 0.
	mb();
	wr(p, BCM4401_TX_PTR, p->tx_prod * sizeof(bcm4401_desc));
	return 0;
}

void tx_complete(bcm4401_private* p) {
	// The status holds a byte offset and a descriptor takes eight bytes: 0x18 is slot 3, so the
	// slots before it are done.
	uint32_t done = (rd(p, BCM4401_TX_STATUS) >> 3) & MASK;
	while (p->tx_dirty != done) {
		// An index past what was handed over stops at the first empty slot.
		io_buffer* iobuf = p->tx_buf[p->tx_dirty];
		if (!iobuf)
			break;
		// The slot is emptied and tx_dirty moved on before the frame is given back, so the ring is
		// consistent if that call leads to another transmit.
		p->tx_buf[p->tx_dirty] = nullptr;
		p->tx[p->tx_dirty].ctrl = 0;
		p->tx[p->tx_dirty].addr = 0;
		p->tx_dirty = (p->tx_dirty + 1) & MASK;
		net_device_transmit_complete(p->netdev, iobuf, 0);
	}
}

void rx_collect(bcm4401_private* p) {
	uint32_t current = (rd(p, BCM4401_RX_STATUS) >> 3) & MASK;
	uint32_t i = p->rx_cons;
	while (i != current) {
		io_buffer* iobuf = p->rx_buf[i];
		if (!iobuf)
			break;
		volatile uint16_t* header = rx_header(iobuf);
		uint32_t length = header[0];
		uint16_t flags = header[1];
		if (length == 0)
			break;
		rmb();
		header[0] = 0;
		p->rx_buf[i] = nullptr;
		i = (i + 1) & MASK;
		// The length counts the frame check sequence; less than a header
		// or more than the buffer holds is no frame.
		if (length < ETH_HLEN + 4 || length - 4 > BCM4401_RX_MAX) {
			p->rx_bad_length++;
			net_device_receive_failed(p->netdev, iobuf, ERR(EINVAL));
		} else if (flags & 0xf) {
			net_device_receive_failed(p->netdev, iobuf, ERR(EINVAL));
		} else {
			// Skips what the controller wrote ahead of the frame. A length of 64 passes up 60
			// bytes, without the check sequence.
			io_buffer_reserve(iobuf, BCM4401_RX_HEADER);
			io_buffer_put(iobuf, length - 4);
			net_device_receive(p->netdev, iobuf);
		}
	}
	p->rx_cons = i;
	rx_refill(p, current);
}

// After an error the controller is reset and both rings are built anew.
// Frames still on the old transmit ring are cancelled once the reset has
// stopped the controller, so that none is left unfinished.
void recover(bcm4401_private* p) {
	wr_flush(p, BCM4401_IMASK, 0, 1);
	wr(p, BCM4401_MAC_CTRL, 4);
	// Saved because the reset zeroes it. From 6 the walk below goes 6, 7, 0 and so on, oldest
	// frame first.
	uint32_t dirty = p->tx_dirty;
	bcm4401_chip_reset(p, bcm4401_kind::partial);
	for (uint32_t n = 0; n < BCM4401_RING; n++) {
		uint32_t slot = (dirty + n) & MASK;
		io_buffer* iobuf = p->tx_buf[slot];
		p->tx_buf[slot] = nullptr;
		if (iobuf)
			net_device_transmit_complete(p->netdev, iobuf, ERR(ECANCELED));
	}
	int rc = tx_ring_setup(p);
	if (rc == 0)
		rc = rx_ring_setup(p);
	// With null rings the poll returns at once and transmit refuses frames until the next open.
	if (rc != 0) {
		ring_free(&p->tx, &p->tx_map);
		rx_release(p);
		return;
	}
	bcm4401_init_controller(p, bcm4401_kind::partial);
}

void bcm4401_poll(net_device* netdev) {
	bcm4401_private* p = priv_of(netdev);
	if (!p->tx || !p->rx)
		return;
	uint32_t status = rd(p, BCM4401_ISTAT);
	if (!(status & BCM4401_INT_ALL))
		return;
	if (status & BCM4401_INT_TX)
		tx_complete(p);
	if (status & BCM4401_INT_RX)
		rx_collect(p);
	// Comes after the collection, so that frames already sent or received are not lost to the
	// rebuild.
	if (status & BCM4401_INT_ERRORS)
		recover(p);
	wr_flush(p, BCM4401_ISTAT, 0, 1);
}

void bcm4401_irq(net_device* netdev, int enable) {
	wr(priv_of(netdev), BCM4401_IMASK, enable ? BCM4401_INT_ALL : 0);
}

constinit const net_device_operations bcm4401_operations = {
	bcm4401_open, bcm4401_close, bcm4401_transmit, bcm4401_poll, bcm4401_irq,
};

// The null operations keep a holder of another reference from calling into the driver. The private
// data was allocated with the net device, so the put comes last.
void release(pci_device* pci, net_device* netdev) {
	bcm4401_private* p = priv_of(netdev);
	if (p->regs)
		pci_platform_iounmap(const_cast<uint8_t*>(p->regs));
	p->regs = nullptr;
	pci_set_drvdata(pci, nullptr);
	netdev_init(netdev, &null_net_device_operations);
	netdev_put(netdev);
}

} // namespace

int bcm4401_probe(pci_device* pci) {
	net_device* netdev = ethernet_device_alloc(sizeof(bcm4401_private));
	if (!netdev)
		return ERR(ENOMEM);
	netdev_init(netdev, &bcm4401_operations);
	netdev->dev = &pci->dev;
	netdev->dma = &pci->dma;
	pci_set_drvdata(pci, netdev);
	bcm4401_private* p = priv_of(netdev);
	memset(p, 0, sizeof(*p));
	p->netdev = netdev;
	p->pci = pci;
	p->dma = &pci->dma;

	p->regs = pci->membase ? static_cast<volatile uint8_t*>(pci_platform_ioremap(pci, pci->membase, BCM4401_REGS))
			       : nullptr;
	if (!p->regs) {
		release(pci, netdev);
		return ERR(ENOMEM);
	}
	pci_enable_device(pci);
	dma_set_address_mask(p->dma, ONE_GIB - 1);

	uint8_t image[2 * IMAGE_WORDS];
	for (unsigned int i = 0; i < IMAGE_WORDS; i++) {
		uint16_t word = readw(p->regs + BCM4401_IMAGE + 2 * i);
		image[2 * i] = static_cast<uint8_t>(word);
		image[2 * i + 1] = static_cast<uint8_t>(word >> 8);
	}
	for (unsigned int i = 0; i < 3; i++) {
		// The address bytes are swapped within each word: 0x0211 lies in the image as 0x11, 0x02
		// and gives the address bytes 0x02, 0x11.
		netdev->hw_addr[2 * i] = image[0x4e + 2 * i + 1];
		netdev->hw_addr[2 * i + 1] = image[0x4e + 2 * i];
	}
	p->phy_addr = image[0x5a] & 0x1f;

	int rc = net_device_register(netdev);
	if (rc != 0) {
		release(pci, netdev);
		return rc;
	}
	net_device_link_error(netdev, 0);
	bcm4401_chip_reset(p, bcm4401_kind::full);
	return 0;
}

void bcm4401_remove(pci_device* pci) {
	auto* netdev = static_cast<net_device*>(pci_get_drvdata(pci));
	// Needs the registers, so it must run before release unmaps them.
	core_disable(priv_of(netdev));
	net_device_unregister(netdev);
	release(pci, netdev);
}

namespace {

// The three entries share one probe, and nothing in the driver depends on which of them matched.
constinit const pci_device_id bcm4401_ids[] = {
	PCI_ROM(0x14e4, 0x4401, "BCM4401", "BCM4401", 0),
	PCI_ROM(0x14e4, 0x170c, "BCM4401-B0", "BCM4401-B0", 0),
	PCI_ROM(0x14e4, 0x4402, "BCM4401-B1", "BCM4401-B1", 0),
};

} // namespace

TABLE_ENTRY(pci_drivers, PCI_DRIVER_KEY_NORMAL) pci_driver bcm4401_driver = {
	bcm4401_ids, sizeof(bcm4401_ids) / sizeof(bcm4401_ids[0]), 0, 0, bcm4401_probe, bcm4401_remove,
};

} // namespace nimb
