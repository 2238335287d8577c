// Register, memory and mailbox access of the Broadcom gigabit driver, the
// chip identification with its feature flags, and the station address
// (see bcmgb.h).  Each window access is a pair of configuration cycles;
// everything runs on the one thread, so no pair is interleaved.
#include "core/errno.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "drivers/bus/pci.h"
#include "drivers/net/bcmgb/bcmgb.h"
#include "net/netdevice.h"

namespace nimb {

// Reaches the controller's registers and on-chip memory through address and data pairs in
// configuration space, and on top of that works out which chip is present and how it must be
// driven. bcmgb_identify_chip is the main path: the chip id comes first, because the flags drawn
// from it steer the later steps, then come power, the board record in chip memory, the mode words
// and at last the PHY probe. Results collect in bcmgb_private, where reset and initialisation pick
// them up. The station address lookup and the DMA test stand apart, but both test the chip flags
// and so must follow identification.
FILE_NUMBER(FILENO_bcmgb);

namespace {

constexpr uint8_t BCMGB_CAP_ID_PCIX = 0x07;
constexpr uint32_t MEM_HOLE_START = 0x300, MEM_HOLE_END = 0x4000;
constexpr uint32_t EEPROM_ADDR = 0x6838, EEPROM_DATA = 0x683c;
constexpr uint32_t EEPROM_DONE = 0x40000000;
constexpr unsigned int EEPROM_POLLS = 1000;
constexpr uint32_t PM_CTRL = 4;	// control/status word in the power-management capability
constexpr uint32_t PCI_CLOCK_CTRL = 0x74;
constexpr uint32_t MEMORY_ARBITER_MODE = 0x4000, LOCAL_CTRL = 0x6808;
constexpr uint32_t BOARD_SIGNATURE_AT = 0xb54, BOARD_SIGNATURE = 0x4b657654;
constexpr uint32_t GENERAL_MODE = 0x6800, MISC_CONFIG = 0x6804, DMA_RW_CTRL = 0x6c;
constexpr uint32_t MAC_HIGH = 0x410, MAC_LOW = 0x414, MAC_MAILBOX_HIGH = 0xc14, MAC_MAILBOX_LOW = 0xc18;

// The range is half open: 0x300 lies inside it and 0x4000 outside. Inside it, on this one ASIC
// revision, bcmgb_read_mem answers 0 and bcmgb_write_mem does nothing, so callers need no test of
// their own.
bool in_memory_hole(const bcmgb_private* p, uint32_t address) {
	return bcmgb_asic_rev(p) == BCMGB_ASIC_5700_BX && address >= MEM_HOLE_START && address < MEM_HOLE_END;
}

void write_mailbox_mmio(bcmgb_private* p, uint32_t mailbox, uint32_t value) {
	writel(value, p->regs + BCMGB_MBOX_BASE + mailbox);
}

// Treats the mailbox as an ordinary register behind the window, so unlike the variant above it
// does not need p->regs to be mapped.
void write_mailbox_window(bcmgb_private* p, uint32_t mailbox, uint32_t value) {
	bcmgb_write_reg(p, BCMGB_MBOX_BASE + mailbox, value);
}

// N is deduced from the braced list at the call, so a list can grow without a separate count.
template <size_t N> bool one_of(uint32_t value, const uint32_t (&set)[N]) {
	for (uint32_t v : set) {
		if (v == value)
			return true;
	}
	return false;
}

// Where a chip whose id reads 0xF... keeps its real one.
uint32_t product_id_register(uint16_t device) {
	if (one_of(device, { 0x1655, 0x1656, 0x1657, 0x165f }))
		return 0xf4;
	// Clearing bit 2 folds two device ids into one entry: 0x16b4 becomes 0x16b0 and 0x1686 becomes
	// 0x1682. Entries in this list must therefore have that bit clear, or they could not match.
	if (one_of(device & ~uint32_t{4}, { 0x16b0, 0x16b1, 0x16b2, 0x1682 }))
		return 0xfc;
	return 0xbc;
}

// The tests run from the newest generation down, and each one also accepts the flag set just
// before it, so a chip collects its own generation and all older ones. Asic 0x5719 ends with GEN5
// down to GEN1 plus LARGE_STD_RING and PMU, 0x0c with GEN2 and GEN1, 0x03 with GEN1 alone.
// Reordering the tests would break the chain. A new chip is listed once, at its highest
// generation.
void family_flags(bcmgb_private* p) {
	uint32_t asic = bcmgb_asic_rev(p);
	if (one_of(asic, { 0x5717, 0x5719, 0x5720 }))
		bcmgb_set_flag(p, BCMGB_FLAG_GEN5);
	if (one_of(asic, { 0x57785, 0x57766 }) || bcmgb_flag(p, BCMGB_FLAG_GEN5))
		bcmgb_set_flag(p, BCMGB_FLAG_GEN4);
	if (one_of(asic, { 0x5761, 0x57780, 0x0a, 0x0b, 0x5784, 0x5785 }) || bcmgb_flag(p, BCMGB_FLAG_GEN4))
		bcmgb_set_flag(p, BCMGB_FLAG_GEN3);
	if (one_of(asic, { 0x04, 0x06, 0x0c }) || bcmgb_flag(p, BCMGB_FLAG_GEN3))
		bcmgb_set_flag(p, BCMGB_FLAG_GEN2);
	if (asic == 0x03 || bcmgb_flag(p, BCMGB_FLAG_GEN2))
		bcmgb_set_flag(p, BCMGB_FLAG_GEN1);
	if (bcmgb_flag(p, BCMGB_FLAG_GEN5))
		bcmgb_set_flag(p, BCMGB_FLAG_LARGE_STD_RING);
	// This list is the GEN3 one without 0x0a and 0x0b, so GEN3 alone does not imply PMU.
	if (one_of(asic, { 0x5761, 0x57780, 0x5784, 0x5785 }) || bcmgb_flag(p, BCMGB_FLAG_GEN4))
		bcmgb_set_flag(p, BCMGB_FLAG_PMU);
}

// Tries PCI Express first, then PCI-X, then plain PCI. It needs the generation flags, because a
// missing PCI-X capability is accepted on GEN1 chips, which then keep bus_cap at 0, and is EIO on
// older ones.
int bus_flags(bcmgb_private* p) {
	pci_device* pci = p->pci;
	uint32_t asic = bcmgb_asic_rev(p);
	p->pm_cap = static_cast<uint8_t>(pci_capability_find(pci, PCI_CAP_ID_PM));
	uint32_t state = 0;
	(void)pci_read_config_dword(pci, BCMGB_CFG_PCI_STATE, &state);
	unsigned int pcie = pci_capability_find(pci, PCI_CAP_ID_EXP);
	if (pcie) {
		p->bus_cap = static_cast<uint8_t>(pcie);
		bcmgb_set_flag(p, BCMGB_FLAG_PCIE);
		uint16_t link_control = 0;
		(void)pci_read_config_word(pci, pcie + 0x10, &link_control);
		bool clkreq = (link_control & 0x100) != 0;
		// CLKREQ_BUG and L1_PLL exclude each other, since one needs the clock request bit set and
		// the other needs it clear.
		if (clkreq && (asic == 0x5784 || asic == 0x5761 || p->chip_id == 0x57780000 || p->chip_id == 0x57780001))
			bcmgb_set_flag(p, BCMGB_FLAG_CLKREQ_BUG);
		if (!clkreq && p->chip_id == 0x05717000)
			bcmgb_set_flag(p, BCMGB_FLAG_L1_PLL);
	} else if (asic == 0x5785) {
		// This chip counts as PCI Express although no such capability was found. bus_cap is not
		// filled in here, which is why the reset code tests bus_cap as well as the flag before it
		// touches the capability.
		bcmgb_set_flag(p, BCMGB_FLAG_PCIE);
	} else {
		unsigned int pcix = pci_capability_find(pci, BCMGB_CAP_ID_PCIX);
		if (!pcix && !bcmgb_flag(p, BCMGB_FLAG_GEN1))
			return ERR(EIO);
		p->bus_cap = static_cast<uint8_t>(pcix);
		// The capability alone does not make it a PCI-X bus: bit 0x4 of the state word must also
		// be clear. The offset is recorded either way.
		if (pcix && !(state & 0x4))
			bcmgb_set_flag(p, BCMGB_FLAG_PCIX);
	}
	if (state & 0x8)
		bcmgb_set_flag(p, BCMGB_FLAG_FAST_BUS);
	return 0;
}

// Rejects group addresses, which have the lowest bit of the first octet set and so include
// ff:ff:ff:ff:ff:ff, and the all-zero address.
bool valid_address(const uint8_t* mac) {
	if (mac[0] & 1)
		return false;
	for (unsigned int i = 0; i < 6; i++) {
		if (mac[i])
			return true;
	}
	return false;
}

// Stores the most significant byte first whatever the host byte order: 0x11223344 becomes 11 22 33
// 44.
void put_be32(uint8_t* out, uint32_t value) {
	out[0] = static_cast<uint8_t>(value >> 24);
	out[1] = static_cast<uint8_t>(value >> 16);
	out[2] = static_cast<uint8_t>(value >> 8);
	out[3] = static_cast<uint8_t>(value);
}

// Gives the offset of the first of two consecutive words; bcmgb_read_mac_address reads the second
// at offset + 4.
uint32_t eeprom_mac_offset(bcmgb_private* p) {
	uint32_t asic = bcmgb_asic_rev(p);
	if (asic == 0x02 && (bcmgb_read_reg(p, 0xb8) & 0x4))
		return 0xcc;
	if (bcmgb_flag(p, BCMGB_FLAG_GEN5)) {
		static constexpr uint32_t by_function[4] = { 0x7c, 0xcc, 0x208, 0x258 };
		// Each PCI function has its own address slot. The mask keeps the index inside the four
		// entries, so function 5 would share slot 1.
		return by_function[PCI_FUNC(p->pci->busdevfn) & 3];
	}
	if (asic == BCMGB_ASIC_5700_BX)
		return 0x10;
	return 0x7c;
}

} // namespace

// Starting from 0 means that a configuration read which stores nothing yields 0. The address half
// must go out first, as it selects what the data half refers to.
uint32_t bcmgb_read_reg(bcmgb_private* p, uint32_t offset) {
	uint32_t value = 0;
	(void)pci_write_config_dword(p->pci, BCMGB_CFG_REG_ADDR, offset);
	(void)pci_read_config_dword(p->pci, BCMGB_CFG_REG_DATA, &value);
	return value;
}

void bcmgb_write_reg(bcmgb_private* p, uint32_t offset, uint32_t value) {
	(void)pci_write_config_dword(p->pci, BCMGB_CFG_REG_ADDR, offset);
	(void)pci_write_config_dword(p->pci, BCMGB_CFG_REG_DATA, value);
}

// The delay is applied twice, before and after the read back, so us = 100 costs at least 200
// microseconds. With us = 0 it is a write followed directly by the read back.
void bcmgb_write_reg_wait(bcmgb_private* p, uint32_t offset, uint32_t value, unsigned int us) {
	bcmgb_write_reg(p, offset, value);
	if (us)
		timer_delay_us(us);
	(void)bcmgb_read_reg(p, offset);
	if (us)
		timer_delay_us(us);
}

uint32_t bcmgb_read_mem(bcmgb_private* p, uint32_t address) {
	if (in_memory_hole(p, address))
		return 0;
	uint32_t value = 0;
	(void)pci_write_config_dword(p->pci, BCMGB_CFG_MEM_ADDR, address);
	(void)pci_read_config_dword(p->pci, BCMGB_CFG_MEM_DATA, &value);
	return value;
}

// After the data the window address is set back to 0, which makes a write three configuration
// cycles; the read leaves its address in place.
void bcmgb_write_mem(bcmgb_private* p, uint32_t address, uint32_t value) {
	if (in_memory_hole(p, address))
		return;
	(void)pci_write_config_dword(p->pci, BCMGB_CFG_MEM_ADDR, address);
	(void)pci_write_config_dword(p->pci, BCMGB_CFG_MEM_DATA, value);
	(void)pci_write_config_dword(p->pci, BCMGB_CFG_MEM_ADDR, 0);
}

// Two mailboxes have a configuration register of their own and take a single cycle; the others go
// through the register window and take two.
void bcmgb_write_mailbox(bcmgb_private* p, uint32_t mailbox, uint32_t value) {
	if (mailbox == BCMGB_MBOX_RX_RETURN)
		(void)pci_write_config_dword(p->pci, BCMGB_CFG_RX_RET_MBOX, value);
	else if (mailbox == BCMGB_MBOX_STD_PRODUCER)
		(void)pci_write_config_dword(p->pci, BCMGB_CFG_STD_PROD_MBOX, value);
	else
		write_mailbox_window(p, mailbox, value);
}

// Settles chip_id before the flags, and the flags before the bus type, since each step tests the
// result of the one before. The caller must have put its wanted bits in the low half of
// misc_host_ctrl, because they are merged and written here.
int bcmgb_read_chip_id(bcmgb_private* p) {
	pci_device* pci = p->pci;
	// Clears the memory write and invalidate enable in the PCI command register and leaves the
	// other bits as found.
	uint16_t command = 0;
	(void)pci_read_config_word(pci, PCI_COMMAND, &command);
	(void)pci_write_config_word(pci, PCI_COMMAND, static_cast<uint16_t>(command & ~0x10u));

	uint32_t host_ctrl = 0;
	(void)pci_read_config_dword(pci, BCMGB_CFG_MISC_HOST_CTRL, &host_ctrl);
	// The id sits in the upper half of the host control word. A leading digit of 0xf means that
	// the number is no real id, and the full 32 bits are then taken from the product id register
	// of this device.
	p->chip_id = host_ctrl >> 16;
	if ((p->chip_id >> 12) == 0xf)
		(void)pci_read_config_dword(pci, product_id_register(pci->device_id), &p->chip_id);
	// The two ids are merged before family_flags runs, so later code meets 0x6000 alone.
	if (p->chip_id == 0x5000)
		p->chip_id = 0x6000;
	// Low half from the driver, high half from the chip. This combined copy is what power-up and
	// reset write back later.
	p->misc_host_ctrl = (p->misc_host_ctrl & 0xffff) | (host_ctrl & 0xffff0000);
	(void)pci_write_config_dword(pci, BCMGB_CFG_MISC_HOST_CTRL, p->misc_host_ctrl);

	family_flags(p);
	int rc = bus_flags(p);
	if (rc != 0)
		return rc;
	// One revision writes its mailboxes through the mapped registers, so p->regs has to be valid
	// before the first mailbox write there. The others use configuration space. The pointers are
	// unset until this point, and bcmgb_interrupts_off already calls through one.
	if (bcmgb_asic_rev(p) == BCMGB_ASIC_5700_BX) {
		p->write_int_mailbox = p->write_tx_mailbox = p->write_rx_mailbox = write_mailbox_mmio;
	} else {
		p->write_int_mailbox = write_mailbox_window;
		p->write_tx_mailbox = p->write_rx_mailbox = bcmgb_write_mailbox;
	}
	return 0;
}

// The cache line size and latency saved here are what bcmgb_chip_reset writes back after a reset.
void bcmgb_pci_settings(bcmgb_private* p) {
	pci_device* pci = p->pci;
	(void)pci_read_config_word(pci, PCI_COMMAND, &p->pci_command);
	(void)pci_read_config_byte(pci, PCI_CACHE_LINE_SIZE, &p->cache_line);
	(void)pci_read_config_byte(pci, PCI_LATENCY_TIMER, &p->latency);
	// Raises the latency timer to at least 64: a value of 32 becomes 64, while 128 stays.
	if (bcmgb_asic_rev(p) == 0x01 && p->latency < 64) {
		p->latency = 64;
		(void)pci_write_config_byte(pci, PCI_LATENCY_TIMER, p->latency);
	}
	if (bcmgb_rev_group(p) == 0x71 && bcmgb_flag(p, BCMGB_FLAG_PCIX)) {
		if (p->pm_cap) {
			// Clearing the low two bits selects power state D0, and 0x100 enables power management
			// events.
			uint16_t pmcsr = 0;
			(void)pci_read_config_word(pci, p->pm_cap + PM_CTRL, &pmcsr);
			(void)pci_write_config_word(pci, p->pm_cap + PM_CTRL, static_cast<uint16_t>((pmcsr & ~3u) | 0x100));
		}
		// Turns on parity error response (0x40) and system error reporting (0x100) in the command
		// register.
		p->pci_command = static_cast<uint16_t>(p->pci_command | 0x140);
		(void)pci_write_config_word(pci, PCI_COMMAND, p->pci_command);
	}
	uint32_t state = 0;
	(void)pci_read_config_dword(pci, BCMGB_CFG_PCI_STATE, &state);
	if (p->chip_id == 0x2000 && !(state & 0x2000))
		(void)pci_write_config_dword(pci, BCMGB_CFG_PCI_STATE, state | 0x2000);
}

// Goes to D0 first, waits, and then rewrites the host control word and turns on the memory
// arbiter. bcmgb_read_board_config reads chip memory right afterwards, so it has to come later
// than this.
void bcmgb_power_up(bcmgb_private* p) {
	if (p->pm_cap) {
		uint16_t pmcsr = 0;
		(void)pci_read_config_word(p->pci, p->pm_cap + PM_CTRL, &pmcsr);
		(void)pci_write_config_word(p->pci, p->pm_cap + PM_CTRL, static_cast<uint16_t>(pmcsr & ~3u));
	}
	timer_delay_ms(1);
	(void)pci_write_config_dword(p->pci, BCMGB_CFG_MISC_HOST_CTRL, p->misc_host_ctrl);
	bcmgb_write_reg(p, MEMORY_ARBITER_MODE, bcmgb_read_reg(p, MEMORY_ARBITER_MODE) | 0x2);
}

// Writing 1 to bit 0x8000 clears the latched power management event status. p->local_ctrl must
// already be computed, because its value goes to the chip here.
void bcmgb_set_power_d0(bcmgb_private* p) {
	if (p->pm_cap) {
		uint16_t pmcsr = 0;
		(void)pci_read_config_word(p->pci, p->pm_cap + PM_CTRL, &pmcsr);
		(void)pci_write_config_word(p->pci, p->pm_cap + PM_CTRL, static_cast<uint16_t>((pmcsr & ~3u) | 0x8000));
	}
	bcmgb_write_reg_wait(p, LOCAL_CTRL, p->local_ctrl, 100);
}

// Sets defaults before it looks for the signature, so a board without one keeps the write-protect
// flag, an all-ones phy_id and LED value 0x800.
void bcmgb_read_board_config(bcmgb_private* p) {
	uint32_t asic = bcmgb_asic_rev(p);
	bcmgb_set_flag(p, BCMGB_FLAG_EEPROM_WP);
	p->phy_id = 0xffffffff;
	p->led_ctrl = 0x800;
	if (bcmgb_read_mem(p, BOARD_SIGNATURE_AT) != BOARD_SIGNATURE)
		return;

	uint32_t config = p->nic_config = bcmgb_read_mem(p, 0xb58);
	uint32_t version = bcmgb_read_mem(p, 0xb5c) >> 16;
	uint32_t config2 = 0;
	// The second configuration word is fetched for versions 1 to 0xff, and not on the three oldest
	// revisions listed; otherwise it stays 0 and the tests on it below come out false.
	if (!one_of(asic, { 0x07, 0x00, 0x01 }) && version > 0 && version < 0x100)
		config2 = bcmgb_read_mem(p, 0xd38);
	uint32_t v = bcmgb_read_mem(p, 0xb74);
	// Repacks the stored id: the upper half moves to bits 10 to 25, bits 10 to 15 move to the top,
	// and the low ten bits stay. 0x12345678 becomes 0x5448d278, and 0 stays 0.
	p->phy_id = v ? ((v >> 16) << 10) | ((v & 0xfc00) << 16) | (v & 0x3ff) : 0;
	if (((config >> 4) & 3) == 2)
		p->phy_flags |= bcmgb_flag(p, BCMGB_FLAG_GEN1) ? BCMGB_PHY_MII_SERDES : BCMGB_PHY_TBI_SERDES;

	// GEN2 and newer chips take the LED mode from config2, older ones from two bits of config.
	// Older chips can therefore reach just case 0x8, case 0 and the default, which also catches
	// 0x4 and 0xc.
	uint32_t mode = bcmgb_flag(p, BCMGB_FLAG_GEN2) ? config2 & 0x1800c : config & 0xc;
	switch (mode) {
	case 0x8000:
		p->led_ctrl = (p->chip_id == 0x4000 || p->chip_id == 0x4001) ? 0x4000 : 0x5800;
		break;
	case 0x10000:
		p->led_ctrl = 0x2000;
		break;
	case 0x18000:
		p->led_ctrl = p->chip_id == 0x4000 ? 0x8000 : 0x9800;
		break;
	case 0x8:
		p->led_ctrl = 0x1000;
		break;
	case 0:
		p->led_ctrl = (asic == 0x07 || asic == 0x00) ? 0x800 : 0;
		break;
	default:
		p->led_ctrl = 0x800;
		break;
	}
	uint16_t subsystem_vendor = 0, subsystem = 0;
	(void)pci_read_config_word(p->pci, PCI_SUBSYSTEM_VENDOR_ID, &subsystem_vendor);
	(void)pci_read_config_word(p->pci, PCI_SUBSYSTEM_ID, &subsystem);
	// These two overrides must follow the switch, since they replace what it chose; the second one
	// wins over both.
	if ((asic == 0x07 || asic == 0x00) && subsystem_vendor == 0x1028 && mode != 0)
		p->led_ctrl = 0x1000;
	if (bcmgb_rev_group(p) == 0x57840)
		p->led_ctrl = 0x800;

	if (config & 0x100) {
		bcmgb_set_flag(p, BCMGB_FLAG_EEPROM_WP);
		if (subsystem_vendor == 0x161f && (subsystem == 0x205a || subsystem == 0x2063))
			bcmgb_clear_flag(p, BCMGB_FLAG_EEPROM_WP);
	} else {
		// GPIO_OWNED makes the initialisation leave the GPIO bits of local_ctrl as they are
		// instead of taking them over from the chip.
		bcmgb_clear_flag(p, BCMGB_FLAG_EEPROM_WP);
		bcmgb_set_flag(p, BCMGB_FLAG_GPIO_OWNED);
	}
	if (config & 0x80)
		bcmgb_set_flag(p, BCMGB_FLAG_MGMT_FIRMWARE);
	// Tests the flag set just above, so a board with bit 0x200000 but without 0x80 does not count
	// as having the processor.
	if ((config & 0x200000) && bcmgb_flag(p, BCMGB_FLAG_MGMT_FIRMWARE))
		bcmgb_set_flag(p, BCMGB_FLAG_MGMT_PROCESSOR);
	if (config2 & 0x20000)
		p->phy_flags |= BCMGB_PHY_BOARD_OPTION_17;
	if (config2 & 0x40000)
		p->phy_flags |= BCMGB_PHY_BOARD_OPTION_18;
}

// GEN4 is tested before GEN1 because GEN4 chips carry both flags and would otherwise get the GEN1
// marks.
void bcmgb_choose_water_marks(bcmgb_private* p) {
	static constexpr uint32_t gen4[BCMGB_WM_COUNT] = { 0x00, 0x2a, 0xa0, 5, 10 };
	static constexpr uint32_t rev_0c[BCMGB_WM_COUNT] = { 0x00, 0x04, 0x10, 5, 10 };
	static constexpr uint32_t gen1[BCMGB_WM_COUNT] = { 0x00, 0x10, 0x60, 5, 10 };
	static constexpr uint32_t older[BCMGB_WM_COUNT] = { 0x50, 0x20, 0x60, 5, 10 };
	const uint32_t* marks = older;
	if (bcmgb_flag(p, BCMGB_FLAG_GEN4))
		marks = gen4;
	else if (bcmgb_flag(p, BCMGB_FLAG_GEN1))
		marks = bcmgb_asic_rev(p) == BCMGB_ASIC_5700_BX ? rev_0c : gen1;
	for (unsigned int i = 0; i < BCMGB_WM_COUNT; i++)
		p->water_marks[i] = marks[i];
}

// Picks the base value by bus type and then adjusts it by revision. On plain PCI, asic 0x07 starts
// from 0x763f000f and ends at 0x76ff000f.
uint32_t bcmgb_dma_control_value(bcmgb_private* p) {
	if (bcmgb_flag(p, BCMGB_FLAG_GEN4))
		return 1;
	uint32_t asic = bcmgb_asic_rev(p);
	uint32_t value = 0x76000000;
	if (bcmgb_flag(p, BCMGB_FLAG_PCIE)) {
		value = 0x76180000;
	} else if (!bcmgb_flag(p, BCMGB_FLAG_PCIX)) {
		value = (asic == 0x03 || asic == 0x04) ? 0x763f0000 : 0x763f000f;
	} else if (asic == 0x01 || asic == 0x02) {
		// Gives 0x769c0000 for asic 0x01 and 0x769f0000 for 0x02; bit 0x4000 is added when the low
		// five clock bits read 6 or 7.
		value = 0x76000000 | 0x980000 | (asic == 0x01 ? 4u : 7u) << 16;
		uint32_t clock = 0;
		(void)pci_read_config_dword(p->pci, PCI_CLOCK_CTRL, &clock);
		if ((clock & 0x1f) == 6 || (clock & 0x1f) == 7)
			value |= 0x4000;
	} else if (asic == 0x08) {
		value = 0x76144000;
	} else if (asic == 0x09) {
		value = 0x76148000;
	} else {
		value = 0x761b000f;
	}
	if (asic == 0x01 || asic == 0x02)
		value &= ~uint32_t{0xf};
	if (asic == 0x07 || asic == 0x00)
		value |= 0xc00000;
	return value;
}

// The offset is merged into the low 16 bits of the command, so it must stay below 0x10000. The
// wait is up to about one second, then EBUSY, and *word is written on success alone.
int bcmgb_eeprom_read(bcmgb_private* p, uint32_t offset, uint32_t* word) {
	uint32_t command = (bcmgb_read_reg(p, EEPROM_ADDR) & 0x63ff0000) | offset | 0x82000000;
	bcmgb_write_reg(p, EEPROM_ADDR, command);
	for (unsigned int i = 0; i < EEPROM_POLLS; i++) {
		if (bcmgb_read_reg(p, EEPROM_ADDR) & EEPROM_DONE) {
			*word = bcmgb_read_reg(p, EEPROM_DATA);
			return 0;
		}
		timer_delay_ms(1);
	}
	return ERR(EBUSY);
}

// Tries three sources in turn: the mailbox in chip memory, the EEPROM, and the registers of the
// MAC. Each one fills all six octets before the check, so no mixture can result. If none holds a
// usable address the result is EINVAL and hw_addr stays as it was.
int bcmgb_read_mac_address(bcmgb_private* p) {
	uint8_t mac[6];
	uint32_t high = bcmgb_read_mem(p, MAC_MAILBOX_HIGH);
	if ((high >> 16) == 0x484b) {
		// The low half of the first word carries the first two octets: 0x0211 gives 02 11, and the
		// second word supplies the other four.
		mac[0] = static_cast<uint8_t>(high >> 8);
		mac[1] = static_cast<uint8_t>(high);
		put_be32(&mac[2], bcmgb_read_mem(p, MAC_MAILBOX_LOW));
		if (valid_address(mac))
			goto found;
	}
	{
		// The enclosing braces matter: the goto above may not jump past initialised locals that
		// are still in scope at its label.
		uint32_t offset = eeprom_mac_offset(p);
		uint32_t first = 0, second = 0;
		if (bcmgb_eeprom_read(p, offset, &first) == 0 && bcmgb_eeprom_read(p, offset + 4, &second) == 0) {
			mac[0] = static_cast<uint8_t>(first >> 8);
			mac[1] = static_cast<uint8_t>(first);
			put_be32(&mac[2], second);
			if (valid_address(mac))
				goto found;
		}
	}
	high = bcmgb_read_reg(p, MAC_HIGH);
	mac[0] = static_cast<uint8_t>(high >> 8);
	mac[1] = static_cast<uint8_t>(high);
	put_be32(&mac[2], bcmgb_read_reg(p, MAC_LOW));
	if (!valid_address(mac))
		return ERR(EINVAL);
found:
	for (unsigned int i = 0; i < 6; i++)
		p->netdev->hw_addr[i] = mac[i];
	return 0;
}

// Switches the core clock back in steps, keeping just the bits in 0x60001f. Chips with a PMU are
// left alone.
void bcmgb_restore_clock_control(bcmgb_private* p) {
	if (bcmgb_flag(p, BCMGB_FLAG_PMU))
		return;
	uint32_t clock = 0;
	(void)pci_read_config_dword(p->pci, PCI_CLOCK_CTRL, &clock);
	p->pci_clock_ctrl = clock & 0x60001f;
	auto write = [p](uint32_t value) {
		(void)pci_write_config_dword(p->pci, PCI_CLOCK_CTRL, value);
		timer_delay_us(40);
		uint32_t back = 0;
		(void)pci_read_config_dword(p->pci, PCI_CLOCK_CTRL, &back);
		timer_delay_us(40);
	};
	if (bcmgb_flag(p, BCMGB_FLAG_GEN1)) {
		if (clock & 0x100000)
			write(p->pci_clock_ctrl | 0x100000);
	} else if (clock & 0x40000) {
		// Drops one bit at a time. With the kept bits at 0x1f, the writes are 0x4101f, 0x101f and
		// finally 0x1f, each with its read back and waits.
		write(p->pci_clock_ctrl | 0x41000);
		write(p->pci_clock_ctrl | 0x1000);
	}
	write(p->pci_clock_ctrl);
}

namespace {

// Write protection is tested before asic 0x06, so the board configuration must have been read by
// now.
uint32_t local_control(bcmgb_private* p) {
	uint32_t asic = bcmgb_asic_rev(p);
	uint32_t value = 0x01000008;
	if (asic == 0x07 || bcmgb_flag(p, BCMGB_FLAG_EEPROM_WP))
		value = 0x01009008;
	else if (asic == 0x06)
		value = 0x01000048;
	if (one_of(asic, { 0x0a, 0x57780, 0x57785 }))
		value |= 0x10;
	if (p->pci->device_id == 0x1681 || p->pci->device_id == 0x1688) {
		value |= 0x10;
		// From the base 0x01000008 this ends at 0x01004818.
		if (bcmgb_flag(p, BCMGB_FLAG_GPIO_OWNED))
			value |= 0x4810;
	}
	return value;
}

// GEN5 chips number their PHYs by PCI function, with SerDes seven higher: function 2 has address
// 3, or 10 with SerDes. Other chips use 1.
void phy_address(bcmgb_private* p) {
	p->phy_addr = 1;
	if (!bcmgb_flag(p, BCMGB_FLAG_GEN5))
		return;
	p->phy_addr = static_cast<uint8_t>(PCI_FUNC(p->pci->busdevfn) + 1);
	bool serdes = p->chip_id == 0x05717000 ? (bcmgb_read_reg(p, 0x3664) & 0x20) != 0
					       : (bcmgb_read_reg(p, 0x5b4) & 0x100) != 0;
	if (serdes)
		p->phy_addr = static_cast<uint8_t>(p->phy_addr + 7);
}

void ten_hundred_only(bcmgb_private* p, uint32_t misc_config) {
	uint16_t device = p->pci->device_id;
	uint32_t asic = bcmgb_asic_rev(p);
	bool only = false;
	if (p->pci->vendor == 0x14e4) {
		if (asic == 0x03 && one_of(device, { 0x170d, 0x170e, 0x166e }))
			only = true;
		if (one_of(device, { 0x167e, 0x167f, 0x16fe }))
			only = true;
	}
	// Ignoring bit 2 matches both 0x16b2 and 0x16b6. This test applies whatever the vendor id,
	// unlike the lists above.
	if ((device & ~4u) == 0x16b2 || device == 0x1694)
		only = true;
	if (asic == 0x01 && ((misc_config & 0x1e000) == 0x4000 || (misc_config & 0x1e000) == 0x8000))
		only = true;
	if (p->phy_flags & BCMGB_PHY_FAST_ETHERNET)
		only = true;
	if (only)
		p->phy_flags |= BCMGB_PHY_10_100_ONLY;
}

} // namespace

int bcmgb_identify_chip(bcmgb_private* p) {
	int rc = bcmgb_read_chip_id(p);
	if (rc != 0)
		return rc;
	bcmgb_pci_settings(p);
	bcmgb_power_up(p);
	bcmgb_read_board_config(p);

	uint32_t asic = bcmgb_asic_rev(p);
	// Needs the board flags, and must come before bcmgb_set_power_d0, which writes the value to
	// the chip.
	p->local_ctrl = local_control(p);
	bcmgb_set_power_d0(p);
	bcmgb_family_phy_flags(p);
	if (asic == 0x5784 && bcmgb_rev_group(p) != 0x57840) {
		p->phy_otp = bcmgb_read_otp(p);
		// A zero word counts as unprogrammed, and a fixed setting takes its place.
		if (!p->phy_otp)
			p->phy_otp = 0x286c1640;
	}
	p->mdio_mode = bcmgb_flag(p, BCMGB_FLAG_PMU) ? 0x8000 : 0xc0000;
	p->coalesce_mode = (bcmgb_rev_group(p) == 0x70 || bcmgb_rev_group(p) == 0x71) ? 0 : 0x100;
	// Chip 0x05719000 goes from 0x100 to 0x104 here, and to 0x704 if tagged status is chosen
	// below.
	if (p->chip_id == 0x05719000 || p->chip_id == 0x05720000 || asic == 0x5717) {
		p->coalesce_mode += 4;
		p->general_mode |= 0x10000000;
	}
	phy_address(p);
	// Bits under this mask survive from the chip; the rest of the register comes from
	// general_mode.
	uint32_t keep = asic == 0x5720 ? 0x580c0 : 0x10000;
	bcmgb_write_reg(p, GENERAL_MODE, (bcmgb_read_reg(p, GENERAL_MODE) & keep) | p->general_mode);
	bcmgb_restore_clock_control(p);
	bcmgb_write_reg(p, 0x7c, 0);
	timer_delay_us(50);
	uint32_t misc_config = bcmgb_read_reg(p, MISC_CONFIG);
	if (asic == 0x03 && (misc_config & 0x16000) == 0x10000)
		bcmgb_set_flag(p, BCMGB_FLAG_BOARD_VARIANT);
	if (!bcmgb_flag(p, BCMGB_FLAG_BOARD_VARIANT) && asic != 0x07) {
		bcmgb_set_flag(p, BCMGB_FLAG_TAGGED_STATUS);
		p->coalesce_mode |= 0x600;
		// The bit goes into the saved copy too, because a chip reset writes that copy back.
		p->misc_host_ctrl |= 0x200;
		(void)pci_write_config_dword(p->pci, BCMGB_CFG_MISC_HOST_CTRL, p->misc_host_ctrl);
	}
	p->mac_mode = bcmgb_flag(p, BCMGB_FLAG_MGMT_PROCESSOR) ? 0x18000000 : 0;
	ten_hundred_only(p, misc_config);
	return bcmgb_phy_probe(p);
}

namespace {

constexpr uint32_t DMA_TEST_NIC = 0x2100, DMA_TEST_DESC = 0x2000, DMA_TEST_BYTES = 0x2000;
constexpr uint32_t BOUNDARY_MASK = 0x3800, BOUNDARY_16 = 0x0800;

// Moves the test block once between host and chip memory by a hand-built descriptor. Both
// completion registers are cleared first, so the result of an earlier transfer cannot pass for
// this one.
int dma_transfer(bcmgb_private* p, uint64_t bus, bool to_device) {
	static constexpr uint32_t cleared[] = { 0x5cd8, 0x5d08, 0x4804, 0x4c04, 0x4400, 0x5c00 };
	for (uint32_t reg : cleared)
		bcmgb_write_reg(p, reg, 0);
	// Host address high and low, chip address, then the length with the flags in the upper half:
	// 0x0d022000 towards the device, 0x10072000 back.
	uint32_t desc[8] = { static_cast<uint32_t>(bus >> 32), static_cast<uint32_t>(bus), DMA_TEST_NIC,
		DMA_TEST_BYTES | uint32_t{ to_device ? 0x0d02u : 0x1007u } << 16, 5, 0, 0, 0 };
	bcmgb_write_reg(p, to_device ? 0x4800 : 0x4c00, 2);
	timer_delay_us(40);
	for (uint32_t i = 0; i < 8; i++)
		bcmgb_write_mem(p, DMA_TEST_DESC + 4 * i, desc[i]);
	// Queueing the descriptor address starts the transfer. The same address appearing in the
	// completion register means that it is done; the wait is about 4 ms.
	bcmgb_write_reg(p, to_device ? 0x5c28 : 0x5c78, DMA_TEST_DESC);
	uint32_t done = to_device ? 0x5cd8 : 0x5d08;
	for (unsigned int i = 0; i < 40; i++) {
		if ((bcmgb_read_reg(p, done) & 0xffff) == DMA_TEST_DESC)
			return 0;
		timer_delay_us(100);
	}
	return ERR(ENODEV);
}

} // namespace

// Sends a counting pattern to the chip, fetches it back and compares. The buffer must hold 0x2000
// bytes, that is 2048 words, and bus must be its address as the device sees it. Chips other than
// asic 0x07 and 0x00 just get their control value.
int bcmgb_dma_test(bcmgb_private* p, uint32_t* buffer, uint64_t bus) {
	p->dma_rw_ctrl = bcmgb_dma_control_value(p);
	bcmgb_write_reg(p, DMA_RW_CTRL, p->dma_rw_ctrl);
	uint32_t asic = bcmgb_asic_rev(p);
	if (bcmgb_flag(p, BCMGB_FLAG_GEN4) || (asic != 0x07 && asic != 0x00))
		return 0;
	p->dma_rw_ctrl &= ~BOUNDARY_MASK;
	bcmgb_write_reg(p, DMA_RW_CTRL, p->dma_rw_ctrl);
	constexpr uint32_t words = DMA_TEST_BYTES / 4;
	int rc = 0;
	for (;;) {
		for (uint32_t i = 0; i < words; i++)
			buffer[i] = i;
		rc = dma_transfer(p, bus, true);
		if (rc != 0)
			break;
		for (uint32_t i = 0; i < words; i++)
			(void)bcmgb_read_mem(p, DMA_TEST_NIC + 4 * i);
		// Wiping the buffer keeps the pattern left from the first half from passing as data that
		// came back.
		for (uint32_t i = 0; i < words; i++)
			buffer[i] = 0;
		rc = dma_transfer(p, bus, false);
		if (rc != 0)
			break;
		bool same = true;
		for (uint32_t i = 0; i < words && same; i++)
			same = buffer[i] == i;
		if (same)
			break;
		// A mismatch is retried once with the 16-byte boundary; a second one with that boundary in
		// force ends the test.
		if ((p->dma_rw_ctrl & BOUNDARY_MASK) == BOUNDARY_16)
			return ERR(ENODEV, 1);
		p->dma_rw_ctrl = (p->dma_rw_ctrl & ~BOUNDARY_MASK) | BOUNDARY_16;
		bcmgb_write_reg(p, DMA_RW_CTRL, p->dma_rw_ctrl);
	}
	// The 16-byte boundary is left in force even when the first pass succeeded without it, and rc
	// still reports the transfers.
	if ((p->dma_rw_ctrl & BOUNDARY_MASK) != BOUNDARY_16) {
		p->dma_rw_ctrl = (p->dma_rw_ctrl & ~BOUNDARY_MASK) | BOUNDARY_16;
		bcmgb_write_reg(p, DMA_RW_CTRL, p->dma_rw_ctrl);
	}
	return rc;
}

} // namespace nimb
