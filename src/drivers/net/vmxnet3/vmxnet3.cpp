// The vmxnet3 paravirtual adapter (see the header).  Rings advance by
// generation bits that flip each lap; every index and length the device
// writes back is checked against the driver's own records.
#include "drivers/net/vmxnet3/vmxnet3.h"

#include "core/errno.h"
#include "core/iobuf.h"
#include "core/string.h"
#include "drivers/bus/io.h"
#include "drivers/bus/pci.h"
#include "net/ethernet.h"
#include "net/netdevice.h"

namespace nimb {

// Runs the adapter by polling, through one DMA block that holds the descriptor and completion
// rings, the queue descriptors and the shared area. Opening fills the block, hands over its
// address, activates the device and then posts receive buffers. Transmit and poll advance
// free-running counters whose low bits pick a slot and whose next bit gives the generation. A poll
// takes events, finished transmits and received frames in that order, then reposts emptied slots.
// Once activated, the device must report a successful reset before its memory is freed; until then
// the adapter is stuck, and open or removal tries again.
FILE_NUMBER(FILENO_vmxnet3);

namespace {

vmxnet3_nic* priv_of(net_device* netdev) { return static_cast<vmxnet3_nic*>(netdev->priv); }

// The answer comes back through the register the command was written to, so the write and the read
// must stay an adjacent pair. Callers take 0 as success for activate and reset; for the link and
// MAC commands the value is the answer itself.
uint32_t command(vmxnet3_nic* vmx, uint32_t cmd) {
	writel(cmd, vmx->vd + VMXNET3_VD_CMD);
	return readl(vmx->vd + VMXNET3_VD_CMD);
}

// Byte copies let open fill fields by offset without laying a struct over the block. Values are
// stored in the host's byte order.
void put32(uint8_t* at, uint32_t value) { memcpy(at, &value, 4); }
void put64(uint8_t* at, uint64_t value) { memcpy(at, &value, 8); }

// Generation of a counter's lap: 1 on even laps.
bool lap_gen(uint32_t counter) { return !(counter & VMXNET3_NUM_DESC); }

// The index must already be reduced modulo the ring size; nothing is checked here.
vmxnet3_desc* tx_desc(vmxnet3_nic* vmx, unsigned int i) {
	return reinterpret_cast<vmxnet3_desc*>(vmx->block + VMXNET3_TX_RING) + i;
}
vmxnet3_desc* rx_desc(vmxnet3_nic* vmx, unsigned int i) {
	return reinterpret_cast<vmxnet3_desc*>(vmx->block + VMXNET3_RX_RING) + i;
}
// Both completion rings share one entry layout, so the caller picks the ring by its offset in the
// block.
vmxnet3_comp* comp(vmxnet3_nic* vmx, size_t ring, unsigned int i) {
	return reinterpret_cast<vmxnet3_comp*>(vmx->block + ring) + i;
}

// Needs only the command register, so probe can call it while no block exists.
void vmxnet3_check_link(net_device* netdev) {
	if (command(priv_of(netdev), VMXNET3_CMD_GET_LINK) & 1)
		net_device_link_up(netdev);
	else
		net_device_link_down(netdev);
}

// Posts slots in counter order until 255 are out, then tells the device once for the whole batch.
// After a fresh open rx_prod goes from 0 to 255 and slot 255 stays empty. Completions name their
// slot by index and may free slots out of order, which is why the next slot can still be taken
// while rx_fill has room.
void vmxnet3_refill_rx(vmxnet3_nic* vmx) {
	unsigned int posted = 0;
	while (vmx->rx_fill < VMXNET3_RX_FILL) {
		unsigned int slot = vmx->rx_prod % VMXNET3_NUM_DESC;
		// A slot still holding a buffer is the device's yet.
		if (vmx->rx_posted[slot])
			break;
		vmxnet3_desc* desc = rx_desc(vmx, slot);
		// Each slot owns a fixed piece of the area: slot 2 starts at byte 2 * 1536 = 3072.
		desc->address = dma_address(&vmx->rx_map, vmx->rx_area + slot * VMXNET3_RX_STRIDE);
		desc->flags[1] = 0;
		// The generation bit hands the descriptor over, so the address must be visible before it.
		wmb();
		desc->flags[0] = VMXNET3_MTU | (lap_gen(vmx->rx_prod) ? VMXNET3_RXD_GEN : 0);
		vmx->rx_posted[slot] = true;
		vmx->rx_prod++;
		vmx->rx_fill++;
		posted++;
	}
	if (posted) {
		// The descriptors must be visible before the index that tells the device to look at them.
		wmb();
		writel(vmx->rx_prod % VMXNET3_NUM_DESC, vmx->pt + VMXNET3_PT_RXPROD);
	}
}

// Every buffer the device held goes back: transmits to the core as
// cancelled, receive buffers to the driver.
void vmxnet3_flush(net_device* netdev) {
	// Callers come here only after a successful reset or a refused activation, since the buffers
	// given back may be reused at once.
	vmxnet3_nic* vmx = priv_of(netdev);
	for (auto& iobuf : vmx->tx_iobuf) {
		if (iobuf)
			net_device_transmit_complete(netdev, iobuf, ERR(ECANCELED));
		iobuf = nullptr;
	}
	for (bool& posted : vmx->rx_posted)
		posted = false;
	// rx_fill counts the true flags in rx_posted, so the two are cleared together.
	vmx->rx_fill = 0;
}

// The null tests let this run on a half-finished open, and the cleared pointers make a second call
// harmless. A null block also tells poll that the adapter is closed.
void vmxnet3_free_block(vmxnet3_nic* vmx) {
	if (vmx->block)
		dma_buffer_free(&vmx->block_map, vmx->block, VMXNET3_BLOCK_LEN);
	vmx->block = nullptr;
	if (vmx->rx_area)
		dma_buffer_free(&vmx->rx_map, vmx->rx_area, VMXNET3_RX_AREA_LEN);
	vmx->rx_area = nullptr;
}

// True means that no memory from an earlier open is still out with the device. The flush and the
// free wait for the reset to succeed; on failure everything stays as it was for another try.
bool vmxnet3_release_stuck(net_device* netdev) {
	vmxnet3_nic* vmx = priv_of(netdev);
	if (!vmx->stuck)
		return true;
	if (command(vmx, VMXNET3_CMD_RESET_DEV) != 0)
		return false;
	vmx->stuck = false;
	vmxnet3_flush(netdev);
	vmxnet3_free_block(vmx);
	return true;
}

int vmxnet3_open(net_device* netdev) {
	vmxnet3_nic* vmx = priv_of(netdev);
	// Must come before the allocations: they overwrite the block and area pointers, the only
	// record of memory a stuck device may still write.
	if (!vmxnet3_release_stuck(netdev))
		return ERR(EBUSY);
	vmx->block = static_cast<uint8_t*>(
		dma_buffer_alloc(vmx->dma, &vmx->block_map, VMXNET3_BLOCK_LEN, VMXNET3_BLOCK_ALIGN));
	if (!vmx->block)
		return ERR(ENOMEM);
	vmx->rx_area = static_cast<uint8_t*>(dma_buffer_alloc(vmx->dma, &vmx->rx_map, VMXNET3_RX_AREA_LEN, 64));
	if (!vmx->rx_area) {
		vmxnet3_free_block(vmx);
		return ERR(ENOMEM);
	}
	uint8_t* b = vmx->block;
	// Zeroed completion entries carry generation 0 while the first lap expects 1, so none passes
	// for a completion before the device writes it.
	memset(b, 0, VMXNET3_BLOCK_LEN);
	// The device is given bus addresses, not pointers, for each part of the block.
	auto bus = [vmx](size_t offset) { return dma_address(&vmx->block_map, vmx->block + offset); };
	uint8_t* q = b + VMXNET3_QUEUES;
	put64(q + VMXNET3_TXQ_RING, bus(VMXNET3_TX_RING));
	put64(q + VMXNET3_TXQ_COMP, bus(VMXNET3_TX_COMP));
	put32(q + VMXNET3_TXQ_RING_SIZE, VMXNET3_NUM_DESC);
	put32(q + VMXNET3_TXQ_COMP_SIZE, VMXNET3_NUM_DESC);
	put64(q + VMXNET3_RXQ_RING0, bus(VMXNET3_RX_RING));
	put64(q + VMXNET3_RXQ_COMP, bus(VMXNET3_RX_COMP));
	put32(q + VMXNET3_RXQ_RING0_SIZE, VMXNET3_NUM_DESC);
	put32(q + VMXNET3_RXQ_COMP_SIZE, VMXNET3_NUM_DESC);
	uint8_t* s = b + VMXNET3_SHARED;
	put32(s + VMXNET3_DS_MAGIC, VMXNET3_SHARED_MAGIC);
	put32(s + VMXNET3_DS_VERSION, VMXNET3_VERSION_MAGIC);
	put32(s + VMXNET3_DS_REV_SUPPORTED, 1);
	put32(s + VMXNET3_DS_UPT_SUPPORTED, 1);
	put64(s + VMXNET3_DS_QUEUE_DESC_PA, bus(VMXNET3_QUEUES));
	put32(s + VMXNET3_DS_QUEUE_DESC_LEN, VMXNET3_QUEUES_LEN);
	put32(s + VMXNET3_DS_MTU, VMXNET3_MTU);
	s[VMXNET3_DS_NUM_TXQ] = 1;
	s[VMXNET3_DS_NUM_RXQ] = 1;
	s[VMXNET3_DS_NUM_INTRS] = 1;
	put32(s + VMXNET3_DS_INTR_CTRL, 1);
	put32(s + VMXNET3_DS_RX_MODE, VMXNET3_RXM_UCAST_BCAST_ALL_MULTI);
	// The counters restart with the zeroed rings; one left on an odd lap would expect generation 0
	// and accept empty entries.
	vmx->tx_prod = vmx->tx_cons = vmx->rx_prod = vmx->rx_fill = vmx->rx_cons = 0;

	const uint8_t* mac = netdev->ll_addr;
	// Address 00:50:56:aa:bb:cc goes out as 0xaa565000 and 0xccbb. The fourth byte is widened to
	// unsigned first, as shifting it by 24 could reach the sign bit of an int.
	writel(mac[0] | (mac[1] << 8) | (mac[2] << 16) | (uint32_t{mac[3]} << 24), vmx->vd + VMXNET3_VD_MACL);
	writel(mac[4] | (mac[5] << 8), vmx->vd + VMXNET3_VD_MACH);
	uint64_t shared = bus(VMXNET3_SHARED);
	writel(static_cast<uint32_t>(shared), vmx->vd + VMXNET3_VD_DSAL);
	writel(static_cast<uint32_t>(shared >> 32), vmx->vd + VMXNET3_VD_DSAH);
	if (command(vmx, VMXNET3_CMD_ACTIVATE_DEV) != 0) {
		// Not activated: the device never took the rings.
		vmxnet3_flush(netdev);
		vmxnet3_free_block(vmx);
		return ERR(EIO, 1);
	}
	// Posting after activation means a refused activation leaves no receive slot to take back.
	vmxnet3_refill_rx(vmx);
	return 0;
}

void vmxnet3_close(net_device* netdev) {
	// The answer to the quiesce is ignored; the reset's answer alone decides whether memory may be
	// freed.
	vmxnet3_nic* vmx = priv_of(netdev);
	(void)command(vmx, VMXNET3_CMD_QUIESCE_DEV);
	if (command(vmx, VMXNET3_CMD_RESET_DEV) != 0) {
		// Not known to be stopped: it may still write the block and the
		// posted buffers.
		vmx->stuck = true;
		return;
	}
	vmxnet3_flush(netdev);
	vmxnet3_free_block(vmx);
}

// The buffer must arrive already mapped for DMA, which is what setting netdev->dma in probe asks
// of the core.
int vmxnet3_transmit(net_device* netdev, io_buffer* iobuf) {
	vmxnet3_nic* vmx = priv_of(netdev);
	// Unsigned subtraction survives the counters' wrap: tx_prod 3 and tx_cons 0xfffffffe give 5.
	if (vmx->tx_prod - vmx->tx_cons >= VMXNET3_TX_FILL)
		return ERR(ENOBUFS);
	unsigned int slot = vmx->tx_prod % VMXNET3_NUM_DESC;
	// Room by the counters does not prove this slot free: a refused completion advances tx_cons
	// but leaves its buffer recorded.
	if (vmx->tx_iobuf[slot])
		return ERR(ENOBUFS, 2);
	vmxnet3_desc* desc = tx_desc(vmx, slot);
	desc->address = dma_address(&iobuf->map, iobuf->data);
	desc->flags[1] = VMXNET3_TXD_EOP_CQ;
	wmb();
	// Written last, as the generation bit gives the descriptor away. A 60-byte frame on an even
	// lap gives 0x3c | 0x4000 = 0x403c.
	desc->flags[0] = static_cast<uint32_t>(io_buffer_length(iobuf) & VMXNET3_LEN_MASK) |
			 (lap_gen(vmx->tx_prod) ? VMXNET3_TXD_GEN : 0);
	vmx->tx_iobuf[slot] = iobuf;
	vmx->tx_prod++;
	wmb();
	writel(vmx->tx_prod % VMXNET3_NUM_DESC, vmx->pt + VMXNET3_PT_TXPROD);
	return 0;
}

// The completion entry at the counter when the device has written it.
vmxnet3_comp* next_comp(vmxnet3_nic* vmx, size_t ring, uint32_t counter) {
	// Counters 0 to 255 expect generation 1, and 256 to 511 expect 0. At counter 256 slot 0 still
	// shows the 1 of the lap before, so it reads as not yet written.
	vmxnet3_comp* c = comp(vmx, ring, counter % VMXNET3_NUM_DESC);
	bool gen = c->flags[3] & VMXNET3_COMP_GEN;
	if (gen != lap_gen(counter))
		return nullptr;
	// The other words of the entry may be read only after its generation has been seen.
	rmb();
	return c;
}

void vmxnet3_poll_events(net_device* netdev) {
	vmxnet3_nic* vmx = priv_of(netdev);
	uint32_t ecr;
	// The causes are read from shared memory, so a poll with no event touches no register here.
	memcpy(&ecr, vmx->block + VMXNET3_SHARED + VMXNET3_DS_ECR, 4);
	if (!ecr)
		return;
	writel(ecr, vmx->vd + VMXNET3_VD_ECR);
	if (ecr & VMXNET3_ECR_LINK)
		vmxnet3_check_link(netdev);
	if (ecr & (VMXNET3_ECR_RQERR | VMXNET3_ECR_TQERR)) {
		(void)command(vmx, VMXNET3_CMD_GET_QUEUE_STATUS);
		if (ecr & VMXNET3_ECR_RQERR)
			net_device_receive_failed(netdev, nullptr, ERR(EPIPE, 1));
		if (ecr & VMXNET3_ECR_TQERR)
			net_device_transmit_failed(netdev, nullptr, ERR(EPIPE, 2));
	}
	// A cause outside the known three is still reported, as a receive error without a buffer.
	if (ecr & ~(VMXNET3_ECR_RQERR | VMXNET3_ECR_TQERR | VMXNET3_ECR_LINK))
		net_device_receive_failed(netdev, nullptr, ERR(ENODEV, 1));
}

void vmxnet3_poll_tx(net_device* netdev) {
	vmxnet3_nic* vmx = priv_of(netdev);
	// At most what is outstanding: a device that keeps writing entries
	// cannot keep the poll here.
	while (vmx->tx_cons != vmx->tx_prod) {
		vmxnet3_comp* c = next_comp(vmx, VMXNET3_TX_COMP, vmx->tx_cons);
		if (!c)
			break;
		// Consumed before it is checked; otherwise a refused entry would be met again on every
		// poll and block those behind it.
		vmx->tx_cons++;
		unsigned int index = c->flags[0] & VMXNET3_COMP_INDEX;
		io_buffer* iobuf = index < VMXNET3_NUM_DESC ? vmx->tx_iobuf[index] : nullptr;
		if (!iobuf) {
			vmx->bad_completions++;
			net_device_transmit_failed(netdev, nullptr, ERR(ENOTTY, 1));
			continue;
		}
		// Cleared first, so a second completion with the same index finds null and is refused.
		vmx->tx_iobuf[index] = nullptr;
		net_device_transmit_complete(netdev, iobuf, 0);
	}
}

void vmxnet3_poll_rx(net_device* netdev) {
	vmxnet3_nic* vmx = priv_of(netdev);
	for (unsigned int n = 0; n < VMXNET3_RX_PER_POLL && vmx->rx_fill; n++) {
		vmxnet3_comp* c = next_comp(vmx, VMXNET3_RX_COMP, vmx->rx_cons);
		if (!c)
			break;
		vmx->rx_cons++;
		unsigned int index = c->flags[0] & VMXNET3_COMP_INDEX;
		if (index >= VMXNET3_NUM_DESC || !vmx->rx_posted[index]) {
			vmx->bad_completions++;
			net_device_receive_failed(netdev, nullptr, ERR(ENOTTY, 2));
			continue;
		}
		// The slot is free whatever becomes of the frame: a bad length or a failed allocation
		// drops the frame, and the refill still reposts the buffer. That refill runs after this
		// loop, so the copy below is not overtaken.
		vmx->rx_posted[index] = false;
		vmx->rx_fill--;
		size_t len = c->flags[2] & VMXNET3_LEN_MASK;
		// Accepts 14 to 1522 bytes, which stays inside the 1536-byte stride.
		if (len < ETH_HLEN || len > VMXNET3_MTU) {
			vmx->bad_completions++;
			net_device_receive_failed(netdev, nullptr, ERR(EINVAL, 3));
			continue;
		}
		io_buffer* iobuf = io_buffer_alloc(len);
		if (!iobuf) {
			net_device_receive_failed(netdev, nullptr, ERR(ENOMEM));
			continue;
		}
		memcpy(io_buffer_put(iobuf, len), vmx->rx_area + index * VMXNET3_RX_STRIDE, len);
		net_device_receive(netdev, iobuf);
	}
}

void vmxnet3_poll(net_device* netdev) {
	vmxnet3_nic* vmx = priv_of(netdev);
	if (!vmx->block || vmx->stuck)
		return;
	vmxnet3_poll_events(netdev);
	vmxnet3_poll_tx(netdev);
	vmxnet3_poll_rx(netdev);
	// Last, so that slots emptied in this poll go back to the device in the same poll.
	vmxnet3_refill_rx(vmx);
}

// Nothing to switch: poll finds its work from the generation bits and the event word.
void vmxnet3_irq(net_device*, int) {}

constinit const net_device_operations vmxnet3_operations = {
	vmxnet3_open, vmxnet3_close, vmxnet3_transmit, vmxnet3_poll, vmxnet3_irq,
};

// Serves both a failed probe and removal, so either mapping may be missing. The null operations go
// in before the reference is dropped, so a remaining holder cannot call into the driver.
void vmxnet3_release(pci_device* pci, net_device* netdev) {
	vmxnet3_nic* vmx = priv_of(netdev);
	if (vmx->pt)
		pci_platform_iounmap(const_cast<uint8_t*>(vmx->pt));
	if (vmx->vd)
		pci_platform_iounmap(const_cast<uint8_t*>(vmx->vd));
	vmx->pt = vmx->vd = nullptr;
	pci_set_drvdata(pci, nullptr);
	netdev_init(netdev, &null_net_device_operations);
	netdev_put(netdev);
}

} // namespace

int vmxnet3_probe(pci_device* pci) {
	net_device* netdev = ethernet_device_alloc(sizeof(vmxnet3_nic));
	if (!netdev)
		return ERR(ENOMEM);
	netdev_init(netdev, &vmxnet3_operations);
	pci_set_drvdata(pci, netdev);
	netdev->dev = &pci->dev;
	vmxnet3_nic* vmx = priv_of(netdev);
	// Must precede the mappings: release tells by null pointers which of them were made.
	memset(vmx, 0, sizeof(*vmx));
	pci_enable_device(pci);
	vmx->pt = static_cast<volatile uint8_t*>(
		pci_platform_ioremap(pci, pci_bar_base(pci, PCI_BASE_ADDRESS(0)), VMXNET3_BAR_SIZE));
	vmx->vd = static_cast<volatile uint8_t*>(
		pci_platform_ioremap(pci, pci_bar_base(pci, PCI_BASE_ADDRESS(1)), VMXNET3_BAR_SIZE));
	if (!vmx->pt || !vmx->vd) {
		vmxnet3_release(pci, netdev);
		return ERR(ENODEV);
	}
	vmx->dma = &pci->dma;
	netdev->dma = &pci->dma;
	(void)readl(vmx->vd + VMXNET3_VD_VRRS);
	writel(1, vmx->vd + VMXNET3_VD_VRRS);
	(void)readl(vmx->vd + VMXNET3_VD_UVRS);
	writel(1, vmx->vd + VMXNET3_VD_UVRS);
	if (command(vmx, VMXNET3_CMD_RESET_DEV) != 0) {
		vmxnet3_release(pci, netdev);
		return ERR(EIO, 2);
	}
	// The reverse of the packing in open: 0xaa565000 and 0xccbb give 00:50:56:aa:bb:cc.
	uint32_t low = command(vmx, VMXNET3_CMD_GET_PERM_MAC_LO);
	uint32_t high = command(vmx, VMXNET3_CMD_GET_PERM_MAC_HI);
	for (unsigned int i = 0; i < 4; i++)
		netdev->hw_addr[i] = static_cast<uint8_t>(low >> (8 * i));
	netdev->hw_addr[4] = static_cast<uint8_t>(high);
	netdev->hw_addr[5] = static_cast<uint8_t>(high >> 8);
	int rc = net_device_register(netdev);
	if (rc != 0) {
		vmxnet3_release(pci, netdev);
		return rc;
	}
	vmxnet3_check_link(netdev);
	return 0;
}

void vmxnet3_remove(pci_device* pci) {
	auto* netdev = static_cast<net_device*>(pci_get_drvdata(pci));
	net_device_unregister(netdev);
	vmxnet3_nic* vmx = priv_of(netdev);
	// Memory a device not known to be stopped may write is never given
	// back.
	if (vmx->stuck && !vmxnet3_release_stuck(netdev))
		netdev_get(netdev);
	// Release drops one reference. The extra one taken for a device still stuck keeps the private
	// data, and with it the record of the block and buffers.
	vmxnet3_release(pci, netdev);
}

namespace {

constinit const pci_device_id vmxnet3_ids[] = {
	PCI_ROM(0x15ad, 0x07b0, "vmxnet3", "vmxnet3 virtual NIC", 0),
};

} // namespace

TABLE_ENTRY(pci_drivers, PCI_DRIVER_KEY_NORMAL) pci_driver vmxnet3_driver = {
	vmxnet3_ids, sizeof(vmxnet3_ids) / sizeof(vmxnet3_ids[0]), 0, 0, vmxnet3_probe, vmxnet3_remove,
};

} // namespace nimb
