// The PCI EtherLink III on the port model: its id table (and the 3c90x
// driver keeping the ids both list), the connector table and the connector
// choice from the internal configuration, full-size frames, and disable.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "drivers/bus/pci.h"
#include "drivers/legacy/el3/el3_model.h"
#include "drivers/legacy/el3/el3_pci.h"
#include "drivers/legacy/isa_bench.h"
#include "harness/hw_fixture.h"
#include "net/netdevice.h"
#include "platform/host/host_pci.h"

namespace {

using hw_test::bytes;
using hw_test::el3_card;
using hw_test::printed;

const uint8_t OEM_MAC[6] = { 0x00, 0x60, 0x97, 0x12, 0x34, 0x56 };
// The model card is mapped here and BAR 0 is set to the same value, so the ports the driver takes
// from the BAR are the ones the model answers.
constexpr uint16_t IO_BASE = 0xe000;

// The table index is the connector number held in bits 20-22 of the internal configuration, so the
// order of the rows matters as much as their contents. The bit is the one looked for in the media
// options: 0x18 is 0x08 and 0x10, utp and bnc.
TEST(el3_pci_tables, connector_table_names_and_media_bits) {
	const struct {
		const char* name;
		uint8_t bit;
	} documented[8] = { { "utp", 0x08 }, { "aui", 0x20 }, { "???", 0 }, { "bnc", 0x10 }, { "tx", 0x02 },
		{ "fx", 0x04 }, { "mii", 0x40 }, { "???", 0 } };
	for (unsigned int i = 0; i < 8; i++) {
		EXPECT_STREQ(nimb::etherlink3_connector[i].name, documented[i].name) << i;
		EXPECT_EQ(nimb::etherlink3_connector[i].available, documented[i].bit) << i;
	}
}

// Finds the driver by the name of its first id, so "3c590" has to stay at the head of that table.
// Gives null when no driver matches.
const nimb::pci_driver* el3_pci_driver() {
	for_each_table_entry(d, nimb::pci_drivers) {
		// The count and the name are tested first: an empty table has no ids[0], and a std::string
		// cannot be built from a null name.
		if (d->id_count && d->ids[0].name && std::string(d->ids[0].name) == "3c590")
			return d;
	}
	return nullptr;
}

class el3_pci_bench : public hw_test::hw_fixture {
protected:
	void TearDown() override {
		// The driver goes first because its remove still writes to the card's registers; checking
		// the faults afterwards covers the shutdown commands too.
		remove();
		if (card)
			EXPECT_EQ(card->faults, std::vector<std::string>{});
		card.reset();
		hw_fixture::TearDown();
	}
	void remove() {
		// netdev is set only by a successful probe and cleared here, so a second call, as from
		// TearDown after a test's own remove, does nothing.
		if (netdev) {
			hw_test::take_received(netdev);
			if (nimb::netdev_is_open(netdev))
				nimb::net_device_close(netdev);
			pci.driver->remove(&pci);
			netdev = nullptr;
		}
	}
	// The adapter `device` at IO_BASE, probed by the driver.
	int probe(uint16_t device, uint16_t media_options, uint32_t internal_config) {
		card = std::make_unique<el3_card>(OEM_MAC, 0x9150);
		for (unsigned int i = 0; i < 3; i++) {
			// Words 10 to 12 hold the address high byte first: 0x0060, 0x9712, 0x3456. Words 0 to
			// 2 are spoiled with 0xdead, so a driver taking the address from there would fail the
			// address test.
			card->eeprom[10 + i] = static_cast<uint16_t>((OEM_MAC[2 * i] << 8) | OEM_MAC[2 * i + 1]);
			card->eeprom[i] = 0xdead;
		}
		card->media_options = media_options;
		card->internal_config = internal_config;
		card->map_at(IO_BASE);
		nimb::host_pci_function* fn = nimb::host_pci_add(nimb::PCI_BUSDEVFN(0, 0, 11, 0), 0x10b7, device, 0x020000, 0);
		nimb::host_pci_set_bar(fn, 0, IO_BASE | nimb::PCI_BASE_ADDRESS_SPACE_IO, 0x20);
		pci = nimb::pci_device{};
		pci.busdevfn = nimb::PCI_BUSDEVFN(0, 0, 11, 0);
		EXPECT_EQ(nimb::pci_device_load(&pci), 0);
		// The unit binary's own class-wide test driver would match first.
		pci.driver = el3_pci_driver();
		int rc = pci.driver->probe(&pci);
		if (rc == 0)
			netdev = static_cast<nimb::net_device*>(nimb::pci_get_drvdata(&pci));
		return rc;
	}

	std::unique_ptr<el3_card> card;
	nimb::pci_device pci{};
	nimb::net_device* netdev = nullptr;
};

TEST_F(el3_pci_bench, ids_shared_with_the_3c90x_stay_with_it) {
	// 0x9000 is listed by both; the bus-mastering driver keeps it.
	nimb::host_pci_function* fn = nimb::host_pci_add(nimb::PCI_BUSDEVFN(0, 0, 12, 0), 0x10b7, 0x9000, 0x020000, 0);
	(void)fn;
	nimb::pci_device other{};
	other.busdevfn = nimb::PCI_BUSDEVFN(0, 0, 12, 0);
	ASSERT_EQ(nimb::pci_device_load(&other), 0);
	ASSERT_EQ(nimb::pci_driver_match(&other), 0);
	// The name tells which driver matched: the EtherLink III table below lists the same 0x9000 as
	// "3c900-tpo".
	EXPECT_STREQ(other.id->name, "3c905-tpo");

	ASSERT_NE(el3_pci_driver(), nullptr);
	hw_test::expect_pci_ids(el3_pci_driver()->probe,
		{ { 0x10b7, 0x5900, "3c590", 0 }, { 0x10b7, 0x5950, "3c595", 0 }, { 0x10b7, 0x5951, "3c595-1", 0 },
			{ 0x10b7, 0x5952, "3c595-2", 0 }, { 0x10b7, 0x9000, "3c900-tpo", 0 },
			{ 0x10b7, 0x9001, "3c900-t4", 0 }, { 0x10b7, 0x9004, "3c900b-tpo", 0 },
			{ 0x10b7, 0x9005, "3c900b-combo", 0 }, { 0x10b7, 0x9006, "3c900b-tpb2", 0 },
			{ 0x10b7, 0x900a, "3c900b-fl", 0 }, { 0x10b7, 0x9800, "3c980-cyclone-1", 0 },
			{ 0x10b7, 0x9805, "3c9805-1", 0 }, { 0x10b7, 0x7646, "3csoho100-tx-1", 0 },
			{ 0x10b7, 0x4500, "3c450-1", 0 } });
}

TEST_F(el3_pci_bench, connector_is_chosen_from_the_internal_configuration) {
	// Row 1: media 0x18 offers utp and bnc, and connector 3 (bnc) is among them, so it is kept as
	// the default. Row 2: connector 1 (aui) is not in 0x08, so utp is forced and the field goes
	// from 1 to 0. Row 3: 0x0a offers utp and tx, connector 4 (tx) is kept, bit 24 is cleared and
	// the low 0x5 must survive. Row 4: with no media at all, utp is still forced.
	struct row {
		uint16_t media_options;
		uint32_t internal_config;
		const char* shown;
		uint32_t connector;
		uint16_t media_status;
		bool coax;
	} rows[] = {
		{ 0x18, 3u << 20, "utp/bnc[*bnc*]selected bnc. (default)\n", 3, 0, true },
		{ 0x08, 1u << 20, "utp[*aui*]warning: strange connector type in EEPROM.\nselected utp. (forced)\n", 0, 0xc0, false },
		{ 0x0a, (4u << 20) | (1u << 24) | 0x5,
			"utp/tx[*tx*]: disable 'auto select' with DOS util!selected tx. (default)\n", 4, 0x80, false },
		{ 0x00, 0, "no connectors!warning: strange connector type in EEPROM.\nselected utp. (forced)\n", 0, 0xc0, false },
	};
	for (const row& r : rows) {
		// Without this, text printed for an earlier row could satisfy the search for this one.
		core_test::capture().output.clear();
		ASSERT_EQ(probe(0x5950, r.media_options, r.internal_config), 0);
		EXPECT_NE(printed().find(r.shown), std::string::npos) << r.shown;
		EXPECT_EQ((card->internal_config >> 20) & 7, r.connector) << r.shown;
		EXPECT_EQ(card->internal_config & (1u << 24), 0u) << "automatic selection off";
		EXPECT_EQ(card->internal_config & 0xfffff, r.internal_config & 0xfffff) << "other bits kept";
		EXPECT_EQ(card->media_status, r.media_status) << r.shown;
		EXPECT_EQ(card->coax_started, r.coax) << r.shown;
		// Each row builds a new card, so the count starts at 0 and shows exactly one reset per
		// probe.
		EXPECT_EQ(card->global_resets, 1u);
		remove();
		EXPECT_EQ(card->faults, std::vector<std::string>{});
		card.reset();
	}
}

TEST_F(el3_pci_bench, oem_address_and_full_size_frames) {
	ASSERT_EQ(probe(0x5950, 0x08, 0), 0);
	ASSERT_NE(netdev, nullptr);
	EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6), bytes(OEM_MAC, OEM_MAC + 6));
	EXPECT_EQ(bytes(card->station, card->station + 6), bytes(OEM_MAC, OEM_MAC + 6));
	EXPECT_EQ(card->rx_filter, 7);
	EXPECT_EQ(card->status_mask, 0x1e);
	EXPECT_EQ(card->intr_mask, 0x1e);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// 60 bytes fill whole doublewords in the FIFO, while 1514 needs 2 bytes of pad, so both cases
	// of the transmit padding are run.
	hw_test::exchange_frames(netdev, *card, OEM_MAC, { 60, 1514 });
	// An idle poll acknowledges the whole status word (latch and bit 6
	// included).
	card->status_bits = 0x41;
	// Drops the words recorded during probe, open and traffic, leaving just those of the one poll.
	card->commands.clear();
	nimb::net_device_poll(netdev);
	// The acknowledge command is 0x6800 with the status bits to clear in its low part: 0x6800 |
	// 0x41 gives 0x6841, then 0x6801 for the latch alone. The ISA test expects bit 6 left out.
	EXPECT_EQ(card->commands, (std::vector<uint16_t>{ 0x6841, 0x6801 }));
	card->status_bits = 0;
	remove();
	// The card object outlives the driver's remove, so its last register values can be read here;
	// utp had set media status to 0xc0.
	EXPECT_EQ(card->media_status, 0) << "disable leaves link beat off";
	EXPECT_FALSE(card->coax_started);
}

} // namespace
