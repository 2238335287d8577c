// The EtherLink III core: EEPROM, probe, disable and the FIFO data path
// shared by the cards on the ID port, EISA and Micro Channel.
#include "drivers/legacy/el3/el3.h"

#include "core/errno.h"
#include "core/format.h"
#include "core/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"

namespace nimb {

// Brings an adapter up and moves frames through its FIFOs by polling, with interrupts masked. The
// probe checks the product word, picks the medium, reads the station address and ends in
// el3_bring_up, which installs the operations. Registers are reached through windows, and poll and
// transmit use window 1 without selecting it; bring-up must therefore finish there, and code that
// changes the window later must restore it. The poll and transmit cores take the I/O base as an
// argument, and the etherlink3 wrappers pass the one in the nic.
FILE_NUMBER(FILENO_el3);

namespace {

// One value for all adapters: a probe that finds 10baseT or 10base2 replaces it for later readers.
constinit int el3_medium_state = EL3_MEDIUM_AUI;

uint16_t port(uint32_t base, uint8_t offset) { return static_cast<uint16_t>(base + offset); }

// Reads length bytes of the FIFO to buffer (words, then an odd last byte).
void read_fifo(uint32_t base, uint8_t* buffer, uint32_t length) {
	legacy_read_words(port(base, EL3_W1_FIFO), buffer, length & ~1u);
	if (length & 1)
		buffer[length - 1] = inb(port(base, EL3_W1_FIFO));
}

// The odd byte goes last, so a caller writing in several pieces needs an even length in each piece
// but the last.
void write_fifo(uint32_t base, const uint8_t* data, uint32_t length) {
	legacy_write_words(port(base, EL3_W1_FIFO), data, length & ~1u);
	if (length & 1)
		outb(data[length - 1], port(base, EL3_W1_FIFO));
}

// Drops the frame at the FIFO's head.
void discard(uint32_t base) {
	el3_command(base, EL3_RX_DISCARD);
	el3_wait_command(base);
}

} // namespace

void el3_command(uint32_t base, uint16_t command) { outw(command, port(base, EL3_CMD)); }

void el3_select_window(uint32_t base, unsigned int window) {
	el3_command(base, static_cast<uint16_t>(EL3_SELECT_WINDOW + window));
}

// The mask and filter commands carry their bits in the low part; sent bare, they enable nothing.
void el3_silence(uint32_t base) {
	el3_command(base, EL3_ACK_LATCH);
	el3_command(base, EL3_SET_STATUS_MASK);
	el3_command(base, EL3_SET_INTR_MASK);
	el3_command(base, EL3_SET_RX_FILTER);
	el3_wait_command(base);
}

void el3_load_station(uint32_t base, const uint8_t* mac) {
	el3_select_window(base, 2);
	for (uint8_t i = 0; i < 6; i++)
		outb(mac[i], port(base, i));
}

// Leaves window 1 selected, which el3_bring_up relies on.
void el3_empty_tx_status(uint32_t base) {
	el3_select_window(base, 1);
	for (unsigned int i = 0; i < EL3_TX_STATUS_DEPTH; i++)
		(void)inb(port(base, EL3_W1_TX_STATUS));
}

// Returns false if the adapter is still busy after the last poll. Transmit reports that as a
// timeout; discard, silence and disable go on regardless.
bool el3_wait_command(uint32_t base) {
	for (unsigned int i = 0; i < EL3_CMD_WAIT_POLLS; i++) {
		if (!(inw(port(base, EL3_STATUS)) & EL3_STATUS_CMD_BUSY))
			return true;
		timer_delay_us(EL3_WAIT_STEP_US);
	}
	return false;
}

// The connector is in the top two bits (0xc000 >> 14 is 3) and must also be marked as present in
// config_ctrl. Otherwise -1, which makes the probe fail.
int el3_choose_medium(uint16_t config_ctrl, uint16_t addr_config) {
	switch (addr_config >> 14) {
	case EL3_CONNECTOR_10BASET:
		if (!(config_ctrl & EL3_HAS_10BASET)) {
			printf("10baseT not present\n");
			return -1;
		}
		printf("10baseT\n");
		return EL3_MEDIUM_10BASET;
	case EL3_CONNECTOR_AUI:
		if (!(config_ctrl & EL3_HAS_AUI)) {
			printf("10base5 not present\n");
			return -1;
		}
		printf("10base5\n");
		return EL3_MEDIUM_AUI;
	case EL3_CONNECTOR_BNC:
		if (!(config_ctrl & EL3_HAS_BNC)) {
			printf("10base2 not present\n");
			return -1;
		}
		printf("10base2\n");
		return EL3_MEDIUM_10BASE2;
	default:
		printf("unknown connector\n");
		return -1;
	}
}

// Waits for idle both before the command and before fetching the data. A timeout gives 0xffff,
// which a caller cannot tell from a stored 0xffff. Leaves window 0 selected.
uint16_t etherlink3_read_eeprom(uint32_t base, uint16_t address) {
	el3_select_window(base, 0);
	// The EEPROM answers within a few hundred microseconds; the count is
	// of reads, each a bus cycle.
	unsigned int i;
	for (i = 0; i < 1000 && (inw(port(base, EL3_W0_EEPROM_CMD)) & EL3_EEPROM_BUSY); i++) {
	}
	if (i == 1000)
		return 0xffff;
	outw(static_cast<uint16_t>(EL3_EEPROM_READ | address), port(base, EL3_W0_EEPROM_CMD));
	for (i = 0; i < 1000 && (inw(port(base, EL3_W0_EEPROM_CMD)) & EL3_EEPROM_BUSY); i++) {
	}
	if (i == 1000)
		return 0xffff;
	return inw(port(base, EL3_W0_EEPROM_DATA));
}

int etherlink3_medium() { return el3_medium_state; }

int el3_bring_up(legacy_nic* nic, int medium) {
	uint32_t base = nic->io_base;
	// Starts from a stopped adapter, whatever state it was left in. This also clears the
	// configuration control register, so it is set again below.
	etherlink3_disable(nic);

	el3_select_window(base, 0);
	outw(1, port(base, EL3_W0_CONFIG_CTRL));
	el3_load_station(base, nic->hw_addr);
	el3_command(base, EL3_RX_RESET);
	el3_command(base, EL3_TX_RESET);
	el3_empty_tx_status(base);
	el3_command(base, EL3_ACK_ALL);
	// Lets status bits 1 to 5 through, the same 0x3e that poll acknowledges; the interrupt mask
	// that follows stays empty.
	el3_command(base, EL3_SET_STATUS_MASK | 0x3e);
	el3_command(base, EL3_SET_INTR_MASK);
	el3_command(base, EL3_SET_RX_FILTER | EL3_FILTER_STATION_MULTI_BROAD);
	if (medium == EL3_MEDIUM_10BASE2) {
		el3_command(base, EL3_START_COAX);
		timer_delay_ms(1);
	} else if (medium == EL3_MEDIUM_10BASET) {
		el3_select_window(base, 4);
		outw(EL3_MEDIA_LINK_BEAT_JABBER, port(base, EL3_W4_MEDIA));
		// Blocks for two seconds after link beat is turned on, before the receiver and transmitter
		// are enabled.
		timer_delay_ms(2000);
		// Back to window 1, where poll and transmit expect the FIFO and its status.
		el3_select_window(base, 1);
	}
	el3_command(base, EL3_RX_ENABLE);
	el3_command(base, EL3_TX_ENABLE);
	el3_command(base, EL3_SET_RX_EARLY);
	el3_command(base, EL3_SET_TX_START);
	nic->ops = &etherlink3_operations;
	return 1;
}

// Expects nic->io_base to be set. Returns 1 on success, 0 on a wrong product or an unusable
// connector. Product must have no bits outside mask, or the comparison cannot match.
int etherlink3_probe(legacy_nic* nic, uint16_t product, uint16_t mask) {
	uint32_t base = nic->io_base;
	uint16_t word = etherlink3_read_eeprom(base, EL3_EEPROM_WORD_PRODUCT);
	if ((word & mask) != product) {
		printf("EEPROM Product ID is incorrect (%hx & %hx != %hx)\n", word, mask, product);
		return 0;
	}
	el3_select_window(base, 0);
	uint16_t config_ctrl = inw(port(base, EL3_W0_CONFIG_CTRL));
	uint16_t addr_config = inw(port(base, EL3_W0_ADDR_CONFIG));
	int medium = el3_choose_medium(config_ctrl, addr_config);
	if (medium < 0)
		return 0;
	// AUI leaves the medium as it was.
	if (medium != EL3_MEDIUM_AUI)
		el3_medium_state = medium;
	for (uint16_t i = 0; i < 3; i++) {
		// High byte first: a word of 0x1234 gives 0x12, then 0x34.
		uint16_t w = etherlink3_read_eeprom(base, i);
		nic->hw_addr[2 * i] = static_cast<uint8_t>(w >> 8);
		nic->hw_addr[2 * i + 1] = static_cast<uint8_t>(w);
	}
	return el3_bring_up(nic, medium);
}

// Stops receive, then transmit, then the coax converter, and resets both sides before masking
// status and interrupts. It ends in window 0, so el3_bring_up must run before the data path is
// used again.
void etherlink3_disable(legacy_nic* nic) {
	uint32_t base = nic->io_base;
	el3_command(base, EL3_RX_DISABLE);
	el3_command(base, EL3_RX_DISCARD);
	el3_wait_command(base);
	el3_command(base, EL3_TX_DISABLE);
	el3_command(base, EL3_STOP_COAX);
	timer_delay_ms(1);
	el3_command(base, EL3_RX_RESET);
	el3_command(base, EL3_TX_RESET);
	el3_silence(base);
	el3_select_window(base, 0);
	outw(0, port(base, EL3_W0_CONFIG_CTRL));
	outw(0x0f00, port(base, EL3_W0_RESOURCE_CONFIG));
}

int el3_poll_at(legacy_nic* nic, uint32_t base, int retrieve, bool ack_whole_status) {
	uint16_t status = inw(port(base, EL3_STATUS));
	if (!(status & EL3_STATUS_RX_COMPLETE)) {
		// Without ack_whole_status only bits 1 to 5 are acknowledged: a status of 0x43
		// acknowledges 0x02.
		el3_command(base, static_cast<uint16_t>(EL3_ACK_INTR | (ack_whole_status ? status : (status & 0x3e))));
		el3_command(base, EL3_ACK_LATCH);
		return 0;
	}
	uint16_t rx_status = inw(port(base, EL3_W1_RX_STATUS));
	if (rx_status & EL3_RX_ERROR) {
		el3_command(base, EL3_RX_DISCARD);
		return 0;
	}
	uint32_t length = rx_status & EL3_RX_LENGTH;
	// Nothing to read yet: a frame still arriving stays in the FIFO for a later poll.
	if (length == 0) {
		// A whole frame of nothing would head the FIFO for ever.
		if (!(rx_status & EL3_RX_INCOMPLETE))
			discard(base);
		return 0;
	}
	if (!retrieve)
		return 1;
	// The frame comes in chunks while it is still arriving; a frame longer
	// than the buffer is dropped whole and reported with its length, which
	// the wrapper counts.
	uint32_t total = 0;
	bool fits = true;
	// For example, 100 bytes marked incomplete are read, then the status shows 28 more and
	// complete; these are read too, the next status shows 0, and the total is 128. Passes that
	// bring bytes count towards the wait limit as well.
	for (unsigned int waited = 0;; waited++) {
		// Checked before each chunk is copied, so the packet buffer is not overrun however many
		// chunks arrive.
		if (fits && total + length <= LEGACY_PACKET_MAX)
			read_fifo(base, nic->packet + total, length);
		else
			fits = false;
		total += length;
		if (!fits)
			break;
		rx_status = inw(port(base, EL3_W1_RX_STATUS));
		length = rx_status & EL3_RX_LENGTH;
		if (!(rx_status & EL3_RX_INCOMPLETE)) {
			if (length == 0)
				break;
			continue;
		}
		if (rx_status & EL3_RX_ERROR || waited >= EL3_RX_CHUNK_WAIT_MS) {
			// Broken off on the wire, or never finishing.
			discard(base);
			return 0;
		}
		if (length == 0)
			timer_delay_ms(1);
	}
	// Even a frame read to its end stays at the FIFO's head until discarded; without this the next
	// status would still describe it.
	discard(base);
	nic->packet_len = total;
	return 1;
}

void el3_transmit_at(legacy_nic* nic, uint32_t base, const uint8_t* destination, uint16_t type, uint32_t size,
	const uint8_t* data) {
	uint32_t length = size + 14;
	uint32_t pad = el3_tx_pad(length);
	if (length > EL3_FRAME_MAX) {
		nic->tx_rc = ERR(EMSGSIZE);
		return;
	}
	// Pop the status of frames sent before; an error stops the
	// transmitter until it is reset.
	for (unsigned int i = 0; i < EL3_TX_STATUS_DEPTH; i++) {
		// Reading leaves the entry on the stack; the zero written below pops it. After an error
		// the transmitter is reset and enabled again first.
		uint8_t tx_status = inb(port(base, EL3_W1_TX_STATUS));
		if (!(tx_status & EL3_TX_COMPLETE))
			break;
		if (tx_status & EL3_TX_ERRORS) {
			el3_command(base, EL3_TX_RESET);
			el3_command(base, EL3_TX_ENABLE);
		}
		outb(0, port(base, EL3_W1_TX_STATUS));
	}
	unsigned int polls;
	for (polls = 0; polls < EL3_TX_SPACE_POLLS; polls++) {
		// More than length + pad + 3 means at least 4 bytes beyond the padded frame, room for the
		// two words written ahead of it. A 60-byte frame without padding needs 64.
		if (inw(port(base, EL3_W1_FREE_TX)) > length + pad + 3)
			break;
		timer_delay_us(EL3_WAIT_STEP_US);
	}
	// Nothing has been written yet, so giving up here leaves no partial frame in the FIFO.
	if (polls == EL3_TX_SPACE_POLLS) {
		nic->tx_rc = ERR(ETIMEDOUT);
		return;
	}
	// The length announced leaves out the pad bytes, which are still written after the data.
	outw(static_cast<uint16_t>(length), port(base, EL3_W1_FIFO));
	outw(0, port(base, EL3_W1_FIFO));
	uint8_t header[14];
	legacy_eth_header(header, destination, nic->hw_addr, type);
	write_fifo(base, header, sizeof(header));
	write_fifo(base, data, size);
	for (uint32_t i = 0; i < pad; i++)
		outb(0, port(base, EL3_W1_FIFO));
	if (!el3_wait_command(base))
		nic->tx_rc = ERR(ETIMEDOUT);
}

int etherlink3_poll(legacy_nic* nic, int retrieve) { return el3_poll_at(nic, nic->io_base, retrieve, false); }

void etherlink3_transmit(legacy_nic* nic, const uint8_t* destination, uint16_t type, uint32_t size,
	const uint8_t* data) {
	el3_transmit_at(nic, nic->io_base, destination, type, size, data);
}

constinit const legacy_nic_operations etherlink3_operations = {
	legacy_nic_connect_stub, etherlink3_poll, etherlink3_transmit, legacy_nic_irq_stub,
};

} // namespace nimb
