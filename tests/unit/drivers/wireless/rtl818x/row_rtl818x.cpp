// The RTL8180 and RTL8185 models as radios on the scripted access points'
// air: the RTL8180 with its GCT, Maxim and Philips radios, the RTL8185
// with the rtl8225.  Frames the access points send are heard at 1 Mbit/s (rate
// code 0) with a fixed signal, on the channel the radio was tuned to.
#include "drivers/wireless/rtl818x/rtl818x_model.h"
#include "harness/wire_model.h"

namespace {

const uint8_t STATION[6] = { 0x00, 0xe0, 0x4c, 0x81, 0x80, 0x02 };

struct rtl818x_radio_row : model_host::wire_model {
	hw_test::rtl818x_model m;
	rtl818x_radio_row(uint16_t device, uint32_t version, uint8_t rf_type) : m(0x10ec, device, version, rf_type) {
		m.load_defaults(STATION);
	}
	uint32_t busdevfn() const override { return m.fn->busdevfn; }
	bool radio() const override { return true; }
	unsigned int channel() const override { return m.channel; }
	const uint8_t* station() const override { return STATION; }
	bool receive(const model_host::frame& f) override { return m.receive(f, 0, 40); }
	std::vector<model_host::frame> take_sent() override {
		std::vector<model_host::frame> out;
		for (auto& s : m.sent)
			out.push_back(std::move(s.data));
		m.sent.clear();
		// The records stay short: the lab runs for long.
		m.rf_writes.clear();
		m.rf_words.clear();
		m.bb_writes.clear();
		m.io_writes.clear();
		return out;
	}
};

model_host::wire_model* gct() { return new rtl818x_radio_row(0x8180, 0x04000000, 5); }
model_host::wire_model* max2820() { return new rtl818x_radio_row(0x8180, 0x04000000, 4); }
model_host::wire_model* sa2400() { return new rtl818x_radio_row(0x8180, 0x04000000, 3); }
model_host::wire_model* rtl8225() { return new rtl818x_radio_row(0x8185, 0x08000000, 9); }

} // namespace

TABLE_ENTRY(wire_models, WIRE_MODEL_KEY) model_host::wire_model_row rtl818x_rows[] = {
	{ "rtl8180gct", gct },
	{ "rtl8180max2820", max2820 },
	{ "rtl8180sa2400", sa2400 },
	{ "rtl8185", rtl8225 },
};
