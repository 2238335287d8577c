// The SCSI RDMA Protocol initiator: SCSI commands to a storage target as
// information units over a message transport; the target moves the data
// itself, by RDMA, to and from the buffers the commands describe.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/interface.h"
#include "net/scsi.h"

namespace nimb {

inline constexpr size_t SRP_PORT_ID_LEN = 16;

enum : uint8_t {
	SRP_LOGIN_REQ = 0x00,
	SRP_CMD = 0x02,
	SRP_LOGIN_RSP = 0xc0,
	SRP_RSP = 0xc1,
	SRP_LOGIN_REJ = 0xc2,
};

inline constexpr size_t SRP_LOGIN_REQ_LEN = 64;
inline constexpr size_t SRP_LOGIN_RSP_MIN = 52;
inline constexpr size_t SRP_LOGIN_REJ_MIN = 32;
inline constexpr size_t SRP_CMD_LEN = 48;
inline constexpr size_t SRP_CMD_MAX_LEN = 80;
inline constexpr size_t SRP_RSP_MIN = 36;

// Flags of a response.
enum : uint8_t {
	SRP_RSP_RSPVALID = 0x01,
	SRP_RSP_SNSVALID = 0x02,
	SRP_RSP_DOOVER = 0x04,
	SRP_RSP_DOUNDER = 0x08,
	SRP_RSP_DIOVER = 0x10,
	SRP_RSP_DIUNDER = 0x20,
};

// How the transport lets the target reach a command's buffers: expose
// opens a buffer to the target's RDMA (a token, or none when out of
// memory) and withdraw closes it again once the command is over.
struct srp_memory_operations {
	void* (*expose)(void* priv, void* buffer, size_t len);
	void (*withdraw)(void* priv, void* token);
};

// Logs in through transport and opens a SCSI device for block on top.
// memory_handle is the key the target uses for its RDMA; with memory, each
// command's buffers are open to it only while the command is outstanding.
int srp_initiator_open(object_interface* block, object_interface* transport, const uint8_t* initiator_port_id,
	const uint8_t* target_port_id, uint32_t memory_handle, const scsi_lun* lun,
	const srp_memory_operations* memory = nullptr, void* memory_priv = nullptr);

} // namespace nimb
