// The a/b/g chip models as radios on the scripted access points' air: an
// AR5212 with the single-chip RF2425 radio (modes B and G) and an AR5211
// with its RF5111 (mode B).  Frames the access points send are heard at
// 1 Mbit/s (rate code 0x1b) with a signal of 30, on the channel the
// synthesizer was set to.
#include "drivers/wireless/ath11abg/ath11abg_model.h"
#include "harness/wire_model.h"

namespace {

const uint8_t STATION[6] = { 0x00, 0x03, 0x7f, 0x0a, 0xb0, 0x02 };

struct ath11abg_radio_row : model_host::wire_model {
	hw_test::ath11abg_model m;
	ath11abg_radio_row(uint16_t device, hw_test::ath11abg_model::family_type family, uint32_t srev, uint16_t phy,
		uint8_t radio, uint16_t modes)
		: m(device, family, srev, phy, radio, modes, STATION) {
		// The lab runs for long: no register trace.
		m.tracing = false;
	}
	uint32_t busdevfn() const override { return m.fn->busdevfn; }
	bool radio() const override { return true; }
	unsigned int channel() const override { return m.channel; }
	const uint8_t* station() const override { return STATION; }
	bool receive(const model_host::frame& f) override { return m.receive(f, 0x1b, 30); }
	std::vector<model_host::frame> take_sent() override { return model_host::take_frames(m.sent); }
};

model_host::wire_model* ar5212() {
	return new ath11abg_radio_row(0x001d, hw_test::ath11abg_model::AR5212, 0xe2, 0x70, 0xa2, 0x6);
}
model_host::wire_model* ar5211() {
	return new ath11abg_radio_row(0x0012, hw_test::ath11abg_model::AR5211, 0x40, 0x41, 0x17, 0x2);
}

} // namespace

TABLE_ENTRY(wire_models, WIRE_MODEL_KEY) model_host::wire_model_row ath11abg_rows[] = {
	{ "ath5212", ar5212 },
	{ "ath5211", ar5211 },
};
