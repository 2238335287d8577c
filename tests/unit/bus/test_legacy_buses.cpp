// The EISA and MCA buses against port models of their slots: empty slots,
// id matching (the EISA revision nibble aside), a driver that refuses a
// card, records named after their slots, and removal.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "drivers/bus/eisa.h"
#include "drivers/bus/mca.h"
#include "harness/hw_fixture.h"

namespace {

// What the test drivers' callbacks saw, in call order. With refuse set, both probes still record
// the card but return 1, so a refused card shows up in probed and not among the root's children.
struct probe_log {
	std::vector<std::string> probed;
	std::vector<std::string> removed;
	bool refuse = false;
};
// The callbacks have no argument for the fixture, so they reach its log through this pointer. They
// use it unchecked: a bus may be probed or removed only between SetUp and TearDown.
probe_log* active_log = nullptr;

int test_eisa_probe(nimb::eisa_card* eisa, const nimb::eisa_card_id* id) {
	active_log->probed.push_back(std::string(eisa->dev.name) + " " + id->name);
	return active_log->refuse ? 1 : 0;
}
void test_eisa_remove(nimb::eisa_card* eisa) { active_log->removed.push_back(eisa->dev.name); }

// The ids leave the revision nibble, bits 8 to 11 of the second number, to chance: 0x5f01 still
// matches 0x5601, while 0x5602 differs outside that nibble and does not.
constinit const nimb::eisa_card_id test_eisa_ids[] = {
	{ "test-eisa-a", 0x1234, 0x5601 },
	{ "test-eisa-b", 0x1234, 0x7701 },
};
TABLE_ENTRY(eisa_drivers, 90) nimb::eisa_card_driver test_eisa_driver = {
	test_eisa_ids, 2, test_eisa_probe, test_eisa_remove,
};

int test_mca_probe(nimb::mca_card* mca, const nimb::mca_card_id* id) {
	active_log->probed.push_back(std::string(mca->dev.name) + " " + id->name);
	return active_log->refuse ? 1 : 0;
}
void test_mca_remove(nimb::mca_card* mca) { active_log->removed.push_back(mca->dev.name); }

// The second id is all ones on purpose of the match: a card may carry 0xffff as its id, as slot 4
// does in the MCA test, and still needs a driver.
constinit const nimb::mca_card_id test_mca_ids[] = { { "test-mca", 0x5a3c }, { "test-mca-ff", 0xffff } };
TABLE_ENTRY(mca_drivers, 90) nimb::mca_card_driver test_mca_driver = {
	test_mca_ids, 2, test_mca_probe, test_mca_remove,
};

class legacy_buses : public hw_test::hw_fixture {
protected:
	// The root starts as a blank device with an empty child list, since the bus probe links its
	// cards to that list head.
	void SetUp() override {
		hw_fixture::SetUp();
		active_log = &log;
		root.dev = nimb::device{};
		nimb::list_init(&root.dev.children);
	}
	void TearDown() override {
		for (auto* h : handlers)
			nimb::host_io_unmap(h);
		active_log = nullptr;
		hw_fixture::TearDown();
	}
	// Gives "name driver" for each child from the head of the list. A null driver_name becomes an
	// empty string, as a std::string cannot be built from null.
	std::vector<std::string> children() {
		std::vector<std::string> names;
		list_for_each_entry(dev, &root.dev.children, nimb::device, siblings)
			names.push_back(std::string(dev->name) + " " + (dev->driver_name ? dev->driver_name : ""));
		return names;
	}
	std::vector<nimb::host_io_handler*> handlers;
	probe_log log;
	nimb::root_device root{};
};

// One handler per EISA slot, so that the offset names the register.
struct eisa_slot_model {
	// An untouched slot reads as all ones, which has bit 7 of the first byte set and so counts as
	// empty.
	uint16_t mfg = 0xffff, prod = 0xffff;
	// The identity shows only after 0xff has been written to offset 0, and only to 16-bit reads. A
	// probe that left out that write would find every slot empty.
	bool primed = false;
	nimb::host_io_handler handler{ read, write, this };
	static uint64_t read(void* context, uint64_t offset, unsigned int width) {
		auto* m = static_cast<eisa_slot_model*>(context);
		if (!m->primed || width != 2)
			return 0xffff;
		return offset == 0 ? m->mfg : offset == 2 ? m->prod : 0xffff;
	}
	static void write(void* context, uint64_t offset, unsigned int, uint64_t value) {
		if (offset == 0 && value == 0xff)
			static_cast<eisa_slot_model*>(context)->primed = true;
	}
};

TEST_F(legacy_buses, eisa_slots_are_matched_without_the_revision_nibble) {
	// Sixteen models let the index equal the slot number; slot 0 is left unmapped. Slot 2 answers
	// at 0x2c80 and slot 15 at 0xfc80.
	eisa_slot_model slots[16];
	// Slot 2: revision 0xf of product a; slot 5: a product nobody knows;
	// slot 9: product b; the rest empty (bit 7 of the first byte).
	slots[2].mfg = 0x1234, slots[2].prod = 0x5f01;
	slots[5].mfg = 0x1234, slots[5].prod = 0x5602;
	slots[9].mfg = 0x1234, slots[9].prod = 0x7701;
	for (unsigned int slot = 1; slot <= 15; slot++) {
		nimb::host_io_map_ports(static_cast<uint16_t>(slot * 0x1000 + 0xc80), 4, &slots[slot].handler);
		handlers.push_back(&slots[slot].handler);
	}
	ASSERT_EQ(nimb::eisa_bus_probe(&root), 0);
	EXPECT_EQ(log.probed, (std::vector<std::string>{ "EISA02 test-eisa-a", "EISA09 test-eisa-b" }));
	EXPECT_EQ(children(), (std::vector<std::string>{ "EISA09 test-eisa-b", "EISA02 test-eisa-a" }));
	// New children go to the head, so the head's prev is the oldest one, EISA02. Its ioaddr is 2 *
	// 0x1000.
	auto* first = container_of(root.dev.children.prev, nimb::eisa_card, dev.siblings);
	EXPECT_EQ(first->ioaddr, 0x2000);
	EXPECT_EQ(first->dev.desc.bus_type, nimb::BUS_TYPE_EISA);
	EXPECT_EQ(first->dev.parent, &root.dev);
	nimb::eisa_bus_remove(&root);
	EXPECT_EQ(log.removed.size(), 2u);
	EXPECT_TRUE(nimb::list_empty(&root.dev.children));

	// Assigning a fresh log also clears refuse, so the flag has to be set after it.
	log = {};
	log.refuse = true;
	// Unpriming the slots makes the second probe write 0xff again before it can see a card.
	for (auto& s : slots)
		s.primed = false;
	ASSERT_EQ(nimb::eisa_bus_probe(&root), 0);
	EXPECT_EQ(log.probed.size(), 2u);
	EXPECT_TRUE(children().empty()) << "a card no driver takes is dropped";
}

// The MCA POS ports: the slot selected through port 0x96 answers.
struct mca_model {
	// Slot number to its POS bytes. Each vector needs all eight, because read_pos indexes it by
	// port offset without a bounds check.
	std::map<unsigned int, std::vector<uint8_t>> pos;
	int selected = -1;
	uint32_t delays = 0;
	nimb::host_io_handler setup{ read_setup, write_setup, this };
	nimb::host_io_handler regs{ read_pos, write_none, this };
	nimb::host_io_handler delay{ read_none, write_delay, this };
	static uint64_t read_setup(void*, uint64_t, unsigned int) { return 0xff; }
	static void write_setup(void* context, uint64_t offset, unsigned int, uint64_t value) {
		auto* m = static_cast<mca_model*>(context);
		// The block is mapped at 0x94, so offset 2 is port 0x96. Bit 3 enables setup and the low
		// three bits pick the slot: 0x0c selects slot 4, and 0 selects none.
		if (offset == 2)
			m->selected = value & 8 ? static_cast<int>(value & 7) : -1;
	}
	static uint64_t read_pos(void* context, uint64_t offset, unsigned int) {
		auto* m = static_cast<mca_model*>(context);
		auto it = m->pos.find(static_cast<unsigned int>(m->selected));
		if (m->selected < 0 || it == m->pos.end())
			return 0xff;
		return it->second[offset];
	}
	static uint64_t read_none(void*, uint64_t, unsigned int) { return 0xff; }
	static void write_none(void*, uint64_t, unsigned int, uint64_t) {}
	static void write_delay(void* context, uint64_t, unsigned int, uint64_t) { static_cast<mca_model*>(context)->delays++; }
};

TEST_F(legacy_buses, mca_slots_with_any_pos_byte_set_are_cards) {
	mca_model m;
	// The id is stored low byte first, so 0x3c, 0x5a is card 0x5a3c.
	m.pos[1] = { 0x3c, 0x5a, 0, 0, 0, 0, 0, 0 };
	// All ones but the last byte: still a card.
	m.pos[4] = { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe };
	// Eight bytes of all ones look the same as a slot missing from the map, so this is no card.
	m.pos[6] = { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff };
	nimb::host_io_map_ports(0x94, 3, &m.setup);
	nimb::host_io_map_ports(0x100, 8, &m.regs);
	nimb::host_io_map_ports(0x80, 1, &m.delay);
	handlers = { &m.setup, &m.regs, &m.delay };
	log.refuse = false;
	ASSERT_EQ(nimb::mca_bus_probe(&root), 0);
	EXPECT_EQ(log.probed, (std::vector<std::string>{ "MCA01 test-mca", "MCA04 test-mca-ff" }));
	ASSERT_EQ(children(), (std::vector<std::string>{ "MCA04 test-mca-ff", "MCA01 test-mca" }));
	auto* card = container_of(root.dev.children.prev, nimb::mca_card, dev.siblings);
	EXPECT_EQ(card->dev.desc.vendor, nimb::MCA_VENDOR);
	EXPECT_EQ(card->dev.desc.device, 0x5a3cu);
	EXPECT_EQ(m.selected, -1) << "adapter setup is left off";
	// Eight slots of: two setup writes, eight reads and the closing write.
	EXPECT_EQ(m.delays, 8u * 11u);
	nimb::mca_bus_remove(&root);
	// Removal runs from the head of the list, the reverse of the probe order.
	EXPECT_EQ(log.removed, (std::vector<std::string>{ "MCA04", "MCA01" }));
}

} // namespace
