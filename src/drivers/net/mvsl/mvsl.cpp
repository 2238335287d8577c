// The status-list adapters (see mvsl.h): board reset and set-up, the
// per-port network devices, the lists, transmit, receive and the poll.
//
// List elements carry 32-bit bus addresses (the transmit list starts with
// an element setting the high half to 0), so the DMA mask is 32 bits and
// a list or buffer reaching 4 GiB is refused (ERANGE).  The lists come
// from dma_buffer_alloc, receive buffers are mapped one by one and the
// core maps the frames sent (the port's network device has the DMA
// device).  What the chip writes back is checked before anything is
// taken: a status element naming a port without lists, or a receive for
// which the chip holds no buffer, is skipped (`status_stray`); a transmit
// index outside the list or past what was handed over takes nothing
// (`tx_bad_index`); a received length outside a header and the buffer is
// dropped (`rx_bad_length`).  Close confirms the receive side drained
// before its memory goes; otherwise the lists and buffers stay and later
// opens answer EBUSY until a stop is confirmed.
#include "drivers/net/mvsl/mvsl.h"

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

// Drives one- or two-port Ethernet adapters through three kinds of ring: a transmit and a receive
// list for each open port, and one status list that both ports share. Probe resets the chip, sets
// up the status list and registers the ports; opening a port builds its two lists and hands the
// chip its receive buffers. Sending writes an element and moves a put index, and results come back
// only when polling walks the status list, so a poll on either port completes work for both. A
// port's list pointers double as its state: they are null while it is closed and remain set after
// a close that could not confirm the receive side empty. Removal unregisters the ports, puts the
// chip in reset and only then frees memory.
FILE_NUMBER(FILENO_mvsl);

namespace {

constexpr uint64_t FOUR_GIB = uint64_t{1} << 32;
constexpr size_t LIST_BYTES = MVSL_LIST * sizeof(mvsl_element);
constexpr size_t STATUS_BYTES = MVSL_STATUS * sizeof(mvsl_element);
constexpr size_t LIST_ALIGN = 4096;
constexpr unsigned int DRAIN_TRIES = 65535;
constexpr uint32_t MAC_IRQ_MASK_REGS[] = { 0x34, 0x38, 0x3c, 0x40 };

enum : uint32_t {
	CONTROL_STATUS = 0x004,
	LED = 0x005,
	POWER_CONTROL = 0x007,
	IRQ_MASK = 0x00c,
	HW_ERROR_SOURCE = 0x010,
	HW_ERROR_MASK = 0x014,
	IRQ_STATUS = 0x024,
	IRQ_STATUS_END = 0x028,
	MAC_ADDRESS = 0x100,
	PMD_TYPE = 0x119,
	CHIP_REV = 0x11a,
	CHIP_ID = 0x11b,
	RAM_SIZE = 0x11c,
	CONFIG_11D = 0x11d,
	CONFIG_11E = 0x11e,
	TIMER_CONTROL = 0x138,
	GPIO = 0x15c,
	RAM_TIMEOUTS = 0x190,
	RAM_INTERFACE = 0x1a0,
	TX_ARB_INTERVAL = 0x200,
	TX_ARB_LIMIT = 0x208,
	TX_ARB_CONTROL = 0x210,
	STATUS_CONTROL = 0xe80,
	STATUS_LAST = 0xe84,
	STATUS_ADDRESS_LOW = 0xe88,
	STATUS_ADDRESS_HIGH = 0xe8c,
	STATUS_PUT = 0xe9c,
	CONFIG_PCI_STATUS = 0x1c06,
	CONFIG_AER = 0x1d04,
	// Queue registers, from the queue's base.
	Q_CONTROL = 0x434,
	Q_OPTION = 0x438,
	Q_WATERMARK = 0x440,
	Q_TX_OPTION = 0x442,
	L_CONTROL = 0x450,
	L_LAST = 0x454,
	L_ADDRESS_LOW = 0x458,
	L_ADDRESS_HIGH = 0x45c,
	L_GET = 0x460,
	L_PUT = 0x464,
	RAM_START = 0x800,
	RAM_END = 0x804,
	RAM_WRITE = 0x808,
	RAM_READ = 0x80c,
	RAM_CONTROL = 0x828,
	RAM_LEVEL_A = 0x846,
	RAM_LEVEL_B = 0x84a,
};

constexpr uint32_t IRQ_HW_ERROR = 0x80000000u;

// One supported chip: the id read from the chip, the feature flags probe starts from, and a factor
// by which board_setup scales three values of the status unit.
struct chip_entry {
	uint8_t id;
	uint64_t flags;
	uint32_t clock_factor;
};

constexpr chip_entry CHIPS[] = {
	{ 0xb3, MVSL_GIGABIT | MVSL_PHY_TYPE2 | MVSL_CSUM_START, 156 },
	{ 0xb4, MVSL_GIGABIT | MVSL_PHY_TYPE2 | MVSL_CSUM_START | MVSL_POWER_SETUP, 125 },
	{ 0xb5, MVSL_GIGABIT | MVSL_PHY_TYPE2 | MVSL_POWER_SETUP, 125 },
	{ 0xb6, MVSL_GIGABIT | MVSL_CSUM_START, 125 },
	{ 0xb7, MVSL_CSUM_START, 100 },
	{ 0xb8, MVSL_PHY_TYPE2 | MVSL_POWER_SETUP, 50 },
	{ 0xb9, MVSL_GIGABIT | MVSL_PHY_TYPE2 | MVSL_POWER_SETUP, 125 },
	{ 0xba, MVSL_GIGABIT | MVSL_CSUM_START | MVSL_POWER_SETUP, 125 },
};

// Gives a pointer into the constant table, so it stays valid and is not freed. An unknown id gives
// null, which probe turns into EOPNOTSUPP.
const chip_entry* chip_of(uint8_t id) {
	for (const chip_entry& c : CHIPS) {
		if (c.id == id)
			return &c;
	}
	return nullptr;
}

uint8_t r8(mvsl_adapter* a, uint32_t offset) { return readb(a->regs + offset); }
uint16_t r16(mvsl_adapter* a, uint32_t offset) { return readw(a->regs + offset); }
uint32_t r32(mvsl_adapter* a, uint32_t offset) { return readl(a->regs + offset); }
void w8(mvsl_adapter* a, uint32_t offset, uint32_t value) { writeb(static_cast<uint8_t>(value), a->regs + offset); }
void w16(mvsl_adapter* a, uint32_t offset, uint32_t value) { writew(static_cast<uint16_t>(value), a->regs + offset); }
void w32(mvsl_adapter* a, uint32_t offset, uint32_t value) { writel(value, a->regs + offset); }

bool chip(const mvsl_adapter* a, uint8_t id) { return a->chip_id == id; }
bool chip_rev(const mvsl_adapter* a, uint8_t id, uint8_t rev) { return a->chip_id == id && a->chip_rev == rev; }

// Base offsets that are added to the Q_, L_ and RAM_ registers. The put index of port 1's transmit
// list, for example, is at 0x380 + 0x464 = 0x7e4.
uint32_t rx_queue(unsigned int p) { return p ? 0x080 : 0x000; }
uint32_t tx_queue(unsigned int p) { return p ? 0x380 : 0x280; }
// Port 1 has the same bits as port 0, eight places higher: 0x1d << 8 = 0x1d00. The tests in
// mvsl_poll come in the same pairs.
uint32_t irq_bits(unsigned int p) { return p ? 0x00001d00u : 0x0000001du; }
uint32_t phy_power_bit(unsigned int p) { return p ? 0x08000000u : 0x04000000u; }

mvsl_port* port_of(net_device* netdev) { return static_cast<mvsl_port*>(netdev->priv); }

// Subtracting instead of adding keeps a huge address or length from wrapping past the test. A
// block may end exactly at the limit: 0xfffff000 with 0x1000 bytes passes, with 0x1001 it does
// not.
bool below_4gib(uint64_t address, size_t length) { return address < FOUR_GIB && FOUR_GIB - address >= length; }

bool has_pcie(mvsl_adapter* a) { return pci_capability_find(a->pci, PCI_CAP_ID_EXP) != 0; }

// Returns a zeroed list whose bus address fits 32 bits, or null. *rc is written only on failure,
// so a caller that goes on to other allocations must set it beforehand if it reads it later.
mvsl_element* list_alloc(mvsl_adapter* a, dma_mapping* map, size_t bytes, uint32_t* bus, int* rc) {
	auto* list = static_cast<mvsl_element*>(dma_buffer_alloc(a->dma, map, bytes, LIST_ALIGN));
	if (!list) {
		*rc = ERR(ENOMEM, 1);
		return nullptr;
	}
	uint64_t address = dma_address(map, list);
	if (!below_4gib(address, bytes)) {
		dma_buffer_free(map, list, bytes);
		*rc = ERR(ERANGE, 1);
		return nullptr;
	}
	// Zeroed elements carry no ownership bit, so status_pass stops at a slot the chip has not yet
	// filled.
	memset(list, 0, bytes);
	*bus = static_cast<uint32_t>(address);
	return list;
}

// Written with the opcode last, its ownership bit handing the element over.
void post(mvsl_element* element, uint32_t address, uint16_t length, uint8_t control, uint8_t opcode) {
	element->address = address;
	element->length = length;
	element->control = control;
	// The barrier makes address, length and control visible before the opcode. Without it the chip
	// could see the ownership bit and act on stale fields.
	wmb();
	reinterpret_cast<volatile uint8_t&>(element->opcode) = opcode;
}

// Returns a buffer with at least rx_size bytes below 4 GiB, or null with nothing left allocated.
// It reads rx_size and MVSL_RAM_BUFFER, so mvsl_open must have set both before the first call.
io_buffer* rx_buffer_alloc(mvsl_port* port, uint32_t* address) {
	mvsl_adapter* a = port->adapter;
	io_buffer* iobuf = io_buffer_alloc_rx(static_cast<size_t>(port->rx_size) + 2, a->dma);
	if (!iobuf)
		return nullptr;
	// Skipping two bytes puts the data after the 14-byte Ethernet header at offset 16. Adapters
	// with a RAM buffer get the unshifted start instead; the two extra bytes are allocated either
	// way.
	if (!(a->flags & MVSL_RAM_BUFFER))
		io_buffer_reserve(iobuf, 2);
	uint64_t bus = dma_address(&iobuf->map, iobuf->data);
	if (!below_4gib(bus, port->rx_size)) {
		io_buffer_free_rx(iobuf);
		return nullptr;
	}
	*address = static_cast<uint32_t>(bus);
	return iobuf;
}

// Frees what rx_info records and clears each entry, so a repeated call frees nothing twice. It
// must run before free_lists, which drops rx_info, the only record of these buffers.
void free_rx_buffers(mvsl_port* port) {
	if (!port->rx_info)
		return;
	for (unsigned int i = 0; i < MVSL_RX_BUFFERS; i++) {
		if (port->rx_info[i].iobuf)
			io_buffer_free_rx(port->rx_info[i].iobuf);
		port->rx_info[i] = {};
	}
}

void free_lists(mvsl_port* port) {
	if (port->rx)
		dma_buffer_free(&port->rx_map, port->rx, LIST_BYTES);
	free(port->rx_info);
	if (port->tx)
		dma_buffer_free(&port->tx_map, port->tx, LIST_BYTES);
	free(port->tx_info);
	// The null pointers mark the port closed: mvsl_close and tx_complete return early without tx,
	// and live_port refuses a port without rx.
	port->rx = nullptr;
	port->rx_info = nullptr;
	port->tx = nullptr;
	port->tx_info = nullptr;
	port->rx_held = 0;
}

// The receive side stopped: its list unit reset, and every buffer and
// list given back.
void release_receive(mvsl_port* port) {
	if (port->rx)
		memset(port->rx, 0, LIST_BYTES);
	free_rx_buffers(port);
	free_lists(port);
	port->stuck = false;
}

// Whether the receive RAM buffer has drained (its two levels agree).
bool rx_drained(mvsl_adapter* a, unsigned int p) {
	uint32_t q = rx_queue(p);
	w8(a, q + RAM_CONTROL, 4);
	// Bounded, so a chip that never drains cannot hang the caller. The delay comes after each 256
	// reads, 255 times in a full run, so about 255 microseconds are added to the register reads.
	for (unsigned int i = 0; i < DRAIN_TRIES; i++) {
		if (r8(a, q + RAM_LEVEL_A) == r8(a, q + RAM_LEVEL_B))
			return true;
		if (i % 256 == 255)
			timer_delay_us(1);
	}
	return false;
}

// start and size count units of 128, and the end register takes the last position inside the
// range. With start 29 and size 19 the range is 3712 to 6143.
void ram_setup(mvsl_adapter* a, uint32_t q, uint32_t start, uint32_t size, bool receive) {
	uint32_t s = start * 128, n = size * 128;
	w8(a, q + RAM_CONTROL, 2);
	w32(a, q + RAM_START, s);
	w32(a, q + RAM_END, s + n - 1);
	w32(a, q + RAM_WRITE, s);
	w32(a, q + RAM_READ, s);
	if (receive) {
		// The four limits are fractions of the range. For n = 3712 they are 2784, 1856, 3456 and
		// 928. The caller's smallest receive share is 2 units, n = 256, so n - 256 does not go
		// below zero.
		w32(a, q + 0x818, n - n / 4);
		w32(a, q + 0x81c, n / 2);
		w32(a, q + 0x810, n - 256);
		w32(a, q + 0x814, n / 4);
	} else {
		w8(a, q + RAM_CONTROL, 0x20);
	}
	// Reading the register back forces the posted write out to the chip before the caller goes on.
	w8(a, q + RAM_CONTROL, 8);
	(void)r8(a, q + RAM_CONTROL);
}

// Resets a list unit and points it at a list of MVSL_LIST elements. The high address half is 0
// because list_alloc refuses memory beyond 32 bits, and the last-index register takes the count
// less one.
void list_setup(mvsl_adapter* a, uint32_t q, uint32_t bus) {
	w32(a, q + L_CONTROL, 1);
	w32(a, q + L_CONTROL, 2);
	w32(a, q + L_ADDRESS_HIGH, 0);
	w32(a, q + L_ADDRESS_LOW, bus);
	w16(a, q + L_LAST, MVSL_LIST - 1);
	w32(a, q + L_CONTROL, 8);
	(void)r32(a, q + L_CONTROL);
}

// Finishes frames from tx_consumer up to but not including index, reporting rc for each. Normal
// completion passes the chip's index and 0; mvsl_close passes tx_producer and ECANCELED to finish
// whatever is left.
void tx_complete(mvsl_port* port, uint32_t index, int rc) {
	if (!port->tx)
		return;
	uint32_t outstanding = (port->tx_producer - port->tx_consumer) % MVSL_LIST;
	// Distances are taken around the ring, so an index that has wrapped past the end still
	// compares correctly. With consumer 5 and producer 9, indexes 5 to 9 are accepted; 5 completes
	// nothing and 10 is refused.
	if (index >= MVSL_LIST || (index - port->tx_consumer) % MVSL_LIST > outstanding) {
		port->adapter->tx_bad_index++;
		return;
	}
	while (port->tx_consumer != index) {
		unsigned int slot = port->tx_consumer;
		io_buffer* iobuf = port->tx_info[slot];
		port->tx_info[slot] = nullptr;
		// The address element that mvsl_open puts in slot 0 has neither the end-of-frame bit nor a
		// buffer, so the first lap passes over it without reporting a frame.
		if ((port->tx[slot].control & MVSL_END_OF_FRAME) && iobuf)
			net_device_transmit_complete(port->netdev, iobuf, rc);
		port->tx_consumer = static_cast<uint16_t>((slot + 1) % MVSL_LIST);
	}
	wmb();
}

void drain_status(mvsl_adapter* a);

int mvsl_open(net_device* netdev) {
	mvsl_port* port = port_of(netdev);
	mvsl_adapter* a = port->adapter;
	unsigned int p = port->port;
	// An earlier close left the lists in place. They can go only once the RAM buffer is found
	// drained and the list unit is reset; until then the open fails and can be tried again.
	if (port->stuck) {
		if (!rx_drained(a, p))
			return ERR(EBUSY);
		w32(a, rx_queue(p) + L_CONTROL, 1);
		release_receive(port);
	}

	// What the chip reported for this port before it went down names
	// lists that are gone: taken now, while the port has none.
	drain_status(a);

	net_device_link_down(netdev);
	// Each allocation is tried only if the one before it worked, so a non-null rx_info proves that
	// the other three exist. rc stays 0 when a plain allocation failed, and ENOMEM is returned
	// then.
	int rc = 0;
	port->tx = list_alloc(a, &port->tx_map, LIST_BYTES, &port->tx_bus, &rc);
	if (port->tx)
		port->tx_info = static_cast<io_buffer**>(malloc_zeroed(MVSL_LIST * sizeof(io_buffer*)));
	if (port->tx_info)
		port->rx = list_alloc(a, &port->rx_map, LIST_BYTES, &port->rx_bus, &rc);
	if (port->rx)
		port->rx_info = static_cast<mvsl_rx_info*>(malloc_zeroed(MVSL_RX_BUFFERS * sizeof(mvsl_rx_info)));
	if (!port->rx_info) {
		free_lists(port);
		return rc ? rc : ERR(ENOMEM, 2);
	}

	// The producer starts at 1 because slot 0 already holds the address element. No put index is
	// written here; the first mvsl_transmit writes 2 and so hands over both elements at once.
	port->tx_consumer = 0;
	port->tx_producer = 1;
	post(&port->tx[0], 0, 0, 0, MVSL_OP_HIGH_ADDRESS);

	rc = mvsl_mac_init(a, p);
	if (rc != 0) {
		free_lists(port);
		return rc;
	}

	// Zero means no RAM buffer, and the flag stays clear. The flag has to be set before the
	// receive buffers are allocated below, since it decides where their data begins.
	uint32_t code = r8(a, RAM_SIZE);
	if (code) {
		a->flags |= MVSL_RAM_BUFFER;
		uint32_t size = 4 * code;
		// Receive gets half of a small RAM, otherwise 8 units plus two thirds of what exceeds 16;
		// transmit gets the rest. A code of 12 gives size 48, so r = 8 + 64 / 3 = 29 and transmit
		// gets 19.
		uint32_t r = size <= 15 ? size / 2 : 8 + (2 * (size - 16)) / 3;
		ram_setup(a, rx_queue(p), 0, r, true);
		ram_setup(a, tx_queue(p), r, size - r, false);
		w8(a, p ? 0xb28 : 0xa28, 1);
	}

	uint32_t tq = tx_queue(p);
	w32(a, tq + Q_CONTROL, 0x16);
	w32(a, tq + Q_CONTROL, 0xd28);
	w32(a, tq + Q_CONTROL, 0x80);
	w32(a, tq + Q_WATERMARK, 0x600);
	if (chip_rev(a, 0xb5, 2))
		w32(a, tq + Q_OPTION, 0x80000000u);
	if (chip_rev(a, 0xb4, 1))
		w16(a, tq + Q_TX_OPTION, 0x1a0);
	list_setup(a, tq, port->tx_bus);

	uint32_t rq = rx_queue(p);
	port->rx_next = 0;
	port->rx_put = 0;
	w32(a, rq + Q_CONTROL, 0x16);
	w32(a, rq + Q_CONTROL, 0xd28);
	w32(a, rq + Q_CONTROL, 0x80);
	w32(a, rq + Q_WATERMARK, 0x600);
	// Overrides the watermark written just before, so the order of the two writes matters.
	if (has_pcie(a))
		w32(a, rq + Q_WATERMARK, 0x80);
	if (chip(a, 0xb4) && (a->chip_rev == 2 || a->chip_rev == 3))
		w32(a, rq + Q_OPTION, 0x01000000);
	list_setup(a, rq, port->rx_bus);

	// This element takes a slot of the receive list but has no rx_info entry. List slots and
	// buffer entries therefore do not share an index, which is why rx_put and rx_next are counted
	// separately.
	if (a->flags & MVSL_CSUM_START) {
		post(&port->rx[port->rx_put], 0x000e000e, 0, 0, MVSL_OP_CSUM_START);
		port->rx_put = static_cast<uint16_t>((port->rx_put + 1) % MVSL_LIST);
		w32(a, rq + Q_CONTROL, 0x1000);
	}

	port->rx_size = MVSL_RX_SIZE;
	for (unsigned int i = 0; i < MVSL_RX_BUFFERS; i++) {
		uint32_t address;
		io_buffer* iobuf = rx_buffer_alloc(port, &address);
		if (!iobuf) {
			// Nothing was handed over yet: both list units go back to
			// reset before their memory does.
			w32(a, rq + L_CONTROL, 1);
			w32(a, tq + L_CONTROL, 1);
			memset(port->rx, 0, LIST_BYTES);
			free_rx_buffers(port);
			free_lists(port);
			return ERR(ENOMEM, 3);
		}
		port->rx_info[i] = { iobuf, address };
		post(&port->rx[port->rx_put], address, port->rx_size, 0, MVSL_OP_PACKET);
		port->rx_put = static_cast<uint16_t>((port->rx_put + 1) % MVSL_LIST);
	}

	w16(a, 0xc54 + MVSL_PORT_STRIDE * p, 0x17a);
	w32(a, MVSL_RX_MAC_FIFO + MVSL_PORT_STRIDE * p, 0x08000000);
	// The elements must be in memory before the put index tells the chip to fetch them.
	wmb();
	w16(a, rq + L_PUT, port->rx_put);
	// Counts the buffers the chip may still fill. status_pass takes one off for each receive, so a
	// surplus report finds 0 and is ignored.
	port->rx_held = MVSL_RX_BUFFERS;

	// Read, change and write back: the mask also holds the other port's bits and those set by
	// probe.
	w32(a, IRQ_MASK, r32(a, IRQ_MASK) | irq_bits(p));

	uint16_t v = mvsl_mac_read(a, p, 0x0c);
	for (uint32_t reg : MAC_IRQ_MASK_REGS)
		mvsl_mac_write(a, p, reg, 0xffff);
	mvsl_mac_write(a, p, 0x0c, static_cast<uint16_t>(v | 0x8000));
	return 0;
}

// Stops transmit first, then lets the receive side drain, then resets its units. A port without
// lists has nothing to stop. A stuck port still has them, so another close repeats the whole
// sequence and may succeed in releasing them.
void mvsl_close(net_device* netdev) {
	mvsl_port* port = port_of(netdev);
	mvsl_adapter* a = port->adapter;
	unsigned int p = port->port;
	if (!port->tx)
		return;
	uint32_t tq = tx_queue(p), rq = rx_queue(p);

	w32(a, IRQ_MASK, r32(a, IRQ_MASK) & ~irq_bits(p));
	mvsl_port_reset(a, p);
	w32(a, tq + Q_CONTROL, 0x200);
	(void)r32(a, tq + Q_CONTROL);
	w32(a, tq + RAM_CONTROL, 5);
	mvsl_mac_write(a, p, 4, static_cast<uint16_t>(mvsl_mac_read(a, p, 4) & 0xe7ff));

	w8(a, MVSL_PHY_CONTROL + MVSL_PORT_STRIDE * p, 1);
	if (!(p == 0 && chip_rev(a, 0xb3, 0) && a->netdev[1]))
		w8(a, MVSL_MAC_CONTROL + MVSL_PORT_STRIDE * p, 1);

	w8(a, TX_ARB_CONTROL + MVSL_PORT_STRIDE * p, 0x54);
	w32(a, TX_ARB_INTERVAL + MVSL_PORT_STRIDE * p, 0);
	w32(a, TX_ARB_LIMIT + MVSL_PORT_STRIDE * p, 0);

	w32(a, tq + Q_CONTROL, 0x11);
	w32(a, tq + L_CONTROL, 1);
	w32(a, tq + RAM_CONTROL, 1);

	// The result is kept until the end, where it decides whether the receive memory may be freed.
	// The receive queue and list unit are reset afterwards in either case.
	bool drained = rx_drained(a, p);

	w32(a, rq + Q_CONTROL, 0x11);
	w32(a, rq + L_CONTROL, 1);
	mb();

	w8(a, MVSL_RX_MAC_FIFO + MVSL_PORT_STRIDE * p, 1);
	w8(a, MVSL_TX_MAC_FIFO + MVSL_PORT_STRIDE * p, 1);
	w8(a, MVSL_PHY_CONTROL + MVSL_PORT_STRIDE * p, 2);
	w8(a, MVSL_MAC_CONTROL + MVSL_PORT_STRIDE * p, 2);

	if (a->flags & MVSL_PHY_TYPE2) {
		(void)mvsl_phy_write(a, p, 0x16, 2);
		(void)mvsl_phy_write(a, p, 0x10, static_cast<uint16_t>(mvsl_phy_read(a, p, 0x10) & ~8u));
		(void)mvsl_phy_write(a, p, 0x16, 0);
	}
	mvsl_mac_write(a, p, 4, 0x4f);
	if (!chip(a, 0xb6)) {
		if (chip(a, 0xb4)) {
			(void)mvsl_phy_write(a, p, 0x16, 2);
			(void)mvsl_phy_write(a, p, 0x10, static_cast<uint16_t>(mvsl_phy_read(a, p, 0x10) | 4));
			(void)mvsl_phy_write(a, p, 0x16, 0);
		}
		(void)mvsl_phy_write(a, p, 0, 0x800);
	}

	// The 2 and 1 written to this register enclose the change to the power register;
	// hardware_error encloses its own writes in the same way. Only this port's bit is set, so the
	// other port's bit is preserved.
	w8(a, MVSL_TEST_CONTROL, 2);
	w32(a, MVSL_CONFIG_PHY_POWER, r32(a, MVSL_CONFIG_PHY_POWER) | phy_power_bit(p));
	w8(a, MVSL_TEST_CONTROL, 1);
	w16(a, LED, 1);

	// Frames still queued were never confirmed sent.
	tx_complete(port, port->tx_producer, ERR(ECANCELED));
	if (drained) {
		release_receive(port);
	} else {
		// The chip may still write the receive buffers: everything stays.
		port->stuck = true;
	}
}

// Queues one frame as one list element. A refusal happens before anything is recorded, so the
// driver keeps no reference to a frame for which it returned an error.
int mvsl_transmit(net_device* netdev, io_buffer* iobuf) {
	mvsl_port* port = port_of(netdev);
	mvsl_adapter* a = port->adapter;
	// One slot is always left unused. If the ring could fill completely, producer and consumer
	// would be equal and a full ring would look empty.
	if ((port->tx_producer - port->tx_consumer) % MVSL_LIST == MVSL_LIST - 1)
		return ERR(EBUSY);
	size_t length = io_buffer_length(iobuf);
	uint64_t address = dma_address(&iobuf->map, iobuf->data);
	// The element's length field has 16 bits, so a longer frame would be truncated without this
	// test.
	if (!below_4gib(address, length) || length > 0xffff)
		return ERR(ERANGE, 2);
	unsigned int slot = port->tx_producer;
	port->tx_info[slot] = iobuf;
	post(&port->tx[slot], static_cast<uint32_t>(address), static_cast<uint16_t>(length), MVSL_END_OF_FRAME,
		MVSL_OP_PACKET);
	port->tx_producer = static_cast<uint16_t>((slot + 1) % MVSL_LIST);
	// The put index is one past the new element and may be written only after the element is in
	// memory.
	wmb();
	w16(a, tx_queue(port->port) + L_PUT, port->tx_producer);
	return 0;
}

// Handles one received frame and puts one buffer back on the list whatever the outcome. The chip
// uses buffers in the order posted, so the entry at rx_next is the oldest and, once reposted,
// becomes the newest.
void receive_step(mvsl_port* port, uint16_t length, uint32_t status) {
	mvsl_adapter* a = port->adapter;
	net_device* netdev = port->netdev;
	mvsl_rx_info* entry = &port->rx_info[port->rx_next];
	port->rx_next = static_cast<uint16_t>((port->rx_next + 1) % MVSL_RX_BUFFERS);
	// The status word carries a second copy of the length in bits 16 to 30. A status of 0x003c0100
	// with length 60 gives seen = 60, no bit of 0x187b and 0x100 set, so the frame is accepted.
	uint32_t seen = (status >> 16) & 0x7fff;

	bool good;
	// For this chip revision matching lengths are enough and the status bits are not consulted.
	if (chip_rev(a, 0xb8, 0) && length == seen) {
		good = true;
	} else if (status & 0x187b) {
		net_device_receive_failed(netdev, nullptr, (status & 1) ? ERR(EBUSY, 2) : ERR(EIO));
		good = false;
	} else if (!(status & 0x100)) {
		good = false;
	} else if (length != seen) {
		net_device_receive_failed(netdev, nullptr, ERR(EINVAL, 1));
		good = false;
	} else {
		good = true;
	}
	// The buffer holds at most what was posted, and a frame a header.
	if (good && (length < ETH_HLEN || length > port->rx_size)) {
		port->rx_bad_length++;
		net_device_receive_failed(netdev, nullptr, ERR(EINVAL, 2));
		good = false;
	}

	io_buffer* done = nullptr;
	if (good) {
		uint32_t address;
		// The replacement is obtained before the filled buffer is given up. If there is none, the
		// frame is dropped and its buffer posted again, so a memory shortage does not shrink the
		// receive ring.
		io_buffer* fresh = rx_buffer_alloc(port, &address);
		if (fresh) {
			done = entry->iobuf;
			entry->iobuf = fresh;
			entry->address = address;
			io_buffer_put(done, length);
		}
	}
	post(&port->rx[port->rx_put], entry->address, port->rx_size, 0, MVSL_OP_PACKET);
	// Only the driver's copy of the index moves here. status_pass writes it to the chip once per
	// pass, after the whole batch.
	port->rx_put = static_cast<uint16_t>((port->rx_put + 1) % MVSL_LIST);
	if (done)
		net_device_receive(netdev, done);
	else
		net_device_receive_failed(netdev, nullptr, ERR(ENOMEM, 4));
}

// Answers the error bits of one port. Only the low bits of e are tested, so the caller shifts port
// 1's bits down by 8 and may leave higher bits in place.
void port_errors(mvsl_adapter* a, unsigned int p, uint32_t e) {
	if (e & 0x20)
		w16(a, RAM_INTERFACE + 0x40 * p, 0x200);
	if (e & 0x10)
		w16(a, RAM_INTERFACE + 0x40 * p, 0x100);
	if (e & 0x08)
		w8(a, MVSL_TX_MAC_FIFO + MVSL_PORT_STRIDE * p, 0x10);
	if (e & 0x04)
		w32(a, rx_queue(p) + Q_CONTROL, 0x800);
	if (e & 0x01)
		w32(a, tx_queue(p) + Q_CONTROL, 0x800);
}

void mac_events(mvsl_adapter* a, unsigned int p) {
	uint8_t source = r8(a, MVSL_MAC_IRQ_SOURCE + MVSL_PORT_STRIDE * p);
	// For the first two sources the read itself is the response, so the value is discarded. The
	// other two are answered by a write to the FIFO concerned.
	if (source & 0x10)
		(void)mvsl_mac_read(a, p, 0x48);
	if (source & 0x20)
		(void)mvsl_mac_read(a, p, 0x44);
	if (source & 0x02)
		w8(a, MVSL_RX_MAC_FIFO + MVSL_PORT_STRIDE * p, 0x20);
	if (source & 0x08)
		w8(a, MVSL_TX_MAC_FIFO + MVSL_PORT_STRIDE * p, 0x40);
}

void hardware_error(mvsl_adapter* a) {
	uint32_t h = r32(a, HW_ERROR_SOURCE) & r32(a, HW_ERROR_MASK);
	if (h & (1u << 29))
		w8(a, 0xe18, 1);
	if (h & ((1u << 26) | (1u << 27))) {
		w8(a, MVSL_TEST_CONTROL, 2);
		// Error bits in the PCI status register are cleared by writing ones to them.
		w16(a, CONFIG_PCI_STATUS, r16(a, CONFIG_PCI_STATUS) | 0xf100);
		w8(a, MVSL_TEST_CONTROL, 1);
	}
	if (h & (1u << 25)) {
		w8(a, MVSL_TEST_CONTROL, 2);
		(void)r32(a, CONFIG_AER);
		w32(a, CONFIG_AER, 0xffffffffu);
		(void)r32(a, CONFIG_AER);
		w8(a, MVSL_TEST_CONTROL, 1);
	}
	if (h & 0x3f)
		port_errors(a, 0, h);
	if (h & 0x3f00)
		port_errors(a, 1, h >> 8);
}

// A port whose lists exist and whose receive side runs.
mvsl_port* live_port(mvsl_adapter* a, unsigned int p) {
	mvsl_port* port = mvsl_port_of(a, p);
	return port && port->rx && !port->stuck ? port : nullptr;
}

// One pass over the status list up to the chip's put index: false when it
// took nothing.
bool status_pass(mvsl_adapter* a, uint32_t put) {
	uint32_t received[MVSL_PORTS] = {};
	bool took = false;
	// Orders the caller's read of the put index before the reads of the elements it covers.
	mb();
	while (a->status_index != put) {
		mvsl_element* slot = &a->status[a->status_index];
		uint8_t opcode = reinterpret_cast<volatile uint8_t&>(slot->opcode);
		if (!(opcode & MVSL_OWN))
			break;
		// The remaining fields may be read only after the ownership bit was seen; otherwise they
		// could be older than the opcode. The element is then copied, since the slot is given up
		// before the copy is used.
		rmb();
		mvsl_element element = *slot;
		a->status_index = (a->status_index + 1) % MVSL_STATUS;
		took = true;
		// Clearing the opcode removes the ownership bit, so the next lap cannot take this old
		// element for a new one.
		reinterpret_cast<volatile uint8_t&>(slot->opcode) = 0;
		unsigned int p = element.control & 1;
		switch (opcode & 0x7f) {
		case MVSL_ST_RX: {
			mvsl_port* port = live_port(a, p);
			if (!port || port->rx_held == 0) {
				a->status_stray++;
				break;
			}
			port->rx_held--;
			received[p]++;
			receive_step(port, element.length, element.address);
			break;
		}
		case MVSL_ST_TX_INDEX: {
			// One element reports both ports. Port 0's index is the low 12 bits of the address;
			// port 1's is its top byte plus four bits of the length. Address 0x34000012 with
			// length 1 gives 0x012 and 0x134. A port with no progress repeats its old index, which
			// completes nothing.
			if (mvsl_port* port = mvsl_port_of(a, 0))
				tx_complete(port, element.address & 0xfff, 0);
			mvsl_port* port1 = mvsl_port_of(a, 1);
			if (port1)
				tx_complete(port1, ((element.address >> 24) & 0xff) | ((element.length & 0xfu) << 8), 0);
			break;
		}
		default:
			break;
		}
	}
	w32(a, STATUS_CONTROL, 0x10);
	// Buffers reposted during the pass go to the chip with one put write per port. They are added
	// to rx_held only now, so reports within a pass are checked against buffers the chip held
	// before it.
	for (unsigned int p = 0; p < MVSL_PORTS; p++) {
		if (!received[p])
			continue;
		mvsl_port* port = mvsl_port_of(a, p);
		wmb();
		w16(a, rx_queue(p) + L_PUT, port->rx_put);
		port->rx_held += received[p];
	}
	return took;
}

// A put index outside the list names nothing; a pass that takes nothing
// (the element not yet the driver's) ends the walk.
void drain_status(mvsl_adapter* a) {
	// The put index is read again after each pass, so elements that arrive meanwhile are taken in
	// the same call.
	for (;;) {
		uint32_t put = r16(a, STATUS_PUT);
		if (put >= MVSL_STATUS) {
			a->status_stray++;
			break;
		}
		if (put == a->status_index || !status_pass(a, put))
			break;
	}
}

// netdev serves only to find the adapter: errors, link events and status elements of both ports
// are handled here. Errors and events come first, then the status list.
void mvsl_poll(net_device* netdev) {
	mvsl_adapter* a = port_of(netdev)->adapter;
	uint32_t s = r32(a, IRQ_STATUS);
	if (s & 0x80000d0du) {
		if (s & IRQ_HW_ERROR)
			hardware_error(a);
		if (s & 0x08)
			mac_events(a, 0);
		if (s & 0x0800)
			mac_events(a, 1);
		// Each bit is paired with the base of its queue, in the order receive 0, receive 1,
		// transmit 0, transmit 1. The bases match rx_queue and tx_queue.
		const struct {
			uint32_t bit, queue;
		} checks[] = { { 0x04, 0x000 }, { 0x0400, 0x080 }, { 0x01, 0x280 }, { 0x0100, 0x380 } };
		for (const auto& c : checks) {
			if (s & c.bit) {
				(void)r16(a, c.queue + L_GET);
				w32(a, c.queue + Q_CONTROL, 0x400);
			}
		}
	}
	if ((s & 0x10) && mvsl_port_of(a, 0))
		mvsl_phy_events(a, 0);
	if ((s & 0x1000) && mvsl_port_of(a, 1))
		mvsl_phy_events(a, 1);

	drain_status(a);

	if (r8(a, 0xec8) == 4) {
		w8(a, 0xec8, 2);
		w8(a, 0xec8, 4);
	}
	(void)r32(a, IRQ_STATUS_END);
}

void mvsl_irq(net_device* netdev, int enable) {
	mvsl_port* port = port_of(netdev);
	mvsl_adapter* a = port->adapter;
	uint32_t mask = r32(a, IRQ_MASK);
	mask = enable ? mask | irq_bits(port->port) : mask & ~irq_bits(port->port);
	w32(a, IRQ_MASK, mask);
}

constinit const net_device_operations mvsl_operations = {
	mvsl_open, mvsl_close, mvsl_transmit, mvsl_poll, mvsl_irq,
};

// Creates the device for port p and records it in the adapter, without registering it. Probe must
// have settled the flags first, since they select the advertised modes. On failure the adapter's
// entry stays null.
net_device* create_port(mvsl_adapter* a, unsigned int p) {
	net_device* netdev = ethernet_device_alloc(sizeof(mvsl_port));
	if (!netdev)
		return nullptr;
	netdev_init(netdev, &mvsl_operations);
	netdev->dev = &a->pci->dev;
	netdev->dma = a->dma;
	mvsl_port* port = port_of(netdev);
	port->adapter = a;
	port->netdev = netdev;
	port->port = p;
	port->speed = 0xffff;
	port->autoneg = 1;
	port->duplex = 0xff;
	port->flow_mode = 3;
	port->advertised = (a->flags & MVSL_FIBRE) ? 0x470 : (a->flags & MVSL_GIGABIT) ? 0xff : 0xcf;
	a->netdev[p] = netdev;
	// The ports' addresses are 8 bytes apart, so port 1's six bytes start at 0x108.
	for (unsigned int i = 0; i < 6; i++)
		netdev->hw_addr[i] = r8(a, MAC_ADDRESS + 8 * p + i);
	return netdev;
}

// Requires that port p exists. The device gets the null operations before the reference is
// dropped, so anyone still holding it can no longer reach this driver.
void drop_port(mvsl_adapter* a, unsigned int p) {
	net_device* netdev = a->netdev[p];
	a->netdev[p] = nullptr;
	mvsl_port* port = port_of(netdev);
	// Kept at a close the chip did not confirm: the chip is in reset now.
	release_receive(port);
	netdev_init(netdev, &null_net_device_operations);
	netdev_put(netdev);
}

// Brings the shared parts and each port to a known state and starts the status unit. The status
// list must be allocated already. Probe writes 2 to the test control register beforehand, and the
// 1 written here ends that span.
void board_setup(mvsl_adapter* a, uint32_t error_mask, uint32_t clock_factor) {
	w8(a, POWER_CONTROL, 0xa6);
	w32(a, 0x120, 1);
	w8(a, CONFIG_11D, (chip(a, 0xb3) && a->chip_rev > 1) ? 0x77 : 0);

	if (a->flags & MVSL_POWER_SETUP) {
		w32(a, 0x1c80, 0);
		w32(a, 0x1c84, r32(a, 0x1c84) & 0xf000);
		w32(a, 0x1c88, r32(a, 0x1c88) & 0x18000000u);
		w32(a, 0x1c94, 0);
		w32(a, GPIO, r32(a, GPIO) | 0x2000);
		(void)r32(a, GPIO);
	}

	w8(a, MVSL_TEST_CONTROL, 1);
	for (unsigned int p = 0; p < a->ports; p++) {
		w8(a, 0xf10 + MVSL_PORT_STRIDE * p, 1);
		w8(a, 0xf10 + MVSL_PORT_STRIDE * p, 2);
		if (chip(a, 0xb5) || chip(a, 0xb9))
			w16(a, MVSL_MAC_CONTROL + MVSL_PORT_STRIDE * p, 0x2a00);
	}

	w32(a, 0x168, 1);
	w8(a, TIMER_CONTROL, 2);
	w8(a, TIMER_CONTROL, 1);
	w8(a, LED, 2);
	w32(a, 0xe08, 1);
	w8(a, 0xe18, 2);
	w8(a, 0xe18, 1);

	for (unsigned int p = 0; p < a->ports; p++)
		w8(a, TX_ARB_CONTROL + MVSL_PORT_STRIDE * p, 2);
	for (unsigned int p = 0; p < a->ports; p++) {
		w8(a, RAM_INTERFACE + 0x40 * p, 2);
		for (uint32_t i = 0; i < 12; i++)
			w8(a, RAM_TIMEOUTS + 0x40 * p + i, 0x24);
	}

	w32(a, HW_ERROR_MASK, error_mask);
	for (unsigned int p = 0; p < a->ports; p++)
		mvsl_port_reset(a, p);

	// The list is cleared and the index set to 0 before the status unit is reset and started, so
	// driver and chip both begin at the first slot with no old ownership bits.
	memset(a->status, 0, STATUS_BYTES);
	a->status_index = 0;
	w32(a, STATUS_CONTROL, 1);
	w32(a, STATUS_CONTROL, 2);
	w32(a, STATUS_ADDRESS_LOW, a->status_bus);
	w32(a, STATUS_ADDRESS_HIGH, 0);
	w16(a, STATUS_LAST, MVSL_STATUS - 1);
	w16(a, 0xe98, 10);
	w8(a, 0xeac, 0x10);
	w8(a, 0xead, chip_rev(a, 0xb3, 0) ? 4 : 0x10);
	// For a factor of 125 the three values are 125000, 2500 and 12500.
	w32(a, 0xec0, clock_factor * 1000);
	w32(a, 0xed0, clock_factor * 20);
	w32(a, 0xeb0, clock_factor * 100);
	w32(a, STATUS_CONTROL, 8);
	w8(a, 0xec8, 4);
	w8(a, 0xeb8, 4);
	w8(a, 0xed8, 4);
}

// Works on a partly built adapter because probe allocates it zeroed. The structure is freed after
// the status list and register mapping, which are found through it. Clearing the driver data makes
// a later mvsl_remove return at once.
void free_adapter(pci_device* pci, mvsl_adapter* a) {
	if (a->status)
		dma_buffer_free(&a->status_map, a->status, STATUS_BYTES);
	if (a->regs)
		pci_platform_iounmap(const_cast<uint8_t*>(a->regs));
	free(a);
	pci_set_drvdata(pci, nullptr);
}

} // namespace

// Null for a port number out of range as well as for a port that was not created, so callers can
// use one test for both.
mvsl_port* mvsl_port_of(mvsl_adapter* adapter, unsigned int port) {
	net_device* netdev = port < MVSL_PORTS ? adapter->netdev[port] : nullptr;
	return netdev ? port_of(netdev) : nullptr;
}

// Returns 0 once port 0 is registered. Failures go through err, which frees the adapter; after the
// chip has been given the status list, it is put in reset first so that it cannot write to freed
// memory.
int mvsl_probe(pci_device* pci) {
	pci_enable_device(pci);
	auto* a = static_cast<mvsl_adapter*>(malloc_zeroed(sizeof(mvsl_adapter)));
	if (!a)
		return ERR(ENOMEM, 5);
	a->pci = pci;
	a->dma = &pci->dma;
	dma_set_address_mask(a->dma, 0xffffffffull);
	int rc;
	uint64_t base = pci_bar_base(pci, PCI_BASE_ADDRESS_0);
	a->regs = base ? static_cast<volatile uint8_t*>(pci_platform_ioremap(pci, base, MVSL_REGS)) : nullptr;
	if (!a->regs) {
		rc = ERR(ENOMEM, 6);
		goto err;
	}
	a->status = list_alloc(a, &a->status_map, STATUS_BYTES, &a->status_bus, &rc);
	if (!a->status)
		goto err;

	w32(a, 0x1c80, 0);
	w8(a, CONTROL_STATUS, 0x02);

	{
		// The braces here and below limit the scope of the local variables: C++ forbids a goto
		// that jumps over an initialised variable into its scope.
		a->chip_id = r8(a, CHIP_ID);
		a->chip_rev = static_cast<uint8_t>((r8(a, CHIP_REV) >> 4) & 0x0f);
		const chip_entry* c = chip_of(a->chip_id);
		if (!c || chip_rev(a, 0xb6, 0)) {
			rc = ERR(EOPNOTSUPP);
			goto err;
		}
		a->flags = c->flags;
		a->pmd = r8(a, PMD_TYPE);
		if (a->pmd == 'L' || a->pmd == 'P' || a->pmd == 'S')
			a->flags |= MVSL_FIBRE;
		// Two ports need both low bits of one register set and bit 7 of the other clear. This is
		// read before board_setup overwrites CONFIG_11D.
		a->ports = ((r8(a, CONFIG_11E) & 3) == 3 && !(r8(a, CONFIG_11D) & 0x80)) ? 2 : 1;

		if (chip(a, 0xb5))
			w16(a, 0xe68, r16(a, 0xe68) & 0xfcfc);
		else
			w8(a, 0xe68, 8);

		w16(a, CONTROL_STATUS, 0x1000);
		w8(a, CONTROL_STATUS, 0x01);
		w8(a, CONTROL_STATUS, 0x02);
		w8(a, MVSL_TEST_CONTROL, 2);
		w16(a, CONFIG_PCI_STATUS, r16(a, CONFIG_PCI_STATUS) | 0xf100);
		w8(a, CONTROL_STATUS, 0x08);

		// Enables the error sources hardware_error answers: bits 26, 27 and 29 and six bits per
		// port. Bit 25 is added only on PCI Express, and only if it reads clear after the error
		// status was written with ones.
		uint32_t mask = 0x2c003f3f;
		if (has_pcie(a)) {
			w32(a, CONFIG_AER, 0xffffffffu);
			if (!(r32(a, HW_ERROR_SOURCE) & (1u << 25)))
				mask = 0x2e003f3f;
		}
		board_setup(a, mask, c->clock_factor);
	}

	{
		net_device* port0 = create_port(a, 0);
		if (!port0) {
			rc = ERR(ENOMEM, 7);
			w8(a, CONTROL_STATUS, 0x01);
			goto err;
		}
		rc = net_device_register(port0);
		if (rc != 0) {
			w8(a, CONTROL_STATUS, 0x01);
			drop_port(a, 0);
			goto err;
		}
	}
	w32(a, IRQ_MASK, 0xc0000000u);

	// Failure of the second port is not fatal. Its entry in the adapter is then null, the first
	// port keeps working, and later code tests the entry instead of the port count.
	if (a->ports == 2) {
		net_device* port1 = create_port(a, 1);
		if (port1 && net_device_register(port1) != 0)
			drop_port(a, 1);
	}
	pci_set_drvdata(pci, a);
	return 0;
err:
	free_adapter(pci, a);
	return rc;
}

// Devices are unregistered while the chip still runs, and their memory is released after it is in
// reset. The ports go before the adapter, because their lists were allocated through it.
void mvsl_remove(pci_device* pci) {
	auto* a = static_cast<mvsl_adapter*>(pci_get_drvdata(pci));
	if (!a)
		return;
	if (a->netdev[1])
		net_device_unregister(a->netdev[1]);
	net_device_unregister(a->netdev[0]);

	w32(a, IRQ_MASK, 0);
	// Writes the opposite of what board_setup chose: 0 where it wrote 0x77, and 0x77 where it
	// wrote 0.
	w8(a, CONFIG_11D, (chip(a, 0xb3) && a->chip_rev > 1) ? 0 : 0x77);
	if (r32(a, CONTROL_STATUS) & (1u << 16))
		w8(a, POWER_CONTROL, 0xa9);
	w16(a, LED, 1);
	// The chip held in reset reaches no memory any more.
	w8(a, CONTROL_STATUS, 0x01);
	(void)r8(a, CONTROL_STATUS);

	if (a->netdev[1])
		drop_port(a, 1);
	drop_port(a, 0);
	free_adapter(pci, a);
}

namespace {

// A match here only leads to a probe. Whether the chip is supported is decided there from its id
// register, so a new entry may also need a row in CHIPS.
constinit const pci_device_id mvsl_ids[] = {
	PCI_ROM(0x1148, 0x9000, "sk9sxx", "SysKonnect 9Sxx", 0),
	PCI_ROM(0x1148, 0x9e00, "sk9exx", "SysKonnect 9Exx", 0),
	PCI_ROM(0x1186, 0x4b00, "dge560t", "D-Link DGE-560T", 0),
	PCI_ROM(0x1186, 0x4001, "dge550sx", "D-Link DGE-550SX", 0),
	PCI_ROM(0x1186, 0x4b02, "dge560sx", "D-Link DGE-560SX", 0),
	PCI_ROM(0x1186, 0x4b03, "dge550t", "D-Link DGE-550T", 0),
	PCI_ROM(0x11ab, 0x4340, "m88e8021", "Marvell 88E8021", 0),
	PCI_ROM(0x11ab, 0x4341, "m88e8022", "Marvell 88E8022", 0),
	PCI_ROM(0x11ab, 0x4342, "m88e8061", "Marvell 88E8061", 0),
	PCI_ROM(0x11ab, 0x4343, "m88e8062", "Marvell 88E8062", 0),
	PCI_ROM(0x11ab, 0x4344, "m88e8021b", "Marvell 88E8021", 0),
	PCI_ROM(0x11ab, 0x4345, "m88e8022b", "Marvell 88E8022", 0),
	PCI_ROM(0x11ab, 0x4346, "m88e8061b", "Marvell 88E8061", 0),
	PCI_ROM(0x11ab, 0x4347, "m88e8062b", "Marvell 88E8062", 0),
	PCI_ROM(0x11ab, 0x4350, "m88e8035", "Marvell 88E8035", 0),
	PCI_ROM(0x11ab, 0x4351, "m88e8036", "Marvell 88E8036", 0),
	PCI_ROM(0x11ab, 0x4352, "m88e8038", "Marvell 88E8038", 0),
	PCI_ROM(0x11ab, 0x4353, "m88e8039", "Marvell 88E8039", 0),
	PCI_ROM(0x11ab, 0x4354, "m88e8040", "Marvell 88E8040", 0),
	PCI_ROM(0x11ab, 0x4355, "m88e8040t", "Marvell 88E8040T", 0),
	PCI_ROM(0x11ab, 0x4356, "m88ec033", "Marvell 88EC033", 0),
	PCI_ROM(0x11ab, 0x4357, "m88e8042", "Marvell 88E8042", 0),
	PCI_ROM(0x11ab, 0x435a, "m88e8048", "Marvell 88E8048", 0),
	PCI_ROM(0x11ab, 0x4360, "m88e8052", "Marvell 88E8052", 0),
	PCI_ROM(0x11ab, 0x4361, "m88e8050", "Marvell 88E8050", 0),
	PCI_ROM(0x11ab, 0x4362, "m88e8053", "Marvell 88E8053", 0),
	PCI_ROM(0x11ab, 0x4363, "m88e8055", "Marvell 88E8055", 0),
	PCI_ROM(0x11ab, 0x4364, "m88e8056", "Marvell 88E8056", 0),
	PCI_ROM(0x11ab, 0x4365, "m88e8070", "Marvell 88E8070", 0),
	PCI_ROM(0x11ab, 0x4366, "m88ec036", "Marvell 88EC036", 0),
	PCI_ROM(0x11ab, 0x4367, "m88ec032", "Marvell 88EC032", 0),
	PCI_ROM(0x11ab, 0x4368, "m88ec034", "Marvell 88EC034", 0),
	PCI_ROM(0x11ab, 0x4369, "m88ec042", "Marvell 88EC042", 0),
	PCI_ROM(0x11ab, 0x436a, "m88e8058", "Marvell 88E8058", 0),
	PCI_ROM(0x11ab, 0x436b, "m88e8071", "Marvell 88E8071", 0),
	PCI_ROM(0x11ab, 0x436c, "m88e8072", "Marvell 88E8072", 0),
	PCI_ROM(0x11ab, 0x436d, "m88e8055b", "Marvell 88E8055", 0),
	PCI_ROM(0x11ab, 0x4370, "m88e8075", "Marvell 88E8075", 0),
	PCI_ROM(0x11ab, 0x4380, "m88e8057", "Marvell 88E8057", 0),
};

} // namespace

// The entry count is computed from the array, so adding an id above needs no change here.
TABLE_ENTRY(pci_drivers, PCI_DRIVER_KEY_NORMAL) pci_driver mvsl_driver = {
	mvsl_ids, sizeof(mvsl_ids) / sizeof(mvsl_ids[0]), 0, 0, mvsl_probe, mvsl_remove,
};

} // namespace nimb
