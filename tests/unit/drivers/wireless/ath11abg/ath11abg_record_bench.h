// The bench of the reset and PHY tests: a hardware record of the chosen
// family and radio pointed at the chip model's registers, as attach leaves
// it (AIFS 2, CWmin 15, retry limit 10, the chip's 2.4 and 5 GHz ranges),
// and the model's record of the writes to one register.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ath11abg_model.h"
#include "drivers/wireless/ath11abg/ath11abg.h"
#include "harness/hw_fixture.h"

namespace ath11abg_test {

class record_bench : public hw_test::hw_fixture {
protected:
	void TearDown() override {
		if (hw)
			hw->ah_rf_banks = nullptr;
		hw.reset();
		model.reset();
		hw_fixture::TearDown();
	}
	nimb::ath11abg_hw* make(int family, int radio = 1, uint16_t rev5 = 0) {
		static const uint8_t mac[6] = { 0x00, 0x03, 0x7f, 0x44, 0x55, 0x66 };
		model = std::make_unique<hw_test::ath11abg_model>(0x0013, hw_test::ath11abg_model::AR5212, 0x56, 0x41,
			0x36, 0x6, mac);
		hw = std::make_unique<nimb::ath11abg_hw>();
		hw->ah_iobase = const_cast<uint8_t*>(model->base());
		hw->ah_version = family;
		hw->ah_radio = radio;
		hw->ah_radio_5ghz_revision = rev5;
		hw->ah_aifs = 2;
		hw->ah_cw_min = 15;
		hw->ah_limit_tx_retries = 10;
		hw->ah_range_2ghz[0] = 2412;
		hw->ah_range_2ghz[1] = 2732;
		hw->ah_range_5ghz[0] = 5005;
		hw->ah_range_5ghz[1] = 6100;
		model->writes.clear();
		return hw.get();
	}
	std::vector<hw_test::ath11abg_model::write> writes_to(uint32_t offset) const {
		std::vector<hw_test::ath11abg_model::write> out;
		for (const auto& w : model->writes)
			if (w.offset == offset)
				out.push_back(w);
		return out;
	}
	std::unique_ptr<hw_test::ath11abg_model> model;
	std::unique_ptr<nimb::ath11abg_hw> hw;
};

} // namespace ath11abg_test
