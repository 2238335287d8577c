/*
 * Opens a disk named by an iSCSI root path and runs one session for it: a login with optional CHAP
 * in one or both directions, then SCSI commands one at a time. Received bytes are cut into header,
 * additional header, data and padding by iscsi_socket_deliver, and the handler of a finished PDU
 * may prepare the next request in tx_bhs. The process sends that through iscsi_tx_step as the
 * socket's window allows. The status word holds the login stage together with the strings and
 * authentication steps still due. A failure while receiving or sending ends in iscsi_close.
 */
#include "net/iscsi.h"

#include "core/base16.h"
#include "core/base64.h"
#include "core/device_path.h"
#include "core/errno.h"
#include "core/features.h"
#include "core/format.h"
#include "core/heap.h"
#include "core/open.h"
#include "core/resolv.h"
#include "core/settings.h"
#include "core/string.h"
#include "core/uri.h"
#include "core/uuid.h"
#include "core/xfer.h"
#include "crypto/md5.h"
#include "crypto/random.h"
#include "crypto/wipe.h"
#include "net/tcpip.h"

namespace nimb {

FILE_NUMBER(FILENO_iscsi);

FEATURE("iSCSI", FEATURE_KEY_ISCSI, DHCP_FEATURE_KEY_ISCSI, DHCP_OWN_FEATURE_ISCSI);

namespace {

// A number from the IANA range kept for documentation.
constexpr uint32_t ISCSI_ISID_IANA_EN = 32473;

// Shared by all sessions. It wraps within 16 bits, so merging it into a tag leaves the upper half
// as ISCSI_TAG_MAGIC has it.
constinit uint16_t iscsi_itt_counter = 0;

// The swap is its own inverse, so this serves for building and for reading headers; it assumes a
// little-endian host.
uint32_t be32(uint32_t v) { return __builtin_bswap32(v); }

uint32_t bhs_data_len(const iscsi_bhs* bhs) {
	return (uint32_t{ bhs->data_len[0] } << 16) | (uint32_t{ bhs->data_len[1] } << 8) | bhs->data_len[2];
}
// The field has three bytes: a length above 0xffffff would lose its upper bits without notice.
// Padding is not counted in it.
void bhs_set_data_len(iscsi_bhs* bhs, size_t len) {
	bhs->data_len[0] = static_cast<uint8_t>(len >> 16);
	bhs->data_len[1] = static_cast<uint8_t>(len >> 8);
	bhs->data_len[2] = static_cast<uint8_t>(len);
}
// The outer mask turns the 4 of an aligned length into 0: 5 gives 3, 8 gives 0.
size_t pad4(size_t len) { return (4 - (len & 3)) & 3; }

void iscsi_free_string(char** text, bool secret) {
	if (*text && secret)
		memory_wipe(*text, strlen(*text));
	free(*text);
	*text = nullptr;
}

// Runs when the last reference goes. The session was allocated zeroed, so strings that were not
// set are null here and a half-opened session can be freed the same way.
void iscsi_free(refcount* refcnt) {
	auto* session = container_of(refcnt, iscsi_session, refcnt);
	iscsi_free_string(&session->initiator_iqn, false);
	iscsi_free_string(&session->target_address, false);
	iscsi_free_string(&session->target_iqn, false);
	iscsi_free_string(&session->initiator_username, false);
	iscsi_free_string(&session->initiator_password, true);
	iscsi_free_string(&session->target_username, false);
	iscsi_free_string(&session->target_password, true);
	chap_release(&session->chap);
	// The login text may hold CHAP responses, so it is wiped by its recorded length; it contains
	// terminators between its strings, and strlen would stop at the first.
	if (session->tx_text) {
		memory_wipe(session->tx_text, session->tx_text_len);
		free(session->tx_text);
	}
	free(session->rx_buffer);
	free(session);
}

uint32_t iscsi_new_itt() { return ISCSI_TAG_MAGIC | ++iscsi_itt_counter; }

void iscsi_close(iscsi_session* session, int rc);
int iscsi_open_connection(iscsi_session* session);

// ---- transmitting ----

void iscsi_start_tx(iscsi_session* session) {
	// The header in tx_bhs has to be complete by now and stay unchanged until it is sent, because
	// the process copies it out later.
	session->tx_state = ISCSI_TX_BHS;
	process_schedule(&session->process);
}

// Prepares one piece of the transfer the target asked for, at most 512 bytes. A transfer of 1200
// bytes goes out as pieces 0 and 1 with 512 bytes each and piece 2 with 176; iscsi_tx_done starts
// each following piece.
void iscsi_start_data_out(iscsi_session* session, unsigned int datasn) {
	iscsi_bhs* bhs = &session->tx_bhs;
	uint32_t offset = datasn * 512;
	uint32_t remaining = session->transfer_len - offset;
	uint32_t len = remaining < 512 ? remaining : 512;
	memset(bhs, 0, sizeof(*bhs));
	bhs->opcode = ISCSI_OP_DATA_OUT;
	// The final bit, on the last piece. Its absence is what makes iscsi_tx_done go on to another
	// one.
	if (len == remaining)
		bhs->flags = 0x80;
	bhs_set_data_len(bhs, len);
	memcpy(bhs->lun_or_isid, session->command.lun.bytes, 8);
	bhs->itt = be32(session->itt);
	bhs->word5 = be32(session->ttt);
	bhs->word7 = be32(session->statsn + 1);
	bhs->word9 = be32(datasn);
	// The offset counts from the start of the command's whole buffer, not of this transfer, and
	// iscsi_tx_data uses it to find the bytes to send.
	bhs->word10 = be32(session->transfer_offset + offset);
	iscsi_start_tx(session);
}

// The login text of the pending flags, measured (buffer none) or written.
size_t iscsi_build_login_strings(iscsi_session* session, char* buffer, size_t size) {
	size_t used = 0;
	// Each string with its terminator; measured when there is no room.
#define add(...)                                                                                        \
	(used += static_cast<size_t>(snprintf(buffer && used < size ? buffer + used : nullptr,           \
					      buffer && used < size ? size - used : 0, __VA_ARGS__)) + \
		 1)
	uint32_t status = session->status;
	if (status & ISCSI_STATUS_STRINGS_SECURITY) {
		// With a reverse username the target has to prove itself, so "None" is not offered; with
		// just our own username the target may choose to go without CHAP.
		const char* auth = session->target_username ? "CHAP"
				   : session->initiator_username ? "CHAP,None"
								  : "None";
		add("InitiatorName=%s", session->initiator_iqn);
		add("TargetName=%s", session->target_iqn);
		add("SessionType=Normal");
		add("AuthMethod=%s", auth);
	}
	if (status & ISCSI_STATUS_STRINGS_CHAP_ALGORITHM)
		add("CHAP_A=5");
	if (status & ISCSI_STATUS_STRINGS_CHAP_RESPONSE) {
		// Two digits for each byte and the terminator: the 16 bytes of an MD5 response need 33
		// characters.
		char hex[2 * 64 + 1];
		base16_format(0, session->chap.response, session->chap.response_length, hex, sizeof(hex));
		add("CHAP_N=%s", session->initiator_username);
		add("CHAP_R=0x%s", hex);
	}
	if (status & ISCSI_STATUS_STRINGS_CHAP_CHALLENGE) {
		char hex[2 * ISCSI_CHAP_CHALLENGE_LEN + 1];
		base16_format(0, session->chap_challenge, sizeof(session->chap_challenge), hex, sizeof(hex));
		add("CHAP_I=%d", session->chap_challenge_id);
		add("CHAP_C=0x%s", hex);
	}
	// Other code here depends on these offers. InitialR2T=Yes and ImmediateData=No let a write
	// command go out without data, MaxOutstandingR2T=1 fits the single set of transfer fields, and
	// DataPDUInOrder=Yes lets iscsi_rx_data_in track progress with one counter.
	if (status & ISCSI_STATUS_STRINGS_OPERATIONAL) {
		add("HeaderDigest=None");
		add("DataDigest=None");
		add("MaxConnections=1");
		add("InitialR2T=Yes");
		add("ImmediateData=No");
		add("MaxRecvDataSegmentLength=%d", static_cast<int>(ISCSI_MAX_RECV_SEGMENT));
		add("MaxBurstLength=262144");
		add("FirstBurstLength=65536");
		add("DefaultTime2Wait=0");
		add("DefaultTime2Retain=0");
		add("MaxOutstandingR2T=1");
		add("DataPDUInOrder=Yes");
		add("DataSequenceInOrder=Yes");
		add("ErrorRecoveryLevel=0");
	}
#undef add
	return used;
}

// Queues the login request for the current stage. The text is built twice, first to learn its
// length and then to fill a buffer of that size, so the status flags must not change in between.
// With no strings pending the request goes out empty, which lets the target continue its part.
int iscsi_start_login(iscsi_session* session) {
	// Bounds the exchange: a target that keeps answering without moving to the next stage ends the
	// login.
	if (++session->login_pdus > ISCSI_MAX_LOGIN_PDUS)
		return ERR(EPROTO, 7);
	size_t len = iscsi_build_login_strings(session, nullptr, 0);
	// The length already counts a terminator for each string ("CHAP_A=5" takes 9 bytes); the extra
	// byte keeps the allocation from being empty when there are no strings.
	char* text = static_cast<char*>(malloc(len + 1));
	if (!text)
		return ERR(ENOMEM);
	iscsi_build_login_strings(session, text, len + 1);
	if (session->tx_text) {
		memory_wipe(session->tx_text, session->tx_text_len);
		free(session->tx_text);
	}
	session->tx_text = text;
	session->tx_text_len = len;
	iscsi_bhs* bhs = &session->tx_bhs;
	memset(bhs, 0, sizeof(*bhs));
	bhs->opcode = ISCSI_OP_LOGIN_REQUEST | ISCSI_OP_IMMEDIATE;
	// 0x80 asks to move on to the next stage. The stage bits of status are laid out as the header
	// has them, so they are merged without a shift.
	bhs->flags = static_cast<uint8_t>(0x80 | (session->status & ISCSI_STATUS_STAGE_MASK));
	bhs_set_data_len(bhs, len);
	// The first byte says that the identifier is built from an enterprise number. The three bytes
	// of that number follow, then the qualifier drawn in iscsi_open_connection.
	bhs->lun_or_isid[0] = 0x40;
	bhs->lun_or_isid[1] = static_cast<uint8_t>(ISCSI_ISID_IANA_EN >> 16);
	bhs->lun_or_isid[2] = static_cast<uint8_t>(ISCSI_ISID_IANA_EN >> 8);
	bhs->lun_or_isid[3] = static_cast<uint8_t>(ISCSI_ISID_IANA_EN);
	bhs->lun_or_isid[4] = static_cast<uint8_t>(session->isid_iana_qual >> 8);
	bhs->lun_or_isid[5] = static_cast<uint8_t>(session->isid_iana_qual);
	bhs->itt = be32(session->itt);
	bhs->word6 = be32(session->cmdsn);
	// Names the next status we expect, which also acknowledges the ones up to statsn.
	bhs->word7 = be32(session->statsn + 1);
	iscsi_start_tx(session);
	return 0;
}

// Runs after the last part of a PDU has been handed to the socket. Login strings are dropped from
// status so that the next request carries just what the target's answer calls for, and the CHAP
// response is no longer needed once it has been written into the text.
void iscsi_tx_done(iscsi_session* session) {
	iscsi_bhs* bhs = &session->tx_bhs;
	switch (bhs->opcode & ISCSI_OPCODE_MASK) {
	case ISCSI_OP_LOGIN_REQUEST:
		session->status &= ~ISCSI_STATUS_STRINGS_MASK;
		chap_release(&session->chap);
		break;
	case ISCSI_OP_DATA_OUT:
		// The piece's number is read back from the header just sent, so tx_bhs must still be
		// intact here.
		if (!(bhs->flags & 0x80))
			iscsi_start_data_out(session, be32(bhs->word9) + 1);
		break;
	default:
		break;
	}
}

int iscsi_tx_data(iscsi_session* session) {
	size_t len = bhs_data_len(&session->tx_bhs);
	const void* data;
	switch (session->tx_bhs.opcode & ISCSI_OPCODE_MASK) {
	case ISCSI_OP_LOGIN_REQUEST:
		data = session->tx_text;
		break;
	case ISCSI_OP_DATA_OUT:
		data = static_cast<const uint8_t*>(session->command.data_out) + be32(session->tx_bhs.word10);
		break;
	default:
		data = nullptr;
		len = 0;
		break;
	}
	// The padding is sent with the data but is not part of the length in the header: 5 bytes of
	// data make a buffer of 8.
	io_buffer* iobuf = transfer_alloc_buffer(&session->socket, len + pad4(len));
	if (!iobuf)
		return ERR(ENOMEM);
	memcpy(io_buffer_put(iobuf, len), data, len);
	memset(io_buffer_put(iobuf, pad4(len)), 0, pad4(len));
	return transfer_deliver_buffer(&session->socket, iobuf);
}

// The answer to a target's ping, sent whole between other PDUs: immediate,
// no task of ours (tag all ones), the target's transfer tag and LUN.
int iscsi_tx_nop_out(iscsi_session* session) {
	iscsi_bhs bhs;
	memset(&bhs, 0, sizeof(bhs));
	bhs.opcode = ISCSI_OP_NOP_OUT | ISCSI_OP_IMMEDIATE;
	bhs.flags = 0x80;
	memcpy(bhs.lun_or_isid, session->nop_lun, 8);
	bhs.itt = 0xffffffff;
	bhs.word5 = be32(session->nop_ttt);
	bhs.word6 = be32(session->cmdsn);
	bhs.word7 = be32(session->statsn + 1);
	io_buffer* iobuf = transfer_alloc_buffer(&session->socket, sizeof(bhs));
	if (!iobuf)
		return ERR(ENOMEM);
	memcpy(io_buffer_put(iobuf, sizeof(bhs)), &bhs, sizeof(bhs));
	session->nop_out_pending = false;
	return transfer_deliver_buffer(&session->socket, iobuf);
}

// Sends the PDU in tx_bhs, header first and then data, waiting for window before each. When there
// is no window it unschedules the process and keeps its state, and iscsi_tx_resume wakes it at the
// same point. Errors close the session, after which nothing more is done with it here.
void iscsi_tx_step(iscsi_session* session) {
	for (;;) {
		switch (session->tx_state) {
		case ISCSI_TX_IDLE:
			// A ping is answered only from the idle state, so the answer cannot fall between
			// another PDU's header and its data. Without window the flag stays set for
			// iscsi_tx_resume.
			if (session->nop_out_pending && transfer_window(&session->socket)) {
				if (int rc = iscsi_tx_nop_out(session); rc != 0) {
					iscsi_close(session, rc);
					return;
				}
			}
			process_unschedule(&session->process);
			return;
		case ISCSI_TX_BHS: {
			if (!transfer_window(&session->socket)) {
				process_unschedule(&session->process);
				return;
			}
			io_buffer* iobuf = transfer_alloc_buffer(&session->socket, sizeof(iscsi_bhs));
			if (!iobuf) {
				iscsi_close(session, ERR(ENOMEM));
				return;
			}
			memcpy(io_buffer_put(iobuf, sizeof(iscsi_bhs)), &session->tx_bhs, sizeof(iscsi_bhs));
			if (int rc = transfer_deliver_buffer(&session->socket, iobuf); rc != 0) {
				iscsi_close(session, rc);
				return;
			}
			// No additional header is sent, so the next state passes straight on to the data.
			session->tx_state = ISCSI_TX_AHS;
			break;
		}
		case ISCSI_TX_AHS:
			session->tx_state = ISCSI_TX_DATA;
			break;
		case ISCSI_TX_DATA:
			if (bhs_data_len(&session->tx_bhs)) {
				if (!transfer_window(&session->socket)) {
					process_unschedule(&session->process);
					return;
				}
				if (int rc = iscsi_tx_data(session); rc != 0) {
					iscsi_close(session, rc);
					return;
				}
			}
			// Must come before iscsi_tx_done, which may start another Data-Out and set the state
			// back to the header; in the other order that piece would be lost.
			session->tx_state = ISCSI_TX_IDLE;
			iscsi_tx_done(session);
			// A follow-up PDU (or a ping's answer) is sent on the next step.
			if (session->tx_state == ISCSI_TX_IDLE && !session->nop_out_pending)
				process_unschedule(&session->process);
			return;
		}
	}
}

// Wakes the process only if something is waiting, so a window change leaves an idle session
// asleep.
void iscsi_tx_resume(iscsi_session* session) {
	if (session->tx_state != ISCSI_TX_IDLE || session->nop_out_pending)
		process_schedule(&session->process);
}

// ---- login ----

// A large binary value: "0x" and hexadecimal or "0b" and Base64, decoded
// into a buffer sized from the text.  The length, or an error.
int iscsi_large_binary_decode(const char* text, uint8_t** out) {
	*out = nullptr;
	// Both characters of the prefix must be present, or the digits would be read from beyond the
	// terminator.
	if (text[0] != '0' || !text[1])
		return ERR(EPROTO, 3);
	const char* digits = text + 2;
	size_t max = strlen(digits);
	// An upper bound for the decoded size, rounded up: 32 hexadecimal digits give 17, 24 Base64
	// characters give 21. The exact length comes from the decoder.
	max = (text[1] == 'x' || text[1] == 'X') ? max / 2 + 1 : max * 3 / 4 + 3;
	if (max > ISCSI_CHAP_MAX_LEN + 3)
		return ERR(EPROTO, 3);
	auto* buffer = static_cast<uint8_t*>(malloc(max));
	if (!buffer)
		return ERR(ENOMEM);
	int len;
	if (text[1] == 'x' || text[1] == 'X')
		len = base16_parse(0, digits, buffer, max);
	else if (text[1] == 'b' || text[1] == 'B')
		len = base64_parse(digits, buffer, max);
	else
		len = -1;
	// An empty value is refused as well, so a caller that gets a length gets at least one byte.
	if (len <= 0 || static_cast<size_t>(len) > max || static_cast<size_t>(len) > ISCSI_CHAP_MAX_LEN) {
		free(buffer);
		// Malformed text in either encoding, and a result that is empty or too long, count as a
		// protocol error; other decoder errors are passed on as they are.
		return len < 0 && len != -1 && !error_is(len, POSIX_EINVAL) ? len : ERR(EPROTO, 3);
	}
	*out = buffer;
	return len;
}

// Reads up to the end or a comma, so "3261,1" gives 3261 and the tag after the comma is ignored.
// Port 0 is refused.
int iscsi_parse_port(const char* text, uint16_t* port) {
	char* end;
	uint64_t value = strtoul(text, &end, 0);
	if (end == text || (*end && *end != ',') || value == 0 || value > 0xffff)
		return ERR(EPROTO, 8);
	*port = static_cast<uint16_t>(value);
	return 0;
}

// "host[:port][,tag]", the host in brackets when it is an IPv6 literal.
int iscsi_handle_targetaddress_value(iscsi_session* session, const char* value) {
	const char* end = value + strlen(value);
	const char* host = value;
	const char* host_end;
	const char* rest;
	// The colons of an IPv6 literal would look like the start of a port, so the closing bracket
	// ends the host here. In "disk:3261,1" the host ends at the colon, leaving "disk".
	if (*value == '[') {
		host = value + 1;
		host_end = strchr(host, ']');
		if (!host_end)
			return ERR(EPROTO, 8);
		rest = host_end + 1;
	} else {
		host_end = value;
		while (host_end < end && *host_end != ':' && *host_end != ',')
			host_end++;
		rest = host_end;
	}
	uint16_t port = ISCSI_PORT;
	if (*rest == ':') {
		if (int rc = iscsi_parse_port(rest + 1, &port); rc != 0)
			return rc;
	}
	size_t len = static_cast<size_t>(host_end - host);
	if (len == 0)
		return ERR(EPROTO, 8);
	char* copy = static_cast<char*>(malloc(len + 1));
	if (!copy)
		return ERR(ENOMEM);
	memcpy(copy, host, len);
	copy[len] = '\0';
	// The old address goes only when its replacement is ready, so a failure leaves the session as
	// it was. Storing it does not connect: iscsi_rx_login_response does that if the response is
	// also a redirection.
	free(session->target_address);
	session->target_address = copy;
	session->target_port = port;
	return 0;
}

// Another value sets no flag, and the login goes on without CHAP. If the target had to
// authenticate itself, the check at the end of iscsi_rx_login_response still stops it.
int iscsi_handle_authmethod_value(iscsi_session* session, const char* value) {
	if (strcmp(value, "CHAP") != 0)
		return 0;
	// We offered only "None": there is nothing to answer with.
	if (!session->initiator_username)
		return ERR(EACCES, 3);
	session->status |= ISCSI_STATUS_STRINGS_CHAP_ALGORITHM | ISCSI_STATUS_AUTH_FORWARD_REQUIRED;
	return 0;
}

int iscsi_handle_chap_a_value(iscsi_session*, const char* value) {
	return strcmp(value, "5") == 0 ? 0 : ERR(EPROTO, 1);
}

// Starts the response digest. CHAP hashes the identifier, the secret and the challenge in that
// order, so the first two are fed here and CHAP_C has to come later, in the same response or a
// following one.
int iscsi_handle_chap_i_value(iscsi_session* session, const char* value) {
	char* end;
	uint64_t id = strtoul(value, &end, 0);
	if (end == value || *end || id > 0xff)
		return ERR(EPROTO, 2);
	if (!(session->status & ISCSI_STATUS_AUTH_FORWARD_REQUIRED))
		return ERR(EPROTO, 9);
	// A repeated identifier starts over, so the digest does not mix two attempts.
	chap_release(&session->chap);
	if (int rc = chap_begin(&session->chap, &md5_algorithm); rc != 0)
		return rc;
	uint8_t byte = static_cast<uint8_t>(id);
	chap_feed(&session->chap, &byte, 1);
	if (session->initiator_password)
		chap_feed(&session->chap, session->initiator_password, strlen(session->initiator_password));
	return 0;
}

int iscsi_handle_chap_c_value(iscsi_session* session, const char* value) {
	// Only after the identifier started the response.
	if (!session->chap.digest)
		return ERR(EPROTO, 9);
	uint8_t* challenge;
	int len = iscsi_large_binary_decode(value, &challenge);
	if (len < 0)
		return len;
	// Our own challenge sent back would make us answer it for the target.
	bool reflected = session->chap_challenge_sent && static_cast<size_t>(len) == ISCSI_CHAP_CHALLENGE_LEN &&
			 memcmp(challenge, session->chap_challenge, ISCSI_CHAP_CHALLENGE_LEN) == 0;
	// The digest takes the decoded bytes, not their text, and is then done with them, so the
	// buffer is freed before the reflection is acted on.
	chap_feed(&session->chap, challenge, static_cast<size_t>(len));
	free(challenge);
	if (reflected)
		return ERR(EACCES, 4);
	chap_compute(&session->chap);
	session->status |= ISCSI_STATUS_STRINGS_CHAP_RESPONSE;
	// Mutual authentication: our own challenge travels in the same request as our response. It is
	// drawn only after the comparison above, which needs the challenge sent before.
	if (session->target_username) {
		session->status |= ISCSI_STATUS_STRINGS_CHAP_CHALLENGE;
		session->chap_challenge_id = static_cast<uint8_t>(net_random());
		// Four bytes are written per round, so ISCSI_CHAP_CHALLENGE_LEN has to be a multiple of
		// four or the last round would write past the array.
		for (size_t i = 0; i < ISCSI_CHAP_CHALLENGE_LEN; i += 4) {
			uint32_t r = net_random();
			memcpy(&session->chap_challenge[i], &r, 4);
		}
		session->chap_challenge_sent = true;
	}
	return 0;
}

// The name proves nothing by itself: it is compared with the configured one, and the proof is left
// to CHAP_R. Without a reverse username it is accepted as it comes.
int iscsi_handle_chap_n_value(iscsi_session* session, const char* value) {
	if (session->target_username && strcmp(value, session->target_username) != 0)
		return ERR(EACCES, 1);
	return 0;
}

int iscsi_handle_chap_r_value(iscsi_session* session, const char* value) {
	// A response to a challenge we never sent proves nothing.
	if (!session->chap_challenge_sent)
		return ERR(EACCES, 2);
	// Computes what the target should have answered, from our identifier, the reverse password and
	// our challenge. It uses a context of its own, as session->chap may hold the response we still
	// have to send.
	chap_context expected = {};
	if (int rc = chap_begin(&expected, &md5_algorithm); rc != 0)
		return rc;
	chap_feed(&expected, &session->chap_challenge_id, 1);
	if (session->target_password)
		chap_feed(&expected, session->target_password, strlen(session->target_password));
	chap_feed(&expected, session->chap_challenge, sizeof(session->chap_challenge));
	chap_compute(&expected);
	uint8_t* response;
	int len = iscsi_large_binary_decode(value, &response);
	int rc = 0;
	if (len < 0) {
		rc = len;
	} else if (static_cast<size_t>(len) != expected.response_length) {
		rc = ERR(EPROTO, 4);
	} else {
		// Differences are gathered over the whole response instead of stopping at the first, so
		// the time taken does not tell how many leading bytes matched.
		uint8_t diff = 0;
		for (size_t i = 0; i < expected.response_length; i++)
			diff |= static_cast<uint8_t>(response[i] ^ expected.response[i]);
		rc = diff ? ERR(EACCES, 2) : 0;
	}
	// On a decoding error the pointer is null, so this is right for all three outcomes.
	free(response);
	chap_release(&expected);
	// One response per challenge.
	session->chap_challenge_sent = false;
	if (rc == 0)
		session->status |= ISCSI_STATUS_AUTH_REVERSE_OK;
	return rc;
}

// Binds a login key to its handler. The value points into the receive buffer, so a handler has to
// copy what it wants to keep.
struct iscsi_login_key_handler {
	const char* key;
	int (*handle)(iscsi_session* session, const char* value);
};

constexpr iscsi_login_key_handler iscsi_login_key_handlers[] = {
	{ "TargetAddress", iscsi_handle_targetaddress_value },
	{ "AuthMethod", iscsi_handle_authmethod_value },
	{ "CHAP_A", iscsi_handle_chap_a_value },
	{ "CHAP_I", iscsi_handle_chap_i_value },
	{ "CHAP_C", iscsi_handle_chap_c_value },
	{ "CHAP_N", iscsi_handle_chap_n_value },
	{ "CHAP_R", iscsi_handle_chap_r_value },
};

// Splits "key=value" in place and calls the key's handler. Keys without one are accepted and have
// no effect.
int iscsi_handle_string(iscsi_session* session, char* string) {
	char* separator = strchr(string, '=');
	if (!separator)
		return ERR(EPROTO, 5);
	size_t key_len = static_cast<size_t>(separator - string);
	if (key_len == 0 || key_len > ISCSI_MAX_KEY_LEN)
		return ERR(EPROTO, 5);
	const char* value = separator + 1;
	// Checked before the key is looked up, so a refusal ends the login even for a key that has no
	// handler.
	if (strcmp(value, "Reject") == 0)
		return ERR(EPROTO, 6);
	*separator = '\0';
	for (const auto& handler : iscsi_login_key_handlers) {
		// The whole key: "CHAP" is not "CHAP_A".
		if (strcmp(string, handler.key) == 0)
			return handler.handle(session, value);
	}
	return 0;
}

// Every string must end within the segment.
int iscsi_handle_strings(iscsi_session* session, uint8_t* strings, size_t len) {
	// Handles the strings in the order sent, which the CHAP keys depend on. For "A=1" and "B=2"
	// with their terminators, 8 bytes in all, the positions are 0, 4 and 8. With no data the
	// buffer is null and the loop is not entered.
	size_t at = 0;
	while (at < len) {
		size_t n = strnlen(reinterpret_cast<char*>(strings + at), len - at);
		if (n == len - at)
			return ERR(EPROTO, 10);
		// Empty strings are skipped, so extra zero bytes do no harm.
		if (n != 0) {
			if (int rc = iscsi_handle_string(session, reinterpret_cast<char*>(strings + at)); rc != 0)
				return rc;
		}
		at += n + 1;
	}
	return 0;
}

// Class 2 puts the failure on the initiator's side, class 3 on the target's. Success and
// redirection are dealt with by the caller and do not come here.
int iscsi_status_to_rc(unsigned int status_class, unsigned int detail) {
	switch (status_class) {
	case 2:
		switch (detail) {
		case 1:
			return ERR(EPERM, 1);
		case 2:
			return ERR(EPERM, 2);
		case 3:
		case 4:
			return ERR(ENODEV);
		default:
			return ERR(ENOTSUP, 1);
		}
	case 3:
		switch (detail) {
		case 1:
			return ERR(EIO, 1);
		case 2:
			return ERR(EIO, 2);
		default:
			return ERR(ENOTSUP, 4);
		}
	default:
		return ERR(EINVAL);
	}
}

void iscsi_scsi_window_changed(iscsi_session* session) { transfer_window_changed(&session->scsi); }

// Takes the login one step further: strings, then status, then stage. The strings must come first
// because a redirection's TargetAddress has to be stored before the new connection is opened, and
// the CHAP keys set the flags from which the next request is built.
int iscsi_rx_login_response(iscsi_session* session, size_t len) {
	const iscsi_bhs* bhs = &session->rx_bhs;
	if (int rc = iscsi_handle_strings(session, session->rx_buffer, len); rc != 0)
		return rc;
	// Status class and detail are bytes 36 and 37.
	const uint8_t* raw = reinterpret_cast<const uint8_t*>(bhs);
	unsigned int cls = raw[36];
	unsigned int detail = raw[37];
	if (cls == 1) {
		// The count is kept across connections, so targets that send us round in a circle are
		// given up on.
		if (++session->redirects > ISCSI_MAX_REDIRECTS)
			return ERR(EPROTO, 11);
		// The old socket is detached before a new one is opened on the same interface, and what
		// belonged to the old login is reset. iscsi_open_connection sets up the rest.
		interface_restart(&session->socket, 0);
		session->status = 0;
		session->tx_state = ISCSI_TX_IDLE;
		session->rx_state = ISCSI_RX_BHS;
		chap_release(&session->chap);
		session->chap_challenge_sent = false;
		return iscsi_open_connection(session);
	}
	if (cls != 0)
		return iscsi_status_to_rc(cls, detail);
	// The target agrees to leave the stage, and the low two bits name the next one. Without this
	// bit the stage stays and the login continues with the strings the handlers asked for.
	if (bhs->flags & 0x80) {
		switch (bhs->flags & 0x03) {
		case 1:
			// Only the stage is replaced: the authentication flags must survive until the final
			// check.
			session->status = (session->status & ~ISCSI_STATUS_STAGE_MASK) |
					  ISCSI_STATUS_OPERATIONAL_TO_FULL | ISCSI_STATUS_STRINGS_OPERATIONAL;
			break;
		case 3:
			session->status = (session->status & ~ISCSI_STATUS_STAGE_MASK) | ISCSI_STATUS_FULL_FEATURE;
			break;
		default:
			return ERR(EIO);
		}
	}
	if ((session->status & ISCSI_STATUS_STAGE_MASK) != ISCSI_STATUS_FULL_FEATURE)
		return iscsi_start_login(session);
	// A target can reach this stage without having sent CHAP_R. If it was required to authenticate
	// itself, the session fails here, before a command can be sent.
	if ((session->status & ISCSI_STATUS_AUTH_REVERSE_REQUIRED) && !(session->status & ISCSI_STATUS_AUTH_REVERSE_OK))
		return ERR(EPROTO);
	// The window has just opened from 0 to 1, and the SCSI layer has to be told in order to send
	// its first command.
	iscsi_scsi_window_changed(session);
	return 0;
}

// ---- the SCSI side ----

size_t iscsi_scsi_window(iscsi_session* session) {
	// One command at a time, and none before the login is complete: itt, command and
	// data_in_received describe a single task.
	return ((session->status & ISCSI_STATUS_STAGE_MASK) == ISCSI_STATUS_FULL_FEATURE && !session->command_valid)
		       ? 1
		       : 0;
}

// Turns a SCSI command into a request PDU and queues it. The data, if any, follows in later PDUs.
// The returned tag has its top bit cleared, so it cannot be mistaken for a negative error.
int iscsi_scsi_command(iscsi_session* session, object_interface* parent, const scsi_command* command) {
	if (!iscsi_scsi_window(session))
		return ERR(EOPNOTSUPP);
	// Copies the descriptor but not the data it points to: the caller's buffers must stay in place
	// until the command is finished.
	session->command = *command;
	session->command_valid = true;
	session->data_in_received = 0;
	session->itt = iscsi_new_itt();
	iscsi_bhs* bhs = &session->tx_bhs;
	memset(bhs, 0, sizeof(*bhs));
	bhs->opcode = ISCSI_OP_SCSI_COMMAND;
	// The final bit and the simple task attribute. 0x40 below marks a read and 0x20 a write; if
	// both buffers are given, the length announced is that of the write.
	bhs->flags = 0x81;
	uint32_t length = 0;
	if (command->data_in) {
		bhs->flags |= 0x40;
		length = static_cast<uint32_t>(command->data_in_len);
	}
	if (command->data_out) {
		bhs->flags |= 0x20;
		length = static_cast<uint32_t>(command->data_out_len);
	}
	memcpy(bhs->lun_or_isid, command->lun.bytes, 8);
	bhs->itt = be32(session->itt);
	bhs->word5 = be32(length);
	// Not counted up here: iscsi_rx_header takes over the number the target says it expects next.
	bhs->word6 = be32(session->cmdsn);
	bhs->word7 = be32(session->statsn + 1);
	// The 16 bytes of the command block fill word8 and the three words after it.
	memcpy(&bhs->word8, command->cdb, 16);
	iscsi_start_tx(session);
	interface_plug_both(&session->data, parent);
	return static_cast<int>(session->itt & 0x7fffffff);
}

void iscsi_command_done(iscsi_session* session, uint32_t itt, int rc) {
	session->command_valid = false;
	// The close may start the next command: only this one's is closed.
	if (session->itt == itt)
		interface_restart(&session->data, rc);
}

// The command's status, from a SCSI Response or its last Data-In.  A good
// status accounts for every byte a read asked for: what did not arrive
// must be the underflow the target reports, or the buffer would pass for
// data it never held.
int iscsi_rx_status(iscsi_session* session, scsi_response* response) {
	const iscsi_bhs* bhs = &session->rx_bhs;
	uint32_t residual = be32(bhs->word11);
	// 0x04 reports more data than there was room for, 0x02 less. Less becomes a negative overrun,
	// and the residual is widened before the sign is changed so that large values keep their size.
	if (bhs->flags & 0x04)
		response->overrun = residual;
	else if (bhs->flags & 0x02)
		response->overrun = -static_cast<int64_t>(residual);
	// A read of 4096 bytes that received 512 has 3584 missing, and passes only if the target
	// reports an underflow of exactly 3584. Without the underflow flag, nothing may be missing.
	if (response->status == 0 && session->command.data_in) {
		uint64_t missing = session->command.data_in_len - session->data_in_received;
		uint64_t reported = (bhs->flags & 0x02) ? residual : 0;
		if (missing != reported)
			return ERR(EPROTO, 17);
	}
	uint32_t itt = session->itt;
	session->command_valid = false;
	scsi_report_response(&session->data, response);
	iscsi_command_done(session, itt, 0);
	return 0;
}

int iscsi_rx_scsi_response(iscsi_session* session, size_t len) {
	const uint8_t* raw = reinterpret_cast<const uint8_t*>(&session->rx_bhs);
	// A nonzero response code means that the target did not carry the command out, so there is no
	// SCSI status to report and the session ends.
	if (raw[2] != 0)
		return ERR(EIO, 3);
	scsi_response response = {};
	response.status = raw[3];
	// The sense data starts with its own length in two bytes, high byte first. A length of 18
	// needs a segment of at least 20. Without data the buffer is null and is not read.
	if (len >= 2) {
		size_t sense_len = (size_t{ session->rx_buffer[0] } << 8) | session->rx_buffer[1];
		if (sense_len > len - 2)
			return ERR(EPROTO, 12);
		scsi_decode_sense(session->rx_buffer + 2, sense_len, &response.sense);
	}
	return iscsi_rx_status(session, &response);
}

// With DataPDUInOrder=Yes (always the outcome of our offer) the data comes
// in order: each piece starts where the last ended, no gap, no overlay.
int iscsi_rx_data_in(iscsi_session* session, const void* data, size_t len, size_t remaining) {
	const iscsi_bhs* bhs = &session->rx_bhs;
	size_t total = bhs_data_len(bhs);
	// Where this piece lies in the PDU: with 1000 bytes in total, 500 in hand and 300 still to
	// come, it starts at 200.
	size_t position = total - remaining - len;
	// Added in 64 bits, so an offset near the top of the 32-bit range cannot wrap round and pass
	// the check below.
	uint64_t offset = uint64_t{ be32(bhs->word10) } + position;
	if (!session->command.data_in || offset > session->command.data_in_len ||
	    len > session->command.data_in_len - offset)
		return ERR(EPROTO, 13);
	// An empty piece is exempt, since a Data-In that brings just the status need not repeat the
	// offset reached.
	if (len && offset != session->data_in_received)
		return ERR(EPROTO, 16);
	memcpy(static_cast<uint8_t*>(session->command.data_in) + offset, data, len);
	session->data_in_received += len;
	// With the status bit set, the last piece also finishes the command. Otherwise a separate SCSI
	// Response will.
	if (remaining == 0 && (bhs->flags & 0x01)) {
		scsi_response response = {};
		response.status = reinterpret_cast<const uint8_t*>(bhs)[3];
		return iscsi_rx_status(session, &response);
	}
	return 0;
}

// A target's ping asks for a NOP-Out (it drops a session that stays
// silent); any other NOP-In wants no answer, and giving one would start
// an endless exchange.
int iscsi_rx_nop_in(iscsi_session* session) {
	const iscsi_bhs* bhs = &session->rx_bhs;
	uint32_t ttt = be32(bhs->word5);
	// A transfer tag of all ones marks a NOP-In that wants no reply. During login a ping is
	// ignored too.
	if (ttt == 0xffffffff || (session->status & ISCSI_STATUS_STAGE_MASK) != ISCSI_STATUS_FULL_FEATURE)
		return 0;
	session->nop_ttt = ttt;
	memcpy(session->nop_lun, bhs->lun_or_isid, sizeof(session->nop_lun));
	session->nop_out_pending = true;
	process_schedule(&session->process);
	return 0;
}

// The target is ready for a range of the write data. Offset 8192 and length 1200 lead to Data-Out
// pieces at 8192, 8704 and 9216. The transmitter must be idle, as the first piece overwrites
// tx_bhs.
int iscsi_rx_r2t(iscsi_session* session) {
	const iscsi_bhs* bhs = &session->rx_bhs;
	uint32_t offset = be32(bhs->word10);
	uint32_t len = be32(bhs->word11);
	// Only what the command has to write, and one transfer at a time.
	if (!session->command.data_out || len == 0 || offset > session->command.data_out_len ||
	    len > session->command.data_out_len - offset || session->tx_state != ISCSI_TX_IDLE)
		return ERR(EPROTO, 14);
	session->ttt = be32(bhs->word5);
	session->transfer_offset = offset;
	session->transfer_len = len;
	iscsi_start_data_out(session, 0);
	return 0;
}

// The PDU's data in pieces; remaining counts what is still to come.
int iscsi_rx_data(iscsi_session* session, const void* data, size_t len, size_t remaining) {
	uint8_t opcode = session->rx_bhs.opcode & ISCSI_OPCODE_MASK;
	// The bytes of a PDU that is not ours are still consumed, so the stream stays in step with the
	// next header.
	if (session->rx_discard)
		return 0;
	if (opcode == ISCSI_OP_DATA_IN)
		return len || !remaining ? iscsi_rx_data_in(session, data, len, remaining) : 0;
	// The buffer exists only for login and SCSI responses, whose contents are needed as a whole.
	// The data of a NOP-In or an R2T is dropped.
	if (session->rx_buffer) {
		size_t total = bhs_data_len(&session->rx_bhs);
		memcpy(session->rx_buffer + (total - remaining - len), data, len);
	}
	if (remaining)
		return 0;
	size_t total = bhs_data_len(&session->rx_bhs);
	switch (opcode) {
	case ISCSI_OP_LOGIN_RESPONSE:
		return iscsi_rx_login_response(session, total);
	case ISCSI_OP_SCSI_RESPONSE:
		return iscsi_rx_scsi_response(session, total);
	case ISCSI_OP_R2T:
		return iscsi_rx_r2t(session);
	case ISCSI_OP_NOP_IN:
		return iscsi_rx_nop_in(session);
	default:
		return ERR(ENOTSUP, 2);
	}
}

// A header complete: where its data goes, and whether it is ours at all.
int iscsi_rx_header(iscsi_session* session) {
	const iscsi_bhs* bhs = &session->rx_bhs;
	uint8_t opcode = bhs->opcode & ISCSI_OPCODE_MASK;
	size_t len = bhs_data_len(bhs);
	// Checked before the length is used for the allocation below or for counting the data.
	if (len > ISCSI_MAX_RECV_SEGMENT)
		return ERR(EPROTO, 15);
	uint32_t itt = be32(bhs->itt);
	bool full = (session->status & ISCSI_STATUS_STAGE_MASK) == ISCSI_STATUS_FULL_FEATURE;
	switch (opcode) {
	case ISCSI_OP_LOGIN_RESPONSE:
		// The tag belongs to the current connection's login, so an answer to an earlier one is
		// ignored, as is a login response after the login is over.
		session->rx_discard = full || itt != session->itt;
		break;
	case ISCSI_OP_SCSI_RESPONSE:
	case ISCSI_OP_DATA_IN:
	case ISCSI_OP_R2T:
		// No task of ours: a stale or forged answer.
		session->rx_discard = !full || !session->command_valid || itt != session->itt;
		break;
	default:
		session->rx_discard = false;
		break;
	}
	if (!session->rx_discard) {
		// The target's idea of the next command number replaces ours. This is the one place where
		// cmdsn moves on.
		session->cmdsn = be32(bhs->word7);
		// A Data-In without its status bit carries no valid StatSN, so the last one stands.
		if (opcode != ISCSI_OP_DATA_IN || (bhs->flags & 0x01))
			session->statsn = be32(bhs->word6);
		// A NOP-In of no task carries the next StatSN without using it.
		if (opcode == ISCSI_OP_NOP_IN && itt == 0xffffffff)
			session->statsn = be32(bhs->word6) - 1;
	}
	// The previous PDU's data is kept until the next header is complete, then released. Clearing
	// the pointer also tells iscsi_rx_data that there is nothing to collect into.
	free(session->rx_buffer);
	session->rx_buffer = nullptr;
	if (!session->rx_discard && len && (opcode == ISCSI_OP_LOGIN_RESPONSE || opcode == ISCSI_OP_SCSI_RESPONSE)) {
		session->rx_buffer = static_cast<uint8_t*>(malloc(len));
		if (!session->rx_buffer)
			return ERR(ENOMEM);
	}
	return 0;
}

// Feeds a stretch of the stream into the receive states. PDUs and buffers need not line up: a
// 48-byte header may come as 30 bytes and then 18, with rx_offset holding the place, and one
// buffer may hold several PDUs. It owns the buffer and frees it on success and on error alike.
int iscsi_socket_deliver(iscsi_session* session, io_buffer* iobuf, const transfer_metadata*) {
	const uint8_t* p = static_cast<const uint8_t*>(iobuf->data);
	size_t left = io_buffer_length(iobuf);
	unsigned int connection = session->connection;
	int rc = 0;
	while (left && rc == 0 && session->connection == connection) {
		size_t want = session->rx_len - session->rx_offset;
		size_t n = left < want ? left : want;
		switch (session->rx_state) {
		case ISCSI_RX_BHS:
			memcpy(reinterpret_cast<uint8_t*>(&session->rx_bhs) + session->rx_offset, p, n);
			break;
		// Skipped by count alone, without being kept.
		case ISCSI_RX_AHS:
		case ISCSI_RX_PADDING:
			break;
		case ISCSI_RX_DATA:
			// The third number is what this part still lacks after the current piece. At 0 the PDU
			// is acted on, before its padding has arrived.
			rc = iscsi_rx_data(session, p, n, want - n);
			break;
		default:
			rc = ERR(EINVAL);
			break;
		}
		p += n;
		left -= n;
		// A redirection replaced the connection: the rest was its.
		if (session->connection != connection)
			break;
		session->rx_offset += n;
		if (rc != 0 || session->rx_offset < session->rx_len)
			continue;
		// The part is complete: on to the next one.
		session->rx_offset = 0;
		size_t data_len = bhs_data_len(&session->rx_bhs);
		switch (session->rx_state) {
		case ISCSI_RX_BHS:
			rc = iscsi_rx_header(session);
			if (rc != 0)
				break;
			// The length is in units of four bytes. Without additional headers the choice between
			// data and next header is made right away, by falling through.
			if (session->rx_bhs.ahs_len) {
				session->rx_state = ISCSI_RX_AHS;
				session->rx_len = 4 * size_t{ session->rx_bhs.ahs_len };
				break;
			}
			[[fallthrough]];
		case ISCSI_RX_AHS:
			if (data_len) {
				session->rx_state = ISCSI_RX_DATA;
				session->rx_len = data_len;
				break;
			}
			// No data: the PDU is handled now.
			rc = iscsi_rx_data(session, nullptr, 0, 0);
			// If that call followed a redirection, iscsi_open_connection has already set these
			// same values, so repeating them changes nothing.
			session->rx_state = ISCSI_RX_BHS;
			session->rx_len = sizeof(iscsi_bhs);
			break;
		case ISCSI_RX_DATA:
			// The length field leaves the padding out, so it has to be skipped separately: 5 bytes
			// of data are followed by 3 more.
			if (pad4(data_len)) {
				session->rx_state = ISCSI_RX_PADDING;
				session->rx_len = pad4(data_len);
				break;
			}
			[[fallthrough]];
		default:
			session->rx_state = ISCSI_RX_BHS;
			session->rx_len = sizeof(iscsi_bhs);
			break;
		}
	}
	io_buffer_free(iobuf);
	// The handlers only return errors; the session is closed here, once the loop has stopped using
	// it.
	if (rc != 0)
		iscsi_close(session, rc);
	return rc;
}

// Notes the target's socket address when the socket moves to it, then lets the socket operations
// reopen the connection. The address is what iscsi_device_path uses to find the network device.
int iscsi_redirect(iscsi_session* session, int kind, va_list args) {
	if (kind == LOCATION_SOCKET) {
		va_list copy;
		// The arguments are read from a copy because the reopening needs the original list from
		// its start.
		va_copy(copy, args);
		(void)va_arg(copy, unsigned int);
		socket_address* peer = va_arg(copy, socket_address*);
		va_end(copy);
		if (peer)
			session->target_sockaddr = *peer;
	}
	int rc = iscsi_socket_ops->reopen(&session->socket, kind, args);
	if (rc != 0)
		iscsi_close(session, rc);
	return rc;
}

acpi_descriptor* iscsi_describe(iscsi_session* session) { return &session->desc; }

// The disk's firmware path: below the network device that reaches the
// target.
efi_device_path_protocol* iscsi_device_path(iscsi_session* session) {
	return device_path_for_iscsi(tcpip_device_for_address(&session->target_sockaddr), session->lun.bytes,
				     session->target_iqn);
}

// Ends the session for all three interfaces. A close without an error still becomes ECONNRESET, so
// the disk's users see a failure and not a normal end.
void iscsi_close(iscsi_session* session, int rc) {
	if (rc == 0)
		rc = ERR(ECONNRESET);
	// The process is stopped and the state cleared before the interfaces go down, so nothing is
	// sent during the shutdown and iscsi_data_close sees no command outstanding.
	process_unschedule(&session->process);
	session->tx_state = ISCSI_TX_IDLE;
	session->command_valid = false;
	interface_shutdown_many(rc, &session->socket, &session->scsi, &session->data, nullptr);
}

// The issuer gave up on its command. No PDU here aborts a task, and the target may still be moving
// data for it, so a command in progress takes the whole session with it.
void iscsi_data_close(iscsi_session* session, int rc) {
	interface_restart(&session->data, rc);
	if (session->command_valid)
		iscsi_close(session, rc ? rc : ERR(ECANCELED));
}

// Three sides of a session: the disk above, the issuer of the current command, and the connection
// below. Losing the disk or the connection ends the session; losing the issuer does so only during
// a command.
constexpr interface_operation iscsi_scsi_ops[] = {
	INTF_OP(scsi_submit_command, iscsi_session, iscsi_scsi_command),
	INTF_OP(transfer_window, iscsi_session, iscsi_scsi_window),
	INTF_OP(interface_close, iscsi_session, iscsi_close),
	INTF_OP(acpi_descriptor_query, iscsi_session, iscsi_describe),
	INTF_OP(device_path_query, iscsi_session, iscsi_device_path),
};
constexpr interface_operation iscsi_data_ops[] = {
	INTF_OP(interface_close, iscsi_session, iscsi_data_close),
};
constexpr interface_operation iscsi_socket_ops_table[] = {
	INTF_OP(transfer_deliver, iscsi_session, iscsi_socket_deliver),
	INTF_OP(transfer_window_changed, iscsi_session, iscsi_tx_resume),
	INTF_OP(transfer_redirect, iscsi_session, iscsi_redirect),
	INTF_OP(interface_close, iscsi_session, iscsi_close),
};
constexpr interface_descriptor iscsi_scsi_desc = INTF_DESC(iscsi_session, scsi, iscsi_scsi_ops);
constexpr interface_descriptor iscsi_data_desc = INTF_DESC(iscsi_session, data, iscsi_data_ops);
constexpr interface_descriptor iscsi_socket_desc = INTF_DESC(iscsi_session, socket, iscsi_socket_ops_table);
constexpr process_descriptor iscsi_process_desc = PROC_DESC(iscsi_session, process, iscsi_tx_step);

// Used for the first connection and again for a redirection, so it resets what belongs to a single
// connection. The login is just queued here and goes out when the socket has window.
int iscsi_open_connection(iscsi_session* session) {
	socket_address peer = {};
	peer.port = socket_port_from_host(session->target_port);
	// Cleared before the open, so that an address reported through iscsi_redirect is not wiped out
	// afterwards.
	memset(&session->target_sockaddr, 0, sizeof(session->target_sockaddr));
	if (int rc = iscsi_socket_ops->open(&session->socket, session->target_address, &peer); rc != 0)
		return rc;
	// Replaces the whole word, so authentication completed with one target does not count for the
	// next.
	session->status = ISCSI_STATUS_SECURITY_TO_OPERATIONAL | ISCSI_STATUS_STRINGS_SECURITY;
	if (session->target_username)
		session->status |= ISCSI_STATUS_AUTH_REVERSE_REQUIRED;
	session->isid_iana_qual = static_cast<uint16_t>(net_random());
	session->itt = iscsi_new_itt();
	session->login_pdus = 0;
	session->nop_out_pending = false;
	// A changed number tells iscsi_socket_deliver that the rest of its buffer came from the old
	// connection.
	session->connection++;
	session->rx_state = ISCSI_RX_BHS;
	session->rx_offset = 0;
	session->rx_len = sizeof(iscsi_bhs);
	return iscsi_start_login(session);
}

int iscsi_default_open(object_interface* socket, const char* host, socket_address* peer) {
	return transfer_open_named_socket(socket, SOCKET_STREAM, peer, host, nullptr);
}

// The value is null if the setting is unknown, absent or empty, and that counts as success;
// running out of memory is the one failure reported. The caller owns the string.
int iscsi_fetch(const char* name, char** value) {
	const setting* s = setting_find_by_name(name);
	*value = nullptr;
	if (!s)
		return 0;
	int rc = settings_fetch_string_copy(nullptr, s, value);
	if (error_is(rc, POSIX_ENOMEM))
		return rc;
	// Absent or empty is none.
	if (*value && !**value) {
		free(*value);
		*value = nullptr;
	}
	return 0;
}

// Strings fetched before a failure stay in the session and are released with it.
int iscsi_fetch_settings(iscsi_session* session) {
	int rc;
	if ((rc = iscsi_fetch("initiator-iqn", &session->initiator_iqn)) != 0 ||
	    (rc = iscsi_fetch("username", &session->initiator_username)) != 0 ||
	    (rc = iscsi_fetch("password", &session->initiator_password)) != 0 ||
	    (rc = iscsi_fetch("reverse-username", &session->target_username)) != 0 ||
	    (rc = iscsi_fetch("reverse-password", &session->target_password)) != 0)
		return rc;
	// Without a configured initiator name one is made from the host name or, failing that, from
	// the UUID. With neither the session cannot name itself, and the open fails.
	if (!session->initiator_iqn) {
		char* host;
		if ((rc = iscsi_fetch("hostname", &host)) != 0)
			return rc;
		if (host) {
			rc = asprintf(&session->initiator_iqn, "%s:%s", ISCSI_DEFAULT_IQN_PREFIX, host);
			free(host);
		} else {
			const setting* s = setting_find_by_name("uuid");
			uint8_t uuid[16];
			if (!s || settings_fetch_uuid(nullptr, s, uuid) < 0)
				return ERR(EINVAL, 5);
			rc = asprintf(&session->initiator_iqn, "%s:%s", ISCSI_DEFAULT_IQN_PREFIX, uuid_format(uuid));
		}
		if (rc < 0)
			return ERR(ENOMEM);
	}
	// A name and its password must come together, and the target can be asked to authenticate
	// itself only if we do so too. A username alone or just the reverse pair is refused.
	bool forward = session->initiator_username || session->initiator_password;
	bool reverse = session->target_username || session->target_password;
	if ((forward && !(session->initiator_username && session->initiator_password)) ||
	    (reverse && !(session->target_username && session->target_password)) || (reverse && !forward))
		return ERR(EINVAL, 2);
	// One secret for both directions would let a target reflect our
	// challenge back to us.
	if (reverse && strcmp(session->initiator_password, session->target_password) == 0)
		return ERR(EINVAL, 6);
	return 0;
}

} // namespace

const iscsi_socket_operations iscsi_default_socket_operations = { iscsi_default_open, transfer_reopen_va };
// Connections are opened and reopened through this pointer, so other socket operations can be put
// in place of the default ones.
constinit const iscsi_socket_operations* iscsi_socket_ops = &iscsi_default_socket_operations;

// Splits "server:protocol:port:LUN:target" in place; the protocol is ignored.
// "disk::3261:1:store:a" gives server "disk", port 3261, LUN text "1" and target "store:a". The
// results point into the buffer, which has to outlive them.
int iscsi_parse_root_path(char* buffer, iscsi_root_path* path) {
	char* fields[5];
	char* p = buffer;
	unsigned int i = 0;
	fields[i++] = p;
	bool bracket = false;
	// Stops once the fifth field has begun, so colons in the target's name stay part of it. Colons
	// within brackets do not separate fields either.
	for (; *p && i < 5; p++) {
		if (*p == '[')
			bracket = true;
		else if (*p == ']')
			bracket = false;
		else if (*p == ':' && !bracket) {
			*p = '\0';
			fields[i++] = p + 1;
		}
	}
	if (i < 5)
		return ERR(EINVAL, 1);
	path->server = fields[0];
	// A bracketed IPv6 literal is resolved without its brackets.
	size_t len = strlen(path->server);
	if (len >= 2 && path->server[0] == '[' && path->server[len - 1] == ']') {
		path->server[len - 1] = '\0';
		path->server++;
	}
	path->port = ISCSI_PORT;
	// An empty port and port 0 both mean the default.
	if (*fields[2]) {
		char* end;
		uint64_t port = strtoul(fields[2], &end, 10);
		if (*end || port > 0xffff)
			return ERR(EINVAL, 1);
		if (port)
			path->port = static_cast<uint16_t>(port);
	}
	if (int rc = scsi_decode_lun(fields[3], &path->lun); rc != 0)
		return rc;
	path->target = fields[4];
	return 0;
}

// Creates the session, starts its login and attaches the disk to it. Success means that the login
// is under way, not that it has completed; later failures reach the disk as a close.
int iscsi_open(object_interface* parent, uri* u) {
	if (!u->opaque)
		return ERR(EINVAL, 3);
	auto* session = static_cast<iscsi_session*>(malloc_zeroed(sizeof(iscsi_session)));
	if (!session)
		return ERR(ENOMEM);
	// The interfaces and the process are set up before the first step that jumps to err, because
	// iscsi_close works on them.
	session->refcnt = REFCOUNT_INIT(iscsi_free);
	interface_init(&session->scsi, &iscsi_scsi_desc, &session->refcnt);
	interface_init(&session->data, &iscsi_data_desc, &session->refcnt);
	interface_init(&session->socket, &iscsi_socket_desc, &session->refcnt);
	process_init_stopped(&session->process, &iscsi_process_desc, &session->refcnt);
	acpi_descriptor_init(&session->desc, ibft_model(), &session->refcnt);

	int rc;
	char* copy = strdup(u->opaque);
	iscsi_root_path path;
	if (!copy) {
		rc = ERR(ENOMEM);
		goto err;
	}
	rc = iscsi_parse_root_path(copy, &path);
	if (rc == 0) {
		session->lun = path.lun;
		session->target_port = path.port;
		session->target_address = strdup(path.server);
		// A missing target name is left null and refused below.
		session->target_iqn = *path.target ? strdup(path.target) : nullptr;
		if (!session->target_address || (*path.target && !session->target_iqn))
			rc = ERR(ENOMEM);
	}
	// The path points into this copy, so what is needed from it had to be duplicated first.
	free(copy);
	if (rc != 0)
		goto err;
	if ((rc = iscsi_fetch_settings(session)) != 0)
		goto err;
	if (!session->target_iqn) {
		rc = ERR(EINVAL, 4);
		goto err;
	}
	if ((rc = iscsi_open_connection(session)) != 0)
		goto err;
	if ((rc = scsi_device_open(parent, &session->scsi, &session->lun)) != 0)
		goto err;
	// Gives up the reference held since creation; the session now lasts as long as others refer to
	// it.
	ref_put(session);
	return 0;
err:
	// Detaches whatever was already connected; the reference dropped next then lets iscsi_free
	// release the strings gathered so far.
	iscsi_close(session, rc);
	ref_put(session);
	return rc;
}

TABLE_ENTRY(uri_openers, URI_OPENER_KEY_ISCSI) uri_opener iscsi_uri_opener = { "iscsi", iscsi_open };

} // namespace nimb
