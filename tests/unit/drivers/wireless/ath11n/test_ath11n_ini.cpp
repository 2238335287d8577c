// The initialisation arrays on the model: which array each chip gets (by
// the shape its table has, and which of several alternatives), the order
// of what array processing writes around the arrays in both families, its
// refusal of an unknown channel mode, the AR5008 RF banks with their 3-bit
// fields, the pause every 64 writes and a failed allocation, the forced
// bias, the AR9287 CCK FIR choice and the AR9271 ANI array.
#include <gtest/gtest.h>

#include <vector>

#include "codec/heap_guard.h"
#include "core/errno.h"
#include "drivers/wireless/ath11n/ath11n_bench.h"
#include "drivers/wireless/ath11n/ath11n_hw.h"
#include "platform/host/host_io.h"

namespace {

using namespace nimb;
using hw_test::ath11n_model;
using hw_test::ath11n_model_chip;
using hw_test::reg_access;

// The size of an initialisation array and the number of the table it came from. The number tells
// apart alternatives of equal size, such as the AR9280's three 130 x 6 RX gain tables, so a test
// can check which one was chosen without comparing contents.
struct shape {
	uint32_t rows, columns, table;
	bool operator==(const shape&) const = default;
};
// Lets a failed comparison print both shapes in readable form rather than as raw bytes.
std::ostream& operator<<(std::ostream& o, const shape& s) {
	return o << s.rows << " x " << s.columns << " (table " << s.table << ")";
}
shape of(const ath_ini_array& a) { return { a.shape_rows, a.columns, a.shape_table }; }
// The shape of an array slot left zeroed, expected wherever a chip has no such table.
constexpr shape NONE = { 0, 0, 0 };

// A test's own rows: register, then the value of each column (column n
// holds 0x11 × n plus the row, so a write shows its column).
struct test_array {
	// columns counts the register column too, so 6 gives five values per row. Row 0 column 4 holds
	// 0x44 and row 1 column 2 holds 0x23. From row 17 on a value no longer names its column by
	// itself: row 17 column 1 is 0x22, the same as row 0 column 2.
	test_array(std::vector<uint32_t> regs, uint32_t columns) : columns(columns) {
		for (uint32_t r = 0; r < regs.size(); r++) {
			words.push_back(regs[r]);
			for (uint32_t c = 1; c < columns; c++)
				words.push_back(0x11 * c + r);
		}
	}
	// The result points into words and owns nothing, so the test_array must outlive each use the
	// driver makes of it; the tests declare theirs outside their case loops for this. The row
	// count is the word count divided by columns, which must not be zero.
	ath_ini_array array() const {
		return { words.data(), static_cast<uint32_t>(words.size() / columns), columns, 0, 0 };
	}
	std::vector<uint32_t> words;
	uint32_t columns;
};

// A write, or a bench marker (width 0, its number as the offset).
struct access {
	uint32_t offset;
	// In bytes: w() builds 4-byte writes, and 0 is kept for markers.
	unsigned int width;
	uint64_t value;
	bool operator==(const access&) const = default;
};
std::ostream& operator<<(std::ostream& o, const access& a) {
	return o << std::hex << "{0x" << a.offset << " w" << a.width << " 0x" << a.value << "}";
}
access w(uint32_t offset, uint32_t value) { return { offset, 4, value }; }
// Takes the number from the model's own marker(), so it equals the one that mark() leaves in the
// trace. writes() forces the value of a zero-width entry to 0, so a marker matches only if its
// value here is 0 too.
access marker(const char* name) {
	reg_access m = ath11n_model::marker(name);
	return { m.offset, m.width, m.value };
}

// Attaches one driver family to the model without running hardware initialisation, then turns the
// model's trace into lists a test can compare. Pauses, the ADDAC step and the transmit power step
// show up as markers between the register writes, so a single comparison checks both values and
// order.
class ath11n_ini_bench : public hw_test::ath11n_bench {
protected:
	// The MAC version alone decides both the model's baseband and the family whose operations are
	// attached: AR9300 and later get the AR9003 set, earlier ones the AR9002 set. The device ID
	// stays 0x0023 even when the case is another chip. Each case calls this anew, so nothing set
	// on hw before the call should be relied on.
	void attach_family(uint32_t mac_version, uint16_t revision = 0) {
		ath11n_model_chip chip;
		chip.ar9003_baseband = mac_version >= ATH11N_MAC_AR9300;
		attach_initialised(chip, 0x0023, mac_version);
		// attach_initialised takes the version but no revision, so the revision has to be filled
		// in afterwards, and before the family's operations are attached.
		hw->hw_version.mac_revision = revision;
		// The stub writes nothing to the chip. Its marker shows where among the register writes
		// array processing calls it.
		eep_ops.addac_set = [](ath_hw_context*, ath11n_channel*) { mark("addac_set"); };
		(mac_version >= ATH11N_MAC_AR9300 ? ath11n_ar9003_family : ath11n_ar9002_family).hw_ops_attach(hw.get());
		// Two chains each way; these masks are the value 3 in the expected writes to 0x99a4,
		// 0xa39c and 0x832c, or to 0xa2a0, 0xa2c0 and 0x832c on the AR9003 family.
		hw->rxchainmask = 3;
		hw->txchainmask = 3;
	}
	// Frees the banks while hw still exists, which the base class's TearDown may end. It also runs
	// when a test has already freed them or never allocated any, so the free has to accept both.
	// The slot is null on chips without RF banks.
	void TearDown() override {
		if (hw && hw->priv_ops.rf_banks_free)
			hw->priv_ops.rf_banks_free(hw.get());
		// The delay hook is global to the host layer. Left set, it would keep adding markers after
		// this test's model has gone.
		host_io_on_delay(nullptr, nullptr);
		ath11n_bench::TearDown();
	}
	// Every pause leaves a "delay" marker in the trace.
	void mark_delays() {
		// Tests turn this on after clearing the trace and remove the hook right after the call
		// they check, so pauses elsewhere leave no markers.
		host_io_on_delay([](void*) { mark("delay"); }, nullptr);
	}
	// Keeps markers in place among the writes and gives them the value 0, so whatever the trace
	// stores there cannot upset a comparison.
	std::vector<access> writes() const {
		std::vector<access> out;
		for (const reg_access& a : model->writes())
			out.push_back({ a.offset, a.width, a.width ? a.value : 0 });
		return out;
	}
	// The width test leaves out markers, whose number sits in the offset field and could equal a
	// register. Comparing the result with a one-element list checks the value and also that the
	// register was written exactly once.
	std::vector<uint32_t> writes_to(uint32_t offset) const {
		std::vector<uint32_t> out;
		for (const reg_access& a : model->writes())
			if (a.width && a.offset == offset)
				out.push_back(static_cast<uint32_t>(a.value));
		return out;
	}
};

// Runs the selector only and compares shapes. Where two rows share a MAC version, the second
// setting picks the table: AR9160 revision 1 expects ADDAC table 1 and revision 2 table 2, while
// the AR9280's clock request moves the SerDes array from table 1 to table 2.
TEST_F(ath11n_ini_bench, ar5008_and_ar9002_arrays_by_chip) {
	struct chip_case {
		const char* what;
		uint32_t mac;
		uint16_t revision;
		uint8_t clock_req;
		// bank6 is the expected shape of both the plain bank 6 array and the 6-TPC one.
		shape modes, common, addac, bank6, serdes, additional, ar9271_only, ani;
	};
	const chip_case cases[] = {
		{ "AR5416 PCIe", 0x0c, 0, 0, { 63, 6, 1 }, { 374, 2, 1 }, { 37, 2, 1 }, { 33, 3, 1 }, NONE, NONE, NONE, NONE },
		{ "AR5416 PCI", 0x0d, 2, 0, { 63, 6, 1 }, { 374, 2, 1 }, { 37, 2, 1 }, { 33, 3, 1 }, NONE, NONE, NONE, NONE },
		{ "AR9100", 0x14, 0, 0, { 66, 6, 1 }, { 371, 2, 1 }, { 32, 2, 1 }, { 33, 3, 1 }, NONE, NONE, NONE, NONE },
		{ "AR9160 rev 1", 0x40, 1, 0, { 64, 6, 1 }, { 374, 2, 1 }, { 32, 2, 1 }, { 33, 3, 1 }, NONE, NONE, NONE, NONE },
		{ "AR9160 rev 2", 0x40, 2, 0, { 64, 6, 1 }, { 374, 2, 1 }, { 32, 2, 2 }, { 33, 3, 1 }, NONE, NONE, NONE, NONE },
		{ "AR9280", 0x80, 0, 0, { 46, 6, 1 }, { 340, 2, 1 }, NONE, NONE, { 10, 2, 1 }, { 13, 3, 1 }, NONE, NONE },
		{ "AR9280 clock request", 0x80, 0, 1, { 46, 6, 1 }, { 340, 2, 1 }, NONE, NONE, { 10, 2, 2 }, { 13, 3, 1 },
		  NONE, NONE },
		{ "AR9285", 0xc0, 0, 0, { 302, 6, 1 }, { 316, 2, 1 }, NONE, NONE, { 10, 2, 1 }, NONE, NONE, NONE },
		{ "AR9271", 0x140, 0, 0, { 303, 6, 1 }, { 325, 2, 1 }, NONE, NONE, NONE, NONE, { 2, 6, 1 }, { 8, 6, 1 } },
		{ "AR9287", 0x180, 0, 1, { 43, 6, 1 }, { 365, 2, 1 }, NONE, NONE, { 10, 2, 2 }, NONE, NONE, NONE },
	};
	for (const chip_case& c : cases) {
		SCOPED_TRACE(c.what);
		attach_family(c.mac, c.revision);
		// Has to be set before the selector runs, since the selector chooses the SerDes table from
		// it.
		hw->config.pcie_clock_req = c.clock_req;
		hw->priv_ops.ini_mode_regs_select(hw.get());
		EXPECT_EQ(of(hw->ini_modes), c.modes);
		EXPECT_EQ(of(hw->ini_common), c.common);
		EXPECT_EQ(of(hw->ini_addac_table), c.addac);
		EXPECT_EQ(of(hw->ini_bank6), c.bank6);
		EXPECT_EQ(of(hw->ini_bank6_tpc), c.bank6);
		EXPECT_EQ(of(hw->ini_pcie_serdes), c.serdes);
		EXPECT_EQ(of(hw->ini_modes_additional), c.additional);
		EXPECT_EQ(of(hw->ini_modes_ar9271_1_0_only), c.ar9271_only);
		EXPECT_EQ(of(hw->ini_ar9271_ani_reg), c.ani);
		// Bank 6 stands for the whole set: the chips that have it are the ones with RF banks, and
		// for them the other banks and the RF gain table have the same shape throughout.
		if (c.bank6.rows) {
			EXPECT_EQ(of(hw->ini_bank0), (shape{ 2, 2, 1 }));
			EXPECT_EQ(of(hw->ini_bb_rfgain), (shape{ 64, 3, 1 }));
			EXPECT_EQ(of(hw->ini_bank3), (shape{ 1, 3, 1 }));
			EXPECT_EQ(of(hw->ini_bank7), (shape{ 2, 2, 1 }));
		}
		if (c.mac == 0x140) {
			EXPECT_EQ(of(hw->ini_modes_high_power_tx_gain_ar9271), (shape{ 33, 6, 1 }));
			EXPECT_EQ(of(hw->ini_modes_normal_power_tx_gain_ar9271), (shape{ 33, 6, 1 }));
		}
		// The CCK FIR pair from the AR9287 on.
		hw->ini_cckfir_normal = hw->ini_cckfir_japan2484 = {};
		// Both slots were just cleared, so what they hold afterwards comes from this call and not
		// from the mode selector before it.
		ath11n_ar9002_family.ini_cck_fir_select(hw.get());
		shape fir = c.mac >= 0x180 ? shape{ 3, 2, 1 } : NONE;
		EXPECT_EQ(of(hw->ini_cckfir_normal), fir);
		EXPECT_EQ(of(hw->ini_cckfir_japan2484), fir);
	}
}

// Which inputs count depends on the chip. On the AR9280 the RX type is used from minor revision 17
// and the TX type at 19: minor 16 with TX type 1 still expects the first TX table. On the AR9285
// and AR9271 the TX type picks the normal or high-power pair, and register 0x7868 the table within
// it.
TEST_F(ath11n_ini_bench, ar9002_gain_arrays_by_eeprom_and_analog_register) {
	struct gain_case {
		const char* what;
		uint32_t mac;
		// top2 is the starting value of register 0x7868. In the cases here the even values 0 and
		// 0x2 expect the first table of a pair, the odd values 0x9 and 0xf1 the second.
		uint32_t minor, rx_type, tx_type, top2;
		shape rx, tx;
	};
	const gain_case cases[] = {
		{ "AR9287 single tables", 0x180, 0, 0, 0, 0, { 258, 6, 1 }, { 45, 6, 1 } },
		{ "AR9280 minor 16: third RX, first TX", 0x80, 16, 0, 1, 0, { 130, 6, 3 }, { 31, 6, 1 } },
		{ "AR9280 minor 17 type 0", 0x80, 17, 0, 1, 0, { 130, 6, 1 }, { 31, 6, 1 } },
		{ "AR9280 minor 17 type 1", 0x80, 17, 1, 0, 0, { 130, 6, 2 }, { 31, 6, 1 } },
		{ "AR9280 minor 19 types 2 and 1", 0x80, 19, 2, 1, 0, { 130, 6, 3 }, { 31, 6, 2 } },
		{ "AR9280 minor 19 TX type 2", 0x80, 19, 0, 2, 0, { 130, 6, 1 }, { 31, 6, 1 } },
		{ "AR9285 normal pair, first", 0xc0, 0, 0, 0, 0, NONE, { 37, 6, 1 } },
		{ "AR9285 normal pair, second", 0xc0, 0, 0, 0, 0x9, NONE, { 37, 6, 2 } },
		{ "AR9285 high-power pair, first", 0xc0, 0, 0, 1, 0x2, NONE, { 37, 6, 3 } },
		{ "AR9271 high-power pair, second", 0x140, 0, 0, 1, 0xf1, NONE, { 37, 6, 4 } },
		{ "AR5416 none", 0x0d, 0, 0, 0, 0, NONE, NONE },
	};
	for (const gain_case& c : cases) {
		SCOPED_TRACE(c.what);
		attach_family(c.mac);
		// The bench's eeprom answers by parameter number: 14 is the minor revision, 18 the RX gain
		// type and 20 the TX gain type. They must be in place before the gain selector asks for
		// them.
		eeprom[14] = c.minor;
		eeprom[18] = c.rx_type;
		eeprom[20] = c.tx_type;
		model->set(0x7868, c.top2);
		hw->priv_ops.ini_mode_regs_select(hw.get());
		// Kept after the mode selector, so that a slot it fills cannot be overwritten by the
		// broader selection.
		hw->priv_ops.ini_gain_regs_select(hw.get());
		EXPECT_EQ(of(hw->ini_modes_rxgain), c.rx);
		EXPECT_EQ(of(hw->ini_modes_txgain), c.tx);
	}
}

TEST_F(ath11n_ini_bench, ar9003_arrays_by_chip_and_gain_type) {
	struct chip_case {
		const char* what;
		uint32_t mac;
		uint16_t revision;
		// For example 0x31 is TX type 3 and RX type 1, which on the AR9300 expects TX table 4 and
		// RX table 1. On the AR9340 the same byte still expects TX table 1.
		uint8_t gain_byte;	// EEPROM byte 48: TX type high nibble, RX low
		// Each block has up to three stages, pre, core and post, held at indexes 0, 1 and 2 of its
		// slot array.
		shape mac_core, mac_post, bb_pre, bb_core, bb_post, radio_core, radio_post, soc_pre, soc_post;
		shape additional, additional_40m, serdes, tx, rx;
	};
	const chip_case cases[] = {
		{ "AR9300 types 0/0", 0x1c0, 0, 0x00, { 155, 2, 1 }, { 8, 5, 1 }, NONE, { 159, 2, 1 }, { 52, 5, 1 },
		  { 140, 2, 1 }, { 9, 5, 1 }, { 6, 2, 1 }, { 1, 5, 1 }, { 9, 3, 1 }, NONE, { 3, 2, 1 }, { 102, 5, 1 },
		  { 256, 2, 2 } },
		{ "AR9300 types 3/1", 0x1c0, 0, 0x31, { 155, 2, 1 }, { 8, 5, 1 }, NONE, { 159, 2, 1 }, { 52, 5, 1 },
		  { 140, 2, 1 }, { 9, 5, 1 }, { 6, 2, 1 }, { 1, 5, 1 }, { 9, 3, 1 }, NONE, { 3, 2, 1 }, { 102, 5, 4 },
		  { 256, 2, 1 } },
		{ "AR9300 TX type 5 takes type 0's", 0x1c0, 0, 0x52, { 155, 2, 1 }, { 8, 5, 1 }, NONE, { 159, 2, 1 },
		  { 52, 5, 1 }, { 140, 2, 1 }, { 9, 5, 1 }, { 6, 2, 1 }, { 1, 5, 1 }, { 9, 3, 1 }, NONE, { 3, 2, 1 },
		  { 102, 5, 1 }, { 256, 2, 2 } },
		{ "AR9485 revision 1", 0x240, 1, 0x21, { 158, 2, 1 }, { 8, 5, 1 }, { 16, 2, 1 }, { 133, 2, 1 },
		  { 41, 5, 1 }, { 61, 2, 1 }, { 5, 2, 1 }, { 8, 2, 1 }, NONE, NONE, NONE, { 3, 2, 1 }, { 69, 5, 3 },
		  { 128, 2, 1 } },
		{ "AR9485 revision 2", 0x240, 2, 0x10, { 155, 2, 1 }, { 8, 5, 1 }, NONE, { 159, 2, 1 }, { 52, 5, 1 },
		  { 140, 2, 1 }, { 9, 5, 1 }, { 6, 2, 1 }, { 1, 5, 1 }, { 9, 3, 1 }, NONE, { 3, 2, 1 }, { 102, 5, 2 },
		  { 256, 2, 2 } },
		{ "AR9340 RX type 1", 0x300, 0, 0x31, { 160, 2, 1 }, { 8, 5, 1 }, NONE, { 172, 2, 1 }, { 43, 5, 1 },
		  { 102, 2, 1 }, { 5, 5, 1 }, { 5, 2, 1 }, { 1, 5, 1 }, { 9, 3, 1 }, { 3, 2, 1 }, NONE, { 69, 5, 1 },
		  { 256, 2, 1 } },
		{ "AR9340 RX type 2", 0x300, 0, 0x02, { 160, 2, 1 }, { 8, 5, 1 }, NONE, { 172, 2, 1 }, { 43, 5, 1 },
		  { 102, 2, 1 }, { 5, 5, 1 }, { 5, 2, 1 }, { 1, 5, 1 }, { 9, 3, 1 }, { 3, 2, 1 }, NONE, { 69, 5, 1 },
		  { 256, 2, 2 } },
	};
	for (const chip_case& c : cases) {
		SCOPED_TRACE(c.what);
		attach_family(c.mac, c.revision);
		// A raw image byte in hw itself, not the bench's parameter map that the AR9002 gain test
		// fills.
		hw->eeprom[48] = c.gain_byte;
		hw->priv_ops.ini_mode_regs_select(hw.get());
		hw->priv_ops.ini_gain_regs_select(hw.get());
		EXPECT_EQ(of(hw->ini_mac[1]), c.mac_core);
		EXPECT_EQ(of(hw->ini_mac[2]), c.mac_post);
		// The pre slot of the MAC and radio and the core slot of the SoC are expected empty for
		// every chip here, so these have no column in the case table.
		EXPECT_EQ(of(hw->ini_mac[0]), NONE);
		EXPECT_EQ(of(hw->ini_bb[0]), c.bb_pre);
		EXPECT_EQ(of(hw->ini_bb[1]), c.bb_core);
		EXPECT_EQ(of(hw->ini_bb[2]), c.bb_post);
		EXPECT_EQ(of(hw->ini_radio[0]), NONE);
		EXPECT_EQ(of(hw->ini_radio[1]), c.radio_core);
		EXPECT_EQ(of(hw->ini_radio[2]), c.radio_post);
		EXPECT_EQ(of(hw->ini_soc[0]), c.soc_pre);
		EXPECT_EQ(of(hw->ini_soc[1]), NONE);
		EXPECT_EQ(of(hw->ini_soc[2]), c.soc_post);
		EXPECT_EQ(of(hw->ini_modes_additional), c.additional);
		EXPECT_EQ(of(hw->ini_modes_additional_40m), c.additional_40m);
		EXPECT_EQ(of(hw->ini_pcie_serdes), c.serdes);
		// The low-power array is held to the same shape as the normal one, including being absent
		// on the AR9340.
		EXPECT_EQ(of(hw->ini_pcie_serdes_low_power), c.serdes);
		EXPECT_EQ(of(hw->ini_modes_txgain), c.tx);
		EXPECT_EQ(of(hw->ini_modes_rxgain), c.rx);
	}
}

// Array processing writes the arrays it is given and these words around
// them, in this order.  One row per array shows where each array goes.
TEST_F(ath11n_ini_bench, ar5008_processing_order) {
	// The registers differ from those in the fixed writes, so an entry in the trace can belong to
	// only one array. The two-column arrays can give only 0x11, while the wider ones show which
	// column was taken.
	const test_array addac({ 0xb000 }, 2), modes({ 0xb004 }, 6), common({ 0xb008 }, 2), rfgain({ 0xb00c }, 3),
		rxgain({ 0xb010 }, 6), txgain({ 0xb014 }, 6), additional({ 0xb018 }, 3);
	// Transmit power is expected last in each case, after the array values and the fixed words.
	const access addac_set = marker("addac_set"), txpower = marker("txpower_set");
	struct order_case {
		const char* what;
		uint32_t mac;
		uint16_t revision;
		uint16_t mhz;
		uint32_t flags, mode;
		std::vector<access> want;
	};
	// Channel flags, separate from the mode: the flags give the band, while the mode picks the
	// column. The AR9100 case pairs G flags with mode B and still expects column 4.
	const uint32_t A = ATH11N_CHAN_5GHZ | ATH11N_CHAN_OFDM, G = ATH11N_CHAN_2GHZ | ATH11N_CHAN_OFDM;
	const order_case cases[] = {
		{ "AR5416 rev 2, A on fast clock: ADDAC, modes column 1, common, RF gain column 1, additional, 0xa22c",
		  0x0d, 2, 5180, A, ATH11N_MODE_A,
		  { w(0x9800, 7), w(0x9830, 1), addac_set, w(0xb000, 0x11), w(0x9830, 0), w(0xb004, 0x11), w(0xb008, 0x11),
		    w(0xb00c, 0x11), w(0xb018, 0x11), w(0x8048, 0x2000020), w(0xa22c, 0x11), w(0x9804, 0x3c0), w(0x8318, 0),
		    w(0x64, 0x190000), w(0x6c, 0xf0000), w(0x99a4, 3), w(0xa39c, 3), w(0x832c, 3), txpower } },
		{ "AR9280 G-HT20: modes, RX and TX gain column 4, RF gain column 2, only bit 20 of 0x8344 cleared",
		  0x80, 0, 2412, G, ATH11N_MODE_G_HT20,
		  { w(0x9800, 7), w(0x9830, 1), addac_set, w(0x9830, 0), w(0xb004, 0x44), w(0xb010, 0x44),
		    w(0xb014, 0x44), w(0xb008, 0x11), w(0xb00c, 0x22), w(0x8048, 0x2000020), w(0x8344, 0x2000001),
		    w(0x9804, 0x3c0), w(0x8318, 0), w(0x64, 0x190000), w(0x6c, 0xf0000), w(0x99a4, 3), w(0xa39c, 3),
		    w(0x832c, 3), txpower } },
		{ "AR9280 A-HT40+ on fast clock: column 2, the additional modes array",
		  0x80, 0, 5200, A, ATH11N_MODE_A_HT40PLUS,
		  { w(0x9800, 7), w(0x9830, 1), addac_set, w(0x9830, 0), w(0xb004, 0x22), w(0xb010, 0x22),
		    w(0xb014, 0x22), w(0xb008, 0x11), w(0xb00c, 0x11), w(0xb018, 0x22), w(0x8048, 0x2000020),
		    w(0x8344, 0x2000001), w(0x9804, 0x3d4), w(0x8318, 0), w(0x64, 0x190000), w(0x6c, 0xf0000), w(0x99a4, 3),
		    w(0xa39c, 3), w(0x832c, 3), txpower } },
		{ "AR9287 G: bits 0x2100000 of 0x8344 cleared", 0x180, 0, 2437, G, ATH11N_MODE_G,
		  { w(0x9800, 7), w(0x9830, 1), addac_set, w(0x9830, 0), w(0xb004, 0x44), w(0xb010, 0x44),
		    w(0xb014, 0x44), w(0xb008, 0x11), w(0xb00c, 0x22), w(0x8048, 0x2000020), w(0x8344, 0x1),
		    w(0x9804, 0x3c0), w(0x8318, 0), w(0x64, 0x190000), w(0x6c, 0xf0000), w(0x99a4, 3), w(0xa39c, 3),
		    w(0x832c, 3), txpower } },
		{ "AR9100 B: 0xa22c, 0x99ec, 0xa268 bit 1", 0x14, 0, 2412, G, ATH11N_MODE_B,
		  { w(0x9800, 7), w(0x9830, 1), addac_set, w(0xb000, 0x11), w(0x9830, 0), w(0xb004, 0x44),
		    w(0xb008, 0x11), w(0xb00c, 0x22), w(0x8048, 0x2000020), w(0xa22c, 0x11), w(0x99ec, 0x1), w(0x9804, 0x3c0),
		    w(0x8318, 0), w(0x64, 0x190000), w(0x6c, 0xf0000), w(0x99a4, 3), w(0xa39c, 3), w(0x832c, 3),
		    w(0xa268, 0x2), txpower } },
	};
	for (const order_case& c : cases) {
		SCOPED_TRACE(c.what);
		attach_family(c.mac, c.revision);
		// Given to every chip, so the additional array's write to 0xb018 depends on the channel:
		// it is expected in the two 5 GHz cases only.
		hw->caps.hw_caps |= ATH11N_CAP_FASTCLOCK;
		// Must come before the assignments below, or the selector would put the real tables back
		// over the test's one-row arrays.
		hw->priv_ops.ini_mode_regs_select(hw.get());
		hw->ini_modes = modes.array();
		hw->ini_common = common.array();
		hw->ini_bb_rfgain = rfgain.array();
		hw->ini_modes_rxgain = rxgain.array();
		hw->ini_modes_txgain = txgain.array();
		hw->ini_modes_additional = additional.array();
		// Chips from 0x80 on have no RF bank slots and expect no ADDAC row. The ADDAC array must
		// be set before the allocation, which also takes the buffer for its copy.
		if (c.mac < 0x80) {
			hw->ini_addac_table = addac.array();
			ASSERT_EQ(hw->priv_ops.rf_banks_alloc(hw.get()), 0);
		}
		// Bits 25, 20 and 0 are set. The AR9280 must leave 0x2000001 and the AR9287 0x1; bit 0
		// surviving shows the register is modified rather than overwritten.
		model->set(0x8344, 0x2100001);
		// The AR9100 must clear the ten bits 16-25 and keep bit 0, giving 0x1.
		model->set(0x99ec, 0x03ff0001);
		ath11n_channel* ch = channel(1, c.mhz, c.flags, c.mode);
		// Drops what the set-up put in the trace, so the comparison starts at the first write of
		// array processing.
		model->trace().clear();
		ASSERT_EQ(hw->priv_ops.ini_process(hw.get(), ch), 0);
		EXPECT_EQ(writes(), c.want);
		// The next case attaches a fresh hw, so buffers not freed here would be lost.
		if (hw->priv_ops.rf_banks_free)
			hw->priv_ops.rf_banks_free(hw.get());
	}
}

// The modes array: 0x7894 loses bit 0x400000 when the analog fix-up is
// needed, and each analog register (0x7800-0x789f) write is followed by a
// pause while the analog shift register is on and the bus is not USB.
TEST_F(ath11n_ini_bench, ar9280_modes_array_analog_fixup_and_pauses) {
	// Only column 4, the one mode G uses, holds values, so a wrong column would write 0. The
	// middle row lies just past the analog range and the last row at its final register, which
	// tests the upper limit from both sides.
	const uint32_t rows[] = { 0x7894, 0, 0, 0, 0x400044, 0, 0x78a0, 0, 0, 0, 0x44, 0,
				  0x789c, 0, 0, 0, 0x44, 0 };
	const ath_ini_array modes = { rows, 3, 6, 0, 0 };
	struct analog_case {
		const char* what;
		uint32_t bus;
		uint8_t shiftreg;
		bool fixup;
		uint32_t value_7894;
		bool pauses;
	};
	const analog_case cases[] = {
		{ "fix-up, shift register on", ATH11N_BUS_PCI, 1, true, 0x44, true },
		{ "no fix-up", ATH11N_BUS_PCI, 1, false, 0x400044, true },
		{ "shift register off", ATH11N_BUS_PCI, 0, true, 0x44, false },
		{ "USB", ATH11N_BUS_USB, 1, true, 0x44, false },
	};
	for (const analog_case& c : cases) {
		SCOPED_TRACE(c.what);
		attach_family(0x80);
		bus_ops.type = c.bus;
		hw->config.analog_shiftreg = c.shiftreg;
		// With the fix-up, 0x400044 in the table reaches 0x7894 as 0x44; without it the value goes
		// out as it stands.
		hw->need_an_top2_fixup = c.fixup;
		hw->priv_ops.ini_mode_regs_select(hw.get());
		hw->ini_modes = modes;
		ath11n_channel* ch = channel(1, 2412, ATH11N_CHAN_2GHZ, ATH11N_MODE_G);
		model->trace().clear();
		mark_delays();
		ASSERT_EQ(hw->priv_ops.ini_process(hw.get(), ch), 0);
		host_io_on_delay(nullptr, nullptr);
		std::vector<access> want = { w(0x7894, c.value_7894), w(0x78a0, 0x44), w(0x789c, 0x44) };
		// No marker follows 0x78a0, as that register is outside the analog range. A pause too many
		// or too few shifts the entries after it and fails the comparison.
		if (c.pauses)
			want = { w(0x7894, c.value_7894), marker("delay"), w(0x78a0, 0x44), w(0x789c, 0x44), marker("delay") };
		std::vector<access> got = writes();
		// The modes array follows the 0x9830 ← 0 that ends the ADDAC step.
		ASSERT_GE(got.size(), 4 + want.size());
		// The four entries skipped are 0x9800, 0x9830 set to 1, the addac_set marker and 0x9830
		// set to 0; the AR9280 has no ADDAC rows between them. The size check above keeps these
		// iterators inside the list.
		EXPECT_EQ(std::vector<access>(got.begin() + 4, got.begin() + 4 + static_cast<long>(want.size())), want);
	}
}

// Row 31 would normally carry 0x11 + 31 = 0x30. Its neighbours keep their own values, 0x2f and
// 0x31, which shows that one row alone is replaced. The selector is not run, so the table in use
// is the test's.
TEST_F(ath11n_ini_bench, ar5416_early_parts_take_addac_row_31_as_zero) {
	std::vector<uint32_t> regs;
	for (uint32_t r = 0; r < 33; r++)
		regs.push_back(0xb000 + 4 * r);
	const test_array addac(regs, 2);
	for (uint16_t revision : { 1, 2 }) {
		SCOPED_TRACE(revision);
		attach_family(0x0c, revision);
		hw->ini_addac_table = addac.array();
		// Comes after the ADDAC array is set, because the rows are copied into a buffer sized from
		// it.
		ASSERT_EQ(hw->priv_ops.rf_banks_alloc(hw.get()), 0);
		ASSERT_EQ(hw->priv_ops.ini_process(hw.get(), channel(1, 5180, ATH11N_CHAN_5GHZ, ATH11N_MODE_A)), 0);
		// MAC version 0x0c is at or below 0x13: every revision counts as early.
		EXPECT_EQ(writes_to(0xb000 + 4 * 31), std::vector<uint32_t>{ 0 });
		EXPECT_EQ(writes_to(0xb000 + 4 * 30), std::vector<uint32_t>{ 0x11 + 30 });
		EXPECT_EQ(writes_to(0xb000 + 4 * 32), std::vector<uint32_t>{ 0x11 + 32 });
		hw->priv_ops.rf_banks_free(hw.get());
	}
}

// The one-row arrays sit at 0xb100 to 0xb12c. Stages run from pre to post, and within a stage the
// blocks run in a fixed order, so the SoC post array comes after the radio core array and before
// the MAC post array.
TEST_F(ath11n_ini_bench, ar9003_processing_order) {
	const test_array soc_pre({ 0xb100 }, 2), mac_core({ 0xb104 }, 2), bb_core({ 0xb108 }, 2), radio_core({ 0xb10c }, 2),
		mac_post({ 0xb110 }, 5), bb_post({ 0xb114 }, 5), radio_post_narrow({ 0xb118 }, 2), rxgain({ 0xb11c }, 2),
		txgain({ 0xb120 }, 5), additional({ 0xb124 }, 3), ref40({ 0xb128 }, 2), soc_post({ 0xb12c }, 5);
	const access txpower = marker("txpower_set");
	struct order_case {
		const char* what;
		uint32_t mac;
		// 1 for a 25 MHz reference clock, 0 for 40 MHz.
		uint32_t clk25;
		uint16_t mhz;
		uint32_t flags, mode;
		std::vector<access> want;
	};
	const uint32_t A = ATH11N_CHAN_5GHZ | ATH11N_CHAN_OFDM, G = ATH11N_CHAN_2GHZ | ATH11N_CHAN_OFDM;
	// 0x8344 starts at 0x41: bit 6 cleared, 0x20008 set.  0xa204 gets
	// 0x3c0 (0x3d4 for HT40+).
	const order_case cases[] = {
		{ "AR9300 G: column 4; a two-column post array uses column 1", 0x1c0, 0, 2412, G, ATH11N_MODE_G,
		  { w(0xb100, 0x11), w(0xb104, 0x11), w(0xb108, 0x11), w(0xb10c, 0x11), w(0xb12c, 0x44), w(0xb110, 0x44), w(0xb114, 0x44),
		    w(0xb118, 0x11), w(0xb11c, 0x11), w(0xb120, 0x44), w(0x8048, 0x2000020), w(0x8344, 0x20009),
		    w(0xa204, 0x3c0), w(0x8318, 0), w(0x64, 0x190000), w(0x6c, 0xf0000), w(0xa2a0, 3), w(0xa2c0, 3),
		    w(0x832c, 3), txpower } },
		{ "AR9300 A-HT40+ on fast clock: column 2 and the additional array", 0x1c0, 0, 5200, A,
		  ATH11N_MODE_A_HT40PLUS,
		  { w(0xb100, 0x11), w(0xb104, 0x11), w(0xb108, 0x11), w(0xb10c, 0x11), w(0xb12c, 0x22), w(0xb110, 0x22), w(0xb114, 0x22),
		    w(0xb118, 0x11), w(0xb11c, 0x11), w(0xb120, 0x22), w(0xb124, 0x22), w(0x8048, 0x2000020),
		    w(0x8344, 0x20009), w(0xa204, 0x3d4), w(0x8318, 0), w(0x64, 0x190000), w(0x6c, 0xf0000),
		    w(0xa2a0, 3), w(0xa2c0, 3), w(0x832c, 3), txpower } },
		{ "AR9340 on a 40 MHz reference: the 40 MHz array, column 1", 0x300, 0, 2412, G, ATH11N_MODE_G_HT20,
		  { w(0xb100, 0x11), w(0xb104, 0x11), w(0xb108, 0x11), w(0xb10c, 0x11), w(0xb12c, 0x44), w(0xb110, 0x44), w(0xb114, 0x44),
		    w(0xb118, 0x11), w(0xb11c, 0x11), w(0xb120, 0x44), w(0xb128, 0x11), w(0x8048, 0x2000020),
		    w(0x8344, 0x20009), w(0xa204, 0x3c0), w(0x8318, 0), w(0x64, 0x190000), w(0x6c, 0xf0000),
		    w(0xa2a0, 3), w(0xa2c0, 3), w(0x832c, 3), txpower } },
		{ "AR9340 on a 25 MHz reference: not", 0x300, 1, 2412, G, ATH11N_MODE_G_HT20,
		  { w(0xb100, 0x11), w(0xb104, 0x11), w(0xb108, 0x11), w(0xb10c, 0x11), w(0xb12c, 0x44), w(0xb110, 0x44), w(0xb114, 0x44),
		    w(0xb118, 0x11), w(0xb11c, 0x11), w(0xb120, 0x44), w(0x8048, 0x2000020), w(0x8344, 0x20009),
		    w(0xa204, 0x3c0), w(0x8318, 0), w(0x64, 0x190000), w(0x6c, 0xf0000), w(0xa2a0, 3), w(0xa2c0, 3),
		    w(0x832c, 3), txpower } },
	};
	for (const order_case& c : cases) {
		SCOPED_TRACE(c.what);
		attach_family(c.mac);
		// The 40 MHz array is filled in every case, yet the AR9300 cases, which also have 0 here,
		// expect no write to 0xb128: the chip counts as well as the clock.
		hw->is_clk_25mhz = c.clk25;
		hw->caps.hw_caps |= ATH11N_CAP_FASTCLOCK;
		// Stage by stage (pre, core, post), SoC, MAC, baseband, radio.
		hw->ini_soc[0] = soc_pre.array();
		hw->ini_mac[1] = mac_core.array();
		hw->ini_bb[1] = bb_core.array();
		hw->ini_radio[1] = radio_core.array();
		hw->ini_soc[2] = soc_post.array();
		hw->ini_mac[2] = mac_post.array();
		hw->ini_bb[2] = bb_post.array();
		// This post array has two columns instead of five. Column 4 or 2 would read outside its
		// row, so column 1 has to be used, and 0x11 is expected in every mode.
		hw->ini_radio[2] = radio_post_narrow.array();
		hw->ini_modes_rxgain = rxgain.array();
		hw->ini_modes_txgain = txgain.array();
		hw->ini_modes_additional = additional.array();
		hw->ini_modes_additional_40m = ref40.array();
		// 0x41 without bit 6 is 0x1, and with 0x20008 set it is 0x20009. Bit 0 shows that the
		// other bits are kept.
		model->set(0x8344, 0x41);
		ath11n_channel* ch = channel(1, c.mhz, c.flags, c.mode);
		model->trace().clear();
		ASSERT_EQ(hw->priv_ops.ini_process(hw.get(), ch), 0);
		EXPECT_EQ(writes(), c.want);
	}
}

// The AR9003 array writer pauses after every 64th row of an array, its
// count starting again with each array, and not behind USB.
TEST_F(ath11n_ini_bench, ar9003_array_writer_pauses_per_array) {
	// 70 and 60 rows make 130 writes in all. A count carried over between arrays would pause a
	// second time at the 128th write; counting per array gives one pause, as 60 rows never reach
	// 64.
	std::vector<uint32_t> mac_regs, bb_regs;
	for (uint32_t r = 0; r < 70; r++)
		mac_regs.push_back(0xb000 + 4 * r);
	for (uint32_t r = 0; r < 60; r++)
		bb_regs.push_back(0xb200 + 4 * r);
	const test_array mac_core(mac_regs, 2), bb_core(bb_regs, 2);
	for (uint32_t bus : { ATH11N_BUS_PCI, ATH11N_BUS_USB }) {
		SCOPED_TRACE(bus);
		attach_family(0x1c0);
		bus_ops.type = bus;
		hw->ini_mac[1] = mac_core.array();
		hw->ini_bb[1] = bb_core.array();
		ath11n_channel* ch = channel(1, 2412, ATH11N_CHAN_2GHZ, ATH11N_MODE_G);
		model->trace().clear();
		mark_delays();
		ASSERT_EQ(hw->priv_ops.ini_process(hw.get(), ch), 0);
		host_io_on_delay(nullptr, nullptr);
		std::vector<size_t> pauses;
		std::vector<access> got = writes();
		// Collects positions rather than a count. The 64 writes before the pause take indexes 0 to
		// 63, so the marker is expected at 64; the MAC core array is the first one that has rows.
		for (size_t i = 0; i < got.size(); i++)
			if (got[i] == marker("delay"))
				pauses.push_back(i);
		// One pause, after the 64th MAC row; the baseband's 60 rows none.
		std::vector<size_t> want;
		if (bus == ATH11N_BUS_PCI)
			want = { 64 };
		EXPECT_EQ(pauses, want);
	}
}

// Covers the AR5008, AR9002 and AR9003 paths with a mode value none of them knows. writes()
// includes markers, so an empty list also shows that neither the ADDAC nor the transmit power step
// was reached. No RF banks are allocated for 0x0d, so the refusal has to come before they are
// used.
TEST_F(ath11n_ini_bench, unknown_channel_mode_is_refused_before_any_write) {
	for (uint32_t mac : { 0x0d, 0x80, 0x1c0 }) {
		SCOPED_TRACE(mac);
		attach_family(mac);
		ath11n_channel* ch = channel(1, 2412, ATH11N_CHAN_2GHZ, 0x12345);
		model->trace().clear();
		EXPECT_TRUE(error_is(hw->priv_ops.ini_process(hw.get(), ch), POSIX_EINVAL));
		EXPECT_TRUE(writes().empty());
	}
}

// The RF banks of an AR5416: banks 0-3, 6 (from the 6-TPC column, with the
// output and driver bias fields) and 7 written in order on one counter,
// with a pause after the 64th write.
TEST_F(ath11n_ini_bench, ar5416_rf_banks_fields_and_pause) {
	// n registers four bytes apart, starting at base.
	auto regs = [](uint32_t base, uint32_t n) {
		std::vector<uint32_t> out;
		for (uint32_t r = 0; r < n; r++)
			out.push_back(base + 4 * r);
		return out;
	};
	// Banks 0 and 1 are sized so that the 64th write falls inside bank 1, at its 24th row, which
	// tests that the count runs on across banks. The plain bank 6 sits at 0xb400 and the 6-TPC one
	// at 0xb500, so the address written shows which was used.
	const test_array bank0(regs(0xb000, 40), 2), bank1(regs(0xb100, 30), 2), bank2(regs(0xb200, 1), 2),
		bank3(regs(0xb300, 1), 3), bank6(regs(0xb400, 33), 3), bank7(regs(0xb600, 1), 2);
	// Bank 6-TPC: column 1 (5 GHz) 0x00, column 2 (2 GHz) 0xff in every row.
	std::vector<uint32_t> tpc_words;
	for (uint32_t r : regs(0xb500, 33))
		tpc_words.insert(tpc_words.end(), { r, 0x00, 0xff });
	const ath_ini_array tpc = { tpc_words.data(), 33, 3, 0, 0 };

	struct bank_case {
		const char* what;
		uint32_t flags;
		// The column taken from bank 3: 1 for 5 GHz and 2 for 2 GHz, written as 0x11 or 0x22.
		uint16_t freq_index;
		uint32_t minor, ob, db;
		// Field positions count from 1 with eight bits to a row. Bit 197 is 196 from zero, which
		// is 24 × 8 + 4, so row 24 bit 4. In the 5 GHz case bit 200 is 199, row 24 bit 7, and the
		// field's other two bits run on into row 25.
		uint32_t word24, word25;
	};
	const bank_case cases[] = {
		// ob 5 (101) at bit 197: word 24 bits 4-6; db 3 reversed 110 at bit
		// 194: bits 1-3.  0xff -> 0xdf -> 0xdd.
		{ "2 GHz", ATH11N_CHAN_2GHZ, 2, 2, 5, 3, 0xdd, 0xff },
		// ob 4 reversed 001 at bit 203: word 25 bits 2-4; db 6 reversed 011
		// at bit 200: word 24 bit 7 and word 25 bits 0-1.
		{ "5 GHz, a field across two words", ATH11N_CHAN_5GHZ, 1, 2, 4, 6, 0x80, 0x05 },
		{ "EEPROM minor revision 1: no fields", ATH11N_CHAN_2GHZ, 2, 1, 5, 3, 0xff, 0xff },
	};
	for (const bank_case& c : cases) {
		SCOPED_TRACE(c.what);
		attach_family(0x0d, 2);
		hw->ini_bank0 = bank0.array();
		hw->ini_bank1 = bank1.array();
		hw->ini_bank2 = bank2.array();
		hw->ini_bank3 = bank3.array();
		hw->ini_bank6 = bank6.array();
		hw->ini_bank6_tpc = tpc;
		hw->ini_bank7 = bank7.array();
		// The buffers are sized from the arrays, so the arrays must be assigned first.
		ASSERT_EQ(hw->priv_ops.rf_banks_alloc(hw.get()), 0);
		// Below minor revision 2 the bias fields are left alone, so the third case expects plain
		// 0xff although ob and db are set.
		eeprom[ATH11N_EEPARAM_MINOR_REV] = c.minor;
		bool g = c.flags & ATH11N_CHAN_2GHZ;
		eeprom[g ? ATH11N_EEPARAM_OB_2GHZ : ATH11N_EEPARAM_OB_5GHZ] = c.ob;
		eeprom[g ? ATH11N_EEPARAM_DB_2GHZ : ATH11N_EEPARAM_DB_5GHZ] = c.db;
		ath11n_channel* ch = channel(1, g ? 2412 : 5180, c.flags, g ? ATH11N_MODE_G : ATH11N_MODE_A);
		model->trace().clear();
		mark_delays();
		ASSERT_TRUE(hw->priv_ops.rf_regs_set(hw.get(), ch, c.freq_index));
		host_io_on_delay(nullptr, nullptr);

		std::vector<access> got = writes();
		// 106 register writes and one delay marker. The marker takes index 64, so each entry after
		// it sits one further on: bank 2 is at 40 + 30 + 1 = 71.
		ASSERT_EQ(got.size(), 40u + 30 + 1 + 1 + 33 + 1 + 1);
		// Banks in order 0, 1, 2, 3, 6 (6-TPC registers), 7; one pause,
		// right after the 64th write.
		EXPECT_EQ(got[0].offset, 0xb000u);
		EXPECT_EQ(got[40].offset, 0xb100u);
		EXPECT_EQ(got[64], marker("delay"));
		EXPECT_EQ(got[63].offset, 0xb100u + 4 * 23);
		EXPECT_EQ(got[71].offset, 0xb200u);
		EXPECT_EQ(got[72], w(0xb300, 0x11 * c.freq_index));
		EXPECT_EQ(got[73].offset, 0xb500u);
		EXPECT_EQ(got[106], w(0xb600, 0x11));
		EXPECT_EQ(writes_to(0xb500 + 4 * 24), std::vector<uint32_t>{ c.word24 });
		EXPECT_EQ(writes_to(0xb500 + 4 * 25), std::vector<uint32_t>{ c.word25 });
		uint32_t base = g ? 0xff : 0x00;
		// The row before the two that hold the fields must still carry the band's own column
		// value.
		EXPECT_EQ(writes_to(0xb500 + 4 * 23), std::vector<uint32_t>{ base });
		hw->priv_ops.rf_banks_free(hw.get());
	}
}

// Allocation stops at the first buffer it cannot have (ENOMEM); the free
// gives back what was taken, whichever buffer failed.
TEST_F(ath11n_ini_bench, ar5416_rf_bank_allocation_failure) {
	// The same array serves for every bank, since nothing is written to the chip and only the row
	// counts matter. The ADDAC array has 37 rows, the number checked on success.
	const test_array bank(std::vector<uint32_t>(33, 0xb000), 3), addac(std::vector<uint32_t>(37, 0xb000), 2);
	attach_family(0x0d);
	hw->ini_bank0 = hw->ini_bank1 = hw->ini_bank2 = hw->ini_bank3 = bank.array();
	hw->ini_bank6 = hw->ini_bank6_tpc = hw->ini_bank7 = bank.array();
	hw->ini_addac_table = addac.array();
	bool succeeded = false;
	// The heap grows by 64 bytes a round, moving the point of failure through the allocations
	// until all of them fit. The bound of 4096 ends the loop even if they never do.
	for (size_t size = 0; !succeeded && size < 4096; size += 64) {
		SCOPED_TRACE(size);
		// Must outlive the free below, as it is what counts the memory as given back.
		heap_limited heap(size);
		int rc = hw->priv_ops.rf_banks_alloc(hw.get());
		succeeded = rc == 0;
		if (!succeeded)
			EXPECT_TRUE(error_is(rc, POSIX_ENOMEM));
		else
			EXPECT_EQ(hw->ini_addac_rows, 37u);
		hw->priv_ops.rf_banks_free(hw.get());
		EXPECT_TRUE(heap.all_returned());
		// Cleared pointers are what let TearDown call the free once more without releasing the
		// same memory twice.
		EXPECT_EQ(hw->rf_banks.bank6.words, nullptr);
		EXPECT_EQ(hw->ini_addac, nullptr);
	}
	// Without this the test would pass if the allocation failed at every size.
	EXPECT_TRUE(succeeded);
}

TEST_F(ath11n_ini_bench, family_attach_fills_the_array_slots) {
	for (uint32_t mac : { 0x0d, 0x80, 0x1c0 }) {
		SCOPED_TRACE(mac);
		attach_family(mac);
		const ath11n_priv_operations& p = hw->priv_ops;
		EXPECT_NE(p.ini_mode_regs_select, nullptr);
		EXPECT_NE(p.ini_gain_regs_select, nullptr);
		EXPECT_NE(p.ini_process, nullptr);
		// The RF banks are the AR5008's only.
		EXPECT_EQ(p.rf_banks_alloc != nullptr, mac < 0x80);
		EXPECT_EQ(p.rf_banks_free != nullptr, mac < 0x80);
		EXPECT_EQ(p.rf_regs_set != nullptr, mac < 0x80);
	}
	// These two are reached through the family structure and not through priv_ops, so they are
	// checked once, outside the loop.
	EXPECT_NE(ath11n_ar9002_family.ini_cck_fir_select, nullptr);
	EXPECT_NE(ath11n_ar9002_family.ani_regs_load, nullptr);
}

// The early AR5416's forced bias: 0 below 2412 MHz, 1 below 2422, else 2,
// reversed over three bits and stored (put reverses again) at bit 181 of
// byte 3 of the bank-6 data, which is then written to bank 6.
TEST_F(ath11n_ini_bench, ar5416_forced_bias_in_bank_6) {
	// Bit 181 counted from 1 is row 22, bit 4, and byte 3 puts it at bit 28 of the word. The two
	// reversals cancel, so bias 1 gives 0x10000000 and bias 2 gives 0x20000000.
	std::vector<uint32_t> regs;
	for (uint32_t r = 0; r < 33; r++)
		regs.push_back(0xb400 + 4 * r);
	const test_array bank6(regs, 3);
	struct bias_case {
		uint32_t mac;
		uint16_t mhz;
		int32_t word22;	// -1: bank 6 not written
	};
	// The frequencies sit on both sides of 2412 and 2422 MHz. The last two rows show the limits:
	// no forced bias on 5 GHz, nor on the AR9160 even at 2412 MHz.
	const bias_case cases[] = {
		{ 0x0d, 2407, 0 },
		{ 0x0d, 2412, 0x10000000 },
		{ 0x0c, 2417, 0x10000000 },
		{ 0x0d, 2422, 0x20000000 },
		{ 0x0d, 5180, -1 },
		{ 0x40, 2412, -1 },
	};
	for (const bias_case& c : cases) {
		SCOPED_TRACE(testing::Message() << "mac " << c.mac << " " << c.mhz << " MHz");
		attach_family(c.mac, 2);
		hw->ini_bank6 = bank6.array();
		ASSERT_EQ(hw->priv_ops.rf_banks_alloc(hw.get()), 0);
		uint32_t flags = c.mhz < 3000 ? ATH11N_CHAN_2GHZ : ATH11N_CHAN_5GHZ;
		ath11n_channel* ch = channel(1, c.mhz, flags, c.mhz < 3000 ? ATH11N_MODE_G : ATH11N_MODE_A);
		ASSERT_EQ(hw->priv_ops.rf_set_frequency(hw.get(), ch), 0);
		// The bank is written as a block, so its first register stands for all of it.
		if (c.word22 < 0) {
			EXPECT_TRUE(writes_to(0xb400).empty());
		} else {
			EXPECT_EQ(writes_to(0xb400 + 4 * 22), std::vector<uint32_t>{ static_cast<uint32_t>(c.word22) });
			// Nothing has loaded the bank's data since it was allocated, so row 32 is written as
			// 0. The array's own 0x11 + 32 would mean its columns were used instead of the data.
			EXPECT_EQ(writes_to(0xb400 + 4 * 32), std::vector<uint32_t>{ 0 });
		}
		hw->priv_ops.rf_banks_free(hw.get());
	}
}

// The AR9287 switches between two arrays at 2484 MHz and leaves bit 0x10 of 0xa204 clear. The
// AR9280 is given the same arrays but must write neither, and sets that bit instead.
TEST_F(ath11n_ini_bench, ar9287_cck_fir_array_for_2484) {
	const test_array normal({ 0xb000, 0xb004 }, 2), japan({ 0xb100, 0xb104 }, 2);
	struct fir_case {
		uint32_t mac;
		uint16_t mhz;
		uint32_t normal_writes, japan_writes;
		int japan_bit;	// 0xa204 bit 0x10: 1 set, 0 clear
	};
	const fir_case cases[] = {
		{ 0x180, 2484, 0, 1, 0 },
		{ 0x180, 2412, 1, 0, 0 },
		{ 0x80, 2484, 0, 0, 1 },
		{ 0x80, 2412, 0, 0, 0 },
	};
	for (const fir_case& c : cases) {
		SCOPED_TRACE(testing::Message() << "mac " << c.mac << " " << c.mhz << " MHz");
		attach_family(c.mac);
		hw->ini_cckfir_normal = normal.array();
		hw->ini_cckfir_japan2484 = japan.array();
		ath11n_channel* ch = channel(1, c.mhz, ATH11N_CHAN_2GHZ, ATH11N_MODE_G);
		ASSERT_EQ(hw->priv_ops.rf_set_frequency(hw.get(), ch), 0);
		// The case's number is the length of the list, so 0 means the array was not written. The
		// second row is checked, 0x11 + 1 = 0x12, which shows the writer went past the first.
		EXPECT_EQ(writes_to(0xb004), std::vector<uint32_t>(c.normal_writes, 0x12));
		EXPECT_EQ(writes_to(0xb104), std::vector<uint32_t>(c.japan_writes, 0x12));
		EXPECT_EQ(model->reg(0xa204) & 0x10, c.japan_bit ? 0x10u : 0u);
	}
}

// Modes share columns: 1 for A and A-HT20, 2 for A-HT40, 3 for G-HT40, and 4 for G, G-HT20 and B.
// An unknown mode writes nothing.
TEST_F(ath11n_ini_bench, ar9271_ani_array_by_mode_keeps_0xa208_upper_bits) {
	const test_array ani({ 0xb000, 0xa208 }, 6);
	struct ani_case {
		uint32_t mode;
		uint32_t column;	// 0: nothing written
	};
	const ani_case cases[] = {
		{ ATH11N_MODE_A, 1 },		 { ATH11N_MODE_A_HT20, 1 },	  { ATH11N_MODE_A_HT40PLUS, 2 },
		{ ATH11N_MODE_A_HT40MINUS, 2 }, { ATH11N_MODE_G_HT40PLUS, 3 }, { ATH11N_MODE_G_HT40MINUS, 3 },
		{ ATH11N_MODE_G_HT20, 4 },	 { ATH11N_MODE_G, 4 },		  { ATH11N_MODE_B, 4 },
		{ 0x12345, 0 },
	};
	for (const ani_case& c : cases) {
		SCOPED_TRACE(c.mode);
		attach_family(0x140);
		hw->ini_ar9271_ani_reg = ani.array();
		// The upper 26 bits are ones, to show they survive, and the low six start at 0x30, to show
		// they are replaced and not merged.
		model->set(0xa208, 0xfffffff0);
		// The flags stay at 2 GHz even for the A modes, so the column must follow from the mode
		// alone.
		ath11n_channel* ch = channel(1, 2412, ATH11N_CHAN_2GHZ, c.mode);
		ath11n_ar9002_family.ani_regs_load(hw.get(), ch);
		if (!c.column) {
			EXPECT_TRUE(writes().empty());
			continue;
		}
		EXPECT_EQ(writes_to(0xb000), std::vector<uint32_t>{ 0x11 * c.column });
		// Row 1's value 0x11 × column + 1: only its low six bits.
		uint32_t low = (0x11 * c.column + 1) & 0x3f;
		// For column 4 the table value is 0x45, whose low six bits are 0x05, so 0xffffffc5 is
		// expected. Writing the value whole would give 0x45, and merging it without clearing the
		// old low bits 0xfffffff5.
		EXPECT_EQ(writes_to(0xa208), std::vector<uint32_t>{ 0xffffffc0 | low });
	}
}

} // namespace
