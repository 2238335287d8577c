// A register-level Atheros 802.11n chip, written from the chips' register
// description: the identification registers (the revision register in its
// narrow and wide formats, the AR9100's and the AR9340's own offsets), the
// host interface (reset control, workaround, interrupt cause, enable and
// mask registers), the EEPROM layouts' baseband, analog and AR9003
// power registers, the OTP memory, the EEPROM window of the USB variants
// (0x2000 + 4 × word), the RTC block (reset, reset control, status, force
// wake, PLL and sleep clock, at 0x7000 or the AR9100's 0x20000), the PCU
// (station and BSSID words, time-outs, filters, antenna, cycle counters),
// the DCU/QCU queue registers of the ten queues, the primary and secondary
// interrupt masks, the GPIO registers and the 128-entry key cache.
//
// Behaviour: the OTP status always reads done (4) unless a test sets it
// never to; the RTC status reads 1 (shut down) while the RTC reset bit is
// clear, 2 (on) once it is set and force wake is enabled, and 0 (asleep,
// a value the description does not name) otherwise; RTC reset control
// reads back what was written.  Every other register holds what is
// written, except the read-only ones (revision, PHY chip ID, queue status,
// observation bus).  Faults a test may set: bits of a register that do not
// hold (the self-test), an RTC that never comes on, a reset control whose
// bits never clear, receive DMA
// that never stops.
//
// The baseband and radio blocks of the PHY description (0x9800-0xcfff,
// the analog registers 0x7800-0x78ff, the AR9003 synthesizer and
// thermometer block 0x16000-0x162ff, the transmit IQ registers 0x3c4,
// 0x3c8 and 0x3f0), the MIB and PHY error counters hold what is written,
// with the calibration, RF bus and transmit IQ behaviour below; the model
// computes no calibration result: a test records the measurements.
//
// Every access is traced in order (the register file's trace), and the
// bench's stand-ins for routines of the PHY, calibration, EEPROM and ANI
// layers leave a marker in the same trace (width 0, offset = the marker's
// number in `marker_names`), so that a test compares one sequence.  The
// model checks no word by itself: the benches compare the trace with the
// sequences the description gives.  It moves no frames yet.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "harness/regfile.h"

namespace hw_test {

struct ath11n_model_chip {
	// The register that identifies the chip and its value: 0x4020 on most
	// chips, 0x600 on the AR9100, 0x400c on the AR9340.
	uint32_t srev_offset = 0x4020;
	uint32_t srev = 0;
	// The RTC block at 0x20000 with a 6-bit state field (AR9100).
	bool ar9100_rtc = false;
	uint32_t wa = 0;
	uint32_t phy_chip_id = 0;
	// The AR9003 baseband, where 0x9818 is a spur register.
	bool ar9003_baseband = false;
};

struct ath11n_model {
	explicit ath11n_model(const ath11n_model_chip& chip);
	~ath11n_model();
	ath11n_model(const ath11n_model&) = delete;
	ath11n_model& operator=(const ath11n_model&) = delete;

	static constexpr size_t WINDOW = 0x60000;

	volatile uint8_t* window() { return regs->base(); }
	uint32_t reg(uint32_t offset) const { return static_cast<uint32_t>(regs->peek(offset)); }
	void set(uint32_t offset, uint32_t value) { regs->poke(offset, value); }
	std::vector<reg_access>& trace() { return regs->trace; }
	unsigned int stray() const { return regs->stray; }

	// Faults.
	void stuck_bits(uint32_t offset, uint32_t bits) { stuck.push_back({ offset, bits }); }
	bool rtc_never_on = false;
	bool reset_control_stuck = false;
	// The command register keeps reporting receive DMA enabled.
	bool rx_dma_never_stops = false;
	// Values the observation bus (0xfc) reads, one per read, before it
	// reads its register.
	std::vector<uint32_t> obs_bus_reads;

	// The OTP memory's bytes (read through 0x14000, 0x15f18, 0x15f1c), and
	// a fault: its status never reports done.
	std::vector<uint8_t> otp;
	bool otp_never_done = false;
	// The EEPROM's words behind the USB variants' register window 0x2000.
	std::vector<uint16_t> eeprom_words;
	uint32_t otp_word = 0;
	// Baseband calibrations: the start bits (AGC control 0x9860 / 0xa2c4
	// bits 0 and 1, the transmit IQ start 0x3c4 bit 0) and the pass-busy
	// bit 0x10000 of 0x9920 / 0x980c clear as soon as they are written,
	// unless the calibration is held.
	bool calibration_held = false;
	bool pass_held = false;
	// The RF bus grant (0x9c20 / 0xa240 bit 0) follows the request
	// (0x997c / 0xa23c bit 0) unless it is withheld.
	bool rf_bus_withheld = false;
	// The transmit IQ result memory: the 16-bit value a word reads while
	// bit 3 of 0xa370 is set (the 32-bit value is the register itself).
	std::map<uint32_t, uint32_t> txiq_high;

	// Bench markers.
	void mark(const std::string& name);
	static reg_access marker(const std::string& name);
	// The trace's writes only (markers kept), and whether they hold these
	// writes and markers in this order (others between).
	std::vector<reg_access> writes() const;
	bool trace_has_writes(const std::vector<reg_access>& wanted) const { return trace_contains(writes(), wanted); }

	ath11n_model_chip chip;
	uint32_t rtc_base;

private:
	struct stuck_reg {
		uint32_t offset, bits;
	};
	std::vector<stuck_reg> stuck;
	std::unique_ptr<register_file> regs;
};

} // namespace hw_test
