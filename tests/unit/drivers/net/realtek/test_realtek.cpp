// The Realtek driver against a register-level chip of each generation: the
// plain RTL8139 with its receive ring buffer and four transmit slots, the
// RTL8139 with descriptor rings, and the RTL8169 family with its PHY
// register.  Frames both ways across ring laps and a reopen, a frame that
// wraps the ring, hostile lengths and statuses on every variant, deferred
// transmits, the PHY set-up through the MII helpers, and settings kept in
// the three-wire EEPROM across a re-probe.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/errno.h"
#include "core/iobuf.h"
#include "core/settings.h"
#include "drivers/net/realtek/realtek.h"
#include "harness/hw_fixture.h"
#include "harness/low_dma.h"
#include "drivers/net/realtek/realtek_model.h"
#include "net/netdevice.h"

namespace {

using hw_test::bytes;
using hw_test::realtek_model;
using chip = realtek_model::generation;

// These two must equal the model's constants of the same names, which fill its EEPROM words and ID
// registers.
const uint8_t EEPROM_MAC[6] = { 0x52, 0x54, 0x00, 0x81, 0x39, 0x01 };
const uint8_t ID_MAC[6] = { 0x52, 0x54, 0x00, 0x81, 0x69, 0x02 };
const uint32_t BUSDEVFN = nimb::PCI_BUSDEVFN(0, 0, 6, 0);

// The tests compare whole error codes, file number included, and not just the POSIX part.
constexpr int err(uint32_t posix, uint32_t uniq = 0) {
	return nimb::make_error(posix, nimb::FILENO_realtek, uniq);
}

// The destination is the EEPROM address even for the gigabit chip, whose own address is ID_MAC.
// That works because the model does not filter by address.
bytes frame_of(size_t length, uint8_t seed) { return hw_test::frame_to(EEPROM_MAC, length, seed); }

// Joins one driver instance to one model. A sent frame shows up in `model->sent` during the send
// unless the transmitter is held; a received one needs receive(), then poll(), then
// take_received().
class realtek_bench : public hw_test::nic_bench<realtek_model> {
protected:
	// The adapter goes first so that the register writes of its removal are checked too, and the
	// model is released after the check that reads it.
	void TearDown() override {
		remove_adapter(nimb::realtek_remove);
		check_model();
		release_model("the chip");
		hw_fixture::TearDown();
	}
	// A chip of this kind under a PCI id that says nothing about it.
	int probe(chip kind, uint16_t device = 0x8139, const std::vector<uint16_t>* eeprom = nullptr) {
		// The plain chip's buffer addresses are 32-bit registers, so it needs a DMA device with
		// low windows.
		if (kind == chip::legacy)
			hw_test::low_dma_device_init(&dma, &dma_state);
		// The chip must exist, with its EEPROM filled, before the probe, which is where the driver
		// reads the signature and the address.
		model = chip_of(kind, device);
		if (eeprom)
			model->eeprom.memory = *eeprom;
		return probe_pci(BUSDEVFN, nimb::realtek_probe, true);
	}
	// Every word the driver wrote was one the chip takes.
	void check_model() {
		if (!model)
			return;
		for (auto& w : model->wrong)
			ADD_FAILURE() << w;
		EXPECT_EQ(model->regs.stray, 0u) << "access to no register of the chip";
	}
	std::unique_ptr<realtek_model> chip_of(chip kind, uint16_t device) {
		return std::make_unique<realtek_model>(kind, device, BUSDEVFN, hw_test::DMA_OFFSET);
	}
	nimb::realtek_private* rtl() { return static_cast<nimb::realtek_private*>(netdev->priv); }
	void poll() { nimb::net_device_poll(netdev); }
	bool receive(const bytes& frame) {
		return model->kind == chip::legacy ? model->receive_legacy(frame) : model->receive_ring(frame);
	}
	std::string stored(const nimb::setting* s) {
		char buf[64] = {};
		// A negative result becomes "error", which keeps a missing setting apart from an empty
		// one. Otherwise the result is the length, so no closing zero is needed.
		int rc = nimb::settings_fetch_raw(&rtl()->nvo.settings, s, buf, sizeof(buf));
		return rc < 0 ? "error" : std::string(buf, static_cast<size_t>(rc));
	}
};

class realtek_chips : public realtek_bench, public ::testing::WithParamInterface<chip> {};

TEST_P(realtek_chips, generation_found_by_its_registers_and_frames_travel_across_ring_laps_and_a_reopen) {
	chip kind = GetParam();
	// The gigabit chip under an RTL8139 id, an RTL8139 under an RTL8169 id.
	ASSERT_EQ(probe(kind, kind == chip::gigabit ? 0x8139 : 0x8169), 0);
	EXPECT_EQ(rtl()->legacy, kind == chip::legacy ? 1u : 0u);
	EXPECT_EQ(rtl()->phy_regs, kind == chip::gigabit ? 1u : 0u);
	if (kind != chip::legacy) {
		EXPECT_EQ(rtl()->tppoll, kind == chip::gigabit ? 0x38u : 0xd9u);
		EXPECT_EQ(dma_state.mask, ~uint64_t{0});
	}
	// The gigabit family has no EEPROM bus: its address is the ID registers'.
	EXPECT_EQ(std::memcmp(netdev->hw_addr, kind == chip::gigabit ? ID_MAC : EEPROM_MAC, 6), 0);
	EXPECT_EQ(rtl()->have_nvo, kind != chip::gigabit);
	// Brings up the gigabit link. The other two kinds read the media status instead, where the
	// starting value of zero already means up.
	model->regs.poke(0x6c, 0x02);
	// The second round finds the chip back at its first descriptor after 104 frames, which left
	// the 64-slot receive ring at slot 40, so a driver that kept its old position would miss
	// frames.
	for (int round = 0; round < 2; round++) {
		ASSERT_EQ(nimb::net_device_open(netdev), 0);
		EXPECT_TRUE(nimb::netdev_link_ok(netdev));
		EXPECT_EQ(model->regs.peek(0x37) & 0x0c, 0x0cu);
		// The chip came up with 0x0100ff20: bits 8-15 and 24 go, 0xe78f is added.
		EXPECT_EQ(model->regs.peek(0x44), 0x0000e7afu);
		EXPECT_EQ(model->regs.peek(0x40), 0x03000700u) << "unlimited DMA burst";
		EXPECT_EQ(model->regs.peek(0x08), 0xffffffffu);
		model->sent.clear();
		// More frames than the receive ring holds: it wraps.
		const unsigned int frames = realtek_model::RX_RING + 40;
		for (unsigned int i = 0; i < frames; i++) {
			// Lengths run from 20 to 1513, so some are below the 60-byte minimum and none passes
			// the 1514 the model accepts.
			bytes out = frame_of(20 + (i * 97) % 1494, static_cast<uint8_t>(i));
			ASSERT_EQ(send(out), 0);
			ASSERT_EQ(model->sent.size(), i + 1);
			bytes want = out;
			// Only the ring-buffer chip wants short frames padded.
			if (kind == chip::legacy && want.size() < 60)
				want.resize(60, 0);
			EXPECT_EQ(model->sent.back().size(), want.size());
			// Compares the driver's own bytes only; padding is checked by length, not by content.
			EXPECT_TRUE(std::equal(out.begin(), out.end(), model->sent.back().begin()));
			// Every seventh frame has 1518 bytes, the largest that fits a receive buffer with its
			// CRC; the others have 60 to 1459.
			bytes in = frame_of(i % 7 == 0 ? 1518 : 60 + (i * 131) % 1400, static_cast<uint8_t>(i + 3));
			ASSERT_TRUE(receive(in));
			poll();
			auto got = take_received();
			ASSERT_EQ(got.size(), 1u) << "frame " << i;
			EXPECT_EQ(got[0], in);
		}
		// The counter carries on across the reopen: 104 after the first round, 208 after the
		// second.
		EXPECT_EQ(netdev->tx_stats.good, frames * (round + 1));
		nimb::net_device_close(netdev);
		EXPECT_EQ(model->regs.peek(0x37) & 0x0c, 0u);
		if (kind != chip::legacy)
			EXPECT_EQ(model->regs.peek(0xe4), 0u);
	}
}

TEST_P(realtek_chips, hostile_lengths_and_statuses_are_refused_and_reception_goes_on) {
	chip kind = GetParam();
	ASSERT_EQ(probe(kind), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// Lengths include the 4-byte CRC: 17 leaves 13 bytes, one short of an Ethernet header, and
	// 1527 is one more than the 1526-byte buffer.
	struct {
		const char* name;
		uint16_t length;
		uint16_t status;
	} cases[] = {
		{ "no bytes", 0, 0 },
		{ "shorter than the CRC", 3, 0 },
		{ "no room for a header", 17, 0 },
		{ "one past the buffer", 1527, 0 },
		{ "largest field", 0xffff, 0 },
		{ "bad status", 64, 1 },
	};
	uint32_t errors = 0;
	for (auto& c : cases) {
		// Sixty bytes are copied, but the write offset moves by the declared length: 0xffff
		// advances it by 65542, which is 6 modulo 8192, and rounding down leaves 4.
		if (kind == chip::legacy) {
			// The length is the header's; the status bit 0 is "received OK".
			ASSERT_TRUE(model->receive_legacy(frame_of(60, 1), c.status ? 0x0002 : 0x0001, c.length));
		} else {
			// Without the own bit the descriptor belongs to the driver again; 0x0020 is the error
			// flag.
			model->write_back(c.length, static_cast<uint16_t>(0x2000 | 0x1000 |
									 (c.status ? 0x0020 : 0)));
		}
		poll();
		EXPECT_TRUE(take_received().empty()) << c.name;
		EXPECT_EQ(netdev->rx_stats.bad, ++errors) << c.name;
		// A good frame after each bad one shows that the driver stepped past the bad one and still
		// finds the chip's next position.
		bytes good = frame_of(100, static_cast<uint8_t>(errors));
		ASSERT_TRUE(receive(good)) << c.name;
		poll();
		auto got = take_received();
		ASSERT_EQ(got.size(), 1u) << c.name << ": reception stopped";
		EXPECT_EQ(got[0], good) << c.name;
	}
	// Five of the six cases fail on their length; the bad status counts in `rx_stats.bad` alone.
	EXPECT_EQ(rtl()->rx_bad_length, 5u);
}

INSTANTIATE_TEST_SUITE_P(generations, realtek_chips, ::testing::Values(chip::legacy, chip::cplus, chip::gigabit),
	[](const ::testing::TestParamInfo<chip>& info) {
		return std::string(info.param == chip::legacy ? "legacy" : info.param == chip::cplus ? "cplus" : "gigabit");
	});

TEST_F(realtek_bench, legacy_frame_that_wraps_the_ring_is_read_from_the_padding) {
	ASSERT_EQ(probe(chip::legacy), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// Close to the end of the ring, as the chip would be after many frames.
	model->legacy_read = model->legacy_write = 8192 - 200;
	// The driver's offset has to move with the model's two, or it would look for the header at
	// offset 0.
	rtl()->rx_offset = 8192 - 200;
	// The header ends at 7996, so 196 bytes of the frame fit before the end of the ring and the
	// other 804 lie in the padding.
	bytes big = frame_of(1000, 9);
	ASSERT_TRUE(model->receive_legacy(big));
	poll();
	auto got = take_received();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], big);
	// 7992 + 1004 + 7 is 9003, which the mask turns into 808. The driver reports it as 792, 16
	// less.
	uint32_t next = (8192 - 200 + 1004 + 4 + 3) & 0x1ffc;
	EXPECT_EQ(rtl()->rx_offset, next);
	EXPECT_TRUE(model->regs.trace_has({ { 0x38, 2, true, static_cast<uint16_t>(next - 16) } }));
	EXPECT_TRUE(model->legacy_empty());
}

TEST_F(realtek_bench, fifth_transmit_is_deferred_and_goes_once_a_slot_is_done) {
	ASSERT_EQ(probe(chip::cplus), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	model->hold_tx = true;
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(send(frame_of(100, static_cast<uint8_t>(i))), 0) << i;
	// The fifth send succeeded without a descriptor: all four are taken, so the frame waits in the
	// driver.
	EXPECT_EQ(rtl()->tx.prod, 4u);
	model->hold_tx = false;
	// Polls written while the transmitter was held had no effect, so the walk is started by hand.
	// It takes four frames; completing them in poll() posts the fifth, which goes out at once.
	model->transmit();
	poll();
	EXPECT_EQ(model->sent.size(), 5u);
	// The fifth frame was sent during the poll before, so it takes another one to count it as
	// done.
	poll();
	EXPECT_EQ(netdev->tx_stats.good, 5u);
	ASSERT_EQ(model->sent.size(), 5u);
	// Byte 14 is the first after the Ethernet header and holds seed plus 14, so this is the frame
	// with seed 4, sent last.
	EXPECT_EQ(model->sent[4][14], static_cast<uint8_t>(4 + 14));
}

TEST_F(realtek_bench, poll_with_no_status_does_nothing_not_even_a_refill) {
	ASSERT_EQ(probe(chip::gigabit), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	ASSERT_TRUE(model->receive_ring(frame_of(80, 1)));
	// Set before the poll, so the received frame is delivered but no new buffer can be mapped for
	// its slot.
	dma_state.fail_map = 1;
	poll();
	EXPECT_EQ(take_received().size(), 1u);
	const unsigned int ring = realtek_model::RX_RING;
	EXPECT_EQ(rtl()->rx.prod - rtl()->rx.cons, ring - 1) << "a buffer that could not be had leaves its slot empty";
	dma_state.fail_map = 0;
	// Mapping works again, but no interrupt status is pending, so the slot stays empty until the
	// link event below makes the driver refill.
	poll();
	EXPECT_EQ(rtl()->rx.prod - rtl()->rx.cons, ring - 1);
	model->raise(0x20);
	poll();
	EXPECT_EQ(rtl()->rx.prod - rtl()->rx.cons, ring);
}

TEST_F(realtek_bench, gigabit_phy_is_reset_and_advertises_gigabit_and_a_silent_phy_fails_the_probe) {
	ASSERT_EQ(probe(chip::gigabit), 0);
	auto& w = model->phy_writes;
	ASSERT_GE(w.size(), 4u);
	EXPECT_EQ(w[0] >> 16, 0u) << "basic control first";
	EXPECT_TRUE(w[0] & 0x8000) << "its reset bit";
	// The model starts register 9 at 0x0040; 0x0340 shows that the driver added the two gigabit
	// bits and kept the rest.
	EXPECT_NE(std::find(w.begin(), w.end(), 9u << 16 | 0x0340), w.end()) << "gigabit advertised";
	EXPECT_NE(std::find(w.begin(), w.end(), 0x0eu << 16), w.end());
	EXPECT_TRUE(model->phy[0] & 0x0200) << "auto-negotiation restarted";
	// The link follows the PHY status register.
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	EXPECT_FALSE(nimb::netdev_link_ok(netdev));
	// The status register changes without telling the driver; it is the link event and the poll
	// that make it look again.
	model->regs.poke(0x6c, 0x02);
	model->raise(0x20);
	poll();
	EXPECT_TRUE(nimb::netdev_link_ok(netdev));
	remove_adapter(nimb::realtek_remove);
	release_model("the chip");

	model = chip_of(chip::gigabit, 0x8168);
	model->phy_stuck = true;
	pci = nimb::pci_device{};
	pci.busdevfn = BUSDEVFN;
	ASSERT_EQ(nimb::pci_device_load(&pci), 0);
	pci.dma = dma;
	EXPECT_EQ(nimb::realtek_probe(&pci), err(nimb::POSIX_ETIMEDOUT));
	EXPECT_EQ(nimb::pci_get_drvdata(&pci), nullptr);
	// The trace holds accesses in order, so comparing the last PHY access with the last reset
	// command shows which came later.
	size_t last_phy = 0, last_reset = 0;
	for (size_t i = 0; i < model->regs.trace.size(); i++) {
		const auto& a = model->regs.trace[i];
		if (a.offset == 0x60)
			last_phy = i;
		if (a.write && a.offset == 0x37 && a.value == 0x10)
			last_reset = i;
	}
	EXPECT_GT(last_reset, last_phy) << "the chip is reset after a failed probe";
}

TEST_F(realtek_bench, link_of_an_rtl8139_follows_the_media_status) {
	ASSERT_EQ(probe(chip::cplus), 0);
	// Set before the open, so the driver must read the link state when it opens and not wait for
	// an event.
	model->regs.poke(0x58, 0x04);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	EXPECT_FALSE(nimb::netdev_link_ok(netdev));
	model->regs.poke(0x58, 0);
	model->raise(0x20);
	poll();
	EXPECT_TRUE(nimb::netdev_link_ok(netdev));
	// No PHY register on this chip.
	EXPECT_EQ(rtl()->mdio.op->read(&rtl()->mdio, 0, 1), err(nimb::POSIX_ENOTSUP));
}

TEST_F(realtek_bench, chip_that_never_stops_keeps_the_memory_it_may_still_write) {
	ASSERT_EQ(probe(chip::gigabit), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// Copied before the close because the driver gives this memory up there; the copies are what
	// the test checks and later frees.
	nimb::realtek_ring rx = rtl()->rx, tx = rtl()->tx;
	std::vector<nimb::io_buffer*> buffers(std::begin(rtl()->rx_iobuf), std::end(rtl()->rx_iobuf));
	// The receiver stays on and the reset bit never clears.
	model->regs.on_read = [this](uint32_t offset, uint64_t* value) {
		// This hook replaces the model's own, so other registers are passed on to it; otherwise
		// values it makes up, such as EEPROM data in, would be lost.
		if (offset != 0x37)
			return model->read(offset, value);
		*value = 0x10 | 0x08 | 0x04;
		return true;
	};
	nimb::net_device_close(netdev);
	EXPECT_TRUE(nimb::host_dma_owned(rx.desc, rx.len)) << "receive descriptors freed under a running chip";
	EXPECT_TRUE(nimb::host_dma_owned(tx.desc, tx.len));
	for (auto* iobuf : buffers)
		EXPECT_TRUE(nimb::host_dma_owned(iobuf->data, 1526));
	// A reset that never completes also fails a probe.
	remove_adapter(nimb::realtek_remove);
	for (auto* iobuf : buffers)
		nimb::io_buffer_free_rx(iobuf);
	// The driver left the rings mapped, so the test releases them itself, after the adapter is
	// gone.
	nimb::dma_buffer_free(&rx.map, rx.desc, rx.len);
	nimb::dma_buffer_free(&tx.map, tx.desc, tx.len);
	pci = nimb::pci_device{};
	pci.busdevfn = BUSDEVFN;
	ASSERT_EQ(nimb::pci_device_load(&pci), 0);
	pci.dma = dma;
	// The hook is still in place, so the reset bit reads as set here too and the probe runs out of
	// time.
	EXPECT_EQ(nimb::realtek_probe(&pci), err(nimb::POSIX_ETIMEDOUT));
}

const nimb::setting hostname = { "hostname", "Host name", nullptr, 12, nullptr };

TEST_F(realtek_bench, setting_stored_in_the_eeprom_survives_close_and_a_re_probe) {
	ASSERT_EQ(probe(chip::cplus), 0);
	ASSERT_TRUE(rtl()->have_nvo) << "the EEPROM was not read as valid";
	EXPECT_EQ(stored(&hostname), "error");
	ASSERT_EQ(nimb::settings_store(&rtl()->nvo.settings, &hostname, "rtl-box", 7), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	nimb::net_device_close(netdev);
	// Copied now, because the EEPROM goes away with the model.
	std::vector<uint16_t> memory = model->eeprom.memory;
	// The settings area starts at word 0x20: its first option is the name.
	EXPECT_EQ(memory[0x20] >> 8, 12);
	// Words hold their low byte first, so the tag 12 is byte 1 of the area and the length 7 of
	// "rtl-box" is byte 2.
	EXPECT_EQ(memory[0x21] & 0xff, 7);
	remove_adapter(nimb::realtek_remove);
	release_model("the chip");
	ASSERT_EQ(probe(chip::cplus, 0x8139, &memory), 0);
	ASSERT_TRUE(rtl()->have_nvo);
	EXPECT_EQ(stored(&hostname), "rtl-box");
}

TEST_F(realtek_bench, eeprom_without_settings_area_or_signature) {
	struct {
		const char* name;
		uint16_t word0;
		uint8_t config1;
		bool nvo;
		const uint8_t* mac;
	} cases[] = {
		{ "upper area used for VPD", 0x8129, 0x02, false, EEPROM_MAC },
		{ "no signature", 0x1234, 0x00, false, ID_MAC },
		{ "valid", 0x8129, 0x00, true, EEPROM_MAC },
	};
	for (auto& c : cases) {
		// Built here and not in probe(), since the signature and the configuration byte must be
		// changed before the driver sees the chip.
		model = chip_of(chip::legacy, 0x8139);
		model->eeprom.memory[0] = c.word0;
		model->regs.poke(0x52, c.config1);
		hw_test::low_dma_device_init(&dma, &dma_state);
		ASSERT_EQ(probe_pci(BUSDEVFN, nimb::realtek_probe, true), 0) << c.name;
		EXPECT_EQ(rtl()->have_nvo, c.nvo) << c.name;
		EXPECT_EQ(nimb::settings_find_child(nimb::netdev_settings_block(netdev), "nvo") != nullptr, c.nvo)
			<< c.name;
		EXPECT_EQ(std::memcmp(netdev->hw_addr, c.mac, 6), 0) << c.name;
		remove_adapter(nimb::realtek_remove);
		release_model("the chip");
		// Each case adds a function at the same bus address and maps the same BAR, so the old ones
		// must go first.
		nimb::host_pci_reset();
		nimb::host_io_reset();
	}
}

} // namespace
