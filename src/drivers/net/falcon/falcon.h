// Falcon (revision B0 and earlier): 128-bit registers, a buffer table
// mapping 4 KiB host pages for the rings, an MDIO master, a 1 Gb/s and a
// 10 Gb/s MAC, an SPI master for the serial EEPROM and flash that hold
// the boot configuration (the EEPROM also keeps the adapter's stored
// settings) and a bit-bashed I2C bus to the board's power control.  One event, one receive and one transmit ring of
// 512 entries each, one page apiece.  Bus addresses are host addresses.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/nvo.h"
#include "drivers/net/i2c_bit.h"
#include "drivers/net/spi_bit.h"

namespace nimb {

struct io_buffer;
struct net_device;
struct pci_device;

inline constexpr unsigned int FALCON_RING = 512;
inline constexpr unsigned int FALCON_RX_SLOTS = 16;
inline constexpr unsigned int FALCON_RX_FILL = 15;
inline constexpr size_t FALCON_RX_BUFFER = 1600;
inline constexpr unsigned int FALCON_NVO_START = 0x100;
inline constexpr size_t FALCON_NVO_LENGTH = 0xf0;

enum : uint32_t {
	FALCON_LINK_10G = 0x40000,
	FALCON_LINK_1000FD = 0x20000,
	FALCON_LINK_1000HD = 0x10000,
	FALCON_LINK_100FD = 0x100,
	FALCON_LINK_100T4 = 0x200,
	FALCON_LINK_100HD = 0x80,
	FALCON_LINK_10FD = 0x40,
	FALCON_LINK_10HD = 0x20,
	FALCON_LINK_PAUSE = 0x400,
	FALCON_LINK_FD_MASK = 0x60140,
	FALCON_LINK_GIG_MASK = 0x30000,
};

struct falcon_private {
	net_device* netdev;
	uint8_t revision;	// 2: B0
	bool asic;
	spi_master spi;
	spi_eeprom flash, eeprom;
	bool has_flash, has_eeprom;
	spi_eeprom* config;
	i2c_bitbash_master i2c;
	// Stored settings in EEPROM bytes 0x100 to 0x1ef.
	nvo_block nvo;
	bool nvo_registered;
	unsigned int phy_address, phy_type, board_type;
	uint32_t mmd_mask;
	bool ten_g;
	volatile uint8_t* regs;
	unsigned int buffer_index;
	uint64_t* rx_ring;
	unsigned int rx_index;
	io_buffer* rx_buf[FALCON_RX_SLOTS];
	uint32_t rx_write, rx_read;
	uint64_t* tx_ring;
	unsigned int tx_index;
	io_buffer* tx_buf[FALCON_RING];
	uint32_t tx_write, tx_read;
	uint64_t* ev_ring;
	unsigned int ev_index;
	uint32_t ev_read;
	uint8_t mac[6];
	uint32_t link_mode;
	bool link;
	alignas(16) uint8_t int_status[16];
	// Events the driver could not take: received lengths outside the
	// buffer, receive events with no buffer posted, transmit events
	// naming no descriptor in flight.
	uint32_t rx_bad_length, rx_stray, tx_stray;
};

int falcon_mdio_read(falcon_private* p, unsigned int device, unsigned int reg);
void falcon_mdio_write(falcon_private* p, unsigned int device, unsigned int reg, unsigned int value);
int falcon_spi_rw(spi_master* bus, spi_eeprom* device, unsigned int command, int address, const void* data_out,
	void* data_in, size_t len);
int falcon_probe(pci_device* pci);
void falcon_remove(pci_device* pci);

} // namespace nimb
