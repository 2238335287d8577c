// TFTP, TFTM and MTFTP downloads ("tftp", "tftm" and "mtftp" URIs), and
// the working URI that follows the next server.
#pragma once

#include "core/bitmap.h"
#include "core/interface.h"
#include "core/retry.h"
#include "core/socket.h"

namespace nimb {

struct uri;

enum : uint16_t {
	TFTP_RRQ = 1,
	TFTP_DATA = 3,
	TFTP_ACK = 4,
	TFTP_ERROR = 5,
	TFTP_OACK = 6,
};

enum : uint32_t {
	// Acknowledge what arrives.
	TFTP_FL_SEND_ACK = 0x01,
	// Ask for "blksize" and "tsize".
	TFTP_FL_RRQ_SIZES = 0x02,
	// Ask for "multicast".
	TFTP_FL_RRQ_MULTICAST = 0x04,
	// Listen on the PXE multicast group first.
	TFTP_FL_MTFTP_RECOVERY = 0x08,
	// A data block has been taken: the block size is fixed.
	TFTP_FL_DATA_SEEN = 0x10,
	// The options were taken: a repeated acknowledgement of them only
	// asks for block 0 to be acknowledged again.
	TFTP_FL_OACK_SEEN = 0x20,
	// A block shorter than the block size has come: the file ends there.
	TFTP_FL_END_SEEN = 0x40,
};

constexpr unsigned int TFTP_PORT = 69;
constexpr unsigned int MTFTP_PORT = 1759;
constexpr unsigned int MTFTP_MAX_TIMEOUTS = 3;
constexpr size_t TFTP_DEFAULT_BLKSIZE = 512;
// What one Ethernet frame carries without fragments.
constexpr size_t TFTP_MAX_BLKSIZE = 1432;
// The smallest block size a server may choose.
constexpr size_t TFTP_MIN_BLKSIZE = 8;
// Consumers place data at 32-bit offsets: no file goes past this.
constexpr uint64_t TFTP_MAX_FILESIZE = 0x100000000ull;

struct tftp_request {
	refcount refcnt;
	// To the consumer.
	object_interface xfer;
	uri* u;
	object_interface socket;
	object_interface mc_socket;
	uint32_t blksize;
	// The largest block size the read request allows the server.
	uint32_t asked_blksize;
	uint64_t tsize;
	unsigned int port;
	// Where the read request goes, once its name is resolved; only
	// this address may answer.
	socket_address server;
	// All zero until the server's first packet.
	socket_address peer;
	uint32_t flags;
	unsigned int mtftp_timeouts;
	bitmap map;
	// The index of the short block that ends the file (TFTP_FL_END_SEEN).
	uint32_t end_block;
	uint64_t filesize;
	retry_timer timer;
};

int tftp_core_open(object_interface* xfer, uri* u, unsigned int default_port, socket_address* multicast,
		   uint32_t flags);

} // namespace nimb
