// The Ethernet MAC of the nForce and MCP chipsets: one memory window, the
// PHY behind the MAC's own MDIO registers, two small rings of 8-byte
// descriptors in one block, and on later chips a management unit that may
// share the MAC with the host.  The id table's driver data selects the
// window length, power control, the management unit, the station-address
// byte order, a half-duplex timing variant, the transmit pause version and
// one PHY fix.
#pragma once

#include "core/dma.h"

namespace nimb {

struct io_buffer;
struct net_device;
struct pci_device;

inline constexpr unsigned int NFORCE_RX_RING = 16;
inline constexpr unsigned int NFORCE_TX_RING = 32;
inline constexpr size_t NFORCE_RX_BUFFER = 1578;
inline constexpr size_t NFORCE_RING_BLOCK = 384;
inline constexpr uint32_t NFORCE_OWN = 0x80000000;
inline constexpr uint32_t NFORCE_RX_POSTED = NFORCE_OWN | NFORCE_RX_BUFFER;
inline constexpr uint32_t NFORCE_RX_FAILED = 0x40010000;

// Driver-data bits.
enum : uint64_t {
	NFORCE_DD_LARGE_WINDOW = 0xfa0,
	NFORCE_DD_POWER = 0x100,
	NFORCE_DD_MGMT = 0x2000,
	NFORCE_DD_MAC_ORDER = 0x4000,
	NFORCE_DD_HALF_TIMING = 0x8000,
	NFORCE_DD_PAUSE_V1 = 0x10000,
	NFORCE_DD_PAUSE_V2 = 0x20000,
	NFORCE_DD_PAUSE_V3 = 0x40000,
	NFORCE_DD_PHY_FIX = 0x400000,
	NFORCE_DD_POWER_BIT0 = 0x800000,
};

// Link speed words.
inline constexpr uint32_t NFORCE_SPEED_10 = 0x103e8;
inline constexpr uint32_t NFORCE_SPEED_100 = 0x10064;
inline constexpr uint32_t NFORCE_SPEED_1000 = 0x10032;

struct nforce_desc {
	uint32_t address;
	uint32_t flags;
};
static_assert(sizeof(nforce_desc) == 8);

struct nforce_private {
	pci_device* pci;
	net_device* netdev;
	volatile uint8_t* regs;
	uint32_t link_speed;
	uint32_t duplex;
	uint32_t phy_address;
	uint32_t phy_oui;
	uint32_t phy_revision;
	uint32_t phy_model;
	uint16_t gigabit;
	uint32_t mac_in_use;
	uint32_t mgmt_version;
	uint32_t mgmt_sema;
	// The RX ring is the start of the block, the TX ring at offset 128.
	nforce_desc* ring;
	io_buffer* rx_buf[NFORCE_RX_RING];
	uint32_t rx_consumer;
	nforce_desc* tx_ring;
	io_buffer* tx_buf[NFORCE_TX_RING];
	uint32_t tx_fill;
	uint32_t tx_producer;
	uint32_t tx_consumer;
	uint32_t pause_flags;
	uint64_t driver_data;
	uint32_t window;
	dma_device* dma;
	dma_mapping ring_map;
	// A unit did not confirm its stop at close: the ring block and the
	// receive buffers stay until a later stop is confirmed.
	bool stuck;
	// Received lengths the buffer cannot have held, dropped.
	uint32_t rx_bad_length;
};

int nforce_probe(pci_device* pci);
void nforce_remove(pci_device* pci);
// 1 link up, 0 down; programs the MAC when speed or duplex changed.
int nforce_update_link(nforce_private* p);

} // namespace nimb
