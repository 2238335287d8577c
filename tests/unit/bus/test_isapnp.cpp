// The ISAPnP bus against a port model of one card: the initiation key,
// serial isolation on the first read port, resource data with two logical
// devices, id matching, and resource walks with hostile lengths.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/bus/isapnp.h"
#include "harness/hw_fixture.h"
#include "harness/isapnp_model.h"

namespace {

using bytes = std::vector<uint8_t>;

std::vector<std::string>* isapnp_probed = nullptr;

int test_isapnp_probe(nimb::isapnp_logical_device* dev, const nimb::isapnp_card_id* id) {
	if (isapnp_probed)
		isapnp_probed->push_back(std::string(dev->dev.name) + " " + id->name);
	return 0;
}
void test_isapnp_remove(nimb::isapnp_logical_device*) {}

constinit const nimb::isapnp_card_id test_isapnp_ids[] = { { "test-pnp", 0x6d50, 0x5150 } };
TABLE_ENTRY(isapnp_drivers, 90) nimb::isapnp_card_driver test_isapnp_driver = {
	test_isapnp_ids, 1, test_isapnp_probe, test_isapnp_remove,
};

using hw_test::pnp_card;

class isapnp_bus : public hw_test::hw_fixture {
protected:
	void SetUp() override {
		hw_fixture::SetUp();
		nimb::isapnp_forget_read_port();
		isapnp_probed = &probed;
		root.dev = nimb::device{};
		nimb::list_init(&root.dev.children);
	}
	void TearDown() override {
		nimb::isapnp_bus_remove(&root);
		isapnp_probed = nullptr;
		nimb::isapnp_forget_read_port();
		hw_fixture::TearDown();
	}
	std::vector<std::string> probed;
	nimb::root_device root{};
};

TEST_F(isapnp_bus, isolates_the_card_and_finds_its_logical_devices) {
	const uint8_t id[8] = { 0x50, 0x6d, 0x51, 0x50, 1, 2, 3, 4 };
	pnp_card card(id);
	// Version, a large ANSI name item, device 0 (another product), an
	// I/O item, device 1 (ours, revision nibble differing), End.
	card.resources = { 0x0a, 0x10, 0x10, 0x82, 0x03, 0x00, 'a', 'b', 'c', 0x15, 0x11, 0x22, 0x33, 0x44, 0x00,
		0x47, 1, 2, 3, 4, 5, 6, 7, 0x15, 0x50, 0x6d, 0x50, 0x5a, 0x00, 0x79, 0x00 };
	ASSERT_EQ(nimb::isapnp_bus_probe(&root), 0);
	EXPECT_EQ(nimb::isapnp_current_read_port(), 0x213);
	EXPECT_EQ(card.ports_tried, (std::vector<uint16_t>{ 0x213 }));
	EXPECT_EQ(card.csn, 1);
	ASSERT_EQ(probed, (std::vector<std::string>{ "ISAPnP01:01 test-pnp" }));
	auto* dev = container_of(root.dev.children.next, nimb::isapnp_logical_device, dev.siblings);
	EXPECT_EQ(dev->ioaddr, 0x340);
	EXPECT_EQ(dev->irqno, 10);
	EXPECT_EQ(dev->dev.desc.irq, 10u);
	EXPECT_EQ(dev->prod_id, 0x5a50);
	EXPECT_EQ(card.state, pnp_card::WAIT_FOR_KEY) << "cards are left waiting for the key";

	// A second probe reuses the read port and isolates nothing again.
	uint32_t reads = card.serial_reads;
	nimb::isapnp_bus_remove(&root);
	ASSERT_EQ(nimb::isapnp_bus_probe(&root), 0);
	EXPECT_EQ(card.serial_reads, reads);
	EXPECT_EQ(probed.size(), 2u);
}

TEST_F(isapnp_bus, a_card_that_never_ends_its_resources_is_walked_within_the_bound) {
	const uint8_t id[8] = { 0x50, 0x6d, 0x51, 0x50, 9, 9, 9, 9 };
	pnp_card card(id);
	// A large item of 65535 bytes, then nothing but all ones.
	card.resources = { 0x82, 0xff, 0xff };
	ASSERT_EQ(nimb::isapnp_bus_probe(&root), 0);
	EXPECT_TRUE(probed.empty());
	EXPECT_LE(card.res_pos, 9 + nimb::ISAPNP_RESOURCE_MAX);
}

struct walk_source {
	bytes data;
	size_t at = 0;
	static int next(void* c) {
		auto* s = static_cast<walk_source*>(c);
		return s->at < s->data.size() ? s->data[s->at++] : -1;
	}
};

TEST(isapnp_walk, items_are_read_within_their_lengths_and_the_bound) {
	struct {
		bytes data;
		unsigned int logdev;
		nimb::isapnp_walk_result result;
		bytes ldid;
	} cases[] = {
		{ { 0x15, 1, 2, 3, 4, 5, 0x79, 0 }, 0, nimb::ISAPNP_WALK_FOUND, { 1, 2, 3, 4, 5, 0 } },
		{ { 0x15, 1, 2, 3, 4, 5, 0x79, 0 }, 1, nimb::ISAPNP_WALK_ABSENT, {} },
		// A small item of seven bytes keeps six.
		{ { 0x17, 1, 2, 3, 4, 5, 6, 7 }, 0, nimb::ISAPNP_WALK_FOUND, { 1, 2, 3, 4, 5, 6 } },
		// A large item's bytes are skipped, even one that looks like an End.
		{ { 0x84, 0x02, 0x00, 0x79, 0x00, 0x15, 9, 9, 9, 9, 9 }, 0, nimb::ISAPNP_WALK_FOUND, { 9, 9, 9, 9, 9, 0 } },
		// Lengths past the bound are refused before their bytes are read.
		{ { 0x84, 0xff, 0xff, 0x15, 1, 1, 1, 1, 1 }, 0, nimb::ISAPNP_WALK_TRUNCATED, {} },
		{ { 0x15, 1, 2 }, 0, nimb::ISAPNP_WALK_TRUNCATED, {} },
		{ { 0x84, 0x10 }, 0, nimb::ISAPNP_WALK_TRUNCATED, {} },
	};
	for (const auto& c : cases) {
		walk_source s{ c.data };
		uint8_t ldid[6];
		EXPECT_EQ(nimb::isapnp_walk_resources(walk_source::next, &s, c.logdev, ldid), c.result);
		if (c.result == nimb::ISAPNP_WALK_FOUND)
			EXPECT_EQ(bytes(ldid, ldid + 6), c.ldid);
		if (c.data[0] == 0x84 && c.data.size() > 2 && c.data[1] == 0xff)
			EXPECT_EQ(s.at, 3u) << "the over-long item is not read";
	}
}

TEST(isapnp_walk, an_endless_run_of_empty_items_stops_at_the_bound) {
	size_t reads = 0;
	auto source = [](void* c) {
		++*static_cast<size_t*>(c);
		return 0x08;
	};
	uint8_t ldid[6];
	EXPECT_EQ(nimb::isapnp_walk_resources(source, &reads, 0, ldid), nimb::ISAPNP_WALK_TRUNCATED);
	EXPECT_EQ(reads, nimb::ISAPNP_RESOURCE_MAX);
}

} // namespace
