// Marvell gigabit and fast Ethernet adapters with one or two ports that
// exchange frames through lists of 8-byte elements: per port a transmit
// and a receive list, and per adapter one status list on which the chip
// reports received frames and transmit progress of both ports.  Each port
// is its own network device; the poll of either serves the whole adapter.
//
// mvsl.cpp holds the adapter, the lists and the data path; mvsl_phy.cpp
// the MAC and PHY control (PHY access through the port's MAC, the port
// reset, the MAC initialisation, the PHY set-up and the link handling).
#pragma once

#include "core/dma.h"

namespace nimb {

struct io_buffer;
struct net_device;
struct pci_device;

inline constexpr unsigned int MVSL_PORTS = 2;
inline constexpr unsigned int MVSL_LIST = 128;
inline constexpr unsigned int MVSL_RX_BUFFERS = 19;
inline constexpr unsigned int MVSL_STATUS = 512;
inline constexpr uint16_t MVSL_RX_SIZE = 1520;
inline constexpr size_t MVSL_REGS = 16384;

// Adapter flags: the chip table's properties, fibre and on-board RAM.
enum : uint64_t {
	MVSL_GIGABIT = 0x01,
	MVSL_PHY_TYPE2 = 0x02,	// clear: PHY type 1
	MVSL_CSUM_START = 0x04,
	MVSL_POWER_SETUP = 0x08,
	MVSL_FIBRE = 0x10,
	MVSL_RAM_BUFFER = 0x20,
};

// Registers used by both halves of the driver.
enum : uint32_t {
	MVSL_TEST_CONTROL = 0x158,
	MVSL_CONFIG_PHY_POWER = 0x1c40,
	MVSL_MAC_WINDOW = 0x2800,	// MAC register r of port p: + 0x1000 p + r (16-bit)
	MVSL_PORT_STRIDE = 0x80,	// per-port registers: + 0x80 p
	MVSL_RX_MAC_FIFO = 0xc48,
	MVSL_TX_MAC_FIFO = 0xd48,
	MVSL_MAC_CONTROL = 0xf00,
	MVSL_PHY_CONTROL = 0xf04,
	MVSL_MAC_IRQ_SOURCE = 0xf08,
	MVSL_MAC_IRQ_MASK = 0xf0c,
	MVSL_LINK_LED = 0xc3c,
};

enum : uint8_t {
	MVSL_OWN = 0x80,
	MVSL_OP_PACKET = 0xc1,
	MVSL_OP_HIGH_ADDRESS = 0xa1,
	MVSL_OP_CSUM_START = 0x92,
	MVSL_ST_RX = 0x60,
	MVSL_ST_TX_INDEX = 0x68,
	MVSL_END_OF_FRAME = 0x80,
};

struct mvsl_element {
	uint32_t address;
	uint16_t length;
	uint8_t control;
	uint8_t opcode;
};
static_assert(sizeof(mvsl_element) == 8);

struct mvsl_rx_info {
	io_buffer* iobuf;
	uint32_t address;
};

struct mvsl_adapter;

struct mvsl_port {
	mvsl_adapter* adapter;
	net_device* netdev;
	uint32_t port;
	io_buffer** tx_info;
	mvsl_element* tx;
	dma_mapping tx_map;
	uint16_t tx_consumer;
	uint16_t tx_producer;
	mvsl_rx_info* rx_info;
	mvsl_element* rx;
	dma_mapping rx_map;
	uint16_t rx_next;
	uint16_t rx_put;
	uint16_t rx_size;
	uint32_t rx_bus;
	uint32_t tx_bus;
	uint16_t advertised;
	uint16_t speed;
	uint8_t autoneg;
	uint8_t duplex;
	uint32_t flow_mode;
	uint32_t flow_status;
	// Receive buffers the chip was given and has not reported yet: a
	// receive status beyond them names no buffer of the chip's.
	uint32_t rx_held;
	// The receive side did not confirm its stop at close: the lists and
	// receive buffers stay until a later stop is confirmed.
	bool stuck;
	// Received lengths the buffer cannot have held, dropped.
	uint32_t rx_bad_length;
};

struct mvsl_adapter {
	volatile uint8_t* regs;
	pci_device* pci;
	net_device* netdev[MVSL_PORTS];
	uint64_t flags;
	uint8_t chip_id;
	uint8_t chip_rev;
	uint8_t pmd;
	uint8_t ports;
	mvsl_element* status;
	dma_mapping status_map;
	uint32_t status_index;
	uint32_t status_bus;
	dma_device* dma;
	// Status elements naming a port without lists or a receive buffer the
	// chip does not hold, and transmit indices outside what was handed
	// over: skipped.
	uint32_t status_stray;
	uint32_t tx_bad_index;
};

// The MAC and PHY layer (mvsl_phy.cpp).
int mvsl_phy_write(mvsl_adapter* adapter, unsigned int port, unsigned int reg, uint16_t value);
uint16_t mvsl_phy_read(mvsl_adapter* adapter, unsigned int port, unsigned int reg);
void mvsl_port_reset(mvsl_adapter* adapter, unsigned int port);
int mvsl_mac_init(mvsl_adapter* adapter, unsigned int port);
void mvsl_phy_setup(mvsl_adapter* adapter, unsigned int port);
void mvsl_link_up(mvsl_port* port);
void mvsl_link_down(mvsl_port* port);
void mvsl_phy_events(mvsl_adapter* adapter, unsigned int port);
uint16_t mvsl_mac_read(mvsl_adapter* adapter, unsigned int port, uint32_t reg);
void mvsl_mac_write(mvsl_adapter* adapter, unsigned int port, uint32_t reg, uint16_t value);
mvsl_port* mvsl_port_of(mvsl_adapter* adapter, unsigned int port);

int mvsl_probe(pci_device* pci);
void mvsl_remove(pci_device* pci);

} // namespace nimb
