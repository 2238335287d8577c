// The Atheros L1E driver (see the header).  The ring block is one coherent
// block below 4 GiB (the chip takes 32-bit addresses); the core maps the
// frames sent.  Every record the chip writes into a page is checked
// against the page's buffer and the chip's own write offset before it is
// read; a record that cannot be right restarts the chip, as a DMA error
// does.
#include "drivers/net/atl1e/atl1e.h"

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

// Runs the chip through one block of shared memory that holds a 32-slot transmit ring, two receive
// pages and the chip's status words. Open builds the block and programs the chip; transmit fills a
// slot and moves the ring index on. The poll reads the interrupt status and from it completes sent
// frames, copies received ones out, follows link changes or restarts the chip. A reset must
// complete before the block is freed, so a failed one sets stuck, which holds poll and close off
// until open gets a reset through.
FILE_NUMBER(FILENO_atl1e);

namespace {

constexpr uint64_t FOUR_GIB = uint64_t{1} << 32;
constexpr size_t REGS_SIZE = 0x2000;
// Bits 27 and 23; an access is over when both read zero. The commands in phy_read and phy_write
// set bit 23 themselves.
constexpr uint32_t MDIO_BUSY = 0x8800000;
constexpr uint32_t INT_ALL = 0x10035d1d;

// The hardware routines' own status codes.
enum : int {
	HW_OK = 0,
	HW_MAC_NOT_LOADED = 1,
	HW_PHY_TIMEOUT = 2,
	HW_RESET_TIMEOUT = 9,
};

atl1e_private* priv_of(net_device* netdev) { return static_cast<atl1e_private*>(netdev->priv); }

uint32_t r32(const atl1e_private* p, uint32_t offset) { return readl(p->regs + offset); }
uint16_t r16(const atl1e_private* p, uint32_t offset) { return readw(p->regs + offset); }
void w32(atl1e_private* p, uint32_t offset, uint32_t value) { writel(value, p->regs + offset); }
void w16(atl1e_private* p, uint32_t offset, uint16_t value) { writew(value, p->regs + offset); }
void w8(atl1e_private* p, uint32_t offset, uint8_t value) { writeb(value, p->regs + offset); }

// Ten looks 2 us apart, so a hung access costs about 20 us. The value is stored only on success.
bool mdio_wait(atl1e_private* p, uint32_t* value) {
	for (unsigned int i = 0; i < 10; i++) {
		timer_delay_us(2);
		uint32_t v = r32(p, 0x1414);
		if (!(v & MDIO_BUSY)) {
			*value = v;
			return true;
		}
	}
	return false;
}

// The register number goes into bits 16 to 20 and bit 21 marks a read: register 0x11 gives
// 0xf10000. The result arrives in the low half of the same chip register.
int phy_read(atl1e_private* p, unsigned int reg, uint16_t* value) {
	w32(p, 0x1414, ((reg << 16) & 0x1f0000) | 0xe00000);
	uint32_t v;
	if (!mdio_wait(p, &v))
		return HW_PHY_TIMEOUT;
	*value = static_cast<uint16_t>(v);
	return HW_OK;
}

int phy_write(atl1e_private* p, unsigned int reg, uint16_t value) {
	w32(p, 0x1414, value | ((reg << 16) & 0x1f0000) | 0xc00000);
	uint32_t v;
	return mdio_wait(p, &v) ? HW_OK : HW_PHY_TIMEOUT;
}

// Register 0 gets reset, autonegotiation enable and autonegotiation restart at once (0x8000 |
// 0x1000 | 0x200). When that outlasts mdio_wait, the busy bits are watched for up to 25 ms more
// before the time-out is returned.
int phy_commit(atl1e_private* p) {
	int rc = phy_write(p, 0, 0x9200);
	if (rc == HW_OK)
		return HW_OK;
	for (unsigned int i = 0; i < 25; i++) {
		timer_delay_ms(1);
		if (!(r32(p, 0x1414) & MDIO_BUSY))
			return HW_OK;
	}
	return rc;
}

int phy_init(atl1e_private* p) {
	if (p->phy_configured)
		return HW_OK;
	w16(p, 0x140c, 0x3c00);
	timer_delay_ms(2);
	w16(p, 0x140c, 0x3c01);
	timer_delay_ms(2);
	static constexpr uint16_t SETUP[][2] = { { 0x000b, 0xbc00 }, { 0x0000, 0x02ef }, { 0x0012, 0x4c04 },
		{ 0x0004, 0x8bbb }, { 0x0005, 0x2c46 } };
	int rc;
	for (const auto& pair : SETUP) {
		if ((rc = phy_write(p, 0x1d, pair[0])) != HW_OK || (rc = phy_write(p, 0x1e, pair[1])) != HW_OK)
			return rc;
	}
	timer_delay_ms(1);
	if ((rc = phy_write(p, 0x12, 0x0c00)) != HW_OK)
		return rc;
	// Both zero means nothing has been chosen yet. Type 0 alone offers gigabit (0x0200 in register
	// 9); type 1 writes zero there and type 2 leaves that register alone.
	if (!p->adv4 && !p->adv9) {
		p->adv4 = 0x0de0;
		p->adv9 = p->chip_type == 0 ? 0x0200 : 0;
		if ((rc = phy_write(p, 4, p->adv4)) != HW_OK)
			return rc;
		if (p->chip_type <= 1 && (rc = phy_write(p, 9, p->adv9)) != HW_OK)
			return rc;
	}
	rc = phy_commit(p);
	if (rc == HW_OK)
		p->phy_configured = 1;
	return rc;
}

void restart_autoneg(atl1e_private* p) {
	(void)phy_write(p, 4, p->adv4);
	if (p->chip_type <= 1)
		(void)phy_write(p, 9, p->adv9);
	(void)phy_write(p, 0, 0x9200);
}

// Takes up to about 11 ms. Only HW_OK means the chip has let go of the shared memory; after a
// time-out it may still write there.
int hw_reset(atl1e_private* p) {
	uint16_t command = 0;
	(void)pci_read_config_word(p->pci, PCI_COMMAND, &command);
	if ((command & 0x7) != 0x7)
		(void)pci_write_config_word(p->pci, PCI_COMMAND, static_cast<uint16_t>(command | 0x7));
	w32(p, 0x1400, 0x201);
	timer_delay_ms(1);
	for (unsigned int i = 0; i < 10; i++) {
		if (r32(p, 0x1410) == 0)
			return HW_OK;
		timer_delay_ms(1);
	}
	return HW_RESET_TIMEOUT;
}

int read_mac(atl1e_private* p) {
	uint32_t v = r32(p, 0x200);
	if (v & (1u << 13))
		w32(p, 0x200, v & ~(1u << 13));
	if ((r16(p, 0x58) >> 8) == 0x6c) {
		w32(p, 0x218, r32(p, 0x218) | (1u << 11));
		bool loaded = false;
		for (unsigned int i = 0; i < 100 && !loaded; i++) {
			timer_delay_ms(10);
			loaded = !(r32(p, 0x218) & (1u << 11));
		}
		if (!loaded)
			return HW_MAC_NOT_LOADED;
	}
	// The low half of the high register holds bytes 0 and 1, the low register bytes 2 to 5: 0x0211
	// and 0x22334455 give 02, 11, 22, 33, 44, 55. write_mac packs them the same way.
	uint32_t low = r32(p, 0x1488), high = r32(p, 0x148c);
	uint8_t mac[6] = { static_cast<uint8_t>(high >> 8), static_cast<uint8_t>(high), static_cast<uint8_t>(low >> 24),
		static_cast<uint8_t>(low >> 16), static_cast<uint8_t>(low >> 8), static_cast<uint8_t>(low) };
	memcpy(p->mac, mac, 6);
	memcpy(p->perm_mac, mac, 6);
	return HW_OK;
}

void write_mac(atl1e_private* p) {
	const uint8_t* m = p->mac;
	w32(p, 0x1488, static_cast<uint32_t>(m[2]) << 24 | m[3] << 16 | m[4] << 8 | m[5]);
	w32(p, 0x148c, static_cast<uint32_t>(m[0]) << 8 | m[1]);
}

// Expects a chip just reset and a ring block in place, and brings the driver's indices back to the
// start together with the chip. It leaves the interrupts masked; atl1e_irq turns them on.
int hw_configure(atl1e_private* p) {
	w32(p, 0x1008, r32(p, 0x1008) | (1u << 15));
	w32(p, 0x1490, 0);
	w32(p, 0x1494, 0);
	if (phy_init(p) != HW_OK)
		return ERR(EIO, 1);
	p->tx_next_to_use = p->tx_next_to_clean = 0;
	p->page = 0;
	p->sequence = 0;
	for (auto& page : p->pages) {
		page.read_offset = 0;
		*page.write_offset = 0;
	}
	memcpy(p->mac, p->netdev->ll_addr, 6);

	w32(p, 0x1600, 0xffffffff);
	write_mac(p);
	w32(p, 0x1490, 0);
	w32(p, 0x1494, 0);
	w32(p, 0x14a0, 0);
	w32(p, 0x1540, 0);
	w32(p, 0x154c, p->tx_bus);
	w32(p, 0x155c, ATL1E_TX_RING);
	w32(p, 0x1840, p->tx_status_bus);
	w32(p, 0x1540, 0);
	w32(p, 0x1544, p->pages[0].bus);
	w32(p, 0x1820, p->pages[0].write_offset_bus);
	w8(p, 0x15f4, 1);
	w32(p, 0x1548, p->pages[1].bus);
	w32(p, 0x1824, p->pages[1].write_offset_bus);
	w8(p, 0x15f5, 1);
	w32(p, 0x1558, ATL1E_PAGE_SIZE);
	w32(p, 0x1534, 1);
	w16(p, 0x1408, 100);
	w16(p, 0x140a, 100);
	w32(p, 0x1400, 0x224);
	w16(p, 0x15ca, 1);
	w16(p, 0x15c8, 0x10);
	w16(p, 0x15ce, 4);
	w16(p, 0x15cc, 0x85);
	w16(p, 0x140e, 50000);
	w32(p, 0x149c, 0x5f2);
	if (p->chip_type <= 1)
		w32(p, 0x1584, 0xbf);

	// Both sizes are codes, with 128 << code bytes meant in the write to 0x1582: the 3 set at
	// probe is 1024, and a field of 2 here lowers it to 512. The minimum is stored back, so a
	// later call can lower it but not raise it.
	uint32_t caps = r32(p, 0x60);
	p->dma_write_block = min(p->dma_write_block, (caps >> 5) & 7);
	p->dma_read_block = min(p->dma_read_block, (caps >> 12) & 7);
	if (p->chip_type <= 1)
		w16(p, 0x1582, static_cast<uint16_t>(128u << p->dma_read_block));
	w16(p, 0x1580, 0x65);
	if (p->chip_type <= 1) {
		w16(p, 0x15a4, 0x8bf);
		uint32_t v = r32(p, 0x1524);
		// One fifth and four fifths of the value read, in two 12-bit fields: 1000 gives 200 and
		// 800, written as 0x00c80320.
		w32(p, 0x15a8, ((v / 5) << 16 & 0x0fff0000) | ((4 * v / 5) & 0x0fff));
	}
	w32(p, 0x1560, 0);
	w32(p, 0x157c, 0);
	w32(p, 0x15a0, 0xc0000000);
	w32(p, 0x15c0, 0x247c04 | ((p->dma_write_block << 7) & 0x380) | ((p->dma_read_block << 4) & 0x70));
	w32(p, 0x15c4, 200000);
	if (r32(p, 0x1600) & (1u << 28))
		return ERR(EIO, 2);
	w32(p, 0x1600, 0x7fffffff);
	w32(p, 0x1604, 0);
	(void)r32(p, 0);
	w32(p, 0x1400, r32(p, 0x1400) | (1u << 3));
	return 0;
}

// Each record is emptied once its frame is given back, so a second call finds nothing to complete.
// Close calls it again after bring_down on that ground.
void complete_tx(net_device* netdev, atl1e_private* p, int rc) {
	if (!p->tx_records)
		return;
	for (unsigned int i = 0; i < ATL1E_TX_RING; i++) {
		atl1e_tx_record* record = &p->tx_records[i];
		if (record->iobuf)
			net_device_transmit_complete(netdev, record->iobuf, rc);
		*record = {};
	}
}

// The chip reset, the link down, frames not yet sent given back as
// cancelled, the pages cleared; true when the reset completed.
bool bring_down(net_device* netdev, atl1e_private* p) {
	bool reset = hw_reset(p) == HW_OK;
	p->deferred = 0;
	timer_delay_ms(1);
	net_device_link_down(netdev);
	p->speed = p->duplex = ATL1E_SPEED_UNKNOWN;
	complete_tx(netdev, p, ERR(ECANCELED));
	// After a failed reset the chip may still be using this memory, so it is left as it is.
	if (reset && p->block) {
		memset(p->tx, 0, ATL1E_TX_RING * sizeof(atl1e_tx_desc));
		// The two page buffers lie back to back, so one clear covers both. The write offsets
		// behind them are cleared by hw_configure.
		memset(p->pages[0].host, 0, 2 * ATL1E_PAGE_BUFFER);
	}
	return reset;
}

void free_rings(atl1e_private* p) {
	if (p->block)
		dma_buffer_free(&p->block_map, p->block, p->block_size);
	p->block = nullptr;
	free(p->tx_records);
	p->tx_records = nullptr;
}

void reconfigure(net_device* netdev, atl1e_private* p) {
	p->reconfigurations++;
	if (!bring_down(netdev, p)) {
		p->stuck = true;
		return;
	}
	(void)hw_configure(p);
}

size_t align_up(size_t value, size_t align) { return (value + align - 1) & ~(align - 1); }

// Carves up one allocation: descriptors at 0, the pages at 512 and 10240, the transmit status word
// at 19968 and the two write offsets at 19972 and 19976. That ends at 19980, within the 20021
// bytes asked for. The caller must have freed an older block, since block_map is overwritten.
int rings_create(atl1e_private* p) {
	p->block_size = 2 * (ATL1E_PAGE_BUFFER + 8 * 32 + 25) + 3;
	auto* block = static_cast<uint8_t*>(dma_buffer_alloc(p->dma, &p->block_map, p->block_size, 32));
	if (!block)
		return ERR(ENOMEM, 1);
	uint64_t bus = dma_address(&p->block_map, block);
	if (bus >= FOUR_GIB || FOUR_GIB - bus < p->block_size) {
		dma_buffer_free(&p->block_map, block, p->block_size);
		return ERR(ERANGE);
	}
	memset(block, 0, p->block_size);
	p->tx_records = static_cast<atl1e_tx_record*>(malloc_zeroed(ATL1E_TX_RING * sizeof(atl1e_tx_record)));
	if (!p->tx_records) {
		dma_buffer_free(&p->block_map, block, p->block_size);
		return ERR(ENOMEM, 2);
	}
	p->block = block;
	p->block_bus = static_cast<uint32_t>(bus);
	size_t offset = 0;
	p->tx = reinterpret_cast<atl1e_tx_desc*>(block);
	p->tx_bus = p->block_bus;
	offset = align_up(ATL1E_TX_RING * sizeof(atl1e_tx_desc), 32);
	for (auto& page : p->pages) {
		page.host = block + offset;
		page.bus = p->block_bus + static_cast<uint32_t>(offset);
		offset += ATL1E_PAGE_BUFFER;
	}
	p->tx_status_bus = p->block_bus + static_cast<uint32_t>(offset);
	offset += 4;
	for (auto& page : p->pages) {
		page.write_offset = reinterpret_cast<volatile uint32_t*>(block + offset);
		page.write_offset_bus = p->block_bus + static_cast<uint32_t>(offset);
		offset += 4;
	}
	if (offset > p->block_size) {
		free_rings(p);
		return ERR(EINVAL, 1);
	}
	return 0;
}

// A block kept after a failed reset is freed only once a new reset completes; until then open
// refuses with EBUSY.
int atl1e_open(net_device* netdev) {
	atl1e_private* p = priv_of(netdev);
	if (p->stuck) {
		if (hw_reset(p) != HW_OK)
			return ERR(EBUSY);
		p->stuck = false;
		free_rings(p);
	}
	int rc = rings_create(p);
	if (rc != 0)
		return rc;
	rc = hw_configure(p);
	// The chip may already have been given the block's addresses, so the block is freed only if
	// the reset completes.
	if (rc != 0) {
		if (hw_reset(p) == HW_OK)
			free_rings(p);
		else
			p->stuck = true;
		return rc;
	}
	return 0;
}

void atl1e_close(net_device* netdev) {
	atl1e_private* p = priv_of(netdev);
	if (!p->block || p->stuck)
		return;
	bool stopped = bring_down(netdev, p);
	complete_tx(netdev, p, ERR(ECANCELED));
	if (stopped)
		free_rings(p);
	else
		p->stuck = true;
}

int atl1e_transmit(net_device* netdev, io_buffer* iobuf) {
	atl1e_private* p = priv_of(netdev);
	if (!netdev_link_ok(netdev))
		return ERR(EINVAL, 2);
	// One slot stays empty, so that equal indices mean an empty ring. With 5 to use next and 6 to
	// clean next, 6 - 5 - 1 = 0 slots are free; with both at 0, clean counts as 32 and 31 are
	// free.
	unsigned int clean = p->tx_next_to_clean;
	if (clean <= p->tx_next_to_use)
		clean += ATL1E_TX_RING;
	if (clean - p->tx_next_to_use - 1 == 0)
		return ERR(EBUSY);
	size_t length = io_buffer_length(iobuf);
	uint64_t address = dma_address(&iobuf->map, iobuf->data);
	// Refused before the index moves, so the ring is unchanged. The whole frame must lie below 4
	// GiB, not just its first byte.
	if (address >= FOUR_GIB || FOUR_GIB - address < length)
		return ERR(ERANGE);
	unsigned int slot = p->tx_next_to_use;
	p->tx_next_to_use = static_cast<uint16_t>((slot + 1) % ATL1E_TX_RING);
	atl1e_tx_desc* desc = &p->tx[slot];
	*desc = {};
	p->tx_records[slot] = { iobuf, static_cast<uint16_t>(length), static_cast<uint32_t>(address) };
	desc->address = static_cast<uint32_t>(address);
	desc->length = static_cast<uint32_t>(length) & 0x3fff;
	desc->flags = 1;
	// The chip may fetch the descriptor as soon as the new index arrives, so its fields must reach
	// memory first.
	wmb();
	w32(p, 0x15f0, p->tx_next_to_use);
	return 0;
}

// Link event: false when the PHY could not be read.
void link_event(net_device* netdev, atl1e_private* p) {
	uint16_t bmsr = 0;
	// The link bit of the MII status register latches low: the first read may return a past loss
	// of link, the second gives the present state.
	if (phy_read(p, 1, &bmsr) != HW_OK || phy_read(p, 1, &bmsr) != HW_OK)
		return;
	if (!(bmsr & 0x0004)) {
		if (netdev_link_ok(netdev)) {
			w32(p, 0x1480, r32(p, 0x1480) & ~uint32_t{2});
			p->speed = ATL1E_SPEED_UNKNOWN;
			net_device_link_down(netdev);
		}
		return;
	}
	uint16_t status = 0;
	if (phy_read(p, 0x11, &status) != HW_OK || !(status & 0x0800))
		return;
	uint16_t speed;
	switch (status & 0xc000) {
	case 0x8000:
		speed = 1000;
		break;
	case 0x4000:
		speed = 100;
		break;
	case 0x0000:
		speed = 10;
		break;
	default:
		return;
	}
	uint16_t duplex = (status & 0x2000) ? 2 : 1;
	if (speed == p->speed && duplex == p->duplex)
		return;
	p->speed = speed;
	p->duplex = duplex;
	w32(p, 0x1480, 0x6001ccc | (duplex == 2 ? 0x23 : 0x03) | (speed == 1000 ? 0x200000 : 0x100000));
	net_device_link_error(netdev, 0);
}

void tx_complete(net_device* netdev, atl1e_private* p) {
	uint16_t index = r16(p, 0x1804);
	// An index the ring cannot have, or one past what was handed over, is
	// not taken.
	unsigned int outstanding = (p->tx_next_to_use + ATL1E_TX_RING - p->tx_next_to_clean) % ATL1E_TX_RING;
	// Both distances run round the ring: with 30 to clean next and 2 to use next, 4 frames are
	// outstanding. An index of 1 then means 3 done; an index of 5 would mean 7 and is refused.
	unsigned int done = (index + ATL1E_TX_RING - p->tx_next_to_clean) % ATL1E_TX_RING;
	if (index >= ATL1E_TX_RING || done > outstanding) {
		p->tx_bad_indices++;
		return;
	}
	while (p->tx_next_to_clean != index) {
		atl1e_tx_record* record = &p->tx_records[p->tx_next_to_clean];
		if (record->iobuf)
			net_device_transmit_complete(netdev, record->iobuf, 0);
		*record = {};
		p->tx_next_to_clean = static_cast<uint16_t>((p->tx_next_to_clean + 1) % ATL1E_TX_RING);
	}
}

// False when receiving stops for this pass (or the chip was restarted).
bool rx_one(net_device* netdev, atl1e_private* p) {
	atl1e_page* page = &p->pages[p->page];
	// Read once, because the chip may move it on meanwhile and the checks below must all use the
	// same limit.
	uint32_t filled = *page->write_offset;
	if (filled <= page->read_offset)
		return false;
	rmb();
	uint32_t at = page->read_offset;
	atl1e_rx_header header;
	bool fits = filled <= ATL1E_PAGE_BUFFER && at + sizeof(header) <= filled;
	if (fits)
		memcpy(&header, page->host + at, sizeof(header));
	uint32_t length = fits ? header.length & 0x3fff : 0;
	if (!fits || length < ETH_HLEN + 4 || at + sizeof(header) + length > filled) {
		p->rx_bad_records++;
		net_device_receive_failed(netdev, nullptr, ERR(EINVAL, 3));
		reconfigure(netdev, p);
		return false;
	}
	uint16_t expected = p->sequence++;
	if (header.sequence != expected) {
		if (!netdev_link_ok(netdev))
			reconfigure(netdev, p);
		return false;
	}
	if ((header.flags & 0x02) && (header.errors & 0x27)) {
		net_device_receive_failed(netdev, nullptr, ERR(EIO, 3));
	} else {
		// For a length of 64 this asks for 62 bytes: 2 spare ones, which bring the payload behind
		// the 14-byte Ethernet header to offset 16, and 60 of frame without its check sequence.
		// With no memory the frame is dropped, but its record is still stepped over.
		io_buffer* iobuf = io_buffer_alloc(length - 2);
		if (iobuf) {
			io_buffer_reserve(iobuf, 2);
			memcpy(io_buffer_put(iobuf, length - 4), page->host + at + sizeof(header), length - 4);
			net_device_receive(netdev, iobuf);
		}
	}
	// Records start on 32-byte boundaries: a length of 64 with its 16-byte header makes 80 and
	// takes up 96.
	page->read_offset = at + static_cast<uint32_t>(align_up(length + sizeof(header), 32));
	// The last record may run into the buffer's spare room, so the offset can pass 8192. The write
	// offset must be zero in memory before the page is handed back, or the clear could wipe out
	// the chip's new value.
	if (page->read_offset >= ATL1E_PAGE_SIZE) {
		*page->write_offset = 0;
		page->read_offset = 0;
		wmb();
		w8(p, p->page ? 0x15f5 : 0x15f4, 1);
		p->page ^= 1;
	}
	return true;
}

void transmit_and_receive(net_device* netdev, atl1e_private* p, uint32_t status) {
	if (status & 0x20100)
		tx_complete(netdev, p);
	if (status & 0x10018) {
		// Bounded by what two pages can hold.
		for (unsigned int n = 0; n < 2 * ATL1E_PAGE_SIZE / 32 && rx_one(netdev, p); n++) {
		}
	}
}

void atl1e_poll(net_device* netdev) {
	atl1e_private* p = priv_of(netdev);
	if (!p->block || p->stuck)
		return;
	// Work acknowledged in a pass that a link event ended.
	uint32_t deferred = p->deferred;
	p->deferred = 0;
	transmit_and_receive(netdev, p, deferred);
	if (p->stuck)
		return;
	for (unsigned int pass = 0; pass < ATL1E_MAX_PASSES; pass++) {
		uint32_t status = r32(p, 0x1600);
		if (!(status & INT_ALL))
			break;
		if (status & (1u << 12)) {
			uint16_t unused;
			(void)phy_read(p, 0x13, &unused);
		}
		// Acknowledged before the work is done, so that an event arriving during the work shows up
		// as a new bit and gets another pass instead of being wiped out.
		w32(p, 0x1600, status | 0x80000000);
		// Bit 28 forces a restart only while the link is up, the 0x0c00 bits in either case.
		if (((status & (1u << 28)) && netdev_link_ok(netdev)) || (status & 0x0c00)) {
			w32(p, 0x1600, 0);
			w32(p, 0x1604, 0);
			(void)r32(p, 0);
			reconfigure(netdev, p);
			break;
		}
		if (status & 0x1004) {
			// The status is acknowledged already: what it also asked for
			// is done at the next poll.
			p->deferred = status & (0x20100 | 0x10018);
			link_event(netdev, p);
			break;
		}
		transmit_and_receive(netdev, p, status);
		if (p->stuck)
			return;
	}
	w32(p, 0x1600, 0);
}

void atl1e_irq(net_device* netdev, int enable) {
	atl1e_private* p = priv_of(netdev);
	if (enable) {
		w32(p, 0x1600, 0);
		w32(p, 0x1604, INT_ALL);
	} else {
		w32(p, 0x1604, 0);
	}
	(void)r32(p, 0);
}

constinit const net_device_operations atl1e_operations = {
	atl1e_open, atl1e_close, atl1e_transmit, atl1e_poll, atl1e_irq,
};

// Also the error path of probe, so the registers may not be mapped. The null operations keep a
// holder of another reference from calling into the driver. The private data was allocated with
// the net device, so the put comes last.
void atl1e_release(pci_device* pci, net_device* netdev) {
	atl1e_private* p = priv_of(netdev);
	if (p->regs)
		pci_platform_iounmap(const_cast<uint8_t*>(p->regs));
	p->regs = nullptr;
	pci_set_drvdata(pci, nullptr);
	netdev_init(netdev, &null_net_device_operations);
	netdev_put(netdev);
}

} // namespace

int atl1e_probe(pci_device* pci) {
	pci_enable_device(pci);
	net_device* netdev = ethernet_device_alloc(sizeof(atl1e_private));
	if (!netdev)
		return ERR(ENOMEM, 3);
	netdev_init(netdev, &atl1e_operations);
	netdev->dev = &pci->dev;
	netdev->dma = &pci->dma;
	pci_set_drvdata(pci, netdev);
	atl1e_private* p = priv_of(netdev);
	p->netdev = netdev;
	p->pci = pci;
	p->dma = &pci->dma;
	dma_set_address_mask(p->dma, 0xffffffffull);
	int rc = ERR(EIO, 4);
	p->regs = pci->membase ? static_cast<volatile uint8_t*>(pci_platform_ioremap(pci, pci->membase, REGS_SIZE))
			       : nullptr;
	if (!p->regs)
		goto err;
	p->tx_count = ATL1E_TX_RING;
	{
		// The braces end the life of these variables before the later jumps to err, which may not
		// skip their initialisation.
		uint16_t command = 0;
		(void)pci_read_config_word(pci, PCI_COMMAND, &command);
		(void)pci_write_config_word(pci, PCI_COMMAND, static_cast<uint16_t>(command | 0x6));
		(void)pci_write_config_dword(pci, 0x44, 0);
		timer_delay_ms(1);
		uint8_t revision = 0;
		(void)pci_read_config_byte(pci, PCI_REVISION, &revision);
		p->chip_type = revision > 0xef ? 2 : (r32(p, 0x1418) & (1u << 17)) ? 0 : 1;
	}
	p->speed = ATL1E_SPEED_UNKNOWN;
	p->duplex = 2;
	// Starting values that hw_configure lowers to what the chip reports. The result of phy_init is
	// ignored here because hw_configure runs it again, and open then reports a failure.
	p->dma_read_block = p->dma_write_block = 3;
	(void)phy_init(p);
	if (hw_reset(p) != HW_OK)
		goto err;
	restart_autoneg(p);
	if (read_mac(p) != HW_OK)
		goto err;
	memcpy(netdev->hw_addr, p->perm_mac, 6);
	rc = net_device_register(netdev);
	if (rc != 0)
		goto err;
	// hw_configure loads the chip from ll_addr, so this must be filled in before the device is
	// opened.
	memcpy(netdev->ll_addr, p->mac, 6);
	return 0;
err:
	atl1e_release(pci, netdev);
	return rc;
}

void atl1e_remove(pci_device* pci) {
	auto* netdev = static_cast<net_device*>(pci_get_drvdata(pci));
	atl1e_private* p = priv_of(netdev);
	net_device_unregister(netdev);
	// A chip whose reset never completed keeps its memory for good.
	if (!p->stuck || hw_reset(p) == HW_OK)
		free_rings(p);
	// Needs the register mapping, so it comes before atl1e_release.
	w16(p, 0x140c, 0x7e81);
	atl1e_release(pci, netdev);
}

namespace {

// Both entries share one probe, which tells the chip types apart by revision and register 0x1418,
// not by device ID.
constinit const pci_device_id atl1e_ids[] = {
	PCI_ROM(0x1969, 0x1026, "atl1e_26", "Attansic L1E 0x1026", 0),
	PCI_ROM(0x1969, 0x1066, "atl1e_66", "Attansic L1E 0x1066", 0),
};

} // namespace

TABLE_ENTRY(pci_drivers, PCI_DRIVER_KEY_NORMAL) pci_driver atl1e_driver = {
	atl1e_ids, sizeof(atl1e_ids) / sizeof(atl1e_ids[0]), 0, 0, atl1e_probe, atl1e_remove,
};

} // namespace nimb
