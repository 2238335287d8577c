// The EtherExpress Pro/10 on ISA: detection by its ID register's counter,
// the two board variants told apart by the EEPROM, the receive ring and
// transmit area in adapter memory.
#include "drivers/legacy/eepro/eepro.h"

#include "core/errno.h"
#include "core/format.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "drivers/bus/isa.h"

namespace nimb {

// Drives one adapter through the single record ee, which holds the variant's register numbers, the
// split of adapter memory and the positions in both areas. Detection hands the probe to the attach
// call; the probe chooses the variant, reads the station address, divides the memory and starts
// the receiver. Poll then follows the links in the frame headers, while transmit places each frame
// behind the one before. Register numbers depend on the selected bank, so the EEPROM reader and
// the probe both finish in bank 0, where the data path works.
FILE_NUMBER(FILENO_eepro);

namespace {

// A transmit is followed by at most this many data-port reads.
constexpr unsigned int EEPRO_TX_SETTLE_READS = 1000;

struct eepro_state {
	uint16_t base;
	unsigned int version;
	uint8_t eeprom_reg, tx_upper_reg, tx_lower_reg;
	uint32_t rx_size;
	uint32_t mem_base;
	uint32_t rx_position;
	uint32_t tx_end;
};

constinit eepro_state ee = {};

uint16_t port(uint8_t offset) { return static_cast<uint16_t>(ee.base + offset); }
void select_bank(uint8_t bank) { outb(bank, port(EEPRO_CMD)); }

// Address of the ring's last word: 0x5ffe for a 0x6000-byte ring at 0, 0x7ffe for one at 0x2000.
uint32_t rx_last() { return ee.mem_base + ee.rx_size - 2; }
// Transmit gets what the receive ring leaves of 32 KiB. A ring at 0 ends at 0x6000, where transmit
// begins; a ring at 0x2000 ends at 0x8000, which the mask turns into 0.
uint32_t tx_first() { return (ee.mem_base + ee.rx_size) & 0x7f00; }
// Start of the last page of the transmit area: 0x7f00 with the ring at 0, 0x1f00 with the ring at
// 0x2000.
uint32_t tx_last_page() { return (((ee.mem_base + ee.rx_size) & 0x7fff) + 0x7ffe - ee.rx_size) & 0xff00; }

// The data bit is set with the clock low, held through the high phase and kept after it, so it
// does not change while the clock is high.
void ee_bit(uint8_t value) {
	outb(value, port(ee.eeprom_reg));
	outb(static_cast<uint8_t>(value | EEPRO_EE_SK), port(ee.eeprom_reg));
	timer_delay_us(40);
	outb(value, port(ee.eeprom_reg));
	timer_delay_us(40);
}

// With the ring at 0, a next frame at 0x100 gives stop 0xff, and one at 0 wraps to 0x5fff. Needs
// bank 0.
void set_rx_stop(uint32_t next) {
	// Everything before the next frame is the adapter's again.
	uint32_t stop = next == ee.mem_base ? (rx_last() | 0xff) : next - 1;
	outw(static_cast<uint16_t>(stop), port(EEPRO_RX_STOP));
}

// Starts the receive ring over, empty.
void rx_restart() {
	outb(EEPRO_BANK0 | EEPRO_CMD_RX_DISABLE, port(EEPRO_CMD));
	ee.rx_position = ee.mem_base & ~0xffu;
	outw(static_cast<uint16_t>(ee.rx_position), port(EEPRO_RX_START));
	outw(static_cast<uint16_t>(ee.rx_position), port(EEPRO_HOST_ADDRESS));
	// Clears the first header word, so that poll does not take an old EEPRO_RX_DONE there for a
	// new frame.
	outw(0, port(EEPRO_DATA));
	outw(static_cast<uint16_t>((rx_last() & 0xff00) | 0xfe), port(EEPRO_RX_STOP));
	outb(EEPRO_BANK0 | EEPRO_CMD_RX_ENABLE, port(EEPRO_CMD));
}

// Drops the frame at the receive position: the ring goes on at next.
void rx_skip(uint32_t next) {
	ee.rx_position = next;
	set_rx_stop(next);
}

// The link is read from adapter memory and becomes the next receive position, so it must be even
// and inside the ring before rx_skip uses it.
bool next_in_ring(uint32_t next) {
	return !(next & 1) && next >= (ee.mem_base & ~0xffu) && next <= rx_last();
}

int eepro_poll(legacy_nic* nic, int retrieve) {
	select_bank(EEPRO_BANK0);
	// The data port advances with each read, so every poll points it back at the header. A poll
	// without retrieve therefore leaves the frame for the next call.
	outw(static_cast<uint16_t>(ee.rx_position), port(EEPRO_HOST_ADDRESS));
	if (inw(port(EEPRO_DATA)) != EEPRO_RX_DONE)
		return 0;
	if (!retrieve)
		return 1;
	// The header is four words in fixed order: done mark, status, link to the next frame, length.
	// The frame's bytes follow directly, so these reads also bring the port to the data.
	uint16_t status = inw(port(EEPRO_DATA));
	uint16_t next = inw(port(EEPRO_DATA));
	uint32_t length = inw(port(EEPRO_DATA)) & EEPRO_RX_SIZE_MASK;
	if (!next_in_ring(next)) {
		// The adapter's own link is broken: nothing in the ring can be
		// trusted.
		rx_restart();
		return 0;
	}
	if ((status & EEPRO_RX_GOOD_MASK) != EEPRO_RX_GOOD) {
		// Left in place the error would come back at every poll.
		printf("Receive error %hX\n", status);
		rx_skip(next);
		return 0;
	}
	// Shorter than an Ethernet header.
	if (length < 14) {
		rx_skip(next);
		return 0;
	}
	if (length > LEGACY_PACKET_MAX) {
		// Dropped unread; the wrapper counts it by its length.
		rx_skip(next);
		nic->packet_len = length;
		return 1;
	}
	legacy_read_words(port(EEPRO_DATA), nic->packet, length);
	nic->packet_len = length;
	rx_skip(next);
	return 1;
}

void eepro_transmit(legacy_nic* nic, const uint8_t* destination, uint16_t type, uint32_t size,
	const uint8_t* data) {
	if (size + 14 > LEGACY_PACKET_MAX) {
		nic->tx_rc = ERR(EMSGSIZE);
		return;
	}
	// Eight bytes of header, then the frame rounded up to even plus two. A size of 46 makes a
	// 60-byte frame and a slot of 62 + 8 = 70 bytes.
	uint32_t slot = ((size + 17) & ~1u) + 8;
	uint32_t start = ee.tx_end;
	uint32_t end = start + slot;
	// A frame is not split across the end of the area: if it would reach the last page, it starts
	// over at the beginning.
	if (end >= tx_last_page()) {
		start = tx_first();
		end = start + slot;
	}
	select_bank(EEPRO_BANK0);
	outw(static_cast<uint16_t>(start), port(EEPRO_HOST_ADDRESS));
	outw(EEPRO_CMD_TRANSMIT, port(EEPRO_DATA));
	outw(0, port(EEPRO_DATA));
	// The third header word is the address just past this slot, where the next frame goes unless
	// it wraps.
	outw(static_cast<uint16_t>(end), port(EEPRO_DATA));
	outw(static_cast<uint16_t>(size + 14), port(EEPRO_DATA));
	uint8_t header[14];
	legacy_eth_header(header, destination, nic->hw_addr, type);
	legacy_write_words(port(EEPRO_DATA), header, sizeof(header));
	legacy_write_words(port(EEPRO_DATA), data, size);
	(void)inw(port(EEPRO_DATA));
	outw(static_cast<uint16_t>(start), port(EEPRO_TX_START));
	outb(EEPRO_BANK0 | EEPRO_CMD_TRANSMIT, port(EEPRO_CMD));
	ee.tx_end = end;
	unsigned int clear = 0;
	// Ends after 20 reads with bit 0x80 clear, which need not be consecutive, or after the read
	// limit. Either way tx_rc is left alone.
	for (unsigned int i = 0; i < EEPRO_TX_SETTLE_READS && clear < 20; i++) {
		if (!(inw(port(EEPRO_DATA)) & 0x80)) {
			clear++;
			timer_delay_us(40);
		}
	}
}

constinit const legacy_nic_operations eepro_operations = {
	legacy_nic_connect_stub, eepro_poll, eepro_transmit, legacy_nic_irq_stub,
};

// Places mem_base from rx_size, so rx_size must be set first. Variant 3 puts the ring at the top
// of the 32 KiB (0x8000 - 0x6000 = 0x2000); the other puts it at 0.
void set_variant(unsigned int version) {
	ee.version = version;
	if (version == 3) {
		ee.eeprom_reg = 0x0b;
		ee.tx_upper_reg = 0x0a;
		ee.tx_lower_reg = 0x0b;
		ee.mem_base = 0x8000 - ee.rx_size;
	} else {
		ee.eeprom_reg = 0x0a;
		ee.tx_upper_reg = 0x0b;
		ee.tx_lower_reg = 0x0a;
		ee.mem_base = 0;
	}
}

int eepro_probe(legacy_nic* nic, void* hwdev) {
	auto* isa = static_cast<isa_card*>(hwdev);
	nic->irq = 0;
	nic->io_base = isa->ioaddr;
	ee = {};
	ee.base = isa->ioaddr;
	ee.rx_size = 0x6000;
	set_variant(0);
	// An EEPROM read through the wrong register gives no usable word, so 0 or 0xffff here means
	// trying the other variant.
	uint16_t word2 = eepro_read_eeprom(2);
	if (word2 == 0 || word2 == 0xffff) {
		set_variant(3);
		word2 = eepro_read_eeprom(2);
	}
	uint16_t word3 = eepro_read_eeprom(3), word4 = eepro_read_eeprom(4);
	// The address is stored last word first, high byte first: word 4 gives bytes 0 and 1, word 2
	// gives bytes 4 and 5.
	const uint16_t mac_words[3] = { word4, word3, word2 };
	for (unsigned int i = 0; i < 3; i++) {
		nic->hw_addr[2 * i] = static_cast<uint8_t>(mac_words[i] >> 8);
		nic->hw_addr[2 * i + 1] = static_cast<uint8_t>(mac_words[i]);
	}
	uint32_t setting = EEPRO_RX_RAM_KIB;
	// 24 KiB gives 0x6000 again, the size set_variant has already placed mem_base with; the two
	// must agree.
	if ((setting & 0x3f) >= 3 && (setting & 0x3f) <= 29)
		ee.rx_size = setting << 10;
	printf(", Rx mem %dK, if %s\n", static_cast<int>(ee.rx_size >> 10),
		(eepro_read_eeprom(5) & 1) ? "BNC" : "TP");

	select_bank(EEPRO_BANK2);
	uint8_t eereg = inb(port(ee.eeprom_reg));
	if (eereg & 0x10)
		outb(static_cast<uint8_t>(eereg & ~0x10), port(ee.eeprom_reg));
	for (unsigned int i = 0; i < 6; i++)
		outb(nic->hw_addr[i], port(static_cast<uint8_t>(EEPRO_IA + i)));
	outb(static_cast<uint8_t>(inb(port(1)) | 0xe0), port(1));
	outb(static_cast<uint8_t>(inb(port(2)) | 0x14), port(2));
	outb(static_cast<uint8_t>(inb(port(3)) & 0x3f), port(3));

	select_bank(EEPRO_BANK1);
	uint32_t end = ee.mem_base + ee.rx_size;
	// The limits are page numbers. With the ring at 0 they are 0x00 to 0x5f for receive and 0x60
	// to 0x7f for transmit, matching tx_first and tx_last_page.
	outb(static_cast<uint8_t>(ee.mem_base >> 8), port(EEPRO_RX_LOWER));
	outb(static_cast<uint8_t>((end - 2) >> 8), port(EEPRO_RX_UPPER));
	outb(static_cast<uint8_t>((end >> 8) & 0x7f), port(ee.tx_lower_reg));
	outb(static_cast<uint8_t>((0x7ffe - ee.rx_size + (end & 0x7fff)) >> 8), port(ee.tx_upper_reg));

	select_bank(EEPRO_BANK0);
	outb(0x0f, port(EEPRO_INT_MASK));
	ee.rx_position = ee.mem_base & ~0xffu;
	outw(static_cast<uint16_t>(ee.rx_position), port(EEPRO_RX_START));
	outw(static_cast<uint16_t>(ee.rx_position), port(EEPRO_HOST_ADDRESS));
	outw(static_cast<uint16_t>(((end - 2) & 0xff00) | 0xfe), port(EEPRO_RX_STOP));
	outw(0, port(EEPRO_DATA));
	outw(static_cast<uint16_t>(end & 0x7f00), port(EEPRO_TX_START));
	outb(EEPRO_BANK0 | EEPRO_CMD_RESET, port(EEPRO_CMD));
	(void)inb(0x80);
	(void)inb(0x80);
	outb(EEPRO_BANK0 | EEPRO_CMD_RX_ENABLE, port(EEPRO_CMD));
	// Same value as tx_first, so the first frame goes to the start of the transmit area.
	ee.tx_end = end & 0x7f00;
	nic->ops = &eepro_operations;
	return 1;
}

void eepro_disable(legacy_nic*, void*) {
	select_bank(EEPRO_BANK0);
	outb(EEPRO_BANK0 | EEPRO_CMD_RX_DISABLE, port(EEPRO_CMD));
	ee.tx_end = (ee.rx_size + ee.mem_base) & 0x7f00;
	outb(EEPRO_BANK0 | EEPRO_CMD_SEL_RESET, port(EEPRO_CMD));
	timer_delay_us(255);
}

void eepro_set_drvdata(void* hwdev, void* netdev) { isa_set_drvdata(static_cast<isa_card*>(hwdev), netdev); }
void* eepro_get_drvdata(void* hwdev) { return isa_get_drvdata(static_cast<isa_card*>(hwdev)); }

int eepro_isa_detect(isa_card* isa) {
	// Two reads in a row must show the counter going up by one, modulo 4: a first read of 0xe4
	// (count 3) needs a second with count 0.
	uint8_t first = inb(static_cast<uint16_t>(isa->ioaddr + EEPRO_ID));
	uint8_t second = inb(static_cast<uint16_t>(isa->ioaddr + EEPRO_ID));
	// The ID register's top two bits count its reads.
	if ((first & 0x2c) != 0x24 || (second >> 6) != (((first >> 6) + 1) & 3))
		return ERR(ENODEV);
	return legacy_nic_attach(isa, eepro_set_drvdata, &isa->dev, eepro_probe, eepro_disable);
}

void eepro_isa_remove(isa_card* isa) { legacy_nic_detach(isa, eepro_get_drvdata, eepro_disable); }

constinit const uint16_t eepro_probe_addrs[] = { 0x300, 0x210, 0x240, 0x280, 0x2c0, 0x200, 0x320, 0x340, 0x360 };

} // namespace

// Uses the register set_variant chose, so that must run first. Leaves bank 0 selected, whatever
// bank the caller had.
uint16_t eepro_read_eeprom(uint16_t word) {
	if (ee.version == 3) {
		select_bank(EEPRO_BANK1);
		outb(0, port(1));
	}
	select_bank(EEPRO_BANK2);
	outb(EEPRO_EE_CS, port(ee.eeprom_reg));
	// Read command 1 1 0, then the address, most significant bit first.
	uint16_t command = static_cast<uint16_t>((6u << 6) | (word & 0x3f));
	// Nine bits go out: word 2 is sent as 0x182, or 110 000010.
	for (int bit = 8; bit >= 0; bit--)
		ee_bit((command >> bit) & 1 ? (EEPRO_EE_CS | EEPRO_EE_DI) : EEPRO_EE_CS);
	outb(EEPRO_EE_CS, port(ee.eeprom_reg));
	uint16_t value = 0;
	for (unsigned int i = 0; i < 16; i++) {
		// Each bit is sampled while the clock is high, most significant first.
		outb(EEPRO_EE_CS | EEPRO_EE_SK, port(ee.eeprom_reg));
		timer_delay_us(40);
		value = static_cast<uint16_t>((value << 1) | ((inb(port(ee.eeprom_reg)) & EEPRO_EE_DO) ? 1 : 0));
		outb(EEPRO_EE_CS, port(ee.eeprom_reg));
		timer_delay_us(40);
	}
	outb(EEPRO_EE_SK, port(ee.eeprom_reg));
	timer_delay_us(40);
	outb(0, port(ee.eeprom_reg));
	timer_delay_us(40);
	select_bank(EEPRO_BANK0);
	return value;
}

TABLE_ENTRY(isa_drivers, ISA_DRIVER_KEY_NORMAL) isa_card_driver eepro_isa_driver = {
	"eepro", eepro_probe_addrs, sizeof(eepro_probe_addrs) / sizeof(eepro_probe_addrs[0]), 0xd041, 0x828a,
	eepro_isa_detect, eepro_isa_remove,
};

} // namespace nimb
