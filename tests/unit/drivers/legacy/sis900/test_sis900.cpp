// The SiS 900 / 7016 driver against the register-level chip: bring-up and
// frames both ways across ring laps, the id table, the station address by
// revision, the PHY table, the transmit and receive configuration by link
// mode, hostile receive write-backs, a transmit never given back, rings
// kept while the chip does not stop, memory the chip cannot reach, and a
// probe without a cable.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "core/errno.h"
#include "core/timer.h"
#include "drivers/legacy/sis900/sis900.h"
#include "drivers/legacy/sis900/sis900_model.h"
#include "drivers/legacy/legacy_pci_bench.h"
#include "harness/hw_fixture.h"
#include "harness/low_dma.h"
#include "net/netdevice.h"

namespace {

using hw_test::bytes;
using hw_test::sis900_model;

// Must name the slot in which the model's constructor registers its PCI function, since the probe
// is pointed here.
constexpr uint32_t BUSDEVFN = nimb::PCI_BUSDEVFN(0, 0, 7, 0);

// Registers as the chip documents them.
constexpr uint16_t CR = 0x00, CFG = 0x04, IMR = 0x14, IER = 0x18, TXCFG = 0x24, RXCFG = 0x34, RFCR = 0x48;

// Each test builds a chip, lets a setup callback alter it and then probes the driver against it.
// Tests that loop over cases must call remove() and release_model() in that order at the end of a
// successful pass, so that the next pass starts with neither an adapter nor a chip.
class sis900_bench : public hw_test::legacy_bench<sis900_model> {
protected:
	// The driver is removed while the model still exists, because removal writes chip registers;
	// the chip is released after that.
	void TearDown() override {
		remove_adapter(nimb::sis900_pci_remove);
		release_model("the chip");
		hw_fixture::TearDown();
	}
	// Makes the chip (`setup` adds to it) and probes it.
	template <typename Setup>
	int probe(uint16_t device, uint8_t revision, Setup setup, bool edb = false, bool low = true) {
		use_dma(low);
		model = std::make_unique<sis900_model>(device, revision, edb);
		// Setup has to run before the probe, which reads the PHY identifiers, the EEPROM and the
		// link mode. It runs after the constructor, so it can override what that laid out.
		setup(*model);
		return probe_pci(BUSDEVFN, nimb::sis900_pci_probe, true);
	}
	// The internal PHY at address 1, in the mode register's `mode`.
	int probe_plain(uint16_t device = 0x0900, uint16_t mode = 0x01c0, bool edb = false) {
		// add_phy() fills register 0x12 itself, so `mode` is stored after it returns and replaces
		// the whole word, link bit included.
		return probe(
			device, 0x02, [mode](sis900_model& m) { m.add_phy(1, 0x001d, 0x8000)->regs[0x12] = mode; }, edb);
	}
	void remove() { remove_adapter(nimb::sis900_pci_remove); }
	// The driver keeps its state in one static object, so this pointer is the same for every
	// adapter and its contents are those of the latest probe.
	nimb::sis900_state* sp() { return &nimb::sis900_static; }
};

TEST_F(sis900_bench, the_id_table_lists_both_chips) {
	hw_test::expect_pci_ids(nimb::sis900_pci_probe, {
		{ 0x1039, 0x0900, "sis900", 0 },
		{ 0x1039, 0x7016, "sis7016", 0 },
	});
}

TEST_F(sis900_bench, probe_sets_up_the_chip_and_frames_travel_both_ways_across_ring_laps) {
	for (uint16_t device : { uint16_t{0x0900}, uint16_t{0x7016} }) {
		SCOPED_TRACE(device);
		ASSERT_EQ(probe_plain(device), 0);
		EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6), bytes(model->mac, model->mac + 6));
		EXPECT_EQ(model->reg(CFG), 8u);
		// The value is the filter enable with all broadcast and all multicast: 0x80000000 +
		// 0x40000000 + 0x20000000. The hash words start at filter word 4, so eight of them end at
		// 11 and word 12 keeps its initial 0.
		EXPECT_EQ(model->reg(RFCR), 0xe0000000u);
		for (unsigned int n = 0; n < 8; n++)
			EXPECT_EQ(model->filter[4 + n], 0xffff) << n;
		EXPECT_EQ(model->filter[12], 0) << "eight hash words on this revision";
		EXPECT_TRUE(model->rx_running);
		EXPECT_EQ(pci.dev.desc.irq, 0u);

		ASSERT_EQ(nimb::net_device_open(netdev), 0);
		for (unsigned int i = 0; i < 11; i++) {
			// The sizes run 20, 117, 214, 1514, 408 and so on up to 990. Only the first is below
			// the 60-byte minimum, so it alone is expected back padded with zeros.
			bytes out = to_us(i == 3 ? 1514 : 20 + i * 97, static_cast<uint8_t>(i));
			// Bytes 6 to 11 are the source address. With the adapter's own address there, the
			// whole-frame comparison holds whether the driver sends the bytes as given or fills
			// them in.
			std::memcpy(&out[6], netdev->hw_addr, 6);
			ASSERT_EQ(send(out), 0);
			if (out.size() < 60)
				out.resize(60, 0);
			ASSERT_EQ(model->sent.size(), i + 1);
			EXPECT_EQ(model->sent.back(), out) << i;
			bytes in = to_us(i == 5 ? 1514 : 60 + i * 131, static_cast<uint8_t>(i + 100));
			// receive() also returns true for a frame that the filter drops, so this shows only
			// that the descriptor was free. The single frame polled below is what proves that the
			// station address in the filter matches.
			ASSERT_TRUE(model->receive(in)) << "descriptor " << i << " given back";
			nimb::net_device_poll(netdev);
			auto got = take_received();
			ASSERT_EQ(got.size(), 1u);
			EXPECT_EQ(got[0], in) << "the CRC is not handed on";
		}
		EXPECT_EQ(sp()->tx_timeouts, 0u);
		// The streamed front() is evaluated only when the expectation fails, which is when the
		// list has an element.
		EXPECT_TRUE(model->violations.empty()) << model->violations.front();
		remove();
		// These checks read the model after the driver has gone, so the chip is released only at
		// the end of the pass.
		EXPECT_FALSE(model->rx_running);
		EXPECT_EQ(model->reg(IMR), 0u);
		EXPECT_EQ(model->reg(IER), 0u);
		EXPECT_EQ(dma_state.mapped, 0u) << "rings given back once the chip stopped";
		release_model("the chip");
	}
}

TEST_F(sis900_bench, the_interrupt_mask_follows_the_irq_operation) {
	ASSERT_EQ(probe_plain(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	nimb::net_device_irq_enable(netdev, 1);
	EXPECT_EQ(model->reg(IMR), 0x10725u);
	nimb::net_device_irq_enable(netdev, 0);
	EXPECT_EQ(model->reg(IMR), 0u);
}

// One revision and EEPROM state with the expected outcome. `from_filter` matters only when `found`
// is true, and a null `message` leaves the output unchecked.
struct address_case {
	const char* name;
	uint8_t revision;
	uint16_t signature;
	bool grant;
	bool found;
	// Where the address comes from: the filter (reloaded) or the EEPROM.
	bool from_filter;
	const char* message;
};

TEST_F(sis900_bench, the_station_address_is_read_where_the_revision_keeps_it) {
	const uint8_t reloaded[6] = { 0x00, 0x0d, 0x61, 0x11, 0x22, 0x33 };
	const address_case cases[] = {
		{ "revision 0x81: none", 0x81, 0x0900, true, false, false, "Error MAC address not found" },
		{ "revision 0x82: the filter after a reload", 0x82, 0x0900, true, true, true, nullptr },
		{ "revision 0x90: the filter after a reload", 0x90, 0x0900, true, true, true, nullptr },
		{ "revision 0x91: the EEPROM once granted", 0x91, 0x0900, true, true, false, "Alternate function" },
		{ "revision 0x91 never granted", 0x91, 0x0900, false, false, false, "Error MAC address not found" },
		{ "revision 0x02: the EEPROM", 0x02, 0x0900, true, true, false, nullptr },
		{ "an EEPROM signature of 0", 0x02, 0x0000, true, false, false, "Error EERPOM read 0" },
		{ "an EEPROM signature of 0xffff", 0x02, 0xffff, true, false, false, "Error EERPOM read FFFF" },
	};
	for (const address_case& c : cases) {
		SCOPED_TRACE(c.name);
		output().clear();
		// The constructor has already copied the default `mac` into the EEPROM, so replacing `mac`
		// here changes only what a reload delivers. The address the driver ends up with then tells
		// which source it read.
		int rc = probe(0x0900, c.revision, [&](sis900_model& m) {
			m.add_phy(1, 0x001d, 0x8000);
			m.eeprom.memory[0] = c.signature;
			m.never_grant = !c.grant;
			// The chip's own copy (what a reload gives) differs from the
			// EEPROM's.
			std::memcpy(m.mac, reloaded, 6);
		});
		// The message is checked before the result because it may accompany success too: revision
		// 0x91 prints "Alternate function" and still finds its address.
		if (c.message)
			EXPECT_NE(output().find(c.message), std::string::npos) << output();
		if (!c.found) {
			EXPECT_EQ(rc, hw_test::legacy_enodev());
		} else {
			ASSERT_EQ(rc, 0);
			bytes want = c.from_filter ? bytes(reloaded, reloaded + 6) : bytes{ 0x00, 0x07, 0x95, 0x9a, 0x0b, 0x1c };
			EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6), want);
			EXPECT_EQ(model->reloads, c.from_filter ? 1u : 0u);
			// The trace must hold both the EEPROM request (0x400) and the done write (0x200) to
			// the access register, so taking the grant without giving it back would fail.
			if (c.revision == 0x91)
				EXPECT_TRUE(model->regs.trace_has({ { 0x08, 4, true, 0x400 }, { 0x08, 4, true, 0x200 } }));
			// The hash words: sixteen on revision 0x90, eight otherwise;
			// the configuration 0x408 above revision 0x8f.
			EXPECT_EQ(model->filter[4 + 15], c.revision == 0x90 ? 0xffff : 0);
			// The two revision rules differ: 0x90 and 0x91 both get 0x408, but of these only 0x90
			// fills sixteen hash words.
			EXPECT_EQ(model->reg(CFG), c.revision > 0x8f ? 0x408u : 8u);
			remove();
		}
		EXPECT_EQ(dma_state.mapped, 0u);
		release_model("the chip");
	}
}

TEST_F(sis900_bench, revision_0x84_sets_the_access_mode) {
	ASSERT_EQ(probe(0x0900, 0x84, [](sis900_model& m) { m.add_phy(1, 0x001d, 0x8000); }), 0);
	// The model keeps the access bit from the latest command write alone, so the driver's last
	// command must still have carried it.
	EXPECT_EQ(model->reg(CR) & 0x200u, 0x200u);
}

struct phy_case {
	uint16_t id2, id3;
	const char* name;
};

// For example 0xbc71 matches as 0xbc70 and 0x6b9f as 0x6b90. The nibble above must still differ,
// as it is all that separates 0x6b70 from 0x6b90 when register 2 is 0 for both.
TEST_F(sis900_bench, each_known_phy_is_found_by_its_identifier_words) {
	// Register 3 matched without its revision nibble.
	const phy_case cases[] = {
		{ 0x001d, 0x8005, "SiS 900 Internal MII PHY" },
		{ 0x0016, 0xf830, "SiS 7014 Physical Layer Solution" },
		{ 0x0143, 0xbc71, "SiS 900 on Foxconn 661 7MI" },
		{ 0x0000, 0x6b70, "AMD 79C901 10BASE-T PHY" },
		{ 0x0000, 0x6b9f, "AMD 79C901 HomePNA PHY" },
		{ 0x0015, 0xf440, "ICS 1893 Integrated PHYceiver" },
		{ 0x0000, 0x8201, "RTL 8201 10/100Mbps Phyceiver" },
		{ 0x0101, 0x8f20, "VIA 6103 10/100Mbps Phyceiver" },
	};
	for (const phy_case& c : cases) {
		SCOPED_TRACE(c.name);
		output().clear();
		// The PHY sits at address 9, so the state and the message below can hold 9 only if the
		// driver found it by looking.
		ASSERT_EQ(probe(0x0900, 0x02, [&](sis900_model& m) { m.add_phy(9, c.id2, c.id3); }), 0);
		ASSERT_NE(sp()->phy, nullptr);
		EXPECT_STREQ(sp()->phy->name, c.name);
		EXPECT_EQ(sp()->phy_address, 9u);
		EXPECT_NE(output().find(std::string("sis900_probe: ") + c.name + " transceiver found at address 9."),
			std::string::npos);
		EXPECT_NE(output().find(std::string("sis900_probe: Using ") + c.name + " as default"), std::string::npos);
		remove();
		release_model("the chip");
	}
}

// Both pairs of identifier words are among the known PHYs above, so either chip would be accepted
// on its own.
TEST_F(sis900_bench, of_two_known_phys_the_one_at_the_higher_address_is_used) {
	ASSERT_EQ(probe(0x0900, 0x02,
			  [](sis900_model& m) {
				  m.add_phy(3, 0x0015, 0xf440);
				  m.add_phy(12, 0x001d, 0x8000);
			  }),
		0);
	EXPECT_EQ(sp()->phy_address, 12u);
	EXPECT_STREQ(sp()->phy->name, "SiS 900 Internal MII PHY");
}

// A PHY does answer at address 4, but its identifier words match no known entry, so the refusal
// comes from the lookup and not from an empty bus. Nothing may stay mapped after it.
TEST_F(sis900_bench, without_a_known_phy_the_chip_is_refused) {
	output().clear();
	EXPECT_EQ(probe(0x0900, 0x02, [](sis900_model& m) { m.add_phy(4, 0x0141, 0x0c20); }), hw_test::legacy_enodev());
	EXPECT_NE(output().find("sis900_probe: No MII transceivers found!"), std::string::npos);
	EXPECT_EQ(dma_state.mapped, 0u);
}

struct mode_case {
	const char* name;
	uint16_t mode;	// the internal PHY's mode register (0x12)
	bool edb;
	uint32_t txcfg, rxcfg;
	const char* message;
};

// The rows differ by fixed parts. Full duplex adds 0xc0000000 to the transmit word and 0x10000000
// to the receive word; the bus master bit adds 0x00500000 to both. At 100 the low bits go from
// 0x10 to 0x30 for transmit and from 0x30 to 0x20 for receive. With the link off, the 10 half
// values are used.
TEST_F(sis900_bench, the_transmit_and_receive_configuration_follow_the_link_mode) {
	const mode_case cases[] = {
		{ "10 half", 0x0000, false, 0x10001010, 0x00000030, "Media Link On 10mbps half-duplex" },
		{ "10 half, bus master", 0x0000, true, 0x10501010, 0x00500030, "Media Link On 10mbps half-duplex" },
		{ "100 half", 0x0080, false, 0x10001030, 0x00000020, "Media Link On 100mbps half-duplex" },
		{ "10 full", 0x0040, false, 0xd0001010, 0x10000030, "Media Link On 10mbps full-duplex" },
		{ "100 full", 0x01c0, false, 0xd0001030, 0x10000020, "Media Link On 100mbps full-duplex" },
		{ "100 full, bus master", 0x01c0, true, 0xd0501030, 0x10500020, "Media Link On 100mbps full-duplex" },
		{ "link off", 0x4000, false, 0x10001010, 0x00000030, "sis900_read_mode: Media Link Off" },
	};
	for (const mode_case& c : cases) {
		SCOPED_TRACE(c.name);
		output().clear();
		ASSERT_EQ(probe_plain(0x0900, c.mode, c.edb), 0);
		EXPECT_EQ(model->reg(TXCFG), c.txcfg);
		EXPECT_EQ(model->reg(RXCFG), c.rxcfg);
		EXPECT_NE(output().find(c.message), std::string::npos) << output();
		remove();
		release_model("the chip");
	}
}

// `value` goes into register `reg` of the PHY before the probe; `duplex` is 1 for half and 2 for
// full.
struct other_mode_case {
	const char* name;
	uint16_t id2, id3;
	unsigned int reg;
	uint16_t value;
	int speed, duplex;
};

TEST_F(sis900_bench, the_other_phys_report_their_mode_from_their_own_registers) {
	const other_mode_case cases[] = {
		{ "AMD 79C901, 100 full", 0x0000, 0x6b70, 0x18, 0x000d, 100, 2 },
		{ "AMD 79C901, 10 half", 0x0000, 0x6b70, 0x18, 0x0008, 10, 1 },
		{ "ICS 1893, 100 full", 0x0015, 0xf440, 0x11, 0xc001, 100, 2 },
		{ "ICS 1893, 10 half", 0x0015, 0xf440, 0x11, 0x0001, 10, 1 },
		{ "RTL 8201, 100 half", 0x0000, 0x8200, 1, 0x2004, 100, 1 },
		{ "RTL 8201, 10 full", 0x0000, 0x8200, 1, 0x1004, 10, 2 },
		{ "VIA 6103, 100 full", 0x0101, 0x8f20, 1, 0x4004, 100, 2 },
		{ "VIA 6103, 10 half", 0x0101, 0x8f20, 1, 0x0804, 10, 1 },
	};
	for (const other_mode_case& c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_EQ(probe(0x0900, 0x02,
				  [&](sis900_model& m) {
					  auto* phy = m.add_phy(1, c.id2, c.id3);
					  // Stored after add_phy(), whose defaults it replaces. In register 1, the
					  // standard MII status word, bit 14 is 100 full, 13 is 100 half, 12 is 10
					  // full and 11 is 10 half; the 4 in each value keeps the link bit set.
					  phy->regs[c.reg] = c.value;
					  if (c.reg == 0x18)
						  phy->regs[1] = 0x0008;	// autonegotiation able
				  }),
			0);
		EXPECT_EQ(sp()->speed, c.speed);
		EXPECT_EQ(sp()->duplex, c.duplex);
		remove();
		release_model("the chip");
	}
}

struct hostile_rx {
	const char* name;
	uint32_t status;
	bool error;
};

// Every status has the top bit set, so the driver sees a completed descriptor. Lengths include the
// 4-byte CRC: 17 is one short of a 14-byte header plus CRC, 1537 is one over the buffer, and 1519
// leaves 1515, one over the largest frame. The first row has a valid length, so its error bit
// alone must cause the drop.
TEST_F(sis900_bench, hostile_receive_write_backs_are_dropped_counted_and_given_back) {
	const hostile_rx cases[] = {
		{ "error bits", 0x80000000u | 0x00040000u | 100, true },
		{ "length 0: would underflow", 0x80000000u, false },
		{ "length 3: would underflow", 0x80000000u | 3, false },
		{ "shorter than a header and CRC", 0x80000000u | 17, false },
		{ "largest length field", 0x80000000u | 0xfff, false },
		{ "longer than the buffer", 0x80000000u | 1537, false },
		{ "a frame of 1515 bytes", 0x80000000u | 1519, false },
	};
	ASSERT_EQ(probe_plain(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	expect_hostile_rx_counted(cases, [&] { return sp(); }, 4);
}

TEST_F(sis900_bench, a_transmit_never_given_back_returns_after_its_bound_with_the_transmitter_stopped) {
	ASSERT_EQ(probe_plain(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	model->hold_tx = true;
	output().clear();
	uint64_t start = nimb::timer_ticks();
	// The send reports success even though the frame is lost; the failure shows in the counter and
	// in the message. The status printed there is the untouched descriptor: the own bit plus
	// length 100 (0x64).
	ASSERT_EQ(send(to_us(100, 1)), 0);
	uint64_t waited = nimb::timer_ticks() - start;
	// 4096 ticks.
	EXPECT_GE(waited, 4000u * nimb::TICKS_PER_SEC / 1000 - 2);
	EXPECT_LE(waited, 4096u + 16);
	EXPECT_EQ(sp()->tx_timeouts, 1u);
	EXPECT_NE(output().find("sis900_transmit: TX Timeout! Tx status 80000064."), std::string::npos) << output();
	// While `hold_tx` is set, the model clears this flag only on a transmit disable or a reset, so
	// the driver must have issued one of them.
	EXPECT_FALSE(model->tx_busy);
	EXPECT_TRUE(model->sent.empty());

	model->hold_tx = false;
	bytes next = to_us(200, 2);
	std::memcpy(&next[6], netdev->hw_addr, 6);
	ASSERT_EQ(send(next), 0);
	// Exactly one frame shows that the abandoned one was not sent late when the transmitter was
	// enabled again.
	ASSERT_EQ(model->sent.size(), 1u);
	EXPECT_EQ(model->sent[0], next);
}

TEST_F(sis900_bench, rings_stay_while_the_chip_does_not_stop_and_no_adapter_is_taken_on_until_it_does) {
	ASSERT_EQ(probe_plain(), 0);
	// Set after the probe, since bring-up resets the chip too. From here resets are counted but
	// neither stop the units nor raise the done bits, until the callback below clears the flag.
	model->reset_sticks = true;
	expect_rings_kept_until_stopped(BUSDEVFN, nimb::sis900_pci_probe, nimb::sis900_pci_remove, [this] { model->reset_sticks = false; });
}

TEST_F(sis900_bench, memory_the_chip_cannot_reach_fails_the_probe_cleanly) {
	// The last argument turns low memory off; the chip and its PHY are otherwise the same as in a
	// probe that succeeds.
	EXPECT_EQ(probe(0x0900, 0x02, [](sis900_model& m) { m.add_phy(1, 0x001d, 0x8000); }, false, false),
		hw_test::legacy_enodev());
	EXPECT_EQ(dma_state.mapped, 0u);
	EXPECT_FALSE(model->rx_running);
}

TEST_F(sis900_bench, without_a_cable_the_probe_ends_at_once_and_the_device_is_reported_linked) {
	uint64_t start = nimb::timer_ticks();
	ASSERT_EQ(probe(0x0900, 0x02, [](sis900_model& m) {
		m.add_phy(1, 0x001d, 0x8000);
		m.set_link(false);
	}), 0);
	// A few ticks at most, so the probe cannot be waiting for a link to come up. The mode register
	// then reads 0x41c0, whose bit 14 gives the link-off message, while the network device still
	// counts as linked.
	EXPECT_LE(nimb::timer_ticks() - start, 16u);
	EXPECT_NE(output().find("sis900_read_mode: Media Link Off"), std::string::npos);
	EXPECT_TRUE(nimb::netdev_link_ok(netdev));
}

} // namespace
