// A register-level ConnectX adapter on the fake PCI bus: the command
// register in BAR 0 (toggle, go, status, inline parameters and mailboxes
// in host memory), the firmware area and context-memory mappings, the
// translation entries, the memory region, the event queue and its
// doorbell, completion queues and queue pairs with their rings and
// doorbell records, the send doorbell in BAR 2, port queries and sensing,
// multicast entries, the reset register and the VPD.
//
// Every word the driver writes into a command's input (the mailboxes,
// the chunk and MTT entries, the contexts, the port settings) and into a
// send or receive descriptor is checked against the layout the adapter
// documents; a word written otherwise goes on `wrong` and fails the
// command (status 0x03), or the descriptor is not carried out.
//
// Assumed where the adapter's behaviour is not described, and not
// checked: every command completes as soon as go is written; a reset
// takes `reset_reads` reads of the vendor id; the ICM and firmware-area
// chunks lie in page memory the model never reaches (their alignment,
// sizes and virtual addresses are checked, not their memory); the local
// InfiniBand side of each port is the shared firmware port
// (harness/ib_port_model): its agent answers the local MADs, its link
// trains when the port is initialised with the cable in (`link`) and
// drops at close or reset, and every change it reports becomes a port
// management event; a management send's payload gather carries 4 bytes
// for the CRC that the model does not read; datagrams are delivered to
// the queue pair they name (0 and 1 to the port's special ones, the
// multicast QPN to every queue pair attached to the group's GID) when its
// Q_Key matches (the SMI's aside), and lost without a posted receive; a
// reliable connection is set up when its queue pair reaches
// ready-to-send, and the peer's RDMA reaches host memory with the memory
// region's key; received Ethernet frames have their VLAN tag taken out
// into the completion; events the event queue has no room for wait; the
// multicast hash is the model's own; the node GUID comes from port 1's
// MAC address (0002c903 00 and its last three bytes), port n's GUID is the
// node's plus n.
#pragma once

#include <cstdint>
#include <functional>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness/ib_port_model.h"
#include "harness/regfile.h"
#include "platform/host/host_pci.h"

namespace hw_test {

struct connectx_model {
	static constexpr uint64_t BAR0 = 0xd0000000, BAR2 = 0xd0800000;
	static constexpr size_t BAR0_SIZE = 0x100000, BAR2_SIZE = 0x100000;

	explicit connectx_model(uint16_t device = 0x1003, uint32_t busdevfn = 0x0060);
	~connectx_model();
	connectx_model(const connectx_model&) = delete;
	connectx_model& operator=(const connectx_model&) = delete;

	nimb::host_pci_function* fn = nullptr;
	register_file bar0, bar2;

	// Capabilities, as log2 values where the adapter reports them so.
	uint8_t log_reserved_qps = 6, log_reserved_srqs = 0, log_reserved_cqs = 7, log_reserved_mtts = 4;
	uint8_t log_reserved_mrws = 1, reserved_eq_count = 0, log_reserved_eqs = 2;
	uint8_t num_ports = 1, reserved_uars = 2;
	bool port_sensing = true;
	uint16_t qpc_size = 256, altc_size = 64, auxc_size = 64, cqc_size = 64, eqc_size = 64;
	uint16_t cmpt_size = 64, srqc_size = 64, dmpt_size = 64, mtt_size = 8;
	uint16_t fw_pages = 3, aux_pages = 2;
	unsigned int reset_reads = 3;

	struct port {
		bool ib_capable = true, eth_capable = false;
		// Sensed types in turn; the last is repeated.
		std::vector<uint32_t> sensed{ 1 };
		uint8_t mac[6] = { 0x00, 0x02, 0xc9, 0x11, 0x22, 0x33 };
		// The cable: the link trains at port initialisation.
		bool link = true;
		std::unique_ptr<ib_port_model> ib;
		// What the driver set up.
		bool ib_settings = false, eth_general = false, eth_steering = false, initialised = false;
		uint32_t steering_qpn = 0;
		unsigned int senses = 0;
	};
	port ports[2];
	// The port's firmware side (1-based), made at first use.
	ib_port_model& ib(unsigned int port);

	// Commands failing with this status next time (one-shot, by opcode),
	// after `skip` commands of the opcode went through.
	struct failure {
		uint8_t status = 0x01;
		unsigned int skip = 0;
	};
	std::map<uint16_t, failure> fail;

	// What the driver did.
	struct command {
		uint16_t opcode;
		uint8_t op_mod;
		uint32_t in_mod;
		uint8_t status;
	};
	std::vector<command> commands;
	std::vector<std::string> wrong;
	// Every chunk of the three map commands: opcode, virtual, physical, size.
	struct chunk {
		uint16_t opcode;
		uint64_t virt, phys, size;
	};
	std::vector<chunk> chunks;
	// The model's own multicast hash of a GID.
	static uint32_t mgid_hash(const uint8_t* gid);
	uint32_t dma_faults = 0, resets = 0, toggle_errors = 0;
	// Opcodes of the commands that went through, in order.
	std::vector<uint16_t> opcodes() const;

	// Adapter state.
	bool fw_running = false, hca_initialised = false, mpt = false, events_mapped = false;
	uint64_t fa_mapped = 0, aux_mapped = 0;
	std::map<uint64_t, uint64_t> icm_mapped;	// virtual address -> length
	std::map<uint32_t, uint64_t> mtt;	// MTT address -> page
	uint32_t lkey = 0, special_qpn = 0;
	struct eq_state {
		bool live = false;
		uint32_t eqn = 0;
		uint64_t entries = 0;
		uint64_t produced = 0, consumed = 0;
	} eq;
	struct cq_state {
		uint64_t entries = 0, doorbell = 0;
		uint32_t log_size = 0;
		uint64_t produced = 0;
	};
	std::map<uint32_t, cq_state> cqs;
	struct qp_state {
		uint32_t service = 0, state = 1;
		uint32_t log_sq = 0, log_rq = 0;
		uint32_t send_cqn = 0, recv_cqn = 0;
		uint64_t buffer = 0, doorbell = 0;
		uint64_t sq_taken = 0, rq_taken = 0;
		uint32_t remote_qpn = 0, remote_lid = 0, qkey = 0;
		uint32_t send_psn = 0, recv_psn = 0, port = 1;
		bool remote_grh = false;
		uint8_t remote_gid[16] = {};
	};
	std::map<uint32_t, qp_state> qps;
	uint8_t mcg[128][64] = {};

	// The send descriptors carried out, by QP: the 128 bytes each.
	struct sent_wqe {
		uint32_t qpn;
		std::vector<uint8_t> wqe;
		std::vector<uint8_t> data;
	};
	std::vector<sent_wqe> sent;
	// Frames sent on an Ethernet queue pair, since the last take.
	std::vector<std::vector<uint8_t>> take_frames();

	// The wire: a frame for the Ethernet queue pair the port steers to
	// (its VLAN tag, when it has one, goes into the completion); false
	// when no receive is posted or the completion queue is full.
	bool receive_eth(unsigned int port, const std::vector<uint8_t>& frame);
	// A datagram for a queue pair with a route header (40 bytes) before
	// the payload, as a UD, GSI or SMI receive.
	bool receive_ud(uint32_t qpn, const uint8_t* grh, const std::vector<uint8_t>& payload, uint32_t src_qpn,
		uint16_t src_lid, uint8_t sl, bool grh_present);
	// A completion written as given (owner bit set by the model) into the
	// completion queue.
	bool cq_write(uint32_t cqn, uint32_t (&words)[8]);
	// An event: port state change (type 0x09) or any other entry.
	bool port_event(unsigned int port, bool up);
	// The cable of a port plugged in or pulled: an initialised port's link
	// follows, with its event.
	void set_link(unsigned int port, bool up);
	bool eq_write(uint32_t (&words)[8]);
	// The receive descriptor the next receive of the QP would take.
	std::vector<uint8_t> recv_wqe(uint32_t qpn, uint64_t index);

	bool dma_read(uint64_t address, void* out, size_t length);
	bool dma_write(uint64_t address, const void* in, size_t length);

	// The ICM layout the adapter expects for these capabilities.
	struct layout {
		uint64_t cmpt_len[4];
		uint64_t region_start;
		uint64_t qpc, altc, auxc, srqc, cqc, eqc, mtt, dmpt, mc, end;
		uint32_t log_qps, log_srqs, log_cqs, log_eqs, log_mtts, log_mpts;
		uint64_t total() const;
	};
	layout expected_layout() const;
	uint32_t reserved_eqs() const;
	uint32_t expected_eqn() const;

private:
	void go(uint32_t word6);
	uint8_t execute(uint16_t opcode, uint8_t op_mod, uint32_t in_mod, uint64_t in_param, uint64_t out_param,
		uint64_t* out_inline);
	void reset();
	void doorbell_send(uint32_t value);
	void carry_out(uint32_t qpn, qp_state& qp);
	bool cq_put(uint32_t cqn, uint32_t (&words)[8]);
	void datagram(unsigned int port, const ib_model_datagram& d);
	bool receive_rc(uint32_t qpn, const uint8_t* data, size_t len);
	// The QP when a receive is posted for it, with that descriptor.
	qp_state* posted_receive(uint32_t qpn, std::vector<uint8_t>* wqe);
	bool complete_receive(qp_state& q, uint32_t (&cqe)[8]);
	void flush_events();
	void queue_port_event(unsigned int port, bool up);
	std::deque<std::vector<uint32_t>> pending_events;
	uint64_t mtt_address(uint32_t base_addr, uint32_t page_offset, size_t len, const char* what);
	void bad(const std::string& what);
	bool checked = true;
	uint32_t toggle = 0;
	unsigned int reset_left = 0;
	std::vector<std::vector<uint8_t>> frames;
};

} // namespace hw_test
