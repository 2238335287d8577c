// The QLogic IBA7322 host channel adapter: two InfiniBand ports on one
// adapter record, otherwise working as the IBA7220 does (headers built in
// software and copied into PIO send buffers, per-context receive header
// rings with payload buffers), with per-port register banks, a dedicated
// VL15 send buffer per port for subnet management packets, six receive
// contexts split between the ports, and SerDes set-up through the SerDes
// configuration bus.
#pragma once

#include "drivers/infiniband/iba7220/iba7220.h"

namespace nimb {

inline constexpr unsigned int IBA7322_CONTEXTS = 6;
inline constexpr unsigned int IBA7322_PORTS = 2;
inline constexpr uint16_t IBA7322_GENERATION = 0x8000;

// Global registers.
enum : uint32_t {
	IBA7322_REVISION = 0x000,
	IBA7322_CONTROL = 0x008,
	IBA7322_EXT_STATUS = 0x0c0,
	IBA7322_EXT_CONTROL = 0x0c8,
	IBA7322_GPIO_OUT = 0x0e0,
	IBA7322_RCV_CONTROL = 0x100,
	IBA7322_RCV_HDR_COUNT = 0x118,
	IBA7322_RCV_HDR_SIZE = 0x120,
	IBA7322_PAYLOAD_BASE = 0x138,
	IBA7322_PORT_PRESENCE = 0x198,
	IBA7322_SEND_CONTROL = 0x1c0,
	IBA7322_SEND_BUFFERS_AT = 0x1c8,
	IBA7322_SEND_AVAIL_ADDR = 0x1e0,
	IBA7322_RCV_HDR_ADDR = 0x280,
	IBA7322_RCV_TAIL_ADDR = 0x340,
	IBA7322_SERDES_ACCESS = 0x460,
	IBA7322_SERDES_CONFIG = 0x468,
};

// Port registers, at 0x1000 times the port number.
enum : uint32_t {
	IBA7322_PORT_STRIDE = 0x1000,
	IBA7322_P_INT_STATUS = 0x088,
	IBA7322_P_INT_CLEAR = 0x090,
	IBA7322_P_RCV_CONTROL = 0x100,
	IBA7322_P_108 = 0x108,
	IBA7322_P_QP_MAP_0 = 0x110,
	IBA7322_P_QP_MAP_1 = 0x118,
	IBA7322_P_170 = 0x170,
	IBA7322_P_SEND_CONTROL = 0x1c0,
	IBA7322_P_280 = 0x280,
	IBA7322_P_2F8 = 0x2f8,
	IBA7322_P_LINK_STATUS = 0x540,
	IBA7322_P_LINK_CONTROL = 0x560,
	IBA7322_P_568 = 0x568,
	IBA7322_P_5D8 = 0x5d8,
};

inline constexpr uint64_t IBA7322_INT_LINK_STATE = uint64_t{1} << 58;
inline constexpr uint64_t IBA7322_LINK_ENABLE = uint64_t{1} << 61;
inline constexpr uint64_t IBA7322_LINK_CONTROL_PROBE = 0xff43200503;

struct iba7322_send_buffer_set {
	uint32_t offset;	// of the first buffer in the register window
	uint32_t size;
	uint16_t first;
	uint16_t count;
	uint16_t* free;
	// Buffers taken and buffers given back.
	uint32_t producer, consumer;
};

struct iba7322_send_state {
	iba7322_send_buffer_set* set;
	uint16_t* numbers;
	uint32_t producer, consumer;
};

struct iba7322_device {
	volatile uint8_t* regs;
	uint64_t revision;
	bool context_used[IBA7322_CONTEXTS];
	iba7322_send_state send[IBA7322_CONTEXTS];
	iba7220_recv_state recv[IBA7322_CONTEXTS];
	// The shared set, then each port's VL15 set.
	iba7322_send_buffer_set* sets[1 + IBA7322_PORTS];
	uint8_t* send_avail;
	iba7220_i2c i2c;
	uint8_t guid[8];
	ib_port* ports[IBA7322_PORTS];
};

int iba7322_probe(pci_device* pci);
void iba7322_remove(pci_device* pci);

} // namespace nimb
