// The iSCSI initiator against a scripted target plugged in as its socket:
// root paths and settings, the login texts and stages, one-way and mutual
// CHAP, SCSI commands with Data-In, R2T and Data-Out, the target's pings,
// and hostile PDUs (oversized or unterminated segments, foreign task tags,
// offsets outside the command's buffers, Data-In out of order or missing
// under a good status, endless logins).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/core_fixture.h"
#include "core/errno.h"
#include "core/heap.h"
#include "core/interface.h"
#include "core/process.h"
#include "core/settings.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "crypto/md5.h"
#include "net/blockdev.h"
#include "net/iscsi.h"

using namespace nimb;

namespace {

using bytes = std::vector<uint8_t>;

// Builds the code a failure in the iSCSI source is expected to carry. The uniq number separates
// failures that share a POSIX errno, so a test can tell which check refused the input.
int iscsi_error(uint32_t posix, uint32_t uniq = 0) { return make_error(posix, FILENO_iscsi, uniq); }

// The first four colons end the fields before the target name, so "iqn.x:a:b" keeps its own
// colons, and brackets keep those of an IPv6 address out of the split. An empty port gives 3260
// and an empty LUN gives 0. An empty target is accepted here and refused later by the open.
TEST(iscsi_root_path, fields) {
	struct {
		const char* text;
		int rc;
		const char* server;
		uint16_t port;
		uint8_t lun1;
		const char* target;
	} cases[] = {
		{ "192.0.2.1::::iqn.2026-01.test:disk", 0, "192.0.2.1", 3260, 0, "iqn.2026-01.test:disk" },
		{ "192.0.2.1::0:1:iqn.x:a:b", 0, "192.0.2.1", 3260, 1, "iqn.x:a:b" },
		{ "[2001:db8::1]:6:3261:2:iqn.y", 0, "2001:db8::1", 3261, 2, "iqn.y" },
		{ "192.0.2.1::::", 0, "192.0.2.1", 3260, 0, "" },
		{ "192.0.2.1:::iqn", iscsi_error(POSIX_EINVAL, 1), nullptr, 0, 0, nullptr },
		{ "192.0.2.1::x:0:iqn", iscsi_error(POSIX_EINVAL, 1), nullptr, 0, 0, nullptr },
		{ "192.0.2.1:::1-2-3-4-5:iqn", make_error(POSIX_EINVAL, FILENO_scsi), nullptr, 0, 0, nullptr },
	};
	for (auto& c : cases) {
		// The parser takes a writable string, so the literal is copied. The copy is declared
		// before the path and outlives the comparisons below.
		std::string copy = c.text;
		iscsi_root_path path;
		EXPECT_EQ(iscsi_parse_root_path(copy.data(), &path), c.rc) << c.text;
		// The failing rows hold null pointers for the strings, which must not reach the string
		// comparisons.
		if (c.rc != 0)
			continue;
		EXPECT_STREQ(path.server, c.server) << c.text;
		EXPECT_EQ(path.port, c.port) << c.text;
		// A small LUN sits in the second of the LUN bytes; the first stays zero.
		EXPECT_EQ(path.lun.bytes[1], c.lun1) << c.text;
		EXPECT_STREQ(path.target, c.target) << c.text;
	}
}

// The scripted target: what the initiator sends, split into PDUs.
struct pdu {
	// The 48-byte basic header segment. Multi-byte fields in it are big-endian.
	bytes bhs;
	// The data segment at its declared length, without the padding to four bytes.
	bytes data;
	// Masks off the immediate bit 0x40: a login request starts with 0x43 and has opcode 0x03.
	uint8_t opcode() const { return bhs[0] & 0x3f; }
	// Reads a big-endian 32-bit field. The tests use offset 16 for the initiator task tag, 20 for
	// the target transfer tag or expected transfer length, and 40 for the buffer offset.
	uint32_t word(size_t at) const {
		return uint32_t{ bhs[at] } << 24 | uint32_t{ bhs[at + 1] } << 16 | uint32_t{ bhs[at + 2] } << 8 | bhs[at + 3];
	}
	// Splits the segment at its NUL bytes. Text after the last NUL is dropped, so a string sent
	// without its terminator does not show up here and a check for it fails.
	std::vector<std::string> strings() const {
		std::vector<std::string> out;
		std::string s;
		for (uint8_t c : data) {
			if (c) {
				s += static_cast<char>(c);
			} else {
				out.push_back(s);
				s.clear();
			}
		}
		return out;
	}
	// Compares whole strings, so "AuthMethod=None" does not match an offer of
	// "AuthMethod=CHAP,None".
	bool has(const std::string& text) const {
		for (auto& s : strings())
			if (s == text)
				return true;
		return false;
	}
	// The "=" belongs to the searched prefix, so asking for "CHAP" does not find "CHAP_A=5". A
	// missing key and an empty value both give an empty string.
	std::string value(const std::string& key) const {
		for (auto& s : strings())
			if (s.rfind(key + "=", 0) == 0)
				return s.substr(key.size() + 1);
		return "";
	}
};

// The far end of the initiator's socket. Bytes collect in wire until sent() takes them. The closed
// flag and rc keep the latest close, so a test that runs several sessions must reset closed
// itself.
struct target_end {
	object_interface intf;
	bytes wire;
	bool closed;
	int rc;
};
// Takes ownership of the buffer: the bytes are copied to the wire first and the buffer is then
// freed.
int target_deliver(target_end* t, io_buffer* iobuf, const transfer_metadata*) {
	const uint8_t* p = static_cast<const uint8_t*>(iobuf->data);
	t->wire.insert(t->wire.end(), p, p + io_buffer_length(iobuf));
	io_buffer_free(iobuf);
	return 0;
}
// A constant window that does not shrink as data arrives, so flow control does not hold the
// initiator back.
size_t target_window(target_end*) { return 65536; }
// The result is recorded before the interface is restarted. Restarting, rather than only shutting
// down, leaves the interface ready to be plugged into the next connection, which the redirection
// test depends on.
void target_close(target_end* t, int rc) {
	t->closed = true;
	t->rc = rc;
	interface_restart(&t->intf, rc);
}
constexpr interface_operation target_ops[] = {
	INTF_OP(transfer_deliver, target_end, target_deliver),
	INTF_OP(transfer_window, target_end, target_window),
	INTF_OP(interface_close, target_end, target_close),
};
constexpr interface_descriptor target_desc = INTF_DESC(target_end, intf, target_ops);

// The open operation receives no test context, so the fixture publishes its target here for the
// length of a test.
constinit target_end* the_target = nullptr;
// Host and port of each connection in the order opened. TearDown empties it, so the entries of one
// test do not reach the next.
std::vector<std::pair<std::string, uint16_t>> connections;
// Stands in for the real connect. The wire is cleared so that leftovers of an earlier connection
// are not parsed as part of the new one, and the port is converted to host order for comparison
// with plain numbers.
int target_open(object_interface* socket, const char* host, socket_address* peer) {
	connections.emplace_back(host, socket_port_to_host(peer->port));
	the_target->wire.clear();
	interface_plug_both(&the_target->intf, socket);
	return 0;
}
// Reports success and leaves the interface as it is.
int target_reopen(object_interface*, int, va_list) { return 0; }
constexpr iscsi_socket_operations target_socket_ops = { target_open, target_reopen };

// The block user of the SCSI device and one request's end.
struct block_end {
	// One type serves two roles: the disk is the user of the whole device, and the request is the
	// end of a single read or write, closed with that command's result.
	object_interface intf;
	bool closed;
	int rc;
	bool window_changed;
	block_capacity capacity;
};
// This end takes no streamed data; reads land in the buffer given with the command.
size_t block_window(block_end*) { return 0; }
// The device signals here once it can accept commands, which the tests take as the sign that login
// and the readiness check are done.
void block_window_changed(block_end* b) { b->window_changed = true; }
void block_capacity_known(block_end* b, const block_capacity* c) { b->capacity = *c; }
// Stores the result before the restart, as the target's close does. For the request, this is how a
// command reports that it finished.
void block_close(block_end* b, int rc) {
	b->closed = true;
	b->rc = rc;
	interface_restart(&b->intf, rc);
}
constexpr interface_operation block_ops[] = {
	INTF_OP(transfer_window, block_end, block_window),
	INTF_OP(transfer_window_changed, block_end, block_window_changed),
	INTF_OP(blockdev_capacity_known, block_end, block_capacity_known),
	INTF_OP(interface_close, block_end, block_close),
};
constexpr interface_descriptor block_desc = INTF_DESC(block_end, intf, block_ops);

// Puts a scripted target where the initiator's socket would be. A test opens the device, takes the
// PDUs with sent(), answers them with deliver() or a helper built on it, and then looks at the
// closed flags and codes. Everything runs in one thread, so the initiator advances only during a
// delivery, a direct call or steps().
class iscsi_test : public core_test::core_fixture {
protected:
	// The interfaces are initialised before the target is published and the socket operations are
	// swapped, because an open plugs into them at once.
	void SetUp() override {
		core_fixture::SetUp();
		interface_init(&target.intf, &target_desc, nullptr);
		interface_init(&disk.intf, &block_desc, nullptr);
		interface_init(&request.intf, &block_desc, nullptr);
		the_target = &target;
		iscsi_socket_ops = &target_socket_ops;
		set("initiator-iqn", "iqn.2026-01.test:me");
	}
	// The ends are shut down while the scripted socket is still installed, and the steps let the
	// initiator finish its work before the pointer is cleared. The settings go before the base
	// fixture is torn down.
	void TearDown() override {
		interface_shutdown(&request.intf, 0);
		interface_shutdown(&disk.intf, 0);
		interface_shutdown(&target.intf, 0);
		steps();
		iscsi_socket_ops = &iscsi_default_socket_operations;
		the_target = nullptr;
		connections.clear();
		for (const char* name : stored)
			settings_store(nullptr, setting_find_by_name(name), nullptr, 0);
		core_fixture::TearDown();
	}

	// Only the pointer to the name is remembered for the later cleanup, so names must be string
	// literals or live as long.
	void set(const char* name, const char* value) {
		ASSERT_EQ(settings_store_formatted(nullptr, setting_find_by_name(name), value), 0);
		stored.push_back(name);
	}

	// Returns only what the open itself reports. A failure during login comes later, through the
	// close of the target and disk interfaces. The default path names LUN 1, which the header
	// checks rely on.
	int open(const char* text = "iscsi:192.0.2.1:::1:iqn.2026-01.test:disk") {
		uri* u = uri_parse(text);
		int rc = iscsi_open(&disk.intf, u);
		uri_put(u);
		steps();
		return rc;
	}

	// A fixed number of steps instead of a wait for idleness, so a process that keeps rescheduling
	// itself cannot hang a test.
	static void steps() {
		for (int i = 0; i < 16; i++)
			scheduler_step();
	}

	// The PDUs sent since the last call.
	std::vector<pdu> sent() {
		std::vector<pdu> out;
		size_t at = 0;
		// Fewer than 48 bytes cannot hold a header; such a tail stays on the wire for the next
		// call.
		while (target.wire.size() - at >= 48) {
			pdu p;
			p.bhs.assign(target.wire.begin() + at, target.wire.begin() + at + 48);
			// The segment length is a 24-bit field in bytes 5 to 7.
			size_t len = size_t{ p.bhs[5] } << 16 | size_t{ p.bhs[6] } << 8 | p.bhs[7];
			// The length field leaves out the padding, but the next header starts after it: a
			// segment of 5 bytes takes 8 on the wire.
			size_t padded = (len + 3) & ~size_t{ 3 };
			EXPECT_GE(target.wire.size() - at, 48 + padded);
			p.data.assign(target.wire.begin() + at + 48, target.wire.begin() + at + 48 + len);
			out.push_back(p);
			at += 48 + padded;
		}
		// Removing what was parsed makes each call return only new PDUs, so an exact count also
		// proves that nothing extra was sent.
		target.wire.erase(target.wire.begin(), target.wire.begin() + at);
		return out;
	}

	// Fields not given stay zero, among them the status, sequence numbers and offset, so a test
	// sets only what its case needs. The length is the unpadded one.
	static bytes header(uint8_t opcode, uint8_t flags, uint32_t itt, size_t data_len) {
		bytes b(48, 0);
		b[0] = opcode;
		b[1] = flags;
		b[5] = static_cast<uint8_t>(data_len >> 16);
		b[6] = static_cast<uint8_t>(data_len >> 8);
		b[7] = static_cast<uint8_t>(data_len);
		put32(b, 16, itt);
		return b;
	}
	// The most significant byte goes first: 0xabcd at offset 20 becomes 00 00 ab cd.
	static void put32(bytes& b, size_t at, uint32_t v) {
		for (int i = 0; i < 4; i++)
			b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
	}
	// The reverse of strings(): every entry gets its terminating NUL, the last one too.
	static bytes text(std::initializer_list<std::string> strings) {
		bytes out;
		for (auto& s : strings) {
			out.insert(out.end(), s.begin(), s.end());
			out.push_back(0);
		}
		return out;
	}

	void deliver(bytes pdu_header, const bytes& data = {}) {
		bytes all = std::move(pdu_header);
		all.insert(all.end(), data.begin(), data.end());
		// The header is already a multiple of four, so this pads just the data. For the three
		// bytes "A=b" it adds one zero beyond the declared length, which the initiator must not
		// take for the missing terminator.
		all.resize((all.size() + 3) & ~size_t{ 3 }, 0);
		// In two pieces, so that every part is collected across deliveries.
		size_t half = all.size() / 2;
		transfer_deliver_bytes(&target.intf, all.data(), half);
		transfer_deliver_bytes(&target.intf, all.data() + half, all.size() - half);
		steps();
	}

	// A login response to the last request: transit to next (or none).
	void login_reply(const pdu& to, int next, const bytes& data, uint8_t status_class = 0,
			 uint8_t detail = 0) {
		// Bit 0x80 asks for the transition and the low two bits name the next stage. With -1 both
		// stay clear and the login remains in its stage.
		uint8_t flags = static_cast<uint8_t>(next >= 0 ? 0x80 | next : 0);
		// The current stage is copied from the request. A request with 0x87 answered with next 3
		// gives 0x80, 3 and 0x04, which is 0x87 again.
		flags |= static_cast<uint8_t>(to.bhs[1] & 0x0c);
		bytes h = header(0x23, flags, to.word(16), data.size());
		h[36] = status_class;
		h[37] = detail;
		deliver(h, data);
	}

	// Logged in without authentication, with the readiness check answered.
	void login_plain() {
		ASSERT_EQ(open(), 0);
		// Taking the PDUs empties the wire, so the next call shows only what the reply below
		// caused.
		auto first = sent();
		ASSERT_EQ(first.size(), 1u);
		login_reply(first[0], 1, {});
		auto second = sent();
		ASSERT_EQ(second.size(), 1u);
		EXPECT_TRUE(second[0].has("MaxRecvDataSegmentLength=8192"));
		login_reply(second[0], 3, {});
		auto tur = sent();
		ASSERT_EQ(tur.size(), 1u);
		ASSERT_EQ(tur[0].opcode(), 0x01);
		EXPECT_EQ(tur[0].bhs[32], 0x00); // TEST UNIT READY
		scsi_good(tur[0]);
		// The flag is not cleared here. A test that logs in more than once must reset it between
		// rounds, or an earlier session's signal would satisfy this check.
		ASSERT_TRUE(disk.window_changed);
	}

	// A SCSI Response with status zero and no residual. It echoes the command's task tag, by which
	// the initiator finds the command it ends.
	void scsi_good(const pdu& command) {
		bytes h = header(0x21, 0x80, command.word(16), 0);
		deliver(h);
	}

	target_end target = {};
	block_end disk = {};
	block_end request = {};
	std::vector<const char*> stored;
};

TEST_F(iscsi_test, login_without_authentication_and_a_read) {
	// Removes the name that SetUp stored, so that the initiator has to build one from the host
	// name.
	settings_store(nullptr, setting_find_by_name("initiator-iqn"), nullptr, 0);
	set("hostname", "client1");
	ASSERT_EQ(open(), 0);
	auto first = sent();
	ASSERT_EQ(first.size(), 1u);
	const pdu& login = first[0];
	EXPECT_EQ(login.bhs[0], 0x43);
	EXPECT_EQ(login.bhs[1], 0x81); // transit, security to operational
	EXPECT_EQ(login.bhs[8], 0x40);
	EXPECT_EQ(login.value("InitiatorName"), std::string(ISCSI_DEFAULT_IQN_PREFIX) + ":client1");
	EXPECT_EQ(login.value("TargetName"), "iqn.2026-01.test:disk");
	EXPECT_TRUE(login.has("SessionType=Normal"));
	EXPECT_TRUE(login.has("AuthMethod=None"));
	// Only the upper half of the task tag is fixed; the lower half may differ between commands.
	EXPECT_EQ(login.word(16) & 0xffff0000, ISCSI_TAG_MAGIC);
	login_reply(login, 1, {});
	auto second = sent();
	ASSERT_EQ(second.size(), 1u);
	// Transit, from the operational stage (1, shifted to 0x04) to the full feature phase (3).
	EXPECT_EQ(second[0].bhs[1], 0x87);
	login_reply(second[0], 3, {});
	auto tur = sent();
	ASSERT_EQ(tur.size(), 1u);
	scsi_good(tur[0]);

	uint8_t buffer[1024];
	// The fill value lets the check after the stray PDU prove that the buffer was not touched.
	std::memset(buffer, 0xee, sizeof(buffer));
	ASSERT_EQ(blockdev_read_blocks(&disk.intf, &request.intf, 7, 2, buffer, sizeof(buffer)), 0);
	steps();
	auto read = sent();
	ASSERT_EQ(read.size(), 1u);
	// Final and the simple task attribute, plus 0x40 for a read. Two blocks of 512 bytes give the
	// expected length of 1024 below.
	EXPECT_EQ(read[0].bhs[1], 0x81 | 0x40);
	EXPECT_EQ(read[0].word(20), 1024u);
	EXPECT_EQ(read[0].bhs[32], 0x28);
	EXPECT_EQ(read[0].bhs[9], 1); // LUN 1
	uint32_t itt = read[0].word(16);
	bytes data(512, 0x5a);
	// A foreign task tag is dropped, whatever it carries.
	bytes stray = header(0x25, 0x81, itt + 1, 512);
	deliver(stray, data);
	EXPECT_FALSE(request.closed);
	EXPECT_EQ(buffer[0], 0xee);
	// No final or status bit, so the request must stay open for the second half.
	bytes first_half = header(0x25, 0x00, itt, 512);
	deliver(first_half, data);
	// Bit 0x01 says the status travels in this PDU, so the read completes without a separate SCSI
	// Response.
	bytes second_half = header(0x25, 0x81, itt, 512);
	put32(second_half, 40, 512);
	deliver(second_half, bytes(512, 0xa5));
	ASSERT_TRUE(request.closed);
	EXPECT_EQ(request.rc, 0);
	EXPECT_EQ(buffer[0], 0x5a);
	EXPECT_EQ(buffer[511], 0x5a);
	EXPECT_EQ(buffer[512], 0xa5);
	EXPECT_FALSE(target.closed);
}

TEST_F(iscsi_test, a_write_goes_out_in_512_byte_data_out_pdus) {
	login_plain();
	uint8_t buffer[1536];
	for (size_t i = 0; i < sizeof(buffer); i++)
		buffer[i] = static_cast<uint8_t>(i * 7);
	ASSERT_EQ(blockdev_write_blocks(&disk.intf, &request.intf, 0, 3, buffer, sizeof(buffer)), 0);
	steps();
	auto write = sent();
	ASSERT_EQ(write.size(), 1u);
	EXPECT_EQ(write[0].bhs[32], 0x2a);
	// The same flags as for a read, but with 0x20 for a write.
	EXPECT_EQ(write[0].bhs[1], 0x81 | 0x20);
	EXPECT_TRUE(write[0].data.empty()); // no immediate data
	uint32_t itt = write[0].word(16);
	// The target asks for the data with an R2T: its transfer tag at 20, the offset at 40 and the
	// wanted length at 44. Nothing is sent before it.
	bytes r2t = header(0x31, 0x80, itt, 0);
	put32(r2t, 20, 0xabcd);
	put32(r2t, 40, 0);
	put32(r2t, 44, 1536);
	deliver(r2t);
	auto out = sent();
	ASSERT_EQ(out.size(), 3u);
	for (uint32_t n = 0; n < 3; n++) {
		EXPECT_EQ(out[n].opcode(), 0x05);
		// The 1536 bytes asked for become three PDUs at 0, 512 and 1024, and only the last has the
		// final bit.
		EXPECT_EQ(out[n].bhs[1], n == 2 ? 0x80 : 0x00) << n;
		EXPECT_EQ(out[n].word(20), 0xabcdu);
		EXPECT_EQ(out[n].word(36), n); // DataSN
		EXPECT_EQ(out[n].word(40), n * 512);
		EXPECT_EQ(out[n].data, bytes(buffer + n * 512, buffer + (n + 1) * 512));
	}
	scsi_good(write[0]);
	ASSERT_TRUE(request.closed);
	EXPECT_EQ(request.rc, 0);
}

// Offsets and lengths the target sends are kept inside the command's
// buffer: the session ends instead of writing or sending past it.
TEST_F(iscsi_test, transfers_outside_the_buffer_end_the_session) {
	// The rows work on a buffer of 512 bytes. Two simply run past it: 512 + 512 is 1024, and 256 +
	// 512 is 768. The other two wrap in 32 bits: 0xfffffe00 + 512 gives 0 and 0xffffff00 + 0x200
	// gives 0x100, so a check of the plain sum alone would let them through.
	struct {
		const char* name;
		bool write;
		uint32_t offset;
		uint32_t len;
		int rc;
	} cases[] = {
		{ "Data-In past the end", false, 512, 512, iscsi_error(POSIX_EPROTO, 13) },
		{ "Data-In offset wrapping", false, 0xfffffe00, 512, iscsi_error(POSIX_EPROTO, 13) },
		{ "R2T past the end", true, 256, 512, iscsi_error(POSIX_EPROTO, 14) },
		{ "R2T offset wrapping", true, 0xffffff00, 0x200, iscsi_error(POSIX_EPROTO, 14) },
	};
	for (auto& c : cases) {
		SCOPED_TRACE(c.name);
		login_plain();
		uint8_t buffer[512] = {};
		request.closed = false;
		interface_init(&request.intf, &block_desc, nullptr);
		if (c.write)
			ASSERT_EQ(blockdev_write_blocks(&disk.intf, &request.intf, 0, 1, buffer, 512), 0);
		else
			ASSERT_EQ(blockdev_read_blocks(&disk.intf, &request.intf, 0, 1, buffer, 512), 0);
		steps();
		auto command = sent();
		ASSERT_EQ(command.size(), 1u);
		uint32_t itt = command[0].word(16);
		if (c.write) {
			bytes r2t = header(0x31, 0x80, itt, 0);
			put32(r2t, 40, c.offset);
			put32(r2t, 44, c.len);
			deliver(r2t);
		} else {
			bytes in = header(0x25, 0x81, itt, c.len);
			put32(in, 40, c.offset);
			deliver(in, bytes(c.len, 1));
		}
		EXPECT_TRUE(sent().empty()); // no Data-Out of other memory
		ASSERT_TRUE(request.closed);
		// The request and the connection must both end with the same code, so the block user
		// learns why the session went away.
		EXPECT_EQ(request.rc, c.rc);
		EXPECT_TRUE(target.closed);
		EXPECT_EQ(target.rc, c.rc);
		// The session is over, so the next row needs both ends initialised again and the old
		// readiness signal cleared before it logs in.
		target.closed = false;
		interface_init(&target.intf, &target_desc, nullptr);
		disk.window_changed = false;
		interface_init(&disk.intf, &block_desc, nullptr);
		steps();
	}
}

// Every byte of a read is accounted: Data-In comes in order without gaps
// or overlays, and a good status with data missing is a protocol error
// unless the target reports the underflow (which the SCSI layer then
// refuses for a read).
TEST_F(iscsi_test, every_byte_of_a_read_is_accounted) {
	// What the target sends for a read of 1024 bytes: Data-In (offset,
	// length, flags 0x80 final | 0x01 status) or a SCSI Response (flags
	// 0x02 underflow, residual).
	struct step {
		// Selects the PDU and with it the meaning of the next field: a residual count for a
		// response, a buffer offset for Data-In.
		bool response;
		uint32_t offset_or_residual;
		uint32_t len;
		uint8_t flags;
	};
	const int out_of_order = iscsi_error(POSIX_EPROTO, 16);
	const int missing = iscsi_error(POSIX_EPROTO, 17);
	// This refusal comes from the SCSI layer. It fails the command only, and the session goes on.
	const int residual = make_error(POSIX_EIO, FILENO_scsi, 0x10);
	// The sum of received bytes and reported residual decides. With 512 received, a residual of
	// 256 accounts for only 768 of 1024 and is a protocol error, while 512 accounts for all and is
	// left to the SCSI layer. Order is checked apart from that: two pieces at offset 0 add up to
	// 1024 and still fail.
	struct {
		const char* name;
		std::vector<step> steps;
		int rc;
		bool session_ends;
	} cases[] = {
		{ "in order, status in the last Data-In", { { false, 0, 512, 0 }, { false, 512, 512, 0x81 } }, 0, false },
		{ "in order, then a response", { { false, 0, 256, 0 }, { false, 256, 768, 0x80 }, { true, 0, 0, 0x80 } }, 0,
		  false },
		{ "half the data, good status, no residual", { { false, 0, 512, 0x81 } }, missing, true },
		{ "half the data, then a good response", { { false, 0, 512, 0x80 }, { true, 0, 0, 0x80 } }, missing, true },
		{ "two Data-In at offset 0", { { false, 0, 512, 0 }, { false, 0, 512, 0x81 } }, out_of_order, true },
		{ "a gap", { { false, 0, 256, 0 }, { false, 512, 512, 0x81 } }, out_of_order, true },
		{ "the second half first", { { false, 512, 512, 0 }, { false, 0, 512, 0x81 } }, out_of_order, true },
		{ "a bare good response", { { true, 0, 0, 0x80 } }, missing, true },
		{ "the status before the data", { { true, 0, 0, 0x80 }, { false, 0, 1024, 0x80 } }, missing, true },
		{ "an underflow understated", { { false, 0, 512, 0x80 }, { true, 256, 0, 0x82 } }, missing, true },
		{ "an underflow reported", { { false, 0, 512, 0x80 }, { true, 512, 0, 0x82 } }, residual, false },
		{ "a bare underflow of all", { { true, 1024, 0, 0x82 } }, residual, false },
	};
	for (auto& c : cases) {
		SCOPED_TRACE(c.name);
		login_plain();
		uint8_t buffer[1024];
		std::memset(buffer, 0xee, sizeof(buffer));
		request.closed = false;
		interface_init(&request.intf, &block_desc, nullptr);
		ASSERT_EQ(blockdev_read_blocks(&disk.intf, &request.intf, 0, 2, buffer, sizeof(buffer)), 0);
		steps();
		auto command = sent();
		ASSERT_EQ(command.size(), 1u);
		uint32_t itt = command[0].word(16);
		// The remaining steps are delivered even if an earlier one ended the session. In the row
		// with the status first, the late data must not change the result already reported.
		for (const step& st : c.steps) {
			if (st.response) {
				bytes h = header(0x21, st.flags, itt, 0);
				put32(h, 44, st.offset_or_residual);
				deliver(h);
			} else {
				bytes h = header(0x25, st.flags, itt, st.len);
				put32(h, 40, st.offset_or_residual);
				bytes data(st.len);
				for (size_t i = 0; i < data.size(); i++)
					data[i] = static_cast<uint8_t>((st.offset_or_residual + i) * 3);
				deliver(h, data);
			}
		}
		ASSERT_TRUE(request.closed);
		EXPECT_EQ(request.rc, c.rc);
		EXPECT_EQ(target.closed, c.session_ends);
		// The contents are compared only where the read succeeded; a failed read promises nothing
		// about the buffer.
		if (c.rc == 0) {
			for (size_t i = 0; i < sizeof(buffer); i++)
				ASSERT_EQ(buffer[i], static_cast<uint8_t>(i * 3)) << i;
		}
		// Some rows leave the session alive, so both ends are shut down before they are
		// initialised for the next login.
		interface_shutdown(&target.intf, 0);
		target.closed = false;
		interface_init(&target.intf, &target_desc, nullptr);
		disk.window_changed = false;
		interface_shutdown(&disk.intf, 0);
		interface_init(&disk.intf, &block_desc, nullptr);
		steps();
	}
}

// A NOP-In with a target transfer tag is a ping: it gets one NOP-Out
// (immediate, task tag all ones, the ping's transfer tag and LUN, CmdSN
// not advanced, ExpStatSN the ping's StatSN), also while a write's
// Data-Out is going; a NOP-In without the tag gets none.
TEST_F(iscsi_test, a_ping_from_the_target_is_answered) {
	login_plain();
	// Builds a ping with chosen sequence numbers. Offset 32 is the highest command number the
	// target allows, set 8 above the expected one.
	auto nop_in = [&](uint32_t ttt, uint32_t statsn, uint32_t expcmdsn) {
		bytes h = header(0x20, 0x80, 0xffffffff, 0);
		h[9] = 1; // LUN 1
		put32(h, 20, ttt);
		put32(h, 24, statsn);
		put32(h, 28, expcmdsn);
		put32(h, 32, expcmdsn + 8);
		deliver(h);
	};
	// The caller passes the ping's own expected command number as CmdSN, because the immediate
	// reply does not use up a number, and the ping's StatSN unchanged.
	auto expect_nop_out = [&](const pdu& p, uint32_t ttt, uint32_t cmdsn, uint32_t expstatsn) {
		EXPECT_EQ(p.bhs[0], 0x40); // NOP-Out, immediate
		EXPECT_EQ(p.bhs[1], 0x80);
		EXPECT_EQ(p.bhs[9], 1);
		EXPECT_EQ(p.word(16), 0xffffffffu);
		EXPECT_EQ(p.word(20), ttt);
		EXPECT_EQ(p.word(24), cmdsn);
		EXPECT_EQ(p.word(28), expstatsn);
		EXPECT_TRUE(p.data.empty());
	};
	// A transfer tag of all ones means that no reply is wanted.
	nop_in(0xffffffff, 40, 20);
	EXPECT_TRUE(sent().empty());
	nop_in(0x1234, 40, 20);
	auto out = sent();
	ASSERT_EQ(out.size(), 1u);
	expect_nop_out(out[0], 0x1234, 20, 40);

	// During a write: after the Data-Out in flight, before the status.
	uint8_t buffer[1024] = {};
	ASSERT_EQ(blockdev_write_blocks(&disk.intf, &request.intf, 0, 2, buffer, sizeof(buffer)), 0);
	steps();
	auto write = sent();
	ASSERT_EQ(write.size(), 1u);
	uint32_t itt = write[0].word(16);
	bytes r2t = header(0x31, 0x80, itt, 0);
	put32(r2t, 20, 0xabcd);
	put32(r2t, 24, 41);
	put32(r2t, 28, 21);
	put32(r2t, 44, 1024);
	// The ping is appended to the R2T and both arrive in one delivery with no scheduler step
	// between them. The initiator thus sees the ping before it has sent the Data-Out, which a
	// separate deliver() would not guarantee.
	bytes ping = header(0x20, 0x80, 0xffffffff, 0);
	ping[9] = 1;
	put32(ping, 20, 0x5678);
	put32(ping, 24, 41);
	put32(ping, 28, 21);
	r2t.insert(r2t.end(), ping.begin(), ping.end());
	transfer_deliver_bytes(&target.intf, r2t.data(), r2t.size());
	steps();
	out = sent();
	// The 1024 bytes make two Data-Out PDUs, and the reply follows the one with the final bit
	// instead of coming between them.
	ASSERT_EQ(out.size(), 3u);
	EXPECT_EQ(out[0].opcode(), 0x05);
	EXPECT_EQ(out[1].opcode(), 0x05);
	EXPECT_EQ(out[1].bhs[1], 0x80);
	expect_nop_out(out[2], 0x5678, 21, 41);
	scsi_good(write[0]);
	ASSERT_TRUE(request.closed);
	EXPECT_EQ(request.rc, 0);
	EXPECT_FALSE(target.closed);
}

// What a target answers the first login request with, and how the open
// ends: each a clean failure with its own error.
TEST_F(iscsi_test, hostile_login_responses) {
	// One character over the limit, so the row tests the boundary itself.
	std::string long_key(ISCSI_MAX_KEY_LEN + 1, 'K');
	// A next stage of -1 keeps the login where it is. Status classes other than 0 are failures
	// that must map to distinct errors. The row with "CHAP=7" is the only one that succeeds: an
	// unknown key must be skipped and not matched against longer key names.
	struct {
		const char* name;
		bytes data;
		int next;
		uint8_t status_class;
		uint8_t detail;
		int rc;
	} cases[] = {
		{ "unterminated", { 'A', '=', 'b' }, 1, 0, 0, iscsi_error(POSIX_EPROTO, 10) },
		{ "no =", text({ "AuthMethod" }), 1, 0, 0, iscsi_error(POSIX_EPROTO, 5) },
		{ "key too long", text({ long_key + "=1" }), 1, 0, 0, iscsi_error(POSIX_EPROTO, 5) },
		{ "Reject", text({ "AuthMethod=Reject" }), 1, 0, 0, iscsi_error(POSIX_EPROTO, 6) },
		{ "CHAP without credentials", text({ "AuthMethod=CHAP" }), -1, 0, 0, iscsi_error(POSIX_EACCES, 3) },
		{ "prefix of a key", text({ "CHAP=7" }), 3, 0, 0, 0 },
		{ "bad next stage", {}, 2, 0, 0, iscsi_error(POSIX_EIO) },
		{ "authentication failure", {}, -1, 2, 1, iscsi_error(POSIX_EPERM, 1) },
		{ "not found", {}, -1, 2, 3, iscsi_error(POSIX_ENODEV) },
		{ "target error", {}, -1, 3, 2, iscsi_error(POSIX_EIO, 2) },
		{ "unknown class", {}, -1, 7, 0, iscsi_error(POSIX_EINVAL) },
	};
	for (auto& c : cases) {
		SCOPED_TRACE(c.name);
		target.closed = false;
		disk.closed = false;
		interface_init(&target.intf, &target_desc, nullptr);
		interface_init(&disk.intf, &block_desc, nullptr);
		// The open succeeds in every row; the failure shows only once the reply has been
		// processed.
		ASSERT_EQ(open(), 0);
		auto first = sent();
		ASSERT_EQ(first.size(), 1u);
		login_reply(first[0], c.next, c.data, c.status_class, c.detail);
		if (c.rc == 0) {
			// An unknown key (even one "CHAP" starts) is ignored.
			EXPECT_FALSE(target.closed);
			// This row leaves a live session, which is ended here before the interfaces are
			// initialised again.
			interface_shutdown(&disk.intf, 0);
			steps();
			continue;
		}
		ASSERT_TRUE(target.closed);
		EXPECT_EQ(target.rc, c.rc);
		EXPECT_TRUE(disk.closed);
	}
}

TEST_F(iscsi_test, oversized_segments_and_endless_logins_end_the_session) {
	ASSERT_EQ(open(), 0);
	auto first = sent();
	// Claims a segment of 16 MiB less one byte but delivers only the header, so the refusal must
	// come from the length field and not from waiting for the data.
	bytes h = header(0x23, 0x81, first[0].word(16), 0x00ffffff);
	transfer_deliver_bytes(&target.intf, h.data(), h.size());
	steps();
	ASSERT_TRUE(target.closed);
	EXPECT_EQ(target.rc, iscsi_error(POSIX_EPROTO, 15));

	target.closed = false;
	interface_init(&target.intf, &target_desc, nullptr);
	interface_init(&disk.intf, &block_desc, nullptr);
	ASSERT_EQ(open(), 0);
	unsigned int requests = 0;
	// The bound of 100 only stops a runaway test. The initiator is expected to close first, after
	// exactly the number of requests compared below, the first one included.
	for (int i = 0; i < 100 && !target.closed; i++) {
		auto pdus = sent();
		ASSERT_EQ(pdus.size(), 1u);
		requests++;
		login_reply(pdus[0], -1, {}); // never moves on
	}
	ASSERT_TRUE(target.closed);
	EXPECT_EQ(target.rc, iscsi_error(POSIX_EPROTO, 7));
	EXPECT_EQ(requests, ISCSI_MAX_LOGIN_PDUS);
}

TEST_F(iscsi_test, credentials_come_in_pairs) {
	// The open itself must report these errors. The rows cover half a pair, a reverse pair without
	// the forward one, and the same secret in both directions. The URI rows have no settings; the
	// first has an empty target name, which the root path parser alone accepts.
	struct {
		std::vector<std::pair<const char*, const char*>> settings;
		const char* uri;
		int rc;
	} cases[] = {
		{ { { "username", "u" } }, nullptr, iscsi_error(POSIX_EINVAL, 2) },
		{ { { "password", "p" } }, nullptr, iscsi_error(POSIX_EINVAL, 2) },
		{ { { "username", "u" }, { "password", "p" }, { "reverse-username", "r" } }, nullptr,
		  iscsi_error(POSIX_EINVAL, 2) },
		{ { { "reverse-username", "r" }, { "reverse-password", "q" } }, nullptr, iscsi_error(POSIX_EINVAL, 2) },
		{ { { "username", "u" }, { "password", "same" }, { "reverse-username", "r" }, { "reverse-password", "same" } },
		  nullptr, iscsi_error(POSIX_EINVAL, 6) },
		{ {}, "iscsi:192.0.2.1::::", iscsi_error(POSIX_EINVAL, 4) },
		{ {}, "iscsi:192.0.2.1", iscsi_error(POSIX_EINVAL, 1) },
		{ {}, "iscsi://192.0.2.1/", iscsi_error(POSIX_EINVAL, 3) },
	};
	for (auto& c : cases) {
		set("initiator-iqn", "iqn.2026-01.test:me");
		for (auto& s : c.settings)
			set(s.first, s.second);
		// Rows without a URI get a valid one, so only their credentials can make the open fail.
		EXPECT_EQ(open(c.uri ? c.uri : "iscsi:192.0.2.1::::iqn.t"), c.rc) << (c.uri ? c.uri : c.settings[0].first);
		// Nothing may reach the target before the settings have been found complete.
		EXPECT_TRUE(target.wire.empty());
		// The settings are removed after each row, or a user name left from one would complete a
		// pair in another. This also drops the initiator name, which is why the loop stores it
		// again.
		for (const char* name : stored)
			settings_store(nullptr, setting_find_by_name(name), nullptr, 0);
		stored.clear();
		interface_init(&disk.intf, &block_desc, nullptr);
	}
}

std::string md5_hex(const bytes& input) {
	uint8_t context[sizeof(md5_context)];
	uint8_t digest[16];
	md5_init(context);
	md5_update(context, input.data(), input.size());
	md5_final(context, digest);
	char hex[33];
	// Each call writes two digits and a NUL that the next call overwrites; the 33rd byte holds the
	// last NUL.
	for (int i = 0; i < 16; i++)
		std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
	return hex;
}

// Expects the digits without the "0x" prefix. A single digit left at the end is ignored.
bytes unhex(const std::string& text) {
	bytes out;
	for (size_t i = 0; i + 1 < text.size(); i += 2)
		out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
	return out;
}

// One-way and mutual CHAP: our response is MD5(id, secret, challenge);
// the target's must be the same over our challenge and the reverse
// secret, and nothing is used before it is.
TEST_F(iscsi_test, mutual_chap) {
	struct {
		const char* name;
		bool mutual;
		bool right;
		int rc;
	} cases[] = {
		{ "one-way", false, true, 0 },
		{ "mutual", true, true, 0 },
		{ "mutual, wrong target response", true, false, iscsi_error(POSIX_EACCES, 2) },
	};
	for (auto& c : cases) {
		SCOPED_TRACE(c.name);
		target.closed = false;
		disk.closed = false;
		disk.window_changed = false;
		interface_init(&target.intf, &target_desc, nullptr);
		interface_init(&disk.intf, &block_desc, nullptr);
		set("initiator-iqn", "iqn.2026-01.test:me");
		set("username", "alice");
		set("password", "alicesecret");
		if (c.mutual) {
			set("reverse-username", "target");
			set("reverse-password", "targetsecret");
		}
		ASSERT_EQ(open(), 0);
		auto first = sent();
		// With reverse credentials set, the offer leaves out None, since a login without
		// authentication could not prove the target's identity.
		EXPECT_TRUE(first[0].has(c.mutual ? "AuthMethod=CHAP" : "AuthMethod=CHAP,None"));
		// The target picks CHAP but stays in the security stage, as the exchange still has two
		// rounds to go.
		login_reply(first[0], -1, text({ "AuthMethod=CHAP" }));
		auto algorithm = sent();
		ASSERT_EQ(algorithm.size(), 1u);
		EXPECT_TRUE(algorithm[0].has("CHAP_A=5"));
		bytes challenge = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 };
		login_reply(algorithm[0], -1, text({ "CHAP_A=5", "CHAP_I=17", "CHAP_C=0x0102030405060708090a" }));
		auto response = sent();
		ASSERT_EQ(response.size(), 1u);
		EXPECT_EQ(response[0].value("CHAP_N"), "alice");
		// The digest input is the identifier as one byte, then the secret, then the decoded
		// challenge bytes, with nothing between them. The challenge array must match the hex text
		// sent above.
		bytes input = { 17 };
		std::string secret = "alicesecret";
		input.insert(input.end(), secret.begin(), secret.end());
		input.insert(input.end(), challenge.begin(), challenge.end());
		EXPECT_EQ(response[0].value("CHAP_R"), "0x" + md5_hex(input));
		std::string wire(response[0].data.begin(), response[0].data.end());
		// Both secrets contain this word, so a single search shows that neither was sent in plain
		// text.
		EXPECT_EQ(wire.find("secret"), std::string::npos);
		if (!c.mutual) {
			EXPECT_EQ(response[0].value("CHAP_C"), "");
			login_reply(response[0], 1, {});
		} else {
			std::string id = response[0].value("CHAP_I");
			std::string ours = response[0].value("CHAP_C");
			// The prefix "0x" and 32 digits: our own challenge is 16 bytes long.
			ASSERT_EQ(ours.size(), 2 + 32u);
			bytes expect = { static_cast<uint8_t>(std::stoi(id)) };
			// A wrong secret gives a well-formed response with the wrong digest, so only the
			// comparison can reject it.
			std::string rsecret = c.right ? "targetsecret" : "guessed";
			expect.insert(expect.end(), rsecret.begin(), rsecret.end());
			bytes ch = unhex(ours.substr(2));
			expect.insert(expect.end(), ch.begin(), ch.end());
			// The target asks for the operational stage in the same PDU as its proof. The
			// initiator must check the digest before it follows.
			login_reply(response[0], 1, text({ "CHAP_N=target", "CHAP_R=0x" + md5_hex(expect) }));
		}
		if (c.rc != 0) {
			ASSERT_TRUE(target.closed);
			EXPECT_EQ(target.rc, c.rc);
			EXPECT_FALSE(disk.window_changed);
		} else {
			auto operational = sent();
			ASSERT_EQ(operational.size(), 1u);
			login_reply(operational[0], 3, {});
			auto tur = sent();
			ASSERT_EQ(tur.size(), 1u);
			// The readiness command shows that the full feature phase was reached.
			EXPECT_EQ(tur[0].opcode(), 0x01);
			interface_shutdown(&disk.intf, 0);
		}
		steps();
		for (const char* name : stored)
			settings_store(nullptr, setting_find_by_name(name), nullptr, 0);
		stored.clear();
	}
}

// A redirection connects again to the address given, with the default port
// when none is given; a target that keeps redirecting is given up on.
TEST_F(iscsi_test, login_redirection) {
	ASSERT_EQ(open("iscsi:192.0.2.1::3261::iqn.t"), 0);
	auto first = sent();
	// Class 1 is a redirection. The address has no port, so 3260 applies rather than the 3261 of
	// the first connection, and the ",1" after it is not part of the host.
	login_reply(first[0], -1, text({ "TargetAddress=192.0.2.9,1" }), 1, 1);
	auto again = sent();
	ASSERT_EQ(again.size(), 1u);
	EXPECT_TRUE(again[0].has("AuthMethod=None"));
	login_reply(again[0], -1, text({ "TargetAddress=[2001:db8::9]:3262" }), 1, 2);
	ASSERT_EQ(connections.size(), 3u);
	EXPECT_EQ(connections[0], std::make_pair(std::string("192.0.2.1"), uint16_t{ 3261 }));
	EXPECT_EQ(connections[1], std::make_pair(std::string("192.0.2.9"), uint16_t{ 3260 }));
	EXPECT_EQ(connections[2], std::make_pair(std::string("2001:db8::9"), uint16_t{ 3262 }));
	// Each redirection closes the old connection cleanly.
	EXPECT_TRUE(target.closed);
	EXPECT_EQ(target.rc, 0);
	// A followed redirection closes with 0, so any other code means that the initiator gave up.
	// The limit of 10 only bounds the test.
	for (int i = 0; i < 10 && target.rc == 0; i++) {
		auto pdus = sent();
		ASSERT_EQ(pdus.size(), 1u);
		login_reply(pdus[0], -1, text({ "TargetAddress=192.0.2.9" }), 1, 1);
	}
	EXPECT_EQ(target.rc, iscsi_error(POSIX_EPROTO, 11));
	// The first connection plus the redirections followed. The one over the limit must not open
	// another.
	EXPECT_EQ(connections.size(), 1 + ISCSI_MAX_REDIRECTS);
}

// A target that reaches the full feature phase without proving the
// reverse secret is never used.
TEST_F(iscsi_test, mutual_chap_skipped_by_the_target) {
	set("initiator-iqn", "iqn.2026-01.test:me");
	set("username", "alice");
	set("password", "alicesecret");
	set("reverse-username", "target");
	set("reverse-password", "targetsecret");
	ASSERT_EQ(open(), 0);
	auto first = sent();
	// The target jumps from the first request straight to the full feature phase. The stage change
	// is accepted in a login without credentials, so here it is the unproven reverse secret that
	// must end the session.
	login_reply(first[0], 3, text({ "AuthMethod=None" }));
	ASSERT_TRUE(target.closed);
	EXPECT_EQ(target.rc, iscsi_error(POSIX_EPROTO));
	EXPECT_FALSE(disk.window_changed);
}

} // namespace
