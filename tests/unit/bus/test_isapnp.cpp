// The ISAPnP bus against a port model of one card: the initiation key,
// serial isolation on the first read port, resource data with two logical
// devices, id matching, and resource walks with hostile lengths.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/bus/isapnp.h"
#include "harness/hw_fixture.h"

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

// The card's registers, by number.
constexpr uint8_t REG_READ_PORT = 0x00, REG_SERIAL_ISOLATION = 0x01, REG_CONFIG_CONTROL = 0x02, REG_WAKE = 0x03,
		  REG_RESOURCE_DATA = 0x04, REG_STATUS = 0x05, REG_CSN = 0x06, REG_LOGICAL_DEVICE = 0x07,
		  REG_IO_BASE_HIGH = 0x60, REG_IO_BASE_LOW = 0x61, REG_IRQ = 0x70;

// One step of the card's checksum register over bit b.
uint8_t checksum_step(uint8_t lfsr, unsigned int b) {
	return static_cast<uint8_t>((lfsr >> 1) | (((lfsr ^ (lfsr >> 1) ^ b) & 1) << 7));
}

// One card: wait for key, sleep, isolation and configuration states.
struct pnp_card {
	enum state_t { WAIT_FOR_KEY, SLEEP, ISOLATION, CONFIG } state = WAIT_FOR_KEY;
	uint8_t key[32];
	unsigned int key_pos = 0;
	uint8_t reg = 0;
	uint8_t csn = 0;
	uint8_t ldn = 0;
	uint16_t read_port = 0;
	uint8_t serial[9];
	unsigned int bit = 0;
	bool second_half = false;
	bytes resources;
	size_t res_pos = 0;
	uint32_t serial_reads = 0;
	std::vector<uint16_t> ports_tried;
	nimb::host_io_handler address{ read_none, write_address, this };
	nimb::host_io_handler data{ read_none, write_data, this };
	nimb::host_io_handler readp{ read_port_cb, write_none, this };

	pnp_card(const uint8_t id[8]) {
		uint8_t v = 0x6a;
		for (auto& k : key) {
			k = v;
			v = static_cast<uint8_t>((v >> 1) | (((v ^ (v >> 1)) & 1) << 7));
		}
		std::copy(id, id + 8, serial);
		uint8_t lfsr = 0x6a;
		for (unsigned int b = 0; b < 64; b++)
			lfsr = checksum_step(lfsr, (id[b / 8] >> (b % 8)) & 1);
		serial[8] = lfsr;
		nimb::host_io_map_ports(0x279, 1, &address);
		nimb::host_io_map_ports(0xa79, 1, &data);
		nimb::host_io_map_ports(0x200, 0x200, &readp);
	}
	~pnp_card() {
		nimb::host_io_unmap(&address);
		nimb::host_io_unmap(&data);
		nimb::host_io_unmap(&readp);
	}
	static uint64_t read_none(void*, uint64_t, unsigned int) { return 0xff; }
	static void write_none(void*, uint64_t, unsigned int, uint64_t) {}
	static void write_address(void* c, uint64_t, unsigned int, uint64_t v) {
		auto* m = static_cast<pnp_card*>(c);
		uint8_t value = static_cast<uint8_t>(v);
		if (m->state == WAIT_FOR_KEY) {
			if (value == m->key[m->key_pos]) {
				if (++m->key_pos == 32) {
					m->state = SLEEP;
					m->key_pos = 0;
				}
			} else {
				m->key_pos = value == m->key[0] ? 1 : 0;
			}
			return;
		}
		m->reg = value;
		if (value == REG_SERIAL_ISOLATION) {
			m->bit = 0;
			m->second_half = false;
		}
	}
	static void write_data(void* c, uint64_t, unsigned int, uint64_t v) {
		auto* m = static_cast<pnp_card*>(c);
		uint8_t value = static_cast<uint8_t>(v);
		if (m->state == WAIT_FOR_KEY)
			return;
		switch (m->reg) {
		case REG_READ_PORT: m->read_port = static_cast<uint16_t>((value << 2) | 3); m->ports_tried.push_back(m->read_port); break;
		case REG_CONFIG_CONTROL:
			if (value & 0x04)
				m->csn = 0;
			if (value & 0x02)
				m->state = WAIT_FOR_KEY;
			break;
		case REG_WAKE:
			if (value != m->csn) {
				m->state = SLEEP;
			} else if (value == 0) {
				m->state = ISOLATION;
				m->bit = 0;
			} else {
				m->state = CONFIG;
				m->res_pos = 0;
			}
			break;
		case REG_CSN:
			m->csn = value;
			m->state = CONFIG;
			break;
		case REG_LOGICAL_DEVICE: m->ldn = value; break;
		default: break;
		}
	}
	static uint64_t read_port_cb(void* c, uint64_t offset, unsigned int) {
		auto* m = static_cast<pnp_card*>(c);
		if (offset + 0x200 != m->read_port)
			return 0xff;
		if (m->state == ISOLATION && m->reg == REG_SERIAL_ISOLATION) {
			m->serial_reads++;
			if (m->bit >= 72)
				return 0xff;
			bool one = (m->serial[m->bit / 8] >> (m->bit % 8)) & 1;
			uint8_t out = one ? (m->second_half ? 0xaa : 0x55) : 0xff;
			if (m->second_half)
				m->bit++;
			m->second_half = !m->second_half;
			return out;
		}
		if (m->state != CONFIG)
			return 0xff;
		switch (m->reg) {
		case REG_STATUS: return 0x01;
		case REG_RESOURCE_DATA: {
			// The serial identifier, then the resource data, then all
			// ones.
			size_t at = m->res_pos++;
			if (at < 9)
				return m->serial[at];
			return at - 9 < m->resources.size() ? m->resources[at - 9] : 0xff;
		}
		case REG_IO_BASE_HIGH: return m->ldn == 1 ? 0x03 : 0x02;
		case REG_IO_BASE_LOW: return m->ldn == 1 ? 0x40 : 0x20;
		case REG_IRQ: return m->ldn == 1 ? 10 : 5;
		default: return 0xff;
		}
	}
};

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
