// Crystal CS89x0 on ISA: detection at the probe addresses, the EEPROM
// configuration, reset, the search for a working medium, and a data path
// over the packet page (receive event, skip, transmit command and event).
#include "drivers/legacy/cs89x0/cs89x0.h"

#include "core/errno.h"
#include "core/format.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "drivers/bus/isa.h"

namespace nimb {

// Finds a CS89x0 on the ISA bus and moves frames through it by polling. Detection checks the
// signature and hands the card to the legacy wrapper; the probe then reads the EEPROM, resets the
// chip, tries the media and, once one is usable, installs the poll and transmit operations. The
// functions share the single static record cs, which the probe clears and fills, so one adapter is
// served at a time. Packet page registers are reached in two steps, address port then data port,
// and the two must stay together.
FILE_NUMBER(FILENO_cs89x0);

namespace {

constexpr uint16_t CHIP_CS8900 = 0x0000;
constexpr uint16_t CHIP_CS8920M = 0x6000;
// Bounds of the data path's waits, in polls 10 us apart.
constexpr unsigned int CS_POLL_US = 10;
constexpr unsigned int CS_TX_READY_POLLS = 1000;
constexpr unsigned int CS_TX_DONE_POLLS = 2000;
constexpr unsigned int CS_EEPROM_POLLS = 1000;

struct cs89x0_state {
	uint16_t base;
	uint16_t chip;
	uint16_t line_ctl;
	uint16_t adapter_cnf;
	uint16_t auto_neg_cnf;
	uint16_t irq;
	uint32_t mem_base;
	bool rx_pending;
};

constinit cs89x0_state cs = {};

uint16_t port(uint8_t offset) { return static_cast<uint16_t>(cs.base + offset); }

uint16_t pp_read(uint16_t reg) {
	outw(reg, port(CS_PP_ADDRESS));
	return inw(port(CS_PP_DATA));
}

void pp_write(uint16_t reg, uint16_t value) {
	outw(reg, port(CS_PP_ADDRESS));
	outw(value, port(CS_PP_DATA));
}

void delay_ticks(uint64_t ticks) { timer_delay_us(ticks * 1000000 / TICKS_PER_SEC); }

// Polls reg until (value & mask) == want, for at most `ticks` ticks.
bool wait_ticks(uint16_t reg, uint16_t mask, uint16_t want, uint64_t ticks) {
	// One poll per 100 us; the added 1 leaves at least one read when the tick count rounds down to
	// nothing.
	uint64_t polls = ticks * 1000000 / TICKS_PER_SEC / 100 + 1;
	for (uint64_t i = 0; i < polls; i++) {
		if ((pp_read(reg) & mask) == want)
			return true;
		timer_delay_us(100);
	}
	return false;
}

bool wait_polls(uint16_t reg, uint16_t mask, uint16_t want, unsigned int polls) {
	for (unsigned int i = 0; i < polls; i++) {
		if ((pp_read(reg) & mask) == want)
			return true;
		timer_delay_us(CS_POLL_US);
	}
	return false;
}

bool cs89x0_wait_eeprom() { return wait_polls(CS_PP_SELF_ST, CS_EEPROM_BUSY, 0, CS_EEPROM_POLLS); }

void cs89x0_clear_line() {
	printf("\r");
	for (unsigned int i = 0; i < 79; i++)
		printf(" ");
	printf("\rcs: ");
}

void cs89x0_dc_dc(bool on) {
	bool polarity = cs.adapter_cnf & CS_ADAPTER_DC_DC_POLARITY;
	// The polarity bit decides which value means on: with it set, on writes 0x2000 and off 0xa000,
	// and with it clear the two swap. The delay after it gives the new setting time to take effect
	// before a medium is tested.
	pp_write(CS_PP_SELF_CTL, polarity == on ? 0x2000 : 0xa000);
	delay_ticks(1024);
}

// Sends a 60-byte frame from the adapter to its own address and returns 1 if the chip reports it
// sent. The coax media are judged by this, so hw_addr must be filled in first.
int cs89x0_send_test(legacy_nic* nic) {
	pp_write(CS_PP_LINE_CTL, static_cast<uint16_t>(pp_read(CS_PP_LINE_CTL) | CS_SERIAL_TX_ON));
	uint8_t frame[60] = {};
	for (unsigned int i = 0; i < 6; i++)
		frame[i] = frame[6 + i] = nic->hw_addr[i];
	// Bytes 12 and 13 hold a length, high byte first: 0x002e is 46, the 60 bytes less the 14-byte
	// header.
	frame[12] = 0x00;
	frame[13] = 0x2e;
	frame[16] = 0xf3;
	outw(CS_TX_AFTER_ALL, port(CS_TX_CMD));
	outw(60, port(CS_TX_LEN));
	if (!wait_ticks(CS_PP_BUS_ST, CS_READY_FOR_TX, CS_READY_FOR_TX, 2))
		return 0;
	legacy_write_words(port(CS_DATA), frame, sizeof(frame));
	printf(" sending test packet ");
	delay_ticks(2);
	// Both bits come from one read and are compared together, so a frame reported sent but with an
	// error counts as failed.
	if ((pp_read(CS_PP_TX_EVENT) & (CS_TX_EVENT_SENT | CS_TX_EVENT_ERROR)) == CS_TX_EVENT_SENT) {
		printf("succeeded");
		return 1;
	}
	printf("failed");
	return 0;
}

// Judges twisted pair by the link status, without sending anything, and returns 0 when there is no
// link. The line control is built from cs.line_ctl, so the automatic-selection bit survives here
// if the probe set it.
uint16_t cs89x0_detect_tp() {
	cs89x0_clear_line();
	printf("attempting %s:", "TP");
	pp_write(CS_PP_LINE_CTL, static_cast<uint16_t>(cs.line_ctl & ~CS_AUI_ONLY));
	cs89x0_dc_dc(false);
	delay_ticks(4);
	if (!(pp_read(CS_PP_LINE_ST) & CS_LINK_OK))
		return 0;
	if (cs.chip == CHIP_CS8900)
		return CS_MEDIUM_10BASET;
	pp_write(CS_PP_AUTONEG_CTL, cs.auto_neg_cnf & 0x83c0);
	// A negotiation that times out does not fail the medium: the link was already seen, so
	// 10Base-T is still returned.
	if ((cs.auto_neg_cnf & 0x8300) == 0x100) {
		printf(" negotiating duplex... ");
		if (!wait_ticks(CS_PP_AUTONEG_ST, CS_AUTONEG_BUSY, 0, 0xa000))
			printf("time out ");
	}
	printf((pp_read(CS_PP_AUTONEG_ST) & CS_FULL_DUPLEX) ? "using full duplex" : "using half duplex");
	return CS_MEDIUM_10BASET;
}

uint16_t cs89x0_detect_coax(legacy_nic* nic, bool bnc) {
	cs89x0_clear_line();
	printf("attempting %s:", bnc ? "BNC" : "AUI");
	cs89x0_dc_dc(bnc);
	// 0x300 covers CS_AUI_ONLY and CS_AUTO_AUI_10BASET. The second is set in cs.line_ctl during an
	// automatic search and must go, or the test would not be held to the AUI side.
	pp_write(CS_PP_LINE_CTL, static_cast<uint16_t>((cs.line_ctl & ~0x300) | CS_AUI_ONLY));
	if (!cs89x0_send_test(nic))
		return 0;
	return bnc ? CS_MEDIUM_BNC : CS_MEDIUM_AUI;
}

// Relies on cs.base, cs.chip and nic->hw_addr, which the probe sets beforehand. The line control
// is not written here; the media detection and the end of the probe do that.
void cs89x0_reset_chip(legacy_nic* nic) {
	pp_write(CS_PP_SELF_CTL, static_cast<uint16_t>(pp_read(CS_PP_SELF_CTL) | CS_POWER_ON_RESET));
	delay_ticks(2);
	if (cs.chip != CHIP_CS8900) {
		if (cs.irq != 0xffff)
			pp_write(CS_PP_CS8920_INT, cs.irq);
		if (cs.mem_base) {
			outw(CS_PP_CS8920_MEMBASE, port(CS_PP_ADDRESS));
			outb(static_cast<uint8_t>(cs.mem_base >> 8), port(CS_PP_DATA + 1));
			outw(CS_PP_CS8920_MEMBASE + 2, port(CS_PP_ADDRESS));
			outb(static_cast<uint8_t>(cs.mem_base >> 24), port(CS_PP_DATA + 1));
		}
	}
	(void)wait_ticks(CS_PP_SELF_ST, CS_INIT_DONE, CS_INIT_DONE, 2);
	pp_write(CS_PP_BUS_CTL, 0);
	// Two address bytes go into each register, the first in the low half: 0x00 and 0x11 become
	// 0x1100 at CS_PP_IA, and the later pairs go to offsets 2 and 4.
	for (uint16_t i = 0; i < 3; i++)
		pp_write(static_cast<uint16_t>(CS_PP_IA + 2 * i),
			static_cast<uint16_t>(nic->hw_addr[2 * i] | (nic->hw_addr[2 * i + 1] << 8)));
	pp_write(CS_PP_RX_CTL, CS_RX_OWN_BROADCAST_GOOD);
	pp_write(CS_PP_RX_CFG, 0);
	pp_write(CS_PP_TX_CFG, 0);
	pp_write(CS_PP_BUF_CFG, 0);
	// Leaves the signature register selected, because detection at an even address reads the data
	// port without choosing a register first.
	outw(0, port(CS_PP_ADDRESS));
	cs.rx_pending = false;
}

void cs89x0_reset(legacy_nic* nic, void*) { cs89x0_reset_chip(nic); }

// Ends a failed probe: the 0 it returns is the probe's failure result. A null message prints
// nothing, for fail_media, which has printed its own.
int fail(const char* message) {
	if (message)
		printf("%s", message);
	outw(0, port(CS_PP_ADDRESS));
	return 0;
}

// Media unavailable or none working: serial receive and transmit off.
int fail_media(const char* message) {
	printf("%s", message);
	cs.line_ctl &= static_cast<uint16_t>(~(CS_SERIAL_RX_ON | CS_SERIAL_TX_ON));
	pp_write(CS_PP_LINE_CTL, cs.line_ctl);
	return fail(nullptr);
}

void skip_frame() { pp_write(CS_PP_RX_CFG, CS_RX_SKIP); }

int cs89x0_poll(legacy_nic* nic, int retrieve) {
	// A call with retrieve 0 uses up the event but leaves the frame, and rx_pending carries that
	// over to the next call. It is tested first so that the event register is not read again while
	// a frame waits.
	if (!cs.rx_pending && !(pp_read(CS_PP_RX_EVENT) & CS_RX_EVENT_OK))
		return 0;
	// The event is gone once read: the frame is waiting until taken.
	cs.rx_pending = true;
	if (!retrieve)
		return 1;
	// Cleared before the data port is touched, since each path below either reads the frame or
	// skips it.
	cs.rx_pending = false;
	(void)inw(port(CS_DATA));
	uint16_t length = inw(port(CS_DATA));
	// A length too short for an Ethernet header is dropped and reported as no packet.
	if (length < 14) {
		skip_frame();
		return 0;
	}
	if (length > LEGACY_PACKET_MAX) {
		// Dropped unread; the wrapper counts it by its length.
		skip_frame();
		nic->packet_len = length;
		return 1;
	}
	legacy_read_words(port(CS_DATA), nic->packet, length);
	nic->packet_len = length;
	return 1;
}

// Waits until the chip reports the frame's fate or the polls run out. nic->tx_rc is written on
// failure alone, so a sent frame leaves it as the caller had it.
void cs89x0_transmit(legacy_nic* nic, const uint8_t* destination, uint16_t type, uint32_t size,
	const uint8_t* data) {
	uint32_t length = size + 14;
	if (length > LEGACY_PACKET_MAX) {
		nic->tx_rc = ERR(EMSGSIZE);
		return;
	}
	// The chip must have the command and the length before it can report room for the frame; the
	// data port is not written until CS_READY_FOR_TX shows.
	outw(CS_TX_AFTER_ALL, port(CS_TX_CMD));
	outw(static_cast<uint16_t>(length), port(CS_TX_LEN));
	if (!wait_polls(CS_PP_BUS_ST, CS_READY_FOR_TX, CS_READY_FOR_TX, CS_TX_READY_POLLS)) {
		nic->tx_rc = ERR(ETIMEDOUT);
		return;
	}
	uint8_t header[14];
	legacy_eth_header(header, destination, nic->hw_addr, type);
	legacy_write_words(port(CS_DATA), header, sizeof(header));
	legacy_write_words(port(CS_DATA), data, size);
	for (unsigned int i = 0; i < CS_TX_DONE_POLLS; i++) {
		uint16_t event = pp_read(CS_PP_TX_EVENT);
		// The error bit is tested first, so an event with both bits set ends as EIO.
		if (event & CS_TX_EVENT_ERROR) {
			nic->tx_rc = ERR(EIO);
			return;
		}
		if (event & CS_TX_EVENT_SENT)
			return;
		timer_delay_us(CS_POLL_US);
	}
	nic->tx_rc = ERR(ETIMEDOUT);
}

constinit const legacy_nic_operations cs89x0_operations = {
	legacy_nic_connect_stub, cs89x0_poll, cs89x0_transmit, legacy_nic_irq_stub,
};

int cs89x0_probe(legacy_nic* nic, void* hwdev) {
	auto* isa = static_cast<isa_card*>(hwdev);
	cs = {};
	// The base must be in place before the first pp_read, because port() adds it to the offset.
	// Clearing bit 0 turns the probe address 0x301 into the real base 0x300.
	cs.base = static_cast<uint16_t>(isa->ioaddr & ~1u);
	nic->io_base = cs.base;
	uint16_t revision = pp_read(CS_PP_REVISION);
	// The mask leaves out bits 8 to 12, which give the revision letter: 0x0300 yields chip 0x0000,
	// a CS8900, and the letter D.
	cs.chip = revision & 0xe0ff;
	char letter = static_cast<char>('A' + ((revision >> 8) & 0x1f));
	printf("\ncs: cs89%c0%s rev %c, base %#hX", cs.chip == CHIP_CS8900 ? '0' : '2',
		cs.chip == CHIP_CS8920M ? "M" : "", letter, cs.base);
	if (!(pp_read(CS_PP_SELF_ST) & CS_EEPROM_PRESENT))
		return fail("\ncs: no EEPROM...\n");
	uint16_t words[CS_EEPROM_CONFIG_WORDS];
	for (uint16_t i = 0; i < CS_EEPROM_CONFIG_WORDS; i++) {
		if (!cs89x0_wait_eeprom())
			return fail("\ncs: EEPROM read failed...\n");
		// The EEPROM must be idle before a command and again before its data is read. The words
		// run from 0x1c to 0x2f, so the last command, with i = 19, is 0x022f.
		pp_write(CS_PP_EEPROM_CMD, static_cast<uint16_t>(CS_EEPROM_READ | (CS_EEPROM_CONFIG_WORD + i)));
		if (!cs89x0_wait_eeprom())
			return fail("\ncs: EEPROM read failed...\n");
		words[i] = pp_read(CS_PP_EEPROM_DATA);
	}
	if (!cs89x0_config_sum_ok(words))
		return fail("\ncs: EEPROM checksum bad...\n");
	cs.auto_neg_cnf = words[7];
	cs.adapter_cnf = words[8];
	cs.mem_base = static_cast<uint32_t>(words[4]) << 8;
	printf("%s%s%s, addr ", (cs.adapter_cnf & CS_ADAPTER_10BASET) ? ", RJ-45" : "",
		(cs.adapter_cnf & CS_ADAPTER_AUI) ? ", AUI" : "", (cs.adapter_cnf & CS_ADAPTER_BNC) ? ", BNC" : "");

	cs.irq = 0xffff;
	if (cs.chip != CHIP_CS8900) {
		// Other chips than the CS8900 may already hold an interrupt number; 1 to 14 is accepted,
		// and otherwise the EEPROM selector below decides.
		uint16_t irq = pp_read(CS_PP_CS8920_INT) & 0xff;
		if (irq >= 1 && irq <= 14)
			cs.irq = irq;
	}
	if (cs.irq == 0xffff) {
		uint16_t selector = words[3] & 0x0f;
		if (selector & 0x0c) {
			printf("\ncs: BUG: isa_config is %d\n", selector);
			cs.irq = selector;
		} else {
			// On a CS8900 the selector is an index, so 2 means interrupt 12; on the other chips it
			// is the number itself.
			cs.irq = cs.chip == CHIP_CS8900 ? static_cast<uint16_t>(cs8900_irq(words[3])) : selector;
		}
	}
	nic->irq = static_cast<uint8_t>(cs.irq);
	for (unsigned int i = 0; i < 3; i++) {
		nic->hw_addr[2 * i] = static_cast<uint8_t>(words[i]);
		nic->hw_addr[2 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
	}

	cs.line_ctl = (cs.adapter_cnf & 0xc000) == 0xc000 ? CS_LOW_RX_SQUELCH : 0;
	uint16_t configured = cs.adapter_cnf & CS_ADAPTER_MEDIUM;
	uint16_t present = cs.adapter_cnf & (CS_ADAPTER_10BASET | CS_ADAPTER_AUI | CS_ADAPTER_BNC);
	// A fixed medium needs its own connector bit, while automatic selection needs at least one
	// connector of the three.
	bool available = (configured == CS_MEDIUM_10BASET && (present & CS_ADAPTER_10BASET)) ||
		(configured == CS_MEDIUM_AUI && (present & CS_ADAPTER_AUI)) ||
		(configured == CS_MEDIUM_BNC && (present & CS_ADAPTER_BNC)) || (configured == CS_MEDIUM_AUTO && present);
	if (!available)
		return fail_media("cs: EEPROM is configured for unavailable media\n");

	// Comes after hw_addr is filled, because the reset programs it, and before detection, which
	// sends from that address.
	cs89x0_reset_chip(nic);

	uint16_t medium = 0;
	if (configured != CS_MEDIUM_AUTO) {
		if (configured == CS_MEDIUM_10BASET)
			medium = cs89x0_detect_tp();
		else
			medium = cs89x0_detect_coax(nic, configured == CS_MEDIUM_BNC);
		if (!medium) {
			cs89x0_clear_line();
			// The chosen text is itself the format, and its %s takes the shared ending, giving for
			// example "10Base-5 (AUI) has no cable".
			printf(configured == CS_MEDIUM_10BASET ? "10Base-T (RJ-45%s" :
				configured == CS_MEDIUM_AUI    ? "10Base-5 (AUI%s" :
								 "10Base-2 (BNC%s",
				") has no cable\n");
			// Configured to be used even without a cable.
			if (cs.auto_neg_cnf & 0x40)
				medium = configured;
		}
	} else {
		// The search goes from twisted pair to AUI to BNC, trying the connectors the EEPROM lists
		// and stopping at the first that works.
		cs.line_ctl |= CS_AUTO_AUI_10BASET;
		if (present & CS_ADAPTER_10BASET)
			medium = cs89x0_detect_tp();
		if (!medium && (present & CS_ADAPTER_AUI))
			medium = cs89x0_detect_coax(nic, false);
		if (!medium && (present & CS_ADAPTER_BNC))
			medium = cs89x0_detect_coax(nic, true);
		if (!medium) {
			cs89x0_clear_line();
			return fail_media("no media detected\n");
		}
	}
	cs89x0_clear_line();
	switch (medium) {
	case CS_MEDIUM_10BASET: printf("using 10Base-T (RJ-45)\n"); break;
	case CS_MEDIUM_AUI: printf("using 10Base-5 (AUI)\n"); break;
	case CS_MEDIUM_BNC: printf("using 10Base-2 (BNC)\n"); break;
	default: return fail_media("no network cable attached to configured media\n");
	}
	// On the line control the medium's detection left.
	cs.line_ctl = static_cast<uint16_t>(pp_read(CS_PP_LINE_CTL) | CS_SERIAL_RX_ON | CS_SERIAL_TX_ON);
	pp_write(CS_PP_LINE_CTL, cs.line_ctl);
	// Installed last, so a probe that fails earlier leaves the operations alone.
	nic->ops = &cs89x0_operations;
	return 1;
}

void cs89x0_set_drvdata(void* hwdev, void* netdev) { isa_set_drvdata(static_cast<isa_card*>(hwdev), netdev); }
void* cs89x0_get_drvdata(void* hwdev) { return isa_get_drvdata(static_cast<isa_card*>(hwdev)); }

int cs89x0_isa_detect(isa_card* isa) {
	uint16_t base = static_cast<uint16_t>(isa->ioaddr & ~1u);
	// An odd table address stands for the even one below it, with a check for a chip in reset.
	// Writing 0 to the address port then selects the signature for the read below.
	if (isa->ioaddr & 1) {
		// A chip still in reset shows bits 12-13 at its address port.
		if ((inw(static_cast<uint16_t>(base + CS_PP_ADDRESS)) & 0x3000) != 0x3000)
			return ERR(ENODEV);
		outw(0, static_cast<uint16_t>(base + CS_PP_ADDRESS));
	}
	if (inw(static_cast<uint16_t>(base + CS_PP_DATA)) != CS_SIGNATURE)
		return ERR(ENODEV);
	return legacy_nic_attach(isa, cs89x0_set_drvdata, &isa->dev, cs89x0_probe, cs89x0_reset);
}

void cs89x0_isa_remove(isa_card* isa) { legacy_nic_detach(isa, cs89x0_get_drvdata, cs89x0_reset); }

// The even addresses come first, so all of them are tried by reading alone before an odd one may
// write to a port.
constinit const uint16_t cs89x0_probe_addrs[] = {
	0x300, 0x320, 0x340, 0x200, 0x220, 0x240, 0x260, 0x280, 0x2a0, 0x2c0, 0x2e0,
	0x301, 0x321, 0x341, 0x201, 0x221, 0x241, 0x261, 0x281, 0x2a1, 0x2c1, 0x2e1,
};

} // namespace

bool cs89x0_config_sum_ok(const uint16_t (&words)[CS_EEPROM_CONFIG_WORDS]) {
	// The sum wraps at 16 bits: 0x1234 and 0xedcc with zeros elsewhere make 0x10000, which is kept
	// as 0 and passes.
	uint16_t sum = 0;
	for (uint16_t w : words)
		sum = static_cast<uint16_t>(sum + w);
	return sum == 0;
}

int cs8900_irq(uint16_t isa_config) {
	static constexpr int map[4] = { 10, 11, 12, 5 };
	// The mask keeps the index inside the table whatever the upper bits hold: 0x0f selects entry
	// 3, interrupt 5.
	return map[isa_config & 3];
}

TABLE_ENTRY(isa_drivers, ISA_DRIVER_KEY_NORMAL) isa_card_driver cs89x0_isa_driver = {
	"cs89x0", cs89x0_probe_addrs, sizeof(cs89x0_probe_addrs) / sizeof(cs89x0_probe_addrs[0]), 0x630e, 0x0007,
	cs89x0_isa_detect, cs89x0_isa_remove,
};

} // namespace nimb
