// The firmware-run InfiniBand port of the adapter models, fed packets laid
// out by hand from the architecture's header formats.
#include <gtest/gtest.h>

#include <cstring>
#include <tuple>

#include "harness/ib_port_model.h"

namespace {

using bytes = std::vector<uint8_t>;
using hw_test::ib_port_model;

const uint8_t NODE_GUID[8] = { 0x00, 0x02, 0xc9, 0x03, 0x00, 0x00, 0x10, 0x00 };
const uint8_t PORT_GUID[8] = { 0x00, 0x02, 0xc9, 0x03, 0x00, 0x00, 0x10, 0x01 };
const uint8_t PREFIX[8] = { 0xfe, 0x80, 0, 0, 0, 0, 0, 0 };

void be16(bytes& b, size_t at, uint32_t v) {
	b[at] = static_cast<uint8_t>(v >> 8);
	b[at + 1] = static_cast<uint8_t>(v);
}
void be24(bytes& b, size_t at, uint32_t v) {
	b[at] = static_cast<uint8_t>(v >> 16);
	be16(b, at + 1, v);
}
void be32(bytes& b, size_t at, uint32_t v) {
	be16(b, at, v >> 16);
	be16(b, at + 2, v);
}
uint32_t rd16(const bytes& b, size_t at) { return uint32_t{ b[at] } << 8 | b[at + 1]; }
uint32_t rd24(const bytes& b, size_t at) { return uint32_t{ b[at] } << 16 | rd16(b, at + 1); }
uint32_t rd32(const bytes& b, size_t at) { return rd16(b, at) << 16 | rd16(b, at + 2); }

// LRH (8) [GRH (40)] BTH (12) [extension] payload pad ICRC (4) VCRC (2).
struct layout {
	uint8_t vl = 0, sl = 0;
	uint16_t dlid = 2, slid = 1;
	bool grh = false;
	uint8_t sgid[16] = {};
	uint8_t dgid[16] = {};
	uint8_t opcode = 0x64;
	uint16_t pkey = 0xffff;
	uint32_t dest_qpn = 0x48;
	uint32_t psn = 0;
	bytes ext;	// DETH, RETH
	bytes payload;
};

bytes lay(const layout& l) {
	size_t pad = -l.payload.size() & 3;
	size_t after_grh = 12 + l.ext.size() + l.payload.size() + pad + 4;
	size_t words = (8 + (l.grh ? 40 : 0) + after_grh) / 4;
	bytes b(words * 4 + 2, 0);
	b[0] = static_cast<uint8_t>(l.vl << 4);
	b[1] = static_cast<uint8_t>(l.sl << 4 | (l.grh ? 3 : 2));
	be16(b, 2, l.dlid);
	be16(b, 4, static_cast<uint32_t>(words));
	be16(b, 6, l.slid);
	size_t at = 8;
	if (l.grh) {
		be32(b, at, 0x60000000);
		be16(b, at + 4, static_cast<uint32_t>(after_grh));
		b[at + 6] = 0x1b;
		b[at + 7] = 1;
		std::memcpy(&b[at + 8], l.sgid, 16);
		std::memcpy(&b[at + 24], l.dgid, 16);
		at += 40;
	}
	b[at] = l.opcode;
	b[at + 1] = static_cast<uint8_t>(pad << 4);
	be16(b, at + 2, l.pkey);
	be24(b, at + 5, l.dest_qpn);
	be24(b, at + 9, l.psn);
	at += 12;
	std::copy(l.ext.begin(), l.ext.end(), b.begin() + static_cast<long>(at));
	at += l.ext.size();
	std::copy(l.payload.begin(), l.payload.end(), b.begin() + static_cast<long>(at));
	return b;
}

bytes deth(uint32_t qkey, uint32_t src_qpn) {
	bytes d(8, 0);
	be32(d, 0, qkey);
	be24(d, 5, src_qpn);
	return d;
}

bytes reth(uint64_t va, uint32_t rkey, uint32_t len) {
	bytes r(16, 0);
	be32(r, 0, static_cast<uint32_t>(va >> 32));
	be32(r, 4, static_cast<uint32_t>(va));
	be32(r, 8, rkey);
	be32(r, 12, len);
	return r;
}

// A subnet manager's SMP from LID 1 on lane 15 to the permissive LID.
bytes smp(uint8_t method, uint16_t attribute, uint32_t modifier, const bytes& data) {
	layout l;
	l.vl = 15;
	l.dlid = 0xffff;
	l.dest_qpn = 0;
	l.ext = deth(0, 0);
	l.payload.assign(256, 0);
	l.payload[0] = 1;	// base version
	l.payload[1] = 0x01;	// subnet management, LID routed
	l.payload[2] = 1;
	l.payload[3] = method;
	be32(l.payload, 12, 0x1234);
	be16(l.payload, 16, attribute);
	be32(l.payload, 20, modifier);
	std::copy(data.begin(), data.end(), l.payload.begin() + 64);
	return lay(l);
}

// PortInfo data setting the prefix, LID, SM LID and port state.
bytes port_info_set(uint16_t lid, uint16_t sm_lid, uint8_t state) {
	bytes d(64, 0);
	std::memcpy(&d[8], PREFIX, 8);
	be16(d, 16, lid);
	be16(d, 18, sm_lid);
	d[32] = state;
	return d;
}

hw_test::ib_port_model_config config() {
	hw_test::ib_port_model_config c;
	std::memcpy(c.node_guid, NODE_GUID, 8);
	std::memcpy(c.port_guid, PORT_GUID, 8);
	c.pkeys = { 0xffff, 0x8001, 0x0002 };
	return c;
}

// A port the subnet manager made active as LID 2.
struct active_port {
	ib_port_model port{ config() };
	std::vector<hw_test::ib_model_datagram> got;
	active_port() {
		port.link_up();
		feed(smp(0x02, 0x0015, 1, port_info_set(2, 1, 3)));
		feed(smp(0x02, 0x0015, 1, port_info_set(2, 1, 4)));
		(void)port.take_sent();
		port.datagram_received = [this](const hw_test::ib_model_datagram& d) { got.push_back(d); };
	}
	void feed(const bytes& b) { port.receive(b.data(), b.size()); }
};

TEST(ib_port_model, subnet_manager_port_info_sets_move_the_state_and_are_answered) {
	ib_port_model port(config());
	unsigned int changes = 0;
	port.port_changed = [&] { changes++; };
	port.link_up();
	EXPECT_EQ(port.port_state(), 2);
	// Each Set, the state and status answered, and whether the LID took.
	struct step {
		uint8_t state;
		uint16_t status;
		uint8_t answered_state;
		uint16_t answered_lid;
	} steps[] = {
		{ 4, 0x001c, 2, 0 },	// Active straight from Init: invalid, nothing applied
		{ 3, 0x0000, 3, 2 },	// Armed
		{ 3, 0x0000, 3, 2 },	// again: no change
		{ 4, 0x0000, 4, 2 },	// Active
		{ 2, 0x001c, 4, 2 },	// Init is no state to set
	};
	for (const step& s : steps) {
		SCOPED_TRACE(static_cast<int>(s.state));
		bytes request = smp(0x02, 0x0015, 1, port_info_set(2, 1, s.state));
		port.receive(request.data(), request.size());
		auto sent = port.take_sent();
		ASSERT_EQ(sent.size(), 1u);
		const bytes& a = sent[0];
		ASSERT_EQ(a.size(), 8u + 12 + 8 + 256 + 4 + 2);
		EXPECT_EQ(a[0] >> 4, 15);		// lane 15
		EXPECT_EQ(a[1] & 3, 2);			// BTH follows
		EXPECT_EQ(rd16(a, 2), 1u);		// to the SM's LID
		EXPECT_EQ(rd16(a, 4), 72u);		// (8 + 12 + 8 + 256 + 4) / 4
		EXPECT_EQ(a[8], 0x64);
		EXPECT_EQ(rd24(a, 8 + 5), 0u);		// to queue pair 0...
		EXPECT_EQ(rd24(a, 20 + 5), 0u);		// ...from queue pair 0
		const size_t mad = 28;
		EXPECT_EQ(a[mad + 3], 0x81);		// GetResp
		EXPECT_EQ(rd16(a, mad + 4), s.status);
		EXPECT_EQ(rd32(a, mad + 12), 0x1234u);	// the request's transaction
		EXPECT_EQ(rd16(a, mad + 16), 0x0015u);
		EXPECT_EQ(a[mad + 64 + 32] & 0x0f, s.answered_state);
		EXPECT_EQ(rd16(a, mad + 64 + 16), s.answered_lid);
		if (s.answered_lid)
			EXPECT_EQ(rd16(a, 6), s.answered_lid);	// from the port's new LID
	}
	EXPECT_EQ(port.port_state(), 4);
	EXPECT_EQ(port.lid(), 2);
	EXPECT_EQ(port.sm_lid(), 1);
	// Init, Armed (with the LID), Active.
	EXPECT_EQ(changes, 3u);
	port.link_down();
	EXPECT_EQ(port.port_state(), 1);
}

TEST(ib_port_model, the_driver_reads_the_port_through_local_mads) {
	active_port p;
	uint8_t in[256] = { 1, 0x01, 1, 0x01 };
	uint8_t out[256];
	// NodeInfo: node type channel adapter, node and port GUIDs.
	in[17] = 0x11;
	ASSERT_TRUE(p.port.local_mad(in, out));
	bytes a(out, out + 256);
	EXPECT_EQ(a[3], 0x81);
	EXPECT_EQ(rd16(a, 4), 0u);
	EXPECT_EQ(a[64 + 2], 1);
	EXPECT_EQ(bytes(a.begin() + 64 + 12, a.begin() + 64 + 20), bytes(NODE_GUID, NODE_GUID + 8));
	EXPECT_EQ(bytes(a.begin() + 64 + 20, a.begin() + 64 + 28), bytes(PORT_GUID, PORT_GUID + 8));
	EXPECT_EQ(rd16(a, 64 + 28), 3u);	// partition capacity
	// PortInfo of port 1: LID, SM LID, Active.
	in[17] = 0x15;
	in[23] = 1;
	ASSERT_TRUE(p.port.local_mad(in, out));
	a.assign(out, out + 256);
	EXPECT_EQ(rd16(a, 64 + 16), 2u);
	EXPECT_EQ(rd16(a, 64 + 18), 1u);
	EXPECT_EQ(a[64 + 32], 0x14);
	// P_KeyTable block 0; GUIDInfo GUID 0.
	in[17] = 0x16;
	in[23] = 0;
	ASSERT_TRUE(p.port.local_mad(in, out));
	EXPECT_EQ(out[64] << 8 | out[65], 0xffff);
	EXPECT_EQ(out[66] << 8 | out[67], 0x8001);
	EXPECT_EQ(out[68] << 8 | out[69], 0x0002);
	in[17] = 0x14;
	ASSERT_TRUE(p.port.local_mad(in, out));
	EXPECT_EQ(0, std::memcmp(out + 64, PORT_GUID, 8));
	// An attribute the agent lacks; a class it does not take.
	in[17] = 0x20;
	ASSERT_TRUE(p.port.local_mad(in, out));
	EXPECT_EQ(out[4] << 8 | out[5], 0x000c);
	in[1] = 0x03;
	EXPECT_FALSE(p.port.local_mad(in, out));
	EXPECT_TRUE(p.port.take_sent().empty());
}

TEST(ib_port_model, a_datagram_is_delivered_with_its_fields) {
	active_port p;
	// Unicast without a GRH: a 5-byte payload, pad 3.
	layout u;
	u.sl = 3;
	u.slid = 3;
	u.pkey = 0x8001;
	u.dest_qpn = 0x000048;
	u.ext = deth(0x0000000b, 0x000050);
	u.payload = { 1, 2, 3, 4, 5 };
	p.feed(lay(u));
	ASSERT_EQ(p.got.size(), 1u);
	const auto& d = p.got[0];
	EXPECT_EQ(d.dlid, 2);
	EXPECT_EQ(d.slid, 3);
	EXPECT_EQ(d.sl, 3);
	EXPECT_EQ(d.pkey, 0x8001);
	EXPECT_EQ(d.dest_qpn, 0x48u);
	EXPECT_EQ(d.src_qpn, 0x50u);
	EXPECT_EQ(d.qkey, 0x0000000bu);
	EXPECT_FALSE(d.has_grh);
	EXPECT_EQ(d.payload, (bytes{ 1, 2, 3, 4, 5 }));
	// To a multicast group: GRH, MLID, queue pair 0xffffff.
	layout m = u;
	m.grh = true;
	m.dlid = 0xc001;
	m.dest_qpn = 0xffffff;
	const uint8_t mgid[16] = { 0xff, 0x12, 0x40, 0x1b, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff };
	std::memcpy(m.dgid, mgid, 16);
	m.sgid[0] = 0xfe;
	m.sgid[1] = 0x80;
	m.sgid[15] = 3;
	p.feed(lay(m));
	ASSERT_EQ(p.got.size(), 2u);
	EXPECT_TRUE(p.got[1].has_grh);
	EXPECT_EQ(p.got[1].dlid, 0xc001);
	EXPECT_EQ(p.got[1].dest_qpn, 0xffffffu);
	EXPECT_EQ(0, std::memcmp(p.got[1].grh.dgid, mgid, 16));
	EXPECT_EQ(p.got[1].grh.sgid[15], 3);
	EXPECT_EQ(p.got[1].grh.hop_limit, 1);
	EXPECT_EQ(p.got[1].payload, (bytes{ 1, 2, 3, 4, 5 }));
	EXPECT_EQ(p.port.dropped(), 0u);
}

TEST(ib_port_model, malformed_or_foreign_packets_are_dropped) {
	layout good;
	good.slid = 3;
	good.ext = deth(0x0b, 0x50);
	good.payload = bytes(16, 0xaa);
	struct fault {
		const char* what;
		void (*spoil)(bytes&);
	} faults[] = {
		{ "a partition not in the table", [](bytes& b) { be16(b, 8 + 2, 0x8003); } },
		{ "a limited member's key to a limited entry", [](bytes& b) { be16(b, 8 + 2, 0x0002); } },
		{ "shorter than the LRH's length", [](bytes& b) { b.resize(b.size() - 3); } },
		{ "without its VCRC", [](bytes& b) { b.resize(b.size() - 2); } },
		{ "a length below the headers", [](bytes& b) { be16(b, 4, 7); } },
		{ "a SEND with immediate", [](bytes& b) { b[8] = 0x65; } },
		{ "another LID", [](bytes& b) { be16(b, 2, 5); } },
		{ "the permissive LID but not to queue pair 0", [](bytes& b) { be16(b, 2, 0xffff); } },
		{ "a datagram on lane 15", [](bytes& b) { b[0] = 0xf0; } },
		{ "a raw packet (no BTH)", [](bytes& b) { b[1] = 0; } },
		{ "a transport version not 0", [](bytes& b) { b[9] |= 1; } },
		{ "a multicast LID without a GRH", [](bytes& b) { be16(b, 2, 0xc001); } },
		{ "shorter than an LRH", [](bytes& b) { b.resize(6); } },
	};
	{
		active_port p;
		p.feed(lay(good));
		ASSERT_EQ(p.got.size(), 1u);
	}
	for (const fault& f : faults) {
		SCOPED_TRACE(f.what);
		active_port p;
		bytes b = lay(good);
		f.spoil(b);
		p.feed(b);
		EXPECT_TRUE(p.got.empty());
		EXPECT_EQ(p.port.dropped(), 1u);
	}
	// A GRH that is not version 6 with a BTH behind it.
	active_port p;
	layout g = good;
	g.grh = true;
	bytes b = lay(g);
	b[8 + 6] = 0x11;
	p.feed(b);
	EXPECT_TRUE(p.got.empty());
	// A port in Init takes only subnet management.
	ib_port_model init(config());
	bool delivered = false;
	init.datagram_received = [&](const hw_test::ib_model_datagram&) { delivered = true; };
	init.link_up();
	b = lay(good);
	init.receive(b.data(), b.size());
	EXPECT_FALSE(delivered);
}

// The peer (LID 4) on a connection to our queue pair 0x49.
struct connected_port : active_port {
	std::vector<std::tuple<uint32_t, uint64_t, bytes>> writes;
	connected_port() {
		hw_test::ib_model_rc_path path;
		path.qpn = 0x49;
		path.dlid = 4;
		path.dest_qpn = 0x60;
		path.send_psn = 0x100;
		path.recv_psn = 0x123456;
		port.rc_connect(path);
		port.rdma_write = [this](uint32_t rkey, uint64_t va, const uint8_t* data, size_t len) {
			if (rkey != 0x77)
				return false;
			writes.emplace_back(rkey, va, bytes(data, data + len));
			return true;
		};
	}
	layout from_peer(uint8_t opcode, uint32_t psn) {
		layout l;
		l.slid = 4;
		l.opcode = opcode;
		l.dest_qpn = 0x49;
		l.psn = psn;
		return l;
	}
};

TEST(ib_port_model, an_rdma_write_reaches_the_model_in_sequence) {
	connected_port p;
	layout w = p.from_peer(0x0a, 0x123456);
	w.ext = reth(0x1122334455667788, 0x77, 6);
	w.payload = { 9, 8, 7, 6, 5, 4 };
	p.feed(lay(w));
	ASSERT_EQ(p.writes.size(), 1u);
	EXPECT_EQ(std::get<0>(p.writes[0]), 0x77u);
	EXPECT_EQ(std::get<1>(p.writes[0]), 0x1122334455667788u);
	EXPECT_EQ(std::get<2>(p.writes[0]), (bytes{ 9, 8, 7, 6, 5, 4 }));
	EXPECT_EQ(p.port.rc_recv_psn(0x49), 0x123457u);
	// The same PSN again, a key the model refuses, a length unlike the
	// payload's, another source: dropped, the PSN kept.
	p.feed(lay(w));
	w.psn = 0x123457;
	w.ext = reth(0x1000, 0x78, 6);
	p.feed(lay(w));
	w.ext = reth(0x1000, 0x77, 7);
	p.feed(lay(w));
	w.ext = reth(0x1000, 0x77, 6);
	w.slid = 3;
	p.feed(lay(w));
	EXPECT_EQ(p.writes.size(), 1u);
	EXPECT_EQ(p.port.dropped(), 4u);
	EXPECT_EQ(p.port.rc_recv_psn(0x49), 0x123457u);
	// A write across three packets: First and Middle of a whole MTU.
	bytes data(2 * 2048 + 100);
	for (size_t i = 0; i < data.size(); i++)
		data[i] = static_cast<uint8_t>(i * 7);
	layout first = p.from_peer(0x06, 0x123457);
	first.ext = reth(0x8000, 0x77, static_cast<uint32_t>(data.size()));
	first.payload.assign(data.begin(), data.begin() + 2048);
	layout middle = p.from_peer(0x07, 0x123458);
	middle.payload.assign(data.begin() + 2048, data.begin() + 4096);
	layout last = p.from_peer(0x08, 0x123459);
	last.payload.assign(data.begin() + 4096, data.end());
	p.feed(lay(first));
	p.feed(lay(middle));
	p.feed(lay(last));
	ASSERT_EQ(p.writes.size(), 4u);
	EXPECT_EQ(std::get<1>(p.writes[3]), 0x8000u + 4096);
	EXPECT_EQ(std::get<2>(p.writes[3]).size(), 100u);
	EXPECT_EQ(p.port.rc_recv_psn(0x49), 0x12345au);
}

TEST(ib_port_model, an_rdma_read_is_answered_in_pieces) {
	connected_port p;
	bytes memory(5000);
	for (size_t i = 0; i < memory.size(); i++)
		memory[i] = static_cast<uint8_t>(i * 13 + 1);
	p.port.rdma_read = [&](uint32_t rkey, uint64_t va, uint8_t* data, size_t len) {
		if (rkey != 0x77 || va < 0x4000 || va + len > 0x4000 + memory.size())
			return false;
		std::memcpy(data, memory.data() + (va - 0x4000), len);
		return true;
	};
	layout r = p.from_peer(0x0c, 0x123456);
	r.ext = reth(0x4000, 0x77, 5000);
	p.feed(lay(r));
	auto sent = p.port.take_sent();
	// First and Last with an AETH, Middle without; one PSN each.
	struct piece {
		uint8_t opcode;
		size_t aeth;
		size_t len;
	} pieces[] = { { 0x0d, 4, 2048 }, { 0x0e, 0, 2048 }, { 0x0f, 4, 904 } };
	ASSERT_EQ(sent.size(), 3u);
	bytes back;
	for (size_t i = 0; i < 3; i++) {
		SCOPED_TRACE(i);
		const bytes& a = sent[i];
		EXPECT_EQ(rd16(a, 2), 4u);
		EXPECT_EQ(rd16(a, 6), 2u);
		EXPECT_EQ(a[8], pieces[i].opcode);
		EXPECT_EQ(rd24(a, 8 + 5), 0x60u);
		EXPECT_EQ(rd24(a, 8 + 9), 0x123456u + i);
		EXPECT_EQ(rd16(a, 4) * 4u, 8 + 12 + pieces[i].aeth + pieces[i].len + 4);
		EXPECT_EQ(a.size(), rd16(a, 4) * 4u + 2);
		if (pieces[i].aeth)
			EXPECT_EQ(rd24(a, 20 + 1), 1u);	// the MSN of the read
		back.insert(back.end(), a.begin() + 20 + static_cast<long>(pieces[i].aeth),
			a.begin() + 20 + static_cast<long>(pieces[i].aeth + pieces[i].len));
	}
	EXPECT_EQ(back, memory);
	EXPECT_EQ(p.port.rc_recv_psn(0x49), 0x123459u);
	// A short read is one READ Response Only; one out of range none.
	r.psn = 0x123459;
	r.ext = reth(0x4000 + 10, 0x77, 3);
	p.feed(lay(r));
	sent = p.port.take_sent();
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(sent[0][8], 0x10);
	EXPECT_EQ((sent[0][9] >> 4) & 3, 1);	// pad 1
	EXPECT_EQ(bytes(sent[0].begin() + 24, sent[0].begin() + 27), bytes(memory.begin() + 10, memory.begin() + 13));
	r.psn = 0x12345a;
	r.ext = reth(0x4000 + 4999, 0x77, 2);
	p.feed(lay(r));
	EXPECT_TRUE(p.port.take_sent().empty());
	EXPECT_EQ(p.port.rc_recv_psn(0x49), 0x12345au);
}

TEST(ib_port_model, connection_sends_and_receives_messages) {
	connected_port p;
	std::vector<bytes> messages;
	bool room = true;
	p.port.rc_received = [&](uint32_t qpn, const uint8_t* data, size_t len) {
		EXPECT_EQ(qpn, 0x49u);
		if (room)
			messages.emplace_back(data, data + len);
		return room;
	};
	layout s = p.from_peer(0x04, 0x123456);
	s.payload = { 0xc1, 0, 0, 0, 0, 0, 0, 1 };
	p.feed(lay(s));
	ASSERT_EQ(messages.size(), 1u);
	EXPECT_EQ(messages[0], s.payload);
	// No buffer: lost, the PSN not taken.
	room = false;
	s.psn = 0x123457;
	p.feed(lay(s));
	EXPECT_EQ(p.port.rc_recv_psn(0x49), 0x123457u);
	// Ours: SEND Only to the peer's queue pair from our PSN, acknowledge
	// requested; a longer message in First, Middle and Last.
	const uint8_t iu[5] = { 2, 0, 0, 0, 7 };
	ASSERT_TRUE(p.port.rc_send(0x49, iu, sizeof(iu)));
	bytes big(4097, 0x5a);
	ASSERT_TRUE(p.port.rc_send(0x49, big.data(), big.size()));
	auto sent = p.port.take_sent();
	ASSERT_EQ(sent.size(), 4u);
	const bytes& a = sent[0];
	const bytes want = { 0x00, 0x02, 0x00, 0x04, 0x00, 0x08, 0x00, 0x02,		     // LRH: 32 bytes to the ICRC
		0x04, 0x30, 0xff, 0xff, 0x00, 0x00, 0x00, 0x60, 0x80, 0x00, 0x01, 0x00, // BTH
		2, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0 };
	EXPECT_EQ(a, want);
	const uint8_t opcodes[] = { 0x00, 0x01, 0x02 };
	for (size_t i = 0; i < 3; i++) {
		EXPECT_EQ(sent[1 + i][8], opcodes[i]);
		EXPECT_EQ(rd24(sent[1 + i], 8 + 9), 0x101u + i);
	}
	EXPECT_EQ(p.port.rc_send_psn(0x49), 0x104u);
	p.port.rc_disconnect(0x49);
	EXPECT_FALSE(p.port.rc_send(0x49, iu, sizeof(iu)));
}

TEST(ib_port_model, datagrams_are_built_with_the_route_and_transport_headers) {
	active_port p;
	hw_test::ib_model_ud_send s;
	s.src_qpn = 0x48;
	s.dlid = 3;
	s.sl = 2;
	s.dest_qpn = 0x50;
	s.qkey = 0x0b;
	s.pkey_index = 1;
	const uint8_t one = 0xee;
	ASSERT_TRUE(p.port.send_ud(s, &one, 1));
	// A 1-byte payload: pad 3, (8 + 12 + 8 + 1 + 3 + 4) / 4 = 9 words.
	const bytes want = { 0x00, 0x22, 0x00, 0x03, 0x00, 0x09, 0x00, 0x02, 0x64, 0x30, 0x80, 0x01, 0x00, 0x00, 0x00,
		0x50, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0b, 0x00, 0x00, 0x00, 0x48, 0xee, 0, 0, 0, 0, 0, 0, 0, 0,
		0 };
	EXPECT_EQ(p.port.take_sent(), std::vector<bytes>{ want });
	// With a GRH: version 6, payload length BTH to ICRC, next header BTH,
	// the port's GID as source.
	s.has_grh = true;
	s.dgid[0] = 0xff;
	s.dgid[15] = 1;
	s.hop_limit = 2;
	const uint8_t four[4] = { 1, 2, 3, 4 };
	ASSERT_TRUE(p.port.send_ud(s, four, 4));
	auto sent = p.port.take_sent();
	ASSERT_EQ(sent.size(), 1u);
	const bytes& g = sent[0];
	EXPECT_EQ(g[1] & 3, 3);
	EXPECT_EQ(rd16(g, 4), (8u + 40 + 12 + 8 + 4 + 4) / 4);
	EXPECT_EQ(rd32(g, 8), 0x60000000u);
	EXPECT_EQ(rd16(g, 12), 12u + 8 + 4 + 4);
	EXPECT_EQ(g[14], 0x1b);
	EXPECT_EQ(g[15], 2);
	EXPECT_EQ(bytes(g.begin() + 16, g.begin() + 24), bytes(PREFIX, PREFIX + 8));
	EXPECT_EQ(bytes(g.begin() + 24, g.begin() + 32), bytes(PORT_GUID, PORT_GUID + 8));
	EXPECT_EQ(g[32], 0xff);
	EXPECT_EQ(rd24(g, 48 + 9), 1u);	// the queue pair's next PSN
	// A raw packet the driver built: the length it gives must fit.
	bytes headers(want.begin(), want.begin() + 28);
	EXPECT_TRUE(p.port.send_raw(headers.data(), headers.size(), &one, 1));
	EXPECT_EQ(p.port.take_sent(), std::vector<bytes>{ want });
	EXPECT_FALSE(p.port.send_raw(headers.data(), headers.size(), four, 4));
	// Nothing but subnet management leaves a port not yet active.
	ib_port_model init(config());
	init.link_up();
	s.has_grh = false;
	EXPECT_FALSE(init.send_ud(s, four, 4));
	s.src_qpn = 0;
	EXPECT_TRUE(init.send_ud(s, four, 4));
	EXPECT_EQ(init.take_sent().at(0)[0] >> 4, 15);
}

} // namespace
