// The ENA virtual function: an admin queue of two submission and two
// completion entries in host memory, one command at a time, and one
// transmit and one receive queue pair of 16 entries each, all driven by
// phase bits.  Every address given to the adapter is a host address.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace nimb {

struct io_buffer;
struct pci_device;

inline constexpr size_t ENA_REGS = 0x4000;
inline constexpr unsigned int ENA_ENTRIES = 16;
inline constexpr size_t ENA_ADMIN_ENTRY = 64;
inline constexpr size_t ENA_ADMIN_RING = 2 * ENA_ADMIN_ENTRY;
// Received frames longer than this are never asked for (see ena.cpp).
inline constexpr size_t ENA_MAX_PKT = 1514;

enum : uint32_t {
	ENA_AQ_BASE_LO = 0x10,
	ENA_AQ_BASE_HI = 0x14,
	ENA_AQ_CAPS = 0x18,
	ENA_ACQ_BASE_LO = 0x20,
	ENA_ACQ_BASE_HI = 0x24,
	ENA_ACQ_CAPS = 0x28,
	ENA_AQ_DB = 0x2c,
	ENA_DEV_CTL = 0x54,
	ENA_DEV_STS = 0x58,
};

enum : uint8_t {
	ENA_CREATE_SQ = 1,
	ENA_DESTROY_SQ = 2,
	ENA_CREATE_CQ = 3,
	ENA_DESTROY_CQ = 4,
	ENA_GET_FEATURE = 8,
	ENA_FEATURE_DEVICE_ATTRIBUTES = 1,
	ENA_SQ_TX = 0x20,
	ENA_SQ_RX = 0x40,
	ENA_DESC_FLAGS = 0x1c,
};

inline constexpr uint32_t ENA_ADMIN_CAPS = 0x400002;
inline constexpr uint32_t ENA_STS_RESET = 0x08;

struct ena_ring {
	uint8_t* ring;
	uint32_t doorbell;
	size_t length;
	uint32_t counter;
	uint32_t phase;
	uint16_t id;
	uint8_t identity;
	uint8_t requested;
	uint8_t actual;
	uint8_t mask;
};

struct ena_private {
	volatile uint8_t* regs;
	uint8_t* admin_sq;
	uint32_t admin_producer;
	uint8_t* admin_cq;
	uint32_t admin_consumer;
	uint32_t admin_phase;
	ena_ring tx_sq, tx_cq, rx_sq, rx_cq;
	io_buffer* rx_buf[ENA_ENTRIES];
	// Received lengths outside what the buffer was posted for, dropped.
	uint32_t rx_bad_length;
	// A receive queue whose destroy command failed keeps its buffers (the
	// device may still write them) for good.
	uint32_t rx_kept;
};

int ena_probe(pci_device* pci);
void ena_remove(pci_device* pci);

} // namespace nimb
