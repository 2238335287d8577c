// The ConnectX model as wire devices: "connectx" with its port in
// InfiniBand mode on the scripted fabric (raw packets of the shared
// firmware port), "connectxeth" with its port in Ethernet mode on a TAP,
// the cable shown as the port's state-change events.
#include "connectx_model.h"
#include "harness/wire_model.h"

namespace {

struct connectx_wire : model_host::wire_model {
	hw_test::connectx_model m;
	bool ethernet;
	explicit connectx_wire(bool eth) : ethernet(eth) {
		m.bar0.tracing = false;
		m.bar2.tracing = false;
		if (ethernet) {
			m.ports[0].ib_capable = false;
			m.ports[0].eth_capable = true;
		}
	}
	uint32_t busdevfn() const override { return m.fn->busdevfn; }
	bool fabric() const override { return !ethernet; }
	bool receive(const model_host::frame& f) override {
		if (!ethernet) {
			// The fabric's packets reach the port whether or not its
			// link is up: the firmware port drops what it may not take.
			m.ib(1).receive(f.data(), f.size());
			return true;
		}
		// A closed port drops what comes; an open one holds it back
		// while it has no receive buffer.
		if (!m.ports[0].initialised)
			return true;
		return m.receive_eth(1, f);
	}
	std::vector<model_host::frame> take_sent() override {
		if (!ethernet)
			return m.ib(1).take_sent();
		return m.take_frames();
	}
	void set_link(bool up) override { m.set_link(1, up); }
};

model_host::wire_model* create_ib() { return new connectx_wire(false); }
model_host::wire_model* create_eth() { return new connectx_wire(true); }

} // namespace

TABLE_ENTRY(wire_models, WIRE_MODEL_KEY) model_host::wire_model_row connectx_rows[] = {
	{ "connectx", create_ib },
	{ "connectxeth", create_eth },
};
