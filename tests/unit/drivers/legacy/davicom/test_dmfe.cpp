// The dmfe driver against the register-level chip (probed directly: the
// PCI table offers these devices to the Davicom driver first): chip mode
// by revision, the setup frame and frames both ways across ring laps, the
// serial ROM's media and advertisement, the PHY tuning words, the DM9132's
// PHY window without filter set-up, the function mode, hostile receive
// write-backs and a full transmit ring.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "core/errno.h"
#include "core/timer.h"
#include "drivers/legacy/davicom/davicom_model.h"
#include "drivers/legacy/davicom/dmfe.h"
#include "drivers/legacy/legacy_pci_bench.h"
#include "harness/hw_fixture.h"
#include "harness/low_dma.h"
#include "net/netdevice.h"

namespace {

using hw_test::bytes;
using hw_test::davicom_model;

constexpr uint32_t BUSDEVFN = nimb::PCI_BUSDEVFN(0, 0, 10, 0);

// Registers as the chip documents them.
constexpr uint16_t CR0 = 0x00, CR6 = 0x30, CR7 = 0x38, CR15 = 0x78;

// Runs the dmfe driver on the shared legacy bench. The tuning value lives in the driver and
// outlasts an adapter, so it is forgotten both before and after each test; otherwise the result
// would depend on which tests ran earlier.
class dmfe_bench : public hw_test::legacy_bench<davicom_model> {
protected:
	void SetUp() override {
		legacy_bench::SetUp();
		nimb::dmfe_forget_tuning();
	}
	void TearDown() override {
		remove_adapter(nimb::dmfe_pci_remove);
		release_model("the chip");
		nimb::dmfe_forget_tuning();
		hw_fixture::TearDown();
	}
	// The revision is chosen here because the driver picks its check mode from it; the default,
	// 0x02000030, lies just above the 0x0200002f limit and gives mode 4.
	template <typename Setup>
	int probe(Setup setup, uint16_t device = 0x9102, uint32_t revision = 0x02000030) {
		use_dma(true);
		model = std::make_unique<davicom_model>(device, revision);
		setup(*model);
		return probe_pci(BUSDEVFN, nimb::dmfe_pci_probe, false);
	}
	void remove() { remove_adapter(nimb::dmfe_pci_remove); }
	nimb::dmfe_board* db() { return &nimb::dmfe_static; }
	// A version-0x14 serial ROM: media word (byte 34), the two media
	// dwords (bytes 136 and 144).
	std::vector<uint8_t> srom_14(uint8_t media, uint32_t dword) {
		std::vector<uint8_t> image = model->default_srom();
		image[18] = 0x14;
		image[34] = media;
		for (unsigned int i = 0; i < 4; i++)
			image[136 + i] = image[144 + i] = static_cast<uint8_t>(dword >> (8 * i));
		return image;
	}
};

TEST_F(dmfe_bench, probe_sends_the_setup_frame_and_frames_travel_both_ways_across_ring_laps) {
	output().clear();
	ASSERT_EQ(probe([](davicom_model&) {}), 0);
	EXPECT_NE(output().find("dmfe: Found"), std::string::npos);
	EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6), bytes(model->mac, model->mac + 6));
	// Revision above 0x0200002f: CR0 0x00e00000, CR6 0x84000, then 0x42002.
	EXPECT_EQ(db()->check_mode, 4u);
	EXPECT_EQ(model->reg(CR0), 0x00e00000u);
	// The two parts combine to 0xc6002, which includes the transmit start bit 0x2000 and the
	// receive start bit 0x2.
	EXPECT_EQ(model->reg(CR6), 0x84000u | 0x42002u);
	EXPECT_EQ(model->reg(CR7), 0x180c1u);
	EXPECT_EQ(model->reg(CR15), 6u);
	ASSERT_EQ(model->setup_frames.size(), 1u);
	bytes setup(192, 0xff);
	for (unsigned int i = 0; i < 3; i++) {
		setup[4 * i] = model->mac[2 * i];
		setup[4 * i + 1] = model->mac[2 * i + 1];
	}
	EXPECT_EQ(model->setup_frames[0], setup);
	// 0x1200: autonegotiation enabled and restarted (the restart bit
	// clears at once).
	EXPECT_EQ(model->phy.regs[0], 0x1000u);

	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// Forty passes with lengths up to 1514 bytes reuse the descriptors of both rings; the transmit
	// ring holds sixteen, so it is lapped more than twice.
	for (unsigned int i = 0; i < 40; i++) {
		bytes out = to_us(i == 3 ? 1514 : 20 + i * 31, static_cast<uint8_t>(i));
		std::memcpy(&out[6], netdev->hw_addr, 6);
		ASSERT_EQ(send(out), 0);
		// The driver pads short frames with zeros to 60 bytes, so the 20 and 51 bytes of the first
		// two passes arrive as 60. Without padding the model would also record a violation.
		if (out.size() < 60)
			out.resize(60, 0);
		ASSERT_EQ(model->sent.size(), i + 1);
		EXPECT_EQ(model->sent.back(), out) << i;
		bytes in = to_us(i == 5 ? 1514 : 60 + i * 37, static_cast<uint8_t>(i + 100));
		ASSERT_TRUE(model->receive(in)) << "descriptor " << i << " given back";
		nimb::net_device_poll(netdev);
		auto got = take_received();
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(got[0], in);
	}
	EXPECT_EQ(output().find("Silly check mode"), std::string::npos);
	EXPECT_TRUE(model->violations.empty()) << model->violations.front();
	remove();
	EXPECT_EQ(model->phy.regs[0] & 0x8000u, 0x8000u) << "the PHY reset at disable";
	EXPECT_FALSE(model->rx_on);
	EXPECT_EQ(dma_state.mapped, 0u);
}

TEST_F(dmfe_bench, an_older_revision_runs_in_check_mode_1) {
	output().clear();
	// Revision 0x02000010 lies below the limit and selects mode 1, in which a received frame is
	// still delivered but also brings out the message that the mode 4 test requires to be absent.
	ASSERT_EQ(probe([](davicom_model&) {}, 0x9102, 0x02000010), 0);
	EXPECT_EQ(db()->check_mode, 1u);
	EXPECT_EQ(model->reg(CR0), 0u);
	EXPECT_EQ(model->reg(CR6), 0x280000u | 0x42002u);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	ASSERT_TRUE(model->receive(to_us(100, 1)));
	nimb::net_device_poll(netdev);
	EXPECT_EQ(take_received().size(), 1u);
	EXPECT_NE(output().find("Silly check mode"), std::string::npos);
}

// One media setting and the advertisement it should leave in PHY register 4. version_14 decides
// whether the ROM carries the version byte and media_word; mode_after differs from mode where the
// driver falls back to automatic.
struct media_case {
	const char* name;
	uint16_t device;
	bool version_14;
	uint8_t media_word;
	uint8_t mode;	// the media mode every adapter starts from
	uint16_t reg4_before;
	uint16_t reg4_after;
	uint8_t mode_after;
};

TEST_F(dmfe_bench, a_media_mode_forces_its_one_advertisement_bit_and_automatic_mode_advertises_the_rom_bits) {
	using nimb::DMFE_AUTO;
	// The four ability bits are 0x01e0, and clearing them from 0x05e1 leaves 0x0401. The ROM bits
	// 0x05 then add 0xa0 for 0x04a1, and a forced 100 full adds only 0x0100 for 0x0501. The DM9009
	// also loses 0x0400, so 10 full ends at 0x0041; at 100 full it falls back to automatic with
	// all four bits, 0x01e1. HomePNA leaves the register as it was.
	const media_case cases[] = {
		{ "automatic: the ROM's four bits", 0x9102, true, 0x0f, DMFE_AUTO, 0x05e1, 0x05e1, DMFE_AUTO },
		{ "automatic: two ROM bits", 0x9102, true, 0x05, DMFE_AUTO, 0x05e1, 0x04a1, DMFE_AUTO },
		{ "100 full", 0x9102, true, 0x0f, nimb::DMFE_100MFD, 0x05e1, 0x0501, nimb::DMFE_100MFD },
		{ "10 full", 0x9102, true, 0x0f, nimb::DMFE_10MFD, 0x05e1, 0x0441, nimb::DMFE_10MFD },
		{ "100 half", 0x9102, true, 0x0f, nimb::DMFE_100MHF, 0x05e1, 0x0481, nimb::DMFE_100MHF },
		{ "10 half", 0x9102, true, 0x0f, nimb::DMFE_10MHF, 0x05e1, 0x0421, nimb::DMFE_10MHF },
		{ "HomePNA: no advertisement", 0x9102, true, 0x0f, nimb::DMFE_1M_HPNA, 0x05e1, 0x05e1, nimb::DMFE_1M_HPNA },
		{ "DM9009 at 100 full: no speed left, automatic", 0x9009, true, 0x0f, nimb::DMFE_100MFD, 0x05e1, 0x01e1,
			DMFE_AUTO },
		{ "DM9009 at 10 full keeps its bit", 0x9009, true, 0x0f, nimb::DMFE_10MFD, 0x05e1, 0x0041, nimb::DMFE_10MFD },
		{ "no version-0x14 ROM: nothing to advertise", 0x9102, false, 0x0f, DMFE_AUTO, 0x05e1, 0x0401, DMFE_AUTO },
	};
	for (const media_case& c : cases) {
		SCOPED_TRACE(c.name);
		// The setting belongs to the driver and not to the model, so it has to be in place before
		// the probe and is assigned anew for each row.
		nimb::dmfe_media_mode = c.mode;
		ASSERT_EQ(probe([&](davicom_model& m) {
			m.phy.regs[4] = c.reg4_before;
			if (c.version_14) {
				std::vector<uint8_t> image = m.default_srom();
				image[18] = 0x14;
				image[34] = c.media_word;
				m.load_srom(image);
			}
		}, c.device),
			0);
		EXPECT_EQ(model->phy.regs[4], c.reg4_after);
		EXPECT_EQ(db()->media_mode, c.mode_after);
		remove();
		release_model("the chip");
	}
}

TEST_F(dmfe_bench, the_media_dwords_past_the_64_words_read_are_taken_as_none) {
	// A version-0x14 ROM whose 64 words are all ones: the media dwords
	// at bytes 136 and 144 lie past them and give no media mode.
	ASSERT_EQ(probe([](davicom_model& m) {
		std::vector<uint8_t> image(128, 0xff);
		image[18] = 0x14;
		// The station address is put back because the fill would otherwise leave it as
		// ff:ff:ff:ff:ff:ff.
		std::copy(m.mac, m.mac + 6, image.begin() + 20);
		m.load_srom(image);
	}), 0);
	EXPECT_EQ(db()->media_mode, nimb::DMFE_AUTO);
}

// The register values loaded before the probe, those expected after it, and the PHY type and
// tuning value that the driver should settle on.
struct tuning_case {
	const char* name;
	uint16_t id, reg1f, reg18, reg19, reg11;
	uint16_t reg10_after, reg19_after, reg11_after;
	uint8_t type;
	uint16_t tuning;
};

TEST_F(dmfe_bench, the_phy_tuning_words_follow_the_phy_id) {
	// The tuning value is 8 with 0x4404 in register 0x1f and 5 otherwise. For b900 register 0x19
	// becomes 0xf000 plus 0xf0 from register 0x18 plus 8, which is 0xf0f8. The other tuned rows
	// keep the high byte 0x12 and change the low byte: 8 for b901, 3 for b902 and 5 for the PHY
	// with another 0x1f. Only b901 also changes register 0x11.
	const tuning_case cases[] = {
		{ "b900, 1f 4404", 0xb900, 0x4404, 0x00f0, 0x1234, 0x5678, 0x9005, 0xf0f8, 0x5678, 1, 8 },
		{ "b901, 1f 4404", 0xb901, 0x4404, 0x00f0, 0x1234, 0x5678, 0x8005, 0x1208, 0x567b, 1, 8 },
		{ "b902, 1f 4404", 0xb902, 0x4404, 0x00f0, 0x1234, 0x5678, 0x9005, 0x1203, 0x5678, 1, 8 },
		{ "b900, other 1f", 0xb900, 0x0000, 0x00f0, 0x1234, 0x5678, 0x8005, 0x1205, 0x5678, 2, 5 },
		{ "another PHY: untouched", 0xb800, 0x4404, 0x00f0, 0x1234, 0x5678, 0x0000, 0x1234, 0x5678, 0, 0 },
	};
	for (const tuning_case& c : cases) {
		SCOPED_TRACE(c.name);
		// Without this, the 8 from the first row would be kept and the row that expects 5 would
		// fail.
		nimb::dmfe_forget_tuning();
		ASSERT_EQ(probe([&](davicom_model& m) {
			m.phy.regs[3] = c.id;
			m.phy.regs[0x1f] = c.reg1f;
			m.phy.regs[0x18] = c.reg18;
			m.phy.regs[0x19] = c.reg19;
			m.phy.regs[0x11] = c.reg11;
		}), 0);
		EXPECT_EQ(model->phy.regs[0x10], c.reg10_after);
		EXPECT_EQ(model->phy.regs[0x19], c.reg19_after);
		EXPECT_EQ(model->phy.regs[0x11], c.reg11_after);
		EXPECT_EQ(db()->phy_type, c.type);
		EXPECT_EQ(nimb::dmfe_tuning, c.tuning);
		remove();
		release_model("the chip");
	}
}

TEST_F(dmfe_bench, the_tuning_value_once_set_is_kept_for_the_next_adapter) {
	ASSERT_EQ(probe([](davicom_model& m) {
		m.phy.regs[3] = 0xb900;
		m.phy.regs[0x1f] = 0x4404;
	}), 0);
	remove();
	release_model("the chip");
	// The second PHY has no 0x4404 in register 0x1f and would choose 5 by itself. Since the tuning
	// is not forgotten in between, the earlier 8 is used and 0x1200 becomes 0x1208.
	ASSERT_EQ(probe([](davicom_model& m) {
		m.phy.regs[3] = 0xb900;
		m.phy.regs[0x19] = 0x1200;
	}), 0);
	EXPECT_EQ(db()->phy_type, 2u);
	EXPECT_EQ(model->phy.regs[0x19], 0x1208u) << "8 kept, not 5";
}

TEST_F(dmfe_bench, the_dm9132_uses_its_phy_window_and_gets_no_filter_set_up) {
	output().clear();
	ASSERT_EQ(probe([](davicom_model& m) {
		// Tells the model not to demand a setup frame before the receiver starts. Its filter then
		// stays at the station address, which lets the frame further down through.
		m.no_setup_frame = true;
		m.phy.regs[4] = 0x05e1;
	}, 0x9132, 0x02000010), 0);
	EXPECT_TRUE(model->setup_frames.empty());
	EXPECT_NE(output().find("DM9132"), std::string::npos) << output();
	EXPECT_EQ(db()->check_mode, 4u) << "the DM9132 runs in check mode 4 at any revision";
	// The model stores a window write unchanged, so the restart bit 0x0200 remains here, whereas
	// over the serial lines the same value reads back as 0x1000.
	EXPECT_EQ(model->phy.regs[0], 0x1200u) << "written through the window, as it is";
	EXPECT_EQ(model->phy.regs[4], 0x0401u);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	bytes in = to_us(300, 3);
	ASSERT_TRUE(model->receive(in));
	nimb::net_device_poll(netdev);
	auto got = take_received();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], in);
	EXPECT_TRUE(model->violations.empty()) << model->violations.front();
}

TEST_F(dmfe_bench, a_dm9102_in_function_mode_starts_its_phy_with_0x1800) {
	// The configuration byte has to be set before the probe, which is when the driver decides on
	// the function mode.
	ASSERT_EQ(probe([](davicom_model& m) { m.fn->config[0x52] = 0x01; }, 0x9102, 0x02000031), 0);
	EXPECT_TRUE(db()->function_mode);
	EXPECT_EQ(model->phy.regs[0], 0x1800u);
}

// kind names the one counter that should rise, and message is the text expected in the output, or
// null where the frame is only counted.
struct hostile_rx {
	const char* name;
	uint32_t status;
	const char* message;
	enum { strange, error, bad } kind;
};

TEST_F(dmfe_bench, hostile_receive_write_backs_are_reported_or_counted_and_skipped) {
	constexpr uint32_t FL = 0x300;
	const hostile_rx cases[] = {
		{ "error summary", 100u << 16 | FL | 0x8000, "Error", hostile_rx::error },
		{ "no last segment", 100u << 16 | 0x200, "strange Packet", hostile_rx::strange },
		{ "no first segment", 100u << 16 | 0x100, "strange Packet", hostile_rx::strange },
		{ "length 0: would underflow", FL, nullptr, hostile_rx::bad },
		{ "length 3: would underflow", 3u << 16 | FL, nullptr, hostile_rx::bad },
		{ "shorter than a header and CRC", 17u << 16 | FL, nullptr, hostile_rx::bad },
		{ "largest length field", 0x3fffu << 16 | FL, nullptr, hostile_rx::bad },
		{ "longer than the buffer", 1537u << 16 | FL, nullptr, hostile_rx::bad },
		{ "a frame of 1515 bytes", 1519u << 16 | FL, nullptr, hostile_rx::bad },
	};
	ASSERT_EQ(probe([](davicom_model&) {}), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// Running totals of what the driver should have counted. All three are compared after each
	// case, so a frame counted under the wrong heading fails as well.
	uint32_t strange = 0, errors = 0, bad = 0;
	expect_each_dropped(
		cases,
		[&](const hostile_rx& c) {
			// The full 1536 bytes are filled, so the data in the buffer is the same for each case
			// and only the status word differs.
			return model->write_back(c.status, 1536);
		},
		[&](const hostile_rx& c) {
			(c.kind == hostile_rx::strange ? strange : c.kind == hostile_rx::error ? errors : bad)++;
			EXPECT_EQ(db()->rx_strange, strange);
			EXPECT_EQ(db()->rx_errors, errors);
			EXPECT_EQ(db()->rx_bad_length, bad);
			if (c.message)
				EXPECT_NE(output().find(c.message), std::string::npos);
		});
}

TEST_F(dmfe_bench, a_transmit_finding_its_descriptor_still_held_is_dropped_within_its_bound) {
	ASSERT_EQ(probe([](davicom_model&) {}), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	model->hold_tx = true;
	// Sixteen frames fill the transmit ring while the chip holds every descriptor; the seventeenth
	// send below is the first to find its descriptor still owned.
	for (unsigned int i = 0; i < 16; i++)
		ASSERT_EQ(send(to_us(100, static_cast<uint8_t>(i))), 0);
	EXPECT_EQ(db()->tx_dropped, 0u);
	uint64_t start = nimb::timer_ticks();
	ASSERT_EQ(send(to_us(100, 99)), 0);
	EXPECT_LE(nimb::timer_ticks() - start, 128u);
	EXPECT_EQ(db()->tx_dropped, 1u);
	// The adapter lets go: the sixteen held frames go out unchanged.
	model->hold_tx = false;
	// Clearing hold_tx sends nothing by itself, so the transmitter has to be set going. After the
	// sixteen frames the model is back at the first descriptor, and the next send goes out only if
	// the dropped frame did not move the driver's position on.
	model->resume();
	ASSERT_EQ(model->sent.size(), 16u);
	ASSERT_EQ(send(to_us(100, 50)), 0);
	ASSERT_EQ(model->sent.size(), 17u);
	// The frame was built with seed 0, so byte 14 still reads 14; had the dropped frame, with seed
	// 99, overwritten the buffer, it would differ.
	EXPECT_EQ(model->sent[0][14], static_cast<uint8_t>(0 + 14));
}

} // namespace
