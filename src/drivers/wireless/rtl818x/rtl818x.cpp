// The RTL8180/RTL8185 MAC (see the header).  The chip takes 32-bit bus
// addresses only: rings and buffers that land above 4 GiB are refused.
// Every length and rate code the chip writes back is checked before use,
// and what the chip may still write stays allocated until a close has
// seen it stop.
#include "drivers/wireless/rtl818x/rtl818x.h"

#include "core/errno.h"
#include "core/format.h"
#include "core/heap.h"
#include "core/iobuf.h"
#include "core/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "drivers/bus/pci.h"
#include "net/netdevice.h"

namespace nimb {

// Drives the chip through port registers and two eight-entry descriptor rings. Probe tells the
// RTL8180 from the RTL8185, reads the EEPROM to pick the radio entry and calibration, then
// registers the operations table. Open builds the rings before it programs the chip, because
// set-up writes their bus addresses and ends by switching on the receiver and transmitter.
// Transmit fills the slot at tx_prod; poll acknowledges interrupts, completes slots from tx_cons
// and hands received frames up from rx_idx. Ownership of a slot passes through the OWN bit, so
// descriptor fields are written before it and read after it.
FILE_NUMBER(FILENO_rtl818x);

TABLE_DEFINE(rtl818x_radios);

// In 100 kbit/s. The index is the chip's rate code, so the order must not change. The first four
// are the 802.11b rates, which is why the RTL8180 paths use a count of 4.
constinit const uint16_t rtl818x_rates[RTL818X_NR_RATES] = { 10, 20, 55, 110, 60, 90, 120, 180, 240, 360, 480,
	540 };

uint8_t rtl818x_ioread8(rtl818x_private* priv, uint16_t reg) { return inb(static_cast<uint16_t>(priv->io + reg)); }
uint16_t rtl818x_ioread16(rtl818x_private* priv, uint16_t reg) { return inw(static_cast<uint16_t>(priv->io + reg)); }
uint32_t rtl818x_ioread32(rtl818x_private* priv, uint16_t reg) { return inl(static_cast<uint16_t>(priv->io + reg)); }
void rtl818x_iowrite8(rtl818x_private* priv, uint16_t reg, uint8_t value) {
	outb(value, static_cast<uint16_t>(priv->io + reg));
}
void rtl818x_iowrite16(rtl818x_private* priv, uint16_t reg, uint16_t value) {
	outw(value, static_cast<uint16_t>(priv->io + reg));
}
void rtl818x_iowrite32(rtl818x_private* priv, uint16_t reg, uint32_t value) {
	outl(value, static_cast<uint16_t>(priv->io + reg));
}

int rtl818x_rate_code(uint16_t rate) {
	for (unsigned int i = 0; i < RTL818X_NR_RATES; i++)
		if (rtl818x_rates[i] == rate)
			return static_cast<int>(i);
	return -1;
}

// Air time in microseconds, rounded up: the 4 added bytes are the frame check sequence, and 16 *
// bytes / r is 8 bits per byte over r/2 Mbit/s. A remainder of 1 to 6 sets the top bit. For 98
// bytes at rate 110, r = 22 and n = 1632, giving 75 with remainder 4, so the result is 0x804b.
uint16_t rtl818x_plcp_length(size_t length, uint16_t rate) {
	// 500 kbit/s units; a rate below that would divide by zero.
	uint32_t r = rate / 5;
	// Counts as 1 Mbit/s, the slowest rate in the table.
	if (r == 0)
		r = 2;
	uint32_t n = 16 * static_cast<uint32_t>(length + 4);
	uint32_t plcp = (n + r - 1) / r;
	uint32_t rest = n % r;
	if (rest >= 1 && rest <= 6)
		plcp |= 0x8000;
	return static_cast<uint16_t>(plcp);
}

// The register number sits in the low byte and the value above it. Register 0x10 with value 0x5a
// gives 0x5a10, written once with bit 7 set (0x5a90) and then without it, up to ten times, until
// the low byte reads back. A value that never reads back is given up without an error, so callers
// cannot tell.
void rtl818x_write_phy(wlan_device* dev, uint8_t reg, uint32_t value) {
	rtl818x_private* priv = rtl818x_priv(dev);
	uint32_t word = value << 8 | reg;
	rtl818x_iowrite32(priv, RTL818X_PHY, word | 0x80);
	for (unsigned int i = 0; i < 10; i++) {
		rtl818x_iowrite32(priv, RTL818X_PHY, word);
		if (rtl818x_ioread8(priv, RTL818X_PHY_READBACK) == (value & 0xff))
			return;
	}
}

// ANAPARAM sits behind two locks, the configuration mode in EEPROM_CMD and a write-enable bit in
// CONFIG3; both are opened here and closed in reverse order. It leaves EEPROM_CMD in normal mode,
// so a caller that had configuration mode open must open it again.
void rtl818x_set_anaparam(rtl818x_private* priv, uint32_t anaparam) {
	rtl818x_iowrite8(priv, RTL818X_EEPROM_CMD, RTL818X_EEPROM_CONFIG);
	uint8_t conf3 = rtl818x_ioread8(priv, RTL818X_CONFIG3);
	rtl818x_iowrite8(priv, RTL818X_CONFIG3, conf3 | RTL818X_CONFIG3_ANAPARAM_WRITE);
	rtl818x_iowrite32(priv, RTL818X_ANAPARAM, anaparam);
	rtl818x_iowrite8(priv, RTL818X_CONFIG3, conf3);
	rtl818x_iowrite8(priv, RTL818X_EEPROM_CMD, RTL818X_EEPROM_NORMAL);
}

namespace {

constexpr uint64_t FOUR_GIB = uint64_t{1} << 32;
constexpr size_t RING_ALIGN = 256;
// 8 * 16 = 128 bytes; the transmit ring below is 8 * 32 = 256.
constexpr size_t RX_RING_LEN = RTL818X_RING_SIZE * sizeof(rtl818x_rx_desc);
constexpr size_t TX_RING_LEN = RTL818X_RING_SIZE * sizeof(rtl818x_tx_desc);
// How long a close waits for the chip to report itself stopped.
constexpr unsigned int STOP_POLLS = 20;

// EEPROM lines by bit-bash line number: clock, data to the EEPROM, data
// from it, select.
constexpr uint8_t EE_LINES[] = { 0x04, 0x02, 0x01, 0x08 };

// The bit-bash core passes only its own inner structure, so two steps outward lead to the private
// data: basher to spibit, spibit to the whole. This holds only while spibit is embedded rather
// than pointed to.
rtl818x_private* priv_of_basher(bitbash_device* basher) {
	return container_of(container_of(basher, spi_bitbash_master, basher), rtl818x_private, spibit);
}

void rtl818x_spi_write_bit(bitbash_device* basher, unsigned int bit_id, uint32_t value) {
	rtl818x_private* priv = priv_of_basher(basher);
	if (bit_id >= sizeof(EE_LINES))
		return;
	uint8_t reg = rtl818x_ioread8(priv, RTL818X_EEPROM_CMD);
	uint8_t mask = EE_LINES[bit_id];
	reg = static_cast<uint8_t>((reg & ~mask) | (value ? mask : 0));
	rtl818x_iowrite8(priv, RTL818X_EEPROM_CMD, reg);
	(void)rtl818x_ioread8(priv, RTL818X_EEPROM_CMD);
	timer_delay_us(10);
}

// The result is zero or the line's mask, not 0 or 1: a high clock line reads as 4.
int rtl818x_spi_read_bit(bitbash_device* basher, unsigned int bit_id) {
	rtl818x_private* priv = priv_of_basher(basher);
	if (bit_id >= sizeof(EE_LINES))
		return 0;
	return rtl818x_ioread8(priv, RTL818X_EEPROM_CMD) & EE_LINES[bit_id];
}

constinit const bitbash_operations eeprom_lines = { nullptr, nullptr, rtl818x_spi_write_bit,
	rtl818x_spi_read_bit };

// A 93C66 (256 words) where receive configuration bit 0x40 says so, else
// a 93C46 (64 words).
void eeprom_setup(rtl818x_private* priv) {
	bool big = rtl818x_ioread32(priv, RTL818X_RX_CONF) & 0x40;
	// 8 address bits reach 256 words, 6 reach 64. A wrong width would shift every command sent to
	// the EEPROM.
	eeprom3w_bitbash_init(&priv->spibit, &eeprom_lines, &priv->eeprom, big ? 8 : 6, big ? 256 : 64);
}

// Addresses count 16-bit words, and the first byte read is the low half. The word means something
// only when the return is 0.
int eeprom_word(rtl818x_private* priv, unsigned int address, uint16_t* word) {
	uint8_t bytes[2];
	int rc = nvs_device_read(&priv->eeprom.nvs, address, bytes, sizeof(bytes));
	*word = static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
	return rc;
}

// Whether device memory [address, address + length) is reachable with the
// chip's 32-bit addresses.
bool below_4gib(uint64_t address, size_t length) { return address + length <= FOUR_GIB; }

// Each pointer is tested and then cleared, so this serves a half-built set from init_rings and may
// run twice. Transmit buffers are not touched: they belong to the network stack and close hands
// them back.
void free_rings(rtl818x_private* priv) {
	for (io_buffer*& iob : priv->rx_buf) {
		if (iob)
			io_buffer_free_rx(iob);
		iob = nullptr;
	}
	if (priv->rx_ring)
		dma_buffer_free(&priv->rx_map, priv->rx_ring, RX_RING_LEN);
	priv->rx_ring = nullptr;
	if (priv->tx_ring)
		dma_buffer_free(&priv->tx_map, priv->tx_ring, TX_RING_LEN);
	priv->tx_ring = nullptr;
}

// Gives slot i and its buffer to the chip. The address must be in memory before the flags, since
// OWN in them lets the chip start writing. RTL818X_RX_ARMED is OWN plus 0x930, which is 2352, so
// it must change together with RTL818X_RX_BUF_LEN. The last slot carries EOR, which sends the chip
// back to slot 0.
void arm_rx(rtl818x_private* priv, unsigned int i) {
	rtl818x_rx_desc* desc = &priv->rx_ring[i];
	desc->buffer = static_cast<uint32_t>(dma_address(&priv->rx_buf[i]->map, priv->rx_buf[i]->data));
	wmb();
	desc->flags = RTL818X_RX_ARMED | (i == RTL818X_RING_SIZE - 1 ? RTL818X_DESC_EOR : 0);
	wmb();
}

// A receive buffer the chip can reach, or none.
io_buffer* alloc_rx_buffer(rtl818x_private* priv) {
	io_buffer* iob = io_buffer_alloc_rx(RTL818X_RX_BUF_LEN, priv->dma);
	// An unreachable buffer is reported like a failed allocation, so callers have one case to
	// handle.
	if (iob && !below_4gib(dma_address(&iob->map, iob->data), RTL818X_RX_BUF_LEN)) {
		io_buffer_free_rx(iob);
		return nullptr;
	}
	return iob;
}

// Builds both rings or neither: once the first ring exists, a failure frees whatever was built so
// far. The chip learns nothing of the rings here; write_rings tells it later.
int init_rings(rtl818x_private* priv) {
	priv->rx_ring = static_cast<rtl818x_rx_desc*>(dma_buffer_alloc(priv->dma, &priv->rx_map, RX_RING_LEN, RING_ALIGN));
	if (!priv->rx_ring)
		return ERR(ENOMEM, 1);
	uint64_t rx_dma = dma_address(&priv->rx_map, priv->rx_ring);
	if (!below_4gib(rx_dma, RX_RING_LEN)) {
		free_rings(priv);
		return ERR(ENOMEM, 2);
	}
	memset(priv->rx_ring, 0, RX_RING_LEN);
	priv->rx_ring_dma = static_cast<uint32_t>(rx_dma);
	priv->rx_idx = 0;
	for (unsigned int i = 0; i < RTL818X_RING_SIZE; i++) {
		priv->rx_buf[i] = alloc_rx_buffer(priv);
		if (!priv->rx_buf[i]) {
			free_rings(priv);
			return ERR(ENOMEM, 3);
		}
		arm_rx(priv, i);
	}
	priv->tx_ring = static_cast<rtl818x_tx_desc*>(dma_buffer_alloc(priv->dma, &priv->tx_map, TX_RING_LEN, RING_ALIGN));
	if (!priv->tx_ring) {
		free_rings(priv);
		return ERR(ENOMEM, 4);
	}
	uint64_t tx_dma = dma_address(&priv->tx_map, priv->tx_ring);
	if (!below_4gib(tx_dma, TX_RING_LEN)) {
		free_rings(priv);
		return ERR(ENOMEM, 5);
	}
	// Zeroed descriptors have OWN clear, so all eight slots start out free for transmit.
	memset(priv->tx_ring, 0, TX_RING_LEN);
	priv->tx_ring_dma = static_cast<uint32_t>(tx_dma);
	// Equal indexes mean either an empty or a full ring; the OWN bit and the tx_buf entry tell
	// which.
	priv->tx_cons = priv->tx_prod = 0;
	// The transmit ring is chained by bus address: slot 2 points to base + 96 and slot 7 back to
	// the base.
	for (unsigned int i = 0; i < RTL818X_RING_SIZE; i++)
		priv->tx_ring[i].next = static_cast<uint32_t>(
			tx_dma + ((i + 1) % RTL818X_RING_SIZE) * sizeof(rtl818x_tx_desc));
	return 0;
}

// Opens or closes the configuration registers for writing. The mode is written outright and does
// not nest, so the first close ends it for everyone.
void config_write(rtl818x_private* priv, bool enable) {
	rtl818x_iowrite8(priv, RTL818X_EEPROM_CMD, enable ? RTL818X_EEPROM_CONFIG : RTL818X_EEPROM_NORMAL);
}

void write_mac(wlan_device* dev) {
	rtl818x_private* priv = rtl818x_priv(dev);
	const uint8_t* mac = dev->netdev->ll_addr;
	config_write(priv, true);
	// The address goes out low byte first, as one 32-bit and one 16-bit write: 00:11:22:33:44:55
	// becomes 0x33221100 and 0x5544. The fourth byte is widened before its shift so that it cannot
	// run into the sign bit of an int.
	rtl818x_iowrite32(priv, RTL818X_MAC,
		static_cast<uint32_t>(mac[0] | mac[1] << 8 | mac[2] << 16) | static_cast<uint32_t>(mac[3]) << 24);
	rtl818x_iowrite16(priv, RTL818X_MAC + 4, static_cast<uint16_t>(mac[4] | mac[5] << 8));
	config_write(priv, false);
}

void write_rings(rtl818x_private* priv) {
	rtl818x_iowrite32(priv, RTL818X_RX_RING, priv->rx_ring_dma);
	rtl818x_iowrite32(priv, RTL818X_TX_RING, priv->tx_ring_dma);
}

// Resets and programs the chip from nothing. The one failure return comes before the first
// write_rings, and open relies on that when it frees the rings after an error.
int rtl818x_init_hw(wlan_device* dev) {
	rtl818x_private* priv = rtl818x_priv(dev);
	rtl818x_iowrite8(priv, RTL818X_CMD, 0);
	(void)rtl818x_ioread8(priv, RTL818X_CMD);
	timer_delay_ms(10);
	rtl818x_iowrite16(priv, RTL818X_INT_MASK, 0);
	rtl818x_iowrite8(priv, RTL818X_CMD, RTL818X_CMD_RESET);
	timer_delay_ms(200);
	// The chip clears this bit itself when the reset is done; still set after 200 ms counts as
	// failure.
	if (rtl818x_ioread8(priv, RTL818X_CMD) & RTL818X_CMD_RESET)
		return ERR(ETIMEDOUT);
	rtl818x_iowrite8(priv, RTL818X_EEPROM_CMD, RTL818X_EEPROM_LOAD);
	timer_delay_ms(200);

	uint8_t conf3 = rtl818x_ioread8(priv, RTL818X_CONFIG3);
	if (conf3 & 0x08) {
		rtl818x_iowrite8(priv, RTL818X_CONFIG3, conf3 | 0x02);
		rtl818x_iowrite16(priv, 0xf4, rtl818x_ioread16(priv, 0xf4) | 0xc010);
	}
	// No link yet; rtl818x_config sets infrastructure mode once associated.
	rtl818x_iowrite8(priv, RTL818X_MSR, 0);
	// Only the RTL8180 path of read_eeprom fills in anaparam.
	if (!priv->is_rtl8185)
		rtl818x_set_anaparam(priv, priv->anaparam);
	write_rings(priv);

	config_write(priv, true);
	uint8_t conf2 = rtl818x_ioread8(priv, RTL818X_CONFIG2) & ~0x08;
	if (priv->is_rtl8185)
		conf2 |= 0x10;
	rtl818x_iowrite8(priv, RTL818X_CONFIG2, conf2);
	config_write(priv, false);
	rtl818x_iowrite32(priv, RTL818X_INT_TIMEOUT, 0);

	if (priv->is_rtl8185) {
		rtl818x_iowrite8(priv, 0xb0, 0);
		rtl818x_iowrite8(priv, 0xbe, 0x81);
		rtl818x_iowrite8(priv, RTL818X_RESP_RATE, 0x80);
		rtl818x_iowrite16(priv, RTL818X_BRSR, 0x01f3);
		rtl818x_iowrite8(priv, 0x90, rtl818x_ioread8(priv, 0x90) & ~0x40);
		config_write(priv, true);
		rtl818x_iowrite8(priv, RTL818X_CONFIG3, rtl818x_ioread8(priv, RTL818X_CONFIG3) | 0x04);
		config_write(priv, false);
	} else {
		rtl818x_iowrite16(priv, RTL818X_BRSR, 0x0001);
		rtl818x_iowrite8(priv, 0x5f, 0);
		rtl818x_iowrite8(priv, 0x78, 6);
		rtl818x_iowrite8(priv, 0x79, 0x4c);
	}

	priv->radio->init(dev);
	// Written again so that this value stands whatever the radio's init left in the register.
	if (priv->is_rtl8185)
		rtl818x_iowrite16(priv, RTL818X_BRSR, 0x01f3);

	write_mac(dev);
	write_rings(priv);
	rtl818x_iowrite16(priv, RTL818X_INT_MASK, 0);
	// All 64 multicast hash bits are set, so no multicast group is filtered out by the hash.
	rtl818x_iowrite32(priv, RTL818X_MAR0, ~0u);
	rtl818x_iowrite32(priv, RTL818X_MAR4, ~0u);

	if (priv->is_rtl8185)
		priv->rx_conf = 0xf014070a;
	else
		priv->rx_conf = 0x9014070a | static_cast<uint32_t>((priv->rfparam >> 2) & 3) << 29;
	rtl818x_iowrite32(priv, RTL818X_RX_CONF, priv->rx_conf);

	if (priv->is_rtl8185) {
		rtl818x_iowrite8(priv, 0xbc, static_cast<uint8_t>((rtl818x_ioread8(priv, 0xbc) & 0xfe) | 0x02));
		rtl818x_iowrite8(priv, 0x9c, static_cast<uint8_t>((rtl818x_ioread8(priv, 0x9c) & 0xfc) | 0x04));
		rtl818x_iowrite8(priv, 0xec, 0x3f);
	}

	uint32_t tx_conf = rtl818x_ioread32(priv, RTL818X_TX_CONF);
	tx_conf &= priv->is_rtl8185 ? ~0x20000000u : ~0x40000000u;
	tx_conf |= 0x00c80000;
	tx_conf &= ~0x01000000u;
	rtl818x_iowrite32(priv, RTL818X_TX_CONF, tx_conf);

	// Comes last: from here the chip may write to the receive buffers, so rings, address and
	// filters must already be in place.
	rtl818x_iowrite8(priv, RTL818X_CMD,
		rtl818x_ioread8(priv, RTL818X_CMD) | RTL818X_CMD_RX_ENABLE | RTL818X_CMD_TX_ENABLE);
	return 0;
}

// Whether the chip says its receiver and transmitter are off, after a reset
// where they are not.
bool confirm_stopped(rtl818x_private* priv) {
	// A card that no longer answers reads as all ones, which counts as running both here and in
	// the loop, so its memory is not released.
	if (!(rtl818x_ioread8(priv, RTL818X_CMD) & (RTL818X_CMD_RX_ENABLE | RTL818X_CMD_TX_ENABLE)))
		return true;
	rtl818x_iowrite8(priv, RTL818X_CMD, RTL818X_CMD_RESET);
	// Up to 20 * 10 ms = 200 ms. The reset bit must be clear too, or the chip is still busy with
	// the reset.
	for (unsigned int i = 0; i < STOP_POLLS; i++) {
		timer_delay_ms(10);
		uint8_t cmd = rtl818x_ioread8(priv, RTL818X_CMD);
		if (!(cmd & (RTL818X_CMD_RESET | RTL818X_CMD_RX_ENABLE | RTL818X_CMD_TX_ENABLE)))
			return true;
	}
	return false;
}

int rtl818x_open(wlan_device* dev) {
	rtl818x_private* priv = rtl818x_priv(dev);
	// Memory of an earlier open that the chip may still write goes only
	// once the chip is seen stopped.
	if (priv->stuck) {
		if (!confirm_stopped(priv))
			return ERR(EBUSY, 1);
		free_rings(priv);
		priv->stuck = false;
	}
	// Before the hardware, because rtl818x_init_hw writes the ring addresses it finds in priv.
	int rc = init_rings(priv);
	if (rc != 0)
		return rc;
	rc = rtl818x_init_hw(dev);
	if (rc != 0) {
		// The reset never completed: the chip was told the ring
		// addresses only after it, so it holds none of ours.
		free_rings(priv);
		return rc;
	}
	return 0;
}

// Interrupts are masked and both directions switched off first. The result of confirm_stopped is
// kept while the radio is shut down and pending transmissions are cancelled, and only then decides
// whether the rings may be freed. Freeing them clears tx_ring, which makes later transmit and poll
// calls return early.
void rtl818x_close(wlan_device* dev) {
	rtl818x_private* priv = rtl818x_priv(dev);
	rtl818x_iowrite16(priv, RTL818X_INT_MASK, 0);
	uint8_t cmd = rtl818x_ioread8(priv, RTL818X_CMD);
	rtl818x_iowrite8(priv, RTL818X_CMD, cmd & ~(RTL818X_CMD_RX_ENABLE | RTL818X_CMD_TX_ENABLE));
	bool stopped = confirm_stopped(priv);
	priv->radio->stop(dev);
	config_write(priv, true);
	rtl818x_iowrite8(priv, RTL818X_CONFIG4, rtl818x_ioread8(priv, RTL818X_CONFIG4) | RTL818X_CONFIG4_POWEROFF);
	config_write(priv, false);

	// Transmissions end here either way: the chip only reads them.
	for (io_buffer*& iob : priv->tx_buf) {
		if (iob)
			wlan_tx_done(dev, iob, 0, ERR(ECANCELED));
		iob = nullptr;
	}
	if (!stopped) {
		printf("rtl818x: adapter did not stop; its rings stay allocated\n");
		priv->stuck = true;
		return;
	}
	free_rings(priv);
}

// Queues one frame. On 0 the buffer is held in tx_buf until poll_tx or close passes it to
// wlan_tx_done; on an error it has not been entered in the ring.
int rtl818x_transmit(wlan_device* dev, io_buffer* iob) {
	rtl818x_private* priv = rtl818x_priv(dev);
	if (!priv->tx_ring)
		return ERR(ENETUNREACH);
	size_t length = io_buffer_length(iob);
	// The length field in the descriptor flags is 12 bits wide; a longer frame would spill into
	// the flag bits above it.
	if (length > 0xfff)
		return ERR(ERANGE, 1);
	uint16_t rate = dev->rates[dev->rate];
	// The constant is OWN, FIRST and LAST together, since each frame fills exactly one descriptor.
	// 100 bytes at rate code 3 give 0xb3000064.
	uint32_t flags = 0xb0000000u | static_cast<uint32_t>(priv->rate_code & 0xf) << 24 | static_cast<uint32_t>(length);
	uint16_t plcp = 0;
	// Only the RTL8180 is given a PLCP length; for the RTL8185 the field stays 0.
	if (priv->is_rtl8185)
		flags |= RTL818X_TX_8185;
	else
		plcp = rtl818x_plcp_length(length, rate);
	uint16_t rts_duration = 0;
	// Protection puts the CTS rate code in bits 19 to 22. The duration covers 10 bytes at the
	// protection rate plus the frame itself at the data rate.
	if (dev->phy_flags & WLAN_PHY_USE_PROTECTION) {
		flags |= static_cast<uint32_t>(priv->rtscts_rate_code & 0xf) << 19 | RTL818X_TX_CTS;
		uint16_t rts_rate = dev->rates[dev->rtscts_rate];
		rts_duration = static_cast<uint16_t>(wlan_frame_duration(dev, 10, rts_rate) +
						     wlan_frame_duration(dev, length, rate));
	}
	rtl818x_tx_desc* desc = &priv->tx_ring[priv->tx_prod];
	// The chip still owns the next slot, so the ring is full. Nothing has been changed at this
	// point.
	if (desc->flags & RTL818X_DESC_OWN)
		return ERR(EBUSY);
	// A buffer that arrives already mapped keeps its mapping.
	if (!iob->map.dma) {
		int rc = dma_map_region(priv->dma, &iob->map, iob->data, length, DMA_TX);
		if (rc != 0)
			return rc;
	}
	uint64_t address = dma_address(&iob->map, iob->data);
	if (!below_4gib(address, length))
		return ERR(ERANGE, 2);
	priv->tx_buf[priv->tx_prod] = iob;
	priv->tx_prod = (priv->tx_prod + 1) % RTL818X_RING_SIZE;
	desc->rts_duration = rts_duration;
	desc->buffer = static_cast<uint32_t>(address);
	desc->plcp_len = plcp;
	desc->frame_len = static_cast<uint32_t>(length);
	desc->retry_limit = 4;
	desc->flags2 = 0;
	// The chip may read the descriptor as soon as it sees OWN, so every other field must be
	// visible first. The second barrier does the same for the flags before the register write that
	// tells the chip to look.
	wmb();
	desc->flags = flags;
	wmb();
	rtl818x_iowrite8(priv, RTL818X_TX_POLL, RTL818X_TX_POLL_NORMAL);
	return 0;
}

// Completes frames in the order they were queued, at most one round of the ring per call.
void poll_tx(wlan_device* dev) {
	rtl818x_private* priv = rtl818x_priv(dev);
	for (unsigned int n = 0; n < RTL818X_RING_SIZE; n++) {
		rtl818x_tx_desc* desc = &priv->tx_ring[priv->tx_cons];
		uint32_t flags = desc->flags;
		io_buffer* iob = priv->tx_buf[priv->tx_cons];
		// A slot never used also has OWN clear, so the missing buffer is what marks the end of the
		// queued frames.
		if ((flags & RTL818X_DESC_OWN) || !iob)
			break;
		rmb();
		// The slot is emptied and the index moved on before the callback, so the ring is
		// consistent if the callback queues another frame.
		priv->tx_buf[priv->tx_cons] = nullptr;
		priv->tx_cons = (priv->tx_cons + 1) % RTL818X_RING_SIZE;
		wlan_tx_done(dev, iob, static_cast<int>(flags & 0xff), (flags & RTL818X_TX_SENT) ? 0 : ERR(EIO, 1));
	}
}

// Takes received frames in ring order until it meets a slot the chip still owns. One call handles
// at most eight, so steady traffic cannot hold it here. Each handled slot is armed again, whatever
// became of its frame.
void poll_rx(wlan_device* dev) {
	rtl818x_private* priv = rtl818x_priv(dev);
	// An RTL8180 reporting a code of 4 or more is refused, although the table has an entry for it.
	unsigned int nr_rates = priv->is_rtl8185 ? RTL818X_NR_RATES : 4;
	for (unsigned int n = 0; n < RTL818X_RING_SIZE; n++) {
		unsigned int i = priv->rx_idx;
		rtl818x_rx_desc* desc = &priv->rx_ring[i];
		uint32_t flags = desc->flags;
		if (flags & RTL818X_DESC_OWN)
			break;
		// The status and the frame data may be read only after OWN was seen clear.
		rmb();
		uint32_t status = desc->status;
		// The chip's length may reach 4095 and its rate code 15: a frame
		// must fit the buffer and have a rate the chip can send.
		size_t length = flags & 0xfff;
		unsigned int code = (flags >> 20) & 0xf;
		if (flags & RTL818X_RX_ERRORS) {
			// dropped silently
		} else if (flags & RTL818X_RX_ERROR) {
			wlan_rx_error(dev, nullptr, ERR(EIO, 2));
		} else if (length > RTL818X_RX_BUF_LEN || code >= nr_rates) {
			priv->rx_bad++;
			wlan_rx_error(dev, nullptr, ERR(EPROTO));
		} else if (io_buffer* fresh = alloc_rx_buffer(priv)) {
			// The replacement is already in hand, so the slot never goes without a buffer. If that
			// allocation fails, the frame is dropped and the old buffer is armed again.
			io_buffer* iob = priv->rx_buf[i];
			priv->rx_buf[i] = fresh;
			// The processor's view of the data is settled by the unmapping, so it comes before the
			// stack sees the frame.
			dma_unmap_region(&iob->map);
			io_buffer_put(iob, length);
			wlan_rx(dev, iob, static_cast<int>((status >> 8) & 0x7f), rtl818x_rates[code]);
		} else {
			wlan_rx_error(dev, nullptr, ERR(ENOMEM, 6));
		}
		arm_rx(priv, i);
		priv->rx_idx = (i + 1) % RTL818X_RING_SIZE;
	}
}

void rtl818x_poll(wlan_device* dev) {
	rtl818x_private* priv = rtl818x_priv(dev);
	uint16_t status = rtl818x_ioread16(priv, RTL818X_INT_STATUS);
	// All ones is what a missing or powered-down card returns, not a real set of events.
	if (status == 0xffff)
		return;
	// Acknowledged before the rings are walked: an event that arrives during the walk sets its bit
	// anew and is found by the next poll. This also happens while the device is closed.
	rtl818x_iowrite16(priv, RTL818X_INT_STATUS, status);
	if (!priv->tx_ring)
		return;
	if (status & RTL818X_INT_TX_DONE)
		poll_tx(dev);
	if (status & RTL818X_INT_RX_DONE)
		poll_rx(dev);
}

void rtl818x_irq(wlan_device* dev, int enable) {
	rtl818x_iowrite16(rtl818x_priv(dev), RTL818X_INT_MASK, enable ? 0xffff : 0);
}

int rtl818x_config(wlan_device* dev, int changed) {
	rtl818x_private* priv = rtl818x_priv(dev);
	// An index outside the channel list is ignored and the radio stays where it was.
	if ((changed & WLAN_CFG_CHANNEL) && dev->channel < dev->nr_channels)
		priv->radio->set_channel(dev, &dev->channels[dev->channel]);
	if (changed & WLAN_CFG_ASSOC) {
		for (unsigned int i = 0; i < 6; i++)
			rtl818x_iowrite8(priv, static_cast<uint16_t>(RTL818X_BSSID + i), dev->bssid[i]);
		rtl818x_iowrite8(priv, RTL818X_MSR, (dev->state & WLAN_ASSOCIATED) ? RTL818X_MSR_INFRA : 0);
	}
	if ((changed & WLAN_CFG_PHY_PARAMS) && priv->radio->conf_erp)
		priv->radio->conf_erp(dev);
	// A data rate without a code is an error and leaves both stored codes as they were, though the
	// changes handled above have already been made. An unknown protection rate falls back to code
	// 0, which is 1 Mbit/s.
	if (changed & WLAN_CFG_RATE) {
		int code = dev->rate < dev->nr_rates ? rtl818x_rate_code(dev->rates[dev->rate]) : -1;
		if (code < 0)
			return ERR(EINVAL);
		priv->rate_code = code;
		int rts = dev->rtscts_rate < dev->nr_rates ? rtl818x_rate_code(dev->rates[dev->rtscts_rate]) : -1;
		priv->rtscts_rate_code = rts < 0 ? 0 : rts;
	}
	return 0;
}

constinit const wlan_driver_operations rtl818x_operations = {
	rtl818x_open, rtl818x_close, rtl818x_transmit, rtl818x_poll, rtl818x_irq, rtl818x_config,
};

// Reads what the driver needs from the EEPROM and stops at the first failed read. It needs
// is_rtl8185 set, eeprom_setup done and the EEPROM in program mode, all of which probe arranges
// beforehand.
int read_eeprom(rtl818x_private* priv, wlan_hw_caps* hw) {
	uint16_t word;
	int rc = eeprom_word(priv, 6, &word);
	if (rc != 0)
		return rc;
	uint8_t rf_type = word & 0xff;
	// Cleared first so that an RF type without a table entry is caught below. The walk does not
	// stop at a match, so the last matching entry counts.
	priv->radio = nullptr;
	for_each_table_entry(radio, rtl818x_radios)
		if (radio->rf_type == rf_type)
			priv->radio = radio;
	if (!priv->radio)
		return ERR(ENOSYS, 1);
	if ((rc = eeprom_word(priv, 0x17, &word)) != 0)
		return rc;
	priv->threshold = static_cast<uint8_t>(word >> 8);
	if (!priv->is_rtl8185) {
		uint16_t lo, hi;
		if ((rc = eeprom_word(priv, 0x0d, &lo)) != 0 || (rc = eeprom_word(priv, 0x0e, &hi)) != 0 ||
			(rc = eeprom_word(priv, 0x19, &priv->rfparam)) != 0)
			return rc;
		priv->anaparam = static_cast<uint32_t>(hi) << 16 | lo;
	}
	// Six bytes from word 7, so the address fills words 7 to 9.
	if ((rc = nvs_device_read(&priv->eeprom.nvs, 7, hw->hwaddr, 6)) != 0)
		return rc;
	// Seven words hold fourteen channels, the lower channel in the low byte. The RTL8185 has a
	// second set at 0x20 for OFDM. For i = 3, words 0x1210 and 0x1614 give txpower[6] = 0x1410 and
	// txpower[7] = 0x1612.
	for (unsigned int i = 0; i < RTL818X_NR_CHANNELS / 2; i++) {
		if ((rc = eeprom_word(priv, 0x10 + i, &word)) != 0)
			return rc;
		priv->txpower[2 * i] = word & 0xff;
		priv->txpower[2 * i + 1] = word >> 8;
		if (priv->is_rtl8185) {
			if ((rc = eeprom_word(priv, 0x20 + i, &word)) != 0)
				return rc;
			priv->txpower[2 * i] = static_cast<uint16_t>(priv->txpower[2 * i] | (word & 0xff) << 8);
			priv->txpower[2 * i + 1] = static_cast<uint16_t>(priv->txpower[2 * i + 1] | (word & 0xff00));
		}
	}
	return 0;
}

} // namespace

// Serves both PCI drivers. The capabilities in hw are freed on success as well as on failure, so
// nothing may keep a pointer to them after registration.
int rtl818x_probe(pci_device* pci) {
	auto* hw = static_cast<wlan_hw_caps*>(malloc_zeroed(sizeof(wlan_hw_caps)));
	if (!hw)
		return ERR(ENOMEM);
	pci_enable_device(pci);
	wlan_device* dev = wlan_device_alloc(sizeof(rtl818x_private));
	if (!dev) {
		free(hw);
		return ERR(ENOMEM, 7);
	}
	rtl818x_private* priv = rtl818x_priv(dev);
	dev->netdev->dev = &pci->dev;
	pci_set_drvdata(pci, dev);
	priv->pci = pci;
	priv->dma = &pci->dma;
	// Asks for 32-bit addresses; the rings and buffers are still checked one by one with
	// below_4gib.
	dma_set_address_mask(priv->dma, FOUR_GIB - 1);

	// Declared without values ahead of the first goto, since C++ does not allow a jump past an
	// initialised variable.
	int rc;
	uint32_t version;
	// I/O ports are 16 bits wide, so a larger base would be cut short by the cast below.
	if (!pci->ioaddr || pci->ioaddr > 0xffff) {
		rc = ERR(ENXIO);
		goto err;
	}
	priv->io = static_cast<uint16_t>(pci->ioaddr);
	// The chip type comes from three bits of the transmit configuration register, not from the PCI
	// ID that matched.
	version = rtl818x_ioread32(priv, RTL818X_TX_CONF) & 0x0e000000u;
	if (version == 0x04000000u || version == 0x06000000u) {
		priv->is_rtl8185 = 0;
	} else if (version == 0x08000000u || version == 0x0a000000u) {
		priv->is_rtl8185 = 1;
	} else {
		rc = ERR(ENOSYS);
		goto err;
	}

	hw->bands = 1 << WLAN_BAND_2GHZ;
	// Frames reach the stack with the frame check sequence still at the end, as poll_rx does not
	// trim it.
	hw->flags = WLAN_HW_RX_HAS_FCS;
	hw->signal_type = WLAN_SIGNAL_ARBITRARY;
	hw->signal_max = 65;
	hw->channel_change_time = 1000;
	hw->modes = priv->is_rtl8185 ? (WLAN_MODE_B | WLAN_MODE_G) : WLAN_MODE_B;
	hw->nr_rates[WLAN_BAND_2GHZ] = priv->is_rtl8185 ? static_cast<int>(RTL818X_NR_RATES) : 4;
	for (int i = 0; i < hw->nr_rates[WLAN_BAND_2GHZ]; i++)
		hw->rates[WLAN_BAND_2GHZ][i] = rtl818x_rates[i];

	eeprom_setup(priv);
	// Program mode gives the EEPROM lines to the bit-bash code; reads through priv->eeprom depend
	// on it.
	rtl818x_iowrite8(priv, RTL818X_EEPROM_CMD, RTL818X_EEPROM_PROGRAM);
	(void)rtl818x_ioread8(priv, RTL818X_EEPROM_CMD);
	timer_delay_us(10);
	rc = read_eeprom(priv, hw);
	// Before the result is looked at, so that a failed read also leaves the chip in normal mode.
	rtl818x_iowrite8(priv, RTL818X_EEPROM_CMD, RTL818X_EEPROM_NORMAL);
	if (rc != 0)
		goto err;
	if (priv->radio->rf_type == 9)
		printf("rtl818x: rtl8225 receive gain and baseband tables incomplete; reception may be poor\n");

	rc = wlan_device_register(dev, &rtl818x_operations, hw);
	if (rc != 0)
		goto err;
	free(hw);
	return 0;

// Reached only once both dev and hw exist, so both are released without a test.
err:
	pci_set_drvdata(pci, nullptr);
	wlan_device_free(dev);
	free(hw);
	return rc;
}

// Does nothing when probe failed, since its error path clears the driver data.
void rtl818x_remove(pci_device* pci) {
	auto* dev = static_cast<wlan_device*>(pci_get_drvdata(pci));
	if (!dev)
		return;
	// Rings a stuck chip may still write are kept for good.
	rtl818x_private* priv = rtl818x_priv(dev);
	if (priv->stuck && confirm_stopped(priv))
		free_rings(priv);
	// The device is unregistered before its memory goes, because priv is part of that allocation.
	wlan_device_unregister(dev);
	wlan_device_free(dev);
	pci_set_drvdata(pci, nullptr);
}

namespace {

constinit const pci_device_id rtl8180_ids[] = {
	PCI_ROM(0x10ec, 0x8180, "rtl8180", "Realtek 8180", 0),
	PCI_ROM(0x1799, 0x6001, "f5d6001", "Belkin F5D6001", 0),
	PCI_ROM(0x1799, 0x6020, "f5d6020", "Belkin F5D6020", 0),
	PCI_ROM(0x1186, 0x3300, "dwl510", "D-Link DWL-510", 0),
};

constinit const pci_device_id rtl8185_ids[] = {
	PCI_ROM(0x10ec, 0x8185, "rtl8185", "Realtek 8185", 0),
	PCI_ROM(0x1799, 0x700f, "f5d7000", "Belkin F5D7000", 0),
	PCI_ROM(0x1799, 0x701f, "f5d7010", "Belkin F5D7010", 0),
};

} // namespace

// Two drivers with separate ID tables but the same probe and remove; probe finds out which chip is
// really there.
TABLE_ENTRY(pci_drivers, PCI_DRIVER_KEY_NORMAL) pci_driver rtl8180_driver = {
	rtl8180_ids, sizeof(rtl8180_ids) / sizeof(rtl8180_ids[0]), 0, 0, rtl818x_probe, rtl818x_remove,
};

TABLE_ENTRY(pci_drivers, PCI_DRIVER_KEY_NORMAL) pci_driver rtl8185_driver = {
	rtl8185_ids, sizeof(rtl8185_ids) / sizeof(rtl8185_ids[0]), 0, 0, rtl818x_probe, rtl818x_remove,
};

} // namespace nimb
