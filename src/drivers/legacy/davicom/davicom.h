// Davicom DM9100/DM9102/DM9009/DM9132 controllers (Tulip-style registers,
// CRn at n x 8 in I/O space, and chained four-word descriptors), driven
// through the legacy adapter wrapper by two drivers: the small Davicom
// driver here, which the PCI table offers these devices first, and the
// dmfe driver (dmfe.h) with chip modes and PHY tuning.  One adapter at a
// time: each keeps one static record.
#pragma once

#include "core/dma.h"
#include "drivers/legacy/legacy.h"

namespace nimb {

struct pci_device;

enum : uint16_t {
	DAVICOM_CR0 = 0x00,
	DAVICOM_CR1 = 0x08,
	DAVICOM_CR2 = 0x10,
	DAVICOM_CR3 = 0x18,
	DAVICOM_CR4 = 0x20,
	DAVICOM_CR5 = 0x28,
	DAVICOM_CR6 = 0x30,
	DAVICOM_CR7 = 0x38,
	DAVICOM_CR8 = 0x40,
	DAVICOM_CR9 = 0x48,
	DAVICOM_CR12 = 0x60,
	DAVICOM_CR15 = 0x78,
};

enum : uint32_t {
	DAVICOM_CR6_RX_START = 0x0002,
	DAVICOM_CR6_TX_START = 0x2000,
	DAVICOM_CR6_FULL_DUPLEX = 0x0200,
	DAVICOM_CR6_NO_LINK = 0x00040000,
	// CR5: receive and transmit process states.
	DAVICOM_CR5_STATES = 0x007e0000,
	DAVICOM_OWNED = 0x80000000,
	DAVICOM_RX_ERROR_SUMMARY = 0x8000,
	DAVICOM_RX_FIRST_LAST = 0x0300,
	DAVICOM_CHAINED = 0x01000000,
	DAVICOM_TX_FIRST_LAST = 0x60000000,
	DAVICOM_SETUP = 0x08000000,
	DAVICOM_TX_INTERRUPT = 0x80000000,
};

inline constexpr unsigned int DAVICOM_RX_RING = 4;
inline constexpr unsigned int DAVICOM_TX_RING = 2;
inline constexpr uint32_t DAVICOM_BUFFER_SIZE = 1536;
inline constexpr uint32_t DAVICOM_CRC_LEN = 4;
inline constexpr unsigned int DAVICOM_SETUP_LEN = 192;
// Bounded waits (ms): the reset (1024 ticks), the link (2048 ticks), a
// transmit or the setup frame (2048 ticks), the stop at disable.
inline constexpr unsigned int DAVICOM_RESET_WAIT_MS = 1000;
inline constexpr unsigned int DAVICOM_LINK_WAIT_MS = 2000;
inline constexpr unsigned int DAVICOM_TX_WAIT_MS = 2000;
inline constexpr unsigned int DAVICOM_STOP_WAIT_MS = 100;

struct davicom_desc {
	uint32_t status;
	uint32_t control;
	uint32_t buffer;
	uint32_t next;
};

// What the adapter reaches by DMA, in one block below 4 GiB.
struct davicom_dma_area {
	davicom_desc rx[DAVICOM_RX_RING];
	davicom_desc tx[DAVICOM_TX_RING];
	uint8_t tx_buffer[DAVICOM_BUFFER_SIZE];
	uint8_t rx_buffer[DAVICOM_RX_RING][DAVICOM_BUFFER_SIZE];
};

struct davicom_state {
	uint16_t io_base;
	uint16_t vendor, device;
	uint8_t rx_index;
	uint8_t tx_index;
	uint16_t srom[16];
	uint8_t mac[6];
	uint32_t cr6;
	davicom_dma_area* area;
	dma_mapping area_map;
	// Statistics for tests and diagnostics.
	uint32_t rx_bad_length;
	uint32_t rx_errors;
	uint32_t tx_timeouts;
	uint32_t tx_dropped;
};

// The record the driver runs on (for tests and diagnostics).
extern davicom_state davicom_static;

// The serial ROM and the MII (PHY 1) on CR9, shared with dmfe.
uint16_t davicom_srom_read(uint16_t io_base, unsigned int word);
uint16_t davicom_mii_read(uint16_t io_base, unsigned int reg);
void davicom_mii_write(uint16_t io_base, unsigned int reg, uint16_t value);
// Whether both processes report stopped (CR5), within a bound.
bool davicom_stopped(uint16_t io_base);

void davicom_reset(legacy_nic* nic);
int davicom_poll(legacy_nic* nic, int retrieve);
void davicom_transmit(legacy_nic* nic, const uint8_t* destination, uint16_t type, uint32_t size,
	const uint8_t* data);
void davicom_disable(legacy_nic* nic, void* hwdev);

int davicom_pci_probe(pci_device* pci);
void davicom_pci_remove(pci_device* pci);

} // namespace nimb
