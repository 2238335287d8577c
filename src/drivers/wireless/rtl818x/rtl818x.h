// Realtek RTL8180 (802.11b) and RTL8185 (802.11b/g) PCI wireless adapters:
// the MAC side (eight-entry descriptor rings, reset and set-up, the serial
// EEPROM, rate codes) in rtl818x.cpp, and the radio chips behind it, one
// entry of the rtl818x_radios table each, chosen by the EEPROM's RF type.
// All register access is port I/O.  The chip does no encryption here.
#pragma once

#include "core/dma.h"
#include "core/table.h"
#include "drivers/net/spi_bit.h"

namespace nimb {

struct io_buffer;
struct pci_device;
struct wlan_device;
struct wlan_channel;

// Port offsets from the I/O base.
enum : uint16_t {
	RTL818X_MAC = 0x00,
	RTL818X_MAR0 = 0x08,
	RTL818X_MAR4 = 0x0c,
	RTL818X_TX_RING = 0x24,
	RTL818X_BRSR = 0x2c,
	RTL818X_BSSID = 0x2e,
	RTL818X_RESP_RATE = 0x34,
	RTL818X_CMD = 0x37,
	RTL818X_INT_MASK = 0x3c,
	RTL818X_INT_STATUS = 0x3e,
	RTL818X_TX_CONF = 0x40,
	RTL818X_RX_CONF = 0x44,
	RTL818X_INT_TIMEOUT = 0x48,
	RTL818X_EEPROM_CMD = 0x50,
	RTL818X_CONFIG2 = 0x53,
	RTL818X_ANAPARAM = 0x54,
	RTL818X_MSR = 0x58,
	RTL818X_CONFIG3 = 0x59,
	RTL818X_CONFIG4 = 0x5a,
	RTL818X_ANAPARAM2 = 0x60,
	RTL818X_PHY = 0x7c,
	RTL818X_PHY_READBACK = 0x7e,
	RTL818X_RF_PINS_OUTPUT = 0x80,
	RTL818X_RF_PINS_ENABLE = 0x82,
	RTL818X_RF_PINS_SELECT = 0x84,
	RTL818X_RF_PINS_INPUT = 0x86,
	RTL818X_TX_GAIN_CCK = 0x9d,
	RTL818X_TX_GAIN_OFDM = 0x9e,
	RTL818X_TX_POLL = 0xd9,
	RTL818X_RX_RING = 0xe4,
};

enum : uint8_t {
	RTL818X_CMD_RESET = 0x10,
	RTL818X_CMD_RX_ENABLE = 0x08,
	RTL818X_CMD_TX_ENABLE = 0x04,
	RTL818X_EEPROM_CONFIG = 0xc0,
	RTL818X_EEPROM_PROGRAM = 0x80,
	RTL818X_EEPROM_LOAD = 0x40,
	RTL818X_EEPROM_NORMAL = 0x00,
	RTL818X_CONFIG3_ANAPARAM_WRITE = 0x40,
	RTL818X_CONFIG4_POWEROFF = 0x80,
	RTL818X_MSR_INFRA = 0x08,
	RTL818X_TX_POLL_NORMAL = 0x20,
};

enum : uint16_t {
	RTL818X_INT_TX_DONE = 0x00c0,
	RTL818X_INT_RX_DONE = 0x0003,
};

enum : uint32_t {
	RTL818X_DESC_OWN = 0x80000000u,
	RTL818X_DESC_EOR = 0x40000000u,
	RTL818X_TX_FIRST = 0x20000000u,
	RTL818X_TX_LAST = 0x10000000u,
	RTL818X_TX_CTS = 0x00040000u,
	RTL818X_TX_8185 = 0x40008000u,
	RTL818X_TX_SENT = 0x00008000u,
	RTL818X_RX_ERRORS = 0x0c008000u,
	RTL818X_RX_ERROR = 0x00002000u,
	RTL818X_RX_ARMED = 0x80000930u,
};

inline constexpr unsigned int RTL818X_RING_SIZE = 8;
inline constexpr size_t RTL818X_RX_BUF_LEN = 2352;
inline constexpr unsigned int RTL818X_NR_RATES = 12;
inline constexpr unsigned int RTL818X_NR_CHANNELS = 14;

struct rtl818x_rx_desc {
	uint32_t flags;
	uint32_t status;
	uint32_t buffer;
	uint32_t reserved;
};
static_assert(sizeof(rtl818x_rx_desc) == 16);

struct rtl818x_tx_desc {
	uint32_t flags;
	uint16_t rts_duration;
	uint16_t plcp_len;
	uint32_t buffer;
	uint32_t frame_len;
	uint32_t next;
	uint8_t cw;
	uint8_t retry_limit;
	uint8_t agc;
	uint8_t flags2;
	uint32_t reserved[2];
};
static_assert(sizeof(rtl818x_tx_desc) == 32);

struct rtl818x_private;

// One radio chip: how it is programmed.
struct rtl818x_radio {
	const char* name;
	uint8_t rf_type;
	uint8_t pad[7];
	void (*init)(wlan_device* dev);
	void (*stop)(wlan_device* dev);
	void (*set_channel)(wlan_device* dev, const wlan_channel* channel);
	// Absent when the slot time changes nothing in the hardware.
	void (*conf_erp)(wlan_device* dev);
};
static_assert(sizeof(rtl818x_radio) % 8 == 0);
TABLE_DECLARE(rtl818x_radio, rtl818x_radios);
#define RTL818X_RADIO_KEY 01

struct rtl818x_private {
	uint16_t io;
	const rtl818x_radio* radio;
	// rtl8225 only: 1 for the variant whose RF registers 8 and 9 read
	// 0x588 and 0x700.
	int rf_variant;
	int rate_code;
	int rtscts_rate_code;
	spi_bitbash_master spibit;
	spi_eeprom eeprom;

	rtl818x_rx_desc* rx_ring;
	dma_mapping rx_map;
	uint32_t rx_ring_dma;
	unsigned int rx_idx;
	io_buffer* rx_buf[RTL818X_RING_SIZE];

	rtl818x_tx_desc* tx_ring;
	dma_mapping tx_map;
	uint32_t tx_ring_dma;
	unsigned int tx_cons, tx_prod;
	io_buffer* tx_buf[RTL818X_RING_SIZE];

	pci_device* pci;
	dma_device* dma;
	uint32_t rx_conf;
	// Low byte CCK power, high byte OFDM power (RTL8185 only), per channel.
	uint16_t txpower[RTL818X_NR_CHANNELS];
	int is_rtl8185;
	// RTL8180 only: EEPROM words 0x0d-0x0e and 0x19.
	uint32_t anaparam;
	uint16_t rfparam;
	uint8_t threshold;

	// A close could not confirm that the chip stopped: its rings and
	// buffers stay allocated for good, and the adapter is not reopened.
	bool stuck;
	// Received descriptors whose length or rate code the buffer and the
	// rate table cannot hold.
	uint32_t rx_bad;
};

inline rtl818x_private* rtl818x_priv(wlan_device* dev);

// Register access for the radio code.
uint8_t rtl818x_ioread8(rtl818x_private* priv, uint16_t reg);
uint16_t rtl818x_ioread16(rtl818x_private* priv, uint16_t reg);
uint32_t rtl818x_ioread32(rtl818x_private* priv, uint16_t reg);
void rtl818x_iowrite8(rtl818x_private* priv, uint16_t reg, uint8_t value);
void rtl818x_iowrite16(rtl818x_private* priv, uint16_t reg, uint16_t value);
void rtl818x_iowrite32(rtl818x_private* priv, uint16_t reg, uint32_t value);

void rtl818x_write_phy(wlan_device* dev, uint8_t reg, uint32_t value);
void rtl818x_set_anaparam(rtl818x_private* priv, uint32_t anaparam);

// The rate code of a rate in 100 kbit/s; -1 when the chip has none.
int rtl818x_rate_code(uint16_t rate);
extern const uint16_t rtl818x_rates[RTL818X_NR_RATES];
// The PLCP length field of an RTL8180 frame: `length` bytes at `rate`.
uint16_t rtl818x_plcp_length(size_t length, uint16_t rate);

int rtl818x_probe(pci_device* pci);
void rtl818x_remove(pci_device* pci);

} // namespace nimb

#include "net/wireless/net80211.h"

namespace nimb {
inline rtl818x_private* rtl818x_priv(wlan_device* dev) { return static_cast<rtl818x_private*>(dev->priv); }
} // namespace nimb
