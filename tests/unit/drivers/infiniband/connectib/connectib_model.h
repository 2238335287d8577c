// A Connect-IB family adapter as its driver sees it: BAR 0 with the
// initialisation segment (command queue address, sizes, doorbell) and UAR
// pages (send doorbells, event-queue consumer index), the command queue in
// host memory with its ownership bit, signatures, tokens and 1 KiB
// mailboxes, the firmware's page requests and take-back, the adapter's
// life (enable, capabilities, initialise, UAR, event queue, protection
// domain, memory key) and its queues: completion queues, queue pairs and
// their transitions, send descriptors read at the doorbell, receive
// descriptors filled on `deliver`, completion and event entries written
// with the owner bit of their lap.  The configuration-space gateway and
// ICMD (port speed) are those of the NODNIC model on the same function,
// with NODNIC off.
//
// Checked (a word unlike the documented one goes on `wrong` and the
// command fails with status 0x03): every command entry's type, lengths for
// its opcode, mailbox addresses, slot, token, entry and mailbox signatures
// and ownership; the commands' parameters (page lists: aligned, live,
// not lent twice, count as announced, the function id as reported;
// capabilities written back with exactly the three changes; event queue,
// memory key, completion queue and queue pair contexts; transitions in
// order with the port and Q_Key); commands only in the adapter state they
// need; every word of a send descriptor and of a receive descriptor; the
// doorbell records' counters; the event-queue consumer word.
//
// Not modelled: the fabric (sends are kept in `sent`, receives come from
// `deliver`), multicast delivery (attachments are only recorded), the
// P_Key table's content, interrupts, more than one event-queue page.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "../nodnic/nodnic_model.h"
#include "platform/host/host_io.h"

namespace hw_test {

struct connectib_model {
	static constexpr uint64_t BAR = 0xf8000000ull;
	static constexpr size_t WINDOW = 0x200000;

	explicit connectib_model(uint16_t device = 0x1011, uint32_t busdevfn = 0x0b00);
	~connectib_model();
	connectib_model(const connectib_model&) = delete;
	connectib_model& operator=(const connectib_model&) = delete;

	nodnic_model gateway;
	nimb::host_pci_function* fn;

	// What the adapter offers.
	uint8_t log_stride = 6, log_entries = 5;
	int32_t boot_request = 3, init_request = 70, regular_request = 0;
	uint16_t function_id = 0x0005;
	uint8_t ports = 1;
	uint8_t log_max_qp_sz = 8;
	uint16_t sq_desc = 512, rq_desc = 64;
	uint32_t uar_index = 0x101;
	uint8_t eqn = 0x11;
	uint32_t pdn = 0x123456 & 0xffffff;
	uint32_t key_index = 0x2a;
	uint32_t next_cqn = 0x80, next_qpn = 0x4c0;
	// The port as the vport queries report it.
	uint8_t port_state = 4;
	uint16_t lid = 2, sm_lid = 1;
	uint8_t sm_sl = 0;
	uint8_t node_guid[8] = { 0x00, 0x02, 0xc9, 0x03, 0x00, 0x11, 0x10, 0x11 };
	uint8_t gid[16] = { 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x00, 0x02, 0xc9, 0x03, 0x00, 0x11, 0x10, 0x12 };

	// Called when the adapter is initialised (true) and torn down: the
	// port's physical link runs only in between.
	std::function<void(bool)> running_changed;

	// Faults: a status for an opcode (with op_mod, or 0xffff for any), a
	// command whose ownership bit is never handed back, take-back rounds
	// that return no pages.
	std::map<std::pair<uint16_t, uint16_t>, uint8_t> fail;
	uint16_t stuck_opcode = 0;
	bool take_returns_none = false;
	// Off: sends are taken but their completions left to the test.
	bool complete_sends = true;

	// Every command run, as "0104" or "0107/1" (opcode, then op_mod when
	// it is not 0); manage-pages adds " n=K".
	std::vector<std::string> trace;
	std::vector<std::string> wrong;
	uint32_t dma_faults = 0;
	// Pages the firmware holds.
	std::set<uint64_t> held;
	bool enabled = false, initialised = false;
	bool uar_allocated = false, eq_created = false, pd_allocated = false, mkey_created = false;
	std::map<uint32_t, std::set<std::vector<uint8_t>>> attached;	// QPN: GIDs attached
	uint32_t eq_ci_writes = 0;
	uint32_t eq_ci = 0;

	struct send_record {
		uint32_t qpn;
		std::vector<uint8_t> descriptor;	// 80 bytes
		std::vector<uint8_t> data;
	};
	std::vector<send_record> sent;

	// A datagram to a queue pair: false when no receive is posted.
	bool deliver(uint32_t qpn, const std::vector<uint8_t>& payload, const uint8_t* sgid = nullptr,
		const uint8_t* dgid = nullptr, uint32_t src_qpn = 0x1234, uint16_t slid = 7, uint8_t sl = 3);
	// A completion entry as given (its owner bit set to the lap's).
	void write_cqe(uint32_t cqn, uint8_t* cqe);
	// An event entry (type, subtype, port) with the lap's owner bit.
	void post_event(uint8_t type, uint8_t subtype, uint8_t port);

	struct cq_state {
		uint64_t page = 0, doorbell = 0;
		uint32_t log_size = 0, written = 0;
	};
	struct qp_state {
		uint32_t type = 0, state = 0, log_rq = 0, log_sq = 0, send_cqn = 0, recv_cqn = 0, qkey = 0, port = 0;
		uint64_t page = 0, doorbell = 0;
		uint32_t send_taken = 0, recv_taken = 0;
	};
	std::map<uint32_t, cq_state> cqs;
	std::map<uint32_t, qp_state> qps;

	uint64_t read_mem(uint64_t at, unsigned int width);
	void write_mem(uint64_t at, unsigned int width, uint64_t value);

private:
	void doorbell(uint32_t mask);
	void run(uint32_t slot);
	uint8_t execute(uint16_t opcode, uint16_t op_mod, const uint8_t* in, const uint8_t* min, uint8_t* out, uint8_t* mout,
		uint32_t in_len, uint32_t out_len);
	void uar_write(uint32_t offset, unsigned int width, uint64_t value);
	void send_doorbell(uint32_t qpn, qp_state& qp, uint16_t counter);
	bool fetch(uint64_t at, void* out, size_t len);
	bool store(uint64_t at, const void* in, size_t len);

	std::vector<uint8_t> window;
	nimb::host_io_handler handler{};
	uint64_t cmdq = 0;
	uint32_t cmdq_hi = 0;
	int last_token = -1;
	uint8_t caps[256] = {};
	uint64_t eq_page = 0;
	uint32_t eq_written = 0;
};

} // namespace hw_test
