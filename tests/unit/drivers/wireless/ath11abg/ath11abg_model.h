// A register-level Atheros a/b/g chip on the fake PCI bus, written from the
// chip's documentation: the 64 KiB memory window, the serial EEPROM behind
// its word-read registers (an image laid out here from the documented
// map), the identity registers (SREV, PHY revision, the radio revision
// behind its bit-reversed read), the receive and transmit DMA engines
// walking 32-bit descriptor chains (the AR5210/AR5211 two-word and the
// AR5212 four-word transmit layout; the receive status of each), the
// primary interrupt status read-and-clear and its mask, the PHY's
// self-clearing calibration bits and the noise-floor reading, and the
// synthesizer words, which it decodes back into the 2.4 GHz channel the
// radio is tuned to.  The AR5210 has its own places: EEPROM word a read at
// 0x6000 + 4 a (data 0x6800, status 0x6c00), its one transmit queue at
// 0x0000 started and stopped through the command register, interrupt
// status and mask at 0x001c and 0x0020; its radio is not on the air (the
// air is 2.4 GHz, the AR5210 5 GHz only).  Every register write is traced in order while
// `tracing` is set.
//
// What the model checks of the driver's words (violations): armed receive
// descriptors (control 0 zero, a size of at least 2352 bytes that fits 12
// bits, a buffer address in owned memory), transmit descriptors (frame
// length = buffer length + 4, the clear-destination-mask and
// interrupt-request bits, the rate code one of the chip's rate table, on
// the AR5212 the tries field 8 and the transmit power at most 63), the
// transmit queue started only with a descriptor pointer, the synthesizer
// words of a 2.4 GHz channel.  What it does not check: the analog values
// (initial values, RF banks, gains: the model works whatever they are),
// timing, the contention windows and the key cache contents (kept as plain
// registers for the tests to read).
#pragma once

#include <cstdint>
#include <vector>

#include "harness/regfile.h"
#include "platform/host/host_io.h"
#include "platform/host/host_pci.h"

namespace hw_test {

struct ath11abg_model {
	enum family_type { AR5210 = 0, AR5211 = 1, AR5212 = 2 };
	static constexpr uint64_t BAR = 0xf4000000;
	static constexpr uint32_t SIZE = 0x10000;

	// A chip of the family with these identity values: SREV (0x4020), PHY
	// revision (0x9818 low half) and the 5 GHz radio revision the radio
	// reports; `modes` the EEPROM header's mode bits (A 1, B 2, G 4).
	ath11abg_model(uint16_t device, family_type family, uint32_t srev, uint16_t phy_rev, uint8_t radio_rev,
		uint16_t modes, const uint8_t (&mac)[6]);
	~ath11abg_model();
	ath11abg_model(const ath11abg_model&) = delete;
	ath11abg_model& operator=(const ath11abg_model&) = delete;

	nimb::host_pci_function* fn = nullptr;
	family_type family;
	std::vector<uint16_t> eeprom;

	volatile uint8_t* base() { return window.data(); }
	uint32_t reg(uint32_t offset) const;
	void set_reg(uint32_t offset, uint32_t value);

	struct write {
		uint32_t offset;
		uint32_t value;
		bool operator==(const write&) const = default;
	};
	bool tracing = true;
	std::vector<write> writes;
	std::vector<const char*> violations;
	uint32_t dma_faults = 0;

	// 2.4 GHz channel number from the synthesizer (0: none yet).
	unsigned int channel = 0;
	uint8_t mac[6];

	// Receive: a frame (802.11, without FCS: the chip appends it) with its
	// rate code and signal, into the next descriptor; false while there is
	// none armed.
	bool receive(const std::vector<uint8_t>& frame, unsigned int rate_code, int signal, uint32_t status1 = 0x3);
	// A raw status pair in the next descriptor, as a hostile chip writes it.
	bool write_back(uint32_t status0, uint32_t status1, size_t fill);
	bool rx_on() const { return rx_enabled; }
	unsigned int rx_dropped = 0;

	struct sent_frame {
		std::vector<uint8_t> data;
		uint32_t ctl[4];
	};
	std::vector<sent_frame> sent;
	// Transmissions report these status bits (0: sent OK) or stay pending.
	uint32_t tx_error = 0;
	bool tx_hold = false;
	// The gain probe's reading (0x9930 bits 23-31: probe type and gain).
	uint32_t gain_reading = 30u << 25;
	// The noise-floor reading (0x9864 bits 19-27).
	uint32_t noise_reading = 0x1b0;
	// Interrupts stay pending whatever the driver reads.
	bool interrupt_storm = false;
	unsigned int pisr_reads = 0;
	// A chip whose receive DMA never stops.
	bool rx_stuck = false;
	// Raises interrupt status bits (primary status register layout).
	void raise(uint32_t bits) { pisr |= bits; }
	// Runs a held transmit queue again.
	void kick_tx();

private:
	std::vector<uint8_t> window;
	nimb::host_io_handler handler{};
	uint32_t pisr = 0;
	bool rx_enabled = false;
	uint32_t rx_current = 0;
	bool at_eol = false;
	bool txdp_fresh = false;
	uint32_t tx_last = 0;
	uint32_t synth[3] = {};
	uint32_t tx_resume = 0;
	uint8_t radio_rev;
	bool srev_rf2425() const;
	bool rf5111() const;
	bool synth_pending = false;

	static uint64_t io_read(void* context, uint64_t offset, unsigned int width);
	static void io_write(void* context, uint64_t offset, unsigned int width, uint64_t value);
	uint32_t read(uint32_t offset);
	void on_write(uint32_t offset, uint32_t value);
	void run_tx();
	void tuned();
	bool next_rx(uint32_t* at, uint32_t desc[6]);
	void load_eeprom(uint16_t modes);
};

} // namespace hw_test
