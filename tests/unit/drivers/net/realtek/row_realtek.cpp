// The Realtek chips the emulator lacks as wire devices: the plain RTL8139
// with its receive ring buffer and the RTL8169 family.  The cable shows in
// the generation's link bit with a link event.
#include "drivers/bus/pci.h"
#include "harness/wire_model.h"
#include "drivers/net/realtek/realtek_model.h"

namespace {

using hw_test::realtek_model;

struct realtek_wire : model_host::wire_model {
	realtek_model m;
	realtek_wire(realtek_model::generation kind, uint16_t device)
		: m(kind, device, nimb::PCI_BUSDEVFN(0, 0, 6, 0), 0) {
		m.regs.tracing = false;
		m.set_link(true);
		m.regs.poke(realtek_model::ISR, 0);
	}
	uint32_t busdevfn() const override { return m.fn->busdevfn; }
	bool receive(const model_host::frame& f) override {
		return m.kind == realtek_model::generation::legacy ? m.receive_legacy(f) : m.receive_ring(f);
	}
	std::vector<model_host::frame> take_sent() override {
		std::vector<model_host::frame> out;
		out.swap(m.sent);
		return out;
	}
	void set_link(bool up) override { m.set_link(up); }
};

model_host::wire_model* create_legacy() { return new realtek_wire(realtek_model::generation::legacy, 0x8139); }
model_host::wire_model* create_gigabit() { return new realtek_wire(realtek_model::generation::gigabit, 0x8169); }

} // namespace

TABLE_ENTRY(wire_models, WIRE_MODEL_KEY) model_host::wire_model_row rtl8139_legacy_row = { "rtl8139legacy",
	create_legacy };
TABLE_ENTRY(wire_models, WIRE_MODEL_KEY) model_host::wire_model_row rtl8169_row = { "rtl8169", create_gigabit };
