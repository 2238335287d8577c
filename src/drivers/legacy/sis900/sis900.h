// SiS 900 and SiS 7016 Fast Ethernet controllers, driven through the
// legacy adapter wrapper: I/O registers, three-word descriptors, the
// station address by chip revision (receive filter, serial EEPROM, or
// the EEPROM granted by the south bridge), and the link mode read with
// the routine of the PHY found in a table of known ones.  One adapter at
// a time: the state is one static record.
#pragma once

#include "core/dma.h"
#include "drivers/legacy/legacy.h"

namespace nimb {

struct pci_device;

// Registers (32-bit, I/O offsets).
enum : uint16_t {
	SIS900_CR = 0x00,
	SIS900_CFG = 0x04,
	SIS900_MEAR = 0x08,
	SIS900_ISR = 0x10,
	SIS900_IMR = 0x14,
	SIS900_IER = 0x18,
	SIS900_TXDP = 0x20,
	SIS900_TXCFG = 0x24,
	SIS900_RXDP = 0x30,
	SIS900_RXCFG = 0x34,
	SIS900_RFCR = 0x48,
	SIS900_RFDR = 0x4c,
};

enum : uint32_t {
	SIS900_CR_TX_ENABLE = 0x001,
	SIS900_CR_TX_DISABLE = 0x002,
	SIS900_CR_RX_ENABLE = 0x004,
	SIS900_CR_RX_DISABLE = 0x008,
	SIS900_CR_TX_RESET = 0x010,
	SIS900_CR_RX_RESET = 0x020,
	SIS900_CR_RESET = 0x100,
	SIS900_CR_ACCESS_MODE = 0x200,
	SIS900_CR_RELOAD = 0x400,
	SIS900_CFG_EDB_MASTER = 0x2000,
	SIS900_MEAR_REQUEST = 0x400,
	SIS900_MEAR_GRANT = 0x100,
	SIS900_MEAR_DONE = 0x200,
	SIS900_ISR_TX_RESET_DONE = 0x01000000,
	SIS900_ISR_RX_RESET_DONE = 0x02000000,
	SIS900_RFCR_ENABLE = 0x80000000,
	SIS900_OWN = 0x80000000,
	SIS900_SIZE_MASK = 0xfff,
	SIS900_RX_ERRORS = 0x067c0000,
	SIS900_TX_ERRORS = 0x06200000,
	SIS900_IMR_ENABLED = 0x10725,
};

inline constexpr unsigned int SIS900_RX_RING = 4;
inline constexpr uint32_t SIS900_BUFFER_SIZE = 0x600;
// The received length counts the CRC, which is not handed on.
inline constexpr uint32_t SIS900_CRC_LEN = 4;
// Bounded waits: the EEPROM grant (us), the resets (status reads), a
// transmit (ms: 4096 ticks).
inline constexpr unsigned int SIS900_GRANT_WAIT_US = 2000;
inline constexpr unsigned int SIS900_RESET_READS = 1000;
inline constexpr unsigned int SIS900_TX_WAIT_MS = 4000;

struct sis900_desc {
	uint32_t link;
	uint32_t cmdsts;
	uint32_t bufptr;
};

// What the adapter reaches by DMA, in one block below 4 GiB.
struct sis900_dma_area {
	sis900_desc tx;
	sis900_desc rx[SIS900_RX_RING];
	uint8_t tx_buffer[SIS900_BUFFER_SIZE];
	uint8_t rx_buffer[SIS900_RX_RING][SIS900_BUFFER_SIZE];
};

struct sis900_state;

struct sis900_phy_entry {
	const char* name;
	uint16_t id2, id3;
	// Sets speed (Mbit/s; 1 for HomePNA) and duplex (1 half, 2 full).
	void (*read_mode)(sis900_state* sp, unsigned int phy, int* speed, int* duplex);
};
// The known PHYs; the entry with register-3 value 0 ends the table.
extern const sis900_phy_entry sis900_phy_table[];

struct sis900_state {
	uint16_t io_base;
	uint8_t revision;
	const sis900_phy_entry* phy;
	uint8_t phy_address;
	uint8_t rx_index;
	int speed, duplex;
	sis900_dma_area* area;
	dma_mapping area_map;
	// Statistics for tests and diagnostics.
	uint32_t rx_bad_length;
	uint32_t rx_errors;
	uint32_t tx_timeouts;
	uint32_t tx_errors;
	uint32_t tx_dropped;
};

// The record the driver runs on (for tests and diagnostics).
extern sis900_state sis900_static;

uint16_t sis900_eeprom_read(sis900_state* sp, unsigned int word);
uint16_t sis900_mdio_read(sis900_state* sp, unsigned int phy, unsigned int reg);
// The station address by revision; false when there is none.
bool sis900_read_address(sis900_state* sp, uint8_t* mac);
void sis900_init(sis900_state* sp, const uint8_t* mac);

int sis900_poll(legacy_nic* nic, int retrieve);
void sis900_transmit(legacy_nic* nic, const uint8_t* destination, uint16_t type, uint32_t size, const uint8_t* data);
void sis900_irq(legacy_nic* nic, legacy_irq_action action);
void sis900_disable(legacy_nic* nic, void* hwdev);

int sis900_pci_probe(pci_device* pci);
void sis900_pci_remove(pci_device* pci);

} // namespace nimb
