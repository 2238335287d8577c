// Digital 21x4x "Tulip" controllers and their work-alikes, driven through
// the legacy adapter wrapper: chip identification, the station address,
// the serial ROM and MII, the descriptor rings and the data path, and the
// media half (the serial ROM's media table, media selection and
// autonegotiation).  One adapter at a time, as the wrapper allows: the
// state is one static record.
#pragma once

#include "core/dma.h"
#include "drivers/legacy/legacy.h"

namespace nimb {

struct pci_device;

// Registers: CSRn at n x 8 in I/O space.
enum : uint16_t {
	TULIP_CSR0 = 0x00,
	TULIP_CSR1 = 0x08,
	TULIP_CSR3 = 0x18,
	TULIP_CSR4 = 0x20,
	TULIP_CSR5 = 0x28,
	TULIP_CSR6 = 0x30,
	TULIP_CSR7 = 0x38,
	TULIP_CSR8 = 0x40,
	TULIP_CSR9 = 0x48,
	TULIP_CSR11 = 0x58,
	TULIP_CSR12 = 0x60,
	TULIP_CSR13 = 0x68,
	TULIP_CSR14 = 0x70,
	TULIP_CSR15 = 0x78,
	TULIP_CSR16 = 0x80,
	TULIP_CSR17 = 0x88,
	TULIP_CSR19 = 0x98,
	TULIP_CSR20 = 0xa0,
	TULIP_CSR23 = 0xb8,
	TULIP_COMET_ADDR0 = 0xa4,
	TULIP_COMET_ADDR1 = 0xa8,
	TULIP_COMET_HASH0 = 0xac,
	TULIP_COMET_HASH1 = 0xb0,
	TULIP_COMET_PHY = 0xb4,
};

enum : uint32_t {
	TULIP_CSR6_RX_START = 0x0002,
	TULIP_CSR6_FULL_DUPLEX = 0x0200,
	TULIP_CSR6_TX_START = 0x2000,
	// CSR5: receive and transmit process states.
	TULIP_CSR5_RX_STATE = 0x000e0000,
	TULIP_CSR5_TX_STATE = 0x00700000,
};

// Chip flags.
enum : uint16_t {
	TULIP_HAS_MII = 0x01,
	TULIP_HAS_MEDIA_TABLE = 0x02,
	TULIP_CSR12_IN_SROM = 0x04,
	TULIP_ALWAYS_CHECK_MII = 0x08,
	TULIP_HAS_PWRDWN = 0x10,
	TULIP_MC_HASH_ONLY = 0x20,
	TULIP_HAS_NWAY = 0x40,
	TULIP_HAS_PNICNWAY = 0x80,
	TULIP_IS_ASIX = 0x200,
	TULIP_HAS_8023X = 0x400,
};

// Chip numbers.
enum : uint8_t {
	TULIP_DC21040 = 0,
	TULIP_DC21041 = 1,
	TULIP_DC21140 = 2,
	TULIP_DC21143 = 3,
	TULIP_LC82C168 = 4,
	TULIP_MX98713 = 5,
	TULIP_MX98715 = 6,
	TULIP_MX98725 = 7,
	TULIP_AX88140 = 8,
	TULIP_AX88141 = 9,
	TULIP_PNIC2 = 10,
	TULIP_COMET = 11,
	TULIP_COMPEX9881 = 12,
	TULIP_I21145 = 13,
	TULIP_XIRCOM = 14,
	TULIP_SGTHOMSON = 15,
	TULIP_CHIP_COUNT = 16,
};

inline constexpr uint8_t TULIP_PORT_MII = 11;
inline constexpr size_t TULIP_SROM_SIZE = 128;
// Leaves beyond this many are not taken from a serial ROM.
inline constexpr unsigned int TULIP_MAX_LEAVES = 32;
inline constexpr unsigned int TULIP_MAX_PHYS = 4;
inline constexpr unsigned int TULIP_RX_RING = 4;
inline constexpr unsigned int TULIP_TX_RING = 2;
inline constexpr uint32_t TULIP_BUFFER_SIZE = 1536;
// The frame length a receive descriptor reports counts the CRC.
inline constexpr uint32_t TULIP_CRC_LEN = 4;
// Bounded waits: the setup frame and each transmit (2048 ticks), and the
// settling time at the end of the probe (in ticks).
inline constexpr unsigned int TULIP_TX_WAIT_MS = 2000;
inline constexpr uint64_t TULIP_PROBE_SETTLE_TICKS = 4096;
// How long the stop of both processes is awaited before the rings are
// given back.
inline constexpr unsigned int TULIP_STOP_WAIT_MS = 100;

struct tulip_chip {
	const char* name;
	uint16_t flags;
};
extern const tulip_chip tulip_chips[TULIP_CHIP_COUNT];

struct tulip_pci_match {
	const char* name;
	uint32_t id;	// vendor | device << 16
	uint32_t id_mask;
	uint32_t subsystem, subsystem_mask;
	uint32_t revision, revision_mask;
	int chip;
	uint8_t pci_flags;
};

struct tulip_media_leaf {
	uint8_t type;
	uint8_t media;
	// Where the leaf's data starts in the serial ROM copy, and how many
	// bytes of it belong to the leaf.
	uint8_t offset;
	uint8_t length;
};

struct tulip_media_table {
	uint16_t default_media;
	uint8_t leaf_count;
	uint8_t csr12_dir;
	// Bit 0: an MII leaf; bit 1: a non-MII leaf; bits 2-7: the index of
	// the reset-sequence leaf.
	uint8_t flags;
	uint32_t csr15_dir;
	uint32_t csr15_val;
	bool has_reset_leaf;
	tulip_media_leaf leaves[TULIP_MAX_LEAVES];
};

enum : uint8_t {
	TULIP_TABLE_HAS_MII = 0x01,
	TULIP_TABLE_HAS_NON_MII = 0x02,
};

// 16-byte descriptors, little-endian.
struct tulip_desc {
	uint32_t status;
	uint32_t length;
	uint32_t buffer1;
	uint32_t buffer2;
};

enum : uint32_t {
	TULIP_DESC_OWNED = 0x80000000,
	TULIP_RX_ERROR_SUMMARY = 0x00008000,
	TULIP_RX_FIRST = 0x00000200,
	TULIP_RX_LAST = 0x00000100,
	TULIP_DESC_END_OF_RING = 0x02000000,
	TULIP_DESC_CHAINED = 0x01000000,
	TULIP_TX_SETUP = 0x08000000,
	TULIP_TX_FIRST_LAST = 0x60000000,
};

// What the adapter reaches by DMA, in one block below 4 GiB.
struct tulip_dma_area {
	tulip_desc rx[TULIP_RX_RING];
	tulip_desc tx[TULIP_TX_RING];
	uint8_t tx_buffer[TULIP_BUFFER_SIZE];
	uint8_t rx_buffer[TULIP_RX_RING][TULIP_BUFFER_SIZE];
};

struct tulip_state {
	uint16_t io_base;
	uint8_t rx_index;
	uint8_t chip;
	uint8_t match_index;
	uint8_t revision;
	uint16_t flags;
	uint16_t vendor, device;
	const char* name;
	uint32_t csr0;
	uint32_t csr6;
	uint8_t port;
	uint8_t full_duplex;
	// Autonegotiation: running, done.
	uint8_t nway, nwayset;
	uint8_t default_port;
	// The ROM's address length in bits (6 or 8).
	uint8_t srom_address_bits;
	// The port is fixed (not chosen by the chip's sense).
	uint8_t port_locked;
	uint8_t srom[TULIP_SROM_SIZE];
	uint8_t mac[6];
	bool has_media_table;
	tulip_media_table mtable;
	uint16_t sym_advertise;
	uint16_t mii_advertise;
	uint16_t advertising[TULIP_MAX_PHYS];
	uint8_t phys[TULIP_MAX_PHYS];
	uint8_t phy_count;
	uint8_t cur_index;
	uint8_t saved_port;
	// The DMA block and its mapping.
	tulip_dma_area* area;
	dma_mapping area_map;
	// Statistics for tests and diagnostics.
	uint32_t rx_bad_length;
	uint32_t rx_errors;
	uint32_t tx_timeouts;
	uint32_t tx_dropped;
};

// The record the driver runs on (for tests and diagnostics).
extern tulip_state tulip_static;

// The serial ROM, the MII and the station address.
uint16_t tulip_srom_read(tulip_state* tp, unsigned int address, unsigned int address_bits);
uint16_t tulip_mdio_read(tulip_state* tp, unsigned int phy, unsigned int reg);
void tulip_mdio_write(tulip_state* tp, unsigned int phy, unsigned int reg, uint16_t value);
// The station address from a 128-byte serial ROM image.
void tulip_srom_address(const uint8_t* srom, uint8_t* mac);
// Forgets the last address handed out to an adapter without one.
void tulip_forget_addresses();

// The media half.
// Builds tp->mtable from tp->srom (repairing known old boards first);
// leaves stay inside the ROM copy and the leaf array.
void tulip_parse_eeprom(tulip_state* tp);
// What the medium programming takes from a leaf, read within the leaf.
struct tulip_leaf_params {
	uint8_t port;
	// MII leaves: PHY number, the init and reset sequences (entries of
	// bytes or words, where they start in the leaf and how many lie
	// inside it).
	uint8_t phy;
	uint8_t init_length, reset_length;
	uint8_t init_offset, reset_offset;
	uint16_t capabilities, advertisement;
	// SIA and 21140 leaves: the words after the media byte.
	uint16_t words[5];
	uint8_t media_byte;
	uint8_t gp_control, gp_data, command;
};
void tulip_leaf_decode(const tulip_state* tp, const tulip_media_leaf* leaf, tulip_leaf_params* out);
void tulip_select_media(tulip_state* tp, int startup);
void tulip_nway_start(tulip_state* tp);
void tulip_chip_setup(tulip_state* tp);
void tulip_reset_media(tulip_state* tp);

extern const uint8_t tulip_media_cap[18];

// The data path.
void tulip_reset(legacy_nic* nic);
int tulip_poll(legacy_nic* nic, int retrieve);
void tulip_transmit(legacy_nic* nic, const uint8_t* destination, uint16_t type, uint32_t size, const uint8_t* data);
void tulip_disable(legacy_nic* nic, void* hwdev);

int tulip_pci_probe(pci_device* pci);
void tulip_pci_remove(pci_device* pci);

} // namespace nimb
