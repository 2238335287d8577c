// The "SNP" driver against a fake Simple Network protocol on the fake
// firmware: the state it finds at start, the address size it accepts,
// opening with its Initialize rounds and filter fallbacks, one frame in
// transmission with the rest deferred, four frames per poll, frames handed
// up only on success, the link from the media flag, and silence once boot
// services are gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "core/core_fixture.h"
#include "core/errno.h"
#include "core/iobuf.h"
#include "fake_firmware.h"
#include "net/netdevice.h"
#include "platform/uefi/efi_snp_driver.h"

using namespace nimb;

namespace {

// Provides FILENO_efi_snp_driver, which efi_error_number combines with a firmware status. The
// tests need it to build the very error codes they expect from the driver.
FILE_NUMBER(FILENO_efi_snp_driver);

using bytes = std::vector<uint8_t>;

// A Simple Network instance with its mode; the protocol comes first so
// that the methods find their record from the pointer they are given.
struct fake_snp {
	efi_simple_network_protocol proto{};
	// proto.mode points here, so a fake_snp must not be copied: the copy's protocol would still
	// show the original's mode.
	efi_simple_network_mode mode{};
	// Method names in the order of the calls, including those that were answered with a failure.
	std::vector<std::string> calls;
	// Statuses of the next calls of a method (front first); success when
	// none is queued.
	std::map<std::string, std::deque<efi_status>> statuses;
	// Media comes after this many Initialize calls (0: present at once).
	unsigned int media_after = 0;
	// Counts successful calls only, and is what media_after is compared with.
	unsigned int initializes = 0;
	std::vector<uint32_t> filters_tried;
	std::vector<bytes> sent;
	// The buffer given to the last successful Transmit, until GetStatus reports it as finished.
	// With complete_tx false it is held back, which keeps the driver waiting.
	void* in_flight = nullptr;
	bool complete_tx = false;
	std::deque<bytes> rx;
	// The length Receive reports with BUFFER_TOO_SMALL.
	uint64_t too_small_len = 0;
	// A success reporting more than it was given room for.
	bool lie_about_length = false;
	std::vector<uint64_t> rx_room;
	// Reported by the next successful GetStatus and then cleared, as a completion for a frame
	// nobody sent.
	void* spurious_tx = nullptr;

	static fake_snp* of(efi_simple_network_protocol* p) { return reinterpret_cast<fake_snp*>(p); }

	// Every fake method passes through here first. A queue of three failures for one method thus
	// refuses its first three calls and lets the fourth succeed, while other methods are not
	// affected.
	efi_status next(const std::string& name) {
		calls.push_back(name);
		auto& queue = statuses[name];
		if (queue.empty())
			return EFI_SUCCESS;
		efi_status status = queue.front();
		queue.pop_front();
		return status;
	}

	// The state moves only on success, so after an injected failure the driver still sees the old
	// one. Stop, Initialize and Shutdown keep to the same rule.
	static efi_status EFIAPI start(efi_simple_network_protocol* p) {
		fake_snp* f = of(p);
		efi_status status = f->next("Start");
		if (status == EFI_SUCCESS)
			f->mode.state = EFI_SIMPLE_NETWORK_STARTED;
		return status;
	}
	static efi_status EFIAPI stop(efi_simple_network_protocol* p) {
		fake_snp* f = of(p);
		efi_status status = f->next("Stop");
		if (status == EFI_SUCCESS)
			f->mode.state = EFI_SIMPLE_NETWORK_STOPPED;
		return status;
	}
	static efi_status EFIAPI initialize(efi_simple_network_protocol* p, uint64_t, uint64_t) {
		fake_snp* f = of(p);
		efi_status status = f->next("Initialize");
		if (status != EFI_SUCCESS)
			return status;
		f->initializes++;
		f->mode.state = EFI_SIMPLE_NETWORK_INITIALIZED;
		// With media_after 3 the first three rounds see no cable and the fourth does, as 4 > 3.
		// The flag is left alone when the adapter does not claim to detect media.
		if (f->mode.media_present_supported)
			f->mode.media_present = f->initializes > f->media_after;
		return status;
	}
	// Goes back to started, not to stopped: only Stop ends the use of the interface.
	static efi_status EFIAPI shutdown(efi_simple_network_protocol* p) {
		fake_snp* f = of(p);
		efi_status status = f->next("Shutdown");
		if (status == EFI_SUCCESS)
			f->mode.state = EFI_SIMPLE_NETWORK_STARTED;
		return status;
	}
	// The arguments other than the enable mask are the same for each attempt: multicast disabled
	// and the address list reset with nothing in its place. The mask is noted before the status is
	// chosen, so refused attempts are listed too.
	static efi_status EFIAPI receive_filters(efi_simple_network_protocol* p, uint32_t enable, uint32_t disable,
						 efi_boolean reset, uint64_t count, efi_mac_address* list) {
		fake_snp* f = of(p);
		EXPECT_EQ(disable, EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST);
		EXPECT_EQ(reset, 1);
		EXPECT_EQ(count, 0u);
		EXPECT_EQ(list, nullptr);
		f->filters_tried.push_back(enable);
		return f->next("ReceiveFilters");
	}
	static efi_status EFIAPI station_address(efi_simple_network_protocol* p, efi_boolean reset,
						 efi_mac_address* address) {
		fake_snp* f = of(p);
		EXPECT_EQ(reset, 0);
		// The driver must set the current address, not the permanent one. The constructor makes
		// the two differ so that a mix-up is noticed.
		EXPECT_EQ(std::memcmp(address->addr, f->mode.current_address.addr, 6), 0);
		return f->next("StationAddress");
	}
	static efi_status EFIAPI get_status(efi_simple_network_protocol* p, uint32_t* interrupts, void** tx) {
		fake_snp* f = of(p);
		efi_status status = f->next("GetStatus");
		*interrupts = 0;
		*tx = nullptr;
		if (status != EFI_SUCCESS)
			return status;
		// A stray completion takes precedence over a real one, and the frame in transmission then
		// stays pending until a later call.
		if (f->spurious_tx) {
			*tx = f->spurious_tx;
			f->spurious_tx = nullptr;
		} else if (f->complete_tx && f->in_flight) {
			*tx = f->in_flight;
			f->in_flight = nullptr;
		}
		return status;
	}
	static efi_status EFIAPI transmit(efi_simple_network_protocol* p, uint64_t header, uint64_t len, void* data,
					  efi_mac_address* src, efi_mac_address* dest, uint16_t* protocol) {
		fake_snp* f = of(p);
		EXPECT_EQ(header, 0u);
		EXPECT_EQ(src, nullptr);
		EXPECT_EQ(dest, nullptr);
		EXPECT_EQ(protocol, nullptr);
		efi_status status = f->next("Transmit");
		if (status != EFI_SUCCESS)
			return status;
		// The firmware takes one frame at a time here.
		EXPECT_EQ(f->in_flight, nullptr) << "a second frame while one is in transmission";
		auto* b = static_cast<uint8_t*>(data);
		f->sent.emplace_back(b, b + len);
		// Keeps the caller's pointer, because GetStatus has to hand back the same address for the
		// driver to recognise its frame. The contents are copied separately into sent.
		f->in_flight = data;
		return status;
	}
	static efi_status EFIAPI receive(efi_simple_network_protocol* p, uint64_t* header, uint64_t* len, void* data,
					 efi_mac_address* src, efi_mac_address* dest, uint16_t* protocol) {
		fake_snp* f = of(p);
		EXPECT_EQ(header, nullptr);
		EXPECT_EQ(src, nullptr);
		EXPECT_EQ(dest, nullptr);
		EXPECT_EQ(protocol, nullptr);
		// Noted before a failure can be returned, so the room offered is known for each call.
		f->rx_room.push_back(*len);
		efi_status status = f->next("Receive");
		// A queued failure leaves the waiting frame in rx, where the next call finds it.
		if (status != EFI_SUCCESS) {
			if (status == EFI_BUFFER_TOO_SMALL)
				*len = f->too_small_len;
			return status;
		}
		if (f->rx.empty())
			return EFI_NOT_READY;
		bytes frame = f->rx.front();
		f->rx.pop_front();
		// Reports 100 bytes more than the room offered and writes nothing. The frame has already
		// been taken off the queue, so the driver cannot get it later.
		if (f->lie_about_length) {
			*len = *len + 100;
			return EFI_SUCCESS;
		}
		EXPECT_LE(frame.size(), *len);
		std::memcpy(data, frame.data(), frame.size());
		*len = frame.size();
		return EFI_SUCCESS;
	}

	explicit fake_snp(uint32_t state = EFI_SIMPLE_NETWORK_STOPPED) {
		proto.revision = 0x10000;
		proto.start = start;
		proto.stop = stop;
		proto.initialize = initialize;
		proto.shutdown = shutdown;
		proto.receive_filters = receive_filters;
		proto.station_address = station_address;
		proto.get_status = get_status;
		proto.transmit = transmit;
		proto.receive = receive;
		proto.mode = &mode;
		mode.state = state;
		mode.hw_address_size = 6;
		mode.media_header_size = 14;
		mode.max_packet_size = 1500;
		// The five receive filters: unicast 0x01, multicast 0x02, broadcast 0x04, promiscuous 0x08
		// and promiscuous multicast 0x10.
		mode.receive_filter_mask = 0x1f;
		const uint8_t permanent[6] = { 0x52, 0x54, 0x00, 0x12, 0x34, 0x56 };
		const uint8_t current[6] = { 0x02, 0x11, 0x22, 0x33, 0x44, 0x55 };
		std::memcpy(mode.permanent_address.addr, permanent, 6);
		std::memcpy(mode.current_address.addr, current, 6);
	}
	size_t count(const std::string& name) const { return std::count(calls.begin(), calls.end(), name); }
};

bytes frame_of(size_t len, uint8_t fill) { return bytes(len, fill); }

// Calls the driver's start and stop directly with a hand-made efi_device instead of going through
// a driver binding. The core fixture is set up first and torn down last.
class snp_driver : public core_test::core_fixture {
protected:
	fake::firmware fw;
	fake_snp snp;
	efi_handle nic = nullptr;
	efi_device efidev{};
	bool started = false;

	void SetUp() override {
		core_fixture::SetUp();
		fake::reset_platform_state();
		fw.install();
		nic = fw.add_controller("nic", 3);
		fw.add_protocol(nic, EFI_SIMPLE_NETWORK_PROTOCOL_GUID, &snp.proto);
		efidev.device = nic;
		// The efi_device is only zeroed, and a list head must point to itself before anything is
		// linked to it. The driver puts its own device into children.
		list_init(&efidev.dev.siblings);
		list_init(&efidev.dev.children);
	}
	void TearDown() override {
		// Stops the driver if a test did not, including one that left early through an ASSERT. A
		// failed start has cleaned up after itself and must not be stopped.
		if (started)
			stop();
		fake::reset_platform_state();
		core_fixture::TearDown();
	}

	int start() {
		int rc = efi_snp_driver_start(&efidev);
		started = rc == 0;
		return rc;
	}
	void stop() {
		efi_snp_driver_stop(&efidev);
		started = false;
	}
	// Null as long as the driver has not started, since it is the driver that sets priv.
	net_device* netdev() { return static_cast<net_device*>(efidev.priv); }
	// Forgets the calls made while starting and opening, so a test counts only its own.
	void start_and_open() {
		ASSERT_EQ(start(), 0);
		ASSERT_EQ(net_device_open(netdev()), 0);
		snp.calls.clear();
	}
	// The buffer is handed over with the call. It is not freed here even when the transmission
	// fails.
	int send(size_t len, uint8_t fill) {
		bytes contents = frame_of(len, fill);
		io_buffer* iobuf = io_buffer_alloc(len);
		std::memcpy(io_buffer_put(iobuf, len), contents.data(), len);
		return net_device_transmit(netdev(), iobuf);
	}
	// Empties the receive queue and frees each buffer, so a second call returns only frames that
	// arrived since.
	std::vector<bytes> received() {
		std::vector<bytes> frames;
		while (io_buffer* iobuf = net_device_receive_dequeue(netdev())) {
			auto* b = static_cast<uint8_t*>(iobuf->data);
			frames.emplace_back(b, b + io_buffer_length(iobuf));
			io_buffer_free(iobuf);
		}
		return frames;
	}
	// The attributes count only if there is exactly one open, made by this image on behalf of the
	// controller. Anything else gives 0, which matches no expected value.
	uint32_t open_attributes() {
		std::vector<fake::open_info> opens = fw.opens(nic, EFI_SIMPLE_NETWORK_PROTOCOL_GUID);
		return opens.size() == 1 && opens[0].agent == &fw.image && opens[0].controller == nic ? opens[0].attributes
												  : 0;
	}
};

TEST_F(snp_driver, supported_tests_the_protocol_without_opening_it) {
	EXPECT_EQ(efi_snp_driver_supported(nic), 0);
	EXPECT_TRUE(fw.opens(nic, EFI_SIMPLE_NETWORK_PROTOCOL_GUID).empty());
	// A handle without Simple Network, and the NII test on one without NII.
	efi_handle other = fw.add_controller("other", 4);
	EXPECT_EQ(efi_snp_driver_supported(other), efi_error_number(EFI_UNSUPPORTED, FILENO_efi_snp_driver));
	EXPECT_EQ(efi_nii_driver_supported(nic), efi_error_number(EFI_UNSUPPORTED, FILENO_efi_snp_driver));
	uint8_t nii = 0;
	// A single byte will do as the interface, because the test only asks whether the protocol is
	// present.
	fw.add_protocol(other, EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_31_GUID, &nii);
	EXPECT_EQ(efi_nii_driver_supported(other), 0);
}

// The firmware's instance is left started, whatever state it was found in.
TEST_F(snp_driver, start_brings_the_protocol_to_the_started_state) {
	struct {
		uint32_t state;
		const char* call;
	} cases[] = {
		{ EFI_SIMPLE_NETWORK_STOPPED, "Start" },
		{ EFI_SIMPLE_NETWORK_INITIALIZED, "Shutdown" },
		{ EFI_SIMPLE_NETWORK_STARTED, nullptr },
	};
	// An initialised interface needs one Shutdown to become started, a stopped one needs Start,
	// and a started one needs no call. The state is set by hand for each round, since stop()
	// leaves the interface stopped.
	for (const auto& c : cases) {
		SCOPED_TRACE(c.state);
		snp.mode.state = c.state;
		snp.calls.clear();
		ASSERT_EQ(start(), 0);
		EXPECT_EQ(snp.mode.state, EFI_SIMPLE_NETWORK_STARTED);
		EXPECT_EQ(snp.calls, c.call ? std::vector<std::string>{ c.call } : std::vector<std::string>{});
		stop();
	}
}

TEST_F(snp_driver, start_makes_a_registered_ethernet_device_below_the_controller) {
	ASSERT_EQ(start(), 0);
	EXPECT_EQ(open_attributes(), EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE);
	net_device* dev = netdev();
	ASSERT_NE(dev, nullptr);
	EXPECT_NE(net_device_find_by_name(dev->name), nullptr);
	// Two addresses with two uses: the permanent one becomes the hardware address and the current
	// one the link-layer address.
	EXPECT_EQ(std::memcmp(dev->hw_addr, snp.mode.permanent_address.addr, 6), 0);
	EXPECT_EQ(std::memcmp(dev->ll_addr, snp.mode.current_address.addr, 6), 0);
	ASSERT_NE(dev->dev, nullptr);
	EXPECT_STREQ(dev->dev->driver_name, "SNP");
	EXPECT_EQ(std::string(dev->dev->name).rfind("SNP-", 0), 0u) << dev->dev->name;
	EXPECT_EQ(dev->dev->parent, &efidev.dev);
	// The driver's device is linked in as the first child, so a walk over the device tree reaches
	// it. stop() has to unlink it again.
	EXPECT_EQ(efidev.dev.children.next, &dev->dev->siblings);
	// Media detection not offered: the link is taken to be up.
	EXPECT_TRUE(netdev_link_ok(dev));

	stop();
	EXPECT_EQ(snp.count("Stop"), 1u);
	EXPECT_EQ(snp.mode.state, EFI_SIMPLE_NETWORK_STOPPED);
	EXPECT_TRUE(fw.opens(nic, EFI_SIMPLE_NETWORK_PROTOCOL_GUID).empty());
	EXPECT_TRUE(list_empty(&efidev.dev.children));
	EXPECT_TRUE(list_empty(net_devices_list()));
}

// Each refusal leaves the protocol closed and nothing registered (the
// fixture checks the heap).
TEST_F(snp_driver, a_failed_start_leaves_nothing_behind) {
	struct {
		const char* name;
		uint32_t address_size;
		uint32_t state;
		const char* failing;
		int rc;
	} cases[] = {
		{ "8-byte addresses", 8, EFI_SIMPLE_NETWORK_STARTED, nullptr, ERR(ENOTSUP) },
		{ "4-byte addresses", 4, EFI_SIMPLE_NETWORK_STARTED, nullptr, ERR(ENOTSUP) },
		{ "Start fails", 6, EFI_SIMPLE_NETWORK_STOPPED, "Start",
			efi_error_number(EFI_DEVICE_ERROR, FILENO_efi_snp_driver) },
		{ "Shutdown fails", 6, EFI_SIMPLE_NETWORK_INITIALIZED, "Shutdown",
			efi_error_number(EFI_DEVICE_ERROR, FILENO_efi_snp_driver) },
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.name);
		snp.mode.hw_address_size = c.address_size;
		snp.mode.state = c.state;
		// One failure for one call. The queue is empty again afterwards, and the next case starts
		// with working methods.
		if (c.failing)
			snp.statuses[c.failing] = { EFI_DEVICE_ERROR };
		EXPECT_EQ(start(), c.rc);
		EXPECT_TRUE(fw.opens(nic, EFI_SIMPLE_NETWORK_PROTOCOL_GUID).empty());
		EXPECT_TRUE(list_empty(net_devices_list()));
		EXPECT_TRUE(list_empty(&efidev.dev.children));
		EXPECT_EQ(efidev.priv, nullptr);
	}
	// Held exclusively by someone else.
	snp.mode.hw_address_size = 6;
	// The NIC handle acts as agent and controller at once, so the holder is not this image. The
	// driver's own exclusive open then has to be refused.
	void* held = nullptr;
	ASSERT_EQ(fw.open(nic, &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, &held, nic, nic,
			  EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE),
		EFI_SUCCESS);
	EXPECT_EQ(start(), efi_error_number(EFI_ACCESS_DENIED, FILENO_efi_snp_driver));
	EXPECT_TRUE(list_empty(net_devices_list()));
}

TEST_F(snp_driver, open_sets_the_address_initialises_and_falls_back_through_the_filters) {
	ASSERT_EQ(start(), 0);
	snp.calls.clear();
	// The adapter's own mask and the first two fallbacks are refused.
	snp.statuses["ReceiveFilters"] = { EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER };
	ASSERT_EQ(net_device_open(netdev()), 0);
	// The address is set on both sides of Initialize. Then come four filter attempts, three of
	// them refused.
	EXPECT_EQ(snp.calls, (std::vector<std::string>{ "StationAddress", "Initialize", "StationAddress",
				     "ReceiveFilters", "ReceiveFilters", "ReceiveFilters", "ReceiveFilters" }));
	// First the adapter's full mask, then unicast and broadcast (0x05) with multicast (0x02), with
	// promiscuous multicast (0x10), and alone. Unicast only, 0x01, is the last resort and is seen
	// only when all four are refused.
	EXPECT_EQ(snp.filters_tried, (std::vector<uint32_t>{ 0x1f, 0x07, 0x15, 0x05 }));

	// No filter at all is no failure either.
	net_device_close(netdev());
	snp.filters_tried.clear();
	snp.statuses["ReceiveFilters"] = std::deque<efi_status>(5, EFI_UNSUPPORTED);
	EXPECT_EQ(net_device_open(netdev()), 0);
	EXPECT_EQ(snp.filters_tried, (std::vector<uint32_t>{ 0x1f, 0x07, 0x15, 0x05, 0x01 }));
}

TEST_F(snp_driver, open_initialises_again_while_the_media_stays_away) {
	snp.mode.media_present_supported = 1;
	ASSERT_EQ(start(), 0);
	// Not yet initialised: no media seen, the link is not up.
	EXPECT_FALSE(netdev_link_ok(netdev()));

	// Media after 3 rounds takes 4 Initialize calls. Media that stays away ends after 10, and the
	// open still succeeds with the link down.
	struct {
		unsigned int media_after;
		unsigned int initializes;
		bool link;
	} cases[] = { { 0, 1, true }, { 3, 4, true }, { 100, 10, false } };
	for (const auto& c : cases) {
		SCOPED_TRACE(c.media_after);
		snp.media_after = c.media_after;
		snp.initializes = 0;
		snp.calls.clear();
		uint64_t before = timer_ticks();
		ASSERT_EQ(net_device_open(netdev()), 0);
		EXPECT_EQ(snp.initializes, c.initializes);
		// A Shutdown and a 10 ms wait between the rounds.
		EXPECT_EQ(snp.count("Shutdown"), c.initializes - 1);
		// Timer ticks run at 1024 a second, so ten rounds with nine waits of 10 ms take at least 9
		// * 10 * 1024 / 1000 = 92 ticks. It is a lower bound only, as a slow machine may take
		// longer.
		EXPECT_GE(timer_ticks() - before, (c.initializes - 1) * 10 * 1024 / 1000);
		net_device_poll(netdev());
		EXPECT_EQ(netdev_link_ok(netdev()), c.link);
		net_device_close(netdev());
	}

	// A failing Initialize or Shutdown fails the open.
	snp.media_after = 100;
	snp.initializes = 0;
	// The first round succeeds without media, so the driver shuts down and tries again, and that
	// second Initialize fails. For the Shutdown case below, a single successful round is enough to
	// reach the failing call.
	snp.statuses["Initialize"] = { EFI_SUCCESS, EFI_DEVICE_ERROR };
	EXPECT_EQ(net_device_open(netdev()), efi_error_number(EFI_DEVICE_ERROR, FILENO_efi_snp_driver));
	snp.statuses["Shutdown"] = { EFI_NOT_STARTED };
	EXPECT_EQ(net_device_open(netdev()), efi_error_number(EFI_NOT_STARTED, FILENO_efi_snp_driver));
	EXPECT_FALSE(netdev_is_open(netdev()));
}

TEST_F(snp_driver, a_second_frame_waits_until_the_first_completes) {
	start_and_open();
	// All three calls return 0: a frame that has to wait is queued, not refused.
	ASSERT_EQ(send(60, 0xa1), 0);
	ASSERT_EQ(send(70, 0xa2), 0);
	ASSERT_EQ(send(80, 0xa3), 0);
	ASSERT_EQ(snp.sent.size(), 1u);

	// Nothing completed yet: the rest stays deferred.
	net_device_poll(netdev());
	EXPECT_EQ(snp.sent.size(), 1u);

	snp.complete_tx = true;
	// One poll both takes the completion of the first frame and hands the second to the firmware.
	// The next poll does the same for the third, and the one after that only collects the last
	// completion.
	net_device_poll(netdev());
	ASSERT_EQ(snp.sent.size(), 2u);
	EXPECT_EQ(snp.sent[1], frame_of(70, 0xa2));
	net_device_poll(netdev());
	net_device_poll(netdev());
	ASSERT_EQ(snp.sent.size(), 3u);
	EXPECT_EQ(snp.sent[2], frame_of(80, 0xa3));
	EXPECT_EQ(netdev()->tx_stats.good, 3u);
	EXPECT_TRUE(list_empty(&netdev()->tx_queue));
}

TEST_F(snp_driver, transmit_failures_and_stray_completions_are_counted) {
	start_and_open();
	snp.statuses["Transmit"] = { EFI_DEVICE_ERROR };
	// The firmware's error reaches the sender as well as the statistics.
	EXPECT_EQ(send(60, 1), efi_error_number(EFI_DEVICE_ERROR, FILENO_efi_snp_driver));
	EXPECT_EQ(netdev()->tx_stats.bad, 1u);

	// A completion with nothing in transmission.
	static uint8_t stray;
	// Its address was never given to Transmit, so it cannot be mistaken for a real frame. The
	// driver reports it as EPIPE.
	snp.spurious_tx = &stray;
	net_device_poll(netdev());
	EXPECT_EQ(netdev()->tx_stats.bad, 2u);
	EXPECT_TRUE(std::any_of(std::begin(netdev()->tx_stats.errors), std::end(netdev()->tx_stats.errors),
		[](const net_device_error& e) { return e.rc == ERR(EPIPE) && e.count == 1; }));

	// A failing GetStatus counts against receive and still receives.
	snp.statuses["GetStatus"] = { EFI_DEVICE_ERROR };
	snp.rx = { frame_of(64, 7) };
	net_device_poll(netdev());
	EXPECT_EQ(netdev()->rx_stats.bad, 1u);
	EXPECT_EQ(received().size(), 1u);

	// Closing cancels the frame in transmission.
	ASSERT_EQ(send(60, 2), 0);
	net_device_close(netdev());
	EXPECT_TRUE(list_empty(&netdev()->tx_queue));
	EXPECT_EQ(snp.count("Shutdown"), 1u);
}

TEST_F(snp_driver, a_poll_takes_at_most_four_frames_into_buffers_of_the_full_frame_size) {
	start_and_open();
	for (uint8_t i = 0; i < 6; i++)
		snp.rx.push_back(frame_of(60 + i, i));
	net_device_poll(netdev());
	std::vector<bytes> first = received();
	// Frames 0 to 3, in order. The other two wait in the fake until the next poll.
	ASSERT_EQ(first.size(), 4u);
	EXPECT_EQ(first[3], frame_of(63, 3));
	EXPECT_EQ(snp.count("Receive"), 4u);
	// Each buffer must take the longest frame, 1500 bytes and a 14-byte header, even though these
	// frames are short: their size is not known before Receive.
	for (uint64_t room : snp.rx_room)
		EXPECT_GE(room, 1514u);

	net_device_poll(netdev());
	std::vector<bytes> second = received();
	ASSERT_EQ(second.size(), 2u);
	EXPECT_EQ(second[1], frame_of(65, 5));
	// The third Receive of that poll found nothing.
	EXPECT_EQ(snp.count("Receive"), 7u);
	EXPECT_EQ(netdev()->rx_stats.bad, 0u);
}

// Only a successful Receive hands a frame up; the length reported with a
// failure, or one beyond the buffer, is never used.
TEST_F(snp_driver, only_a_successful_receive_of_a_sane_length_hands_a_frame_up) {
	start_and_open();
	// Far more than any buffer here holds, so using this length by mistake would not go unnoticed.
	snp.too_small_len = 70000;
	snp.statuses["Receive"] = { EFI_BUFFER_TOO_SMALL };
	snp.rx = { frame_of(60, 9) };
	net_device_poll(netdev());
	EXPECT_TRUE(received().empty());
	EXPECT_EQ(netdev()->rx_stats.bad, 1u);
	// The frame was not consumed by the failed call, and it is the one the next poll delivers.
	EXPECT_EQ(snp.rx.size(), 1u);

	// The buffer prepared is kept for the next one.
	net_device_poll(netdev());
	std::vector<bytes> frames = received();
	ASSERT_EQ(frames.size(), 1u);
	EXPECT_EQ(frames[0], frame_of(60, 9));

	snp.lie_about_length = true;
	snp.rx = { frame_of(60, 1) };
	net_device_poll(netdev());
	EXPECT_TRUE(received().empty());
	// The success with a length beyond the buffer is counted as a receive error, and no buffer is
	// passed up.
	EXPECT_EQ(netdev()->rx_stats.bad, 2u);

	snp.lie_about_length = false;
	snp.statuses["Receive"] = { EFI_DEVICE_ERROR };
	snp.rx = { frame_of(60, 2) };
	net_device_poll(netdev());
	EXPECT_TRUE(received().empty());
	EXPECT_EQ(netdev()->rx_stats.bad, 3u);
}

TEST_F(snp_driver, the_link_follows_the_media_flag) {
	snp.mode.media_present_supported = 1;
	snp.mode.media_present = 1;
	// Already started, so start() makes no state change and takes the link from the flag alone.
	snp.mode.state = EFI_SIMPLE_NETWORK_STARTED;
	ASSERT_EQ(start(), 0);
	EXPECT_TRUE(netdev_link_ok(netdev()));
	ASSERT_EQ(net_device_open(netdev()), 0);
	snp.mode.media_present = 0;
	// The driver learns of a pulled cable by polling: changing the flag has no effect on link_rc
	// until then.
	net_device_poll(netdev());
	EXPECT_EQ(netdev()->link_rc, NETDEV_LINK_DOWN);
	snp.mode.media_present = 1;
	net_device_poll(netdev());
	EXPECT_TRUE(netdev_link_ok(netdev()));
}

TEST_F(snp_driver, after_exit_boot_services_nothing_calls_the_firmware) {
	start_and_open();
	// Leaves one frame in transmission, so that closing and stopping later have something to
	// cancel without asking the firmware.
	ASSERT_EQ(send(60, 1), 0);
	snp.calls.clear();
	efi_shutdown_in_progress = 1;
	EXPECT_EQ(send(60, 2), ERR(ECANCELED));
	snp.rx = { frame_of(60, 3) };
	// A finished frame and a received one are both waiting, so a poll that still called the
	// firmware would have work to do and leave its calls in the list.
	snp.complete_tx = true;
	net_device_poll(netdev());
	net_device_close(netdev());
	size_t opens = fw.opens(nic, EFI_SIMPLE_NETWORK_PROTOCOL_GUID).size();
	// Called here and not left to TearDown, because the check for an empty call list has to cover
	// stopping too.
	stop();
	EXPECT_TRUE(snp.calls.empty()) << ::testing::PrintToString(snp.calls);
	// Left as it was: closing it is a firmware call too.
	EXPECT_EQ(fw.opens(nic, EFI_SIMPLE_NETWORK_PROTOCOL_GUID).size(), opens);
}

} // namespace
