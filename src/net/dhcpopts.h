// DHCP option blocks: options in their wire encoding (tag, length, data;
// tags 0 and 255 a single byte), with find, set and fetch reaching into
// encapsulating options (tag (outer << 8) | inner).
#pragma once

#include "core/compiler.h"

namespace nimb {

enum : uint8_t {
	DHCP_PAD = 0,
	DHCP_END = 255,
};

// Encapsulated tags and plain ones both lie in this range.
constexpr bool dhcp_option_tag_valid(uint64_t tag) { return tag >= 1 && tag <= 0xfefe; }
constexpr unsigned int dhcp_encapsulator(unsigned int tag) { return tag >> 8; }
constexpr unsigned int dhcp_encapsulated(unsigned int tag) { return tag & 0xff; }
constexpr unsigned int dhcp_encap_tag(unsigned int outer, unsigned int inner) { return (outer << 8) | inner; }

struct dhcp_option_block {
	uint8_t* data;
	// The bytes that count; those up to max_len are zero.
	size_t len;
	size_t max_len;
	// Called with a new used length; may move data and change max_len.
	int (*resize)(dhcp_option_block* options, size_t len);
};

// Any length up to the maximum; ENOSPC beyond.
int dhcp_option_block_fixed_resize(dhcp_option_block* options, size_t len);

void dhcp_option_block_init(dhcp_option_block* options, void* data, size_t max_len,
	int (*resize)(dhcp_option_block*, size_t));
void dhcp_option_block_update_length(dhcp_option_block* options);

// Offset of the option, or ENOENT; *encap_offset (if given) receives the
// encapsulator's offset, or stays untouched when there is none.
int dhcp_option_find(dhcp_option_block* options, unsigned int tag, int* encap_offset);
// Offset of the option, or an error; a length of 0 deletes.
int dhcp_option_set(dhcp_option_block* options, unsigned int tag, const void* data, size_t len);
// 0 or an error.
int dhcp_option_block_store(dhcp_option_block* options, unsigned int tag, const void* data, size_t len);
// The option's full data length (copying what fits), or ENOENT.
int dhcp_option_block_fetch(dhcp_option_block* options, unsigned int tag, void* data, size_t len);

} // namespace nimb
