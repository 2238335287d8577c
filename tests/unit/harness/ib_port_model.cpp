// The InfiniBand port of a firmware-run adapter model (see the header).
// Every layout below is the architecture's wire format, big-endian:
//
// LRH (8): 0 VL(7-4) LVer(3-0); 1 SL(7-4) LNH(1-0); 2 DLID; 4 PktLen (low 11
//   bits, 4-byte words from the LRH through the ICRC); 6 SLID.
// GRH (40): 0 IPVer(31-28) TClass(27-20) FlowLabel(19-0); 4 PayLen (bytes
//   after the GRH through the ICRC); 6 NxtHdr 0x1b; 7 HopLmt; 8 SGID;
//   24 DGID.
// BTH (12): 0 OpCode; 1 SE(7) M(6) PadCnt(5-4) TVer(3-0); 2 P_Key;
//   5 DestQP (24 bits); 8 A(7); 9 PSN (24 bits).
// DETH (8): 0 Q_Key; 5 SrcQP.  RETH (16): 0 VA; 8 R_Key; 12 DMALen.
// AETH (4): 0 Syndrome; 1 MSN.  Then pad, ICRC (4), VCRC (2).
// MAD: 0 BaseVersion; 1 MgmtClass; 2 ClassVersion; 3 Method; 4 Status;
//   8 TID; 16 AttributeID; 20 AttributeModifier; SMP data at 64 (64 bytes).
#include "harness/ib_port_model.h"
#include "harness/be_bytes.h"

#include <algorithm>
#include <cstring>

namespace hw_test {

namespace {

constexpr size_t LRH = 8, GRH = 40, BTH = 12, DETH = 8, RETH = 16, AETH = 4, ICRC = 4, VCRC = 2;
constexpr uint8_t LNH_LOCAL = 2, LNH_GLOBAL = 3;
constexpr uint8_t NEXT_HEADER_BTH = 0x1b;
// This value is also above MULTICAST_FIRST, so a test for a multicast LID has to exclude it
// separately, as receive() does.
constexpr uint16_t PERMISSIVE_LID = 0xffff;
constexpr uint16_t MULTICAST_FIRST = 0xc000;
constexpr uint32_t MULTICAST_QPN = 0xffffff;

// Reliable-connection opcodes (0x00 to 0x1f) and the datagram SEND.
enum : uint8_t {
	SEND_FIRST = 0x00,
	SEND_MIDDLE = 0x01,
	SEND_LAST = 0x02,
	SEND_ONLY = 0x04,
	WRITE_FIRST = 0x06,
	WRITE_MIDDLE = 0x07,
	WRITE_LAST = 0x08,
	WRITE_ONLY = 0x0a,
	READ_REQUEST = 0x0c,
	READ_RESPONSE_FIRST = 0x0d,
	READ_RESPONSE_MIDDLE = 0x0e,
	READ_RESPONSE_LAST = 0x0f,
	READ_RESPONSE_ONLY = 0x10,
	UD_SEND_ONLY = 0x64,
};

// Subnet management.
constexpr size_t MAD_LEN = 256, SMP_DATA = 64, SMP_DATA_LEN = 64;
constexpr uint8_t CLASS_SUBN_LID_ROUTED = 0x01;
constexpr uint8_t METHOD_GET = 0x01, METHOD_SET = 0x02, METHOD_GET_RESP = 0x81;
enum : uint16_t {
	ATTR_NODE_DESCRIPTION = 0x0010,
	ATTR_NODE_INFO = 0x0011,
	ATTR_GUID_INFO = 0x0014,
	ATTR_PORT_INFO = 0x0015,
	ATTR_PKEY_TABLE = 0x0016,
};
// MAD status: the code in bits 4-2.
enum : uint16_t {
	STATUS_BAD_VERSION = 1 << 2,
	STATUS_METHOD = 2 << 2,
	STATUS_METHOD_ATTRIBUTE = 3 << 2,
	STATUS_INVALID_VALUE = 7 << 2,
};
constexpr unsigned int PKEYS_PER_BLOCK = 32;
// AETH syndrome of an ACK without a credit count.
constexpr uint8_t SYNDROME_ACK = 0x1f;

// Picks the active width or speed from a mask of those both enabled and supported: 0x03 gives
// 0x02, and an empty mask gives 0.
uint8_t highest_bit(uint8_t bits) {
	for (uint8_t bit = 0x80; bit; bit >>= 1) {
		if (bits & bit)
			return bit;
	}
	return 0;
}

// Rounds up to the next MTU the code can express and stops at 5 (4096 bytes): 256 gives 1, 2048
// gives 4, and 1500 also gives 4.
uint8_t mtu_code(size_t mtu) {
	uint8_t code = 1;
	for (size_t bytes = 256; bytes < mtu && code < 5; bytes <<= 1)
		code++;
	return code;
}

void bth_fill(uint8_t* bth, uint8_t opcode, bool solicited, uint8_t pad, uint16_t pkey, uint32_t dest_qpn, bool ack,
	uint32_t psn) {
	// Clearing first leaves the transport version and the reserved bytes zero; receive() drops a
	// packet whose version is not zero. The masks below let callers pass a PSN that has run past
	// 24 bits.
	std::memset(bth, 0, BTH);
	bth[0] = opcode;
	bth[1] = static_cast<uint8_t>((solicited ? 0x80 : 0) | pad << 4);
	put_be16(bth + 2, pkey);
	put_be24(bth + 5, dest_qpn & 0xffffff);
	bth[8] = ack ? 0x80 : 0;
	put_be24(bth + 9, psn & 0xffffff);
}

} // namespace

ib_port_model::ib_port_model(const ib_port_model_config& config)
	: config_(config), link_width_enabled_(config.link_width_supported),
	  link_speed_enabled_(config.link_speed_supported), pkeys_(config.pkeys) {
	// With an empty table every P_Key index would be out of range and send_ud and rc_send would
	// refuse everything. A Set rewrites entries but does not resize the table, so it keeps at
	// least this one key.
	if (pkeys_.empty())
		pkeys_.push_back(0xffff);
	// The default subnet prefix until the subnet manager sets one.
	gid_[0] = 0xfe;
	gid_[1] = 0x80;
	std::memcpy(gid_ + 8, config_.port_guid, 8);
}

std::vector<std::vector<uint8_t>> ib_port_model::take_sent() {
	std::vector<std::vector<uint8_t>> out;
	// The swap empties the queue, so a packet is handed out once.
	out.swap(sent_);
	return out;
}

// ---- the port

void ib_port_model::set_state(uint8_t state) {
	if (state == state_)
		return;
	// Stored before the callback runs, so that a callback which looks at the port finds the new
	// state.
	state_ = state;
	if (port_changed)
		port_changed();
}

void ib_port_model::link_up() {
	link_ = true;
	// A repeated call leaves a port that is already past Down as it is, so it does not lose its
	// Armed or Active state.
	if (state_ == IB_MODEL_DOWN)
		set_state(IB_MODEL_INIT);
}

void ib_port_model::link_down() {
	link_ = false;
	// Half-received messages are abandoned, but the connections and their PSNs stay. This comes
	// before the state change so that the callback runs with the connections already reset.
	for (auto& [qpn, rc] : rc_) {
		rc.in_send = rc.in_write = false;
		rc.message.clear();
	}
	set_state(IB_MODEL_DOWN);
}

bool ib_port_model::may_send(bool smi) const {
	// Subnet management has to pass from Init on, because it is what brings the port to Active;
	// all other traffic waits for Active. The comparison relies on the state values rising from
	// Down to Active.
	if (smi)
		return state_ >= IB_MODEL_INIT;
	return state_ == IB_MODEL_ACTIVE;
}

// A key matches an entry of the table with the same low 15 bits (not
// zero) when at least one of the two is a full member.
bool ib_port_model::pkey_matches(uint16_t pkey) const {
	for (uint16_t entry : pkeys_) {
		// A table entry 0x7fff matches a packet key 0xffff, but not another 0x7fff, since both
		// would be limited members. An entry 0x8000 has zero low bits and matches nothing.
		if ((entry & 0x7fff) != 0 && (entry & 0x7fff) == (pkey & 0x7fff) && ((entry | pkey) & 0x8000))
			return true;
	}
	return false;
}

// ---- the subnet management agent

void ib_port_model::node_info(uint8_t* data) const {
	data[0] = 1;	// base version
	data[1] = 1;	// class version
	data[2] = 1;	// channel adapter
	data[3] = config_.ports;
	std::memcpy(data + 4, config_.system_image_guid, 8);
	std::memcpy(data + 12, config_.node_guid, 8);
	std::memcpy(data + 20, config_.port_guid, 8);
	put_be16(data + 28, static_cast<uint32_t>(pkeys_.size()));
	put_be16(data + 30, config_.device_id);
	put_be32(data + 32, config_.revision);
	data[36] = config_.port_number;
	put_be24(data + 37, config_.vendor_id);
}

void ib_port_model::port_info(uint8_t* data) const {
	// The caller has cleared the 64 bytes, so a field not written here reads as zero.
	std::memcpy(data + 8, gid_, 8);
	put_be16(data + 16, lid_);
	put_be16(data + 18, sm_lid_);
	data[28] = config_.port_number;
	data[29] = link_width_enabled_;
	data[30] = config_.link_width_supported;
	// Active width and speed are reported as zero while the port is down; the enabled and
	// supported masks are reported in any state.
	uint8_t up = state_ > IB_MODEL_DOWN;
	data[31] = up ? highest_bit(link_width_enabled_ & config_.link_width_supported) : 0;
	data[32] = static_cast<uint8_t>(config_.link_speed_supported << 4 | state_);
	// Physical state LinkUp (5) or Polling (2); down default Polling.
	data[33] = static_cast<uint8_t>((link_ ? 5 : 2) << 4 | 2);
	uint8_t speed_active = up ? highest_bit(link_speed_enabled_ & config_.link_speed_supported) : 0;
	data[35] = static_cast<uint8_t>(speed_active << 4 | link_speed_enabled_);
	data[36] = static_cast<uint8_t>(neighbour_mtu_ << 4 | sm_sl_);
	data[37] = 1 << 4;	// VL0 only
	data[41] = mtu_code(config_.mtu);
	data[43] = 1 << 4;	// one operational VL
	data[50] = 1;		// GUID capacity
}

// Applies a PortInfo Set, all of it or (with a status) none of it.
uint16_t ib_port_model::set_port_info(const uint8_t* data) {
	// All fields are read and checked before the first one is stored, which is what makes the Set
	// all or nothing. All ones in width or speed stands for everything supported, and zero in
	// state, width, speed or neighbour MTU keeps the current value.
	uint8_t state = data[32] & 0x0f;
	uint16_t lid = be16(data + 16);
	uint8_t width = data[29];
	uint8_t speed = data[35] & 0x0f;
	uint8_t neighbour_mtu = data[36] >> 4;
	if (width == 0xff)
		width = config_.link_width_supported;
	if (speed == 0x0f)
		speed = config_.link_speed_supported;
	// The subnet manager has to climb one step at a time: Armed is accepted from Init, Active from
	// Armed, and either may be repeated. A request for Init itself is refused, since the port gets
	// there by training.
	bool valid_state = state == 0 || state == IB_MODEL_DOWN ||
		(state == IB_MODEL_ARMED && (state_ == IB_MODEL_INIT || state_ == IB_MODEL_ARMED)) ||
		(state == IB_MODEL_ACTIVE && (state_ == IB_MODEL_ARMED || state_ == IB_MODEL_ACTIVE));
	if (!valid_state || lid >= MULTICAST_FIRST || (width & ~config_.link_width_supported) ||
	    (speed & ~config_.link_speed_supported) || neighbour_mtu > mtu_code(config_.mtu))
		return STATUS_INVALID_VALUE;
	// Has to be worked out before the old values are overwritten. Only the LIDs and the GID prefix
	// count here; a new service level, width, speed or MTU does not by itself call port_changed.
	bool changed = lid != lid_ || be16(data + 18) != sm_lid_ || std::memcmp(gid_, data + 8, 8) != 0;
	std::memcpy(gid_, data + 8, 8);
	lid_ = lid;
	sm_lid_ = be16(data + 18);
	sm_sl_ = data[36] & 0x0f;
	if (width)
		link_width_enabled_ = width;
	if (speed)
		link_speed_enabled_ = speed;
	if (neighbour_mtu)
		neighbour_mtu_ = neighbour_mtu;
	uint8_t before = state_;
	if (state == IB_MODEL_DOWN) {
		// The link retrains at once: down, then Init again.
		state_ = IB_MODEL_DOWN;
		for (auto& [qpn, rc] : rc_)
			rc.in_send = rc.in_write = false;
		if (link_)
			state_ = IB_MODEL_INIT;
		// A port that was in Init ends in Init again, so comparing states alone would miss the
		// retraining.
		changed = true;
	} else if (state) {
		state_ = state;
	}
	// One call covers the whole Set, made after every field has its new value.
	if ((changed || state_ != before) && port_changed)
		port_changed();
	return 0;
}

// Answers the SMP in place (method GetResp, status, data).
void ib_port_model::answer_smp(uint8_t* mad) {
	// The request's other header fields, the transaction ID among them, stay in the buffer, so the
	// requester can match the reply. The checks run in the order version, method, attribute, and
	// the first failure gives the status.
	uint8_t method = mad[3];
	uint16_t attribute = be16(mad + 16);
	uint32_t modifier = be32(mad + 20);
	uint8_t* data = mad + SMP_DATA;
	uint16_t status = 0;
	bool set = method == METHOD_SET;
	if (mad[2] != 1) {
		status = STATUS_BAD_VERSION;
	} else if (method != METHOD_GET && method != METHOD_SET) {
		status = STATUS_METHOD;
	} else {
		switch (attribute) {
		case ATTR_NODE_DESCRIPTION:
		case ATTR_NODE_INFO:
			if (set) {
				status = STATUS_METHOD_ATTRIBUTE;
				break;
			}
			std::memset(data, 0, SMP_DATA_LEN);
			if (attribute == ATTR_NODE_INFO)
				node_info(data);
			else
				std::memcpy(data, config_.description, std::min<size_t>(std::strlen(config_.description), SMP_DATA_LEN));
			break;
		case ATTR_GUID_INFO:
			// One GUID: block 0 only, GUID 0 not to be set.
			if (modifier != 0) {
				status = STATUS_INVALID_VALUE;
				break;
			}
			std::memset(data, 0, SMP_DATA_LEN);
			std::memcpy(data, config_.port_guid, 8);
			break;
		case ATTR_PORT_INFO:
			// Zero means the port the request arrived at; otherwise the modifier has to name this
			// port.
			if (modifier != 0 && modifier != config_.port_number) {
				status = STATUS_INVALID_VALUE;
				break;
			}
			if (set)
				status = set_port_info(data);
			// The request's data shares this buffer, so it can be cleared only after the Set has
			// read it. A refused Set also gets the port's current values back, along with its
			// error status.
			std::memset(data, 0, SMP_DATA_LEN);
			port_info(data);
			break;
		case ATTR_PKEY_TABLE: {
			// A block is 32 two-byte keys, which fills the 64 data bytes. With 40 keys, block 1
			// starts at key 32 and holds 8, while block 2 would start at 64 and is refused.
			size_t first = size_t{ modifier & 0xffff } * PKEYS_PER_BLOCK;
			if (first >= pkeys_.size()) {
				status = STATUS_INVALID_VALUE;
				break;
			}
			size_t count = std::min<size_t>(PKEYS_PER_BLOCK, pkeys_.size() - first);
			// Keys sent beyond the end of the table are ignored and come back as zero.
			if (set) {
				bool changed = false;
				for (size_t i = 0; i < count; i++) {
					uint16_t key = be16(data + 2 * i);
					changed |= key != pkeys_[first + i];
					pkeys_[first + i] = key;
				}
				if (changed && port_changed)
					port_changed();
			}
			std::memset(data, 0, SMP_DATA_LEN);
			for (size_t i = 0; i < count; i++)
				put_be16(data + 2 * i, pkeys_[first + i]);
			break;
		}
		default:
			status = STATUS_METHOD_ATTRIBUTE;
			break;
		}
	}
	mad[3] = METHOD_GET_RESP;
	put_be16(mad + 4, status);
}

bool ib_port_model::local_mad(const uint8_t* in, uint8_t* out) {
	// Both buffers must hold 256 bytes. The output receives the copy even when the result is
	// false, and it is then the unanswered request. Bit 7 of the method marks a response, which
	// the agent does not answer.
	std::memcpy(out, in, MAD_LEN);
	if (in[0] != 1 || in[1] != CLASS_SUBN_LID_ROUTED || (in[3] & 0x80))
		return false;
	answer_smp(out);
	return true;
}

// ---- sending

void ib_port_model::push_packet(uint16_t dlid, uint8_t sl, bool vl15, const uint8_t* dgid, uint8_t traffic_class,
	uint32_t flow_label, uint8_t hop_limit, const uint8_t* transport, size_t transport_len, const uint8_t* payload,
	size_t len, uint8_t pad) {
	// The division below is exact, because the headers are multiples of four and the pad rounds up
	// the payload. Ten bytes of UD payload without a GRH give 20 + 10 + 2 + 4 = 36 bytes here, 44
	// with the LRH, so 11 words and a 46-byte buffer. Pad and both CRCs stay zero from the
	// vector's fill.
	size_t after_grh = transport_len + len + pad + ICRC;
	size_t words = (LRH + (dgid ? GRH : 0) + after_grh) / 4;
	std::vector<uint8_t> p(words * 4 + VCRC, 0);
	p[0] = vl15 ? 0xf0 : 0x00;
	p[1] = static_cast<uint8_t>((sl & 0x0f) << 4 | (dgid ? LNH_GLOBAL : LNH_LOCAL));
	put_be16(&p[2], dlid);
	put_be16(&p[4], static_cast<uint32_t>(words & 0x7ff));
	// Until the subnet manager assigns a LID, packets go out with the permissive one as their
	// source.
	put_be16(&p[6], lid_ ? lid_ : PERMISSIVE_LID);
	size_t at = LRH;
	if (dgid) {
		put_be32(&p[at], 6u << 28 | uint32_t{ traffic_class } << 20 | (flow_label & 0xfffff));
		put_be16(&p[at + 4], static_cast<uint32_t>(after_grh));
		p[at + 6] = NEXT_HEADER_BTH;
		p[at + 7] = hop_limit;
		std::memcpy(&p[at + 8], gid_, 16);
		std::memcpy(&p[at + 24], dgid, 16);
		at += GRH;
	}
	std::memcpy(&p[at], transport, transport_len);
	if (len)
		std::memcpy(&p[at + transport_len], payload, len);
	sent_.push_back(std::move(p));
}

bool ib_port_model::send_ud(const ib_model_ud_send& send, const uint8_t* payload, size_t len) {
	bool smi = (send.src_qpn & 0xffffff) == 0;
	// Refusals come before the PSN is touched, so a refused send leaves no gap in the sequence.
	if (!may_send(smi) || send.pkey_index >= pkeys_.size() || len > config_.mtu)
		return false;
	// The bytes missing to a multiple of four: 10 gives 2, 256 gives 0.
	uint8_t pad = static_cast<uint8_t>(-len & 3);
	// Each source queue pair has its own sequence. The one of queue pair 0 is shared with the
	// agent's replies in receive_ud().
	uint32_t& psn = ud_psn_[send.src_qpn & 0xffffff];
	uint8_t transport[BTH + DETH];
	bth_fill(transport, UD_SEND_ONLY, send.solicited, pad, pkeys_[send.pkey_index], send.dest_qpn, false, psn);
	psn = (psn + 1) & 0xffffff;
	put_be32(transport + BTH, send.qkey);
	transport[BTH + 4] = 0;
	put_be24(transport + BTH + 5, send.src_qpn & 0xffffff);
	push_packet(send.dlid, send.sl, smi, send.has_grh ? send.dgid : nullptr, send.traffic_class, send.flow_label,
		send.hop_limit, transport, sizeof(transport), payload, len, pad);
	return true;
}

bool ib_port_model::send_raw(const uint8_t* headers, size_t headers_len, const uint8_t* payload, size_t len) {
	if (headers_len < LRH)
		return false;
	uint8_t lnh = headers[1] & 3;
	size_t bth = LRH + (lnh == LNH_GLOBAL ? GRH : 0);
	if ((lnh != LNH_LOCAL && lnh != LNH_GLOBAL) || headers_len < bth + BTH)
		return false;
	// The headers go out exactly as the caller built them, so their pad count and length have to
	// agree with the bytes supplied. A 28-byte header with 256 bytes of payload and the ICRC is
	// 288 bytes, or 72 words. Lane 15 in the LRH selects the looser state rule for subnet
	// management.
	uint8_t pad = (headers[bth + 1] >> 4) & 3;
	size_t words = be16(headers + 4) & 0x7ff;
	if (words * 4 != headers_len + len + pad + ICRC || !may_send((headers[0] >> 4) == 15))
		return false;
	std::vector<uint8_t> p(words * 4 + VCRC, 0);
	std::memcpy(p.data(), headers, headers_len);
	if (len)
		std::memcpy(p.data() + headers_len, payload, len);
	sent_.push_back(std::move(p));
	return true;
}

// ---- receiving

void ib_port_model::receive(const uint8_t* p, size_t len) {
	// The LRH, a route to a BTH, and the whole length it gives (with the
	// VCRC behind it).
	if (state_ == IB_MODEL_DOWN || len < LRH || (p[0] & 0x0f) != 0) {
		dropped_++;
		return;
	}
	uint8_t lnh = p[1] & 3;
	// Lengths below come from the header, not from len, so bytes after the VCRC are ignored. The
	// check that follows also ensures that the BTH can be read.
	size_t whole = size_t{ be16(p + 4) & 0x7ffu } * 4;
	size_t bth = LRH + (lnh == LNH_GLOBAL ? GRH : 0);
	if ((lnh != LNH_LOCAL && lnh != LNH_GLOBAL) || whole + VCRC > len || whole < bth + BTH + ICRC) {
		dropped_++;
		return;
	}
	ib_model_datagram d;
	d.dlid = be16(p + 2);
	d.slid = be16(p + 6);
	d.sl = p[1] >> 4;
	if (lnh == LNH_GLOBAL) {
		const uint8_t* g = p + LRH;
		if ((g[0] >> 4) != 6 || g[6] != NEXT_HEADER_BTH || be16(g + 4) != whole - LRH - GRH) {
			dropped_++;
			return;
		}
		d.has_grh = true;
		// The 16-bit word holds version, class and the top of the flow label: 0x6ab0 shifted gives
		// 0x6ab, and the cast drops the version to leave 0xab.
		d.grh.traffic_class = static_cast<uint8_t>(be16(g) >> 4);
		d.grh.flow_label = be32(g) & 0xfffff;
		d.grh.hop_limit = g[7];
		std::memcpy(d.grh.sgid, g + 8, 16);
		std::memcpy(d.grh.dgid, g + 24, 16);
	}
	const uint8_t* b = p + bth;
	uint8_t opcode = b[0];
	uint8_t pad = (b[1] >> 4) & 3;
	if ((b[1] & 0x0f) != 0 || whole < bth + BTH + pad + ICRC) {
		dropped_++;
		return;
	}
	d.solicited = b[1] & 0x80;
	d.pkey = be16(b + 2);
	d.dest_qpn = be24(b + 5);
	// Offset just past the payload. The check above keeps it from falling before the end of the
	// BTH, and receive_ud() and receive_rc() measure their payload from it.
	size_t end = whole - ICRC - pad;
	// For us: our LID, a multicast group's (with a GRH, to the group's
	// queue pair) or, for subnet management only, the permissive LID.
	bool multicast = d.dlid >= MULTICAST_FIRST && d.dlid != PERMISSIVE_LID;
	// The test for zero keeps a port without a LID from accepting packets addressed to LID 0.
	bool ours = multicast ? d.has_grh && d.dest_qpn == MULTICAST_QPN
		: d.dlid == PERMISSIVE_LID ? d.dest_qpn == 0 : d.dlid == lid_ && lid_ != 0;
	if (!ours) {
		dropped_++;
		return;
	}
	if (opcode >= 0x60 && opcode < 0x80)
		receive_ud(p, bth, end, d, opcode);
	else if (opcode < 0x20 && !multicast)
		receive_rc(p, bth, end, d.slid, d.pkey);
	else
		dropped_++;
}

void ib_port_model::receive_ud(const uint8_t* p, size_t bth, size_t end, const ib_model_datagram& base, uint8_t opcode) {
	// Other queue pairs also need the port past Init; receive() has already dropped everything in
	// Down.
	bool smi = base.dest_qpn == 0;
	bool vl15 = (p[0] >> 4) == 15;
	// Subnet management travels on lane 15 and nothing else does; its
	// partition is not checked.
	if (opcode != UD_SEND_ONLY || end < bth + BTH + DETH || smi != vl15 || (!smi && !pkey_matches(base.pkey)) ||
	    (!smi && state_ == IB_MODEL_INIT)) {
		dropped_++;
		return;
	}
	const uint8_t* deth = p + bth + BTH;
	const uint8_t* payload = deth + DETH;
	size_t len = end - (bth + BTH + DETH);
	if (smi) {
		// The firmware's agent answers requests; anything else on queue
		// pair 0 is dropped.
		if (len != MAD_LEN || payload[0] != 1 || payload[1] != CLASS_SUBN_LID_ROUTED || (payload[3] & 0x80)) {
			dropped_++;
			return;
		}
		uint8_t mad[MAD_LEN];
		std::memcpy(mad, payload, MAD_LEN);
		answer_smp(mad);
		uint8_t transport[BTH + DETH];
		// The reply goes to the queue pair named as source in the request's DETH.
		bth_fill(transport, UD_SEND_ONLY, false, 0, 0xffff, be24(deth + 5), false, ud_psn_[0]);
		ud_psn_[0] = (ud_psn_[0] + 1) & 0xffffff;
		put_be32(transport + BTH, 0);
		transport[BTH + 4] = 0;
		put_be24(transport + BTH + 5, 0);
		// The source LID is read after the request has been applied, so the reply to a Set that
		// assigns a LID already carries the new one.
		push_packet(base.slid, base.sl, true, nullptr, 0, 0, 0, transport, sizeof(transport), mad, MAD_LEN, 0);
		return;
	}
	ib_model_datagram d = base;
	d.qkey = be32(deth);
	d.src_qpn = be24(deth + 5);
	d.payload.assign(payload, payload + len);
	if (datagram_received)
		datagram_received(d);
}

// ---- reliable connections

void ib_port_model::rc_connect(const ib_model_rc_path& path) {
	// Connecting a queue pair again replaces its old state, including a half-received message.
	// Numbers are cut to 24 bits because the lookups mask their key in the same way.
	rc_state rc;
	rc.path = path;
	rc.path.qpn &= 0xffffff;
	rc.path.send_psn &= 0xffffff;
	rc.path.recv_psn &= 0xffffff;
	rc_[rc.path.qpn] = rc;
}

void ib_port_model::rc_disconnect(uint32_t qpn) { rc_.erase(qpn & 0xffffff); }

uint32_t ib_port_model::rc_send_psn(uint32_t qpn) const {
	auto it = rc_.find(qpn & 0xffffff);
	// An unknown queue pair also reads as zero, which looks the same as a real PSN of zero.
	return it == rc_.end() ? 0 : it->second.path.send_psn;
}

uint32_t ib_port_model::rc_recv_psn(uint32_t qpn) const {
	auto it = rc_.find(qpn & 0xffffff);
	return it == rc_.end() ? 0 : it->second.path.recv_psn;
}

bool ib_port_model::rc_send(uint32_t qpn, const uint8_t* payload, size_t len) {
	auto it = rc_.find(qpn & 0xffffff);
	if (it == rc_.end() || !may_send(false) || it->second.path.pkey_index >= pkeys_.size())
		return false;
	ib_model_rc_path& path = it->second.path;
	// With an MTU of 2048, 5000 bytes make three packets of 2048, 2048 and 904 bytes, sent as
	// first, middle and last, and use three PSNs. An empty message still takes one packet.
	size_t packets = len ? (len + config_.mtu - 1) / config_.mtu : 1;
	for (size_t i = 0; i < packets; i++) {
		size_t at = i * config_.mtu;
		size_t piece = std::min(config_.mtu, len - at);
		bool last = i + 1 == packets;
		uint8_t opcode = packets == 1 ? SEND_ONLY : i == 0 ? SEND_FIRST : last ? SEND_LAST : SEND_MIDDLE;
		uint8_t pad = static_cast<uint8_t>(-piece & 3);
		uint8_t bth[BTH];
		// Only the last packet asks for an acknowledgement. Nothing is kept for a resend, and an
		// acknowledgement that arrives is counted as dropped.
		bth_fill(bth, opcode, false, pad, pkeys_[path.pkey_index], path.dest_qpn, last, path.send_psn);
		path.send_psn = (path.send_psn + 1) & 0xffffff;
		push_packet(path.dlid, path.sl, false, path.has_grh ? path.dgid : nullptr, 0, 0, path.hop_limit, bth, BTH,
			payload + at, piece, pad);
	}
	return true;
}

void ib_port_model::receive_rc(const uint8_t* p, size_t bth, size_t end, uint16_t slid, uint16_t key) {
	const uint8_t* b = p + bth;
	auto it = rc_.find(be24(b + 5));
	if (it == rc_.end() || state_ < IB_MODEL_ARMED) {
		dropped_++;
		return;
	}
	rc_state& rc = it->second;
	// The packet has to come from the connected peer, match this connection's own key rather than
	// any in the table, and carry exactly the expected PSN. Duplicates and packets after a gap are
	// both dropped.
	uint16_t own = pkey(rc.path.pkey_index);
	if (slid != rc.path.dlid || (key & 0x7fff) != (own & 0x7fff) || !((key | own) & 0x8000) ||
	    be24(b + 9) != rc.path.recv_psn) {
		dropped_++;
		return;
	}
	uint8_t opcode = b[0];
	// Only these opcodes carry an RETH. The length check below must pass before rc_packet() reads
	// it.
	size_t ext_len = opcode == WRITE_FIRST || opcode == WRITE_ONLY || opcode == READ_REQUEST ? RETH : 0;
	if (end < bth + BTH + ext_len) {
		dropped_++;
		return;
	}
	const uint8_t* ext = b + BTH;
	if (!rc_packet(rc, opcode, ext, ext + ext_len, end - (bth + BTH + ext_len)))
		dropped_++;
}

// One packet in sequence: false when it is dropped (its PSN not taken).
bool ib_port_model::rc_packet(rc_state& rc, uint8_t opcode, const uint8_t* ext, const uint8_t* payload, size_t len) {
	ib_model_rc_path& path = rc.path;
	uint32_t psn = path.recv_psn;
	size_t mtu = config_.mtu;
	// The in_send and in_write flags keep messages well formed: a first or only packet is refused
	// while a message of its kind is open, and a middle or last one while none is.
	switch (opcode) {
	case SEND_FIRST:
	case SEND_MIDDLE:
		// Every packet but the last of a message carries the whole MTU.
		if ((opcode == SEND_FIRST) == rc.in_send || len != mtu)
			return false;
		if (opcode == SEND_FIRST)
			rc.message.clear();
		rc.in_send = true;
		rc.message.insert(rc.message.end(), payload, payload + len);
		break;
	case SEND_LAST:
	case SEND_ONLY: {
		if ((opcode == SEND_LAST) != rc.in_send || len > mtu)
			return false;
		if (opcode == SEND_ONLY)
			rc.message.clear();
		rc.message.insert(rc.message.end(), payload, payload + len);
		rc.in_send = false;
		// The message is handed over whole. If it is refused, or no callback is set, the return
		// comes before MSN and PSN advance, so the same PSN is still expected.
		bool taken = rc_received && rc_received(path.qpn, rc.message.data(), rc.message.size());
		rc.message.clear();
		if (!taken)
			return false;
		rc.msn = (rc.msn + 1) & 0xffffff;
		break;
	}
	case WRITE_FIRST:
	case WRITE_ONLY: {
		if (rc.in_write)
			return false;
		uint64_t va = be64(ext);
		uint32_t rkey = be32(ext + 8);
		uint32_t dma_len = be32(ext + 12);
		bool only = opcode == WRITE_ONLY;
		// A first packet is accepted only when the total exceeds one MTU, because anything shorter
		// belongs in a single packet whose length equals the announced total.
		if (only ? (dma_len != len || len > mtu) : (len != mtu || dma_len <= mtu))
			return false;
		if (len && !(rdma_write && rdma_write(rkey, va, payload, len)))
			return false;
		if (only) {
			rc.msn = (rc.msn + 1) & 0xffffff;
		} else {
			rc.in_write = true;
			// Later packets carry no RETH, so key, address and remainder are kept here. For 5000
			// bytes at an MTU of 2048, 2952 are left after the first packet and 904 after the
			// middle one.
			rc.write_rkey = rkey;
			rc.write_va = va + len;
			rc.write_left = dma_len - len;
		}
		break;
	}
	case WRITE_MIDDLE:
	case WRITE_LAST: {
		bool last = opcode == WRITE_LAST;
		// A middle packet has to leave something for the last, and the last has to bring exactly
		// the rest.
		if (!rc.in_write || (last ? len != rc.write_left : (len != mtu || rc.write_left <= mtu)))
			return false;
		if (!(rdma_write && rdma_write(rc.write_rkey, rc.write_va, payload, len)))
			return false;
		rc.write_va += len;
		rc.write_left -= len;
		if (last) {
			rc.in_write = false;
			rc.msn = (rc.msn + 1) & 0xffffff;
		}
		break;
	}
	case READ_REQUEST: {
		if (len != 0)
			return false;
		uint64_t va = be64(ext);
		uint32_t rkey = be32(ext + 8);
		uint32_t dma_len = be32(ext + 12);
		std::vector<uint8_t> data(dma_len);
		// The whole range is read before any response is queued, so a refused read sends nothing
		// and keeps its PSN.
		if (dma_len && !(rdma_read && rdma_read(rkey, va, data.data(), dma_len)))
			return false;
		// Counted before the loop, so that the responses carry the MSN that includes this read.
		rc.msn = (rc.msn + 1) & 0xffffff;
		// One response packet, and one PSN, per MTU of data.
		size_t packets = dma_len ? (dma_len + mtu - 1) / mtu : 1;
		for (size_t i = 0; i < packets; i++) {
			size_t at = i * mtu;
			size_t piece = std::min<size_t>(mtu, dma_len - at);
			uint8_t op = packets == 1 ? READ_RESPONSE_ONLY
				: i == 0	  ? READ_RESPONSE_FIRST
				: i + 1 == packets ? READ_RESPONSE_LAST
						   : READ_RESPONSE_MIDDLE;
			// Middle responses have no AETH; the buffer has room for one, but only the BTH length
			// is passed on.
			bool aeth = op != READ_RESPONSE_MIDDLE;
			uint8_t pad = static_cast<uint8_t>(-piece & 3);
			uint8_t headers[BTH + AETH];
			bth_fill(headers, op, false, pad, pkey(path.pkey_index), path.dest_qpn, false,
				psn + static_cast<uint32_t>(i));
			headers[BTH] = SYNDROME_ACK;
			put_be24(headers + BTH + 1, rc.msn);
			push_packet(path.dlid, path.sl, false, path.has_grh ? path.dgid : nullptr, 0, 0, path.hop_limit,
				headers, aeth ? BTH + AETH : BTH, data.data() + at, piece, pad);
		}
		// The responses use the request's PSN and those after it. A request at 10 answered in
		// three packets uses 10 to 12, so 13 is expected next; hence the return here instead of
		// the single step below.
		path.recv_psn = (psn + static_cast<uint32_t>(packets)) & 0xffffff;
		return true;
	}
	default:
		// Acknowledgements (nothing is outstanding here), immediates,
		// atomics.
		return false;
	}
	// Accepted sends and writes end here and take one PSN per packet, whereas the MSN moved only
	// when a message was complete.
	path.recv_psn = (psn + 1) & 0xffffff;
	return true;
}

} // namespace hw_test
