// The Atheros 802.11n chip model as a radio on the scripted access points'
// air, as an AR9280 (default EEPROM layout) and an AR9300 (AR9003 layout,
// block chain on template 2), both 2.4 GHz only.  Frames the access points
// send are heard at 1 Mbit/s (rate code 0x1b) with RSSI 30 on the channel
// the synthesizer is tuned to.
#include <cstdio>

#include "drivers/bus/pci.h"
#include "drivers/wireless/ath11n/ath11n_eeprom_images.h"
#include "drivers/wireless/ath11n/ath11n_model.h"
#include "harness/wire_model.h"

namespace {

const uint8_t STATION_AR9280[6] = { 0x00, 0x03, 0x7f, 0x0b, 0xc0, 0x01 };
const uint8_t STATION_AR9300[6] = { 0x00, 0x03, 0x7f, 0x0b, 0xc0, 0x02 };

struct ath11n_radio_row : model_host::wire_model {
	hw_test::ath11n_model m;
	const uint8_t* address;
	ath11n_radio_row(const hw_test::ath11n_model_chip& chip, uint16_t device, std::vector<uint16_t> eeprom,
		const uint8_t* station)
		: m(chip), address(station) {
		// The lab runs for long: no register trace.
		m.set_tracing(false);
		m.eeprom_words = std::move(eeprom);
		m.plug_pci(device, 0, nimb::PCI_BUSDEVFN(0, 0, 9, 0));
	}
	uint32_t busdevfn() const override { return m.fn->busdevfn; }
	bool radio() const override { return true; }
	unsigned int channel() const override { return m.channel; }
	const uint8_t* station() const override { return address; }
	bool receive(const model_host::frame& f) override { return m.receive(f, 0x1b, 30); }
	std::vector<model_host::frame> take_sent() override {
		// What the model caught of the driver's words, each once.
		for (; reported < m.violations.size(); reported++)
			std::fprintf(stderr, "ath11n model: %s\n", m.violations[reported].c_str());
		return model_host::take_frames(m.sent);
	}
	size_t reported = 0;
};

model_host::wire_model* ath9280() {
	return new ath11n_radio_row(hw_test::ath11n_chip_ar9280(), 0x0029, hw_test::ath11n_board_ar9280(STATION_AR9280),
		STATION_AR9280);
}
model_host::wire_model* ath9300() {
	return new ath11n_radio_row(hw_test::ath11n_chip_ar9300(), 0x0030, hw_test::ath11n_board_ar9300(STATION_AR9300),
		STATION_AR9300);
}

} // namespace

TABLE_ENTRY(wire_models, WIRE_MODEL_KEY) model_host::wire_model_row ath11n_rows[] = {
	{ "ath9280", ath9280 },
	{ "ath9300", ath9300 },
};
