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
// sequences the description gives.
//
// A chip made with `carries_frames` set is the frame-carrying chip (its
// own section below; ath11n_model_dma.cpp): on the fake PCI bus, with DMA,
// interrupt status, the EEPROM behind the PCI word read and the radio's
// channel.  Without it the model behaves as above, for the register
// benches.
//
// The frame-carrying chip.  The PCI function (vendor 0x168c, the device
// and subsystem IDs given, BAR 0 of 64 KiB, cache line byte 0x0c, latency
// 0x0d and the retry time-out in the dword at 0x40 writable).  The EEPROM
// read: a read of 0x2000 + 4 x offset starts the access and the status
// register (0x407c; 0x4084 from MAC version 0x1c0; 0x40c8 on the AR9340)
// then reads done (bits 16 and 18 clear) with the word in its low 16 bits.
// Below MAC version 0x1c0: the AR5416 receive descriptor chain from 0x000c
// while receive is enabled (0x0008 bit 2) and the PCU receives (0x8048
// bit 5 clear), and transmit queue 0 (0x0800, started by bit 0 of 0x0840,
// stopped by 0x0880) walking AR5416 transmit descriptors; from 0x1c0 the
// receive FIFO (buffers posted at 0x000c, status in the buffer's first 48
// bytes, at most 0x0060 bytes of frame behind it), transmit descriptors
// with their checksum and completions in the status ring of 0x0830 /
// 0x0834.  Receive stop (0x20 to 0x0008) and every chip reset (a non-zero
// write to RTC reset control) stop receive, empty the FIFO and forget the
// transmit position and the ring.  Interrupt status: the primary status
// 0x80 and its read-and-clear copy 0xc0 (which also moves the per-queue
// transmit status into 0xc4 / 0xc8 and clears the secondaries), S2 0x8c,
// the synchronous cause 0x4028 (write one to clear), the asynchronous
// cause 0x4038 (bit 1 while primary & mask 0xa0 is non-zero and 0x24 bit 0
// is set).  Receive raises 0x1 (with the receive mitigation bits
// 0x81000000 the mask holds), below 0x1c0 end-of-list 0x10 when the chain
// runs out; a transmit completion raises 0x40 and 0x80 (with the transmit
// mitigation bits 0x40080000 the mask holds) and queue bit 0 / 16 in S0,
// an error 0x100 and S1 bit 0, the end of the chain 0x400 and S1 bit 16.
// Mitigation timers fire at once.  The synthesizer words (0x98dc on the
// AR5008, 0x9874 on the AR9002, 0x16098 with the band bit of 0xa340 on
// the AR9003) are decoded back into the frequency and 2.4 GHz channel.
//
// What it checks (violations): the PCI writes (cache line 16; latency at
// least 32, since the bus's enable may write its floor before the driver's
// 0xa8; the retry time-out byte 0x41 written 0); armed receive
// descriptors (done bit clear, size at least 1926 and nothing above its
// 12-bit field but the interrupt request, the buffer in live DMA memory),
// posted AR9003 buffers (live for 48 + 0x0060 bytes, status
// cleared), 0x0060 = 1926 on the AR9003 when a frame arrives; transmit
// descriptors (frame length = buffer length + 4, summed over the
// descriptors of a frame; clear-destination-mask, and below 0x1c0 the
// interrupt request; tries 13 on series 0; series 0's rate code one of the
// 12 codes of the rate table or their short-preamble codes; on the AR9003
// the signature and length 0x17, queue 0, the checksum and word 19 =
// 0x20000000), the status ring programmed (end above start, a whole
// number of entries) before a completion is due, a transmit start without
// a descriptor pointer, synthesizer words of no channel.  The transmit
// power needs no check: its 6-bit field cannot exceed 63.  What it does
// not check: the analog, baseband and initial values, the queue's timing
// and contention registers, the key cache, the rate series beyond the
// first, the aggregation fields, the receive filter and the interrupt
// masks' individual bits (it only obeys them).  Transmit descriptors of a
// frame span at most 8 descriptors; a chain is walked at most 64 frames at
// a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "harness/regfile.h"
#include "platform/host/host_pci.h"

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
	// The frame-carrying chip (DMA, interrupt status, EEPROM word read,
	// channel), for benches of the driver core and the TAP rows.
	bool carries_frames = false;
};

// The two boards of the rows: an AR9280 (MAC version 0x80, revision 1) and
// an AR9300 (0x1c0, revision 1), PCI Express, frame-carrying.
ath11n_model_chip ath11n_chip_ar9280();
ath11n_model_chip ath11n_chip_ar9300();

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

	// ---- The frame-carrying chip (chip.carries_frames) ----

	// The MAC version the revision register gives (wide or narrow format).
	uint32_t mac_version() const;
	// Puts the chip on the fake PCI bus as vendor 0x168c, this device and
	// subsystem ID, BAR 0 at `BAR`; the EEPROM is `eeprom_words`.
	static constexpr uint64_t BAR = 0xf5000000;
	nimb::host_pci_function* plug_pci(uint16_t device, uint16_t subsystem, uint32_t busdevfn);
	nimb::host_pci_function* fn = nullptr;
	// Register tracing (off for a model that runs long).
	void set_tracing(bool on);

	std::vector<std::string> violations;
	bool violated(const std::string& what) const;
	uint32_t dma_faults = 0;

	// The radio: the synthesizer's frequency (MHz, 0 while none) and the
	// 2.4 GHz channel number (0 while none or on another band).
	unsigned int frequency = 0;
	unsigned int channel = 0;

	// Receive: a frame (802.11 without FCS; the chip appends it) with its
	// rate code, RSSI and antenna into the next armed descriptor or posted
	// buffer; false while there is none.  A frame larger than the buffer
	// is dropped (true, counted in rx_dropped).
	bool receive(const std::vector<uint8_t>& frame, unsigned int rate_code, int rssi, unsigned int antenna = 0);
	// A raw status as a hostile chip writes it, with `fill` bytes of 0x5a
	// as data (at most the buffer): below 0x1c0 the nine AR5416 status
	// words 4-12 of the next descriptor, from 0x1c0 the twelve words at the
	// start of the next posted buffer.  False while there is none.
	bool write_back(const std::vector<uint32_t>& status, size_t fill);
	unsigned int rx_dropped = 0;
	// Whether the chip would take a frame now, and the FIFO's depth.
	bool rx_ready();
	size_t rx_fifo_depth() const { return rx_fifo.size(); }

	struct sent_frame {
		std::vector<uint8_t> data;
		// The descriptor words of the frame's first descriptor (24 below
		// 0x1c0, 23 from it).
		std::vector<uint32_t> desc;
		unsigned int descriptors;
	};
	std::vector<sent_frame> sent;
	// Transmissions report these status bits (AR5416 word 15 / ring word 3
	// bits 1-19; 0: sent OK) ...
	uint32_t tx_error = 0;
	// ... or, taken one per completion, these raw status words: ten for
	// AR5416 words 14-23, nine for a status ring entry.
	std::vector<std::vector<uint32_t>> tx_status_raw;
	// A held queue takes no descriptor until kicked.
	bool tx_hold = false;
	void kick_tx();
	// Status ring entries held back because the entry was still done.
	unsigned int ts_stalls = 0;
	size_t ts_pending() const { return ts_queue.size(); }
	// The ring's next entry index.
	uint32_t ts_index() const { return ts_next; }

	// Interrupt status: raise primary bits (0x80 layout), S2 bits (with the
	// S2 summary 0x800000), synchronous cause bits.
	void raise(uint32_t bits) { isr |= bits; }
	void raise_s2(uint32_t bits) {
		isr_s2 |= bits;
		isr |= 0x800000;
	}
	void raise_sync(uint32_t bits) { sync_cause |= bits; }
	// Interrupts stay pending whatever the driver reads.
	bool interrupt_storm = false;
	unsigned int rac_reads = 0;

	struct tx_layout;

private:
	void frame_write(uint32_t offset, uint32_t value);
	bool frame_read(uint32_t offset, uint64_t* value);
	void chip_reset();
	bool ar9003() const { return mac_version() >= 0x1c0; }
	bool next_rx_desc(uint32_t* at, uint32_t d[24]);
	void rx_advance();
	bool next_rx_buffer(uint32_t* at, uint32_t* size);
	bool deliver(const std::vector<uint8_t>& data, const uint32_t status[9], bool raw, const uint32_t* raw_words);
	void run_tx();
	bool send_frame(uint32_t at, uint32_t* next);
	void service_ring();
	void tuned(uint32_t frequency_mhz);
	void violation(const std::string& what);
	void rx_interrupt();
	void tx_interrupt(bool error);

	uint32_t isr = 0, isr_s0 = 0, isr_s1 = 0, isr_s2 = 0, sync_cause = 0;
	uint32_t rac_s0 = 0, rac_s1 = 0;
	bool rx_on = false;
	uint32_t rx_desc = 0;
	bool rx_used = false;
	std::vector<uint32_t> rx_fifo;
	bool txdp_fresh = false;
	uint32_t tx_last = 0;
	uint32_t tx_resume = 0;
	uint32_t timestamp = 0, sequence = 0;
	bool ts_programmed = false;
	uint32_t ts_start = 0, ts_end = 0, ts_next = 0;
	std::vector<std::vector<uint32_t>> ts_queue;
	bool ts_stalled = false;

private:
	struct stuck_reg {
		uint32_t offset, bits;
	};
	std::vector<stuck_reg> stuck;
	std::unique_ptr<register_file> regs;
};

} // namespace hw_test
