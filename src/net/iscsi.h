// The iSCSI initiator: the "iscsi" URI opener.  A session logs in to the
// target (with one-way or mutual CHAP when credentials are set) and then
// carries one SCSI command at a time for the SCSI device it attaches on
// top of itself.  Sessions describe themselves for the iSCSI boot firmware
// table.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "core/acpi.h"
#include "core/interface.h"
#include "core/list.h"
#include "core/process.h"
#include "core/refcount.h"
#include "core/socket.h"
#include "crypto/chap.h"
#include "net/scsi.h"

namespace nimb {

struct uri;

inline constexpr uint16_t ISCSI_PORT = 3260;
// The part of the initiator name that is ours; the rest is the host.
inline constexpr const char* ISCSI_DEFAULT_IQN_PREFIX = "iqn.2026-01.invalid.nimb";
// What we announce and what a target's PDU may carry in its data segment.
inline constexpr size_t ISCSI_MAX_RECV_SEGMENT = 8192;
// Login requests a session sends before it gives up on a target that never
// lets it into the full feature phase.
inline constexpr unsigned int ISCSI_MAX_LOGIN_PDUS = 16;
inline constexpr unsigned int ISCSI_MAX_REDIRECTS = 5;
inline constexpr size_t ISCSI_CHAP_CHALLENGE_LEN = 16;
// The longest CHAP value (RFC 3720: 1024 bytes) and login key.
inline constexpr size_t ISCSI_CHAP_MAX_LEN = 1024;
inline constexpr size_t ISCSI_MAX_KEY_LEN = 63;
inline constexpr uint32_t ISCSI_TAG_MAGIC = 0x18ae0000;

// The 48-byte basic header segment.
struct [[gnu::packed]] iscsi_bhs {
	uint8_t opcode;
	uint8_t flags;
	uint8_t rsp[2]; // version, status or response bytes
	uint8_t ahs_len; // in 4-byte words
	uint8_t data_len[3]; // big-endian
	uint8_t lun_or_isid[8];
	uint32_t itt;
	uint32_t word5; // TTT, CID or expected length
	uint32_t word6; // CmdSN or StatSN
	uint32_t word7; // ExpStatSN or ExpCmdSN
	uint32_t word8; // MaxCmdSN
	uint32_t word9; // DataSN
	uint32_t word10; // buffer offset
	uint32_t word11; // residual or desired length
};
static_assert(sizeof(iscsi_bhs) == 48);

enum : uint8_t {
	ISCSI_OP_NOP_OUT = 0x00,
	ISCSI_OP_SCSI_COMMAND = 0x01,
	ISCSI_OP_DATA_OUT = 0x05,
	ISCSI_OP_LOGIN_REQUEST = 0x03,
	ISCSI_OP_IMMEDIATE = 0x40,
	ISCSI_OP_NOP_IN = 0x20,
	ISCSI_OP_SCSI_RESPONSE = 0x21,
	ISCSI_OP_LOGIN_RESPONSE = 0x23,
	ISCSI_OP_DATA_IN = 0x25,
	ISCSI_OP_R2T = 0x31,
	ISCSI_OPCODE_MASK = 0x3f,
};

// The status word: login stages (current × 4 + next) and pending texts.
enum : uint32_t {
	ISCSI_STATUS_SECURITY_TO_OPERATIONAL = 1,
	ISCSI_STATUS_OPERATIONAL_TO_FULL = 7,
	ISCSI_STATUS_FULL_FEATURE = 12,
	ISCSI_STATUS_STAGE_MASK = 0x0f,
	ISCSI_STATUS_STRINGS_SECURITY = 0x100,
	ISCSI_STATUS_STRINGS_CHAP_ALGORITHM = 0x200,
	ISCSI_STATUS_STRINGS_CHAP_RESPONSE = 0x400,
	ISCSI_STATUS_STRINGS_CHAP_CHALLENGE = 0x800,
	ISCSI_STATUS_STRINGS_OPERATIONAL = 0x1000,
	ISCSI_STATUS_STRINGS_MASK = 0x1f00,
	ISCSI_STATUS_AUTH_FORWARD_REQUIRED = 0x10000,
	ISCSI_STATUS_AUTH_REVERSE_REQUIRED = 0x20000,
	ISCSI_STATUS_AUTH_REVERSE_OK = 0x40000,
};

enum iscsi_tx_state : uint8_t { ISCSI_TX_IDLE, ISCSI_TX_BHS, ISCSI_TX_AHS, ISCSI_TX_DATA };
enum iscsi_rx_state : uint8_t { ISCSI_RX_BHS, ISCSI_RX_AHS, ISCSI_RX_DATA, ISCSI_RX_PADDING };

struct iscsi_session {
	refcount refcnt;
	object_interface scsi;
	object_interface data;
	object_interface socket;
	char* initiator_iqn;
	char* target_address;
	uint16_t target_port;
	char* target_iqn;
	char* initiator_username;
	char* initiator_password;
	char* target_username;
	char* target_password;
	uint32_t status;
	uint8_t chap_challenge_id;
	bool chap_challenge_sent;
	uint8_t chap_challenge[ISCSI_CHAP_CHALLENGE_LEN];
	chap_context chap;
	uint16_t isid_iana_qual;
	uint32_t itt;
	uint32_t ttt;
	uint32_t transfer_offset;
	uint32_t transfer_len;
	uint32_t cmdsn;
	uint32_t statsn;
	unsigned int login_pdus;
	unsigned int redirects;
	// Counts connections: bytes of an earlier one are never read as ours.
	unsigned int connection;
	iscsi_bhs tx_bhs;
	iscsi_tx_state tx_state;
	// The login text being sent (and its length), or none.
	char* tx_text;
	size_t tx_text_len;
	process process;
	iscsi_bhs rx_bhs;
	iscsi_rx_state rx_state;
	size_t rx_offset;
	size_t rx_len;
	// The data segment of a PDU whose data is collected whole.
	uint8_t* rx_buffer;
	// The PDU being received is one we do not act on (no task of ours).
	bool rx_discard;
	// The SCSI command in flight, when command_valid.
	scsi_command command;
	bool command_valid;
	// Data-In bytes of the command received so far, in order from 0.
	size_t data_in_received;
	// A target's ping (a NOP-In with a transfer tag) waiting for its
	// NOP-Out, with the tag and LUN it carried.
	bool nop_out_pending;
	uint32_t nop_ttt;
	uint8_t nop_lun[8];
	scsi_lun lun;
	socket_address target_sockaddr;
	acpi_descriptor desc;
};

int iscsi_open(object_interface* parent, uri* u);

// How a session reaches its target; tests put a scripted peer here.
struct iscsi_socket_operations {
	int (*open)(object_interface* socket, const char* host, socket_address* peer);
	int (*reopen)(object_interface* socket, int kind, va_list args);
};
extern const iscsi_socket_operations iscsi_default_socket_operations;
extern const iscsi_socket_operations* iscsi_socket_ops;

// The root path's fields; the texts point into buffer (the copied path).
struct iscsi_root_path {
	char* server;
	uint16_t port;
	scsi_lun lun;
	char* target;
};
int iscsi_parse_root_path(char* buffer, iscsi_root_path* path);

// The sessions described for the iBFT, and its model.
extern list_head ibft_descriptors;
const acpi_model* ibft_model();

} // namespace nimb
