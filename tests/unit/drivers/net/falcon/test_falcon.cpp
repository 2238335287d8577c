// The Falcon driver against the simulated controller: the id table, the
// boot configuration from flash or EEPROM and its failures, frames both
// ways across ring laps and a reopen, hostile events, events without the
// packet-OK bit, close leaving the controller no memory to reach, the
// board's power sequence over I2C, the settings kept in the EEPROM, and
// the clause-45 PHY types' resets, MMD checks and set-up words.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "core/errno.h"
#include "drivers/net/falcon/falcon.h"
#include "drivers/net/falcon/falcon_model.h"
#include "harness/hw_fixture.h"
#include "core/settings.h"
#include "net/netdevice.h"

namespace {

using hw_test::bytes;
using hw_test::falcon_model;

// The fixture writes this address into the flash before a probe, and frame_of addresses its frames
// to it, so the probed adapter's own address matches the traffic.
const uint8_t MAC[6] = { 0x00, 0x0f, 0x53, 0x0a, 0x0b, 0x0c };

bytes frame_of(size_t length, uint8_t seed) { return hw_test::frame_to(MAC, length, seed); }

// Failures that share a POSIX code are told apart by uniq, so a test can name the exact failing
// step. With uniq left at 0 the result equals make_error called without it, which the full-ring
// test relies on.
constexpr int err(uint32_t posix, uint32_t uniq = 0) {
	return nimb::make_error(posix, nimb::FILENO_falcon, uniq);
}

class falcon_bench : public hw_test::nic_bench<falcon_model> {
protected:
	// The driver has to be removed while its controller still exists, since removal may touch the
	// registers. Only then is the model released, and the base fixture cleans up last.
	void TearDown() override {
		remove_adapter(nimb::falcon_remove);
		release_model("the controller");
		hw_fixture::TearDown();
	}
	// Setup runs after the default flash contents are written and before the driver sees the
	// device, so a test can overwrite the configuration or seed PHY registers. Bus address 0x60 is
	// the model's default; changing one without the other leaves the probe without its device.
	template <typename Setup> int probe(Setup setup, uint16_t device = 0x0710, uint8_t revision = 2) {
		model = std::make_unique<falcon_model>(device, revision);
		model->write_config(MAC);
		setup();
		return probe_pci(0x60, nimb::falcon_probe, true, false);
	}
	int probe() {
		return probe([] {});
	}
	nimb::falcon_private* priv() { return static_cast<nimb::falcon_private*>(netdev->priv); }
	void poll() { nimb::net_device_poll(netdev); }
	// Needs an open device with working link. Each round sends one frame and receives one, then a
	// single poll must deliver exactly the received frame. The ASSERTs end only this helper, so
	// the calling test carries on after a failure.
	void exchange(unsigned int count, uint8_t seed) {
		for (unsigned int i = 0; i < count; i++) {
			// Lengths stay within 60 to 1514, the Ethernet minimum and maximum without the
			// checksum: i = 14 gives 60 + 1358 = 1418, and i = 15 wraps back to 60.
			bytes out = frame_of(60 + (i * 97) % 1455, static_cast<uint8_t>(seed + i));
			ASSERT_EQ(send(out), 0);
			ASSERT_FALSE(model->sent.empty());
			// Checked before the poll because the model sends as soon as the doorbell is written.
			ASSERT_EQ(model->sent.back(), out);
			// Every fifth frame has the full 1514 bytes; the others vary from 60 to 1459, so i = 1
			// gives 91. The seed is one above the transmitted frame's, so the two differ in
			// content.
			bytes in = frame_of(i % 5 == 0 ? 1514 : 60 + (i * 31) % 1400, static_cast<uint8_t>(seed + i + 1));
			ASSERT_TRUE(model->receive(in));
			poll();
			auto got = take_received();
			ASSERT_EQ(got.size(), 1u);
			ASSERT_EQ(got[0], in);
		}
	}
};

TEST(falcon_ids, table_is_the_documented_one) {
	hw_test::expect_pci_ids(
		nimb::falcon_probe, { { 0x1924, 0x0703, "falcon", 0 }, { 0x1924, 0x0710, "falconb0", 0 } });
}

TEST_F(falcon_bench, probe_reads_the_address_from_flash_and_reports_the_link) {
	ASSERT_EQ(probe(), 0);
	EXPECT_EQ(std::memcmp(netdev->hw_addr, MAC, 6), 0);
	EXPECT_TRUE(priv()->ten_g);
	EXPECT_TRUE(priv()->asic);
	EXPECT_EQ(priv()->config, &priv()->flash);
	EXPECT_TRUE(nimb::netdev_link_ok(netdev));
}

TEST_F(falcon_bench, without_flash_the_eeprom_holds_the_configuration) {
	// The flash array still holds MAC from the fixture, so finding this different address shows
	// that the configuration came from the EEPROM.
	const uint8_t other[6] = { 0x00, 0x0f, 0x53, 0x44, 0x55, 0x66 };
	ASSERT_EQ(probe([&] {
		model->has_flash = false;
		// Version 3 and board type 3 are used here, so this probe also covers accepted values
		// other than the defaults of 2.
		model->write_config(other, 0xfa1c, 3, 5, 3, &model->eeprom);
	}),
		0);
	EXPECT_EQ(priv()->config, &priv()->eeprom);
	EXPECT_EQ(std::memcmp(netdev->hw_addr, other, 6), 0);
}

// One way for probe to fail: which stores answer, what the boot record says, and the exact error
// expected.
struct config_case {
	const char* name;
	bool flash, eeprom;
	uint16_t magic, version;
	uint8_t board;
	int rc;
};

class falcon_config : public falcon_bench, public ::testing::WithParamInterface<config_case> {};

TEST_P(falcon_config, probe_fails_with_the_named_error_and_gives_everything_back) {
	const config_case& c = GetParam();
	// The record always goes to the flash, so with no_storage it is valid but cannot be read. The
	// wrong magic differs from the good one in bit 0 alone, and it shares uniq 5 with the version
	// check; a bad board type is reported separately as 8.
	EXPECT_EQ(probe([&] {
		model->has_flash = c.flash;
		model->has_eeprom = c.eeprom;
		model->write_config(MAC, c.magic, c.version, 5, c.board);
	}),
		c.rc);
	// A failed probe must leave no net device behind for the fixture to remove.
	EXPECT_EQ(netdev, nullptr);
}

INSTANTIATE_TEST_SUITE_P(table, falcon_config,
	::testing::Values(config_case{ "no_storage", false, false, 0xfa1c, 2, 2, err(nimb::POSIX_EIO, 6) },
		config_case{ "version_1", true, true, 0xfa1c, 1, 2, err(nimb::POSIX_EINVAL, 5) },
		config_case{ "wrong_magic", true, true, 0xfa1d, 2, 2, err(nimb::POSIX_EINVAL, 5) },
		config_case{ "unknown_board", true, true, 0xfa1c, 2, 4, err(nimb::POSIX_EINVAL, 8) }),
	[](const ::testing::TestParamInfo<config_case>& info) { return info.param.name; });

TEST_F(falcon_bench, frames_cross_ring_laps_and_a_reopen) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// Fifteen receive buffers are posted once open returns, and the difference of the free-running
	// counters gives that number.
	EXPECT_EQ(priv()->rx_write - priv()->rx_read, 15u);
	// The transmit ring has 512 entries, so 600 frames take it past its end; the receive side goes
	// round its 15 buffers many times.
	exchange(600, 1);
	nimb::net_device_close(netdev);
	// A zero table entry disables the queue in the model. After close all three must be zero, or
	// the controller could still reach ring memory the driver has given back.
	EXPECT_EQ(model->ev_ring(), 0u);
	EXPECT_EQ(model->rx_ring(), 0u);
	EXPECT_EQ(model->tx_ring(), 0u);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	exchange(40, 9);
	EXPECT_EQ(netdev->rx_stats.bad, 0u);
}

TEST_F(falcon_bench, open_fails_when_the_link_never_comes) {
	ASSERT_EQ(probe(), 0);
	model->set_link(false);
	uint64_t start = ticks();
	EXPECT_EQ(nimb::net_device_open(netdev), err(nimb::POSIX_ETIMEDOUT, 8));
	// 50 waits of 100 ms make 5000 ms, which at 1024 ticks a second is 5120 ticks. Giving up
	// earlier would fail a link that is merely slow.
	EXPECT_GE(ticks() - start, 50u * 100 * 1024 / 1000);
	EXPECT_EQ(model->ev_ring(), 0u);
	// The failed open must undo its own allocations, both in the controller and in the driver, so
	// that the second open below starts afresh.
	EXPECT_EQ(priv()->ev_ring, nullptr);
	model->set_link(true);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	exchange(3, 4);
}

TEST_F(falcon_bench, board_powers_up_over_i2c_at_open_and_down_at_close) {
	// Board type 1 is the one with the power monitor and I/O expander on its I2C lines; the
	// default type 2 opens without this sequence.
	ASSERT_EQ(probe([&] { model->write_config(MAC, 0xfa1c, 2, 5, 1); }), 0);
	// Power becomes good on the third pulse, so one second before the pulses and three after them
	// give the 4096 ticks checked below.
	model->expander.power_pulses = 3;
	uint64_t start = ticks();
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// One second before the first pulse, about one after each.
	EXPECT_GE(ticks() - start, 4u * 1000 * 1024 / 1000);
	// The driver writes 0x5a to the monitor and reads it back through register 5 as a check that
	// the chip answers.
	EXPECT_EQ(model->monitor.memory[0x0b], 0x5a);
	EXPECT_EQ(model->expander.memory[6], 0x00);
	// 0xef leaves bit 4 alone clear. Close sets this register, register 6 and the output register
	// 2 back to 0xff.
	EXPECT_EQ(model->expander.memory[7], 0xef);
	EXPECT_EQ(model->expander.pulses, 3u);
	exchange(3, 5);
	nimb::net_device_close(netdev);
	for (unsigned int reg : { 2, 6, 7 })
		EXPECT_EQ(model->expander.memory[reg], 0xff) << reg;
}

// Each row breaks the power-up at a different point, and after each the expander must end in the
// same state as after a normal close.
TEST_F(falcon_bench, board_power_up_failures_leave_the_expander_released) {
	struct {
		const char* name;
		bool echo, monitor_answers;
		unsigned int pulses;
		int rc;
	} cases[] = {
		{ "monitor_reads_back_wrong", false, true, 1, err(nimb::POSIX_EIO, 9) },
		{ "power_never_good", true, true, 0, err(nimb::POSIX_ETIMEDOUT, 14) },
		{ "monitor_absent", true, false, 1, nimb::make_error(nimb::POSIX_EIO, nimb::FILENO_i2c_bit) },
	};
	for (auto& c : cases) {
		// Every row needs a fresh probe and model, because the changes below would carry over into
		// the next one.
		ASSERT_EQ(probe([&] { model->write_config(MAC, 0xfa1c, 2, 5, 1); }), 0) << c.name;
		model->monitor.echo = c.echo;
		model->monitor.never_ack = !c.monitor_answers;
		model->expander.power_pulses = c.pulses;
		// Seeding a value other than 0xff means that the 0xff expected afterwards can only come
		// from a write by the driver's failure path, even when the monitor failed first.
		model->expander.memory[7] = 0x5a;
		EXPECT_EQ(nimb::net_device_open(netdev), c.rc) << c.name;
		EXPECT_EQ(model->expander.memory[2], 0xff) << c.name;
		EXPECT_EQ(model->expander.memory[7], 0xff) << c.name;
		EXPECT_EQ(model->ev_ring(), 0u) << c.name;
		// TearDown runs once for the whole test, so the loop has to release the driver and model
		// itself before probing again.
		remove_adapter(nimb::falcon_remove);
		release_model("the controller");
	}
}

// Tag 12 is the byte expected at 0x101 of the EEPROM below.
const nimb::setting hostname = { "hostname", "Host name", nullptr, 12, nullptr };

struct eeprom_case {
	const char* name;
	bool flash, small;
};

class falcon_options : public falcon_bench, public ::testing::WithParamInterface<eeprom_case> {
protected:
	// A missing setting yields a negative code, shown as "error"; otherwise the code is the
	// length, which is needed because the raw value is not taken as terminated.
	std::string stored() {
		char buf[64] = {};
		int rc = nimb::settings_fetch_raw(&priv()->nvo.settings, &hostname, buf, sizeof(buf));
		return rc < 0 ? "error" : std::string(buf, static_cast<size_t>(rc));
	}
	// Passing an earlier EEPROM image imitates a reboot with the same chip. The image is put in
	// place before write_config, because without flash the boot record goes into that same array
	// and would be overwritten by a later copy.
	int probe_with(const std::vector<uint8_t>* eeprom) {
		const eeprom_case& c = GetParam();
		return probe([&] {
			model->has_flash = c.flash;
			if (eeprom)
				model->eeprom = *eeprom;
			model->write_config(MAC, 0xfa1c, 2, 5, 2, c.flash ? nullptr : &model->eeprom);
			if (c.small)
				model->write(0x140, 4, 2);
		});
	}
};

TEST_P(falcon_options, setting_stored_in_the_eeprom_survives_close_and_a_re_probe) {
	ASSERT_EQ(probe_with(nullptr), 0);
	ASSERT_TRUE(priv()->nvo_registered);
	EXPECT_EQ(priv()->eeprom.nvs.size, GetParam().small ? 512u : 8192u);
	// Nothing may be found in a blank EEPROM, or the second lookup would prove nothing.
	EXPECT_EQ(stored(), "error");
	ASSERT_EQ(nimb::settings_store(&priv()->nvo.settings, &hostname, "falcon-box", 10), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	nimb::net_device_close(netdev);
	// Copied now because release_model destroys the model and its EEPROM with it.
	std::vector<uint8_t> eeprom = model->eeprom;
	// The area starts at byte 0x100 with its checksum; the name is its
	// first option.
	EXPECT_EQ(eeprom[0x101], 12);
	// The layout is tag, length, then the bytes themselves: 12, 10, "falcon-box", starting one
	// byte after the checksum at 0x100.
	EXPECT_EQ(eeprom[0x102], 10);
	EXPECT_EQ(std::string(reinterpret_cast<const char*>(&eeprom[0x103]), 10), "falcon-box");
	EXPECT_EQ(eeprom[0x1f0], 0xff) << "past the area";
	remove_adapter(nimb::falcon_remove);
	release_model("the controller");
	ASSERT_EQ(probe_with(&eeprom), 0);
	EXPECT_EQ(stored(), "falcon-box");
}

INSTANTIATE_TEST_SUITE_P(table, falcon_options,
	::testing::Values(eeprom_case{ "eeprom_8k_beside_flash", true, false },
		eeprom_case{ "eeprom_8k_alone", false, false }, eeprom_case{ "eeprom_512_beside_flash", true, true }),
	[](const ::testing::TestParamInfo<eeprom_case>& info) { return info.param.name; });

TEST_F(falcon_bench, receive_event_without_packet_ok_frees_the_buffer_silently) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// Each lap uses two receive descriptors, so 40 laps use 80 with only 15 posted at a time. A
	// buffer lost on the bad event would soon leave the good frame nowhere to go.
	for (unsigned int lap = 0; lap < 40; lap++) {
		ASSERT_TRUE(model->rx_event(300, false));
		bytes good = frame_of(300, static_cast<uint8_t>(lap));
		ASSERT_TRUE(model->receive(good));
		poll();
		auto got = take_received();
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(got[0], good);
	}
	// Such an event is not an error to the network stack: no frame is delivered and none is
	// counted as bad.
	EXPECT_EQ(netdev->rx_stats.bad, 0u);
	EXPECT_EQ(priv()->rx_write - priv()->rx_read, 15u);
}

// A length the controller may claim but the driver must refuse: below the 14-byte Ethernet header
// or above the 1600-byte buffer.
struct rx_case {
	const char* name;
	uint32_t length;
};

class falcon_hostile : public falcon_bench, public ::testing::WithParamInterface<rx_case> {};

TEST_P(falcon_hostile, received_length_outside_the_buffer_is_dropped_and_counted) {
	const rx_case& c = GetParam();
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	for (unsigned int lap = 0; lap < 40; lap++) {
		ASSERT_TRUE(model->rx_event(c.length));
		bytes good = frame_of(300, static_cast<uint8_t>(lap));
		// A good frame follows each bad event, to show that the driver stays in step with the ring
		// and still matches events to the right buffers.
		ASSERT_TRUE(model->receive(good));
		poll();
		auto got = take_received();
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(got[0], good);
		EXPECT_EQ(netdev->rx_stats.bad, lap + 1);
		// Repeats of one error share the first slot, so its code stays the same while the bad
		// count rises by one each lap.
		EXPECT_EQ(netdev->rx_stats.errors[0].rc, err(nimb::POSIX_EINVAL, 3));
	}
	EXPECT_EQ(priv()->rx_bad_length, 40u);
}

INSTANTIATE_TEST_SUITE_P(table, falcon_hostile,
	::testing::Values(rx_case{ "zero", 0 }, rx_case{ "header_less_one", 13 }, rx_case{ "past_the_buffer", 1601 },
		rx_case{ "largest", 0x3fff }),
	[](const ::testing::TestParamInfo<rx_case>& info) { return info.param.name; });

TEST_F(falcon_bench, stray_events_complete_nothing_and_close_cancels_the_unsent) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// Receive events beyond the buffers posted.
	for (unsigned int i = 0; i < 15; i++)
		ASSERT_TRUE(model->receive(frame_of(100, static_cast<uint8_t>(i))));
	for (unsigned int i = 0; i < 3; i++)
		ASSERT_TRUE(model->event(uint64_t{1} << 56 | uint64_t{100} << 16));
	// No poll has happened until now, so the 15 real events use up every posted buffer and the
	// three extra ones find none left. They carry length 100 at bit 16 and zero in the top four
	// bits, where transmit events have 2.
	poll();
	EXPECT_EQ(take_received().size(), 15u);
	EXPECT_EQ(priv()->rx_stray, 3u);
	uint32_t sent_before = static_cast<uint32_t>(model->sent.size());
	for (uint8_t i = 0; i < 3; i++)
		ASSERT_EQ(send(frame_of(64, i)), 0);
	poll();
	EXPECT_EQ(netdev->tx_stats.good, 3u);
	EXPECT_EQ(model->sent.size(), sent_before + 3u);
	// Beyond the producer, a stale index and one past the ring.
	for (uint64_t index : { 3ull, 100ull, 511ull, 512ull + 2 }) {
		ASSERT_TRUE(model->event(uint64_t{2} << 60 | index));
		poll();
		EXPECT_EQ(netdev->tx_stats.good, 3u) << index;
	}
	// One count per bad index, with the good count unmoved at 3 throughout.
	EXPECT_EQ(priv()->tx_stray, 4u);
}

TEST_F(falcon_bench, full_transmit_ring_refuses_and_close_cancels_what_is_queued) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// Hold the controller off: a flushed transmit table sends nothing.
	uint32_t table = 0xf50000;
	model->write(table, 4, 0x1000);
	// A ring of 512 keeps one entry empty so that full and empty can be told apart, which leaves
	// room for 511 frames.
	for (unsigned int i = 0; i < 511; i++)
		ASSERT_EQ(send(frame_of(64, static_cast<uint8_t>(i))), 0) << i;
	EXPECT_EQ(send(frame_of(64, 1)), nimb::make_error(nimb::POSIX_ENOBUFS, nimb::FILENO_falcon));
	nimb::net_device_close(netdev);
	EXPECT_EQ(netdev->tx_stats.good, 0u);
	// The refused frame and the 511 cancelled at close add up to 512. Errors are kept per code in
	// order of first appearance, so the refusal has slot 0 and the cancellations slot 1.
	EXPECT_EQ(netdev->tx_stats.bad, 512u);
	EXPECT_EQ(netdev->tx_stats.errors[0].rc, err(nimb::POSIX_ENOBUFS));
	EXPECT_EQ(netdev->tx_stats.errors[1].rc, err(nimb::POSIX_ECANCELED));
	EXPECT_EQ(netdev->tx_stats.errors[1].count, 511u);
}

// r4 and r9 are what this end advertises, r5 and r10 what the partner does, by clause-22 register
// number. The rest is the expected choice and what the MAC is programmed with.
struct gig_case {
	const char* name;
	uint16_t r4, r9, r5, r10;
	uint32_t link_mode, gmac1, speed;
};

class falcon_gigabit : public falcon_bench, public ::testing::WithParamInterface<gig_case> {};

TEST_P(falcon_gigabit, clause_22_phy_picks_the_best_common_mode_for_the_mac) {
	const gig_case& c = GetParam();
	ASSERT_EQ(probe([&] {
		model->asic = model->ten_g = false;
		model->write_config(MAC, 0xfa1c, 2, 2, 2);
		// Bit 2 of register 1 is the link status, so 4 means the link is up. The test below seeds
		// 0 there instead.
		model->mdio = { { 1, 4 }, { 0x11, 0x400 }, { 4, c.r4 }, { 9, c.r9 }, { 5, c.r5 }, { 10, c.r10 } };
	}),
		0);
	EXPECT_FALSE(priv()->ten_g);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// In the rows, 0x20000 stands for gigabit full duplex and 0x10000 for half, while lower bits
	// are those common to registers 4 and 5, such as 0x400 for pause.
	EXPECT_EQ(priv()->link_mode, c.link_mode);
	// Bit 0 follows duplex and the 0x200 or 0x100 part follows gigabit or slower: 0x7205 for 1000
	// full, 0x7104 for 10 half.
	EXPECT_EQ(model->word(0xe10), c.gmac1);
	// The low bits carry the speed: 2 for 1000, 1 for 100 and 0 for 10 Mb/s.
	EXPECT_EQ(model->word(0xc80), 0xffff0014 | c.speed);
	exchange(20, 3);
}

INSTANTIATE_TEST_SUITE_P(table, falcon_gigabit,
	::testing::Values(gig_case{ "1000_full_pause", 0x5e0, 0x200, 0x5e0, 0x800, 0x20400, 0x7205, 2 },
		gig_case{ "100_full_partner_without_gigabit", 0x1e0, 0x200, 0x1e0, 0, 0x100, 0x7105, 1 },
		gig_case{ "1000_half", 0, 0x100, 0, 0x400, 0x10000, 0x7204, 2 },
		gig_case{ "10_half_only", 0x1e0, 0, 0x20, 0, 0x20, 0x7104, 0 }),
	[](const ::testing::TestParamInfo<gig_case>& info) { return info.param.name; });

TEST_F(falcon_bench, gigabit_open_without_link_is_eagain) {
	ASSERT_EQ(probe([&] {
		model->asic = model->ten_g = false;
		model->write_config(MAC, 0xfa1c, 2, 2, 2);
		model->mdio = { { 1, 0 }, { 0x11, 0x400 } };
	}),
		0);
	// Unlike the 10 Gb/s path, which times out, a gigabit open with no link returns EAGAIN, and it
	// must still leave the event queue disabled.
	EXPECT_EQ(nimb::net_device_open(netdev), nimb::make_error(nimb::POSIX_EAGAIN, nimb::FILENO_falcon));
	EXPECT_EQ(model->ev_ring(), 0u);
}

// The clause-45 PHY types: each type's reset, MMD check and set-up words,
// then the link loop over its MMDs; and the ways each fails.
struct c45_case {
	const char* name;
	uint8_t type;
	void (*setup)(falcon_model&);
	int rc;
	// Registers (device << 16 | register) and the value open leaves.
	std::vector<std::pair<uint32_t, uint16_t>> after;
};

// Builds the key the model's mdio map uses, so mmd(3, 0xc004) is 0x3c004.
constexpr uint32_t mmd(uint32_t device, uint32_t reg) { return device << 16 | reg; }

// MMDs 1, 3 and 4 present (MMD 4 register 5) and each answering its
// register 8 with bits 15-14 = 2; a bit of MMD 3's register 0xC004 that
// type 1's set-up keeps.
void mmds_134(falcon_model& m) {
	// 0x1a has bits 1, 3 and 4 set, one for each MMD present.
	m.mdio[mmd(4, 5)] = 0x1a;
	m.mdio[mmd(3, 0xc004)] = 1;
	for (uint32_t d : { 1u, 3u, 4u })
		m.mdio[mmd(d, 8)] = 0x8000;
}

class falcon_c45 : public falcon_bench, public ::testing::WithParamInterface<c45_case> {};

TEST_P(falcon_c45, phy_type_set_up_and_link) {
	const c45_case& c = GetParam();
	ASSERT_EQ(probe([&] {
		model->write_config(MAC, 0xfa1c, 2, c.type, 2);
		c.setup(*model);
	}),
		0);
	EXPECT_EQ(nimb::net_device_open(netdev), c.rc);
	// Checked after failures too, to show how far the set-up got. Looking up a register never
	// written gives 0, the same value the model reads back for it.
	for (const auto& [key, value] : c.after)
		EXPECT_EQ(model->mdio[key], value) << std::hex << "MMD " << (key >> 16) << " register 0x" << (key & 0xffff);
	if (c.rc == 0) {
		EXPECT_TRUE(nimb::netdev_link_ok(netdev));
		exchange(10, c.type);
	}
}

INSTANTIATE_TEST_SUITE_P(table, falcon_c45,
	::testing::Values(
		c45_case{ "type_1", 1, mmds_134, 0,
			{ { mmd(1, 0), 0 }, { mmd(4, 0xc043), 0 }, { mmd(4, 0xc044), 0 }, { mmd(4, 0xc041), 0xc8c8 },
				{ mmd(4, 0xc042), 0xc8c8 }, { mmd(1, 0xc043), 0x1010 }, { mmd(1, 0xc044), 0x1010 },
				{ mmd(1, 0xc041), 0x6060 }, { mmd(1, 0xc042), 0x6060 }, { mmd(3, 0xc004), 0x0001 } } },
		c45_case{ "type_1_reset_never_ends", 1,
			[](falcon_model& m) {
				mmds_134(m);
				// Bit 15 then stays set as written, which is why 0x8000 is expected in the
				// register.
				m.mmd_reset_stuck.insert(1);
			},
			err(nimb::POSIX_ETIMEDOUT, 2), { { mmd(1, 0), 0x8000 } } },
		c45_case{ "type_1_mmd_missing", 1, [](falcon_model& m) {
				mmds_134(m);
				// 0x12 is 0x1a without bit 3, so MMD 3 is reported missing.
				m.mdio[mmd(4, 5)] = 0x12;
			},
			err(nimb::POSIX_EIO, 2), {} },
		c45_case{ "type_1_mmd_3_not_there", 1,
			[](falcon_model& m) {
				mmds_134(m);
				// Bits 15-14 are now 3 rather than the 2 that marks a device as present.
				m.mdio[mmd(3, 8)] = 0xc000;
			},
			err(nimb::POSIX_EIO, 3), {} },
		c45_case{ "type_1_c004_never_clears", 1,
			[](falcon_model& m) {
				mmds_134(m);
				// Bit 14 stays set beside the kept bit 0, giving 0x4001.
				m.c004_stuck = true;
			},
			err(nimb::POSIX_ETIMEDOUT, 3), { { mmd(3, 0xc004), 0x4001 } } },
		c45_case{ "type_3", 3, [](falcon_model& m) {
				mmds_134(m);
				// This value lets the wait finish; type_3_never_ready leaves it out and times out
				// with uniq 5.
				m.mdio[mmd(3, 0xd000)] = 8;
			},
			0, { { mmd(3, 0xd807), 8 } } },
		c45_case{ "type_3_mmd_in_reset", 3,
			[](falcon_model& m) {
				mmds_134(m);
				// Seeded directly, the bit is not cleared as a driver's write would be, so the MMD
				// stays in reset for good.
				m.mdio[mmd(3, 0)] = 0x8000;
			},
			err(nimb::POSIX_ETIMEDOUT, 4), {} },
		c45_case{ "type_3_never_ready", 3, mmds_134, err(nimb::POSIX_ETIMEDOUT, 5), { { mmd(3, 0xd807), 8 } } },
		c45_case{ "type_4", 4, [](falcon_model&) {}, 0, { { mmd(4, 0), 0 } } },
		// No cable: neither the MMDs' link bits nor MMD 4's register 0x18
		// bit 12 come, and the link loop runs out.
		c45_case{ "type_4_no_cable", 4, [](falcon_model& m) { m.link_up = false; }, err(nimb::POSIX_ETIMEDOUT, 8), {} },
		c45_case{ "type_4_reset_never_ends", 4, [](falcon_model& m) { m.mmd_reset_stuck.insert(4); },
			err(nimb::POSIX_ETIMEDOUT, 2), { { mmd(4, 0), 0x8000 } } },
		// Device 0x20 does not fit the identity's 5-bit device field: the
		// model takes its low bits (device 0).
		c45_case{ "type_6", 6,
			[](falcon_model& m) {
				// In this register and the next two, bits 9-8 become 2 and the rest is kept:
				// 0x0100 becomes 0x0200, 0x0301 becomes 0x0201 and 0 becomes 0x0200.
				m.mdio[mmd(5, 0xd025)] = 0x0100;
				m.mdio[mmd(5, 0xd02d)] = 0x0301;
				m.mdio[mmd(5, 0xd035)] = 0;
				// Bit 3 is cleared, bit 2 set and bit 0 kept, so 0x0009 becomes 0x0005.
				m.mdio[mmd(5, 0xd002)] = 0x0009;
			},
			0,
			{ { mmd(0, 0), 0 }, { mmd(5, 0xd000), 0x0800 }, { mmd(5, 0xd025), 0x0200 }, { mmd(5, 0xd02d), 0x0201 },
				{ mmd(5, 0xd035), 0x0200 }, { mmd(5, 0xd002), 0x0005 } } },
		c45_case{ "type_6_reset_never_ends", 6, [](falcon_model& m) { m.mmd_reset_stuck.insert(0); },
			err(nimb::POSIX_ETIMEDOUT, 2), { { mmd(0, 0), 0x8000 } } }),
	[](const ::testing::TestParamInfo<c45_case>& info) { return info.param.name; });

} // namespace
