// Reassembly of fragmented datagrams, shared by the network layers.
// Fragments must arrive in order, the first one first; anything else is
// dropped and the partial datagram times out.
#pragma once

#include "core/iobuf.h"
#include "core/list.h"
#include "core/retry.h"

namespace nimb {

struct fragment_reassembler;

struct fragment_buffer {
	list_head list;
	// The datagram so far, its network-layer header included.
	io_buffer* iobuf;
	size_t hdrlen;
	// Its time-out discards the partial datagram.
	retry_timer timer;
	fragment_reassembler* fragments;
};

struct fragment_reassembler {
	// The newest first.
	list_head list;
	bool (*is_fragment)(fragment_buffer* fragment, io_buffer* iobuf, size_t hdrlen);
	size_t (*fragment_offset)(io_buffer* iobuf, size_t hdrlen);
	bool (*more_fragments)(io_buffer* iobuf, size_t hdrlen);
	// The largest datagram the network layer can carry, header included.
	size_t max_len;
	// Partial datagrams held now.
	unsigned int count;
};

#define FRAGMENT_REASSEMBLER_INIT(self, is_fragment, offset, more, max_len) \
	{ LIST_HEAD_INIT((self).list), (is_fragment), (offset), (more), (max_len), 0 }

// Bounds on what partial datagrams may hold, so that a flood of fragments
// cannot take the heap: per reassembler, and in bytes over all of them.
// The oldest partial datagram makes way for a new one.
inline constexpr unsigned int FRAGMENT_MAX_REASSEMBLIES = 8;
inline constexpr size_t FRAGMENT_MAX_HELD_BYTES = 160 * 1024;
inline constexpr uint64_t FRAGMENT_TIMEOUT = 512;

// Takes the fragment; returns the complete datagram (and its header
// length) or none when the fragment was kept or dropped.
[[nodiscard]] io_buffer* fragment_reassemble(fragment_reassembler* fragments, io_buffer* iobuf, size_t* hdrlen);

// Bytes held by partial datagrams of every reassembler.
size_t fragment_held_bytes();

} // namespace nimb
