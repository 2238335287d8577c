// The AR5008 and AR9002 families (MAC versions below 0x1c0): their attach
// routine and the steps of initialisation and reset that are theirs: PCIe
// power save, the radio check and the AR9287's FIFO settings.  The attach
// fills the PHY, calibration and MAC operations.
#include "drivers/wireless/ath11n/ath11n_hw.h"

#include "core/errno.h"
#include "core/timer.h"
#include "drivers/wireless/ath11n/ath11n_mac.h"

namespace nimb {

// Supplies the operations table through which the common driver handles these chips.
// ar9002_hw_ops_attach installs the function pointers by MAC version, and the later steps test the
// version again for settings that differ within the family. The AR9287 FIFO routines share one
// revision test, so calling them on another chip writes nothing. ar9002_pcie_powersave_config
// serves both directions, powering the link down or bringing it up.
FILE_NUMBER(FILENO_ath11n);

namespace {

enum : uint32_t {
	REG_WA = 0x4004,
	REG_PCIE_PM_CTRL = 0x4014,
	PCIE_PM_CTRL_ENA = 0x80000,
	REG_PCU_MISC = 0x4024,
	REG_SERDES = 0x4040,
	REG_SERDES2 = 0x4044,
	REG_AN_SYNTH9 = 0x7868,
	WA_D3_L1_DISABLE = 0x4000,
	WA_BIT6_7 = 0xc0,
	WA_BIT22 = 0x400000,
	WA_BIT23 = 0x800000,
};

// Written to the SerDes register below the AR9280, in this order.
constexpr uint32_t serdes_words[] = { 0x9248fc00, 0x24924924, 0x28000039, 0x53160824, 0xe5980579,
				      0x001defff, 0x1aaabe40, 0xbe105554, 0x000e3007 };

bool is_mac(const ath_hw_context* hw, uint32_t v) { return hw->hw_version.mac_version == v; }

// The chips from the AR9285 on whose synthesizer reports this setting keep
// bit 23 of the workaround register.
bool wa_bit23(ath_hw_context* hw) {
	// The version is tested first, so older chips never have the synthesizer register read.
	return hw->hw_version.mac_version >= ATH11N_MAC_AR9285 && (ath11n_read(hw, REG_AN_SYNTH9) & 0x7) == 1;
}

// Only AR9287 revisions above 2 qualify; earlier ones keep their existing FIFO settings.
bool ar9287_fifo(const ath_hw_context* hw) {
	return is_mac(hw, ATH11N_MAC_AR9287) && hw->hw_version.mac_revision > 2;
}

void ar9002_fifo_aggr_settings(ath_hw_context* hw) {
	ar9002_async_fifo_update(hw);
	ar9002_wep_aggregation_enable(hw);
}

void ar9002_hw_ops_attach(ath_hw_context* hw) {
	hw->priv_ops.ini_mode_regs_select = ar9002_ini_mode_regs_select;
	hw->priv_ops.ini_gain_regs_select = ar9002_ini_gain_regs_select;
	ath11n_ini_vendor_note();
	hw->ops.pcie_powersave_config = ar9002_pcie_powersave_config;
	ar5008_phy_attach(hw);
	// Runs after the AR5008 attach, so an operation set by both keeps the AR9002 version.
	if (hw->hw_version.mac_version >= ATH11N_MAC_AR9280)
		ar9002_phy_attach(hw);
	ar9002_cal_attach(hw);
	ar9002_mac_ops_attach(hw);
}

} // namespace

void ar9002_pcie_powersave_config(ath_hw_context* hw, int restore, int power_off) {
	if (!hw->is_pciexpress || hw->config.pcie_powersave_enable == 2)
		return;
	uint32_t v = hw->hw_version.mac_version;
	// A nonzero restore skips the SerDes programming and its 1 ms pause and goes straight to the
	// power-management registers.
	if (!restore) {
		if (v >= ATH11N_MAC_AR9280) {
			// Ten rows: no settling pause falls among them.
			unsigned int writes = 0;
			ath11n_hw_ini_write_column(hw, &hw->ini_pcie_serdes, 1, &writes);
		} else {
			// All nine words go to the same register, so their order is all that tells them apart.
			for (uint32_t w : serdes_words)
				ath11n_write(hw, REG_SERDES, w);
			ath11n_write(hw, REG_SERDES2, 0);
		}
		timer_delay_us(1000);
	}
	uint32_t waen = hw->config.pcie_waen;
	bool ar9285_or_9287 = is_mac(hw, ATH11N_MAC_AR9285) || is_mac(hw, ATH11N_MAC_AR9287);
	uint32_t wa;
	if (power_off) {
		// Power management is switched off before the workaround register changes. Powering up
		// goes the other way round: the workaround value is written first and the enable bit set
		// last.
		ath11n_clear_bits(hw, REG_PCIE_PM_CTRL, PCIE_PM_CTRL_ENA);
		wa = ath11n_read(hw, REG_WA);
		if (waen & WA_D3_L1_DISABLE)
			wa |= WA_D3_L1_DISABLE;
		if (is_mac(hw, ATH11N_MAC_AR9280) || ar9285_or_9287)
			wa &= ~WA_BIT6_7;
		if (is_mac(hw, ATH11N_MAC_AR9280))
			wa |= WA_BIT22;
		if (wa_bit23(hw))
			wa |= WA_BIT23;
		ath11n_write(hw, REG_WA, wa);
		return;
	}
	// A configured value replaces the chip defaults, but without the D3 bit, which is applied only
	// when powering off. With no configured value an AR9285 starts from 0x4a050b and gets bits 6
	// and 7 added below, making 0x4a05cb before the bit 23 test.
	if (waen)
		wa = waen & ~WA_D3_L1_DISABLE;
	else if (ar9285_or_9287 || is_mac(hw, ATH11N_MAC_AR9271))
		wa = 0x4a050b;
	else if (is_mac(hw, ATH11N_MAC_AR9280))
		wa = 0x40073b;
	else
		wa = 0x73f;
	if (ar9285_or_9287)
		wa |= WA_BIT6_7;
	if (wa_bit23(hw))
		wa |= WA_BIT23;
	ath11n_write(hw, REG_WA, wa);
	ath11n_set_bits(hw, REG_PCIE_PM_CTRL, PCIE_PM_CTRL_ENA);
}

int ar9002_radio_claim(ath_hw_context* hw) {
	ath11n_write(hw, 0x9800, 0x7);
	ath11n_write(hw, 0x98d8, 0x7058);
	for (unsigned int i = 0; i < 8; i++)
		ath11n_write(hw, 0x9880, 0x10000);
	uint32_t v = ath11n_read(hw, 0x9c00);
	// The revision sits in the top byte with its nibbles swapped and its bits reversed. Reading
	// 0xb0000000 gives 0x0b after the swap and 0xd0 after the reversal, which is accepted.
	uint32_t rev = ath11n_hw_bits_reverse(((v >> 20) & 0xf0) | (v >> 28), 8);
	switch (rev & 0xf0) {
	// A zero high nibble is accepted too and recorded as 0xc0, so later code sees a usable
	// revision.
	case 0:
		hw->hw_version.analog_5ghz_revision = 0xc0;
		return 0;
	case 0xc0:
	case 0xd0:
	case 0xe0:
	case 0xf0:
		hw->hw_version.analog_5ghz_revision = static_cast<uint16_t>(rev);
		return 0;
	default:
		return ERR(EOPNOTSUPP, 55);
	}
}

void ar9002_async_fifo_enable(ath_hw_context* hw) {
	if (!ar9287_fifo(hw))
		return;
	ath11n_set_bits(hw, 0x8358, 0x400);
	ath11n_set_bits(hw, 0xa200, 0x80);
	// Bit 31 is cleared and set again to give a fresh rising edge, after the other two settings
	// are in place.
	ath11n_clear_bits(hw, 0x8358, 0x80000000);
	ath11n_set_bits(hw, 0x8358, 0x80000000);
}

void ar9002_async_fifo_update(ath_hw_context* hw) {
	if (!ar9287_fifo(hw))
		return;
	ath11n_write(hw, 0x1030, 0x3ab);
	ath11n_write(hw, 0x1070, 0x420);
	ath11n_write(hw, 0x10b0, 0xa5eb);
	ath11n_write(hw, 0x8014, 0x16001d56);
	ath11n_write(hw, 0x801c, 0x12e00074);
	ath11n_set_bits(hw, 0x8264, 0x20000000);
	// Sets both bits of the two-bit field and leaves the rest of the register alone.
	ath11n_rmw_field(hw, REG_PCU_MISC, 0xc0, 3);
}

void ar9002_wep_aggregation_enable(ath_hw_context* hw) {
	if (ar9287_fifo(hw))
		ath11n_set_bits(hw, 0x8344, 0x20000);
}

constinit const ath11n_family ath11n_ar9002_family = {
	.name = "AR5008/AR9002",
	.hw_ops_attach = ar9002_hw_ops_attach,
	.ini_cck_fir_select = ar9002_ini_cck_fir_select,
	.radio_claim = ar9002_radio_claim,
	.async_fifo_enable = ar9002_async_fifo_enable,
	.fifo_aggr_settings = ar9002_fifo_aggr_settings,
	.ani_regs_load = ar9002_ani_regs_load,
};

} // namespace nimb
