// The NODNIC adapter model as a wire device, probed by a bench driver that
// hands the function to the NODNIC Ethernet layer with the bench's adapter
// callbacks.  The layer hears the link only while it is down (at open and
// in its event poll), so a pulled cable only stops frames.
#include "drivers/bus/pci.h"
#include "drivers/infiniband/nodnic/bench_adapter.h"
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
	const char* driver_id() const override { return "nodnic-bench"; }
};

model_host::wire_model* create() { return new nodnic_wire; }

int bench_probe(nimb::pci_device* pci) { return nimb::tarnwick_nodnic_probe(pci, &hw_test::bench_nodnic_callbacks, nullptr); }

constinit const nimb::pci_device_id bench_ids[] = {
	PCI_ROM(0x15b3, 0x1015, "nodnic-bench", "NODNIC adapter on the bench", 0),
};

} // namespace

namespace nimb {
TABLE_ENTRY(pci_drivers, PCI_DRIVER_KEY_NORMAL) pci_driver nodnic_bench_driver = {
	bench_ids, 1, 0, 0, bench_probe, tarnwick_nodnic_remove,
};
} // namespace nimb

TABLE_ENTRY(wire_models, WIRE_MODEL_KEY) model_host::wire_model_row nodnic_row = { "nodnic", create };
