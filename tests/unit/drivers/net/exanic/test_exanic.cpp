// The ExaNIC driver against the simulated adapter: the id table, the
// EEPROM on either I2C line set (and on neither), one device per present
// port with its own address, frames both ways on two ports, chunked
// reception across a lap of the region and a reopen, hostile chunk and
// feedback write-backs, the transmit region's slot count, and the speed
// stepping of a port whose link is down on the virtual clock.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "core/errno.h"
#include "core/iobuf.h"
#include "core/retry.h"
#include "drivers/net/exanic/exanic.h"
#include "drivers/net/exanic/exanic_model.h"
#include "harness/hw_fixture.h"
#include "harness/low_dma.h"
#include "net/netdevice.h"
#include "platform/host/host_clock.h"

namespace {

using hw_test::bytes;
using hw_test::exanic_model;

constexpr int err(uint32_t posix, uint32_t uniq = 0) { return nimb::make_error(posix, nimb::FILENO_exanic, uniq); }

// Holds the model, the PCI device and the adapter of one probe. TearDown() closes and removes the
// driver's side before it drops the model, then checks that no DMA mapping is left.
class exanic_bench : public hw_test::hw_fixture {
protected:
	void TearDown() override {
		// adapter is null after a failed probe, and then there is nothing to remove. A port entry
		// is null where the probe made no device.
		if (adapter) {
			for (nimb::exanic_port_state* p : adapter->ports) {
				if (p && nimb::netdev_is_open(p->netdev))
					nimb::net_device_close(p->netdev);
			}
			nimb::exanic_remove(&pci);
			adapter = nullptr;
		}
		if (model)
			EXPECT_EQ(model->dma_faults, 0u) << "the adapter reached memory it did not own";
		model.reset();
		EXPECT_EQ(dma_state.mapped, 0u) << "DMA memory left mapped";
		hw_fixture::TearDown();
	}

	// setup runs when the model exists but the driver has not seen it yet, so a test can change
	// the EEPROM, ports or transmit areas that the probe reads. adapter is set on success only,
	// which is what TearDown() goes by.
	template <typename Setup> int probe(unsigned int ports, unsigned int line_set, Setup setup) {
		hw_test::low_dma_device_init(&dma, &dma_state);
		model = std::make_unique<exanic_model>(ports, line_set);
		setup();
		pci = nimb::pci_device{};
		pci.busdevfn = model->fn->busdevfn;
		EXPECT_EQ(nimb::pci_device_load(&pci), 0);
		EXPECT_EQ(nimb::pci_driver_match(&pci), 0);
		pci.dma = dma;
		int rc = nimb::exanic_probe(&pci);
		if (rc == 0)
			adapter = static_cast<nimb::exanic_adapter*>(nimb::pci_get_drvdata(&pci));
		return rc;
	}
	int probe(unsigned int ports = 2, unsigned int line_set = 0) {
		return probe(ports, line_set, [] {});
	}
	nimb::exanic_port_state* port(unsigned int i) { return adapter->ports[i]; }
	nimb::net_device* dev(unsigned int i) { return adapter->ports[i]->netdev; }
	bytes frame(unsigned int i, size_t length, uint8_t seed) {
		uint8_t mac[6];
		std::memcpy(mac, dev(i)->ll_addr, 6);
		return hw_test::frame_to(mac, length, seed);
	}
	std::vector<bytes> received(unsigned int i) { return hw_test::take_received(dev(i)); }

	std::unique_ptr<exanic_model> model;
	nimb::pci_device pci{};
	nimb::exanic_adapter* adapter = nullptr;
};

TEST(exanic_ids, table_is_the_documented_one) {
	hw_test::expect_pci_ids(nimb::exanic_probe,
		{ { 0x10ee, 0x2b00, "exanic-old", 0 }, { 0x1ce4, 0x0001, "exanic-x4", 0 },
			{ 0x1ce4, 0x0002, "exanic-x2", 0 }, { 0x1ce4, 0x0003, "exanic-x10", 0 },
			{ 0x1ce4, 0x0004, "exanic-x10gm", 0 }, { 0x1ce4, 0x0005, "exanic-x40", 0 },
			{ 0x1ce4, 0x0006, "exanic-x10hpt", 0 }, { 0x1ce4, 0x0007, "exanic-x40g", 0 } });
}

class exanic_line_sets : public exanic_bench, public ::testing::WithParamInterface<unsigned int> {};

TEST_P(exanic_line_sets, one_device_per_present_port_and_frames_both_ways) {
	ASSERT_EQ(probe(4, GetParam(), [&] {
		// With 0xfe in the last byte port 1 gets 0xff, the highest value that byte holds.
		model->eeprom.memory[5] = 0xfe;
		model->ports[2].absent = true;
		model->set_tx_area(3, 0, 0);
	}), 0);
	// Port 2 is absent and port 3 has no transmit area.
	ASSERT_NE(port(0), nullptr);
	ASSERT_NE(port(1), nullptr);
	EXPECT_EQ(port(2), nullptr);
	EXPECT_EQ(port(3), nullptr);
	const uint8_t base[6] = { 0x64, 0x3f, 0x5f, 0x01, 0x02, 0xfe };
	EXPECT_EQ(std::memcmp(dev(0)->hw_addr, base, 6), 0);
	// The port number goes into the last byte without a carry.
	EXPECT_EQ(dev(1)->hw_addr[4], 0x02);
	EXPECT_EQ(dev(1)->hw_addr[5], 0xff);
	for (unsigned int i = 0; i < 2; i++)
		ASSERT_EQ(nimb::net_device_open(dev(i)), 0);
	// Forty rounds are more than the 32 slots of a 64 KiB area, so slots are reused. The model
	// writes feedback within the doorbell, so the poll that follows can already see the send
	// confirmed.
	for (unsigned int n = 0; n < 40; n++) {
		for (unsigned int i = 0; i < 2; i++) {
			bytes out = frame(i, 60 + (n * 97 + i) % 1455, static_cast<uint8_t>(n));
			ASSERT_EQ(hw_test::send_frame(dev(i), out), 0);
			ASSERT_EQ(model->ports[i].sent.back(), out);
			// 116 and 236 bytes end on a chunk boundary with the FCS.
			size_t len = n == 0 ? 116 : n == 1 ? 236 : n == 2 ? 1518 : 60 + (n * 31) % 1400;
			bytes in = frame(i, len, static_cast<uint8_t>(n + i));
			ASSERT_TRUE(model->receive(i, in));
			nimb::net_device_poll(dev(i));
			auto got = received(i);
			ASSERT_EQ(got.size(), 1u);
			ASSERT_EQ(got[0], in);
		}
	}
	for (unsigned int i = 0; i < 2; i++) {
		EXPECT_EQ(dev(i)->tx_stats.good, 40u);
		EXPECT_EQ(dev(i)->rx_stats.bad, 0u);
	}
}

INSTANTIATE_TEST_SUITE_P(sets, exanic_line_sets, ::testing::Values(0u, 1u));

TEST_F(exanic_bench, probe_resets_every_port_block_and_writes_0xf0_to_0x138) {
	ASSERT_EQ(probe(), 0);
	// Each of the 8 port blocks (0x200 + 0x40 i): 0 to enable, +0x34 and
	// the receive region base; then 0 to the feedback base; then 0xf0 to
	// 0x138.
	std::vector<hw_test::reg_access> documented;
	// The writes cover all eight blocks although two ports are present here. Port 1's block starts
	// at 0x240, so its entries are 0x240, 0x274, 0x254 and 0x258.
	for (uint32_t i = 0; i < 8; i++) {
		uint32_t block = 0x200 + 0x40 * i;
		for (uint32_t reg : { 0x00u, 0x34u, 0x14u, 0x18u })
			documented.push_back({ block + reg, 4, true, 0 });
	}
	documented.push_back({ 0x14, 4, true, 0 });
	documented.push_back({ 0x18, 4, true, 0 });
	documented.push_back({ 0x138, 4, true, 0xf0 });
	EXPECT_TRUE(model->regs.trace_has(documented));
}

TEST_F(exanic_bench, eeprom_on_no_line_set_fails_the_probe_and_frees_all) {
	// An EEPROM that never acknowledges looks absent on both line sets. The null adapter makes
	// TearDown() skip the removal, so its mapping check shows that the probe itself cleaned up.
	EXPECT_EQ(probe(2, 0, [&] { model->eeprom.never_ack = true; }), err(nimb::POSIX_ENODEV, 2));
	EXPECT_EQ(adapter, nullptr);
}

TEST_F(exanic_bench, reception_laps_the_region_and_starts_again_after_a_reopen) {
	ASSERT_EQ(probe(1), 0);
	// The second round shows that a reopen starts at chunk 0 and generation 0 again: the model's
	// counter restarts when the region base is written, and a driver that kept its old position
	// would look for generation 1.
	for (int round = 0; round < 2; round++) {
		ASSERT_EQ(nimb::net_device_open(dev(0)), 0);
		// 1518 bytes and the FCS take 13 chunks: 1300 frames pass the end
		// of the region and the generation moves on.
		for (unsigned int n = 0; n < 1300; n++) {
			// Lengths 1518, 1517 and 1516 all need 13 chunks, and 1300 times 13 is 16900, which is
			// 516 past the 16384 of one lap.
			bytes in = frame(0, 1518 - n % 3, static_cast<uint8_t>(n));
			ASSERT_TRUE(model->receive(0, in));
			nimb::net_device_poll(dev(0));
			auto got = received(0);
			ASSERT_EQ(got.size(), 1u) << n;
			ASSERT_EQ(got[0], in) << n;
		}
		EXPECT_GT(port(0)->rx_consumer, 16384u);
		nimb::net_device_close(dev(0));
		EXPECT_FALSE(model->receiving(0));
	}
}

struct chunk_case {
	const char* name;
	// Chunks written as (data length, descriptor bits beside the generation).
	std::vector<std::pair<size_t, uint32_t>> chunks;
	int rc;
	uint32_t nimb::exanic_port_state::*counter;
};

class exanic_hostile : public exanic_bench, public ::testing::WithParamInterface<chunk_case> {};

TEST_P(exanic_hostile, write_back_is_dropped_and_counted_and_reception_goes_on) {
	const chunk_case& c = GetParam();
	ASSERT_EQ(probe(1), 0);
	ASSERT_EQ(nimb::net_device_open(dev(0)), 0);
	// Each lap writes the bad chunks and then a good frame, so the counts must rise by exactly one
	// a lap and the driver must find the start of the next frame by itself.
	for (unsigned int lap = 0; lap < 3; lap++) {
		for (const auto& [length, bits] : c.chunks) {
			// The shift by 14 divides by 16384 as receive() does, so the chunk counts as new and
			// is rejected for its length or status alone.
			uint32_t generation = (model->ports[0].rx_counter >> 14) & 0xff;
			model->write_chunk(0, bytes(length, 0xa5), generation << 24 | bits);
		}
		nimb::net_device_poll(dev(0));
		EXPECT_TRUE(received(0).empty());
		EXPECT_EQ(dev(0)->rx_stats.bad, lap + 1);
		EXPECT_EQ(dev(0)->rx_stats.errors[0].rc, c.rc);
		if (c.counter)
			EXPECT_EQ(port(0)->*c.counter, lap + 1);
		bytes good = frame(0, 300, static_cast<uint8_t>(lap));
		ASSERT_TRUE(model->receive(0, good));
		nimb::net_device_poll(dev(0));
		auto got = received(0);
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(got[0], good);
	}
}

// Thirteen full chunks, none marked last, make 1560 bytes; the last 4 added by with_last() bring
// the frame to 1564.
const std::vector<std::pair<size_t, uint32_t>> oversized(13, { 120, 0 });

std::vector<std::pair<size_t, uint32_t>> with_last(std::vector<std::pair<size_t, uint32_t>> chunks, size_t n,
	uint32_t bits) {
	chunks.push_back({ n, bits });
	return chunks;
}

// The low descriptor byte is the status and the next one the length. A length of 200 exceeds the
// 120 a chunk holds, 3 is less than the 4-byte FCS, and 17 is one short of a 14-byte Ethernet
// header plus FCS. A status of 5 is expected back as the 5 in the EIO code.
INSTANTIATE_TEST_SUITE_P(table, exanic_hostile,
	::testing::Values(chunk_case{ "bad_status", { { 64, 64u << 8 | 0x5 } }, err(nimb::POSIX_EIO, 5), nullptr },
		chunk_case{ "length_beyond_the_chunk", { { 120, 0 }, { 120, 200u << 8 } }, err(nimb::POSIX_EPROTO),
			&nimb::exanic_port_state::bad_chunk },
		chunk_case{ "length_255", { { 120, 255u << 8 } }, err(nimb::POSIX_EPROTO),
			&nimb::exanic_port_state::bad_chunk },
		chunk_case{ "shorter_than_the_fcs", { { 3, 3u << 8 } }, err(nimb::POSIX_EINVAL),
			&nimb::exanic_port_state::runt },
		chunk_case{ "header_and_fcs_less_one", { { 17, 17u << 8 } }, err(nimb::POSIX_EINVAL),
			&nimb::exanic_port_state::runt },
		chunk_case{ "longer_than_1522", with_last(oversized, 4, 4u << 8), err(nimb::POSIX_ERANGE), nullptr }),
	[](const ::testing::TestParamInfo<chunk_case>& info) { return info.param.name; });

TEST_F(exanic_bench, chunk_overwritten_while_read_loses_the_whole_frame) {
	ASSERT_EQ(probe(1), 0);
	ASSERT_EQ(nimb::net_device_open(dev(0)), 0);
	ASSERT_TRUE(model->receive(0, frame(0, 400, 1)));
	// The second chunk of four now carries a later lap's generation.
	model->rewrite_generation(0, 1, 1);
	nimb::net_device_poll(dev(0));
	EXPECT_TRUE(received(0).empty());
	EXPECT_EQ(dev(0)->rx_stats.bad, 1u);
	EXPECT_EQ(dev(0)->rx_stats.errors[0].rc, err(nimb::POSIX_ENOBUFS));
	// The model's counter stands at 4, so this frame lands after the rest of the broken one, which
	// the driver has to pass over without delivering any of it.
	bytes good = frame(0, 200, 2);
	ASSERT_TRUE(model->receive(0, good));
	nimb::net_device_poll(dev(0));
	auto got = received(0);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], good);
}

TEST_F(exanic_bench, frame_in_assembly_at_close_is_cancelled) {
	ASSERT_EQ(probe(1), 0);
	ASSERT_EQ(nimb::net_device_open(dev(0)), 0);
	// Descriptor 0 is generation 0 with length 0, so the driver holds the 120 bytes and waits for
	// more.
	model->write_chunk(0, bytes(120, 1), 0);
	nimb::net_device_poll(dev(0));
	EXPECT_NE(port(0)->rx_frame, nullptr);
	nimb::net_device_close(dev(0));
	EXPECT_EQ(dev(0)->rx_stats.errors[0].rc, err(nimb::POSIX_ECANCELED));
	EXPECT_EQ(port(0)->rx_frame, nullptr);
}

TEST_F(exanic_bench, feedback_decides_completion_and_a_word_beyond_the_sent_is_dropped) {
	ASSERT_EQ(probe(2), 0);
	ASSERT_EQ(nimb::net_device_open(dev(1)), 0);
	ASSERT_EQ(port(1)->tx_count, 32u);
	EXPECT_EQ(port(1)->tx_feedback_slot, 64u);
	// With feedback held no slot comes free: 32 sends fill the ring and the next one fails.
	model->hold_feedback = true;
	for (uint8_t i = 0; i < 32; i++)
		ASSERT_EQ(hw_test::send_filled(dev(1), 64, i), 0);
	EXPECT_EQ(hw_test::send_filled(dev(1), 64, 32), err(nimb::POSIX_ENOBUFS));
	// Longer than a slot holds, past the core's own limit: the driver's
	// refusal, asked directly.
	nimb::io_buffer* huge = nimb::io_buffer_alloc(2039);
	nimb::io_buffer_put(huge, 2039);
	// 2039 bytes and the 10-byte header make 2049, one more than a 2048-byte slot. The ring is
	// still full, so ENOTSUP also shows that the length is judged before the free slots. A refused
	// buffer stays with the caller, who frees it below.
	EXPECT_EQ(dev(1)->op->transmit(dev(1), huge), err(nimb::POSIX_ENOTSUP));
	nimb::io_buffer_free(huge);
	model->write_feedback(64, 40);
	nimb::net_device_poll(dev(1));
	EXPECT_EQ(port(1)->bad_feedback, 1u);
	EXPECT_EQ(port(1)->tx_consumer, 0u);
	model->write_feedback(64, 10);
	nimb::net_device_poll(dev(1));
	EXPECT_EQ(port(1)->tx_consumer, 10u);
	// All 32 held sequences go into the same word and the last one stays, so one poll has to
	// complete the remaining 22 frames.
	model->confirm();
	nimb::net_device_poll(dev(1));
	EXPECT_EQ(port(1)->tx_consumer, 32u);
	EXPECT_EQ(dev(1)->tx_stats.good, 32u);
}

struct area_case {
	uint32_t offset, size;
	unsigned int slots;
};

class exanic_areas : public exanic_bench, public ::testing::WithParamInterface<area_case> {};

TEST_P(exanic_areas, slots_stay_inside_the_region_and_count_a_power_of_two) {
	const area_case& c = GetParam();
	ASSERT_EQ(probe(1, 0, [&] { model->set_tx_area(0, c.offset, c.size); }), 0);
	if (!c.slots) {
		EXPECT_EQ(port(0), nullptr);
		return;
	}
	ASSERT_NE(port(0), nullptr);
	EXPECT_EQ(port(0)->tx_count, c.slots);
	ASSERT_EQ(nimb::net_device_open(dev(0)), 0);
	// Three sends more than there are slots take the ring past its end; polling each time lets the
	// driver free the slot just used.
	for (unsigned int i = 0; i < c.slots + 3; i++) {
		ASSERT_EQ(hw_test::send_filled(dev(0), 100, static_cast<uint8_t>(i)), 0);
		nimb::net_device_poll(dev(0));
	}
	EXPECT_EQ(model->ports[0].sent.size(), c.slots + 3);
}

// A slot takes 2048 bytes. The whole region would hold 512, but 256 is the expected limit; 3 *
// 2048 is rounded down to 2; an area starting 4096 before the end gets 2 whatever its size says;
// one starting at the end or smaller than a slot gets none, and so no device.
INSTANTIATE_TEST_SUITE_P(table, exanic_areas,
	::testing::Values(area_case{ 0, 1024 * 1024, 256 }, area_case{ 0, 3 * 2048, 2 },
		area_case{ 1024 * 1024 - 4096, 64 * 1024, 2 }, area_case{ 1024 * 1024, 4096, 0 },
		area_case{ 0, 1024, 0 }));

TEST_F(exanic_bench, link_down_steps_through_the_supported_speeds_every_second) {
	// Up at probe, down by the open: the first check must see it.
	ASSERT_EQ(probe(1), 0);
	EXPECT_TRUE(nimb::netdev_link_ok(dev(0)));
	model->ports[0].link = false;
	ASSERT_EQ(nimb::net_device_open(dev(0)), 0);
	EXPECT_EQ(model->ports[0].speeds, (std::vector<uint32_t>{ 10000 }));
	model->ports[0].speeds.clear();
	// A check comes every 1024 ticks: at 1023 the list still has s entries, and one tick later the
	// next speed is written. The default caps allow 10000 and 1000, so the two alternate.
	for (int s = 0; s < 4; s++) {
		nimb::host_clock_advance(1023);
		nimb::retry_timers_poll();
		EXPECT_EQ(model->ports[0].speeds.size(), static_cast<size_t>(s));
		nimb::host_clock_advance(1);
		nimb::retry_timers_poll();
	}
	EXPECT_EQ(model->ports[0].speeds, (std::vector<uint32_t>{ 10000, 1000, 10000, 1000 }));
	EXPECT_FALSE(nimb::netdev_link_ok(dev(0)));
	model->ports[0].link = true;
	nimb::host_clock_advance(1024);
	nimb::retry_timers_poll();
	EXPECT_TRUE(nimb::netdev_link_ok(dev(0)));
	// With the link up another period must write no speed, so the list stays at 4.
	nimb::host_clock_advance(1024);
	nimb::retry_timers_poll();
	EXPECT_EQ(model->ports[0].speeds.size(), 4u);
	nimb::net_device_close(dev(0));
	EXPECT_FALSE(nimb::retry_timer_running(&port(0)->timer));
}

} // namespace
