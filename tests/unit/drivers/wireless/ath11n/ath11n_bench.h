// The bench of the Atheros 802.11n hardware layer: a model chip, a
// hardware record on it, and stand-ins for the routines of the PHY,
// calibration, chip-family, EEPROM and ANI layers, which this bench does
// not test.  Each stand-in leaves its name in the model's trace; the
// frequency routine records the channel as the current one, the
// calibration set-up succeeds, the PLL routine answers PLL_WORD and the
// EEPROM answers from `eeprom`.
#pragma once

#include <map>
#include <memory>

#include "drivers/wireless/ath11n/ath11n_model.h"
#include "drivers/wireless/ath11n/ath11n_hw.h"
#include "harness/hw_fixture.h"
#include "net/wireless/net80211.h"

namespace hw_test {

inline constexpr uint32_t PLL_WORD = 0x5a5a;

class ath11n_bench : public hw_fixture {
protected:
	void TearDown() override {
		// A test that never attached has no model to ask. The count is read before the model is
		// released below.
		if (model)
			EXPECT_EQ(model->stray(), 0u) << "access to a register the chip does not have";
		// The record goes before the model because its register routines were bound to the model's
		// window.
		hw.reset();
		model.reset();
		current = nullptr;
		hw_fixture::TearDown();
	}

	// A record on a model chip, as the probe leaves it before
	// initialisation: register routines, device ID, bus.
	void attach(const ath11n_model_chip& chip, uint16_t devid, uint32_t bus = nimb::ATH11N_BUS_PCI) {
		model = std::make_unique<ath11n_model>(chip);
		hw = std::make_unique<nimb::ath_hw_context>();
		current = this;
		// Cleared so that nothing from an earlier attach stays; the record only borrows a pointer
		// to this member.
		bus_ops = {};
		bus_ops.type = bus;
		nimb::ath11n_hw_regs_attach(hw.get(), model->window());
		hw->hw_version.devid = devid;
		hw->common.bus_ops = &bus_ops;
		hw->common.key_cache_size = 128;
	}

	// A record past initialisation, with every layer's routines stood in.
	void attach_initialised(const ath11n_model_chip& chip, uint16_t devid, uint32_t mac_version) {
		// Comes first because it creates the record that the lines below fill in; the bus stays
		// the default, PCI.
		attach(chip, devid);
		hw->hw_version.mac_version = mac_version;
		// Only the record is set to awake; no wake sequence is run on the model here.
		hw->power_mode = nimb::ATH11N_POWER_AWAKE;
		hw->slottime = 20;
		hw->globaltxtimeout = 0xffffffff;
		hw->sta_id1_defaults = 0x88000000;
		hw->config.rx_intr_mitigation = 1;
		hw->config.max_txtrig_level = 63;
		hw->common.regulatory.power_limit = 63;
		stand_ins();
	}

	void stand_ins();

	// A channel of the record, tied to its 802.11 channel.
	nimb::ath11n_channel* channel(unsigned int index, uint16_t mhz, uint32_t flags, uint32_t mode) {
		// The same index picks the slot in both arrays and must be below ATH11N_CHANNELS. Reusing
		// an index overwrites the earlier channel, so a pointer returned for it then shows the new
		// one.
		nimb::wlan_channel& w = wlan_channels[index];
		w = {};
		// The band follows the flag alone, not the frequency: 5180 without ATH11N_CHAN_5GHZ would
		// be filed under 2 GHz.
		w.band = (flags & nimb::ATH11N_CHAN_5GHZ) ? nimb::WLAN_BAND_5GHZ : nimb::WLAN_BAND_2GHZ;
		w.center_freq = mhz;
		w.maxpower = 20;
		nimb::ath11n_channel* c = &hw->channels[index];
		*c = {};
		c->chan = &w;
		c->channel = mhz;
		c->channel_flags = flags;
		c->chanmode = mode;
		return c;
	}

	std::unique_ptr<ath11n_model> model;
	std::unique_ptr<nimb::ath_hw_context> hw;
	// This and the three tables below are members because the record keeps pointers to them, so
	// they must outlive its use.
	nimb::ath_bus_operations bus_ops{};
	nimb::ath_eeprom_operations eep_ops{};
	nimb::ath11n_family family{};
	nimb::ath11n_layer_operations layers{};
	// Keyed by the parameter passed to eeprom_get. attach does not clear it, so values persist
	// across a second attach in one test.
	std::map<uint32_t, uint32_t> eeprom;
	nimb::wlan_channel wlan_channels[nimb::ATH11N_CHANNELS]{};

	inline static ath11n_bench* current = nullptr;
	static void mark(const char* name) { current->model->mark(name); }
};

// Fills priv_ops and ops inside the record, then points it at the bench's own EEPROM, family and
// layer tables. Routines that call mark show up in the trace; the others are silent, so a trace
// says nothing about whether they ran.
inline void ath11n_bench::stand_ins() {
	using namespace nimb;
	ath11n_priv_operations& p = hw->priv_ops;
	p.cal_init_settings = [](ath_hw_context*) { mark("cal_init_settings"); };
	p.cal_init = [](ath_hw_context*, ath11n_channel*) {
		mark("cal_init");
		return true;
	};
	p.ini_mode_regs_select = [](ath_hw_context*) { mark("ini_mode_regs_select"); };
	p.ini_gain_regs_select = [](ath_hw_context*) { mark("ini_gain_regs_select"); };
	p.cal_setup = [](ath_hw_context*, ath_cal_entry*) { mark("cal_setup"); };
	p.rf_set_frequency = [](ath_hw_context* h, ath11n_channel* c) {
		mark("rf_set_frequency");
		// Code that reads curchan after tuning depends on this assignment.
		h->curchan = c;
		return 0;
	};
	p.spur_mitigate = [](ath_hw_context*, ath11n_channel*) { mark("spur_mitigate"); };
	p.channel_regs_set = [](ath_hw_context*, ath11n_channel*) { mark("channel_regs_set"); };
	p.baseband_init = [](ath_hw_context*, ath11n_channel*) { mark("baseband_init"); };
	p.ini_process = [](ath_hw_context*, ath11n_channel*) {
		mark("ini_process");
		return 0;
	};
	p.rf_mode_set = [](ath_hw_context*, ath11n_channel*) { mark("rf_mode_set"); };
	p.phy_mark_inactive = [](ath_hw_context*) { mark("phy_mark_inactive"); };
	p.delta_slope_set = [](ath_hw_context*, ath11n_channel*) { mark("delta_slope_set"); };
	p.rf_bus_request = [](ath_hw_context*) {
		mark("rf_bus_request");
		return true;
	};
	p.rf_bus_done = [](ath_hw_context*) { mark("rf_bus_done"); };
	p.diversity_set = [](ath_hw_context*, bool) { mark("diversity_set"); };
	p.pll_control_compute = [](ath_hw_context*, ath11n_channel*) {
		mark("pll_control_compute");
		return PLL_WORD;
	};
	p.ani_control = [](ath_hw_context*, uint32_t, int) { return true; };
	// Leaves the caller's array unwritten.
	p.noise_floor_read = [](ath_hw_context*, int16_t*) {};
	p.radar_params_set = [](ath_hw_context*, ath_radar_config*) {};

	ath11n_hw_operations& o = hw->ops;
	o.pcie_powersave_config = [](ath_hw_context*, int, int) { mark("pcie_powersave_config"); };
	o.rx_enable = [](ath_hw_context*) {};
	o.desc_link_set = [](void*, uint32_t) {};
	// Gives no link word, so a caller must not write through the result.
	o.desc_link_get = [](void*) -> uint32_t* { return nullptr; };
	o.calibrate = [](ath_hw_context*, ath11n_channel*, uint8_t, bool) { return true; };
	// Reports no interrupt and leaves the status argument untouched.
	o.isr_get = [](ath_hw_context*, uint32_t*) { return false; };
	o.tx_desc_fill = [](ath_hw_context*, void*, uint32_t, bool, bool, const void*, uint32_t, uint32_t) {};
	// Returns 0 without filling in the transmit status.
	o.tx_desc_process = [](ath_hw_context*, void*, ath11n_tx_status*) { return 0; };
	o.tx_desc_11n_set = [](ath_hw_context*, void*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {};
	o.tx_rate_scenario_set = [](ath_hw_context*, void*, void*, uint32_t, uint32_t, uint32_t, ath11n_rate_series*, uint32_t,
				    uint32_t) {};
	o.aggr_first_set = [](ath_hw_context*, void*, uint32_t, uint32_t) {};
	o.aggr_middle_set = [](ath_hw_context*, void*, uint32_t) {};
	o.aggr_last_set = [](ath_hw_context*, void*) {};
	o.aggr_clear = [](ath_hw_context*, void*) {};
	o.clear_dest_mask_set = [](ath_hw_context*, void*, bool) {};

	eep_ops = {};
	eep_ops.eeprom_get = [](ath_hw_context*, uint32_t param) -> uint32_t {
		// Uses find, not operator[], so a lookup adds no entry. With only parameter 5 set to 3,
		// asking for 5 gives 3 and asking for 6 gives 0.
		auto it = current->eeprom.find(param);
		return it == current->eeprom.end() ? 0 : it->second;
	};
	eep_ops.board_values_set = [](ath_hw_context*, ath11n_channel*) { mark("board_values_set"); };
	eep_ops.txpower_set = [](ath_hw_context*, ath11n_channel*, uint16_t, uint8_t, uint8_t, uint8_t, bool) {
		mark("txpower_set");
	};
	hw->eep_ops = &eep_ops;

	// Clearing first leaves the entries not assigned below at their defaults, whatever an earlier
	// call or test step put there.
	family = {};
	family.name = "bench";
	family.ini_cck_fir_select = [](ath_hw_context*) { mark("ini_cck_fir_select"); };
	family.radio_claim = [](ath_hw_context*) {
		mark("radio_claim");
		return 0;
	};
	family.async_fifo_enable = [](ath_hw_context*) { mark("async_fifo_enable"); };
	family.fifo_aggr_settings = [](ath_hw_context*) { mark("fifo_aggr_settings"); };
	family.ani_regs_load = [](ath_hw_context*, ath11n_channel*) { mark("ani_regs_load"); };
	family.rx_data_buffer_size_set = [](ath_hw_context*, uint32_t) { mark("rx_data_buffer_size_set"); };
	family.tx_status_ring_reset = [](ath_hw_context*) { mark("tx_status_ring_reset"); };
	family.phy_restart_disable = [](ath_hw_context*) { mark("phy_restart_disable"); };
	hw->family = &family;

	layers = {};
	// The first three layer routines leave no mark; the trace starts with ani_reset.
	layers.eeprom_attach = [](ath_hw_context*) { return 0; };
	layers.ani_setup = [](ath_hw_context*) {};
	layers.ani_init = [](ath_hw_context*) {};
	layers.ani_reset = [](ath_hw_context*, bool) { mark("ani_reset"); };
	// Reports success without reading a noise floor or changing the channel.
	layers.getnf = [](ath_hw_context*, ath11n_channel*) {
		mark("getnf");
		return true;
	};
	layers.nfcal_hist_init = [](ath_hw_context*, ath11n_channel*) { mark("nfcal_hist_init"); };
	layers.loadnf = [](ath_hw_context*, ath11n_channel*) { mark("loadnf"); };
	layers.start_nfcal = [](ath_hw_context*, bool) { mark("start_nfcal"); };
	hw->layers = &layers;
}

} // namespace hw_test
