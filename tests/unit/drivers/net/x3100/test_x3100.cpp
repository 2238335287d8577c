// The X3100 driver against the simulated adapter: the id table, the probe's
// refusals (firmware versions, function, paths, FCS stripping, byte-order
// test, memo failures) and the legacy block of a 16 MiB BAR, frames both
// ways across FIFO and ring laps and a reopen, one transmit completion per
// poll, a full FIFO, the receive doorbell counts, hostile receive
// write-backs, the link through the alarm chain, the documented words of
// open, close and the transmit descriptor, an open refused after the ring
// was given, and a close whose path reset never ends.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/errno.h"
#include "drivers/net/x3100/x3100.h"
#include "harness/hw_fixture.h"
#include "harness/model_wrong.h"
#include "drivers/net/x3100/x3100_model.h"
#include "net/netdevice.h"

namespace {

using hw_test::bytes;
using hw_test::x3100_model;

const uint8_t MAC[6] = { 0x00, 0x0c, 0xfc, 0x00, 0x12, 0x34 };
constexpr unsigned int FIFO_DEPTH = 128;	// transmit descriptors

bytes frame_of(size_t length, uint8_t seed) { return hw_test::frame_to(MAC, length, seed); }

constexpr int err(uint32_t posix, uint32_t uniq = 0) { return nimb::make_error(posix, nimb::FILENO_x3100, uniq); }

class x3100_bench : public hw_test::nic_bench<x3100_model> {
protected:
	void TearDown() override {
		remove_adapter(nimb::x3100_remove);
		hw_test::report_wrong(model.get());
		release_model("the adapter");
		hw_fixture::TearDown();
	}
	template <typename Setup> int probe(Setup setup, bool big_bar = false, uint8_t revision = 2) {
		model = std::make_unique<x3100_model>(big_bar, 0x5833, revision);
		setup(*model);
		return probe_pci(model->fn->busdevfn, nimb::x3100_probe, true, false);
	}
	int probe() {
		return probe([](x3100_model&) {});
	}
	int open() { return nimb::net_device_open(netdev); }
	nimb::vxge_hw_state* hw() { return static_cast<nimb::vxge_netdev_private*>(netdev->priv)->hw; }
	void poll() { nimb::net_device_poll(netdev); }
	// Polls until the transmit completions are all taken.
	void drain() {
		for (unsigned int i = 0; i < 2 * FIFO_DEPTH; i++)
			poll();
	}
	void expect_documented() { hw_test::report_wrong(model.get()); }
};

TEST(x3100_ids, table_is_the_documented_one) {
	hw_test::expect_pci_ids(nimb::x3100_probe, { { 0x17d5, 0x5833, "vxge-x3100", 0 } });
}

TEST_F(x3100_bench, probe_learns_the_address_and_information) {
	ASSERT_EQ(probe(), 0);
	EXPECT_EQ(std::memcmp(netdev->hw_addr, MAC, 6), 0);
	EXPECT_STREQ(hw()->info.fw_version, "1.8.0");
	EXPECT_STREQ(hw()->info.fw_date, "12/11/2011");
	EXPECT_STREQ(hw()->info.serial, "SER0000001234");
	EXPECT_STREQ(hw()->info.part, "PART-X3120");
	EXPECT_STREQ(hw()->info.description, "X3100 10GbE adapter, one port, bench model");
	EXPECT_EQ(hw()->magic, 0x12345678u);
	EXPECT_EQ(hw()->access_rights, 7u);
}

struct refusal {
	const char* what;
	void (*setup)(x3100_model&);
	int rc;
};

TEST_F(x3100_bench, probe_refusals) {
	const refusal cases[] = {
		{ "firmware 1.5.9", [](x3100_model& m) { m.fw_version = 0x0105000900000000ull; }, err(nimb::POSIX_EACCES) },
		{ "firmware 2.0.0", [](x3100_model& m) { m.fw_version = 0x0200000000000000ull; }, err(nimb::POSIX_EACCES) },
		{ "firmware 0.9.0", [](x3100_model& m) { m.fw_version = 0x0009000000000000ull; }, err(nimb::POSIX_EACCES) },
		{ "function 1", [](x3100_model& m) { m.put(m.cfg(0) + 0x40, uint64_t{1} << 56); }, err(nimb::POSIX_EINVAL, 8) },
		{ "no path", [](x3100_model& m) { m.assign(0); }, err(nimb::POSIX_EINVAL, 9) },
		{ "FCS stripped", [](x3100_model& m) { m.put(m.cfg(0) + 0x1E8, uint64_t{1} << 56 | 1500); },
			err(nimb::POSIX_EINVAL, 12) },
		{ "FCS stripped, second path",
			[](x3100_model& m) {
				m.assign(uint64_t{3} << 62);
				m.put(m.cfg(1) + 0x1D8, uint64_t{1} << 56 | 1500);
			},
			err(nimb::POSIX_EINVAL, 12) },
		{ "byte order unknown", [](x3100_model& m) { m.swapper = 0x1122334455667788ull; }, err(nimb::POSIX_EINVAL, 7) },
		{ "version memo fails", [](x3100_model& m) { m.memo_fails.insert(0xD00); }, err(nimb::POSIX_EINVAL, 7) },
		{ "no address", [](x3100_model& m) { m.macs = { { 1, 2, 3, 4, 5, 6 }, { 0, 0, 0, 0, 0, 0 } }; },
			err(nimb::POSIX_EINVAL, 7) },
		{ "function mode fails", [](x3100_model& m) { m.memo_fails.insert(0xD1D); }, err(nimb::POSIX_EIO, 13) },
		{ "paths stay in reset", [](x3100_model& m) { m.reset_bits = uint64_t{1} << 63; }, err(nimb::POSIX_EINVAL, 7) },
		{ "table of contents past the BAR", [](x3100_model& m) { m.put(m.legacy + 0x100 + 0x50, 0xfffff0); },
			err(nimb::POSIX_EINVAL, 7) },
	};
	for (const refusal& c : cases) {
		EXPECT_EQ(probe(c.setup), c.rc) << c.what;
		EXPECT_EQ(nimb::pci_get_drvdata(&pci), nullptr) << c.what;
		model.reset();
		nimb::host_pci_reset();
	}
}

TEST_F(x3100_bench, probe_accepts_firmware_from_1_6_and_strings_that_fail_stay_empty) {
	ASSERT_EQ(probe([](x3100_model& m) {
		m.fw_version = 0x0106000000000000ull;
		m.memo_fails.insert(0xD03);
		m.macs = { { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff }, { 0, 0, 0, 0, 0, 0 }, { 2, 0, 0, 0, 0, 9 } };
	}),
		0);
	EXPECT_STREQ(hw()->info.serial, "");
	EXPECT_STREQ(hw()->info.description, "");
	const uint8_t want[6] = { 2, 0, 0, 0, 0, 9 };
	EXPECT_EQ(std::memcmp(netdev->hw_addr, want, 6), 0);
}

TEST_F(x3100_bench, byte_order_patterns_are_mended) {
	for (uint64_t pattern : { 0xEFCDAB8967452301ull, 0x80C4A2E691D5B3F7ull, 0xF7B3D591E6A2C480ull }) {
		EXPECT_EQ(probe([pattern](x3100_model& m) { m.swapper = pattern; }), 0) << std::hex << pattern;
		remove_adapter(nimb::x3100_remove);
		model.reset();
		nimb::host_pci_reset();
	}
}

TEST_F(x3100_bench, sixteen_mib_bar_has_its_legacy_block_at_eight_mib) {
	ASSERT_EQ(probe([](x3100_model&) {}, true), 0);
	EXPECT_EQ(hw()->legacy, hw()->bar0 + 8 * 1024 * 1024);
	ASSERT_EQ(open(), 0);
	bytes out = frame_of(60, 1);
	ASSERT_EQ(send(out), 0);
	ASSERT_EQ(model->sent.size(), 1u);
	EXPECT_EQ(model->sent.back(), out);
}

TEST_F(x3100_bench, frames_both_ways_across_laps_and_a_reopen) {
	ASSERT_EQ(probe(), 0);
	for (unsigned int round = 0; round < 2; round++) {
		ASSERT_EQ(open(), 0);
		EXPECT_TRUE(nimb::netdev_link_ok(netdev));
		for (unsigned int i = 0; i < 300; i++) {
			bytes out = frame_of(60 + (i * 97) % 1455, static_cast<uint8_t>(i));
			ASSERT_EQ(send(out), 0) << i;
			ASSERT_FALSE(model->sent.empty()) << i;
			ASSERT_EQ(model->sent.back(), out);
			bytes in = frame_of(i % 5 == 0 ? 1514 : 60 + (i * 31) % 1400, static_cast<uint8_t>(i + 7));
			ASSERT_TRUE(model->receive(in)) << i;
			poll();
			auto got = take_received();
			ASSERT_EQ(got.size(), 1u) << i;
			ASSERT_EQ(got[0], in) << i;
		}
		nimb::net_device_close(netdev);
		// Closed: the frame length is 0 and the adapter takes nothing.
		EXPECT_TRUE(model->receive(frame_of(60, 0)));
	}
}

TEST_F(x3100_bench, one_transmit_completion_per_poll_and_a_full_fifo) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(open(), 0);
	for (unsigned int i = 0; i < 3; i++)
		ASSERT_EQ(send(frame_of(60, static_cast<uint8_t>(i))), 0);
	EXPECT_EQ(hw()->vpath.fifo.done, 0u);
	poll();
	EXPECT_EQ(hw()->vpath.fifo.done, 1u);
	poll();
	EXPECT_EQ(hw()->vpath.fifo.done, 2u);
	drain();
	model->hold_tx = true;
	for (unsigned int i = 0; i < FIFO_DEPTH; i++)
		ASSERT_EQ(send(frame_of(60, 0)), 0) << i;
	EXPECT_EQ(send(frame_of(60, 0)), err(nimb::POSIX_ENOBUFS));
	// Handed back but not yet completed: still not free.
	model->hold_tx = false;
	unsigned int index = hw()->vpath.fifo.index;
	reinterpret_cast<volatile uint64_t*>(hw()->vpath.fifo.block + 32 * index)[0] = 0;
	EXPECT_EQ(send(frame_of(60, 0)), err(nimb::POSIX_ENOBUFS));
}

TEST_F(x3100_bench, transmit_refused_when_closed_or_link_down) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(open(), 0);
	model->set_link(false);
	poll();
	EXPECT_FALSE(nimb::netdev_link_ok(netdev));
	EXPECT_EQ(send(frame_of(60, 0)), err(nimb::POSIX_ENETDOWN));
	model->set_link(true);
	poll();
	EXPECT_TRUE(nimb::netdev_link_ok(netdev));
	EXPECT_EQ(send(frame_of(60, 0)), 0);
}

TEST_F(x3100_bench, receive_doorbell_counts) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(open(), 0);
	ASSERT_EQ(model->rx_doorbell_values.size(), 1u);
	EXPECT_EQ(model->rx_doorbell_values[0], 16u);
	for (unsigned int i = 0; i < 2 * 127; i++) {
		ASSERT_TRUE(model->receive(frame_of(60, static_cast<uint8_t>(i)))) << i;
		poll();
		ASSERT_EQ(hw_test::drop_received(netdev), 1u);
	}
	// Four quad-words a frame and four more a lap (the link), in writes
	// of sixteen.
	uint64_t sum = 0;
	for (size_t i = 1; i < model->rx_doorbell_values.size(); i++) {
		EXPECT_EQ(model->rx_doorbell_values[i], 16u) << i;
		sum += model->rx_doorbell_values[i];
	}
	EXPECT_EQ(sum, 2 * 127 * 4 + 2 * 4u);
}

TEST_F(x3100_bench, first_revision_takes_the_initial_count_from_the_adapter) {
	ASSERT_EQ(probe([](x3100_model& m) { m.put(m.vpath(0) + 0xA98, 0xE024); }, false, 1), 0);
	ASSERT_EQ(open(), 0);
	ASSERT_EQ(model->rx_doorbell_values.size(), 1u);
	EXPECT_EQ(model->rx_doorbell_values[0], 0x24u);
}

struct write_back {
	uint16_t length;
	unsigned int code;
	bool bad_length;
};

TEST_F(x3100_bench, hostile_receive_write_backs_are_dropped_and_counted) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(open(), 0);
	const write_back cases[] = {
		{ 0, 0, true }, { 4, 0, true }, { 17, 0, true }, { 1527, 0, true }, { 0x3fff, 0, true }, { 0xffff, 0, true },
		{ 64, 3, false }, { 0, 0xf, false },
	};
	for (const write_back& c : cases) {
		uint32_t lengths = hw()->bad_length, codes = hw()->bad_code;
		ASSERT_TRUE(model->complete_rx(c.length, c.code));
		poll();
		EXPECT_EQ(hw_test::drop_received(netdev), 0u) << c.length;
		EXPECT_EQ(hw()->bad_length, lengths + (c.bad_length ? 1 : 0)) << c.length;
		EXPECT_EQ(hw()->bad_code, codes + (c.code ? 1 : 0)) << c.length;
	}
	// Still receiving, and the ring's buffers never left it.
	bytes in = frame_of(1514, 3);
	model->rx_credit = 16;
	ASSERT_TRUE(model->receive(in));
	poll();
	auto got = take_received();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], in);
	EXPECT_EQ(netdev->rx_stats.bad, sizeof(cases) / sizeof(cases[0]));
}

// The frame length refused, the open masks the path and waits for its
// reset before the ring it gave the receive controller goes.
TEST_F(x3100_bench, frame_length_out_of_range_fails_the_open) {
	ASSERT_EQ(probe([](x3100_model& m) {
		for (uint32_t o : { 0x1D8u, 0x1E0u, 0x1E8u })
			m.put(m.cfg(0) + o, 1000);
	}),
		0);
	EXPECT_EQ(open(), err(nimb::POSIX_EPERM, 2));
	EXPECT_FALSE(hw()->vpath.open);
	EXPECT_EQ(hw()->deployed, 0u);
	EXPECT_FALSE(model->complete_rx(64, 0)) << "the path still reaches its freed ring";
	EXPECT_EQ(model->dma_faults, 0u);
}

// Open and close write the documented words (the model checks open's as
// the first receive doorbell arrives); the close unmasks the master mask
// again in function modes 1, 5, 8 and 9 only.
TEST_F(x3100_bench, open_and_close_write_the_documented_words) {
	for (uint8_t mode : { 0, 1, 2, 5, 8, 9, 10 }) {
		ASSERT_EQ(probe([mode](x3100_model& m) { m.function_mode = mode; }), 0);
		ASSERT_EQ(open(), 0);
		expect_documented();
		bytes out = frame_of(60, mode);
		ASSERT_EQ(send(out), 0);
		ASSERT_EQ(model->sent.size(), 1u) << "mode " << int{mode};
		bytes in = frame_of(100, mode);
		ASSERT_TRUE(model->receive(in));
		poll();
		EXPECT_EQ(take_received().size(), 1u) << "mode " << int{mode};
		model->watch();
		nimb::net_device_close(netdev);
		model->check_close();
		hw_test::report_wrong(model.get(), "mode " + std::to_string(mode) + ": ");
		remove_adapter(nimb::x3100_remove);
		release_model("the adapter");
		nimb::host_pci_reset();
	}
}

TEST_F(x3100_bench, close_whose_path_reset_never_ends_keeps_the_memory) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(open(), 0);
	model->reset_bits = uint64_t{1} << 63;
	nimb::net_device_close(netdev);
	EXPECT_TRUE(hw()->stuck);
	// The adapter may still write its ring: no fault.
	EXPECT_TRUE(model->complete_rx(64, 0));
	EXPECT_EQ(model->dma_faults, 0u);
	EXPECT_EQ(open(), err(nimb::POSIX_EBUSY));
	// Out of reset at last: the memory goes and the path opens again.
	model->reset_bits = 0;
	ASSERT_EQ(open(), 0);
	EXPECT_FALSE(hw()->stuck);
	bytes in = frame_of(200, 9);
	ASSERT_TRUE(model->receive(in));
	poll();
	auto got = take_received();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], in);
}

} // namespace
