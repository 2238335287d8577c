// The Tulip driver against the register-level chip: probe through the
// serial ROM and the PHY, the setup frame, frames both ways across ring
// laps, hostile receive write-backs, a transmit never given back, rings
// kept while the chip does not stop, memory the chip cannot reach, where
// the station address comes from, media choice on a 21140 and on a PNIC
// without PHY, the Comet's address registers and PHY window; and the serial ROM's media table on its own, hostile ROMs
// included.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "core/errno.h"
#include "core/timer.h"
#include "drivers/legacy/tulip/tulip.h"
#include "harness/hw_fixture.h"
#include "harness/low_dma.h"
#include "drivers/legacy/tulip/tulip_model.h"
#include "net/netdevice.h"

namespace {

using hw_test::bytes;
using hw_test::tulip_model;

// The station address most ROM images carry, and the destination of every frame frame_from builds.
const uint8_t MAC[6] = { 0x00, 0x80, 0xc8, 0x12, 0x34, 0x56 };

// A serial ROM in the 21x4x layout: the ID block, the address at byte 20
// and the leaf block at byte 30 (default medium, [CSR12 direction,] count,
// leaves).
bytes srom_image(const uint8_t* mac, uint16_t default_media, std::vector<bytes> leaves, bool csr12_dir = false) {
	// Starts from zeroes, so bytes not set below read as 0. The leaves have to fit between the end
	// of the block header and byte 128: 95 bytes without the CSR12 byte, 94 with it.
	bytes ee(128, 0);
	// With these values bytes 0-7 differ from bytes 16-23. The old-ROM images further down repeat
	// the first eight bytes at 16 instead.
	ee[0] = 0x11;
	ee[1] = 0x10;
	ee[18] = 4;
	ee[19] = 1;
	std::memcpy(&ee[20], mac, 6);
	// Holds the offset of the leaf block. The hostile ROM test rewrites this byte to move the
	// block.
	ee[27] = 30;
	size_t at = 30;
	// Low byte first: 0x0800 is stored as 0x00, 0x08. Without the CSR12 byte the leaf count then
	// lands at byte 32 and the first leaf at byte 33, positions the hostile ROM test relies on.
	ee[at++] = static_cast<uint8_t>(default_media);
	ee[at++] = static_cast<uint8_t>(default_media >> 8);
	if (csr12_dir)
		ee[at++] = 0x1f;
	ee[at++] = static_cast<uint8_t>(leaves.size());
	for (const bytes& leaf : leaves) {
		std::copy(leaf.begin(), leaf.end(), ee.begin() + static_cast<long>(at));
		at += leaf.size();
	}
	return ee;
}

// An extended MII leaf (type 3): PHY 0, no sequences, capabilities and
// advertisement.
const bytes MII_LEAF = { 0x80 | 12, 3, 0, 0, 0, 0x00, 0x78, 0xe1, 0x01, 0x00, 0x50, 0x00, 0x18 };

// Builds a frame to MAC and then overwrites bytes 6-11 with the source, so length must be at least
// 12. Different seeds give different contents, which lets a test tell a stale buffer from a fresh
// one.
bytes frame_from(const uint8_t* source, size_t length, uint8_t seed) {
	bytes f = hw_test::frame_to(MAC, length, seed);
	std::memcpy(&f[6], source, 6);
	return f;
}

// Fixture for tests that run the whole driver against a modelled chip. A test calls probe with a
// function that creates the model, then works through netdev, the model's registers and the
// driver's own state, and may call remove itself to look at what is left behind.
class tulip_bench : public hw_test::nic_bench<tulip_model> {
protected:
	// The driver remembers station addresses between probes. Clearing that memory here and in
	// TearDown keeps the made-up addresses a test sees independent of the tests run before it.
	void SetUp() override {
		nic_bench::SetUp();
		nimb::tulip_forget_addresses();
	}
	// The driver is removed while the model still exists, because removal stops the chip through
	// its registers. Only then is the model released.
	void TearDown() override {
		remove_adapter(nimb::tulip_pci_remove);
		release_model("the chip");
		nimb::tulip_forget_addresses();
		hw_fixture::TearDown();
	}
	// Probes a chip made (and given its ROM) by `setup`.
	template <typename Setup> int probe(Setup setup, bool low = true) {
		// The DMA device has to be ready before the driver maps its rings. With low false,
		// DMA_OFFSET moves device addresses out of the chip's reach, which is how the failing
		// probe is provoked.
		if (low)
			hw_test::low_dma_device_init(&dma, &dma_state);
		else
			nimb::host_dma_device_init(&dma, &dma_state, hw_test::DMA_OFFSET);
		// Creates the model first, since the probe that follows has to find a chip at this bus
		// address.
		setup();
		return probe_pci(nimb::PCI_BUSDEVFN(0, 0, 6, 0), nimb::tulip_pci_probe, true);
	}
	// The common starting point: a default model whose ROM has a single MII leaf, with or without
	// a PHY behind it.
	int probe_21143(bool with_phy = true) {
		return probe([&] {
			model = std::make_unique<tulip_model>();
			model->load_srom(srom_image(MAC, 0x0800, { MII_LEAF }));
			if (with_phy) {
				model->add_phy();
				// Clears the PHY's control register, so the 0x1000 found there after the probe
				// must have been written by the driver.
				model->phy->regs[0] = 0;
			}
		});
	}
	// For tests that check the chip or the mappings after removal. TearDown calls remove_adapter
	// once more afterwards.
	void remove() {
		remove_adapter(nimb::tulip_pci_remove);
	}
	// The driver keeps its state in one static object, so counters and media choices are read from
	// there directly.
	nimb::tulip_state* tp() { return &nimb::tulip_static; }
};

// Follows one adapter through its whole life: probe results, setup frame, traffic, an oversized
// transmit and removal. Later steps depend on the state left by earlier ones, the transmit counts
// above all.
TEST_F(tulip_bench, probe_sets_up_the_chip_and_frames_travel_both_ways_across_ring_laps) {
	ASSERT_EQ(probe_21143(), 0);
	EXPECT_STREQ(pci.dev.driver_name, "ds21142");
	EXPECT_EQ(std::memcmp(netdev->hw_addr, MAC, 6), 0);
	EXPECT_EQ(model->csr(nimb::TULIP_CSR0), 0x01a08000u);
	// The PHY was found, told the leaf's advertisement and restarted.
	EXPECT_EQ(tp()->phy_count, 1u);
	EXPECT_EQ(tp()->phys[0], 1u);
	// This is the advertisement from MII_LEAF, its bytes 0xe1, 0x01 read low byte first.
	EXPECT_EQ(model->phy->regs[4], 0x01e1);
	EXPECT_EQ(model->phy->regs[0], 0x1000) << "restarted as autonegotiating";
	EXPECT_EQ(tp()->port, nimb::TULIP_PORT_MII);
	// One perfect-filter entry for our address, broadcast in the rest.
	ASSERT_EQ(model->setup_frames.size(), 1u);
	// The frame is 16 entries of 12 bytes. Each entry spreads an address over three 32-bit words,
	// two bytes in the low half of each, so MAC goes to bytes 0-1, 4-5 and 8-9 while the upper
	// halves stay 0xff.
	bytes setup(192, 0xff);
	for (unsigned int i = 0; i < 3; i++) {
		setup[4 * i] = MAC[2 * i];
		setup[4 * i + 1] = MAC[2 * i + 1];
	}
	EXPECT_EQ(model->setup_frames[0], setup);
	EXPECT_TRUE(model->rx_running);
	// 0x2000 starts the transmitter and 0x0002 the receiver; both must be on once the probe
	// returns.
	EXPECT_EQ(model->csr(nimb::TULIP_CSR6) & 0x2002u, 0x2002u);

	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// The lengths vary each round and include the 1514-byte maximum once in each direction. Only
	// the first transmit, of 20 bytes, is below the minimum and is expected on the wire padded
	// with zeroes to 60.
	for (unsigned int i = 0; i < 11; i++) {
		bytes out = frame_from(netdev->hw_addr, i == 3 ? 1514 : 20 + i * 97, static_cast<uint8_t>(i));
		ASSERT_EQ(send(out), 0);
		if (out.size() < 60)
			out.resize(60, 0);
		ASSERT_EQ(model->sent.back(), out) << i;
		// The seed is offset by 100 so that a received frame never has the seed of the frame sent
		// in the same round.
		bytes in = frame_from(MAC, i == 5 ? 1514 : 60 + i * 131, static_cast<uint8_t>(i + 100));
		ASSERT_TRUE(model->receive(in)) << "descriptor " << i << " given back";
		nimb::net_device_poll(netdev);
		auto got = take_received();
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(got[0], in) << "the CRC is not handed on";
	}
	EXPECT_EQ(model->sent.size(), 11u);
	// Longer than a frame (the core refuses these before; the driver
	// does not rely on it): dropped, not sent.
	bytes payload(1501, 0x5a);
	// Calls the driver directly to get past the core's length check. 1501 bytes of payload and the
	// 14-byte header make 1515, one byte over the largest frame.
	nimb::tulip_transmit(static_cast<nimb::legacy_nic*>(netdev->priv), MAC, 0x0800,
		static_cast<uint32_t>(payload.size()), payload.data());
	EXPECT_EQ(model->sent.size(), 11u);
	// A refused frame counts as dropped and must not show up as a timeout, which is reserved for a
	// descriptor the chip holds on to.
	EXPECT_EQ(tp()->tx_dropped, 1u);
	EXPECT_EQ(tp()->tx_timeouts, 0u);

	remove();
	EXPECT_EQ(model->csr(nimb::TULIP_CSR7), 0u);
	EXPECT_FALSE(model->rx_running);
	EXPECT_FALSE(model->tx_running);
	EXPECT_EQ(dma_state.mapped, 0u) << "rings given back once the chip stopped";
}

// The ROM promises an MII medium but no PHY answers the scan. The probe still succeeds, with
// address 1 filled in as the only PHY.
TEST_F(tulip_bench, a_media_table_with_an_mii_leaf_and_no_phy_assumes_phy_1) {
	ASSERT_EQ(probe_21143(false), 0);
	EXPECT_EQ(tp()->phy_count, 1u);
	EXPECT_EQ(tp()->phys[0], 1u);
}

// One receive status as the chip would write it; error_summary selects which of the driver's two
// counters should go up.
struct hostile_rx {
	const char* name;
	uint32_t status;
	bool error_summary;
};

TEST_F(tulip_bench, hostile_receive_write_backs_are_given_back_unread) {
	constexpr uint32_t F = nimb::TULIP_RX_FIRST, L = nimb::TULIP_RX_LAST;
	// The length sits from bit 16 up and includes the 4-byte CRC. So 1519 stands for a 1515-byte
	// frame, 17 leaves 13 bytes, one short of an Ethernet header, and 1537 is one more than the
	// 1536-byte buffer.
	const hostile_rx cases[] = {
		{ "error summary", 100u << 16 | F | L | nimb::TULIP_RX_ERROR_SUMMARY, true },
		{ "largest length field", 0x3fffu << 16 | F | L, false },
		{ "longer than the buffer", 1537u << 16 | F | L, false },
		{ "a frame of 1515 bytes", 1519u << 16 | F | L, false },
		{ "shorter than a header and CRC", 17u << 16 | F | L, false },
		{ "no last segment", 100u << 16 | F, false },
		{ "no first segment", 100u << 16 | L, false },
	};
	ASSERT_EQ(probe_21143(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// Expected counters add up over the cases: the first case makes them 1 and 0, and the other
	// six raise only the second, ending at 1 and 6.
	uint32_t errors = 0, bad = 0;
	for (const hostile_rx& c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_TRUE(model->write_back(c.status, 1536));
		nimb::net_device_poll(netdev);
		EXPECT_TRUE(take_received().empty());
		(c.error_summary ? errors : bad)++;
		EXPECT_EQ(tp()->rx_errors, errors);
		EXPECT_EQ(tp()->rx_bad_length, bad);
		// The descriptor went back and the next one is read.
		bytes in = frame_from(MAC, 1514, 7);
		// A full 1514-byte frame also shows that the length check still lets the exact maximum
		// through.
		ASSERT_TRUE(model->receive(in));
		nimb::net_device_poll(netdev);
		auto got = take_received();
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(got[0], in);
	}
}

TEST_F(tulip_bench, a_transmit_never_given_back_returns_after_two_seconds_with_the_transmitter_stopped) {
	ASSERT_EQ(probe_21143(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	model->hold_tx = true;
	// send blocks until the driver gives up, so the time around it is the driver's wait. The
	// bounds allow 2 ticks less and 8 more than two seconds for timer granularity.
	uint64_t start = nimb::timer_ticks();
	ASSERT_EQ(send(frame_from(netdev->hw_addr, 100, 1)), 0);
	uint64_t waited = nimb::timer_ticks() - start;
	EXPECT_GE(waited, 2 * nimb::TICKS_PER_SEC - 2);
	EXPECT_LE(waited, 2 * nimb::TICKS_PER_SEC + 8);
	EXPECT_EQ(tp()->tx_timeouts, 1u);
	EXPECT_EQ(model->csr(nimb::TULIP_CSR6) & nimb::TULIP_CSR6_TX_START, 0u);
	EXPECT_TRUE(model->sent.empty());

	model->hold_tx = false;
	bytes next = frame_from(netdev->hw_addr, 200, 2);
	ASSERT_EQ(send(next), 0);
	// Exactly one frame: the transmitter was started again for this send, and the frame that timed
	// out does not go out late.
	ASSERT_EQ(model->sent.size(), 1u);
	EXPECT_EQ(model->sent[0], next);
}

TEST_F(tulip_bench, rings_stay_while_the_chip_does_not_stop_and_no_adapter_is_taken_on_until_it_does) {
	ASSERT_EQ(probe_21143(), 0);
	model->stuck = true;
	// The chip ignores the stop, so removal cannot give the rings back; unmapping them would let
	// the chip write into memory in use for something else.
	remove();
	EXPECT_NE(dma_state.mapped, 0u) << "the rings the chip may still write are kept";
	// Rebuilds the PCI device from the bus, because removal left the old one used up; the driver
	// match and the DMA device must be in place again before the probe function is called
	// directly.
	pci = nimb::pci_device{};
	pci.busdevfn = nimb::PCI_BUSDEVFN(0, 0, 6, 0);
	ASSERT_EQ(nimb::pci_device_load(&pci), 0);
	ASSERT_EQ(nimb::pci_driver_match(&pci), 0);
	pci.dma = dma;
	EXPECT_EQ(nimb::tulip_pci_probe(&pci), nimb::make_error(nimb::POSIX_ENODEV, nimb::FILENO_legacy, 0));
	model->stuck = false;
	ASSERT_EQ(probe_pci(nimb::PCI_BUSDEVFN(0, 0, 6, 0), nimb::tulip_pci_probe, true), 0);
	remove();
	// Zero here covers the rings kept back from the first adapter as well as those of the second.
	EXPECT_EQ(dma_state.mapped, 0u);
}

TEST_F(tulip_bench, memory_the_chip_cannot_reach_fails_the_probe_cleanly) {
	int rc = probe(
		[&] {
			model = std::make_unique<tulip_model>();
			model->load_srom(srom_image(MAC, 0x0800, { MII_LEAF }));
		},
		false);
	EXPECT_EQ(rc, nimb::make_error(nimb::POSIX_ENODEV, nimb::FILENO_legacy, 0));
	EXPECT_EQ(dma_state.mapped, 0u);
	// The probe gave up before handing the chip any setup frame, so nothing was left for it to
	// fetch.
	EXPECT_TRUE(model->setup_frames.empty());
}

// address_bits is the width of the ROM's word address: 6 bits reach 64 words (128 bytes), 8 bits
// reach 256 words.
struct address_case {
	const char* name;
	unsigned int address_bits;
	bytes srom;
	std::vector<uint8_t> expected;
};

// Returns a copy of the image with the values laid over it from byte at; they must fit inside the
// image.
bytes with_bytes(bytes image, size_t at, std::vector<uint8_t> values) {
	std::copy(values.begin(), values.end(), image.begin() + static_cast<long>(at));
	return image;
}

TEST_F(tulip_bench, the_station_address_comes_from_where_the_rom_keeps_it) {
	// MAC-like bytes with each pair exchanged: a0 00 12 c8 56 34 should come out as 00 a0 c8 12 34
	// 56.
	const uint8_t swapped[6] = { 0xa0, 0x00, 0x12, 0xc8, 0x56, 0x34 };
	const uint8_t none[6] = {};
	// Bytes 0-7 and 16-23 both get 0x10-0x17. That repetition is what marks an old ROM, whose
	// address starts at byte 0.
	bytes old(128, 0);
	for (unsigned int i = 0; i < 8; i++)
		old[i] = old[16 + i] = static_cast<uint8_t>(0x10 + i);
	// The order of the cases matters, since the driver's memory of the last address carries over.
	// The second empty ROM gives 0x7a after 0x79, and the one following MAC gives MAC plus one,
	// ending in 0x57.
	const address_case cases[] = {
		{ "none: the first made-up address", 6, srom_image(none, 0, {}), { 0x00, 0x4c, 0x69, 0x6e, 0x75, 0x79 } },
		{ "none again: the next one", 6, srom_image(none, 0, {}), { 0x00, 0x4c, 0x69, 0x6e, 0x75, 0x7a } },
		{ "at byte 20", 6, srom_image(MAC, 0, {}), { MAC, MAC + 6 } },
		{ "none: one after the last handed out", 6, srom_image(none, 0, {}), { 0x00, 0x80, 0xc8, 0x12, 0x34, 0x57 } },
		{ "at byte 20 of an 8-bit ROM", 8, srom_image(MAC, 0, {}), { MAC, MAC + 6 } },
		{ "a 6-bit ROM with its checksum in the last word", 6, with_bytes(srom_image(MAC, 0, {}), 126, { 0x49, 0xdf }),
			{ MAC, MAC + 6 } },
		{ "an old ROM, at byte 0", 6, old, { 0x10, 0x11, 0x12, 0x13, 0x14, 0x15 } },
		{ "at byte 2", 8, with_bytes(srom_image(MAC, 0, {}), 0, { 0xff, 0xff, 0x00, 0x40, 0x05, 0x01, 0x02, 0x03 }),
			{ 0x00, 0x40, 0x05, 0x01, 0x02, 0x03 } },
		{ "byte-swapped", 6, srom_image(swapped, 0, {}), { 0x00, 0xa0, 0xc8, 0x12, 0x34, 0x56 } },
	};
	for (const address_case& c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_EQ(probe([&] {
			model = std::make_unique<tulip_model>(0x1011, 0x0019, 0x30, c.address_bits);
			model->load_srom(c.srom);
			// An 8-bit ROM answers the probe of its last word.
			if (c.address_bits == 8)
				model->srom.memory[0xff] = 0x5aa5;
		}),
			0);
		// The driver has to find the width itself. The checksum case gives a 6-bit ROM a non-zero
		// last word, which must not make it look like an 8-bit one.
		EXPECT_EQ(tp()->srom_address_bits, c.address_bits);
		EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6), c.expected);
		remove();
		release_model("the chip");
	}
}

// The search runs from the end of the list: leaf 2 is full duplex and skipped, so leaf 1, 10BaseT,
// is taken.
TEST_F(tulip_bench, a_21140_without_its_default_medium_takes_the_last_half_duplex_leaf) {
	// Compact leaves: 10BaseT full duplex, 10BaseT, 100BaseTX full duplex;
	// the default 100BaseTX is none of them.
	ASSERT_EQ(probe([&] {
		model = std::make_unique<tulip_model>(0x1011, 0x0009);
		model->load_srom(srom_image(MAC, 0x0003,
			{ { 0x04, 0x11, 0x9e, 0x00 }, { 0x00, 0x22, 0x9e, 0x00 }, { 0x05, 0x33, 0x6d, 0x00 } }, true));
	}),
		0);
	EXPECT_EQ(tp()->chip, nimb::TULIP_DC21140);
	ASSERT_TRUE(tp()->has_media_table);
	EXPECT_EQ(tp()->mtable.csr12_dir, 0x1f);
	EXPECT_EQ(tp()->cur_index, 1u);
	EXPECT_EQ(tp()->port, 0u);
	// The direction byte 0x1f is written first with 0x100 added, then the chosen leaf's own byte
	// 0x22.
	EXPECT_TRUE(model->regs.trace_has({ { nimb::TULIP_CSR12, 4, true, 0x11f }, { nimb::TULIP_CSR12, 4, true, 0x22 } }));
	// 0x9e is the chosen leaf's third byte. Masked with 0x71 it is 0x10, which shifted by 18 gives
	// 0x400000, so the upper half must be 0x02400000.
	EXPECT_EQ(tp()->csr6 & 0xffff0000u, (0x9eu & 0x71) << 18 | 0x2000000);
}

TEST_F(tulip_bench, a_pnic_without_phy_takes_the_medium_its_sense_register_reports) {
	ASSERT_EQ(probe([&] {
		model = std::make_unique<tulip_model>(0x11ad, 0x0002);
		model->regs.poke(nimb::TULIP_CSR5, 0x10);
		// Answers the ROM and sense registers itself and returns false for any other offset.
		model->read_hook = [this](uint32_t offset, uint64_t* value) {
			if (offset == nimb::TULIP_CSR9) {
				// The same address as MAC, high byte first in each word; the low bits of CSR19
				// select the word.
				static const uint16_t words[3] = { 0x0080, 0xc812, 0x3456 };
				*value = words[model->regs.peek(nimb::TULIP_CSR19) & 3];
				return true;
			}
			if (offset == nimb::TULIP_CSR23) {
				*value = 1u << 29;	// 100BaseTX, full duplex
				return true;
			}
			return false;
		};
	}),
		0);
	EXPECT_EQ(tp()->chip, nimb::TULIP_LC82C168);
	EXPECT_EQ(tp()->phy_count, 0u);
	// Medium 5 is 100BaseTX full duplex, the number the compact leaves above use for it too.
	EXPECT_EQ(tp()->port, 5u);
	EXPECT_EQ(tp()->full_duplex, 1u);
	EXPECT_TRUE(tp()->nwayset);
	// The two CSR6 words differ only in 0x2000, the transmitter's start bit: the medium is
	// selected first and the transmitter started after.
	EXPECT_TRUE(model->regs.trace_has({ { nimb::TULIP_CSR12, 4, true, 0x33 }, { nimb::TULIP_CSR23, 4, true, 0x1f868 },
		{ nimb::TULIP_CSR6, 4, true, 0x01860202 }, { nimb::TULIP_CSR6, 4, true, 0x01862202 } }));
}

TEST_F(tulip_bench, an_sia_leaf_programs_the_sia_after_the_reset_sequence) {
	// 10BaseT with its own CSR13-CSR15 words, and a reset leaf of two words.
	const bytes sia = { 0x80 | 12, 2, 0x40, 0x01, 0xef, 0x3f, 0x7f, 0x08, 0x00, 0xaf, 0x08, 0xa5, 0x00 };
	const bytes reset = { 0x80 | 6, 5, 0x02, 0x01, 0x00, 0x02, 0x00 };
	ASSERT_EQ(probe([&] {
		model = std::make_unique<tulip_model>(0x8086, 0x0039);
		model->load_srom(srom_image(MAC, 0x0000, { sia, reset }));
	}),
		0);
	EXPECT_EQ(tp()->chip, nimb::TULIP_I21145);
	EXPECT_EQ(tp()->cur_index, 0u);
	EXPECT_EQ(tp()->port, 0u);
	EXPECT_EQ(tp()->mtable.csr15_dir, 0x08af0008u);
	EXPECT_EQ(tp()->mtable.csr15_val, 0x00a50008u);
	// The reset leaf's words 1 and 2 go to the upper half of CSR15 first. CSR13 is then held at 0
	// while CSR14 and CSR15 are set, and gets its real value last.
	EXPECT_TRUE(model->regs.trace_has({ { nimb::TULIP_CSR15, 4, true, 0x10000 }, { nimb::TULIP_CSR15, 4, true, 0x20000 },
		{ nimb::TULIP_CSR13, 4, true, 0 }, { nimb::TULIP_CSR14, 4, true, 0x7f3f },
		{ nimb::TULIP_CSR15, 4, true, 0x08af0008 }, { nimb::TULIP_CSR15, 4, true, 0x00a50008 },
		{ nimb::TULIP_CSR13, 4, true, 0xef01 } }));
	EXPECT_EQ(tp()->csr6 & 0xffff0000u, 0x82420000u);
}

TEST_F(tulip_bench, a_comet_keeps_its_address_in_registers_and_its_phy_in_a_window) {
	ASSERT_EQ(probe([&] {
		model = std::make_unique<tulip_model>(0x1317, 0x0981);
		// The registers hold the address low byte first: 0x12c88000 is 00 80 c8 12 and 0x5634 is
		// 34 56, together MAC.
		model->regs.poke(nimb::TULIP_COMET_ADDR0, 0x12c88000);
		model->regs.poke(nimb::TULIP_COMET_ADDR1, 0x5634);
		// PHY register n sits at 4 * n in the window, so these are the status and advertisement
		// registers of the PHY.
		model->regs.poke(nimb::TULIP_COMET_PHY + 4 * 1, 0x7809);
		model->regs.poke(nimb::TULIP_COMET_PHY + 4 * 4, 0x01e1);
	}),
		0);
	EXPECT_EQ(tp()->chip, nimb::TULIP_COMET);
	EXPECT_EQ(std::memcmp(netdev->hw_addr, MAC, 6), 0);
	// Only PHY 1 answers through the window; it is restarted.
	EXPECT_EQ(tp()->phy_count, 1u);
	EXPECT_EQ(tp()->phys[0], 1u);
	EXPECT_EQ(model->csr(nimb::TULIP_COMET_PHY), 0x1000u);
	// The filter is the address registers, with no setup frame.
	EXPECT_TRUE(model->setup_frames.empty());
	// The driver writes back the address it read and clears both hash words, so no multicast group
	// is selected.
	EXPECT_TRUE(model->regs.trace_has({ { nimb::TULIP_COMET_ADDR0, 4, true, 0x12c88000 },
		{ nimb::TULIP_COMET_ADDR1, 4, true, 0x5634 }, { nimb::TULIP_COMET_HASH0, 4, true, 0 },
		{ nimb::TULIP_COMET_HASH1, 4, true, 0 } }));
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	bytes out = frame_from(netdev->hw_addr, 300, 9);
	ASSERT_EQ(send(out), 0);
	ASSERT_EQ(model->sent.size(), 1u);
	EXPECT_EQ(model->sent[0], out);
}

// ---- the media table alone ----

class tulip_srom : public ::testing::Test {
protected:
	nimb::tulip_state tp{};
	// Runs the ROM parser without a chip, filling in by hand the fields it needs: chip, flags, ROM
	// copy and address. State is reset each time, so nothing from an earlier parse in the same
	// test remains.
	void parse(uint8_t chip, const bytes& image, const uint8_t* mac) {
		tp = nimb::tulip_state{};
		tp.chip = chip;
		tp.flags = nimb::tulip_chips[chip].flags;
		std::memcpy(tp.srom, image.data(), std::min<size_t>(image.size(), sizeof(tp.srom)));
		std::memcpy(tp.mac, mac, 6);
		nimb::tulip_parse_eeprom(&tp);
	}
	std::vector<uint8_t> media() const {
		std::vector<uint8_t> m;
		for (unsigned int i = 0; i < tp.mtable.leaf_count; i++)
			m.push_back(tp.mtable.leaves[i].media);
		return m;
	}
	// Every leaf lies inside the ROM copy.
	void expect_leaves_inside() const {
		for (unsigned int i = 0; i < tp.mtable.leaf_count; i++)
			EXPECT_LE(tp.mtable.leaves[i].offset + tp.mtable.leaves[i].length, 128) << i;
	}
};

// Old ROMs carry no leaf block, so the table is chosen by the address prefix. Both boards share
// the prefix 00 00 e8 and the same media list; only the CSR12 direction and the leaf data differ.
TEST_F(tulip_srom, old_boards_get_their_table_and_the_accton_is_told_from_the_maxtech_by_byte_26) {
	const uint8_t mac[6] = { 0x00, 0x00, 0xe8, 0x01, 0x02, 0x03 };
	for (uint8_t byte26 : { 0x55, 0x00 }) {
		bytes old(128, 0);
		std::memcpy(&old[0], mac, 6);
		std::memcpy(&old[16], mac, 6);
		old[26] = byte26;
		parse(nimb::TULIP_DC21140, old, mac);
		ASSERT_TRUE(tp.has_media_table) << int{ byte26 };
		EXPECT_EQ(tp.mtable.default_media, 0x0800);
		EXPECT_EQ(tp.mtable.csr12_dir, byte26 == 0x55 ? 0x1f : 0x13);
		EXPECT_EQ(media(), (std::vector<uint8_t>{ 1, 0, 4, 3, 5 }));
		nimb::tulip_leaf_params lp;
		nimb::tulip_leaf_decode(&tp, &tp.mtable.leaves[0], &lp);
		EXPECT_EQ(lp.gp_data, byte26 == 0x55 ? 0x1b : 0x10);
	}
	// No board of that prefix: no table.
	const uint8_t other[6] = { 0x00, 0x11, 0x22, 0x01, 0x02, 0x03 };
	// Same repeated layout as above with another prefix, so the prefix alone accounts for the
	// missing table.
	bytes old(128, 0);
	std::memcpy(&old[0], other, 6);
	std::memcpy(&old[16], other, 6);
	parse(nimb::TULIP_DC21140, old, other);
	EXPECT_FALSE(tp.has_media_table);
}

TEST_F(tulip_srom, a_21041_never_gets_a_table) {
	// The same image goes to both chips, so the different results come from the chip type and not
	// the ROM.
	parse(nimb::TULIP_DC21041, srom_image(MAC, 0, { { 0x00, 0, 0, 0 } }), MAC);
	EXPECT_FALSE(tp.has_media_table);
	parse(nimb::TULIP_DC21143, srom_image(MAC, 0, { { 0x00, 0, 0, 0 } }), MAC);
	EXPECT_TRUE(tp.has_media_table);
}

TEST_F(tulip_srom, extended_leaves_give_media_flags_the_sia_words_and_the_advertisement) {
	// The medium byte has bit 0x40 clear, so the two CSR15 halves follow at once: 0x1234 and
	// 0x5678.
	const bytes sia = { 0x80 | 6, 2, 0x00, 0x34, 0x12, 0x78, 0x56 };
	const bytes sym = { 0x80 | 7, 4, 0x05, 0x00, 0x08, 0x00, 0x00, 0x6d };
	const bytes reset = { 0x80 | 6, 5, 0x02, 0x01, 0x00, 0x02, 0x00 };
	const bytes odd = { 0x80 | 2, 9, 0x00 };
	parse(nimb::TULIP_DC21143, srom_image(MAC, 0x0800, { sia, MII_LEAF, sym, reset, odd }), MAC);
	ASSERT_TRUE(tp.has_media_table);
	// In ROM order. The MII leaf is listed as 11, and the leaf of unknown type 9 is kept as 19
	// rather than ending the parse.
	EXPECT_EQ(media(), (std::vector<uint8_t>{ 0, 11, 5, 2, 19 }));
	EXPECT_EQ(tp.mtable.csr15_dir, 0x12340008u);
	EXPECT_EQ(tp.mtable.csr15_val, 0x56780008u);
	EXPECT_EQ(tp.mtable.flags & 0x03, 0x03);
	EXPECT_TRUE(tp.mtable.has_reset_leaf);
	// The upper flag bits hold 3, the position of the reset leaf counted from 0.
	EXPECT_EQ(tp.mtable.flags >> 2, 3);
	// 0x20 is 10BaseT for the SIA leaf and 0x100 is 100BaseTX full duplex for the SYM leaf.
	EXPECT_EQ(tp.sym_advertise, 0x20 | 0x100);
	expect_leaves_inside();
}

// A ROM image and the number of leaves that should survive parsing.
struct hostile_rom {
	const char* name;
	bytes image;
	unsigned int leaves;
};

TEST_F(tulip_srom, hostile_roms_give_leaves_inside_the_copy_and_the_leaf_array) {
	bytes past_end = srom_image(MAC, 0, {});
	past_end[27] = 126;	// the block header runs off the ROM
	// Byte 32 is the leaf count. The 95 bytes from 33 on hold 23 whole four-byte leaves, which is
	// where parsing must stop.
	bytes many = srom_image(MAC, 0, {});
	many[32] = 255;
	for (size_t i = 33; i < 128; i++)
		many[i] = 0x01;	// compact leaves to the end of the ROM
	// Sixteen compact leaves, then one claiming 64 bytes where 31 are left.
	std::vector<bytes> leaves(16, bytes{ 0x00, 0, 0, 0 });
	leaves.push_back({ 0x80 | 0x3f, 3, 0, 0 });
	bytes long_leaf = srom_image(MAC, 0, leaves);
	// The leaf claims one byte after its length byte, so its type is there but the medium byte
	// would lie outside it.
	bytes short_leaf = srom_image(MAC, 0, { { 0x80 | 1, 3 } });
	// A block at byte 1 claiming 40 three-byte leaves (41 fit).
	bytes counted(128, 0);
	counted[3] = 40;
	for (size_t i = 4; i + 3 <= 128; i += 3) {
		counted[i] = 0x80 | 2;
		counted[i + 2] = 1;
	}
	// Byte 27 is also the third byte of the leaf at 25, so the loop has already stored 1 there. A
	// different fill value in the loop would need another way to keep the block at byte 1.
	counted[27] = 1;
	const hostile_rom cases[] = {
		{ "block header past the end", past_end, 0 },
		{ "255 leaves claimed, the ROM ends", many, 23 },
		{ "a leaf longer than what is left", long_leaf, 16 },
		{ "an extended leaf without its media byte", short_leaf, 0 },
		{ "more leaves than the array takes", counted, nimb::TULIP_MAX_LEAVES },
	};
	for (const hostile_rom& c : cases) {
		SCOPED_TRACE(c.name);
		parse(nimb::TULIP_DC21143, c.image, MAC);
		EXPECT_EQ(tp.mtable.leaf_count, c.leaves);
		// A block that yields no usable leaf counts as no table at all.
		EXPECT_EQ(tp.has_media_table, c.leaves > 0);
		expect_leaves_inside();
	}
}

TEST_F(tulip_srom, an_mii_leaf_claiming_long_sequences_is_read_within_itself) {
	// Init sequence of 200 words claimed in a leaf of 5 data bytes.
	const bytes leaf = { 0x80 | 6, 3, 0, 200, 0x11, 0x22, 0x33 };
	parse(nimb::TULIP_DC21143, srom_image(MAC, 0, { leaf }), MAC);
	ASSERT_EQ(tp.mtable.leaf_count, 1u);
	nimb::tulip_leaf_params lp;
	nimb::tulip_leaf_decode(&tp, &tp.mtable.leaves[0], &lp);
	// Three bytes follow the count, room for one 16-bit word, so 200 is cut to 1. What remains
	// cannot hold a reset sequence, hence a reset length of 0.
	EXPECT_EQ(lp.init_length, 1u);
	EXPECT_LE(lp.init_offset + 2u * lp.init_length, tp.mtable.leaves[0].length);
	EXPECT_EQ(lp.reset_length, 0u);
}

} // namespace
