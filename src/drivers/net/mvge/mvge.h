// Marvell PCI gigabit adapters with descriptor rings, one or two ports on
// one board: family A (chip id 0x0A), whose MAC drives an internal fibre
// PHY or an external copper PHY, and family B (chip ids 0xB0 to 0xB2),
// whose MAC drives its own PHY.  mvge.cpp holds the board, the rings and
// the data path; mvge_mac.cpp the MAC and PHY control of both families.
// Each port is a network device of its own; the adapter record is the PCI
// function's driver data.
#pragma once

#include "core/dma.h"

namespace nimb {

struct io_buffer;
struct net_device;
struct pci_device;

inline constexpr unsigned int MVGE_RING = 8;
inline constexpr size_t MVGE_RX_BUFFER = 1536;
inline constexpr size_t MVGE_REGS = 16 * 1024;
inline constexpr size_t MVGE_DESC_BYTES = 512;
inline constexpr unsigned int MVGE_MAX_PORTS = 2;

enum : uint8_t {
	MVGE_CHIP_A = 0x0a,
	MVGE_CHIP_B0 = 0xb0,
	MVGE_CHIP_B1 = 0xb1,
	MVGE_CHIP_B2 = 0xb2,
};

// Adapter registers (offsets from the register base).
enum : uint32_t {
	MVGE_CONTROL = 0x004,	// 8/16
	MVGE_LED = 0x006,	// 16
	MVGE_POWER = 0x007,	// 8
	MVGE_IRQ_SOURCE = 0x008,
	MVGE_IRQ_MASK = 0x00c,
	MVGE_HW_ERROR = 0x010,
	MVGE_HW_ERROR_MASK = 0x014,
	MVGE_SPECIAL_IRQ = 0x018,
	MVGE_MAC_ADDRESS = 0x100,	// + 8 * port
	MVGE_PMD_TYPE = 0x119,
	MVGE_MAC_CONFIG = 0x11a,
	MVGE_CHIP_ID = 0x11b,
	MVGE_RAM_SIZE = 0x11c,
	MVGE_PHY_TYPE = 0x11d,
	MVGE_REG_120 = 0x120,
	MVGE_REG_123 = 0x123,
	MVGE_TIMER_CONTROL = 0x138,
	MVGE_MOD_INIT = 0x140,
	MVGE_MOD_CONTROL = 0x148,
	MVGE_MOD_MASK = 0x14c,
	MVGE_TEST_1 = 0x158,
	MVGE_TEST_2 = 0x159,
	MVGE_GPIO = 0x15c,
	MVGE_BLINK_COUNT = 0x170,
	MVGE_BLINK_CONTROL = 0x178,
	MVGE_RAM_TIMEOUTS = 0x190,	// twelve bytes
	MVGE_RAM_CONTROL = 0x1a0,
	MVGE_MAC_ARB_TIMEOUTS = 0x1b0,
	MVGE_MAC_ARB_CONTROL = 0x1b8,
	MVGE_MAC_ARB_RECOVERY = 0x1c0,
	MVGE_PKT_ARB_TIMEOUTS = 0x1d0,	// four words, 4 apart
	MVGE_PKT_ARB_CONTROL = 0x1f0,
	// Per port, + 0x80 * port.
	MVGE_TX_ARB_INTERVAL = 0x200,
	MVGE_TX_ARB_LIMIT = 0x208,
	MVGE_TX_ARB_CONTROL = 0x210,
	MVGE_RX_MFIFO_CONTROL = 0xc18,	// 16
	MVGE_RX_MFIFO_COMMAND = 0xc1c,	// 8
	MVGE_RX_LED_VALUE = 0xc24,
	MVGE_RX_LED_CONTROL = 0xc28,
	MVGE_LINK_LED = 0xc3c,
	MVGE_RX_GFIFO_CONTROL = 0xc48,
	MVGE_RX_GFIFO_FLUSH_MASK = 0xc4c,
	MVGE_RX_GFIFO_FLUSH_THRESHOLD = 0xc50,
	MVGE_TX_MFIFO_CONTROL = 0xd18,	// 16
	MVGE_TX_MFIFO_COMMAND = 0xd1c,	// 8
	MVGE_TX_LED_VALUE = 0xd24,
	MVGE_TX_LED_CONTROL = 0xd28,
	MVGE_TX_GFIFO_CONTROL = 0xd48,
	MVGE_MAC_CONTROL = 0xf00,
	MVGE_PHY_CONTROL = 0xf04,
	MVGE_MAC_IRQ_SOURCE = 0xf08,
	MVGE_MAC_IRQ_MASK = 0xf0c,
	MVGE_MAC_LINK_CONTROL = 0xf10,
	// The MAC register windows: family A 0x2000 + 0x1000 * port + 2r,
	// family B 0x2800 + 0x1000 * port + r.
	MVGE_XM_BASE = 0x2000,
	MVGE_GM_BASE = 0x2800,
	MVGE_PORT_MAC_STRIDE = 0x1000,
};

// Queues: q is the queue's base; its registers are at q + these.
enum : uint32_t {
	MVGE_RXQ_0 = 0x000,
	MVGE_RXQ_1 = 0x080,
	MVGE_TXQ_0 = 0x280,
	MVGE_TXQ_1 = 0x380,
	MVGE_Q_DESC_LOW = 0x420,
	MVGE_Q_DESC_HIGH = 0x424,
	MVGE_Q_CSR = 0x434,
	MVGE_Q_WATERMARK = 0x438,
	MVGE_RB_START = 0x800,
	MVGE_RB_END = 0x804,
	MVGE_RB_WRITE = 0x808,
	MVGE_RB_READ = 0x80c,
	MVGE_RB_UPPER = 0x810,
	MVGE_RB_LOWER = 0x814,
	MVGE_RB_CONTROL = 0x828,
};

enum : uint32_t {
	MVGE_Q_CLEAR_RESET = 0x2aaa00,
	MVGE_Q_SET_RESET = 0x155500,
	MVGE_Q_START = 0x10,
	MVGE_Q_CLEAR_IRQ = 0x02,
	MVGE_Q_STOP = 0x20,
	MVGE_OWN = 0x80000000u,
	MVGE_RX_FILLED = 0xc8560600u,
	MVGE_RX_EMPTY = 0xc8560000u,
	MVGE_TX_CONTROL = 0xe9550000u,
	MVGE_PHY_EVENT = 0x00800000u,
};

// Advertised modes.
enum : uint32_t {
	MVGE_AD_10_HALF = 0x01,
	MVGE_AD_10_FULL = 0x02,
	MVGE_AD_100_HALF = 0x04,
	MVGE_AD_100_FULL = 0x08,
	MVGE_AD_1000_HALF = 0x10,
	MVGE_AD_1000_FULL = 0x20,
	MVGE_AD_AUTONEG = 0x40,
	MVGE_AD_TP = 0x80,
	MVGE_AD_FIBRE = 0x400,
};

// Flow-control modes and negotiated status.
enum : uint32_t {
	MVGE_FLOW_NONE = 1,
	MVGE_FLOW_SEND = 2,	// mode: send pause only; status: the partner sends
	MVGE_FLOW_SYMMETRIC = 3,	// mode: symmetric; status: we send
	MVGE_FLOW_ANY = 4,	// mode: symmetric or receive; status: symmetric
};

inline constexpr uint8_t MVGE_DUPLEX_UNKNOWN = 0xff;
inline constexpr uint16_t MVGE_SPEED_UNKNOWN = 0xffff;

struct mvge_desc {
	uint32_t control;
	uint32_t next;
	uint32_t address_low;
	uint32_t address_high;
	uint32_t status;
	uint32_t timestamp;
	uint16_t sum1, sum2, sum1_start, sum2_start;
};
static_assert(sizeof(mvge_desc) == 32);

struct mvge_element {
	mvge_element* next;
	mvge_desc* desc;
	io_buffer* iobuf;
};

struct mvge_ring {
	mvge_element* to_clean;
	mvge_element* to_use;
	mvge_element* start;
};

struct mvge_port;

struct mvge_adapter {
	volatile uint8_t* regs;
	pci_device* pci;
	uint32_t irq_mask;
	net_device* netdev[MVGE_MAX_PORTS];
	uint8_t chip_id;
	uint8_t chip_rev;
	uint8_t copper;
	uint8_t ports;
	uint8_t phy_type;
	uint32_t ram_size;
	uint32_t ram_offset;
	uint16_t phy_addr;
};

struct mvge_port {
	mvge_adapter* adapter;
	net_device* netdev;
	uint32_t port;
	mvge_ring tx_ring;
	mvge_ring rx_ring;
	uint32_t flow_mode;
	uint32_t flow_status;
	uint8_t autoneg;
	uint8_t duplex;
	uint16_t speed;
	uint32_t advertising;
	mvge_desc* desc;
	uint32_t desc_bus;
	uint32_t link_timer;
	// The descriptor block as the DMA device mapped it.
	dma_mapping desc_map;
	// Close never saw both queues in reset: the descriptors and receive
	// buffers stay until a later look finds them stopped.
	bool stuck;
	// Received frames whose length the chip wrote below an Ethernet
	// header or past the buffer, dropped.
	uint32_t rx_bad_length;
};

inline bool mvge_family_a(const mvge_adapter* a) { return a->chip_id == MVGE_CHIP_A; }

// Register access of the adapter (offsets from the base) and of a port's
// block (offset + 0x80 * port).
uint8_t mvge_read8(const mvge_adapter* a, uint32_t offset);
uint16_t mvge_read16(const mvge_adapter* a, uint32_t offset);
uint32_t mvge_read32(const mvge_adapter* a, uint32_t offset);
void mvge_write8(mvge_adapter* a, uint32_t offset, uint8_t value);
void mvge_write16(mvge_adapter* a, uint32_t offset, uint16_t value);
void mvge_write32(mvge_adapter* a, uint32_t offset, uint32_t value);
inline uint32_t mvge_port_reg(uint32_t offset, uint32_t port) { return offset + 0x80 * port; }

// MAC and PHY control (mvge_mac.cpp).
int mvge_phy_write(mvge_adapter* a, uint32_t port, uint32_t reg, uint16_t value);
uint16_t mvge_phy_read(mvge_adapter* a, uint32_t port, uint32_t reg);
void mvge_port_reset(mvge_adapter* a, uint32_t port);
void mvge_mac_init(mvge_port* p);
void mvge_mac_stop(mvge_port* p);
void mvge_fifo_reset(mvge_port* p);
void mvge_led_on(mvge_port* p);
void mvge_led_off(mvge_port* p);
// Every port's PHY events, then the polled port's link timer.
void mvge_phy_events(mvge_port* polled);

int mvge_probe(pci_device* pci);
void mvge_remove(pci_device* pci);

} // namespace nimb
