// The frame-carrying side of the Atheros 802.11n chip model (see the
// header): PCI function, EEPROM word read, DMA of both families, interrupt
// status and the synthesizer's channel.  Registers, bits and layouts are
// the chips' documentation's, written out here.
#include <cstring>

#include "ath11n_model.h"
#include "core/crc32.h"
#include "harness/low_dma.h"
#include "platform/host/host_pci.h"

namespace hw_test {

namespace {

// MAC registers.
constexpr uint32_t CR = 0x0008, RXDP = 0x000c, RX_DATA_SIZE = 0x0060, ISR = 0x0080, ISR_S0 = 0x0084,
		   ISR_S1 = 0x0088, ISR_S2 = 0x008c, IMR = 0x00a0, IER = 0x0024, ISR_RAC = 0x00c0,
		   ISR_S0_S = 0x00c4, ISR_S1_S = 0x00c8, TXDP0 = 0x0800, TS_START = 0x0830, TS_END = 0x0834,
		   TXE = 0x0840, TXD = 0x0880, TX_PENDING0 = 0x0a00, SYNC_CAUSE = 0x4028, ASYNC_CAUSE = 0x4038,
		   DIAG_SW = 0x8048;
// Receive enable and disable in the command register; the PCU's receive
// disable bit in 0x8048.
constexpr uint32_t CR_RXE = 0x4, CR_RXD = 0x20, DIAG_RX_DISABLE = 0x20;
// Primary interrupt status bits.
constexpr uint32_t INT_RXOK = 0x1, INT_RXEOL = 0x10, INT_TXOK = 0x40, INT_TXDESC = 0x80, INT_TXERR = 0x100,
		   INT_TXEOL = 0x400, INT_RX_MITIGATION = 0x81000000, INT_TX_MITIGATION = 0x40080000;
// Synthesizer registers: AR5008, AR9002, AR9003 (and its band register).
constexpr uint32_t SYNTH_AR5008 = 0x98dc, SYNTH_AR9002 = 0x9874, SYNTH_AR9003 = 0x16098, SYNTH_BAND_AR9003 = 0xa340;
// The receive buffer size below the AR9003 family; on it the data size of
// 0x0060; the AR9003 in-buffer status length; the FIFO's depth.
constexpr uint32_t RX_SIZE = 1926, RX_STATUS_LEN = 48, RX_FIFO_DEPTH = 128;
// AR9003 transmit descriptor word 0 (vendor, transmit, control, 0x17
// words; queue in bits 8-11) and a status ring entry's size and word 0.
constexpr uint32_t AR9003_TX_SIGNATURE = 0x168cc017, TS_ENTRY = 36, TS_SIGNATURE = 0x168c8000;
constexpr uint32_t AR9003_RX_SIGNATURE = 0x168c000c;
// The rate table's hardware codes and short-preamble codes.
constexpr uint8_t RATE_CODES[] = { 0x1b, 0x1a, 0x19, 0x18, 0x0b, 0x0f, 0x0a, 0x0e, 0x09, 0x0d, 0x08, 0x0c, 0x1e,
	0x1d, 0x1c };
constexpr unsigned int TX_TRIES = 13;
constexpr unsigned int FRAME_DESCRIPTORS = 8;

uint32_t rev8(uint32_t v) {
	uint32_t r = 0;
	for (int i = 0; i < 8; i++)
		r |= ((v >> i) & 1) << (7 - i);
	return r;
}

bool known_rate(uint32_t code) {
	for (uint8_t c : RATE_CODES)
		if (c == code)
			return true;
	return false;
}

unsigned int channel_of(unsigned int mhz) {
	if (mhz == 2484)
		return 14;
	if (mhz >= 2412 && mhz <= 2472 && (mhz - 2407) % 5 == 0)
		return (mhz - 2407) / 5;
	return 0;
}

uint32_t ar9003_checksum(const uint32_t* d) {
	uint32_t s = 0;
	for (int i = 0; i < 10; i++)
		s += d[i];
	return (s + (s >> 16)) & 0xffff;
}

bool pci_config_write(void* context, uint32_t offset, unsigned int width, uint32_t value);

void pci_config_write_cb(void* context, uint32_t offset, unsigned int width, uint32_t value) {
	pci_config_write(context, offset, width, value);
}

} // namespace

ath11n_model_chip ath11n_chip_ar9280() {
	ath11n_model_chip c;
	// Wide revision format: low byte all ones, revision in bits 8-11,
	// version / 64 in bits 18-29, bit 13 clear (PCI Express).
	c.srev = 0xff | 1u << 8 | (0x80u / 64) << 18;
	c.carries_frames = true;
	return c;
}

ath11n_model_chip ath11n_chip_ar9300() {
	ath11n_model_chip c;
	c.srev = 0xff | 1u << 8 | (0x1c0u / 64) << 18;
	c.ar9003_baseband = true;
	c.carries_frames = true;
	return c;
}

uint32_t ath11n_model::mac_version() const {
	bool ar9100 = chip.srev_offset == 0x600;
	uint32_t low = ar9100 ? 0xfff : 0xff;
	if ((chip.srev & low) == low)
		return ((chip.srev >> 18) & 0xfff) * 64;
	return ar9100 ? 0x14 : (chip.srev >> 4) & 0xf;
}

void ath11n_model::set_tracing(bool on) { regs->tracing = on; }

void ath11n_model::violation(const std::string& what) {
	// Each kind once: a long run keeps the list short.
	if (!violated(what))
		violations.push_back(what);
}

bool ath11n_model::violated(const std::string& what) const {
	for (const std::string& v : violations)
		if (v == what)
			return true;
	return false;
}

namespace {

bool pci_config_write(void* context, uint32_t offset, unsigned int width, uint32_t value) {
	auto* m = static_cast<ath11n_model*>(context);
	auto byte_at = [&](uint32_t at, uint8_t* out) {
		if (at < offset || at >= offset + width)
			return false;
		*out = static_cast<uint8_t>(value >> (8 * (at - offset)));
		return true;
	};
	uint8_t b;
	if (byte_at(0x0c, &b) && b != 16)
		m->violations.push_back("PCI cache line size written other than 16");
	if (byte_at(0x0d, &b) && b < 32)
		m->violations.push_back("PCI latency timer below 32");
	if (byte_at(0x41, &b) && b != 0)
		m->violations.push_back("PCI retry time-out (0x41) written non-zero");
	return true;
}

} // namespace

nimb::host_pci_function* ath11n_model::plug_pci(uint16_t device, uint16_t subsystem, uint32_t busdevfn) {
	fn = nimb::host_pci_add(busdevfn, 0x168c, device, 0x028000, 0);
	nimb::host_pci_set_bar(fn, 0, BAR, 0x10000);
	fn->config[0x2c] = 0x8c;
	fn->config[0x2d] = 0x16;
	fn->config[0x2e] = static_cast<uint8_t>(subsystem);
	fn->config[0x2f] = static_cast<uint8_t>(subsystem >> 8);
	fn->config[0x3d] = 1;
	// Cache line size, latency and the retry time-out dword take writes;
	// the retry time-out starts non-zero, as the driver clears it.
	fn->writable[0x0c] = 0xff;
	fn->writable[0x0d] = 0xff;
	for (uint32_t i = 0x40; i < 0x44; i++)
		fn->writable[i] = 0xff;
	fn->config[0x41] = 0x80;
	fn->config_write = pci_config_write_cb;
	fn->config_context = this;
	// The BAR reaches the whole register window: the AR9003 blocks lie
	// above 64 KiB.
	nimb::host_pci_map_memory(BAR, const_cast<uint8_t*>(regs->base()), WINDOW);
	return fn;
}

void ath11n_model::chip_reset() {
	rx_on = false;
	rx_used = false;
	rx_desc = 0;
	rx_fifo.clear();
	txdp_fresh = false;
	tx_last = 0;
	tx_resume = 0;
	ts_programmed = false;
	ts_next = 0;
	ts_queue.clear();
	ts_stalled = false;
	isr = isr_s0 = isr_s1 = isr_s2 = 0;
	rac_s0 = rac_s1 = 0;
	regs->poke(TXE, 0);
}

void ath11n_model::frame_write(uint32_t offset, uint32_t value) {
	if (offset == rtc_base && (value & 0x3)) {
		chip_reset();
		return;
	}
	if (offset == rtc_base + 0x40 && !(value & 1)) {
		chip_reset();
		return;
	}
	switch (offset) {
	case CR:
		if (ar9003()) {
			if ((value & CR_RXD) && !rx_dma_never_stops)
				rx_fifo.clear();
			break;
		}
		if (value & CR_RXE) {
			rx_on = true;
			rx_advance();
		}
		if ((value & CR_RXD) && !rx_dma_never_stops)
			rx_on = false;
		break;
	case RXDP:
		if (ar9003()) {
			if (rx_fifo.size() >= RX_FIFO_DEPTH)
				violation("more receive buffers posted than the FIFO holds");
			else
				rx_fifo.push_back(value);
		} else {
			rx_desc = value;
			rx_used = false;
		}
		break;
	case TXDP0:
		txdp_fresh = true;
		break;
	case TXE:
		if (value & 1) {
			if (!txdp_fresh && !tx_last && !tx_resume)
				violation("transmit queue started without a descriptor pointer");
			run_tx();
		}
		break;
	case TXD:
		if (value & 1) {
			tx_resume = 0;
			regs->poke(TXE, regs->peek(TXE) & ~uint64_t{ 1 });
		}
		break;
	case TS_START:
		ts_start = value;
		ts_next = 0;
		ts_programmed = true;
		service_ring();
		break;
	case TS_END:
		ts_end = value;
		break;
	case SYNC_CAUSE:
		sync_cause &= ~value;
		break;
	case SYNTH_AR5008:
	case SYNTH_AR9002:
	case SYNTH_AR9003: {
		uint32_t mac = mac_version();
		bool ours = offset == (mac >= 0x1c0 ? SYNTH_AR9003 : mac >= 0x80 ? SYNTH_AR9002 : SYNTH_AR5008);
		if (!ours)
			break;
		// The AR9003 takes its word on the second write (bits 30-31 set).
		if (offset == SYNTH_AR9003 && (value & 0xc0000000) != 0xc0000000)
			break;
		unsigned int found = 0;
		auto try_f = [&](unsigned int f, uint32_t expect, uint32_t got) {
			if (!found && expect == got)
				found = f;
		};
		if (offset == SYNTH_AR5008) {
			for (unsigned int n = 1; n <= 14; n++) {
				unsigned int f = n == 14 ? 2484 : 2407 + 5 * n;
				uint32_t sel, b;
				if ((f - 2192) % 5 == 0)
					sel = (f - 2192) / 5, b = 0;
				else
					sel = (f - 2224) / 5, b = 1;
				try_f(f, rev8((sel << 2) & 0xff) << 8 | b << 1 | 0x21, value);
			}
		} else if (offset == SYNTH_AR9002) {
			uint32_t got = value & 0x3fffffff;
			for (unsigned int n = 1; n <= 14; n++) {
				unsigned int f = n == 14 ? 2484 : 2407 + 5 * n;
				try_f(f, 1u << 29 | 1u << 28 | (f << 16) / 15, got);
			}
			for (unsigned int f = 4800; f <= 6000 && !found; f += 5) {
				try_f(f, 1u << 28 | (f << 15) / 15, got);
				for (uint32_t ref : { 3u, 2u }) {
					if (f % (ref == 3 ? 20 : 10))
						continue;
					uint32_t ndiv = f * (24 >> ref) / 60;
					uint32_t sel = ((ndiv & 0x1ff) << 17) | ((ndiv & ~0x1ffu) * 2);
					try_f(f, ref << 26 | sel, got);
				}
			}
		} else {
			uint32_t word = (value & 0x3fffffff) >> 2;
			bool band_2ghz = (regs->peek(SYNTH_BAND_AR9003) >> 29) & 1;
			if (band_2ghz) {
				for (unsigned int n = 1; n <= 14; n++) {
					unsigned int f = n == 14 ? 2484 : 2407 + 5 * n;
					if (mac == 0x240) {
						try_f(f, ((4 * f / 120) << 17) | (((4 * f % 120) << 17) / 120), word);
					} else if (mac == 0x300) {
						try_f(f, ((2 * f / 75) << 17) | (((2 * f % 75) << 17) / 75), word);
						try_f(f, ((f << 16) / 15) >> 1, word);
					} else {
						try_f(f, (f << 16) / 15, word);
					}
				}
			} else {
				for (unsigned int f = 4800; f <= 6000; f += 5) {
					if (mac == 0x300)
						try_f(f, ((2 * f / 75) << 17) | (((2 * f % 75) << 17) / 75), word);
					try_f(f, ((f << 15) / 15) >> 1, word);
				}
			}
		}
		if (found)
			tuned(found);
		else
			violation("synthesizer words of no channel");
		break;
	}
	default:
		break;
	}
}

bool ath11n_model::frame_read(uint32_t offset, uint64_t* value) {
	// The EEPROM word read through the PCI window: the read starts the
	// access, the status register then holds the word, done.
	if (offset >= 0x2000 && offset < 0x4000) {
		uint32_t w = (offset - 0x2000) / 4;
		uint32_t word = w < eeprom_words.size() ? eeprom_words[w] : 0xffff;
		uint32_t mac = mac_version();
		regs->poke(mac == 0x300 ? 0x40c8 : mac >= 0x1c0 ? 0x4084 : 0x407c, word);
		*value = word;
		return true;
	}
	switch (offset) {
	case ISR:
		service_ring();
		*value = isr;
		return true;
	case ISR_RAC:
		service_ring();
		rac_reads++;
		*value = isr;
		rac_s0 = isr_s0;
		rac_s1 = isr_s1;
		if (!interrupt_storm) {
			isr = isr_s0 = isr_s1 = isr_s2 = 0;
		}
		return true;
	case ISR_S0:
		*value = isr_s0;
		return true;
	case ISR_S1:
		*value = isr_s1;
		return true;
	case ISR_S2:
		*value = isr_s2;
		return true;
	case ISR_S0_S:
		*value = rac_s0;
		return true;
	case ISR_S1_S:
		*value = rac_s1;
		return true;
	case ASYNC_CAUSE:
		service_ring();
		*value = ((isr & regs->peek(IMR)) && (regs->peek(IER) & 1)) ? 0x2 : 0;
		return true;
	case SYNC_CAUSE:
		*value = sync_cause;
		return true;
	case TX_PENDING0:
		*value = tx_resume ? 1 : 0;
		return true;
	default:
		return false;
	}
}

void ath11n_model::tuned(uint32_t mhz) {
	frequency = mhz;
	channel = channel_of(mhz);
}

// ---- Receive ----

void ath11n_model::rx_advance() {
	if (!rx_used || !rx_desc)
		return;
	uint32_t link;
	if (!low_dma_read(rx_desc, &link, 4, dma_faults))
		return;
	if (link && link != rx_desc) {
		rx_desc = link;
		rx_used = false;
	}
}

bool ath11n_model::next_rx_desc(uint32_t* at, uint32_t d[24]) {
	if (!rx_on || (regs->peek(DIAG_SW) & DIAG_RX_DISABLE))
		return false;
	rx_advance();
	if (rx_used || !rx_desc) {
		isr |= INT_RXEOL;
		return false;
	}
	if (!low_dma_read(rx_desc, d, 96, dma_faults))
		return false;
	if (d[12] & 1) {
		violation("receive descriptor armed with its done bit set");
		return false;
	}
	// Word 3: the size in bits 0-11, the interrupt request in bit 13.
	uint32_t size = d[3] & 0xfff;
	if (size < RX_SIZE)
		violation("receive descriptor size below 1926 bytes");
	if (d[3] & ~0x2fffu)
		violation("receive descriptor size does not fit 12 bits");
	if (!low_dma_translate(d[1], size))
		violation("receive buffer outside the driver's DMA memory");
	*at = rx_desc;
	return true;
}

bool ath11n_model::next_rx_buffer(uint32_t* at, uint32_t* size) {
	if (rx_fifo.empty() || (regs->peek(DIAG_SW) & DIAG_RX_DISABLE))
		return false;
	*at = rx_fifo.front();
	*size = static_cast<uint32_t>(regs->peek(RX_DATA_SIZE)) & 0xfff;
	if (*size != RX_SIZE)
		violation("receive data buffer size (0x0060) is not 1926");
	if (!low_dma_translate(*at, RX_STATUS_LEN + *size))
		violation("receive buffer outside the driver's DMA memory");
	uint32_t status[12];
	if (low_dma_read(*at, status, sizeof(status), dma_faults)) {
		for (uint32_t w : status)
			if (w)
				violation("receive buffer posted with its status not cleared");
	}
	return true;
}

bool ath11n_model::rx_ready() {
	if (ar9003())
		return !rx_fifo.empty() && !(regs->peek(DIAG_SW) & DIAG_RX_DISABLE);
	uint32_t at, d[24];
	uint32_t saved = isr;
	bool ok = next_rx_desc(&at, d);
	isr = saved;
	return ok;
}

void ath11n_model::rx_interrupt() { isr |= INT_RXOK | (static_cast<uint32_t>(regs->peek(IMR)) & INT_RX_MITIGATION); }

// Below 0x1c0: the data into the descriptor's buffer, status words 4-11,
// then word 12 (done) last.  From 0x1c0: the data at offset 48 of the
// posted buffer, the status words but the done word, then the done word.
bool ath11n_model::deliver(const std::vector<uint8_t>& data, const uint32_t st[9], bool raw, const uint32_t* raw_words) {
	if (!ar9003()) {
		uint32_t at, d[24];
		if (!next_rx_desc(&at, d))
			return false;
		uint32_t size = d[3] & 0xfff;
		if (data.size() > size) {
			rx_dropped++;
			return true;
		}
		if (!data.empty() && !low_dma_write(d[1], data.data(), data.size(), dma_faults))
			return true;
		low_dma_write(at + 16, st, 32, dma_faults);
		low_dma_write(at + 48, &st[8], 4, dma_faults);
		rx_used = true;
		rx_interrupt();
		if (d[0] == 0 || d[0] == at)
			isr |= INT_RXEOL;
		else
			rx_advance();
		return true;
	}
	uint32_t at, size;
	if (!next_rx_buffer(&at, &size))
		return false;
	if (data.size() > size) {
		rx_dropped++;
		return true;
	}
	rx_fifo.erase(rx_fifo.begin());
	if (!data.empty() && !low_dma_write(at + RX_STATUS_LEN, data.data(), data.size(), dma_faults))
		return true;
	uint32_t w[12] = {};
	if (raw) {
		std::memcpy(w, raw_words, sizeof(w));
	} else {
		w[0] = AR9003_RX_SIGNATURE;
		std::memcpy(&w[1], st, 9 * 4);
	}
	low_dma_write(at, w, 9 * 4, dma_faults);
	low_dma_write(at + 40, &w[10], 8, dma_faults);
	low_dma_write(at + 36, &w[9], 4, dma_faults);
	rx_interrupt();
	return true;
}

bool ath11n_model::receive(const std::vector<uint8_t>& frame, unsigned int rate_code, int rssi, unsigned int antenna) {
	std::vector<uint8_t> data = frame;
	uint32_t fcs = ~nimb::crc32_reflected_update(~0u, frame.data(), frame.size());
	for (int i = 0; i < 4; i++)
		data.push_back(static_cast<uint8_t>(fcs >> (8 * i)));
	uint32_t r = static_cast<uint32_t>(rssi) & 0xff;
	uint32_t mac = mac_version();
	// The rate sits in word 7 bits 2-9 on the first AR5416 revision and
	// the other chips below 0x14, in word 4's top byte otherwise.
	bool early = mac < 0x14 && ((mac != 0x0c && mac != 0x0d) || (chip.srev & 0x7) == 0);
	uint32_t st[9] = {};
	st[0] = r | 0x80u << 8 | 0x80u << 16 | (early ? 0 : (rate_code & 0xff) << 24);
	st[1] = static_cast<uint32_t>(data.size()) & 0xfff;
	st[2] = ++timestamp;
	st[3] = early ? (rate_code & 0xff) << 2 : (antenna & 0xff) << 8;
	st[4] = 0x80 | 0x80u << 8 | 0x80u << 16 | r << 24;
	st[8] = 0x3;  // done, frame received OK
	return deliver(data, st, false, nullptr);
}

bool ath11n_model::write_back(const std::vector<uint32_t>& status, size_t fill) {
	std::vector<uint8_t> data(fill, 0x5a);
	uint32_t st[9] = {};
	uint32_t w[12] = {};
	if (ar9003()) {
		for (size_t i = 0; i < 12 && i < status.size(); i++)
			w[i] = status[i];
	} else {
		for (size_t i = 0; i < 9 && i < status.size(); i++)
			st[i] = status[i];
	}
	return deliver(data, st, ar9003(), w);
}

// ---- Transmit ----

void ath11n_model::kick_tx() {
	tx_hold = false;
	run_tx();
}

void ath11n_model::run_tx() {
	uint32_t at;
	if (txdp_fresh) {
		at = static_cast<uint32_t>(regs->peek(TXDP0));
	} else if (tx_resume) {
		at = tx_resume;
	} else if (tx_last) {
		uint32_t d[2];
		if (!low_dma_read(tx_last, d, 8, dma_faults))
			return;
		at = ar9003() ? d[1] : d[0];
	} else {
		return;
	}
	txdp_fresh = false;
	tx_resume = 0;
	regs->poke(TXE, regs->peek(TXE) | 1);
	bool any = false;
	for (unsigned int n = 0; at && n < 64; n++) {
		if (tx_hold) {
			tx_resume = at;
			return;
		}
		uint32_t next;
		bool sent_one = send_frame(at, &next);
		if (!sent_one)
			return;
		any = true;
		at = next;
	}
	regs->poke(TXE, regs->peek(TXE) & ~uint64_t{ 1 });
	if (any) {
		isr |= INT_TXEOL;
		isr_s1 |= 1u << 16;
	}
}

// The transmit descriptor layouts: words the chip reads, the link, the
// buffer address, the buffer length (word, shift), the more bit's word
// (bit 12), the control word (frame length bits 0-11, clear destination
// mask bit 24), the tries word (series 0 in bits 16-19), the rate word
// (series 0 in byte 0).
struct ath11n_model::tx_layout {
	unsigned int words, link, buffer, length, length_shift, more, control, tries, rate;
};
constexpr ath11n_model::tx_layout AR5416_TX = { 24, 0, 1, 3, 0, 3, 2, 4, 5 };
constexpr ath11n_model::tx_layout AR9003_TX = { 23, 1, 2, 3, 16, 12, 11, 13, 14 };

// One frame from descriptor `at`: its data over the descriptors the more
// bit chains, the checks, then the completion (below 0x1c0 the status into
// words 14-23 of the frame's last descriptor, done last; from 0x1c0 an
// entry for the status ring).
bool ath11n_model::send_frame(uint32_t at, uint32_t* next) {
	const tx_layout& l = ar9003() ? AR9003_TX : AR5416_TX;
	uint32_t d[24];
	if (!low_dma_read(at, d, 4 * l.words, dma_faults))
		return false;
	if (!ar9003() && (d[23] & 1)) {
		// Already done: the chain goes on past it.
		tx_last = at;
		*next = d[0];
		return true;
	}
	uint32_t first[24];
	std::memcpy(first, d, sizeof(d));
	sent_frame s;
	uint32_t cur = at;
	unsigned int count = 0;
	bool bad = false;
	for (;;) {
		if (ar9003()) {
			if ((d[0] & 0xfffff0ff) != AR9003_TX_SIGNATURE)
				violation("transmit descriptor word 0 lacks the signature and length 0x17"), bad = true;
			if (((d[0] >> 8) & 0xf) != 0)
				violation("transmit descriptor names a queue other than 0");
			if ((d[10] & 0xffff) != ar9003_checksum(d))
				violation("transmit descriptor checksum wrong"), bad = true;
			if (d[19] != 0x20000000)
				violation("transmit descriptor word 19 is not 0x20000000");
		}
		uint32_t len = (d[l.length] >> l.length_shift) & 0xfff;
		size_t old = s.data.size();
		s.data.resize(old + len);
		if (len && !low_dma_read(d[l.buffer], s.data.data() + old, len, dma_faults))
			return false;
		count++;
		if (!(d[l.more] & 0x1000))
			break;
		if (count == FRAME_DESCRIPTORS || !d[l.link]) {
			violation("transmit frame continues past its chain");
			break;
		}
		cur = d[l.link];
		if (!low_dma_read(cur, d, 4 * l.words, dma_faults))
			return false;
	}
	if ((first[l.control] & 0xfff) != s.data.size() + 4)
		violation("transmit frame length is not the buffer length + 4");
	if (!(first[l.control] & 0x01000000))
		violation("transmit without the clear-destination-mask bit");
	if (!ar9003() && !(first[2] & 0x20000000))
		violation("transmit without the interrupt request");
	if (((first[l.tries] >> 16) & 0xf) != TX_TRIES)
		violation("transmit series 0 tries are not 13");
	if (!known_rate(first[l.rate] & 0xff))
		violation("transmit rate code not in the rate table");
	if (!bad) {
		s.desc.assign(first, first + l.words);
		s.descriptors = count;
		sent.push_back(std::move(s));
	}
	std::vector<uint32_t> st(ar9003() ? 9 : 10, 0);
	if (!tx_status_raw.empty()) {
		for (size_t i = 0; i < st.size() && i < tx_status_raw.front().size(); i++)
			st[i] = tx_status_raw.front()[i];
		tx_status_raw.erase(tx_status_raw.begin());
	} else if (ar9003()) {
		st[0] = TS_SIGNATURE | ((first[0] >> 8) & 0xf) << 8;
		// A descriptor the chip refuses is a configuration error (bit 18);
		// it never reaches the air.
		st[3] = bad ? 1u << 18 : (tx_error & ~1u);
		st[4] = ++timestamp;
		st[8] = 0x1 | (++sequence & 0xfff) << 1;
	} else {
		st[1] = tx_error ? tx_error : 0x1;
		st[2] = ++timestamp;
		st[9] = 0x1 | (++sequence & 0xfff) << 1;
	}
	if (ar9003()) {
		ts_queue.push_back(std::move(st));
		service_ring();
	} else {
		low_dma_write(cur + 56, st.data(), 36, dma_faults);
		low_dma_write(cur + 92, &st[9], 4, dma_faults);
		tx_interrupt((st[1] & 0x1) == 0);
	}
	tx_last = cur;
	*next = d[l.link];
	return true;
}

void ath11n_model::tx_interrupt(bool error) {
	isr |= INT_TXOK | INT_TXDESC | (static_cast<uint32_t>(regs->peek(IMR)) & INT_TX_MITIGATION);
	isr_s0 |= 1u | 1u << 16;
	if (error) {
		isr |= INT_TXERR;
		isr_s1 |= 1u;
	}
}

// Completions into the status ring, in order; an entry whose done bit is
// still set holds the rest back (counted once per wait).
void ath11n_model::service_ring() {
	while (!ts_queue.empty()) {
		if (!ts_programmed) {
			violation("transmit completion due before the status ring was programmed");
			return;
		}
		if (ts_end <= ts_start || (ts_end - ts_start) % TS_ENTRY) {
			violation("status ring end is not a whole number of entries above its start");
			return;
		}
		uint32_t addr = ts_start + TS_ENTRY * ts_next;
		uint32_t done;
		if (!low_dma_read(addr + 32, &done, 4, dma_faults))
			return;
		if (done & 1) {
			if (!ts_stalled)
				ts_stalls++;
			ts_stalled = true;
			return;
		}
		ts_stalled = false;
		std::vector<uint32_t> e = std::move(ts_queue.front());
		ts_queue.erase(ts_queue.begin());
		low_dma_write(addr, e.data(), 32, dma_faults);
		low_dma_write(addr + 32, &e[8], 4, dma_faults);
		ts_next++;
		if (ts_start + TS_ENTRY * ts_next >= ts_end)
			ts_next = 0;
		tx_interrupt((e[3] & 0x0e) != 0 || (e[3] & (1u << 18)));
	}
}

} // namespace hw_test
