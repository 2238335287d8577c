// An SPI master over bit-bashed lines, and the serial EEPROMs on it: SPI
// parts and three-wire (Microwire) parts, as non-volatile storage.
#pragma once

#include "core/nvs.h"
#include "drivers/net/bitbash.h"

namespace nimb {

enum : unsigned int {
	SPI_BIT_SCLK = 0,
	SPI_BIT_MOSI = 1,
	SPI_BIT_MISO = 2,
};
constexpr unsigned int SPI_BIT_SS(unsigned int slave) { return 3 + slave; }

enum : uint32_t {
	SPI_MODE_CPHA = 0x01,
	SPI_MODE_CPOL = 0x02,
	SPI_MODE_SSPOL = 0x10,
	SPI_MODE_0 = 0,
	SPI_MODE_3 = SPI_MODE_CPHA | SPI_MODE_CPOL,
};

enum : unsigned int {
	SPI_BIT_BIG_ENDIAN = 0,
	SPI_BIT_LITTLE_ENDIAN = 1,
};

// SPI EEPROM commands and status.
enum : unsigned int {
	SPI_WREN = 0x06,
	SPI_WRITE = 0x02,
	SPI_READ = 0x03,
	SPI_RDSR = 0x05,
	SPI_STATUS_NRDY = 0x01,
};

// Three-wire commands: start bit and two opcode bits.
enum : unsigned int {
	EEPROM3W_READ = 6,
	EEPROM3W_WRITE = 5,
	EEPROM3W_EWEN = 4,
};

struct spi_eeprom;

struct spi_master {
	uint32_t mode;
	// A negative address has no address phase; data_out and data_in may
	// each be absent.
	int (*rw)(spi_master* bus, spi_eeprom* device, unsigned int command, int address, const void* data_out,
		void* data_in, size_t len);
};

struct spi_bitbash_master {
	spi_master bus;
	bitbash_device basher;
	unsigned int endianness;
};

struct spi_eeprom {
	nvs_device nvs;
	spi_master* bus;
	unsigned int slave;
	unsigned int command_len;
	// 0: not yet known (counted on the next access).
	unsigned int address_len;
	// Address bit 8 travels as command bit 3 (9-bit-address parts).
	bool munge_address;
};

void spi_bitbash_setup(spi_bitbash_master* master);

int spi_eeprom_read(nvs_device* nvs, unsigned int address, void* data, size_t len);
int spi_eeprom_write(nvs_device* nvs, unsigned int address, const void* data, size_t len);

// A three-wire EEPROM of 16-bit words alone on a bit-bashed bus whose
// select line is active high, driven through `lines`: the bus set up and
// the part described (address bits and size in words).
void eeprom3w_bitbash_init(spi_bitbash_master* master, const bitbash_operations* lines, spi_eeprom* device,
	unsigned int address_len, uint32_t words);

int eeprom3w_read(nvs_device* nvs, unsigned int address, void* data, size_t len);
int eeprom3w_write(nvs_device* nvs, unsigned int address, const void* data, size_t len);
// Counts the part's address bits; ENODEV when no part answers.
int eeprom3w_detect_addrlen(spi_eeprom* device);

} // namespace nimb
