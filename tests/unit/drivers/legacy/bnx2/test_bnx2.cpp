// The NetXtreme II driver against its register-level model: the id table,
// bring-up with the processor images checked word by word and frames both
// ways across ring laps, the probe without images, NVRAM identification,
// the shared-memory base, the bootcode handshake and reset failures, the
// receive-buffer clean-up bound, board set-up refusals and the bus clock,
// chip-initialisation words, PHY and link for copper and SerDes, flow
// control, hostile write-backs and ring indices, and the transmit wait
// and its recovery.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "core/errno.h"
#include "drivers/legacy/bnx2/bnx2.h"
#include "drivers/legacy/bnx2/bnx2_model.h"
#include "drivers/legacy/legacy_pci_bench.h"
#include "harness/hw_fixture.h"
#include "net/netdevice.h"

namespace {

using hw_test::bnx2_model;
using hw_test::bytes;

// Both probe() and the hand-made second probe of the kept-rings test use this address, so the
// second one finds the same chip again.
constexpr uint32_t BUSDEVFN = nimb::PCI_BUSDEVFN(0, 0, 14, 0);

// A chip as the driver sees it before any register set-up. In chip_id the four bits from bit 12
// give the revision letter the banner prints: 0x57081000 shows as B0 and 0x57062000 as C0. The
// SerDes rows below pair an odd chip_id such as 0x57081001 with a SerDes device id, so the two
// fields have to be changed together.
struct variant {
	uint16_t device = 0x164c;
	uint32_t chip_id = 0x57081000;
	bool pcix = false;
};

// Joins the driver to one model at a time. A test calls probe(), works on the model and the
// driver's own state, and may call remove() to start over with another chip; TearDown does the
// same clearing up for tests that stop earlier. The model's violations are looked at on both
// paths, so a wrong descriptor or image word fails a test that never mentions it.
class bnx2_bench : public hw_test::legacy_bench<bnx2_model> {
protected:
	// The adapter goes first, while the model still answers the registers and the mailbox that the
	// removal uses. The violations are read after that, so they include what the removal did, and
	// before the model is released.
	void TearDown() override {
		remove_adapter(nimb::bnx2_pci_remove);
		// A test that ended with remove() has given its model up already. The text after the check
		// is evaluated only on failure, so front() is not called on an empty vector.
		if (model)
			EXPECT_TRUE(model->violations.empty()) << model->violations.front();
		release_model("the chip");
		nimb::bnx2_firmware = saved;
		hw_fixture::TearDown();
	}
	// Builds the chip, hands over the images, lets the test bend the chip, then probes. The new
	// model is constructed before the assignment destroys an old one, so a loop must release its
	// model before calling this again. The result is the probe's own return value, which the
	// caller checks because several tests expect a refusal.
	template <typename Setup> int probe(Setup setup, variant v = {}, bool images = true) {
		use_dma(true);
		model = std::make_unique<bnx2_model>(v.device, v.chip_id, v.pcix);
		if (images) {
			// The driver gets a pointer into the model's own vector. That vector must therefore
			// neither be resized nor go away while the driver may still load from it.
			model->bundle = bnx2_model::test_bundle();
			nimb::bnx2_firmware = { model->bundle.data(), model->bundle.size() };
		} else {
			nimb::bnx2_firmware = {};
		}
		// Runs after the defaults are in place and before the driver's first access, so what a
		// test pokes here is what the probe reads.
		setup(*model);
		return probe_pci(BUSDEVFN, nimb::bnx2_pci_probe, true);
	}
	int probe_plain(variant v = {}) {
		return probe([](bnx2_model&) {}, v);
	}
	// For tests that go through several chips: it leaves no adapter and no model behind, so the
	// next probe() starts afresh.
	void remove() {
		remove_adapter(nimb::bnx2_pci_remove);
		EXPECT_TRUE(model->violations.empty()) << model->violations.front();
		release_model("the chip");
	}
	// The driver keeps its state in one static object, so a test can read and alter the fields
	// directly, without going through netdev.
	nimb::bnx2_device* bp() { return &nimb::bnx2_static; }
	// The console ends its lines its own way: a message is matched without
	// its newline.
	bool said(const char* text) {
		std::string t = text;
		if (!t.empty() && t.back() == '\n')
			t.pop_back();
		return output().find(t) != std::string::npos;
	}
	// Taken when the fixture is constructed, before any probe() replaces the global, and put back
	// by TearDown so that later tests find the build's own value.
	nimb::bnx2_firmware_bundle saved = nimb::bnx2_firmware;
};

// The file number is part of the error, so a comparison with this also checks which source file of
// the driver reported it, not just the POSIX code.
int driver_error(int posix, uint32_t file) { return nimb::make_error(posix, file, 0); }

TEST_F(bnx2_bench, the_id_table_lists_the_four_adapters) {
	hw_test::expect_pci_ids(nimb::bnx2_pci_probe, { { 0x14e4, 0x164a, "bnx2-5706", 0 }, { 0x14e4, 0x164c, "bnx2-5708", 0 },
		{ 0x14e4, 0x16aa, "bnx2-5706S", 0 }, { 0x14e4, 0x16ac, "bnx2-5708S", 0 } });
}

TEST_F(bnx2_bench, probe_loads_the_processors_and_frames_travel_both_ways_across_ring_laps) {
	output().clear();
	ASSERT_EQ(probe_plain(), 0);
	EXPECT_TRUE(said("Ethernet addr: 00:10:18:5e:07:21")) << output();
	EXPECT_TRUE(said("Broadcom NetXtreme II (B0) PCI 64-bit 33MHz")) << output();
	EXPECT_TRUE(said("NIC Link is Up, 1000 Mbps full duplex, receive & transmit flow control ON")) << output();
	EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6), bytes(model->mac, model->mac + 6));
	ASSERT_TRUE(model->running()) << (model->violations.empty() ? "" : model->violations.front());
	// 1000 full with completed autonegotiation.
	EXPECT_EQ(model->shmem(0x0c), 0x6fu);
	EXPECT_EQ(model->shmem(0x10), 0x80000u);

	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// The transmit ring has 255 usable slots, so 300 frames take it past its chain slot and into a
	// second lap. The sizes run from 60 to 1459 bytes, with the maximum of 1514 put in once each
	// way; frame 40, for example, goes out with 60 + 1480 % 1400 = 140 bytes. None is below 60,
	// where the model's padding would make the comparison fail.
	for (unsigned int i = 0; i < 300; i++) {
		// Before frame 254 the slots 0 to 253 are used and the producer is 0xfe. That frame takes
		// slot 254; the next value, 0xff, would be the chain descriptor, so the producer goes on
		// to 0x100. It is not cut back to the ring size.
		if (i == 254)
			EXPECT_EQ(bp()->tx_prod, 0xfe);
		if (i == 255)
			EXPECT_EQ(bp()->tx_prod, 0x100) << "the chain slot is skipped";
		bytes out = from_us(i == 3 ? 1514 : 60 + (i * 37) % 1400, static_cast<uint8_t>(i));
		ASSERT_EQ(send(out), 0);
		ASSERT_EQ(model->sent.size(), 1u);
		EXPECT_EQ(model->sent.back(), out) << i;
		model->sent.clear();
		bytes in = to_us(i == 5 ? 1514 : 60 + (i * 53) % 1400, static_cast<uint8_t>(i + 100));
		ASSERT_TRUE(model->receive(in)) << i;
		nimb::net_device_poll(netdev);
		auto got = take_received();
		ASSERT_EQ(got.size(), 1u) << i;
		EXPECT_EQ(got[0], in) << "the CRC is not handed on";
	}
	// Twenty frames without a poll fill every posted buffer; each poll
	// hands one over and posts its buffer again.
	expect_ring_whole(20);
	// The rings have been through more than one lap here, and opening again has to leave a
	// transmit path that still works from wherever they stand.
	nimb::net_device_close(netdev);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	ASSERT_EQ(send(from_us(100, 1)), 0);
	EXPECT_EQ(model->sent.size(), 1u);
	remove();
}

TEST_F(bnx2_bench, the_removal_resets_the_chip_with_the_unload_code) {
	ASSERT_EQ(probe_plain(), 0);
	unsigned int resets = model->core_resets;
	// Not remove(), which would release the model whose reset count and messages are read next.
	remove_adapter(nimb::bnx2_pci_remove);
	EXPECT_EQ(model->core_resets, resets + 1);
	// Guards the size() - 2 below, which would wrap round with fewer than two messages. The
	// sequence in the low 16 bits is masked off there, leaving the unload code 0x02000000 with the
	// wait steps 0x00010000 and then 0x00020000.
	ASSERT_GE(model->messages.size(), 2u);
	EXPECT_EQ(model->messages[model->messages.size() - 2] & 0xffff0000u, 0x02010000u);
	EXPECT_EQ(model->messages.back() & 0xffff0000u, 0x02020000u);
}

TEST_F(bnx2_bench, without_processor_images_the_probe_says_so_once_and_touches_nothing) {
	output().clear();
	EXPECT_EQ(probe([](bnx2_model&) {}, {}, false), hw_test::legacy_enodev());
	const std::string message = "bnx2: the on-chip processors' firmware is missing";
	size_t at = output().find(message);
	ASSERT_NE(at, std::string::npos) << output();
	EXPECT_EQ(output().find(message, at + 1), std::string::npos) << "said once";
	EXPECT_TRUE(model->regs.trace.empty()) << "no register touched";
	EXPECT_EQ(dma_state.mapped, 0u);

	// The parser is also called directly, since the probe reports just a general refusal. A null
	// bundle and one that is present but far too short must both give the same error.
	nimb::bnx2_images images{};
	const uint8_t short_bundle[16] = {};
	const nimb::bnx2_firmware_bundle cases[] = { { nullptr, 0 }, { short_bundle, sizeof(short_bundle) } };
	for (const auto& c : cases)
		EXPECT_EQ(nimb::bnx2_firmware_images(&c, &images), driver_error(nimb::POSIX_ENOENT, nimb::FILENO_bnx2_firmware));
	// The bundle's layout: both RV2P images and the four processors' text
	// and read-only data.
	EXPECT_EQ(nimb::bnx2_firmware_bundle_length(), 368u * 8 + 763 * 8 + 22668 + 40 + 22344 + 4652 + 22460 + 88);
}

// Each row puts a configuration word in 0x6414 and a size in shared memory before the probe, then
// checks which table entry the driver chose. A size of 0 leaves the entry's own size in force;
// 0x00123456 wins over it and is cut to whole 4 kB, giving 0x123000.
TEST_F(bnx2_bench, the_nvram_is_identified_by_its_configuration_word) {
	struct flash_case {
		const char* name;
		uint32_t config;
		uint32_t nvm_size;
		const char* chosen;
		bool reprogrammed;
		uint32_t config1, config2, config3, write1;
		uint32_t flash_size;
	};
	const flash_case cases[] = {
		{ "strapping 0001 under the low mask", 0x00000001, 0, "Non-buffered flash (128kB)", true, 0x47808201, 0x00050081,
			0x03840253, 0xaf020406, 0x20000 },
		{ "already reconfigured: by config1", 0x40000000 | (0xbu << 26), 0, "Buffered flash (128kB)", false, 0, 0, 0, 0,
			0x21000 },
		{ "bit 23: the high mask", 0x00800000 | 0x3c000000, 0x00123456, "Buffered flash (256kB)", true, 0x7e808273,
			0x00570081, 0x68848353, 0xaf000400, 0x123000 },
		{ "slow EEPROM", 0x00000000, 0, "EEPROM - slow", true, 0x40830380, 0x009f0081, 0xa184a053, 0xaf000400, 0x10000 },
	};
	for (const flash_case& c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_EQ(probe([&](bnx2_model& m) {
			m.regs.poke(0x6414, c.config);
			m.set_shmem(0x40, c.nvm_size);
		}), 0);
		ASSERT_NE(bp()->flash_info, nullptr);
		EXPECT_STREQ(bp()->flash_info->name, c.chosen);
		EXPECT_EQ(bp()->flash_size, c.flash_size);
		// With bit 30 of the configuration word set, the flash interface counts as set up already:
		// the entry is found by comparing config1, and the register must still hold what was
		// poked. Otherwise the entry's four words must have been written.
		if (c.reprogrammed) {
			EXPECT_EQ(model->reg(0x6414), c.config1);
			EXPECT_EQ(model->reg(0x6418), c.config2);
			EXPECT_EQ(model->reg(0x641c), c.config3);
			EXPECT_EQ(model->reg(0x6428), c.write1);
			EXPECT_EQ(model->reg(0x6424) & 3, 0u) << "access enable dropped again";
		} else {
			EXPECT_EQ(model->reg(0x6414), c.config);
		}
		remove();
	}
}

TEST_F(bnx2_bench, without_the_shared_memory_header_the_base_is_0x167c00) {
	ASSERT_EQ(probe([](bnx2_model& m) {
		// This has to come first, because set_shmem() works out its address from this flag on each
		// call. Set later, the words below would land at 0x165000, where the driver does not look
		// in this test.
		m.shmem_header = false;
		m.set_ind(0x160000, 0);
		// Without this signature the board set-up would stop with "Firmware not running", as the
		// refusal test shows. The next two words are the station address, the upper one holding
		// its first two bytes: 0x0002 and 0x03040506 make 00:02:03:04:05:06.
		m.set_shmem(0x20, 0x44564900);
		m.set_shmem(0x50, 0x0002);
		m.set_shmem(0x54, 0x03040506);
	}), 0);
	EXPECT_EQ(bp()->shmem_base, 0x167c00u);
	const uint8_t expected[6] = { 0x00, 0x02, 0x03, 0x04, 0x05, 0x06 };
	EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6), bytes(expected, expected + 6));
}

TEST_F(bnx2_bench, the_bootcode_handshake_counts_its_sequence_and_reports_each_failure) {
	ASSERT_EQ(probe_plain(), 0);
	// The first message: reset code, wait 0, sequence 1.
	EXPECT_EQ(model->messages.at(0), 0x01010001u);
	struct handshake_case {
		const char* name;
		bnx2_model::reply reply;
		uint32_t message;
		bool silent;
		int posix;
		bool timeout_posted;
		const char* said;
	};
	const handshake_case cases[] = {
		{ "acknowledged", bnx2_model::reply::answer, 0x01020000, false, 0, false, nullptr },
		{ "another sequence twice", bnx2_model::reply::other_sequence, 0x01020000, false, nimb::POSIX_EBUSY, true,
			"fw sync timeout, reset code = " },
		{ "no answer, silent", bnx2_model::reply::silent, 0x01020000, true, nimb::POSIX_EBUSY, true, nullptr },
		{ "status error", bnx2_model::reply::error, 0x01020000, false, nimb::POSIX_EIO, false, nullptr },
		{ "wait 0 is not checked", bnx2_model::reply::silent, 0x01010000, false, 0, false, nullptr },
	};
	// One driver instance serves every row, so the sequence number keeps counting and each row
	// works out the number it expects from fw_seq. The rows leave the low 16 bits of their message
	// zero because the driver puts the sequence there.
	for (const handshake_case& c : cases) {
		SCOPED_TRACE(c.name);
		output().clear();
		model->mailbox = c.reply;
		model->messages.clear();
		uint16_t seq = static_cast<uint16_t>(bp()->fw_seq + 1);
		uint64_t start = nimb::timer_ticks();
		int rc = nimb::bnx2_firmware_handshake(bp(), c.message, c.silent);
		EXPECT_EQ(rc, c.posix ? driver_error(c.posix, nimb::FILENO_bnx2) : 0);
		ASSERT_GE(model->messages.size(), 1u);
		EXPECT_EQ(model->messages[0], c.message | seq);
		// A time-out posts a second message with the top byte replaced by 0x05 and the same
		// sequence: 0x01020007 would be followed by 0x05020007. The whole wait has to stay within
		// 110 ms.
		if (c.timeout_posted) {
			ASSERT_EQ(model->messages.size(), 2u);
			EXPECT_EQ(model->messages[1], (c.message & 0xffffff) | seq | 0x05000000u);
			EXPECT_LE(nimb::timer_ticks() - start, 110u * nimb::TICKS_PER_SEC / 1000);
		} else {
			EXPECT_EQ(model->messages.size(), 1u);
		}
		// The message is printed in hex without leading zeros, so 0x01020007 appears as 1020007.
		// The silent row expects no such line although the call fails with the same error.
		if (c.said) {
			char text[64];
			snprintf(text, sizeof(text), "%s%x", c.said, c.message | seq);
			EXPECT_TRUE(said(text)) << output();
		} else {
			EXPECT_EQ(output().find("fw sync timeout"), std::string::npos);
		}
	}
	// The removal in TearDown goes through the handshake too and needs a bootcode that answers.
	model->mailbox = bnx2_model::reply::answer;
}

TEST_F(bnx2_bench, a_reset_that_does_not_finish_or_lands_in_the_wrong_byte_order_fails_with_its_error) {
	ASSERT_EQ(probe_plain(), 0);
	output().clear();
	// The two failures come from different checks: here the reset request never clears, while with
	// wrong_endian the reset finishes but the endian word reads wrongly. Both flags are cleared
	// again so that the removal's own reset can complete.
	model->reset_hangs = true;
	EXPECT_EQ(nimb::bnx2_chip_reset(bp(), 0x01000000), driver_error(nimb::POSIX_EBUSY, nimb::FILENO_bnx2));
	EXPECT_TRUE(said("Chip reset did not complete\n"));
	model->reset_hangs = false;
	model->wrong_endian = true;
	EXPECT_EQ(nimb::bnx2_chip_reset(bp(), 0x01000000), driver_error(nimb::POSIX_ENODEV, nimb::FILENO_bnx2));
	EXPECT_TRUE(said("Chip not in correct endian mode\n"));
	model->wrong_endian = false;
}

TEST_F(bnx2_bench, rings_of_a_chip_whose_reset_never_finished_are_kept_until_it_does) {
	output().clear();
	EXPECT_EQ(probe([](bnx2_model& m) { m.reset_hangs = true; }), hw_test::legacy_enodev());
	EXPECT_TRUE(said("Chip reset did not complete\n"));
	EXPECT_NE(dma_state.mapped, 0u) << "memory the chip may still write is kept";
	// While it is kept, no adapter is taken on; once the chip has reset,
	// it is given back and the probe goes on.
	model->reset_hangs = false;
	// The second probe is put together by hand, since probe() would build a new chip and the point
	// is that this same one has now finished its reset. The fresh pci_device has lost its DMA
	// operations, so they are assigned again before the driver is called.
	pci = nimb::pci_device{};
	pci.busdevfn = BUSDEVFN;
	ASSERT_EQ(nimb::pci_device_load(&pci), 0);
	ASSERT_EQ(nimb::pci_driver_match(&pci), 0);
	pci.dma = dma;
	ASSERT_EQ(nimb::bnx2_pci_probe(&pci), 0);
	// remove() works on the fixture's netdev, which probe_pci() did not set for this probe.
	netdev = static_cast<nimb::net_device*>(nimb::pci_get_drvdata(&pci));
	remove();
	// Zero proves that both the memory kept from the failed probe and that of the successful one
	// were given back.
	EXPECT_EQ(dma_state.mapped, 0u);
}

TEST_F(bnx2_bench, the_receive_buffer_clean_up_keeps_good_blocks_and_at_most_512) {
	struct rbuf_case {
		const char* name;
		unsigned int good, bad;
		unsigned int kept;
	};
	const rbuf_case cases[] = {
		{ "three good, one bad", 3, 1, 3 },
		{ "more than 512 good", 600, 0, 512 },
	};
	for (const rbuf_case& c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<uint32_t> blocks;
		for (unsigned int i = 0; i < c.good + c.bad; i++) {
			// Block numbers in bits 7-15; bit 9 marks a bad one.
			uint32_t number = ((i & 3) | (i >> 2) << 3) & 0x1fb;
			// The number leaves its own bit 2 clear, because shifted by 7 that would be bit 9, the
			// bad mark. For i = 5 it is 1 | 1 << 3 = 9 and the block is 0x480.
			uint32_t block = number << 7;
			if (i == 1 && c.bad)
				block |= 0x200;
			blocks.push_back(block);
		}
		// A 5706 A0 on a PCI-X bus runs the clean-up after its reset.
		ASSERT_EQ(probe([&](bnx2_model& m) {
			m.rbuf_blocks = blocks;
			m.regs.poke(0x6c, 8);
			m.regs.poke(0x70, 7);
		}, { 0x164a, 0x57060000, true }), 0);
		ASSERT_EQ(model->rbuf_freed.size(), c.kept);
		std::vector<uint32_t> expected;
		// Builds the list of words the driver must write to free the good blocks, each carrying
		// the block number twice with bit 0 set. In the first row the blocks 0, 2 and 3 are good
		// and give 0x1, 0x403 and 0x603; after the reversal the chip must see 0x603 first.
		for (uint32_t block : blocks) {
			if (!(block & 0x200) && expected.size() < c.kept) {
				uint32_t v = (block >> 7) & 0x1ff;
				expected.push_back((v << 9) | v | 1);
			}
		}
		std::reverse(expected.begin(), expected.end());
		EXPECT_EQ(model->rbuf_freed, expected) << "freed last kept first";
		EXPECT_EQ(model->reg(0x8b4), 0xfau);
		remove();
	}
}

TEST_F(bnx2_bench, board_set_up_refuses_what_it_cannot_drive_with_its_message) {
	struct refusal {
		const char* name;
		variant v;
		bool bootcode;
		const char* message;
		int posix;
	};
	const refusal cases[] = {
		{ "5706 without a PCI-X capability", { 0x164a, 0x57062000, false }, true,
			"Cannot find PCIX capability, aborting.\n", nimb::POSIX_EIO },
		{ "5706 A1 on a conventional bus", { 0x164a, 0x57060010, true }, true,
			"5706 A1 can only be used in a PCIX bus, aborting.\n", nimb::POSIX_ENODEV },
		{ "no bootcode", {}, false, "Firmware not running, aborting.\n", nimb::POSIX_ENODEV },
	};
	// The probe turns every refusal into the same return value, so the board set-up is called a
	// second time on the same chip to see the precise error. Bus status 4 means a conventional 66
	// MHz bus, which is what the 5706 A1 row is refused for.
	for (const refusal& c : cases) {
		SCOPED_TRACE(c.name);
		output().clear();
		EXPECT_EQ(probe([&](bnx2_model& m) {
			if (!c.bootcode)
				m.set_shmem(0x20, 0);
			m.regs.poke(0x6c, 4);
		}, c.v), hw_test::legacy_enodev());
		EXPECT_TRUE(said(c.message)) << output();
		nimb::legacy_nic nic{};
		uint8_t address[6];
		nic.hw_addr = address;
		EXPECT_EQ(nimb::bnx2_board_init(&pci, &nic), driver_error(c.posix, nimb::FILENO_bnx2));
		// No adapter was taken on, so there is nothing for remove() to remove and just the model
		// is given up.
		release_model("the chip");
	}
}

TEST_F(bnx2_bench, the_bus_clock_and_dma_configuration_follow_the_bus) {
	struct clock_case {
		uint32_t status, clock;
		bool pcix_capability;
		const char* banner;
		uint32_t dma;
	};
	// Status bit 3 decides whether the clock code counts at all: the two conventional rows take
	// their speed from bit 2 and their width from bit 1. An unknown code such as 9 is reported as
	// 0MHz and does not stop the probe. In the expected DMA word a conventional bus adds 0x400,
	// and 133 MHz PCI-X adds 0x800000.
	const clock_case cases[] = {
		{ 8, 7, true, "Broadcom NetXtreme II (C0) PCI-X 64-bit 133MHz", 0xa35823 },
		{ 8, 6, true, "Broadcom NetXtreme II (C0) PCI-X 64-bit 100MHz", 0x235823 },
		{ 8, 2, true, "Broadcom NetXtreme II (C0) PCI-X 64-bit 50MHz", 0x235823 },
		{ 8, 4, true, "Broadcom NetXtreme II (C0) PCI-X 64-bit 66MHz", 0x235823 },
		{ 8, 9, true, "Broadcom NetXtreme II (C0) PCI-X 64-bit 0MHz", 0x235823 },
		{ 8, 15, true, "Broadcom NetXtreme II (C0) PCI-X 64-bit 33MHz", 0x235823 },
		{ 4 | 2, 0, true, "Broadcom NetXtreme II (C0) PCI 32-bit 66MHz", 0x235823 | 0x400 },
		{ 0, 0, true, "Broadcom NetXtreme II (C0) PCI 64-bit 33MHz", 0x235823 | 0x400 },
	};
	for (const clock_case& c : cases) {
		SCOPED_TRACE(c.banner);
		output().clear();
		ASSERT_EQ(probe([&](bnx2_model& m) {
			m.regs.poke(0x6c, c.status);
			m.regs.poke(0x70, c.clock);
		}, { 0x164a, 0x57062000, c.pcix_capability }), 0);
		EXPECT_TRUE(said(c.banner)) << output();
		EXPECT_EQ(model->reg(0xc08), c.dma);
		remove();
	}
}

TEST_F(bnx2_bench, chip_initialisation_writes_the_documented_words) {
	ASSERT_EQ(probe_plain(), 0);
	struct word {
		uint32_t reg, value;
	};
	// The first three values come from the model's address 00:10:18:5e:07:21. The sum for 0x1498
	// adds the two halves of the address byte by byte, 0x181000 + 0x21075e = 0x39175e, and must be
	// worked out again if that address changes.
	const word words[] = { { 0x1410, 0x0010 }, { 0x1414, 0x185e0721 },
		{ 0x1498, 0x00 + (0x10 << 8) + (0x18 << 16) + 0x5e + (0x07 << 8) + (0x21 << 16) }, { 0x149c, 0x5ee },
		{ 0x3c1c, 0x410000 }, { 0x3c20, 0x410000 }, { 0x2808, 0x4000000 }, { 0x6820, 0x00140014 },
		{ 0x6828, 0x00060006 }, { 0x6824, 0 }, { 0x6830, 0x00500050 }, { 0x682c, 0x00120012 }, { 0x6834, 0 },
		{ 0x6838, 0 }, { 0x6844, 0xf4200 }, { 0x6840, 0xbb8 }, { 0x6808, 7 }, { 0x680c, 1 }, { 0x1820, 0x80030001 },
		{ 0x810, 0x5ffffff }, { 0x14c8, 0x1400 | 4 }, { 0x1408, 0x800 }, { 0x6814, 0 }, { 0x681c, 0 },
		{ 0x814, 0x040a0010 } };
	for (const word& w : words)
		EXPECT_EQ(model->reg(w.reg), w.value) << std::hex << w.reg;
	for (uint32_t r = 0x14d0; r <= 0x14ec; r += 4)
		EXPECT_EQ(model->reg(r), 0xffffffffu) << std::hex << r;
	EXPECT_EQ(model->reg(0x5008) & 0x0f000000, 0x04000000u);
	EXPECT_EQ(model->reg(0x5008) & 0x40, 0x40u);
	// The contexts, 95 down to 0: each page cleared through the window.
	std::vector<std::pair<uint32_t, uint32_t>> expected, seen;
	// Each context takes 36 writes: two to set up the page, sixteen address and data pairs for its
	// 0x40 bytes, and two to finish, 3456 in all. The first one, 95, lies at 0x2f80.
	for (int v = 95; v >= 0; v--) {
		uint32_t a = static_cast<uint32_t>(v) << 7;
		expected.push_back({ 0x1008, 0 });
		expected.push_back({ 0x100c, a });
		for (uint32_t o = 0; o < 0x40; o += 4) {
			expected.push_back({ 0x1010, a + o });
			expected.push_back({ 0x1014, 0 });
		}
		expected.push_back({ 0x1008, a });
		expected.push_back({ 0x100c, a });
	}
	// Just as many window writes are collected as are expected. The driver fills in the ring
	// contexts through the same registers later, and those writes must not count here.
	for (const auto& access : model->regs.trace)
		if (access.write && access.offset >= 0x1008 && access.offset <= 0x1014 && seen.size() < expected.size())
			seen.push_back({ access.offset, static_cast<uint32_t>(access.value) });
	EXPECT_EQ(seen, expected);
}

// What the chip and its partner look like before the probe, and what the driver must then print
// and post. port_config goes to shared memory word 0x58 and phy14 to PHY register 0x14.
struct link_case {
	const char* name;
	variant v;
	uint32_t port_config;
	uint16_t phy14;
	uint16_t partner, partner_1000;
	const char* message;
	uint32_t link_word;
};

TEST_F(bnx2_bench, the_link_is_evaluated_reported_and_posted_for_copper_and_serdes) {
	// In partner, 0x20 is 10 Mb/s half duplex, 0x100 is 100 Mb/s full duplex and 0x400 is pause,
	// so 0x0501 resolves to 100 full with flow control both ways. The two 5708 SerDes rows differ
	// in bit 6 of phy14, which is receive pause. The forced row posts 0x0f where the negotiated
	// gigabit rows post 0x6f.
	const link_case cases[] = {
		{ "copper 1000 full", {}, 0, 0, 0x05e1, 0x0800, "NIC Link is Up, 1000 Mbps full duplex, receive & transmit flow control ON",
			0x6f },
		{ "copper 100 full", {}, 0, 0, 0x0501, 0, "NIC Link is Up, 100 Mbps full duplex, receive & transmit flow control ON",
			0x6b },
		{ "copper 10 half", {}, 0, 0, 0x0021, 0, "NIC Link is Up, 10 Mbps half duplex\n", 0x63 },
		{ "5708 SerDes", { 0x16ac, 0x57081001, false }, 0, 0x74, 0, 0,
			"NIC Link is Up, 1000 Mbps full duplex, receive & transmit flow control ON", 0x6f },
		{ "5708 SerDes, transmit pause only", { 0x16ac, 0x57081001, false }, 0, 0x34, 0, 0,
			"NIC Link is Up, 1000 Mbps full duplex, transmit flow control ON", 0x6f },
		{ "5706 SerDes forced to 1000", { 0x16aa, 0x57062001, true }, 3u << 16, 0, 0, 0,
			"NIC Link is Up, 1000 Mbps full duplex, receive & transmit flow control ON", 0x0f },
	};
	for (const link_case& c : cases) {
		SCOPED_TRACE(c.name);
		output().clear();
		ASSERT_EQ(probe([&](bnx2_model& m) {
			m.set_shmem(0x58, c.port_config);
			m.phy[0x14] = c.phy14;
			m.partner = c.partner;
			m.partner_1000 = c.partner_1000;
		}, c.v), 0);
		EXPECT_TRUE(said(c.message)) << output();
		EXPECT_EQ(model->shmem(0x0c), c.link_word);
		ASSERT_EQ(nimb::net_device_open(netdev), 0);
		// The driver learns of a link change from the status block, so the change becomes visible
		// only after the poll that follows.
		model->set_link(false);
		nimb::net_device_poll(netdev);
		EXPECT_TRUE(said("NIC Link is Down\n"));
		EXPECT_EQ(model->shmem(0x0c), 0u);
		EXPECT_EQ(model->reg(0x1400) & 0x83c, 8u) << "no link: the MAC's gigabit mode";
		// The console still holds the first "Link is Up" line, so the return of the link is judged
		// by the posted word and not by the message.
		model->set_link(true);
		nimb::net_device_poll(netdev);
		EXPECT_EQ(model->shmem(0x0c), c.link_word);
		remove();
	}
}

TEST_F(bnx2_bench, phy_set_up_writes_the_documented_sequences) {
	// Copper: the DSP words, then autonegotiation of everything advertised.
	ASSERT_EQ(probe_plain(), 0);
	using w = bnx2_model::mdio_write;
	const std::vector<w> copper = { { 0, 0x8000 }, { 0x18, 0xc00 }, { 0x17, 0xa }, { 0x15, 0x310b }, { 0x17, 0x201f },
		{ 0x15, 0x9506 }, { 0x17, 0x401f }, { 0x15, 0x14e2 }, { 0x18, 0x400 }, { 0x18, 7 } };
	ASSERT_GE(model->mdio_writes.size(), copper.size());
	EXPECT_EQ(std::vector<w>(model->mdio_writes.begin(), model->mdio_writes.begin() + copper.size()), copper);
	// 0x5e1 offers every 10 and 100 Mb/s mode with symmetric pause, 0x200 offers 1000 full, and
	// 0x1200 enables and restarts autonegotiation. The offers must be written before the restart,
	// so the three are searched for as one unbroken run, wherever it falls.
	const std::vector<w> tail = { { 4, 0x5e1 }, { 9, 0x200 }, { 0, 0x1200 } };
	auto at = std::search(model->mdio_writes.begin(), model->mdio_writes.end(), tail.begin(), tail.end());
	EXPECT_NE(at, model->mdio_writes.end());
	// Forced 100 Mb/s full duplex on copper writes control 0x2100.
	model->mdio_writes.clear();
	// The request is changed in the driver's state and the PHY set up again without a new probe.
	// In the control word 0x2000 selects 100 Mb/s and 0x100 full duplex.
	bp()->autoneg = 0;
	bp()->req_line_speed = 100;
	bp()->req_duplex = 1;
	output().clear();
	EXPECT_EQ(nimb::bnx2_phy_init(bp()), 1);
	EXPECT_EQ(model->mdio_writes.back(), (w{ 0, 0x2100 }));
	EXPECT_EQ(bp()->line_speed, 100u);
	remove();

	// 5708 SerDes B0: the page-2 and page-5 words.
	ASSERT_EQ(probe([](bnx2_model& m) { m.phy[0x14] = 0x74; }, { 0x16ac, 0x57081001, false }), 0);
	// Register 0x1f selects the page, so each visit to page 2 or 5 ends by going back to page 0
	// before the ordinary registers 4 and 0 are written. The comparison starts at the second
	// write.
	const std::vector<w> serdes = { { 0x1f, 2 }, { 0x10, 1 }, { 0x1f, 0 }, { 0x10, 0x11 }, { 0x11, 1 }, { 0x1f, 5 },
		{ 0x15, 0 }, { 0x1f, 0 }, { 4, 0xa0 }, { 0, 0x1200 } };
	EXPECT_EQ(std::vector<w>(model->mdio_writes.begin() + 1, model->mdio_writes.begin() + 1 + serdes.size()), serdes);
}

TEST_F(bnx2_bench, flow_control_is_resolved_from_both_advertisements) {
	ASSERT_EQ(probe_plain(), 0);
	struct flow_case {
		const char* name;
		uint32_t chip_id;
		bool serdes;
		uint8_t autoneg, duplex, requested;
		uint16_t local, remote;
		uint8_t flow;
		uint16_t phy14 = 0;
	};
	const uint32_t c5708 = 0x57081000, c5706 = 0x57062000;
	// In requested and flow, bit 0 is transmit and bit 1 receive; flow control is negotiated only
	// with bit 1 of autoneg set. SerDes advertisements carry pause in 0x80 and 0x100, which are
	// treated like 0x400 and 0x800: 0x180 against 0x100 resolves as 0xc00 against 0x800, to
	// receive only. The 5708 SerDes rows ignore both advertisements and follow register 0x14.
	const flow_case cases[] = {
		{ "both, partner symmetric", c5708, false, 3, 1, 3, 0xc00, 0x400, 3 },
		{ "both, partner asymmetric only", c5708, false, 3, 1, 3, 0xc00, 0x800, 2 },
		{ "symmetric, partner symmetric", c5708, false, 3, 1, 3, 0x400, 0x400, 3 },
		{ "symmetric, partner asymmetric only", c5708, false, 3, 1, 3, 0x400, 0x800, 0 },
		{ "asymmetric, partner both", c5708, false, 3, 1, 3, 0x800, 0xc00, 1 },
		{ "asymmetric, partner symmetric", c5708, false, 3, 1, 3, 0x800, 0x400, 0 },
		{ "half duplex", c5708, false, 3, 0, 3, 0xc00, 0xc00, 0 },
		{ "forced, full duplex: as requested", c5708, false, 1, 1, 2, 0, 0, 2 },
		{ "forced, half duplex", c5708, false, 0, 0, 3, 0xc00, 0xc00, 0 },
		{ "SerDes pause bits translated", c5706 | 1, true, 3, 1, 3, 0x80, 0x80, 3 },
		{ "SerDes both, partner asymmetric only", c5706 | 1, true, 3, 1, 3, 0x180, 0x100, 2 },
		{ "5708 SerDes: transmit from bit 5", c5708 | 1, true, 3, 1, 3, 0xc00, 0xc00, 1, 0x20 },
		{ "5708 SerDes: receive from bit 6", c5708 | 1, true, 3, 1, 3, 0, 0, 2, 0x40 },
	};
	for (const flow_case& c : cases) {
		SCOPED_TRACE(c.name);
		// The state is altered in place to reach every branch of the resolver without a probe for
		// each row. All its inputs, the PHY registers included, must be set before the call.
		bp()->chip_id = c.chip_id;
		bp()->phy_flags = c.serdes ? nimb::BNX2_PHY_SERDES : 0;
		model->phy[0x14] = c.phy14;
		bp()->autoneg = c.autoneg;
		bp()->duplex = c.duplex;
		bp()->req_flow_ctrl = c.requested;
		model->phy[4] = c.local;
		model->partner = c.remote;
		nimb::bnx2_flow_control_resolve(bp());
		EXPECT_EQ(bp()->flow_ctrl, c.flow);
	}
	struct advert_case {
		bool serdes;
		uint8_t requested;
		uint32_t bits;
	};
	// Receive only (2) advertises both bits, since no combination stands for it alone. It may
	// therefore resolve to both directions, as the first flow row shows for 0xc00 against a
	// symmetric partner.
	const advert_case adverts[] = { { false, 3, 0x400 }, { false, 1, 0x800 }, { false, 2, 0xc00 }, { false, 0, 0 },
		{ true, 3, 0x80 }, { true, 1, 0x100 }, { true, 2, 0x180 }, { true, 0, 0 } };
	for (const advert_case& a : adverts) {
		bp()->phy_flags = a.serdes ? nimb::BNX2_PHY_SERDES : 0;
		bp()->req_flow_ctrl = a.requested;
		EXPECT_EQ(nimb::bnx2_pause_advert(bp()), a.bits) << a.serdes << " " << int(a.requested);
	}
	// The driver must see the copper 5708 it was probed with again before TearDown removes it.
	bp()->chip_id = c5708;
	bp()->phy_flags = 0;
	bp()->req_flow_ctrl = 3;
	bp()->autoneg = 3;
}

TEST_F(bnx2_bench, without_a_link_the_probe_gives_up_after_about_ten_seconds) {
	output().clear();
	uint64_t start = nimb::timer_ticks();
	// The partner advertises no ability in common.
	EXPECT_EQ(probe([](bnx2_model& m) {
		m.partner = 0x0001;
		m.partner_1000 = 0;
	}), hw_test::legacy_enodev());
	uint64_t took = nimb::timer_ticks() - start;
	EXPECT_TRUE(said("Valid link not established\n"));
	// The time is taken from before the probe, so it includes the bring-up; the upper limit leaves
	// a second for that, the lower one a few ticks for rounding.
	EXPECT_GE(took, 10u * nimb::TICKS_PER_SEC - 8);
	EXPECT_LE(took, 11u * nimb::TICKS_PER_SEC);
	EXPECT_EQ(dma_state.mapped, 0u) << "the chip was reset and its rings given back";
}

TEST_F(bnx2_bench, a_stuck_mdio_register_times_out) {
	ASSERT_EQ(probe_plain(), 0);
	model->mdio_stuck = true;
	// A value other than zero, so that the check below shows the failed read clearing it and not
	// merely leaving it alone.
	uint32_t value = 0x1234;
	EXPECT_EQ(nimb::bnx2_mdio_read(bp(), 1, &value), driver_error(nimb::POSIX_EBUSY, nimb::FILENO_bnx2_link));
	EXPECT_EQ(value, 0u);
	EXPECT_EQ(nimb::bnx2_mdio_write(bp(), 4, 1), driver_error(nimb::POSIX_EBUSY, nimb::FILENO_bnx2_link));
	model->mdio_stuck = false;
}

TEST_F(bnx2_bench, hostile_write_backs_are_dropped_and_counted) {
	ASSERT_EQ(probe_plain(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	struct hostile {
		const char* name;
		uint16_t length;
		uint32_t status;
	};
	// The reported length counts the 4-byte CRC: 3 would go below zero when that is taken off, and
	// 1519 leaves 1515, one more than the largest frame. The two flag rows use 64, a good length,
	// so that the error bit alone can cause the drop.
	const hostile cases[] = {
		{ "length 0: below the CRC", 0, 0 },
		{ "length 3", 3, 0 },
		{ "1515 bytes without the CRC", 1519, 0 },
		{ "length 0xffff", 0xffff, 0 },
		{ "error flag bit 17", 64, 1u << 17 },
		{ "error flag bit 21", 64, 1u << 21 },
	};
	uint32_t dropped = bp()->rx_dropped;
	expect_each_dropped(cases, [&](const hostile& c) { return model->write_back(c.length, c.status); },
		[&](const hostile&) { EXPECT_EQ(bp()->rx_dropped, ++dropped); });
	// A receive index the chip cannot have reached (past its buffers).
	uint16_t index = model->rx_cons;
	// Twenty buffers are posted, so index + 21 is one further than the chip can have got. index -
	// 1 lies behind the driver, which as a 16-bit distance is 65535 ahead.
	const uint16_t bad[] = { static_cast<uint16_t>(index + 21), static_cast<uint16_t>(index - 1), 0x8000 };
	for (uint16_t b : bad) {
		uint32_t before = bp()->rx_bad_index;
		model->report_rx_index(b);
		nimb::net_device_poll(netdev);
		EXPECT_TRUE(take_received().empty());
		EXPECT_EQ(bp()->rx_bad_index, before + 1) << b;
	}
	// With the true index back, a normal frame must arrive. That shows the refused values did not
	// move the driver's own place in the ring.
	model->report_rx_index(index);
	bytes in = to_us(200, 3);
	ASSERT_TRUE(model->receive(in));
	nimb::net_device_poll(netdev);
	auto got = take_received();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], in);
}

TEST_F(bnx2_bench, transmit_waits_for_all_but_one_frame_and_a_time_out_brings_the_adapter_back) {
	ASSERT_EQ(probe_plain(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// Frames are now taken but never reported as sent. The first send finds nothing outstanding
	// and the second finds one, so neither waits; the third finds two and waits the full five
	// seconds.
	model->hold_tx = true;
	uint64_t start = nimb::timer_ticks();
	ASSERT_EQ(send(from_us(100, 1)), 0);
	ASSERT_EQ(send(from_us(100, 1)), 0);
	EXPECT_EQ(nimb::timer_ticks(), start) << "one outstanding: sent at once";
	output().clear();
	unsigned int resets = model->core_resets;
	const int timed_out = driver_error(nimb::POSIX_ETIMEDOUT, nimb::FILENO_bnx2_link);
	// The send itself still returns 0. The failure shows in the transmit statistics, and the
	// recovery runs inside this same call.
	ASSERT_EQ(send(from_us(100, 2)), 0);
	EXPECT_EQ(hw_test::error_count(netdev->tx_stats, timed_out), 1u) << "the frame completes with the time-out";
	EXPECT_TRUE(said("transmit timed out\n"));
	EXPECT_GE(nimb::timer_ticks() - start, 5u * nimb::TICKS_PER_SEC - 8);
	EXPECT_EQ(bp()->tx_timeouts, 1u);
	// The chip was reset, set up, loaded and its rings laid again.
	EXPECT_GT(model->core_resets, resets);
	EXPECT_TRUE(model->running());
	EXPECT_FALSE(bp()->failed);
	model->hold_tx = false;
	model->sent.clear();
	bytes out = from_us(300, 3);
	ASSERT_EQ(send(out), 0);
	ASSERT_EQ(model->sent.size(), 1u);
	EXPECT_EQ(model->sent[0], out);
	bytes in = to_us(300, 4);
	ASSERT_TRUE(model->receive(in));
	nimb::net_device_poll(netdev);
	EXPECT_EQ(take_received().size(), 1u);
}

TEST_F(bnx2_bench, a_time_out_whose_recovery_fails_leaves_the_device_failed_cleanly) {
	ASSERT_EQ(probe_plain(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	model->hold_tx = true;
	ASSERT_EQ(send(from_us(100, 1)), 0);
	ASSERT_EQ(send(from_us(100, 1)), 0);
	// Wiped after the probe, so that only the recovery meets it: the board set-up it repeats finds
	// no signature and refuses.
	model->set_shmem(0x20, 0);	// the bootcode has gone
	output().clear();
	const int timed_out = driver_error(nimb::POSIX_ETIMEDOUT, nimb::FILENO_bnx2_link);
	const int failed = driver_error(nimb::POSIX_EIO, nimb::FILENO_bnx2_link);
	ASSERT_EQ(send(from_us(100, 2)), 0);
	EXPECT_EQ(hw_test::error_count(netdev->tx_stats, timed_out), 1u);
	EXPECT_TRUE(said("Firmware not running, aborting.\n"));
	EXPECT_TRUE(bp()->failed);
	// Once the device has failed, a frame completes with EIO instead of the time-out error, which
	// tells later frames from the one that met the hang.
	ASSERT_EQ(send(from_us(100, 3)), 0);
	EXPECT_EQ(hw_test::error_count(netdev->tx_stats, failed), 1u);
	nimb::net_device_poll(netdev);
	EXPECT_TRUE(take_received().empty());
}

} // namespace
