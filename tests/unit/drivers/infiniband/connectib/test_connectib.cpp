// The Connect-IB family driver on its adapter model: the id table, the
// command sequence of probe, open and close in the documented order, the
// unwinding of a failure at each bring-up step, the firmware page
// exchange and its bounds, the NODNIC hand-off, the send and receive
// descriptors, completions and events, and the NODNIC callbacks.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/errno.h"
#include "core/iobuf.h"
#include "core/timer.h"
#include "drivers/infiniband/connectib/connectib.h"
#include "drivers/infiniband/connectib/connectib_model.h"
#include "drivers/infiniband/nodnic/nodnic_model.h"
#include "harness/hw_fixture.h"
#include "harness/model_wrong.h"
#include "net/byteorder.h"
#include "net/netdevice.h"

namespace {

using hw_test::bytes;
using hw_test::connectib_model;
using strings = std::vector<std::string>;

// Runs the driver's entry points against a connectib_model and compares the model's command trace,
// held pages, descriptors and consumer index with expected values. connectib_bench owns the model
// and the PCI record and undoes in TearDown what `opened` and `probed` say was done.
// connectib_queues builds on it with an open port, one completion queue and one UD queue pair, and
// its completion callbacks report through the global `current`. The driver must be closed and
// removed before the model it talks to is destroyed. BUSDEVFN ties model and PCI record to the
// same function.
constexpr uint32_t BUSDEVFN = 0x0b00;

// Bring-up with the model's default requests (3 boot pages, 70 init pages,
// one port), and the bring-down that takes all 73 pages back.
const strings BRING_UP = { "0104", "0107/1", "0108/1 n=3", "0100/1", "0109", "0107/2", "0108/1 n=62", "0108/1 n=8",
	"0102", "0802", "0301", "0800", "0200" };
// Kept apart from BRING_UP because a port-change event sends these three commands alone.
const strings PORT_QUERY = { "0762", "0764", "0765" };
// The pages come back in other portions than they went out: 3 + 62 + 8 = 73 given, 62 + 11 = 73
// taken, with the boot pages inside the last round.
const strings BRING_DOWN = { "0202", "0801", "0302", "0803", "0103", "0107/3", "0108/2 n=62", "0108/2 n=11", "0105" };

strings operator+(strings a, const strings& b) {
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

// A case that only probes leaves `opened` false, and a failed probe leaves both flags false, so
// TearDown makes no call for a step that did not succeed.
class connectib_bench : public hw_test::hw_fixture {
protected:
	void TearDown() override {
		if (opened)
			nimb::ib_port_close(ibdev());
		if (probed)
			nimb::connectib_remove(&pci);
		// The model is null when a case reset it in a loop or used a nodnic_model of its own. Such
		// cases call report_wrong themselves if they want that check.
		if (model) {
			hw_test::report_wrong(model.get());
			EXPECT_EQ(model->dma_faults, 0u) << "the adapter reached memory it did not own";
			EXPECT_TRUE(model->held.empty()) << "pages left with the firmware";
		}
		model.reset();
		// The token counter is global to the driver, not part of a device record, so without this
		// reset it would run on into the next case.
		nimb::connectib_command_token = 0;
		hw_fixture::TearDown();
	}
	// The new model is constructed before the assignment destroys the old one. Loops that need
	// several therefore reset `model` first, so that two never exist at the same BAR and function.
	// The returned reference dies with the model.
	connectib_model& make(uint16_t device = 0x1011) {
		model = std::make_unique<connectib_model>(device, BUSDEVFN);
		return *model;
	}
	int probe() {
		pci = nimb::pci_device{};
		pci.busdevfn = BUSDEVFN;
		EXPECT_EQ(nimb::pci_device_load(&pci), 0);
		int rc = nimb::connectib_probe(&pci);
		// Set only on success, since a failed probe has already unwound itself and must not be
		// followed by a remove.
		probed = rc == 0;
		return rc;
	}
	// A record of the test's on the model's function, its segment mapped.
	void own_record(nimb::connectib_device& cib) {
		// Lets a case call connectib_bring_up directly and see its return code, which probe turns
		// into -1. The caller must unmap `iseg`. A failed ASSERT here leaves only this helper, not
		// the case.
		pci = nimb::pci_device{};
		pci.busdevfn = BUSDEVFN;
		ASSERT_EQ(nimb::pci_device_load(&pci), 0);
		cib.pci = &pci;
		cib.iseg = static_cast<uint8_t*>(nimb::pci_platform_ioremap(&pci, connectib_model::BAR, 1 << 20));
	}
	// Valid only after a successful probe of a Connect-IB model; after a NODNIC hand-off the same
	// driver data points to a tarnwick_nodnic instead.
	nimb::connectib_device* record() { return static_cast<nimb::connectib_device*>(nimb::pci_get_drvdata(&pci)); }
	nimb::ib_port* ibdev() { return record()->ports[0].ibdev; }
	void open() {
		ASSERT_EQ(probe(), 0);
		ASSERT_EQ(nimb::ib_port_open(ibdev()), 0);
		opened = true;
	}

	std::unique_ptr<connectib_model> model;
	nimb::pci_device pci{};
	bool probed = false, opened = false;
};

TEST(connectib_ids, the_driver_lists_the_eleven_adapters) {
	hw_test::expect_pci_ids(nimb::connectib_probe,
		{ { 0x15b3, 0x1011, "ConnectIB", 0 }, { 0x15b3, 0x1013, "ConnectX-4", 0 }, { 0x15b3, 0x1015, "ConnectX-4Lx", 0 },
			{ 0x15b3, 0x1017, "ConnectX-5", 0 }, { 0x15b3, 0x1019, "ConnectX-5EX", 0 },
			{ 0x15b3, 0x101b, "ConnectX-6", 0 }, { 0x15b3, 0x101d, "ConnectX-6DX", 0 },
			{ 0x15b3, 0x101f, "ConnectX-6Lx", 0 }, { 0x15b3, 0x1021, "ConnectX-7", 0 },
			{ 0x15b3, 0xa2d2, "BlueField", 0 }, { 0x15b3, 0xa2d6, "BlueField-2", 0 } });
}

// ---- bring-up and bring-down

TEST_F(connectib_bench, probe_brings_the_adapter_up_reads_the_port_and_brings_it_down) {
	make();
	ASSERT_EQ(probe(), 0);
	// Probe runs a whole cycle and leaves the adapter down, so the LID, GID and port state checked
	// below are values the driver kept from the query in between.
	EXPECT_EQ(model->trace, BRING_UP + PORT_QUERY + BRING_DOWN);
	// Port speed through the gateway, for port 1, around the bring-up.
	EXPECT_FALSE(model->gateway.speed_written.empty());
	EXPECT_EQ(record()->utils, nullptr);
	EXPECT_FALSE(model->enabled);
	EXPECT_EQ(ibdev()->lid, 2);
	EXPECT_EQ(ibdev()->sm_lid, 1);
	EXPECT_EQ(ibdev()->port_state, 4);
	EXPECT_EQ(0, std::memcmp(ibdev()->gid, model->gid, 16));
	EXPECT_EQ(0, std::memcmp(ibdev()->node_guid, model->node_guid, 8));
	EXPECT_EQ(model->eq_ci_writes, 1u);
}

TEST_F(connectib_bench, open_reuses_the_page_areas_and_close_takes_every_page_back) {
	make();
	ASSERT_EQ(probe(), 0);
	// Remembered to show that the next bring-up lends the same memory again instead of allocating
	// new areas.
	uint8_t* boot = record()->boot_pages.pages;
	uint8_t* init = record()->init_pages.pages;
	EXPECT_EQ(record()->boot_pages.count, 3u);
	EXPECT_EQ(record()->init_pages.count, 70u);
	// Drops the cycle that probe recorded, so the comparison sees the open alone.
	model->trace.clear();
	// Called below the core, so `opened` stays false and this case has to close the adapter
	// itself.
	ASSERT_EQ(nimb::connectib_open(ibdev()), 0);
	EXPECT_EQ(model->trace, BRING_UP + PORT_QUERY);
	EXPECT_EQ(record()->boot_pages.pages, boot);
	EXPECT_EQ(record()->init_pages.pages, init);
	EXPECT_EQ(model->held.size(), 73u);
	// A second bring-up while up does nothing.
	EXPECT_EQ(nimb::connectib_bring_up(record()), 0);
	model->trace.clear();
	nimb::connectib_close(ibdev());
	EXPECT_EQ(model->trace, BRING_DOWN);
	EXPECT_TRUE(model->held.empty());
	EXPECT_EQ(record()->flags & 1, 0u);
}

// Opcode and op_mod form the key into the model's `fail` map and also select the line of BRING_UP
// at which the sequence stops.
struct unwind_case {
	uint16_t opcode, op_mod;
	strings after;	// the commands after the failing one
};

TEST_F(connectib_bench, a_failure_at_each_step_undoes_the_steps_before_in_reverse) {
	// Once the init pages are lent, 62 + 11 = 73 takes the 3 boot pages back too. The closing
	// 0107/1 then finds nothing left, which is why no 0108/2 follows it.
	const strings take_init = { "0107/2", "0108/2 n=62", "0108/2 n=11", "0107/1" };
	// For failures before the init pages are lent: only the 3 boot pages are out, and one round
	// returns them.
	const strings take_boot = { "0107/1", "0108/2 n=3" };
	const unwind_case cases[] = {
		{ 0x104, 0, {} },
		{ 0x107, 1, { "0105" } },
		{ 0x100, 1, take_boot + strings{ "0105" } },
		{ 0x109, 0, take_boot + strings{ "0105" } },
		{ 0x107, 2, take_boot + strings{ "0105" } },
		{ 0x102, 0, take_init + strings{ "0105" } },
		{ 0x802, 0, strings{ "0103" } + take_init + strings{ "0105" } },
		{ 0x301, 0, strings{ "0803", "0103" } + take_init + strings{ "0105" } },
		{ 0x800, 0, strings{ "0302", "0803", "0103" } + take_init + strings{ "0105" } },
		{ 0x200, 0, strings{ "0801", "0302", "0803", "0103" } + take_init + strings{ "0105" } },
	};
	for (const auto& c : cases) {
		char name[16];
		// Builds the opcode as the trace spells it: 0x107 with op_mod 1 gives "0107/1", 0x104 with
		// 0 gives "0104". In the second form the surplus argument is ignored.
		std::snprintf(name, sizeof(name), c.op_mod ? "%04x/%u" : "%04x", c.opcode, c.op_mod);
		SCOPED_TRACE(name);
		make().fail[{ c.opcode, c.op_mod }] = 0x05;
		EXPECT_EQ(probe(), -1);
		strings want;
		// Copies BRING_UP up to and including the failing command, because the model traces a
		// command even when it answers with an error status. For 0x109 that is five lines,
		// followed by the unwinding.
		for (const auto& line : BRING_UP) {
			want.push_back(line);
			if (line == name)
				break;
		}
		EXPECT_EQ(model->trace, want + c.after);
		EXPECT_FALSE(model->enabled || model->initialised || model->uar_allocated || model->eq_created ||
			     model->pd_allocated || model->mkey_created);
		EXPECT_TRUE(model->held.empty());
		// Needed inside the loop, since the model is gone by the time TearDown would report.
		hw_test::report_wrong(model.get());
		model.reset();
		nimb::host_io_reset();
		nimb::host_pci_reset();
	}
}

TEST_F(connectib_bench, the_firmware_status_comes_back_as_a_positive_number) {
	make().fail[{ 0x104, 0 }] = 0x05;
	ASSERT_EQ(probe(), -1);
	// The same on a record of the test's, where the status is returned.
	nimb::connectib_device cib{};
	own_record(cib);
	// A firmware status stays positive, which keeps it apart from the driver's own negative error
	// codes.
	EXPECT_EQ(nimb::connectib_bring_up(&cib), 0x05);
	EXPECT_EQ(cib.cmdq, nullptr);
	nimb::pci_platform_iounmap(cib.iseg);
}

TEST_F(connectib_bench, a_command_never_handed_back_fails_with_ebusy_after_ten_seconds_and_leaves_no_busy_bit) {
	make().stuck_opcode = 0x104;
	nimb::connectib_device cib{};
	own_record(cib);
	uint64_t start = nimb::timer_ticks();
	int rc = nimb::connectib_bring_up(&cib);
	// Error returns are negative and hold the POSIX code in the top byte of their magnitude.
	// Negating and shifting right by 24 leaves just that code, whatever the lower bits contain.
	EXPECT_EQ(static_cast<uint32_t>(-rc) >> 24, nimb::POSIX_EBUSY);
	// 10000 ms converted to ticks, less one because the start may have been read partway through a
	// tick.
	EXPECT_GE(nimb::timer_ticks() - start, 10000u * nimb::TICKS_PER_SEC / 1000 - 1);
	EXPECT_EQ(cib.cmd_busy, 0u);
	nimb::pci_platform_iounmap(cib.iseg);
}

// ---- pages

TEST_F(connectib_bench, a_negative_page_count_still_gives_its_magnitude) {
	make().boot_request = -3;
	ASSERT_EQ(probe(), 0);
	// Entry 2 is the first hand-over of pages, after 0104 and 0107/1.
	EXPECT_EQ(model->trace[2], "0108/1 n=3");
}

TEST_F(connectib_bench, a_take_back_round_that_returns_no_pages_ends_the_loop) {
	make();
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::connectib_open(ibdev()), 0);
	// Set only after the open, so that the firmware really holds 73 pages when the close asks for
	// them.
	model->take_returns_none = true;
	model->trace.clear();
	nimb::connectib_close(ibdev());
	// One fruitless round of 62 ends the loop and the bring-down still goes on to 0105; retrying
	// until the count reached zero would never finish.
	EXPECT_EQ(model->trace, (strings{ "0202", "0801", "0302", "0803", "0103", "0107/3", "0108/2 n=62", "0105" }));
	EXPECT_EQ(record()->pages_given, 0u);
	// The firmware kept them: the bench lets them go with the model.
	model->held.clear();
	// Removes only the complaint this case provokes; any other entry in `wrong` still reaches
	// report_wrong in TearDown.
	model->wrong.erase(std::remove_if(model->wrong.begin(), model->wrong.end(),
				   [](const std::string& w) { return w.find("holding pages") != std::string::npos; }),
		model->wrong.end());
}

TEST_F(connectib_bench, a_later_request_larger_than_the_area_is_refused_and_open_still_returns_zero) {
	make();
	ASSERT_EQ(probe(), 0);
	// Probe sized the init area for 70 pages, so 71 cannot be lent from it. The trace below has no
	// 0108/1 after 0107/2, and only the 3 boot pages are taken back.
	model->init_request = 71;
	model->trace.clear();
	EXPECT_EQ(nimb::connectib_open(ibdev()), 0);
	EXPECT_EQ(model->trace, (strings{ "0104", "0107/1", "0108/1 n=3", "0100/1", "0109", "0107/2", "0107/1",
					"0108/2 n=3", "0105" }));
	// As the open returned zero, the return code does not tell that the adapter is down; the clear
	// bit 0 of `flags` does.
	EXPECT_EQ(record()->flags & 1, 0u);
	// Nothing is sent to a stopped adapter.
	EXPECT_NE(nimb::connectib_port_query(ibdev()), 0);
}

TEST_F(connectib_bench, a_capability_of_more_than_two_ports_is_refused_before_it_is_kept) {
	make().ports = 3;
	EXPECT_EQ(probe(), -1);
	// The refusal comes after the capability query 0100/1 and before 0109, so nothing is written
	// back to the adapter.
	EXPECT_EQ(model->trace, (strings{ "0104", "0107/1", "0108/1 n=3", "0100/1", "0107/1", "0108/2 n=3", "0105" }));
}

TEST_F(connectib_bench, a_command_queue_whose_second_slot_leaves_the_page_is_refused) {
	// The stride is a power of two: 5 gives 32 bytes, half the model's default of 64, and 12 gives
	// 4096, which puts slot 1 a full 4 KiB page after slot 0. Both are refused before any command
	// is sent, hence the empty trace.
	for (uint8_t stride : { 5, 12 }) {
		SCOPED_TRACE(stride);
		make().log_stride = stride;
		EXPECT_EQ(probe(), -1);
		EXPECT_TRUE(model->trace.empty());
		model.reset();
		nimb::host_io_reset();
		nimb::host_pci_reset();
	}
}

TEST_F(connectib_bench, a_uar_index_outside_bar_0_is_refused_and_unwound) {
	// With 4 KiB UAR pages, 0x2000 * 0x1000 = 0x2000000 is the first byte past the 32 MiB of the
	// BAR. The index is known only once 0802 has succeeded, so the unwinding starts with 0803.
	make().uar_index = 0x2000;	// BAR 0 is 32 MiB
	EXPECT_EQ(probe(), -1);
	ASSERT_GE(model->trace.size(), 7u);
	strings tail(model->trace.end() - 7, model->trace.end());
	EXPECT_EQ(tail, (strings{ "0803", "0103", "0107/2", "0108/2 n=62", "0108/2 n=11", "0107/1", "0105" }));
}

// ---- NODNIC hand-off

TEST_F(connectib_bench, a_function_offering_nodnic_becomes_an_ethernet_device_before_anything_else) {
	// This local model is destroyed when the case returns, before TearDown, so the remove and the
	// report have to happen here. The direct call to connectib_probe also leaves `probed` false,
	// which prevents a second remove.
	hw_test::nodnic_model nodnic(BUSDEVFN, 0x1015);
	pci = nimb::pci_device{};
	pci.busdevfn = BUSDEVFN;
	ASSERT_EQ(nimb::pci_device_load(&pci), 0);
	ASSERT_EQ(nimb::connectib_probe(&pci), 0);
	auto* handed = static_cast<nimb::tarnwick_nodnic*>(nimb::pci_get_drvdata(&pci));
	ASSERT_NE(handed, nullptr);
	EXPECT_EQ(handed->callbacks, &nimb::connectib_nodnic_callbacks);
	nimb::net_device* netdev = handed->ports[0].netdev;
	ASSERT_NE(netdev, nullptr);
	// Link-layer type 1 is Ethernet in the ARP hardware numbering.
	EXPECT_EQ(netdev->ll_protocol->ll_proto, nimb::htons(0x0001));
	// The first gateway word read is the NODNIC support word.
	ASSERT_FALSE(nodnic.gateway_trace.empty());
	// The prefix holds the access and the address; the value read after it is left out of the
	// comparison.
	EXPECT_EQ(nodnic.gateway_trace[0].substr(0, 11), "R4:000001fc");
	nimb::connectib_remove(&pci);
	hw_test::report_wrong(&nodnic);
}

TEST_F(connectib_bench, a_connect_ib_never_asks_for_nodnic) {
	// The gateway offers NODNIC, yet device 0x1011 must take the InfiniBand path. The gateway is
	// still used for the port speed, so its trace is searched for the support word instead of
	// being expected empty.
	make().gateway.nodnic_supported = true;
	ASSERT_EQ(probe(), 0);
	EXPECT_EQ(model->trace, BRING_UP + PORT_QUERY + BRING_DOWN);
	for (const auto& line : model->gateway.gateway_trace)
		EXPECT_EQ(line.find("R4:000001fc"), std::string::npos) << line;
}

} // namespace

// ---- queues, descriptors, completions, events

namespace {

struct completions {
	// These buffers are already freed when a case looks at them: compare the pointers, never
	// follow them.
	std::vector<nimb::io_buffer*> sent;
	std::vector<int> sent_rc;
	struct received {
		nimb::ib_path_address dest, source;
		bytes data;
		int rc;
	};
	std::vector<received> got;
};
// The completion handlers are plain functions and find the running case through this pointer. It
// is null outside a queue case, and a completion arriving then only has its buffer freed.
completions* current;

void on_send(nimb::ib_port*, nimb::ib_qpair*, nimb::io_buffer* iobuf, int rc) {
	if (!current) {
		nimb::io_buffer_free(iobuf);
		return;
	}
	current->sent.push_back(iobuf);
	current->sent_rc.push_back(rc);
	nimb::io_buffer_free(iobuf);
}
void on_recv(nimb::ib_port*, nimb::ib_qpair*, const nimb::ib_path_address* dest, const nimb::ib_path_address* source,
	nimb::io_buffer* iobuf, int rc) {
	// Buffers the core cancels at destroy come without addresses.
	if (!dest || !source || !current) {
		nimb::io_buffer_free(iobuf);
		return;
	}
	// Addresses and payload are copied, because the buffer is freed before the handler returns and
	// the address pointers belong to the caller.
	completions::received r{ *dest, *source, {}, rc };
	auto* p = static_cast<const uint8_t*>(iobuf->data);
	r.data.assign(p, p + nimb::io_buffer_length(iobuf));
	current->got.push_back(r);
	nimb::io_buffer_free(iobuf);
}
const nimb::ib_cqueue_handlers handlers = { on_send, on_recv };
nimb::io_buffer* alloc_iob(size_t len) { return nimb::io_buffer_alloc(len); }
const nimb::ib_qpair_handlers qp_handlers = { alloc_iob };

// Reads a big-endian word, so bytes 80 01 00 00 give 0x80010000. The casts come before the shift
// because a byte of 0x80 or more shifted by 24 would not fit a signed int.
uint32_t get32(const bytes& d, size_t at) {
	return static_cast<uint32_t>(d[at]) << 24 | static_cast<uint32_t>(d[at + 1]) << 16 | d[at + 2] << 8 | d[at + 3];
}

} // namespace

class connectib_queues : public connectib_bench {
protected:
	void SetUp() override {
		connectib_bench::SetUp();
		current = &seen;
		make();
		open();
		ASSERT_EQ(nimb::ib_cq_create(ibdev(), 8, &handlers, &cq), 0);
		ASSERT_EQ(nimb::ib_qp_create(ibdev(), nimb::IB_QPT_UD, 8, cq, 4, cq, &qp_handlers, "bench", &qp), 0);
		// The key must be set before the modify, which hands it to the adapter on the way to
		// ready-to-send; a later modify sends no command.
		qp->qkey = 0x11111111;
		ASSERT_EQ(nimb::ib_qp_modify(ibdev(), qp), 0);
	}
	void TearDown() override {
		// The queue pair goes first because both its rings complete into this completion queue;
		// the base class then closes the port and removes the driver.
		if (qp)
			nimb::ib_qp_destroy(ibdev(), qp);
		if (cq)
			nimb::ib_cq_destroy(ibdev(), cq);
		current = nullptr;
		connectib_bench::TearDown();
	}
	// The byte pattern wraps at 256. Ownership passes to the queue once the post succeeds, and
	// on_send frees the buffer; after a refused post the caller still has to free it.
	nimb::io_buffer* payload(size_t len, uint8_t seed) {
		nimb::io_buffer* iobuf = nimb::io_buffer_alloc(len);
		auto* p = static_cast<uint8_t*>(nimb::io_buffer_put(iobuf, len));
		for (size_t i = 0; i < len; i++)
			p[i] = static_cast<uint8_t>(seed + i);
		return iobuf;
	}
	void post_receives() {
		// Four buffers fill the receive ring exactly.
		for (int i = 0; i < 4; i++)
			ASSERT_EQ(nimb::ib_qp_post_recv(ibdev(), qp, nimb::io_buffer_alloc(nimb::IB_MAX_PAYLOAD)), 0);
	}
	void poll() { ibdev()->op->poll_cq(ibdev(), cq); }

	completions seen;
	nimb::ib_cqueue* cq = nullptr;
	nimb::ib_qpair* qp = nullptr;
};

TEST_F(connectib_queues, the_queue_pair_moves_to_ready_to_send_and_a_second_modify_sends_nothing) {
	auto it = model->qps.find(static_cast<uint32_t>(qp->qpn));
	ASSERT_NE(it, model->qps.end());
	// State 3 is ready-to-send.
	EXPECT_EQ(it->second.state, 3u);
	EXPECT_EQ(it->second.qkey, 0x11111111u);
	EXPECT_EQ(it->second.port, 1u);
	EXPECT_EQ(it->second.type, 2u);	// UD
	model->trace.clear();
	EXPECT_EQ(nimb::ib_qp_modify(ibdev(), qp), 0);
	EXPECT_TRUE(model->trace.empty());
}

struct send_case {
	uint32_t rate, sl;
	int gid_present;
	uint8_t rate_byte;	// static-rate code << 4 | service level
};

TEST_F(connectib_queues, send_descriptors_carry_the_address_rate_and_data_segment) {
	// The last column shows the rate coding: 2 becomes 7 and 10 becomes 15, that is the rate plus
	// 5, while 1 and 11, just outside, become 0. The service level fills the low four bits, so
	// rate 10 with level 5 gives 0xf5.
	const send_case cases[] = {
		{ 2, 0, 0, 0x70 }, { 10, 5, 1, 0xf5 }, { 1, 3, 0, 0x03 }, { 11, 15, 1, 0x0f },
	};
	uint8_t gid[16];
	for (int i = 0; i < 16; i++)
		gid[i] = static_cast<uint8_t>(0xa0 + i);
	uint32_t index = 0;
	for (const auto& c : cases) {
		SCOPED_TRACE(c.rate);
		nimb::ib_path_address av{};
		av.qpn = 0x00abcd;
		av.qkey = 0x80010000;
		av.lid = 0x1234;
		av.rate = c.rate;
		av.sl = c.sl;
		av.gid_present = c.gid_present;
		std::memcpy(av.gid, gid, 16);
		nimb::io_buffer* iobuf = payload(100 + index, static_cast<uint8_t>(index));
		// Taken before the post, while the buffer is still the caller's; the descriptor's data
		// segment must carry this very address.
		uint64_t data_at = reinterpret_cast<uintptr_t>(iobuf->data);
		ASSERT_EQ(nimb::ib_qp_post_send(ibdev(), qp, &av, iobuf), 0);
		ASSERT_EQ(model->sent.size(), index + 1);
		const bytes& d = model->sent.back().descriptor;
		// An 80-byte descriptor needs two 64-byte units of the ring, so the counter advances by 2
		// per send: the fourth send carries 6 << 8 | 0x0a = 0x060a. The 5 in the next word is the
		// same length in 16-byte pieces.
		EXPECT_EQ(get32(d, 0x00), (2 * index) << 8 | 0x0a);
		EXPECT_EQ(get32(d, 0x04), static_cast<uint32_t>(qp->qpn) << 8 | 5);
		EXPECT_EQ(d[0x0b], 0x08);
		EXPECT_EQ(get32(d, 0x10), 0x80010000u);
		EXPECT_EQ(get32(d, 0x18), 0x8000abcdu);
		EXPECT_EQ(d[0x1c], c.rate_byte);
		EXPECT_EQ(d[0x1d], 2);	// the port's LID
		EXPECT_EQ(d[0x1e] << 8 | d[0x1f], 0x1234);
		EXPECT_EQ(get32(d, 0x2c), c.gid_present ? 0x40000000u : 0u);
		// The GID is expected in the descriptor even when the flag word says there is no GRH.
		EXPECT_EQ(0, std::memcmp(&d[0x30], gid, 16));
		EXPECT_EQ(get32(d, 0x40), 100 + index);
		EXPECT_EQ(get32(d, 0x44), 0x2a00u);	// key index 0x2a << 8
		EXPECT_EQ(static_cast<uint64_t>(get32(d, 0x48)) << 32 | get32(d, 0x4c), data_at);
		EXPECT_EQ(model->sent.back().data.size(), 100 + index);
		index++;
	}
	poll();
	EXPECT_EQ(seen.sent.size(), 4u);
	EXPECT_EQ(seen.sent_rc, (std::vector<int>{ 0, 0, 0, 0 }));
}

TEST_F(connectib_queues, a_send_completion_with_counter_6_completes_slot_3_and_a_full_slot_is_refused) {
	// Keeps all eight sends outstanding, so the ring is full when the ninth is tried.
	model->complete_sends = false;
	nimb::ib_path_address av{};
	std::vector<nimb::io_buffer*> posted;
	for (int i = 0; i < 8; i++) {
		posted.push_back(payload(64, 0));
		ASSERT_EQ(nimb::ib_qp_post_send(ibdev(), qp, &av, posted.back()), 0);
	}
	nimb::io_buffer* extra = payload(64, 0);
	// The driver's own check, below the core's count of the ring.
	int rc = ibdev()->op->post_send(ibdev(), qp, &av, extra);
	EXPECT_EQ(static_cast<uint32_t>(-rc) >> 24, nimb::POSIX_ENOMEM);
	// A refused send does not take the buffer, so it is freed here.
	nimb::io_buffer_free(extra);
	uint8_t cqe[64] = {};
	cqe[0x3a] = static_cast<uint8_t>(qp->qpn >> 8);
	cqe[0x3b] = static_cast<uint8_t>(qp->qpn);
	cqe[0x39] = static_cast<uint8_t>(qp->qpn >> 16);
	// The counter is in 64-byte units, two per send, so 6 / 2 = 3 names the fourth buffer posted.
	// The opcode nibble at 0x3f stays 0, a send completion.
	cqe[0x3d] = 6;
	model->write_cqe(static_cast<uint32_t>(cq->cqn), cqe);
	poll();
	ASSERT_EQ(seen.sent.size(), 1u);
	EXPECT_EQ(seen.sent[0], posted[3]);
	model->complete_sends = true;
}

TEST_F(connectib_queues, a_receive_reports_addresses_gids_and_forty_bytes_less_than_its_count) {
	post_receives();
	uint8_t sgid[16], dgid[16];
	for (int i = 0; i < 16; i++) {
		sgid[i] = static_cast<uint8_t>(0x10 + i);
		dgid[i] = static_cast<uint8_t>(0x40 + i);
	}
	bytes data(300);
	for (size_t i = 0; i < data.size(); i++)
		data[i] = static_cast<uint8_t>(i * 7);
	ASSERT_TRUE(model->deliver(static_cast<uint32_t>(qp->qpn), data, sgid, dgid, 0x1234, 7, 3));
	// Sent without GIDs: the 40 bytes in front of the payload are still dropped, but gid_present
	// must read 0.
	ASSERT_TRUE(model->deliver(static_cast<uint32_t>(qp->qpn), bytes(20, 0x55)));
	poll();
	ASSERT_EQ(seen.got.size(), 2u);
	const auto& r = seen.got[0];
	EXPECT_EQ(r.rc, 0);
	EXPECT_EQ(r.data, data);
	EXPECT_EQ(r.dest.qpn, qp->qpn);
	EXPECT_EQ(r.source.qpn, 0x1234u);
	EXPECT_EQ(r.source.lid, 7u);
	EXPECT_EQ(r.source.sl, 3u);
	EXPECT_EQ(r.source.gid_present, 1);
	EXPECT_EQ(r.dest.gid_present, 1);
	EXPECT_EQ(0, std::memcmp(r.source.gid, sgid, 16));
	EXPECT_EQ(0, std::memcmp(r.dest.gid, dgid, 16));
	EXPECT_EQ(seen.got[1].data, bytes(20, 0x55));
	EXPECT_EQ(seen.got[1].source.gid_present, 0);
}

struct cqe_case {
	const char* what;
	uint8_t opcode;
	uint32_t byte_count;
	bool known_qp;
	int delivered;	// -1: consumed silently; else the status passed on
};

TEST_F(connectib_queues, receive_completions_decode_to_their_status_and_strays_are_consumed) {
	// The count includes 40 bytes of GRH: 50 leaves 10 bytes of data, while 20 would go negative
	// if subtracted unchecked. A bad count or error opcode still completes the buffer, with status
	// 1, so that it returns to its owner.
	const cqe_case cases[] = {
		{ "receive done", 0x2, 40 + 10, true, 0 },
		{ "receive error", 0xe, 40 + 10, true, 1 },
		{ "count below the GRH", 0x2, 20, true, 1 },
		{ "count beyond the buffer", 0x2, 40 + 4096, true, 1 },
		{ "unknown queue pair", 0x2, 50, false, -1 },
	};
	post_receives();
	unsigned long before = cq->next_idx;
	for (const auto& c : cases) {
		SCOPED_TRACE(c.what);
		seen.got.clear();
		uint8_t cqe[64] = {};
		uint32_t qpn = c.known_qp ? static_cast<uint32_t>(qp->qpn) : 0x777;
		cqe[0x39] = static_cast<uint8_t>(qpn >> 16);
		cqe[0x3a] = static_cast<uint8_t>(qpn >> 8);
		cqe[0x3b] = static_cast<uint8_t>(qpn);
		cqe[0x2c] = static_cast<uint8_t>(c.byte_count >> 24);
		cqe[0x2d] = static_cast<uint8_t>(c.byte_count >> 16);
		cqe[0x2e] = static_cast<uint8_t>(c.byte_count >> 8);
		cqe[0x2f] = static_cast<uint8_t>(c.byte_count);
		// The four posted receives have counters next_idx - 4 to next_idx - 1, and the row number,
		// found by pointer difference, picks the next one each time. The loop variable must stay a
		// reference for that.
		cqe[0x3d] = static_cast<uint8_t>(qp->recv.next_idx - 4 + (&c - cases));
		// The opcode sits in the high four bits; write_cqe sets the owner bit in the entry.
		cqe[0x3f] = static_cast<uint8_t>(c.opcode << 4);
		model->write_cqe(static_cast<uint32_t>(cq->cqn), cqe);
		poll();
		if (c.delivered < 0) {
			EXPECT_TRUE(seen.got.empty());
		} else {
			ASSERT_EQ(seen.got.size(), 1u);
			EXPECT_EQ(seen.got[0].rc, c.delivered);
			if (c.delivered == 0)
				EXPECT_EQ(seen.got[0].data.size(), 10u);
		}
	}
	// The stray entry counts as well: left unconsumed, it would block each later completion.
	EXPECT_EQ(cq->next_idx - before, 5u);
}

struct event_case {
	const char* what;
	uint8_t type, subtype, port;
	bool refreshes;
};

TEST_F(connectib_queues, port_change_events_refresh_only_a_port_the_adapter_has) {
	// Ports are numbered from 1 and this model has one, so 0 would index before the first port and
	// 2 or 15 past the last. Only type 9 with subtype 4 or 9 leads to a port query.
	const event_case cases[] = {
		{ "active", 9, 4, 1, true },
		{ "down", 9, 9, 1, true },
		{ "other subtype", 9, 1, 1, false },
		{ "port 0", 9, 4, 0, false },
		{ "port above the count", 9, 4, 2, false },
		{ "port beyond the record", 9, 4, 15, false },
		{ "other event", 2, 4, 1, false },
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.what);
		model->trace.clear();
		model->post_event(c.type, c.subtype, c.port);
		uint32_t ci = model->eq_ci;
		ibdev()->op->poll_eq(ibdev());
		// Ignored events must be consumed too, so the index moves by one in every row.
		EXPECT_EQ(model->eq_ci, ci + 1);
		EXPECT_EQ(model->trace, c.refreshes ? PORT_QUERY : strings{});
	}
}

TEST_F(connectib_queues, an_event_poll_takes_at_most_eight_entries) {
	for (int i = 0; i < 8; i++)
		model->post_event(2, 0, 1);
	// The index runs on from earlier events, so the checks are relative to it: 8 further after one
	// poll, 9 after the next event.
	uint32_t ci = model->eq_ci;
	ibdev()->op->poll_eq(ibdev());
	EXPECT_EQ(model->eq_ci, ci + 8);
	model->post_event(2, 0, 1);
	ibdev()->op->poll_eq(ibdev());
	EXPECT_EQ(model->eq_ci, ci + 9);
}

struct refused_qp {
	const char* what;
	nimb::ib_qp_type type;
	uint32_t send, recv;
};

TEST_F(connectib_queues, queue_pairs_and_completion_queues_beyond_what_the_page_holds_are_refused) {
	// A send takes 2 * 64 = 128 bytes, so 32 sends fill 4096 bytes before any receive is placed.
	// 512 sends exceed the model's limit of 1 << 8 = 256.
	const refused_qp cases[] = {
		{ "reliable connected", nimb::IB_QPT_RC, 4, 2 },
		{ "Ethernet", nimb::IB_QPT_ETH, 4, 2 },
		{ "rings beyond the page", nimb::IB_QPT_UD, 32, 4 },
		{ "send ring above the capability", nimb::IB_QPT_UD, 512, 1 },
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.what);
		nimb::ib_qpair* other = nullptr;
		int rc = nimb::ib_qp_create(ibdev(), c.type, c.send, cq, c.recv, cq, &qp_handlers, "refused", &other);
		EXPECT_EQ(static_cast<uint32_t>(-rc) >> 24, nimb::POSIX_EINVAL);
	}
	nimb::ib_cqueue* big = nullptr;
	// 128 entries of 64 bytes need 8192 bytes, twice the single page.
	int rc = nimb::ib_cq_create(ibdev(), 128, &handlers, &big);
	EXPECT_EQ(static_cast<uint32_t>(-rc) >> 24, nimb::POSIX_EINVAL);
}

TEST_F(connectib_queues, multicast_attach_and_detach_carry_the_queue_pair_and_gid) {
	uint8_t mgid[16] = { 0xff, 0x12, 0x40, 0x1b, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff };
	ASSERT_EQ(nimb::ib_mcast_attach(ibdev(), qp, mgid), 0);
	auto it = model->attached.find(static_cast<uint32_t>(qp->qpn));
	ASSERT_NE(it, model->attached.end());
	EXPECT_EQ(it->second.count(bytes(mgid, mgid + 16)), 1u);
	nimb::ib_mcast_detach(ibdev(), qp, mgid);
	// The queue pair's whole entry must be gone once its last GID is detached, not just left
	// empty.
	EXPECT_EQ(model->attached.count(static_cast<uint32_t>(qp->qpn)), 0u);
	// Calls the driver's operation directly, so its own null check on the queue pair answers.
	int rc = ibdev()->op->mcast_attach(ibdev(), nullptr, mgid);
	EXPECT_EQ(static_cast<uint32_t>(-rc) >> 24, nimb::POSIX_EFAULT);
}
