// EtherLink III on the port model: the ID-sequence generator and the
// connector choice as tables, the ID port (no card, one card, two cards in
// contention order), the EISA and Micro Channel ways in, frames up to full
// size both ways and in FIFO chunks, and the hostile table (oversized and
// endless receive lengths, a FIFO that never drains, a card that stops
// answering).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "core/errno.h"
#include "drivers/bus/eisa.h"
#include "drivers/bus/mca.h"
#include "drivers/legacy/el3/el3.h"
#include "drivers/legacy/el3/el3_model.h"
#include "drivers/legacy/el3/t509.h"
#include "drivers/legacy/isa_bench.h"
#include "harness/hw_fixture.h"
#include "net/netdevice.h"

namespace {

using hw_test::bytes;
using hw_test::el3_card;
using hw_test::printed;

const uint8_t MAC_A[6] = { 0x00, 0x60, 0x8c, 0x00, 0x00, 0x01 };
const uint8_t MAC_B[6] = { 0x00, 0x60, 0x8c, 0x80, 0x00, 0x02 };


TEST(el3_tables, id_sequence_follows_the_shift_rule) {
	// 0xff first; each next byte shifted left, XORed with 0xcf when the
	// top bit was set.
	const uint8_t expected[] = { 0xff, 0x31, 0x62, 0xc4, 0x47, 0x8e, 0xd3, 0x69, 0xd2, 0x6b };
	uint8_t v = 0xff;
	for (size_t i = 0; i < sizeof(expected); i++) {
		EXPECT_EQ(v, expected[i]) << i;
		v = nimb::t509_id_sequence_next(v);
	}
}

class el3_medium_table : public core_test::core_fixture {};

TEST_F(el3_medium_table, connector_needs_its_availability_bit) {
	struct row {
		uint16_t config_ctrl;
		unsigned int connector;
		int medium;
		const char* message;
	} rows[] = {
		{ 1u << 9, 0, 2, "10baseT\n" },
		{ (1u << 12) | (1u << 13), 0, -1, "10baseT not present\n" },
		{ 1u << 13, 1, 0, "10base5\n" },
		{ 1u << 9, 1, -1, "10base5 not present\n" },
		{ 1u << 12, 3, 1, "10base2\n" },
		{ 1u << 9, 3, -1, "10base2 not present\n" },
		{ 0x3200, 2, -1, "unknown connector\n" },
	};
	for (const row& r : rows) {
		output().clear();
		EXPECT_EQ(nimb::el3_choose_medium(r.config_ctrl, static_cast<uint16_t>(r.connector << 14)), r.medium)
			<< r.message;
		EXPECT_EQ(printed(), r.message);
	}
}

// A transmit of `size` bytes after the 14-byte header: the pad to a whole
// doubleword is FIFO filler.
TEST(el3_tables, fifo_pad_reaches_a_doubleword) {
	const uint32_t rows[][2] = { { 60, 0 }, { 61, 3 }, { 62, 2 }, { 63, 1 }, { 1513, 3 }, { 1514, 2 } };
	for (const auto& r : rows)
		EXPECT_EQ(nimb::el3_tx_pad(r[0]), r[1]) << r[0];
}

class el3_bench : public hw_test::hw_fixture {
protected:
	void SetUp() override {
		hw_fixture::SetUp();
		root.dev = nimb::device{};
		nimb::list_init(&root.dev.children);
	}
	void TearDown() override {
		remove_all();
		id_port.reset();
		quiet.reset();
		eisa_slot.reset();
		empty_slots.reset();
		mca.reset();
		for (auto& card : cards)
			EXPECT_EQ(card->faults, std::vector<std::string>{}) << "the card saw words it does not take";
		cards.clear();
		hw_fixture::TearDown();
	}
	el3_card* add_card(const uint8_t (&mac)[6], uint16_t base, uint16_t product = 0x9150, unsigned int connector = 0) {
		cards.push_back(std::make_unique<el3_card>(mac, product, connector));
		el3_card* card = cards.back().get();
		card->eeprom[8] = static_cast<uint16_t>(card->addr_config | ((base - 0x200) >> 4));
		return card;
	}
	void on_id_port() {
		std::vector<el3_card*> list;
		for (auto& card : cards)
			list.push_back(card.get());
		id_port = std::make_unique<hw_test::t509_id_port_model>(0x110, list);
	}
	int probe(int (*bus_probe)(nimb::root_device*), void (*bus_remove)(nimb::root_device*)) {
		remove = bus_remove;
		int rc = bus_probe(&root);
		netdev = nullptr;
		list_for_each_entry(dev, &root.dev.children, nimb::device, siblings) {
			for_each_netdev(each) {
				if (each->dev == dev)
					netdev = each;
			}
		}
		return rc;
	}
	std::vector<std::string> children() const {
		std::vector<std::string> names;
		list_for_each_entry(dev, &root.dev.children, nimb::device, siblings)
			names.push_back(dev->name);
		return names;
	}
	void remove_all() {
		if (netdev) {
			hw_test::take_received(netdev);
			if (nimb::netdev_is_open(netdev))
				nimb::net_device_close(netdev);
		}
		if (remove)
			remove(&root);
		remove = nullptr;
		netdev = nullptr;
	}
	void open() { ASSERT_EQ(nimb::net_device_open(netdev), 0); }
	void poll(unsigned int times = 1) {
		for (unsigned int i = 0; i < times; i++)
			nimb::net_device_poll(netdev);
	}

	// A frame from this device.
	bytes outgoing(size_t length, uint8_t seed) const {
		uint8_t mac[6];
		std::copy(netdev->hw_addr, netdev->hw_addr + 6, mac);
		return hw_test::frame_from(mac, length, seed);
	}
	// Frames both ways, full size included, on the card the net device
	// drives.
	void carries_traffic(el3_card* card) {
		ASSERT_NE(netdev, nullptr);
		open();
		uint8_t mac[6];
		std::copy(netdev->hw_addr, netdev->hw_addr + 6, mac);
		hw_test::exchange_frames(netdev, *card, mac, { 60, 61, 1513, 1514 });
	}

	nimb::root_device root{};
	void (*remove)(nimb::root_device*) = nullptr;
	nimb::net_device* netdev = nullptr;
	std::vector<std::unique_ptr<el3_card>> cards;
	std::unique_ptr<hw_test::t509_id_port_model> id_port;
	std::unique_ptr<hw_test::empty_id_ports> quiet;
	std::unique_ptr<hw_test::eisa_slot_model> eisa_slot;
	std::unique_ptr<hw_test::empty_eisa_slots> empty_slots;
	std::unique_ptr<hw_test::mca_pos_model> mca;
};

TEST_F(el3_bench, no_card_on_the_id_port_is_enoent) {
	// No port answers; a floating bus answers at the first port but no
	// card contends.
	for (bool port_answers : { false, true }) {
		quiet = std::make_unique<hw_test::empty_id_ports>(port_answers ? 0xff : 0);
		EXPECT_EQ(probe(nimb::t509_bus_probe, nimb::t509_bus_remove),
			make_error(nimb::POSIX_ENOENT, nimb::FILENO_t509, 0))
			<< port_answers;
		EXPECT_TRUE(children().empty());
		EXPECT_EQ(nimb::t509_current_id_port(), port_answers ? 0x110 : 0);
		remove = nullptr;
		quiet.reset();
	}
}

TEST_F(el3_bench, one_card_is_activated_at_its_base_and_carries_full_size_frames) {
	el3_card* card = add_card(MAC_A, 0x250);
	on_id_port();
	ASSERT_EQ(probe(nimb::t509_bus_probe, nimb::t509_bus_remove), 0);
	EXPECT_EQ(children(), std::vector<std::string>{ "t50901" });
	ASSERT_NE(netdev, nullptr);
	EXPECT_EQ(card->tag, 1);
	EXPECT_TRUE(card->mapped);
	EXPECT_EQ(card->base, 0x250);
	EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6), bytes(MAC_A, MAC_A + 6));
	EXPECT_EQ(bytes(card->station, card->station + 6), bytes(MAC_A, MAC_A + 6));
	EXPECT_EQ(card->rx_filter, 7);
	EXPECT_EQ(card->media_status, 0xc0) << "10baseT runs link beat and jabber guard";
	EXPECT_NE(printed().find("10baseT\n"), std::string::npos);
	EXPECT_NE(printed().find("WARNING: Using legacy NIC wrapper on 00:60:8c:00:00:01"), std::string::npos);
	carries_traffic(card);
	// An idle poll acknowledges the status bits 1-5 only.
	card->status_bits = 0x41 | 0x04;
	card->commands.clear();
	poll();
	EXPECT_EQ(card->commands, (std::vector<uint16_t>{ 0x6804, 0x6801 }));
	card->status_bits = 0;

	// A frame arriving in chunks is assembled whole before it is dropped
	// from the FIFO.
	card->rx_chunk = 200;
	bytes f = hw_test::frame_to(MAC_A, 1000, 3);
	ASSERT_TRUE(card->receive(f));
	poll(3);
	auto got = hw_test::take_received(netdev);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], f);

	// A transmit error stops the transmitter: the next transmit pops the
	// status, resets and re-enables it, and goes out.
	card->tx_fail_next = true;
	card->sent.clear();
	bytes lost = outgoing(100, 1), next = outgoing(100, 2);
	ASSERT_EQ(hw_test::send_frame(netdev, lost), 0);
	ASSERT_EQ(hw_test::send_frame(netdev, next), 0);
	EXPECT_EQ(card->sent, std::vector<bytes>{ next });

	remove_all();
	EXPECT_FALSE(card->mapped) << "the reset card left its base";
	EXPECT_EQ(card->tag, 1) << "and took its tag back";
	EXPECT_FALSE(card->rx_enabled);
}

TEST_F(el3_bench, two_cards_are_tagged_in_contention_order_and_each_carries_traffic) {
	// B's address word 1 (0x8c80) beats A's (0x8c00) at its first differing
	// bit: B takes tag 1.
	el3_card* a = add_card(MAC_A, 0x250);
	el3_card* b = add_card(MAC_B, 0x3b0);
	on_id_port();
	ASSERT_EQ(probe(nimb::t509_bus_probe, nimb::t509_bus_remove), 0);
	EXPECT_EQ(b->tag, 1);
	EXPECT_EQ(a->tag, 2);
	// One legacy adapter at a time: the first tag is driven, the second
	// waits unactivated.
	EXPECT_EQ(children(), std::vector<std::string>{ "t50901" });
	EXPECT_TRUE(b->mapped);
	EXPECT_FALSE(a->mapped);
	EXPECT_EQ(b->base, 0x3b0);
	carries_traffic(b);
	remove_all();

	// With B refused (its EEPROM names another product), the second tag
	// is attached and carries the traffic.
	b->eeprom[3] = 0x1234;
	output().clear();
	ASSERT_EQ(probe(nimb::t509_bus_probe, nimb::t509_bus_remove), 0);
	EXPECT_EQ(b->tag, 1);
	EXPECT_EQ(a->tag, 2);
	EXPECT_NE(printed().find("EEPROM Product ID is incorrect (1234 & f0ff != 9050)\n"), std::string::npos);
	EXPECT_EQ(children(), std::vector<std::string>{ "t50902" });
	EXPECT_TRUE(a->mapped);
	EXPECT_EQ(a->base, 0x250);
	EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 6), bytes(MAC_A, MAC_A + 6));
	carries_traffic(a);
}

TEST_F(el3_bench, hostile_card_gives_errors_or_counted_drops_never_a_hang) {
	el3_card* card = add_card(MAC_A, 0x250);
	on_id_port();
	ASSERT_EQ(probe(nimb::t509_bus_probe, nimb::t509_bus_remove), 0);
	open();
	const int oversize = make_error(nimb::POSIX_EMSGSIZE, nimb::FILENO_legacy, 0);
	const int timed_out = make_error(nimb::POSIX_ETIMEDOUT, nimb::FILENO_el3, 0);

	struct receive_row {
		const char* what;
		size_t length;
		bool never_drains;
		uint16_t stuck_status;
		uint32_t counted;
	} receive_rows[] = {
		{ "a frame longer than the buffer", 1600, false, 0, 1 },
		{ "a complete length that never drains", 200, true, 100, 1 },
		{ "an arriving frame that never completes", 200, true, 0x8000 | 64, 1 },
		{ "an arriving frame with nothing yet, for ever", 200, true, 0x8000, 0 },
		{ "a receive error", 200, true, 0x4000 | 64, 0 },
	};
	for (const auto& r : receive_rows) {
		uint32_t before = hw_test::error_count(netdev->rx_stats, oversize);
		card->rx_never_drains = r.never_drains;
		card->rx_stuck_status = r.stuck_status;
		ASSERT_TRUE(card->receive(hw_test::frame_to(MAC_A, r.length, 1)));
		poll(3);
		EXPECT_TRUE(hw_test::take_received(netdev).empty()) << r.what;
		EXPECT_EQ(hw_test::error_count(netdev->rx_stats, oversize) - before, r.counted) << r.what;
		card->rx_never_drains = false;
		// The next frame is received whole.
		ASSERT_TRUE(card->receive(hw_test::frame_to(MAC_A, 64, 9)));
		poll(4);
		auto got = hw_test::take_received(netdev);
		ASSERT_FALSE(got.empty()) << r.what;
		EXPECT_EQ(got.back(), hw_test::frame_to(MAC_A, 64, 9)) << r.what;
	}

	struct transmit_row {
		const char* what;
		bool tx_full, busy, dead;
		size_t length;
		int rc;
	} transmit_rows[] = {
		{ "a transmit FIFO that never drains", true, false, false, 200, timed_out },
		{ "a command that never finishes", false, true, false, 200, timed_out },
		{ "a card that stops answering", false, false, true, 200, timed_out },
	};
	for (const auto& r : transmit_rows) {
		card->tx_full = r.tx_full;
		card->busy_forever = r.busy;
		card->dead = r.dead;
		uint32_t before = hw_test::error_count(netdev->tx_stats, r.rc);
		card->sent.clear();
		ASSERT_EQ(hw_test::send_frame(netdev, outgoing(r.length, 5)), 0) << r.what;
		EXPECT_EQ(hw_test::error_count(netdev->tx_stats, r.rc) - before, 1u) << r.what;
		if (r.tx_full || r.dead)
			EXPECT_TRUE(card->sent.empty()) << r.what;
		poll(2);
		card->tx_full = card->busy_forever = card->dead = false;
	}
	// A frame longer than the adapter takes (the core hands on none, so
	// the driver is called directly) is completed with an error.
	nimb::legacy_nic nic{};
	nic.io_base = 0x250;
	nic.hw_addr = netdev->hw_addr;
	bytes payload(1501, 0x5a);
	card->sent.clear();
	nimb::etherlink3_transmit(&nic, MAC_B, 0x0800, static_cast<uint32_t>(payload.size()), payload.data());
	EXPECT_EQ(nic.tx_rc, make_error(nimb::POSIX_EMSGSIZE, nimb::FILENO_el3, 0));
	EXPECT_TRUE(card->sent.empty());

	// And the card still works.
	bytes f = outgoing(1514, 4);
	card->sent.clear();
	ASSERT_EQ(hw_test::send_frame(netdev, f), 0);
	EXPECT_EQ(card->sent, std::vector<bytes>{ f });
}

TEST_F(el3_bench, eisa_card_is_enabled_in_its_slot_and_started_on_bnc) {
	// A 3c509 of another revision (0x9250): its EISA product and its
	// EEPROM both pass with the revision nibble masked.
	el3_card* card = add_card(MAC_A, 0x300, 0x9250, 3);
	card->config_ctrl = 1u << 12;
	eisa_slot = std::make_unique<hw_test::eisa_slot_model>(3, card, 0x6d50, 0x9250);
	empty_slots = std::make_unique<hw_test::empty_eisa_slots>(3);
	ASSERT_EQ(probe(nimb::eisa_bus_probe, nimb::eisa_bus_remove), 0);
	EXPECT_EQ(children(), std::vector<std::string>{ "EISA03" });
	EXPECT_EQ(card->base, 0x3000);
	EXPECT_EQ(eisa_slot->config_writes, (std::vector<uint8_t>{ 4, 1 }));
	EXPECT_TRUE(card->coax_started);
	EXPECT_NE(printed().find("10base2\n"), std::string::npos);
	carries_traffic(card);
	remove_all();
	EXPECT_EQ(eisa_slot->config_writes, (std::vector<uint8_t>{ 4, 1, 4, 0 }));
	EXPECT_FALSE(card->mapped);
}

TEST_F(el3_bench, mca_card_takes_base_and_irq_from_pos_and_needs_its_exact_product) {
	// POS 4 0x30 puts the base at 0x3200, POS 5 the IRQ at 10; an AUI card
	// starts neither coax nor link beat.
	const uint8_t pos[8] = { 0x7d, 0x62, 0x00, 0x00, 0x30, 0x0a, 0x00, 0x00 };
	struct row {
		uint16_t eeprom_product;
		bool taken;
	} rows[] = { { 0x9150, false }, { 0x627d, true } };
	for (const row& r : rows) {
		cards.clear();
		el3_card* card = add_card(MAC_A, 0x300, r.eeprom_product, 1);
		card->config_ctrl = 1u << 13;
		card->map_at(0x3200);
		mca = std::make_unique<hw_test::mca_pos_model>(5, pos);
		output().clear();
		ASSERT_EQ(probe(nimb::mca_bus_probe, nimb::mca_bus_remove), 0);
		EXPECT_NE(printed().find("3c529 board found on MCA at 0x3200 IRQ 10 -"), std::string::npos);
		if (!r.taken) {
			EXPECT_TRUE(children().empty());
			EXPECT_NE(printed().find("EEPROM Product ID is incorrect (9150 & ffff != 627d)\n"), std::string::npos);
			continue;
		}
		ASSERT_EQ(children(), std::vector<std::string>{ "MCA05" });
		const nimb::device* dev = list_first_entry(&root.dev.children, nimb::device, siblings);
		EXPECT_EQ(dev->desc.irq, 10u);
		EXPECT_STREQ(dev->driver_name, "3Com 3c529 EtherLink III (10baseT)");
		EXPECT_NE(printed().find("10base5\n"), std::string::npos);
		EXPECT_FALSE(card->coax_started);
		EXPECT_EQ(card->media_status, 0);
		carries_traffic(card);
		remove_all();
		EXPECT_TRUE(card->faults.empty());
	}
}

} // namespace
