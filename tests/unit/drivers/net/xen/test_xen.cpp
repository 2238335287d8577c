// The Xen platform device and netfront against the fake hypervisor, its
// XenStore and its network backend: the id table, finding the hypervisor,
// the grant table (versions, exhaustion), the memory window's rollback,
// XenStore errors, the backend handshake on the virtual clock, frames
// split at page boundaries both ways, the transmit id limit, hostile
// responses, and ring pages kept while the backend holds them.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>

#include "core/errno.h"
#include "core/iobuf.h"
#include "core/timer.h"
#include "drivers/net/xen/netfront.h"
#include "drivers/net/xen/xen.h"
#include "harness/hw_fixture.h"
#include "drivers/net/xen/xen_model.h"
#include "net/netdevice.h"
#include "platform/host/host_hypervisor.h"

namespace {

// Transmit request flag bit 2 (more data); the grant references a device
// takes (one per ring page, 16 transmit and 32 receive buffers); a page.
constexpr uint16_t MORE_DATA = 1u << 2;
constexpr uint32_t GRANT_REFS = 50;
constexpr uintptr_t PAGE = 4096;

using hw_test::bytes;
using hw_test::xen_model;

const uint8_t MAC[6] = { 0x00, 0x16, 0x3e, 0x5a, 0x01, 0x02 };

bytes frame_of(size_t length, uint8_t seed) { return hw_test::frame_to(MAC, length, seed); }

constexpr int xen_err(uint32_t posix, uint32_t uniq = 0) { return nimb::make_error(posix, nimb::FILENO_xen, uniq); }
constexpr int store_err(uint32_t posix, uint32_t uniq = 0) {
	return nimb::make_error(posix, nimb::FILENO_xenstore, uniq);
}
constexpr int vif_err(uint32_t posix, uint32_t uniq = 0) {
	return nimb::make_error(posix, nimb::FILENO_netfront, uniq);
}

class xen_bench : public hw_test::nic_bench<xen_model> {
protected:
	void SetUp() override {
		nic_bench::SetUp();
		nimb::host_hypervisor_reset();
	}
	void TearDown() override {
		remove();
		if (model) {
			EXPECT_EQ(model->faults, 0u) << "a hypercall or XenStore request out of line";
			EXPECT_EQ(model->mapped_pages(), 0u) << "physmap pages left mapped";
			EXPECT_EQ(model->open_ports(), 0u) << "event channels left open";
		}
		release_model("the backend");
		EXPECT_EQ(nimb::host_hypervisor_faults(), 0u);
		nimb::host_hypervisor_reset();
		nic_bench::TearDown();
	}

	template <typename Setup> int probe(Setup setup, uint16_t device = 0x0001, uint32_t base = 0x40000000) {
		model = std::make_unique<xen_model>(device, base);
		setup(*model);
		pci = nimb::pci_device{};
		pci.busdevfn = xen_model::BUSDEVFN;
		EXPECT_EQ(nimb::pci_device_load(&pci), 0);
		EXPECT_EQ(nimb::pci_driver_match(&pci), 0);
		int rc = nimb::xen_platform_probe(&pci);
		if (rc == 0) {
			hv = static_cast<nimb::xen_hv*>(nimb::pci_get_drvdata(&pci));
			probed = true;
			if (!nimb::list_empty(&pci.dev.children)) {
				xendev = container_of(pci.dev.children.next, nimb::xen_frontend, dev.siblings);
				netdev = static_cast<nimb::net_device*>(xendev->priv);
			}
		}
		return rc;
	}
	int probe() {
		return probe([](xen_model&) {});
	}
	void remove() {
		if (!probed)
			return;
		if (netdev && nimb::netdev_is_open(netdev))
			nimb::net_device_close(netdev);
		nimb::xen_platform_remove(&pci);
		probed = false;
		netdev = nullptr;
	}
	nimb::vif_private* vif() { return static_cast<nimb::vif_private*>(netdev->priv); }
	void poll() { nimb::net_device_poll(netdev); }

	// A frame `offset` bytes into a page of its own.
	int send_at(size_t offset, const bytes& frame) {
		nimb::io_buffer* iobuf = nimb::io_buffer_alloc(2 * PAGE);
		EXPECT_EQ(reinterpret_cast<uintptr_t>(iobuf->data) % PAGE, 0u);
		nimb::io_buffer_reserve(iobuf, offset);
		std::memcpy(nimb::io_buffer_put(iobuf, frame.size()), frame.data(), frame.size());
		return nimb::net_device_transmit(netdev, iobuf);
	}

	bool probed = false;
	nimb::xen_hv* hv = nullptr;
	nimb::xen_frontend* xendev = nullptr;
};

TEST_F(xen_bench, pci_ids_match_the_documented_table) {
	hw_test::expect_pci_ids(nimb::xen_platform_probe, {
		{ 0x5853, 0x0001, "hvm", 0 },
		{ 0x5853, 0x0002, "hvm2", 0 },
	});
}

// The hypervisor is found at the first leaf with its signature, also
// behind another hypervisor's leaves; the vif instance becomes a device
// in init-wait with its address, the block device type is skipped.
TEST_F(xen_bench, probe_finds_the_hypervisor_and_the_vif) {
	for (uint32_t base : { 0x40000000u, 0x40000100u }) {
		SCOPED_TRACE(base);
		ASSERT_EQ(probe([](xen_model&) {}, base == 0x40000000u ? 0x0001 : 0x0002, base), 0);
		EXPECT_EQ(hv->cpuid_base, base);
		ASSERT_NE(netdev, nullptr);
		EXPECT_EQ(pci.dev.children.next->next, &pci.dev.children) << "only the vif has a driver";
		EXPECT_STREQ(xendev->dev.name, "vif/0");
		EXPECT_EQ(xendev->dev.desc.bus_type, nimb::BUS_TYPE_XEN);
		EXPECT_STREQ(xendev->backend, "backend/vif/0/0");
		EXPECT_EQ(std::memcmp(netdev->hw_addr, MAC, 6), 0);
		EXPECT_FALSE(nimb::netdev_link_ok(netdev));
		EXPECT_EQ(model->backend_state, 2u);
		EXPECT_EQ(model->store["device/vif/0/state"], "1");
		remove();
		EXPECT_FALSE(model->shared_info_mapped());
		release_model("the backend");
	}
}

// A backend not in init-wait (left connected by an earlier user) is
// closed first and brought back to init-wait; one that never closes
// fails the probe after 5 s, leaving nothing behind.
TEST_F(xen_bench, probe_resets_a_backend_left_connected) {
	struct row {
		bool never_close;
		int rc;
		std::vector<unsigned int> written;
	};
	for (const row& r : { row{ false, 0, { 6, 1 } }, row{ true, xen_err(nimb::POSIX_ETIMEDOUT, 4), { 6 } } }) {
		SCOPED_TRACE(r.never_close);
		ASSERT_EQ(probe([&](xen_model& m) {
			m.backend_state = 4;
			m.store["backend/vif/0/0/state"] = "4";
			m.never_close = r.never_close;
		}),
			r.rc);
		EXPECT_EQ(model->front_states, r.written);
		EXPECT_EQ(model->backend_state, r.rc == 0 ? 2u : 4u);
		remove();
		EXPECT_EQ(model->mapped_pages(), 0u);
		release_model("the backend");
	}
}

TEST_F(xen_bench, no_signature_below_the_search_end_is_no_device) {
	EXPECT_EQ(probe([](xen_model&) {}, 0x0001, 0x40010000), xen_err(nimb::POSIX_ENODEV, 1));
}

// Version 1 (or no get-version at all) gives 8-byte entries, version 2
// 16-byte ones; a later version is refused.
TEST_F(xen_bench, grant_table_version_selects_the_entry_size) {
	struct row {
		uint32_t answered;
		int rc;
		unsigned int shift;
	};
	for (const row& r : { row{ 0, 0, 0 }, row{ 1, 0, 0 }, row{ 2, 0, 1 }, row{ 3, xen_err(nimb::POSIX_ENOTSUP, 1), 0 } }) {
		SCOPED_TRACE(r.answered);
		ASSERT_EQ(probe([&](xen_model& m) { m.grant_version = r.answered; }), r.rc);
		if (r.rc == 0)
			EXPECT_EQ(hv->grant.shift, r.shift);
		remove();
		release_model("the backend");
	}
}

// Four frames of version 1 entries: 2048 entries, eight reserved; the
// vif holds 50.  All the rest can be taken, one more cannot, and what was
// given back can be taken again.
TEST_F(xen_bench, grant_references_run_out_and_come_back) {
	ASSERT_EQ(probe([](xen_model& m) { m.grant_version = 1; }), 0);
	std::vector<uint32_t> refs(2040 - GRANT_REFS);
	ASSERT_EQ(nimb::xen_grant_take(hv, refs.data(), static_cast<unsigned int>(refs.size())), 0);
	std::set<uint32_t> all(refs.begin(), refs.end());
	all.insert(vif()->refs, vif()->refs + GRANT_REFS);
	EXPECT_EQ(all.size(), 2040u) << "a reference handed out twice";
	EXPECT_GE(*all.begin(), 8u);
	EXPECT_LT(*all.rbegin(), 2048u);
	uint32_t one;
	EXPECT_EQ(nimb::xen_grant_take(hv, &one, 1), xen_err(nimb::POSIX_ENOBUFS, 1));
	nimb::xen_grant_release(hv, refs.data(), 10);
	std::vector<uint32_t> again(10);
	ASSERT_EQ(nimb::xen_grant_take(hv, again.data(), 10), 0);
	EXPECT_EQ(std::set<uint32_t>(again.begin(), again.end()), std::set<uint32_t>(refs.begin(), refs.begin() + 10));
	nimb::xen_grant_release(hv, again.data(), 10);
	nimb::xen_grant_release(hv, refs.data() + 10, static_cast<unsigned int>(refs.size() - 10));
	EXPECT_EQ(hv->grant.in_use, GRANT_REFS);
}

// A page the hypervisor refuses undoes the pages before it, newest first,
// and the probe fails leaving nothing mapped; so does a failing
// extraversion call, as the converted Xen error.
TEST_F(xen_bench, probe_failures_undo_what_was_set_up) {
	struct row {
		unsigned int fail_at;
		bool extraversion;
		int rc;
		size_t removed;
		uint32_t grant_frames = 4;
	};
	const int xen_eperm = -static_cast<int>((uint32_t{nimb::POSIX_EPLATFORM} << 24) | nimb::FILENO_xen | 1);
	for (const row& r : { row{ 1, false, xen_err(nimb::POSIX_ENOMEM, 3), 0 }, row{ 4, false, xen_err(nimb::POSIX_ENODEV, 4), 3 },
		     row{ 0, true, xen_eperm, 0 },
		     // More grant frames than the window has room for.
		     row{ 0, false, xen_err(nimb::POSIX_ENODEV, 4), 1, 256 } }) {
		SCOPED_TRACE(r.fail_at);
		ASSERT_EQ(probe([&](xen_model& m) {
			m.fail_physmap_at = r.fail_at;
			m.fail_extraversion = r.extraversion;
			m.grant_frames = r.grant_frames;
		}),
			r.rc);
		EXPECT_EQ(model->mapped_pages(), 0u);
		ASSERT_EQ(model->physmap_removed.size(), r.removed);
		// Grant frames 1 and 0, then the shared-info page: newest first.
		for (size_t i = 1; i < r.removed; i++)
			EXPECT_LT(model->physmap_removed[i], model->physmap_removed[i - 1]);
		release_model("the backend");
	}
}

// XenStore answers as the peer says: a missing key is an error reply, a
// reply to another request a protocol error, a number in hexadecimal is
// no number, a key too long for the ring is never sent.
TEST_F(xen_bench, xenstore_errors) {
	ASSERT_EQ(probe(), 0);
	char* text = nullptr;
	EXPECT_EQ(nimb::xenstore_get_string(hv, &text, "device", "vif", "0", "nothing", nullptr),
		store_err(nimb::POSIX_EIO, 1));
	model->store["device/vif/0/hex"] = "0x10";
	model->store["device/vif/0/empty"] = "";
	uint64_t number = 7;
	EXPECT_EQ(nimb::xenstore_get_number(hv, &number, "device/vif/0", "hex", nullptr), store_err(nimb::POSIX_EINVAL, 2));
	EXPECT_EQ(nimb::xenstore_get_number(hv, &number, "device/vif/0", "empty", nullptr),
		store_err(nimb::POSIX_EINVAL, 2));
	EXPECT_EQ(number, 7u);
	ASSERT_EQ(nimb::xenstore_get_number(hv, &number, "device/vif/0", "backend-id", nullptr), 0);
	EXPECT_EQ(number, 0u);
	std::string long_key(1100, 'k');
	size_t requests = model->store_requests.size();
	EXPECT_EQ(nimb::xenstore_put_number(hv, 1, long_key.c_str(), nullptr), store_err(nimb::POSIX_EMSGSIZE, 1));
	EXPECT_EQ(model->store_requests.size(), requests);
	model->store_wrong_id = true;
	EXPECT_EQ(nimb::xenstore_get_string(hv, &text, "name", nullptr), store_err(nimb::POSIX_EPROTO, 3));
	model->store_wrong_id = false;
	ASSERT_EQ(nimb::xenstore_get_string(hv, &text, "name", nullptr), 0);
	EXPECT_STREQ(text, "guest");
	nimb::free(text);
}

// A store that never answers is given up after 5 s of the virtual clock;
// a reply longer than XenStore's payload limit is refused unread.
TEST_F(xen_bench, xenstore_waits_and_lengths_are_bounded) {
	struct row {
		bool silent;
		uint32_t claimed;
		int rc;
	};
	for (const row& r : { row{ true, 0, store_err(nimb::POSIX_ETIMEDOUT, 2) }, row{ false, 4097, store_err(nimb::POSIX_EPROTO, 2) } }) {
		SCOPED_TRACE(r.claimed);
		ASSERT_EQ(probe(), 0);
		model->store_silent = r.silent;
		model->store_claimed_length = r.claimed;
		uint64_t start = nimb::timer_ticks();
		char* text = nullptr;
		EXPECT_EQ(nimb::xenstore_get_string(hv, &text, "name", nullptr), r.rc);
		if (r.silent)
			EXPECT_GE(nimb::timer_ticks() - start, 5 * nimb::TICKS_PER_SEC);
		remove();
		release_model("the backend");
	}
}

TEST_F(xen_bench, hexadecimal_backend_id_fails_the_probe) {
	EXPECT_EQ(probe([](xen_model& m) { m.store["device/vif/0/backend-id"] = "0x0"; }),
		store_err(nimb::POSIX_EINVAL, 2));
	EXPECT_EQ(model->mapped_pages(), 0u);
}

// 8-byte entries hold a 32-bit frame: a page at or above 2^44 cannot be
// granted, and the open fails leaving no key, port or page behind.
TEST_F(xen_bench, version_1_entries_cannot_reach_high_pages) {
	ASSERT_EQ(probe([](xen_model& m) { m.grant_version = 1; }), 0);
	nimb::io_buffer* probe_page = nimb::io_buffer_alloc(4096);
	bool high = reinterpret_cast<uintptr_t>(probe_page->data) >= (uint64_t{1} << 44);
	nimb::io_buffer_free(probe_page);
	ASSERT_TRUE(high) << "this bench needs heap memory above 2^44";
	EXPECT_EQ(nimb::net_device_open(netdev), xen_err(nimb::POSIX_ERANGE, 2));
	EXPECT_EQ(model->store.count("device/vif/0/tx-ring-ref"), 0u);
	EXPECT_EQ(model->store.count("device/vif/0/event-channel"), 0u);
	EXPECT_EQ(model->backend_state, 2u);
}

// Open connects both sides and writes the keys; a frame goes out and one
// comes in; close returns the backend to init-wait and removes the keys.
TEST_F(xen_bench, open_connects_and_close_resets) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	EXPECT_TRUE(model->connected());
	EXPECT_TRUE(nimb::netdev_link_ok(netdev));
	for (const char* key : { "tx-ring-ref", "rx-ring-ref", "event-channel", "request-rx-copy", "feature-sg",
		     "feature-no-csum-offload", "feature-rx-notify" })
		EXPECT_EQ(model->store.count(std::string("device/vif/0/") + key), 1u) << key;
	EXPECT_EQ(model->store["device/vif/0/request-rx-copy"], "1");
	EXPECT_EQ(nimb::list_empty(&netdev->tx_queue), true);
	ASSERT_EQ(send(frame_of(60, 1)), 0);
	ASSERT_EQ(model->sent.size(), 1u);
	EXPECT_EQ(model->sent[0], frame_of(60, 1));
	ASSERT_TRUE(model->receive(frame_of(300, 2)));
	poll();
	auto got = take_received();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], frame_of(300, 2));
	EXPECT_EQ(netdev->tx_stats.good, 1u);
	nimb::net_device_close(netdev);
	EXPECT_EQ(model->backend_state, 2u);
	EXPECT_EQ(model->store.count("device/vif/0/tx-ring-ref"), 0u);
	EXPECT_EQ(model->store.count("device/vif/0/feature-sg"), 0u);
	EXPECT_FALSE(nimb::netdev_link_ok(netdev));
}

// A 1514-byte frame 3000 bytes into its page goes as two requests: the
// whole length with more-data, then the 418 bytes left; only the second
// response completes the buffer.
TEST_F(xen_bench, transmit_splits_at_the_page_boundary) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	bytes frame = frame_of(1514, 3);
	ASSERT_EQ(send_at(3000, frame), 0);
	ASSERT_EQ(model->tx_requests.size(), 2u);
	EXPECT_EQ(model->tx_requests[0].size, 1514u);
	EXPECT_EQ(model->tx_requests[0].offset, 3000u);
	EXPECT_TRUE(model->tx_requests[0].flags & MORE_DATA);
	EXPECT_EQ(model->tx_requests[1].size, 418u);
	EXPECT_EQ(model->tx_requests[1].offset, 0u);
	EXPECT_FALSE(model->tx_requests[1].flags & MORE_DATA);
	ASSERT_EQ(model->sent.size(), 1u);
	EXPECT_EQ(model->sent[0], frame);
	poll();
	EXPECT_EQ(netdev->tx_stats.good, 1u);
	EXPECT_TRUE(nimb::list_empty(&netdev->tx_queue));
}

// A backend error on a first fragment has no buffer to complete: the
// packet is completed with it when its last fragment is answered.
TEST_F(xen_bench, only_the_last_fragment_completes_the_packet) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	model->hold_tx = true;
	for (int16_t first_status : { 0, -2 }) {
		SCOPED_TRACE(first_status);
		uint32_t good = netdev->tx_stats.good;
		ASSERT_EQ(send_at(3000, frame_of(1514, 5)), 0);
		ASSERT_TRUE(model->tx_write_back(-1, first_status));
		poll();
		EXPECT_EQ(netdev->tx_stats.good + netdev->tx_stats.bad, good);
		EXPECT_FALSE(nimb::list_empty(&netdev->tx_queue));
		ASSERT_TRUE(model->tx_write_back(-1, 0));
		poll();
		EXPECT_TRUE(nimb::list_empty(&netdev->tx_queue));
		if (first_status == 0)
			EXPECT_EQ(netdev->tx_stats.good, good + 1);
		else
			EXPECT_EQ(hw_test::error_count(netdev->tx_stats, vif_err(nimb::POSIX_EIO, 2)), 1u);
	}
	EXPECT_EQ(netdev->tx_stats.good, 1u);
	EXPECT_EQ(netdev->tx_stats.bad, 1u);
}

// Sixteen packets in flight hold every transmit id: the seventeenth is
// refused, and each of the sixteen completes once when answered (one with
// the backend's error).
TEST_F(xen_bench, seventeenth_transmit_finds_no_id) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	model->hold_tx = true;
	for (unsigned int i = 0; i < 16; i++)
		ASSERT_EQ(send(frame_of(60, static_cast<uint8_t>(i))), 0);
	EXPECT_EQ(send(frame_of(60, 16)), vif_err(nimb::POSIX_ENOBUFS, 1));
	model->hold_tx = false;
	model->tx_status = { 0, -1 };
	model->kick();
	poll();
	EXPECT_EQ(model->sent.size(), 16u);
	EXPECT_EQ(netdev->tx_stats.good, 15u);
	EXPECT_EQ(hw_test::error_count(netdev->tx_stats, vif_err(nimb::POSIX_EIO, 1)), 1u);
	EXPECT_EQ(hw_test::error_count(netdev->tx_stats, vif_err(nimb::POSIX_ENOBUFS, 1)), 1u);
	EXPECT_TRUE(nimb::list_empty(&netdev->tx_queue));
	ASSERT_EQ(send(frame_of(60, 17)), 0);
	EXPECT_EQ(model->sent.size(), 17u);
}

// A packet the backend splits into fragments comes up as one buffer.
TEST_F(xen_bench, received_fragments_are_joined) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	model->rx_fragment = 1000;
	model->rx_offset = 100;
	ASSERT_TRUE(model->receive(frame_of(1514, 6)));
	ASSERT_TRUE(model->receive(frame_of(64, 7)));
	poll();
	auto got = take_received();
	ASSERT_EQ(got.size(), 2u);
	EXPECT_EQ(got[0], frame_of(1514, 6));
	EXPECT_EQ(got[1], frame_of(64, 7));
}

// A backend that never connects fails the open after 5 s of the virtual
// clock; the device opens later once it does.
TEST_F(xen_bench, backend_that_never_connects_times_out) {
	ASSERT_EQ(probe([](xen_model& m) { m.never_connect = true; }), 0);
	uint64_t start = nimb::timer_ticks();
	EXPECT_EQ(nimb::net_device_open(netdev), xen_err(nimb::POSIX_ETIMEDOUT, 2));
	EXPECT_GE(nimb::timer_ticks() - start, 5u * nimb::TICKS_PER_SEC);
	EXPECT_EQ(model->backend_state, 2u);
	EXPECT_EQ(model->store.count("device/vif/0/event-channel"), 0u);
	model->never_connect = false;
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	ASSERT_EQ(send(frame_of(60, 8)), 0);
	EXPECT_EQ(model->sent.size(), 1u);
}

// Hostile responses are dropped and counted; the rings go on working and
// every buffer is completed once.
TEST_F(xen_bench, hostile_responses_are_dropped_and_counted) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	poll();
	struct row {
		const char* what;
		bool tx;
		int id;
		uint16_t offset;
		uint16_t flags;
		int16_t status;
		uint32_t nimb::vif_private::*counter;
		int rx_error;
	};
	const row rows[] = {
		{ "rx id out of range", false, 40, 0, 0, 60, &nimb::vif_private::bad_id, 0 },
		{ "rx id not posted", false, 31, 0, 0, 60, &nimb::vif_private::bad_id, 0 },
		{ "rx fragment past its page", false, -1, 4000, 0, 200, &nimb::vif_private::rx_bad_length,
			vif_err(nimb::POSIX_EINVAL, 3) },
		{ "rx length past the largest frame", false, -1, 0, 0, 4000, &nimb::vif_private::rx_bad_length,
			vif_err(nimb::POSIX_EINVAL, 3) },
		{ "rx runt", false, -1, 0, 0, 4, &nimb::vif_private::rx_bad_length, vif_err(nimb::POSIX_EINVAL, 4) },
		{ "rx backend error", false, -1, 0, 0, -3, nullptr, vif_err(nimb::POSIX_EIO, 3) },
		{ "tx id out of range", true, 20, 0, 0, 0, &nimb::vif_private::bad_id, 0 },
		{ "tx id not in flight", true, 9, 0, 0, 0, &nimb::vif_private::bad_id, 0 },
	};
	for (const row& r : rows) {
		SCOPED_TRACE(r.what);
		uint32_t before = r.counter ? vif()->*r.counter : 0;
		uint32_t rx_bad = netdev->rx_stats.bad;
		uint32_t errors = r.rx_error ? hw_test::error_count(netdev->rx_stats, r.rx_error) : 0;
		if (r.tx) {
			model->hold_tx = true;
			ASSERT_EQ(send(frame_of(60, 12)), 0);
			ASSERT_TRUE(model->tx_write_back(r.id, r.status));
			model->hold_tx = false;
		} else
			ASSERT_TRUE(model->rx_write_back(r.id, r.offset, r.flags, r.status));
		poll();
		if (r.counter)
			EXPECT_EQ(vif()->*r.counter, before + 1);
		if (r.rx_error) {
			EXPECT_EQ(netdev->rx_stats.bad, rx_bad + 1);
			EXPECT_EQ(hw_test::error_count(netdev->rx_stats, r.rx_error), errors + 1);
		}
		EXPECT_TRUE(take_received().empty());
	}
	for (bool tx : { true, false }) {
		uint32_t before = vif()->bad_producer;
		model->push_producer(tx, 300);
		poll();
		EXPECT_EQ(vif()->bad_producer, before + 1) << tx;
		model->push_producer(tx, -300u);
	}
	// Still working both ways, the fragments of a frame in between.
	ASSERT_EQ(send(frame_of(100, 9)), 0);
	model->rx_fragment = 700;
	ASSERT_TRUE(model->receive(frame_of(1500, 10)));
	poll();
	auto got = take_received();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], frame_of(1500, 10));
	EXPECT_EQ(netdev->tx_stats.good, 1u);
	EXPECT_EQ(model->sent.size(), 1u);
	// The two packets whose responses named other ids are the core's to
	// cancel at close.
	nimb::net_device_close(netdev);
	EXPECT_EQ(hw_test::error_count(netdev->tx_stats, nimb::make_error(nimb::POSIX_ECANCELED, nimb::FILENO_netdevice)), 2u);
}

// A backend that never confirms closing may still have the ring pages
// mapped: close keeps them and the next open is refused until a reset
// succeeds; that open frees them (the heap check at tear-down sees it).
TEST_F(xen_bench, ring_pages_stay_while_the_backend_holds_them) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	model->never_close = true;
	nimb::net_device_close(netdev);
	EXPECT_TRUE(vif()->kept);
	EXPECT_NE(vif()->tx.sring, nullptr);
	EXPECT_EQ(nimb::net_device_open(netdev), vif_err(nimb::POSIX_EBUSY, 1));
	model->never_close = false;
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	EXPECT_FALSE(vif()->kept);
	ASSERT_EQ(send(frame_of(60, 11)), 0);
	EXPECT_EQ(model->sent.size(), 1u);
}

} // namespace
