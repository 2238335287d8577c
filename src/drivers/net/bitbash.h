// Bit-bashing: protocols driven by toggling an adapter's general-purpose
// register bits, through the line accessors the driver supplies.
#pragma once

#include "core/compiler.h"

namespace nimb {

struct bitbash_device;

struct bitbash_operations {
	// Both may be absent.
	void (*open)(bitbash_device* basher);
	void (*close)(bitbash_device* basher);
	// value is 0 or all ones.
	void (*write)(bitbash_device* basher, unsigned int bit_id, uint32_t value);
	// Non-zero when the line is high.
	int (*read)(bitbash_device* basher, unsigned int bit_id);
};

struct bitbash_device {
	const bitbash_operations* op;
};

void bitbash_write_bit(bitbash_device* basher, unsigned int bit_id, uint32_t value);
// 0 or all ones.
int bitbash_read_bit(bitbash_device* basher, unsigned int bit_id);
void bitbash_open(bitbash_device* basher);
void bitbash_close(bitbash_device* basher);

} // namespace nimb
