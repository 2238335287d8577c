// The bench of the a/b/g chip layer's unit tests: a register file at the
// offsets the chip's documentation gives, with the serial EEPROM behind
// its word-read registers, and a hardware record pointed at it.  Offsets
// and bits are written out here, never taken from the driver's header.
//
// What it does not model: the radio behind the PHY window (reads of the
// radio revision register give what the test pokes), DMA engines (the DMA
// registers hold what is written, the pending-frame counts what the test
// pokes), the PCU and queue units beyond the registers listed.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/errno.h"
#include "drivers/wireless/ath11abg/ath11abg_hw.h"
#include "harness/hw_fixture.h"
#include "harness/regfile.h"

namespace ath11abg_test {

using hw_test::reg_access;
using hw_test::reg_def;

// The driver's error numbers carry the driver class (2) and file number
// 0x50 with the POSIX class the documentation names.
inline ::testing::AssertionResult is_error(int rc, uint32_t posix) {
	if (rc >= 0)
		return ::testing::AssertionFailure() << "rc " << rc << " is no error";
	uint32_t v = 0u - static_cast<uint32_t>(rc);
	if ((v >> 24) != posix || (v >> 16 & 0xff) != 0x50 || (v >> 13 & 7) != 2)
		return ::testing::AssertionFailure() << std::hex << "error 0x" << v << " is not class 0x" << posix
		                                     << " of file 0x50, driver class";
	return ::testing::AssertionSuccess();
}

inline std::vector<reg_def> chip_registers() {
	std::vector<reg_def> d;
	auto plain = [&d](uint32_t offset) { d.push_back({ offset, 4 }); };
	for (uint32_t r : { 0x0000u, 0x0008u, 0x000cu, 0x001cu, 0x0020u, 0x0024u, 0x0030u, 0x0048u, 0x00a0u, 0x00acu,
	                    0x00c0u, 0x00c4u, 0x00c8u, 0x00ccu, 0x00d0u, 0x00d4u, 0x0800u, 0x0840u, 0x0880u, 0x0a00u,
	                    0x4008u, 0x4010u, 0x4020u, 0x4080u, 0x4084u, 0x6000u, 0x6004u, 0x6008u, 0x600cu, 0x6800u,
	                    0x6c00u, 0x8000u, 0x8004u, 0x8048u, 0x804cu, 0x8064u, 0x80fcu, 0x8100u, 0x8120u, 0x80e0u,
	                    0x80e4u, 0x80e8u, 0x9800u, 0x9818u, 0x9820u, 0x9880u, 0x98d0u, 0x9934u, 0x9938u, 0x993cu,
	                    0x9c00u, 0xa234u, 0xa238u, 0xa258u, 0xa26cu })
		plain(r);
	// The AR5210 reads an EEPROM word through 0x6000 + 4 x address (its
	// window ends below the data register at 0x6800).
	for (uint32_t i = 1; i < 0x200; i++)
		plain(0x6000 + 4 * i);
	for (uint32_t i = 0; i < 32; i++) {
		plain(0xa180 + 4 * i);
		plain(0xa280 + 4 * i);
	}
	return d;
}

// The chip: registers and the EEPROM image answering word reads.
struct chip {
	hw_test::register_file regs{ chip_registers() };
	std::vector<uint16_t> eeprom = std::vector<uint16_t>(0x400, 0xffff);
	// EEPROM status bits answered: done (0x2), error (0x1); none = busy.
	uint32_t eeprom_status = 0x2;
	bool ar5210 = false;
	// A test's own answers to reads (stuck bits, a unit that never stops).
	std::function<bool(uint32_t offset, uint64_t* value)> answer;
	uint16_t eeprom_word(uint32_t address) const { return address < eeprom.size() ? eeprom[address] : 0xffff; }

	chip() {
		regs.map_memory(0x10000);
		regs.on_write = [this](uint32_t offset, uint64_t value) {
			// AR5211/AR5212: the address at 0x6000, bit 0 of 0x6008 starts.
			if (offset == 0x6008 && (value & 1)) {
				regs.poke(0x6004, eeprom_word(static_cast<uint32_t>(regs.peek(0x6000))));
				regs.poke(0x600c, eeprom_status);
			}
		};
		regs.on_read = [this](uint32_t offset, uint64_t* value) {
			if (ar5210 && offset >= 0x6000 && offset < 0x6800) {
				regs.poke(0x6800, eeprom_word((offset - 0x6000) / 4));
				regs.poke(0x6c00, eeprom_status);
			}
			return answer && answer(offset, value);
		};
	}
	uint32_t peek(uint32_t offset) const { return static_cast<uint32_t>(regs.peek(offset)); }
	void poke(uint32_t offset, uint32_t value) { regs.poke(offset, value); }
	std::vector<reg_access> writes() const {
		std::vector<reg_access> w;
		for (const reg_access& a : regs.trace)
			if (a.write)
				w.push_back(a);
		return w;
	}
	unsigned int reads_of(uint32_t offset) const {
		unsigned int n = 0;
		for (const reg_access& a : regs.trace)
			n += !a.write && a.offset == offset;
		return n;
	}
	std::vector<reg_access> writes_to(uint32_t offset) const {
		std::vector<reg_access> w;
		for (const reg_access& a : regs.trace)
			if (a.write && a.offset == offset)
				w.push_back(a);
		return w;
	}
};

// Family numbers as the PCI table's driver data gives them.
enum : int { AR5210 = 0, AR5211 = 1, AR5212 = 2 };

class chip_bench : public hw_test::hw_fixture {
protected:
	void SetUp() override { hw_fixture::SetUp(); }
	void TearDown() override {
		if (hw) {
			nimb::ath11abg_eeprom_detach(hw.get());
			hw.reset();
		}
		if (c)
			EXPECT_EQ(c->regs.stray, 0u) << "access to a register the chip lacks";
		c.reset();
		hw_fixture::TearDown();
	}

	// A record of this family on a fresh chip.
	nimb::ath11abg_hw* make(int family) {
		c = std::make_unique<chip>();
		c->ar5210 = family == AR5210;
		hw = std::make_unique<nimb::ath11abg_hw>();
		hw->ah_iobase = const_cast<uint8_t*>(c->regs.base());
		hw->ah_version = family;
		return hw.get();
	}

	std::unique_ptr<chip> c;
	std::unique_ptr<nimb::ath11abg_hw> hw;
};

} // namespace ath11abg_test
