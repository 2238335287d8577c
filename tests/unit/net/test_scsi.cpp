// The SCSI layer against a scripted transport: LUN text, sense data, the
// readiness check and its retry limit, the CDBs of block requests, and
// READ CAPACITY answers good and bad.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/errno.h"
#include "core/heap.h"
#include "core/interface.h"
#include "core/process.h"
#include "core/xfer.h"
#include "net/blockdev.h"
#include "net/scsi.h"

using namespace nimb;

namespace {

// The uniq number separates failures that share one POSIX code, so a test can tell which check
// failed and not merely that one did.
int scsi_error(uint32_t posix, uint32_t uniq) { return make_error(posix, FILENO_scsi, uniq); }

TEST(scsi_lun, text_to_levels) {
	struct {
		const char* text;
		int rc;
		// Each level fills two bytes, high byte first, from hex digits: "0-1" gives 0, 0, 0, 1.
		// Bytes not listed are zero and are compared too.
		uint8_t bytes[8];
	} cases[] = {
		{ nullptr, 0, {} },
		{ "", 0, {} },
		{ "0-1", 0, { 0, 0, 0, 1, 0, 0, 0, 0 } },
		{ "12345", 0, { 0x23, 0x45 } }, // cut to 16 bits
		{ "1-2-3-4", 0, { 0, 1, 0, 2, 0, 3, 0, 4 } },
		{ "1-2-3-4-", 0, { 0, 1, 0, 2, 0, 3, 0, 4 } },
		{ "1-2-3-4-5", -static_cast<int>(error_code(POSIX_EINVAL, FILENO_scsi)), {} },
		{ "1x", -static_cast<int>(error_code(POSIX_EINVAL, FILENO_scsi)), {} },
	};
	for (auto& c : cases) {
		scsi_lun lun;
		// Filled with a pattern first, so null or empty text passes only if the decoder itself
		// writes all eight zero bytes. After an error the contents are not looked at.
		memset(&lun, 0xaa, sizeof(lun));
		EXPECT_EQ(scsi_decode_lun(c.text, &lun), c.rc) << (c.text ? c.text : "(none)");
		if (c.rc == 0)
			EXPECT_EQ(memcmp(lun.bytes, c.bytes, 8), 0) << (c.text ? c.text : "(none)");
	}
}

TEST(scsi_sense, fixed_descriptor_and_truncated) {
	// The key is in byte 2 and the additional code in bytes 12 and 13, so 14 bytes is the shortest
	// length that still gives 0x2901. At 13 the same data is read as the other form: key from byte
	// 1, which is 0, and code from bytes 2 and 3, which give 0x0600.
	uint8_t fixed[18] = { 0xf0, 0, 0x06, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x29, 0x01 };
	uint8_t descriptor[8] = { 0x72, 0x05, 0x24, 0x00 };
	struct {
		const uint8_t* data;
		size_t len;
		scsi_sense expect;
	} cases[] = {
		{ fixed, sizeof(fixed), { 0xf0, 6, 0x2901 } },
		{ fixed, 14, { 0xf0, 6, 0x2901 } },
		// Too short for the fixed form: read as the descriptor form.
		{ fixed, 13, { 0xf0, 0x00, 0x0600 } },
		{ descriptor, sizeof(descriptor), { 0x72, 5, 0x2400 } },
		{ descriptor, 3, { 0, 0, 0 } },
		{ nullptr, 0, { 0, 0, 0 } },
	};
	for (auto& c : cases) {
		scsi_sense sense;
		// The pattern makes null and short input prove that all the fields are cleared, not left
		// as they were.
		memset(&sense, 0xaa, sizeof(sense));
		scsi_decode_sense(c.data, c.len, &sense);
		EXPECT_EQ(sense.code, c.expect.code) << c.len;
		EXPECT_EQ(sense.key, c.expect.key) << c.len;
		// Wire order: ASC first.
		uint8_t asc[2];
		// The field is compared byte by byte as it lies in memory, so the result does not depend
		// on the byte order of the host.
		memcpy(asc, &sense.additional, 2);
		EXPECT_EQ((asc[0] << 8) | asc[1], c.expect.additional) << c.len;
	}
}

// One command the transport holds until the test answers it.
struct held_command {
	object_interface intf;
	// A copy of the command, but its data pointers still lead to the buffers of whoever sent it.
	// That is how answer() can fill in a reply.
	scsi_command command;
	bool closed = false;
};
void held_close(held_command* h, int rc) {
	h->closed = true;
	interface_shutdown(&h->intf, rc);
}
constexpr interface_operation held_ops[] = { INTF_OP(interface_close, held_command, held_close) };
constexpr interface_descriptor held_desc = INTF_DESC(held_command, intf, held_ops);

struct transport {
	object_interface intf;
	size_t window = 1;
	// A negative value makes transport_submit refuse the command before anything is created or
	// plugged.
	int submit_rc = 0;
	// Held by pointer because each command's interface is plugged by its address, which must stay
	// put when the vector grows.
	std::vector<std::unique_ptr<held_command>> cmds;
	bool closed = false;
	// Starts at 1 so that a check for 0 fails unless a close really stored its code.
	int rc = 1;
};
int transport_submit(transport* t, object_interface* data, const scsi_command* command) {
	if (t->submit_rc < 0)
		return t->submit_rc;
	auto h = std::make_unique<held_command>();
	interface_init(&h->intf, &held_desc, nullptr);
	h->command = *command;
	interface_plug_both(&h->intf, data);
	t->cmds.push_back(std::move(h));
	// Answered commands stay in the list until TearDown, so the number returned is positive and
	// differs for each command of a test.
	return static_cast<int>(t->cmds.size());
}
size_t transport_window(transport* t) { return t->window; }
void transport_close(transport* t, int rc) {
	t->closed = true;
	t->rc = rc;
	interface_shutdown(&t->intf, rc);
}
constexpr interface_operation transport_ops[] = {
	INTF_OP(scsi_submit_command, transport, transport_submit),
	INTF_OP(transfer_window, transport, transport_window),
	INTF_OP(interface_close, transport, transport_close),
};
constexpr interface_descriptor transport_desc = INTF_DESC(transport, intf, transport_ops);

struct user {
	object_interface intf;
	int window_changes = 0;
	bool closed = false;
	int rc = 1;
};
void user_window_changed(user* u) { u->window_changes++; }
void user_close(user* u, int rc) {
	u->closed = true;
	u->rc = rc;
	interface_shutdown(&u->intf, rc);
}
constexpr interface_operation user_ops[] = {
	INTF_OP(transfer_window_changed, user, user_window_changed),
	INTF_OP(interface_close, user, user_close),
};
constexpr interface_descriptor user_desc = INTF_DESC(user, intf, user_ops);

struct request {
	object_interface intf;
	bool closed = false;
	int rc = 1;
	// Keeps "no capacity was reported" apart from a report whose fields are zero.
	bool got_capacity = false;
	block_capacity capacity{};
};
void request_close(request* r, int rc) {
	r->closed = true;
	r->rc = rc;
	interface_shutdown(&r->intf, rc);
}
void request_capacity(request* r, const block_capacity* capacity) {
	r->got_capacity = true;
	r->capacity = *capacity;
}
constexpr interface_operation request_ops[] = {
	INTF_OP(interface_close, request, request_close),
	INTF_OP(blockdev_capacity_known, request, request_capacity),
};
constexpr interface_descriptor request_desc = INTF_DESC(request, intf, request_ops);

class scsi_device_test : public ::testing::Test {
protected:
	// Opening does not send the readiness check yet; that waits for the scheduler. A test can
	// therefore still change the transport's window before its first settle(). The LUN "0-2" puts
	// 2 in byte 3, which the tests look for in the commands.
	void SetUp() override {
		interface_init(&t.intf, &transport_desc, nullptr);
		interface_init(&u.intf, &user_desc, nullptr);
		scsi_lun lun;
		ASSERT_EQ(scsi_decode_lun("0-2", &lun), 0);
		ASSERT_EQ(scsi_device_open(&u.intf, &t.intf, &lun), 0);
	}
	// The user's side closes first and the scheduler runs, so the device can let go of its
	// commands before they are destroyed. The heap is compared last, after the second settle() has
	// run what the closes left to do.
	void TearDown() override {
		if (!u.closed)
			interface_shutdown(&u.intf, 0);
		settle();
		for (auto& h : t.cmds)
			interface_shutdown(&h->intf, 0);
		t.cmds.clear();
		interface_shutdown(&t.intf, 0);
		settle();
		EXPECT_EQ(heap_free_bytes(), heap_before);
	}
	// Deferred work runs when the scheduler is stepped, so tests call this before they look for
	// its effects. The fixed count ends even if a process keeps rescheduling itself.
	static void settle() {
		for (int i = 0; i < 8; i++)
			scheduler_step();
	}
	// Answers the oldest unanswered command.
	void answer(uint8_t status, int64_t overrun = 0, uint8_t key = 0, const void* data = nullptr,
		    size_t len = 0, int close_rc = 0) {
		// Commands are kept in the order they were sent, so the first one not closed is the
		// oldest.
		for (auto& h : t.cmds) {
			if (h->closed)
				continue;
			// The length is not compared with data_in_len, so the caller must pass a reply that
			// fits the command's buffer.
			if (data)
				memcpy(h->command.data_in, data, len);
			scsi_response response{};
			response.status = status;
			response.overrun = overrun;
			response.sense.key = key;
			// The response has to go before the close: a command that closes without one is an
			// error even when the close code is 0.
			scsi_report_response(&h->intf, &response);
			h->closed = true;
			interface_shutdown(&h->intf, close_rc);
			return;
		}
		ADD_FAILURE() << "no command to answer";
	}
	// Brings the device to the point where it takes requests. The window must stay 0 until the
	// check is answered, then become 1 with a single notice. A failed ASSERT here leaves this
	// function but not the test that called it.
	void make_ready() {
		settle();
		ASSERT_EQ(t.cmds.size(), 1u);
		EXPECT_EQ(t.cmds[0]->command.cdb[0], 0x00) << "TEST UNIT READY";
		EXPECT_EQ(transfer_window(&u.intf), 0u) << "not ready yet";
		answer(0);
		EXPECT_EQ(u.window_changes, 1);
		EXPECT_EQ(transfer_window(&u.intf), 1u);
	}
	held_command& last() { return *t.cmds.back(); }
	// Taken when the fixture is built, before SetUp opens the device, so the comparison in
	// TearDown covers what the device allocates.
	size_t heap_before = heap_free_bytes();
	transport t;
	user u;
};

TEST_F(scsi_device_test, readiness_gives_up_after_ten_retries) {
	// The first check and 10 retries.
	constexpr unsigned int retries = 10;
	settle();
	// The loop runs for i = 0 to 10, which is 11 checks. Each answer must bring exactly one new
	// command, and the settle() after the last must not bring a twelfth.
	for (unsigned int i = 0; i <= retries; i++) {
		ASSERT_EQ(t.cmds.size(), i + 1);
		EXPECT_EQ(last().command.lun.bytes[3], 2);
		answer(2, 0, 6); // CHECK CONDITION, UNIT ATTENTION
		settle();
		if (i < retries)
			EXPECT_FALSE(u.closed) << i;
	}
	EXPECT_EQ(t.cmds.size(), retries + 1);
	EXPECT_TRUE(u.closed);
	// The 6 is the sense key of the answers above, carried into the error.
	EXPECT_EQ(u.rc, scsi_error(POSIX_EIO, 6));
	EXPECT_EQ(u.window_changes, 0);
}

TEST_F(scsi_device_test, readiness_waits_for_the_transport_window) {
	// Set before the first settle(), while the check is still unsent.
	t.window = 0;
	settle();
	EXPECT_TRUE(t.cmds.empty());
	t.window = 1;
	// Changing the field tells nobody. This notice is what makes the device look at the window
	// again.
	transfer_window_changed(&t.intf);
	make_ready();
}

TEST_F(scsi_device_test, reads_and_writes_choose_the_cdb_size) {
	make_ready();
	uint8_t buffer[512];
	// The 10-byte form has 32 bits for the block address and 16 for the count. 0xffffffdf + 0x20 =
	// 0xffffffff still uses it, while 0xfffffff0 + 0x20 = 0x100000010 takes the 16-byte form. So
	// does a count of 0x10000, even at block 1.
	struct {
		bool write;
		uint64_t lba;
		uint32_t count;
		uint8_t cdb[16];
	} cases[] = {
		{ false, 0, 8, { 0x28, 0, 0, 0, 0, 0, 0, 0, 8 } },
		{ true, 0x12345678, 0xffff, { 0x2a, 0, 0x12, 0x34, 0x56, 0x78, 0, 0xff, 0xff } },
		{ false, 0xfffffff0, 0x20, { 0x88, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xf0, 0, 0, 0, 0x20 } },
		{ false, 0xffffffdf, 0x20, { 0x28, 0, 0xff, 0xff, 0xff, 0xdf, 0, 0, 0x20 } },
		{ true, 1, 0x10000, { 0x8a, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0 } },
	};
	for (auto& c : cases) {
		request r;
		interface_init(&r.intf, &request_desc, nullptr);
		int rc = c.write ? blockdev_write_blocks(&u.intf, &r.intf, c.lba, c.count, buffer, sizeof(buffer))
				 : blockdev_read_blocks(&u.intf, &r.intf, c.lba, c.count, buffer, sizeof(buffer));
		ASSERT_EQ(rc, 0);
		const scsi_command& command = last().command;
		// All 16 bytes are compared, so the unused tail of a 10-byte command must be zero.
		EXPECT_EQ(memcmp(command.cdb, c.cdb, 16), 0) << std::hex << c.lba;
		EXPECT_EQ(command.lun.bytes[3], 2);
		EXPECT_EQ(c.write ? command.data_out : command.data_in, buffer);
		EXPECT_EQ(c.write ? command.data_out_len : command.data_in_len, sizeof(buffer));
		EXPECT_EQ(c.write ? command.data_in : command.data_out, nullptr);
		answer(0);
		EXPECT_TRUE(r.closed);
		EXPECT_EQ(r.rc, 0);
	}
}

TEST_F(scsi_device_test, failed_transfers_report_their_error) {
	make_ready();
	uint8_t buffer[512];
	struct {
		uint8_t status;
		int64_t overrun;
		uint8_t key;
		bool respond;
		int rc;
	} cases[] = {
		{ 2, 0, 0x13, true, scsi_error(POSIX_EIO, 3) }, // key's low four bits
		{ 0, -512, 0, true, scsi_error(POSIX_EIO, 0x10) }, // nothing was read
		{ 0, 0, 0, false, scsi_error(POSIX_EIO, 0x11) },
	};
	// The cases share one device, so a failed request must leave it able to take the next.
	for (auto& c : cases) {
		request r;
		interface_init(&r.intf, &request_desc, nullptr);
		ASSERT_EQ(blockdev_read_blocks(&u.intf, &r.intf, 0, 1, buffer, sizeof(buffer)), 0);
		if (c.respond) {
			answer(c.status, c.overrun, c.key);
		} else {
			last().closed = true;
			// Closes with code 0 but no response, which must not pass for success.
			interface_shutdown(&last().intf, 0);
		}
		EXPECT_TRUE(r.closed);
		EXPECT_EQ(r.rc, c.rc);
	}
	// A transport that refuses the command: the caller hears it both ways.
	t.submit_rc = make_error(POSIX_ENOTCONN, FILENO_scsi);
	request r;
	interface_init(&r.intf, &request_desc, nullptr);
	EXPECT_EQ(blockdev_read_blocks(&u.intf, &r.intf, 0, 1, buffer, sizeof(buffer)), t.submit_rc);
	EXPECT_TRUE(r.closed);
	EXPECT_EQ(r.rc, t.submit_rc);
}

TEST_F(scsi_device_test, read_capacity_answers) {
	make_ready();
	// A reply gives the last block's address, so the count is one more: 0x7ff means 2048 blocks.
	// Overruns are negative when less came than was asked for: 12 bytes of 32 is -20. Among the
	// bad answers, uniq 1 is a reply too short to use, 2 a last address whose increment wraps to
	// 0, and 3 a refused block size (0, 513, 8192 or 256).
	struct reply {
		std::vector<uint8_t> rc10;
		int64_t overrun10;
		std::vector<uint8_t> rc16; // empty: no second command expected
		int64_t overrun16;
		int rc;
		uint64_t blocks;
		size_t blksize;
	} cases[] = {
		{ { 0, 0, 0x07, 0xff, 0, 0, 2, 0 }, 0, {}, 0, 0, 2048, 512 },
		// 2 TiB of 512-byte blocks needs the 16-byte form.
		{ { 0xff, 0xff, 0xff, 0xff, 0, 0, 2, 0 }, 0,
		  { 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0, 0, 2, 0 }, -20, 0, 0x100000000ULL, 512 },
		{ { 0xff, 0xff, 0xff, 0xff, 0, 0, 2, 0 }, 0,
		  { 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0x10, 0 }, -20, 0, 0x300000001ULL, 4096 },
		// Bad answers.
		{ { 0, 0, 0, 0, 0, 0, 0, 0 }, 0, {}, 0, scsi_error(POSIX_EPROTO, 3), 0, 0 },
		{ { 0, 0, 0, 0, 0, 0, 2, 1 }, 0, {}, 0, scsi_error(POSIX_EPROTO, 3), 0, 0 },
		{ { 0, 0, 0, 0, 0, 0, 0x20, 0 }, 0, {}, 0, scsi_error(POSIX_EPROTO, 3), 0, 0 },
		{ { 0, 0, 0, 0, 0, 0, 1, 0 }, 0, {}, 0, scsi_error(POSIX_EPROTO, 3), 0, 0 },
		{ { 0, 0, 0, 1 }, -4, {}, 0, scsi_error(POSIX_EPROTO, 1), 0, 0 },
		{ { 0xff, 0xff, 0xff, 0xff, 0, 0, 2, 0 }, 0, { 0, 0, 0, 0, 0, 0, 0, 1, 0, 0 }, -22,
		  scsi_error(POSIX_EPROTO, 1), 0, 0 },
		{ { 0xff, 0xff, 0xff, 0xff, 0, 0, 2, 0 }, 0,
		  { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 2, 0 }, -20, scsi_error(POSIX_EPROTO, 2), 0,
		  0 },
	};
	for (auto& c : cases) {
		request r;
		interface_init(&r.intf, &request_desc, nullptr);
		ASSERT_EQ(blockdev_query_capacity(&u.intf, &r.intf), 0);
		EXPECT_EQ(last().command.cdb[0], 0x25);
		EXPECT_EQ(last().command.data_in_len, 8u);
		answer(0, c.overrun10, 0, c.rc10.data(), c.rc10.size());
		if (!c.rc16.empty()) {
			// An address of 0xffffffff in the first reply settles nothing, so the request must
			// stay open while the longer command runs.
			ASSERT_FALSE(r.closed);
			const uint8_t cdb16[16] = { 0x9e, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32 };
			EXPECT_EQ(memcmp(last().command.cdb, cdb16, 16), 0);
			EXPECT_EQ(last().command.data_in_len, 32u);
			answer(0, c.overrun16, 0, c.rc16.data(), c.rc16.size());
		}
		ASSERT_TRUE(r.closed);
		EXPECT_EQ(r.rc, c.rc);
		// The capacity is reported on success alone; a bad answer shows up just as the close code.
		EXPECT_EQ(r.got_capacity, c.rc == 0);
		if (c.rc == 0) {
			EXPECT_EQ(r.capacity.blocks, c.blocks);
			EXPECT_EQ(r.capacity.blksize, c.blksize);
			EXPECT_EQ(r.capacity.max_count, 0xffffffffu);
		}
	}
}

TEST_F(scsi_device_test, closing_the_device_ends_commands_in_flight) {
	make_ready();
	uint8_t buffer[512];
	request r;
	interface_init(&r.intf, &request_desc, nullptr);
	ASSERT_EQ(blockdev_read_blocks(&u.intf, &r.intf, 0, 1, buffer, sizeof(buffer)), 0);
	int rc = make_error(POSIX_ECONNRESET, FILENO_scsi);
	// No settle() follows, so the request and the user must both be closed, with the same code,
	// before this call returns.
	interface_shutdown(&t.intf, rc); // the transport goes away
	EXPECT_TRUE(r.closed);
	EXPECT_EQ(r.rc, rc);
	EXPECT_TRUE(u.closed);
	EXPECT_EQ(u.rc, rc);
}

} // namespace
