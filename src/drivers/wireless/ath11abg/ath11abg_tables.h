// The constant tables of the reset and the radio: initial register values
// per family and radio, RF bank initial values, RF field and gain tables.
//
// The chip maker's values are known here only in part.  Every table keeps
// the rows that are known, in their order, and says how many rows the full
// table has; a row value that is not known is left out of the row's mode
// mask and never written.  ath11abg_tables.cpp lists in one place what is
// missing.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace nimb {

// Mode table row: one value per mode (A, A-turbo, B, G, G-turbo); bit m of
// `known` set when the value of mode m is known.
struct ath11abg_ini_mode {
	uint16_t reg;
	uint8_t known;
	uint32_t val[5];
};

enum : uint32_t { ATH11ABG_INI_WRITE = 0, ATH11ABG_INI_READ = 1 };

struct ath11abg_ini {
	uint32_t reg;
	uint32_t val;
	uint32_t kind;
};

// RF field: bank, id, length in bits, first bit (from 1 within the bank),
// column (which byte of each bank word holds the bits).
struct ath11abg_rf_field {
	uint8_t bank;
	uint8_t id;
	uint8_t len;
	uint16_t pos;
	uint8_t col;
	uint8_t pad;
};

// RF bank initial value: bank, window register, one value per mode.
struct ath11abg_ini_rfbuffer {
	uint8_t bank;
	uint8_t pad;
	uint16_t reg;
	uint32_t val[5];
};

// RF gain row: register, value for 5 GHz, value for 2.4 GHz.
struct ath11abg_ini_rfgain {
	uint16_t reg;
	uint32_t val[2];
};

// A table as known: its rows and the size of the full table.
template <typename T>
struct ath11abg_table {
	const T* rows;
	uint16_t count;
	uint16_t full;
	bool complete() const { return count == full; }
};

// One RF5111/RF5112 gain-optimisation step: seven parameters and a gain.
struct ath11abg_gain_opt_step {
	int8_t params[7];
	int8_t gain;
};

struct ath11abg_gain_opt {
	uint8_t default_step;
	uint8_t steps;
	const ath11abg_gain_opt_step* step;
};

extern const ath11abg_gain_opt ath11abg_rfgain_opt_5111;
extern const ath11abg_gain_opt ath11abg_rfgain_opt_5112;

// Initial values (reset).
struct ath11abg_initvals {
	ath11abg_table<ath11abg_ini_mode> modes;
	ath11abg_table<ath11abg_ini> plain;
	ath11abg_table<ath11abg_ini> bbgain;  // count 0 and full 0 where there is none
};
// The family's own tables (AR5210: plain only; AR5211: modes, plain, baseband gain 1;
// AR5212: the common modes and plain table).
const ath11abg_initvals* ath11abg_mac_initvals(int family);
// The AR5212 radio's tables (modes, plain, baseband gain), or none for a radio without them.
const ath11abg_initvals* ath11abg_radio_initvals(int radio);

// Radio tables (PHY): field table by radio and 5 GHz radio revision, RF
// bank initial values (RF2425 by SREV too), RF gain table.  None for a
// radio that has no table.
const ath11abg_table<ath11abg_rf_field>* ath11abg_rf_fields(int radio, uint16_t radio_5ghz_revision);
// The field tables the gain measurement reads named fields from.
const ath11abg_table<ath11abg_rf_field>* ath11abg_rf_fields_5111();
const ath11abg_table<ath11abg_rf_field>* ath11abg_rf_fields_5112();
const ath11abg_table<ath11abg_rf_field>* ath11abg_rf_fields_5112a();
const ath11abg_table<ath11abg_ini_rfbuffer>* ath11abg_rf_buffer(int radio, uint16_t radio_5ghz_revision, uint32_t srev);
const ath11abg_table<ath11abg_ini_rfgain>* ath11abg_rf_gain(int radio);

// Whether every table the chip's reset uses is known whole.
bool ath11abg_tables_complete(int family, int radio, uint16_t radio_5ghz_revision, uint32_t srev);

} // namespace nimb
