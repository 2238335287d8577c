// The a/b/g chip model (see the header).  Offsets, bits and layouts are the
// chip documentation's, written out here.
#include "ath11abg_model.h"

#include <cstring>

#include "core/crc32.h"
#include "drivers/bus/pci.h"
#include "harness/low_dma.h"

namespace hw_test {

namespace {

// Registers.
constexpr uint32_t CR = 0x0008, RXDP = 0x000c, IER = 0x0024, PIMR = 0x00a0, PISR = 0x00c0, TXDP0 = 0x0800,
		   TXE = 0x0840, TXD = 0x0880, RESET_CTL = 0x4000, INTPEND = 0x4008, PCICFG = 0x4010, SREV = 0x4020,
		   EE_BASE = 0x6000, EE_DATA = 0x6004, EE_CMD = 0x6008, EE_STS = 0x600c,
		   PHY_CHIP_ID = 0x9818, SYNTH0 = 0x989c, SYNTH_5111 = 0x98d0, SYNTH_OTHER = 0x98d8,
		   AGC = 0x9860, NF = 0x9864, IQ = 0x9920, PAPD = 0x9930, RADIO_REV = 0x9c00, BB_READY = 0x9c24;
// Command bits; interrupt bits.
constexpr uint32_t CR_TXE0 = 0x01, CR_RXE = 0x04, CR_TXD0 = 0x08, CR_RXD = 0x20;
// The AR5210's own places: transmit descriptor pointer, interrupt status
// and mask, EEPROM data and status.
constexpr uint32_t TXDP_5210 = 0x0000, ISR_5210 = 0x001c, IMR_5210 = 0x0020, EE_5210_DATA = 0x6800,
		   EE_5210_STS = 0x6c00;
constexpr uint32_t INT_RXOK = 0x1, INT_RXEOL = 0x10, INT_RXORN = 0x20, INT_TXOK = 0x40, INT_TXDESC = 0x80, INT_TXEOL = 0x400;
constexpr size_t RX_BUFFER = 2352;
// The chip's rate codes.
constexpr uint8_t RATE_CODES[] = { 0x1b, 0x1a, 0x19, 0x18, 0x0b, 0x0f, 0x0a, 0x0e, 0x09, 0x0d, 0x08, 0x0c, 0x1e,
	0x1d, 0x1c };

uint32_t rev8(uint32_t v) {
	uint32_t r = 0;
	for (int i = 0; i < 8; i++)
		r |= ((v >> i) & 1) << (7 - i);
	return r;
}

// Writes bits into a big-endian bit stream over 16-bit words.
struct msb_writer {
	std::vector<uint16_t>& words;
	uint32_t at;
	unsigned int bit = 0;
	void put(uint32_t value, unsigned int n) {
		for (unsigned int i = n; i-- > 0;) {
			uint32_t w = at + bit / 16;
			unsigned int b = 15 - bit % 16;
			if ((value >> i) & 1)
				words[w] = static_cast<uint16_t>(words[w] | 1u << b);
			bit++;
		}
	}
};

} // namespace

ath11abg_model::ath11abg_model(uint16_t device, family_type fam, uint32_t srev, uint16_t phy_rev, uint8_t radio_rev_,
	uint16_t modes, const uint8_t (&address)[6])
	: family(fam), radio_rev(radio_rev_) {
	std::memcpy(mac, address, 6);
	fn = nimb::host_pci_add(nimb::PCI_BUSDEVFN(0, 0, 9, 0), 0x168c, device, 0x028000, 0);
	nimb::host_pci_set_bar(fn, 0, BAR, SIZE);
	// Cache line size and the retry time-out byte take writes.
	fn->writable[0x0c] = 0xff;
	fn->writable[0x41] = 0xff;
	window.assign(SIZE, 0);
	handler = { io_read, io_write, this };
	nimb::host_io_map_memory(window.data(), SIZE, &handler);
	nimb::host_pci_map_memory(BAR, window.data(), SIZE);
	set_reg(SREV, srev);
	set_reg(PHY_CHIP_ID, phy_rev);
	// The radio revision reads back nibble-swapped and bit-reversed in the
	// top byte.
	uint32_t r = rev8(radio_rev_);
	set_reg(RADIO_REV, ((r & 0x0f) << 4 | (r >> 4)) << 24);
	load_eeprom(modes);
}

ath11abg_model::~ath11abg_model() { nimb::host_io_unmap(&handler); }

uint32_t ath11abg_model::reg(uint32_t offset) const {
	uint32_t v;
	std::memcpy(&v, &window[offset], 4);
	return v;
}

void ath11abg_model::set_reg(uint32_t offset, uint32_t value) { std::memcpy(&window[offset], &value, 4); }

// The EEPROM, version 4.0, map type 0: the header with the given modes, the
// station address, the power calibration of modes B and G in the
// eleven-point format at their fixed piers, and target powers at two or
// three piers; every other word 0.
void ath11abg_model::load_eeprom(uint16_t modes) {
	eeprom.assign(0x400, 0);
	eeprom[0xc1] = 0x4000;
	eeprom[0xc2] = modes;
	eeprom[0xc5] = 0x0200;  // misc 1: the target powers' base
	eeprom[0x1f] = static_cast<uint16_t>(mac[0] << 8 | mac[1]);
	eeprom[0x1e] = static_cast<uint16_t>(mac[2] << 8 | mac[3]);
	eeprom[0x1d] = static_cast<uint16_t>(mac[4] << 8 | mac[5]);
	// Calibration piers: maximum and minimum PCDAC, eleven 6-bit powers.
	for (uint32_t start : { 0x150u + 55, 0x150u + 70 })
		for (unsigned int p = 0; p < 3; p++) {
			msb_writer w{ eeprom, start + 5 * p };
			w.put(63, 6);
			w.put(10, 6);
			for (unsigned int i = 0; i < 11; i++)
				w.put(10 + 2 * i, 6);
		}
	// Target powers: bin (2300 + bin MHz) in bits 8-15, then the four
	// targets 6-24, 36, 48, 54.
	auto target = [&](uint32_t at, unsigned int bin) {
		const uint32_t t6 = 40, t36 = 36, t48 = 32, t54 = 30;
		eeprom[at] = static_cast<uint16_t>(bin << 8 | t6 << 2 | t36 >> 4);
		eeprom[at + 1] = static_cast<uint16_t>((t36 & 0xf) << 12 | t48 << 6 | t54);
	};
	target(0x200 + 16, 112);
	target(0x200 + 18, 162);
	target(0x200 + 20, 112);
	target(0x200 + 22, 162);
	target(0x200 + 24, 184);
}

uint64_t ath11abg_model::io_read(void* context, uint64_t offset, unsigned int width) {
	auto* m = static_cast<ath11abg_model*>(context);
	if (width != 4 || offset + 4 > SIZE)
		return 0;
	return m->read(static_cast<uint32_t>(offset));
}

void ath11abg_model::io_write(void* context, uint64_t offset, unsigned int width, uint64_t value) {
	auto* m = static_cast<ath11abg_model*>(context);
	if (width != 4 || offset + 4 > SIZE)
		return;
	m->on_write(static_cast<uint32_t>(offset), static_cast<uint32_t>(value));
}

uint32_t ath11abg_model::read(uint32_t offset) {
	switch (offset) {
	case CR:
		return rx_enabled ? CR_RXE : 0;
	case RXDP:
		return rx_current;
	case ISR_5210:
		if (family != AR5210)
			return reg(offset);
		[[fallthrough]];
	case PISR: {
		pisr_reads++;
		uint32_t v = pisr;
		pisr = interrupt_storm ? pisr : 0;
		return v;
	}
	case 0x00c4:
	case 0x00c8:
	case 0x00cc:
	case 0x00d0:
	case 0x00d4:
		return 0;
	case INTPEND:
		return (pisr & reg(family == AR5210 ? IMR_5210 : PIMR)) && (reg(IER) & 1) ? 1 : 0;
	case PCICFG:
		return reg(PCICFG) & ~0x00010000u;  // always awake
	case 0x0a00:
		return 0;  // no frame pending
	case AGC:
		return reg(AGC) & ~0x3u;
	case NF:
		// A settled noise floor (-78 by default: 9-bit 0x1b0, sign bit set).
		return (reg(NF) & ~(0x1ffu << 19)) | (noise_reading & 0x1ff) << 19;
	case PAPD:
		// The gain probe completes at once with the test's reading.
		return (reg(PAPD) & 0x007f7fff) | gain_reading;
	case IQ:
		return reg(IQ) & ~0x10000u;
	case BB_READY:
		return 0;
	default:
		// The AR5210 reads EEPROM word a at 0x6000 + 4 a.
		if (family == AR5210 && offset >= EE_BASE && offset < EE_BASE + 4 * 0x400 && offset != EE_5210_DATA &&
		    offset != EE_5210_STS) {
			uint32_t a = (offset - EE_BASE) / 4;
			set_reg(EE_5210_DATA, a < eeprom.size() ? eeprom[a] : 0xffff);
			set_reg(EE_5210_STS, 0x2);
			return 0;
		}
		return reg(offset);
	}
}

void ath11abg_model::on_write(uint32_t offset, uint32_t value) {
	if (tracing)
		writes.push_back({ offset, value });
	if (offset == SREV || offset == PHY_CHIP_ID || offset == RADIO_REV)
		return;  // read-only
	set_reg(offset, value);
	switch (offset) {
	case CR:
		if (value & CR_RXE)
			rx_enabled = true;
		if ((value & CR_RXD) && !rx_stuck)
			rx_enabled = false;
		// The AR5210's one queue: bit 0x01 starts it, 0x08 stops it.
		if (family == AR5210 && (value & CR_TXE0))
			run_tx();
		if (family == AR5210 && (value & CR_TXD0))
			set_reg(TXE, reg(TXE) & ~1u);
		break;
	case TXDP_5210:
		if (family == AR5210)
			txdp_fresh = true;
		break;
	case RXDP:
		rx_current = value;
		at_eol = false;
		break;
	case TXDP0:
		txdp_fresh = true;
		break;
	case TXE:
		if (value & 1) {
			if (!txdp_fresh && !tx_last && !tx_resume)
				violations.push_back("transmit queue started without a descriptor pointer");
			run_tx();
		}
		break;
	case TXD:
		if (value & 1)
			set_reg(TXE, reg(TXE) & ~1u);
		break;
	case EE_CMD:
		if (value & 0x1) {
			uint32_t a = reg(EE_BASE);
			set_reg(EE_DATA, a < eeprom.size() ? eeprom[a] : 0xffff);
			set_reg(EE_STS, 0x2);
		}
		break;
	case RESET_CTL:
		// The protocol unit's reset stops receive and clears the pending
		// interrupts; the transmit queue keeps its place in the chain.
		if (value & 0x1) {
			rx_enabled = false;
			pisr = 0;
		}
		break;
	// The synthesizer takes its first word, then its second; 0x98d0 also
	// selects the radio for the revision read, outside such a pair.
	case SYNTH0:
		synth[0] = value;
		synth_pending = true;
		break;
	case SYNTH_5111:
	case SYNTH_OTHER:
		if (synth_pending && (offset == SYNTH_5111) == rf5111()) {
			synth[offset == SYNTH_5111 ? 1 : 2] = value;
			synth_pending = false;
			tuned();
		}
		break;
	default:
		break;
	}
}

// The synthesizer words for the 2.4 GHz channels: RF5111 in two registers
// (0x989c, 0x98d0) from the Atheros channel number and flags; RF2425 from
// the frequency above 2272 MHz; the others on a 5 MHz grid above 2224 or
// 2192 MHz.
void ath11abg_model::tuned() {
	bool two_words = rf5111();
	for (unsigned int n = 1; n <= 14; n++) {
		unsigned int f = n == 14 ? 2484 : 2407 + 5 * n;
		uint32_t w0, w1;
		uint32_t other;
		if (two_words) {
			unsigned int c = n <= 13 ? 115 + n : 124;
			uint32_t flags = n == 14 ? 0x44 : 0x46;
			uint32_t d0 = rev8(flags) << 5 | 0x10;
			uint32_t d1 = rev8(c - 24) << 2 | 0x403;
			w0 = (d1 & 0xff) | (d0 & 0xff) << 8;
			w1 = (d1 >> 8 & 0xff) | (d0 & 0xff00);
			other = synth[1];
		} else {
			uint32_t d;
			if (srev_rf2425()) {
				d = rev8(f - 2272) << 4 | 0x1001;
			} else {
				uint32_t d0, d1;
				if ((f - 2224) % 5 == 0)
					d0 = (f - 2224) / 5, d1 = 1;
				else
					d0 = (f - 2192) / 5, d1 = 0;
				d = rev8((d0 << 2) & 0xff) << 4 | d1 << 1 | 0x1001;
			}
			w0 = d & 0xff;
			w1 = (d >> 8) & 0x7f;
			other = synth[2];
		}
		if (synth[0] == w0 && other == w1) {
			channel = n;
			return;
		}
	}
	if (!(eeprom[0xc2] & 0x1))
		violations.push_back("synthesizer words of no 2.4 GHz channel");
}

bool ath11abg_model::rf5111() const { return family == AR5211 || (radio_rev >> 4) == 0x1; }

bool ath11abg_model::srev_rf2425() const {
	uint32_t version = (reg(SREV) >> 4) & 0xf;
	return family == AR5212 && (version == 0xe || version == 0xf);
}

bool ath11abg_model::next_rx(uint32_t* at, uint32_t d[8]) {
	if (!rx_enabled)
		return false;
	for (unsigned int hops = 0; hops < 64; hops++) {
		if (!low_dma_read(rx_current, d, 32, dma_faults))
			return false;
		if (!(d[5] & 1)) {
			if (d[2] != 0)
				violations.push_back("receive control 0 is not zero");
			uint32_t size = d[3] & 0xfff;
			if (size < RX_BUFFER)
				violations.push_back("receive buffer smaller than 2352 bytes");
			*at = rx_current;
			at_eol = false;
			return true;
		}
		// Used: the chip follows the link, or waits on a self-linked one:
		// the end of the list, and with a frame still waiting after that,
		// a receive overrun.
		if (d[0] == rx_current || d[0] == 0) {
			pisr |= at_eol ? INT_RXORN : INT_RXEOL;
			at_eol = true;
			return false;
		}
		rx_current = d[0];
	}
	return false;
}

bool ath11abg_model::receive(const std::vector<uint8_t>& frame, unsigned int rate_code, int signal, uint32_t status1) {
	uint32_t at, d[8];
	if (!next_rx(&at, d))
		return false;
	std::vector<uint8_t> data = frame;
	uint32_t fcs = ~nimb::crc32_reflected_update(~0u, frame.data(), frame.size());
	for (int i = 0; i < 4; i++)
		data.push_back(static_cast<uint8_t>(fcs >> (8 * i)));
	uint32_t size = d[3] & 0xfff;
	if (data.size() > size) {
		rx_dropped++;
		return true;
	}
	if (!low_dma_write(d[1], data.data(), data.size(), dma_faults))
		return true;
	uint32_t len = static_cast<uint32_t>(data.size());
	uint32_t s0 = family == AR5212
			      ? len | (rate_code & 0x1f) << 15 | (static_cast<uint32_t>(signal) & 0xff) << 20
			      : len | (rate_code & 0xf) << 15 | (static_cast<uint32_t>(signal) & 0xff) << 19;
	uint32_t status[2] = { s0, status1 };  // done and frame OK by default
	low_dma_write(at + 16, status, 8, dma_faults);
	pisr |= INT_RXOK;
	if (d[0] != at && d[0] != 0)
		rx_current = d[0];
	return true;
}

bool ath11abg_model::write_back(uint32_t status0, uint32_t status1, size_t fill) {
	uint32_t at, d[8];
	if (!next_rx(&at, d))
		return false;
	std::vector<uint8_t> data(fill, 0x5a);
	if (fill && !low_dma_write(d[1], data.data(), data.size(), dma_faults))
		return true;
	uint32_t status[2] = { status0, status1 };
	low_dma_write(at + 16, status, 8, dma_faults);
	pisr |= INT_RXOK;
	if (d[0] != at && d[0] != 0)
		rx_current = d[0];
	return true;
}

void ath11abg_model::kick_tx() {
	tx_hold = false;
	run_tx();
}

void ath11abg_model::run_tx() {
	uint32_t at;
	if (txdp_fresh) {
		at = reg(family == AR5210 ? TXDP_5210 : TXDP0);
	} else if (tx_resume) {
		at = tx_resume;
	} else if (tx_last) {
		uint32_t link;
		if (!low_dma_read(tx_last, &link, 4, dma_faults))
			return;
		at = link;
	} else {
		return;
	}
	txdp_fresh = false;
	tx_resume = 0;
	set_reg(TXE, reg(TXE) | 1);
	bool four = family == AR5212;
	for (unsigned int n = 0; at && n < 64; n++) {
		uint32_t d[8];
		if (!low_dma_read(at, d, 32, dma_faults))
			return;
		unsigned int st = four ? 6 : 4;
		if (d[st + 1] & 1) {
			// Already done: the chain ends here until the driver relinks.
			tx_last = at;
			at = d[0];
			continue;
		}
		if (tx_hold) {
			tx_resume = at;
			return;
		}
		uint32_t ctl[4] = { d[2], d[3], four ? d[4] : 0, four ? d[5] : 0 };
		uint32_t buf_len = ctl[1] & 0xfff, frame_len = ctl[0] & 0xfff;
		if (frame_len != buf_len + 4)
			violations.push_back("transmit frame length is not the buffer length + 4");
		if (!(ctl[0] & 0x01000000) || !(ctl[0] & 0x20000000))
			violations.push_back("transmit without clear-destination-mask and interrupt request");
		uint32_t code = four ? ctl[3] & 0x1f : (ctl[0] >> 18) & 0xf;
		bool known = false;
		for (uint8_t c : RATE_CODES)
			if ((four ? c : (c & 0xf)) == code)
				known = true;
		if (!known)
			violations.push_back("transmit rate code not in the chip's table");
		if (four && ((ctl[2] >> 16) & 0xf) != 8)
			violations.push_back("transmit tries field is not 8");
		if (four && ((ctl[0] >> 16) & 0x3f) > 63)
			violations.push_back("transmit power above 63");
		sent_frame s;
		s.data.resize(buf_len);
		std::memcpy(s.ctl, ctl, sizeof(ctl));
		if (!low_dma_read(d[1], s.data.data(), buf_len, dma_faults))
			return;
		sent.push_back(std::move(s));
		uint32_t status[2] = { tx_error ? tx_error : 0x1, 0x1 };
		low_dma_write(at + 4 * st, status, 8, dma_faults);
		pisr |= INT_TXOK | INT_TXDESC;
		tx_last = at;
		at = d[0];
	}
	set_reg(TXE, reg(TXE) & ~1u);
	pisr |= INT_TXEOL;
}

} // namespace hw_test
