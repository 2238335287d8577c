// ThunderLAN adapters (Compaq Netelligent and NetFlex-3, Olicom), driven
// through the legacy adapter wrapper: five I/O ports over an internal
// register space, chained transmit and receive lists, and the EEPROM and
// PHYs on the bit-bashed serial-I/O register.  Fully polled; one adapter
// at a time (the state is one static record).
#pragma once

#include "core/dma.h"
#include "drivers/legacy/legacy.h"

namespace nimb {

struct pci_device;

// Ports (offsets from the I/O base).
enum : uint16_t {
	TLAN_HOST_CMD = 0x0,
	TLAN_CH_PARM = 0x4,
	TLAN_DIO_ADR = 0x8,
	TLAN_HOST_INT = 0xa,
	TLAN_DIO_DATA = 0xc,
};

// Internal registers.
enum : uint16_t {
	TLAN_NET_CMD = 0x00,
	TLAN_NET_SIO = 0x01,
	TLAN_NET_MASK = 0x03,
	TLAN_NET_CONFIG = 0x04,
	TLAN_DEF_REVISION = 0x0c,
	TLAN_AREG_0 = 0x10,
	TLAN_HASH_1 = 0x28,
	TLAN_HASH_2 = 0x2c,
	TLAN_BSIZE_REG = 0x43,
	TLAN_LED_REG = 0x44,
	TLAN_MAX_RX = 0x46,
	TLAN_INT_DIS = 0x48,
};

// Serial I/O bits.
enum : uint8_t {
	TLAN_SIO_MINTEN = 0x80,
	TLAN_SIO_ECLOK = 0x40,
	TLAN_SIO_ETXEN = 0x20,
	TLAN_SIO_EDATA = 0x10,
	TLAN_SIO_NMRST = 0x08,
	TLAN_SIO_MCLK = 0x04,
	TLAN_SIO_MTXEN = 0x02,
	TLAN_SIO_MDATA = 0x01,
};

enum : uint16_t {
	TLAN_CSTAT_UNUSED = 0x8000,
	TLAN_CSTAT_FRM_CMP = 0x4000,
	TLAN_CSTAT_READY = 0x3000,
	TLAN_CSTAT_EOC = 0x0800,
};

enum : uint32_t {
	TLAN_HC_GO = 0x80000000,
	TLAN_HC_ACK = 0x20000000,
	TLAN_HC_AD_RST = 0x8000,
	TLAN_HC_INT_OFF = 0x800,
	TLAN_HC_RX_START = 0x80080000,
	TLAN_HC_TX_EOC_ACK = 0x20140001,
	TLAN_HC_RX_EOC_GO = 0xa01c0001,
	TLAN_HC_RX_EOF_ACK = 0x200c0001,
	TLAN_LAST_BUFFER = 0x80000000,
};

// Board flags.
enum : uint8_t {
	TLAN_ADAPTER_UNMANAGED_PHY = 0x1,
	TLAN_ADAPTER_BIT_RATE_PHY = 0x2,
	TLAN_ADAPTER_USE_INTERN_10 = 0x4,
	TLAN_ADAPTER_ACTIVITY_LED = 0x8,
};

inline constexpr unsigned int TLAN_NUM_TX_LISTS = 2;
inline constexpr unsigned int TLAN_NUM_RX_LISTS = 4;
inline constexpr uint16_t TLAN_MAX_FRAME_SIZE = 1600;
inline constexpr uint16_t TLAN_PHY_NONE = 0x20;
inline constexpr uint16_t TLAN_PHY_UNMANAGED = 0xffff;
// Link and autonegotiation retries beyond the first look: bounded, so that
// a probe without a cable ends.
inline constexpr unsigned int TLAN_AUTONEG_RETRIES = 1;
inline constexpr unsigned int TLAN_LINK_RETRIES = 1;
// The PHY reset bit is waited for this long (ms).
inline constexpr unsigned int TLAN_PHY_RESET_MS = 1000;
inline constexpr uint64_t TLAN_TX_WAIT_TICKS = 600;

struct tlan_board {
	const char* name;
	uint32_t index;
	uint32_t id;	// device << 16 | vendor
	uint32_t id_mask;
	uint32_t flags;
	uint32_t addr_offset;
};

extern const tlan_board tlan_boards[];

struct [[gnu::packed]] tlan_buffer {
	uint32_t count;
	uint32_t address;
};

struct [[gnu::packed]] tlan_list {
	uint32_t forward;
	uint16_t status;
	uint16_t frame_size;
	tlan_buffer buffer[10];
};
static_assert(sizeof(tlan_list) == 88);

// What the adapter reaches by DMA, in one block below 4 GiB.
struct tlan_dma_area {
	tlan_list tx[TLAN_NUM_TX_LISTS];
	tlan_list rx[TLAN_NUM_RX_LISTS];
	uint8_t tx_buffer[TLAN_NUM_TX_LISTS][TLAN_MAX_FRAME_SIZE];
	uint8_t rx_buffer[TLAN_NUM_RX_LISTS][TLAN_MAX_FRAME_SIZE];
};

struct tlan_state {
	uint16_t io_base;
	int board;
	uint32_t pci_id;
	const char* name;
	unsigned int rx_head, rx_tail;
	unsigned int tx_head, tx_tail;
	bool tx_in_progress;
	bool phy_online;
	uint16_t phy[2];
	uint16_t phy_num;
	uint8_t revision;
	uint8_t full_duplex;
	uint8_t autoneg_retries;
	uint8_t mac[6];
	tlan_dma_area* area;
	dma_mapping area_map;
	// Statistics for tests and diagnostics.
	uint32_t rx_bad_length;
	uint32_t tx_timeouts;
	uint32_t tx_dropped;
	uint32_t link_timeouts;
};

// The record the driver runs on (for tests and diagnostics).
extern tlan_state tlan_static;

int tlan_mii_read(tlan_state* tp, uint16_t phy, uint16_t reg, uint16_t* value);
void tlan_mii_write(tlan_state* tp, uint16_t phy, uint16_t reg, uint16_t value);
// EEPROM byte at `offset`: 0, or 1, 2 or 3 for the write that was not
// acknowledged (device select, address, device select for reading).
int tlan_eeprom_read_byte(tlan_state* tp, uint8_t offset, uint8_t* value);

int tlan_poll(legacy_nic* nic, int retrieve);
void tlan_transmit(legacy_nic* nic, const uint8_t* destination, uint16_t type, uint32_t size, const uint8_t* data);
void tlan_disable(legacy_nic* nic, void* hwdev);

int tlan_pci_probe(pci_device* pci);
void tlan_pci_remove(pci_device* pci);

} // namespace nimb
