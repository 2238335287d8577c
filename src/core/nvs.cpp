// Non-volatile storage access (see the header).
#include "core/nvs.h"

#include "core/errno.h"
#include "core/heap.h"
#include "core/string.h"

namespace nimb {

FILE_NUMBER(FILENO_nvs);

namespace {

// The bytes from address up to the end of its block, at most len.
size_t piece_of(const nvs_device* nvs, unsigned int address, size_t len) {
	if (!nvs->block_size)
		return len;
	// With blocks of 8 words of 2 bytes, address 6 leaves 2 words, or 4 bytes. A 10-byte transfer
	// is thus split into 4 bytes at address 6 and 6 bytes at address 8.
	size_t room = size_t{nvs->block_size - address % nvs->block_size} << nvs->word_len_log2;
	return len < room ? len : room;
}

} // namespace

int nvs_device_read(nvs_device* nvs, unsigned int address, void* data, size_t len) {
	auto* out = static_cast<uint8_t*>(data);
	while (len) {
		size_t piece = piece_of(nvs, address, len);
		int rc = nvs->read(nvs, address, out, piece);
		if (rc != 0)
			return rc;
		out += piece;
		// The length counts bytes but the address counts words, hence the shift.
		address += static_cast<unsigned int>(piece >> nvs->word_len_log2);
		len -= piece;
	}
	return 0;
}

// Stops at the first piece that fails, leaving the earlier ones written, so an error can mean a
// partly updated area.
int nvs_device_write(nvs_device* nvs, unsigned int address, const void* data, size_t len) {
	const auto* in = static_cast<const uint8_t*>(data);
	while (len) {
		size_t piece = piece_of(nvs, address, len);
		int rc = nvs->write(nvs, address, in, piece);
		if (rc != 0)
			return rc;
		auto* check = static_cast<uint8_t*>(malloc(piece));
		if (!check)
			return ERR(ENOMEM);
		rc = nvs_device_read(nvs, address, check, piece);
		// A successful write call is not enough: the piece must also read back the same.
		if (rc == 0 && memcmp(check, in, piece) != 0)
			rc = ERR(EIO);
		free(check);
		if (rc != 0)
			return rc;
		in += piece;
		address += static_cast<unsigned int>(piece >> nvs->word_len_log2);
		len -= piece;
	}
	return 0;
}

} // namespace nimb
