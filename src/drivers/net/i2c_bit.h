// An I2C master over two bit-bashed lines (SCL, SDA).
#pragma once

#include "drivers/net/bitbash.h"

namespace nimb {

enum : unsigned int {
	I2C_BIT_SCL = 0,
	I2C_BIT_SDA = 1,
};

struct i2c_target {
	uint32_t dev_addr;
	uint32_t dev_addr_len;
	uint32_t word_addr_len;
};

struct i2c_master {
	int (*read)(i2c_master* i2c, const i2c_target* target, unsigned int offset, uint8_t* data, size_t len);
	int (*write)(i2c_master* i2c, const i2c_target* target, unsigned int offset, const uint8_t* data, size_t len);
};

struct i2c_bitbash_master {
	i2c_master i2c;
	bitbash_device basher;
};

// Installs the bit-bashed routines (always) and frees a stuck bus:
// ETIMEDOUT when SDA stays low through 32 clocks.
int i2c_bitbash_setup(i2c_bitbash_master* master, const bitbash_operations* op);

} // namespace nimb
