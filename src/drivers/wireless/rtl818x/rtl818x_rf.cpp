// The RTL8180's radio chips: GCT GRF5101, Maxim MAX2820 and Philips
// SA2400.  Each takes 32-bit serial words through the RF word registers
// (low half at the pins output register, high half at the enable
// register, which sends it) and shares the antenna setting in baseband
// register 0x10.
#include "core/timer.h"
#include "drivers/wireless/rtl818x/rtl818x.h"

namespace nimb {

namespace {

// Channels the power table covers; the stack's 2.4 GHz lists stay inside.
bool channel_ok(unsigned int n) { return n >= 1 && n <= RTL818X_NR_CHANNELS; }

// n counts from 1 and is not checked here. An n of 0 would wrap to a huge index, so callers test
// channel_ok first or pass a constant.
uint8_t cck_power(rtl818x_private* priv, unsigned int n) { return priv->txpower[n - 1] & 0xff; }

// The low half has to be in place first, because the second write sends both: swapped, the chip
// would get the new high half with the previous low half. No status is polled, so wait_ms is the
// only gap before the next word.
void write_word(rtl818x_private* priv, uint32_t word, unsigned int wait_ms) {
	rtl818x_iowrite16(priv, RTL818X_RF_PINS_OUTPUT, static_cast<uint16_t>(word));
	rtl818x_iowrite16(priv, RTL818X_RF_PINS_ENABLE, static_cast<uint16_t>(word >> 16));
	timer_delay_ms(wait_ms);
}

// The additions land on bits that are clear in all three bases, so they act as flags and cannot
// overflow the byte. Base 0xa3 becomes 0xe3 with rfparam bit 1 set, and 0xef on channel 14 as
// well; the largest base, 0xb3, ends at 0xff.
void write_antenna(wlan_device* dev, uint8_t base, unsigned int n) {
	rtl818x_private* priv = rtl818x_priv(dev);
	uint8_t value = base;
	if (priv->rfparam & 0x0002)
		value = static_cast<uint8_t>(value + 0x40);
	if (n == 14)
		value = static_cast<uint8_t>(value + 0x0c);
	rtl818x_write_phy(dev, 0x10, value);
}

struct reg_value {
	uint8_t reg;
	uint32_t value;
};

// ---- GCT GRF5101 ----

// The chip reads each nibble least significant bit first.
uint32_t rev4(uint32_t nibble) {
	return (nibble & 1) << 3 | (nibble & 2) << 1 | (nibble & 4) >> 1 | (nibble & 8) >> 3;
}

// The value's nibbles are scattered over the word, each one reversed, and the register number is
// split into its bit 0 and bits 1-4. Register 0x15 with value 0x10 gives 0x10000 for bit 0, 0x5000
// for the reversed 0xa and 0x80 for the reversed 1, so 0x90015080 is sent. Register numbers above
// 0x1f lose their upper bits.
void gct_write(rtl818x_private* priv, uint8_t reg, uint16_t value) {
	uint32_t word = 0x90000000u | rev4((value >> 12) & 0xf) << 24 | static_cast<uint32_t>(reg & 1) << 16 |
			rev4((reg >> 1) & 0xf) << 12 | rev4(value & 0xf) << 8 | rev4((value >> 4) & 0xf) << 4 |
			rev4((value >> 8) & 0xf);
	write_word(priv, word, 3);
}

constexpr uint8_t GCT_ANTENNA = 0xa3;

void rtl818x_gct_set_channel(wlan_device* dev, const wlan_channel* channel) {
	rtl818x_private* priv = rtl818x_priv(dev);
	unsigned int n = channel->channel_nr;
	if (!channel_ok(n))
		return;
	// Register 0x15 goes 0, 0x10, 0 around the power write, and register 7 is held at 0 while 0x0b
	// takes the channel, then returns to the 0x1000 that init left there. The chip counts channels
	// from 0, so channel 6 is written as 5.
	gct_write(priv, 0x15, 0);
	gct_write(priv, 6, cck_power(priv, n));
	gct_write(priv, 0x15, 0x10);
	gct_write(priv, 0x15, 0);
	gct_write(priv, 7, 0);
	gct_write(priv, 0x0b, static_cast<uint16_t>(n - 1));
	gct_write(priv, 7, 0x1000);
	write_antenna(dev, GCT_ANTENNA, n);
}

void rtl818x_gct_stop(wlan_device* dev) {
	rtl818x_private* priv = rtl818x_priv(dev);
	// Only the low 20 bits of the saved analog setting are kept and the top 12 become 0x3f9. Init
	// passes priv->anaparam unmasked, which undoes this on the next start.
	rtl818x_set_anaparam(priv, (priv->anaparam & 0x000fffff) | 0x3f900000);
	gct_write(priv, 7, 0);
	gct_write(priv, 0x1f, 0x45);
	gct_write(priv, 0x1f, 5);
	gct_write(priv, 0, 0x8e4);
}

// Entries are sent in this order and some registers recur on purpose of sequence: 0x1f is stepped
// through several values, and 7 is 0 until the last entry sets 0x1000. Do not sort or merge them.
// Register 6 is left at 0, so the chip has no channel's power until a channel is set.
constinit const reg_value gct_init_rf[] = {
	{ 0x1f, 0 }, { 0x1f, 0 }, { 0x1f, 0x40 }, { 0x1f, 0x60 }, { 0x1f, 0x61 }, { 0x1f, 0x61 }, { 0, 0xae4 },
	{ 0x1f, 1 }, { 0x1f, 0x41 }, { 0x1f, 0x61 }, { 1, 0x1a23 }, { 2, 0x4971 }, { 3, 0x41de }, { 4, 0x2d80 },
	{ 5, 0x68ff }, { 6, 0 }, { 7, 0 }, { 8, 0x7533 }, { 9, 0xc401 }, { 0x0a, 0 }, { 0x0c, 0x1c7 },
	{ 0x0d, 0x29d3 }, { 0x0e, 0x2e8 }, { 0x10, 0x192 }, { 0x11, 0x248 }, { 0x12, 0 }, { 0x13, 0x20c4 },
	{ 0x14, 0xf4fc }, { 0x15, 0 }, { 0x16, 0x1500 }, { 7, 0x1000 },
};

void rtl818x_gct_init(wlan_device* dev) {
	rtl818x_private* priv = rtl818x_priv(dev);
	rtl818x_set_anaparam(priv, priv->anaparam);
	for (const reg_value& w : gct_init_rf)
		gct_write(priv, w.reg, static_cast<uint16_t>(w.value));
	rtl818x_write_phy(dev, 0, 0xa8);
	rtl818x_write_phy(dev, 3, 0);
	rtl818x_write_phy(dev, 4, 0xc0);
	rtl818x_write_phy(dev, 5, 0x90);
	rtl818x_write_phy(dev, 6, 0x1e);
	rtl818x_write_phy(dev, 7, 0x64);
	write_antenna(dev, GCT_ANTENNA, 1);
	rtl818x_write_phy(dev, 0x11, 0x88);
	// Bit 6 of CONFIG2 adds 0x80 to baseband register 0x12: 0x40 becomes 0xc0 here, and 0x47
	// becomes 0xc7 for the other two chips.
	rtl818x_write_phy(dev, 0x12, (rtl818x_ioread8(priv, RTL818X_CONFIG2) & 0x40) ? 0xc0 : 0x40);
	rtl818x_write_phy(dev, 0x13, 0x90 | priv->threshold);
	rtl818x_write_phy(dev, 0x19, 0);
	rtl818x_write_phy(dev, 0x1a, 0xa0);
	rtl818x_write_phy(dev, 0x1b, 0x44);
}

// ---- Maxim MAX2820 ----

void max2820_write(rtl818x_private* priv, uint8_t reg, uint32_t value) {
	// Twelve bits of value are carried, the low nibble in the top byte and the other eight at the
	// bottom. Register 4 with 0x313 is sent as 0x93000431.
	uint32_t word = (0x90u + (value & 0x0f)) << 24 | static_cast<uint32_t>(reg) << 8 | ((value >> 4) & 0xff);
	write_word(priv, word, 1);
}

constexpr uint8_t MAX2820_ANTENNA = 0xb3;

void max2820_tune(wlan_device* dev, unsigned int n) {
	rtl818x_private* priv = rtl818x_priv(dev);
	rtl818x_write_phy(dev, 3, cck_power(priv, n));
	write_antenna(dev, MAX2820_ANTENNA, n);
	// Channels 1 to 13 lie 5 MHz apart from 2412 MHz, and channel 14 is at 2484. The value is the
	// distance from 2400: channel 6 gives 12 + 25 = 37, while the formula would give 77 for
	// channel 14, hence its own case.
	max2820_write(priv, 3, n == 14 ? 84 : 12 + 5 * (n - 1));
}

void rtl818x_max2820_set_channel(wlan_device* dev, const wlan_channel* channel) {
	if (channel_ok(channel->channel_nr))
		max2820_tune(dev, channel->channel_nr);
}

void rtl818x_max2820_stop(wlan_device* dev) {
	rtl818x_write_phy(dev, 3, 8);
	max2820_write(rtl818x_priv(dev), 1, 0);
}

// The init tunes before any channel is chosen: to channel 1, the one its
// antenna setting is for.
void rtl818x_max2820_init(wlan_device* dev) {
	rtl818x_private* priv = rtl818x_priv(dev);
	max2820_write(priv, 0, 7);
	max2820_write(priv, 1, 0x1e);
	max2820_write(priv, 2, 1);
	max2820_tune(dev, 1);
	max2820_write(priv, 4, 0x313);
	max2820_write(priv, 5, 0x0f);
	rtl818x_write_phy(dev, 0, 0x88);
	rtl818x_write_phy(dev, 3, 8);
	rtl818x_write_phy(dev, 4, 0xf8);
	rtl818x_write_phy(dev, 5, 0x90);
	rtl818x_write_phy(dev, 6, 0x1a);
	rtl818x_write_phy(dev, 7, 0x64);
	write_antenna(dev, MAX2820_ANTENNA, 1);
	rtl818x_write_phy(dev, 0x11, 0x88);
	rtl818x_write_phy(dev, 0x12, (rtl818x_ioread8(priv, RTL818X_CONFIG2) & 0x40) ? 0xc7 : 0x47);
	rtl818x_write_phy(dev, 0x13, 0x9b);
	rtl818x_write_phy(dev, 0x19, 0);
	rtl818x_write_phy(dev, 0x1a, 0x9f);
	// The 8 written to baseband register 3 above replaced the power from the first tune; this
	// second one puts channel 1's power back.
	max2820_tune(dev, 1);
}

// ---- Philips SA2400 ----

void sa2400_write(rtl818x_private* priv, uint8_t reg, uint32_t value) {
	// The register number sits directly below the fixed 0xb, so it must fit four bits. Register 7
	// with 0x12 is sent as 0xb7000012.
	write_word(priv, 0xb0000000u | static_cast<uint32_t>(reg) << 24 | (value & 0xffffff), 3);
}

constexpr uint8_t SA2400_ANTENNA = 0x91;

constinit const uint32_t sa2400_channels[RTL818X_NR_CHANNELS] = {
	0x96c, 0x80970, 0x100974, 0x180978, 0x980, 0x80984, 0x100988, 0x18098c, 0x994, 0x80998, 0x10099c,
	0x1809a0, 0x9a8, 0x9b4,
};

void rtl818x_sa2400_set_channel(wlan_device* dev, const wlan_channel* channel) {
	rtl818x_private* priv = rtl818x_priv(dev);
	unsigned int n = channel->channel_nr;
	// The check also guards the index into sa2400_channels. Init never writes register 7, so the
	// power first reaches the chip here.
	if (!channel_ok(n))
		return;
	sa2400_write(priv, 7, cck_power(priv, n));
	write_antenna(dev, SA2400_ANTENNA, n);
	sa2400_write(priv, 0, sa2400_channels[n - 1]);
	sa2400_write(priv, 1, 0xbb50);
	sa2400_write(priv, 2, 0x80);
	sa2400_write(priv, 3, 0);
}

void rtl818x_sa2400_stop(wlan_device* dev) { sa2400_write(rtl818x_priv(dev), 4, 0); }

void rtl818x_sa2400_init(wlan_device* dev) {
	rtl818x_private* priv = rtl818x_priv(dev);
	bool digital = priv->rfparam & 0x0001;
	// Bits 20 to 30 are cleared to make room for the value of the chosen mode, while bit 31 stays
	// as saved. In the analog case x puts 0x80 into the register 4 writes below, turning 0x19340
	// into 0x193c0.
	uint32_t anaparam = priv->anaparam & 0x800fffff;
	uint32_t x;
	if (!digital) {
		anaparam |= 0x30800000;
		x = 0x80;
	} else {
		anaparam |= 0x02800000;
		x = 0;
	}
	rtl818x_set_anaparam(priv, anaparam);
	sa2400_write(priv, 0, 0x96c);
	sa2400_write(priv, 1, 0xbb50);
	sa2400_write(priv, 2, 0x80);
	sa2400_write(priv, 3, 0);
	sa2400_write(priv, 4, 0x19340 | x);
	sa2400_write(priv, 5, 0xf9dfb);
	sa2400_write(priv, 4, 0x19348 | x);
	if (!digital)
		sa2400_write(priv, 4, 0x1938c);
	sa2400_write(priv, 4, 0x19340 | x);
	sa2400_write(priv, 0, 0x96c);
	sa2400_write(priv, 1, 0xbb50);
	sa2400_write(priv, 2, 0x80);
	sa2400_write(priv, 3, 0);
	sa2400_write(priv, 4, 0x19344 | x);
	sa2400_write(priv, 6, 0x8013ff);
	sa2400_write(priv, 8, 0);
	if (digital) {
		// The digital case raises one more analog bit and two TX_CONF bits just for the two
		// register 4 writes, then puts both back in reverse order. Here x is 0, so it can be left
		// out.
		rtl818x_set_anaparam(priv, anaparam | 0x08000000);
		uint32_t tx_conf = rtl818x_ioread32(priv, RTL818X_TX_CONF);
		rtl818x_iowrite32(priv, RTL818X_TX_CONF, tx_conf | 0x00060000);
		sa2400_write(priv, 4, 0x19341);
		sa2400_write(priv, 4, 0x19345);
		rtl818x_iowrite32(priv, RTL818X_TX_CONF, tx_conf);
		rtl818x_set_anaparam(priv, anaparam);
	}
	sa2400_write(priv, 4, 0x19341 | x);
	rtl818x_write_phy(dev, 0, 0x98);
	rtl818x_write_phy(dev, 3, 0x38);
	rtl818x_write_phy(dev, 4, 0xe0);
	rtl818x_write_phy(dev, 5, 0x90);
	rtl818x_write_phy(dev, 6, 0x1a);
	rtl818x_write_phy(dev, 7, 0x64);
	write_antenna(dev, SA2400_ANTENNA, 1);
	rtl818x_write_phy(dev, 0x11, 0x80);
	rtl818x_write_phy(dev, 0x12, (rtl818x_ioread8(priv, RTL818X_CONFIG2) & 0x40) ? 0xc7 : 0x47);
	rtl818x_write_phy(dev, 0x13, 0x90 | priv->threshold);
	rtl818x_write_phy(dev, 0x19, 0);
	rtl818x_write_phy(dev, 0x1a, 0xa0);
}

} // namespace

// The null last slot is where the rtl8225 entry has its conf_erp routine; none of the three chips
// here supplies one.
TABLE_ENTRY(rtl818x_radios, RTL818X_RADIO_KEY) rtl818x_radio rtl818x_radio_gct = {
	"GCT GRF5101", 5, {}, rtl818x_gct_init, rtl818x_gct_stop, rtl818x_gct_set_channel, nullptr,
};

TABLE_ENTRY(rtl818x_radios, RTL818X_RADIO_KEY) rtl818x_radio rtl818x_radio_max2820 = {
	"Maxim max2820", 4, {}, rtl818x_max2820_init, rtl818x_max2820_stop, rtl818x_max2820_set_channel, nullptr,
};

TABLE_ENTRY(rtl818x_radios, RTL818X_RADIO_KEY) rtl818x_radio rtl818x_radio_sa2400 = {
	"Philips SA2400", 3, {}, rtl818x_sa2400_init, rtl818x_sa2400_stop, rtl818x_sa2400_set_channel, nullptr,
};

} // namespace nimb
