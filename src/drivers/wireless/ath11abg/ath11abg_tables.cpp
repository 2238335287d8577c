// The constant tables (see the header).
//
// What is missing, in one place.  The sizes are those of the maker's
// tables; the rows here are the only ones known:
// - AR5210 table (203 entries, two of them reads): no row.
// - AR5211 modes (35): no row (its G-turbo column is 0 throughout); AR5211
//   table (116): no row; baseband gain table 1 (64, 0x9b00-0x9bfc): no value.
// - AR5212 modes (25): the ten queue registers 0x1040-0x1064, 0x8014 in
//   modes A, B and G, 0x9804 in the turbo modes; 0x9844, 0x9860, 0x9918
//   and 0x9924 are rows of it whose values are not known; the other nine
//   rows are not known at all.  AR5212 common table (193): no row.
// - Radio tables of the AR5212 (RF5111 14 + 14, RF5112 16 + 11, RF2413 16 +
//   81, RF5413 30 + 70, RF2425 23 + 77 mode and plain entries) and the
//   baseband gain table 2 (64): no row.
// - RF field tables (RF5111 15, RF5112 24, RF5112A 34, RF2413 2, RF2316 2,
//   RF5413 6, RF2425 2 fields): no field.  Field accesses find nothing and
//   leave the bank words as they are.
// - RF bank initial values (RF5111 45, RF5112 54, RF5112A 56, RF2413 33,
//   RF5413 43, RF2316 35, RF2317 36, RF2425 36 and 36 for SREV 0xf0 on):
//   only RF2425's first three entries (banks 1, 2 and 3).
// - RF gain tables (64 per radio): no row.
// The gain-optimisation steps of RF5111 and RF5112 are known whole.
#include "drivers/wireless/ath11abg/ath11abg_tables.h"

#include "drivers/wireless/ath11abg/ath11abg_hw.h"

namespace nimb {

namespace {

constexpr uint8_t ALL_MODES = 0x1f;

// AR5212 modes: the rows known, in the table's order.
constinit const ath11abg_ini_mode ar5212_modes[] = {
	{ 0x1040, ALL_MODES, { 0x002ffc0f, 0x002ffc0f, 0x002ffc1f, 0x002ffc0f, 0x002ffc0f } },
	{ 0x1044, ALL_MODES, { 0x002ffc0f, 0x002ffc0f, 0x002ffc1f, 0x002ffc0f, 0x002ffc0f } },
	{ 0x1048, ALL_MODES, { 0x002ffc0f, 0x002ffc0f, 0x002ffc1f, 0x002ffc0f, 0x002ffc0f } },
	{ 0x104c, ALL_MODES, { 0x002ffc0f, 0x002ffc0f, 0x002ffc1f, 0x002ffc0f, 0x002ffc0f } },
	{ 0x1050, ALL_MODES, { 0x002ffc0f, 0x002ffc0f, 0x002ffc1f, 0x002ffc0f, 0x002ffc0f } },
	{ 0x1054, ALL_MODES, { 0x002ffc0f, 0x002ffc0f, 0x002ffc1f, 0x002ffc0f, 0x002ffc0f } },
	{ 0x1058, ALL_MODES, { 0x002ffc0f, 0x002ffc0f, 0x002ffc1f, 0x002ffc0f, 0x002ffc0f } },
	{ 0x105c, ALL_MODES, { 0x002ffc0f, 0x002ffc0f, 0x002ffc1f, 0x002ffc0f, 0x002ffc0f } },
	{ 0x1060, ALL_MODES, { 0x002ffc0f, 0x002ffc0f, 0x002ffc1f, 0x002ffc0f, 0x002ffc0f } },
	{ 0x1064, ALL_MODES, { 0x002ffc0f, 0x002ffc0f, 0x002ffc1f, 0x002ffc0f, 0x002ffc0f } },
	{ 0x8014, 0x0d, { 0x03e803e8, 0, 0x04200420, 0x08400840, 0 } },
	{ 0x9804, 0x12, { 0, 3, 0, 0, 3 } },
	{ 0x9844, 0, {} },
	{ 0x9860, 0, {} },
	{ 0x9918, 0, {} },
	{ 0x9924, 0, {} },
};

constinit const ath11abg_initvals ar5210_initvals = { { nullptr, 0, 0 }, { nullptr, 0, 203 }, { nullptr, 0, 0 } };
constinit const ath11abg_initvals ar5211_initvals = { { nullptr, 0, 35 }, { nullptr, 0, 116 }, { nullptr, 0, 64 } };
constinit const ath11abg_initvals ar5212_initvals = {
	{ ar5212_modes, sizeof(ar5212_modes) / sizeof(ar5212_modes[0]), 25 }, { nullptr, 0, 193 }, { nullptr, 0, 0 }
};

// AR5212 radios, by radio type (RF5110 has none).
constinit const ath11abg_initvals radio_initvals[] = {
	{ { nullptr, 0, 0 }, { nullptr, 0, 0 }, { nullptr, 0, 0 } },      // RF5110
	{ { nullptr, 0, 14 }, { nullptr, 0, 14 }, { nullptr, 0, 64 } },    // RF5111
	{ { nullptr, 0, 16 }, { nullptr, 0, 11 }, { nullptr, 0, 64 } },    // RF5112
	{ { nullptr, 0, 16 }, { nullptr, 0, 81 }, { nullptr, 0, 64 } },    // RF2413
	{ { nullptr, 0, 30 }, { nullptr, 0, 70 }, { nullptr, 0, 64 } },    // RF5413
	{ { nullptr, 0, 16 }, { nullptr, 0, 81 }, { nullptr, 0, 64 } },    // RF2316 (RF2413's)
	{ { nullptr, 0, 23 }, { nullptr, 0, 77 }, { nullptr, 0, 64 } },    // RF2317 (RF2425's)
	{ { nullptr, 0, 23 }, { nullptr, 0, 77 }, { nullptr, 0, 64 } },    // RF2425
};

// Field tables, by radio; RF5112 before and from 5 GHz revision 0x35.
constinit const ath11abg_table<ath11abg_rf_field> fields_5111 = { nullptr, 0, 15 };
constinit const ath11abg_table<ath11abg_rf_field> fields_5112 = { nullptr, 0, 24 };
constinit const ath11abg_table<ath11abg_rf_field> fields_5112a = { nullptr, 0, 34 };
constinit const ath11abg_table<ath11abg_rf_field> fields_2413 = { nullptr, 0, 2 };
constinit const ath11abg_table<ath11abg_rf_field> fields_2316 = { nullptr, 0, 2 };
constinit const ath11abg_table<ath11abg_rf_field> fields_5413 = { nullptr, 0, 6 };
constinit const ath11abg_table<ath11abg_rf_field> fields_2425 = { nullptr, 0, 2 };

constinit const ath11abg_ini_rfbuffer rfb_2425[] = {
	{ 1, 0, 0x98d4, { 0x00000020, 0x00000020, 0x00000020, 0x00000020, 0x00000020 } },
	{ 2, 0, 0x98d0, { 0x02001408, 0x02001408, 0x02001408, 0x02001408, 0x02001408 } },
	{ 3, 0, 0x98dc, { 0x00a020c0, 0x00a020c0, 0x00e020c0, 0x00e020c0, 0x00e020c0 } },
};

constinit const ath11abg_table<ath11abg_ini_rfbuffer> rfbuffers[] = {
	{ nullptr, 0, 45 },  // RF5111
	{ nullptr, 0, 54 },  // RF5112
	{ nullptr, 0, 56 },  // RF5112A
	{ nullptr, 0, 33 },  // RF2413
	{ nullptr, 0, 43 },  // RF5413
	{ nullptr, 0, 35 },  // RF2316
	{ nullptr, 0, 36 },  // RF2317
	{ rfb_2425, 3, 36 }, // RF2425
	{ rfb_2425, 3, 36 }, // RF2425, SREV 0xf0 and later (its first rows are the same)
};

constinit const ath11abg_table<ath11abg_ini_rfgain> rfgains[] = {
	{ nullptr, 0, 64 },  // RF5111
	{ nullptr, 0, 64 },  // RF5112
	{ nullptr, 0, 64 },  // RF2413
	{ nullptr, 0, 64 },  // RF5413
	{ nullptr, 0, 64 },  // RF2316
	{ nullptr, 0, 64 },  // RF2317
	{ nullptr, 0, 64 },  // RF2425
};

constinit const ath11abg_gain_opt_step steps_5111[] = {
	{ { 4, 1, 1, 1 }, 6 },
	{ { 4, 0, 1, 1 }, 4 },
	{ { 3, 1, 1, 1 }, 3 },
	{ { 4, 0, 0, 1 }, 1 },
	{ { 4, 1, 1, 0 }, 0 },
	{ { 4, 0, 1, 0 }, -2 },
	{ { 3, 1, 1, 0 }, -3 },
	{ { 4, 0, 0, 0 }, -4 },
	{ { 2, 1, 1, 0 }, -6 },
};

constinit const ath11abg_gain_opt_step steps_5112[] = {
	{ { 3, 0, 0, 0, 0, 0, 0 }, 6 },
	{ { 2, 0, 0, 0, 0, 0, 0 }, 0 },
	{ { 1, 0, 0, 0, 0, 0, 0 }, -3 },
	{ { 0, 0, 0, 0, 0, 0, 0 }, -6 },
	{ { 0, 1, 1, 0, 0, 0, 0 }, -8 },
	{ { 0, 1, 1, 0, 1, 1, 0 }, -10 },
	{ { 0, 1, 0, 1, 1, 1, 0 }, -13 },
	{ { 0, 1, 0, 1, 1, 0, 1 }, -16 },
};

} // namespace

constinit const ath11abg_gain_opt ath11abg_rfgain_opt_5111 = { 4, 9, steps_5111 };
constinit const ath11abg_gain_opt ath11abg_rfgain_opt_5112 = { 1, 8, steps_5112 };

const ath11abg_initvals* ath11abg_mac_initvals(int family) {
	switch (family) {
	case ATH11ABG_AR5210:
		return &ar5210_initvals;
	case ATH11ABG_AR5211:
		return &ar5211_initvals;
	case ATH11ABG_AR5212:
		return &ar5212_initvals;
	default:
		return nullptr;
	}
}

const ath11abg_initvals* ath11abg_radio_initvals(int radio) {
	if (radio <= ATH11ABG_RF5110 || radio > ATH11ABG_RADIO_MAX)
		return nullptr;
	return &radio_initvals[radio];
}

const ath11abg_table<ath11abg_rf_field>* ath11abg_rf_fields_5111() { return &fields_5111; }
const ath11abg_table<ath11abg_rf_field>* ath11abg_rf_fields_5112() { return &fields_5112; }
const ath11abg_table<ath11abg_rf_field>* ath11abg_rf_fields_5112a() { return &fields_5112a; }

const ath11abg_table<ath11abg_rf_field>* ath11abg_rf_fields(int radio, uint16_t rev5) {
	switch (radio) {
	case ATH11ABG_RF5111:
		return &fields_5111;
	case ATH11ABG_RF5112:
		return rev5 >= 0x35 ? &fields_5112a : &fields_5112;
	case ATH11ABG_RF2413:
		return &fields_2413;
	case ATH11ABG_RF2316:
		return &fields_2316;
	case ATH11ABG_RF5413:
		return &fields_5413;
	case ATH11ABG_RF2317:
	case ATH11ABG_RF2425:
		return &fields_2425;
	default:
		return nullptr;
	}
}

const ath11abg_table<ath11abg_ini_rfbuffer>* ath11abg_rf_buffer(int radio, uint16_t rev5, uint32_t srev) {
	switch (radio) {
	case ATH11ABG_RF5111:
		return &rfbuffers[0];
	case ATH11ABG_RF5112:
		return rev5 >= 0x35 ? &rfbuffers[2] : &rfbuffers[1];
	case ATH11ABG_RF2413:
		return &rfbuffers[3];
	case ATH11ABG_RF5413:
		return &rfbuffers[4];
	case ATH11ABG_RF2316:
		return &rfbuffers[5];
	case ATH11ABG_RF2317:
		return &rfbuffers[6];
	case ATH11ABG_RF2425:
		return srev >= 0xf0 ? &rfbuffers[8] : &rfbuffers[7];
	default:
		return nullptr;
	}
}

const ath11abg_table<ath11abg_ini_rfgain>* ath11abg_rf_gain(int radio) {
	if (radio <= ATH11ABG_RF5110 || radio > ATH11ABG_RADIO_MAX)
		return nullptr;
	return &rfgains[radio - 1];
}

namespace {

bool modes_complete(const ath11abg_table<ath11abg_ini_mode>& t) {
	if (!t.complete())
		return false;
	for (unsigned int i = 0; i < t.count; i++)
		if (t.rows[i].known != ALL_MODES)
			return false;
	return true;
}

bool initvals_complete(const ath11abg_initvals* v) {
	return !v || (modes_complete(v->modes) && v->plain.complete() && v->bbgain.complete());
}

} // namespace

bool ath11abg_tables_complete(int family, int radio, uint16_t rev5, uint32_t srev) {
	if (!initvals_complete(ath11abg_mac_initvals(family)))
		return false;
	if (radio == ATH11ABG_RF5110)
		return true;
	if (family == ATH11ABG_AR5212 && !initvals_complete(ath11abg_radio_initvals(radio)))
		return false;
	const auto* fields = ath11abg_rf_fields(radio, rev5);
	const auto* banks = ath11abg_rf_buffer(radio, rev5, srev);
	const auto* gains = ath11abg_rf_gain(radio);
	return fields && fields->complete() && banks && banks->complete() && gains && gains->complete();
}

} // namespace nimb
