// Stopping, resetting and programming the Broadcom gigabit controller: the
// handshakes with the management firmware and the boot code, the core
// clock reset, the orderly stop of every engine and the initialisation an
// open performs; also interrupts on and off, the station address and the
// TX descriptor writer.
#include "core/errno.h"
#include "core/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "drivers/bus/pci.h"
#include "drivers/net/bcmgb/bcmgb.h"
#include "net/netdevice.h"

namespace nimb {

// Stops, resets and programs the controller, using the mode words that identification stored in
// bcmgb_private. bcmgb_init_controller signs on with the firmware, resets the chip, then sets up
// memory, rings, DMA and the MAC before it starts the link and opens the receive filters.
// bcmgb_halt goes the other way: it stops the engines and resets. A reset costs the chip its
// settings, so the saved words are written back from the structure, and a lasting change has to be
// made there as well as in the register. The waits are all bounded, but some timeouts are ignored
// while others end the call.
FILE_NUMBER(FILENO_bcmgb_init);

namespace {

constexpr uint32_t MISC_HOST_INT_MASK = 0x2;
constexpr uint32_t FW_DRIVER_STATE = 0xb50, FW_COMMAND = 0xb78, FW_EVENT = 0x6810, FW_EVENT_BIT = 0x4000;
// BOOT_DONE is the bitwise complement of DRIVER_MAGIC. The driver stores the magic before a reset,
// and bcmgb_chip_reset then waits for the complement to appear in the same word.
constexpr uint32_t DRIVER_MAGIC = 0x4b657654, BOOT_DONE = 0xb49a89ab;
constexpr uint32_t MAC_MODE = 0x400, TX_MODE = 0x45c, RX_MODE = 0x468, LOCAL_CTRL = 0x6808;
constexpr uint32_t GENERAL_MODE = 0x6800, MISC_CONFIG = 0x6804, COALESCE_MODE = 0x3c00;
constexpr uint32_t CFG_PCI_COMMAND = 0x04;

template <size_t N> bool one_of(uint32_t value, const uint32_t (&set)[N]) {
	for (uint32_t v : set) {
		if (v == value)
			return true;
	}
	return false;
}

// Read, change and write are separate window accesses, so bits outside the mask go back as they
// were read.
void set_bits(bcmgb_private* p, uint32_t reg, uint32_t bits) { bcmgb_write_reg(p, reg, bcmgb_read_reg(p, reg) | bits); }
void clear_bits(bcmgb_private* p, uint32_t reg, uint32_t bits) {
	bcmgb_write_reg(p, reg, bcmgb_read_reg(p, reg) & ~bits);
}

// Waits at most about 2.5 ms, 250 polls of 10 microseconds.
bool wait_event_clear(bcmgb_private* p) {
	for (unsigned int i = 0; i < 250; i++) {
		if (!(bcmgb_read_reg(p, FW_EVENT) & FW_EVENT_BIT))
			return true;
		timer_delay_us(10);
	}
	return false;
}

bool tbi(const bcmgb_private* p) { return (p->phy_flags & BCMGB_PHY_TBI_SERDES) != 0; }
bool mii_serdes(const bcmgb_private* p) { return (p->phy_flags & BCMGB_PHY_MII_SERDES) != 0; }

// Clears the enable bit of one block and waits up to about 100 ms for it to read back clear. The
// five blocks listed are skipped on GEN1 chips and reported as stopped.
int stop_engine(bcmgb_private* p, uint32_t base) {
	if (bcmgb_flag(p, BCMGB_FLAG_GEN1) && one_of(base, { 0x3400, 0x3800, 0x4000, 0x4400, 0x6400 }))
		return 0;
	bcmgb_write_reg_wait(p, base, bcmgb_read_reg(p, base) & ~2u, 0);
	for (unsigned int i = 0; i < 1000; i++) {
		if (!(bcmgb_read_reg(p, base) & 2))
			return 0;
		timer_delay_us(100);
	}
	return ERR(ENODEV);
}

// Step 5 of the initialisation: the PLL power-down dance of two chips.
void pll_workarounds(bcmgb_private* p) {
	uint32_t asic = bcmgb_asic_rev(p);
	if (bcmgb_flag(p, BCMGB_FLAG_L1_PLL)) {
		uint32_t g = bcmgb_read_reg(p, GENERAL_MODE);
		// Opens a different register view by changing general mode, touches one register and puts
		// g back unchanged. The access in the middle must stay between the two writes.
		bcmgb_write_reg(p, GENERAL_MODE, (g & 0x5fbfffff) | 0x400000);
		set_bits(p, 0x7c04, 0x1000);
		bcmgb_write_reg(p, GENERAL_MODE, g);
	}
	if (asic != 0x57785)
		return;
	uint32_t g = bcmgb_read_reg(p, GENERAL_MODE);
	if (p->chip_id == 0x57785000) {
		bcmgb_write_reg(p, GENERAL_MODE, (g & 0x5fbfffff) | 0x400000);
		set_bits(p, 0x7c14, 0x80000000);
		bcmgb_write_reg(p, GENERAL_MODE, g);
	}
	// The same pattern with bit 0x20000000 in place of 0x400000. This part runs for all 0x57785
	// chips, the one above just for the first id.
	bcmgb_write_reg(p, GENERAL_MODE, (g & 0x5fbfffff) | 0x20000000);
	bcmgb_write_reg(p, 0x7c0c, (bcmgb_read_reg(p, 0x7c0c) & ~0xffu) | 0x2c);
	bcmgb_write_reg(p, GENERAL_MODE, g);
	bcmgb_write_reg(p, 0x3604, (bcmgb_read_reg(p, 0x3604) & 0xffe0ffff) | 0x130000);
}

// Marks unused ring control blocks by writing 2 to their third word. Blocks are 16 bytes apart and
// counting starts at 1, so the first writes go to 0x118 and 0x218; block 0 of each table belongs
// to the live rings. GEN1 chips outside the cases listed have nothing to mark.
void idle_ring_blocks(bcmgb_private* p) {
	uint32_t asic = bcmgb_asic_rev(p);
	unsigned int send = 0, ret = 0;
	if (bcmgb_flag(p, BCMGB_FLAG_GEN5))
		send = 3;
	else if (asic == 0x57785)
		send = 1;
	else if (!bcmgb_flag(p, BCMGB_FLAG_GEN1))
		send = 15;
	if (bcmgb_flag(p, BCMGB_FLAG_GEN5))
		ret = 16;
	else if (!bcmgb_flag(p, BCMGB_FLAG_GEN1))
		ret = 15;
	else if (asic == 0x0a || asic == 0x57785)
		ret = 3;
	for (unsigned int n = 1; n <= send; n++)
		bcmgb_write_mem(p, 0x100 + 16 * n + 8, 2);
	for (unsigned int n = 1; n <= ret; n++)
		bcmgb_write_mem(p, 0x200 + 16 * n + 8, 2);
}

uint32_t read_dma_mode(bcmgb_private* p) {
	uint32_t asic = bcmgb_asic_rev(p);
	uint32_t m = 0x3fe;
	if (asic == 0x5717)
		m = 0x010003fe;
	else if (one_of(asic, { 0x5784, 0x5785, 0x57780 }))
		m = 0x3bfe;
	if (asic == 0x03 && !bcmgb_flag(p, BCMGB_FLAG_BOARD_VARIANT)) {
		uint32_t state = 0;
		(void)pci_read_config_dword(p->pci, BCMGB_CFG_PCI_STATE, &state);
		// Adds the two bits for asic 0x03 unless it is chip 0x3000 with state bit 0x8 clear, the
		// bit that sets FAST_BUS during identification.
		if (!(p->chip_id == 0x3000 && !(state & 0x8)))
			m |= 0x30000;
	}
	if (bcmgb_flag(p, BCMGB_FLAG_PCIE))
		m |= 0x30000;
	// Carries over one bit that the chip already holds, so this must run before the register is
	// written.
	if (asic == 0x5720)
		m |= bcmgb_read_reg(p, 0x4800) & 0x20000000;
	return m;
}

// Turns coalescing off, waits up to about 20 ms for it to stop, loads the limits, and enables it
// again last. A timeout here is not an error.
void host_coalescing(bcmgb_private* p) {
	bcmgb_write_reg(p, COALESCE_MODE, 0);
	for (unsigned int i = 0; i < 2000; i++) {
		if (!(bcmgb_read_reg(p, COALESCE_MODE) & 2))
			break;
		timer_delay_us(10);
	}
	static constexpr uint32_t values[][2] = {
		{ 0x3c08, 0 }, { 0x3c0c, 150 }, { 0x3c10, 1 }, { 0x3c14, 5 }, { 0x3c20, 1 }, { 0x3c24, 0 },
	};
	for (const auto& v : values)
		bcmgb_write_reg(p, v[0], v[1]);
	if (!bcmgb_flag(p, BCMGB_FLAG_GEN1)) {
		bcmgb_write_reg(p, 0x3c18, 25);
		bcmgb_write_reg(p, 0x3c1c, 25);
		bcmgb_write_reg(p, 0x3c28, netdev_link_ok(p->netdev) ? 1000000 : 0);
		bcmgb_write_reg(p, 0x3c44, 0xb00);
		// Clears 532 words and ends just short of 0xb50, the word used for the handshake with the
		// boot code. With the delays this takes about 21 ms.
		for (uint32_t address = 0x300; address < 0xb50; address += 4) {
			bcmgb_write_mem(p, address, 0);
			timer_delay_us(40);
		}
	}
	bcmgb_write_reg(p, COALESCE_MODE, p->coalesce_mode | 2);
}

// Loads two rules and clears the unused ones from number 4 up. Management firmware keeps the top
// four: a GEN1 chip clears 7 down to 4 without it and none with it, an older one 15 or 11 down to
// 4.
void receive_rules(bcmgb_private* p) {
	bcmgb_write_reg(p, 0x480, 0x42000000);
	bcmgb_write_reg(p, 0x484, 0x7fffffff);
	bcmgb_write_reg(p, 0x488, 0x06000004);
	bcmgb_write_reg(p, 0x48c, 0x7fffffff);
	unsigned int limit = bcmgb_flag(p, BCMGB_FLAG_GEN1) ? 8 : 16;
	if (bcmgb_flag(p, BCMGB_FLAG_MGMT_FIRMWARE))
		limit -= 4;
	for (unsigned int n = limit - 1; n >= 4 && n < 16; n--) {
		bcmgb_write_reg(p, 0x480 + 8 * n, 0);
		bcmgb_write_reg(p, 0x484 + 8 * n, 0);
	}
}

} // namespace

// Asks the management firmware to stand back before a reset. It applies when that firmware runs
// without the separate processor. If the firmware does not answer, the driver goes on after about
// 5 ms at most.
void bcmgb_pause_firmware(bcmgb_private* p) {
	if (!bcmgb_flag(p, BCMGB_FLAG_MGMT_FIRMWARE) || bcmgb_flag(p, BCMGB_FLAG_MGMT_PROCESSOR))
		return;
	(void)wait_event_clear(p);
	// The command has to be in place before the event bit is raised, since the bit announces it.
	bcmgb_write_mem(p, FW_COMMAND, 2);
	bcmgb_write_reg_wait(p, FW_EVENT, bcmgb_read_reg(p, FW_EVENT) | FW_EVENT_BIT, 0);
	(void)wait_event_clear(p);
}

// Masks at two places, the host control register and the interrupt mailbox. The saved
// misc_host_ctrl is left unchanged, so the mask bit does not leak into later writes of it.
void bcmgb_interrupts_off(bcmgb_private* p) {
	(void)pci_write_config_dword(p->pci, BCMGB_CFG_MISC_HOST_CTRL, p->misc_host_ctrl | MISC_HOST_INT_MASK);
	p->write_int_mailbox(p, p->int_mailbox, 1);
}

void bcmgb_interrupts_on(bcmgb_private* p) {
	(void)pci_write_config_dword(p->pci, BCMGB_CFG_MISC_HOST_CTRL, p->misc_host_ctrl & ~MISC_HOST_INT_MASK);
	p->write_int_mailbox(p, p->int_mailbox, 0);
	p->coalesce_now = p->coalesce_mode | 2;
	// Without tagged status, an event already noted in the status block might go unannounced, so
	// the interrupt is raised by hand through local control. Otherwise coalescing is kicked
	// instead.
	if (!bcmgb_flag(p, BCMGB_FLAG_TAGGED_STATUS) && p->status && (p->status->status & 1))
		bcmgb_write_reg(p, LOCAL_CTRL, p->local_ctrl | 4);
	else
		bcmgb_write_reg(p, COALESCE_MODE, p->coalesce_now);
}

// Packs the address as two octets and four: 02:11:22:33:44:55 gives high 0x0211 and low
// 0x22334455. The same address goes to all four slots, and to twelve more on asic 0x01 and 0x02.
// It takes ll_addr, the address in use, and not the hw_addr that the lookup fills in.
void bcmgb_set_mac_address(bcmgb_private* p) {
	const uint8_t* a = p->netdev->ll_addr;
	uint32_t high = uint32_t{ a[0] } << 8 | a[1];
	uint32_t low = uint32_t{ a[2] } << 24 | uint32_t{ a[3] } << 16 | uint32_t{ a[4] } << 8 | a[5];
	for (uint32_t slot = 0; slot < 4; slot++) {
		bcmgb_write_reg(p, 0x410 + 8 * slot, high);
		bcmgb_write_reg(p, 0x414 + 8 * slot, low);
	}
	uint32_t asic = bcmgb_asic_rev(p);
	if (asic == 0x01 || asic == 0x02) {
		for (uint32_t slot = 0; slot < 12; slot++) {
			bcmgb_write_reg(p, 0x530 + 8 * slot, high);
			bcmgb_write_reg(p, 0x534 + 8 * slot, low);
		}
	}
	// The octets are added up and cut to ten bits; the example above gives 0x101, while the
	// largest possible sum, 1530, is cut to 507.
	uint32_t sum = 0;
	for (unsigned int i = 0; i < 6; i++)
		sum += a[i];
	bcmgb_write_reg(p, 0x438, sum & 0x3ff);
}

// Fills one descriptor and does not tell the chip about it; the producer mailbox is the caller's
// business. The index may run past the ring, as it is masked.
void bcmgb_set_tx_descriptor(bcmgb_private* p, uint32_t index, uint64_t bus, uint32_t length, uint32_t flags) {
	bcmgb_tx_desc* d = &p->tx_ring[index & BCMGB_RING_MASK];
	d->addr_high = static_cast<uint32_t>(bus >> 32);
	d->addr_low = static_cast<uint32_t>(bus);
	// Length goes in the upper half: 60 bytes with flags 4 give 0x003c0004. It has to fit 16 bits.
	d->length_flags = length << 16 | (flags & 0xffff);
	d->reserved = 0;
}

// Writes a control block of four words: host address high and low, the ring size in the upper half
// of the third, and the on-chip ring address, which GEN1 chips do not get.
void bcmgb_write_ring_control(bcmgb_private* p, uint32_t control, uint64_t host, uint32_t nic_ring) {
	bcmgb_write_mem(p, control, static_cast<uint32_t>(host >> 32));
	bcmgb_write_mem(p, control + 4, static_cast<uint32_t>(host));
	bcmgb_write_mem(p, control + 8, BCMGB_RING << 16);
	if (!bcmgb_flag(p, BCMGB_FLAG_GEN1))
		bcmgb_write_mem(p, control + 12, nic_ring);
}

// Shuts the chip down in order, with the receiver first and the buffer manager and memory arbiter
// last, because the other blocks work through chip memory. A block that does not stop in time is
// passed over. The enable bits are cleared in the saved modes too, so a later write of them does
// not restart anything.
void bcmgb_stop_engines(bcmgb_private* p) {
	bcmgb_interrupts_off(p);
	p->rx_mode &= ~2u;
	bcmgb_write_reg(p, RX_MODE, p->rx_mode);
	timer_delay_us(10);
	static constexpr uint32_t first[] = { 0x2c00, 0x2000, 0x3400, 0x2400, 0x2800, 0x3000, 0x1400, 0x1800, 0x0c00,
		0x4800, 0x1000, 0x6400, 0x1c00 };
	for (uint32_t base : first)
		(void)stop_engine(p, base);
	p->mac_mode &= ~0x200000u;
	bcmgb_write_reg(p, MAC_MODE, p->mac_mode);
	timer_delay_us(40);
	p->tx_mode &= ~2u;
	bcmgb_write_reg(p, TX_MODE, p->tx_mode);
	for (unsigned int i = 0; i < 1000; i++) {
		if (!(bcmgb_read_reg(p, TX_MODE) & 2))
			break;
		timer_delay_us(100);
	}
	static constexpr uint32_t second[] = { 0x3c00, 0x4c00, 0x3800 };
	for (uint32_t base : second)
		(void)stop_engine(p, base);
	// Writes all ones and then zero, so that nothing is left held when the last two blocks stop.
	bcmgb_write_reg(p, 0x5c00, 0xffffffff);
	bcmgb_write_reg(p, 0x5c00, 0);
	(void)stop_engine(p, 0x4400);
	(void)stop_engine(p, 0x4000);
	if (p->status)
		memset(p->status, 0, BCMGB_STATUS_BYTES);
}

// Resets the core and brings back what the driver had set up in configuration space. The firmware
// handshake word must be written before the call, as bcmgb_halt and bcmgb_init_controller do. On
// failure the chip is left partly restored.
int bcmgb_chip_reset(bcmgb_private* p) {
	pci_device* pci = p->pci;
	uint32_t asic = bcmgb_asic_rev(p);
	(void)pci_read_config_word(pci, CFG_PCI_COMMAND, &p->pci_command);
	if (asic == 0x06 || bcmgb_flag(p, BCMGB_FLAG_GEN3))
		bcmgb_write_reg(p, 0x6894, 0);
	if (p->status)
		memset(p->status, 0, 8);
	p->last_tag = 0;
	// The cleared status words must be visible to the device before the reset is triggered.
	mb();
	if (asic == 0x57780)
		bcmgb_write_reg(p, 0x7d54, (bcmgb_read_reg(p, 0x7d54) & ~8u) | 0x80);
	// Bit 0 triggers the reset and the others go with it: a PCI Express GEN1 chip without PMU gets
	// 0x24000001, unless it is chip 0x4000.
	uint32_t r = 1;
	if (bcmgb_flag(p, BCMGB_FLAG_PCIE)) {
		if (asic != 0x5785 && !bcmgb_flag(p, BCMGB_FLAG_GEN4) && bcmgb_read_reg(p, 0x7e2c) == 0x60)
			bcmgb_write_reg(p, 0x7e2c, 0x20);
		if (p->chip_id != 0x4000) {
			bcmgb_write_reg(p, MISC_CONFIG, 0x20000000);
			r += 0x20000000;
		}
	}
	if (asic == BCMGB_ASIC_5700_BX) {
		set_bits(p, 0x5100, 0x08000000);
		clear_bits(p, 0x6890, 0x400000);
	}
	if (bcmgb_flag(p, BCMGB_FLAG_GEN1) && !bcmgb_flag(p, BCMGB_FLAG_PMU))
		r |= 0x04000000;
	bcmgb_write_reg(p, MISC_CONFIG, r);
	timer_delay_us(120);
	// The value is dropped. From here to the memory arbiter write the code uses configuration
	// cycles alone, until the saved host control word is back in place.
	uint32_t dummy = 0;
	(void)pci_read_config_dword(pci, 0x04, &dummy);
	timer_delay_us(120);

	if (bcmgb_flag(p, BCMGB_FLAG_PCIE) && p->bus_cap) {
		if (p->chip_id == 0x4000) {
			// This chip needs a long pause, half a second in all, before its configuration space
			// is used further.
			for (unsigned int i = 0; i < 5000; i++)
				timer_delay_us(100);
			uint32_t v = 0;
			(void)pci_read_config_dword(pci, 0xc4, &v);
			(void)pci_write_config_dword(pci, 0xc4, v | 0x8000);
		}
		uint16_t control = 0;
		(void)pci_read_config_word(pci, p->bus_cap + 8, &control);
		// Turns off relaxed ordering and no-snoop in the PCI Express device control register, and
		// without a PMU also sets the maximum payload to 128 bytes. Writing 0xf to the status
		// register next to it clears the latched error bits.
		control = static_cast<uint16_t>(control & ~0x810u);
		if (!bcmgb_flag(p, BCMGB_FLAG_PMU))
			control = static_cast<uint16_t>(control & ~0xe0u);
		(void)pci_write_config_word(pci, p->bus_cap + 8, control);
		(void)pci_write_config_word(pci, p->bus_cap + 0xa, 0xf);
	}

	(void)pci_write_config_dword(pci, BCMGB_CFG_MISC_HOST_CTRL, p->misc_host_ctrl);
	// The state word is built anew and not read back; chip 0x2000 on PCI-X needs the extra 0x2000
	// again.
	bool pcix = bcmgb_flag(p, BCMGB_FLAG_PCIX);
	(void)pci_write_config_dword(pci, BCMGB_CFG_PCI_STATE, (p->chip_id == 0x2000 && pcix) ? 0x2060 : 0x60);
	(void)pci_write_config_word(pci, CFG_PCI_COMMAND, p->pci_command);
	if (asic != 0x5785) {
		(void)pci_write_config_byte(pci, PCI_CACHE_LINE_SIZE, p->cache_line);
		(void)pci_write_config_byte(pci, PCI_LATENCY_TIMER, p->latency);
	}
	// Clears the relaxed ordering enable in the PCI-X command register.
	if (pcix && p->bus_cap) {
		uint16_t command = 0;
		(void)pci_read_config_word(pci, p->bus_cap + 2, &command);
		(void)pci_write_config_word(pci, p->bus_cap + 2, static_cast<uint16_t>(command & ~2u));
	}

	// The arbiter must be on before chip memory is used again, by the firmware pause and by the
	// boot wait below.
	bcmgb_write_reg(p, 0x4000, 2);
	if (p->chip_id == 0x4003) {
		bcmgb_pause_firmware(p);
		bcmgb_write_reg(p, 0x5000, 0x400);
	}
	bcmgb_write_reg(p, GENERAL_MODE, p->general_mode);
	if (p->chip_id == 0x3000)
		set_bits(p, 0xc4, 0x8000);
	if (asic == 0x03 && (p->nic_config & 0x1000)) {
		p->pci_clock_ctrl |= p->chip_id == 0x3000 ? 0x600000 : 0x400000;
		(void)pci_write_config_dword(pci, 0x74, p->pci_clock_ctrl);
	}

	if (tbi(p))
		p->mac_mode |= 0xc;
	else if (mii_serdes(p))
		p->mac_mode |= 0x8;
	// Copper ports get 0 in the register while the saved mac_mode keeps its value for later.
	bcmgb_write_reg(p, MAC_MODE, (tbi(p) || mii_serdes(p)) ? p->mac_mode : 0);
	timer_delay_us(40);

	// This revision reports readiness in a register and fails after about 20 ms. The others wait
	// up to about one second for the boot code and carry on even if it stays silent.
	if (asic == BCMGB_ASIC_5700_BX) {
		bool ready = false;
		for (unsigned int i = 0; i < 200 && !ready; i++) {
			ready = (bcmgb_read_reg(p, 0x5100) & 0x04000000) != 0;
			if (!ready)
				timer_delay_us(100);
		}
		if (!ready)
			return ERR(ENODEV, 1);
	} else {
		for (unsigned int i = 0; i < 100000; i++) {
			if (bcmgb_read_mem(p, FW_DRIVER_STATE) == BOOT_DONE)
				break;
			timer_delay_us(10);
		}
		if (p->chip_id == 0x57785000)
			timer_delay_ms(10);
	}

	if (bcmgb_flag(p, BCMGB_FLAG_PCIE) && p->chip_id != 0x4000 && asic != 0x5785 && !bcmgb_flag(p, BCMGB_FLAG_GEN4))
		set_bits(p, 0x7c00, 0x02000000);
	if (asic == 0x5720)
		bcmgb_write_reg(p, 0x3624, bcmgb_read_reg(p, 0x3624) & 0x7fffffff);
	if (bcmgb_flag(p, BCMGB_FLAG_PMU)) {
		bcmgb_write_reg(p, 0x3614, 0);
		set_bits(p, 0x3628, 0x2000);
	}
	return 0;
}

// The magic has to be stored before the reset, or the boot wait could see an old answer. The
// station address is put back even if the reset failed, and the result is that of the reset.
int bcmgb_halt(bcmgb_private* p) {
	bcmgb_pause_firmware(p);
	bcmgb_write_mem(p, FW_DRIVER_STATE, DRIVER_MAGIC);
	bcmgb_stop_engines(p);
	int rc = bcmgb_chip_reset(p);
	bcmgb_set_mac_address(p);
	return rc;
}

// Expects an identified chip, a finished dma_rw_ctrl and allocated ring and status memory, since
// p->status is cleared without a check. The PHY reset, the chip reset, the buffer manager and the
// link setup can each end it early, with the chip then partly programmed.
int bcmgb_init_controller(bcmgb_private* p, bool reset_phy) {
	pci_device* pci = p->pci;
	uint32_t asic = bcmgb_asic_rev(p);
	int rc = 0;
	// 1-3: clocks, the firmware told, the PHY and the chip reset.
	bcmgb_restore_clock_control(p);
	bcmgb_write_reg(p, 0x7c, 0);
	bcmgb_pause_firmware(p);
	bcmgb_write_mem(p, FW_DRIVER_STATE, DRIVER_MAGIC);
	if (reset_phy) {
		rc = bcmgb_phy_reset(p);
		if (rc != 0)
			return rc;
	}
	rc = bcmgb_chip_reset(p);
	if (rc != 0)
		return rc;

	// 4-7: chip fix-ups.
	if (asic == 0x57780) {
		set_bits(p, 0x7d28, 0x0100ff00);
		bcmgb_write_reg(p, 0x7e70, (bcmgb_read_reg(p, 0x7e70) & ~0x1fu) | 0xc);
		bcmgb_write_reg(p, 0x110, 0xffffffff);
		bcmgb_write_reg(p, 0x7d54, (bcmgb_read_reg(p, 0x7d54) & ~8u) | 0x80);
	}
	pll_workarounds(p);
	if (!bcmgb_flag(p, BCMGB_FLAG_PMU)) {
		// The added bit stays in the saved copy, so later writes of the clock register carry it as
		// well.
		if (!bcmgb_flag(p, BCMGB_FLAG_PCIE))
			p->pci_clock_ctrl |= 0x80000000;
		(void)pci_write_config_dword(pci, 0x74, p->pci_clock_ctrl);
	}
	if (p->chip_id == 0x2000 && bcmgb_flag(p, BCMGB_FLAG_PCIX)) {
		uint32_t state = 0;
		(void)pci_read_config_dword(pci, BCMGB_CFG_PCI_STATE, &state);
		(void)pci_write_config_dword(pci, BCMGB_CFG_PCI_STATE, state | 0x2000);
	}
	if (bcmgb_rev_group(p) == 0x21)
		set_bits(p, 0x64, 0x34000000);

	// 8-11: rings, DMA control, modes.
	bcmgb_init_rings(p);
	if (bcmgb_flag(p, BCMGB_FLAG_GEN4)) {
		// The old value is read so that bits outside the change survive. Bit 0 is cleared first
		// and comes back from dma_rw_ctrl, which bcmgb_dma_control_value makes 1 for these chips.
		uint32_t v = bcmgb_read_reg(p, 0x6c);
		if (p->chip_id == 0x57785000) {
			v &= ~0x381u;
		} else {
			v &= ~1u;
			if (asic != 0x57785 && asic != 0x5717)
				v |= 0x80;
		}
		bcmgb_write_reg(p, 0x6c, v | p->dma_rw_ctrl);
	} else if (asic != 0x5784 && asic != 0x5761) {
		bcmgb_write_reg(p, 0x6c, p->dma_rw_ctrl);
	}
	// Three of the four bits masked out are set again by 0x920000, so the net loss is bit 29. The
	// 0x04010000 in the next write goes to the register alone, and a reset therefore does not
	// bring it back.
	p->general_mode = (p->general_mode & 0xdf6dffff) | 0x920000;
	bcmgb_write_reg(p, GENERAL_MODE, p->general_mode | 0x04010000);
	bcmgb_write_reg(p, MISC_CONFIG, (bcmgb_read_reg(p, MISC_CONFIG) & ~0xffu) | 0x82);

	// 12-15: the buffer manager.
	if (!bcmgb_flag(p, BCMGB_FLAG_GEN2) && asic != 0x03) {
		bcmgb_write_reg(p, 0x4408, 0x8000);
		bcmgb_write_reg(p, 0x440c, asic == 0x02 ? 0x10000 : 0x18000);
		bcmgb_write_reg(p, 0x442c, 0x2000);
		bcmgb_write_reg(p, 0x4430, 0x2000);
	}
	// Paired by index with the tables in bcmgb_choose_water_marks; a change of order must be made
	// in both places.
	static constexpr uint32_t marks[BCMGB_WM_COUNT] = { 0x4410, 0x4414, 0x4418, 0x4434, 0x4438 };
	for (unsigned int i = 0; i < BCMGB_WM_COUNT; i++)
		bcmgb_write_reg(p, marks[i], p->water_marks[i]);
	// Chip 0x05719000 gets 0x80000016, most others plain 6.
	uint32_t manager = asic == 0x5719 ? 0x80000006 : 6;
	if (asic == 0x5717 || p->chip_id == 0x05719000 || p->chip_id == 0x05720000)
		manager += 0x10;
	bcmgb_write_reg(p, 0x4400, manager);
	// Later steps depend on the buffer manager, so a failure to come up within about 20 ms ends
	// the initialisation.
	bool enabled = false;
	for (unsigned int i = 0; i < 2000 && !enabled; i++) {
		enabled = (bcmgb_read_reg(p, 0x4400) & 2) != 0;
		if (!enabled)
			timer_delay_us(10);
	}
	if (!enabled)
		return ERR(ENODEV, 2);
	if (p->chip_id == 0xc001)
		bcmgb_write_reg(p, 0xc20, (bcmgb_read_reg(p, 0xc20) & ~3u) | 2);

	// 16-21: rings handed over.
	bcmgb_write_reg(p, 0x2c18, 2);
	if (bcmgb_flag(p, BCMGB_FLAG_GEN4))
		bcmgb_write_reg(p, 0x2d00, 0x20);
	bcmgb_write_reg(p, 0x2450, static_cast<uint32_t>(p->std_bus >> 32));
	bcmgb_write_reg(p, 0x2454, static_cast<uint32_t>(p->std_bus));
	if (!bcmgb_flag(p, BCMGB_FLAG_GEN5))
		bcmgb_write_reg(p, 0x245c, 0x6000);
	if (!bcmgb_flag(p, BCMGB_FLAG_GEN1))
		bcmgb_write_reg(p, 0x2468, 2);
	bcmgb_write_reg(p, 0x2458, bcmgb_flag(p, BCMGB_FLAG_GEN4) ? 0x02001800 : 0x02000000);
	p->write_rx_mailbox(p, BCMGB_MBOX_STD_PRODUCER, 0);
	p->write_rx_mailbox(p, BCMGB_MBOX_STD_PRODUCER_2, 0);
	idle_ring_blocks(p);
	p->write_int_mailbox(p, p->int_mailbox, 1);
	// Software indexes and mailboxes start together at 0, so both sides see an empty ring.
	p->tx_producer = p->tx_consumer = 0;
	p->write_tx_mailbox(p, p->tx_mailbox, 0);
	p->write_rx_mailbox(p, p->rx_ret_mailbox, 0);
	if (!bcmgb_flag(p, BCMGB_FLAG_GEN1)) {
		// Covers sixteen more mailboxes, eight bytes apart.
		for (uint32_t mailbox = 0x384; mailbox <= 0x3fc; mailbox += 8)
			p->write_tx_mailbox(p, mailbox, 0);
	}
	// The block is cleared before its address is given to the chip, so no old event can be read
	// from it.
	memset(p->status, 0, BCMGB_STATUS_BYTES);
	bcmgb_write_reg(p, 0x3c38, static_cast<uint32_t>(p->status_bus >> 32));
	bcmgb_write_reg(p, 0x3c3c, static_cast<uint32_t>(p->status_bus));
	// These are the two blocks that idle_ring_blocks left alone. The 0x4000 takes effect on chips
	// older than GEN1.
	bcmgb_write_ring_control(p, 0x100, p->tx_bus, 0x4000);
	bcmgb_write_ring_control(p, 0x200, p->rx_return_bus, 0);
	bcmgb_set_mac_address(p);

	// 23-26: lengths, DMA modes, lists.
	bcmgb_write_reg(p, 0x43c, 0x5f2);
	bcmgb_write_reg(p, 0x464, (asic == 0x5720 ? bcmgb_read_reg(p, 0x464) & 0xffff0000 : 0) | 0x2620);
	bcmgb_write_reg(p, 0x500, 8);
	bcmgb_write_reg(p, 0x2010, 0x181);
	// Worked out now but written later, after the write DMA engine has been started.
	uint32_t read_dma = read_dma_mode(p);
	if (one_of(asic, { 0x5761, 0x57780, 0x5784, 0x5785 }) || bcmgb_flag(p, BCMGB_FLAG_GEN4)) {
		uint32_t v = bcmgb_read_reg(p, 0x4900);
		if (asic == 0x5719 || asic == 0x5720)
			v = (v & 0x10000f) | 0x280c0c00;
		bcmgb_write_reg(p, 0x4900, v | 4);
	}
	if (asic == 0x5719 || asic == 0x5720)
		set_bits(p, 0x4910, 0xf0000);
	bcmgb_write_reg(p, 0x2018, bcmgb_flag(p, BCMGB_FLAG_GEN2) ? bcmgb_read_reg(p, 0x2018) & ~0x40000u : 0xffffff);
	bcmgb_write_reg(p, 0x2014, 1);
	bcmgb_write_reg(p, 0xc0c, 0xffffff);
	bcmgb_write_reg(p, 0xc08, 3);

	// 27-30: coalescing, engines, MAC mode.
	host_coalescing(p);
	bcmgb_write_reg(p, 0x3000, 6);
	bcmgb_write_reg(p, 0x2000, 2);
	if (!bcmgb_flag(p, BCMGB_FLAG_GEN1))
		bcmgb_write_reg(p, 0x3400, 6);
	if (mii_serdes(p)) {
		p->phy_flags &= ~BCMGB_PHY_PARALLEL_DETECT;
		bcmgb_write_reg(p, RX_MODE, 1);
		timer_delay_us(10);
	}
	// Built from scratch, so bits gathered during the reset do not carry over. The 0x9000 in the
	// register write is not kept in the saved copy.
	p->mac_mode = 0xe04800 | (bcmgb_flag(p, BCMGB_FLAG_MGMT_PROCESSOR) ? 0x18000000 : 0);
	if (!bcmgb_flag(p, BCMGB_FLAG_GEN1) && !tbi(p) && asic != 0x07)
		p->mac_mode |= 0x400;
	bcmgb_write_reg(p, MAC_MODE, p->mac_mode | 0x9000);
	timer_delay_us(40);

	// 31-36: GPIOs, DMA engines, the rest of the blocks.
	if (!bcmgb_flag(p, BCMGB_FLAG_GPIO_OWNED)) {
		uint32_t mask = asic == 0x06 ? 0x1f8c0 : asic == 0x0a ? 0x1f810 : 0x1f800;
		// Takes the GPIO bits from the chip and the rest from the saved word. The write-protect
		// bits lie inside the mask, so they must be added after the merge or it would overwrite
		// them.
		p->local_ctrl = (p->local_ctrl & ~mask) | (bcmgb_read_reg(p, LOCAL_CTRL) & mask);
		if (bcmgb_flag(p, BCMGB_FLAG_EEPROM_WP))
			p->local_ctrl |= 0x9000;
	}
	bcmgb_write_reg(p, LOCAL_CTRL, p->local_ctrl);
	timer_delay_us(100);
	if (!bcmgb_flag(p, BCMGB_FLAG_GEN1)) {
		bcmgb_write_reg(p, 0x6400, 2);
		timer_delay_us(40);
	}
	// A GEN3 chip gets 0x200003fe, and asic 0x5785 gets 0xe00003fe.
	uint32_t write_dma = 0x3fe | (bcmgb_flag(p, BCMGB_FLAG_GEN3) ? 0x20000000 : 0) | (asic == 0x5785 ? 0xc0000000 : 0);
	bcmgb_write_reg(p, 0x4c00, write_dma);
	timer_delay_us(40);
	if (bcmgb_flag(p, BCMGB_FLAG_PCIX) && p->bus_cap && (asic == 0x01 || asic == 0x02)) {
		uint16_t command = 0;
		(void)pci_read_config_word(pci, p->bus_cap + 2, &command);
		// Sets the PCI-X maximum read size to 2048 bytes; on asic 0x02 the limit on outstanding
		// split transactions is also cleared to its lowest value.
		command = static_cast<uint16_t>((command & (asic == 0x01 ? ~0xcu : ~0x7cu)) | 8);
		(void)pci_write_config_word(pci, p->bus_cap + 2, command);
	}
	bcmgb_write_reg(p, 0x4800, read_dma);
	timer_delay_us(40);
	// Each mode value from here to 0x1400 contains bit 0x2, the enable bit that stop_engine
	// clears. The DMA engines are already running at this point.
	bcmgb_write_reg(p, 0x2800, 6);
	if (!bcmgb_flag(p, BCMGB_FLAG_GEN1))
		bcmgb_write_reg(p, 0x3800, 2);
	bcmgb_write_reg(p, 0x1000, asic == 0x5761 ? 0x12 : 2);
	bcmgb_write_reg(p, 0x1c00, 6);
	bcmgb_write_reg(p, 0x2c00, 6);
	bcmgb_write_reg(p, 0x2400, bcmgb_flag(p, BCMGB_FLAG_LARGE_STD_RING) ? 0x10012 : 0x12);
	bcmgb_write_reg(p, 0xc00, 2);
	bcmgb_write_reg(p, 0x1800, 6);
	bcmgb_write_reg(p, 0x1400, 6);

	// 37-40: transmit and receive on, LEDs, SerDes.
	p->tx_mode = (bcmgb_flag(p, BCMGB_FLAG_GEN3) || asic == BCMGB_ASIC_5700_BX) ? 0x102 : 2;
	// Two bits are taken over from the chip, so the register has to be read before the new mode is
	// written.
	if (asic == 0x5720)
		p->tx_mode |= bcmgb_read_reg(p, TX_MODE) & 0xc00000;
	bcmgb_write_reg(p, TX_MODE, p->tx_mode);
	timer_delay_us(100);
	p->rx_mode = 2;
	bcmgb_write_reg(p, RX_MODE, p->rx_mode);
	timer_delay_us(10);
	bcmgb_write_reg(p, 0x40c, p->led_ctrl);
	bcmgb_write_reg(p, 0x450, 1);
	// Holds the receive mode at 1 for 10 microseconds; the write after it turns the receiver on
	// again.
	if (tbi(p)) {
		bcmgb_write_reg(p, RX_MODE, 1);
		timer_delay_us(10);
	}
	bcmgb_write_reg(p, RX_MODE, p->rx_mode);
	timer_delay_us(10);
	if (tbi(p)) {
		if (asic == 0x02 && !(p->phy_flags & BCMGB_PHY_BOARD_OPTION_18))
			bcmgb_write_reg(p, 0x590, (bcmgb_read_reg(p, 0x590) & 0xfffff000) | 0x880);
		if (p->chip_id == 0x1001)
			bcmgb_write_reg(p, 0x590, 0x616000);
	}
	bcmgb_write_reg(p, 0x504, asic == 0x57785 ? 1 : 2);
	// The flag has to be set before bcmgb_setup_phy runs further down.
	if (asic == 0x02 && tbi(p))
		bcmgb_set_flag(p, BCMGB_FLAG_HW_AUTONEG);
	if (mii_serdes(p) && asic == 0x09) {
		set_bits(p, 0x5b0, 0x400);
		p->local_ctrl = (p->local_ctrl & ~0x20u) | 0x10;
		bcmgb_write_reg(p, LOCAL_CTRL, p->local_ctrl);
	}

	// 41-44: the link, the CRC counter, filters.
	rc = bcmgb_setup_phy(p, false);
	if (rc != 0)
		return rc;
	// Copper gigabit PHYs only. Failures here are ignored, as the link does not hang on them.
	if (!tbi(p) && !(p->phy_flags & BCMGB_PHY_FAST_ETHERNET)) {
		uint16_t value = 0;
		if (bcmgb_mdio_read(p, 0x1e, &value) == 0)
			(void)bcmgb_mdio_write(p, 0x1e, value | 0x8000);
		(void)bcmgb_mdio_read(p, 0x14, &value);
	}
	for (uint32_t reg = 0x470; reg <= 0x47c; reg += 4)
		bcmgb_write_reg(p, reg, 0xffffffff);
	// A mode of 2 becomes 0x402. The register is written just when the value differs.
	uint32_t rx_mode = (p->rx_mode & ~0x500u) | 0x400;
	if (rx_mode != p->rx_mode) {
		p->rx_mode = rx_mode;
		bcmgb_write_reg(p, RX_MODE, rx_mode);
		timer_delay_us(10);
	}
	receive_rules(p);
	return 0;
}

} // namespace nimb
