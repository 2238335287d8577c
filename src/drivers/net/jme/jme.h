// The jme and jmfe PCI Express controllers: two rings of sixteen 16-byte
// descriptors, the PHY behind the MII management register, and a MAC that
// is programmed only when a link-change event reports the link up.
#pragma once

#include "core/dma.h"

namespace nimb {

struct io_buffer;
struct net_device;
struct pci_device;

inline constexpr unsigned int JME_RING = 16;
inline constexpr size_t JME_RX_BUFFER = 1526;
inline constexpr size_t JME_REGS = 4096;
inline constexpr uint32_t JME_EVENTS = 0x20001101;

struct jme_desc {
	uint32_t w[4];
};
static_assert(sizeof(jme_desc) == 16);

struct jme_shared {
	jme_desc rx[JME_RING];
	jme_desc tx[JME_RING];
};

struct jme_private {
	volatile uint8_t* regs;
	uint32_t phy;
	net_device* netdev;
	pci_device* pci;
	uint32_t revision;
	uint32_t global_control;
	uint32_t tx_control;
	uint32_t rx_control;
	uint32_t rx_mac_control;
	uint32_t link_status;
	io_buffer* rx_buf[JME_RING];
	uint32_t rx_index;
	uint32_t rx_refill;
	io_buffer* tx_buf[JME_RING];
	uint32_t tx_next_to_clean;
	uint32_t tx_next_to_use;
	uint32_t tx_free;
	dma_device* dma;
	jme_shared* shared;
	dma_mapping shared_map;
	// The units did not stop at close: the rings and receive buffers stay
	// until a later stop is confirmed.
	bool stuck;
	// Received frames refused for their length, drops of the chip's
	// descriptor count beyond the ring.
	uint32_t rx_bad_length;
	uint32_t rx_bad_count;
};

int jme_probe(pci_device* pci);
void jme_remove(pci_device* pci);
// 1 when the link is up and the same as last acted on, else 0; with
// `test_only` nothing is changed.
int jme_check_link(net_device* netdev, bool test_only);

} // namespace nimb
