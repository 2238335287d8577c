// DHCP option blocks under arbitrary contents and edits: the input gives a
// block (its maximum and first bytes) and a list of finds, sets, fetches
// and length updates.  The block lives in a heap buffer of exactly its
// maximum, so AddressSanitizer catches any access past it; a set that
// succeeds must be fetched back as written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/errno.h"
#include "net/dhcpopts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
	if (size < 2)
		return 0;
	size_t max = data[0] + 1;
	size_t initial = data[1] < max ? data[1] : max;
	data += 2;
	size -= 2;
	if (initial > size)
		initial = size;
	auto* buffer = static_cast<uint8_t*>(std::malloc(max));
	std::memset(buffer, 0, max);
	std::memcpy(buffer, data, initial);
	data += initial;
	size -= initial;

	nimb::dhcp_option_block options;
	nimb::dhcp_option_block_init(&options, buffer, max, nimb::dhcp_option_block_fixed_resize);
	if (options.len > max)
		std::abort();

	while (size >= 4) {
		uint8_t op = data[0] & 3;
		unsigned int tag = (unsigned int)(data[1] << 8 | data[2]);
		// Mostly plain tags and encapsulations of 43 and 175.
		if (data[1] & 0x80)
			tag &= 0xff;
		else if (data[1] & 0x40)
			tag = (tag & 0xff) | ((data[1] & 1) ? 0xaf00 : 0x2b00);
		size_t len = data[3];
		data += 4;
		size -= 4;
		if (len > size)
			len = size;
		uint8_t out[300];
		switch (op) {
		case 0: {
			int encap = -1;
			int rc = nimb::dhcp_option_find(&options, tag, &encap);
			if (rc >= 0 && (size_t)rc >= options.len)
				std::abort();
			break;
		}
		case 1: {
			int rc = nimb::dhcp_option_set(&options, tag, data, len);
			if (options.len > options.max_len)
				std::abort();
			if (rc >= 0 && len && tag != 255) {
				int got = nimb::dhcp_option_block_fetch(&options, tag, out, sizeof(out));
				if (got != (int)len || std::memcmp(out, data, len) != 0)
					std::abort();
			}
			data += len;
			size -= len;
			break;
		}
		case 2: {
			int got = nimb::dhcp_option_block_fetch(&options, tag, out, len);
			if (got > 255)
				std::abort();
			break;
		}
		case 3:
			nimb::dhcp_option_block_update_length(&options);
			if (options.len > options.max_len)
				std::abort();
			break;
		}
	}
	std::free(buffer);
	return 0;
}
