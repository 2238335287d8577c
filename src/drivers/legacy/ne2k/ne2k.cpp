// The NE2000 core: probe, reset, transmit and poll over remote DMA.
#include "drivers/legacy/ne2k/ne2k.h"

#include "core/errno.h"
#include "core/format.h"
#include "core/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "net/ethernet.h"

namespace nimb {

// Drives an 8390 core by polling, moving all packet data through one I/O port. Probe finds the
// transfer width and memory layout by writing and reading back a pattern, reads the station
// address, and calls reset to program the ring. Transmit copies a frame into the pages at tx_start
// and starts it. Poll compares the boundary and current pages to find a frame, copies it out and
// moves the boundary on. Register page 0 is expected selected between calls, so code that switches
// to page 1 must switch back.
FILE_NUMBER(FILENO_ne);

namespace {

constexpr char NE_PATTERN[] = "NE*000 memory";
// Thirteen characters and the terminator make an even count, so the same pattern fits byte and
// word transfers.
static_assert(sizeof(NE_PATTERN) == 14);

uint16_t reg(ne2k_state* ne, uint8_t offset) { return static_cast<uint16_t>(ne->base + offset); }

void ne_out(ne2k_state* ne, uint8_t value, uint8_t offset) { outb(value, reg(ne, offset)); }
uint8_t ne_in(ne2k_state* ne, uint8_t offset) { return inb(reg(ne, offset)); }

ne2k_state* state_of(legacy_nic* nic) { return static_cast<ne2k_state*>(nic->driver_priv); }

void set_count(ne2k_state* ne, uint16_t count) {
	ne_out(ne, static_cast<uint8_t>(count), NE_RBCR0);
	ne_out(ne, static_cast<uint8_t>(count >> 8), NE_RBCR1);
}

void set_address(ne2k_state* ne, uint16_t address) {
	ne_out(ne, static_cast<uint8_t>(address), NE_RSAR0);
	ne_out(ne, static_cast<uint8_t>(address >> 8), NE_RSAR1);
}

// Count and address must be set before the read command starts the transfer. In word mode a count
// of 5 takes three port reads, and the last high byte is discarded.
void remote_read(ne2k_state* ne, uint16_t address, uint8_t* buffer, uint16_t count) {
	ne_out(ne, NE_CMD_NODMA | NE_CMD_START, NE_CMD);
	set_count(ne, count);
	set_address(ne, address);
	ne_out(ne, NE_CMD_RREAD | NE_CMD_START, NE_CMD);
	if (ne->flags & NE_FLAG_16BIT) {
		// Whole words only: an odd count's last word gives one byte.
		for (uint16_t i = 0; i < count; i += 2) {
			uint16_t word = inw(ne->data);
			buffer[i] = static_cast<uint8_t>(word);
			if (i + 1 < count)
				buffer[i + 1] = static_cast<uint8_t>(word >> 8);
		}
	} else {
		for (uint16_t i = 0; i < count; i++)
			buffer[i] = inb(ne->data);
	}
}

void remote_write(ne2k_state* ne, const uint8_t* buffer, uint16_t address, uint16_t count) {
	ne_out(ne, NE_CMD_NODMA | NE_CMD_START, NE_CMD);
	// Clears the completion bit of an earlier transfer, so that the wait below sees this one
	// finish.
	ne_out(ne, NE_ISR_RDC, NE_ISR);
	set_count(ne, count);
	set_address(ne, address);
	ne_out(ne, NE_CMD_RWRITE | NE_CMD_START, NE_CMD);
	if (ne->flags & NE_FLAG_16BIT) {
		for (uint16_t i = 0; i < count; i += 2) {
			uint16_t word = buffer[i];
			if (i + 1 < count)
				word = static_cast<uint16_t>(word | (buffer[i + 1] << 8));
			outw(word, ne->data);
		}
	} else {
		for (uint16_t i = 0; i < count; i++)
			outb(buffer[i], ne->data);
	}
	if (!ne->pci)
		return;
	// Polls about once a microsecond, up to 10000 times. A timeout is only counted; the caller is
	// not told.
	for (unsigned int waited = 0; !(ne_in(ne, NE_ISR) & NE_ISR_RDC); waited++) {
		if (waited >= NE_RDC_WAIT_US) {
			ne->rdc_timeouts++;
			return;
		}
		timer_delay_us(1);
	}
}

// Overwrites 14 bytes of adapter memory at address. The width flag and NE_DCR must already agree
// on the mode under test.
bool memory_test(ne2k_state* ne, uint16_t address) {
	uint8_t back[sizeof(NE_PATTERN)];
	remote_write(ne, reinterpret_cast<const uint8_t*>(NE_PATTERN), address, sizeof(NE_PATTERN));
	remote_read(ne, address, back, sizeof(back));
	return memcmp(back, NE_PATTERN, sizeof(back)) == 0;
}

void ne2k_transmit(legacy_nic* nic, const uint8_t* destination, uint16_t type, uint32_t size, const uint8_t* data) {
	ne2k_state* ne = state_of(nic);
	uint16_t address = static_cast<uint16_t>(ne->tx_start << 8);
	// The transmit area holds a full frame; anything longer is dropped.
	if (size > ETH_FRAME_LEN - ETH_HLEN)
		return;
	uint8_t type_bytes[2] = { static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type) };
	// With tx_start 0x40 the parts land at 0x4000, 0x4006, 0x400c and 0x400e. The three header
	// parts have even lengths, so word transfers stay aligned.
	remote_write(ne, destination, address, ETH_ALEN);
	remote_write(ne, nic->hw_addr, static_cast<uint16_t>(address + ETH_ALEN), ETH_ALEN);
	remote_write(ne, type_bytes, static_cast<uint16_t>(address + 2 * ETH_ALEN), 2);
	remote_write(ne, data, static_cast<uint16_t>(address + ETH_HLEN), static_cast<uint16_t>(size));
	uint32_t length = size + ETH_HLEN;
	if (length < ETH_ZLEN)
		length = ETH_ZLEN;
	ne_out(ne, NE_CMD_NODMA | NE_CMD_START, NE_CMD);
	ne_out(ne, ne->tx_start, NE_TPSR);
	ne_out(ne, static_cast<uint8_t>(length), NE_TBCR0);
	ne_out(ne, static_cast<uint8_t>(length >> 8), NE_TBCR1);
	ne_out(ne, NE_CMD_NODMA | NE_CMD_TRANSMIT | NE_CMD_START, NE_CMD);
}

// Gives up what the ring holds: the boundary goes to just behind the
// current page, so the next frame the adapter stores is read.
void ring_resync(ne2k_state* ne, uint8_t current) {
	// With a ring of 0x46 to 0x80, current 0x50 gives 0x4f and current 0x46 wraps to 0x7f. The
	// next poll then computes next equal to current and sees an empty ring.
	uint8_t boundary = current == ne->rx_start ? static_cast<uint8_t>(ne->rx_stop - 1) : static_cast<uint8_t>(current - 1);
	ne_out(ne, boundary, NE_BNRY);
}

uint8_t current_page(ne2k_state* ne) {
	// NE_CURR shares its offset with NE_ISR and is reached only on page 1, so page 0 is selected
	// again straight after the read.
	ne_out(ne, NE_CMD_PAGE1 | NE_CMD_NODMA | NE_CMD_START, NE_CMD);
	uint8_t current = ne_in(ne, NE_CURR);
	ne_out(ne, NE_CMD_NODMA | NE_CMD_START, NE_CMD);
	if (current >= ne->rx_stop || current < ne->rx_start)
		current = ne->rx_start;
	return current;
}

int ne2k_poll(legacy_nic* nic, int retrieve) {
	ne2k_state* ne = state_of(nic);
	if (ne->pci && !ne->drain && (ne_in(ne, NE_ISR) & NE_ISR_OVW)) {
		ne->overwrites++;
		ne_out(ne, NE_CMD_NODMA | NE_CMD_STOP, NE_CMD);
		timer_delay_ms(2);
		set_count(ne, 0);
		ne_out(ne, 2, NE_TCR);
		ne_out(ne, NE_CMD_NODMA | NE_CMD_START, NE_CMD);
		// The flag keeps the nested polls below from entering this recovery again. They all copy
		// into the same packet buffer, so the drained frames are discarded and this poll reports
		// none.
		ne->drain = 1;
		// At most a ring's worth of frames: each takes a page at least.
		uint8_t* packet = nic->packet;
		for (unsigned int i = 0; i < 256u && packet && ne2k_poll(nic, 1); i++)
			;
		nic->packet_len = 0;
		ne->drain = 0;
		ne_out(ne, NE_ISR_OVW, NE_ISR);
		ne_out(ne, 0, NE_TCR);
		return 0;
	}
	if (!(ne_in(ne, NE_RSR) & NE_RSR_RXOK))
		return 0;
	uint8_t boundary = ne_in(ne, NE_BNRY);
	// The boundary trails the next unread page by one. After reset it is rx_stop - 1, which wraps
	// to rx_start, equal to the current page: empty.
	uint8_t next = static_cast<uint8_t>(boundary + 1);
	if (next >= ne->rx_stop || next < ne->rx_start)
		next = ne->rx_start;
	uint8_t current = current_page(ne);
	if (next == current)
		return 0;
	if (!retrieve)
		return 1;
	// Four bytes precede each stored frame: status, next page, then the length with its low byte
	// first.
	uint8_t header[4];
	remote_read(ne, static_cast<uint16_t>(next << 8), header, sizeof(header));
	uint16_t length = static_cast<uint16_t>(header[2] | (header[3] << 8));
	uint8_t next_page = header[1];
	// A frame of 60 to 1514 bytes plus its checksum, and a next page
	// inside the ring: anything else means the ring is out of step, and
	// what it holds is given up.
	if (!(header[0] & NE_RSR_RXOK) || length < 64 || length > 1518 || next_page < ne->rx_start ||
		next_page >= ne->rx_stop) {
		ne->bad_headers++;
		if (ne->pci)
			printf("Bogus packet, ignoring\n");
		ring_resync(ne, current);
		return 0;
	}
	uint32_t frame_len = length - 4u;
	if (frame_len > LEGACY_PACKET_MAX)
		frame_len = LEGACY_PACKET_MAX;
	nic->packet_len = frame_len;
	uint32_t start = (static_cast<uint32_t>(next) << 8) + 4;
	uint32_t stop = static_cast<uint32_t>(ne->rx_stop) << 8;
	uint32_t first = frame_len;
	// A frame may wrap at the ring's end. With rx_stop 0x80, page 0x7f and 600 bytes, start is
	// 0x7f04, so 252 bytes are read there and 348 from rx_start.
	if (start + first > stop)
		first = stop - start;
	remote_read(ne, static_cast<uint16_t>(start), nic->packet, static_cast<uint16_t>(first));
	if (first < frame_len)
		remote_read(ne, static_cast<uint16_t>(ne->rx_start << 8), nic->packet + first,
			static_cast<uint16_t>(frame_len - first));
	// Moving the boundary gives the pages back to the adapter, so it follows the copy. A next page
	// equal to rx_start yields rx_stop - 1.
	uint8_t new_boundary = next_page == ne->rx_start ? ne->rx_stop : next_page;
	ne_out(ne, static_cast<uint8_t>(new_boundary - 1), NE_BNRY);
	return 1;
}

void ne2k_irq_none(legacy_nic*, legacy_irq_action) {}

constinit const legacy_nic_operations ne2k_pci_operations = {
	legacy_nic_connect_stub, ne2k_poll, ne2k_transmit, ne2k_irq_none,
};
constinit const legacy_nic_operations ne2k_isa_operations = {
	legacy_nic_connect_stub, ne2k_poll, ne2k_transmit, legacy_nic_irq_stub,
};

} // namespace

// Needs the flags, page bounds and station address already set. The ring is programmed with the
// core stopped and left empty.
void ne2k_reset(legacy_nic* nic, ne2k_state* ne) {
	bool wide = ne->flags & NE_FLAG_16BIT;
	ne_out(ne, NE_CMD_NODMA | NE_CMD_STOP, NE_CMD);
	ne_out(ne, wide ? 0x49 : 0x48, NE_DCR);
	set_count(ne, 0);
	ne_out(ne, 0x20, NE_RCR);
	ne_out(ne, 2, NE_TCR);
	ne_out(ne, ne->tx_start, NE_TPSR);
	ne_out(ne, ne->rx_start, NE_PSTART);
	ne_out(ne, ne->rx_stop, NE_PSTOP);
	ne_out(ne, static_cast<uint8_t>(ne->rx_stop - 1), NE_BNRY);
	ne_out(ne, 0xff, NE_ISR);
	// No interrupt source is enabled; frames are found by polling alone.
	ne_out(ne, 0, NE_IMR);
	ne_out(ne, NE_CMD_PAGE1 | NE_CMD_NODMA | NE_CMD_STOP, NE_CMD);
	for (unsigned int i = 0; i < ETH_ALEN; i++)
		ne_out(ne, nic->hw_addr[i], static_cast<uint8_t>(NE_PAR0 + i));
	ne_out(ne, ne->rx_start, NE_CURR);
	ne_out(ne, NE_CMD_NODMA | NE_CMD_START, NE_CMD);
	ne_out(ne, 0xff, NE_ISR);
	ne_out(ne, 0, NE_TCR);
	ne_out(ne, 0x04, NE_RCR);
	ne_out(ne, 0x04, NE_RCR);
	ne_out(ne, NE_CMD_PAGE1 | NE_CMD_NODMA, NE_CMD);
	for (unsigned int i = 0; i < 8; i++) {
		// All ones in the eight filter bytes let every multicast hash through.
		ne_out(ne, 0xff, static_cast<uint8_t>(NE_MAR0 + i));
		if (ne_in(ne, static_cast<uint8_t>(NE_MAR0 + i)) != 0xff && ne->pci)
			printf("Error SMC 83C690 Multicast filter read/write mishap %d\n", static_cast<int>(i));
	}
	ne_out(ne, NE_CMD_NODMA, NE_CMD);
	ne_out(ne, 0x0c, NE_RCR);
	ne->drain = 0;
}

int ne2k_probe_at(legacy_nic* nic, ne2k_state* ne, uint16_t base) {
	bool pci = ne->pci;
	// The record is cleared except for pci, which the caller sets beforehand; the statistics
	// restart too.
	memset(ne, 0, sizeof(*ne));
	ne->pci = pci;
	nic->irq = 0;
	if (!base)
		return 0;
	ne->base = base;
	ne->data = static_cast<uint16_t>(base + NE_DATA);
	ne->flags = NE_FLAG_REMOTE;
	ne->tx_start = 0x20;
	ne->rx_start = 0x26;
	ne->rx_stop = 0x40;
	uint8_t value = ne_in(ne, NE_RESET);
	ne_out(ne, value, NE_RESET);
	(void)inb(0x84);
	ne_out(ne, NE_CMD_NODMA | NE_CMD_STOP, NE_CMD);
	ne_out(ne, 0x20, NE_RCR);
	ne_out(ne, 0x48, NE_DCR);
	ne_out(ne, 0x20, NE_PSTART);
	ne_out(ne, 0x40, NE_PSTOP);
	// Byte mode is tried first, with memory at 0x2000. If the pattern does not come back, word
	// mode is tried at 0x4000, with a ring of 58 pages instead of 26.
	if (!memory_test(ne, 0x2000)) {
		ne->flags = NE_FLAG_REMOTE | NE_FLAG_16BIT;
		ne->tx_start = 0x40;
		ne->rx_start = 0x46;
		ne->rx_stop = 0x80;
		ne_out(ne, 0x49, NE_DCR);
		ne_out(ne, 0x40, NE_PSTART);
		ne_out(ne, 0x80, NE_PSTOP);
		if (!memory_test(ne, 0x4000))
			return 0;
	}
	if (base > 0x400)
		ne->flags |= NE_FLAG_16BIT;
	// Word transfers read each PROM byte twice.
	bool wide = ne->flags & NE_FLAG_16BIT;
	uint8_t prom[16];
	remote_read(ne, 0, prom, sizeof(prom));
	// In word mode the six address bytes sit at even offsets 0 to 10, within the 16 read.
	for (unsigned int i = 0; i < ETH_ALEN; i++)
		nic->hw_addr[i] = wide ? prom[2 * i] : prom[i];
	nic->io_base = base;
	nic->driver_priv = ne;
	ne2k_reset(nic, ne);
	nic->ops = pci ? &ne2k_pci_operations : &ne2k_isa_operations;
	return 1;
}

int ne_isa_precheck(uint16_t base) {
	uint8_t command = inb(base);
	uint8_t first = inb(static_cast<uint16_t>(base + NE_TCR));
	// The second read decides. Zero means only that an 8390 is possible; the memory test in the
	// probe settles it.
	if (inb(static_cast<uint16_t>(base + NE_TCR)) != 0) {
		outb(command, base);
		outb(first, static_cast<uint16_t>(base + NE_TCR));
		return ERR(ENODEV);
	}
	return 0;
}

} // namespace nimb
