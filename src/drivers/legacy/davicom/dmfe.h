// The dmfe driver for the Davicom DM9100/DM9102/DM9009/DM9132: chip modes
// by revision, the serial ROM's media and advertisement, the PHY tuning
// step, 16 transmit and 32 receive chained descriptors.  The PCI table
// offers these devices to the Davicom driver (davicom.h) first.
#pragma once

#include "core/dma.h"
#include "drivers/legacy/legacy.h"

namespace nimb {

struct pci_device;

inline constexpr unsigned int DMFE_TX_RING = 16;
inline constexpr unsigned int DMFE_RX_RING = 32;
inline constexpr uint32_t DMFE_BUFFER_SIZE = 1536;
inline constexpr uint32_t DMFE_RX_SLOT = 0x620;
inline constexpr uint32_t DMFE_CRC_LEN = 4;
// How long a transmit waits for its descriptor to come back from the
// adapter before the frame is dropped (ms).
inline constexpr unsigned int DMFE_TX_FREE_WAIT_MS = 100;

struct dmfe_desc {
	uint32_t status;
	uint32_t control;
	uint32_t buffer;
	uint32_t next;
};

// What the adapter reaches by DMA, in one block below 4 GiB.
struct dmfe_dma_area {
	dmfe_desc tx[DMFE_TX_RING];
	dmfe_desc rx[DMFE_RX_RING];
	uint8_t tx_buffer[DMFE_TX_RING][DMFE_BUFFER_SIZE];
	uint8_t rx_buffer[DMFE_RX_RING][DMFE_RX_SLOT];
};

// Media modes.
enum : uint8_t {
	DMFE_10MHF = 0,
	DMFE_100MHF = 1,
	DMFE_10MFD = 4,
	DMFE_100MFD = 5,
	DMFE_AUTO = 8,
	DMFE_1M_HPNA = 0x10,
};

struct dmfe_board {
	uint32_t chip_id;	// vendor | device << 16
	uint32_t revision;	// configuration dword 8
	uint16_t io_base;
	uint32_t cr0, cr6, cr7, cr15;
	uint16_t srom[64];
	uint16_t advertisement;	// from the serial ROM
	uint16_t phy_reg10;
	uint8_t phy_type;
	bool function_mode;
	uint8_t media_mode, saved_media;
	uint8_t check_mode;
	uint8_t phy_address;
	uint8_t tx_index, rx_index;
	uint8_t mac[6];
	dmfe_dma_area* area;
	dma_mapping area_map;
	// Statistics for tests and diagnostics.
	uint32_t rx_bad_length;
	uint32_t rx_errors;
	uint32_t rx_strange;
	uint32_t tx_dropped;
};

// The record the driver runs on, the PHY tuning value it keeps across
// adapters, and the media mode every adapter starts from (automatic).
extern dmfe_board dmfe_static;
extern uint16_t dmfe_tuning;
extern uint8_t dmfe_media_mode;
// Back to the state at start (the tuning value unset, automatic media).
void dmfe_forget_tuning();

uint16_t dmfe_phy_read(dmfe_board* db, unsigned int reg);
void dmfe_phy_write(dmfe_board* db, unsigned int reg, uint16_t value);

int dmfe_poll(legacy_nic* nic, int retrieve);
void dmfe_transmit(legacy_nic* nic, const uint8_t* destination, uint16_t type, uint32_t size, const uint8_t* data);
void dmfe_disable(legacy_nic* nic, void* hwdev);

int dmfe_pci_probe(pci_device* pci);
void dmfe_pci_remove(pci_device* pci);

} // namespace nimb
