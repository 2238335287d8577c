// The NODNIC port layer: each port's area of the command space as a table
// of named fields, the per-port record, and the event queue, completion
// queue and queue pair the adapter is pointed at in host memory, with
// their doorbells and the MAC filter table.  Statuses are the utility
// layer's (mlx_utils.h).
#pragma once

#include "drivers/infiniband/nodnic/nodnic_device.h"

namespace nimb {

// Fields of the port area, by number.
enum nodnic_port_field : uint32_t {
	NODNIC_PORT_LINK_TYPE = 0,
	NODNIC_PORT_MAC_LOW = 1,
	NODNIC_PORT_MAC_HIGH = 2,
	NODNIC_PORT_LOG_CQ_SIZE = 3,
	NODNIC_PORT_RESET_NEEDED = 4,
	NODNIC_PORT_MAC_FILTERS_EN = 5,
	NODNIC_PORT_STATE = 6,
	NODNIC_PORT_NETWORK_EN = 7,
	NODNIC_PORT_DMA_EN = 8,
	NODNIC_PORT_EQ_ADDR_LOW = 9,
	NODNIC_PORT_EQ_ADDR_HIGH = 10,
	NODNIC_PORT_CQ_ADDR_LOW = 11,
	NODNIC_PORT_CQ_ADDR_HIGH = 12,
	NODNIC_PORT_FIELD_13 = 13,
	NODNIC_PORT_PROMISC_EN = 14,
	NODNIC_PORT_ARM_CQ = 15,
	NODNIC_PORT_FIELD_16 = 16,
	NODNIC_PORT_SEND_RING0_UAR_INDEX = 17,
	NODNIC_PORT_FIELD_18 = 18,
	NODNIC_PORT_CQN = 19,
	NODNIC_PORT_FIELDS = 20,
};

struct nodnic_port_data_entry {
	uint32_t field;
	uint32_t offset;
	uint32_t shift;
	uint32_t mask;
};
extern const nodnic_port_data_entry nodnic_port_data_table[NODNIC_PORT_FIELDS];

inline constexpr uint32_t NODNIC_PORT_TYPE_UNKNOWN = 2;
inline constexpr uint32_t NODNIC_PORT_TYPE_ETH = 1;
inline constexpr uint32_t NODNIC_PORT_STATE_ACTIVE = 3;
inline constexpr unsigned int NODNIC_MAC_FILTERS = 5;
// The port's state byte, kept by the Ethernet layer.
inline constexpr uint8_t NODNIC_PORT_OPEN = 0x1;
inline constexpr uint8_t NODNIC_PORT_CLOSING = 0x2;

// An 8-byte record the adapter reads by DMA: word 0 and word 1.
struct nodnic_doorbell {
	uint64_t bus;
	uint32_t* record;
	void* map;
};

struct nodnic_ring {
	// Command-space address of the ring area.
	uint32_t offset;
	void* buffer;
	uint64_t bus;
	uint32_t size;
	uint32_t wqe_count;
	// 0 until read.
	uint32_t qpn;
	nodnic_doorbell doorbell;
};

struct nodnic_qp {
	nodnic_ring send;
	nodnic_ring receive;
};

struct nodnic_cq {
	void* buffer;
	uint64_t bus;
	uint32_t size;
};

struct nodnic_eq {
	void* buffer;
	uint64_t bus;
	uint32_t size;
};

struct nodnic_port;
using nodnic_doorbell_routine = int (*)(nodnic_port* port, nodnic_ring* ring, uint16_t counter);

struct nodnic_port {
	nodnic_device* device;
	uint32_t port_offset;
	uint8_t state;
	uint8_t network_on;
	uint8_t dma_on;
	uint32_t type;
	uint8_t port_number;
	nodnic_eq eq;
	uint8_t mac_filters[NODNIC_MAC_FILTERS][8];
	nodnic_doorbell cq_doorbell;
	nodnic_doorbell_routine send_doorbell;
	nodnic_doorbell_routine recv_doorbell;
	int (*set_dma)(nodnic_port* port, int value);
};

// Fields.
int nodnic_port_query(nodnic_port* port, uint32_t field, uint32_t* out);
int nodnic_port_set(nodnic_port* port, uint32_t field, uint32_t value);
int nodnic_port_get_state(nodnic_port* port, uint32_t* out);
int nodnic_port_get_type(nodnic_port* port, uint32_t* out);
int nodnic_port_get_cq_size(nodnic_port* port, uint64_t* out);
int nodnic_port_read_reset_needed(nodnic_port* port, uint8_t* out);
int nodnic_port_get_qpn(nodnic_port* port, nodnic_ring* ring, uint32_t* out);
int nodnic_port_read_uar_offset(nodnic_port* port);
int nodnic_port_init(nodnic_port* port);
int nodnic_port_close(nodnic_port* port);
int nodnic_port_enable_dma(nodnic_port* port);
int nodnic_port_disable_dma(nodnic_port* port);
int nodnic_port_set_dma(nodnic_port* port, int value);
int nodnic_port_set_promisc(nodnic_port* port, int on);
int nodnic_port_priv_init(nodnic_device* device, nodnic_port* port, uint8_t index);

// Queues.
int nodnic_port_allocate_eq(nodnic_port* port, uint8_t log_size);
int nodnic_port_free_eq(nodnic_port* port);
int nodnic_port_create_cq(nodnic_port* port, uint32_t bytes, nodnic_cq** out);
int nodnic_port_destroy_cq(nodnic_port* port, nodnic_cq* cq);
int nodnic_port_create_qp(nodnic_port* port, uint32_t type, uint32_t send_bytes, uint32_t send_wqes,
	uint32_t recv_bytes, uint32_t recv_wqes, nodnic_qp** out);
int nodnic_port_destroy_qp(nodnic_port* port, uint32_t type, nodnic_qp* qp);

// Doorbells.
int nodnic_port_db_cmd(nodnic_port* port, nodnic_ring* ring, uint16_t counter);
int nodnic_port_rx_db_record(nodnic_port* port, nodnic_ring* ring, uint16_t counter);
int nodnic_port_tx_db_record(nodnic_port* port, nodnic_ring* ring, uint16_t counter);
int nodnic_port_allocate_dbr_dma(nodnic_port* port, nodnic_doorbell* doorbell, uint32_t low_address,
	uint32_t high_address);
int nodnic_port_allocate_ring_db_dma(nodnic_port* port, nodnic_ring* ring, nodnic_doorbell* doorbell);

// MAC filters.
int nodnic_port_add_mac_filter(nodnic_port* port, const uint8_t* value);
int nodnic_port_remove_mac_filter(nodnic_port* port, const uint8_t* value);

} // namespace nimb
