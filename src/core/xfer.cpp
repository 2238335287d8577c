#include "core/xfer.h"
#include "core/errno.h"
#include "core/open.h"
#include "core/pages.h"
#include "core/string.h"

namespace nimb {

FILE_NUMBER(FILENO_xfer);

INTERFACE_OPERATION_KEY(transfer_window);
INTERFACE_OPERATION_KEY(transfer_window_changed);
INTERFACE_OPERATION_KEY(transfer_alloc_buffer);
INTERFACE_OPERATION_KEY(transfer_deliver);
INTERFACE_OPERATION_KEY(transfer_redirect);
INTERFACE_OPERATION_KEY(transfer_peer_buffer);

constinit const transfer_metadata transfer_metadata_empty = {};

size_t transfer_window(object_interface* intf) {
	object_interface* dest;
	auto handler = interface_find_op(transfer_window_key, intf, &dest);
	size_t window = handler ? handler(interface_owner(dest)) : ~size_t{0};
	interface_release(dest);
	return window;
}

void transfer_window_changed(object_interface* intf) { interface_poke(intf, transfer_window_changed_key); }

io_buffer* transfer_alloc_buffer(object_interface* intf, size_t length) {
	object_interface* dest;
	auto handler = interface_find_op(transfer_alloc_buffer_key, intf, &dest);
	io_buffer* iobuf = handler ? handler(interface_owner(dest), length) : io_buffer_alloc(length);
	interface_release(dest);
	return iobuf;
}

int transfer_deliver(object_interface* intf, io_buffer* iobuf, const transfer_metadata* meta) {
	object_interface* dest;
	auto handler = interface_find_op(transfer_deliver_key, intf, &dest);
	int rc;
	if (handler) {
		rc = handler(interface_owner(dest), iobuf, meta);
	} else {
		io_buffer_free(iobuf);
		rc = ERR(EPIPE);
	}
	interface_release(dest);
	return rc;
}

int transfer_redirect_va(object_interface* intf, int kind, va_list args) {
	object_interface* peer = interface_hold(intf->peer);
	const void* entry = interface_descriptor_find_op(peer->desc, &transfer_redirect_key);
	int rc;
	if (entry) {
		auto handler = *static_cast<int (*const*)(void*, int, va_list)>(entry);
		rc = handler(interface_owner(peer), kind, args);
	} else {
		// The temporary interface keeps a line to the peer's owner
		// across the reopening, which restarts the peer.
		object_interface tmp = INTERFACE_INIT(&null_interface_desc, nullptr);
		interface_plug(&tmp, peer);
		rc = transfer_reopen_va(peer, kind, args);
		if (rc == 0) {
			transfer_window_changed(peer);
			transfer_window_changed(&tmp);
		} else {
			interface_close(&tmp, rc);
		}
		interface_unplug(&tmp);
	}
	interface_release(peer);
	return rc;
}

int transfer_redirect(object_interface* intf, int kind, ...) {
	va_list args;
	va_start(args, kind);
	int rc = transfer_redirect_va(intf, kind, args);
	va_end(args);
	return rc;
}

transfer_buffer* transfer_peer_buffer(object_interface* intf) {
	object_interface* buffer_dest;
	object_interface* deliver_dest;
	auto handler = interface_find_op(transfer_peer_buffer_key, intf, &buffer_dest);
	bool delivers = interface_find_op(transfer_deliver_key, intf, &deliver_dest) != nullptr;
	transfer_buffer* buffer = nullptr;
	if (handler && delivers && buffer_dest == deliver_dest)
		buffer = handler(interface_owner(buffer_dest));
	interface_release(deliver_dest);
	interface_release(buffer_dest);
	return buffer;
}

int transfer_deliver_buffer(object_interface* intf, io_buffer* iobuf) {
	return transfer_deliver(intf, iobuf, &transfer_metadata_empty);
}

int transfer_deliver_bytes_meta(object_interface* intf, const void* data, size_t length,
				const transfer_metadata* meta) {
	io_buffer* iobuf = transfer_alloc_buffer(intf, length);
	if (!iobuf)
		return ERR(ENOMEM);
	memcpy(io_buffer_put(iobuf, length), data, length);
	return transfer_deliver(intf, iobuf, meta);
}

int transfer_deliver_bytes(object_interface* intf, const void* data, size_t length) {
	return transfer_deliver_bytes_meta(intf, data, length, &transfer_metadata_empty);
}

int transfer_seek(object_interface* intf, uint64_t offset) {
	transfer_metadata meta = {};
	meta.flags = TRANSFER_FLAG_ABSOLUTE;
	meta.offset = offset;
	io_buffer* iobuf = transfer_alloc_buffer(intf, 0);
	if (!iobuf)
		return ERR(ENOMEM);
	return transfer_deliver(intf, iobuf, &meta);
}

int transfer_buffer_write(transfer_buffer* buffer, uint64_t offset, const void* data, size_t length) {
	uint64_t end = offset + length;
	if (end < offset)
		return ERR(EOVERFLOW);
	if (end > buffer->length) {
		int rc = buffer->op->resize(buffer, end);
		if (rc != 0)
			return rc;
		buffer->length = end;
	}
	buffer->op->write(buffer, offset, data, length);
	return 0;
}

int transfer_buffer_deliver(transfer_buffer* buffer, io_buffer* iobuf, const transfer_metadata* meta) {
	uint64_t position = meta->offset;
	int rc;
	// A relative offset that wraps would land at the start of the data.
	if (!(meta->flags & TRANSFER_FLAG_ABSOLUTE) && position + buffer->position < position) {
		rc = ERR(EOVERFLOW);
	} else {
		if (!(meta->flags & TRANSFER_FLAG_ABSOLUTE))
			position += buffer->position;
		size_t length = io_buffer_length(iobuf);
		rc = transfer_buffer_write(buffer, position, iobuf->data, length);
		if (rc == 0)
			buffer->position = position + length;
	}
	io_buffer_free(iobuf);
	return rc;
}

namespace {

constexpr uint64_t USER_BLOCK_ROUNDING = 4096;

// Reallocation copies the whole block, so growing by exactly what each
// delivery needs would make a download of unknown length (chunked HTTP)
// cost time in the square of its size.  A block that already holds data
// grows by half again, so the copies stay in proportion to the size; the
// first allocation is exact, as a known length is asked for at once.  The
// length stays what was written: only the block is larger.
int user_resize(transfer_buffer* buffer, uint64_t length) {
	if (length <= buffer->capacity)
		return 0;
	if (length != static_cast<size_t>(length))
		return ERR(ENOSPC);
	uint64_t roomy = length;
	if (buffer->length) {
		uint64_t grown = length + length / 2;
		grown = (grown + USER_BLOCK_ROUNDING - 1) & ~(USER_BLOCK_ROUNDING - 1);
		if (grown > length && grown == static_cast<size_t>(grown))
			roomy = grown;
	}
	void* data = page_realloc(*buffer->data, static_cast<size_t>(roomy));
	// Memory may run short of the headroom but not of the need.
	if (!data && roomy > length) {
		roomy = length;
		data = page_realloc(*buffer->data, static_cast<size_t>(length));
	}
	if (!data)
		return ERR(ENOSPC);
	*buffer->data = data;
	buffer->capacity = roomy;
	return 0;
}

void user_write(transfer_buffer* buffer, uint64_t offset, const void* data, size_t length) {
	memcpy(static_cast<uint8_t*>(*buffer->data) + offset, data, length);
}

void user_read(transfer_buffer* buffer, uint64_t offset, void* data, size_t length) {
	memcpy(data, static_cast<const uint8_t*>(*buffer->data) + offset, length);
}

} // namespace

constinit const transfer_buffer_operations transfer_buffer_user_operations = {
	user_resize, user_write, user_read,
};

} // namespace nimb
