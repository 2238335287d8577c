// Datagram headers (see the header).
#include "net/infiniband/ib_headers.h"

#include "core/string.h"
#include "net/infiniband/ib_mad.h"

namespace nimb {

// Converts between path addresses and the raw header bytes of a datagram packet, and fills a
// port's identity from adapter queries. ib_headers_push prepends headers from the innermost
// outwards; ib_headers_pull strips them from the outermost inwards, checking each length first,
// and looks up the receiving queue pair. The length arithmetic of the two must agree, as pull
// recovers the payload size by subtracting what push added. The management half runs four queries
// in a row through the caller's function.
FILE_NUMBER(FILENO_ib_headers);

namespace {

constexpr size_t LRH_LEN = 8, GRH_LEN = 40, BTH_LEN = 12, DETH_LEN = 8, ICRC_LEN = 4;
constexpr uint8_t LNH_IBA_LOCAL = 2, LNH_IBA_GLOBAL = 3;
constexpr uint8_t BTH_OPCODE_UD_SEND = 0x64;
constexpr uint8_t GRH_NEXT_HEADER_BTH = 0x1b;
constexpr uint32_t MULTICAST_LID_FIRST = 0xc000, MULTICAST_LID_LAST = 0xfffe;

void put16(uint8_t* p, uint32_t v) { mad_put16(p, 0, v); }
void put32(uint8_t* p, uint32_t v) { mad_put32(p, 0, v); }

// The header at the front of the buffer, which is then pulled past it.
const uint8_t* take(io_buffer* iobuf, size_t length) {
	// Checks no length itself, so callers compare the buffer length first. The returned pointer
	// stays usable because pulling only moves the start of the data.
	auto* header = static_cast<const uint8_t*>(iobuf->data);
	io_buffer_pull(iobuf, length);
	return header;
}

} // namespace

int ib_headers_push(ib_port* port, io_buffer* iobuf, ib_qpair* qp, size_t payload_len,
	const ib_path_address* dest) {
	// Bytes needed to reach a multiple of four: a 5-byte payload gives 3, an 8-byte one 0.
	unsigned int pad = static_cast<unsigned int>(-payload_len) & 3;
	bool grh = dest->gid_present != 0;

	auto* deth = static_cast<uint8_t*>(io_buffer_push(iobuf, DETH_LEN));
	put32(deth, static_cast<uint32_t>(dest->qkey));
	put32(deth + 4, static_cast<uint32_t>(qp->ext_qpn));

	auto* bth = static_cast<uint8_t*>(io_buffer_push(iobuf, BTH_LEN));
	bth[0] = BTH_OPCODE_UD_SEND;
	bth[1] = static_cast<uint8_t>(pad << 4);
	put16(bth + 2, port->pkey);
	put32(bth + 4, static_cast<uint32_t>(dest->qpn));
	put32(bth + 8, qp->send.psn & 0xffffff);
	// The sequence number is 24 bits wide, so 0xffffff is followed by 0.
	qp->send.psn = (qp->send.psn + 1) & 0xffffff;

	// For 5 bytes of payload this is 12 + 8 + 5 + 3 + 4 = 32, which is also the length written
	// into the global header.
	size_t transport = BTH_LEN + DETH_LEN + payload_len + pad + ICRC_LEN;
	if (grh) {
		auto* g = static_cast<uint8_t*>(io_buffer_push(iobuf, GRH_LEN));
		put32(g, 0x60000000);
		put16(g + 4, static_cast<uint32_t>(transport));
		g[6] = GRH_NEXT_HEADER_BTH;
		g[7] = 0;
		memcpy(g + 8, port->gid, IB_GID_LEN);
		memcpy(g + 24, dest->gid, IB_GID_LEN);
	}

	auto* lrh = static_cast<uint8_t*>(io_buffer_push(iobuf, LRH_LEN));
	lrh[0] = qp->ext_qpn == 0 ? 0xf0 : 0x00;
	lrh[1] = static_cast<uint8_t>((dest->sl & 0x0f) << 4 | (grh ? LNH_IBA_GLOBAL : LNH_IBA_LOCAL));
	put16(lrh + 2, dest->lid);
	// Counted in 4-byte words and including this header: the 32 bytes above give 10 without a
	// global header and 20 with one.
	put16(lrh + 4, static_cast<uint32_t>((LRH_LEN + (grh ? GRH_LEN : 0) + transport) / 4));
	put16(lrh + 6, port->lid);
	return 0;
}

// On an error the headers already taken stay removed, so the buffer can't be parsed a second time.
int ib_headers_pull(ib_port* port, io_buffer* iobuf, ib_qpair** qp, size_t* payload_len, ib_path_address* dest,
	ib_path_address* source) {
	if (qp)
		*qp = nullptr;
	if (payload_len)
		*payload_len = 0;
	*dest = {};
	*source = {};
	size_t removed = 0;

	if (io_buffer_length(iobuf) < LRH_LEN)
		return ERR(EINVAL);
	auto* lrh = take(iobuf, LRH_LEN);
	removed += LRH_LEN;
	dest->lid = mad_get16(lrh, 2);
	source->lid = mad_get16(lrh, 6);
	dest->sl = source->sl = lrh[1] >> 4;
	uint8_t lnh = lrh[1] & 3;
	if (lnh != LNH_IBA_LOCAL && lnh != LNH_IBA_GLOBAL)
		return ERR(ENOTSUP);
	bool grh = lnh == LNH_IBA_GLOBAL;
	if (grh) {
		if (io_buffer_length(iobuf) < GRH_LEN)
			return ERR(EINVAL);
		auto* g = take(iobuf, GRH_LEN);
		removed += GRH_LEN;
		memcpy(source->gid, g + 8, IB_GID_LEN);
		memcpy(dest->gid, g + 24, IB_GID_LEN);
		source->gid_present = dest->gid_present = 1;
	}
	if (io_buffer_length(iobuf) < BTH_LEN)
		return ERR(EINVAL);
	auto* bth = take(iobuf, BTH_LEN);
	removed += BTH_LEN;
	if (bth[0] != BTH_OPCODE_UD_SEND)
		return ERR(ENOTSUP);
	dest->qpn = mad_get32(bth, 4);
	unsigned int pad = (bth[1] >> 4) & 3;
	if (io_buffer_length(iobuf) < DETH_LEN)
		return ERR(EINVAL);
	auto* deth = take(iobuf, DETH_LEN);
	removed += DETH_LEN;
	source->qkey = mad_get32(deth, 0);
	source->qpn = mad_get32(deth, 4);

	if (payload_len) {
		// From the route header, so that the caller can trim the pad and
		// the CRC; a length the headers do not fit in gives 0.
		size_t packet = 4 * static_cast<size_t>(mad_get16(lrh, 4));
		// The 5-byte example without a global header: 40 - (28 + 4 + 3) = 5.
		size_t overhead = removed + ICRC_LEN + pad;
		*payload_len = packet > overhead ? packet - overhead : 0;
	}
	if (qp) {
		// The lookup by group needs both a LID in the range and a global header; LID 0xffff lies
		// outside the range and goes by queue pair number.
		bool multicast = dest->lid >= MULTICAST_LID_FIRST && dest->lid <= MULTICAST_LID_LAST;
		*qp = multicast && grh ? ib_qp_find_by_mgid(port, dest->gid) : ib_qp_find_by_qpn(port, dest->qpn);
		if (!*qp)
			return ERR(ENODEV);
	}
	return 0;
}

// ---- subnet management client

namespace {

int smc_get(ib_port* port, ib_local_mad_fn local_mad, uint8_t* mad, uint16_t attr, uint32_t modifier) {
	memset(mad, 0, IB_MAD_LEN);
	mad[IB_MAD_BASE_VERSION] = 1;
	mad[IB_MAD_MGMT_CLASS] = IB_MGMT_CLASS_SUBN_LID_ROUTED;
	mad[IB_MAD_CLASS_VERSION] = 1;
	mad[IB_MAD_METHOD] = IB_MGMT_METHOD_GET;
	mad_put16(mad, IB_MAD_ATTR_ID, attr);
	mad_put32(mad, IB_MAD_ATTR_MOD, modifier);
	return local_mad(port, mad);
}

int ib_smc_read_port(ib_port* port, ib_local_mad_fn local_mad) {
	uint8_t mad[IB_MAD_LEN];
	// Points into the one buffer that each query overwrites, so fields must be copied out before
	// the next smc_get.
	const uint8_t* data = mad + IB_SMP_DATA;
	int rc = smc_get(port, local_mad, mad, IB_SMP_ATTR_NODE_INFO, 0);
	if (rc != 0)
		return rc;
	memcpy(port->node_guid, data + 12, 8);
	if ((rc = smc_get(port, local_mad, mad, IB_SMP_ATTR_PORT_INFO, port->port)) != 0)
		return rc;
	// Upper half of the GID; the lower half comes from the GUID query below, so a failure in
	// between leaves the port partly updated.
	memcpy(port->gid, data + 8, 8);
	port->lid = mad_get16(data, 16);
	port->sm_lid = mad_get16(data, 18);
	port->link_width_enabled = data[29];
	port->link_width_supported = data[30];
	port->link_width_active = data[31];
	// Two 4-bit fields share the byte: 0x24 gives state 4 and supported speed 2.
	port->port_state = data[32] & 0x0f;
	port->link_speed_supported = data[32] >> 4;
	port->link_speed_enabled = data[35] & 0x0f;
	port->link_speed_active = data[35] >> 4;
	port->sm_sl = data[36] & 0x0f;
	if ((rc = smc_get(port, local_mad, mad, IB_SMP_ATTR_GUID_INFO, 0)) != 0)
		return rc;
	memcpy(port->gid + 8, data, 8);
	if ((rc = smc_get(port, local_mad, mad, IB_SMP_ATTR_PKEY_TABLE, 0)) != 0)
		return rc;
	port->pkey = mad_get16(data, 0);
	return 0;
}

} // namespace

int ib_smc_init_port(ib_port* port, ib_local_mad_fn local_mad) { return ib_smc_read_port(port, local_mad); }

int ib_smc_update_port(ib_port* port, ib_local_mad_fn local_mad) {
	int rc = ib_smc_read_port(port, local_mad);
	if (rc != 0)
		return rc;
	// Reached only after a full read, so the link change is announced with the new values in
	// place.
	ib_port_link_changed(port);
	return 0;
}

} // namespace nimb
