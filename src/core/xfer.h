// Data transfer: streams of I/O buffers delivered through plugged interface
// pairs, the receiver's window for flow control, redirection, and transfer
// buffers that collect deliveries at any offset.
#pragma once

#include "core/interface.h"
#include "core/iobuf.h"

namespace nimb {

// The full record comes with the socket openers; here it is only named.
struct socket_address;
struct net_device;

enum : uint32_t {
	// The offset counts from the start of the data, not from the
	// receiver's current position.
	TRANSFER_FLAG_ABSOLUTE = 1,
};

struct transfer_metadata {
	uint32_t flags;
	uint64_t offset;
	socket_address* src;
	socket_address* dest;
	net_device* netdev;
};

extern const transfer_metadata transfer_metadata_empty;

// What a location given to a redirect or an opener is.
enum location_kind : int {
	LOCATION_URI = 1,	 // a parsed uri
	LOCATION_URI_STRING = 2, // a URI text
	LOCATION_SOCKET = 3,	 // semantics, peer address, local address or none
};

struct transfer_buffer;

struct transfer_buffer_operations {
	int (*resize)(transfer_buffer* buffer, uint64_t length);
	void (*write)(transfer_buffer* buffer, uint64_t offset, const void* data, size_t length);
	void (*read)(transfer_buffer* buffer, uint64_t offset, void* data, size_t length);
};

struct transfer_buffer {
	// The buffer writes through this, so its owner sees every move.
	void** data;
	uint64_t length;
	// Where the next relative delivery goes.
	uint64_t position;
	const transfer_buffer_operations* op;
	// Bytes the user-memory block can hold (at least the length); 0 when
	// unknown, so the first growth reallocates.
	uint64_t capacity = 0;
};

// Data in user memory (the platform's pages), growing on demand.
extern const transfer_buffer_operations transfer_buffer_user_operations;

INTERFACE_OPERATION(transfer_window, size_t);
INTERFACE_OPERATION(transfer_window_changed, void);
INTERFACE_OPERATION(transfer_alloc_buffer, io_buffer*, size_t);
INTERFACE_OPERATION(transfer_deliver, int, io_buffer*, const transfer_metadata*);
INTERFACE_OPERATION(transfer_redirect, int, int, va_list);
INTERFACE_OPERATION(transfer_peer_buffer, transfer_buffer*);

// Unlimited without a handler.
size_t transfer_window(object_interface* intf);
void transfer_window_changed(object_interface* intf);
// io_buffer_alloc without a handler.
[[nodiscard]] io_buffer* transfer_alloc_buffer(object_interface* intf, size_t length);
// The receiver owns the buffer whatever the status; without a handler it is
// freed and the status is EPIPE.
int transfer_deliver(object_interface* intf, io_buffer* iobuf, const transfer_metadata* meta);
// Asked of the peer only; without a handler the peer is reopened there.
int transfer_redirect_va(object_interface* intf, int kind, va_list args);
int transfer_redirect(object_interface* intf, int kind, ...);
// Answered only by the interface that also answers deliveries.
transfer_buffer* transfer_peer_buffer(object_interface* intf);

int transfer_deliver_buffer(object_interface* intf, io_buffer* iobuf);
int transfer_deliver_bytes_meta(object_interface* intf, const void* data, size_t length,
				const transfer_metadata* meta);
int transfer_deliver_bytes(object_interface* intf, const void* data, size_t length);
int transfer_seek(object_interface* intf, uint64_t offset);

int transfer_buffer_write(transfer_buffer* buffer, uint64_t offset, const void* data, size_t length);
int transfer_buffer_deliver(transfer_buffer* buffer, io_buffer* iobuf, const transfer_metadata* meta);

} // namespace nimb
