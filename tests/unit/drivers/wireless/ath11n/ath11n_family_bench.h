// What the two chip families' benches share: a record past initialisation
// with one family's MAC operations over the bench's stand-ins, the writes
// to chosen registers, the interrupt-status set-up, and the checks both
// families' interrupt status and PCIe power save pass alike.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "drivers/wireless/ath11n/ath11n_bench.h"
#include "drivers/wireless/ath11n/ath11n_mac.h"

namespace hw_test {

constexpr uint32_t bit(unsigned int n) { return 1u << n; }

// A SerDes table of the test's own (the chips' values are not carried).
inline nimb::ath_ini_array table(const uint32_t* rows, uint32_t count, uint32_t columns) {
	nimb::ath_ini_array a{};
	a.rows = rows;
	a.count = count;
	a.columns = columns;
	return a;
}

class ath11n_family_bench : public ath11n_bench {
protected:
	// A record on the chip with the family's MAC operations installed.
	void family_chip(uint16_t devid, uint32_t mac_version, void (*mac_attach)(nimb::ath_hw_context*)) {
		hw.reset();
		model.reset();
		attach_initialised({}, devid, mac_version);
		mac_attach(hw.get());
	}

	std::vector<reg_access> writes_to(std::initializer_list<uint32_t> regs) {
		std::vector<reg_access> out;
		for (const auto& a : model->writes()) {
			for (uint32_t r : regs)
				if (a.offset == r)
					out.push_back(a);
		}
		return out;
	}

	// The family's attach from empty operations fills every slot it owns.
	void expect_attach_fills_slots(const nimb::ath11n_family& f) {
		hw->ops = {};
		f.hw_ops_attach(hw.get());
		const nimb::ath11n_hw_operations& o = hw->ops;
		EXPECT_TRUE(o.pcie_powersave_config && o.rx_enable && o.desc_link_set && o.desc_link_get && o.isr_get &&
			    o.tx_desc_fill && o.tx_desc_process && o.tx_desc_11n_set && o.tx_rate_scenario_set &&
			    o.aggr_first_set && o.aggr_middle_set && o.aggr_last_set && o.aggr_clear &&
			    o.clear_dest_mask_set);
	}

	// Middle, last and clear aggregation bits and the clear-destination-
	// mask bit, in the words of the layout: `flags` (clear mask, bit 24),
	// `buf` (more aggregate 29, aggregate 30), `aggr` (length 0-15, pad
	// delimiters 18-25, key type 26-27), starting from an aggregate of
	// 1000 bytes with key type 2.
	void expect_aggr_words(uint32_t* ds, unsigned int flags, unsigned int buf, unsigned int aggr) {
		ds[buf] = 0x1000;
		ds[aggr] = 2u << 26 | 1000;
		hw->ops.aggr_middle_set(hw.get(), ds, 12);
		EXPECT_EQ(ds[buf], 0x1000u | bit(29) | bit(30));
		EXPECT_EQ(ds[aggr], 2u << 26 | 12u << 18 | 1000);
		hw->ops.aggr_last_set(hw.get(), ds);
		EXPECT_EQ(ds[buf], 0x1000u | bit(30));
		EXPECT_EQ(ds[aggr], 2u << 26 | 1000);
		hw->ops.aggr_clear(hw.get(), ds);
		EXPECT_EQ(ds[buf], 0x1000u);
		ds[flags] = 60;
		hw->ops.clear_dest_mask_set(hw.get(), ds, true);
		EXPECT_EQ(ds[flags], 60u | bit(24));
		hw->ops.clear_dest_mask_set(hw.get(), ds, false);
		EXPECT_EQ(ds[flags], 60u);
	}

	// Interrupts wanted, the RTC on, the asynchronous cause set.
	void isr_setup() {
		hw->ier_wanted = 1;
		model->set(0x704c, 1);
		model->set(0x4038, 0x2);
	}

	// The primary status (0x80) and its read-and-clear copy (0xc0).
	void primary(uint32_t isr) {
		model->set(0x80, isr);
		model->set(0xc0, isr);
	}

	struct s2_case {
		uint32_t s2, ints;
	};

	// Secondary status 2 (0x8c) behind the summary bit: each bit and the
	// driver's bit it reports.
	void expect_s2_mapping(std::initializer_list<s2_case> cases) {
		for (const s2_case& c : cases) {
			SCOPED_TRACE(c.s2);
			primary(0x800000);
			model->set(0x8c, c.s2);
			uint32_t mask = 0xdead;
			ASSERT_TRUE(hw->ops.isr_get(hw.get(), &mask));
			EXPECT_EQ(mask, c.ints);
		}
	}

	struct sync_case {
		uint32_t sync, ints;
		bool host_reset;
	};

	// Synchronous causes alone (0x4028): the mask reported, the host
	// interface reset (0x100 then 0 to 0x4000) where wanted, and the causes
	// written back.
	void expect_sync_causes(std::initializer_list<sync_case> cases) {
		model->set(0x4038, 0);
		for (const sync_case& c : cases) {
			SCOPED_TRACE(c.sync);
			model->trace().clear();
			model->set(0x4028, c.sync | 0x80000);
			uint32_t mask = 0;
			ASSERT_TRUE(hw->ops.isr_get(hw.get(), &mask));
			EXPECT_EQ(mask, c.ints);
			std::vector<reg_access> w = writes_to({ 0x4000, 0x4028 });
			ASSERT_EQ(w.size(), c.host_reset ? 3u : 1u);
			if (c.host_reset) {
				EXPECT_EQ(w[0].offset, 0x4000u);
				EXPECT_EQ(w[0].value, 0x100u);
				EXPECT_EQ(w[1].offset, 0x4000u);
				EXPECT_EQ(w[1].value, 0u);
			}
			EXPECT_EQ(w.back().offset, 0x4028u);
			EXPECT_EQ(w.back().value, c.sync);
		}
	}

	// Not PCI Express, or power save never to be touched: no write.
	void expect_powersave_untouched(void (*config)(nimb::ath_hw_context*, int, int)) {
		for (uint32_t ps_enable : { 0u, 2u }) {
			SCOPED_TRACE(ps_enable);
			hw->is_pciexpress = ps_enable == 0 ? 0 : 1;
			hw->config.pcie_powersave_enable = static_cast<uint8_t>(ps_enable);
			model->trace().clear();
			config(hw.get(), 0, 0);
			EXPECT_TRUE(model->writes().empty());
		}
	}
};

} // namespace hw_test
