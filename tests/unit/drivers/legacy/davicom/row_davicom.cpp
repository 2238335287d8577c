// The DM9102 model as a wire device, once for each of its drivers: the
// Davicom driver (the PCI table's choice) and dmfe (named, since the table
// offers the device to the Davicom driver first).  The cable shows in the
// PHY's status register; the legacy wrapper reports the link up
// throughout.
#include "drivers/legacy/davicom/davicom_model.h"
#include "harness/wire_model.h"

namespace {

struct davicom_wire : model_host::wire_model {
	hw_test::davicom_model m;
	const char* id;
	explicit davicom_wire(const char* driver) : id(driver) { m.regs.tracing = false; }
	uint32_t busdevfn() const override { return m.fn->busdevfn; }
	bool receive(const model_host::frame& f) override { return m.receive(f); }
	std::vector<model_host::frame> take_sent() override {
		std::vector<model_host::frame> out;
		out.swap(m.sent);
		return out;
	}
	void set_link(bool up) override { m.set_link(up); }
	const char* driver_id() const override { return id; }
};

model_host::wire_model* create_davicom() { return new davicom_wire(nullptr); }
model_host::wire_model* create_dmfe() { return new davicom_wire("dmfe9102"); }

} // namespace

TABLE_ENTRY(wire_models, WIRE_MODEL_KEY) model_host::wire_model_row davicom_row = { "davicom", create_davicom };
TABLE_ENTRY(wire_models, WIRE_MODEL_KEY) model_host::wire_model_row dmfe_row = { "dmfe", create_dmfe };
