// The NODNIC adapter model as a wire device, probed by the Connect-IB
// family driver, which hands the function to the NODNIC Ethernet layer
// with its callbacks.  The layer hears the link only while it is down (at
// open and in its event poll), so a pulled cable only stops frames.
#include "drivers/bus/pci.h"
#include "drivers/infiniband/nodnic/nodnic_model.h"
#include "harness/wire_model.h"

namespace {

struct nodnic_wire : model_host::wire_model {
	hw_test::nodnic_model m{ nimb::PCI_BUSDEVFN(0, 0, 0x0c, 0) };
	uint32_t busdevfn() const override { return m.fn->busdevfn; }
	bool receive(const model_host::frame& f) override { return m.receive(f); }
	std::vector<model_host::frame> take_sent() override {
		std::vector<model_host::frame> out;
		out.swap(m.sent);
		return out;
	}
	void set_link(bool up) override { m.set_link(up); }
	const char* driver_id() const override { return "ConnectX-4Lx"; }
};

model_host::wire_model* create() { return new nodnic_wire; }

} // namespace

TABLE_ENTRY(wire_models, WIRE_MODEL_KEY) model_host::wire_model_row nodnic_row = { "nodnic", create };
