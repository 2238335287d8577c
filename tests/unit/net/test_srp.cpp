// The SRP initiator between a SCSI device and a transport that the test
// plays, with an SRP target over a disk image behind it.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/errno.h"
#include "core/heap.h"
#include "core/interface.h"
#include "core/process.h"
#include "core/xfer.h"
#include "net/blockdev.h"
#include "net/srp.h"
#include "srp_target.h"

namespace {

using srp_test::be32;
using srp_test::bytes;

constexpr int srp_err(uint32_t posix, uint32_t uniq = 0) { return nimb::make_error(posix, nimb::FILENO_srp, uniq); }

struct transport {
	nimb::object_interface intf;
	// Each IU is copied here and left unanswered until the test acts, so the initiator is not
	// called back from inside its own delivery.
	std::vector<bytes> sent;
	// A count and not a flag, so that a test can demand exactly one close.
	int closes = 0;
	int rc = 1;
};
int transport_deliver(transport* t, nimb::io_buffer* iobuf, const nimb::transfer_metadata*) {
	auto* p = static_cast<const uint8_t*>(iobuf->data);
	t->sent.emplace_back(p, p + nimb::io_buffer_length(iobuf));
	// The delivered buffer belongs to this function, so it is freed once its bytes are copied.
	// Otherwise the heap check in TearDown would fail.
	nimb::io_buffer_free(iobuf);
	return 0;
}
void transport_close(transport* t, int rc) {
	t->closes++;
	t->rc = rc;
	nimb::interface_shutdown(&t->intf, rc);
}
constexpr nimb::interface_operation transport_ops[] = {
	INTF_OP(nimb::transfer_deliver, transport, transport_deliver),
	INTF_OP(nimb::interface_close, transport, transport_close),
};
constexpr nimb::interface_descriptor transport_desc = INTF_DESC(transport, intf, transport_ops);

// The block device's user, and one request of it.
struct user {
	nimb::object_interface intf;
	int windows = 0;
	int closes = 0;
	int rc = 1;
};
void user_window_changed(user* u) { u->windows++; }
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

struct request {
	nimb::object_interface intf;
	bool closed = false;
	int rc = 1;
	nimb::block_capacity capacity{};
};
void request_close(request* r, int rc) {
	r->closed = true;
	r->rc = rc;
	nimb::interface_shutdown(&r->intf, rc);
}
void request_capacity(request* r, const nimb::block_capacity* capacity) { r->capacity = *capacity; }
constexpr nimb::interface_operation request_ops[] = {
	INTF_OP(nimb::interface_close, request, request_close),
	INTF_OP(nimb::blockdev_capacity_known, request, request_capacity),
};
constexpr nimb::interface_descriptor request_desc = INTF_DESC(request, intf, request_ops);

// Given both to the initiator and to the target, so the target can count commands that carry any
// other handle.
constexpr uint32_t HANDLE = 0x00001277;

// The buffers open to the target, as the transport was told of them.
struct exposure {
	void* buffer;
	size_t len;
	bool operator==(const exposure&) const = default;
};
// Shared by all tests of the file, so each must leave it empty. The entries are allocated one by
// one because their addresses serve as tokens, which must not move when the vector grows.
std::vector<exposure*> exposed;
// Records the buffer and returns the entry as the token that withdraw() later gets back. The first
// argument is ignored, as the list is global.
void* expose(void*, void* buffer, size_t len) {
	exposed.push_back(new exposure{ buffer, len });
	return exposed.back();
}
void withdraw(void*, void* token) {
	auto* e = static_cast<exposure*>(token);
	std::erase(exposed, e);
	delete e;
}
constexpr nimb::srp_memory_operations memory = { expose, withdraw };
// Copies the entries out of their pointers, so that a comparison looks at addresses and lengths
// and not at tokens.
std::vector<exposure> exposures() {
	std::vector<exposure> out;
	for (auto* e : exposed)
		out.push_back(*e);
	return out;
}

class srp : public ::testing::Test {
protected:
	void SetUp() override {
		nimb::interface_init(&t.intf, &transport_desc, nullptr);
		nimb::interface_init(&u.intf, &user_desc, nullptr);
		disk.memory_handle = HANDLE;
		// The two identifiers run from 0x10 to 0x1f and from 0x30 to 0x3f. No byte is shared, so a
		// swap or a shift in the login would show.
		for (int i = 0; i < 16; i++) {
			initiator_id[i] = static_cast<uint8_t>(0x10 + i);
			target_id[i] = static_cast<uint8_t>(0x30 + i);
		}
		nimb::scsi_lun lun{};
		// The first LUN level is 2, which the first test finds again in the readiness command.
		lun.bytes[1] = 2;
		ASSERT_EQ(nimb::srp_initiator_open(&u.intf, &t.intf, initiator_id, target_id, HANDLE, &lun, &memory,
				  nullptr),
			0);
		settle();
	}
	// Each side is shut down just when nothing has closed it yet. The settle() lets the initiator
	// finish before the buffers and the heap are checked.
	void TearDown() override {
		if (!u.closes)
			nimb::interface_shutdown(&u.intf, 0);
		if (!t.closes)
			nimb::interface_shutdown(&t.intf, 0);
		settle();
		EXPECT_TRUE(exposed.empty()) << "every buffer withdrawn";
		EXPECT_EQ(nimb::heap_free_bytes(), heap_before);
	}
	static void settle() {
		for (int i = 0; i < 8; i++)
			nimb::scheduler_step();
	}
	// The result of the delivery is dropped, since the tests read errors from the close codes.
	void deliver(const bytes& iu) {
		(void)nimb::transfer_deliver_bytes(&t.intf, iu.data(), iu.size());
		settle();
	}
	// The target answers what was sent, until nothing more comes.
	void pump() {
		// Goes by index and reads the size afresh each turn, because delivering an answer can add
		// more IUs to the list. The login's answer, for example, brings the readiness command,
		// which is answered in the same call.
		for (size_t done = 0; done < t.sent.size();) {
			bytes answer = disk.handle(t.sent[done++]);
			if (!answer.empty())
				deliver(answer);
		}
		// Emptied so that a later check of the list's size counts new IUs alone.
		t.sent.clear();
	}
	void log_in() {
		ASSERT_EQ(t.sent.size(), 1u);
		pump();
		ASSERT_EQ(u.windows, 1) << "the disk is ready";
	}
	request r;
	size_t heap_before = nimb::heap_free_bytes();
	transport t;
	user u;
	// A disk of 64 blocks of 512 bytes. The writes below go to blocks 60 and 61.
	srp_test::target disk{ 64 };
	uint8_t initiator_id[16], target_id[16];
};

TEST_F(srp, logs_in_then_carries_commands_to_the_disk) {
	ASSERT_EQ(t.sent.size(), 1u) << "nothing but the login before it is answered";
	// Copied, because log_in() empties the list that holds it.
	const bytes login = t.sent[0];
	ASSERT_EQ(login.size(), 64u);
	EXPECT_EQ(login[0], 0x00);
	EXPECT_EQ(bytes(login.begin() + 8, login.begin() + 12), (bytes{ 'N', 'i', 'm', 'b' }));
	uint32_t login_tag = be32(login.data() + 12);
	EXPECT_EQ(be32(login.data() + 16), 80u);
	EXPECT_EQ((bytes{ login[24], login[25] }), (bytes{ 0x02, 0x00 }));
	EXPECT_EQ(bytes(login.begin() + 32, login.begin() + 48), bytes(initiator_id, initiator_id + 16));
	EXPECT_EQ(bytes(login.begin() + 48, login.end()), bytes(target_id, target_id + 16));
	EXPECT_EQ(nimb::transfer_window(&u.intf), 0u);
	log_in();
	ASSERT_EQ(disk.commands.size(), 1u);
	// A reference into the target's list, to be used before further commands can make that list
	// grow and move.
	const bytes& tur = disk.commands[0];
	EXPECT_EQ(tur.size(), 48u) << "TEST UNIT READY has no buffer";
	EXPECT_EQ(tur[5], 0x00);
	// Tags count up by one and keep 16 bits, so a login tag of 0xffff would be followed by 0.
	EXPECT_EQ(be32(tur.data() + 12), (login_tag + 1) & 0xffff);
	EXPECT_EQ(bytes(tur.begin() + 20, tur.begin() + 28), (bytes{ 0, 2, 0, 0, 0, 0, 0, 0 }));

	nimb::interface_init(&r.intf, &request_desc, nullptr);
	ASSERT_EQ(nimb::blockdev_query_capacity(&u.intf, &r.intf), 0);
	pump();
	EXPECT_EQ(r.rc, 0);
	EXPECT_EQ(r.capacity.blocks, 64u);
	EXPECT_EQ(r.capacity.blksize, 512u);

	std::vector<uint8_t> buffer(4096);
	nimb::interface_init(&r.intf, &request_desc, nullptr);
	ASSERT_EQ(nimb::blockdev_read_blocks(&u.intf, &r.intf, 3, 8, buffer.data(), buffer.size()), 0);
	pump();
	EXPECT_EQ(r.rc, 0);
	// Blocks 3 to 10, which are bytes 1536 to 5631 of the image: 4096 in all.
	EXPECT_EQ(buffer, bytes(disk.disk.begin() + 3 * 512, disk.disk.begin() + 11 * 512));
	const bytes& read = disk.commands.back();
	// A command with data is 16 bytes longer than one without: the buffer's address at 48, the
	// handle at 56 and the length at 60.
	EXPECT_EQ(read.size(), 64u);
	EXPECT_EQ(read[5], 0x01);
	EXPECT_EQ(srp_test::be64(read.data() + 48), reinterpret_cast<uintptr_t>(buffer.data()));
	EXPECT_EQ(be32(read.data() + 56), HANDLE);
	EXPECT_EQ(be32(read.data() + 60), 4096u);

	std::vector<uint8_t> data(1024, 0xe5);
	nimb::interface_init(&r.intf, &request_desc, nullptr);
	ASSERT_EQ(nimb::blockdev_write_blocks(&u.intf, &r.intf, 60, 2, data.data(), data.size()), 0);
	pump();
	EXPECT_EQ(r.rc, 0);
	// A write marks its buffer in the high half of this byte, where the read above had 0x01 in the
	// low half.
	EXPECT_EQ(disk.commands.back()[5], 0x10);
	EXPECT_EQ(disk.commands.back().size(), 64u);
	EXPECT_EQ(bytes(disk.disk.begin() + 60 * 512, disk.disk.begin() + 62 * 512), data);
	EXPECT_EQ(disk.bad_handles, 0);
}

// A command's buffer is open to the target from its sending to its end,
// whether a response or a close ends it, and no other buffer is.
TEST_F(srp, opens_each_buffer_to_the_target_only_while_its_command_is_outstanding) {
	log_in();
	EXPECT_TRUE(exposed.empty()) << "TEST UNIT READY moves no data";
	std::vector<uint8_t> buffer(4096);
	nimb::interface_init(&r.intf, &request_desc, nullptr);
	ASSERT_EQ(nimb::blockdev_read_blocks(&u.intf, &r.intf, 3, 8, buffer.data(), buffer.size()), 0);
	// Looked at before pump(), when the command has been sent but not answered, so the buffer must
	// be open already.
	EXPECT_EQ(exposures(), (std::vector<exposure>{ { buffer.data(), 4096 } }));
	pump();
	EXPECT_EQ(r.rc, 0);
	EXPECT_TRUE(exposed.empty()) << "withdrawn once the response came";

	std::vector<uint8_t> data(1024, 0xe5);
	nimb::interface_init(&r.intf, &request_desc, nullptr);
	ASSERT_EQ(nimb::blockdev_write_blocks(&u.intf, &r.intf, 60, 2, data.data(), data.size()), 0);
	EXPECT_EQ(exposures(), (std::vector<exposure>{ { data.data(), 1024 } }));
	// The transport goes away with the write outstanding.
	nimb::interface_shutdown(&t.intf, srp_err(nimb::POSIX_ECONNRESET));
	// Counted by hand because the shutdown began on this side; it keeps TearDown from shutting the
	// transport down again.
	t.closes++;
	settle();
	EXPECT_TRUE(r.closed);
	EXPECT_TRUE(exposed.empty()) << "withdrawn when the command was closed";
}

// Residuals become signed overruns (the capacity reply counts only what
// came), and sense data follows the response data.
TEST_F(srp, residuals_and_sense) {
	log_in();
	// The residual is 4 in each case and the flag decides its meaning. Under makes it -4, so only
	// 4 of the 8 capacity bytes count and the SCSI layer refuses the reply. Over makes it +4 with
	// all 8 bytes there. With no flag the number is ignored.
	struct {
		uint8_t flags;
		int rc;
	} cases[] = {
		{ nimb::SRP_RSP_DIUNDER, nimb::make_error(nimb::POSIX_EPROTO, nimb::FILENO_scsi, 1) },
		{ nimb::SRP_RSP_DIOVER, 0 },
		{ 0, 0 },
	};
	for (auto& c : cases) {
		SCOPED_TRACE(int(c.flags));
		disk.next_flags = c.flags;
		disk.next_data_in_residual = 4;
		// Puts rc back to 1, so the result of the case before cannot pass for this one's.
		r = request{};
		nimb::interface_init(&r.intf, &request_desc, nullptr);
		ASSERT_EQ(nimb::blockdev_query_capacity(&u.intf, &r.intf), 0);
		pump();
		EXPECT_EQ(r.rc, c.rc);
	}
	// Four bytes of response data, then fixed-format sense with key 3.
	disk.next_status = 2;
	disk.next_flags = nimb::SRP_RSP_RSPVALID;
	// Four bytes of response data and 18 of sense, 22 in all. The sense starts at the 0x70, with
	// its key two bytes further on.
	disk.next_sense = { 0, 0, 0, 0, 0x70, 0, 0x03, 0, 0, 0, 0, 10, 0, 0, 0x11, 0, 0, 0, 0, 0, 0, 0 };
	std::vector<uint8_t> buffer(512);
	r = request{};
	nimb::interface_init(&r.intf, &request_desc, nullptr);
	ASSERT_EQ(nimb::blockdev_read_blocks(&u.intf, &r.intf, 0, 1, buffer.data(), buffer.size()), 0);
	ASSERT_EQ(t.sent.size(), 1u);
	// Handled here and not by pump(), so that the lengths can be changed before the initiator sees
	// the answer.
	bytes answer = disk.handle(t.sent[0]);
	t.sent.clear();
	// The response length counts the response data, not the sense.
	srp_test::put_be32(answer.data() + 28, 22 - 4);
	srp_test::put_be32(answer.data() + 32, 4);
	deliver(answer);
	EXPECT_EQ(r.rc, nimb::make_error(nimb::POSIX_EIO, nimb::FILENO_scsi, 3));
	// A command that fails with sense data ends alone; the disk stays open.
	EXPECT_EQ(u.closes, 0);
}

// What the target must not send: each closes the initiator, and with it
// the disk, with the error.
TEST_F(srp, malformed_ius_and_rejects_close_the_initiator) {
	auto iu = [](uint8_t type, size_t len) {
		bytes b(len, 0);
		b[0] = type;
		return b;
	};
	auto reject = [&](uint32_t reason) {
		bytes b = iu(0xc2, 32);
		srp_test::put_be32(b.data() + 4, reason);
		return b;
	};
	// The tag stays zero, which matches no command. The cases with bad lengths still expect EINVAL
	// and not ENOENT, so the lengths must be checked before the tag is looked up.
	auto response = [&](uint8_t flags, uint32_t sense_len, uint32_t response_len, size_t len) {
		bytes b = iu(0xc1, len);
		b[18] = flags;
		srp_test::put_be32(b.data() + 28, sense_len);
		srp_test::put_be32(b.data() + 32, response_len);
		return b;
	};
	// The short cases are one byte under a limit: 16 for any IU, 32 for a reject, 52 for a login
	// response and 36 for a response. In the last case 36 + 0xffffffff + 0xffffffff is
	// 0x200000022, which cut to 32 bits is 34 and would seem to fit in 64 bytes, so the sum needs
	// more than 32 bits.
	struct {
		const char* name;
		// Chooses whether the IU arrives while the login is unanswered or while a read is in
		// flight.
		bool logged_in;
		bytes iu;
		int rc;
	} cases[] = {
		{ "reject with a reason of the login's", false, reject(0x00010002), srp_err(nimb::POSIX_EPERM, 2) },
		{ "reject with another reason", false, reject(0x00020000), srp_err(nimb::POSIX_EACCES) },
		{ "short reject", false, iu(0xc2, 31), srp_err(nimb::POSIX_EINVAL) },
		{ "short login response", false, iu(0xc0, 51), srp_err(nimb::POSIX_EINVAL) },
		{ "too short for any IU", false, iu(0xc0, 15), srp_err(nimb::POSIX_EINVAL) },
		{ "unknown type", false, iu(0x42, 64), srp_err(nimb::POSIX_ENOTSUP) },
		{ "short response", true, iu(0xc1, 35), srp_err(nimb::POSIX_EINVAL) },
		{ "response for no command", true, response(0, 0, 0, 36), srp_err(nimb::POSIX_ENOENT) },
		{ "sense past the end", true, response(0x02, 1, 0, 36), srp_err(nimb::POSIX_EINVAL) },
		{ "lengths that wrap 32 bits", true, response(0x03, 0xffffffff, 0xffffffff, 64),
			srp_err(nimb::POSIX_EINVAL) },
	};
	for (auto& c : cases) {
		SCOPED_TRACE(c.name);
		if (c.logged_in)
			log_in();
		r = request{};
		std::vector<uint8_t> buffer(512);
		nimb::interface_init(&r.intf, &request_desc, nullptr);
		if (c.logged_in)
			ASSERT_EQ(nimb::blockdev_read_blocks(&u.intf, &r.intf, 0, 1, buffer.data(), buffer.size()), 0);
		deliver(c.iu);
		EXPECT_EQ(u.closes, 1);
		EXPECT_EQ(u.rc, c.rc);
		// The error must reach both ends with the same code, and each end once.
		EXPECT_EQ(t.closes, 1);
		EXPECT_EQ(t.rc, c.rc);
		if (c.logged_in)
			EXPECT_EQ(r.rc, c.rc) << "the command in flight ends with it";
		// A fresh initiator for the next case.
		settle();
		// Replacing both objects sets their counts back to 0. It comes after settle(), so the
		// closed initiator has run its remaining work before the interfaces it was plugged to are
		// overwritten.
		t = transport{};
		u = user{};
		t.sent.clear();
		nimb::interface_init(&t.intf, &transport_desc, nullptr);
		nimb::interface_init(&u.intf, &user_desc, nullptr);
		nimb::scsi_lun lun{};
		// Opened without memory operations, so the reads of the logged-in cases, which all come
		// after the first case, leave the exposed list alone.
		ASSERT_EQ(nimb::srp_initiator_open(&u.intf, &t.intf, initiator_id, target_id, HANDLE, &lun), 0);
		// Sends the new login, which log_in() expects to find waiting. After the last case
		// TearDown closes the spare initiator.
		settle();
	}
}

} // namespace
