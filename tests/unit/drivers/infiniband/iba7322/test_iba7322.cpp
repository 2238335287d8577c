// The IBA7322 driver against the register model: the id table, the chip
// reset and bring-up words, the SerDes configuration, the ports the
// revision and presence register give, each port's contexts and queue-pair
// numbers, port 2's subnet management packets through buffer 161, the
// VL15 buffer's exhaustion, reception through each port's QP maps, and the
// link-state requests on the port's own registers.
#include <gtest/gtest.h>

#include <memory>

#include "core/errno.h"
#include "drivers/infiniband/iba7220/hca_bench.h"
#include "drivers/infiniband/iba7322/iba7322.h"
#include "drivers/infiniband/iba7322/iba7322_model.h"
#include "harness/hw_fixture.h"
#include "harness/model_wrong.h"
#include "net/infiniband/ib_mad.h"

namespace {

using hw_test::bytes;
using hw_test::iba7322_model;

// Carries this driver's file number and a per-failure number beside the POSIX code, so an
// expectation tells two failures with the same errno apart.
constexpr int err(uint32_t posix, uint32_t uniq) { return nimb::make_error(posix, nimb::FILENO_iba7322, uniq); }

// Owns the model and the PCI device a probe runs against. adapter is non-null only from a
// successful probe until its removal, and TearDown relies on that. A test that probes again must
// first call remove_adapter().
class iba7322_bench : public hw_test::hw_fixture {
protected:
	void TearDown() override {
		// stop() also runs on sets that were not started or that the test has already stopped. It
		// comes before the removal because the queue pairs live on the adapter's ports.
		for (hw_test::qp_set* s : { &one, &two })
			s->stop();
		if (adapter)
			nimb::iba7322_remove(&pci);
		adapter = nullptr;
		// The model is already gone when a test ended with remove_adapter(). The checks follow the
		// driver's removal, so a stray access made during removal counts too.
		if (model) {
			hw_test::report_wrong(model.get());
			EXPECT_EQ(model->dma_faults, 0u) << "the adapter reached memory it did not own";
		}
		model.reset();
		hw_fixture::TearDown();
	}
	// Builds a fresh model, then takes the device through load, match and probe, and returns the
	// probe's result. The defaults give a chip with both ports. config_stuck has to be set before
	// the driver first touches the chip.
	int probe(uint8_t revision = 1, uint64_t presence = 0x9, bool config_stuck = false) {
		model = std::make_unique<iba7322_model>(revision, presence);
		model->config_stuck = config_stuck;
		model->eeprom.address = 0x50;
		// The GUID sits at byte 3 of the EEPROM, where the driver has to find it; the ports test
		// compares the node GUID with these bytes.
		for (unsigned int i = 0; i < 8; i++)
			model->eeprom.memory[3 + i] = guid[i];
		// Starts from a blank device, so nothing of an earlier probe in the same test carries
		// over.
		pci = nimb::pci_device{};
		pci.busdevfn = model->fn->busdevfn;
		// EXPECT rather than ASSERT, since googletest's ASSERT macros need a function returning
		// void.
		EXPECT_EQ(nimb::pci_device_load(&pci), 0);
		EXPECT_EQ(nimb::pci_driver_match(&pci), 0);
		int rc = nimb::iba7322_probe(&pci);
		if (rc == 0)
			adapter = static_cast<nimb::iba7322_device*>(nimb::pci_get_drvdata(&pci));
		return rc;
	}
	// Ports are numbered from 1 and the array from 0. The result is null for a port the chip does
	// not have.
	nimb::ib_port* port(unsigned int p) { return adapter->ports[p - 1]; }
	// The adapter and its model gone, for the next probe of a table.
	void remove_adapter() {
		// The driver goes first, while the model's registers still answer it; the host's PCI and
		// I/O tables are cleared last. Queue-pair sets must be stopped by the caller beforehand.
		nimb::iba7322_remove(&pci);
		adapter = nullptr;
		hw_test::report_wrong(model.get());
		model.reset();
		nimb::host_pci_reset();
		nimb::host_io_reset();
	}

	// The last byte has bit 0 clear, which leaves room for the port index: port 2's GUID ends in
	// 0x41.
	const uint8_t guid[8] = { 0x00, 0x11, 0x75, 0x00, 0x00, 0x70, 0x22, 0x40 };
	std::unique_ptr<iba7322_model> model;
	nimb::pci_device pci{};
	nimb::iba7322_device* adapter = nullptr;
	hw_test::qp_set one, two;
};

// Each port has its own 0x1000-byte register page behind the chip-wide one: 0x1c0 is 0x11c0 for
// port 1 and 0x21c0 for port 2.
uint32_t preg(unsigned int port, uint32_t offset) { return 0x1000 * port + offset; }

TEST(iba7322_ids, table_is_the_documented_one) {
	hw_test::expect_pci_ids(nimb::iba7322_probe, { { 0x1077, 0x7322, "iba7322", 0 } });
}

TEST_F(iba7322_bench, bring_up_resets_the_chip_and_writes_the_documented_words) {
	ASSERT_EQ(probe(), 0);
	EXPECT_EQ(model->resets, 1u);
	std::vector<hw_test::reg_access> words = { { 0x008, 8, true, 1 }, { preg(1, 0x1c0), 8, true, 8 },
		{ preg(2, 0x1c0), 8, true, 8 }, { 0x1c0, 8, true, 4 }, { 0x100, 8, true, uint64_t{1} << 47 },
		{ preg(1, 0x100), 8, true, uint64_t{7} << 39 }, { preg(2, 0x100), 8, true, uint64_t{7} << 39 },
		{ preg(1, 0x110), 8, true, 0x14831040 }, { preg(1, 0x118), 8, true, 0x41cc },
		{ preg(2, 0x110), 8, true, 0x16939461 }, { preg(2, 0x118), 8, true, 0x45ed },
		{ preg(1, 0x170), 8, true, 0 }, { preg(2, 0x170), 8, true, 1 }, { 0x118, 8, true, 8 },
		{ 0x120, 8, true, 0x18 } };
	for (unsigned int p = 1; p <= 2; p++) {
		// Port 1's 0x568 read 0x401ff: bits 0, 2-6, 8, 16, 17 cleared and
		// 2 and 5 set leave 0x400a6, for both ports.
		for (auto [offset, value] : std::initializer_list<std::pair<uint32_t, uint64_t>>{ { 0x108, 0xdead0 },
			     { 0x280, 0x1f7 }, { 0x2f8, 9 }, { 0x560, 0xff43200503 }, { 0x568, 0x400a6 } })
			words.push_back({ preg(p, offset), 8, true, value });
	}
	// A loop of its own, so the list holds the five words above for both ports before either
	// port's 0x5d8.
	for (unsigned int p = 1; p <= 2; p++)
		words.push_back({ preg(p, 0x5d8), 8, true, 0 });
	EXPECT_TRUE(model->regs.trace_has(words));
	// Both ports' SerDes, channels at 0, 128, 384 and 512: location
	// (channel | 4) with data bits 9-11 cleared.
	for (unsigned int target : { 2u, 3u }) {
		for (uint32_t channel : { 0u, 128u, 384u, 512u }) {
			// The key is the target and the location. count() is asked first because operator[]
			// would create an absent entry.
			auto key = std::make_pair(target, channel | 4);
			ASSERT_TRUE(model->config.count(key)) << target << " " << channel;
			// Channel 384 gives 0xf84 and then 0x184. Channel 512 is itself bit 9, so it is
			// cleared with the rest and leaves 4.
			EXPECT_EQ(model->config[key], (0xe00u | channel | 4) & ~0xe00u);
		}
	}
}

TEST_F(iba7322_bench, a_serdes_configuration_bus_that_never_completes_does_not_fail_the_probe) {
	ASSERT_EQ(probe(1, 0x9, true), 0);
	// The first read timed out and released its target; nothing was
	// written back, and bring-up went on.
	EXPECT_TRUE(model->regs.trace_has({ { 0x460, 8, true, 2 << 1 | 1 }, { 0x468, 8, true, uint64_t{4} << 16 },
		{ 0x460, 8, true, 0 }, { preg(1, 0x5d8), 8, true, 0 } }));
	unsigned int writes = 0;
	// Adds one for a write to 0x468 with bit 27 set. The read request expected above, 4 << 16, has
	// that bit clear and is not counted.
	for (const hw_test::reg_access& a : model->regs.trace)
		writes += a.write && a.offset == 0x468 && (a.value >> 27 & 1);
	EXPECT_EQ(writes, 0u);
	EXPECT_NE(port(1), nullptr);
	EXPECT_NE(port(2), nullptr);
}

TEST_F(iba7322_bench, ports_come_from_the_revision_and_the_presence_register) {
	struct row {
		uint8_t revision;
		uint64_t presence;
		bool first, second;
	};
	// Revision 6 has both ports even with presence 0. On revision 1, 0x9 (bits 0 and 3) gives
	// both, 0x2 the first and 0x20 the second. With neither port the probe still succeeds.
	const row rows[] = { { 6, 0, true, true }, { 1, 0x9, true, true }, { 1, 0x2, true, false },
		{ 1, 0x20, false, true }, { 1, 0, false, false } };
	for (const row& r : rows) {
		SCOPED_TRACE(std::to_string(r.revision) + " " + std::to_string(r.presence));
		ASSERT_EQ(probe(r.revision, r.presence), 0);
		EXPECT_EQ(adapter->ports[0] != nullptr, r.first);
		EXPECT_EQ(adapter->ports[1] != nullptr, r.second);
		for (unsigned int i = 0; i < 2; i++) {
			nimb::ib_port* p = adapter->ports[i];
			if (!p)
				continue;
			EXPECT_EQ(p->port, i + 1);
			// The count stays 2 even where just one port is present.
			EXPECT_EQ(p->ports, 2u);
			EXPECT_FALSE(nimb::list_empty(&p->list)) << "registered";
			EXPECT_EQ(bytes(p->node_guid, p->node_guid + 8), bytes(guid, guid + 8));
			bytes port_guid(guid, guid + 8);
			// Port 1's GUID equals the node's; port 2's has bit 0 set, 0x40 becoming 0x41.
			port_guid[7] |= static_cast<uint8_t>(i);
			EXPECT_EQ(bytes(p->gid + 8, p->gid + 16), port_guid);
		}
		remove_adapter();
	}
}

TEST_F(iba7322_bench, a_fourth_queue_pair_fails_on_its_port_while_the_other_keeps_three) {
	ASSERT_EQ(probe(), 0);
	one.start(port(1));
	for (unsigned long qpn : { 0ul, 2ul, 4ul }) {
		nimb::ib_qpair* qp;
		// Number 0 goes to the first queue pair added, here the subnet management one.
		ASSERT_EQ(one.add(qpn ? nimb::IB_QPT_UD : nimb::IB_QPT_SMI, 2, &qp), 0);
		EXPECT_EQ(qp->qpn, qpn);
	}
	EXPECT_EQ(one.add(nimb::IB_QPT_UD, 2), err(nimb::POSIX_ENOENT, 1));
	// Port 1 holds contexts 0, 2 and 4; port 2 gets 1, 3 and 5.
	EXPECT_EQ(model->regs.peek(0x100) >> 20 & 0x3f, 0x15u);
	// Contexts 0, 2 and 4 are bits 1 + 4 + 16 = 0x15.
	EXPECT_EQ(model->regs.peek(preg(1, 0x100)) & 0x3f, 0x15u);
	two.start(port(2));
	// The same numbers again: they are counted per port, though the contexts behind them differ.
	for (unsigned long qpn : { 0ul, 2ul, 4ul }) {
		nimb::ib_qpair* qp;
		ASSERT_EQ(two.add(nimb::IB_QPT_UD, 2, &qp), 0);
		EXPECT_EQ(qp->qpn, qpn);
	}
	EXPECT_EQ(model->regs.peek(0x100) >> 20 & 0x3f, 0x3fu);
	// Contexts 1, 3 and 5 are 2 + 8 + 32 = 0x2a, which with port 1's 0x15 fills the chip-wide
	// 0x3f.
	EXPECT_EQ(model->regs.peek(preg(2, 0x100)) & 0x3f, 0x2au);
	EXPECT_EQ(two.add(nimb::IB_QPT_UD, 2), err(nimb::POSIX_ENOENT, 1));
}

TEST_F(iba7322_bench, queue_pairs_other_than_datagrams_are_refused) {
	ASSERT_EQ(probe(), 0);
	one.start(port(1));
	for (nimb::ib_qp_type type : { nimb::IB_QPT_RC, nimb::IB_QPT_ETH })
		EXPECT_EQ(one.add(type, 2), err(nimb::POSIX_ENOTSUP, 2)) << type;
	// A refused queue pair must leave no context enabled behind it.
	EXPECT_EQ(model->regs.peek(preg(1, 0x100)) & 0x3f, 0u);
}

TEST_F(iba7322_bench, subnet_management_packets_leave_through_the_ports_vl15_buffer) {
	struct row {
		unsigned int port;
		unsigned int buffer;
		unsigned int context;
	};
	for (const row& r : { row{ 1, 160, 0 }, row{ 2, 161, 1 } }) {
		SCOPED_TRACE(r.port);
		ASSERT_EQ(probe(6, 0), 0);
		hw_test::qp_set& s = r.port == 1 ? one : two;
		s.start(port(r.port));
		nimb::ib_qpair *smi, *ud;
		ASSERT_EQ(s.add(nimb::IB_QPT_SMI, 4, &smi), 0);
		ASSERT_EQ(s.add(nimb::IB_QPT_UD, 4, &ud), 0);
		EXPECT_EQ(smi->qpn, 0u);
		EXPECT_EQ(model->regs.peek(preg(r.port, 0x100)) >> r.context & 1, 1u);
		ASSERT_EQ(port(r.port)->op->open(port(r.port)), 0);
		// Send buffers stay busy until release_sends(), which is what makes the second management
		// packet below collide.
		model->hold_sends = true;
		ASSERT_EQ(s.send(smi, hw_test::counting(256, 5), 0, 0xffff), 0);
		ASSERT_EQ(model->sent[r.port - 1].size(), 1u);
		const auto& sent = model->sent[r.port - 1][0];
		EXPECT_EQ(sent.buffer, r.buffer);
		EXPECT_EQ(sent.control >> 63, 1u);
		EXPECT_EQ(sent.control >> 58 & 1, r.port - 1);
		// The high nibble of the first header byte is the virtual lane, 15 for subnet management.
		EXPECT_EQ(sent.bytes[0] >> 4, 15);
		// A second one while the VL15 buffer is busy; the datagram queue
		// pair still sends through the shared buffers, without bit 63.
		EXPECT_EQ(s.send(smi, hw_test::counting(256, 6), 0, 0xffff), err(nimb::POSIX_ENOBUFS, 1));
		ASSERT_EQ(s.send(ud, hw_test::counting(100, 7)), 0);
		EXPECT_LT(model->sent[r.port - 1].back().buffer, 32u);
		EXPECT_EQ(model->sent[r.port - 1].back().control >> 63, 0u);
		model->release_sends();
		// The driver learns in a poll that the buffer is free, so the next send has to come after
		// it.
		s.poll();
		EXPECT_EQ(s.send(smi, hw_test::counting(256, 8), 0, 0xffff), 0);
		EXPECT_EQ(model->sent[r.port - 1].back().buffer, r.buffer);
		s.stop();
		remove_adapter();
	}
}

TEST_F(iba7322_bench, each_port_receives_through_its_qp_maps) {
	ASSERT_EQ(probe(), 0);
	two.start(port(2));
	nimb::ib_qpair *smi, *gsi, *ud;
	ASSERT_EQ(two.add(nimb::IB_QPT_SMI, 2, &smi), 0);
	ASSERT_EQ(two.add(nimb::IB_QPT_GSI, 2, &gsi), 0);
	ASSERT_EQ(two.add(nimb::IB_QPT_UD, 2, &ud), 0);
	ASSERT_EQ(port(2)->op->open(port(2)), 0);
	struct row {
		uint32_t dqpn;
		nimb::ib_qpair* expected;
	};
	// Number 1 must reach the GSI queue pair although the driver's own numbers are even. The
	// second half repeats the targets in another order.
	const row rows[] = { { 0, smi }, { 1, gsi }, { 4, ud }, { 1, gsi }, { 4, ud }, { 0, smi } };
	unsigned int n = 0;
	for (const row& r : rows) {
		SCOPED_TRACE(n);
		// Length and contents change with the row, so data left from an earlier packet cannot
		// pass.
		bytes payload = hw_test::counting(200 + n, static_cast<uint8_t>(n));
		n++;
		two.done.clear();
		ASSERT_TRUE(model->deliver(2, hw_test::ud_packet(2, 1, r.dqpn, 0x31, 0x11223344, payload)));
		// The subnet management queue pair takes one entry per poll.
		two.poll();
		ASSERT_EQ(two.done.size(), 1u);
		EXPECT_EQ(two.done[0].qp, r.expected);
		EXPECT_EQ(two.done[0].rc, 0);
		EXPECT_EQ(two.done[0].data, payload);
		// The queue pairs were added with a size of 2, so they are refilled after every row.
		for (nimb::ib_qpair* qp : { smi, gsi, ud })
			nimb::ib_qp_replenish_recv(port(2), qp);
	}
	// Two packets for the subnet management queue pair wait a poll each.
	for (unsigned int i = 0; i < 2; i++)
		ASSERT_TRUE(model->deliver(2, hw_test::ud_packet(2, 1, 0, 0x31, 0x11223344, hw_test::counting(64, 1))));
	two.done.clear();
	two.poll();
	EXPECT_EQ(two.done.size(), 1u);
	two.poll();
	EXPECT_EQ(two.done.size(), 2u);
}

TEST_F(iba7322_bench, link_state_requests_use_the_ports_own_registers) {
	ASSERT_EQ(probe(), 0);
	nimb::ib_port* p2 = port(2);
	ASSERT_EQ(p2->op->open(p2), 0);
	EXPECT_EQ(model->regs.peek(preg(2, 0x560)) >> 61 & 1, 1u);
	EXPECT_EQ(model->link_state[1], 1u);
	EXPECT_EQ(model->link_state[0], 0u);
	p2->op->poll_eq(p2);
	// The status is written back to clear it.
	EXPECT_TRUE(model->regs.trace_has({ { preg(2, 0x090), 8, true, uint64_t{1} << 58 } }));
	EXPECT_EQ(p2->port_state, nimb::IB_PORT_STATE_INIT);
	for (uint8_t requested : { 3, 4 }) {
		uint8_t mad[nimb::IB_MAD_LEN] = {};
		// Byte 32 of the PortInfo carries the port state in its low nibble.
		mad[nimb::IB_SMP_DATA + 32] = requested;
		EXPECT_EQ(p2->op->set_port_info(p2, mad), 0);
		// The bring-up word with bit 61 from open and the state less one at bit 19: a request for
		// 3 adds 0x100000, one for 4 adds 0x180000.
		EXPECT_EQ(model->last_written(preg(2, 0x560)), 0xff43200503 | uint64_t{1} << 61 | uint64_t{ requested - 1u } << 19);
		EXPECT_EQ(p2->port_state, requested);
	}
	// Port 2's LEDs are bits 3 (link) and 2 (active); port 1's stay dark.
	EXPECT_EQ(model->regs.peek(0x0c8) & 0xf, 0xcu);
	// Still the bring-up word: port 2's requests did not touch port 1's register.
	EXPECT_EQ(model->last_written(preg(1, 0x560)), 0xff43200503u);
	p2->op->close(p2);
	EXPECT_EQ(model->regs.peek(preg(2, 0x560)) >> 61 & 1, 0u);
}

} // namespace
