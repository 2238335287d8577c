// The ExaNIC driver (see the header).  The feedback area and the receive
// regions are mapped for the adapter through the DMA API; the adapter reads
// nothing of the frames sent from host memory, since they are copied into
// its transmit region.
#include "drivers/net/exanic/exanic.h"

#include "core/errno.h"
#include "core/iobuf.h"
#include "core/heap.h"
#include "core/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "drivers/bus/pci.h"
#include "drivers/bus/pci_io.h"
#include "net/ethernet.h"
#include "net/netdevice.h"

namespace nimb {

FILE_NUMBER(FILENO_exanic);

namespace {

// Each entry is { clock, data_out, data_in }. read_mac tries them in this order and keeps the
// first on which the EEPROM answers.
constexpr exanic_i2c_lines LINE_SETS[] = { { 7, 4, 12 }, { 7, 5, 13 } };
// A poll takes at most one lap of the receive region.
constexpr uint32_t CHUNKS_PER_POLL = EXANIC_CHUNKS;

exanic_port_state* port_of(net_device* netdev) { return static_cast<exanic_port_state*>(netdev->priv); }

uint32_t reg(const exanic_adapter* a, uint32_t offset) { return readl(a->regs + offset); }
void set_reg(exanic_adapter* a, uint32_t offset, uint32_t value) { writel(value, a->regs + offset); }
uint32_t port_reg(const exanic_port_state* p, uint32_t offset) { return readl(p->regs + offset); }
void set_port_reg(exanic_port_state* p, uint32_t offset, uint32_t value) { writel(value, p->regs + offset); }

// High word first; a 32-bit address says so in bit 0 of the low word.
void write_base(volatile uint8_t* regs, uint32_t high_offset, uint32_t low_offset, uint64_t address) {
	// Example: 0x12345000 has a high word of 0, so the low register gets 0x12345001. Both regions
	// passed here are allocated with 4096-byte alignment, so bit 0 is free to carry the flag.
	uint32_t high = static_cast<uint32_t>(address >> 32), low = static_cast<uint32_t>(address);
	writel(high, regs + high_offset);
	writel(high ? low : low | EXANIC_ADDRESS_32, regs + low_offset);
}

// The basher is embedded by value in the adapter's i2c member, so the adapter is found by offset
// alone.
exanic_adapter* adapter_of(bitbash_device* basher) { return container_of(basher, exanic_adapter, i2c.basher); }

uint32_t line_bit(const exanic_adapter* a, unsigned int line) {
	return 1u << (line == I2C_BIT_SCL ? a->lines.clock : a->lines.data_out);
}

// A one pulls the line low.
void line_write(bitbash_device* basher, unsigned int line, uint32_t value) {
	exanic_adapter* a = adapter_of(basher);
	uint32_t bit = line_bit(a, line), v = reg(a, EXANIC_I2C);
	set_reg(a, EXANIC_I2C, value ? v & ~bit : v | bit);
}

int line_read(bitbash_device* basher, unsigned int line) {
	exanic_adapter* a = adapter_of(basher);
	// Only the data line has an input bit; a read of any other line gives 0.
	if (line != I2C_BIT_SDA)
		return 0;
	return (reg(a, EXANIC_I2C) >> a->lines.data_in) & 1;
}

constinit const bitbash_operations exanic_lines = { nullptr, nullptr, line_write, line_read };

// Covers all eight port blocks, whether or not a port exists there, and clears every host base
// address set by this driver. release_adapter relies on this before it frees the feedback area.
void reset(exanic_adapter* a) {
	for (unsigned int i = 0; i < EXANIC_MAX_PORTS; i++) {
		uint32_t base = EXANIC_PORT_BASE + EXANIC_PORT_STRIDE * i;
		set_reg(a, base + EXANIC_PORT_ENABLE, 0);
		set_reg(a, base + EXANIC_PORT_34, 0);
		set_reg(a, base + EXANIC_PORT_RX_HI, 0);
		set_reg(a, base + EXANIC_PORT_RX_LO, 0);
	}
	set_reg(a, EXANIC_FEEDBACK_HI, 0);
	set_reg(a, EXANIC_FEEDBACK_LO, 0);
}

void check_link(net_device* netdev, exanic_port_state* p) {
	uint32_t status = port_reg(p, EXANIC_PORT_STATUS);
	// The whole status word is compared, so a change in any bit reports the link again, not just a
	// change in the link bit.
	if (status == p->last_status)
		return;
	p->last_status = status;
	if (status & EXANIC_STATUS_LINK)
		net_device_link_error(netdev, 0);
	else
		net_device_link_down(netdev);
}

// The next supported speed below the current one, from the top again
// after the lowest.
unsigned int next_speed_bit(uint32_t speeds, unsigned int current) {
	for (unsigned int bit = current; bit-- > EXANIC_SPEED_FIRST_BIT;) {
		if (speeds & (1u << bit))
			return bit;
	}
	for (unsigned int bit = 32; bit-- > EXANIC_SPEED_FIRST_BIT;) {
		if (speeds & (1u << bit))
			return bit;
	}
	return 0;
}

// Runs for as long as the port is open: it rearms itself first, reports link changes, and while
// the link is down tries one further speed per tick period. Once the link is up the speed is left
// alone.
void status_expired(retry_timer* timer, int) {
	exanic_port_state* p = container_of(timer, exanic_port_state, timer);
	retry_timer_start_fixed(&p->timer, EXANIC_STATUS_TICKS);
	check_link(p->netdev, p);
	if (netdev_link_ok(p->netdev) || !p->speeds)
		return;
	// A speed_bit of 0 means nothing has been tried since the open, so the search starts above bit
	// 31 and finds the highest supported speed. speeds is non-zero and masked to bits 24-28 here,
	// so a bit is always found.
	p->speed_bit = next_speed_bit(p->speeds, p->speed_bit ? p->speed_bit : 32);
	set_port_reg(p, EXANIC_PORT_SPEED, exanic_speed_of(p->speed_bit));
}

int exanic_open(net_device* netdev) {
	exanic_port_state* p = port_of(netdev);
	for (unsigned int slot = 0; slot < p->tx_count; slot++) {
		volatile uint8_t* s = p->tx_region + slot * EXANIC_TX_SLOT;
		// Tells the adapter which feedback word to write when this slot has been sent. The slot
		// headers set here stay as they are; exanic_transmit rewrites only the words at 0 and 4
		// and the frame.
		writew(p->tx_feedback_slot, s + 2);
		writeb(1, s + 6);
		writeb(0, s + 7);
		writew(0, s + 8);
	}
	// Fills every chunk's generation byte with 0xff, which is generation 0 minus 1. With
	// rx_consumer at 0, receive then takes each chunk as not yet written during the first lap.
	memset(p->rx_region, 0xff, EXANIC_RX_REGION);
	*const_cast<volatile uint16_t*>(p->feedback) = 0;
	// The counters must restart together with the feedback word zeroed above, or
	// complete_transmits would see a difference that matches no frame sent.
	p->tx_producer = p->tx_consumer = 0;
	p->rx_consumer = 0;
	write_base(p->regs, EXANIC_PORT_RX_HI, EXANIC_PORT_RX_LO, dma_address(&p->rx_map, p->rx_region));
	set_port_reg(p, EXANIC_PORT_RX_ENABLE, 1);
	set_port_reg(p, EXANIC_PORT_SPEED, p->default_speed);
	p->speed_bit = 0;
	// So that the first check reports the link either way: the state
	// kept from before may be stale.
	p->last_status = ~uint32_t{0};
	// The slots, the cleared receive region and the base address must be in place before the port
	// is enabled and may start writing.
	wmb();
	set_port_reg(p, EXANIC_PORT_ENABLE, 1);
	retry_timer_start_fixed(&p->timer, EXANIC_STATUS_TICKS);
	return 0;
}

void exanic_close(net_device* netdev) {
	exanic_port_state* p = port_of(netdev);
	// Stopped first, so that no expiry changes the speed or reports the link while the port is
	// being shut down.
	retry_timer_stop(&p->timer);
	set_port_reg(p, EXANIC_PORT_ENABLE, 0);
	wmb();
	set_port_reg(p, EXANIC_PORT_RX_HI, 0);
	set_port_reg(p, EXANIC_PORT_RX_LO, 0);
	// A frame may be half assembled, with its last chunk still to come. It is handed back as
	// cancelled, and the pointer is cleared so that the next open starts with a fresh buffer.
	if (p->rx_frame)
		net_device_receive_failed(netdev, p->rx_frame, ERR(ECANCELED));
	p->rx_frame = nullptr;
}

int exanic_transmit(net_device* netdev, io_buffer* iobuf) {
	exanic_port_state* p = port_of(netdev);
	size_t length = io_buffer_length(iobuf);
	if (length > EXANIC_MAX_TX_FRAME)
		return ERR(ENOTSUP);
	// The counters run freely and wrap at 65536. The cast undoes integer promotion: producer 2 and
	// consumer 65535 give 3 in flight, not a negative number.
	if (static_cast<uint16_t>(p->tx_producer - p->tx_consumer) >= p->tx_count)
		return ERR(ENOBUFS);
	unsigned int slot = p->tx_producer & (p->tx_count - 1);
	p->tx_producer++;
	volatile uint8_t* s = p->tx_region + slot * EXANIC_TX_SLOT;
	// The value written is the producer after the increment. The feedback word is compared with
	// the same count, so a feedback value equal to tx_producer means that everything has been
	// sent.
	writew(p->tx_producer, s);
	writew(static_cast<uint16_t>(length + 2), s + 4);
	const auto* data = static_cast<const uint8_t*>(iobuf->data);
	size_t i = 0;
	// The frame starts at byte 10: 16-bit stores keep every access aligned.
	for (; i + 2 <= length; i += 2)
		writew(static_cast<uint16_t>(data[i] | data[i + 1] << 8), s + EXANIC_TX_HEADER + i);
	if (i < length)
		writeb(data[i], s + EXANIC_TX_HEADER + i);
	// The whole slot must be written before the doorbell tells the adapter to send it.
	wmb();
	// The doorbell takes an offset from the start of the adapter's transmit region, not from this
	// port's part of it, hence the added tx_offset.
	set_port_reg(p, EXANIC_PORT_TX_DOORBELL, static_cast<uint32_t>(slot * EXANIC_TX_SLOT + p->tx_offset));
	return 0;
}

void complete_transmits(net_device* netdev, exanic_port_state* p) {
	// Read once into a local, since the adapter may change the word at any time and the check and
	// the loop must use the same value. With consumer 7 and producer 10, a value of 9 completes
	// two frames; 12 would be 5 ahead with 3 in flight and is dropped, leaving the consumer as it
	// was.
	uint16_t done = *p->feedback;
	uint16_t in_flight = static_cast<uint16_t>(p->tx_producer - p->tx_consumer);
	// The adapter cannot have sent more than it was given.
	if (static_cast<uint16_t>(done - p->tx_consumer) > in_flight) {
		p->bad_feedback++;
		return;
	}
	while (p->tx_consumer != done) {
		net_device_transmit_complete_next(netdev, 0);
		p->tx_consumer++;
	}
}

uint32_t chunk_descriptor(const exanic_port_state* p, uint32_t chunk) {
	// The descriptor is the last four bytes of the 128-byte chunk: generation in bits 31-24,
	// length in bits 15-8, status in bits 3-0. The volatile read makes each call fetch it again,
	// which the second check in receive depends on.
	return *reinterpret_cast<const volatile uint32_t*>(p->rx_region + chunk * EXANIC_CHUNK + 124);
}

// Takes the buffer out of the port state and passes it on exactly once, as received or as failed.
// An error noted earlier in the frame wins over the status of the last chunk.
void end_frame(net_device* netdev, exanic_port_state* p, uint32_t status) {
	io_buffer* iobuf = p->rx_frame;
	p->rx_frame = nullptr;
	if (status && !p->rx_status)
		p->rx_status = ERR(EIO, status);
	if (!p->rx_status && io_buffer_length(iobuf) < ETH_HLEN + 4) {
		p->runt++;
		p->rx_status = ERR(EINVAL);
	}
	if (p->rx_status) {
		net_device_receive_failed(netdev, iobuf, p->rx_status);
		return;
	}
	// The last four bytes are the FCS, which the network stack does not get. The length check
	// above ensures that they are there and that a full Ethernet header remains.
	io_buffer_unput(iobuf, 4);
	net_device_receive(netdev, iobuf);
}

// Takes chunks in order and appends their data to rx_frame, which stays in the port state between
// polls when a frame is not yet complete. After an error the remaining chunks are still consumed,
// so that the next frame starts at a chunk boundary.
void receive(net_device* netdev, exanic_port_state* p) {
	for (uint32_t n = 0; n < CHUNKS_PER_POLL; n++) {
		uint32_t chunk = p->rx_consumer & (EXANIC_CHUNKS - 1);
		// There are 16384 (2^14) chunks, so the bits above the chunk index count laps. rx_consumer
		// 16385 is chunk 1 of generation 1.
		uint8_t generation = static_cast<uint8_t>(p->rx_consumer >> 14);
		uint32_t desc = chunk_descriptor(p, chunk);
		// A chunk still carrying the previous lap's generation has not been written yet. Any other
		// value goes on, and one that is not the current generation is caught by the check after
		// the copy.
		if (static_cast<uint8_t>(desc >> 24) == static_cast<uint8_t>(generation - 1))
			return;
		if (!p->rx_frame) {
			p->rx_frame = io_buffer_alloc(EXANIC_RX_BUFFER);
			// Without a buffer the chunk is not consumed, so the next poll tries it again.
			if (!p->rx_frame)
				return;
			p->rx_status = 0;
		}
		// The data must not be read before the descriptor that says it has arrived.
		rmb();
		size_t length = (desc >> 8) & 0xff;
		// Only the last chunk of a frame gives a length; 0 means a full 120 bytes with more to
		// follow. A 300-byte frame comes as 0, 0 and 60.
		bool last = length != 0;
		if (!length)
			length = EXANIC_CHUNK_DATA;
		if (length > EXANIC_CHUNK_DATA) {
			// More than a chunk holds: the frame is lost.
			p->bad_chunk++;
			if (!p->rx_status)
				p->rx_status = ERR(EPROTO);
		} else if (io_buffer_length(p->rx_frame) + length <= EXANIC_RX_BUFFER) {
			memcpy(io_buffer_put(p->rx_frame, length), p->rx_region + chunk * EXANIC_CHUNK, length);
		} else if (!p->rx_status) {
			p->rx_status = ERR(ERANGE);
		}
		// The copy must be finished before the generation is read again. If the adapter has lapped
		// the driver and rewritten the chunk meanwhile, the generation differs and the copied
		// bytes can't be relied on.
		rmb();
		if (static_cast<uint8_t>(chunk_descriptor(p, chunk) >> 24) != generation) {
			// The chunk's last mark is not acted on either, so the frame stays open with its error
			// and fails at the next chunk that ends a frame.
			p->rx_status = ERR(ENOBUFS);
		} else if (last) {
			end_frame(netdev, p, desc & 0xf);
		}
		p->rx_consumer++;
	}
}

void exanic_poll(net_device* netdev) {
	exanic_port_state* p = port_of(netdev);
	complete_transmits(netdev, p);
	receive(netdev, p);
}

constinit const net_device_operations exanic_operations = {
	exanic_open, exanic_close, exanic_transmit, exanic_poll, nullptr,
};

// Also used for a port only partly set up, so the receive region may be null. The port state lives
// in the network device's private area and may go with the last reference, so netdev_put comes
// last.
void release_port(exanic_port_state* p) {
	net_device* netdev = p->netdev;
	if (p->rx_region)
		dma_buffer_free(&p->rx_map, p->rx_region, EXANIC_RX_REGION);
	p->rx_region = nullptr;
	netdev_init(netdev, &null_net_device_operations);
	netdev_put(netdev);
}

void remove_port(exanic_adapter* a, unsigned int index) {
	exanic_port_state* p = a->ports[index];
	if (!p)
		return;
	// The slot is cleared first, so the adapter no longer points to a port that is being released.
	a->ports[index] = nullptr;
	net_device_unregister(p->netdev);
	release_port(p);
}

// Slots lie inside the mapped region and their count is a power of two,
// so that the producer's low bits never name a slot still in flight.
uint16_t slot_count(const exanic_adapter* a, uint32_t offset, uint32_t size) {
	// Also keeps the subtraction below from wrapping when the offset lies beyond the region.
	if (offset >= a->tx_region_length)
		return 0;
	size_t usable = size;
	if (usable > EXANIC_TX_REGION_MAX)
		usable = EXANIC_TX_REGION_MAX;
	if (usable > a->tx_region_length - offset)
		usable = a->tx_region_length - offset;
	size_t count = usable / EXANIC_TX_SLOT;
	// Clears the lowest set bit until one is left, rounding down to a power of two: 50 slots
	// become 48, then 32. A count of 0 stays 0 and makes add_port skip the port.
	while (count & (count - 1))
		count &= count - 1;
	return static_cast<uint16_t>(count);
}

int add_port(pci_device* pci, exanic_adapter* a, unsigned int index) {
	volatile uint8_t* regs = a->regs + EXANIC_PORT_BASE + EXANIC_PORT_STRIDE * index;
	uint32_t offset = readl(regs + EXANIC_PORT_TX_OFFSET);
	uint16_t count = slot_count(a, offset, readl(regs + EXANIC_PORT_TX_SIZE));
	if (!count)
		return 0;
	net_device* netdev = ethernet_device_alloc(sizeof(exanic_port_state));
	if (!netdev)
		return ERR(ENOMEM, 1);
	netdev_init(netdev, &exanic_operations);
	netdev->dev = &pci->dev;
	exanic_port_state* p = port_of(netdev);
	p->netdev = netdev;
	p->adapter = a;
	p->index = index;
	p->regs = regs;
	p->tx_offset = offset;
	p->tx_region = a->tx_region + offset;
	p->tx_count = count;
	// Counted in 16-bit words: 64 words are the 128 bytes per port used for the feedback pointer
	// below. Both must change together.
	p->tx_feedback_slot = static_cast<uint16_t>(index * 64);
	p->feedback = reinterpret_cast<const volatile uint16_t*>(a->feedback + index * 128);
	p->default_speed = readl(regs + EXANIC_PORT_SPEED);
	p->speeds = a->caps & EXANIC_CAPS_SPEEDS;
	retry_timer_init(&p->timer, status_expired, &netdev->refcnt);
	p->rx_region = static_cast<uint8_t*>(dma_buffer_alloc(a->dma, &p->rx_map, EXANIC_RX_REGION, 4096));
	if (!p->rx_region) {
		release_port(p);
		return ERR(ENOMEM, 2);
	}
	memcpy(netdev->hw_addr, a->mac, ETH_ALEN);
	// Each port's address is the EEPROM address plus its index in the last byte only. The sum
	// wraps within that byte without a carry: 0xff on port 1 becomes 0x00.
	netdev->hw_addr[5] = static_cast<uint8_t>(netdev->hw_addr[5] + index);
	int rc = net_device_register(netdev);
	if (rc != 0) {
		release_port(p);
		return rc;
	}
	// Stored only after registration. The error paths above release the port themselves, so
	// release_adapter must not find it here as well.
	a->ports[index] = p;
	check_link(netdev, p);
	return 0;
}

// Serves both removal and a failed probe, so each resource is tested before it is released. The
// ports go first, then the reset makes the adapter forget its host addresses before the feedback
// area is freed, and the registers are unmapped after their last use.
void release_adapter(pci_device* pci, exanic_adapter* a) {
	for (unsigned int i = EXANIC_MAX_PORTS; i-- > 0;)
		remove_port(a, i);
	if (a->regs)
		reset(a);
	if (a->feedback)
		dma_buffer_free(&a->feedback_map, a->feedback, EXANIC_FEEDBACK_SIZE);
	if (a->tx_region)
		pci_platform_iounmap(const_cast<uint8_t*>(a->tx_region));
	if (a->regs)
		pci_platform_iounmap(const_cast<uint8_t*>(a->regs));
	pci_set_drvdata(pci, nullptr);
	free(a);
}

int read_mac(exanic_adapter* a) {
	a->eeprom = { 0x50, 1, 1 };
	for (const exanic_i2c_lines& lines : LINE_SETS) {
		a->lines = lines;
		if (i2c_bitbash_setup(&a->i2c, &exanic_lines) != 0)
			continue;
		// A write of no data only tests whether the EEPROM acknowledges on these lines. Once it
		// does, the result of the read is final and the other line set is not tried.
		if (a->i2c.i2c.write(&a->i2c.i2c, &a->eeprom, 0, nullptr, 0) != 0)
			continue;
		return a->i2c.i2c.read(&a->i2c.i2c, &a->eeprom, 0, a->mac, sizeof(a->mac));
	}
	return ERR(ENODEV, 2);
}

} // namespace

uint32_t exanic_speed_of(unsigned int bit) {
	switch (bit) {
	case 24:
		return 100;
	case 25:
		return 1000;
	case 26:
		return 10000;
	case 27:
		return 40000;
	case 28:
		return 100000;
	default:
		return 0;
	}
}

int exanic_probe(pci_device* pci) {
	// Must be zeroed: release_adapter tells what has been set up by the pointers that are not
	// null.
	auto* a = static_cast<exanic_adapter*>(malloc_zeroed(sizeof(exanic_adapter)));
	if (!a)
		return ERR(ENOMEM, 3);
	pci_set_drvdata(pci, a);
	a->dma = &pci->dma;
	pci_enable_device(pci);
	int rc;
	a->regs = pci->membase ? static_cast<volatile uint8_t*>(pci_platform_ioremap(pci, pci->membase, EXANIC_REGS_SIZE))
			       : nullptr;
	if (!a->regs) {
		rc = ERR(ENODEV, 1);
		goto err;
	}
	reset(a);
	a->caps = reg(a, EXANIC_CAPS);
	set_reg(a, EXANIC_REG_138, 0xf0);
	rc = read_mac(a);
	if (rc != 0)
		goto err;
	{
		// The enclosing braces end the scope of these variables before the err label; C++ does not
		// allow a goto to jump past their initialisation into their scope.
		uint64_t base = pci_bar_base(pci, PCI_BASE_ADDRESS(2));
		size_t length = pci_bar_length(pci, PCI_BASE_ADDRESS(2));
		a->tx_region = base && length ? static_cast<volatile uint8_t*>(pci_platform_ioremap(pci, base, length))
					      : nullptr;
		if (!a->tx_region) {
			rc = ERR(ENODEV, 3);
			goto err;
		}
		a->tx_region_length = length;
	}
	// The feedback area must exist before the ports are added, since add_port keeps pointers into
	// it.
	a->feedback = static_cast<uint8_t*>(dma_buffer_alloc(a->dma, &a->feedback_map, EXANIC_FEEDBACK_SIZE, 4096));
	if (!a->feedback) {
		rc = ERR(ENOMEM, 4);
		goto err;
	}
	memset(a->feedback, 0, EXANIC_FEEDBACK_SIZE);
	write_base(a->regs, EXANIC_FEEDBACK_HI, EXANIC_FEEDBACK_LO, dma_address(&a->feedback_map, a->feedback));
	for (unsigned int i = 0; i < EXANIC_MAX_PORTS; i++) {
		uint32_t base = EXANIC_PORT_BASE + EXANIC_PORT_STRIDE * i;
		if (reg(a, base + EXANIC_PORT_STATUS) & EXANIC_STATUS_ABSENT)
			continue;
		if (!reg(a, base + EXANIC_PORT_TX_SIZE))
			continue;
		// A port without a usable slot also returns 0 and is skipped, whereas a real failure
		// undoes the ports already added.
		rc = add_port(pci, a, i);
		if (rc != 0)
			goto err;
	}
	return 0;
err:
	release_adapter(pci, a);
	return rc;
}

void exanic_remove(pci_device* pci) { release_adapter(pci, static_cast<exanic_adapter*>(pci_get_drvdata(pci))); }

namespace {

constinit const pci_device_id exanic_ids[] = {
	PCI_ROM(0x10ee, 0x2b00, "exanic-old", "ExaNIC (old)", 0),
	PCI_ROM(0x1ce4, 0x0001, "exanic-x4", "ExaNIC X4", 0),
	PCI_ROM(0x1ce4, 0x0002, "exanic-x2", "ExaNIC X2", 0),
	PCI_ROM(0x1ce4, 0x0003, "exanic-x10", "ExaNIC X10", 0),
	PCI_ROM(0x1ce4, 0x0004, "exanic-x10gm", "ExaNIC X10 GM", 0),
	PCI_ROM(0x1ce4, 0x0005, "exanic-x40", "ExaNIC X40", 0),
	PCI_ROM(0x1ce4, 0x0006, "exanic-x10hpt", "ExaNIC X10 HPT", 0),
	PCI_ROM(0x1ce4, 0x0007, "exanic-x40g", "ExaNIC X40 G", 0),
};

} // namespace

TABLE_ENTRY(pci_drivers, PCI_DRIVER_KEY_NORMAL) pci_driver exanic_driver = {
	exanic_ids, sizeof(exanic_ids) / sizeof(exanic_ids[0]), 0, 0, exanic_probe, exanic_remove,
};

} // namespace nimb
