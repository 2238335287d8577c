// The Davicom driver against the register-level chip: which of the three
// drivers claiming these ids is offered them, bring-up with its setup
// frame and frames both ways across ring laps, the link wait and the PHY
// tuning without link, the duplex, hostile receive write-backs, a
// transmit never given back, rings kept while the chip does not stop, and
// memory the chip cannot reach.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "core/errno.h"
#include "core/timer.h"
#include "drivers/legacy/davicom/davicom.h"
#include "drivers/legacy/davicom/davicom_model.h"
#include "drivers/legacy/davicom/dmfe.h"
#include "drivers/legacy/tulip/tulip.h"
#include "drivers/legacy/legacy_pci_bench.h"
#include "harness/hw_fixture.h"
#include "harness/low_dma.h"
#include "net/netdevice.h"

namespace {

using hw_test::bytes;
using hw_test::davicom_model;

constexpr uint32_t BUSDEVFN = nimb::PCI_BUSDEVFN(0, 0, 10, 0);

// Registers as the chip documents them.
constexpr uint16_t CR0 = 0x00, CR6 = 0x30, CR7 = 0x38;

// Runs the Davicom driver on the shared legacy bench. The tests read the driver's state from the
// single object davicom_static, so they work with one adapter at a time. TearDown removes the
// adapter before it releases the model, because stopping the chip goes through the model's
// registers.
class davicom_bench : public hw_test::legacy_bench<davicom_model> {
protected:
	void TearDown() override {
		remove_adapter(nimb::davicom_pci_remove);
		release_model("the chip");
		hw_fixture::TearDown();
	}
	// setup runs after the model is built and before the driver probes, so the link and PHY values
	// it changes are the ones the driver finds. With low false, the driver's memory lies beyond
	// the chip's reach.
	template <typename Setup> int probe(Setup setup, uint16_t device = 0x9102, bool low = true) {
		use_dma(low);
		model = std::make_unique<davicom_model>(device);
		setup(*model);
		return probe_pci(BUSDEVFN, nimb::davicom_pci_probe, true);
	}
	int probe_plain(uint16_t device = 0x9102) {
		return probe([](davicom_model&) {}, device);
	}
	void remove() { remove_adapter(nimb::davicom_pci_remove); }
	nimb::davicom_state* dp() { return &nimb::davicom_static; }
};

TEST_F(davicom_bench, the_davicom_driver_is_offered_the_four_devices_before_dmfe_and_tulip) {
	hw_test::expect_pci_ids(nimb::davicom_pci_probe, {
		{ 0x1282, 0x9100, "davicom9100", 0 },
		{ 0x1282, 0x9102, "davicom9102", 0 },
		{ 0x1282, 0x9009, "davicom9009", 0 },
		{ 0x1282, 0x9132, "davicom9132", 0 },
	});
	hw_test::expect_pci_ids(nimb::dmfe_pci_probe, {
		{ 0x1282, 0x9100, "dmfe9100", 0 },
		{ 0x1282, 0x9102, "dmfe9102", 0 },
		{ 0x1282, 0x9009, "dmfe9009", 0 },
		{ 0x1282, 0x9132, "dmfe9132", 0 },
	});
	const char* expected[] = { "davicom9100", "davicom9102", "davicom9009", "davicom9132" };
	const uint16_t devices[] = { 0x9100, 0x9102, 0x9009, 0x9132 };
	for (unsigned int i = 0; i < 4; i++) {
		SCOPED_TRACE(expected[i]);
		// Each model takes the same bus address, so the one before must be gone first; the reset
		// at the end of each pass sees to that.
		model = std::make_unique<davicom_model>(devices[i]);
		pci = nimb::pci_device{};
		pci.busdevfn = BUSDEVFN;
		ASSERT_EQ(nimb::pci_device_load(&pci), 0);
		ASSERT_EQ(nimb::pci_driver_match(&pci), 0);
		EXPECT_EQ(pci.driver->probe, nimb::davicom_pci_probe);
		EXPECT_STREQ(pci.dev.driver_name, expected[i]);
		model.reset();
	}
}

TEST_F(davicom_bench, probe_sends_the_setup_frame_and_frames_travel_both_ways_across_ring_laps) {
	ASSERT_EQ(probe_plain(), 0);
	EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6), bytes(model->mac, model->mac + 6));
	EXPECT_EQ(model->reg(CR0), 0x00c00000u);
	EXPECT_EQ(model->reg(CR6), 0x00200200u | 0x2000u | 0x2u) << "full duplex, both processes started";
	ASSERT_EQ(model->setup_frames.size(), 1u);
	// The address fills the low half of the first three dwords (00 60 ff ff 6e 91 ff ff 02 33 ff
	// ff), and the remaining bytes stay 0xff, which makes the other entries broadcast.
	bytes setup(192, 0xff);
	for (unsigned int i = 0; i < 3; i++) {
		setup[4 * i] = model->mac[2 * i];
		setup[4 * i + 1] = model->mac[2 * i + 1];
	}
	EXPECT_EQ(model->setup_frames[0], setup);

	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// Lengths range from 60 to 1514 bytes. Each frame is checked before the next one goes out, so
	// a descriptor that is not given back shows up in the pass that needs it again.
	for (unsigned int i = 0; i < 11; i++) {
		bytes out = to_us(i == 3 ? 1514 : 60 + i * 97, static_cast<uint8_t>(i));
		std::memcpy(&out[6], netdev->hw_addr, 6);
		ASSERT_EQ(send(out), 0);
		ASSERT_EQ(model->sent.size(), i + 1);
		EXPECT_EQ(model->sent.back(), out) << i;
		bytes in = to_us(i == 5 ? 1514 : 60 + i * 131, static_cast<uint8_t>(i + 100));
		ASSERT_TRUE(model->receive(in)) << "descriptor " << i << " given back";
		nimb::net_device_poll(netdev);
		auto got = take_received();
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(got[0], in) << "the CRC is not handed on";
	}
	EXPECT_EQ(dp()->tx_timeouts, 0u);
	// The streamed text is evaluated only when the expectation fails, so front() is not called on
	// an empty list.
	EXPECT_TRUE(model->violations.empty()) << model->violations.front();
	remove();
	EXPECT_EQ(model->reg(CR7), 0u);
	EXPECT_FALSE(model->rx_on);
	EXPECT_FALSE(model->tx_on);
	EXPECT_EQ(dma_state.mapped, 0u) << "rings given back once the chip stopped";
}

// One PHY state and its outcome. status11, id, reg1f, reg18 and reg19 are loaded into PHY
// registers 0x11, 3, 0x1f, 0x18 and 0x19 before the probe; cr6 is the expected mode without the
// two start bits.
struct link_case {
	const char* name;
	uint16_t device;
	bool link;
	uint16_t status11, id, reg1f, reg18, reg19;
	uint32_t cr6;
	// The tuning words written (0x10 and 0x19), or none.
	bool tuned;
	uint16_t reg10_after, reg19_after;
};

TEST_F(davicom_bench, the_link_sets_the_mode_and_a_phy_without_link_is_tuned) {
	// With 0x4404 in register 0x1f, the tuned register 0x19 is 0xf000 plus the low byte of
	// register 0x18 plus 3, wrapped to 8 bits: 0x10 gives 0xf013, and 0xfe gives 0xf001 with no
	// carry into the high byte. With another value there, the high byte of register 0x19 stays and
	// the low byte becomes 2, so 0x1234 turns into 0x1202. Rows that are not tuned keep 0x1234.
	const link_case cases[] = {
		{ "link, full duplex", 0x9102, true, 0x8000, 0xb900, 0, 0, 0x1234, 0x00200200, false, 0, 0x1234 },
		{ "link, half duplex", 0x9102, true, 0x4000, 0xb900, 0, 0, 0x1234, 0x00200000, false, 0, 0x1234 },
		{ "no link, id b900, 1f 4404", 0x9102, false, 0, 0xb900, 0x4404, 0x00fe, 0x1234, 0x00240000, true, 0x1005,
			0xf001 },
		{ "no link, id b901, 1f 4404", 0x9102, false, 0, 0xb901, 0x4404, 0x0010, 0x1234, 0x00240000, true, 0x0005,
			0xf013 },
		{ "no link, id b900, other 1f", 0x9100, false, 0, 0xb900, 0x0000, 0x0010, 0x1234, 0x00240000, true, 0x0005,
			0x1202 },
		{ "no link, another PHY", 0x9102, false, 0, 0xb800, 0x4404, 0x0010, 0x1234, 0x00240000, false, 0, 0x1234 },
		{ "DM9009: no wait", 0x9009, false, 0, 0xb900, 0x4404, 0x0010, 0x1234, 0x00200000, false, 0, 0x1234 },
	};
	for (const link_case& c : cases) {
		SCOPED_TRACE(c.name);
		uint64_t start = nimb::timer_ticks();
		ASSERT_EQ(probe(
				  [&](davicom_model& m) {
					  m.set_link(c.link);
					  m.phy.regs[0] = 0x3100;
					  m.phy.regs[0x11] = c.status11;
					  m.phy.regs[3] = c.id;
					  m.phy.regs[0x1f] = c.reg1f;
					  m.phy.regs[0x18] = c.reg18;
					  m.phy.regs[0x19] = c.reg19;
				  },
				  c.device),
			0);
		uint64_t took = nimb::timer_ticks() - start;
		// The reset's 1024 ticks, and 2048 more without link.
		EXPECT_LE(took, (c.link || c.device == 0x9009 ? 1024u : 3072u) + 64);
		EXPECT_EQ(model->reg(CR6) & ~0x2002u, c.cr6);
		EXPECT_EQ(model->phy.regs[0x10], c.reg10_after);
		EXPECT_EQ(model->phy.regs[0x19], c.reg19_after);
		// The 0x3100 set before the probe survives except on the DM9009, where the register ends
		// at 0.
		EXPECT_EQ(model->phy.regs[0], c.device == 0x9009 ? 0u : 0x3100u);
		EXPECT_TRUE(nimb::netdev_link_ok(netdev)) << "the wrapper reports the link up throughout";
		EXPECT_TRUE(model->violations.empty()) << model->violations.front();
		remove();
		release_model("the chip");
	}
}

struct hostile_rx {
	const char* name;
	uint32_t status;
	bool error;
};

TEST_F(davicom_bench, hostile_receive_write_backs_are_dropped_counted_and_given_back) {
	constexpr uint32_t FL = 0x300;
	// Each status has bit 31 clear, so the driver takes the descriptor as its own. The lengths
	// include the 4 CRC bytes: 1519 leaves 1515, one above the largest frame; 17 leaves 13, one
	// short of a 14-byte header; and 3 would go below zero.
	const hostile_rx cases[] = {
		{ "error summary", 100u << 16 | FL | 0x8000, true },
		{ "largest length field", 0x3fffu << 16 | FL, false },
		{ "longer than the buffer", 1537u << 16 | FL, false },
		{ "a frame of 1515 bytes", 1519u << 16 | FL, false },
		{ "length 3: would underflow", 3u << 16 | FL, false },
		{ "shorter than a header and CRC", 17u << 16 | FL, false },
		{ "no last segment", 100u << 16 | 0x200, false },
		{ "no first segment", 100u << 16 | 0x100, false },
	};
	ASSERT_EQ(probe_plain(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	expect_hostile_rx_counted(cases, [&] { return dp(); }, 4);
}

TEST_F(davicom_bench, a_transmit_never_given_back_returns_after_its_bound_and_the_next_one_goes_out) {
	ASSERT_EQ(probe_plain(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	model->hold_tx = true;
	uint64_t start = nimb::timer_ticks();
	bytes first = to_us(100, 1);
	std::memcpy(&first[6], netdev->hw_addr, 6);
	ASSERT_EQ(send(first), 0);
	uint64_t waited = nimb::timer_ticks() - start;
	EXPECT_GE(waited, 2000u * nimb::TICKS_PER_SEC / 1000 - 2);
	EXPECT_LE(waited, 2048u + 16);
	EXPECT_EQ(dp()->tx_timeouts, 1u);
	// The model still points at the held descriptor. If the driver had left it owned, the first
	// frame would now go out as well and sent would hold two; if it had moved on to another
	// descriptor without rewriting CR4, the model would stop here and send nothing.
	model->hold_tx = false;
	bytes next = to_us(200, 2);
	std::memcpy(&next[6], netdev->hw_addr, 6);
	ASSERT_EQ(send(next), 0);
	ASSERT_EQ(model->sent.size(), 1u);
	EXPECT_EQ(model->sent[0], next) << "the frame taken back is not sent later";
}

TEST_F(davicom_bench, rings_stay_while_the_chip_does_not_stop_and_no_adapter_is_taken_on_until_it_does) {
	ASSERT_EQ(probe_plain(), 0);
	model->stuck = true;
	// While stuck is set, CR5 goes on showing both processes as running after the driver stops
	// them. The callback lets the helper choose when the chip finally stops.
	expect_rings_kept_until_stopped(BUSDEVFN, nimb::davicom_pci_probe, nimb::davicom_pci_remove, [this] { model->stuck = false; });
}

TEST_F(davicom_bench, memory_the_chip_cannot_reach_fails_the_probe_cleanly) {
	// The last argument places the driver's memory out of reach. The probe has to fail with every
	// mapping undone and before the chip has taken a setup frame.
	EXPECT_EQ(probe([](davicom_model&) {}, 0x9102, false), hw_test::legacy_enodev());
	EXPECT_EQ(dma_state.mapped, 0u);
	EXPECT_TRUE(model->setup_frames.empty());
}

} // namespace
