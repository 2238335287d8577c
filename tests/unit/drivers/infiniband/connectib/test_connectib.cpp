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

constexpr uint32_t BUSDEVFN = 0x0b00;

// Bring-up with the model's default requests (3 boot pages, 70 init pages,
// one port), and the bring-down that takes all 73 pages back.
const strings BRING_UP = { "0104", "0107/1", "0108/1 n=3", "0100/1", "0109", "0107/2", "0108/1 n=62", "0108/1 n=8",
	"0102", "0802", "0301", "0800", "0200" };
const strings PORT_QUERY = { "0762", "0764", "0765" };
const strings BRING_DOWN = { "0202", "0801", "0302", "0803", "0103", "0107/3", "0108/2 n=62", "0108/2 n=11", "0105" };

strings operator+(strings a, const strings& b) {
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

class connectib_bench : public hw_test::hw_fixture {
protected:
	void TearDown() override {
		if (opened)
			nimb::ib_port_close(ibdev());
		if (probed)
			nimb::connectib_remove(&pci);
		if (model) {
			hw_test::report_wrong(model.get());
			EXPECT_EQ(model->dma_faults, 0u) << "the adapter reached memory it did not own";
			EXPECT_TRUE(model->held.empty()) << "pages left with the firmware";
		}
		model.reset();
		nimb::connectib_command_token = 0;
		hw_fixture::TearDown();
	}
	connectib_model& make(uint16_t device = 0x1011) {
		model = std::make_unique<connectib_model>(device, BUSDEVFN);
		return *model;
	}
	int probe() {
		pci = nimb::pci_device{};
		pci.busdevfn = BUSDEVFN;
		EXPECT_EQ(nimb::pci_device_load(&pci), 0);
		int rc = nimb::connectib_probe(&pci);
		probed = rc == 0;
		return rc;
	}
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
	uint8_t* boot = record()->boot_pages.pages;
	uint8_t* init = record()->init_pages.pages;
	EXPECT_EQ(record()->boot_pages.count, 3u);
	EXPECT_EQ(record()->init_pages.count, 70u);
	model->trace.clear();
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

struct unwind_case {
	uint16_t opcode, op_mod;
	strings after;	// the commands after the failing one
};

TEST_F(connectib_bench, a_failure_at_each_step_undoes_the_steps_before_in_reverse) {
	const strings take_init = { "0107/2", "0108/2 n=62", "0108/2 n=11", "0107/1" };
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
		std::snprintf(name, sizeof(name), c.op_mod ? "%04x/%u" : "%04x", c.opcode, c.op_mod);
		SCOPED_TRACE(name);
		make().fail[{ c.opcode, c.op_mod }] = 0x05;
		EXPECT_EQ(probe(), -1);
		strings want;
		for (const auto& line : BRING_UP) {
			want.push_back(line);
			if (line == name)
				break;
		}
		EXPECT_EQ(model->trace, want + c.after);
		EXPECT_FALSE(model->enabled || model->initialised || model->uar_allocated || model->eq_created ||
			     model->pd_allocated || model->mkey_created);
		EXPECT_TRUE(model->held.empty());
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
	pci = nimb::pci_device{};
	pci.busdevfn = BUSDEVFN;
	ASSERT_EQ(nimb::pci_device_load(&pci), 0);
	cib.pci = &pci;
	cib.iseg = static_cast<uint8_t*>(nimb::pci_platform_ioremap(&pci, connectib_model::BAR, 1 << 20));
	EXPECT_EQ(nimb::connectib_bring_up(&cib), 0x05);
	EXPECT_EQ(cib.cmdq, nullptr);
	nimb::pci_platform_iounmap(cib.iseg);
}

TEST_F(connectib_bench, a_command_never_handed_back_fails_with_ebusy_after_ten_seconds_and_leaves_no_busy_bit) {
	make().stuck_opcode = 0x104;
	nimb::connectib_device cib{};
	pci = nimb::pci_device{};
	pci.busdevfn = BUSDEVFN;
	ASSERT_EQ(nimb::pci_device_load(&pci), 0);
	cib.pci = &pci;
	cib.iseg = static_cast<uint8_t*>(nimb::pci_platform_ioremap(&pci, connectib_model::BAR, 1 << 20));
	uint64_t start = nimb::timer_ticks();
	int rc = nimb::connectib_bring_up(&cib);
	EXPECT_EQ(static_cast<uint32_t>(-rc) >> 24, nimb::POSIX_EBUSY);
	EXPECT_GE(nimb::timer_ticks() - start, 10000u * nimb::TICKS_PER_SEC / 1000 - 1);
	EXPECT_EQ(cib.cmd_busy, 0u);
	nimb::pci_platform_iounmap(cib.iseg);
}

// ---- pages

TEST_F(connectib_bench, a_negative_page_count_still_gives_its_magnitude) {
	make().boot_request = -3;
	ASSERT_EQ(probe(), 0);
	EXPECT_EQ(model->trace[2], "0108/1 n=3");
}

TEST_F(connectib_bench, a_take_back_round_that_returns_no_pages_ends_the_loop) {
	make();
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::connectib_open(ibdev()), 0);
	model->take_returns_none = true;
	model->trace.clear();
	nimb::connectib_close(ibdev());
	EXPECT_EQ(model->trace, (strings{ "0202", "0801", "0302", "0803", "0103", "0107/3", "0108/2 n=62", "0105" }));
	EXPECT_EQ(record()->pages_given, 0u);
	// The firmware kept them: the bench lets them go with the model.
	model->held.clear();
	model->wrong.erase(std::remove_if(model->wrong.begin(), model->wrong.end(),
				   [](const std::string& w) { return w.find("holding pages") != std::string::npos; }),
		model->wrong.end());
}

TEST_F(connectib_bench, a_later_request_larger_than_the_area_is_refused_and_open_still_returns_zero) {
	make();
	ASSERT_EQ(probe(), 0);
	model->init_request = 71;
	model->trace.clear();
	EXPECT_EQ(nimb::connectib_open(ibdev()), 0);
	EXPECT_EQ(model->trace, (strings{ "0104", "0107/1", "0108/1 n=3", "0100/1", "0109", "0107/2", "0107/1",
					"0108/2 n=3", "0105" }));
	EXPECT_EQ(record()->flags & 1, 0u);
	// Nothing is sent to a stopped adapter.
	EXPECT_NE(nimb::connectib_port_query(ibdev()), 0);
}

TEST_F(connectib_bench, a_capability_of_more_than_two_ports_is_refused_before_it_is_kept) {
	make().ports = 3;
	EXPECT_EQ(probe(), -1);
	EXPECT_EQ(model->trace, (strings{ "0104", "0107/1", "0108/1 n=3", "0100/1", "0107/1", "0108/2 n=3", "0105" }));
}

TEST_F(connectib_bench, a_command_queue_whose_second_slot_leaves_the_page_is_refused) {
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
	make().uar_index = 0x2000;	// BAR 0 is 32 MiB
	EXPECT_EQ(probe(), -1);
	ASSERT_GE(model->trace.size(), 7u);
	strings tail(model->trace.end() - 7, model->trace.end());
	EXPECT_EQ(tail, (strings{ "0803", "0103", "0107/2", "0108/2 n=62", "0108/2 n=11", "0107/1", "0105" }));
}

// ---- NODNIC hand-off

TEST_F(connectib_bench, a_function_offering_nodnic_becomes_an_ethernet_device_before_anything_else) {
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
	EXPECT_EQ(netdev->ll_protocol->ll_proto, nimb::htons(0x0001));
	// The first gateway word read is the NODNIC support word.
	ASSERT_FALSE(nodnic.gateway_trace.empty());
	EXPECT_EQ(nodnic.gateway_trace[0].substr(0, 11), "R4:000001fc");
	nimb::connectib_remove(&pci);
	hw_test::report_wrong(&nodnic);
}

TEST_F(connectib_bench, a_connect_ib_never_asks_for_nodnic) {
	make().gateway.nodnic_supported = true;
	ASSERT_EQ(probe(), 0);
	EXPECT_EQ(model->trace, BRING_UP + PORT_QUERY + BRING_DOWN);
	for (const auto& line : model->gateway.gateway_trace)
		EXPECT_EQ(line.find("R4:000001fc"), std::string::npos) << line;
}

} // namespace
