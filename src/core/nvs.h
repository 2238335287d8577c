// Non-volatile storage: a small adapter memory (serial EEPROM, flash, a VPD
// field) addressed in words, read and written in pieces that never cross
// the device's blocks.
#pragma once

#include "core/compiler.h"

namespace nimb {

struct nvs_device {
	// A word is 1 << word_len_log2 bytes; addresses count words.
	uint32_t word_len_log2;
	// In words.
	uint32_t size;
	// In words; 0 means no block boundaries.
	uint32_t block_size;
	int (*read)(nvs_device* nvs, unsigned int address, void* data, size_t len);
	int (*write)(nvs_device* nvs, unsigned int address, const void* data, size_t len);
};

[[nodiscard]] int nvs_device_read(nvs_device* nvs, unsigned int address, void* data, size_t len);
// Each piece is read back and compared: EIO when it differs.
[[nodiscard]] int nvs_device_write(nvs_device* nvs, unsigned int address, const void* data, size_t len);

} // namespace nimb
