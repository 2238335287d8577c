// The Hyper-V synthetic network adapter on the fake VMBus host with its
// netvsc service: the driver table entry, registration (addresses, link),
// the open's requests, frames both ways over ring laps and reopens, the
// 33rd frame deferred, frames outstanding at close, link indications,
// refused and silent requests on the virtual clock, a resume that
// reopens, and the hostile write-back table.
#include <gtest/gtest.h>

#include <cstring>

#include "core/errno.h"
#include "core/iobuf.h"
#include "drivers/net/hyperv/netvsc.h"
#include "harness/hw_fixture.h"
#include "drivers/net/hyperv/netvsc_model.h"

namespace {

using hw_test::bytes;
using hw_test::hv_bytes;
using hw_test::hyperv_model;
using hw_test::netvsc_model;

// Carries the driver's file number as well as the POSIX code, so an expectation matches one source
// of failure and not merely its kind. The uniq value separates errors in one file that share a
// code: a refused NVSP init is EPROTO with 0, a refused receive buffer EPROTO with 1.
constexpr int netvsc_err(uint32_t posix, uint32_t uniq = 0) {
	return nimb::make_error(posix, nimb::FILENO_netvsc, uniq);
}
constexpr int rndis_err(uint32_t posix, uint32_t uniq = 0) {
	return nimb::make_error(posix, nimb::FILENO_rndis, uniq);
}
constexpr int vmbus_err(uint32_t posix, uint32_t uniq = 0) {
	return nimb::make_error(posix, nimb::FILENO_vmbus, uniq);
}

const uint8_t MAC[6] = { 0x00, 0x15, 0x5d, 0x2a, 0x0b, 0x01 };

bytes frame_of(size_t length, uint8_t seed) { return hw_test::frame_to(MAC, length, seed); }

// The channel type as the documentation writes it, in the offer's byte
// order (first three fields little-endian).
std::vector<uint8_t> guid_bytes(const char* text) {
	// Each pass reads two hex digits, with the inner p++ and the loop's own stepping over them,
	// while a dash takes a single step. The swaps then reverse the first three fields, so
	// F8615163-DF3E-46C5 becomes 63 51 61 F8, 3E DF, C5 46. The remaining eight bytes keep their
	// written order. The text must give at least eight bytes, or the swaps index past the end.
	std::vector<uint8_t> b;
	for (const char* p = text; *p; p++) {
		if (*p == '-')
			continue;
		unsigned int v;
		std::sscanf(p, "%2x", &v);
		b.push_back(static_cast<uint8_t>(v));
		p++;
	}
	std::swap(b[0], b[3]);
	std::swap(b[1], b[2]);
	std::swap(b[4], b[5]);
	std::swap(b[6], b[7]);
	return b;
}

class netvsc_bench : public hw_test::hw_fixture {
protected:
	// The root device is built by hand, so its list heads must be set up before a probe can add
	// children to it. The NIC model is constructed on the host model, so the host has to exist
	// first.
	void SetUp() override {
		hw_fixture::SetUp();
		nimb::vmbus_gpadl_counter_reset();
		std::strcpy(root.dev.name, "Hyper-V");
		nimb::list_init(&root.dev.children);
		nimb::list_init(&root.dev.siblings);
		host = std::make_unique<hyperv_model>();
		nic = std::make_unique<netvsc_model>(*host);
	}
	// The order matters: the interface is closed and the root removed before the GPADL check,
	// since an open channel still holds its buffers on the host. The NIC model goes before the
	// host it was built on. The guards let this run after a failed probe too, as the table of
	// refused requests does between rows.
	void TearDown() override {
		if (netdev && nimb::netdev_is_open(netdev))
			nimb::net_device_close(netdev);
		if (root.priv)
			nimb::hyperv_root_remove(&root);
		EXPECT_EQ(host->faults, 0u) << "the host reached memory it does not hold";
		EXPECT_TRUE(host->gpadls.empty()) << "a GPADL left behind";
		nic.reset();
		host.reset();
		nimb::vmbus_gpadl_counter_reset();
		hw_fixture::TearDown();
	}
	// Takes the first child on the root's list and follows its private data to the network device.
	// When the probe fails or adds no child, priv and netdev keep their former values.
	int probe() {
		int rc = nimb::hyperv_root_probe(&root);
		if (rc == 0 && !nimb::list_empty(&root.dev.children)) {
			auto* child = container_of(root.dev.children.next, nimb::vmbus_child, dev.siblings);
			priv = static_cast<nimb::hvnet_private*>(child->priv);
			netdev = priv ? priv->rndis->netdev : nullptr;
		}
		return rc;
	}
	int open() { return nimb::net_device_open(netdev); }
	// A frame with the headroom the network stack leaves in front.
	int send(const bytes& frame) {
		nimb::io_buffer* iobuf = nimb::io_buffer_alloc(64 + frame.size());
		nimb::io_buffer_reserve(iobuf, 64);
		std::memcpy(nimb::io_buffer_put(iobuf, frame.size()), frame.data(), frame.size());
		return nimb::net_device_transmit(netdev, iobuf);
	}
	void poll() { nimb::net_device_poll(netdev); }
	// Sent lengths cover 60 to 1514 bytes: i = 14 gives 60 + 1358 = 1418, and i = 15 wraps to 60
	// again. Each fifth received frame is full size, the others run from 60 to 1459. Payload seeds
	// change with i, so a stale buffer from an earlier round would not compare equal. An ASSERT
	// here leaves only this helper, and the calling test carries on.
	void exchange(unsigned int count, uint8_t seed) {
		for (unsigned int i = 0; i < count; i++) {
			bytes out = frame_of(60 + (i * 97) % 1455, static_cast<uint8_t>(seed + i));
			ASSERT_EQ(send(out), 0);
			ASSERT_FALSE(nic->sent.empty());
			ASSERT_EQ(nic->sent.back(), out);
			poll();	// the transmit's completion
			bytes in = frame_of(i % 5 == 0 ? 1514 : 60 + (i * 31) % 1400, static_cast<uint8_t>(seed + i + 1));
			ASSERT_TRUE(nic->receive(in));
			poll();
			auto got = hw_test::take_received(netdev);
			ASSERT_EQ(got.size(), 1u) << i;
			ASSERT_EQ(got[0], in);
		}
		EXPECT_TRUE(nimb::list_empty(&netdev->tx_queue));
	}
	uint32_t rx_errors(int rc) { return hw_test::error_count(netdev->rx_stats, rc); }

	nimb::root_device root{};
	std::unique_ptr<hyperv_model> host;
	std::unique_ptr<netvsc_model> nic;
	nimb::hvnet_private* priv = nullptr;
	nimb::net_device* netdev = nullptr;
};

TEST_F(netvsc_bench, driver_table_entry) {
	using namespace nimb;
	const vmbus_child_driver* found = nullptr;
	for_each_table_entry(driver, vmbus_drivers) {
		// Matching on the probe function rather than the name leaves the name and type as
		// independent checks below.
		if (driver->probe == nimb::hvnet_probe)
			found = driver;
	}
	ASSERT_NE(found, nullptr);
	EXPECT_STREQ(found->name, "netvsc");
	auto documented = guid_bytes("F8615163-DF3E-46C5-913F-F2D2F965ED0E");
	EXPECT_EQ(std::vector<uint8_t>(found->type, found->type + 16), documented);
	EXPECT_EQ(found->reset, nimb::hvnet_reset);
	EXPECT_EQ(found->remove, nimb::hvnet_remove);
}

TEST_F(netvsc_bench, registration_learns_address_and_link_then_closes) {
	ASSERT_EQ(probe(), 0);
	ASSERT_NE(netdev, nullptr);
	EXPECT_EQ(std::memcmp(netdev->hw_addr, MAC, 6), 0);
	EXPECT_EQ(std::memcmp(netdev->ll_addr, MAC, 6), 0);
	EXPECT_TRUE(nimb::netdev_link_ok(netdev));
	EXPECT_EQ(netdev->dev, &priv->vmdev->dev);
	// NVSP init, NDIS version, receive buffer; revoked at the close.
	EXPECT_EQ(nic->nvsp_log, (std::vector<uint32_t>{ 1, 100, 101, 103 }));
	// In RNDIS numbering this is an initialise, three queries and a halt. No set message (5)
	// appears, so registration reads the device's state without setting a receive filter.
	EXPECT_EQ(nic->rndis_log, (std::vector<uint32_t>{ 2, 4, 4, 4, 3 }));
	// The channel is closed again and the host holds nothing.
	EXPECT_FALSE(host->channels[netvsc_model::CHANNEL].open);
	EXPECT_TRUE(host->gpadls.empty());
	EXPECT_EQ(priv->rx.data, nullptr);
}

TEST_F(netvsc_bench, frames_both_ways_across_reopens) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(open(), 0);
	EXPECT_EQ(nic->filter, 0x2fu);
	ASSERT_TRUE(host->channels[netvsc_model::CHANNEL].open);
	// Enough traffic to carry the ring positions well away from their start before the close, so
	// the second open has to begin again from fresh rings.
	exchange(300, 1);
	nimb::net_device_close(netdev);
	EXPECT_EQ(nic->filter, 0u);
	EXPECT_TRUE(host->gpadls.empty());
	ASSERT_EQ(open(), 0);
	exchange(50, 9);
	EXPECT_EQ(host->faults, 0u);
}

// With completions held, 32 frames use up the transmit ids and the next one must wait on the
// deferred list. It is 132 bytes long, and it has to be found there at exactly that length:
// headers left in front would be prepended a second time on the retry.
TEST_F(netvsc_bench, the_33rd_frame_is_deferred_with_its_headers_stripped) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(open(), 0);
	nic->hold_tx = true;
	std::vector<bytes> frames;
	for (unsigned int i = 0; i < 33; i++) {
		frames.push_back(frame_of(100 + i, static_cast<uint8_t>(i)));
		ASSERT_EQ(send(frames.back()), 0) << i;
	}
	EXPECT_EQ(nic->sent.size(), 32u);
	ASSERT_FALSE(nimb::list_empty(&netdev->tx_deferred));
	auto* deferred = list_first_entry(&netdev->tx_deferred, nimb::io_buffer, list);
	ASSERT_EQ(nimb::io_buffer_length(deferred), frames[32].size());
	EXPECT_EQ(std::memcmp(deferred->data, frames[32].data(), frames[32].size()), 0);
	// The completions free the ids; the deferred frame follows.
	nic->hold_tx = false;
	nic->complete_held();
	// The first poll takes the 32 completions and sends the deferred frame; the later one takes
	// that frame's own completion. This is why holding is switched off before the held completions
	// are released.
	poll();
	ASSERT_EQ(nic->sent.size(), 33u);
	EXPECT_EQ(nic->sent[32], frames[32]);
	poll();
	EXPECT_TRUE(nimb::list_empty(&netdev->tx_queue));
	EXPECT_TRUE(nimb::list_empty(&netdev->tx_deferred));
}

TEST_F(netvsc_bench, frames_outstanding_at_close_are_cancelled_once) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(open(), 0);
	nic->hold_tx = true;
	for (unsigned int i = 0; i < 5; i++)
		ASSERT_EQ(send(frame_of(200, static_cast<uint8_t>(i))), 0);
	// Nothing has completed, so the close itself must finish all five buffers. The count of
	// exactly five ECANCELED errors catches a frame that is lost as well as one finished twice.
	nimb::net_device_close(netdev);
	EXPECT_EQ(nic->cancelled.size(), 5u);
	EXPECT_EQ(hw_test::error_count(netdev->tx_stats, netvsc_err(nimb::POSIX_ECANCELED)), 5u);
	EXPECT_TRUE(nimb::list_empty(&netdev->tx_queue));
	// A late completion for one of them finds its slot empty.
	ASSERT_EQ(open(), 0);
	EXPECT_TRUE(nic->held.empty());
}

TEST_F(netvsc_bench, link_indications) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(open(), 0);
	ASSERT_TRUE(nimb::netdev_link_ok(netdev));
	nic->set_link(false);
	poll();
	EXPECT_FALSE(nimb::netdev_link_ok(netdev));
	nic->set_link(true);
	poll();
	EXPECT_TRUE(nimb::netdev_link_ok(netdev));
	// A link-speed change is no link change; an unknown status is a
	// receive error.
	hv_bytes speed = { 7, 0, 0, 0, 20, 0, 0, 0, 0x06, 0x00, 0x02, 0x40, 0, 0, 0, 0, 0, 0, 0, 0 };
	nic->deliver_message(speed);
	hv_bytes odd = speed;
	// Only the low byte of the status code changes, 0x40020006 to 0x40020099. The message stays
	// well formed, so the error can come only from the unknown code. Both messages are queued
	// before the single poll, which must handle the two in turn.
	odd[8] = 0x99;
	nic->deliver_message(odd);
	poll();
	EXPECT_TRUE(nimb::netdev_link_ok(netdev));
	EXPECT_EQ(rx_errors(rndis_err(nimb::POSIX_ENOTSUP)), 1u);
	// The link down at open is seen by the media query.
	nimb::net_device_close(netdev);
	// Sets the model's state directly instead of through set_link, so that no indication is sent
	// and only the query made during the open can find the link down.
	nic->link_up = false;
	ASSERT_EQ(open(), 0);
	EXPECT_FALSE(nimb::netdev_link_ok(netdev));
}

TEST_F(netvsc_bench, refused_and_silent_requests) {
	struct row {
		const char* what;
		void (*setup)(netvsc_model&);
		int rc;
		// Least time the probe must take on the virtual clock; the result must also come in under
		// 100 ticks more. A refusal therefore has to fail at once, while a silent request must
		// wait out its 1000 ticks.
		uint64_t min_ticks;
	} rows[] = {
		{ "NVSP init refused", [](netvsc_model& n) { n.init_status = 0; }, netvsc_err(nimb::POSIX_EPROTO), 0 },
		{ "receive buffer refused", [](netvsc_model& n) { n.rx_buffer_status = 0; },
		  netvsc_err(nimb::POSIX_EPROTO, 1), 0 },
		{ "NVSP init unanswered", [](netvsc_model& n) { n.silent_nvsp = { 1 }; }, netvsc_err(nimb::POSIX_ETIMEDOUT),
		  1000 },
		{ "RNDIS init unanswered", [](netvsc_model& n) { n.silent_rndis = { 2 }; },
		  rndis_err(nimb::POSIX_ETIMEDOUT), 1000 },
		{ "RNDIS status failure", [](netvsc_model& n) { n.rndis_status = 0xc0000001; }, rndis_err(nimb::POSIX_EIO),
		  0 },
	};
	for (const row& r : rows) {
		// Every row needs a fresh host and NIC, because the setup alters the model's answers. It
		// runs before the probe, which is when those answers are used.
		TearDown();
		SetUp();
		r.setup(*nic);
		uint64_t before = ticks();
		EXPECT_EQ(probe(), r.rc) << r.what;
		EXPECT_GE(ticks() - before, r.min_ticks) << r.what;
		EXPECT_LT(ticks() - before, r.min_ticks + 100) << r.what;
		// A failed probe must undo whatever it had set up by then, both the memory shared with the
		// host and the child device.
		EXPECT_TRUE(host->gpadls.empty()) << r.what;
		EXPECT_TRUE(nimb::list_empty(&root.dev.children)) << r.what;
		netdev = nullptr;
	}
}

TEST_F(netvsc_bench, resume_reopens_and_obsolete_buffers_refuse_frames) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(open(), 0);
	exchange(3, 1);
	uint32_t old_gpadl = priv->rx.gpadl;
	// The resume's unload makes the host forget the channel and GPADLs.
	nimb::hyperv_sleep_prepare();
	nimb::hyperv_sleep_resume();
	// A larger handle proves the receive buffer was registered again, not carried over from before
	// the sleep.
	EXPECT_GT(priv->rx.gpadl, old_gpadl);
	exchange(3, 20);
	// A reset whose reopen fails leaves the old buffer: frames get EPIPE.
	nimb::hyperv_sleep_prepare();
	// Silenced only after the prepare step, so that the failure falls on the reopen. Clearing it
	// afterwards shows that the refused frame below is due to the driver's state and not to a host
	// that still keeps quiet.
	nic->silent_nvsp = { 1 };
	nimb::hyperv_sleep_resume();
	nic->silent_nvsp.clear();
	EXPECT_EQ(send(frame_of(80, 1)), netvsc_err(nimb::POSIX_EPIPE, 1));
}

// Hostile write-backs: each is dropped and counted, the device goes on.
TEST_F(netvsc_bench, hostile_write_backs) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(open(), 0);
	hv_bytes packet_body(36);
	// Builds a packet message: type 1, total length, then the frame's offset and length. The
	// offset counts from byte 8, where the body starts. The body must be at least 8 bytes, since
	// both fields are written into it.
	auto packet = [](uint32_t off, uint32_t len, size_t body) {
		hv_bytes m(8 + body);
		uint32_t type = 1, total = static_cast<uint32_t>(m.size());
		std::memcpy(m.data(), &type, 4);
		std::memcpy(m.data() + 4, &total, 4);
		std::memcpy(m.data() + 8, &off, 4);
		std::memcpy(m.data() + 12, &len, 4);
		return m;
	};
	// The wrapping rows pick sums that look valid in 32 bits: 0xfffffff0 + 0x20 comes to 0x10, and
	// 36 + 0xfffffff0 comes to 20, inside a 64-byte body. A check that adds before comparing would
	// accept them. The first row instead ends at 65544, 8 bytes past a 64 KiB buffer.
	struct row {
		const char* what;
		// These rows capture the test's own objects, which the plain function pointers of the
		// earlier table could not do.
		std::function<void()> write;
		int rc;
	} rows[] = {
		{ "range past the receive buffer", [&] { nic->deliver_raw_range(65536 - 8, 16); },
		  netvsc_err(nimb::POSIX_ERANGE) },
		{ "range wrapping 32 bits", [&] { nic->deliver_raw_range(0xfffffff0u, 0x20); },
		  netvsc_err(nimb::POSIX_ERANGE) },
		{ "transfer page of another kind", [&] { nic->deliver_raw_range(0, 16, 108); },
		  netvsc_err(nimb::POSIX_EINVAL) },
		{ "message shorter than its header", [&] { nic->deliver_message({ 1, 0, 0, 0 }); },
		  rndis_err(nimb::POSIX_EINVAL, 2) },
		{ "packet body too short", [&] { nic->deliver_message(packet(36, 0, 20)); }, rndis_err(nimb::POSIX_EINVAL) },
		{ "frame offset past the body", [&] { nic->deliver_message(packet(100, 10, 64)); },
		  rndis_err(nimb::POSIX_EINVAL, 1) },
		{ "frame length wrapping", [&] { nic->deliver_message(packet(36, 0xfffffff0u, 64)); },
		  rndis_err(nimb::POSIX_EINVAL, 1) },
		{ "unknown message type", [&] { nic->deliver_message({ 9, 0, 0, 0, 8, 0, 0, 0 }); },
		  rndis_err(nimb::POSIX_EPROTO, 2) },
		{ "status too short", [&] { nic->deliver_message({ 7, 0, 0, 0, 12, 0, 0, 0, 0x0b, 0, 1, 0x40 }); },
		  rndis_err(nimb::POSIX_EINVAL, 4) },
		{ "completion for no transaction",
		  [&] { host->channels[netvsc_model::CHANNEL].put(11, 0, 0x18ae0000 + 0x40, {}, hv_bytes(32)); },
		  netvsc_err(nimb::POSIX_EPIPE) },
		{ "completion for a free transmit id",
		  [&] { host->channels[netvsc_model::CHANNEL].put(11, 0, 0x18ae0000 + 5, {}, hv_bytes(32)); },
		  netvsc_err(nimb::POSIX_EPIPE) },
		{ "unknown page set",
		  [&] {
			  // The expected error carries the vmbus file number, so an unknown page set must be
			  // turned away by the bus code and not by the network driver.
			  host->channels[netvsc_model::CHANNEL].put(
				  7, 1, 0x7777, { 0x01, 0x02, 0, 0, 1, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0 }, hv_bytes(32));
		  },
		  vmbus_err(nimb::POSIX_ENOENT) },
	};
	for (const row& r : rows) {
		// Rows share error codes, such as ERANGE and EPIPE, and the device stays open throughout,
		// so each row compares with the count just before it instead of with a fixed total.
		uint32_t before = rx_errors(r.rc);
		r.write();
		poll();
		EXPECT_EQ(rx_errors(r.rc), before + 1) << r.what;
		EXPECT_TRUE(hw_test::take_received(netdev).empty()) << r.what;
	}
	// Frames go on as before, and each sent frame was completed once.
	exchange(40, 3);
}

} // namespace
