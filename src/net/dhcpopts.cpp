/*
 * Edits DHCP options in place inside one flat byte buffer. Finding, changing and reading all rest
 * on the same walk, which steps over options by their length bytes and goes at most one level
 * down, into an encapsulator. A change finds the old option, gets room through the block's resize
 * callback, shifts the bytes behind it and then writes the new one. The block must be set up
 * first, because lookups search only the used length measured then and kept current by later
 * changes.
 */
#include "net/dhcpopts.h"

#include "core/file_number.h"
#include "core/errno.h"
#include "core/string.h"

namespace nimb {

FILE_NUMBER(FILENO_dhcpopts);

namespace {

// The option's whole length at offset, or 0 when it does not fit in the
// span left (its length byte included): a walk ends there.
size_t option_total_len(const uint8_t* data, size_t offset, size_t span) {
	if (span < 1)
		return 0;
	uint8_t tag = data[offset];
	if (tag == DHCP_PAD || tag == DHCP_END)
		return 1;
	if (span < 2)
		return 0;
	// The length byte counts only the data, so tag and length byte add 2: the option 53 1 5 takes
	// 3 bytes.
	size_t total = static_cast<size_t>(data[offset + 1]) + 2;
	return total <= span ? total : 0;
}

// A pad or end byte written as an option's tag (plain, encapsulator or
// inner) would make the options behind it unreadable.
bool dhcp_option_tag_settable(unsigned int tag) {
	if (tag > 0xffff)
		return false;
	// The tag 0x0100 has the inner byte 0, a pad, and is refused here; 0xff01 passes and is
	// refused by the test on the outer byte.
	unsigned int low = dhcp_encapsulated(tag);
	if (low == DHCP_PAD || low == DHCP_END)
		return false;
	unsigned int outer = dhcp_encapsulator(tag);
	return tag <= 0xff || outer != DHCP_END;
}

} // namespace

int dhcp_option_block_fixed_resize(dhcp_option_block* options, size_t len) {
	return len <= options->max_len ? 0 : ERR(ENOSPC);
}

// The buffer must already hold options or zeros, because the used length is measured from its
// content.
void dhcp_option_block_init(dhcp_option_block* options, void* data, size_t max_len,
	int (*resize)(dhcp_option_block*, size_t)) {
	options->data = static_cast<uint8_t*>(data);
	options->max_len = max_len;
	options->resize = resize;
	dhcp_option_block_update_length(options);
}

void dhcp_option_block_update_length(dhcp_option_block* options) {
	size_t offset = 0;
	size_t used = 0;
	// Pads between options count as used, pads at the tail do not: 53 1 5 255 0 0 gives a length
	// of 4.
	while (offset < options->max_len) {
		size_t total = option_total_len(options->data, offset, options->max_len - offset);
		if (!total)
			break;
		if (options->data[offset] != DHCP_PAD)
			used = offset + total;
		offset += total;
	}
	options->len = used;
}

int dhcp_option_find(dhcp_option_block* options, unsigned int tag, int* encap_offset) {
	if (tag == DHCP_PAD)
		return ERR(ENOENT, 1);
	unsigned int want = tag;
	size_t offset = 0;
	size_t span = options->len;
	while (true) {
		size_t total = option_total_len(options->data, offset, span);
		if (!total)
			return ERR(ENOENT, 2);
		span -= total;
		uint8_t here = options->data[offset];
		if (here == DHCP_END) {
			if (want == DHCP_END)
				return static_cast<int>(offset);
			return ERR(ENOENT, 3);
		}
		if (here == want)
			return static_cast<int>(offset);
		// The tag 0xaf02 stops at option 175 and then looks for 2 in that option's data alone. The
		// walk does not come back out, so a second option 175 is not searched.
		if (want > 0xff && here == dhcp_encapsulator(want)) {
			if (encap_offset)
				*encap_offset = static_cast<int>(offset);
			want = dhcp_encapsulated(want);
			span = total - 2;
			offset += 2;
			// An empty inner tag (encapsulated 0) is never found.
			if (want == DHCP_PAD)
				return ERR(ENOENT, 4);
			continue;
		}
		offset += total;
	}
}

// The data must not lie inside the block itself: the block's bytes are moved before the data is
// copied.
int dhcp_option_set(dhcp_option_block* options, unsigned int tag, const void* data, size_t len) {
	if (!dhcp_option_tag_settable(tag))
		return ERR(ENOTTY);
	size_t new_len = len ? len + 2 : 0;

	int end = dhcp_option_find(options, DHCP_END, nullptr);
	size_t end_offset = end >= 0 ? static_cast<size_t>(end) : options->len;

	int encap_offset = -1;
	int found = dhcp_option_find(options, tag, &encap_offset);
	size_t offset;
	size_t old_len;
	if (found >= 0) {
		offset = static_cast<size_t>(found);
		old_len = options->data[offset] == DHCP_END ? 1 : static_cast<size_t>(options->data[offset + 1]) + 2;
	} else {
		old_len = 0;
		if (!len)
			return ERR(ENOENT, 5);
		if (tag > 0xff) {
			if (encap_offset < 0) {
				// A new encapsulator is written as tag, 1, 255; the inner option then goes in
				// front of that end byte.
				static const uint8_t empty_space = DHCP_END;
				int rc = dhcp_option_set(options, dhcp_encapsulator(tag), &empty_space, 1);
				if (rc < 0)
					return rc;
				encap_offset = rc;
			}
			offset = static_cast<size_t>(encap_offset) + 2;
		} else {
			// A new plain option takes the place of the end option and pushes it back, or is
			// appended when there is none.
			offset = end_offset;
		}
	}
	// Tag and length byte are included here, so an option holds at most 253 bytes of data.
	if (new_len > 0xff)
		return ERR(ENOSPC, 1);

	// The encapsulator's length byte must take the difference.
	if (encap_offset >= 0) {
		// With 250 bytes inside, replacing an inner option of 6 bytes by one of 12 would need 256
		// and is refused.
		intptr_t encap_len = options->data[encap_offset + 1];
		encap_len += static_cast<intptr_t>(new_len) - static_cast<intptr_t>(old_len);
		if (encap_len > 0xff)
			return ERR(ENOSPC, 2);
	}

	size_t old_used = options->len;
	size_t new_used = old_used + new_len - old_len;
	if (new_used > options->max_len) {
		size_t old_max = options->max_len;
		int rc = options->resize(options, new_used);
		if (rc != 0)
			return rc;
		// Bytes gained from the resize may hold anything, but those behind the used length must be
		// zero.
		memset(options->data + old_max, 0, options->max_len - old_max);
	}
	if (encap_offset >= 0)
		options->data[encap_offset + 1] = static_cast<uint8_t>(options->data[encap_offset + 1] + new_len - old_len);

	options->len = new_used;
	// The options behind this one follow its new length.
	size_t tail = old_used - (offset + old_len);
	memmove(options->data + offset + new_len, options->data + offset + old_len, tail);
	if (new_used < old_used)
		memset(options->data + new_used, 0, old_used - new_used);
	// This comes after the move and the clearing, so storage that shrinks here loses only unused
	// bytes.
	if (new_used < options->max_len) {
		int rc = options->resize(options, new_used);
		if (rc != 0)
			return rc;
	}

	if (len) {
		options->data[offset] = static_cast<uint8_t>(tag);
		options->data[offset + 1] = static_cast<uint8_t>(len);
		memcpy(options->data + offset + 2, data, len);
	}

	// An encapsulator holding only its end option goes as a whole.
	if (encap_offset >= 0 && options->data[encap_offset + 1] <= 1) {
		int rc = dhcp_option_set(options, dhcp_encapsulator(tag), nullptr, 0);
		if (rc < 0)
			return rc;
	}
	return static_cast<int>(offset);
}

int dhcp_option_block_store(dhcp_option_block* options, unsigned int tag, const void* data, size_t len) {
	int rc = dhcp_option_set(options, tag, data, len);
	// Deleting what is not there is no failure.
	if (rc < 0 && !(len == 0 && error_is(rc, POSIX_ENOENT)))
		return rc;
	return 0;
}

// The result can be larger than len, which tells the caller that the copy was cut; a len of 0 just
// asks for the length.
int dhcp_option_block_fetch(dhcp_option_block* options, unsigned int tag, void* data, size_t len) {
	int offset = dhcp_option_find(options, tag, nullptr);
	if (offset < 0)
		return offset;
	const uint8_t* option = options->data + offset;
	// The end option has no data.
	if (option[0] == DHCP_END)
		return 0;
	size_t option_len = option[1];
	if (len)
		memcpy(data, option + 2, option_len < len ? option_len : len);
	return static_cast<int>(option_len);
}

} // namespace nimb
