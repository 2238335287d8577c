// The IBA7220 driver against the register model: the id table, the probe
// without the SerDes program and with a test program (the bring-up words,
// the SerDes tables, the EEPROM GUID), contexts and queue-pair numbers,
// the 32-slot send allotment, sends through PIO buffers and their
// completion by generation, the receive header ring with QPN 0's context
// receiving for QP 0 and QP 1, what the adapter writes back checked, the
// receive buffer's shape and the link-state requests.
#include <gtest/gtest.h>

#include <memory>

#include "core/errno.h"
#include "drivers/infiniband/iba7220/hca_bench.h"
#include "drivers/infiniband/iba7220/iba7220.h"
#include "drivers/infiniband/iba7220/iba7220_model.h"
#include "harness/heap_dma.h"
#include "harness/hw_fixture.h"
#include "harness/model_wrong.h"
#include "net/infiniband/ib_mad.h"

namespace {

using hw_test::bytes;
using hw_test::iba7220_model;

constexpr int err(uint32_t posix, uint32_t uniq) { return nimb::make_error(posix, nimb::FILENO_iba7220, uniq); }

std::vector<uint8_t> test_program() {
	std::vector<uint8_t> p(8192);
	for (size_t i = 0; i < p.size(); i++)
		p[i] = static_cast<uint8_t>(i * 13 + (i >> 8));
	return p;
}

class iba7220_bench : public hw_test::hw_fixture {
protected:
	void SetUp() override {
		hw_fixture::SetUp();
		saved = nimb::iba7220_serdes_program;
	}
	void TearDown() override {
		qps.stop();
		if (port)
			nimb::iba7220_remove(&pci);
		port = nullptr;
		nimb::iba7220_serdes_program = saved;
		if (model) {
			hw_test::report_wrong(model.get());
			EXPECT_EQ(model->dma_faults, 0u) << "the adapter reached memory it did not own";
		}
		model.reset();
		hw_fixture::TearDown();
	}
	// With the test program as the build's SerDes program (or none).
	int probe(bool with_program = true, uint8_t eeprom_address = 0x51) {
		model = std::make_unique<iba7220_model>(program);
		model->eeprom.address = eeprom_address;
		for (unsigned int i = 0; i < 8; i++)
			model->eeprom.memory[3 + i] = guid[i];
		nimb::iba7220_serdes_program = with_program ? nimb::iba7220_firmware{ program.data(), program.size() }
							    : nimb::iba7220_firmware{ nullptr, 0 };
		pci = nimb::pci_device{};
		pci.busdevfn = model->fn->busdevfn;
		EXPECT_EQ(nimb::pci_device_load(&pci), 0);
		EXPECT_EQ(nimb::pci_driver_match(&pci), 0);
		int rc = nimb::iba7220_probe(&pci);
		if (rc == 0)
			port = static_cast<nimb::ib_port*>(nimb::pci_get_drvdata(&pci));
		return rc;
	}
	void start() {
		ASSERT_EQ(probe(), 0);
		qps.start(port);
	}
	// The SMI and GSI queue pairs (contexts 0 and 1) and a datagram queue
	// pair on context 2, which is returned.
	nimb::ib_qpair* management_and_datagram() {
		start();
		nimb::ib_qpair* ud = nullptr;
		EXPECT_EQ(qps.add(nimb::IB_QPT_SMI, 2), 0);
		EXPECT_EQ(qps.add(nimb::IB_QPT_GSI, 2), 0);
		EXPECT_EQ(qps.add(nimb::IB_QPT_UD, 2, &ud), 0);
		return ud;
	}
	// One header entry the adapter wrote, its payload delivered.
	std::vector<hw_test::completion> receive(unsigned int context, const hw_test::packet& p, uint64_t errors = 0) {
		qps.done.clear();
		EXPECT_TRUE(model->deliver_to_context(context, p, errors));
		qps.poll();
		std::vector<hw_test::completion> got;
		for (const hw_test::completion& c : qps.done)
			if (!c.send)
				got.push_back(c);
		return got;
	}

	std::vector<uint8_t> program = test_program();
	const uint8_t guid[8] = { 0x00, 0x11, 0x75, 0x00, 0x00, 0x6f, 0x12, 0x34 };
	nimb::iba7220_firmware saved{};
	std::unique_ptr<iba7220_model> model;
	nimb::pci_device pci{};
	nimb::ib_port* port = nullptr;
	hw_test::qp_set qps;
};

TEST(iba7220_ids, table_is_the_documented_one) {
	hw_test::expect_pci_ids(nimb::iba7220_probe, { { 0x1077, 0x7220, "iba7220", 0 } });
}

TEST_F(iba7220_bench, without_the_serdes_program_the_probe_says_so_and_fails_cleanly) {
	int rc = probe(false);
	EXPECT_EQ(nimb::error_posix(rc), nimb::POSIX_ENOENT);
	EXPECT_EQ((0u - static_cast<uint32_t>(rc)) >> 16 & 0xff, 0x73u) << "the driver class and file tag 0x73";
	EXPECT_NE(core_test::capture().output.find("SerDes microcontroller program missing"), std::string::npos)
		<< core_test::capture().output;
	EXPECT_EQ(nimb::pci_get_drvdata(&pci), nullptr);
	EXPECT_TRUE(nimb::list_empty(nimb::ib_ports_list()));
	// Sending stopped again; no microcode reached the SerDes.
	EXPECT_TRUE(model->regs.trace_has({ { 0x1c0, 8, true, 0x0c }, { 0x1c0, 8, true, 0 } }));
	EXPECT_EQ(model->microcode, std::vector<uint8_t>(8192));
}

TEST_F(iba7220_bench, bring_up_writes_the_documented_words_and_loads_the_program) {
	ASSERT_EQ(probe(), 0);
	// Send, receive and link set-up in order; 0x180 had bits 0, 1, 3, 4,
	// 16, 17 set: 0, 3, 4, 16, 17 cleared and 2 set leave 0x6.
	EXPECT_TRUE(model->regs.trace_has({ { 0x1c0, 8, true, 0x0c }, { 0x100, 8, true, 0x4800000000 },
		{ 0x118, 8, true, 8 }, { 0x120, 8, true, 0x18 }, { 0x108, 8, true, 0xdead0 },
		{ 0x0c8, 8, true, 0x4ff43200503 }, { 0x180, 8, true, 0x6 }, { 0x3e0, 8, true, 0 },
		{ 0x3e0, 8, true, 1 }, { 0x3d8, 8, true, 0x2 } }));
	EXPECT_EQ(model->microcode, program);
	// Tables A, B and C as documented, channel 31 standing for 0 to 3,
	// masked entries keeping the register's other bits.
	struct entry {
		uint16_t location;
		uint8_t value, mask;
	};
	const std::vector<entry> tables = { { 0x01f6, 0xd4, 0xff }, { 0x0bf6, 0x2d, 0xff }, { 0x11f6, 0x03, 0x0f },
		{ 0x4ff7, 0x10, 0xff }, { 0x51f7, 0x30, 0xff }, { 0x1df6, 0x40, 0xff }, { 0x0df7, 0x04, 0xff },
		{ 0x1ff6, 0x04, 0xff }, { 0x0df7, 0x00, 0xff }, { 0x01f9, 0x3f, 0xff }, { 0x03f9, 0x3b, 0xff },
		{ 0x13f9, 0x9c, 0xff }, { 0x15f9, 0xb4, 0xff }, { 0x0df9, 0x39, 0xff }, { 0x0ff9, 0x33, 0xff },
		{ 0x4ff7, 0x10, 0xff }, { 0x11f7, 0x00, 0xff }, { 0x43f7, 0x00, 0xff }, { 0x13f7, 0x02, 0xff },
		{ 0x47f7, 0x02, 0xff }, { 0x37f7, 0x0c, 0xff }, { 0x39f7, 0x0c, 0xff }, { 0x3df7, 0x10, 0xff },
		{ 0x3ff7, 0x10, 0xff }, { 0x0df6, 0x20, 0xff }, { 0x0df6, 0x00, 0xff }, { 0x2a70, 0x80, 0xff },
		{ 0x4ff7, 0x00, 0x38 } };
	std::map<uint32_t, uint8_t> value;
	for (uint32_t a = 0; a < 0x8000; a++)
		value[0x10000 | a] = static_cast<uint8_t>(((a >> 4) & 3) << 4 | (a & 0xf));
	std::vector<std::pair<uint32_t, uint8_t>> expected;
	for (const entry& e : tables) {
		uint32_t channel = (e.location >> 4) & 0x1f;
		for (uint32_t c = channel == 31 ? 0 : channel; c <= (channel == 31 ? 3 : channel); c++) {
			uint32_t address = 0x10000 | (e.location & ~0x1f0u) | c << 4;
			uint8_t v = static_cast<uint8_t>((value[address] & ~e.mask) | e.value);
			value[address] = v;
			expected.emplace_back(address, v);
		}
	}
	EXPECT_EQ(model->serdes_writes, expected);
}

TEST_F(iba7220_bench, a_program_that_reads_back_otherwise_fails_the_probe_with_eio) {
	model = std::make_unique<iba7220_model>(program);
	model->corrupt_at = 8191;
	nimb::iba7220_serdes_program = { program.data(), program.size() };
	pci = nimb::pci_device{};
	pci.busdevfn = model->fn->busdevfn;
	ASSERT_EQ(nimb::pci_device_load(&pci), 0);
	EXPECT_EQ(nimb::iba7220_probe(&pci), err(nimb::POSIX_EIO, 2));
	EXPECT_EQ(nimb::pci_get_drvdata(&pci), nullptr);
	EXPECT_TRUE(nimb::list_empty(nimb::ib_ports_list()));
}

TEST_F(iba7220_bench, a_serdes_that_never_gets_ready_times_the_probe_out) {
	model = std::make_unique<iba7220_model>(std::vector<uint8_t>(8192, 0x5a));
	nimb::iba7220_serdes_program = { program.data(), program.size() };
	pci = nimb::pci_device{};
	pci.busdevfn = model->fn->busdevfn;
	ASSERT_EQ(nimb::pci_device_load(&pci), 0);
	EXPECT_EQ(nimb::iba7220_probe(&pci), err(nimb::POSIX_ETIMEDOUT, 3));
	// The reset release is set again before giving up.
	EXPECT_TRUE(model->regs.trace_has({ { 0x3e0, 8, true, 0 }, { 0x3e0, 8, true, 1 }, { 0x1c0, 8, true, 0 } }));
	EXPECT_TRUE(nimb::list_empty(nimb::ib_ports_list()));
}

TEST_F(iba7220_bench, guid_comes_from_the_eeprom_at_either_address) {
	for (uint8_t address : { 0x51, 0x50 }) {
		SCOPED_TRACE(address);
		ASSERT_EQ(probe(true, address), 0);
		EXPECT_EQ(bytes(port->node_guid, port->node_guid + 8), bytes(guid, guid + 8));
		EXPECT_EQ(bytes(port->gid + 8, port->gid + 16), bytes(guid, guid + 8));
		nimb::iba7220_remove(&pci);
		port = nullptr;
		hw_test::report_wrong(model.get());
		model.reset();
		nimb::host_pci_reset();
		nimb::host_io_reset();
	}
	model = std::make_unique<iba7220_model>(program);
	model->eeprom.never_ack = true;
	pci = nimb::pci_device{};
	pci.busdevfn = model->fn->busdevfn;
	ASSERT_EQ(nimb::pci_device_load(&pci), 0);
	EXPECT_EQ(nimb::iba7220_probe(&pci), err(nimb::POSIX_ENODEV, 1));
}

TEST_F(iba7220_bench, context_c_serves_qpn_2c_until_all_five_are_taken) {
	start();
	struct row {
		nimb::ib_qp_type type;
		unsigned long qpn;
	};
	const row rows[] = { { nimb::IB_QPT_SMI, 0 }, { nimb::IB_QPT_GSI, 2 }, { nimb::IB_QPT_UD, 4 },
		{ nimb::IB_QPT_UD, 6 }, { nimb::IB_QPT_UD, 8 } };
	for (unsigned int c = 0; c < 5; c++) {
		nimb::ib_qpair* qp;
		ASSERT_EQ(qps.add(rows[c].type, 2, &qp), 0) << c;
		EXPECT_EQ(qp->qpn, rows[c].qpn);
		uint64_t control = model->regs.peek(0x100);
		EXPECT_TRUE(control >> c & 1 && control >> (17 + c) & 1) << c;
		EXPECT_TRUE(hw_test::heap_range_live(reinterpret_cast<void*>(model->regs.peek(0x270 + 8 * c)), 768));
		EXPECT_TRUE(model->regs.trace_has({ { 0x200000 + 0x10000 * c + 0x08, 8, true, uint64_t{1} << 32 },
			{ 0x200000 + 0x10000 * c + 0x18, 8, true, 1 } }));
	}
	EXPECT_EQ(qps.add(nimb::IB_QPT_UD, 2), err(nimb::POSIX_ENOENT, 2));
	qps.drop(qps.qps[3]);
	EXPECT_EQ(model->regs.peek(0x100) >> 3 & 1, 0u);
	EXPECT_EQ(model->regs.peek(0x100) >> 20 & 1, 0u);
	nimb::ib_qpair* again;
	ASSERT_EQ(qps.add(nimb::IB_QPT_UD, 2, &again), 0);
	EXPECT_EQ(again->qpn, 6u);
}

TEST_F(iba7220_bench, queue_pairs_other_than_datagrams_are_refused_and_take_no_context) {
	start();
	for (nimb::ib_qp_type type : { nimb::IB_QPT_RC, nimb::IB_QPT_ETH }) {
		EXPECT_EQ(qps.add(type, 2), err(nimb::POSIX_ENOTSUP, 1)) << type;
		EXPECT_EQ(model->regs.peek(0x100) & 0x1f, 0u);
	}
	nimb::ib_qpair* qp;
	ASSERT_EQ(qps.add(nimb::IB_QPT_UD, 2, &qp), 0);
	EXPECT_EQ(qp->qpn, 0u);
}

TEST_F(iba7220_bench, send_slots_are_allotted_up_to_32) {
	start();
	// SMI 4, GSI 4 and IPoIB 8, then a queue pair of 16 fills the 32.
	for (uint32_t slots : { 4u, 4u, 8u, 16u })
		ASSERT_EQ(qps.add(nimb::IB_QPT_UD, slots), 0) << slots;
	EXPECT_EQ(qps.add(nimb::IB_QPT_UD, 1), err(nimb::POSIX_ENOBUFS, 1));
	// The refused queue pair's context is free again.
	EXPECT_EQ(model->regs.peek(0x100) >> 4 & 1, 0u);
	nimb::ib_qpair* last;
	ASSERT_EQ(qps.add(nimb::IB_QPT_UD, 0, &last), 0);
	EXPECT_EQ(last->qpn, 8u);
	// Slots given back are allotted again.
	qps.drop(qps.qps[3]);
	EXPECT_EQ(qps.add(nimb::IB_QPT_UD, 16), 0);
}

TEST_F(iba7220_bench, sends_leave_through_pio_buffers_and_complete_by_generation) {
	start();
	nimb::ib_qpair *smi, *ud;
	ASSERT_EQ(qps.add(nimb::IB_QPT_SMI, 4, &smi), 0);
	ASSERT_EQ(qps.add(nimb::IB_QPT_UD, 4, &ud), 0);
	ASSERT_EQ(port->op->open(port), 0);
	port->lid = 7;
	model->hold_sends = true;
	ASSERT_EQ(qps.send(ud, hw_test::counting(301, 1)), 0);
	ASSERT_EQ(model->sent[0].size(), 1u);
	const hw_test::packet& p = model->sent[0][0].bytes;
	// 8 + 12 + 8 header bytes and 301 payload bytes with 3 of pad, plus
	// the CRC: 84 words, in the control word and the route header.
	EXPECT_EQ(model->sent[0][0].control, uint64_t{1} << 63 | 84);
	EXPECT_EQ(p[4] << 8 | p[5], 84);
	EXPECT_EQ(bytes(p.begin() + 28, p.begin() + 28 + 301), hw_test::counting(301, 1));
	qps.poll();
	EXPECT_TRUE(qps.done.empty()) << "completed while the buffer is busy";
	model->release_sends();
	qps.poll();
	ASSERT_EQ(qps.done.size(), 1u);
	EXPECT_EQ(qps.done[0].rc, 0);
	// Seventy sends cycle the 32 buffers past their first and second
	// uses: each completes once its own generation shows.
	for (unsigned int n = 0; n < 70; n++) {
		ASSERT_EQ(qps.send(n % 2 ? smi : ud, hw_test::counting(64 + n, static_cast<uint8_t>(n))), 0) << n;
		qps.poll();
	}
	EXPECT_EQ(qps.done.size(), 71u);
	EXPECT_EQ(model->sent[0].size(), 71u);
	EXPECT_EQ(model->sent[0].back().buffer, 70u % 32);
	for (const hw_test::completion& c : qps.done)
		EXPECT_EQ(c.rc, 0);
}

TEST_F(iba7220_bench, qpn_0s_context_receives_for_qp_0_and_qp_1) {
	start();
	nimb::ib_qpair *smi, *gsi, *ud;
	ASSERT_EQ(qps.add(nimb::IB_QPT_SMI, 2, &smi), 0);
	ASSERT_EQ(qps.add(nimb::IB_QPT_GSI, 2, &gsi), 0);
	ASSERT_EQ(qps.add(nimb::IB_QPT_UD, 2, &ud), 0);
	struct row {
		unsigned int context;
		uint32_t dqpn;
		nimb::ib_qpair* expected;
		size_t length;
	};
	const row rows[] = { { 0, 0, smi, 256 }, { 0, 1, gsi, 256 }, { 2, 4, ud, 1 }, { 2, 4, ud, 2044 },
		{ 0, 1, gsi, 100 }, { 0, 0, smi, 77 } };
	unsigned int n = 0;
	for (const row& r : rows) {
		SCOPED_TRACE(n);
		bytes payload = hw_test::counting(r.length, static_cast<uint8_t>(n++));
		auto got = receive(r.context, hw_test::ud_packet(1, 9, r.dqpn, 0x30, 0x11223344, payload));
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(got[0].qp, r.expected);
		EXPECT_EQ(got[0].rc, 0);
		EXPECT_EQ(got[0].data, payload);
		EXPECT_EQ(got[0].source_qpn, 0x30u);
		nimb::ib_qp_replenish_recv(port, smi);
		nimb::ib_qp_replenish_recv(port, gsi);
		nimb::ib_qp_replenish_recv(port, ud);
		// Every consumed entry is written back empty and the ring's head
		// follows the consumer.
		EXPECT_EQ(model->pending(r.context), 0u);
	}
	EXPECT_EQ(smi->recv.fill, 2u);
	EXPECT_EQ(gsi->recv.fill, 2u);
}

TEST_F(iba7220_bench, receive_errors_are_the_documented_ones) {
	nimb::ib_qpair* ud = management_and_datagram();
	ASSERT_NE(ud, nullptr);
	bytes full = hw_test::counting(2048, 3);
	struct row {
		const char* what;
		hw_test::packet p;
		uint64_t errors;
		int rc;
	};
	// A route header claiming 2100 payload bytes for 2048 received.
	const row rows[] = {
		{ "longer than its buffer", hw_test::ud_packet(1, 9, 4, 0x30, 0x11223344, full, (28 + 2100 + 4) / 4), 0,
			err(nimb::POSIX_EPROTO, 1) },
		{ "error flags", hw_test::ud_packet(1, 9, 4, 0x30, 0x11223344, full), 0x40, err(nimb::POSIX_EIO, 5) },
		{ "header only", hw_test::ud_packet(1, 9, 4, 0x30, 0x11223344, {}), 0, err(nimb::POSIX_ECANCELED, 2) },
	};
	for (const row& r : rows) {
		SCOPED_TRACE(r.what);
		auto got = receive(2, r.p, r.errors);
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(got[0].qp, ud);
		EXPECT_EQ(got[0].rc, r.rc);
		nimb::ib_qp_replenish_recv(port, ud);
	}
}

TEST_F(iba7220_bench, what_the_adapter_writes_back_is_checked_before_use) {
	nimb::ib_qpair* ud = management_and_datagram();
	ASSERT_NE(ud, nullptr);
	auto* rs = &static_cast<nimb::iba7220_device*>(port->driver_priv)->recv[2];
	// A tail between entries, and one past the ring: nothing is taken.
	for (uint64_t tail : { 7u, 24u * 8 + 24 }) {
		rs->tail = tail;
		qps.done.clear();
		qps.poll();
		EXPECT_TRUE(qps.done.empty()) << tail;
		EXPECT_EQ(rs->consumer, 0u);
	}
	rs->tail = 0;
	// An entry naming a payload buffer the driver never posted consumes
	// none of the posted ones; one whose header offset runs past the
	// header area is a bad packet on its own buffer.
	const uint64_t never_posted = uint64_t{ 1000 } << 16 | uint64_t{1} << 31 | uint64_t{ 15 } << 36;
	const uint64_t past_the_area = uint64_t{ model->next_payload(2) } << 16 | uint64_t{1} << 31 | uint64_t{ 23 } << 36;
	uint8_t entry[96] = {};
	std::memcpy(entry + 88, &never_posted, 8);
	model->write_raw_entry(2, entry);
	qps.done.clear();
	qps.poll();
	EXPECT_TRUE(qps.done.empty());
	EXPECT_EQ(ud->recv.fill, 2u);
	std::memcpy(entry + 88, &past_the_area, 8);
	model->write_raw_entry(2, entry, true);
	qps.done.clear();
	qps.poll();
	ASSERT_EQ(qps.done.size(), 1u);
	EXPECT_EQ(qps.done[0].rc, err(nimb::POSIX_EIO, 5));
	EXPECT_EQ(model->pending(2), 0u);
	nimb::ib_qp_replenish_recv(port, ud);
	bytes payload = hw_test::counting(40, 9);
	auto got = receive(2, hw_test::ud_packet(1, 9, 4, 0x30, 0x11223344, payload));
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].rc, 0);
	EXPECT_EQ(got[0].data, payload);
}

TEST_F(iba7220_bench, receive_buffers_must_be_2048_bytes_on_their_boundary) {
	start();
	nimb::ib_qpair* ud;
	ASSERT_EQ(qps.add(nimb::IB_QPT_UD, 2, &ud), 0);
	struct row {
		size_t length, align, offset;
	};
	// 4096 bytes of tailroom; 2048 bytes 64 bytes off the boundary.
	const row rows[] = { { 4096, 4096, 0 }, { 2048, 2048, 64 } };
	for (const row& r : rows) {
		nimb::io_buffer* iobuf = nimb::io_buffer_alloc_aligned(r.length, r.align, r.offset);
		ASSERT_NE(iobuf, nullptr);
		EXPECT_EQ(port->op->post_recv(port, ud, iobuf), err(nimb::POSIX_EINVAL, 4)) << r.length;
		nimb::io_buffer_free(iobuf);
	}
}

TEST_F(iba7220_bench, link_state_requests_write_the_link_command_and_update_the_port) {
	start();
	ASSERT_EQ(port->op->open(port), 0);
	EXPECT_EQ(model->link_state, 1u);
	struct row {
		uint8_t requested;
		uint64_t command;
		uint8_t port_state;
	};
	// PortState 0 asks for nothing: the last command written stays.
	const row rows[] = { { 3, 2, 3 }, { 4, 3, 4 }, { 2, 1, 2 }, { 0, 1, 2 }, { 4, 3, 4 } };
	for (const row& r : rows) {
		SCOPED_TRACE(r.requested);
		uint8_t mad[nimb::IB_MAD_LEN] = {};
		mad[nimb::IB_SMP_DATA + 32] = static_cast<uint8_t>(0x50 | r.requested);
		EXPECT_EQ(port->op->set_port_info(port, mad), 0);
		EXPECT_EQ(model->last_written(0x0c8), 0x4ff43200503 | r.command << 19);
		EXPECT_EQ(port->port_state, r.port_state);
	}
	// Active lights both LEDs; the interrupt is acknowledged by bit 48.
	EXPECT_EQ(model->regs.peek(0x0d8) & 0xc, 0xcu);
	port->op->poll_eq(port);
	EXPECT_EQ(model->regs.peek(0x088) >> 48 & 1, 0u);
	EXPECT_TRUE(model->regs.trace_has({ { 0x090, 8, true, uint64_t{1} << 48 } }));
	port->op->close(port);
	EXPECT_EQ(model->regs.peek(0x008) & 4, 0u);
	port->op->poll_eq(port);
	EXPECT_EQ(port->port_state, nimb::IB_PORT_STATE_DOWN);
}

} // namespace
