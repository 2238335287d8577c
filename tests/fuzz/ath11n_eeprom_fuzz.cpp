// The Atheros 802.11n EEPROM layouts over arbitrary memory contents: the
// first byte picks the chip (and so the layout), the second the record's
// flags and spur mode, the third the channel; the rest is the EEPROM (its
// words from word 0, reads beyond it fail) and, for the AR9003 family, the
// OTP memory as well.  Every layout is attached (fill and check), then its
// parameters, board values, ADDAC, transmit power and spur routines run
// against a plain register space, whatever the check said.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "drivers/wireless/ath11n/ath11n_eeprom.h"

namespace {

constexpr uint32_t REG_SPACE = 0x18000;
uint32_t regs[REG_SPACE / 4];
const uint8_t* mem;
size_t mem_size;

uint32_t* reg(uint32_t offset) { return &regs[(offset % REG_SPACE) / 4]; }

uint32_t reg_read(void*, uint32_t offset) {
	if (offset == 0x15f18)
		return 4; // OTP access done
	if (offset == 0x15f1c) {
		uint32_t w = 0;
		uint32_t x = (*reg(0x15f10) & 0xff) * 4;
		for (uint32_t b = 0; b < 4; b++)
			w |= static_cast<uint32_t>(x + b < mem_size ? mem[x + b] : 0xff) << (8 * b);
		return w;
	}
	if (offset >= 0x14000 && offset < 0x14400)
		*reg(0x15f10) = (offset - 0x14000) / 4;
	return *reg(offset);
}
void reg_write(void*, uint32_t value, uint32_t offset) { *reg(offset) = value; }
uint32_t reg_rmw(void*, uint32_t offset, uint32_t set, uint32_t clr) {
	uint32_t v = (*reg(offset) & ~clr) | set;
	*reg(offset) = v;
	return v;
}
bool eeprom_read(nimb::ath_common*, uint32_t offset, uint16_t* value) {
	if (2 * static_cast<size_t>(offset) + 1 >= mem_size)
		return false;
	*value = static_cast<uint16_t>(mem[2 * offset] | mem[2 * offset + 1] << 8);
	return true;
}

constexpr uint32_t macs[] = { 0x0d, 0x40, 0x80, 0xc0, 0x140, 0x180, 0x1c0, 0x240, 0x300 };

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
	using namespace nimb;
	if (size < 3)
		return 0;
	static ath_hw_context hw;
	static ath_bus_operations bus;
	static uint32_t addac[8 * 2];
	hw = ath_hw_context{};
	std::memset(regs, 0, sizeof(regs));
	bus = {};
	bus.eeprom_read = eeprom_read;
	mem = data + 3;
	mem_size = size - 3;
	hw.reg_ops.read = reg_read;
	hw.reg_ops.write = reg_write;
	hw.reg_ops.rmw = reg_rmw;
	hw.common.bus_ops = &bus;
	hw.hw_version.mac_version = macs[data[0] % (sizeof(macs) / sizeof(macs[0]))];
	hw.hw_version.mac_revision = data[0] >> 7;
	hw.ah_flags = data[1] & 1;
	hw.spur_mode = data[1] >> 1 & 3;
	hw.txchainmask = hw.rxchainmask = static_cast<uint8_t>(data[1] >> 3 & 7);
	hw.caps.tx_chainmask = hw.txchainmask;
	hw.common.regulatory.power_scale = data[1] >> 6;
	hw.ini_addac = addac;
	hw.ini_addac_rows = 8;
	hw.ini_addac_columns = 2;
	int rc = ath11n_eeprom_attach(&hw);
	if (rc && !hw.eep_ops)
		__builtin_trap();
	const ath_eeprom_operations* ops = hw.eep_ops;
	for (uint32_t p = 0; p < 40; p++)
		(void)ops->eeprom_get(&hw, p);
	(void)ops->eeprom_version(&hw);
	(void)ops->eeprom_revision(&hw);
	static constexpr uint16_t freqs[] = { 2412, 2437, 2484, 2300, 5180, 5500, 5825, 4900 };
	static constexpr uint32_t modes[] = { ATH11N_MODE_G_HT20, ATH11N_MODE_G_HT40PLUS, ATH11N_MODE_B, ATH11N_MODE_G_HT40MINUS };
	ath11n_channel chan{};
	chan.channel = freqs[data[2] & 7];
	bool is_2ghz = chan.channel < 4000;
	uint32_t mode = modes[data[2] >> 3 & 3];
	chan.chanmode = is_2ghz ? mode : (mode & ~ATH11N_CHAN_2GHZ) | ATH11N_CHAN_5GHZ;
	chan.channel_flags = is_2ghz ? ATH11N_CHAN_2GHZ : ATH11N_CHAN_5GHZ;
	ops->board_values_set(&hw, &chan);
	ops->addac_set(&hw, &chan);
	ops->txpower_set(&hw, &chan, static_cast<uint16_t>(data[2] & 0xf0), data[2], 60, 63, false);
	ops->txpower_set(&hw, &chan, static_cast<uint16_t>(data[2] & 0xf0), data[2], 60, 63, true);
	for (uint16_t i = 0; i < 6; i++)
		(void)ops->spur_channel_get(&hw, i, is_2ghz);
	if (hw.hw_version.mac_version >= ATH11N_MAC_AR9300) {
		(void)ar9300_tx_gain_index(&hw);
		(void)ar9300_rx_gain_index(&hw);
		(void)ar9300_spur_list(is_2ghz, &hw);
	}
	return 0;
}
