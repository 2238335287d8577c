// The myri10ge driver (see the header).  BAR 0 is mapped; the DMA block
// and the receive buffers reach the adapter through the DMA API, which
// must place them below 4 GiB (the adapter takes the low 32 bits only).
// Every offset the firmware names in BAR 0 is checked against the BAR.
#include "drivers/net/myri10ge/myri10ge.h"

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

// Runs the adapter through commands to its firmware and through memory that the adapter writes.
// Probe takes the MAC address from configuration space, maps the BAR and registers the device;
// open allocates the DMA block, and start() asks the firmware for its rings, posts receive buffers
// and brings the link side up. Transmit then writes ring entries into the BAR, while poll reads
// completions from the DMA block. Free-running producer and consumer counters tie the two together
// and are reduced to an index only on use. Memory is released after an answered reset; otherwise
// the stuck flag holds it for a later try.
FILE_NUMBER(FILENO_myri10ge);

namespace {

// These bound the busy waits: a command gets about 2 s at 1 ms a look, the valid byte about 1 ms
// at 1 us, and the EEPROM about 10 ms at 10 us.
constexpr unsigned int COMMAND_LOOKS = 2000;
constexpr unsigned int VALID_LOOKS = 1000;
constexpr unsigned int EEPROM_LOOKS = 1000;
constexpr uint32_t PENDING = 0xffffffff;
constexpr size_t STRINGS_MAX = 256;
constexpr uint16_t COMMAND_INTX_DISABLE = 1u << 10;
constexpr uint64_t FOUR_GIB = uint64_t{1} << 32;

enum : uint32_t {
	CMD_RESET = 1,
	CMD_SET_INTRQ_DMA = 3,
	CMD_SET_BIG_BUFFER = 4,
	CMD_SET_SMALL_BUFFER = 5,
	CMD_GET_SEND_OFFSET = 6,
	CMD_GET_RX_OFFSET = 7,
	CMD_GET_IRQ_ACK = 9,
	CMD_GET_IRQ_DEASSERT = 10,
	CMD_GET_SEND_RING_SIZE = 11,
	CMD_GET_RX_RING_SIZE = 12,
	CMD_SET_INTRQ_SIZE = 13,
	CMD_ETHERNET_UP = 14,
	CMD_SET_MTU = 16,
	CMD_GET_IRQ_COAL = 17,
	CMD_SET_MAC = 22,
	CMD_ENABLE_PROMISC = 24,
	CMD_DISABLE_FLOW = 26,
	CMD_SET_STATS_DMA = 31,
};

myri10ge_adapter* adapter_of(net_device* netdev) { return static_cast<myri10ge_adapter*>(netdev->priv); }

// Swaps unconditionally, which suits a little-endian host: 0x12345678 then lies in the adapter's
// memory as the bytes 12 34 56 78.
uint32_t be32(uint32_t v) { return __builtin_bswap32(v); }
uint16_t be16(uint16_t v) { return __builtin_bswap16(v); }

uint32_t dma_be32(const myri10ge_adapter* a, uint32_t offset) {
	return be32(*reinterpret_cast<const volatile uint32_t*>(a->dma_block + offset));
}
uint8_t dma_byte(const myri10ge_adapter* a, uint32_t offset) {
	return *reinterpret_cast<const volatile uint8_t*>(a->dma_block + offset);
}

// Drops the upper half of the address, so it is only right for memory that has passed below_4gib.
uint32_t low_address(const dma_mapping* map, const void* address) {
	return static_cast<uint32_t>(dma_address(map, address));
}

// Written without address + length, which could overflow. At 0xfffff000 a length of 0x1000 still
// fits, ending on the last byte below 4 GiB; 0x1001 does not.
bool below_4gib(uint64_t address, size_t length) { return address < FOUR_GIB && FOUR_GIB - address >= length; }

// BAR 0 + offset, where [offset, offset + length) lies inside the BAR.
volatile uint8_t* in_bar(const myri10ge_adapter* a, uint32_t offset, size_t length) {
	// The first test keeps the subtraction from wrapping. In a BAR of 0x1000 bytes, offset 0xff0
	// with length 16 is accepted and 0xff4 is refused.
	if (offset > a->bar_length || a->bar_length - offset < length)
		return nullptr;
	return a->bar + offset;
}

// Changes only the INTx disable bit of the PCI command register and leaves the other bits as read.
void irq_set(pci_device* pci, bool enable) {
	uint16_t command = 0;
	(void)pci_read_config_word(pci, PCI_COMMAND, &command);
	command = enable ? command & ~COMMAND_INTX_DISABLE : command | COMMAND_INTX_DISABLE;
	(void)pci_write_config_word(pci, PCI_COMMAND, command);
}

// The capability's registers.
void vs_byte(myri10ge_adapter* a, uint32_t offset, uint8_t value) {
	(void)pci_write_config_byte(a->pci, a->cap + offset, value);
}
void vs_dword(myri10ge_adapter* a, uint32_t offset, uint32_t value) {
	(void)pci_write_config_dword(a->pci, a->cap + offset, value);
}
uint32_t vs_read(myri10ge_adapter* a, uint32_t offset) {
	uint32_t value = 0;
	(void)pci_read_config_dword(a->pci, a->cap + offset, &value);
	return value;
}
uint8_t vs_read_byte(myri10ge_adapter* a, uint32_t offset) {
	uint8_t value = 0;
	(void)pci_read_config_byte(a->pci, a->cap + offset, &value);
	return value;
}

// Reads the adapter's strings through the capability registers and takes the address from the one
// that starts with "MAC=". It needs no BAR, so probe can call it before mapping. mac may be partly
// written when an error is returned.
int read_mac(myri10ge_adapter* a, uint8_t* mac) {
	vs_byte(a, MYRI10GE_VS_MODE, MYRI10GE_MODE_LOCATE);
	vs_dword(a, MYRI10GE_VS_ADDRESS, 3);
	uint32_t address = vs_read(a, MYRI10GE_VS_ADDRESS);
	uint32_t length = vs_read(a, MYRI10GE_VS_DATA);
	// Checked before the copy, since the length comes from the adapter and the strings go into a
	// fixed buffer four bytes at a time.
	if (length > STRINGS_MAX || length % 4) {
		vs_byte(a, MYRI10GE_VS_MODE, MYRI10GE_MODE_IDLE);
		return ERR(ENOTSUP, 1);
	}
	// One byte more than the strings can fill: always NUL-terminated.
	char strings[STRINGS_MAX + 1] = {};
	vs_byte(a, MYRI10GE_VS_MODE, MYRI10GE_MODE_READ);
	for (uint32_t at = 0; at + 4 <= length; at += 4, address += 4) {
		vs_byte(a, MYRI10GE_VS_ADDRESS, static_cast<uint8_t>(address));
		uint32_t word = vs_read(a, MYRI10GE_VS_DATA);
		// The first character is in the top byte: 0x4d41433d unpacks to "MAC=".
		for (unsigned int k = 0; k < 4; k++)
			strings[at + k] = static_cast<char>(word >> (24 - 8 * k));
	}
	vs_byte(a, MYRI10GE_VS_MODE, MYRI10GE_MODE_IDLE);
	bool found = false;
	// The strings follow one another, each with its NUL; an empty one ends the list.
	for (size_t pos = 0; pos < STRINGS_MAX && strings[pos];) {
		if (strncmp(&strings[pos], "MAC=", 4) == 0) {
			size_t at = pos + 4;
			for (unsigned int k = 0; k < ETH_ALEN; k++) {
				if (at + 2 > STRINGS_MAX)
					return ERR(ENOTSUP, 2);
				char* end = nullptr;
				mac[k] = static_cast<uint8_t>(strtoul(&strings[at], &end, 16));
				// strtoul stops at the separator, and the + 1 steps over it. For "MAC=00:11:..."
				// at position 0, the first byte is parsed at 4, end is 6 and the next byte starts
				// at 7.
				at = static_cast<size_t>(end - strings) + 1;
			}
			found = true;
		}
		pos += strlen(&strings[pos]) + 1;
	}
	return found ? 0 : ERR(ENOTSUP, 3);
}

myri10ge_adapter* adapter_of(nvs_device* nvs) { return container_of(nvs, myri10ge_adapter, nvs); }

// Each step writes the next address, and the data register then holds the last four bytes, newest
// in the low byte. The upper address bytes are rewritten only on a carry: going from 0x1ff to
// 0x200 also updates ADDR1. It returns 0 in every case.
int eeprom_read(nvs_device* nvs, unsigned int address, void* data, size_t length) {
	myri10ge_adapter* a = adapter_of(nvs);
	auto* out = static_cast<uint8_t*>(data);
	vs_byte(a, MYRI10GE_VS_ADDR2, static_cast<uint8_t>(address >> 16));
	vs_byte(a, MYRI10GE_VS_ADDR1, static_cast<uint8_t>(address >> 8));
	vs_byte(a, MYRI10GE_VS_ADDR0, static_cast<uint8_t>(address));
	for (size_t i = 0; i < length; i++) {
		uint32_t next = static_cast<uint32_t>(address + i + 1);
		vs_byte(a, MYRI10GE_VS_ADDR0, static_cast<uint8_t>(next));
		if (!(next & 0xff))
			vs_byte(a, MYRI10GE_VS_ADDR1, static_cast<uint8_t>(next >> 8));
		if (!(next & 0xffff))
			vs_byte(a, MYRI10GE_VS_ADDR2, static_cast<uint8_t>(next >> 16));
		if (i % 4 == 3) {
			uint32_t word = vs_read(a, MYRI10GE_VS_EEPROM);
			for (unsigned int k = 0; k < 4; k++)
				out[i - 3 + k] = static_cast<uint8_t>(word >> (24 - 8 * k));
		}
	}
	size_t tail = length % 4;
	// The last one to three bytes sit in the low end of the word. For length 6, bytes 0 to 3 were
	// stored in the loop, and here byte 5 comes from the lowest byte and byte 4 from the one
	// above.
	if (tail) {
		uint32_t word = vs_read(a, MYRI10GE_VS_EEPROM);
		for (size_t k = 0; k < tail; k++)
			out[length - 1 - k] = static_cast<uint8_t>(word >> (8 * k));
	}
	return 0;
}

// Sends data only after the EEPROM register has read 0xff. If that does not happen within the
// allowed looks, it returns ETIMEDOUT before any data byte is written.
int eeprom_write(nvs_device* nvs, unsigned int address, const void* data, size_t length) {
	myri10ge_adapter* a = adapter_of(nvs);
	vs_dword(a, MYRI10GE_VS_PREPARE, address << 8 | 0xff);
	unsigned int looks = 0;
	while (vs_read_byte(a, MYRI10GE_VS_EEPROM) != 0xff) {
		if (++looks > EEPROM_LOOKS)
			return ERR(ETIMEDOUT, 1);
		vs_byte(a, MYRI10GE_VS_ADDR0, static_cast<uint8_t>(address));
		timer_delay_us(10);
	}
	vs_byte(a, MYRI10GE_VS_MODE, MYRI10GE_MODE_WRITE);
	// The address is given once; the data bytes then follow through a single register. The
	// all-ones address and the idle mode close the write.
	vs_dword(a, MYRI10GE_VS_ADDRESS, address);
	const auto* in = static_cast<const uint8_t*>(data);
	for (size_t i = 0; i < length; i++)
		vs_byte(a, MYRI10GE_VS_DATA, in[i]);
	vs_dword(a, MYRI10GE_VS_ADDRESS, 0xffffffff);
	vs_byte(a, MYRI10GE_VS_MODE, MYRI10GE_MODE_IDLE);
	return 0;
}

// Returns the device state to that before open. Receive slots are only forgotten here, so
// free_posted must run first where buffers were posted, and the adapter must have stopped writing
// to the block.
void release_open_state(myri10ge_adapter* a) {
	if (a->dma_block)
		dma_buffer_free(&a->dma_map, a->dma_block, MYRI10GE_DMA_BLOCK);
	a->dma_block = nullptr;
	a->irq_claim = a->irq_deassert = nullptr;
	a->tx_ring = a->rx_ring = nullptr;
	a->tx_mask = a->rx_mask = 0;
	a->tx_producer = a->tx_consumer = a->rx_producer = a->rx_consumer = 0;
	for (auto& slot : a->tx_slot)
		slot = nullptr;
	for (auto& slot : a->rx_slot)
		slot = nullptr;
}

// Frees the buffers between consumer and producer and leaves the two counters equal.
void free_posted(myri10ge_adapter* a) {
	for (; a->rx_consumer != a->rx_producer; a->rx_consumer++) {
		io_buffer*& slot = a->rx_slot[a->rx_consumer % MYRI10GE_RX_SLOTS];
		if (slot)
			io_buffer_free_rx(slot);
		slot = nullptr;
	}
}

// A receive buffer the adapter can reach, its frame 2 bytes in.
int alloc_rx(myri10ge_adapter* a, io_buffer** out) {
	io_buffer* iobuf = io_buffer_alloc_rx(MYRI10GE_RX_BUFFER + MYRI10GE_RX_RESERVE, a->dma);
	if (!iobuf)
		return ERR(ENOMEM, 1);
	io_buffer_reserve(iobuf, MYRI10GE_RX_RESERVE);
	// A buffer out of the adapter's reach is freed here and *out is set only on success, so a
	// failed call leaves the caller nothing to free.
	if (!below_4gib(dma_address(&iobuf->map, iobuf->data), MYRI10GE_RX_BUFFER)) {
		io_buffer_free_rx(iobuf);
		return ERR(ENOTSUP, 4);
	}
	*out = iobuf;
	return 0;
}

// Takes over a buffer that alloc_rx has checked. The low address is stored last, behind a barrier,
// so the adapter does not see it before the zero upper half.
void post_buffer(myri10ge_adapter* a, io_buffer* iobuf) {
	uint64_t address = dma_address(&iobuf->map, iobuf->data);
	a->rx_slot[a->rx_producer % MYRI10GE_RX_SLOTS] = iobuf;
	volatile uint8_t* entry = a->rx_ring + 8 * (a->rx_producer & a->rx_mask);
	writel(0, entry);
	wmb();
	writel(be32(static_cast<uint32_t>(address)), entry + 4);
	a->rx_producer++;
}

int post(myri10ge_adapter* a) {
	io_buffer* iobuf = nullptr;
	int rc = alloc_rx(a, &iobuf);
	if (rc == 0)
		post_buffer(a, iobuf);
	return rc;
}

// For commands with one argument at most. *result is written only on success.
int command0(myri10ge_adapter* a, uint32_t command, uint32_t data0 = 0, uint32_t* result = nullptr) {
	uint32_t data[3] = { data0, 0, 0 };
	int rc = myri10ge_command(a, command, data);
	if (rc == 0 && result)
		*result = data[0];
	return rc;
}

// A ring of `entry`-byte entries whose size in bytes the firmware gives.
int ring_entries(uint32_t bytes, uint32_t entry, uint32_t* mask) {
	// The size must give a power of two, because indices are formed with & mask: 16384 bytes of
	// 16-byte entries are 1024 entries and mask 1023. Zero entries are refused as well.
	uint32_t entries = bytes / entry;
	if (!entries || (entries & (entries - 1)))
		return ERR(EPROTO, 1);
	*mask = entries - 1;
	return 0;
}

// Asks the firmware for an offset and turns it into a BAR pointer with room for length bytes. An
// offset outside the BAR sets *out to null and returns EPROTO.
int pointer(myri10ge_adapter* a, uint32_t command, size_t length, volatile uint8_t** out) {
	uint32_t offset = 0;
	int rc = command0(a, command, 0, &offset);
	if (rc != 0)
		return rc;
	*out = in_bar(a, offset, length);
	return *out ? 0 : ERR(EPROTO, 2);
}

// The order matters: the reset comes first, ring sizes are fetched before ring addresses, and
// receive buffers are posted before Ethernet goes up. It returns at the first error without
// undoing anything; myri10ge_open does that.
int start(net_device* netdev, myri10ge_adapter* a) {
	int rc;
	uint32_t size = 0;
	volatile uint8_t* coal = nullptr;
	const uint8_t* mac = netdev->ll_addr;
	uint32_t data[3];
	if ((rc = command0(a, CMD_RESET)) != 0 || (rc = command0(a, CMD_SET_INTRQ_SIZE, 0x80000080)) != 0)
		return rc;
	data[0] = low_address(&a->dma_map, a->dma_block);
	data[1] = data[2] = 0;
	if ((rc = myri10ge_command(a, CMD_SET_INTRQ_DMA, data)) != 0)
		return rc;
	// The claim register needs 8 bytes because myri10ge_poll writes two words there, at offsets 0
	// and 4.
	if ((rc = pointer(a, CMD_GET_IRQ_ACK, 8, &a->irq_claim)) != 0 ||
		(rc = pointer(a, CMD_GET_IRQ_DEASSERT, 4, &a->irq_deassert)) != 0 ||
		(rc = pointer(a, CMD_GET_IRQ_COAL, 4, &coal)) != 0)
		return rc;
	writel(0, coal);
	// Packed with the first byte on top: 00:11:22:33:44:55 gives 0x00112233 and 0x4455.
	data[0] = static_cast<uint32_t>(mac[0]) << 24 | mac[1] << 16 | mac[2] << 8 | mac[3];
	data[1] = static_cast<uint32_t>(mac[4]) << 8 | mac[5];
	data[2] = 0;
	if ((rc = myri10ge_command(a, CMD_SET_MAC, data)) != 0 || (rc = command0(a, CMD_DISABLE_FLOW)) != 0 ||
		(rc = command0(a, CMD_ENABLE_PROMISC)) != 0)
		return rc;
	if ((rc = command0(a, CMD_GET_SEND_RING_SIZE, 0, &size)) != 0 || (rc = ring_entries(size, 16, &a->tx_mask)) != 0)
		return rc;
	if ((rc = command0(a, CMD_GET_RX_RING_SIZE, 0, &size)) != 0 || (rc = ring_entries(size, 8, &a->rx_mask)) != 0)
		return rc;
	// The masks set just above give the length to check, so that the whole ring lies in the BAR: a
	// tx_mask of 1023 needs 16384 bytes.
	if ((rc = pointer(a, CMD_GET_SEND_OFFSET, 16 * (size_t{a->tx_mask} + 1), &a->tx_ring)) != 0 ||
		(rc = pointer(a, CMD_GET_RX_OFFSET, 8 * (size_t{a->rx_mask} + 1), &a->rx_ring)) != 0)
		return rc;
	if ((rc = command0(a, CMD_SET_MTU, 1514)) != 0 || (rc = command0(a, CMD_SET_SMALL_BUFFER, 1516)) != 0 ||
		(rc = command0(a, CMD_SET_BIG_BUFFER, 1516)) != 0)
		return rc;
	data[0] = low_address(&a->dma_map, a->dma_block + MYRI10GE_STATUS);
	data[1] = 0;
	data[2] = 64;
	if ((rc = myri10ge_command(a, CMD_SET_STATS_DMA, data)) != 0)
		return rc;
	// Fills all receive slots. From here on poll posts one buffer for each it takes, so the
	// producer stays MYRI10GE_RX_SLOTS ahead of the consumer.
	while (a->rx_producer < MYRI10GE_RX_SLOTS) {
		if ((rc = post(a)) != 0)
			return rc;
	}
	return command0(a, CMD_ETHERNET_UP);
}

// Only a reset the firmware answered says the adapter writes none of the
// memory it was given any more; until then that memory stays.
bool stop_and_release(myri10ge_adapter* a) {
	// The reset's answer arrives in the DMA block, so the block has to exist until this call
	// returns.
	if (command0(a, CMD_RESET) != 0) {
		a->stuck = true;
		return false;
	}
	a->stuck = false;
	free_posted(a);
	release_open_state(a);
	return true;
}

int myri10ge_open(net_device* netdev) {
	myri10ge_adapter* a = adapter_of(netdev);
	// An earlier close or failed open may have left memory the adapter could still write. The
	// reset is tried again first, and open fails with EBUSY while it goes unanswered.
	if (a->stuck && !stop_and_release(a))
		return ERR(EBUSY);
	a->command = a->bar + MYRI10GE_COMMAND_BLOCK;
	irq_set(a->pci, false);
	a->dma_block = static_cast<uint8_t*>(dma_buffer_alloc(a->dma, &a->dma_map, MYRI10GE_DMA_BLOCK, 128));
	if (!a->dma_block)
		return ERR(ENOMEM, 2);
	// Must come before start(), which hands out only the low 32 bits of addresses in this block.
	if (!below_4gib(dma_address(&a->dma_map, a->dma_block), MYRI10GE_DMA_BLOCK)) {
		release_open_state(a);
		return ERR(ENOTSUP, 5);
	}
	memset(a->dma_block, 0, MYRI10GE_DMA_BLOCK);
	int rc = start(netdev, a);
	// start() may have stopped halfway with buffers posted, so the adapter is reset before they
	// are freed. If the reset fails as well, stuck is set and the error from start() is still what
	// the caller gets.
	if (rc != 0)
		(void)stop_and_release(a);
	return rc;
}

void myri10ge_close(net_device* netdev) {
	myri10ge_adapter* a = adapter_of(netdev);
	irq_set(a->pci, false);
	(void)stop_and_release(a);
}

// Queues one frame and keeps the buffer in tx_slot until the adapter's send count passes it. With
// two frames outstanding it returns ENOBUFS; on any error the buffer is not kept.
int myri10ge_transmit(net_device* netdev, io_buffer* iobuf) {
	myri10ge_adapter* a = adapter_of(netdev);
	if (a->tx_producer - a->tx_consumer > 1)
		return ERR(ENOBUFS);
	// Short frames are brought up to the Ethernet minimum before the length is taken, so mapping
	// and ring entry both cover the padding.
	io_buffer_pad(iobuf, ETH_ZLEN);
	size_t length = io_buffer_length(iobuf);
	int rc = dma_map_region(a->dma, &iobuf->map, iobuf->data, length, DMA_TX);
	if (rc != 0)
		return rc;
	uint64_t address = dma_address(&iobuf->map, iobuf->data);
	// The mapping is undone here because the frame does not reach the ring.
	if (!below_4gib(address, length)) {
		dma_unmap_region(&iobuf->map);
		return ERR(ENOTSUP, 6);
	}
	a->tx_slot[a->tx_producer % MYRI10GE_TX_SLOTS] = iobuf;
	volatile uint8_t* entry = a->tx_ring + 16 * (a->tx_producer & a->tx_mask);
	writel(0, entry);
	writel(be32(static_cast<uint32_t>(address)), entry + 4);
	writew(0, entry + 8);
	writew(be16(static_cast<uint16_t>(length)), entry + 10);
	// The last word of the entry is stored behind a barrier, so the adapter finds address and
	// length in place when it sees that word.
	wmb();
	// The bytes 0x00, 0x01, 0x00, 0x13 in one store.
	writel(0x13000100, entry + 12);
	a->tx_producer++;
	return 0;
}

void complete_transmits(net_device* netdev, myri10ge_adapter* a) {
	uint32_t done = dma_be32(a, MYRI10GE_SEND_DONE);
	// The unsigned differences hold across counter wrap. With consumer 5 and producer 7, a count
	// of 7 completes two frames, while 4 gives 0xffffffff, more than the 2 outstanding, and is
	// counted and ignored.
	if (done - a->tx_consumer > a->tx_producer - a->tx_consumer) {
		a->bad_send_done++;
		return;
	}
	for (; a->tx_consumer != done; a->tx_consumer++) {
		io_buffer*& slot = a->tx_slot[a->tx_consumer % MYRI10GE_TX_SLOTS];
		if (slot)
			net_device_transmit_complete(netdev, slot, 0);
		slot = nullptr;
	}
}

// Handles the adapter's events first and then received frames, which are looked for even when the
// valid byte is 0. It does nothing before open, or while stuck is set.
void myri10ge_poll(net_device* netdev) {
	myri10ge_adapter* a = adapter_of(netdev);
	if (!a->dma_block || a->stuck)
		return;
	mb();
	uint8_t valid = dma_byte(a, MYRI10GE_VALID);
	if (valid) {
		writel(0, a->irq_deassert);
		wmb();
		if (valid & 1)
			writel(be32(3), a->irq_claim);
		if (valid & 2)
			complete_transmits(netdev, a);
		// The link word is looked at only when the update byte says that it changed; the value 1
		// means up.
		if (dma_byte(a, MYRI10GE_UPDATE)) {
			if (dma_be32(a, MYRI10GE_LINK) == 1)
				net_device_link_error(netdev, 0);
			else
				net_device_link_down(netdev);
		}
		unsigned int looks = 0;
		// The adapter clears the valid byte itself. The second claim word is written once it is
		// clear or the looks have run out; the latter is only counted, so that poll cannot hang.
		for (; looks < VALID_LOOKS; looks++) {
			mb();
			if (!dma_byte(a, MYRI10GE_VALID))
				break;
			timer_delay_us(1);
		}
		if (looks == VALID_LOOKS)
			a->valid_stuck++;
		writel(be32(3), a->irq_claim + 4);
	}
	while (a->rx_consumer != a->rx_producer) {
		// A nonzero length marks a finished frame. It is set back to 0 after use, so the entry
		// reads as empty until the adapter fills it again.
		volatile uint8_t* entry = a->dma_block + 4 * (a->rx_consumer % MYRI10GE_CQ_ENTRIES);
		uint16_t length = be16(*reinterpret_cast<volatile uint16_t*>(entry + 2));
		if (!length)
			break;
		// The replacement first: without one the frame waits.
		io_buffer* replacement = nullptr;
		// On failure the loop ends with the length still set and the consumer unmoved, so the next
		// poll finds the same frame.
		if (alloc_rx(a, &replacement) != 0)
			break;
		// Keeps the reads of the frame behind the read of the length that announced it.
		rmb();
		io_buffer*& slot = a->rx_slot[a->rx_consumer % MYRI10GE_RX_SLOTS];
		io_buffer* iobuf = slot;
		// Emptied before the replacement is posted: the producer is a full set of slots ahead, so
		// post_buffer puts the new buffer into this same slot.
		slot = nullptr;
		// The length comes from the adapter and is checked before io_buffer_put extends the buffer
		// by it. A frame shorter than an Ethernet header or longer than the buffer is reported as
		// failed, and the ring moves on all the same.
		if (length < ETH_HLEN || length > MYRI10GE_RX_BUFFER) {
			a->bad_length++;
			net_device_receive_failed(netdev, iobuf, ERR(EINVAL));
		} else {
			io_buffer_put(iobuf, length);
			net_device_receive(netdev, iobuf);
		}
		*reinterpret_cast<volatile uint16_t*>(entry + 2) = 0;
		wmb();
		post_buffer(a, replacement);
		a->rx_consumer++;
	}
}

void myri10ge_irq(net_device* netdev, int enable) { irq_set(adapter_of(netdev)->pci, enable != 0); }

constinit const net_device_operations myri10ge_operations = {
	myri10ge_open, myri10ge_close, myri10ge_transmit, myri10ge_poll, myri10ge_irq,
};

// Shared by probe's error path and remove. It copes with a BAR that was not mapped, and it swaps
// in the null operations before dropping the reference, so a remaining holder of the device cannot
// call into the driver.
void release(pci_device* pci, net_device* netdev) {
	myri10ge_adapter* a = adapter_of(netdev);
	if (a->bar)
		pci_platform_iounmap(const_cast<uint8_t*>(a->bar));
	a->bar = nullptr;
	pci_set_drvdata(pci, nullptr);
	netdev_init(netdev, &null_net_device_operations);
	netdev_put(netdev);
}

// Stored options in the EEPROM, where its header says there is room.
int setup_options(net_device* netdev, myri10ge_adapter* a) {
	uint8_t header[28];
	(void)eeprom_read(&a->nvs, 0, header, sizeof(header));
	// The header's numbers are stored with the high byte first: 00 10 00 00 reads as 0x100000.
	auto field = [&](unsigned int at) {
		return static_cast<uint32_t>(header[at]) << 24 | header[at + 1] << 16 | header[at + 2] << 8 | header[at + 3];
	};
	uint32_t eeprom_length = field(8), segment = field(12), region = field(20), version = field(24);
	// Version 0 means no usable header; the device then works without stored options, which is no
	// error.
	if (!version)
		return 0;
	uint8_t word[4];
	(void)eeprom_read(&a->nvs, region, word, sizeof(word));
	uint32_t region_length = static_cast<uint32_t>(word[0]) << 24 | word[1] << 16 | word[2] << 8 | word[3];
	// No room, or a header whose numbers do not fit together.
	if (segment > eeprom_length || segment < MYRI10GE_OPTIONS)
		return 0;
	// The options go into the last segment. With a length of 0x100000 and a segment of 0x10000 the
	// position is 0xf0000, and the region must end at or before it.
	uint32_t position = eeprom_length - segment;
	// Added in 64 bits, as two large 32-bit numbers could wrap and pass the test.
	if (uint64_t{region} + region_length > position)
		return 0;
	// Probe set up the accessors with zero sizes, enough for the reads above; the sizes from the
	// header are filled in only now that they have been checked.
	a->nvs = { 0, eeprom_length, segment, eeprom_read, eeprom_write };
	nvo_block_init(&a->nvo, &a->nvs, position, MYRI10GE_OPTIONS, nullptr, &netdev->refcnt);
	int rc = nvo_block_register(&a->nvo, netdev_settings_block(netdev));
	if (rc != 0)
		return rc;
	a->nvo_registered = true;
	return 0;
}

} // namespace

// Sends one command and waits for its answer. data is input and output: on success data[0] holds
// the result, on failure it is unchanged. The DMA block and a->command must be set, and commands
// must not overlap, since they share one response area.
int myri10ge_command(myri10ge_adapter* a, uint32_t command, uint32_t data[3]) {
	// The status word is set to PENDING before the command goes out, so an old answer cannot be
	// taken for the new one.
	volatile auto* status = reinterpret_cast<volatile uint32_t*>(a->dma_block + MYRI10GE_RESPONSE + 4);
	*status = PENDING;
	volatile uint8_t* block = a->command;
	writel(be32(command), block);
	writel(be32(data[0]), block + 4);
	writel(be32(data[1]), block + 8);
	writel(be32(data[2]), block + 12);
	writel(0, block + 16);
	writel(be32(low_address(&a->dma_map, a->dma_block + MYRI10GE_RESPONSE)), block + 20);
	for (unsigned int k = 6; k < 15; k++)
		writel(0, block + 4 * k);
	wmb();
	// The last word is written alone behind the barrier, once the other 60 bytes of the command
	// are in place.
	writel(0, block + 60);
	for (unsigned int look = 0; look < COMMAND_LOOKS; look++) {
		mb();
		uint32_t s = *status;
		// The adapter's status 0 is success, and the result is read only then. Any other value but
		// PENDING is an error reported by the firmware.
		if (s == 0) {
			data[0] = dma_be32(a, MYRI10GE_RESPONSE);
			return 0;
		}
		if (s != PENDING)
			return ERR(EIO);
		timer_delay_us(1000);
	}
	return ERR(ETIMEDOUT, 2);
}

// Sets up the device without starting the adapter. Errors after the allocation go through
// release(), which undoes what has been done so far.
int myri10ge_probe(pci_device* pci) {
	net_device* netdev = ethernet_device_alloc(sizeof(myri10ge_adapter));
	if (!netdev)
		return ERR(ENOMEM, 3);
	netdev_init(netdev, &myri10ge_operations);
	pci_set_drvdata(pci, netdev);
	netdev->dev = &pci->dev;
	myri10ge_adapter* a = adapter_of(netdev);
	a->pci = pci;
	a->dma = &pci->dma;
	a->nvs = { 0, 0, 0, eeprom_read, eeprom_write };
	irq_set(pci, false);
	// Asks the DMA API for 32-bit addresses; the below_4gib checks still test what it returns.
	dma_set_address_mask(a->dma, 0xffffffffull);
	int rc;
	// Capability 9 is the PCI vendor-specific one. The strings and the EEPROM are reached through
	// it, so the driver cannot go on without it.
	a->cap = static_cast<uint8_t>(pci_capability_find(pci, 9));
	if (!a->cap) {
		rc = ERR(ENOTSUP, 7);
		goto err;
	}
	rc = read_mac(a, netdev->hw_addr);
	if (rc != 0)
		goto err;
	pci_enable_device(pci);
	a->bar_length = pci_bar_length(pci, PCI_BASE_ADDRESS_0);
	// The BAR must hold the whole 64-byte command block, which myri10ge_command writes without a
	// check of its own.
	a->bar = pci->membase && a->bar_length > MYRI10GE_COMMAND_BLOCK + 64
			 ? static_cast<volatile uint8_t*>(pci_platform_ioremap(pci, pci->membase, a->bar_length))
			 : nullptr;
	if (!a->bar) {
		rc = ERR(ENODEV);
		goto err;
	}
	rc = net_device_register(netdev);
	if (rc != 0)
		goto err;
	// Comes after registration, since the option block is attached to the device's settings. If it
	// fails, the registration has to be undone first.
	rc = setup_options(netdev, a);
	if (rc != 0) {
		net_device_unregister(netdev);
		goto err;
	}
	return 0;
err:
	release(pci, netdev);
	return rc;
}

// Takes things down in the reverse order of probe. The last reset attempt must come before
// release(), which unmaps the BAR that the command goes through.
void myri10ge_remove(pci_device* pci) {
	auto* netdev = static_cast<net_device*>(pci_get_drvdata(pci));
	myri10ge_adapter* a = adapter_of(netdev);
	if (a->nvo_registered)
		nvo_block_unregister(&a->nvo);
	a->nvo_registered = false;
	net_device_unregister(netdev);
	// An adapter that never answered a reset keeps its memory for good.
	if (a->stuck && !stop_and_release(a)) {
		a->dma_block = nullptr;
		for (auto& slot : a->rx_slot)
			slot = nullptr;
	}
	release(pci, netdev);
}

namespace {

constinit const pci_device_id myri10ge_ids[] = {
	PCI_ROM(0x14c1, 0x0008, "myri10ge", "Myricom 10Gb Ethernet Adapter", 0),
};

} // namespace

TABLE_ENTRY(pci_drivers, PCI_DRIVER_KEY_NORMAL) pci_driver myri10ge_driver = {
	myri10ge_ids, sizeof(myri10ge_ids) / sizeof(myri10ge_ids[0]), 0, 0, myri10ge_probe, myri10ge_remove,
};

} // namespace nimb
