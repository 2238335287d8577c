// The 3c90x driver (see the header).  Both descriptor lists lie in one
// coherent block below 4 GiB (the chip takes 32-bit addresses); receive
// buffers are mapped for the chip one by one, and the core maps the frames
// sent.
#include "drivers/net/el90x/el90x.h"

#include "core/errno.h"
#include "core/iobuf.h"
#include "core/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "drivers/bus/pci.h"
#include "net/ethernet.h"
#include "net/netdevice.h"

namespace nimb {

// Drives the chip by commands written to one port and by registers whose meaning depends on the
// selected window, with one ring of descriptors for sending and one for receiving. Probe resets
// the chip, reads the station address and registers the device; open builds the rings and starts
// the chip; poll completes sent frames, passes on received ones and refills the empty receive
// slots. Memory the chip can reach is released only after a reset has completed: otherwise close
// marks the device stuck, and the next open or the removal tries again.
FILE_NUMBER(FILENO_el90x);

namespace {

constexpr uint64_t FOUR_GIB = uint64_t{1} << 32;
// Counts port reads with no delay between them, so it is a bound on tries and not on a fixed time.
constexpr unsigned int COMMAND_SPINS = 100000;
constexpr unsigned int EEPROM_POLLS = 1000000;
constexpr unsigned int EEPROM_MAC_WORD = 10;
// The last of the 23 words probe reads on the older parts, so it is filled on old and new parts
// alike.
constexpr unsigned int EEPROM_CONNECTOR_WORD = 22;

el90x_private* priv_of(net_device* netdev) { return static_cast<el90x_private*>(netdev->priv); }

uint16_t port(const el90x_private* p, uint16_t reg) { return static_cast<uint16_t>(p->ioaddr + reg); }

// Compares by subtraction, so the end of the range is never computed and cannot wrap. With 1536
// bytes, address 0xfffffa00 leaves exactly 1536 and passes; 0xfffffa01 fails.
bool below_4gib(uint64_t address, size_t length) { return address < FOUR_GIB && FOUR_GIB - address >= length; }

// True once the chip says the command is done.
bool command(el90x_private* p, unsigned int cmd, unsigned int argument) {
	// The command number sits above an 11-bit argument: selecting window 3 writes 1 << 11 | 3 =
	// 0x0803. Reading the same port gives the status with the in-progress bit.
	outw(static_cast<uint16_t>(cmd << 11 | argument), port(p, EL90X_COMMAND));
	for (unsigned int i = 0; i < COMMAND_SPINS; i++) {
		if (!(inw(port(p, EL90X_COMMAND)) & EL90X_IN_PROGRESS))
			return true;
	}
	return false;
}

// Skips the command when the cached number already matches. EL90X_NO_WINDOW equals no real window,
// so storing it forces the next call to select one.
void select_window(el90x_private* p, uint8_t window) {
	if (p->window == window)
		return;
	(void)command(p, EL90X_CMD_WINDOW, window);
	p->window = window;
}

// Needs window 0 selected, since the EEPROM registers exist only there. Gives up after a million
// tries of at least a microsecond each, about a second.
bool eeprom_wait(el90x_private* p) {
	for (unsigned int i = 0; i < EEPROM_POLLS; i++) {
		if (!(inw(port(p, EL90X_W0_EEPROM_CMD)) & EL90X_EEPROM_BUSY))
			return true;
		timer_delay_us(1);
	}
	return false;
}

// Reads one 16-bit word per call and copies at most two bytes of it, low byte first. The first
// wait keeps a new command from disturbing one still running; the second makes sure the data
// register holds this word.
int eeprom_read(nvs_device* nvs, unsigned int address, void* data, size_t len) {
	el90x_private* p = container_of(nvs, el90x_private, nvs);
	select_window(p, 0);
	if (!eeprom_wait(p))
		return ERR(ETIMEDOUT, 1);
	// The word address is added to the read command: word 10 gives 0x8a, or 0x23a on the 3c556.
	outw(static_cast<uint16_t>((p->is_3c556 ? 0x230 : 0x80) + address), port(p, EL90X_W0_EEPROM_CMD));
	if (!eeprom_wait(p))
		return ERR(ETIMEDOUT, 2);
	uint16_t word = inw(port(p, EL90X_W0_EEPROM_DATA));
	uint8_t bytes[2] = { static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8) };
	memcpy(data, bytes, len < 2 ? len : 2);
	return 0;
}

int eeprom_write(nvs_device*, unsigned int, const void*, size_t) { return ERR(ENOTSUP); }

// True when the global reset completed.
bool reset(el90x_private* p) {
	// Only this result is returned, because it decides whether callers may free the rings and
	// buffers. The commands after it are issued whatever it was.
	bool done = command(p, EL90X_CMD_RESET, 4);
	// The reset selects window 0 again.
	p->window = EL90X_NO_WINDOW;
	select_window(p, 2);
	for (uint16_t reg = EL90X_W2_MASK; reg < EL90X_W2_MASK + 6; reg += 2)
		outw(0, port(p, reg));
	(void)command(p, EL90X_CMD_TX_ENABLE, 0);
	(void)command(p, EL90X_CMD_RX_ENABLE, 0);
	(void)command(p, EL90X_CMD_IND_MASK, EL90X_INTS);
	(void)command(p, EL90X_CMD_ACK, EL90X_ACK_ALL);
	return done;
}

uint32_t bus_address(const el90x_private* p, const void* address) {
	return static_cast<uint32_t>(dma_address(&p->shared_map, address));
}

// Every slot without a buffer: the poll empties a slot whatever status the
// chip left in it (a status with the error bit but not the complete bit
// would otherwise keep the slot out of the list for good).
void refill(el90x_private* p) {
	// A failed allocation, or a buffer the chip cannot address, ends the pass. The slots left
	// empty are tried again by a later call.
	for (unsigned int i = 0; i < EL90X_RING; i++) {
		el90x_desc* desc = &p->rx[i];
		if (p->rx_buf[i])
			continue;
		io_buffer* iobuf = io_buffer_alloc_rx(EL90X_RX_BUFFER, p->dma);
		if (!iobuf)
			return;
		uint64_t address = dma_address(&iobuf->map, iobuf->data);
		if (!below_4gib(address, EL90X_RX_BUFFER)) {
			io_buffer_free_rx(iobuf);
			return;
		}
		(void)command(p, EL90X_CMD_STALL, 0);
		// The receive list is stalled while the descriptor changes, so that the chip does not pick
		// up a new address with an old length.
		desc->address = static_cast<uint32_t>(address);
		desc->length = EL90X_LAST_FRAGMENT | EL90X_RX_BUFFER;
		wmb();
		// A cleared status hands the descriptor to the chip, so it is written last, with the
		// barrier keeping the address and length ahead of it.
		desc->status = 0;
		(void)command(p, EL90X_CMD_STALL, 1);
		p->rx_buf[i] = iobuf;
	}
}

// Call only once the chip has stopped using the lists, or it could write into memory that has been
// given back. Clearing the shared pointer also makes close and poll return early.
void release(el90x_private* p) {
	for (auto& iobuf : p->rx_buf) {
		if (iobuf)
			io_buffer_free_rx(iobuf);
		iobuf = nullptr;
	}
	// The core completes the frames still queued once the device closes.
	for (auto& iobuf : p->tx_buf)
		iobuf = nullptr;
	if (p->shared)
		dma_buffer_free(&p->shared_map, p->shared, sizeof(el90x_shared));
	p->shared = nullptr;
	p->tx = p->rx = nullptr;
}

bool stop(el90x_private* p) {
	bool done = reset(p);
	// Both values have command number 0, the reset command again, with arguments 3 and 10. They
	// are written without waiting, so the result returned is that of the full reset above.
	outw(0x0003, port(p, EL90X_COMMAND));
	outw(0x000a, port(p, EL90X_COMMAND));
	return done;
}

// Returns true when nothing from an earlier run is left in the chip's hands. On false the memory
// is still held, and the caller must not build new lists over it.
bool release_stuck(el90x_private* p) {
	if (!p->stuck)
		return true;
	if (!stop(p))
		return false;
	p->stuck = false;
	release(p);
	return true;
}

unsigned int connector_of(const el90x_private* p, uint16_t media) {
	if (!p->newer)
		media &= 0x7f;
	// Later tests override earlier ones, so their order is the priority. Media 0x22 starts as 8,
	// becomes 1 through bit 0x20 and ends as 8 through the 0x0a test.
	unsigned int connector = (media & 0x01) ? 6 : 8;
	if (media & 0x04)
		connector = 5;
	if (media & 0x10)
		connector = 3;
	if (media & 0x20)
		connector = 1;
	if (media & 0x40)
		connector = 6;
	if (media & 0x0a)
		connector = 8;
	// On the newer parts a high byte of 0x5a marks the EEPROM word as a valid choice that beats
	// the media bits: 0x5a06 selects connector 6.
	uint16_t word = p->eeprom[EEPROM_CONNECTOR_WORD];
	if (p->newer && (word >> 8) == 0x5a)
		connector = word & 0x0f;
	return connector;
}

// Programs the address, connector and masks first, then builds the lists, and enables the
// transmitter and receiver last, when there is a list with buffers to work on. Each failure after
// the chip has been programmed resets it again.
int el90x_open(net_device* netdev) {
	el90x_private* p = priv_of(netdev);
	if (!release_stuck(p))
		return ERR(EBUSY);
	if (p->is_3c556) {
		select_window(p, 2);
		outw(static_cast<uint16_t>(inw(port(p, EL90X_W2_RESET_OPTIONS)) | 0x4000), port(p, EL90X_W2_RESET_OPTIONS));
	}
	select_window(p, 2);
	for (unsigned int i = 0; i < ETH_ALEN; i++) {
		outb(netdev->ll_addr[i], port(p, static_cast<uint16_t>(EL90X_W2_ADDRESS + i)));
		outb(0, port(p, static_cast<uint16_t>(EL90X_W2_MASK + i)));
	}
	select_window(p, 3);
	unsigned int connector = connector_of(p, inw(port(p, EL90X_W3_MEDIA)));
	if (connector == 3)
		(void)command(p, EL90X_CMD_COAX, 0);
	select_window(p, 3);
	uint32_t config = inl(port(p, EL90X_W3_CONFIG));
	// The connector replaces bits 20 to 23 and the rest of the register is kept; connector 8
	// becomes 0x00800000.
	outl((config & ~uint32_t{0x00f00000}) | connector << 20, port(p, EL90X_W3_CONFIG));
	(void)command(p, EL90X_CMD_TX_RESET, 0);
	if (!p->newer)
		outb(1, port(p, EL90X_TX_FREE_THRESH));
	(void)command(p, EL90X_CMD_FILTER, 7);
	(void)command(p, EL90X_CMD_INT_MASK, EL90X_INTS);
	(void)command(p, EL90X_CMD_IND_MASK, EL90X_INTS);
	(void)command(p, EL90X_CMD_ACK, EL90X_ACK_ALL);

	auto* shared = static_cast<el90x_shared*>(dma_buffer_alloc(p->dma, &p->shared_map, sizeof(el90x_shared), 16));
	if (!shared) {
		(void)reset(p);
		return ERR(ENOMEM);
	}
	if (!below_4gib(dma_address(&p->shared_map, shared), sizeof(*shared))) {
		dma_buffer_free(&p->shared_map, shared, sizeof(*shared));
		(void)reset(p);
		return ERR(ERANGE);
	}
	memset(shared, 0, sizeof(*shared));
	p->shared = shared;
	p->tx = shared->tx;
	p->rx = shared->rx;
	p->tx_producer = p->tx_count = p->tx_consumer = 0;
	p->rx_index = 0;
	// The receive list is a closed circle, slot 7 pointing back to slot 0. Each slot starts marked
	// complete, so the chip leaves it alone until refill has given it a buffer.
	for (unsigned int i = 0; i < EL90X_RING; i++) {
		p->rx[i].next = bus_address(p, &p->rx[(i + 1) % EL90X_RING]);
		p->rx[i].status = EL90X_RX_COMPLETE;
	}
	refill(p);
	(void)command(p, EL90X_CMD_STALL, 0);
	outl(bus_address(p, p->rx), port(p, EL90X_UP_LIST));
	(void)command(p, EL90X_CMD_STALL, 1);
	select_window(p, 3);
	outl(0x600, port(p, EL90X_W3_MAC_CONTROL));
	(void)command(p, EL90X_CMD_TX_ENABLE, 0);
	(void)command(p, EL90X_CMD_RX_ENABLE, 0);
	return 0;
}

void el90x_close(net_device* netdev) {
	el90x_private* p = priv_of(netdev);
	if (!p->shared)
		return;
	// An incomplete reset means the chip may still write to the lists and buffers, so they stay
	// allocated under the stuck flag.
	if (stop(p))
		release(p);
	else
		p->stuck = true;
}

// On success the frame stays in tx_buf until poll completes it; on an error nothing has been
// stored and the ring is unchanged.
int el90x_transmit(net_device* netdev, io_buffer* iobuf) {
	el90x_private* p = priv_of(netdev);
	// The count is kept beside the indexes because producer and consumer are equal both when the
	// ring is empty and when it is full.
	if (p->tx_count >= EL90X_RING)
		return ERR(ENOBUFS);
	size_t length = io_buffer_length(iobuf);
	uint64_t address = dma_address(&iobuf->map, iobuf->data);
	if (!below_4gib(address, length))
		return ERR(ERANGE);
	unsigned int slot = p->tx_producer;
	el90x_desc* desc = &p->tx[slot];
	auto len = static_cast<uint32_t>(length);
	p->tx_buf[slot] = iobuf;
	desc->next = 0;
	// The older parts take the frame length in the header as well: a 60-byte frame gives 0x803c.
	desc->status = p->newer ? 0x10008000 : (len | 0x8000);
	desc->address = static_cast<uint32_t>(address);
	desc->length = len | EL90X_LAST_FRAGMENT;
	wmb();
	(void)command(p, EL90X_CMD_STALL, 2);
	// Appends to the slot before, so slot 0 is linked from slot 7. The transmit list is stalled
	// meanwhile, so the chip cannot move past the end of the list between this write and the check
	// below.
	p->tx[(slot + EL90X_RING - 1) % EL90X_RING].next = bus_address(p, desc);
	wmb();
	// Zero means the chip has run off the end of its list and must be pointed at the new frame.
	// Otherwise it gets there through the link.
	if (inl(port(p, EL90X_DOWN_LIST)) == 0)
		outl(bus_address(p, desc), port(p, EL90X_DOWN_LIST));
	(void)command(p, EL90X_CMD_STALL, 3);
	p->tx_count++;
	p->tx_producer = (p->tx_producer + 1) % EL90X_RING;
	return 0;
}

void el90x_poll(net_device* netdev) {
	el90x_private* p = priv_of(netdev);
	if (!p->shared || p->stuck)
		return;
	// The upper four bits are not interrupt causes: they include the in-progress bit.
	uint16_t status = inw(port(p, EL90X_COMMAND)) & 0x0fff;
	if (!status)
		return;
	(void)command(p, EL90X_CMD_ACK, status);
	if (status & EL90X_INT_TX)
		outb(0, port(p, EL90X_TX_STATUS));
	// The chip's list pointer shows the descriptor it is working on, and those queued before it
	// are done. With slots 6, 7 and 0 queued and the chip at slot 0, slots 6 and 7 complete; a
	// pointer of zero completes all three.
	while (p->tx_count) {
		if (inl(port(p, EL90X_DOWN_LIST)) == bus_address(p, &p->tx[p->tx_consumer]))
			break;
		io_buffer* iobuf = p->tx_buf[p->tx_consumer];
		// The slot is freed and the counters are moved before the core is told, so a transmit made
		// from the completion finds the ring in order.
		p->tx_buf[p->tx_consumer] = nullptr;
		p->tx_count--;
		p->tx_consumer = (p->tx_consumer + 1) % EL90X_RING;
		if (iobuf)
			net_device_transmit_complete(netdev, iobuf, 0);
	}
	for (unsigned int n = 0; n < EL90X_RING; n++) {
		unsigned int slot = p->rx_index;
		// Read once through volatile, since the chip writes it; the tests below all use this one
		// copy.
		uint32_t rx_status = reinterpret_cast<volatile uint32_t&>(p->rx[slot].status);
		io_buffer* iobuf = p->rx_buf[slot];
		if (!(rx_status & (EL90X_RX_COMPLETE | EL90X_RX_ERROR)) || !iobuf)
			break;
		// Keeps reads of the frame from being done ahead of the status that announced it.
		rmb();
		p->rx_buf[slot] = nullptr;
		p->rx_index = (slot + 1) % EL90X_RING;
		// The field can say up to 8191, more than the 1536-byte buffer, so it is checked before
		// the buffer is extended.
		uint32_t length = rx_status & EL90X_RX_LENGTH;
		if (rx_status & EL90X_RX_ERROR) {
			net_device_receive_failed(netdev, iobuf, ERR(EINVAL, 1));
		} else if (length < ETH_HLEN || length > EL90X_RX_BUFFER) {
			p->rx_bad_length++;
			net_device_receive_failed(netdev, iobuf, ERR(EINVAL, 2));
		} else {
			io_buffer_put(iobuf, length);
			net_device_receive(netdev, iobuf);
		}
	}
	refill(p);
}

// Switches only the interrupt mask. The indication mask set by reset and open stays, so poll still
// sees status bits while interrupts are off.
void el90x_irq(net_device* netdev, int enable) {
	el90x_private* p = priv_of(netdev);
	if (enable) {
		(void)command(p, EL90X_CMD_INT_MASK, EL90X_INTS);
		(void)command(p, EL90X_CMD_ACK, EL90X_ACK_ALL);
	} else {
		(void)command(p, EL90X_CMD_INT_MASK, 0);
	}
}

constinit const net_device_operations el90x_operations = {
	el90x_open, el90x_close, el90x_transmit, el90x_poll, el90x_irq,
};

// The null operations go in before the reference is dropped, so a holder of another reference no
// longer calls into this driver.
void el90x_release(pci_device* pci, net_device* netdev) {
	pci_set_drvdata(pci, nullptr);
	netdev_init(netdev, &null_net_device_operations);
	netdev_put(netdev);
}

} // namespace

int el90x_probe(pci_device* pci) {
	if (!pci->ioaddr)
		return ERR(EINVAL);
	net_device* netdev = ethernet_device_alloc(sizeof(el90x_private));
	if (!netdev)
		return ERR(ENOMEM);
	netdev_init(netdev, &el90x_operations);
	netdev->dev = &pci->dev;
	netdev->dma = &pci->dma;
	pci_set_drvdata(pci, netdev);
	pci_enable_device(pci);
	el90x_private* p = priv_of(netdev);
	uint16_t id = pci->device_id;
	p->is_3c556 = id == 0x6055;
	// These four ids are the older parts. They have 23 EEPROM words instead of 32, and a different
	// frame header and connector choice.
	p->newer = !(id == 0x9000 || id == 0x9001 || id == 0x9050 || id == 0x9051);
	p->window = EL90X_NO_WINDOW;
	p->ioaddr = static_cast<uint32_t>(pci->ioaddr);
	p->nvs = { 1, p->newer ? 32u : 23u, 1, eeprom_read, eeprom_write };
	p->dma = &pci->dma;
	dma_set_address_mask(p->dma, 0xffffffffull);

	(void)reset(p);
	// A part that never answers gives no address to use.
	int rc = nvs_device_read(&p->nvs, 0, p->eeprom, p->newer ? 64 : 46);
	if (rc == 0) {
		for (unsigned int i = 0; i < 3; i++) {
			// The address is stored high byte first: word 0x1234 gives the bytes 0x12, 0x34.
			uint16_t word = p->eeprom[EEPROM_MAC_WORD + i];
			netdev->hw_addr[2 * i] = static_cast<uint8_t>(word >> 8);
			netdev->hw_addr[2 * i + 1] = static_cast<uint8_t>(word);
		}
		rc = net_device_register(netdev);
	}
	if (rc != 0) {
		el90x_release(pci, netdev);
		return rc;
	}
	net_device_link_error(netdev, 0);
	return 0;
}

void el90x_remove(pci_device* pci) {
	auto* netdev = static_cast<net_device*>(pci_get_drvdata(pci));
	// The private data lives with the network device, so the reference is dropped only at the end,
	// after the last use of it.
	el90x_private* p = priv_of(netdev);
	(void)stop(p);
	net_device_unregister(netdev);
	// A chip whose reset never completed keeps its memory for good.
	if (!release_stuck(p)) {
		p->shared = nullptr;
		for (auto& iobuf : p->rx_buf)
			iobuf = nullptr;
	}
	el90x_release(pci, netdev);
}

namespace {

// Probe also chooses behaviour by device id: an id added here is treated as a newer part unless
// the tests in probe are extended too.
constinit const pci_device_id el90x_ids[] = {
	PCI_ROM(0x10b7, 0x6055, "3c556", "3Com 3c90x", 0),
	PCI_ROM(0x10b7, 0x9000, "3c905-tpo", "3Com 3c90x", 0),
	PCI_ROM(0x10b7, 0x9001, "3c905-t4", "3Com 3c90x", 0),
	PCI_ROM(0x10b7, 0x9050, "3c905-tpo100", "3Com 3c90x", 0),
	PCI_ROM(0x10b7, 0x9051, "3c905-combo", "3Com 3c90x", 0),
	PCI_ROM(0x10b7, 0x9004, "3c905b-tpo", "3Com 3c90x", 0),
	PCI_ROM(0x10b7, 0x9005, "3c905b-combo", "3Com 3c90x", 0),
	PCI_ROM(0x10b7, 0x9006, "3c905b-tpb2", "3Com 3c90x", 0),
	PCI_ROM(0x10b7, 0x900a, "3c905b-fl", "3Com 3c90x", 0),
	PCI_ROM(0x10b7, 0x9055, "3c905b-tpo100", "3Com 3c90x", 0),
	PCI_ROM(0x10b7, 0x9056, "3c905b-t4", "3Com 3c90x", 0),
	PCI_ROM(0x10b7, 0x9058, "3c905b-9058", "3Com 3c90x", 0),
	PCI_ROM(0x10b7, 0x905a, "3c905b-fx", "3Com 3c90x", 0),
	PCI_ROM(0x10b7, 0x9200, "3c905c-tpo", "3Com 3c90x", 0),
	PCI_ROM(0x10b7, 0x9202, "3c920b-emb-ati", "3Com 3c90x", 0),
	PCI_ROM(0x10b7, 0x9210, "3c920b-emb-wnm", "3Com 3c90x", 0),
	PCI_ROM(0x10b7, 0x9800, "3c980", "3Com 3c90x", 0),
	PCI_ROM(0x10b7, 0x9805, "3c9805", "3Com 3c90x", 0),
	PCI_ROM(0x10b7, 0x7646, "3csoho100-tx", "3Com 3c90x", 0),
	PCI_ROM(0x10b7, 0x4500, "3c450", "3Com 3c90x", 0),
	PCI_ROM(0x10b7, 0x1201, "3c982a", "3Com 3c90x", 0),
	PCI_ROM(0x10b7, 0x1202, "3c982b", "3Com 3c90x", 0),
};

} // namespace

TABLE_ENTRY(pci_drivers, PCI_DRIVER_KEY_NORMAL) pci_driver el90x_driver = {
	el90x_ids, sizeof(el90x_ids) / sizeof(el90x_ids[0]), 0, 0, el90x_probe, el90x_remove,
};

} // namespace nimb
