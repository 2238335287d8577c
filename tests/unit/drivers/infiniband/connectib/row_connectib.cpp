// The Connect-IB adapter model on the scripted fabric: its port is the
// shared InfiniBand port model (the firmware's subnet management agent and
// datagrams), the model's queue pairs behind it.  Sends the model took from
// the send rings go out as datagrams from the queue pair's number (0 and 1
// for the management pairs); datagrams from the fabric go to the queue
// pair they name, or to every pair attached to a multicast group; every
// port change is an event on the event queue.
#include "drivers/bus/pci.h"
#include "drivers/infiniband/connectib/connectib_model.h"
#include "harness/ib_port_model.h"
#include "harness/wire_model.h"

#include <cstring>

namespace {

hw_test::ib_port_model_config port_config() {
	hw_test::ib_port_model_config c;
	const uint8_t node[8] = { 0x00, 0x02, 0xc9, 0x03, 0x00, 0x11, 0x10, 0x11 };
	const uint8_t port[8] = { 0x00, 0x02, 0xc9, 0x03, 0x00, 0x11, 0x10, 0x12 };
	std::memcpy(c.node_guid, node, 8);
	std::memcpy(c.port_guid, port, 8);
	std::memcpy(c.system_image_guid, node, 8);
	c.device_id = 0x1011;
	c.vendor_id = 0x0002c9;
	c.description = "Connect-IB model";
	return c;
}

uint32_t be32(const uint8_t* p) {
	return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
	       p[3];
}

struct connectib_wire : model_host::wire_model {
	hw_test::connectib_model m{ 0x1011, nimb::PCI_BUSDEVFN(0, 0, 0x0d, 0) };
	hw_test::ib_port_model port{ port_config() };

	connectib_wire() {
		m.gateway.tracing = false;
		std::memcpy(m.node_guid, port_config().node_guid, 8);
		m.port_state = port.port_state();
		port.port_changed = [this] {
			m.port_state = port.port_state();
			m.lid = port.lid();
			m.sm_lid = port.sm_lid();
			m.sm_sl = port.sm_sl();
			std::memcpy(m.gid, port.gid(), 16);
			if (m.eq_created)
				m.post_event(9, port.port_state() == hw_test::IB_MODEL_ACTIVE ? 4 : 9, 1);
		};
		port.datagram_received = [this](const hw_test::ib_model_datagram& d) { deliver(d); };
		m.running_changed = [this](bool running) { running ? port.link_up() : port.link_down(); };
		port.port_changed();
	}
	void deliver(const hw_test::ib_model_datagram& d) {
		const uint8_t* sgid = d.has_grh ? d.grh.sgid : nullptr;
		const uint8_t* dgid = d.has_grh ? d.grh.dgid : nullptr;
		if (d.dlid >= 0xc000 && d.dlid != 0xffff) {
			if (!d.has_grh)
				return;
			std::vector<uint8_t> group(d.grh.dgid, d.grh.dgid + 16);
			for (const auto& [qpn, groups] : m.attached)
				if (groups.count(group))
					(void)m.deliver(qpn, d.payload, sgid, dgid, d.src_qpn, d.slid, d.sl);
			return;
		}
		uint32_t qpn = d.dest_qpn;
		if (qpn <= 1) {
			uint32_t type = qpn == 0 ? 7 : 8;
			for (const auto& [n, qp] : m.qps)
				if (qp.type == type)
					qpn = n;
			if (qpn <= 1)
				return;
		}
		(void)m.deliver(qpn, d.payload, sgid, dgid, d.src_qpn, d.slid, d.sl);
	}
	uint32_t busdevfn() const override { return m.fn->busdevfn; }
	bool receive(const model_host::frame& f) override {
		port.receive(f.data(), f.size());
		return true;
	}
	std::vector<model_host::frame> take_sent() override {
		for (const auto& s : m.sent) {
			auto it = m.qps.find(s.qpn);
			if (it == m.qps.end())
				continue;
			const uint8_t* d = s.descriptor.data();
			hw_test::ib_model_ud_send send;
			send.src_qpn = it->second.type == 7 ? 0 : it->second.type == 8 ? 1 : s.qpn;
			send.qkey = be32(d + 0x10);
			send.dest_qpn = be32(d + 0x18) & 0xffffff;
			send.sl = d[0x1c] & 0xf;
			send.dlid = static_cast<uint16_t>(d[0x1e] << 8 | d[0x1f]);
			send.has_grh = be32(d + 0x2c) & 0x40000000;
			std::memcpy(send.dgid, d + 0x30, 16);
			send.hop_limit = send.has_grh ? 0xff : 0;
			(void)port.send_ud(send, s.data.data(), s.data.size());
		}
		m.sent.clear();
		return port.take_sent();
	}
	bool fabric() const override { return true; }
	const char* driver_id() const override { return "ConnectIB"; }
};

model_host::wire_model* create() { return new connectib_wire; }

} // namespace

TABLE_ENTRY(wire_models, WIRE_MODEL_KEY) model_host::wire_model_row connectib_row = { "connectib", create };
