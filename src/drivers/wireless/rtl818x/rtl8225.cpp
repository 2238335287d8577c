// The RTL8185's rtl8225 radio, in its two variants: registers reached by a
// three-wire serial line on the RF pins (data on output bit 0, clock on
// bit 1, select on bit 2, a data bit taken at each clock edge), every pin
// write settled by a read of the EEPROM command register.
//
// The chip's programming data gives a receive gain table of 95 entries
// per variant and lists of OFDM and CCK baseband values; only their first
// entries are known here.  Init writes what is known and nothing more, so
// the radio may receive poorly: the driver says so at probe.
#include "core/timer.h"
#include "drivers/wireless/rtl818x/rtl818x.h"

namespace nimb {

namespace {

// The value read is of no interest: the read pushes earlier writes out to the device, so that a
// delay started after it counts from the real pin change.
void flush(rtl818x_private* priv) { (void)rtl818x_ioread8(priv, RTL818X_EEPROM_CMD); }

void pins(rtl818x_private* priv, uint16_t value, unsigned int wait_us) {
	rtl818x_iowrite16(priv, RTL818X_RF_PINS_OUTPUT, value);
	flush(priv);
	if (wait_us)
		timer_delay_us(wait_us);
}

void rtl818x_rtl8225_write(rtl818x_private* priv, uint8_t reg, uint16_t value) {
	// The word is 12 bits of value above 4 bits of register number, and anything wider is cut off.
	// Register 7 with 0x85c goes out as 0x85c7.
	uint16_t data = static_cast<uint16_t>(value << 4 | (reg & 0x0f));
	// This mask clears bits 2 and 3 but carries bits 0 and 1 over. Data and clock must therefore
	// be low on entry, or they would stay high through the whole word. The 0x480 set by init and
	// the 0x3a0 left by the read routine both meet this.
	uint16_t out = rtl818x_ioread16(priv, RTL818X_RF_PINS_OUTPUT) & 0xfff3;
	rtl818x_iowrite16(priv, RTL818X_RF_PINS_ENABLE, rtl818x_ioread16(priv, RTL818X_RF_PINS_ENABLE) | 7);
	uint16_t sel = rtl818x_ioread16(priv, RTL818X_RF_PINS_SELECT);
	rtl818x_iowrite16(priv, RTL818X_RF_PINS_SELECT, sel | 0x407);
	flush(priv);
	timer_delay_us(10);
	// Select is raised and then dropped to open the transfer, and raised again after the last bit
	// to close it.
	pins(priv, out | 4, 2);
	pins(priv, out, 10);
	// Sixteen bits go out, highest first, two to a clock cycle. An odd-numbered bit is set up with
	// the clock low and taken as it rises; the next, even one is set up while the clock is still
	// high and taken as it falls. For 0x85c7 the first two bits give out|1, out|3, out|3, then
	// out|2, out|2, out. The repeated writes lengthen the high phase, as there is no delay in this
	// loop.
	for (int b = 15; b >= 0; b--) {
		uint16_t d = static_cast<uint16_t>(out | ((data >> b) & 1));
		if (b & 1) {
			rtl818x_iowrite16(priv, RTL818X_RF_PINS_OUTPUT, d);
			rtl818x_iowrite16(priv, RTL818X_RF_PINS_OUTPUT, d | 2);
			rtl818x_iowrite16(priv, RTL818X_RF_PINS_OUTPUT, d | 2);
		} else {
			rtl818x_iowrite16(priv, RTL818X_RF_PINS_OUTPUT, d | 2);
			rtl818x_iowrite16(priv, RTL818X_RF_PINS_OUTPUT, d | 2);
			rtl818x_iowrite16(priv, RTL818X_RF_PINS_OUTPUT, d);
		}
	}
	pins(priv, out | 4, 10);
	// Unlike the read routine, this one does not restore what it found: select keeps bit 10 set
	// and enable always ends at 0x1fff.
	rtl818x_iowrite16(priv, RTL818X_RF_PINS_SELECT, sel | 0x400);
	rtl818x_iowrite16(priv, RTL818X_RF_PINS_ENABLE, 0x1fff);
}

uint16_t rtl818x_rtl8225_read(rtl818x_private* priv, uint8_t reg) {
	uint16_t out = rtl818x_ioread16(priv, RTL818X_RF_PINS_OUTPUT) & 0xfff0;
	uint16_t enable = rtl818x_ioread16(priv, RTL818X_RF_PINS_ENABLE);
	uint16_t sel = rtl818x_ioread16(priv, RTL818X_RF_PINS_SELECT);
	rtl818x_iowrite16(priv, RTL818X_RF_PINS_ENABLE, enable | 0x0f);
	rtl818x_iowrite16(priv, RTL818X_RF_PINS_SELECT, sel | 0x40f);
	pins(priv, out | 4, 4);
	pins(priv, out, 5);
	// The address has five bits, so the first one has an even number and the clock phases are the
	// other way round from the write loop: even bits go with the rising edge, odd ones with the
	// falling edge.
	for (int b = 4; b >= 0; b--) {
		uint16_t d = static_cast<uint16_t>(out | ((reg >> b) & 1));
		if (!(b & 1)) {
			pins(priv, d, 1);
			pins(priv, d | 2, 2);
			pins(priv, d | 2, 2);
		} else {
			pins(priv, d | 2, 2);
			pins(priv, d | 2, 2);
			pins(priv, d, 2);
		}
	}
	// Dropping bit 0 from enable and select stops driving the data line, so the chip can answer on
	// it. Bit 3 is held high from here to the end of the transfer.
	rtl818x_iowrite16(priv, RTL818X_RF_PINS_ENABLE, 0x0e);
	rtl818x_iowrite16(priv, RTL818X_RF_PINS_SELECT, 0x40e);
	pins(priv, out | 0x0a, 2);
	pins(priv, out | 8, 2);
	pins(priv, out | 8, 2);
	uint16_t result = 0;
	// Twelve bits come in, highest first, each sampled from the input register late in the clock's
	// high phase, so the result is at most 0xfff.
	for (int b = 11; b >= 0; b--) {
		pins(priv, out | 8, 1);
		pins(priv, out | 0x0a, 2);
		pins(priv, out | 0x0a, 2);
		pins(priv, out | 0x0a, 2);
		if (rtl818x_ioread16(priv, RTL818X_RF_PINS_INPUT) & 0x0002)
			result = static_cast<uint16_t>(result | 1 << b);
		pins(priv, out | 8, 2);
	}
	pins(priv, out | 0x0c, 2);
	// Enable and select return to their values on entry, but the output register gets a fixed
	// 0x3a0, which leaves data, clock and select low.
	rtl818x_iowrite16(priv, RTL818X_RF_PINS_ENABLE, enable);
	rtl818x_iowrite16(priv, RTL818X_RF_PINS_SELECT, sel);
	pins(priv, 0x3a0, 0);
	return result;
}

// Bit 16 lies outside the byte value and marks the write as one for the CCK registers; calls
// without it address the OFDM set.
void cck_write(wlan_device* dev, uint8_t reg, uint8_t value) { rtl818x_write_phy(dev, reg, value | 0x10000u); }

// A register of the analog set written under configuration write enable.
void anaparam_write(rtl818x_private* priv, uint16_t reg, uint32_t value) {
	// Two gates are opened in turn, configuration mode and then the analog write bit in CONFIG3,
	// and closed in reverse. CONFIG3 must be restored before normal mode returns.
	rtl818x_iowrite8(priv, RTL818X_EEPROM_CMD, RTL818X_EEPROM_CONFIG);
	uint8_t conf3 = rtl818x_ioread8(priv, RTL818X_CONFIG3);
	rtl818x_iowrite8(priv, RTL818X_CONFIG3, conf3 | RTL818X_CONFIG3_ANAPARAM_WRITE);
	rtl818x_iowrite32(priv, reg, value);
	rtl818x_iowrite8(priv, RTL818X_CONFIG3, conf3);
	rtl818x_iowrite8(priv, RTL818X_EEPROM_CMD, RTL818X_EEPROM_NORMAL);
}

// The limit keeps power / 6 within 0 to 5, the range of the six-entry step tables.
unsigned int clamp35(unsigned int power) { return power > 35 ? 35 : power; }

constinit const uint8_t gain_steps[6] = { 0x02, 0x06, 0x0e, 0x1e, 0x3e, 0x7e };
constinit const uint8_t cck_rows[6][8] = {
	{ 0x18, 0x17, 0x15, 0x11, 0x0c, 0x08, 0x04, 0x02 },
	{ 0x1b, 0x1a, 0x17, 0x13, 0x0e, 0x09, 0x04, 0x02 },
	{ 0x1f, 0x1e, 0x1a, 0x15, 0x10, 0x0a, 0x05, 0x02 },
	{ 0x22, 0x21, 0x1d, 0x18, 0x11, 0x0b, 0x06, 0x02 },
	{ 0x26, 0x25, 0x21, 0x1b, 0x14, 0x0d, 0x06, 0x03 },
	{ 0x2b, 0x2a, 0x25, 0x1e, 0x16, 0x0e, 0x07, 0x03 },
};
constinit const uint8_t cck_rows_ch14[6][8] = {
	{ 0x18, 0x17, 0x15, 0x0c, 0, 0, 0, 0 },
	{ 0x1b, 0x1a, 0x17, 0x0e, 0, 0, 0, 0 },
	{ 0x1f, 0x1e, 0x1a, 0x0f, 0, 0, 0, 0 },
	{ 0x22, 0x21, 0x1d, 0x11, 0, 0, 0, 0 },
	{ 0x26, 0x25, 0x21, 0x13, 0, 0, 0, 0 },
	{ 0x2b, 0x2a, 0x25, 0x15, 0, 0, 0, 0 },
};
constinit const uint8_t ofdm_steps[6] = { 0x80, 0x90, 0xa2, 0xb5, 0xcb, 0xe4 };

// Fills CCK registers 0x44 to 0x4b. Taking the row as a reference to exactly eight bytes makes a
// table of another width fail to compile.
void write_cck_row(wlan_device* dev, const uint8_t (&row)[8]) {
	for (unsigned int i = 0; i < 8; i++)
		cck_write(dev, static_cast<uint8_t>(0x44 + i), row[i]);
}

// Each power is split into a coarse step, power / 6, and a fine one, power % 6. A power of 20
// takes gain_steps[3], 0x1e, halved to 0x0f, with row 2 of the CCK table or 0xa2 for OFDM. n must
// already be in range.
void rtl818x_rtl8225_set_power(wlan_device* dev, unsigned int n) {
	rtl818x_private* priv = rtl818x_priv(dev);
	unsigned int cck = clamp35(priv->txpower[n - 1] & 0xff);
	unsigned int ofdm = clamp35(priv->txpower[n - 1] >> 8);
	rtl818x_iowrite8(priv, RTL818X_TX_GAIN_CCK, gain_steps[cck / 6] >> 1);
	write_cck_row(dev, n == 14 ? cck_rows_ch14[cck % 6] : cck_rows[cck % 6]);
	timer_delay_ms(1);
	anaparam_write(priv, RTL818X_ANAPARAM2, 0x860dec11);
	rtl818x_iowrite8(priv, RTL818X_TX_GAIN_OFDM, gain_steps[ofdm / 6] >> 1);
	rtl818x_write_phy(dev, 5, ofdm_steps[ofdm % 6]);
	rtl818x_write_phy(dev, 7, ofdm_steps[ofdm % 6]);
	timer_delay_ms(1);
}

constinit const uint8_t v2_cck_ch14[8] = { 0x36, 0x35, 0x2e, 0x1b, 0, 0, 0, 0 };
constinit const uint8_t v2_cck_12[8] = { 0x30, 0x2f, 0x29, 0x21, 0x19, 0x10, 0x08, 0x04 };
constinit const uint8_t v2_cck_13[8] = { 0x33, 0x32, 0x2b, 0x23, 0x1a, 0x11, 0x08, 0x04 };
constinit const uint8_t v2_cck_other[8] = { 0x36, 0x35, 0x2e, 0x25, 0x1c, 0x12, 0x09, 0x04 };

void rtl818x_rtl8225_set_power_v2(wlan_device* dev, unsigned int n) {
	rtl818x_private* priv = rtl818x_priv(dev);
	unsigned int power = priv->txpower[n - 1] & 0xff;
	// The row is picked by the power before clamping, and only 12 and 13 have rows of their own.
	// Channel 14 takes its row whatever the power.
	write_cck_row(dev, n == 14 ? v2_cck_ch14 : power == 12 ? v2_cck_12 : power == 13 ? v2_cck_13 : v2_cck_other);
	unsigned int cck = clamp35(power);
	// The gain register gets a number directly instead of a gain_steps entry, with 13 and 14
	// folded into 12 and the rest moved down to follow on: 15 becomes 13 and 35 becomes 33.
	if (cck == 13 || cck == 14)
		cck = 12;
	else if (cck > 14)
		cck -= 2;
	rtl818x_iowrite8(priv, RTL818X_TX_GAIN_CCK, static_cast<uint8_t>(cck));
	flush(priv);
	timer_delay_ms(1);
	rtl818x_iowrite8(priv, RTL818X_TX_GAIN_OFDM, static_cast<uint8_t>(clamp35(priv->txpower[n - 1] >> 8)));
	rtl818x_write_phy(dev, 2, 0x62);
	rtl818x_write_phy(dev, 5, 0);
	rtl818x_write_phy(dev, 6, 0x40);
	rtl818x_write_phy(dev, 7, 0);
	rtl818x_write_phy(dev, 8, 0x40);
	timer_delay_ms(1);
}

// Depends on rf_variant, so init must have run its detection first.
void set_power(wlan_device* dev, unsigned int n) {
	if (rtl818x_priv(dev)->rf_variant)
		rtl818x_rtl8225_set_power_v2(dev, n);
	else
		rtl818x_rtl8225_set_power(dev, n);
}

void rtl818x_rtl8225_set_channel(wlan_device* dev, const wlan_channel* channel) {
	unsigned int n = channel->channel_nr;
	if (n < 1 || n > RTL818X_NR_CHANNELS)
		return;
	set_power(dev, n);
	// Channel 1 is 0x85c and each further channel adds 0x80, so channel 6 is 0xadc. Channel 14
	// breaks the even spacing and has its own value. No status is read back; the 10 ms wait is all
	// the settling time given.
	rtl818x_rtl8225_write(rtl818x_priv(dev), 7, static_cast<uint16_t>(n == 14 ? 0x0f72 : 0x085c + 0x80 * (n - 1)));
	timer_delay_ms(10);
}

void rtl818x_rtl8225_stop(wlan_device* dev) {
	rtl818x_private* priv = rtl818x_priv(dev);
	rtl818x_rtl8225_write(priv, 4, 0x1f);
	timer_delay_ms(1);
	// Both analog registers are written under one unlock, which is why anaparam_write is not used.
	// The radio's own register 4 comes first, with a pause before the analog values change.
	rtl818x_iowrite8(priv, RTL818X_EEPROM_CMD, RTL818X_EEPROM_CONFIG);
	uint8_t conf3 = rtl818x_ioread8(priv, RTL818X_CONFIG3);
	rtl818x_iowrite8(priv, RTL818X_CONFIG3, conf3 | RTL818X_CONFIG3_ANAPARAM_WRITE);
	rtl818x_iowrite32(priv, RTL818X_ANAPARAM2, 0x840dec11);
	rtl818x_iowrite32(priv, RTL818X_ANAPARAM, 0xa00beb59);
	rtl818x_iowrite8(priv, RTL818X_CONFIG3, conf3);
	rtl818x_iowrite8(priv, RTL818X_EEPROM_CMD, RTL818X_EEPROM_NORMAL);
}

void rtl818x_rtl8225_conf_erp(wlan_device* dev) {
	rtl818x_private* priv = rtl818x_priv(dev);
	bool short_slot = dev->phy_flags & WLAN_PHY_USE_SHORT_SLOT;
	// Register 0xb6 takes the slot time in microseconds, 9 for short and 20 for long slots. The
	// others switch with it, except 0x35, which gets the same value either way.
	rtl818x_iowrite8(priv, 0xb6, short_slot ? 9 : 0x14);
	rtl818x_iowrite8(priv, 0xb4, short_slot ? 0x22 : 0x44);
	rtl818x_iowrite8(priv, 0xb5, short_slot ? 0x14 : 0x24);
	rtl818x_iowrite8(priv, 0x35, 0x51);
	rtl818x_iowrite8(priv, 0xbd, short_slot ? 0x73 : 0xa5);
}

// The first index is the variant and the second the radio register number, so an entry's position
// decides where it is written.
constinit const uint16_t rf_init[2][16] = {
	{ 0x067, 0xfe0, 0x44d, 0x441, 0x8be, 0xbf0, 0xae6, 0x85c, 0x01f, 0x334, 0xfd4, 0x391, 0x050, 0x6db, 0x029,
		0x914 },
	{ 0x0b7, 0xee0, 0x44d, 0x441, 0x8c3, 0xc72, 0x0e6, 0x82a, 0x03f, 0x335, 0x9d4, 0x7bb, 0x850, 0xcdf, 0x02b,
		0x114 },
};

// The known head of each variant's receive gain table (of 96 entries).
constinit const uint16_t rx_gain_head[2][7] = {
	{ 0x0400, 0x0401, 0x0402, 0x0403, 0x0404, 0x0405, 0x0408 },
	{ 0x0000, 0x0001, 0x0002, 0x0003, 0x0004, 0x0005, 0x0008 },
};

struct phy_value {
	uint8_t reg, value;
};

// The known head of the first variant's OFDM list.
constinit const phy_value ofdm_head[] = {
	{ 0x00, 0x01 }, { 0x01, 0x02 }, { 0x02, 0x62 }, { 0x03, 0 }, { 0x04, 0 }, { 0x05, 0 }, { 0x06, 0 },
	{ 0x07, 0 }, { 0x08, 0 }, { 0x09, 0xfe }, { 0x0a, 0x09 }, { 0x0b, 0x80 }, { 0x0c, 0x01 }, { 0x0e, 0xd3 },
};

// Flat at 0x9e for entries 0-7, then falling by one from 0x9d at 8 to 0x80 at 37, then from 0x3f
// at 38 to 0x01 at 100, and 0x01 from there on.
uint8_t agc_value(unsigned int i) {
	if (i < 8)
		return 0x9e;
	if (i < 8 + 30)
		return static_cast<uint8_t>(0x9d - (i - 8));
	if (i < 8 + 30 + 63)
		return static_cast<uint8_t>(0x3f - (i - 38));
	return 0x01;
}

int detect_variant(rtl818x_private* priv) {
	rtl818x_iowrite16(priv, RTL818X_RF_PINS_OUTPUT, 0x480);
	rtl818x_iowrite16(priv, RTL818X_RF_PINS_SELECT, 0x488);
	rtl818x_iowrite16(priv, RTL818X_RF_PINS_ENABLE, 0x1fff);
	flush(priv);
	timer_delay_ms(100);
	// Registers 8 and 9 are read with 0x1b7 in register 0, which goes back to 0xb7 afterwards.
	// Both must match for the second variant; any other answer counts as the first, so detection
	// cannot fail.
	rtl818x_rtl8225_write(priv, 0, 0x1b7);
	uint16_t r8 = rtl818x_rtl8225_read(priv, 8);
	uint16_t r9 = rtl818x_rtl8225_read(priv, 9);
	rtl818x_rtl8225_write(priv, 0, 0xb7);
	return (r8 == 0x588 && r9 == 0x700) ? 1 : 0;
}

void rtl818x_rtl8225_init(wlan_device* dev) {
	rtl818x_private* priv = rtl818x_priv(dev);
	priv->rf_variant = detect_variant(priv);
	int v = priv->rf_variant;

	rtl818x_set_anaparam(priv, 0xa0000b59);
	// Detection has moved the pins, so they are set to their starting state again before the long
	// wait.
	rtl818x_iowrite16(priv, RTL818X_RF_PINS_OUTPUT, 0x480);
	rtl818x_iowrite16(priv, RTL818X_RF_PINS_ENABLE, 0x1fff);
	rtl818x_iowrite16(priv, RTL818X_RF_PINS_SELECT, 0x488);
	rtl818x_iowrite8(priv, 0x90, 0);
	flush(priv);
	timer_delay_ms(200);
	rtl818x_iowrite8(priv, 0x90, 0xbf);
	rtl818x_iowrite32(priv, 0x8c, v ? 0x00088008 : 0x000a8008);
	rtl818x_iowrite16(priv, RTL818X_BRSR, 0xffff);
	rtl818x_iowrite32(priv, 0x88, 0x00100044);
	rtl818x_iowrite8(priv, RTL818X_EEPROM_CMD, RTL818X_EEPROM_CONFIG);
	rtl818x_iowrite8(priv, RTL818X_CONFIG3, 0x44);
	rtl818x_iowrite8(priv, RTL818X_EEPROM_CMD, RTL818X_EEPROM_NORMAL);

	for (unsigned int r = 0; r < 16; r++)
		rtl818x_rtl8225_write(priv, static_cast<uint8_t>(r), rf_init[v][r]);
	if (!v) {
		timer_delay_ms(1);
		rtl818x_rtl8225_write(priv, 2, 0xc4d);
		timer_delay_ms(100);
		rtl818x_rtl8225_write(priv, 0, 0x127);
	} else {
		timer_delay_ms(100);
		// If bit 7 of register 6 is clear, register 2 is switched to 0xc4d and back to 0x44d once.
		// The bit is not read again, and init goes on either way.
		if (!(rtl818x_rtl8225_read(priv, 6) & 0x80)) {
			rtl818x_rtl8225_write(priv, 2, 0xc4d);
			timer_delay_ms(200);
			rtl818x_rtl8225_write(priv, 2, 0x44d);
			timer_delay_ms(100);
		}
		rtl818x_rtl8225_write(priv, 0, 0x1b7);
		rtl818x_rtl8225_write(priv, 3, 2);
		rtl818x_rtl8225_write(priv, 5, 4);
	}
	// Entries 1-95 of the gain table: only the known ones.
	for (unsigned int i = 1; i < sizeof(rx_gain_head[v]) / sizeof(rx_gain_head[v][0]); i++) {
		// Register 1 selects the entry and register 2 carries its value, so the two writes must
		// stay paired in this order.
		rtl818x_rtl8225_write(priv, 1, static_cast<uint16_t>(i));
		rtl818x_rtl8225_write(priv, 2, rx_gain_head[v][i]);
	}
	if (!v) {
		rtl818x_rtl8225_write(priv, 0, 0x027);
		rtl818x_rtl8225_write(priv, 0, 0x22f);
	} else {
		rtl818x_rtl8225_write(priv, 0, 0xb7);
		// The gain loop used register 2 for its data; these writes end with the 0x44d it had from
		// rf_init.
		rtl818x_rtl8225_write(priv, 2, 0xc4d);
		rtl818x_rtl8225_write(priv, 2, 0x44d);
		rtl818x_rtl8225_write(priv, 0, 0x2bf);
		// After the cut to 12 and 4 bits this writes 0xfff to register 15.
		rtl818x_rtl8225_write(priv, 0xff, 0xffff);
	}
	rtl818x_iowrite16(priv, RTL818X_RF_PINS_ENABLE, 0x1fff);
	for (unsigned int i = 0; i < 128; i++) {
		// The value goes into 0x0b before 0x0a names the entry with bit 7 set, 0x80 to 0xff.
		// Swapped, each entry would be paired with the value before it.
		rtl818x_write_phy(dev, 0x0b, agc_value(i));
		timer_delay_ms(1);
		rtl818x_write_phy(dev, 0x0a, 0x80 + i);
		timer_delay_ms(1);
	}
	// Of the OFDM and CCK lists only the first variant's OFDM head is known.
	if (!v) {
		// This must follow the loop above, because it gives 0x0a and 0x0b new values, and precede
		// set_power, because it zeroes registers 5 and 7, which that fills from the OFDM power.
		for (const phy_value& w : ofdm_head) {
			rtl818x_write_phy(dev, w.reg, w.value);
			timer_delay_ms(1);
		}
		rtl818x_iowrite8(priv, 0x5b, 0x0d);
	}
	set_power(dev, 1);
	cck_write(dev, 0x10, 0x9b);
	rtl818x_write_phy(dev, 0x26, 0x90);
	rtl818x_iowrite8(priv, 0x9f, 3);
	rtl818x_iowrite32(priv, 0x94, 0x15c00002);
	rtl818x_iowrite16(priv, RTL818X_RF_PINS_ENABLE, 0x1fff);
	if (!v) {
		rtl818x_rtl8225_write(priv, 0x0c, 0x50);
		rtl818x_write_phy(dev, 0x0d, 0x43);
		rtl818x_write_phy(dev, 0x23, 0x78);
		rtl818x_write_phy(dev, 0x1b, 0x76);
		rtl818x_write_phy(dev, 0x1d, 0xc5);
		cck_write(dev, 0x41, 0x8d);
	}
}

} // namespace

// One entry serves both variants, since they are told apart only when init runs.
TABLE_ENTRY(rtl818x_radios, RTL818X_RADIO_KEY) rtl818x_radio rtl818x_radio_rtl8225 = {
	"rtl8225", 9, {}, rtl818x_rtl8225_init, rtl818x_rtl8225_stop, rtl818x_rtl8225_set_channel,
	rtl818x_rtl8225_conf_erp,
};

} // namespace nimb
