// The Broadcom gigabit driver's data path, probe and removal: one TX ring,
// one standard receive ring with eight buffers posted at a time, the
// return ring and the status block, all in one DMA block; interrupts are
// normally off and the network process polls.  Everything the controller
// writes back (status-block indices, return entries) is checked before
// use: an entry that names no posted buffer, or a length the descriptor
// did not allow, is dropped and counted.
#include "drivers/net/bcmgb/bcmgb.h"

#include "core/errno.h"
#include "core/heap.h"
#include "core/iobuf.h"
#include "core/string.h"
#include "drivers/bus/io.h"
#include "drivers/bus/pci.h"
#include "drivers/bus/pci_io.h"
#include "net/ethernet.h"
#include "net/netdevice.h"

namespace nimb {

// Probe maps the chip, identifies it and registers the device. Open then allocates the shared
// block, initialises the controller and posts receive buffers. Transmit fills one descriptor and
// rings a mailbox, while each poll completes sent buffers, walks the return ring and refills the
// standard ring. The private structure is shared by all of these. Its ring pointers are null while
// no block is allocated, and its stuck flag keeps transmit and poll away from a controller that
// did not confirm its halt.
FILE_NUMBER(FILENO_bcmgb_data);

namespace {

constexpr size_t TX_RING_BYTES = BCMGB_RING * sizeof(bcmgb_tx_desc);
constexpr size_t RX_RING_BYTES = BCMGB_RING * sizeof(bcmgb_rx_desc);
// The block is laid out back to back: the TX ring takes 512 * 16 = 8192 bytes, so the standard
// ring starts at 8192, the return ring at 8192 + 16384 = 24576 and the status block at 40960. With
// the block aligned to 4096, each of these starts on a 4096-byte boundary.
constexpr size_t STD_AT = TX_RING_BYTES;
constexpr size_t RETURN_AT = STD_AT + RX_RING_BYTES;
constexpr size_t STATUS_AT = RETURN_AT + RX_RING_BYTES;
constexpr size_t BLOCK_BYTES = STATUS_AT + 128;
constexpr size_t DMA_TEST_BYTES = 8192;
constexpr size_t TX_MIN = 60;
// Compared with the whole error word, so this value is tolerated only when no other bit is set
// with it.
constexpr uint32_t RX_ERROR_OK = 0x100000;

// The cast holds only for devices allocated by bcmgb_probe, which reserves the private structure
// along with the net device.
bcmgb_private* priv_of(net_device* netdev) { return static_cast<bcmgb_private*>(netdev->priv); }

// Works on a half-finished allocation and may be called twice, since each pointer is tested or
// nulled. The controller must no longer be writing to the block or the receive buffers, so once it
// has been started the way here is through stop_and_release.
void blocks_free(bcmgb_private* p) {
	for (auto& iobuf : p->rx_buf) {
		if (iobuf)
			io_buffer_free_rx(iobuf);
		iobuf = nullptr;
	}
	if (p->block)
		dma_buffer_free(&p->map, p->block, BLOCK_BYTES);
	p->block = nullptr;
	free(p->tx_buf);
	p->tx_buf = nullptr;
	// These pointers lead into the block just freed. Transmit and poll test tx_ring and status for
	// null, so clearing them is what turns both away after a close.
	p->tx_ring = nullptr;
	p->std_ring = p->rx_return = nullptr;
	p->status = nullptr;
	p->tx_bus = p->std_bus = p->rx_return_bus = p->status_bus = 0;
	p->rx_posted = 0;
}

// Either everything is allocated or nothing is kept: both allocations are tried first, and one
// failure releases whichever succeeded.
int blocks_alloc(bcmgb_private* p) {
	p->tx_buf = static_cast<io_buffer**>(malloc_zeroed(BCMGB_RING * sizeof(io_buffer*)));
	p->block = dma_buffer_alloc(p->dma, &p->map, BLOCK_BYTES, 4096);
	if (!p->tx_buf || !p->block) {
		blocks_free(p);
		return ERR(ENOMEM);
	}
	auto* base = static_cast<uint8_t*>(p->block);
	memset(base, 0, BLOCK_BYTES);
	p->tx_ring = reinterpret_cast<bcmgb_tx_desc*>(base);
	p->std_ring = reinterpret_cast<bcmgb_rx_desc*>(base + STD_AT);
	p->rx_return = reinterpret_cast<bcmgb_rx_desc*>(base + RETURN_AT);
	p->status = reinterpret_cast<bcmgb_status_block*>(base + STATUS_AT);
	p->tx_bus = dma_address(&p->map, p->tx_ring);
	p->std_bus = dma_address(&p->map, p->std_ring);
	p->rx_return_bus = dma_address(&p->map, p->rx_return);
	p->status_bus = dma_address(&p->map, p->status);
	return 0;
}

// A slot still holding a buffer means the controller returned buffers out
// of order: its descriptor is not posted again until the slot is free, so
// that no posted descriptor names a buffer given away.
void refill(bcmgb_private* p) {
	// Works on a local index, so std_producer and the mailbox change once for the whole batch. The
	// loop ends when eight buffers are posted, the next slot is occupied or no buffer can be had;
	// a later poll tries again.
	uint32_t index = p->std_producer;
	while (p->rx_posted < BCMGB_RX_POSTED) {
		// The ring size is a multiple of eight, so slots keep their sequence across the wrap:
		// descriptor 510 uses slot 6, 511 slot 7 and 0 slot 0.
		unsigned int slot = index & (BCMGB_RX_POSTED - 1);
		if (p->rx_buf[slot])
			break;
		io_buffer* iobuf = io_buffer_alloc_rx(BCMGB_RX_BUFFER, p->dma);
		if (!iobuf)
			break;
		p->rx_buf[slot] = iobuf;
		// Remembered so that rx_collect can tell this posting from an earlier one in the same
		// slot, such as descriptor 1 from descriptor 9.
		p->rx_buf_desc[slot] = index;
		uint64_t bus = dma_address(&iobuf->map, iobuf->data);
		bcmgb_rx_desc* d = &p->std_ring[index & BCMGB_RING_MASK];
		d->addr_high = static_cast<uint32_t>(bus >> 32);
		d->addr_low = static_cast<uint32_t>(bus);
		p->rx_posted++;
		index = (index + 1) & BCMGB_RING_MASK;
	}
	if (index != p->std_producer) {
		// The descriptor addresses must be visible before the mailbox tells the controller to use
		// them.
		wmb();
		p->std_producer = index;
		p->write_rx_mailbox(p, BCMGB_MBOX_STD_PRODUCER, index);
	}
}

// Halted and confirmed: the rings go.  Otherwise they stay for the
// controller that may still write them, and the next open is refused.
void stop_and_release(bcmgb_private* p) {
	if (bcmgb_halt(p) != 0) {
		p->stuck = true;
		return;
	}
	p->stuck = false;
	blocks_free(p);
}

int bcmgb_open(net_device* netdev) {
	bcmgb_private* p = priv_of(netdev);
	// A controller left running by an earlier halt gets another chance here. Allocating without
	// that would overwrite the pointers to rings it may still be using.
	if (p->stuck) {
		stop_and_release(p);
		if (p->stuck)
			return ERR(EBUSY);
	}
	bcmgb_set_power_d0(p);
	bcmgb_set_mac_address(p);
	int rc = blocks_alloc(p);
	if (rc != 0)
		return rc;
	p->rx_posted = 0;
	// The block must exist by now, because initialisation runs bcmgb_init_rings, which writes to
	// the rings and the status block.
	rc = bcmgb_init_controller(p, true);
	if (rc != 0) {
		// The controller may already know the ring addresses, so it is halted before the memory is
		// given back.
		stop_and_release(p);
		return rc;
	}
	// Must follow initialisation, which resets the producer index and frees any buffers found in
	// the slots.
	refill(p);
	return 0;
}

// Does nothing without a block, as after a failed open that released it. If the controller was
// stuck, this tries the halt again.
void bcmgb_close(net_device* netdev) {
	bcmgb_private* p = priv_of(netdev);
	if (p->block)
		stop_and_release(p);
}

// Takes the buffer only once it is stored in tx_buf; every error return comes before that, leaving
// it out of the ring.
int bcmgb_transmit(net_device* netdev, io_buffer* iobuf) {
	bcmgb_private* p = priv_of(netdev);
	if (!p->tx_ring || p->stuck)
		return ERR(ENETDOWN);
	uint32_t producer = p->tx_producer;
	// One entry stays unused so that a full ring differs from an empty one. The unsigned
	// difference handles the wrap: producer 3 and consumer 4 give 511 after masking, which is
	// full. The occupied-entry test also protects a buffer that has not been completed yet.
	if (((producer - p->tx_consumer) & BCMGB_RING_MASK) == BCMGB_RING_MASK || p->tx_buf[producer])
		return ERR(ENOBUFS);
	// An Ethernet frame has at least 64 bytes, of which 4 are the frame check sequence, leaving 60
	// to supply here.
	io_buffer_pad(iobuf, TX_MIN);
	size_t length = io_buffer_length(iobuf);
	int rc = dma_map_region(p->dma, &iobuf->map, iobuf->data, length, DMA_TX);
	if (rc != 0)
		return rc;
	p->tx_buf[producer] = iobuf;
	bcmgb_set_tx_descriptor(p, producer, dma_address(&iobuf->map, iobuf->data), static_cast<uint32_t>(length),
		BCMGB_DESC_END);
	// The descriptor must be complete in memory before the mailbox write lets the controller fetch
	// it.
	wmb();
	producer = (producer + 1) & BCMGB_RING_MASK;
	// The mailbox takes the index after the last filled descriptor, so a frame placed at 511 is
	// announced as 0.
	p->write_tx_mailbox(p, p->tx_mailbox, producer);
	p->tx_producer = producer;
	mb();
	return 0;
}

// Completes entries from tx_consumer up to, but not including, the index the controller reports.
// With tx_consumer at 510 and a report of 1, entries 510, 511 and 0 are completed.
void tx_complete(bcmgb_private* p) {
	uint32_t done = p->status->tx_consumer;
	// The masked consumer index could never equal such a value, so the walk below would have no
	// proper end.
	if (done >= BCMGB_RING) {
		p->tx_bad++;
		return;
	}
	while (p->tx_consumer != done) {
		// An index past what was handed over stops at the first empty entry.
		io_buffer* iobuf = p->tx_buf[p->tx_consumer];
		if (!iobuf) {
			p->tx_bad++;
			break;
		}
		// The entry is emptied and the consumer moved on before the completion call, so the ring
		// is consistent if that call leads to another transmit.
		p->tx_buf[p->tx_consumer] = nullptr;
		p->tx_consumer = (p->tx_consumer + 1) & BCMGB_RING_MASK;
		net_device_transmit_complete(p->netdev, iobuf, 0);
	}
}

void rx_collect(bcmgb_private* p) {
	uint32_t produced = p->status->rx_return_producer;
	if (produced >= BCMGB_RING) {
		p->rx_bad++;
		return;
	}
	// Keeps the return entries from being read ahead of the index that says they are written.
	rmb();
	uint32_t consumer = p->rx_ret_consumer;
	while (consumer != produced) {
		// The entry is copied so that the values checked are the values used, even if the ring
		// memory changes meanwhile.
		const bcmgb_rx_desc entry = p->rx_return[consumer];
		// Advanced before the checks, so a dropped entry is also consumed and cannot hold up the
		// ring.
		consumer = (consumer + 1) & BCMGB_RING_MASK;
		// For example, opaque 0x10009 selects slot 1 and is accepted only if that slot's buffer
		// was posted at descriptor 9.
		uint32_t slot = entry.opaque & (BCMGB_RX_POSTED - 1);
		io_buffer* iobuf = p->rx_buf[slot];
		// The entry must name the descriptor this slot's buffer was posted at.
		if (!iobuf || entry.opaque != (BCMGB_OPAQUE_TAG | p->rx_buf_desc[slot])) {
			p->rx_bad++;
			continue;
		}
		// The slot is released whether the frame turns out good or bad, since the buffer goes to
		// the network core either way and refill can then post a new one.
		p->rx_buf[slot] = nullptr;
		p->rx_posted--;
		uint32_t length = entry.index_length & 0xffff;
		// Bits 15-0 alone do not count as an error; something must be set in bits 31-16.
		if ((entry.error >> 16) && entry.error != RX_ERROR_OK) {
			net_device_receive_failed(p->netdev, iobuf, ERR(EINVAL, 1));
		} else if (length < ETH_HLEN + 4 || length > BCMGB_RX_DESC_LENGTH) {
			p->rx_bad++;
			net_device_receive_failed(p->netdev, iobuf, ERR(EINVAL, 2));
		} else {
			// Leaves the frame check sequence out: a length of 64 hands up 60 bytes.
			io_buffer_put(iobuf, length - 4);
			net_device_receive(p->netdev, iobuf);
		}
	}
	// One mailbox write returns all consumed entries, dropped ones included, to the controller.
	if (consumer != p->rx_ret_consumer) {
		p->write_rx_mailbox(p, p->rx_ret_mailbox, consumer);
		p->rx_ret_consumer = consumer;
	}
}

void bcmgb_poll(net_device* netdev) {
	bcmgb_private* p = priv_of(netdev);
	if (!p->status || p->stuck)
		return;
	// The updated bit is cleared before the indices are read, with a barrier between, so an update
	// arriving during the work below sets it again.
	p->status->status &= ~1u;
	mb();
	if (p->status->status & 2) {
		// Cleared before the PHY set-up, so a link change during the set-up is seen by the next
		// poll.
		p->status->status &= ~2u;
		(void)bcmgb_setup_phy(p, false);
	}
	tx_complete(p);
	rx_collect(p);
	// Comes last, so the slots rx_collect has just emptied are filled in the same poll.
	refill(p);
}

void bcmgb_irq(net_device* netdev, int enable) {
	bcmgb_private* p = priv_of(netdev);
	if (enable)
		bcmgb_interrupts_on(p);
	else
		bcmgb_interrupts_off(p);
}

// The entries are positional and must stay in the member order of net_device_operations.
constinit const net_device_operations bcmgb_operations = {
	bcmgb_open, bcmgb_close, bcmgb_transmit, bcmgb_poll, bcmgb_irq,
};

// Undoes the probe from any point after the device was attached, including a failed mapping. A
// registered device must be unregistered first.
void release(pci_device* pci, net_device* netdev) {
	bcmgb_private* p = priv_of(netdev);
	if (p->regs)
		pci_platform_iounmap(const_cast<uint8_t*>(p->regs));
	p->regs = nullptr;
	pci_set_drvdata(pci, nullptr);
	// The null operations replace this driver's, so a remaining holder of the device can no longer
	// call into it.
	netdev_init(netdev, &null_net_device_operations);
	// The private structure belongs to the device, so nothing may use it after this reference is
	// dropped.
	netdev_put(netdev);
}

} // namespace

// Needs the block from blocks_alloc and a controller that no longer uses the rings, because it
// clears them and frees the receive buffers.
void bcmgb_init_rings(bcmgb_private* p) {
	memset(p->status, 0, BCMGB_STATUS_BYTES);
	p->last_tag = 0;
	p->tx_producer = 0;
	memset(p->tx_ring, 0, TX_RING_BYTES);
	p->rx_ret_consumer = 0;
	memset(p->rx_return, 0, RX_RING_BYTES);
	p->std_producer = 0;
	p->rx_posted = 0;
	// These fields stay the same for the whole run, so refill only writes addresses. Descriptor 9
	// carries opaque 0x10009; the tag keeps a zeroed return entry, whose opaque is 0, from
	// matching any descriptor.
	for (uint32_t i = 0; i < BCMGB_RING; i++) {
		bcmgb_rx_desc* d = &p->std_ring[i];
		*d = bcmgb_rx_desc{};
		d->index_length = BCMGB_RX_DESC_LENGTH;
		d->type_flags = BCMGB_DESC_END;
		d->opaque = BCMGB_OPAQUE_TAG | i;
	}
	// Buffers of an earlier run are not posted any more.
	for (auto& iobuf : p->rx_buf) {
		// A leftover buffer would also block its slot, since refill stops at the first occupied
		// one.
		if (iobuf)
			io_buffer_free_rx(iobuf);
		iobuf = nullptr;
	}
}

// The steps up to the DMA test share rc, and each runs only if the previous ones succeeded. A
// failure at any stage releases what was set up before it.
int bcmgb_probe(pci_device* pci) {
	pci_enable_device(pci);
	net_device* netdev = ethernet_device_alloc(sizeof(bcmgb_private));
	if (!netdev)
		return ERR(ENOMEM, 1);
	netdev_init(netdev, &bcmgb_operations);
	netdev->dev = &pci->dev;
	pci_set_drvdata(pci, netdev);
	bcmgb_private* p = priv_of(netdev);
	memset(p, 0, sizeof(*p));
	p->netdev = netdev;
	p->pci = pci;
	p->dma = &pci->dma;
	(void)pci_read_config_word(pci, PCI_SUBSYSTEM_VENDOR_ID, &p->subsystem_vendor);
	(void)pci_read_config_word(pci, PCI_SUBSYSTEM_ID, &p->subsystem_device);
	p->misc_host_ctrl = 0x9a;
	p->general_mode = 0x34;
	// The mailbox offsets are needed by the halt below already.
	p->rx_ret_mailbox = BCMGB_MBOX_RX_RETURN;
	p->tx_mailbox = BCMGB_MBOX_TX_PRODUCER;
	p->int_mailbox = BCMGB_MBOX_INTERRUPT;
	p->coalesce_now = 8;

	// BAR 0 as long as it is; one too short for the mailbox block, which
	// the memory-mapped mailboxes write, is taken as not mappable.
	uint64_t bar = pci_bar_base(pci, PCI_BASE_ADDRESS_0);
	uint32_t bar_length = pci_bar_length(pci, PCI_BASE_ADDRESS_0);
	// The mapping must reach 0x5600 + 0x400 = 0x5a00 bytes; a shorter or unassigned BAR ends the
	// probe with ENOENT.
	p->regs = bar && bar_length >= BCMGB_MBOX_BASE + BCMGB_MBOX_SIZE
			  ? static_cast<volatile uint8_t*>(pci_platform_ioremap(pci, bar, bar_length))
			  : nullptr;
	if (!p->regs) {
		release(pci, netdev);
		return ERR(ENOENT);
	}
	int rc = bcmgb_identify_chip(p);
	if (rc == 0) {
		// Placed after identification, which determines the chip the choice is made for.
		bcmgb_choose_water_marks(p);
		rc = bcmgb_read_mac_address(p);
	}
	if (rc == 0 && ((bcmgb_read_reg(p, 0x3c00) & 2) || (bcmgb_read_reg(p, 0x4c00) & 2))) {
		bcmgb_write_reg(p, 0x4000, 2);
		// Comes before the test transfer below, so that the DMA test starts with the controller
		// halted.
		rc = bcmgb_halt(p);
	}
	if (rc == 0) {
		// The test buffer lives only for this step and is freed whatever the result; the ring
		// block is not allocated until open.
		dma_mapping map{};
		auto* buffer = static_cast<uint32_t*>(dma_buffer_alloc(p->dma, &map, DMA_TEST_BYTES, 16));
		if (!buffer) {
			rc = ERR(ENOMEM, 2);
		} else {
			rc = bcmgb_dma_test(p, buffer, dma_address(&map, buffer));
			dma_buffer_free(&map, buffer, DMA_TEST_BYTES);
		}
	}
	if (rc != 0) {
		release(pci, netdev);
		return rc;
	}
	rc = net_device_register(netdev);
	if (rc != 0) {
		release(pci, netdev);
		return rc;
	}
	rc = bcmgb_setup_phy(p, false);
	if (rc != 0) {
		// The device is already registered here, so it must leave the network core before release
		// drops it.
		net_device_unregister(netdev);
		release(pci, netdev);
		return rc;
	}
	return 0;
}

// Relies on the driver data bcmgb_probe stored, and unregisters before the mapping and the device
// go away.
void bcmgb_remove(pci_device* pci) {
	auto* netdev = static_cast<net_device*>(pci_get_drvdata(pci));
	net_device_unregister(netdev);
	release(pci, netdev);
}

namespace {

// The table only decides which devices are offered to the probe. Chip families are told apart
// later from the chip id, so the entries carry no per-device data.
constinit const pci_device_id bcmgb_ids[] = {
	PCI_ROM(0x14e4, 0x1644, "14e4-1644", "14e4-1644", 0),
	PCI_ROM(0x14e4, 0x1645, "14e4-1645", "14e4-1645", 0),
	PCI_ROM(0x14e4, 0x1646, "14e4-1646", "14e4-1646", 0),
	PCI_ROM(0x14e4, 0x1647, "14e4-1647", "14e4-1647", 0),
	PCI_ROM(0x14e4, 0x1648, "14e4-1648", "14e4-1648", 0),
	PCI_ROM(0x14e4, 0x164d, "14e4-164d", "14e4-164d", 0),
	PCI_ROM(0x14e4, 0x1653, "14e4-1653", "14e4-1653", 0),
	PCI_ROM(0x14e4, 0x1654, "14e4-1654", "14e4-1654", 0),
	PCI_ROM(0x14e4, 0x165d, "14e4-165d", "14e4-165d", 0),
	PCI_ROM(0x14e4, 0x165e, "14e4-165e", "14e4-165e", 0),
	PCI_ROM(0x14e4, 0x16a6, "14e4-16a6", "14e4-16a6", 0),
	PCI_ROM(0x14e4, 0x16a7, "14e4-16a7", "14e4-16a7", 0),
	PCI_ROM(0x14e4, 0x16a8, "14e4-16a8", "14e4-16a8", 0),
	PCI_ROM(0x14e4, 0x16c6, "14e4-16c6", "14e4-16c6", 0),
	PCI_ROM(0x14e4, 0x16c7, "14e4-16c7", "14e4-16c7", 0),
	PCI_ROM(0x14e4, 0x1696, "14e4-1696", "14e4-1696", 0),
	PCI_ROM(0x14e4, 0x169c, "14e4-169c", "14e4-169c", 0),
	PCI_ROM(0x14e4, 0x169d, "14e4-169d", "14e4-169d", 0),
	PCI_ROM(0x14e4, 0x170d, "14e4-170d", "14e4-170d", 0),
	PCI_ROM(0x14e4, 0x170e, "14e4-170e", "14e4-170e", 0),
	PCI_ROM(0x14e4, 0x1649, "14e4-1649", "14e4-1649", 0),
	PCI_ROM(0x14e4, 0x166e, "14e4-166e", "14e4-166e", 0),
	PCI_ROM(0x14e4, 0x1659, "14e4-1659", "14e4-1659", 0),
	PCI_ROM(0x14e4, 0x165a, "14e4-165a", "14e4-165a", 0),
	PCI_ROM(0x14e4, 0x1677, "14e4-1677", "14e4-1677", 0),
	PCI_ROM(0x14e4, 0x167d, "14e4-167d", "14e4-167d", 0),
	PCI_ROM(0x14e4, 0x167e, "14e4-167e", "14e4-167e", 0),
	PCI_ROM(0x14e4, 0x1600, "14e4-1600", "14e4-1600", 0),
	PCI_ROM(0x14e4, 0x1601, "14e4-1601", "14e4-1601", 0),
	PCI_ROM(0x14e4, 0x16f7, "14e4-16f7", "14e4-16f7", 0),
	PCI_ROM(0x14e4, 0x16fd, "14e4-16fd", "14e4-16fd", 0),
	PCI_ROM(0x14e4, 0x16fe, "14e4-16fe", "14e4-16fe", 0),
	PCI_ROM(0x14e4, 0x167a, "14e4-167a", "14e4-167a", 0),
	PCI_ROM(0x14e4, 0x1672, "14e4-1672", "14e4-1672", 0),
	PCI_ROM(0x14e4, 0x167b, "14e4-167b", "14e4-167b", 0),
	PCI_ROM(0x14e4, 0x1673, "14e4-1673", "14e4-1673", 0),
	PCI_ROM(0x14e4, 0x1674, "14e4-1674", "14e4-1674", 0),
	PCI_ROM(0x14e4, 0x169a, "14e4-169a", "14e4-169a", 0),
	PCI_ROM(0x14e4, 0x169b, "14e4-169b", "14e4-169b", 0),
	PCI_ROM(0x14e4, 0x1693, "14e4-1693", "14e4-1693", 0),
	PCI_ROM(0x14e4, 0x167f, "14e4-167f", "14e4-167f", 0),
	PCI_ROM(0x14e4, 0x1668, "14e4-1668", "14e4-1668", 0),
	PCI_ROM(0x14e4, 0x1669, "14e4-1669", "14e4-1669", 0),
	PCI_ROM(0x14e4, 0x1678, "14e4-1678", "14e4-1678", 0),
	PCI_ROM(0x14e4, 0x1679, "14e4-1679", "14e4-1679", 0),
	PCI_ROM(0x14e4, 0x166a, "14e4-166a", "14e4-166a", 0),
	PCI_ROM(0x14e4, 0x166b, "14e4-166b", "14e4-166b", 0),
	PCI_ROM(0x14e4, 0x16dd, "14e4-16dd", "14e4-16dd", 0),
	PCI_ROM(0x14e4, 0x1712, "14e4-1712", "14e4-1712", 0),
	PCI_ROM(0x14e4, 0x1713, "14e4-1713", "14e4-1713", 0),
	PCI_ROM(0x14e4, 0x1698, "14e4-1698", "14e4-1698", 0),
	PCI_ROM(0x14e4, 0x1684, "14e4-1684", "14e4-1684", 0),
	PCI_ROM(0x14e4, 0x165b, "14e4-165b", "14e4-165b", 0),
	PCI_ROM(0x14e4, 0x1681, "14e4-1681", "14e4-1681", 0),
	PCI_ROM(0x14e4, 0x1682, "14e4-1682", "14e4-1682", 0),
	PCI_ROM(0x14e4, 0x1680, "14e4-1680", "14e4-1680", 0),
	PCI_ROM(0x14e4, 0x1688, "14e4-1688", "14e4-1688", 0),
	PCI_ROM(0x14e4, 0x1689, "14e4-1689", "14e4-1689", 0),
	PCI_ROM(0x14e4, 0x1699, "14e4-1699", "14e4-1699", 0),
	PCI_ROM(0x14e4, 0x16a0, "14e4-16a0", "14e4-16a0", 0),
	PCI_ROM(0x14e4, 0x1692, "14e4-1692", "14e4-1692", 0),
	PCI_ROM(0x14e4, 0x1690, "14e4-1690", "14e4-1690", 0),
	PCI_ROM(0x14e4, 0x1694, "14e4-1694", "14e4-1694", 0),
	PCI_ROM(0x14e4, 0x1691, "14e4-1691", "14e4-1691", 0),
	PCI_ROM(0x14e4, 0x1655, "14e4-1655", "14e4-1655", 0),
	PCI_ROM(0x14e4, 0x1656, "14e4-1656", "14e4-1656", 0),
	PCI_ROM(0x14e4, 0x16b1, "14e4-16b1", "14e4-16b1", 0),
	PCI_ROM(0x14e4, 0x16b5, "14e4-16b5", "14e4-16b5", 0),
	PCI_ROM(0x14e4, 0x16b0, "14e4-16b0", "14e4-16b0", 0),
	PCI_ROM(0x14e4, 0x16b4, "14e4-16b4", "14e4-16b4", 0),
	PCI_ROM(0x14e4, 0x16b2, "14e4-16b2", "14e4-16b2", 0),
	PCI_ROM(0x14e4, 0x16b6, "14e4-16b6", "14e4-16b6", 0),
	PCI_ROM(0x14e4, 0x1657, "14e4-1657", "14e4-1657", 0),
	PCI_ROM(0x14e4, 0x165f, "14e4-165f", "14e4-165f", 0),
	PCI_ROM(0x14e4, 0x1686, "14e4-1686", "14e4-1686", 0),
	PCI_ROM(0x1148, 0x4400, "1148-4400", "1148-4400", 0),
	PCI_ROM(0x1148, 0x4500, "1148-4500", "1148-4500", 0),
	PCI_ROM(0x173b, 0x03e8, "173b-03e8", "173b-03e8", 0),
	PCI_ROM(0x173b, 0x03e9, "173b-03e9", "173b-03e9", 0),
	PCI_ROM(0x173b, 0x03eb, "173b-03eb", "173b-03eb", 0),
	PCI_ROM(0x173b, 0x03ea, "173b-03ea", "173b-03ea", 0),
	PCI_ROM(0x106b, 0x1645, "106b-1645", "106b-1645", 0),
};

} // namespace

// The entry count is computed from the table, so a new id needs only its own line there.
TABLE_ENTRY(pci_drivers, PCI_DRIVER_KEY_NORMAL) pci_driver bcmgb_driver = {
	bcmgb_ids, sizeof(bcmgb_ids) / sizeof(bcmgb_ids[0]), 0, 0, bcmgb_probe, bcmgb_remove,
};

} // namespace nimb
