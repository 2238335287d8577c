// The Broadcom gigabit driver's chip access against the configuration-space
// model: the register and memory windows (with the hole of revision 0x0C),
// the mailbox routes, the chip id and its feature flags, and the sources of
// the station address in their order.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "core/errno.h"
#include "core/timer.h"
#include "drivers/net/bcmgb/bcmgb.h"
#include "drivers/net/bcmgb/bcmgb_model.h"
#include "harness/hw_fixture.h"
#include "net/ethernet.h"
#include "net/netdevice.h"

namespace {

using hw_test::bcmgb_model;

// The code holds the driver's file number next to the POSIX value, so the tables compare the exact
// return code and not merely its sign.
constexpr int err(uint32_t posix) { return nimb::make_error(posix, nimb::FILENO_bcmgb, 0); }

// Builds a simulated chip and fills in the driver's private data by hand. A test calls make()
// first and then, in most cases, bcmgb_read_chip_id(), because the mailbox routes and feature
// flags used afterwards are still zero until that call.
class bcmgb_bench : public hw_test::hw_fixture {
protected:
	// The device reference is dropped while the model still exists, and the base fixture is torn
	// down last. netdev is still null if a first make() stopped before the allocation.
	void TearDown() override {
		if (netdev)
			nimb::netdev_put(netdev);
		model.reset();
		hw_fixture::TearDown();
	}
	// A chip whose 0x68 reads `id` in bits 31-16, set up by `setup`.
	template <typename Setup>
	void make(uint16_t device, uint32_t id, Setup setup, uint32_t function = 0, uint32_t slot = 10) {
		uint32_t busdevfn = nimb::PCI_BUSDEVFN(0, 0, slot, function);
		model = std::make_unique<bcmgb_model>(device, busdevfn);
		// The low half is filler which bcmgb_read_chip_id() has to replace with misc_host_ctrl: id
		// 0x7102 starts as 0x71021234 and must end as 0x7102009a.
		model->set_config32(0x68, id << 16 | 0x1234);
		// The callback needs the model in place, and it has to run before pci_device_load(), so
		// that the device is loaded with the capabilities and ids already in configuration space.
		setup();
		// Both structures are zeroed because a test may call make() twice, and nothing of the
		// first chip, such as its mailbox routes, may carry over to the second.
		pci = nimb::pci_device{};
		p = nimb::bcmgb_private{};
		pci.busdevfn = busdevfn;
		ASSERT_EQ(nimb::pci_device_load(&pci), 0);
		netdev = nimb::ethernet_device_alloc(0);
		p.netdev = netdev;
		p.pci = &pci;
		p.misc_host_ctrl = 0x9a;
		p.regs = static_cast<volatile uint8_t*>(nimb::pci_platform_ioremap(&pci, pci.membase, 0x10000));
	}
	void make(uint16_t device, uint32_t id) {
		make(device, id, [] {});
	}

	// Replaced by each make(). The setup callbacks reach the new chip through this member, which
	// works because they run after the assignment.
	std::unique_ptr<bcmgb_model> model;
	nimb::pci_device pci{};
	nimb::net_device* netdev = nullptr;
	nimb::bcmgb_private p{};
};

TEST_F(bcmgb_bench, registers_and_memory_go_through_their_windows) {
	make(0x1648, 0x7102);
	nimb::bcmgb_write_reg(&p, 0x6800, 0x34);
	EXPECT_EQ(model->reg[0x6800], 0x34u);
	model->reg[0x6804] = 0xabcd;
	EXPECT_EQ(nimb::bcmgb_read_reg(&p, 0x6804), 0xabcdu);
	nimb::bcmgb_write_mem(&p, 0xb54, 0x4b657654);
	EXPECT_EQ(model->mem[0xb54], 0x4b657654u);
	EXPECT_EQ(model->config32(0x7c), 0u);	// the address put back after a write
	model->mem[0x2000] = 0x11223344;
	EXPECT_EQ(nimb::bcmgb_read_mem(&p, 0x2000), 0x11223344u);
	uint64_t start = nimb::timer_ticks();
	nimb::bcmgb_write_reg_wait(&p, 0x6808, 5, 40000);
	// The bound is 80 ms, twice 40000 microseconds, so a single delay of that length on one side
	// of the write would not pass.
	EXPECT_GE(nimb::timer_ticks() - start, 80u * nimb::TICKS_PER_SEC / 1000);
	EXPECT_EQ(model->reg[0x6808], 5u);
}

// The hole is probed at 0x300, 0xb54 and 0x3ffc, where reads give 0 and a write is dropped.
// 0x4000, just above it, must still return the 7 stored there.
TEST_F(bcmgb_bench, revision_0x0c_skips_its_memory_hole_without_a_cycle) {
	make(0x1644, 0xc000);
	ASSERT_EQ(nimb::bcmgb_read_chip_id(&p), 0);
	model->mem[0xb54] = 0x4b657654;
	model->mem[0x4000] = 7;
	// Taken after the chip id is read, since that step writes configuration space itself. An
	// access through the window would raise the count, as it has to put its address there.
	uint32_t cycles = model->fn->config_writes;
	EXPECT_EQ(nimb::bcmgb_read_mem(&p, 0xb54), 0u);
	EXPECT_EQ(nimb::bcmgb_read_mem(&p, 0x300), 0u);
	nimb::bcmgb_write_mem(&p, 0x3ffc, 9);
	EXPECT_EQ(model->fn->config_writes, cycles);
	// count() is used rather than the index operator, which would create the missing entry and
	// hide whether the driver wrote it.
	EXPECT_EQ(model->mem.count(0x3ffc), 0u);
	EXPECT_EQ(nimb::bcmgb_read_mem(&p, 0x4000), 7u);
	EXPECT_EQ(nimb::bcmgb_read_mem(&p, 0x2fc), 0u);
	EXPECT_GT(model->fn->config_writes, cycles);
}

TEST_F(bcmgb_bench, mailboxes_take_their_routes) {
	make(0x1648, 0x7102, [&] { model->add_pcix(); });
	ASSERT_EQ(nimb::bcmgb_read_chip_id(&p), 0);
	p.write_rx_mailbox(&p, 0x284, 11);
	p.write_rx_mailbox(&p, 0x26c, 12);
	p.write_tx_mailbox(&p, 0x304, 13);
	p.write_int_mailbox(&p, 0x284, 14);	// the interrupt routine always uses the register window
	// Receive mailboxes go through configuration space here, in call order: 0x284 arrives at 0xa4
	// and 0x26c at 0x9c. The other two writes land in the register window at 0x5600 plus the
	// mailbox offset, so 0x284 has two routes on one chip.
	EXPECT_EQ(model->config_mailbox, (std::vector<std::pair<uint32_t, uint32_t>>{ { 0xa4, 11 }, { 0x9c, 12 } }));
	EXPECT_EQ(model->reg[0x5600 + 0x304], 13u);
	EXPECT_EQ(model->reg[0x5600 + 0x284], 14u);
	// Revision 0x0C writes all three to the memory BAR.
	if (netdev)
		nimb::netdev_put(netdev);
	// A second slot is needed because make() constructs the new model before the assignment
	// destroys the old one, so for a moment both functions are on the bus.
	make(0x1644, 0xc000, [] {}, 0, 11);
	ASSERT_EQ(nimb::bcmgb_read_chip_id(&p), 0);
	p.write_rx_mailbox(&p, 0x284, 21);
	p.write_tx_mailbox(&p, 0x304, 22);
	p.write_int_mailbox(&p, 0x200, 23);
	EXPECT_TRUE(model->config_mailbox.empty());
	EXPECT_EQ(model->bar.peek(0x5600 + 0x284), 21u);
	EXPECT_EQ(model->bar.peek(0x5600 + 0x304), 22u);
	EXPECT_EQ(model->bar.peek(0x5600 + 0x200), 23u);
}

// One chip as seen on the bus, with what the driver must make of it. A row that expects an error
// still states the chip id, which is checked before the return code ends the test.
struct chip_case {
	const char* name;
	uint16_t device;
	uint32_t id16;	      // bits 31-16 of 0x68
	uint32_t product_reg; // where the real id is put (0: none)
	uint32_t product;
	uint32_t chip_id;
	bool pcie, pcix;
	uint16_t link_control;
	uint32_t pci_state;
	int rc;
	// The complete set in ascending order, as the test collects the flags by index. A flag too
	// many fails a row just as a missing one does.
	std::vector<unsigned int> flags;
};

class bcmgb_chips : public bcmgb_bench, public ::testing::WithParamInterface<chip_case> {};

TEST_P(bcmgb_chips, id_and_flags_are_the_documented_ones) {
	const chip_case& c = GetParam();
	make(c.device, c.id16, [&] {
		if (c.product_reg)
			model->set_config32(c.product_reg, c.product);
		if (c.pcie)
			model->add_pcie(c.link_control);
		if (c.pcix)
			model->add_pcix();
		model->set_config32(0x70, c.pci_state);
		// Bit 4, memory write and invalidate, is set on purpose so that the test can see the
		// driver clear it: 0x16 has to become 0x06, also in the row that fails.
		model->fn->config[nimb::PCI_COMMAND] = 0x16;
	});
	EXPECT_EQ(nimb::bcmgb_read_chip_id(&p), c.rc);
	EXPECT_EQ(p.chip_id, c.chip_id);
	EXPECT_EQ(model->fn->config[nimb::PCI_COMMAND], 0x06);
	EXPECT_EQ(model->config32(0x68), (c.id16 << 16) | 0x9a);
	if (c.rc != 0)
		return;
	std::vector<unsigned int> set;
	for (unsigned int f = 0; f < nimb::BCMGB_FLAG_COUNT; f++) {
		if (nimb::bcmgb_flag(&p, f))
			set.push_back(f);
	}
	EXPECT_EQ(set, c.flags);
}

// Ids of 0xf000 are only a pointer to the real id at 0xbc, 0xf4 or 0xfc. Some rows differ in one
// input to isolate its effect: state 0x4 against 0x8 on chip 0x1002 adds flags 16 and 17, and link
// control 0x100 on 0x05717000 takes away flag 65.
INSTANTIATE_TEST_SUITE_P(table, bcmgb_chips,
	::testing::Values(
		chip_case{ "asic_01_pcix_conventional_bus", 0x1644, 0x1002, 0, 0, 0x1002, false, true, 0, 0x4, 0, {} },
		chip_case{ "asic_01_pcix_mode_fast", 0x1644, 0x1002, 0, 0, 0x1002, false, true, 0, 0x8, 0, { 16, 17 } },
		chip_case{ "asic_01_without_pcix", 0x1644, 0x1002, 0, 0, 0x1002, false, false, 0, 0, err(nimb::POSIX_EIO), {} },
		chip_case{ "asic_03_gen1_no_bus_capability", 0x1648, 0x3001, 0, 0, 0x3001, false, false, 0, 0, 0, { 40 } },
		chip_case{ "asic_0c_gen2", 0x1644, 0xc000, 0, 0, 0xc000, false, false, 0, 0, 0, { 40, 41 } },
		chip_case{ "id_5000_taken_as_6000", 0x1648, 0x5000, 0, 0, 0x6000, false, true, 0, 0x4, 0, { 40, 41 } },
		chip_case{ "asic_0a_gen3", 0x1600, 0xa001, 0, 0, 0xa001, true, false, 0, 0, 0, { 34, 40, 41, 59 } },
		chip_case{ "asic_5784_clkreq_from_0xbc", 0x1698, 0xf000, 0xbc, 0x05784100, 0x05784100, true, false, 0x100, 0,
			0, { 24, 34, 40, 41, 58, 59 } },
		chip_case{ "asic_5785_without_capability", 0x1699, 0xf000, 0xbc, 0x05785000, 0x05785000, false, false, 0, 0, 0,
			{ 24, 34, 40, 41, 59 } },
		chip_case{ "asic_57785_gen4_from_0xbc", 0x16a0, 0xf000, 0xbc, 0x57785000, 0x57785000, true, false, 0, 0, 0,
			{ 24, 34, 40, 41, 59, 66 } },
		chip_case{ "asic_5717_l1_pll_from_0xf4", 0x1655, 0xf000, 0xf4, 0x05717000, 0x05717000, true, false, 0, 0, 0,
			{ 24, 34, 40, 41, 54, 59, 65, 66, 68 } },
		chip_case{ "asic_5717_clkreq_on_no_l1_pll", 0x1655, 0xf000, 0xf4, 0x05717000, 0x05717000, true, false, 0x100, 0,
			0, { 24, 34, 40, 41, 54, 59, 66, 68 } },
		chip_case{ "asic_5719_clkreq_on_from_0xfc", 0x16b4, 0xf000, 0xfc, 0x05719000, 0x05719000, true, false, 0x100, 0,
			0, { 24, 34, 40, 41, 54, 59, 66, 68 } }),
	[](const ::testing::TestParamInfo<chip_case>& info) { return info.param.name; });

// The possible sources of the address, all present at once, so that a row can show which one wins.
// An unused source is left at zero.
struct mac_case {
	const char* name;
	uint32_t id16, product;
	uint32_t function;
	uint32_t mailbox_high, mailbox_low;
	uint32_t eeprom_at;	// where the EEPROM copy is put (0: none)
	bool eeprom_sticks;
	uint32_t reg_high, reg_low;
	int rc;
	uint8_t mac[6];
};

class bcmgb_mac : public bcmgb_bench, public ::testing::WithParamInterface<mac_case> {};

TEST_P(bcmgb_mac, address_comes_from_the_first_valid_source) {
	const mac_case& c = GetParam();
	// The device id has to match the place of the product id: for 0xf000 this test stores it at
	// 0xf4, which the driver consults for device 0x1655.
	make(c.id16 == 0xf000 ? 0x1655 : 0x1648, c.id16, [&] {
		if (c.product)
			model->set_config32(0xf4, c.product);
		model->add_pcie(0);
		model->mem[0xc14] = c.mailbox_high;
		model->mem[0xc18] = c.mailbox_low;
		if (c.eeprom_at) {
			// The address starts two bytes into the image, so the copy at 0x7c puts it at 0x7e to
			// 0x83. The 0xee bytes around it would show up in a result read from the wrong offset.
			const uint8_t image[8] = { 0xee, 0xee, 0x00, 0x10, 0x18, 0xee, 0x00, 0x02 };
			std::memcpy(&model->eeprom[c.eeprom_at], image, 8);
		}
		model->eeprom_sticks = c.eeprom_sticks;
		model->reg[0x410] = c.reg_high;
		model->reg[0x414] = c.reg_low;
	}, c.function);
	ASSERT_EQ(nimb::bcmgb_read_chip_id(&p), 0);
	// The clock starts after the chip id is read, so the limit below covers the search for the
	// address alone.
	uint64_t start = nimb::timer_ticks();
	EXPECT_EQ(nimb::bcmgb_read_mac_address(&p), c.rc);
	if (c.rc == 0)
		EXPECT_EQ(std::memcmp(netdev->hw_addr, c.mac, 6), 0);
	// A stuck EEPROM costs two seconds of polls at most.
	EXPECT_LE(nimb::timer_ticks() - start, 2u * nimb::TICKS_PER_SEC + 64);
}

// In the mailbox rows the upper half 0x484b is not part of the address: 0x484b0010 and 0x18aabbcc
// give 00:10:18:aa:bb:cc. With 0x484b0100 the first byte is 0x01, whose low bit marks a group
// address, so the EEPROM copy is used instead.
INSTANTIATE_TEST_SUITE_P(table, bcmgb_mac,
	::testing::Values(
		mac_case{ "sram_mailbox", 0x7102, 0, 0, 0x484b0010, 0x18aabbcc, 0x7c, false, 0, 0, 0,
			{ 0x00, 0x10, 0x18, 0xaa, 0xbb, 0xcc } },
		mac_case{ "zero_mailbox_then_eeprom", 0x7102, 0, 0, 0x484b0000, 0, 0x7c, false, 0, 0, 0,
			{ 0x00, 0x10, 0x18, 0xee, 0x00, 0x02 } },
		mac_case{ "group_address_in_mailbox", 0x7102, 0, 0, 0x484b0100, 0x18aabbcc, 0x7c, false, 0, 0, 0,
			{ 0x00, 0x10, 0x18, 0xee, 0x00, 0x02 } },
		mac_case{ "gen5_function_2_offset", 0xf000, 0x05717000, 2, 0, 0, 0x208, false, 0, 0, 0,
			{ 0x00, 0x10, 0x18, 0xee, 0x00, 0x02 } },
		mac_case{ "eeprom_stuck_then_registers", 0x7102, 0, 0, 0, 0, 0x7c, true, 0x0010, 0x18010203, 0,
			{ 0x00, 0x10, 0x18, 0x01, 0x02, 0x03 } },
		mac_case{ "nothing_valid", 0x7102, 0, 0, 0, 0, 0, false, 0, 0, err(nimb::POSIX_EINVAL), {} }),
	[](const ::testing::TestParamInfo<mac_case>& info) { return info.param.name; });

} // namespace

namespace {

// The words of the board area in chip memory and the settings expected from them. Only the flags
// listed in flags_set and flags_clear are checked; a row says nothing about the others.
struct board_case {
	const char* name;
	uint32_t id16, product;
	bool signature;
	uint32_t config, version, config2, phy_word;
	uint16_t subsystem_vendor, subsystem;
	uint32_t phy_id, phy_flags, led_ctrl;
	std::vector<unsigned int> flags_set, flags_clear;
};

class bcmgb_board : public bcmgb_bench, public ::testing::WithParamInterface<board_case> {};

TEST_P(bcmgb_board, configuration_sets_what_the_board_says) {
	const board_case& c = GetParam();
	make(c.id16 == 0xf000 ? 0x1655 : 0x1648, c.id16, [&] {
		if (c.product)
			model->set_config32(0xf4, c.product);
		model->add_pcie(0);
		if (c.signature)
			model->mem[0xb54] = 0x4b657654;
		model->mem[0xb58] = c.config;
		// The version is kept in the upper half of its word, so version 5 is stored as 0x50000.
		model->mem[0xb5c] = c.version << 16;
		model->mem[0xd38] = c.config2;
		model->mem[0xb74] = c.phy_word;
		std::memcpy(&model->fn->config[0x2c], &c.subsystem_vendor, 2);
		std::memcpy(&model->fn->config[0x2e], &c.subsystem, 2);
	});
	ASSERT_EQ(nimb::bcmgb_read_chip_id(&p), 0);
	nimb::bcmgb_read_board_config(&p);
	EXPECT_EQ(p.phy_id, c.phy_id);
	EXPECT_EQ(p.phy_flags, c.phy_flags);
	EXPECT_EQ(p.led_ctrl, c.led_ctrl);
	for (unsigned int f : c.flags_set)
		EXPECT_TRUE(nimb::bcmgb_flag(&p, f)) << f;
	for (unsigned int f : c.flags_clear)
		EXPECT_FALSE(nimb::bcmgb_flag(&p, f)) << f;
}

// The PHY id is a repacked phy_word. For 0x20254321, 0x2025 shifted left by 10 gives 0x809400, the
// top six bits of 0x4321 give 0x40000000 and its low ten bits 0x321, together 0x40809721. Rows
// without a readable signature expect 0xffffffff, whatever the other words hold.
INSTANTIATE_TEST_SUITE_P(table, bcmgb_board,
	::testing::Values(
		board_case{ "no_signature_keeps_the_defaults", 0x7102, 0, false, 0x280, 1, 0, 0x2025, 0, 0, 0xffffffff, 0,
			0x800, { 11 }, { 4, 37, 51 } },
		// Revision 0x0C reads its board area as zeros.
		board_case{ "asic_0c_reads_no_signature", 0xc000, 0, true, 0x280, 1, 0, 0x2025, 0, 0, 0xffffffff, 0,
			0x800, { 11 }, { 4, 37 } },
		board_case{ "wp_cleared_for_the_listed_subsystem", 0x7102, 0, true, 0x100, 0, 0, 0, 0x161f, 0x205a, 0, 0,
			0x800, {}, { 11, 37 } },
		board_case{ "gpio_owned_and_management", 0x7102, 0, true, 0x200088, 0, 0, 0x20254321, 0, 0,
			0x40809721, 0, 0x1000, { 4, 37, 51 }, { 11 } },
		board_case{ "serdes_on_gen1_and_options", 0xf000, 0x05717000, true, 0x120, 5, 0x70000, 0, 0, 0, 0,
			0x20 | 0x200 | 0x10000, 0x2000, { 11 }, { 37 } },
		board_case{ "serdes_without_gen1_dell_led", 0x7102, 0, true, 0x124, 0, 0, 0, 0x1028, 0, 0, 0x10, 0x1000,
			{ 11 }, {} }),
	[](const ::testing::TestParamInfo<board_case>& info) { return info.param.name; });

struct water_case {
	const char* name;
	uint32_t id16, product;
	uint32_t marks[5];
};

class bcmgb_water : public bcmgb_bench, public ::testing::WithParamInterface<water_case> {};

TEST_P(bcmgb_water, marks_follow_the_family) {
	const water_case& c = GetParam();
	// Device 0x16a0 has its real id at 0xbc, unlike the 0x1655 used in the tables above, so the
	// product goes to that register here.
	make(c.id16 == 0xf000 ? 0x16a0 : 0x1648, c.id16, [&] {
		if (c.product)
			model->set_config32(0xbc, c.product);
		model->add_pcie(0);
	});
	ASSERT_EQ(nimb::bcmgb_read_chip_id(&p), 0);
	nimb::bcmgb_choose_water_marks(&p);
	EXPECT_EQ(std::vector<uint32_t>(p.water_marks, p.water_marks + 5), std::vector<uint32_t>(c.marks, c.marks + 5));
}

// Only the first three marks depend on the chip; the last two are 5 and 10 in every row.
INSTANTIATE_TEST_SUITE_P(table, bcmgb_water,
	::testing::Values(water_case{ "gen4", 0xf000, 0x57785000, { 0x00, 0x2a, 0xa0, 5, 10 } },
		water_case{ "asic_0c", 0xc000, 0, { 0x00, 0x04, 0x10, 5, 10 } },
		water_case{ "gen1", 0x3001, 0, { 0x00, 0x10, 0x60, 5, 10 } },
		water_case{ "older", 0x7102, 0, { 0x50, 0x20, 0x60, 5, 10 } }),
	[](const ::testing::TestParamInfo<water_case>& info) { return info.param.name; });

} // namespace

namespace {

struct pci_case {
	const char* name;
	uint32_t id16;
	bool pcix;
	uint32_t state;
	uint8_t latency;
	uint8_t latency_after;
	uint16_t command_after;
	uint16_t pmcsr_after;
	uint32_t state_after;
};

class bcmgb_pci : public bcmgb_bench, public ::testing::WithParamInterface<pci_case> {};

TEST_P(bcmgb_pci, settings_are_kept_and_fixed_up_by_revision) {
	const pci_case& c = GetParam();
	// Offset of the power management capability, captured by reference so that the test body can
	// find the control and status word 4 bytes into it.
	uint8_t pm = 0;
	make(0x1648, c.id16, [&] {
		if (c.pcix)
			model->add_pcix();
		else
			model->add_pcie(0);
		// The capability starts in power state D3. A row expecting 0x0003 afterwards therefore
		// says that the driver left the word alone.
		pm = model->add_pm(0x0003);
		model->set_config32(0x70, c.state);
		model->fn->config[nimb::PCI_LATENCY_TIMER] = c.latency;
		model->fn->config[nimb::PCI_CACHE_LINE_SIZE] = 0x10;
		model->fn->config[nimb::PCI_COMMAND] = 0x06;
	});
	ASSERT_EQ(nimb::bcmgb_read_chip_id(&p), 0);
	nimb::bcmgb_pci_settings(&p);
	EXPECT_EQ(p.cache_line, 0x10);
	EXPECT_EQ(p.latency, c.latency_after);
	EXPECT_EQ(model->fn->config[nimb::PCI_LATENCY_TIMER], c.latency_after);
	EXPECT_EQ(p.pci_command, c.command_after);
	uint16_t pmcsr;
	std::memcpy(&pmcsr, &model->fn->config[pm + 4], 2);
	EXPECT_EQ(pmcsr, c.pmcsr_after);
	EXPECT_EQ(model->config32(0x70), c.state_after);
}

// Latency 32 is raised to 64, but 128 is kept, so 64 acts as a minimum. In PCI-X mode chip 0x7102
// gains the parity and SERR bits, 0x06 becoming 0x146, and goes to D0 with PME enabled, 0x0003
// becoming 0x0100. With state 0x4 the same chip is left unchanged.
INSTANTIATE_TEST_SUITE_P(table, bcmgb_pci,
	::testing::Values(pci_case{ "asic_01_latency_raised", 0x1002, true, 0x4, 32, 64, 0x06, 0x0003, 0x4 },
		pci_case{ "asic_01_latency_kept", 0x1002, true, 0x4, 128, 128, 0x06, 0x0003, 0x4 },
		pci_case{ "group_71_in_pcix_mode", 0x7102, true, 0, 64, 64, 0x146, 0x0100, 0 },
		pci_case{ "group_71_conventional_bus", 0x7102, true, 0x4, 64, 64, 0x06, 0x0003, 0x4 },
		pci_case{ "chip_2000_state_bit_13", 0x2000, false, 0x8, 64, 64, 0x06, 0x0003, 0x2008 }),
	[](const ::testing::TestParamInfo<pci_case>& info) { return info.param.name; });

TEST_F(bcmgb_bench, power_up_and_d0_write_their_shadows) {
	uint8_t pm = 0;
	make(0x1648, 0x7102, [&] {
		model->add_pcie(0);
		pm = model->add_pm(0x0003);
		model->reg[0x4000] = 0x100;
	});
	ASSERT_EQ(nimb::bcmgb_read_chip_id(&p), 0);
	uint16_t pmcsr;
	nimb::bcmgb_power_up(&p);
	std::memcpy(&pmcsr, &model->fn->config[pm + 4], 2);
	EXPECT_EQ(pmcsr, 0u);
	EXPECT_EQ(model->reg[0x4000], 0x102u);
	EXPECT_EQ(model->config32(0x68), 0x7102009au);
	p.local_ctrl = 0x01009008;
	nimb::bcmgb_set_power_d0(&p);
	std::memcpy(&pmcsr, &model->fn->config[pm + 4], 2);
	// Bit 15 is the PME status, which real hardware clears when a one is written. The model's
	// configuration bytes keep the written value, so the write can be seen here.
	EXPECT_EQ(pmcsr, 0x8000u);
	EXPECT_EQ(model->reg[0x6808], 0x01009008u);
}

} // namespace

namespace {

// The control word depends on the chip, its bus capability and the words at 0x70 and 0x74, so each
// row sets all of them.
struct dma_case {
	const char* name;
	uint32_t id16, product;
	bool pcie, pcix;
	uint32_t state, clock;
	uint32_t value;
};

class bcmgb_dma_control : public bcmgb_bench, public ::testing::WithParamInterface<dma_case> {};

TEST_P(bcmgb_dma_control, value_follows_the_chip_and_its_bus) {
	const dma_case& c = GetParam();
	make(c.id16 == 0xf000 ? 0x16a0 : 0x1648, c.id16, [&] {
		if (c.product)
			model->set_config32(0xbc, c.product);
		if (c.pcie)
			model->add_pcie(0);
		if (c.pcix)
			model->add_pcix();
		model->set_config32(0x70, c.state);
		model->set_config32(0x74, c.clock);
	});
	ASSERT_EQ(nimb::bcmgb_read_chip_id(&p), 0);
	EXPECT_EQ(nimb::bcmgb_dma_control_value(&p), c.value);
}

// Bus type alone does not settle the value: the two conventional rows, both with state 0x4, expect
// 0x763f0000 and 0x76ff000f. Gen4 expects a plain 1, without the 0x76 top byte of the other rows.
INSTANTIATE_TEST_SUITE_P(table, bcmgb_dma_control,
	::testing::Values(dma_case{ "gen4", 0xf000, 0x57785000, true, false, 0, 0, 1 },
		dma_case{ "pcie", 0xa001, 0, true, false, 0, 0, 0x76180000 },
		dma_case{ "conventional_asic_03", 0x3001, 0, false, false, 0x4, 0, 0x763f0000 },
		dma_case{ "conventional_asic_07", 0x7102, 0, false, true, 0x4, 0, 0x76ff000f },
		dma_case{ "pcix_asic_01", 0x1002, 0, false, true, 0, 0x5, 0x769c0000 },
		dma_case{ "pcix_asic_02_clock_7", 0x2002, 0, false, true, 0, 0x7, 0x769f4000 },
		dma_case{ "pcix_asic_08", 0x8000, 0, false, true, 0, 0, 0x76144000 },
		dma_case{ "pcix_asic_09", 0x9000, 0, false, true, 0, 0, 0x76148000 },
		dma_case{ "pcix_asic_00", 0x0100, 0, false, true, 0, 0, 0x76db000f }),
	[](const ::testing::TestParamInfo<dma_case>& info) { return info.param.name; });

} // namespace
