// The download protocol against the fake firmware: positions of relative
// and absolute deliveries, a failing data callback, Abort before and after
// the end, a refused open, and the task priority and claim after each call.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/core_fixture.h"
#include "core/heap.h"
#include "core/open.h"
#include "core/process.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "fake_firmware.h"
#include "platform/uefi/efi_download.h"
#include "platform/uefi/efi_snp.h"

using namespace nimb;

namespace {

// One step of the test server: a delivery (flags, offset, text) or the end.
struct step {
	bool end;
	uint32_t flags;
	uint64_t offset;
	const char* text;
	int rc;
};

struct server {
	object_interface xfer;
	process proc;
	const std::vector<step>* steps;
	size_t next;
	int closed_rc;
	bool closed;
};

std::vector<step> script;
server* live_server;
int last_deliver_rc;

void server_finish(server* s, int rc) {
	process_unschedule(&s->proc);
	interface_shutdown(&s->xfer, rc);
	s->closed = true;
	s->closed_rc = rc;
}

void server_step(server* s) {
	if (s->closed || s->next >= s->steps->size())
		return;
	const step& st = (*s->steps)[s->next++];
	if (st.end) {
		server_finish(s, st.rc);
		return;
	}
	transfer_metadata meta = {};
	meta.flags = st.flags;
	meta.offset = st.offset;
	last_deliver_rc = transfer_deliver_bytes_meta(&s->xfer, st.text, std::strlen(st.text), &meta);
	// A real protocol gives up when its receiver refuses data.
	if (last_deliver_rc != 0)
		server_finish(s, last_deliver_rc);
}

void server_close(server* s, int rc) { server_finish(s, rc); }

constexpr process_descriptor server_proc_desc = PROC_DESC(server, proc, server_step);
constexpr interface_operation server_ops[] = {
	INTF_OP(interface_close, server, server_close),
};
constexpr interface_descriptor server_desc = INTF_DESC(server, xfer, server_ops);

int server_open(object_interface* intf, uri*) {
	auto* s = static_cast<server*>(nimb::malloc_zeroed(sizeof(server)));
	if (!s)
		return make_error(POSIX_ENOMEM, 0);
	s->steps = &script;
	interface_init(&s->xfer, &server_desc, nullptr);
	process_init(&s->proc, &server_proc_desc, nullptr);
	interface_plug_both(&s->xfer, intf);
	live_server = s;
	return 0;
}

TABLE_ENTRY(uri_openers, 95) uri_opener download_test_opener = { "dltest", server_open };

struct received {
	std::vector<uint64_t> positions;
	std::string data;
	efi_status answer = EFI_SUCCESS;
	int finishes = 0;
	efi_status status = 0;
};

efi_status EFIAPI on_data(void* context, void* data, uint64_t length, uint64_t position) {
	auto* r = static_cast<received*>(context);
	r->positions.push_back(position);
	r->data.append(static_cast<const char*>(data), length);
	return r->answer;
}

void EFIAPI on_finish(void* context, efi_status status) {
	auto* r = static_cast<received*>(context);
	r->finishes++;
	r->status = status;
}

class efi_download : public core_test::core_fixture {
protected:
	void SetUp() override {
		core_fixture::SetUp();
		fake::reset_platform_state();
		fw.install();
		live_server = nullptr;
	}
	void TearDown() override {
		// The records of ended downloads go in a step of their own.
		for (int i = 0; i < 8; i++)
			scheduler_step();
		if (live_server)
			nimb::free(live_server);
		EXPECT_EQ(efi_snp_claimed(), 0);
		EXPECT_EQ(fw.tpl, TPL_APPLICATION);
		EXPECT_TRUE(fw.tpl_violations.empty()) << ::testing::PrintToString(fw.tpl_violations);
		fake::reset_platform_state();
		core_fixture::TearDown();
	}

	void* start(received* r, const char* uri = "dltest:x") {
		void* file = nullptr;
		EXPECT_EQ(proto->start(proto, uri, on_data, on_finish, r, &file), EFI_SUCCESS);
		// The image gets control back at its own level, the claim held.
		EXPECT_EQ(fw.tpl, TPL_APPLICATION);
		EXPECT_EQ(efi_snp_claimed(), 1);
		return file;
	}
	void poll_until_finished(received* r) {
		for (int i = 0; i < 100 && !r->finishes; i++) {
			EXPECT_EQ(proto->poll(proto), EFI_SUCCESS);
			EXPECT_EQ(fw.tpl, TPL_APPLICATION);
		}
	}

	fake::firmware fw;
	efi_download_protocol* proto = &efi_download_instance;
};

TEST_F(efi_download, positions_follow_relative_and_absolute_offsets) {
	struct delivery {
		uint32_t flags;
		uint64_t offset;
		const char* text;
		uint64_t position;
	};
	const delivery table[] = {
		{ 0, 0, "abc", 0 },			 // from the start
		{ 0, 0, "de", 3 },			 // straight on
		{ 0, 5, "fg", 10 },			 // a gap of five
		{ TRANSFER_FLAG_ABSOLUTE, 20, "xy", 20 }, // absolute: its own offset
		{ TRANSFER_FLAG_ABSOLUTE, 0, "AB", 0 },	 // back to the start
		{ 0, 0, "CD", 2 },			 // relative to the absolute one
	};
	script.clear();
	for (const delivery& d : table)
		script.push_back({ false, d.flags, d.offset, d.text, 0 });
	script.push_back({ true, 0, 0, nullptr, 0 });

	received r;
	start(&r);
	poll_until_finished(&r);
	ASSERT_EQ(r.positions.size(), std::size(table));
	for (size_t i = 0; i < std::size(table); i++)
		EXPECT_EQ(r.positions[i], table[i].position) << "delivery " << i;
	EXPECT_EQ(r.data, "abcdefgxyABCD");
	EXPECT_EQ(r.finishes, 1);
	EXPECT_EQ(r.status, EFI_SUCCESS);
	EXPECT_EQ(efi_snp_claimed(), 0);
	EXPECT_EQ(efi_download_count(), 0u);
}

TEST_F(efi_download, refused_data_ends_the_download_with_the_callbacks_status) {
	script = { { false, 0, 0, "one", 0 }, { false, 0, 0, "two", 0 }, { true, 0, 0, nullptr, 0 } };
	received r;
	r.answer = EFI_VOLUME_FULL;
	start(&r);
	poll_until_finished(&r);
	EXPECT_EQ(r.positions, std::vector<uint64_t>{ 0 });
	ASSERT_EQ(r.finishes, 1);
	EXPECT_EQ(r.status, EFI_VOLUME_FULL);
	EXPECT_EQ(last_deliver_rc, efi_error_number(EFI_VOLUME_FULL, FILENO_efi_download));
	ASSERT_NE(live_server, nullptr);
	EXPECT_EQ(efi_status_of(live_server->closed_rc), EFI_VOLUME_FULL);
}

TEST_F(efi_download, abort_ends_once_and_a_stale_handle_is_refused) {
	// Abort while running: the finish callback gets the caller's status,
	// the server its close, and the claim goes.
	script = { { false, 0, 0, "part", 0 }, { false, 0, 0, "more", 0 }, { true, 0, 0, nullptr, 0 } };
	received r;
	void* file = start(&r);
	EXPECT_EQ(proto->poll(proto), EFI_SUCCESS);
	EXPECT_EQ(proto->abort(proto, file, EFI_ABORTED), EFI_SUCCESS);
	EXPECT_EQ(fw.tpl, TPL_APPLICATION);
	EXPECT_EQ(r.finishes, 1);
	EXPECT_EQ(r.status, EFI_ABORTED);
	ASSERT_NE(live_server, nullptr);
	EXPECT_TRUE(live_server->closed);
	EXPECT_EQ(efi_status_of(live_server->closed_rc), EFI_ABORTED);
	EXPECT_EQ(efi_snp_claimed(), 0);
	// A second Abort, before and after the record has been freed.
	EXPECT_EQ(proto->abort(proto, file, EFI_ABORTED), EFI_INVALID_PARAMETER);
	for (int i = 0; i < 4; i++)
		scheduler_step();
	EXPECT_EQ(proto->abort(proto, file, EFI_ABORTED), EFI_INVALID_PARAMETER);
	EXPECT_EQ(r.finishes, 1);
	nimb::free(live_server);
	live_server = nullptr;

	// Abort after a download that finished by itself.
	script = { { false, 0, 0, "all", 0 }, { true, 0, 0, nullptr, 0 } };
	received done;
	file = start(&done);
	poll_until_finished(&done);
	ASSERT_EQ(done.finishes, 1);
	EXPECT_EQ(proto->abort(proto, file, EFI_ABORTED), EFI_INVALID_PARAMETER);
	EXPECT_EQ(done.finishes, 1);
	EXPECT_EQ(done.status, EFI_SUCCESS);
	nimb::free(live_server);
	live_server = nullptr;

	// An Abort that says success still ends the transfer as cut short.
	script = { { false, 0, 0, "x", 0 }, { true, 0, 0, nullptr, 0 } };
	received cut;
	file = start(&cut);
	EXPECT_EQ(proto->abort(proto, file, EFI_SUCCESS), EFI_SUCCESS);
	EXPECT_EQ(cut.status, EFI_SUCCESS);
	ASSERT_NE(live_server, nullptr);
	EXPECT_EQ(live_server->closed_rc, efi_error_number(EFI_SUCCESS, FILENO_efi_download))
		<< "the caller's status as an error number, which is never 0";
}

TEST_F(efi_download, a_refused_open_returns_its_status_without_a_finish) {
	received r;
	void* file = &r;
	efi_status status = proto->start(proto, "nosuchscheme:x", on_data, on_finish, &r, &file);
	EXPECT_TRUE(efi_failed(status));
	EXPECT_EQ(file, &r) << "no handle given out";
	EXPECT_EQ(r.finishes, 0);
	EXPECT_EQ(efi_snp_claimed(), 0);
	EXPECT_EQ(fw.tpl, TPL_APPLICATION);
	EXPECT_EQ(proto->start(proto, nullptr, on_data, on_finish, &r, &file), EFI_INVALID_PARAMETER);
}

TEST_F(efi_download, forgetting_ends_running_downloads_without_calling_the_image) {
	script = { { false, 0, 0, "a", 0 }, { false, 0, 0, "b", 0 }, { true, 0, 0, nullptr, 0 } };
	received r;
	void* file = start(&r);
	efi_download_forget_all(make_error(POSIX_ECANCELED, 0));
	EXPECT_EQ(r.finishes, 0);
	EXPECT_EQ(efi_download_count(), 0u);
	EXPECT_EQ(efi_snp_claimed(), 0);
	ASSERT_NE(live_server, nullptr);
	EXPECT_TRUE(live_server->closed);
	EXPECT_EQ(proto->abort(proto, file, EFI_ABORTED), EFI_INVALID_PARAMETER);
}

} // namespace
