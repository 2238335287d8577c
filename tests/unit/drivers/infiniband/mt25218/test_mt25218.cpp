// The MT25218/MT25204 driver against its register model: the id table, the
// chunk mapping and ICM layout arithmetic, the bring-up and each of its
// failures unwound, open and close, and datagrams both ways with the
// descriptors and completions as the adapter reads and writes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/errno.h"
#include "core/iobuf.h"
#include "drivers/infiniband/mt25218/mt25218.h"
#include "drivers/infiniband/mt25218/mt25218_model.h"
#include "harness/hw_fixture.h"
#include "harness/low_dma.h"
#include "harness/model_wrong.h"
#include "net/infiniband/infiniband.h"

namespace {

using bytes = std::vector<uint8_t>;
using hw_test::mt25218_model;

// Builds the error value a failed call is expected to return, from the POSIX code, the source
// file's number and the place within that file.
constexpr int err(uint32_t posix, uint32_t file, uint32_t uniq) { return nimb::make_error(posix, file, uniq); }

// Reads a big-endian word whatever the host's byte order, so bytes 00 00 02 77 give 0x277. There
// is no bounds check: at + 3 must lie inside b.
uint32_t rd32(const bytes& b, size_t at) {
	return uint32_t{ b[at] } << 24 | uint32_t{ b[at + 1] } << 16 | uint32_t{ b[at + 2] } << 8 | b[at + 3];
}

TEST(mt25218_ids, table_is_the_documented_one) {
	hw_test::expect_pci_ids(nimb::mt25218_probe, {
		{ 0x15b3, 0x6282, "mt25218", 0 },
		{ 0x15b3, 0x6274, "mt25204", 0 },
	});
}

// Global because record_chunk is passed as a plain function and has nowhere else to keep its
// results; the test clears it before and after use.
std::vector<std::array<uint64_t, 3>> chunks;
// Stands in for the driver's map command and notes virtual address, physical address and size in
// bytes. It returns 0 so that the mapping goes on to the next chunk, and it ignores the device,
// which lets the test pass a null one.
int record_chunk(nimb::mt25218_device*, uint64_t virt, uint64_t phys, unsigned int log_size) {
	chunks.push_back({ virt, phys, uint64_t{ 1 } << log_size });
	return 0;
}

TEST(mt25218_layout, an_area_is_mapped_in_aligned_chunks) {
	chunks.clear();
	// The area is 0xd000 bytes long. The largest naturally aligned block inside it, 0x8000 at
	// 0x8000, goes to virtual 0, then smaller ones from either side follow: 0x2000, 0x2000 and
	// 0x1000. Going from large to small keeps the virtual addresses aligned to their chunk sizes
	// too.
	ASSERT_EQ(nimb::mt25218_map_area(nullptr, record_chunk, 0, 0x5000, 0x12000 - 0x5000), 0);
	const std::vector<std::array<uint64_t, 3>> want = {
		{ 0x0, 0x8000, 0x8000 }, { 0x8000, 0x6000, 0x2000 }, { 0xa000, 0x10000, 0x2000 }, { 0xc000, 0x5000, 0x1000 },
	};
	EXPECT_EQ(chunks, want);
	chunks.clear();
}

TEST(mt25218_layout, tables_follow_each_other_aligned_to_their_length) {
	// The same limits the model reports by default, with its log2 fields written out as counts:
	// log_reserved_qps 3 becomes 8, log_reserved_cqs 2 becomes 4 and log_reserved_mrws 1 becomes
	// 2.
	nimb::mt25218_limits l = {};
	l.reserved_qps = 8;
	l.qpc_entry_size = 0x100;
	l.eqpc_entry_size = 0x20;
	l.reserved_srqs = 1;
	l.srqc_entry_size = 0x20;
	l.reserved_ees = 1;
	l.eec_entry_size = 0x40;
	l.eeec_entry_size = 0x20;
	l.reserved_cqs = 4;
	l.cqc_entry_size = 0x40;
	l.reserved_eqs = 1;
	l.reserved_mtts = 1;
	l.mtt_entry_size = 8;
	l.reserved_mrws = 2;
	l.mpt_entry_size = 0x40;
	l.reserved_rdbs = 1;
	l.eqc_entry_size = 0x40;
	l.reserved_uars = 1;
	l.uar_scratch_entry_size = 0x20;
	nimb::mt25218_icm_layout ly;
	nimb::mt25218_layout(&l, &ly);
	// log counts: fls(8 + 12), fls(0), fls(0), fls(4 + 7), fls(1 + 63),
	// fls(0), fls(2), fls(1 + 12), fls(1).
	const unsigned int logs[] = { 5, 0, 0, 4, 7, 0, 2, 4, 1 };
	// Must stay in the order of logs above, since the two arrays are compared by index.
	const unsigned int got_logs[] = { ly.log_qps, ly.log_srqs, ly.log_ees, ly.log_cqs, ly.log_eqs, ly.log_mtts,
		ly.log_mpts, ly.log_rdbs, ly.log_uars };
	for (size_t i = 0; i < 9; i++)
		EXPECT_EQ(got_logs[i], logs[i]) << i;
	// Worked by hand: QPC 0x2000 long at 0; EQPC 0x400; CQC 0x400; EQC
	// 0x2000, aligned up to 0x4000; EEC 0x40; SRQC 0x20; MPT 0x100
	// aligned up to 0x6100; RDB 0x200; EEEC 0x20; the multicast table at
	// 0x6600; MTT 8; UAR scratch 0x40 aligned to 0x6840.
	struct {
		// Start offsets follow from the table before: EQPC ends at 0x2400 where CQC begins, CQC
		// ends at 0x2800, and EQC, 128 entries of 0x40, moves up to the next multiple of its
		// 0x2000 length. UAR scratch ends at 0x6880, which the total length rounds up to 0x7000.
		const char* name;
		uint64_t got, want;
	} places[] = {
		{ "qpc", ly.qpc, 0x0 }, { "eqpc", ly.eqpc, 0x2000 }, { "cqc", ly.cqc, 0x2400 }, { "eqc", ly.eqc, 0x4000 },
		{ "eec", ly.eec, 0x6000 }, { "srqc", ly.srqc, 0x6040 }, { "mpt", ly.mpt, 0x6100 }, { "rdb", ly.rdb, 0x6200 },
		{ "eeec", ly.eeec, 0x6400 }, { "mc", ly.mc, 0x6600 }, { "mtt", ly.mtt, 0x6800 },
		{ "uar scratch", ly.uar_scratch, 0x6840 }, { "length", ly.icm_len, 0x7000 },
		{ "uar context", ly.uar_context, 0x8000 }, { "doorbells", ly.db_rec_offset, 0x9000 },
	};
	for (const auto& p : places)
		EXPECT_EQ(p.got, p.want) << p.name;
	// The result is the one-based position of the highest set bit, with 0 for no bit set. The last
	// check covers the top bit of a 32-bit word.
	EXPECT_EQ(nimb::mt25218_fls(0), 0u);
	EXPECT_EQ(nimb::mt25218_fls(1), 1u);
	EXPECT_EQ(nimb::mt25218_fls(0x80000000u), 32u);
}

struct sent_record {
	int rc;
};
// Return codes of completed sends in order, filled by the first handler below and emptied in
// SetUp.
std::vector<int> sends_done;
// One receive completion, held by value because the handler frees the buffer before the test looks
// at it.
struct received {
	int rc;
	bytes payload;
	nimb::ib_path_address source;
	nimb::ib_path_address dest;
};
std::vector<received> receives;

// Completion handlers called from ib_cq_poll, first for sends and then for receives. Both own the
// buffer they are given and must free it.
constexpr nimb::ib_cqueue_handlers handlers = {
	[](nimb::ib_port*, nimb::ib_qpair*, nimb::io_buffer* iobuf, int rc) {
		sends_done.push_back(rc);
		nimb::io_buffer_free(iobuf);
	},
	[](nimb::ib_port*, nimb::ib_qpair*, const nimb::ib_path_address* dest, const nimb::ib_path_address* source,
		nimb::io_buffer* iobuf, int rc) {
		auto* d = static_cast<uint8_t*>(iobuf->data);
		// The addresses are copied through their pointers, so a completion that lacks either is
		// not recorded. Its buffer is still freed below.
		if (dest && source)
			receives.push_back({ rc, bytes(d, d + nimb::io_buffer_length(iobuf)), *source, *dest });
		nimb::io_buffer_free(iobuf);
	},
};
// Supplies the allocator for receive buffers; what it allocates is released with io_buffer_free in
// the receive handler.
constexpr nimb::ib_qpair_handlers qp_handlers = { nimb::io_buffer_alloc };

// Puts the driver on a fresh model for each test. SetUp stops short of probing so that a test can
// change the model's limits or choose a failing command first, then call probe() itself.
class mt25218_bench : public hw_test::hw_fixture {
protected:
	void SetUp() override {
		hw_fixture::SetUp();
		hw_test::low_dma_device_init(&dma, &dma_state);
		model = std::make_unique<mt25218_model>();
		sends_done.clear();
		receives.clear();
	}
	void TearDown() override {
		// Removal still talks to the adapter, so it comes before the model is checked and
		// destroyed. After a failed probe there is nothing to remove.
		if (probed)
			nimb::mt25218_remove(&pci);
		hw_test::report_wrong(model.get(), "the adapter: ");
		EXPECT_EQ(model->dma_faults, 0u);
		model.reset();
		hw_fixture::TearDown();
	}
	int probe() {
		pci = nimb::pci_device{};
		pci.busdevfn = model->fn->busdevfn;
		EXPECT_EQ(nimb::pci_device_load(&pci), 0);
		// Must be set before the driver probes, because the model reads and writes the driver's
		// memory at the device addresses this DMA device hands out.
		pci.dma = dma;
		int rc = nimb::mt25218_probe(&pci);
		probed = rc == 0;
		if (probed)
			mt = static_cast<nimb::mt25218_device*>(nimb::pci_get_drvdata(&pci));
		return rc;
	}
	// Matches opcode and op mod together: 0x1014 is opcode 0x014 with op mod 1, and a plain 0x014
	// would not be counted.
	unsigned int count(uint32_t command) const {
		return static_cast<unsigned int>(std::count(model->commands.begin(), model->commands.end(), command));
	}
	// The subnet manager's Sets, through the port's own agent.
	void bring_up(unsigned int port) {
		// The port is armed (3) before it is made active (4), the order in which a subnet manager
		// moves a port up.
		for (uint8_t state : { uint8_t{ 3 }, uint8_t{ 4 } }) {
			// Base version 1, the LID-routed subnet management class, class version 1 and method
			// Set. Attribute 0x15 in the next line is PortInfo, whose data starts at byte 64.
			uint8_t mad[256] = { 1, 0x01, 1, 0x02 };
			mad[17] = 0x15;
			mad[64 + 8] = 0xfe;
			mad[64 + 8 + 1] = 0x80;
			mad[64 + 17] = 2;	// LID 2
			mad[64 + 19] = 1;	// SM LID 1
			mad[64 + 32] = state;
			uint8_t out[256];
			// A failed assertion returns from this function alone, so the caller has to check the
			// port state for itself.
			ASSERT_TRUE(model->ports[port - 1]->local_mad(mad, out));
		}
	}

	std::unique_ptr<mt25218_model> model;
	nimb::pci_device pci{};
	nimb::mt25218_device* mt = nullptr;
	bool probed = false;
};

TEST_F(mt25218_bench, probe_registers_both_ports_and_leaves_the_adapter_stopped) {
	ASSERT_EQ(probe(), 0);
	for (unsigned int i = 0; i < 2; i++) {
		nimb::ib_port* port = mt->ports[i];
		EXPECT_EQ(port->port, i + 1);
		EXPECT_EQ(port->ports, 2u);
		// From the agent: node GUID, port GUID, down.
		const uint8_t node[8] = { 0x00, 0x02, 0xc9, 0x02, 0x00, 0x25, 0x18, 0x00 };
		EXPECT_EQ(std::memcmp(port->node_guid, node, 8), 0);
		EXPECT_EQ(port->gid[15], 1 + i);
		EXPECT_EQ(port->port_state, 1);
		EXPECT_EQ(port->pkey, 0xffff);
		// The region's key: (reserved regions << 8) | 0x77.
		EXPECT_EQ(port->rdma_key, 0x277u);
	}
	// Started once, then stopped and reset: firmware area unmapped.
	EXPECT_EQ(count(0xff6), 1u);
	EXPECT_EQ(count(0x007), 1u);
	EXPECT_EQ(count(0x008), 1u);
	EXPECT_EQ(count(0xffe), 1u);
	EXPECT_EQ(count(0x1ff8), 1u);	// 0xff8 with op mod 1, once per firmware start
	// The special queue pairs at 8 and 10 (8 reserved).
	EXPECT_EQ(count(0x023), 1u);
	// The two special ranges are set by separate commands, told apart by op mod.
	EXPECT_EQ(count(0x1023), 1u);
	EXPECT_EQ(model->smi_base, 8u);
	EXPECT_EQ(model->gsi_base, 10u);
	EXPECT_FALSE(model->running);
	EXPECT_TRUE(model->icm.empty());
	EXPECT_EQ(mt->special_qpn_base, 8u);
	// Four special queue pairs, two kinds for two ports, take 8 to 11, so ordinary ones start at
	// 12.
	EXPECT_EQ(mt->qpn_base, 12u);
}

TEST_F(mt25218_bench, one_reserved_queue_pair_puts_the_special_ones_at_2) {
	// One reserved queue pair (1 << 0) is rounded up to an even base, (1 + 1) & ~1 = 2, and the
	// four special ones push the ordinary base to 6. It must be set before probe() reads the
	// limits.
	model->log_reserved_qps = 0;
	ASSERT_EQ(probe(), 0);
	EXPECT_EQ(mt->special_qpn_base, 2u);
	EXPECT_EQ(mt->qpn_base, 6u);
	EXPECT_EQ(model->smi_base, 2u);
	EXPECT_EQ(model->gsi_base, 4u);
}

// A command to fail and which undo commands must then be seen. A flag that is false requires that
// the undo was not issued.
struct failing_step {
	uint32_t opcode;
	bool firmware_unmapped;	// UNMAP_FA issued
	bool closed;		// CLOSE_HCA issued
	bool eq_destroyed;	// HW2SW_EQ issued
};

class mt25218_failures : public mt25218_bench, public ::testing::WithParamInterface<failing_step> {};

TEST_P(mt25218_failures, each_bring_up_failure_unwinds_what_came_before) {
	const failing_step& s = GetParam();
	model->fail_opcode = s.opcode;
	// The same error is expected whichever command fails, so the undo commands are what tell the
	// cases apart.
	EXPECT_EQ(probe(), err(nimb::POSIX_EIO, nimb::FILENO_mt25218, 1));
	EXPECT_EQ(count(0xffe) > 0, s.firmware_unmapped);
	EXPECT_EQ(count(0x008) > 0, s.closed);
	EXPECT_EQ(count(0x1014) > 0, s.eq_destroyed);
	// Nothing left mapped or running.
	EXPECT_FALSE(model->running && s.firmware_unmapped);
	EXPECT_TRUE(model->icm.empty());
	EXPECT_EQ(model->aux_mapped, 0u);
	EXPECT_FALSE(model->eq.live);
	EXPECT_FALSE(model->hca_up && s.closed);
}

// Rows follow the order of the bring-up, and a flag turns true where its undo becomes due. Failing
// 0x007 leaves nothing to close, but failing 0x00d after it does; failing 0x013 creates no queue,
// but failing 0x012 must destroy one. The firmware area is unmapped even when mapping it was what
// failed.
INSTANTIATE_TEST_SUITE_P(table, mt25218_failures,
	::testing::Values(failing_step{ 0x004, false, false, false },	// query firmware
		failing_step{ 0xfff, true, false, false },		// map the firmware area
		failing_step{ 0xff6, true, false, false },		// run the firmware
		failing_step{ 0x003, true, false, false },		// device limits
		failing_step{ 0xffd, true, false, false },		// ICM size
		failing_step{ 0xffc, true, false, false },		// map the auxiliary area
		failing_step{ 0xffa, true, false, false },		// map ICM
		failing_step{ 0x007, true, false, false },		// initialise the adapter
		failing_step{ 0x00d, true, true, false },		// memory region
		failing_step{ 0x013, true, true, false },		// event queue
		failing_step{ 0x012, true, true, true },		// map events
		failing_step{ 0x023, true, true, true },		// special queue pairs
		failing_step{ 0x024, true, true, true }));		// the agent's MADs

TEST_F(mt25218_bench, ports_open_and_close_the_adapter_once) {
	ASSERT_EQ(probe(), 0);
	// Drops the commands of the probe, which started and stopped the firmware once already.
	model->commands.clear();
	ASSERT_EQ(nimb::ib_port_open(mt->ports[0]), 0);
	ASSERT_EQ(nimb::ib_port_open(mt->ports[1]), 0);
	EXPECT_EQ(count(0xff6), 1u);
	EXPECT_EQ(count(0x009), 2u);
	EXPECT_TRUE(model->port_up[0] && model->port_up[1]);
	// State 2 is initialised but not active: the link is up and waits for the subnet manager.
	EXPECT_EQ(model->ports[0]->port_state(), 2);
	nimb::ib_port_close(mt->ports[0]);
	// The second port is still open, so the firmware must keep running until that one closes as
	// well.
	EXPECT_EQ(count(0xffe), 0u);
	nimb::ib_port_close(mt->ports[1]);
	EXPECT_EQ(count(0x00a), 2u);
	EXPECT_EQ(count(0xffe), 1u);
	EXPECT_FALSE(model->running);
}

// A datagram queue pair on port 1, active as LID 2.
class mt25218_traffic : public mt25218_bench {
protected:
	void SetUp() override {
		mt25218_bench::SetUp();
		ASSERT_EQ(probe(), 0);
		port = mt->ports[0];
		ASSERT_EQ(nimb::ib_port_open(port), 0);
		bring_up(1);
		// The driver learns of the new state and LID through the event queue; without this poll
		// its port would still hold the old values.
		nimb::ib_eq_poll(port);
		ASSERT_EQ(port->port_state, 4);
		ASSERT_EQ(port->lid, 2);
		// Eight entries cover the four send and four receive descriptors of the queue pair that
		// shares this queue.
		ASSERT_EQ(nimb::ib_cq_create(port, 8, &handlers, &cq), 0);
		ASSERT_EQ(nimb::ib_qp_create(port, nimb::IB_QPT_UD, 4, cq, 4, cq, &qp_handlers, "test", &qp), 0);
		// Matches the Q_Key that datagram() writes; ib_qp_modify passes it on to the adapter.
		qp->qkey = 0x0000000b;
		ASSERT_EQ(nimb::ib_qp_modify(port, qp), 0);
		// Posts the receive buffers. A packet that finds no descriptor posted is dropped by the
		// model.
		nimb::ib_qp_replenish_recv(port, qp);
		(void)model->take_sent();
	}
	void TearDown() override {
		// Undone in reverse: the queue pair before the completion queue it uses, both before the
		// port closes, and the driver last in the base class. The null checks matter because
		// TearDown also runs after SetUp has failed part way.
		if (qp)
			nimb::ib_qp_destroy(port, qp);
		if (cq)
			nimb::ib_cq_destroy(port, cq);
		if (port)
			nimb::ib_port_close(port);
		mt25218_bench::TearDown();
	}
	// A datagram for our queue pair from LID 3, QPN 0x50, SL 5.
	bytes datagram(const bytes& payload, bool grh) {
		// Bytes needed to reach a multiple of four: a 37-byte payload gets 3. Then after = 12
		// (BTH) + 8 (DETH) + 37 + 3 + 4 (ICRC) = 64, and words = 18 without a GRH or 28 with one.
		size_t pad = -payload.size() & 3;
		size_t after = 12 + 8 + payload.size() + pad + 4;
		size_t words = (8 + (grh ? 40 : 0) + after) / 4;
		// The two extra bytes are the variant CRC, which the length field does not count. Both
		// CRCs stay zero.
		bytes b(words * 4 + 2, 0);
		// Service level in the high four bits, and in the low two what follows: 3 for a GRH, 2 for
		// the BTH directly.
		b[1] = static_cast<uint8_t>(5 << 4 | (grh ? 3 : 2));
		b[3] = 2;
		b[4] = static_cast<uint8_t>(words >> 8);
		b[5] = static_cast<uint8_t>(words);
		b[7] = 3;
		size_t at = 8;
		if (grh) {
			b[at] = 0x60;
			b[at + 4] = static_cast<uint8_t>(after >> 8);
			b[at + 5] = static_cast<uint8_t>(after);
			b[at + 6] = 0x1b;
			b[at + 8] = 0xfe;
			b[at + 9] = 0x80;
			b[at + 23] = 0x33;	// source GID ...::33
			b[at + 24] = 0xfe;
			b[at + 25] = 0x80;
			b[at + 39] = 0x44;	// destination GID ...::44
			at += 40;
		}
		// Opcode of an unreliable datagram sent in one packet. The pad count goes in bits 4 and 5
		// of the next byte, so 3 becomes 0x30, and the default partition key 0xffff follows.
		b[at] = 0x64;
		b[at + 1] = static_cast<uint8_t>(pad << 4);
		b[at + 2] = b[at + 3] = 0xff;
		b[at + 5] = static_cast<uint8_t>(qp->qpn >> 16);
		b[at + 6] = static_cast<uint8_t>(qp->qpn >> 8);
		b[at + 7] = static_cast<uint8_t>(qp->qpn);
		b[at + 12 + 3] = 0x0b;	// Q_Key
		b[at + 12 + 7] = 0x50;	// source QP
		std::copy(payload.begin(), payload.end(), b.begin() + static_cast<long>(at + 20));
		return b;
	}

	nimb::ib_port* port = nullptr;
	nimb::ib_cqueue* cq = nullptr;
	nimb::ib_qpair* qp = nullptr;
};

struct send_case {
	uint32_t rate;
	bool gid;
	uint32_t rate_code;	// the descriptor's static-rate code
};

class mt25218_sends : public mt25218_traffic, public ::testing::WithParamInterface<send_case> {};

TEST_P(mt25218_sends, a_datagram_descriptor_carries_the_address_and_leaves_as_a_packet) {
	const send_case& c = GetParam();
	nimb::ib_path_address dest = {};
	dest.qpn = 0x50;
	dest.qkey = 0x0000000b;
	dest.lid = 3;
	dest.sl = 6;
	dest.rate = c.rate;
	// The GID is filled in either way, so the cases without one show that the driver goes by this
	// flag and not by the bytes.
	dest.gid_present = c.gid;
	dest.gid[0] = 0xfe;
	dest.gid[1] = 0x80;
	dest.gid[15] = 0x99;
	nimb::io_buffer* iobuf = nimb::io_buffer_alloc(64);
	ASSERT_NE(iobuf, nullptr);
	const uint8_t payload[5] = { 1, 2, 3, 4, 5 };
	std::memcpy(nimb::io_buffer_put(iobuf, 5), payload, 5);
	// The model carries out the descriptor as the doorbell is written, so both the descriptor and
	// the packet can be examined once this returns. The buffer now belongs to the queue pair until
	// the send handler frees it.
	ASSERT_EQ(nimb::ib_qp_post_send(port, qp, &dest, iobuf), 0);
	const bytes& w = model->last_send_wqe;
	ASSERT_EQ(w.size(), 128u);
	EXPECT_EQ(rd32(w, 0x08), 0x00000001u);
	EXPECT_EQ(rd32(w, 0x10), 1u << 24 | 0x123456);
	EXPECT_EQ(rd32(w, 0x14), (c.gid ? 1u << 23 : 0) | 3u);
	// The rate code sits above the low byte: rate 2 gives 7 << 8 | 0x3000 = 0x3700.
	EXPECT_EQ(rd32(w, 0x18), c.rate_code << 8 | 0x3000);
	EXPECT_EQ(rd32(w, 0x1c), 6u << 28);
	const bytes no_gid = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0 };
	bytes gid(w.begin() + 0x20, w.begin() + 0x30);
	EXPECT_EQ(gid, c.gid ? bytes(dest.gid, dest.gid + 16) : no_gid);
	EXPECT_EQ(rd32(w, 0x30), 0x50u);
	EXPECT_EQ(rd32(w, 0x34), 0x0bu);
	EXPECT_EQ(rd32(w, 0x40), 5u);
	EXPECT_EQ(rd32(w, 0x44), 0x277u);
	auto sent = model->take_sent();
	ASSERT_EQ(sent.size(), 1u);
	const bytes& p = sent[0];
	// The BTH follows the 8-byte LRH, or the LRH and a 40-byte GRH.
	size_t bth = c.gid ? 48 : 8;
	EXPECT_EQ(p[1], 6 << 4 | (c.gid ? 3 : 2));
	EXPECT_EQ(p[3], 3);	// to LID 3
	EXPECT_EQ(p[7], 2);	// from LID 2
	EXPECT_EQ(p[bth], 0x64);
	EXPECT_EQ(rd32(p, bth + 4), 0x50u);
	EXPECT_EQ(rd32(p, bth + 12), 0x0bu);
	EXPECT_EQ(rd32(p, bth + 16), static_cast<uint32_t>(qp->qpn));
	EXPECT_EQ(bytes(p.begin() + static_cast<long>(bth + 20), p.begin() + static_cast<long>(bth + 25)),
		bytes(payload, payload + 5));
	// The model has already written the completion, but the handler runs from this poll.
	nimb::ib_cq_poll(port, cq);
	EXPECT_EQ(sends_done, std::vector<int>{ 0 });
}

// Static-rate code: rate + 5 for rates 2 to 10, else 0.
INSTANTIATE_TEST_SUITE_P(table, mt25218_sends,
	::testing::Values(send_case{ 2, false, 7 }, send_case{ 10, true, 15 }, send_case{ 1, false, 0 },
		send_case{ 11, true, 0 }));

// byte_count overrides what the completion reports; uniq names the error place expected when ok is
// false.
struct receive_case {
	bool grh;
	long byte_count;	// the completion's, -1 for the true one
	bool ok;
	uint32_t uniq;
};

class mt25218_receives : public mt25218_traffic, public ::testing::WithParamInterface<receive_case> {};

TEST_P(mt25218_receives, a_completion_gives_the_datagram_less_its_grh_room) {
	const receive_case& c = GetParam();
	bytes payload(37);
	// Distinct values, at most 36 * 3 = 108, so a payload shifted by even one byte would not
	// compare equal.
	for (size_t i = 0; i < payload.size(); i++)
		payload[i] = static_cast<uint8_t>(i * 3);
	// Has to be set before the packet arrives, because the model writes the completion while it
	// receives.
	model->next_byte_count = c.byte_count;
	EXPECT_TRUE(model->receive(datagram(payload, c.grh)));
	nimb::ib_cq_poll(port, cq);
	// A bad byte count must still produce one completion with its buffer, so that the buffer is
	// freed and the error reported.
	ASSERT_EQ(receives.size(), 1u);
	const received& r = receives[0];
	if (!c.ok) {
		EXPECT_EQ(r.rc, err(nimb::POSIX_EIO, nimb::FILENO_mt25218_ib, c.uniq));
		EXPECT_TRUE(r.payload.empty());
		return;
	}
	EXPECT_EQ(r.rc, 0);
	EXPECT_EQ(r.payload, payload);
	EXPECT_EQ(r.source.qpn, 0x50u);
	EXPECT_EQ(r.source.lid, 3u);
	EXPECT_EQ(r.source.sl, 5u);
	EXPECT_EQ(r.dest.qpn, qp->qpn);
	EXPECT_EQ(r.source.gid_present, c.grh ? 1 : 0);
	EXPECT_EQ(r.dest.gid_present, c.grh ? 1 : 0);
	if (c.grh) {
		EXPECT_EQ(r.source.gid[15], 0x33);
		EXPECT_EQ(r.dest.gid[15], 0x44);
	}
}

// The true count here is 40 + 37 = 77, since the GRH room is counted even when the packet has no
// GRH. A count of 39 would make the payload length negative.
INSTANTIATE_TEST_SUITE_P(table, mt25218_receives,
	::testing::Values(receive_case{ false, -1, true, 0 }, receive_case{ true, -1, true, 0 },
		// A count short of the GRH room; one beyond the buffer.
		receive_case{ false, 39, false, 2 }, receive_case{ true, 40 + 4096, false, 3 }));

} // namespace
