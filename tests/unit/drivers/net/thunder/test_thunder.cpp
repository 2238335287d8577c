// The thunder driver against the simulated node: the id tables, pairing of
// BGX and NIC functions in either order (and again after the NIC function
// goes), the BGX's port types and counts, the registers of probe and open,
// station addresses from the board configuration or random, frames both ways across ring wraps, the send
// queue's limit, hostile completions, queues that will not stop, the link,
// and unwinding when a port cannot be set up.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "core/errno.h"
#include "core/iobuf.h"
#include "core/timer.h"
#include "drivers/net/thunder/thunder.h"
#include "harness/hw_fixture.h"
#include "harness/low_dma.h"
#include "drivers/net/thunder/thunder_model.h"
#include "net/netdevice.h"
#include "platform/host/host_thunder.h"

namespace {

// Receive slots (buffers outstanding at most) and completion entries.
constexpr unsigned int RX_SLOTS = 32, CQ_ENTRIES = 256;

using hw_test::bytes;
using hw_test::thunder_model;

// The uniq number tells apart failures that share a POSIX code, so a test that expects
// err(POSIX_ENOMEM, 3) pins the place in the driver that gave up, not just the kind of error.
constexpr int err(uint32_t posix, uint32_t uniq = 0) { return nimb::make_error(posix, nimb::FILENO_thunder, uniq); }

// Holds one simulated node and the driver state bound to it. pf and bgx[] are set when a probe
// succeeds and go back to null on removal, so a test may stop anywhere and TearDown still removes
// just what is bound.
class thunder_bench : public hw_test::hw_fixture {
protected:
	void SetUp() override {
		hw_fixture::SetUp();
		hw_test::low_dma_device_init(&dma, &dma_state);
	}
	void TearDown() override {
		// Drivers go before the model: their removal still writes registers, and those live in the
		// model's windows.
		for (unsigned int i = 0; i < 2; i++) {
			if (bgx[i])
				remove_bgx(i);
		}
		if (pf)
			remove_pf();
		// The hook is a global, so one left set would feed station addresses to the next test.
		nimb::host_thunder_config = nullptr;
		if (model) {
			EXPECT_EQ(model->dma_faults, 0u) << "the node reached memory it did not own";
			unsigned int stray = model->pf->stray + model->vf->stray;
			for (const auto& window : model->bgx)
				stray += window ? window->stray : 0;
			EXPECT_EQ(stray, 0u) << "register accesses of the wrong width";
		}
		model.reset();
		EXPECT_EQ(dma_state.mapped, 0u) << "DMA memory left mapped";
		hw_fixture::TearDown();
	}

	void make(std::vector<thunder_model::bgx_setup> bgxs = { { 0, 3, 4, false } }, unsigned int node = 0,
		uint64_t stride = thunder_model::VF_STRIDE, unsigned int mapped_sets = thunder_model::QUEUE_SETS) {
		model = std::make_unique<thunder_model>(node, bgxs, stride, mapped_sets);
	}
	// Goes the way a bus scan would: fresh device, configuration space, id match, then probe. The
	// model (or a bare host_pci_add) must come first, because the load reads what that put on the
	// bus. The DMA device is set after the load and before the probe, so that the driver's
	// mappings are counted in dma_state. The result is the probe's own.
	int load(nimb::pci_device* pci, uint32_t busdevfn, int (*probe)(nimb::pci_device*)) {
		*pci = nimb::pci_device{};
		pci->busdevfn = busdevfn;
		EXPECT_EQ(nimb::pci_device_load(pci), 0);
		EXPECT_EQ(nimb::pci_driver_match(pci), 0);
		EXPECT_EQ(pci->driver->probe, probe);
		pci->dma = dma;
		return probe(pci);
	}
	int probe_pf() {
		int rc = load(&pf_pci, thunder_model::pf_busdevfn(), nimb::thunder_pf_probe);
		pf = rc == 0 ? static_cast<nimb::thunder_pf*>(nimb::pci_get_drvdata(&pf_pci)) : nullptr;
		return rc;
	}
	int probe_bgx(unsigned int i = 0) {
		int rc = load(&bgx_pci[i], thunder_model::bgx_busdevfn(i), nimb::thunder_bgx_probe);
		bgx[i] = rc == 0 ? static_cast<nimb::thunder_bgx*>(nimb::pci_get_drvdata(&bgx_pci[i])) : nullptr;
		return rc;
	}
	void remove_pf() {
		nimb::thunder_pf_remove(&pf_pci);
		pf = nullptr;
	}
	void remove_bgx(unsigned int i) {
		nimb::thunder_bgx_remove(&bgx_pci[i]);
		bgx[i] = nullptr;
	}
	void probe_both() {
		make();
		ASSERT_EQ(probe_pf(), 0);
		ASSERT_EQ(probe_bgx(), 0);
	}
	// Null while the port has no network device, which is the case as long as the BGX is unpaired.
	// The BGX itself must be bound, as bgx[b] is followed unchecked.
	nimb::thunder_queue_set* qs(unsigned int port, unsigned int b = 0) { return bgx[b]->port[port].queues; }
	nimb::net_device* dev(unsigned int port, unsigned int b = 0) {
		nimb::thunder_queue_set* q = qs(port, b);
		return q ? q->netdev : nullptr;
	}
	bytes frame(unsigned int port, size_t length, uint8_t seed) {
		uint8_t mac[6];
		std::memcpy(mac, dev(port)->ll_addr, 6);
		return hw_test::frame_to(mac, length, seed);
	}
	// Feeds the frames to a port, polling whenever the model is full, and
	// returns what the core took (taken as it comes: the heap holds no
	// more than a few hundred buffers).
	std::vector<bytes> feed(unsigned int port, const std::vector<bytes>& frames, unsigned int padding = 0) {
		// The port number serves both as a port of BGX 0 and as the model's queue set; the two
		// agree on BGX 0 alone. A refused frame means the posted buffers are used up, so one poll,
		// which takes frames and refills the ring, must make room for it.
		std::vector<bytes> got;
		auto poll = [&] {
			nimb::net_device_poll(dev(port));
			for (bytes& f : hw_test::take_received(dev(port)))
				got.push_back(std::move(f));
		};
		for (const bytes& f : frames) {
			if (!model->receive(port, f, padding)) {
				poll();
				EXPECT_TRUE(model->receive(port, f, padding));
			}
		}
		poll();
		return got;
	}

	std::unique_ptr<thunder_model> model;
	nimb::pci_device pf_pci{}, bgx_pci[2]{};
	nimb::thunder_pf* pf = nullptr;
	nimb::thunder_bgx* bgx[2] = {};
};

TEST(thunder_ids, tables_are_the_documented_ones) {
	hw_test::expect_pci_ids(nimb::thunder_bgx_probe, { { 0x177d, 0xa026, "thunder-bgx", 0 } });
	hw_test::expect_pci_ids(nimb::thunder_pf_probe, { { 0x177d, 0xa01e, "thunder-pf", 0 } });
}

TEST(thunder_types, table_is_the_documented_one) {
	struct row {
		const char* name;
		unsigned int count;
		uint32_t lanes;
	};
	// The lanes value holds one byte per port, lowest port first: RXAUI's 0x0e04 gives 0x04 to
	// port 0 and 0x0e to port 1, as the configurations in the port type test show.
	const row documented[] = { { "none", 0, 0 }, { "XAUI", 1, 0xe4 }, { "RXAUI", 2, 0x0e04 }, { "10GBASE-R", 4, 0 },
		{ "40GBASE-R", 1, 0xe4 } };
	for (unsigned int i = 0; i < 5; i++) {
		EXPECT_STREQ(nimb::thunder_port_types[i].name, documented[i].name) << i;
		EXPECT_EQ(nimb::thunder_port_types[i].count, documented[i].count) << i;
		EXPECT_EQ(nimb::thunder_port_types[i].lanes, documented[i].lanes) << i;
	}
}

// Either order of probing gives the ports once both are there; the NIC
// function's node and the BGX's index come from their BAR addresses.
TEST_F(thunder_bench, bgx_and_nic_function_pair_in_either_order_and_again_after_removal) {
	for (bool bgx_first : { true, false }) {
		SCOPED_TRACE(bgx_first ? "BGX first" : "NIC function first");
		// BGX index 1 on node 2, so that an index or node left at zero cannot pass the checks
		// below.
		make({ { 1, 2, 2, false } }, 2);
		if (bgx_first) {
			ASSERT_EQ(probe_bgx(1), 0);
			EXPECT_EQ(bgx[1]->pf, nullptr);
			EXPECT_EQ(qs(0, 1), nullptr) << "no port device before the NIC function";
			ASSERT_EQ(probe_pf(), 0);
		} else {
			ASSERT_EQ(probe_pf(), 0);
			ASSERT_EQ(probe_bgx(1), 0);
		}
		EXPECT_EQ(pf->node, 2u);
		EXPECT_EQ(bgx[1]->node, 2u);
		EXPECT_EQ(bgx[1]->index, 1u);
		EXPECT_EQ(pf->bgx[1], bgx[1]);
		EXPECT_EQ(bgx[1]->pf, pf);
		ASSERT_NE(dev(0, 1), nullptr);
		ASSERT_NE(dev(1, 1), nullptr);
		// Queue sets are numbered four to a BGX: port 1 of BGX 1 has 1 * 4 + 1 = 5, and port 0 has
		// 4, hence the register window four strides in.
		EXPECT_EQ(qs(1, 1)->port->index, 5u);
		EXPECT_EQ(dev(0, 1)->dev, &bgx_pci[1].dev);
		EXPECT_EQ(qs(0, 1)->regs, model->vf->base() + 4 * thunder_model::VF_STRIDE);

		remove_pf();
		EXPECT_EQ(bgx[1]->pf, nullptr);
		EXPECT_EQ(qs(0, 1), nullptr);
		EXPECT_EQ(model->port_reg(1, 0, 0) & 0x6000, 0u) << "data path of a removed port left on";
		// The BGX stayed bound all along, so the returning NIC function has to find it and set its
		// ports up anew.
		ASSERT_EQ(probe_pf(), 0);
		EXPECT_NE(dev(1, 1), nullptr) << "ports come back with the NIC function";
		remove_bgx(1);
		remove_pf();
		model.reset();
	}
}

TEST_F(thunder_bench, bgx_of_another_node_or_a_taken_index_is_not_paired) {
	make({ { 0, 1, 1, false } });
	ASSERT_EQ(probe_pf(), 0);
	pf->node = 1;	// as if the NIC function sat on another node
	// A BGX without a NIC function of its own node is no error: the probe succeeds and the BGX
	// waits unpaired.
	ASSERT_EQ(probe_bgx(0), 0);
	EXPECT_EQ(bgx[0]->pf, nullptr);
	pf->node = 0;
	remove_bgx(0);

	ASSERT_EQ(probe_bgx(0), 0);
	ASSERT_NE(dev(0), nullptr);
	// A second function claiming BGX index 0.
	nimb::pci_device twin{};
	// The twin has the same bus address, hence the same window and index. Its probe must fail
	// without disturbing the holder of the index. It is not entered in bgx[], so the bench does
	// not try to remove it.
	EXPECT_EQ(load(&twin, thunder_model::bgx_busdevfn(0), nimb::thunder_bgx_probe), err(nimb::POSIX_EBUSY, 1));
	EXPECT_EQ(pf->bgx[0], bgx[0]);
	EXPECT_NE(dev(0), nullptr);
}

TEST_F(thunder_bench, port_type_and_count_decide_the_ports_and_their_lanes) {
	struct row {
		uint64_t type, count_reg;
		unsigned int ports;
		std::vector<uint64_t> configs;	// per port, after set-up
		// Sixteen bits for each port in use: one port gives 0xffff, two give 0xffffffff. Four fill
		// the whole register, a case that a plain 1 << 64 could not produce, as a shift by the
		// full width is undefined.
		uint64_t lane_mask;
	} rows[] = {
		{ 2, 4, 2, { 0xe204, 0xe20e }, 0xffffffff },	// RXAUI: 4 stands for its two
		{ 3, 4, 4, { 0xe300, 0xe300, 0xe300, 0xe300 }, ~uint64_t{0} },
		{ 1, 1, 1, { 0xe1e4 }, 0xffff },
		{ 4, 7, 1, { 0xe4e4 }, 0xffff },	// beyond the four port records
		{ 3, 2, 2, { 0xe300, 0xe300 }, 0xffffffff },
	};
	for (const row& r : rows) {
		SCOPED_TRACE(r.type * 10 + r.count_reg);
		make({ { 0, r.type, r.count_reg, false } });
		ASSERT_EQ(probe_bgx(), 0);
		EXPECT_EQ(bgx[0]->count, r.ports);
		EXPECT_EQ(model->bgx[0]->peek(0x468), r.ports);
		EXPECT_EQ(model->bgx[0]->peek(0x1000), r.ports);
		EXPECT_EQ(model->bgx[0]->peek(0x450), r.lane_mask);
		EXPECT_EQ(model->bgx[0]->peek(0x8) & 0x40, 0x40u);
		// Read before the NIC function arrives, since setting up a port rewrites this register.
		// The value is 0xe000, the type from bit 8 and the port's lanes byte: type 2 with lanes
		// 0x0e gives 0xe20e.
		for (unsigned int i = 0; i < r.ports; i++)
			EXPECT_EQ(model->port_reg(0, i, 0), r.configs[i]) << i;
		ASSERT_EQ(probe_pf(), 0);
		for (unsigned int i = 0; i < 4; i++)
			EXPECT_EQ(dev(i) != nullptr, i < r.ports) << i;
		remove_bgx(0);
		remove_pf();
		model.reset();
	}
}

TEST_F(thunder_bench, unsupported_types_and_a_missing_window_fail_the_probe) {
	// Type 0 is in the table but has no ports; 5 and 7 lie past its five entries and must be
	// refused before they are used as an index.
	for (uint64_t type : { 0, 5, 7 }) {
		make({ { 0, type, 1, false } });
		EXPECT_EQ(probe_bgx(), err(nimb::POSIX_ENOTTY, 1)) << type;
		model.reset();
	}
	// No Enhanced Allocation: no window.
	nimb::host_pci_add(thunder_model::pf_busdevfn(), 0x177d, 0xa01e, 0x020000, 0);
	EXPECT_EQ(probe_pf(), err(nimb::POSIX_ENODEV, 1));
	nimb::host_pci_reset();
	nimb::host_pci_add(thunder_model::bgx_busdevfn(0), 0x177d, 0xa026, 0x020000, 0);
	EXPECT_EQ(probe_bgx(), err(nimb::POSIX_ENODEV, 2));
}

TEST_F(thunder_bench, nic_function_and_port_set_up_write_their_registers) {
	make({ { 0, 3, 1, true } });
	ASSERT_EQ(probe_pf(), 0);
	using w = std::vector<std::pair<uint64_t, uint64_t>>;
	// The whole list since the model was made, so an additional, missing or reordered write fails
	// as well as a wrong value.
	EXPECT_EQ(model->pf->writes, (w{ { 0x000, 1 }, { 0x080, 0x43 }, { 0x200, 8 }, { 0x208, 0x8000000000000008 },
					 { 0x300, 9 }, { 0x308, 0x8000000000000009 }, { 0x600, 0x2ffff0000 } }));
	uint64_t before = nimb::timer_ticks();
	ASSERT_EQ(probe_bgx(), 0);
	// The BGX probe has to wait at least 10 ms, here converted to timer ticks.
	EXPECT_GE(nimb::timer_ticks() - before, 10 * nimb::TICKS_PER_SEC / 1000);
	w port;
	for (const auto& [offset, value] : model->bgx[0]->writes) {
		// Port 0 has its registers from 0x10000 up to the next port at 0x100000; lower offsets
		// belong to the BGX as a whole. Writes to 0x10008, the register that shows the link, are
		// left out of the comparison.
		if (offset >= 0x10000 && offset < 0x100000 && offset != 0x10008)
			port.emplace_back(offset, value);
	}
	EXPECT_EQ(port, (w{ { 0x10000, 0x8000 }, { 0x10000, 0x800 }, { 0x10078, 0 }, { 0x10088, 0 }, { 0x10090, 0 },
				   { 0x10068, 2 }, { 0x100a0, 0 }, { 0x100c8, 0 }, { 0x10000, 0 } }));
	EXPECT_EQ(model->port_reg(0, 0, 0xe8), 3u);
	// The queue set is reset through the NIC function's view.
	EXPECT_EQ(model->pf->peek(0x20000000 + 0x10000), 0u);
}

TEST_F(thunder_bench, open_programs_the_nic_function_and_the_queue_set) {
	make({ { 1, 2, 2, false } });
	ASSERT_EQ(probe_pf(), 0);
	ASSERT_EQ(probe_bgx(1), 0);
	nimb::net_device* netdev = dev(1, 1);	// queue set 5
	// Drops what the probes wrote, so that both lists hold the open alone.
	model->pf->writes.clear();
	model->vf->writes.clear();
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	using w = std::vector<std::pair<uint64_t, uint64_t>>;
	const uint64_t view = 0x20000000 + (5ull << 21);
	// Set 5 shows in the offsets as well as the values: registers 8 bytes apart are at 5 * 8 =
	// 0x28, those 0x40 apart at 0x140 and those 0x100 apart at 0x500. The view's register 0x10000
	// is written last, after the queues have been configured.
	EXPECT_EQ(model->pf->writes,
		(w{ { 0x210028, 0x05000005 }, { 0x220028, 40 }, { 0x240028, 0x63c }, { 0x240128, netdev->max_pkt_len + 4 },
			{ 0x244028, 0xc07fe }, { 0x400480, 1 }, { 0x420480, 5ull << 48 }, { 0x480480, 5 | 1ull << 63 },
			{ 0x500140, 0x905 }, { 0x600500, 0x905 }, { 0x620500, 0x10 }, { 0x801400, 5ull << 27 | 0x905 },
			{ view + 0x10c00, 40 }, { view + 0x10c08, 0x280 },
			{ view + 0x10400, 5ull << 19 | 5ull << 9 | 10 | 0x4000000 }, { view + 0x10500, 5 | 3ull << 62 },
			{ view + 0x10000, 0x80000005 } }));
	const uint64_t own = 5 * thunder_model::VF_STRIDE;
	w queue_writes;
	for (const auto& [offset, value] : model->vf->writes) {
		uint64_t r = offset - own;
		// Ring bases are device addresses: only that they were written.
		queue_writes.emplace_back(r, r == 0x10420 || r == 0x10820 || r == 0x10c20 ? value != 0 : value);
	}
	// Each ring is reset, given its base and then set running, in that order: 1 << 41, base, 0x407
	// << 32 (which has bit 42, running) for completions. The receive queue starts once the
	// completion and buffer rings run, and the 32 buffers are posted at the very end.
	EXPECT_EQ(queue_writes, (w{ { 0x10400, 1ull << 41 }, { 0x10420, 1 }, { 0x10400, 0x407ull << 32 },
					{ 0x10800, 0x20000 }, { 0x10820, 1 }, { 0x10800, 0x80000 }, { 0x10c00, 1ull << 43 },
					{ 0x10c20, 1 }, { 0x10c00, 0x10000000000c }, { 0x10600, 2 }, { 0x10c38, 32 } }));
}

// Gives the address as an eight-byte big-endian field: two zero bytes, then the six of the
// address. It is built in memory rather than by shifts, so the layout is the same on a host of
// either byte order.
uint64_t be_field(const uint8_t (&mac)[6]) {
	uint64_t v = 0;
	auto* b = reinterpret_cast<uint8_t*>(&v);
	std::memcpy(b + 2, mac, 6);
	return v;
}

TEST_F(thunder_bench, station_addresses_come_from_the_board_configuration_else_are_random) {
	// Static because the hook is a plain function pointer and its lambda can capture nothing; set
	// to zero apart from its definition so that a repeated run counts afresh.
	static unsigned int asked;
	asked = 0;
	nimb::host_thunder_config = [](unsigned int node, unsigned int b, unsigned int port, uint64_t* value) {
		asked++;
		// Ports 0 and 1 get addresses ending in 1 and 2; port 2 gets an error and port 3 a zero.
		// Both of the latter must fall back to a random address. A query with the wrong node or
		// BGX index would turn all four random and fail the comparison below.
		if (node != 3 || b != 1 || port == 2)
			return nimb::make_error(nimb::POSIX_EIO, nimb::FILENO_host_thunder);
		// Port 3: an answer of zero, as good as none.
		const uint8_t mac[6] = { 0x02, 0x1f, 0xb7, 0x00, 0x10, static_cast<uint8_t>(port == 3 ? 0 : port + 1) };
		*value = port == 3 ? 0 : be_field(mac);
		return 0;
	};
	make({ { 1, 3, 4, false } }, 3);
	ASSERT_EQ(probe_pf(), 0);
	ASSERT_EQ(probe_bgx(1), 0);
	EXPECT_EQ(asked, 4u);
	for (unsigned int i : { 0u, 1u }) {
		const uint8_t want[6] = { 0x02, 0x1f, 0xb7, 0x00, 0x10, static_cast<uint8_t>(i + 1) };
		EXPECT_EQ(std::memcmp(dev(i, 1)->hw_addr, want, 6), 0) << i;
	}
	for (unsigned int i : { 2u, 3u }) {
		const uint8_t* mac = dev(i, 1)->hw_addr;
		EXPECT_EQ(mac[0] & 0x03, 0x02) << "random, locally administered, unicast: " << i;
		EXPECT_NE(std::memcmp(mac, dev(i == 2 ? 3 : 2, 1)->hw_addr, 6), 0);
	}

	// No board configuration at all.
	remove_bgx(1);
	nimb::host_thunder_config = nullptr;
	// Only the BGX is probed again: addresses are fetched when its ports are set up, so the NIC
	// function can stay.
	ASSERT_EQ(probe_bgx(1), 0);
	for (unsigned int i = 0; i < 4; i++)
		EXPECT_EQ(dev(i, 1)->hw_addr[0] & 0x03, 0x02) << i;
	EXPECT_NE(std::memcmp(dev(0, 1)->hw_addr, dev(1, 1)->hw_addr, 6), 0);
}

TEST_F(thunder_bench, frames_pass_both_ways_across_ring_wraps_and_a_reopen) {
	probe_both();
	nimb::net_device* netdev = dev(1);
	for (int round = 0; round < 2; round++) {
		ASSERT_EQ(nimb::net_device_open(netdev), 0);
		EXPECT_TRUE(nimb::netdev_link_ok(netdev));
		// Still 32 in the second round, because the reset on opening clears the model's count;
		// without it the old buffers would be added in.
		EXPECT_EQ(model->qs[1].rbdr_posted, RX_SLOTS);
		std::vector<bytes> frames;
		// 300 frames take the 256 completion entries past their end once and the 32 receive slots
		// round nine times.
		for (unsigned int i = 0; i < 300; i++)
			frames.push_back(frame(1, 60 + (i * 37) % 1400, static_cast<uint8_t>(i)));
		// Padding in front of the frame, as the completion says.
		EXPECT_TRUE(feed(1, frames, static_cast<unsigned int>(round * 6)) == frames);
		// One entry a frame, so 600 frames wrap the 512-entry send ring. The poll after each frees
		// its slot; without it the queue would be full after 32.
		for (unsigned int i = 0; i < 600; i++) {
			bytes f = frame(1, 14 + (i * 53) % 1500, static_cast<uint8_t>(i));
			ASSERT_EQ(hw_test::send_frame(netdev, f), 0) << i;
			nimb::net_device_poll(netdev);
			ASSERT_EQ(model->qs[1].sent.size(), i + 1);
			// The wire shows short frames filled with zeros to 60 bytes, while the buffer handed
			// to the driver kept its own length.
			f.resize(std::max<size_t>(f.size(), 60));
			ASSERT_EQ(model->qs[1].sent.back(), f) << i;
		}
		EXPECT_TRUE(list_empty(&netdev->tx_queue));
		// The statistics outlive a close, so the second round ends at 1200.
		EXPECT_EQ(netdev->tx_stats.good, 600u * (round + 1));
		model->qs[1].sent.clear();
		nimb::net_device_close(netdev);
		EXPECT_FALSE(qs(1)->stuck);
	}
}

TEST_F(thunder_bench, short_frame_is_padded_by_the_header_only) {
	probe_both();
	ASSERT_EQ(nimb::net_device_open(dev(0)), 0);
	ASSERT_EQ(hw_test::send_frame(dev(0), frame(0, 20, 1)), 0);
	const bytes& e = model->qs[0].sq_entries.at(0);
	// The first 16 bytes of the entry give the length on the wire, 60, and the second 16 the
	// length in memory, 20. The device fills in the difference, so the driver need not touch or
	// extend the buffer.
	EXPECT_EQ(e[0] | e[1] << 8 | e[2] << 16 | e[3] << 24, 60);
	EXPECT_EQ(e[16] | e[17] << 8, 20);
	EXPECT_EQ(e[6], 0x01);
	EXPECT_EQ(e[7], 0x14);
	EXPECT_EQ(e[23], 0x40);
	nimb::net_device_poll(dev(0));
}

TEST_F(thunder_bench, send_queue_takes_thirty_two_and_completes_errors_with_eio) {
	probe_both();
	nimb::net_device* netdev = dev(0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// The frames leave but no completion is written, so each keeps its slot until
	// complete_sends().
	model->qs[0].hold_sends = true;
	for (int i = 0; i < 32; i++)
		ASSERT_EQ(hw_test::send_filled(netdev, 100, static_cast<uint8_t>(i)), 0) << i;
	EXPECT_EQ(hw_test::send_filled(netdev, 100, 0xee), err(nimb::POSIX_ENOBUFS));
	model->qs[0].send_error = 0x21;
	model->complete_sends(0);
	nimb::net_device_poll(netdev);
	EXPECT_TRUE(list_empty(&netdev->tx_queue));
	EXPECT_EQ(hw_test::error_count(netdev->tx_stats, err(nimb::POSIX_EIO, 2)), 32u);
	// Sends are still held, so this frame is outstanding when the bench is taken down and removal
	// must deal with it.
	EXPECT_EQ(hw_test::send_filled(netdev, 100, 0xef), 0) << "room again once completed";
}

// Completions the driver must not trust: each is dropped and counted, and
// every buffer is completed once (the heap check of the fixture).
TEST_F(thunder_bench, hostile_completions_are_dropped_and_counted) {
	probe_both();
	nimb::net_device* netdev = dev(0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	nimb::thunder_queue_set* q = qs(0);
	// Builds a 16-byte receive completion: error code in byte 0, type 0x20 in byte 7, padding in
	// the top three bits of byte 9 (7 becomes 0xe0), length in bytes 14 and 15, low byte first.
	auto rx = [](uint16_t length, uint8_t padding, uint8_t error = 0) {
		return std::vector<uint8_t>{ error, 0, 0, 0, 0, 0, 0, 0x20, 0, static_cast<uint8_t>(padding << 5), 0, 0, 0,
			0, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8) };
	};
	struct row {
		const char* what;
		std::vector<std::vector<uint8_t>> entries;
		uint32_t nimb::thunder_queue_set::*counter;
		uint32_t counted;
		int rc;
		uint32_t failed;
	} rows[] = {
		{ "length beyond the buffer", { rx(1537, 0) }, &nimb::thunder_queue_set::bad_length, 1,
			err(nimb::POSIX_EINVAL, 1), 1 },
		{ "padding pushes the frame past the buffer", { rx(1530, 7) }, &nimb::thunder_queue_set::bad_length, 1,
			err(nimb::POSIX_EINVAL, 1), 1 },
		{ "no room for a header", { rx(13, 0) }, &nimb::thunder_queue_set::bad_length, 1,
			err(nimb::POSIX_EINVAL, 1), 1 },
		{ "error code", { rx(64, 0, 0x44) }, &nimb::thunder_queue_set::bad_length, 0, err(nimb::POSIX_EIO, 1), 1 },
		{ "send completion with nothing sent", { { 0, 0, 0, 0, 0, 0, 0, 0x80 } },
			&nimb::thunder_queue_set::bad_send, 1, 0, 0 },
		{ "unknown type", { { 0, 0, 0, 0, 0, 0, 0, 0x41 } }, &nimb::thunder_queue_set::bad_send, 0, 0, 0 },
	};
	for (const row& r : rows) {
		SCOPED_TRACE(r.what);
		uint32_t counter = q->*r.counter;
		// Several rows share one error number, so each is judged by how far the count moved.
		uint32_t before = r.rc ? hw_test::error_count(netdev->rx_stats, r.rc) : 0;
		for (const auto& e : r.entries)
			model->write_completion(0, e);
		nimb::net_device_poll(netdev);
		EXPECT_EQ(q->*r.counter - counter, r.counted);
		if (r.rc)
			EXPECT_EQ(hw_test::error_count(netdev->rx_stats, r.rc) - before, r.failed);
		EXPECT_EQ(model->qs[0].pending, 0u) << "entries not acknowledged";
		EXPECT_EQ(hw_test::drop_received(netdev), 0u);
		// Both indexes run on without being wrapped to the ring, and the unsigned difference stays
		// right even when they overflow.
		EXPECT_EQ(q->rbdr_write - q->rbdr_read, RX_SLOTS) << "buffers not refilled";
	}

	// More receive completions than buffers posted.
	for (unsigned int i = 0; i < RX_SLOTS + 3; i++)
		model->write_completion(0, rx(64, 0));
	nimb::net_device_poll(netdev);
	// 35 completions for 32 posted buffers: the last three have no buffer to go with and must not
	// reach a slot already emptied.
	EXPECT_EQ(q->bad_receive, 3u);
	EXPECT_EQ(hw_test::drop_received(netdev), RX_SLOTS);

	// A pending count beyond the ring: one lap is read, no more.
	uint32_t cq_read = q->cq_read;
	// Claims 65535 entries where the ring has 256. The entries read are leftovers of earlier laps,
	// so whatever they pass up is simply dropped afterwards.
	model->pending_shown = 0xffff;
	nimb::net_device_poll(netdev);
	model->pending_shown = -1;
	EXPECT_EQ(q->bad_pending, 1u);
	EXPECT_EQ(q->cq_read - cq_read, CQ_ENTRIES);
	hw_test::drop_received(netdev);

	// The device and the driver no longer agree where the rings stand: a
	// reopen starts both afresh.
	nimb::net_device_close(netdev);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	bytes f = frame(0, 100, 9);
	ASSERT_TRUE(model->receive(0, f));
	nimb::net_device_poll(netdev);
	EXPECT_TRUE(hw_test::take_received(netdev) == std::vector<bytes>{ f });
}

// A queue that does not stop keeps what it may write to: the receive
// buffers stay (the stuck queue still fills them), opens answer EBUSY
// until a stop succeeds, and removal keeps the rings for good.
TEST_F(thunder_bench, queue_that_will_not_stop_keeps_its_memory) {
	// 0 stops the receive queue from stopping, 1 the send queue and 2 the completion queue.
	for (int which = 0; which < 3; which++) {
		SCOPED_TRACE(which);
		probe_both();
		nimb::net_device* netdev = dev(2);
		ASSERT_EQ(nimb::net_device_open(netdev), 0);
		auto& m = model->qs[2];
		(which == 0 ? m.rq_stuck : which == 1 ? m.sq_stuck : m.cq_stuck) = true;
		uint64_t before = nimb::timer_ticks();
		nimb::net_device_close(netdev);
		EXPECT_GE(nimb::timer_ticks() - before, 100 * nimb::TICKS_PER_SEC / 1000) << "100 polls 1 ms apart";
		EXPECT_TRUE(qs(2)->stuck);
		if (which == 0) {
			EXPECT_TRUE(qs(2)->rx_held);
			// Had the driver freed its buffers, this write would reach unmapped memory and show in
			// dma_faults.
			EXPECT_TRUE(model->receive(2, frame(2, 80, 1))) << "the stuck queue still writes";
		}
		EXPECT_EQ(nimb::net_device_open(netdev), err(nimb::POSIX_EBUSY));
		m.rq_stuck = m.sq_stuck = m.cq_stuck = false;
		// An open tries the stop again before it does anything else with the rings, so it works as
		// soon as the queue gives way.
		ASSERT_EQ(nimb::net_device_open(netdev), 0) << "the stop succeeds at last";
		EXPECT_FALSE(qs(2)->stuck);
		bytes f = frame(2, 200, 3);
		ASSERT_TRUE(model->receive(2, f));
		nimb::net_device_poll(netdev);
		EXPECT_TRUE(hw_test::take_received(netdev) == std::vector<bytes>{ f });
		nimb::net_device_close(netdev);
		remove_bgx(0);
		remove_pf();
		// Checked here because the model is dropped on each pass, and TearDown would find none to
		// ask.
		EXPECT_EQ(model->dma_faults, 0u);
		model.reset();
	}
}

TEST_F(thunder_bench, removal_with_a_stuck_queue_keeps_the_rings) {
	probe_both();
	ASSERT_EQ(nimb::net_device_open(dev(0)), 0);
	model->qs[0].rq_stuck = true;
	nimb::net_device_close(dev(0));
	nimb::thunder_queue_set* q = qs(0);
	// Everything needed later is copied before the removal, after which the queue set and the
	// port's device can no longer be used. That goes for the frame as well, whose address is read
	// from the device.
	void* rings[] = { q->sq, q->rbdr, q->cq };
	nimb::dma_mapping maps[] = { q->sq_map, q->rbdr_map, q->cq_map };
	nimb::io_buffer* held[RX_SLOTS];
	std::memcpy(held, q->rx, sizeof(held));
	bytes f = frame(0, 80, 1);
	remove_bgx(0);
	EXPECT_TRUE(model->receive(0, f)) << "still writing into what it was given";
	EXPECT_EQ(model->dma_faults, 0u);
	// Give back what the stuck queue kept, for the fixture's checks.
	dma_buffer_free(&maps[0], rings[0], 16 * 1024);
	// The sizes must match the rings as allocated: 8192 buffer entries of 8 bytes are 64 KiB, 256
	// completions of 512 bytes are 128 KiB.
	dma_buffer_free(&maps[1], rings[1], 64 * 1024);
	dma_buffer_free(&maps[2], rings[2], 128 * 1024);
	for (nimb::io_buffer* iobuf : held)
		nimb::io_buffer_free_rx(iobuf);
}

TEST_F(thunder_bench, link_follows_the_port_event_register) {
	probe_both();
	nimb::net_device* netdev = dev(3);
	// Set directly rather than by set_link(), so no event is raised and the open has to read the
	// link state itself.
	model->qs[3].link = false;
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	EXPECT_FALSE(nimb::netdev_link_ok(netdev));
	model->set_link(3, true);
	nimb::net_device_poll(netdev);
	EXPECT_TRUE(nimb::netdev_link_ok(netdev));
	EXPECT_EQ(model->port_reg(0, 3, 0x10220), 1u) << "the event is written back";
	// The model stores what is written and does not clear the event on its own, so it is cleared
	// by hand and the next set_link() raises a new one.
	model->bgx[0]->poke((3ull << 20) + 0x10220, 0);
	model->set_link(3, false);
	nimb::net_device_poll(netdev);
	EXPECT_FALSE(nimb::netdev_link_ok(netdev));
	EXPECT_TRUE(nimb::netdev_link_ok(dev(2))) << "other ports keep their link";
}

TEST_F(thunder_bench, port_that_cannot_be_set_up_unwinds_the_others) {
	// Two ports, but only the first queue-set window on the bus.
	make({ { 0, 2, 2, false } }, 0, thunder_model::VF_STRIDE, 1);
	ASSERT_EQ(probe_bgx(), 0);
	// The BGX is already waiting, so the NIC function's probe sets up the ports. Port 0 succeeds,
	// port 1 finds no window, and the probe has to take port 0 down again before it fails.
	EXPECT_EQ(probe_pf(), err(nimb::POSIX_ENOMEM, 3));
	EXPECT_EQ(bgx[0]->pf, nullptr);
	EXPECT_EQ(qs(0), nullptr);
	EXPECT_EQ(model->pf->peek(0), 0u) << "the NIC function is switched off again";
	// The list head points to itself: no network device is left registered.
	EXPECT_EQ(nimb::net_devices_list()->next, nimb::net_devices_list());
	// A stride below the window's size is refused as well.
	remove_bgx(0);
	model.reset();
	make({ { 0, 1, 1, false } }, 0, thunder_model::VF_STRIDE / 2);
	ASSERT_EQ(probe_pf(), 0);
	// Here the failure comes from the BGX's probe, as the NIC function had no ports to set up on
	// its own. The slot in pf->bgx must be emptied again, or it would point to a freed BGX.
	EXPECT_EQ(probe_bgx(), err(nimb::POSIX_ENOMEM, 3));
	EXPECT_EQ(pf->bgx[0], nullptr);
}

} // namespace
