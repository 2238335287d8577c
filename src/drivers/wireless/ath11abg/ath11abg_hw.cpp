// Atheros a/b/g chip layer: identification, capabilities, DMA control and
// the translation between the chip's interrupt registers and the driver's
// interrupt set.
#include "drivers/wireless/ath11abg/ath11abg_hw.h"

#include "core/errno.h"
#include "core/heap.h"
#include "core/string.h"
#include "core/timer.h"
#include "drivers/bus/pci.h"

namespace nimb {

// Brings a chip from power-up to a usable hardware record, then drives its DMA engines and
// interrupt masks through memory-mapped registers. Attach runs a fixed chain in which later steps
// rely on what earlier ones stored: the family picks the register path, the silicon revision gates
// optional set-up, and the EEPROM header decides the bands. The DMA routines follow one path for
// the AR5210 and another for its successors. The interrupt routines share ah_imr, the set last
// asked for, in the driver's own bit numbering rather than the chip's.
FILE_NUMBER(FILENO_ath11abg);

// Shifts bits out of value at the bottom and into out at the bottom, so the first bit taken ends
// up highest. Bits above the given width are ignored: 0x3 over 4 bits becomes 0xc. A width of 0
// gives 0 and widths over 32 act as 32.
uint32_t ath11abg_hw_bitswap(uint32_t value, unsigned int bits) {
	uint32_t out = 0;
	for (unsigned int i = 0; i < bits && i < 32; i++, value >>= 1)
		out = (out << 1) | (value & 1);
	return out;
}

// The band is compared for equality, so a combined value such as ATH11ABG_CHAN_B matches neither
// case and gives 0 without touching a register.
uint16_t ath11abg_hw_radio_revision(ath11abg_hw* hw, unsigned int band) {
	uint32_t select;
	if (band == ATH11ABG_CHAN_2GHZ)
		select = 0x00004007;
	else if (band == ATH11ABG_CHAN_5GHZ)
		select = 0x00000007;
	else
		return 0;

	// The PHY is pointed at the wanted radio and given 2 ms before the select and shift writes;
	// the revision read further down depends on this order.
	ath11abg_reg_write(hw, select, ATH11ABG_PHY_BASE);
	timer_delay_ms(2);
	ath11abg_reg_write(hw, 0x00001c16, ATH11ABG_PHY_RADIO_SEL);
	for (int i = 0; i < 8; i++)
		ath11abg_reg_write(hw, 0x00010000, ATH11ABG_PHY_SHIFT_5210);

	uint32_t rev;
	if (hw->ah_version == ATH11ABG_AR5210) {
		rev = (ath11abg_hw_bitswap(ath11abg_reg_read(hw, 0x0000) & 0xf, 4) + 1) & 0xff;
	} else {
		// Swapping the nibbles and then reversing all eight bits amounts to reversing each nibble
		// in place. A top byte of 0xa8 becomes 0x8a, then 0x51, which identify files under radio
		// class 0x50.
		uint32_t top = ath11abg_reg_read(hw, ATH11ABG_PHY_RADIO_REV) >> 24 & 0xff;
		rev = ath11abg_hw_bitswap((top >> 4 & 0xf) | (top & 0xf) << 4, 8);
	}
	// Puts back the value used to select the 5 GHz radio, whichever band was asked for, so a 2 GHz
	// query does not leave the PHY switched over.
	ath11abg_reg_write(hw, 0x00000007, ATH11ABG_PHY_BASE);
	return static_cast<uint16_t>(rev);
}

// Reads the revisions first and then settles on a radio type, from the radio's own answer where
// its class is known and otherwise from the MAC and PHY revisions. It needs an awake chip and
// ah_version already set. ENOTSUP means that no radio matched or that the MAC is refused.
int ath11abg_hw_identify(ath11abg_hw* hw) {
	hw->ah_mac_srev = ath11abg_reg_read(hw, ATH11ABG_SREV);
	// The low byte splits into two nibbles: 0x59 is version 5, revision 9.
	hw->ah_mac_version = static_cast<uint16_t>(hw->ah_mac_srev >> 4 & 0xf);
	hw->ah_mac_revision = static_cast<uint16_t>(hw->ah_mac_srev & 0xf);
	hw->ah_phy_revision = static_cast<uint16_t>(ath11abg_reg_read(hw, ATH11ABG_PHY_CHIP_ID) & 0xffff);
	hw->ah_radio_5ghz_revision = ath11abg_hw_radio_revision(hw, ATH11ABG_CHAN_5GHZ);
	hw->ah_phy = ATH11ABG_PHY_BASE;

	const uint16_t mac = hw->ah_mac_version;
	const uint16_t phy = hw->ah_phy_revision;
	bool read_2ghz = false;
	bool skip_srev_check = false;
	// Taken as the default; the RF5110, RF5111 and RF5112 branches below clear it.
	hw->ah_single_chip = 1;

	// The first AR5210 radio answers a revision that may look like any
	// class; that family has only the one radio.
	uint16_t nibble = hw->ah_version == ATH11ABG_AR5210 ? 0 : (hw->ah_radio_5ghz_revision & 0xf0);
	// The high nibble of the revision is the radio's class; the low nibble does not matter here.
	// Only the RF5111 and RF5112 branches ask for a second, 2 GHz revision.
	switch (nibble) {
	case 0x10:
		hw->ah_radio = ATH11ABG_RF5111;
		hw->ah_single_chip = 0;
		read_2ghz = true;
		break;
	case 0x30:
	case 0x40:
		hw->ah_radio = ATH11ABG_RF5112;
		hw->ah_single_chip = 0;
		read_2ghz = true;
		break;
	case 0x50: hw->ah_radio = ATH11ABG_RF2413; break;
	case 0x60: hw->ah_radio = ATH11ABG_RF5413; break;
	case 0x70: hw->ah_radio = ATH11ABG_RF2316; break;
	case 0x80: hw->ah_radio = ATH11ABG_RF2317; break;
	// This class is shared by two radios, so the MAC version has to tell them apart.
	case 0xa0: hw->ah_radio = (mac == 0xe || mac == 0xf) ? ATH11ABG_RF2425 : ATH11ABG_RF5413; break;
	default:
		if (hw->ah_version == ATH11ABG_AR5210) {
			hw->ah_radio = ATH11ABG_RF5110;
			hw->ah_single_chip = 0;
		} else if (hw->ah_version == ATH11ABG_AR5211) {
			hw->ah_radio = ATH11ABG_RF5111;
			hw->ah_single_chip = 0;
			read_2ghz = true;
		} else if (mac == 0xe || mac == 0xf || phy == 0x70) {
			// From here down the radio gave no known class. The guess also stores a revision of
			// the matching class, so that readers of ah_radio_5ghz_revision see a value that
			// agrees with ah_radio. The tests run in order and the first match wins: MAC 0xe with
			// PHY 0x61 is an RF2425, not an RF5413.
			hw->ah_radio = ATH11ABG_RF2425;
			hw->ah_radio_5ghz_revision = 0xa2;
		} else if (hw->ah_mac_srev == 0x59 && phy == 0x43) {
			hw->ah_radio = ATH11ABG_RF5112;
			hw->ah_single_chip = 0;
			hw->ah_radio_5ghz_revision = 0x36;
			skip_srev_check = true;
		} else if (mac == 0xb) {
			hw->ah_radio = ATH11ABG_RF2316;
			hw->ah_radio_5ghz_revision = 0x70;
		} else if (mac == 0xa || phy == 0x61) {
			hw->ah_radio = ATH11ABG_RF5413;
			hw->ah_radio_5ghz_revision = 0x60;
		} else if (phy == 0x45 || mac == 7) {
			hw->ah_radio = ATH11ABG_RF2413;
			hw->ah_radio_5ghz_revision = 0x50;
		} else {
			return ERR(ENOTSUP, 1);
		}
		break;
	}
	if (read_2ghz)
		hw->ah_radio_2ghz_revision = ath11abg_hw_radio_revision(hw, ATH11ABG_CHAN_2GHZ);

	// Turns away MAC versions 0xc and 0xd in all their revisions. The test comes last, so the
	// record is already filled in when it fails.
	if (!skip_srev_check && hw->ah_mac_srev >= 0xc0 && hw->ah_mac_srev <= 0xdf)
		return ERR(ENOTSUP, 2);
	return 0;
}

// Writes values to two registers and reads each one back, with the chip's own contents saved
// before and restored after a pass. Any mismatch ends the test with EAGAIN, which makes attach
// give up.
int ath11abg_hw_self_test(ath11abg_hw* hw) {
	static const uint32_t regs[] = { ATH11ABG_STA_ID0, ATH11ABG_PHY_SELFTEST };
	static const uint32_t patterns[] = { 0x55555555, 0xaaaaaaaa, 0x66666666, 0x99999999 };
	for (uint32_t reg : regs) {
		uint32_t saved = ath11abg_reg_read(hw, reg);
		for (uint32_t i = 0; i < 256; i++) {
			// The counter goes into both halves of the word, so i = 5 writes 0x00050005 and the
			// low byte of each half runs through all 256 values.
			uint32_t value = i << 16 | i;
			ath11abg_reg_write(hw, value, reg);
			if (ath11abg_reg_read(hw, reg) != value)
				return ERR(EAGAIN, 1);
		}
		ath11abg_reg_write(hw, 0x0039080f, reg);
		// The patterns come in complementary pairs, so each of the 32 bits is checked both as 0
		// and as 1.
		for (uint32_t value : patterns) {
			ath11abg_reg_write(hw, value, reg);
			if (ath11abg_reg_read(hw, reg) != value)
				return ERR(EAGAIN, 2);
		}
		ath11abg_reg_write(hw, 0x003b080f, reg);
		ath11abg_reg_write(hw, saved, reg);
	}
	return 0;
}

// Turns the family and the EEPROM header into mode bits and frequency ranges in MHz. The header
// must have been read before, and since bits are only ORed in, ah_modes must start at zero. Header
// 0x7 on an AR5212 sets all five modes, 0x1f; header 0x3 on an AR5211 gives A, A turbo and B,
// 0x07.
int ath11abg_hw_set_capabilities(ath11abg_hw* hw) {
	if (hw->ah_version == ATH11ABG_AR5210) {
		hw->ah_modes |= 1u << ATH11ABG_MODE_A | 1u << ATH11ABG_MODE_A_TURBO;
		hw->ah_range_2ghz[0] = hw->ah_range_2ghz[1] = 0;
		hw->ah_range_5ghz[0] = 5120;
		hw->ah_range_5ghz[1] = 5430;
	} else {
		const uint16_t header = hw->ah_eeprom.header;
		if (header & ATH11ABG_EEPROM_HDR_A) {
			hw->ah_range_5ghz[0] = 5005;
			hw->ah_range_5ghz[1] = 6100;
			hw->ah_modes |= 1u << ATH11ABG_MODE_A | 1u << ATH11ABG_MODE_A_TURBO;
			if (hw->ah_version == ATH11ABG_AR5212)
				hw->ah_modes |= 1u << ATH11ABG_MODE_G_TURBO;
		}
		bool b = header & ATH11ABG_EEPROM_HDR_B;
		// The G bit of the header counts on the AR5212 alone; an AR5211 with that bit set still
		// gets no G mode.
		bool g = hw->ah_version == ATH11ABG_AR5212 && (header & ATH11ABG_EEPROM_HDR_G);
		if (b || g) {
			hw->ah_range_2ghz[0] = 2412;
			hw->ah_range_2ghz[1] = 2732;
			if (b)
				hw->ah_modes |= 1u << ATH11ABG_MODE_B;
			if (g)
				hw->ah_modes |= 1u << ATH11ABG_MODE_G;
		}
	}
	hw->ah_cap_tx_queues = 6;
	hw->ah_cap_tx_queue_flags = 1;
	return 0;
}

// Returns 0 for a capability the chip has and EINVAL otherwise. Only type 6 stores anything in
// result, so for the other types the caller's variable keeps its old value.
int ath11abg_hw_get_capability(ath11abg_hw* hw, int type, uint32_t feature, uint32_t* result) {
	switch (type) {
	case 6:
		if (result)
			*result = 1;
		return 0;
	case 7:
	case 9:
	case 12:
		return 0;
	case 8:
	case 13:
	case 16:
		if (hw->ah_version == ATH11ABG_AR5212)
			return 0;
		break;
	default:
		break;
	}
	return ERR(EINVAL, 1);
}

// Both range ends are inclusive. The 2 GHz flag is looked at first and decides alone if both are
// set. A band the chip lacks has the range 0 to 0, which refuses every real frequency.
int ath11abg_hw_check_channel(ath11abg_hw* hw, uint16_t freq, unsigned int flags) {
	if (flags & ATH11ABG_CHAN_2GHZ)
		return freq >= hw->ah_range_2ghz[0] && freq <= hw->ah_range_2ghz[1];
	if (flags & ATH11ABG_CHAN_5GHZ)
		return freq >= hw->ah_range_5ghz[0] && freq <= hw->ah_range_5ghz[1];
	return 0;
}

// ---------------------------------------------------------------- attach

namespace {

// PCI Express parts of the AR5212 get their SerDes set up before the
// register test.
void pcie_serdes_init(ath11abg_hw* hw) {
	// The words all go to the same register, so their order in the table is the order in which the
	// chip receives them.
	static const uint32_t serdes[] = { 0x9248fc00, 0x24924924, 0x28000039, 0x53160824, 0xe5980579,
		                               0x001defff, 0x1aaabe40, 0xbe105554, 0x000e3007 };
	for (uint32_t v : serdes)
		ath11abg_reg_write(hw, v, ATH11ABG_PCIE_SERDES);
	ath11abg_reg_write(hw, 0, ATH11ABG_PCIE_SERDES_RESET);
	timer_delay_ms(1);
}

// The order matters: the wake-up comes before the first register read, identify supplies the
// revision tested further down, and the EEPROM is loaded before the capabilities are derived from
// it. Each failure returns at once and leaves the cleaning up to attach.
int attach_steps(ath11abg_hw* hw) {
	int rc = ath11abg_hw_init_desc_functions(hw);
	if (rc < 0)
		return rc;
	rc = ath11abg_hw_nic_wakeup(hw, ATH11ABG_CHAN_B, 1);
	if (rc < 0)
		return rc;
	rc = ath11abg_hw_identify(hw);
	if (rc < 0)
		return rc;

	// The record may have been made without a private area, in which case there is no PCI device
	// to ask for the PCI Express capability, number 0x10.
	pci_device* pci = hw->ah_sc ? hw->ah_sc->pdev : nullptr;
	if (hw->ah_version == ATH11ABG_AR5212 && pci && pci_capability_find(pci, 0x10))
		pcie_serdes_init(hw);

	rc = ath11abg_hw_self_test(hw);
	if (rc < 0)
		return rc;
	if (hw->ah_mac_srev >= 0x59)
		ath11abg_reg_write(hw, 0x00001000, ATH11ABG_PCICFG);

	rc = ath11abg_eeprom_init(hw);
	if (rc < 0)
		return rc;
	rc = ath11abg_hw_set_capabilities(hw);
	if (rc < 0)
		return rc;

	// Revisions compare as version first, so 0x70 admits version 7 revision 0 and everything above
	// it.
	if (hw->ah_mac_srev >= 0x70) {
		hw->ah_combined_mic = 1;
		ath11abg_reg_enable_bits(hw, ATH11ABG_MISC_MODE, 0x4);
	}

	// Starts with the broadcast address and association id 0, since no network has been joined
	// yet.
	memset(hw->ah_bssid, 0xff, sizeof(hw->ah_bssid));
	ath11abg_hw_set_associd(hw, hw->ah_bssid, 0);
	ath11abg_hw_set_opmode(hw);
	// Only the RF5111 and RF5112 optimise their gain; the others answer
	// EINVAL, which is no failure of the attach.
	(void)ath11abg_hw_rfgain_opt_init(hw);
	return 0;
}

} // namespace

// The caller gets the record only when every step succeeded; on any error hw_out stays null and
// nothing is left allocated for the caller to free.
int ath11abg_hw_attach(ath11abg_priv* priv, int family, ath11abg_hw** hw_out) {
	*hw_out = nullptr;
	// Zeroed memory is relied on: the mode bits are ORed in, the transmit queue type must read as
	// inactive, and detach must find a null bank pointer if attach fails early.
	ath11abg_hw* hw = static_cast<ath11abg_hw*>(malloc_zeroed(sizeof(ath11abg_hw)));
	if (!hw)
		return ERR(ENOMEM, 10);
	hw->ah_sc = priv;
	hw->ah_iobase = priv ? priv->iobase : nullptr;
	hw->ah_version = family;
	hw->ah_imr = 0;
	hw->ah_aifs = 2;
	hw->ah_cw_min = 15;
	hw->ah_software_retry = 0;
	hw->ah_limit_tx_retries = 10;
	hw->ah_ant_diversity = 1;

	int rc = attach_steps(hw);
	if (rc < 0) {
		// Detach may meet a record whose EEPROM was never read, because the wake-up, identify and
		// self-test steps can all fail before that.
		ath11abg_hw_detach(hw);
		return rc;
	}
	*hw_out = hw;
	return 0;
}

// Accepts null. The EEPROM part is released while the record still exists, since its allocations
// are reached through it.
void ath11abg_hw_detach(ath11abg_hw* hw) {
	if (!hw)
		return;
	free(hw->ah_rf_banks);
	hw->ah_rf_banks = nullptr;
	ath11abg_eeprom_detach(hw);
	free(hw);
}

// ---------------------------------------------------------------- DMA

int ath11abg_hw_start_rx_dma(ath11abg_hw* hw) {
	ath11abg_reg_write(hw, ATH11ABG_CR_RXE, ATH11ABG_CR);
	// The read-back pushes the command out to the chip before the function returns.
	ath11abg_reg_flush(hw, ATH11ABG_CR);
	return 0;
}

// Requests the stop and then polls until the enable bit drops, for up to 1000 rounds of 10 us,
// about 10 ms. EBUSY means that the receiver was still running at the end and may yet write to its
// buffers.
int ath11abg_hw_stop_rx_dma(ath11abg_hw* hw) {
	ath11abg_reg_write(hw, ATH11ABG_CR_RXD, ATH11ABG_CR);
	for (int i = 0; i < 1000; i++) {
		if (!(ath11abg_reg_read(hw, ATH11ABG_CR) & ATH11ABG_CR_RXE))
			return 0;
		timer_delay_us(10);
	}
	return ERR(EBUSY, 1);
}

void ath11abg_hw_set_rxdp(ath11abg_hw* hw, uint32_t phys) {
	ath11abg_reg_write(hw, phys, ATH11ABG_RXDP);
}

// The record keeps one queue, number 0; any other number is inactive.
static bool txq_active(ath11abg_hw* hw, unsigned int queue) {
	return queue == 0 && hw->ah_txq.tqi_type != ATH11ABG_TX_QUEUE_INACTIVE;
}

// The AR5210 starts its queue by a command register bit, the later families by one bit per queue
// in a separate enable register.
int ath11abg_hw_start_tx_dma(ath11abg_hw* hw, unsigned int queue) {
	if (!txq_active(hw, queue))
		return ERR(EIO, 1);
	if (hw->ah_version == ATH11ABG_AR5210) {
		ath11abg_reg_enable_bits(hw, ATH11ABG_CR, ATH11ABG_CR_TXE0);
		ath11abg_reg_flush(hw, ATH11ABG_CR);
		return 0;
	}
	const uint32_t bit = 1u << queue;
	// A queue whose disable bit is still set is being stopped and cannot be started.
	if (ath11abg_reg_read(hw, ATH11ABG_QCU_TXD) & bit)
		return ERR(EIO, 2);
	ath11abg_reg_write(hw, bit, ATH11ABG_QCU_TXE);
	return 0;
}

// Polls the low two bits of the queue's status for up to 40 rounds of 100 us, about 4 ms, and
// returns the last value read; 0 means drained.
static uint32_t tx_pending(ath11abg_hw* hw, unsigned int queue) {
	uint32_t pending = 0;
	for (int i = 0; i < 40; i++) {
		pending = ath11abg_reg_read(hw, ATH11ABG_QCU_STS_BASE + 4 * queue) & 0x3;
		if (!pending)
			break;
		timer_delay_us(100);
	}
	return pending;
}

// On the later families this waits for the queue to drain, and from MAC version 7 on it makes a
// second attempt with the air held quiet. With both waits running out it takes a little over 8 ms
// and returns EBUSY. The AR5210 path only issues the stop and does not wait.
int ath11abg_hw_stop_tx_dma(ath11abg_hw* hw, unsigned int queue) {
	if (!txq_active(hw, queue))
		return ERR(EIO, 3);
	if (hw->ah_version == ATH11ABG_AR5210) {
		ath11abg_reg_enable_bits(hw, ATH11ABG_CR, ATH11ABG_CR_TXD0);
		ath11abg_reg_flush(hw, ATH11ABG_CR);
		return 0;
	}
	const uint32_t bit = 1u << queue;
	ath11abg_reg_write(hw, bit, ATH11ABG_QCU_TXD);
	uint32_t pending = tx_pending(hw, queue);
	if (pending && hw->ah_mac_version >= 7) {
		// Hold the medium quiet and the channel idle so that the frames
		// still queued drain.
		ath11abg_reg_write(hw, 0x000a0064, ATH11ABG_QUIET_CTL2);
		// The start time is the clock's low word in units of 1024 us, cut to 16 bits, with bit 16
		// switching the quiet period on. A clock of 0x123456 gives 0x48d and thus 0x1048d.
		ath11abg_reg_write(hw, ((ath11abg_reg_read(hw, ATH11ABG_TSF_L32) >> 10) & 0xffff) | 0x10000,
		                   ATH11ABG_QUIET_CTL1);
		ath11abg_reg_enable_bits(hw, ATH11ABG_DIAG_SW, 0x40000);
		timer_delay_us(200);
		ath11abg_reg_disable_bits(hw, ATH11ABG_QUIET_CTL1, 0x10000);
		pending = tx_pending(hw, queue);
		// The override is lifted only after the second wait, because it is what lets the queue
		// drain during it.
		ath11abg_reg_disable_bits(hw, ATH11ABG_DIAG_SW, 0x40000);
	}
	// The disable bit is cleared even when frames are still pending; left set, it would make every
	// later start fail with EIO.
	ath11abg_reg_write(hw, 0, ATH11ABG_QCU_TXD);
	return pending ? ERR(EBUSY, 2) : 0;
}

// The address cannot be changed while the queue is enabled, so this belongs before start_tx_dma.
// Unlike start and stop it does not ask whether the queue is active.
int ath11abg_hw_set_txdp(ath11abg_hw* hw, unsigned int queue, uint32_t phys) {
	if (queue != 0)
		return ERR(EIO, 4);
	if (hw->ah_version == ATH11ABG_AR5210) {
		ath11abg_reg_write(hw, phys, ATH11ABG_5210_TXDP0);
		return 0;
	}
	if (ath11abg_reg_read(hw, ATH11ABG_QCU_TXE) & (1u << queue))
		return ERR(EIO, 5);
	ath11abg_reg_write(hw, phys, ATH11ABG_QCU_TXDP_BASE + 4 * queue);
	return 0;
}

// ---------------------------------------------------------------- interrupts

int ath11abg_hw_is_intr_pending(ath11abg_hw* hw) {
	// The comparison with exactly 1 also makes a vanished card, which reads as all ones, count as
	// nothing pending.
	return ath11abg_reg_read(hw, ATH11ABG_INTPEND) == 1;
}

// Builds the driver's interrupt set from the chip's status. Example for the later families: status
// 0x00800001 with RXOK enabled and bit 29 set in the second secondary register gives RXOK, TIM and
// DTIM, 0x00600001.
int ath11abg_hw_get_isr(ath11abg_hw* hw, uint32_t* interrupt_mask) {
	const bool ar5210 = hw->ah_version == ATH11ABG_AR5210;
	uint32_t data = ath11abg_reg_read(hw, ar5210 ? ATH11ABG_5210_ISR : ATH11ABG_PISR);
	// A removed PCI card answers reads with all ones, so no other meaning is looked for in this
	// value.
	if (data == 0xffffffff) {
		*interrupt_mask = ATH11ABG_INT_NOCARD;
		return ERR(ENODEV, 1);
	}
	// Only the bits whose position is the same on both sides pass straight through, and only those
	// are filtered by ah_imr. The events added below are reported whether or not they were asked
	// for.
	uint32_t set = data & hw->ah_imr & ATH11ABG_INT_COMMON;

	if (ar5210) {
		if (data & 0x00780000)
			set |= ATH11ABG_INT_FATAL;
		*interrupt_mask = set;
		return 0;
	}

	// Reading the secondary registers clears them.
	const uint32_t sisr2 = ath11abg_reg_read(hw, ATH11ABG_SISR2);
	// These reads are made for their clearing effect alone, and only for the groups that the
	// primary status says have fired.
	if (data & (1u << 6 | 1u << 7))
		(void)ath11abg_reg_read(hw, ATH11ABG_SISR0);
	if (data & (1u << 8 | 1u << 10))
		(void)ath11abg_reg_read(hw, ATH11ABG_SISR1);
	if (data & (1u << 25 | 1u << 26))
		(void)ath11abg_reg_read(hw, ATH11ABG_SISR3);
	if (data & (1u << 27))
		(void)ath11abg_reg_read(hw, ATH11ABG_SISR4);
	if (data & (1u << 11))
		(void)ath11abg_reg_read(hw, ATH11ABG_SISR2);

	if ((data & (1u << 19)) || (sisr2 & 0x00700000))
		set |= ATH11ABG_INT_FATAL;
	if (data & (1u << 20))
		set |= ATH11ABG_INT_BNR;
	// The beacon details count only when the primary TIM bit is raised. They come from the sisr2
	// value saved above, as the register itself has been cleared by then.
	if (data & (1u << 23)) {
		set |= ATH11ABG_INT_TIM;
		if (sisr2 & (1u << 29))
			set |= ATH11ABG_INT_DTIM;
		if (sisr2 & (1u << 26))
			set |= ATH11ABG_INT_DTIM_SYNC;
		if (sisr2 & (1u << 27))
			set |= ATH11ABG_INT_BCN_TIMEOUT;
		if (sisr2 & (1u << 28))
			set |= ATH11ABG_INT_CAB_TIMEOUT;
	}
	if (data & (1u << 22))
		set |= ATH11ABG_INT_RX_DOPPLER;
	if (data & (1u << 25))
		set |= ATH11ABG_INT_QCBRORN;
	if (data & (1u << 26))
		set |= ATH11ABG_INT_QCBRURN;
	if (data & (1u << 27))
		set |= ATH11ABG_INT_QTRIG;
	*interrupt_mask = set;
	return 0;
}

// Translates the driver's set into the chip's masks and returns the previous set, so that a caller
// can restore it later. Asking for RXOK, TIM, DTIM and GLOBAL, 0x80600001, puts 0x80800001 in the
// primary mask and adds 0x21000000 to the secondary one.
uint32_t ath11abg_hw_set_imr(ath11abg_hw* hw, uint32_t new_mask) {
	const uint32_t old_mask = hw->ah_imr;
	// Delivery is switched off before the masks change, so that no interrupt arrives while they
	// are half written.
	if (old_mask & ATH11ABG_INT_GLOBAL) {
		ath11abg_reg_write(hw, 0, ATH11ABG_IER);
		ath11abg_reg_flush(hw, ATH11ABG_IER);
	}

	uint32_t mask = new_mask & ATH11ABG_INT_COMMON;
	if (hw->ah_version != ATH11ABG_AR5210) {
		// The low ten bits belong to other users of the register and are kept; the rest is rebuilt
		// from new_mask.
		uint32_t simr2 = ath11abg_reg_read(hw, ATH11ABG_SIMR2) & 0x3ff;
		if (new_mask & ATH11ABG_INT_FATAL) {
			mask |= 1u << 19;
			simr2 |= 0x00700000;
		}
		if (new_mask & ATH11ABG_INT_BNR)
			mask |= 1u << 20;
		if (new_mask & ATH11ABG_INT_TIM) {
			mask |= 1u << 23;
			simr2 |= 0x01000000;
		}
		// The DTIM, sync and timeout bits do not raise the primary TIM bit by themselves, and
		// get_isr looks at them only under that bit, so they are to be requested together with
		// TIM.
		if (new_mask & ATH11ABG_INT_DTIM)
			simr2 |= 0x20000000;
		if (new_mask & ATH11ABG_INT_DTIM_SYNC)
			simr2 |= 0x04000000;
		if (new_mask & ATH11ABG_INT_BCN_TIMEOUT)
			simr2 |= 0x08000000;
		if (new_mask & ATH11ABG_INT_CAB_TIMEOUT)
			simr2 |= 0x10000000;
		if (new_mask & ATH11ABG_INT_RX_DOPPLER)
			mask |= 1u << 22;
		ath11abg_reg_write(hw, mask, ATH11ABG_PIMR);
		ath11abg_reg_write(hw, simr2, ATH11ABG_SIMR2);
	} else {
		if (new_mask & ATH11ABG_INT_FATAL)
			mask |= 0x00780000;
		ath11abg_reg_write(hw, mask, ATH11ABG_5210_IMR);
	}

	if (!(new_mask & ATH11ABG_INT_RXNOFRM))
		ath11abg_reg_write(hw, 0, ATH11ABG_RXCFG_NOFRM);

	// The record keeps the driver's numbering, not the translated mask, because get_isr and the
	// next call here both work with it.
	hw->ah_imr = new_mask;
	if (new_mask & ATH11ABG_INT_GLOBAL) {
		ath11abg_reg_write(hw, hw->ah_ier, ATH11ABG_IER);
		ath11abg_reg_flush(hw, ATH11ABG_IER);
	}
	return old_mask;
}

// Interrupts are held off around the change and then put back as they were, on failure too. A
// decrease that would reach 0 returns EIO and leaves the level alone.
int ath11abg_hw_update_tx_triglevel(ath11abg_hw* hw, int increase) {
	const uint32_t imr = ath11abg_hw_set_imr(hw, hw->ah_imr & ~ATH11ABG_INT_GLOBAL);
	int level = static_cast<int>(ath11abg_reg_read(hw, ATH11ABG_TXCFG) >> 4 & 0x3f);
	int rc = 0;
	// Raising goes half of the way to 37: 4 becomes 20, then 28, then 32. The integer division
	// stops the climb at 36, where a further increase succeeds without changing anything.
	if (increase)
		level += (37 - level) / 2;
	else
		level -= 1;
	if (level <= 0) {
		rc = ERR(EIO, 6);
	} else if (hw->ah_version == ATH11ABG_AR5210) {
		ath11abg_reg_write(hw, static_cast<uint32_t>(level), ATH11ABG_5210_TRIG_LVL);
	} else {
		ath11abg_reg_write_bits(hw, ATH11ABG_TXCFG, 0x000003f0, static_cast<uint32_t>(level));
	}
	ath11abg_hw_set_imr(hw, imr);
	return rc;
}

} // namespace nimb
