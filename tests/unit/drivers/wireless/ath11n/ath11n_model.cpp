// The register-level Atheros 802.11n chip (see the header).
#include "ath11n_model.h"

#include <set>

namespace hw_test {

namespace {

// Host interface, DMA, queue, PCU, GPIO and baseband registers the
// description names, every variant's offsets included.
constexpr uint32_t plain_registers[] = {
	0x0008, 0x000c, 0x0014, 0x0018, 0x0024, 0x0028, 0x002c, 0x0030, 0x0034, 0x0040, 0x0064, 0x0080,
	0x00a0, 0x00a4, 0x00a8, 0x00ac, 0x00b8, 0x0880, 0x0a44, 0x10f0, 0x1070, 0x1f04,
	// host interface
	0x4000, 0x4004, 0x4010, 0x4014, 0x4018, 0x401c, 0x4020, 0x4024, 0x4028, 0x402c, 0x4030, 0x4034,
	0x4038, 0x403c, 0x4040, 0x4044, 0x4048, 0x404c, 0x4050, 0x4054, 0x405c, 0x4060, 0x4064, 0x4068,
	0x406c, 0x4070, 0x4080, 0x4084, 0x4088, 0x4088, 0x408c, 0x4090, 0x4094, 0x40c4, 0x40c8, 0x40cc,
	0x40d4, 0x40d8,
	// PCU
	0x8000, 0x8004, 0x8008, 0x800c, 0x8014, 0x8018, 0x803c, 0x8040, 0x8044, 0x8048, 0x8058, 0x8060,
	0x80e0, 0x80e4, 0x80ec, 0x80f0, 0x80f4, 0x80f8, 0x8100, 0x810c, 0x8114, 0x8120, 0x8244, 0x824c,
	0x8318, 0x8340, 0x8344,
	// baseband
	0x9820, 0x16180, 0x16184, 0x16188, 0x1618c,
	// AR9271 and the USB variants' GPIO
	0x50040, 0x50044, 0x52000, 0x52004, 0x52008,
};

// The registers the EEPROM layouts program: antenna controls, IQ
// correction, attenuators, timing, the analog shift registers, the PD
// gains and PDADC tables of three chains, the rate power registers, and
// on the AR9003 family the PA bias, drive strength, regulator, tuning
// capacitor, power-control and temperature registers.
constexpr uint32_t eeprom_registers[] = {
	0x9824, 0x9828, 0x9834, 0x9844, 0x9848, 0x9850, 0x9864, 0x9920, 0x9934, 0x9938, 0x9944, 0x9960,
	0x9964, 0x99ac, 0x99b8, 0x99bc, 0xa204, 0xa208, 0xa20c, 0xa234, 0xa238, 0xa258, 0xa26c, 0xa270,
	0xa274, 0xa278, 0xa27c, 0xa38c, 0xa390, 0xa394, 0xa398, 0xa3c8, 0xa3cc, 0xa3d0, 0xa3d4, 0xa3d8,
	0xa3dc, 0xa3e0, 0xa848, 0xa920, 0xa960, 0xb20c, 0xb26c, 0xb270, 0xb398, 0xb848, 0xb920, 0xb960,
	0xc20c, 0xc26c, 0xc848, 0x7808, 0x7810, 0x7818, 0x7828, 0x782c, 0x7834, 0x783c, 0x785c, 0x7890,
	0x7894, 0x78b4,
	// AR9003
	0x16284, 0x16288, 0x1628c, 0x16290, 0x16294, 0xa284, 0xb284, 0xc284, 0xa288, 0xa28c, 0x9e28,
	0x9fc0, 0x160c0, 0x160c4, 0x160cc, 0x9e18, 0xae18, 0xbe18, 0x16c40, 0x16c44, 0x7008, 0x700c,
	0x7048, 0xa458, 0xa3c0, 0xa3c4, 0xa3e4, 0xa3e8, 0xa3ec, 0xa420, 0xb420, 0xc420, 0xa40c, 0xb40c,
	0xc40c, 0xa440, 0xa43c, 0x15f18, 0x15f1c,
};

// Queue registers, one per queue (ten), at 4-byte steps.
constexpr uint32_t queue_bases[] = { 0x0800, 0x08c0, 0x0900, 0x09c0, 0x1000, 0x1040, 0x1080, 0x10c0, 0x1100 };

constexpr uint32_t KEY_CACHE = 0x8800;
constexpr uint32_t KEY_ENTRIES = 128;

std::vector<std::string>& marker_names() {
	static std::vector<std::string> names;
	return names;
}

uint32_t marker_id(const std::string& name) {
	auto& names = marker_names();
	for (size_t i = 0; i < names.size(); i++) {
		if (names[i] == name)
			return static_cast<uint32_t>(i);
	}
	names.push_back(name);
	return static_cast<uint32_t>(names.size() - 1);
}

} // namespace

ath11n_model::ath11n_model(const ath11n_model_chip& c) : chip(c), rtc_base(c.ar9100_rtc ? 0x20000 : 0x7000) {
	std::vector<reg_def> defs;
	std::set<uint32_t> seen;
	auto add = [&](uint32_t offset, uint64_t writable = ~uint64_t{0}, uint64_t reset = 0) {
		if (!seen.insert(offset).second)
			return;
		defs.push_back({ offset, 4, reset, writable });
	};
	add(c.srev_offset, 0, c.srev);
	if (!c.ar9003_baseband)
		add(0x9818, 0, c.phy_chip_id);
	add(0x4004, ~uint64_t{0}, c.wa);
	// Queue status and the observation buses only report.
	for (uint32_t q = 0; q < 10; q++)
		add(0x0a00 + 4 * q, 0);
	add(0x00fc, 0);
	add(0x806c, 0);
	add(0x0840);
	for (uint32_t r : plain_registers)
		add(r);
	// Baseband of three chains, analog, AR9003 synthesizer block, MIB
	// and PHY error counters, transmit IQ.
	for (uint32_t r = 0x9800; r < 0xd000; r += 4)
		add(r);
	for (uint32_t r = 0x7800; r < 0x7900; r += 4)
		add(r);
	for (uint32_t r = 0x16000; r < 0x16300; r += 4)
		add(r);
	for (uint32_t r : { 0x006cu, 0x8088u, 0x808cu, 0x8090u, 0x8094u, 0x8098u, 0x812cu, 0x8130u, 0x8134u, 0x8138u,
			    0x832cu, 0x03c4u, 0x03c8u, 0x03f0u })
		add(r);
	// The frame-carrying chip's DMA and interrupt status registers: the
	// AR9003 receive data size, the secondary status and its read-and-clear
	// copies, the generic timer status, the TX status ring, the EEPROM
	// status.
	for (uint32_t r : { 0x0060u, 0x0084u, 0x0088u, 0x008cu, 0x00c0u, 0x00c4u, 0x00c8u, 0x00ccu, 0x00d8u, 0x00dcu,
			    0x0830u, 0x0834u, 0x407cu })
		add(r);
	for (uint32_t base : queue_bases) {
		for (uint32_t q = 0; q < 10; q++)
			add(base + 4 * q);
	}
	for (uint32_t r : eeprom_registers)
		add(r);
	// The PDADC tables (32 words per chain) and the OTP window.
	for (uint32_t chain = 0; chain < 3; chain++)
		for (uint32_t i = 0; i < 32; i++)
			add(0xa280 + 0x1000 * chain + 4 * i);
	for (uint32_t i = 0; i < 256; i++)
		add(0x14000 + 4 * i);
	for (uint32_t i = 0; i < 2048; i++)
		add(0x2000 + 4 * i, 0);
	for (uint32_t i = 0; i < KEY_ENTRIES * 8; i++)
		add(KEY_CACHE + 4 * i);
	// RTC: reset control, PLL, derived clock, reset, status, sleep clock,
	// force wake.
	for (uint32_t off : { 0x00u, 0x14u, 0x38u, 0x40u, 0x48u, 0x4cu })
		add(rtc_base + off);
	add(rtc_base + 0x44, 0);
	// The families' AR9287 FIFO registers, plain.
	for (uint32_t r : { 0x1030u, 0x10b0u, 0x801cu, 0x8264u, 0x8358u })
		add(r);
	regs = std::make_unique<register_file>(defs);
	regs->map_memory(WINDOW);
	regs->poke(rtc_base + 0x40, 1);

	regs->on_write = [this](uint32_t offset, uint64_t value) {
		if (chip.carries_frames)
			frame_write(offset, static_cast<uint32_t>(value));
		for (const stuck_reg& s : stuck) {
			if (s.offset == offset)
				regs->poke(offset, value & ~static_cast<uint64_t>(s.bits));
		}
		if ((offset == 0x9860 || offset == 0xa2c4) && !calibration_held)
			regs->poke(offset, value & ~uint64_t{ 0x3 });
		if (offset == 0x03c4 && !calibration_held)
			regs->poke(offset, value & ~uint64_t{ 0x1 });
		if ((offset == 0x9920 || offset == 0x980c) && !pass_held)
			regs->poke(offset, value & ~uint64_t{ 0x10000 });
	};
	regs->on_read = [this](uint32_t offset, uint64_t* value) {
		if (chip.carries_frames && frame_read(offset, value))
			return true;
		if (offset == rtc_base + 0x44) {
			uint32_t state;
			if (!(regs->peek(rtc_base + 0x40) & 1))
				state = 1;
			else if ((regs->peek(rtc_base + 0x4c) & 1) && !rtc_never_on)
				state = 2;
			else
				state = 0;
			*value = state;
			return true;
		}
		if (offset == 0x0008 && rx_dma_never_stops) {
			*value = regs->peek(offset) | 0xc;
			return true;
		}
		if (offset == 0x00fc && !obs_bus_reads.empty()) {
			*value = obs_bus_reads.front();
			obs_bus_reads.erase(obs_bus_reads.begin());
			return true;
		}
		// OTP: a read of the window starts an access to its word, the
		// status reads 4 (done) and the data register returns the word.
		if (offset >= 0x14000 && offset < 0x14400) {
			otp_word = (offset - 0x14000) / 4;
			*value = 0;
			return true;
		}
		// The EEPROM's words as the USB variants read them: 0x2000 + 4 × word.
		if (offset >= 0x2000 && offset < 0x4000) {
			uint32_t w = (offset - 0x2000) / 4;
			*value = w < eeprom_words.size() ? eeprom_words[w] : 0;
			return true;
		}
		if (offset == 0x15f18) {
			*value = otp_never_done ? 1 : 4;
			return true;
		}
		if (offset == 0x15f1c) {
			uint32_t w = 0;
			for (uint32_t b = 0; b < 4; b++) {
				uint32_t x = 4 * otp_word + b;
				w |= static_cast<uint32_t>(x < otp.size() ? otp[x] : 0) << (8 * b);
			}
			*value = w;
			return true;
		}
		if (offset == 0x9c20 || offset == 0xa240) {
			uint32_t req = static_cast<uint32_t>(regs->peek(offset == 0x9c20 ? 0x997c : 0xa23c)) & 1;
			*value = rf_bus_withheld ? 0 : req;
			return true;
		}
		if (offset >= 0x9b00 && offset < 0xc000 && (offset & 0xfff) >= 0xb00 && (offset & 0xfff) < 0xb60 &&
		    (regs->peek(0xa370) & 0x8)) {
			auto it = txiq_high.find(offset);
			*value = it == txiq_high.end() ? 0 : it->second;
			return true;
		}
		if (offset == rtc_base && reset_control_stuck) {
			*value = 0x3;
			return true;
		}
		return false;
	};
}

ath11n_model::~ath11n_model() = default;

reg_access ath11n_model::marker(const std::string& name) { return { marker_id(name), 0, true, 0 }; }

void ath11n_model::mark(const std::string& name) { regs->trace.push_back(marker(name)); }

std::vector<reg_access> ath11n_model::writes() const {
	std::vector<reg_access> out;
	for (const reg_access& a : regs->trace) {
		if (a.write)
			out.push_back(a);
	}
	return out;
}

} // namespace hw_test
