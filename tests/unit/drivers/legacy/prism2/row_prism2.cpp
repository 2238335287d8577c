// The Prism2 card in both builds (the Mini-PCI card and a PCMCIA card
// behind a PLX9052 bridge) as a radio on the scripted access points' air:
// the model's firmware joins the open network as the enable command asks
// and carries data frames between the buffer access path and the air.
// What the model finds wrong is said on the console as it happens.
#include <stdio.h>

#include "drivers/legacy/prism2/prism2_model.h"
#include "harness/wire_model.h"

namespace {

using hw_test::prism2_model;

// The PCMCIA card's version strings, then the end tuple.
const prism2_model::bytes CIS = { 0x15, 0x0f, 0x04, 0x01, 'N', 'i', 'm', 'b', 0, 'P', 'r', 'i', 's', 'm', '2', 0,
	0, 0, 0xff };

struct prism2_radio_row : model_host::wire_model {
	prism2_model m;
	size_t reported = 0;
	prism2_radio_row(prism2_model::bus kind, uint16_t vendor, uint16_t device) : m(kind, vendor, device) {
		m.on_air = true;
		m.link_script.clear();
		if (kind == prism2_model::bus::plx)
			m.load_cis(CIS);
		m.air_exchange = [this] {
			if (pump_air)
				pump_air();
		};
	}
	uint32_t busdevfn() const override { return prism2_model::BUSDEVFN; }
	bool radio() const override { return true; }
	unsigned int channel() const override { return m.channel; }
	const uint8_t* station() const override { return m.mac; }
	bool receive(const model_host::frame& f) override { return m.hear(f); }
	std::vector<model_host::frame> take_sent() override {
		std::vector<model_host::frame> out = std::move(m.air_sent);
		m.air_sent.clear();
		for (; reported < m.violations.size(); reported++)
			::fprintf(stderr, "prism2 model: %s\n", m.violations[reported].c_str());
		// The records stay short: the lab runs for long.
		m.sent.clear();
		m.trace.clear();
		m.commands.clear();
		m.records.clear();
		return out;
	}
};

model_host::wire_model* pci() { return new prism2_radio_row(prism2_model::bus::pci, 0, 0); }
// The first of the PLX build's bridges.
model_host::wire_model* plx() { return new prism2_radio_row(prism2_model::bus::plx, 0x1385, 0x4100); }

} // namespace

TABLE_ENTRY(wire_models, WIRE_MODEL_KEY) model_host::wire_model_row prism2_rows[] = {
	{ "prism2pci", pci },
	{ "prism2plx", plx },
};
