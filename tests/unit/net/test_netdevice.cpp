// The network-device core: registration and naming, observers, opening and
// closing, the transmit road with its deferred queue, statistics, the
// receive road through "net_step", link state and configurations.
#include "test_netdev.h"

#include "core/heap.h"
#include "core/interface.h"
#include "core/settings.h"
#include "core/strerror.h"
#include "net/byteorder.h"
#include "platform/host/host_dma.h"

using namespace netdev_test;
using nimb::make_error;
using nimb::interface_close_key;

namespace {

// ---------------------------------------------------------------------
// Table entries of the tests: a protocol, two observers, a configurator.
// Each does nothing unless a test switches it on.

constexpr uint16_t TEST_ETHERTYPE = 0x88b5;

// One frame as the test protocol saw it. The payload is a copy, since the buffer is freed before
// the handler returns, and it starts after the link-layer header, which the core has already
// pulled off.
struct received {
	bytes payload;
	nimb::net_device* netdev;
	unsigned int flags;
};
std::vector<received> protocol_rx;
// What the handler returns for each frame; a test sets it to an error to see the core count it
// against the device.
int protocol_rc = 0;

// Owns the buffer it is given and frees it whatever it returns, so a failure code tells the core
// to count an error and not to free the frame again.
int test_protocol_rx(nimb::io_buffer* iobuf, nimb::net_device* netdev, const void*, const void*, unsigned int flags) {
	auto* data = static_cast<uint8_t*>(iobuf->data);
	protocol_rx.push_back({ bytes(data, data + nimb::io_buffer_length(iobuf)), netdev, flags });
	nimb::io_buffer_free(iobuf);
	return protocol_rc;
}

} // namespace

namespace nimb {
// The EtherType is stored in network byte order, as it stands in the frame. The transmit test
// passes this same entry to net_send_packet, so one definition serves both directions.
TABLE_ENTRY(network_protocols, 50) network_protocol test_network_protocol = {
	"TESTNET", test_protocol_rx, nullptr, htons(TEST_ETHERTYPE), 0,
};
} // namespace nimb

namespace {

// The observers sit in a global table and are called for the devices of other tests as well; they
// record and fail only while this is set.
bool observing = false;
std::vector<std::string> observed;
// The observer whose probe fails: 'A', 'B', or 0 for none.
char failing_probe = 0;

// Builds entries such as "probe A net0 closed". The open state is read at the moment of the call,
// which lets a test tell whether the core changed it before or after notifying.
void note(const char* what, char who, nimb::net_device* netdev) {
	if (observing)
		observed.push_back(std::string(what) + " " + who + " " + netdev->name +
			(nimb::netdev_is_open(netdev) ? " open" : " closed"));
}
int probe_a(nimb::net_device* netdev) {
	note("probe", 'A', netdev);
	return observing && failing_probe == 'A' ? make_error(nimb::POSIX_EIO, 0, 1) : 0;
}
// Records the call before failing, so a failed probe still shows up in the list. The last argument
// of the error differs from that of probe_a, which lets a test tell whose failure was passed back.
int probe_b(nimb::net_device* netdev) {
	note("probe", 'B', netdev);
	return observing && failing_probe == 'B' ? make_error(nimb::POSIX_EIO, 0, 2) : 0;
}
void notify_a(nimb::net_device* netdev) { note("notify", 'A', netdev); }
void remove_a(nimb::net_device* netdev) { note("remove", 'A', netdev); }
void remove_b(nimb::net_device* netdev) { note("remove", 'B', netdev); }

// The configurator's job peer.
struct job_peer {
	// The end that gets plugged to the configuration job; a close sent by the other side arrives
	// in peer_close.
	nimb::object_interface intf;
	std::vector<int> closes;
};
// Keeps the status for the test, then shuts down its own end with the same status so that the
// interface can be initialised and plugged again.
void peer_close(job_peer* peer, int rc) {
	peer->closes.push_back(rc);
	nimb::interface_shutdown(&peer->intf, rc);
}
constexpr nimb::interface_operation peer_ops[] = { INTF_OP(interface_close, job_peer, peer_close) };
constexpr nimb::interface_descriptor peer_desc = INTF_DESC(job_peer, intf, peer_ops);

bool config_applies = false;
int config_start_rc = 0;
job_peer* config_peer = nullptr;
unsigned int config_starts = 0;

bool test_config_applies(nimb::net_device*) { return config_applies; }
// Counts each attempt, including one that is about to fail. The job is plugged to the peer only on
// success and only when a test supplied one; a failed start leaves the interface unplugged.
int test_config_start(nimb::object_interface* job, nimb::net_device*) {
	config_starts++;
	if (config_start_rc == 0 && config_peer)
		nimb::interface_plug_both(job, &config_peer->intf);
	return config_start_rc;
}

} // namespace

namespace nimb {
TABLE_ENTRY(netdev_observers, 50) netdev_observer test_observer_a = { "TestA", probe_a, notify_a, remove_a };
// Order 51 puts this observer after A, so A is probed first and removed last. It has no notify
// routine, so notifications also have to pass over an entry with a null one.
TABLE_ENTRY(netdev_observers, 51) netdev_observer test_observer_b = { "TestB", probe_b, nullptr, remove_b };
TABLE_ENTRY(net_device_configurators, 50) net_device_configurator test_configurator = {
	"test", test_config_applies, test_config_start,
};
} // namespace nimb

namespace {

const nimb::net_device_configurator* test_config() { return nimb::net_configurator_find("test"); }

class netdevice : public netdev_fixture {
protected:
	void SetUp() override {
		netdev_fixture::SetUp();
		// The table entries keep their state in globals, which outlive a test; each test therefore
		// starts with everything switched off and the records empty.
		protocol_rx.clear();
		protocol_rc = 0;
		observing = false;
		observed.clear();
		failing_probe = 0;
		config_applies = false;
		config_start_rc = 0;
		config_peer = nullptr;
		config_starts = 0;
	}
	void TearDown() override {
		// Switched off before the base teardown, which unregisters the remaining devices and would
		// otherwise have the observers record their removal.
		observing = false;
		// Left on, the test configurator would apply to other tests' devices.
		config_applies = false;
		netdev_fixture::TearDown();
	}
};

// ---------------------------------------------------------------------
// Registration

TEST_F(netdevice, names_and_indices_restart_once_every_device_is_gone) {
	test_netdev& first = add(1);
	test_netdev& second = add(2);
	EXPECT_STREQ(first.netdev->name, "net0");
	EXPECT_EQ(first.netdev->index, 1u);
	EXPECT_STREQ(second.netdev->name, "net1");
	EXPECT_EQ(second.netdev->index, 2u);
	EXPECT_EQ(nimb::net_device_find_by_index(2), second.netdev);
	EXPECT_EQ(nimb::net_device_find_by_name("net1"), second.netdev);

	// With net1 still registered the counters keep their place, so the third device becomes net2
	// with index 3 although net0 is free again. Only after both remaining devices are destroyed
	// does numbering start over at net0 and 1.
	destroy(first);
	test_netdev& third = add(3);
	EXPECT_STREQ(third.netdev->name, "net2") << "the counter runs on while any device is registered";
	EXPECT_EQ(third.netdev->index, 3u);

	destroy(second);
	destroy(third);
	test_netdev& again = add(4);
	EXPECT_STREQ(again.netdev->name, "net0");
	EXPECT_EQ(again.netdev->index, 1u);
}

TEST_F(netdevice, register_derives_address_and_mtu_and_publishes_settings) {
	// Added unregistered so that the MTU can be cleared first; registration then has to work it
	// out, 1514 less the 14-byte header giving 1500.
	test_netdev& dev = add(7, false);
	dev.netdev->mtu = 0;
	ASSERT_EQ(nimb::net_device_register(dev.netdev), 0);
	EXPECT_EQ(bytes(dev.netdev->ll_addr, dev.netdev->ll_addr + 6), test_mac(7));
	EXPECT_EQ(dev.netdev->mtu, 1500u);
	EXPECT_EQ(nimb::settings_find_child(nullptr, "net0"), nimb::netdev_settings_block(dev.netdev));
	EXPECT_EQ(nimb::net_device_find_by_ll_addr(dev.netdev->ll_protocol, test_mac(7).data()), dev.netdev);

	destroy(dev);
	// The device object is gone by now, so the check asks the global settings tree whether the
	// block left with it.
	EXPECT_EQ(nimb::settings_find_child(nullptr, "net0"), nullptr);
}

TEST_F(netdevice, one_address_may_be_shared_only_below_one_parent) {
	nimb::device shared{};
	add(5, true, &shared);
	test_netdev& sibling = add(5, false, &shared);
	EXPECT_EQ(nimb::net_device_register(sibling.netdev), 0);

	// Has a parent of its own, so the same address now counts as a clash. The empty list link
	// shows that the failed registration left nothing behind, and destroy relies on that link to
	// decide whether to unregister.
	test_netdev& stranger = add(5, false);
	EXPECT_TRUE(nimb::error_is(nimb::net_device_register(stranger.netdev), nimb::POSIX_EEXIST));
	EXPECT_TRUE(nimb::list_empty(&stranger.netdev->list));
}

TEST_F(netdevice, a_chosen_name_must_be_free) {
	test_netdev& named = add(1, false);
	// A name written before registration is kept instead of the generated "net0"; the index is
	// still handed out as usual.
	std::strcpy(named.netdev->name, "uplink");
	ASSERT_EQ(nimb::net_device_register(named.netdev), 0);
	EXPECT_EQ(named.netdev->index, 1u);

	test_netdev& clash = add(2, false);
	std::strcpy(clash.netdev->name, "uplink");
	EXPECT_TRUE(nimb::error_is(nimb::net_device_register(clash.netdev), nimb::POSIX_EEXIST));
	EXPECT_EQ(nimb::net_device_find_by_name("uplink"), named.netdev);
}

TEST_F(netdevice, failed_probe_removes_only_the_earlier_observers) {
	observing = true;
	failing_probe = 'B';
	test_netdev& dev = add(1, false);
	int rc = nimb::net_device_register(dev.netdev);
	// The error is compared whole, not just by its POSIX number, so it must be the one probe_b
	// built and not one made up by the core.
	EXPECT_EQ(rc, make_error(nimb::POSIX_EIO, 0, 2));
	// B is not removed, since its probe did not succeed; A, whose probe did, is undone.
	EXPECT_EQ(observed, (std::vector<std::string>{ "probe A net0 closed", "probe B net0 closed",
				    "remove A net0 closed" }));
	EXPECT_TRUE(nimb::list_empty(&dev.netdev->list));
	EXPECT_EQ(nimb::settings_find_child(nullptr, "net0"), nullptr);
	EXPECT_EQ(nimb::net_device_find_by_index(1), nullptr);

	// The number stays taken; unregistering removes the observers in
	// reverse, and the last device gone resets the numbering.
	failing_probe = 0;
	observed.clear();
	test_netdev& next = add(2);
	EXPECT_STREQ(next.netdev->name, "net1");
	destroy(next);
	EXPECT_EQ(observed, (std::vector<std::string>{ "probe A net1 closed", "probe B net1 closed",
				    "remove B net1 closed", "remove A net1 closed" }));
	// The device whose registration failed is still held by the fixture, but it does not count as
	// registered and so does not keep the numbering from restarting.
	EXPECT_STREQ(add(3).netdev->name, "net0");
}

// ---------------------------------------------------------------------
// Opening and closing

TEST_F(netdevice, open_list_and_netx_follow_the_last_opened) {
	test_netdev& a = add(1);
	test_netdev& b = add(2);
	EXPECT_EQ(nimb::net_device_find_by_name("netX"), nullptr) << "netX with nothing open";
	ASSERT_EQ(nimb::net_device_open(a.netdev), 0);
	ASSERT_EQ(nimb::net_device_open(b.netdev), 0);
	// Opening it again must not move it to the front either: the alias still resolves to b
	// afterwards, and to a once b is closed.
	EXPECT_EQ(nimb::net_device_open(a.netdev), 0);
	EXPECT_EQ(a.opens, 1u) << "opening an open device does nothing";
	EXPECT_EQ(nimb::net_device_find_by_name("netX"), b.netdev);
	nimb::net_device_close(b.netdev);
	EXPECT_EQ(nimb::net_device_last_opened(), a.netdev);
	nimb::net_device_close(b.netdev);
	EXPECT_EQ(b.closes, 1u) << "closing a closed device does nothing";
}

TEST_F(netdevice, failed_open_leaves_the_device_closed) {
	test_netdev& dev = add(1);
	dev.open_rc = make_error(nimb::POSIX_EIO, 0, 9);
	// The driver's own error comes back unchanged, and the device does not appear among the open
	// ones even for netX.
	EXPECT_EQ(nimb::net_device_open(dev.netdev), dev.open_rc);
	EXPECT_FALSE(nimb::netdev_is_open(dev.netdev));
	EXPECT_EQ(nimb::net_device_last_opened(), nullptr);
}

TEST_F(netdevice, close_notifies_before_the_driver_and_cancels_both_queues) {
	test_netdev& dev = add_open(1);
	dev.mode = tx_mode::hold;
	ASSERT_EQ(transmit(dev), 0);
	ASSERT_EQ(transmit(dev), 0);
	// Polling the device directly moves the two frames to its receive queue without handing them
	// to a protocol, so they are still there when it closes.
	dev.rx = { test_frame(1, 2, TEST_ETHERTYPE, { 1 }), test_frame(1, 2, TEST_ETHERTYPE, { 2 }) };
	nimb::net_device_poll(dev.netdev);

	// Switched on after the open, which keeps that notification out of the list.
	observing = true;
	dev.user = &observed;
	dev.on_close = [](test_netdev* d) {
		static_cast<std::vector<std::string>*>(d->user)->push_back("driver close");
	};
	nimb::net_device_close(dev.netdev);
	// The entry says "closed", so the open state is already cleared when observers hear of it, and
	// the driver's close comes after.
	EXPECT_EQ(observed, (std::vector<std::string>{ "notify A net0 closed", "driver close" }));
	const int cancelled = make_error(nimb::POSIX_ECANCELED, nimb::FILENO_netdevice);
	EXPECT_EQ(error_count(dev.netdev->tx_stats, cancelled), 2u);
	EXPECT_EQ(error_count(dev.netdev->rx_stats, cancelled), 2u);
	// Received frames count as good on arrival, so the two cancelled ones appear in both the good
	// and the error counts. The held transmit frames had not been counted at all before the close.
	EXPECT_EQ(dev.netdev->rx_stats.good, 2u);
	EXPECT_TRUE(nimb::list_empty(&dev.netdev->tx_queue));
	EXPECT_TRUE(nimb::list_empty(&dev.netdev->rx_queue));
}

TEST_F(netdevice, irq_enable_reaches_only_drivers_that_support_it) {
	// Static because the routine below has no captures, as it must convert to a plain function
	// pointer. The test starts it at -1, which differs from both enable values and shows whether a
	// call came through.
	static int last_enable;
	static constexpr nimb::net_device_operations with_irq = {
		test_netdev::drv_open, test_netdev::drv_close, test_netdev::drv_transmit, test_netdev::drv_poll,
		[](nimb::net_device*, int enable) { last_enable = enable; },
	};
	test_netdev& dev = add(1);
	// The table is static, so it still exists when teardown works on the device after the test
	// body has ended.
	dev.netdev->op = &with_irq;
	last_enable = -1;
	nimb::net_device_irq_enable(dev.netdev, 1);
	EXPECT_EQ(last_enable, 1);
	EXPECT_TRUE(nimb::netdev_irq_enabled(dev.netdev));

	nimb::netdev_irq_unsupported(dev.netdev);
	// A call that reached the driver would have left 0 here; the 1 from the earlier call shows
	// that it did not.
	nimb::net_device_irq_enable(dev.netdev, 0);
	EXPECT_EQ(last_enable, 1) << "an unsupported interrupt is not touched";
	EXPECT_FALSE(nimb::netdev_irq_enabled(dev.netdev));
}

// ---------------------------------------------------------------------
// Transmit

TEST_F(netdevice, failures_on_the_transmit_road_free_the_buffer_and_count_once) {
	// Each case takes a new device and destroys it at the end, so counts of exactly 1 hold for
	// every row. The test driver records a frame before refusing it, which is why that row alone
	// expects one sent frame.
	struct {
		const char* what;
		bool open;
		tx_mode mode;
		size_t len;
		uint32_t posix;
		bool reaches_driver;
	} cases[] = {
		{ "closed device", false, tx_mode::complete, 60, nimb::POSIX_ENETUNREACH, false },
		{ "driver refuses", true, tx_mode::refuse, 60, nimb::POSIX_EIO, true },
		{ "longer than the device carries", true, tx_mode::complete, 1515, nimb::POSIX_ERANGE, false },
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.what);
		test_netdev& dev = c.open ? add_open(1) : add(1);
		dev.mode = c.mode;
		dev.tx_rc = make_error(nimb::POSIX_EIO, 0, 3);
		int rc = transmit(dev, c.len);
		EXPECT_TRUE(nimb::error_is(rc, c.posix)) << nimb::strerror(rc);
		EXPECT_EQ(dev.sent.size(), c.reaches_driver ? 1u : 0u);
		EXPECT_EQ(dev.netdev->tx_stats.bad, 1u);
		EXPECT_EQ(error_count(dev.netdev->tx_stats, rc), 1u);
		EXPECT_TRUE(nimb::list_empty(&dev.netdev->tx_queue));
		// The in-progress mark must be down again on every way out, including the ones that stop
		// before the driver is called.
		EXPECT_EQ(dev.netdev->state & nimb::NETDEV_TX_IN_PROGRESS, 0u);
		destroy(dev);
	}
}

TEST_F(netdevice, a_full_length_frame_still_goes_out) {
	test_netdev& dev = add_open(1);
	// The boundary of the 1515 case above: 1514 bytes, header included, is the longest frame this
	// device carries.
	EXPECT_EQ(transmit(dev, 1514), 0);
	ASSERT_EQ(dev.sent.size(), 1u);
	EXPECT_EQ(dev.sent[0].size(), 1514u);
	EXPECT_EQ(dev.netdev->tx_stats.good, 1u);
}

TEST_F(netdevice, transmit_from_inside_transmit_is_busy) {
	test_netdev& dev = add_open(1);
	static int inner_rc;
	inner_rc = 0;
	// The hook runs before the driver records the frame, so `sent` is empty when the outer
	// transmit gets here. The inner one is turned away by the core before it reaches the driver,
	// so the hook is not entered a second time and one frame is recorded.
	dev.on_transmit = [](test_netdev* d, nimb::io_buffer*) {
		if (d->sent.empty())
			inner_rc = transmit(*d);
	};
	EXPECT_EQ(transmit(dev), 0);
	EXPECT_TRUE(nimb::error_is(inner_rc, nimb::POSIX_EBUSY));
	EXPECT_EQ(dev.sent.size(), 1u);
	EXPECT_EQ(dev.netdev->tx_stats.good, 1u);
	EXPECT_EQ(error_count(dev.netdev->tx_stats, inner_rc), 1u);
}

TEST_F(netdevice, completions_come_oldest_first_and_only_once) {
	test_netdev& dev = add_open(1);
	dev.mode = tx_mode::hold;
	// The fill byte numbers the frames; all three stay in the core's queue and in the driver's
	// list, oldest first in both.
	for (uint8_t i = 0; i < 3; i++)
		ASSERT_EQ(transmit(dev, 60, i), 0);
	EXPECT_EQ(dev.netdev->tx_stats.good, 0u) << "nothing counts before the driver reports";

	auto* oldest = list_first_entry(&dev.netdev->tx_queue, nimb::io_buffer, list);
	EXPECT_EQ(oldest, dev.held.front());
	// The next call completes the head of the core's queue without being told which buffer it is,
	// so the driver's list has to drop the same one by hand. Otherwise complete_held would hand
	// over a buffer already freed.
	dev.held.pop_front();
	nimb::net_device_transmit_complete_next(dev.netdev, 0);
	dev.complete_held(make_error(nimb::POSIX_EIO, 0, 4));
	dev.complete_held(0);
	// The queue is empty by now; the call must do nothing, so good stays at 2.
	nimb::net_device_transmit_complete_next(dev.netdev, 0);
	EXPECT_EQ(dev.netdev->tx_stats.good, 2u);
	EXPECT_EQ(dev.netdev->tx_stats.bad, 1u);
}

TEST_F(netdevice, success_resubmits_one_deferred_frame_and_failure_cancels_them_all) {
	test_netdev& dev = add_open(1);
	dev.mode = tx_mode::hold;
	ASSERT_EQ(transmit(dev, 60, 0), 0);
	dev.mode = tx_mode::defer;
	for (uint8_t i = 1; i <= 3; i++)
		ASSERT_EQ(transmit(dev, 60, i), 0);
	const int nobufs = make_error(nimb::POSIX_ENOBUFS, nimb::FILENO_netdevice);
	// Each deferral counts as an out-of-buffers error even though the frame is kept and may still
	// go out.
	EXPECT_EQ(error_count(dev.netdev->tx_stats, nobufs), 3u);

	// Set back before the completion, because completing sends the next deferred frame through the
	// driver at once; in defer mode it would only return to the queue.
	dev.mode = tx_mode::hold;
	dev.complete_held(0);
	// Frame 0, the three that were deferred, and frame 1 a second time make 5. Its first byte is
	// the fill value 1, which identifies it.
	ASSERT_EQ(dev.sent.size(), 5u) << "exactly the first deferred frame is sent again";
	EXPECT_EQ(dev.sent.back()[0], 1);

	// Frame 1 fails, so frames 2 and 3 are cancelled instead of being tried: two cancellations and
	// no further send.
	dev.complete_held(make_error(nimb::POSIX_EIO, 0, 5));
	const int cancelled = make_error(nimb::POSIX_ECANCELED, nimb::FILENO_netdevice);
	EXPECT_EQ(error_count(dev.netdev->tx_stats, cancelled), 2u);
	EXPECT_TRUE(nimb::list_empty(&dev.netdev->tx_deferred));
	EXPECT_EQ(dev.sent.size(), 5u);
}

TEST_F(netdevice, the_discarder_frees_one_deferred_frame_per_device_without_counting) {
	test_netdev& a = add_open(1);
	test_netdev& b = add_open(2);
	add_open(3);
	a.mode = tx_mode::defer;
	b.mode = tx_mode::defer;
	// Two rounds leave two deferred frames on each of a and b; the third device has none and adds
	// nothing to the discarder's result.
	for (int i = 0; i < 2; i++) {
		ASSERT_EQ(transmit(a), 0);
		ASSERT_EQ(transmit(b), 0);
	}
	// Not zero, since the deferrals themselves were counted as errors; discarding must leave the
	// figure as it is.
	uint32_t bad_before = a.netdev->tx_stats.bad;
	// The device core's is the first discarder.
	const nimb::cache_discarder* discarder = nimb::launder_pointer(&nimb::cache_discarders_table_start[0]);
	// One frame from a and one from b make 2. The second call takes the other pair, and the third
	// finds nothing to free.
	EXPECT_EQ(discarder->discard(), 2u);
	EXPECT_EQ(a.netdev->tx_stats.bad, bad_before);
	EXPECT_EQ(discarder->discard(), 2u);
	EXPECT_EQ(discarder->discard(), 0u);
	EXPECT_TRUE(nimb::list_empty(&a.netdev->tx_deferred));
}

TEST_F(netdevice, frames_are_mapped_for_the_device_and_unmapped_at_completion) {
	nimb::host_dma_state state;
	nimb::dma_device dma;
	nimb::host_dma_device_init(&dma, &state, 0x100000000ull);
	test_netdev& dev = add_open(1);
	dev.netdev->dma = &dma;
	dev.mode = tx_mode::hold;
	// The driver holds the frame, which keeps the mapping alive long enough to inspect; completing
	// it must bring the count of live mappings back to 0.
	ASSERT_EQ(transmit(dev), 0);
	EXPECT_EQ(state.mapped, 1u);
	EXPECT_EQ(dev.held.front()->map.dma, &dma);
	EXPECT_EQ(state.log[0].detail, uint64_t{nimb::DMA_TX});
	dev.complete_held(0);
	EXPECT_EQ(state.mapped, 0u);

	// Makes the next mapping fail. The frame is then refused with that error before the driver
	// sees it, so `sent` still holds just the first one.
	state.fail_map = 1;
	int rc = transmit(dev);
	EXPECT_TRUE(nimb::error_is(rc, nimb::POSIX_EIO)) << "the mapping's failure: " << rc;
	EXPECT_EQ(dev.sent.size(), 1u) << "an unmapped frame never reaches the driver";
	EXPECT_EQ(error_count(dev.netdev->tx_stats, rc), 1u);
	// The DMA device and its state are locals of this test, while the network device lives on
	// until teardown; the pointer must not outlast them.
	dev.netdev->dma = nullptr;
}

TEST_F(netdevice, statistics_replace_the_least_counted_slot_earliest_first) {
	test_netdev& dev = add(1);
	auto fail = [&](uint32_t uniq) {
		nimb::net_device_transmit_failed(dev.netdev, nullptr, make_error(nimb::POSIX_EIO, 0, uniq));
	};
	// Fills the four slots in order of first appearance: error 1 twice, 2 once, 3 three times, 4
	// once. No buffer is involved, and a null one is accepted.
	for (uint32_t uniq : { 1, 1, 2, 3, 3, 3, 4 })
		fail(uniq);
	// Status 0 counts as a success even through the failure routine, and the buffer is freed
	// either way.
	nimb::net_device_transmit_failed(dev.netdev, test_iobuf(bytes(10)), 0);
	// Errors 2 and 4 share the lowest count of 1, so the earlier slot gives way and restarts at 1
	// for error 5.
	fail(5);
	const auto& slots = dev.netdev->tx_stats.errors;
	struct {
		uint32_t uniq;
		uint32_t count;
	} expected[] = { { 1, 2 }, { 5, 1 }, { 3, 3 }, { 4, 1 } };
	for (size_t i = 0; i < 4; i++) {
		EXPECT_EQ(slots[i].rc, make_error(nimb::POSIX_EIO, 0, expected[i].uniq)) << "slot " << i;
		EXPECT_EQ(slots[i].count, expected[i].count) << "slot " << i;
	}
	// The total keeps the replaced error: seven failures from the loop and one more make 8,
	// although the slots now add up to 7.
	EXPECT_EQ(dev.netdev->tx_stats.bad, 8u);
	EXPECT_EQ(dev.netdev->tx_stats.good, 1u);
}

TEST_F(netdevice, null_operations_refuse_and_still_free_the_frame) {
	test_netdev& dev = add_open(1);
	// Swapped in while the device is open; on a closed device the transmit would stop with a
	// different error before reaching the null routine.
	nimb::netdev_init(dev.netdev, &nimb::null_net_device_operations);
	int rc = transmit(dev);
	EXPECT_TRUE(nimb::error_is(rc, nimb::POSIX_ENODEV));
	// Comparing the file part as well shows that the refusal came from the null operations and not
	// from the core.
	EXPECT_EQ(rc, make_error(nimb::POSIX_ENODEV, nimb::FILENO_nullnet));
	nimb::net_device_close(dev.netdev);
	EXPECT_TRUE(nimb::error_is(nimb::net_device_open(dev.netdev), nimb::POSIX_ENODEV));
}

// ---------------------------------------------------------------------
// Receive

TEST_F(netdevice, net_step_hands_frames_to_their_protocol_by_ethertype) {
	test_netdev& dev = add_open(1);
	bytes bcast_to_us = test_frame(1, 2, TEST_ETHERTYPE, { 0xaa, 0xbb });
	// Overwrites the six destination bytes, turning the frame into a broadcast while its type and
	// payload stay valid.
	std::fill(bcast_to_us.begin(), bcast_to_us.begin() + 6, 0xff);
	dev.rx = {
		test_frame(1, 2, TEST_ETHERTYPE, { 0x11, 0x12 }),
		test_frame(1, 2, 0x88b6, { 0x22, 0x23 }),	// nobody's EtherType
		bytes{ 1, 2, 3 },			// too short to pull
		bcast_to_us,
	};
	nimb::net_poll();
	// The first poll hands over all four frames, fewer than the eight that trigger a poll by
	// count, so the second comes from the empty queue.
	EXPECT_EQ(dev.polls, 2u) << "once, and again when the queue ran dry";
	ASSERT_EQ(protocol_rx.size(), 2u);
	EXPECT_EQ(protocol_rx[0].payload, (bytes{ 0x11, 0x12 }));
	EXPECT_EQ(protocol_rx[0].netdev, dev.netdev);
	EXPECT_EQ(protocol_rx[1].payload, (bytes{ 0xaa, 0xbb }));
	EXPECT_EQ(protocol_rx[1].flags, nimb::LL_BROADCAST | nimb::LL_MULTICAST);
	// All four were counted good when the driver handed them over, before the core looked at their
	// headers.
	EXPECT_EQ(dev.netdev->rx_stats.good, 4u);
	EXPECT_EQ(dev.netdev->rx_stats.bad, 1u) << "only the unknown EtherType counts; a pull failure does not";
	EXPECT_EQ(error_count(dev.netdev->rx_stats, make_error(nimb::POSIX_ENOTSUP, nimb::FILENO_netdevice)), 1u);
}

TEST_F(netdevice, a_small_ring_is_reaped_again_within_the_step_up_to_its_budget) {
	// An adapter that drops what arrives while its ring is empty: the step
	// polls it again every eight frames and whenever the queue runs dry,
	// until 256 frames have gone up; then it drains what it holds and ends.
	test_netdev& dev = add_open(1);
	// Each poll yields at most four frames, so the queue runs dry before every further poll: 25
	// polls bring in the 100 frames and the 26th finds the ring empty.
	dev.rx_ring = 4;
	for (unsigned int i = 0; i < 100; i++)
		dev.rx.push_back(test_frame(1, 2, TEST_ETHERTYPE, { 0x11, static_cast<uint8_t>(i) }));
	nimb::net_poll();
	EXPECT_EQ(protocol_rx.size(), 100u);
	EXPECT_EQ(dev.polls, 26u) << "the first poll, one per four frames, and one that found nothing";
	// The expectation above does not stop the test, so this guards the indexing in the loop.
	ASSERT_GE(protocol_rx.size(), 100u);
	for (unsigned int i = 0; i < 100; i++)
		EXPECT_EQ(protocol_rx[i].payload, (bytes{ 0x11, static_cast<uint8_t>(i) }));

	protocol_rx.clear();
	dev.polls = 0;
	// With 31 frames arriving for every eight handled, the queue does not run dry and only the
	// count of eight triggers polls. That gives 1 + 256 / 8 = 33 polls and 33 * 31 = 1023 frames,
	// of which 767 are still queued when polling stops and are drained in the same step.
	dev.rx_ring = 31;
	for (unsigned int i = 0; i < 5000; i++)
		dev.rx.push_back(test_frame(1, 2, TEST_ETHERTYPE, { 0x55, 0x55 }));
	nimb::net_poll();
	// The first poll, then one at each multiple of eight up to 256: 33
	// ring-fulls go up in this step and the rest waits.
	EXPECT_EQ(dev.polls, 33u);
	EXPECT_EQ(protocol_rx.size(), 33u * 31u);
	EXPECT_EQ(dev.rx.size(), 5000u - 33u * 31u);
	nimb::net_poll();
	// The records were not cleared between the two steps, so this is the total of both: 2046
	// frames.
	EXPECT_EQ(protocol_rx.size(), 2u * 33u * 31u) << "the next step goes on with the backlog";
}

TEST_F(netdevice, a_protocol_failure_is_counted_against_the_device) {
	test_netdev& dev = add_open(1);
	protocol_rc = make_error(nimb::POSIX_EPROTO, 0, 1);
	dev.rx = { test_frame(1, 2, TEST_ETHERTYPE, { 0x11, 0x12 }) };
	nimb::net_poll();
	EXPECT_EQ(protocol_rx.size(), 1u);
	// The handler did receive and free the frame; its return value is all the core uses for the
	// count.
	EXPECT_EQ(error_count(dev.netdev->rx_stats, protocol_rc), 1u);
}

TEST_F(netdevice, only_open_devices_are_polled_and_never_from_inside_their_poll) {
	test_netdev& closed = add(1);
	test_netdev& dev = add_open(2);
	static unsigned int nested_polls;
	// Reset here because a static keeps its value when the test is run again in the same process.
	nested_polls = 0;
	dev.on_transmit = nullptr;
	static constexpr nimb::net_device_operations reentrant = {
		test_netdev::drv_open, test_netdev::drv_close, test_netdev::drv_transmit,
		[](nimb::net_device* netdev) {
			nested_polls++;
			// The core must turn this call away while the device is being polled. Let through, it
			// would enter this routine again without end.
			nimb::net_device_poll(netdev);
		},
		nullptr,
	};
	dev.netdev->op = &reentrant;
	nimb::net_poll();
	EXPECT_EQ(closed.polls, 0u);
	EXPECT_EQ(nested_polls, 1u);
	dev.netdev->op = &test_netdev::operations;
}

TEST_F(netdevice, receive_failed_and_dequeue_settle_ownership) {
	test_netdev& dev = add(1);
	// A failure counts as bad and frees the buffer, while a null buffer with status 0 in the next
	// call counts as good: the status alone decides which.
	nimb::net_device_receive_failed(dev.netdev, test_iobuf(bytes(20)), make_error(nimb::POSIX_EIO, 0, 6));
	nimb::net_device_receive_failed(dev.netdev, nullptr, 0);
	EXPECT_EQ(dev.netdev->rx_stats.bad, 1u);
	EXPECT_EQ(dev.netdev->rx_stats.good, 1u);

	nimb::net_device_receive(dev.netdev, test_iobuf(bytes(20, 7)));
	// Taking a frame off the queue passes ownership to the caller, hence the free at the end. The
	// device is closed, and queueing and dequeueing still work on it.
	nimb::io_buffer* iobuf = nimb::net_device_receive_dequeue(dev.netdev);
	ASSERT_NE(iobuf, nullptr);
	EXPECT_EQ(nimb::net_device_receive_dequeue(dev.netdev), nullptr);
	nimb::io_buffer_free(iobuf);
}

TEST_F(netdevice, net_send_packet_pushes_the_header_and_counts_a_failed_push) {
	test_netdev& dev = add_open(1);
	// Exactly enough room in front of the one payload byte for the Ethernet header: two addresses
	// of 6 bytes and a type of 2.
	nimb::io_buffer* iobuf = test_iobuf({ 0x5a }, 14);
	bytes dest = test_mac(9);
	ASSERT_EQ(nimb::net_send_packet(iobuf, dev.netdev, &nimb::test_network_protocol, dest.data(),
			  dev.netdev->ll_addr),
		0);
	ASSERT_EQ(dev.sent.size(), 1u);
	// The driver saw the pushed header, destination first, then the payload with no padding added.
	EXPECT_EQ(dev.sent[0], test_frame(9, 1, TEST_ETHERTYPE, { 0x5a }));

	// No headroom for the header: the push fails.
	int rc = nimb::net_send_packet(test_iobuf({ 0x5a }), dev.netdev, &nimb::test_network_protocol, dest.data(),
		dev.netdev->ll_addr);
	EXPECT_LT(rc, 0);
	// The buffer was handed over with the call, so a failure before the driver must still free it,
	// and the error goes into the device's transmit counts.
	EXPECT_EQ(error_count(dev.netdev->tx_stats, rc), 1u);
	EXPECT_EQ(dev.sent.size(), 1u);
}

// ---------------------------------------------------------------------
// Link state

TEST_F(netdevice, link_down_keeps_a_specific_failure) {
	test_netdev& dev = add(1);
	EXPECT_EQ(dev.netdev->link_rc, nimb::NETDEV_LINK_UNKNOWN);
	EXPECT_STREQ(nimb::strerror(dev.netdev->link_rc) , nimb::strerror(nimb::NETDEV_LINK_UNKNOWN));
	// Replaces the initial unknown status with the general "down" one, and does the same again
	// after the link was up.
	nimb::net_device_link_down(dev.netdev);
	EXPECT_EQ(dev.netdev->link_rc, nimb::NETDEV_LINK_DOWN);
	nimb::net_device_link_up(dev.netdev);
	EXPECT_TRUE(nimb::netdev_link_ok(dev.netdev));
	nimb::net_device_link_down(dev.netdev);
	EXPECT_EQ(dev.netdev->link_rc, nimb::NETDEV_LINK_DOWN);

	const int specific = make_error(nimb::POSIX_EIO, 0, 7);
	nimb::net_device_link_error(dev.netdev, specific);
	// A link already down for a known reason keeps that reason, as the general status would say
	// less.
	nimb::net_device_link_down(dev.netdev);
	EXPECT_EQ(dev.netdev->link_rc, specific);
}

TEST_F(netdevice, link_block_runs_until_unblocked_or_the_status_changes) {
	test_netdev& dev = add(1);
	nimb::net_device_link_block(dev.netdev, 100);
	EXPECT_TRUE(nimb::netdev_link_blocked(dev.netdev));
	nimb::net_device_link_unblock(dev.netdev);
	EXPECT_FALSE(nimb::netdev_link_blocked(dev.netdev));
	nimb::net_device_link_block(dev.netdev, 100);
	// A change of link status ends a block that was neither lifted by hand nor left to run out.
	nimb::net_device_link_up(dev.netdev);
	EXPECT_FALSE(nimb::netdev_link_blocked(dev.netdev));
}

TEST_F(netdevice, observers_hear_of_open_close_and_link_changes) {
	test_netdev& dev = add(1);
	observing = true;
	ASSERT_EQ(nimb::net_device_open(dev.netdev), 0);
	nimb::net_device_link_up(dev.netdev);
	nimb::net_device_close(dev.netdev);
	// The second entry is the link change, reported through the same notify routine as opening and
	// closing, so observers have to look at the device to learn what changed.
	EXPECT_EQ(observed, (std::vector<std::string>{ "notify A net0 open", "notify A net0 open",
				    "notify A net0 closed" }));
}

// ---------------------------------------------------------------------
// Configurations

TEST_F(netdevice, configuration_slots_start_unused_and_follow_their_job) {
	test_netdev& dev = add_open(1);
	nimb::net_device_configuration* config = nimb::net_device_configuration_of(dev.netdev, test_config());
	EXPECT_EQ(config->rc, nimb::NETDEV_CONFIG_UNUSED);
	EXPECT_EQ(config->netdev, dev.netdev);
	// Refused before anything is started, so the slot is free to be used by the attempt below.
	EXPECT_TRUE(nimb::error_is(nimb::net_device_configure(dev.netdev, test_config()), nimb::POSIX_ENOTSUP))
		<< "a configurator that does not apply";

	job_peer peer{};
	nimb::interface_init(&peer.intf, &peer_desc, nullptr);
	config_applies = true;
	// Lets the start routine plug the job to this peer, so the test can play the part of the
	// running configurator.
	config_peer = &peer;
	ASSERT_EQ(nimb::net_device_configure(dev.netdev, test_config()), 0);
	EXPECT_EQ(config->rc, nimb::NETDEV_CONFIG_INCOMPLETE);
	EXPECT_TRUE(nimb::net_device_configuration_in_progress(dev.netdev));

	// The job finishes: its close status becomes the slot's.
	const int outcome = make_error(nimb::POSIX_ETIMEDOUT, 0, 1);
	// The peer shuts its own end, and the status travels across the plugged interface to the slot.
	// A job that ended in an error is no longer in progress, yet has not succeeded.
	nimb::interface_shutdown(&peer.intf, outcome);
	EXPECT_EQ(config->rc, outcome);
	EXPECT_FALSE(nimb::net_device_configuration_in_progress(dev.netdev));
	EXPECT_FALSE(nimb::net_device_configuration_succeeded(dev.netdev));

	// Running again, then the device closes under it.
	nimb::interface_init(&peer.intf, &peer_desc, nullptr);
	// The peer's interface was shut down above and had to be initialised afresh before it could be
	// plugged again.
	ASSERT_EQ(nimb::net_device_configure(dev.netdev, test_config()), 0);
	nimb::net_device_close(dev.netdev);
	ASSERT_FALSE(peer.closes.empty());
	// This time the close comes from the device's side, so it arrives in peer_close, which the
	// peer's own shutdown did not call.
	EXPECT_TRUE(nimb::error_is(peer.closes.back(), nimb::POSIX_ECANCELED));
	// The peer is a local of this test, so the global must let go of it before the function
	// returns.
	config_peer = nullptr;
}

TEST_F(netdevice, a_failed_start_is_the_slot_status_and_stops_configure_all) {
	test_netdev& dev = add_open(1);
	config_applies = true;
	config_start_rc = make_error(nimb::POSIX_ENETUNREACH, 0, 2);
	unsigned int starts_before = config_starts;
	// The start routine's error comes back unchanged and is also what the slot shows afterwards,
	// with exactly one attempt made.
	EXPECT_EQ(nimb::net_device_configure_all(dev.netdev), config_start_rc);
	EXPECT_EQ(config_starts, starts_before + 1);
	EXPECT_EQ(nimb::net_device_configuration_of(dev.netdev, test_config())->rc, config_start_rc);
	EXPECT_EQ(nimb::net_configurator_find("no-such"), nullptr);
}

} // namespace
