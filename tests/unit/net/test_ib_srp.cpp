// SAN disks at "ib_srp" root paths: the root path's fields, and a disk read
// end to end through the connection to an SRP target that the test plays
// (with the communication manager and subnet administrator before it),
// then described by its boot firmware table.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "core/acpi.h"
#include "core/open.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "ib_peer_fixture.h"
#include "net/blockdev.h"
#include "net/infiniband/ib_srp.h"
#include "srp_target.h"

namespace {

using namespace fake_ib;

// The expected code is put together from the POSIX error, the driver's file number and uniq, so a
// check fails if the right errno comes from another place in the driver.
constexpr int srp_path_err(uint32_t posix, uint32_t uniq = 0) {
	return nimb::make_error(posix, nimb::FILENO_ib_srp, uniq);
}

const std::string DGID = "fe800000000000010a0b0c0d0e0f1011";
const std::string SERVICE = "0002c902002128cc";
const std::string TARGET_EXT = "0123456789abcdef";
const std::string TARGET_IOC = "0002c90200abcdef";

// source must hold exactly three fields, that is two colons: "::" gives ":::" + DGID, with the
// source GID and both halves of the initiator port ID left empty. The P_Key after DGID is empty
// too, and the LUN is 2.
std::string root_path(const std::string& source, const std::string& target_ext = TARGET_EXT,
	const std::string& tail = TARGET_IOC) {
	return source + ":" + DGID + "::" + SERVICE + ":2:" + target_ext + ":" + tail;
}

// rc starts at 1, a value no successful close leaves behind, so a close with 0 can be told from no
// close at all.
struct user {
	nimb::object_interface intf;
	int windows = 0;
	int closes = 0;
	int rc = 1;
};
void user_window_changed(user* u) { u->windows++; }
// The shutdown here is why TearDown skips users whose closes is not zero.
void user_close(user* u, int rc) {
	u->closes++;
	u->rc = rc;
	nimb::interface_shutdown(&u->intf, rc);
}
constexpr nimb::interface_operation user_ops[] = {
	INTF_OP(nimb::transfer_window_changed, user, user_window_changed),
	INTF_OP(nimb::interface_close, user, user_close),
};
constexpr nimb::interface_descriptor user_desc = INTF_DESC(user, intf, user_ops);

// A block read reports its end by closing this interface, so rc changing from 1 to 0 shows both
// that the read finished and that it succeeded.
struct request {
	nimb::object_interface intf;
	int rc = 1;
};
void request_close(request* r, int rc) {
	r->rc = rc;
	nimb::interface_shutdown(&r->intf, rc);
}
constexpr nimb::interface_operation request_ops[] = { INTF_OP(nimb::interface_close, request, request_close) };
constexpr nimb::interface_descriptor request_desc = INTF_DESC(request, intf, request_ops);

// Global because the capture callback is a plain function pointer with no argument for state;
// TearDown empties it so that no table leaks into the next test.
std::vector<bytes> installed;
// Copies as many bytes as the table's own length field claims, so a wrong length shows up as a
// size mismatch in the comparison.
int capture(nimb::acpi_header* table) {
	const auto* p = reinterpret_cast<const uint8_t*>(table);
	installed.emplace_back(p, p + table->length);
	return 0;
}

class ib_srp : public ib_peer_fixture {
protected:
	// Users still attached are let go before the base fixture takes down the port under them.
	void TearDown() override {
		for (user& u : users) {
			if (!u.closes)
				nimb::interface_shutdown(&u.intf, 0);
		}
		installed.clear();
		ib_peer_fixture::TearDown();
	}
	// The disk's user lives as long as the test.
	user& new_user() {
		// A deque does not move its elements when it grows at the end, so earlier references and
		// the interfaces linked to them stay valid.
		users.emplace_back();
		nimb::interface_init(&users.back().intf, &user_desc, nullptr);
		return users.back();
	}
	// The parsed URI is released as soon as the opener returns, so the disk cannot count on this
	// reference afterwards.
	int open(user& u, const std::string& path) {
		nimb::uri* parsed = nimb::uri_parse(("ib_srp:" + path).c_str());
		EXPECT_NE(parsed, nullptr);
		const nimb::uri_opener* opener = nimb::uri_opener_find("ib_srp");
		EXPECT_NE(opener, nullptr);
		int rc = opener->open(&u.intf, parsed);
		nimb::uri_put(parsed);
		return rc;
	}
	// The list is circular with port->qps as its head, so the walk ends on coming back to it. Null
	// means there is no connection, which the tests use to show that one was never made or is
	// gone.
	nimb::ib_qpair* rc_qp() {
		for (auto* q = port->qps.next; q != &port->qps; q = q->next) {
			auto* qp = container_of(q, nimb::ib_qpair, list);
			if (qp->type == nimb::IB_QPT_RC)
				return qp;
		}
		return nullptr;
	}
	// The target answers every IU sent on the connection.
	void pump() {
		// An answer may make the initiator send again, which the next round picks up. A quiet
		// round ends the exchange, and the limit of 8 keeps an endless one from hanging the test.
		for (int round = 0; round < 8; round++) {
			auto sent = take_sent();
			if (sent.empty())
				return;
			for (auto& s : sent) {
				// Management datagrams are taken here as well and then dropped, so a test that
				// wants one must take it before pumping.
				if (s.qp->type != nimb::IB_QPT_RC)
					continue;
				bytes answer = disk.handle(s.data);
				if (!answer.empty())
					arrive(s.qp, answer);
			}
		}
	}
	std::deque<user> users;
	srp_test::target disk{ 128 };
};

TEST_F(ib_srp, root_path_fields) {
	std::string gid_hex = "fe800000000000000011223344556677";
	// The last part of the error tells the kind of field: 1 for a hexadecimal field of wrong
	// length or digits, even an empty service ID; 3 for a number, where "zz" is EINVAL and
	// 80000000 is ERANGE; 4 for a path that ends before its last field.
	struct {
		std::string path;
		int rc;
	} cases[] = {
		{ root_path("::"), 0 },
		{ root_path(gid_hex + ":0000000000000001:1111111111111111"), 0 },
		{ root_path("::", ""), srp_path_err(nimb::POSIX_EINVAL, 1) },
		{ root_path("::", TARGET_EXT, "0002c902:00abcdef"), srp_path_err(nimb::POSIX_EINVAL, 1) },
		{ root_path("::", TARGET_EXT, "0002c90200abcdeg"), srp_path_err(nimb::POSIX_EINVAL, 1) },
		{ root_path("fe80::"), srp_path_err(nimb::POSIX_EINVAL, 1) },
		{ ":::" + DGID + "::" + SERVICE + ":2:" + TARGET_EXT, srp_path_err(nimb::POSIX_EINVAL, 4) },
		{ ":::" + DGID + ":zz:" + SERVICE + ":2:" + TARGET_EXT + ":" + TARGET_IOC,
			srp_path_err(nimb::POSIX_EINVAL, 3) },
		{ ":::" + DGID + ":80000000:" + SERVICE + ":2:" + TARGET_EXT + ":" + TARGET_IOC,
			srp_path_err(nimb::POSIX_ERANGE, 3) },
		{ ":::" + DGID + "::" + "" + ":2:" + TARGET_EXT + ":" + TARGET_IOC, srp_path_err(nimb::POSIX_EINVAL, 1) },
	};
	for (auto& c : cases) {
		SCOPED_TRACE(c.path);
		nimb::ib_srp_root_path params;
		EXPECT_EQ(nimb::ib_srp_parse_root_path(c.path.c_str(), &params), c.rc);
	}

	// The defaults: the port last opened, a zero extension, the port's GUID.
	nimb::ib_srp_root_path params;
	ASSERT_EQ(nimb::ib_srp_parse_root_path(root_path("::").c_str(), &params), 0);
	EXPECT_EQ(bytes(params.sgid, params.sgid + 16), bytes(local_gid, local_gid + 16));
	EXPECT_EQ(bytes(params.initiator_port_id, params.initiator_port_id + 8), bytes(8, 0));
	// The second half of the port ID is the low half of the port's GID, bytes 8 to 15.
	EXPECT_EQ(bytes(params.initiator_port_id + 8, params.initiator_port_id + 16), bytes(local_gid + 8, local_gid + 16));
	EXPECT_EQ(params.pkey, 0xffff);
	EXPECT_EQ(bytes(params.dgid, params.dgid + 16), bytes(remote_gid, remote_gid + 16));
	// LUN "2" fills the first 16-bit level in big-endian order, hence 0, 2 and then zeros.
	EXPECT_EQ(bytes(params.lun.bytes, params.lun.bytes + 8), (bytes{ 0, 2, 0, 0, 0, 0, 0, 0 }));
	EXPECT_EQ(bytes(params.target_port_id, params.target_port_id + 16),
		(bytes{ 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x00, 0x02, 0xc9, 0x02, 0x00, 0xab, 0xcd, 0xef }));
	// Given fields win; a P_Key keeps its low 16 bits.
	ASSERT_EQ(nimb::ib_srp_parse_root_path(
			  (gid_hex + ":0000000000000001:1111111111111111:" + DGID + ":1fffe:" + SERVICE + "::" +
			   TARGET_EXT + ":" + TARGET_IOC).c_str(),
			  &params),
		0);
	EXPECT_EQ(params.initiator_port_id[7], 1);
	EXPECT_EQ(params.initiator_port_id[15], 0x11);
	EXPECT_EQ(params.pkey, 0xfffe);
	// params still held LUN 2 from the first parse, so this shows that an empty LUN field is set
	// to zero and not left alone.
	EXPECT_EQ(bytes(params.lun.bytes, params.lun.bytes + 8), bytes(8, 0));
}

TEST_F(ib_srp, opening_needs_the_source_port_and_a_root_path) {
	user& u = new_user();
	// The GID is well formed but belongs to no port, so the error comes from the port lookup, with
	// uniq 0, and not from the parser.
	EXPECT_EQ(open(u, root_path("fe8000000000000000112233445566ff::")), srp_path_err(nimb::POSIX_ENODEV));
	EXPECT_TRUE(take_sent().empty()) << "nothing opened";
	EXPECT_EQ(rc_qp(), nullptr);
	user& v = new_user();
	EXPECT_EQ(open(v, root_path("::", "")), srp_path_err(nimb::POSIX_EINVAL, 1));
}

TEST_F(ib_srp, reads_the_disk_and_describes_it) {
	port->pkey = 0x8001;
	port->rdma_key = 0x00abcd77;
	// The target compares the handle in each command with this one and counts the differences in
	// bad_handles, checked after the read.
	disk.memory_handle = port->rdma_key;
	user& u = new_user();
	ASSERT_EQ(open(u, root_path("::")), 0);
	// The connection request goes out only once the path is known, so the path query is answered
	// first.
	answer_path();
	nimb::ib_path_address dest{};
	// The payload follows a 24-byte header; the service ID lies 8 bytes into it and the login 140
	// bytes into it.
	bytes req = take_mad(nimb::IB_MGMT_CLASS_CM, nimb::IB_CM_ATTR_REQ, &dest);
	ASSERT_EQ(req.size(), 256u);
	EXPECT_EQ(bytes(req.begin() + 24 + 8, req.begin() + 24 + 16),
		(bytes{ 0x00, 0x02, 0xc9, 0x02, 0x00, 0x21, 0x28, 0xcc }));
	// The login request rides in the connection request.
	bytes login(req.begin() + 24 + 140, req.begin() + 24 + 140 + 64);
	bytes login_rsp = disk.handle(login);
	ASSERT_EQ(disk.login.size(), 64u);
	EXPECT_EQ(disk.login[0], 0x00);
	EXPECT_EQ(bytes(disk.login.begin() + 48, disk.login.end()),
		(bytes{ 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x00, 0x02, 0xc9, 0x02, 0x00, 0xab, 0xcd, 0xef }));
	bytes rep = rep_for(req);
	std::fill(rep.begin() + 24 + 36, rep.end() - 24, 0);
	// The login answer takes the place of the private data, 36 bytes into the reply's payload, so
	// one message both accepts the connection and completes the login.
	std::copy(login_rsp.begin(), login_rsp.end(), rep.begin() + 24 + 36);
	arrive(port->gsi->qp, rep);
	pump();
	ASSERT_EQ(u.windows, 1) << "the disk came up";

	std::vector<uint8_t> buffer(16 * 512);
	request r;
	nimb::interface_init(&r.intf, &request_desc, nullptr);
	// A return of 0 only means the read was issued; the data and r.rc arrive during the pump.
	// Blocks 100 to 115 are bytes 51200 to 59391 of the disk.
	ASSERT_EQ(nimb::blockdev_read_blocks(&u.intf, &r.intf, 100, 16, buffer.data(), buffer.size()), 0);
	pump();
	EXPECT_EQ(r.rc, 0);
	EXPECT_EQ(buffer, bytes(disk.disk.begin() + 100 * 512, disk.disk.begin() + 116 * 512));
	EXPECT_EQ(disk.bad_handles, 0);

	nimb::acpi_descriptor* desc = nimb::acpi_descriptor_query(&u.intf);
	ASSERT_NE(desc, nullptr);
	EXPECT_EQ(desc->model, nimb::sbft_model());
	nimb::acpi_descriptor_add(desc);
	installed.clear();
	// The range holds one model, so no other table reaches capture. The descriptor is taken off
	// the list again before the disk closes below.
	EXPECT_EQ(nimb::acpi_install_models(nimb::sbft_model(), nimb::sbft_model() + 1, capture), 0);
	nimb::acpi_descriptor_remove(desc);
	ASSERT_EQ(installed.size(), 1u);
	// Layout: offsets from byte 36, the LUN at 48, the initiator and target port IDs at 56 and 72,
	// then at 88 the source GID, destination GID, service ID and P_Key. Bytes not set below must
	// be zero, among them the header's checksum at 9.
	bytes expect(136, 0);
	std::memcpy(expect.data(), "sBFT", 4);
	expect[4] = 136;
	expect[8] = 1;
	expect[36] = 48;
	expect[38] = 56;
	expect[40] = 88;
	expect[49] = 2;
	std::memcpy(expect.data() + 64, local_gid + 8, 8);
	const uint8_t target_port[16] = { 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x00, 0x02, 0xc9, 0x02, 0x00,
		0xab, 0xcd, 0xef };
	std::memcpy(expect.data() + 72, target_port, 16);
	std::memcpy(expect.data() + 88, local_gid, 16);
	std::memcpy(expect.data() + 104, remote_gid, 16);
	const uint8_t service[8] = { 0x00, 0x02, 0xc9, 0x02, 0x00, 0x21, 0x28, 0xcc };
	std::memcpy(expect.data() + 120, service, 8);
	// The P_Key 0x8001 is stored little-endian, unlike the big-endian service ID before it.
	expect[128] = 0x01;
	expect[129] = 0x80;
	EXPECT_EQ(installed[0], expect);

	// The target goes away: the disconnection's private data reaches the
	// initiator first, as a message of no type it knows, and the disk
	// closes; the connection goes with it.
	arrive(port->gsi->qp, cm_answer(req, nimb::IB_CM_ATTR_DREQ, PEER_ID, get32(req, 24)));
	EXPECT_EQ(u.closes, 1);
	EXPECT_EQ(u.rc, nimb::make_error(nimb::POSIX_ENOTSUP, nimb::FILENO_srp, 0));
	EXPECT_EQ(rc_qp(), nullptr);
}

TEST_F(ib_srp, each_disk_installs_its_own_table) {
	user& a = new_user();
	user& b = new_user();
	ASSERT_EQ(open(a, root_path("::")), 0);
	// The second path differs in service ID and LUN, the two fields checked below. No peer answers
	// either disk: the table can be described before any login.
	ASSERT_EQ(open(b, ":::" + DGID + "::1111111111111111:0:" + TARGET_EXT + ":" + TARGET_IOC), 0);
	nimb::acpi_descriptor* da = nimb::acpi_descriptor_query(&a.intf);
	nimb::acpi_descriptor* db = nimb::acpi_descriptor_query(&b.intf);
	ASSERT_NE(da, nullptr);
	ASSERT_NE(db, nullptr);
	nimb::acpi_descriptor_add(da);
	nimb::acpi_descriptor_add(db);
	EXPECT_EQ(nimb::acpi_install_models(nimb::sbft_model(), nimb::sbft_model() + 1, capture), 0);
	nimb::acpi_descriptor_remove(da);
	nimb::acpi_descriptor_remove(db);
	ASSERT_EQ(installed.size(), 2u);
	// Tables come in the order their descriptors were added. Byte 120 starts the service ID and
	// byte 49 is the low byte of the LUN.
	EXPECT_EQ(installed[0][120], 0x00);
	EXPECT_EQ(installed[1][120], 0x11);
	EXPECT_EQ(installed[0][49], 2);
	EXPECT_EQ(installed[1][49], 0);
}

} // namespace
