// The InfiniBand port of an adapter model whose firmware runs the port: raw
// packets from and to the fabric on one side, the model's queue pairs on
// the other.  Pure packet logic; the lab carries the packets.
//
// What the firmware does here:
// - the subnet management agent: SubnGet and SubnSet of NodeDescription,
//   NodeInfo, GUIDInfo, PortInfo and P_KeyTable, from the wire (LID-routed
//   SMPs on queue pair 0, answered at once) and from the driver
//   (`local_mad`); a Set of PortInfo moves the port through Init, Armed and
//   Active as the architecture allows and is refused (status "invalid
//   value") otherwise, with nothing of it applied;
// - unreliable datagrams: built with LRH, GRH when asked, BTH and DETH;
//   received ones checked (the length the LRH gives, GRH version and next
//   header, transport version, P_Key against the table, opcode SEND Only,
//   the destination LID ours, a multicast LID or, for queue pair 0, the
//   permissive LID) and handed to the model;
// - reliable connections: SEND and RDMA WRITE (First, Middle, Last, Only)
//   and RDMA READ Request from the peer, in PSN order from the expected
//   PSN, from the peer's LID in the connection's partition; memory through
//   the model's rdma_write/rdma_read; READ Responses of at most the path
//   MTU, one PSN each.
//
// What it does not do: invariant and variant CRCs are sent as zeros and
// not checked (the scripted fabric writes zeros too); nothing is
// acknowledged, no NAK or RNR NAK is sent and nothing is retransmitted
// (the fabric's socket loses nothing and its target sends no ACKs); a
// SEND the model has no buffer for is lost and its PSN not taken, as the
// retry would come after an RNR NAK; directed-route SMPs, M_Key and B_Key
// checks, the immediate-data opcodes, atomics, LMC path bits and Q_Key
// checks (the model's, per queue pair) are left out.  In states Init and
// Armed only queue pair 0 sends; Init receives only queue pair 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace hw_test {

// Port states of PortInfo.
enum : uint8_t {
	IB_MODEL_DOWN = 1,
	IB_MODEL_INIT = 2,
	IB_MODEL_ARMED = 3,
	IB_MODEL_ACTIVE = 4,
};

struct ib_port_model_config {
	uint8_t node_guid[8] = {};
	uint8_t port_guid[8] = {};
	uint8_t system_image_guid[8] = {};
	// This port's number, and the node's port count.
	uint8_t port_number = 1;
	uint8_t ports = 1;
	uint16_t device_id = 0;
	uint32_t vendor_id = 0;	// 24 bits
	uint32_t revision = 0;
	// The P_Key table: its size is the partition capacity; the subnet
	// manager may rewrite it.
	std::vector<uint16_t> pkeys = { 0xffff };
	// NodeDescription text, at most 64 bytes.
	const char* description = "";
	// LinkWidth and LinkSpeed bits (1: 1x, 2.5 Gb/s).
	uint8_t link_width_supported = 1;
	uint8_t link_speed_supported = 1;
	// The path MTU of reliable connections, in bytes.
	size_t mtu = 2048;
};

struct ib_model_grh {
	uint8_t traffic_class = 0;
	uint32_t flow_label = 0;
	uint8_t hop_limit = 0;
	uint8_t sgid[16] = {};
	uint8_t dgid[16] = {};
};

// A datagram from the fabric, headers checked.
struct ib_model_datagram {
	uint16_t dlid = 0;
	uint16_t slid = 0;
	uint8_t sl = 0;
	uint16_t pkey = 0;
	uint32_t dest_qpn = 0;
	uint32_t src_qpn = 0;
	uint32_t qkey = 0;
	bool solicited = false;
	bool has_grh = false;
	ib_model_grh grh;
	std::vector<uint8_t> payload;
};

// A datagram to send.
struct ib_model_ud_send {
	uint32_t src_qpn = 0;
	uint16_t dlid = 0;
	uint8_t sl = 0;
	uint32_t dest_qpn = 0;
	uint32_t qkey = 0;
	// Index into the P_Key table.
	unsigned int pkey_index = 0;
	bool solicited = false;
	// With a GRH: its destination GID and fields (the source GID is the
	// port's).
	bool has_grh = false;
	uint8_t dgid[16] = {};
	uint8_t traffic_class = 0;
	uint32_t flow_label = 0;
	uint8_t hop_limit = 0;
};

// A reliable connection as the driver set it up.
struct ib_model_rc_path {
	uint32_t qpn = 0;
	uint16_t dlid = 0;
	uint8_t sl = 0;
	uint32_t dest_qpn = 0;
	// The next PSN this side sends and the one it expects.
	uint32_t send_psn = 0;
	uint32_t recv_psn = 0;
	unsigned int pkey_index = 0;
	bool has_grh = false;
	uint8_t dgid[16] = {};
	uint8_t hop_limit = 0;
};

class ib_port_model {
public:
	explicit ib_port_model(const ib_port_model_config& config);

	// ---- the fabric's side

	// A raw packet (LRH to VCRC) from the fabric.
	void receive(const uint8_t* packet, size_t len);
	// The raw packets for the fabric since the last call.
	std::vector<std::vector<uint8_t>> take_sent();

	// ---- the port

	// The physical link trained (Down to Init) or lost (to Down, LID and
	// everything the subnet manager set kept).
	void link_up();
	void link_down();
	uint8_t port_state() const { return state_; }
	uint16_t lid() const { return lid_; }
	uint16_t sm_lid() const { return sm_lid_; }
	uint8_t sm_sl() const { return sm_sl_; }
	// The port's GID 0: subnet prefix and port GUID.
	const uint8_t* gid() const { return gid_; }
	uint16_t pkey(unsigned int index) const { return index < pkeys_.size() ? pkeys_[index] : 0; }
	// Called after the state, LID or P_Key table changed (the firmware's
	// port event).
	std::function<void()> port_changed;

	// ---- the subnet management agent

	// A MAD the driver hands the firmware (a local MAD command): the
	// answer, always 256 bytes, in `out`; false for a MAD the agent does
	// not take (another class, a response), `out` then a copy of `in`.
	bool local_mad(const uint8_t* in, uint8_t* out);

	// ---- unreliable datagrams

	// False while the port may not send it (state, P_Key index, length).
	bool send_ud(const ib_model_ud_send& send, const uint8_t* payload, size_t len);
	// A packet whose LRH to DETH the driver built (raw, management queue
	// pairs): pad, ICRC and VCRC are added; false when the LRH's length
	// does not fit what was given or the port may not send it.
	bool send_raw(const uint8_t* headers, size_t headers_len, const uint8_t* payload, size_t len);
	std::function<void(const ib_model_datagram&)> datagram_received;

	// ---- reliable connections

	void rc_connect(const ib_model_rc_path& path);
	void rc_disconnect(uint32_t qpn);
	bool rc_connected(uint32_t qpn) const { return rc_.count(qpn & 0xffffff) != 0; }
	// The next PSN the connection sends and the one it expects.
	uint32_t rc_send_psn(uint32_t qpn) const;
	uint32_t rc_recv_psn(uint32_t qpn) const;
	// A message, in packets of at most the MTU.
	bool rc_send(uint32_t qpn, const uint8_t* payload, size_t len);
	// A whole SEND for the model's queue pair; false when it has no
	// buffer (the message is lost).
	std::function<bool(uint32_t qpn, const uint8_t* data, size_t len)> rc_received;
	// The peer's RDMA: false when the key and range are not the model's
	// to give (the request is dropped).
	std::function<bool(uint32_t rkey, uint64_t va, const uint8_t* data, size_t len)> rdma_write;
	std::function<bool(uint32_t rkey, uint64_t va, uint8_t* data, size_t len)> rdma_read;

	// Packets dropped on receipt, for a model's statistics and the tests.
	unsigned int dropped() const { return dropped_; }

private:
	struct rc_state {
		ib_model_rc_path path;
		uint32_t msn = 0;
		// A SEND or RDMA WRITE in progress (First seen, Last not yet).
		bool in_send = false;
		bool in_write = false;
		std::vector<uint8_t> message;
		uint32_t write_rkey = 0;
		uint64_t write_va = 0;
		uint64_t write_left = 0;
	};

	void answer_smp(uint8_t* mad);
	void node_info(uint8_t* data) const;
	void port_info(uint8_t* data) const;
	uint16_t set_port_info(const uint8_t* data);
	void set_state(uint8_t state);
	bool may_send(bool smi) const;
	bool pkey_matches(uint16_t pkey) const;
	void push_packet(uint16_t dlid, uint8_t sl, bool vl15, const uint8_t* dgid, uint8_t traffic_class,
		uint32_t flow_label, uint8_t hop_limit, const uint8_t* transport, size_t transport_len, const uint8_t* payload,
		size_t len, uint8_t pad);
	void receive_ud(const uint8_t* p, size_t bth, size_t end, const ib_model_datagram& base, uint8_t opcode);
	void receive_rc(const uint8_t* p, size_t bth, size_t end, uint16_t slid, uint16_t key);
	bool rc_packet(rc_state& rc, uint8_t opcode, const uint8_t* ext, const uint8_t* payload, size_t len);

	ib_port_model_config config_;
	uint8_t state_ = IB_MODEL_DOWN;
	bool link_ = false;
	uint16_t lid_ = 0;
	uint16_t sm_lid_ = 0;
	uint8_t sm_sl_ = 0;
	uint8_t link_width_enabled_;
	uint8_t link_speed_enabled_;
	uint8_t neighbour_mtu_ = 4;
	uint8_t gid_[16] = {};
	std::vector<uint16_t> pkeys_;
	std::map<uint32_t, uint32_t> ud_psn_;
	std::map<uint32_t, rc_state> rc_;
	std::vector<std::vector<uint8_t>> sent_;
	unsigned int dropped_ = 0;
};

} // namespace hw_test
