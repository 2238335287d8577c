#include "net/fragment.h"

#include "core/heap.h"
#include "core/string.h"

namespace nimb {

namespace {

constinit size_t held_bytes = 0;

size_t buffer_size(const io_buffer* iobuf) {
	return static_cast<size_t>(static_cast<uint8_t*>(iobuf->end) - static_cast<uint8_t*>(iobuf->head));
}

void fragment_free(fragment_buffer* fragment) {
	fragment_reassembler* fragments = fragment->fragments;
	retry_timer_stop(&fragment->timer);
	list_del(&fragment->list);
	fragments->count--;
	held_bytes -= buffer_size(fragment->iobuf);
	io_buffer_free(fragment->iobuf);
	free(fragment);
}

void fragment_expired(retry_timer* timer, int) {
	fragment_free(container_of(timer, fragment_buffer, timer));
}

// Makes room for `needed` more held bytes by discarding the oldest partial
// datagrams of this reassembler other than `keep`.
bool fragment_make_room(fragment_reassembler* fragments, size_t needed, fragment_buffer* keep) {
	while (held_bytes + needed > FRAGMENT_MAX_HELD_BYTES) {
		fragment_buffer* oldest = nullptr;
		list_for_each_entry_reverse(fragment, &fragments->list, fragment_buffer, list) {
			if (fragment != keep) {
				oldest = fragment;
				break;
			}
		}
		if (!oldest)
			return false;
		fragment_free(oldest);
	}
	return true;
}

// Appends the fragment's payload to the held datagram; false when the
// fragment was dropped (the held datagram stays).
bool fragment_join(fragment_reassembler* fragments, fragment_buffer* fragment, io_buffer* iobuf, size_t hdrlen) {
	io_buffer* held = fragment->iobuf;
	size_t held_len = io_buffer_length(held);
	size_t payload = io_buffer_length(iobuf) - hdrlen;
	size_t total = held_len + payload;
	if (total > fragments->max_len) {
		io_buffer_free(iobuf);
		return false;
	}

	size_t headroom = io_buffer_headroom(held);
	size_t old_size = buffer_size(held);
	// The joined buffer replaces the held one; both exist while copying.
	size_t growth = headroom + total > old_size ? headroom + total - old_size : 0;
	if (!fragment_make_room(fragments, growth, fragment)) {
		io_buffer_free(iobuf);
		return false;
	}
	io_buffer* joined = io_buffer_alloc(headroom + total);
	if (!joined) {
		io_buffer_free(iobuf);
		return false;
	}
	io_buffer_reserve(joined, headroom);
	memcpy(io_buffer_put(joined, held_len), held->data, held_len);
	memcpy(io_buffer_put(joined, payload), static_cast<uint8_t*>(iobuf->data) + hdrlen, payload);
	io_buffer_free(iobuf);
	held_bytes -= old_size;
	io_buffer_free(held);
	held_bytes += buffer_size(joined);
	fragment->iobuf = joined;
	retry_timer_stop(&fragment->timer);
	return true;
}

} // namespace

size_t fragment_held_bytes() { return held_bytes; }

io_buffer* fragment_reassemble(fragment_reassembler* fragments, io_buffer* iobuf, size_t* hdrlen) {
	size_t offset = fragments->fragment_offset(iobuf, *hdrlen);
	bool more = fragments->more_fragments(iobuf, *hdrlen);

	list_for_each_entry(fragment, &fragments->list, fragment_buffer, list) {
		if (!fragments->is_fragment(fragment, iobuf, *hdrlen))
			continue;
		// In order only: the fragment must start where the data held ends.
		if (offset != io_buffer_length(fragment->iobuf) - fragment->hdrlen) {
			io_buffer_free(iobuf);
			return nullptr;
		}
		if (!fragment_join(fragments, fragment, iobuf, *hdrlen))
			return nullptr;
		if (more) {
			retry_timer_start_fixed(&fragment->timer, FRAGMENT_TIMEOUT);
			return nullptr;
		}
		// Complete: the datagram leaves the reassembler.
		io_buffer* complete = fragment->iobuf;
		*hdrlen = fragment->hdrlen;
		held_bytes -= buffer_size(complete);
		list_del(&fragment->list);
		fragments->count--;
		free(fragment);
		return complete;
	}

	// Only a first fragment opens a datagram.
	if (offset != 0) {
		io_buffer_free(iobuf);
		return nullptr;
	}
	// A single fragment is the whole datagram.
	if (!more)
		return iobuf;

	size_t size = buffer_size(iobuf);
	if (io_buffer_length(iobuf) > fragments->max_len) {
		io_buffer_free(iobuf);
		return nullptr;
	}
	if (fragments->count >= FRAGMENT_MAX_REASSEMBLIES) {
		fragment_buffer* oldest = list_last_entry(&fragments->list, fragment_buffer, list);
		fragment_free(oldest);
	}
	if (!fragment_make_room(fragments, size, nullptr)) {
		io_buffer_free(iobuf);
		return nullptr;
	}
	auto* fragment = static_cast<fragment_buffer*>(malloc_zeroed(sizeof(fragment_buffer)));
	if (!fragment) {
		io_buffer_free(iobuf);
		return nullptr;
	}
	fragment->iobuf = iobuf;
	fragment->hdrlen = *hdrlen;
	fragment->fragments = fragments;
	retry_timer_init(&fragment->timer, fragment_expired, nullptr);
	list_push_front(&fragment->list, &fragments->list);
	fragments->count++;
	held_bytes += size;
	retry_timer_start_fixed(&fragment->timer, FRAGMENT_TIMEOUT);
	return nullptr;
}

} // namespace nimb
