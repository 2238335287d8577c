// The PCnet driver against the simulated chip: port width detection, the
// chip table, where the address comes from, frames both ways across ring
// laps, the full transmit ring draining without any receive, hostile
// receive write-backs, a stop that is never confirmed, the subsystem
// quirk, and memory the chip cannot reach.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "core/errno.h"
#include "core/iobuf.h"
#include "drivers/net/pcnet32/pcnet32.h"
#include "harness/hw_fixture.h"
#include "harness/model_wrong.h"
#include "harness/low_dma.h"
#include "drivers/net/pcnet32/pcnet32_model.h"
#include "net/netdevice.h"

namespace {

using hw_test::pcnet32_model;
using hw_test::bytes;

// Equal to the model's default PROM address, so these frames are addressed to the interface under
// test.
const uint8_t FRAME_MAC[6] = { 0x52, 0x54, 0x00, 0x9a, 0xbc, 0xde };

bytes frame_of(size_t length, uint8_t seed) { return hw_test::frame_to(FRAME_MAC, length, seed); }

constexpr int err(uint32_t posix, uint32_t uniq = 0) {
	return nimb::make_error(posix, nimb::FILENO_pcnet32, uniq);
}

class pcnet32_bench : public hw_test::nic_bench<pcnet32_model> {
protected:
	void TearDown() override {
		remove_adapter(nimb::pcnet32_remove);
		// Descriptors the model objected to are reported while it still exists, and after the
		// driver's remove, so that anything noted up to then is included.
		hw_test::report_wrong(model.get());
		release_model("the chip");
		hw_fixture::TearDown();
	}

	// The setup callback has to create the model, since the probe looks for a device in slot 5.
	// With `low` false the DMA addresses are shifted by DMA_OFFSET, out of the chip's 32-bit
	// reach.
	template <typename Setup> int probe(Setup setup, bool low = true) {
		if (low)
			hw_test::low_dma_device_init(&dma, &dma_state);
		else
			nimb::host_dma_device_init(&dma, &dma_state, hw_test::DMA_OFFSET);
		setup();
		return probe_pci(nimb::PCI_BUSDEVFN(0, 0, 5, 0), nimb::pcnet32_probe, false);
	}
	int probe(bool dword = false) {
		return probe([&] { model = std::make_unique<pcnet32_model>(dword); });
	}

	nimb::pcnet32_private* priv() { return static_cast<nimb::pcnet32_private*>(netdev->priv); }

};

// The parameter chooses 32-bit or 16-bit port access. The model answers one width only, so the
// driver must detect it and pick the matching access table.
class pcnet32_ports : public pcnet32_bench, public ::testing::WithParamInterface<bool> {};

TEST_P(pcnet32_ports, frames_travel_both_ways_across_ring_laps_and_a_reopen) {
	ASSERT_EQ(probe(GetParam()), 0);
	EXPECT_EQ(priv()->a, GetParam() ? &nimb::pcnet32_dwio : &nimb::pcnet32_wio);
	EXPECT_EQ(std::memcmp(netdev->hw_addr, model->prom, 6), 0);
	for (int round = 0; round < 2; round++) {
		ASSERT_EQ(nimb::net_device_open(netdev), 0);
		EXPECT_EQ(model->bcr[20], 2);
		EXPECT_EQ(model->rx_len, 32u);
		EXPECT_EQ(model->tx_len, 16u);
		EXPECT_EQ(std::memcmp(model->phys, model->prom, 6), 0);
		EXPECT_FALSE(model->stopped);
		// Eighty frames make five laps of the 16 transmit descriptors and two and a half of the 32
		// receive descriptors.
		for (unsigned int i = 0; i < 80; i++) {
			bytes out = frame_of(60 + (i * 31) % 1454, static_cast<uint8_t>(i));
			ASSERT_EQ(send(out), 0);
			// No poll is needed before this check: the model transmits inside the register write
			// by which the driver announces the frame.
			ASSERT_FALSE(model->sent.empty());
			ASSERT_EQ(model->sent.back(), out);
			// 1532 bytes plus the 4 of CRC fill the 1536-byte buffer exactly. The CRC must be gone
			// from what the driver delivers.
			bytes in = frame_of(i % 9 == 0 ? 1532 : 60 + (i * 7) % 1454, static_cast<uint8_t>(i + 1));
			ASSERT_TRUE(model->receive(in));
			nimb::net_device_poll(netdev);
			auto got = take_received();
			ASSERT_EQ(got.size(), 1u);
			ASSERT_EQ(got[0], in);
		}
		EXPECT_EQ(netdev->tx_stats.good, 80u * (round + 1));
		EXPECT_EQ(netdev->rx_stats.bad, 0u);
		nimb::net_device_close(netdev);
		EXPECT_TRUE(model->stopped);
		EXPECT_EQ(dma_state.mapped, 0u);
	}
}

INSTANTIATE_TEST_SUITE_P(widths, pcnet32_ports, ::testing::Values(false, true),
	[](const ::testing::TestParamInfo<bool>& info) { return info.param ? "dword" : "word"; });

// A chip number with the probe's result and, where that is 0, the flags the driver must derive
// from it.
struct chip_case {
	uint16_t chip;
	int rc;
	uint32_t flags;
};

class pcnet32_chips : public pcnet32_bench, public ::testing::WithParamInterface<chip_case> {};

TEST_P(pcnet32_chips, chip_id_sets_the_flags_or_is_refused) {
	const chip_case& c = GetParam();
	EXPECT_EQ(probe([&] { model = std::make_unique<pcnet32_model>(false, c.chip); }), c.rc);
	if (c.rc == 0) {
		EXPECT_EQ(priv()->chip_version, c.chip);
		EXPECT_EQ(priv()->flags, c.flags);
		if (c.chip == 0x2623)
			EXPECT_EQ(model->csr[80], 0x0c00);
	}
}

INSTANTIATE_TEST_SUITE_P(table, pcnet32_chips,
	::testing::Values(chip_case{ 0x2420, 0, 0 }, chip_case{ 0x2621, 0, 2 }, chip_case{ 0x2623, 0, 3 },
		chip_case{ 0x2626, 0, 2 }, chip_case{ 0x2628, 0, 3 }, chip_case{ 0x2629, err(nimb::POSIX_ENODEV, 2), 0 }));

TEST_F(pcnet32_bench, chip_answering_on_neither_port_width_is_refused) {
	EXPECT_EQ(probe([&] {
		model = std::make_unique<pcnet32_model>(false);
		// Construction leaves the stop bit set, so it is cleared by hand. With stop_sticks on,
		// neither a reset nor a stop command can set it again, and both width trials fail.
		model->csr[0] = 0;
		model->stop_sticks = true;
	}), err(nimb::POSIX_ENODEV, 1));
}

struct mac_case {
	const char* name;
	uint8_t csr_mac[6];
	uint8_t prom_mac[6];
	int rc;
	bool from_prom;
};

class pcnet32_macs : public pcnet32_bench, public ::testing::WithParamInterface<mac_case> {};

TEST_P(pcnet32_macs, address_from_the_registers_or_the_prom) {
	const mac_case& c = GetParam();
	EXPECT_EQ(probe([&] {
		model = std::make_unique<pcnet32_model>();
		// This call writes the PROM as well as the registers, so the PROM's own address has to be
		// copied in afterwards.
		model->set_mac_everywhere(c.csr_mac);
		std::memcpy(model->prom, c.prom_mac, 6);
	}), c.rc);
	if (c.rc == 0)
		EXPECT_EQ(std::memcmp(netdev->hw_addr, c.from_prom ? c.prom_mac : c.csr_mac, 6), 0);
}

// The PROM wins whenever its address is valid, even over a valid but different one in the
// registers. The registers count only when the PROM is invalid, and with both invalid the probe
// fails.
INSTANTIATE_TEST_SUITE_P(table, pcnet32_macs,
	::testing::Values(mac_case{ "registers_invalid", { 0x01, 0, 0, 0, 0, 1 }, { 0x52, 0, 0, 0, 0, 2 }, 0, true },
		mac_case{ "registers_zero", { 0, 0, 0, 0, 0, 0 }, { 0x52, 0, 0, 0, 0, 2 }, 0, true },
		mac_case{ "both_differ_and_valid", { 0x52, 0, 0, 0, 0, 1 }, { 0x52, 0, 0, 0, 0, 2 }, 0, true },
		mac_case{ "prom_invalid", { 0x52, 0, 0, 0, 0, 1 }, { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff }, 0, false },
		mac_case{ "both_invalid", { 0, 0, 0, 0, 0, 0 }, { 0x01, 0, 0, 0, 0, 0 }, err(nimb::POSIX_EADDRNOTAVAIL),
			false }),
	[](const ::testing::TestParamInfo<mac_case>& info) { return info.param.name; });

TEST_F(pcnet32_bench, full_transmit_ring_drains_without_any_receive) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	model->hold_tx = true;
	// Sixteen held frames fill the ring, so the seventeenth is refused and must not reach the
	// model's list of sent frames.
	for (int i = 0; i < 16; i++)
		EXPECT_EQ(send(frame_of(100, static_cast<uint8_t>(i))), 0);
	EXPECT_EQ(send(frame_of(100, 16)), err(nimb::POSIX_ENOTSUP));
	model->hold_tx = false;
	// The driver's transmit requests came while the ring was held and did nothing, so the test has
	// to run the transmitter itself.
	model->transmit();
	// No receive status anywhere: the transmit status alone...
	nimb::net_device_poll(netdev);
	EXPECT_EQ(netdev->tx_stats.good, 16u);
	// ...and with no status at all.
	model->hold_tx = true;
	EXPECT_EQ(send(frame_of(100, 17)), 0);
	model->hold_tx = false;
	model->transmit();
	// Clears the receive, transmit and initialisation status together. The poll must then find the
	// finished frame from the descriptor alone.
	model->csr[0] &= static_cast<uint16_t>(~0x0700);
	nimb::net_device_poll(netdev);
	EXPECT_EQ(netdev->tx_stats.good, 17u);
	EXPECT_EQ(model->sent.size(), 17u);
}

struct rx_case {
	const char* name;
	uint16_t status;
	uint32_t length;
	int rc;
};

class pcnet32_hostile : public pcnet32_bench, public ::testing::WithParamInterface<rx_case> {};

// Each bad write-back must raise the error count by one, deliver nothing, and give its descriptor
// back so that the good frame after it arrives intact.
TEST_P(pcnet32_hostile, write_back_is_dropped_and_counted_and_the_ring_goes_on) {
	const rx_case& c = GetParam();
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// Every pass uses two of the 32 descriptors, so 40 passes go round two and a half times and
	// come back to slots that held bad entries.
	for (unsigned int lap = 0; lap < 40; lap++) {
		model->write_back(c.status, c.length);
		nimb::net_device_poll(netdev);
		EXPECT_TRUE(take_received().empty());
		EXPECT_EQ(netdev->rx_stats.bad, lap + 1);
		EXPECT_EQ(netdev->rx_stats.errors[0].rc, c.rc);
		bytes good = frame_of(300, static_cast<uint8_t>(lap));
		ASSERT_TRUE(model->receive(good));
		nimb::net_device_poll(netdev);
		auto got = take_received();
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(got[0], good);
	}
}

// The error_bit case has a plausible length, so only its status can cause the refusal. The others
// have a good status and lengths around the limits: 3 is less than the CRC alone, and 1537 is one
// more than the buffer holds.
INSTANTIATE_TEST_SUITE_P(table, pcnet32_hostile,
	::testing::Values(rx_case{ "error_bit", 0x4300, 64, err(nimb::POSIX_EINVAL, 1) },
		rx_case{ "shorter_than_the_crc", 0x0300, 3, err(nimb::POSIX_EINVAL, 2) },
		rx_case{ "zero", 0x0300, 0, err(nimb::POSIX_EINVAL, 2) },
		rx_case{ "past_the_buffer", 0x0300, 1537, err(nimb::POSIX_EINVAL, 2) },
		rx_case{ "largest_count", 0x0300, 0xffffffff, err(nimb::POSIX_EINVAL, 2) }),
	[](const ::testing::TestParamInfo<rx_case>& info) { return info.param.name; });

TEST_F(pcnet32_bench, unconfirmed_stop_keeps_the_rings_and_buffers_until_a_stop_is_confirmed) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	uint32_t mapped = dma_state.mapped;
	// The stop bit will not read back from here on, so the close cannot confirm that the chip has
	// let go. The mapping count must stay the same, as freed memory could still be written.
	model->stop_sticks = true;
	nimb::net_device_close(netdev);
	EXPECT_EQ(dma_state.mapped, mapped);
	// It may still write what it was given: no fault.
	EXPECT_TRUE(model->receive(frame_of(100, 1)));
	EXPECT_EQ(nimb::net_device_open(netdev), err(nimb::POSIX_EBUSY));
	model->stop_sticks = false;
	// With stops confirmed again the open succeeds on new rings. Just the frame with seed 2 may be
	// delivered, not the one written during the unconfirmed stop.
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	ASSERT_TRUE(model->receive(frame_of(100, 2)));
	nimb::net_device_poll(netdev);
	auto got = take_received();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], frame_of(100, 2));
}

// The option logic of chips the emulator does not offer: media from the
// address prefix, duplex and PHY selection by chip, and the PHY scan.
struct option_case {
	const char* name;
	uint16_t chip;
	bool e0_75;	       // address 00:e0:75:...
	uint16_t phy_id;       // what every PHY address answers
	uint32_t options;      // after the probe
	uint16_t bcr9;	       // duplex bits after the open
	uint16_t bcr32;	       // after the open, from 0xffff
	uint16_t bcr33;	       // after the probe
	uint16_t mode;	       // of the initialisation block
};

// Each case checks the options after the probe and the registers after the open, because the two
// steps decide different things.
class pcnet32_options : public pcnet32_bench, public ::testing::WithParamInterface<option_case> {};

TEST_P(pcnet32_options, options_choose_duplex_media_and_phy) {
	const option_case& c = GetParam();
	ASSERT_EQ(probe([&] {
		model = std::make_unique<pcnet32_model>(false, c.chip);
		if (c.e0_75) {
			const uint8_t mac[6] = { 0x00, 0xe0, 0x75, 1, 2, 3 };
			model->set_mac_everywhere(mac);
		}
		// Starting from all ones makes cleared bits visible: 0xff67 has lost 0x98, and 0xffc7 |
		// 0x10, which is 0xffd7, has lost 0x28.
		model->bcr[32] = 0xffff;
		model->bcr[33] = 5 << 5;
		// The model keeps this register as plain storage and ignores the PHY address in BCR33, so
		// each address the driver scans gives the same answer.
		model->bcr[34] = c.phy_id;
	}), 0);
	EXPECT_EQ(priv()->options, c.options);
	EXPECT_EQ(model->bcr[33], c.bcr33);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	EXPECT_EQ(model->bcr[9] & 3, c.bcr9);
	EXPECT_EQ(model->bcr[32], c.bcr32);
	EXPECT_EQ(model->mode, c.mode);
	// The bit in register 124 must follow the two low option bits: it is set for 0x82, where they
	// equal 2, and clear for 0x04 and 0x07.
	EXPECT_EQ((model->csr[124] & 0x10) != 0, (c.options & 3) == 2);
}

// BCR33 holds the PHY address from bit 5 up, so 5 << 5 is the preset one left in place. A scan
// that is answered everywhere ends at 31, or at 30 on chip 0x2623, where address 31 is passed
// over.
INSTANTIATE_TEST_SUITE_P(table, pcnet32_options,
	::testing::Values(
		// No MII: the scan never runs, BCR32 is left alone.
		option_case{ "no_mii_auto", 0x2621, false, 0x1234, 0x04, 0, 0xffff, 5 << 5, 0 },
		option_case{ "no_mii_prefix", 0x2621, true, 0x1234, 0x82, 1, 0xffff, 5 << 5, 0x100 },
		// MII, nothing answers: the address from BCR33 stays.
		option_case{ "mii_auto_no_phy", 0x2627, false, 0xffff, 0x04, 3, 0xff67 | 0x20, 5 << 5, 0 },
		// Every address answers: the last one, and more than one found.
		option_case{ "mii_auto_phys", 0x2625, false, 0x1234, 0x07, 0, 0xff67 | 0x20, 31 << 5, 0x180 },
		option_case{ "mii_31_not_counted", 0x2623, false, 0x1234, 0x07, 0, 0xff67 | 0x20, 30 << 5, 0x180 },
		option_case{ "mii_prefix", 0x2628, true, 0xffff, 0x82, 1, 0xffc7 | 0x10, 5 << 5, 0x100 }),
	[](const ::testing::TestParamInfo<option_case>& info) { return info.param.name; });

// The probe still reports the automatic setting; the forced options appear only once the device is
// opened, so the check is made on both sides of the open.
TEST_F(pcnet32_bench, subsystem_1259_2703_opens_with_100mb_full_duplex) {
	ASSERT_EQ(probe([&] { model = std::make_unique<pcnet32_model>(false, 0x2621, 0x1259, 0x2703); }), 0);
	EXPECT_EQ(priv()->options, 0x04u);	// automatic port selection
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	EXPECT_EQ(priv()->options, 0xc0u);
}

// The probe succeeds even with unreachable memory, and the open is where the range error appears.
// Whatever had been mapped by then must be released again.
TEST_F(pcnet32_bench, memory_above_4_gib_fails_the_open_and_is_given_back) {
	ASSERT_EQ(probe([&] { model = std::make_unique<pcnet32_model>(); }, false), 0);
	EXPECT_EQ(nimb::net_device_open(netdev), err(nimb::POSIX_ERANGE));
	EXPECT_EQ(dma_state.mapped, 0u);
}

} // namespace
