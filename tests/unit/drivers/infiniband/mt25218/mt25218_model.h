// A register-level MT25218/MT25204 adapter on the fake PCI bus: the
// firmware's command register in BAR 0 (seven big-endian words at 0x80680,
// go bit 23 of word 6, status in its top byte), the software reset at
// 0xf0010, event-queue consumer doorbells in BAR 0 at the address the
// firmware query gives, send doorbells in the UAR page (BAR 2 + 0x1000,
// words 0x10 and 0x14), and in host memory (device addresses, low_dma.h):
// command mailboxes, the firmware area and ICM mapped by chunk entries,
// the doorbell page mapped into ICM, completion and event queues, send
// and receive rings of 128- and 64-byte descriptors with their next
// segments, and the multicast group table.  Its two ports' InfiniBand
// sides are ib_port_models; port 1 stands on the fabric in the lab.
//
// Every word the driver is described as writing in commands, contexts,
// descriptors, doorbells and doorbell records is checked against its
// documented value; a word written otherwise goes on `wrong` and the
// command fails with status 0x01 (or the descriptor is not sent).  Each
// command can be made to fail (`fail_opcode`).  The ICM layout the
// initialise command gives is checked against the one the documented
// arithmetic makes of the limits the model reports.
//
// Assumed where the adapter's behaviour is not described: a command
// completes as its go bit is written; the firmware runs from RUN_FW to
// UNMAP_FA and the ports only after INIT_PORT; the reset forgets all state
// at once (the vendor id never reads 0xffff); a send descriptor is
// carried out when its doorbell is written and completed at once; a
// receive takes the oldest descriptor the receive record's counter has
// posted, its GRH room first for datagram queue pairs (zeros without a
// GRH), its scatter entries in order up to the first invalid key, and a
// packet with no descriptor posted is dropped; completions are written
// only into entries the driver gave back (owner bit set), otherwise the
// completion is lost and noted; the MGID hash is the XOR of the GID's
// bytes, modulo the table's 8 entries; RDMA from the peer reaches memory
// through the single region's key at the processor's addresses, which in
// the host build are the test program's (heap_dma.h).  Not
// checked: the auxiliary area's contents, the extended contexts, the
// multicast-table words 6, 8 and 3 beyond their values, the arm records'
// counters (no completion events are raised), the query outputs the
// driver discards.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "harness/ib_port_model.h"
#include "harness/regfile.h"
#include "platform/host/host_pci.h"

namespace hw_test {

struct mt25218_model {
	static constexpr uint64_t BAR0 = 0xf8000000, BAR2 = 0xf9000000;
	static constexpr size_t BAR0_SIZE = 0x100000, BAR2_SIZE = 0x2000;
	// The event queue consumer doorbells, in BAR 0.
	static constexpr uint64_t EQ_DOORBELLS = BAR0 + 0x800;

	explicit mt25218_model(uint16_t device = 0x6282);
	~mt25218_model();
	mt25218_model(const mt25218_model&) = delete;
	mt25218_model& operator=(const mt25218_model&) = delete;

	nimb::host_pci_function* fn = nullptr;
	register_file bar0, bar2;
	std::unique_ptr<ib_port_model> ports[2];

	// The limits the query reports, as log2 fields and entry sizes.
	unsigned int log_reserved_qps = 3, log_reserved_srqs = 0, log_reserved_ees = 0, log_reserved_cqs = 2;
	unsigned int reserved_eqs = 1, log_reserved_mtts = 0, log_reserved_mrws = 1, log_reserved_rdbs = 0;
	unsigned int reserved_uars = 1;
	uint32_t qpc_size = 0x100, eqpc_size = 0x20, srqc_size = 0x20, eec_size = 0x40, eeec_size = 0x20;
	uint32_t cqc_size = 0x40, eqc_size = 0x40, mtt_size = 0x8, mpt_size = 0x40, uar_scratch_size = 0x20;
	uint32_t firmware_pages = 4, aux_pages = 2;

	// A command of this opcode answers with this status (0: none).
	uint32_t fail_opcode = 0;
	uint8_t fail_status = 0x01;

	// What the model found unlike the documented words.
	std::vector<std::string> wrong;
	uint32_t dma_faults = 0;
	// The last send descriptor carried out, as it was in memory.
	std::vector<uint8_t> last_send_wqe;
	// The next receive completion reports this byte count (a hostile
	// write-back; negative: the true one).
	long next_byte_count = -1;
	// Commands in order of arrival (opcode | op mod << 12).
	std::vector<uint32_t> commands;
	unsigned int lost_completions = 0;

	// The adapter's state.
	bool running = false;
	bool hca_up = false;
	uint64_t fa_mapped = 0, aux_mapped = 0;
	uint64_t icm_size = 0;
	std::map<uint64_t, std::pair<uint64_t, uint64_t>> icm;	// virt -> (phys, size)
	bool port_up[2] = {};
	uint32_t lkey = 0;
	bool mpt = false;
	struct eq_state {
		bool live = false;
		bool mapped = false;
		uint32_t eqn = 0;
		uint64_t entries = 0;
		uint32_t size = 0;
		uint32_t producer = 0;
		uint32_t consumer = 0;
	} eq;
	uint32_t smi_base = 0, gsi_base = 0;
	bool smi_set = false, gsi_set = false;
	struct cq_state {
		uint64_t entries = 0;
		uint32_t size = 0;
		uint32_t producer = 0;
		uint32_t ci_record = 0;
	};
	std::map<uint32_t, cq_state> cqs;
	struct qp_state {
		uint32_t service = 0;
		unsigned int port = 1;
		uint64_t send_ring = 0, recv_ring = 0;
		uint32_t send_wqes = 0, recv_wqes = 0;
		uint32_t send_cq = 0, recv_cq = 0;
		uint32_t send_record = 0, recv_record = 0;
		uint32_t recv_consumer = 0;
		unsigned int state = 1;
		uint32_t qkey = 0;
		uint32_t dest_qpn = 0;
		uint16_t dlid = 0;
		uint32_t recv_psn = 0, send_psn = 0;
		uint8_t dgid[16] = {};
	};
	std::map<uint32_t, qp_state> qps;
	std::array<std::array<uint8_t, 64>, 8> mgm{};

	// The fabric side of port 1 (the lab's wire).
	bool receive(const std::vector<uint8_t>& packet);
	std::vector<std::vector<uint8_t>> take_sent();

	// The expected ICM layout of the reported limits (the documented
	// arithmetic, written out here).
	struct layout {
		uint32_t log_qps, log_srqs, log_ees, log_cqs, log_eqs, log_mtts, log_mpts, log_rdbs, log_uars;
		uint64_t qpc, eqpc, cqc, eqc, eec, srqc, mpt, rdb, eeec, mc, mtt, uar_scratch, len, uar_context, db_rec;
	};
	layout expected_layout() const;
	uint32_t special_base() const { return ((1u << log_reserved_qps) + 1) & ~1u; }

private:
	void note(const std::string& what);
	bool check(const uint8_t* mbox, size_t at, uint32_t want, const char* what);
	void command();
	uint8_t run(uint32_t opcode, uint32_t op_mod, uint64_t in_param, uint32_t in_mod, uint64_t out_param,
		uint64_t* out_inline);
	bool read(uint64_t address, void* out, size_t len);
	bool write(uint64_t address, const void* in, size_t len);
	bool icm_address(uint64_t virt, size_t len, uint64_t* phys) const;
	uint32_t record(uint32_t index, unsigned int word) const;
	bool record_holds(uint32_t index, uint32_t number, uint32_t type);
	uint8_t map_chunk(uint64_t in_param, uint64_t* mapped, bool icm_table);
	uint8_t qp_context(uint32_t opcode, uint32_t qpn, const uint8_t* in);
	void doorbell();
	void send_wqe(uint32_t qpn, qp_state& qp, uint32_t counter, uint32_t size);
	bool complete(uint32_t cqn, const uint8_t* cqe);
	void deliver(unsigned int port, uint32_t qpn, const uint8_t* grh, const uint8_t* data, size_t len, uint32_t src_qpn,
		uint16_t slid, uint8_t sl);
	void datagram(unsigned int port, const ib_model_datagram& d);
	void port_event(unsigned int port);
	void reset();
	uint32_t uar_word0 = 0;
};

} // namespace hw_test
