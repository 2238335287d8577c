// Broadcom bnxt adapters (physical and virtual functions).  The adapter is
// run by its firmware: requests are written into a window of BAR 0 and
// answered into a response buffer in host memory.  Probe, open, close and
// remove are each a list of firmware steps (bnxt.cpp); the rings, their
// doorbells, transmit and poll are in bnxt_ring.cpp.  Every address given
// to the adapter is a host address (heap blocks and io_buffers; nothing is
// mapped).
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace nimb {

struct io_buffer;
struct net_device;
struct pci_device;

inline constexpr size_t BNXT_BUFFER = 1024;
inline constexpr size_t BNXT_BUFFER_ALIGN = 256;
inline constexpr size_t BNXT_RING_ALIGN = 4096;
inline constexpr uint32_t BNXT_REQUEST_WINDOW = 0x100;
inline constexpr uint32_t BNXT_CHANNEL_DOORBELL = 0x100;
inline constexpr uint16_t BNXT_SHORT_SIGNATURE = 0x4321;
inline constexpr uint16_t BNXT_NO_RESPONSE = 0xffff;
inline constexpr uint16_t BNXT_NEWER_CHIP = 0x1750;
inline constexpr uint64_t BNXT_VF = 0x40;

inline constexpr unsigned int BNXT_TX_ENTRIES = 16;
inline constexpr unsigned int BNXT_RX_ENTRIES = 16;
inline constexpr unsigned int BNXT_RX_BUFFERS = 8;
inline constexpr unsigned int BNXT_CQ_ENTRIES = 64;
inline constexpr unsigned int BNXT_NQ_ENTRIES = 64;
inline constexpr size_t BNXT_RING_BYTES = 256;
inline constexpr size_t BNXT_CQ_BYTES = 1024;
inline constexpr size_t BNXT_RX_BUFFER = 1602;
// What the receive descriptor offers the adapter for one frame.
inline constexpr size_t BNXT_RX_POSTED = 1536;
inline constexpr uint16_t BNXT_MTU = 1536;

// Firmware request types.
enum : uint16_t {
	BNXT_VERSION = 0x0000,
	BNXT_FUNCTION_RESET = 0x0011,
	BNXT_FUNCTION_CAPS = 0x0015,
	BNXT_CONFIG_QUERY = 0x0016,
	BNXT_FUNCTION_CONFIG = 0x0017,
	BNXT_DRIVER_UNREGISTER = 0x001a,
	BNXT_DRIVER_REGISTER = 0x001d,
	BNXT_VF_EVENT_RING = 0x000f,
	BNXT_PHY_CONFIG = 0x0020,
	BNXT_PORT_MAC_CONFIG = 0x0021,
	BNXT_PHY_QUERY = 0x0027,
	BNXT_QUEUE_CONFIG = 0x0030,
	BNXT_VNIC_ALLOC = 0x0040,
	BNXT_VNIC_FREE = 0x0041,
	BNXT_VNIC_CONFIGURE = 0x0042,
	BNXT_RING_ALLOC = 0x0050,
	BNXT_RING_FREE = 0x0051,
	BNXT_GROUP_ALLOC = 0x0060,
	BNXT_GROUP_FREE = 0x0061,
	BNXT_L2_FILTER_ALLOC = 0x0090,
	BNXT_L2_FILTER_FREE = 0x0091,
	BNXT_RECEIVE_MASK = 0x0093,
	BNXT_STATS_ALLOC = 0x00b0,
	BNXT_STATS_FREE = 0x00b1,
	BNXT_RESOURCE_CAPS = 0x0190,
	BNXT_NEWER_0193 = 0x0193,
	BNXT_NEWER_0194 = 0x0194,
	BNXT_NVM_VARIABLE = 0xfff1,
};

// Ring types of the ring allocate and free requests.
enum : uint8_t {
	BNXT_RING_CQ = 0,
	BNXT_RING_TX = 1,
	BNXT_RING_RX = 2,
	BNXT_RING_NQ = 5,
};

// State flags: the firmware objects the driver holds.
enum : uint32_t {
	BNXT_REGISTERED = 0x001,
	BNXT_STATS = 0x002,
	BNXT_CQ = 0x004,
	BNXT_TX_RING = 0x008,
	BNXT_RX_RING = 0x010,
	BNXT_GROUP = 0x020,
	BNXT_VNIC = 0x040,
	BNXT_RX_POSTED_FLAG = 0x080,
	BNXT_L2_FILTER = 0x100,
	BNXT_NQ = 0x200,
	// Rings the adapter may still write into.
	BNXT_RINGS = BNXT_CQ | BNXT_TX_RING | BNXT_RX_RING | BNXT_NQ,
};

// Capability flags.
enum : uint32_t {
	BNXT_RESOURCES_KNOWN = 0x04,
	BNXT_LINK_ELSEWHERE_A = 0x08,
	BNXT_LINK_ELSEWHERE_B = 0x10,
};

inline constexpr uint16_t BNXT_LINK_UP = 4;
inline constexpr uint16_t BNXT_LINK_DOWN = 5;

// PHY query items.
enum : uint8_t {
	BNXT_PHY_STATUS = 1,
	BNXT_PHY_SPEED = 2,
	BNXT_PHY_MEDIA = 4,
	BNXT_PHY_SPEEDS = 8,
};

// Completion entry types.
enum : uint8_t {
	BNXT_CMPL_TX = 0x00,
	BNXT_CMPL_RX = 0x11,
	BNXT_CMPL_SKIP = 0x1a,
	BNXT_CMPL_EVENT = 0x2e,
	BNXT_CMPL_NOTICE = 0x30,
};

struct bnxt_adapter {
	net_device* netdev;
	pci_device* pci;
	uint8_t* request;
	uint8_t* response;
	uint8_t* data;
	uint64_t request_address, response_address, data_address;
	bool newer;
	uint16_t last_error;
	uint16_t sequence;
	uint32_t state;
	uint32_t caps;
	bool vf;
	volatile uint8_t* bar0;
	volatile uint8_t* bar2;
	volatile uint8_t* bar4;
	size_t bar0_length, bar2_length, bar4_length;
	uint16_t subsystem_vendor, subsystem_device;
	uint16_t chip;
	uint32_t timeout_ms;
	uint16_t max_request;
	uint8_t mac[6];
	uint16_t fid;
	uint8_t port;
	uint8_t nvm_index;
	uint16_t ring_group, cq_id, tx_id, rx_id, vnic_id, stat_ctx, nq_id;
	uint8_t queue_id;
	uint16_t link_status, link_speed, supported_speeds;
	uint8_t media;
	uint32_t link_wait_ms;
	uint64_t l2_filter;
	uint16_t vlan, last_tx_tag;
	uint32_t nvm_link, medium;
	uint16_t resources[19];
	uint16_t counts[5];
	uint16_t mtu;
	// The failing step's error, for the probe or open that ran the list.
	int step_rc;
	// Length of the last valid response.
	uint16_t response_length;

	// Transmit ring.
	uint8_t* tx_ring;
	io_buffer* tx_buf[BNXT_TX_ENTRIES];
	uint16_t tx_producer, tx_consumer;
	uint16_t tx_entries;
	uint32_t tx_count;
	// Receive ring.
	uint8_t* rx_ring;
	io_buffer* rx_buf[BNXT_RX_BUFFERS];
	uint16_t rx_posted, rx_buffers, rx_entries, rx_producer;
	uint32_t rx_good, rx_error_drops, rx_loopback_drops, rx_vlan_drops;
	// Completion ring.
	uint8_t* cq;
	uint16_t cq_consumer, cq_entries;
	uint8_t cq_valid;
	// Notification queue (newer chips).
	uint8_t* nq;
	uint16_t nq_consumer, nq_entries;
	uint8_t nq_valid;

	// What the adapter wrote back and was refused: received lengths that
	// hold no header or pass the posted buffer, receive completions for an
	// empty buffer slot, transmit completions naming no frame in flight.
	uint32_t rx_bad_length, rx_stray, tx_stray;
	// Ring memory and receive buffers the firmware never confirmed freed,
	// kept for good.
	uint32_t kept;
};

using bnxt_step = int (*)(bnxt_adapter*);

void bnxt_request_prepare(bnxt_adapter* a, uint8_t* request, uint16_t type, size_t length);
uint16_t bnxt_request_send(bnxt_adapter* a, uint32_t timeout_ms, size_t length);
uint16_t bnxt_nvm_variable_get(bnxt_adapter* a, uint16_t bits, uint16_t option, uint16_t index);
int bnxt_step_run(const bnxt_step* list, bnxt_adapter* a);

// The rings (bnxt_ring.cpp).
int bnxt_alloc_mem(bnxt_adapter* a);
void bnxt_free_mem(bnxt_adapter* a);
void bnxt_ring_reset(bnxt_adapter* a);
void bnxt_set_defaults(bnxt_adapter* a);
int bnxt_rx_post(bnxt_adapter* a);
int bnxt_rx_free(bnxt_adapter* a);
int bnxt_transmit(net_device* netdev, io_buffer* iobuf);
void bnxt_poll(net_device* netdev);
// Firmware requests that allocate the rings.
int bnxt_ring_alloc_nq(bnxt_adapter* a);
int bnxt_ring_alloc_cq(bnxt_adapter* a);
int bnxt_ring_alloc_tx(bnxt_adapter* a);
int bnxt_ring_alloc_rx(bnxt_adapter* a);
void bnxt_link_report(bnxt_adapter* a);

int bnxt_probe(pci_device* pci);
void bnxt_remove(pci_device* pci);

} // namespace nimb
