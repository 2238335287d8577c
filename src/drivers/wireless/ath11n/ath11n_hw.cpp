// The hardware record: register access, chip identification, one-time
// initialisation, the capability fill and the small routines the PHY,
// calibration and EEPROM layers share (see ath11n_hw.h).
#include "drivers/wireless/ath11n/ath11n_hw.h"

#include "drivers/wireless/ath11n/ath11n_common.h"

#include "core/errno.h"
#include "core/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"

namespace nimb {

FILE_NUMBER(FILENO_ath11n);

namespace {

enum : uint32_t {
	REG_SREV = 0x4020,
	REG_SREV_AR9100 = 0x600,
	REG_SREV_AR9340 = 0x400c,
	REG_WA = 0x4004,
	REG_WA_AR9340 = 0x40c4,
	REG_SERDES = 0x4040,
	REG_SERDES2 = 0x4044,
	REG_STA_ID0 = 0x8000,
	REG_PHY_TEST = 0x9820,
	REG_PHY_CHIP_ID = 0x9818,
	REG_ENT_MODE = 0x40d8,

	PCI_DEVICE_AR9100 = 0x000b,
	PCI_DEVICE_AR9340 = 0x0031,
	PCI_DEVICE_AR5416 = 0x0023,
	SUBVENDOR_LENOVO = 0x7065,
	MAGIC = 0x19641014,
};

constexpr uint16_t pci_devices[] = { 0x000b, 0x0023, 0x0024, 0x0027, 0x0029, 0x002a, 0x002b,
				     0x002c, 0x002d, 0x002e, 0x0030, 0x0031, 0x0032 };
// The two formats read by ath11n_hw_identify cannot collide: new-style versions are multiples of
// 0x40, while old-style ones fit in four bits.
constexpr uint32_t mac_versions[] = { 0x0c, 0x0d, 0x14, 0x40, 0x80, 0xc0, 0x140, 0x180, 0x1c0, 0x240, 0x300 };

// The AR5416's SerDes set-up when it is not on PCI Express.
constexpr uint32_t serdes_words[] = { 0x9248fc00, 0x24924924, 0x28000029, 0x57160824, 0x25980579,
				      0x00000000, 0x1aaabe40, 0xbe105554, 0x000e1007 };

// Every domain takes the group that the EEPROM layouts read as "the
// lowest of all listed limits", in both bands.
constexpr ath_reg_pair reg_pair_world = { 0, 0xe0, 0xe0, 0 };

ath_hw_context* hw_of(void* p) { return static_cast<ath_hw_context*>(p); }

bool is_mac(const ath_hw_context* hw, uint32_t v) { return hw->hw_version.mac_version == v; }

// Counts the chains in a mask: v & (v - 1) drops the lowest set bit, so mask 5 takes two rounds
// and gives 2.
uint32_t popcount8(uint32_t v) {
	uint32_t n = 0;
	for (v &= 0xff; v; v &= v - 1)
		n++;
	return n;
}

// Goes through hw->eep_ops without a null check, so it may be used only once the EEPROM layer is
// attached.
uint32_t eeprom_param(ath_hw_context* hw, uint32_t param) { return hw->eep_ops->eeprom_get(hw, param); }

// Runs in ath11n_hw_init after the power-on reset and overwrites earlier values. It needs the MAC
// version, because sta_id1_defaults differs on the AR9100. A serialize_regmode of 2 means
// undecided; ath11n_hw_init turns it into 0 or 1.
void defaults_set(ath_hw_context* hw) {
	ath_regulatory& reg = hw->common.regulatory;
	reg.country_code = 0;
	reg.power_limit = 63;
	reg.power_scale = 0;
	hw->hw_version.magic = MAGIC;
	hw->hw_version.subvendorid = 0;
	hw->atim_window = 0;
	hw->sta_id1_defaults = ath11n_is_ar9100(hw) ? 0x88400000 : 0x88000000;
	hw->enable_32kHz_clock = 2;
	hw->slottime = 20;
	hw->globaltxtimeout = 0xffffffff;
	hw->power_mode = ATH11N_POWER_UNDEFINED;

	ath11n_hw_config& c = hw->config;
	c.dma_beacon_response_time = 2;
	c.sw_beacon_response_time = 10;
	c.additional_swba_backoff = 0;
	c.ack_6mb = 0;
	c.cwm_ignore_extcca = 0;
	c.pcie_powersave_enable = 0;
	c.pcie_serdes_write = 1;
	c.pcie_clock_req = 0;
	c.pcie_waen = 0;
	c.analog_shiftreg = 1;
	c.paprd_disable = 1;
	c.enable_ani = 1;
	c.serialize_regmode = 2;
	c.rx_intr_mitigation = 1;
	c.tx_intr_mitigation = 0;
	for (auto& pair : c.spurchans)
		pair[0] = pair[1] = 0x8000;
}

bool register_holds(ath_hw_context* hw, uint32_t reg, uint32_t value) {
	ath11n_write(hw, reg, value);
	return ath11n_read(hw, reg) == value;
}

// Writes 256 counting values, mirrored in both halves of the word, then four bit patterns, reading
// each back. The saved value is restored on success alone; after a failure the register keeps the
// last pattern, and ath11n_hw_init gives up on the chip.
bool register_test_one(ath_hw_context* hw, uint32_t reg) {
	static constexpr uint32_t patterns[] = { 0x55555555, 0xaaaaaaaa, 0x66666666, 0x99999999 };
	uint32_t saved = ath11n_read(hw, reg);
	for (uint32_t j = 0; j < 0x100; j++) {
		if (!register_holds(hw, reg, j << 16 | j))
			return false;
	}
	for (uint32_t p : patterns) {
		if (!register_holds(hw, reg, p))
			return false;
	}
	ath11n_write(hw, reg, saved);
	return true;
}

} // namespace

uint32_t ath11n_mmio_read(void* p, uint32_t reg) { return readl(hw_of(p)->regs + reg); }
void ath11n_mmio_write(void* p, uint32_t value, uint32_t reg) { writel(value, hw_of(p)->regs + reg); }
// Clears before it sets, so a bit present in both masks ends up set. The result is the value
// written, not a fresh read.
uint32_t ath11n_mmio_rmw(void* p, uint32_t reg, uint32_t set, uint32_t clr) {
	uint32_t value = (ath11n_mmio_read(p, reg) & ~clr) | set;
	ath11n_mmio_write(p, value, reg);
	return value;
}

// Must run before any register access, including ath11n_hw_identify. Clearing reg_ops first leaves
// the hooks not assigned here empty. The record then holds pointers to itself, so it must not be
// moved or copied afterwards.
void ath11n_hw_regs_attach(ath_hw_context* hw, volatile uint8_t* window) {
	hw->regs = window;
	hw->reg_ops = {};
	hw->reg_ops.read = ath11n_mmio_read;
	hw->reg_ops.write = ath11n_mmio_write;
	hw->reg_ops.rmw = ath11n_mmio_rmw;
	hw->common.ah = hw;
	hw->common.ops = &hw->reg_ops;
}

// The lowest set bit of the mask gives the shift, and bits that do not fit are dropped: with mask
// 0x3f80, a value of 0x105 is shifted by 7 and stored as 5. A mask of 0 changes no bit.
void ath11n_rmw_field(ath_hw_context* hw, uint32_t reg, uint32_t mask, uint32_t value) {
	uint32_t shift = 0;
	while (shift < 31 && !(mask >> shift & 1))
		shift++;
	ath11n_rmw(hw, reg, (value << shift) & mask, mask);
}

// Polls in steps of 10 microseconds and rounds the limit down: 25 allows two reads, and anything
// below 10 returns false without reading.
bool ath11n_hw_wait(ath_hw_context* hw, uint32_t reg, uint32_t mask, uint32_t value, uint32_t timeout_us) {
	for (uint32_t i = 0; i < timeout_us / 10; i++) {
		if ((ath11n_read(hw, reg) & mask) == value)
			return true;
		timer_delay_us(10);
	}
	return false;
}

// Column 0 holds the register address and the chosen column its value, so column must be 1 or
// more. writecnt belongs to the caller and runs on across tables, which keeps the pauses evenly
// spaced.
void ath11n_hw_ini_write_column(ath_hw_context* hw, const ath_ini_array* array, uint32_t column, unsigned int* writecnt) {
	ath11n_write_buffer_on(hw);
	for (uint32_t r = 0; r < array->count; r++) {
		const uint32_t* row = array->rows + r * array->columns;
		ath11n_write(hw, row[0], row[column]);
		// Settle the bus every 64 writes (not needed behind USB).
		if ((++*writecnt & 0x3f) == 0 && !ath11n_on_usb(hw))
			timer_delay_us(1);
	}
	ath11n_write_flush(hw);
}

// Reverses the low n bits and drops the rest: value 3 with n = 4 gives 12.
uint32_t ath11n_hw_bits_reverse(uint32_t value, uint32_t n) {
	uint32_t out = 0;
	for (uint32_t i = 0; i < n; i++) {
		out = out << 1 | (value & 1);
		value >>= 1;
	}
	return out;
}

// For HT40 the synthesizer sits midway between the two 20 MHz halves: 2437 with HT40 plus gives
// synth 2447 and extension 2457. In other modes the three centres are equal.
void ath11n_hw_channel_centers(ath_hw_context*, const ath11n_channel* chan, ath11n_chan_centers* centers) {
	uint16_t f = chan->channel;
	switch (chan->chanmode) {
	case ATH11N_MODE_G_HT40PLUS:
	case ATH11N_MODE_A_HT40PLUS:
		centers->synth_center = static_cast<uint16_t>(f + 10);
		centers->ctl_center = f;
		centers->ext_center = static_cast<uint16_t>(f + 20);
		break;
	case ATH11N_MODE_G_HT40MINUS:
	case ATH11N_MODE_A_HT40MINUS:
		centers->synth_center = static_cast<uint16_t>(f - 10);
		centers->ctl_center = f;
		centers->ext_center = static_cast<uint16_t>(f - 20);
		break;
	default:
		centers->synth_center = centers->ctl_center = centers->ext_center = f;
		break;
	}
}

// Converts the register's 14-bit count to a delay, with a different divisor for mode B: 1000 gives
// 100, or 181 in mode B. A null chan is allowed and takes the first form.
uint32_t ath11n_hw_activation_delay(ath_hw_context* hw, const ath11n_channel* chan, uint32_t reg) {
	uint32_t d = ath11n_read(hw, reg) & 0x3fff;
	return chan && chan->chanmode == ATH11N_MODE_B ? 4 * d / 22 : d / 10;
}

// Splits the coefficient into a rounded mantissa and an exponent, led by its highest set bit h.
// For 0x100000, h is 20: 32 is added for rounding, a shift by 6 gives 0x4000, and the exponent is
// 2. Zero gives mantissa 0 and exponent 22.
void ath11n_hw_delta_slope_values(ath_hw_context*, uint32_t coef_scaled, uint32_t* coef_mantissa, uint32_t* coef_exponent) {
	uint32_t h = 0;
	for (uint32_t bit = 31; bit >= 1; bit--) {
		if (coef_scaled >> bit & 1) {
			h = bit;
			break;
		}
	}
	// Shifts by a negative count for small coefficients would be undefined:
	// below bit 15 the coefficient is taken as it is.
	uint32_t add = h >= 15 ? 1u << (h - 15) : 0;
	uint32_t shift = h >= 14 ? h - 14 : 0;
	*coef_mantissa = (coef_scaled + add) >> shift;
	*coef_exponent = 22 - h;
}

// The low bits tell the mode within the band's group. Mode B is tested first so that it gets 1
// whatever the other flags say; a group of 0x10 becomes 0x11 for B and 0x12 for 2 GHz OFDM or HT,
// and stays 0x10 on 5 GHz.
uint16_t ath11n_hw_channel_ctl(const ath_regulatory* reg, const ath11n_channel* chan) {
	uint32_t band = (chan->channel_flags & ATH11N_CHAN_2GHZ) ? 0 : 1;
	uint16_t ctl = ath_band_ctl_get(reg, band);
	if (chan->chanmode == ATH11N_MODE_B)
		return static_cast<uint16_t>(ctl | 1);
	if ((chan->channel_flags & ATH11N_CHAN_2GHZ) &&
	    (chan->channel_flags & (ATH11N_CHAN_OFDM | ATH11N_CHAN_HT20 | ATH11N_CHAN_HT40PLUS | ATH11N_CHAN_HT40MINUS)))
		return static_cast<uint16_t>(ctl | 2);
	return ctl;
}

// The result is static and never null, so callers may keep it and must not free it.
const ath_reg_pair* ath11n_reg_pair_find(uint16_t) { return &reg_pair_world; }

// GPIO.
namespace {

struct gpio_regs {
	uint32_t out_mux[3];
	uint32_t oe;
	uint32_t out;
	uint32_t in;
};

// The AR9340 has its own map and is tested before the wider AR9003 check. On the older chips input
// and output share 0x4048, which is why ath11n_hw_gpio_read skips the lower bits there.
gpio_regs gpio_regs_of(const ath_hw_context* hw) {
	if (ath11n_is_ar9340(hw))
		return { { 0x4048, 0x404c, 0x4050 }, 0x4030, 0x4028, 0x402c };
	if (ath11n_is_ar9003(hw))
		return { { 0x4068, 0x406c, 0x4070 }, 0x4050, 0x4048, 0x404c };
	return { { 0x4060, 0x4064, 0x4068 }, 0x404c, 0x4048, 0x4048 };
}

enum : uint32_t {
	USB_GPIO_DIR = 0x52000,
	USB_GPIO_IN = 0x52004,
	USB_GPIO_OUT = 0x52008,
};

} // namespace

void ath11n_hw_gpio_output_config(ath_hw_context* hw, uint32_t gpio, uint32_t type) {
	// A pin the chip does not have has no field to program.
	if (gpio >= hw->caps.num_gpio_pins)
		return;
	if (hw->hw_version.usb_variant) {
		// On USB a clear direction bit means output; ath11n_hw_gpio_input_config sets it.
		ath11n_clear_bits(hw, USB_GPIO_DIR, 1u << gpio);
		return;
	}
	gpio_regs r = gpio_regs_of(hw);
	// Each select register serves six pins with 5 bits apiece: pin 7 uses the second register at
	// bit 5.
	uint32_t reg = r.out_mux[gpio < 6 ? 0 : gpio < 12 ? 1 : 2];
	uint32_t shift = 5 * (gpio % 6);
	if (hw->hw_version.mac_version < ATH11N_MAC_AR9280 && reg == r.out_mux[0]) {
		// The early chips' first select register shifts its upper fields
		// by one bit on every write: write it whole.
		uint32_t v = ath11n_read(hw, reg);
		// Puts the shifted fields back, moving bits 8:4 to 9:5 (0x010 becomes 0x020). This
		// precedes the insertion of the new type, which must not be moved.
		v = (v & ~0x3f0u) | ((v & 0x1f0) << 1);
		v = (v & ~(0x1fu << shift)) | ((type & 0x1f) << shift);
		ath11n_write(hw, reg, v);
	} else {
		ath11n_rmw(hw, reg, (type & 0x1f) << shift, 0x1fu << shift);
	}
	// Two enable bits per pin, both set to drive it. The function is selected first, so the pin
	// does not drive under its previous one.
	ath11n_rmw(hw, r.oe, 3u << (2 * gpio), 3u << (2 * gpio));
}

void ath11n_hw_gpio_input_config(ath_hw_context* hw, uint32_t gpio) {
	if (gpio >= hw->caps.num_gpio_pins)
		return;
	if (hw->hw_version.usb_variant) {
		ath11n_set_bits(hw, USB_GPIO_DIR, 1u << gpio);
		return;
	}
	ath11n_clear_bits(hw, gpio_regs_of(hw).oe, 3u << (2 * gpio));
}

// Returns 0 or 1, or 0xffffffff for a pin beyond caps.num_gpio_pins. That count must already be
// set, which is why ath11n_hw_caps_fill stores it before reading pin 0.
uint32_t ath11n_hw_gpio_read(ath_hw_context* hw, uint32_t gpio) {
	if (gpio >= hw->caps.num_gpio_pins)
		return 0xffffffff;
	// The level reads inverted on USB, and ath11n_hw_gpio_write inverts it in the same way.
	if (hw->hw_version.usb_variant)
		return (ath11n_read(hw, USB_GPIO_IN) >> gpio & 1) ? 0 : 1;
	uint32_t start, width;
	uint32_t v = hw->hw_version.mac_version;
	if (v >= ATH11N_MAC_AR9300) {
		start = 0;
		width = 17;
	} else if (v == ATH11N_MAC_AR9287) {
		start = 11;
		width = 11;
	} else if (v == ATH11N_MAC_AR9271) {
		start = 16;
		width = 16;
	} else if (v >= ATH11N_MAC_AR9285) {
		start = 12;
		width = 12;
	} else if (v >= ATH11N_MAC_AR9280) {
		start = 10;
		width = 10;
	} else {
		start = 14;
		width = 14;
	}
	if (gpio >= width)
		return 0;
	uint32_t field = ath11n_read(hw, gpio_regs_of(hw).in) >> start;
	return field >> gpio & 1;
}

void ath11n_hw_gpio_write(ath_hw_context* hw, uint32_t gpio, uint32_t val) {
	if (gpio >= hw->caps.num_gpio_pins)
		return;
	val &= 1;
	if (hw->hw_version.usb_variant) {
		ath11n_rmw(hw, USB_GPIO_OUT, (val ? 0 : 1) << gpio, 1u << gpio);
		return;
	}
	// This chip's output is inverted as well, so callers pass the logical level everywhere.
	if (is_mac(hw, ATH11N_MAC_AR9271))
		val ^= 1;
	ath11n_rmw(hw, gpio_regs_of(hw).out, val << gpio, 1u << gpio);
}

// Initialisation.

int ath11n_hw_identify(ath_hw_context* hw) {
	// Finds the MAC version and revision on which nearly all later choices rest, so it runs first.
	// A USB device is accepted without a look at the PCI id list.
	ath11n_hw_version& v = hw->hw_version;
	bool known = ath11n_on_usb(hw);
	for (uint16_t id : pci_devices)
		known = known || id == v.devid;
	if (!known)
		return ERR(EOPNOTSUPP, 1);
	// The version comes from the device id here because it decides which revision register is read
	// below.
	if (v.devid == PCI_DEVICE_AR9100)
		v.mac_version = ATH11N_MAC_AR9100;
	if (v.devid == PCI_DEVICE_AR9340) {
		v.mac_version = ATH11N_MAC_AR9340;
		v.mac_revision = static_cast<uint16_t>(ath11n_read(hw, REG_SREV_AR9340) >> 8 & 0xf);
		return 0;
	}
	bool ar9100 = ath11n_is_ar9100(hw);
	uint32_t srev = ath11n_read(hw, ar9100 ? REG_SREV_AR9100 : REG_SREV);
	uint32_t id_mask = ar9100 ? 0xfff : 0xff;
	// An id field of all ones marks the newer format, with version and revision higher up. A value
	// of 0x1c02ff gives version 7 << 6 = 0x1c0 and revision 2, and its clear bit 13 means PCI
	// Express. Otherwise 0xd2 would be version 0xd, revision 2.
	if ((srev & id_mask) == id_mask) {
		v.mac_version = (srev >> 18 & 0xfff) << 6;
		v.mac_revision = static_cast<uint16_t>(srev >> 8 & 0xf);
		hw->is_pciexpress = (srev & 0x2000) ? 0 : 1;
	} else {
		if (!ar9100)
			v.mac_version = srev >> 4 & 0xf;
		v.mac_revision = static_cast<uint16_t>(srev & 0x7);
		hw->is_pciexpress = v.mac_version == ATH11N_MAC_AR5416_PCIE ? 1 : 0;
	}
	return 0;
}

int ath11n_hw_register_test(ath_hw_context* hw) {
	if (!register_test_one(hw, REG_STA_ID0))
		return ERR(ENODEV, 2);
	if (!ath11n_is_ar9003(hw) && !register_test_one(hw, REG_PHY_TEST))
		return ERR(ENODEV, 2);
	timer_delay_us(100);
	return 0;
}

int ath11n_hw_mac_address_read(ath_hw_context* hw) {
	static constexpr uint32_t params[] = { ATH11N_EEP_MAC_MSW, ATH11N_EEP_MAC_MID, ATH11N_EEP_MAC_LSW };
	uint32_t sum = 0;
	// Each word supplies two address bytes, high byte first.
	for (unsigned int i = 0; i < 3; i++) {
		uint32_t word = eeprom_param(hw, params[i]) & 0xffff;
		sum += word;
		hw->common.mac_address[2 * i] = static_cast<uint8_t>(word >> 8);
		hw->common.mac_address[2 * i + 1] = static_cast<uint8_t>(word);
	}
	// A sum of 0 needs three zero words, and 0x2fffd is 3 * 0xffff, which needs three words of all
	// ones. Both mean that no address is stored.
	if (sum == 0 || sum == 0x2fffd)
		return ERR(EADDRNOTAVAIL, 3);
	return 0;
}

// After this check ath11n_hw_init calls the listed hooks without null tests; hooks used before it
// are tested one by one. A new mandatory hook belongs in this list. Old and new families require
// different sets.
bool ath11n_hw_ops_complete(const ath_hw_context* hw) {
	const ath11n_priv_operations& p = hw->priv_ops;
	const ath11n_hw_operations& o = hw->ops;
	bool old = !ath11n_is_ar9003(hw);
	bool priv = p.cal_init_settings && p.cal_init && p.ini_mode_regs_select && p.ini_gain_regs_select && p.cal_setup &&
		    p.rf_set_frequency && p.spur_mitigate && p.channel_regs_set && p.baseband_init && p.ini_process &&
		    p.rf_mode_set && p.phy_mark_inactive && p.delta_slope_set && p.rf_bus_request && p.rf_bus_done &&
		    p.diversity_set && p.pll_control_compute && p.ani_control && p.noise_floor_read && p.radar_params_set;
	bool mac = o.pcie_powersave_config && o.rx_enable && o.desc_link_set && o.desc_link_get && o.calibrate &&
		   o.isr_get && o.tx_desc_fill && o.tx_desc_process && o.tx_desc_11n_set && o.tx_rate_scenario_set &&
		   o.aggr_first_set && o.aggr_middle_set && o.aggr_last_set && o.aggr_clear && o.clear_dest_mask_set;
	const ath11n_family* f = hw->family;
	bool family = f && (old ? f->ini_cck_fir_select && f->radio_claim && f->async_fifo_enable &&
					  f->fifo_aggr_settings && f->ani_regs_load
				: f->rx_data_buffer_size_set && f->tx_status_ring_reset && f->phy_restart_disable);
	if (!hw->layers)
		return false;
	const ath11n_layer_operations& l = *hw->layers;
	bool layers = l.eeprom_attach && l.ani_setup && l.ani_init && l.ani_reset && l.getnf && l.nfcal_hist_init &&
		      l.loadnf && l.start_nfcal;
	return priv && mac && family && layers;
}

int ath11n_hw_init(ath_hw_context* hw) {
	int rc = ath11n_hw_identify(hw);
	if (rc)
		return rc;
	ath11n_hw_version& v = hw->hw_version;
	// The register's address depends on the version just identified. The value is taken before the
	// reset and kept in the record.
	hw->wa_reg_value = ath11n_read(hw, ath11n_is_ar9340(hw) ? REG_WA_AR9340 : REG_WA) | 0x24000;
	if (!ath11n_hw_reset_reg_set(hw, ATH11N_RESET_POWER_ON))
		return ERR(EIO, 4);
	defaults_set(hw);
	hw->family = ath11n_is_ar9003(hw) ? &ath11n_ar9003_family : &ath11n_ar9002_family;
	hw->layers = &ath11n_layers;
	if (hw->family->hw_ops_attach)
		hw->family->hw_ops_attach(hw);
	if (!ath11n_hw_power_set(hw, ATH11N_POWER_AWAKE))
		return ERR(EIO, 5);

	ath11n_hw_config& c = hw->config;
	// Settles the undecided default: one at a time on plain PCI for the three MACs named. A value
	// other than 2 is left as it is.
	if (c.serialize_regmode == 2) {
		bool serial = is_mac(hw, ATH11N_MAC_AR5416_PCI) ||
			      ((is_mac(hw, ATH11N_MAC_AR9160) || is_mac(hw, ATH11N_MAC_AR9280)) && !hw->is_pciexpress);
		c.serialize_regmode = serial ? 1 : 0;
	}
	bool small_fifo = is_mac(hw, ATH11N_MAC_AR9285) || is_mac(hw, ATH11N_MAC_AR9271);
	c.max_txtrig_level = small_fifo ? 31 : 63;

	bool supported = false;
	for (uint32_t m : mac_versions)
		supported = supported || m == v.mac_version;
	if (!supported)
		return ERR(EOPNOTSUPP, 6);
	// Overrides what ath11n_hw_identify read, and must come before the PCI Express branch below.
	if (ath11n_is_ar9100(hw) || is_mac(hw, ATH11N_MAC_AR9271) || ath11n_is_ar9340(hw))
		hw->is_pciexpress = 0;

	v.phy_revision = static_cast<uint16_t>(ath11n_read(hw, REG_PHY_CHIP_ID));
	if (hw->priv_ops.cal_init_settings)
		hw->priv_ops.cal_init_settings(hw);
	// Chips from the AR9280 up to the AR9300 lose bit 1, and those before the AR9300 also lose bit
	// 8. The results are 0xeff, 0xefd and, from the AR9300 on, 0xfff.
	hw->ani_function = 0xfff;
	if (v.mac_version >= ATH11N_MAC_AR9280 && v.mac_version < ATH11N_MAC_AR9300)
		hw->ani_function = 0xffd;
	if (v.mac_version < ATH11N_MAC_AR9300)
		hw->ani_function &= ~0x100u;
	if (hw->priv_ops.ini_mode_regs_select)
		hw->priv_ops.ini_mode_regs_select(hw);
	if (hw->is_pciexpress) {
		if (hw->ops.pcie_powersave_config)
			hw->ops.pcie_powersave_config(hw, 0, 0);
	} else if (ath11n_is_ar5416(hw)) {
		// The words go to one register in sequence, so their order matters; the write to the
		// second register follows the last of them.
		for (uint32_t w : serdes_words)
			ath11n_write(hw, REG_SERDES, w);
		ath11n_write(hw, REG_SERDES2, 0);
	}
	bool old = !ath11n_is_ar9003(hw);
	if (old && hw->family->ini_cck_fir_select)
		hw->family->ini_cck_fir_select(hw);
	if (!ath11n_on_usb(hw)) {
		rc = ath11n_hw_register_test(hw);
		if (rc)
			return rc;
	}
	if (old && hw->family->radio_claim) {
		rc = hw->family->radio_claim(hw);
		if (rc)
			return rc;
	}
	// What follows needs the family, the PHY, the calibration, the EEPROM
	// layout and ANI; a chip whose parts are not all there is refused.
	if (!ath11n_hw_ops_complete(hw))
		return ERR(EOPNOTSUPP, 7);
	rc = hw->layers->eeprom_attach(hw);
	if (rc)
		return rc;
	// A failed allocation may be partial, so the free hook must cope with that. Later failures
	// return with the banks still held, and ath11n_hw_deinit releases them.
	if (hw->priv_ops.rf_banks_alloc) {
		rc = hw->priv_ops.rf_banks_alloc(hw);
		if (rc) {
			if (hw->priv_ops.rf_banks_free)
				hw->priv_ops.rf_banks_free(hw);
			return rc;
		}
	}
	if (!ath11n_is_ar9100(hw) && !ath11n_is_ar9340(hw)) {
		hw->layers->ani_setup(hw);
		hw->layers->ani_init(hw);
	}
	hw->priv_ops.ini_gain_regs_select(hw);
	rc = ath11n_hw_caps_fill(hw);
	if (rc)
		return rc;
	rc = ath11n_hw_mac_address_read(hw);
	if (rc)
		return rc;
	// Set last: ath11n_hw_deinit puts the chip to sleep only when this is nonzero, so a
	// half-initialised chip is not sent there.
	hw->common.state = 1;
	hw->tx_trig_level = small_fifo ? 4 : 8;
	return 0;
}

int ath11n_hw_caps_fill(ath_hw_context* hw) {
	ath11n_hw_caps& caps = hw->caps;
	ath_regulatory& reg = hw->common.regulatory;
	uint32_t v = hw->hw_version.mac_version;

	reg.reg_domain = static_cast<uint16_t>(eeprom_param(hw, ATH11N_EEP_REG_0));
	reg.reg_domain_ext = static_cast<uint16_t>(eeprom_param(hw, ATH11N_EEP_REG_1));
	if (v >= ATH11N_MAC_AR9285)
		reg.reg_domain_ext |= 0x1f;
	if (hw->hw_version.subvendorid == SUBVENDOR_LENOVO) {
		if (reg.reg_domain == 0x64 || reg.reg_domain == 0x65)
			reg.reg_domain = static_cast<uint16_t>(reg.reg_domain + 5);
		else if (reg.reg_domain == 0x41)
			reg.reg_domain = 0x43;
	}
	// Looked up after the adjustments above, so the pair belongs to the final domain.
	reg.reg_pair = ath11n_reg_pair_find(reg.reg_domain);

	uint32_t modes = eeprom_param(hw, ATH11N_EEP_OP_MODE);
	// An image that enables neither band is refused.
	if (!(modes & 0x3))
		return ERR(EINVAL, 8);
	if (modes & 0x1)
		caps.hw_caps |= ATH11N_CAP_5GHZ;
	if (modes & 0x2)
		caps.hw_caps |= ATH11N_CAP_2GHZ;

	bool ar9271 = v == ATH11N_MAC_AR9271;
	// The pin count first: the receive chain mask below reads pin 0.
	if (ar9271 || hw->hw_version.usb_variant)
		caps.num_gpio_pins = 16;
	else if (v >= ATH11N_MAC_AR9285)
		caps.num_gpio_pins = 12;
	else if (v >= ATH11N_MAC_AR9280)
		caps.num_gpio_pins = 10;
	else
		caps.num_gpio_pins = 14;
	caps.tx_chainmask = static_cast<uint8_t>(eeprom_param(hw, ATH11N_EEP_TX_MASK));
	// These boards tell their receive chains by pin 0 instead of the EEPROM: high means chains 0
	// and 2 (mask 5), low means three chains (mask 7).
	if (hw->hw_version.devid == PCI_DEVICE_AR5416 && !(modes & 0x1) && !ar9271)
		caps.rx_chainmask = ath11n_hw_gpio_read(hw, 0) == 1 ? 5 : 7;
	else if (ath11n_is_ar9100(hw))
		caps.rx_chainmask = 7;
	else
		caps.rx_chainmask = static_cast<uint8_t>(eeprom_param(hw, ATH11N_EEP_RX_MASK));

	hw->misc_mode |= 0x4;
	if (v >= ATH11N_MAC_AR9300)
		hw->misc_mode |= 0x10000000;
	hw->common.crypto_caps |= 1;
	caps.hw_caps &= ~ATH11N_CAP_HT;


	if (v >= ATH11N_MAC_AR9160 || ath11n_is_ar9100(hw)) {
		caps.rts_aggr_limit = 0xffff;
		caps.hw_caps |= ATH11N_CAP_CST;
	} else {
		caps.rts_aggr_limit = 0x2000;
	}

	hw->rfsilent = static_cast<uint16_t>(eeprom_param(hw, ATH11N_EEP_RF_SILENT));
	// Bit 0 enables the switch, bit 1 is its polarity and bits 4:2 its pin: 0x0f means polarity 1
	// on pin 3.
	if (hw->rfsilent & 1) {
		caps.hw_caps |= ATH11N_CAP_RFSILENT;
		hw->rfkill_polarity = hw->rfsilent >> 1 & 1;
		hw->rfkill_gpio = hw->rfsilent >> 2 & 7;
	}

	caps.hw_caps &= ~ATH11N_CAP_AUTOSLEEP;
	if (v == ATH11N_MAC_AR9280 || v == ATH11N_MAC_AR9285)
		caps.hw_caps &= ~ATH11N_CAP_4KB_SPLITTRANS;
	else
		caps.hw_caps |= ATH11N_CAP_4KB_SPLITTRANS;

	if (v >= ATH11N_MAC_AR9300) {
		caps.hw_caps |= ATH11N_CAP_FASTCLOCK;
		if (v != ATH11N_MAC_AR9485)
			caps.hw_caps |= ATH11N_CAP_LDPC;
		caps.rx_hp_qdepth = 16;
		caps.rx_lp_qdepth = 128;
		caps.rx_status_len = 48;
		caps.tx_desc_len = 128;
		caps.txs_len = 36;
		// defaults_set disables this, so the EEPROM is not asked unless the configuration has been
		// changed since.
		if (!hw->config.paprd_disable && eeprom_param(hw, ATH11N_EEP_PAPRD))
			caps.hw_caps |= ATH11N_CAP_PAPRD;
		caps.hw_caps |= ATH11N_CAP_EDMA;
		hw->ent_mode = ath11n_read(hw, REG_ENT_MODE);
	} else {
		caps.tx_desc_len = 96;
		// Images up to minor revision 16 count as capable without the flag being read; newer ones
		// must set it.
		if (v == ATH11N_MAC_AR9280 &&
		    (eeprom_param(hw, ATH11N_EEP_MINOR_REV) <= 16 || eeprom_param(hw, ATH11N_EEP_FSTCLK_5G)))
			caps.hw_caps |= ATH11N_CAP_FASTCLOCK;
	}

	if (v >= ATH11N_MAC_AR9287 || ar9271)
		caps.hw_caps |= ATH11N_CAP_SGI_20;

	// Both bits 0 and 3 must be set; one of them is not enough.
	if (v == ATH11N_MAC_AR9285 && eeprom_param(hw, ATH11N_EEP_MODAL_VER) >= 3 &&
	    (eeprom_param(hw, ATH11N_EEP_ANT_DIV_CTL1) & 0x9) == 0x9)
		caps.hw_caps |= ATH11N_CAP_ANT_DIV_COMB;
	if (v >= ATH11N_MAC_AR9300 && eeprom_param(hw, ATH11N_EEP_CHAIN_MASK_REDUCE))
		caps.hw_caps |= ATH11N_CAP_APM;
	if (v == ATH11N_MAC_AR9485 && (eeprom_param(hw, ATH11N_EEP_ANT_DIV_CTL1) >> 6 & 3) == 3)
		caps.hw_caps |= ATH11N_CAP_ANT_DIV_COMB;
	if (v == ATH11N_MAC_AR9485 && hw->hw_version.mac_revision == 0) {
		caps.pcie_lcr_offset = 0x80;
		caps.pcie_lcr_extsync_en = 1;
	}

	// Counted once the masks are final: mask 5 gives two chains, mask 7 three.
	caps.max_txchains = static_cast<uint8_t>(popcount8(caps.tx_chainmask));
	caps.max_rxchains = static_cast<uint8_t>(popcount8(caps.rx_chainmask));
	return 0;
}

void ath11n_hw_deinit(ath_hw_context* hw) {
	// Works after a failed ath11n_hw_init too: sleep is skipped when state is 0, while the banks
	// are still released.
	if (hw->common.state)
		ath11n_hw_power_set(hw, ATH11N_POWER_FULL_SLEEP);
	if (hw->priv_ops.rf_banks_free)
		hw->priv_ops.rf_banks_free(hw);
}

} // namespace nimb
