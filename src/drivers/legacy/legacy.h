// The wrapper that turns one poll-style legacy adapter driver into an
// Ethernet network device.  Only one legacy adapter is driven at a time:
// its state is the single static record below.
#pragma once

#include "core/compiler.h"

namespace nimb {

struct device;
struct net_device;
struct legacy_nic;

// The receive buffer every poll gets: a driver never copies more.
inline constexpr size_t LEGACY_PACKET_MAX = 1514;

enum legacy_irq_action : int {
	LEGACY_IRQ_DISABLE = 0,
	LEGACY_IRQ_ENABLE = 1,
	LEGACY_IRQ_FORCE = 2,
};

struct legacy_nic_operations {
	int (*connect)(legacy_nic* nic);
	// Non-zero when a frame is waiting; with retrieve set the driver
	// copies it to packet (at most LEGACY_PACKET_MAX bytes), sets
	// packet_len and consumes it.
	int (*poll)(legacy_nic* nic, int retrieve);
	// type in host order; data is the payload after the Ethernet header.
	void (*transmit)(legacy_nic* nic, const uint8_t* destination, uint16_t type, uint32_t size, const uint8_t* data);
	void (*irq)(legacy_nic* nic, legacy_irq_action action);
};

struct legacy_nic {
	const legacy_nic_operations* ops;
	uint8_t* hw_addr;
	uint8_t* packet;
	uint32_t packet_len;
	uint32_t io_base;
	uint8_t irq;
	void* driver_priv;
	// Zeroed before every transmit; a driver that could not send the frame
	// sets the error it completes with (0: sent).
	int tx_rc;
};

int legacy_nic_connect_stub(legacy_nic* nic);

// The Ethernet header a driver's transmit builds: destination, source and
// the type in network order.
void legacy_eth_header(uint8_t header[14], const uint8_t* destination, const uint8_t* source, uint16_t type);
// length bytes to a 16-bit data port as little-endian words; an odd last
// byte goes out as the low byte of a word whose high byte is odd_high.
void legacy_write_words(uint16_t port, const uint8_t* data, uint32_t length, uint8_t odd_high = 0);
// length bytes from a 16-bit data port; of an odd length's last word only
// the low byte is kept.
void legacy_read_words(uint16_t port, uint8_t* data, uint32_t length);
void legacy_nic_irq_stub(legacy_nic* nic, legacy_irq_action action);

using legacy_set_drvdata_fn = void (*)(void* hwdev, void* netdev);
using legacy_get_drvdata_fn = void* (*)(void* hwdev);
using legacy_probe_fn = int (*)(legacy_nic* nic, void* hwdev);
using legacy_disable_fn = void (*)(legacy_nic* nic, void* hwdev);

int legacy_nic_attach(void* hwdev, legacy_set_drvdata_fn set_drvdata, device* dev, legacy_probe_fn probe,
	legacy_disable_fn disable);
void legacy_nic_detach(void* hwdev, legacy_get_drvdata_fn get_drvdata, legacy_disable_fn disable);

} // namespace nimb
