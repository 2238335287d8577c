// The nx driver against the simulated adapter: the id table, the internal
// register window for each BAR size, firmware found running or started
// (and every way that fails), the address per port, the mailbox's
// answers, frames both ways across a reopen, the command ring's limit,
// hostile status entries and consumer words, interrupts, the link, a
// firmware that will not let go of its contexts, and the clp settings.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "core/errno.h"
#include "core/iobuf.h"
#include "core/settings.h"
#include "core/timer.h"
#include "drivers/net/nx/nx.h"
#include "harness/hw_fixture.h"
#include "harness/low_dma.h"
#include "drivers/net/nx/nx_model.h"
#include "net/netdevice.h"

namespace {

using hw_test::bytes;
using hw_test::nx_model;

constexpr size_t MIB = size_t{1} << 20;

// The second argument tells apart failures that share a POSIX code, so a test pins the exact exit:
// ETIMEDOUT alone appears below with 2, 10, 12 and 13.
constexpr int err(uint32_t posix, uint32_t uniq = 0) { return nimb::make_error(posix, nimb::FILENO_nx, uniq); }

// Each test builds its own model through probe(), so registers, counters and armed faults start
// fresh. The helpers that use netdev need a probe that returned 0.
class nx_bench : public hw_test::nic_bench<nx_model> {
protected:
	// The driver is removed while the model still exists, then the model is released, and the base
	// fixture goes last. Releasing the model earlier would leave the driver's remove without a
	// device behind its registers.
	void TearDown() override {
		remove_adapter(nimb::nx_remove);
		release_model("the adapter");
		hw_fixture::TearDown();
	}
	// The setup callback runs after the model is built and before the driver's probe. That is the
	// one moment when a test can change registers or arm a fault and have the probe itself meet
	// it.
	template <typename Setup> int probe(size_t bar, unsigned int function, bool initialised, Setup setup) {
		hw_test::low_dma_device_init(&dma, &dma_state);
		model = std::make_unique<nx_model>(bar, function, initialised);
		setup();
		return probe_pci(model->fn->busdevfn, nimb::nx_probe, true);
	}
	int probe(size_t bar = 128 * MIB) {
		return probe(bar, 0, true, [] {});
	}
	nimb::nx_adapter* priv() { return static_cast<nimb::nx_adapter*>(netdev->priv); }
	void poll() { nimb::net_device_poll(netdev); }
	// The destination is the address that function 0 reports, checked in the reopen test. The seed
	// varies the contents, so a stale or swapped frame does not compare equal.
	bytes frame(size_t length, uint8_t seed) {
		const uint8_t mac[6] = { 0x02, 0, 0, 0, 0, 0x10 };
		return hw_test::frame_to(mac, length, seed);
	}
	// Every transmit completed, every buffer posted.
	void settle() {
		poll();
		poll();
	}
};

TEST(nx_ids, table_is_the_documented_one) {
	hw_test::expect_pci_ids(nimb::nx_probe, { { 0x4040, 0x0100, "nx", 0 } });
}

// The parameter is the BAR size, so the same traffic runs through each way the driver reaches the
// internal registers.
class nx_bars : public nx_bench, public ::testing::WithParamInterface<size_t> {};

TEST_P(nx_bars, frames_both_ways_across_a_reopen_through_the_window) {
	ASSERT_EQ(probe(GetParam()), 0);
	const uint8_t mac[6] = { 0x02, 0, 0, 0, 0, 0x10 };
	EXPECT_EQ(std::memcmp(netdev->hw_addr, mac, 6), 0);
	// The second round shows that a close leaves nothing behind that hinders the next open. The
	// filter list is cleared by hand on both sides of the close, because the size checks expect
	// just the two entries of the latest open or close.
	for (int round = 0; round < 2; round++) {
		ASSERT_EQ(nimb::net_device_open(netdev), 0);
		EXPECT_TRUE(model->rx_context && model->tx_context);
		EXPECT_EQ(model->rx_posted, 16u);
		ASSERT_EQ(model->filters.size(), 2u);
		// Opening adds two filter entries, broadcast first and then the station address. Closing
		// sends two as well, and there the first one carries 2 instead of 1.
		EXPECT_EQ(model->filters[0].first, 1u);
		EXPECT_EQ(model->filters[0].second[0], 0xff);
		EXPECT_EQ(std::memcmp(model->filters[1].second.data(), mac, 6), 0);
		for (unsigned int i = 0; i < 40; i++) {
			// Lengths run from 60 to at most 1514: i = 20 gives 60 + 1420 = 1480, and i = 21 wraps
			// to 60 + 36 = 96.
			bytes out = frame(60 + (i * 71) % 1455, static_cast<uint8_t>(i));
			ASSERT_EQ(send(out), 0);
			poll();
			ASSERT_FALSE(model->sent.empty());
			ASSERT_EQ(model->sent.back(), out);
			// Every third frame is placed two bytes into its buffer, and the driver must still
			// hand up exactly the bytes of `in`. Multiples of 9 are also multiples of 3, so the
			// 1514-byte frames always arrive with this offset.
			model->data_offset = static_cast<uint8_t>(i % 3 == 0 ? 2 : 0);
			bytes in = frame(i % 9 == 0 ? 1514 : 60 + (i * 13) % 1400, static_cast<uint8_t>(i + 1));
			ASSERT_TRUE(model->receive(in));
			poll();
			auto got = take_received();
			ASSERT_EQ(got.size(), 1u) << i;
			ASSERT_EQ(got[0], in);
		}
		// The counter survives the close: 40 after the first round, 80 after the second.
		EXPECT_EQ(netdev->tx_stats.good, 40u * (round + 1));
		model->filters.clear();
		nimb::net_device_close(netdev);
		EXPECT_FALSE(model->rx_context || model->tx_context);
		ASSERT_EQ(model->filters.size(), 2u);
		EXPECT_EQ(model->filters[0].first, 2u);
		model->filters.clear();
		EXPECT_EQ(dma_state.mapped, 0u);
	}
	EXPECT_EQ(model->stray, 0u);
}

INSTANTIATE_TEST_SUITE_P(table, nx_bars, ::testing::Values(128 * MIB, 32 * MIB, 2 * MIB));

// Uses the 2 MiB BAR, where window moves can be counted. An address the driver cannot map must
// leave the window where it was, or the next ordinary access would go astray.
TEST_F(nx_bench, window_moves_only_when_it_changes_and_an_unknown_hub_reaches_offset_0) {
	ASSERT_EQ(probe(2 * MIB), 0);
	nimb::nx_adapter* a = priv();
	(void)nimb::nx_read(a, 0x2202298);
	// The baseline is taken after one read, since the probe has already moved the window and the
	// count so far is of no interest. The next read lies close to 0x2202298 and must reuse the
	// same window.
	unsigned int moved = model->window_writes;
	(void)nimb::nx_read(a, 0x22020fc);
	EXPECT_EQ(model->window_writes, moved);
	// A distant address costs exactly one window write, and the value must arrive at the full
	// internal address, not just at the same offset in the old window.
	nimb::nx_write(a, 0x1100030, 7);
	EXPECT_EQ(model->window_writes, moved + 1);
	EXPECT_EQ(model->regs[0x1100030], 7u);
	EXPECT_EQ(model->stray, 0u);
	(void)nimb::nx_read(a, 0x05000000);
	// The unmapped read shows up as one stray access in the model, while the window count stays at
	// the value from the write above.
	EXPECT_EQ(model->stray, 1u);
	EXPECT_EQ(model->window_writes, moved + 1);
}

// 64 MiB lies between two accepted sizes, 32 and 128 MiB, so the driver has to match sizes exactly
// and not by range.
TEST_F(nx_bench, bar_of_another_size_is_refused) {
	EXPECT_EQ(probe(64 * MIB, 0, true, [] {}), err(nimb::POSIX_EINVAL, 19));
}

struct start_case {
	const char* name;
	bool initialised;
	// Runs on the finished model before the probe. It is a plain function pointer, so the lambdas
	// in the table cannot capture anything.
	void (*setup)(nx_model*);
	int rc;
	bool kicked;	// the start-up writes were made
};

class nx_start : public nx_bench, public ::testing::WithParamInterface<start_case> {};

TEST_P(nx_start, firmware_found_or_started) {
	const start_case& c = GetParam();
	uint64_t before = nimb::timer_ticks();
	int rc = probe(128 * MIB, 0, c.initialised, [&] { c.setup(model.get()); });
	EXPECT_EQ(rc, c.rc);
	// A recorded write to 0x330005c stands for the whole start-up sequence. Firmware found running
	// must not be started again, and an image refused as not loaded must not be started at all.
	EXPECT_EQ(model->writes.count(0x330005c) != 0, c.kicked);
	// The time limit applies to both cases that begin with running firmware and succeed, including
	// the one whose receive processor comes up late.
	if (rc == 0 && c.initialised)
		EXPECT_LT(nimb::timer_ticks() - before, 2 * nimb::TICKS_PER_SEC);
	if (rc == 0) {
		EXPECT_EQ(model->regs[0x2202250], 0xf00fu);
		// Function 0 sets up all eight functions; the model sees its own.
		EXPECT_EQ(model->config_c8, std::vector<uint32_t>{ 0x000f1000 });
	}
}

// The values 49 and 50 for boot_reads sit on either side of the driver's patience: the first still
// succeeds, the second ends in ETIMEDOUT.
INSTANTIATE_TEST_SUITE_P(table, nx_start,
	::testing::Values(start_case{ "already_running", true, [](nx_model*) {}, 0, false },
		start_case{ "started", false, [](nx_model*) {}, 0, true },
		start_case{ "started_at_the_last_look", false, [](nx_model* m) { m->boot_reads = 49; }, 0, true },
		start_case{ "never_starts", false, [](nx_model* m) { m->boot_reads = 50; }, err(nimb::POSIX_ETIMEDOUT, 12),
			true },
		start_case{ "not_loaded", false,
			[](nx_model* m) { m->regs[0x22021fc] = 0x55555555; }, err(nimb::POSIX_EIO, 11), false },
		start_case{ "loaded_mark_and_signature", false,
			[](nx_model* m) {
				// The same mark that makes the previous case fail. With the value in 0x3300008
				// added, the probe goes on to start the firmware, so the mark alone does not
				// decide.
				m->regs[0x22021fc] = 0x55555555;
				m->regs[0x3300008] = 0x0080000f;
			},
			0, true },
		start_case{ "receive_processor_a_second_late", true, [](nx_model* m) { m->rcv_late = 1; }, 0, false },
		start_case{ "receive_processor_never", true, [](nx_model* m) { m->rcv_late = 2; },
			err(nimb::POSIX_ETIMEDOUT, 13), false },
		start_case{ "port_disabled", true, [](nx_model* m) { m->regs[0x22020fc] = 0xfe; },
			err(nimb::POSIX_ENOTSUP, 21), false }),
	[](const ::testing::TestParamInfo<start_case>& info) { return info.param.name; });

TEST_F(nx_bench, address_of_each_port) {
	for (unsigned int function : { 1u, 2u, 3u }) {
		ASSERT_EQ(probe(32 * MIB, function, true, [] {}), 0);
		// The last byte follows from the function number: 1 gives 0x10 + 1 = 0x11, 2 gives 0x20
		// and 3 gives 0x21.
		const uint8_t mac[6] = { 0x02, 0, 0, 0, 0, static_cast<uint8_t>(0x10 * (function / 2 + 1) + function % 2) };
		EXPECT_EQ(std::memcmp(netdev->hw_addr, mac, 6), 0) << function;
		EXPECT_EQ(priv()->port, function);
		// The set-up for all functions belongs to function 0, so the others must leave this list
		// empty.
		EXPECT_TRUE(model->config_c8.empty());
		// The adapter has to go before its model, and both before the next pass builds a new pair.
		remove_adapter(nimb::nx_remove);
		model.reset();
	}
}

// A response the firmware writes, or silence, and the code nx_command must turn it into. Response
// 3 and no answer at all give the same code, while a value outside the known ones, here 7, gives
// EPROTO.
struct mailbox_case {
	uint32_t response;
	bool silent;
	int rc;
};

class nx_mailbox : public nx_bench, public ::testing::WithParamInterface<mailbox_case> {};

TEST_P(nx_mailbox, answers_of_the_firmware) {
	const mailbox_case& c = GetParam();
	ASSERT_EQ(probe(), 0);
	// Armed after the probe, so the commands sent while probing are answered normally.
	model->respond_with[11] = c.response;
	if (c.silent)
		model->silent = 11;
	EXPECT_EQ(nimb::nx_command(priv(), 11, 1, 2, 3), c.rc);
	// The signature and the third argument must have reached the mailbox registers whatever the
	// answer was, so these two checks hold for the failing cases too.
	EXPECT_EQ(model->regs[0x2202228], 0xcafe0100u);
	EXPECT_EQ(model->regs[0x2202224], 3u);
}

INSTANTIATE_TEST_SUITE_P(table, nx_mailbox,
	::testing::Values(mailbox_case{ 1, false, 0 }, mailbox_case{ 2, false, err(nimb::POSIX_EIO, 14) },
		mailbox_case{ 3, false, err(nimb::POSIX_ETIMEDOUT, 2) }, mailbox_case{ 7, false, err(nimb::POSIX_EPROTO, 15) },
		mailbox_case{ 1, true, err(nimb::POSIX_ETIMEDOUT, 2) }));

struct open_case {
	const char* name;
	uint32_t command;
	int rc;
};

class nx_open_errors : public nx_bench, public ::testing::WithParamInterface<open_case> {};

// Whichever context is refused, neither may remain and no DMA mapping may be left over. The open
// at the end, with the refusal lifted, shows that the failed one left no state in the way.
TEST_P(nx_open_errors, open_fails_and_gives_everything_back) {
	const open_case& c = GetParam();
	ASSERT_EQ(probe(), 0);
	model->respond_with[c.command] = 2;
	EXPECT_EQ(nimb::net_device_open(netdev), c.rc);
	EXPECT_FALSE(model->rx_context || model->tx_context);
	EXPECT_EQ(dma_state.mapped, 0u);
	model->respond_with.clear();
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
}

INSTANTIATE_TEST_SUITE_P(table, nx_open_errors,
	::testing::Values(open_case{ "receive_context", 7, err(nimb::POSIX_EIO, 14) },
		open_case{ "transmit_context", 9, err(nimb::POSIX_EIO, 14) }),
	[](const ::testing::TestParamInfo<open_case>& info) { return info.param.name; });

TEST_F(nx_bench, eighth_command_in_flight_is_refused) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// The ring must be empty before the count starts, otherwise fewer than seven sends would fit.
	settle();
	model->hold_tx = true;
	for (uint8_t i = 0; i < 7; i++)
		ASSERT_EQ(hw_test::send_filled(netdev, 64, i), 0) << int{i};
	// Ring positions wrap at 8, and with seven commands waiting the next send is refused. The
	// refused frame must not be counted, so the total below is 7 and not 8.
	EXPECT_EQ(hw_test::send_filled(netdev, 64, 9), err(nimb::POSIX_ENOBUFS, 3));
	model->hold_tx = false;
	model->send_pending();
	poll();
	EXPECT_EQ(netdev->tx_stats.good, 7u);
	EXPECT_EQ(hw_test::send_filled(netdev, 64, 10), 0);
}

using nimb::nx_adapter;

struct hostile_case {
	const char* name;
	// A slot of all ones is a marker, not a value for the entry: the test then takes a buffer that
	// is really posted, so that only the length or offset is wrong.
	uint64_t opcode, length, slot, offset;
	// Points at the adapter counter that must rise by one each lap, or is null when the entry is
	// ignored without being counted.
	uint32_t nx_adapter::*counter;
	bool receive_failed;
};

class nx_hostile : public nx_bench, public ::testing::WithParamInterface<hostile_case> {};

TEST_P(nx_hostile, status_entry_is_dropped_and_counted_and_the_ring_goes_on) {
	const hostile_case& c = GetParam();
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// Sixteen buffers are posted, so a driver that lost one for each bad entry would run dry long
	// before lap 40 and the model would refuse the good frame.
	for (unsigned int lap = 0; lap < 40; lap++) {
		// The slot of the entry's buffer, where it names one.
		uint64_t slot = c.slot == ~uint64_t{0} ? model->take_posted() : c.slot;
		ASSERT_TRUE(model->complete(nx_model::status_word(c.opcode, c.length, slot, c.offset)));
		poll();
		EXPECT_TRUE(take_received().empty());
		if (c.counter)
			EXPECT_EQ(priv()->*c.counter, lap + 1);
		// Entries with a bad slot name no buffer, so they appear in the adapter's own counter and
		// not in the receive statistics. Bad lengths cost a real buffer and appear in both.
		EXPECT_EQ(netdev->rx_stats.bad, c.receive_failed ? lap + 1 : 0u);
		bytes good = frame(300, static_cast<uint8_t>(lap));
		ASSERT_TRUE(model->receive(good)) << lap;
		poll();
		auto got = take_received();
		ASSERT_EQ(got.size(), 1u) << lap;
		EXPECT_EQ(got[0], good);
	}
	if (c.receive_failed)
		EXPECT_EQ(netdev->rx_stats.errors[0].rc, err(nimb::POSIX_EINVAL, 7));
}

// The values sit close to the limits. Slots are 0 to 15, so 16 is the first bad one. Length 10
// with offset 20 would wrap if subtracted unsigned. Length 15 with offset 2 leaves 13 bytes, one
// short of an Ethernet header.
INSTANTIATE_TEST_SUITE_P(table, nx_hostile,
	::testing::Values(hostile_case{ "slot_16", 3, 100, 16, 0, &nx_adapter::bad_slot, false },
		hostile_case{ "slot_ffff", 4, 100, 0xffff, 0, &nx_adapter::bad_slot, false },
		hostile_case{ "longer_than_the_buffer", 3, 1547, ~uint64_t{0}, 0, &nx_adapter::bad_length, true },
		hostile_case{ "offset_past_the_length", 3, 10, ~uint64_t{0}, 20, &nx_adapter::bad_length, true },
		hostile_case{ "shorter_than_a_header", 3, 15, ~uint64_t{0}, 2, &nx_adapter::bad_length, true },
		hostile_case{ "other_opcode", 5, 100, 3, 0, nullptr, false }),
	[](const ::testing::TestParamInfo<hostile_case>& info) { return info.param.name; });

TEST_F(nx_bench, empty_slot_named_twice_is_dropped) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	bytes in = frame(200, 1);
	ASSERT_TRUE(model->receive(in));
	// The same slot again before the refill.
	ASSERT_TRUE(model->complete(nx_model::status_word(3, 200, 0, 0)));
	// One poll meets both entries. The first takes the buffer out of slot 0, so the second finds
	// the slot empty and must be counted as bad instead of delivering the same buffer twice.
	poll();
	EXPECT_EQ(take_received().size(), 1u);
	EXPECT_EQ(priv()->bad_slot, 1u);
}

TEST_F(nx_bench, consumer_word_beyond_what_is_in_flight_completes_nothing) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	settle();
	model->hold_tx = true;
	ASSERT_EQ(hw_test::send_filled(netdev, 64, 1), 0);
	// The test writes the word in the ring memory directly, in place of the device. The access is
	// volatile so that each store really happens before the poll that should see it.
	auto* word = reinterpret_cast<volatile uint32_t*>(priv()->ring + nimb::NX_RING_CONSUMER);
	uint32_t real = *word;
	// Two values lie outside the ring's positions 0 to 7. The third is in range but claims three
	// completions while one command is in flight: with real = 6 it is (6 + 3) & 7 = 1.
	for (uint32_t bad : { 9u, 0xffffffffu, (real + 3) & 7 }) {
		*word = bad;
		poll();
		EXPECT_EQ(netdev->tx_stats.good, 0u) << bad;
	}
	EXPECT_EQ(priv()->bad_consumer, 3u);
	*word = real;
	// With the true position restored, the frame that was held all along completes once, so the
	// bad values did not disturb the driver's own position.
	model->hold_tx = false;
	model->send_pending();
	poll();
	EXPECT_EQ(netdev->tx_stats.good, 1u);
}

TEST_F(nx_bench, interrupts_enabled_gate_the_rings_but_not_the_link) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	settle();
	nimb::net_device_irq_enable(netdev, 1);
	EXPECT_EQ(model->regs[nx_model::STATUS_MASK], 1u);
	EXPECT_EQ(model->regs[0x110128], 0xfbffu);
	bytes in = frame(100, 3);
	ASSERT_TRUE(model->receive(in));
	// Makes the very next poll sample the link, which would otherwise wait for the countdown to
	// run out.
	priv()->link_countdown = 0;
	model->set_link(false);
	poll();
	// The frame is waiting but no interrupt is pending, so the rings stay untouched, while the
	// same poll still notices the lost link.
	EXPECT_TRUE(take_received().empty());
	EXPECT_FALSE(nimb::netdev_link_ok(netdev));
	// Both registers are set to show an interrupt pending for this function, and the next poll
	// then delivers the waiting frame and writes all ones to 0x110118.
	model->regs[0x110100] = 1u << 7;
	model->regs[0x11206c] = 0x200;
	poll();
	EXPECT_EQ(take_received().size(), 1u);
	EXPECT_EQ(model->regs[0x110118], 0xffffffffu);
	nimb::net_device_irq_enable(netdev, 0);
	EXPECT_EQ(model->regs[nx_model::STATUS_MASK], 0u);
}

TEST_F(nx_bench, link_sampled_at_the_first_poll_and_every_4096) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	model->set_link(false);
	poll();
	EXPECT_FALSE(nimb::netdev_link_ok(netdev));
	model->set_link(true);
	// The first poll took a sample. The next 4096 still report the old state, and the one after
	// them sees the cable again.
	for (int i = 0; i < 4096; i++)
		poll();
	EXPECT_FALSE(nimb::netdev_link_ok(netdev));
	poll();
	EXPECT_TRUE(nimb::netdev_link_ok(netdev));
}

TEST_F(nx_bench, context_the_firmware_keeps_keeps_its_memory) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	uint32_t mapped = dma_state.mapped;
	// Command 8 goes unanswered, so the close cannot learn that the firmware has let go. Unmapping
	// or freeing the memory then would let the device write into reused pages.
	model->silent = 8;
	nimb::net_device_close(netdev);
	EXPECT_TRUE(priv()->stuck);
	EXPECT_EQ(dma_state.mapped, mapped);
	// It may still write what it was given: no fault.
	EXPECT_TRUE(model->receive(frame(100, 1)));
	EXPECT_EQ(nimb::net_device_open(netdev), err(nimb::POSIX_EBUSY, 4));
	model->silent = 0;
	// Once command 8 is answered the open succeeds with fresh rings. Only the frame with seed 2 is
	// delivered; the one written into the old memory must not surface.
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	ASSERT_TRUE(model->receive(frame(100, 2)));
	poll();
	auto got = take_received();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], frame(100, 2));
}

TEST_F(nx_bench, clp_settings_in_eight_byte_pieces) {
	ASSERT_EQ(probe(), 0);
	nimb::settings_block* clp = &priv()->clp;
	std::vector<uint8_t> value(20);
	for (size_t i = 0; i < value.size(); i++)
		value[i] = static_cast<uint8_t>(0xa0 + i);
	model->clp_values[6] = value;
	nimb::setting s{ "x", nullptr, nullptr, 5, &nimb::nx_clp_scope };
	uint8_t got[32] = {};
	// Twenty bytes take three commands, of 8, 8 and 4 bytes. The piece number sits in the top
	// byte: 0x00000006, 0x01000006, 0x02000006.
	EXPECT_EQ(clp->op->fetch(clp, &s, got, sizeof(got)), 20);
	EXPECT_EQ(std::memcmp(got, value.data(), 20), 0);
	ASSERT_EQ(model->clp_commands.size(), 3u);
	for (unsigned int k = 0; k < 3; k++)
		EXPECT_EQ(model->clp_commands[k], 6u | k << 24);
	// A short buffer takes what fits; the length is the whole.
	uint8_t small[5] = {};
	EXPECT_EQ(clp->op->fetch(clp, &s, small, sizeof(small)), 20);
	EXPECT_EQ(std::memcmp(small, value.data(), 5), 0);
	// A shorter result than the offset asked for gives nothing.
	model->clp_values[6].resize(3);
	// The value is now 3 bytes long and the read starts at offset 8, so nothing can be copied, yet
	// the real length is still returned.
	EXPECT_EQ(nimb::nx_clp_command(priv(), 0, 6, nullptr, got, 8, 16), 3);
	// Store: opcode 5, the last piece flagged.
	model->clp_commands.clear();
	const uint8_t mac[6] = { 0x02, 0x11, 0x22, 0x33, 0x44, 0x55 };
	nimb::setting m{ "mac", nullptr, nullptr, 0, nullptr };
	EXPECT_TRUE(clp->op->applies(clp, &m));
	EXPECT_EQ(clp->op->store(clp, &m, mac, 6), 0);
	ASSERT_EQ(model->clp_commands.size(), 1u);
	// The command word is 0x00060081: value 1 in the low bits, bit 7 for the last piece, and the
	// length 6 from bit 16 up.
	EXPECT_EQ(model->clp_commands[0], 1u | 1u << 7 | 6u << 16);
	EXPECT_EQ(model->clp_stored[1], std::vector<uint8_t>(mac, mac + 6));
	nimb::setting other{ "ip", nullptr, nullptr, 50, nullptr };
	EXPECT_FALSE(clp->op->applies(clp, &other));
	uint8_t big[256] = {};
	// A length of 256 is refused before any exchange can succeed, with a code of its own.
	EXPECT_EQ(nimb::nx_clp_command(priv(), 0, 1, big, nullptr, 0, 256), err(nimb::POSIX_EINVAL, 16));
	model->clp_error = 4;
	EXPECT_EQ(clp->op->fetch(clp, &s, got, sizeof(got)), err(nimb::POSIX_EIO, 17));
	// The error is cleared first so that the last fetch can fail for one reason only, the
	// interface staying busy.
	model->clp_error = 0;
	model->clp_busy = true;
	EXPECT_EQ(clp->op->fetch(clp, &s, got, sizeof(got)), err(nimb::POSIX_ETIMEDOUT, 10));
}

} // namespace
