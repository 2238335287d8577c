// The SMC 91C9x/91C1xx on ISA: detection by the bank register's signature,
// the base register and the chip id; the MMU's packets for transmit and
// receive; the PHY of the chips that have one, through the management
// register.
#include "drivers/legacy/smc9000/smc9000.h"

#include "core/errno.h"
#include "core/format.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "drivers/bus/isa.h"

namespace nimb {

// Finds the chip at a fixed set of ISA addresses, then sends and receives by polling, with the
// interrupt mask held at zero. Detection works out its ports from the candidate address; once it
// passes, the probe stores that address in smc_base, on which the register helpers depend.
// Register offsets repeat across four banks, so the right bank must be selected before a port is
// touched, and the MII routines put back the bank they found. Frames cross the data port as words:
// allocate, fill, enqueue and release to send; read, then remove and release to receive.
FILE_NUMBER(FILENO_smc9000);

namespace {

constexpr unsigned int SMC_ALLOC_TRIES = 30;
constexpr uint64_t SMC_WAIT_TICKS = 5120;

// Holds the one active card's address. It is zero until the probe runs, so nothing that goes
// through port() may be called earlier.
constinit uint16_t smc_base = 0;

uint16_t port(uint8_t offset) { return static_cast<uint16_t>(smc_base + offset); }
void select_bank(uint16_t bank) { outw(bank, port(SMC_BANK_SELECT)); }
uint16_t current_bank() { return inw(port(SMC_BANK_SELECT)) & 7; }

// Waits up to `ticks` for an interrupt status bit.
bool wait_interrupt(uint8_t bit, uint64_t ticks) {
	// Turns ticks into 100 us polls, plus one so that a zero wait still looks once. At 1024 ticks
	// a second, 5120 ticks are 5,000,000 us, or 50001 polls. The caller must have bank 2 selected,
	// because the status offset means something else in other banks.
	uint64_t polls = ticks * 1000000 / TICKS_PER_SEC / 100 + 1;
	for (uint64_t i = 0; i < polls; i++) {
		if (inb(port(SMC_INT_STATUS)) & bit)
			return true;
		timer_delay_us(100);
	}
	return false;
}

void smc9000_enable() {
	select_bank(0);
	outw(0x81, port(SMC_TCR));
	outw(0x300, port(SMC_RCR));
}

// Leaves the receiver and transmitter off and bank 2 selected; smc9000_enable() has to follow
// before frames can move.
void smc9000_reset() {
	select_bank(0);
	outw(0x8000, port(SMC_RCR));
	// The values are discarded: the reads only let time pass while the reset bit is set.
	for (unsigned int i = 0; i < 3; i++)
		(void)inw(port(SMC_RCR));
	outw(0, port(SMC_RCR));
	outw(0, port(SMC_TCR));
	select_bank(2);
	outw(SMC_MMU_RESET, port(SMC_MMU_CMD));
	outb(0, port(SMC_INT_MASK));
}

// The management line: output enable with each bit, the clock high in the
// second half of its time.
void mii_out(unsigned int bit) {
	// Bit 3 drives the line, bit 2 is the clock and bit 0 the data. The data is set up while the
	// clock is low and stays unchanged when it rises.
	uint16_t value = static_cast<uint16_t>(8 | (bit & 1));
	outw(value, port(SMC_MGMT));
	timer_delay_us(50);
	outw(static_cast<uint16_t>(value | 4), port(SMC_MGMT));
	timer_delay_us(50);
}

unsigned int mii_in() {
	// Writing without bit 3 releases the line, so that the PHY can drive it; its level is then
	// read from bit 1.
	outw(0, port(SMC_MGMT));
	timer_delay_us(50);
	outw(4, port(SMC_MGMT));
	timer_delay_us(50);
	return (inw(port(SMC_MGMT)) >> 1) & 1;
}

void mii_header(unsigned int op_bits, unsigned int phy, unsigned int reg) {
	// The 32 ones are the MII preamble, by which a PHY finds the start of a frame. The four bits
	// after it are start and opcode: 0110 for a read, 0101 for a write.
	for (unsigned int i = 0; i < 32; i++)
		mii_out(1);
	for (int i = 3; i >= 0; i--)
		mii_out((op_bits >> i) & 1);
	for (int i = 4; i >= 0; i--)
		mii_out((phy >> i) & 1);
	for (int i = 4; i >= 0; i--)
		mii_out((reg >> i) & 1);
}

uint16_t mii_read(unsigned int phy, unsigned int reg) {
	// The management register is in bank 3, while callers may be working in another bank;
	// restoring it lets phy_setup() write bank 0 registers after a read without selecting again.
	uint16_t bank = current_bank();
	select_bank(3);
	mii_header(0x6, phy, reg);
	// Turnaround: the line is the PHY's.
	(void)mii_in();
	uint16_t value = 0;
	for (unsigned int i = 0; i < 16; i++)
		value = static_cast<uint16_t>((value << 1) | mii_in());
	outw(0, port(SMC_MGMT));
	select_bank(bank);
	return value;
}

void mii_write(unsigned int phy, unsigned int reg, uint16_t value) {
	uint16_t bank = current_bank();
	select_bank(3);
	mii_header(0x5, phy, reg);
	// In a write the turnaround is driven from this side, as a one and then a zero.
	mii_out(1);
	mii_out(0);
	for (int i = 15; i >= 0; i--)
		mii_out((value >> i) & 1);
	outw(0, port(SMC_MGMT));
	select_bank(bank);
}

// Zero and all ones are what an address with no PHY typically returns, so they cannot count as an
// identifier.
bool phy_id_valid(uint16_t id) { return id != 0 && id != 0xffff && id != 0x8000; }

void phy_setup() {
	int phy = -1;
	uint16_t id1 = 0, id2 = 0;
	// The first address with two plausible identifier words wins. A read takes 63 clocks of 100
	// us, about 6.3 ms, so a scan that finds nothing costs some 0.4 s.
	for (unsigned int a = 0; a < 32 && phy < 0; a++) {
		id1 = mii_read(a, 2);
		id2 = mii_read(a, 3);
		if (phy_id_valid(id1) && phy_id_valid(id2))
			phy = static_cast<int>(a);
	}
	if (phy < 0) {
		printf("No PHY found\n");
		return;
	}
	unsigned int a = static_cast<unsigned int>(phy);
	if (id1 == 0x0016 && (id2 & 0xfff0) == 0xf840)
		printf("PHY=LAN83C183 (LAN91C111 Internal)\n");
	else if (id1 == 0x0282 && (id2 & 0xfff0) == 0x1c50)
		printf("PHY=LAN83C180\n");
	mii_write(a, 0, 0x8000);
	// The PHY clears the reset bit itself when it has finished. The wait ends after 3 s at most,
	// and set-up goes on either way.
	for (unsigned int i = 0; i < 6 && (mii_read(a, 0) & 0x8000); i++)
		timer_delay_ms(500);
	uint16_t status_output = mii_read(a, 0x12);
	mii_write(a, 0x13, 0x3fc0);
	select_bank(0);
	outw(0x38ac, port(SMC_MCR));
	uint16_t status = mii_read(a, 1);
	// Starts from the 802.3 selector and adds an advertisement bit for each ability in the status
	// register. A status of 0x7809 has the four 10 and 100 Mbit/s modes, which gives 0x1e1.
	uint16_t advertise = 1;
	const uint16_t abilities[5][2] = { { 0x8000, 0x200 }, { 0x4000, 0x100 }, { 0x2000, 0x80 }, { 0x1000, 0x40 },
		{ 0x0800, 0x20 } };
	for (const auto& ab : abilities) {
		if (status & ab[0])
			advertise |= ab[1];
	}
	mii_write(a, 4, advertise);
	mii_write(a, 0, 0x1200);
	// Waits up to 10 s for negotiation to complete (0x20). A remote fault (0x10) starts it again.
	for (unsigned int i = 0; i < 20; i++) {
		uint16_t s = mii_read(a, 1);
		if (s & 0x20)
			break;
		timer_delay_ms(500);
		if (s & 0x10)
			mii_write(a, 0, 0x3300);
	}
	uint16_t control = (status_output & 0x80) ? 0x38ac : 0x18ac;
	if (status_output & 0x40)
		control |= 0x1000;
	else
		control &= static_cast<uint16_t>(~0x1000);
	select_bank(0);
	outw(control, port(SMC_MCR));
}

int smc9000_poll(legacy_nic* nic, int retrieve) {
	select_bank(2);
	if (inw(port(SMC_FIFO)) & SMC_FIFO_RX_EMPTY)
		return 0;
	// A mere check leaves the packet at the head of the FIFO for the next call to fetch. Past this
	// point each exit must remove and release it, or the same packet would block those behind it.
	if (!retrieve)
		return 1;
	outw(SMC_PTR_RX_READ_AUTO_INC, port(SMC_POINTER));
	uint16_t status = inw(port(SMC_DATA));
	if (status & SMC_RX_ERRORS) {
		printf("SMC9000: RX error\n");
		outw(SMC_MMU_REMOVE_RELEASE_RX, port(SMC_MMU_CMD));
		return 0;
	}
	uint32_t count = inw(port(SMC_DATA)) & 0x7ff;
	// Status, count and control words at the least.
	if (count < 6 || (count & 1)) {
		outw(SMC_MMU_REMOVE_RELEASE_RX, port(SMC_MMU_CMD));
		return 0;
	}
	// The six bytes are the status, count and control words. A 61-byte frame has count 66: 60
	// bytes are read as whole words, and the control word supplies the last one.
	uint32_t data = count - 6;
	if (data > LEGACY_PACKET_MAX) {
		// Dropped unread; the wrapper counts it by its length.
		outw(SMC_MMU_REMOVE_RELEASE_RX, port(SMC_MMU_CMD));
		nic->packet_len = data;
		return 1;
	}
	legacy_read_words(port(SMC_DATA), nic->packet, data);
	uint16_t last = inw(port(SMC_DATA));
	nic->packet_len = data;
	if ((last >> 8) & SMC_CONTROL_ODD) {
		// When the odd byte would not fit, only the length grows, so the wrapper sees an oversized
		// packet and nothing is written past the buffer.
		if (data + 1 > LEGACY_PACKET_MAX)
			nic->packet_len = data + 1;
		else
			nic->packet[nic->packet_len++] = static_cast<uint8_t>(last);
	}
	outw(SMC_MMU_REMOVE_RELEASE_RX, port(SMC_MMU_CMD));
	return 1;
}

void smc9000_transmit(legacy_nic* nic, const uint8_t* destination, uint16_t type, uint32_t size,
	const uint8_t* data) {
	// Header and data rounded up to an even length: 1500 bytes of data give 1514, and the
	// allocation command carries its high byte, 5.
	uint32_t length = (size + 15) & ~1u;
	if (size + 14 > LEGACY_PACKET_MAX || length > 0x7ff) {
		nic->tx_rc = ERR(EMSGSIZE);
		return;
	}
	select_bank(2);
	bool allocated = false;
	// A timed-out allocation resets the MMU before the next try. An allocation that completes but
	// reports failure is not retried.
	for (unsigned int i = 0; i < SMC_ALLOC_TRIES && !allocated; i++) {
		outw(static_cast<uint16_t>(SMC_MMU_ALLOC | (length >> 8)), port(SMC_MMU_CMD));
		allocated = wait_interrupt(SMC_INT_ALLOC, SMC_WAIT_TICKS);
		if (allocated) {
			outb(SMC_INT_ALLOC, port(SMC_INT_STATUS));
		} else {
			printf("SMC9000: Memory allocation timed out, resetting MMU.\n");
			outw(SMC_MMU_RESET, port(SMC_MMU_CMD));
		}
	}
	if (!allocated) {
		nic->tx_rc = ERR(ETIMEDOUT);
		return;
	}
	uint8_t result = inb(port(SMC_AR));
	if (result & SMC_AR_FAILED) {
		printf("SMC9000: Memory allocation failed. \n");
		nic->tx_rc = ERR(ENOBUFS);
		return;
	}
	// The pointer and data registers act on the packet selected here, so this must come before the
	// frame is written.
	outb(result, port(SMC_PNR));
	outw(SMC_PTR_AUTO_INC, port(SMC_POINTER));
	// The status word is only a placeholder; the chip fills it in after sending, and it is read
	// back below.
	outw(0, port(SMC_DATA));
	// Status, count, the data and the control word, whose high byte comes
	// last (an odd frame's last byte shares that word).
	outw(static_cast<uint16_t>(6 + ((size + 14) & ~1u)), port(SMC_DATA));
	uint8_t header[14];
	legacy_eth_header(header, destination, nic->hw_addr, type);
	legacy_write_words(port(SMC_DATA), header, sizeof(header));
	// An odd frame's last byte shares the control word.
	legacy_write_words(port(SMC_DATA), data, size, SMC_CONTROL_ODD);
	// Even frames need their own control word, without the odd flag. For odd ones the call above
	// has already written it.
	if (!(size & 1))
		outw(0, port(SMC_DATA));
	outw(SMC_MMU_ENQUEUE, port(SMC_MMU_CMD));
	if (!wait_interrupt(SMC_INT_TX, SMC_WAIT_TICKS)) {
		printf("SMC9000: TX timed out, resetting board\n");
		smc9000_reset();
		// Back to transmitting and receiving, or the board stays off.
		smc9000_enable();
		select_bank(2);
		nic->tx_rc = ERR(ETIMEDOUT);
		return;
	}
	outb(SMC_INT_TX, port(SMC_INT_STATUS));
	// Selects the packet that the FIFO reports as sent, so that the status read and the release
	// below apply to it. The release is needed after a failed send too, or its memory would stay
	// taken.
	outb(static_cast<uint8_t>(inw(port(SMC_FIFO)) & 0x7f), port(SMC_PNR));
	outw(SMC_PTR_READ_AUTO_INC, port(SMC_POINTER));
	uint16_t tx_status = inw(port(SMC_DATA));
	if (!(tx_status & 1)) {
		// A failed transmit stops the transmitter.
		select_bank(0);
		outw(static_cast<uint16_t>(inw(port(SMC_TCR)) | 1), port(SMC_TCR));
		select_bank(2);
		nic->tx_rc = ERR(EIO);
	}
	outw(SMC_MMU_RELEASE, port(SMC_MMU_CMD));
}

constinit const legacy_nic_operations smc9000_operations = {
	legacy_nic_connect_stub, smc9000_poll, smc9000_transmit, legacy_nic_irq_stub,
};

int smc9000_probe(legacy_nic* nic, void* hwdev) {
	auto* isa = static_cast<isa_card*>(hwdev);
	nic->irq = 0;
	nic->io_base = isa->ioaddr;
	smc_base = isa->ioaddr;
	select_bank(1);
	// The address registers hold two bytes to a word, the first in the low half.
	for (unsigned int i = 0; i < 3; i++) {
		uint16_t w = inw(port(static_cast<uint8_t>(SMC_IA + 2 * i)));
		nic->hw_addr[2 * i] = static_cast<uint8_t>(w);
		nic->hw_addr[2 * i + 1] = static_cast<uint8_t>(w >> 8);
	}
	bool aui = inw(port(SMC_CONFIG)) & 0x100;
	select_bank(0);
	// The size is a multiplier times a count of 256-byte units: a multiplier of 1 and a count of
	// 24 make 6144 bytes.
	int memory = ((inw(port(SMC_MCR)) >> 9) & 7) * (inw(port(SMC_MIR)) & 0xff) * 256;
	select_bank(3);
	uint16_t revision = inw(port(SMC_REVISION));
	const char* name = smc9000_chip_name(revision);
	smc9000_reset();
	printf("SMC9000 %s\n", "Version 0.99 98-09-30");
	printf("%s rev:%d I/O port:%hX Interface:%s RAM:%d bytes \n", name, revision & 0x0f, smc_base,
		aui ? "AUI" : "TP", memory);
	// Follows the reset, which cleared both control registers. It also runs when no PHY is found,
	// since phy_setup() then just returns.
	smc9000_enable();
	phy_setup();
	nic->ops = &smc9000_operations;
	return 1;
}

void smc9000_disable(legacy_nic*, void*) {
	smc9000_reset();
	select_bank(2);
	outb(0, port(SMC_INT_MASK));
	select_bank(0);
	outb(0, port(SMC_RCR));
	outb(0, port(SMC_TCR));
}

void smc9000_set_drvdata(void* hwdev, void* netdev) { isa_set_drvdata(static_cast<isa_card*>(hwdev), netdev); }
void* smc9000_get_drvdata(void* hwdev) { return isa_get_drvdata(static_cast<isa_card*>(hwdev)); }

int smc9000_isa_detect(isa_card* isa) {
	uint16_t base = isa->ioaddr;
	auto bank_port = static_cast<uint16_t>(base + SMC_BANK_SELECT);
	// Read before anything is written, as the port may belong to another card. The signature must
	// also survive a bank change, which rules out a chance value.
	if ((inw(bank_port) >> 8) != 0x33)
		return ERR(ENODEV);
	outw(0, bank_port);
	if ((inw(bank_port) >> 8) != 0x33)
		return ERR(ENODEV);
	outw(1, bank_port);
	// The chip's own idea of its address must agree: at 0x300 the register's high byte is 0x18,
	// and 0x1800 >> 3 is 0x300.
	if (((inw(static_cast<uint16_t>(base + SMC_BASE)) >> 3) & 0x3e0) != base)
		return ERR(ENODEV);
	outw(3, bank_port);
	// Turning away unknown chips here also means that the probe has a name to print.
	if (!smc9000_chip_name(inw(static_cast<uint16_t>(base + SMC_REVISION))))
		return ERR(ENODEV);
	return legacy_nic_attach(isa, smc9000_set_drvdata, &isa->dev, smc9000_probe, smc9000_disable);
}

void smc9000_isa_remove(isa_card* isa) { legacy_nic_detach(isa, smc9000_get_drvdata, smc9000_disable); }

// Multiples of 0x20 from 0x200 to 0x3e0, just the values that the mask in the base check can
// yield.
constinit const uint16_t smc9000_probe_addrs[] = {
	0x200, 0x220, 0x240, 0x260, 0x280, 0x2a0, 0x2c0, 0x2e0,
	0x300, 0x320, 0x340, 0x360, 0x380, 0x3a0, 0x3c0, 0x3e0,
};

} // namespace

const char* smc9000_chip_name(uint16_t revision) {
	switch ((revision >> 4) & 0x0f) {
	case 3: return "SMC91C90/91C92";
	// Two chips share id 4 and differ by revision: 0x45 is the 91C94, 0x46 the 91C96.
	case 4: return (revision & 0x0f) > 5 ? "SMC91C96" : "SMC91C94";
	case 5: return "SMC91C95";
	case 7: return "SMC91C100";
	case 8: return "SMC91C100FD";
	case 9: return "SMC91C11xFD";
	default: return nullptr;
	}
}

TABLE_ENTRY(isa_drivers, ISA_DRIVER_KEY_NORMAL) isa_card_driver smc9000_isa_driver = {
	"SMC9000", smc9000_probe_addrs, sizeof(smc9000_probe_addrs) / sizeof(smc9000_probe_addrs[0]), 0xd041, 0x8228,
	smc9000_isa_detect, smc9000_isa_remove,
};

} // namespace nimb
